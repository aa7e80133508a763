#pragma once
// The thumbnail queue of one account: collects the images an online backup transferred, cuts them
// into batches of 25 and runs one batch at a time on its batch queue (a ThumbnailOperation per
// batch); each batch's upload then goes on on a thread of its own. Kept in UserDS, one per service
// user, until the last batch after the residual hand-off has run.
//
// addToCraeteThumbnail() and creatAndUploadResidualThumbnail() may be called from any thread
// (the engine-progress readers); the pending set and the run collection are guarded by mILock.
// The destructor waits for queued batches; uploads already started hold their runs themselves.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/accounts/ClientUser.h"
#include "foundation/accounts/UserDSSeams.h"
#include "media/ThumbnailController.h"

namespace platform {
class SerialQueue;
}
class UserDS;

class ThumbnailOperationManager : public ThumbnailManager,
                                  public ThumbnailControllerHandler,
                                  public std::enable_shared_from_this<ThumbnailOperationManager> {
 public:
  static std::shared_ptr<ThumbnailOperationManager> initWithUser(const ClientUser& user, UserDS* registry = nullptr);
  ~ThumbnailOperationManager() override;

  void addToCraeteThumbnail(const std::string& path) override;
  void addImage(const std::string& path);
  void creatAndUploadResidualThumbnail() override;

  void addController(const std::shared_ptr<ThumbnailController>& run);
  void removeController(const std::shared_ptr<ThumbnailController>& run);
  std::size_t ctrlCount();
  void didThumbnailOperationFinished(const std::shared_ptr<ThumbnailController>& run) override;
  void thumbnailUploadFinished();

  ClientUser mUser();
  void setMUser(const ClientUser& user);
  std::string mDestinationPath();
  void setMDestinationPath(const std::string& path) override;
  std::string profileName();
  void setProfileName(const std::string& profile) override;
  bool mLastUpload() const { return mLastUpload_; }
  void setMLastUpload(bool v) { mLastUpload_ = v; }

  // Pause between failed upload attempts of the runs (5 seconds); for tests.
  void setRetryDelay(std::chrono::milliseconds d) { retryDelay_ = d; }
  // Called with every run once it has finished (tests wait on it).
  void setRunFinishedObserver(std::function<void(const ThumbnailController&)> f) { observer_ = std::move(f); }
  // Waits until every queued batch has run (its generation done).
  void drainBatchQueue();

  // One batch, on the batch queue's thread.
  void createAndUploadThumbnails(const std::vector<std::string>& batch);

 private:
  explicit ThumbnailOperationManager(UserDS* registry);
  void queueBatch(std::vector<std::string> batch);  // under mILock
  void runBatch(const std::vector<std::string>& batch);

  UserDS* registry_;
  std::mutex mILock;
  std::set<std::string> imageFiles;
  std::vector<std::shared_ptr<ThumbnailController>> mThumbCCollection;
  std::size_t queued_ = 0;  // batch operations queued and not yet finished
  std::mutex fieldLock_;
  ClientUser mUser_;
  std::string mDestinationPath_;
  std::string profile_;
  std::atomic<bool> mLastUpload_{false};
  std::atomic<bool> dropped_{false};
  std::chrono::milliseconds retryDelay_{std::chrono::seconds(5)};
  std::function<void(const ThumbnailController&)> observer_;
  std::unique_ptr<platform::SerialQueue> mQueue;
};
