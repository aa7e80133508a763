/*
 * Drives the checks through real flag files and size tables in a temporary home, with fake
 * calculators in place of the real ones. Each test writes a flag and often a table, runs one or
 * more checks, then looks at the flag left behind and at what the fakes recorded. Console account
 * alice owns the files, while the sizes are mostly requested for bob, so a mix-up of the two names
 * shows. Time moves only when a test advances clock_, which makes the 5-second limit exact.
 */
#include "daemon/BackupSetSizeChecks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;

// A calculator that records what the checks asked of it.
struct FakeCalculator : SizeCalculator {
  bool calculating = false;
  bool backupSetRun = false;
  bool display = false;
  int stops = 0;
  // Not a valid process, so a stop kills nothing unless the test sets a positive number.
  int pid = -1;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::pair<std::string, std::string>> excludeSetups;
  std::string user, console;
  // Both marks start as true, so a test can tell a call that cleared one from no call at all.
  bool onlineChanged = true, localChanged = true;
  bool isCalculatingSize() const override { return calculating; }
  void setShouldStopSizeCalculation(bool) override {
    ++stops;
    // A stop takes effect at once here, whatever value is passed, so a test need not wait for a
    // run to end.
    calculating = false;
  }
  int processIdentifier() const override { return pid; }
  void initializeExcludeControllerWithUserName(const std::string& u, const std::string& p) override {
    excludeSetups.emplace_back(u, p);
  }
  void calculateSizeForFilePaths(const std::vector<std::string>& paths) override { runs.push_back(paths); }
  bool isBackupSetSizeCalculationGoingOn() const override { return backupSetRun; }
  void setShouldOnlineBackupsetChanged(bool v) override { onlineChanged = v; }
  void setShouldLocalBackupsetChanged(bool v) override { localChanged = v; }
  void setDelegateNames(const std::string& u, const std::string& c) override {
    user = u;
    console = c;
  }
  bool shouldCalculateSizeForUIDisplay() const override { return display; }
  void setShouldCalculateSizeForUIDisplay(bool v) override { display = v; }
};

// Builds a fresh home, two fake calculators and an environment whose callbacks record into the
// fixture's members. Those callbacks capture the fixture, so checks_ must not be used beyond its
// life.
class SizeChecksTest : public ::testing::Test {
 public:
  void SetUp() override {
    keys_ = std::make_unique<plomartest::TempKeyTable>();
    home_ = keys_->makeHome("alice");
    online_ = std::make_shared<FakeCalculator>();
    local_ = std::make_shared<FakeCalculator>();
    BackupSetSizeChecks::Environment env;
    env.consoleUserName = [] { return std::string("alice"); };
    env.trace = [this](const std::string& l) { traces_.push_back(l); };
    env.killFileManagerWithProcessID = [this](int pid) { killed_.push_back(pid); };
    // Accounts not listed in kinds_ are of kind 0 and so use the regular size table.
    env.typeOfUser = [this](const std::string& u) { return kinds_.count(u) ? kinds_[u] : 0L; };
    env.now = [this] { return clock_; };
    // Failed flag writes are still tried three times, but without slowing the tests.
    env.retryPause = std::chrono::milliseconds(0);
    checks_ = std::make_unique<BackupSetSizeChecks>(std::move(env));
    checks_->setSizeCalculators(online_, local_);
  }
  void setFlag(bool local, const std::string& v) {
    const std::string p = checks_->flagFile(local);
    fileio::createDirectories(text::deletingLastPathComponent(p), 0755);
    // A failed assertion in a helper leaves only the helper; the test itself carries on and is
    // reported as failed.
    ASSERT_TRUE(fileio::atomicWrite(p, v));
  }
  std::string flag(bool local) { return fileio::readFile(checks_->flagFile(local)).value_or("<missing>"); }
  void setTable(const std::string& path, const Value& table) {
    fileio::createDirectories(text::deletingLastPathComponent(path), 0755);
    ASSERT_TRUE(platform::plist::writeFile(path, table, platform::plist::Format::Xml, 0644));
  }
  // Builds the regular table path from the key table, not through sizeTable(), so the path chosen
  // by the checks is tested independently.
  std::string table(bool local, const std::string& user) {
    return text::format(keys_->value(local ? "LocalBackupsetSizePath" : "BackupsetSizePath"), {home_, user});
  }
  // One round of the check thread: the online set, then the local set.
  void pass() {
    checks_->backupSetDidChange();
    checks_->localBackupSetDidChange();
  }

  std::unique_ptr<plomartest::TempKeyTable> keys_;
  std::string home_;
  std::vector<std::string> traces_;
  std::vector<int> killed_;
  std::map<std::string, long> kinds_;
  std::chrono::steady_clock::time_point clock_{std::chrono::hours(1)};
  std::shared_ptr<FakeCalculator> online_;
  std::shared_ptr<FakeCalculator> local_;
  std::unique_ptr<BackupSetSizeChecks> checks_;
};

// Two passes give two stops for each calculator. Only the online one has a process, so 4242 is
// killed twice and the local stops add nothing to killed_.
TEST_F(SizeChecksTest, EmptyFlagsStopBothCalculatorsOnEveryPassAndStartNothing) {
  setFlag(false, "");
  setFlag(true, "");
  online_->pid = 4242;
  pass();
  pass();
  EXPECT_EQ(online_->stops, 2);
  EXPECT_EQ(local_->stops, 2);
  EXPECT_EQ(killed_, std::vector<int>({4242, 4242}));
  EXPECT_TRUE(online_->runs.empty());
  EXPECT_TRUE(local_->runs.empty());
}

// The table holds an item that would be measured, so only the suffix can be what prevents the run.
// The local flag is missing, which stops the local calculator in the same pass; hence only the
// online side is checked.
TEST_F(SizeChecksTest, AProgressFlagChangesNothingEvenWithoutARun) {
  setFlag(false, "bob.progress");
  setTable(table(false, "bob"), Value::dictionary({{"/a", "--"}}));
  pass();
  EXPECT_EQ(flag(false), "bob.progress");
  EXPECT_TRUE(online_->runs.empty());
  EXPECT_EQ(online_->stops, 0);
}

TEST_F(SizeChecksTest, TheTableDecidesWhichItemsARunMeasures) {
  struct Case {
    Value table;
    bool display;
    std::vector<std::string> run;  // empty: no run, the flag is emptied
  };
  // In order: all sizes present and no display request, the same table with a display request, one
  // item marked "--", and an empty table, which ends the request even in display mode.
  const std::vector<Case> cases = {
      {Value::dictionary({{"/a", "10"}, {"/b", "20"}}), false, {}},
      {Value::dictionary({{"/a", "10"}, {"/b", "20"}}), true, {"/a", "/b"}},
      {Value::dictionary({{"/a", "10"}, {"/b", "--"}}), false, {"/b"}},
      {Value::dictionary({}), true, {}},
  };
  for (const Case& c : cases) {
    // Each case starts over with a new home and a new checks object. Otherwise the start time of
    // an earlier case would hold back the next run, since clock_ does not move here. The checks go
    // before the key table they rely on.
    checks_.reset();
    keys_.reset();
    SetUp();
    setFlag(false, "bob");
    setTable(table(false, "bob"), c.table);
    online_->display = c.display;
    checks_->backupSetDidChange();
    if (c.run.empty()) {
      EXPECT_TRUE(online_->runs.empty());
      EXPECT_EQ(flag(false), "");
    } else {
      ASSERT_EQ(online_->runs.size(), 1u);
      EXPECT_EQ(online_->runs[0], c.run);
      EXPECT_EQ(flag(false), "bob.progress");
      EXPECT_EQ(online_->user, "bob");
      EXPECT_EQ(online_->console, "alice");
      EXPECT_EQ(online_->excludeSetups, (std::vector<std::pair<std::string, std::string>>{{"bob", "alice"}}));
      // Recorded for online runs only, and it is the account being measured, not the console
      // account.
      EXPECT_EQ(checks_->mBackugroundSizeCalculationUser(), "bob");
    }
  }
}

// Uses the local set, so dropping a request that has no table is covered on that side too.
TEST_F(SizeChecksTest, AMissingTableEmptiesTheFlag) {
  setFlag(true, "bob");
  checks_->localBackupSetDidChange();
  EXPECT_EQ(flag(true), "");
  EXPECT_TRUE(local_->runs.empty());
}

TEST_F(SizeChecksTest, ARequestWithinFiveSecondsOfAStartOnlyForgetsTheStartDate) {
  setFlag(false, "bob");
  setTable(table(false, "bob"), Value::dictionary({{"/a", "--"}}));
  checks_->backupSetDidChange();
  ASSERT_EQ(online_->runs.size(), 1u);
  // Puts the request back, because the first start left "bob.progress", which would end the next
  // check before it reached the time limit.
  setFlag(false, "bob");
  clock_ += std::chrono::seconds(2);
  checks_->backupSetDidChange();
  EXPECT_EQ(online_->runs.size(), 1u);
  // The early return comes before the flag is rewritten, so the request survives for the next
  // pass.
  EXPECT_EQ(flag(false), "bob");
  // Now 3 seconds after the first start, still inside the limit. The run starts anyway because the
  // check at 2 seconds forgot the start time.
  clock_ += std::chrono::seconds(1);
  checks_->backupSetDidChange();
  EXPECT_EQ(online_->runs.size(), 2u);
  EXPECT_EQ(flag(false), "bob.progress");
}

TEST_F(SizeChecksTest, ARunStillGoingIsStoppedBeforeTheNextStarts) {
  setFlag(false, "bob");
  setTable(table(false, "bob"), Value::dictionary({{"/a", "--"}}));
  // The fake claims a run that these checks did not start. With no start time recorded, the limit
  // does not apply and the check goes straight on to stopping it.
  online_->calculating = true;
  online_->pid = 77;
  checks_->backupSetDidChange();
  EXPECT_EQ(online_->stops, 1);
  EXPECT_EQ(killed_, std::vector<int>({77}));
  EXPECT_EQ(online_->runs.size(), 1u);
}

// Both tables exist with different items, so the path that was measured shows which table was
// read.
TEST_F(SizeChecksTest, ADedupAccountUsesTheNetworkDriveTableUntilItsEnumerationIsConfirmed) {
  kinds_["bob"] = 1;
  setFlag(false, "bob");
  const std::string regular = table(false, "bob");
  const std::string network = text::appendingPathComponent(text::deletingLastPathComponent(regular),
                                                           "NetworkDriveSize.plist");
  setTable(regular, Value::dictionary({{"/regular", "--"}}));
  setTable(network, Value::dictionary({{"/network", "--"}}));
  // No status file exists yet, which counts as unconfirmed, so kind 1 leads to the network table.
  checks_->backupSetDidChange();
  ASSERT_EQ(online_->runs.size(), 1u);
  EXPECT_EQ(online_->runs[0], std::vector<std::string>({"/network"}));

  setTable(text::format(keys_->value("UserStatusForDedup"), {home_, "bob"}),
           Value::dictionary({{"EnumerationStatus", "0"}}));
  setFlag(false, "bob");
  // Ten seconds is past the limit, so the next check starts the second run itself, and the one
  // after it returns at "bob.progress".
  clock_ += std::chrono::seconds(10);
  checks_->backupSetDidChange();  // forgets the start date
  checks_->backupSetDidChange();
  ASSERT_EQ(online_->runs.size(), 2u);
  EXPECT_EQ(online_->runs[1], std::vector<std::string>({"/regular"}));
}

// A local run is given the account name but no exclude setup, and it leaves the recorded online
// user empty.
TEST_F(SizeChecksTest, TheLocalRunIsForTheNameTheFlagHoldsWhenItStarts) {
  setFlag(true, "bob");
  setTable(table(true, "bob"), Value::dictionary({{"/a", "--"}}));
  checks_->localBackupSetDidChange();
  ASSERT_EQ(local_->runs.size(), 1u);
  EXPECT_EQ(local_->user, "bob");
  EXPECT_TRUE(local_->excludeSetups.empty());
  EXPECT_EQ(flag(true), "bob.progress");
  EXPECT_EQ(checks_->mBackugroundSizeCalculationUser(), "");
}

// Covers both branches: "bob.progress" loses its suffix, while "carol", already a plain request,
// stays as it was.
TEST_F(SizeChecksTest, StartUpTurnsARunCutShortBackIntoARequest) {
  setFlag(false, "bob.progress");
  setFlag(true, "carol");
  checks_->reStartSizeCalacualtion(false);
  checks_->reStartSizeCalacualtion(true);
  EXPECT_EQ(flag(false), "bob");
  EXPECT_EQ(flag(true), "carol");
}

TEST_F(SizeChecksTest, CalculateSizeDuringAnOnlineBackupSetRunChangesOnlyTheLocalSide) {
  setFlag(false, "");
  setFlag(true, "");
  // A backup-set run in progress makes the request skip this side entirely: its flag, display
  // setting and changed mark keep their values. The local side takes all three changes, and the
  // closing trace line is written regardless.
  online_->backupSetRun = true;
  checks_->calculateSize("bob");
  EXPECT_EQ(flag(false), "");
  EXPECT_FALSE(online_->display);
  EXPECT_TRUE(online_->onlineChanged);
  EXPECT_EQ(flag(true), "bob");
  EXPECT_TRUE(local_->display);
  EXPECT_FALSE(local_->localChanged);
  EXPECT_EQ(traces_, std::vector<std::string>(
                         {"CalculateSizeOnNuberoAppLaunchAndSuccessfullLogin Recalcualte for local backup",
                          "CalculateSizeOnNuberoAppLaunchAndSuccessfullLogin"}));
}

// The number of stops is not checked, because the stop runs on a global queue and may come later
// than these lines. The local calculator was not in display mode, so it adds no trace line.
TEST_F(SizeChecksTest, StopSizeCalculationClearsBothDisplayFlags) {
  online_->display = true;
  checks_->StopSizeCalculationOfUIDisplay();
  EXPECT_FALSE(online_->display);
  EXPECT_FALSE(local_->display);
  EXPECT_EQ(traces_, std::vector<std::string>({"StopSizeCalculationOfUIDisplay",
                                               "StopSizeCalculationOfUIDisplay online backup stop calculation"}));
}

TEST_F(SizeChecksTest, AFlagFileIsNotWorldWritableAndALinkInItsPlaceIsNotFollowed) {
  // Emptying a flag that does not exist yet creates the file, so its mode can be read.
  checks_->unscheduleSizeCalculation(false);
  struct stat st{};
  ASSERT_EQ(::stat(checks_->flagFile(false).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0002, 0u);

  const std::string victim = keys_->path("victim");
  ASSERT_TRUE(fileio::atomicWrite(victim, "keep"));
  const std::string localFlag = checks_->flagFile(true);
  fileio::createDirectories(text::deletingLastPathComponent(localFlag), 0777);
  ::chmod(text::deletingLastPathComponent(localFlag).c_str(), 0777);
  ASSERT_EQ(::symlink(victim.c_str(), localFlag.c_str()), 0);
  // Following the link would empty the victim file, since unscheduling writes ""; the text "keep"
  // shows that it was not touched.
  checks_->unscheduleSizeCalculation(true);
  EXPECT_EQ(fileio::readFile(victim).value_or(""), "keep");
}

}  // namespace
