// Where the real daemon agrees to back an account's files up: only onto a mounted volume that the
// account itself may write. A real account of group plomar signs in; another real account owns a
// drive of its own; the destinations are real memory file systems mounted for the test. The fake
// desktop application asks for each backup over the local link. Needs root and the right to mount.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "testing/backup/LiveWalkTestSupport.h"
#include "testing/backup/LocalDiskDaemonFixture.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "testing/TestAccount.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr const char* kRefused = "Destination volume has been ejected or lack proper permissions. Please choose another volume.";
constexpr const char* kEmptySet = "There are no items found in the backup set. Please check the contents of the backup set.";

class LocalBackupDestination : public livewalktest::LocalDiskDaemonTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    owner = std::make_unique<plomartest::TestAccount>("o", keys.homeRoot());
    other = std::make_unique<plomartest::TestAccount>("b", keys.homeRoot());
    if (!owner->ready() || !other->ready()) GTEST_SKIP() << "no test accounts can be made here";
    profile = owner->name();
    setUpDisk("local-destination-test-pass");
  }

  void TearDown() override {
    LocalDiskDaemonTest::TearDown();
    for (auto it = extraMounts.rbegin(); it != extraMounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    other.reset();
    owner.reset();
  }

  // A memory file system at `folder` (made first), its root given to `uid`:`gid` with `mode`.
  void mountDisk(const std::string& folder, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_TRUE(platform::fileio::createDirectories(folder, 0755));
    ASSERT_EQ(::mount("plomar-test", folder.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
    extraMounts.push_back(folder);
    ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  }

  std::optional<Value> backUpOnce() {
    if (!app.sendMessage("clientCoreOperation", localBackupRequest())) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Value> m = app.readFrameOfType("operationProgress", 1000ms);
      if (m && (*m)["progressType"].asInt() == 6) return m;
    }
    return std::nullopt;
  }

  static std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    return out;
  }

  std::string trace() const {
    return platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("") + "\n" +
           platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
  }

  std::unique_ptr<plomartest::TestAccount> owner, other;
  std::vector<std::string> extraMounts;
};

TEST_F(LocalBackupDestination, RootBacksUpOnlyOntoAMountedVolumeTheAccountItselfMayWrite) {
  const std::map<std::string, std::string> tree = livewalktest::makeTree(src, 3);
  const std::string rootsDisk = keys.mediaRoot() + "/roots-disk";
  mountDisk(rootsDisk, 0, 0, 0755);
  // Another account's drive where the desktop mounts it, below that account's own folder.
  const std::string othersFolder = keys.mediaRoot() + "/" + other->name();
  ASSERT_TRUE(platform::fileio::createDirectories(othersFolder, 0700));
  ASSERT_EQ(::chown(othersFolder.c_str(), other->uid(), other->gid()), 0);
  const std::string othersDisk = othersFolder + "/drive";
  mountDisk(othersDisk, other->uid(), other->gid(), 0777);
  // A memory file system of the account's own, but in a system folder rather than among the volumes.
  const std::string systemMount = keys.path("run-like");
  mountDisk(systemMount, owner->uid(), owner->gid(), 0755);
  const std::string link = keys.mediaRoot() + "/link-to-disk";
  ASSERT_EQ(::symlink(disk.c_str(), link.c_str()), 0);

  struct Case {
    const char* name;
    std::string destination;
    const char* reason;  // nullptr: the backup runs
  };
  const Case cases[] = {
      {"a disk mounted for root only", rootsDisk, kRefused},
      {"another account's drive", othersDisk, kRefused},
      {"a memory file system in a system folder", systemMount, kRefused},
      {"the boot volume", "/", kRefused},
      {"a link to the account's own disk", link, kRefused},
      {"the account's own disk", disk, nullptr},
  };
  ASSERT_TRUE(start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    userFile("DestinationDrivePath", c.destination + "\n");
    const std::vector<std::string> before = entriesOf(c.destination);
    std::optional<Value> done = backUpOnce();
    ASSERT_TRUE(done) << trace();
    const std::string error = (*done)["operationData"]["statsData"]["errorString"].asString();
    if (c.reason) {
      EXPECT_EQ((*done)["operationData"]["completionStatus"].asInt(), 1) << platform::json::serialize(*done);
      EXPECT_NE(error.find(c.reason), std::string::npos) << platform::json::serialize(*done);
      // Root made nothing there: no destination folder, no index locator.
      EXPECT_EQ(entriesOf(c.destination), before);
    } else {
      EXPECT_EQ((*done)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*done);
      EXPECT_EQ(livewalktest::differences(livewalktest::destinationFiles(disk + "/PlomarLocal/svc/Alice's Mac"),
                                          livewalktest::digests(tree)),
                std::vector<std::string>{});
    }
  }
}

// The start checks of a local backup that come before any engine run: an empty set, and a drive
// that is mounted and the account's but was never confirmed by the desktop application.
TEST_F(LocalBackupDestination, AnEmptySetOrAnUnconfirmedDriveEndsTheBackupBeforeAnyEngineRuns) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* reason;
  };
  const Case cases[] = {
      {"an empty backup set", [&] { userPlist("LocalBackupsetPath", Value::array()); }, kEmptySet},
      {"no permission-check file",
       [&] {
         userPlist("LocalBackupsetPath", Value::array({src}));
         platform::fileio::removeFile(userPath("DestinationDrivePermissionCheck"));
       },
       kRefused},
  };
  livewalktest::makeTree(src, 2);
  ASSERT_TRUE(start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::optional<Value> done = backUpOnce();
    ASSERT_TRUE(done) << trace();
    EXPECT_EQ((*done)["operationData"]["completionStatus"].asInt(), 1) << platform::json::serialize(*done);
    EXPECT_NE((*done)["operationData"]["statsData"]["errorString"].asString().find(c.reason), std::string::npos)
        << platform::json::serialize(*done);
    EXPECT_EQ((*done)["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(), 0);
    EXPECT_EQ(entriesOf(disk), std::vector<std::string>{});
  }
}

}  // namespace
