#include "daemon/AccountHelpers.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyCredentials.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "foundation/http/URLConnection.h"
#include "foundation/accounts/UserDS.h"
#include "platform/DateFormat.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

using platform::Value;
namespace text = platform::text;

std::optional<Value> readDictionary(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::optional<Value> v = platform::plist::readFile(path);
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

std::string keyPath(const char* key, const std::vector<std::string>& args) {
  return text::standardizePath(text::format(HVLocalizedString(key), args));
}

// "%lf" of a size.
std::string sizeText(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lf", v);
  return buf;
}

double quotaNumber(const Value& v) {
  if (v.isNumber()) return v.asReal();
  if (v.isString()) return std::strtod(NSStringHalvernExtension::decryptedString(v.asString()).c_str(), nullptr);
  return 0;
}

void call(const std::function<void(const std::string&)>& f, const std::string& line) {
  if (f) f(line);
}

}  // namespace

AccountHelpers::AccountHelpers(UserDS& registry, Environment env) : registry_(registry), env_(std::move(env)) {}

std::optional<std::string> AccountHelpers::homeOf(const std::string& profile) const {
  if (!env_.homeDirProfile) return std::nullopt;
  const auto homes = env_.homeDirProfile();
  auto it = homes.find(profile);
  if (it == homes.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool AccountHelpers::validateUser(const Value& details) {
  if (details.contains("ParentAccount")) return true;
  const std::string plan = details["Plan"].asString();
  if (plan == "Unpaid" && details["planspecial"].asString().empty()) return false;
  return plan != "Personal";
}

std::optional<std::string> AccountHelpers::executeAsynchronousRequest(const URLRequest& request,
                                                                     std::optional<URLError>* error,
                                                                     std::optional<URLResponse>* answer) const {
  if (request.URL.empty()) return std::nullopt;
  URLConnection connection;
  std::string user, password;
  if (isProxyEnabled(&user, &password)) connection.SetUserName(user, password);
  std::optional<URLResponse> response;
  std::optional<URLError> failure;
  std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &failure);
  if (error) *error = failure;
  if (answer) *answer = response;
  return failure ? std::nullopt : body;
}

std::optional<std::string> AccountHelpers::executeAsynchronousScript(const std::string& url,
                                                                    std::optional<URLError>* error) const {
  if (url.empty()) return std::nullopt;
  URLRequest request(url);
  request.timeoutInterval = 900;
  return executeAsynchronousRequest(request, error);
}

std::optional<std::string> AccountHelpers::executeAsynchronousScriptWithUrlConnection(
    const std::string& url, std::optional<URLError>* error, const std::string& retryUrl) const {
  if (url.empty()) return std::nullopt;
  URLRequest request(url);
  request.timeoutInterval = 900;
  URLConnection connection(retryUrl.empty() ? std::nullopt : std::optional<URLRequest>(URLRequest(retryUrl)));
  std::string user, password;
  if (isProxyEnabled(&user, &password)) connection.SetUserName(user, password);
  std::optional<URLResponse> response;
  std::optional<URLError> failure;
  std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &failure);
  if (error) *error = failure;
  return failure ? std::nullopt : body;
}

bool AccountHelpers::isProxyEnabled(std::string* user, std::string* password) const {
  // Without a path from the controller, the key table's proxy settings file (path kind 97).
  std::optional<Value> proxy =
      readDictionary(env_.proxySettingsPath ? env_.proxySettingsPath() : HVLocalizedString("ProxySetting"));
  const std::optional<ProxyCredentials> credentials = proxy ? proxyCredentialsOf(*proxy) : std::nullopt;
  if (!credentials) return false;
  if (user) *user = credentials->userName;
  if (password) *password = credentials->password;
  return true;
}

bool AccountHelpers::isDefaultKeySetForUser(const std::string& user) {
  if (!text::isSafePathComponent(user)) return false;
  std::optional<Value> keys = readDictionary(keyPath("DefaultKeyPath", {user}));
  return keys && (*keys)[user].asString() == "DEFAULT";
}

std::string AccountHelpers::scheduleTimeString(const platform::Date& scheduleTime) {
  return platform::formatDate(scheduleTime,
                              HVUtility::is24HourFormatEnabledRoot() ? "MM/dd/yyyy HH:mm" : "MM/dd/yyyy hh:mm a", "en_US");
}

std::string AccountHelpers::getRemoteFolderName(const std::string& computerName) {
  std::vector<std::string> words = text::split(computerName, " ");
  if (!words.empty() && words.back().size() >= 2 && words.back().front() == '(' && words.back().back() == ')') {
    words.pop_back();
  }
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) joined += (i ? " " : "") + words[i];

  // Code points, without the characters the server's folder names cannot hold.
  static const std::u32string removed = U"' <;($%^`\u2019>?][)*&#!~";
  std::u32string name;
  for (std::int32_t at = 0, n = static_cast<std::int32_t>(joined.size()); at < n;) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(joined.data()), at, n, c);
    if (c < 0) continue;
    if (removed.find(static_cast<char32_t>(c)) == std::u32string::npos) name.push_back(static_cast<char32_t>(c));
  }
  auto trim = [&name](auto&& keep) {
    while (!name.empty() && !keep(name.front())) name.erase(name.begin());
    while (!name.empty() && !keep(name.back())) name.pop_back();
  };
  auto category = [](char32_t c) { return U_GET_GC_MASK(static_cast<UChar32>(c)); };
  trim([&](char32_t c) { return (category(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; });
  trim([&](char32_t c) { return (category(c) & U_GC_S_MASK) == 0; });
  trim([&](char32_t c) { return (category(c) & U_GC_M_MASK) == 0; });

  std::string out;
  for (char32_t c : name) {
    char buf[4];
    std::int32_t len = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
    if (!error) out.append(buf, static_cast<std::size_t>(len));
  }
  return out;
}

void AccountHelpers::updateLoginDetailsForUser(const std::string& user, const std::string& profile,
                                               const std::string& server) {
  const std::optional<std::string> home = homeOf(profile);
  if (!home || !text::isSafePathComponent(user)) return;
  const std::string lastLoginPath = keyPath("LastUserLoginDetailsFilePath", {*home});
  const std::string loginPath = keyPath("LoginDetailsFilePath", {*home, user});
  const std::string infoPath = keyPath("UserInfoPath", {user});
  std::optional<Value> lastLogin = readDictionary(lastLoginPath);
  if (!lastLogin || (*lastLogin)["NuberoUsername"].asString() != user) return;
  std::string key, line;
  if (lastLogin->contains("parent_remote_manage_server_https")) {
    key = "parent_remote_manage_server_https";
    line = text::format("Updating Parent Remote Manage Ip for User = %@ Profile = %@\n", {user, profile});
  } else if (lastLogin->contains("remote_manage_server_https")) {
    key = "remote_manage_server_https";
    line = text::format("Updating Remote Manage Ip (Admin account acse)for User = %@ Profile = %@\n", {user, profile});
  } else {
    return;
  }
  std::optional<Value> login = readDictionary(loginPath);
  std::optional<Value> info = readDictionary(infoPath);
  const bool same = (*lastLogin)[key].asString() == server && login && (*login)[key].asString() == server && info &&
                    (*info)[key].asString() == server;
  if (same) return;
  call(env_.remoteTrace, line);
  // Files that are missing or unreadable are not made here.
  for (auto& [path, dict] : {std::pair<std::string, std::optional<Value>*>{lastLoginPath, &lastLogin},
                             {loginPath, &login}, {infoPath, &info}}) {
    if (!*dict) continue;
    (**dict).set(key, server);
    // Login details hold the password: each file keeps its owner and its mode.
    const std::optional<std::string> bytes = platform::plist::serialize(**dict);
    platform::safefile::WriteOptions options;
    options.mode = 0600;
    options.keepExisting = true;
    options.plainFileOnly = true;
    if (bytes) platform::safefile::writeAtomically(path, *bytes, options);
  }
}

bool AccountHelpers::isAnyBackupRinning(const std::string& user, const std::string& profile) {
  std::optional<Value> jobs = readDictionary(keyPath("CurrentJobs", {}));
  if (!jobs) return false;
  const Value& entry = (*jobs)[user];
  if (entry.isArray()) {
    for (const Value& record : entry.asArray()) {
      if (record["operationDetailedType"].asInt(-1) != 0) continue;
      if (profile.empty() || record["profileName"].asString() == profile) return true;
    }
    return false;
  }
  // The older request form: {job type: profile}.
  if (entry.isDictionary() && entry.contains("IntBackup")) {
    return profile.empty() || entry["IntBackup"].asString() == profile;
  }
  return false;
}

void AccountHelpers::initiateCDPBackup(const std::string& user, const std::string& profile, bool fromTimer) {
  if (!text::isSafePathComponent(user)) return;
  std::optional<Value> cdp = readDictionary(keyPath("CDPFilePath", {user}));
  if (!cdp || (*cdp)["Enabled"].asString() != "1" || (*cdp)["Username"].asString() != user) return;
  call(env_.dedupTrace, "CDP_> 1. CDP_ENABLED_IN_SETTINGS = [1]");
  const Value& frequencyValue = (*cdp)["Frequency"];
  const std::int64_t frequency =
      frequencyValue.isString() ? std::strtoll(frequencyValue.asString().c_str(), nullptr, 10) : frequencyValue.asInt();
  if (fromTimer) {
    if (frequency == 1) {
      call(env_.dedupTrace, "CDP_> 2. isCalledFromTimer = [1] CDP_REAL_TIME = [1]");
      return;
    }
    const std::string type = env_.isLocalBackup && env_.isLocalBackup() ? "Local" : "Online";
    const bool waiting = env_.cdpChangesWaiting && env_.cdpChangesWaiting(user, profile, type);
    call(env_.dedupTrace, text::format("CDP_> 3. isCalledFromTimer = [1] CDP_REAL_TIME = [0] DURATION = [%@] "
                                       "isCDPAvailable = [%@]",
                                       {std::to_string(frequency), waiting ? "1" : "0"}));
    if (!waiting) return;
  } else {
    if (frequency != 1) {
      call(env_.dedupTrace, "CDP_> 5. isCalledFromTimer = [0] CDP_REAL_TIME = [0]");
      return;
    }
    call(env_.dedupTrace, "CDP_> 4. isCalledFromTimer = [0] CDP_REAL_TIME = [1]");
  }
  bool running = false;
  if (env_.currentOnlineBackup) {
    if (std::optional<Value> current = env_.currentOnlineBackup(user, profile)) {
      const std::int64_t detailed = (*current)["operationDetailedType"].asInt();
      running = detailed != 1 && detailed != 8 && detailed != 9;
    }
  }
  call(env_.dedupTrace, text::format("CDP_> In [NuberoDaemonController initiateCDPBackup:] isBackupRunning = [%@]",
                                     {running ? "1" : "0"}));
  if (running || !env_.startCDPBackup) return;
  call(env_.dedupTrace, "CDP_> Initiating CDP backup from [NuberoDaemonController initiateCDPBackup:]");
  env_.startCDPBackup();
}

void AccountHelpers::stopLocalBackupAndRestartOnlineBackup(const Value& data) {
  stopLocalBackupAndStartOnlineBackup(data["UserName"].asString(), data["Profile"].asString());
}

void AccountHelpers::stopLocalBackupAndStartOnlineBackup(const std::string& user, const std::string& profile) {
  call(env_.dedupTrace, "stopLocalBackupAndStartOnlineBackup  \n");
  std::optional<Value> jobs = readDictionary(keyPath("CurrentJobs", {}));
  const Value all = jobs ? *jobs : Value::dictionary();
  call(env_.dedupTrace, "jobDic " + platform::plist::serialize(all).value_or("") + "  \n");
  const Value& entry = all[user];
  // Only the older request form records a local backup by job type; a list entry is the
  // coordinator's and is stopped through the operation entry.
  if (entry.isDictionary() && entry.contains("IntLocalBackup") && entry["IntLocalBackup"].asString() == profile) {
    Value stop = Value::dictionary(
        {{"JobType", "IntLocalBackup"}, {"Profile", profile}, {"State", "Stop"}, {"UserName", user}});
    call(env_.dedupTrace, "checkForBackup " + platform::plist::serialize(stop).value_or("") + "  \n");
    if (env_.checkForBackup) env_.checkForBackup(stop);
  }
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  platform::after(env_.onlineRestartDelay, platform::mainQueue(), [this, alive, user, profile] {
    auto a = alive.lock();
    if (!a || !*a || !env_.checkForBackup) return;
    env_.checkForBackup(Value::dictionary({{"JobType", "IntBackup"},
                                           {"Profile", profile},
                                           {"State", "Start"},
                                           {"RestartBackUp", "IntBackup"},
                                           {"UserName", user}}));
  });
}

void AccountHelpers::saveDeviceInfoWithDict(const Value& info) {
  if (!info.isDictionary() || !env_.rootDeviceInfoPath) return;
  const std::string path = env_.rootDeviceInfoPath();
  if (path.empty()) return;
  Value merged = readDictionary(path).value_or(Value::dictionary());
  for (const auto& [k, v] : info.asDictionary()) merged.set(k, v);
  platform::plist::writeFile(path, merged);
}

void AccountHelpers::performArchiveCleanup(const Value& data) {
  const std::string profile = data["Profile"].asString();
  const std::string user = data["UserName"].asString();
  const std::string state = data["state"].asString();
  if (state == "start") {
    if (env_.sendToApplication) {
      env_.sendToApplication(Value::dictionary({{"type", "archiveCleanup"},
                                                {"data", Value::dictionary({{"profile", profile},
                                                                            {"UserName", user},
                                                                            {"backuptype", "Online"},
                                                                            {"state", "FetchStart"}})}}),
                             100, profile, user);
    }
    std::optional<Value> selection;
    if (data.contains("selectiveCleanup")) selection = data["selectiveCleanup"];
    if (env_.performArchiveCleanup) env_.performArchiveCleanup(user, profile, selection);
  } else if (state == "deleted") {
    if (registry_.typeOfUser(user) == 3) return;
    std::optional<std::string> file;
    if (data["filePath"].isString()) file = data["filePath"].asString();
    if (env_.completeArchiveCleanupForFile) env_.completeArchiveCleanupForFile(user, profile, file);
  }
}

void AccountHelpers::resetBackupStatus(const Value& data) {
  if (env_.resetBackupStatusForAllFiles) env_.resetBackupStatusForAllFiles(data["UserName"].asString(), data["Profile"].asString());
}

void AccountHelpers::stopSync(const Value& data) {
  stopSyncForUser(data["UserName"].asString(), data["Profile"].asString());
}

void AccountHelpers::stopSyncForUser(const std::string& user, const std::string& profile) {
  if (!env_.profilesForUser) return;
  for (const std::string& other : env_.profilesForUser(user)) {
    if (other == profile) continue;
    if (env_.sendToApplication) {
      env_.sendToApplication(Value::dictionary({{"type", "StopSyncOnLogout"},
                                                {"data", Value::dictionary({{"UserName", user}, {"Profile", other}})}}),
                             100, other, user);
    }
    call(env_.daemonTrace,
         text::format("StopSync message sent to App on machine Delete from User : %@ profile: %@", {user, other}));
  }
}

Value AccountHelpers::getQuotaDetails(const std::string& quotaFile) {
  double total = 0, used = 0;
  if (std::optional<Value> quota = readDictionary(quotaFile)) {
    total = quotaNumber((*quota)["TOTALQUOTASIZE"]);
    used = std::max(0.0, quotaNumber((*quota)["USEDQUOTASIZE"]));
  }
  return Value::dictionary({{"TOTALQUOTASIZE", total}, {"USEDQUOTASIZE", used}});
}

bool AccountHelpers::updateQuotaDetails(const std::string& quotaFile, const Value& quota) {
  if (quotaFile.empty() || !quota.isDictionary()) return false;
  return QuotaDetailsFile::editRecord(quotaFile, [&](std::optional<Value> existing) -> std::optional<Value> {
    Value out = existing ? *existing : quota;
    if (existing) {
      // A number is stored as its scrambled text; a text (a zero total too) is kept as given.
      const Value& total = quota["TOTALQUOTASIZE"];
      if (total.isNumber()) {
        out.set("TOTALQUOTASIZE", NSStringHalvernExtension::encryptedString(sizeText(total.asReal())).value_or(""));
      } else if (total.isString()) {
        out.set("TOTALQUOTASIZE", total);
      }
    }
    const double used = std::max(0.0, quotaNumber(quota["USEDQUOTASIZE"]));
    out.set("USEDQUOTASIZE", NSStringHalvernExtension::encryptedString(sizeText(used)).value_or(""));
    return out;
  });
}
