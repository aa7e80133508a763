#include "index_db/ProcessLibDedupSearchRun.h"

#include "engine/EngineSecretFiles.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

ProcessLibDedupSearchRun::ProcessLibDedupSearchRun() : runner_(std::make_unique<NuberoProcessLib>(this)) {}

ProcessLibDedupSearchRun::~ProcessLibDedupSearchRun() { runner_.reset(); }

void ProcessLibDedupSearchRun::start(const Command& command, Delegate& delegate) {
  delegate_ = &delegate;
  std::vector<std::string> arguments = command.arguments;
  bool secret = false;
  for (const std::string& a : arguments) secret = secret || proxyOptionCarriesPassword(a);
  runner_->setIsUtf8Commnd(false);
  runner_->setArgDataText({});
  if (secret && arguments.size() >= 2) {
    // The proxy password must not show in the process list: the options go in a file of the
    // run's root-only secret folder, and the runner removes it after the run.
    const std::string argFile = platform::text::appendingPathComponent(command.secretFolder, "arguments.txt");
    const std::vector<std::string> options(arguments.begin() + 1, arguments.end());
    if (command.secretFolder.empty() || !argumentsFitOnePerLine(options) ||
        !platform::fileio::atomicWrite(argFile, platform::text::join(options, "\n"), 0600)) {
      if (delegate_) delegate_->getError("The engine options could not be written");
      delegate_ = nullptr;
      return;
    }
    arguments.push_back(argFile);
    runner_->setIsUtf8Commnd(true);
    runner_->setArgDataText(argFile);
  }
  runner_->setArguments(std::move(arguments));
  runner_->setOutDataText(command.outputFile);
  runner_->setErrorDataText(command.errorFile);
  runner_->setServerName(command.serverName);
  runner_->setServerIP(command.serverIP);
  runner_->setFinishCall(true);
  runner_->startProcess();
  runner_->waitUntilExit();
  delegate_ = nullptr;
}

bool ProcessLibDedupSearchRun::isRunning() const { return runner_->isRunning(); }

void ProcessLibDedupSearchRun::stop() {
  runner_->setFinishCall(true);
  runner_->stopProcessForRestore();
}

void ProcessLibDedupSearchRun::updateProgress(const std::string& text, NuberoProcessLib&) {
  if (delegate_) delegate_->updateProgress(text);
}

void ProcessLibDedupSearchRun::getError(const std::string& text, NuberoProcessLib&) {
  if (delegate_) delegate_->getError(text);
}

void ProcessLibDedupSearchRun::processFinishedOfEngine(NuberoProcessLib&) {}
