#include "operations/NuberoRestoreSearchController.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "engine/EngineMessageText.h"
#include "engine/EngineSecretFiles.h"
#include "engine/HVSYNCParser.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace operations {

using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;

namespace {

std::mutex gQueryMutex;
LocalRestoreQuery gQuery;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void trace(const std::string& line) { HVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true); }

// One search hit of the engine's search output (columns of header set 1, or attributes).
class SearchHit : public DataHandler {
 public:
  void Data(std::string_view value, std::string_view key) override {
    static const std::set<std::string, std::less<>> kKeys = {"fname", "file_ver", "size",  "mod_time", "thumb",
                                                             "in_trash", "ref_id", "restype", "perm"};
    if (kKeys.count(key)) fields[std::string(key)] = std::string(value);
  }
  void ClearData() override { fields.clear(); }
  std::optional<std::string> get(const std::string& k) const {
    auto it = fields.find(k);
    if (it == fields.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> fields;
};

}  // namespace

void setLocalRestoreQuery(LocalRestoreQuery query) {
  std::lock_guard lock(gQueryMutex);
  gQuery = std::move(query);
}

NuberoRestoreSearchController::NuberoRestoreSearchController(std::shared_ptr<NuberoUserData> user)
    : user_(std::move(user)) {
  trace("Initilaize restore search controller");
}

NuberoRestoreSearchController::~NuberoRestoreSearchController() {
  std::thread retry;
  {
    std::lock_guard lock(retryMutex_);
    closing_ = true;
    cancelled_ = true;
    retry = std::move(retryThread_);
  }
  runner_.stopProcess();
  // A retry waits for the first run's end itself and then starts nothing.
  if (retry.joinable()) retry.join();
  runner_.stopProcess();
  runner_.waitUntilExit();
  if (queryThread_.joinable()) queryThread_.join();
}

std::vector<std::string> NuberoRestoreSearchController::lastArguments() const {
  std::lock_guard lock(mutex_);
  return lastArguments_;
}

bool NuberoRestoreSearchController::containsAccountFatalPhrase(const std::string& text) {
  // The listing quotes every name it finds: a file called "Invalid device id" is a hit, not a
  // verdict on the account.
  const EngineMessageText message(text);
  for (const char* phrase : {"nbqarn error:", "invalid device id", "failed to get the device information",
                             "encryption verification failed", "device is deleted/removed."}) {
    if (message.containsCaseInsensitive(phrase)) return true;
  }
  return false;
}

// ---- online ------------------------------------------------------------------------------

std::vector<std::string> NuberoRestoreSearchController::buildArguments() {
  const NuberoUserData& u = *user_;
  // Secrets reach the engine as root-only files, as in every other engine run.
  std::string error;
  secrets_ = EngineSecretFiles::create(&error);
  if (!secrets_) trace("Search secret files unavailable: " + error);
  const std::string W = secrets_ ? secrets_->passwordFileOption(u.encodedPwd()) : std::string();
  const std::string K = secrets_ ? secrets_->privateKeyOption(u.encodedPrivKey()) : std::string();
  const std::string P = proxyArgument_ == "--proxy=" ? std::string() : proxyArgument_;
  const std::string T = u.port();
  const std::string D = "--device-id=" + u.deviceID();
  const std::string folder = userFolder_ + "/Operation/RestoreSearch/";
  const std::string O = "--o=" + folder + "OutData.txt";
  const std::string E = "--e=" + folder + "ErrorData.txt";
  const std::string V = "--prv-versions=" + std::to_string(folderVersion_);
  const std::string S = "--snapshot-edate=" + (delegate_ ? delegate_->snapShotEndDate() : std::string());
  const std::string U = text::format("%@@%@::home/%@%@", {lower(u.userName()), u.qarnServerIP(), rootPath_, searchKey_});
  // rsync-protocol listings go through the restore's TLS tunnel when it runs, like its transfers.
  const std::string R = text::format("%@@%@::halvern%@%@", {u.loggedUserName(),
                                                            u.isSSL() ? std::string("localhost")
                                                            : shouldUseNewArguments_ ? u.serverIP() : u.qarnServerIP(),
                                                            rootPath_, searchKey_});
  // Without the tunnel the listing takes the plain port the restore itself takes.
  const std::string rsyncPort = u.isSSL() ? u.port() : "--port=" + HVLocalizedString("NonSSLPort");
  const bool dedup = UserDS::userDsObject().isDedupServerForUserName(u.userName());
  const int type = delegate_ ? delegate_->restoreDetailedType() : 0;
  const bool trashNew = delegate_ && delegate_->restoreTrashType() == 1;
  const bool fresh = shouldUseNewArguments_;
  const std::vector<std::string> head = {"--timeout=900", "--case", "--xml-output", "--encode", "--search"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  std::vector<std::string> a;
  if (!isQarn_) {
    // rsync reads the password from its own root-only file, never from the environment.
    const std::string rsyncPassword = secrets_ ? secrets_->rsyncPasswordFileOption(u.password()) : std::string();
    a = {"-n", "-r", "-v", "-t", "--timeout=900", "--progress", "--block-size=30720", "--xml-output", O, E,
         rsyncPassword, rsyncPort, R};
  } else if (isFolderVersionRestore_ && !dedup) {
    a = with({"--file", V, P, W, K, O, E, T, U});
  } else if (isFolderVersionRestore_) {
    a = with({"--file", V, P, W, K, D, O, E, T, U});
  } else if (!dedup && type == 3 && trashNew) {
    a = with({"--trash", P, O, E, W, K, T, U});
  } else if (!dedup) {
    a = with({P, W, K, "--file", O, E, T, U});
  } else if (type == 3 && fresh) {
    a = with({"--trash", P, "--search-criteria=2", O, E, W, K, D, T, U});
  } else if (type == 3) {
    a = with({"--trash", P, O, E, W, K, D, T, U});
  } else if (type == 5) {
    a = {"--timeout=900", "--all", "--xml-output", "--encode", "--snap-shot2", "--snapshot-sdate=0", S, O, E, P, "--case", W, K, D, T, U};
  } else if (fresh) {
    a = with({P, "--search-criteria=2", W, K, D, "--file", O, E, T, U});
  } else {
    a = with({P, W, K, D, "--file", O, E, T, U});
  }
  a.erase(std::remove(a.begin(), a.end(), std::string()), a.end());
  return a;
}

void NuberoRestoreSearchController::startSearchWithProcessLib() {
  const std::string folder = userFolder_ + "/Operation/RestoreSearch/";
  runner_.setOutDataText(folder + "OutData.txt");
  runner_.setErrorDataText(folder + "ErrorData.txt");
  running_ = true;
  cancelled_ = false;
  failed_ = false;
  {
    std::lock_guard lock(mutex_);
    seen_.clear();
    lastErrorText_.clear();
  }
  std::vector<std::string> options = buildArguments();
  if (!isQarn_) {
    runner_.setEnvironment({{"SHELL", "/bin/sh"}});
  }
  shouldRetrySearch_ = false;
  const std::string argFile = folder + "ArgData.txt";
  if (!argumentsFitOnePerLine(options) || !fileio::createDirectories(folder, 0700) ||
      !writeEngineRunFile(argFile, text::join(options, "\n"))) {
    fail("Reason: Unable to write the search arguments.");
    return;
  }
  std::vector<std::string> args = {executor_};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(argFile);
  {
    std::lock_guard lock(mutex_);
    lastArguments_ = args;
  }
  runner_.setServerName(user_->qarnServerIP());
  runner_.setServerIP(user_->serverIP());
  runner_.setIsUtf8Commnd(true);
  runner_.setArgDataText(argFile);
  runner_.setArguments(args);
  runner_.setFinishCall(true);
  runner_.startProcess();
  const std::string ref = text::standardizePath(HVLocalizedString("SearchRefFilePath"));
  if (!ref.empty() && ref != "SearchRefFilePath") fileio::createDirectories(ref, 0700);
  if (delegate_) delegate_->searchDidStart(*this);
}

void NuberoRestoreSearchController::fail(const std::string& textOfError) {
  running_ = false;
  if (failed_.exchange(true)) return;
  if (delegate_) delegate_->searchDidFailWithError(textOfError, *this);
}

void NuberoRestoreSearchController::handleFatalText(const std::string& t, bool fromErrorFile) {
  const NuberoOperationErrorDataModel record = errorParser_.parseErrorWithOutput(lower(t));
  const bool dedup = UserDS::userDsObject().isDedupServerForUserName(user_->userName());
  if (dedup && record.FailureType == 2 && !isOutputReceived_ && !shouldUseNewArguments_) {
    trace(text::format(fromErrorFile ? "Retry error received during search for restore in error file :  %@"
                                     : "Retry error received during search for restore in output file : %@",
                       {lower(t)}));
    shouldRetrySearch_ = true;
    running_ = false;
    runner_.setFinishCall(true);
    runner_.stopProcessForRestore();
    return;
  }
  fail(t);
  runner_.stopProcessForRestore();
}

void NuberoRestoreSearchController::updateProgress(const std::string& t, NuberoProcessLib&) {
  if (cancelled_ || failed_) return;
  if (isQarn_ && containsAccountFatalPhrase(t)) {
    handleFatalText(t, false);
    return;
  }
  const std::vector<std::string> lines = text::split(t, "\n");
  deliver(isQarn_ ? parseSearchOutput(lines) : searchFileInOutput(lines));
}

void NuberoRestoreSearchController::getError(const std::string& t, NuberoProcessLib&) {
  trace("Search failed:" + t);
  if (cancelled_ || failed_) {
    runner_.setFinishCall(true);
    runner_.stopProcess();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    lastErrorText_ += t;
  }
  if (isQarn_ && containsAccountFatalPhrase(t)) {
    handleFatalText(t, true);
    return;
  }
  if (isQarn_) return;
  // Listing lines quote their names: only the program's own words can say "error:".
  if (EngineMessageText(t).containsCaseInsensitive("error:")) {
    fail(t);
    runner_.stopProcess();
    return;
  }
  deliver(searchFileInOutput(text::split(t, "\n")));
}

void NuberoRestoreSearchController::processFinishedOfEngine(NuberoProcessLib& runner) {
  if (closing_) return;
  if (shouldRetrySearch_) {
    std::lock_guard lock(retryMutex_);
    if (closing_) return;
    // A controller retries once in its life.
    if (!cancelled_ && !retryThread_.joinable()) {
      trace("Will retry restore search");
      // Owned and joined by this controller, so that it never outlives it.
      retryThread_ = std::thread([this] {
        runner_.waitUntilExit();
        {
          std::lock_guard lock(retryMutex_);
          if (closing_) return;
          if (!cancelled_) {
            trace("Retrying search with new arguments.");
            shouldUseNewArguments_ = true;
            startSearchWithProcessLib();
            return;
          }
          running_ = false;
        }
        // Cancelled between the runs: the search ends as cancelled instead of starting again.
        if (delegate_) delegate_->searchDidCancel(*this);
      });
      return;
    }
  }
  if (cancelled_) {
    running_ = false;
    if (delegate_) delegate_->searchDidCancel(*this);
    return;
  }
  if (failed_) return;
  // An engine that ended in failure (the runner's reruns included) found only part of the
  // folder, or nothing: that is a failed search, never an empty success.
  if (runner.terminationStatus() != 0) {
    std::string reason;
    {
      std::lock_guard lock(mutex_);
      reason = text::trim(lastErrorText_);
    }
    fail(reason.empty() ? kNotReached : reason);
    return;
  }
  running_ = false;
  if (delegate_) delegate_->searchDidFinishSuccessfully(*this);
}

void NuberoRestoreSearchController::deliver(std::vector<Value> records) {
  {
    std::lock_guard lock(mutex_);
    std::vector<Value> fresh;
    for (Value& r : records) {
      if (seen_.insert(r["FileName"].asString()).second) fresh.push_back(std::move(r));
    }
    records = std::move(fresh);
  }
  if (!records.empty()) isOutputReceived_ = true;
  fileCount_ += static_cast<std::int64_t>(records.size());
  if (delegate_) delegate_->searchDidReceiveData(std::move(records), *this);
}

std::vector<Value> NuberoRestoreSearchController::parseSearchOutput(const std::vector<std::string>& lines) {
  std::vector<Value> out;
  const bool snapshot = delegate_ && delegate_->restoreDetailedType() == 5;
  for (const std::string& line : lines) {
    SearchHit hit;
    if (HVSYNCParser::ParseLineStr(line, hit, 1) != HVSYNCParser::kParsed) continue;
    std::optional<std::string> name = hit.get("fname");
    if (!name || name->empty() || text::endsWith(*name, "/")) continue;
    Value r = Value::dictionary();
    const std::pair<const char*, const char*> order[] = {{"FileName", "fname"},       {"VersionInfo", "file_ver"},
                                                         {"FileSize", "size"},        {"FileModificationDate", "mod_time"},
                                                         {"ThumbnailStatus", "thumb"}, {"InTrash", "in_trash"},
                                                         {"RefId", "ref_id"}};
    for (const auto& [key, field] : order) {
      std::optional<std::string> v = hit.get(field);
      if (!v) break;
      r.set(key, *v);
    }
    if (snapshot) r.set("FileName", *name + "_HVVER00" + hit.get("file_ver").value_or(""));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Value> NuberoRestoreSearchController::searchFileInOutput(const std::vector<std::string>& lines) {
  std::vector<Value> out;
  for (const std::string& line : lines) {
    if (cancelled_) return {};
    SearchHit hit;
    if (HVSYNCParser::ParseLineStr(line, hit, 8) != HVSYNCParser::kParsed) continue;
    const std::string path = hit.get("fname").value_or("");
    if (path.empty() || path == "." || text::endsWith(path, "/") || hit.get("restype") == std::optional<std::string>("D")) continue;
    if (path.find("backup_restore_logs_do_not_delete") != std::string::npos ||
        path.find("filelist_final.ldb") != std::string::npos) {
      continue;
    }
    // Names compare exactly, as the file systems here do.
    if (!searchKey_.empty() && ::fnmatch(searchKey_.c_str(), path.c_str(), 0) != 0) continue;
    if (text::startsWith(hit.get("perm").value_or(""), "d")) continue;
    out.push_back(Value::dictionary({{"FileName", parentFolder_ + path},
                                     {"FileSize", text::trim(hit.get("size").value_or(""))},
                                     {"FileModificationDate", hit.get("mod_time").value_or("")}}));
  }
  return out;
}

// ---- local -------------------------------------------------------------------------------

std::string NuberoRestoreSearchController::localIndexPath() const {
  const std::string user = user_->userName();
  NBSupportFileManager files;
  files.setNuberoUserName(user);
  files.setDestinationDrive(destinationDrive_, false);
  // The folder comes without its closing slash.
  std::string folder = files.pathForApplicationFile(77);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  if (UserDS::userDsObject().isDedupServerForUserName(user)) {
    return text::format("%@%@/%@.hvenc", {folder, user_->serverRoot(), user});
  }
  return text::format("%@%@.hvenc", {folder, user});
}

void NuberoRestoreSearchController::runLocalQuery(Value request) {
  if (queryThread_.joinable()) queryThread_.join();
  running_ = true;
  queryThread_ = std::thread([this, request = std::move(request)] {
    LocalRestoreQuery query;
    {
      std::lock_guard lock(gQueryMutex);
      query = gQuery;
    }
    const bool dedup = UserDS::userDsObject().isDedupServerForUserName(user_->userName());
    std::optional<Value> rows = query ? query(localIndexPath(), dedup, request) : std::nullopt;
    if (cancelled_) {
      running_ = false;
      if (delegate_) delegate_->searchDidCancel(*this);
      return;
    }
    // A lookup that cannot run ends the search with an error, so the restore ends too.
    if (!rows) {
      fail(kIndexUnreadable);
      return;
    }
    running_ = false;
    std::vector<Value> records;
    if (platform::Array* found = rows->arrayPtr()) records = std::move(*found);
    fileCount_ += static_cast<std::int64_t>(records.size());
    if (delegate_) {
      delegate_->searchDidReceiveData(std::move(records), *this);
      delegate_->searchDidFinishSuccessfully(*this);
    }
  });
  if (delegate_) delegate_->searchDidStart(*this);
}

void NuberoRestoreSearchController::startLocalSearch() {
  trace("Start local search");
  cancelled_ = false;
  failed_ = false;
  // A drive that is gone ends the search (and the restore) with the ejected-drive reason.
  if (destinationDrive_.empty() || !fileio::exists(destinationDrive_)) {
    fail(kDriveMissing);
    return;
  }
  Value request;
  if (opType_ == 1 && isFolderVersionRestore_) {
    request = Value::dictionary({{"operationType", 2},
                                 {"data", Value::dictionary({{"RootPath", rootPath_},
                                                             {"folderVersionInfo", std::to_string(folderVersion_)}})}});
  } else if (opType_ == 1) {
    request = Value::dictionary({{"operationType", 5}, {"data", rootPath_}});
  } else {
    request = Value::dictionary({{"operationType", 4},
                                 {"data", Value::dictionary({{"SearchKey", searchKey_}, {"PathRootForSearch", rootPath_}})}});
  }
  runLocalQuery(std::move(request));
}

void NuberoRestoreSearchController::startSearchForFiles(const Value& group) {
  trace("Start search for files: " + group.toString());
  failed_ = false;
  if (destinationDrive_.empty() || !fileio::exists(destinationDrive_)) {
    fail(kDriveMissing);
    return;
  }
  runLocalQuery(Value::dictionary({{"operationType", 3}, {"data", group}}));
}

void NuberoRestoreSearchController::cancelSearch() {
  trace("Cancelling search Operation");
  std::lock_guard lock(retryMutex_);
  cancelled_ = true;
  if (runner_.isRunning()) {
    runner_.setIsCancelled(true);
    runner_.stopProcess();
  }
}

void NuberoRestoreSearchController::closeFileSearchDBQuery() {
  UserDS::userDsObject().removeEntryForLocalSQLPath(localIndexPath());
}

}  // namespace operations
