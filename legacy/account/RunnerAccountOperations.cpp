// Small account operations of the runner: the account-upgrade page for a profile's signed-in
// user. The root daemon never opens a browser: the page's URL, with its fresh token, goes to that
// profile's monitor, which opens it as the user.

#include "daemon/AccountHelpers.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include <cstdlib>

#include "legacy/core/NuberoJobRunner.h"
#include "legacy/account/RunnerAccountScripts.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace legacy {

bool NuberoJobRunner::upgradeAccount(const std::string& profile) {
  namespace text = platform::text;
  if (!text::isSafePathComponent(profile)) return false;
  const std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (!home) return false;
  const std::optional<platform::Value> login = platform::plist::readFile(
      text::standardizePath(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {*home})));
  if (!login) return false;
  const std::string user = (*login)["NuberoUsername"].toString();
  const std::string password =
      NSStringHalvernExtension::decryptedString((*login)[(*login)["isQarn"].toBool() ? "Password" : "NuberoPassword"].toString());
  const std::optional<std::string> url = RunnerAccountScripts::upgradePageURL(
      HVLocalizedString("TokenWebHost"), DeploymentSettings::stringValue("PublicWebSiteURL").value_or(""), user, password);
  if (!url) {
    platform::trace(platform::TraceKind::Daemon, "Proxy Failure:updagrade account failed", true);
    return false;
  }
  if (env_.sendToMonitors)
    env_.sendToMonitors(platform::Value::dictionary({{"type", "OpenWindowforUpgrade"}, {"data", "open \"" + *url + "\""}}), 5,
                        profile);
  return true;
}

void NuberoJobRunner::refreshQuota() {
  const platform::Date at = now();
  if (previousJobExecutedTime_ && lastQuotaUser_ == state_.gNuberoUserName &&
      at.secondsSince1970 - previousJobExecutedTime_->secondsSince1970 < 31 * 60) {
    if (lastQuotaBusiness_) state_.mIsBusinessUser = *lastQuotaBusiness_;
    return;
  }
  lastQuotaUser_ = state_.gNuberoUserName;
  previousJobExecutedTime_ = at;
  lastQuotaBusiness_.reset();
  refreshQuotaFromScripts();
}

void NuberoJobRunner::refreshQuotaFromScripts() {
  // Both figures when no total is known; the total when little space is left. An account with
  // no quota server known has nothing to ask.
  if (state_.gQuotaServerName.empty()) return;
  const std::string scriptHost = HVLocalizedString("UserDetailsWebHost");
  const platform::Value quota = QuotaDetailsFile::getQuotaDetailsForUser(state_.gNuberoUserName);
  const double total = quota["TOTALQUOTASIZE"].asReal(0), used = quota["USEDQUOTASIZE"].asReal(0);
  if (total <= 0) {
    RunnerAccountScripts::recalculateQuota(state_.gQuotaServerName, scriptHost, state_.guserName, state_.gPasswordString,
                                           state_.gNuberoUserName);
    return;
  }
  if (!RunnerAccountScripts::quotaNeedsRefresh(total, used)) return;
  const std::string stored =
      platform::plist::readFile(homeKeyPath("LoginDetailsFilePath", state_.guserName)).value_or(platform::Value())["NuberoPassword"].toString();
  if (stored.empty()) {
    // No password of the account's own sign-in: the total from the account's quota server.
    platform::trace(platform::TraceKind::Daemon, "\ncheckForTotalQuota script call\n", true);
    const std::optional<std::string> reply = RunnerAccountScripts::post(
        state_.gQuotaServerName, "/cgi-bin/recalculate_mac.cgi", {{"USER", state_.gNuberoUserName}, {"PASSWD", state_.gPasswordString}}, 60);
    if (const std::optional<std::string> mb = reply ? RunnerAccountScripts::totalQuotaOfReply(*reply) : std::nullopt) {
      platform::Value figures = QuotaDetailsFile::getQuotaDetailsForUser(state_.gNuberoUserName);
      figures.set("TOTALQUOTASIZE", std::atof(mb->c_str()));
      QuotaDetailsFile::updateQuotaDetails(figures, state_.gNuberoUserName);
    }
    return;
  }
  const RunnerAccountScripts::SiblingCredentials c = RunnerAccountScripts::siblingCredentials(
      scriptHost, state_.gNuberoUserName, NSStringHalvernExtension::decryptedString(stored));
  if (!c.sessionLine.empty()) HVBackupProgressLogger::progressLogger().logDaemonSession(c.sessionLine, true);
  // What the service says of the account's kind stands over the desktop application's files.
  if (!c.kindKept) {
    state_.mIsBusinessUser = c.kind == RunnerAccountScripts::AccountKind::Business;
    lastQuotaBusiness_ = state_.mIsBusinessUser;
  }
  if (!c.accepted || c.quotaBytes.empty()) return;
  platform::Value figures = QuotaDetailsFile::getQuotaDetailsForUser(state_.gNuberoUserName);
  figures.set("TOTALQUOTASIZE", std::atof(c.quotaBytes.c_str()) / 1048576.0);
  QuotaDetailsFile::updateQuotaDetails(figures, state_.gNuberoUserName);
}

}  // namespace legacy
