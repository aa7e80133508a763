/*
 * Exercises the schedule store both within this process and from a helper program started as a
 * second process, optionally under a second uid. The first tests use a store named by path in a
 * temporary folder; the fixture tests build two account homes under a temporary key table and
 * check ownership, separation and locking between them. The fixture tests and the link test are
 * skipped unless run as root, since they hand folders to other uids. Wherever an edit must fail,
 * the tests also check that the change function never ran or that the bytes stayed the same.
 */
#include "schedule/SchedulesArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

#ifndef SCHEDULE_STORE_EDITOR
#error "SCHEDULE_STORE_EDITOR must name the store editor program"
#endif

namespace {

// Test folders are handed to this uid and the helper is run under it, so that root's work in
// another account's folder and that account's own access can both be tried.
constexpr uid_t kOtherUid = 65534;

NuberoScheduleItem named(const std::string& name) {
  NuberoScheduleItem i;
  i.username = name;
  return i;
}

TEST(SchedulesArchive, AStoreIsWrittenWholeAndNeverOpenToOtherAccounts) {
  plomartest::TempDir dir;
  // The "schedule" folder does not exist yet, so the write has to make it.
  const SchedulesArchive store(dir / "schedule/schedules.plist");
  ASSERT_TRUE(store.write({named("a"), named("b")}));
  const std::optional<SchedulesArchive::Items> items = store.read();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].username, "b");
  // The lock file is checked too: it exists after a plain write because a write takes the store's
  // lock as an edit does.
  for (const std::string& path : {store.path(), store.path() + ".lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
}

TEST(SchedulesArchive, AMissingOrUnreadableStoreReadsAsNothingAndAnEditWritesNothing) {
  plomartest::TempDir dir;
  const SchedulesArchive store(dir / "schedules.plist");
  EXPECT_FALSE(store.read());
  bool called = false;
  // The change function answers true, so only the failed read of the missing store can stop a new
  // file from being made.
  EXPECT_FALSE(store.edit([&](SchedulesArchive::Items&) {
    called = true;
    return true;
  }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(platform::fileio::exists(store.path()));
  // Bytes that do not decode give the same answer as a missing file, none rather than an empty
  // list, so a caller cannot mistake a damaged store for one without items.
  ASSERT_TRUE(plomartest::writeWholeFile(store.path(), "not an archive"));
  EXPECT_FALSE(store.read());
}

TEST(SchedulesArchive, ALinkAtTheStoresNameInAnAccountsFolderIsNeitherReadNorWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another account";
  plomartest::TempDir dir;
  const SchedulesArchive elsewhere(dir / "elsewhere.plist");
  ASSERT_TRUE(elsewhere.write({named("secret")}));
  const std::string before = plomartest::readWholeFile(elsewhere.path());
  // The account owns the folder, so the link is its own doing.
  const std::string folder = dir / "home";
  ASSERT_TRUE(platform::fileio::createDirectories(folder, 0700));
  ASSERT_EQ(::chown(folder.c_str(), kOtherUid, kOtherUid), 0);
  const SchedulesArchive store(folder + "/schedules.plist");
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), store.path().c_str()), 0);
  EXPECT_FALSE(store.read());
  // The write succeeds although the read failed: the rename replaces the link itself, so the file
  // it pointed to keeps its bytes.
  ASSERT_TRUE(store.write({named("mine")}));
  EXPECT_EQ(plomartest::readWholeFile(elsewhere.path()), before);
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and report a regular file even if the
  // link were still there.
  ASSERT_EQ(::lstat(store.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Root did the writing, yet the new file belongs to the folder's owner.
  EXPECT_EQ(st.st_uid, kOtherUid);
}

TEST(SchedulesArchive, EditsFromTwoProcessesAtOnceLoseNeitherEdit) {
  plomartest::TempDir dir;
  const SchedulesArchive store(dir / "schedules.plist");
  // An empty store must exist before either process starts, because an edit of a missing store
  // fails.
  ASSERT_TRUE(store.write({}));
  constexpr int kEdits = 60;
  platform::ProcessOptions o;
  o.executable = SCHEDULE_STORE_EDITOR;
  o.arguments = {store.path(), "monitor", std::to_string(kEdits)};
  std::string error;
  std::unique_ptr<platform::Process> other = platform::Process::spawn(o, &error);
  ASSERT_TRUE(other) << error;
  // Starts without waiting for the helper, so the edits of both processes can interleave on the
  // same store.
  for (int i = 0; i < kEdits; ++i) {
    ASSERT_TRUE(store.edit([&](SchedulesArchive::Items& items) {
      items.push_back(named("daemon-" + std::to_string(i)));
      return true;
    }));
  }
  ASSERT_TRUE(other->wait(std::chrono::milliseconds(60000)));
  EXPECT_EQ(other->exitCode(), std::optional<int>(0));
  const std::optional<SchedulesArchive::Items> items = store.read();
  ASSERT_TRUE(items);
  std::set<std::string> names;
  for (const NuberoScheduleItem& i : *items) names.insert(i.username);
  // Every name is used once, so the set must hold 2 * 60 = 120 names. An edit written over by the
  // other process would leave fewer.
  EXPECT_EQ(names.size(), 2u * kEdits);
  EXPECT_TRUE(names.count("monitor-" + std::to_string(kEdits - 1)));
  EXPECT_TRUE(names.count("daemon-" + std::to_string(kEdits - 1)));
}


// Starts the helper and returns while it may still be running; the caller owns the process.
// Without a uid it runs as the test's own user. A failed start is reported with EXPECT because
// gtest's ASSERT macros need a function returning void, so the caller has to check for null.
std::unique_ptr<platform::Process> editor(std::vector<std::string> arguments, std::optional<uid_t> uid = {}) {
  platform::ProcessOptions o;
  o.executable = SCHEDULE_STORE_EDITOR;
  o.arguments = std::move(arguments);
  o.uid = uid;
  std::string error;
  std::unique_ptr<platform::Process> p = platform::Process::spawn(o, &error);
  EXPECT_TRUE(p) << error;
  return p;
}

// Runs the editor to its end; its exit code (none when it did not end).
std::optional<int> runEditor(std::vector<std::string> arguments, std::optional<uid_t> uid = {},
                             std::string* output = nullptr) {
  std::unique_ptr<platform::Process> p = editor(std::move(arguments), uid);
  // A helper that could not start or did not end within 60 seconds gives no exit code, which
  // differs from both 0 and 1, so a comparison with either one fails.
  if (!p || !p->wait(std::chrono::milliseconds(60000))) return std::nullopt;
  if (output) *output = p->standardOutput();
  return p->exitCode();
}

// Two accounts with homes of their own: alice (the first, a uid of her own) and nobody, a real second uid.
constexpr uid_t kAliceUid = 64000;
class TwoAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the tests below can rely on being root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
    aliceHome = keys.makeHome("alice", {kAliceUid, kAliceUid});
    nobodyHome = keys.makeHome("nobody");
    // The home has to belong to its own account, as a home owned by someone else holds no store.
    ASSERT_EQ(::chown(nobodyHome.c_str(), kOtherUid, kOtherUid), 0);
    // The second account reaches its own home through the test's folders.
    ASSERT_EQ(::chmod(keys.root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(keys.homeRoot().c_str(), 0755), 0);
  }
  // Names the item "user: profile", the same form the helper's plant modes use.
  static NuberoScheduleItem itemOf(const std::string& profile, const std::string& user, const std::string& password) {
    NuberoScheduleItem i;
    i.profileName = profile;
    i.nuberoUserName = user;
    i.username = user + ": " + profile;
    i.password = password;
    return i;
  }
  static struct stat statOf(const std::string& path) {
    // Zeroed first, so a failed stat hands back defined values along with the reported failure.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  plomartest::TempKeyTable keys;
  std::string aliceHome, nobodyHome;
};

TEST_F(TwoAccounts, EachAccountsItemsLieInAStoreOfItsOwnThatNoOtherAccountCanReadOrWrite) {
  const NuberoScheduleItem alices = itemOf("alice", "svc", "alice-secret");
  const NuberoScheduleItem nobodys = itemOf("nobody", "svc2", "nobody-secret");
  // An object made without a path is the machine-wide view, so this one write has to split the two
  // items by profile name into two stores.
  ASSERT_TRUE(SchedulesArchive().write({alices, nobodys}));
  const SchedulesArchive alice = SchedulesArchive::forAccount("alice");
  const SchedulesArchive nobody = SchedulesArchive::forAccount("nobody");
  EXPECT_TRUE(platform::text::isPathAtOrBelow(alice.path(), aliceHome));
  EXPECT_TRUE(platform::text::isPathAtOrBelow(nobody.path(), nobodyHome));
  // Compares whole items, so the password must come through encoding and decoding unchanged.
  EXPECT_EQ(alice.read(), (SchedulesArchive::Items{alices}));
  EXPECT_EQ(nobody.read(), (SchedulesArchive::Items{nobodys}));
  // What root wrote in a home belongs to that home's owner, and to nobody else.
  EXPECT_EQ(statOf(nobody.path()).st_uid, kOtherUid);
  EXPECT_EQ(statOf(nobody.path()).st_mode & 0777, 0600u);
  EXPECT_EQ(statOf(alice.path()).st_mode & 0777, 0600u);

  // The second account reads its own passwords and never the first's.
  std::string output;
  EXPECT_EQ(runEditor({"read", nobody.path()}, kOtherUid, &output), std::optional<int>(0));
  EXPECT_EQ(output, "nobody-secret\n");
  // The helper exits 1 when the store reads as nothing, which is what a file of mode 0600 owned by
  // another uid gives it.
  EXPECT_EQ(runEditor({"read", alice.path()}, kOtherUid, &output), std::optional<int>(1));
  EXPECT_EQ(output.find("alice-secret"), std::string::npos);

  // It cannot add to the first's store; what it puts in its own for her profile is never hers.
  const std::string before = plomartest::readWholeFile(alice.path());
  // The helper tries an edit first and, when the store also reads as nothing, a plain write; an
  // exit code of 1 means both were refused.
  EXPECT_EQ(runEditor({"plant", alice.path(), "alice", "svc"}, kOtherUid), std::optional<int>(1));
  EXPECT_EQ(plomartest::readWholeFile(alice.path()), before);
  // This works because the helper names the store by path and owns it; the profile in the item is
  // not checked at that point.
  EXPECT_EQ(runEditor({"plant", nobody.path(), "alice", "svc"}, kOtherUid), std::optional<int>(0));
  const std::optional<SchedulesArchive::Items> all = SchedulesArchive().read();
  ASSERT_TRUE(all);
  // The planted item names alice but lies in nobody's store, so the view gives it to neither
  // account.
  EXPECT_EQ(*all, (SchedulesArchive::Items{alices, nobodys}));
  // Root's own edits of that store keep the planted item as it was, never handing it out.
  ASSERT_TRUE(nobody.edit([](SchedulesArchive::Items& items) {
    // The store holds two items here, but the change function is given just the one that is
    // nobody's own.
    EXPECT_EQ(items.size(), 1u);
    items[0].destination = "changed";
    return true;
  }));
  // Opened by path, the store has no account to compare profiles with, so the read hands out the
  // planted item as well.
  const std::optional<SchedulesArchive::Items> raw = SchedulesArchive(nobody.path()).read();
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 2u);
  EXPECT_EQ((*raw)[1].profileName, "alice");
}

// With a hard link in its place the lock file has two names and is refused. Opening it and setting
// its mode or owner would have changed root's file through the other name.
TEST_F(TwoAccounts, AHardLinkAtTheLockPathLeavesTheLinkedRootFileAsItWas) {
  const std::string rootFile = keys.path("root-owned");
  ASSERT_TRUE(plomartest::writeWholeFile(rootFile, "root's"));
  ASSERT_EQ(::chmod(rootFile.c_str(), 0644), 0);
  ASSERT_EQ(::chown(rootFile.c_str(), 0, 0), 0);
  for (const std::string account : {"nobody", "alice"}) {
    SCOPED_TRACE(account);
    const SchedulesArchive store = SchedulesArchive::forAccount(account);
    // This write makes both the store and its lock file; the lock is then removed so that the link
    // can take its name.
    ASSERT_TRUE(store.write({itemOf(account, "svc", "")}));
    const std::string lock = store.path() + ".lock";
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    ASSERT_EQ(::link(rootFile.c_str(), lock.c_str()), 0);
    bool changed = false;
    EXPECT_FALSE(store.edit([&](SchedulesArchive::Items&) {
      changed = true;
      return true;
    }));
    EXPECT_FALSE(changed);
    EXPECT_FALSE(store.write({}));
    const struct stat st = statOf(rootFile);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    EXPECT_EQ(plomartest::readWholeFile(rootFile), "root's");
    // The refused write of an empty list left the one item in place, and the read works because it
    // needs no lock.
    EXPECT_EQ(store.read()->size(), 1u);
  }
}

TEST_F(TwoAccounts, AnEditFailsRatherThanWaitOnALockAnotherProcessHoldsAndWorksOnceItIsFreed) {
  const SchedulesArchive nobody = SchedulesArchive::forAccount("nobody");
  const SchedulesArchive alice = SchedulesArchive::forAccount("alice");
  ASSERT_TRUE(nobody.write({itemOf("nobody", "svc2", "")}));
  ASSERT_TRUE(alice.write({itemOf("alice", "svc", "")}));
  const std::string marker = nobodyHome + "/held";
  std::unique_ptr<platform::Process> holder = editor({"hold", nobody.path(), marker}, kOtherUid);
  ASSERT_TRUE(holder);
  // The helper makes the marker inside its edit, so the marker's existence proves that the lock is
  // held. The wait is bounded at 2000 rounds of 10 ms, about 20 seconds, and ends early if the
  // helper dies.
  for (int i = 0; i < 2000 && !platform::fileio::exists(marker) && holder->isRunning(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(platform::fileio::exists(marker));
  // The added item names no profile, so whichever account's store is being edited takes it as its
  // own. That lets the same function serve the machine-wide edit below.
  const auto addOne = [](SchedulesArchive::Items& items) {
    items.push_back(named("added"));
    return true;
  };
  // Each refused call here can wait the full lock time limit of 10 seconds, so this test is slow
  // by design.
  EXPECT_FALSE(nobody.edit(addOne));
  EXPECT_FALSE(nobody.write({}));
  // The machine-wide edit fails for that store only; the other account's store is edited.
  EXPECT_FALSE(SchedulesArchive().edit(addOne));
  // One item written above plus the one added by the machine-wide edit.
  EXPECT_EQ(alice.read()->size(), 2u);
  EXPECT_EQ(nobody.read()->size(), 1u);  // reads take no lock
  // The helper never gives up the lock itself; the kernel drops a flock when the process holding
  // it ends. Waiting for that end comes before the next edit.
  holder->kill(9);
  ASSERT_TRUE(holder->wait(std::chrono::milliseconds(60000)));
  EXPECT_TRUE(nobody.edit(addOne));
  EXPECT_EQ(nobody.read()->size(), 2u);
}

}  // namespace
