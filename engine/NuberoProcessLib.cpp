#include "engine/NuberoProcessLib.h"

#include <csignal>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

#include "engine/EngineOutputWatch.h"
#include "engine/EngineRerunRules.h"
#include "engine/EngineRunAccount.h"
#include "engine/EngineSecretFiles.h"
#include "engine/EngineTextDecoder.h"
#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

NuberoProcessLib::NuberoProcessLib(NuberoProcessLibController* controller)
    : controller_(controller), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NuberoProcessLib::~NuberoProcessLib() {
  isCancelled_ = true;
  stop(false);
  if (thread_.joinable()) thread_.join();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void NuberoProcessLib::setArguments(std::vector<std::string> args) {
  std::lock_guard lock(mutex_);
  arguments_ = std::move(args);
}

std::vector<std::string> NuberoProcessLib::arguments() const {
  std::lock_guard lock(mutex_);
  return arguments_;
}

void NuberoProcessLib::startProcess() {
  if (thread_.joinable()) thread_.join();
  // A stop of an earlier run does not end this one's waits.
  if (wakeFd_ >= 0) {
    std::uint64_t stops = 0;
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &stops, sizeof stops);
  }
  isOperationRunning_ = true;
  shouldCallFinish_ = true;
  thread_ = std::thread([this] { run(); });
}

void NuberoProcessLib::waitUntilExit() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool NuberoProcessLib::stop(bool sendCleanUp) {
  if (wakeFd_ >= 0) {
    // Ends a wait for what the engine left behind.
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  }
  {
    std::lock_guard lock(mutex_);
    if (task_) {
      task_->kill(SIGKILL);
      return true;
    }
  }
  if (sendCleanUp && controller_) controller_->cleanUpSection();
  return false;
}

void NuberoProcessLib::stopProcess() { stop(true); }
void NuberoProcessLib::stopProcessForDedup() { stop(false); }

std::vector<std::string> NuberoProcessLib::rerunArguments(bool dns) const {
  std::vector<std::string> copy = arguments();
  const std::size_t n = copy.size() + (mIsUtf8CommandArg_ ? 0 : 1);
  int port = -1;
  if (n >= 3 && n - 3 < copy.size() && copy[n - 3].find("--port") != std::string::npos) port = static_cast<int>(n - 3);
  else port = enginererun::getIndexOfPortArgument(copy);
  if (port >= 0) copy[static_cast<std::size_t>(port)] = enginererun::kRetryPort;
  if (dns && !serverName_.empty() && !serverIP_.empty()) {
    int remote = n >= 2 && n - 2 < copy.size() && copy[n - 2].find(serverName_) != std::string::npos
                     ? static_cast<int>(n - 2)
                     : enginererun::getIndexOfUserAtServer(copy, serverName_);
    if (remote >= 0) {
      auto& arg = copy[static_cast<std::size_t>(remote)];
      arg = enginererun::replacingAll(arg, serverName_, serverIP_);
      return copy;
    }
  }
  return port >= 0 ? copy : std::vector<std::string>{};
}

bool NuberoProcessLib::prepareAccountRun(platform::ProcessOptions& options, std::string* why) {
  return !engineAccount_ || engineAccount_->prepare(options, why);
}

void NuberoProcessLib::mirrorFiles() {
  mirroredText_.resize(mirrored_.size());
  for (std::size_t i = 0; i < mirrored_.size(); ++i) {
    const auto& [original, copy] = mirrored_[i];
    std::optional<std::string> text;
    {
      platform::safefile::Quiet quiet;  // a flag nobody raised yet is not there
      text = platform::safefile::readFile(original, 4096);
    }
    const std::string now = text.value_or("");
    if (mirroredText_[i] == now) continue;
    if (writeEngineRunFile(copy, now)) mirroredText_[i] = now;
  }
}

void NuberoProcessLib::run() {
  int retryCount = 0;
  for (;;) {
    std::vector<std::string> args = arguments();
    platform::ProcessOptions options;
    if (!args.empty()) {
      options.executable = args.front();
      if (mIsUtf8CommandArg_ && args.size() >= 2) options.arguments = {"--utf8-cmd=" + args.back()};
      else options.arguments.assign(args.begin() + 1, args.end());
    }
    options.extraEnvironment = environment_;
    options.removedEnvironment = removedEnvironment_;
    options.workingDirectory = workingDirectory_;
    options.standardOutput = platform::ProcessOutput::null();
    options.standardError = platform::ProcessOutput::null();
    options.endWithParent = true;  // an engine never outlives the daemon that started it

    enginetext::IncrementalFileReader outFile, errFile;
    enginetext::CarryDecoder outCarry, errCarry;
    enginetext::LineSplitter lines;
    std::string swallowed;  // network and name-resolution texts, kept back while a rerun may follow
    bool dnsError = false, networkError = false;
    terminationStatus_ = 0;

    auto readOnce = [&](bool final) {
      std::string errBytes = errFile.readNew(mErrorDataFilePath_);
      std::optional<std::string> errText = errBytes.empty() ? std::nullopt : errCarry.decode(errBytes);
      if (final) {
        std::string rest = errCarry.flush();
        if (!rest.empty()) errText = errText.value_or("") + rest;
      }
      if (auto& text = errText; text && !text->empty()) {
        if (enginererun::isNameResolutionError(*text)) {
          dnsError = true;
          swallowed += *text;
        } else if (enginererun::handleNetworkErrors(*text)) {
          networkError = true;
          swallowed += *text;
        } else if (controller_) {
          controller_->getError(*text, *this);
        }
      }
      std::string outBytes = outFile.readNew(mOutDataFilePath_);
      if (outBytes.empty()) return;
      auto text = outCarry.decode(outBytes);
      if (!text || text->empty()) return;
      std::string whole = lines.take(*text);
      if (!whole.empty() && controller_) controller_->updateProgress(whole, *this);
    };

    // Watching begins before the launch, so the engine's first open of each file is seen.
    std::vector<std::string> originals;
    for (const auto& m : mirrored_) originals.push_back(m.first);
    EngineOutputWatch watch({mOutDataFilePath_, mErrorDataFilePath_}, wakeFd_, originals);
    mirroredText_.clear();
    mirrorFiles();
    std::string why;
    const bool handedOver = args.empty() || prepareAccountRun(options, &why);
    std::unique_ptr<platform::Process> process;
    {
      // A stop that comes while the engine is being started waits for it and then reaches it.
      std::lock_guard lock(mutex_);
      if (!args.empty() && !isCancelled_ && handedOver) process = platform::Process::spawn(options, &why);
      task_ = process.get();
    }
    if (process) {
      watch.waitForExit(*process, timings_.readInterval, [&] {
        mirrorFiles();
        readOnce(false);
      });
      terminationStatus_ = process->exitCode().value_or(process->termSignal().value_or(-1));
      // What a process the engine left behind still writes into its files (not for a cancelled run).
      if (!isCancelled_)
        watch.readLateOutput(2 * timings_.finishPause,
                             [&] { return int(outFile.isOpen()) + int(errFile.isOpen()); },
                             [&] { readOnce(false); });
      readOnce(false);
      readOnce(true);
      std::string last = lines.take(outCarry.flush()) + lines.takeLastLine();
      if (!last.empty() && controller_) controller_->updateProgress(last, *this);
      std::lock_guard lock(mutex_);
      task_ = nullptr;
    } else if (!isCancelled_) {
      terminationStatus_ = -1;
      if (controller_) controller_->getError("The engine could not be started: " + (why.empty() ? "no command" : why), *this);
    }
    HVUtility::removeFile(mOutDataFilePath_);
    HVUtility::removeFile(mErrorDataFilePath_);

    std::vector<std::string> next;
    if (process && !isCancelled_ && retryCount <= 2 && (dnsError || networkError)) next = rerunArguments(dnsError);
    if (!next.empty()) {
      ++retryCount;
      if (mIsUtf8CommandArg_ && next.size() >= 2) {
        std::vector<std::string> options(next.begin() + 1, next.end() - 1);
        writeEngineRunFile(next.back(), platform::text::join(options, "\n"));
      }
      setArguments(std::move(next));
      continue;
    }
    if (!mArgDataFilePath_.empty()) HVUtility::removeFile(mArgDataFilePath_);
    // The caller learns why a run ended without results.
    if (!swallowed.empty() && controller_) controller_->getError(swallowed, *this);
    break;
  }
  isOperationRunning_ = false;
  if (shouldCallFinish_ && controller_) controller_->processFinishedOfEngine(*this);
}
