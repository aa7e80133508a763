// Local backups through the real daemon program and what follows them: a backup to the service's
// own Wi-Fi disk sends its small files to a real WebDAV server (lighttpd) and the rest through the
// engine stand-in, and the end of a local backup measures the destination's size from its index
// and reports it to the service's local-backup script (a loopback HTTPS fixture). The fake
// desktop application asks for the backups over the local link. Needs root and the right to mount.

#include <gtest/gtest.h>
#include <unistd.h>
#include <utmp.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "testing/backup/LiveWalkTestSupport.h"
#include "testing/backup/LocalDiskDaemonFixture.h"
#include "backup/NuberoEnumerationBackupProcessesFilesCreator.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLTransfer.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/WebDavServer.h"

namespace {

using namespace std::chrono_literals;
namespace text = platform::text;
using platform::Value;

class LocalBackupDaemon : public livewalktest::LocalDiskDaemonTest {
 protected:
  void SetUp() override { setUpDisk("local-backup-test-pass"); }

  // The deployment settings of the run: the index passphrase plus `more`.
  void deployment(const Value& more) {
    Value settings = Value::dictionary({{"DatabasePassphrase", "local-backup-test-pass"}});
    for (const auto& [k, v] : more.asDictionary()) settings.set(k, v);
    ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"), settings, platform::plist::Format::Xml, 0600));
    DeploymentSettings::reload();
  }

  // Alice at the console: a login record of this (live) process in the daemon's login records.
  std::map<std::string, std::string> aliceAtTheConsole() {
    const std::string folder = keys.path("login-records");
    platform::fileio::createDirectories(folder, 0755);
    struct utmp u;
    std::memset(&u, 0, sizeof u);
    u.ut_type = USER_PROCESS;
    u.ut_pid = ::getpid();
    std::strcpy(u.ut_user, "alice");
    std::strcpy(u.ut_line, "tty1");
    EXPECT_TRUE(platform::fileio::atomicWrite(folder + "/utmp", std::string(reinterpret_cast<const char*>(&u), sizeof u)));
    return {{"PLOMAR_LOGIN_RECORDS", folder}};
  }

  std::optional<Value> waitForCompletion() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Value> m = app.readFrameOfType("operationProgress", 1000ms);
      if (m && (*m)["progressType"].asInt() == 6) return m;
    }
    return std::nullopt;
  }

  std::string trace() const {
    return platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("") + "\n" +
           platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
  }
  std::string destination() const { return disk + "/PlomarLocal/svc/Alice's Mac"; }
};

TEST_F(LocalBackupDaemon, ABackupToTheServicesWifiDiskSendsSmallFilesOverWebDavAndTheRestThroughTheEngine) {
  plomartest::WebDavServer dav;
  deployment(Value::dictionary({{HVUtility::kDeploymentWifiStorageDeviceAddressKey, "127.0.0.1"}}));
  ASSERT_TRUE(platform::plist::writeFile(keys.value("WifiDrivePath"),
                                         Value::dictionary({{"WifiDrive", Value::array({"disk"})}})));
  const std::string address = text::format(keys.value("WifiDeviceAddress"), {home});
  ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(address), 0755));
  ASSERT_TRUE(platform::fileio::atomicWrite(address, "127.0.0.1"));
  keys.set("NuberoWifiWebdavURL", dav.baseURL() + "/dav/%@/%@/%@/%@");

  const std::map<std::string, std::string> tree = livewalktest::makeTree(src, 5);
  std::map<std::string, int> small;
  std::map<std::string, std::string> large;
  for (const auto& [path, content] : tree) {
    if (content.size() <= NuberoEnumerationBackupProcessesFilesCreator::kWifiSmallFileMaxSize) ++small[livewalktest::digest(content)];
    else large[path] = livewalktest::digest(content);
  }
  ASSERT_FALSE(large.empty());

  ASSERT_TRUE(start(aliceAtTheConsole()));
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", localBackupRequest()));
  std::optional<Value> done = waitForCompletion();
  ASSERT_TRUE(done) << trace();
  EXPECT_EQ((*done)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*done);
  // The peers keep seeing the request's detailed type.
  EXPECT_EQ((*done)["operationDetailedType"].asInt(), 8);
  EXPECT_EQ((*done)["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(), static_cast<std::int64_t>(tree.size()))
      << platform::json::serialize(*done);

  // What the device stores, by content (the checksum companions left out).
  std::map<std::string, int> stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dav.root())) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || text::endsWith(name, "_.chk")) continue;
    ++stored[livewalktest::digest(platform::fileio::readFile(e.path().string(), 64u << 20).value_or("?"))];
  }
  EXPECT_EQ(stored, small) << dav.accessLog();
  EXPECT_EQ(livewalktest::differences(livewalktest::destinationFiles(destination()), large), std::vector<std::string>{});
}

TEST_F(LocalBackupDaemon, TheEndOfALocalBackupMeasuresTheDestinationAndReportsItsSizeToTheService) {
  plomartest::FixtureHttpsServer service;
  deployment(Value::dictionary({{kDeploymentExtraCABundleFileKey, service.caFile()}}));
  keys.set("BackupSummaryWebHost", service.url(""));
  // The profile's signed-in account and a local backup of an earlier run still unreported.
  const std::string lastLogin = text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(lastLogin), 0755));
  ASSERT_TRUE(platform::plist::writeFile(
      lastLogin, Value::dictionary({{"NuberoUsername", "svc"},
                                    {"NuberoPassword", NSStringHalvernExtension::encryptedString("pw & more").value_or("")}})));
  const std::string marker = text::format(keys.value("UserFolder"), {home, "svc"}) + "/localBackup";
  ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(marker), 0755));
  ASSERT_TRUE(platform::fileio::atomicWrite(marker, ""));

  const std::map<std::string, std::string> tree = livewalktest::makeTree(src, 10, 1u << 20);
  std::size_t bytes = 0;
  for (const auto& [path, content] : tree) bytes += content.size();

  ASSERT_TRUE(start());
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", localBackupRequest()));
  std::optional<Value> done = waitForCompletion();
  ASSERT_TRUE(done) << trace();
  ASSERT_EQ((*done)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*done);

  const std::string script = "/cgi-bin/update_local_backup_info.cgi";
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       service.requestCount(script) == 0 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(service.requestCount(script), 1u) << trace();
  const plomartest::CapturedRequest report = service.requests(script).front();
  EXPECT_EQ(report.method, "POST");
  EXPECT_EQ(report.header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  EXPECT_EQ(report.form.at("username"), "svc");
  EXPECT_EQ(report.form.at("password"), "pw & more");
  EXPECT_EQ(report.form.at("host_description"), "Alice's Mac");
  EXPECT_EQ(report.form.at("enabled"), "1");
  EXPECT_DOUBLE_EQ(std::strtod(report.form.at("quota_used").c_str(), nullptr), static_cast<double>(bytes));
  // The size stays for the desktop application; the marker went with the report.
  const std::string usage = text::format(keys.value("LocalDriveUsedSpace"), {home, "svc"});
  EXPECT_EQ(platform::fileio::readFile(usage).value_or(""), std::to_string(bytes));
  EXPECT_FALSE(platform::fileio::exists(marker));
}

}  // namespace
