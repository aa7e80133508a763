#pragma once
// One thumbnail run: the renditions of one batch made in a fresh thumbnail folder (on the caller's
// thread), then uploaded on a detached thread of its own, the folder removed after a successful
// upload and old thumbnail folders swept. The owner hears of the end through
// ThumbnailControllerHandler, on the upload thread (or, when generation failed, on a thread of
// its own). Made with make(); the threads keep the run alive until they end.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "media/ThumbnailBackupManager.h"
#include "media/ThumbnailGenerator.h"
#include "platform/Value.h"

class ThumbnailController;

class ThumbnailControllerHandler {
 public:
  virtual ~ThumbnailControllerHandler() = default;
  virtual void didThumbnailOperationFinished(const std::shared_ptr<ThumbnailController>& run) = 0;
};

class ThumbnailController : public Thumbnailhandler,
                            public ThumbnailBackupHandler,
                            public std::enable_shared_from_this<ThumbnailController> {
 public:
  // Keys of the account details.
  static constexpr const char* kUserName = "username";
  static constexpr const char* kPassword = "password";
  static constexpr const char* kServer = "server";
  static constexpr const char* kServerIP = "serverIP";
  static constexpr const char* kPort = "port";
  static constexpr const char* kIsQarnUser = "isQarnUser";
  static constexpr const char* kIsDefaultKey = "isDefaultKey";
  static constexpr const char* kPrivateKeyPath = "privateKeyPath";
  static constexpr const char* kExePath = "ExePath";
  static constexpr const char* kSyncFolderPath = "SyncFolderPath";
  static constexpr const char* kDestination = "destination";
  static constexpr const char* kAccountKind = "accountKind";  // typeOfUser of the account
  // The local account (uid and gid) whose rights the images are read with; none: no image is.
  static constexpr const char* kAccountUid = "accountUid";
  static constexpr const char* kAccountGid = "accountGid";
  static constexpr const char* kSuccessMarker = "thumbnail_success";
  static constexpr const char* kProgressMarker = "thumbnail_progress";
  static constexpr int kSweepAgeSeconds = 14400;

  static std::shared_ptr<ThumbnailController> initWithDestinationFoler(const std::string& folder,
                                                                      const platform::Value& details);
  ~ThumbnailController() override;

  void setDelegate(ThumbnailControllerHandler* d) { delegate = d; }
  void setDestinationFolder(const std::string& f) { mDestinationFolder = f; }
  const std::string& destinationFolder() const { return mDestinationFolder; }
  ThumbnailBackupManager& backupManager() { return thumbnailBackupManager; }
  const ThumbnailGenerator& generator() const { return *mThumbnailGenerator; }

  void startThumbnailGenerationAndUploadForFiles(const std::vector<std::string>& images, bool lastBatch);

  void didThumbnailGeneratorStarted(ThumbnailGenerator*) override {}
  void didThumbnailGeneratorFinished(ThumbnailGenerator*) override;
  void didThumbnailGenerationFailed(ThumbnailGenerator*) override;
  void didThumbnailBackupStarted(ThumbnailBackupManager*) override;
  void didThumbnailBackupFinished(ThumbnailBackupManager*) override;

  // Removes the "Thumbs_" folders of `parent` that are at least four hours old.
  static void sweepThumbnailFolders(const std::string& parent);

 private:
  ThumbnailController() = default;
  void removeThumbnailFolder();

  std::unique_ptr<ThumbnailGenerator> mThumbnailGenerator;
  platform::Value mUserDetails;
  std::string mDestinationFolder;
  ThumbnailControllerHandler* delegate = nullptr;
  ThumbnailBackupManager thumbnailBackupManager;
};
