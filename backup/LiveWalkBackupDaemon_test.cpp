// Local-disk backups through the real daemon program: the fake desktop application asks for the
// backup over the local link, the daemon walks the set and runs the engine stand-in into a
// mounted memory file system, and an unmount of that disk mid-run ends the backup with the
// ejection message. Needs root (the daemon's own rule) and the right to mount.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "testing/backup/LiveWalkTestSupport.h"
#include "testing/backup/LocalDiskDaemonFixture.h"
#include "backup/NuberoEnumerateBackupManager.h"
#include "backupset_db/SQLConnection.h"
#include "foundation/settings/DeploymentSettings.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif

namespace {

using namespace std::chrono_literals;
namespace text = platform::text;
using platform::Value;
using plomartest::FakePeer;

class LiveWalkDaemon : public livewalktest::LocalDiskDaemonTest {
 protected:
  void SetUp() override { setUpDisk("livewalk-test-pass"); }

  bool askForLocalBackup() {
    return app.sendMessage("clientCoreOperation", localBackupRequest());
  }

  // The progress messages up to and including the completion (none when it did not come).
  std::optional<Value> waitForProgress(std::int64_t type) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Value> m = app.readFrameOfType("operationProgress", 1000ms);
      if (m && (*m)["progressType"].asInt() == type) return m;
      if (m && (*m)["progressType"].asInt() == 6) return type == 6 ? m : std::nullopt;
    }
    return std::nullopt;
  }

  std::string trace() const { return platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or(""); }
  std::string destination() const { return disk + "/PlomarLocal/svc/Alice's Mac"; }

  // Every text of the backup's session log once it holds `needle` (it is completed after the
  // completion message goes out), or what it holds at the deadline.
  std::string sessionLogOnceItHolds(const std::string& needle) const {
    auto read = [&] {
      std::string all;
      std::error_code ec;
      for (const auto& e : std::filesystem::recursive_directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup", ec))
        if (e.is_regular_file()) all += platform::fileio::readFile(e.path().string()).value_or("") + "\n";
      return all;
    };
    std::string log = read();
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         log.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms))
      log = read();
    return log;
  }

};

TEST_F(LiveWalkDaemon, ALocalBackupArrivesWholeAndASecondOneCopiesNothing) {
  const std::map<std::string, std::string> tree = livewalktest::makeTree(src, 20);
  ASSERT_TRUE(start());
  ASSERT_TRUE(askForLocalBackup());
  std::optional<Value> done = waitForProgress(6);
  ASSERT_TRUE(done) << trace();
  EXPECT_EQ((*done)["operationData"]["completionStatus"].asInt(), 0) << trace();
  EXPECT_EQ((*done)["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(), static_cast<std::int64_t>(tree.size()));
  EXPECT_EQ(livewalktest::differences(livewalktest::destinationFiles(destination()), livewalktest::digests(tree)),
            std::vector<std::string>{});
  // Every file of the backup reaches the destination's index (written once the backup ends).
  const std::string index = text::format(keys.value("LDBLocalFolder"), {disk, "svc"}) + "/svc.hvenc";
  std::string indexed;
  for (auto deadline = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms)) {
    SQLConnection db(index);
    if (platform::fileio::exists(index) && db.open()) {
      SQLResultSet rs = db.executeQuery("SELECT count(*) FROM hvfile");
      if (rs.next()) indexed = rs.stringForColumnIndex(0);
    }
    if (indexed == std::to_string(tree.size())) break;
  }
  EXPECT_EQ(indexed, std::to_string(tree.size()))
      << platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");

  ASSERT_TRUE(askForLocalBackup());
  done = waitForProgress(6);
  ASSERT_TRUE(done) << trace();
  EXPECT_EQ((*done)["operationData"]["completionStatus"].asInt(), 0);
  EXPECT_EQ((*done)["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(), 0);
  EXPECT_EQ((*done)["operationData"]["statsData"]["fileCountSyncForEngine"].toInt(), static_cast<std::int64_t>(tree.size()));
}

TEST_F(LiveWalkDaemon, WhatNoBackupCanCopyIsNamedAsSkippedAndTheRestArrives) {
  const std::map<std::string, std::string> tree = livewalktest::makeTree(src);
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((src + "/a.txt").c_str(), (src + "/link").c_str()), 0);
  const std::string socketPath = src + "/sock";
  const int sock = plomartest::bindUnixSocket(socketPath);
  ASSERT_GE(sock, 0) << socketPath;
  ASSERT_TRUE(start());
  ASSERT_TRUE(askForLocalBackup());
  std::optional<Value> done = waitForProgress(6);
  ::close(sock);
  ASSERT_TRUE(done) << trace();
  EXPECT_EQ((*done)["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(), static_cast<std::int64_t>(tree.size()))
      << platform::json::serialize(*done);
  const std::string log = sessionLogOnceItHolds("/sock] Reason: skipping non-regular file");
  for (const std::string& line : {"[" + src + "/pipe] Reason: skipping non-regular file",
                                  "[" + src + "/sock] Reason: skipping non-regular file",
                                  "[" + src + "/link] Reason: skipping symbolic link"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(LiveWalkDaemon, UnmountingTheDestinationMidRunEndsTheBackupWithTheEjectionMessage) {
  livewalktest::makeTree(src, 300, 1u << 20);
  ASSERT_TRUE(start({{"ENGINE_SIM_SLOW_MS", "20"}}));
  ASSERT_TRUE(askForLocalBackup());
  ASSERT_TRUE(waitForProgress(1)) << trace();
  ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0);
  mounted = false;
  std::optional<Value> done = waitForProgress(6);
  ASSERT_TRUE(done) << trace();
  EXPECT_EQ((*done)["operationData"]["completionStatus"].asInt(), 1);
  // The peer reads the failure in the report's words, which carry the ejection message.
  EXPECT_NE((*done)["operationData"]["statsData"]["errorString"].asString().find(NuberoEnumerateBackupManager::kDestinationEjected),
            std::string::npos)
      << platform::json::serialize(*done);
  // The run ends once.
  EXPECT_FALSE(app.readFrameOfType("operationProgress", 1500ms));
}

// The live walk reads the profile's set with the account's rights: a root-only file in its
// folder and another account's private home stay off the disk and are named in the session log.
TEST_F(LiveWalkDaemon, ALocalBackupTakesNothingTheAccountMayNotReadAndNamesIt) {
  constexpr uid_t kAccount = 65534;
  const std::map<std::string, std::string> own = {{src + "/own.txt", "alice's own"}, {src + "/sub/deep.txt", "deeper"}};
  for (const auto& [path, body] : own) {
    ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(path), 0755));
    ASSERT_TRUE(platform::fileio::atomicWrite(path, body, 0600));
  }
  const std::string bob = keys.makeHome("bob");
  ASSERT_TRUE(platform::fileio::atomicWrite(bob + "/mail.txt", "bob's mail", 0644));
  ::chown((bob + "/mail.txt").c_str(), 64000, 64000);
  ::chown(bob.c_str(), 64000, 64000);
  userPlist("LocalBackupsetPath", Value::array({src, bob}));
  for (const std::string& p : {keys.path(""), keys.homeRoot()}) ::chmod(p.c_str(), 0755);
  ::lchown(home.c_str(), kAccount, kAccount);
  for (const auto& e : std::filesystem::recursive_directory_iterator(home)) ::lchown(e.path().c_str(), kAccount, kAccount);
  ASSERT_TRUE(platform::fileio::atomicWrite(src + "/root-only.txt", "root's secret", 0600));
  ASSERT_EQ(::chown((src + "/root-only.txt").c_str(), 0, 0), 0);  // made in the home, it went to the home's owner

  ASSERT_TRUE(start());
  ASSERT_TRUE(askForLocalBackup());
  std::optional<Value> done = waitForProgress(6);
  ASSERT_TRUE(done) << trace();
  EXPECT_EQ(livewalktest::differences(livewalktest::destinationFiles(destination()), livewalktest::digests(own)),
            std::vector<std::string>{})
      << trace();
  // The session logs, once every log that has begun has its end written (after the completion).
  std::string logs;
  for (auto deadline = std::chrono::steady_clock::now() + kWait;; std::this_thread::sleep_for(50ms)) {
    logs.clear();
    bool ended = true;
    for (const char* key : {"SessionLogsNewFolderPath", "SessionLogsFolderPath"}) {
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(text::format(keys.value(key), {home}), ec);
           it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const std::string log = platform::fileio::readFile(it->path().string()).value_or("");
        const std::size_t start = log.rfind("Start time:");
        if (start != std::string::npos && log.find("End time:", start) == std::string::npos) ended = false;
        logs += log;
      }
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) break;
  }
  for (const std::string& skipped : {bob, src + "/root-only.txt"})
    EXPECT_NE(logs.find(skipped + " Reason : The account " + profile + " cannot read it."), std::string::npos) << skipped << "\n" << logs;
}

}  // namespace
