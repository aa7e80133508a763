// The real daemon program, started as root against a key table in a temporary folder: its
// schedule watcher takes a due item of an account's store and hands the job to the operation entry.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/DaemonProcess.h"
#include "testing/TempKeyTable.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;

// Follows one item from a store on disk to the coordinator in a separate process, so the trace
// files named by the key table are the evidence the test checks. The item is stored before the
// daemon starts, so that it is there when the watcher first looks.
TEST(ScheduleRealDaemon, TheWatcherTakesADueItemAndHandsItsJobThroughTheOperationEntryToTheCoordinator) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
  plomartest::TempKeyTable keys;
  // Every web host on loopback; a recent remote-management start, so the daemon tests no network.
  for (const char* key : {"NotifyEmailWebHost", "UserDetailsWebHost", "BackupSummaryWebHost"}) {
    keys.set(key, "https://127.0.0.1:1");
  }
  ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
  const std::string home = keys.makeHome("alice");
  // The login file's user is the same `svc` that the item names below, so both refer to one user
  // of alice's account.
  const std::string login = home + "/.local/share/plomar/users/svc/login-details.plist";
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(login), 0700);
  ASSERT_TRUE(platform::plist::writeFile(login, Value::dictionary({{"NuberoUsername", "svc"}})));
  NuberoScheduleItem item;
  item.username = "svc: alice";
  item.nuberoUserName = "svc";
  item.profileName = "alice";
  // Rounded down to a whole second, so the item is already due when it is stored: 1000.7 becomes
  // 1000.
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  // When the key's value holds `%@`, this archive stands for all accounts, and write() files the
  // item by its profileName, here in the store under alice's home.
  const SchedulesArchive store(keys.value("SchedulerSettingsFile"));
  ASSERT_TRUE(store.write({item}));

  std::string error;
  std::unique_ptr<platform::Process> daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {}, &error);
  ASSERT_TRUE(daemon) << error;

  // The first tick comes 30 seconds after the start.
  const auto read = [&](const char* key) { return platform::fileio::readFile(keys.value(key)).value_or(""); };
  // Allows 45 seconds beyond the first tick for the job to reach the coordinator.
  const auto deadline = std::chrono::steady_clock::now() + 75s;
  const char* const kStarted = "Start Core Operation with type: ScheduleStartType";
  // Ends on the awaited line, at the deadline, or as soon as the daemon exits, so an early exit
  // doesn't cost the full 75 seconds. A trace that can't be read yet counts as empty text and the
  // wait goes on.
  while (read("InteractiveTraceFilePath").find(kStarted) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && daemon->isRunning()) {
    std::this_thread::sleep_for(100ms);
  }
  // The daemon is ended before the traces are read for checking, so they no longer grow between
  // one check and the next.
  daemon->kill(9);
  daemon->wait(5000ms);
  const std::string schedule = read("ScheduleTraceFilePath");
  EXPECT_NE(schedule.find("Initializing scheduler for the first time"), std::string::npos) << schedule;
  EXPECT_NE(schedule.find("Considering Schedule operation"), std::string::npos) << schedule;
  // The operation entry hands the job to the coordinator as a scheduled start.
  const std::string interactive = read("InteractiveTraceFilePath");
  EXPECT_NE(interactive.find("Perform action: Start for operation"), std::string::npos) << interactive;
  EXPECT_NE(interactive.find(kStarted), std::string::npos) << interactive;
  EXPECT_EQ(read("DaemonTraceFilePath").find("OperationEntry.startScheduleOperationWithDetails is not available"),
            std::string::npos);
}

// Both stores are filled before the daemon starts, and the wait ends at the first job the watcher
// considers. As the second account's immediate job would go first, that first job already shows
// whether it was taken as alice's.
TEST(ScheduleRealDaemon, AJobAnotherAccountPutForTheFirstProfileInItsOwnStoreNeverReachesTheRunner) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
  plomartest::TempKeyTable keys;
  for (const char* key : {"NotifyEmailWebHost", "UserDetailsWebHost", "BackupSummaryWebHost"}) {
    keys.set(key, "https://127.0.0.1:1");
  }
  ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
  const std::string home = keys.makeHome("alice");
  const std::string login = home + "/.local/share/plomar/users/svc/login-details.plist";
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(login), 0700);
  ASSERT_TRUE(platform::plist::writeFile(login, Value::dictionary({{"NuberoUsername", "svc"}})));
  const std::string nobodyHome = keys.makeHome("nobody");
  // forAccount() gives a store only for a home owned by root or by the account itself. Were this
  // uid not the one found for `nobody`, the store would have no path and the write below would
  // fail.
  ASSERT_EQ(::chown(nobodyHome.c_str(), 65534, 65534), 0);
  const platform::Date now{std::floor(platform::Date::now().secondsSince1970)};
  // Alice's own daily job, and an immediate one for her profile and account in the second
  // account's store: were it taken as hers, it would go first.
  NuberoScheduleItem own;
  own.username = "svc: alice";
  own.nuberoUserName = "svc";
  own.profileName = "alice";
  own.scheduleTime = now;
  ASSERT_TRUE(SchedulesArchive::forAccount("alice").write({own}));
  // A copy of alice's own job, so user, account, profile and time are the same. The different
  // backup type is what tells the two jobs apart in the trace.
  NuberoScheduleItem planted = own;
  planted.frequency = NuberoScheduleItem::kImmediate;
  planted.backupType = NuberoScheduleItem::kNetworkDriveBackup;
  // An account's store writes the items it is given without sorting them by profile, so alice's
  // item really lands in the other account's file. It is set apart only when load() reads that
  // file for `nobody`.
  ASSERT_TRUE(SchedulesArchive::forAccount("nobody").write({planted}));

  std::string error;
  std::unique_ptr<platform::Process> daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {}, &error);
  ASSERT_TRUE(daemon) << error;
  const auto read = [&](const char* key) { return platform::fileio::readFile(keys.value(key)).value_or(""); };
  const auto deadline = std::chrono::steady_clock::now() + 75s;
  while (read("ScheduleTraceFilePath").find("Considering Schedule operation") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && daemon->isRunning()) {
    std::this_thread::sleep_for(100ms);
  }
  daemon->kill(9);
  daemon->wait(5000ms);
  const std::string schedule = read("ScheduleTraceFilePath");
  // The text includes backup type, user and profile, so a line about another job can't satisfy the
  // check.
  EXPECT_NE(schedule.find("Considering Schedule operation as Schedule time occured or start missed job state set for "
                          "schedule Backup type Online Backup user svc profile alice"),
            std::string::npos)
      << schedule;
  EXPECT_EQ(schedule.find("NetworkDrive Backup"), std::string::npos) << schedule;
  // Opened by its plain path, the archive has no account and load() keeps every item as its own.
  // Read through forAccount("nobody"), the item would count as foreign and the list would come
  // back empty. The comparison shows that the daemon left the item in place and unchanged.
  EXPECT_EQ(SchedulesArchive(SchedulesArchive::forAccount("nobody").path()).read(),
            (SchedulesArchive::Items{planted}));
}

// The evidence here is the store itself: the item's time moves past its first due time only after
// the job has gone through the coordinator and its completion has come back to the schedule.
TEST(ScheduleRealDaemon, AScheduledBackupsCompletionHandsBackAndMovesTheDailyItemToItsNextRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
  plomartest::TempKeyTable keys;
  for (const char* key : {"NotifyEmailWebHost", "UserDetailsWebHost", "BackupSummaryWebHost"}) {
    keys.set(key, "https://127.0.0.1:1");
  }
  ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
  // A plain account with a small backup set, stored by the engine stand-in.
  const std::string home = keys.makeHome("alice");
  const std::string folder = home + "/.local/share/plomar/users/svc";
  platform::fileio::createDirectories(folder, 0700);
  ASSERT_TRUE(platform::plist::writeFile(folder + "/login-details.plist",
                                         Value::dictionary({{"NuberoUsername", "svc"}, {"serverName", "127.0.0.1"}})));
  const std::string tree = home + "/Documents";
  platform::fileio::createDirectories(tree, 0700);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/f" + std::to_string(i), "x", 0600));
  // The key's value is a pattern with two places, filled in order with the home and the user. The
  // set names the folder, not the five files in it.
  ASSERT_TRUE(platform::plist::writeFile(platform::text::format(keys.value("BackupsetPath"), {home, "svc"}), Value::array({tree})));
  const std::string info = platform::text::format(keys.value("UserInfoPath"), {"svc"});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(info), 0700);
  ASSERT_TRUE(platform::plist::writeFile(info, Value::dictionary({{"dedup", "off"}})));

  NuberoScheduleItem item;
  item.username = "svc: alice";
  item.nuberoUserName = "svc";
  item.profileName = "alice";
  item.frequency = NuberoScheduleItem::kDaily;
  // Kept apart from the item, because the loop below recognises the rescheduled item by a time
  // later than this one.
  const double due = std::floor(platform::Date::now().secondsSince1970);
  item.scheduleTime = platform::Date{due};
  const SchedulesArchive store(keys.value("SchedulerSettingsFile"));
  ASSERT_TRUE(store.write({item}));

  std::string error;
  std::unique_ptr<platform::Process> daemon =
      plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", keys.path("store")}}, &error);
  ASSERT_TRUE(daemon) << error;

  // The first tick comes 30 seconds after the start; the item leaves "in progress" once the
  // completion is handed back.
  const auto read = [&](const char* key) { return platform::fileio::readFile(keys.value(key)).value_or(""); };
  // Longer than in the other tests, since a whole backup has to finish after the first tick: 30
  // seconds to the tick leave 90 for the run.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::optional<NuberoScheduleItem> after;
  while (std::chrono::steady_clock::now() < deadline && daemon->isRunning()) {
    // A store that can't be read at this moment gives no list and is simply tried again.
    std::optional<SchedulesArchive::Items> items = store.read();
    // Exactly one item is required, so a lost or doubled item keeps the loop waiting until the
    // deadline and `after` stays unset.
    if (items && items->size() == 1 && (*items)[0].scheduleTime.secondsSince1970 > due) {
      after = (*items)[0];
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  daemon->kill(9);
  daemon->wait(5000ms);
  // Unset after a timeout or an early exit; both traces are then printed to show how far the job
  // came.
  ASSERT_TRUE(after) << read("ScheduleTraceFilePath") << read("InteractiveTraceFilePath");
  EXPECT_EQ(after->status, NuberoScheduleItem::kWaiting);
  // The bound is 82700 seconds after the due time. A day shortened by the clock change has 82800,
  // which leaves 100 seconds to spare.
  EXPECT_GE(after->scheduleTime.secondsSince1970, due + 86400 - 3700);  // a day on (DST moves it an hour)
  const std::string interactive = read("InteractiveTraceFilePath");
  EXPECT_NE(interactive.find("Initializing DB Fetch type Backup Manager"), std::string::npos) << interactive;
  EXPECT_NE(interactive.find("Operation Did Complete With Status 0"), std::string::npos) << interactive;
  EXPECT_NE(read("ScheduleTraceFilePath").find("Reset Time And Status After Schedule Operation for Schedule Item with Inprogress"),
            std::string::npos);
}

}  // namespace
