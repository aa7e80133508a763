#include "remote/ErrorReport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "foundation/DeploymentSettings.h"
#include "foundation/DomainResponseHandler.h"
#include "foundation/HVLocalizedString.h"
#include "foundation/HVUtility.h"
#include "foundation/NSStringHalvernExtension.h"
#include "foundation/UserDS.h"
#include "foundation/URLConnection.h"
#include "foundation/urlEncode.h"
#include "logging/HVLogger.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace remote {

namespace text = platform::text;
using platform::Value;

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

std::string escaped(const std::string& value) {
  return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(value);
}

void applyProxyCredentials(URLConnection& connection) {
  const std::optional<Value> proxy = DomainResponseHandler::getProxySettings("ProxySetting");
  if (!proxy || !proxy->isDictionary()) return;
  const std::int64_t enabled = (*proxy)["ProxyEnable"].toInt();
  const std::string scrambled = (*proxy)["ProxyPassword"].toString();
  if ((enabled == 1 || enabled == 2) && (*proxy)["ProxyAuthEnable"].toInt() == 1 && !scrambled.empty())
    connection.SetUserName((*proxy)["ProxyUserName"].toString(), NSStringHalvernExtension::decryptedString(scrambled));
}

bool viaProxy() {
  const std::optional<Value> proxy = DomainResponseHandler::getProxySettings("ProxySetting");
  return proxy && proxy->isDictionary() && (*proxy)["ProxyEnable"].toInt() != 0;
}

std::string osName() {
  const std::string release = platform::fileio::readFile("/etc/os-release").value_or("");
  for (const std::string& line : text::split(release, "\n"))
    if (text::startsWith(line, "PRETTY_NAME=")) {
      std::string v = line.substr(12);
      v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
      return v;
    }
  return "Linux";
}

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

const std::string kStars(96, '*');

// A key-table path of the profile: "%@" parts take `args`, a leading "~" the home folder.
std::string profilePath(const char* key, const std::string& home, std::vector<std::string> args) {
  std::string format = HVLocalizedString(key);
  if (format.empty() || format == key) return {};
  if (text::startsWith(format, "~")) format = home + format.substr(1);
  return text::format(format, std::move(args));
}

std::optional<Value> dictionaryAt(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::optional<Value> v = platform::plist::readFile(path);
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

// A size the account files keep in the reversible scramble (or as a number), in MB.
double megabytes(const Value& v) {
  if (v.isNumber()) return v.asReal();
  if (v.isString()) return std::strtod(NSStringHalvernExtension::decryptedString(v.asString()).c_str(), nullptr);
  return 0;
}

std::string sizeLine(const char* format, double mb) {
  char number[64];
  std::snprintf(number, sizeof number, "%0.0lf", mb < 0 ? 0.0 : mb);
  return text::format(format, {number});
}

std::string flag(const Value& v) { return v.toBool() ? "1" : "0"; }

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

std::string ErrorReport::scrubbed(std::string t) const {
  for (const std::string& secret : options_.secrets) {
    if (secret.size() < 4) continue;  // too short to tell from ordinary text
    for (std::size_t at = t.find(secret); at != std::string::npos; at = t.find(secret, at + 8))
      t.replace(at, secret.size(), "(secret)");
  }
  return t;
}

std::string ErrorReport::getRemotePublicIPAddress() {
  if (!DomainResponseHandler::isValidResponse() || options_.webAppBase.empty()) return {};
  URLRequest request(options_.webAppBase + "/nubero/app/getRemoteIP");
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
  const std::string user = request["userName"].toString();
  std::string r;
  std::string upper = options_.applicationName;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  r += text::format("<<< USER FEEDBACK FROM %@ version %@ >>>\n", {upper, HVUtility::getUserAgent()});
  r += text::format("User's Operating System: %@ \n", {osName()});
  r += text::format("Computer Name: %@\n", {HVUtility::currentMachineName()});
  r += text::format("System Architecture: %@\n", {HVUtility::systemArchitecture()});
  if (!publicAddress.empty()) r += text::format("Gateway IP: %@\n", {publicAddress});
  r += text::format("Does the user connect through a proxy server? %@\n",
                    {viaProxy() ? "Connected via Proxy server" : "Direct (No Proxy Server)"});
  const std::string profile = request["profile"].toString();
  const std::string home = text::isSafePathComponent(profile) ? platform::hostpaths::homeForUser(profile).value_or("") : "";
  const bool plainUser = text::isSafePathComponent(user);
  if (plainUser && UserDS::userDsObject().isDedupServerForUserName(user)) {
    const std::optional<Value> dedup = dictionaryAt(profilePath("DeduplicationSettingFilePath", home, {user}));
    r += text::format("%@ Username: %@ \n", {options_.applicationName,
                                             escaped(user) + "[D]" + "[" + flag(dedup ? (*dedup)["deduplicationEnabled"] : Value()) + "]"});
    const std::optional<Value> login =
        home.empty() ? std::nullopt : dictionaryAt(profilePath("LoginDetailsFilePath", home, {home, user}));
    if (login && (*login)["dedup_enabled"].toBool())
      r += text::format("Optimize CPU Resources: %@\n", {flag(dedup ? (*dedup)["OptimizeCpu"] : Value())});
  } else {
    r += text::format("%@ Username: %@ \n", {options_.applicationName, escaped(user)});
  }
  if (const std::optional<Value> details = plainUser ? dictionaryAt(profilePath("UserDetailsPath", home, {user})) : std::nullopt) {
    r += sizeLine("User's Quota: %@ MB\n", megabytes((*details)["TOTALQUOTASIZE"]));
    r += sizeLine("User's Used Space: %@ MB\n", megabytes((*details)["USEDQUOTASIZE"]));
  }
  if (!home.empty() && plainUser) {
    const std::optional<Value> sync = dictionaryAt(profilePath("SyncStateFilePath", home, {home}));
    if (sync && (*sync)[user].toBool()) {
      const std::optional<Value> used = dictionaryAt(profilePath("SyncDetailsUserPath", home, {home, user}));
      r += sizeLine("Sync user's Used Space: %@ MB\n", used ? megabytes((*used)["USEDQUOTASIZE"]) : 0.0);
      const std::string index = profilePath("IndexFileInfoPath", home, {home, user});
      if (!index.empty())
        if (const std::optional<std::string> t = platform::fileio::readFile(index)) r += text::format("Sync index: %@", {*t});
    }
  }
  r += text::format("User's e-mail address: (%@) \n", {escaped(request["email"].toString())});
  r += text::format("User's Contact Phone Number: (%@) \n", {request["cno"].toString()});
  r += text::format("TroubleTicketNumber(if any) : (%@) \n", {request["tno"].toString()});
  r += "\nUser 's technical issues/comments/suggestions:\n\n" + request["msg"].toString() + "\n";
  for (std::size_t i = 0; i < options_.logs.size(); ++i) {
    const auto& [key, title] = options_.logs[i];
    r += "-------------- " + title + " ----------\n\n";
    const std::string path = HVLocalizedString(key);
    if (text::startsWith(path, "/")) r += scrubbed(HVLogger::getUTT8StringFromFile(path));
    r += "\n\n";
  }
  if (!home.empty() && plainUser) {
    const std::string support = HVLocalizedString("ApplicationSupportFolderPath");
    const std::optional<Value> all = dictionaryAt(home + "/" + support + "/appDefaultSettings.plist");
    if (all && (*all)[user].isDictionary()) {
      const Value& a = (*all)[user];
      r += "--------------App Settings--------------\n\n";
      r += text::format("ShowHiddenFiles:%@ EnableExcludeHiddenFiles:%@ wakeSettings:%@ powerOffEnabled:%@\n",
                        {flag(a["ShowHiddenFilesKey "]), flag(a["enableExcludeHiddenFilesKey"]),
                         flag(a["SleepWakeupModeKey"]), flag(a["PowerAfterScheduledJob"])});
      if (a["User specified Exclusion"].size() > 0)
        r += text::format("Fullpths to be excluded : %@ \n", {platform::plist::serialize(a["User specified Exclusion"]).value_or("")});
      if (a["Partial File Exclusion"].size() > 0)
        r += text::format("Partial patterns to be excluded:%@ \n", {platform::plist::serialize(a["Partial File Exclusion"]).value_or("")});
    }
  }
  r += HVUtility::machineDetails() + "\n\n\n" + kStars + "\n";
  // The sync session logs of the profile.
  const std::string sessions = home.empty() || !plainUser ? std::string() : profilePath("SessionLogsNewFolderPath", home, {home});
  if (!sessions.empty()) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(sessions, std::filesystem::directory_options::none, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string relative = std::filesystem::relative(it->path(), sessions, ec).string();
      if (!it->is_symlink() && it->is_regular_file() && text::startsWith(relative, "NBSync")) names.push_back(it->path());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
      r += scrubbed(HVLogger::getUTT8StringFromFile(name)) + "\n" + kStars + "\n";
  }
  const std::optional<Value> info = platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist");
  r += text::format("Release Date : %@", {info ? (*info)["ReleaseDate"].toString() : std::string()}) + "\n" + kStars + "\n";
  return r;
}

std::string ErrorReport::formBody(const Value& request, const std::string& report) const {
  const std::string tno = request["tno"].toString();
  const std::string subject = tno.empty() ? text::format("%@ Mac error report", {options_.applicationName})
                                          : text::format("%@ Mac error report [#%@]", {options_.applicationName, tno});
  return "EMAIL=" + escaped(options_.supportEmail) + "&SUBJECT=" + escaped(subject) + "&CONTENT=" + escaped(report) +
         "&user_email=" + escaped(request["email"].toString());
}

ErrorReport::Outcome ErrorReport::send(const Value& request) {
  const std::string address = getRemotePublicIPAddress();
  if (!HVUtility::isEmailID(request["email"].toString())) {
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
  URLRequest post(options_.notifyBase + "/cgi-bin/Notify_unicode");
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
