#include "logging/BackupSummaryPost.h"

#include <gtest/gtest.h>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/http/urlEncode.h"
#include "logging/ClientOnlineLogController.h"
#include "logging/OnlineLogController.h"
#include "platform/FileIO.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TinyProxy.h"

namespace {

using plomartest::FixtureHttpsServer;
using plomartest::FixtureReply;

constexpr const char* kPath = "/cgi-bin/nubero_backup_summary.cgi";

class BackupSummaryPostTest : public ::testing::Test {
 protected:
  BackupSummaryPostTest() {
    URLTransfer::setExtraCABundleFile(server_.caFile());
    URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));
    keys_.set(BackupSummaryPost::kWebHostKey, "https://" + server_.hostPort() + "/");
  }
  ~BackupSummaryPostTest() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
  }

  // Values with every form metacharacter.
  template <class Controller>
  bool send(Controller& c, const std::string& backupType) {
    return c.sendDashboardInfoforUser("anna+1@example.com", "p&ss=w%rd+", 1, "Success*", backupType,
                                      "1.5 GB/2 GB", "03/07/2026 14:05:09", "Anna's Mac & <Co> = 100%", 10, 8, 1,
                                      1);
  }
  static std::map<std::string, std::string> expectedForm(const std::string& backupType) {
    return {{"username", "anna+1@example.com"},
            {"password", "p&ss=w%rd+"},
            {"device_type", "1"},
            {"backup_status", "Success*"},
            {"backup_type", backupType},
            {"backup_quota", "1.5 GB/2 GB"},
            {"backup_date", "03/07/2026 14:05:09"},
            {"device_name", "Anna's Mac & <Co> = 100%"},
            {"backup_file_count", "10"},
            {"backup_success_file_count", "8"},
            {"backup_failure_file_count", "1"},
            {"existing_file_count", "1"}};
  }
  std::string daemonTrace() const { return platform::fileio::readFile(keys_.value("DaemonTraceFilePath")).value_or(""); }

  plomartest::TempKeyTable keys_;
  FixtureHttpsServer server_;
};

TEST_F(BackupSummaryPostTest, FormBodyEscapesEveryValueInTheFixedOrder) {
  BackupSummaryPost::Summary s;
  s.userName = "a&b";
  s.password = "p=1";
  s.deviceType = 1;
  s.backupStatus = "Success";
  s.backupType = 2;
  s.backupQuota = "1 GB+";
  s.backupDate = "x&y";
  s.deviceName = "M%c";
  s.fileCount = 4;
  s.successCount = 3;
  s.failureCount = 2;
  s.existingCount = 1;
  EXPECT_EQ(BackupSummaryPost::formBody(s),
            "username=a%26b&password=p%3D1&device_type=1&backup_status=Success&backup_type=2&backup_quota=1%20GB%2B"
            "&backup_date=x%26y&device_name=M%25c&backup_file_count=4&backup_success_file_count=3"
            "&backup_failure_file_count=2&existing_file_count=1");
}

TEST_F(BackupSummaryPostTest, BothControllersPostTheExactFields) {
  server_.script(kPath, {FixtureReply::withStatus(200, "summary-accepted")});
  ClientOnlineLogController client;
  const std::pair<std::string, std::string> clientCases[] = {{"Backup", "1"}, {"Schedule Backup", "2"},
                                                             {"Scheduled Backup", "0"}};
  for (const auto& [name, number] : clientCases) {
    server_.clearRequests();
    EXPECT_TRUE(send(client, name)) << name;
    const auto requests = server_.requests(kPath);
    ASSERT_EQ(requests.size(), 1u) << name;
    EXPECT_EQ(requests[0].form, expectedForm(number)) << name;
  }

  server_.clearRequests();
  EXPECT_TRUE(send(OnlineLogController::SharedOnlineLogController(), "Restore"));  // the type is always 2
  const auto requests = server_.requests(kPath);
  ASSERT_EQ(requests.size(), 1u);
  const plomartest::CapturedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.form, expectedForm("2"));
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.header("User-Agent"), HVUtility::getUserAgent());

  // The answer reaches the trace only scrambled; the password never does.
  const std::string trace = daemonTrace();
  EXPECT_NE(trace.find("Send dashboard response: " + urlEncode::encodePerRequirement("summary-accepted") +
                       ", for user: anna+1@example.com"),
            std::string::npos);
  EXPECT_EQ(trace.find("summary-accepted"), std::string::npos);
  EXPECT_EQ(trace.find("p&ss=w%rd+"), std::string::npos);
}

TEST_F(BackupSummaryPostTest, AnErrorOrNoAnswerIsAFailure) {
  using Failure = FixtureReply::Failure;
  const FixtureReply replies[] = {FixtureReply::withStatus(500, "down"), FixtureReply::failing(Failure::CloseWithoutAnswer)};
  for (const FixtureReply& reply : replies) {
    server_.script(kPath, {reply});
    ClientOnlineLogController client;
    EXPECT_FALSE(send(client, "Backup"));
    EXPECT_FALSE(send(OnlineLogController::SharedOnlineLogController(), "Backup"));
  }
  EXPECT_NE(daemonTrace().find("Send dashboard request answered with status 500, for user: anna+1@example.com"),
            std::string::npos);
  EXPECT_NE(daemonTrace().find("Send dashboard request failed: "), std::string::npos);

  keys_.set(BackupSummaryPost::kWebHostKey, "https://" + std::string("127.0.0.1:") +
                                                std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  EXPECT_FALSE(send(OnlineLogController::SharedOnlineLogController(), "Backup"));
}

// An unreadable proxy settings file counts as no proxy.
TEST_F(BackupSummaryPostTest, ACorruptProxySettingsFileMeansNoProxy) {
  ASSERT_TRUE(platform::fileio::atomicWrite(keys_.value("ProxySetting"), "<plist><dict><key>ProxyEnable"));
  ClientOnlineLogController client;
  EXPECT_TRUE(send(client, "Backup"));
  EXPECT_EQ(server_.requests(kPath).size(), 1u);
}

// A proxy the gate refuses: nothing is sent and both controllers answer NO.
TEST_F(BackupSummaryPostTest, ARefusedProxyGateSendsNothing) {
  ASSERT_TRUE(plomartest::writeProxySettingsFile(keys_.value("ProxySetting"), 1, "127.0.0.1",
                                                 std::to_string(plomartest::TinyProxy::freeLoopbackPort())));
  ClientOnlineLogController client;
  EXPECT_FALSE(send(client, "Backup"));
  EXPECT_FALSE(send(OnlineLogController::SharedOnlineLogController(), "Backup"));
  EXPECT_TRUE(server_.requests(kPath).empty());
  EXPECT_NE(daemonTrace().find("Proxy Failure:Send dashboard info for user failed"), std::string::npos);
  EXPECT_NE(daemonTrace().find("Proxy Failure:Send dashboard response failed"), std::string::npos);
}

// Through a white-listed authenticating proxy, with the stored (shifted) proxy password.
TEST_F(BackupSummaryPostTest, ProxyCredentialsComeFromTheSettingsFile) {
  plomartest::TinyProxy proxy({{{"alice", "s3cret-Pw"}}, {server_.port()}});
  ASSERT_TRUE(plomartest::writeProxySettingsFile(keys_.value("ProxySetting"), 1, proxy.address(),
                                                 std::to_string(proxy.port()), 1, "alice", "s3cret-Pw"));
  platform::Value listed = platform::Value::dictionary();
  listed.set("ProxyAddress", platform::Value(proxy.address()));
  listed.set("ProxyPort", platform::Value(std::to_string(proxy.port())));
  ASSERT_TRUE(DomainResponseHandler::writeProxySettingsIntoPlistFile("WhitelistedProxySetting", listed));

  ClientOnlineLogController client;
  EXPECT_TRUE(send(client, "Backup"));
  const auto requests = server_.requests(kPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].form, expectedForm("1"));
  EXPECT_FALSE(requests[0].header("Proxy-Authorization"));
  EXPECT_GE(proxy.connectRequests(), 1u);
}

}  // namespace
