// The engines of local backups work on the drive with the account's own rights, on every road the
// desktop application reaches through the real daemon: the older-style local job and the
// live-walk manager. Two real accounts of group plomar; the destinations are memory file systems
// mounted for the test; a link the account itself made below its own mount point points into a
// folder only root may enter. Needs root and the right to mount.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "testing/AccountFiles.h"
#include "testing/TestAccount.h"
#include "testing/backup/LiveWalkTestSupport.h"
#include "testing/backup/LocalDiskDaemonFixture.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

class LocalRoadsAsTheAccount : public livewalktest::LocalDiskDaemonTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    owner = std::make_unique<plomartest::TestAccount>("o", keys.homeRoot());
    other = std::make_unique<plomartest::TestAccount>("b", keys.homeRoot());
    if (!owner->ready() || !other->ready()) GTEST_SKIP() << "no test accounts can be made here";
    profile = owner->name();
    setUpDisk("local-roads-test-pass");
    if (IsSkipped()) return;
    // The sign-in of a Qarn account, which the older-style local job reads.
    userPlist("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", "svc"}, {"Username", "svc"},
                                                         {"Password", "pw"}, {"serverName", "127.0.0.1"},
                                                         {"EncType", "DEFAULT"}, {"isQarn", true}}));
    const std::string info = platform::text::format(keys.value("UserInfoPath"), {"svc"});
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(info), 0700));
    ASSERT_TRUE(platform::plist::writeFile(info, Value::dictionary({{"dedup", "off"}})));
  }

  void TearDown() override {
    LocalDiskDaemonTest::TearDown();
    for (auto it = extraMounts.rbegin(); it != extraMounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    other.reset();
    owner.reset();
  }

  void mountDisk(const std::string& folder, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_TRUE(platform::fileio::createDirectories(folder, 0755));
    ASSERT_EQ(::mount("plomar-test", folder.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
    extraMounts.push_back(folder);
    ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  }

  // The live-walk manager's local backup to the drive the desktop application chose.
  std::string liveWalkBackup(const std::string& drive) {
    userFile("DestinationDrivePath", drive + "\n");
    if (!app.sendMessage("clientCoreOperation", localBackupRequest())) return "no request";
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Value> m = app.readFrameOfType("operationProgress", 1000ms);
      if (m && (*m)["progressType"].asInt() == 6)
        return (*m)["operationData"]["completionStatus"].asInt() == 0 ? "Success" : "Failed";
    }
    return "no end";
  }

  // The older-style local job of the desktop application, to a drive named by its path.
  std::string olderStyleBackup(const std::string& drive) {
    if (!app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntLocalBackup"},
                                                             {"State", "Start"},
                                                             {"UserName", "svc"},
                                                             {"Profile", profile},
                                                             {"DriveName", drive},
                                                             {"isWifiDevice", false},
                                                             {"mpcName", "pc1"}})))
      return "no request";
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Value> m = app.readFrameOfType("Progress", 1000ms);
      if (!m) continue;
      const std::string state = (*m)["State"].asString();
      if (state == "Success") return state;
      if (state == "FailWithError" || state == "Cancel") {
        lastEnd = platform::json::serialize(*m);
        return "Failed";
      }
    }
    return "no end";
  }

  // The daemon has let the account's jobs go (a request meanwhile would steer the old one).
  bool waitUntilNoJobs() const {
    const std::string jobs = platform::text::standardizePath(keys.value("CurrentJobs"));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (platform::plist::readFile(jobs).value_or(Value::dictionary())["svc"].size() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Every entry below `folder`, links included, never followed.
  static std::vector<std::string> entriesBelow(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.push_back(it->path().string());
    return out;
  }

  std::string trace() const {
    return platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("") + "\n" +
           platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
  }

  std::unique_ptr<plomartest::TestAccount> owner, other;
  std::vector<std::string> extraMounts;
  std::string lastEnd;
};

TEST_F(LocalRoadsAsTheAccount, EveryLocalRoadWritesOnlyWhereTheAccountItselfMay) {
  livewalktest::makeTree(src, 3);
  const std::string local = keys.value("ApplicationName") + "Local";
  // Another account's drive where the desktop mounts it for that account.
  const std::string othersFolder = keys.mediaRoot() + "/" + other->name();
  ASSERT_TRUE(platform::fileio::createDirectories(othersFolder, 0700));
  ASSERT_EQ(::chown(othersFolder.c_str(), other->uid(), other->gid()), 0);
  const std::string othersDisk = othersFolder + "/drive";
  mountDisk(othersDisk, other->uid(), other->gid(), 0700);
  // The account's own second drive, where it made both computer folders links into a folder only
  // root may enter.
  const std::string linkedDisk = keys.mediaRoot() + "/linked";
  mountDisk(linkedDisk, owner->uid(), owner->gid(), 0755);
  const std::string rootOnly = keys.path("root-only");
  ASSERT_TRUE(platform::fileio::createDirectories(rootOnly, 0700));
  ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
  const plomartest::AccountIds ownerIds{owner->uid(), owner->gid()};
  std::string error;
  ASSERT_TRUE(plomartest::runAsAccount(
      ownerIds,
      {{plomartest::AccountStep::Kind::Link, linkedDisk + "/" + local + "/svc/pc1", rootOnly, 0},
       {plomartest::AccountStep::Kind::Link, linkedDisk + "/" + local + "/svc/Alice's Mac", rootOnly, 0}},
      &error))
      << error;

  struct Road {
    const char* name;
    std::function<std::string(const std::string&)> backUp;
    const char* computer;  // the computer's folder on the drive
  };
  const Road roads[] = {
      {"older-style local job", [&](const std::string& d) { return olderStyleBackup(d); }, "pc1"},
      {"live-walk manager", [&](const std::string& d) { return liveWalkBackup(d); }, "Alice's Mac"},
  };
  struct Case {
    const char* name;
    std::string drive;
    std::string watched;  // a folder where nothing may appear
  };
  const Case refused[] = {
      {"the boot volume", "/", "/" + local},
      {"another account's drive", othersDisk, othersDisk},
      {"a link below the mount point to a root-only folder", linkedDisk, rootOnly},
  };
  ASSERT_TRUE(start());
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", "svc"}, {"profileName", profile}})));
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    for (const Case& c : refused) {
      SCOPED_TRACE(c.name);
      const std::vector<std::string> before = entriesBelow(c.watched);
      EXPECT_EQ(road.backUp(c.drive), "Failed") << trace();
      ASSERT_TRUE(waitUntilNoJobs()) << trace();
      EXPECT_EQ(entriesBelow(c.watched), before);
    }
    // The account's own drive: the files arrive, and they are the account's.
    const std::string folder = disk + "/" + local + "/svc/" + road.computer;
    ASSERT_EQ(road.backUp(disk), "Success") << lastEnd << trace();
    ASSERT_TRUE(waitUntilNoJobs()) << trace();
    const std::vector<std::string> stored = entriesBelow(folder);
    EXPECT_FALSE(stored.empty());
    for (const std::string& entry : stored) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.c_str(), &st), 0) << entry;
      EXPECT_EQ(st.st_uid, owner->uid()) << entry;
    }
  }
}

}  // namespace
