/*
 * Checks which source wins for each host path: a test setter over an environment variable, and a
 * variable over the system's default. Both kinds of setting belong to the whole process, so each
 * is undone after use: TearDown clears the setters, and ScopedEnv puts variables back when its
 * scope ends. Tests of a default first remove the variable, because a value inherited from the
 * shell would otherwise decide the answer.
 */
#include "platform/HostPaths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "testing/TestSupport.h"

namespace hp = platform::hostpaths;
namespace fs = std::filesystem;

namespace {

// Sets (or with nullptr removes) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since the pointer from getenv may not survive
    // the change. An absent old value is remembered as such, so the destructor removes the
    // variable instead of leaving it empty.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class HostPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would make the tests work relative to the current folder, so a failed
    // temporary folder stops the test here.
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
  }
  void TearDown() override {
    hp::setHomeRootForTesting("");
    hp::setBundleDirForTesting("");
  }
  plomartest::TempDir tmp_{"hostpaths"};
  fs::path dir_;
};

TEST_F(HostPathsTest, HomeUnderOverrideRoot) {
  const fs::path root = dir_ / "homes";
  fs::create_directories(root / "alice");
  fs::create_directories(dir_ / "outside");
  hp::setHomeRootForTesting(root.string());
  EXPECT_EQ(hp::homeForUser("alice"), (root / "alice").string());
  EXPECT_EQ(hp::homeForUser("bob"), std::nullopt);  // no folder: an account without a home
  // "../outside" names a folder that exists, so its refusal comes from the check of the name and
  // not from a missing folder.
  for (const char* bad : {"", ".", "..", "../outside", "a/b"}) EXPECT_EQ(hp::homeForUser(bad), std::nullopt) << bad;
}

TEST_F(HostPathsTest, TheLocalAccountsAreTheHomesUnderTheRootOrThePasswdDesktopAccounts) {
  const fs::path root = dir_ / "homes";
  fs::create_directories(root / "bob");
  fs::create_directories(root / "alice");
  ASSERT_TRUE(plomartest::writeWholeFile((root / "not-a-home").string(), "x"));
  hp::setHomeRootForTesting(root.string());
  // bob was made first, so this order shows the sorting; the plain file is left out because it is
  // not a folder.
  EXPECT_EQ(hp::localAccounts(), (std::vector<std::string>{"alice", "bob"}));
  hp::setHomeRootForTesting("");
  // Clearing the setter only falls back to the variable, so that has to go too before the passwd
  // branch is reached.
  ScopedEnv env("PLOMAR_HOME_ROOT", nullptr);
  for (const std::string& name : hp::localAccounts()) {
    const passwd* pw = getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr) << name;
    EXPECT_GE(pw->pw_uid, 1000u) << name;
    EXPECT_NE(pw->pw_uid, 65534u) << name;
  }
}

TEST_F(HostPathsTest, TestSetterWinsOverEnvironmentRoot) {
  fs::create_directories(dir_ / "env" / "carol");
  fs::create_directories(dir_ / "set" / "dave");
  ScopedEnv env("PLOMAR_HOME_ROOT", (dir_ / "env").c_str());
  EXPECT_EQ(hp::homeForUser("carol"), (dir_ / "env" / "carol").string());
  hp::setHomeRootForTesting((dir_ / "set").string());
  // The setter replaces the variable's root and does not add to it: carol exists only under the
  // other one.
  EXPECT_EQ(hp::homeForUser("carol"), std::nullopt);
  EXPECT_EQ(hp::homeForUser("dave"), (dir_ / "set" / "dave").string());
}

TEST_F(HostPathsTest, PasswdDatabaseWithoutOverride) {
  ScopedEnv env("PLOMAR_HOME_ROOT", nullptr);
  EXPECT_EQ(hp::homeForUser("no-such-account-plomar"), std::nullopt);
  // This entry lives in the C library's static storage. It stays usable below because the lookups
  // under test use the reentrant calls with their own buffers.
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  if (pw->pw_dir && *pw->pw_dir) {
    EXPECT_EQ(hp::homeForUser(pw->pw_name), std::string(pw->pw_dir));
  }

  {
    ScopedEnv home("HOME", dir_.c_str());
    EXPECT_EQ(hp::processHome(), dir_.string());
  }
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(hp::processHome(), std::string(pw->pw_dir ? pw->pw_dir : ""));
}

TEST_F(HostPathsTest, MediaRoots) {
  {
    ScopedEnv env("PLOMAR_MEDIA_ROOTS", "/tmp/m1::/tmp/m2");
    // The empty entry between the two colons is dropped.
    EXPECT_EQ(hp::mediaRoots(), (std::vector<std::string>{"/tmp/m1", "/tmp/m2"}));
  }
  ScopedEnv env("PLOMAR_MEDIA_ROOTS", nullptr);
  EXPECT_EQ(hp::mediaRoots(), (std::vector<std::string>{"/media", "/run/media"}));
}

TEST_F(HostPathsTest, BundleDirResolutionOrder) {
  ScopedEnv env("PLOMAR_BUNDLE_DIR", nullptr);
  const std::string found = hp::bundleResourcesDir();  // the build tree's resources folder
  EXPECT_EQ(fs::path(found).filename(), "resources");

  // Two guards now hold the same variable. They are destroyed in reverse order, so this one
  // restores the removed state and the outer one then the original value.
  ScopedEnv envSet("PLOMAR_BUNDLE_DIR", (dir_ / "from-env").c_str());
  EXPECT_EQ(hp::bundleResourcesDir(), (dir_ / "from-env").string());
  hp::setBundleDirForTesting((dir_ / "from-test").string());
  EXPECT_EQ(hp::bundleResourcesDir(), (dir_ / "from-test").string());
  hp::setBundleDirForTesting("");
  EXPECT_EQ(hp::bundleResourcesDir(), (dir_ / "from-env").string());
}

TEST_F(HostPathsTest, ExecutablePath) {
  const std::string exe = hp::executablePath();
  EXPECT_TRUE(fs::path(exe).is_absolute());
  // Tied to the name of the test program: renaming that target means changing this line.
  EXPECT_EQ(fs::path(exe).filename(), "platform_tests");
}

}  // namespace
