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
    // Another account's private folder on a shared volume, with an open folder inside.
    shared = platform::hostpaths::mediaRoots().front() + "/shared";
    platform::fileio::createDirectories(shared + "/theirs/open", 0777);
    ::chmod(shared.c_str(), 0777);
    ASSERT_EQ(::chown((shared + "/theirs").c_str(), kAccount + 1, kAccount + 1), 0);
    ::chmod((shared + "/theirs").c_str(), 0700);
    ::chmod((shared + "/theirs/open").c_str(), 0777);
    // The way to the homes and volumes is open, as /home and /media are.
    for (const std::string& p : {keys.path(""), keys.homeRoot(), keys.mediaRoot()}) ::chmod(p.c_str(), 0755);
  }
  plomartest::TempKeyTable keys;
  std::string home, volume, shared;
};

TEST_F(RestoreLocation, OnlyFoldersTheAccountMayWriteAreAccepted) {
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {home + "/Restored", true},
      {home + "/Restored/new/deeper", true},
      {volume + "/restore", true},
      {shared + "/mine", true},
      {shared + "/theirs/open", false},  // writable itself, but behind a folder the account may not enter
      {shared + "/theirs/open/new", false},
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
