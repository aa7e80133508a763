#pragma once
// The restore of one chosen earlier version of one file ("BackupRestore" with JobType
// "VersionRestore"): one engine run of its own, "versionRestore" and "Progress" frames, a session
// log with its summary, and its end through `finished`.
//
// Threads: start() and stopProcess() come from the daemon's main loop; the engine runner calls
// back on its own thread. The end is told once, whichever comes first: the engine's end, a stop,
// or a start that cannot launch the engine.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/OlderStyleJob.h"
#include "engine/NuberoProcessLib.h"
#include "foundation/accounts/ClientUser.h"
#include "platform/Value.h"

class EngineSecretFiles;

namespace qarn {

// One file version, as the request names it.
struct NBVersion {
  std::string fileName, LMD, size, version;
  std::int64_t versionID = 0;
  double SizeinBytes = 0;
  static NBVersion fromRequest(const platform::Value& r);
};

void registerVersionRestoreJob();

class VersionRestoreController : public OlderStyleJob,
                                 public NuberoProcessLibController,
                                 public std::enable_shared_from_this<VersionRestoreController> {
 public:
  VersionRestoreController(OlderStyleJobSetup setup, std::function<void()> finished);
  ~VersionRestoreController() override;

  // ---- pure pieces ----
  // "<path>_HVVER<version, at least three digits>".
  static std::string versionSourcePath(const std::string& path, std::int64_t version);

  enum class Form { Online, OnlineDedup, OnlineDedupTrash, LocalDisk, LocalDiskDedup };
  static Form formFor(bool localDisk, bool dedupServer, bool trash);
  struct ArgumentInputs {
    std::string executable, errorPath, tempFolder, port, proxy, passwordOption, keyOption, outFile, errorFile,
        cancelFile, list, user, server, restoreLocation, destinationFolder, deviceId, nickName;
  };
  static std::vector<std::string> argumentsFor(Form form, const ArgumentInputs& in);

  // The progress record of one parsed engine line ("tansferMode", "percentage", "speed" ...).
  struct ProgressInputs {
    std::string fname, trfType, per, rate, totalTransferred;  // the engine line's fields
    bool localDisk = false;
    std::string versionFilepath, sizeText;
    std::uint64_t versionSize = 0;
    double secondsRunning = 1;
    std::string elapsed;
  };
  static platform::Value progressFor(const ProgressInputs& in);

  // ---- OlderStyleJob ----
  void start() override;
  void stopProcess() override { cancelRestore(); }
  void pauseProcess() override {}
  void resumeProcess() override {}

  void cancelRestore();

  // ---- NuberoProcessLibController ----
  void updateProgress(const std::string& text, NuberoProcessLib& runner) override;
  void getError(const std::string& text, NuberoProcessLib& runner) override;
  void processFinishedOfEngine(NuberoProcessLib& runner) override;

 private:
  bool readAccount();
  // Why the run cannot start, or "" once the engine runs.
  std::string startRun();
  void sendVersionMessage(const std::string& operation);
  void sendProgress(const std::string& state, platform::Value data);
  void sessionLine(const std::string& line);
  void writeSummary(int restored);
  void viewLogsRecord(const std::string& status, const std::string& endTime);
  enum class End { Success, Failure, Cancel };
  void end(End how, const std::string& reason);
  // What the engine (root) made in the restore location during the run becomes the profile's.
  void handOverRestored();

  OlderStyleJobSetup setup_;
  std::function<void()> finished_;
  ClientUser user_;
  NBVersion version_;
  std::string home_, versionFilepath_, displayFilePath_, restoreFilePath_, destinationFolder_, executor_;
  std::string operationFolder_, sourceA_, errorA_, cancelFile_, sessionFile_, startTimeText_;
  bool isDedupServer_ = false, isLocalDisk_ = false, isTrash_ = false;
  std::int64_t startTime_ = 0;
  std::unique_ptr<EngineSecretFiles> secrets_;
  std::unique_ptr<NuberoProcessLib> engine_;

  mutable std::mutex mutex_;
  bool isRestoring_ = false, ended_ = false;
  std::string errorText_;
  std::string sessionText_;
  double lastProgress_ = 0;
};

}  // namespace qarn
