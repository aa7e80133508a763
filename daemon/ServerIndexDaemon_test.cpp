// The server index checks of a deduplicating account through the real daemon program: after a
// sign-in the daemon checks the account's server index with the engine stand-in, and the recorded
// rebuild time ("LastCreateTime.txt") lies in the account's root-only folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using namespace std::chrono_literals;
using onlinebackuptest::kWait;
using platform::Value;
namespace fs = std::filesystem;

using ServerIndexThroughTheDaemon = onlinebackuptest::OnlineBackupThroughTheDaemon;

TEST_F(ServerIndexThroughTheDaemon, ARebuildTimeAnEarlierBuildKeptInTheHomeMovesToTheRootOnlyFolderAndCounts) {
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  writeUserFile("DeviceInfoPath", Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  const std::string lastLogin = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  fs::create_directories(fs::path(lastLogin).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(
      lastLogin, Value::dictionary({{"Username", user}, {"isQarn", true}, {"serverName", "127.0.0.1"}})));
  const std::string older = platform::text::format(keys.value("UserFolder"), {home, user}) + "/LastCreateTime.txt";
  const std::string recorded = platform::text::format(keys.value("RootUserFolder"), {user}) + "/LastCreateTime.txt";
  fs::create_directories(fs::path(older).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(older, "1600000000000000000"));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));

  // The sign-in's sync check finds the recorded time (so it asks the engine nothing) and the time
  // now lies in the root-only folder.
  const auto checked = [&] {
    return trace("DeduplicationTraceFilePath").find("call performSyncCheck for creating LastCreateTime.txt") !=
               std::string::npos &&
           !fs::exists(older) && fs::exists(recorded);
  };
  for (auto deadline = std::chrono::steady_clock::now() + kWait; !checked() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(checked()) << traces();
  EXPECT_FALSE(platform::fileio::readFile(recorded).value_or("").empty());
  EXPECT_EQ(trace("DeduplicationTraceFilePath").find("LastCreateTime not exist for user"), std::string::npos) << traces();
}

}  // namespace
