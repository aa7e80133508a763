// Periodic cleanup and automatic sync over backed-up entries on real mounted memory file systems:
// files deleted from a mounted volume leave the server; a volume that is unmounted, replaced or
// covered by another file system deletes nothing, wherever it was mounted.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "cleanup/AutomaticSync.h"
#include "cleanup/CleanupPaths.h"
#include "testing/cleanup/CleanupTestSupport.h"
#include "cleanup/PeriodicCleanup.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "index_db/NBDatabaseWrapper.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using namespace cleanuptest;
using platform::Value;
using platform::text::format;

enum class Flow { Periodic, Autosync };

class UnmountedVolumeTest : public CleanupTest {
 public:
  void TearDown() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    mounted_.clear();
    CleanupTest::TearDown();
  }

  bool mountTmpfs(const std::string& at) {
    platform::fileio::createDirectories(at, 0755);
    if (::mount("plomar-test", at.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) return false;
    mounted_.push_back(at);
    return true;
  }
  bool bind(const std::string& from, const std::string& at) {
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounted_.push_back(at);
    return true;
  }
  bool unmount(const std::string& at) {
    if (::umount2(at.c_str(), 0) != 0) return false;
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      if (*it == at) {
        mounted_.erase(std::next(it).base());
        break;
      }
    }
    return true;
  }

  // Backs up the files of `entry` for the flow: local files, server copies and the flow's rows.
  void backUpEntry(Flow flow, const std::string& entry, const std::vector<std::string>& names) {
    if (flow == Flow::Autosync) accounts_->kind = 3;  // where the server keeps its copies
    std::vector<std::string> paths;
    for (const std::string& n : names) {
      backUp(entry + "/" + n);
      paths.push_back(entry + "/" + n);
    }
    flow_ = flow;
    if (flow == Flow::Periodic) {
      db_->updateCleanupTableWithFilePaths(paths, kProfile, "Online");
      db_->waitUntilQueuedWorkFinished();
      setBackupSet({entry});
    } else {
      CleanupServices::shared().fileIndexDetails = [](const std::string&) {
        return Value::dictionary({{"Account Type", true},
                                  {"BKPTimestamp", "T1"},
                                  {"ISMultiplePCEnabled", true},
                                  {"MultiplePCName", kMachine}});
      };
      const std::string folder = platform::text::standardizePath(format(HVLocalizedString("LDBFolder"), {kUser}));
      platform::fileio::createDirectories(folder, 0700);
      NBDatabaseWrapper index;
      ASSERT_TRUE(index.initializeDatabaseAtPath(folder, kUser, true));
      for (const std::string& p : paths) {
        ASSERT_TRUE(index.insertRecord({cleanuppaths::windowsForm("/" + kMachine + p, false), "2026/12/20 05:12:39",
                                        10, "NA", "NA", false, "T0", "NA"},
                                       false, true));
      }
      index.unInitializeDatabase();
      const std::string set = format(HVLocalizedString("BackupsetPath"), {home_, kUser});
      platform::fileio::createDirectories(platform::text::deletingLastPathComponent(set), 0700);
      ASSERT_TRUE(platform::plist::writeFile(set, Value::array({entry})));
    }
    setSettings(true, 0, 100);
  }
  void run() {
    if (flow_ == Flow::Periodic) {
      PeriodicCleanup::shared().performPeriodicCleanupOperation();
      db_->waitUntilQueuedWorkFinished();
    } else {
      AutomaticSync::performAutosync(kUser);
    }
  }

  std::vector<std::string> mounted_;
  Flow flow_ = Flow::Periodic;
};

struct Case {
  const char* name;
  bool inMediaRoot;
  bool seenMountedFirst;  // a run after the backup saw the volume mounted
  std::function<void(UnmountedVolumeTest&, const std::string& volume, const std::string& entry)> change;
  std::set<std::string> deletedByPeriodic, deletedByAutosync;
  const char* innerVolume = nullptr;  // a folder of the entry that is a volume of its own when backed up
};

void removeFile(const std::string& p) { ASSERT_TRUE(platform::fileio::removeAll(p)) << p; }

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"a file deleted from the mounted volume", false, true,
       [](UnmountedVolumeTest&, const std::string&, const std::string& e) { removeFile(e + "/a.txt"); },
       {"a.txt"}, {"a.txt"}},
      // Automatic sync leaves out entries on removable media (mounted below a media root).
      {"a file deleted from a volume mounted below a media root", true, true,
       [](UnmountedVolumeTest&, const std::string&, const std::string& e) { removeFile(e + "/a.txt"); },
       {"a.txt"}, {}},
      {"a folder deleted from the mounted volume", false, true,
       [](UnmountedVolumeTest&, const std::string&, const std::string& e) { removeFile(e + "/sub"); },
       {"sub/c.txt"}, {"sub/c.txt"}},
      {"the volume unmounted", false, true,
       [](UnmountedVolumeTest& t, const std::string& v, const std::string&) { ASSERT_TRUE(t.unmount(v)); }, {}, {}},
      {"the volume unmounted below a media root, the partition list still naming it", true, true,
       [](UnmountedVolumeTest& t, const std::string& v, const std::string&) { ASSERT_TRUE(t.unmount(v)); }, {}, {}},
      {"the volume unmounted and its mount folder removed", false, true,
       [](UnmountedVolumeTest& t, const std::string& v, const std::string&) {
         ASSERT_TRUE(t.unmount(v));
         removeFile(v);
       },
       {}, {}},
      {"the volume unmounted before any run saw it", false, false,
       [](UnmountedVolumeTest& t, const std::string& v, const std::string&) { ASSERT_TRUE(t.unmount(v)); }, {}, {}},
      {"another file system mounted on the same path, holding the entry's folder", false, true,
       [](UnmountedVolumeTest& t, const std::string& v, const std::string& e) {
         ASSERT_TRUE(t.unmount(v));
         ASSERT_TRUE(t.mountTmpfs(v));
         ASSERT_TRUE(platform::fileio::createDirectories(e + "/sub", 0755));
       },
       {}, {}},
      {"a folder of another file system bound on the same path", false, true,
       [](UnmountedVolumeTest& t, const std::string& v, const std::string& e) {
         const std::string other = t.keys_->path("other");
         ASSERT_TRUE(t.mountTmpfs(other));
         ASSERT_TRUE(platform::fileio::createDirectories(other + "/tree/" + platform::text::lastPathComponent(e), 0755));
         ASSERT_TRUE(t.unmount(v));
         ASSERT_TRUE(t.bind(other + "/tree", v));
       },
       {}, {}},
      {"a file system mounted over a folder of the entry, a file deleted beside it", false, true,
       [](UnmountedVolumeTest& t, const std::string&, const std::string& e) {
         ASSERT_TRUE(t.mountTmpfs(e + "/sub"));
         removeFile(e + "/a.txt");
       },
       {"a.txt"}, {"a.txt"}},
      {"a volume inside the entry backed up and unmounted before any run saw it", false, false,
       [](UnmountedVolumeTest& t, const std::string&, const std::string& e) { ASSERT_TRUE(t.unmount(e + "/sub")); },
       {}, {}, "sub"},
      {"a volume inside the entry unmounted after a run saw it", false, true,
       [](UnmountedVolumeTest& t, const std::string&, const std::string& e) { ASSERT_TRUE(t.unmount(e + "/sub")); },
       {}, {}, "sub"},
      {"a file deleted from a volume inside the entry", false, true,
       [](UnmountedVolumeTest&, const std::string&, const std::string& e) { removeFile(e + "/sub/c.txt"); },
       {"sub/c.txt"}, {"sub/c.txt"}, "sub"},
  };
  return all;
}

void runCases(UnmountedVolumeTest& t, Flow flow) {
  const std::vector<std::string> names = {"a.txt", "b.txt", "sub/c.txt"};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    t.TearDown();
    t.SetUp();
    const std::string volume = c.inMediaRoot ? t.keys_->mediaRoot() + "/vol" : t.keys_->path("mnt/vol");
    if (!t.mountTmpfs(volume)) GTEST_SKIP() << "a memory file system cannot be mounted here";
    // A memory file system is no disk partition: the partition list and the database's volume
    // test name it as they would a disk.
    if (c.inMediaRoot) {
      t.mountPoints_.push_back(volume);
      t.accounts_->mounted.insert(volume);
    }
    const std::string entry = volume + "/docs";
    if (c.innerVolume && !t.mountTmpfs(entry + "/" + c.innerVolume)) GTEST_SKIP() << "no second memory file system";
    ASSERT_NO_FATAL_FAILURE(t.backUpEntry(flow, entry, names));
    // What the daemon's mount watcher does while a backup runs.
    ASSERT_TRUE(HVUtility::recordMountPointsSeen());
    if (c.seenMountedFirst) t.run();
    ASSERT_NO_FATAL_FAILURE(c.change(t, volume, entry));
    t.run();  // dates what is gone
    t.run();  // deletes it (0 days)
    std::set<std::string> deleted;
    for (const std::string& n : names)
      if (!platform::fileio::exists(t.serverCopy(entry + "/" + n))) deleted.insert(n);
    EXPECT_EQ(deleted, flow == Flow::Periodic ? c.deletedByPeriodic : c.deletedByAutosync);
  }
}

TEST_F(UnmountedVolumeTest, PeriodicCleanupDeletesOnlyWhatIsGoneFromTheFileSystemItWasBackedUpFrom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  runCases(*this, Flow::Periodic);
}

TEST_F(UnmountedVolumeTest, AutomaticSyncDeletesOnlyWhatIsGoneFromTheFileSystemItWasBackedUpFrom) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  runCases(*this, Flow::Autosync);
}

TEST_F(UnmountedVolumeTest, FilesCopiedToWhereTheirVolumeWasMountedAreCleanedThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::vector<std::string> names = {"a.txt", "b.txt", "sub/c.txt"};
  for (Flow flow : {Flow::Periodic, Flow::Autosync}) {
    SCOPED_TRACE(flow == Flow::Periodic ? "periodic cleanup" : "automatic sync");
    TearDown();
    SetUp();
    const std::string volume = keys_->path("mnt/vol");
    if (!mountTmpfs(volume)) GTEST_SKIP() << "a memory file system cannot be mounted here";
    const std::string entry = volume + "/docs";
    ASSERT_NO_FATAL_FAILURE(backUpEntry(flow, entry, names));
    run();
    ASSERT_TRUE(unmount(volume));
    for (const std::string& n : names) {
      ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(entry + "/" + n), 0755));
      ASSERT_TRUE(platform::fileio::atomicWrite(entry + "/" + n, "copied"));
    }
    run();  // every file is there, on the file system below the mount folder
    ASSERT_TRUE(platform::fileio::removeFile(entry + "/a.txt"));
    run();
    run();
    EXPECT_FALSE(platform::fileio::exists(serverCopy(entry + "/a.txt")));
    EXPECT_TRUE(platform::fileio::exists(serverCopy(entry + "/b.txt")));
    EXPECT_TRUE(platform::fileio::exists(serverCopy(entry + "/sub/c.txt")));
  }
}

TEST_F(UnmountedVolumeTest, TheRecordOfAVolumeKeepsItsNamesAsBytesFromRunToRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string volume = keys_->path("mnt/vol\xff");
  if (!mountTmpfs(volume)) GTEST_SKIP() << "a memory file system cannot be mounted here";
  const std::string entry = volume + "/d\xfe\x01";
  ASSERT_TRUE(platform::fileio::createDirectories(entry, 0755));
  for (const char* n : {"/kept", "/gone"}) ASSERT_TRUE(platform::fileio::atomicWrite(entry + n, "x"));
  const std::string record = keys_->path("record");
  {
    auto run = cleanuppaths::BackedUpVolumes::load(record);
    run.notePresent(entry + "/kept", entry);
    run.notePresent(entry + "/gone", entry);
    ASSERT_TRUE(run.save());
  }
  ASSERT_TRUE(platform::fileio::removeFile(entry + "/gone"));
  {
    // No file present in this run: only the record says where the entry's files were.
    auto run = cleanuppaths::BackedUpVolumes::load(record);
    EXPECT_EQ(run.confirmMissing(entry + "/gone", entry + "/"), cleanuppaths::LocalState::Missing);
    ASSERT_TRUE(run.save());
  }
  ASSERT_TRUE(unmount(volume));
  auto run = cleanuppaths::BackedUpVolumes::load(record);
  EXPECT_EQ(run.confirmMissing(entry + "/gone", entry), cleanuppaths::LocalState::Unknown);
  EXPECT_EQ(run.confirmMissing(entry + "/kept", entry), cleanuppaths::LocalState::Unknown);
}

}  // namespace

namespace {

TEST_F(UnmountedVolumeTest, AMountPointLetGoHoldsFilesBackAgainOnceAFileSystemIsMountedThereAnew) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string entry = keys_->path("folder");
  const std::string inner = entry + "/inner";
  if (!mountTmpfs(inner)) GTEST_SKIP() << "a memory file system cannot be mounted here";
  ASSERT_TRUE(HVUtility::recordMountPointsSeen());
  ASSERT_TRUE(unmount(inner));
  // Below the mount folder, on the outer file system: one backed-up file there, one gone.
  ASSERT_TRUE(platform::fileio::atomicWrite(inner + "/kept", "x"));
  const std::string record = keys_->path("record");
  auto runOnce = [&](bool gonePresentToo) {
    auto run = cleanuppaths::BackedUpVolumes::load(record);
    run.notePresent(inner + "/kept", entry);
    cleanuppaths::LocalState state = gonePresentToo ? cleanuppaths::LocalState::Present
                                                    : run.confirmMissing(inner + "/gone", entry);
    EXPECT_TRUE(run.save());
    return state;
  };
  EXPECT_EQ(runOnce(false), cleanuppaths::LocalState::Unknown);  // a file missing there holds the point
  runOnce(true);                                                  // all there: the point is let go
  EXPECT_EQ(runOnce(false), cleanuppaths::LocalState::Missing);
  ASSERT_TRUE(mountTmpfs(inner));
  ASSERT_TRUE(HVUtility::recordMountPointsSeen());
  ASSERT_TRUE(unmount(inner));
  EXPECT_EQ(runOnce(false), cleanuppaths::LocalState::Unknown);
}

TEST_F(UnmountedVolumeTest, AnUnreadableRecordOfMountPointsSeenMakesNoFileGone) {
  const std::string entry = keys_->path("folder");
  ASSERT_TRUE(platform::fileio::createDirectories(entry, 0755));
  ASSERT_TRUE(platform::fileio::atomicWrite(entry + "/kept", "x"));
  const std::string record = keys_->path("record");
  auto missing = [&] {
    auto run = cleanuppaths::BackedUpVolumes::load(record);
    run.notePresent(entry + "/kept", entry);
    return run.confirmMissing(entry + "/gone", entry);
  };
  ASSERT_EQ(missing(), cleanuppaths::LocalState::Missing);
  ASSERT_TRUE(platform::fileio::atomicWrite(platform::text::standardizePath(HVLocalizedString("MountPointsSeenFile")),
                                            std::string("not a record", 12)));
  EXPECT_EQ(missing(), cleanuppaths::LocalState::Unknown);
}

}  // namespace
