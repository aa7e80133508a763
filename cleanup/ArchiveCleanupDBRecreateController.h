#pragma once
// Rebuilds the archive-cleanup table of one service user and profile from the server: the
// engine's search over the whole account (dedup accounts) or over this computer's folder of it,
// every reported file inserted in batches of 5,000.
//
// The rebuild is written into a database file of its own beside the cleanup database; every
// other writer stays on the live cleanup database until the search has ended well. Only then are
// the rows written to the live table meanwhile carried into the rebuilt file, the old file linked
// to its "_old" name (the first "_old_<n>" free) and the rebuilt file renamed into its place, one
// atomic step (DataBaseController::finishCleanupDBRebuild). So a rebuild cut short at any moment
// (kill -9 included) or failed leaves the old table whole with every row written to it, and a
// finished one leaves the new table whole. An engine error ends the rebuild at once: the engine
// is stopped, its later output is ignored and the delegate is told once.
//
// Made and started on the message handler's thread; the runner's callbacks come on its reading
// thread. The delegate is told exactly once, from that thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/NBRProcessLib.h"
#include "foundation/accounts/UserDSSeams.h"
#include "platform/Value.h"

class DataBaseController;

class ArchiveCleanupDBRecreateController : public ArchiveCleanupDBRecreate,
                                           public NBRProcessLibController,
                                           public std::enable_shared_from_this<ArchiveCleanupDBRecreateController> {
 public:
  using Completion = std::function<void(ArchiveCleanupDBRecreateController&, bool success)>;

  // The message's "ProfileName", "UserName", "isDedup" and "MPCName". Every name must be a single
  // path component; a message with any other value makes no controller.
  static std::shared_ptr<ArchiveCleanupDBRecreateController> initWithDetails(const platform::Value& details);
  ~ArchiveCleanupDBRecreateController() override;

  void setDelegate(Completion completion) { delegate_ = std::move(completion); }
  // Starts the rebuild; false (and the delegate told) when it cannot start.
  bool InitializeArchiveCleanupDBRecreation();
  // Blocks until the engine has ended and the delegate was told; never from a callback.
  void waitUntilDone();

  const std::string& profileName() const { return profileName_; }
  const std::string& userName() const { return userName_; }
  // The engine's argument list (executable first); secrets appear only as file names.
  const std::vector<std::string>& engineArguments() const { return engineArguments_; }

  // The first free "_old" name for a database path ("x_ac.hv" -> "x_ac_old.hv", "x_ac_old_1.hv" ...).
  static std::string oldDatabasePath(const std::string& path);

  // NBRProcessLibController
  void updateProgress(const std::string& text, NBRProcessLib& runner) override;
  void getError(const std::string& text, NBRProcessLib& runner) override;
  void processStartedOfEngine(NBRProcessLib& runner) override;
  void processFinishedOfEngine(NBRProcessLib& runner) override;

 private:
  ArchiveCleanupDBRecreateController() = default;
  void insertPending();
  void end(bool success);
  std::string GetFolderPathToBeInserted(const std::string& serverPath) const;

  Completion delegate_;
  std::unique_ptr<NBRProcessLib> taskEngineOperation_;
  std::shared_ptr<DataBaseController> dbcontroller_;
  bool isDedupUser_ = false;
  std::string deviceId_, mpcName_, profileName_, userName_;
  std::vector<std::string> engineArguments_;
  std::string sourceFolder_;
  std::string cleanupPath_;
  bool insertFailed_ = false;  // the runner's thread only
  std::atomic<bool> rebuildBegun_{false};  // the rebuild's files exist and are not yet swapped in or dropped
  std::vector<std::string> backedupFiles_;
  std::string carry_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> ended_{false};
  std::mutex doneMutex_;
  std::condition_variable doneCv_;
  bool done_ = false;
  std::shared_ptr<class EngineSecretFiles> secrets_;
};
