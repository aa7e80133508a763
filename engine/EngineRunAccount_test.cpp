// An engine run as the account: what it may reach of root's folders for the run, and what not.

#include "engine/EngineRunAccount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/FileIO.h"
#include "platform/Process.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kAccount = 65534;

class EngineRunAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "handing folders to an account needs root";
    char pattern[] = "/tmp/engine-run-account-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    // Root's state folder, which the account may not enter, and the run's folder in it.
    state = root + "/state";
    run = state + "/Operation";
    ASSERT_TRUE(platform::fileio::createDirectories(run, 0700));
    ASSERT_EQ(::chmod(state.c_str(), 0700), 0);
    ASSERT_TRUE(platform::fileio::atomicWrite(run + "/SourceA", "/home/a/file\n", 0600));
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  platform::RunResult runAsAccount(EngineRunAccount& account, const std::string& script, std::string* why) {
    platform::ProcessOptions o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", script, "sh", "--files-from=" + run + "/SourceA", "--o=" + run + "/OutData_0.txt"};
    if (!account.prepare(o, why)) return {};
    return platform::runProcess(o, std::chrono::seconds(20));
  }

  std::string root, state, run;
};

TEST_F(EngineRunAccountTest, TheEngineReachesItsRunFolderByDescriptorAndNothingElseOfRoots) {
  EngineRunAccount account(platform::AccountRights{kAccount, kAccount, {kAccount}}, {run});
  std::string why;
  // $1 and $2 are the rewritten options: the list is read and the output written through the
  // passed folder; root's state folder itself stays closed to the engine.
  const platform::RunResult r = runAsAccount(
      account,
      "id -u; cat \"${1#--files-from=}\" > \"${2#--o=}\" || exit 3; if ls " + state + " >/dev/null 2>&1; then echo entered; fi",
      &why);
  ASSERT_TRUE(r.started) << why << r.error;
  EXPECT_EQ(r.exitCode, 0) << r.standardError;
  EXPECT_EQ(r.standardOutput, std::to_string(kAccount) + "\n");
  EXPECT_EQ(platform::fileio::readFile(run + "/OutData_0.txt").value_or(""), "/home/a/file\n");
  struct stat st {};
  ASSERT_EQ(::lstat((run + "/OutData_0.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAccount);
  ASSERT_EQ(::lstat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(EngineRunAccountTest, AFolderThatIsNotRootsOwnOrARootLaunchIsRefused) {
  struct Case {
    const char* name;
    uid_t account;
    uid_t folderOwner;
  };
  const Case cases[] = {
      {"a folder of another account", kAccount, kAccount - 1},
      {"an engine that would run as root", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(run.c_str(), c.folderOwner, c.folderOwner), 0);
    EngineRunAccount account(platform::AccountRights{c.account, c.account, {c.account}}, {run});
    platform::ProcessOptions o;
    o.executable = "/bin/true";
    std::string why;
    EXPECT_FALSE(account.prepare(o, &why));
    EXPECT_FALSE(why.empty());
    EXPECT_TRUE(o.passedDescriptors.empty());
  }
}

}  // namespace
