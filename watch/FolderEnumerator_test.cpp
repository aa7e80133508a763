/*
 * Runs the walker over small real trees and compares what its delegate was told with hand-written
 * lists. The fixture keeps settings and tree in a temporary key table and writes the settings
 * before an enumerator is built, because the constructor reads them. Its walk helper switches the
 * run flag on, does the dedup walk and returns the found paths relative to the tree and sorted, so
 * the order in which a folder is read does not matter. The catalog walk is started directly by the
 * tests that need it. Tests that mount file systems or walk as another account skip themselves
 * when not run as root.
 */
#include "watch/FolderEnumerator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "testing/watch/MountTestSupport.h"

namespace {

using platform::Value;

// Keeps the delegate's calls in the order they arrive, with paths as the walk gave them, so the
// lists hold absolute paths and keep duplicates. The excluded set is compared by full path and has
// to be filled before the walk starts.
class Recorder : public folderEnumeratorDelegateProtocol {
 public:
  std::vector<std::string> files;
  std::vector<std::string> missing;
  std::vector<std::string> sizeItems;
  std::set<std::string> excluded;
  int ends = 0;
  bool shouldExcludeFromEnumerationForFolder(const std::string& p) override { return excluded.count(p) > 0; }
  void didFoundFile(const std::string& p, const struct stat*) override { files.push_back(p); }
  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& p) override { missing.push_back(p); }
  void writeSizeInPlist(const std::string& p) override { sizeItems.push_back(p); }
  void didEndCalculation() override { ++ends; }
};

class FolderEnumeratorTest : public ::testing::Test {
 public:
  // Both pauses are set to zero here, so a test that counts pauses has to write its own settings
  // before it builds its enumerator.
  void SetUp() override {
    keys_ = std::make_unique<plomartest::TempKeyTable>();
    root_ = keys_->path("tree");
    settings(Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}}));
  }
  void settings(const Value& v) { platform::plist::writeFile(keys_->value("FileEnumerationSettings"), v); }
  void touch(const std::string& rel) {
    const std::string p = root_ + "/" + rel;
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(p), 0755);
    platform::fileio::atomicWrite(p, "x");
  }
  // Pass an enumerator to read its pause count or denied folders after the walk; otherwise a fresh
  // one with the current settings is used and dropped. The prefix is cut by length alone, so items
  // must be root_ or lie below it: with root_ "/t/tree", "/t/tree/sub/b" becomes "sub/b".
  std::vector<std::string> walk(Recorder& r, const std::vector<std::string>& items, FolderEnumerator* e = nullptr) {
    FolderEnumerator own;
    FolderEnumerator& w = e ? *e : own;
    w.setDelegate(&r);
    w.shouldEnumerateFolder(true);
    w.getFolderSizeForDedup(items);
    std::vector<std::string> rel;
    for (const auto& f : r.files) rel.push_back(f.substr(root_.size() + 1));
    std::sort(rel.begin(), rel.end());
    return rel;
  }
  std::unique_ptr<plomartest::TempKeyTable> keys_;
  std::string root_;
};

// Trash names match only as a whole: ".Trash" and "x/.Trashes" are left out, while the folder
// ".Trash-notes" and the file "file-.Trash" are reported. The expected list is in byte order, so
// capitals come before small letters. A missing item is named as missing and still gets its size
// call, in the order of the items.
TEST_F(FolderEnumeratorTest, TrashFoldersExcludedFoldersAndMissingItemsAreHandledInOrder) {
  for (const char* f : {"a.txt", "A.txt", ".hidden", "sub/b", ".Trash/t", "x/.Trashes/y/t", ".Trash-notes/n",
                        "skip/s", "file-.Trash"})
    touch(f);
  Recorder r;
  r.excluded = {root_ + "/skip"};
  std::vector<std::string> got = walk(r, {root_, root_ + "/missing"});
  EXPECT_EQ(got, (std::vector<std::string>{".Trash-notes/n", ".hidden", "A.txt", "a.txt", "file-.Trash", "sub/b"}));
  EXPECT_EQ(r.missing, (std::vector<std::string>{root_ + "/missing"}));
  EXPECT_EQ(r.sizeItems, (std::vector<std::string>{root_, root_ + "/missing"}));
  EXPECT_EQ(r.ends, 1);
}

// The first walk has the flag on but no items, the second has an item but the flag off. Each must
// still report its end exactly once, so a delegate waiting for the end is not left hanging.
TEST_F(FolderEnumeratorTest, AnEmptyListOrAStoppedWalkGivesOnlyTheEnd) {
  Recorder r;
  walk(r, {});
  EXPECT_EQ(r.ends, 1);
  touch("f");
  Recorder s;
  FolderEnumerator e;
  e.setDelegate(&s);
  e.getFolderSizeForDedup({root_});  // the run flag was never switched on
  EXPECT_TRUE(s.files.empty());
  EXPECT_EQ(s.ends, 1);
}

// The link to a folder appears under its own name. Had the walk followed it, "dirlink/inside"
// would be in the list as well.
TEST_F(FolderEnumeratorTest, LinksAreReportedAsFilesAndNeverFollowed) {
  touch("real/inside");
  ASSERT_EQ(::symlink((root_ + "/real").c_str(), (root_ + "/dirlink").c_str()), 0);
  Recorder r;
  EXPECT_EQ(walk(r, {root_}), (std::vector<std::string>{"dirlink", "real/inside"}));
}

// With 120 files and a multiple of 50, pauses fall at the 50th and the 100th file, and the last 20
// files do not reach another, hence 2. The delay of a microsecond keeps the test quick. A multiple
// of 0 is below 1 and falls back to 50.
TEST_F(FolderEnumeratorTest, APauseFollowsEveryFileMultipleCountedPerFolder) {
  settings(Value::dictionary({{"filedelay", 0.000001}, {"folderdelay", 0.0}, {"FileMultiple", 50}}));
  for (int i = 0; i < 120; ++i) touch("top/f" + std::to_string(i));
  Recorder r;
  FolderEnumerator e;
  walk(r, {root_ + "/top"}, &e);
  EXPECT_EQ(e.pausesTaken(), 2);
  settings(Value::dictionary({{"filedelay", 0.000001}, {"folderdelay", 0.0}, {"FileMultiple", 0}}));
  FolderEnumerator fallback;
  EXPECT_EQ(fallback.fileCount(), 50);
}

TEST_F(FolderEnumeratorTest, AWalkABackupWaitsOnTakesOnlyThePausesTheSettingsFileNames) {
  const struct {
    Value file;
    double settingsFile, settingsFolder, waitingFile, waitingFolder;
  } cases[] = {
      {Value::dictionary({}), 0.02, 0.005, 0, 0},
      {Value::dictionary({{"filedelay", 0.5}}), 0.5, 0.005, 0.5, 0},
      {Value::dictionary({{"folderdelay", 0.25}}), 0.02, 0.25, 0, 0.25},
  };
  // Both calls go to the same enumerator, so the second must also overwrite what the first left
  // behind. With only "filedelay" 0.5 in the file, the folder pause goes from its default 0.005 to
  // 0, while the file pause stays 0.5.
  for (const auto& c : cases) {
    settings(c.file);
    FolderEnumerator e;
    e.applyEnumerationSettings();
    EXPECT_DOUBLE_EQ(e.sleepForFileEnum(), c.settingsFile);
    EXPECT_DOUBLE_EQ(e.sleepForFolderEnum(), c.settingsFolder);
    e.applyEnumerationSettingsForWaitingBackup();
    EXPECT_DOUBLE_EQ(e.sleepForFileEnum(), c.waitingFile);
    EXPECT_DOUBLE_EQ(e.sleepForFolderEnum(), c.waitingFolder);
  }
  // A named pause is still taken.
  settings(Value::dictionary({{"filedelay", 0.000001}, {"FileMultiple", 50}}));
  for (int i = 0; i < 120; ++i) touch("top/f" + std::to_string(i));
  Recorder r;
  FolderEnumerator e;
  e.applyEnumerationSettingsForWaitingBackup();
  walk(r, {root_ + "/top"}, &e);
  EXPECT_EQ(e.pausesTaken(), 2);
}

// A disk (here a memory file system) mounted inside a folder of the set is part of it; a kernel
// interface mounted there is not, in either walk; a walk of a folder on one walks nothing.
TEST_F(FolderEnumeratorTest, AFileSystemMountedInsideTheSetIsWalkedAndAKernelInterfaceIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  touch("set/keep");
  struct Case {
    const char* type;
    bool walked;
  } cases[] = {{"tmpfs", true}, {"proc", false}, {"mqueue", false}};
  // Held until the test body ends, so the file systems stay mounted for all the walks below, and
  // released before the fixture's own members go.
  std::vector<std::unique_ptr<watchtest::ScopedMount>> mounts;
  std::vector<std::string> expected = {"set/keep"};
  for (const Case& c : cases) {
    const std::string mnt = root_ + "/set/" + c.type;
    platform::fileio::createDirectories(mnt, 0755);
    mounts.push_back(std::make_unique<watchtest::ScopedMount>(mnt, c.type));
    if (!mounts.back()->mounted()) GTEST_SKIP() << "cannot mount " << c.type << " here";
    // No file can be created on proc. The message queue file system does take one, so its absence
    // from the results shows that the mount was not entered, not merely that it was empty.
    if (std::string(c.type) != "proc") {
      ASSERT_TRUE(watchtest::createEmptyFile(mnt + "/on-" + std::string(c.type)));
    }
    if (c.walked) expected.push_back("set/" + std::string(c.type) + "/on-" + c.type);
  }
  std::sort(expected.begin(), expected.end());
  Recorder dedup;
  EXPECT_EQ(walk(dedup, {root_ + "/set"}), expected);
  Recorder onInterface;
  EXPECT_EQ(walk(onInterface, {root_ + "/set/proc"}), std::vector<std::string>{});

  FolderEnumerator e;
  Recorder catalog;
  e.setDelegate(&catalog);
  e.shouldEnumerateFolder(true);
  e.getFolderSize({root_ + "/set"});
  std::vector<std::string> listed;
  // The map is ordered by path and all its keys share the same prefix, so the list comes out in
  // the order of the sorted expected one without a sort.
  for (const auto& [path, size] : e.fileList()) listed.push_back(path.substr(root_.size() + 1));
  EXPECT_EQ(listed, expected);
}

TEST_F(FolderEnumeratorTest, AFolderTheWalkMayNotOpenIsListedAndTheWalkGoesOn) {
  touch("set/ok");
  touch("set/locked/secret");
  ::chmod((root_ + "/set/locked").c_str(), 0);
  // Root opens every folder: the walk then runs on a thread with another user's credentials
  // (the raw calls change the calling thread only).
  const bool asRoot = ::geteuid() == 0;
  // The other user must be able to reach the tree, so each root-owned folder from "set" up to, but
  // not including, "/" gets read and search rights for group and others: 0700 becomes 0755. The
  // locked folder is not on that path and keeps mode 0.
  if (asRoot)
    for (std::string p = root_ + "/set"; p.size() > 1; p = platform::text::deletingLastPathComponent(p)) {
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0 && st.st_uid == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0055);
    }
  Recorder r;
  FolderEnumerator e;
  std::vector<std::string> got;
  std::thread walker([&] {
    // The changed identity ends with this thread, so the main thread is still root when it
    // restores the mode. If the switch fails, the result stays empty and the comparison below
    // fails.
    if (asRoot && ::syscall(SYS_setresuid, 65534, 65534, 0) != 0) return;
    got = walk(r, {root_ + "/set"}, &e);
  });
  walker.join();
  ::chmod((root_ + "/set/locked").c_str(), 0755);
  EXPECT_EQ(got, (std::vector<std::string>{"set/ok"}));
  EXPECT_EQ(e.permissionDeniedFolders(), (std::vector<std::string>{root_ + "/set/locked"}));
}

TEST_F(FolderEnumeratorTest, TheCatalogWalkAddsUpSizes) {
  touch("c/a");
  touch("c/d/b");
  // Replaces the single byte touch wrote with five, so the folder adds up to 1 + 5 = 6 over two
  // files.
  platform::fileio::atomicWrite(root_ + "/c/d/b", "12345");
  struct Sizes : Recorder {
    std::map<std::string, std::uint64_t> sizes;
    void didCalculateSizeofFolder(const std::string& p, std::uint64_t s) override { sizes[p] = s; }
  } r;
  FolderEnumerator e;
  e.setDelegate(&r);
  e.shouldEnumerateFolder(true);
  e.getFolderSize({root_ + "/c"});
  EXPECT_EQ(r.sizes[root_ + "/c"], 6u);
  EXPECT_EQ(e.fileList().size(), 2u);
}

}  // namespace

// A walk for an account reads only what the account itself may read: its own home, what others
// leave readable, never a root-only file, another account's private folder, or what a link in its
// home points at; every such item is named, and the walk goes on.
TEST(FolderEnumeratorForAnAccount, ReportsOnlyWhatTheAccountMayReadAndNamesTheRest) {
  if (::geteuid() != 0) GTEST_SKIP() << "walking as another account needs root";
  plomartest::TempKeyTable keys;  // the settings file: no pauses
  platform::plist::writeFile(keys.value("FileEnumerationSettings"), Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}}));
  char tmpl[] = "/tmp/plomar-walk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ::chmod(root.c_str(), 0755);
  // The mode is set last and explicitly, since the umask can take bits from what mkdir was given
  // and a written file starts with a mode of its own. Parents must be put before their contents.
  auto put = [&](const std::string& rel, uid_t uid, mode_t mode, bool folder) {
    const std::string p = root + "/" + rel;
    if (folder) ::mkdir(p.c_str(), mode);
    else platform::fileio::atomicWrite(p, "x");
    ::chown(p.c_str(), uid, uid);
    ::chmod(p.c_str(), mode);
  };
  put("home", 65534, 0700, true);
  put("home/notes.txt", 65534, 0600, false);
  put("home/sub", 65534, 0755, true);
  put("home/sub/deep.txt", 65534, 0644, false);
  put("home/root-only.txt", 0, 0600, false);
  put("secret", 0, 0755, true);
  put("secret/shadow", 0, 0600, false);
  put("secret/world.txt", 0, 0644, false);
  put("other", 64000, 0700, true);
  put("other/mail.txt", 64000, 0644, false);
  ASSERT_EQ(::symlink((root + "/secret/shadow").c_str(), (root + "/home/shadow-link").c_str()), 0);
  // The shadow file is reached twice, as an item and through its folder, so it is expected twice
  // in the lists. The mail file is readable by everyone but lies in another account's 0700 folder,
  // so it is refused even when named directly.
  const std::vector<std::string> set = {root + "/home", root + "/secret/shadow", root + "/secret", root + "/other",
                                        root + "/other/mail.txt"};
  // For the unknown account only the five items themselves are named, because no folder is opened
  // and nothing inside one is seen.
  struct Case {
    const char* name;
    std::optional<platform::AccountRights> account;
    std::vector<std::string> found;
    std::vector<std::string> denied;
  } cases[] = {
      {"the account",
       platform::AccountRights{65534, 65534, {65534}},
       {"home/notes.txt", "home/shadow-link", "home/sub/deep.txt", "secret/world.txt"},
       {"home/root-only.txt", "other", "other/mail.txt", "secret/shadow", "secret/shadow"}},
      {"an unknown account", std::nullopt, {}, {"home", "other", "other/mail.txt", "secret", "secret/shadow"}},
      {"root",
       platform::AccountRights{0, 0, {0}},
       {"home/notes.txt", "home/root-only.txt", "home/shadow-link", "home/sub/deep.txt", "other/mail.txt", "other/mail.txt",
        "secret/shadow", "secret/shadow", "secret/world.txt"},
       {}},
  };
  auto relative = [&](std::vector<std::string> paths) {
    for (std::string& p : paths) p = p.substr(root.size() + 1);
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    FolderEnumerator e;
    // Passing no account is not the same as leaving this call out: it makes the walk refuse
    // everything, whereas an enumerator never given an account reads with the rights of its
    // thread.
    e.setReadingAccount(c.account);
    e.setDelegate(&r);
    e.shouldEnumerateFolder(true);
    e.getFolderSizeForDedup(set);
    EXPECT_EQ(relative(r.files), c.found);
    EXPECT_EQ(relative(e.permissionDeniedFolders()), c.denied);
    // A refused item exists, so it must not be reported as missing too.
    EXPECT_TRUE(r.missing.empty());
  }
  std::filesystem::remove_all(root);
}
