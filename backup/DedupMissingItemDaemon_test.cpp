// A deduplicating account's backup through the real daemon, when a file of the backup set is gone
// between the walk and the upload: the engine stand-in reports it missing, and the daemon judges
// it by the backup set of the profile the backup runs for (here "alice", who is not at the
// console), so an item gone below a set entry is passed over, not counted as failed.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLResultSet.h"
#include "platform/Json.h"
#include "platform/Value.h"

namespace {

using namespace std::chrono_literals;
using onlinebackuptest::kWait;
using platform::Value;
namespace fs = std::filesystem;

using DedupMissingItemThroughTheDaemon = onlinebackuptest::OnlineBackupThroughTheDaemon;

TEST_F(DedupMissingItemThroughTheDaemon, AFileGoneBelowABackupSetEntryOfTheRunsProfileIsPassedOverNotFailed) {
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}}));
  writeUserFile("DeviceInfoPath", Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  const std::vector<std::string> names = {"kept.txt", "gone.txt"};
  for (const std::string& n : names) {
    fs::create_directories(tree + "/sub");
    std::ofstream(tree + "/sub/" + n) << "content of " << n;
  }
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user}, {"Profile", profile}})));
  const std::string db = home + "/.local/share/plomar/users/" + user + "/ldb-new/" + user + ".hv";
  const auto walked = [&] {
    SQLConnection c(db);
    if (!fs::exists(db) || !c.openWithOutKey()) return false;
    SQLResultSet rs = c.executeQuery("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''", {});
    return rs.next() && rs.longLongIntForColumnIndex(0) == static_cast<long long>(names.size());
  };
  for (auto deadline = std::chrono::steady_clock::now() + kWait; !walked() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(walked()) << traces();
  ASSERT_TRUE(fs::remove(tree + "/sub/gone.txt"));

  const Value done = backup(1);
  const Value& stats = done["operationData"]["statsData"];
  EXPECT_NE(trace("InteractiveTraceFilePath").find("gone.txt"), std::string::npos) << "the engine named the gone file"
                                                                                     << traces();
  EXPECT_EQ(stats["fileCountFailureForEngine"].toInt(), 0) << platform::json::serialize(done) << traces();
  EXPECT_EQ(stats["fileCountSuccessForEngine"].toInt(), 1) << platform::json::serialize(done);
}

}  // namespace
