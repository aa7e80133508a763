// The runner's continuous-protection change filter and timer rules, and the account details of
// the last login, on real paths.

#include "legacy/jobs/RunnerCDP.h"
#include "legacy/account/RunnerAccountDetails.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using watch::FSData;

TEST(RunnerCDPFilter, ChangesAreQueuedByTheirKindAndTheVolumesTheSetCovers) {
  plomartest::TempDir dir("runner-cdp");
  const std::string media = dir / "media";
  const std::string docs = media + "/Disk/Docs";
  fs::create_directories(docs);
  struct Case {
    const char* what;
    std::vector<std::string> set;
    bool hidden;
    FSData event;
    std::optional<std::string> queued;
  } cases[] = {
      {"another volume the set does not cover is skipped", {"/", docs}, false, {media + "/Other/a.txt", "", 4}, {}},
      {"a set folder on another volume is still seen", {"/", docs}, false, {docs + "/a.txt", "", 4}, docs + "/a.txt"},
      {"without the root in the set no volume test applies", {docs}, false, {media + "/Other/a.txt", "", 4},
       media + "/Other/a.txt"},
      {"a hidden temporary copy saved into place", {docs}, false, {docs + "/.Report.pages.tmp", docs + "/Report.pages", 3},
       docs + "/Report.pages"},
      {"a rename of three parts queues the new name", {docs}, false, {docs + "/.a.b", docs + "/a.b", 3}, docs + "/a.b"},
      {"a move in from outside queues its new path", {docs}, false, {"", docs + "/in.txt", watch::FSWatcher::kMovedIn},
       docs + "/in.txt"},
      {"hidden files excluded by their leading dot", {docs}, true, {docs + "/.DS_Store", "", 0}, {}},
      {"a resource-fork path is not a hidden name", {docs}, true, {docs + "/x..namedfork/rsrc", "", 4},
       docs + "/x..namedfork/rsrc"},
      {"the resource fork without the hidden switch", {docs}, false, {docs + "/x..namedfork/rsrc", "", 4}, {}},
      {"inside a platform backup folder", {docs}, false, {docs + "/Backups.backupdb/x", "", 4}, {}},
      {"a deletion queues nothing", {docs}, false, {docs + "/gone", "", 1}, {}},
      {"a folder made queues nothing", {docs}, false, {docs + "/new", "", 7}, {}},
      {"a created file", {docs}, false, {docs + "/new.txt", "", 0}, docs + "/new.txt"},
      {"attributes changed", {docs}, false, {docs + "/attr.txt", "", 2}, docs + "/attr.txt"},
  };
  for (const Case& c : cases) {
    legacy::CDPChangeFilter filter;
    filter.setVolumeRoots({media});
    filter.setExcludeHiddenFiles(c.hidden);
    filter.createFileAndFolderlist(c.set);
    EXPECT_EQ(filter.pathToQueue(c.event), c.queued) << c.what;
  }
}

TEST(RunnerCDPFilter, TimerIntervalsPendingChangesAndTheChangedPathsKept) {
  EXPECT_EQ(legacy::cdpInterval(1), 30);
  EXPECT_EQ(legacy::cdpInterval(2), 120);
  EXPECT_EQ(legacy::cdpInterval(61), 3660);

  std::vector<std::string> first(1000), second(1000);
  for (int i = 0; i < 1000; ++i) {
    first[i] = "/a/" + std::to_string(i);
    second[i] = "/b/" + std::to_string(i);
  }
  const std::string once = legacy::pendingChangesText("", first);
  EXPECT_EQ(platform::text::split(legacy::pendingChangesText(once, second), "\n").size(), 2000u);

  plomartest::TempDir dir("runner-cdp");
  fs::create_directories(dir / "folder");
  ASSERT_TRUE(platform::fileio::atomicWrite(dir / "folder/inner", "x", 0644));
  ASSERT_TRUE(platform::fileio::atomicWrite(dir / "alone", "x", 0644));
  EXPECT_EQ(legacy::filterBackupSetForCDP({dir / "folder", dir / "folder/inner", dir / "alone", dir / "gone"}),
            (std::vector<std::string>{dir / "folder", dir / "alone"}));
}

TEST(RunnerAccountDetailsTest, TheLastLoginGivesEachAccountItsOwnPasswordChoice) {
  const std::string scrambled = NSStringHalvernExtension::encryptedString("secret-one").value();
  legacy::RunnerAccountDetails d;
  d.gPasswordString = "old";
  d.scriptPassword = "old-script";

  // A private-key account whose stored password cannot be turned and no plain one keeps the old.
  d.setUserData(Value::dictionary({{"NuberoUsername", "a1"}, {"EPassword", "\xff\xfe"}}), true);
  EXPECT_TRUE(d.mEncoded);
  EXPECT_EQ(d.gPasswordString, "old");
  EXPECT_EQ(d.scriptPassword, "old-script") << "no NuberoPassword: the script password stays";
  d.setUserData(Value::dictionary({{"NuberoUsername", "a1"}, {"EPassword", "\xff\xfe"}, {"Password", "plain"}}), true);
  EXPECT_EQ(d.gPasswordString, "plain");

  // A later account without a private key reads its own stored password, not "EPassword".
  d.setUserData(Value::dictionary({{"NuberoUsername", "a2"},
                                   {"HalvernUserName", "h2"},
                                   {"EPassword", NSStringHalvernExtension::encryptedString("not-mine").value()},
                                   {"NuberoPassword", scrambled},
                                   {"serverName", "srv"}}),
                false);
  EXPECT_FALSE(d.mEncoded);
  EXPECT_EQ(d.gPasswordString, "secret-one");
  EXPECT_EQ(d.scriptPassword, "secret-one");
  EXPECT_EQ(d.gNuberoUserName, "a2");
  EXPECT_EQ(d.guserName, "h2");
  EXPECT_EQ(d.gServerName, "srv");

  // No dictionary: both names none, the texts kept.
  d.setUserData(Value(), false);
  EXPECT_FALSE(d.gNuberoUserName);
  EXPECT_FALSE(d.guserName);
  EXPECT_EQ(d.gServerName, "srv");
  EXPECT_EQ(d.gPasswordString, "secret-one");
}

}  // namespace
