// A local-disk backup through the real daemon, asked for by the desktop application: a tmpfs the
// daemon sees as a mounted drive receives a hostile-name tree in the destination layout, a second
// run copies nothing, and the day file holds one record per run.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "backup/OnlineBackupDaemonTestSupport.h"
#include "logging/ViewLogsXml.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using namespace std::chrono_literals;

class LocalBackupThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  void TearDown() override {
    // The base teardown comes first, so the drive stays in place while it runs. MNT_DETACH then
    // detaches the mount even if something still has it open.
    OnlineBackupThroughTheDaemon::TearDown();
    if (mounted) ::umount2(drive.c_str(), MNT_DETACH);
  }

  // The run's last "Progress" frame of an end state.
  Value localBackup() {
    EXPECT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntLocalBackup"},
                                                                    {"State", "Start"},
                                                                    {"UserName", user},
                                                                    {"Profile", profile},
                                                                    {"DriveName", "Backup1"},
                                                                    {"mpcName", "pc1"}})));
    // The deadline bounds the whole run, while each read waits at most 5 seconds. A quiet spell
    // just starts another round, and frames with other states are passed over.
    const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Value> m = app.readFrameOfType("Progress", 5s);
      if (!m) continue;
      const std::string state = (*m)["State"].asString();
      if (state == "Success" || state == "FailWithError" || state == "Cancel") return *m;
    }
    // This records a failure without leaving the function, as a fatal assertion cannot be used
    // where a value is returned. The null value then reads as an empty "State", which stops the
    // caller at its own check.
    ADD_FAILURE() << "no end; trace:\n" << traces();
    return Value();
  }

  // The day file's records once it holds `n` (the record follows the end frame).
  std::optional<std::vector<LogNode>> waitForRecords(std::size_t n) const {
    const std::string day =
        ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userFilePath("SessionLogsNewFolderPath")), false);
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    std::optional<std::vector<LogNode>> records;
    while (std::chrono::steady_clock::now() < deadline) {
      // The file is read afresh each round. On timeout the last reading is returned, which may
      // hold fewer than n records or be nullopt, so callers check the size where it matters.
      records = ViewLogsXml::readDayFile(day);
      if (records && records->size() >= n) break;
      std::this_thread::sleep_for(50ms);
    }
    return records;
  }

  // The daemon has let the user's jobs go (a request meanwhile would steer the old one).
  bool waitUntilNoJobs() const {
    const std::string jobs = platform::text::standardizePath(keys.value("CurrentJobs"));
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    // A file that cannot be read, or one without an entry for the user, gives size 0 and counts as
    // no jobs.
    while (platform::plist::readFile(jobs).value_or(Value::dictionary())[user].size() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  std::string drive;
  // Set once the mount has succeeded, so that TearDown does not unmount a plain folder.
  bool mounted = false;
};

TEST_F(LocalBackupThroughTheDaemon, AHostileTreeReachesTheDriveOnceAndTheDayFileHoldsBothRuns) {
  // The shapes cover quotes, brackets, a dollar sign, a colon, UTF-8, bytes that are not valid
  // UTF-8, and markup characters. None contains a dot, which the count of stored files relies on.
  static const std::vector<std::string> shapes = {"plain", "it's", "say \"hi\"", "a]]b", "tail]", "$HOME",
                                                  "a:b", "caf\xc3\xa9", "bad\xff\xfe", "<&>"};
  const int count = 5000;
  // Each folder takes 250 files, so 5000 files fill d0 to d19. File 251, for example, goes to d1
  // as "it's_251"; the number keeps names unique where shapes repeat.
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(plomartest::writeWholeFile(tree + "/d" + std::to_string(i / 250) + "/" +
                                               shapes[static_cast<std::size_t>(i) % shapes.size()] + "_" +
                                               std::to_string(i),
                                           "content " + std::to_string(i)));
  }
  writeUserFile("LocalBackupsetPath", Value::array({tree}));
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"Username", user},
                                                           {"Password", "pw"}, {"serverName", "127.0.0.1"},
                                                           {"EncType", "DEFAULT"}}));
  const std::string media = keys.path("media");
  drive = media + "/Backup1";
  fs::create_directories(drive);
  // Mounting needs the right to do so. It happens before the launch, so the drive is already there
  // when the daemon starts.
  ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=256m,mode=0755"), 0);
  mounted = true;
  ASSERT_NO_FATAL_FAILURE(launch({{"PLOMAR_MEDIA_ROOTS", media}}));
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));

  const Value first = localBackup();
  ASSERT_EQ(first["State"].asString(), "Success") << platform::json::serialize(first) << traces();
  EXPECT_EQ(first["data"]["succesFileCount"].asString(), std::to_string(count));
  EXPECT_EQ(first["data"]["failureFileCount"].asString(), "0");
  const std::string dest = drive + "/" + keys.value("ApplicationName") + "Local/" + user + "/pc1";
  // Regular files without a dot in their name are counted, which matches the names made above and
  // leaves out folders and any dotted file beside them.
  std::size_t stored = 0;
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it)
    stored += it->is_regular_file() && it->path().filename().string().find('.') == std::string::npos;
  EXPECT_EQ(stored, static_cast<std::size_t>(count));
  ASSERT_TRUE(waitForRecords(1));
  // Both waits come before the second request: the first run must have written its record and left
  // the job list.
  ASSERT_TRUE(waitUntilNoJobs()) << traces();

  const Value second = localBackup();
  ASSERT_EQ(second["State"].asString(), "Success") << platform::json::serialize(second) << traces();
  // Nothing changed in between, so all 5000 files move from the copied count to the one for files
  // already in place.
  EXPECT_EQ(second["data"]["succesFileCount"].asString(), "0");
  EXPECT_EQ(second["data"]["incSuccessFileCount"].asString(), std::to_string(count));

  const std::optional<std::vector<LogNode>> records = waitForRecords(2);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  // Records stand in run order: the first shows its 5000 files as copied, the second as in sync.
  EXPECT_EQ((*records)[0].files(), std::to_string(count));
  EXPECT_EQ((*records)[1].filesinsync(), std::to_string(count));
  daemon->kill(15);
  daemon->wait(10000ms);
}

}  // namespace
