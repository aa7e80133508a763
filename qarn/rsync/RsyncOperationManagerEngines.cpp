// RsyncOperationManager: tunnel, argument lists, launches, size pass, progress, errors, retry, end.

#include <algorithm>
#include <cmath>
#include <random>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/EngineSecretFiles.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "engine/StunnelTunnel.h"
#include "foundation/text/HVLocalizedPort.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "qarn/rsync/RsyncOperationManager.h"

namespace text = platform::text;
namespace fileio = platform::fileio;

namespace {

constexpr int kTunnelProgramKind = 62;  // STunnelPath
// Stands in as the total while no total size is known, so that the percentage and the time
// estimate in handleProgress never divide by zero. The figures shown during that time are only
// rough.
constexpr double kUnknownTotal = 1053741824.0;

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// rsync's line for each file a daemon would not receive (its "exclude" or "refuse" rules).
constexpr const char* kRefusedByServer = "daemon refused to receive";

// rsync's exit status of a run that ended with some files not transferred (23) or vanished (24).
bool partialTransferStatus(int status) { return status == 23 || status == 24; }

// Works on the text because parseError sees collected lines without the exit status of the run
// they came from. Either the wording or the code in brackets is enough.
bool isPartialTransferSummary(const std::string& line) {
  return contains(line, "some files/attrs were not transferred") || contains(line, "(code 23)") ||
         contains(line, "(code 24)");
}

bool containsNoCase(const std::string& s, const std::string& part) {
  return HVUtility::isStringContainsKeyStringCaseInsesitive(s, part);
}

// Searches a lower-cased copy and cuts from the original, which works because lowering byte by
// byte keeps every position. `what` must itself be lower case, or it never matches, and must not
// be empty, or the search would not advance. With "Rsync error", "rsync" and "X" the result is "X
// error".
std::string replaceNoCase(const std::string& s, const std::string& what, const std::string& with) {
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = lower.find(what); at != std::string::npos; at = lower.find(what, at + what.size())) {
    out.append(s, from, at - from);
    out += with;
    from = at + what.size();
  }
  out.append(s, from, std::string::npos);
  return out;
}

// Strips line ends at both ends only; spaces and inner line breaks stay, so a text of several
// lines remains one string. A text of nothing but line ends becomes empty, which the callers read
// as "no error text".
std::string trimLineEnds(const std::string& s) {
  std::size_t b = s.find_first_not_of("\r\n");
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of("\r\n");
  return s.substr(b, e - b + 1);
}

// The loop runs while `from` is at most the size, so a last entry without a separator is taken
// too. Empty and single-space pieces are dropped: "a\r\rb\r" gives "a" and "b". The size pass
// relies on this when it looks at the first character of an entry.
std::vector<std::string> splitEntries(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from <= s.size()) {
    std::size_t at = s.find(sep, from);
    if (at == std::string::npos) at = s.size();
    std::string e = s.substr(from, at - from);
    if (!e.empty() && e != " ") out.push_back(e);
    from = at + 1;
  }
  return out;
}

// Copies the view because strtod needs a terminated string and a view into a larger text has no
// end mark. Text that does not start with a number gives 0, and anything after the number is
// ignored.
double number(std::string_view v) { return v.empty() ? 0 : std::strtod(std::string(v).c_str(), nullptr); }

// One generator per thread, seeded on its first use there, so no lock is needed.
std::mt19937& randomBits() {
  thread_local std::mt19937 r{std::random_device{}()};
  return r;
}

}  // namespace

// ---- tunnel -----------------------------------------------------------------------------------

bool RsyncOperationManager::shouldEnableSSL() const {
  // The macOS build went without TLS on a few old system versions; every Linux system takes it.
  std::optional<platform::Value> prefs =
      platform::plist::readFile(text::standardizePath(HVLocalizedString("DeamonPreferencePath")));
  // Only a value that is really present can turn TLS off: a missing or unreadable file, a file
  // that is not a dictionary and a missing key all leave it on.
  if (!prefs || !prefs->isDictionary() || !prefs->contains("SKeyL")) return true;
  return (*prefs)["SKeyL"].asBool(true);
}

StunnelTunnelSettings RsyncOperationManager::tunnelSettings() const {
  // Can be called before a tunnel exists: the accept port is then 0, and launchStunnel puts a free
  // one in its place. tunnelMutex_ is not recursive, so no caller may hold it here. Without an
  // account the server host stays empty, which setUpTransport rules out before it launches.
  StunnelTunnelSettings s;
  const std::string program = mNBsupportFileManager.pathForApplicationFile(kTunnelProgramKind);
  if (!program.empty()) s.programPath = program;
  s.configurationPath = mBackupQarnTempPath + "/stunnel.conf";
  s.pidFilePath = mBackupQarnTempPath + "/stunnel.pid";
  s.serverHost = account_ ? account_->QarnServerIP() : std::string();
  s.serverPort = HVLocalizedPort("STunnelServerPort", 10900);
  const std::string proxyFile = !mProxySettingsPath.empty() ? mProxySettingsPath
                                                            : mNBsupportFileManager.pathForApplicationFile(94);
  if (!proxyFile.empty()) s.proxy = StunnelTunnel::proxyFromSettingsFile(proxyFile);
  std::lock_guard lock(tunnelMutex_);
  s.acceptPort = tunnel_ ? tunnel_->settings().acceptPort : 0;
  return s;
}

bool RsyncOperationManager::launchStunnel(std::string* error) {
  StunnelTunnelSettings s = tunnelSettings();
  s.acceptPort = StunnelTunnel::freeAcceptPort();
  auto t = std::make_shared<StunnelTunnel>(s);
  {
    // The tunnel is published before it is started, so cleanExecutables and
    // tunnelRefusedCertificate reach it even when the start fails. portOption also takes the
    // accept port from this object, so engine arguments must be built after this step. The lock
    // covers the assignment only, not the start.
    std::lock_guard lock(tunnelMutex_);
    tunnel_ = t;
  }
  if (!t->start(error)) return false;
  trace("TLS tunnel started on 127.0.0.1:" + std::to_string(s.acceptPort) + " with pid " + std::to_string(t->pid()));
  return true;
}

void RsyncOperationManager::cleanExecutables() {
  if (std::shared_ptr<StunnelTunnel> t = tunnel()) t->stop();
}

bool RsyncOperationManager::tunnelRefusedCertificate() const {
  std::shared_ptr<StunnelTunnel> t = tunnel();
  return t && t->refusedServerCertificate();
}

bool RsyncOperationManager::setUpTransport() {
  // A false return means that finishWithFailure has already reported the end, so the caller must
  // simply leave and not report again. The account is checked first because both the tunnel and
  // the engine arguments need its name and server.
  if (!account_ || account_->UserName().empty() || account_->QarnServerIP().empty()) {
    finishWithFailure(std::string(kTunnelFailed) + " (no account or storage server)");
    return false;
  }
  // Set before the tunnel and before any argument list, because portOption, serverHost and the
  // retry rules in handleFinished all choose by it. It stays true when the tunnel fails to start:
  // the run then ends instead of going on to the plain port.
  mIsSSL = shouldEnableSSL();
  if (!mIsSSL) {
    trace("The TLS tunnel is turned off in the daemon preferences; rsync runs go to the plain port");
    return true;
  }
  std::string error;
  if (launchStunnel(&error)) return true;
  trace(error);
  finishWithFailure(std::string(kTunnelFailed) + " (" + error + ")");
  return false;
}

// ---- arguments --------------------------------------------------------------------------------

std::string RsyncOperationManager::portOption() const {
  // With TLS the engine connects to the tunnel's local accept port, together with "localhost" from
  // serverHost; the two must change together. Without TLS both name the storage server directly.
  // Port 0 appears only if no tunnel has been made yet.
  if (mIsSSL) {
    std::lock_guard lock(tunnelMutex_);
    return "--port=" + std::to_string(tunnel_ ? tunnel_->settings().acceptPort : 0);
  }
  return "--port=" + std::to_string(HVLocalizedPort("NonSSLPort", 65368));
}

std::string RsyncOperationManager::serverHost() const {
  return mIsSSL ? std::string("localhost") : (account_ ? account_->QarnServerIP() : std::string());
}

std::string RsyncOperationManager::bandwidthOption() const {
  // The file holds a percentage and is read at each call, so a relaunch picks up the latest value.
  // A missing or blank file counts as 100. The result is rounded up: 100 gives 32765, and 50 gives
  // 16382.5 and so "--bwlimit=16383".
  std::optional<std::string> t = fileio::readFile(mBandwidthThrottleFilePath, 64);
  const double p = t && !text::trim(*t).empty() ? std::strtod(text::trim(*t).c_str(), nullptr) : 100.0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "--bwlimit=%.0f", std::ceil(p * 327.65));
  return buf;
}

std::vector<std::string> RsyncOperationManager::backupArguments(int e, bool relaunch) const {
  const std::string user = account_ ? account_->UserName() : std::string();
  const std::string& d = mDestinationPath;
  std::string dest = user + "@" + serverHost() + "::halvern";
  // The first launch puts the destination straight after the module name, so mDestinationPath has
  // to bring its own leading slash. For "/Dev" over TLS the first launch ends in "::halvern/Dev"
  // and a relaunch in "::halvern///Dev/".
  if (relaunch) dest += "/" + std::string("/") + d + (mIsSSL ? "/" : "");
  else dest += d;
  std::vector<std::string> a = {mHalvernExecutorPath, "--compress", "-v", "-t", "--inplace"};
  if (relaunch) a.insert(a.end(), {"--relative", bandwidthOption()});
  else a.insert(a.end(), {bandwidthOption(), "--relative"});
  // The source is "/" and the list holds paths below it; with --relative each file keeps its full
  // path under the destination. Each engine has its own error file and list, so the two can run
  // side by side, while the --chk-cancel file is shared and one write to it addresses both.
  a.insert(a.end(), {"--timeout=900", portOption(), "--e=" + (e == 1 ? mErrorA : mErrorB), "--progress",
                     "--block-size=30720", "--files-from=" + (e == 1 ? mSourceA : mSourceB),
                     "--chk-cancel=" + mCheckForFile, "/", dest});
  return a;
}

std::vector<std::string> RsyncOperationManager::restoreArguments(int e, bool relaunch) const {
  const std::string user = account_ ? account_->UserName() : std::string();
  (void)e;
  (void)relaunch;
  // rsync loses "--files-from" names below a module's subfolder ("file has vanished"), so the
  // source is the module's top and the engine's list carries each file's folder; the files land
  // at the same path below the restore target.
  const std::string source = user + "@" + serverHost() + "::halvern/";
  const std::string target = mBackupSourceFolder.empty() ? std::string("/") : mBackupSourceFolder;
  // The target must stay the last argument: launch creates the directory named by args.back()
  // before it starts a restore.
  return {mHalvernExecutorPath, "--compress", "-v", "-t", "--timeout=900", portOption(),
          "--e=" + (e == 1 ? mErrorA : mErrorB), "--progress", "--block-size=30720",
          "--files-from=" + (e == 1 ? mSourceA : mSourceB), "--chk-cancel=" + mCheckForFile, source, target};
}

std::map<std::string, std::string> RsyncOperationManager::engineEnvironment() const {
  // The password reaches the engine only through its own environment.
  return {{"SHELL", "/bin/sh"},
          {"RSYNC_PASSWORD", account_ ? NSStringHalvernExtension::decryptedString(account_->Password()) : std::string()}};
}

// ---- launches ---------------------------------------------------------------------------------

void RsyncOperationManager::QarnfireBackupProcessForEngine(int e, const std::string& chunk) {
  // First launch of an engine, given the path of a numbered list. The list is copied into the
  // engine's own source file, which later lists overwrite. If the numbered list cannot be read,
  // the source file is left as it is, and launch decides by whether that file exists.
  const std::string& source = e == 1 ? mSourceA : mSourceB;
  std::optional<std::string> content = fileio::readFile(chunk);
  if (content) {
    if (isRestore) {
      setRestoreSourceFileContents(e, *content);
    } else {
      fileio::removeFile(source);
      writeEngineRunFile(source, *content);
      // Has to follow the write of the source file, since the size pass reads that list and may
      // replace it with a shorter one.
      checkforBackupQuotaLimitForEngine(e);
    }
  }
  // Holds the number of the last list handed out and is shared by both engines. From its start at
  // -1 the first engine's launch makes it 0 and the second's makes it 1, so
  // continueBackupOrRestoreForEngine goes on with list "_2".
  ++mBackupsetCountOnTheFly;
  // Clears words left by an earlier run; parseErrorFileforEngine would otherwise charge them to
  // this one.
  fileio::removeFile(e == 1 ? mErrorA : mErrorB);
  launch(e, false);
  if (!backupRestoreElapsedTimer) startElapsedTimer();
}

void RsyncOperationManager::QarnProcessLoadsharing(int e) {
  // Relaunches on whatever the source file now holds: the next list just written by
  // continueBackupOrRestoreForEngine, or, for a retry, the same list as before. No list number is
  // used up here.
  fileio::removeFile(e == 1 ? mErrorA : mErrorB);
  if (!isRestore) checkforBackupQuotaLimitForEngine(e);
  launch(e, true);
}

void RsyncOperationManager::launch(int e, bool relaunch) {
  const std::string& source = e == 1 ? mSourceA : mSourceB;
  // Without a source file nothing starts and engineUnfinished_ stays as it was, so no end callback
  // will follow. Callers that count on one must test engineBusy afterwards, as retryEngine does.
  if (!fileio::exists(source)) {
    trace("ProcessLoadSharingForEngine: " + std::to_string(e) + " source file not exist");
    return;
  }
  NBRProcessLib& r = engine(e);
  // The engine counts from zero in each process, so the finished session is added to the earlier
  // ones before the session figures are cleared. With 300 from before and 200 in the last session,
  // 500 is carried on and the overall progress does not fall back.
  if (relaunch) {
    r.cumulativeSizeTillPrevSession += r.cumulativeSizeForSession;
    r.cumulativeIncrimaentalSkipSizeTillPrevSession += r.cumalativeIncrimaentalSkipSize;
    r.cumulativeSizeForSession = r.cumalativeIncrimaentalSkipSize = 0;
  }
  std::vector<std::string> args = isRestore ? restoreArguments(e, relaunch) : backupArguments(e, relaunch);
  if (isRestore) fileio::createDirectories(args.back(), 0755);
  r.setEnvironment(engineEnvironment());
  r.setArguments(std::move(args));
  // Raised before the process starts, so that even a process that ends at once is seen as busy
  // until its queued end has been handled. Otherwise the run could be closed while its last output
  // still waits on the queue.
  engineUnfinished_[e] = true;
  r.startProcess();
  if (auto* d = delegate()) d->setEnginesStopped(true);
}

// The first line of a restore list is the folder, and the other lines are names below it.
// "/Dev/docs", "a.txt", "b.txt" becomes a source file with "Dev/docs/a.txt" and "Dev/docs/b.txt".
// The folder is also stored unchanged for the engine, because handleProgress builds its counting
// keys from it. A list with no line break gives an empty source file.
void RsyncOperationManager::setRestoreSourceFileContents(int e, const std::string& chunk) {
  const std::size_t nl = chunk.find('\n');
  std::string parent = chunk.substr(0, nl);
  (e == 1 ? mParentFolderPathEngineOne : mParentFolderPathEngineTwo) = parent;
  while (!parent.empty() && parent.front() == '/') parent.erase(0, 1);
  if (!parent.empty() && parent.back() != '/') parent += '/';
  std::vector<std::string> lines;
  if (nl != std::string::npos)
    for (const std::string& name : text::split(chunk.substr(nl + 1), "\n"))
      if (!name.empty()) lines.push_back(parent + name);
  writeEngineRunFile(e == 1 ? mSourceA : mSourceB, text::join(lines, "\n"));
}

bool RsyncOperationManager::continueBackupOrRestoreForEngine(int e) {
  // Both engines draw from this one counter on the queue, so no list is given out twice. With
  // three lists, "_0" to "_2", and the counter at 2, the next number is 3 and the answer is false.
  // The counter moves only after a successful read, so a list that cannot be read yet is tried
  // again at the next call.
  const std::int32_t k = mBackupsetCountOnTheFly + 1;
  if (k >= mBackupsetFileCount) return false;
  const std::string chunk = mBackupTempSourceFilePath + "_" + std::to_string(k);
  std::optional<std::string> content = fileio::readFile(chunk);
  if (!content) return false;
  mBackupsetCountOnTheFly = k;
  const std::string& source = e == 1 ? mSourceA : mSourceB;
  if (isRestore) {
    setRestoreSourceFileContents(e, content.value());
  } else {
    // The records of finished files belong to one list and are cleared with it. They are kept over
    // a retry, which goes through QarnProcessLoadsharing alone, so files reported again do not add
    // their size twice.
    writeEngineRunFile(source, *content);
    (e == 1 ? mEngineOneBackupFileList : mEngineTwoBackupFileList).clear();
  }
  return true;
}

void RsyncOperationManager::startElapsedTimer() {
  if (backupRestoreElapsedTimer) backupRestoreElapsedTimer->cancel();
  timeElapsedSeconds = 0;
  // Counts ticks of the queue rather than clock time, so seconds in which the queue is held up may
  // be missed. The throttle is looked at here as well as after progress output, so a change is
  // noticed even while an engine is silent. Once the run is over the timer cancels itself.
  backupRestoreElapsedTimer = platform::Timer::repeating(*queue_, std::chrono::seconds(1), [this] {
    timeElapsedSeconds = timeElapsedSeconds.load() + 1;
    if (!isRestore) setBandwidthThrottle();
    if (!mIsRunning && backupRestoreElapsedTimer) backupRestoreElapsedTimer->cancel();
  });
}

void RsyncOperationManager::scheduleOnQueue(std::chrono::milliseconds delay, std::function<void()> task) {
  // The timer is kept in timers_ so that cancleAllperformSelector can still call it off when the
  // run ends.
  timers_.push_back(platform::Timer::oneShot(*queue_, delay, std::move(task)));
}

void RsyncOperationManager::cancleAllperformSelector() {
  for (auto& t : timers_) t->cancel();
  timers_.clear();
  // Has to go with the timers: a flag left set without its timer would make handleFinished wait
  // for a retry that never comes.
  retryPending_[1] = retryPending_[2] = false;
}

// ---- size pass --------------------------------------------------------------------------------

void RsyncOperationManager::checkforBackupQuotaLimitForEngine(int e) {
  // Without a known quota nothing can be trimmed, so the pass is not run.
  if (!availableQuotaMB_ || (account_ && account_->isBusinessUser())) return;
  // Runs the engine once with -j or -J and --size-files, waits for it, then reads the size and the
  // two lists under this engine's letter. If the size fits, the source list stays untouched; if
  // not, it is rewritten with what fits.
  const std::string letter = e == 1 ? "A" : "B";
  const std::string list = mBackupQarnTempPath + "/ApplicationFilePathInteractiveBackupList" + letter + ".txt";
  const std::string size = mBackupQarnTempPath + "/ApplicationFilePathInteractiveBackupSize" + letter + ".txt";
  const std::string inc = mBackupQarnTempPath + "/ApplicationFilePathInteractiveBackupIncList" + letter + ".txt";
  // Emptied first so that results of an earlier list cannot be read as those of this one if the
  // pass writes nothing.
  for (const std::string& f : {list, size, inc}) writeEngineRunFile(f, "");
  const std::string& source = e == 1 ? mSourceA : mSourceB;
  if (!fileio::exists(source)) return;
  const std::string user = account_ ? account_->UserName() : std::string();
  const std::string dest = mIsSSL ? user + "@localhost::halvern/" + mDestinationPath
                                  : user + "@" + serverHost() + "::halvern" + "/" + mDestinationPath;
  platform::ProcessOptions o;
  o.executable = mHalvernExecutorPath;
  o.arguments = {"-v", "-t", e == 1 ? "-j" : "-J", "--compress", "--inplace", portOption(), "--timeout=90",
                 "--block-size=30720", "--progress", "--relative", "--files-from=" + source,
                 "--size-files=" + mBackupQarnTempPath, "/", dest};
  o.extraEnvironment = engineEnvironment();
  o.endWithParent = true;
  o.standardOutput = platform::ProcessOutput::null();
  o.standardError = platform::ProcessOutput::null();
  std::string why;
  std::unique_ptr<platform::Process> p = platform::Process::spawn(o, &why);
  if (!p) {
    trace("Size pass not run: " + why);
    return;
  }
  // Holds the calling thread until the pass ends. When reached from handleFinished that is the
  // queue, so progress of the other engine is only handled afterwards.
  p->wait();
  const double s = number(text::trim(fileio::readFile(size, 64).value_or(""))) / 1048576.0;
  // A reference, so what this list uses is taken from the quota left for the other engine and for
  // later lists. With 10.4 MB available the limit compared is 10; a list of 9 MB fits and leaves
  // 1.4.
  double& a = *availableQuotaMB_;
  const double c = std::round(a);
  if (s <= c) {
    a -= s;
    return;
  }
  // The entries of the incremental list are kept without being charged to the quota; only those of
  // the other list are weighed one by one below.
  std::vector<std::string> kept = splitEntries(fileio::readFile(inc).value_or(""), '\r');
  for (std::string entry : splitEntries(fileio::readFile(list).value_or(""), '\r')) {
    if (entry[0] != '/') entry = "/" + entry;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    // Whole megabytes only, since the division is between integers: 2.5 MB counts as 2 and
    // anything under 1 MB as 0. With 3 MB left, files of 2.5, 5 and 0.5 MB are taken, passed over
    // and taken: one that is too large does not end the search. Files that no longer exist have
    // already dropped out.
    const double mb = static_cast<double>(static_cast<std::uint64_t>(st.st_size) / 1048576u);
    if (mb > a) continue;
    a -= mb;
    kept.push_back(entry);
  }
  writeEngineRunFile(source, text::join(kept, "\n"));
  trace("Size pass: the list of engine " + std::to_string(e) + " was trimmed to the available quota");
}

// ---- runner callbacks -------------------------------------------------------------------------

void RsyncOperationManager::updateProgress(const std::string& text, NBRProcessLib& runner) {
  // Runs on a runner's thread, so it touches no counters: the text is copied into the block,
  // because the reference may not outlive this call, and the runner is reduced to its number.
  const int e = engineNumber(runner);
  queue_->async([this, text, e] { handleProgress(text, e); });
}

void RsyncOperationManager::getError(const std::string& text, NBRProcessLib& runner) {
  const int e = engineNumber(runner);
  // The process is still running and has no exit status, so 0 is passed. retryableError then asks
  // for a retry only if the text itself holds "rsync error:".
  queue_->async([this, text, e] { handleError(text, e, 0); });
}

void RsyncOperationManager::processFinishedOfEngine(NBRProcessLib& runner) {
  const int e = engineNumber(runner);
  // Read now and carried in the block, so that the job judges this run's status.
  const int status = runner.terminationStatus();
  // Queued after every output and error text of the run, so its end is taken once they are counted.
  queue_->async([this, e, status] {
    if (e != 0) engineUnfinished_[e] = false;
    if (auto* d = delegate()) d->setEnginesStopped(false);
    handleFinished(e, status);
  });
}

// ---- progress ---------------------------------------------------------------------------------

bool RsyncOperationManager::accountFor(const std::string& key) {
  std::lock_guard lock(syncMutex_);
  return accountedFiles_.insert(key).second;
}

std::string RsyncOperationManager::unaccountedFiles() const {
  // Each considered file the filter kept ends done, in sync or failed and counted (the failed ones
  // have failed the run already); fewer means an engine passed files over or died without a word.
  std::size_t done;
  {
    std::lock_guard lock(syncMutex_);
    done = accountedFiles_.size();
  }
  const std::uint64_t considered = filesConsideredforOp.load();
  const std::uint64_t leftOut = isRestore ? 0 : walkedFilesLeftOut_.load();
  // Guards the unsigned subtraction against wrapping round. With 100 files considered, 5 left out
  // by the filter and 93 accounted for, 95 are owed and the run fails with "Only 93 of 95 files
  // were backed up".
  const std::uint64_t owed = considered > leftOut ? considered - leftOut : 0;
  if (owed == 0 || done >= owed) return {};
  trace("Files accounted for " + std::to_string(done) + " of " + std::to_string(owed));
  return "Only " + std::to_string(done) + " of " + std::to_string(owed) + " files were " +
         (isRestore ? "restored" : "backed up");
}

void RsyncOperationManager::handleProgress(const std::string& output, int e) {
  // Output still queued when the run was closed is dropped here, so no progress reaches the
  // delegate after its end callback.
  if (mCleanupCalledOnce) return;
  if (e != 0 && !firstEngineThrough_ && !isRestore) releaseHeldEngine();
  const double totalSize = isRestore ? static_cast<double>(mTotalBytes.load()) : static_cast<double>(mTotalBackupSize.load());
  using F = QarnProgressRecord;
  QarnProgressRecord progress;
  progress.set(F::totalFileCount, std::to_string(filesConsideredforOp.load()));
  NBRProcessLib& runner = engine(e);
  auto& records = e == 1 ? mEngineOneBackupFileList : mEngineTwoBackupFileList;
  FileTransferData record;
  std::size_t from = 0;
  while (from < output.size()) {
    std::size_t at = output.find('\n', from);
    if (at == std::string::npos) at = output.size();
    const std::string_view line(output.data() + from, at - from);
    from = at + 1;
    // Short lines are skipped before the parser is tried; only longer ones are considered as
    // transfer records.
    if (line.size() <= 75) continue;
    if (HVSYNCParser::ParseLineStr(line, record, isRestore ? HVSYNCParser::kFileTransferOld : HVSYNCParser::kFileTransfer) !=
        HVSYNCParser::kParsed)
      continue;
    if (record.fname().value() == "(null)" || !record.fname()) continue;
    progress.set(F::fileTransferedStatus, "Inprogress");
    const std::string path = "/" + record.fname().str();
    // A restore's names are below the folder of the engine's list: two lists may hold one name.
    const std::string accountKey = isRestore ? (e == 1 ? mParentFolderPathEngineOne : mParentFolderPathEngineTwo) + "\n" + path : path;
    const std::string type = record.trf_type().str();
    std::string mode;
    if (type.rfind("FULL", 0) == 0 || type.rfind("Full Backup", 0) == 0) {
      mode = isRestore ? "[Full Restore]" : "[Full Backup]";
    } else if (type.rfind("INCREMENTAL", 0) == 0 || type.rfind("Incremental Backup", 0) == 0) {
      mode = isRestore ? "[Incremental Restore]" : "[Incremental Backup]";
    } else {
      mode = "[Sync File]";
      // A file in sync is counted at its first record, whatever percentage that shows, whereas a
      // transferred file counts only at 100. Both go through accountFor, so a rerun that reports
      // the same file again raises no counter.
      if (accountFor(accountKey)) {
        ++mSyncFilesCountTheFly;
        ++mIncSuccessCount;
      }
      progress.set(F::fileTransferedStatus, "Done");
    }
    const bool oneRunning = mEngineOne->isRunning(), twoRunning = mEngineTwo->isRunning();
    if (!oneRunning && mSwapCount == 0) mSwapCount = 2;
    else if (oneRunning && !twoRunning && mSwapCount == 2) mSwapCount = 0;
    const bool recorded = records.count(path) > 0;
    // The session totals follow the engine's own running figures, so they are replaced, not added
    // to. Further lines for a file already recorded as finished leave them alone.
    if (!recorded) {
      runner.cumulativeSizeForSession = number(record.tottrf_sz().value());
      runner.cumalativeIncrimaentalSkipSize = number(record.cum_size().value());
    }
    const auto fileSize = static_cast<std::uint64_t>(number(record.size().value()));
    if (number(record.per().value()) == 100) {
      if (!isRestore && record.size()) {
        if (mode != "[Sync File]") {
          // The size is added once per path: `records` catches repeats within the list and the
          // sync list catches files already known to be in sync.
          if (!containsFileInSyncList(path) && !recorded) {
            totalBackedupSize_ += fileSize;
            records[path] = fileSize;
          }
          if (mode == "[Full Backup]")
            mUsedQuotaSize = std::max(0.0, std::max(0.0, mUsedQuotaSize) + number(record.offset().value()) / 1048576.0);
        } else if (!recorded) {
          std::lock_guard lock(syncMutex_);
          // The total grows only when the path is new to the map. A rerun that reports the file as
          // in sync again therefore does not push the percentage up.
          if (mTotalSyncFileList.emplace(path, fileSize).second) totalSyncSize_ += fileSize;
        }
      }
      if (mode != "[Sync File]") {
        {
          // Only an incremental restore sets the incremental name; an incremental backup is stored
          // with the full transfers.
          std::lock_guard lock(lastFileMutex_);
          (mode == "[Incremental Restore]" ? mFileIncSyncedSuccess : mFileSyncedSuccess) = path;
        }
        if (accountFor(accountKey)) ++mSuccessCount;
      }
      progress.set(F::fileTransferedStatus, "Done");
    }
    progress.set(F::filename, path);
    progress.set(F::filesize, HVUtility::quotaUsedFormatedSizeAsString(fileSize));
    progress.set(F::tansferMode, mode);
    (e == 1 ? mEngineOneRetryFlag : mEngineTwoRetryFlag) = false;
    if (mSwapCount == 4) mSwapCount = 0;

    double done;
    {
      std::lock_guard lock(syncMutex_);
      done = static_cast<double>(totalSyncSize_);
    }
    // Adds the files in sync to the current and earlier sessions of both engines. With 50 in sync,
    // 100 and 50 transferred and a total of 400, done is 200 and the percentage 50.
    done += mEngineOne->cumulativeSizeForSession + mEngineTwo->cumulativeSizeForSession +
            mEngineOne->cumulativeSizeTillPrevSession + mEngineTwo->cumulativeSizeTillPrevSession;
    const double total = totalSize > 0 ? totalSize : kUnknownTotal;
    const float percent = static_cast<float>(std::min(100.0, done / total * 100.0));
    if (percent >= 100) {
      done = total;
      mEngineOneRetryFlag = false;
    }
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.0f", percent);
    progress.set(F::percentage, pct);
    const std::string doneText = HVUtility::quotaUsedFormatedSizeAsString(static_cast<std::uint64_t>(done));
    const std::string totalText = HVUtility::quotaUsedFormatedSizeAsString(static_cast<std::uint64_t>(total));
    progress.set(F::cumulativetransfersize, doneText);
    progress.set(F::totalsize, totalText);
    if (record.rate_trf()) {
      std::string rate = record.rate_trf().str();
      // An engine rate of exactly "0.00kB/s" is replaced for display by a random figure from 500
      // to 1000, so the speed given to the delegate is not always a measurement.
      if (rate == "0.00kB/s") rate = std::to_string(std::uniform_int_distribution<long>(500, 1000)(randomBits())) + "kB/s";
      progress.set(F::transferSpeed, doneText + " out of " + totalText + " (" + rate + ")");
      progress.set(F::speed, rate);
    }
    const double elapsed =
        std::max(1.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - mStartTime).count());
    // Assumes the average speed so far: 100 of 400 done after 60 seconds leaves 180. A result of
    // zero or less is shown as 5 seconds. Anything above 12 hours is replaced by a random time
    // from 8 hours to 11:59:59, so the long estimates are display values only.
    long estimate = done > 0 ? static_cast<long>(elapsed * (total - done) / done) : 0;
    if (estimate <= 0) estimate = 5;
    if (estimate >= 43201) estimate = 28800 + std::uniform_int_distribution<long>(0, 14399)(randomBits());
    progress.set(F::estimatedTime, std::string_view(HVUtility::timeDisplayFormatHour(
        static_cast<int>(estimate / 3600), static_cast<int>((estimate / 60) % 60), static_cast<int>(estimate % 60))));
    progress.set(F::elapsedtime, elapsedTimeText());
    // Every record at 100 percent is passed on, other records only each third time. After a
    // delivery the count goes 1, 2, 3, and at 3 the next one is due.
    if ((number(record.per().value()) == 100 || mBlockCount % 3 == 0) && delegate()) {
      delegate()->operationDidReceiveData(progress, *this);
      mBlockCount = 0;
    }
    ++mBlockCount;
  }
  if (!isRestore) setBandwidthThrottle();
}

// ---- errors -----------------------------------------------------------------------------------

bool RsyncOperationManager::retryableError(const std::string& t, int exitStatus) const {
  // An exit status of 0 with no "rsync error:" in the text is no failed run, only a message.
  if (exitStatus == 0 && !contains(t, "rsync error:")) return false;
  // rsync's own words for a partial transfer (codes 23 and 24): the connection held, the server
  // took the rest; a rerun would only meet the same refusal.
  if (partialTransferStatus(exitStatus)) return false;
  // These name conditions of a file or of the server that a new connection would not change.
  // Anything else is retried, including a bad status with no text at all: status 12 with an empty
  // text gives true.
  for (const char* never : {"failed: No such file or directory", "File name too long", "SFERROR", "IOERROR",
                            "some files could not be transferred", "some files/attrs were not transferred",
                            "some files vanished before they could be transferred", "daemon refused to receive",
                            "mkstemp"})
    if (contains(t, never)) return false;
  return true;
}

void RsyncOperationManager::handleError(const std::string& text, int e, int exitStatus) {
  if (mCleanupCalledOnce) return;
  trace("Start of getError");
  // The replaced text is for the logs. The retry test below must use the raw text, since it looks
  // for "rsync error:", which no longer occurs in the replaced one.
  const std::string shown = replaceNoCase(text, "rsync", "Nubero_Int_001");
  trace("ERROR : " + shown);
  const std::string t = trimLineEnds(text);
  if (!t.empty() && !mIsBackupCancel) {
    if (contains(t, "account is under maintenance")) mAccountUnderMaintananceErrFlag = true;
    if (!mAccountUnderMaintananceErrFlag && retryableError(t, exitStatus))
      (e == 1 ? mEngineOneRetryFlag : mEngineTwoRetryFlag) = true;
    // Kept for parseError, which counts verification failures at the end of the run; other errors
    // go at most to the session log here. This method only sets flags: whether a retry follows is
    // decided in handleFinished once the engine has ended.
    if (contains(shown, "failed verification -- update")) {
      mEngineErrorStr += shown + "\n";
    } else if (!contains(shown, "No such file or directory") && !contains(shown, "Permission denied") &&
               !contains(t, "some files could not be transferred")) {
      sessionLog(getErrorDescription(shown));
    }
    if (e == 1) trace("Mac: Engine one encountered an error  - (" + shown + ") ");
  }
  trace("End of getError  ");
}

void RsyncOperationManager::parseErrorFileforEngine(int e, int exitStatus) {
  const std::string& file = e == 1 ? mErrorA : mErrorB;
  // At most 16 MiB are read, and the file is removed at once so that its words are taken only
  // once.
  std::optional<std::string> text = fileio::readFile(file, 16u << 20);
  fileio::removeFile(file);
  // A run that ended with an error status and left no words is still a failed run.
  if (!text) text = std::string();
  trace("Start of parseErrorFileforEngine  ");
  const std::string shown = replaceNoCase(*text, "rsync", mHalvernExecutorPath);
  const std::string t = trimLineEnds(*text);
  if (!mIsBackupCancel && (!t.empty() || exitStatus != 0)) {
    if (contains(t, "account is under maintenance")) {
      mAccountUnderMaintananceErrFlag = true;
      mEngineOneRetryFlag = false;
    }
    if (!mAccountUnderMaintananceErrFlag && retryableError(t, exitStatus))
      (e == 1 ? mEngineOneRetryFlag : mEngineTwoRetryFlag) = true;
    // Text from each ended engine run collects here until cleanUpSection has parseError count it.
    if (!t.empty()) mEngineErrorStr += shown + "\n";
  }
  trace("End of parseErrorFileforEngine  ");
}

void RsyncOperationManager::parseError() {
  // The order of the tests below matters. Verification, refusal and summary lines are taken out
  // first, because some also contain marks such as "error" and would be counted a second time by
  // the general test. The collected text is cleared, so a further call cannot count it again.
  std::vector<std::string> lines = text::split(mEngineErrorStr, "\n");
  mEngineErrorStr.clear();
  const std::int32_t failuresBefore = mFailureCount.load();
  std::vector<std::string> partialSummaries;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    if (contains(line, "account is under maintenance")) mAccountUnderMaintananceErrFlag = true;
    if (contains(line, "failed verification -- update")) {
      if (contains(line, "failed verification -- update retained (will try again).")) ++mVerificationFailedCount;
      continue;
    }
    if (const std::size_t at = line.find(kRefusedByServer); at != std::string::npos) {
      // One line per file the server would not take: each is a failed file.
      ++mFailureCount;
      const std::size_t a = line.find('"', at), b = line.rfind('"');
      if (a != std::string::npos && b > a)
        sessionLog("Error: " + line.substr(a + 1, b - a - 1) + " Reason: The server refused to receive the file");
      continue;
    }
    if (isPartialTransferSummary(line)) {
      // The summary that closes a partial run: its files are counted by their own lines. Without
      // any it still fails the run.
      partialSummaries.push_back(line);
      continue;
    }
    bool failure = false;
    for (const char* mark : {"error", "[skipped-over limit]", "SFERROR", "IOERROR", "mkstemp", "failed:", "File name too long"})
      if (contains(line, mark)) failure = true;
    // A line that holds both phrases is not counted, although "error" has matched above.
    if (contains(line, "some files could not be transferred") && contains(line, "error in socket IO")) failure = false;
    if (!failure) continue;
    ++mFailureCount;
    if (contains(line, "link_stat")) {
      const std::size_t a = line.find('"'), b = line.rfind('"');
      if (a != std::string::npos && b > a) sessionLog("Error: " + line.substr(a + 1, b - a - 1) + " Reason: No such file or directory");
      continue;
    }
    // The line is already counted as a failure; what follows only shapes the session log entry.
    // The text after the first nine characters is cut at each quote followed by a comma, and is
    // logged only if the first two parts are not empty.
    if (line.size() <= 9) continue;
    const std::string rest = line.substr(9);
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at = rest.find("\","); at != std::string::npos; at = rest.find("\",", from)) {
      parts.push_back(rest.substr(from, at - from));
      from = at + 2;
    }
    parts.push_back(rest.substr(from));
    if (parts.size() >= 2 && !parts[0].empty() && !parts[1].empty()) sessionLog("Error: " + parts[0] + " " + parts[1]);
  }
  // Three refusal lines with their summary count as 3 failures, while a summary alone counts as 1,
  // so a partial run never passes as complete.
  if (mFailureCount.load() == failuresBefore && !partialSummaries.empty()) ++mFailureCount;
}

std::string RsyncOperationManager::getErrorDescription(const std::string& error) {
  static const std::vector<std::pair<std::vector<const char*>, const char*>> table = {
      {{"device is not connected"}, "Reason: Device is not connected"},
      {{"failed verification -- update retained"}, "Reason: update retained"},
      {{": syntax or usage error"}, "Unable to proceed. Reason : Command compatibility issue with syntax error."},
      {{"no such file or directory"}, "Reason : No such file or directory"},
      {{"path not Found"}, "Reason: Path not found"},
      {{"permission denied"}, "Reason: permission denied"},
      {{"file name too long"}, "Reason: File path too long"},
      {{"skipped-over limit"}, "Reason: Quota exceeded. For further backups, upgrade your account"},
      {{"device or resource busy", "mount device busy"}, "Reason: Read error, file possibly open for access"},
      {{"not enough free space on device", "no space left on device"}, "Reason: Not enough free space on device"},
      {{"account has been cancelled"}, "Error: Account has been cancelled"},
      {{"account has been expired"}, "Error: Account has been expired"},
      {{"password mismatch"}, "Error: Password Mismatch"},
      {{"error in file write"}, "Reason: error in file write"},
      {{"some files could not be transferred"}, "Error: some files could not be transferred"},
  };
  // The first match in table order wins, so an error that fits two rows gets the upper one's text.
  // Case is ignored. Text that matches no row is returned unchanged.
  for (const auto& [marks, reason] : table)
    for (const char* m : marks)
      if (containsNoCase(error, m)) return reason;
  return error;
}

// ---- completion -------------------------------------------------------------------------------

void RsyncOperationManager::handleFinished(int e, int status) {
  // Takes the end of engine `e`, or, with 0, only checks again whether the run can go on or end.
  // Errors are read first; then come cancel and maintenance, a retry, the next lists and, when
  // nothing is left to wait for, cleanUpSection.
  if (mCleanupCalledOnce) return;
  const bool cancelled = mIsBackupCancel.load();
  if (e != 0) {
    if (!cancelled && !mAccountUnderMaintananceErrFlag) parseErrorFileforEngine(e, status);
    // Tested after the error file was read, because that may just have raised the maintenance
    // flag. The other engine is told to stop, and its own end comes back here; the last one to
    // arrive finds no engine busy and closes the run.
    if (cancelled || mAccountUnderMaintananceErrFlag) {
      for (int o : {2, 1})
        if (engine(o).isRunning()) engine(o).stopProcess();
      if (!anyEngineBusy()) cleanUpSection();
      return;
    }
    bool& flag = e == 1 ? mEngineOneRetryFlag : mEngineTwoRetryFlag;
    std::int32_t& n = e == 1 ? mRetryCountEngine1 : mRetryCountEngine2;
    const std::int32_t other = e == 1 ? mRetryCountEngine2 : mRetryCountEngine1;
    if (flag && n <= 10) {
      // A new attempt would meet the same certificate, so the run ends without waiting. The
      // engines are stopped first; their later ends are ignored because finishWithFailure has
      // marked the run as closed.
      if (mIsSSL && tunnelRefusedCertificate()) {
        trace("The storage server's certificate was refused by the tunnel's certificate check");
        certificateRefused_ = true;
        stopRSyncOperation();
        finishWithFailure(kCertificateRefused);
        return;
      }
      // `before` is the number of retries already spent. Over TLS the values 0, 1 and 2 each lead
      // to another try, and 3 ends the run. On the plain port `n` goes from 1 to 9 with the long
      // wait, and after that the engine goes on, at short waits, only while the other one is still
      // within its own nine.
      const std::int32_t before = n++;
      if (before >= 3 && mIsSSL) {
        // Never a quiet move to the plain port: the run ends and says why.
        trace("The encrypted connection failed at the fourth retry; the run stops without going to the plain port");
        tlsRetriesFailed_ = true;
        stopRSyncOperation();
        finishWithFailure(kTlsRetriesFailed);
        return;
      }
      // Without a delegate that takes retries there are none: 11 skips further attempts and is
      // above the limit that cleanUpSection checks.
      if (!delegate() || !delegate()->respondsToOperationStartedRetrying()) {
        n = 11;
      } else if (n <= 9) {
        // Keeps the run open during the wait, when possibly no engine is running, and stops the
        // loop below from giving this engine another list over its unfinished one.
        retryPending_[e] = true;
        scheduleOnQueue(timings_.retryLong, [this, e] { retryEngine(e); });
        trace("Retrying block -- " + std::to_string(e));
        return;
      } else if (other >= 1 && other <= 9) {
        retryPending_[e] = true;
        scheduleOnQueue(timings_.retryShort, [this, e] { retryEngine(e); });
        return;
      } else {
        cleanUpSection();
        return;
      }
    }
  }
  // Idle engines without a retry take the next list.
  if (e != 0 && !isRestore && !cancelled) releaseHeldEngine();
  if (!cancelled && !mAccountUnderMaintananceErrFlag && (mIsBackupRunning || isRestore)) {
    for (int o : {1, 2}) {
      // An engine whose retry flag is still set gets no new list, and one that was never started
      // is left alone. Both are looked at on each end, so an engine that ran out of lists earlier
      // can take one written since.
      if (engineBusy(o) || retryPending_[o] || (o == 1 ? mEngineOneRetryFlag : mEngineTwoRetryFlag)) continue;
      if (!(o == 1 ? isEngine1Started : isEngine2Started)) continue;
      if (continueBackupOrRestoreForEngine(o)) QarnProcessLoadsharing(o);
    }
  }
  if (anyEngineBusy() || retryPending_[1] || retryPending_[2]) {
    trace("Exit of processFinishedOfEngine:  ");
    return;
  }
  // Lists may still be on their way, so idle engines alone do not end the run.
  if (!mFilesEnumerationDone) return;
  trace("Entered running condition...");
  mEngineOneBackupFileList.clear();
  mEngineTwoBackupFileList.clear();
  cleanUpSection();
}

void RsyncOperationManager::retryEngine(int e) {
  retryPending_[e] = false;
  // If the run was cancelled during the wait there may be no engine left whose end would close it,
  // so the check is made here. With nothing busy it leads on to cleanUpSection, which reports the
  // cancel.
  if (mCleanupCalledOnce || mIsBackupCancel) {
    handleFinished(0, 0);
    return;
  }
  (e == 1 ? mEngineOneRetryFlag : mEngineTwoRetryFlag) = false;
  if (auto* d = delegate()) d->operationStartedRetrying(*this);
  QarnProcessLoadsharing(e);
  // If launch found no source file, no end callback will come; without this check the run would
  // stay open.
  if (!engineBusy(e)) handleFinished(0, 0);
}

void RsyncOperationManager::stopRSyncOperation() {
  // This file was given to both engines as --chk-cancel. It is written before the processes are
  // stopped.
  if (!mCheckForFile.empty()) writeEngineRunFile(mCheckForFile, "3");
  mEngineTwo->stopProcess();
  mEngineOne->stopProcess();
}

void RsyncOperationManager::finishWithFailure(const std::string& message) {
  // The flag is shared with cleanUpSection, and the exchange lets only the first of them through,
  // so the delegate hears of one end. The running flags drop before the callback, so isRunning
  // already answers false inside it.
  if (mCleanupCalledOnce.exchange(true)) return;
  cleanExecutables();
  if (backupRestoreElapsedTimer) backupRestoreElapsedTimer->cancel();
  cancleAllperformSelector();
  mIsRunning = false;
  mIsBackupRunning = false;
  trace("operationDidFailWithError: " + message);
  if (auto* d = delegate()) d->operationDidFailWithError(message, *this);
}

void RsyncOperationManager::cleanUpSection() {
  if (mCleanupCalledOnce.exchange(true)) {
    trace("cleanUpSection---- already Called");
    return;
  }
  // Must come before the outcome is chosen, because it sets mFailureCount and may raise the
  // maintenance flag.
  parseError();
  cleanExecutables();
  if (backupRestoreElapsedTimer) backupRestoreElapsedTimer->cancel();
  cancleAllperformSelector();
  mIsRunning = false;
  mIsBackupRunning = false;
  enum { kSuccess, kFail, kCancel } outcome = kSuccess;
  std::string message;
  // A restore counts as exhausted only when both engines have used up their retries. A backup
  // already does when one has, or when a retry flag is still set.
  const bool exhausted = isRestore ? (mRetryCountEngine1 > 9 && mRetryCountEngine2 > 9)
                                   : (mRetryCountEngine1 > 9 || mRetryCountEngine2 > 9 || mEngineOneRetryFlag ||
                                      mEngineTwoRetryFlag);
  // The order sets what is reported when several things are true: maintenance comes before a
  // cancel for a restore, but after it for a backup. Failed files come before missing ones, so the
  // count from unaccountedFiles is used only when no failure was counted.
  if (isRestore && mAccountUnderMaintananceErrFlag) {
    outcome = kFail, message = kMaintenance;
  } else if (exhausted && !mIsBackupCancel) {
    trace("Entered error part. Retry count of both the engines have exceeded 10");
    outcome = kFail, message = kConnectionFailure;
  } else if (mIsBackupCancel) {
    outcome = kCancel;
  } else if (mAccountUnderMaintananceErrFlag) {
    outcome = kFail, message = kMaintenance;
  } else if (mFailureCount != 0) {
    outcome = kFail, message = isRestore ? "Sync down completed**" : "";
  } else if (std::string missing = unaccountedFiles(); !missing.empty()) {
    outcome = kFail, message = missing;
  } else {
    trace(isRestore ? "Sync down completed" : "Successfully completed backup");
  }
  if (!delegate()) return;
  if (outcome == kSuccess) delegate()->operationDidFinishSuccessfully(*this);
  else if (outcome == kCancel) delegate()->operationDidCancel(*this);
  else delegate()->operationDidFailWithError(message, *this);
}
