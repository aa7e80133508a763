/*
 * Sends requests to BackupTimers and reads the outcome back from the registry, checking whether a
 * record exists, whether it is still the same object, and which user and flag it holds. State
 * builds up from one request to the next, so their order matters.
 */
#include "schedule/TimerData.h"

#include <gtest/gtest.h>

#include "foundation/accounts/UserDS.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::Value;

Value request(const std::string& profile, const std::string& user, bool cdp) {
  return Value::dictionary({{"profileName", profile}, {"userName", user}, {"isCDP", cdp}});
}

TEST(BackupTimers, OnlyDeduplicatingAccountsGetARecordAndASecondUserReplacesTheFirst) {
  plomartest::TempKeyTable keys;
  UserDS registry;
  registry.setUserType(0, "plain");
  registry.setUserType(2, "dedup");
  registry.setUserType(1, "other");
  BackupTimers timers(&registry);

  timers.initiateBackupTimer(request("alice", "plain", false));
  EXPECT_FALSE(registry.GetTimerDataForProfileName("alice"));
  // The user's type would qualify, as the next request shows, but no profile is named to file a
  // record under.
  timers.initiateBackupTimer(Value::dictionary({{"userName", "dedup"}}));
  EXPECT_FALSE(registry.GetTimerDataForProfileName("alice"));

  timers.initiateBackupTimer(request("alice", "dedup", false));
  auto first = std::dynamic_pointer_cast<TimerData>(registry.GetTimerDataForProfileName("alice"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->username(), "dedup");
  EXPECT_FALSE(first->isCDPEvent());

  timers.initiateBackupTimer(request("alice", "dedup", true));
  // Compares pointers: the same user's repeat request updates the record in place, so the new flag
  // shows through `first`.
  EXPECT_EQ(registry.GetTimerDataForProfileName("alice"), first);
  EXPECT_TRUE(first->isCDPEvent());

  timers.initiateBackupTimer(request("alice", "other", false));
  auto second = std::dynamic_pointer_cast<TimerData>(registry.GetTimerDataForProfileName("alice"));
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->username(), "other");

  // Having a record is not enough to validate: alice still has one here, bob never did.
  EXPECT_FALSE(timers.validateBackupTimer("alice"));
  EXPECT_FALSE(timers.validateBackupTimer("bob"));
}

}  // namespace
