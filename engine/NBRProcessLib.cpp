/*
 * Runs one program at a time on a thread of its own and hands its output to a controller while it
 * arrives. startProcess() moves the arguments into the thread, where run() spawns, reads both
 * streams, waits and reports the end. The mutex covers only the pointer to the running process,
 * which stopProcess() and suspend() use from other threads.
 */
#include "engine/NBRProcessLib.h"

#include <csignal>
#include <unistd.h>

#include "engine/EngineTextDecoder.h"
#include "platform/Process.h"

NBRProcessLib::NBRProcessLib(NBRProcessLibController* controller) : controller_(controller) {}

NBRProcessLib::~NBRProcessLib() {
  stopProcess();
  if (thread_.joinable()) thread_.join();
}

void NBRProcessLib::startProcess() {
  if (thread_.joinable()) thread_.join();
  isOperationRunning_ = true;
  // Reset at each start, so setFinishCall(false) has an effect only when called after
  // startProcess().
  shouldCallFinish_ = true;
  // The list is used up, so it must be set again before the next start; an empty one ends with
  // status -1.
  std::vector<std::string> args = std::move(arguments_);
  arguments_.clear();
  thread_ = std::thread([this, args = std::move(args)]() mutable { run(std::move(args)); });
}

void NBRProcessLib::waitUntilExit() {
  // On the runner's own thread this returns at once instead of joining itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void NBRProcessLib::stopProcess() {
  std::lock_guard lock(mutex_);
  if (task_) task_->kill(SIGKILL);
}

void NBRProcessLib::suspend(bool hold) {
  std::lock_guard lock(mutex_);
  if (!task_) return;
  const int signal = hold ? SIGSTOP : SIGCONT;
  const pid_t pid = task_->pid();
  // A negative id signals a whole process group, so it is used only when the program leads its
  // group; otherwise the program alone is signalled.
  if (pid > 0 && ::getpgid(pid) == pid && ::kill(-pid, signal) == 0) return;
  task_->kill(signal);
}

void NBRProcessLib::run(std::vector<std::string> args) {
  platform::ProcessOptions options;
  options.endWithParent = true;  // an engine never outlives the daemon that started it
  if (!args.empty()) {
    options.executable = args.front();
    options.arguments.assign(args.begin() + 1, args.end());
  }
  options.extraEnvironment = environment_;
  options.workingDirectory = workingDirectory_;
  std::string why;
  std::unique_ptr<platform::Process> process;
  {
    // A stop that comes while the program is being started waits for it and then reaches it.
    std::lock_guard lock(mutex_);
    if (!args.empty()) process = platform::Process::spawn(options, &why);
    task_ = process.get();
  }
  terminationStatus_ = 0;
  if (!process) {
    terminationStatus_ = -1;
    if (controller_) controller_->getError("The program could not be started: " + (why.empty() ? "no command" : why), *this);
  } else {
    enginetext::CarryDecoder carry[2];
    enginetext::LineSplitter lines;
    auto deliver = [&](int s, const std::string& text) {
      if (text.empty() || !controller_) return;
      if (s == 1) {
        controller_->getError(text, *this);
        return;
      }
      std::string whole = lines.take(text);
      if (!whole.empty()) controller_->updateProgress(whole, *this);
    };
    enginetext::readProcessStreams(*process, carry, deliver);
    process->wait();
    // Exit code 3 gives 3, an end by SIGKILL gives 9.
    terminationStatus_ = process->exitCode().value_or(process->termSignal().value_or(-1));
    {
      std::lock_guard lock(mutex_);
      task_ = nullptr;
    }
    // What is still held at the end of the streams.
    deliver(0, carry[0].flush());
    // Taken after the output decoder's remainder has been delivered, since those bytes can belong
    // to this last line.
    std::string last = lines.takeLastLine();
    if (!last.empty() && controller_) controller_->updateProgress(last, *this);
    deliver(1, carry[1].flush());
  }
  // Cleared first, so isRunning() is already false inside the finish callback.
  isOperationRunning_ = false;
  // Both streams have been read to their end: the end is reported at once.
  if (shouldCallFinish_ && controller_) controller_->processFinishedOfEngine(*this);
}
