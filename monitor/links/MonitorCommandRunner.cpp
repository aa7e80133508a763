/*
 * Runs one engine child at a time and turns its two pipes into text for a delegate. An
 * asynchronous run moves from spawn to onReadable(), which fills outStr_ and errorStr_;
 * maybeFinish() waits for both streams and the exit notice, then queues cleanup(). There the error
 * text decides between the callback and a rerun with changed arguments, which enters
 * performAsynchronousExecutionFor() again. The synchronous run shares the fields but blocks,
 * writes through files and makes no reruns. Executable, arguments and delegate must be set before
 * a run starts, since both paths read them at once.
 */
#include "monitor/links/MonitorCommandRunner.h"

#include <signal.h>
#include <unistd.h>

#include <QDateTime>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cctype>

#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace text = platform::text;
namespace fileio = platform::fileio;

namespace {

// What a synchronous run's output files are read up to.
constexpr std::size_t kOutputFileCap = 64 * 1024 * 1024;

// The unsigned char parameter matters: std::tolower is undefined for negative values, which plain
// char gives for bytes such as 0xC3 where char is signed.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// An empty result means the decoder had nothing complete to give yet, so callers can append the
// return value without checking it.
std::string MonitorCommandRunner::StreamText::take(std::string_view bytes) {
  std::optional<std::string> whole = carry_.decode(bytes);
  return whole ? enginetext::forDisplay(*whole) : std::string();
}

// Must follow the last take() of a stream, or bytes still held by the decoder never reach the
// text.
std::string MonitorCommandRunner::StreamText::finish() { return enginetext::forDisplay(carry_.flush()); }

MonitorCommandRunner::MonitorCommandRunner(QObject* parent) : QObject(parent) {}

// Notifiers go first because they watch descriptors taken from task_. A child still running is
// killed and no callback is made.
MonitorCommandRunner::~MonitorCommandRunner() {
  for (auto& n : notifiers_) n.reset();
  exitNotifier_.reset();
  if (task_ && task_->isRunning()) task_->kill(SIGKILL);
}

// Only cleanup() uses these. An empty value switches off the rewrite that depends on it; the
// reruns themselves still happen.
void MonitorCommandRunner::setAccountAddresses(const std::string& portArgument, const std::string& storageServer,
                                               const std::string& serverIP) {
  portArgument_ = portArgument;
  storageServer_ = storageServer;
  serverIP_ = serverIP;
}

// An empty name sends that stream to the null device and leaves its text empty after a synchronous
// run.
void MonitorCommandRunner::setOutputFiles(const std::string& outputFile, const std::string& errorFile) {
  outputFile_ = outputFile;
  errorFile_ = errorFile;
}

// The phrases are lower case and the text is lowered first, so "Operation timed out" matches
// "operation timed out".
bool MonitorCommandRunner::isNetworkError(const std::string& errorText) {
  const std::string e = lower(errorText);
  for (const char* phrase : {"network is unreachable", "io timeout after", "operation timed out", "network is down",
                             "nbqarn: getaddrinfo"}) {
    if (e.find(phrase) != std::string::npos) return true;
  }
  return false;
}

bool MonitorCommandRunner::isRunning() const { return task_ && task_->isRunning(); }

void MonitorCommandRunner::pause(bool paused) {
  if (isRunning()) task_->kill(paused ? SIGSTOP : SIGCONT);
}

void MonitorCommandRunner::stopProcess() {
  if (!task_) return;
  // The handle knows whether its child was reaped, so this never reaches another process.
  if (task_->isRunning()) {
    // A child suspended by pause() is continued before it is killed. Nothing is reported here: the
    // closing pipes and the exit notice lead to qarnTaskFinished the usual way.
    task_->kill(SIGCONT);
    task_->kill(SIGKILL);
  }
}

bool MonitorCommandRunner::performAsynchronousExecutionFor(int type, const std::string& folder, bool isRetry) {
  executerType_ = type;
  // A rerun keeps its count, otherwise the limit in cleanup() would never be reached. An empty
  // folder leaves the previous listing path in place.
  if (!isRetry) {
    retryCount_ = 0;
    setListingPath(folder);
  }
  outStr_.clear();
  errorStr_.clear();
  streamEnded_[0] = streamEnded_[1] = false;
  // Fresh decoders keep a character cut off at the end of the last run from leaking into this one.
  text_[0] = StreamText();
  text_[1] = StreamText();
  finishing_ = false;
  for (auto& n : notifiers_) n.reset();
  exitNotifier_.reset();

  platform::ProcessOptions options;
  options.executable = commandString_;
  options.arguments = commandArguments_;
  if (!password_.empty()) options.extraEnvironment["RSYNC_PASSWORD"] = password_;
  std::string error;
  task_ = platform::Process::spawn(options, &error);
  // Counts attempts to start, so a failed spawn is included.
  ++runs_;
  if (!task_) {
    errorStr_ = error;
    // The one callback still comes, after this call returns.
    QTimer::singleShot(0, this, [this] {
      if (delegate_) delegate_->qarnTaskFinished(*this);
    });
    return false;
  }
  // Index 0 is standard output and 1 standard error, here and in text_, streamEnded_ and
  // notifiers_.
  const int fds[2] = {task_->stdoutFd(), task_->stderrFd()};
  for (int stream = 0; stream < 2; ++stream) {
    notifiers_[stream] = std::make_unique<QSocketNotifier>(fds[stream], QSocketNotifier::Read);
    connect(notifiers_[stream].get(), &QSocketNotifier::activated, this, [this, stream] { onReadable(stream); });
  }
  // Without an exit descriptor, the end of both streams alone finishes the run.
  if (task_->exitFd() >= 0) {
    exitNotifier_ = std::make_unique<QSocketNotifier>(task_->exitFd(), QSocketNotifier::Read);
    connect(exitNotifier_.get(), &QSocketNotifier::activated, this, [this] {
      // Nothing here reads this descriptor, so an enabled notifier could keep firing while it
      // stays readable.
      exitNotifier_->setEnabled(false);
      maybeFinish();
    });
  }
  return true;
}

// One read per activation: if more is waiting, the notifier fires again, and the two streams take
// turns.
void MonitorCommandRunner::onReadable(int stream) {
  if (!task_) return;
  char buffer[64 * 1024];
  const int fd = stream == 0 ? task_->stdoutFd() : task_->stderrFd();
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  // End of file and a read error both count as the end of this stream.
  if (n <= 0) {
    streamEnded_[stream] = true;
    notifiers_[stream]->setEnabled(false);
    maybeFinish();
    return;
  }
  const std::string piece = text_[stream].take(std::string_view(buffer, static_cast<std::size_t>(n)));
  if (stream == 0) {
    outStr_ += piece;
    if ((executerType_ == 1 || executerType_ == 2) && outStr_.size() >= kSpillSize) spill();
  } else {
    errorStr_ += piece;
  }
}

// Called when either stream ends and when the child exits, in whatever order these come. Only the
// call that finds all of them done gets through, and finishing_ keeps later ones from queuing a
// second cleanup().
void MonitorCommandRunner::maybeFinish() {
  if (finishing_ || !task_) return;
  if (!streamEnded_[0] || !streamEnded_[1]) return;
  // Streams closed before the child ended: its exit notice calls again.
  if (task_->exitFd() >= 0 && task_->isRunning()) return;
  finishing_ = true;
  // After this call returns: the callback may start the next run on this runner.
  QTimer::singleShot(0, this, &MonitorCommandRunner::cleanup);
}

// Moves the complete lines to a new file and keeps the unfinished one in memory. With "a\nb\nc"
// collected, the file gets "a\nb" and outStr_ becomes "c", to which the next read is appended.
void MonitorCommandRunner::spill() {
  std::vector<std::string> lines = text::split(outStr_, "\n");
  std::string last = lines.back();
  lines.pop_back();
  if (text::endsWith(last, "/>")) last += "\n";
  outStr_ = last;
  if (listingFolderPath_.empty()) return;
  fileio::createDirectories(listingFolderPath_, 0700);
  const std::string name = QDateTime::currentDateTime().toString("yyyy-MM-dd HH-mm-ss-zzz").toStdString();
  fileio::atomicWrite(text::appendingPathComponent(listingFolderPath_, name), text::join(lines, "\n"), 0600);
  if (delegate_) delegate_->readOutPut(*this);
}

void MonitorCommandRunner::cleanup() {
  for (auto& n : notifiers_) n.reset();
  exitNotifier_.reset();
  // Reaps the child before its remaining output is taken and before task_ can be replaced by a
  // rerun.
  task_->wait();
  // What wait() drained after the last read goes through the same carry.
  outStr_ += text_[0].take(task_->standardOutput()) + text_[0].finish();
  errorStr_ += text_[1].take(task_->standardError()) + text_[1].finish();

  // The exit status plays no part; the error text alone decides. Three reruns after the first run
  // make at most four children for one callback.
  if (retryCount_ >= kMaxReruns || !isNetworkError(errorStr_)) {
    if (delegate_) delegate_->qarnTaskFinished(*this);
    return;
  }
  ++retryCount_;
  std::vector<std::string> arguments = commandArguments_;
  if (lower(errorStr_).find("nbqarn: getaddrinfo") != std::string::npos) {
    if (!arguments.empty() && !storageServer_.empty() && !serverIP_.empty()) {
      std::string& last = arguments.back();
      if (const std::size_t at = last.find(storageServer_); at != std::string::npos) last.replace(at, storageServer_.size(), serverIP_);
    }
  } else if (arguments.size() >= 2 && !portArgument_.empty() &&
             arguments[arguments.size() - 2].find(portArgument_) != std::string::npos) {
    // "--port=4437" still contains "--port=443", so with that port argument later reruns match
    // again and write the same value.
    arguments[arguments.size() - 2] = "--port=4437";
  }
  // The changed arguments are stored, so each rerun builds on the one before and
  // commandArguments() shows them afterwards.
  commandArguments_ = arguments;
  // The texts are cleared again, so the delegate sees only the last run's. If this start fails,
  // the callee queues the callback itself.
  performAsynchronousExecutionFor(executerType_, listingFolderPath_, true);
}

// Blocks the calling thread until the child ends, and calls the delegate before returning, unlike
// the asynchronous run.
bool MonitorCommandRunner::performSynchronousExecution() {
  outStr_.clear();
  errorStr_.clear();
  platform::ProcessOptions options;
  options.executable = commandString_;
  options.arguments = commandArguments_;
  if (!password_.empty()) options.extraEnvironment["RSYNC_PASSWORD"] = password_;
  options.standardOutput = outputFile_.empty() ? platform::ProcessOutput::null() : platform::ProcessOutput::file(outputFile_);
  options.standardError = errorFile_.empty() ? platform::ProcessOutput::null() : platform::ProcessOutput::file(errorFile_);
  std::string error;
  task_ = platform::Process::spawn(options, &error);
  ++runs_;
  if (task_) task_->wait();
  else errorStr_ = error;
  if (!outputFile_.empty()) {
    StreamText decode;
    outStr_ += decode.take(fileio::readFile(outputFile_, kOutputFileCap).value_or("")) + decode.finish();
    fileio::removeFile(outputFile_);
  }
  if (!errorFile_.empty()) {
    StreamText decode;
    // Appending keeps a spawn error already in errorStr_; an unreadable file adds nothing.
    errorStr_ += decode.take(fileio::readFile(errorFile_, kOutputFileCap).value_or("")) + decode.finish();
    fileio::removeFile(errorFile_);
  }
  if (delegate_) delegate_->qarnTaskFinished(*this);
  // True means the child was started, whatever its exit status.
  return task_ != nullptr;
}
