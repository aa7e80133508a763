// The computer's summary upload through the real daemon: after an online backup of a plain
// account signed in on the profile "alice", the daemon's index cycle uploads the summary with the
// port, address and account kind of that profile's own sign-in, while nobody of the account sits
// at the console.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

using SystemInfoThroughTheDaemon = onlinebackuptest::OnlineBackupThroughTheDaemon;

TEST_F(SystemInfoThroughTheDaemon, TheSummaryGoesUpWithThePortAndKindOfTheAccountsOwnProfile) {
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                           {"Username", user},
                                                           {"serverName", "127.0.0.1"},
                                                           {"isQarn", true},
                                                           {"Password", "account-password"}}));
  // The profile's last sign-in: its port, its storage address and the account it signed in.
  const std::string lastLogin = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  fs::create_directories(fs::path(lastLogin).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(lastLogin, Value::dictionary({{"Username", user},
                                                                       {"NuberoUsername", user},
                                                                       {"serverName", "127.0.0.1"},
                                                                       {"serverIP", "127.0.0.1"},
                                                                       {"qarnsrvrport", "4433"},
                                                                       {"EncType", "DEFAULT"}})));
  // The account is one of the service's own (not an rsync-protocol one).
  writeUserFile("QarnUserDetails", Value::dictionary());
  const std::string state = keys.value("MultiplePCStateFilePath");
  fs::create_directories(fs::path(state).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(
      state, Value::dictionary({{user, Value::dictionary({{"EnableMultipleMacBackupKey", "1"},
                                                          {"MultipleMacFolderName", "Office"}})}})));
  fs::create_directories(tree);
  ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/notes.txt", "some notes\n"));
  const std::string argsLog = keys.path("engine-args.log");
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_ARGS_LOG", argsLog}}));

  const Value done = backup();
  ASSERT_EQ(done["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(done) << traces();
  // The index cycle polls every 30 s.
  const std::string summary = store + "/" + user + "/home/backup_restore_logs_do_not_delete/Office/Office.xml";
  for (auto deadline = std::chrono::steady_clock::now() + 150s;
       !fs::exists(summary) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(fs::exists(summary)) << traces() << platform::fileio::readFile(argsLog).value_or("");
  const std::string xml = platform::fileio::readFile(summary).value_or("");
  EXPECT_NE(xml.find("<machinedetails>"), std::string::npos) << xml;
  bool portOfProfile = false;
  for (const std::string& line : platform::text::split(platform::fileio::readFile(argsLog).value_or(""), "\n"))
    if (line.find("backup_restore_logs_do_not_delete/Office") != std::string::npos)
      portOfProfile = portOfProfile || line.find("\"--port=4433\"") != std::string::npos;
  EXPECT_TRUE(portOfProfile) << platform::fileio::readFile(argsLog).value_or("");
}

}  // namespace
