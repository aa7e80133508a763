/*
 * Runs one search at a time and hands its file records to a delegate: beginSearch opens the
 * search, and each way of ending goes through claimEnd, so the first end wins. An engine search
 * goes from startSearch to the runner, whose callbacks return through readOutPut and
 * qarnTaskFinished; the records are parsed, filtered by notSentBefore and passed on by deliver.
 * The index searches share runLocalQuery, which queries on queryThread_ and gets its answer
 * through the two query callbacks. mSearchLock guards the run state and is released before the
 * delegate is called, while cancel and destruction are atomic flags tested along the way.
 */
#include "qarn/search/SearchController.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "engine/EngineMessageText.h"
#include "engine/EngineSecretFiles.h"
#include "engine/HVSYNCParser.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "qarn/manager/QarnFileListHandler.h"
#include "qarn/rsync/RSyncSearchController.h"
#include "qarn/search/SearchRunFolder.h"

using platform::Array;
using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;

namespace {

void trace(const std::string& line) { HVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true); }

}  // namespace

SearchController::SearchController() : SearchController(true, nullptr) {
  mFileSearchDbQuery = std::make_shared<LocalNBDatabaseWrapper>();
}

SearchController::SearchController(std::shared_ptr<ClientUser> user) : SearchController(true, std::move(user)) {
  mFileSearchDbQuery = std::make_shared<LocalNBDatabaseWrapper>();
}

// mFileSearchDbQuery stays null on this path; runLocalQuery makes it when first needed, which is
// why its other users test it for null.
SearchController::SearchController(bool qarn, std::shared_ptr<ClientUser> user)
    : mProxyObject(std::make_unique<ProxyController>(ProxyController::initWithProxySettingFilePath(""))),
      mUser(std::move(user)),
      isQarn(qarn),
      mCommandExe(std::make_unique<NBCommandExcecuter>()) {}

SearchController::~SearchController() {
  // The owner drops the search: it stops without a further callback.
  destroying_ = true;
  // Both flags are set before anything is stopped, so a callback already under way finds them and
  // does not reach the delegate.
  mSearchWasCancelled = true;
  // Waiting for a thread from that same thread could never end, so the destructor must know
  // whether it was called from inside a callback. The callbacks store their thread id for this.
  const bool onCallbackThread = callbackThread_.load() == std::this_thread::get_id();
  if (mCommandExe) {
    mCommandExe->stopProcess();
    if (onCallbackThread) {
      // Inside the runner's own end call: its thread is left to end, and the runner with it.
      NBCommandExcecuter* runner = mCommandExe.release();
      std::thread([runner] { delete runner; }).detach();
    } else {
      mCommandExe.reset();
    }
  }
  if (queryThread_.joinable()) {
    // A std::thread that joins itself throws, and one destroyed while still joinable ends the
    // program, so either the detach or the join has to happen here.
    if (queryThread_.get_id() == std::this_thread::get_id()) queryThread_.detach();
    else queryThread_.join();
  }
  // Comes last because the runner and the query are normally gone by now and nothing writes to the
  // folder any more. It also covers a search that was dropped before it reached an end.
  finishRunFolder();
}

void SearchController::setProxyDetails(const ProxyController& proxy) {
  mProxyObject = std::make_unique<ProxyController>(proxy);
}

void SearchController::setProxyObjectWithSettingsFile(const std::string& path) {
  mProxyObject = std::make_unique<ProxyController>(ProxyController::initWithProxyDetailsFilePath(path));
}

Array SearchController::fileList() const {
  // The copy is made under the lock, so the caller can walk through it while the reading thread
  // goes on adding records.
  std::lock_guard lock(mSearchLock);
  return mFileList;
}

bool SearchController::isRunning() const {
  std::lock_guard lock(mSearchLock);
  return isRunning_;
}

void SearchController::setRunningState(bool v) {
  std::lock_guard lock(mSearchLock);
  // ended_ is left alone: clearing the running state does not open the controller for a new
  // search, since beginSearch also waits for the end to be claimed.
  isRunning_ = v;
}

std::string SearchController::searchFolderPath() const {
  std::lock_guard lock(mSearchLock);
  return mSearchFolderPath;
}

std::vector<std::string> SearchController::lastArguments() const {
  std::lock_guard lock(mSearchLock);
  return lastArguments_;
}

bool SearchController::containsSearchFailurePhrase(const std::string& errorText, const std::string& allText) {
  // A name the engine quotes is data: a file called "invalid device id" fails nothing.
  if (EngineMessageText(errorText).containsCaseInsensitive("nbqarn error:")) return true;
  // The device and key phrases count in both output streams, "nbqarn error:" only in the error
  // text.
  const EngineMessageText all(allText);
  for (const char* phrase : {"invalid device id", "failed to get the device information",
                             "encryption verification failed", "device is deleted/removed."}) {
    if (all.containsCaseInsensitive(phrase)) return true;
  }
  return false;
}

// ---- engine search -------------------------------------------------------------------------

std::vector<std::string> SearchController::buildArguments() {
  const ClientUser& u = *mUser;
  if (!isQarn) {
    return {"-n", "-r", "-v", "-t", "--timeout=90", "--progress", "--block-size=30720", u.Port(),
            text::format("%@@%@::halvern%@%@", {u.UserName(), u.QarnServerIP(), mRootPath, mSearchkey})};
  }
  const std::string PROXY = mProxyObject ? mProxyObject->proxyArgument() : std::string("--proxy=");
  // secrets_ must exist here. startSearch creates it before calling this for a Qarn account, and
  // the legacy branch has already returned.
  const std::string PWD = secrets_->passwordFileOption(u.EncodedPwd());
  const std::string KEY = secrets_->privateKeyOption(u.EncodedPrivKey());
  const std::string PORT = u.Port();
  const std::string DEV = "--device-id=" + (mDelegateObj ? mDelegateObj->deviceId() : std::string());
  // The account name is lowered for this module path only; the legacy path above uses it as
  // written.
  const std::string SRC =
      text::format("%@@%@::home/%@%@", {asciiLower(u.UserName()), u.QarnServerIP(), mRootPath, mSearchkey});
  const bool dedup = UserDS::userDsObject().isDedupServerForUserName(u.UserName());
  const std::vector<std::string> head = {"--timeout=900", "--case", "--xml-output", "--encode", "--search"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  const std::string VERSION = "--prv-versions=" + std::to_string(folderVersion_);
  // The order of these tests is the precedence: a folder version wins over trash and snapshot, and
  // trash wins over snapshot. The delegate is only asked for the latter two when the account is a
  // dedup one.
  if (isFolderVersionRestore && dedup) return with({"--file", VERSION, PROXY, PWD, KEY, DEV, PORT, SRC});
  if (isFolderVersionRestore) return with({"--file", VERSION, PROXY, PWD, KEY, PORT, SRC});
  if (dedup && mDelegateObj && mDelegateObj->delegateIsDedupTrashRestore())
    return with({"--trash", PROXY, PWD, KEY, DEV, PORT, SRC});
  if (dedup && mDelegateObj && mDelegateObj->delegateIsSnapShot()) {
    // Spelled out instead of built by with(), because the common head would bring in --search,
    // which this option set replaces with --all.
    return {"--timeout=900",       "--all", "--xml-output", "--encode",
            "--snap-shot2",        "--snapshot-sdate=0",
            "--snapshot-edate=" + mDelegateObj->snapShotEndDate(),
            PROXY,                 "--case", PWD,           KEY,        DEV, PORT, SRC};
  }
  if (dedup) return with({PROXY, PWD, KEY, DEV, PORT, SRC});
  return with({PROXY, PWD, KEY, PORT, SRC});
}

bool SearchController::beginSearch() {
  std::lock_guard lock(mSearchLock);
  // Both flags are needed: setRunningState(false) clears isRunning_ while the old query may still
  // be working, and only ended_ then keeps a second search from mixing with it.
  if (isRunning_ || !ended_) {
    trace("A search is already running on this controller; the new one is refused");
    return false;
  }
  isRunning_ = true;
  ended_ = false;
  // A cancel made before this point does not carry over to the new search; one made from
  // searchDidStart onwards does.
  mSearchWasCancelled = false;
  mFileList.clear();
  delivered_.clear();
  return true;
}

void SearchController::startSearch() {
  if (!mUser) {
    trace("Search without an account refused");
    return;
  }
  if (!beginSearch()) return;
  trace("Start search of " + mRootPath + mSearchkey);
  // The delegate hears of the start before anything can fail, so each failure below follows a
  // start. It may also cancel from inside this call, which is noticed before the engine is
  // launched.
  if (mDelegateObj) mDelegateObj->searchDidStart(*this);

  std::string why;
  std::string folder = searchrun::makeFolder(&why);
  if (folder.empty()) {
    trace("Search output folder: " + why);
    endWithFailure(kNoOutputFolder);
    return;
  }
  {
    // Stored before the next step that can fail, because finishRunFolder finds the folder to
    // remove through this member.
    std::lock_guard lock(mSearchLock);
    mSearchFolderPath = folder;
  }
  if (isQarn) {
    secrets_ = EngineSecretFiles::create(&why);
    if (!secrets_) {
      trace("Search secret files unavailable: " + why);
      endWithFailure(kNoSecretFiles);
      return;
    }
  }
  std::vector<std::string> args = buildArguments();
  {
    std::lock_guard lock(mSearchLock);
    // Copied for lastArguments() first, since the list itself is moved into the runner below.
    lastArguments_ = args;
  }
  const ClientUser& u = *mUser;
  mCommandExe->setCommandString(mNBSExecutorPath);
  mCommandExe->setCommandArguments(std::move(args));
  mCommandExe->setQarnServerIP(u.QarnServerIP());
  mCommandExe->setServerIP(u.serverIP());
  if (isQarn) {
    mCommandExe->setPassword(u.EncodedPwd());
    mCommandExe->setExtraEnvironment({});
  } else {
    // The child's own environment only: the daemon's stays free of the password.
    mCommandExe->setExtraEnvironment({{"RSYNC_PASSWORD", NSStringHalvernExtension::decryptedString(u.Password())}});
  }
  mCommandExe->setDelegate(this);
  // A cancel that came with the start leaves the engine unstarted.
  if (mSearchWasCancelled) {
    endWithCancel();
    return;
  }
  mCommandExe->performAsynchronousExecutionFor(2, folder);
  // A cancel that came while the engine was being started may have found nothing to stop yet.
  if (mSearchWasCancelled) mCommandExe->stopProcess();
}

void SearchController::readOutPut(NBCommandExcecuter&) {
  // Lets the destructor recognise that it runs inside a callback of this thread.
  callbackThread_ = std::this_thread::get_id();
  readChunks();
}

void SearchController::readChunks() {
  const std::string folder = searchFolderPath();
  for (const std::string& path : searchrun::chunkFiles(folder)) {
    // Tested before each chunk, so a cancel during a long listing takes effect at the next file
    // instead of after the whole folder.
    if (mSearchWasCancelled) return;
    const std::vector<std::string> lines = searchrun::takeChunk(path);
    deliver(notSentBefore(isQarn ? parseSearchOutput(lines) : legacyRecords(lines)));
  }
}

void SearchController::qarnTaskFinished(NBCommandExcecuter& runner) {
  callbackThread_ = std::this_thread::get_id();
  if (destroying_) return;
  // Comes before the error and exit status checks: an engine stopped by a cancel would otherwise
  // be reported as a failed search.
  if (mSearchWasCancelled) {
    endWithCancel();
    return;
  }
  // Picks up chunks written after the last readOutPut; without it the tail of the listing would be
  // missing from a successful search.
  readChunks();
  const std::string errorText = runner.errorStr();
  // The newline keeps the last output line and the first error line from running together into one
  // line that no longer parses.
  const std::string all = runner.outStr() + "\n" + errorText;
  const std::vector<std::string> lines = text::split(all, "\n");
  if (isQarn) {
    // Records go out before the failure check, so a Qarn search that fails can still have
    // delivered files. The delegate must not take received data as a sign of success.
    deliver(notSentBefore(parseSearchOutput(lines)));
    if (containsSearchFailurePhrase(errorText, all)) {
      endWithFailure(errorText);
      return;
    }
  } else if (containsSearchFailurePhrase(errorText, all) ||
             EngineMessageText(errorText).containsCaseInsensitive("error:")) {
    // A legacy run fails on any "error:" in its error text, a wider test than the fixed phrases
    // that decide for Qarn.
    endWithFailure(errorText);
    return;
  }
  // Only an engine that got through counts: a killed or failed run found part of the folder at best.
  const std::optional<int> status = runner.lastExitCode();
  // A run without an exit status counts as failed too. If its error text is blank after trimming,
  // the delegate gets kNotReached instead of an empty reason.
  if (!status || *status != 0) {
    const std::string reason = text::trim(errorText);
    endWithFailure(reason.empty() ? std::string(kNotReached) : reason);
    return;
  }
  // Read only after the checks above, so the console text of a failed legacy run is never taken
  // for file names.
  if (!isQarn) deliver(notSentBefore(legacyRecords(lines)));
  endWithSuccess();
}

Array SearchController::legacyRecords(const std::vector<std::string>& lines) {
  return legacyListingRecords(lines, mSearchkey);
}

Array SearchController::parseSearchOutput(const std::vector<std::string>& lines) const {
  Array out;
  const bool snapshot = mDelegateObj && mDelegateObj->isSnapShot();
  QarnFileListHandler item;
  for (const std::string& line : lines) {
    if (HVSYNCParser::ParseLineStr(line, item, HVSYNCParser::kSearch) != HVSYNCParser::kParsed) continue;
    const std::optional<std::string>& name = item.fileName();
    // Entries without a name and folders, whose names end in "/", are dropped here; lines the
    // parser does not accept were skipped just before.
    if (!name || name->empty() || text::endsWith(*name, "/")) continue;
    Value r = Value::dictionary();
    // Name "a.txt" with version "3" becomes "a.txt_HVVER003", so several versions of one file stay
    // distinct in notSentBefore, which compares names only. isSnapShot decides this, while the
    // option set was chosen by delegateIsSnapShot.
    r.set("FileName", snapshot ? *name + "_HVVER00" + item.fileVersion().value_or("") : *name);
    const std::pair<const char*, const std::optional<std::string>*> fields[] = {
        {"VersionInfo", &item.fileVersion()},  {"FileSize", &item.fileSize()},
        {"FileModificationDate", &item.modificationTime()}, {"ThumbnailStatus", &item.thumbnail()},
        {"InTrash", &item.inTrash()},          {"RefId", &item.refId()}};
    for (const auto& [key, value] : fields) {
      // A value the engine did not send leaves its key out, so a reader can tell "not given" from
      // an empty text.
      if (*value) r.set(key, **value);
    }
    out.push_back(std::move(r));
  }
  return out;
}

Array SearchController::searchFileInOutput(const std::vector<std::string>& lines) const {
  return legacyListingRecords(lines, mSearchkey);
}

Array SearchController::notSentBefore(const Array& records) {
  // The runner's rerun after a network error lists the folder again: what came is not sent twice.
  Array fresh;
  std::lock_guard lock(mSearchLock);
  for (const Value& r : records) {
    // insert reports true only for a name not yet in the set: after a.txt and b.txt, a rerun
    // listing a.txt, b.txt and c.txt yields c.txt alone. beginSearch empties the set.
    if (delivered_.insert(r["FileName"].asString()).second) fresh.push_back(r);
  }
  // The legacy search keeps its records until it ends.
  if (!isQarn) mFileList.insert(mFileList.end(), fresh.begin(), fresh.end());
  return fresh;
}

void SearchController::deliver(const Array& records) {
  if (destroying_ || mSearchWasCancelled) return;
  {
    std::lock_guard lock(mSearchLock);
    // The block ends before the delegate is called. mSearchLock is not recursive, so a delegate
    // calling isRunning() or fileList() from its callback would otherwise deadlock.
    if (ended_) return;
  }
  fileCount_ += records.size();
  if (mDelegateObj) mDelegateObj->searchDidReceiveData(records, *this);
}

// ---- ends ----------------------------------------------------------------------------------

bool SearchController::claimEnd() {
  // Test and change happen under one lock, so when a cancel and a finish arrive together exactly
  // one caller gets true and calls the delegate.
  std::lock_guard lock(mSearchLock);
  if (ended_) return false;
  ended_ = true;
  isRunning_ = false;
  return true;
}

void SearchController::finishRunFolder() {
  std::string folder;
  {
    std::lock_guard lock(mSearchLock);
    // The path is copied so that the removal runs without the lock. The member keeps its value,
    // which lets searchFolderPath() still name the last folder, and a second call simply asks for
    // the same removal again.
    folder = mSearchFolderPath;
  }
  if (!folder.empty()) searchrun::removeFolder(folder);
  secrets_.reset();
}

void SearchController::endWithFailure(const std::string& error) {
  if (destroying_ || !claimEnd()) return;
  trace("Search failed: " + error);
  finishRunFolder();
  // The callback is the last step in all three ends: the delegate may destroy the controller
  // inside it, so no member may be touched afterwards.
  if (mDelegateObj) mDelegateObj->searchDidFailWithError(error, *this);
}

void SearchController::endWithCancel() {
  if (destroying_ || !claimEnd()) return;
  trace("Search cancelled");
  finishRunFolder();
  if (mDelegateObj) mDelegateObj->searchDidCancel(*this);
}

void SearchController::endWithSuccess() {
  if (destroying_ || !claimEnd()) return;
  {
    std::lock_guard lock(mSearchLock);
    // Only success empties the list; after a failure or a cancel the legacy records stay readable
    // until the next search begins.
    mFileList.clear();
  }
  finishRunFolder();
  if (mDelegateObj) mDelegateObj->searchDidFinishSuccessfully(*this);
}

// ---- local searches ------------------------------------------------------------------------

void SearchController::startLocalSearch() {
  if (!beginSearch()) return;
  trace("Start local search of " + mRootPath);
  if (mDelegateObj) mDelegateObj->searchDidStart(*this);
  const bool dedup = mUser && UserDS::userDsObject().isDedupServerForUserName(mUser->UserName());
  if (opType_ == 0) {
    // The request is built here and captured by value because the query runs on queryThread_,
    // usually after this function has returned.
    const Value request = Value::dictionary({{"SearchKey", mSearchkey}, {"PathRootForSearch", mRootPath}});
    runLocalQuery(dedup, [request](LocalNBDatabaseWrapper& w) { w.searchForKeyInsidePath(request); });
  } else if (opType_ == 1 && isFolderVersionRestore) {
    const Value request =
        Value::dictionary({{"RootPath", mRootPath}, {"folderVersionInfo", std::to_string(folderVersion_)}});
    runLocalQuery(dedup, [request](LocalNBDatabaseWrapper& w) { w.searchEncryptedNameInsidePathForFolderVersion(request); });
  } else if (opType_ == 1) {
    runLocalQuery(dedup, [root = mRootPath](LocalNBDatabaseWrapper& w) { w.searchEncryptedNameInsidePath(root); });
  } else if (opType_ == 2) {
    runLocalQuery(dedup, [root = mRootPath](LocalNBDatabaseWrapper& w) { w.searchEncryptedNameForPath(root); });
  } else {
    // searchDidStart has already been sent, so an unknown kind must still end the search; a plain
    // return would leave it open and block later ones.
    endWithFailure("Reason: Unknown local search kind " + std::to_string(opType_) + ".");
  }
}

void SearchController::startSearchForFiles(const std::vector<std::string>& paths) {
  if (!beginSearch()) return;
  trace("Start search for " + std::to_string(paths.size()) + " files");
  if (mDelegateObj) mDelegateObj->searchDidStart(*this);
  // The index answers for the names of one folder at a time.
  std::map<std::string, Array> byFolder;
  for (const std::string& p : paths) {
    // "/a/x", "/a/y" and "/b/z" become two groups, "/a" with x and y, and "/b" with z, so the
    // index is asked twice. An empty list makes no group and ends as a success with one empty
    // batch.
    byFolder[text::deletingLastPathComponent(p)].push_back(Value(text::lastPathComponent(p)));
  }
  std::vector<Value> groups;
  for (auto& [folder, names] : byFolder) groups.push_back(Value::dictionary({{folder, Value(std::move(names))}}));
  const bool dedup = mIsLocalSearch && mUser && UserDS::userDsObject().isDedupServerForUserName(mUser->UserName());
  runLocalQuery(dedup, [this, groups = std::move(groups)](LocalNBDatabaseWrapper& w) {
    // Takes the controller's place as delegate during the loop. Otherwise the answer for the first
    // folder would reach queryFinishedWithOutput, which closes the index and ends the search with
    // the other folders unasked.
    struct Collector : DestinationIndexQueryDelegate {
      void queryFinishedWithOutput(const Value& output) override {
        if (output.isArray()) rows.insert(rows.end(), output.asArray().begin(), output.asArray().end());
      }
      // A non-empty text is what marks the failure, so an empty error gets wording of its own.
      void queryFailedWithError(const std::string& e) override { error = e.empty() ? "index query failed" : e; }
      Array rows;
      std::string error;
    } collector;
    w.setDelegate(&collector);
    for (const Value& group : groups) {
      w.searchEncryptedNameForPaths(group);
      if (!collector.error.empty()) break;
    }
    // The collector lives on this stack frame, so the index must point back to the controller
    // before the lambda returns.
    w.setDelegate(this);
    // One failed group fails the whole search: rows already collected from earlier folders are
    // dropped, not delivered in part.
    if (!collector.error.empty()) queryFailedWithError(collector.error);
    else queryFinishedWithOutput(Value(std::move(collector.rows)));
  });
}

std::string SearchController::localIndexFolder(bool dedup) const {
  if (!mNBSupportFileManger || !mUser) return {};
  // A copy, so that setting the account does not alter the caller's own file manager.
  NBSupportFileManager files = *mNBSupportFileManger;
  files.setNuberoUserName(mUser->UserName());
  const std::string folder = text::standardizePath(files.pathForApplicationFile(77));
  if (folder.empty() || !dedup) return folder;
  // A dedup account's index lies in the folder of its computer, beside the plain one.
  const std::string device = mDelegateObj ? mDelegateObj->deviceId() : std::string();
  if (!text::isSafePathComponent(device)) return {};
  // With a plain folder of "/d/index" and device "dev1" the result is "/d/LDBNEW/dev1/". A device
  // id that is not a single path component was turned away above, since it would lead elsewhere.
  return text::deletingLastPathComponent(folder) + "/LDBNEW/" + device + "/";
}

void SearchController::runLocalQuery(bool dedup, std::function<void(LocalNBDatabaseWrapper&)> query) {
  const std::string drive = mNBSupportFileManger ? mNBSupportFileManger->destinationDrive() : std::string();
  // A destination that is not mounted fails the search (and the restore waiting on it).
  if (drive.empty() || !fileio::isDirectory(drive)) {
    // This end and the next one are sent on the caller's thread, so the delegate can hear of the
    // failure before startLocalSearch returns.
    endWithFailure(kDriveMissing);
    return;
  }
  const std::string user = mUser ? mUser->UserName() : std::string();
  // The account names the index file: it must stay one name inside the destination's folder.
  const std::string folder = text::isSafePathComponent(user) ? localIndexFolder(dedup) : std::string();
  // A read never makes an index: a destination without one has nothing to restore.
  if (folder.empty() || !fileio::exists(text::appendingPathComponent(folder, user + ".hvenc"))) {
    if (mDelegateObj) mDelegateObj->setMIsDBConnectionFailed(true);
    endWithFailure(kIndexUnreadable);
    return;
  }
  // Assigning a new thread over one that is still joinable ends the program, even if its work is
  // long done, so the thread of the previous search is joined first.
  if (queryThread_.joinable()) queryThread_.join();
  if (!mFileSearchDbQuery) mFileSearchDbQuery = std::make_shared<LocalNBDatabaseWrapper>();
  // The thread holds its own reference, so the index object lives until the query has returned,
  // whatever happens to the member.
  std::shared_ptr<LocalNBDatabaseWrapper> index = mFileSearchDbQuery;
  queryThread_ = std::thread([this, index, folder, user, dedup, query = std::move(query)] {
    callbackThread_ = std::this_thread::get_id();
    index->setIsDedupServer(dedup);
    index->setDelegate(this);
    std::string error;
    if (!index->initializeDatabaseAtPath(folder, user, true, &error)) {
      // Goes through the same handler as a failing query, so a cancel made while the index was
      // being opened is still reported as a cancel.
      queryFailedWithError(error.empty() ? "unable to open database" : error);
      return;
    }
    query(*index);
  });
}

void SearchController::queryFinishedWithOutput(const Value& output) {
  if (mFileSearchDbQuery) mFileSearchDbQuery->closeDatabase();
  if (mSearchWasCancelled || !isRunning()) {
    endWithCancel();
    return;
  }
  Array records;
  // Output that is not an array counts as no rows: the delegate gets an empty batch and then
  // success.
  if (output.isArray()) records = output.asArray();
  deliver(records);
  endWithSuccess();
}

void SearchController::queryFailedWithError(const std::string& error) {
  // The detailed text goes to the trace only; the delegate receives the fixed kIndexUnreadable.
  trace("Local search index failure: " + error);
  if (mFileSearchDbQuery) mFileSearchDbQuery->closeDatabase();
  if (mSearchWasCancelled) {
    endWithCancel();
    return;
  }
  if (mDelegateObj) mDelegateObj->setMIsDBConnectionFailed(true);
  endWithFailure(kIndexUnreadable);
}

// ---- cancel --------------------------------------------------------------------------------

void SearchController::cancelSearch() {
  trace("Cancelling search");
  // Set before the engine is stopped, so its end callback already sees a cancel. This function
  // does not report the end itself: searchDidCancel comes from the runner's or the query's
  // callback, and an index query under way runs to its end first.
  mSearchWasCancelled = true;
  if (!mCommandExe) return;
  if (!mCommandExe->isRunning()) {
    // Not started yet, or between its start and its spawn: the engine must not start at all.
    mCommandExe->stopProcess();
  } else if (mDelegateObj && mDelegateObj->isQarnOperationManager()) {
    mCommandExe->stopProcessForRestore();
  } else {
    mCommandExe->stopProcess();
  }
}

void SearchController::closeFileSearchDBQuery() {
  // A finished query thread stays joinable until someone joins it, so joinable() alone would block
  // the close for good; only together with isRunning() does it mean that a query may still be
  // using the index.
  if (mFileSearchDbQuery && !(queryThread_.joinable() && isRunning())) mFileSearchDbQuery->closeDatabase();
}
