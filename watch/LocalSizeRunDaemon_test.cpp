// The local backup set's size run through the real daemon: the desktop application asks for the
// sizes of its local set (flag file and size table in the profile's home); the daemon's size
// check measures them as the profile's account would read them and, when the chosen drive is a
// FAT32 volume, counts a file it cannot hold as nothing.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Value.h"
#include "testing/AccountFiles.h"
#include "testing/DaemonProcess.h"
#include "testing/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr std::int64_t kFourGiB = 4294967296LL;

class LocalSizeRunThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  void TearDown() override {
    OnlineBackupThroughTheDaemon::TearDown();
    if (!fatDrive.empty()) ::umount2(fatDrive.c_str(), MNT_DETACH);
  }

  // A FAT32 volume below the media root; empty when this machine cannot make one.
  std::string mountFat() {
    if (std::system("command -v mkfs.vfat >/dev/null 2>&1") != 0) return {};
    if (platform::fileio::readFile("/proc/filesystems").value_or("").find("\tvfat\n") == std::string::npos) return {};
    const std::string image = keys.path("fat.img");
    {
      const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, 40 << 20) != 0) return {};
      ::close(fd);
    }
    if (std::system(("mkfs.vfat -F 32 '" + image + "' >/dev/null 2>&1").c_str()) != 0) return {};
    const std::string at = keys.mediaRoot() + "/FATDRIVE";
    fs::create_directories(at);
    if (std::system(("mount -o loop '" + image + "' '" + at + "' >/dev/null 2>&1").c_str()) != 0) return {};
    fatDrive = at;
    return at;
  }

  // The sizes the run wrote, by entry; waits until every entry has one.
  Value sizesOnceMeasured(const std::vector<std::string>& entries) {
    const std::string detailed = userFilePath("NewLocalBackupsetSizePath");
    Value got;
    for (auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
      got = platform::plist::readFile(detailed).value_or(Value());
      bool all = got.isDictionary();
      for (const std::string& e : entries) all = all && got[e].isDictionary();
      if (all) break;
    }
    return got;
  }

  std::string fatDrive;
};

// Where no FAT32 volume can be made, the drive is a folder of another file system and the huge
// file counts whole.
TEST_F(LocalSizeRunThroughTheDaemon, EntriesAreMeasuredAsTheAccountReadsThemAndAFat32DriveCountsAHugeFileAsNothing) {
  std::string drive = mountFat();
  const bool fat = !drive.empty();
  if (!fat) {
    drive = keys.mediaRoot() + "/PlainDrive";
    fs::create_directories(drive);
  }
  const std::string huge = tree + "/disk image.bin", small = tree + "/notes.txt", secret = tree + "/root only.txt";
  fs::create_directories(tree);
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kFourGiB + 10), 0);  // sparse
    ::close(fd);
  }
  ASSERT_TRUE(plomartest::writeWholeFile(small, "12345"));
  ASSERT_TRUE(plomartest::writeWholeFile(secret, "only root reads this"));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);  // root's, in the account's folder
  // What the desktop application keeps: the chosen drive, the local set's table and the request.
  ASSERT_TRUE(plomartest::writeAccountFile(home, userFilePath("DestinationDrivePath"), drive));
  writeUserFile("LocalBackupsetSizePath", Value::dictionary({{huge, "--"}, {small, "--"}, {secret, "--"}}));
  const std::string flag = platform::text::format(keys.value("LocalBackupsetSizeFlagPath"), {profile});
  fs::create_directories(fs::path(flag).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(flag, user));

  const std::map<std::string, std::string> console = plomartest::accountAtTheConsole(keys, profile);
  ASSERT_FALSE(console.empty());
  ASSERT_NO_FATAL_FAILURE(launch(console));
  const Value sizes = sizesOnceMeasured({huge, small, secret});
  ASSERT_TRUE(sizes.isDictionary()) << trace("DaemonTraceFilePath");
  EXPECT_EQ(sizes[huge]["fileSize"].toInt(), fat ? 0 : kFourGiB + 10) << (fat ? "a FAT32 drive cannot hold it" : "");
  EXPECT_EQ(sizes[huge]["fileCount"].toInt(), fat ? 0 : 1);
  EXPECT_EQ(sizes[small]["fileSize"].toInt(), 5);
  EXPECT_EQ(sizes[small]["fileCount"].toInt(), 1);
  EXPECT_TRUE(sizes[small]["fileStatus"].toBool());
  EXPECT_FALSE(sizes[secret]["fileStatus"].toBool()) << "the account cannot read it";
}

}  // namespace
