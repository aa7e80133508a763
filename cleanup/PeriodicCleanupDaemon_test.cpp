// Periodic cleanup through the real daemon program: a deduplicating account backs up, through the
// daemon and engine-sim, a home folder, a memory file system mounted inside it while the daemon
// runs, and folders on two memory file systems mounted outside the media roots. Two volumes are
// unmounted before any cleanup run saw them; one file is deleted from the home folder and one
// from the volume that stays mounted. The daemon's own cleanup runs (made frequent through the
// key table) delete those two files' server copies and nothing of the unmounted volumes.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLResultSet.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using namespace std::chrono_literals;
using onlinebackuptest::kWait;
using platform::Value;
namespace fs = std::filesystem;

class PeriodicCleanupThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  void TearDown() override {
    OnlineBackupThroughTheDaemon::TearDown();
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  bool mountTmpfs(const std::string& at) {
    fs::create_directories(at);
    if (::mount("plomar-test", at.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) return false;
    mounted.push_back(at);
    return true;
  }
  bool unmount(const std::string& at) {
    if (::umount2(at.c_str(), 0) != 0) return false;
    std::erase(mounted, at);
    return true;
  }

  static void put(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "content of " << path;
  }

  // Whether the engine stand-in holds a live copy of a local file: in the device's folder of the
  // computer (deleted copies go to its trash).
  bool stored(const std::string& local) const {
    std::error_code ec;
    for (const auto& computer : fs::directory_iterator(store + "/" + user + "/device-DEVICE-0001/home", ec))
      if (fs::is_regular_file(computer.path().string() + local)) return true;
    return false;
  }

  // Lines of the daemon trace that end a cleanup run of this profile.
  std::size_t cleanupRunsEnded() const {
    const std::string t = trace("DaemonTraceFilePath");
    const std::string line = "End  of periodic cleanup for user: " + user + " profile: " + profile;
    std::size_t n = 0;
    for (std::size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + line.size())) ++n;
    return n;
  }

  // A deduplicating account's backup: the walk and its checksums first, then the upload.
  void backUpWhenWalked(const std::vector<std::string>& names) {
    ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user}, {"Profile", profile}})));
    std::string sql = "SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != '' AND NAME IN (";
    for (std::size_t i = 0; i < names.size(); ++i) sql += (i ? ",'''" : "'''") + names[i] + "'''";
    sql += ")";
    const std::string db = home + "/.local/share/plomar/users/" + user + "/ldb-new/" + user + ".hv";
    auto walked = [&] {
      SQLConnection c(db);
      if (!fs::exists(db) || !c.openWithOutKey()) return false;
      SQLResultSet rs = c.executeQuery(sql, {});
      return rs.next() && rs.longLongIntForColumnIndex(0) == static_cast<long long>(names.size());
    };
    for (auto deadline = std::chrono::steady_clock::now() + kWait; !walked() && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(walked()) << traces();
    const Value done = backup(1);
    ASSERT_EQ(done["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(done) << traces();
  }

  std::vector<std::string> mounted;
};

TEST_F(PeriodicCleanupThroughTheDaemon, UnmountedVolumesKeepTheirServerCopiesAndAFileDeletedFromAMountedOneIsCleanedUp) {
  // The backup walk stays on one file system: a volume inside a backed-up folder is an entry of
  // its own. Its mount folder first holds a file of the outer file system, backed up too.
  const std::string inner = tree + "/inner";
  const std::string volume = keys.path("mnt/vol");
  const std::string staying = keys.path("mnt/staying");
  if (!mountTmpfs(volume) || !mountTmpfs(staying)) GTEST_SKIP() << "a memory file system cannot be mounted here";
  const std::string docs = volume + "/docs";
  const std::string papers = staying + "/papers";
  const std::vector<std::string> present = {tree + "/kept.txt", inner + "/old.txt", papers + "/c.txt"};
  const std::vector<std::string> onVolumes = {docs + "/a.txt", docs + "/sub/b.txt", inner + "/x.txt", inner + "/sub/y.txt"};
  const std::vector<std::string> gone = {tree + "/gone.txt", papers + "/sub/lost.txt"};
  for (const std::string& p : present) put(p);
  put(docs + "/a.txt");
  put(docs + "/sub/b.txt");
  for (const std::string& p : gone) put(p);
  writeUserFile("BackupsetPath", Value::array({tree, inner, docs, papers}));
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}, {"1", inner}, {"2", docs}, {"3", papers}}));
  writeUserFile("DeviceInfoPath", Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  const std::string login = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
  fs::create_directories(fs::path(login).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(login, Value::dictionary({{"Username", user}, {"serverName", "127.0.0.1"}})));
  keys.set("PeriodicCleanupFirstRunDelay", "1");
  keys.set("PeriodicCleanupInterval", "1");
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(backUpWhenWalked({"kept.txt", "old.txt", "gone.txt", "a.txt", "b.txt", "c.txt", "lost.txt"}));

  // The inner volume comes while the daemon runs, and goes before any cleanup run.
  ASSERT_TRUE(mountTmpfs(inner));
  put(inner + "/x.txt");
  put(inner + "/sub/y.txt");
  ASSERT_NO_FATAL_FAILURE(backUpWhenWalked({"x.txt", "y.txt"}));
  for (const std::string& p : present) ASSERT_TRUE(stored(p)) << p << traces();
  for (const std::string& p : onVolumes) ASSERT_TRUE(stored(p)) << p << traces();
  for (const std::string& p : gone) ASSERT_TRUE(stored(p)) << p << traces();

  ASSERT_TRUE(unmount(inner));
  ASSERT_TRUE(unmount(volume));
  for (const std::string& p : gone) ASSERT_TRUE(platform::fileio::removeFile(p)) << p;
  // Only now may cleanup run for the account. One run dates what is gone, the next deletes it
  // (after 0 days).
  const std::string settings = platform::text::format(keys.value("ApplicationUserDefault"), {home});
  fs::create_directories(fs::path(settings).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(
      settings, Value::dictionary({{user, Value::dictionary({{"AutomaticSync", true},
                                                             {"mNumberOfDays", 0},
                                                             {"mPercentageOfFiles", 100}})}})));
  for (auto deadline = std::chrono::steady_clock::now() + kWait;
       cleanupRunsEnded() < 2 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  ASSERT_GE(cleanupRunsEnded(), 2u) << traces();

  for (const std::string& p : gone) EXPECT_FALSE(stored(p)) << p << traces();
  for (const std::string& p : present) EXPECT_TRUE(stored(p)) << p << traces();
  for (const std::string& p : onVolumes) EXPECT_TRUE(stored(p)) << p << traces();
}

}  // namespace
