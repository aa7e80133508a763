// The live-walk backup manager against the real engine stand-in: a local-disk backup of a tree
// arrives whole, a second one copies nothing, an ejected destination ends the run with its
// message, and the destination index locator of deduplicating accounts.

#include "backup/NuberoEnumerateBackupManager.h"

#include "testing/backup/LiveWalkTestSupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <thread>

#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"
#include "watch/FolderEnumerator.h"

namespace {

using namespace std::chrono_literals;
namespace text = platform::text;
using platform::Value;
using OpData = operations::NuberoOperationDataModel;

// Every wait returns as soon as its condition holds, so this limit is only spent in full when a
// run never gets there.
constexpr auto kWait = 60s;

// Polls every 5 ms for states that notify nobody. The condition is tested before the clock, so one
// that already holds gives true whatever the limit.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Stands in for the operation controller. Its callbacks arrive on the manager's threads, so
// everything they record is written under the mutex. Each end status is appended rather than
// overwritten, which lets a test tell one end from two.
class RecordingController : public operations::NuberoCoreOperationManagerProtocols {
 public:
  void operationDidStart() override {}
  void operationDidReceiveSuccessFileData(const Value&) override {
    std::lock_guard lock(mutex);
    ++progress;
    changed.notify_all();
  }
  // No notify is needed here, because neither wait looks at the errors.
  void operationDidReceiveErrorFileData(const NuberoOperationErrorDataModel& e) override {
    std::lock_guard lock(mutex);
    errors.push_back(e);
  }
  void operationDidStartRetry() override {}
  void operationDidCompleteEngineFileGeneration() override {}
  void operationDidCompleteWithStatus(int status, const Value& data) override {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
    lastData = data;
    changed.notify_all();
  }
  // Gives false on a timeout. A status left from an earlier run satisfies the wait at once, so a
  // test that runs twice has to clear the list in between.
  bool waitForEnd() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return !statuses.empty(); });
  }
  // An end wakes this wait too, so a run that finishes without copying does not hold the test for
  // the full limit. True therefore means progress or an end, not necessarily a copied file.
  bool waitForProgress() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return progress > 0 || !statuses.empty(); });
  }
  // Reads the data of the latest end, so call it after waitForEnd(). It takes the mutex itself,
  // and std::mutex is not recursive: a test already holding the lock must not call it.
  NuberoCoreOperationStatsModel stats() {
    std::lock_guard lock(mutex);
    return NuberoCoreOperationStatsModel::fromValue(lastData["statsData"]);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> statuses;
  std::vector<NuberoOperationErrorDataModel> errors;
  Value lastData;
  int progress = 0;
};

// Gives each test its own home, key table, mounted destination and engine store, and runs the
// manager on a worker thread. A test normally goes makeTree(), makeManager(), run(), waitForEnd(),
// join(), and reads the results after that.
class LiveWalkBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    home = keys.makeHome("alice");
    ::setenv("ENGINE_SIM_STORE", (dir / "store").c_str(), 1);
    ASSERT_TRUE(plomartest::makeEngineStore(dir / "store"));
    ::unsetenv("ENGINE_SIM_SLOW_MS");
    ::setenv("PLOMAR_MEDIA_ROOTS", keys.mediaRoot().c_str(), 1);
    dest = keys.mediaRoot() + "/backup-disk";
    ASSERT_TRUE(platform::fileio::createDirectories(dest, 0755));
    // The account's engine reaches the server's store through the test's folder.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // The disk is the desktop account's, as the desktop mounts it for that account.
    const plomartest::AccountIds owner = plomartest::ownerOfHome(home);
    ASSERT_EQ(::chown(dest.c_str(), owner.uid, owner.gid), 0);
    // Comes after dest is set, because the mount table is built from that path.
    mountTable("tmpfs");
    ASSERT_TRUE(platform::plist::writeFile(keys.value("FileEnumerationSettings"),
                                           Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}})));
    userFile("DestinationDrivePath", dest + "\n");
    userFile("DestinationDrivePermissionCheck", "");
    // The folder is only named in the backup set here, not created. Tests that want it to exist
    // but stay empty create it themselves.
    src = home + "/Docs";
    ASSERT_TRUE(platform::plist::writeFile(userPath("LocalBackupsetPath"), Value::array({src})));
  }
  // The volume sources are set through a static call and outlive the fixture, so they go back to
  // the defaults; otherwise a later test would look for this test's mount table.
  void TearDown() override {
    HVUtility::setVolumeSourcesForTesting(HVUtility::VolumeSources{});
    ::unsetenv("ENGINE_SIM_SLOW_MS");
  }

  // The destination as a mounted volume of this file-system type.
  void mountTable(const std::string& type) {
    // Two lines in the format of the kernel's mountinfo: the root volume with id 1, and the
    // destination with id 2 and parent 1. The type is the field after the lone dash, so
    // mountTable("vfat") gives "2 1 0:60 / <dest> rw - vfat none rw".
    const std::string table = "1 0 254:0 / / rw,relatime - ext4 /dev/vda rw\n2 1 0:60 / " + dest + " rw - " + type +
                              " none rw\n";
    ASSERT_TRUE(platform::fileio::atomicWrite(keys.path("mountinfo"), table));
    HVUtility::VolumeSources s;
    s.mountInfoPath = keys.path("mountinfo");
    HVUtility::setVolumeSourcesForTesting(s);
  }
  // The key table holds patterns, filled here with the home folder and the account name. "svc" has
  // to equal the user name set in makeManager(), or the manager would look for the account's files
  // elsewhere.
  std::string userPath(const std::string& key) const { return text::format(keys.value(key), {home, "svc"}); }
  void userFile(const std::string& key, const std::string& content) {
    ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(userPath(key)), 0755));
    ASSERT_TRUE(platform::fileio::atomicWrite(userPath(key), content));
  }

  std::map<std::string, std::string> makeTree(int extra = 0) { return livewalktest::makeTree(src, extra); }

  // Builds a manager for a local-disk backup. Tests of other kinds change the operation data
  // afterwards, which has to happen before run(). Server root and device id are read from the
  // fixture at this call, so a test that varies them sets them first.
  std::shared_ptr<NuberoEnumerateBackupManager> makeManager(int serverType = 0,
                                                           std::optional<NuberoEnumerateBackupManager::Setup> given = {}) {
    NuberoEnumerateBackupManager::Setup setup;
    setup.walkerFactory = [] { return std::make_unique<FolderEnumerator>(); };
    // Replaces the whole setup, walker factory included, so a caller that passes its own must
    // supply a walker as well or the set is not walked.
    if (given) setup = std::move(*given);
    auto m = std::make_shared<NuberoEnumerateBackupManager>(std::move(setup));
    auto user = std::make_shared<NuberoUserData>();
    user->setUserName("svc");
    // The apostrophe is deliberate: the name becomes a folder on the destination and a nickname in
    // the locator, and has to come through both unchanged.
    user->setMpcName("Alice's Mac");
    user->setQarnServerIP("127.0.0.1");
    user->setPassword("pw");
    user->setServerRoot(serverRoot);
    user->setDeviceID(deviceID);
    m->setUserObject(user);
    m->setProfile("alice");
    auto op = std::make_shared<OpData>();
    op->setOperationType(OpData::kLocalBackup);
    op->setOperationDetailedType(8);
    op->setServerType(serverType);
    op->setLocalBackupDrivePath(dest);
    op->setOperationNameForTrace("Local Backup");
    m->setOperationData(op);
    // The manager receives the bare address of the fixture's controller, so a run has to be over
    // before the fixture is destroyed.
    m->setControllerDelegate(&controller);
    return m;
  }

  // Starts the run on a separate thread, as the controller does. The lambda holds its own shared
  // pointer, keeping the manager alive while the start call runs. Assigning to a std::thread that
  // is still joinable terminates the process, so join() comes between two runs.
  void run(const std::shared_ptr<NuberoEnumerateBackupManager>& m,
           Value details = Value::dictionary({{"profileName", "alice"}})) {
    worker = std::thread([m, details] { m->startOperationExecutionWithDetails(details); });
  }
  void join() {
    if (worker.joinable()) worker.join();
  }

  plomartest::TempKeyTable keys;
  plomartest::TempDir dir{"live-walk-backup"};
  std::string home, dest, src;
  std::string serverRoot = "root1";
  // The locator holds this id without its first four and last four characters: "ABCDdevice1WXYZ"
  // becomes "device1".
  std::string deviceID = "ABCDdevice1WXYZ";
  RecordingController controller;
  std::thread worker;
};

TEST_F(LiveWalkBackup, ALocalBackupArrivesWholeAndASecondOneCopiesNothing) {
  const std::map<std::string, std::string> tree = makeTree(30);
  auto first = makeManager();
  run(first);
  ASSERT_TRUE(controller.waitForEnd());
  join();
  EXPECT_EQ(controller.statuses, std::vector<int>{0});
  NuberoCoreOperationStatsModel s = controller.stats();
  EXPECT_EQ(s.fileCountConsideredForEngine, tree.size());
  EXPECT_EQ(s.fileCountSuccessForEngine, tree.size());
  EXPECT_EQ(s.fileCountFailureForEngine, 0u);
  // With server type 0 the files land under the account name and then the computer name. Comparing
  // digests in both directions of the listing shows content as well as presence.
  EXPECT_EQ(livewalktest::differences(livewalktest::destinationFiles(dest + "/PlomarLocal/svc/Alice's Mac"), livewalktest::digests(tree)),
            std::vector<std::string>{});
  // The operation folder goes with the run.
  EXPECT_FALSE(platform::fileio::exists(first->pathForOperationFolder()));

  // The first run's status would end the next wait immediately. The second run also needs a new
  // manager, since a manager ends only once.
  controller.statuses.clear();
  auto second = makeManager();
  run(second);
  ASSERT_TRUE(controller.waitForEnd());
  join();
  EXPECT_EQ(controller.statuses, std::vector<int>{0});
  s = controller.stats();
  // Files already at the destination are counted as in sync, not as successes, so the whole tree
  // moves from one count to the other.
  EXPECT_EQ(s.fileCountSuccessForEngine, 0u);
  EXPECT_EQ(s.fileCountSyncForEngine, tree.size());
}

TEST_F(LiveWalkBackup, ALineFeedInANameMakesThatFileAReportedFailureAndTheRestArrives) {
  // The odd file is added outside this map, so tree.size() is the number that must arrive and
  // tree.size() + 1 the number considered.
  const std::map<std::string, std::string> tree = makeTree();
  const std::string odd = src + "/line\nfeed.txt";
  ASSERT_TRUE(plomartest::writeWholeFile(odd, "odd"));
  auto m = makeManager();
  run(m);
  ASSERT_TRUE(controller.waitForEnd());
  join();
  EXPECT_EQ(controller.statuses, std::vector<int>{0});
  NuberoCoreOperationStatsModel s = controller.stats();
  EXPECT_EQ(s.fileCountConsideredForEngine, tree.size() + 1);
  EXPECT_EQ(s.fileCountSuccessForEngine, tree.size());
  EXPECT_EQ(s.fileCountFailureForEngine, 1u);
  // Taken only after stats(), which locks the same mutex and would otherwise block forever.
  std::lock_guard lock(controller.mutex);
  ASSERT_FALSE(controller.errors.empty());
  EXPECT_EQ(controller.errors.back().errorFileName, odd);
}

TEST_F(LiveWalkBackup, AnEmptySetEndsAtOnceAsCompletedWithZeroCounts) {
  ASSERT_TRUE(platform::fileio::createDirectories(src, 0755));
  auto m = makeManager();
  run(m);
  ASSERT_TRUE(controller.waitForEnd());
  join();
  EXPECT_EQ(controller.statuses, std::vector<int>{0});
  EXPECT_EQ(controller.stats().fileCountConsideredForEngine, 0u);
}

TEST_F(LiveWalkBackup, EjectingTheDestinationMidRunFailsItOnceWithTheEjectMessage) {
  makeTree(200);
  ::setenv("ENGINE_SIM_SLOW_MS", "20", 1);
  auto m = makeManager();
  run(m);
  ASSERT_TRUE(controller.waitForProgress());
  m->localBackupDestinationEjectedDuringBackup();
  ASSERT_TRUE(controller.waitForEnd());
  // This waits only for the thread that started the run. The end is reported from another thread,
  // which is why the pause below is needed as well.
  join();
  std::this_thread::sleep_for(200ms);  // a second end would come now; none may
  std::lock_guard lock(controller.mutex);
  EXPECT_EQ(controller.statuses, std::vector<int>{2});
  EXPECT_EQ(controller.lastData["errorData"]["errorDescription"].asString(), NuberoEnumerateBackupManager::kDestinationEjected);
}

// Takes the same path as the ejection, but a cancelled run reports 3 where a failed one reports 2.
TEST_F(LiveWalkBackup, ACancelledBackupEndsOnceAsCancelled) {
  makeTree(200);
  ::setenv("ENGINE_SIM_SLOW_MS", "20", 1);
  auto m = makeManager();
  run(m);
  ASSERT_TRUE(controller.waitForProgress());
  m->cancelOperation();
  ASSERT_TRUE(controller.waitForEnd());
  join();
  std::this_thread::sleep_for(200ms);  // a second end would come now; none may
  std::lock_guard lock(controller.mutex);
  EXPECT_EQ(controller.statuses, std::vector<int>{3});
}

// A small-file transfer that keeps what the small-file runs report and ends when the test says.
class FakeSmallFileTransfer : public WifiSmallFileTransfer, public NuberoEngineOperationManagerProtocol {
 public:
  explicit FakeSmallFileTransfer(std::string staging) : staging_(std::move(staging)) {}
  void initialize() override { initialized = true; }
  void stopTransferOperation() override { stopped = true; }
  // The answer stays false until the test sets the flag, so the test decides when the run may end.
  // The flags are atomic because the manager asks from its own threads.
  bool didCompleteTransfer() const override { return complete.load(); }
  bool shouldStopTransfer() const override { return stopped.load(); }
  std::string vuroZedazaTempDestination() const override { return staging_; }
  // The fake is its own receiver, so the pointer is valid only while the transfer object lives.
  NuberoEngineOperationManagerProtocol* engineResultsReceiver() override { return this; }
  void engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel&, const NuberoEngineRunDetails&) override {}
  void engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails&) override { ++runsEnded; }
  void engineDidRecieveProgressForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>&,
                                           const NuberoEngineRunDetails&) override {}
  std::atomic<bool> initialized{false}, stopped{false}, complete{false};
  std::atomic<int> runsEnded{0};

 private:
  std::string staging_;
};

// Holds the run open between two moments: the engines are done but the transfer is not, and then
// the transfer is done too. No end may be reported in the first, and exactly one must follow the
// second.
TEST_F(LiveWalkBackup, SmallFilesOfTheWifiDeviceGoToTheirOwnListsAndTheEndWaitsForTheirTransfer) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(plomartest::writeWholeFile(src + "/small" + std::to_string(i), "tiny"));
  std::shared_ptr<FakeSmallFileTransfer> transfer;
  NuberoEnumerateBackupManager::Setup setup;
  setup.walkerFactory = [] { return std::make_unique<FolderEnumerator>(); };
  // The maker keeps a second handle in the test's variable. It is assigned during the run, so the
  // test reads it only after join().
  setup.wifiTransferMaker = [&](NuberoEnumerateBackupManager&) {
    // Two levels deep because the end of the run removes the parent of the staging folder; the
    // test's own folder above it has to survive.
    transfer = std::make_shared<FakeSmallFileTransfer>(dir / "staging/TempVuroZedazaLocation/disk");
    platform::fileio::createDirectories(dir / "staging/TempVuroZedazaLocation/disk", 0700);
    return transfer;
  };
  auto m = makeManager(0, std::move(setup));
  m->operationData()->setOperationDetailedType(9);
  m->operationData()->setLocalBackupDriveType(0);
  run(m);
  // Polled, because the controller hears nothing at this point: the end is being held back for the
  // transfer.
  ASSERT_TRUE(waitFor([&] { return m->operationData()->enginesProcessingState() == 2; }, kWait));
  join();
  ASSERT_TRUE(transfer);
  EXPECT_TRUE(transfer->initialized);
  EXPECT_GE(transfer->runsEnded.load(), 1);
  // These counts are of lists, not files. All five files are small, so no ordinary list is
  // written, and the small ones spread over four lists as 2, 1, 1 and 1.
  EXPECT_EQ(m->creator()->processFilesCreatedCount, 0u);
  // Five files go round the four lists of a local backup.
  EXPECT_EQ(m->creator()->processFilesCreatedLessThan3mbCount, 4u);
  {
    // The inner block releases the mutex before waitForEnd() below, which locks it again.
    std::lock_guard lock(controller.mutex);
    EXPECT_TRUE(controller.statuses.empty());
  }
  // Set before the notice, so that a manager asking didCompleteTransfer() while handling it
  // already gets true.
  transfer->complete = true;
  m->webDavTransferCompleted();
  ASSERT_TRUE(controller.waitForEnd());
  std::lock_guard lock(controller.mutex);
  EXPECT_EQ(controller.statuses, std::vector<int>{0});
  // The staging folder goes with the run, with the folder that holds it.
  EXPECT_FALSE(platform::fileio::exists(dir / "staging/TempVuroZedazaLocation"));
}

// The stored set names the whole folder, while the start details name two files. A considered
// count of 2 shows that the details were followed. The two names differ only in case and must stay
// two files.
TEST_F(LiveWalkBackup, AContinuousProtectionStartWalksOnlyTheChangedPathsItNames) {
  makeTree();
  ASSERT_TRUE(platform::plist::writeFile(userPath("BackupsetPath"), Value::array({src})));
  auto m = makeManager();
  m->operationData()->setOperationType(OpData::kOnlineBackup);
  m->operationData()->setOperationDetailedType(0);
  m->operationData()->setOperationStartType(OpData::kContinuous);
  run(m, Value::dictionary({{"profileName", "alice"}, {"qarnCDPBackupSet", Value::array({src + "/a.txt", src + "/A.txt"})}}));
  ASSERT_TRUE(controller.waitForEnd());
  join();
  EXPECT_EQ(controller.statuses, std::vector<int>{0});
  EXPECT_EQ(controller.stats().fileCountConsideredForEngine, 2u);
  EXPECT_EQ(controller.stats().fileCountSuccessForEngine, 2u);
}

TEST_F(LiveWalkBackup, AFat32DestinationSkipsNothingBelowItsLimit) {
  // Replaces the table SetUp wrote. FAT32 cannot hold a file of 4 GiB or more, so a backup to it
  // may have to leave files out; the count below must still equal the whole tree.
  mountTable("vfat");
  const std::map<std::string, std::string> tree = makeTree();
  auto m = makeManager();
  run(m);
  ASSERT_TRUE(controller.waitForEnd());
  join();
  EXPECT_EQ(m->operationData()->localBackupDriveFileSystem(), 0);
  EXPECT_EQ(controller.stats().fileCountSuccessForEngine, tree.size());
}

class DestinationIndexLocator : public LiveWalkBackup {
 protected:
  // Lies one level above the server-root folders, so the entries of several roots of one account
  // share this file.
  std::string locator() const { return dest + "/PlomarLocal/svc/dbpaths.xml"; }
  // Each entry is a complete element on its own line, so each line gets its own parser. The
  // opening and closing lines of the file add no items, and a missing file gives an empty result.
  std::vector<Value> entries() const {
    std::vector<Value> out;
    for (const std::string& line : text::split(platform::fileio::readFile(locator()).value_or(""), "\n")) {
      HVXMLParserController p(line);
      p.parseXML();
      for (const Value& v : p.iTemArray()) out.push_back(v);
    }
    return out;
  }
};

// Starts with entries for other1, root1 and other2. The old root1 entry is dropped, the other two
// keep their order, and the new root1 entry goes last.
TEST_F(DestinationIndexLocator, KeepsOtherServerRootsAndWritesThisAccountsEntryAnew) {
  ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(locator()), 0755));
  ASSERT_TRUE(platform::fileio::atomicWrite(
      locator(), "<dbpaths> \n" + NuberoEnumerateBackupManager::destinationIndexLocatorLine("other1", "d1", "/LDBNEW/other1/x_Dedup.hvenc", "M1") +
                     "\n" + NuberoEnumerateBackupManager::destinationIndexLocatorLine("root1", "old", "/LDBNEW/root1/old.hvenc", "Old") +
                     "\n" + NuberoEnumerateBackupManager::destinationIndexLocatorLine("other2", "d2", "/LDBNEW/other2/y.hvenc", "M\"2") +
                     "\n</dbpaths>"));
  // The set is empty, so the run copies nothing and only its preparation of the destination is
  // tested.
  ASSERT_TRUE(platform::fileio::createDirectories(src, 0755));
  auto m = makeManager(2);
  run(m);
  ASSERT_TRUE(controller.waitForEnd());
  join();
  std::vector<Value> e = entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0]["serverroot"].asString(), "other1");
  // The entry went in as "x_Dedup.hvenc" and comes back without "_Dedup", so kept entries are
  // brought to the plain file name as well.
  EXPECT_EQ(e[0]["dbpath"].asString(), "/LDBNEW/other1/x.hvenc");
  // The quote inside the name has to survive being escaped on writing and read back by the parser.
  EXPECT_EQ(e[1]["nickname"].asString(), "M\"2");
  EXPECT_EQ(e[2]["serverroot"].asString(), "root1");
  EXPECT_EQ(e[2]["deviceid"].asString(), "device1");
  EXPECT_EQ(e[2]["dbpath"].asString(), "/LDBNEW/root1/svc.hvenc");
  EXPECT_EQ(e[2]["nickname"].asString(), "Alice's Mac");
  // For this server type the engine writes below the server root, not below the computer name.
  EXPECT_EQ(m->operationData()->destinationForEngine(), dest + "/PlomarLocal/svc/root1");
  struct stat st {};
  ASSERT_EQ(::stat(text::deletingLastPathComponent(locator()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
}

// The destination folder still exists, but the rewritten table lists only the root volume. The run
// has to fail instead of writing the locator into a plain folder. SetUp already pointed the volume
// sources at this table's path, so rewriting the file is enough.
TEST_F(DestinationIndexLocator, IsWrittenOnlyOnAMountedVolume) {
  ASSERT_TRUE(platform::fileio::createDirectories(src, 0755));
  // The destination is not in the mount table.
  ASSERT_TRUE(platform::fileio::atomicWrite(keys.path("mountinfo"), "1 0 254:0 / / rw,relatime - ext4 /dev/vda rw\n"));
  auto m = makeManager(2);
  run(m);
  ASSERT_TRUE(controller.waitForEnd());
  join();
  EXPECT_EQ(controller.statuses, std::vector<int>{2});
  EXPECT_FALSE(platform::fileio::exists(locator()));
}

TEST_F(DestinationIndexLocator, ServerNamesThatWouldLeaveTheirFolderAndShortDeviceIdsFailTheRun) {
  struct Case {
    const char* root;
    const char* device;
    const char* message;
  };
  // Each case breaks one value and leaves the other valid, so the message shows which check
  // refused it. The roots are a step upwards, two path components and a quote. "1234567" is too
  // short to lose four characters at each end, and the last id keeps quotes in the part that
  // remains.
  const Case cases[] = {{"..", "ABCDdevice1WXYZ", NuberoEnumerateBackupManager::kInvalidAccountDetails},
                        {"a/b", "ABCDdevice1WXYZ", NuberoEnumerateBackupManager::kInvalidAccountDetails},
                        {"r\"1", "ABCDdevice1WXYZ", NuberoEnumerateBackupManager::kInvalidAccountDetails},
                        {"root1", "1234567", NuberoEnumerateBackupManager::kInvalidDeviceId},
                        {"root1", "ABCD\"x\"WXYZ", NuberoEnumerateBackupManager::kInvalidDeviceId}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.root + std::string(" ") + k.device);
    // Without this, the wait below would be satisfied by the previous case's status.
    controller.statuses.clear();
    serverRoot = k.root;
    deviceID = k.device;
    auto m = makeManager(2);
    run(m);
    ASSERT_TRUE(controller.waitForEnd());
    join();
    EXPECT_EQ(controller.statuses, std::vector<int>{2});
    EXPECT_EQ(controller.lastData["errorData"]["errorDescription"].asString(), k.message);
    // Checked in each round on the same destination, so a locator written by one case cannot go
    // unnoticed.
    EXPECT_FALSE(platform::fileio::exists(locator()));
  }
}

}  // namespace
