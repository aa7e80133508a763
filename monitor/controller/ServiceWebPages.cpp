#include "monitor/controller/ServiceWebPages.h"

#include <QUrl>

#include <cmath>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyCredentials.h"
#include "foundation/http/URLConnection.h"
#include "logging/HVLogger.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"

namespace text = platform::text;
using platform::Value;

namespace {

constexpr double kTokenTimeoutSeconds = 20;
constexpr double kBytesPerMegabyte = 1'048'576;

std::string escaped(const std::string& v) { return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v); }

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

ServiceWebPages::ServiceWebPages(Context context, QObject* parent) : QObject(parent), c_(std::move(context)) {}

ServiceWebPages::~ServiceWebPages() {
  if (worker_.joinable()) worker_.join();
}

std::string ServiceWebPages::publicSite() { return withoutTrailingSlash(DeploymentSettings::stringValue("PublicWebSiteURL").value_or("")); }

std::string ServiceWebPages::tokenScript() {
  return withoutTrailingSlash(text::trim(HVLocalizedString("TokenWebHost"))) + "/nubero/desktop/getToken";
}

std::optional<Value> ServiceWebPages::lastLoginDetails() const {
  if (!c_.readLoginDetails) return std::nullopt;
  return c_.readLoginDetails(text::standardizePath(
      text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {platform::hostpaths::processHome()})));
}

void ServiceWebPages::tokenPage(const std::string& kind, const std::string& proxyTrace, const std::string& fallback,
                                const std::optional<Value>& details, bool gated) {
  if (!gated && !(c_.shouldShowWebFiles && c_.shouldShowWebFiles())) {
    if (c_.open) c_.open(fallback);
    return;
  }
  if (!gated && c_.proxyGate && !c_.proxyGate()) {
    HVLogger::logMonitorTrace(proxyTrace);
    return;
  }
  const Value login = details ? *details : Value::dictionary();
  const std::string user = login["NuberoUsername"].toString();
  const std::string password =
      NSStringHalvernExtension::decryptedString(login[login["isQarn"].toBool() ? "Password" : "NuberoPassword"].toString());
  postForToken("uid=" + escaped(user) + "&pwd=" + escaped(password) + "&" + kind, true);
}

void ServiceWebPages::syncTokenPage(const std::string& user, const std::string& password, const std::string& operation,
                                    const std::string& pathField, const std::string& path) {
  if (c_.proxyGate && !c_.proxyGate()) {
    HVLogger::logMonitorTrace("Proxy Failure:webAcess for user failed");
    return;
  }
  postForToken("uid=" + escaped(user) + "&pwd=" + escaped(password) + "&op_type=" + operation + "&" + pathField + "=" + escaped(path) +
                   "&from=sync",
               false);
}

void ServiceWebPages::postForToken(const std::string& body, bool openSiteOnError) {
  const std::string url = tokenScript();
  if (!text::startsWith(url, "https://")) return;
  URLRequest request(url);
  request.HTTPMethod = "POST";
  request.timeoutInterval = kTokenTimeoutSeconds;
  request.cachePolicy = URLRequest::CachePolicy::ReloadIgnoringLocalCacheData;
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.HTTPBody = body;
  const int generation = ++generation_;
  openSiteOnError_ = openSiteOnError;
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, request, generation] {
    URLConnection connection(request);
    applyProxyCredentials(connection);
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    const std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
    if (!body || error) return;  // a failed token request does nothing
    QMetaObject::invokeMethod(this, [this, reply = *body, generation] { tokenReply(reply, generation); }, Qt::QueuedConnection);
  });
}

void ServiceWebPages::tokenReply(const std::string& reply, int generation) {
  ++replies_;
  if (generation != generation_) return;
  const std::vector<std::string> parts = text::split(reply, ":");
  if (parts.empty()) return;
  if (parts[0] == "SUCCESS" && parts.size() >= 2) {
    std::string token = parts[1];
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    while (!token.empty() && (token.front() == '\n' || token.front() == '\r')) token.erase(token.begin());
    if (c_.open) c_.open(publicSite() + "/nubero/desktop/Auto?token=" + escaped(token));
  } else if (parts[0] == "ERROR" && openSiteOnError_) {
    if (c_.open) c_.open(publicSite());
  }
}

void ServiceWebPages::referNuberoCall() {
  tokenPage("op_type=referral", "Proxy Failure: Parse Error get acces token failed 1", publicSite() + "/index.html", lastLoginDetails());
}

void ServiceWebPages::changePassword() {
  const std::optional<Value> details = lastLoginDetails();
  const bool qarn = details && (*details)["isQarn"].toBool();
  tokenPage(qarn ? "op_type=pwd_chng" : "op_type=pwd_change", "Proxy Failure: Get access token failed in change password",
            publicSite(), details);
}

void ServiceWebPages::launchWeb() {
  tokenPage("op_type=home", "Proxy Failure: Get access token failed in launch web", publicSite(), lastLoginDetails());
}

void ServiceWebPages::upgradeAccount(const std::optional<std::string>& user) {
  if (!(c_.shouldShowWebFiles && c_.shouldShowWebFiles())) {
    if (c_.open) c_.open(publicSite() + "/index.html");
    return;
  }
  if (c_.proxyGate && !c_.proxyGate()) {
    HVLogger::logMonitorTrace("Proxy Failure: Get access token failed in upgarde account");
    return;
  }
  std::optional<Value> details;
  if (user) {
    if (text::isSafePathComponent(*user) && c_.readLoginDetails)
      details = c_.readLoginDetails(text::standardizePath(
          text::format(HVLocalizedString("LoginDetailsFilePath"), {platform::hostpaths::processHome(), *user})));
  } else {
    details = lastLoginDetails();
  }
  if (details && (*details)["isQarn"].toBool()) {
    // Both checks were made above.
    tokenPage("op_type=upgrade", "Proxy Failure: Get access token failed in upgarde account", publicSite() + "/index.html", details,
              true);
    return;
  }
  const std::string name = details ? (*details)["NuberoUsername"].toString() : std::string();
  if (name.empty()) return;
  const double used = details ? (*details)["NuberoQuotaUsed"].toReal() : 0;
  const long long bytes = static_cast<long long>(std::trunc(used * kBytesPerMegabyte));
  if (c_.open) c_.open(publicSite() + "/nuberoe/jsp/NBEUpgradeApp.jsp?username=" + escaped(name) + "&quota=" + std::to_string(bytes));
}

void ServiceWebPages::onlineHelp() {
  if (c_.open) c_.open(publicSite() + "/help/Mac/default.htm");
}

void ServiceWebPages::launchHelpForApp() {
  // The help book is a folder of HTML pages in the resources: it opens in the browser.
  const QUrl page = QUrl::fromLocalFile(QString::fromStdString(platform::hostpaths::bundleResourcesDir() + "/NuberoHelp/index.html"));
  if (c_.open) c_.open(page.toString().toStdString());
}
