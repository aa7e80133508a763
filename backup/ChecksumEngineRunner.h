#pragma once
// What a checksum run hands the transfer engine and what it gets back, and the runner that
// starts the engine for it through the engine's command runner (argument lists, never a shell;
// reruns after network and name-lookup errors).
// An argument that carries
// a secret (the proxy option with a password) never goes on the command line: the command runner
// then puts the whole argument list into a 0600 argument file of the root-only engine secrets
// folder, gives the engine "--utf8-cmd=<file>" alone and removes the file after the run (a rerun
// writes its edited list afresh). run() blocks until the engine has exited; stop() may be called from
// another thread while run() waits and kills the engine.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class NBCommandExcecuter;

struct ChecksumRunRequest {
  std::string executable;
  std::vector<std::string> arguments;
  std::string runFolder;  // root-only folder of this run
};

struct ChecksumRunResult {
  bool started = false;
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
  ProcessChecksumEngineRunner();
  ~ProcessChecksumEngineRunner() override;
  ChecksumRunResult run(const ChecksumRunRequest& request) override;
  bool isRunning() const override;
  void stopProcess() override;

 private:
  std::unique_ptr<NBCommandExcecuter> command_;
};
