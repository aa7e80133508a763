// The daily notice poll against a local HTTPS fixture: the stamp decides whether to ask, the form
// carries the account exactly, the answer's reader, and what a notice shows. Offscreen widgets.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLTransfer.h"
#include "monitor/notices/HalvernEventsXMLParser.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/notices/ServiceNoticeWindow.h"
#include "monitor/notices/ServiceNotices.h"
#include "platform/FileIO.h"
#include "platform/KeyedArchive.h"
#include "testing/FixtureHttpsServer.h"

using platform::Value;
using plomartest::FixtureReply;

namespace {

constexpr const char* kScript = "/cgi-bin/get_desktop_notification.cgi";
// A fixed clock, handed over through the context, so stamp ages and written stamps can be compared
// exactly.
const platform::Date kNow{1'800'000'000};

// Encodes a plain picture in memory, so the fixture server can serve real PNG bytes that the poll
// has to decode.
std::string png(int w, int h, Qt::GlobalColor colour) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

// Five child elements, which the reader should list as five entries. The pictures point at the
// fixture server because the poll really downloads them; the button's link is only carried along.
// Each "&amp;" has to come out as a plain "&".
std::string noticeDocument(const plomartest::FixtureHttpsServer& server) {
  return "<?xml version=\"1.0\"?>\n<tree account=\"anna\">\n<notification>\n"
         "<TITLE>Spring &amp; more</TITLE>\n"
         "<message1 desc=\"Twice the storage this month\" id=\"7\"/>\n"
         "<LHS_IMG>" + server.url("/lhs.png") + "</LHS_IMG>\n"
         "<Button_IMG>" + server.url("/button.png") + "</Button_IMG>\n"
         "<Button_LINK>https://www.plomar-service.example/offer?a=1&amp;b=2</Button_LINK>\n"
         "</notification>\n</tree>\n";
}

TEST(HalvernEventsXMLParser, ListsTextsAndAttributesAndReportsABrokenDocumentOnce) {
  plomartest::FixtureHttpsServer server;
  HalvernEventsXMLParser parser;
  std::vector<platform::Array> listings;
  std::vector<Value> data;
  int errors = 0;
  HalvernEventsXMLParser::Delegate d;
  d.parsedData = [&](const Value& v) { data.push_back(v); };
  d.parsedListingOutput = [&](const platform::Array& a) { listings.push_back(a); };
  d.parseError = [&](const std::string&, const std::string&) { ++errors; };
  parser.setDelegate(d);
  parser.parseXMLFile(noticeDocument(server));
  ASSERT_GE(listings.size(), 1u);
  const platform::Array& e = listings[0];
  // One entry per child in document order, so index 1 is message1, known by its desc attribute,
  // and index 4 is the button's link.
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0]["TITLE"].asString(), "Spring & more");
  EXPECT_EQ(e[1]["desc"].asString(), "Twice the storage this month");
  EXPECT_EQ(e[4]["Button_LINK"].asString(), "https://www.plomar-service.example/offer?a=1&b=2");
  // The root element's attributes arrive through parsedData, separately from the listing.
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["account"].asString(), "anna");
  EXPECT_EQ(errors, 0);

  // Empty text, a wrongly closed element and plain text each have to give exactly one error, not
  // none and not one per problem met.
  for (const char* broken : {"", "<tree><notification><TITLE>x</notification>", "not xml at all"}) {
    SCOPED_TRACE(broken);
    // The delegate is shared by the rounds and counts into this variable, so it starts from zero
    // for each document.
    errors = 0;
    HalvernEventsXMLParser p;
    p.setDelegate(d);
    p.parseXMLFile(broken);
    EXPECT_EQ(errors, 1);
  }
}

// Gives each test a fixture server, a login and recorders for what the callbacks receive. The
// members are built before the constructor body runs, which is why the body can already ask the
// server for its address.
class ServiceNoticesTest : public ::testing::Test {
 protected:
  ServiceNoticesTest() {
    // These settings are static and would outlive the test, so the destructor takes both back.
    URLTransfer::setExtraCABundleFile(server.caFile());
    URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));
    // The trailing slash makes the requests here go through the trimming in noticeRequest.
    files.table().set("NoticeWebHost", "https://" + server.hostPort() + "/");
    // Both pictures have half the width and height that a notice ends up with, so a correct final
    // size shows that they were scaled.
    server.script("/lhs.png", {FixtureReply::withStatus(200, png(60, 91, Qt::darkGreen))});
    server.script("/button.png", {FixtureReply::withStatus(200, png(149, 35, Qt::darkBlue))});
  }
  ~ServiceNoticesTest() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
  }

  // The callbacks read the fixture's members when called, so a test can change login, business or
  // now after the notices object exists. proxyGate stays unset, which leaves the gate open.
  ServiceNotices::Context context() {
    ServiceNotices::Context c;
    c.loginDetails = [this]() -> std::optional<Value> { return login; };
    c.accountDetails = [](const std::string& user) { return Value::dictionary({{"User", user}}); };
    c.isBusinessUser = [this] { return business; };
    c.showNotice = [this](const ServiceNotices::Notice& n) { shown.push_back(n); };
    c.resetUpgradeButton = [this] { ++resets; };
    c.now = [this] { return now; };
    return c;
  }
  void writeStamp(double secondsAgo) {
    const std::string path = ServiceNotices::stampPath("anna");
    files.write(path, "");
    // A fatal assertion inside a helper ends only the helper; the calling test goes on.
    ASSERT_TRUE(platform::archive::writeFile(path, platform::Dictionary{{"root", Value(platform::Date{kNow.secondsSince1970 - secondsAgo})}}));
  }
  std::optional<double> stamp() const {
    std::optional<platform::Dictionary> top = platform::archive::readFile(ServiceNotices::stampPath("anna"));
    // A missing file, a missing root or a value that is not a date all give nothing, so a
    // comparison fails cleanly instead of dereferencing an empty optional.
    if (!top || !top->count("root")) return std::nullopt;
    std::optional<platform::Date> d = top->at("root").asDate();
    return d ? std::optional<double>(d->secondsSince1970) : std::nullopt;
  }

  monitortest::MonitorFiles files;
  plomartest::FixtureHttpsServer server;
  // Without isQarn the poll reads the Nubero pair of keys. The password is stored encrypted
  // because the poll decrypts it before use.
  Value login = Value::dictionary({{"NuberoUsername", "anna"},
                                   {"NuberoPassword", *NSStringHalvernExtension::encryptedString("pw")}});
  bool business = false;
  std::vector<ServiceNotices::Notice> shown;
  int resets = 0;
  platform::Date now = kNow;
};

TEST_F(ServiceNoticesTest, TheStampKeepsThePollToOnceADay) {
  struct Case {
    const char* name;
    std::optional<double> stampAge;  // seconds; none: no stamp
    bool polls;
    int timerSeconds;  // the one-shot timer asked for a recent stamp
  };
  // The last row has a negative age: -3600 s truncates to -1 hour, which counts as recent, and the
  // time left becomes 86,400 + 3,600 = 90,000 s.
  const Case cases[] = {
      {"no stamp", std::nullopt, true, 0},
      {"23 h 59 min", 23 * 3600 + 59 * 60, false, 60},
      {"24 h", 24 * 3600, true, 0},
      {"an hour in the future", -3600, false, 86'400 + 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A polling case writes a stamp, which would make the next case look recent if it stayed.
    platform::fileio::removeFile(ServiceNotices::stampPath("anna"));
    if (c.stampAge) writeStamp(*c.stampAge);
    server.clearRequests();
    ServiceNotices notices(context());
    notices.callNotificationURLonBackground(false);
    // The decision itself is made before the call returns, but timer changes are only queued, so
    // the events must run before the timer is checked.
    monitortest::drainEvents();
    EXPECT_EQ(server.requestCount(kScript), c.polls ? 1u : 0u);
    EXPECT_EQ(notices.lastDecision(), c.polls ? "polled" : "recent");
    if (c.polls) {
      EXPECT_EQ(stamp(), kNow.secondsSince1970) << "the stamp is today's, whatever the answer";
    } else {
      EXPECT_TRUE(notices.notificationTimer().isActive());
      EXPECT_TRUE(notices.notificationTimer().isSingleShot());
      EXPECT_TRUE(notices.timerOneShotInfo());
      EXPECT_EQ(notices.notificationTimer().interval(), c.timerSeconds * 1000);
    }
  }
}

TEST_F(ServiceNoticesTest, APollFromTheOneShotTimerPutsTheDailyTimerBack) {
  ServiceNotices notices(context());
  // Nothing has started the timer yet, so the repeating one found below comes from the restart at
  // the end of the poll.
  notices.callNotificationURLonBackground(true);
  monitortest::drainEvents();
  EXPECT_TRUE(notices.notificationTimer().isActive());
  EXPECT_FALSE(notices.notificationTimer().isSingleShot());
  EXPECT_EQ(notices.notificationTimer().interval(), 86'400'000);
}

TEST_F(ServiceNoticesTest, TheFormCarriesTheAccountAndPasswordExactlyWhateverTheyHold) {
  // Unescaped, the account would add a third field, role=admin, and its "+" would be read as a
  // space. The password adds "%", a space, "#" and a letter outside ASCII.
  const std::string account = "anna+1&role=admin", password = "p&ss=w%rd+ é#";
  login = Value::dictionary({{"NuberoUsername", account}, {"NuberoPassword", *NSStringHalvernExtension::encryptedString(password)}});
  ServiceNotices notices(context());
  notices.callNotificationURLonBackground(false);
  // The request is sent synchronously on this thread, so it can be read back without running the
  // event loop.
  const std::vector<plomartest::CapturedRequest> requests = server.requests(kScript);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].form.size(), 2u) << requests[0].body;
  EXPECT_EQ(requests[0].form.at("username"), account);
  EXPECT_EQ(requests[0].form.at("password"), password);
  EXPECT_EQ(requests[0].header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
}

TEST_F(ServiceNoticesTest, ANoticeOfMoreThanTwoEntriesIsShownWithItsPicturesAndAShorterOneResetsTheOffer) {
  // The first poll gets the five-entry notice and the second the two-entry one, which is just
  // within the limit for a short answer.
  server.script(kScript, {FixtureReply::withStatus(200, noticeDocument(server)),
                          FixtureReply::withStatus(200, "<tree><notification><TITLE>t</TITLE><x>y</x></notification></tree>")});
  {
    ServiceNotices notices(context());
    notices.callNotificationURLonBackground(false);
    monitortest::drainEvents();
  }
  // The callback stored a copy, so the notice is still there after the object that made it has
  // gone.
  ASSERT_EQ(shown.size(), 1u);
  const ServiceNotices::Notice& n = shown[0];
  // This key comes from the accountDetails callback and shows that the notice's fields were added
  // to the details, not put in their place.
  EXPECT_EQ(n.details["User"].asString(), "anna");
  EXPECT_EQ(n.details["TITLE"].asString(), "Spring & more");
  EXPECT_EQ(n.details["desc"].asString(), "Twice the storage this month");
  EXPECT_EQ(n.details["Button_LINK"].asString(), "https://www.plomar-service.example/offer?a=1&b=2");
  // 60x91 was served and doubled to 120x182; the button went from 149x35 to 298x70.
  EXPECT_EQ(n.lhs.size(), QSize(120, 182));
  EXPECT_EQ(n.button.size(), QSize(298, 70));

  std::vector<std::string> opened;
  // The opener records addresses instead of opening them, so the test can count what a click would
  // have opened.
  ServiceNoticeWindow window([&](const std::string& url) { opened.push_back(url); });
  window.displayDesktopNotificationWithData(n);
  EXPECT_EQ(window.titleField->text().toStdString(), "Spring & more");
  monitortest::saveScreenshot(window, "service-notice");
  window.button->click();
  EXPECT_EQ(opened, std::vector<std::string>{"https://www.plomar-service.example/offer?a=1&b=2"});
  ServiceNotices::Notice plain = n;
  // The same window gets the same notice with another link: the count must stay at one, so neither
  // the file address nor the earlier HTTPS link may be opened.
  plain.details.set("Button_LINK", "file:///etc/passwd");
  window.displayDesktopNotificationWithData(plain);
  window.button->click();
  EXPECT_EQ(opened.size(), 1u) << "only an HTTPS link opens";

  for (bool isBusiness : {false, true}) {
    SCOPED_TRACE(isBusiness);
    business = isBusiness;
    resets = 0;
    // The previous poll stamped the same fixed time; with that stamp in place the decision would
    // be "recent" and no request would be made.
    platform::fileio::removeFile(ServiceNotices::stampPath("anna"));
    ServiceNotices notices(context());
    notices.callNotificationURLonBackground(false);
    monitortest::drainEvents();
    EXPECT_EQ(resets, isBusiness ? 0 : 1);
    // Still the single notice from the first poll: a short answer never reaches showNotice.
    EXPECT_EQ(shown.size(), 1u);
  }
}

TEST_F(ServiceNoticesTest, AnAddressThatIsNotHttpsStopsTheTimerAndSendsNothing) {
  // Refused for different reasons: the first has the wrong scheme, the second no host, and the
  // third a "?" that would turn the script path into part of a query.
  for (const char* host : {"http://127.0.0.1/", "https://", "https://host/x?y=", ""}) {
    SCOPED_TRACE(host);
    files.table().set("NoticeWebHost", host);
    ServiceNotices notices(context());
    // The timer runs beforehand, so finding it inactive afterwards proves that the queued stop was
    // carried out.
    notices.startDisplayNotificationTimerWithTimeInterval(86'400, true, false);
    notices.callNotificationURLonBackground(false);
    monitortest::drainEvents();
    EXPECT_EQ(notices.lastDecision(), "invalid");
    EXPECT_FALSE(notices.notificationTimer().isActive());
  }
  EXPECT_EQ(server.requestCount(kScript), 0u);
}

TEST(NBTrayPopOverController, ASecondMessageReplacesTheFirstAndTheSizeFollowsTheText) {
  NBTrayPopOverController* first = NBTrayPopOverController::showPopoverMessage("Plomar is up-to-date", QRect(100, 0, 22, 22));
  ASSERT_EQ(NBTrayPopOverController::current(), first);
  monitortest::saveScreenshot(*first, "tray-popover");
  // Read now because the second message closes this popover, and the pointer should not be used
  // after that.
  const QSize firstSize = first->size();
  EXPECT_GT(firstSize.width(), 60);
  EXPECT_LE(firstSize.width(), 315 + 60);
  // 400 letters without a space: the text has to wrap inside the word to stay within the width.
  // The null rectangle takes the placement used without an anchor.
  NBTrayPopOverController* second = NBTrayPopOverController::showPopoverMessage(std::string(400, 'w') + " long message", QRect());
  monitortest::drainEvents();
  EXPECT_EQ(NBTrayPopOverController::current(), second);
  EXPECT_LE(second->width(), 315 + 60);
  EXPECT_GT(second->height(), firstSize.height()) << "a long text wraps within the frame";
  // The current popover is shared state, so it is closed here rather than left for the next test.
  NBTrayPopOverController::closePopoverMessage();
  EXPECT_EQ(NBTrayPopOverController::current(), nullptr);
}

// A popover, not a bare strip: a framed bubble with rounded corners and an arrow at the top
// towards the status item, the text inside the bubble.
TEST(NBTrayPopOverController, TheMessageIsAFramedRoundedBubbleWithAnArrowTowardsTheStatusItem) {
  NBTrayPopOverController* popover = NBTrayPopOverController::showPopoverMessage("Your backup has started", QRect(100, 0, 22, 22));
  monitortest::drainEvents();
  // The mask is the widget's visible outline, so points can be tested against the shape without
  // comparing pixels.
  const QRegion shape = popover->mask();
  const int w = popover->width(), h = popover->height(), a = NBTrayPopOverController::kArrowHeight;
  ASSERT_FALSE(shape.isEmpty());
  EXPECT_TRUE(shape.contains(QPoint(w / 2, h / 2)));
  // Row 3 lies within the 8 pixels reserved for the arrow: the middle must belong to the shape,
  // while a quarter of the way across must not.
  EXPECT_TRUE(shape.contains(QPoint(w / 2, 3))) << "the arrow's tip";
  EXPECT_FALSE(shape.contains(QPoint(w / 4, 3))) << "beside the arrow";
  // The bubble begins below the arrow, so its top left corner is at y = 8, not at 0.
  EXPECT_FALSE(shape.contains(QPoint(0, a))) << "a rounded corner";
  EXPECT_FALSE(shape.contains(QPoint(w - 1, h - 1))) << "a rounded corner";
  EXPECT_GE(popover->contentsRect().top(), a);
  const QImage face = popover->grab().toImage();
  // Compares a pixel on the bottom edge with one inside the bubble; different colours mean that a
  // border was drawn.
  EXPECT_NE(face.pixelColor(w / 2, h - 1), face.pixelColor(8, h / 2)) << "the frame";
  monitortest::saveScreenshot(*popover, "tray-popover-bubble");
  NBTrayPopOverController::closePopoverMessage();
}

}  // namespace
