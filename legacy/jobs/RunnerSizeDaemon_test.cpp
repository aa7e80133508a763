// A local job of the in-daemon runner sizes its set through the real daemon: the daemon's size
// calculator measures each entry the account's exclusions keep as the profile's account reads it,
// and its results land in the local set's size files in the profile's home, the account's own,
// where the dashboard's store reads them. A FAT32 drive (where this machine can make one) counts a
// file it cannot hold as nothing.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "legacy/core/ScriptingEntry.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "schedule/SchedulesArchive.h"
#include "testing/legacy/RunnerDaemonTestSupport.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"
#include "testing/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr std::int64_t kFourGiB = 4294967296LL;

class RunnerSizeRunThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  RunnerSizeRunThroughTheDaemon() : RunnerThroughTheDaemonTest("alice", 180s) {}

  void SetUp() override {
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
    drive = mountFat();
    fat = !drive.empty();
    if (!fat) {
      drive = keys.mediaRoot() + "/Backup1";
      fs::create_directories(drive);
      ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, accountDrive("32m").c_str()), 0) << std::strerror(errno);
      mounted = drive;
    }
    ASSERT_TRUE(plomartest::writeAccountFile(home, userPath("DestinationDrivePath"), drive, 0644));
    ASSERT_TRUE(plomartest::writeAccountFile(home, userPath("DestinationDrivePermissionCheck"), "", 0644));
  }

  void TearDown() override {
    RunnerThroughTheDaemonTest::TearDown();
    if (!mounted.empty()) ::umount2(mounted.c_str(), MNT_DETACH);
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
    mounted = at;
    return at;
  }

  // A local item due now, and the daemon with the profile at the console.
  void runLocalJob() {
    NuberoScheduleItem item;
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.frequency = NuberoScheduleItem::kDaily;
    item.backupType = NuberoScheduleItem::kLocalBackup;
    item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
    ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
    ASSERT_NO_FATAL_FAILURE(launch(profileAtTheConsole()));
  }

  // The local set's detailed size file once every entry has its result.
  Value sizesOnceMeasured(const std::vector<std::string>& entries) {
    const std::string detailed = userPath("NewLocalBackupsetSizePath");
    Value got;
    waitFor([&] {
      got = platform::plist::readFile(detailed).value_or(Value());
      bool all = got.isDictionary();
      for (const std::string& e : entries) all = all && got[e].isDictionary();
      return all;
    });
    return got;
  }

  std::string drive, mounted;
  bool fat = false;
};

TEST_F(RunnerSizeRunThroughTheDaemon, ALocalJobSizesItsSetAsTheAccountReadsItIntoTheAccountsOwnSizeFiles) {
  const std::string folder = tree, secret = home + "/root only.txt", skipped = home + "/Skipped";
  const std::string huge = home + "/disk image.bin";
  // The account's own files, and one of root's in its home.
  ASSERT_TRUE(plomartest::writeAccountFile(home, folder + "/a.txt", "12345"));
  ASSERT_TRUE(plomartest::writeAccountFile(home, folder + "/sub/b.txt", "1234567"));
  ASSERT_TRUE(plomartest::writeAccountFile(home, skipped + "/c.txt", "never measured"));
  ASSERT_TRUE(plomartest::writeWholeFile(secret, "only root reads this"));
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  std::vector<Value> set = {Value(folder), Value(secret), Value(skipped)};
  if (fat) {
    // Only a FAT32 drive keeps the engines away from it: elsewhere it would be copied whole.
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kFourGiB + 10), 0);  // sparse
    ::close(fd);
    set.push_back(Value(huge));
  }
  writeFile(userPath("BackupsetPath"), Value(platform::Array(set)));
  // The account's own exclusion of one entry, as the desktop application keeps it.
  writeFile(platform::text::format(keys.value("ApplicationUserDefault"), {home}),
            Value::dictionary({{user, Value::dictionary({{"User specified Exclusion",
                                                          Value::dictionary({{skipped, true}})}})}}));
  // The local set's plain table, as the desktop application leaves it before the sizes are known.
  Value plain = Value::dictionary({{folder, "--"}, {secret, "--"}, {skipped, "--"}});
  if (fat) plain.set(huge, "--");
  writeFile(userPath("LocalBackupsetSizePath"), plain);

  ASSERT_NO_FATAL_FAILURE(runLocalJob());
  std::vector<std::string> measured = {folder, secret};
  if (fat) measured.push_back(huge);
  const Value sizes = sizesOnceMeasured(measured);
  ASSERT_TRUE(sizes.isDictionary()) << trace("DaemonTraceFilePath") << trace("ScheduleTraceFilePath");
  EXPECT_EQ(sizes[folder]["fileSize"].toInt(), 12);
  EXPECT_EQ(sizes[folder]["fileCount"].toInt(), 0) << "a folder's files are not counted";
  EXPECT_TRUE(sizes[folder]["fileStatus"].toBool());
  EXPECT_EQ(sizes[secret]["fileSize"].toInt(), 20);
  EXPECT_EQ(sizes[secret]["fileCount"].toInt(), 1);
  EXPECT_FALSE(sizes[secret]["fileStatus"].toBool()) << "the account cannot read it";
  EXPECT_FALSE(sizes.contains(skipped)) << "an excluded entry is not measured";
  if (fat) {
    EXPECT_EQ(sizes[huge]["fileSize"].toInt(), 0) << "a FAT32 drive cannot hold it";
    EXPECT_EQ(sizes[huge]["fileCount"].toInt(), 0);
  }

  // The plain table took the measured sizes and kept the excluded entry's mark. The run writes it
  // just after the detailed table.
  Value table;
  waitFor([&] {
    table = platform::plist::readFile(userPath("LocalBackupsetSizePath")).value_or(Value());
    return table[folder].toString() != "--";
  });
  EXPECT_EQ(table[folder].toString(), "12");
  EXPECT_EQ(table[secret].toString(), "20");
  EXPECT_EQ(table[skipped].toString(), "--");

  // Both files are the account's own: the new one readable by all and writable by it only, the
  // application's table with the mode the application gave it.
  struct stat owner{}, file{};
  ASSERT_EQ(::stat(home.c_str(), &owner), 0);
  for (const auto& [key, mode] : {std::pair<const char*, unsigned>{"NewLocalBackupsetSizePath", 0644},
                                  std::pair<const char*, unsigned>{"LocalBackupsetSizePath", 0600}}) {
    ASSERT_EQ(::lstat(userPath(key).c_str(), &file), 0) << key;
    EXPECT_TRUE(S_ISREG(file.st_mode)) << key;
    EXPECT_EQ(file.st_uid, owner.st_uid) << key;
    EXPECT_EQ(file.st_mode & 07777, mode) << key;
  }

  // What the dashboard's store answers for the local set from those files.
  remote::persistentStorageReadWrite store;
  const Value entries = store.getBackupSetSizeDetailsForBackupType("LocalBackupSet", profile, user, false);
  std::map<std::string, std::pair<std::string, std::string>> shown;
  for (const Value& e : entries.asArray()) shown[e["path"].asString()] = {e["size"].asString(), e["count"].asString()};
  EXPECT_EQ(shown[folder + "/"], std::make_pair(std::string("12"), std::string("0"))) << platform::json::serialize(entries);
  EXPECT_EQ(shown[secret], std::make_pair(std::string("20"), std::string("1"))) << platform::json::serialize(entries);
}

// A job cancelled while its size run walks a large folder stops that run: the folder's size,
// never reached whole, is not reported (uncancelled, the walk's pauses would end it within
// seconds).
TEST_F(RunnerSizeRunThroughTheDaemon, ACancelledJobStopsItsSizeRunBeforeTheFolderItWalksIsReported) {
  constexpr int kFiles = 6000;  // the walk pauses a second after every 501 items
  const std::string large = tree, small = home + "/Small";
  ASSERT_TRUE(plomartest::writeAccountFile(home, small + "/s.txt", "small"));
  fs::create_directories(large);
  struct stat owner{};
  ASSERT_EQ(::stat(home.c_str(), &owner), 0);
  for (int i = 0; i < kFiles; ++i) {
    const std::string f = large + "/f" + std::to_string(i);
    ASSERT_TRUE(plomartest::writeWholeFile(f, "x"));
    ASSERT_EQ(::lchown(f.c_str(), owner.st_uid, owner.st_gid), 0);  // the account's own files
  }
  ASSERT_EQ(::lchown(large.c_str(), owner.st_uid, owner.st_gid), 0);
  // The last entry is measured first: the small one, then the large folder.
  writeFile(userPath("BackupsetPath"), Value::array({large, small}));
  // The scripting entry, in a folder of root's: the cancel of the in-daemon runner's job.
  const std::string socket = keys.path("scripting/entry.sock");
  fs::create_directories(fs::path(socket).parent_path());
  keys.set("ScriptingSocketPath", socket);
  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.backupType = NuberoScheduleItem::kLocalBackup;
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
  std::map<std::string, std::string> env = profileAtTheConsole();
  env.emplace("ENGINE_SIM_SLOW_MS", "200");
  ASSERT_NO_FATAL_FAILURE(launch(env));

  const std::string detailed = userPath("NewLocalBackupsetSizePath");
  const auto sizes = [&] { return platform::plist::readFile(detailed).value_or(Value()); };
  ASSERT_TRUE(waitFor([&] { return sizes()[small].isDictionary(); })) << trace("DaemonTraceFilePath");
  ASSERT_FALSE(sizes().contains(large)) << "the large folder was measured before the cancel could come";
  ASSERT_TRUE(waitFor([&] { return legacy::ScriptingEntry::send(socket, "cancel") == "ok"; }));
  ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find("ended: ") != std::string::npos; }))
      << trace("ScheduleTraceFilePath");
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Cancelled"), std::string::npos) << trace("ScheduleTraceFilePath");
  std::this_thread::sleep_for(std::chrono::seconds(kFiles / 501 + 4));
  EXPECT_FALSE(sizes().contains(large)) << platform::json::serialize(sizes());
  EXPECT_EQ(sizes()[small]["fileSize"].toInt(), 5);
}

}  // namespace
