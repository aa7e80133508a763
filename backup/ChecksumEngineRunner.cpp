#include "backup/ChecksumEngineRunner.h"

#include "engine/NBCommandExcecuter.h"
#include "platform/Text.h"

namespace text = platform::text;

ProcessChecksumEngineRunner::ProcessChecksumEngineRunner() : command_(std::make_unique<NBCommandExcecuter>()) {}
ProcessChecksumEngineRunner::~ProcessChecksumEngineRunner() = default;

ChecksumRunResult ProcessChecksumEngineRunner::run(const ChecksumRunRequest& request) {
  ChecksumRunResult result;
  // A proxy password among the options is the command runner's to hide: it passes them in an
  // owner-only argument file of the root-only secrets folder, removed after each launch.
  std::vector<std::string> arguments = request.arguments;
  command_->setCommandString(request.executable);
  command_->setCommandArguments(std::move(arguments));
  command_->shouldShowprogress(false);
  std::string errorText;
  result.standardOutput = command_->excecute(&errorText);
  // The runner's own words when the engine could not be spawned at all.
  result.started = !text::startsWith(errorText, "The command could not be started");
  result.standardError = std::move(errorText);
  return result;
}

bool ProcessChecksumEngineRunner::isRunning() const { return command_->isRunning(); }

void ProcessChecksumEngineRunner::stopProcess() { command_->stopProcess(); }
