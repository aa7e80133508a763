// The in-daemon runner (switched on) through the real daemon: a scheduled job of an account whose
// interactive backup the status file names waits only while that account's own desktop
// application runs. Another account's program of the same name, beside it or alone, decides
// nothing. Both accounts are real accounts of this machine, each program runs as its account.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/AccountFiles.h"
#include "testing/TestAccount.h"
#include "testing/legacy/ApplicationStandIn.h"
#include "testing/legacy/RunnerDaemonTestSupport.h"

namespace {

using namespace std::chrono_literals;
using platform::Date;
using platform::Value;

constexpr auto kWait = 150s;
const char* const kPutOff = "Schedule backup will be set to next frequency as an interactive backup is in progress.";

std::string ownerName() { return "ptaown" + std::to_string(::getpid()); }

class ApplicationOfTheJobsAccount : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  ApplicationOfTheJobsAccount() : RunnerThroughTheDaemonTest(ownerName(), kWait) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    owner = std::make_unique<plomartest::TestAccount>("own", keys.homeRoot());
    other = std::make_unique<plomartest::TestAccount>("oth", keys.homeRoot());
    if (!owner->ready() || !other->ready() || owner->name() != profile) GTEST_SKIP() << "no test accounts here";
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    keys.makeHome(other->name());
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(plomartest::writeAccountFile(home, tree + "/f" + std::to_string(i), "content " + std::to_string(i)));
    // The desktop application recorded the account's interactive backup.
    writeFile(keys.value("ApplicationStatusPath"), Value::dictionary({{"Interactive", user}}));
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.frequency = NuberoScheduleItem::kDaily;
    item.scheduleTime = Date{std::floor(Date::now().secondsSince1970)};
  }

  void TearDown() override {
    applications.clear();
    RunnerThroughTheDaemonTest::TearDown();
    other.reset();
    owner.reset();
  }

  // The key table's application name run by `account`, running before the daemon starts.
  void applicationOf(const plomartest::TestAccount& account) {
    applications.push_back(
        std::make_unique<runnerdaemontest::ApplicationStandIn>(keys.value("ApplicationName"), account.uid(), account.gid()));
    ASSERT_TRUE(applications.back()->running()) << applications.back()->error();
  }

  // The schedule trace once the job ended or was put off (as it stood at the deadline otherwise).
  std::string decided() const {
    std::string t;
    waitFor([&] {
      t = trace("ScheduleTraceFilePath");
      return t.find(" ended: ") != std::string::npos || t.find(kPutOff) != std::string::npos;
    });
    return t;
  }


  std::unique_ptr<plomartest::TestAccount> owner, other;
  std::vector<std::unique_ptr<runnerdaemontest::ApplicationStandIn>> applications;
  NuberoScheduleItem item;
};

// Only another account runs a program of the application's name: the job runs.
TEST_F(ApplicationOfTheJobsAccount, AnotherAccountsProgramOfTheNameDoesNotPutTheJobOff) {
  applicationOf(*other);
  ASSERT_TRUE(scheduleStore().write({item}));
  launch();
  const std::string schedule = decided();
  EXPECT_EQ(schedule.find(kPutOff), std::string::npos) << schedule;
  ASSERT_NE(schedule.find(" ended: Success"), std::string::npos) << schedule;
  EXPECT_EQ(platform::fileio::readFile(stored(tree + "/f3")), "content 3");
}

// The account's own application runs, and another account's of the same name beside it: the
// job waits for the next time, and nothing is sent.
TEST_F(ApplicationOfTheJobsAccount, TheAccountsOwnApplicationPutsTheJobOffWhateverElseRuns) {
  applicationOf(*owner);
  applicationOf(*other);
  ASSERT_TRUE(scheduleStore().write({item}));
  launch();
  const std::string schedule = decided();
  ASSERT_NE(schedule.find(kPutOff), std::string::npos) << schedule;
  ASSERT_TRUE(waitFor([&] { return movedOn(item); }));
  EXPECT_EQ(trace("ScheduleTraceFilePath").find("FireBackupProcessForEngine"), std::string::npos)
      << trace("ScheduleTraceFilePath");
  EXPECT_FALSE(platform::fileio::exists(stored(tree + "/f3")));
}

}  // namespace
