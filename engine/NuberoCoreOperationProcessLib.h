#pragma once
// Runs the transfer engine once for a core engine run (a backup, restore or link piece) and
// reads what it writes into its output and error files while it runs.
//
// startProcess() runs the whole run on the calling thread and returns when it is over: it
// launches the engine and, whenever the engine writes (file events; every readInterval where
// there are none), reads the error file and then the output file and hands new whole output lines
// to the delegate at once, and new error text once the engine has exited or readInterval after
// it was read, whichever comes first, so that the error parser sees whether the engine still ran
// (each stream with its own carry for a character cut by a read; bytes pass on unchanged). When the engine exits it reads both files to their end at once,
// and as long as a process the engine left behind still holds one of them open (at most
// 2 x finishPause), what that process adds; then a last output line without a line end is handed
// on too, both files are removed unless core-operation files are retained, and the run ends with
// taskDidFinishedForEngine. The parsers run inside the data callbacks, so every line has been
// parsed before the finish callback. Every callback comes on that thread. An engine that cannot
// be launched ends the run the same way, at once, with launchError() saying why.
//
// stopProcess() may be called from any thread: it kills (signal 9) an engine that still runs,
// or keeps one from being launched. A runner is used for one run at a time; the engine run
// starts its reruns on the same runner after the previous run has returned.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "engine/EngineRunTimings.h"
#include "engine/EngineTextDecoder.h"

namespace platform {
class Process;
}

class EngineRunAccount;
class NuberoCoreOperationProcessLib;

class NuberoCoreOperationProcessLibProtocol {
 public:
  virtual ~NuberoCoreOperationProcessLibProtocol() = default;
  // One or more whole output lines, each ended by "\n".
  virtual void taskDidReceiveData(const std::string& text, NuberoCoreOperationProcessLib& runner) = 0;
  // New error text as read, not cut into lines.
  virtual void taskDidReceiveError(const std::string& text, NuberoCoreOperationProcessLib& runner) = 0;
  virtual void taskDidFinishedForEngine(NuberoCoreOperationProcessLib& runner) = 0;
  // Asked after the exit: true when the run was stopped (it then waits for no late output).
  virtual bool taskCancelledDuringExecution() = 0;
};

class NuberoCoreOperationProcessLib {
 public:
  NuberoCoreOperationProcessLib();
  ~NuberoCoreOperationProcessLib();
  NuberoCoreOperationProcessLib(const NuberoCoreOperationProcessLib&) = delete;
  NuberoCoreOperationProcessLib& operator=(const NuberoCoreOperationProcessLib&) = delete;

  void setOperationDelegate(NuberoCoreOperationProcessLibProtocol* d) { operationDelegate_ = d; }
  // Element 0 is the executable.
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  const std::vector<std::string>& arguments() const { return arguments_; }
  // Added to the daemon's environment for the engine only.
  void setEnvironment(std::map<std::string, std::string> environment) { environment_ = std::move(environment); }
  void setWorkingDirectory(std::string dir) { workingDirectory_ = std::move(dir); }
  void setOutDataFilePath(std::string path) { outDataFilePath_ = std::move(path); }
  void setErrorDataFilePath(std::string path) { errorDataFilePath_ = std::move(path); }
  const std::string& outDataFilePath() const { return outDataFilePath_; }
  const std::string& errorDataFilePath() const { return errorDataFilePath_; }
  void setTimings(const EngineRunTimings& t) { timings_ = t; }
  // The engine of a local run runs as its account (see EngineRunAccount.h); none: as the daemon.
  void setEngineAccount(std::shared_ptr<EngineRunAccount> account) { engineAccount_ = std::move(account); }

  void startProcess();
  // Holds the engine (and the processes of its group) where it stands, or lets it go on; a run
  // started while held is held from its launch. Any thread.
  void hold(bool on);
  void stopProcess();
  bool isRunning() const;
  // 0 while the engine runs; its exit status (or the signal that ended it) after; -1 when the
  // last run could not launch it.
  int terminationStatus() const;
  pid_t processId() const;
  // Why the last run could not launch the engine; "" when it could.
  std::string launchError() const;

 private:
  // Reads the error file and then the output file (those that may have changed).
  void readData(bool error = true, bool output = true);
  void readErrorFile();
  void readOutputFile(bool final);
  void completeTask();
  void signalEngine(int signal);  // under mutex_, while the engine is not reaped

  NuberoCoreOperationProcessLibProtocol* operationDelegate_ = nullptr;
  std::vector<std::string> arguments_;
  std::map<std::string, std::string> environment_;
  std::string workingDirectory_;
  std::string outDataFilePath_;
  std::string errorDataFilePath_;
  EngineRunTimings timings_;
  std::shared_ptr<EngineRunAccount> engineAccount_;

  enginetext::IncrementalFileReader fileHandle_;
  enginetext::IncrementalFileReader fileErrorHandle_;
  enginetext::CarryDecoder outputCarry_;
  enginetext::CarryDecoder errorCarry_;
  enginetext::LineSplitter streamSting_;
  std::string heldError_;  // error text read while the engine ran, not yet handed on
  std::chrono::steady_clock::time_point heldSince_;

  mutable std::mutex mutex_;  // guards the process, the status and the stop flag
  std::unique_ptr<platform::Process> task_;
  pid_t processId_ = 0;
  int terminationStatus_ = 0;
  bool isOperationRunning_ = false;
  bool stopRequested_ = false;
  bool exited_ = false;  // the engine of the current run has been reaped
  bool held_ = false;
  std::string launchError_;
  const int wakeFd_;  // readable once stopProcess() has been called
};
