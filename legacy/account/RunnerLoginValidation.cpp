// The login check of admission: an rsync-protocol account must log in by a dry run of its engine
// (through the TLS tunnel when that is on: failed runs never switch it off); after a failed run
// the login-details script may refresh the account's server addresses, at most once a minute.
// A Qarn account only refreshes its addresses from the script, at most once a day. What the script
// answers is written into the account's schedule items and its login-details file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "engine/EngineSecretFiles.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "legacy/core/NuberoJobRunner.h"
#include "legacy/account/RunnerAccountScripts.h"
#include "legacy/core/RunnerFiles.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "schedule/SchedulesArchive.h"

namespace legacy {

using namespace runnerfiles;

namespace {

namespace text = platform::text;
namespace fileio = platform::fileio;
namespace safefile = platform::safefile;
using platform::Value;
using Clock = std::chrono::steady_clock;

}  // namespace

StunnelTunnelSettings NuberoJobRunner::tunnelSettings() const {
  StunnelTunnelSettings t;
  t.programPath = text::standardizePath(HVLocalizedString("SchedulerSTunnelPath"));
  t.configurationPath = text::standardizePath(HVLocalizedString("SchedulerSTunnelConfName"));
  t.pidFilePath = text::standardizePath(HVLocalizedString("SchedulerSTunnelPIDName"));
  t.acceptPort = portSetting("STunnelAcceptPort", 43721);
  t.serverPort = portSetting("STunnelServerPort", 10900);
  t.serverHost = state_.gServerName;
  t.proxy = StunnelTunnel::proxyFromSettingsFile(text::standardizePath(HVLocalizedString("ProxySetting")));
  return t;
}

bool NuberoJobRunner::launchStunnel(std::string* error) {
  // One tunnel at a time: the one of an earlier server ends before the next takes the port.
  tunnel_.reset();
  const StunnelTunnelSettings t = tunnelSettings();
  daemonTrace("Start of launchStunnel  ");
  auto tunnel = std::make_unique<StunnelTunnel>(t);
  if (!tunnel->start(error)) {
    daemonTrace(" Unable to start the tunnel (" + (error ? *error : std::string()) + ")");
    return false;
  }
  // stunnel has read it; the proxy password in it need not stay on disk.
  safefile::removeFile(t.configurationPath);
  tunnel_ = std::move(tunnel);
  daemonTrace("Exit of launchStunnel  ");
  return true;
}

bool NuberoJobRunner::isValidUser(const NuberoScheduleItem& claimed) {
  (void)claimed;
  const std::string account = state_.gNuberoUserName;
  if (state_.mIsQarnUser) {
    if (!account.empty()) makeScriptCallPerDay(account);
    return true;
  }
  RunnerAccountScripts::LoginCheck check;
  check.account = account;
  check.lastScriptCall = &mScriptCalledUserDict;
  check.daemonJustStarted = env_.daemonStartedRecently && env_.daemonStartedRecently();
  check.now = [] { return Clock::now(); };
  check.dryRun = [this](int attempt) { return loginDryRun(attempt); };
  check.loginScript = [this, account] {
    getHalvernDetailsForUser(account);
    // Whatever the script said, the items and the login details get the addresses as they stand.
    writeScriptResult(account, ScriptCaller::LoginCheck);
  };
  return RunnerAccountScripts::isValidUser(check);
}

bool NuberoJobRunner::makeScriptCallPerDay(const std::string& account) {
  const auto now = Clock::now();
  const auto it = mScriptCalledUserDictPerday.find(account);
  if (it != mScriptCalledUserDictPerday.end() && now - it->second <= std::chrono::minutes(1440)) return true;
  if (env_.daemonStartedRecently && env_.daemonStartedRecently()) return true;
  daemonTrace("Calling login script before schedule backup from makeScriptCallPerDay " + account);
  if (!getHalvernDetailsForUser(account)) {
    daemonTrace("getHalvernDetailsForUser is NO ");
    return false;
  }
  mScriptCalledUserDictPerday[account] = now;
  daemonTrace("makeScriptCallPerDay");
  writeScriptResult(account, ScriptCaller::Daily);
  return true;
}

bool NuberoJobRunner::getHalvernDetailsForUser(const std::string& account) {
  const RunnerAccountScripts::LoginDetails d =
      RunnerAccountScripts::loginDetails(HVLocalizedString("UserDetailsWebHost"), account, state_.scriptPassword);
  if (!d.accountState.empty() && d.accountState != "C") {
    const std::string marker = keyPath("AccountCanceledFilePath", account);
    if (!marker.empty()) safefile::removeFile(marker);
  }
  if (!d.accountState.empty()) {
    // The account's last state letter, in its user-info file when there is one.
    const std::string info = keyPath("UserInfoPath", account);
    if (std::optional<Value> v = platform::plist::readFile(info, safefile::kLoginDetailsMaxBytes); v && v->isDictionary()) {
      v->set("accstat", d.accountState);
      safefile::WriteOptions o;
      o.mode = 0600;
      o.keepExisting = true;
      if (const std::optional<std::string> bytes = platform::plist::serialize(*v)) safefile::writeAtomically(info, *bytes, o);
    }
  }
  if (!d.accepted) {
    daemonTrace(d.failure);
    return false;
  }
  if (!RunnerAccountScripts::isPlainHost(d.serverName, false) ||
      (!d.quotaServerName.empty() && !RunnerAccountScripts::isPlainHost(d.quotaServerName, true))) {
    daemonTrace("The login script named a server that is no plain host name; the addresses are kept");
    return false;
  }
  state_.gServerName = d.serverName;
  if (!d.quotaServerName.empty()) state_.gQuotaServerName = d.quotaServerName;
  state_.gUserAtServer = account + "@" + (state_.mIsUseSSL && !state_.mIsQarnUser ? "localhost" : state_.gServerName) + "::halvern";
  return true;
}

namespace {

// The login details hold the account's (scrambled) password: the file and its two folders are
// its home owner's alone. Only items that owner holds change, each opened without following a
// link in its place.
void keepLoginDetailsPrivate(const std::string& path, uid_t owner) {
  const std::string folder = text::deletingLastPathComponent(path);
  const int dir = platform::safefile::openFolder(folder).release();
  if (dir >= 0) {
    const int fd = ::openat(dir, text::lastPathComponent(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == owner)
      (void)::fchmod(fd, 0600);
    if (fd >= 0) ::close(fd);
    ::close(dir);
  }
  std::string f = folder;
  for (int level = 0; level < 2 && f.size() > 1; ++level, f = text::deletingLastPathComponent(f)) {
    const int fd = platform::safefile::openFolder(f).release();
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == owner && (st.st_mode & 077) != 0)
      (void)::fchmod(fd, (st.st_mode & 0700) | 0700);
    if (fd >= 0) ::close(fd);
  }
}

// Replaced whole, aside and renamed (never through a link in its place); the file keeps its owner
// (the desktop application's account).
bool writeLoginDetails(const Value& login, const std::string& path, const std::string& home) {
  safefile::WriteOptions o;
  o.mode = 0600;
  o.keepExisting = true;
  o.plainFileOnly = true;
  const std::optional<std::string> bytes = platform::plist::serialize(login);
  if (!bytes || !safefile::writeAtomically(path, *bytes, o)) return false;
  struct stat st {};
  if (::stat(home.c_str(), &st) == 0) keepLoginDetailsPrivate(path, st.st_uid);
  return true;
}

}  // namespace

void NuberoJobRunner::writeScriptResult(const std::string& account, ScriptCaller caller) {
  const std::string userAtServer =
      state_.mIsUseSSL && !state_.mIsQarnUser ? account + "@localhost::halvern" : state_.gUserAtServer;
  // The login check and the daily call also repair items whose set file was stored relative to the
  // console user's home: the home is put in front when the file is there.
  std::string consoleUser, consoleHome;
  if (caller != ScriptCaller::Hourly && env_.consoleUser) {
    if (const std::optional<std::string> c = env_.consoleUser(); c && text::isSafePathComponent(*c)) {
      consoleUser = *c;
      consoleHome = platform::hostpaths::homeForUser(consoleUser).value_or("");
    }
  }
  const std::string homesRoot = consoleHome.empty() ? std::string() : text::deletingLastPathComponent(consoleHome);
  const auto repair = [&](NuberoScheduleItem& item) {
    const std::string& ref = item.processReferenceFile;
    if (homesRoot.size() <= 1 || ref.empty() || ref[0] != '/' || text::startsWith(ref, homesRoot + "/")) return false;
    // Only into the job profile's own home.
    if (consoleUser != item.profileName) return false;
    std::error_code ec;
    const std::string home = std::filesystem::weakly_canonical(consoleHome, ec).string();
    const std::string joined = ec ? std::string() : std::filesystem::weakly_canonical(consoleHome + ref, ec).string();
    if (ec || !text::startsWith(joined, home + "/") || !fileio::exists(joined)) return false;
    item.processReferenceFile = joined;
    if (item.username.find(": ") == std::string::npos) item.username += ": " + consoleUser;
    return true;
  };
  // 1: the account's schedule items.
  std::string serviceAccount;
  const SchedulesArchive store(env_.storePath);
  store.edit([&](SchedulesArchive::Items& items) {
    bool changed = false;
    for (NuberoScheduleItem& item : items) {
      if (RunnerAccountScripts::notificationAccount(item.username) != account) continue;
      // Another profile's items of the same name are that profile's, not this job's.
      if (item.profileName != state_.CurrentSchedulerUser) continue;
      // The running job's own item changes with it, or its hand-back would not find it.
      const bool claimed = state_.claimedItem && item == *state_.claimedItem;
      item.userAtServer = userAtServer;
      if (!state_.gServerName.empty()) item.serverName = state_.gServerName;
      if (!state_.gQuotaServerName.empty()) item.setQuotaServerName(state_.gQuotaServerName);
      serviceAccount = item.nuberoUserName;
      repair(item);
      if (claimed) state_.claimedItem = item;
      changed = true;
    }
    return changed;
  });
  if (serviceAccount.empty() || !text::isSafePathComponent(serviceAccount)) return;
  // 2-4: the service account's login details in the profile's home.
  const std::string path = homeKeyPath("LoginDetailsFilePath", serviceAccount);
  std::optional<Value> login = platform::plist::readFile(path, safefile::kLoginDetailsMaxBytes);
  if (!login || !login->isDictionary()) return;
  if (!state_.gQuotaServerName.empty()) login->set("quotaServername", state_.gQuotaServerName);
  else state_.gQuotaServerName = (*login)["quotaServername"].asString();
  if (!state_.gServerName.empty()) login->set("serverName", state_.gServerName);
  // The host-keyed entries once both hosts are known; the account's entry when the quota server
  // has another name.
  const std::optional<std::string> alternate =
      RunnerAccountScripts::mappedHost(DeploymentSettings::value("WebHostOfScriptHost"), state_.gQuotaServerName);
  if (!state_.gServerName.empty() && !state_.gQuotaServerName.empty()) {
    login->set(state_.gServerName, state_.gQuotaServerName);
    if (alternate) login->set(*alternate, state_.gServerName);
  }
  if (alternate) login->set(account, *alternate);
  login->set("UserAtServer", userAtServer);
  // 5: the file is the home owner's alone.
  if (!writeLoginDetails(*login, path, state_.profileHome)) {
    daemonTrace("Unable to write the login details of " + serviceAccount);
    return;
  }
  // The hourly call makes the profile's last-login details the same dictionary, when they are
  // this service account's: another account's last sign-in is never replaced by this one's.
  if (caller != ScriptCaller::Hourly) return;
  const std::string last = homeKeyPath("LastUserLoginDetailsFilePath", serviceAccount);
  const std::optional<Value> lastLogin = platform::plist::readFile(last, safefile::kLoginDetailsMaxBytes);
  if (!lastLogin || !lastLogin->isDictionary() || (*lastLogin)["NuberoUsername"].toString() != serviceAccount) return;
  if (!writeLoginDetails(*login, last, state_.profileHome)) daemonTrace("Unable to write the last login details");
}

std::string NuberoJobRunner::loginDryRun(int attempt) {
  (void)attempt;
  startRSyncOperation();
  std::string error;
  // The password goes to the engine as a root-only file, never on its command line.
  std::unique_ptr<EngineSecretFiles> secrets = EngineSecretFiles::create(&error);
  const std::string passwordOption = secrets ? secrets->rsyncPasswordFileOption(state_.gPasswordString) : std::string();
  if (passwordOption.empty()) {
    daemonTrace("Login check: no password file for the dry run (" + error + ")");
    return {};
  }
  std::unique_ptr<StunnelTunnel> tunnel;
  std::string port, target;
  if (state_.mIsUseSSL) {
    const StunnelTunnelSettings t = tunnelSettings();
    tunnel = std::make_unique<StunnelTunnel>(t);
    if (!tunnel->start(&error)) {
      daemonTrace(" Unable to start the tunnel (" + error + ")");
      return {};
    }
    safefile::removeFile(t.configurationPath);
    port = std::to_string(t.acceptPort);
    target = state_.guserName + "@localhost::halvern";
  } else {
    port = HVLocalizedString("NonSSLPort");
    target = state_.guserName + "@" + state_.gServerName + "::halvern";
  }
  const std::vector<std::string> arguments = {"-n", "-vvv", "-t", "-z", "--timeout=60", "--port=" + port, passwordOption, target};
  daemonTrace(state_.mHalvernExecutorPath + " " + text::join({"-n", "-vvv", "-t", "-z", "--timeout=60", "--port=" + port, target}, " "));
  const platform::RunResult r = platform::runProcess(state_.mHalvernExecutorPath, arguments, std::chrono::seconds(120));
  tunnel.reset();
  const std::string info = r.standardOutput + r.standardError;
  const std::string infoPath = text::standardizePath(HVLocalizedString("SchedulerLoginInfo"));
  if (!infoPath.empty()) {
    safefile::WriteOptions o;
    o.mode = 0600;
    o.makeFolders = true;
    safefile::writeAtomically(infoPath, info, o);
  }
  return info;
}

void NuberoJobRunner::refuseFailedLogin(const NuberoScheduleItem& claimed) {
  state_.loginFailure = true;
  const std::string account = claimed.nuberoUserName;
  const std::string info = fileio::readFile(text::standardizePath(HVLocalizedString("SchedulerLoginInfo")), 1 << 20).value_or("");
  std::string reason;
  if (contains(info, "account is under maintenance")) {
    reason = text::format("Failed to login to '%@' account. Reason: Your account is under maintenance", {account});
  } else if (contains(info, "@ERROR: protocol version mismatch")) {
    // The daemon goes on: the notice says what to do, and the next item still runs.
    reason = "You are currently using an older version of the application. Download and install the latest version from " +
             DeploymentSettings::stringValue("PublicWebSiteURL").value_or("");
  } else if (contains(info, "@ERROR: account has been cancelled")) {
    reason = text::format("Failed to login to '%@' account. Reason: Your account has been cancelled", {account});
  } else {
    const int state =
        RunnerAccountScripts::isAccountExpiredForUser(HVLocalizedString("UserDetailsWebHost"), state_.gNuberoUserName, state_.scriptPassword);
    if (state == 2) reason = text::format("Unable to connect to the server.\nReason: account '%@' has been canceled.", {account});
    else if (state == 1) reason = text::format("Unable to connect to the server. \nReason: account '%@' has expired.", {account});
    else
      reason = text::format("Failed to login to '%@' account. Possible reason: Ensure that you do not have an intermittent "
                            "internet connection.",
                            {account});
  }
  state_.isConnectionError = true;
  daemonTrace(reason);
  sessionLine(reason);
  refuse(claimed, reason, true);
}

}  // namespace legacy
