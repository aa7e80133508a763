// The quota of a runner job: the figures read at the job's start, the size pass of an
// rsync-protocol account before each engine run with the run's list trimmed to the megabytes
// still free, and the quota texts of a job that reached the quota.

#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include "daemon/AccountHelpers.h"
#include "engine/EngineSecretFiles.h"
#include "foundation/text/HVLocalizedString.h"
#include "legacy/inputs/LegacyEngineArguments.h"
#include "legacy/core/NuberoJobRunner.h"
#include "legacy/core/RunnerFiles.h"
#include "legacy/inputs/RunnerInputLists.h"
#include "legacy/jobs/RunnerQuota.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace legacy {

using namespace runnerfiles;

using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;
namespace safefile = platform::safefile;

namespace {

constexpr const char* kQuotaExceeded =
    "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.";
constexpr const char* kHardLimit =
    "\nOne or more files could not be transferred. Reason: You have exceeded the allocated quota limit. For further "
    "backups you have to upgrade your account.";
constexpr std::size_t kRequestFileLimit = 64 * 1024 * 1024;
// The size pass is the engine's own dry run with its own 90-s time-out; this bounds a hung one.
constexpr std::chrono::minutes kSizePassLimit{10};

}  // namespace

void NuberoJobRunner::readQuotaFigures() {
  const Value quota = AccountHelpers::getQuotaDetails(keyPath("UserDetailsPath", state_.gNuberoUserName));
  const double used = std::max(0.0, quota["USEDQUOTASIZE"].asReal(0));
  state_.quotaKnown = quota["TOTALQUOTASIZE"].asReal(0) > 0;
  state_.mUsedQuota = used;
  state_.mTotalAvailableQuota = std::max(0.0, std::round(quota["TOTALQUOTASIZE"].asReal(0) - used));
  state_.bNoBackup2GBLimit = false;
  state_.isUpdatedquotaDetailsMsg = false;
}

bool NuberoJobRunner::calculateBackupDataSizeForEngine(int engine) {
  const char* const letter = engine == 0 ? "A" : "B";
  for (const std::string kind : {"ScheduleBackupRequestList", "ScheduleBackupRequestSize",
                                 "ScheduleBackupRequestIncrementList"}) {
    const std::string path = keyPath(kind + letter, state_.guserName);
    if (path.empty() || !fileio::atomicWrite(path, "", 0600)) return false;
  }
  const std::string input = keyPath(engine == 0 ? "SchedulerSourceAFilePath" : "SchedulerSourceBFilePath", state_.guserName);
  if (input.empty() || !fileio::exists(input)) return false;
  // The destination and port of the run itself, its password in the job folder's file.
  const std::string port =
      state_.mIsUseSSL ? std::to_string(portSetting("STunnelAcceptPort", 43721)) : HVLocalizedString("NonSSLPort");
  std::string destination = state_.mIsUseSSL ? state_.guserName + "@localhost::halvern"
                                             : state_.guserName + "@" + state_.gServerName + "::halvern";
  if (state_.mDestinationPath != "/") destination += "/" + state_.mDestinationPath;
  const std::string passwordFile = state_.jobFolder + "/password";
  if (!fileio::exists(passwordFile) && !writeEngineRunFile(passwordFile, state_.gPasswordString)) return false;
  std::vector<std::string> arguments = {"-v", "-t", engine == 0 ? "-j" : "-J", "--compress", "--inplace",
                                        "--port=" + port, "--timeout=90", "--block-size=30720", "--progress",
                                        "--relative"};
  arguments.push_back("--password-file=" + passwordFile);
  arguments.insert(arguments.end(), {"--files-from=" + input, "/", destination});
  daemonTrace(state_.mHalvernExecutorPath + " " + maskedCommandLine(arguments));
  platform::ProcessOptions options;
  options.executable = state_.mHalvernExecutorPath;
  options.arguments = arguments;
  options.standardOutput = platform::ProcessOutput::null();
  options.standardError = platform::ProcessOutput::null();
  options.endWithParent = true;
  const platform::RunResult r = platform::runProcess(options, kSizePassLimit);
  if (!r.error.empty()) daemonTrace("The size pass did not start: " + r.error);
  return r.error.empty();
}

bool NuberoJobRunner::checkforBackupQuotaLimitForEngine(int engine) {
  if (state_.isRestore || state_.mIsLocalBackup || state_.mIsBusinessUser || state_.mIsQarnUser) return true;
  // Without a known total there is nothing to trim to (a missing quota file is no empty quota).
  if (!state_.quotaKnown) return true;
  calculateBackupDataSizeForEngine(engine);
  const char* const letter = engine == 0 ? "A" : "B";
  const std::optional<double> size = requestSizeMegabytes(
      safefile::readFile(keyPath(std::string("ScheduleBackupRequestSize") + letter, state_.guserName), kRequestFileLimit));
  const QuotaDecision d = quotaForRequest(size, state_.mTotalAvailableQuota);
  switch (d.step) {
    case QuotaDecision::Step::Unknown:
      // No size is known, so no quota can be kept: the run does not start.
      daemonTrace("The size of the backup could not be read; the engine is not started");
      sessionLine("Unable to find the size of the files to back up, so the quota cannot be checked.");
      return false;
    case QuotaDecision::Step::Fits:
    case QuotaDecision::Step::Reached:
      state_.mTotalAvailableQuota = d.availableAfter;
      break;
    case QuotaDecision::Step::Trim: {
      const auto read = [&](const char* kind) {
        return safefile::readFile(keyPath(std::string(kind) + letter, state_.guserName), kRequestFileLimit).value_or("");
      };
      const std::string increments = read("ScheduleBackupRequestIncrementList"), requests = read("ScheduleBackupRequestList");
      double available = state_.mTotalAvailableQuota;
      const std::vector<std::string> kept =
          trimToQuota(increments, requests, available, [](const std::string& path) -> std::optional<std::uint64_t> {
            struct stat st{};
            if (::stat(text::standardizePath(path).c_str(), &st) != 0) return std::nullopt;
            return static_cast<std::uint64_t>(st.st_size);
          });
      state_.mTotalAvailableQuota = available;
      const std::string input =
          keyPath(engine == 0 ? "SchedulerSourceAFilePath" : "SchedulerSourceBFilePath", state_.guserName);
      if (!writeListFile(input, kept)) return false;
      break;
    }
  }
  if (d.bNoBackup2GBLimit) state_.bNoBackup2GBLimit = true;
  return true;
}

void NuberoJobRunner::writeQuotaDetailsToLogs(bool hardLimit) {
  if (state_.mIsBusinessUser || state_.isUpdatedquotaDetailsMsg) return;
  state_.isUpdatedquotaDetailsMsg = true;
  const std::string text = hardLimit ? kHardLimit : kQuotaExceeded;
  HVBackupProgressLogger::progressLogger().logDaemonSession(text, true);
  sessionLine(text);
  if (!state_.mISCDPBackupRunning) summaryLine(text);
}

// The used quota as the job's completed full backups raised it, back into the account's quota
// file, so the next job and the notices start from it.
void NuberoJobRunner::writeBackUsedQuota() {
  if (state_.isRestore || state_.mIsLocalBackup || !state_.quotaKnown) return;
  const std::string path = keyPath("UserDetailsPath", state_.gNuberoUserName);
  Value quota = AccountHelpers::getQuotaDetails(path);
  const double used = std::max(0.0, output_.usedQuotaMegabytes());
  if (!quota.isDictionary() || quota["USEDQUOTASIZE"].asReal(0) == used) return;
  quota.set("USEDQUOTASIZE", used);
  if (!AccountHelpers::updateQuotaDetails(path, quota)) daemonTrace("The used quota could not be written back");
}

}  // namespace legacy
