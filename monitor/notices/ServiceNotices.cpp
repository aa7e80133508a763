/*
 * Decides whether the notice script has to be asked, posts the request and turns the answer into a
 * notice for the context's callbacks. A timer firing starts a worker thread, which reads the
 * stamp, may send the request and fetch the pictures, and then queues timer changes and the
 * finished notice back to the object's own thread. An atomic flag admits one threaded poll at a
 * time, and a mutex guards the decision text that both threads use. The worker works on the object
 * throughout, so destruction has to wait for it.
 */
#include "monitor/notices/ServiceNotices.h"

#include <cmath>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyCredentials.h"
#include "foundation/http/URLConnection.h"
#include "logging/HVLogger.h"
#include "monitor/notices/HalvernEventsXMLParser.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/KeyedArchive.h"
#include "platform/Text.h"

namespace text = platform::text;
using platform::Value;

namespace {

constexpr double kDaySeconds = 86'400;
constexpr int kFirstDecisionMs = 30'000;
constexpr double kRequestTimeoutSeconds = 20;
// Compared with the received body before it is decoded; 4,194,304 bytes also keeps the later cast
// of the size to int in range.
constexpr std::size_t kPictureMaxBytes = 4 * 1024 * 1024;
constexpr const char* kScript = "/cgi-bin/get_desktop_notification.cgi";

std::string escaped(const std::string& v) { return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v); }

// A picture of the notice: HTTPS only, bounded.
QImage fetchPicture(const std::string& address) {
  // An empty address fails this test too, so a notice that names no picture ends here with a null
  // image and no request.
  if (!text::startsWith(address, "https://")) return {};
  URLRequest request(address);
  request.timeoutInterval = kRequestTimeoutSeconds;
  URLConnection connection;
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
  if (!body || !response || response->statusCode != 200 || body->size() > kPictureMaxBytes) return {};
  QImage image;
  // Bytes that are not a readable picture leave the image null, which callers handle like a failed
  // download.
  image.loadFromData(reinterpret_cast<const uchar*>(body->data()), static_cast<int>(body->size()));
  return image;
}

}  // namespace

ServiceNotices::ServiceNotices(Context context, QObject* parent) : QObject(parent), c_(std::move(context)) {
  // The flag is read when the timer fires, not when it is connected, so a firing carries the value
  // given with the latest timer start.
  connect(&notificationTimer_, &QTimer::timeout, this, [this] { NotificationMessageDisplay(timerOneShotInfo_); });
}

ServiceNotices::~ServiceNotices() {
  notificationTimer_.stop();
  // The worker uses this object's members, so it must end before they go. The wait can last as
  // long as the requests still running.
  if (worker_.joinable()) worker_.join();
}

std::string ServiceNotices::stampPath(const std::string& account) {
  // The account name becomes part of a file path. A name that could not be one plain component
  // gives an empty path, which the poll takes as "no stamp": nothing is read or written for it.
  if (!text::isSafePathComponent(account)) return {};
  return text::standardizePath(text::format(HVLocalizedString("NotificationFilePath"), {account}));
}

std::optional<URLRequest> ServiceNotices::noticeRequest(const std::string& account, const std::string& password) {
  std::string host = text::trim(HVLocalizedString("NoticeWebHost"));
  while (!host.empty() && host.back() == '/') host.pop_back();
  const std::string url = host + kScript;
  // Only an HTTPS address with a host and nothing that would change the request's target.
  if (!text::startsWith(url, "https://") || host.size() <= 8 || url.find_first_of(" \t\r\n?#@\\") != std::string::npos)
    return std::nullopt;
  URLRequest request(url);
  request.HTTPMethod = "POST";
  request.timeoutInterval = kRequestTimeoutSeconds;
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.HTTPBody = "username=" + escaped(account) + "&password=" + escaped(password);
  return request;
}

std::string ServiceNotices::lastDecision() const {
  // The worker writes the text while the main thread may be reading it, so a copy is returned
  // under the lock.
  std::lock_guard lock(mutex_);
  return lastDecision_;
}

void ServiceNotices::setDecision(const std::string& decision) {
  std::lock_guard lock(mutex_);
  lastDecision_ = decision;
}

void ServiceNotices::start() {
  startDisplayNotificationTimerWithTimeInterval(kDaySeconds, true, false);
  // Tied to this object, so the pending shot is dropped if the object is destroyed within the 30
  // seconds.
  QTimer::singleShot(kFirstDecisionMs, this, [this] { NotificationMessageDisplay(false); });
}

void ServiceNotices::startDisplayNotificationTimerWithTimeInterval(double seconds, bool repeats, bool oneShotInfo) {
  notificationTimer_.stop();
  notificationTimer_.setSingleShot(!repeats);
  timerOneShotInfo_ = oneShotInfo;
  // QTimer takes whole milliseconds as an int: a day is 86,400,000, well below the limit of about
  // 2.1 billion, or some 24 days.
  notificationTimer_.start(static_cast<int>(std::llround(seconds * 1000)));
}

void ServiceNotices::NotificationMessageDisplay(bool fromOneShot) {
  // One poll at a time: a firing while the last poll still runs is dropped.
  if (polling_.exchange(true)) return;
  // The last poll has cleared the flag, but its thread object stays joinable until joined, and
  // assigning a new thread over a joinable one would terminate the program.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, fromOneShot] {
    callNotificationURLonBackground(fromOneShot);
    polling_ = false;
  });
}

void ServiceNotices::callNotificationURLonBackground(bool fromOneShot) {
  const std::optional<Value> details = c_.loginDetails ? c_.loginDetails() : std::nullopt;
  const Value login = details ? *details : Value::dictionary();
  // The flag picks which pair of login keys supplies both the account and the password.
  const bool qarn = login["isQarn"].toBool();
  const std::string account = login[qarn ? "Username" : "NuberoUsername"].toString();
  const std::string password = NSStringHalvernExtension::decryptedString(login[qarn ? "Password" : "NuberoPassword"].toString());
  const std::string stamp = stampPath(account);
  const double now = (c_.now ? c_.now() : platform::Date::now()).secondsSince1970;
  // A QTimer may only be started or stopped in its own thread, and the callbacks belong there too.
  // The queued connection delays the work until the event loop runs, even when the caller is
  // already on that thread.
  auto onMain = [this](std::function<void()> f) { QMetaObject::invokeMethod(this, std::move(f), Qt::QueuedConnection); };

  std::optional<platform::Date> last;
  if (!stamp.empty()) {
    if (std::optional<platform::Dictionary> top = platform::archive::readFile(stamp)) {
      if (auto it = top->find("root"); it != top->end()) last = it->second.asDate();
    }
  }
  // Whole hours are compared: a stamp of 23 h 59 min truncates to 23 and counts as recent, leaving
  // 60 seconds for the one-shot timer, while exactly 24 h gives 24 and polls.
  if (last && std::trunc((now - last->secondsSince1970) / 3600) <= 23) {
    double remaining = kDaySeconds - (now - last->secondsSince1970);
    if (remaining <= 0) remaining = kDaySeconds;
    setDecision("recent");
    onMain([this, remaining] { startDisplayNotificationTimerWithTimeInterval(remaining, false, true); });
  } else if (c_.proxyGate && !c_.proxyGate()) {
    HVLogger::logMonitorTrace("Proxy Failure: Parse Error Called");
    // No stamp is written on this path, so a later firing decides afresh.
    setDecision("proxy");
  } else {
    const std::optional<URLRequest> request = noticeRequest(account, password);
    if (!request) {
      setDecision("invalid");
      // Returning here also skips the restart at the end, so no timer runs until one is started
      // again.
      onMain([this] { notificationTimer_.stop(); });
      return;
    }
    URLConnection connection(*request);
    applyProxyCredentials(connection);
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    const std::string answer = connection.sendSynchronousRequest(*request, &response, &error).value_or("");
    if (error) HVLogger::logMonitorTrace("Notice request failed: " + error->description);

    std::optional<platform::Array> entries;
    HalvernEventsXMLParser parser;
    HalvernEventsXMLParser::Delegate d;
    d.parsedData = [](const Value&) { HVLogger::logMonitorTrace("HalvernEventsXMLParser: parsedData Called"); };
    d.parsedListingOutput = [&](const platform::Array& list) {
      // The parser may report several listings; the first is kept.
      if (!entries) entries = list;  // one notice per answer
    };
    d.parseError = [](const std::string&, const std::string&) { HVLogger::logMonitorTrace("HalvernEventsXMLParser: Parse Error Called"); };
    parser.setDelegate(d);
    parser.parseXMLFile(answer);
    // The stamp is written whether or not the request succeeded, so a failed attempt also counts
    // as the day's poll. It holds the time taken before the request, not the time of the answer.
    if (!stamp.empty()) {
      platform::fileio::createDirectories(text::deletingLastPathComponent(stamp), 0700);
      platform::archive::writeFile(stamp, platform::Dictionary{{"root", Value(platform::Date{now})}}, {}, 0600);
    }
    if (entries) {
      std::string lhs, button;
      for (const Value& e : *entries) {
        // The first text found for each picture wins; later ones are ignored.
        if (e["LHS_IMG"].isString() && lhs.empty()) lhs = e["LHS_IMG"].asString();
        if (e["Button_IMG"].isString() && button.empty()) button = e["Button_IMG"].asString();
      }
      // The pictures come down here, on the poll thread.
      QImage lhsImage = entries->size() > 2 ? fetchPicture(lhs) : QImage();
      QImage buttonImage = entries->size() > 2 ? fetchPicture(button) : QImage();
      const std::string user = login["NuberoUsername"].toString();
      // Everything is captured by value because the worker's locals are gone by the time this
      // runs.
      onMain([this, list = *entries, user, lhsImage, buttonImage] {
        Notice n;
        n.lhs = lhsImage;
        n.button = buttonImage;
        HVLogger::logMonitorTrace(platform::json::serialize(Value(list)));
        if (list.size() > 2) {
          n.details = c_.accountDetails ? c_.accountDetails(user) : Value::dictionary();
          // The notice's own fields are added to the account details, so these must be a
          // dictionary even if the callback gave something else.
          if (!n.details.isDictionary()) n.details = Value::dictionary();
          for (const Value& e : list) {
            if (!e.isDictionary() || e.asDictionary().empty()) continue;
            // TITLE and Button_LINK count only as an entry's first key, whereas desc is accepted
            // anywhere in the entry.
            const std::string& first = e.asDictionary().begin()->first;
            if (first == "TITLE") n.details.set("TITLE", e["TITLE"]);
            else if (e.contains("desc")) n.details.set("desc", e["desc"]);
            else if (first == "Button_LINK") n.details.set("Button_LINK", e["Button_LINK"]);
          }
          if (!n.lhs.isNull()) n.lhs = n.lhs.scaled(120, 182, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
          if (!n.button.isNull()) n.button = n.button.scaled(298, 70, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
          if (c_.showNotice) c_.showNotice(n);
        } else if (!(c_.isBusinessUser && c_.isBusinessUser()) && c_.resetUpgradeButton) {
          // Reached with two entries or fewer; an unset isBusinessUser counts as a non-business
          // account.
          c_.resetUpgradeButton();
        }
      });
    }
    setDecision("polled");
  }
  // A one-shot timer is spent once it has fired, so the daily one is started again in its place.
  if (fromOneShot) onMain([this] { startDisplayNotificationTimerWithTimeInterval(kDaySeconds, true, false); });
}
