/*
 * Checks the contract of watch() and quietPeriod() against real folders in a temp folder. watch()
 * takes an absolute path and says whether the folder could be watched; quietPeriod() gives a
 * number that stays equal until a change reaches a watched folder or its path. The tests read the
 * number, change the tree with plain system calls and compare it with the number read afterwards.
 */
#include "daemon/FolderWatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/FileIO.h"

namespace {

namespace fs = std::filesystem;

// A folder tree in a temp folder: top/account/ldb/merge, the deepest one watched.
struct Tree {
  Tree() {
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a modifiable
    // array and not a string literal.
    char pattern[] = "/tmp/folder-watch-XXXXXX";
    base = ::mkdtemp(pattern);
    fs::create_directories(deepest());
  }
  ~Tree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  std::string account() const { return base + "/top/account"; }
  std::string ldb() const { return account() + "/ldb"; }
  std::string deepest() const { return ldb() + "/merge"; }
  std::string base;
};

// Each change that leaves the watched path naming another folder, or the same folder with
// other rights, ends the quiet period; work inside the folders does not.
TEST(FolderWatch, AChangeToTheFolderOrOnTheWayToItEndsTheQuietPeriod) {
  struct Case {
    const char* name;
    bool ends;
    std::function<void(const Tree&)> change;
  };
  const Case cases[] = {
      {"mode changed", true, [](const Tree& t) { ASSERT_EQ(::chmod(t.deepest().c_str(), 0777), 0); }},
      {"owner changed", true, [](const Tree& t) { ASSERT_EQ(::chown(t.deepest().c_str(), 65534, 65534), 0); }},
      {"removed and made again", true,
       [](const Tree& t) {
         ASSERT_EQ(::rmdir(t.deepest().c_str()), 0);
         ASSERT_EQ(::mkdir(t.deepest().c_str(), 0755), 0);
       }},
      {"replaced by a link", true,
       [](const Tree& t) {
         // The link leads back to the very folder that was moved, so following the path would
         // still find the same folder. Just the link standing at the path gives the change away.
         ASSERT_EQ(::rename(t.deepest().c_str(), (t.base + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink((t.base + "/moved").c_str(), t.deepest().c_str()), 0);
       }},
      {"a folder on the way moved aside and made again", true,
       [](const Tree& t) {
         // The deepest folder is not touched itself: it moves along inside /aside, and the path
         // then names a newly made one.
         ASSERT_EQ(::rename(t.account().c_str(), (t.base + "/aside").c_str()), 0);
         fs::create_directories(t.deepest());
       }},
      {"a folder on the way removed", true,
       [](const Tree& t) { fs::remove_all(t.account()); }},
      {"a file made and removed inside", false,
       [](const Tree& t) {
         // Making and removing an entry changes the folder's modification time, so that time alone
         // must not end a period.
         ASSERT_TRUE(platform::fileio::atomicWrite(t.deepest() + "/index", "rows"));
         ASSERT_EQ(::unlink((t.deepest() + "/index").c_str()), 0);
       }},
      {"another folder made beside it", false, [](const Tree& t) { fs::create_directories(t.ldb() + "/other"); }},
      {"a file inside given other rights", false,
       [](const Tree& t) {
         ASSERT_TRUE(platform::fileio::atomicWrite(t.deepest() + "/rows", "rows"));
         ASSERT_EQ(::chmod((t.deepest() + "/rows").c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree and watch per case keep one change from showing up in the next.
    Tree tree;
    FolderWatch watch;
    const std::uint64_t period = watch.quietPeriod();
    ASSERT_TRUE(watch.watch(tree.deepest()));
    // Starting to watch must not itself count as a change.
    EXPECT_EQ(watch.quietPeriod(), period);
    c.change(tree);
    const std::uint64_t after = watch.quietPeriod();
    EXPECT_EQ(after != period, c.ends);
    EXPECT_EQ(watch.quietPeriod(), after);  // a period ends once
  }
}

TEST(FolderWatch, ALinkOnTheWayOrAMissingFolderIsNotWatched) {
  Tree tree;
  // /link/ldb names a real folder, but a link lies on the way; /link has the link as its last
  // component. Both are refused.
  ASSERT_EQ(::symlink(tree.account().c_str(), (tree.base + "/link").c_str()), 0);
  ASSERT_TRUE(platform::fileio::atomicWrite(tree.base + "/file", "x"));
  FolderWatch watch;
  EXPECT_FALSE(watch.watch(tree.base + "/link/ldb"));
  EXPECT_FALSE(watch.watch(tree.base + "/link"));
  EXPECT_FALSE(watch.watch(tree.base + "/missing"));
  EXPECT_FALSE(watch.watch(tree.base + "/file"));
  EXPECT_FALSE(watch.watch("relative/path"));
  // The same folder by its direct path is accepted, also after the refusals above.
  EXPECT_TRUE(watch.watch(tree.ldb()));
}

// After a period ends nothing stays watched: a folder watched again is watched in the new period.
TEST(FolderWatch, AFolderWatchedAgainAfterAChangeIsWatchedInTheNewPeriod) {
  Tree tree;
  FolderWatch watch;
  ASSERT_TRUE(watch.watch(tree.deepest()));
  const std::uint64_t first = watch.quietPeriod();
  ASSERT_EQ(::chmod(tree.deepest().c_str(), 0700), 0);
  const std::uint64_t second = watch.quietPeriod();
  ASSERT_NE(second, first);
  ASSERT_TRUE(watch.watch(tree.deepest()));
  EXPECT_EQ(watch.quietPeriod(), second);
  // 0750 differs from the 0700 set before, so this is again a real change of rights.
  ASSERT_EQ(::chmod(tree.deepest().c_str(), 0750), 0);
  EXPECT_NE(watch.quietPeriod(), second);
}

}  // namespace
