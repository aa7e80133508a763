#include "qarn/rsync/RSyncSearchController.h"

#include "engine/EngineMessageText.h"
#include "engine/HVSYNCParser.h"
#include "engine/SearchData.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/Text.h"
#include "qarn/search/SearchRunFolder.h"

using platform::Array;
using platform::Value;
namespace text = platform::text;

namespace {

void trace(const std::string& line) { HVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true); }

}  // namespace

Array legacyListingRecords(const std::vector<std::string>& lines, const std::string& searchKey) {
  Array out;
  SearchData item;
  for (const std::string& line : lines) {
    if (HVSYNCParser::ParseLineStr(line, item, HVSYNCParser::kSearchOld) != HVSYNCParser::kParsed) continue;
    const std::string path = item.FilePath().str();
    if (path.empty() || path == "." || text::endsWith(path, "/") || item.resType() == "D") continue;
    // The service's own files in the module are never restored.
    if (path.find("backup_restore_logs_do_not_delete") != std::string::npos ||
        path.find("filelist_final.ldb") != std::string::npos)
      continue;
    if (!NSStringHalvernExtension::isStringMatchesExpression(path, searchKey)) continue;
    if (text::startsWith(item.Permissions().value(), "d")) continue;
    out.push_back(Value::dictionary({{"FileName", path},
                                     {"FileSize", text::trim(item.FileSize().value())},
                                     {"FileModificationDate", item.ModifiedTime().str()}}));
  }
  return out;
}

RSyncSearchController::RSyncSearchController(std::shared_ptr<ClientUser> user)
    : mCommandExe(std::make_unique<NBCommandExcecuter>()), mUser(std::move(user)) {}

RSyncSearchController::~RSyncSearchController() {
  // The owner drops the search: it stops without a further callback.
  destroying_ = true;
  mSearchWasCancelled = true;
  mCommandExe->stopProcess();
  if (callbackThread_.load() == std::this_thread::get_id()) {
    // Inside the runner's own end call: its thread is left to end, and the runner with it.
    NBCommandExcecuter* runner = mCommandExe.release();
    std::thread([runner] { delete runner; }).detach();
  } else {
    mCommandExe.reset();
  }
  finishRunFolder();
}

void RSyncSearchController::setRunningState(bool v) {
  std::lock_guard lock(mutex_);
  isRunning_ = v;
}

bool RSyncSearchController::isRunning() const {
  std::lock_guard lock(mutex_);
  return isRunning_;
}

Array RSyncSearchController::fileList() const {
  std::lock_guard lock(mutex_);
  return mFileList;
}

std::string RSyncSearchController::searchFolderPath() const {
  std::lock_guard lock(mutex_);
  return mSearchFolderPath;
}

std::vector<std::string> RSyncSearchController::lastArguments() const {
  std::lock_guard lock(mutex_);
  return lastArguments_;
}

void RSyncSearchController::startSearch() {
  {
    std::lock_guard lock(mutex_);
    if (isRunning_ || !ended_ || !mUser) {
      trace("Rsync search refused: one runs on this controller, or no account is set");
      return;
    }
    isRunning_ = true;
    ended_ = false;
    mFileList.clear();
    delivered_.clear();
  }
  mSearchWasCancelled = false;
  trace("Start rsync search of " + mRootPath + mSearchkey);
  if (mDelegateObj) mDelegateObj->searchDidStart(*this);

  std::string why;
  const std::string folder = searchrun::makeFolder(&why);
  if (folder.empty()) {
    trace("Rsync search output folder: " + why);
    fail(kNoOutputFolder);
    return;
  }
  // The port is the legacy service's plain rsync port, whatever the account's, unless the caller
  // names the tunnel's.
  std::vector<std::string> args = {
      "-n", "-r", "-v", "-t", "--timeout=90", "--progress", "--block-size=30720",
      portOption_.empty() ? std::string("--port=65368") : portOption_,
      text::format("%@@%@::halvern%@%@", {mUser->UserName(), serverHost_.empty() ? mUser->QarnServerIP() : serverHost_,
                                          mRootPath, mSearchkey})};
  {
    std::lock_guard lock(mutex_);
    mSearchFolderPath = folder;
    lastArguments_ = args;
  }
  mCommandExe->setCommandString(mNBSExecutorPath);
  mCommandExe->setCommandArguments(std::move(args));
  mCommandExe->setQarnServerIP(mUser->QarnServerIP());
  mCommandExe->setServerIP(mUser->serverIP());
  // The child's own environment only: the daemon's, and every later child of it, stay without it.
  mCommandExe->setExtraEnvironment(
      {{"RSYNC_PASSWORD", NSStringHalvernExtension::decryptedString(mUser->Password())}});
  mCommandExe->setDelegate(this);
  mCommandExe->performAsynchronousExecutionFor(2, folder);
}

void RSyncSearchController::cancelSearch() {
  trace("Cancelling rsync search");
  mSearchWasCancelled = true;
  if (mCommandExe && mCommandExe->isRunning()) mCommandExe->stopProcess();
}

void RSyncSearchController::readOutPut(NBCommandExcecuter&) {
  callbackThread_ = std::this_thread::get_id();
  readChunks();
}

void RSyncSearchController::readChunks() {
  for (const std::string& path : searchrun::chunkFiles(searchFolderPath())) {
    if (mSearchWasCancelled) return;
    report(legacyListingRecords(searchrun::takeChunk(path), mSearchkey));
  }
}

void RSyncSearchController::report(const Array& records) {
  if (destroying_ || mSearchWasCancelled) return;
  Array fresh;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    // The runner's rerun after a network error lists the folder again: what came is not sent twice.
    for (const Value& r : records) {
      if (delivered_.insert(r["FileName"].asString()).second) fresh.push_back(r);
    }
    mFileList.insert(mFileList.end(), fresh.begin(), fresh.end());
  }
  if (mDelegateObj) mDelegateObj->searchDidReceiveData(fresh, *this);
}

void RSyncSearchController::qarnTaskFinished(NBCommandExcecuter& runner) {
  callbackThread_ = std::this_thread::get_id();
  if (destroying_) return;
  // A cancel ends the search once, here, whatever output was left.
  if (mSearchWasCancelled) {
    if (!claimEnd()) return;
    finishRunFolder();
    if (mDelegateObj) mDelegateObj->searchDidCancel(*this);
    return;
  }
  readChunks();
  const std::string errorText = runner.errorStr();
  const EngineMessageText error(errorText);
  if (error.containsCaseInsensitive("nbqarn error:") || error.containsCaseInsensitive("error:")) {
    fail(errorText);
    return;
  }
  // Only a listing that got through counts: a killed or failed run listed part of the folder at best.
  const std::optional<int> status = runner.lastExitCode();
  if (!status || *status != 0) {
    const std::string reason = text::trim(errorText);
    fail(reason.empty() ? std::string(kNotReached) : reason);
    return;
  }
  report(legacyListingRecords(text::split(runner.outStr() + "\n" + errorText, "\n"), mSearchkey));
  if (!claimEnd()) return;
  {
    std::lock_guard lock(mutex_);
    mFileList.clear();
  }
  finishRunFolder();
  if (mDelegateObj) mDelegateObj->searchDidFinishSuccessfully(*this);
}

bool RSyncSearchController::claimEnd() {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  ended_ = true;
  isRunning_ = false;
  return true;
}

void RSyncSearchController::fail(const std::string& error) {
  if (destroying_ || !claimEnd()) return;
  trace("Rsync search failed: " + error);
  finishRunFolder();
  if (mDelegateObj) mDelegateObj->searchDidFailWithError(error, *this);
}

void RSyncSearchController::finishRunFolder() {
  std::string folder;
  {
    std::lock_guard lock(mutex_);
    folder = mSearchFolderPath;
  }
  if (!folder.empty()) searchrun::removeFolder(folder);
}
