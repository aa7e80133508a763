#pragma once
// What a checksum run hands the transfer engine and what it gets back, and the runner that
// starts the engine as a child process for it.
//
// The runner starts the engine from an argument list (never a shell). An argument that carries
// a secret (the proxy option with a password) never goes on the command line: the whole
// argument list then goes into a 0600 argument file in the run's own folder and the engine gets
// "--utf8-cmd=<file>" alone. run() blocks until the engine has exited; stop() may be called from
// another thread while run() waits and kills the engine.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
class Process;
}

struct ChecksumRunRequest {
  std::string executable;
  std::vector<std::string> arguments;
  std::string runFolder;  // root-only folder of this run (argument file)
  std::vector<std::pair<std::string, std::string>> environment;  // added to the engine's own environment
};

struct ChecksumRunResult {
  bool started = false;
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;  // what the engine wrote to its standard error
};

class ChecksumEngineRunner {
 public:
  virtual ~ChecksumEngineRunner() = default;
  virtual ChecksumRunResult run(const ChecksumRunRequest& request) = 0;
  virtual bool isRunning() const = 0;
  virtual void stopProcess() = 0;
};

class ProcessChecksumEngineRunner : public ChecksumEngineRunner {
 public:
  ChecksumRunResult run(const ChecksumRunRequest& request) override;
  bool isRunning() const override;
  void stopProcess() override;
  // True when the argument must not be seen in the process list.
  static bool carriesSecret(const std::string& argument);

 private:
  mutable std::mutex mutex_;
  platform::Process* running_ = nullptr;
  bool stopRequested_ = false;
};
