#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/settings/SettingsFileWriter.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "testing/TempKeyTable.h"

namespace {

namespace fs = std::filesystem;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Another account, for the ownership cases (they need root to hand files over).
constexpr uid_t kUid = 4242;
constexpr gid_t kGid = 4343;

TEST(SettingsFileWriterTests, ReplacesWholeFilesKeepingOwnerAndMode) {
  plomartest::TempKeyTable keys;
  const std::string path = keys.path("a/b/settings.plist");
  ASSERT_TRUE(SettingsFileWriter::writePlist(path, platform::Value::dictionary({{"k", "1"}}), 0640));
  EXPECT_EQ(platform::plist::readFile(path), platform::Value::dictionary({{"k", "1"}}));
  EXPECT_EQ(statOf(path).st_mode & 07777, 0640u);

  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(SettingsFileWriter::writeBytes(path, "second", 0600));
  EXPECT_EQ(platform::fileio::readFile(path), "second");
  EXPECT_EQ(statOf(path).st_mode & 07777, 0664u);  // kept, less the world-write bit
  EXPECT_EQ(std::distance(fs::directory_iterator(keys.path("a/b")), fs::directory_iterator()), 1);

  EXPECT_FALSE(SettingsFileWriter::writeBytes(keys.path("a/b"), "x"));  // a folder in the way
  EXPECT_FALSE(SettingsFileWriter::writeBytes("relative/path", "x"));
}

TEST(SettingsFileWriterTests, FilesInAnAccountsFolderBelongToThatAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  plomartest::TempKeyTable keys;
  // The home is the account's, and so is the application's folder in it, as a real sign-in makes them.
  const std::string home = keys.makeHome("alice", {kUid, kGid});
  const std::string path = home + "/.local/share/plomar/sets/index.plist";
  ASSERT_TRUE(SettingsFileWriter::writeBytes(path, "x"));
  for (const std::string& p : {home + "/.local/share/plomar", home + "/.local/share/plomar/sets", path}) {
    EXPECT_EQ(statOf(p).st_uid, kUid) << p;
    EXPECT_EQ(statOf(p).st_gid, kGid) << p;
  }
  // A file that another account owns stays theirs after a rewrite.
  const std::string shared = keys.path("shared.plist");
  ASSERT_TRUE(platform::fileio::atomicWrite(shared, "old", 0660));
  ASSERT_EQ(::chown(shared.c_str(), kUid, kGid), 0);
  ASSERT_TRUE(SettingsFileWriter::writeBytes(shared, "new"));
  EXPECT_EQ(statOf(shared).st_uid, kUid);
  EXPECT_EQ(statOf(shared).st_mode & 07777, 0660u);
}

TEST(SettingsFileWriterTests, LinksBelowAnAccountsFolderAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  plomartest::TempKeyTable keys;
  const std::string home = keys.makeHome("alice", {kUid, kGid});
  const std::string target = keys.path("elsewhere");
  ASSERT_TRUE(platform::fileio::createDirectories(target));
  ASSERT_TRUE(platform::fileio::atomicWrite(target + "/victim", "keep"));

  // A linked folder in the path.
  fs::create_directory_symlink(target, home + "/.config");
  EXPECT_FALSE(SettingsFileWriter::writeBytes(home + "/.config/victim", "owned"));
  // A link in place of the file.
  fs::create_symlink(target + "/victim", home + "/settings.plist");
  EXPECT_FALSE(SettingsFileWriter::writeBytes(home + "/settings.plist", "owned"));
  EXPECT_EQ(platform::fileio::readFile(target + "/victim"), "keep");
}

}  // namespace
