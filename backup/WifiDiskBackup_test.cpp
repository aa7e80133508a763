// A Wi-Fi disk backup end to end: the live-walk manager, the engine stand-in, and the WebDAV
// transfer against a real WebDAV server (lighttpd): small files go over WebDAV, large ones through
// the engine to the destination.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "testing/backup/LiveWalkTestSupport.h"
#include "backup/NuberoEnumerateBackupManager.h"
#include "backup/NuberoWifiWebDavTransferManager.h"
#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"
#include "testing/WebDavServer.h"
#include "watch/FolderEnumerator.h"

namespace {

using namespace std::chrono_literals;
namespace text = platform::text;
using platform::Value;
using OpData = operations::NuberoOperationDataModel;

class Controller : public operations::NuberoCoreOperationManagerProtocols {
 public:
  void operationDidStart() override {}
  void operationDidReceiveSuccessFileData(const Value&) override {}
  void operationDidReceiveErrorFileData(const NuberoOperationErrorDataModel& e) override {
    std::lock_guard lock(mutex);
    errors.push_back(e.errorDescription);
  }
  void operationDidStartRetry() override {}
  void operationDidCompleteEngineFileGeneration() override {}
  void operationDidCompleteWithStatus(int status, const Value& data) override {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
    lastData = data;
    changed.notify_all();
  }
  bool waitForEnd() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return !statuses.empty(); });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> statuses;
  std::vector<std::string> errors;
  Value lastData;
};

class WifiDiskBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    home = keys.makeHome("alice");
    ::setenv("ENGINE_SIM_STORE", (dir / "store").c_str(), 1);
    ASSERT_TRUE(plomartest::makeEngineStore(dir / "store"));
    ::setenv("PLOMAR_MEDIA_ROOTS", keys.mediaRoot().c_str(), 1);
    dest = keys.mediaRoot() + "/wifi-disk";
    ASSERT_TRUE(platform::fileio::createDirectories(dest, 0755));
    // The account's engine reaches the server's store through the test's folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The disk is the desktop account's, as the desktop mounts it for that account.
    const plomartest::AccountIds owner = plomartest::ownerOfHome(home);
    ASSERT_EQ(::chown(dest.c_str(), owner.uid, owner.gid), 0);
    const std::string table = "1 0 254:0 / / rw,relatime - ext4 /dev/vda rw\n2 1 0:60 / " + dest + " rw - tmpfs none rw\n";
    ASSERT_TRUE(platform::fileio::atomicWrite(keys.path("mountinfo"), table));
    HVUtility::VolumeSources s;
    s.mountInfoPath = keys.path("mountinfo");
    HVUtility::setVolumeSourcesForTesting(s);
    ASSERT_TRUE(platform::plist::writeFile(keys.value("FileEnumerationSettings"),
                                           Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}})));
    userFile("DestinationDrivePath", dest + "\n");
    userFile("DestinationDrivePermissionCheck", "");
    src = home + "/Docs";
    ASSERT_TRUE(platform::plist::writeFile(userPath("LocalBackupsetPath"), Value::array({src})));
    keys.set("NuberoWifiWebdavURL", dav.baseURL() + "/dav/%@/%@/%@/%@");
  }
  void TearDown() override { HVUtility::setVolumeSourcesForTesting(HVUtility::VolumeSources{}); }

  std::string userPath(const std::string& key) const { return text::format(keys.value(key), {home, "svc"}); }
  void userFile(const std::string& key, const std::string& content) {
    ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(userPath(key)), 0755));
    ASSERT_TRUE(platform::fileio::atomicWrite(userPath(key), content));
  }

  std::shared_ptr<NuberoEnumerateBackupManager> makeManager() {
    NuberoEnumerateBackupManager::Setup setup;
    setup.walkerFactory = [] { return std::make_unique<FolderEnumerator>(); };
    setup.wifiTransferMaker = NuberoWifiWebDavTransferManager::makeForMainManager;
    auto m = std::make_shared<NuberoEnumerateBackupManager>(std::move(setup));
    m->setIndexSettleDelayForTesting(0ms);
    m->enginesController()->setTimings(EngineRunTimings::all(20ms));
    auto user = std::make_shared<NuberoUserData>();
    user->setUserName("svc");
    user->setMpcName("AliceMac");
    user->setQarnServerIP("127.0.0.1");
    user->setPassword("pw");
    m->setUserObject(user);
    m->setProfile("alice");
    auto op = std::make_shared<OpData>();
    op->setOperationType(OpData::kLocalBackup);
    op->setOperationDetailedType(9);
    op->setLocalBackupDriveType(0);
    op->setLocalBackupDrivePath(dest);
    op->setOperationNameForTrace("Local Backup");
    m->setOperationData(op);
    m->setControllerDelegate(&controller);
    return m;
  }

  // Digest -> how many files of the WebDAV server's store hold it (checksum companions left out).
  std::map<std::string, int> storedOnDevice() const {
    std::map<std::string, int> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dav.root())) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (name.size() > 5 && name.compare(name.size() - 5, 5, "_.chk") == 0) continue;
      ++out[livewalktest::digest(platform::fileio::readFile(e.path().string(), 64u << 20).value_or("?"))];
    }
    return out;
  }

  plomartest::TempKeyTable keys;
  plomartest::TempDir dir{"wifi-disk-backup"};
  plomartest::WebDavServer dav;
  std::string home, dest, src;
  Controller controller;
};

TEST_F(WifiDiskBackup, SmallFilesGoOverWebDavAndLargeOnesThroughTheEngine) {
  const std::map<std::string, std::string> tree = livewalktest::makeTree(src, 5);
  std::map<std::string, int> small;
  std::map<std::string, std::string> large;
  for (const auto& [path, content] : tree) {
    if (content.size() <= NuberoEnumerationBackupProcessesFilesCreator::kWifiSmallFileMaxSize) ++small[livewalktest::digest(content)];
    else large[path] = livewalktest::digest(content);
  }
  ASSERT_FALSE(large.empty());

  auto manager = makeManager();
  std::thread worker([manager] { manager->startOperationExecutionWithDetails(Value::dictionary({{"profileName", "alice"}})); });
  ASSERT_TRUE(controller.waitForEnd());
  worker.join();

  EXPECT_EQ(controller.statuses, std::vector<int>{0}) << (controller.errors.empty() ? "" : controller.errors.front());
  EXPECT_EQ(storedOnDevice(), small);
  EXPECT_EQ(livewalktest::differences(livewalktest::destinationFiles(dest + "/PlomarLocal/svc/AliceMac"), large),
            std::vector<std::string>{});
  const NuberoCoreOperationStatsModel s = NuberoCoreOperationStatsModel::fromValue(controller.lastData["statsData"]);
  EXPECT_EQ(s.fileCountSuccessForEngine, tree.size());
  EXPECT_EQ(s.fileCountFailureForEngine, 0u);
  EXPECT_GE(dav.requests("PUT"), tree.size() - large.size());
  // The staging folder's parent goes with the run.
  EXPECT_FALSE(std::filesystem::exists(text::format(keys.value("UserFolder"), {home, "svc"}) + "/TempVuroZedazaLocation"));
  EXPECT_FALSE(std::filesystem::exists(text::format(keys.value("RootUserFolder"), {"svc"}) + "/Operation/TempVuroZedazaLocation"));
}

}  // namespace
