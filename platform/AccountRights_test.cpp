/*
 * Checks the account rights against real files, with owners and modes set by root and the answers
 * given by the kernel. The fixture makes a fresh folder under /tmp for each test and removes it
 * afterwards; make() fills it and account() supplies the rights of the unprivileged account. The
 * tests cover reading and searching, the limit of the switch to one thread, the sticky-folder rule
 * and the look-up of an account by its home. Without root they are skipped, since neither the
 * owners nor the identity could be set.
 */
#include "platform/AccountRights.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/HostPaths.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kAccount = 65534;  // nobody, primary group nogroup (65534)
// The number needs no passwd entry, as chown and the checks work on bare ids.
constexpr uid_t kOther = 64000;    // another account, in no group of the first

class AccountRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "taking another account's identity needs root";
    // mkdtemp makes the folder 0700 for root. It is opened to 0755 below, or the account would be
    // stopped here and each expected refusal would pass for the wrong reason.
    char tmpl[] = "/tmp/plomar-rights-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::chmod(root.c_str(), 0755);
  }
  void TearDown() override {
    // The home root outlives a test, so it is reset here for those that follow.
    platform::hostpaths::setHomeRootForTesting("");
    // The path is still empty when SetUp skipped the test, and then there is nothing to remove.
    if (!root.empty()) fs::remove_all(root);
  }

  // A file or folder with its owner, group and mode.
  std::string make(const std::string& rel, bool folder, uid_t uid, gid_t gid, mode_t mode) {
    const std::string p = root + "/" + rel;
    if (folder) fs::create_directories(p);
    else std::ofstream(p) << "secret\n";
    EXPECT_EQ(::chown(p.c_str(), uid, gid), 0);
    // The mode is set explicitly because the umask trims what creation gives, and after chown
    // because a change of owner can clear mode bits.
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }

  platform::AccountRights account() const { return {kAccount, 65534, {65534}}; }

  std::string root;
};

TEST_F(AccountRightsTest, TheAccountReadsWhatItsOwnIdsAllowAndNothingRootsGroupsWouldGrant) {
  make("own", true, kAccount, 65534, 0700);
  make("own/file", false, kAccount, 65534, 0600);
  make("shadow", false, 0, 0, 0600);
  make("rootgroup", false, 0, 0, 0640);
  make("ourgroup", false, 0, 65534, 0640);
  make("other", true, kOther, kOther, 0700);
  make("other/open", false, kOther, kOther, 0644);
  // With 0744 others may read the folder but not search it: its names can be listed, yet nothing
  // in it can be reached, so listonly/open is refused in spite of its own 0644.
  make("listonly", true, 0, 0, 0744);
  make("listonly/open", false, 0, 0, 0644);
  ASSERT_EQ(::symlink((root + "/shadow").c_str(), (root + "/own/link").c_str()), 0);
  struct Case {
    const char* path;
    int mode;
    bool allowed;
  } cases[] = {
      {"own", R_OK | X_OK, true},
      {"own/file", R_OK, true},
      {"own/file", W_OK, true},
      {"shadow", R_OK, false},
      {"rootgroup", R_OK, false},     // root's own groups stay root's
      {"ourgroup", R_OK, true},       // the account's group counts
      {"other", R_OK, false},
      {"other/open", R_OK, false},    // readable itself, but behind a folder it may not enter
      {"listonly", R_OK, true},
      {"listonly", X_OK, false},
      {"listonly/open", R_OK, false},
      {"own/link", R_OK, true},       // the link itself, never what it points at
  };
  // Asked with root's rights, so the refusal can only come from the empty path and not from a
  // missing permission.
  EXPECT_FALSE(platform::accountMayAccess({0, 0, {0}}, AT_FDCWD, "", R_OK)) << "an empty path names nothing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::accountMayAccess(account(), AT_FDCWD, (root + "/" + c.path).c_str(), c.mode), c.allowed);
  }
  // Relative to a folder root opened: the folder's own search right is the account's.
  const int other = ::open((root + "/other").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(other, 0);
  // The descriptor was opened by root, but that lends the account nothing: the kernel still checks
  // search on the 0700 folder for the ids in force, so the same call succeeds only for its owner.
  EXPECT_FALSE(platform::accountMayAccess(account(), other, "open", R_OK));
  EXPECT_TRUE(platform::accountMayAccess({kOther, kOther, {kOther}}, other, "open", R_OK));
  ::close(other);
  // A folder is opened by the account's own lookup, never through a link in its last component.
  make("other/sub", true, kOther, kOther, 0777);
  ASSERT_EQ(::symlink((root + "/own").c_str(), (root + "/own-link").c_str()), 0);
  const int own = platform::openFolderAsAccount(account(), root + "/own");
  EXPECT_GE(own, 0);
  if (own >= 0) {
    EXPECT_TRUE(platform::accountMayAccess(account(), own, "", W_OK | X_OK));
    ::close(own);
  }
  // The folder itself is 0777; the lookup fails one level up, at the 0700 parent.
  EXPECT_LT(platform::openFolderAsAccount(account(), root + "/other/sub"), 0);
  // The link leads to a folder the account owns, so only the rule against following a last link
  // can refuse it.
  EXPECT_LT(platform::openFolderAsAccount(account(), root + "/own-link"), 0);
  // Root may read everything, and the thread is root again after each check.
  EXPECT_TRUE(platform::accountMayAccess({0, 0, {0}}, AT_FDCWD, (root + "/shadow").c_str(), R_OK));
  EXPECT_EQ(::access((root + "/shadow").c_str(), R_OK), 0);
  // access() judges by the real ids, which the switch never touches. Creating a file in another
  // account's 0700 folder needs the thread's file capabilities, so this shows that they came back.
  const int made = ::open((root + "/other/new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(made, 0);
  if (made >= 0) ::close(made);
}

TEST_F(AccountRightsTest, OnlyTheCheckingThreadTakesTheAccountsIdentity) {
  make("shadow", false, 0, 0, 0600);
  const std::string shadow = root + "/shadow";
  // A thread that was running before the switch (a thread started inside the scope would inherit
  // the account's identity, so none is started there).
  std::promise<void> switched;
  // Started before the scope below, so it keeps root's identity, and held back by the promise
  // until the switch has been made.
  std::future<bool> otherThreadReads = std::async(std::launch::async, [&, ready = switched.get_future()]() mutable {
    ready.wait();
    const int fd = ::open(shadow.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  });
  {
    platform::ActingAsAccount as(account());
    ASSERT_TRUE(as.active());
    EXPECT_FALSE(platform::accountMayAccessHere(AT_FDCWD, shadow.c_str(), R_OK));
    switched.set_value();
    // Waits for the other thread while the scope is still open, so its read surely happens during
    // the switch. The check is then repeated to show that this thread still has the account's
    // identity.
    EXPECT_TRUE(otherThreadReads.get());
    EXPECT_FALSE(platform::accountMayAccessHere(AT_FDCWD, shadow.c_str(), R_OK));
  }
  EXPECT_TRUE(platform::accountMayAccessHere(AT_FDCWD, shadow.c_str(), R_OK));
}

TEST_F(AccountRightsTest, InAStickyFolderOnlyOwnEntriesMayBeReplaced) {
  // 01777 is the sticky bit with write for everyone, as on /tmp: the folder check passes for the
  // account and the entry's owner decides. The plain folder differs only in the missing bit.
  make("sticky", true, 0, 0, 01777);
  make("sticky/theirs", false, kOther, kOther, 0644);
  make("sticky/mine", false, kAccount, 65534, 0644);
  make("plain", true, 0, 0, 0777);
  make("plain/theirs", false, kOther, kOther, 0644);
  // Others may not write to a 0755 folder, so even a name that is not there yet is refused, before
  // any sticky rule is asked.
  make("closed", true, 0, 0, 0755);
  struct Case {
    const char* folder;
    const char* name;
    bool allowed;
  } cases[] = {
      {"sticky", "theirs", false}, {"sticky", "mine", true},  {"sticky", "new", true},
      {"plain", "theirs", true},   {"closed", "new", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.name);
    const int fd = ::open((root + "/" + c.folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(platform::accountMayReplaceEntry(account(), fd, c.name), c.allowed);
    ::close(fd);
  }
}

TEST_F(AccountRightsTest, AnAccountIsTheOwnerOfItsHomeUnderATestRootAndUnknownNamesHaveNoRights) {
  make("homes", true, 0, 0, 0755);
  make("homes/alice", true, kAccount, 65534, 0700);
  // A home owned by uid 0 yields root's rights, whatever the account is called.
  make("homes/admin", true, 0, 0, 0700);
  platform::hostpaths::setHomeRootForTesting(root + "/homes");
  std::optional<platform::AccountRights> alice = platform::accountRightsOf("alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->uid, kAccount);
  EXPECT_EQ(alice->gid, 65534u);
  EXPECT_FALSE(alice->isRoot());
  ASSERT_TRUE(platform::accountRightsOf("admin"));
  EXPECT_TRUE(platform::accountRightsOf("admin")->isRoot());
  EXPECT_FALSE(platform::accountRightsOf("nobody-here"));
  EXPECT_FALSE(platform::accountRightsOf(""));
}

}  // namespace
