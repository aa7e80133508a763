// The engine's nickname update: when the dashboard renames the computer of an account whose
// storage server deduplicates, the server's copy of the computer name follows through one engine
// run. The account's password and private key reach the engine in owner-only files, never on its
// command line; the command line is traced with them masked.

#include <algorithm>

#include "engine/EngineSecretFiles.h"
#include "engine/NBCommandExcecuter.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/store/StoreFiles.h"

namespace remote {

namespace text = platform::text;
using platform::Value;
using storefiles::remoteTrace;

namespace {

// The account name is checked before it enters the path. An unknown profile, an unsuitable name
// and an unreadable file all give the same empty result.
std::optional<Value> loginDetails(const std::string& user, const std::string& profile) {
  const auto home = persistentStorageReadWrite::homeOf(profile);
  if (!home || !text::isSafePathComponent(user)) return std::nullopt;
  const storefiles::PlistRead read =
      storefiles::readDictionary(text::standardizePath(text::format(HVLocalizedString("LoginDetailsFilePath"), {*home, user})));
  if (read.state != storefiles::Read::Ok) return std::nullopt;
  return read.value;
}

// Details without a "Username" fall back to the name the caller used, so the key lookup and the
// server address always get the same account name.
std::string accountName(const Value& login, const std::string& user) {
  const std::string name = login["Username"].toString();
  return name.empty() ? user : name;
}

// Serves the trace only; the arguments passed to the engine stay as they are. The option name is
// kept, so "--pvt-key=/tmp/k" shows as "--pvt-key=****". A proxy is masked only when it contains
// "@", the mark of credentials: "--proxy=host:8080" stays readable, "--proxy=u:p@host:8080" does
// not.
std::string masked(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  for (const std::string& a : args) {
    const bool secret = text::startsWith(a, "--password-file=") || text::startsWith(a, "--pvt-key=") ||
                        (text::startsWith(a, "--proxy=") && a.find('@') != std::string::npos);
    shown.push_back(secret ? a.substr(0, a.find('=') + 1) + "****" : a);
  }
  return text::join(shown, " ");
}

}  // namespace

// An empty list means failure, as a successful one starts with three fixed options. The caller
// owns `secrets` because the returned options refer to what it holds, so it has to outlive the
// engine run.
persistentStorageReadWrite::Strings persistentStorageReadWrite::createNickUpdateArgumentsForUser(
    const std::string& user, const std::string& profile, const std::string& name, EngineSecretFiles& secrets) {
  const std::optional<Value> login = loginDetails(user, profile);
  if (!login) return {};
  const std::string account = accountName(*login, user);
  Strings args = {"--nick-update", "--xml-output", "--encode"};
  // The stored password is decrypted only to be handed to `secrets`; what enters the list is the
  // option that comes back.
  const std::string password =
      secrets.passwordFileOption(NSStringHalvernExtension::decryptedString((*login)["EPassword"].toString()));
  const std::string key = secrets.privateKeyOption(HVUtility::privateKeyEncodedStringForUser(account).value_or(""));
  // Both secrets are required: if either option comes back empty, no command is built at all.
  if (password.empty() || key.empty()) return {};
  args.push_back(password);
  args.push_back(key);
  args.push_back("--nick-name=" + name);
  // The system's version stands where the engine expects the Mac's.
  args.push_back("--os=Mac OS X " + HVUtility::MacOSVersion());
  args.push_back("--location=" + DeploymentSettings::stringValue("NicknameUpdateLocation").value_or(""));
  const std::string deviceInfo = text::standardizePath(text::format(HVLocalizedString("DeviceInfoPath"), {user}));
  // The device id is optional, and an account without this file is renamed without the option.
  if (platform::fileio::exists(deviceInfo)) {
    const Value info = platform::plist::readFile(deviceInfo).value_or(Value());
    args.push_back("--device-id=" + info["device_id"].toString());
  }
  const std::string proxy = ProxyController::initWithProxyDetailsFilePath(HVLocalizedString("ProxySetting")).proxyArgument();
  if (!proxy.empty()) args.push_back(proxy);
  args.push_back("--port=" + UserDS::userDsObject().getQarnSrvPort(profile));
  // The target comes last, in the form account@server::home, with the server name taken from the
  // login details.
  args.push_back(HVUtility::modifyHalvernUserName(account) + "@" + (*login)["serverName"].toString() + "::home");
  return args;
}

bool persistentStorageReadWrite::invokeMPCNameUpdateCommand(const std::string& name, const std::string& user,
                                                            const std::string& profile) {
  const std::optional<Value> login = loginDetails(user, profile);
  std::string why;
  // Held until this function returns, and therefore through the whole engine run below.
  std::unique_ptr<EngineSecretFiles> secrets = EngineSecretFiles::create(&why);
  if (!secrets) {
    remoteTrace(text::format("Update mpc name error :===%@", {"no folder for the engine's secrets: " + why}));
    return false;
  }
  const Strings args = createNickUpdateArgumentsForUser(user, profile, name, *secrets);
  // `login` is tested here because the server addresses below are read from it, separately from
  // the copy the argument builder loads for itself. An empty list also covers a password or key
  // option that could not be made, under the same trace text.
  if (!login || args.empty()) {
    remoteTrace(text::format("Update mpc name error :===%@", {"the login details of the account cannot be read"}));
    return false;
  }
  remoteTrace(text::format("Update mpc name command: %@", {masked(args)}));
  NBCommandExcecuter runner;
  runner.setCommandString(HVLocalizedString("ExecuterPathDedupQarn"));
  runner.setCommandArguments(args);
  runner.shouldShowprogress(false);
  runner.setServerIP((*login)["serverIP"].toString());
  runner.setQarnServerIP((*login)["serverName"].toString());
  std::string error;
  const std::string output = runner.excecute(&error);
  // The error text alone decides the result. A run with neither error nor output still returns
  // true and merely leaves out the success line.
  if (!error.empty()) {
    remoteTrace(text::format("Update mpc name error :===%@", {error}));
    return false;
  }
  if (!output.empty()) remoteTrace("MPC name updated successfully");
  return true;
}

}  // namespace remote
