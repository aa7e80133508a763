#include "logging/ClientOnlineLogController.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

#include "foundation/utility/HVUtility.h"
#include "logging/SharedFileAccess.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace fs = std::filesystem;
using platform::text::appendingPathComponent;

namespace {

std::vector<std::string> plainFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}


}  // namespace

ClientOnlineLogController::~ClientOnlineLogController() {
  // The upload threads call this class's members: they end before its fields go.
  waitForUploads();
}

std::string ClientOnlineLogController::sessionLine(const std::string& message) const {
  return !message.empty() && message.back() == '\n' ? message + "\r" : message + "\r\n";
}

bool ClientOnlineLogController::shouldConsiderFailedUpload() const {
  const std::string error = errorText_.get();
  if (error.find("password mismatch") != std::string::npos) return true;
  for (const char* key : {"Network is unreachable", "io timeout after", "Operation timed out", "Network is down",
                          "account is under maintenance"}) {
    if (HVUtility::isStringContainsKeyStringCaseInsesitive(error, key)) return true;
  }
  return false;
}

void ClientOnlineLogController::removeSuccessFileEntries(const std::vector<std::string>& paths) {
  auto guard = stagingGuard();
  const std::string file = OperationSessionFile();
  if (file.empty() || paths.empty()) return;
  const std::optional<std::string> text = platform::fileio::readFile(file);
  if (!text) return;
  // Paths by length, so a line is checked against each distinct length once per "File: ".
  std::map<std::size_t, std::set<std::string_view>> byLength;
  for (const std::string& p : paths) byLength[p.size()].insert(p);
  static constexpr std::string_view kMark = "File: ";
  auto transferred = [&](std::string_view line) {
    for (std::size_t at = line.find(kMark); at != std::string_view::npos; at = line.find(kMark, at + 1)) {
      const std::string_view rest = line.substr(at + kMark.size());
      for (const auto& [length, set] : byLength) {
        if (length > rest.size()) break;
        if (set.count(rest.substr(0, length))) return true;
      }
    }
    return false;
  };
  std::string kept;
  kept.reserve(text->size());
  std::size_t from = 0;
  bool first = true;
  while (from <= text->size()) {
    std::size_t end = text->find('\n', from);
    if (end == std::string::npos) end = text->size();
    const std::string_view line(text->data() + from, end - from);
    if (!transferred(line)) {
      if (!first) kept += '\n';
      kept.append(line);
      first = false;
    }
    from = end + 1;
  }
  if (kept != *text) platform::fileio::atomicWrite(file, kept, 0660);
}

long ClientOnlineLogController::getOperationType(const std::string& name) {
  static const std::map<std::string, long> kTypes = {
      {"Backup", 1},           {"Schedule Backup", 2},  {"Restore", 3},          {"Search", 4},
      {"Delete", 5},           {"Rename", 6},           {"Continuous Backup", 7}, {"Archive Cleanup", 8},
      {"PutBack", 9},          {"Periodic Cleanup", 10}, {"Schedule Restore", 11}};
  const auto it = kTypes.find(name);
  return it == kTypes.end() ? 0 : it->second;
}

std::string ClientOnlineLogController::stageFailedUploads(const std::string& uploadFolder, const std::string& staging,
                                                          const std::string& machine) {
  const std::string failed = appendingPathComponent(uploadFolder, kFailedUploadsFolder);
  std::string lines;
  const std::string logFolder = staging + machine + "/log";
  for (const std::string& name : plainFilesIn(failed)) {
    SharedFileAccess::createFolders(logFolder);
    if (SharedFileAccess::moveFile(appendingPathComponent(failed, name), logFolder + "/" + name)) {
      lines += "/" + machine + "/log/" + name + "\n";
    }
  }
  return lines;
}

void ClientOnlineLogController::afterUpload(const std::string& uploadFolder, const std::string& staging,
                                            const std::string& machine, bool ran) {
  const std::string failed = appendingPathComponent(uploadFolder, kFailedUploadsFolder);
  // Kept for the next upload when the service could not take them now, or when no engine ran.
  if (!ran || shouldConsiderFailedUpload()) {
    SharedFileAccess::createFolders(failed);
    const std::string logFolder = staging + machine + "/log";
    for (const std::string& name : plainFilesIn(logFolder)) {
      SharedFileAccess::moveFile(logFolder + "/" + name, appendingPathComponent(failed, name));
    }
  } else {
    platform::fileio::removeAll(failed);
  }
}

bool ClientOnlineLogController::sendDashboardInfoforUser(const std::string& user, const std::string& password,
                                                         long deviceType, const std::string& backupStatus,
                                                         const std::string& backupType,
                                                         const std::string& backupQuota,
                                                         const std::string& backupDate, const std::string& deviceName,
                                                         std::int64_t fileCount, std::int64_t successCount,
                                                         std::int64_t failureCount, std::int64_t existingCount) {
  return postDashboardInfo("Proxy Failure:Send dashboard info for user failed", user, password, deviceType,
                           backupStatus, getOperationType(backupType), backupQuota, backupDate, deviceName, fileCount,
                           successCount, failureCount, existingCount);
}
