#include "logging/OnlineLogControllerBase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/accounts/UserDS.h"
#include "logging/BackupSummaryPost.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/EngineUploadWrapper.h"
#include "logging/SharedFileAccess.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "platform/Utf16.h"

namespace fs = std::filesystem;
using platform::text::appendingPathComponent;
using platform::text::lastPathComponent;

namespace {

constexpr unsigned kSessionFileMode = 0600;

void trace(const std::string& message) { platform::trace(platform::TraceKind::Daemon, message, true); }

// Appends to a file that must already exist (a missing one is not recreated).
bool appendExisting(const std::string& path, const std::string& bytes) {
  return platform::safefile::append(path, bytes, kSessionFileMode, false);
}

std::vector<std::string> sortedEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A plain file in its own name: a link is neither continued nor removed.
bool isPlainFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

// Uploads into one folder share its list file: they run one at a time.
std::mutex& uploadFolderLock(const std::string& folder) {
  static std::mutex tableLock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(tableLock);
  auto& slot = locks[platform::text::standardizePath(folder)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Forwards the wrapper's report of one run to its controller. The run's own staging folder is
// removed by the upload thread when the run is over, never by the callback, so that a callback
// cannot remove the staging folder of a later upload.
class RunReporter : public StateUpdater {
 public:
  RunReporter(std::atomic<int>& state, StateUpdater& controller) : state_(state), controller_(controller) {}
  void OperationState(int state) override { state_ = state; }
  void errorOccuredDuringOperation(const std::string& error) override { controller_.errorOccuredDuringOperation(error); }

 private:
  std::atomic<int>& state_;
  StateUpdater& controller_;
};

}  // namespace

struct OnlineLogControllerBase::UploadJob {
  platform::Value description;
  std::string listText;
  std::string uploadFolder;
  std::string machine;
};

OnlineLogControllerBase::OnlineLogControllerBase(bool perOperation) : perOperation_(perOperation) {}

OnlineLogControllerBase::~OnlineLogControllerBase() { waitForUploads(); }

void OnlineLogControllerBase::waitForUploads() {
  std::unique_lock lock(uploadsLock_);
  uploadsDone_.wait(lock, [this] { return runningUploads_ == 0; });
}

OnlineLogControllerBase::Stamp OnlineLogControllerBase::now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(platform::Clock::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[3][32];
  std::strftime(buf[0], sizeof buf[0], "%m-%d-%Y", &tm);
  std::strftime(buf[1], sizeof buf[1], "%m%d%Y", &tm);
  std::strftime(buf[2], sizeof buf[2], "%m%d%Y%H%M%S", &tm);
  return {buf[0], buf[1], buf[2]};
}

std::string OnlineLogControllerBase::SessionFile(const std::string& folder) {
  const Stamp stamp = now();
  const std::string keepName = stamp.date + "_cdplogs.txt";
  std::string candidate;
  for (const std::string& name : sortedEntries(folder)) {
    const std::string path = appendingPathComponent(folder, name);
    if (!isPlainFile(path)) continue;
    if (name.find(stamp.dashedDate) != std::string::npos) {
      candidate = name;
      continue;
    }
    // The list file is rewritten by every upload and may be read by a running one.
    if (name == "BackupTime.txt" || name == "FileCountInfo.plist" || name == keepName || name == kListFileName) {
      continue;
    }
    platform::fileio::removeFile(path);
  }
  return candidate.empty() ? stamp.dashedDate + "_" + stamp.time + ".xml" : candidate;
}

int OnlineLogControllerBase::AppendOperationMessage(const std::string& message) {
  std::lock_guard guard(stagingLock_);
  const std::string line = sessionLine(message);
  const std::string current = operationSessionFile_.get();
  if (!current.empty()) {
    sessionText_.appendToExisting(current, line);
    return 0;
  }
  const std::string folder = sessionPath_.get();
  if (folder.empty()) return 0;
  if (!SharedFileAccess::createFolders(folder)) {
    trace("Session folder could not be created: " + folder);
    return 0;
  }
  const Stamp stamp = now();
  const std::string file = isCDP_ ? folder + "/" + stamp.dashedDate + "_00-00-00.txt"
                                  : folder + "/" + stamp.dashedDate + "_" + stamp.time + ".txt";
  operationSessionFile_.set(file);
  // A file of the same name (the day's continuous-protection text) is continued, not replaced.
  platform::safefile::append(file, line, kSessionFileMode, true);
  return 0;
}

std::string OnlineLogControllerBase::stagingFolderFor(const std::string& folder, const Stamp& stamp) const {
  const std::string base = perOperation_ ? folder + "/TEMP" + stamp.time : folder + "TEMP" + stamp.time;
  // Two uploads of one second must not share a staging folder.
  std::string staging = base;
  for (int n = 2; platform::fileio::exists(staging) && n < 1000; ++n) staging = base + "-" + std::to_string(n);
  return staging + "/";
}

int OnlineLogControllerBase::AppendMessageSessionUpload(const std::optional<std::string>& record,
                                                        const std::string& folderIn,
                                                        const std::string& serverPath) {
  std::lock_guard guard(stagingLock_);
  const std::string folder = perOperation_ ? platform::text::standardizePath(folderIn) : folderIn;
  if (folder.empty() || !SharedFileAccess::createFolders(folder)) {
    trace("Session upload folder could not be created: " + folder);
    return 0;
  }
  const std::string name = SessionFile(folder);
  const std::string recordFile = appendingPathComponent(folder, name);
  if (record && !record->empty()) platform::safefile::append(recordFile, *record, kSessionFileMode, true);
  if (!isPlainFile(recordFile)) {
    perOperation_ ? SharedFileAccess::shareLikeParent(folder) : SharedFileAccess::shareTreeLikeParent(folder);
    return 0;
  }

  const std::string machine = lastPathComponent(serverPath);
  if (!platform::text::isSafePathComponent(machine)) {
    trace("Session upload skipped, no usable machine folder in: " + serverPath);
    return 0;
  }
  const Stamp stamp = now();
  const std::string staging = stagingFolderFor(folder, stamp);
  tempSessionFilelocation_.set(staging);
  const std::string machineFolder = staging + machine + "/";
  SharedFileAccess::createFolders(machineFolder);
  const std::string records = platform::fileio::readFile(recordFile, platform::safefile::kDayFileMaxBytes).value_or("");
  platform::fileio::atomicWrite(machineFolder + name,
                                "<?xml version=\"1.0\" encoding=\"utf-8\"?><records>" + records + "</records>");
  std::string listText = "/" + machine + "/" + name;
  const std::string listFile = appendingPathComponent(folder, kListFileName);

  std::string sessionFile = operationSessionFile_.get();
  if (isCDP_ && !sessionFile.empty()) {
    appendExisting(sessionFile, cdpcompllog_.get());
    const std::string dayLog = appendingPathComponent(folder, stamp.date + "_cdplogs.txt");
    const std::string sessionText = platform::fileio::readFile(sessionFile).value_or("");
    if (platform::fileio::exists(dayLog)) {
      const std::string combined = sessionText + "\n" + platform::fileio::readFile(dayLog).value_or("");
      platform::safefile::writeAtomically(dayLog, combined, kSessionFileMode);
      platform::safefile::writeAtomically(sessionFile, combined, kSessionFileMode);
    } else {
      for (const std::string& entry : sortedEntries(folder)) {
        if (platform::utf16::toLower(entry).find("_cdplogs.txt") == std::string::npos) continue;
        const std::string path = appendingPathComponent(folder, entry);
        if (isPlainFile(path)) platform::fileio::removeFile(path);
      }
      platform::safefile::writeAtomically(dayLog, sessionText, kSessionFileMode);
    }
  }

  const std::string failedLines = stageFailedUploads(folder, staging, machine);
  if (!sessionFile.empty()) {
    const std::string sessionName = lastPathComponent(sessionFile);
    SharedFileAccess::createFolders(machineFolder + "log");
    if (!SharedFileAccess::moveFile(sessionFile, machineFolder + "log/" + sessionName)) {
      trace("Session text could not be staged: " + sessionFile);
    }
    listText += "\n/" + machine + "/log/" + sessionName;
    if (perOperation_) listText += "\n" + failedLines;
    operationSessionFile_.set("");
    sessionText_.close();
  } else if (!failedLines.empty()) {
    // Kept session texts go up even when this operation wrote none of its own.
    listText += "\n" + failedLines;
  }

  attempts_ = 0;
  backupFileLocation_.set(listFile);
  const std::string engineServerPath = platform::text::deletingLastPathComponent(serverPath) + "/";
  serverPath_.set(engineServerPath);

  UploadJob job;
  job.description = platform::Value::dictionary();
  job.description.set(kUploadListFileKey, platform::Value(listFile));
  job.description.set(kUploadServerPathKey, platform::Value(engineServerPath));
  job.description.set(kUploadRelativePathKey, platform::Value(staging));
  job.listText = std::move(listText);
  job.uploadFolder = folder;
  job.machine = machine;
  perOperation_ ? SharedFileAccess::shareLikeParent(folder) : SharedFileAccess::shareTreeLikeParent(folder);
  startUpload(std::move(job));
  return 0;
}

void OnlineLogControllerBase::startUpload(UploadJob job) {
  {
    std::lock_guard lock(uploadsLock_);
    ++runningUploads_;
  }
  std::thread([this, job = std::move(job)] {
    runUpload(job);
    std::lock_guard lock(uploadsLock_);
    --runningUploads_;
    uploadsDone_.notify_all();
  }).detach();
}

void OnlineLogControllerBase::backupSessionFile(const platform::Value& description) {
  UploadJob job;
  job.description = description;
  const std::string listFile = description[kUploadListFileKey].asString();
  job.uploadFolder = platform::text::deletingLastPathComponent(listFile);
  // The staging folder holds one folder, the machine's.
  std::error_code ec;
  for (fs::directory_iterator it(description[kUploadRelativePathKey].asString(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_directory(ec)) job.machine = it->path().filename().string();
  }
  runUpload(job);
}

void OnlineLogControllerBase::runUpload(const UploadJob& job) {
  const std::string listFile = job.description[kUploadListFileKey].asString();
  const std::string serverPath = job.description[kUploadServerPathKey].asString();
  const std::string staging = job.description[kUploadRelativePathKey].asString();
  std::lock_guard folderGuard(uploadFolderLock(job.uploadFolder));
  if (!job.listText.empty() && !platform::fileio::atomicWrite(listFile, job.listText, 0600)) {
    trace("Session upload list could not be written: " + listFile);
  }
  if (skipsUpload()) return;
  state_ = 1;
  attempts_ = 1;
  beforeUpload();
  const std::string errorFile = appendingPathComponent(staging, "error.rtf");
  platform::fileio::atomicWrite(errorFile, "");

  EngineUploadSettings settings;
  settings.executablePath = executerPath_.get();
  settings.userName = userName_.get();
  settings.password = password_.get();
  settings.portOption = "--port=" + UserDS::userDsObject().getQarnSrvPort(profileName_.get());
  settings.serverIP = serverIP_.get();
  settings.errorFile = errorFile;
  settings.backupSetPath = staging;
  settings.serverPath = serverPath;
  settings.isSSL = !isQarnUser_ && isSSL_;
  settings.isQarnUser = isQarnUser_;
  settings.isDefaultKey = isDefaultKey_;
  // What the callers set is the key itself, never to stand on the engine's command line.
  settings.privateKey = privateKeyPath_.get();
  settings.isLocalBackup = false;

  bool ran = false;
  if (std::unique_ptr<EngineUploadWrapper> wrapper = makeEngineUploadWrapper(settings)) {
    RunReporter reporter(state_, *this);
    wrapper->SetDelegate(&reporter);
    wrapper->setNewServerIP(newServerIP_.get());
    const int result = wrapper->BackupData(listFile, serverPath);
    state_ = result != -1 ? 1 : 0;
    ran = true;
    if (result == -1) trace("Session upload failed for list: " + listFile);
  } else {
    state_ = 0;
    trace("Session upload not run: no engine upload available");
  }
  afterUpload(job.uploadFolder, staging, job.machine, ran);
  state_ = 1;
  platform::fileio::removeAll(staging);
}

void OnlineLogControllerBase::OperationState(int state) {
  std::lock_guard guard(stagingLock_);
  state_ = state;
  if (state != 1) return;
  const std::string staging = tempSessionFilelocation_.get();
  if (!staging.empty()) platform::fileio::removeAll(staging);
}

bool OnlineLogControllerBase::postDashboardInfo(const char* proxyFailureTrace, const std::string& user,
                                                const std::string& password, long deviceType,
                                                const std::string& backupStatus, long backupType,
                                                const std::string& backupQuota, const std::string& backupDate,
                                                const std::string& deviceName, std::int64_t fileCount,
                                                std::int64_t successCount, std::int64_t failureCount,
                                                std::int64_t existingCount) {
  if (!DomainResponseHandler::isValidResponse()) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace(proxyFailureTrace, true);
    return false;
  }
  BackupSummaryPost::Summary s;
  s.userName = user;
  s.password = password;
  s.deviceType = deviceType;
  s.backupStatus = backupStatus;
  s.backupType = backupType;
  s.backupQuota = backupQuota;
  s.backupDate = backupDate;
  s.deviceName = deviceName;
  s.fileCount = fileCount;
  s.successCount = successCount;
  s.failureCount = failureCount;
  s.existingCount = existingCount;
  return BackupSummaryPost::post(s);
}
