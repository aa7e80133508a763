// The backup bookkeeping of the manager base: what reaches the index manager and the thumbnail
// maker, the end of their work, Time Machine folders and the checksum files of the last login.

#include <atomic>

#include "foundation/utility/HVUtility.h"
#include "platform/HostPaths.h"
#include "testing/operations/OperationsTestSupport.h"
#include "platform/FileIO.h"

namespace {

using namespace opstest;
using operations::EngineProgressRecord;
using operations::EngineRunDetails;
using operations::NuberoCoreOperationManager;
using operations::NuberoOperationDataModel;

struct IndexCalls : IndexUpdateManager {
  void setIsDedupServer(bool) override {}
  void setCoreOperationUserObject(const IndexedOperation& o) override { add("bind " + o.userName + " " + std::to_string(o.operationType)); }
  void addBackedUpFile(const Value& f) override {
    add(f.isString() ? "file " + f.asString() : "dict " + f["filename"].asString());
    std::lock_guard lock(mutex);
    records.push_back(f);
  }
  void setMDBOperationDone(bool d) override { add(std::string("done ") + (d ? "1" : "0")); }
  void setIsCDP(bool c) override { add(std::string("cdp ") + (c ? "1" : "0")); }
  void setIsOperationFinished(bool f) override { add(std::string("finished ") + (f ? "1" : "0")); }
  void updateDBinBackGround() override { add("background"); }
  void updateDataIntoMainDB() override { add("main"); }
  void setMIsLocalBackupRunning(bool r) override { add(std::string("localRunning ") + (r ? "1" : "0")); }
  void setMIsWifiDevice(bool w) override { add(std::string("wifi ") + (w ? "1" : "0")); }
  void backupOperationFinished() override { add("localFinished"); }
  void stopDBOperation() override { add("stop"); }
  bool waitUntilRecorded(std::chrono::milliseconds limit, const std::function<bool()>& stop) override {
    add("wait " + std::to_string(limit.count()));
    waitStop = stop;
    return recorded;
  }
  void add(const std::string& s) {
    std::lock_guard lock(mutex);
    calls.push_back(s);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<Value> records;
  bool recorded = true;
  std::function<bool()> waitStop;
};

struct Thumbnails : ThumbnailManager {
  void addToCraeteThumbnail(const std::string& p) override { queued.push_back(p); }
  void creatAndUploadResidualThumbnail() override { ++residual; }
  void setMDestinationPath(const std::string& p) override { destination = p; }
  std::vector<std::string> queued;
  int residual = 0;
  std::string destination;
};

// Records what the database-fed hooks are given.
class HookedManager : public NuberoCoreOperationManager {
 public:
  void updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(const Value& d) override { failed.push_back(d); }
  void addBackupDetailsToAccountDBUpdater(const Value& p) override { accountUpdates.push_back(p); }
  std::vector<Value> failed, accountUpdates;
};

class Bookkeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    user = "book" + std::to_string(serial++);
    home = keys.makeHome("alice");
    UserDS::userDsObject().updateFactories([this](UserDSFactories& f) {
      f.onlineDBManager = [this] { return online; };
      f.localDBManager = [this] { return local; };
      f.thumbnailManager = [this](const ClientUser&) { return thumbs; };
    });
    auto u = std::make_shared<NuberoUserData>();
    u->setUserName(user);
    u->setMpcName("Mac");
    u->setIsQarnUser(true);
    manager.setUserObject(u);
    manager.setProfile("alice");
    manager.setOperationData(op);
    manager.setIndexSettleDelayForTesting(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    UserDS::userDsObject().updateFactories([](UserDSFactories& f) {
      f.onlineDBManager = nullptr;
      f.localDBManager = nullptr;
      f.thumbnailManager = nullptr;
    });
  }
  void start(int type, int detailed, int startType = 0) {
    op->setOperationType(type);
    op->setOperationDetailedType(detailed);
    op->setOperationStartType(startType);
    manager.initializeBackupDetails();
  }
  void finishFile(const std::string& name) {
    EngineProgressRecord r;
    r.filename = name;
    r.filesize = 10;
    r.percentageStr = "100";
    EngineRunDetails d;
    d.syncFile = false;
    manager.engineDidRecieveProgressForFileData(r, d);
  }

  plomartest::TempKeyTable keys;
  std::string home, user;
  std::shared_ptr<IndexCalls> online = std::make_shared<IndexCalls>();
  std::shared_ptr<IndexCalls> local = std::make_shared<IndexCalls>();
  std::shared_ptr<Thumbnails> thumbs = std::make_shared<Thumbnails>();
  std::shared_ptr<NuberoOperationDataModel> op = std::make_shared<NuberoOperationDataModel>();
  HookedManager manager;
};

TEST_F(Bookkeeping, OnlineBackupsHandTheFileNameAndLocalBackupsTheWholeRecordToTheirIndexManager) {
  start(0, 0);
  finishFile("/home/a/x.txt");
  EXPECT_EQ(online->all(), (std::vector<std::string>{"bind " + user + " 0", "done 0", "cdp 0", "file /home/a/x.txt"}));
  EXPECT_TRUE(local->all().empty());

  HookedManager second;
  second.setUserObject(manager.userObject());
  second.setProfile("alice");
  auto lop = std::make_shared<NuberoOperationDataModel>();
  lop->setOperationType(1);
  second.setOperationData(lop);
  second.initializeBackupDetails();
  second.addBackedupFileToDBManager(Value::dictionary({{"filename", "/home/a/y.txt"}, {"fileSizeInBytes", 3}}));
  EXPECT_EQ(local->all(), (std::vector<std::string>{"bind " + user + " 1", "localRunning 1", "wifi 0", "dict /home/a/y.txt"}));
}

TEST_F(Bookkeeping, ALocalBackupsFinishedFileReachesItsIndexManagerWithWhereTheDestinationStoredIt) {
  start(1, 8);
  EngineProgressRecord r;
  r.filename = "/home/a/z.txt";
  r.filesize = 4;
  r.percentageStr = "100";
  r.encFilename = "e1";
  r.mpcName = "Mac";
  r.folderID = "77";
  r.fileVersion = "3";
  EngineRunDetails d;
  d.syncFile = false;
  manager.engineDidRecieveProgressForFileData(r, d);
  ASSERT_EQ(local->records.size(), 1u);
  const Value& got = local->records.front();
  for (const auto& [key, want] : {std::pair<const char*, const char*>{"filename", "/home/a/z.txt"},
                                  {"encFilename", "e1"},
                                  {"mpcName", "Mac"},
                                  {"folderID", "77"},
                                  {"VersionNumber", "3"}}) {
    EXPECT_EQ(got[key].toString(), want) << key;
  }
}

TEST_F(Bookkeeping, ANetworkDriveBackupRecordsNothingAndContinuousProtectionIsFlagged) {
  start(0, 1);
  finishFile("/home/a/x.txt");
  manager.addToDBManager(Value("/home/a/z"));
  for (const std::string& c : online->all()) EXPECT_NE(c.rfind("file", 0), 0u) << c;

  HookedManager cdp;
  cdp.setUserObject(manager.userObject());
  auto cop = std::make_shared<NuberoOperationDataModel>();
  cop->setOperationStartType(NuberoOperationDataModel::kContinuous);
  cdp.setOperationData(cop);
  cdp.initializeBackupDetails();
  EXPECT_EQ(online->all().back(), "cdp 1");
}

TEST_F(Bookkeeping, ImagesOfAnOnlineBackupBecomeThumbnailsExceptDuringContinuousProtection) {
  start(0, 0);
  EXPECT_EQ(thumbs->destination, "Mac");
  finishFile("/p/A.JPG");
  finishFile("/p/b.zip");
  finishFile("/p/.png");
  EXPECT_EQ(thumbs->queued, (std::vector<std::string>{"/p/A.JPG"}));
  EXPECT_TRUE(NuberoCoreOperationManager::isSupportedFileType("x.Tiff"));
  EXPECT_FALSE(NuberoCoreOperationManager::isSupportedFileType("jpg"));

  op->setOperationStartType(NuberoOperationDataModel::kContinuous);
  manager.addFileToCreateThumbnail("/p/c.png");
  EXPECT_EQ(thumbs->queued.size(), 1u);
}

TEST_F(Bookkeeping, TheEndOfAnOnlineBackupFlushesTheIndexAndUploadsResidualThumbnailsOnlyWhenCompleted) {
  start(0, 0);
  manager.updateDBThumbnailCompletionWithStatus(true);
  std::vector<std::string> calls = online->all();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
            (std::vector<std::string>{"finished 1", "background", "main", "wait 1"}));
  EXPECT_EQ(thumbs->residual, 1);

  op->setOperationCurrentState(NuberoOperationDataModel::kCancelled);
  manager.updateDBThumbnailCompletionWithStatus(false);
  EXPECT_EQ(online->all().back(), "main");
  EXPECT_EQ(thumbs->residual, 1);

  op->setServerType(3);
  const std::size_t before = online->all().size();
  manager.updateDBThumbnailCompletionWithStatus(true);
  EXPECT_EQ(online->all().size(), before + 1);  // finished only: the rsync index is not merged
}

TEST_F(Bookkeeping, TheEndOfAnOnlineBackupWaitsForTheIndexUpdaterToRecordItsFilesWithTheRunsStopAndALimit) {
  manager.setIndexSettleDelayForTesting(std::chrono::milliseconds(5000));
  start(0, 0);
  auto traced = [&] {
    const std::string t = platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("");
    return t.find("had not recorded every backed-up file") != std::string::npos;
  };
  for (bool recorded : {true, false}) {
    online->recorded = recorded;
    manager.updateDBThumbnailCompletionWithStatus(true);
    const std::vector<std::string> calls = online->all();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{"main", "wait 5000"}));
    EXPECT_EQ(traced(), !recorded);
    EXPECT_EQ(thumbs->residual, recorded ? 1 : 2);  // the end goes on either way
  }
  // The wait's stop is the run's cancel.
  ASSERT_TRUE(online->waitStop);
  EXPECT_FALSE(online->waitStop());
  op->setOperationCurrentState(NuberoOperationDataModel::kCancelled);
  EXPECT_TRUE(online->waitStop());
  // A cancelled run does not wait at all.
  const std::size_t before = online->all().size();
  manager.updateDBThumbnailCompletionWithStatus(false);
  EXPECT_EQ(online->all().size(), before + 2);
  EXPECT_EQ(online->all().back(), "main");
}

TEST_F(Bookkeeping, AStoppedLocalBackupStopsItsIndexWorkBeforeItEnds) {
  start(1, 2);
  manager.updateDBThumbnailCompletionWithStatus(false);
  std::vector<std::string> calls = local->all();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"stop", "localRunning 0", "localFinished"}));
}

TEST_F(Bookkeeping, FailedDedupFilesAndAccountUpdatesGoToTheDatabaseFedHooks) {
  UserDS::userDsObject().setUserType(1, user);
  start(0, 0);
  finishFile("/a/f");
  ASSERT_EQ(manager.accountUpdates.size(), 1u);
  EXPECT_EQ(manager.accountUpdates[0]["filename"].asString(), "/a/f");

  NuberoOperationErrorDataModel e;
  e.FailureType = 4;
  e.errorFileName = "/a/g";
  e.errorChecksum = "abc";
  e.errorCompleteSeekID = "NA";
  manager.engineDidReceiveErrorForFileData(e, {});
  EXPECT_TRUE(manager.failed.empty());  // no seek id: nothing to match it with
  e.errorCompleteSeekID = "77";
  manager.engineDidReceiveErrorForFileData(e, {});
  ASSERT_EQ(manager.failed.size(), 1u);
  EXPECT_EQ(manager.failed[0]["checkSum"].asString(), "abc");
  EXPECT_EQ(manager.failed[0]["complete_seekid"].asString(), "77");
}

TEST_F(Bookkeeping, TimeMachineFoldersAreCutBackToTheirBackupDatabaseAndNamedOnTheServerUnderTheComputer) {
  const std::string volume = platform::hostpaths::mediaRoots().empty() ? "" : platform::hostpaths::mediaRoots()[0] + "/Disk";
  ASSERT_FALSE(volume.empty());
  platform::fileio::createDirectories(volume + "/Backups.backupdb");
  op->setOperationSet(std::vector<std::string>{volume, "/x/Backups.backupdb/Mac/2020/file", "/home/a/Docs"});
  EXPECT_EQ(manager.timeMachineFoldersOfOperationSet(),
            (std::vector<std::string>{volume + "/Backups.backupdb", "/x/Backups.backupdb"}));
  EXPECT_EQ(manager.destinationPathForTimeMachineBackup("/Volumes/Disk/Backups.backupdb"),
            "/Mac/Volumes/Disk/Backups.backupdb");
  manager.userObject()->setMpcName("/Mac");
  EXPECT_EQ(manager.destinationPathForTimeMachineBackup("/Volumes/Disk/Backups.backupdb"),
            "/Mac/Volumes/Disk/Backups.backupdb");
}

TEST_F(Bookkeeping, TheChecksumFilesValidateOnlyWhenKeyAndUserMatchTheLastLogin) {
  const std::string k = platform::text::format(keys.value("EncKeyPath"), {user});
  const std::string r = platform::text::format(keys.value("RootUserFolder"), {user});
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(k));
  platform::fileio::createDirectories(r);
  ASSERT_TRUE(platform::fileio::atomicWrite(k + "ENCL", "the key", 0600));
  op->setOperationType(3);
  EXPECT_FALSE(manager.validateCheckSumsFiles());  // nothing written yet
  manager.createTempFileForOfflineLogin();
  EXPECT_EQ(platform::fileio::readFile(k + "ENCLTEMP.chk").value_or(""), HVUtility::md5HashOfString("the key"));
  EXPECT_FALSE(manager.validateCheckSumsFiles());  // the last login's files are missing

  platform::fileio::atomicWrite(k + "ENCL.chk", HVUtility::md5HashOfString("the key"), 0600);
  platform::fileio::atomicWrite(r + "/" + user + ".chk", HVUtility::md5HashOfString(user), 0600);
  EXPECT_TRUE(manager.validateCheckSumsFiles());
  platform::fileio::atomicWrite(k + "ENCL", "another key", 0600);
  manager.createTempCheckSumsFile();
  EXPECT_FALSE(manager.validateCheckSumsFiles());

  op->setOperationType(2);  // online restores write nothing
  platform::fileio::removeAll(k + "ENCLTEMP.chk");
  manager.createTempFileForOfflineLogin();
  EXPECT_FALSE(platform::fileio::exists(k + "ENCLTEMP.chk"));
}

}  // namespace
