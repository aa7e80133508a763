#include <gtest/gtest.h>

#include "testing/cleanup/CleanupTestSupport.h"
#include "cleanup/SystemInfoUpload.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "index_db/FileIndexFiles.h"
#include "logging/OnlineLogController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "qarn/Backup.h"

namespace {

using namespace cleanuptest;
using platform::Value;
using platform::text::format;

TEST(SystemInfoSummary, OnlyTheCountsPresentAreWrittenAndValuesAreEscaped) {
  EXPECT_EQ(SystemInfoUpload::summaryXml("1.2 GB", "12/20/2026 05:12 <AM> & more",
                                         Value::dictionary({{"FileCount", 12}, {"FailureCount", 2}})),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?> <machinedetails> <QuotaSize>1.2 GB</QuotaSize> "
            "<LastBackup>12/20/2026 05:12 &lt;AM&gt; &amp; more</LastBackup> <FileCount>12</FileCount>"
            "<FailureCount>2</FailureCount></machinedetails>");
}

class SystemInfoTest : public CleanupTest {
 protected:
  void SetUp() override {
    CleanupTest::SetUp();
    ASSERT_TRUE(platform::plist::writeFile(
        HVLocalizedString("MultiplePCStateFilePath"),
        Value::dictionary({{kUser, Value::dictionary({{"EnableMultipleMacBackupKey", "1"},
                                                      {"MultipleMacFolderName", "Office_MAC"}})}})));
    folder_ = format("%@/%@/SessionUpload/Office/", {HVLocalizedString("ApplicationRootFolderPath"), kUser});
  }
  std::string folder_;
};

TEST_F(SystemInfoTest, TheSummaryIsNamedAfterTheComputerFolderWithoutMac) {
  // No backup logged yet: nothing is written.
  EXPECT_FALSE(SystemInfoUpload::SystemInfoUpdate(kUser));
  platform::fileio::createDirectories(folder_, 0700);
  ASSERT_TRUE(platform::fileio::atomicWrite(folder_ + "BackupTime.txt", "12/20/2026 05:12:39"));
  ASSERT_TRUE(platform::plist::writeFile(folder_ + "FileCountInfo.plist",
                                         Value::dictionary({{"totalSize", "3 MB"}, {"SuccessCount", 4}})));
  // The internal-support marker: written, not uploaded.
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(HVLocalizedString("MagicFile")), 0700);
  ASSERT_TRUE(platform::fileio::atomicWrite(HVLocalizedString("MagicFile"), ""));
  EXPECT_TRUE(SystemInfoUpload::SystemInfoUpdate(kUser));
  EXPECT_EQ(platform::fileio::readFile(folder_ + "Office.xml").value_or(""),
            "<?xml version=\"1.0\" encoding=\"utf-8\" ?> <machinedetails> <QuotaSize>3 MB</QuotaSize> "
            "<LastBackup>12/20/2026 05:12:39</LastBackup> <SuccessCount>4</SuccessCount></machinedetails>");
  EXPECT_EQ(platform::fileio::readFile(folder_ + "SystemInfoUpdate.txt").value_or(""), "/Office.xml");
  EXPECT_FALSE(platform::fileio::exists(store_ + "/" + kUser + "/home/backup_restore_logs_do_not_delete"));
}

TEST_F(SystemInfoTest, TheUploadTakesKeyPortAndAddressFromTheAccountsOwnProfileNotTheConsoleUsers) {
  // alice sits at the console; the account signed in on bob, whose login details hold its key.
  const std::string bob = keys_->makeHome("bob");
  CleanupServices& services = CleanupServices::shared();
  services.profiles = [&] { return std::map<std::string, std::string>{{kProfile, home_}, {"bob", bob}}; };
  ASSERT_TRUE(FileIndexDetailsFile::forUser(kUser).update(
      [](Value& d) {
        d.set(fileindex::kProfile, "bob");
        d.set(fileindex::kServerIP, "storage.test");
      },
      true));
  const auto writeHomeFile = [](const std::string& path, const Value& v) {
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path), 0700);
    ASSERT_TRUE(platform::plist::writeFile(path, v));
  };
  writeHomeFile(format(HVLocalizedString("LoginDetailsFilePath"), {bob, kUser}),
                Value::dictionary({{"isQarn", true},
                                   {"Username", kUser},
                                   {"Password", kPassword},
                                   {"encpvtkey", NSStringHalvernExtension::encryptedString("bobs-key").value_or("")}}));
  writeHomeFile(format(HVLocalizedString("LastUserLoginDetailsFilePath"), {bob}),
                Value::dictionary({{"Username", kUser},
                                   {"NuberoUsername", kUser},
                                   {"serverIP", "127.0.0.1"},
                                   {"qarnsrvrport", "4433"},
                                   {"EncType", "PRIVATE"}}));
  writeHomeFile(format(HVLocalizedString("QarnUserDetails"), {kUser}), Value::dictionary());
  // The server accepts only the account's own password and key.
  ASSERT_TRUE(platform::fileio::atomicWrite(store_ + "/" + kUser + "/password", kPassword));
  ASSERT_TRUE(platform::fileio::atomicWrite(store_ + "/" + kUser + "/pvtkey", "bobs-key"));
  const std::string argsLog = keys_->path("engine-args.log");
  ::setenv("ENGINE_SIM_ARGS_LOG", argsLog.c_str(), 1);
  platform::fileio::createDirectories(folder_, 0700);
  ASSERT_TRUE(platform::fileio::atomicWrite(folder_ + "BackupTime.txt", "12/20/2026 05:12:39"));

  Backup::registerAsEngineUpload();
  EXPECT_TRUE(SystemInfoUpload::SystemInfoUpdate(kUser));
  OnlineLogController::SharedOnlineLogController().waitForUploads();
  setEngineUploadFactory(nullptr);
  ::unsetenv("ENGINE_SIM_ARGS_LOG");
  const std::string log = platform::fileio::readFile(argsLog).value_or("");
  EXPECT_NE(log.find("\"--port=4433\""), std::string::npos) << log;
  EXPECT_TRUE(platform::fileio::exists(store_ + "/" + kUser + "/home/backup_restore_logs_do_not_delete/Office/Office.xml"))
      << log;
}

}  // namespace
