/*
 * Tests the attribute reader, the list files, the nick names and the upload. The first two work on
 * a real folder tree built by Database and are skipped where user attributes cannot be set. The
 * upload test runs backupFile() with its detached thread, waits for the observer, and then checks
 * the file list and the stored result.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <condition_variable>
#include <mutex>

#include "foundation/accounts/UserDS.h"
#include "media/ClientNBXattrBackupManager.h"
#include "media/NBXattrWrapper.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Sets the attribute on the entry itself, not on a link's target, and passes the value's length so
// that zero bytes survive.
bool setAttr(const std::string& path, const std::string& name, const std::string& value) {
  return ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

platform::Data bytes(const std::string& s) { return platform::Data(s.begin(), s.end()); }

// A Time Machine database folder with two machine folders and a link inside.
struct Database {
  plomartest::TempDir dir{"media-xattr"};
  std::string db = dir / "Backups.backupdb";
  std::string out = dir / "TimeMachine/1";
  bool supported = false;
  Database() {
    fs::create_directories(db + "/MyMac/2024-01-01-000000");
    fs::create_directories(db + "/MyMac/2024-02-01-000000");
    fs::create_directories(db + "/Other");
    fs::create_directories(out);
    // The first attribute doubles as the probe for file system support. The explicit length 3
    // keeps the zero byte and the "Y" behind it, which a plain C string would lose.
    supported = setAttr(db + "/MyMac", "user.machine", std::string("M\0Y", 3));
    if (!supported) return;
    setAttr(db + "/MyMac/2024-01-01-000000", "user.snapshot", "one");
    setAttr(db + "/MyMac/2024-02-01-000000", "user.snapshot", "two");
    // This second attribute is the reason the tests expect exactly one for this snapshot: its name
    // must be dropped.
    setAttr(db + "/MyMac/2024-02-01-000000", std::string("user.\xff\xfe"), "not utf-8");
    fs::create_directories(dir / "target");
    setAttr(dir / "target", "user.target", "of the link");
    // The target lies outside the database and has an attribute of its own, so following the link
    // by mistake would show up in the results.
    fs::create_directory_symlink(dir / "target", db + "/MyMac/latest");
  }
};

TEST(NBXattrWrapper, AttributesAreReadWithoutFollowingLinksAndNonUtf8NamesAreLeftOut) {
  Database d;
  if (!d.supported) GTEST_SKIP() << "no user attributes on this file system";
  auto all = NBXattrWrapper::allXattributes(d.db + "/MyMac/2024-02-01-000000", false);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("user.snapshot").asData(), bytes("two"));
  // The same link gives nothing when read as itself and "user.target" when followed.
  EXPECT_TRUE(NBXattrWrapper::allXattributes(d.db + "/MyMac/latest", false).empty());
  EXPECT_EQ(NBXattrWrapper::allXattributes(d.db + "/MyMac/latest", true).count("user.target"), 1u);
  EXPECT_FALSE(NBXattrWrapper::dataForKey("user.none", d.db + "/MyMac", false));
  EXPECT_TRUE(NBXattrWrapper::allKeysAtPath(d.dir / "missing", false).empty());
}

TEST(ClientNBXattrBackupManager, EachMachineFolderGetsAListOfItsOwnAndItsChildrensAttributes) {
  Database d;
  if (!d.supported) GTEST_SKIP() << "no user attributes on this file system";
  auto manager = ClientNBXattrBackupManager::init();
  manager->storeXattributesForTimeMachine(d.db, d.out);
  auto mine = platform::plist::readFile(d.out + "/.__MyMac.nbxlist");
  ASSERT_TRUE(mine);
  const auto& top = mine->asDictionary();
  EXPECT_EQ(top.size(), 4u);  // the machine folder, two snapshots, the link
  EXPECT_EQ(top.at("MyMac").asDictionary().at("user.machine").asData(), bytes(std::string("M\0Y", 3)));
  EXPECT_EQ(top.at("2024-01-01-000000").asDictionary().at("user.snapshot").asData(), bytes("one"));
  // Two attributes were set on this snapshot; the one whose name is not UTF-8 stays out of the
  // file as well.
  EXPECT_EQ(top.at("2024-02-01-000000").asDictionary().size(), 1u);
  // The link keeps its entry in the list, but the attributes of its target must not appear.
  EXPECT_TRUE(top.at("latest").asDictionary().empty());
  auto other = platform::plist::readFile(d.out + "/.__Other.nbxlist");
  ASSERT_TRUE(other);
  // A folder with neither attributes nor children still gets a file with its own empty entry.
  EXPECT_TRUE(other->asDictionary().at("Other").asDictionary().empty());
  // Lists are made for the items inside the database folder, not for the database folder itself.
  EXPECT_FALSE(platform::fileio::exists(d.out + "/.__Backups.backupdb.nbxlist"));
}

TEST(ClientNBXattrBackupManager, NickNamesFollowTheAccountKind) {
  const std::string dest = "/MyMac/Volumes/TM/Backups.backupdb";
  EXPECT_EQ(ClientNBXattrBackupManager::nickNameFor(1, dest), "MyMac");
  EXPECT_EQ(ClientNBXattrBackupManager::nickNameFor(2, dest), "MyMac");
  EXPECT_EQ(ClientNBXattrBackupManager::nickNameFor(0, dest), "");
  // Without a slash there is no first path component to take, even for a kind that has nick names.
  EXPECT_EQ(ClientNBXattrBackupManager::nickNameFor(1, "MyMac"), "");
}

TEST(ClientNBXattrBackupManager, TheListsGoUpThroughTheEngineAfterAFailedAttempt) {
  plomartest::TempKeyTable table;
  std::string store = table.path("store");
  ::setenv("ENGINE_SIM_STORE", store.c_str(), 1);
  ::setenv("ENGINE_SIM_FAIL_KEY", table.root().c_str(), 1);
  ::setenv("ENGINE_SIM_FAIL_FIRST", "1", 1);
  UserDS registry;
  registry.setUserType(0, "bob");
  std::string out = table.path("TimeMachine/1");
  fs::create_directories(out);
  platform::fileio::atomicWrite(out + "/.__MyMac.nbxlist", "<plist/>");
  // Sits beside the list to show that the suffix decides what goes into source.txt.
  platform::fileio::atomicWrite(out + "/notes.txt", "not a list");
  auto manager = ClientNBXattrBackupManager::init(&registry);
  manager->setMUserName("bob");
  manager->setMPassword("pw");
  manager->setMServerIP("storage.test");
  manager->setMPortStr("443");
  manager->SetQarnUser(true);
  manager->SetDefaultKeyFlag(true);
  manager->SetExecutorPath(table.value("ExecuterPathQarn"));
  // The observer captures these locals by reference on another thread, so the test must not return
  // before the outcome has arrived.
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> outcome;
  manager->setUploadFinishedObserver([&](bool ok) {
    std::lock_guard lock(m);
    outcome = ok;
    // Notifying under the lock keeps the test from waking up and destroying the condition variable
    // while notify_all() is still running.
    cv.notify_all();
  });
  manager->backupFile(out, "/MyMac/Volumes/TM/Backups.backupdb");
  {
    std::unique_lock lock(m);
    // The predicate also covers an upload that ended before the wait began, when the notification
    // has already passed.
    cv.wait(lock, [&] { return outcome.has_value(); });
  }
  ::unsetenv("ENGINE_SIM_FAIL_FIRST");
  EXPECT_TRUE(*outcome);
  // One name gives no newline, because the separator goes between names only.
  EXPECT_EQ(*platform::fileio::readFile(out + "/source.txt"), ".__MyMac.nbxlist");
  // The stored path is made of the user, "home", the destination and the list's name.
  EXPECT_TRUE(fs::exists(store + "/bob/home/MyMac/Volumes/TM/Backups.backupdb/.__MyMac.nbxlist"));
}

}  // namespace
