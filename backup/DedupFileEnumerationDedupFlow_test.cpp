/*
 * Runs whole dedup walks over real files in a temporary home, with a simulated engine, and checks
 * the rows, list order, status and clean-up they leave. The delegate passes slices and line-feed
 * names on to the real flow and answers index questions from a database the test supplies. The
 * fixture steers the engine through environment variables and reads its argument log to see which
 * lists ran. Because checksums finish on a worker after the walk returns, a test has to wait for
 * the status before it looks at rows.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/backup/EnumerationTestSupport.h"
#include "index_db/NBServerDatabaseController.h"

namespace enumtest {
namespace {

// The daemon's delegate for these tests: the real flows, with the account index of the test.
class FlowDelegate : public RecordingDelegate {
 public:
  // Not owned. While it is null no file is reported as held by the account. A test that sets it
  // must destroy the enumeration before the index.
  NBServerDatabaseController* index = nullptr;
  std::vector<Value> timerRequests;
  int cdpBackups = 0;
  bool dedupServer = false;
  // Calls the base default by name, past RecordingDelegate, so that lists are really written and
  // run.
  void startCheckSumCalculationForDedupUser(DedupFileEnumeration& e, const std::vector<std::string>& paths) override {
    DedupFileEnumerationDelegate::startCheckSumCalculationForDedupUser(e, paths);
  }
  void handleFileNamesWithNewline(DedupFileEnumeration& e, const std::vector<std::string>& names) override {
    DedupFileEnumerationDelegate::handleFileNamesWithNewline(e, names);
  }
  std::vector<std::string> fetchMatchedFilesFromAccountIndex(const std::string&, const std::string& profile,
                                                             Value& entries) override {
    return index ? index->fetchMatchedFilesFromDBWith(profile, entries, "Online") : std::vector<std::string>{};
  }
  void initiateCDPBackup(const std::string&, const std::string&, bool) override {
    // The call comes from whichever thread completes the walk, so the counter is changed under the
    // lock.
    std::lock_guard lock(mutex);
    ++cdpBackups;
  }
  void initiateBackupTimer(const Value& request) override {
    std::lock_guard lock(mutex);
    timerRequests.push_back(request);
  }
  bool isDedupServerForUserName(const std::string&) override { return dedupServer; }
};

class DedupFlowTest : public EnumerationTest {
 public:
  void SetUp() override {
    EnumerationTest::SetUp();
    // One object under two pointers: delegate_ is what the fixture hands to the enumeration, flow_
    // keeps access to the members added here.
    flow_ = std::make_shared<FlowDelegate>();
    delegate_ = flow_;
    log_ = keys_->path("engine-args.log");
    ::setenv("ENGINE_SIM_ARGS_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    // Environment variables belong to the process, so a hang or fault left set would reach the
    // tests that follow.
    for (const char* v : {"ENGINE_SIM_ARGS_LOG", "ENGINE_SIM_HANG", "ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_FAULT_STREAM"})
      ::unsetenv(v);
    EnumerationTest::TearDown();
  }
  // The --files-from list of every engine run, in order.
  std::vector<std::string> engineLists() {
    std::vector<std::string> lists;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) {
      // Each log line is one JSON object. With exceptions switched off, a line that is not valid
      // gives a value that is no object and is passed over.
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_object()) continue;
      // The option name with its equals sign is 13 characters long, so substr(13) leaves the path
      // and only its last component, such as input_0.txt, is kept.
      for (const auto& a : j["argv"])
        if (a.is_string() && a.get<std::string>().rfind("--files-from=", 0) == 0)
          lists.push_back(text::lastPathComponent(a.get<std::string>().substr(13)));
    }
    return lists;
  }
  std::string engineArguments() {
    std::ifstream in(log_);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all;
  }
  std::string row(const std::string& path, const std::string& col) { return column(path, col); }
  // The walk returns once its last list is queued; the checksums finish on the worker.
  // Completion's last line is traced after the status is published.
  void waitForChecksums(DedupFileEnumeration& e) {
    // Gives up after 6000 rounds of 5 ms, about 30 seconds, without failing by itself; the
    // expectations that follow then report it.
    for (int i = 0; i < 6000 && e.checksumCreationStatus() == ChecksumCreationStatus::kRunning; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Only a finished walk waits for the trace, at most about 10 seconds. A failed or stopped one
    // returns right after the first loop.
    for (int i = 0; i < 2000 && e.checksumCreationStatus() == ChecksumCreationStatus::kFinished &&
                    !traced("ENUMERATION_TIME> ENUMERATION COMPLETED");
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::shared_ptr<FlowDelegate> flow_;
  std::string log_;
};

TEST_F(DedupFlowTest, ADedupWalkInsertsEveryRowWithItsChecksumAndCompletesOnce) {
  open(1);
  const std::string root = home_ + "/Docs";
  // Names that could upset a line-based format: spaces, closing brackets, bytes outside ASCII and
  // a colon. The pair a.txt and A.txt is counted as two files, so the temporary folder must be on
  // a case-sensitive file system.
  std::vector<std::string> names = {"with space.txt", "a]]b.txt", "ends]", "na\xc3\xafve \xc3\xbcml.txt", "a.txt",
                                    "A.txt", "co:lon.txt", "empty.txt"};
  for (const auto& n : names) touch(root + "/" + n, n == "empty.txt" ? 0 : 7);
  // Ten bytes above the lower limit passed to the engine, so this is the one file here that gets a
  // real checksum.
  touch(root + "/big.bin", 1048576 + 10);
  const std::string lineFeed = root + "/line\nfeed.txt";
  touch(lineFeed, 3);
  // Nine folders d0 to d8 with 1000 files each, enough to make the walk hand out more than one
  // slice.
  for (int i = 0; i < 9000; ++i) touch(root + "/many/d" + std::to_string(i / 1000) + "/f" + std::to_string(i), 1);
  backupSet({root}, true);
  DedupFileEnumeration& e = enumeration(1);
  e.startEnumeration();
  waitForChecksums(e);

  EXPECT_EQ(e.checksumCreationStatus(), ChecksumCreationStatus::kFinished);
  // 9000 small files, the 8 special names with big.bin, and the name with a line feed: 9010 rows.
  EXPECT_EQ(fileCount(), 9000 + 9 + 1);
  // The lists ran one after the other in the order they were written.
  std::vector<std::string> lists = engineLists();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists, (std::vector<std::string>{"input_0.txt", "input_1.txt", "input_2.txt"}));
  EXPECT_NE(engineArguments().find("--lower-limit=1048576"), std::string::npos);
  EXPECT_NE(engineArguments().find("--size-limit=4294967295"), std::string::npos);
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(row(root + "/" + n, "HASH_VALUE"), "NA") << "small files carry the engine's NA";
    EXPECT_EQ(row(root + "/" + n, "BACKUP_STATUS"), "1");
    EXPECT_NE(row(root + "/" + n, "FULLPATHSEEK_ID"), "");
  }
  EXPECT_EQ(row(root + "/big.bin", "HASH_VALUE").size(), 32u);
  EXPECT_EQ(row(root + "/empty.txt", "FILE_SIZE"), "0");
  EXPECT_EQ(row(lineFeed, "HASH_VALUE"), "");
  EXPECT_EQ(row(lineFeed, "FILE_SIZE"), "0");
  // The special names are all below the limit and add 8 to the 9000. big.bin has a checksum and
  // the line-feed row an empty value, so neither is counted.
  EXPECT_EQ(std::stoll(scalar(db_->dbPath(), "SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE = 'NA'")), 9000 + 8);
  EXPECT_EQ(e.enumerationDBInsertedFileCount(), 9009);
  // Completion removed the walk's work folder and the cache database.
  EXPECT_EQ(e.enumerationTempPath(), "");
  // is_empty throws if the folder is missing, so this also requires that the parent of the run
  // folders is still there.
  EXPECT_TRUE(std::filesystem::is_empty(e.checksumWorkFolder()));
  EXPECT_FALSE(db_->isCacheDBExists());
  EXPECT_TRUE(traced("ENUMERATION_TIME> ENUMERATION COMPLETED"));
}

TEST_F(DedupFlowTest, FilesTheAccountIndexHoldsAreMarkedBackedUpButNotThoseWithoutAChecksum) {
  open(1);
  const std::string root = home_ + "/Docs";
  touch(root + "/known.bin", 1048576 + 1);
  touch(root + "/new.bin", 1048576 + 2);
  touch(root + "/small.txt", 5);
  backupSet({root}, true);
  // A first walk without the index gives the rows their checksums and seek ids.
  enumeration(1).startEnumeration();
  waitForChecksums(*enumeration_);
  // Built like the key in the parse, checksum, underscore, seek id, so that the index entries
  // below describe exactly these files.
  const std::string known = row(root + "/known.bin", "HASH_VALUE") + "_" + row(root + "/known.bin", "FULLPATHSEEK_ID");
  const std::string small = row(root + "/small.txt", "HASH_VALUE") + "_" + row(root + "/small.txt", "FULLPATHSEEK_ID");
  enumeration_.reset();

  auto index = std::make_unique<NBServerDatabaseController>(kUser, kProfile);
  index->initializeAccountServerDatabase(true);
  auto entry = [](const std::string& path, const std::string& key) {
    // Cuts at the last underscore: NA_12 gives the checksum NA and the seek id 12.
    const auto cut = key.rfind('_');
    return Value::dictionary({{"FILE_PATH", path},
                              {"CHECKSUM", key.substr(0, cut)},
                              {"FULLPATH_SEEKID", key.substr(cut + 1)},
                              {"VERSION", "1"},
                              {"SOFT_LINK", "0"}});
  };
  ASSERT_TRUE(index->updateDataIntoAccountDB({entry(root + "/known.bin", known), entry(root + "/small.txt", small)}));
  flow_->index = index.get();
  // With the rows gone, the statuses checked below can only come from the second walk.
  ASSERT_TRUE(exec(db_->dbPath(), "DELETE FROM hvfile"));
  enumeration(1).startEnumeration();
  waitForChecksums(*enumeration_);
  EXPECT_EQ(row(root + "/known.bin", "BACKUP_STATUS"), "0");
  EXPECT_EQ(row(root + "/known.bin", "CONSIDERED"), "1");
  EXPECT_EQ(row(root + "/new.bin", "BACKUP_STATUS"), "1");
  // The index does hold this file under its NA key, so the row stays at 1 only because NA is not
  // treated as a checksum.
  EXPECT_EQ(row(root + "/small.txt", "BACKUP_STATUS"), "1") << "an NA checksum is never matched";
  // The cleanup database is filled by queued work, which has to end before its rows are counted.
  // Only known.bin was matched, hence 1.
  db_->waitUntilQueuedWorkFinished();
  EXPECT_EQ(scalar(db_->cleanupDBPath(), "SELECT COUNT(*) FROM hvfile_cleanup"), "1");
  // The index is a local of this test while the enumeration belongs to the fixture, so the
  // enumeration has to go first.
  enumeration_.reset();
}

TEST_F(DedupFlowTest, EngineErrorTextLeavesEveryFileARowWithoutChecksum) {
  open(1);
  const std::string root = home_ + "/Docs";
  for (int i = 0; i < 10; ++i) touch(root + "/f" + std::to_string(i), 4);
  backupSet({root}, true);
  ::setenv("ENGINE_SIM_NETWORK_ERROR", "rsync: connection unexpectedly closed", 1);
  ::setenv("ENGINE_SIM_FAULT_STREAM", "stderr", 1);
  DedupFileEnumeration& e = enumeration(1);
  e.startEnumeration();
  waitForChecksums(e);
  EXPECT_EQ(fileCount(), 10) << "no file of the walk is missing from the catalogue";
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE = '' AND BACKUP_STATUS = 1"), "10");
  EXPECT_TRUE(traced("CheckSum Calculation Error From NBCommandExecutor"));
  EXPECT_TRUE(traced("kept without checksum"));
  // Error text from an engine that did start is traced but not noted as a failure, so the walk
  // still ends as finished.
  EXPECT_EQ(e.checksumCreationStatus(), ChecksumCreationStatus::kFinished);
}

TEST_F(DedupFlowTest, AWalkWhoseChecksumsCannotBeMadeEndsFailedWithTheReasonAndKeepsItsRows) {
  // The two cases fail at different points: without a folder the rows are written when the slice
  // is handed over, with an engine that does not start they come from keepRowsWithoutChecksum.
  struct Case {
    const char* name;
    bool blockWorkFolder;
    bool unstartableEngine;
    const char* why;
  } cases[] = {
      {"no work folder", true, false, "work folder could not be made"},
      {"an engine that does not start", false, true, "engine could not be started"},
  };
  for (const Case& c : cases) {
    open(1);
    const std::string root = home_ + "/Docs";
    for (int i = 0; i < 4; ++i) touch(root + "/f" + std::to_string(i), 4);
    backupSet({root}, true);
    // Cleared in each round, so a case without the flag does not inherit the runner of another.
    runnerMaker_ = nullptr;
    if (c.unstartableEngine) runnerMaker_ = [] { return std::make_unique<UnstartableRunner>(); };
    DedupFileEnumeration& e = enumeration(1);
    const std::string folder = e.checksumWorkFolder();
    std::filesystem::remove_all(folder);
    if (c.blockWorkFolder) {
      // The parent is created and a plain file put in the folder's place, so no run folder can be
      // made below it.
      platform::fileio::createDirectories(text::deletingLastPathComponent(folder), 0755);
      std::ofstream(folder) << "not a folder";
    }
    e.startEnumeration();
    waitForChecksums(e);
    EXPECT_EQ(e.checksumCreationStatus(), ChecksumCreationStatus::kFailed) << c.name;
    EXPECT_NE(e.checksumFailure().find(c.why), std::string::npos) << c.name << ": " << e.checksumFailure();
    // No file goes missing from the catalogue for it.
    EXPECT_EQ(fileCount(), 4) << c.name;
    std::filesystem::remove_all(folder);
  }
}

TEST_F(DedupFlowTest, PathsAddedToTheSetGetTheirChecksumsThroughTheSameFlow) {
  open(1);
  touch(home_ + "/Docs/a.txt");
  backupSet({home_ + "/Docs"}, true);
  DedupFileEnumeration& e = enumeration(1);
  e.startEnumeration();
  waitForChecksums(e);
  touch(home_ + "/More/b.txt");
  touch(home_ + "/More/c.bin", 1048576 + 3);
  e.startEnumerationForSelectedFoldersOrFiles({home_ + "/More"});
  waitForChecksums(e);
  EXPECT_EQ(e.checksumCreationStatus(), ChecksumCreationStatus::kFinished);
  EXPECT_EQ(row(home_ + "/More/b.txt", "HASH_VALUE"), "NA");
  EXPECT_EQ(row(home_ + "/More/c.bin", "HASH_VALUE").size(), 32u);
  // One file from the first walk and two from the added folder; the second walk must not drop or
  // double the earlier row.
  EXPECT_EQ(fileCount(), 3);
}

TEST_F(DedupFlowTest, AStoppedWalkLeavesTheStatusAtStoppedAndDoesNotComplete) {
  open(1);
  const std::string root = home_ + "/Docs";
  for (int i = 0; i < 20; ++i) touch(root + "/f" + std::to_string(i), 4);
  backupSet({root}, true);
  ::setenv("ENGINE_SIM_HANG", "1", 1);
  DedupFileEnumeration& e = enumeration(1);
  // The walk gets a thread of its own so that this one can stop it while the simulated engine
  // hangs.
  std::thread walk([&] { e.startEnumeration(); });
  while (e.enumerationCurrentFileCount() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The count rises when a batch is queued, so the stop arrives with one list already handed to
  // the worker.
  e.stopEnumeration();
  walk.join();
  EXPECT_EQ(e.checksumCreationStatus(), ChecksumCreationStatus::kStopped);
  // The stop flag alone keeps handleEnumerationCompletion from going on, whatever the counters
  // say.
  EXPECT_FALSE(traced("ENUMERATION_TIME> ENUMERATION COMPLETED"));
}

}  // namespace
}  // namespace enumtest
