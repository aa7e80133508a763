// The public-address look-up of the error report and its posting rules (proxy credentials). Nothing here
// puts a password, key or proxy credential into the report or a trace.
#include <filesystem>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyCredentials.h"
#include "foundation/http/URLConnection.h"
#include "logging/HVLogger.h"
#include "monitor/report/MonitorErrorReport.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace monitor::errorreport {

namespace text = platform::text;
using platform::Value;

namespace {

constexpr std::size_t kMaxAddressReply = 4096;

// A textual IPv4 or IPv6 address, nothing else.
bool looksLikeAddress(const std::string& s) {
  if (s.empty() || s.size() > 45) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') return false;
  return true;
}

}  // namespace

std::string getRemotePublicIPAddress() {
  if (!platform::fileio::exists(text::standardizePath(
          text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {platform::hostpaths::processHome()}))))
    return "";
  // Nothing goes to the service through a proxy the gate has not passed.
  if (!DomainResponseHandler::isValidResponse()) return "";
  URLRequest request(HVLocalizedString("UserDetailsWebHost") + kAddressScriptPath);
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  URLConnection connection;  // no re-sending
  applyProxyCredentials(connection);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> reply = connection.sendSynchronousRequest(request, &response, &error);
  if (!reply) {
    HVLogger::logMonitorTrace("Error in gettting pulic IP with  error  :" + (error ? error->description : std::string()));
    return "";
  }
  if (reply->size() > kMaxAddressReply) return "";
  const std::optional<Value> v = platform::json::parse(*reply);
  if (!v || !v->isDictionary() || !(*v)["remoteIp"].isString()) return "";
  const std::string address = (*v)["remoteIp"].asString();
  return looksLikeAddress(address) ? address : "";
}

}  // namespace monitor::errorreport
