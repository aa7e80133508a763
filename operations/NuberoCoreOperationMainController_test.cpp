// The operation controllers: progress pacing and recipients, the pause file, the manager choice,
// the progress resend and the quota after an online backup.

#include "operations/NuberoCoreOperationMainController.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "testing/operations/OperationsTestSupport.h"

namespace {

using namespace opstest;
using operations::ManagerKind;

// Adds to the fixture the opening that most tests here share. Tests that start several runs in a
// loop, or expect a run to end early, call the coordinator themselves.
class Controller : public OperationsFixture {
 protected:
  // Takes the start type and the operation type from the request itself, so the controller looked
  // up belongs to the run just started. It returns only once the newest manager reports its start,
  // so what a test then calls on the controller meets a running operation. The result can be null,
  // which is why callers assert on it first.
  std::shared_ptr<operations::NuberoCoreOperationMainController> startAndWait(const Value& r) {
    coordinator->startCoreOperationWithDetails(r, static_cast<int>(r["operationStartType"].asInt()));
    const std::size_t n = managerCount();
    // The count is unsigned, so with no manager n - 1 would wrap to the largest index; index 0 is
    // asked for instead, and the pointer is tested before it is used.
    std::shared_ptr<SmallManager> m = manager(n == 0 ? 0 : n - 1);
    // A non-fatal check, because the fatal ASSERT macros return without a value and so cannot
    // stand in a function that returns one.
    EXPECT_TRUE(m && m->waitStarted());
    return coordinator->getOperationControllerForUser(user, static_cast<int>(r["operationType"].asInt()));
  }
};

TEST_F(Controller, FileRecordsCloserThanAQuarterSecondMakeOneProgressMessage) {
  auto c = startAndWait(request(0, 0));
  ASSERT_TRUE(c);
  ASSERT_TRUE(app->waitForProgressType(0));
  // The start also touches the progress clock. Waiting 270 ms (250 + 20) makes sure the first
  // record below is due for a message and isn't held back by the start's.
  std::this_thread::sleep_for(operations::NuberoCoreOperationMainController::kProgressInterval + 20ms);
  c->operationDidReceiveSuccessFileData(Value::dictionary({{"filename", "/a"}, {"fileTransferedStatus", "Done"},
                                                           {"tansferMode", "[Full Backup]"}, {"filesize", "1 KB"}}));
  // Follows the first record at once, inside the same 250 ms, so it gets no message. That the last
  // message names /a shows that the earlier record is the one sent, not the newest.
  c->operationDidReceiveSuccessFileData(Value::dictionary({{"filename", "/b"}, {"fileTransferedStatus", "Done"},
                                                           {"tansferMode", "[Sync File]"}}));
  const std::vector<std::int64_t> types = app->progressTypes();
  // Counts type 1 alone, since the start's type 0 message is in the same list.
  EXPECT_EQ(std::count(types.begin(), types.end(), 1), 1);
  const Value progress = app->progress().back();
  EXPECT_EQ(progress["operationData"]["progressData"]["filename"].asString(), "/a");
  EXPECT_FALSE(progress["operationData"]["pauseState"].asBool());
  // An interactive run's progress goes to the application only.
  EXPECT_TRUE(monitor->progress().empty());
}

TEST_F(Controller, AFinishedFileOfAnyButASyncRecordLeavesItsLineInTheDetailsLog) {
  auto c = startAndWait(request(0, 0));
  ASSERT_TRUE(c);
  ASSERT_TRUE(app->waitForProgressType(0));
  struct Case {
    Value record;
    const char* line;  // what the details log holds for it; null: no line names the file
    const char* file;
  };
  // /a and /b are finished and leave a line. /c is finished too but has the sync mode; /d has a
  // mode that is logged, but its status is 50 and not Done. Each of those two fails on one
  // condition only.
  const std::vector<Case> cases = {
      {Value::dictionary({{"filename", "/a"}, {"fileTransferedStatus", "Done"}, {"tansferMode", "[Incremental]"},
                          {"filesize", "1 KB"}}),
       "File: /a File size: 1 KB", "/a"},
      {Value::dictionary({{"filename", "/b"}, {"fileTransferedStatus", "Done"}, {"tansferMode", "[Incremental]"},
                          {"filesize", "2 KB"}, {"soft_link", "1"}}),
       "File: /b File size: 2 KB ", "/b"},
      {Value::dictionary({{"filename", "/c"}, {"fileTransferedStatus", "Done"}, {"tansferMode", "[Sync File]"}}), nullptr,
       "/c"},
      {Value::dictionary({{"filename", "/d"}, {"fileTransferedStatus", "50"}, {"tansferMode", "[Incremental]"}}), nullptr,
       "/d"},
  };
  // The four records arrive back to back, far closer than the progress interval, so the log lines
  // must not depend on whether a progress message was due.
  for (const Case& k : cases) c->operationDidReceiveSuccessFileData(k.record);
  // Adds no text of its own. It has to come before the read, because the checks look at the file
  // on disk and not at what the logs controller may still hold.
  c->logsManager().updateProgressInLogsFileWithMsg(std::string(), std::nullopt, true);
  const std::string details =
      platform::fileio::readFile(*c->logsManager().logsDataModel()->pathForDetailsLogFile()).value_or("");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    if (k.line) {
      EXPECT_NE(details.find(k.line), std::string::npos) << details;
    } else {
      // Searches for the path with its "File: " prefix, so that a short path such as /c appearing
      // inside some other logged path does not count.
      EXPECT_EQ(details.find(std::string("File: ") + k.file), std::string::npos) << details;
    }
  }
  // A soft link's line says a full backup whatever mode its record gives.
  EXPECT_NE(details.find(" [Full Backup] ["), std::string::npos) << details;
}

// The third argument of request is the start type, here 1 for a scheduled run. Unlike an
// interactive run's progress, its messages reach the monitor as well: the pause (type 4) is
// awaited there, the resume (type 5) at the application.
TEST_F(Controller, PausingAScheduledRunWritesItsPauseFileAndTellsThePeers) {
  auto c = startAndWait(request(0, 0, 1));
  ASSERT_TRUE(c);
  const std::string pauseFile = platform::text::format(keys.value("RootUserFolder"), {user}) + "/pause.txt";
  c->pauseResumeOperationWithPauseState(true, request(0, 0, 1));
  EXPECT_EQ(platform::fileio::readFile(pauseFile).value_or(""), "1");
  ASSERT_TRUE(monitor->waitForProgressType(4));
  c->pauseResumeOperationWithPauseState(false, request(0, 0, 1));
  // Resuming overwrites the file with 0 and leaves it in place, so a reader has to look at the
  // content and not at whether the file exists.
  EXPECT_EQ(platform::fileio::readFile(pauseFile).value_or(""), "0");
  ASSERT_TRUE(app->waitForProgressType(5));
}

TEST_F(Controller, TheResendOfARunWithoutACurrentFileIsAStartWithOnlyTheFlags) {
  auto c = startAndWait(request(0, 0));
  ASSERT_TRUE(c);
  ASSERT_TRUE(app->waitForProgressType(0));
  // No file record has been reported yet, so there is no current file to repeat.
  c->resendLastProgress();
  // Waits for the second type 0 message; the start's own message is already there and would
  // satisfy a wait for one.
  ASSERT_TRUE(app->waitForProgressType(0, 2));
  const Value resent = app->progress().back();
  EXPECT_FALSE(resent["operationData"].contains("progressData"));
  EXPECT_TRUE(resent["operationData"].contains("enumCompleted"));
  EXPECT_TRUE(resent["operationData"].contains("pauseState"));
}

TEST_F(Controller, TheBackupManagerFollowsTheDetailedTypeTheStartTypeAndTheWalkState) {
  // Types 8 and 1 enumerate even though the walk is done. The walk state shows in the two online
  // rows with start type 0: finished gives DBFetch, pending gives Enumerate.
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
    // An EnumerationStatus of 0 means the walk is still pending, 1 that it is done. It is written
    // before the start, since the choice of manager depends on it.
    writeUserFile("UserStatusForDedup", Value::dictionary({{"EnumerationStatus", c.walkPending ? "0" : "1"}}));
    const std::size_t before = kinds.size();
    coordinator->startCoreOperationWithDetails(request(c.detailed == 8 ? 1 : 0, c.detailed, c.start), c.start);
    // Managers of earlier cases stay in the list, so a new one is recognised by the count growing
    // by one.
    ASSERT_TRUE(waitUntil([&] { return managerCount() == before + 1; })) << c.name;
    EXPECT_EQ(kinds.back(), c.kind) << c.name;
    manager(managerCount() - 1)->release();
    ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); })) << c.name;
  }
}

TEST_F(Controller, ALocalBackupToAListedWifiDiskRunsAsTypeNineWithTheDriveTypeOfItsDevice) {
  // Alice at the console: her Wi-Fi drive list decides.
  HVUtility::MachineSources machine;
  // With logind left out and both record paths inside the test's folder, the console user comes
  // from the record written below and not from whoever is logged in on the machine.
  machine.askLogind = false;
  machine.utmpPath = keys.path("utmp");
  machine.wtmpPath = keys.path("wtmp");
  HVUtility::setMachineSourcesForTesting(machine);
  // Puts the default sources back however the test ends, including the early return of a failed
  // ASSERT; otherwise later tests would keep the replaced ones.
  struct ResetSources {
    ~ResetSources() { HVUtility::setMachineSourcesForTesting(HVUtility::MachineSources{}); }
  } resetSources;
  struct utmp u;
  // Clears the fields not set below and leaves the copied names zero-terminated.
  std::memset(&u, 0, sizeof u);
  u.ut_type = USER_PROCESS;
  u.ut_pid = ::getpid();
  std::strcpy(u.ut_user, "alice");
  std::strcpy(u.ut_line, "tty1");
  // A utmp file is a plain sequence of such structs, so the raw bytes of one struct make a valid
  // file with one session.
  ASSERT_TRUE(platform::fileio::atomicWrite(machine.utmpPath, std::string(reinterpret_cast<const char*>(&u), sizeof u)));
  ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"),
                                         Value::dictionary({{HVUtility::kDeploymentWifiStorageDeviceAddressKey, "10.9.8.7"}})));
  DeploymentSettings::reload();
  const std::string destination = platform::text::format(keys.value("DestinationDrivePath"), {home, user});
  ASSERT_TRUE(platform::fileio::atomicWrite(destination, keys.mediaRoot() + "/Cloud Disk\n"));
  const std::string address = platform::text::format(keys.value("WifiDeviceAddress"), {home});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(address));

  // An unlisted disk keeps type 8 even when the address matches. A listed one becomes type 9, and
  // its drive type is 0 only if the address equals the deployment's. The third row's address is
  // the fourth's with one digit added, so comparing prefixes would wrongly give 0.
  struct Case {
    const char* name;
    const char* listed;
    const char* deviceAddress;  // nullptr: no address file
    int detailed, driveType;
  } cases[] = {
      {"a disk that is not a Wi-Fi drive", "Other Disk", "10.9.8.7", 8, 2},
      {"another maker's Wi-Fi drive", "Cloud Disk", nullptr, 9, 1},
      {"a Wi-Fi drive at another address", "Cloud Disk", "10.9.8.70", 9, 1},
      {"the service's own Wi-Fi drive", "Cloud Disk", "10.9.8.7", 9, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::plist::writeFile(keys.value("WifiDrivePath"),
                                           Value::dictionary({{"WifiDrive", Value::array({c.listed})}})));
    // Drops the address the previous case left, which the row without an address file depends on.
    // Removing a file that does not exist is no error here.
    std::filesystem::remove(address);
    if (c.deviceAddress) {
      ASSERT_TRUE(platform::fileio::atomicWrite(address, c.deviceAddress));
    }
    const std::size_t before = managerCount();
    coordinator->startCoreOperationWithDetails(request(1, 8), 0);
    ASSERT_TRUE(waitUntil([&] { return managerCount() == before + 1; })) << c.name;
    // Fetched while the manager is still held, because the coordinator forgets the controller once
    // the run ends.
    auto controller = coordinator->getOperationControllerForUser(user, 1);
    ASSERT_TRUE(controller) << c.name;
    EXPECT_EQ(controller->opModelData()->operationDetailedType(), c.detailed) << c.name;
    EXPECT_EQ(controller->opModelData()->localBackupDriveType(), c.driveType) << c.name;
    // The peers keep the request's type.
    EXPECT_EQ(controller->OperationDetailedType(), 8) << c.name;
    manager(managerCount() - 1)->release();
    // The next case looks its controller up by the same user and type, so this run must be gone
    // first.
    ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 1); })) << c.name;
  }
}

TEST_F(Controller, AnOnlineBackupOfAMebibyteAddsOneToTheUsedQuota) {
  auto c = startAndWait(request(0, 0));
  ASSERT_TRUE(c);
  const std::string path = platform::text::format(keys.value("UserDetailsPath"), {user});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path));
  ASSERT_TRUE(platform::plist::writeFile(path, Value::dictionary({{"TOTALQUOTASIZE", 100}, {"USEDQUOTASIZE", 2}})));
  // The argument is in bytes and the stored quota in mebibytes: 1048576 / 1048576 = 1, and 2 + 1
  // gives the 3 expected below. The total must stay at 100.
  c->updateQuotaDetails(1048576);
  const Value after = platform::plist::readFile(path).value_or(Value());
  EXPECT_DOUBLE_EQ(std::strtod(NSStringHalvernExtension::decryptedString(after["USEDQUOTASIZE"].asString()).c_str(), nullptr), 3.0);
  EXPECT_DOUBLE_EQ(std::strtod(NSStringHalvernExtension::decryptedString(after["TOTALQUOTASIZE"].asString()).c_str(), nullptr), 100.0);
  // Written as every quota writer writes it: root's alone (an account reads the copy root hands it).
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Controller, ARestoreToAPlaceTheAccountMayNotWriteFailsItsStartCheck) {
  Value r = request(2, 2);
  r.set("operationData", Value::dictionary({{"restoreLocation", "/etc/plomar-restore-here"}}));
  // Started directly, because startAndWait would expect a manager that gets going.
  coordinator->startCoreOperationWithDetails(r, 0);
  ASSERT_TRUE(app->waitForProgressType(6));
  const Value done = app->progress().back();
  EXPECT_EQ(done["operationData"]["completionStatus"].asInt(), 1);
  // The refusal must come without creating the folder.
  EXPECT_FALSE(platform::fileio::exists("/etc/plomar-restore-here"));
}

}  // namespace

namespace {

TEST_F(Controller, LoginDetailsNamingAServiceUserThatIsNotOnePlainNameAreNotTaken) {
  // The other fields are filled in, so the path separators in the user name are what gets these
  // details refused.
  writeUserFile("LoginDetailsFilePath",
                Value::dictionary({{"isQarn", true},
                                   {"Username", "../../../../bob/.local/share/plomar/users/svcB"},
                                   {"Password", "alices-own"},
                                   {"serverName", "127.0.0.1"}}));
  // Without other details of the account the run cannot know it: it ends at once, saying so.
  coordinator->startCoreOperationWithDetails(request(0, 0), 0);
  ASSERT_TRUE(app->waitForProgressType(6));
  const Value end = app->progress().back();
  // The completion carries the requesting account's name, not the one from the file.
  EXPECT_EQ(end["userName"].asString(), user);
  EXPECT_EQ(end["operationData"]["completionStatus"].asInt(), 1);
  EXPECT_NE(end["operationData"]["statsData"]["errorString"].asString().find("No account details"), std::string::npos)
      << platform::json::serialize(end);
  // The run ends before any manager is made, so the completion comes from the controller itself.
  EXPECT_EQ(managerCount(), 0u);
}

}  // namespace
