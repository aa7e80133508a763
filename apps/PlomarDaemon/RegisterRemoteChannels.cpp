// Remote management's channels: the channel servers' port, the web login's address and the pause
// between web-login attempts, as the deployment settings name them.
#include <string>

#include "apps/PlomarDaemon/RemoteManagement.h"
#include "foundation/settings/DeploymentSettings.h"

namespace daemonservices::remotewiring {

// The dashboard servers listen on 443; an installation (or a test) may name another port.
std::string remotePort() {
  const std::string port = DeploymentSettings::stringValue("RemoteManagePort").value_or("");
  return port.empty() ? "443" : port;
}

// The pause before a second and third web-login attempt (tests shorten it).
std::chrono::milliseconds tokenRetryPause() {
  const std::string text = DeploymentSettings::stringValue("RemoteTokenRetrySeconds").value_or("");
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::chrono::seconds(120);
  return std::chrono::seconds(std::stoll(text));
}

std::string webLoginBase(const std::string& server) {
  const std::string host = DeploymentSettings::stringValue("RemoteLoginHost").value_or("");
  return "https://" + (host.empty() ? server + ":" + remotePort() : host);
}

}  // namespace daemonservices::remotewiring
