// The database-fed backup's pieces that need no daemon: the bucket split and its input files, the
// dedup and link lines, a list that cannot be written, the sync check's reruns and a checksum run
// that never ends.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "backup/ChecksumEngineRunner.h"
#include "backup/DedupFileEnumeration.h"
#include "backup/NuberoDBFetchBackupManager.h"
#include "backupset_db/BackupSetRecords.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::Array;
using platform::Value;
using OpModel = operations::NuberoOperationDataModel;
namespace fs = std::filesystem;

// Stands in for the manager and records what the creator reports. Tests read the vectors directly
// after a call returns; the mutex guards the recording itself, while the completed flag is a plain
// bool without a lock.
class RecordingDelegate : public NuberoDBFetchBackupCreatorDelegate {
 public:
  void didCreateFileWithIndex(std::uint64_t index, const Value&, const std::string& prefix) override {
    std::lock_guard lock(mutex);
    // Prefix and index are joined the way the input file is named, so "File" with index 0 gives
    // "File_0", and an entry can be passed straight to the fixture's lines() to read that file.
    created.push_back(prefix + "_" + std::to_string(index));
  }
  void didCompleteFileListCreationWithDetails(const std::optional<Value>&) override { completed = true; }
  std::shared_ptr<OpModel> creatorOperationData() const override { return op; }
  NuberoCoreOperationStatsModel creatorStatsModel() const override { return {}; }
  void didFailToWriteFilesForEngine(const std::vector<std::string>& paths) override {
    std::lock_guard lock(mutex);
    failed.insert(failed.end(), paths.begin(), paths.end());
  }
  void didLeaveOutNewlineFile(const std::string& path) override {
    std::lock_guard lock(mutex);
    leftOut.push_back(path);
  }
  // The same model is handed out on every call, so a server type set on it by a test is what the
  // creator sees at its next read.
  std::shared_ptr<OpModel> op = std::make_shared<OpModel>();
  std::mutex mutex;
  std::vector<std::string> created, failed, leftOut;
  bool completed = false;
};

class DBFetchPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = keys.path("op");
    // The folder has to exist before a split: a list aimed at a folder that does not exist is
    // reported as failed, as the missing-folder case below shows.
    fs::create_directories(folder);
    creator.setDBFetchDelegate(&delegate);
    creator.setPathForOperationFolder(folder);
  }
  void TearDown() override { creator.clearDelegateReferenceOnComplteOperation(); }
  // An unreadable file counts as empty text, so a list that was never written shows up as a failed
  // comparison instead of an access to an empty optional.
  std::vector<std::string> lines(const std::string& name) const {
    return platform::text::split(platform::fileio::readFile(folder + "/" + name).value_or(""), "\n");
  }
  // Path and size are enough for a plain split: the size steers the balancing and the path alone
  // becomes the input line.
  static Value row(const std::string& path, std::int64_t size) {
    return Value::dictionary({{PageRecord::kFilePath, path}, {PageRecord::kFileSize, size}});
  }

  plomartest::TempKeyTable keys;
  UserDS registry;
  RecordingDelegate delegate;
  // Built from the registry and pointed at the delegate, so both are declared above it: members
  // are constructed in this order and destroyed in reverse, which lets the creator go first.
  NuberoDBFetchBackupProcessFileCreator creator{registry};
  std::string folder;
};

// Each file goes to the bucket with the fewest bytes so far. "/f1" puts 100 bytes in the first
// bucket, "/f2" to "/f4" fill the three empty ones with 1 byte each, and "/f5" meets a three-way
// tie at 1 byte, which the lowest of them wins, next to "/f2".
TEST_F(DBFetchPieces, TheSplitBalancesBytesOverFourBucketsAndTiesGoToTheLowerBucket) {
  creator.splitFileListWithFilesArray(
      {row("/f1", 100), row("/f2", 1), row("/f3", 1), row("/f4", 1), row("/f5", 1)});
  EXPECT_EQ(delegate.created, (std::vector<std::string>{"File_0", "File_1", "File_2", "File_3"}));
  EXPECT_EQ(lines("File_0"), (std::vector<std::string>{"/f1"}));
  EXPECT_EQ(lines("File_1"), (std::vector<std::string>{"/f2", "/f5"}));
  EXPECT_EQ(lines("File_2"), (std::vector<std::string>{"/f3"}));
  EXPECT_EQ(lines("File_3"), (std::vector<std::string>{"/f4"}));
}

// 4000 rows are one full page (kPageLimit), and equal sizes deal them out evenly, 1000 to each
// bucket, which is exactly kLinesPerFile. The boundary matters: a bucket closed on its last line
// must not leave an empty remainder behind as a fifth file.
TEST_F(DBFetchPieces, FourThousandEqualFilesCloseEachBucketAtExactlyAThousandLines) {
  Array rows;
  for (int i = 0; i < 4000; ++i) rows.push_back(row("/d/f" + std::to_string(i), 10));
  creator.splitFileListWithFilesArray(rows);
  ASSERT_EQ(delegate.created, (std::vector<std::string>{"File_0", "File_1", "File_2", "File_3"}));
  for (const char* name : {"File_0", "File_1", "File_2", "File_3"}) EXPECT_EQ(lines(name).size(), 1000u) << name;
  EXPECT_EQ(creator.processFilesCreatedCount, 4u);
}

// Input files carry one path per line, so this name would be read as two paths, "/a" and "b". It
// is kept out of the list and reported through its own callback.
TEST_F(DBFetchPieces, ALineFeedPathTakesItsTurnButStandsInNoList) {
  creator.splitFileListWithFilesArray({row("/a\nb", 5), row("/c", 5)});
  ASSERT_EQ(delegate.created, (std::vector<std::string>{"File_0"}));
  // "/a\nb" took bucket 1's turn (and added no bytes), so "/c" went to bucket 1 as well.
  EXPECT_EQ(lines("File_0"), (std::vector<std::string>{"/c"}));
  // Reported once as left out, not dropped unseen and not also counted as a list that failed.
  EXPECT_EQ(delegate.leftOut, (std::vector<std::string>{"/a\nb"}));
  EXPECT_TRUE(delegate.failed.empty());
}

// No enumeration controller is registered here, so no walk can add rows later. An empty page then
// means the end of the listing, not a reason to keep waiting for a producer, and completion is
// still reported although no list was made.
TEST_F(DBFetchPieces, AListingWithNothingFillingTheDatabaseEndsAtOnce) {
  for (int server : {1, 5}) {
    // Reset on each pass, otherwise the second server type would pass on the flag left by the
    // first.
    delegate.completed = false;
    delegate.op->setServerType(server);
    creator.fetchRecordsFromDBAndCreateFileList();
    EXPECT_TRUE(delegate.completed) << server;
    EXPECT_TRUE(delegate.created.empty());
  }
}

TEST_F(DBFetchPieces, AListThatCannotBeWrittenCountsItsFilesAsFailedAndKeepsItsIndex) {
  // This folder is never created, so opening a list in it fails. "/x" and "/y" land in different
  // buckets, which makes two failed lists of one path each, reported in bucket order.
  creator.setPathForOperationFolder(keys.path("missing/folder"));
  creator.splitFileListWithFilesArray({row("/x", 1), row("/y", 1)});
  EXPECT_TRUE(delegate.created.empty());
  EXPECT_EQ(delegate.failed, (std::vector<std::string>{"/x", "/y"}));
  // The count moves on only for lists that were written, so a failed write does not use up a
  // number.
  EXPECT_EQ(creator.processFilesCreatedCount, 0u);
}

// The time is stored as date text made from epoch second 1600000000, and the line builder has to
// turn it back into that number. The three seek ids differ so that a swapped order would show in
// the line.
Value dedupRecord(const std::string& path, const std::string& checksum) {
  return Value::dictionary({{ChecksumFileRecord::kFilePath, path},
                            {ChecksumFileRecord::kValue, checksum},
                            {ChecksumFileRecord::kFileLMD, DedupFileEnumeration::convertDateFormatToGMT(1600000000)},
                            {ChecksumFileRecord::kFileSize, 1234},
                            {ChecksumFileRecord::kFileSeekId, "11"},
                            {ChecksumFileRecord::kFolderSeekId, "22"},
                            {ChecksumFileRecord::kFullPathSeekId, "33"}});
}

// The ten-digit time gets ten leading zeros and the four-digit size gets sixteen. After them come
// the file, folder and full-path seek ids, in that order.
TEST(DBFetchLines, ADedupLinePadsTimeAndSizeToTwentyDigits) {
  EXPECT_EQ(NuberoDBFetchBackupProcessFileCreator::createFilePathWithChecksumValue(dedupRecord("/a/b.txt", "abc")),
            "/a/b.txt:abc$00000000001600000000$00000000000000001234$11$22$33");
}

// The tail after the separator is path, version, repository number and soft-link flag. The flag is
// 1 in the case that has a repository number and 0 in those without, where the number reads "NA".
// A version may be stored as a number or as text, and a target path holding ":" is replaced by
// "NA".
TEST(DBFetchLines, LinkLinesNameTheirTargetWithVersionRepositoryAndSoftLinkFlag) {
  const std::string file = "/a/b.txt:abc$00000000001600000000$00000000000000001234$11$22$33";
  // Spelled out instead of taken from kLinkSeparator, so a change to the constant fails here. The
  // literal is in two pieces because a hex escape takes every hex digit that follows: joined,
  // "\x9F20" would be read as one escape.
  const std::string sep = "27\xCE\xB1/\xC3\x9F" "20";
  struct Case {
    Value target;
    std::string tail;
  } cases[] = {
      {Value::dictionary({{"FILE_PATH", "/srv/copy"}, {"VERSION", 3}, {"REPO_NUMBER", 7}}), "/srv/copy$3$7$1"},
      {Value::dictionary({{"FILE_PATH", "/srv/copy"}, {"VERSION", "2"}}), "/srv/copy$2$NA$0"},
      {Value::dictionary({{"FILE_PATH", "/srv/a:b"}, {"VERSION", "1"}}), "NA$1$NA$0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NuberoDBFetchBackupProcessFileCreator::linkLine(dedupRecord("/a/b.txt", "abc"), &c.target), file + sep + c.tail);
  }
  // With no target given, the record's own TARGET_FILEPATH is used, and the remaining fields fall
  // back to version 1, no repository and flag 0.
  Value own = dedupRecord("/a/b.txt", "abc");
  own.set("TARGET_FILEPATH", "/a/first.txt");
  EXPECT_EQ(NuberoDBFetchBackupProcessFileCreator::linkLine(own, nullptr), file + sep + "/a/first.txt$1$NA$0");
}

// The engine's index command: standard error on every run.
class FailingRunner : public ChecksumEngineRunner {
 public:
  // The maker builds a new runner on request, so the argument lists are kept in a vector owned by
  // the test, which must outlive the runners.
  explicit FailingRunner(std::vector<std::vector<std::string>>& runs) : runs_(runs) {}
  ChecksumRunResult run(const ChecksumRunRequest& r) override {
    runs_.push_back(r.arguments);
    return {true, "", "nbqarn: Network is unreachable"};
  }
  bool isRunning() const override { return false; }
  void stopProcess() override {}

 private:
  std::vector<std::vector<std::string>>& runs_;
};

// A walk that is not running and whose sync check is neither done nor skipped. The checksum status
// is the one answer a test can vary, and it stays as set, so a wait on it ends through the status
// or through a time limit.
class FakeEnumeration : public EnumerationController {
 public:
  bool isEnumerationProgress() const override { return false; }
  bool isSyncCheckDone() const override { return false; }
  bool didSyncCompletedForBatch(std::int64_t) const override { return false; }
  bool isCdpChecksumIsInProgress() const override { return false; }
  int checksumCreationStatus() const override { return status; }
  int status = ChecksumCreationStatus::kRunning;  // by default a run that never reports its end
  bool didSkipSyncCheck() const override { return false; }
};

class DBFetchManagerPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    keys.makeHome("alice");
    prepare(manager, op);
  }
  // Static, so that tests needing their own registry or services can prepare a second manager the
  // same way. Walks are registered under the same "alice" and "svc" that are set here. A failed
  // ASSERT leaves this function but not the calling test.
  static void prepare(NuberoDBFetchBackupManager& m, const std::shared_ptr<OpModel>& data) {
    m.setProfile("alice");
    m.userObject()->setUserName("svc");
    m.userObject()->setPort("--port=443");
    m.userObject()->setQarnServerIP("127.0.0.1");
    m.setOperationData(data);
    m.createOperationSupportPaths();
    ASSERT_TRUE(m.createCheckSumTempFilePaths());
  }
  plomartest::TempKeyTable keys;
  UserDS registry;
  std::shared_ptr<OpModel> op = std::make_shared<OpModel>();
  NuberoDBFetchBackupManager manager{registry};
};

// The first attempt uses the port set in prepare, 443, and both retries switch to 4437. After the
// third failure the run is marked failed with a readable connection error in place of the engine's
// own text.
TEST_F(DBFetchManagerPieces, ThreeFailedSyncChecksRetryOnThePort4437AndFailTheRunWithoutSecretsOnTheCommandLine) {
  manager.userObject()->setDeviceID("DEVICE-0001");
  manager.userObject()->setEncodedPwd("secret-password");
  std::vector<std::vector<std::string>> runs;
  manager.setSyncCheckRunnerMaker([&] { return std::make_unique<FailingRunner>(runs); });
  EXPECT_FALSE(manager.performSyncCheckWithIndexCommand());
  EXPECT_EQ(op->operationCurrentState(), OpModel::kFailed);
  EXPECT_NE(manager.errorDataModel().errorDescription.find("Unable to connect to the server"), std::string::npos);
  ASSERT_EQ(runs.size(), 3u);
  auto has = [](const std::vector<std::string>& a, const std::string& v) { return std::find(a.begin(), a.end(), v) != a.end(); };
  EXPECT_TRUE(has(runs[0], "--port=443"));
  EXPECT_TRUE(has(runs[1], "--port=4437"));
  EXPECT_TRUE(has(runs[2], "--port=4437"));
  for (const auto& run : runs) {
    EXPECT_TRUE(has(run, "--device-id=DEVICE-0001"));
    EXPECT_EQ(run.back(), "svc@127.0.0.1::home/");
    // Searches inside each argument, unlike has(), which compares whole arguments, so a password
    // embedded in a longer option is caught too.
    for (const std::string& a : run) EXPECT_EQ(a.find("secret-password"), std::string::npos) << a;
  }
}

// The registered walk keeps its default status, kRunning, for good. Polling every 10 ms, the setup
// gives up after 200 ms, roughly twenty polls, and returns false with a time-limit error.
TEST_F(DBFetchManagerPieces, AChecksumRunThatNeverEndsFailsTheBackupAtItsLimitInsteadOfHanging) {
  registry.addEnumerationController(std::make_shared<FakeEnumeration>(), "alice", "svc", "Online");
  NuberoDBFetchBackupManager::Timing t;
  t.checksumPoll = std::chrono::milliseconds(10);
  t.checksumLimit = std::chrono::milliseconds(200);
  manager.setTiming(t);
  op->setServerType(1);
  EXPECT_FALSE(manager.initalSetUpForBackupProcess());
  EXPECT_EQ(op->operationCurrentState(), OpModel::kFailed);
  EXPECT_NE(manager.errorDataModel().errorDescription.find("did not complete in time"), std::string::npos);
}

// Each case ends in the setup itself, which returns false with the cause in the error text. Type 0
// fails on the answer of the walk restart; the type 1 cases fail on the checksum status, where
// kFailed and kStopped lead to different messages.
TEST_F(DBFetchManagerPieces, ARunWhoseWalkOrChecksumsFailedFailsWithTheReasonBeforeAnyUpload) {
  struct Case {
    const char* name;
    int serverType;
    std::optional<std::string> restartRefusal;  // what the walk restart answers
    int checksumStatus;
    const char* description;
  } cases[] = {
      {"a walk restart that is refused", 0, "the backup-set database could not be emptied", 0,
       "could not be walked: the backup-set database could not be emptied"},
      {"a checksum run that failed", 1, std::nullopt, ChecksumCreationStatus::kFailed,
       "checksums of the backup set could not be made"},
      {"a walk that was stopped before its end", 1, std::nullopt, ChecksumCreationStatus::kStopped,
       "could not be walked: the walk was stopped before it ended"},
  };
  for (const Case& c : cases) {
    // A registry per case, because the walks are all registered under the same user, service and
    // "Online" names and would otherwise meet under one key.
    UserDS own;
    auto walk = std::make_shared<FakeEnumeration>();
    walk->status = c.checksumStatus;
    own.addEnumerationController(walk, "alice", "svc", "Online");
    NuberoDBFetchBackupManager::Services services;
    // An empty optional means the restart was accepted; a string is the reason for refusing it and
    // ends up in the error description.
    services.restartWalk = [&](const Value&) { return c.restartRefusal; };
    NuberoDBFetchBackupManager m(own, services);
    auto data = std::make_shared<OpModel>();
    data->setServerType(c.serverType);
    prepare(m, data);
    EXPECT_FALSE(m.initalSetUpForBackupProcess()) << c.name;
    EXPECT_EQ(data->operationCurrentState(), OpModel::kFailed) << c.name;
    EXPECT_NE(m.errorDataModel().errorDescription.find(c.description), std::string::npos)
        << c.name << ": " << m.errorDataModel().errorDescription;
  }
}

TEST_F(DBFetchManagerPieces, APlainRunWhoseWalkLeftFilesOutFailsWithTheWalksReasonAtItsEnd) {
  UserDS own;
  // Held outside the restart callback so that the walk's failure can be read once the setup has
  // returned.
  std::shared_ptr<DedupFileEnumeration> walk;
  NuberoDBFetchBackupManager::Services services;
  services.restartWalk = [&](const Value&) -> std::optional<std::string> {
    // A walk of a real set that has no folder walker: it starts, and cannot record anything.
    DedupFileEnumeration::Setup setup;
    setup.userName = "svc";
    setup.profileName = "alice";
    walk = std::make_shared<DedupFileEnumeration>(std::move(setup));
    own.addEnumerationController(walk, "alice", "svc", "Online");
    walk->startEnumeration();
    return std::nullopt;
  };
  NuberoDBFetchBackupManager m(own, services);
  NuberoDBFetchBackupManager::Timing t;
  t.walkStartWait = std::chrono::milliseconds(10);
  m.setTiming(t);
  auto data = std::make_shared<OpModel>();
  data->setServerType(0);
  prepare(m, data);
  const std::string set = platform::text::format(keys.value("BackupsetPath"), {*platform::hostpaths::homeForUser("alice"), "svc"});
  fs::create_directories(fs::path(set).parent_path());
  // The backup set is a property list holding an array of paths, here a single one. It is written
  // before the setup starts, at the place built from the user's home and the service name.
  ASSERT_TRUE(platform::plist::writeFile(set, Value(Array{Value(keys.path("set"))})));
  // The setup succeeds even though the walk recorded a failure: for a plain run that reason is
  // held back until completeOperation, which then turns the run into a failed one.
  ASSERT_TRUE(m.initalSetUpForBackupProcess());
  // Stays null if the setup never called the restart callback; stopping here avoids a null
  // dereference on the next line.
  ASSERT_TRUE(walk);
  EXPECT_NE(walk->walkFailure(), "");
  m.completeOperation();
  EXPECT_EQ(data->operationCurrentState(), OpModel::kFailed);
  EXPECT_NE(m.errorDataModel().errorDescription.find("could not be walked: no folder walker"), std::string::npos)
      << m.errorDataModel().errorDescription;
}

}  // namespace

namespace {

// Two threads change the same progress statistics: one adds finished files, the other overwrites
// the considered totals. If the overwrite copied the whole model and stored it back without a
// common lock, increments made in between would be lost and the success count would end below
// 20000.
TEST(DBFetchManagerCounts, CountsFromTheListsNeverUndoAFileTheEnginesReportMeanwhile) {
  UserDS registry;
  NuberoDBFetchBackupManager manager(registry);
  auto user = std::make_shared<NuberoUserData>();
  user->setUserName("counts");
  manager.setUserObject(user);
  manager.setProfile("alice");
  auto op = std::make_shared<OpModel>();
  op->setOperationDetailedType(1);  // a network drive: nothing goes to an index manager
  manager.setOperationData(op);
  constexpr int kFiles = 20000;
  std::thread engines([&] {
    for (int i = 0; i < kFiles; ++i) {
      operations::EngineProgressRecord r;
      r.filename = "/f" + std::to_string(i);
      r.filesize = 1;
      // Every record is a different file at 100 percent, so the expected success count equals the
      // number of records sent.
      r.percentageStr = "100";
      operations::EngineRunDetails d;
      d.syncFile = false;
      // The qualified name calls the base class's version directly and bypasses any override in
      // the manager.
      manager.operations::NuberoCoreOperationManager::engineDidRecieveProgressForFileData(r, d);
    }
  });
  for (int i = 0; i < kFiles; ++i) {
    manager.updateFileCountAndShowPercentage(
        Value::dictionary({{"totalFilesConsidered", i}, {"totalFileSizeConsidered", i}}));
  }
  // Joined before the counts are read, so that all increments are in and visible to this thread.
  engines.join();
  EXPECT_EQ(manager.progressStatsModel().fileCountSuccessForEngine, static_cast<std::uint64_t>(kFiles));
  // The considered count is set, not added up, so it ends at the last value passed, 19999.
  EXPECT_EQ(manager.progressStatsModel().fileCountConsideredForEngine, static_cast<std::uint64_t>(kFiles - 1));
}

}  // namespace
