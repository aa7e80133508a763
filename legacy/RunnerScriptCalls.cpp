// The hourly login-script call: at most one per job, asked again for an account only when its
// last call is more than 59 minutes old, or at once when the server said the account moved. What
// the script answers becomes the account's server for the engine's next run.

#include "legacy/NuberoJobRunner.h"
#include "platform/Trace.h"

namespace legacy {

namespace {

void daemonTrace(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line, true); }

}  // namespace

bool NuberoJobRunner::makeScriptCall(const std::string& account) {
  if (state_.mScriptCall) return true;
  state_.mScriptCall = true;
  const auto now = std::chrono::steady_clock::now();
  const auto it = mScriptCalledUserDict.find(account);
  const bool known = it != mScriptCalledUserDict.end();
  const bool old = !known || now - it->second > std::chrono::minutes(59);
  const bool moved = errorFlags_.specialErrorOnAccountMove;
  if (known && !old && !moved) return true;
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
  writeScriptResult(account);
  return true;
}

void NuberoJobRunner::refreshServerBeforeRetry() {
  if (state_.mIsLocalBackup || !errorFlags_.specialErrorOnAccountMove || state_.gNuberoUserName.empty()) return;
  makeScriptCall(state_.gNuberoUserName);
}

}  // namespace legacy
