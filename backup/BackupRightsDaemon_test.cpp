// A local account cannot make the root daemon back up what the account itself may not read: the
// profile's home belongs to a second uid, and its backup set lists a root-only file, another
// account's private home and a link to the root-only file beside its own tree. Only its own files
// reach the engine stand-in's store; the others are named in the session log.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Value.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr uid_t kAccount = 65534;
constexpr uid_t kOtherAccount = 64000;

void chownTree(const fs::path& root, uid_t uid) {
  ::lchown(root.c_str(), uid, uid);
  for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), uid, uid);
}

class BackupRightsThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  // Every file's content the store holds.
  std::string storedContents() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(store)) {
      if (e.is_regular_file()) all += platform::fileio::readFile(e.path().string()).value_or("") + "\n";
      if (e.is_symlink()) all += "link to " + fs::read_symlink(e.path()).string() + "\n";
    }
    return all;
  }

  // The session logs, once every log that has begun has its end written (after the completion).
  std::string sessionLogs() const {
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    for (;;) {
      std::string out;
      bool ended = true;
      for (const char* key : {"SessionLogsNewFolderPath", "SessionLogsFolderPath"}) {
        std::error_code ec;
        const std::string folder = platform::text::format(keys.value(key), {home});
        for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
          if (!it->is_regular_file(ec)) continue;
          const std::string log = platform::fileio::readFile(it->path().string()).value_or("");
          const std::size_t start = log.rfind("Start time:");
          if (start != std::string::npos && log.find("End time:", start) == std::string::npos) ended = false;
          out += log + "\n";
        }
      }
      if (ended || std::chrono::steady_clock::now() >= deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

TEST_F(BackupRightsThroughTheDaemon, NothingTheAccountMayNotReadReachesTheStoreAndEachSuchEntryIsNamed) {
  // The way to the homes is open, as /home is.
  ::chmod(keys.path("").c_str(), 0755);
  ::chmod(keys.homeRoot().c_str(), 0755);
  const std::string secrets = keys.path("etc-standin");
  fs::create_directories(secrets);
  ::chmod(secrets.c_str(), 0755);
  const std::string shadow = secrets + "/shadow";
  ASSERT_TRUE(platform::fileio::atomicWrite(shadow, "root-only secret", 0600));
  const std::string other = keys.makeHome("bob");
  ASSERT_TRUE(platform::fileio::atomicWrite(other + "/mail.txt", "bob's private mail", 0644));
  chownTree(other, kOtherAccount);
  ::chmod(other.c_str(), 0700);

  fs::create_directories(tree + "/sub");
  ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/own.txt", "alice's own file", 0600));
  ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/sub/deep.txt", "alice's deeper file", 0644));
  ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/root-owned.txt", "root's file in alice's home", 0600));
  ASSERT_EQ(::symlink(shadow.c_str(), (tree + "/shadow-link").c_str()), 0);
  writeUserFile("BackupsetPath", Value::array({tree, shadow, other, other + "/mail.txt"}));
  chownTree(home, kAccount);
  ::lchown((tree + "/root-owned.txt").c_str(), 0, 0);
  ASSERT_NO_FATAL_FAILURE(launch());

  const Value done = backup();
  const std::string stored = storedContents();
  EXPECT_NE(stored.find("alice's own file"), std::string::npos) << platform::json::serialize(done) << traces();
  EXPECT_NE(stored.find("alice's deeper file"), std::string::npos);
  for (const char* secret : {"root-only secret", "bob's private mail", "root's file in alice's home"})
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;

  const std::string logs = sessionLogs();
  for (const std::string& skipped : {shadow, other, tree + "/root-owned.txt"})
    EXPECT_NE(logs.find(skipped + " Reason : The account " + profile + " cannot read it."), std::string::npos) << skipped << "\n" << logs << traces();
}

}  // namespace
