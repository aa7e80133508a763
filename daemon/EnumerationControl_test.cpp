#include "daemon/EnumerationControl.h"

#include <gtest/gtest.h>

#include <ctime>

#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::Value;
namespace text = platform::text;

platform::Date localDate(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return platform::Date{static_cast<double>(std::mktime(&t))};
}

Value settings(const std::string& unit, long n, platform::Date clock, platform::Date last) {
  return Value::dictionary({{"EnumerationFrequency", unit},
                            {"VerifySelection", n},
                            {"EnumerationTime", Value(clock)},
                            {"LastEnumeratedTime", Value(last)}});
}

TEST(EnumerationDue, TheDueTimeFollowsTheUnitAndTheClockTime) {
  const platform::Date ten = localDate(2026, 3, 1, 10, 0);
  struct Case {
    Value e;
    platform::Date now;
    std::optional<bool> due;
  };
  const std::vector<Case> cases = {
      // Last verified before the clock time: due from 10:00 that day.
      {settings("Days", 1, ten, localDate(2026, 3, 10, 8, 0)), localDate(2026, 3, 10, 9, 59, 59), false},
      {settings("Days", 1, ten, localDate(2026, 3, 10, 8, 0)), localDate(2026, 3, 10, 10, 0), true},
      // Last verified after it: due from 10:00 the next day.
      {settings("Days", 1, ten, localDate(2026, 3, 10, 11, 0)), localDate(2026, 3, 11, 9, 0), false},
      {settings("Days", 1, ten, localDate(2026, 3, 10, 11, 0)), localDate(2026, 3, 11, 10, 0), true},
      // An interval of 0 hours is one hour.
      {settings("Hours", 0, ten, localDate(2026, 3, 10, 8, 0)), localDate(2026, 3, 10, 8, 59), false},
      {settings("Hours", 0, ten, localDate(2026, 3, 10, 8, 0)), localDate(2026, 3, 10, 9, 0), true},
      {settings("Minutes", 5, ten, localDate(2026, 3, 10, 8, 0)), localDate(2026, 3, 10, 8, 4), false},
      {settings("Minutes", 5, ten, localDate(2026, 3, 10, 8, 0)), localDate(2026, 3, 10, 8, 5), true},
      // An unknown unit is an error, never due.
      {settings("Weeks", 1, ten, localDate(2026, 3, 10, 8, 0)), localDate(2026, 4, 10, 8, 0), std::nullopt},
      // Without both dates nothing is due.
      {Value::dictionary({{"EnumerationFrequency", "Hours"}, {"VerifySelection", 1}}), localDate(2026, 4, 1, 0, 0),
       false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(EnumerationControl::isDue(cases[i].e, cases[i].now), cases[i].due) << "case " << i;
}

struct FakeEnumerator : EnumerationController {
  int state = 2;
  bool isEnumerationProgress() const override { return false; }
  bool isSyncCheckDone() const override { return true; }
  bool didSyncCompletedForBatch(std::int64_t) const override { return true; }
  bool isCdpChecksumIsInProgress() const override { return false; }
  int checksumCreationStatus() const override { return state; }
  bool didSkipSyncCheck() const override { return false; }
};

struct FakeCDP : CDPBackupController {
  std::string user, profile;
  std::vector<std::string> set;
  std::vector<Value> updates;
  std::string userName() const override { return user; }
  std::string profileName() const override { return profile; }
  std::vector<std::string> backupSetArray() const override { return set; }
  void receivedCDPUpdateMessageWithDetails(const Value& v) override { updates.push_back(v); }
};

class EnumerationControlTest : public ::testing::Test {
 public:
  void SetUp() override {
    home_ = keys_.makeHome("alice");
    registry_.setUserType(1, "bob");
    enumerator_ = std::make_shared<FakeEnumerator>();
    registry_.addEnumerationController(enumerator_, "alice", "bob", "Online");
    EnumerationControl::Environment env;
    env.homeDirProfile = [this] { return std::map<std::string, std::string>{{"alice", home_}}; };
    env.isAnyBackupRunning = [this](const std::string&, const std::string&) { return backupRunning_; };
    env.isOnlineScheduleBackupRunning = [](const std::string&, const std::string&) { return false; };
    env.startEnumeration = [this](const Value& v) { starts_.push_back(v); };
    env.stopBackupAndRestartEnumerationAndBackupWithDetails = [this](const Value& v) { restarts_.push_back(v); };
    env.copyMainDBToCacheDB = [this](const std::string& u, const std::string& p) { copies_.push_back(u + "/" + p); };
    env.qarnCDPBackupController = [this] { return cdp_; };
    env.isDedupStateChanged = [this] { return dedupStateChanged_; };
    env.scheduleTrace = [this](const std::string& l) { scheduleTraces_.push_back(l); };
    env.daemonTrace = [this](const std::string& l) { daemonTraces_.push_back(l); };
    env.now = [this] { return now_; };
    control_ = std::make_unique<EnumerationControl>(registry_, std::move(env));
    writePlist(text::format(keys_.value("LastUserLoginDetailsFilePath"), {home_}),
               Value::dictionary({{"Username", "bob"}}));
  }
  void writePlist(const std::string& path, const Value& v) {
    platform::fileio::createDirectories(text::deletingLastPathComponent(path), 0755);
    ASSERT_TRUE(platform::plist::writeFile(path, v, platform::plist::Format::Xml, 0644));
  }
  std::string settingsPath() { return text::format(keys_.value("EnumerationVerifySelectionSettings"), {home_, "bob"}); }
  Value stored() { return platform::plist::readFile(settingsPath()).value_or(Value()); }

  plomartest::TempKeyTable keys_;
  std::string home_;
  UserDS registry_;
  std::shared_ptr<FakeEnumerator> enumerator_;
  std::shared_ptr<FakeCDP> cdp_;
  bool backupRunning_ = false;
  bool dedupStateChanged_ = false;
  platform::Date now_ = localDate(2026, 3, 10, 12, 0);
  std::vector<Value> starts_, restarts_;
  std::vector<std::string> copies_, scheduleTraces_, daemonTraces_;
  std::unique_ptr<EnumerationControl> control_;
};

TEST_F(EnumerationControlTest, ADueVerificationRefreshesTheCacheAndStartsAWalkFromTheTimer) {
  writePlist(settingsPath(),
             Value::dictionary({{"bob", settings("Days", 1, localDate(2026, 3, 1, 10, 0), localDate(2026, 3, 9, 9, 0))}}));
  control_->checkForEnumeration();
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0], Value::dictionary({{"Username", "bob"},
                                           {"Profile", "alice"},
                                           {"BackupsetType", "Online"},
                                           {"IsCallFromTimer", "YES"}}));
  EXPECT_EQ(copies_, std::vector<std::string>({"bob/alice"}));
  EXPECT_EQ(scheduleTraces_,
            std::vector<std::string>({"Scheduled enumeration isAnyOnlineBackupRunning:0 isAnyOnlineScheduleBackupRunning:0"}));
  EXPECT_EQ(stored()["bob"]["LastEnumeratedTime"].asDate(), now_);
}

TEST_F(EnumerationControlTest, ADueVerificationDuringABackupOnlyMovesTheLastTime) {
  backupRunning_ = true;
  writePlist(settingsPath(),
             Value::dictionary({{"bob", settings("Hours", 1, now_, localDate(2026, 3, 10, 10, 0))}}));
  control_->checkForEnumeration();
  EXPECT_TRUE(starts_.empty());
  EXPECT_TRUE(copies_.empty());
  EXPECT_EQ(stored()["bob"]["LastEnumeratedTime"].asDate(), now_);
}

TEST_F(EnumerationControlTest, AProfileWhoseWalkStillRunsOrIsMissingGetsNoScheduledWalk) {
  writePlist(settingsPath(),
             Value::dictionary({{"bob", settings("Hours", 1, now_, localDate(2026, 3, 10, 10, 0))}}));
  enumerator_->state = 1;
  control_->checkForEnumeration();
  EXPECT_TRUE(starts_.empty());
  registry_.removeEnumerationControllerForProfile("alice", "Online");
  writePlist(settingsPath(),
             Value::dictionary({{"bob", settings("Hours", 1, now_, localDate(2026, 3, 10, 10, 0))}}));
  control_->checkForEnumeration();
  EXPECT_TRUE(starts_.empty());
}

TEST_F(EnumerationControlTest, AnUnknownUnitIsReportedAndLeftAlone) {
  const Value entry = settings("Fortnights", 1, now_, localDate(2026, 3, 1, 10, 0));
  writePlist(settingsPath(), Value::dictionary({{"bob", entry}}));
  control_->checkForEnumeration();
  EXPECT_TRUE(starts_.empty());
  EXPECT_EQ(stored()["bob"], entry);
  ASSERT_EQ(daemonTraces_.size(), 1u);
  EXPECT_NE(daemonTraces_[0].find("Unknown enumeration frequency Fortnights"), std::string::npos);
}

TEST_F(EnumerationControlTest, EnumerateNowStopsTheBackupAndRestartsItWithTheSettingsStamped) {
  writePlist(settingsPath(), Value::dictionary({{"bob", settings("Hours", 1, now_, localDate(2026, 3, 10, 11, 59))}}));
  control_->enumerationNowFromSetting("bob", "alice");
  EXPECT_TRUE(control_->isVerifyNowButtonPressed());
  EXPECT_EQ(copies_, std::vector<std::string>({"bob/alice"}));
  ASSERT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(restarts_[0], Value::dictionary({{"userName", "bob"}, {"profileName", "alice"}, {"cancelType", 3}}));
  EXPECT_EQ(stored()["bob"]["LastEnumeratedTime"].asDate(), now_);
  dedupStateChanged_ = true;
  control_->enumerationNowFromSetting("bob", "alice");
  EXPECT_EQ(restarts_[1]["cancelType"].asInt(), 9);
}

TEST_F(EnumerationControlTest, RestartStartsOneWalkPerProfileSignedInWithTheAccount) {
  cdp_ = std::make_shared<FakeCDP>();
  control_->reStartEnumerationForUser("bob");
  control_->reStartEnumerationForUser("carol");
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0]["Profile"].asString(), "alice");
  ASSERT_EQ(cdp_->updates.size(), 1u);
  EXPECT_EQ(cdp_->updates[0], Value::dictionary({{"profileName", "alice"}, {"userName", "bob"}}));
}

TEST_F(EnumerationControlTest, AnEditedSetSharingAnItemRefreshesTheCacheAndAWhollyNewSetSkipsIt) {
  cdp_ = std::make_shared<FakeCDP>();
  cdp_->user = "bob";
  cdp_->profile = "alice";
  cdp_->set = {"/data/a", "/data/b"};
  const std::string backupSet = text::format(keys_.value("BackupsetPath"), {home_, "bob"});
  struct Case {
    Value edited;
    bool skip;
  };
  const std::vector<Case> cases = {
      {Value::array({"/data/b", "/data/c"}), false},
      {Value::array({"/data/x"}), true},
  };
  for (const Case& c : cases) {
    copies_.clear();
    writePlist(backupSet, c.edited);
    control_->updateCacheDBSkip("bob", "alice");
    EXPECT_EQ(registry_.shouldSkipCacheDBCheck(), c.skip);
    EXPECT_EQ(copies_.size(), c.skip ? 0u : 1u);
  }
}

}  // namespace
