// The file-index path forms of the daemon controller, with and without a Qarn marker and the
// index user's multiple-Mac details.
#include "daemon/FileIndexPathForms.h"

#include <gtest/gtest.h>

#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace fileindexpaths;
namespace text = platform::text;

// Each test gets a fresh fixture, so it starts with its own key table and writes the marker or
// details files it needs through mark().
class FileIndexPathFormsTest : public ::testing::Test {
 protected:
  // Writes `contents` as the property list that `key` names for `user`. A failed ASSERT here
  // leaves only this helper; the test itself runs on.
  void mark(const std::string& key, const std::string& user, const platform::Value& contents) {
    const std::string path = text::standardizePath(text::format(keys_.value(key), {user}));
    ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(path)));
    ASSERT_TRUE(platform::plist::writeFile(path, contents));
  }
  // mark() takes its paths from this table, and the tests count on the code under test resolving
  // the same keys to the same files.
  plomartest::TempKeyTable keys_;
};

TEST_F(FileIndexPathFormsTest, WindowsAndMacFormsGoBothWays) {
  const Context c{"plain", "", false, "", ""};
  struct Case {
    std::string mac, windows;
  };
  // In these literals "\\\\" is two backslashes. "/" gives two, its own and the one in front;
  // "//x" would give three and is cut back to two.
  for (const Case& k : {Case{"/", "\\\\"}, Case{"//x", "\\\\x"}, Case{"/Users/a/it's.txt", "\\\\Users\\a\\it''s.txt"},
                        Case{"/a [b]/é ü.txt", "\\\\a [b]\\é ü.txt"}}) {
    EXPECT_EQ(ldbWindowsPathWithString(c, k.mac, true), k.windows) << k.mac;
  }
  EXPECT_EQ(ldbMacPathForString(c, "\\\\Users\\a\\it''s.txt"), "/Users/a/it's.txt");
  EXPECT_EQ(ldbMacPathForString(c, ""), "");
  // A "\" in a name of a plain account comes back as "/".
  EXPECT_EQ(ldbMacPathForString(c, ldbWindowsPathWithString(c, "/a\\b", true)), "/a/b");
  // The autosync form keeps a third leading backslash.
  EXPECT_EQ(ldbAutosyncPathWithString(c, "//x", true), "\\\\\\x");
}

TEST_F(FileIndexPathFormsTest, AQarnAccountKeepsItsBackslashesAsBangPercent) {
  // Only the existence of the marker counts, so its contents are arbitrary.
  mark("QarnUserDetails", "qarn", platform::Value::dictionary({{"k", "v"}}));
  const Context c{"qarn", "", false, "", ""};
  const std::string windows = ldbWindowsPathWithString(c, "/a\\b.txt", true);
  EXPECT_EQ(windows, "\\\\a!%b.txt");
  EXPECT_EQ(ldbMacPathForString(c, windows), "/a\\b.txt");
  // The "!%" step does not depend on `forBackup`; that flag only decides about the machine folder.
  EXPECT_EQ(ldbAutosyncPathWithString(c, "/a\\b", false), "\\\\a!%b");
}

TEST_F(FileIndexPathFormsTest, TheMachineFolderComesAndGoesWithTheIndexUsersDetails) {
  const Context c{"", "multi", false, "", "ROOT"};
  // No details file exists yet, so the path stays as it is. The same context gives another result
  // once mark() has written the file, which shows that the details are read anew.
  EXPECT_EQ(LDBPathByAddingMultiplePCName(c, "/Users/a"), "/Users/a");
  mark("LDBDetailsFilePath", "multi",
       platform::Value::dictionary({{"ISMultiplePCEnabled", true}, {"MultiplePCName", "Mac1"}, {"Subaccount Path", "/sub"}}));
  EXPECT_EQ(LDBPathByAddingMultiplePCName(c, "/Users/a"), "/Mac1/Users/a");
  EXPECT_EQ(LDBPathByRemovingMultiplePCName(c, "/Mac1/Users/a"), "/Users/a");
  EXPECT_EQ(LDBPathByRemovingMultiplePCName(c, "/Mac1"), "/");
  EXPECT_EQ(LDBPathByRemovingMultiplePCName(c, "/"), "/");
  // The folder is added before the conversion: "/Users/a" becomes "/Mac1/Users/a", then the
  // backslash form with two in front.
  EXPECT_EQ(ldbAutosyncPathWithString(c, "/Users/a", true), "\\\\Mac1\\Users\\a");
  EXPECT_EQ(subAccountPathForUser("multi").value_or(""), "/sub");
  // A user without a details file gives no value at all, as distinct from an empty path.
  EXPECT_FALSE(subAccountPathForUser("nobody"));
}

TEST_F(FileIndexPathFormsTest, LocalBackupRecordsGetTheMachineFolderOnce) {
  const Context c{"", "", false, "", "ROOT"};
  // Without a path the result is the machine folder alone: a bare "/" when there is no name,
  // otherwise the backslash form.
  EXPECT_EQ(ldbWindowPathWithString(c, std::nullopt, true, "", false), "/");
  EXPECT_EQ(ldbWindowPathWithString(c, std::nullopt, true, "Mac1", false), "\\\\Mac1");
  EXPECT_EQ(ldbWindowPathWithString(c, std::string("/Users/a"), true, "Mac1", false), "/Mac1/Users/a");
  EXPECT_EQ(ldbWindowPathWithString(c, std::string("/Mac1/Users/a"), true, "Mac1", false), "/Mac1/Users/a");
  // The folder is there but the leading slash is missing, so only the slash is added.
  EXPECT_EQ(ldbWindowPathWithString(c, std::string("Mac1/Users/a"), true, "Mac1", false), "/Mac1/Users/a");
  // A record that is not of a local backup passes through unchanged, even with a machine name
  // given.
  EXPECT_EQ(ldbWindowPathWithString(c, std::string("/Users/a"), false, "Mac1", false), "/Users/a");
  // For a deduplicating server the server root takes the place of the machine folder, and "Mac1"
  // is ignored.
  EXPECT_EQ(ldbWindowPathWithString(c, std::string("/Users/a"), true, "Mac1", true), "/ROOT/Users/a");
}

}  // namespace
