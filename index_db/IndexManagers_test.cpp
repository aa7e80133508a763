// The online and destination index managers and the file-index cycle, on real stores: plain
// SQLite online indexes and journals, keyed destination indexes, real backup-set databases, the
// request and details files in a temporary key table.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/backupset_db/BackupSetTestSupport.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/NuberoUserData.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/FileIndexFiles.h"
#include "testing/index_db/IndexTestSupport.h"
#include "index_db/LegacyIndexRecordCommit.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "index_db/LocalNuberoDBManager.h"
#include "index_db/LocalSQLQueueWrapper.h"
#include "index_db/NBDatabaseWrapper.h"
#include "index_db/NuberoDBManager.h"
#include "index_db/NuberoDaemonControllerLDB.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TraceCapture.h"

extern char** environ;

namespace {

using namespace indexdbtest;
using platform::Value;
namespace fs = std::filesystem;
namespace text = platform::text;

// The struct starts zeroed, so a path that cannot be examined gives 0 and fails a comparison with
// 0600. The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Just the last extension counts: "x.hvt.progress" has ".progress" and is not taken for a ".hvt"
// journal. A folder that cannot be opened sets the error code and gives 0 instead of throwing.
int countWithExtension(const std::string& folder, const std::string& extension) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) n += e.path().extension() == extension;
  return n;
}

// Gives each test a home for "alice", a data folder and a folder that plays the backup drive, all
// inside the temporary key table. The stores are real while the account services are a fake. Tick
// and pause lengths are process-wide settings, so SetUp changes them before a manager exists and
// TearDown puts them back.
class IndexManagersTest : public IndexDBTest {
 protected:
  void SetUp() override {
    IndexDBTest::SetUp();
    NuberoDBManager::setTickIntervalForTesting(std::chrono::hours(1));  // ticks are driven by the tests
    NuberoDBManager::setBatchPauseForTesting(std::chrono::microseconds(0));
    LocalNuberoDBManager::setBatchPauseForTesting(std::chrono::microseconds(0));
    // The set is looked up at each call, so a test can make a user deduplicating halfway through.
    // The lambda holds the fixture's pointer and must be taken out again before the fixture is
    // destroyed.
    LocalNBDatabaseWrapper::setDedupResolverForTesting([this](const std::string& u) { return dedupUsers_.count(u) > 0; });
    LocalNBDatabaseWrapper::setMergePauseForTesting(50, 0);
    home_ = keys_->makeHome("alice");
    data_ = keys_->path("data");
    drive_ = keys_->path("media/Drive");
    fs::create_directories(data_);
    fs::create_directories(drive_);
    services_ = std::make_shared<bsdbtest::FakeAccountServices>();
    services_->kind = 0;
    registry_.updateFactories([this](UserDSFactories& f) {
      // A queue that did not open is handed over as null, so the managers meet a failed journal as
      // a missing object.
      f.localSQLQueue = [](const std::string& path, bool dedup) -> std::shared_ptr<LocalSQLQueue> {
        auto q = std::make_shared<LocalSQLQueueWrapper>(path, dedup);
        return q->isOpen() ? q : nullptr;
      };
      f.dataBaseController = [this](const std::string& user, const std::string& profile) {
        return std::make_shared<DataBaseController>(user, profile, services_);
      };
      f.consoleUser = [] { return std::string("alice"); };
    });
  }
  // The settings outlive the fixture. Left alone, later tests in the same process would run with
  // hourly ticks, and the resolver would read a destroyed set.
  void TearDown() override {
    NuberoDBManager::setTickIntervalForTesting(std::chrono::seconds(3));
    NuberoDBManager::setBatchPauseForTesting(std::chrono::microseconds(50000));
    LocalNuberoDBManager::setBatchPauseForTesting(std::chrono::microseconds(2000));
    LocalNBDatabaseWrapper::setDedupResolverForTesting(nullptr);
    LocalNBDatabaseWrapper::setMergePauseForTesting(50, 100);
  }

  // Makes files f0.txt to f(n-1).txt and returns their paths in that order. The default size of 10
  // bytes enters the expected used space of the first test, so a new default would change that
  // sum.
  std::vector<std::string> makeFiles(const std::string& sub, int n, int size = 10) {
    std::vector<std::string> out;
    const std::string dir = data_ + "/" + sub;
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) {
      const std::string p = dir + "/f" + std::to_string(i) + ".txt";
      std::ofstream(p) << std::string(size, 'x');
      out.push_back(p);
    }
    return out;
  }
  // The tests pair server type 3 with rsync users, 0 with Qarn users and 1 with deduplicating
  // ones, and pass operation type 1 to the destination manager. The password set here is the one
  // the details test later searches for in the raw file.
  IndexedOperation operation(const std::string& user, int serverType, int type = 0) {
    IndexedOperation op;
    op.userObject = std::make_shared<NuberoUserData>();
    op.userObject->setUserName(user);
    op.userObject->setPassword("secret-pass");
    op.userObject->setQarnServerIP("storage.local");
    op.userName = user;
    op.profile = "alice";
    op.serverType = serverType;
    op.operationType = type;
    op.localBackupDrivePath = drive_;
    return op;
  }
  // The account's login details in the profile's home, where the password is kept.
  void signIn(const std::string& user) {
    // The stored form is encrypted and "isQarn" is false, so passwordForUser takes its decrypting
    // branch for "Password". A failed encryption throws at value() and fails the test here.
    const std::string path = text::format(keys_->value("LoginDetailsFilePath"), {home_, user});
    fs::create_directories(text::deletingLastPathComponent(path));
    ASSERT_TRUE(platform::plist::writeFile(
        path, Value::dictionary({{"isQarn", false},
                                 {"Password", NSStringHalvernExtension::encryptedString("secret-pass").value()}})));
  }
  // Writes the last-login file of the profile's home, which is how the Wi-Fi journal test tells
  // the cycle whose folders to look at without queuing a request.
  void consoleSignedInAs(const std::string& user) {
    const std::string path = text::format(keys_->value("LastUserLoginDetailsFilePath"), {home_});
    fs::create_directories(text::deletingLastPathComponent(path));
    ASSERT_TRUE(platform::plist::writeFile(path, Value::dictionary({{"NuberoUsername", user}})));
  }
  std::string onlineFolder(const std::string& user) { return text::format(keys_->value("LDBFolder"), {user}) + "/"; }
  std::string onlineIndex(const std::string& user) { return onlineFolder(user) + user + ".hv"; }
  // Ends in a slash so that file names can be appended directly. Code that wants the parent folder
  // runs the result through standardizePath before cutting the last component.
  std::string destinationFolder(const std::string& user) {
    return text::format(keys_->value("LDBLocalFolder"), {drive_, user}) + "/";
  }
  // The online index as a listing leaves it (the first update of a user runs one).
  void makeOnlineIndex(const std::string& user) {
    // True as the last argument makes the user's main index, "<user>.hv". The quota test passes
    // false and an empty name to get a journal in the same kind of folder.
    NBDatabaseWrapper master;
    ASSERT_TRUE(master.initializeDatabaseAtPath(onlineFolder(user), user, true));
  }
  // Builds the text the online index stores for a path: one extra backslash in front, each slash
  // turned into a backslash and each apostrophe doubled. "/a/it's" becomes "\\a\it''s".
  static std::string windowsForm(const std::string& path) {
    std::string out = "\\";
    for (char c : path) out += c == '/' ? std::string("\\") : c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }
  // Fills in just the callbacks a test left unset, so a test can replace one and keep the others.
  // The default isVolume accepts the fixture's drive folder and no other path.
  std::unique_ptr<NuberoDaemonControllerLDB> cycle(NuberoDaemonControllerLDB::Host host = {}) {
    if (!host.consoleUser) host.consoleUser = [] { return std::string("alice"); };
    if (!host.isVolume) host.isVolume = [this](const std::string& p) { return p == drive_; };
    if (!host.isWifiDiskForUser) host.isWifiDiskForUser = [](const std::string&) { return false; };
    return std::make_unique<NuberoDaemonControllerLDB>(std::move(host), nullptr, &registry_);
  }
  // Joins folder and file names back into full paths as stored, in sorted order. The final true
  // goes with the keyed ".hvenc" indexes; the plain online indexes are read without it.
  std::vector<std::string> destinationFiles(const std::string& index) {
    return column(index, "SELECT hvfolder.NAME||hvfile.NAME FROM hvfile JOIN hvfolder USING (DIRID) ORDER BY 1", true);
  }

  UserDS registry_;
  std::shared_ptr<bsdbtest::FakeAccountServices> services_;
  std::set<std::string> dedupUsers_;
  std::string home_, data_, drive_;
};

// ---- online index manager ----

TEST_F(IndexManagersTest, AnRsyncAccountsBackedUpFilesReachTheOnlineIndexThroughItsJournalsAndThePoll) {
  // Follows a path through the whole online chain: addBackedUpFile collects it, updaterTimer
  // writes the collected paths to a ".hvt" journal, and the poll merges the journals into the
  // user's index. 121 real files go in, together with three paths that must not arrive.
  const std::string user = "rsyncuser";
  registry_.setUserType(kUserTypeRsync, user);
  auto manager = std::make_shared<NuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 3));
  std::vector<std::string> files = makeFiles("set", 120);
  std::ofstream(data_ + "/set/it's here.txt") << "q";
  files.push_back(data_ + "/set/it's here.txt");

  for (std::size_t i = 0; i < 60; ++i) manager->addBackedUpFile(Value(files[i]));
  manager->addBackedUpFile(Value("/private/var/tmp/never"));
  manager->addBackedUpFile(Value(data_ + "/gone.txt"));  // vanished before its tick
  manager->addBackedUpFile(Value(data_ + "/set"));       // folders are not journalled
  manager->updaterTimer();
  // The first tick journals 60 files and this second one the remaining 61, hence two journals. A
  // pending count of zero shows that the three unwanted paths were dropped and do not wait for
  // another try.
  for (std::size_t i = 60; i < files.size(); ++i) manager->addBackedUpFile(Value(files[i]));
  manager->updaterTimer();
  EXPECT_EQ(countWithExtension(onlineFolder(user), ".hvt"), 2);
  EXPECT_EQ(manager->pendingPathCount(), 0u);

  // The index has to exist before the poll, since a user without one gets a server listing first.
  // The login details supply the password the update needs.
  makeOnlineIndex(user);
  signIn(user);
  ASSERT_TRUE(FileIndexRequestFile().notifyDaemonWithOpCode("bckp", {data_ + "/set"}, user));
  auto ldb = cycle();
  ldb->poll();
  ldb->waitForIdle();

  const std::vector<std::string> rows = column(onlineIndex(user), "SELECT FILEPATH FROM FILE_TABLE ORDER BY 1");
  ASSERT_EQ(rows.size(), files.size());
  // The name with an apostrophe checks the quoting: a slip there would lose the row or store it
  // under another name.
  EXPECT_NE(std::find(rows.begin(), rows.end(), windowsForm(data_ + "/set/it's here.txt")), rows.end());
  EXPECT_EQ(scalar(onlineIndex(user), "SELECT count(*) FROM FILE_TABLE WHERE FILEPATH LIKE '%private%' OR FILEPATH LIKE '%gone%'"), "0");
  // A merged journal is deleted and the user leaves the queue, so a later poll has nothing to
  // merge twice.
  EXPECT_EQ(countWithExtension(onlineFolder(user), ".hvt"), 0);
  EXPECT_TRUE(FileIndexRequestFile().users().empty());
  // The used space is the index's sum in megabytes.
  const Value quota = QuotaDetailsFile::getQuotaDetailsForUser(user);
  // 120 files of 10 bytes and one of 1 byte make 1201 bytes, about 0.001145 MB. The tolerance of
  // 1e-6 MB is roughly one byte, so a single missing file of 10 bytes would show.
  EXPECT_NEAR(quota["USEDQUOTASIZE"].asReal(), (120 * 10 + 1) / 1048576.0, 1e-6);
  EXPECT_FALSE(FileIndexDetailsFile::forUser(user).valueForKey(fileindex::kInProgress).toBool());
}

TEST_F(IndexManagersTest, AJournalThatCannotBeMadeKeepsItsFilesForTheNextTickAndSaysSo) {
  const std::string user = "rsyncuser";
  registry_.setUserType(kUserTypeRsync, user);
  auto manager = std::make_shared<NuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 3));
  const std::vector<std::string> files = makeFiles("k", 30);
  for (const auto& f : files) manager->addBackedUpFile(Value(f));
  const std::string folder = manager->pathToUpdate();
  // A regular file in the folder's place makes creating a journal fail for every account. Taking
  // away permissions would not do, because root ignores them.
  fs::remove_all(folder);
  std::ofstream(folder) << "not a folder";
  plomartest::TraceCapture traces;
  manager->updaterTimer();
  EXPECT_EQ(manager->pendingPathCount(), files.size());
  EXPECT_TRUE(traces.anyContains("30 files wait for the next try"));

  fs::remove(folder);
  fs::create_directories(folder);
  manager->updaterTimer();
  // The retry must bring the same 30 paths, once each, in a single journal. The earlier failed
  // tick may neither lose them nor leave half a journal behind.
  EXPECT_EQ(manager->pendingPathCount(), 0u);
  ASSERT_EQ(countWithExtension(folder, ".hvt"), 1);
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(scalar(e.path().string(), "SELECT count(*) FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = 'INSERT'"), "30");
}

TEST_F(IndexManagersTest, AQarnAccountMarksItsPathsBackedUpAtMoreThan1999AndFlushesTheRestAtTheEnd) {
  // A Qarn account records its backed-up paths in the backup-set database and not in a journal.
  // The rows are added first, because the manager marks existing rows; 2110 of them cover three
  // ticks of 700 and a rest of 10.
  const std::string user = "qarnuser";
  registry_.setUserType(kUserTypeQarn, user);
  auto db = std::dynamic_pointer_cast<DataBaseController>(registry_.dbControllerForUser(user, "alice"));
  ASSERT_TRUE(db);
  platform::Array records;
  for (int i = 0; i < 2110; ++i) records.push_back(bsdbtest::BackupSetDBTest::fileRecord("/q/f" + std::to_string(i)));
  ASSERT_TRUE(db->addFilestoDBWithFilePathDetails(records, "alice", "Online"));
  const std::string main = db->dbPath();
  // A row counts as backed up when BACKUP_STATUS is 0. The records start with another value, so
  // the first check gives a true zero to measure from.
  auto backedUp = [&] { return scalar(main, "SELECT count(*) FROM hvfile WHERE BACKUP_STATUS = 0"); };
  ASSERT_EQ(backedUp(), "0");

  auto manager = std::make_shared<NuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 0));
  int next = 0;
  // After two ticks 700 and then 1400 paths wait, which is not more than 1999, so nothing is
  // written. The third tick finds 2100 and marks them all at once, not just the first 2000.
  for (int tick = 1; tick <= 3; ++tick) {
    for (int i = 0; i < 700; ++i) manager->addBackedUpFile(Value("/q/f" + std::to_string(next++)));
    manager->updaterTimer();
    EXPECT_EQ(backedUp(), tick < 3 ? "0" : "2100") << "tick " << tick;
  }
  // Ten more paths stay far below the limit, so no tick would write them; the calls at the end of
  // the operation have to. The finished flag is down again afterwards.
  for (int i = 0; i < 10; ++i) manager->addBackedUpFile(Value("/q/f" + std::to_string(next++)));
  manager->setIsOperationFinished(true);
  manager->updateDBinBackGround();
  manager->updateDataIntoMainDB();
  EXPECT_EQ(backedUp(), "2110");
  EXPECT_FALSE(manager->isOperationFinished());
  // A Qarn account never gets a journal.
  EXPECT_EQ(countWithExtension(manager->pathToUpdate(), ".hvt"), 0);
}

TEST_F(IndexManagersTest, AFullBatchOfReportedPathsIsMarkedBackedUpWithoutWaitingForTheTick) {
  // The fixture's ticks are an hour apart, so a write seen here can come just from the number of
  // waiting paths: the 2000th starts one by itself.
  const std::string user = "qarnuser";
  registry_.setUserType(kUserTypeQarn, user);
  auto db = std::dynamic_pointer_cast<DataBaseController>(registry_.dbControllerForUser(user, "alice"));
  ASSERT_TRUE(db);
  platform::Array records;
  for (int i = 0; i < 2001; ++i) records.push_back(bsdbtest::BackupSetDBTest::fileRecord("/q/f" + std::to_string(i)));
  ASSERT_TRUE(db->addFilestoDBWithFilePathDetails(records, "alice", "Online"));
  auto backedUp = [&] { return scalar(db->dbPath(), "SELECT count(*) FROM hvfile WHERE BACKUP_STATUS = 0"); };

  auto manager = std::make_shared<NuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 0));  // its updater ticks once an hour here
  for (int i = 0; i < 2000; ++i) manager->addBackedUpFile(Value("/q/f" + std::to_string(i)));
  // The marking does not have to be done when addBackedUpFile returns, so the database is asked
  // every 10 ms, up to 1000 times. The loop ends early on success, and the check after it reports
  // a timeout.
  for (int i = 0; i < 1000 && backedUp() != "2000"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(backedUp(), "2000");
  manager->addBackedUpFile(Value("/q/f2000"));  // less than a batch waits for the end
  EXPECT_EQ(manager->pendingPathCount(), 1u);
  // The single path left over is written by the calls that end a backup, which brings the count
  // from 2000 to 2001.
  manager->updateDBinBackGround();
  manager->updateDataIntoMainDB();
  EXPECT_EQ(backedUp(), "2001");
}

TEST_F(IndexManagersTest, TheRsyncUpdaterThreadEndsOnTheFirstIdleTickAfterStopAndTheNextOperationStartsAnother) {
  // This test needs real ticks, so it replaces the fixture's hour with 5 ms before the manager
  // starts its thread.
  NuberoDBManager::setTickIntervalForTesting(std::chrono::milliseconds(5));
  const std::string user = "rsyncuser";
  auto manager = std::make_shared<NuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 3));
  EXPECT_TRUE(manager->isUpdaterThreadRunning());
  const std::vector<std::string> files = makeFiles("t", 5);
  for (const auto& f : files) manager->addBackedUpFile(Value(f));
  // Stop is asked for while five files may still wait. The thread must journal them before it
  // ends, which the single ".hvt" file checked below proves.
  manager->stopDBOperation();
  for (int i = 0; i < 2000 && manager->isUpdaterThreadRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(manager->isUpdaterThreadRunning());
  EXPECT_TRUE(manager->mDBOperationDone());
  EXPECT_EQ(countWithExtension(manager->pathToUpdate(), ".hvt"), 1);  // the files went before the end
  // The same manager object takes another operation after its thread has ended, so the stopped
  // state must not stick to it.
  manager->setCoreOperationUserObject(operation(user, 3));
  EXPECT_TRUE(manager->isUpdaterThreadRunning());
}

TEST_F(IndexManagersTest, TheEndOfABackupWaitsUntilTheReportedFilesAreRecordedOrItsStopOrLimit) {
  // Covers waitUntilRecorded for both kinds of account. It returns true once no reported path is
  // pending, and false when the time limit passes or the stop callback says so first; a false
  // leaves the paths waiting.
  const std::vector<std::string> files = makeFiles("w", 5);
  auto never = [] { return false; };
  {
    // Rsync accounts: the updater (ticking once an hour here) writes its journal on the wait's word.
    registry_.setUserType(kUserTypeRsync, "rsyncuser");
    auto manager = std::make_shared<NuberoDBManager>(&registry_);
    manager->setCoreOperationUserObject(operation("rsyncuser", 3));
    ASSERT_TRUE(manager->isUpdaterThreadRunning());
    // With nothing reported the wait must return at once: a wait for the next tick would hang here
    // for an hour.
    EXPECT_TRUE(manager->waitUntilRecorded(std::chrono::hours(1), never));  // nothing reported
    for (const auto& f : files) manager->addBackedUpFile(Value(f));
    EXPECT_TRUE(manager->waitUntilRecorded(std::chrono::hours(1), never));
    EXPECT_EQ(manager->pendingPathCount(), 0u);
    ASSERT_EQ(countWithExtension(manager->pathToUpdate(), ".hvt"), 1);

    // A journal that cannot be made keeps its files: the limit or the stop ends the wait.
    const std::string folder = manager->pathToUpdate();
    // Same trick as in the journal failure test above: a plain file where the folder should be
    // keeps every attempt failing, so the wait cannot succeed.
    fs::remove_all(folder);
    std::ofstream(folder) << "not a folder";
    for (const auto& f : files) manager->addBackedUpFile(Value(f));
    EXPECT_FALSE(manager->waitUntilRecorded(std::chrono::milliseconds(20), never));
    // Another thread sets the flag during the wait, so it is atomic. The limit is an hour, which
    // means an early return can come just from the stop callback being asked again while waiting.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stopped = true;
    });
    EXPECT_FALSE(manager->waitUntilRecorded(std::chrono::hours(1), [&] { return stopped.load(); }));
    stopper.join();
    EXPECT_EQ(manager->pendingPathCount(), files.size());
  }
  {
    // Other accounts: their paths wait for the backup-set database, which this user has none of.
    registry_.setUserType(kUserTypeQarn, "nodbuser");
    // Without a factory for the backup-set database the flush calls below have nowhere to write.
    // They must then keep the five paths, which is what leaves the waits unsatisfied.
    registry_.updateFactories([](UserDSFactories& f) { f.dataBaseController = nullptr; });
    auto manager = std::make_shared<NuberoDBManager>(&registry_);
    manager->setCoreOperationUserObject(operation("nodbuser", 0));
    for (const auto& f : files) manager->addBackedUpFile(Value(f));
    manager->updateDBinBackGround();
    manager->updateDataIntoMainDB();
    EXPECT_EQ(manager->pendingPathCount(), files.size());
    EXPECT_FALSE(manager->waitUntilRecorded(std::chrono::milliseconds(20), never));
    // A stop that is already true ends even an hour's wait straight away, and the result is still
    // false because the paths were not recorded.
    EXPECT_FALSE(manager->waitUntilRecorded(std::chrono::hours(1), [] { return true; }));
  }
}

TEST_F(IndexManagersTest, TheDetailsFileHoldsTheAccountKeysButNoPasswordAndOnlyTheDaemonReadsIt) {
  // Taking over an operation is enough to create the details file, with no path reported and no
  // tick run.
  const std::string user = "rsyncuser";
  auto manager = std::make_shared<NuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 3));
  const FileIndexDetailsFile details = FileIndexDetailsFile::forUser(user);
  std::optional<Value> d = details.read();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)[fileindex::kUserName].asString(), user);
  EXPECT_EQ((*d)[fileindex::kServerAddress].asString(), "storage.local");
  EXPECT_FALSE((*d)[fileindex::kAccountType].toBool());
  EXPECT_TRUE((*d)[fileindex::kShouldPerformListing].toBool());
  EXPECT_FALSE(d->contains("Password"));
  // The raw text is searched as well as the key, so the password would be noticed under any other
  // name too.
  EXPECT_EQ(platform::fileio::readFile(details.path()).value_or("").find("secret-pass"), std::string::npos);
  EXPECT_EQ(modeOf(details.path()), 0600u);
  // The password is found where the account keeps it.
  EXPECT_FALSE(FileIndexDetailsFile::passwordForUser(user));
  // Before this call there are no login details to read and the result is none. Afterwards the
  // details name the profile, the profile gives the home, and the stored text is decrypted back to
  // the password.
  signIn(user);
  EXPECT_EQ(FileIndexDetailsFile::passwordForUser(user).value_or(""), "secret-pass");
}

TEST_F(IndexManagersTest, ADedupAccountNeverGetsAnOnlineJournal) {
  // Server type 1 alone makes the manager deduplicating here: neither setIsDedupServer nor the
  // resolver's user set is used.
  auto manager = std::make_shared<NuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation("dedupuser", 1));
  ASSERT_TRUE(manager->isDedupServer());
  for (const auto& f : makeFiles("d", 3)) manager->addBackedUpFile(Value(f));
  manager->updaterTimer();
  EXPECT_EQ(countWithExtension(manager->pathToUpdate(), ".hvt"), 0);
}

// ---- destination index manager ----

TEST_F(IndexManagersTest, The1001stWaitingFileStartsABatchOfAllOfThemIntoTheDestinationIndex) {
  // The boundary is exact: 1000 files wait, and the next one sends all 1001 together. No call ends
  // the backup here, so the batch can start just from the count.
  const std::string user = "localuser";
  auto manager = std::make_shared<LocalNuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 0, 1));
  const std::vector<std::string> files = makeFiles("l", 1001);
  for (std::size_t i = 0; i < files.size(); ++i) {
    manager->addBackedUpFile(Value::dictionary(
        {{"filename", files[i]}, {"VersionNumber", "2"}, {"folderID", "F"}, {"mpcName", "Mac1"}, {"encFilename", "E"}}));
    if (i == 999) {
      EXPECT_EQ(manager->waitingFileCount(), 1000u);
    }
  }
  // The list is empty as soon as the batch has been handed over, before it is written. That is why
  // the index is read after waitForBatches.
  EXPECT_EQ(manager->waitingFileCount(), 0u);
  manager->waitForBatches();
  const std::string index = destinationFolder(user) + user + ".hvenc";
  EXPECT_EQ(scalar(index, "SELECT count(*) FROM hvfile", true), "1001");
  // FILE_OR_FOLDER takes the reported version, here "2" for each file, so one distinct value shows
  // that the details were carried along for the whole batch.
  EXPECT_EQ(scalar(index, "SELECT count(DISTINCT FILE_OR_FOLDER) FROM hvfile", true), "1");
}

TEST_F(IndexManagersTest, EveryBackupsLastFilesAreWrittenWhenItEnds) {
  const std::string user = "localuser";
  const std::string index = destinationFolder(user) + user + ".hvenc";
  // Ten files are far below the size that starts a batch, so these rows can reach the index just
  // through the calls that end a backup.
  auto add = [&](LocalNuberoDBManager& m, const std::vector<std::string>& files) {
    for (const auto& f : files)
      m.addBackedUpFile(Value::dictionary(
          {{"filename", f}, {"VersionNumber", "1"}, {"folderID", "F"}, {"mpcName", "M"}, {"encFilename", "E"}}));
  };
  // A core operation completes (addFilesToDB), a controller of the other family only ends.
  auto core = std::make_shared<LocalNuberoDBManager>(&registry_);
  core->setCoreOperationUserObject(operation(user, 0, 1));
  add(*core, makeFiles("core", 10));
  // Both ending calls follow each other here, and the count of exactly 10 shows that the second
  // does not write the files again.
  core->addFilesToDB();
  core->backupOperationFinished();
  core->waitForBatches();
  EXPECT_EQ(scalar(index, "SELECT count(*) FROM hvfile", true), "10");

  auto other = std::make_shared<LocalNuberoDBManager>(&registry_);
  other->setCoreOperationUserObject(operation(user, 0, 1));
  add(*other, makeFiles("other", 10));
  // The second manager skips addFilesToDB. Its ten files lie in another folder but go to the same
  // index, hence 20 rows in total.
  other->backupOperationFinished();
  other->waitForBatches();
  EXPECT_EQ(scalar(index, "SELECT count(*) FROM hvfile", true), "20");
}

TEST_F(IndexManagersTest, RowsFollowTheFilesOnDiskAndTheirDetails) {
  const std::string user = "localuser";
  auto manager = std::make_shared<LocalNuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 0, 1));
  const std::vector<std::string> files = makeFiles("r", 1);
  // Builds the usual server details for a file. Entries in `extra` are set last, so they add to
  // the standard ones or replace them.
  auto details = [](const std::string& f, Value extra = Value::dictionary()) {
    Value d = Value::dictionary(
        {{"filename", f}, {"VersionNumber", "3"}, {"folderID", "F"}, {"mpcName", "M"}, {"encFilename", "E"}});
    for (const auto& [k, v] : extra.asDictionary()) d.set(k, v);
    return d;
  };
  manager->addBackedUpFile(details(files[0]));
  // This path has no file on disk but brings its own size, and that keeps it: the row must show
  // 4096. The path reported further down without a size and without a file is left out.
  manager->addBackedUpFile(details(data_ + "/r/list.idxlist", Value::dictionary({{"filesize", 4096}})));  // not on disk
  manager->addBackedUpFile(details("/private/var/x.txt"));
  manager->addBackedUpFile(details(data_ + "/r/vanished.txt"));
  // A file the engine reported without server details is recorded as version 1.
  std::ofstream(data_ + "/r/bare.txt") << "b";
  manager->addBackedUpFile(Value::dictionary({{"filename", data_ + "/r/bare.txt"}}));
  manager->addFilesToDB();
  manager->waitForBatches();
  const std::string index = destinationFolder(user) + user + ".hvenc";
  const std::vector<std::string> names = destinationFiles(index);
  // Five paths are reported and three remain: the real file, the list with its own size, and the
  // file without details. The temporary path and the vanished file leave no row.
  ASSERT_EQ(names.size(), 3u);
  // In these rows FILE_OR_FOLDER holds the version number: 1 for the file without details and 3,
  // as passed in, for the other two.
  EXPECT_EQ(scalar(index, "SELECT FILE_OR_FOLDER FROM hvfile WHERE NAME LIKE '%bare%'", true), "1");
  EXPECT_EQ(scalar(index, "SELECT FILE_SIZE FROM hvfile WHERE NAME LIKE '%idxlist%'", true), "4096");
  EXPECT_EQ(scalar(index, "SELECT count(*) FROM hvfile WHERE FILE_OR_FOLDER = 3", true), "2");
}

TEST_F(IndexManagersTest, ADedupAccountsBatchGoesToItsDisksIndexWithTheDiskInFrontOfEveryPath) {
  const std::string user = "dedupuser";
  // The resolver has to know the user as deduplicating before the manager takes the operation, in
  // addition to the flag set on the manager itself.
  dedupUsers_.insert(user);
  auto manager = std::make_shared<LocalNuberoDBManager>(&registry_);
  manager->setIsDedupServer(true);
  manager->setCoreOperationUserObject(operation(user, 1, 1));
  const std::vector<std::string> files = makeFiles("dd", 3);
  for (const auto& f : files)
    manager->addBackedUpFile(Value::dictionary({{"filename", f},
                                                {"VersionNumber", "1"},
                                                {"checkSum", "abc"},
                                                {"folderID", "F"},
                                                {"mpcName", "DISK7"},
                                                {"encFilename", "E"}}));
  manager->addFilesToDB();
  manager->waitForBatches();
  // The index of a deduplicating account lies in LDBNEW beside the account's normal folder, in a
  // subfolder named after the records' "mpcName". The slash at the end is removed first so that
  // the last component is the folder itself.
  const std::string index =
      text::deletingLastPathComponent(text::standardizePath(destinationFolder(user))) + "/LDBNEW/DISK7/" + user + ".hvenc";
  const std::vector<std::string> names = destinationFiles(index);
  ASSERT_EQ(names.size(), 3u);
  // Stored names begin with an apostrophe, which is why the expected prefix starts with one before
  // the disk and the original absolute path.
  for (const auto& n : names) EXPECT_TRUE(text::startsWith(n, "'/DISK7" + data_)) << n;
  EXPECT_EQ(manager->diskId(), "DISK7");
}

TEST_F(IndexManagersTest, AMissingDestinationKeepsTheBatchUntilTheDiskIsBack) {
  const std::string user = "localuser";
  auto manager = std::make_shared<LocalNuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 0, 1));
  // The drive disappears after the manager has taken the operation, as when a disk is pulled out
  // during a backup. Renaming keeps its content for the return.
  fs::rename(drive_, drive_ + "-away");
  const std::vector<std::string> files = makeFiles("m", 5);
  for (const auto& f : files)
    manager->addBackedUpFile(Value::dictionary(
        {{"filename", f}, {"VersionNumber", "1"}, {"folderID", "F"}, {"mpcName", "M"}, {"encFilename", "E"}}));
  manager->addFilesToDB();
  manager->waitForBatches();
  EXPECT_EQ(manager->waitingFileCount(), 5u);
  EXPECT_FALSE(fs::exists(drive_));  // nothing is made in the missing disk's place
  fs::rename(drive_ + "-away", drive_);
  // Ending the backup starts the kept batch again. Nothing is reported a second time, so the five
  // rows must come from the files the failed attempt put back.
  manager->backupOperationFinished();
  manager->waitForBatches();
  EXPECT_EQ(scalar(destinationFolder(user) + user + ".hvenc", "SELECT count(*) FROM hvfile", true), "5");
}

// A one-shot upload to the drive lists far fewer files than a batch: they reach the drive's index
// at once, not with a later backup's.
TEST_F(IndexManagersTest, AOneShotUploadsFewRecordsReachTheDrivesIndexAtOnce) {
  const std::string user = "localuser";
  auto manager = std::make_shared<LocalNuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 0, 1));
  std::vector<Value> records;
  for (const auto& f : makeFiles("oneshot", 3))
    records.push_back(Value::dictionary(
        {{"filename", f}, {"VersionNumber", "1"}, {"folderID", "F"}, {"mpcName", "M"}, {"encFilename", "E"}}));
  // Three records are nowhere near a full batch and the test never ends a backup itself, so this
  // helper must start the write.
  recordOneShotUpload(*manager, records);
  manager->waitForBatches();
  EXPECT_EQ(manager->waitingFileCount(), 0u);
  EXPECT_EQ(scalar(destinationFolder(user) + user + ".hvenc", "SELECT count(*) FROM hvfile", true), "3");
}

TEST_F(IndexManagersTest, ADriveUnmountedUnderItsFolderKeepsTheBatchOffTheSystemDisk) {
  // A real mount is needed to show a drive leaving while its folder stays. Where the process is
  // not root or mounting is refused, the test is skipped, since that says nothing about the
  // manager.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (::mount("plomar-test", drive_.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0)
    GTEST_SKIP() << "a memory file system cannot be mounted here";
  const std::string user = "localuser";
  auto manager = std::make_shared<LocalNuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 0, 1));
  // Unlike the renamed drive above, the path still exists here, so a mere check for the folder
  // would let the index be written to the disk underneath.
  ASSERT_EQ(::umount(drive_.c_str()), 0);  // the empty mount folder stays behind
  const std::vector<std::string> files = makeFiles("u", 3);
  for (const auto& f : files)
    manager->addBackedUpFile(Value::dictionary(
        {{"filename", f}, {"VersionNumber", "1"}, {"folderID", "F"}, {"mpcName", "M"}, {"encFilename", "E"}}));
  manager->addFilesToDB();
  manager->waitForBatches();
  // The three files wait again, and the folder must be completely empty: even a lone index folder
  // would mean something was made on the wrong disk.
  EXPECT_EQ(manager->waitingFileCount(), 3u);
  EXPECT_TRUE(fs::is_empty(drive_));  // no index made in the folder the drive left
}

// ---- a writer killed between batches ----

struct CrashCase {
  // Goes to the writer program as its first argument and also names the test instance; "online"
  // picks the rsync path and "local" the destination index.
  const char* mode;
};

class IndexManagersCrashTest : public IndexManagersTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(IndexManagersCrashTest, AWriterKilledBetweenBatchesLosesNoneOfThemAfterTheNextStart) {
  // A separate process writes batches and is killed without a chance to clean up; this process
  // then plays the daemon's next start. The writer gets 500 paths and is killed after its third
  // batch, and exactly 300 rows must be there afterwards, so each reported batch stands for 100
  // files.
  const std::string mode = GetParam().mode;
  const bool online = mode == "online";
  const std::string user = online ? "rsyncuser" : "localuser";
  const std::vector<std::string> files = makeFiles("crash", 500);
  std::vector<std::string> env = keys_->childEnvironment();
  // execve wants arrays of pointers that end in null. They point into the strings of `env` and
  // `args`, which must not change after this. Everything is built before the fork so that the
  // child has nothing to allocate.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{INDEX_DB_MANAGER_WRITER, mode, user, drive_};
  args.insert(args.end(), files.begin(), files.end());
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // This side has closed its writing end, so a writer that dies early gives end of file here and
  // not an endless wait.
  FILE* out = ::fdopen(fds[0], "r");
  char line[64] = {};
  // The kill follows three confirmed batches, each line compared in full. Without that handshake
  // the number of finished batches, and so the expected rows, would depend on timing.
  for (int batch = 1; batch <= 3; ++batch) {
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
    ASSERT_EQ(std::string(line), "batch " + std::to_string(batch) + "\n");
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(out);
  // Proves the writer was ended by the signal. Had the program been missing, the child would have
  // exited with 127 by itself.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The next start of the daemon: its index cycle, then a poll for the queued user.
  registry_.setUserType(online ? kUserTypeRsync : kUserTypeQarn, user);
  // The online journals need an index to merge into, login details and a queued request. The
  // half-written ".progress" file plays a journal cut off by the kill. The destination case gets
  // no request, so its rows have to be recovered without one.
  if (online) {
    makeOnlineIndex(user);
    signIn(user);
    std::ofstream(onlineFolder(user) + "partial.hvt.progress") << "cut";
    ASSERT_TRUE(FileIndexRequestFile().notifyDaemonWithOpCode("bckp", {}, user));
  }
  auto ldb = cycle();
  platform::SerialQueue queue("index-test");
  // The one-hour interval keeps the cycle's timer from polling by itself, so the single poll below
  // is the one that counts. uninitializeLDB comes before the queue goes out of scope.
  ldb->initLDB(queue, std::chrono::hours(1));
  ldb->poll();
  ldb->waitForIdle();
  ldb->uninitializeLDB();
  if (online) {
    EXPECT_EQ(scalar(onlineIndex(user), "SELECT count(*) FROM FILE_TABLE"), "300");
    EXPECT_FALSE(fs::exists(onlineFolder(user) + "partial.hvt.progress"));
  } else {
    const std::string index = destinationFolder(user) + user + ".hvenc";
    EXPECT_EQ(scalar(index, "SELECT count(*) FROM hvfile", true), "300");
    // Matching rows alone would not show a damaged page, and the kill may have struck in the
    // middle of a write, so SQLite checks the whole file.
    EXPECT_EQ(scalar(index, "PRAGMA integrity_check", true), "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(BothManagers, IndexManagersCrashTest, ::testing::Values(CrashCase{"online"}, CrashCase{"local"}),
                         [](const auto& info) { return std::string(info.param.mode); });

// ---- the cycle ----

TEST_F(IndexManagersTest, AnIndexRequestForAWaitingUserKeepsTheFirstOne) {
  // A new FileIndexRequestFile is built for each call, so what is compared comes from disk. Both
  // requests report success although the second changes nothing.
  ASSERT_TRUE(FileIndexRequestFile().notifyDaemonWithOpCode("bckp", {"/one"}, "svc"));
  ASSERT_TRUE(FileIndexRequestFile().notifyDaemonWithOpCode("dscn", {"/two"}, "svc"));
  EXPECT_EQ(FileIndexRequestFile().users(), (std::vector<std::string>{"svc"}));
  EXPECT_EQ(FileIndexRequestFile().requestForUser("svc"),
            Value::dictionary({{"OpCode", "bckp"}, {"backupset", Value::array({"/one"})}}));
}

TEST_F(IndexManagersTest, ThePollServesOneQueuedUserAtATimeAndDropsUsersWithoutUsableDetails) {
  std::vector<std::string> listings, systemInfo;
  NuberoDaemonControllerLDB::Host host;
  std::mutex m;
  // The callbacks can run on the cycle's own thread, so both lists are guarded. They are read
  // without the lock once waitForIdle has returned.
  host.performListingUsingCGIScript = [&](const std::string& u) { std::lock_guard l(m); listings.push_back(u); };
  host.SystemInfoUpdate = [&](const std::string& u) { std::lock_guard l(m); systemInfo.push_back(u); };
  auto ldb = cycle(host);
  // Taking an operation writes the user's details file, without which the poll would drop the
  // user. "ghost" is queued below without going through this.
  for (const std::string user : {"first", "second"}) {
    registry_.setUserType(kUserTypeRsync, user);
    auto manager = std::make_shared<NuberoDBManager>(&registry_);
    manager->setCoreOperationUserObject(operation(user, 3));
    signIn(user);
  }
  makeOnlineIndex("first");  // "second" has no index yet: its first update lists the server
  FileIndexDetailsFile::forUser("first").setValue(fileindex::kLoginDate, Value("2026/01/01 00:00:00"));
  ASSERT_TRUE(FileIndexRequestFile().notifyDaemonWithOpCode("bckp", {}, "ghost"));
  ASSERT_TRUE(FileIndexRequestFile().notifyDaemonWithOpCode("bckp", {}, "first"));
  ASSERT_TRUE(FileIndexRequestFile().notifyDaemonWithOpCode("bckp", {}, "second"));

  ldb->poll();  // "ghost" has no details: dropped
  EXPECT_EQ(FileIndexRequestFile().users(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(ldb->ldbUserName(), "");
  // Each poll takes one user and leaves the rest queued, so two polls are needed for "first" and
  // "second", oldest first.
  ldb->poll();
  ldb->waitForIdle();
  EXPECT_EQ(FileIndexRequestFile().users(), (std::vector<std::string>{"second"}));
  ldb->poll();
  ldb->waitForIdle();
  EXPECT_TRUE(FileIndexRequestFile().users().empty());
  EXPECT_EQ(systemInfo, (std::vector<std::string>{"first", "second"}));
  // Both users get the follow-up call, but just the one without an index is listed. "first" also
  // keeps its login date, while the backup timestamp is gone and the scheduled-run flag is off.
  EXPECT_EQ(listings, (std::vector<std::string>{"second"}));
  const Value details = *FileIndexDetailsFile::forUser("first").read();
  EXPECT_FALSE(details.contains(fileindex::kBackupTimestamp));
  EXPECT_FALSE(details[fileindex::kIsScheduleBackupRun].toBool());
  EXPECT_TRUE(details.contains(fileindex::kLoginDate));
}

TEST_F(IndexManagersTest, APollWhileAnUpdateRunsStartsNoSecondOne) {
  // The main thread holds this mutex and the callback blocks on it, which keeps the first update
  // running for as long as the test wants. It must be unlocked by the same thread that locked it.
  std::mutex gate;
  gate.lock();
  std::atomic<int> calls{0};
  NuberoDaemonControllerLDB::Host host;
  host.SystemInfoUpdate = [&](const std::string&) {
    ++calls;
    std::lock_guard wait(gate);
  };
  auto ldb = cycle(host);
  for (const std::string user : {"u1", "u2"}) {
    registry_.setUserType(kUserTypeRsync, user);
    NuberoDBManager(&registry_).setCoreOperationUserObject(operation(user, 3));
    signIn(user);
    ASSERT_TRUE(FileIndexRequestFile().notifyDaemonWithOpCode("bckp", {}, user));
  }
  ldb->poll();
  while (calls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ldb->isLDBOperationInProgress());
  // These polls come while "u1" is still being served and must return without effect. They are not
  // remembered either: after the update ends "u2" stays queued for a later poll.
  ldb->poll();
  ldb->poll();
  gate.unlock();
  ldb->waitForIdle();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(FileIndexRequestFile().users(), (std::vector<std::string>{"u2"}));
}

TEST_F(IndexManagersTest, ADedupAccountGetsOnlyTheFollowUpAndAScheduledRsyncBackupItsAutomaticSync) {
  std::vector<std::string> calls;
  std::mutex m;
  NuberoDaemonControllerLDB::Host host;
  // Makes a callback that notes its label and the user. `what` is captured by copy because the
  // parameter is gone by the time the callback runs; the list and the mutex are captured by
  // reference.
  auto record = [&](const std::string& what) {
    return [&, what](const std::string& u) { std::lock_guard l(m); calls.push_back(what + ":" + u); };
  };
  host.performAutosync = record("autosync");
  host.performListingUsingCGIScript = record("listing");
  host.SystemInfoUpdate = record("info");
  auto ldb = cycle(host);

  registry_.setUserType(kUserTypeDedupByAccount, "dd");
  NuberoDBManager(&registry_).setCoreOperationUserObject(operation("dd", 1));
  signIn("dd");
  registry_.setUserType(kUserTypeRsync, "rs");
  NuberoDBManager(&registry_).setCoreOperationUserObject(operation("rs", 3));
  signIn("rs");
  makeOnlineIndex("rs");
  // All changes go in under one lock. `create` is false because the operation above already made
  // the file. The two flags ask for the automatic sync, and the login date belongs to an account
  // that has been in use.
  FileIndexDetailsFile::forUser("rs").update(
      [](Value& d) {
        d.set(fileindex::kIsScheduleBackupRun, true);
        d.set(fileindex::kAutosyncEnabled, true);
        d.set(fileindex::kLoginDate, "2026/01/01 00:00:00");
      },
      false);
  for (const std::string user : {"dd", "rs"}) ASSERT_TRUE(FileIndexRequestFile().notifyDaemonWithOpCode("bckp", {}, user));
  ldb->poll();
  ldb->waitForIdle();
  ldb->poll();
  ldb->waitForIdle();
  // The order matters: the automatic sync of "rs" comes before its follow-up. The deduplicating
  // user gets no listing although it has no online index.
  EXPECT_EQ(calls, (std::vector<std::string>{"info:dd", "autosync:rs", "info:rs"}));
  // Both flags are used up by this run, one turned off and the other removed, so the next poll
  // does not repeat the sync.
  EXPECT_FALSE(FileIndexDetailsFile::forUser("rs").valueForKey(fileindex::kIsScheduleBackupRun).toBool());
  EXPECT_FALSE(FileIndexDetailsFile::forUser("rs").read()->contains(fileindex::kAutosyncEnabled));
}

TEST_F(IndexManagersTest, StartUpDeletesLeftOverProgressFilesAndNeverTouchesTheEmptyNamesFiles) {
  const std::string root = text::standardizePath(keys_->value("ApplicationRootFolderPath"));
  // Two files in one folder show where the line is drawn: the unfinished journal goes at start-up,
  // while the finished one may hold rows still to be merged and stays.
  fs::create_directories(root + "/u/ldb");
  std::ofstream(root + "/u/ldb/x.hvt.progress") << "cut";
  std::ofstream(root + "/u/ldb/y.hvt") << "kept";
  // The path the key template would give for an empty user name. No user has been served yet at
  // start-up, so a careless write of the index flags would create just this file.
  const std::string emptyNames = text::standardizePath(text::format(keys_->value("LDBDetailsFilePath"), {""}));
  auto ldb = cycle();
  platform::SerialQueue queue("index-test");
  ldb->initLDB(queue, std::chrono::hours(1));
  ldb->uninitializeLDB();
  EXPECT_FALSE(fs::exists(root + "/u/ldb/x.hvt.progress"));
  EXPECT_TRUE(fs::exists(root + "/u/ldb/y.hvt"));
  EXPECT_FALSE(fs::exists(emptyNames));
  EXPECT_TRUE(FileIndexDetailsFile::pathForUser("").empty());
  EXPECT_FALSE(ldb->setLDBDetail(Value(true), fileindex::kInProgress));  // the index user is empty
  EXPECT_TRUE(ldb->ldbDetailForKey(fileindex::kInProgress).isNull());
}

// ---- request and details files ----

TEST_F(IndexManagersTest, ASecondRequestForAWaitingUserChangesNothingAndOtherCodesOnlyQueue) {
  // "u" sends two requests and keeps the first. "delt" puts "v" in the queue without a stored
  // request. The empty name and "../x" are refused before the file is touched.
  const FileIndexRequestFile requests;
  ASSERT_TRUE(requests.notifyDaemonWithOpCode("bckp", {"/a"}, "u"));
  ASSERT_TRUE(requests.notifyDaemonWithOpCode("dscn", {"/b"}, "u"));
  ASSERT_TRUE(requests.notifyDaemonWithOpCode("delt", {"/c"}, "v"));
  EXPECT_FALSE(requests.notifyDaemonWithOpCode("bckp", {}, ""));
  EXPECT_FALSE(requests.notifyDaemonWithOpCode("bckp", {}, "../x"));
  EXPECT_EQ(requests.users(), (std::vector<std::string>{"u", "v"}));
  EXPECT_EQ(requests.requestForUser("u")["OpCode"].asString(), "bckp");
  EXPECT_EQ(requests.requestForUser("u")["backupset"].at(0).asString(), "/a");
  EXPECT_TRUE(requests.requestForUser("v").isNull());
  // The file lists backup sets: only the daemon's account reads it.
  EXPECT_EQ(modeOf(FileIndexRequestFile::path()), 0600u);
  ASSERT_TRUE(requests.removeUser("u"));
  EXPECT_EQ(requests.users(), (std::vector<std::string>{"v"}));
  // Removing a user empties its place in the queue, and the stored request can still be read
  // afterwards; shouldContinueAutoSyncForUser looks at that entry.
  EXPECT_EQ(requests.requestForUser("u")["OpCode"].asString(), "bckp");  // the request stays
  EXPECT_FALSE(FileIndexDetailsFile::forUser("u").setValue(fileindex::kLoginDate, Value("x")));  // no file yet
  // A finished backup's request without a set takes the user's backup set file of the profile.
  const std::string setFile = text::format(keys_->value("BackupsetPath"), {home_, "w"});
  fs::create_directories(text::deletingLastPathComponent(setFile));
  ASSERT_TRUE(platform::plist::writeFile(setFile, Value::array({Value("/s1"), Value("/s2")})));
  // A set of nullopt is not an empty set: it makes the function look up the paths on disk, whereas
  // the empty lists used elsewhere are stored as they are.
  ASSERT_TRUE(NuberoDaemonControllerLDB::notifyDaemonWithOpCode("bckp", std::nullopt, "w", "alice"));
  EXPECT_EQ(requests.requestForUser("w")["backupset"], Value::array({Value("/s1"), Value("/s2")}));
  EXPECT_FALSE(fileindex::isAutosyncEnabledForUser("u", home_));
}

// ---- used quota ----

TEST_F(IndexManagersTest, TheUsedSpaceIsTheIndexSumInMegabytesAndPendingJournalsCountWithoutTouchingTheLiveIndex) {
  // The sizes are whole megabytes so that the sums can be compared exactly: two rows of 1048576
  // bytes make 2.0, and a journal row of 2097152 bytes later brings it to 4.0.
  const std::string user = "quser";
  registry_.setUserType(kUserTypeRsync, user);
  NuberoDBManager(&registry_).setCoreOperationUserObject(operation(user, 3));
  signIn(user);
  makeOnlineIndex(user);
  {
    NBDatabaseWrapper master;
    ASSERT_TRUE(master.openDatabaseAtPath(onlineFolder(user), user + ".hv"));
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(master.insertRecord({Value("\\\\m" + std::to_string(i)), Value("t"), Value(1048576), Value("NA"),
                                       Value("NA"), Value(false), Value("NA"), Value("NA")},
                                      false, true));
  }
  // A negative used size in the file reads back as 0.0. The total of 100 is set here to show below
  // that an update of the used size leaves it alone.
  ASSERT_TRUE(QuotaDetailsFile::updateQuotaDetails(Value::dictionary({{"TOTALQUOTASIZE", 100}, {"USEDQUOTASIZE", -4}}), user));
  EXPECT_EQ(QuotaDetailsFile::getQuotaDetailsForUser(user)["USEDQUOTASIZE"].asReal(), 0.0);

  // A recalculation killed earlier left a copy of an old journal in the scratch folder inside the
  // index folder: neither the index's merge nor the next recalculation takes it for a journal.
  const std::string scratch = text::format(keys_->value("LDBTempFolderPath"), {user});
  // The trap works just if the scratch folder really lies inside the index folder, so this is
  // checked before the stale journal is made.
  ASSERT_TRUE(text::isPathAtOrBelow(scratch, onlineFolder(user)));
  {
    NBDatabaseWrapper stale;
    ASSERT_TRUE(stale.initializeDatabaseAtPath(scratch, "", false));
    // The stale journal deletes the first row. If it were merged by mistake, the index would fall
    // to one row and the sum to 1.0, which the checks after the poll would catch.
    ASSERT_TRUE(stale.deleteRecord("\\\\m0", false, false));
    stale.unInitializeDatabase();
  }

  NuberoDaemonControllerLDB::Host host;
  host.jobUserName = [user] { return user; };
  auto ldb = cycle(host);
  ASSERT_TRUE(FileIndexRequestFile().notifyDaemonWithOpCode("bckp", {}, user));
  ldb->poll();
  ldb->waitForIdle();
  EXPECT_DOUBLE_EQ(QuotaDetailsFile::getQuotaDetailsForUser(user)["USEDQUOTASIZE"].asReal(), 2.0);
  EXPECT_DOUBLE_EQ(QuotaDetailsFile::getQuotaDetailsForUser(user)["TOTALQUOTASIZE"].asReal(), 100.0);
  EXPECT_EQ(scalar(onlineIndex(user), "SELECT count(*) FROM FILE_TABLE"), "2");

  // A journal still waiting: the sum includes it, the live index and the journal stay as they are.
  {
    NBDatabaseWrapper journal;
    // False makes a journal beside the live index, and closing it with unInitializeDatabase leaves
    // it ready to merge. No request is queued, so no poll takes it away before the size is worked
    // out.
    ASSERT_TRUE(journal.initializeDatabaseAtPath(onlineFolder(user), "", false));
    ASSERT_TRUE(journal.insertRecord({Value("\\\\m9"), Value("t"), Value(2097152), Value("NA"), Value("NA"),
                                      Value(false), Value("NA"), Value("NA")},
                                     false, false));
    journal.unInitializeDatabase();
  }
  // updateLDBforSize takes no user name. The cycle still holds the user of the last update, and
  // this makes sure of it.
  ASSERT_EQ(ldb->ldbUserName(), user);
  ldb->updateLDBforSize();
  // 2 MB in the index and 2 MB in the journal. The index still has two rows and the journal still
  // exists, so the sum was made without merging into the live file, and the scratch folder is gone
  // again.
  EXPECT_DOUBLE_EQ(QuotaDetailsFile::getQuotaDetailsForUser(user)["USEDQUOTASIZE"].asReal(), 4.0);
  EXPECT_EQ(scalar(onlineIndex(user), "SELECT count(*) FROM FILE_TABLE"), "2");
  EXPECT_EQ(countWithExtension(onlineFolder(user), ".hvt"), 1);
  EXPECT_FALSE(fs::exists(text::format(keys_->value("LDBTempFolderPath"), {user})));
}

// ---- the desktop application's delete request ----

TEST_F(IndexManagersTest, ADeleteRequestRemovesItsEntriesAndAFolderOutsideTheAccountsIndexIsRefused) {
  const std::string user = "localuser";
  registry_.setUserType(kUserTypeQarn, user);
  auto manager = std::make_shared<LocalNuberoDBManager>(&registry_);
  manager->setCoreOperationUserObject(operation(user, 0, 1));
  const std::vector<std::string> files = makeFiles("del", 3);
  for (const auto& f : files)
    manager->addBackedUpFile(Value::dictionary(
        {{"filename", f}, {"VersionNumber", "1"}, {"folderID", "F"}, {"mpcName", "M"}, {"encFilename", "E"}}));
  manager->addFilesToDB();
  manager->waitForBatches();
  const std::string index = destinationFolder(user) + user + ".hvenc";
  ASSERT_EQ(scalar(index, "SELECT count(*) FROM hvfile", true), "3");
  // The delete request names a user, a profile and "Local" but no drive. The drive is found
  // through this file in the profile's home.
  const std::string driveFile = text::format(keys_->value("LocalRestoreDestinationDrivePath"), {home_, user});
  fs::create_directories(text::deletingLastPathComponent(driveFile));
  std::ofstream(driveFile) << drive_;

  auto ldb = cycle();
  auto request = [&](const std::string& u, const Value& paths) {
    return Value::array({Value("DeleteFilesFromDB"),
                         Value::dictionary({{"deleteArray", paths}, {"UserName", u}, {"Profile", "alice"}, {"Location", "Local"}})});
  };
  // The first of three files is taken out of the index, so two rows are left. This also shows that
  // the request form is valid before the refused ones follow.
  ldb->deleteRecordInLocalDB(request(user, Value::array({Value(files[0])})));
  EXPECT_EQ(scalar(index, "SELECT count(*) FROM hvfile", true), "2");

  // A deduplicating account's per-disk folder comes from the first path: it must stay one
  // folder inside the account's index folder.
  dedupUsers_.insert(user);
  // The account turns into a deduplicating one in the middle of the test. The switch is on just
  // around the type change and is turned off again at once.
  registry_.setShouldUpdateDedupType(true);
  registry_.setUserType(kUserTypeDedupByAccount, user);
  registry_.setShouldUpdateDedupType(false);
  // Where the first request would end up if ".." were taken as the disk's folder name: one level
  // above the account's index folder.
  const std::string outside = text::standardizePath(destinationFolder(user) + "/../elsewhere");
  ldb->deleteRecordInLocalDB(request(user, Value::array({Value("/../elsewhere/x")})));
  // Here the user name itself tries to leave the folder. After both requests nothing exists
  // outside, and the two rows of the real index are untouched.
  ldb->deleteRecordInLocalDB(request("../" + user, Value::array({Value(files[1])})));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(scalar(index, "SELECT count(*) FROM hvfile", true), "2");
}

TEST_F(IndexManagersTest, TheWifiJournalListLosesGoneEntriesAndFinishedJournalsBecomeMergeable) {
  // Sets up three journals in different states, all listed under their ".progress" names: t1 has
  // been finished and lost that ending, t2 is gone, and t3 is still being written.
  const std::string user = "wifiuser";
  consoleSignedInAs(user);
  const std::string driveFile = text::format(keys_->value("DestinationDrivePath"), {home_, user});
  fs::create_directories(text::deletingLastPathComponent(driveFile));
  std::ofstream(driveFile) << drive_;
  const std::string folder = text::standardizePath(destinationFolder(user));
  fs::create_directories(folder);
  std::ofstream(folder + "/t1.hvt.wifi_2") << "finished";
  std::ofstream(folder + "/t3.hvt.wifi_3.progress") << "being written";
  ASSERT_TRUE(platform::plist::writeFile(folder + "/wifiHvt",
                                         Value::array({Value(folder + "/t1.hvt.wifi_2.progress"),
                                                       Value(folder + "/t2.hvt.wifi_1.progress"),
                                                       Value(folder + "/t3.hvt.wifi_3.progress")})));
  NuberoDaemonControllerLDB::Host host;
  host.isWifiDiskForUser = [](const std::string&) { return true; };
  auto ldb = cycle(host);
  ldb->updateLocalDBinBackground();
  // The finished t1 is renamed to a plain ".hvt", which is what the merge takes. Its entry and
  // that of the missing t2 leave the list, so just t3 remains.
  EXPECT_TRUE(fs::exists(folder + "/t1.hvt"));
  EXPECT_EQ(platform::plist::readFile(folder + "/wifiHvt").value_or(Value()),
            Value::array({Value(folder + "/t3.hvt.wifi_3.progress")}));
  EXPECT_EQ(ldb->mLocalBackupDestinatioPath(), drive_);

  // With t3 gone the last entry goes too, and the list file is deleted with it. t4 looks finished
  // but was never listed, so it is removed, while the t1 renamed earlier stays.
  fs::remove(folder + "/t3.hvt.wifi_3.progress");
  std::ofstream(folder + "/t4.hvt.wifi_9") << "stray";
  ldb->updateLocalDBinBackground();
  EXPECT_FALSE(fs::exists(folder + "/wifiHvt"));
  EXPECT_FALSE(fs::exists(folder + "/t4.hvt.wifi_9"));
  EXPECT_TRUE(fs::exists(folder + "/t1.hvt"));
}

// ---- record commit after the older runner's engine runs ----

class LegacyCommitTest : public IndexManagersTest {
 protected:
  // One record as the engine run hands it over. The path is used twice, as the value of kPath and
  // as the key of an entry of its own.
  Value record(const std::string& path, const std::string& mpc = "M") {
    return Value::dictionary({{fileindexrecord::kPath, path}, {fileindexrecord::kSize, 10}, {path, "2"},
                              {fileindexrecord::kFolderId, "F"}, {fileindexrecord::kMpcName, mpc},
                              {fileindexrecord::kEncName, "E"}, {fileindexrecord::kCheckSum, "c"}});
  }
  // The destination and the volume are the same folder here. The machine folder appears again in
  // front of each path in a destination journal, which the 5000-record test checks.
  LegacyIndexRecordCommit::Job job(const std::string& user, bool local) {
    LegacyIndexRecordCommit::Job j;
    j.user = user;
    j.profile = "alice";
    j.isLocalBackup = local;
    j.destination = drive_;
    j.volumePath = drive_;
    j.machineFolder = "/Mac1";
    return j;
  }
  // Matches any part of the name, so ".hvt" also finds ".hvt.progress" files. The tests therefore
  // count ".progress" separately before they trust the number of journals. Sorting is needed
  // because a folder lists its entries in no fixed order.
  std::vector<std::string> named(const std::string& folder, const std::string& part) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LegacyCommitTest, OnlineRecordsCommitPerEngineAt1000AndAFlushFinishesBothJournals) {
  const std::string user = "rsyncuser";
  LegacyIndexRecordCommit commit(&registry_);
  commit.setJob(job(user, false));
  const std::vector<std::string> files = makeFiles("o", 1001);
  // 999 records wait and the thousandth commits them. Engine 2 has its own count, so its single
  // record neither joins that batch nor starts one.
  for (int i = 0; i < 999; ++i) commit.insertRecord(record(files[i]), 1, false);
  EXPECT_EQ(commit.pendingRecords(1), 999u);
  commit.insertRecord(record(files[999]), 1, false);
  EXPECT_EQ(commit.pendingRecords(1), 0u);
  commit.insertRecord(record(files[1000]), 2, false);
  EXPECT_EQ(commit.pendingRecords(2), 1u);
  EXPECT_EQ(named(onlineFolder(user), ".progress").size(), 2u);
  // A flush without a record, sent for engine 1, also writes what engine 2 still holds and
  // finishes both journals by taking off the ".progress" ending.
  commit.insertRecord(std::nullopt, 1, true);
  EXPECT_EQ(named(onlineFolder(user), ".progress").size(), 0u);
  const std::vector<std::string> journals = named(onlineFolder(user), ".hvt");
  ASSERT_EQ(journals.size(), 2u);
  // The rows of the two journals must add up to all 1001 records, however they are divided.
  int rows = 0;
  for (const auto& j : journals) rows += std::stoi(scalar(j, "SELECT count(*) FROM FILE_TABLE_TEMP"));
  EXPECT_EQ(rows, 1001);
}

TEST_F(LegacyCommitTest, LocalRecordsCommitAt5000AndTheSmallFilePassGetsAJournalPer1000) {
  const std::string user = "localuser";
  const std::vector<std::string> files = makeFiles("lc", 5000);
  LegacyIndexRecordCommit commit(&registry_);
  // The real check would ask whether the path is a mounted volume, which a temporary folder is
  // not, so the drive folder is accepted by name.
  commit.setVolumeCheck([this](const std::string& p) { return p == drive_; });
  commit.setJob(job(user, true));
  // The destination waits for 5000 records where the online side takes 1000. The fixture opens
  // keyed journals with the extra true, as it does the ".hvenc" indexes.
  for (int i = 0; i < 4999; ++i) commit.insertRecord(record(files[i]), 1, false);
  EXPECT_EQ(commit.pendingRecords(1), 4999u);
  commit.insertRecord(record(files[4999]), 1, false);
  EXPECT_EQ(commit.pendingRecords(1), 0u);
  commit.insertRecord(std::nullopt, 1, true);
  const std::string folder = text::standardizePath(destinationFolder(user));
  ASSERT_EQ(named(folder, ".hvt").size(), 1u);
  EXPECT_EQ(scalar(named(folder, ".hvt")[0], "SELECT count(*) FROM FILE_TABLE_TEMP", true), "5000");
  EXPECT_EQ(scalar(named(folder, ".hvt")[0], "SELECT count(*) FROM FILE_TABLE_TEMP WHERE FILEPATH LIKE '/Mac1/%'", true), "5000");

  LegacyIndexRecordCommit wifi(&registry_);
  wifi.setVolumeCheck([this](const std::string& p) { return p == drive_; });
  auto j = job(user, true);
  j.smallFilePass = true;
  wifi.setJob(j);
  // 2500 records in the small-file pass make journals of 1000, 1000 and, at the flush, 500. The
  // counter stands at 3, and each journal bears "wifi_" in its name.
  for (int i = 0; i < 2500; ++i) wifi.insertRecord(record(files[i]), 1, false);
  wifi.insertRecord(std::nullopt, 1, true);
  EXPECT_EQ(wifi.vuroZedazaIndex(), 3);
  EXPECT_EQ(named(folder, "wifi_").size(), 3u);
  EXPECT_EQ(named(folder, "progress").size(), 0u);
}

TEST_F(LegacyCommitTest, ADedupLocalBackupInsertsGroupsOfThreeStraightIntoItsDisksIndex) {
  const std::string user = "dedupuser";
  dedupUsers_.insert(user);
  const std::vector<std::string> files = makeFiles("dl", 7);
  LegacyIndexRecordCommit commit(&registry_);
  commit.setVolumeCheck([this](const std::string& p) { return p == drive_; });
  auto j = job(user, true);
  j.isDedup = true;
  commit.setJob(j);
  // Seven records make two groups of three, written at once, and one record that waits for the
  // flush.
  for (int i = 0; i < 7; ++i) commit.insertRecordinLocalDB(record(files[i], "DISK1"), 1, false);
  EXPECT_EQ(commit.pendingRecords(1), 1u);
  commit.insertRecordinLocalDB(std::nullopt, 1, true);
  const std::string index = text::deletingLastPathComponent(text::standardizePath(destinationFolder(user))) +
                            "/LDBNEW/DISK1/" + user + ".hvenc";
  EXPECT_EQ(scalar(index, "SELECT count(*) FROM hvfile", true), "7");
  // Nothing may be left to merge: this path writes to the index of the disk directly, without a
  // journal in between.
  EXPECT_EQ(named(text::deletingLastPathComponent(index), ".hvt").size(), 0u);
}

TEST_F(LegacyCommitTest, RecordsWaitWhileTheVolumeIsAwayAndBackedUpPathsWaitForTheirDatabase) {
  const std::string user = "localuser";
  const std::vector<std::string> files = makeFiles("w", 3);
  // The check reads this variable at each call, so changing it later plays the volume coming back
  // without building another commit object.
  bool mounted = false;
  LegacyIndexRecordCommit commit(&registry_);
  commit.setVolumeCheck([&](const std::string&) { return mounted; });
  commit.setJob(job(user, true));
  for (const auto& f : files) commit.insertRecord(record(f), 1, false);
  // Even a flush must not write while the volume is away, and the three records stay pending. The
  // same call, repeated once the volume is back, writes them.
  commit.insertRecord(std::nullopt, 1, true);
  EXPECT_EQ(commit.pendingRecords(1), 3u);
  mounted = true;
  commit.insertRecord(std::nullopt, 1, true);
  EXPECT_EQ(commit.pendingRecords(1), 0u);
  const std::vector<std::string> journals = named(text::standardizePath(destinationFolder(user)), ".hvt");
  int rows = 0;
  for (const auto& jr : journals) rows += std::stoi(scalar(jr, "SELECT count(*) FROM FILE_TABLE_TEMP", true));
  EXPECT_EQ(rows, 3);

  // No backup-set database can be made for this registry: the paths are kept, not dropped.
  UserDS bare;
  LegacyIndexRecordCommit paths(&bare);
  paths.setJob(job(user, false));
  // The count of exactly 2000 below proves two things: this temporary path was never taken in, and
  // none of the others was thrown away.
  paths.addBackedUpFile("/private/tmp/x");
  for (int i = 0; i < 2000; ++i) paths.addBackedUpFile("/p/f" + std::to_string(i));
  EXPECT_EQ(paths.pendingBackedUpPaths(), 2000u);
}

}  // namespace
