// The Qarn manager driven directly, as a front controller drives it, against the engine stand-in:
// whole backups and restores of hostile trees on both engines, cancel, pause, retries, fatal
// account states, and the safety of what reaches the engine.

#include "qarn/manager/QarnOperationManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "engine/EngineSecretFiles.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/http/URLTransfer.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/qarn/QarnTestSupport.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/AccountFiles.h"
#include "testing/TempKeyTable.h"
#include "testing/WebDavServer.h"
#include "testing/TestSupport.h"
#include "testing/TraceCapture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plomartest::readWholeFile;
using plomartest::writeWholeFile;

namespace {

using qarntest::ScopedEnv;

// The front controller's side: records every callback, and from each final one asks the manager
// for its counts from another thread, as a controller does: that must never wait on the manager.
class RecordingDelegate : public QarnBackupRestoreHandlerProtocol {
 public:
  explicit RecordingDelegate(bool takesRetries = true) : takesRetries_(takesRetries) {}

  void operationDidStart(QarnManagerBase&) override { note([&] { ++starts; }); }
  void operationDidReceiveData(const QarnProgressRecord& p, QarnManagerBase&) override {
    // Progress records without a file name are dropped here, so done holds names alone. The wait
    // loops use its size as a measure of how far the run has got.
    note([&] {
      if (p.has(QarnProgressRecord::filename)) done.push_back(p.text(QarnProgressRecord::filename));
    });
  }
  void operationDidReceiveErrors(const std::string&, const std::string&, QarnManagerBase&) override {}
  void operationDidFinishFileListGeneration() override {}
  void operationDidFinishSuccessfully(QarnManagerBase& m) override { final("success", m); }
  // The message is joined to the prefix, so a failure with no text is recorded as "fail:". The
  // tests with the line-feed name compare with exactly that.
  void operationDidFailWithError(const std::string& message, QarnManagerBase& m) override { final("fail:" + message, m); }
  void operationDidCancel(QarnManagerBase& m) override { final("cancel", m); }
  // This callback brings no manager, so no counts are asked for: after an over-quota end
  // successAtEnd and failedAtEnd keep their -1.
  void operationDidFailWithOverQuota(const std::string& message) override {
    note([&] { finals.push_back("quota:" + message); });
  }
  void bandwidthThrottleValueDidChanged(const std::string& value, const std::string&) override {
    note([&] { throttles.push_back(value); });
  }
  bool respondsToOperationStartedRetrying() const override { return takesRetries_; }
  void operationStartedRetrying(QarnManagerBase&) override { note([&] { ++retries; }); }
  // A launch adds one and a stop takes one away, so running is the number of engines up now. It is
  // 0 before the first launch too, so a test that waits for 0 needs a second condition to know
  // that something ran.
  void setEnginesStopped(bool launched) override { note([&] { running += launched ? 1 : -1; }); }

  // Waits (bounded) for the first final callback; "" when none came.
  std::string waitFinal(std::chrono::seconds limit = 240s) {
    // Returns the first final callback and says nothing of later ones. That is why tests follow it
    // with drainDelegateCalls and then check that finals has exactly one entry.
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return !finals.empty(); });
    return finals.empty() ? "" : finals.front();
  }
  template <typename Pred>
  bool waitFor(Pred pred, std::chrono::seconds limit = 120s) {
    // The predicate runs with the mutex held and gets the delegate itself. It must read the fields
    // directly: a call from it to doneCount or waitFinal would lock the same non-recursive mutex
    // again.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(*this); });
  }
  std::size_t doneCount() {
    std::lock_guard lock(mutex_);
    return done.size();
  }

  // Callbacks change these lists and counters under the mutex, through note. A test that reads
  // them without the lock does so once the end has come, mostly after drainDelegateCalls.
  std::vector<std::string> finals, throttles, done;
  int starts = 0, retries = 0, running = 0;
  bool queryBlocked = false;
  // -1 marks a count that was never fetched, so it can't be mistaken for a run that ended with
  // zero files.
  std::int32_t successAtEnd = -1, failedAtEnd = -1;

 private:
  // Changes the record under the lock, then wakes the waiters once the lock is free. Both wait
  // functions test their condition again after each change, so a field changed outside note could
  // leave them asleep until their limit.
  template <typename F>
  void note(F f) {
    {
      std::lock_guard lock(mutex_);
      f();
    }
    cv_.notify_all();
  }
  void final(const std::string& what, QarnManagerBase& m) {
    // The query runs on its own thread while this callback is still open. If the manager held a
    // lock or its queue across the callback, the query would hang and the 30 seconds below would
    // run out.
    auto counts = std::async(std::launch::async, [&m] { return std::make_pair(m.succesFileCount(), m.failureFileCount()); });
    const bool ok = counts.wait_for(30s) == std::future_status::ready;
    // The end and its counts are stored in one locked step, so a test woken by finals sees the
    // counts as well. The step must come before the function returns: the future from std::async
    // waits for its task when it is destroyed, so a blocked query would otherwise go unrecorded.
    note([&] {
      finals.push_back(what);
      queryBlocked = queryBlocked || !ok;
      if (ok) std::tie(successAtEnd, failedAtEnd) = counts.get();
    });
  }

  bool takesRetries_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

// A tree of `count` files in folders of 100, with hostile names; the last name holds a line feed.
// Returns the absolute paths (the line-feed one last).
std::vector<std::string> makeHostileTree(const std::string& root, int count) {
  // Fourteen shapes are used in turn: quotes, brackets, a dollar sign, a colon, accented letters,
  // bytes that are not valid UTF-8, a space, and a name that looks like an option. The file number
  // is added to each, so file 12 is "--o=x_12" and file 14 is "plain_14".
  static const std::vector<std::string> shapes = {
      "plain",        "it's",        "say \"hi\"", "a]]b",      "tail]",   "$HOME",   "a:b",
      "caf\xc3\xa9", "\xe2\x9c\x93", "bad\xff\xfe", "sp ace",   "[x]",     "--o=x",   "semi;colon"};
  std::vector<std::string> paths;
  // The fixed seed gives the same sizes and bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < count; ++i) {
    // The bracket goes on the folder of a single file: file 0 lands alone in "d0]" while files 1
    // to 99 go to "d0", and file 300 lands in "d3]". The bracket is thus tried in folder names as
    // well as in file names.
    const std::string folder = root + "/d" + std::to_string(i / 100) + (i % 300 == 0 ? "]" : "");
    std::string name = shapes[static_cast<std::size_t>(i) % shapes.size()] + "_" + std::to_string(i);
    if (i == count - 1) name = "line\nfeed";
    const std::string path = folder + "/" + name;
    // Sizes run from 0 to 2999 bytes, so an empty file is possible, and the content is arbitrary
    // binary, zero bytes and line feeds included.
    std::string content(static_cast<std::size_t>(rng() % 3000), '\0');
    for (char& c : content) c = static_cast<char>(rng());
    // A fatal assertion can't stand in a function that returns a value, so a failed write is
    // reported here and the tree goes on.
    EXPECT_TRUE(writeWholeFile(path, content)) << path;
    // Each file gets its own second: file 5 has 1600000005. The restore test compares times, so a
    // file given the time of its neighbour, or the time of the restore, shows up.
    struct timespec times[2] = {{1600000000 + i, 0}, {1600000000 + i, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    paths.push_back(path);
  }
  return paths;
}

std::vector<nlohmann::json> runLog(const std::string& path) {
  std::vector<nlohmann::json> out;
  for (const std::string& line : platform::text::split(readWholeFile(path), "\n")) {
    if (line.empty()) continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

class QarnManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("ENGINE_SIM_STORE", dir_ / "store");
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs against a
    // store that was not made.
    ASSERT_TRUE(plomartest::makeEngineStore(dir_ / "store"));
    env_.set("ENGINE_SIM_RUN_LOG", dir_ / "runlog");
    // A planted value: the secrets test searches the recorded engine processes for this text, to
    // show that the daemon's own environment isn't handed on.
    env_.set("QARN_PASSWORD", "must-not-reach-the-engine");
    // Clears fault switches that the calling shell may have set; otherwise a plain test could run
    // with a fault it didn't ask for.
    for (const char* k : {"ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_FAIL_FIRST", "ENGINE_SIM_SLOW_MS", "ENGINE_SIM_QUOTA",
                          "ENGINE_SIM_ERROR_TEXT", "ENGINE_SIM_HANG", "ENGINE_SIM_FAULT_AFTER", "ENGINE_SIM_ARGS_LOG"})
      env_.unset(k);
    support_ = dir_ / "support";
    fs::create_directories(support_);
    account_.setUserName("Anna");
    account_.setPassword("pw-s3cret");
    account_.setPrivateKey("key-s3cret");
    account_.setPort("--port=443");
    account_.setQarnServerIP("storage.test");
    account_.setQarnUser(true);
  }

  // Cuts the waits to milliseconds so that whole retry schedules finish quickly. The long and the
  // short retry wait must stay different: the retry tests tell a short wait by the trace text
  // "retyTime = 10", which comes from the 10 ms here.
  QarnManagerTimings fast() const {
    QarnManagerTimings t;
    t.retryWait = 40ms;
    t.shortRetryWait = 10ms;
    t.recheckWait = 20ms;
    t.wifiCheckPeriod = 20ms;
    t.elapsedTick = 20ms;
    t.preparingListPeriod = 50ms;
    t.engine = EngineRunTimings::all(20ms);
    return t;
  }

  // A manager configured as the backup front controller configures it.
  std::unique_ptr<QarnOperationManager> backupManager(RecordingDelegate& d, const std::vector<std::string>& set,
                                                      const std::string& support = "") {
    // The manager gets a plain pointer to the delegate, so a test declares its RecordingDelegate
    // first: locals are destroyed in reverse order, and the delegate is then still there while the
    // manager goes.
    auto m = std::make_unique<QarnOperationManager>();
    m->setTimings(fast());
    m->setDelegate(&d);
    m->setUserobject(account_);
    m->setProfile("anna");
    m->setRelativeOperation(true);
    // Another support folder lets a test keep two backup managers alive at once. With the same
    // one, the second operation of a kind is refused.
    m->setApplicationSupportFolder(support.empty() ? support_ : support);
    m->setBackupSourceFolder("/");
    m->setDestinationPath("MyMac");
    m->setForOB(true);
    m->setRestore(false);
    // Comes after the support folder and the kind are set, since the operation folder lies under
    // the one and depends on the other. created_ holds the result of the latest manager made by
    // either helper, so it must be checked before the next one is made.
    created_ = m->createTempFilePaths();
    m->setCancel(false);
    m->setExecutorPath(keys_.value("ExecuterPathQarn"));
    m->initBandwidthThrottle();
    platform::Array entries;
    for (const std::string& p : set) entries.push_back(platform::Value(p));
    m->setFileFolderSetForOperation(entries);
    return m;
  }

  // Each item goes in as a single file with a nominal size of 1, whatever the real size. A test
  // that needs a folder entry builds its manager by hand.
  std::unique_ptr<QarnOperationManager> restoreManager(RecordingDelegate& d, const std::vector<std::string>& items,
                                                       const std::string& target, bool mirror) {
    auto m = std::make_unique<QarnOperationManager>();
    m->setTimings(fast());
    m->setDelegate(&d);
    m->setUserobject(account_);
    m->setProfile("anna");
    m->setApplicationSupportFolder(support_);
    m->setBackupSourceFolder(target);
    m->setDestinationPath("MyMac");
    m->setForOB(true);
    m->setRestore(true);
    // With mirroring, an item comes back under its whole stored path, as in target/MyMac/…
    // followed by the source path. Without it, the tests find the file directly in the target.
    m->setRestoreMirrorPath(mirror);
    created_ = m->createTempFilePaths();
    m->setExecutorPath(keys_.value("ExecuterPathQarn"));
    platform::Array entries;
    for (const std::string& item : items)
      entries.push_back(platform::Value::dictionary({{"FileType", "File"}, {"FileName", item}, {"fileSize", 1}}));
    m->setFileFolderSetForOperation(entries);
    return m;
  }

  // Where the stand-in store keeps a backed-up file of this account.
  std::string stored(const std::string& path) const { return (dir_ / "store/anna/home/MyMac") + path; }
  std::string secretsFolder() const { return keys_.value("EngineSecretsFolder"); }

  plomartest::TempKeyTable keys_;
  plomartest::TempDir dir_{"qarn-manager"};
  ScopedEnv env_;
  std::string support_;
  ClientUser account_;
  bool created_ = false;
};

// Folders left behind don't count, only regular files do. The tests use this to check that no
// secret file outlives a run.
bool emptyOrMissing(const std::string& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return true;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) return false;
  return true;
}

// ---- whole runs ----

TEST_F(QarnManagerTest, AHostileTreeIsBackedUpOnBothEnginesAndRestoredByteForByte) {
  // Of the 5000 files the last can't be listed, which gives the 4999 successes and one failure
  // expected below.
  const std::vector<std::string> files = makeHostileTree(dir_ / "src", 5000);
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  ASSERT_TRUE(created_);
  m->startBackup();
  // The line-feed name cannot stand in a list: it is skipped and named, so no plain success.
  EXPECT_EQ(d.waitFinal(), "fail:");
  m->drainDelegateCalls();
  EXPECT_EQ(d.finals.size(), 1u);
  EXPECT_FALSE(d.queryBlocked);
  EXPECT_EQ(d.successAtEnd, 4999);
  EXPECT_EQ(d.failedAtEnd, 1);
  std::int64_t bytes = 0;
  // The bound i + 1 < size leaves out the last path, the line-feed file, which was not sent. The
  // loop adds up the sizes of the source files, to be compared with the manager's own total.
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    ASSERT_EQ(readWholeFile(stored(files[i])), readWholeFile(files[i])) << files[i];
    bytes += static_cast<std::int64_t>(fs::file_size(files[i]));
  }
  EXPECT_FALSE(fs::exists(stored(files.back())));
  EXPECT_EQ(static_cast<std::int64_t>(m->mTotalBackedupSizeValue()), bytes);

  // Both engines ran, each on its own list, and no two runs shared output files.
  std::set<std::string> lists, outputs;
  // Each engine start is logged with its arguments. List paths are cut to their last part and
  // collected in a set, so reruns fold together and the two names remain. The output paths are
  // kept whole: a second insert of the same one fails the test, since two runs writing one file
  // would mix their results.
  for (const nlohmann::json& j : runLog(dir_ / "runlog")) {
    if (j["event"] != "start") continue;
    for (const std::string a : j["args"]) {
      if (a.rfind("--files-from=", 0) == 0) lists.insert(platform::text::lastPathComponent(a));
      if (a.rfind("--o=", 0) == 0) {
        EXPECT_TRUE(outputs.insert(a).second) << a;
      }
    }
  }
  EXPECT_EQ(lists, (std::set<std::string>{"SourceA", "SourceB"}));
  EXPECT_TRUE(emptyOrMissing(secretsFolder()));
  // The log is removed between the two runs so that the list names gathered at the end come from
  // the restore alone. The manager is destroyed first, so the backup is over by then.
  m.reset();
  fs::remove(dir_ / "runlog");

  // The restore brings every stored file back into a fresh folder, with its time.
  std::vector<std::string> items;
  // The item name is the destination name followed by the absolute source path, without a leading
  // slash.
  for (std::size_t i = 0; i + 1 < files.size(); ++i) items.push_back("MyMac" + files[i]);
  RecordingDelegate r;
  auto restore = restoreManager(r, items, dir_ / "restored", true);
  ASSERT_TRUE(created_);
  restore->startRestore();
  EXPECT_EQ(r.waitFinal(), "success");
  restore->drainDelegateCalls();
  EXPECT_EQ(r.finals.size(), 1u);
  for (std::size_t i = 0; i + 1 < files.size(); ++i) {
    const std::string back = (dir_ / "restored/MyMac") + files[i];
    ASSERT_EQ(readWholeFile(back), readWholeFile(files[i])) << back;
    // Only whole seconds are compared; makeHostileTree set the times without a fraction.
    struct stat a {}, b {};
    ::stat(back.c_str(), &a);
    ::stat(files[i].c_str(), &b);
    ASSERT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << back;
  }
  std::set<std::string> restoreLists;
  for (const nlohmann::json& j : runLog(dir_ / "runlog")) {
    if (j["event"] != "start") continue;
    for (const std::string a : j["args"])
      if (a.rfind("--files-from=", 0) == 0) restoreLists.insert(platform::text::lastPathComponent(a));
  }
  EXPECT_EQ(restoreLists, (std::set<std::string>{"SourceA", "SourceB"}));
}

TEST_F(QarnManagerTest, ARestoreOfTwoFilesAndAFolderSendsTheFilesUnderTheMarkerAndExpandsTheFolder) {
  ASSERT_TRUE(writeWholeFile(dir_ / "src/one", "1"));
  ASSERT_TRUE(writeWholeFile(dir_ / "src/two", "22"));
  ASSERT_TRUE(writeWholeFile(dir_ / "src/box/in]side", "333"));
  ASSERT_TRUE(writeWholeFile(dir_ / "src/box/deep/x$y", "4444"));
  RecordingDelegate b;
  auto backup = backupManager(b, {dir_ / "src"});
  backup->startBackup();
  ASSERT_EQ(b.waitFinal(), "success");
  backup.reset();

  RecordingDelegate r;
  // Built by hand because the set mixes files with a folder, which restoreManager can't express.
  // Mirroring is not switched on, so the results are expected right under the target folder.
  auto m = std::make_unique<QarnOperationManager>();
  m->setTimings(fast());
  m->setDelegate(&r);
  m->setUserobject(account_);
  m->setProfile("anna");
  m->setApplicationSupportFolder(support_);
  m->setBackupSourceFolder(dir_ / "back");
  m->setDestinationPath("MyMac");
  m->setForOB(true);
  m->setRestore(true);
  ASSERT_TRUE(m->createTempFilePaths());
  m->setExecutorPath(keys_.value("ExecuterPathQarn"));
  const std::string base = "/MyMac" + (dir_ / "src");
  // The folder stands between the two files on purpose: the files must come back although an entry
  // that first has to be expanded by a search lies between them.
  m->setFileFolderSetForOperation(
      {platform::Value::dictionary({{"FileType", "File"}, {"FileName", base + "/one"}, {"fileSize", 1}}),
       platform::Value::dictionary({{"FileType", "Folder"}, {"FileName", base + "/box"}, {"fileSize", 0}}),
       platform::Value::dictionary({{"FileType", "File"}, {"FileName", base + "/two"}, {"fileSize", 2}})});
  m->startRestore();
  EXPECT_EQ(r.waitFinal(), "success");
  m->drainDelegateCalls();
  EXPECT_EQ(r.finals.size(), 1u);
  // The single files lose their source path, while the folder keeps its own name and what lies
  // below it: src/box/deep/x$y comes back as back/box/deep/x$y.
  EXPECT_EQ(readWholeFile(dir_ / "back/one"), "1");
  EXPECT_EQ(readWholeFile(dir_ / "back/two"), "22");
  EXPECT_EQ(readWholeFile(dir_ / "back/box/in]side"), "333");
  EXPECT_EQ(readWholeFile(dir_ / "back/box/deep/x$y"), "4444");
}

// An engine waits for the next list only while the list grows: a search that stalls ends the
// run as failed instead of leaving it waiting for ever.
TEST_F(QarnManagerTest, TheWaitForTheNextListIsBounded) {
  ASSERT_TRUE(writeWholeFile(dir_ / "src/one", "1"));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(writeWholeFile(dir_ / "src/box/f" + std::to_string(i), "a"));
  RecordingDelegate b;
  auto backup = backupManager(b, {dir_ / "src"});
  backup->startBackup();
  ASSERT_EQ(b.waitFinal(), "success");
  backup.reset();

  // The folder's search never answers: the file's restore ends and the list never grows.
  env_.set("ENGINE_SIM_HANG", "1");
  // Limits the hang to engine runs that carry the search argument. The restore of the single file
  // still works, so the run gets as far as waiting for a list that the stuck search doesn't
  // extend.
  env_.set("ENGINE_SIM_FAULT_ONLY", "--search");
  RecordingDelegate r;
  auto m = std::make_unique<QarnOperationManager>();
  QarnManagerTimings t = fast();
  // With the 20 ms recheck wait from fast(), a limit of three rechecks ends the wait soon. Without
  // a low limit the test would have to sit through the default.
  t.recheckLimit = 3;
  m->setTimings(t);
  m->setDelegate(&r);
  m->setUserobject(account_);
  m->setProfile("anna");
  m->setApplicationSupportFolder(support_);
  m->setBackupSourceFolder(dir_ / "back");
  m->setDestinationPath("MyMac");
  m->setForOB(true);
  m->setRestore(true);
  ASSERT_TRUE(m->createTempFilePaths());
  m->setExecutorPath(keys_.value("ExecuterPathQarn"));
  const std::string base = "/MyMac" + (dir_ / "src");
  m->setFileFolderSetForOperation(
      {platform::Value::dictionary({{"FileType", "File"}, {"FileName", base + "/one"}, {"fileSize", 1}}),
       platform::Value::dictionary({{"FileType", "Folder"}, {"FileName", base + "/box"}, {"fileSize", 0}})});
  m->startRestore();
  EXPECT_EQ(r.waitFinal(), "fail:The file list stopped growing before the set was written");
  m->drainDelegateCalls();
  EXPECT_EQ(r.finals.size(), 1u);
  // The failure doesn't undo what was done: the file restored before the wait is still in place.
  EXPECT_EQ(readWholeFile(dir_ / "back/one"), "1");
}

}  // namespace

// Holds the manager's queue, as a busy daemon does, while both engines end.
class QarnQueueHold {
 public:
  // True when both engines still ran as the hold began.
  static std::future<bool> hold(QarnOperationManager& m, std::shared_future<void> release) {
    // The promise is shared because the queued job outlives this call and must be copyable. The
    // job holds the manager by reference, so the manager has to stay alive until the release.
    auto began = std::make_shared<std::promise<bool>>();
    std::future<bool> f = began->get_future();
    // The job blocks the manager's queue in release.wait, so work queued after it has to wait. The
    // engines are processes of their own and run on to their end meanwhile, which is the order of
    // events the test needs.
    m.onQueue([&m, began, release] {
      began->set_value(m.engineOne().isRunning() && m.engineTwo().isRunning());
      release.wait();
    });
    return f;
  }
};

namespace {

// The end of the engine that ended first is taken only after the other one exited too, its last
// lines read but not yet counted: the run must still end on every file counted.
TEST_F(QarnManagerTest, AnEngineEndTakenAfterTheOtherEngineExitedStillWaitsForItsLastLines) {
  // Engine one gets the big file (half the bytes), engine two the small ones after it.
  ASSERT_TRUE(writeWholeFile(dir_ / "src/big", std::string(100000, 'b')));
  // Twenty files of 5000 bytes equal the one big file of 100000 bytes. With the total split in
  // half by bytes, each engine gets one of the two parts, and 1 + 20 gives the 21 successes
  // expected at the end.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(writeWholeFile(dir_ / "src/small/f" + std::to_string(i), std::string(5000, static_cast<char>('a' + i))));
  // The delay stretches both runs so that the polling below can catch them side by side.
  env_.set("ENGINE_SIM_SLOW_MS", "200");
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src/big", dir_ / "src/small"});
  ASSERT_TRUE(created_);
  m->startBackup();
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  auto both = [&] { return m->engineOne().isRunning() && m->engineTwo().isRunning(); };
  while (!both() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  std::promise<void> release;
  std::future<bool> held = QarnQueueHold::hold(*m, release.get_future().share());
  // Waits until the hold has really begun on the queue and takes what it saw there. The check made
  // before could be stale by then, as an engine may end between the poll and the hold.
  const bool sideBySide = held.get();
  while (sideBySide && (m->engineOne().isRunning() || m->engineTwo().isRunning()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // The outcome is kept in a variable and the queue released before the assertions. An assertion
  // that fails returns from the test at once, and the queue should be moving again by then.
  const bool ended = !m->engineOne().isRunning() && !m->engineTwo().isRunning();
  release.set_value();
  ASSERT_TRUE(sideBySide) << "the engines did not run side by side";
  ASSERT_TRUE(ended);
  EXPECT_EQ(d.waitFinal(), "success");
  m->drainDelegateCalls();
  EXPECT_EQ(d.finals.size(), 1u);
  EXPECT_EQ(d.successAtEnd, 21);
}

TEST_F(QarnManagerTest, ALocalBackupFillsTheDriveFolderAndEndsOnce) {
  const std::vector<std::string> files = makeHostileTree(dir_ / "src", 1500);
  // A local run's engine is the account's: the account of the profile, its drive folder.
  const std::string home = keys_.makeHome("anna");
  const plomartest::AccountIds owner = plomartest::ownerOfHome(home);
  fs::create_directories(dir_ / "drive/Backups");
  // The drive folder is handed to the account's owner, as the engine writes there under that
  // account. The test folder above it is then opened for passing through, or the account couldn't
  // reach the drive.
  ASSERT_EQ(::chown((dir_ / "drive/Backups").c_str(), owner.uid, owner.gid), 0);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  m->setMIsLocalBackup(true);
  m->setDestinationPath(dir_ / "drive/Backups");
  m->startBackup();
  EXPECT_EQ(d.waitFinal(), "fail:");  // the line-feed name again
  m->drainDelegateCalls();
  EXPECT_EQ(d.finals.size(), 1u);
  EXPECT_EQ(d.successAtEnd, 1499);
  std::size_t stored = 0;
  for (auto it = fs::recursive_directory_iterator(dir_ / "drive/Backups"); it != fs::recursive_directory_iterator(); ++it) {
    // No name in the hostile tree has a dot, so a dot marks a file that isn't one of the tree's.
    // Such files are left out of the count.
    const std::string name = it->path().filename().string();
    if (it->is_regular_file() && name.find('.') == std::string::npos) ++stored;
  }
  EXPECT_EQ(stored, 1499u);
}

// The first upload makes the device session; 500 uploads later (the 502nd) a new one is made.
TEST_F(QarnManagerTest, AWifiDeviceRunUploadsEveryStagedFileAndRenewsItsSessionAfter500) {
  plomartest::WebDavServer dav({.user = "dev", .password = "pw"});
  // The four slots are filled, in order, with the user, the device folder, the folder id and the
  // encoded file name; the upload address test at the end traces an example.
  keys_.set("NuberoWifiWebdavURL", dav.baseURL() + "/dav/%@/%@/%@/%@");
  // 502 is the smallest number that reaches the renewal: with 501 files the first session would do
  // for all of them, and wifiSessionsMade would be 1.
  for (int i = 0; i < 502; ++i) ASSERT_TRUE(writeWholeFile(dir_ / ("src/f" + std::to_string(i)), "c" + std::to_string(i)));
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  m->setMIsLocalBackup(true);
  m->setMIsWifiDevice(true);
  m->setIsNuberoWifiDevice(true);
  m->setWifiDeviceCredentials("dev", "pw");
  m->setDestinationPath(dir_ / "drive/PlomarLocal/Anna/pc1");
  m->startBackup();
  EXPECT_EQ(d.waitFinal(), "success");
  m->drainDelegateCalls();
  EXPECT_EQ(d.successAtEnd, 502);
  EXPECT_EQ(m->wifiSessionsMade(), 2u);
  // No transfer may still be open when the run reports success, or the count of files on the
  // server below could come too early.
  EXPECT_EQ(m->wifiTransfersPending(), 0);
  std::size_t stored = 0;
  for (auto it = fs::recursive_directory_iterator(dav.root() + "/dav/Anna/pc1"); it != fs::recursive_directory_iterator(); ++it)
    stored += it->is_regular_file() && !platform::text::endsWith(it->path().filename().string(), "_.chk");
  EXPECT_EQ(stored, 502u);
}

TEST_F(QarnManagerTest, ALocalDedupBackupWritesTheLocatorAboveTheBackupFolderAndTargetsTheServerRoot) {
  ASSERT_TRUE(writeWholeFile(dir_ / "src/a", "a"));
  auto files = std::make_shared<NBSupportFileManager>();
  ASSERT_TRUE(files->setNuberoUserName(std::string("Anna")));
  // The plist is written where this file manager says it belongs, and the same object is handed to
  // the operation manager later, so both look at the same path.
  const std::string deviceInfo = files->pathForApplicationFile(117);
  ASSERT_FALSE(deviceInfo.empty());
  fs::create_directories(fs::path(deviceInfo).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(
      deviceInfo, platform::Value::dictionary({{"server_root", "root\"<&>"}, {"device_id", "DEVabcdefghTAIL"}})));
  const std::string disk = dir_ / "disk";
  // An entry of another server root is already there. The run must add its own beside it, not
  // replace the file.
  ASSERT_TRUE(writeWholeFile(disk + "/dbpaths.xml",
                             QarnOperationManager::destinationIndexLocatorText("", "other", "x", "/LDBNEW/other/o.hvenc", "Old")));
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  // backupManager has set everything for a remote backup. The calls from here on turn it into a
  // local dedup run before the start.
  m->setFileManager(files);
  m->setIsDedupServer(true);
  m->setUserType(2);
  m->setMIsLocalBackup(true);
  m->setDestinationPath(disk + "/Backups");
  m->startBackup();
  EXPECT_FALSE(d.waitFinal().empty());
  // The run moves its target from disk/Backups to the server root beside it. The folder the user
  // chose lives on as the nickname in the locator. The root holds a quote, angle brackets and an
  // ampersand, to show that it survives the way through XML and back.
  EXPECT_EQ(m->DestinationPath(), disk + "/root\"<&>");
  HVXMLParserController parser(readWholeFile(disk + "/dbpaths.xml"));
  parser.parseXML();
  ASSERT_EQ(parser.iTemArray().size(), 2u);
  EXPECT_EQ(parser.iTemArray()[0]["serverroot"].asString(), "other");
  const platform::Value& own = parser.iTemArray()[1];
  EXPECT_EQ(own["serverroot"].asString(), "root\"<&>");
  // From "DEVabcdefghTAIL" the first four and the last four characters are gone, which leaves
  // "bcdefgh".
  EXPECT_EQ(own["deviceid"].asString(), "bcdefgh");
  EXPECT_EQ(own["dbpath"].asString(), "/LDBNEW/root\"<&>/Anna.hvenc");
  EXPECT_EQ(own["nickname"].asString(), "Backups");

  // A server root that is not one plain name never becomes part of a path.
  ASSERT_TRUE(platform::plist::writeFile(deviceInfo, platform::Value::dictionary({{"server_root", "../up"}, {"device_id", "DEVabcdefghTAIL"}})));
  RecordingDelegate bad;
  // Uses a second support folder because the first manager is still alive and holds the backup
  // operation folder of the first one.
  auto refused = backupManager(bad, {dir_ / "src"}, dir_ / "support2");
  refused->setFileManager(files);
  refused->setIsDedupServer(true);
  refused->setUserType(2);
  refused->setMIsLocalBackup(true);
  refused->setDestinationPath(disk + "/Backups");
  refused->startBackup();
  EXPECT_EQ(bad.waitFinal(), "fail:The backup destination has no server root");
  // A refused run leaves the destination as it was. Joined to the disk path, "../up" would have
  // pointed to the folder checked next, outside the disk.
  EXPECT_EQ(refused->DestinationPath(), disk + "/Backups");
  EXPECT_FALSE(fs::exists(dir_ / "up"));
}

TEST_F(QarnManagerTest, ACancelMidRunKeepsOnlyStoredFilesAsDoneAndTheNextRunSendsTheRest) {
  const std::vector<std::string> files = makeHostileTree(dir_ / "src", 400);
  // Leaves out the line-feed file, so that 399 files remain and the second run can end in plain
  // success.
  const std::vector<std::string> sendable(files.begin(), files.end() - 1);
  env_.set("ENGINE_SIM_SLOW_MS", "15");
  RecordingDelegate d;
  auto m = backupManager(d, sendable);
  m->startBackup();
  // Cancels only after 20 files are reported, so the run is truly under way; the slow setting
  // leaves plenty still to send.
  ASSERT_TRUE(d.waitFor([](RecordingDelegate& r) { return r.done.size() >= 20; }));
  m->CancelBackupProcess();
  EXPECT_EQ(d.waitFinal(), "cancel");
  m->drainDelegateCalls();
  EXPECT_EQ(d.finals.size(), 1u);
  // The reported names have no leading slash, so one is put back before the store is looked at. A
  // file reported as done but absent from the store would be lost, since the user believes it is
  // backed up.
  for (const std::string& name : d.done) EXPECT_TRUE(fs::exists(stored("/" + name))) << name;
  const std::size_t firstRun = d.done.size();
  // If the first run had already finished, the rest of the test would show nothing about a cancel.
  ASSERT_LT(firstRun, sendable.size());
  EXPECT_TRUE(emptyOrMissing(secretsFolder()));
  // The first manager must go before the next is made: both use the same support folder, and a
  // second backup beside a living one is refused.
  m.reset();

  env_.unset("ENGINE_SIM_SLOW_MS");
  RecordingDelegate again;
  auto next = backupManager(again, sendable);
  next->startBackup();
  EXPECT_EQ(again.waitFinal(), "success");
  // Files the first run stored come back in sync; only the rest is sent.
  std::size_t stillThere = 0;
  for (const std::string& f : sendable) stillThere += fs::exists(stored(f)) ? 1 : 0;
  EXPECT_EQ(stillThere, sendable.size());
  // An upper limit and not an exact number, since a file may be stored just before the cancel
  // without being reported. With 25 reported files the second run sends at most 374 of the 399,
  // and those it doesn't send must show up as in sync, which the next check adds up.
  EXPECT_LE(static_cast<std::size_t>(again.successAtEnd), sendable.size() - firstRun);
  EXPECT_EQ(next->syncFileCount() + again.successAtEnd, static_cast<std::int32_t>(sendable.size()));
}

TEST_F(QarnManagerTest, AnEmptySetFailsAndAFolderWithNothingToSendEndsOnce) {
  fs::create_directories(dir_ / "empty");
  struct Case {
    std::vector<std::string> set;
    bool fails;
  } cases[] = {{{}, true}, {{dir_ / "empty"}, false}};
  // Each pass makes and destroys its own manager, so the operation folder is free for the next
  // one. The rfind at position 0 asks whether the text starts with "fail:".
  for (const Case& c : cases) {
    RecordingDelegate d;
    auto m = backupManager(d, c.set);
    m->startBackup();
    const std::string end = d.waitFinal();
    EXPECT_EQ(end.rfind("fail:", 0) == 0, c.fails) << end;
    EXPECT_FALSE(end.empty());
    m->drainDelegateCalls();
    EXPECT_EQ(d.finals.size(), 1u);
  }
}

TEST_F(QarnManagerTest, ADedupBackupWithoutAServerRootEndsWithTheFailureCallback) {
  ASSERT_TRUE(writeWholeFile(dir_ / "src/a", "a"));
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  m->setIsDedupServer(true);
  m->setUserType(2);
  m->startBackup();
  EXPECT_EQ(d.waitFinal(), "fail:The backup destination has no server root");
}

// ---- retries and fatal states ----

TEST_F(QarnManagerTest, ANetworkFailureIsRetriedNineTimesAloneThenTheRunEndsAsConnectionFailed) {
  // One file makes one list, so one engine works alone. It gets the nine long waits, and as the
  // other engine isn't retrying there is no short wait to follow.
  ASSERT_TRUE(writeWholeFile(dir_ / "src/a", "a"));
  env_.set("ENGINE_SIM_NETWORK_ERROR", "1");
  plomartest::TraceCapture traces;
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  m->startBackup();
  EXPECT_EQ(d.waitFinal(), "fail:Connection Failed. Unable to connect to the server. Try later");
  m->drainDelegateCalls();
  EXPECT_EQ(d.finals.size(), 1u);
  EXPECT_EQ(d.retries, 9);
  // The trace texts are matched letter by letter, the spelling of "retyTime" included, so a change
  // to the wording of the trace breaks these counts.
  EXPECT_EQ(traces.countContaining(platform::TraceKind::Interactive, "Retrying Engine 1 RetryCount"), 9u);
  EXPECT_EQ(traces.countContaining(platform::TraceKind::Interactive, "retyTime = 10"), 0u);
  EXPECT_EQ(traces.countContaining(platform::TraceKind::Interactive, "Engine 1 (Retry count exceeded)"), 1u);
}

// Every rerun reports the files its earlier runs stored as in sync again: counted once, they never
// hide the connection failure behind a count.
TEST_F(QarnManagerTest, RetriesThatAllDieAfterTheSameFilesEndAsConnectionFailedNotAsACount) {
  // Starting at 100 keeps all the names at three digits, f100 to f192, so sorting by name gives
  // the same order as by number.
  for (int i = 0; i < 93; ++i) ASSERT_TRUE(writeWholeFile(dir_ / ("src/f" + std::to_string(100 + i)), "x" + std::to_string(i)));
  env_.set("ENGINE_SIM_NETWORK_ERROR", "1");
  // Lets each engine run deal with ten files and then die, so a rerun meets the files that the run
  // before it stored.
  env_.set("ENGINE_SIM_FAULT_AFTER", "10");
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  m->startBackup();
  EXPECT_EQ(d.waitFinal(), "fail:Connection Failed. Unable to connect to the server. Try later");
  m->drainDelegateCalls();
  EXPECT_EQ(d.finals.size(), 1u);
  EXPECT_GE(d.retries, 2);
  // Each engine stored its first ten before it died; its reruns found those in sync.
  EXPECT_GE(m->succesFileCount(), 10);
  // Ten files for one engine, or twenty if both had a list. A count that grew with each rerun
  // would soon pass twenty.
  EXPECT_LE(m->succesFileCount(), 20);
  // Files that this run stored itself and then met again stay successes; they don't turn into
  // files that were in sync beforehand.
  EXPECT_EQ(m->syncFileCount(), 0);
}

TEST_F(QarnManagerTest, WithBothEnginesFailingTheLaterRetriesComeAfterTheShortWait) {
  // Two lists, so that both engines run and fail.
  const std::vector<std::string> files = makeHostileTree(dir_ / "src", 1200);
  env_.set("ENGINE_SIM_NETWORK_ERROR", "1");
  plomartest::TraceCapture traces;
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  m->startBackup();
  EXPECT_EQ(d.waitFinal(), "fail:Connection Failed. Unable to connect to the server. Try later");
  m->drainDelegateCalls();
  EXPECT_EQ(d.finals.size(), 1u);
  // The short wait comes at counts 9 and 10 of an engine whose partner is still retrying. That is
  // at most two for each engine, hence the limit of four; at least one must occur, or the short
  // branch wasn't tried at all.
  const std::size_t shortWaits = traces.countContaining(platform::TraceKind::Interactive, "retyTime = 10");
  EXPECT_GE(shortWaits, 1u);
  EXPECT_LE(shortWaits, 4u);
  // Nine long waits per engine at most, and never more than eleven retries of one engine.
  EXPECT_LE(traces.countContaining(platform::TraceKind::Interactive, "Retrying Engine 1 RetryCount"), 9u);
  EXPECT_LE(traces.countContaining(platform::TraceKind::Interactive, "Retrying Engine 2 RetryCount"), 9u);
  // Eleven retries, nine long and two short, for each of two engines make 22 at most.
  EXPECT_LE(d.retries, 22);
  EXPECT_EQ(traces.countContaining(platform::TraceKind::Interactive, "RetryCount = 12"), 0u);
}

TEST_F(QarnManagerTest, AnEngineThatFailsTwiceIsRetriedTwiceAndTheRunSucceeds) {
  ASSERT_TRUE(writeWholeFile(dir_ / "src/a", "a"));
  // Each start of the runner tries the engine four times (its own reruns) before the manager
  // sees a network failure: eight failing runs are two failed starts.
  env_.set("ENGINE_SIM_FAIL_FIRST", "8");
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  m->startBackup();
  EXPECT_EQ(d.waitFinal(), "success");
  m->drainDelegateCalls();
  // Two failed starts bring two retries; the third start finds the fault used up and succeeds.
  EXPECT_EQ(d.retries, 2);
  EXPECT_EQ(readWholeFile(stored(dir_ / "src/a")), "a");
}

TEST_F(QarnManagerTest, ADelegateThatTakesNoRetriesStillGetsTheEnd) {
  ASSERT_TRUE(writeWholeFile(dir_ / "src/a", "a"));
  env_.set("ENGINE_SIM_NETWORK_ERROR", "1");
  // Passing false makes respondsToOperationStartedRetrying answer no. The retry callback must then
  // stay away, but the run has to reach the same end.
  RecordingDelegate d(false);
  auto m = backupManager(d, {dir_ / "src"});
  m->startBackup();
  EXPECT_EQ(d.waitFinal(), "fail:Connection Failed. Unable to connect to the server. Try later");
  m->drainDelegateCalls();
  EXPECT_EQ(d.retries, 0);
  EXPECT_EQ(d.finals.size(), 1u);
}

// The schedule of retries: the long wait first, the short one only while the other engine is
// retrying too, and never more than eleven.
TEST(QarnRetrySchedule, LongWaitsThenShortWaitsWhileTheOtherEngineRetriesThenTheEnd) {
  using S = QarnOperationManager::RetryStep;
  // own is the number of retries the engine has had, other that of its partner. At 9 the partner
  // decides: 0 means it isn't retrying and 11 that it is through, so both end the retries, while 3
  // allows a short wait. At 10 a partner that also stands at 10 gives no further wait.
  struct Case {
    int own, other;
    S step;
  } cases[] = {{0, 0, S::Long},     {8, 0, S::Long},      {8, 5, S::Long},       {9, 0, S::Exceeded},
               {9, 3, S::Short},    {10, 9, S::Short},    {10, 10, S::Exceeded}, {9, 11, S::Exceeded},
               {11, 3, S::Exhausted}};
  for (const Case& c : cases) EXPECT_EQ(QarnOperationManager::retryStep(c.own, c.other), c.step) << c.own << "/" << c.other;
  // Counting the retries an engine gets while the other keeps retrying.
  int retries = 0;
  // With the partner held at 5, counts 0 to 8 give nine long waits, 9 and 10 give two short ones,
  // and 11 is exhausted, which makes eleven.
  for (int count = 0; QarnOperationManager::retryStep(count, 5) == S::Long || QarnOperationManager::retryStep(count, 5) == S::Short; ++count)
    ++retries;
  EXPECT_EQ(retries, 11);
}

TEST_F(QarnManagerTest, AFullAccountStopsBothEnginesAndEndsAsOverQuota) {
  const std::vector<std::string> files = makeHostileTree(dir_ / "src", 2000);
  env_.set("ENGINE_SIM_QUOTA", "200000");
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  m->startBackup();
  EXPECT_EQ(d.waitFinal(), "quota:Quota Exceeded");
  m->drainDelegateCalls();
  EXPECT_EQ(d.finals.size(), 1u);
  // Neither engine goes on after the end, and the store holds less than the set.
  for (int i = 0; i < 400 && (m->engineOne().isRunning() || m->engineTwo().isRunning()); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(m->engineOne().isRunning());
  EXPECT_FALSE(m->engineTwo().isRunning());
  std::size_t inStore = 0;
  for (const std::string& f : files) inStore += fs::exists(stored(f)) ? 1 : 0;
  // Compared with the files that could be sent, one less than the tree, as the line-feed file
  // would be absent from the store anyway.
  EXPECT_LT(inStore, files.size() - 1);
}

// An account state the engine reports ends the run at once, with its own callback, and leaves
// no engine running: whatever code it records, the run has exactly one end.
TEST_F(QarnManagerTest, FatalAccountStatesStopBothEnginesWithOneFailure) {
  const std::vector<std::string> files = makeHostileTree(dir_ / "src", 1200);
  struct Case {
    const char* text;
    const char* end;
  } cases[] = {
      {"@ERROR: account has been blocked", "fail:Account has been blocked"},
      {"@ERROR: account is under maintenance", "fail:Account is under maintenance"},
      {"@ERROR: unauthorized user", "fail:Unexpected error"},
      // A code only, no flag of its own.
      {"@ERROR: account has been cancelled", "fail:Error: Account has been cancelled"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(writeWholeFile(dir_ / "store/anna/account-error", std::string(c.text) + "\n"));
    RecordingDelegate d;
    auto m = backupManager(d, {dir_ / "src"});
    m->startBackup();
    const std::string end = d.waitFinal();
    EXPECT_EQ(end, c.end) << c.text;
    m->drainDelegateCalls();
    EXPECT_EQ(d.finals.size(), 1u) << c.text;
    // Polls for at most ten seconds, 400 times 25 ms, because the final callback may come a little
    // before the last engine process is gone.
    for (int i = 0; i < 400 && (m->engineOne().isRunning() || m->engineTwo().isRunning()); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(m->engineOne().isRunning() || m->engineTwo().isRunning()) << c.text;
    EXPECT_FALSE(fs::exists(stored(files.front()))) << c.text;
    // Destroying the manager must not send a second end. The delegate outlives it, so it can still
    // be asked.
    m.reset();
    EXPECT_TRUE(d.finals.size() == 1u) << c.text;
  }
}

TEST_F(QarnManagerTest, APausedRunMovesNothingUntilItIsResumedAndThenEnds) {
  const std::vector<std::string> files = makeHostileTree(dir_ / "src", 300);
  env_.set("ENGINE_SIM_STEERING_LOG", dir_ / "steering");
  env_.set("ENGINE_SIM_SLOW_MS", "5");
  // The profile's dashboard progress channels, as the remote session gives them.
  std::mutex queued;
  std::vector<std::pair<std::string, bool>> items;
  // The queue function belongs to the class, not to this manager, and it captures local variables.
  // It has to be taken out again before they go, after the manager is destroyed.
  QarnOperationManager::setProgressItemQueue([&](const std::string& profile, const std::string& item, bool emptyFirst) {
    std::lock_guard l(queued);
    if (profile == "anna") items.emplace_back(item, emptyFirst);
    return true;
  });
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  m->startBackup();
  ASSERT_TRUE(d.waitFor([](RecordingDelegate& r) { return r.done.size() >= 5; }));
  m->pause(true);
  EXPECT_EQ(m->bandWidthThrottleValue(), "-1");
  {
    // What waited for the dashboard is dropped.
    std::lock_guard l(queued);
    ASSERT_FALSE(items.empty());
    // An empty item with the flag set puts nothing new in the queue and only clears what was
    // waiting.
    EXPECT_EQ(items.back(), std::make_pair(std::string(), true));
  }
  for (int i = 0; i < 400 && readWholeFile(dir_ / "steering").find("paused") == std::string::npos; ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_NE(readWholeFile(dir_ / "steering").find("paused"), std::string::npos);
  m->pause(false);
  EXPECT_EQ(m->bandWidthThrottleValue(), "100");
  EXPECT_EQ(d.waitFinal(), "fail:");  // the line-feed name
  // The pause may cost no file: 299 of the 300 are stored, all but the line-feed one.
  EXPECT_EQ(d.successAtEnd, static_cast<std::int32_t>(files.size()) - 1);
  m.reset();
  QarnOperationManager::setProgressItemQueue(nullptr);
  // The end tells the dashboard the run has stopped.
  ASSERT_FALSE(items.empty());
  EXPECT_NE(items.back().first.find("desc=\"?stop\""), std::string::npos) << items.back().first;
  EXPECT_NE(items.back().first.find("opType=\"Backup\""), std::string::npos);
  EXPECT_NE(items.back().first.find("prgtype=\"1\""), std::string::npos);
  EXPECT_TRUE(items.back().second);
}

// ---- the operation folder, throttle and pause ----

TEST_F(QarnManagerTest, ASecondOperationOfTheSameKindIsRefusedAndLeavesTheFirstOnesFolder) {
  RecordingDelegate d1, d2;
  auto first = backupManager(d1, {});
  ASSERT_TRUE(created_);
  // A list of the first operation, planted by hand. If the second manager cleared or reused the
  // folder, it would pull the list from under a running engine.
  ASSERT_TRUE(writeWholeFile(first->operationFolder() + "/File_0", "/x\n"));
  auto second = backupManager(d2, {dir_ / "src"});
  EXPECT_FALSE(created_);
  EXPECT_TRUE(fs::exists(first->operationFolder() + "/File_0"));
  // The refusal doesn't come from the setup alone: a start without a folder must still give the
  // delegate its one end, or a controller would wait for ever.
  second->startBackup();
  EXPECT_EQ(d2.waitFinal(), "fail:The operation folder could not be made");
  // A restore beside it has a folder of its own kind.
  RecordingDelegate d3;
  auto restore = restoreManager(d3, {"MyMac/x"}, dir_ / "r", true);
  EXPECT_TRUE(created_);
  struct stat st {};
  ASSERT_EQ(::stat(first->operationFolder().c_str(), &st), 0);
  // Owner-only rights on the folder and its parent, since the lists in them name the user's files.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((support_ + "/Operation").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(QarnManagerTest, TheThrottleFollowsThePreferencesAndThePauseWritesMinusOne) {
  const std::string prefs = keys_.value("DeamonPreferencePath");
  const std::string idle = keys_.value("SystemIdleStateFilePath");
  struct Case {
    const char* what;
    // No value means that the preference file is absent, which is a case of its own and yields
    // full speed, "100".
    std::optional<platform::Value> file;
    bool idle;
    std::string value, key;
  } cases[] = {
      {"no file", std::nullopt, false, "100", "BandwidthThrottleKey"},
      {"plain", platform::Value::dictionary({{"BandwidthThrottleKey", 40}}), false, "40", "BandwidthThrottleKey"},
      {"auto idle", platform::Value::dictionary({{"EnableBandwidthThrottleKey", true}, {"BandwidthThrottleForIdleKey", 90}}),
       true, "90", "BandwidthThrottleForIdleKey"},
      {"auto busy",
       platform::Value::dictionary({{"EnableBandwidthThrottleKey", true}, {"BandwidthThrottleAutoPauseKey", 20}}), false,
       "20", "BandwidthThrottleAutoPauseKey"},
      {"per user",
       platform::Value::dictionary({{"BandwidthThrottleKey", 10}, {"Anna", platform::Value::dictionary({{"BandwidthThrottleKey", 60}})}}),
       false, "60", "BandwidthThrottleKey"},
  };
  for (const Case& c : cases) {
    // Both files are removed first, so that a case doesn't see the preferences or the idle mark of
    // the one before.
    fs::remove(prefs);
    fs::remove(idle);
    if (c.file) {
      ASSERT_TRUE(platform::plist::writeFile(prefs, *c.file));
    }
    if (c.idle) {
      ASSERT_TRUE(writeWholeFile(idle, "1"));
    }
    RecordingDelegate d;
    auto m = backupManager(d, {});
    m->setRemoteUserName("Anna");
    // The helper already did this once, but without a user name. It is repeated so that the user's
    // own dictionary is found: for Anna the 60 in hers wins over the general 10.
    m->initBandwidthThrottle();
    EXPECT_EQ(m->bandWidthThrottleValue(), c.value) << c.what;
    EXPECT_EQ(m->getCurrentBandwidthThrottleValeKey(), c.key) << c.what;
  }
  RecordingDelegate d;
  auto m = backupManager(d, {});
  m->setRemoteUserName("Anna");
  m->initBandwidthThrottle();
  m->pause(true);
  EXPECT_EQ(m->bandWidthThrottleValue(), "-1");
  m->pause(false);
  // The preference file of the last case is still in place, so resuming brings back its 60. The
  // value is not simply reset to 100.
  EXPECT_EQ(m->bandWidthThrottleValue(), "60");
}

// ---- what reaches the engine ----

TEST_F(QarnManagerTest, SecretsReachTheEngineOnlyThroughOwnerOnlyFiles) {
  ASSERT_TRUE(writeWholeFile(dir_ / "src/a", "a"));
  const std::string proxyFile = dir_ / "proxy.plist";
  ASSERT_TRUE(platform::plist::writeFile(
      proxyFile, platform::Value::dictionary({{"ProxyEnable", 1}, {"ProxyAddress", "127.0.0.1"}, {"ProxyPort", "9"},
                                              {"ProxyAuthEnable", 1}, {"ProxyUserName", "pu"},
                                              {"ProxyPassword", "pp-s3cret"}})));
  plomartest::TraceCapture traces;
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  m->setProxyObjectWithSettingsFile(proxyFile);
  const std::vector<std::string> args = m->argumentsForEngine(1, false);
  // The logged form of the command leaves out the whole options for the password and key files,
  // and not just their contents, and the proxy password with them.
  const std::string logged = QarnOperationManager::loggedCommandLine(args);
  EXPECT_EQ(logged.find("pp-s3cret"), std::string::npos);
  EXPECT_EQ(logged.find("--password-file"), std::string::npos);
  EXPECT_EQ(logged.find("--pvt-key"), std::string::npos);
  // Holds the engine for long enough that the secret files can be looked at while they are in use;
  // they are gone after the run.
  env_.set("ENGINE_SIM_SLOW_MS", "1500");
  m->startBackup();
  // While the engine runs, its password and key are files only the daemon can read.
  ASSERT_TRUE(d.waitFor([](RecordingDelegate& r) { return r.running > 0; }));
  std::size_t secretFiles = 0;
  for (auto it = fs::recursive_directory_iterator(secretsFolder()); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat looks at the entry itself, so a link would show its own mode and not that of its
    // target.
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0777, 0700u) << it->path();
    } else {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << it->path();
      const std::string bytes = readWholeFile(it->path());
      if (bytes == "pw-s3cret" || bytes == "key-s3cret") ++secretFiles;
    }
  }
  EXPECT_EQ(secretFiles, 2u);
  d.waitFinal();
  bool sawRun = false;
  for (const nlohmann::json& j : runLog(dir_ / "runlog")) {
    // The whole process record is searched as text, so a secret is found wherever in the record it
    // stands.
    if (j["event"] != "process") continue;
    sawRun = true;
    const std::string all = j.dump();
    for (const char* secret : {"pw-s3cret", "key-s3cret", "pp-s3cret", "must-not-reach-the-engine"})
      EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
  EXPECT_TRUE(sawRun);
  for (const std::string& line : traces.texts(platform::TraceKind::Interactive)) {
    for (const char* secret : {"pw-s3cret", "key-s3cret", "pp-s3cret"}) {
      EXPECT_EQ(line.find(secret), std::string::npos);
    }
  }
  EXPECT_TRUE(emptyOrMissing(secretsFolder()));
}

TEST_F(QarnManagerTest, AChunkKeepsItsOwnNumberAndAMissingListEndsTheRunAsFailed) {
  env_.set("ENGINE_SIM_ARGS_LOG", dir_ / "args");
  ASSERT_TRUE(writeWholeFile(dir_ / "src/a", "a"));
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src/a"});
  m->setForOB(false);
  ASSERT_TRUE(writeWholeFile(m->operationFolder() + "/File_12", (dir_ / "src/a") + "\n"));
  // Starts one engine directly on a given list, past the building of the set. The pair is the
  // engine's number and the path of its list.
  m->QarnfireBackupProcessForEngine({"1", m->operationFolder() + "/File_12"});
  // running is also 0 before the launch, so the one finished file is what tells the end from the
  // beginning.
  ASSERT_TRUE(d.waitFor([](RecordingDelegate& r) { return r.running == 0 && r.done.size() == 1; }));
  const std::string args = readWholeFile(dir_ / "args");
  EXPECT_NE(args.find("OutData_12.txt"), std::string::npos) << args;
  // The number in the output name is taken whole from the list's name: File_12 gives
  // OutData_12.txt. Keeping just the last digit would give OutData_2.txt and clash with list 2.
  EXPECT_EQ(args.find("OutData_2.txt"), std::string::npos) << args;

  RecordingDelegate d2;
  auto m2 = backupManager(d2, {dir_ / "src/a"}, dir_ / "support2");
  // File_3 is never written. The engine must not be left without an end for lack of a list.
  m2->QarnfireBackupProcessForEngine({"2", m2->operationFolder() + "/File_3"});
  EXPECT_EQ(d2.waitFinal(), "fail:The engine's file list is missing");
}

TEST_F(QarnManagerTest, ARestoreChunkUnderTheBaseFolderMarkerRunsWithoutRelativePaths) {
  RecordingDelegate d;
  auto m = restoreManager(d, {"MyMac/x/a", "MyMac/y/b"}, dir_ / "r", false);
  ASSERT_TRUE(writeWholeFile(m->operationFolder() + "/File_0", "$$$$$$$$$$$$$$###############\nMyMac/x/a\n"));
  m->QarnfireBackupProcessForEngine({"1", m->operationFolder() + "/File_0"});
  // An empty job that waits its turn on the queue: once it returns, the launch step queued before
  // it has run and the arguments and SourceA can be looked at.
  m->onQueueSync([] {});
  const std::vector<std::string> args = m->argumentsForEngine(1, true);
  // The second argument asks for the relaunch form. Under the marker even that has no relative
  // paths, unlike the backup case in the next test.
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-relative"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "anna@storage.test::home//"), args.end());
  // The marker line steers the manager and is no file name, so it must be gone from the list that
  // the engine reads.
  EXPECT_EQ(readWholeFile(m->operationFolder() + "/SourceA"), "MyMac/x/a\n");
}

TEST_F(QarnManagerTest, ArgumentSetsDifferOnlyWhereTheKindSays) {
  RecordingDelegate d;
  auto m = backupManager(d, {});
  // Matches whole arguments, so the check for "--proxy=" looks for the option with an empty value:
  // without a proxy the option must be left out, not sent blank.
  auto has = [](const std::vector<std::string>& v, const std::string& a) { return std::find(v.begin(), v.end(), a) != v.end(); };
  m->setMIsRelativeBackup(true);
  const auto first = m->argumentsForEngine(1, false), again = m->argumentsForEngine(1, true);
  EXPECT_TRUE(has(first, "--no-relative"));
  EXPECT_TRUE(has(again, "--relative"));  // a relaunch always sends relative paths
  EXPECT_FALSE(has(first, "--proxy="));
  EXPECT_EQ(first.back(), "anna@storage.test::home/MyMac");
  m->setMIsLocalBackup(true);
  const std::string cancel = "--chk-cancel=" + m->operationFolder() + "/intCancel";
  EXPECT_TRUE(has(m->argumentsForEngine(1, false), cancel));
  EXPECT_FALSE(has(m->argumentsForEngine(1, false), "--timeout=900"));
  // A local run gets the timeout on a relaunch only, while the cancel file is named from the first
  // launch on. With a dedup server the cancel option goes away again.
  EXPECT_TRUE(has(m->argumentsForEngine(1, true), "--timeout=900"));
  m->setIsDedupServer(true);
  EXPECT_FALSE(has(m->argumentsForEngine(1, false), cancel));
}

// ---- start ----

TEST(QarnDestinationIndexLocator, OtherServerRootsStayInOrderAndValuesAreEscaped) {
  // The existing text has rootB first and rootA second. Writing rootB again drops its old entry
  // and puts the new one at the end, so the order becomes rootA, rootB with no duplicate.
  const std::string existing = QarnOperationManager::destinationIndexLocatorText(
      QarnOperationManager::destinationIndexLocatorText("", "rootB", "d", "/LDBNEW/rootB/u.hvenc", "b"), "rootA", "d",
      "/LDBNEW/rootA/u.hvenc", "a");
  const std::string text =
      QarnOperationManager::destinationIndexLocatorText(existing, "rootB", "dev\"<&>", "/LDBNEW/rootB/u.hvenc", "My \"Mac\" & <co>");
  HVXMLParserController parser(text);
  parser.parseXML();
  std::vector<std::string> roots;
  for (const platform::Value& item : parser.iTemArray()) roots.push_back(item["serverroot"].asString());
  EXPECT_EQ(roots, (std::vector<std::string>{"rootA", "rootB"}));
  ASSERT_EQ(parser.iTemArray().size(), 2u);
  EXPECT_EQ(parser.iTemArray()[1]["nickname"].asString(), "My \"Mac\" & <co>");
  EXPECT_EQ(parser.iTemArray()[1]["deviceid"].asString(), "dev\"<&>");
}

TEST_F(QarnManagerTest, TheBackupStatusPushCarriesTheServerTimeInThePostBody) {
  plomartest::FixtureHttpsServer server;
  URLTransfer::setExtraCABundleFile(server.caFile());
  const unsigned port = server.port();
  // Registered for the class as a whole. It gives a channel for this one user and profile and
  // nothing for others, so a push with the wrong names would not arrive.
  QarnOperationManager::setStatusChannelLookup([port](const std::string& user, const std::string& profile)
                                                   -> std::optional<QarnStatusChannel> {
    if (user != "Anna" || profile != "anna") return std::nullopt;
    return QarnStatusChannel{"127.0.0.1", port, "token-1234", "MAC1", {}};
  });
  ASSERT_TRUE(writeWholeFile(dir_ / "src/a", "a"));
  RecordingDelegate d;
  auto m = backupManager(d, {dir_ / "src"});
  m->startBackup();
  d.waitFinal();
  // The push may come after the final callback, so the test waits up to ten seconds for it.
  for (int i = 0; i < 200 && server.requestCount("/push") == 0; ++i) std::this_thread::sleep_for(50ms);
  // The lookup and the extra certificate are shared by the whole process, so they are reset before
  // the assertions; a failed one can't leave them set for later tests.
  QarnOperationManager::setStatusChannelLookup(nullptr);
  URLTransfer::setExtraCABundleFile(std::nullopt);
  const auto pushes = server.requests("/push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].method, "POST");
  EXPECT_EQ(pushes[0].target, "/push");
  EXPECT_EQ(pushes[0].form.at("st"), "token-1234");
  EXPECT_EQ(pushes[0].form.at("ps"), "1");
  EXPECT_FALSE(pushes[0].form.at("content").empty());
}

TEST(QarnManagerQueries, VerificationNamesKeepEveryLetterAndBracketsAreFound) {
  // Just the fixed wording around the name is cut off. The second name starts with "tried", whose
  // letters also occur in the fixed text, and it must stay whole.
  EXPECT_EQ(QarnOperationManager::updateVerificationFailed(
                "WARNING: file.txt failed verification -- update retained (will try again)."),
            "file.txt");
  EXPECT_EQ(QarnOperationManager::updateVerificationFailed("WARNING: tried a.txt failed verification -- update retained (will try again)."),
            "tried a.txt");
  EXPECT_EQ(QarnOperationManager::updateVerificationFailed("other text"), std::nullopt);
  // Takes what lies between the first opening and the last closing bracket, so brackets inside the
  // name survive. A closing bracket before the opening one gives no result.
  EXPECT_EQ(QarnOperationManager::PathInBack("x [a]] b] y"), "a]] b");
  EXPECT_EQ(QarnOperationManager::PathInBack("] x ["), std::nullopt);
  EXPECT_EQ(QarnOperationManager::PathInBack("none"), std::nullopt);
}

// Engine-given names become one escaped URL segment each, or no address at all.
TEST(QarnManagerWifi, UploadAddressesTakeOnlyPlainComponentsAndEscapeEachSegment) {
  plomartest::TempKeyTable keys;
  keys.set("NuberoWifiWebdavURL", "http://127.0.0.1:8/dav/%@/%@/%@/%@");
  QarnOperationManager m;
  m.setRemoteUserName("svc user");
  // Only the last part of this path, "pc 1", appears in the address, escaped as "pc%201".
  m.setTempDestinationPath("/support/TempVuroZedazaLocation/pc 1");
  // An absent url means that the upload is refused. "%2e%2e" is a plain name and its percent signs
  // are escaped to "%25", so a server that decodes once sees the text and not "..". Real "..", a
  // slash inside a part and empty parts give no address.
  const struct {
    std::string folderID, encFilename;
    std::optional<std::string> url;
  } cases[] = {
      {"123", "abc", "http://127.0.0.1:8/dav/svc%20user/pc%201/123/abc"},
      {"1?x=2", "a#b", "http://127.0.0.1:8/dav/svc%20user/pc%201/1%3Fx%3D2/a%23b"},
      {"caf\xc3\xa9", "%2e%2e", "http://127.0.0.1:8/dav/svc%20user/pc%201/caf%C3%A9/%252e%252e"},
      {"..", "abc", std::nullopt},
      {"123", "..", std::nullopt},
      {"a/b", "abc", std::nullopt},
      {"123", "x/../../etc", std::nullopt},
      {"", "abc", std::nullopt},
      {"123", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(m.wifiUploadAddress(c.folderID, c.encFilename), c.url) << c.folderID << " " << c.encFilename;
}

}  // namespace
