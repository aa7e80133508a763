// What the running daemon leaves to subsystems that are not built: one real daemon, started with
// the switch that records every call reaching a seam default, runs an online backup, older-style
// jobs, a restore of what it stored, a continuous-protection run and periodic cleanup, with the
// fake desktop application and a monitor on the local link and engine-sim as the server. Every
// subsystem is built: any seam default it reaches is named as a failure.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Value.h"
#include "testing/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using onlinebackuptest::kWait;
using platform::Value;
namespace fs = std::filesystem;
namespace text = platform::text;

class LandedSeamsThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  bool waitForDaemonTrace(const std::string& needle, std::size_t seen = 0, std::chrono::seconds wait = kWait) const {
    return waitForTrace("DaemonTraceFilePath", needle, seen, wait);
  }

  std::optional<Value> restore(const std::string& serverPath, const std::string& target) {
    Value entries = Value::array({Value::dictionary({{"FileName", serverPath}, {"FileType", "Folder"}, {"fileSize", "1"}})});
    return app.runOperation(Value::dictionary({{"userName", user},
                                               {"profileName", profile},
                                               {"operationType", 2},
                                               {"operationDetailedType", 2},
                                               {"operationStartType", 0},
                                               {"serverType", 0},
                                               {"actionType", 0},
                                               {"operationData", Value::dictionary({{"restoreLocation", target},
                                                                                    {"restoreSetSize", entries}})}}),
                            kWait);
  }

  // The server path of the backed-up tree below the account's module of the store.
  std::string serverPathOfTree() const {
    const std::string module = store + "/" + user + "/home";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(module, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory() && it->path().filename() == "Documents" && fs::exists(it->path() / "notes/a.txt"))
        return "/" + fs::relative(it->path(), module).string();
    return {};
  }

  // Waits until the current-jobs file holds no job of the account (an older-style backup starts
  // only then).
  bool waitUntilNoJobs() const {
    const std::string jobs = text::standardizePath(keys.value("CurrentJobs"));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (platform::plist::readFile(jobs).value_or(Value::dictionary())[user].size() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  std::set<std::string> seamCalls() const {
    std::set<std::string> out;
    for (const std::string& line : text::split(platform::fileio::readFile(seamCallsFile).value_or(""), "\n"))
      if (!line.empty()) out.insert(line);
    return out;
  }

  std::string seamCallsFile = keys.path("seam-calls");
};

TEST_F(LandedSeamsThroughTheDaemon, BackupsOlderStyleJobsARestoreProtectionAndCleanupReachNoSeamDefault) {
  for (const char* name : {"notes/a.txt", "notes/b.txt", "photos/c.txt"})
    ASSERT_TRUE(plomartest::writeWholeFile(tree + "/" + name, std::string("first content of ") + name));
  // Cleanup runs every second once the account turns it on; its login details name the account.
  writeUserFile("LastUserLoginDetailsFilePath", Value::dictionary({{"Username", user}, {"serverName", "127.0.0.1"}}));
  keys.set("PeriodicCleanupFirstRunDelay", "1");
  keys.set("PeriodicCleanupInterval", "1");
  ASSERT_NO_FATAL_FAILURE(launch({{"PLOMAR_SEAM_CALLS_FILE", seamCallsFile}}));
  ASSERT_TRUE(fs::exists(seamCallsFile)) << "the daemon does not record its seam calls";
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  // The tray monitor of the profile's desktop session is there too.
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));

  // An online backup.
  const Value backedUp = backup();
  ASSERT_EQ(backedUp["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(backedUp) << traces();

  // An older-style online backup, and an older-style local backup to a drive the account may not
  // write to: refused, with no remote session to tell.
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  // The interactive controller takes the account as a Qarn one.
  const std::string marker = platform::text::format(keys.value("QarnUserDetails"), {user});
  fs::create_directories(fs::path(marker).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(marker, Value::dictionary()));
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntBackup"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile}})));
  std::optional<Value> olderStyle;
  while ((olderStyle = app.readFrameOfType("Progress", kWait))) {
    const std::string state = (*olderStyle)["State"].asString();
    if (state == "Success" || state == "FailWithError" || state == "Cancel" || state == "FailWithOverQuota") break;
  }
  ASSERT_TRUE(olderStyle) << traces();
  ASSERT_EQ((*olderStyle)["State"].asString(), "Success") << platform::json::serialize(*olderStyle) << traces();
  // The interactive controller walks the set in its manager: the account's online walk, stopped
  // by the first backup's end, has no parked changes to apply after it.
  const std::string drives = home + keys.value("ApplicationSupportFolderPath") + "/localDrivesPermissions.plist";
  fs::create_directories(fs::path(drives).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(drives, Value::dictionary({{"Locked", 0}})));
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntLocalBackup"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile},
                                                                  {"DriveName", "Locked"}})));
  ASSERT_TRUE(waitForDaemonTrace("Local backup to Locked refused")) << traces();
  EXPECT_FALSE(seamCalls().count("RemoteManagement.progressChannelRequestQueue"));

  // A restore of what it stored.
  const std::string serverPath = serverPathOfTree();
  ASSERT_FALSE(serverPath.empty()) << traces();
  const std::string target = home + "/Restored";
  const std::optional<Value> restored = restore(serverPath, target);
  ASSERT_TRUE(restored) << traces();
  EXPECT_EQ((*restored)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*restored);
  EXPECT_EQ(plomartest::treeOf(target + "/Documents"), plomartest::treeOf(tree));

  // A continuous-protection run of one changed file.
  ASSERT_TRUE(waitForDaemonTrace("Initialize CDPController for user:" + user + " and profile: " + profile)) << traces();
  const std::size_t watches = occurrences("DaemonTraceFilePath", "File watch reader: ");
  writeUserFile("CDPFilePath", Value::dictionary({{"Enabled", 1}, {"Username", user}, {"Frequency", 1}}));
  ASSERT_TRUE(app.sendMessage("CDPTimer", Value::dictionary({{"profileName", profile}, {"userName", user}})));
  ASSERT_TRUE(waitForDaemonTrace("File watch reader: ", watches)) << traces();
  ASSERT_TRUE(plomartest::writeWholeFile(tree + "/notes/b.txt", "changed content"));
  // The first tick comes one interval (30 s) after the timer's start delay.
  ASSERT_TRUE(waitForDaemonTrace("Starting Qarn CDP backup: ", 0, 2 * kWait)) << traces();
  const std::optional<std::string> record = waitForProtectionRecord();
  ASSERT_TRUE(record) << traces();
  EXPECT_NE(record->find("<status>Success</status>"), std::string::npos) << *record;

  // Periodic cleanup, twice.
  const std::string ended = "End  of periodic cleanup for user: " + user + " profile: " + profile;
  writeUserFile("ApplicationUserDefault",
                Value::dictionary({{user, Value::dictionary({{"AutomaticSync", true},
                                                             {"mNumberOfDays", 0},
                                                             {"mPercentageOfFiles", 100}})}}));
  ASSERT_TRUE(waitForDaemonTrace(ended, 1)) << traces();

  ASSERT_TRUE(daemon->isRunning()) << traces();
  const std::set<std::string> reached = seamCalls();
  std::string seen;
  for (const std::string& name : reached) seen += "\n  " + name;
  std::cout << "Seams reached:" << (seen.empty() ? " none" : seen) << "\n";
  for (const std::string& name : reached) ADD_FAILURE() << "a seam default was reached in the running daemon: " << name;
}

}  // namespace
