#include <gtest/gtest.h>

#include "testing/cleanup/CleanupTestSupport.h"
#include "cleanup/SystemInfoUpload.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/utility/HVUtility.h"
#include "index_db/FileIndexFiles.h"
#include "logging/OnlineLogController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "qarn/uploads/Backup.h"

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

// Without a folder of its own for the account, the computer's remote folder name is used: the
// computer name without its "(n)" word and without the characters server folders cannot hold.
// An account whose default-key file says "DEFAULT" uploads without a key of its own.
TEST_F(CleanupTest, WithoutAComputerFolderTheSummaryGoesToTheRemoteFolderNameOfTheComputer) {
  HVUtility::MachineSources sources;
  sources.machineInfoPath = keys_->path("machine-info");
  ASSERT_TRUE(platform::fileio::atomicWrite(sources.machineInfoPath, "PRETTY_HOSTNAME=\"Alice's Mac (2)\"\n"));
  HVUtility::setMachineSourcesForTesting(sources);
  const std::string folder = format("%@/%@/SessionUpload/AlicesMac/", {HVLocalizedString("ApplicationRootFolderPath"), kUser});
  platform::fileio::createDirectories(folder, 0700);
  ASSERT_TRUE(platform::fileio::atomicWrite(folder + "BackupTime.txt", "12/20/2026 05:12:39"));
  ASSERT_TRUE(FileIndexDetailsFile::forUser(kUser).update(
      [](Value& d) {
        d.set(fileindex::kProfile, kProfile);
        d.set(fileindex::kServerIP, "127.0.0.1");
      },
      true));
  // The sign-in says the account has a key of its own; the default-key file says otherwise.
  const std::string lastLogin = format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home_});
  Value details = platform::plist::readFile(lastLogin).value_or(Value::dictionary());
  details.set("NuberoUsername", kUser);
  details.set("serverIP", "127.0.0.1");
  details.set("EncType", "PRIVATE");
  ASSERT_TRUE(platform::plist::writeFile(lastLogin, details));
  const std::string marker = platform::text::standardizePath(format(HVLocalizedString("DefaultKeyPath"), {kUser}));
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(marker), 0700);
  ASSERT_TRUE(platform::plist::writeFile(marker, Value::dictionary({{kUser, "DEFAULT"}})));
  const std::string qarn = format(HVLocalizedString("QarnUserDetails"), {kUser});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(qarn), 0700);
  ASSERT_TRUE(platform::plist::writeFile(qarn, Value::dictionary()));
  const std::string argsLog = keys_->path("engine-args.log");
  ::setenv("ENGINE_SIM_ARGS_LOG", argsLog.c_str(), 1);
  Backup::registerAsEngineUpload();
  const bool uploaded = SystemInfoUpload::SystemInfoUpdate(kUser);
  OnlineLogController::SharedOnlineLogController().waitForUploads();
  setEngineUploadFactory(nullptr);
  ::unsetenv("ENGINE_SIM_ARGS_LOG");
  HVUtility::setMachineSourcesForTesting({});
  EXPECT_TRUE(uploaded);
  const std::string log = platform::fileio::readFile(argsLog).value_or("");
  EXPECT_TRUE(
      platform::fileio::exists(store_ + "/" + kUser + "/home/backup_restore_logs_do_not_delete/AlicesMac/AlicesMac.xml"))
      << log;
  EXPECT_EQ(log.find("--pvt-key"), std::string::npos) << log;
}

}  // namespace
