#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>

#include "backupset_db/SQLConnection.h"
#include "foundation/NSStringHalvernExtension.h"
#include "cleanup/ArchiveCleanupDBRecreateController.h"
#include "cleanup/CleanupTestSupport.h"
#include "foundation/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using namespace cleanuptest;
using platform::Value;
using platform::text::format;

constexpr int kServerFiles = 6000;

class RebuildTest : public CleanupTest {
 protected:
  void SetUp() override {
    CleanupTest::SetUp();
    const std::string login = format(format(HVLocalizedString("LoginDetailsFilePath"), {home_, "%@"}), {kUser});
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(login), 0700);
    ASSERT_TRUE(platform::plist::writeFile(
        login, Value::dictionary({{"serverName", "storage.test"},
                                  {"EPassword", NSStringHalvernExtension::encryptedString(kPassword).value_or("")}})));
    const std::string device = format(HVLocalizedString("DeviceInfoPath"), {kUser});
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(device), 0700);
    ASSERT_TRUE(platform::plist::writeFile(device, Value::dictionary({{"device_id", kDevice}})));
    const std::string data = store_ + "/" + kUser + "/device-" + kDevice + "/home/" + kMachine + "/docs";
    for (int d = 0; d < kServerFiles / 500; ++d) {
      const std::string folder = data + "/d" + std::to_string(d);
      platform::fileio::createDirectories(folder, 0700);
      for (int f = 0; f < 500; ++f) std::ofstream(folder + "/f" + std::to_string(f)) << "x";
    }
    db_->updateCleanupTableWithFilePaths({"/old/a", "/old/b", "/old/c"}, kProfile, "Online");
    cleanupPath_ = db_->cleanupDBPath();
    db_.reset();
  }
  static std::string count(const std::string& file) {
    SQLConnection c(file);
    if (!platform::fileio::exists(file) || !c.openWithOutKey()) return "none";
    SQLResultSet rs = c.executeQuery("SELECT count(*) FROM hvfile_cleanup");
    return rs.next() ? rs.stringForColumnIndex(0) : "none";
  }
  std::unique_ptr<platform::Process> writer(std::map<std::string, std::string> extra) {
    platform::ProcessOptions o;
    o.executable = CLEANUP_REBUILD_WRITER;
    o.arguments = {kUser, kProfile};
    o.extraEnvironment = keys_->environment();
    o.extraEnvironment["ENGINE_SIM_STORE"] = store_;
    for (auto& [k, v] : extra) o.extraEnvironment[k] = v;
    return platform::Process::spawn(o);
  }
  std::string cleanupPath_;
};

TEST_F(RebuildTest, ARebuildKilledMidwayLeavesTheOldTableWholeAndAFinishedOneTheNewTable) {
  const std::string rebuilding = cleanupPath_.substr(0, cleanupPath_.size() - 3) + "_rebuild.hv";
  auto child = writer({{"ENGINE_SIM_SLOW_MS", "1"}});
  ASSERT_TRUE(child);
  // Killed once the first batch of 5,000 is in, while the engine still reports the rest.
  while (child->isRunning() && count(rebuilding) != "5000") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(child->isRunning());
  child->kill(SIGKILL);
  child->wait();
  EXPECT_EQ(count(cleanupPath_), "3");
  EXPECT_FALSE(platform::fileio::exists(cleanupPath_.substr(0, cleanupPath_.size() - 3) + "_old.hv"));

  auto again = writer({});
  ASSERT_TRUE(again);
  again->wait();
  EXPECT_NE(again->standardOutput().find("done 1"), std::string::npos) << again->standardOutput();
  EXPECT_EQ(count(cleanupPath_), std::to_string(kServerFiles));
  EXPECT_EQ(count(cleanupPath_.substr(0, cleanupPath_.size() - 3) + "_old.hv"), "3");
  EXPECT_FALSE(platform::fileio::exists(rebuilding));

  auto third = writer({});
  third->wait();
  EXPECT_EQ(count(cleanupPath_.substr(0, cleanupPath_.size() - 3) + "_old_1.hv"), std::to_string(kServerFiles));
}

TEST_F(RebuildTest, AnEngineErrorKeepsTheOldTableAndReportsOnce) {
  auto child = writer({{"ENGINE_SIM_EXIT_STATUS", "1"}});
  ASSERT_TRUE(child);
  child->wait();
  EXPECT_NE(child->standardOutput().find("done 0"), std::string::npos) << child->standardOutput();
  EXPECT_EQ(count(cleanupPath_), "3");
}

TEST(RebuildRequest, NamesThatAreNotPlainNamesMakeNoRebuild) {
  for (const char* bad : {"../x", "a/b", "", ".."}) {
    EXPECT_FALSE(ArchiveCleanupDBRecreateController::initWithDetails(
        Value::dictionary({{"ProfileName", bad}, {"UserName", "u"}, {"isDedup", true}})));
    EXPECT_FALSE(ArchiveCleanupDBRecreateController::initWithDetails(
        Value::dictionary({{"ProfileName", "p"}, {"UserName", "u"}, {"isDedup", false}, {"MPCName", bad}})));
  }
}

}  // namespace
