#include "monitor/controller/SoftwareUpdate.h"

#include <QMetaObject>
#include <QTimer>

#include <ctime>
#include <utility>

#include "foundation/text/HVLocalizedString.h"
#include "logging/HVLogger.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLConnection.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;

namespace {

constexpr std::chrono::seconds kDay{86400};

}  // namespace

SoftwareUpdate::SoftwareUpdate(Context context, QObject* parent) : QObject(parent), c_(std::move(context)) {}

SoftwareUpdate::~SoftwareUpdate() {
  if (worker_.joinable()) worker_.join();
}

SoftwareUpdate::Clock::time_point SoftwareUpdate::nextCheck(const std::string& file, Clock::time_point now) {
  const std::optional<Value> v = platform::plist::readFile(file);
  const char* keys[] = {"date", "month", "year", "hour", "min", "sec"};
  if (!v || !v->isDictionary()) return now - std::chrono::seconds(600);
  for (const char* k : keys)
    if (!(*v)[k].isNumber()) return now - std::chrono::seconds(600);
  std::tm tm{};
  tm.tm_mday = static_cast<int>((*v)["date"].asInt());
  tm.tm_mon = static_cast<int>((*v)["month"].asInt()) - 1;
  tm.tm_year = static_cast<int>((*v)["year"].asInt()) - 1900;
  tm.tm_hour = static_cast<int>((*v)["hour"].asInt());
  tm.tm_min = static_cast<int>((*v)["min"].asInt());
  tm.tm_sec = static_cast<int>((*v)["sec"].asInt());
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return now - std::chrono::seconds(600);
  return Clock::from_time_t(t);
}

bool SoftwareUpdate::writeNextCheck(const std::string& file, Clock::time_point when) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  const Value v = Value::dictionary({{"date", tm.tm_mday},
                                     {"month", tm.tm_mon + 1},
                                     {"year", tm.tm_year + 1900},
                                     {"hour", tm.tm_hour},
                                     {"min", tm.tm_min},
                                     {"sec", tm.tm_sec}});
  return platform::plist::writeFile(file, v, platform::plist::Format::Xml, 0644);
}

bool SoftwareUpdate::checksAutomatically(const std::string& bundleVersion) { return !text::endsWith(bundleVersion, "00"); }

bool SoftwareUpdate::AutomaticUpdate(Clock::time_point now) {
  if (isupdaterunning_ || !checksAutomatically(c_.bundleVersion)) return false;
  if (now < nextCheck(nextCheckFile(), now)) return false;
  if (std::optional<Value> d = platform::plist::readFile(c_.defaultsFile)) {
    const Value& flag = (*d)[c_.user]["AutoUpdate"];
    if (!flag.isNull() && !flag.toBool()) return false;
  }
  isupdaterunning_ = true;
  QTimer::singleShot(c_.startDelay, this, [this] { checkForUpdateWithScript(); });
  return true;
}

void SoftwareUpdate::checkForUpdateWithScript(bool userCheck) {
  (userCheck ? userWaiting_ : cycleWaiting_) = true;
  // The reply under way answers this request too, so the event loop never waits for a worker.
  if (requestInFlight_) return;
  HVLogger::logMonitorTrace("Start of checkforupdatewithscript");
  std::string host = text::trim(HVLocalizedString("UserDetailsWebHost"));
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!text::startsWith(host, "https://")) {
    finishRequest("");
    return;
  }
  URLRequest request(host + "/nubero/app/getAppVersionAndSetup?appname=" +
                     NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(c_.appName));
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  // The previous worker has handed over its reply already: this join does not wait on a request.
  if (worker_.joinable()) worker_.join();
  requestInFlight_ = true;
  // The request waits off the event loop; the decision comes back to it.
  worker_ = std::thread([this, request, gate = c_.proxyGate] {
    if (gate && !gate()) {
      HVLogger::logMonitorTrace("Proxy Failure: invoke script not called");
      QMetaObject::invokeMethod(this, [this] { finishRequest(""); }, Qt::QueuedConnection);
      return;
    }
    URLConnection connection;
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    const std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
    const std::string reply = body && response && response->statusCode == 200 ? *body : std::string();
    QMetaObject::invokeMethod(this, [this, reply] { finishRequest(reply); }, Qt::QueuedConnection);
  });
}

void SoftwareUpdate::finishRequest(const std::string& reply) {
  requestInFlight_ = false;
  const bool user = std::exchange(userWaiting_, false);
  const bool cycle = std::exchange(cycleWaiting_, false);
  if (user) updateinterface(reply, true);
  if (cycle) updateinterface(reply, false);
}

void SoftwareUpdate::updateSoftware() { checkForUpdateWithScript(true); }

bool SoftwareUpdate::remoteInstall() {
  if (isupdaterunning_) return false;
  isRemoteInstall_ = true;
  isupdaterunning_ = true;
  checkForUpdateWithScript();
  return true;
}

std::string SoftwareUpdate::downloadPage(const std::string& setupName) {
  std::string host = text::trim(HVLocalizedString("UserDetailsWebHost"));
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!text::startsWith(host, "https://") || !text::isSafePathComponent(setupName) || text::startsWith(setupName, ".")) return {};
  return host + "/downloads/" + NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(setupName);
}

void SoftwareUpdate::updateinterface(const std::string& reply, bool userCheck) {
  if (std::optional<Value> v = reply.empty() ? std::nullopt : platform::json::parse(reply); v && v->isDictionary()) {
    if ((*v)["version"].isString()) version_ = (*v)["version"].asString();
    if ((*v)["setupname"].isString()) setupName_ = (*v)["setupname"].asString();
  }
  if (userCheck) {
    const bool newer = !version_.empty() && NSStringHalvernExtension::isOlderThanVersion(c_.bundleVersion, version_);
    if (c_.answerUser) c_.answerUser(version_, setupName_, newer);
    return;
  }
  HVLogger::logMonitorTrace("nuberoVersioncomparator bundle version: " + c_.bundleVersion + " appversion " + version_ + "\n");
  const bool older = !version_.empty() && NSStringHalvernExtension::isOlderThanVersion(c_.bundleVersion, version_);
  const bool remote = std::exchange(isRemoteInstall_, false);
  if (older || (remote && !setupName_.empty())) {
    // The daemon fetches the setup the script names, checks it and installs it.
    platform::plist::writeFile(markerFile(), Value::dictionary({{"InstallType", "SilentInstall"}}),
                               platform::plist::Format::Xml, 0644);
  }
  isupdaterunning_ = false;
  writeNextCheck(nextCheckFile(), Clock::now() + kDay);
  emit cycleEnded();
}
