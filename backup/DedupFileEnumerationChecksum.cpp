// Checksum runs of the enumeration: the root-only work folders, the engine's checksum listing
// over rows whose checksum is still empty, and the parse of its output lines.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "backup/DedupFileEnumeration.h"
#include "engine/EngineSecretFiles.h"
#include "backupset_db/DataBaseController.h"
#include "platform/SafeFile.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/ProxyController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace text = platform::text;

using platform::Array;
using platform::Value;

namespace {

void dedupTrace(const std::string& line) { platform::trace(platform::TraceKind::Dedup, line, true); }

}  // namespace

bool DedupFileEnumeration::checkDedupStatusFromPlist() const {
  std::optional<Value> v = platform::plist::readFile(keyPath("UserStatusForDedup"));
  if (!v) return true;
  const Value& status = (*v)["EnumerationStatus"];
  return !(status.isString() && status.asString() == "0");
}

void DedupFileEnumeration::updateServerRoot() {
  std::optional<Value> v =
      platform::plist::readFile(text::format(HVLocalizedString("DeviceInfoPath"), {setup_.userName}));
  if (!v) return;
  std::lock_guard lock(runMutex_);
  if (serverRoot_.empty()) serverRoot_ = (*v)["server_root"].asString();
  if (deviceId_.empty()) deviceId_ = (*v)["device_id"].asString();
}

std::string DedupFileEnumeration::checksumWorkFolder() const {
  if (!text::isSafePathComponent(setup_.userName)) return {};
  return text::appendingPathComponent(text::format(HVLocalizedString("RootUserFolder"), {setup_.userName}),
                                      "CheckSum");
}

// Each run has a folder of its own below the root-only work folder, so no run removes another
// flow's lists and no other account can put a list of its own in its place.
std::string DedupFileEnumeration::makeRunFolder() {
  const std::string parent = checksumWorkFolder();
  if (parent.empty() || !platform::safefile::createFolders(text::deletingLastPathComponent(parent), 0755)) return {};
  // Made and checked one component at a time, and then ours alone: the folder lies in the
  // account's shared folder, where nobody else may then swap or enter it before its use.
  const platform::fileio::UniqueFd held = platform::safefile::makeFolders(parent, 0700);
  struct stat st{};
  if (!held.valid() || ::fstat(held.get(), &st) != 0 || st.st_uid != ::geteuid() || ::fchmod(held.get(), 0700) != 0)
    return {};
  std::string templ = text::appendingPathComponent(parent, "run-XXXXXX");
  if (!::mkdtemp(templ.data())) return {};
  return templ;
}

std::optional<Value> DedupFileEnumeration::parseChecksumOutputLine(const std::string& line) {
  const std::size_t colon = line.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string path = line.substr(0, colon);
  std::vector<std::string> fields = text::split(std::string_view(line).substr(colon + 1), "$");
  if (fields.size() < 6) return std::nullopt;
  const std::int64_t mtime = std::atoll(fields[1].c_str());
  return Value::dictionary({{ChecksumFileRecord::kFileName, path},
                            {ChecksumFileRecord::kValue, fields[0]},
                            {ChecksumFileRecord::kWriteFileSize,
                             HVUtility::removePrefixedZeroesFromString(fields[2]).value_or("0")},
                            {ChecksumFileRecord::kFileLMD, convertDateFormatToGMT(mtime)},
                            {ChecksumFileRecord::kFileSeekId, fields[3]},
                            {ChecksumFileRecord::kFolderSeekId, fields[4]},
                            {ChecksumFileRecord::kFullPathSeekId, fields[5]},
                            {ChecksumFileRecord::kBackupStatus, 1}});
}

void DedupFileEnumeration::cdpCheckSumCalculation() {
  if (checksumCreationStatus_.load() == 1 || !shouldStartChecksumCalculationAfterCDP_.load()) return;
  isBackupInitiatedChecksum_.store(true);
  // A controller owned by the registry stays alive until its run ends.
    std::thread([this, self = weak_from_this().lock()] {
      (void)self;
      startCheckSumCalculation();
    }).detach();
}

void DedupFileEnumeration::startCheckSumCalculation() {
  if (setup_.accountKind == 1) return;
  checksumCreationStatus_.store(1);
  {
    std::lock_guard lock(runMutex_);
    fileCount_ = 0;
    checkSumFileCount_ = 0;
    rowOffset_ = 0;
  }
  {
    std::lock_guard lock(failureMutex_);
    checksumFailure_.clear();
  }
  updateServerRoot();
  executorPath_ = HVLocalizedString(setup_.accountKind == 2 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn");
  runFolder_ = makeRunFolder();
  if (runFolder_.empty()) noteChecksumFailure("the checksum work folder could not be made: " + checksumWorkFolder());
  const std::string type = setup_.backupType == "Local" ? "Local" : "Online";
  Strings pending;
  bool stopped = false;
  while (setup_.database && !runFolder_.empty()) {
    if (stopEnum_.load()) {
      stopped = true;
      break;
    }
    Array page = setup_.database->fetchFilesFromDBForCheckSumCalculationWithOffSet(rowOffset_, setup_.profileName, type,
                                                                                   isCalForCDP_.load());
    if (page.empty()) {
      if (!isEnumerationProgress_.load()) {
        if (!pending.empty()) invokeCheckSumCalculationCommand(pending);
        break;
      }
      // Wait for the walk to insert more rows, or to end.
      std::unique_lock lock(runMutex_);
      progressCv_.wait_for(lock, timing_.pageWait);
      continue;
    }
    rowOffset_ = static_cast<std::uint64_t>(page.back().toInt());
    page.pop_back();
    mChecksumConsideredFileCount_ += static_cast<std::int64_t>(page.size());
    for (const Value& p : page) pending.push_back(p.asString());
    if (pending.size() >= kBatchSize) {
      invokeCheckSumCalculationCommand(pending);
      pending.clear();
    } else if (!pending.empty() && !isEnumerationProgress_.load()) {
      invokeCheckSumCalculationCommand(pending);
      pending.clear();
    }
  }
  if (stopEnum_.load()) stopped = true;
  if (!stopped) {
    isBackupInitiatedChecksum_.store(false);
    // A run that could not list every row ends, but not as finished: the backup waiting on it
    // fails with the reason.
    checksumCreationStatus_.store(checksumFailure().empty() ? ChecksumCreationStatus::kFinished
                                                            : ChecksumCreationStatus::kFailed);
    if (fileCount_ > 0) {
      dedupTrace(text::format("CHECKSUM UPDATED in hvfile for user: %@ profile : %@ count : %@ ",
                              {setup_.userName, setup_.profileName, std::to_string(fileCount_.load())}));
    }
    std::optional<int> running = setup_.delegate->runningOnlineBackupDetailedType(setup_.userName, setup_.profileName);
    if ((!running || *running == 1) && !isEnumerationProgress_.load())
      setup_.delegate->performCDPOperationOnBackupOrEnumerationCompletion(*this);
  } else {
    // A stopped run is not left "running": a waiting backup sees it stopped.
    int one = ChecksumCreationStatus::kRunning;
    checksumCreationStatus_.compare_exchange_strong(one, ChecksumCreationStatus::kStopped);
  }
  if (!runFolder_.empty()) removeEngineRunFolder(runFolder_);
  runFolder_.clear();
  if (!stopped) cleanup();
  isCalForCDP_.store(false);
}

void DedupFileEnumeration::invokeCheckSumCalculationCommand(const Strings& list) {
  if (list.empty() || stopEnum_.load()) return;
  if (runFolder_.empty()) {
    // Called outside a listing run: a run folder of its own for this list.
    if (executorPath_.empty())
      executorPath_ = HVLocalizedString(isDedup() ? "ExecuterPathDedupQarn" : "ExecuterPathQarn");
    runFolder_ = makeRunFolder();
    if (runFolder_.empty()) {
      noteChecksumFailure("the checksum work folder could not be made: " + checksumWorkFolder());
      return;
    }
    invokeCheckSumCalculationCommand(list);
    removeEngineRunFolder(runFolder_);
    runFolder_.clear();
    return;
  }
  if (!checkDedupStatusFromPlist()) {
    stopEnumeration();
    sendRefreshView();
    return;
  }
  ProxyController proxy = ProxyController::initWithProxyDetailsFilePath(HVLocalizedString("ProxySetting"));
  Strings batch = list;
  Strings rest;
  if (list.size() > kBatchSize) {
    dedupTrace("Processign 4k records for checksum");
    batch.assign(list.begin(), list.begin() + (kBatchSize - 1));
    rest.assign(list.begin() + (kBatchSize - 1), list.end());
  }
  const std::string folder = runFolder_;
  const std::string n = std::to_string(checkSumFileCount_);
  const std::string input = text::appendingPathComponent(folder, "input_" + n + ".txt");
  const std::string output = text::appendingPathComponent(folder, "OutData_" + n + ".txt");
  const std::string error = text::appendingPathComponent(folder, "ErrorData_" + n + ".txt");
  platform::fileio::removeFile(output);
  platform::fileio::removeFile(error);
  if (!writeEngineRunFile(input, text::join(batch, "\n"))) {
    noteChecksumFailure("the checksum input list could not be written: " + input);
    return;
  }
  ChecksumRunRequest request;
  request.executable = executorPath_;
  request.runFolder = folder;
  {
    std::lock_guard lock(runMutex_);
    request.arguments = {"--create-chk", "--no-checksum", "--server-root=" + serverRoot_, "--files-from=" + input,
                         "--o=" + output, "--e=" + error, proxy.proxyArgument(), "--xml-output"};
  }
  ChecksumEngineRunner* runner = nullptr;
  {
    std::lock_guard lock(runnerMutex_);
    if (!cmExecChecksumCreation_) cmExecChecksumCreation_ = setup_.makeRunner();
    runner = cmExecChecksumCreation_.get();
  }
  ChecksumRunResult result = runner->run(request);
  if (!result.started) noteChecksumFailure("the engine could not be started for " + input);
  std::optional<std::string> errorText = platform::fileio::readFile(error, 16 << 20);
  if (errorText && !errorText->empty())
    dedupTrace(text::format("CheckSum Calculation Error From CLU = %@\n", {*errorText}));
  if (!result.standardError.empty())
    dedupTrace(text::format("CheckSum Calculation Error From NBCommandExecutor = %@", {result.standardError}));
  // Whatever the engine did write is kept; rows it gave no line for keep their empty checksum
  // and come back in a later run.
  if (!stopEnum_.load()) {
    std::optional<std::string> out = platform::fileio::readFile(output, 1ull << 30);
    if (out) parseCheckSumOutput(*out);
  }
  platform::fileio::removeFile(input);
  platform::fileio::removeFile(error);
  if (!rest.empty() && !stopEnum_.load()) {
    dedupTrace(text::format("Create checksum for pending files %@", {std::to_string(rest.size())}));
    invokeCheckSumCalculationCommand(rest);
  }
}

void DedupFileEnumeration::parseCheckSumOutput(const std::string& textOut) {
  if (textOut.empty() || !setup_.database) return;
  Array records;
  std::size_t start = 0;
  while (start < textOut.size()) {
    std::size_t end = textOut.find('\n', start);
    if (end == std::string::npos) end = textOut.size();
    const std::string line = textOut.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (stopEnum_.load()) break;
    std::optional<Value> record = parseChecksumOutputLine(line);
    if (!record) continue;
    records.push_back(std::move(*record));
    if (records.size() % 500 == 0) std::this_thread::yield();
  }
  const std::string type = setup_.backupType == "Local" ? "Local" : "Online";
  bool ok = true;
  std::size_t at = 0;
  while (at < records.size()) {
    // While more than 4,000 remain, slices of 4,000; then the rest whole.
    const std::size_t take = records.size() - at > kBatchSize ? kBatchSize : records.size() - at;
    Array slice(records.begin() + at, records.begin() + at + take);
    // Any slice refused leaves rows without checksum, not only the last one.
    ok = setup_.database->updateChecksumConsideredAndBackupstatusInHvfile(slice, setup_.profileName, type) && ok;
    fileCount_ += static_cast<std::int64_t>(slice.size());
    at += take;
  }
  if (!ok) {
    dedupTrace(text::format("Checksum update failed for user: %@ \n", {setup_.userName}));
    noteChecksumFailure("the checksums could not be recorded in the backup-set database");
  }
}

void DedupFileEnumeration::cleanup() {
  isBackupInitiatedChecksum_.store(false);
  {
    std::lock_guard lock(insertMutex_);
    insertQueue_.clear();
  }
  insertCv_.notify_all();
  {
    std::lock_guard lock(runMutex_);
    serverRoot_.clear();
    deviceId_.clear();
  }
  std::lock_guard lock(runnerMutex_);
  for (auto* r : {&cmExecChecksumCreation_, &cluRunner_, &cdpRunner_}) {
    if (*r && (*r)->isRunning()) {
      dedupTrace("Stopping File calculation Utility from cleanup");
      (*r)->stopProcess();
    }
  }
}
