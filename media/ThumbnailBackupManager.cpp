/*
 * Turns a folder of renditions into an upload list and runs the engine's upload on it.
 * backupFolder() walks the tree, writes the list to source.txt in the folder itself and hands its
 * path to backupImageList() in a keyed request. That method returns nothing: its result is
 * mBackupStatus, which the delegate can read in the finished call. Both work on the caller's
 * thread and hold it through the retries.
 */
#include "media/ThumbnailBackupManager.h"

#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "foundation/utility/HVUtility.h"
#include "media/MediaUploadAttempt.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

bool ThumbnailBackupManager::isDirectory(const std::string& path) { return platform::fileio::isDirectory(path); }

void ThumbnailBackupManager::backupFolder(const std::string& folder, const std::string& destination) {
  if (folder.empty() || destination.empty()) return;
  std::vector<std::string> entries;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string relative = fs::relative(it->path(), folder, ec).generic_string();
    if (ec) break;
    if (it->is_symlink(ec)) continue;
    if (it->is_directory(ec)) {
      // Both tests look at the path relative to the folder: qarn_temp matches at any depth, a
      // leading dot only on the top level, since "a/.b" starts with "a".
      if (relative.find("qarn_temp") != std::string::npos || relative.rfind(".", 0) == 0)
        it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    std::string listed = "/" + relative;
    if (listed.size() <= mSyncFolderPath.size()) continue;
    if (platform::text::endsWith(relative, "chk") || platform::text::endsWith(relative, ".rtf")) continue;
    if (relative == "thumbnail_progress" || relative == "source.txt") continue;
    // A file whose time cannot be set is still listed; without the clear, its error would end the
    // walk through the loop condition.
    fs::last_write_time(it->path(), fs::file_time_type::clock::now(), ec);
    ec.clear();
    entries.push_back(listed);
  }
  // Nothing to upload: the folder goes, and the success status keeps the value it had before the
  // call.
  if (entries.empty()) {
    HVUtility::removeFolder(folder);
  } else {
    std::string source = folder + "/source.txt";
    platform::fileio::atomicWrite(source, platform::text::join(entries, "\n"), 0600);
    platform::Value request = platform::Value::dictionary({{kBackupSourceFile, source},
                                                          {kDestinationPath, destination},
                                                          {kRelativePath, folder + mSyncFolderPath}});
    if (thumbnailBackupDelegate) thumbnailBackupDelegate->didThumbnailBackupStarted(this);
    backupImageList(request);
  }
  if (thumbnailBackupDelegate) thumbnailBackupDelegate->didThumbnailBackupFinished(this);
}

void ThumbnailBackupManager::backupImageList(const platform::Value& request) {
  const platform::Dictionary& d = request.asDictionary();
  auto text = [&](const char* key) {
    auto it = d.find(key);
    return it == d.end() ? std::string() : it->second.asString();
  };
  std::string relative = text(kRelativePath);
  std::string destination = text(kDestinationPath);
  mBackupStatus = false;
  if (relative.empty()) return;
  // Dedup accounts upload to the root and carry the folder as a nickname: "/PC/Pics" gives server
  // path "/" and nick "Pics". Other accounts get server path "/PC/Pics" and an empty nick.
  bool dedup = accountKind_ == 1 || accountKind_ == 2;
  std::string serverPath = dedup ? "/" : destination;
  std::string nick = dedup ? platform::text::lastPathComponent(destination) : std::string();
  // The root of the upload is a folder of our own; the error file is made fresh each attempt.
  std::string errorFile = platform::text::format("%@/error.rtf", {relative});
  EngineUploadSettings settings;
  settings.executablePath = mExecutorPath;
  settings.userName = mUserName;
  settings.password = mPassword;
  settings.portOption = "--port=" + mPortStr;
  settings.serverIP = mServerIP;
  settings.errorFile = errorFile;
  settings.backupSetPath = platform::text::format("%@/", {relative});
  settings.serverPath = serverPath;
  settings.isQarnUser = mIsQarnuser;
  settings.isDefaultKey = mIsDefaultKey;
  settings.uploadLog = false;
  settings.thumbnail = true;
  settings.nickName = nick;
  settings.deviceID = deviceID;
  // Only a result of 0 ends the loop early; a run that could not be made counts as a failed
  // attempt. The pause follows the fifth failure too, so at 5 seconds each the pauses add up to
  // 25.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    platform::fileio::atomicWrite(errorFile, "", 0600);
    MediaUploadAttempt upload = makeMediaUploadAttempt(settings, mIsDefaultKey, mPrivateKeyPath);
    if (upload.run) {
      upload.run->setNewServerIP(serverIP);
      if (upload.run->BackupData(text(kBackupSourceFile), destination) == 0) {
        mBackupStatus = true;
        return;
      }
    }
    std::this_thread::sleep_for(retryDelay_);
  }
}
