#include "engine/NuberoCoreOperationProcessLib.h"

#include <csignal>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

#include "engine/EngineOutputWatch.h"
#include "engine/EngineRunAccount.h"
#include "foundation/utility/HVUtility.h"
#include "platform/Process.h"

NuberoCoreOperationProcessLib::NuberoCoreOperationProcessLib()
    : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NuberoCoreOperationProcessLib::~NuberoCoreOperationProcessLib() {
  {
    std::lock_guard lock(mutex_);
    if (task_) task_->kill(SIGKILL);
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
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
  options.endWithParent = true;  // an engine never outlives the daemon that started it

  // Watching begins before the launch, so the engine's first open of each file is seen.
  EngineOutputWatch watch({outDataFilePath_, errorDataFilePath_}, wakeFd_);
  platform::Process* process = nullptr;
  {
    std::lock_guard lock(mutex_);
    isOperationRunning_ = true;
    terminationStatus_ = 0;
    exited_ = false;
    launchError_.clear();
    if (stopRequested_) {
      launchError_ = "stopped before launch";
      terminationStatus_ = -1;
    } else if (arguments_.empty()) {
      launchError_ = "no command line";
      terminationStatus_ = -1;
    } else {
      std::string why;
      if (!engineAccount_ || engineAccount_->prepare(options, &why)) task_ = platform::Process::spawn(options, &why);
      if (task_) {
        processId_ = task_->pid();
        process = task_.get();
        if (held_) signalEngine(SIGSTOP);
      } else {
        launchError_ = why.empty() ? "the engine could not be started" : why;
        terminationStatus_ = -1;
      }
    }
  }

  if (process) {
    // The process object stays until completeTask, so a concurrent stop never signals a pid
    // that might have been reused. Output is read as it is written.
    auto readChanged = [&] {
      const unsigned changed = watch.takeChanged();
      readData((changed & 2) != 0, (changed & 1) != 0);
    };
    watch.waitForExit(*process, timings_.readInterval, readChanged,
                      [this]() -> std::optional<std::chrono::steady_clock::time_point> {
                        if (heldError_.empty()) return std::nullopt;
                        return heldSince_ + timings_.readInterval;
                      });
    {
      std::lock_guard lock(mutex_);
      if (auto code = process->exitCode()) terminationStatus_ = *code;
      else if (auto sig = process->termSignal()) terminationStatus_ = *sig;
      exited_ = true;
    }
    // What the engine wrote is all in the files now. A process it left behind holding one of
    // them may still add to it: that is read as it comes, until the last such holder has closed
    // the file (at most twice the finish pause). A stopped run waits for nothing.
    const bool stopped = operationDelegate_ && operationDelegate_->taskCancelledDuringExecution();
    if (!stopped)
      watch.readLateOutput(2 * timings_.finishPause,
                           [this] { return int(fileHandle_.isOpen()) + int(fileErrorHandle_.isOpen()); },
                           readChanged);
    // End of a run: read to the end, and a second time when bytes are still carried.
    readData();
    if (outputCarry_.hasCarry() || errorCarry_.hasCarry()) readData();
  }
  readOutputFile(true);
  completeTask();
}

void NuberoCoreOperationProcessLib::readData(bool error, bool output) {
  // Held error text is handed on when its time has come, whether or not the file changed.
  if (error || !heldError_.empty()) readErrorFile();
  if (output) readOutputFile(false);
}

void NuberoCoreOperationProcessLib::readErrorFile() {
  std::string bytes = fileErrorHandle_.readNew(errorDataFilePath_);
  if (!bytes.empty()) {
    // A character cut by the read waits for the next one, as on the output stream.
    std::optional<std::string> text = errorCarry_.decode(bytes);
    if (text && !text->empty()) {
      if (heldError_.empty()) heldSince_ = std::chrono::steady_clock::now();
      heldError_ += *text;
    }
  }
  // Error text is judged by whether the engine still runs: what it writes just before it ends
  // (a run that failed) is handed on with its exit status, so it waits up to one read interval
  // for the exit. Output is not held meanwhile.
  if (heldError_.empty()) return;
  bool exited;
  {
    std::lock_guard lock(mutex_);
    exited = exited_ || !task_;
  }
  if (!exited && std::chrono::steady_clock::now() < heldSince_ + timings_.readInterval) return;
  std::string text = std::move(heldError_);
  heldError_.clear();
  if (operationDelegate_) operationDelegate_->taskDidReceiveError(text, *this);
}

void NuberoCoreOperationProcessLib::readOutputFile(bool final) {
  std::string text;
  if (final) {
    std::string error = std::move(heldError_) + errorCarry_.flush();
    heldError_.clear();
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
  {
    std::lock_guard lock(mutex_);
    task_.reset();
  }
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

void NuberoCoreOperationProcessLib::hold(bool on) {
  std::lock_guard lock(mutex_);
  if (held_ == on) return;
  held_ = on;
  if (task_ && !exited_) signalEngine(on ? SIGSTOP : SIGCONT);
}

void NuberoCoreOperationProcessLib::signalEngine(int signal) {
  // The engine's own children (its transfer program) are held with it when it leads its group.
  const pid_t pid = task_->pid();
  if (pid > 0 && ::getpgid(pid) == pid && ::kill(-pid, signal) == 0) return;
  task_->kill(signal);
}

void NuberoCoreOperationProcessLib::stopProcess() {
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  // kill() is the one operation another thread may call during wait(); it does nothing once the
  // engine has been reaped.
  if (task_) task_->kill(SIGKILL);
  // A held group would keep its other processes stopped with the end they were sent.
  if (task_ && held_ && !exited_) signalEngine(SIGCONT);
  // Ends a wait for late output (the descriptor stays readable: a stopped runner waits no more).
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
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
