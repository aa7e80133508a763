// The hourly login-script call: at most one per job, asked again for an account only when its
// last call is more than 59 minutes old, or at once when the server said the account moved. What
// the script answers becomes the account's server for the engine's next run.

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "legacy/core/NuberoJobRunner.h"
#include "legacy/account/RunnerAccountScripts.h"
#include "legacy/core/RunnerFiles.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace legacy {

using namespace runnerfiles;

bool NuberoJobRunner::makeScriptCall(const std::string& account) {
  if (state_.mScriptCall) return true;
  state_.mScriptCall = true;
  const auto now = std::chrono::steady_clock::now();
  const auto it = mScriptCalledUserDict.find(account);
  const bool known = it != mScriptCalledUserDict.end();
  const bool old = !known || now - it->second > std::chrono::minutes(59);
  const bool moved = errorFlags_.specialErrorOnAccountMove;
  // A location asked in this job stands for the call, as a recent call does.
  if ((known || state_.mGetLocationAllCallCount != 0) && !(known && old) && !moved) return true;
  errorFlags_.specialErrorOnAccountMove = false;
  if (env_.daemonStartedRecently && env_.daemonStartedRecently()) return true;
  daemonTrace("Calling login script from makeScriptCall " + account);
  const bool accepted = getHalvernDetailsForUser(account);
  // Refused or not, the call is recorded: the next one waits its hour.
  mScriptCalledUserDict[account] = now;
  if (!accepted) {
    daemonTrace("makeScriptCall " + account);
    return false;
  }
  writeScriptResult(account, ScriptCaller::Hourly);
  return true;
}

bool NuberoJobRunner::getLocationAll(const std::string& account) {
  const std::string host = DeploymentSettings::stringValue("SiblingScriptHost").value_or("");
  if (host.empty()) return false;
  ++state_.mGetLocationAllCallCount;
  daemonTrace("get Location");
  const std::optional<std::pair<std::string, std::string>> location = RunnerAccountScripts::serverLocation(
      host, account, DeploymentSettings::stringValue("SiblingDomainSuffix").value_or(""));
  if (!location || location->first.empty() || !RunnerAccountScripts::isPlainHost(location->first, false)) return false;
  // The quota host named as the sibling brand's WebDAV host is its script host.
  std::string quota = location->second;
  if (quota == DeploymentSettings::stringValue("SiblingWebDavHost").value_or("")) quota = host;
  state_.gServerName = location->first;
  if (RunnerAccountScripts::isPlainHost(quota, true)) state_.gQuotaServerName = quota;
  state_.gUserAtServer = account + "@" + (state_.mIsUseSSL ? "localhost" : state_.gServerName) + "::halvern";
  return true;
}

void NuberoJobRunner::refreshServerBeforeRetry() {
  if (state_.mIsLocalBackup || !errorFlags_.specialErrorOnAccountMove || state_.gNuberoUserName.empty()) return;
  const std::string before = state_.gServerName;
  // An rsync-protocol account asks the sibling brand where it lives now; the login script still
  // has the last word when it answers.
  if (!state_.mIsQarnUser) getLocationAll(state_.gNuberoUserName);
  makeScriptCall(state_.gNuberoUserName);
  if (!tunnel_ || state_.gServerName == before) return;
  // The tunnel still leads to the server the account left: the retry goes through a new one to
  // the new server, verified as ever. Without it the retry fails and the job ends; never in plain text.
  daemonTrace("The account's server moved to " + state_.gServerName + ": the tunnel starts again toward it");
  std::string error;
  if (!launchStunnel(&error)) summaryLine("Unable to connect to the server over TLS: " + error);
}

void NuberoJobRunner::getServername(const std::string& host) {
  // Any host the map does not name leaves the quota server as it is.
  if (const std::optional<std::string> quota =
          RunnerAccountScripts::mappedHost(DeploymentSettings::value("ScriptHostOfWebHost"), host))
    state_.gQuotaServerName = *quota;
}

bool NuberoJobRunner::isValidQarnUser(const std::string& account) {
  // No dry run: the server the account's login details name is taken as it is, in plain text
  // as the Qarn engine speaks; no file at the file-system root redirects it.
  state_.mIsUseSSL = false;
  getServername(state_.gServerName);
  daemonTrace("gServerName in Validation:" + state_.gServerName);
  if (state_.gServerName.empty() || !RunnerAccountScripts::isPlainHost(state_.gServerName, false)) return false;
  state_.gUserAtServer = account + "@" + state_.gServerName + "::halvern";
  platform::safefile::removeFile(platform::text::standardizePath(HVLocalizedString("SchedulerLoginInfo")));
  daemonTrace("loginSuccess :YES");
  return true;
}

}  // namespace legacy
