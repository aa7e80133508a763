#pragma once
// The small-file uploads of a Wi-Fi disk backup. The engine runs of the small-file lists
// ("Wifi_File") write each file into a local staging folder and report it here instead of to the
// backup manager; each reported file is uploaded to the device's WebDAV address (its "_.chk"
// companion first), one at a time in the order reported, and only a file the device took whole
// (a 2xx answer to the PUT and the stored length equal to the staged one) is passed on to the
// backup manager as if the engine had reported it. A file that could not be uploaded is passed
// on as a failed file. When the last reported file is settled, or the transfer is stopped, the
// backup manager hears webDavTransferCompleted once.
//
// Threads: the engine-run callbacks come from the runs' threads and return at once; uploads and
// the forwarded end-of-run calls run on the one queue "wifiLessThan3MBTransferQueue". Errors are
// forwarded under the manager's lock. stopTransferOperation() may come from any thread; an upload
// in flight is aborted and not counted. The destructor waits for the queue.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "backup/NuberoEnumerateBackupManager.h"
#include "backup/WifiWebDavSession.h"
#include "engine/NuberoEngineProtocols.h"
#include "platform/Dispatch.h"

class NuberoWifiWebDavTransferManager : public NuberoEngineOperationManagerProtocol, public WifiSmallFileTransfer {
 public:
  static constexpr std::uint64_t kUploadsPerSession = 500;

  NuberoWifiWebDavTransferManager();
  ~NuberoWifiWebDavTransferManager() override;

  // The transfer of a live-walk backup to a Wi-Fi disk: its results go to that manager's engine
  // side, its end to webDavTransferCompleted(); account and destination are the manager's.
  static std::shared_ptr<WifiSmallFileTransfer> makeForMainManager(NuberoEnumerateBackupManager& mainManager);

  // The backup manager: the receiver of the results (asked at each call; none: nothing is
  // forwarded), and its end-of-transfer call.
  using ResultsReceiver = std::function<NuberoEngineOperationManagerProtocol*()>;
  void setMainManager(ResultsReceiver results, std::function<void()> webDavTransferCompleted);
  void setMainManager(NuberoEngineOperationManagerProtocol* results, std::function<void()> webDavTransferCompleted);
  // The account and destination the staging folder and the addresses are made from.
  void setAccount(std::string userName, std::string profile, std::string destinationForEngine);
  // Makes the staging folder afresh.
  void initialize() override;
  NuberoEngineOperationManagerProtocol* engineResultsReceiver() override { return this; }

  // ---- the engine runs of the small-file lists ----
  void engineDidRecieveProgressForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                           const NuberoEngineRunDetails& details) override;
  void engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record,
                                        const NuberoEngineRunDetails& details) override;
  void engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails& details) override;

  void transferFileToWifiDiskforFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                         const NuberoEngineRunDetails& details);
  bool transferChksumFileToWifiDiskWithName(const std::string& stagedPath);
  void resetSessionAfter500Transfers();
  void updateSuccessInFileTranferForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                             const NuberoEngineRunDetails& details);
  void completeTransferProcess();
  void stopTransferOperation() override;

  // ---- read by the backup manager and the engines controller ----
  bool didCompleteTransfer() const override;
  bool shouldStopTransfer() const override { return shouldStopTransfer_.load(); }
  std::string vuroZedazaTempDestination() const override;
  std::uint64_t filesConsideredForTransfer() const { return filesConsideredForTransfer_.load(); }
  std::uint64_t filesCompletedTransfer() const { return filesCompletedTransfer_.load(); }
  std::uint64_t filesFailedTransfer() const { return filesFailedTransfer_.load(); }
  std::uint64_t sessionsMade() const { return sessionsMade_.load(); }
  // Waits until every block queued so far has run (tests).
  void drainQueue();

  // The upload address of a staged file: the key-table pattern "NuberoWifiWebdavURL" filled with
  // the user, the staged file's grandparent and parent folder names and its name, escaped.
  std::string uploadAddressForStagedFile(const std::string& stagedPath) const;

 private:
  // PUT, then the stored length checked; the parent collections made when the device asks.
  WifiWebDavSession::Result uploadStagedFile(const std::string& stagedPath);
  bool makeCollectionsFor(const std::string& url);
  void uploadBlock(const std::shared_ptr<NuberoCoreOperationProgressModel>& record, const NuberoEngineRunDetails& details);
  void reportFailure(const std::shared_ptr<NuberoCoreOperationProgressModel>& record, const NuberoEngineRunDetails& details,
                     const std::string& reason);
  void finishIfComplete();
  void trace(const std::string& text) const;

  NuberoEngineOperationManagerProtocol* mainManager() const;

  ResultsReceiver mainManager_;
  std::function<void()> webDavTransferCompleted_;
  std::atomic<bool> completionSent_{false};
  std::string userName_, profile_, destinationForEngine_;
  std::atomic<std::uint64_t> filesConsideredForTransfer_{0};
  std::atomic<std::uint64_t> filesCompletedTransfer_{0};
  std::atomic<std::uint64_t> filesFailedTransfer_{0};
  std::atomic<std::uint64_t> sessionsMade_{0};
  std::atomic<bool> shouldStopTransfer_{false};
  mutable std::mutex mutex_;  // the main manager, the account, the staging folder
  std::mutex errorsMutex_;    // forwarded errors, one at a time
  std::string vuroZedazaTempDestination_;
  // Queue-only state.
  std::unique_ptr<WifiWebDavSession> wifiLessThan3MBTransferSession_;
  std::uint64_t sessionMadeAtCount_ = 0;
  std::set<std::string> collectionsMade_;
  platform::ThreadQueue webdavWifiTransferQueue_{"wifiLessThan3MBTransferQueue"};
};
