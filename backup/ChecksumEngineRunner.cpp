#include "backup/ChecksumEngineRunner.h"

#include "engine/EngineSecretFiles.h"
#include "engine/NBCommandExcecuter.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace text = platform::text;

ProcessChecksumEngineRunner::ProcessChecksumEngineRunner() : command_(std::make_unique<NBCommandExcecuter>()) {}
ProcessChecksumEngineRunner::~ProcessChecksumEngineRunner() = default;

ChecksumRunResult ProcessChecksumEngineRunner::run(const ChecksumRunRequest& request) {
  ChecksumRunResult result;
  bool secret = false;
  for (const std::string& a : request.arguments) secret = secret || proxyOptionCarriesPassword(a);
  std::vector<std::string> arguments = request.arguments;
  if (secret) {
    if (request.runFolder.empty()) return result;
    const std::string argFile = text::appendingPathComponent(request.runFolder, "arguments.txt");
    if (!argumentsFitOnePerLine(request.arguments) ||
        !platform::fileio::atomicWrite(argFile, text::join(request.arguments, "\n"), 0600))
      return result;
    arguments = {"--utf8-cmd=" + argFile};
  }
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
