#include "remote/dashboard/ErrorReport.h"

#include <algorithm>
#include <cctype>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyCredentials.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/urlEncode.h"
#include "logging/ErrorReportText.h"
#include "logging/HVLogger.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace remote {

namespace text = platform::text;
using platform::Value;

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ErrorReport::defaultLogs() {
  return {{"DeduplicationTraceFilePath", "Enumeration Trace Log"}, {"ScheduledBackupLog", "Daemon Session Log"},
          {"InteractiveTraceFilePath", "Interactive Trace Log"},   {"OperationTraceFilePath", "Backup Log"},
          {"AppInterfaceTraceFilePath", "AppInterface Trace Log"}, {"DaemonTraceFilePath", "Daemon Trace Log"},
          {"ScheduleTraceFilePath", "Schedule Trace Log"},         {"MonitorTraceFilePath", "Monitor Trace Log"},
          {"RemoteTraceFile", "Remote Trace Log"},                 {"InteractiveSessionLog", "Interactive Session Log"},
          {"SyncDaemonTraceLogFilePath", "Sync Daemon Trace Log"}};
}

const char* ErrorReport::outcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::Sent: return "success";
    case Outcome::InvalidEmail: return "invalid email";
    case Outcome::ProxyRefused: return "proxy failure";
    case Outcome::SendFailed: return "failed";
  }
  return "failed";
}

ErrorReport::Options ErrorReport::fromDeployment() {
  Options o;
  o.notifyBase = withoutTrailingSlash(DeploymentSettings::stringValue("ErrorReportHost").value_or(""));
  o.webAppBase = withoutTrailingSlash(DeploymentSettings::stringValue("PublicWebSiteURL").value_or(""));
  o.supportEmail = DeploymentSettings::stringValue("SupportEmailAddress").value_or("");
  const std::string name = HVLocalizedString("ApplicationFullName");
  if (!name.empty() && name != "ApplicationFullName") o.applicationName = name;
  return o;
}

std::string ErrorReport::getRemotePublicIPAddress() {
  if (!DomainResponseHandler::isValidResponse() || options_.webAppBase.empty()) return {};
  URLRequest request(options_.webAppBase + errorreport::kAddressScriptPath);
  request.HTTPMethod = "GET";
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.timeoutInterval = 60;
  URLConnection connection(request);
  applyProxyCredentials(connection);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
  if (error || !body) {
    remoteTrace(text::format("Error in gettting pulic IP with  error  :%@", {std::to_string(error ? error->code : 0)}));
    return {};
  }
  const std::optional<Value> json = platform::json::parse(*body);
  if (!json || !json->isDictionary() || !(*json)["remoteIp"].isString()) return {};
  return (*json)["remoteIp"].asString();
}

std::string ErrorReport::reportText(const Value& request, const std::string& publicAddress) const {
  // The one report builder, in its dashboard form.
  errorreport::Request q;
  q.kind = errorreport::Kind::kRemote;
  q.applicationName = options_.applicationName;
  q.userName = request["userName"].toString();
  // The profile's own files (its sync logs, its login details' secrets), never root's.
  const std::string profile = request["profile"].toString();
  if (text::isSafePathComponent(profile)) q.home = platform::hostpaths::homeForUser(profile).value_or("");
  q.email = request["email"].toString();
  q.phone = request["cno"].toString();
  q.ticket = request["tno"].toString();
  q.message = request["msg"].toString();
  q.gatewayIp = publicAddress;
  q.secrets = options_.secrets;
  for (const auto& [key, title] : options_.logs) {
    const std::string path = HVLocalizedString(key);
    q.logs.push_back({"-------------- " + title + " ----------\n", text::startsWith(path, "/") ? path : std::string()});
  }
  return errorreport::buildReport(q);
}

std::string ErrorReport::formBody(const Value& request, const std::string& report) const {
  return errorreport::formBody(options_.supportEmail, errorreport::subjectFor(options_.applicationName, request["tno"].toString()),
                               report, request["email"].toString());
}

ErrorReport::Outcome ErrorReport::send(const Value& request) {
  const std::string address = getRemotePublicIPAddress();
  if (!errorreport::emailAlert(request["email"].toString()).empty()) {
    remoteTrace("Proxy Failure:EmailID not found");
    return Outcome::InvalidEmail;
  }
  if (!DomainResponseHandler::isValidResponse()) {
    remoteTrace("Proxy Failure:Error in sending error report");
    return Outcome::ProxyRefused;
  }
  if (options_.notifyBase.empty()) {
    remoteTrace("Error in sending error report :no notification host");
    return Outcome::SendFailed;
  }
  URLRequest post(options_.notifyBase + errorreport::kScriptPath);
  post.HTTPMethod = "POST";
  post.setValue(HVUtility::getUserAgent(), "User-Agent");
  post.setValue("application/x-www-form-urlencoded", "Content-Type");
  post.HTTPBody = formBody(request, reportText(request, address));
  post.timeoutInterval = static_cast<double>(options_.timeout.count());
  URLConnection connection(post);
  applyProxyCredentials(connection);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> body = connection.sendSynchronousRequest(post, &response, &error);
  if (error || !body) {
    remoteTrace(text::format("Error in sending error report :%@", {std::to_string(error ? error->code : 0)}));
    return Outcome::SendFailed;
  }
  // A script that answers with an error status did not take the report.
  if (!response || response->statusCode < 200 || response->statusCode > 299) {
    remoteTrace(text::format("Error in sending error report :HTTP %@", {std::to_string(response ? response->statusCode : 0)}));
    return Outcome::SendFailed;
  }
  remoteTrace(text::format("Sending error report response : %@", {urlEncode::encodePerRequirement(body->substr(0, 512))}));
  return Outcome::Sent;
}

void ErrorReport::sendOffTheQueue(Options options, Value request, std::function<void(Outcome)> done) {
  platform::globalQueue().async([options = std::move(options), request = std::move(request), done = std::move(done)] {
    ErrorReport report(options);
    const Outcome outcome = report.send(request);
    if (done) done(outcome);
  });
}

}  // namespace remote
