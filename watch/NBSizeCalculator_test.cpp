/*
 * Exercises the size calculator and the delegates that store its results, using temporary homes
 * and real files. Tests of a whole run own the calculator through a shared_ptr, because starting a
 * run needs one, and wait for the delegate's finish call; tests of a single entry call measure
 * directly on a local object. The later tests drive HVSizeCalculationDelegate by hand, or through
 * a job's run, and then read back the size tables and the flag file. Those that change owners or
 * mount file systems skip themselves without root.
 */
#include "watch/NBSizeCalculator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "watch/HVSizeCalculationDelegate.h"
#include "testing/watch/MountTestSupport.h"

namespace {

using platform::Value;
namespace text = platform::text;

struct Report {
  std::int64_t size, count;
  std::string path;
  bool canBackup;
};

// Keeps what the calculator reports. The callbacks arrive on the run's thread, so m guards the
// fields, and finishes is a counter rather than a flag so that a second end would show. Declare it
// before the calculator and let the run end before it goes away.
class Recorder : public sizeCalculatorDelegateProtocol {
 public:
  std::mutex m;
  std::condition_variable cv;
  std::vector<Report> reports;
  int finishes = 0;
  void didCalculateSize(std::int64_t s, std::int64_t c, const std::string& p, bool, bool ok) override {
    std::lock_guard l(m);
    reports.push_back({s, c, p, ok});
  }
  void didFinishSizeCalculation(bool) override {
    std::lock_guard l(m);
    ++finishes;
    cv.notify_all();
  }
  // Returns at once if the run has already ended, because the condition looks at the counter and
  // not at the notification. There is no time limit.
  void waitForFinish() {
    std::unique_lock l(m);
    cv.wait(l, [this] { return finishes > 0; });
  }
};

class SizeTest : public ::testing::Test {
 public:
  void SetUp() override {
    keys_ = std::make_unique<plomartest::TempKeyTable>();
    home_ = keys_->makeHome("alice");
  }
  // Creates the parent folders first. The file holds exactly n bytes, so the sizes expected in the
  // tests are sums of the n values passed here.
  void write(const std::string& p, std::size_t n) {
    platform::fileio::createDirectories(text::deletingLastPathComponent(p), 0755);
    platform::fileio::atomicWrite(p, std::string(n, 'x'));
  }
  std::unique_ptr<plomartest::TempKeyTable> keys_;
  std::string home_;
};

// Taken from the back: empty reports 0, gone fails lstat and reports nothing, the second D gives 3
// + 4 = 7, f.txt gives 7, and the first D is skipped as already measured. Five entries therefore
// make three reports.
TEST_F(SizeTest, EntriesAreMeasuredLastFirstOnceEachAndTheEndIsReportedOnce) {
  write(home_ + "/f.txt", 7);
  write(home_ + "/D/a", 3);
  write(home_ + "/D/sub/b", 4);
  write(home_ + "/empty", 0);
  Recorder r;
  auto calc = std::make_shared<NBSizeCalculator>(&r);
  // A count of 0 turns the walk's pauses off.
  calc->setPause(0, std::chrono::milliseconds(0));
  calc->initializeExcludeControllerWithUserName("svc", "alice");
  calc->calculateSizeForFilePaths({home_ + "/D", home_ + "/f.txt", home_ + "/D", home_ + "/gone", home_ + "/empty"});
  r.waitForFinish();
  while (calc->state() != 0) std::this_thread::yield();
  // The reports can be read without m here, since the run has ended and makes no further calls.
  ASSERT_EQ(r.reports.size(), 3u);
  EXPECT_EQ(r.reports[0].path, home_ + "/empty");
  EXPECT_EQ(r.reports[0].size, 0);
  EXPECT_EQ(r.reports[1].path, home_ + "/D");
  EXPECT_EQ(r.reports[1].size, 7);
  EXPECT_EQ(r.reports[1].count, 0) << "folders report no count";
  EXPECT_EQ(r.reports[2].path, home_ + "/f.txt");
  EXPECT_EQ(r.reports[2].count, 1);
  EXPECT_EQ(r.finishes, 1);
  EXPECT_FALSE(calc->isCalculatingSize());
  EXPECT_EQ(calc->processIdentifier(), -1);
}

// The flag file exists but holds no bytes, so the run breaks off before its first entry. The end
// is still reported, which is what lets waitForFinish return.
TEST_F(SizeTest, ABackgroundRunStopsWhenItsFlagFileIsEmpty) {
  write(home_ + "/a", 1);
  const std::string flag = text::format(keys_->value("BackupsetSizeFlagPath"), {"alice"});
  write(flag, 0);
  Recorder r;
  auto calc = std::make_shared<NBSizeCalculator>(&r);
  calc->setIsBackground(true);
  // Without a console user the flag path would be empty and the run would stop for that reason,
  // not because of the file.
  calc->setConsoleUserName("alice");
  calc->calculateSizeForFilePaths({home_ + "/a"});
  r.waitForFinish();
  EXPECT_TRUE(r.reports.empty());
  EXPECT_TRUE(calc->isCalculatingSize()) << "the entry not measured stays listed";
}

TEST_F(SizeTest, AnExcludedEntryMeasuresZeroAndAFat32DestinationDropsHugeFiles) {
  const std::string path = text::format(keys_->value("ApplicationUserDefault"), {home_});
  platform::fileio::createDirectories(text::deletingLastPathComponent(path), 0755);
  // The exclusions sit under the user name, then the exclusion key, then the path. They are
  // written before the controller is initialized so that it finds them.
  platform::plist::writeFile(path, Value::dictionary({{"svc", Value::dictionary({{"User specified Exclusion",
                                                                                  Value::dictionary({{home_ + "/x", true}})}})}}));
  // Five bytes, so a measured 0 can only come from the exclusion and not from an empty file.
  write(home_ + "/x", 5);
  Recorder r;
  NBSizeCalculator calc(&r);
  calc.initializeExcludeControllerWithUserName("svc", "alice");
  EXPECT_EQ(calc.measure(home_ + "/x").size, 0);
  EXPECT_EQ(calc.measure(home_ + "/nothing").size, -1);
  const std::string big = home_ + "/big";
  ASSERT_TRUE(platform::fileio::atomicWrite(big, ""));
  // Grows the file to exactly 4 GiB without writing data, the smallest size the FAT32 check drops.
  // With that flag cleared, the same file counts in full again.
  ASSERT_EQ(::truncate(big.c_str(), 4294967296LL), 0);
  calc.setMIsLocalBackup(true);
  calc.setMIsFat32(true);
  EXPECT_EQ(calc.measure(big).count, 0);
  calc.setMIsFat32(false);
  EXPECT_EQ(calc.measure(big).size, 4294967296LL);
}

// Readable is asked of the profile's account: the home belongs to a second uid, and a file and
// a folder only root may read are marked unreadable though root measures them.
TEST_F(SizeTest, WhatTheProfilesAccountMayNotReadIsMarkedUnreadable) {
  // Only root may change a file's owner, and only root can measure the closed entries whatever
  // their mode.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another uid";
  ::chmod(keys_->path("").c_str(), 0755);
  ::chmod(keys_->homeRoot().c_str(), 0755);
  write(home_ + "/mine.txt", 3);
  write(home_ + "/closed.txt", 4);
  write(home_ + "/closed/inner.txt", 5);
  for (const char* p : {"", "/mine.txt"}) ASSERT_EQ(::chown((home_ + p).c_str(), 65534, 65534), 0);
  // What root makes in a home is the home owner's: these two are given back to root, as a file
  // left in a home by a root tool is.
  for (const char* p : {"/closed.txt", "/closed"}) ASSERT_EQ(::chown((home_ + p).c_str(), 0, 0), 0);
  ::chmod((home_ + "/closed.txt").c_str(), 0600);
  ::chmod((home_ + "/closed").c_str(), 0700);
  Recorder r;
  NBSizeCalculator calc(&r);
  calc.initializeExcludeControllerWithUserName("svc", "alice");
  // The counter-check: a file the account owns must stay readable, or marking everything
  // unreadable would pass this test too.
  EXPECT_TRUE(calc.measure(home_ + "/mine.txt").fileStatus);
  EXPECT_FALSE(calc.measure(home_ + "/closed.txt").fileStatus);
  EXPECT_FALSE(calc.measure(home_ + "/closed").fileStatus);
}

// A folder's size takes in a disk mounted inside it, as the walks do, and no kernel interface.
TEST_F(SizeTest, AFolderCountsTheFilesOfADiskMountedInsideItAndNoneOfAKernelInterface) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  write(home_ + "/set/a", 3);
  platform::fileio::createDirectories(home_ + "/set/disk", 0755);
  platform::fileio::createDirectories(home_ + "/set/queues", 0755);
  watchtest::ScopedMount disk(home_ + "/set/disk", "tmpfs");
  watchtest::ScopedMount queues(home_ + "/set/queues", "mqueue");
  // Both mounts are needed: without the disk the sum would prove nothing about crossing into it,
  // and without the queues nothing would be left out.
  if (!disk.mounted() || !queues.mounted()) GTEST_SKIP() << "cannot mount here";
  // Written after the mount so that it lands on the mounted disk; a file made earlier would be
  // hidden beneath it. The expected 43 is a's 3 plus b's 40.
  write(home_ + "/set/disk/b", 40);
  ASSERT_TRUE(watchtest::createEmptyFile(home_ + "/set/queues/q"));
  Recorder r;
  NBSizeCalculator calc(&r);
  EXPECT_EQ(calc.measure(home_ + "/set").size, 43);
}

// Three ends are checked. With "--" still in the plain table, "svc.progress" goes back to "svc";
// once every entry has a size, the flag file is emptied; a flag carrying another user's name is
// left as it is.
TEST_F(SizeTest, ResultsFillTheDetailedFileAndTheEndAnswersTheFlagFile) {
  HVSizeCalculationDelegate d;
  d.setRetryPause(std::chrono::milliseconds(1));
  d.setUserName("svc");
  d.setConsoleUserName("alice");
  const std::string detailed = d.detailedSizeFile(false);
  const std::string plain = d.plainSizeFile(false, "svc", true);
  d.didCalculateSize(12, 1, "/p", false, true);
  std::optional<Value> v = platform::plist::readFile(detailed);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["/p"]["fileSize"].asInt(), 12);
  EXPECT_FALSE(platform::fileio::exists(plain)) << "the plain size file is never created here";

  platform::plist::writeFile(plain, Value::dictionary({{"/p", "--"}, {"/q", "1"}}));
  const std::string flag = d.flagFile(false);
  // Makes the flag's parent folders; the next line puts in the real content.
  write(flag, 0);
  platform::fileio::atomicWrite(flag, "svc.progress");
  d.didFinishSizeCalculation(false);
  EXPECT_EQ(platform::fileio::readFile(flag).value_or("?"), "svc");

  platform::plist::writeFile(plain, Value::dictionary({{"/p", "3"}}));
  platform::fileio::atomicWrite(flag, "svc.progress");
  d.didFinishSizeCalculation(false);
  EXPECT_EQ(platform::fileio::readFile(flag).value_or("?"), "");

  platform::fileio::atomicWrite(flag, "other.progress");
  d.didFinishSizeCalculation(false);
  EXPECT_EQ(platform::fileio::readFile(flag).value_or("?"), "other.progress");
}

// The job's calculator: its results reach the job and the size files; its end is the job's and
// leaves a background run's request alone.
TEST_F(SizeTest, AJobsRunHandsItsResultsToTheJobAndLeavesTheFlagFileToTheBackgroundRuns) {
  // Folder a holds 7 + 5 = 12 bytes and gone does not exist, so comparing the whole map also
  // proves that a missing entry reaches no handler.
  auto d = std::make_shared<JobSizeCalculationDelegate>();
  d->setUserName("svc");
  d->setConsoleUserName("alice");
  const std::string plain = d->plainSizeFile(true, "svc", true);
  // The desktop application's table, in the account's folder and its own.
  ASSERT_TRUE(plomartest::writeAccountPlist(home_, plain, Value::dictionary({{home_ + "/a", "--"}, {home_ + "/gone", "--"}})));
  const std::string flag = d->flagFile(true);
  platform::fileio::createDirectories(text::deletingLastPathComponent(flag), 0755);
  platform::fileio::atomicWrite(flag, "svc.progress");
  write(home_ + "/a/x", 7);
  write(home_ + "/a/y", 5);

  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::int64_t> got;
  int ends = 0;
  // Both handlers run on the calculator's thread and capture locals by reference, so m covers got
  // and ends.
  d->setResultHandlers([&](const std::string& path, std::int64_t size, std::int64_t, bool) {
    std::lock_guard l(m);
    got[path] = size;
  }, [&] {
    std::lock_guard l(m);
    ++ends;
    cv.notify_all();
  });
  d->setShouldCalculateSizeForUIDisplay(true);
  auto calc = std::make_shared<NBSizeCalculator>(d.get());
  // Has to agree with the true passed to plainSizeFile and flagFile above: the calculator hands
  // this flag to the delegate with each result.
  calc->setMIsLocalBackup(true);
  calc->calculateSizeForFilePaths({home_ + "/a", home_ + "/gone"});
  {
    std::unique_lock l(m);
    // A limit, so that an end that never comes fails the test and does not hang it.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return ends > 0; }));
  }
  EXPECT_EQ(got, (std::map<std::string, std::int64_t>{{home_ + "/a", 12}}));
  EXPECT_EQ(platform::plist::readFile(d->detailedSizeFile(true)).value_or(Value())[home_ + "/a"]["fileSize"].toInt(), 12);
  EXPECT_EQ(platform::plist::readFile(plain).value_or(Value())[home_ + "/a"].toString(), "12");
  EXPECT_EQ(platform::fileio::readFile(flag).value_or("?"), "svc.progress") << "a background run's request stays";
  EXPECT_FALSE(d->shouldCalculateSizeForUIDisplay());

  // The handlers served that run only.
  calc->calculateSizeForFilePaths({home_ + "/a"});
  for (int i = 0; i < 300 && calc->state() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // run sets the state to 0 before it calls didFinishSizeCalculation, so a wrongly kept handler
  // could still fire after the loop above. This gives it time to show up in ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard l(m);
  EXPECT_EQ(ends, 1);
}

// Root writes the size files of the console account only where that account itself may write: a
// folder of root's in the home refuses them, the account's own takes them.
TEST_F(SizeTest, SizeFilesAreWrittenOnlyWhereTheConsoleAccountMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another uid";
  ASSERT_EQ(::chmod(keys_->path("").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(keys_->homeRoot().c_str(), 0755), 0);
  HVSizeCalculationDelegate d;
  d.setUserName("svc");
  d.setConsoleUserName("alice");
  const std::string detailed = d.detailedSizeFile(true);
  const std::string plain = d.plainSizeFile(true, "svc", false);
  const std::string folder = text::deletingLastPathComponent(detailed);
  platform::fileio::createDirectories(folder, 0755);
  ASSERT_TRUE(platform::plist::writeFile(plain, Value::dictionary({{"/p", "--"}})));
  struct stat owner{};
  ASSERT_EQ(::stat(home_.c_str(), &owner), 0);
  // If root owned the home, giving the folder to root below would take nothing away from the
  // account.
  ASSERT_NE(owner.st_uid, 0u);
  ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);  // a folder of root's in the account's home

  d.didCalculateSize(3, 1, "/p", true, true);
  EXPECT_FALSE(platform::fileio::exists(detailed)) << "the account may not write that folder";
  EXPECT_EQ(platform::plist::readFile(plain).value_or(Value())["/p"].toString(), "--");

  ASSERT_EQ(::chown(folder.c_str(), owner.st_uid, owner.st_gid), 0);
  // The same call as before with only the folder's owner changed, so the different outcome comes
  // from the account's rights. The file must then belong to the account although root wrote it.
  d.didCalculateSize(3, 1, "/p", true, true);
  struct stat st{};
  ASSERT_EQ(::lstat(detailed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner.st_uid);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(platform::plist::readFile(plain).value_or(Value())["/p"].toString(), "3");
}

TEST_F(SizeTest, DedupAccountsUseTheNetworkDriveSizeFileUnlessTheirStatusSaysZero) {
  // One delegate serves both halves: its answer has to change once the status file appears, so a
  // status remembered from the first call would fail here.
  HVSizeCalculationDelegate d([](const std::string&) { return 1; });
  d.setUserName("svc");
  d.setConsoleUserName("alice");
  EXPECT_EQ(text::lastPathComponent(d.plainSizeFile(false, "svc", true)), "NetworkDriveSize.plist");
  const std::string status = text::format(keys_->value("UserStatusForDedup"), {home_, "svc"});
  platform::fileio::createDirectories(text::deletingLastPathComponent(status), 0755);
  platform::plist::writeFile(status, Value::dictionary({{"EnumerationStatus", "0"}}));
  EXPECT_NE(text::lastPathComponent(d.plainSizeFile(false, "svc", true)), "NetworkDriveSize.plist");
}

}  // namespace
