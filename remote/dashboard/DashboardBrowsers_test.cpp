// The browser list, device entries and dashboard upload of a real session (ConnectedChannels)
// against tools/dashboard-sim: what the dashboard's side sees after each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/urlEncode.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "remote/session/ConnectedChannels.h"
#include "foundation/http/URLTransfer.h"
#include "platform/Json.h"
#include "testing/remote/DashboardSimChild.h"
#include "testing/TempKeyTable.h"
#include "testing/TraceCapture.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
using remotetest::waitUntil;

// The simulator's account, stage and channel names are plain concatenations of these: a browser
// showing this machine has the stage "mac1Home", and the settings channel is
// "alicemac1Home_setting".
const std::string kUser = "alice";
const std::string kProfile = "Home";
const std::string kMac = "mac1";

// Records of the settings store for the upload, as the polling flow's texts.
class FixedRecords : public remote::DashboardRecordSource {
 public:
  // Arguments are ignored and the text is constant, so two uploads of one record can be compared
  // as two equal strings.
  std::optional<Value> settings(const std::string&, const std::string&, bool) override { return Value("<item setting=\"1\"/>"); }
  std::optional<Value> scheduler(const std::string&, const std::string&, const std::string&, bool) override {
    return Value("<item sch=\"1\"/>");
  }
  // Kinds other than "OnlineBackupSet" answer with a present but empty string rather than nullopt,
  // which is the case the upload test expects to be skipped without a push.
  std::optional<std::string> backupsetChanges(const std::string& kind, const std::string&, const std::string&) override {
    return kind == "OnlineBackupSet" ? std::optional<std::string>("/home/alice/Documents/\r\n") : std::optional<std::string>("");
  }
};

// Each test gets its own simulator process and key table; the session starts only when the test
// calls startSession(), so files and server state can be prepared first. Helpers named listed...
// and pushed() ask the simulator, while connectedBrowsersList() and channelsOf() look inside the
// session.
class SessionAgainstDashboard : public ::testing::Test {
 protected:
  // The simulator must be running before its CA file is handed to URLTransfer, and the machine id
  // must be on disk before a session starts, because browser stages are matched against it.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim_.start(&error)) << error;
    URLTransfer::setExtraCABundleFile(sim_.caFile());
    keys_.makeHome(kProfile);
    ASSERT_TRUE(platform::plist::writeFile(keys_.value("RootMachineInfoPath"), Value::dictionary({{"machineId", kMac}})));
  }
  // The extra CA is static state of URLTransfer and would leak into later tests if not cleared.
  // The session is stopped first, while its requests can still use it; a test that never started
  // one leaves the pointer null.
  void TearDown() override {
    if (session_) session_->stop();
    URLTransfer::setExtraCABundleFile(std::nullopt);
  }
  // The control command's answer as a value (null when it printed none).
  platform::Value control(const std::vector<std::string>& arguments) {
    return platform::json::parse(sim_.control(arguments).dump()).value_or(platform::Value());
  }
  std::string token() { return control({"token"})["token"].asString(); }

  // Starts a session for alice on the Home profile. Without records the upload has no record
  // source to draw on.
  void startSession(std::shared_ptr<remote::DashboardRecordSource> records = nullptr) {
    remote::ConnectedChannels::Environment env;
    env.webLoginBase = "https://127.0.0.1:" + sim_.port();
    env.portNo = sim_.port();
    // Poll cycles of 100 ms replace the 10 s default of the browser reader, so a state change
    // shows up within the waits below; the cap keeps doubled waits after failed reads at 500 ms.
    env.browserInterval = 100ms;
    env.pollInterval = 100ms;
    env.aliveInterval = 200ms;
    env.backoffCap = 500ms;
    env.dashboardRecords = std::move(records);
    // Runs on the session's monitor thread, or on the test's thread when it calls
    // checkForDeviceInfo() itself, hence the lock around adopted_.
    env.stopAllOperationOnMachineAdopt = [this](const std::string& user, const std::string& device) {
      std::lock_guard lock(mutex_);
      adopted_.push_back(user + ":" + device);
    };
    session_ = std::make_shared<remote::ConnectedChannels>(std::move(env));
    session_->setParams(Value::dictionary({{"userName", kUser},
                                           {"profileName", kProfile},
                                           {"passwd", *NSStringHalvernExtension::encryptedString("pw")},
                                           {"parentName", ""},
                                           {"remotemanageServer", "127.0.0.1"},
                                           {"disableState", false},
                                           {"RemoteServerTime", token()}}));
  }

  // Reads the account's browser channel through a transport of its own, so the result is what the
  // server holds and not what the session remembers. A call without a reply or payload gives a
  // null Value.
  Value browserList() {
    const std::string st = token();
    remote::HttpsChannelTransport transport;
    auto r = transport.httpsCall(remote::channelURL("127.0.0.1", sim_.port(), remote::Endpoint::Sub),
                                 remote::forms::subWithPs(remote::channelnames::browser(kUser), st));
    return r.reply && r.reply->payload() ? *r.reply->payload() : Value();
  }
  std::set<std::string> listedBrowsers() {
    std::set<std::string> ids;
    // Held in a local because, before C++23, a range-for does not keep alive the temporary whose
    // member call yields its range.
    const Value list = browserList();
    for (const Value& b : list["browser"].asArray()) ids.insert(b["bid"].asString());
    return ids;
  }
  std::set<std::string> listedDevices() {
    std::set<std::string> ids;
    const Value list = browserList();
    for (const Value& d : list["device"].asArray()) ids.insert(d["did"].asString());
    return ids;
  }
  // Contents of the items of kind "push" on one channel, in the order the simulator lists them.
  // Repeats are kept, so size() tells how often a record was sent.
  std::vector<std::string> pushed(const std::string& channel) {
    std::vector<std::string> items;
    const Value seen = control({"read", channel});
    for (const Value& i : seen["items"].asArray())
      if (i["kind"].asString() == "push") items.push_back(i["content"].asString());
    return items;
  }
  // Counts the queued operations carrying this browser id; each comparison adds 0 or 1.
  std::size_t channelsOf(const std::string& bid) {
    std::size_t n = 0;
    for (const auto& op : session_->channelsOperationQueue().operations()) n += op->browserId() == bid;
    return n;
  }

  // Declaration order matters: sim_ takes its folder from keys_, so keys_ has to come first. On
  // destruction mutex_ and adopted_ go before session_, so the session must already be stopped by
  // then, as TearDown does, or the adoption hook could touch destroyed members.
  plomartest::TempKeyTable keys_;
  plomartest::TraceCapture traces_;
  remotetest::DashboardSimChild sim_{keys_.path("sim"), {"--user", kUser + ":pw", "--hold-reads", "1"}};
  std::shared_ptr<remote::ConnectedChannels> session_;
  std::mutex mutex_;
  std::vector<std::string> adopted_;
};

TEST_F(SessionAgainstDashboard, ABrowserOfThisMachineGetsItsChannelsUntilItGoesStale) {
  // Both browsers show the profile Home, but only b1 has this machine's id in its stage; the
  // machine part alone must keep "other" out.
  control({"browser", kUser, "b1", kMac + kProfile});
  control({"browser", kUser, "other", "mac9" + kProfile});
  startSession();
  ASSERT_TRUE(waitUntil([&] { return session_->connectedBrowsersList() == std::vector<std::string>{"b1"}; }));
  ASSERT_TRUE(waitUntil([&] { return channelsOf("b1") == 3; }));  // websock, request, progress
  EXPECT_EQ(channelsOf("other"), 0u);
  // The machine list as the dashboard sees it: registered, and alive while a browser looks on.
  ASSERT_TRUE(waitUntil([&] {
    const Value machines = control({"machines"});
    for (const Value& m : machines["machines"].asArray())
      if (m["mid"].asString() == kMac && m["pname"].asString() == kProfile && m.contains("alive")) return true;
    return false;
  }));

  // b1 stops announcing itself; a stale browser that was never ours stays on the server.
  control({"browser", kUser, "gone", "mac9" + kProfile, "400"});
  // Ages 400 and 330 are both past the 300 s limit. "gone" is announced first, so the read that
  // finds b1 stale can see "gone" too, and its survival below means something.
  control({"browser", kUser, "b1", kMac + kProfile, "330"});
  ASSERT_TRUE(waitUntil([&] { return listedBrowsers().count("b1") == 0; }));
  // Not waited for: the session has to drop b1 from its own list no later than from the server.
  // The channels may take longer to end, so they are polled.
  EXPECT_TRUE(session_->connectedBrowsersList().empty());
  EXPECT_TRUE(waitUntil([&] { return channelsOf("b1") == 0; }));
  EXPECT_EQ(listedBrowsers(), (std::set<std::string>{"gone", "other"}));
}

TEST_F(SessionAgainstDashboard, DeviceEntriesOfThisDeviceOrTwoDaysOldAreRemovedAndAdoptionStopsTheUser) {
  // The path is a template filled with the user name, and its folder must exist before the file is
  // written. The id D1 stored here has the wire form "7g3xD13y6p" used in the first case.
  std::filesystem::create_directories(
      std::filesystem::path(platform::text::format(keys_.value("DeviceInfoPath"), {kUser})).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(platform::text::format(keys_.value("DeviceInfoPath"), {kUser}),
                                         Value::dictionary({{"device_id", "D1"}})));
  startSession();
  // The first ten digits of the unscrambled server time are whole seconds; the six that follow are
  // put back as zeros when the time is passed on below.
  const std::int64_t now = std::stoll(urlEncode::decrtyptServerTime(session_->serverTime()).substr(0, 10));
  // D1 goes for its id although it is only 10 s old. Two days are 2 * 86400 = 172800 s, so D2 is
  // exactly at the limit and goes, while D3, one second younger, stays.
  struct Case {
    std::string did;
    std::int64_t age;
    bool removed;
  } cases[] = {
      {"7g3xD13y6p", 10, true},         // this machine's device, adopted by another computer
      {"7g3xD23y6p", 172800, true},     // two days old
      {"7g3xD33y6p", 172799, false},
  };
  std::vector<Value> devices;
  for (const Case& c : cases) {
    control({"device", kUser, c.did, "Other", "mac2", std::to_string(now - c.age)});
    devices.push_back(Value::dictionary({{"did", c.did}, {"pname", "Other"}, {"mid", "mac2"}, {"dtime", now - c.age}}));
  }
  ASSERT_EQ(listedDevices().size(), 3u);
  // Applied with the server time fixed, so the two-day boundary is exact.
  session_->browsers().checkForDeviceInfo(devices, std::to_string(now) + "000000");
  EXPECT_EQ(listedDevices(), std::set<std::string>{"7g3xD33y6p"});
  {
    std::lock_guard lock(mutex_);
    // Only the entry with this machine's id reaches the hook, with the bare id rather than the
    // wire form; D2, removed for its age, does not.
    EXPECT_EQ(adopted_, std::vector<std::string>{kUser + ":D1"});
  }
  // This machine adopting another one's backup tells the account in the device's wire form.
  session_->browsers().pushDeviceInfoOnMachineAdopt(
      Value::dictionary({{"device_id", "D9"}, {"Profile", "Old"}, {"uid", "mac7"}, {"dtime", "1700000000"}}));
  EXPECT_EQ(listedDevices(), (std::set<std::string>{"7g3xD33y6p", "7g3xD93y6p"}));
  EXPECT_EQ(traces_.countContaining(platform::TraceKind::Remote, "Pushed device info:"), 1u);
}

TEST_F(SessionAgainstDashboard, ABrowserAtTheFiveMinuteMarkIsStaleOneSecondEarlierLive) {
  startSession();
  const std::string now = "1700000300";
  // 1700000300 - 1700000001 = 299 s, still live. The next call gives 300 s, which is stale, and
  // passes the time as text, so both forms of the field are covered.
  session_->browsers().setMachineList(
      {Value::dictionary({{"bid", "live"}, {"time", 1700000001}, {"stage", kMac + kProfile}})}, now + "000000");
  EXPECT_EQ(session_->connectedBrowsersList(), std::vector<std::string>{"live"});
  session_->browsers().setMachineList(
      {Value::dictionary({{"bid", "live"}, {"time", "1700000000"}, {"stage", kMac + kProfile}})}, now + "000000");
  EXPECT_TRUE(session_->connectedBrowsersList().empty());
}

TEST_F(SessionAgainstDashboard, AnAuthenticationFailureAfterAGoodReadRenewsAtOnceAgain) {
  startSession();
  // A log record on the server shows the session's token was accepted, so the revocation below
  // meets a working session.
  ASSERT_TRUE(waitUntil([&] { return !pushed(kUser + kMac + "_log").empty(); }));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Traces accumulate over the whole test, so the wait compares against the count taken before
    // the revocation.
    const std::size_t renewals = traces_.countContaining(platform::TraceKind::Remote, "Reset Server time called");
    control({"revoke-tokens"});
    ASSERT_TRUE(waitUntil([&] {
      return traces_.countContaining(platform::TraceKind::Remote, "Reset Server time called") > renewals;
    })) << platform::text::join(traces_.texts(platform::TraceKind::Remote), "\n");
    // A good read after the renewal: browsers are read again.
    control({"browser", kUser, "b" + std::to_string(round), kMac + kProfile});
    // An entry can enter the list only through a good read, which also sets the failure count back
    // for the next round.
    ASSERT_TRUE(waitUntil([&] { return !session_->connectedBrowsersList().empty(); }));
    control({"close-browser", kUser, "b" + std::to_string(round)});
  }
  // Each run of failures started counting from one. (A record push refused for its token renews
  // it too, so the reader may meet the second revocation already renewed.)
  EXPECT_EQ(traces_.countContaining(platform::TraceKind::Remote, "with retry count 2"), 0u);
  // Two rounds need at least two renewals, whether the reader or a record push made them; both may
  // trace in one round, so the sum can be higher.
  EXPECT_GE(traces_.countContaining(platform::TraceKind::Remote, "with retry count 1") +
                traces_.countContaining(platform::TraceKind::Remote, "Renewing the server time to push"),
            2u);
}

TEST_F(SessionAgainstDashboard, TheUploadReachesItsChannelsInOrderAndWaitsOutAServerThatIsDown) {
  // Stopped before the session exists, so none of its records can be delivered.
  sim_.stop();
  startSession(std::make_shared<FixedRecords>());
  // The server is down: the records stay in the journal.
  remote::DashboardPersistence* persistence = session_->persistence();
  ASSERT_NE(persistence, nullptr);
  // Four records make up one upload here: settings, schedule, the online backup set and the log.
  // The empty local set adds none.
  ASSERT_TRUE(waitUntil([&] { return persistence->queue().size() >= 4; }));
  const std::string journal = persistence->queue().journalPath();
  // Read from disk, because the next session can only pick up what was written there.
  EXPECT_NE(plomartest::readWholeFile(journal).find("/home/alice/Documents/"), std::string::npos);
  session_->stop();
  // The persistence pointer belongs to this session and must not be used after this; the queue is
  // fetched anew from the second session below.
  session_.reset();

  // The next session of the profile sends what the last one kept, then its own upload.
  ASSERT_TRUE(sim_.start(nullptr));
  startSession(std::make_shared<FixedRecords>());
  // The checks that follow do not wait: they rely on the log record being the last of each upload,
  // so two of them mean both uploads have arrived.
  ASSERT_TRUE(waitUntil([&] { return pushed(kUser + kMac + "_log").size() >= 2; }));
  EXPECT_EQ(pushed(kUser + kMac + kProfile + "Default BackupSet_" + kProfile),
            (std::vector<std::string>{"/home/alice/Documents/\r\n", "/home/alice/Documents/\r\n"}));
  EXPECT_TRUE(pushed(kUser + kMac + kProfile + "LocalBackupSet_" + kProfile).empty());  // an empty set is skipped
  EXPECT_EQ(pushed(kUser + kMac + kProfile + "_sch").size(), 2u);
  EXPECT_EQ(pushed(kUser + kMac + kProfile + "_setting"), (std::vector<std::string>{"<item setting=\"1\"/>", "<item setting=\"1\"/>"}));
  EXPECT_EQ(pushed(kUser + kMac + "_log").front(), "\r\n");
  EXPECT_TRUE(waitUntil([&] { return session_->persistence()->queue().size() == 0; }));
}

TEST_F(SessionAgainstDashboard, ARecordPushedWithARefusedTokenIsSentOnceTheTokenIsRenewed) {
  startSession(std::make_shared<FixedRecords>());
  const std::string channel = kUser + kMac + kProfile + "_setting";
  // The start-up upload accounts for the first settings record; waiting for it keeps it apart from
  // the one pushed after the revocation.
  ASSERT_TRUE(waitUntil([&] { return pushed(channel).size() >= 1; }));
  ASSERT_TRUE(control({"revoke-tokens"}).isDictionary());
  session_->persistence()->pushDataToDBForChannelType("Settings");
  // The longer bound leaves room for the refusal, the token renewal and the second attempt.
  ASSERT_TRUE(waitUntil([&] { return pushed(channel).size() >= 2; }, 30s));
  EXPECT_EQ(pushed(channel).back(), "<item setting=\"1\"/>");
  // Once the queue is empty no further attempt can follow, so the count checked next is final: one
  // record from the start, one from this push.
  EXPECT_TRUE(waitUntil([&] { return session_->persistence()->queue().size() == 0; }));
  EXPECT_EQ(pushed(channel).size(), 2u);  // once, not once per attempt
}

}  // namespace

namespace {

TEST(DashboardPathHelpers, TheBackupSetMergeAndTheDefaultExclusionsFollowTheirFolderRules) {
  using Paths = std::vector<std::string>;
  // filterBackupset() keeps no order, so results are sorted before comparison.
  auto sorted = [](Paths p) {
    std::sort(p.begin(), p.end());
    return p;
  };
  // "/" covers "/Users/a", but a path under /Volumes is kept beside it.
  EXPECT_EQ(sorted(remote::filterBackupset({"/", "/Users/a", "/Volumes/X/b"}, {})), (Paths{"/", "/Volumes/X/b"}));
  // "/a/b" becomes its ancestor "/a" and merges with it. "/ab" shares only letters with "/a", not
  // a folder boundary, so it stays.
  EXPECT_EQ(sorted(remote::filterBackupset({"/a", "/a/b"}, {"/c", "/ab"})), (Paths{"/a", "/ab", "/c"}));
  // The Library folder counts only at the root or directly in a home folder: "/private/Library"
  // and a Library one level deeper in a home are not excluded, nor is the listed VoiceTrigger
  // path.
  for (const auto& [path, excluded] : std::vector<std::pair<std::string, bool>>{
           {"/Library/Caches", true},
           {"/Users/ann/Library/Logs", true},
           {"/Users/ann/Library/Saved Application State", true},
           {"/Users/ann/Library/VoiceTrigger/SAT", false},
           {"/private/Library/Caches", false},
           {"/Users/ann/x/Library/Caches", false},
       })
    EXPECT_EQ(remote::checkForDefaultExcludeContainsObject(path), excluded) << path;
}

}  // namespace
