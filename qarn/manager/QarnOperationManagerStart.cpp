#include <atomic>
#include <cstdio>
#include <libxml/entities.h>
#include <libxml/xmlmemory.h>
#include <sys/stat.h>

#include "engine/EngineSecretFiles.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/http/ProxyController.h"
#include "foundation/http/ProxySupportURLConnection.h"
#include "foundation/http/urlEncode.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "backup/WifiArchiveRoad.h"
#include "platform/Json.h"
#include "qarn/manager/QarnOperationManager.h"
#include "watch/FolderEnumerator.h"

QarnStatusChannelLookup statusChannelLookupForManager();

namespace {

void trace(const std::string& line) { platform::trace(platform::TraceKind::Interactive, line, false); }

std::string formValue(std::string_view v) {
  return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v);
}

std::string xmlAttribute(const std::string& value) {
  xmlChar* encoded = xmlEncodeSpecialChars(nullptr, reinterpret_cast<const xmlChar*>(value.c_str()));
  if (!encoded) return {};
  std::string out(reinterpret_cast<const char*>(encoded));
  xmlFree(encoded);
  return out;
}

std::string locatorLine(const std::string& serverRoot, const std::string& deviceId, const std::string& dbPath,
                        const std::string& nickName) {
  return "<dbpathinfo  serverroot=\"" + xmlAttribute(serverRoot) + "\" deviceid=\"" + xmlAttribute(deviceId) +
         "\" dbpath=\"" + xmlAttribute(dbPath) + "\" nickname=\"" + xmlAttribute(nickName) + "\"  />";
}

}  // namespace

std::string QarnOperationManager::destinationIndexLocatorText(const std::string& existing,
                                                              const std::string& serverRoot,
                                                              const std::string& deviceId, const std::string& dbPath,
                                                              const std::string& nickName) {
  std::string text = "<dbpaths> \n";
  for (const std::string& line : platform::text::split(existing, "\n")) {
    if (line.find("<dbpathinfo") == std::string::npos) continue;
    HVXMLParserController parser(line);
    parser.parseXML();
    for (const platform::Value& item : parser.iTemArray()) {
      if (!item.contains("serverroot") || item["serverroot"].asString() == serverRoot) continue;
      text += " \n " + locatorLine(item["serverroot"].asString(), item["deviceid"].asString(),
                                   item["dbpath"].asString(), item["nickname"].asString()) +
              "\n ";
    }
  }
  text += " \n  " + locatorLine(serverRoot, deviceId, dbPath, nickName) + "\n </dbpaths> ";
  return text;
}

void QarnOperationManager::fetchDeviceIdAndServerRoot() {
  if (!fileManager_) return;
  const std::string path = fileManager_->pathForApplicationFile(117);
  if (path.empty() || !platform::fileio::exists(path)) return;
  const platform::Value info = platform::plist::readFile(path).value_or(platform::Value());
  const std::string root = info["server_root"].toString();
  // The server root becomes a folder name of the destination: one plain name only.
  if (!platform::text::isSafePathComponent(root)) {
    trace("fetchDeviceIdAndServerRoot: the server root is not a plain name: " + root);
    return;
  }
  userServerRoot = root;
  userDeviceID = info["device_id"].toString();
}

void QarnOperationManager::writeDestinationIndexLocator() {
  trace("start create dbpaths.xml");
  const std::string disk = platform::text::deletingLastPathComponent(mDestinationPath);
  const std::string locator = disk + "/dbpaths.xml";
  // A device id shorter than its 8 framing characters is written whole.
  const std::string deviceId =
      userDeviceID.size() > 8 ? userDeviceID.substr(4, userDeviceID.size() - 8) : userDeviceID;
  const std::string nickName = platform::text::lastPathComponent(mDestinationPath);
  // The drive is the account's: the locator is read and written from the mount point down without
  // following a link, and what is made there is the drive owner's.
  const std::string existing = platform::safefile::readFile(locator).value_or("");
  const std::string dbPath =
      platform::text::standardizePath("/LDBNEW/" + userServerRoot + "/" + account_->UserName() + ".hvenc");
  std::string text = destinationIndexLocatorText(existing, userServerRoot, deviceId, dbPath, nickName);
  for (std::size_t at; (at = text.find("_Dedup.hvenc")) != std::string::npos;) text.replace(at, 12, ".hvenc");
  if (!platform::safefile::createFolders(disk, 0755) || !platform::safefile::writeAtomically(locator, text, 0644))
    trace("The destination index locator " + locator + " could not be written");
  setDestinationPath(disk + "/" + userServerRoot);
  trace("======getDiskId disid = " + userServerRoot + " isDiskID " + userDeviceID);
}

bool QarnOperationManager::prepareSecrets(std::string* error) {
  secrets_.reset();
  passwordOption_.clear();
  keyOption_.clear();
  const bool ownPassword = !account_->Password().empty();
  const bool ownKey = !account_->PrivateKey().empty();
  if (ownPassword || ownKey) {
    secrets_ = EngineSecretFiles::create(error);
    if (!secrets_) return false;
  }
  passwordOption_ = ownPassword ? secrets_->passwordFileOption(account_->Password())
                                : "--password-file=" + account_->EncodedPwd();
  keyOption_ = ownKey ? secrets_->privateKeyOption(account_->PrivateKey()) : "--pvt-key=" + account_->EncodedPrivKey();
  if (passwordOption_.empty() || keyOption_.empty()) {
    if (error) *error = "The engine's password or key file could not be written";
    return false;
  }
  return true;
}

void QarnOperationManager::resetEngineSessions() {
  for (NuberoProcessLib* e : {mEngineOne.get(), mEngineTwo.get()}) {
    e->cumulativeSizeForSession = 0;
    e->cumalativeIncrimaentalSkipSize = 0;
    e->cumulativeSizeTillPrevSession = 0;
    e->cumulativeIncrimaentalSkipSizeTillPrevSession = 0;
  }
}

void QarnOperationManager::runTimer() {
  if (preparingFileListTimer) preparingFileListTimer->cancel();
  // Until the list is complete or the first progress arrives, the dashboard is told every period
  // that the file list is being prepared.
  const platform::Value info = platform::Value::dictionary({{"opType", isRestore ? "Restore" : "Backup"},
                                        {"pType", isRestore ? "3" : "1"},
                                        {"profileName", remoteProfileName.empty() ? mProfile : remoteProfileName},
                                        {"userName", remoteUserName.empty() ? userObject().UserName() : remoteUserName}});
  preparingFileListTimer = platform::Timer::repeating(*queue_, timings_.preparingListPeriod, [this, info] {
    const PreparingListStep step = registeredPreparingListStep();
    if (!step || step(info, mFilesEnumerationDone)) return;
    if (preparingFileListTimer) preparingFileListTimer->cancel();  // released by the next start or the end
  });
}

void pushQarnStatusItem(const QarnStatusChannel& channel, const std::string& channelName, const std::string& item,
                        std::function<void(bool tokenRefused)> onFailure) {
  URLRequest request("https://" + channel.serverIP + ":" + std::to_string(channel.port) + "/push");
  request.HTTPMethod = "POST";
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.HTTPBody = "cname=" + formValue(urlEncode::encodePerRequirement(channelName)) +
                     "&content=" + formValue(urlEncode::encodePerRequirement(item)) +
                     "&con=1&st=" + formValue(channel.serverTime) + "&ps=1";
  request.timeoutInterval = 60;
  ProxySupportURLConnection::sendAsynchronousRequest(
      std::move(request), [onFailure = std::move(onFailure)](const std::optional<std::string>& data,
                                                            const std::optional<URLResponse>& response, auto&&...) {
        // Taken only when the channel server says "ok" (plain or coded); an error or a refused
        // token is no delivery.
        const std::optional<platform::Value> reply =
            data && response && response->statusCode < 400 ? platform::json::parse(*data) : std::nullopt;
        const std::string type = reply ? (*reply)["type"].toString() : std::string();
        const std::string coded = reply ? (*reply)["588b6d8a"].toString() : std::string();
        const bool ok = type == "ok" || coded == "cff2ca4a";
        const bool tokenRefused = type == "user authentication failed" || coded == "4001";
        if (!ok && onFailure) onFailure(tokenRefused);
      });
}

void QarnOperationManager::pushBackupStatus() {
  const QarnStatusChannelLookup lookup = statusChannelLookupForManager();
  if (!lookup) return;
  const std::optional<QarnStatusChannel> channel = lookup(remoteUserName, remoteProfileName);
  if (!channel || channel->serverTime.empty() || channel->serverIP.empty()) return;
  const std::string name = HVUtility::modifyHalvernUserName(remoteUserName) + channel->macID + remoteProfileName;
  char content[96];
  std::snprintf(content, sizeof content, "<item inprogress=\"1\" status=\"0\" time=\"%f\"/>",
                platform::Date::now().secondsSince1970);
  pushQarnStatusItem(*channel, name + "_bkpstatus", content, nullptr);
}

void QarnOperationManager::startBackup() {
  if (isDedupServer) {
    trace("StartBackup : fetch DeviceId And ServerRoot");
    fetchDeviceIdAndServerRoot();
    if (mIsLocalBackup && !userServerRoot.empty()) writeDestinationIndexLocator();
  }
  cacheDelegateAnswers();
  trace("StartBackup : Executing Backup");
  if (backupThread_.joinable()) backupThread_.join();
  onQueueSync([this] { runTimer(); });
  backupThread_ = std::thread([this] { ExecuteBackup(); });
}

void QarnOperationManager::ExecuteBackup() {
  trace("ExecuteBackup : start");
  bool proceed = true;
  std::vector<std::string> toEnumerate;
  onQueueSync([&] {
    syncFileCountForDedup = 0;
    cleanUpSectionCalledAsRetryCountExceeded = false;
    resetRunChecks();
    resetSourceFilesAndFilters();
    remoteProfileName = mProfile;
    remoteUserName = account_->UserName();
    remoteProgressInterval = platform::Date::now();
    pushBackupStatus();

    if (mIsLocalBackup) {
      tempDestinationPath = platform::text::standardizePath(mApplicationSupportFolderPath + "/TempVuroZedazaLocation/" +
                                                            platform::text::lastPathComponent(mDestinationPath));
      platform::fileio::createDirectories(tempDestinationPath, 0700);
      if (mIsWifiDevice && !isNuberoWifiDevice) {
        trace("Will not start Engine Two for Local backup");
        shouldStartEngineTwo = false;
      }
    }
    if (fileManager_) setProxyObjectWithSettingsFile(fileManager_->pathForApplicationFile(94));

    mTotalBytes = 0;
    mQarnQuotaExceeded = false;
    mVerificationFailedCount = 0;
    mErrorCode = 0;
    isRestore = false;
    mRetryCountEngine1 = mRetryCountEngine2 = 0;
    accountBlockedFlag = false;
    mIsBackupCancel = false;
    mSpaceErrFlag = false;
    mIsUnauthorizedUser = false;
    isInCorrectEncryptionKey = isInCorrectPassword = false;
    wifiStop_ = false;
    shouldStopUnarchiving = false;
    // A new run numbers its archives from 0 again.
    if (wifiArchive_ && wifiArchive_->pending() == 0) {
      {
        std::lock_guard lock(archiveLock_);
        liveArchive_ = nullptr;
      }
      wifiArchive_.reset();
    }
    mSuccessCount = mIncSuccessCount = 0;
    mEngineOneRetryFlag = mEngineTwoRetryFlag = false;
    mEngineOneRetryInProgress = mEngineTwoRetryInProgress = false;
    mCleanupCalledOnce = false;
    mFilesEnumerationDone = false;
    mBackupsetFileCount = mBackupsetFileCountLessThan3MB = 0;
    mIsBackupRunning = true;
    mBackupsetCountOnTheFly = mBackupsetCountOnTheFlyLessThan3MB = -1;
    mFileSyncedSuccess.clear();
    mFileIncSyncedSuccess.clear();
    mStartTime = platform::Date::now();
    mTotalPausedTime = 0;
    filesConsideredforOp = filesConsideredforBackup = 0;
    mCumulativeSizeTillPreviousSession1 = mCumulativeSizeTillPreviousSession2 = 0;

    startRSyncOperation();
    mIsRunning = true;
    mEngineOneBackupFileList.clear();
    mEngineTwoBackupFileList.clear();
    mfilesToBeSkippedForEngineOne.clear();
    mfilesToBeSkippedForEngineTwo.clear();
    mFailureCount = 0;
    if (mDestinationPath.empty()) mDestinationPath = "/";
    resetEngineSessions();
    resetProgressState();
    resetErrorState();
    mSyncFilesCountTheFly = 0;
    mAccountUnderMaintananceErrFlag = false;

    if (mBackupQarnTempPath.empty()) {
      trace("Exit of ExecuteBackup: the operation folder is not there");
      failRun("The operation folder could not be made");
      proceed = false;
      return;
    }
    if (mFileFolderSetForOperation.empty()) {
      trace("Exit of ExecuteBackup: due to no files/folders in backupset");
      failRun("There are no files or folders in the backup set");
      proceed = false;
      return;
    }
    std::string why;
    if (!prepareSecrets(&why)) {
      trace("Exit of ExecuteBackup: " + why);
      failRun(why);
      proceed = false;
      return;
    }
    if (isDedupServer) backupDestinationpath = mDestinationPath.substr(1);
    notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) { d.operationDidStart(m); });
    if (isDedupServer && userServerRoot.empty()) {
      trace("ExecuteBackup : No diskid " + userServerRoot);
      failRun("The backup destination has no server root");
      proceed = false;
      return;
    }
    trace("ExecuteBackup : Follow old Backup flow");
  });
  if (!proceed) {
    // No walk follows a failed start: the controller must not wait for one to let the job go.
    notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setMEnumerationDone(true); });
    return;
  }
  if (closing_) return;
  // A dedup account's online backup is fed from the backup-set database.
  if (runDedupPasses()) return;
  // A plain account's set comes from a fresh walk into the backup-set database when one is registered.
  if (runProductionDatabaseUpload()) return;

  // The filter reads the file system: it runs on this thread, outside the manager's queue.
  if (forOB) {
    toEnumerate = getBackupSetAfterFiltration(mFileFolderSetForOperation);
  } else {
    std::vector<std::string> selected;
    std::uint64_t count = 0;
    std::int64_t bytes = 0;
    for (const platform::Value& entry : mFileFolderSetForOperation) {
      selected.push_back(entry.asString());
      bytes += static_cast<std::int64_t>(platform::fileio::fileSize(entry.asString()).value_or(0));
      ++count;
    }
    {
      std::lock_guard lock(mLockforSelectedFile);
      mSelectedFilePaths.insert(mSelectedFilePaths.end(), selected.begin(), selected.end());
    }
    onQueueSync([&] {
      mTotalBytes += bytes;
      filesConsideredforOp += count;
    });
  }
  if (closing_ || mIsBackupCancelValue()) return;
  auto enumerator = std::make_unique<FolderEnumerator>();
  enumerator->setDelegate(this);
  enumerator->shouldEnumerateFolder(true);
  enumerator->applyEnumerationSettingsForWaitingBackup();
  FolderEnumerator* walker = enumerator.get();
  onQueueSync([&] { fileListFetcher = std::move(enumerator); });
  walker->getFolderSize(toEnumerate);
  noteChunksChanged();
  onQueueSync([this] {
    // A walk that found nothing to send launches no engine, so no completion would end the run.
    if (mBackupsetFileCount > 0 || mBackupsetFileCountLessThan3MB > 0 || anyEngineRunning() || finalSent_) return;
    mFilesEnumerationDone = true;
    if (mIsBackupCancel || mFailureCount > 0) cleanUpSection();
    else failRun("There are no files to back up in the backup set");
  });
  trace("Exit of ExecuteBackup");
}

void QarnOperationManager::startRestore() {
  cacheDelegateAnswers();
  onQueueSync([this] { runTimer(); });
  ExecuteRestore();
}

void QarnOperationManager::ExecuteRestore() {
  bool proceed = true;
  std::vector<std::string> chunk;
  onQueueSync([&] {
    syncFileCountForDedup = 0;
    cleanUpSectionCalledAsRetryCountExceeded = false;
    restoreListFailure_.clear();
    resetRunChecks();
    remoteProfileName = mProfile;
    remoteUserName = account_->UserName();
    remoteProgressInterval = platform::Date::now();
    if (mIsWifiDevice && mIsLocalRestore && !isNuberoWifiDevice) {
      trace("Will not start Engine Two for Local restore");
      shouldStartEngineTwo = false;
    }
    if (fileManager_) setProxyObjectWithSettingsFile(fileManager_->pathForApplicationFile(94));
    trace("In ExecuteRestore");
    accountBlockedFlag = false;
    mTotalBytes = 0;
    mAccountUnderMaintananceErrFlag = false;
    mRetryCountEngine1 = mRetryCountEngine2 = 0;
    filesConsideredforOp = 0;
    mSyncFilesCountTheFly = 0;
    mFailureCount = 0;
    mIsBackupCancel = false;
    mSpaceErrFlag = false;
    mIsUnauthorizedUser = false;
    isInCorrectEncryptionKey = isInCorrectPassword = false;
    mCleanupCalledOnce = false;
    mErrorCode = 0;
    mSuccessCount = mIncSuccessCount = 0;
    mEngineOneRetryFlag = mEngineTwoRetryFlag = false;
    mEngineOneRetryInProgress = mEngineTwoRetryInProgress = false;
    mBackupsetFileCount = mBackupsetFileCountLessThan3MB = 0;
    mCumulativeSizeTillPreviousSession1 = mCumulativeSizeTillPreviousSession2 = 0;
    isRestore = true;
    mFilesEnumerationDone = true;
    mBackupsetCountOnTheFly = mBackupsetCountOnTheFlyLessThan3MB = -1;
    resetSourceFilesAndFilters();
    mFileSyncedSuccess.clear();
    mFileIncSyncedSuccess.clear();
    mStartTime = platform::Date::now();
    mEngineOneBackupFileList.clear();
    mEngineTwoBackupFileList.clear();
    mfilesToBeSkippedForEngineOne.clear();
    mfilesToBeSkippedForEngineTwo.clear();
    startRSyncOperation();
    mIsRunning = true;
    resetEngineSessions();
    resetProgressState();
    resetErrorState();

    if (mBackupQarnTempPath.empty()) {
      failRun("The operation folder could not be made");
      proceed = false;
      return;
    }
    std::string why;
    if (!prepareSecrets(&why)) {
      trace("Exit of ExecuteRestore: " + why);
      failRun(why);
      proceed = false;
      return;
    }
    notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) { d.operationDidStart(m); });
    mFolderCountForRelativeRestore = 0;
    mFileCountforRestore = 0;
    if (!mIsLocalRestore) mFolderSetForRelativeRestore.clear();
    {
      std::lock_guard lock(mLockforSelectedFile);
      mSelectedFilePaths.clear();
      mSelectedWalked.clear();
    }
    tempDestinationPath = platform::text::standardizePath(mApplicationSupportFolderPath + "/TempWifiRestoreLocation/" +
                                                          platform::text::lastPathComponent(mDestinationPath));
    platform::fileio::createDirectories(tempDestinationPath, 0700);
    if (mFileFolderSetForOperation.empty() && mFolderSetForRelativeRestore.empty() && mFileSetForRestore.empty()) {
      failRun("There are no files or folders to restore");
      proceed = false;
      return;
    }

    if (!mIsLocalRestore) {
      std::lock_guard lock(mLockforSelectedFile);
      for (const platform::Value& entry : mFileFolderSetForOperation) {
        if (mIsBackupCancel) return;
        const std::string name = entry.isDictionary() ? entry["FileName"].asString() : entry.asString();
        if (forOB && entry["FileType"].asString() == "Folder") {
          mFilesEnumerationDone = false;
          mFolderSetForRelativeRestore.push_back(name);
          continue;
        }
        if (forOB && !shouldRestoreMirrorPath && mSelectedFilePaths.empty())
          mSelectedFilePaths.push_back("$$$$$$$$$$$$$$###############");
        mSelectedFilePaths.push_back(name);
        ++filesConsideredforOp;
        if (entry.isDictionary()) mTotalBytes += entry["fileSize"].toInt();
      }
      chunk.swap(mSelectedFilePaths);
      mSelectedWalked.clear();
    }
  });
  if (!proceed || closing_) return;
  if (!chunk.empty()) writeRestoreSetToOperationFiles(chunk, false);
  bool folders = false;
  onQueueSync([&] {
    folders = !mFolderSetForRelativeRestore.empty() || (mIsLocalRestore && !mFileSetForRestore.empty());
    if (folders) mFilesEnumerationDone = false;
    if (!folders) {
      mFilesEnumerationDone = true;
      notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.operationDidFinishFileListGeneration(); });
    }
  });
  if (folders) startFolderExpansion();
}

// The folders of the restore are expanded by listing searches; the search delegate writes their
// entries and moves on to the next folder, and the last search completes the file list.
void QarnOperationManager::startFolderExpansion() {
  std::vector<std::string> folders;
  std::optional<std::pair<std::string, std::vector<std::string>>> fileEntry;
  bool mirror = false, local = false;
  onQueueSync([&] {
    folders = mFolderSetForRelativeRestore;
    mirror = shouldRestoreMirrorPath;
    local = mIsLocalRestore;
    if (local && !mFileSetForRestore.empty() && folders.empty())
      fileEntry = localRestoreFiles(mFileSetForRestore[static_cast<std::size_t>(mFileCountforRestore)]);
    if (!folders.empty()) mFolderForRelativeRestoreWrite = folders[static_cast<std::size_t>(mFolderCountForRelativeRestore)];
  });
  if (fileEntry) {
    startRestoreSearch(RestoreSearchKind::LocalFiles, fileEntry->first, "", std::move(fileEntry->second));
    return;
  }
  if (folders.empty()) return;
  if (local) {
    const std::string& f = folders[static_cast<std::size_t>(0)];
    startRestoreSearch(RestoreSearchKind::LocalFolder, platform::text::startsWith(f, "/") ? f : "/" + f, "");
  } else if (mirror) {
    // A mirrored restore searches every folder at once, each below its own full path.
    for (const std::string& f : folders) startRestoreSearch(RestoreSearchKind::Engine, f + "/", "");
  } else {
    startRestoreSearch(RestoreSearchKind::Engine, folders.front(), "/");
  }
}

void QarnOperationManager::cacheDelegateAnswers() {
  // Asked once, before the run, so that no manager step waits on the delegate.
  if (!delegate_) return;
  respondsToRetry_ = delegate_->respondsToOperationStartedRetrying();
  isSearchRestore_ = delegate_->isSearchRestore();
  isDedupTrashRestore_ = delegate_->isDedupTrashRestore();
  OnlineNickName_ = delegate_->OnlineNickName();
  OnlineDeviceId_ = delegate_->OnlineDeviceId();
}

void QarnOperationManager::resetRunChecks() {
  finalSent_ = false;
  launchFailure_.clear();
  for (int i = 0; i < 3; ++i) {
    recheckCount_[i] = 0;
    recheckSeenCount_[i] = -1;
  }
}
