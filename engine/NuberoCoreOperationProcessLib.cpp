#include "engine/NuberoCoreOperationProcessLib.h"

#include <csignal>
#include <thread>

#include "foundation/HVUtility.h"
#include "platform/Process.h"

NuberoCoreOperationProcessLib::NuberoCoreOperationProcessLib() = default;

NuberoCoreOperationProcessLib::~NuberoCoreOperationProcessLib() {
  std::lock_guard lock(mutex_);
  if (task_) task_->kill(SIGKILL);
}

void NuberoCoreOperationProcessLib::pause() {
  if (operationDelegate_ && operationDelegate_->taskCancelledDuringExecution()) return;
  std::this_thread::sleep_for(timings_.finishPause);
}

void NuberoCoreOperationProcessLib::startProcess() {
  streamSting_.clear();
  outputCarry_.clear();
  errorCarry_.clear();
  platform::ProcessOptions options;
  if (!arguments_.empty()) {
    options.executable = arguments_.front();
    options.arguments.assign(arguments_.begin() + 1, arguments_.end());
  }
  options.extraEnvironment = environment_;
  options.workingDirectory = workingDirectory_;
  options.standardOutput = platform::ProcessOutput::null();
  options.standardError = platform::ProcessOutput::null();

  platform::Process* process = nullptr;
  {
    std::lock_guard lock(mutex_);
    isOperationRunning_ = true;
    terminationStatus_ = 0;
    launchError_.clear();
    if (stopRequested_) {
      launchError_ = "stopped before launch";
      terminationStatus_ = -1;
    } else if (arguments_.empty()) {
      launchError_ = "no command line";
      terminationStatus_ = -1;
    } else {
      std::string why;
      task_ = platform::Process::spawn(options, &why);
      if (task_) {
        processId_ = task_->pid();
        process = task_.get();
      } else {
        launchError_ = why.empty() ? "the engine could not be started" : why;
        terminationStatus_ = -1;
      }
    }
  }

  if (process) {
    // The process object stays until completeTask, so a concurrent stop never signals a pid
    // that might have been reused.
    while (!process->wait(timings_.readInterval)) readData();
    {
      std::lock_guard lock(mutex_);
      if (auto code = process->exitCode()) terminationStatus_ = *code;
      else if (auto sig = process->termSignal()) terminationStatus_ = *sig;
    }
    pause();
    // End of a run: read once more, and a second time when bytes are still carried.
    readData();
    if (outputCarry_.hasCarry() || errorCarry_.hasCarry()) readData();
  }
  readOutputFile(true);
  completeTask();
}

void NuberoCoreOperationProcessLib::readData() {
  readErrorFile();
  readOutputFile(false);
}

void NuberoCoreOperationProcessLib::readErrorFile() {
  std::string bytes = fileErrorHandle_.readNew(errorDataFilePath_);
  if (bytes.empty()) return;
  // A character cut by the read waits for the next one, as on the output stream.
  std::optional<std::string> text = errorCarry_.decode(bytes);
  if (text && !text->empty() && operationDelegate_) operationDelegate_->taskDidReceiveError(*text, *this);
}

void NuberoCoreOperationProcessLib::readOutputFile(bool final) {
  std::string text;
  if (final) {
    std::string error = errorCarry_.flush();
    if (!error.empty() && operationDelegate_) operationDelegate_->taskDidReceiveError(error, *this);
    // What is still carried, then the last line even without its line end.
    text = outputCarry_.flush();
    std::string lines = streamSting_.take(text);
    lines += streamSting_.takeLastLine();
    if (!lines.empty() && operationDelegate_) operationDelegate_->taskDidReceiveData(lines, *this);
    return;
  }
  std::string bytes = fileHandle_.readNew(outDataFilePath_);
  if (bytes.empty()) return;
  std::optional<std::string> decoded = outputCarry_.decode(bytes);
  if (!decoded || decoded->empty()) return;
  std::string lines = streamSting_.take(*decoded);
  if (!lines.empty() && operationDelegate_) operationDelegate_->taskDidReceiveData(lines, *this);
}

void NuberoCoreOperationProcessLib::completeTask() {
  fileHandle_.close();
  fileErrorHandle_.close();
  bool launched;
  {
    std::lock_guard lock(mutex_);
    launched = task_ != nullptr;
    task_.reset();
  }
  if (launched) pause();
  {
    std::lock_guard lock(mutex_);
    isOperationRunning_ = false;
  }
  arguments_.clear();
  workingDirectory_.clear();
  outputCarry_.clear();
  errorCarry_.clear();
  streamSting_.clear();
  if (!HVUtility::shouldRetainCoreOperationFiles()) {
    HVUtility::removeFile(outDataFilePath_);
    HVUtility::removeFile(errorDataFilePath_);
  }
  if (operationDelegate_) operationDelegate_->taskDidFinishedForEngine(*this);
}

void NuberoCoreOperationProcessLib::stopProcess() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  // kill() is the one operation another thread may call during wait(); it does nothing once the
  // engine has been reaped.
  if (task_) task_->kill(SIGKILL);
}

bool NuberoCoreOperationProcessLib::isRunning() const {
  std::lock_guard lock(mutex_);
  return isOperationRunning_;
}

int NuberoCoreOperationProcessLib::terminationStatus() const {
  std::lock_guard lock(mutex_);
  return terminationStatus_;
}

pid_t NuberoCoreOperationProcessLib::processId() const {
  std::lock_guard lock(mutex_);
  return processId_;
}

std::string NuberoCoreOperationProcessLib::launchError() const {
  std::lock_guard lock(mutex_);
  return launchError_;
}
