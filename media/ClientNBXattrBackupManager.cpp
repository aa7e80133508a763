/*
 * Collects extended attributes from a Time Machine database folder into property lists and uploads
 * those lists through the engine. storeXattributesForTimeMachine() has to run before backupFile()
 * for the same output folder, because backupFile() picks up the lists it finds there. A detached
 * thread then runs backupXattributeList() on a request dictionary and hands the result to the
 * observer. That thread reads the account fields without a lock, so they must stay unchanged while
 * it runs.
 */
#include "media/ClientNBXattrBackupManager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <thread>

#include "foundation/accounts/UserDS.h"
#include "media/MediaUploadAttempt.h"
#include "media/NBXattrWrapper.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

// Entry names of one folder, in listing order, without "." and "..".
std::vector<std::string> listFolder(const std::string& path) {
  // A folder that cannot be opened gives the same empty result as an empty one, so callers go on
  // without an error.
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

// The constructor is private, so objects start out owned by a shared_ptr, which shared_from_this()
// in backupFile() depends on.
std::shared_ptr<ClientNBXattrBackupManager> ClientNBXattrBackupManager::init(UserDS* registry) {
  return std::shared_ptr<ClientNBXattrBackupManager>(new ClientNBXattrBackupManager(registry));
}

void ClientNBXattrBackupManager::storeXattributesForTimeMachine(const std::string& database,
                                                               const std::string& output) {
  for (const std::string& name : listFolder(database)) {
    platform::Dictionary lists;
    std::string item = platform::text::format("%@/%@", {database, name});
    // The item's own entry is stored even when it has no attributes, so an empty dictionary still
    // shows that the item was seen.
    lists[name] = platform::Value(NBXattrWrapper::allXattributes(item, false));
    // Only a real folder is entered: a link to a folder contributes its own attributes alone.
    struct stat st {};
    // When lstat() fails, the item counts as no folder and its list holds a single entry.
    bool folder = ::lstat(item.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    for (const std::string& child : folder ? listFolder(item) : std::vector<std::string>())
      lists[child] = platform::Value(NBXattrWrapper::allXattributes(item + "/" + child, false));
    // An item "MyMac" with output "/out" goes to "/out/.__MyMac.nbxlist". A failed write is traced
    // and the remaining items are still handled.
    std::string file = platform::text::format("%@/.__%@.nbxlist", {output, name});
    if (!platform::plist::writeFile(file, platform::Value(std::move(lists))))
      platform::trace(platform::TraceKind::Operation, "Attribute list not written: " + file);
  }
}

// Takes the text between the first two slashes, and only for kinds 1 and 2. In "/MyMac/Volumes/TM"
// the slashes are at 0 and 6, so substr(1, 5) gives "MyMac". With fewer than two slashes the nick
// is empty.
std::string ClientNBXattrBackupManager::nickNameFor(long kind, const std::string& destination) {
  if (kind != 1 && kind != 2) return {};
  std::size_t first = destination.find('/');
  if (first == std::string::npos) return {};
  std::size_t second = destination.find('/', first + 1);
  if (second == std::string::npos) return {};
  return destination.substr(first + 1, second - first - 1);
}

void ClientNBXattrBackupManager::backupFile(const std::string& output, const std::string& serverPath) {
  std::vector<std::string> lists;
  // Lists left in the folder by earlier runs are taken as well, since the suffix is the sole test.
  for (const std::string& name : listFolder(output))
    if (platform::text::endsWith(name, ".nbxlist")) lists.push_back(name);
  std::string source = output + "/source.txt";
  platform::fileio::atomicWrite(source, platform::text::join(lists, "\n"), 0600);
  platform::Value request = platform::Value::dictionary(
      {{"BACKUP_SOURCE_FILE", source}, {"DESTINATION_PATH", serverPath}, {"RELATIVE_PATH", output}});
  // The thread holds a shared pointer to the manager, so the owner may drop its own while the
  // upload runs. The request is copied into the thread.
  std::shared_ptr<ClientNBXattrBackupManager> self = shared_from_this();
  std::thread([self, request] {
    bool ok = self->backupXattributeList(request);
    if (self->observer_) self->observer_(ok);
  }).detach();
}

bool ClientNBXattrBackupManager::backupXattributeList(const platform::Value& request) {
  const platform::Dictionary& d = request.asDictionary();
  auto text = [&](const char* key) {
    auto it = d.find(key);
    // A missing key reads as an empty string.
    return it == d.end() ? std::string() : it->second.asString();
  };
  std::string relative = text("RELATIVE_PATH");
  std::string destination = text("DESTINATION_PATH");
  // The registry given to init() is not owned and is used here on the upload thread, so it must
  // outlive the upload.
  UserDS& registry = registry_ ? *registry_ : UserDS::userDsObject();
  std::string nick = nickNameFor(registry.typeOfUser(mUserName), destination);
  std::string errorFile = platform::text::format("%@/error.rtf", {relative});
  EngineUploadSettings settings;
  settings.executablePath = mExecutorPath;
  settings.userName = mUserName;
  settings.password = mPassword;
  settings.portOption = "--port=" + mPortStr;
  settings.serverIP = mServerIP;
  settings.errorFile = errorFile;
  settings.backupSetPath = platform::text::format("%@/", {relative});
  settings.serverPath = destination;
  settings.isQarnUser = mIsQarnuser;
  settings.isDefaultKey = mIsDefaultKey;
  settings.isLocalBackup = mIsLocalBackup;
  settings.localAccount = localAccount_;
  settings.uploadLog = false;
  settings.nickName = nick;
  settings.deviceID = deviceID;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The error log is emptied before each attempt. An uploader that judges by the log, as
    // OneShotEngineUpload does, would otherwise take an old message for a new failure.
    platform::fileio::atomicWrite(errorFile, "", 0600);
    MediaUploadAttempt upload = makeMediaUploadAttempt(settings, mIsDefaultKey, mPrivateKeyPath);
    // An attempt without an uploader still uses up one of the five.
    if (!upload.run) continue;
    upload.run->setNewServerIP(serverIP);
    if (upload.run->BackupData(text("BACKUP_SOURCE_FILE"), destination) == 0) return true;
  }
  return false;
}
