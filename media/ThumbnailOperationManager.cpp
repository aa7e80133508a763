/*
 * Collects image paths into batches and works them off one after another on a serial queue, with a
 * ThumbnailController and a folder of its own for each batch. Paths wait in imageFiles until
 * queueBatch hands them to runBatch, which calls createAndUploadThumbnails.
 * creatAndUploadResidualThumbnail comes last: it queues the remainder and lets the manager leave
 * the registry. mILock guards the waiting paths, the batch count and the controller list;
 * fieldLock_ guards user, destination and profile, which a batch reads when it runs, not when it
 * is queued.
 */
#include "media/ThumbnailOperationManager.h"

#include <pwd.h>

#include <algorithm>
#include <sys/stat.h>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

ThumbnailOperationManager::ThumbnailOperationManager(UserDS* registry)
    : registry_(registry), mQueue(std::make_unique<platform::SerialQueue>("thumbnailBatchQueue")) {}

// The manager has to be owned by a shared_ptr from the start, because queueBatch calls
// shared_from_this(). A null registry is accepted; the shared UserDS object is used in its place.
std::shared_ptr<ThumbnailOperationManager> ThumbnailOperationManager::initWithUser(const ClientUser& user,
                                                                                  UserDS* registry) {
  std::shared_ptr<ThumbnailOperationManager> m(new ThumbnailOperationManager(registry));
  m->setMUser(user);
  return m;
}

// Takes the queue down before the other members, whatever order they are declared in, so they
// still exist while it ends.
ThumbnailOperationManager::~ThumbnailOperationManager() { mQueue.reset(); }

ClientUser ThumbnailOperationManager::mUser() {
  std::lock_guard lock(fieldLock_);
  return mUser_;
}

void ThumbnailOperationManager::setMUser(const ClientUser& user) {
  std::lock_guard lock(fieldLock_);
  mUser_ = user;
}

std::string ThumbnailOperationManager::mDestinationPath() {
  std::lock_guard lock(fieldLock_);
  return mDestinationPath_;
}

void ThumbnailOperationManager::setMDestinationPath(const std::string& path) {
  std::lock_guard lock(fieldLock_);
  mDestinationPath_ = path;
}

std::string ThumbnailOperationManager::profileName() {
  std::lock_guard lock(fieldLock_);
  return profile_;
}

void ThumbnailOperationManager::setProfileName(const std::string& profile) {
  std::lock_guard lock(fieldLock_);
  profile_ = profile;
}

// Both callers hold mILock. runBatch needs the same lock to lower the count, so it cannot do so
// before the count has been raised.
void ThumbnailOperationManager::queueBatch(std::vector<std::string> batch) {
  ++queued_;
  // The operation keeps its manager alive until it has run.
  std::shared_ptr<ThumbnailOperationManager> self = shared_from_this();
  mQueue->async([self, batch = std::move(batch)] { self->runBatch(batch); });
}

void ThumbnailOperationManager::addToCraeteThumbnail(const std::string& path) {
  std::lock_guard lock(mILock);
  imageFiles.insert(path);
  // The batch gets a copy before the set is cleared. Of 60 different paths added here, 25 leave at
  // the 25th, 25 more at the 50th, and ten wait for creatAndUploadResidualThumbnail.
  if (imageFiles.size() == ThumbnailGenerator::kBatchSize) {
    queueBatch(std::vector<std::string>(imageFiles.begin(), imageFiles.end()));
    imageFiles.clear();
  }
}

// Only stores the path; it leaves with the next batch that one of the other two methods queues.
void ThumbnailOperationManager::addImage(const std::string& path) {
  std::lock_guard lock(mILock);
  imageFiles.insert(path);
}

void ThumbnailOperationManager::creatAndUploadResidualThumbnail() {
  bool nothingQueued = false;
  {
    std::lock_guard lock(mILock);
    if (!imageFiles.empty()) {
      queueBatch(std::vector<std::string>(imageFiles.begin(), imageFiles.end()));
      imageFiles.clear();
    }
    // The flag is set under the lock that guards the count. A batch that lowers the count later
    // therefore sees the flag and finishes the job itself; if the last one lowered it earlier,
    // queued_ is 0 here and this method does it. Should both happen, thumbnailUploadFinished lets
    // one call through.
    mLastUpload_ = true;
    nothingQueued = queued_ == 0;
  }
  // No batch is left to drop the manager, so it goes now instead of lingering in the registry.
  if (nothingQueued) thumbnailUploadFinished();
}

void ThumbnailOperationManager::runBatch(const std::vector<std::string>& batch) {
  createAndUploadThumbnails(batch);
  {
    std::lock_guard lock(mILock);
    --queued_;
  }
  if (mLastUpload_) thumbnailUploadFinished();
}

void ThumbnailOperationManager::addController(const std::shared_ptr<ThumbnailController>& run) {
  std::lock_guard lock(mILock);
  mThumbCCollection.push_back(run);
}

void ThumbnailOperationManager::removeController(const std::shared_ptr<ThumbnailController>& run) {
  std::lock_guard lock(mILock);
  // Compares pointers, so only this very run is taken out; a run that is not in the list changes
  // nothing.
  mThumbCCollection.erase(std::remove(mThumbCCollection.begin(), mThumbCCollection.end(), run),
                          mThumbCCollection.end());
}

std::size_t ThumbnailOperationManager::ctrlCount() {
  std::lock_guard lock(mILock);
  return mThumbCCollection.size();
}

// The run is removed first, so an observer that asks ctrlCount() no longer finds it counted. The
// observer is called without mILock held.
void ThumbnailOperationManager::didThumbnailOperationFinished(const std::shared_ptr<ThumbnailController>& run) {
  removeController(run);
  if (observer_) observer_(*run);
}

void ThumbnailOperationManager::thumbnailUploadFinished() {
  // exchange returns the former value, so just the first caller goes on and the registry hears of
  // the end once, even when several batches end after the last upload was announced.
  if (dropped_.exchange(true)) return;
  UserDS& registry = registry_ ? *registry_ : UserDS::userDsObject();
  registry.thumbnailJobFinishedForUser(mUser().UserName());
}

void ThumbnailOperationManager::drainBatchQueue() {
  // The empty block has to wait its turn on the serial queue, so the call returns after the
  // batches queued before it have run.
  mQueue->sync([] {});
}

void ThumbnailOperationManager::createAndUploadThumbnails(const std::vector<std::string>& batch) {
  ClientUser user = mUser();
  // Without a user name there is no account kind or folder to look up. The batch is then passed
  // over, but runBatch still counts it as done.
  if (user.UserName().empty() || batch.empty()) return;
  UserDS& registry = registry_ ? *registry_ : UserDS::userDsObject();
  long kind = registry.typeOfUser(user.UserName());
  std::string exeKey = (kind == 1 || kind == 2) ? "ExecuterPathDedupQarn" : "ExecuterPathQarn";
  // The key goes to the engine in a file of the run's own that lives only while the engine
  // runs; it is never kept on disk between runs.
  std::string key;
  // With the default key the string stays empty. Otherwise the marker file decides which form is
  // passed on: the encoded key if it exists, the plain one if not.
  if (!user.isDefaultKey()) {
    std::string marker = platform::text::standardizePath(
                             platform::text::format(HVLocalizedString("EncKeyPath"), {user.UserName()})) +
                         "ENCL";
    key = platform::fileio::exists(marker) ? user.EncodedPrivKey() : user.PrivateKey();
  }
  platform::Value details = platform::Value::dictionary({
      {ThumbnailController::kUserName, user.UserName()},
      {ThumbnailController::kPassword, user.EncodedPwd()},
      {ThumbnailController::kServer, user.QarnServerIP()},
      {ThumbnailController::kPort, user.Port()},
      {ThumbnailController::kIsQarnUser, 1},
      {ThumbnailController::kIsDefaultKey, user.isDefaultKey() ? 1 : 0},
      {ThumbnailController::kPrivateKeyPath, key},
      {ThumbnailController::kExePath, HVLocalizedString(exeKey)},
      {ThumbnailController::kDestination, mDestinationPath()},
      {ThumbnailController::kSyncFolderPath, "/"},
      {ThumbnailController::kServerIP, user.serverIP()},
      {ThumbnailController::kAccountKind, kind},
  });
  // The images are read with the rights of the account that owns the backup; without one none is.
  const std::string profile = profileName();
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r also returns 0 when no such account exists and then leaves found null, so both are
  // tested. An entry too large for the buffer gives an error code and ends in the trace branch as
  // well, with neither id set in details.
  if (!profile.empty() && ::getpwnam_r(profile.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    details.set(ThumbnailController::kAccountUid, static_cast<long long>(found->pw_uid));
    details.set(ThumbnailController::kAccountGid, static_cast<long long>(found->pw_gid));
  } else {
    platform::trace(platform::TraceKind::Operation, "Thumbnails of " + user.UserName() + ": no local account named '" +
                                                        profile + "' to read the images as");
  }
  std::string folder;
  {
    std::lock_guard lock(mILock);
    // The name joins the user's folder, the time and the number of controllers still listed, so
    // with two of them it ends in "_2". The lock is held for that number.
    folder = platform::text::format("%@/Thumbs_%@_%d",
                                    {platform::text::format(HVLocalizedString("RootUserFolder"), {user.UserName()}),
                                     HVUtility::getLogTimeWithMiliSeconds(),
                                     std::to_string(mThumbCCollection.size())});
  }
  // Made fresh below its opened parent, never through a link, and kept root's.
  platform::safefile::removeTree(folder);
  platform::fileio::UniqueFd parent = platform::safefile::openFolder(platform::text::deletingLastPathComponent(folder));
  if (!parent.valid() ||
      !platform::safefile::makeOwnFoldersBelow(parent.get(), {platform::text::lastPathComponent(folder)}, 0700).valid())
    platform::trace(platform::TraceKind::Operation, "Thumbnail folder not made: " + folder);
  std::shared_ptr<ThumbnailController> run = ThumbnailController::initWithDestinationFoler(folder, details);
  run->backupManager().setRetryDelay(retryDelay_);
  run->setDelegate(this);
  // Listed before it starts: if the run reported its end during the start, removeController would
  // find nothing yet, and adding it afterwards would leave it in the list.
  addController(run);
  run->startThumbnailGenerationAndUploadForFiles(batch, mLastUpload_);
}
