// Restores from a local backup drive through the real daemon program: the fake desktop
// application backs a tree up to a mounted memory file system, changes and deletes files, backs
// up again, and then asks for restores from that drive the way a dashboard does. The daemon looks
// the items up in the drive's destination index and the engine stand-in copies them back. What
// arrives must equal what was backed up in names, contents and modification times. Needs root
// (the daemon's own rule) and the right to mount.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "testing/backup/LiveWalkTestSupport.h"
#include "testing/backup/LocalDiskDaemonFixture.h"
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
namespace fs = std::filesystem;
namespace text = platform::text;
using platform::Value;
using plomartest::FakePeer;

using Stored = plomartest::StoredFile;
using plomartest::treeOf;

void setTime(const std::string& path, std::int64_t mtime) {
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

Value entries(std::initializer_list<std::pair<std::string, std::string>> items) {
  Value v = Value::array();
  for (const auto& [name, type] : items) v.push_back(Value::dictionary({{"FileName", name}, {"FileType", type}, {"fileSize", "1"}}));
  return v;
}

class LocalRestoreDaemon : public livewalktest::LocalDiskDaemonTest {
 protected:
  void SetUp() override { setUpDisk("localrestore-test-pass"); }

  std::optional<Value> run(const Value& request) { return app.runOperation(request, kWait); }

  std::optional<Value> backUp() {
    return run(localBackupRequest());
  }

  std::optional<Value> restore(int detailed, Value data) {
    if (!data.contains("localBackupDestination")) data.set("localBackupDestination", disk);
    return run(Value::dictionary({{"userName", "svc"},
                                  {"profileName", "alice"},
                                  {"operationType", 3},
                                  {"operationDetailedType", detailed},
                                  {"operationStartType", 0},
                                  {"serverType", 0},
                                  {"actionType", 0},
                                  {"operationData", data}}));
  }

  std::string index() const { return text::format(keys.value("LDBLocalFolder"), {disk, "svc"}) + "/svc.hvenc"; }

  // Waits until the destination index answers `sql` with `want` (it is written once a backup ends).
  std::string waitForIndex(const std::string& sql, const std::string& want) {
    std::string got;
    for (auto deadline = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      SQLConnection db(index());
      if (platform::fileio::exists(index()) && db.open()) {
        SQLResultSet rs = db.executeQuery(sql);
        if (rs.next()) got = rs.stringForColumnIndex(0);
      }
      if (got == want) break;
    }
    return got;
  }

  std::string trace() const {
    return platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("") + "\n--- daemon ---\n" +
           platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
  }

};

TEST_F(LocalRestoreDaemon, TheWholeSetAFolderAnOlderVersionAndADeletedFileComeBackFromTheDrive) {
  std::map<std::string, std::string> tree = livewalktest::makeTree(src, 3, 70000);
  std::int64_t when = 1600000000;
  for (const auto& [path, content] : tree) setTime(path, when += 100);
  ASSERT_TRUE(start());
  std::optional<Value> done = backUp();
  ASSERT_TRUE(done) << trace();
  ASSERT_EQ((*done)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*done);
  ASSERT_EQ(waitForIndex("SELECT count(*) FROM hvfile", std::to_string(tree.size())), std::to_string(tree.size())) << trace();

  // What the first backup stored, relative to the source folder.
  const std::map<std::string, Stored> first = treeOf(src);
  ASSERT_EQ(first.size(), tree.size());
  const std::string changed = "a.txt", deleted = "brackets]]/x]].txt";
  ASSERT_TRUE(plomartest::writeWholeFile(src + "/" + changed, "lower, changed\n"));
  setTime(src + "/" + changed, 1700000000);
  ASSERT_TRUE(fs::remove(src + "/" + deleted));
  done = backUp();
  ASSERT_TRUE(done) << trace();
  ASSERT_EQ((*done)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*done);
  // The changed file is the drive's second version of it.
  ASSERT_EQ(waitForIndex("SELECT FILE_OR_FOLDER FROM hvfile WHERE NAME = '''a.txt'''", "2"), "2") << trace();
  const std::map<std::string, Stored> second = treeOf(src);

  // The drive keeps what the last backup saw and the deleted file.
  std::map<std::string, Stored> onDrive = second;
  onDrive[deleted] = first.at(deleted);
  auto below = [](const std::map<std::string, Stored>& t, const std::string& folder) {
    std::map<std::string, Stored> out;
    for (const auto& [k, v] : t)
      if (text::startsWith(k, folder + "/")) out[k] = v;
    return out;
  };
  // The dashboard names items as the destination index shows them, below the computer's folder.
  const std::string set = "/Alice's Mac" + src;
  const std::string folder = "with space";
  // A search hit names the stored copy of a file, which a restore of one stored version takes.
  std::string storedCopy;
  {
    SQLConnection db(index());
    ASSERT_TRUE(db.open());
    SQLResultSet rs = db.executeQuery("SELECT FOLDER_ID, ENC_NAME FROM hvfile WHERE NAME = ?", {"'" + changed + "'"});
    ASSERT_TRUE(rs.next());
    storedCopy = "/" + rs.stringForColumnIndex(0) + "/" + rs.stringForColumnIndex(1);
  }
  struct Case {
    const char* name;
    int detailed;
    Value data;
    std::map<std::string, Stored> expected;
    // Where the items come back inside the new folder: below their full source path, or by
    // their name alone for one stored version.
    std::string root;
  };
  std::vector<Case> cases = {
      {"the whole set", 10, Value::dictionary({{"restoreSetSize", entries({{set, "Folder"}})}}), onDrive, src},
      {"one folder", 10, Value::dictionary({{"restoreSetSize", entries({{set + "/" + folder, "Folder"}})}}),
       below(onDrive, folder), src},
      {"an older version of one file", 6,
       Value::dictionary({{"versionForRestore", 1}, {"restoreSetSize", entries({{set + "/" + changed, "File"}})}}),
       {{changed, first.at(changed)}}, src},
      {"a deleted file", 10, Value::dictionary({{"restoreSetSize", entries({{set + "/" + deleted, "File"}})}}),
       {{deleted, first.at(deleted)}}, src},
      {"one stored version of one file", 6,
       Value::dictionary({{"versionRestoreType", 1},
                          {"versionForRestore", 1},
                          {"versionRestoreFileName", storedCopy},
                          {"OVersionRestoreFileSizeInBytes", static_cast<std::int64_t>(first.at(changed).content.size())}}),
       {{changed, first.at(changed)}}, ""},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.expected.empty());
    const std::string target = home + "/Restored-" + std::to_string(n++);
    c.data.set("restoreLocation", target);
    std::optional<Value> end = restore(c.detailed, c.data);
    ASSERT_TRUE(end) << trace();
    EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*end) << trace();
    EXPECT_EQ((*end)["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(),
              static_cast<std::int64_t>(c.expected.size()))
        << platform::json::serialize(*end);
    EXPECT_EQ(treeOf(target + c.root), c.expected) << trace();
    std::map<std::string, Stored> all = treeOf(target);
    EXPECT_EQ(all.size(), c.expected.size()) << "nothing else is written";
  }
}

TEST_F(LocalRestoreDaemon, ARestoreFromADriveThatIsGoneEndsWithAnErrorAndWritesNothing) {
  const std::size_t files = livewalktest::makeTree(src, 0, 1000).size();
  ASSERT_TRUE(start());
  std::optional<Value> done = backUp();
  ASSERT_TRUE(done) << trace();
  ASSERT_EQ((*done)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*done);
  ASSERT_EQ(waitForIndex("SELECT count(*) FROM hvfile", std::to_string(files)), std::to_string(files)) << trace();
  ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0);
  mounted = false;
  const std::string target = home + "/FromDisk";
  const std::string set = "/Alice's Mac" + src;
  // First the drive is unmounted and its empty folder stays; then the folder goes too.
  for (const auto& [folderLeft, reason] : {std::pair<bool, const char*>{true, "Unable to read the backup index of the selected disk"},
                                           {false, "selected disk for local restore was ejected"}}) {
    if (!folderLeft) {
      ASSERT_TRUE(fs::remove(disk));
    }
    for (const Value& items : {entries({{set, "Folder"}}), entries({{set + "/a.txt", "File"}})}) {
      SCOPED_TRACE(std::string(folderLeft ? "folder left: " : "folder gone: ") + platform::json::serialize(items));
      std::optional<Value> end = restore(10, Value::dictionary({{"restoreLocation", target}, {"restoreSetSize", items}}));
      ASSERT_TRUE(end) << trace();
      EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 1) << platform::json::serialize(*end);
      EXPECT_NE(platform::json::serialize(*end).find(reason), std::string::npos) << platform::json::serialize(*end);
      EXPECT_EQ(treeOf(target), (std::map<std::string, Stored>{}));
      // Nothing is made where the drive was.
      EXPECT_EQ(fs::exists(disk), folderLeft);
      if (folderLeft) {
        EXPECT_TRUE(fs::is_empty(disk));
      }
    }
  }
}

// A drive folder the account may read but that holds no backup index, mounted or a plain folder
// of the root file system: the restore ends with the reason and writes nothing.
TEST_F(LocalRestoreDaemon, ARestoreFromAReadableDriveFolderWithoutAnIndexEndsWithTheReason) {
  livewalktest::makeTree(src, 0, 1000);
  const std::string plain = keys.mediaRoot() + "/NoIndexHere";
  fs::create_directories(plain);
  ASSERT_TRUE(start());
  const std::string target = home + "/FromDisk";
  const std::string set = "/Alice's Mac" + src;
  for (const std::string& drive : {disk, plain}) {
    for (const Value& items : {entries({{set, "Folder"}}), entries({{set + "/a.txt", "File"}})}) {
      SCOPED_TRACE(drive + " " + platform::json::serialize(items));
      std::optional<Value> end = restore(10, Value::dictionary({{"restoreLocation", target},
                                                                {"restoreSetSize", items},
                                                                {"localBackupDestination", drive}}));
      ASSERT_TRUE(end) << trace();
      EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 1) << platform::json::serialize(*end);
      EXPECT_NE(platform::json::serialize(*end).find("Unable to read the backup index of the selected disk"),
                std::string::npos)
          << platform::json::serialize(*end);
      EXPECT_EQ(treeOf(target), (std::map<std::string, Stored>{}));
    }
  }
}

}  // namespace
