#pragma once
// Runs the transfer engine for a caller that wants its output and error text as it comes (the
// restore search, the index downloads, the older operation drivers), reading the engine's output
// and error files whenever the engine writes (every readInterval where file events are not
// available). The engine may take its arguments from an argument file ("--utf8-cmd=<last
// argument>"). After the exit both files are read to their end at once, and for as long as a
// process the engine left behind holds one of them open (at most 2 x finishPause).
//
// After a name-resolution error ("nbqarn: getaddrinfo") or a network error the engine is run
// again at once, with "--port=4437" and, after a failed name lookup, the server's address in
// place of its name; at most 3 reruns per startProcess(). When no rerun follows, that error
// text reaches the controller (getError) before processFinishedOfEngine, so a search that never
// reached the server is reported, never an empty success. A last output line without a line end
// is handed on at the end.
//
// Everything of a run happens on a thread of the runner: the callbacks come from it, one at a
// time. processFinishedOfEngine comes once per startProcess(), as soon as the last run is over,
// unless setFinishCall(false). stopProcess() may be called from any thread; it also ends a wait
// for late output. A runner runs one engine at a time; the destructor kills one that still runs.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "engine/EngineRunTimings.h"

namespace platform {
class Process;
struct ProcessOptions;
}

class NuberoProcessLib;
class EngineRunAccount;

class NuberoProcessLibController {
 public:
  virtual ~NuberoProcessLibController() = default;
  // One or more whole output lines, each ended by "\n".
  virtual void updateProgress(const std::string& text, NuberoProcessLib& runner) = 0;
  // New error text as read, not split into lines.
  virtual void getError(const std::string& text, NuberoProcessLib& runner) = 0;
  virtual void processFinishedOfEngine(NuberoProcessLib& runner) = 0;
  virtual void processStartedOfEngine(NuberoProcessLib&) {}
  // A stop found no engine to signal.
  virtual void cleanUpSection() {}
};

class NuberoProcessLib {
 public:
  explicit NuberoProcessLib(NuberoProcessLibController* controller = nullptr);
  ~NuberoProcessLib();
  NuberoProcessLib(const NuberoProcessLib&) = delete;
  NuberoProcessLib& operator=(const NuberoProcessLib&) = delete;

  // The executable, then the arguments; with the argument-file form the last one is that file.
  void setArguments(std::vector<std::string> args);
  std::vector<std::string> arguments() const;
  void setEnvironment(std::map<std::string, std::string> env) { environment_ = std::move(env); }
  // Variables of the daemon's environment the engine does not get.
  void setRemovedEnvironment(std::vector<std::string> names) { removedEnvironment_ = std::move(names); }
  void setWorkingDirectory(std::string dir) { workingDirectory_ = std::move(dir); }
  void setFinishCall(bool call) { shouldCallFinish_ = call; }
  void setOutDataText(std::string path) { mOutDataFilePath_ = std::move(path); }
  void setErrorDataText(std::string path) { mErrorDataFilePath_ = std::move(path); }
  void setArgDataText(std::string path) { mArgDataFilePath_ = std::move(path); }
  void setServerName(std::string name) { serverName_ = std::move(name); }
  void setServerIP(std::string address) { serverIP_ = std::move(address); }
  void setIsUtf8Commnd(bool on) { mIsUtf8CommandArg_ = on; }
  void setIsCancelled(bool cancelled) { isCancelled_ = cancelled; }
  void setTimings(const EngineRunTimings& t) { timings_ = t; }
  // The engine of a local run runs as its account (see EngineRunAccount.h); none: as the daemon.
  void setEngineAccount(std::shared_ptr<EngineRunAccount> account) { engineAccount_ = std::move(account); }
  // Files root keeps where the engine of an account's run cannot look (the cancel flag, the
  // bandwidth file), each paired with its copy in the engine's own folder: copied before the start
  // and again whenever the original changes while the engine runs.
  void setMirroredFiles(std::vector<std::pair<std::string, std::string>> files) { mirrored_ = std::move(files); }

  void startProcess();
  bool isRunning() const { return isOperationRunning_.load(); }
  void stopProcess();
  void stopProcessForRestore() { stopProcess(); }
  void stopProcessForDedup();
  // Blocks until the run (reruns included) is over; never from a callback.
  void waitUntilExit();
  int terminationStatus() const { return terminationStatus_.load(); }

  // Caller's bookkeeping.
  double cumulativeSizeForSession = 0;
  double cumulativeSizeTillPrevSession = 0;
  double cumalativeIncrimaentalSkipSize = 0;
  double cumulativeIncrimaentalSkipSizeTillPrevSession = 0;

 private:
  void run();
  bool stop(bool sendCleanUp);
  bool prepareAccountRun(platform::ProcessOptions& options, std::string* why);
  void mirrorFiles();
  // The edited arguments for a rerun; empty when none is due.
  std::vector<std::string> rerunArguments(bool dns) const;

  NuberoProcessLibController* controller_;
  std::shared_ptr<EngineRunAccount> engineAccount_;
  std::vector<std::pair<std::string, std::string>> mirrored_;
  std::vector<std::optional<std::string>> mirroredText_;  // what each copy holds, run thread only
  mutable std::mutex mutex_;
  std::vector<std::string> arguments_;
  std::map<std::string, std::string> environment_;
  std::vector<std::string> removedEnvironment_;
  std::string workingDirectory_;
  std::string mOutDataFilePath_;
  std::string mErrorDataFilePath_;
  std::string mArgDataFilePath_;
  std::string serverName_;
  std::string serverIP_;
  bool mIsUtf8CommandArg_ = false;
  std::atomic<bool> isCancelled_{false};
  std::atomic<bool> shouldCallFinish_{true};
  EngineRunTimings timings_;
  std::atomic<bool> isOperationRunning_{false};
  std::atomic<int> terminationStatus_{0};
  platform::Process* task_ = nullptr;  // guarded by mutex_
  std::thread thread_;
  const int wakeFd_;  // readable after a stop, until the next startProcess()
};
