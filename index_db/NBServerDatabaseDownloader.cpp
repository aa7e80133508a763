/*
 * Downloads the server's index for one user, page by page, into the local account or repository
 * mirror. Each page is one engine run: its output callbacks parse lines into pending records,
 * which are written in batches, and the end of the run writes the rest and decides whether another
 * page follows. The last record's reference ID becomes the starting point of the next page. Three
 * flags, for next page started, finish when complete and no items found, carry decisions from the
 * callbacks to the page loop. Pages share one write session on the mirror, and the marker is
 * removed and the row ID saved only after that session has been committed.
 */
#include "index_db/NBServerDatabaseDownloader.h"

#include "engine/EngineSecretFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "backupset_db/DBFileUtility.h"
#include "engine/DedupRecords.h"
#include "engine/HVSYNCParser.h"
#include "engine/NuberoUniversalErrorParserController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/http/urlEncode.h"
#include "index_db/NBServerDatabaseController.h"
#include "index_db/ProcessLibDedupSearchRun.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

using platform::Value;
namespace si = serverindex;

namespace {

// These are compared with text that has already been lowercased, so an entry containing a capital
// letter would never match.
constexpr const char* kFatalTexts[] = {"nbqarn error:", "invalid device id", "failed to get the device information",
                                       "encryption verification failed", "device is deleted/removed."};
// Kept apart from the fatal texts because getError handles it in its own branch, which sets
// neither the retry nor the failure flag.
constexpr const char* kMaxConnections = "max connections dedup search (50) reached";
constexpr const char* kNoItems = "items_found=\"0\"";
constexpr const char* kMask = "********";

std::string fmt(std::string_view f, const std::vector<std::string>& a) { return platform::text::format(f, a); }

std::string lower(std::string s) {
  // The unsigned char parameter matters: passing a negative char to tolower is undefined, and
  // bytes of non-ASCII UTF-8 text are negative where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool hasFatalText(const std::string& lowered) {
  for (const char* t : kFatalTexts)
    if (lowered.find(t) != std::string::npos) return true;
  return false;
}

// Length in UTF-16 units, as the engine's line lengths are counted.
std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Continuation bytes (10xxxxxx) add nothing, so a character counts once, at its first byte.
    // For example, C3 A9 gives 1, while the four bytes F0 9F 98 80 give 1 here and 1 more below, 2
    // in all.
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;  // a surrogate pair
  }
  return n;
}

}  // namespace

ServerIndexDownloader::ServerIndexDownloader(bool repository, std::string user, std::string profile,
                                             Environment environment)
    : repository_(repository),
      userName_(std::move(user)),
      profileName_(std::move(profile)),
      executable_(HVLocalizedString("ExecuterPathDedupQarn")),
      env_(std::move(environment)) {
  // Resumes from the row ID that an earlier completed download saved. If the file is missing or
  // empty, the member keeps its initial value.
  if (auto text = platform::fileio::readFile(fmt(key("AccountDBLastRowIDDetails", "RepoDBLastRowIDDetails"), {userName_}), 256))
    if (!text->empty()) rowId_ = *text;
  mirror();
}

// Covers an object destroyed with a session still open. After a normal end this does nothing,
// since the session mirror is already reset.
ServerIndexDownloader::~ServerIndexDownloader() { endWriteSession(); }

std::string ServerIndexDownloader::key(const char* account, const char* repository) const {
  return HVLocalizedString(repository_ ? repository : account);
}

void ServerIndexDownloader::trace(const std::string& text) const {
  platform::trace(platform::TraceKind::Daemon, text + " ", true);
}

// Asked again for each use instead of being cached, as the registry may hand out a new instance.
// The cast gives null if the registry returns nothing or another type, so callers have to check
// the result.
std::shared_ptr<NBServerDatabaseController> ServerIndexDownloader::mirror() {
  if (env_.mirror) return env_.mirror();
  auto& registry = UserDS::userDsObject();
  return std::dynamic_pointer_cast<NBServerDatabaseController>(
      repository_ ? registry.serverRepoDatabaseControllerForUser(userName_, profileName_)
                  : registry.serverAccountDatabaseControllerForUser(userName_, profileName_));
}

std::string ServerIndexDownloader::workFolder() const {
  // In the daemon's own folder of the account, never below the profile's home: root writes the
  // engine's output there and removes the folder at the end.
  if (!platform::text::isSafePathComponent(userName_)) return {};
  // The user name becomes part of a path that is later removed as a whole, hence the component
  // check before it is used. An empty result means there is no usable folder, and
  // startDedupSearchWithProcessLib then refuses to run.
  const std::string root = platform::text::standardizePath(fmt(HVLocalizedString("RootUserFolder"), {userName_}));
  if (!platform::text::startsWith(root, "/")) return {};
  const std::string operation = root + "/Operation";
  // The trailing slash is needed because file names are appended to this string directly.
  return operation + (repository_ ? "/RepoServerDBDownload/" : "/AccountServerDBDownload/");
}

bool ServerIndexDownloader::isRetryError(const std::string& text) const {
  // Failure type 2: a network failure worth another run.
  return NuberoUniversalErrorParserController().parseErrorWithOutput(lower(text)).FailureType == 2;
}

void ServerIndexDownloader::main() {
  if (cancelled_.load()) return;
  trace(repository_ ? "NBRepoServerDownloader main method START  " : "NBServerDatabaseDownlaoder: main method START");
  // Set as the page starts (the run's callbacks come after it): a page that delivers nothing at
  // all then ends the loop instead of repeating it.
  nextPageStarted_ = true;
  // The flag stays set once a commit has failed, so it has to be cleared here for a new download.
  sessionRowsLost_ = false;
  beginWriteSession(mirror());
  // processFinishedOfEngine is called as soon as the start returns, so the loop relies on a run's
  // callbacks being over by then. If the first start fails, no page is evaluated at all.
  if (startDedupSearchWithProcessLib()) {
    while (processFinishedOfEngine()) {
      if (!startDedupSearchWithProcessLib()) break;
    }
  }
  // A download that stopped without completion keeps what it wrote, as its batches reported.
  endWriteSession();
}

// Does nothing when a session is already open or there is no mirror. Holding the shared pointer
// keeps the instance alive until the session ends, even if the registry drops it, and the token is
// meaningful only to that instance.
void ServerIndexDownloader::beginWriteSession(std::shared_ptr<NBServerDatabaseController> mirror) {
  if (sessionMirror_ || !mirror) return;
  sessionMirror_ = std::move(mirror);
  sessionToken_ = sessionMirror_->beginDownloadWrites();
}

// Returns true when no session is open. Otherwise the answer covers the whole download, not just
// this commit: if a handover to a new mirror lost rows earlier, the final end still returns false
// even though its own commit succeeded.
bool ServerIndexDownloader::endWriteSession() {
  if (!sessionMirror_) return true;
  if (!sessionMirror_->endDownloadWrites(sessionToken_)) sessionRowsLost_ = true;
  sessionMirror_.reset();
  return !sessionRowsLost_;
}

// Called in place of removeFilesPostCompletion. The completed flag stays unset and no new row ID
// is saved, so a downloader created later does not start beyond the rows that were lost.
void ServerIndexDownloader::sessionRowsLost() {
  trace(fmt("Server index rows of this download were not committed for user %@; the download stays unfinished",
            {userName_}));
  // The marker stays, so the mirror does not count as downloaded; the account download is
  // retried like one that failed in the engine.
  if (!repository_) {
    platform::plist::writeFile(fmt(HVLocalizedString("AccountDBDownloadErrorTimeDetails"), {userName_}),
                               Value::dictionary({{"lastServerDownloadTime", platform::Date::now()}}),
                               platform::plist::Format::Xml, 0600);
    if (delegate_) delegate_->startAccountDBDownlaodInFailureForUser(userName_, profileName_);
  }
}

// The user's own device file takes precedence. The shared file, keyed by user name, is consulted
// only when the own file does not exist, not when it exists but cannot be read.
std::string ServerIndexDownloader::deviceIdArgument() const {
  std::string id;
  const std::string devicePath = fmt(HVLocalizedString("DeviceInfoPath"), {userName_});
  if (platform::fileio::exists(devicePath)) {
    if (auto v = platform::plist::readFile(devicePath)) id = (*v)["device_id"].toString();
  } else if (auto root = platform::plist::readFile(HVLocalizedString("RootDeviceInfoPath"))) {
    id = (*root)[userName_]["device_id"].toString();
  }
  // Without an ID the option is still passed, with the literal text (null) as its value.
  return fmt("--device-id=%@", {id.empty() ? "(null)" : id});
}

std::vector<std::string> ServerIndexDownloader::arguments(const Value& login, const std::string& outFile,
                                                          const std::string& errFile,
                                                          EngineSecretFiles& secrets) {
  const std::string user = login["Username"].toString();
  // The password and the private key reach the engine in files only the daemon can read, never
  // on its command line (which every local user can see).
  const std::string passwordOption =
      secrets.passwordFileOption(NSStringHalvernExtension::decryptedString(login["EPassword"].toString()));
  const std::string keyOption = secrets.privateKeyOption(HVUtility::privateKeyEncodedStringForUser(user).value_or(""));
  // An empty list is the failure signal: the caller treats it as "do not start the engine".
  if (passwordOption.empty() || keyOption.empty()) return {};
  const std::string proxy = ProxyController::initWithProxyDetailsFilePath(HVLocalizedString("ProxySetting")).proxyArgument();
  const std::string rowid = fmt("--rowid=%@", {rowId_});
  const std::string limit = "--limit=" + std::to_string(kPageLimit);
  // The first element is the executable itself. The two kinds of search differ in the search
  // option and in the order of limit and row ID.
  std::vector<std::string> args{executable_,
                                "--encode",
                                "--xml-output",
                                "--search",
                                repository_ ? "--dedup-search2" : "--dedup-search",
                                deviceIdArgument(),
                                "--file",
                                fmt("--o=%@", {outFile}),
                                fmt("--e=%@", {errFile}),
                                proxy,
                                passwordOption,
                                keyOption,
                                repository_ ? limit : rowid,
                                repository_ ? rowid : limit,
                                fmt("--port=%@", {UserDS::userDsObject().getQarnSrvPort(profileName_)}),
                                fmt("%@@%@::home/", {lower(user), login["serverName"].toString()})};
  // Later pages repeat nearly the same command, so it is logged once per downloader.
  if (!argumentsLogged_) {
    argumentsLogged_ = true;
    platform::Value shown = platform::Value::array();
    for (const auto& a : args) {
      // Masked options keep their name up to the equals sign, so "--proxy=abc" is logged as
      // "--proxy=********". A bare "--proxy=" has nothing to hide and is shown as it is.
      if (a.rfind("--password-file=", 0) == 0 || a.rfind("--pvt-key=", 0) == 0 || (a.rfind("--proxy=", 0) == 0 && a != "--proxy="))
        shown.push_back(a.substr(0, a.find('=') + 1) + kMask);
      else
        shown.push_back(a);
    }
    trace(fmt(repository_ ? "NBRepoServerDownlaoder: CLU arguments : %@" : "NBServerDatabaseDownloader: CLU arguments : %@",
              {urlEncode::encodePerRequirement(platform::json::serialize(shown))}));
  }
  return args;
}

// Starts one page. False means no engine was started, for want of login details, a work folder, a
// run object or the secret files, and the page loop then ends.
bool ServerIndexDownloader::startDedupSearchWithProcessLib() {
  const std::string marker = fmt(key("AccountDBTempTextFile", "RepoDBTempTextFile"), {userName_});
  // The marker stands for an unfinished download. It is created on the first page, left alone on
  // later ones and removed only at completion, so it outlives a download that is cut short.
  if (!platform::fileio::exists(marker)) {
    platform::fileio::createDirectories(DBFileUtility::parentFolder(marker), 0700);
    platform::fileio::atomicWrite(marker, "", 0600);
  }
  mirror();
  const std::string home = platform::hostpaths::homeForUser(profileName_).value_or("");
  auto login = platform::plist::readFile(fmt(HVLocalizedString("LastUserLoginDetailsFilePath"), {home, userName_}));
  if (!login || !login->isDictionary()) return false;
  const std::string folder = workFolder();
  std::string whyNot;
  if (folder.empty() || !keepEngineRunFolder(folder, &whyNot)) {
    trace("NBServerDatabaseDownloader: no work folder: " + whyNot);
    return false;
  }
  // Each page gets a fresh run object, which replaces that of the page before.
  run_ = env_.makeRun ? env_.makeRun() : std::make_unique<ProcessLibDedupSearchRun>();
  if (!run_) return false;
  DedupSearchRun::Command command;
  command.outputFile = folder + "OutData.txt";
  command.errorFile = folder + "ErrorData.txt";
  // A page reads only what its own run writes.
  platform::fileio::removeFile(command.outputFile);
  platform::fileio::removeFile(command.errorFile);
  std::string why;
  // Held in a local so that it outlives both the building of the arguments and the start call,
  // which refer to its files and folder.
  const std::unique_ptr<EngineSecretFiles> secrets = EngineSecretFiles::create(&why);
  if (secrets) command.arguments = arguments(*login, command.outputFile, command.errorFile, *secrets);
  // Catches both failures at once: secrets that could not be created leave the arguments
  // untouched, and an option that could not be written makes arguments() return an empty list.
  if (command.arguments.empty()) {
    trace("NBServerDatabaseDownloader: the engine's secret files could not be written: " + why);
    return false;
  }
  command.secretFolder = secrets->folder();
  command.serverName = (*login)["serverName"].toString();
  command.serverIP = (*login)["serverIP"].toString();
  run_->start(command, *this);
  return true;
}

// The first flag keeps processFinishedOfEngine from asking for another page; the other two
// together send it into its closing branch.
void ServerIndexDownloader::markFinished() { nextPageStarted_ = finishWhenComplete_ = itemsFoundZero_ = true; }

// Several error branches can call this for the same run, so it tolerates a missing or already
// stopped one.
void ServerIndexDownloader::stopRun() {
  if (run_ && run_->isRunning()) run_->stop();
}

void ServerIndexDownloader::updateProgress(const std::string& output) {
  // Parsed records clear two of the finish flags, so each chunk that arrives after a failure sets
  // them again first.
  if (searchFailed_) markFinished();
  const std::string lowered = lower(output);
  if (hasFatalText(lowered)) {
    // A network error is retried only while no record has arrived. The flag is not reset between
    // pages, so the same error on a later page, after records were received, counts as a failed
    // search.
    if (isRetryError(output) && !outputReceived_) {
      trace(fmt(repository_ ? " NBRepoServerDownlaoder :Retry error received during search for restore in output file : %@"
                            : "NBServerDatabaseDownlaoder : Retry error received during search for restore in output file : %@",
                {lowered}));
      retry_ = true;
      markFinished();
      stopRun();
    } else {
      searchFailed_ = true;
      searchDidFailWithError(output);
      stopRun();
    }
  }
  if (lowered.find(kNoItems) != std::string::npos) {
    trace(repository_ ? "NBRepoServerDownlaoder: Item found 0 " : "NBServerDatabaseDownlaoder: Item found 0 ");
    if (!repository_) {
      platform::fileio::removeFile(fmt(HVLocalizedString("AccountDBDownloadErrorTimeDetails"), {userName_}));
      platform::fileio::removeFile(fmt(HVLocalizedString("AccountDBLastRowIDDetails"), {userName_}));
      // Deleting the file is not enough, because completion writes the current row ID again. This
      // flag makes removeFilesPostCompletion delete it after that, so the next account download
      // does not resume from an old position.
      removeRowId_ = true;
    }
    // This alone does not end the download. The parsing below turns it into a finish when the
    // chunk holds no records, so it has to be set before searchDidReceiveData is called.
    itemsFoundZero_ = true;
  }
  searchDidReceiveData(output);
}

void ServerIndexDownloader::searchDidFailWithError(const std::string& text) {
  trace(fmt(repository_ ? "Dedup Search did fail with error with error string %@"
                        : " NBServerDatabaseDownlaoder : Dedup Search did fail with error with error string %@",
            {text}));
  if (!text.empty()) markFinished();
}

void ServerIndexDownloader::searchDidReceiveData(const std::string& text) {
  parseDedupSearchData(platform::text::split(text, "\n"));
  platform::Array batch;
  {
    std::lock_guard lock(pendingLock_);
    // The lock covers only the swap, so parsing is not held up by the database write below. The
    // whole list is taken once it reaches the page limit, even if it is longer; a smaller
    // remainder waits for the end of the run.
    if (pending_.size() >= static_cast<std::size_t>(kPageLimit)) batch = std::exchange(pending_, {});
  }
  if (!batch.empty()) addFilesToDatabase(std::move(batch));
}

void ServerIndexDownloader::parseDedupSearchData(const std::vector<std::string>& lines) {
  platform::Array fresh;
  for (const auto& line : lines) {
    if (utf16Length(line) <= kMinimumLineLength) continue;
    DedupSearchData d;
    if (HVSYNCParser::ParseLineStr(line, d, HVSYNCParser::kFileTransfer) != HVSYNCParser::kParsed) continue;
    // A record without a path or checksum could not be found again by either, so it is dropped.
    if (d.fname().value().empty() || d.checksum().value().empty()) continue;
    Value r = Value::dictionary({{si::kFilePath, d.fname().str()}, {si::kChecksum, d.checksum().str()}});
    // An attribute the line lacks stays out of the record.
    for (const auto& [value, field] : {std::pair{d.version(), si::kVersion}, {d.repo_number(), si::kRepoNumber},
                                       {d.ref_id(), si::kRefId}, {d.soft_link(), si::kSoftLink},
                                       {d.fullpath_seekid(), si::kFullPathSeekId}})
      if (value) r.set(field, value.str());
    fresh.push_back(std::move(r));
  }
  if (!fresh.empty()) {
    // The last record of the chunk sets where the next page starts: with reference IDs 101, 102
    // and 103 the next run gets --rowid=103. If that record has no ID, the previous position
    // stays.
    if (fresh.back().contains(si::kRefId)) rowId_ = fresh.back()[si::kRefId].asString();
    outputReceived_ = true;
    // Records arrived, so there may be more: clearing the first flag makes processFinishedOfEngine
    // request another page, and clearing the second cancels a finish noted earlier.
    nextPageStarted_ = finishWhenComplete_ = false;
    std::lock_guard lock(pendingLock_);
    for (auto& r : fresh) pending_.push_back(std::move(r));
  } else if (itemsFoundZero_) {
    // The server reported no items and the chunk holds no records, so the end of the index has
    // been reached.
    nextPageStarted_ = finishWhenComplete_ = true;
    trace(repository_ ? "NBRepoServerDownlaoder: NUMBER OF RECORDS ARE LESS THAN 4000  , i.e.  0 : "
                      : "NBServerDatabaseDownlaoder NUMBER OF RECORDS ARE LESS THAN 4000  , i.e.  0 ");
  } else {
    nextPageStarted_ = finishWhenComplete_ = false;
  }
}

void ServerIndexDownloader::addFilesToDatabase(platform::Array records) {
  auto m = mirror();
  // A mirror made again by the registry takes the session over; the old instance's transaction
  // is committed first, so it holds no lock the new one would wait for.
  if (m && sessionMirror_ && m != sessionMirror_) {
    endWriteSession();
    beginWriteSession(m);
  }
  // The last argument is true only when this instance holds the open session; otherwise the batch
  // commits on its own.
  if (!m || !m->addFilesToServerDBWithFilePathDetails(records, profileName_, "Online",
                                                     repository_ ? NBServerDatabaseController::kRepositoryMirror
                                                                 : NBServerDatabaseController::kAccountMirror,
                                                     m == sessionMirror_))
    trace(fmt("Server index batch of %@ records was not written whole for user %@",
              {std::to_string(records.size()), userName_}));
}

void ServerIndexDownloader::getError(const std::string& errorText) {
  trace(fmt(repository_ ? "NBRepoServerDownlaoder :sever database download failed:%@"
                        : "NBServerDatabaseDownlaoder : sever database download failed:%@",
            {errorText}));
  if (searchFailed_) {
    if (repository_) {
      markFinished();
    } else {
      nextPageStarted_ = finishWhenComplete_ = false;
    }
    stopRun();
  }
  const std::string lowered = lower(errorText);
  // Made once, as two of the branches below write it, each to a different file.
  auto stamp = Value::dictionary({{"lastServerDownloadTime", platform::Date::now()}});
  // Unlike updateProgress, this does not ask whether records have already arrived: a network error
  // here leads to a retry either way. Both outcomes end the paging.
  if (hasFatalText(lowered)) {
    if (isRetryError(errorText)) {
      trace(fmt(repository_ ? "NBRepoServerDownlaoder: Retry error received during server database download in error file :  %@"
                            : "NBServerDatabaseDownlaoder : Retry error received during server database download in error file :  %@",
                {lowered}));
      retry_ = true;
    } else {
      searchFailed_ = true;
    }
    markFinished();
    stopRun();
    if (!repository_) {
      platform::plist::writeFile(fmt(HVLocalizedString("AccountDBDownloadErrorTimeDetails"), {userName_}), stamp,
                                 platform::plist::Format::Xml, 0600);
      if (delegate_) delegate_->startAccountDBDownlaodInFailureForUser(userName_, profileName_);
    }
  } else if (lowered.find(kMaxConnections) != std::string::npos) {
    // This path is not formatted with a user name, unlike the error time file above, so the time
    // is shared between users.
    platform::plist::writeFile(HVLocalizedString("ServerDatabaseLastDownloadDetails"), stamp,
                               platform::plist::Format::Xml, 0600);
    if (!repository_) markFinished();
    stopRun();
  } else if (repository_) {
    // For the repository any other error text also stops the run, while the account run is left to
    // go on.
    stopRun();
  }
}

bool ServerIndexDownloader::processFinishedOfEngine() {
  if (retry_)
    trace(repository_ ? "NBRepoServerDownlaoder: Will retry server database download"
                      : "NBServerDatabaseDownlaoder : Will retry server database download");
  platform::Array rest;
  {
    std::lock_guard lock(pendingLock_);
    rest = std::exchange(pending_, {});
  }
  // The remainder has to be written before the session is ended below, otherwise these rows would
  // miss the final commit.
  if (!rest.empty()) addFilesToDatabase(std::move(rest));
  bool another = false;
  // The flag is false when the finished page delivered output. It is set again at once, so if the
  // next page delivers nothing, it is still true and the loop ends. A cancelled download asks for
  // no further page.
  if (!nextPageStarted_ && !cancelled_.load()) {
    another = true;
    nextPageStarted_ = true;
  }
  if (finishWhenComplete_ && itemsFoundZero_) {
    // The commit comes first, because cleaning up declares the download complete. If rows were
    // lost, the marker and the saved position must not say otherwise.
    if (endWriteSession()) removeFilesPostCompletion();
    else sessionRowsLost();
  }
  return another;
}

void ServerIndexDownloader::removeFilesPostCompletion() {
  trace(repository_ ? " NBRepoServerDownlaoder: REPO DB DOWNLOAD COMPLETED"
                    : " NBServerDatabaseDownlaoder: Account DB download completed");
  platform::fileio::removeFile(fmt(key("AccountDBTempTextFile", "RepoDBTempTextFile"), {userName_}));
  // The engine's output is kept when logs are to be retained. The check for an empty path keeps
  // the removal from being called without a folder.
  if (!HVUtility::shouldRetainLogs() && !workFolder().empty()) removeEngineRunFolder(workFolder());
  const std::string rowFile = fmt(key("AccountDBLastRowIDDetails", "RepoDBLastRowIDDetails"), {userName_});
  // This is the position that the constructor of a later downloader reads, so that it continues
  // after the last record received here.
  platform::fileio::atomicWrite(rowFile, rowId_, 0600);
  if (removeRowId_ && platform::fileio::exists(rowFile)) platform::fileio::removeFile(rowFile);
  completed_ = true;
}
