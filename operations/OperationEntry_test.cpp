// The operation entry's start rules with the real coordinator and controllers: what a start stops
// first and how it waits for it, the restart after a re-enumeration, the actions it ignores and
// what counts as a running backup or restore. Beside them the start set-up the manager base does
// for every run: its engine count.

#include "operations/OperationEntry.h"

#include <stdlib.h>
#include <unistd.h>

#include "foundation/utility/HVUtility.h"
#include "operations/NuberoCoreOperationMainController.h"
#include "testing/AccountFiles.h"
#include "testing/operations/OperationsTestSupport.h"

namespace {

using namespace opstest;

class Entry : public OperationsFixture {
 protected:
  void SetUp() override {
    // The daemon's one coordinator, which the managers ask about the account's other runs.
    coordinator = operations::NuberoCoreOperationsCoordinator::sharedPointer();
    OperationsFixture::SetUp();
    entry = std::make_unique<operations::OperationEntry>(*coordinator);
  }
  void TearDown() override {
    OperationsFixture::TearDown();
    if (diskMade) {
      HVUtility::setVolumeSourcesForTesting(HVUtility::VolumeSources{});
      ::unsetenv("PLOMAR_MEDIA_ROOTS");
    }
  }

  // A mounted disk of the account's (in the mount table the volume checks read) for local backups.
  std::string accountsDisk() {
    const std::string disk = keys.mediaRoot() + "/disk";
    platform::fileio::createDirectories(disk, 0755);
    const plomartest::AccountIds owner = plomartest::ownerOfHome(home);
    EXPECT_EQ(::chown(disk.c_str(), owner.uid, owner.gid), 0);
    EXPECT_TRUE(platform::fileio::atomicWrite(keys.path("mountinfo"), "1 0 254:0 / / rw - ext4 /dev/vda rw\n2 1 0:60 / " +
                                                                          disk + " rw - tmpfs none rw\n"));
    HVUtility::VolumeSources s;
    s.mountInfoPath = keys.path("mountinfo");
    HVUtility::setVolumeSourcesForTesting(s);
    ::setenv("PLOMAR_MEDIA_ROOTS", keys.mediaRoot().c_str(), 1);
    writeUserFile("LocalBackupsetPath", Value::array({home + "/Documents"}));
    const std::string check = platform::text::format(keys.value("DestinationDrivePermissionCheck"), {home, user});
    EXPECT_TRUE(platform::fileio::atomicWrite(check, ""));
    diskMade = true;
    return disk;
  }
  Value localBackup(const std::string& disk) const {
    Value r = request(1, 8);
    r.set("operationData", Value::dictionary({{"localBackupDestination", disk}}));
    return r;
  }
  int stateOf(std::size_t i) { return manager(i)->operationData()->operationCurrentState(); }
  // The `i`th manager once it has started; a queued start is made from the main loop, which runs
  // meanwhile.
  std::shared_ptr<SmallManager> started(std::size_t i) {
    if (!waitUntil([&] { return managerCount() > i; })) return nullptr;
    std::shared_ptr<SmallManager> m = manager(i);
    return m && m->waitStarted() ? m : nullptr;
  }

  std::unique_ptr<operations::OperationEntry> entry;
  bool diskMade = false;
};

TEST_F(Entry, AStartAskingToStopTheLocalBackupFirstStopsItAsGivingWayAndStartsOnceItHasEnded) {
  const std::string disk = accountsDisk();
  entry->receivedCoreOperationMessageWithDetails(localBackup(disk));
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  auto local = coordinator->getOperationControllerForUser(user, 1);
  ASSERT_TRUE(local);

  Value online = request(0, 0);
  online.set("operationData", Value::dictionary({{"extraOperationSetting", Value::array({0})}}));
  entry->receivedCoreOperationMessageWithDetails(online);
  ASSERT_TRUE(started(1));
  // The local backup had ended, cancelled to let another operation run, before the online one began.
  EXPECT_EQ(local->opModelData()->operationCancellationType(), 6);
  EXPECT_EQ(stateOf(0), operations::NuberoOperationDataModel::kCancelled);
  EXPECT_EQ(manager(1)->operationData()->operationType(), 0);
  manager(1)->release();
  ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
}

TEST_F(Entry, ABackupStartOverARunningProtectionBackupStopsItAndStartsAfterIt) {
  coordinator->startCoreOperationWithDetails(request(0, 0, 2), 2);
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  auto protection = coordinator->getOperationControllerForUser(user, 0);
  // Only a protection run: no backup or restore of the account's own counts as running.
  EXPECT_TRUE(entry->doesOperationExistForUser(user, profile));
  EXPECT_FALSE(entry->doesBackupRestoreOperationExistForUser(user, profile));

  entry->receivedCoreOperationMessageWithDetails(request(0, 0));
  ASSERT_TRUE(started(1));
  EXPECT_EQ(protection->opModelData()->operationCancellationType(), 6);
  EXPECT_EQ(stateOf(0), operations::NuberoOperationDataModel::kCancelled);
  EXPECT_EQ(manager(1)->operationData()->operationStartType(), 0);
  EXPECT_TRUE(entry->doesBackupRestoreOperationExistForUser(user, profile));
  manager(1)->release();
  ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
}

TEST_F(Entry, AReEnumerationAskedUnderAnotherProfileRestartsTheBackupUnderItsOwnProfile) {
  entry->receivedCoreOperationMessageWithDetails(request(0, 0));
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  entry->stopBackupAndRestartEnumerationAndBackupWithDetails(
      Value::dictionary({{"userName", user}, {"profileName", "bob"}, {"cancelType", 9}}));
  ASSERT_TRUE(started(1));
  EXPECT_EQ(stateOf(0), operations::NuberoOperationDataModel::kCancelled);
  EXPECT_EQ(manager(0)->operationData()->operationCancellationType(), 9);
  EXPECT_EQ(manager(1)->profile(), profile);
  manager(1)->release();
  ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
}

TEST_F(Entry, ActionsOutsideStartPauseResumeAndStopChangeNothing) {
  entry->receivedCoreOperationMessageWithDetails(request(0, 0));
  ASSERT_TRUE(manager(0) && manager(0)->waitStarted());
  const std::size_t frames = app->progress().size();
  for (int action : {7, 4, -1}) {
    SCOPED_TRACE(action);
    Value r = request(0, 0);
    r.set("actionType", action);
    entry->receivedCoreOperationMessageWithDetails(r);
    platform::runMainLoopFor(50ms);
    EXPECT_EQ(managerCount(), 1u);
    EXPECT_EQ(stateOf(0), operations::NuberoOperationDataModel::kRunning);
  }
  EXPECT_EQ(app->progress().size(), frames);
  manager(0)->release();
  ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, 0); }));
}

// How many engine runs an operation may have at once, set when it starts.
TEST_F(Entry, TheEngineCountFollowsTheOperationKindAndTheAccountsSetting) {
  const std::string disk = accountsDisk();
  platform::fileio::createDirectories(home + "/Restored");
  Value restore = request(2, 2);
  restore.set("operationData", Value::dictionary({{"restoreLocation", home + "/Restored"}}));
  const std::string defaults = platform::text::format(keys.value("ApplicationUserDefault"), {home});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(defaults));
  const auto chunks = [&](bool on) {
    ASSERT_TRUE(platform::plist::writeFile(
        defaults, Value::dictionary({{user, Value::dictionary({{"UploadMultipleFileChunksKey", on}})}})));
  };
  std::size_t next = 0;
  const auto engines = [&](const Value& r) -> long {
    entry->receivedCoreOperationMessageWithDetails(r);
    std::shared_ptr<SmallManager> m = started(next++);
    return m ? m->numberOfEngines() : -1;
  };
  const auto end = [&](std::size_t i, int type) {
    manager(i)->release();
    ASSERT_TRUE(waitUntil([&] { return !coordinator->doesOperationExistForUser(user, type); }));
  };

  // Online, without the setting: 2; a restore beside the backup: 2.
  EXPECT_EQ(engines(request(0, 0)), 2);
  EXPECT_EQ(engines(restore), 2);
  end(1, 2);
  end(0, 0);
  // With it: a backup 4, a restore 4 alone and 2 while the account's online backup runs.
  chunks(true);
  EXPECT_EQ(engines(restore), 4);
  end(2, 2);
  EXPECT_EQ(engines(request(0, 0)), 4);
  EXPECT_EQ(engines(restore), 2);
  end(4, 2);
  end(3, 0);
  // A local backup to an ordinary disk: 2, whatever the setting.
  EXPECT_EQ(engines(localBackup(disk)), 2);
  end(5, 1);
}

}  // namespace
