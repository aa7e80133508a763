#include "cleanup/CleanupAccount.h"

#include "backupset_db/DataBaseController.h"
#include "cleanup/CleanupPaths.h"
#include "daemon/AccountHelpers.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/FileIndexFiles.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

CleanupServices defaults() {
  CleanupServices s;
  s.typeOfUser = [](const std::string& user) { return UserDS::userDsObject().typeOfUser(user); };
  s.qarnServerPort = [](const std::string& profile) { return UserDS::userDsObject().getQarnSrvPort(profile); };
  s.dataBase = [](const std::string& user, const std::string& profile) {
    return std::dynamic_pointer_cast<DataBaseController>(UserDS::userDsObject().dbControllerForUser(user, profile));
  };
  s.profiles = [] { return std::map<std::string, std::string>{}; };
  s.mountPoints = [] { return cleanuppaths::refreshedPartitionList(); };
  s.deviceId = [](const std::string& user) {
    auto info = platform::plist::readFile(platform::text::format(HVLocalizedString("DeviceInfoPath"), {user}));
    return info ? (*info)["device_id"].asString() : std::string();
  };
  s.fileIndexDetails = [](const std::string& user) {
    return FileIndexDetailsFile::forUser(user).read().value_or(platform::Value());
  };
  s.accountPassword = [](const std::string& user) { return FileIndexDetailsFile::passwordForUser(user).value_or(""); };
  s.machineFolder = [](const std::string& user) { return UserDS::userDsObject().currentMPCNameForUser(user); };
  s.consoleHome = [] {
    auto profiles = CleanupServices::shared().profiles();
    return profiles.size() == 1 ? profiles.begin()->second : std::string();
  };
  s.executeAsynchronousRequest = [](const URLRequest& request, std::optional<URLResponse>* response) {
    static const AccountHelpers helpers(UserDS::userDsObject(), {});
    return helpers.executeAsynchronousRequest(request, nullptr, response);
  };
  return s;
}

std::string unscrambled(const platform::Value& v) {
  return v.isString() ? NSStringHalvernExtension::decryptedString(v.asString()) : std::string();
}

}  // namespace

CleanupServices& CleanupServices::shared() {
  static CleanupServices* s = new CleanupServices(defaults());
  return *s;
}

void CleanupServices::resetForTesting() { shared() = defaults(); }

namespace cleanupaccount {

std::optional<platform::Value> lastLoginDetails(const std::string& home) {
  if (home.empty()) return std::nullopt;
  auto v = platform::plist::readFile(platform::text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home}));
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

bool usesDefaultKey(const platform::Value& login, const std::string& user) {
  if (!login.contains("EncType") || login["EncType"].asString() == "DEFAULT") return true;
  return AccountHelpers::isDefaultKeySetForUser(user);
}

bool hasEncodedKeyMarker(const std::string& user) {
  return platform::fileio::exists(platform::text::format("%@/%@/Z3G7A7H5C3I6J8Q7VAHR",
                                                         {HVLocalizedString("ApplicationRootFolderPath"), user}));
}

std::string rootUserFolder(const std::string& user) {
  return platform::text::format(HVLocalizedString("RootUserFolder"), {user});
}

std::string executableForKind(long kind) {
  return HVLocalizedString(kind == 1 || kind == 2 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn");
}

platform::Value userSettings(const std::string& home, const std::string& user) {
  auto v = platform::plist::readFile(platform::text::format(HVLocalizedString("ApplicationUserDefault"), {home}));
  return v ? (*v)[user] : platform::Value();
}

ServerDeletionRun::EngineAccount engineAccount(const std::string& user, const std::string& profile,
                                               const std::string& home) {
  CleanupServices& services = CleanupServices::shared();
  ServerDeletionRun::EngineAccount a;
  a.user = user;
  a.kind = services.typeOfUser(user);
  a.executable = executableForKind(a.kind);
  a.port = "--port=" + services.qarnServerPort(profile);
  a.encodedKey = hasEncodedKeyMarker(user);
  a.deviceId = services.deviceId(user);
  if (auto details = lastLoginDetails(home)) {
    const platform::Value& d = *details;
    a.encodedPassword = unscrambled(d["EPassword"]);
    a.accountPassword = unscrambled(d["NuberoPassword"]);
    const platform::Value& entry = d[user];
    a.host = entry.isString() ? entry.asString() : entry["serverName"].asString();
    a.serverName = d["serverName"].asString();
    a.serverIP = d["serverIP"].asString();
    if (a.host.empty()) a.host = a.serverName;
    a.defaultKey = usesDefaultKey(d, user);
    a.privateKey = unscrambled(d["encpvtkey"]);
    if (a.privateKey.empty()) a.privateKey = HVUtility::privateKeyEncodedStringForUser(user).value_or("");
  }
  a.proxyOption =
      ProxyController::initWithProxyDetailsFilePath(HVLocalizedString("ProxySetting")).proxyArgument();
  return a;
}

DeletionSessionLog::Upload uploadAccount(const ServerDeletionRun::EngineAccount& a, const std::string& machineFolder,
                                         UploadFlow flow) {
  DeletionSessionLog::Upload u;
  u.user = a.user;
  u.qarnUser = platform::fileio::exists(
      platform::text::standardizePath(platform::text::format(HVLocalizedString("QarnUserDetails"), {a.user})));
  // The engine-encoded password only where the account's key is encoded for the uploader;
  // otherwise the uploader takes the account password itself.
  if (flow == UploadFlow::kPeriodicCleanup) {
    u.password = u.qarnUser && a.encodedKey ? a.encodedPassword : a.accountPassword;
  } else {
    const CleanupServices& services = CleanupServices::shared();
    u.password = services.accountPassword ? services.accountPassword(a.user) : std::string();
    if (u.password.empty()) u.password = a.accountPassword;
  }
  u.serverName = a.serverName.empty() ? a.host : a.serverName;
  u.serverIP = a.serverIP;
  u.port = a.port;
  u.executerPath = a.executable;
  u.defaultKey = a.defaultKey;
  u.privateKey = a.privateKey;
  u.machineFolder = machineFolder;
  u.userRootFolder = rootUserFolder(a.user);
  return u;
}

}  // namespace cleanupaccount
