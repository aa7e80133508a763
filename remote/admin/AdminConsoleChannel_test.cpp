// The administrator console channel against the real dashboard-sim on loopback, with the real
// registry's administrator tables.
#include "remote/admin/AdminConsoleChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/http/urlEncode.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/remote/DashboardSimChild.h"
#include "testing/TempKeyTable.h"

namespace remote {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kPassword = "p&ss+word";

class AdminConsoleAgainstTheDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;
    URLTransfer::setExtraCABundleFile(sim.caFile());
    // acme's sub-accounts signed in on this machine: bob at two profiles, carol at one.
    for (const auto& [sub, profile] : std::vector<std::pair<std::string, std::string>>{{"bob", "P1"}, {"bob", "P2"}, {"carol", "P3"}})
      UserDS::userDsObject().addSubaccountName(sub, profile, "acme");
    const std::string home = keys.makeHome("P1");
    const std::string details = platform::text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home});
    std::filesystem::create_directories(std::filesystem::path(details).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(
        details, platform::Value::dictionary({{"Username", "bob"},
                                              {"Password", *NSStringHalvernExtension::encryptedString(kPassword)}})));
  }
  void TearDown() override {
    if (channel) channel->stop();
    if (poller.joinable()) poller.join();
    for (const char* sub : {"bob", "carol"}) UserDS::userDsObject().removeSubaccountName(sub, "acme");
    URLTransfer::setExtraCABundleFile(std::nullopt);
    HVUtility::setMachineSourcesForTesting(HVUtility::MachineSources{});
  }

  void start(AdminConsoleChannel::Environment env) {
    ChannelParams p;
    p.userName = "bob";
    p.profileName = "P1";
    p.serverIP = "127.0.0.1";
    p.portNo = sim.port();
    p.machineID = "M1";
    p.machineName = HVUtility::machineName();
    env.webLoginBase = sim.url();
    env.tokenBase = sim.url();
    env.clockTick = 1h;
    env.registerInterval = 1h;  // passes are driven by the test
    channel = std::make_shared<AdminConsoleChannel>(p, std::move(env));
    channel->setParentAccountName("acme");
    channel->adminPropagationServerTime(sim.control({"token"}).value("token", ""));
  }
  std::map<std::string, json> registrations() {
    std::map<std::string, json> out;
    const json machines = sim.control({"machines"});
    for (const json& m : machines["machines"])
      if (m.value("user", "") == "acme") out[m.value("pname", "")] = m;
    return out;
  }

  plomartest::TempKeyTable keys;
  remotetest::DashboardSimChild sim{keys.path("dashboard"),
                                    {"--user", "bob:" + kPassword, "--sub-account", "bob:acme", "--sub-account",
                                     "carol:acme", "--repeat-commands"}};
  std::shared_ptr<AdminConsoleChannel> channel;
  std::thread poller;
};

TEST_F(AdminConsoleAgainstTheDashboard, EverySubAccountProfileOfTheParentIsRegisteredOnEachPass) {
  AdminConsoleChannel::Environment env;
  env.lastBackupStatus = [](const std::string& user, const std::string&) { return user == "bob" ? "0_0&x=y" : ""; };
  start(std::move(env));
  std::map<std::string, json> r = registrations();
  ASSERT_EQ(r.size(), 3u);
  const std::string alive = urlEncode::decrtyptServerTime(channel->serverTime());
  struct Case {
    const char* profile;
    const char* cname;
    const char* lbs;
  } cases[] = {{"P1", "bob", "0_0&x=y"}, {"P2", "bob", "0_0&x=y"}, {"P3", "carol", " "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    const json& m = r[c.profile];
    EXPECT_EQ(m.value("cname", ""), c.cname);
    EXPECT_EQ(m.value("mid", ""), "M1");
    EXPECT_EQ(m.value("ver", ""), "qarn004");
    EXPECT_EQ(m.value("type", ""), "mac");
    EXPECT_EQ(m.value("lbs", ""), c.lbs);  // a "&" in a value adds no field
    EXPECT_EQ(m.value("as", ""), " ");
    EXPECT_EQ(m.value("at", ""), alive + "_1");
    EXPECT_FALSE(m.contains("la"));
    EXPECT_EQ(m.value("posts", 0), 1);
  }
  // The next pass and a last activity of one profile.
  channel->registerAdminUser();
  channel->registerAdminForUser("carol", "P3", true);
  r = registrations();
  EXPECT_EQ(r["P1"].value("posts", 0), 2);
  EXPECT_EQ(r["P3"].value("posts", 0), 3);
  EXPECT_EQ(r["P3"].value("la", ""), alive);
  // A stopped channel registers nothing more.
  channel->stop();
  channel->registerAdminUser();
  EXPECT_EQ(registrations()["P1"].value("posts", 0), 2);
}

TEST_F(AdminConsoleAgainstTheDashboard, NewAdministratorDataIsAppliedOnceAndEachAuthenticationFailureAfterAGoodPollRenewsAtOnce) {
  std::mutex mutex;
  std::vector<std::string> applied;
  AdminConsoleChannel::Environment env;
  env.pollInterval = 20ms;
  env.authFailWait = 1h;  // a second failure in a row would hold the poll here
  env.parsePropagationDataForAdminAcc = [&](const std::string& content, const std::string& parent) {
    std::lock_guard<std::mutex> lock(mutex);
    applied.push_back(parent + ":" + content);
  };
  start(std::move(env));
  poller = std::thread([this] { channel->main(); });
  auto appliedCount = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return applied.size();
  };
  const std::string queue = "acme_master_prop_grp";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      // Tokens expire: the poll renews through the administrator token script and goes on.
      const std::string before = channel->serverTime();
      ASSERT_TRUE(sim.control({"revoke-tokens"}).value("ok", false));
      ASSERT_TRUE(remotetest::waitUntil([&] { return channel->serverTime() != before; }));
    }
    ASSERT_TRUE(sim.control({"queue", queue, "<item lock=\"" + std::to_string(round) + "\"/>"}).contains("seq"));
    // The server hands the data out twice under one sequence number; it is applied once.
    ASSERT_TRUE(remotetest::waitUntil([&] { return sim.control({"read", queue}).value("handedOut", 0) >= 2 * (round + 1); }));
    ASSERT_TRUE(remotetest::waitUntil([&] { return appliedCount() == static_cast<std::size_t>(round + 1); }));
  }
  channel->stop();
  poller.join();
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_EQ(applied[2], "acme:<item lock=\"2\"/>");
}

// Each change of the machine's name re-registers the sessions, the second and later ones too.
TEST_F(AdminConsoleAgainstTheDashboard, EveryMachineNameChangeReRegistersTheSessions) {
  const std::string info = keys.path("machine-info");
  ASSERT_TRUE(platform::fileio::atomicWrite(info, "PRETTY_HOSTNAME=First\n"));
  HVUtility::MachineSources sources;
  sources.machineInfoPath = info;
  sources.hostName = [] { return std::optional<std::string>("test-box"); };
  HVUtility::setMachineSourcesForTesting(sources);
  std::atomic<int> reregistered{0};
  AdminConsoleChannel::Environment env;
  env.machineNameDelay = 10ms;
  env.reregisterForAccountDashboard = [&] { ++reregistered; };
  start(std::move(env));
  for (int change = 1; change <= 3; ++change) {
    SCOPED_TRACE(change);
    ASSERT_TRUE(platform::fileio::atomicWrite(info, "PRETTY_HOSTNAME=Name" + std::to_string(change) + "\n"));
    channel->registerAdminUser();
    EXPECT_TRUE(remotetest::waitUntil([&] { return reregistered.load() == change; })) << reregistered.load();
    // The registrations carry the new name.
    EXPECT_EQ(registrations()["P1"].value("hname", ""), "Name" + std::to_string(change));
  }
  channel->registerAdminUser();  // no change: no notice
  channel->stop();
  EXPECT_EQ(reregistered.load(), 3);
}

}  // namespace
}  // namespace remote
