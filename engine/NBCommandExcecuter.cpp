/*
 * Launches a command, collects its two output streams and launches it again with edited arguments
 * when the error text points to a network or name lookup failure. The blocking and the threaded
 * path share the same steps: copy the stored arguments, hide a proxy password in a file if needed,
 * spawn, read to the end, then ask rerunArguments() for a next attempt. In the threaded path, long
 * listings are cut into files on the way. The mutex guards the stored arguments, the collected
 * text and the pointer to the running process, which is how a stop from another thread finds its
 * target.
 */
#include "engine/NBCommandExcecuter.h"

#include <algorithm>
#include <csignal>
#include <unistd.h>

#include "engine/EngineRerunRules.h"
#include "engine/EngineSecretFiles.h"
#include "engine/EngineTextDecoder.h"
#include "platform/Clock.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

namespace {

// The bytes as the command wrote them: a name in a listing must stay the name it was.
std::string asText(const std::string& bytes) { return bytes; }

}  // namespace

NBCommandExcecuter::NBCommandExcecuter() = default;

// The thread works on this object's members, so it is joined before they go. Callbacks can still
// arrive during that wait, so a delegate that is set must outlive the runner.
NBCommandExcecuter::~NBCommandExcecuter() {
  stopProcess();
  if (reader_.joinable()) reader_.join();
}

void NBCommandExcecuter::setCommandArguments(std::vector<std::string> args) {
  std::lock_guard lock(mutex_);
  commandArguments_ = std::move(args);
}

std::vector<std::string> NBCommandExcecuter::commandArguments() const {
  std::lock_guard lock(mutex_);
  return commandArguments_;
}

std::string NBCommandExcecuter::outStr() const {
  std::lock_guard lock(mutex_);
  return outStr_;
}

std::string NBCommandExcecuter::errorStr() const {
  std::lock_guard lock(mutex_);
  return errorStr_;
}

std::string NBCommandExcecuter::lastListingFile() const {
  std::lock_guard lock(mutex_);
  return lastListingFile_;
}

std::optional<int> NBCommandExcecuter::lastExitCode() const {
  std::lock_guard lock(mutex_);
  return lastExitCode_;
}

// Also false in the short gap between a failed launch and its rerun, when no process exists.
bool NBCommandExcecuter::isRunning() const {
  std::lock_guard lock(mutex_);
  return task_ != nullptr;
}

void NBCommandExcecuter::stopProcess() {
  // Set before the signal is sent, so that the run loop already sees the stop when the process
  // ends and does not start a rerun.
  stopped_ = true;
  stopProcessForRestore();
}

void NBCommandExcecuter::stopProcessForRestore() {
  std::lock_guard lock(mutex_);
  // The run loops clear task_ under this same mutex before they destroy the process, so the
  // pointer is valid here whenever it is not null.
  if (task_) task_->kill(SIGTERM);
}

// A failed name lookup takes precedence over a network error. A network rerun needs a port option
// to change; a lookup rerun needs the server name among the arguments and works without a port
// option. An empty result means that the run is final.
std::vector<std::string> NBCommandExcecuter::rerunArguments(const std::string& errorText, bool) const {
  const bool dns = enginererun::isNameResolutionError(errorText);
  const bool network = !dns && enginererun::handleNetworkErrors(errorText);
  if (!dns && !network) return {};
  std::vector<std::string> copy = commandArguments();
  const std::size_t n = copy.size();
  // The port option is first looked for in the last place but one, index 3 of 5 arguments, and
  // searched for in the whole list only when it is not there.
  int port = n >= 2 && copy[n - 2].find("--port") != std::string::npos ? static_cast<int>(n - 2)
                                                                       : enginererun::getIndexOfPortArgument(copy);
  if (port >= 0) copy[static_cast<std::size_t>(port)] = enginererun::rerunPortOption(copy[static_cast<std::size_t>(port)], rsyncProtocol_);
  if (dns) {
    if (QarnServerIP_.empty() || serverIP_.empty()) return {};
    int remote = n >= 1 && copy[n - 1].find(QarnServerIP_) != std::string::npos
                     ? static_cast<int>(n - 1)
                     : enginererun::getIndexOfUserAtServer(copy, QarnServerIP_);
    if (remote < 0) return {};
    auto& arg = copy[static_cast<std::size_t>(remote)];
    arg = enginererun::replacingAll(arg, QarnServerIP_, serverIP_);
    return copy;
  }
  return port >= 0 ? copy : std::vector<std::string>{};
}

// Works on the launch's own copy of the arguments. The stored list keeps the full options, so
// rerunArguments() can still find the port and the server in it after a launch through a file.
bool NBCommandExcecuter::launchArguments(std::vector<std::string>& arguments, std::string* why) {
  if (std::none_of(arguments.begin(), arguments.end(), [](const std::string& a) { return proxyOptionCarriesPassword(a); }))
    return true;
  // The file holds one option per line, so an option with a line break inside would be read as
  // two.
  if (!argumentsFitOnePerLine(arguments)) {
    if (why) *why = "an engine option holds a line break";
    return false;
  }
  argumentFiles_ = EngineSecretFiles::create(why);
  const std::string file =
      argumentFiles_ ? argumentFiles_->writeSecret("arguments", platform::text::join(arguments, "\n")) : std::string();
  if (file.empty()) {
    // When create() failed, its own reason is left in place.
    if (why && argumentFiles_) *why = "the engine options could not be written";
    return false;
  }
  arguments = {"--utf8-cmd=" + file};
  return true;
}

std::string NBCommandExcecuter::excecute(std::string* errorText, std::atomic<pid_t>* pid) {
  retryCount_ = 0;
  stopped_ = false;
  for (;;) {
    platform::ProcessOptions options;
    options.endWithParent = true;  // an engine never outlives the daemon that started it
    options.executable = commandString_;
    options.arguments = commandArguments();
    options.extraEnvironment = extraEnvironment_;
    options.passedDescriptors = passed_;
    std::string why;
    std::unique_ptr<platform::Process> process;
    if (launchArguments(options.arguments, &why)) {
      std::lock_guard lock(mutex_);
      process = platform::Process::spawn(options, &why);
      task_ = process.get();
    }
    if (!process) {
      if (errorText) *errorText = "The command could not be started: " + why;
      return {};
    }
    // A rerun publishes a new id here, so a caller that watches it sees 0 between two launches.
    if (pid) *pid = process->pid();
    process->wait();  // drains both pipes together
    // Held until the process has ended, because the command takes its options from the file.
    argumentFiles_.reset();
    {
      std::lock_guard lock(mutex_);
      task_ = nullptr;
    }
    if (pid) *pid = 0;
    std::string out = asText(process->standardOutput());
    std::string err;
    if (!process->standardError().empty()) {
      err = asText(process->standardError());
      if (errorText) *errorText = err;
    }
    // The count is 0, 1 and 2 at the launches that may be followed by another, which gives three
    // reruns and four launches at most. The decision rests on the error text, not on the exit
    // status.
    if (!stopped_ && retryCount_ <= 2) {
      std::vector<std::string> next = rerunArguments(err, true);
      if (!next.empty()) {
        ++retryCount_;
        // The edited list replaces the stored one, so further reruns build on it and a later call
        // starts from it unless new arguments are set.
        setCommandArguments(std::move(next));
        // Otherwise the failed launch's text would remain when the rerun writes no error.
        if (errorText) errorText->clear();
        continue;
      }
    }
    return out;
  }
}

void NBCommandExcecuter::performAsynchronousExecutionFor(int executerType, const std::string& folder) {
  // Waits for an earlier run to finish, since assigning to a thread that is still joinable ends
  // the program. For the same reason this must not be called from a delegate callback, where the
  // thread would join itself.
  if (reader_.joinable()) reader_.join();
  executerType_ = executerType;
  retryCount_ = 0;
  stopped_ = false;
  setListingPath(folder);
  reader_ = std::thread([this, executerType] { asynchronousRun(executerType); });
}

void NBCommandExcecuter::asynchronousRun(int executerType) {
  const bool listing = executerType == 1 || executerType == 2;
  for (;;) {
    {
      // Each launch starts empty, so text from a failed attempt does not mix with that of its
      // rerun.
      std::lock_guard lock(mutex_);
      outStr_.clear();
      errorStr_.clear();
      outStrUnits_ = 0;
      lastExitCode_.reset();
    }
    platform::ProcessOptions options;
    options.endWithParent = true;  // an engine never outlives the daemon that started it
    options.executable = commandString_;
    options.arguments = commandArguments();
    options.extraEnvironment = extraEnvironment_;
    options.passedDescriptors = passed_;
    std::string why;
    std::unique_ptr<platform::Process> process;
    const bool prepared = launchArguments(options.arguments, &why);
    {
      std::lock_guard lock(mutex_);
      // stopProcess() sets stopped_ before it takes this mutex. A stop therefore either prevents
      // the spawn here or finds task_ set and signals the process.
      if (!stopped_ && prepared) process = platform::Process::spawn(options, &why);
      task_ = process.get();
      if (!process) {
        errorStr_ = stopped_ ? std::string() : "The command could not be started: " + why;
        break;
      }
    }
    // One decoder per stream, 0 for output and 1 for errors, so that a character cut at the end of
    // a read on one stream is not completed with bytes of the other.
    enginetext::CarryDecoder carry[2];
    enginetext::readProcessStreams(
        *process, carry,
        [&](int stream, const std::string& text) {
          std::lock_guard lock(mutex_);
          if (stream == 0) {
            outStr_ += text;
            outStrUnits_ += platform::utf16::length(text);
          } else {
            errorStr_ += text;
          }
        },
        [&] {
          // Tested without the mutex, which wrireOutStrIntoFile() takes itself. Only this thread
          // changes the count. 51199 units stay in memory, 51200 are written out.
          if (listing && outStrUnits_ > kListingFlushThreshold) wrireOutStrIntoFile();
        });
    process->wait();
    argumentFiles_.reset();
    {
      std::lock_guard lock(mutex_);
      outStr_ += carry[0].flush();
      errorStr_ += carry[1].flush();
      lastExitCode_ = process->exitCode();
      task_ = nullptr;
    }
    if (!stopped_ && retryCount_ <= 2) {
      std::vector<std::string> next = rerunArguments(errorStr(), true);
      if (!next.empty()) {
        ++retryCount_;
        setCommandArguments(std::move(next));
        continue;
      }
    }
    break;
  }
  // Both streams have been read to their end: the end is reported at once.
  if (nbCmdDelegate_) nbCmdDelegate_->qarnTaskFinished(*this);
}

std::string NBCommandExcecuter::listingFileName() {
  std::string name = platform::formatDate(platform::Date::now(), "yyyy-MM-dd HH-mm-ss-SSS");
  // The name without suffix is what is remembered, so three flushes in one millisecond give the
  // plain name, then "-1" and "-2".
  if (name == lastListingName_) {
    // Two flushes in one millisecond get two files.
    ++listingSuffix_;
    return name + "-" + std::to_string(listingSuffix_);
  }
  lastListingName_ = name;
  listingSuffix_ = 0;
  return name;
}

void NBCommandExcecuter::wrireOutStrIntoFile() {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    std::vector<std::string> pieces = platform::text::split(outStr_, "\n");
    // Without a line break there is no whole line to write yet, and the text stays for a later
    // flush.
    if (pieces.size() < 2) return;
    // The last piece may be an unfinished line and is held back: "a\nb\nc" writes "a\nb" and keeps
    // "c".
    std::string last = pieces.back();
    pieces.pop_back();
    // A tail ending in "/>" counts as a complete line; the added break keeps the text that follows
    // from being joined to it.
    if (platform::text::endsWith(last, "/>")) last += "\n";
    if (!listingFolderPath_.empty() && !platform::fileio::isDirectory(listingFolderPath_))
      platform::fileio::createDirectories(listingFolderPath_, 0700);
    path = platform::text::appendingPathComponent(listingFolderPath_, listingFileName());
    // After a failed write the text is still whole in memory, and no file is announced.
    if (!platform::fileio::atomicWrite(path, platform::text::join(pieces, "\n"), 0600)) return;
    outStr_ = last;
    outStrUnits_ = platform::utf16::length(outStr_);
    lastListingFile_ = path;
  }
  // Called with the mutex released, because the delegate gets the path through lastListingFile(),
  // which locks it again.
  if (nbCmdDelegate_) nbCmdDelegate_->readOutPut(*this);
}
