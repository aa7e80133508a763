// The runner's restores: the restore set's chosen files are listed at once, each folder of the
// set is searched on the server, one after the other, and its files are listed as the search
// reports them; the engines take the pieces as they come. Names from the server are checked by
// the list writer before they enter a list. At the end only what the restore created below its
// location changes hands, to the account whose schedule ran the job.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "engine/EngineSecretFiles.h"
#include "engine/StunnelTunnel.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "legacy/inputs/LegacyEngineArguments.h"
#include "legacy/core/NuberoJobRunner.h"
#include "legacy/jobs/RestoreOwnership.h"
#include "legacy/core/RunnerFiles.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "qarn/search/SearchController.h"

namespace legacy {

using namespace runnerfiles;

using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;
namespace safefile = platform::safefile;

namespace {

// A piece's entries and where each lands below the restore location.
struct PieceTargets {
  std::string firstLine;
  std::vector<std::string> targets;
};

PieceTargets targetsOfPiece(const std::string& text, bool qarn) {
  PieceTargets p;
  std::vector<std::string> lines = text::split(text, "\n");
  if (lines.empty()) return p;
  p.firstLine = lines.front();
  const bool flat = qarn && p.firstLine == kRestoreMarkerLine;  // "--no-relative": the last name alone
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    p.targets.push_back(flat ? text::lastPathComponent(lines[i]) : lines[i]);
  }
  return p;
}

}  // namespace

struct NuberoJobRunner::RestoreJob {
  RestoreJob(bool qarn, std::function<std::string(std::int64_t)> piecePath) : writer(qarn, std::move(piecePath)) {}
  std::string location;
  RestoreListWriter writer;
  std::size_t piecesTaken = 0, refusedShown = 0;
  std::vector<std::string> folders;
  std::size_t nextFolder = 0;
  std::uint64_t searchSerial = 0;
  std::size_t found = 0;  // files the running search reported
  std::shared_ptr<RestoreSearchDelegate> delegate;  // outlives `search`
  std::unique_ptr<SearchController> search;
  std::string relative[2];  // the first line of each engine's piece
  std::set<std::string> created, looked;
  std::optional<platform::AccountRights> owner;
};

// The search's callbacks come on its own threads: each one is carried to the strand with the
// serial of its search, so a late one of an ended search changes nothing.
class NuberoJobRunner::RestoreSearchDelegate : public SearchControllerDelegateProtocol {
 public:
  RestoreSearchDelegate(NuberoJobRunner* runner, std::uint64_t serial, std::string device)
      : runner_(runner), serial_(serial), device_(std::move(device)) {}

  void searchDidStart(SearchController& s) override {
    daemonTrace("searchDidStart ...Started " + s.rootPath() + " search IN NuberoDaemonController");
  }
  void searchDidReceiveData(const platform::Array& records, SearchController&) override {
    std::vector<std::string> names;
    for (const Value& r : records) {
      const std::string& name = r["FileName"].asString();
      if (!name.empty() && name.back() != '/') names.push_back(name);
    }
    if (names.empty()) return;
    post([r = runner_, s = serial_, names = std::move(names)]() mutable { r->restoreSearchData(s, std::move(names)); });
  }
  void searchDidFinishSuccessfully(SearchController&) override {
    post([r = runner_, s = serial_] { r->restoreSearchEnded(s, 0, {}); });
  }
  void searchDidFailWithError(const std::string& error, SearchController&) override {
    post([r = runner_, s = serial_, error] { r->restoreSearchEnded(s, 1, error); });
  }
  void searchDidCancel(SearchController&) override {
    daemonTrace("searchDidCancel...Canceled NuberoDaemonController");
    post([r = runner_, s = serial_] { r->restoreSearchEnded(s, 2, {}); });
  }
  std::string deviceId() const override { return device_; }

 private:
  void post(std::function<void()> task) {
    if (runner_->stopped_) return;
    runner_->strand_->async(std::move(task));
  }
  NuberoJobRunner* runner_;
  std::uint64_t serial_;
  std::string device_;
};

std::vector<RestoreListWriter::Item> NuberoJobRunner::readRestoreSet() const {
  // The item's set file when it names one in the profile's home, else the account's restore set.
  std::string setFile = state_.gSchedulerReferenceFilePath;
  if (!setFile.empty() && setFile[0] != '/') setFile = state_.profileHome + "/" + setFile;
  if (setFile.empty()) setFile = homeKeyPath("RestoresetPath", state_.guserName);
  setFile = text::standardizePath(setFile);
  std::error_code ec;
  const std::string home = std::filesystem::weakly_canonical(state_.profileHome, ec).string();
  const std::string canonical = std::filesystem::weakly_canonical(setFile, ec).string();
  std::vector<RestoreListWriter::Item> items;
  if (setFile.empty() || ec || !text::startsWith(canonical, home + "/")) {
    scheduleTrace("ExecuteRestore : restore set outside the profile's home: " + setFile);
    return items;
  }
  const std::optional<std::string> bytes = safefile::readFile(canonical, 64 * 1024 * 1024);
  const std::optional<Value> set = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  if (!set) return items;
  // Items {"FileType", "FileName", "fileSize"}, or names with their sizes where a folder's name ends in "/".
  if (set->isArray()) {
    for (const Value& v : set->asArray()) {
      const std::string& name = v["FileName"].asString();
      const std::string& type = v["FileType"].asString();
      if (name.empty() || (type != "File" && type != "Folder")) continue;
      items.push_back({type, name, static_cast<std::uint64_t>(std::max<std::int64_t>(0, v["fileSize"].toInt()))});
    }
  } else {
    for (const auto& [name, size] : set->asDictionary()) {
      if (name.empty() || name == "/") continue;
      const bool folder = name.size() > 1 && name.back() == '/';
      items.push_back({folder ? "Folder" : "File", folder ? name.substr(0, name.size() - 1) : name,
                       static_cast<std::uint64_t>(std::max<std::int64_t>(0, size.toInt()))});
    }
  }
  return items;
}

bool NuberoJobRunner::startRestoreJob(const std::string& location, const std::vector<RestoreListWriter::Item>& set) {
  state_.shouldStartEngineTwo = true;
  state_.mFilesEnumerationDone = false;
  state_.mIsProgressClosedFlag = false;
  state_.mIsBackupCancel = false;
  state_.mIsCutoffBackup = false;
  state_.mEnableCutoffFlag = false;
  state_.isPause = false;
  pipelinePaused_ = false;
  state_.pausedOnce = true;
  writePauseFiles(false);
  setSchedulerBackupStatus(true);
  // The job's line in the monitors' running-log list.
  postInProgressLog("Schedule Restore");
  state_.mDestinationPath = "/";

  state_.jobFolder = keyPath("ScheduleBackupFolderPath", state_.guserName);
  std::string error;
  if (state_.jobFolder.empty() || !makeEngineRunFolder(state_.jobFolder, &error)) {
    scheduleTrace("ExecuteRestore : no job folder: " + error);
    state_.jobFolder.clear();
    return false;
  }
  startRSyncOperation();
  if (!state_.mIsQarnUser && state_.mIsUseSSL && !launchStunnel(&error)) {
    summaryLine("Unable to connect to the server over TLS: " + error);
    noteEndReason("Unable to connect to the server over TLS: " + error);
    return false;
  }

  announceJobStart(text::format("Scheduled Restore is in progress. Click the %@ icon for details.",
                                {HVLocalizedString("ApplicationName")}));
  writeSchedulerState("1");
  state_.mIsBackupRunning = true;
  state_.jobSerial = ++jobSerial_;
  publish();
  startOutputForJob();

  const std::string pattern = HVLocalizedString("ScheduleBackupProgressFilePath");
  const std::string user = state_.guserName;
  restore_ = std::make_shared<RestoreJob>(state_.mIsQarnUser, [pattern, user](std::int64_t n) {
    return text::standardizePath(text::format(pattern, {user, std::to_string(n)}));
  });
  restore_->location = location;
  restore_->owner = platform::accountRightsOf(state_.CurrentSchedulerUser);
  std::vector<std::string> names;
  for (const RestoreListWriter::Item& item : set) names.push_back(item.name);
  const std::string contents = "Contents of the Restore set: \n" + text::join(names, "; ") + "\n";
  HVBackupProgressLogger::progressLogger().logDaemonSession(contents, true);
  sessionLine(contents);
  state_.mBackupsetCountOnTheFly = -1;
  state_.mBackupsetFileCount = 0;
  scheduleTrace("Start of writeRestorsetObjectsToFile  ");
  if (!restore_->writer.writeChosen(set, &restore_->folders)) {
    sessionLine("Unable to write the engine input lists.");
    summaryLine("Unable to write the engine input lists.");
    state_.mFilesEnumerationDone = true;
    windUp(false, "Failure");
    return true;
  }
  takeRestorePieces();
  if (restore_->folders.empty()) {
    restoreListsDone();
  } else {
    output_.setSearchFinished(false);
    searchNextRestoreFolder();
  }
  scheduleTrace("Exit of ExecuteRestore  ");
  return true;
}

// New pieces of the writer join the job's queue; where each entry lands is noted before any engine
// writes there, so that the ownership step knows what the restore made.
void NuberoJobRunner::takeRestorePieces() {
  if (!restore_) return;
  RestoreJob& r = *restore_;
  const std::vector<ListPiece>& pieces = r.writer.pieces();
  for (; r.piecesTaken < pieces.size(); ++r.piecesTaken) {
    const std::string& path = pieces[r.piecesTaken].path;
    const PieceTargets p = targetsOfPiece(safefile::readFile(path, 64 * 1024 * 1024).value_or(""), state_.mIsQarnUser);
    for (const std::string& target : p.targets) {
      std::string prefix;
      for (const std::string& part : text::split(target, "/")) {
        if (part.empty() || part == "." || part == "..") continue;
        prefix += (prefix.empty() ? "" : "/") + part;
        if (!r.looked.insert(prefix).second) continue;
        struct stat st{};
        if (::lstat((r.location + "/" + prefix).c_str(), &st) != 0 && errno == ENOENT) r.created.insert(prefix);
      }
    }
    state_.pieces.push_back(path);
    ++state_.mBackupsetFileCount;
  }
  for (; r.refusedShown < r.writer.refused().size(); ++r.refusedShown) {
    std::string shown;
    for (char c : r.writer.refused()[r.refusedShown]) shown += c == '\n' ? std::string("\\n") : std::string(1, c);
    sessionLine("Skipped (a name the server gave that is no safe restore path): " + shown);
  }
  state_.mTotalFileCount = static_cast<std::int32_t>(r.writer.totalFileCount());
  state_.mTotalSize = r.writer.totalBytes();
  output_.setTotalSize(state_.mTotalSize);
  output_.setTotalFiles(state_.mTotalFileCount);
}

void NuberoJobRunner::feedRestoreEngines() {
  if (state_.mIsBackupCancel || state_.mCleanupCalledOnce) return;
  for (int engine : {1, 0}) {  // the first piece is engine two's
    if (state_.pieces.empty()) return;
    if (engine == 1 && !state_.shouldStartEngineTwo) continue;
    if (engineBusy(engine)) continue;
    const std::string next = state_.pieces.front();
    state_.pieces.erase(state_.pieces.begin());
    if (!startRestoreEngine(engine, next)) state_.engineFailed[engine] = true;
  }
}

bool NuberoJobRunner::startRestoreEngine(int engine, const std::string& piece) {
  const std::string input = keyPath(engine == 0 ? "SchedulerSourceAFilePath" : "SchedulerSourceBFilePath", state_.guserName);
  scheduleTrace(text::format("FireBackupProcessForEngine : %@ backupFilePath : %@",
                            {std::to_string(engine + 1), text::lastPathComponent(piece)}));
  const std::optional<std::string> bytes = safefile::readFile(piece, 64 * 1024 * 1024);
  if (input.empty() || !bytes || !restore_) return false;
  // The first line is the folder the entries are relative to, or the marker of full paths.
  std::vector<std::string> lines = text::split(*bytes, "\n");
  restore_->relative[engine] = lines.empty() ? std::string() : lines.front();
  if (!lines.empty()) lines.erase(lines.begin());
  std::erase(lines, std::string());
  if (!state_.mIsQarnUser) {
    // rsync loses list names below a module's subfolder, so the list names each file from the
    // module's top, its folder before the "/./" that keeps the folder out of the restored path.
    std::string folder = restore_->relative[engine];
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    if (!folder.empty()) {
      for (std::string& line : lines) line = folder + "/./" + line;
    }
  }
  if (lines.empty() || !writeListFile(input, lines)) return false;
  safefile::removeFile(piece);
  ++state_.mBackupsetCountOnTheFly;
  return launchEngine(engine);
}

std::vector<std::string> NuberoJobRunner::qarnRestoreRunArguments(int engine, QarnRunInputs in) {
  in.relativeFolder = restore_ ? restore_->relative[engine] : std::string();
  const std::string folder = relativeFlagAndFolder(in.relativeFolder).second;
  in.workFolder = state_.jobFolder;
  // Qarn storage servers are reached through their "home" module, as the backups are.
  in.source = lowercased(state_.guserName) + "@" + state_.gServerName + "::home/" +
              (text::startsWith(folder, "/") ? folder.substr(1) : folder);
  in.restoreDestination = restore_ ? restore_->location : std::string();
  std::vector<std::string> arguments = qarnRestoreArguments(in);
  // Accounts on the service's default key have no key file to name.
  if (in.privateKeyFile.empty()) std::erase(arguments, std::string("--pvt-key="));
  // A deduplicating account's files lie below its device, where its backups put them.
  if (in.dedupServer && !in.deviceId.empty()) arguments.push_back("--device-id=" + in.deviceId);
  return arguments;
}

std::vector<std::string> NuberoJobRunner::rsyncRestoreRunArguments(int /*engine*/, RsyncRunInputs in) {
  // The module's top: the list names each file's folder (startRestoreEngine).
  in.source = (state_.mIsUseSSL ? state_.guserName + "@localhost" : state_.guserName + "@" + state_.gServerName) +
              "::halvern/";
  in.destination = restore_ ? restore_->location : std::string();
  in.cancelFile = text::standardizePath(HVLocalizedString("RSyncCancelFilePath"));
  return rsyncRestoreArguments(in);
}

ClientUser NuberoJobRunner::jobAccount() const {
  ClientUser account;
  account.setUserName(state_.guserName);
  account.setEncodedPwd(state_.gPasswordString);
  account.setPassword(NSStringHalvernExtension::encryptedString(state_.gPasswordString).value_or(""));
  if (state_.mIsQarnUser) {
    account.setPort("--port=" + (env_.qarnServerPort ? env_.qarnServerPort(state_.CurrentSchedulerUser) : "443"));
    account.setQarnServerIP(state_.gServerName);
  } else {
    // The rsync daemon is reached as the engine runs reach it: through the job's tunnel when it has one.
    account.setPort("--port=" + (state_.mIsUseSSL ? std::to_string(portSetting("STunnelAcceptPort", 43721))
                                                  : HVLocalizedString("NonSSLPort")));
    account.setQarnServerIP(state_.mIsUseSSL ? std::string("localhost") : state_.gServerName);
  }
  account.setServerIP(state_.gServerName);
  account.setQarnUser(state_.mIsQarnUser);
  // An account of its own key: the key as its sign-in stored it (read when the job started).
  account.setISDefaultKey(state_.ownKey.empty());
  account.setPrivateKey(state_.ownKey);
  account.setEncodedPvtKey(state_.ownKey);
  return account;
}

void NuberoJobRunner::searchNextRestoreFolder() {
  if (!restore_) return;
  RestoreJob& r = *restore_;
  r.search.reset();
  if (state_.mIsBackupCancel || r.nextFolder >= r.folders.size()) {
    restoreListsDone();
    return;
  }
  const std::string folder = r.folders[r.nextFolder];
  r.found = 0;
  r.delegate = std::make_shared<RestoreSearchDelegate>(
      this, ++r.searchSerial, env_.deviceId ? env_.deviceId(state_.gNuberoUserName) : std::string());
  auto account = std::make_shared<ClientUser>(jobAccount());
  r.search = std::make_unique<SearchController>(state_.mIsQarnUser, account);
  r.search->setDelegate(r.delegate.get());
  r.search->setExecutorPath(state_.mHalvernExecutorPath);
  r.search->setProxyObjectWithSettingsFile(text::standardizePath(HVLocalizedString("ProxySetting")));
  if (state_.mIsQarnUser) {
    r.search->setPathRoot(folder);
    r.search->setSearchKey("/");
  } else {
    r.search->setPathRoot("/" + folder + "/");
    r.search->setParentFolderPath(folder);
    r.search->setSearchKey("");
  }
  r.search->startSearch();
}

void NuberoJobRunner::restoreSearchData(std::uint64_t search, std::vector<std::string> names) {
  if (!restore_ || search != restore_->searchSerial || state_.mCleanupCalledOnce) return;
  if (state_.mIsBackupCancel) {
    if (restore_->search) restore_->search->cancelSearch();
    return;
  }
  RestoreJob& r = *restore_;
  r.found += names.size();
  const bool written = r.writer.writeFound(r.folders[r.nextFolder], names);
  takeRestorePieces();
  if (!written) {
    sessionLine("Unable to write the engine input lists.");
    summaryLine("Unable to write the engine input lists.");
    state_.mIsErrorInTransferFlag = true;
    state_.mIsBackupCancel = true;  // no more lists: the engines end with what they have
    if (r.search) r.search->cancelSearch();
    return;
  }
  feedRestoreEngines();
}

void NuberoJobRunner::restoreSearchEnded(std::uint64_t search, int how, const std::string& error) {
  if (!restore_ || search != restore_->searchSerial || state_.mCleanupCalledOnce) return;
  RestoreJob& r = *restore_;
  const std::string folder = r.folders[r.nextFolder];
  if (how == 1 && r.found == 0) {
    // An account-level failure ends the job; any other failure of an empty search is an empty folder.
    struct Verdict {
      bool matches;
      const char *daemon, *session, *notice;
    } const verdicts[] = {
        {error.find("ERROR:") != std::string::npos && error.find("password mismatch") != std::string::npos,
         "Unable to perform restore: Password mismatch.", "Unable to perform restore operation:  Password mismatch.",
         "Unable to perform the restore operation. Reason: Password mismatch."},
        {error.find("ERROR:") != std::string::npos && error.find("account has been cancelled") != std::string::npos,
         "Unable to perform restore: account has been cancelled.", "Unable to perform restore :  Account has been cancelled.",
         nullptr},
        {error.find("ERROR:") != std::string::npos && error.find("account is under maintenance") != std::string::npos,
         "Unable to perform restore: account is under maintenance", "Unable to perform restore :  account is under maintenance",
         "Unable to perform the restore operation. Reason: account is under maintenance."},
        {error.find("encryption verification failed") != std::string::npos,
         "Unable to perform restore: encryption verification failed.",
         "Unable to perform restore operation:  encryption verification failed.",
         "Unable to perform the restore operation. Reason: Encryption verification failed."},
    };
    for (const Verdict& v : verdicts) {
      if (!v.matches) continue;
      HVBackupProgressLogger::progressLogger().logDaemonSession(v.daemon, true);
      sessionLine(v.session);
      summaryLine(v.session);
      scheduleTrace("Encounterd error while searching for restore is : " + error);
      scheduleTrace("searchDidFailWithError...Failed to search IN NuberoDaemonController");
      const std::string notice =
          v.notice ? std::string(v.notice)
                   : text::format("Unable to connect to the server.\nReason: Account '%@' has been canceled.",
                                  {state_.gNuberoUserName});
      state_.isFailureMessage = true;
      state_.mIsErrorInTransferFlag = true;
      state_.mIsBackupCancel = false;
      state_.pieces.clear();
      r.search.reset();
      state_.mFilesEnumerationDone = true;
      output_.setSearchFinished(true);
      noteEndReason(notice);
      if (!engineBusy(0) && !engineBusy(1)) {
        windUp(false, "Failure");
      } else {
        if (engineActive_[0]) mEngineOne->stopProcess();
        if (engineActive_[1]) mEngineTwo->stopProcess();
      }
      return;
    }
  }
  if (r.found == 0 && how != 2) {
    const std::string line = "Empty Folder encountered for restore: " + folder;
    HVBackupProgressLogger::progressLogger().logDaemonSession(line, true);
    sessionLine(line);
  }
  ++r.nextFolder;
  searchNextRestoreFolder();
}

// Every list is written: the job ends when the engines are done with the pieces, or now.
void NuberoJobRunner::restoreListsDone() {
  if (!restore_ || state_.mFilesEnumerationDone) return;
  restore_->search.reset();
  state_.mFilesEnumerationDone = true;
  output_.setSearchFinished(true);
  publish();
  scheduleTrace("searchDidFinishSuccessfully...Done NuberoDaemonController");
  if (state_.mIsBackupCancel) {
    if (!engineBusy(0) && !engineBusy(1)) windUp(false, "Cancelled");
    return;
  }
  if (restore_->writer.pieces().empty()) {
    // Nothing to restore.
    state_.isFailureMessage = true;
    noteEndReason(" ");
    windUp(false, "Failure");
    return;
  }
  sendSizeCalculated();
  feedRestoreEngines();
  if (!engineBusy(0) && !engineBusy(1) && !state_.mCleanupCalledOnce) cleanUpSection();
}

void NuberoJobRunner::changeRestoredOwnership() {
  if (!restore_) return;
  std::shared_ptr<RestoreJob> r = std::move(restore_);
  r->search.reset();
  if (!r->owner || r->owner->isRoot() || r->created.empty()) return;
  const std::vector<std::string> created(r->created.begin(), r->created.end());
  changeRestoreLocationPermission(r->location, created, r->owner->uid, r->owner->gid);
}

void NuberoJobRunner::cancelRestoreSearch() {
  if (restore_ && restore_->search) restore_->search->cancelSearch();
}

void NuberoJobRunner::endRestoreSearch() {
  output_.setSearchFinished(true);
  if (!restore_) return;
  if (restore_->search) {
    restore_->search->cancelSearch();
    restore_->search.reset();
  }
  ++restore_->searchSerial;  // a late report of the cancelled search changes nothing
  restore_->nextFolder = restore_->folders.size();
  state_.mFilesEnumerationDone = true;
}

void NuberoJobRunner::stopRestoreSearch() { restore_.reset(); }

}  // namespace legacy
