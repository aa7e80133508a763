#include "logging/BackupSummaryPost.h"

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/urlEncode.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/Text.h"

namespace {

std::string escaped(const std::string& value) {
  return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(value);
}

std::string webHostURL() {
  std::string host = HVLocalizedString(BackupSummaryPost::kWebHostKey);
  if (host == BackupSummaryPost::kWebHostKey) return "";
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty() && host.find("://") == std::string::npos) host = "https://" + host;
  return host;
}

void trace(const std::string& line) { HVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

}  // namespace

std::string BackupSummaryPost::formBody(const Summary& s) {
  return "username=" + escaped(s.userName) + "&password=" + escaped(s.password) +
         "&device_type=" + std::to_string(s.deviceType) + "&backup_status=" + escaped(s.backupStatus) +
         "&backup_type=" + std::to_string(s.backupType) + "&backup_quota=" + escaped(s.backupQuota) +
         "&backup_date=" + escaped(s.backupDate) + "&device_name=" + escaped(s.deviceName) +
         "&backup_file_count=" + std::to_string(s.fileCount) +
         "&backup_success_file_count=" + std::to_string(s.successCount) +
         "&backup_failure_file_count=" + std::to_string(s.failureCount) +
         "&existing_file_count=" + std::to_string(s.existingCount);
}

bool BackupSummaryPost::post(const Summary& summary) {
  const std::string host = webHostURL();
  if (host.empty()) {
    trace("Send dashboard request not sent: no web host for user: " + summary.userName);
    return false;
  }
  URLRequest request(host + kScriptPath);
  request.HTTPMethod = "POST";
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.HTTPBody = formBody(summary);

  URLConnection connection;
  const ProxyController proxy = ProxyController::initWithProxyDetailsFilePath(
      platform::text::standardizePath(HVLocalizedString("ProxySetting")));
  // Filled only when the proxy is on with authentication.
  if (!proxy.proxyData().password().empty()) {
    connection.SetUserName(proxy.proxyData().userName(), proxy.proxyData().password());
  }
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
  trace("Send dashboard response: " + urlEncode::encodePerRequirement(body.value_or("")) +
        ", for user: " + summary.userName);
  if (!response) {
    trace("Send dashboard request failed: " + (error ? error->description : std::string("no answer")) +
          ", for user: " + summary.userName);
    return false;
  }
  if (response->statusCode != 200) {
    trace("Send dashboard request answered with status " + std::to_string(response->statusCode) +
          ", for user: " + summary.userName);
    return false;
  }
  return true;
}

