// The dedup passes of the interactive online backup, run through the real manager against a real
// backup-set database and the engine stand-in's store: contents stored once and linked, a second
// run that sends nothing, failing look-ups that keep their files queued, and a stop mid-pass.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/backupset_db/BackupSetTestSupport.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/accounts/LastCreateTimeFile.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/accounts/UserDSSeams.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"
#include "testing/qarn/QarnTestSupport.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace bsdbtest;
using plomartest::readWholeFile;
using plomartest::writeWholeFile;

// Collects what the manager reports to its delegate. The callbacks write through note, under the
// mutex, while the tests read the vectors directly. A test therefore calls waitFinal first and
// looks at the vectors once the run has reported its end.
class Recorder : public QarnBackupRestoreHandlerProtocol {
 public:
  void operationDidStart(QarnManagerBase&) override {}
  void operationDidReceiveData(const QarnProgressRecord& p, QarnManagerBase&) override {
    // Progress records with another transfer mode are dropped, so synced holds just the names
    // reported with this exact text.
    if (p.text(QarnProgressRecord::tansferMode) == "[Sync File]")
      note([&] { synced.push_back(p.text(QarnProgressRecord::filename)); });
  }
  void operationDidReceiveErrors(const std::string& message, const std::string&, QarnManagerBase&) override {
    note([&] { errors.push_back(message); });
  }
  void operationDidFinishFileListGeneration() override {}
  void operationDidFinishSuccessfully(QarnManagerBase&) override { note([&] { finals.push_back("success"); }); }
  void operationDidFailWithError(const std::string& m, QarnManagerBase&) override { note([&] { finals.push_back("fail:" + m); }); }
  void operationDidCancel(QarnManagerBase&) override { note([&] { finals.push_back("cancel"); }); }
  void operationDidFailWithOverQuota(const std::string& m) override { note([&] { finals.push_back("quota:" + m); }); }
  void bandwidthThrottleValueDidChanged(const std::string&, const std::string&) override {}
  bool respondsToOperationStartedRetrying() const override { return true; }
  void operationStartedRetrying(QarnManagerBase&) override {}
  void setEnginesStopped(bool) override {}

  // Gives the first end reported, or an empty string after 240 seconds, so a run that hangs shows
  // up as a failed comparison instead of blocking the test program. The predicate also covers an
  // end that was reported before the wait began.
  std::string waitFinal() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 240s, [&] { return !finals.empty(); });
    return finals.empty() ? "" : finals.front();
  }
  std::vector<std::string> finals, synced, errors;

 private:
  // Runs the change under the lock and notifies after releasing it, so the thread woken in
  // waitFinal can take the mutex at once.
  template <typename F>
  void note(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Reads the engine's log as one JSON object per line. Parsing runs with exceptions off, so an
// empty line, or a last line still being written while a test polls the log, is skipped rather
// than ending the test.
std::vector<nlohmann::json> runLog(const std::string& path) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : platform::text::split(readWholeFile(path), "\n")) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

class QarnDedupTest : public BackupSetDBTest {
 protected:
  void SetUp() override {
    BackupSetDBTest::SetUp();
    env_.set("ENGINE_SIM_STORE", dir_ / "store");
    env_.set("ENGINE_SIM_RUN_LOG", dir_ / "runlog");
    // Fault settings inherited from the shell would change how the engine behaves in tests that
    // expect a plain run, so they are removed before each one.
    for (const char* k : {"ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_FAIL_FIRST", "ENGINE_SIM_SLOW_MS", "ENGINE_SIM_QUOTA",
                          "ENGINE_SIM_ERROR_TEXT", "ENGINE_SIM_HANG", "ENGINE_SIM_FAULT_AFTER", "ENGINE_SIM_ARGS_LOG"})
      env_.unset(k);
    account_.setUserName(kUser);
    // Password and private key share one ending, so a single search of the logged command lines
    // and environments finds either of them.
    account_.setPassword("pw-s3cret");
    account_.setPrivateKey("key-s3cret");
    account_.setPort("--port=443");
    account_.setQarnServerIP("storage.test");
    account_.setQarnUser(true);
    files_ = std::make_shared<NBSupportFileManager>();
    // The user name goes in before the path below is asked for. An assertion that fails here ends
    // SetUp, and googletest then skips the test body.
    ASSERT_TRUE(files_->setNuberoUserName(std::string(kUser)));
    const std::string deviceInfo = files_->pathForApplicationFile(117);
    ASSERT_FALSE(deviceInfo.empty());
    fs::create_directories(fs::path(deviceInfo).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(
        deviceInfo, platform::Value::dictionary({{"server_root", "root1"}, {"device_id", "DEV00112233TAIL"}})));
  }
  void TearDown() override {
    // The factories hold pointers to db_ that do not own it. They and the registered controllers
    // are dropped before the base fixture is torn down, so the next test cannot be handed a
    // controller of this one.
    UserDS::userDsObject().updateFactories([](UserDSFactories& f) {
      f.dataBaseController = nullptr;
      f.enumerationController = nullptr;
    });
    UserDS::userDsObject().removeDataBaseControllerForUser(kProfile + "_" + kUser);
    UserDS::userDsObject().removeEnumerationControllerForProfile(kProfile, "Online");
    BackupSetDBTest::TearDown();
  }

  // The set in the database as the walk and its checksum run leave it: every file to back up,
  // with the checksum of its content. `considered` marks them as a finished walk does.
  void putSet(int kind, const std::map<std::string, std::string>& contents, bool considered = false) {
    open(kind);
    std::vector<std::string> paths;
    for (const auto& [path, content] : contents) {
      // A failing ASSERT leaves only putSet, not the test that called it; the test goes on with a
      // set that is partly filled.
      ASSERT_TRUE(writeWholeFile(path, content)) << path;
      paths.push_back(path);
    }
    addFiles(paths, 100);
    // The map is walked in path order, so the numbers follow the sorted paths: the first file gets
    // SEEK_ID 1 and FULLPATHSEEK_ID 1001, the second 2 and 1002. BACKUP_STATUS 1 marks each as
    // still to be sent.
    int seek = 1;
    for (const auto& [path, content] : contents) {
      setColumns(path, "HASH_VALUE = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ?, BACKUP_STATUS = 1, CONSIDERED = ?",
                 {QarnOperationManager::md5HashOfString(content), std::to_string(seek), std::to_string(seek + 1000),
                  considered ? 1 : 0});
      ++seek;
    }
    // The column changes must have reached the database before the manager is given the
    // controller, or the run could start from rows without checksums.
    db_->waitUntilQueuedWorkFinished();
    // The empty deleter leaves ownership with db_. This pointer and its copies in the factory must
    // not be used once db_ is gone.
    std::shared_ptr<DataBaseController> shared(db_.get(), [](DataBaseController*) {});
    // The factory ignores both of its arguments, so whichever user and profile the manager asks
    // for, it gets the test's database.
    UserDS::userDsObject().updateFactories([shared](UserDSFactories& f) {
      f.dataBaseController = [shared](const std::string&, const std::string&) { return shared; };
    });
  }

  // The manager is given the recorder's address. Declare the recorder before the manager, as the
  // tests do: locals are destroyed in reverse order, so the manager goes first.
  std::unique_ptr<QarnOperationManager> manager(Recorder& d, int kind) {
    auto m = std::make_unique<QarnOperationManager>();
    // Waits of 10 to 50 ms let retries and rechecks run their real course within a test. Timings
    // not assigned here keep their defaults.
    QarnManagerTimings t;
    t.retryWait = 40ms;
    t.shortRetryWait = 10ms;
    t.recheckWait = 20ms;
    t.elapsedTick = 20ms;
    t.preparingListPeriod = 50ms;
    t.dbPagePause = 20ms;
    t.engine = EngineRunTimings::all(20ms);
    m->setTimings(t);
    m->setDelegate(&d);
    m->setUserobject(account_);
    m->setProfile(kProfile);
    m->setFileManager(files_);
    m->setRelativeOperation(true);
    m->setApplicationSupportFolder(dir_ / "support");
    m->setBackupSourceFolder("/");
    m->setDestinationPath("MyMac");
    m->setForOB(true);
    m->setRestore(false);
    m->setIsDedupServer(true);
    m->setUserType(kind);
    EXPECT_TRUE(m->createTempFilePaths());
    m->setCancel(false);
    m->setExecutorPath(keys_->value("ExecuterPathQarn"));
    m->initBandwidthThrottle();
    m->setFileFolderSetForOperation(platform::Array{platform::Value(dir_ / "src")});
    return m;
  }

  // Contents the stand-in stored by upload, and the bytes of every file in the account's tree.
  std::vector<std::string> storedContents() const {
    // One entry is kept per upload, repeats included. If the shared content were sent twice, the
    // list would have three entries for two contents and the tests would see it.
    std::vector<std::string> out;
    for (const nlohmann::json& j : runLog(dir_ / "runlog"))
      if (j.value("event", "") == "stored") out.push_back(j.value("md5", ""));
    return out;
  }
  // Finds the file by the end of its path, because the store puts its own folders in front. With
  // no store folder the iterator starts at its end and the answer is nullopt, the same as for a
  // file that was never sent.
  std::optional<std::string> onServer(const std::string& path) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_ / "store", ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string p = it->path().string();
      // The stored path must be strictly longer than the one looked for. Entries below versions
      // and objects are passed over, so a hit means the file stands in the account's tree under
      // its own name.
      if (it->is_regular_file() && p.size() > path.size() && p.compare(p.size() - path.size(), path.size(), path) == 0 &&
          p.find("/versions/") == std::string::npos && p.find("/objects/") == std::string::npos)
        return readWholeFile(p);
    }
    return std::nullopt;
  }
  // The status comes back as text: "1" for a file still queued, as putSet leaves it, and "0" for
  // one that is backed up.
  std::string status(const std::string& path) { return column(path, "BACKUP_STATUS"); }

  plomartest::TempDir dir_{"qarn-dedup"};
  qarntest::ScopedEnv env_;
  ClientUser account_;
  std::shared_ptr<NBSupportFileManager> files_;
};

// Same content under hostile names, and one content of its own.
std::map<std::string, std::string> hostileSet(const std::string& src) {
  // Four files but two contents: three names share the 100 bytes of 's' and the fourth has 100
  // bytes of 'u'. The names carry quotes, brackets, a dollar sign, a colon and, in the last, the
  // byte 0xff, which is not valid UTF-8.
  const std::string same(100, 's');
  return {{src + "/it's \"one\"", same},
          {src + "/a]]b$x:y", same},
          {src + "/caf\xc3\xa9 tail]", same},
          {src + "/bad\xff name", std::string(100, 'u')}};
}

TEST_F(QarnDedupTest, OneContentIsStoredOnceItsOtherFilesAreLinkedAndASecondRunSendsNothing) {
  const auto set = hostileSet(dir_ / "src");
  putSet(1, set);
  {
    // The inner block ends the first manager and its recorder before the second run is set up on
    // the same database.
    Recorder d;
    auto m = manager(d, 1);
    m->startBackup();
    ASSERT_EQ(d.waitFinal(), "success");
    EXPECT_EQ(m->failureFileCount(), 0);
    // The files considered are the set's, counted once.
    EXPECT_EQ(m->filesConsideredForBackup(), static_cast<std::int32_t>(set.size()));
  }

  std::vector<std::string> stored = storedContents();
  // Upload order is not part of the test, so the list is sorted. The two expected hashes have to
  // stand in ascending order as well, which other contents might reverse.
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{QarnOperationManager::md5HashOfString(std::string(100, 's')),
                                              QarnOperationManager::md5HashOfString(std::string(100, 'u'))}));
  for (const auto& [path, content] : set) {
    EXPECT_EQ(onServer(path), content) << path;
    EXPECT_EQ(status(path), "0") << path;
  }

  // The sync check, look-ups and links got the password and key as owner-only files only.
  std::set<std::string> commands;
  for (const nlohmann::json& j : runLog(dir_ / "runlog")) {
    if (j.value("event", "") != "process") continue;
    // Command line and environment are searched together, since a secret in either would be
    // visible outside the process.
    const std::string line = j["cmdline"].dump() + j["environ"].dump();
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    for (const char* c : {"--search", "--dedup-check"})
      if (line.find(c) != std::string::npos) commands.insert(c);
  }
  // Shows that both kinds of run really took place; without this the search for secrets could pass
  // because there was nothing to search.
  EXPECT_EQ(commands, (std::set<std::string>{"--search", "--dedup-check"}));

  const std::size_t before = stored.size();
  Recorder again;
  auto m = manager(again, 1);
  m->startBackup();
  EXPECT_EQ(again.waitFinal(), "success");
  // The log keeps growing over both runs, so an unchanged count of two means the second run
  // uploaded nothing.
  EXPECT_EQ(storedContents().size(), before);
}

}  // namespace

namespace {

// The stand-in's faults hit only its look-up and link runs.
class QarnDedupFaultTest : public QarnDedupTest {
 protected:
  void faultLookups(const std::string& key, const std::string& value) {
    env_.set("ENGINE_SIM_FAULT_ONLY", "--dedup-check");
    env_.set(key, value);
  }
  // Also removes the stream setting that a test adds by itself, so that the next run in the same
  // test has look-ups that work.
  void clearFaults() {
    for (const char* k : {"ENGINE_SIM_FAULT_ONLY", "ENGINE_SIM_ERROR_TEXT", "ENGINE_SIM_FAULT_STREAM", "ENGINE_SIM_HANG"})
      env_.unset(k);
  }
};

TEST_F(QarnDedupFaultTest, ALookUpWithErrorOutputFailsItsFilesKeepsThemQueuedAndTheNextRunSendsThem) {
  const auto set = hostileSet(dir_ / "src");
  putSet(1, set);
  // Error text in the error file, and on standard error (a task error).
  for (const bool onStandardError : {false, true}) {
    SCOPED_TRACE(onStandardError ? "standard error" : "error file");
    faultLookups("ENGINE_SIM_ERROR_TEXT", "nbqarn error: the look-up went wrong");
    if (onStandardError) env_.set("ENGINE_SIM_FAULT_STREAM", "stderr");
    // Both passes use the same database without refilling it. The second can fail the same four
    // files only because the first left them queued.
    Recorder d;
    auto m = manager(d, 1);
    m->startBackup();
    // Only the start of the text is compared: the recorder puts "fail:" in front of whatever
    // message the manager gives.
    EXPECT_EQ(d.waitFinal().rfind("fail", 0), 0u);
    // Every file of the failed look-up counts once as failed; none is sent or marked done.
    EXPECT_EQ(m->failureFileCount(), static_cast<std::int32_t>(set.size()));
    // Checksums are counted here, not files: the four failed files have two contents between them.
    EXPECT_EQ(m->failedChecksumsOfLastRun().size(), 2u);
    EXPECT_TRUE(storedContents().empty());
    bool reported = false;
    for (const std::string& e : d.errors) reported = reported || e.find("backed up by the next backup") != std::string::npos;
    EXPECT_TRUE(reported);
    for (const auto& [path, content] : set) EXPECT_EQ(status(path), "1") << path;
    EXPECT_TRUE(traced("Error occurred during dedup check command"));
    clearFaults();
  }
  Recorder d;
  auto m = manager(d, 1);
  m->startBackup();
  EXPECT_EQ(d.waitFinal(), "success");
  for (const auto& [path, content] : set) {
    EXPECT_EQ(onServer(path), content) << path;
    EXPECT_EQ(status(path), "0") << path;
  }
}

// The hang applies to the look-up run alone, so the steps before it complete and the stop reaches
// the manager while it waits for an engine that will not end by itself.
TEST_F(QarnDedupFaultTest, AStopWhileALookUpRunsEndsTheRunAsCancelled) {
  putSet(1, hostileSet(dir_ / "src"));
  faultLookups("ENGINE_SIM_HANG", "1");
  Recorder d;
  auto m = manager(d, 1);
  m->startBackup();
  // Waits until the look-up has started (bounded), then stops the run.
  const auto lookUpStarted = [&] {
    for (const nlohmann::json& j : runLog(dir_ / "runlog"))
      if (j.value("event", "") == "start" && j.dump().find("--dedup-check") != std::string::npos) return true;
    return false;
  };
  // Up to 2400 polls of 50 ms make a limit of 120 seconds. The check is repeated as an assertion
  // below, so running out of time fails the test instead of cancelling too early.
  for (int i = 0; i < 2400 && !lookUpStarted(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(lookUpStarted());
  m->CancelBackupProcess();
  EXPECT_EQ(d.waitFinal(), "cancel");
  EXPECT_TRUE(storedContents().empty());
}

TEST_F(QarnDedupTest, TheDatabaseFedUploadSendsExactlyThePendingRecordsAndMarksThem) {
  auto set = hostileSet(dir_ / "src");
  putSet(2, set, true);
  // The server index has not been re-created since the last run, so the set keeps its marks.
  ASSERT_TRUE(writeWholeFile(dir_ / ("store/" + kUser + "/device-DEV00112233TAIL/index-created"), "123"));
  ASSERT_TRUE(LastCreateTimeFile::write(kUser, "123"));
  // A record already backed up is not sent.
  const std::string done = dir_ / "src/done already";
  ASSERT_TRUE(writeWholeFile(done, "old"));
  // The size of 3 matches the three bytes of "old". The row differs from the pending ones in its
  // BACKUP_STATUS of 0, and that alone should keep the file from being sent.
  addFiles({done}, 3);
  setColumns(done, "HASH_VALUE = ?, BACKUP_STATUS = 0, CONSIDERED = 1", {QarnOperationManager::md5HashOfString("old")});
  db_->waitUntilQueuedWorkFinished();
  {
    Recorder d;
    auto m = manager(d, 2);
    m->startBackup();
    ASSERT_EQ(d.waitFinal(), "success");
    // The count checked next is five: the four pending files and the one already done.
    EXPECT_EQ(m->failureFileCount(), 0);
    // The catalogue's count, the record already backed up with it, counted once.
    EXPECT_EQ(m->filesConsideredForBackup(), static_cast<std::int32_t>(set.size() + 1));
  }
  for (const auto& [path, content] : set) {
    EXPECT_EQ(onServer(path), content) << path;
    EXPECT_EQ(status(path), "0") << path;
  }
  // The file exists on disk and in the catalogue, so its absence from the store shows that the
  // upload goes by the status column.
  EXPECT_FALSE(onServer(done));
  const std::size_t before = storedContents().size();
  // At least two, because the set has two distinct contents; the test leaves open whether equal
  // contents are sent more than once on this path.
  EXPECT_GE(before, 2u);
  Recorder again;
  auto m = manager(again, 2);
  m->startBackup();
  EXPECT_EQ(again.waitFinal(), "success");
  EXPECT_EQ(storedContents().size(), before);
}

// A walk into the real database in two batches. One that breaks records only the first and
// reports why, as the set's walk does when the database refuses a batch; one that holds waits
// after the first until it is stopped; one that loses a stop given as it begins (as the set's walk
// clears its stop when it starts) and then holds.
enum class WalkEnd { Completes, Breaks, HoldsUntilStopped, LosesAStopAsItBegins };
// The promise tells the test that the walk has reached the point where it can be stopped; the stop
// then comes back through stopEnumeration and the condition variable. Each hold gives up after 60
// seconds.
class RecordingWalk : public EnumerationController {
 public:
  RecordingWalk(std::shared_ptr<DataBaseController> db, std::vector<std::string> paths, WalkEnd end,
                std::shared_ptr<std::promise<void>> held)
      : db_(std::move(db)), paths_(std::move(paths)), end_(end), held_(std::move(held)) {}
  bool isEnumerationProgress() const override { return running_; }
  bool isSyncCheckDone() const override { return true; }
  bool didSyncCompletedForBatch(std::int64_t) const override { return false; }
  bool isCdpChecksumIsInProgress() const override { return false; }
  int checksumCreationStatus() const override { return 2; }
  bool didSkipSyncCheck() const override { return false; }
  void startEnumeration() override {
    if (end_ == WalkEnd::LosesAStopAsItBegins) {
      // Signalled before the wait, so that the test's cancel arrives while the walk has not yet
      // begun its work.
      held_->set_value();
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 60s, [&] { return stopped_; });
      // The first stop is forgotten here. Only a second call to stopEnumeration ends the hold
      // further down, so the manager has to repeat its stop for this walk.
      stopped_ = false;
    }
    running_ = true;
    // With four paths the first batch is files 0 and 1 and the second files 2 and 3; a walk that
    // does not complete leaves just the first two recorded.
    const std::size_t half = paths_.size() / 2;
    record(0, half);
    if (end_ == WalkEnd::HoldsUntilStopped || end_ == WalkEnd::LosesAStopAsItBegins) {
      // The other holding walk has already fulfilled the promise, and a second set_value would
      // throw.
      if (end_ == WalkEnd::HoldsUntilStopped) held_->set_value();
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, 60s, [&] { return stopped_; });
      // Stays false when the 60 seconds ran out, which lets the test tell a real stop from a wait
      // that merely expired.
      endedByItsStop_ = stopped_;
    } else if (end_ == WalkEnd::Completes) {
      record(half, paths_.size());
    }
    running_ = false;
  }
  void stopEnumeration() override {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // A stop that reaches a walk that completes is not a failure, since that walk recorded both
  // batches. For the holding walks the stop is the reason reported.
  std::string walkFailure() const override {
    std::lock_guard lock(mutex_);
    if (end_ == WalkEnd::Breaks) return "a batch the database refused";
    return stopped_ && end_ != WalkEnd::Completes ? "stopped before its end" : "";
  }
  bool endedByItsStop() const {
    std::lock_guard lock(mutex_);
    return endedByItsStop_;
  }

 private:
  void record(std::size_t from, std::size_t to) {
    platform::Array records;
    for (std::size_t i = from; i < to; ++i)
      records.push_back(BackupSetDBTest::fileRecord(paths_[i], "01-02-2024 10:00:00", 100));
    EXPECT_TRUE(db_->addFilestoDBWithFilePathDetails(records, kProfile, kOnline));
  }
  std::shared_ptr<DataBaseController> db_;
  std::vector<std::string> paths_;
  WalkEnd end_;
  std::shared_ptr<std::promise<void>> held_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool endedByItsStop_ = false;
  // Atomic because isEnumerationProgress reads it without taking the mutex.
  std::atomic<bool> running_{false};
};

TEST_F(QarnDedupTest, APlainAccountsCatalogueIsReplacedOnlyByACompletedWalk) {
  const std::string earlier = dir_ / "src/from an earlier walk";
  putSet(0, {{earlier, "earlier"}});
  std::shared_ptr<DataBaseController> shared(db_.get(), [](DataBaseController*) {});
  // Runs one backup whose walk finds the given files and ends in the given way, and returns the
  // run's reported end. Factory, recorder and manager are new for each call; the database carries
  // over.
  const auto walkWith = [&](const std::map<std::string, std::string>& set, WalkEnd end) {
    std::vector<std::string> paths;
    for (const auto& [path, content] : set) {
      EXPECT_TRUE(writeWholeFile(path, content)) << path;
      paths.push_back(path);
    }
    // Shared because the factory lambda must be copyable and a promise can only be moved.
    auto held = std::make_shared<std::promise<void>>();
    // The lambda works on its own copies, so the walk it creates is handed back through this
    // shared slot. The slot stays null if the manager never asks for a walk.
    auto made = std::make_shared<std::shared_ptr<RecordingWalk>>();
    UserDS::userDsObject().updateFactories([=](UserDSFactories& f) {
      f.enumerationController = [=](const std::string&, const std::string&, const std::string&) {
        *made = std::make_shared<RecordingWalk>(shared, paths, end, held);
        return *made;
      };
    });
    Recorder d;
    auto m = manager(d, 0);
    m->setIsDedupServer(false);
    // The backup starts on its own thread, so this one is free to wait for the walk's signal and
    // cancel while the walk is held.
    std::thread run([&] { m->startBackup(); });
    const bool stopped = end == WalkEnd::HoldsUntilStopped || end == WalkEnd::LosesAStopAsItBegins;
    if (stopped) {
      EXPECT_EQ(held->get_future().wait_for(60s), std::future_status::ready);
      m->CancelBackupProcess();
    }
    run.join();
    const std::string final = d.waitFinal();
    // The run's end is told only once its walk has ended and the catalogue is settled.
    if (stopped && *made) {
      EXPECT_TRUE((*made)->endedByItsStop());
    }
    return final;
  };
  // The drop of the set-aside tables is queued on the database's own queue, not waited for.
  const auto oldTables = [&] {
    db_->waitUntilQueuedWorkFinished();
    return scalar(db_->dbPath(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'hvfile_old%'");
  };

  const auto walked = hostileSet(dir_ / "src");
  ASSERT_EQ(walkWith(walked, WalkEnd::Completes), "success");
  for (const auto& [path, content] : walked) {
    EXPECT_EQ(onServer(path), content) << path;
    // A count of one shows that the file is in the catalogue and was not entered twice.
    EXPECT_EQ(column(path, "count(*)"), "1") << path;
  }
  EXPECT_EQ(column(earlier, "count(*)"), "0");
  EXPECT_EQ(oldTables(), "0");

  // A walk that breaks off fails the run, a cancel mid-walk cancels it; either way the last
  // complete catalogue stays as it was. So too when an earlier process ended mid-walk and left
  // the complete catalogue set aside beside a partial one.
  const struct {
    // The cases run one after another on the same database, so each also depends on the catalogue
    // having survived the case before it.
    const char* name;
    WalkEnd end;
    const char* final;
    bool leftByAnEndedProcess;
  } unfinished[] = {{"broken", WalkEnd::Breaks, "fail:The backup set could not be read completely", false},
                    {"cancelled", WalkEnd::HoldsUntilStopped, "cancel", false},
                    {"cancelled as it began", WalkEnd::LosesAStopAsItBegins, "cancel", false},
                    {"broken after an ended process", WalkEnd::Breaks, "fail:The backup set could not be read completely", true}};
  for (const auto& c : unfinished) {
    SCOPED_TRACE(c.name);
    if (c.leftByAnEndedProcess) {
      // Leaves the four complete rows in hvfile_old0 and a single row in hvfile. The run has to
      // bring the four back, which the count after it checks.
      ASSERT_TRUE(exec(db_->dbPath(), "ALTER TABLE hvfile RENAME TO hvfile_old0"));
      ASSERT_TRUE(exec(db_->dbPath(), "CREATE TABLE hvfile AS SELECT * FROM hvfile_old0 LIMIT 1"));
    }
    const auto later = hostileSet(dir_ / ("src/" + std::string(c.name)));
    EXPECT_EQ(walkWith(later, c.end), c.final);
    EXPECT_EQ(fileCount(), static_cast<long long>(walked.size()));
    for (const auto& [path, content] : walked) EXPECT_EQ(column(path, "count(*)"), "1") << path;
    for (const auto& [path, content] : later) EXPECT_EQ(column(path, "count(*)"), "0") << path;
    EXPECT_EQ(oldTables(), "0");
  }
}

}  // namespace

namespace {

// A walk whose checksum run the test holds.
class HeldChecksums : public EnumerationController {
 public:
  bool isEnumerationProgress() const override { return false; }
  bool isSyncCheckDone() const override { return true; }
  bool didSyncCompletedForBatch(std::int64_t) const override { return false; }
  bool isCdpChecksumIsInProgress() const override { return false; }
  // The answer never changes, so the wait for the checksums cannot come to its own end and the run
  // can only be cancelled. RecordingWalk answers 2 here.
  int checksumCreationStatus() const override { return 1; }
  bool didSkipSyncCheck() const override { return false; }
};

TEST_F(QarnDedupTest, AStopWhileTheChecksumsAreStillMadeEndsTheRunAsCancelled) {
  putSet(1, hostileSet(dir_ / "src"));
  // Registered directly under the profile, user and "Online" instead of through the factory;
  // TearDown removes it again.
  UserDS::userDsObject().addEnumerationController(std::make_shared<HeldChecksums>(), kProfile, kUser, "Online");
  Recorder d;
  auto m = manager(d, 1);
  m->startBackup();
  // The trace line is the sign that the run has reached its wait for the checksums. A cancel sent
  // earlier would test another stage.
  for (int i = 0; i < 2400 && !traced("IntBackup:Processing Checksum Data"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(traced("IntBackup:Processing Checksum Data"));
  m->CancelBackupProcess();
  EXPECT_EQ(d.waitFinal(), "cancel");
  EXPECT_TRUE(storedContents().empty());
}

}  // namespace
