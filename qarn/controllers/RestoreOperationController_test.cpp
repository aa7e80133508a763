// The restore controller's own pieces: the local restore grouping, snapshot names, the device-id
// prefix, and the hand-over of what a restore created to the profile's user.

#include "qarn/controllers/RestoreOperationController.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "platform/FileIO.h"
#include "testing/TestSupport.h"

namespace {

using platform::Value;
using qarn::RestoreOperationController;

// The size is the same text in each record, so name and type alone tell the records of a test
// apart.
Value record(const std::string& name, const std::string& type) {
  return Value::dictionary({{"FileName", name}, {"FileType", type}, {"fileSize", "1"}});
}

TEST(RestoreSetUp, LocalRecordsSplitIntoFoldersAndSortedFileGroupsByParent) {
  // Both lists hold the same four records and must give the same groups, so the result may not
  // depend on input order. In the second list "/b/z" stands between the two "/a" files; grouping
  // only neighbours would give three groups, not two.
  const platform::Array inOrder = {record("/a/x", "File"), record("/a/y", "File"), record("/b/z", "File"),
                                   record("/c", "Folder")};
  const platform::Array shuffled = {record("/c", "Folder"), record("/a/x", "File"), record("/b/z", "File"),
                                    record("/a/y", "File")};
  for (const platform::Array& records : {inOrder, shuffled}) {
    RestoreOperationController::LocalRestoreGroups g = RestoreOperationController::groupLocalRestoreRecords(records);
    EXPECT_EQ(g.folders, std::vector<std::string>{"/c"});
    ASSERT_EQ(g.fileGroups.size(), 2u);
    // A group is a dictionary with the parent folder as its single key and the sorted leaf names
    // as its value.
    EXPECT_EQ(g.fileGroups[0], Value::dictionary({{"/a", Value::array({"x", "y"})}}));
    EXPECT_EQ(g.fileGroups[1], Value::dictionary({{"/b", Value::array({"z"})}}));
  }
  // Names the file system holds, whatever their bytes.
  RestoreOperationController::LocalRestoreGroups g = RestoreOperationController::groupLocalRestoreRecords(
      {record("/d/q\"]]\xff", "File"), record("/d/$a:b", "File")});
  // Both names share the parent "/d", so one group is expected. "$" (0x24) sorts before "q"
  // (0x71), which turns the input order round, and the byte 0xff must come through although it is
  // not valid UTF-8.
  ASSERT_EQ(g.fileGroups.size(), 1u);
  EXPECT_EQ(g.fileGroups[0], Value::dictionary({{"/d", Value::array({"$a:b", "q\"]]\xff"})}}));
}

TEST(RestoreSetUp, SnapshotNamesCarryTheirVersionAndTheDeviceIdIsPrefixedOnce) {
  platform::Array records = {record("/d/f", "File"), record("/d/g", "File")};
  // Only the first record gets a version: 7 is padded to three digits as "007", while the second
  // record must keep its plain name and its type.
  records[0].set("fileVersion", 7);
  const platform::Array out = RestoreOperationController::snapshotRecords(records);
  EXPECT_EQ(out[0]["FileName"].asString(), "/d/f_HVVER007");
  EXPECT_EQ(out[1]["FileName"].asString(), "/d/g");
  EXPECT_EQ(out[1]["FileType"].asString(), "File");
  // The id is joined with a slash and the path keeps its own, hence the double slash. A path that
  // already begins with the id comes back unchanged, so applying the prefix twice does no harm.
  EXPECT_EQ(RestoreOperationController::withDeviceId("D", "/Users/a/f"), "D//Users/a/f");
  EXPECT_EQ(RestoreOperationController::withDeviceId("D", "D//Users/a/f"), "D//Users/a/f");
}

TEST(RestoreHandOver, TheOwnerGetsReadAndWriteAndExecuteOnlyWhereItWasAlready) {
  // The owner always ends up with read and write: 0400 becomes 0600. Execute for the group alone
  // is enough to give it to the owner, so 0010 becomes 0710. A folder needs execute to be entered,
  // so 0000 becomes 0700.
  struct Case {
    unsigned mode;
    bool folder;
    unsigned expected;
  } cases[] = {{0644, false, 0644}, {0400, false, 0600}, {0040, false, 0640}, {0010, false, 0710},
               {0700, false, 0700}, {0000, true, 0700}, {0755, true, 0755}, {04755, false, 04755}};
  for (const Case& c : cases)
    EXPECT_EQ(RestoreOperationController::handedOverMode(c.mode, c.folder), c.expected) << std::oct << c.mode;
}

// Builds a tree in which a few items should change owner and the rest are reasons to leave an item
// alone: another owner, a symbolic link to a file or folder, and a hard link to a file kept
// outside.
class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so the tests below can count on the whole tree
    // being there.
    if (::geteuid() != 0) GTEST_SKIP() << "ownership changes need root";
    root = dir / "loc";
    outside = dir / "outside";
    ASSERT_TRUE(plomartest::writeWholeFile(root + "/made/file", "x"));
    ASSERT_TRUE(plomartest::writeWholeFile(root + "/top", "y"));
    // Owner read only, so that the hand-over has to add the write bit and the change of mode can
    // be seen.
    ASSERT_EQ(::chmod((root + "/top").c_str(), 0400), 0);
    ASSERT_TRUE(plomartest::writeWholeFile(root + "/theirs", "z"));
    ASSERT_EQ(::chown((root + "/theirs").c_str(), 1234, 1234), 0);
    ASSERT_TRUE(plomartest::writeWholeFile(outside + "/secret", "s"));
    ASSERT_EQ(::symlink((outside + "/secret").c_str(), (root + "/link-to-file").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/made/link-to-folder").c_str()), 0);
    // A second name of root's own file, linked in where the restore hands over.
    ASSERT_TRUE(plomartest::writeWholeFile(outside + "/root-only", "r"));
    ASSERT_EQ(::chmod((outside + "/root-only").c_str(), 0600), 0);
    // Both names share one inode, so a change made through "hard-link" would show on "root-only"
    // outside the restore folder.
    ASSERT_EQ(::link((outside + "/root-only").c_str(), (root + "/made/hard-link").c_str()), 0);
  }
  struct stat statOf(const std::string& p) {
    // lstat reports on a link itself, which lets the tests check the links' own owner apart from
    // their targets'.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }
  plomartest::TempDir dir;
  std::string root, outside;
};

TEST_F(HandOver, TheRestoreFolderOpensOnlyWithNoLinkOnItsWay) {
  // Doubled and trailing slashes are harmless. A link is refused both as the last part and in the
  // middle of the path, as are a plain file and a missing folder.
  const struct {
    std::string path;
    bool opens;
  } cases[] = {
      {root + "/made", true},
      {root + "//made/", true},
      {root + "/made/link-to-folder", false},
      {root + "/made/link-to-folder/x", false},
      {root + "/made/file", false},
      {root + "/missing", false},
  };
  for (const auto& c : cases) {
    const int fd = RestoreOperationController::openFolderWithoutLinks(c.path);
    EXPECT_EQ(fd >= 0, c.opens) << c.path;
    if (fd >= 0) ::close(fd);
  }
}

TEST_F(HandOver, OnlyRootItemsMadeSinceTheStartChangeAndNoLinkIsFollowed) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Nothing was made after a start still to come.
  EXPECT_EQ(RestoreOperationController::handOverCreatedItems(fd, 65534, 65534, std::time(nullptr) + 3600, true), 0u);
  EXPECT_EQ(statOf(root + "/top").st_uid, 0u);

  // A start of 0 lets every item count as new, so the three are "/made", "/made/file" and "/top";
  // the hard link in "/made" is not among them.
  EXPECT_EQ(RestoreOperationController::handOverCreatedItems(fd, 65534, 65534, 0, false), 3u);
  ::close(fd);
  for (const char* p : {"/made", "/made/file", "/top"}) EXPECT_EQ(statOf(root + p).st_uid, 65534u) << p;
  EXPECT_EQ(statOf(root + "/top").st_mode & 07777, 0600u);
  // The folder itself, another owner's item, the links and what they point at stay as they were.
  EXPECT_EQ(statOf(root).st_uid, 0u);
  EXPECT_EQ(statOf(root + "/theirs").st_uid, 1234u);
  EXPECT_EQ(statOf(root + "/link-to-file").st_uid, 0u);
  EXPECT_EQ(statOf(root + "/made/link-to-folder").st_uid, 0u);
  EXPECT_EQ(statOf(outside).st_uid, 0u);
  EXPECT_EQ(statOf(outside + "/secret").st_uid, 0u);
  EXPECT_EQ(statOf(outside + "/root-only").st_uid, 0u);
  EXPECT_EQ(statOf(outside + "/root-only").st_mode & 07777, 0600u);
}

}  // namespace
