/*
 * Runs the safe-file layer against real links, fifos, devices, hard links and foreign owners
 * inside a temporary tree. Most tests share a fixture that makes a home folder another account can
 * write, puts a root-only secret beside it, and collects the trace lines through a process-wide
 * sink. A test plants something in a folder, calls the layer, then checks the returned value,
 * sometimes the trace, and with lstat that the target was neither changed nor handed on. Tests
 * that must give files to other accounts skip themselves unless the effective user is root. The
 * last test works without the fixture, on a folder it holds open by descriptor.
 */
#include "platform/SafeFile.h"
#include "platform/SafeFileOwned.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Trace.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;
namespace safefile = platform::safefile;

namespace {

// Serves as the group id too wherever a test hands something over, so owner and group are checked
// against the same number.
constexpr uid_t kOtherUid = plomartest::kOtherAccountUid;

// Looks at the name itself and not at what a link there leads to, which is how the tests tell a
// replaced link from a followed one. A path that can't be examined gives the zeroed struct, so it
// reads as mode 0 and owner 0.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Everything a test plants lives under tmp_, with the secret outside home, so a link or hard link
// in home that reaches the secret crosses from the other account's folder into a private file.
class SafeFile : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps googletest from running the test body, so the tests can take home
  // and secret as given.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home = tmp_ / "home";
    ASSERT_TRUE(fs::create_directory(home));
    ASSERT_TRUE(plomartest::makeWritableByAnotherAccount(home));
    secret = tmp_ / "secret";
    ASSERT_TRUE(plomartest::writeWholeFile(secret, "root only"));
    ::chmod(secret.c_str(), 0600);
    // The sink captures this fixture, so it must be taken out again before the fixture is
    // destroyed. The lock lets a line arrive from another thread while traced() walks the list.
    platform::setTraceSink([this](platform::TraceKind, const std::string& line, bool) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  // Without this the process-wide sink would call into a destroyed fixture at the next trace line,
  // perhaps in another test.
  void TearDown() override { platform::setTraceSink({}); }
  // Searches every line collected since SetUp, because the list is not emptied between calls. A
  // check meant for one particular call needs a text only that call can leave, such as its path.
  bool traced(const std::string& part) {
    std::lock_guard lock(mutex_);
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  plomartest::TempDir tmp_{"safefile_test"};
  std::string home;
  std::string secret;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(SafeFile, ALinkInAFolderOthersCanWriteIsNeverFollowed) {
  const std::string link = home + "/state.plist";
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  // If the link were followed this would give "root only", so the empty result shows the refusal.
  EXPECT_FALSE(safefile::readFile(link));
  EXPECT_TRUE(traced("Link not followed: " + link));
  EXPECT_FALSE(safefile::append(link, "appended\n"));
  EXPECT_FALSE(safefile::shareLikeFolder(link, 0660, 0770));

  // A link in place of a folder on the way.
  ASSERT_EQ(::symlink(tmp_.path().c_str(), (home + "/dir").c_str()), 0);
  // home/dir points at tmp_, so each path below it would reach the real secret if the middle
  // component were followed. The calls that follow try the same detour for each kind of operation,
  // since each has to check the whole path and not just the last name.
  EXPECT_FALSE(safefile::readFile(home + "/dir/secret"));
  EXPECT_FALSE(safefile::writeAtomically(home + "/dir/secret", "overwritten"));
  EXPECT_FALSE(safefile::append(home + "/dir/secret", "appended"));
  EXPECT_FALSE(safefile::createFolders(home + "/dir/made", 0700));
  EXPECT_FALSE(safefile::removeFile(home + "/dir/secret"));
  EXPECT_FALSE(safefile::rename(home + "/dir/secret", home + "/moved"));
  EXPECT_FALSE(safefile::removeTree(home + "/dir/secret"));
  // A tree with a link in it goes, the link's target stays.
  ASSERT_TRUE(safefile::createFolders(home + "/tree/sub", 0700));
  // The link leads to tmp_, which holds the secret, home and the tree itself. A removal that
  // descended into it would delete all of them.
  ASSERT_EQ(::symlink(tmp_.path().c_str(), (home + "/tree/sub/up").c_str()), 0);
  EXPECT_TRUE(safefile::removeTree(home + "/tree"));
  // symlink_status does not follow links, so a leftover dangling link would count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home + "/tree")));
  EXPECT_TRUE(fs::exists(secret));

  // Replacing the file replaces the link, never what it points at.
  EXPECT_TRUE(safefile::writeAtomically(link, "new"));
  EXPECT_FALSE(S_ISLNK(lstatOf(link).st_mode));
  EXPECT_EQ(plomartest::readWholeFile(secret), "root only");
  EXPECT_FALSE(fs::exists(tmp_ / "made"));
  // Mode and owner are checked besides the contents, because the earlier shareLikeFolder call
  // could have changed them through the link without touching a byte.
  const struct stat st = lstatOf(secret);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(SafeFile, FifosAndDevicesAreRefusedWithoutBlocking) {
  const std::string fifo = home + "/DaemonTrace.txt";
  // No process has the other end open. A plain blocking open of the fifo would wait for one and
  // hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_FALSE(safefile::readFile(fifo));
  EXPECT_FALSE(safefile::append(fifo, "line\n"));
  EXPECT_FALSE(platform::plist::readFile(fifo));
  EXPECT_TRUE(traced("Not a plain file: " + fifo));

  // Reading /dev/zero never reaches an end, so a reader has to refuse it by its type and can't
  // wait for the data to stop.
  const std::string zero = home + "/zero.plist";
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  EXPECT_FALSE(platform::plist::readFile(zero));
  // Even where links are followed, a device is not a file.
  ASSERT_EQ(::symlink("/dev/zero", (tmp_ / "zero").c_str()), 0);
  // Here the link stands in tmp_, outside the folder others can write, so it is the device's type
  // that must cause the refusal and not the link.
  EXPECT_FALSE(safefile::readFile(tmp_ / "zero"));
}

TEST_F(SafeFile, ReadsAreCappedWithATraceLine) {
  const std::string path = home + "/big.plist";
  ASSERT_TRUE(plomartest::writeWholeFile(path, std::string(2048, 'x')));
  // Too large a file is refused whole. The caller gets nothing, never the first 1024 bytes.
  EXPECT_FALSE(safefile::readFile(path, 1024));
  EXPECT_TRUE(traced(path + " is larger than 1024 bytes"));
  // The limit is inclusive: 2048 bytes pass with a limit of 2048.
  EXPECT_EQ(safefile::readFile(path, 2048)->size(), 2048u);
}

TEST_F(SafeFile, AnotherAccountsFileOrASecondHardLinkIsRefusedInAUserFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another account";
  const std::string mine = home + "/mine";
  ASSERT_TRUE(plomartest::writeWholeFile(mine, "x"));
  // The file now has the same owner as home, so it counts as expected there.
  ASSERT_EQ(::chown(mine.c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_TRUE(safefile::readFile(mine));

  const std::string theirs = home + "/theirs";
  ASSERT_TRUE(plomartest::writeWholeFile(theirs, "x"));
  // 1234 is neither root nor the owner of home, which makes the file's owner unexpected in this
  // folder.
  ASSERT_EQ(::chown(theirs.c_str(), 1234, 1234), 0);
  EXPECT_FALSE(safefile::readFile(theirs));

  const std::string hard = home + "/hard";
  // The new name shares the secret's inode, so the owner is root and there is no link to notice.
  // Only the link count of 2 gives it away.
  ASSERT_EQ(::link(secret.c_str(), hard.c_str()), 0);
  EXPECT_FALSE(safefile::readFile(hard));
  EXPECT_FALSE(safefile::append(hard, "appended"));
  // Following through would have set the secret itself to 0666, as both names have one mode. The
  // mode check at the end rules that out.
  EXPECT_FALSE(safefile::shareLikeFolder(hard, 0666, 0777));
  EXPECT_EQ(plomartest::readWholeFile(secret), "root only");
  EXPECT_EQ(lstatOf(secret).st_mode & 07777, 0600u);
}

// A file another account could have written is never read as root's or the named owner's.
TEST_F(SafeFile, AFileIsReadWithItsOwnerCheckedOnlyWhenNobodyElseCouldHaveWrittenIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another account";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    // Without a value the rows accept a file of root's only. With kOtherUid named, that account's
    // file passes and the one owned by 1234 is still refused.
    std::optional<uid_t> allowed;
    bool read;
  };
  const std::string folder = tmp_ / "daemons";
  ASSERT_TRUE(fs::create_directory(folder));
  ::chmod(folder.c_str(), 0755);
  // The right owner is not enough: a group write bit (0020 in 0664 and 0660) or a world write bit
  // (0002 in 0646) means someone else could have changed the contents, and the read is refused.
  for (const Case& c : {Case{"root's", 0, 0644, std::nullopt, true},
                        Case{"root's, group-writable", 0, 0664, std::nullopt, false},
                        Case{"root's, world-writable", 0, 0646, std::nullopt, false},
                        Case{"another account's", kOtherUid, 0644, std::nullopt, false},
                        Case{"the account's own", kOtherUid, 0600, kOtherUid, true},
                        Case{"the account's own, group-writable", kOtherUid, 0660, kOtherUid, false},
                        Case{"a third account's", 1234, 0600, kOtherUid, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + "/settings.plist";
    ASSERT_TRUE(plomartest::writeWholeFile(path, "contents"));
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    // Sets the mode outright, since the one the file was created with depends on the umask.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const std::optional<std::string> bytes = safefile::readFileOwnedBy(path, c.allowed);
    EXPECT_EQ(bytes.has_value(), c.read);
    if (bytes) {
      EXPECT_EQ(*bytes, "contents");
    } else {
      EXPECT_TRUE(traced("another account may have written it"));
    }
    // Each row starts from a new file, so no owner or mode carries over from the row before.
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

TEST_F(SafeFile, WhatIsMadeInAHomeBelongsToTheHomesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership changes need root";
  // None of the three levels exists yet, so this call makes them all. The loop below checks every
  // level, as a parent left to root would shut the home's owner out of its own folder.
  ASSERT_TRUE(safefile::createFolders(home + "/.local/share/plomar", 0770));
  for (const char* sub : {"/.local", "/.local/share", "/.local/share/plomar"}) {
    const struct stat st = lstatOf(home + sub);
    EXPECT_EQ(st.st_uid, kOtherUid) << sub;
    EXPECT_EQ(st.st_gid, kOtherUid) << sub;
    // The mode is compared exactly, so a umask that took bits away would show here.
    EXPECT_EQ(st.st_mode & 07777, 0770u) << sub;
  }
  ASSERT_TRUE(safefile::writeAtomically(home + "/.local/share/plomar/a.plist", "a", 0600));
  ASSERT_TRUE(safefile::append(home + "/.local/share/plomar/b.txt", "b", 0660));
  EXPECT_EQ(lstatOf(home + "/.local/share/plomar/a.plist").st_uid, kOtherUid);
  EXPECT_EQ(lstatOf(home + "/.local/share/plomar/b.txt").st_uid, kOtherUid);
  EXPECT_EQ(lstatOf(home + "/.local/share/plomar/b.txt").st_mode & 07777, 0660u);

  // An item root made and still owns is handed on; a planted one is left as it is.
  const std::string made = home + "/made";
  ASSERT_TRUE(plomartest::writeWholeFile(made, "x"));
  // The first mode is for files and the second for folders: this plain file ends as 0660, not
  // 0770.
  EXPECT_TRUE(safefile::shareLikeFolder(made, 0660, 0770));
  EXPECT_EQ(lstatOf(made).st_uid, kOtherUid);
  EXPECT_EQ(lstatOf(made).st_mode & 07777, 0660u);
}

TEST_F(SafeFile, FoldersMadeBelowAHeldFolderPassTheChecksOfAWalkFromTheTop) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership changes need root";
  ASSERT_EQ(::symlink(tmp_.path().c_str(), (home + "/dir").c_str()), 0);
  // The descriptor stands for home while folders are made, and home is also passed as text so that
  // the wanted path can be matched against it.
  const platform::fileio::UniqueFd held = safefile::openFolder(home);
  ASSERT_TRUE(held.valid());
  const struct {
    std::string path;
    bool made;
    const char* traced;  // a line the refusal leaves, when it leaves one
  } cases[] = {
      {home + "/a/b", true, nullptr},
      {home + "/dir/made", false, "Link not followed: "},
      {home + "/../escaped", false, nullptr},
      {tmp_ / "beside", false, nullptr},
  };
  for (const auto& c : cases) {
    // Only home/a/b lies below the held folder by plain names. The others go through a link, climb
    // out with "..", or name a place beside home, and each must give an invalid descriptor.
    EXPECT_EQ(safefile::makeFoldersBelow(held.get(), home, c.path, 0750).valid(), c.made) << c.path;
    if (c.traced) {
      EXPECT_TRUE(traced(c.traced + c.path)) << c.path;
    }
  }
  for (const char* sub : {"/a", "/a/b"}) {
    const struct stat st = lstatOf(home + sub);
    EXPECT_EQ(st.st_uid, kOtherUid) << sub;
    EXPECT_EQ(st.st_mode & 07777, 0750u) << sub;
  }
  // This is where home/dir/made would have ended up, as home/dir points at tmp_.
  EXPECT_FALSE(fs::exists(tmp_ / "made"));
  EXPECT_FALSE(fs::exists(tmp_ / "escaped"));
  EXPECT_FALSE(fs::exists(tmp_ / "beside"));
}

TEST_F(SafeFile, AFolderAnotherMemberPlantedInASharedFolderIsNeitherEnteredNorWrittenNorHandedOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second account";
  // An account's root folder: root's, sticky, writable by the group the other account is in.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);  // the other account passes through
  const std::string shared = tmp_ / "shared";
  ASSERT_TRUE(fs::create_directory(shared));
  ASSERT_EQ(::chown(shared.c_str(), 0, kOtherUid), 0);
  // The group may add entries, but the sticky bit keeps its members from renaming or removing
  // those of others. Whoever makes a name first therefore keeps it, which is the situation under
  // test.
  ASSERT_EQ(::chmod(shared.c_str(), 01770), 0);
  // The other account makes the folders root will use before root does, and fills one.
  platform::ProcessOptions plant;
  plant.executable = "/bin/sh";
  // The folder goes in as an argument: "sh" fills $0 and the path becomes $1, so the shell never
  // parses the path as script text.
  plant.arguments = {"-c",
                     "mkdir \"$1/cdp\" \"$1/ldb\" && chmod 0777 \"$1/cdp\" && echo x > \"$1/ldb/details.plist\"",
                     "sh", shared};
  // The folders must really be made by the other account. Made by root and handed over with chown,
  // they would not show that the group's write permission is enough to plant them.
  plant.uid = kOtherUid;
  plant.gid = kOtherUid;
  const platform::RunResult planted = platform::runProcess(plant, std::chrono::seconds(60));
  ASSERT_TRUE(planted.started) << planted.error;
  ASSERT_EQ(planted.exitCode, 0) << planted.standardError;
  // Confirms the setup before the refusals, which would prove nothing if the folder were root's.
  ASSERT_EQ(lstatOf(shared + "/cdp").st_uid, kOtherUid);

  EXPECT_FALSE(safefile::writeAtomically(shared + "/cdp/pending.txt", "root's", 0600));
  EXPECT_FALSE(safefile::append(shared + "/cdp/pending.txt", "root's", 0660, true));
  EXPECT_FALSE(safefile::openForWriting(shared + "/cdp/pending.txt", 0660).valid());
  EXPECT_FALSE(safefile::createFolders(shared + "/cdp/run", 0770));
  EXPECT_FALSE(safefile::openFolder(shared + "/cdp").valid());
  // The file itself is an ordinary one, but its folder belongs to the other account inside root's
  // folder, so the path is refused before the contents matter.
  EXPECT_FALSE(safefile::readFile(shared + "/ldb/details.plist"));
  EXPECT_FALSE(safefile::shareLikeFolder(shared + "/ldb/details.plist", 0660, 0770));
  EXPECT_TRUE(traced("Unexpected owner, not used: " + shared + "/cdp/pending.txt"));
  // Nothing was made in the planted folders, and they are as their maker left them.
  EXPECT_TRUE(fs::is_empty(shared + "/cdp"));
  EXPECT_EQ(lstatOf(shared + "/cdp").st_uid, kOtherUid);
  // Still 0777: the refused calls neither tightened the folder nor took it over.
  EXPECT_EQ(lstatOf(shared + "/cdp").st_mode & 07777, 0777u);
  EXPECT_EQ(lstatOf(shared + "/ldb/details.plist").st_uid, kOtherUid);

  // Root's own folders there are used, and so are the files the users' programs leave there.
  ASSERT_TRUE(safefile::createFolders(shared + "/keys/run", 0700));
  EXPECT_EQ(lstatOf(shared + "/keys").st_uid, 0u);
  EXPECT_TRUE(safefile::writeAtomically(shared + "/keys/run/k.txt", "k", 0600));
  ASSERT_TRUE(plomartest::writeWholeFile(shared + "/theirs.plist", "x"));
  // The same foreign owner that ruled out a folder is accepted for a plain file lying directly in
  // the shared folder.
  ASSERT_EQ(::chown((shared + "/theirs.plist").c_str(), kOtherUid, kOtherUid), 0);
  EXPECT_EQ(safefile::readFile(shared + "/theirs.plist"), "x");
}

TEST_F(SafeFile, LinksInFoldersOnlyRootCanWriteAreFollowed) {
  // The trusted part of a path (a root-made link such as /var/run) still resolves.
  const std::string data = tmp_ / "data";
  ASSERT_TRUE(fs::create_directory(data));
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(data.c_str(), (tmp_ / "alias").c_str()), 0);
  // The link is a folder on the way here, not the last name, and the file must turn up in data
  // under its own path.
  ASSERT_TRUE(safefile::writeAtomically(tmp_ / "alias/file", "through", 0644));
  EXPECT_EQ(safefile::readFile(data + "/file"), "through");
  EXPECT_TRUE(safefile::append(tmp_ / "alias/file", "+"));
  EXPECT_EQ(safefile::readFile(tmp_ / "alias/file"), "through+");
  // An appender never goes through a link in the file's own place.
  ASSERT_EQ(::symlink((data + "/file").c_str(), (tmp_ / "file-link").c_str()), 0);
  EXPECT_EQ(safefile::readFile(tmp_ / "file-link"), "through+");
  // Reading through this same link worked one line earlier. An append is stricter and fails even
  // though only the running user can write the folder.
  EXPECT_FALSE(safefile::append(tmp_ / "file-link", "-"));
  // A link an account left in a folder since closed to it (an older install's) is not followed.
  if (::geteuid() == 0) {
    ASSERT_EQ(::symlink(data.c_str(), (tmp_ / "planted").c_str()), 0);
    // lchown changes the owner of the link itself, where chown would have followed it and changed
    // data. The link's own owner then decides the refusal, although the folder is the same one in
    // which alias was followed.
    ASSERT_EQ(::lchown((tmp_ / "planted").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(safefile::makeFolders(tmp_ / "planted/Backup", 0700).valid());
    EXPECT_FALSE(safefile::readFile(tmp_ / "planted/file"));
    EXPECT_FALSE(fs::exists(data + "/Backup"));
  }
}

TEST_F(SafeFile, KeepExistingKeepsOwnerAndModeOfAPlainFile) {
  const std::string path = home + "/settings.plist";
  ASSERT_TRUE(plomartest::writeWholeFile(path, "old"));
  // Gives the old file a world write bit that must not survive: 0602 without 0002 leaves 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0602), 0);
  safefile::WriteOptions options;
  options.mode = 0600;
  options.keepExisting = true;
  ASSERT_TRUE(safefile::writeAtomically(path, "new", options));
  EXPECT_EQ(safefile::readFile(path), "new");
  EXPECT_EQ(lstatOf(path).st_mode & 07777, 0600u);  // world-write dropped
  // The old file was made by the running user, so it stays theirs. Run as root, a new file in home
  // would have gone to the owner of home.
  EXPECT_EQ(lstatOf(path).st_uid, ::geteuid());
}

}  // namespace

TEST_F(SafeFile, ACopyIsMadeWholeBesideNothingAndThroughNoLink) {
  const std::string source = tmp_ / "index.hv";
  // 3 << 20 is 3,145,728 bytes, so a copy that ended early would fail the full comparison.
  std::string bytes(3u << 20, 'i');
  ASSERT_TRUE(plomartest::writeWholeFile(source, bytes));
  ::chmod(source.c_str(), 0640);

  // Into a folder another account owns: a whole copy, handed to that owner, with the source's mode.
  ASSERT_TRUE(safefile::copyFile(source, home + "/copy.hv"));
  EXPECT_EQ(plomartest::readWholeFile(home + "/copy.hv"), bytes);
  EXPECT_EQ(lstatOf(home + "/copy.hv").st_mode & 07777, 0640u);
  if (::geteuid() == 0) {
    EXPECT_EQ(lstatOf(home + "/copy.hv").st_uid, kOtherUid);
  }

  // Whatever stands at the target already is left as it is: a file, or a link to a root-only file.
  EXPECT_FALSE(safefile::copyFile(secret, home + "/copy.hv"));
  EXPECT_EQ(plomartest::readWholeFile(home + "/copy.hv"), bytes);
  fs::create_symlink(secret, home + "/link.hv");
  EXPECT_FALSE(safefile::copyFile(source, home + "/link.hv"));
  EXPECT_EQ(plomartest::readWholeFile(secret), "root only");
  // A link as the source, in a folder others can write, is not followed.
  EXPECT_FALSE(safefile::copyFile(home + "/link.hv", tmp_ / "stolen.hv"));
  EXPECT_FALSE(fs::exists(tmp_ / "stolen.hv"));
  // No temporary is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home)) ++entries;
  // The two are copy.hv and link.hv. A third entry would be a temporary that a finished or refused
  // copy forgot.
  EXPECT_EQ(entries, 2u);
}

TEST_F(SafeFile, AnEmptyFileIsHandedOnOnlyWhenThisProcessHasJustMadeIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another account needs root";
  const std::string fifo = home + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (home + "/link").c_str()), 0);
  ASSERT_EQ(::link(secret.c_str(), (home + "/second-name").c_str()), 0);
  ASSERT_TRUE(plomartest::writeWholeFile(home + "/there", "kept"));
  struct Case {
    const char* name;
    // Holds the expected return value, not whether a file was created: "there" gives true because
    // an existing plain file with one name is good enough and stays as it is.
    bool made;
  };
  // "second-name" looks like a plain file of root's but shares the secret's inode. Handing it over
  // would give the secret to the other account.
  const Case cases[] = {{"new", true}, {"there", true}, {"second-name", false}, {"link", false}, {"fifo", false}};
  platform::fileio::UniqueFd folder = safefile::openFolder(home);
  // Every row works through this one descriptor, so an invalid one would make all the refusals
  // pass for the wrong reason.
  ASSERT_TRUE(folder.valid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safefile::makeEmptyFileFor(folder.get(), c.name, kOtherUid, kOtherUid, 0600), c.made);
  }
  EXPECT_EQ(lstatOf(home + "/new").st_uid, kOtherUid);
  EXPECT_EQ(lstatOf(home + "/new").st_mode & 07777, 0600u);
  // The owner stays root although kOtherUid was asked for, as only a file made by this very call
  // is given away.
  EXPECT_EQ(lstatOf(home + "/there").st_uid, 0u);  // made by someone else: left as it is
  EXPECT_EQ(plomartest::readWholeFile(home + "/there"), "kept");
  EXPECT_EQ(lstatOf(secret).st_uid, 0u);
  EXPECT_EQ(lstatOf(secret).st_mode & 07777, 0600u);
  EXPECT_EQ(plomartest::readWholeFile(secret), "root only");
  EXPECT_TRUE(S_ISFIFO(lstatOf(fifo).st_mode));
  EXPECT_TRUE(traced("second-name"));
}

TEST_F(SafeFile, AFileWrittenForAnAccountIsTheAccountsBeforeItTakesItsNameAndReplacesWhatWasPlanted) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another account needs root";
  // In the account's own folder (`home`): a link and a second name of root's secret stand where the
  // files go; a folder stands in the way of a third.
  ASSERT_EQ(::symlink(secret.c_str(), (home + "/link").c_str()), 0);
  ASSERT_EQ(::link(secret.c_str(), (home + "/second-name").c_str()), 0);
  ASSERT_TRUE(fs::create_directory(home + "/folder"));
  // Passed explicitly, so the owner does not come from the folder. The "handed" row depends on
  // this, since its folder is root's.
  const safefile::FileOwner account{kOtherUid, kOtherUid};
  platform::fileio::UniqueFd accountFolder = safefile::openFolder(home);
  platform::fileio::UniqueFd rootFolder = safefile::makeFolders(tmp_ / "root-own", 0755);
  ASSERT_TRUE(accountFolder.valid());
  ASSERT_TRUE(rootFolder.valid());
  struct Case {
    int folder;
    const char* name;
    bool written;
  };
  // "link" and "second-name" succeed because the rename swaps the name and leaves the old inode
  // alone. "folder" fails since a file can't be renamed over a directory, and "../escape" and ".."
  // fail because they are not single plain names.
  const Case cases[] = {{accountFolder.get(), "link", true},       {accountFolder.get(), "second-name", true},
                        {accountFolder.get(), "folder", false},    {accountFolder.get(), "../escape", false},
                        {accountFolder.get(), "..", false},        {rootFolder.get(), "handed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safefile::writeAtomicallyAt(c.folder, c.name, "the account's", 0640, account), c.written);
  }
  for (const std::string& path : {home + "/link", home + "/second-name", tmp_ / "root-own/handed"}) {
    SCOPED_TRACE(path);
    const struct stat st = lstatOf(path);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, kOtherUid);
    EXPECT_EQ(st.st_gid, kOtherUid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // One link means the name now has an inode of its own, no longer shared with the secret.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(plomartest::readWholeFile(path), "the account's");
  }
  // What the planted names led to is root's as before.
  EXPECT_EQ(plomartest::readWholeFile(secret), "root only");
  EXPECT_EQ(lstatOf(secret).st_uid, 0u);
  EXPECT_EQ(lstatOf(secret).st_mode & 07777, 0600u);
  // The count was 2 while home/second-name stood. Replacing that name took one away, which shows
  // that the secret lost a name and nothing else.
  EXPECT_EQ(lstatOf(secret).st_nlink, 1u);
  EXPECT_TRUE(fs::is_empty(home + "/folder"));
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));
  // No temporary is left behind in either folder.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(home)) names.insert(e.path().filename());
  for (const auto& e : fs::directory_iterator(tmp_ / "root-own")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"link", "second-name", "folder", "handed"}));
}

TEST(SafeFileTreeBelow, ATreeGoesThroughItsHeldFolderAndNothingALinkInItNamesGoesWithIt) {
  plomartest::TempDir tmp("safefile_tree");
  const std::string held = tmp.path() + "/held";
  const std::string outside = tmp.path() + "/outside";
  ASSERT_TRUE(safefile::createFolders(held + "/run/a/b", 0700));
  ASSERT_TRUE(safefile::createFolders(outside + "/deep", 0700));
  ASSERT_TRUE(plomartest::writeWholeFile(outside + "/deep/keep.txt", "kept"));
  ASSERT_TRUE(plomartest::writeWholeFile(held + "/run/a/b/ArgData_1.txt", "args"));
  // Links planted mid-tree: in place of a folder, beside files, and one naming the held folder's parent.
  ASSERT_EQ(::symlink(outside.c_str(), (held + "/run/a/swapped").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/deep/keep.txt").c_str(), (held + "/run/a/b/OutData_1.txt").c_str()), 0);
  // Counted from run/a/b, three steps up is the held folder itself, so following this link would
  // also delete beside.txt.
  ASSERT_EQ(::symlink("../../..", (held + "/run/a/b/up").c_str()), 0);
  ASSERT_TRUE(plomartest::writeWholeFile(held + "/beside.txt", "beside"));

  platform::fileio::UniqueFd fd = safefile::openFolder(held);
  ASSERT_TRUE(fd.valid());
  // Only one plain name is taken: nothing above or beside the held folder is reachable.
  for (const std::string bad : {"", ".", "..", "run/a", "../outside"}) {
    // "run/a" does exist, so it is refused for its shape and not because it is missing.
    EXPECT_FALSE(safefile::removeTreeBelow(fd.get(), bad)) << bad;
  }
  EXPECT_TRUE(fs::exists(held + "/run/a/b/ArgData_1.txt"));
  EXPECT_TRUE(safefile::removeTreeBelow(fd.get(), "run"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(held + "/run")));
  // Two links in the tree led here, one to the folder above and one straight to the file. Only the
  // links themselves went.
  EXPECT_EQ(plomartest::readWholeFile(outside + "/deep/keep.txt"), "kept");
  EXPECT_EQ(plomartest::readWholeFile(held + "/beside.txt"), "beside");
  // Nothing there is no failure.
  EXPECT_TRUE(safefile::removeTreeBelow(fd.get(), "run"));
  // An invalid descriptor is a failure, although a missing name under a valid one is not.
  EXPECT_FALSE(safefile::removeTreeBelow(-1, "run"));
}
