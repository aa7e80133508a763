/*
 * Drives one batch from image paths to uploaded renditions by standing as delegate between a
 * generator and a backup manager. The factory fills both from the account details, then the start
 * method has the generator work on the caller's thread. The generator's callback starts a detached
 * thread for the upload, and the manager's callbacks on that thread write the markers, remove the
 * folder and sweep its old siblings. The owner's delegate is told last. It is held as a plain
 * pointer, so it has to outlive the threads of the run.
 */
#include "media/ThumbnailController.h"

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

// A missing key reads as an empty string, so an incomplete account dictionary does not stop the
// setup.
std::string detailText(const platform::Value& details, const char* key) {
  const platform::Dictionary& d = details.asDictionary();
  auto it = d.find(key);
  return it == d.end() ? std::string() : it->second.asString();
}

bool detailFlag(const platform::Value& details, const char* key) {
  const platform::Dictionary& d = details.asDictionary();
  auto it = d.find(key);
  return it != d.end() && it->second.toBool();
}

}  // namespace

// The run has to be owned by a shared_ptr from the start, because the callbacks call
// shared_from_this(), which throws on an object without such an owner. The constructor is private,
// which leaves this method as the way in.
std::shared_ptr<ThumbnailController> ThumbnailController::initWithDestinationFoler(const std::string& folder,
                                                                                  const platform::Value& details) {
  std::shared_ptr<ThumbnailController> run(new ThumbnailController());
  run->mUserDetails = details;
  ThumbnailBackupManager& m = run->thumbnailBackupManager;
  m.setBackupSuccessStatus(false);
  m.setBackupDelegate(run.get());
  std::string user = detailText(details, kUserName);
  m.SetUserName(user);
  m.SetPassword(detailText(details, kPassword));
  m.SetServerIP(detailText(details, kServer));
  m.setNewServerIP(detailText(details, kServerIP));
  m.SetPortStr(detailText(details, kPort));
  m.SetQarnUser(detailFlag(details, kIsQarnUser));
  m.SetDefaultKeyFlag(detailFlag(details, kIsDefaultKey));
  m.SetPrivateKeyPath(detailText(details, kPrivateKeyPath));
  m.SetExecutorPath(detailText(details, kExePath));
  m.setSyncFolderPath(detailText(details, kSyncFolderPath));
  {
    const platform::Dictionary& d = details.asDictionary();
    auto it = d.find(kAccountKind);
    if (it != d.end()) m.setAccountKind(static_cast<long>(it->second.asInt()));
  }
  // The path pattern takes the user name. An unreadable file or a missing key leaves the device ID
  // empty, and the run goes on.
  std::string deviceInfo = platform::text::format(HVLocalizedString("DeviceInfoPath"), {user});
  std::string deviceID;
  if (auto info = platform::plist::readFile(deviceInfo)) {
    auto it = info->asDictionary().find("device_id");
    if (it != info->asDictionary().end()) deviceID = it->second.asString();
  }
  m.setDeviceID(deviceID);
  run->mThumbnailGenerator = std::make_unique<ThumbnailGenerator>();
  run->mThumbnailGenerator->setDelegate(run.get());
  run->mThumbnailGenerator->setInternediateSize1({1280, 960});
  run->mThumbnailGenerator->setIntermediateSize2({135, 135});
  run->mThumbnailGenerator->setIntermediateSize3({40, 40});
  run->mThumbnailGenerator->setDestinationFolder(folder);
  {
    // Both ids must be present and integers. Otherwise no account is set, and the generator
    // refuses each image instead of reading it with the daemon's own rights.
    const platform::Dictionary& d = details.asDictionary();
    auto uid = d.find(kAccountUid), gid = d.find(kAccountGid);
    if (uid != d.end() && gid != d.end() && uid->second.isInteger() && gid->second.isInteger())
      run->mThumbnailGenerator->setAccount(static_cast<uid_t>(uid->second.asInt()), static_cast<gid_t>(gid->second.asInt()));
  }
  run->mDestinationFolder = folder;
  return run;
}

ThumbnailController::~ThumbnailController() = default;

void ThumbnailController::startThumbnailGenerationAndUploadForFiles(const std::vector<std::string>& images,
                                                                    bool lastBatch) {
  for (const std::string& path : images) mThumbnailGenerator->saveSourceFilesList(path);
  // A batch holds at most 25 images, so what is left is always written (the last batch and any other).
  (void)lastBatch;
  // When the batch filled the generator's list exactly, saveSourceFilesList() has already written
  // it, and this call returns at the empty array.
  mThumbnailGenerator->writeSourceFilesList();
  mThumbnailGenerator->setDestinationFolder(mDestinationFolder);
  mThumbnailGenerator->generateThumbnailsSync();
}

// Also called when some or all renditions failed, since only a vanished source counts as a failed
// generation. With none made, the upload finds no files and removes the folder. The captured self
// keeps the run, and with it the manager, alive on the detached thread.
void ThumbnailController::didThumbnailGeneratorFinished(ThumbnailGenerator* generator) {
  if (!generator->failedRenditions().empty())
    platform::trace(platform::TraceKind::Operation,
                    "Thumbnails of " + mDestinationFolder + ": " + std::to_string(generator->madeRenditions()) +
                        " made, " + std::to_string(generator->failedRenditions().size()) + " not made");
  std::shared_ptr<ThumbnailController> self = shared_from_this();
  std::thread([self] {
    self->thumbnailBackupManager.backupFolder(self->mDestinationFolder,
                                              platform::text::format("/%@", {detailText(self->mUserDetails, kDestination)}));
  }).detach();
}

// Reached when a source image was gone. The renditions already made for the batch go with the
// folder, and nothing is uploaded.
void ThumbnailController::didThumbnailGenerationFailed(ThumbnailGenerator*) {
  removeThumbnailFolder();
  // The owner still hears of the end, so the run does not stay registered for ever.
  std::shared_ptr<ThumbnailController> self = shared_from_this();
  std::thread([self] {
    if (self->delegate) self->delegate->didThumbnailOperationFinished(self);
  }).detach();
}

void ThumbnailController::removeThumbnailFolder() {
  if (platform::fileio::exists(mDestinationFolder)) HVUtility::removeFolder(mDestinationFolder);
}

// The upload list is complete by now, and the walk skips this marker if an earlier attempt left
// one.
void ThumbnailController::didThumbnailBackupStarted(ThumbnailBackupManager*) {
  platform::fileio::atomicWrite(mDestinationFolder + "/" + kProgressMarker, "", 0600);
}

// A failed upload leaves its folder in place; a later sweep takes it once it is old enough. The
// owner is told after the removal and the sweep, so it can drop the run at once.
void ThumbnailController::didThumbnailBackupFinished(ThumbnailBackupManager* manager) {
  if (manager->isBackupSuccess()) {
    // Marked first: should the removal stop half-way, the sweep finishes it later.
    platform::fileio::atomicWrite(mDestinationFolder + "/" + kSuccessMarker, "", 0600);
    HVUtility::removeFolder(mDestinationFolder);
  }
  sweepThumbnailFolders(platform::text::deletingLastPathComponent(mDestinationFolder));
  if (delegate) delegate->didThumbnailOperationFinished(shared_from_this());
}

// Looks only at the direct entries of the parent. A parent that cannot be read leaves the loop
// unentered, without an error to the caller.
void ThumbnailController::sweepThumbnailFolders(const std::string& parent) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!platform::text::startsWith(name, "Thumbs_")) continue;
    // A separate error code for each entry: one folder that vanishes or cannot be read is passed
    // over, while the walk's own code stays clear.
    std::error_code e2;
    if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
    auto written = fs::last_write_time(it->path(), e2);
    // The age is that of the folder's own modification time. At 14399 seconds it stays, at 14400
    // it goes.
    if (e2 || now - written < std::chrono::seconds(kSweepAgeSeconds)) continue;
    // A folder this old is no run's any more: uploaded ones carry the marker, failed ones are
    // left behind by runs that gave up, and both go.
    platform::fileio::removeAll(it->path().string());
  }
}
