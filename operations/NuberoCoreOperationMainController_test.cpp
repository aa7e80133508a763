// The operation controllers: progress pacing and recipients, the pause file, the manager choice,
// the progress resend and the quota after an online backup.

#include "operations/NuberoCoreOperationMainController.h"

#include <thread>

#include "foundation/NSStringHalvernExtension.h"
#include "operations/OperationsTestSupport.h"

namespace {

using namespace opstest;
using operations::ManagerKind;

class Controller : public OperationsFixture {
 protected:
  std::shared_ptr<operations::NuberoCoreOperationMainController> startAndWait(const Value& r) {
    coordinator->startCoreOperationWithDetails(r, static_cast<int>(r["operationStartType"].asInt()));
    const std::size_t n = managerCount();
    std::shared_ptr<SmallManager> m = manager(n == 0 ? 0 : n - 1);
    EXPECT_TRUE(m && m->waitStarted());
    return coordinator->getOperationControllerForUser(user, static_cast<int>(r["operationType"].asInt()));
  }
};

TEST_F(Controller, FileRecordsCloserThanAQuarterSecondMakeOneProgressMessage) {
  auto c = startAndWait(request(0, 0));
  ASSERT_TRUE(c);
  ASSERT_TRUE(app->waitForProgressType(0));
  std::this_thread::sleep_for(operations::NuberoCoreOperationMainController::kProgressInterval + 20ms);
  c->operationDidReceiveSuccessFileData(Value::dictionary({{"filename", "/a"}, {"fileTransferedStatus", "Done"},
                                                           {"tansferMode", "[Full Backup]"}, {"filesize", "1 KB"}}));
  c->operationDidReceiveSuccessFileData(Value::dictionary({{"filename", "/b"}, {"fileTransferedStatus", "Done"},
                                                           {"tansferMode", "[Sync File]"}}));
  const std::vector<std::int64_t> types = app->progressTypes();
  EXPECT_EQ(std::count(types.begin(), types.end(), 1), 1);
  const Value progress = app->progress().back();
  EXPECT_EQ(progress["operationData"]["progressData"]["filename"].asString(), "/a");
  EXPECT_FALSE(progress["operationData"]["pauseState"].asBool());
  // An interactive run's progress goes to the application only.
  EXPECT_TRUE(monitor->progress().empty());
}

TEST_F(Controller, PausingAScheduledRunWritesItsPauseFileAndTellsThePeers) {
  auto c = startAndWait(request(0, 0, 1));
  ASSERT_TRUE(c);
  const std::string pauseFile = platform::text::format(keys.value("RootUserFolder"), {user}) + "/pause.txt";
  c->pauseResumeOperationWithPauseState(true, request(0, 0, 1));
  EXPECT_EQ(platform::fileio::readFile(pauseFile).value_or(""), "1");
  ASSERT_TRUE(monitor->waitForProgressType(4));
  c->pauseResumeOperationWithPauseState(false, request(0, 0, 1));
  EXPECT_EQ(platform::fileio::readFile(pauseFile).value_or(""), "0");
  ASSERT_TRUE(app->waitForProgressType(5));
}

TEST_F(Controller, TheResendOfARunWithoutACurrentFileIsAStartWithOnlyTheFlags) {
  auto c = startAndWait(request(0, 0));
  ASSERT_TRUE(c);
  ASSERT_TRUE(app->waitForProgressType(0));
  c->resendLastProgress();
  ASSERT_TRUE(app->waitForProgressType(0, 2));
  const Value resent = app->progress().back();
  EXPECT_FALSE(resent["operationData"].contains("progressData"));
  EXPECT_TRUE(resent["operationData"].contains("enumCompleted"));
  EXPECT_TRUE(resent["operationData"].contains("pauseState"));
}

TEST_F(Controller, TheBackupManagerFollowsTheDetailedTypeTheStartTypeAndTheWalkState) {
  struct Case {
    const char* name;
    int detailed, start;
    bool walkPending;
    ManagerKind kind;
  } cases[] = {
      {"local backup", 8, 0, false, ManagerKind::Enumerate},
      {"network drive", 1, 0, false, ManagerKind::Enumerate},
      {"online, walked", 0, 0, false, ManagerKind::DBFetch},
      {"online, walk pending", 0, 0, true, ManagerKind::Enumerate},
      {"continuous protection of a plain account", 0, 2, true, ManagerKind::Enumerate},
  };
  for (const Case& c : cases) {
    writeUserFile("UserStatusForDedup", Value::dictionary({{"EnumerationStatus", c.walkPending ? "0" : "1"}}));
    const std::size_t before = kinds.size();
    coordinator->startCoreOperationWithDetails(request(c.detailed == 8 ? 1 : 0, c.detailed, c.start), c.start);
    ASSERT_TRUE(waitUntil([&] { return managerCount() == before + 1; })) << c.name;
    EXPECT_EQ(kinds.back(), c.kind) << c.name;
    manager(managerCount() - 1)->release();
    ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); })) << c.name;
  }
}

TEST_F(Controller, AnOnlineBackupOfAMebibyteAddsOneToTheUsedQuota) {
  auto c = startAndWait(request(0, 0));
  ASSERT_TRUE(c);
  const std::string path = platform::text::format(keys.value("UserDetailsPath"), {user});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path));
  ASSERT_TRUE(platform::plist::writeFile(path, Value::dictionary({{"TOTALQUOTASIZE", 100}, {"USEDQUOTASIZE", 2}})));
  c->updateQuotaDetails(1048576);
  const Value after = platform::plist::readFile(path).value_or(Value());
  EXPECT_DOUBLE_EQ(std::strtod(NSStringHalvernExtension::decryptedString(after["USEDQUOTASIZE"].asString()).c_str(), nullptr), 3.0);
  EXPECT_DOUBLE_EQ(std::strtod(NSStringHalvernExtension::decryptedString(after["TOTALQUOTASIZE"].asString()).c_str(), nullptr), 100.0);
}

TEST_F(Controller, ARestoreToAPlaceTheAccountMayNotWriteFailsItsStartCheck) {
  Value r = request(2, 2);
  r.set("operationData", Value::dictionary({{"restoreLocation", "/etc/plomar-restore-here"}}));
  coordinator->startCoreOperationWithDetails(r, 0);
  ASSERT_TRUE(app->waitForProgressType(6));
  const Value done = app->progress().back();
  EXPECT_EQ(done["operationData"]["completionStatus"].asInt(), 1);
  EXPECT_FALSE(platform::fileio::exists("/etc/plomar-restore-here"));
}

}  // namespace

namespace {

TEST_F(Controller, LoginDetailsNamingAServiceUserThatIsNotOnePlainNameAreNotTaken) {
  writeUserFile("LoginDetailsFilePath",
                Value::dictionary({{"isQarn", true},
                                   {"Username", "../../../../bob/.local/share/plomar/users/svcB"},
                                   {"Password", "alices-own"},
                                   {"serverName", "127.0.0.1"}}));
  auto c = startAndWait(request(0, 0));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->userObject()->userName(), user);
  EXPECT_EQ(c->userObject()->password(), "");
}

}  // namespace
