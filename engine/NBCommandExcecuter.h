#pragma once
// Runs one auxiliary engine command (a listing, search, checksum run, deletion, sync check...)
// with pipes on its standard output and error, and reruns it after network and name-resolution
// errors (at most 3 reruns per call: "--port=4437" in place of the port option, and after a
// failed name lookup the server's address in place of its name).
//
// excecute() is synchronous: it returns the output text of the last run and its error text, and
// publishes each launch's process id at once so another thread can stop it. Output passes on as
// the bytes the command wrote (names in it are bytes, UTF-8 or not), never dropped.
//
// performAsynchronousExecutionFor() returns at once; a reading thread of the runner collects
// both streams (types 1 and 2 spill whole lines into listing files in the listing folder and
// send readOutPut), and qarnTaskFinished comes as soon as both streams have ended, exactly once per
// call, also after stopProcess(). The delegate's callbacks come on that reading thread; outStr()
// and errorStr() may be read from any thread. One run at a time per runner.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "engine/EngineRunTimings.h"

namespace platform {
class Process;
}

class NBCommandExcecuter;
class EngineSecretFiles;

class NBCommandDelegate {
 public:
  virtual ~NBCommandDelegate() = default;
  virtual void getOutput(const std::string&) {}
  virtual void getError(const std::string&) {}
  virtual void onTaskCompletion() {}
  // An asynchronous run is over; outStr() and errorStr() hold what is left of it.
  virtual void qarnTaskFinished(NBCommandExcecuter&) {}
  // A listing file was written in the listing folder (types 1 and 2); the delegate reads and
  // removes it.
  virtual void readOutPut(NBCommandExcecuter&) {}
};

class NBCommandExcecuter {
 public:
  static constexpr std::size_t kListingFlushThreshold = 51199;  // characters (UTF-16 units)

  NBCommandExcecuter();
  ~NBCommandExcecuter();  // stops a run that still goes and waits for its thread
  NBCommandExcecuter(const NBCommandExcecuter&) = delete;
  NBCommandExcecuter& operator=(const NBCommandExcecuter&) = delete;

  void setCommandString(std::string path) { commandString_ = std::move(path); }
  const std::string& commandString() const { return commandString_; }
  void setCommandArguments(std::vector<std::string> args);
  std::vector<std::string> commandArguments() const;
  void setQarnServerIP(std::string name) { QarnServerIP_ = std::move(name); }
  // An account of the rsync protocol: a rerun keeps its port option (EngineRerunRules).
  void setRsyncProtocol(bool v) { rsyncProtocol_ = v; }
  void setServerIP(std::string address) { serverIP_ = std::move(address); }
  // Added to the child's environment only (an rsync-protocol run's RSYNC_PASSWORD).
  void setExtraEnvironment(std::map<std::string, std::string> env) { extraEnvironment_ = std::move(env); }
  // Kept for the caller; never passed to the engine.
  void setPassword(std::string password) { mPasswordStr_ = std::move(password); }
  const std::string& password() const { return mPasswordStr_; }
  void setDelegate(NBCommandDelegate* d) { nbCmdDelegate_ = d; }
  void shouldShowprogress(bool show) { showProgress_ = show; }
  void setListingPath(const std::string& folder) { listingFolderPath_ = folder; }
  const std::string& listingFolderPath() const { return listingFolderPath_; }
  void setTimings(const EngineRunTimings& t) { timings_ = t; }
  // Folders root opened for the command, which gets them as descriptors 3, 4, ... (see
  // platform::passedDescriptorPath); the caller keeps them open while the command runs.
  void setPassedDescriptors(std::vector<int> fds) { passed_ = std::move(fds); }

  // Synchronous runs. `errorText` receives the last run's error text when it wrote any; `pid`,
  // when given, each launch's process id (0 after the end).
  std::string excecute(std::string* errorText = nullptr, std::atomic<pid_t>* pid = nullptr);
  std::string excecuteForDelete(std::string* errorText = nullptr, std::atomic<pid_t>* pid = nullptr) {
    return excecute(errorText, pid);
  }

  void performAsynchronousExecutionFor(int executerType, const std::string& folder);
  std::string outStr() const;
  std::string errorStr() const;
  // The path of the listing file the last readOutPut announced.
  std::string lastListingFile() const;

  // SIGTERM to the running command; an asynchronous run then ends without a rerun.
  void stopProcess();
  // SIGTERM only: an asynchronous run ends as usual, reruns included.
  void stopProcessForRestore();
  bool isRunning() const;
  // The exit status of the last launch of an asynchronous run; none when it could not start or
  // did not exit normally (stopped by a signal).
  std::optional<int> lastExitCode() const;

 private:
  // The edited arguments for a rerun; empty when none is due.
  std::vector<std::string> rerunArguments(const std::string& errorText, bool lastIsRemote) const;
  // The arguments of one launch. A proxy password among them sends them all through an
  // owner-only "--utf8-cmd=" file, so that it never shows in the process list; false, with
  // `why`, when that file cannot be written.
  bool launchArguments(std::vector<std::string>& arguments, std::string* why);
  void asynchronousRun(int executerType);
  void wrireOutStrIntoFile();
  std::string listingFileName();

  std::string commandString_;
  std::vector<int> passed_;
  mutable std::mutex mutex_;
  std::vector<std::string> commandArguments_;
  std::string QarnServerIP_;
  bool rsyncProtocol_ = false;
  std::string serverIP_;
  std::string mPasswordStr_;
  std::map<std::string, std::string> extraEnvironment_;
  std::unique_ptr<EngineSecretFiles> argumentFiles_;  // of the current launch
  NBCommandDelegate* nbCmdDelegate_ = nullptr;
  bool showProgress_ = false;
  std::string listingFolderPath_;
  EngineRunTimings timings_;
  int executerType_ = 0;
  int retryCount_ = 0;
  std::string outStr_;
  std::size_t outStrUnits_ = 0;
  std::string errorStr_;
  std::optional<int> lastExitCode_;
  std::string lastListingFile_;
  std::string lastListingName_;
  int listingSuffix_ = 0;
  platform::Process* task_ = nullptr;  // the running process, guarded by mutex_
  std::atomic<bool> stopped_{false};
  std::thread reader_;
};
