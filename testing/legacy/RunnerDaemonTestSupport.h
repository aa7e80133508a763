#pragma once
// What the in-daemon runner's tests through the real daemon share: a key table in a temporary
// folder with the runner as the daemon's schedule launcher (a pass every second) and the report
// hosts pointed at a closed local port; the service account "svc" signed in on a profile's home
// with its online set, the profile's "Documents" (not made here); the engine stand-in storing
// below <root>/store; the daemon started on these keys and killed at the end. The including
// test target defines PLOMAR_DAEMON_PROGRAM and depends on the daemon and engine-sim targets.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/AccountFiles.h"
#include "testing/DaemonProcess.h"
#include "testing/TempKeyTable.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif

namespace runnerdaemontest {

using namespace std::chrono_literals;

class RunnerThroughTheDaemonTest : public ::testing::Test {
 protected:
  // `profile`: the local account whose home the tests use; `wait`: how long waitFor waits by
  // default; `qarnAccount`: the account is a Qarn account (false: an rsync-protocol one).
  explicit RunnerThroughTheDaemonTest(std::string profileName = "alice", std::chrono::seconds wait = 120s,
                                      bool qarnAccount = true)
      : profile(std::move(profileName)), defaultWait_(wait), qarnAccount_(qarnAccount) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    for (const char* key : {"NotifyEmailWebHost", "UserDetailsWebHost", "BackupSummaryWebHost"})
      keys.set(key, "https://127.0.0.1:1");
    keys.set("InDaemonJobRunner", "YES");
    keys.set("InDaemonLauncherSeconds", "1");
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    home = keys.makeHome(profile);
    tree = home + "/Documents";
    store = keys.engineStore();
    // The sign-in and the set the desktop application writes, in the account's folder and its own.
    ASSERT_TRUE(plomartest::writeAccountPlist(
        home, userPath("LoginDetailsFilePath"),
        platform::Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}})));
    if (qarnAccount_) writeFile(userPath("QarnUserDetails"), platform::Value::dictionary({{"UserName", user}}));
    ASSERT_TRUE(plomartest::writeAccountPlist(home, userPath("BackupsetPath"), platform::Value::array({tree})));
  }

  void TearDown() override {
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(5000ms);
    }
  }

  // The file of a per-account key: in the profile's home for "%@/..." keys, else the account's.
  std::string userPath(const std::string& key) const {
    const std::string v = keys.value(key);
    if (platform::text::startsWith(v, "%@/")) return platform::text::format(v, {home, user});
    return platform::text::format(v, {user});
  }

  // What lies in the profile's home is the desktop application's, written as the home's owner.
  void writeFile(const std::string& path, const platform::Value& v) const {
    if (!home.empty() && platform::text::startsWith(path, home + "/")) {
      ASSERT_TRUE(plomartest::writeAccountPlist(home, path, v)) << path;
      return;
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
  }

  // Starts the daemon with the engine stand-in's store and `extra` in its environment.
  void launch(std::map<std::string, std::string> extra = {}) {
    extra.emplace("ENGINE_SIM_STORE", store);
    std::string error;
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, extra, &error);
    ASSERT_TRUE(daemon) << error;
  }

  // The environment that puts the profile at the console of the daemon.
  std::map<std::string, std::string> profileAtTheConsole() const {
    std::map<std::string, std::string> env = plomartest::accountAtTheConsole(keys, profile);
    EXPECT_FALSE(env.empty());
    return env;
  }

  std::string trace(const char* key) const { return platform::fileio::readFile(keys.value(key)).value_or(""); }

  SchedulesArchive scheduleStore() const { return SchedulesArchive(keys.value("SchedulerSettingsFile")); }
  // The store holds `item` alone, waiting again, due later than it was: its job was put off.
  bool movedOn(const NuberoScheduleItem& item) const {
    const auto list = scheduleStore().read().value_or(SchedulesArchive::Items{});
    return list.size() == 1 && list[0].status == NuberoScheduleItem::kWaiting &&
           list[0].scheduleTime.secondsSince1970 > item.scheduleTime.secondsSince1970;
  }

  // Waits for `done` (polled); false at the deadline or when the daemon is gone.
  bool waitFor(const std::function<bool()>& done) const { return waitFor(done, defaultWait_); }
  bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline || !daemon || !daemon->isRunning()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  static std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // Where the engine stand-in keeps a backed-up file.
  std::string stored(const std::string& path) const { return store + "/" + user + "/home" + path; }

  plomartest::TempKeyTable keys;
  const std::string user = "svc";
  const std::string profile;
  // Mount options of a memory file system that is the account's drive, as the desktop mounts it.
  std::string accountDrive(const std::string& size) const {
    const plomartest::AccountIds owner = plomartest::ownerOfHome(home);
    return "size=" + size + ",mode=0755,uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid);
  }

  std::string home, tree, store;
  std::unique_ptr<platform::Process> daemon;

 private:
  std::chrono::seconds defaultWait_;
  bool qarnAccount_;
};

}  // namespace runnerdaemontest
