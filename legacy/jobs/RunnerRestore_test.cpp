// Each way a scheduled restore of the in-daemon runner ends, in this process against a key table
// in a temporary folder and the engine stand-in's store: the set's folder comes back, a folder the
// server does not hold is an empty folder and nothing to restore, an account-level refusal of the
// folder search ends the job with its texts, and a cancel stops the engines mid-restore.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "legacy/core/NuberoJobRunner.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/AccountFiles.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

// Runs a real NuberoJobRunner in the test process and checks what a restore leaves on disk. SetUp
// creates a profile's account files, uploads a small tree through the engine and keeps the local
// originals for comparison. Each case then writes a restore set and one due schedule item, builds
// a runner with make(), and drives it by calling readReferenceFile() until it is idle. The outcome
// is read back from the schedule trace, the session log, the restored files, the recorded notices
// and the schedule archive. The cases share one key table, one store and the process environment,
// so the loop clears their traces before each one.
class RunnerRestore : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the runner's folders are root's";
    home = keys.makeHome(profile);
    tree = home + "/Documents";
    location = home + "/Restored";
    // The account's own folder to restore into, as its file manager makes it.
    ASSERT_TRUE(plomartest::makeAccountFolders(home, location));
    writeFile(userPath("QarnUserDetails"), Value::dictionary({{"UserName", user}}));
    writeFile(userPath("LoginDetailsFilePath"), Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
    // This file names the destination, so the test later looks for restored files under location.
    ASSERT_TRUE(platform::fileio::atomicWrite(userPath("UserFolder") + "/RestorePath", location, 0644));
    ::setenv("ENGINE_SIM_STORE", keys.path("store").c_str(), 1);
    fs::create_directories(keys.path("store"));
    // The tree on the server, as a backup stores it.
    std::vector<std::string> list;
    // Odd numbers go into a subfolder whose name has a space, even ones to the top: 3 gives "/sub
    // dir/f 3" and 4 gives "/f 4". Paths with spaces and nesting are thus covered.
    for (int i = 0; i < 30; ++i) {
      const std::string path = tree + (i % 2 ? "/sub dir/" : "/") + "f " + std::to_string(i);
      fs::create_directories(fs::path(path).parent_path());
      ASSERT_TRUE(platform::fileio::atomicWrite(path, "bytes of " + std::to_string(i), 0644));
      files.push_back(path);
    }
    ASSERT_TRUE(platform::fileio::atomicWrite(keys.path("list"), platform::text::join(files, "\n"), 0600));
    ASSERT_TRUE(platform::fileio::atomicWrite(keys.path("pw"), "pw", 0600));
    // The upload runs the engine directly, without the runner, so a failure here is reported as a
    // setup failure with the engine's error file.
    const platform::RunResult r = platform::runProcess(
        keys.value("ExecuterPathQarn"), {"--files-from=" + keys.path("list"), "--o=" + keys.path("out"),
                                         "--e=" + keys.path("err"), "--relative", "--xml-output",
                                         "--password-file=" + keys.path("pw"), "/", "--port=443", user + "@127.0.0.1::home/"});
    ASSERT_EQ(r.exitCode, 0) << platform::fileio::readFile(keys.path("err")).value_or("");
  }

  void TearDown() override {
    // The runner's callback writes to notices under sentLock, and both members are declared after
    // runner, so they would be destroyed before it. Ending the runner here keeps the callback from
    // outliving them.
    runner.reset();
    for (const char* v : {"ENGINE_SIM_STORE", "ENGINE_SIM_SLOW_MS"}) ::unsetenv(v);
  }

  // A value starting with "%@/" takes the home folder first and the user second; other values take
  // only the user.
  std::string userPath(const std::string& key) const {
    const std::string v = keys.value(key);
    if (platform::text::startsWith(v, "%@/")) return platform::text::format(v, {home, user});
    return platform::text::format(v, {user});
  }

  // A failed ASSERT returns from this helper only; the caller goes on, with the test already
  // marked as failed.
  static void writeFile(const std::string& path, const Value& v) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
  }

  void make() {
    legacy::NuberoJobRunner::Environment env;
    // Keeps only desktop notifications sent with tag 1; other messages are dropped, so the test
    // can count exactly one notice per job. The lock allows for calls from another thread.
    env.sendToMonitors = [this](const Value& m, long tag, const std::optional<std::string>&) {
      std::lock_guard lock(sentLock);
      if (m["type"].asString() == "ShowDesktopNotification" && tag == 1) notices.push_back(m["data"]);
    };
    // Fixed answers keep the run independent of the machine: the profile is at the console, there
    // are no power sources and no application is running.
    env.consoleUser = [this] { return std::optional<std::string>(profile); };
    env.typeOfUser = [](const std::string&) { return 0L; };
    env.powerSources = [] { return std::vector<platform::power::PowerSource>{}; };
    env.isApplicationRunning = [](const std::string&, const std::string&) { return false; };
    runner = std::make_unique<legacy::NuberoJobRunner>(std::move(env));
  }

  // Checks the condition before each pass, so a runner that is already idle gets no further one.
  // Returns false after 90 seconds.
  bool passUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      runner->readReferenceFile();
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::string sessionLog() const {
    std::string all;
    std::error_code ec;
    // With the error code, a missing folder yields an empty log instead of an exception.
    for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Restore", ec)) {
      if (!platform::text::endsWith(e.path().string(), ".summary")) all += platform::fileio::readFile(e.path()).value_or("");
    }
    return all;
  }

  plomartest::TempKeyTable keys;
  const std::string user = "svc";
  const std::string profile = "alice";
  std::string home, tree, location;
  std::vector<std::string> files;
  std::unique_ptr<legacy::NuberoJobRunner> runner;
  std::mutex sentLock;
  std::vector<Value> notices;
};

TEST_F(RunnerRestore, EachWayARestoreEndsLeavesItsFilesLogAndNotice) {
  // Texts are matched as substrings, except the notice, which must be equal. A null whileRunning
  // leaves the job undisturbed.
  struct Case {
    const char* name;
    std::function<std::string(RunnerRestore&)> prepare;  // the folder to restore
    std::function<void(RunnerRestore&)> whileRunning;
    const char* outcome;      // the schedule trace's end
    const char* sessionLine;  // in the session log
    const char* notice;       // the notice's error text, or none for the counts
    bool restored;            // every file of the tree is back
  } cases[] = {
      {"the folder comes back", [](RunnerRestore& t) { return t.tree; }, nullptr, "ended: Success",
       "Restore completed successfully", nullptr, true},
      {"a folder the server does not hold", [](RunnerRestore& t) { return t.home + "/Nothing"; }, nullptr,
       "ended: Failure", "Empty Folder encountered for restore: ", nullptr, false},
      {"the password is not the account's",
       [](RunnerRestore& t) {
         // EXPECT is needed because ASSERT cannot return from a lambda that yields a string.
         EXPECT_TRUE(platform::fileio::atomicWrite(t.keys.path("store") + "/svc/password", "another", 0600));
         return t.tree;
       },
       nullptr, "ended: Failure", "Unable to perform restore operation:  Password mismatch.",
       "Unable to perform the restore operation. Reason: Password mismatch", false},
      {"cancelled while restoring",
       [](RunnerRestore& t) {
         ::setenv("ENGINE_SIM_SLOW_MS", "300", 1);
         return t.tree;
       },
       [](RunnerRestore& t) {
         const auto deadline = std::chrono::steady_clock::now() + 30s;
         // Holds the cancel until this file shows the job is under way. After 30 seconds the
         // cancel goes ahead anyway and the checks below decide.
         while (!fs::exists(t.userPath("SchedulerSourceBFilePath")) && std::chrono::steady_clock::now() < deadline)
           std::this_thread::sleep_for(10ms);
         t.runner->cancelBackupProcess();
       },
       "ended: Cancelled", "Restore operation cancelled by the user", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous runner must end before its files are removed and notices is cleared without the
    // lock.
    runner.reset();
    ::unsetenv("ENGINE_SIM_SLOW_MS");
    // Undoes the password planted by the mismatch case, which would otherwise fail the cancel case
    // too.
    fs::remove(keys.path("store") + "/svc/password");
    // Files restored by the first case would otherwise be counted as restored in the later ones.
    fs::remove_all(location);
    ASSERT_TRUE(plomartest::makeAccountFolders(home, location));
    fs::remove_all(userPath("SessionLogsNewFolderPath") + "/Restore");
    fs::remove(keys.value("ScheduleTraceFilePath"));
    notices.clear();
    const std::string folder = c.prepare(*this);
    writeFile(userPath("RestoresetPath"),
              Value::array({Value::dictionary({{"FileType", "Folder"}, {"FileName", folder}, {"fileSize", 0}})}));
    NuberoScheduleItem item;
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.frequency = NuberoScheduleItem::kDaily;
    item.scheduleType = NuberoScheduleItem::kRestoreJob;
    // Rounding down to a whole second, such as 1000.7 to 1000, keeps the time from lying in the
    // future, so the item is already due.
    item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
    ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
    make();
    runner->readReferenceFile();
    if (c.whileRunning) c.whileRunning(*this);
    ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));

    const std::string schedule = platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or("");
    EXPECT_NE(schedule.find(c.outcome), std::string::npos) << schedule;
    EXPECT_NE(sessionLog().find(c.sessionLine), std::string::npos) << sessionLog();
    std::size_t back = 0;
    // The comparison binds tighter than +=, so each file adds 0 or 1. A missing copy reads as no
    // value and differs from the original. "sub dir/f 3" is looked up as "/Documents/sub dir/f 3"
    // below location.
    for (const std::string& f : files) back += platform::fileio::readFile(location + "/Documents/" + f.substr(tree.size() + 1)) ==
                                               platform::fileio::readFile(f);
    if (c.restored) {
      EXPECT_EQ(back, files.size());
    } else {
      // A cancelled restore may have brought some files back, so only a full set is ruled out.
      EXPECT_LT(back, files.size());
    }
    {
      std::lock_guard lock(sentLock);
      // Must stop the test on a mismatch, since the next lines read the first element.
      ASSERT_EQ(notices.size(), 1u);
      if (c.notice) {
        EXPECT_EQ(notices[0]["ErrorMessage"].asString(), c.notice);
      }
      EXPECT_EQ(notices[0]["ScheduledType"].asString(), "Restore");
    }
    // The item waits for its next time; no job folder is left.
    const auto list = SchedulesArchive(keys.value("SchedulerSettingsFile")).read().value_or(SchedulesArchive::Items{});
    // An unreadable archive becomes an empty list and fails here, before the first item is read.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status, NuberoScheduleItem::kWaiting);
    EXPECT_FALSE(fs::exists(userPath("ScheduleBackupFolderPath")));
  }
}

}  // namespace
