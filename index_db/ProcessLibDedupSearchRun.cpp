#include "index_db/ProcessLibDedupSearchRun.h"

ProcessLibDedupSearchRun::ProcessLibDedupSearchRun() : runner_(std::make_unique<NuberoProcessLib>(this)) {}

ProcessLibDedupSearchRun::~ProcessLibDedupSearchRun() { runner_.reset(); }

void ProcessLibDedupSearchRun::start(const Command& command, Delegate& delegate) {
  delegate_ = &delegate;
  runner_->setArguments(command.arguments);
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
