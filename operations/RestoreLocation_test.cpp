// Where a restore may write: the requesting account's home or a volume folder it can write, made
// without following links, with only the folders made here handed to the account.

#include "operations/RestoreLocation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "testing/TempKeyTable.h"

namespace {

constexpr uid_t kAccount = 65534;

class RestoreLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "ownership changes need root";
    home = keys.makeHome("alice");
    ASSERT_EQ(::chown(home.c_str(), kAccount, kAccount), 0);
    platform::fileio::createDirectories(home + "/Restored");
    ASSERT_EQ(::chown((home + "/Restored").c_str(), kAccount, kAccount), 0);
    platform::fileio::createDirectories(home + "/rootonly", 0755);
    ASSERT_EQ(::chown((home + "/rootonly").c_str(), 0, 0), 0);  // root's, inside the home
    ASSERT_EQ(::symlink("/etc", (home + "/to-etc").c_str()), 0);
    volume = platform::hostpaths::mediaRoots().front() + "/disk";
    platform::fileio::createDirectories(volume);
    ASSERT_EQ(::chown(volume.c_str(), kAccount, kAccount), 0);
  }
  plomartest::TempKeyTable keys;
  std::string home, volume;
};

TEST_F(RestoreLocation, OnlyFoldersTheAccountMayWriteAreAccepted) {
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {home + "/Restored", true},
      {home + "/Restored/new/deeper", true},
      {volume + "/restore", true},
      {"/etc/plomar-restore", false},
      {home + "/Restored/../../../etc", false},
      {home + "/to-etc/x", false},
      {home + "/rootonly/x", false},
      {platform::hostpaths::mediaRoots().front() + "/x", false},
      {"relative/path", false},
      {"", false},
  };
  for (const Case& c : cases) {
    operations::RestoreLocationResult r = operations::checkRestoreLocation(c.path, "alice");
    EXPECT_EQ(r.accepted, c.accepted) << c.path << ": " << r.reason;
    if (!c.accepted) {
      EXPECT_FALSE(r.reason.empty()) << c.path;
    }
  }
  EXPECT_FALSE(operations::checkRestoreLocation(home + "/Restored", "nobody-here").accepted);
}

TEST_F(RestoreLocation, MissingFoldersAreMadeAndOnlyThoseAreHandedToTheAccount) {
  operations::RestoreLocationResult r = operations::prepareRestoreLocation(home + "/Restored/a/b", "alice");
  ASSERT_TRUE(r.accepted) << r.reason;
  struct stat st {};
  for (const std::string& made : {home + "/Restored/a", home + "/Restored/a/b"}) {
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, kAccount) << made;
  }
  // An existing folder keeps its owner.
  operations::RestoreLocationResult again = operations::prepareRestoreLocation(volume, "alice");
  ASSERT_TRUE(again.accepted) << again.reason;
  ASSERT_EQ(::chown(volume.c_str(), kAccount, 0), 0);
  ASSERT_TRUE(operations::prepareRestoreLocation(volume, "alice").accepted);
  ASSERT_EQ(::lstat(volume.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
  // Refused places are never created.
  EXPECT_FALSE(operations::prepareRestoreLocation(home + "/to-etc/made-by-root", "alice").accepted);
  EXPECT_FALSE(platform::fileio::exists("/etc/made-by-root"));
}

}  // namespace
