/*
 * Exercises the address check and the per-account settings files against real files on disk. The
 * address tests compare the hand-written scan with a table of fields and with the regular
 * expression it stands for. The fixture tests write a property list, go through
 * ScheduleAccountFiles, and then look at the result through its readers or straight from the file.
 * The last two tests depend on the operating system: one changes file ownership, the other forks a
 * second process that competes for the edit lock.
 */
#include "monitor/scheduler/ScheduleAccountFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/TestSupport.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "platform/PropertyList.h"
#include "schedule/FileEditLock.h"
#include "schedule/SchedulesArchive.h"

namespace {

using monitor::ScheduleAccountFiles;
using platform::Value;

TEST(ScheduleEmailAddresses, TheServicePatternAndTheFieldRulesDecide) {
  struct Case {
    const char* field;
    bool valid;
    const char* normalised;
  };
  // The two sides of the upper limit for the last label: 64 characters pass and 65 fail.
  const std::string tld64(64, 'a'), tld65(65, 'a');
  const std::vector<Case> cases = {
      {"a@example.com", true, "a@example.com"},
      {"A.B+c@Example.CO", true, "A.B+c@Example.CO"},
      {"a@x.com; b@y.org", true, "a@x.com, b@y.org"},
      {"a@x.com;  b@y.org", true, "a@x.com,  b@y.org"},
      {"a@x.c", false, "a@x.c"},
      {"", false, ""},
      {"a@x.com,", false, "a@x.com,"},
      {"a@x.com;bad", false, "a@x.com,bad"},
      {"a b@x.com", false, "a b@x.com"},
  };
  for (const Case& c : cases) {
    const monitor::EmailCheck got = monitor::checkEmailAddresses(c.field);
    EXPECT_EQ(got.valid, c.valid) << c.field;
    EXPECT_EQ(got.normalised, c.normalised) << c.field;
  }
  EXPECT_TRUE(monitor::isValidEmail("a@x." + tld64));
  EXPECT_FALSE(monitor::isValidEmail("a@x." + tld65));
}

// The scan answers as the service's pattern does, over every short text of the characters that
// matter, and an address of any length is checked without running out of stack.
TEST(ScheduleEmailAddresses, TheScanAgreesWithTheServicePatternAndTakesAnyLength) {
  const std::regex pattern("^[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z0-9]{2,64}$", std::regex::icase);
  // Nine characters, chosen to hit each branch of the scan: both letter cases, a digit, the
  // separators, one symbol allowed only before the "@", a blank and a non-ASCII byte. Lengths 0 to
  // 5 give 1 + 9 + 81 + 729 + 6561 + 59049 = 66430 texts.
  const std::string alphabet = "aZ9.@-_ \xe9";
  std::vector<std::string> texts = {""};
  for (int length = 1; length <= 5; ++length) {
    std::vector<std::string> longer;
    for (const std::string& t : texts) {
      // `texts` holds every shorter length too, so only those of length - 1 are extended;
      // extending the others again would add duplicates.
      if (t.size() + 1 != static_cast<std::size_t>(length)) continue;
      for (char c : alphabet) longer.push_back(t + c);
    }
    // Appended after the inner loop, because growing `texts` while iterating over it would
    // invalidate the iterators.
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const char* t : {"a@b.cd", "a.b@c-d.e.fg", "x+y%z@h.io", "a@@b.cd", "a@b.c-d", "a@b.c1", "@b.cd"})
    texts.push_back(t);
  for (const std::string& t : texts) {
    const std::string address = t.find('@') == std::string::npos ? t : t + ".ab";
    EXPECT_EQ(monitor::isValidEmail(address), std::regex_search(address, pattern)) << address;
  }
  // Goes to the scan alone and is not compared with std::regex, whose matching can recurse with
  // the length of the text.
  const std::string huge = std::string(100000, 'a') + "@" + std::string(100000, 'b') + ".com";
  EXPECT_TRUE(monitor::isValidEmail(huge));
  EXPECT_FALSE(monitor::isValidEmail(huge + "!"));
  // The first address is valid and the second has no "@", so the refusal has to come from the part
  // after the comma.
  EXPECT_FALSE(monitor::checkEmailAddresses(huge + ", " + std::string(100000, 'c')).valid);
}

// Gives each test its own set of files and a ScheduleAccountFiles working on that home. In job(),
// schedule type 0 is a backup and 1 a restore; backup types 0, 1 and 2 are online, local and
// network drive.
class ScheduleAccountFilesTest : public ::testing::Test {
 protected:
  // Must be declared before `account`, whose initialiser calls files.home(): members are
  // initialised in declaration order.
  monitortest::MonitorFiles files;
  ScheduleAccountFiles account{files.home()};
  static NuberoScheduleItem job(int scheduleType, int backupType) {
    NuberoScheduleItem j;
    j.scheduleType = scheduleType;
    j.backupType = backupType;
    return j;
  }
};

TEST_F(ScheduleAccountFilesTest, RewritesReplaceOnlyTheKeysOfTheJobsKindAndKeepForeignOnes) {
  const std::string path = account.notificationSettingsPath("acct");
  files.write(path, *platform::plist::serialize(Value::dictionary(
                        {{"emailIDsOfRestore", "r@x.com"}, {"dashboardKey", "kept"}, {"emailIDs", "old@x.com"}})));
  struct Case {
    NuberoScheduleItem job;
    const char* addressKey;
  };
  const std::vector<Case> cases = {{job(0, 0), "emailIDs"},
                                   {job(0, 1), "emailIDsOfLocal"},
                                   {job(0, 2), "emailIDsOfNetworkDrive"},
                                   {job(1, 0), "emailIDsOfRestore"}};
  for (const Case& c : cases) {
    // The address contains the key's own name, so a write that landed under another kind's key
    // would show up in the comparison.
    const std::string mark = std::string(c.addressKey) + "@x.com";
    ASSERT_TRUE(account.writeEmail("acct", c.job, {true, mark, 1}));
    const Value v = *platform::plist::readFile(path);
    EXPECT_EQ(v[c.addressKey].asString(), mark);
    EXPECT_EQ(v["dashboardKey"].asString(), "kept");
    EXPECT_EQ(account.readEmail("acct", c.job)->addresses, mark);
  }
  // The seeded "emailIDs" and "emailIDsOfRestore" are already among the twelve, so "dashboardKey"
  // alone makes it thirteen.
  EXPECT_EQ(platform::plist::readFile(path)->size(), 13u);  // 4 kinds x 3 keys + the foreign one
  EXPECT_TRUE(account.notificationSettingsPath("../x").empty());
}

TEST_F(ScheduleAccountFilesTest, CutoffKeysFollowTheBackupTypeAndAMissingFileIsOffAtFive) {
  const platform::Date now{1800000000};
  EXPECT_FALSE(account.readCutoff("acct", job(0, 1), now).enabled);
  // One and two hours after `now`: different values, so that mixed-up keys of the two backup types
  // can't go unnoticed.
  const platform::Date local{1800003600}, online{1800007200};
  ASSERT_TRUE(account.writeCutoff("acct", job(0, 0), {true, online}));
  ASSERT_TRUE(account.writeCutoff("acct", job(0, 1), {true, local}));
  EXPECT_EQ(account.readCutoff("acct", job(0, 1), now).time, local);
  EXPECT_EQ(account.readCutoff("acct", job(0, 0), now).time, online);
  // Turning the online cut-off off must leave the local one on, though both live in the same file.
  ASSERT_TRUE(account.writeCutoff("acct", job(0, 0), {false, online}));
  EXPECT_FALSE(account.readCutoff("acct", job(0, 0), now).enabled);
  EXPECT_TRUE(account.readCutoff("acct", job(0, 1), now).enabled);
}

TEST_F(ScheduleAccountFilesTest, LocksOfLocalJobsComeFromTheirOwnKeys) {
  const std::string path = ScheduleAccountFiles::lockDetailsPath("acct");
  EXPECT_FALSE(ScheduleAccountFiles::readLocks("acct", job(0, 0)).present);
  // The keys are split unevenly between the suffixes, so reading the wrong set changes the result.
  // "nxttrftimeLB" is there but false, which must count as unlocked.
  files.write(path, *platform::plist::serialize(Value::dictionary(
                        {{"freqDB", true}, {"emailDB", true}, {"cutoffLB", true}, {"nxttrftimeLB", false}})));
  const monitor::AdminLocks online = ScheduleAccountFiles::readLocks("acct", job(0, 0));
  const monitor::AdminLocks local = ScheduleAccountFiles::readLocks("acct", job(0, 1));
  EXPECT_TRUE(online.present && online.frequency && online.email && !online.cutoff);
  EXPECT_TRUE(local.present && !local.frequency && !local.email && local.cutoff && !local.time);
}

// Only the daemon writes the administrator's locks: a file another account could have put there or
// changed locks nothing.
TEST_F(ScheduleAccountFilesTest, LocksCountOnlyAsTheDaemonWroteThem) {
  // Giving a file to another user with chown needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files as another account";
  const std::string path = ScheduleAccountFiles::lockDetailsPath("acct");
  files.write(path, *platform::plist::serialize(Value::dictionary({{"freqDB", true}})));
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool locks;
  };
  // Each refused case differs from the accepted one in a single respect: the group write bit (0664
  // against 0644) or the owner.
  for (const Case& c : {Case{"root's", 0, 0644, true}, Case{"root's, writable by the group", 0, 0664, false},
                        Case{"another account's", plomartest::kOtherAccountUid, 0644, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const monitor::AdminLocks locks = ScheduleAccountFiles::readLocks("acct", job(0, 0));
    EXPECT_EQ(locks.present, c.locks);
    EXPECT_EQ(locks.frequency, c.locks);
  }
}

// The child takes the lock and reports it, the parent starts its own write, and a helper thread
// then lets the child finish. Both changes must be in the file afterwards.
TEST_F(ScheduleAccountFilesTest, AWriteWaitsForAnotherProcessHoldingTheLockAndKeepsItsChange) {
  const std::string path = ScheduleAccountFiles::cutoffDetailsPath("acct");
  // The child dereferences the result of readFile, so the file has to exist before the fork.
  files.write(path, *platform::plist::serialize(Value::dictionary()));
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  // Forked before the helper thread is started, so the child is not copied from a process with a
  // second test thread running. It leaves through _exit, which skips the fixture's destructors and
  // the rest of the test run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another writer (the daemon's settings store): holds the lock, changes its own key.
    schedule::FileEditLock lock(path, SchedulesArchive::kLockTimeLimit, 0660);
    char c = 'h';
    (void)!::write(toParent[1], &c, 1);
    (void)!::read(toChild[0], &c, 1);
    Value v = *platform::plist::readFile(path);
    v.set("dashboardKey", "from the daemon");
    platform::plist::writeFile(path, v);
    ::_exit(lock.locked() ? 0 : 1);
  }
  char c = 0;
  // Blocks until the child has passed its lock attempt; otherwise the parent could write first and
  // nothing would be contended.
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  // Let the holder finish once the monitor's write is waiting on the lock.
  std::thread release([&] {
    // This needs its own thread because writeCutoff blocks the main one. The pause gives that call
    // time to reach the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!::write(toChild[1], &c, 1);
  });
  const bool written = account.writeCutoff("acct", job(0, 0), {true, platform::Date{1800000000}});
  release.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Zero means that the child really held the lock while it made its change.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(written);
  const Value v = *platform::plist::readFile(path);
  // Survives only if the edit reads the file after it gets the lock; a copy read earlier would
  // have overwritten the child's key.
  EXPECT_EQ(v["dashboardKey"].asString(), "from the daemon");
  EXPECT_TRUE(v["EnableCutoffTimeKey"].toBool());
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

}  // namespace
