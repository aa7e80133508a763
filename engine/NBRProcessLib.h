#pragma once
// Runs a program (the engine, or another command-line tool) with pipes on its standard output
// and error: whole output lines go to updateProgress as they arrive, error text to getError as
// read, each stream with its own UTF-8 carry; at the end the text still held (a last line without
// its line end, a character cut short) is handed on as bytes is handed on, then processFinishedOfEngine follows
// at once, exactly once per startProcess(). A program that cannot be started (no pipe,
// no executable) is reported through getError and still ends with processFinishedOfEngine. No
// reruns.
//
// The callbacks come on the runner's reading thread, one at a time; stopProcess() may be called
// from any thread (signal 9; what is already in the pipes is still handed on). The destructor
// kills a program that still runs and waits for the thread.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineRunTimings.h"

namespace platform {
class Process;
}

class NBRProcessLib;

class NBRProcessLibController {
 public:
  virtual ~NBRProcessLibController() = default;
  virtual void updateProgress(const std::string& text, NBRProcessLib& runner) = 0;
  virtual void getError(const std::string& text, NBRProcessLib& runner) = 0;
  virtual void processStartedOfEngine(NBRProcessLib&) {}
  virtual void processFinishedOfEngine(NBRProcessLib& runner) = 0;
};

class NBRProcessLib {
 public:
  explicit NBRProcessLib(NBRProcessLibController* controller = nullptr);
  ~NBRProcessLib();
  NBRProcessLib(const NBRProcessLib&) = delete;
  NBRProcessLib& operator=(const NBRProcessLib&) = delete;

  // The executable, then its arguments.
  void setArguments(std::vector<std::string> args) { arguments_ = std::move(args); }
  void setEnvironment(std::map<std::string, std::string> env) { environment_ = std::move(env); }
  void setWorkingDirectory(std::string dir) { workingDirectory_ = std::move(dir); }
  void setFinishCall(bool call) { shouldCallFinish_ = call; }
  void setTimings(const EngineRunTimings& t) { timings_ = t; }

  void startProcess();
  bool isRunning() const { return isOperationRunning_.load(); }
  void stopProcess();
  void stopProcessForRestore() { stopProcess(); }
  // Holds (true) or continues (false) the running program where it stands, with the helpers it
  // started when it leads their process group: the same transfer goes on after a hold.
  void suspend(bool hold);
  // Blocks until the run is over; never from a callback.
  void waitUntilExit();
  int terminationStatus() const { return terminationStatus_.load(); }

  double cumulativeSizeForSession = 0;
  double cumulativeSizeTillPrevSession = 0;
  double cumalativeIncrimaentalSkipSize = 0;
  double cumulativeIncrimaentalSkipSizeTillPrevSession = 0;

 private:
  void run(std::vector<std::string> args);

  NBRProcessLibController* controller_;
  std::vector<std::string> arguments_;
  std::map<std::string, std::string> environment_;
  std::string workingDirectory_;
  std::atomic<bool> shouldCallFinish_{true};
  EngineRunTimings timings_;
  std::atomic<bool> isOperationRunning_{false};
  std::atomic<int> terminationStatus_{0};
  std::mutex mutex_;
  platform::Process* task_ = nullptr;  // guarded by mutex_
  std::thread thread_;
};
