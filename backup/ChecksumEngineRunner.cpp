#include "backup/ChecksumEngineRunner.h"

#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace text = platform::text;

bool ProcessChecksumEngineRunner::carriesSecret(const std::string& argument) {
  if (!text::startsWith(argument, "--proxy=")) return false;
  // "--proxy=user:password@host:port": a password stands before the last "@".
  const std::string value = argument.substr(8);
  const std::size_t at = value.rfind('@');
  if (at == std::string::npos) return false;
  const std::size_t colon = value.find(':');
  return colon != std::string::npos && colon < at && colon + 1 < at;
}

ChecksumRunResult ProcessChecksumEngineRunner::run(const ChecksumRunRequest& request) {
  ChecksumRunResult result;
  platform::ProcessOptions options;
  options.executable = request.executable;
  bool secret = false;
  for (const std::string& a : request.arguments) secret = secret || carriesSecret(a);
  if (secret) {
    if (request.runFolder.empty()) return result;
    const std::string argFile = text::appendingPathComponent(request.runFolder, "arguments.txt");
    if (!platform::fileio::atomicWrite(argFile, text::join(request.arguments, "\n"), 0600)) return result;
    options.arguments = {"--utf8-cmd=" + argFile};
  } else {
    options.arguments = request.arguments;
  }
  for (const auto& [k, v] : request.environment) options.extraEnvironment[k] = v;
  options.standardOutput = platform::ProcessOutput::pipe();
  options.standardError = platform::ProcessOutput::pipe();
  std::unique_ptr<platform::Process> child;
  {
    std::lock_guard lock(mutex_);
    if (stopRequested_) {
      stopRequested_ = false;
      return result;
    }
    child = platform::Process::spawn(options);
    if (!child) return result;
    running_ = child.get();
  }
  result.started = true;
  child->wait();
  {
    std::lock_guard lock(mutex_);
    running_ = nullptr;
    stopRequested_ = false;
  }
  result.exitCode = child->exitCode().value_or(-1);
  result.standardOutput = child->standardOutput();
  result.standardError = child->standardError();
  return result;
}

bool ProcessChecksumEngineRunner::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

void ProcessChecksumEngineRunner::stopProcess() {
  std::lock_guard lock(mutex_);
  if (running_) running_->kill(9);
  else stopRequested_ = true;
}
