// The manager's parse paths fed with what engine-sim really writes (run here, into temp folders)
// and with the engine's own line forms: progress bookkeeping and delivery, the dashboard item,
// live error text, end-of-run text and the final report, seen through a recording delegate.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/backupset_db/BackupSetTestSupport.h"
#include "engine/DataHandler.h"
#include "engine/HVSYNCParser.h"
#include "engine/NuberoCoreOperationOutputParserController.h"
#include "engine/NuberoProcessLib.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "qarn/manager/QarnOperationManager.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

using platform::Dictionary;

// What a run's start and the set writers would have set, and what the tests read back.
struct QarnParseTestAccess {
  // The defaults describe a fresh online backup of a user type 0 account with nothing counted yet,
  // so a test names only what differs.
  struct Setup {
    std::int64_t totalBytes = 0;
    std::uint64_t considered = 0;
    bool restore = false, local = false;
    std::int32_t userType = 0;
    std::optional<double> startedSecondsAgo;
    bool paused = false, cancelled = false, shouldDecrease = false;
    bool pushDue = false;
    std::string destination, restoreTarget;
  };
  // Writes a whole new Setup each time and does not merge with an earlier call. A second call for
  // the same manager must repeat what it wants to keep: leaving out totalBytes sets it back to 0.
  // Only the start time, the destination and the restore target are left alone when not given.
  static void set(QarnOperationManager& m, const std::function<void(Setup&)>& fill) {
    Setup s;
    fill(s);
    m.onQueueSync([&] {
      m.mTotalBytes = s.totalBytes;
      // Both counts start equal because the parser is expected to lower them together when a file
      // turns out to be missing.
      m.filesConsideredforOp = m.filesConsideredforBackup = s.considered;
      m.isRestore = s.restore;
      m.mIsLocalBackup = s.local;
      m.userType = s.userType;
      // Moving the start into the past gives a known lower bound for the elapsed time without
      // sleeping.
      if (s.startedSecondsAgo) m.mStartTime = platform::Date{platform::Date::now().secondsSince1970 - *s.startedSecondsAgo};
      m.mPauseState = s.paused;
      m.mIsBackupCancel = s.cancelled;
      m.mShouldDecreseCount = s.shouldDecrease;
      if (!s.destination.empty()) m.mDestinationPath = s.destination;
      if (!s.restoreTarget.empty()) m.mBackupSourceFolder = s.restoreTarget;
    });
    // Done after the block above has returned, because pushDue enters the manager's queue itself.
    if (s.pushDue) pushDue(m);
  }
  // Dates the last dashboard push to 1970, so the interval has surely run out and the next
  // progress line may queue an item.
  static void pushDue(QarnOperationManager& m) {
    m.onQueueSync([&] { m.remoteProgressInterval = platform::Date{0}; });
  }
  // A snapshot filled by position in state(). Fields and initializers must stay in the same order:
  // swapping two neighbours of the same type would still compile and make the tests compare the
  // wrong counters.
  struct State {
    std::int32_t success, incSuccess, syncLines, failures, verification, errorCode, tempFiles;
    std::uint64_t considered, consideredForBackup, backedUp, syncBytes, transferred;
    bool retry1, retry2, retryInProgress1, quota, space, maintenance, blocked, unauthorized, wrongKey, wrongPassword;
    std::vector<std::string> skip1, skip2;
    std::string kept, kept1, kept2, lastDone;
    std::size_t failedMarks;
  };
  static State state(QarnOperationManager& m) {
    State s{};
    // One queue block copies everything, so the values belong to the same moment and include the
    // work handed over before the call.
    m.onQueueSync([&] {
      s = State{m.mSuccessCount, m.mIncSuccessCount, m.mSyncFilesCountTheFly, m.mFailureCount,
                m.mVerificationFailedCount, m.mErrorCode, m.mTempFileCount, m.filesConsideredforOp,
                m.filesConsideredforBackup, m.mTotalBackedupSize, m.mTotalSyncSize, m.mTotalTransferedBytes,
                m.mEngineOneRetryFlag, m.mEngineTwoRetryFlag, m.mEngineOneRetryInProgress, m.mQarnQuotaExceeded,
                m.mSpaceErrFlag, m.mAccountUnderMaintananceErrFlag, m.accountBlockedFlag, m.mIsUnauthorizedUser,
                m.isInCorrectEncryptionKey, m.isInCorrectPassword, m.mfilesToBeSkippedForEngineOne,
                m.mfilesToBeSkippedForEngineTwo, m.mEngineErrorStr, m.mEngineOneErrorStr, m.mEngineTwoErrorStr,
                m.mFileSyncedSuccess, m.mFailedBackupFiles.size()};
    });
    return s;
  }
  // Stands in for the moment an engine's run ends. It is called once for each engine used, before
  // finalReport, and on the queue, since the parser works on state that the queue guards.
  static void endOfRun(QarnOperationManager& m, NuberoProcessLib& runner) {
    m.onQueueSync([&] { m.parseErrorFileforEngine(runner); });
  }
  // The last step of an operation, run after the live text and the end-of-run text have been
  // judged. Tests use it to show that nothing is counted a second time.
  static void finalReport(QarnOperationManager& m) {
    m.onQueueSync([&] { m.parseError(); });
  }
};

namespace {

using Access = QarnParseTestAccess;

// Keeps what the manager tells its delegate. The calls may arrive on another thread, hence the
// lock. Tests that read the vectors directly do so after drainDelegateCalls, when no call is
// pending.
struct RecordingDelegate : QarnBackupRestoreHandlerProtocol {
  std::mutex lock;
  std::vector<Dictionary> progress;
  std::vector<std::pair<std::string, std::string>> errors;  // message, file
  std::vector<std::string> failures;
  std::string backupSession, restoreSession;

  void operationDidStart(QarnManagerBase&) override {}
  void operationDidReceiveData(const QarnProgressRecord& p, QarnManagerBase&) override {
    std::lock_guard l(lock);
    // Stored as the key and value form, so the tests check the very key names that a receiver of
    // the dictionary would look up.
    progress.push_back(p.dictionary());
  }
  void operationDidReceiveErrors(const std::string& message, const std::string& file, QarnManagerBase&) override {
    std::lock_guard l(lock);
    errors.emplace_back(message, file);
  }
  void operationDidFinishFileListGeneration() override {}
  void operationDidFinishSuccessfully(QarnManagerBase&) override {}
  void operationDidFailWithError(const std::string& message, QarnManagerBase&) override {
    std::lock_guard l(lock);
    failures.push_back(message);
  }
  void operationDidCancel(QarnManagerBase&) override {}
  void operationDidFailWithOverQuota(const std::string&) override {}
  void bandwidthThrottleValueDidChanged(const std::string&, const std::string&) override {}
  // Empty unless a test sets a path.
  std::string mBackupSessionFilePath() const override { return backupSession; }
  std::string mRestoreSessionFilePath() const override { return restoreSession; }
};

// An attribute line as the engine writes it with "--xml-output".
std::string transferLine(const std::string& name, std::uint64_t size, std::uint64_t moved, int percent,
                         const std::string& type = "FULL", const std::string& rate = "512.00kB/s") {
  // The size fills both size and tot_sz, while moved is the running total of the whole run and not
  // of this file. After a finished 50000 byte file, a second one at 10 percent has moved 55000.
  // The name goes in as given, so a caller must escape it where the engine would.
  return "<file offset=\"0\" size=\"" + std::to_string(size) + "\" tottrf_sz=\"" + std::to_string(moved) +
         "\" tot_sz=\"" + std::to_string(size) + "\" cum_size=\"0\" per=\"" + std::to_string(percent) +
         "\" rate_trf=\"" + rate + "\" remain_time=\"00:00:00\" trf_type=\"" + type + "\" fname=\"" + name + "\" />\n";
}

// The marker tells a missing key from one that is present with an empty value.
std::string field(const Dictionary& d, const std::string& key) {
  const auto it = d.find(key);
  return it == d.end() ? "<absent>" : it->second.toString();
}

// Turns "00:02:30" into 150. Text that does not hold three numbers gives -1, which no valid clock
// text can give.
long long clockSeconds(const std::string& text) {
  int h = 0, m = 0, s = 0;
  if (std::sscanf(text.c_str(), "%d:%d:%d", &h, &m, &s) != 3) return -1;
  return h * 3600LL + m * 60LL + s;
}

// Collects the attributes of one item by name, with entities decoded, so that tests compare plain
// text. Note the argument order: the value comes before the key. A repeated key keeps its last
// value.
struct Attributes : DataHandler {
  std::map<std::string, std::string> values;
  void Data(std::string_view value, std::string_view key) override {
    values[std::string(key)] = stringByDecodingXMLEntities(value);
  }
  void ClearData() override { values.clear(); }
};

class ParseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager.setDelegate(&delegate);
    delegate.backupSession = dir / "backup.session";
    delegate.restoreSession = dir / "restore.session";
  }
  // The hook is static and outlives the test, while the lambda one test installs refers to that
  // test's local variables. Without the reset, a later manager could call into a dead stack frame.
  void TearDown() override { QarnOperationManager::setProgressItemQueue(nullptr); }

  // Everything handed over so far has been handled and told.
  void settle() {
    // The empty block waits behind the parsing already queued, and only then are the delegate
    // calls drained. The other way round, calls that the parsing had yet to make would be missed.
    manager.onQueueSync([] {});
    manager.drainDelegateCalls();
  }
  // Hands over one block as if the chosen engine had written it. Which engine matters for the
  // retry flags and skip lists, and how the text is cut into blocks matters for which lines are
  // delivered.
  void feed(const std::string& text, int engine = 1) {
    manager.updateProgress(text, engine == 2 ? manager.engineTwo() : manager.engineOne());
    settle();
  }
  void error(const std::string& text, int engine = 1) {
    manager.getError(text, engine == 2 ? manager.engineTwo() : manager.engineOne());
    settle();
  }

  // Runs engine-sim over a list of files and returns what it wrote to its output file.
  struct Run {
    // Stays -1 unless a process really ran, so a default Run cannot pass for a success.
    int exit = -1;
    std::string out, err;
  };
  // Runs the engine to its end before returning. The tag keeps the list, output and error files of
  // several runs apart, while all runs of one test share the same store. That is why a second run
  // over the same files finds them in sync.
  Run engineSim(const std::vector<std::string>& files, const std::string& tag,
                std::map<std::string, std::string> env = {}) {
    const std::string list = dir / (tag + ".list");
    std::string text;
    for (const std::string& f : files) text += f + "\n";
    // EXPECT is used here because gtest's ASSERT macros return without a value and do not compile
    // in a function that returns one.
    EXPECT_TRUE(plomartest::writeWholeFile(list, text));
    EXPECT_TRUE(plomartest::writeWholeFile(dir / "pw", "secret\n"));
    EXPECT_TRUE(plomartest::writeWholeFile(dir / "key", "key\n"));
    platform::ProcessOptions o;
    o.executable = ENGINE_SIM_PATH;
    o.arguments = {"--files-from=" + list, "--o=" + dir / (tag + ".out"), "--e=" + dir / (tag + ".err"),
                   "--relative", "--add-progress", "--xml-output", "--encode", "--timeout=900",
                   "--pvt-key=" + dir / "key", "--password-file=" + dir / "pw", "--temp=" + dir.path(), "/",
                   "--port=443", "Alice@storage.test::home/MyMac"};
    // Set after the caller's variables, so a test cannot point a run at another store by accident.
    env["ENGINE_SIM_STORE"] = dir / "store";
    o.extraEnvironment = env;
    const platform::RunResult r = platform::runProcess(o);
    return {r.exitCode, plomartest::readWholeFile(dir / (tag + ".out")), plomartest::readWholeFile(dir / (tag + ".err"))};
  }

  // Returns a copy taken under the lock. The list grows over the whole test and over every manager
  // that shares this delegate, so tests look at back() or compare sizes.
  std::vector<Dictionary> delivered() {
    std::lock_guard l(delegate.lock);
    return delegate.progress;
  }
  std::vector<std::pair<std::string, std::string>> reported() {
    std::lock_guard l(delegate.lock);
    return delegate.errors;
  }

  // Members are destroyed in reverse order. The manager comes last so that it goes first, while
  // its delegate and the folder with its files still exist.
  plomartest::TempKeyTable keys;
  plomartest::TempDir dir{"qarn-parse"};
  RecordingDelegate delegate;
  QarnOperationManager manager;
};

// ---- progress ----

// A tree of awkward names and one file with holes (which the engine reports in steps).
class RecordedBackup : public ParseTest {
 protected:
  void SetUp() override {
    ParseTest::SetUp();
    const std::string src = dir / "src";
    // Each name aims at one way of breaking the text: quotes and XML signs for the attributes,
    // closing brackets for error lines that wrap a path in brackets, a colon and a dollar sign,
    // multi-byte letters, and bytes that are not valid UTF-8.
    const std::vector<std::string> names = {"plain.txt",      "it's \"quoted\".txt", "closing]]",
                                            "trailing]",      "$HOME:colon",         "caf\xC3\xA9 \xE6\x97\xA5.txt",
                                            "bytes \xff\xfe", "a & <b>.txt"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string path = src + "/" + names[i];
      // The sizes run 100, 137, 174 and so on up to 359, all different, so a file counted twice or
      // mistaken for another shows up in the byte totals.
      ASSERT_TRUE(plomartest::writeWholeFile(path, std::string(100 + i * 37, 'x')));
      files.push_back(path);
      total += 100 + i * 37;
    }
    const std::string sparse = src + "/sparse.bin";
    const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Four bytes at the start of each of six 1 MiB stretches leave holes in between.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(::pwrite(fd, "data", 4, static_cast<off_t>(i) * 1048576), 4);
    // The last write ends at 5242884. This extends the file to 6291456, so it ends in a hole too,
    // and the full length is what counts in total.
    ASSERT_EQ(::ftruncate(fd, 6 * 1048576), 0);
    ::close(fd);
    files.push_back(sparse);
    total += 6 * 1048576;
  }
  std::vector<std::string> files;
  std::uint64_t total = 0;
};

TEST_F(RecordedBackup, EveryFileIsCountedOnceWhateverTheBlocksAndRepeats) {
  const Run first = engineSim(files, "b0");
  ASSERT_EQ(first.exit, 0) << first.err;
  // Counts the lines below 100 percent. Nine characters are compared, closing quote included.
  // Without any such line the test would not show that partial lines leave the file count alone.
  std::size_t steps = 0;
  for (std::size_t at = first.out.find("per=\""); at != std::string::npos; at = first.out.find("per=\"", at + 1))
    if (first.out.compare(at, 9, "per=\"100\"") != 0) ++steps;
  ASSERT_GT(steps, 0u) << "the file with holes is reported in steps";

  Access::set(manager, [&](auto& s) { s.totalBytes = static_cast<std::int64_t>(total); s.considered = files.size(); });
  feed(first.out);
  auto s = Access::state(manager);
  // Steps and completions arrive in one block, yet each file counts once and the bytes add up to
  // the sizes on disk.
  EXPECT_EQ(s.success, static_cast<std::int32_t>(files.size()));
  EXPECT_EQ(s.backedUp, total);
  EXPECT_EQ(s.transferred, total);
  EXPECT_EQ(s.lastDone, files.back());
  const std::vector<Dictionary> got = delivered();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(field(got.back(), "percentage"), "100");
  EXPECT_EQ(field(got.back(), "RemoteCumulativeSize"), std::to_string(total));
  EXPECT_EQ(field(got.back(), "totalFileCount"), std::to_string(files.size()));
  // Every completion reaches the delegate, with the name exactly as the file system holds it.
  std::vector<std::string> done;
  for (const Dictionary& d : got)
    if (field(d, "fileTransferedStatus") == "Done") done.push_back(field(d, "filename"));
  // Compares order and raw bytes, so a name changed by decoding or re-encoding fails here, the one
  // with invalid UTF-8 included.
  EXPECT_EQ(done, files);
  for (const Dictionary& d : got) EXPECT_EQ(field(d, "tansferMode"), "[Full Backup]");

  // The same output again, now one line per block: nothing is counted twice.
  std::size_t from = 0;
  while (from < first.out.size()) {
    const std::size_t end = first.out.find('\n', from);
    // The piece keeps its line end, so the parser gets a complete line in each block.
    feed(first.out.substr(from, end - from + 1));
    from = end + 1;
  }
  s = Access::state(manager);
  EXPECT_EQ(s.success, static_cast<std::int32_t>(files.size()));
  EXPECT_EQ(s.backedUp, total);
  // A repeated completion is not taken for a file found in sync either.
  EXPECT_EQ(s.incSuccess, 0);
}

TEST_F(RecordedBackup, FilesFoundInSyncAreCountedAsSuch) {
  // This run only fills the store. Its output is not fed, so the manager knows nothing of these
  // files when the second run's lines arrive.
  ASSERT_EQ(engineSim(files, "b0").exit, 0);
  const Run again = engineSim(files, "b1");
  ASSERT_EQ(again.exit, 0) << again.err;
  Access::set(manager, [&](auto& s) { s.totalBytes = static_cast<std::int64_t>(total); s.considered = files.size(); });
  feed(again.out, 2);
  const auto s = Access::state(manager);
  EXPECT_EQ(s.success, 0);
  EXPECT_EQ(s.incSuccess, static_cast<std::int32_t>(files.size()));
  EXPECT_EQ(s.syncLines, static_cast<std::int32_t>(files.size()));
  EXPECT_EQ(s.syncBytes, total);
  const std::vector<Dictionary> got = delivered();
  // One record for each file, although they come in one block: a sync line is a completion, and
  // completions are not thinned out.
  ASSERT_EQ(got.size(), files.size());
  for (const Dictionary& d : got) {
    EXPECT_EQ(field(d, "tansferMode"), "[Sync File]");
    EXPECT_EQ(field(d, "fileTransferedStatus"), "Done");
  }
  EXPECT_EQ(field(got.back(), "percentage"), "100");

  // A sync line for a file an engine already completed adds nothing.
  QarnOperationManager other;
  // The delegate is shared with the fixture's manager, so from here on only the state of this one
  // is checked.
  other.setDelegate(&delegate);
  Access::set(other, [&](auto& s) { s.totalBytes = 1000; });
  other.updateProgress(transferLine("x/done.txt", 400, 400, 100), other.engineOne());
  // The same path comes from the other engine as in sync. Its 400 bytes must not reach the sync
  // total, because the first engine already counted them as transferred.
  other.updateProgress(transferLine("x/done.txt", 400, 400, 100, "FILE IN SYNC"), other.engineTwo());
  other.onQueueSync([] {});
  other.drainDelegateCalls();
  const auto o = Access::state(other);
  EXPECT_EQ(o.success, 1);
  EXPECT_EQ(o.incSuccess, 0);
  EXPECT_EQ(o.syncBytes, 0u);
}

TEST_F(RecordedBackup, AFileGoneBeforeTheEngineReadItLeavesTheCountsAndIsNamedAsTheSystemHadIt) {
  const std::string gone = dir / "src/gone \"q\" ]] $x:\xff.txt";
  std::vector<std::string> list = files;
  // Third in the list, so files before and after it show that the run goes on past the missing
  // one.
  list.insert(list.begin() + 2, gone);
  const Run run = engineSim(list, "m0");
  // The engine still exits with 0, so the error text alone tells of the missing file.
  ASSERT_EQ(run.exit, 0) << run.err;
  ASSERT_NE(run.err.find("IOERROR"), std::string::npos) << run.err;
  Access::set(manager, [&](auto& s) {
    s.totalBytes = static_cast<std::int64_t>(total);
    // Ten files are considered, the missing one included. Its error lowers this to the nine that
    // exist, while total never held its size, so the run can still reach 100 percent.
    s.considered = list.size();
    s.shouldDecrease = true;
  });
  // Not settled here. The feed that follows waits for both the error text and the output.
  manager.getError(run.err, manager.engineOne());
  feed(run.out);
  const auto s = Access::state(manager);
  EXPECT_EQ(s.success, static_cast<std::int32_t>(files.size()));
  EXPECT_EQ(s.failures, 0);
  EXPECT_EQ(s.considered, files.size());
  EXPECT_EQ(s.skip1, std::vector<std::string>{gone});
  const auto got = reported();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, gone);
  EXPECT_NE(got[0].first.find(gone + " Reason: No such file or directory"), std::string::npos) << got[0].first;
  EXPECT_EQ(field(delivered().back(), "percentage"), "100");
}

TEST_F(ParseTest, LinesOneFourSevenAndEveryCompletionAreDelivered) {
  Access::set(manager, [&](auto& s) { s.totalBytes = 100000; });
  std::string block;
  // Eight steps of one file, 10 to 80 percent, as the first eight lines of the block.
  for (int i = 1; i <= 8; ++i) block += transferLine("docs/big.iso", 50000, i * 5000, i * 10);
  block += "short line\n";  // under 76 characters: no line at all
  block += transferLine("docs/big.iso", 50000, 50000, 100);
  block += transferLine("docs/next.iso", 50000, 55000, 10);
  block += transferLine("docs/next.iso", 50000, 60000, 20);
  feed(block);
  std::vector<std::string> got;
  for (const Dictionary& d : delivered()) got.push_back(field(d, "currentFilePercent"));
  EXPECT_EQ(got, (std::vector<std::string>{"10", "40", "70", "100"}));

  // While paused the bookkeeping goes on and nothing is delivered.
  Access::set(manager, [&](auto& s) { s.totalBytes = 100000; s.paused = true; });
  // Completes the second file and brings the run to 100000 bytes. The success count must reach 2
  // although the four records delivered before stay the only ones.
  feed(transferLine("docs/next.iso", 50000, 100000, 100));
  EXPECT_EQ(delivered().size(), 4u);
  EXPECT_EQ(Access::state(manager).success, 2);
}

TEST_F(ParseTest, ModesPathsAndLocalDetailsFollowTheKindOfOperation) {
  // Only a local line carries enc_name, mpc, folder_id and chk. It also lacks some attributes of
  // the online form, so the parser must cope with their absence.
  const std::string localDone =
      "<file offset=\"0\" size=\"10\" tottrf_sz=\"10\" per=\"100\" rate_trf=\"1.00kB/s\" trf_type=\"FULL\" "
      "fname=\"/Users/a/x.txt\" enc_name=\"e1\" mpc=\"Mac\" folder_id=\"f7\" chk=\"c9\" />\n";
  // Online backup lines name the file without its leading slash, and the record must add it:
  // "Users/a/x.txt" becomes "/Users/a/x.txt". A path that already has the slash must not get a
  // second one.
  struct Case {
    const char* what;
    bool restore, local;
    std::string line;
    std::string path, mode, version;
    std::string lastDone, lastIncDone;  // the last file completed, by its name
    std::string encFilename;
  } cases[] = {
      {"online backup", false, false, transferLine("Users/a/x.txt", 10, 10, 100), "/Users/a/x.txt", "[Full Backup]",
       "-1", "x.txt", "", "<absent>"},
      {"incremental restore", true, false, transferLine("/Users/a/x.txt", 10, 10, 100, "INCREMENTAL"),
       "/Users/a/x.txt", "[Incremental Restore]", "-1", "", "x.txt", "<absent>"},
      {"full restore", true, false, transferLine("/Users/a/x.txt", 10, 10, 100), "/Users/a/x.txt", "[Full Restore]",
       "-1", "x.txt", "", "<absent>"},
      {"local backup", false, true, localDone, "/Users/a/x.txt", "[Full Backup]", "1", "x.txt", "", "e1"},
      {"a sync line", false, false, transferLine("Users/a/x.txt", 10, 10, 100, "Sync File"), "/Users/a/x.txt",
       "[Sync File]", "-1", "", "", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDelegate rec;
    // A fresh manager for each case, since the names of the last completed files are kept between
    // lines.
    QarnOperationManager m;
    m.setDelegate(&rec);
    Access::set(m, [&](auto& s) {
      s.totalBytes = 10;
      s.restore = c.restore;
      s.local = c.local;
    });
    m.updateProgress(c.line, m.engineOne());
    m.onQueueSync([] {});
    m.drainDelegateCalls();
    // Stops the test before the index below when nothing was delivered.
    ASSERT_EQ(rec.progress.size(), 1u);
    const Dictionary& d = rec.progress[0];
    EXPECT_EQ(field(d, "filename"), c.path);
    EXPECT_EQ(field(d, "tansferMode"), c.mode);
    EXPECT_EQ(field(d, "VersionNumber"), c.version);
    EXPECT_EQ(field(d, "encFilename"), c.encFilename);
    EXPECT_EQ(field(d, "checkSum"), c.local ? "c9" : "<absent>");
    // Full transfers and incremental ones keep their last name in separate places, and a sync line
    // sets neither.
    EXPECT_EQ(m.fileSuccessfullySynced(), c.lastDone);
    EXPECT_EQ(m.fileIncSuccessSynced(), c.lastIncDone);
  }
}

TEST_F(ParseTest, PercentIsCappedBelowAHundredAndTheUnknownTotalShowsNothingDone) {
  // The percent is cut and not rounded: 9960 of 10000 is 99.6 and shows 99, so 100 appears only
  // when all bytes have moved. With 25000 of 10000, both the percent and the bytes shown stop at
  // the total. With a total of 0, nothing counts as done.
  struct Case {
    std::int64_t total;
    std::uint64_t moved;
    const char* percent;
    std::string cumulative, shownTotal;
  } cases[] = {
      {0, 5000, "0", "0", "1053741824"},
      {10000, 9960, "99", "9960", "10000"},
      {10000, 5000, "50", "5000", "10000"},
      {10000, 10000, "100", "10000", "10000"},
      {10000, 25000, "100", "10000", "10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moved);
    QarnOperationManager m;
    m.setDelegate(&delegate);
    Access::set(m, [&](auto& s) { s.totalBytes = c.total; });
    // The line itself says 100 percent in every case, so the expected values can only come from
    // the bytes moved against the total.
    m.updateProgress(transferLine("f/one.bin", c.moved, c.moved, 100), m.engineOne());
    m.onQueueSync([] {});
    m.drainDelegateCalls();
    const Dictionary d = delivered().back();
    EXPECT_EQ(field(d, "percentage"), c.percent);
    EXPECT_EQ(field(d, "RemotePercentage"), c.percent);
    EXPECT_EQ(field(d, "RemoteCumulativeSize"), c.cumulative);
    EXPECT_EQ(field(d, "RemoteTotalSize"), c.shownTotal);
    EXPECT_EQ(field(d, "totalsize"), c.shownTotal);
  }
}

TEST_F(ParseTest, SizeTextsAreTheThousandBasedTextsOfTheirBytesInEveryRecordOfABlock) {
  // Sizes in a row, the same size twice, every step boundary, and sizes beyond 64-bit arithmetic
  // and beyond 64 bits; each line completes its own file, so each is delivered.
  const std::vector<std::string> sizes = {"0",          "0",          "999",        "1000",       "1000",
                                          "1001",       "1009",       "999999",     "1000000",    "1500000",
                                          "999999999",  "1000000000", "1000000001", "99999999999",
                                          "184467440737095516", "184467440737095517", "18446744073709551615",
                                          "1e30",       "12"};
  // The largest total the field can hold, so only sizes beyond it are cut in the texts shown.
  Access::set(manager, [&](auto& s) { s.totalBytes = INT64_MAX; });
  std::string block;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string line = transferLine("s/" + std::to_string(i) + ".bin", 1, 1, 100);
    // Swaps the single digit 1 for the size under test in the file's size and in the bytes moved.
    // The first match of the first key is the file's own size, because cum_size comes later in the
    // line.
    for (const char* key : {"size=\"", "tottrf_sz=\""}) {
      const std::size_t at = line.find(key) + std::strlen(key);
      line.replace(at, 1, sizes[i]);
    }
    block += line;
  }
  feed(block);
  const std::vector<Dictionary> d = delivered();
  ASSERT_EQ(d.size(), sizes.size());
  // Converts as far as 64 bits reach. The limit is the largest double below 2 to the power of 64,
  // and converting a double at or above that power is undefined in C++, so the check comes first.
  // "1e30" gives the maximum, and zero or less gives 0.
  auto whole = [](double v) -> std::uint64_t {
    return v >= 18446744073709549568.0 ? UINT64_MAX : v > 0 ? static_cast<std::uint64_t>(v) : 0;
  };
  const std::string total = HVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(INT64_MAX));
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::uint64_t bytes = whole(engineValueAsNumber(sizes[i]));
    EXPECT_EQ(field(d[i], "filesize"), HVUtility::formatedFileSizeAsString(bytes));
    // The bytes moved are the line's own total; what is shown never passes the set's total.
    const std::uint64_t shown = std::min<std::uint64_t>(bytes, INT64_MAX);
    // For "18446744073709551615" the file size shows the full 64-bit value, but the bytes moved
    // show as the smaller INT64_MAX.
    EXPECT_EQ(field(d[i], "cumulativetransfersize"), HVUtility::formatedFileSizeAsString(shown));
    EXPECT_EQ(field(d[i], "transferSpeed"), HVUtility::formatedFileSizeAsString(shown) + " out of " + total);
    // The engine's text is passed on untouched here, so "1e30" stays "1e30" instead of becoming a
    // number.
    EXPECT_EQ(field(d[i], "Remotefilesize"), sizes[i]);
  }
}

TEST_F(ParseTest, SpeedAndEstimateComeOnlyFromWhatTheEngineMeasured) {
  Access::set(manager, [&](auto& s) { s.totalBytes = 40000; s.startedSecondsAgo = 50; });
  // Fifty seconds have passed but no byte has moved. An estimate from time alone would divide by
  // zero or invent a rate.
  feed(transferLine("v/a.bin", 40000, 0, 0, "FULL", "0.00kB/s"));
  Dictionary d = delivered().back();
  EXPECT_EQ(field(d, "speed"), "0.00kB/s");
  EXPECT_EQ(field(d, "RemoteTransferSpeed"), "0.00kB/s");
  EXPECT_EQ(field(d, "estimatedTime"), "00:00:00") << "no bytes moved, no rate, no estimate";

  // A quarter done: three times the active time is still to go.
  feed(transferLine("v/a.bin", 40000, 10000, 25, "FULL", "200.00kB/s") +
       transferLine("v/a.bin", 40000, 10000, 25, "FULL", "200.00kB/s") +
       transferLine("v/a.bin", 40000, 10000, 25, "FULL", "200.00kB/s"));
  d = delivered().back();
  EXPECT_EQ(field(d, "speed"), "200.00kB/s");
  // Elapsed time and estimate are read from the same record, so a slow test machine changes both
  // and the ratio still holds. 10000 of 40000 bytes leaves 30000, three times what is done: 50
  // seconds give 150.
  const long long elapsed = clockSeconds(field(d, "elapsedtime"));
  ASSERT_GE(elapsed, 50);
  EXPECT_EQ(clockSeconds(field(d, "estimatedTime")), 3 * elapsed);
  EXPECT_EQ(field(d, "VersionNumber"), "-1");
}

TEST_F(ParseTest, TheDashboardItemIsEscapedAndItsPercentNeverGoesDown) {
  std::mutex l;
  std::vector<std::pair<std::string, std::string>> queued;
  // Replaces the place where dashboard items go. It is set for the class and not for one manager,
  // and it captures local variables, which is why TearDown clears it.
  QarnOperationManager::setProgressItemQueue([&](const std::string& profile, const std::string& item, bool emptyFirst) {
    std::lock_guard g(l);
    EXPECT_TRUE(emptyFirst);
    queued.emplace_back(profile, item);
    return true;
  });
  ClientUser account;
  // The ampersand shows that the account name is escaped as well as the file name.
  account.setUserName("anna&co");
  manager.setUserobject(account);
  manager.setProfile("anna");
  // The plain name that must come back from the item, while the engine's line carries it with
  // entities. The tab is there because an XML parser may turn a raw tab in an attribute into a
  // space.
  const std::string name = "docs/say \"hi\" & <bye> 'now'\tx";
  Access::set(manager, [&](auto& s) { s.totalBytes = 1000; s.pushDue = true; });
  feed(transferLine("docs/say &quot;hi&quot; &amp; &lt;bye&gt; 'now'\tx", 1000, 600, 60, "INCREMENTAL"));
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].first, "anna");
  Attributes a;
  // Parsing must succeed before the values mean anything. A single unescaped quote or ampersand
  // would break the item here.
  ASSERT_EQ(HVSYNCParser::xmlParseStringData(queued[0].second, a), 0);
  EXPECT_EQ(a.values["fname"], "/" + name);
  EXPECT_EQ(a.values["username"], "anna&co");
  EXPECT_EQ(a.values["type"], "2");
  EXPECT_EQ(a.values["totpers"], "60");
  EXPECT_EQ(a.values["opType"], "Backup");
  EXPECT_EQ(a.values["prgtype"], "1");
  EXPECT_EQ(a.values["bckstart"], "0");
  // Only the presence of desc is checked, whatever its text.
  EXPECT_EQ(a.values.count("desc"), 1u);

  // A later, lower percent is not queued at all.
  Access::pushDue(manager);
  // The push is due, so it is the percent that holds the item back: 100 of 1000 bytes is 10, below
  // the 60 already queued.
  feed(transferLine("docs/z.bin", 1000, 100, 100));
  EXPECT_EQ(queued.size(), 1u);
  Access::pushDue(manager);
  feed(transferLine("docs/z.bin", 1000, 1000, 100));
  ASSERT_EQ(queued.size(), 2u);
  // The map keeps old keys, so a value missing from the second item could otherwise pass with the
  // first item's text.
  a.values.clear();
  ASSERT_EQ(HVSYNCParser::xmlParseStringData(queued[1].second, a), 0);
  EXPECT_EQ(a.values["totpers"], "100");
  EXPECT_EQ(a.values["type"], "1");
}

// ---- live error text ----

TEST_F(ParseTest, LiveErrorTextSetsFlagsCountsAndRetries) {
  // Each row is one text with its whole effect: failures counted, whether the engine is marked for
  // a retry, the one flag set, and how many reports reach the delegate. The kind of operation
  // matters: a missing file counts as a failure for a restore, while an online backup only drops
  // it from the files considered.
  struct Case {
    const char* what;
    std::string text;
    bool local, restore;
    std::int32_t kind;
    std::int32_t failures;
    bool retry;
    const char* flag;  // which flag ends up set, or ""
    std::size_t reports;
  } cases[] = {
      {"a per-file error", "IOERROR [/u/a.txt], : Input/output error\n", false, false, 0, 1, false, "", 1},
      {"an unknown text naming no file is logged, not counted", "the engine says something odd\n", false, false, 0, 0,
       false, "", 0},
      {"an unknown text naming a file counts once", "rsync: read errors mapping \"x\" [/u/b.txt]\n", false, false, 0,
       1, false, "", 0},
      {"a network text of an online backup", "rsync: connection unexpectedly closed: Network is down\n", false, false,
       0, 0, true, "", 0},
      {"the key", "@ERROR: encryption verification failed\n", false, false, 0, 1, false, "wrongKey", 0},
      {"the quota", "nbqarn error: some files could not be transferred due to quota over limit\n", false, false, 0, 0,
       false, "quota", 0},
      {"maintenance", "@ERROR: account is under maintenance\n", false, false, 0, 0, false, "maintenance", 0},
      {"blocked", "@ERROR: account has been blocked\n", false, false, 0, 0, false, "blocked", 0},
      {"no space", "IOERROR [/d/x], : No space left on device\n", true, false, 0, 0, false, "space", 0},
      {"unauthorized, local", "@ERROR: unauthorized user\n", true, false, 0, 0, false, "unauthorized", 0},
      {"a legacy account counts nothing", "the engine says something odd [/u/c.txt]\n", false, false, 3, 0, false, "",
       0},
      {"only line ends", "\r\n\n\r", false, false, 0, 0, false, "", 0},
      {"missing files of a restore count", "IOERROR [/r/a], : No such file or directory\n", false, true, 0, 1, false,
       "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingDelegate rec;
    // Flags and counts stay set once raised, so each row needs its own manager.
    QarnOperationManager m;
    m.setDelegate(&rec);
    rec.backupSession = dir / "b.session";
    Access::set(m, [&](auto& s) { s.restore = c.restore; s.local = c.local; s.userType = c.kind; });
    m.getError(c.text, m.engineOne());
    m.onQueueSync([] {});
    m.drainDelegateCalls();
    const auto s = Access::state(m);
    EXPECT_EQ(s.failures, c.failures);
    EXPECT_EQ(s.retry1, c.retry);
    // The request for a retry and the mark that it is in progress must change together.
    EXPECT_EQ(s.retryInProgress1, c.retry);
    // Every flag below is compared with this one name, so a row also proves that its text raises
    // none of the others.
    const std::string f = c.flag;
    EXPECT_EQ(s.wrongKey, f == "wrongKey");
    EXPECT_EQ(s.quota, f == "quota");
    EXPECT_EQ(s.maintenance, f == "maintenance");
    EXPECT_EQ(s.blocked, f == "blocked");
    EXPECT_EQ(s.space, f == "space");
    EXPECT_EQ(s.unauthorized, f == "unauthorized");
    EXPECT_EQ(rec.errors.size(), c.reports);
  }
}

TEST_F(ParseTest, AFailedFileOfADedupAccountIsCountedOnce) {
  // Both kinds must count two failures. They differ in that only kind 1 remembers the failed files
  // by name, which is what keeps the later passes from counting them again there.
  for (std::int32_t kind : {0, 1}) {
    SCOPED_TRACE(kind);
    RecordingDelegate rec;
    QarnOperationManager m;
    m.setDelegate(&rec);
    Access::set(m, [&](auto& s) { s.userType = kind; });
    // Judged while the engine runs, again when its run ends, and in the final report.
    m.getError("IOERROR [/u/one.txt], : Input/output error\n", m.engineOne());
    // The second text is unknown to the parser but names a file in brackets, so the path that
    // counts unknown texts is covered too.
    m.getError("odd words about [/u/two.txt]\n", m.engineOne());
    Access::endOfRun(m, m.engineOne());
    Access::finalReport(m);
    m.drainDelegateCalls();
    const auto s = Access::state(m);
    EXPECT_EQ(s.failures, 2);
    EXPECT_EQ(s.failedMarks, kind == 1 ? 2u : 0u);
  }
}

TEST_F(ParseTest, PerFileErrorsAreReportedAndMissingFilesLeaveTheCountsOnce) {
  // Ten files considered and two to be dropped, one missing and one with a name that is too long,
  // leaves 8.
  Access::set(manager, [&](auto& s) { s.considered = 10; s.shouldDecrease = true; });
  // Three lines for three outcomes: dropped, failed and dropped. The second holds quotes and
  // brackets inside its path, so the path must not be cut at the first closing bracket. The 300
  // letter name is longer than the usual Linux limit of 255 bytes.
  const std::string text =
      "IOERROR [/u/gone.txt], : No such file or directory\n"
      "IOERROR [/u/it's \"odd\" ]]x], : Reason: Input/output error\n"
      "rsync: [/u/" + std::string(300, 'n') + "] failed: File name too long (36)\n";
  error(text, 2);
  auto s = Access::state(manager);
  EXPECT_EQ(s.considered, 8u);
  EXPECT_EQ(s.consideredForBackup, 8u);
  EXPECT_EQ(s.failures, 1) << "missing and over-long paths are no failures of an online backup";
  // The text came from engine two, so its own skip list is filled, in the order of the lines.
  EXPECT_EQ(s.skip2, (std::vector<std::string>{"/u/gone.txt", "/u/" + std::string(300, 'n')}));
  auto got = reported();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].second, "/u/gone.txt");
  EXPECT_NE(got[0].first.find("Error Info: ["), std::string::npos);
  EXPECT_NE(got[0].first.find("] /u/gone.txt Reason: No such file or directory"), std::string::npos);
  EXPECT_EQ(got[1].second, "/u/it's \"odd\" ]]x");

  // The end of the run and the final report name them again, without touching the counts.
  Access::endOfRun(manager, manager.engineTwo());
  Access::finalReport(manager);
  settle();
  s = Access::state(manager);
  EXPECT_EQ(s.considered, 8u);
  EXPECT_EQ(s.failures, 1);
  got = reported();
  // Three live reports and two more from the end of the run. The name that is too long is not
  // reported again.
  ASSERT_EQ(got.size(), 5u);
  // The position argument 0 makes rfind a test for the start of the text. Live reports contain
  // "Error Info: [", while the later ones begin with "Info: [".
  EXPECT_EQ(got[3].first.rfind("Info: [", 0), 0u);
  EXPECT_EQ(got[3].second, "/u/gone.txt");
  EXPECT_EQ(got[4].second, "/u/it's \"odd\" ]]x");
}

TEST_F(ParseTest, ACriticalTextFailsTheRunOnceAndAnEarlierAccountCodeStays) {
  // Three critical texts in a row, of which only the first may fail the run. The later ones still
  // leave their marks, as the password flag below shows.
  error("@ERROR: failed to get the device information\n");
  error("@ERROR: password mismatch\n");
  error("@ERROR: protocol version mismatch\n");
  {
    // The inner block gives the lock back before state() enters the manager's queue again.
    std::lock_guard l(delegate.lock);
    ASSERT_EQ(delegate.failures.size(), 1u);
    EXPECT_EQ(delegate.failures[0], "\nUnable to perform backup operation.\nReason: Failed to get the device information");
  }
  auto s = Access::state(manager);
  EXPECT_EQ(s.errorCode, 1007);
  EXPECT_TRUE(s.wrongPassword);

  // A cancelled account found at the end is not hidden by a later protocol error.
  QarnOperationManager m;
  m.setDelegate(&delegate);
  Access::set(m, [&](auto& s) { s.local = true; });
  m.getError("rsync warning: @ERROR: account has been cancelled soon\n", m.engineOne());
  // The protocol error comes after the account text, so a code that simply took the latest text
  // would not end as 1001.
  m.getError("@ERROR: protocol version mismatch\n", m.engineOne());
  Access::endOfRun(m, m.engineOne());
  Access::finalReport(m);
  EXPECT_EQ(Access::state(m).errorCode, 1001);
}

TEST_F(ParseTest, AnEngineThatExitsWithAnUnknownTextIsRerunAndAnAccountBlockIsNot) {
  // Sits between the process runner and the manager. Output and error text pass straight through,
  // but the end of the process is kept here, so the test itself decides when the end-of-run
  // parsing happens.
  struct Forward : NuberoProcessLibController {
    QarnOperationManager* m;
    std::mutex l;
    std::condition_variable cv;
    bool finished = false;
    void updateProgress(const std::string& t, NuberoProcessLib& r) override { m->updateProgress(t, r); }
    void getError(const std::string& t, NuberoProcessLib& r) override { m->getError(t, r); }
    void processFinishedOfEngine(NuberoProcessLib&) override {
      std::lock_guard g(l);
      finished = true;
      cv.notify_all();
    }
  };
  // The first two rows share a text and differ in the exit status: 7 asks for a rerun and 0 does
  // not. In the third the status is 7 again, but the account block rules the rerun out.
  struct Case {
    const char* text;
    const char* status;
    bool retry, blocked;
  } cases[] = {
      {"the engine gave up on something", "7", true, false},
      {"the engine gave up on something", "0", false, false},
      {"@ERROR: account is blocked for now", "7", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.status);
    QarnOperationManager m;
    m.setDelegate(&delegate);
    Access::set(m, [&](auto& s) { s.local = true; });
    Forward f;
    // Must be set before the process starts, since text may arrive from then on and the pointer
    // has no default.
    f.m = &m;
    NuberoProcessLib runner(&f);
    ASSERT_TRUE(plomartest::writeWholeFile(dir / "one.txt", "one\n"));
    ASSERT_TRUE(plomartest::writeWholeFile(dir / "list", (dir / "one.txt") + "\n"));
    ASSERT_TRUE(plomartest::writeWholeFile(dir / "pw", "secret\n"));
    // The first entry is the program itself, and the rest are its arguments.
    runner.setArguments({ENGINE_SIM_PATH, "--files-from=" + dir / "list", "--o=" + dir / "o.txt", "--e=" + dir / "e.txt",
                         "--relative", "--xml-output", "--password-file=" + dir / "pw", "/", "--port=443",
                         "Alice@storage.test::home/MyMac"});
    // These two paths must match the --o and --e arguments above, or the runner would watch files
    // that the engine never writes.
    runner.setOutDataText(dir / "o.txt");
    runner.setErrorDataText(dir / "e.txt");
    runner.setEnvironment({{"ENGINE_SIM_STORE", dir / "store"},
                           {"ENGINE_SIM_ERROR_TEXT", c.text},
                           {"ENGINE_SIM_EXIT_STATUS", c.status}});
    runner.startProcess();
    {
      std::unique_lock g(f.l);
      // The condition is checked under the lock, so an end that came before the wait is not lost.
      // The time limit turns a hanging engine into a failed test.
      ASSERT_TRUE(f.cv.wait_for(g, std::chrono::seconds(60), [&] { return f.finished; }));
    }
    // Called for the runner that really ran, because the exit status and the kept error text
    // belong to it.
    Access::endOfRun(m, runner);
    const auto s = Access::state(m);
    EXPECT_EQ(s.retry1, c.retry);
    EXPECT_EQ(s.blocked, c.blocked);
    EXPECT_NE(s.kept.find(c.text), std::string::npos) << s.kept;
    // The process must be over before the runner and the objects it reports to leave scope at the
    // end of this round.
    runner.waitUntilExit();
  }
}

// ---- the final report ----

TEST_F(ParseTest, FinalReportCountsVerificationFailuresAndKeepsTheirNames) {
  Access::set(manager, [&](auto& s) { s.local = true; });
  // Two outcomes of a failed check: one file is kept for another try and the other is thrown away.
  error("WARNING: notes.txt failed verification -- update retained (will try again).\n"
        "WARNING: data.bin failed verification -- update discarded.\n");
  EXPECT_EQ(Access::state(manager).failures, 0) << "verification failures are counted by the final report";
  Access::endOfRun(manager, manager.engineOne());
  Access::finalReport(manager);
  const auto s = Access::state(manager);
  // Both lines count as failures, but only one of them as a verification failure.
  EXPECT_EQ(s.failures, 2);
  EXPECT_EQ(s.verification, 1);
  EXPECT_EQ(s.errorCode, 1002);
}

TEST_F(ParseTest, AWriteErrorNamesTheDestinationsRealLimit) {
  const std::string dest = dir / "drive";
  ASSERT_TRUE(platform::fileio::createDirectories(dest, 0700));
  const std::string big = dest + "/big.iso";
  // 5000 bytes, so the thousand-based text expected in the message is "5 KB".
  ASSERT_TRUE(plomartest::writeWholeFile(big, std::string(5000, 'b')));
  // The same error on two file systems. Only vfat may bring the 4 GB explanation, while the other
  // text goes on with the limit of the drive itself.
  struct Case {
    const char* fsType;
    const char* description;
  } cases[] = {
      {"vfat", "Description: The destination drive format is of FAT32, so it can backup files only up to 4 GB in size."},
      {"ext4", "Description: The destination drive has "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fsType);
    // A made-up mount table: the root on ext4, and the destination folder as a mount of its own
    // with the type under test. The second entry must win for files below it, so the vfat round
    // fails if only the root is looked up.
    ASSERT_TRUE(plomartest::writeWholeFile(dir / "mountinfo", "1 0 254:0 / / rw - ext4 /dev/vda rw\n2 1 0:60 / " +
                                                                  dest + " rw - " + c.fsType + " none rw\n"));
    HVUtility::VolumeSources v;
    v.mountInfoPath = dir / "mountinfo";
    // Applies to the whole process, not to this manager.
    HVUtility::setVolumeSourcesForTesting(v);
    RecordingDelegate rec;
    QarnOperationManager m;
    m.setDelegate(&rec);
    Access::set(m, [&](auto& s) { s.local = true; s.destination = dest; });
    m.getError("error in file write: File too large for [" + big + "]\n", m.engineOne());
    Access::endOfRun(m, m.engineOne());
    Access::finalReport(m);
    m.drainDelegateCalls();
    // Put back before the first ASSERT below, which could leave the test early and let the made-up
    // table reach later tests.
    HVUtility::setVolumeSourcesForTesting(HVUtility::VolumeSources{});
    ASSERT_FALSE(rec.errors.empty());
    const auto& [message, file] = rec.errors.back();
    EXPECT_EQ(file, big);
    EXPECT_EQ(message.rfind("[Error] [", 0), 0u) << message;
    EXPECT_NE(message.find("File: " + big + ", Reason: error in file write: File too large  File size: 5 KB"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(c.description), std::string::npos) << message;
    if (std::string(c.fsType) != "vfat") {
      EXPECT_EQ(message.find("FAT32"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// A dedup account's failed files lose their CONSIDERED mark in the checksum table of the real
// backup-set database, once each, and each failure is counted once.
class DedupChecksumMarks : public bsdbtest::BackupSetDBTest {};

TEST_F(DedupChecksumMarks, FailedFilesLoseTheirConsideredMarkAndCountOnce) {
  using namespace bsdbtest;
  open(1);
  const std::vector<std::string> paths = {"/u/one.txt", "/u/two.txt", "/u/kept.txt"};
  addFiles(paths);
  // Links each file to a checksum row of its own, h0 to h2, and then marks it as considered. The
  // row must exist before the mark is set on it.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string hash = "h" + std::to_string(i);
    setColumns(paths[i], "HASH_VALUE = ?", {hash});
    ASSERT_TRUE(exec(db_->dbPath(), "INSERT INTO hvchecksum (HASH_VALUE) VALUES (?)", {hash}));
    db_->setConsideredInHvchecksumAsValue(true, paths[i], kProfile, kOnline);
  }
  // The marks are written by queued work, so they must be in the database before the manager
  // starts to take some away.
  db_->waitUntilQueuedWorkFinished();
  // The empty deleter makes this a view only. The fixture still owns the database, and the last
  // copy of this pointer must not close it.
  std::shared_ptr<DataBaseController> shared(db_.get(), [](DataBaseController*) {});
  UserDS& registry = UserDS::userDsObject();
  registry.updateFactories([&](UserDSFactories& f) {
    // Any user and profile gets the test's own database, so the manager's lookup ends in the
    // tables filled above.
    f.dataBaseController = [shared](const std::string&, const std::string&) { return shared; };
  });

  RecordingDelegate rec;
  {
    // The inner scope ends the manager before the factory below is taken away, so nothing can ask
    // the registry for a database in between.
    QarnOperationManager m;
    m.setDelegate(&rec);
    m.setRemoteUserName(kUser);
    m.setRemoteProfileName(kProfile);
    Access::set(m, [&](auto& s) { s.userType = 1; });
    // One failure for each engine, one a known error and the other an unknown text. Both runs are
    // then ended before the single final report.
    m.getError("IOERROR [/u/one.txt], : Input/output error\n", m.engineOne());
    m.getError("odd words about [/u/two.txt]\n", m.engineTwo());
    Access::endOfRun(m, m.engineOne());
    Access::endOfRun(m, m.engineTwo());
    Access::finalReport(m);
    m.drainDelegateCalls();
    EXPECT_EQ(Access::state(m).failures, 2);
  }
  // Taking the marks away is queued work too. Reading the table earlier could still show the old
  // values.
  db_->waitUntilQueuedWorkFinished();
  // The registry is shared by the whole process. Both the factory and the controller it may have
  // kept, stored under profile and user name, must go before the fixture's database does.
  registry.updateFactories([](UserDSFactories& f) { f.dataBaseController = nullptr; });
  registry.removeDataBaseControllerForUser(kProfile + "_" + kUser);
  // The two failed files lose their mark, and h2 keeps it, which shows that only the rows of
  // failed files are touched.
  EXPECT_EQ(rows(db_->dbPath(), "SELECT HASH_VALUE, CONSIDERED FROM hvchecksum ORDER BY HASH_VALUE"),
            (std::vector<std::vector<std::string>>{{"h0", "0"}, {"h1", "0"}, {"h2", "1"}}));
}

}  // namespace
