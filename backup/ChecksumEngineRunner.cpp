#include "backup/ChecksumEngineRunner.h"

#include "engine/NBCommandExcecuter.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace text = platform::text;

ProcessChecksumEngineRunner::ProcessChecksumEngineRunner() : command_(std::make_unique<NBCommandExcecuter>()) {}
ProcessChecksumEngineRunner::~ProcessChecksumEngineRunner() = default;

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
  bool secret = false;
  for (const std::string& a : request.arguments) secret = secret || carriesSecret(a);
  std::vector<std::string> arguments = request.arguments;
  if (secret) {
    if (request.runFolder.empty()) return result;
    const std::string argFile = text::appendingPathComponent(request.runFolder, "arguments.txt");
    if (!platform::fileio::atomicWrite(argFile, text::join(request.arguments, "\n"), 0600)) return result;
    arguments = {"--utf8-cmd=" + argFile};
  }
  command_->setCommandString(request.executable);
  command_->setCommandArguments(std::move(arguments));
  command_->shouldShowprogress(false);
  std::string errorText;
  result.standardOutput = command_->excecute(&errorText);
  result.standardError = std::move(errorText);
  result.started = true;
  return result;
}

bool ProcessChecksumEngineRunner::isRunning() const { return command_->isRunning(); }

void ProcessChecksumEngineRunner::stopProcess() { command_->stopProcess(); }
