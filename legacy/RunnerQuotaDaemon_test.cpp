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

#include "foundation/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TinyProxy.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr auto kWait = 120s;
constexpr const char* kQuotaText =
    "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.";

std::string userPathOf(const plomartest::TempKeyTable& keys, const std::string& key, const std::string& home,
                       const std::string& user) {
  const std::string v = keys.value(key);
  if (platform::text::startsWith(v, "%@/")) return platform::text::format(v, {home, user});
  return platform::text::format(v, {user});
}

void writePlist(const std::string& path, const Value& v) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
}

TEST(RunnerQuotaThroughTheDaemon, AnRsyncAccountsRunsAreCutToTheFreeQuotaAndOnlyItsProfilesMonitorIsTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
  plomartest::TempKeyTable keys;
  const std::string user = "svc", profile = "alice";
  for (const char* key : {"NotifyEmailWebHost", "UserDetailsWebHost", "BackupSummaryWebHost"}) {
    keys.set(key, "https://127.0.0.1:1");
  }
  keys.set("InDaemonJobRunner", "YES");
  keys.set("InDaemonLauncherSeconds", "1");
  ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
  const std::string home = keys.makeHome(profile);
  keys.makeHome("bob");
  const auto userPath = [&](const std::string& key) { return userPathOf(keys, key, home, user); };
  writePlist(userPath("LoginDetailsFilePath"), Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
  writePlist(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
  // 5 MB free; three files of 3 MiB: one fits.
  writePlist(userPath("UserDetailsPath"), Value::dictionary({{"TOTALQUOTASIZE", 5.0}, {"USEDQUOTASIZE", 0.0}}));
  const std::string tree = home + "/Documents";
  writePlist(userPath("BackupsetPath"), Value::array({tree}));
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
  writePlist(keys.value("DeploymentSettingsFile"), Value::dictionary({{"StorageServerCAFile", caPath}}));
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

  std::string error;
  std::unique_ptr<platform::Process> daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {}, &error);
  ASSERT_TRUE(daemon) << error;
  struct Kill {
    platform::Process& p;
    ~Kill() {
      if (p.isRunning()) p.kill(9);
      p.wait(5000ms);
    }
  } kill{*daemon};
  plomartest::FakePeer monitor, other;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(other.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(other.ping(user, "bob", true));

  const auto trace = [&](const char* key) { return platform::fileio::readFile(keys.value(key)).value_or(""); };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (trace("ScheduleTraceFilePath").find("ended: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && daemon->isRunning()) {
    std::this_thread::sleep_for(100ms);
  }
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
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(session, kQuotaText), 1u) << session;
  EXPECT_EQ(count(summary, kQuotaText), 1u) << summary;

  // The job profile's monitor is told; another profile's monitor is not.
  std::optional<Value> notice = monitor.readFrameOfType("ShowDesktopNotification", 30s);
  ASSERT_TRUE(notice);
  EXPECT_EQ((*notice)["data"]["ErrorMessage"].asString(), kQuotaText);
  EXPECT_FALSE(other.readFrameOfType("ShowDesktopNotification", 2s));
}

}  // namespace
