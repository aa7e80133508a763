// The quota of an rsync-protocol account's scheduled backup through the real daemon: the engine's
// size pass before each run says what the run would send, the run's list is cut to what fits in
// the quota still free, and the job ends with the quota texts, told to the job profile's monitor
// only.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "foundation/accounts/QuotaDetailsFile.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "testing/legacy/RunnerDaemonTestSupport.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TinyProxy.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr auto kWait = 120s;
constexpr const char* kQuotaText =
    "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.";

// An rsync-protocol account (no Qarn details).
class RunnerQuotaThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  RunnerQuotaThroughTheDaemon() : RunnerThroughTheDaemonTest("alice", kWait, false) {}
};

TEST_F(RunnerQuotaThroughTheDaemon, AnRsyncAccountsRunsAreCutToTheFreeQuotaAndOnlyItsProfilesMonitorIsTold) {
  keys.makeHome("bob");
  writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
  // 5 MB free; three files of 3 MiB: one fits.
  writeFile(userPath("UserDetailsPath"), Value::dictionary({{"TOTALQUOTASIZE", 5.0}, {"USEDQUOTASIZE", 0.0}}));
  std::vector<std::string> files;
  for (const char* name : {"one \"big\" file", "two;big", "three\xff"}) {
    fs::create_directories(tree);
    files.push_back(tree + "/" + name);
    ASSERT_TRUE(platform::fileio::atomicWrite(files.back(), std::string(3 * 1048576, name[1]), 0644));
  }

  // The rsync daemon behind the verified tunnel, as the account's server.
  const std::string password = "pw-4711";
  plomartest::RsyncDaemon rsyncd{user, password};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  const std::string caPath = keys.path("storage-ca.pem");
  ASSERT_TRUE(platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644));
  writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"StorageServerCAFile", caPath}}));
  keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  keys.set("STunnelServerPort", std::to_string(server.port()));

  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970) + 2};
  item.password = NSStringHalvernExtension::encryptedString(password).value_or("");
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));

  // The engines reach the rsync daemon: no engine stand-in store.
  std::string error;
  daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {}, &error);
  ASSERT_TRUE(daemon) << error;
  plomartest::FakePeer monitor, other;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(other.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(other.ping(user, "bob", true));

  waitFor([&] { return trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos; });
  const std::string schedule = trace("ScheduleTraceFilePath");
  ASSERT_NE(schedule.find("ended: Failure"), std::string::npos) << schedule << trace("DaemonTraceFilePath");

  // Exactly one file reached the server, whole; the others were cut from the lists.
  int stored = 0;
  for (const std::string& f : files) {
    const std::optional<std::string> there = platform::fileio::readFile(rsyncd.moduleFolder() + f);
    if (!there) continue;
    ++stored;
    EXPECT_EQ(there, platform::fileio::readFile(f)) << f;
  }
  EXPECT_EQ(stored, 1);
  // The size passes ran on the engines' own lists, with no password on their command lines.
  EXPECT_NE(trace("DaemonTraceFilePath").find(" -j "), std::string::npos);
  EXPECT_EQ(trace("DaemonTraceFilePath").find(password), std::string::npos);

  // The quota text, once, in the session log and its summary.
  std::string session, summary;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup", ec)) {
    const std::string text = platform::fileio::readFile(e.path()).value_or("");
    (platform::text::endsWith(e.path().string(), ".summary") ? summary : session) += text;
  }
  EXPECT_EQ(occurrences(session, kQuotaText), 1u) << session;
  EXPECT_EQ(occurrences(summary, kQuotaText), 1u) << summary;

  // The job profile's monitor is told; another profile's monitor is not.
  std::optional<Value> notice = monitor.readFrameOfType("ShowDesktopNotification", 30s);
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["data"]["ErrorMessage"].asString(), kQuotaText);
  EXPECT_FALSE(other.readFrameOfType("ShowDesktopNotification", 2s));
}

// A Qarn account whose quota figures say it is full, and the service's scripts.
class RunnerFullQuotaThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  RunnerFullQuotaThroughTheDaemon() : RunnerThroughTheDaemonTest("alice", kWait, true) {}

  void SetUp() override {
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    keys.set("UserDetailsWebHost", service.url(""));
    writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"ExtraCABundleFile", service.caFile()}}));
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
    writeFile(userPath("UserDetailsPath"), Value::dictionary({{"TOTALQUOTASIZE", 100.0}, {"USEDQUOTASIZE", 100.0}}));
    fs::create_directories(tree);
    ASSERT_TRUE(platform::fileio::atomicWrite(file(), "quarterly figures", 0644));
  }

  NuberoScheduleItem due() const {
    NuberoScheduleItem item;
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.quotaServerName = service.hostPort();
    item.frequency = NuberoScheduleItem::kDaily;
    item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
    item.password = NSStringHalvernExtension::encryptedString("item-pass").value_or("");
    return item;
  }

  plomartest::FixtureHttpsServer service;
  std::string file() const { return tree + "/report.txt"; }
};

// The service's credential script names the account's kind, and that kind stands over what the
// desktop application's files say: a full quota refuses a personal account's backup with the quota
// text, and lets a business account's backup run to its end. The account's next job within half an
// hour asks no script again and is judged by the same kind.
class RunnerAccountKindThroughTheDaemon : public RunnerFullQuotaThroughTheDaemon,
                                          public ::testing::WithParamInterface<const char*> {};

TEST_P(RunnerAccountKindThroughTheDaemon, TheCredentialScriptsAccountKindDecidesWhetherAFullQuotaStopsTheBackup) {
  const bool business = std::string(GetParam()) == "Business";
  service.script("/cgi-bin/nuberoe_get_halvern_and_nubero_new",
                 {plomartest::FixtureReply::withStatus(200, std::string("halvern:sib:sibpass:104857600:") + GetParam())});
  // The sign-in keeps the account's password; the desktop application's files call it personal.
  writeFile(userPath("LoginDetailsFilePath"),
            Value::dictionary({{"NuberoUsername", user},
                               {"serverName", "127.0.0.1"},
                               {"NuberoPassword", NSStringHalvernExtension::encryptedString("signed-in").value_or("")}}));
  const auto writeText = [](const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::fileio::atomicWrite(path, text, 0644)) << path;
  };
  writeText(userPath("PlanFilePath"), "Personal");
  writeText(userPath("AccountTypeFilePath"), "false");
  launch();
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));

  for (std::size_t job = 1; job <= 2; ++job) {
    SCOPED_TRACE(job);
    ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({due()}));
    if (business) {
      ASSERT_TRUE(waitFor([&] { return occurrences(trace("ScheduleTraceFilePath"), "ended: ") == job; }))
          << trace("ScheduleTraceFilePath");
      EXPECT_EQ(occurrences(trace("ScheduleTraceFilePath"), "ended: Success"), job) << trace("ScheduleTraceFilePath");
      EXPECT_EQ(platform::fileio::readFile(stored(file())), "quarterly figures");
    } else {
      std::optional<Value> notice = monitor.readFrameOfType("ShowDesktopNotification", kWait);
      ASSERT_TRUE(notice) << trace("ScheduleTraceFilePath");
      EXPECT_EQ((*notice)["data"]["ErrorMessage"].asString(), kQuotaText);
      EXPECT_FALSE(fs::exists(stored(file())));
      EXPECT_EQ(trace("ScheduleTraceFilePath").find("ended: "), std::string::npos);
    }
  }
  const auto asked = service.requests("/cgi-bin/nuberoe_get_halvern_and_nubero_new");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].form.at("pass"), "signed-in");
  EXPECT_EQ(service.requestCount("/cgi-bin/recalculate_mac.cgi"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RunnerAccountKindThroughTheDaemon, ::testing::Values("Personal", "Business"));

// A sign-in that kept no password: the account's quota server gives the total in its place, and
// a larger total lets the backup run.
TEST_F(RunnerFullQuotaThroughTheDaemon, WithoutAStoredPasswordTheQuotaServerGivesTheTotal) {
  service.script("/cgi-bin/recalculate_mac.cgi", {plomartest::FixtureReply::withStatus(200, "204800:102400")});
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({due()}));
  launch();
  ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos; }))
      << trace("ScheduleTraceFilePath");
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Success"), std::string::npos) << trace("ScheduleTraceFilePath");
  EXPECT_EQ(platform::fileio::readFile(stored(file())), "quarterly figures");
  const Value quota = platform::plist::readFile(userPath("UserDetailsPath")).value_or(Value());
  EXPECT_DOUBLE_EQ(QuotaDetailsFile::readNumber(quota["TOTALQUOTASIZE"]), 200.0) << platform::plist::serialize(quota).value_or("");
  const auto asked = service.requests("/cgi-bin/recalculate_mac.cgi");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].form.at("USER"), user);
  EXPECT_EQ(asked[0].form.at("PASSWD"), "item-pass");
  EXPECT_EQ(service.requestCount("/cgi-bin/nuberoe_get_halvern_and_nubero_new"), 0u);
}

}  // namespace
