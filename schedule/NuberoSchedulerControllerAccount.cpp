// The daily account refresh before a scheduled job: the service's user-details script and the
// local account files, schedule items, quota, deduplication setting and remote-management
// addresses brought up to date from its reply.

#include <cstdio>
#include <cstdlib>

#include "daemon/NuberoDaemonController.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "foundation/http/URLConnection.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/http/urlEncode.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "schedule/NuberoSchedulerController.h"
#include "schedule/ScheduleFileRead.h"

namespace {

using platform::Date;
using platform::Value;
namespace text = platform::text;

constexpr const char* kUserDetailsScript = "/cgi-bin/v1/user-details.cgi?";
// Key-table key of the service's application web host ("https://host[:port]").
constexpr const char* kUserDetailsWebHostKey = "UserDetailsWebHost";

bool replyFlag(const Value& v) {
  if (v.isString()) {
    const std::string& s = v.asString();
    return s == "1" || s == "true" || s == "TRUE" || s == "YES" || s == "yes" || s == "Y";
  }
  return v.toBool();
}

std::string webHostURL() {
  std::string host = HVLocalizedString(kUserDetailsWebHostKey);
  if (host == kUserDetailsWebHostKey) return "";
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty() && host.find("://") == std::string::npos) host = "https://" + host;
  return host;
}

std::string megabytesText(double bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lf", bytes / 1048576.0);
  return buf;
}

}  // namespace

bool NuberoSchedulerController::makeScriptCallPerDay() {
  if (isScriptCalled_) return true;
  isScriptCalled_ = true;
  const std::string user = userConsideredForSchedule();
  const Date now = Date::now();
  std::optional<Date> last;
  {
    std::lock_guard lock(scriptLock_);
    if (auto it = scriptCalledUserDictPerday_.find(user); it != scriptCalledUserDictPerday_.end()) last = it->second;
  }
  if (last) {
    platform::Dictionary shown;
    for (const auto& [k, v] : scriptCalledUserDictPerday()) shown[k] = v;
    trace("Script details: " + platform::json::serialize(Value(shown)) + " exist for user: " + user);
    const long long minutes = static_cast<long long>((now.secondsSince1970 - last->secondsSince1970) / 60.0);
    trace("Script called for user: " + user + " on calenderDate " + platform::json::serialize(Value(now)));
    if (minutes <= 1440) return true;
  }
  NuberoDaemonController* controller = daemonController_.load();
  const bool quickRestart = controller && controller->isDaemonStartedWithin5mins();
  trace(std::string("is Daemon started within 5mins: ") + (quickRestart ? "1" : "0"));
  if (quickRestart) return true;
  trace("Calling login script before schedule backup from makeScriptCallPerDay: " + user);
  if (!callUserScriptAndUpdateUserDetails()) {
    trace("callUserScriptAndUpdateUserDetails is NO ");
    return false;
  }
  trace("Successfully called script per day for user: " + user);
  std::lock_guard lock(scriptLock_);
  scriptCalledUserDictPerday_[user] = now;
  return true;
}

std::optional<std::string> NuberoSchedulerController::scriptPassword() {
  const Value login = readPlist(profileFile("LoginDetailsFilePath"));
  const Value& p = login["NuberoPassword"];
  if (!p.isString()) return std::nullopt;
  return NSStringHalvernExtension::decryptedString(p.asString());
}

bool NuberoSchedulerController::isUsingSSL() {
  std::string path;
  {
    std::lock_guard lock(currentLock_);
    path = filePathManager_.pathForApplicationFile(12);
  }
  return readPlist(path)["SKeyL"].toBool();
}

bool NuberoSchedulerController::callUserScriptAndUpdateUserDetails() {
  if (!DomainResponseHandler::isValidResponse()) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace(
        "Proxy Failure:call user details script failed in schedularcontroller", true);
    return false;
  }
  trace("Calling user details script");
  const std::string user = userConsideredForSchedule();
  const std::string host = webHostURL();
  if (host.empty()) {
    trace("Unable to fetch details from script no web host\ngetHalvernDetailsForUser CGI  sync call  ");
    return false;
  }
  URLRequest request(host + kUserDetailsScript);
  request.HTTPMethod = "POST";
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.HTTPBody = "username=" + NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(user) +
                     "&password=" +
                     NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(
                         scriptPassword().value_or(""));
  URLConnection connection;
  const ProxyController proxy = ProxyController::initWithProxyDetailsFilePath(
      text::standardizePath(HVLocalizedString("ProxySetting")));
  if (!proxy.proxyData().password().empty()) {
    connection.SetUserName(proxy.proxyData().userName(), proxy.proxyData().password());
  }
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
  if (!body || body->empty() || error) {
    trace("Unable to fetch details from script " + (error ? error->description : std::string("(null)")) +
          "\ngetHalvernDetailsForUser CGI  sync call  ");
    return false;
  }
  HVXMLParserController parser(*body);
  parser.parseXML();
  if (parser.iTemArray().empty()) return false;
  Value reply = parser.iTemArray().front();
  if (!reply.isDictionary()) return false;
  trace(urlEncode::encodePerRequirement(platform::json::serialize(reply)));

  if (reply["cnfgstatus"].asString() == "M") {
    updateUserInfoWthConfigStatus("M");
    reply["accstat"] = "M";
  }
  if (reply["message"].asString() == "FAILURE") {
    if (reply["desc"].asString() == "passwords do not match") {
      trace("Login failed. Error: password do not match");
    } else {
      trace("Login failed wiht error: " + reply["desc"].asString());
    }
    return false;
  }
  if (!isAccountLoggedInSuccessfully(reply)) {
    if (reply["block_flag"].asString() == "Y" || reply["accstat"].asString() == "C") {
      HVUtility::updateTrustInfoForUser(user, 0);
    }
    return false;
  }
  if (reply["accstat"].asString() == "Y") {
    updateUserInfoWthAccountStatus("Y");
    writeChangedRemoteManageIPToLoginPlistForUser(user, profileConsideredForSchedule(), reply);
  }
  writeDeduplicationFlowValueIfItIsEnabledInLogin(reply);
  updateQuotaPostScriptCall(reply);
  updateUserDataAndCurrentSchedularPlist(getUpdatedUserDetailsInfo(reply));
  return true;
}

bool NuberoSchedulerController::isAccountLoggedInSuccessfully(const platform::Value& reply) {
  const std::string status = reply["accstat"].asString();
  const std::string user = userConsideredForSchedule();
  if (status != "C") {
    for (const char* key : {"AccountCanceledFilePath", "EmailNotificationAccountCanceledFilePath"}) {
      const std::string path = text::standardizePath(userFile(key, user));
      if (!path.empty() && platform::fileio::exists(path)) platform::fileio::removeFile(path);
    }
  }
  if (status == "C") {
    updateUserInfoWthAccountStatus("C");
    trace("Login failed. Error: account has been canceled");
    return false;
  }
  if (status == "E") {
    updateUserInfoWthAccountStatus("E");
    trace("Login failed. Error: account has expired");
    return false;
  }
  if (status == "M") {
    updateUserInfoWthAccountStatus("M");
    trace("Your account is under maintenance.");
    return false;
  }
  return true;
}

void NuberoSchedulerController::updateUserInfoWthAccountStatus(const std::string& status) {
  const std::string path = userFile("UserInfoPath");
  if (path.empty() || !platform::fileio::exists(path)) return;
  Value info = readPlist(path);
  if (!info.isDictionary()) info = Value::dictionary();
  info["accstat"] = status;
  writePlist(path, info);
}

void NuberoSchedulerController::updateUserInfoWthConfigStatus(const std::string& status) {
  const std::string path = userFile("UserInfoPath");
  if (path.empty() || !platform::fileio::exists(path)) return;
  Value info = readPlist(path);
  if (!info.isDictionary()) info = Value::dictionary();
  info["cnfgstatus"] = status;
  writePlist(path, info);
}

void NuberoSchedulerController::writeChangedRemoteManageIPToLoginPlistForUser(const std::string& user,
                                                                               const std::string& profile,
                                                                               const platform::Value& reply) {
  const std::optional<std::string> home = homeOf(profile);
  const std::string lastPath = text::standardizePath(
      NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString("LastUserLoginDetailsFilePath"), home, user));
  const std::string loginPath =
      NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString("LoginDetailsFilePath"), home, user);
  const std::string infoPath = userFile("UserInfoPath", user);
  Value last = readPlist(lastPath), login = readPlist(loginPath), info = readPlist(infoPath);
  if (last["NuberoUsername"].asString() != user) return;
  if (!last.isDictionary()) last = Value::dictionary();
  if (!login.isDictionary()) login = Value::dictionary();
  if (!info.isDictionary()) info = Value::dictionary();

  auto differs = [&](const char* key) {
    const Value& v = reply[key];
    return !(last[key] == v) || !(login[key] == v) || !(info[key] == v);
  };
  auto present = [&](const char* key) { return reply.isDictionary() && reply.asDictionary().count(key) > 0; };
  bool changed = false;
  auto copyAddresses = [&] {
    for (const char* key : {"remote_manage_websock_server", "remote_manage_server_https", "parent_remote_manage_server_https"}) {
      if (!present(key)) continue;
      last[key] = reply[key];
      login[key] = reply[key];
      info[key] = reply[key];
    }
    if (present("remote_manage_server")) {
      last["remotemanageServer"] = reply["remote_manage_server"];
      login["remotemanageServer"] = reply["remote_manage_server"];
      info["remote_manage_server"] = reply["remote_manage_server"];
    }
    if (present("parent_remote_manage_server")) {
      last["ParentRemoteManageServer"] = reply["parent_remote_manage_server"];
      login["ParentRemoteManageServer"] = reply["parent_remote_manage_server"];
      info["parent_remote_manage_server"] = reply["parent_remote_manage_server"];
    }
  };
  if (present("remote_manage_server_https") && differs("remote_manage_server_https")) {
    HVBackupProgressLogger::progressLogger().logRemoteTrace(
        "Changes Found In Remote Manage Ip for User = " + user + " Profile = " + profile + "\n", true);
    copyAddresses();
    changed = true;
  }
  if (present("parent_remote_manage_server_https") && differs("parent_remote_manage_server_https")) {
    HVBackupProgressLogger::progressLogger().logRemoteTrace(
        "Changes Found In Parent Remote Manage Ip for User = " + user + " Profile = " + profile + "\n", true);
    copyAddresses();
    changed = true;
  }
  if (!changed) return;
  writePlist(lastPath, last);
  if (!loginPath.empty()) writePlist(loginPath, login);
  writePlist(infoPath, info);
  if (const DaemonSeams* s = seams()) s->remoteManagement->checkForRemoteManageIpChangeWithUserInfo(last, profile);
}

void NuberoSchedulerController::writeDeduplicationFlowValueIfItIsEnabledInLogin(const platform::Value& reply) {
  const std::string user = userConsideredForSchedule();
  const std::string overridePath = text::standardizePath(userFile("DedupFlowOverridePath", user));
  const std::string settingsPath = text::standardizePath(userFile("DeduplicationSettingFilePath", user));
  const std::string overrideText = text::trim(schedulefiles::readNoFollow(overridePath, 4096).value_or(""));
  bool enabled = !overrideText.empty() ? overrideText == "1" : replyFlag(reply["dedup_enabled"]);
  const Value settings = readPlist(settingsPath);
  const bool hasSettings = settings.isDictionary();
  if (hasSettings && settings["OptimizeCpu"].toBool()) enabled = false;
  if ((!hasSettings && enabled) || (hasSettings && enabled != settings["deduplicationEnabled"].toBool())) {
    if (!settingsPath.empty()) {
      writePlist(settingsPath, Value::dictionary({{"OptimizeCpu", hasSettings && settings["OptimizeCpu"].toBool()},
                                                  {"deduplicationEnabled", enabled}}));
    }
    sendDedupMessageToDaemonNew(enabled);
  }
}

void NuberoSchedulerController::sendDedupMessageToDaemonNew(bool enabled) {
  std::string devicePath, rootDevicePath;
  {
    std::lock_guard lock(currentLock_);
    devicePath = filePathManager_.pathForApplicationFile(117);
    rootDevicePath = filePathManager_.pathForApplicationFile(118);
  }
  Value device = readPlist(devicePath);
  if (!device.isDictionary()) device = readPlist(rootDevicePath);
  if (!device.isDictionary()) return;
  const Value message = Value::dictionary({{"Profile", HVUtility::currentConsoleUserName().value_or("")},
                                           {"UserName", userConsideredForSchedule()},
                                           {"Deduplication", enabled},
                                           {"DeviceId", device["device_id"]}});
  HVBackupProgressLogger::progressLogger().logDaemonTrace(
      "--- Sending Deduplication message from ScheduledController to DaemonController ----", true);
  if (const DaemonSeams* s = seams()) s->serverIndex->deduplicationCheckMethodWithDetails(message);
}

void NuberoSchedulerController::updateQuotaPostScriptCall(const platform::Value& reply) {
  auto number = [](const Value& v) { return v.isString() ? std::atof(v.asString().c_str()) : v.asReal(0); };
  const double total = number(reply["quota"]);
  double used = number(reply["quota_used"]);
  if (used <= 0) used = 0;
  trace("Updating Quota details post schedule script call", false);
  std::string path;
  {
    std::lock_guard lock(currentLock_);
    path = filePathManager_.pathForApplicationFile(36);
  }
  if (path.empty()) return;
  Value details = readPlist(path);
  if (!details.isDictionary()) details = Value::dictionary();
  const std::optional<std::string> totalText = NSStringHalvernExtension::encryptedString(megabytesText(total));
  const std::optional<std::string> usedText = NSStringHalvernExtension::encryptedString(megabytesText(used));
  if (!totalText || !usedText) {  // a figure the shift cannot keep is never stored
    trace("Quota details not stored: the figures cannot be scrambled", false);
    return;
  }
  details["TOTALQUOTASIZE"] = *totalText;
  details["USEDQUOTASIZE"] = *usedText;
  writePlist(path, details);
}

platform::Value NuberoSchedulerController::getUpdatedUserDetailsInfo(const platform::Value& reply) {
  const std::string type = reply["acctype"].asString();
  std::string serverIP, serverName, quotaServerName, userAtServer, qarnwebsrvr, qarnwebsrvrip, qarnsrvr, datacenter;
  if (type == "HVSYNC") {
    serverIP = reply["qarnsrvrip"].asString();
    serverName = reply["qarnsrvr"].asString();
    quotaServerName = reply["qarnwebsrvrip"].asString();
    qarnwebsrvr = reply["qarnwebsrvr"].asString();
    qarnwebsrvrip = reply["qarnwebsrvrip"].asString();
    qarnsrvr = reply["qarnsrvr"].asString();
    datacenter = reply["datacenter"].asString();
  } else if (type == "HVWIN" || type == "NUBERO") {
    quotaServerName = reply["server5"].asString();
    serverName = reply["server2"].asString();
  }
  const std::optional<std::string> siblingDav = DeploymentSettings::stringValue("SiblingWebDAVHost");
  const std::optional<std::string> siblingWeb = DeploymentSettings::stringValue("SiblingWebHost");
  if (siblingDav && siblingWeb && !siblingDav->empty() && quotaServerName == *siblingDav) quotaServerName = *siblingWeb;
  if (!serverName.empty()) {
    userAtServer = userConsideredForSchedule() + "@" + (isUsingSSL() ? std::string("localhost") : serverName) + "::halvern";
  }
  return Value::dictionary({{"serverName", serverName},
                            {"serverIP", serverIP},
                            {"quotaServerName", quotaServerName},
                            {"userAtServer", userAtServer},
                            {"qarnwebsrvr", qarnwebsrvr},
                            {"qarnwebsrvrip", qarnwebsrvrip},
                            {"qarnsrvr", qarnsrvr},
                            {"datacenter", datacenter}});
}

void NuberoSchedulerController::updateUserDataAndCurrentSchedularPlist(const platform::Value& serverDetails) {
  trace("updating user details fetched from script call");
  if (updateCurrentSchedulerItemAfterLoginScriptCall(serverDetails)) updateUserLoginDetailsPlist(serverDetails);
}

std::optional<std::string> NuberoSchedulerController::updateCurrentSchedulerItemAfterLoginScriptCall(
    const platform::Value& serverDetails) {
  const std::string user = userConsideredForSchedule();
  const bool ssl = isUsingSSL();
  std::optional<std::string> matched;
  store_.edit([&](SchedulesArchive::Items& items) {
    for (NuberoScheduleItem& item : items) {
      const std::size_t at = item.username.find(": ");
      const std::string owner = at == std::string::npos ? item.username : item.username.substr(0, at);
      if (owner == user) {
        item.userAtServer = ssl ? serverDetails["userAtServer"].asString() : user + "@localhost::halvern";
        item.serverName = serverDetails["serverName"].asString();
        item.quotaServerName = serverDetails["quotaServerName"].asString();
        if (!matched) matched = item.nuberoUserName;
      }
      repairReferenceFileAndUserName(item);
    }
    return true;
  });
  return matched;
}

void NuberoSchedulerController::updateUserLoginDetailsPlist(const platform::Value& details) {
  const std::string user = userConsideredForSchedule();
  const std::optional<std::string> home = homeOf(profileConsideredForSchedule());
  const std::string loginPath =
      NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString("LoginDetailsFilePath"), home, user);
  const std::string lastPath = text::standardizePath(
      NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString("LastUserLoginDetailsFilePath"), home, user));
  const std::string infoPath = userFile("UserInfoPath", user);
  Value L = readPlist(loginPath), B = readPlist(lastPath), U = readPlist(infoPath);
  if (!L.isDictionary()) L = Value::dictionary();
  if (!B.isDictionary()) B = Value::dictionary();
  if (!U.isDictionary()) U = Value::dictionary();
  auto has = [&](const char* key) { return !details[key].asString().empty(); };

  const std::string atServer = isUsingSSL() ? user + "@localhost::halvern" : details["userAtServer"].asString();
  B["UserAtServer"] = atServer;
  L["UserAtServer"] = atServer;
  std::string quotaServer;
  if (has("qarnwebsrvrip")) {
    L["quotaServername"] = details["qarnwebsrvrip"];
    B["quotaServername"] = details["qarnwebsrvrip"];
    quotaServer = details["qarnwebsrvrip"].asString();
  } else {
    quotaServer = L["quotaServername"].asString();
  }
  std::string serverName;
  if (has("serverName")) {
    serverName = details["serverName"].asString();
    for (Value* f : {&B, &L}) {
      (*f)["webServerName"] = details["qarnwebsrvrip"];
      (*f)["serverName"] = serverName;
      (*f)[serverName] = details["qarnsrvr"];
      const std::string web = details["qarnwebsrvrip"].asString();
      if (!web.empty()) (*f)[web] = details["qarnwebsrvr"];
      (*f)["serverIP"] = details["serverIP"];
      (*f)[user] = serverName;
    }
    U["qarnsrvrip"] = details["serverIP"];
    U["qarnwebsrvrip"] = details["qarnwebsrvrip"];
    U["qarnsrvr"] = details["qarnsrvr"];
    U["qarnwebsrvr"] = details["qarnwebsrvr"];
    U["datacenter"] = details["datacenter"];
  } else {
    serverName = L["serverName"].asString();
  }
  if (!serverName.empty()) {
    if (std::optional<std::string> app = HVUtility::getServername1(details["quotaServerName"].asString())) {
      L[serverName] = *app;
      B[serverName] = *app;
    }
    if (!quotaServer.empty()) {
      L[serverName] = details["qarnsrvr"];
      B[serverName] = details["qarnsrvr"];
    } else {
      quotaServer = L[serverName].asString();
    }
  }
  if (!quotaServer.empty()) {
    if (std::optional<std::string> app = HVUtility::getServername1(quotaServer)) {
      L[user] = *app;
      B[user] = *app;
    }
  }
  // Written in place with their owners kept: the login files stay the profile's own.
  if (!loginPath.empty()) writePlist(loginPath, L);
  writePlist(lastPath, B);
  writePlist(infoPath, U);
}
