// The core runner and the engine run against the engine stand-in (tools/engine-sim), as real
// child processes writing real output and error files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <utmp.h>

#include <csignal>
#include <cstring>

#include "engine/EngineOperationQueue.h"
#include "testing/engine/EngineRunTestSupport.h"
#include "engine/EngineTextDecoder.h"
#include "engine/NuberoCoreOperationEngineOperation.h"
#include "engine/NuberoCoreOperationProcessLib.h"
#include "engine/NuberoOperationErrorTables.h"
#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"

namespace {

using namespace std::chrono_literals;
using enginetest::contains;
using enginetest::loggedRuns;
using enginetest::RecordingManager;
using enginetest::waitUntil;

// The last value is the wait before a rerun, so tests that retry finish in milliseconds.
const EngineRunTimings kQuick{10ms, 5ms, 5ms};

// Records the runner's callbacks in order.
class RecordingRunnerDelegate : public NuberoCoreOperationProcessLibProtocol {
 public:
  // The lock is needed because startProcess() calls back on its own thread, while some tests look
  // at the record from another.
  void taskDidReceiveData(const std::string& text, NuberoCoreOperationProcessLib&) override {
    std::lock_guard lock(mutex);
    events.push_back("data");
    // Pieces are kept apart so that a test can check where each one was cut; error text is simply
    // joined.
    data.push_back(text);
  }
  void taskDidReceiveError(const std::string& text, NuberoCoreOperationProcessLib&) override {
    std::lock_guard lock(mutex);
    events.push_back("error");
    errors += text;
  }
  void taskDidFinishedForEngine(NuberoCoreOperationProcessLib&) override {
    std::lock_guard lock(mutex);
    events.push_back("finished");
  }
  bool taskCancelledDuringExecution() override { return cancelled; }

  // Builds the joined text under the lock, so a test can poll it while the runner is still
  // delivering.
  std::string allData() {
    std::lock_guard lock(mutex);
    std::string all;
    for (const auto& d : data) all += d;
    return all;
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<std::string> data;
  std::string errors;
  std::atomic<bool> cancelled{false};
};

// Lets a waiting test engine go on once its first lines have been handed on.
struct GoOnFirstLine : RecordingRunnerDelegate {
  std::string go;
  void taskDidReceiveData(const std::string& text, NuberoCoreOperationProcessLib& r) override {
    // Recorded first, then released: once the script goes on, its first line is certain to be in
    // the record.
    RecordingRunnerDelegate::taskDidReceiveData(text, r);
    plomartest::writeWholeFile(go, "");
  }
};

// A shell line that waits up to 30 s for `go` to exist, and writes "never read" into `out` when
// it does not.
std::string waitForGo(const std::string& go, const std::string& out) {
  // If the runner holds the first line back, the script does not hang. It adds a line that spoils
  // the comparison of the output, so the test fails with a readable reason.
  return "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; [ -e '" + go +
         "' ] || printf 'never read\\n' >> '" + out + "'; ";
}

// Collects the end and retry notices of runs.
class RecordingController : public NuberoEngineControllerProtocol {
 public:
  void didCompleteEngineTaskWithEngineNumber(const NuberoEngineEndNotice& notice) override {
    std::lock_guard lock(mutex);
    ends.push_back(notice);
  }
  void engineDidReceiveRetryWithEngineNumber(const NuberoEngineRetryNotice& notice) override {
    std::lock_guard lock(mutex);
    retries.push_back(notice);
  }
  // Returns a copy, so a test can go through the notices without holding the lock.
  std::vector<NuberoEngineEndNotice> endNotices() {
    std::lock_guard lock(mutex);
    return ends;
  }
  std::mutex mutex;
  std::vector<NuberoEngineEndNotice> ends;
  std::vector<NuberoEngineRetryNotice> retries;
};

class EngineRunTest : public enginetest::EngineTestBase {
 protected:
  // One engine run of an online backup over the source items, on an engine queue.
  std::shared_ptr<NuberoCoreOperationEngineOperation> makeRun(int operationType = 0) {
    // Written where the run will look for its input piece; a completed run deletes this file.
    const std::string list = writeList(folder + "File_0", items);
    auto run = std::make_shared<NuberoCoreOperationEngineOperation>(1, backupCommand(list, "OutData_0"));
    run->setManagerDelegate(&manager);
    run->setEngineControllerDelegate(&controller);
    run->setEngineOperationType(operationType);
    // Types 0 and 2 are the online backup and restore. Local runs get no permission to rerun, as
    // their retry errors are just reported.
    run->setShouldEngineRetry(operationType == 0 || operationType == 2);
    // High enough not to be the limit that ends a run; tests about the limit set their own.
    run->setTotalPerEngineRetryCount(100);
    run->setInputFilePath(list);
    run->setOutputFilePath(dir / "OutData_0.out");
    run->setErrorFilePath(dir / "OutData_0.err");
    run->setUserName("alice");
    run->setProfileName("alice");
    run->setAccountKind(0);
    run->setQarnServerIP("storage.test");
    run->setServerIP("10.0.0.9");
    run->setTimings(kQuick);
    return run;
  }
  // Goes through a real queue because the end notice is a stored block that the queue runs after
  // main(). Calling main() directly would leave the controller without it.
  void runToEnd(const std::shared_ptr<NuberoCoreOperationEngineOperation>& run) {
    EngineOperationQueue queue("test");
    queue.addOperation(run);
    queue.waitUntilAllOperationsAreFinished();
  }

  // The next engine process fails with this error text; the ones after it succeed.
  void failFirstRunWith(const std::string& text) {
    env.set("ENGINE_SIM_FAIL_FIRST", "1");
    env.set("ENGINE_SIM_NETWORK_ERROR", text);
    env.set("ENGINE_SIM_FAULT_AFTER", "1000000");
  }

  // The runs hold plain pointers to these two. As fixture members they outlive the runs, which are
  // local to the test bodies.
  RecordingManager manager;
  RecordingController controller;
};

TEST(EngineTextDecoder, CarriesACutCharacterOneReadAndPassesEveryOtherByteUnchanged) {
  // One decoder serves all the reads below and carries bytes from one to the next, so the order of
  // these lines matters.
  enginetext::CarryDecoder decoder;
  // "é" cut by a read arrives whole with the next one; what came before it passes at once.
  EXPECT_EQ(decoder.decode("caf\xc3"), "caf");
  // The held byte C3 and the new A9 together make "é", followed by the rest of the read.
  EXPECT_EQ(decoder.decode("\xa9\n"), "\xc3\xa9\n");
  // E6 97 is the start of a three-byte character with nothing before it. The result is no value at
  // all, which is different from an empty text.
  EXPECT_EQ(decoder.decode("\xe6\x97"), std::nullopt);
  EXPECT_EQ(decoder.decode("\xa5.txt\n"), "\xe6\x97\xa5.txt\n");
  // Bytes that are not UTF-8 are a name's bytes: they pass as they are, and so does the UTF-8
  // beside them in the same read.
  EXPECT_EQ(decoder.decode("r\xe9sum\xe9 caf\xc3\xa9 \xff\xfe\n"), "r\xe9sum\xe9 caf\xc3\xa9 \xff\xfe\n");
  // 8E can continue a character but not begin one. No later byte could complete it, so it is not
  // held back.
  EXPECT_EQ(decoder.decode("\x8e"), "\x8e");
  // A lead byte cut off at the end of the stream is flushed as it is.
  EXPECT_EQ(decoder.decode("x\xe2"), "x");
  // E2 announces two more bytes that do not come; flushing must hand it on and leave nothing
  // carried.
  EXPECT_EQ(decoder.flush(), "\xe2");
  EXPECT_FALSE(decoder.hasCarry());
  // Only display reads such bytes as Mac OS Roman.
  EXPECT_EQ(enginetext::macRomanToUtf8("caf\x8e \xa5"), "caf\xc3\xa9 \xe2\x80\xa2");

  enginetext::LineSplitter lines;
  // take() returns everything up to the last line end and keeps "thr" for the next call.
  EXPECT_EQ(lines.take("one\ntwo\nthr"), "one\ntwo\n");
  EXPECT_EQ(lines.take("ee"), "");
  EXPECT_EQ(lines.take("\nfour"), "three\n");
  // The final line gets the line end it lacked, so receivers can rely on complete lines. A second
  // call finds nothing left.
  EXPECT_EQ(lines.takeLastLine(), "four\n");
  EXPECT_EQ(lines.takeLastLine(), "");
}

TEST_F(EngineRunTest, SplitAndLateLinesArriveWholeAndALastLineWithoutItsEndIsKept) {
  env.set("ENGINE_SIM_SPLIT_LINES", "1");
  env.set("ENGINE_SIM_SPLIT_MS", "30");
  env.set("ENGINE_SIM_LATE_OUTPUT_MS", "60");
  env.set("ENGINE_SIM_CUT_LAST_LINE", "1");
  RecordingRunnerDelegate delegate;
  NuberoCoreOperationProcessLib runner;
  const std::string list = writeList(dir / "File_0", items);
  runner.setOperationDelegate(&delegate);
  runner.setArguments(backupCommand(list, "r"));
  runner.setOutDataFilePath(dir / "r.out");
  runner.setErrorDataFilePath(dir / "r.err");
  runner.setTimings(kQuick);
  // Blocks until the run is over, so the record can be read below without its lock.
  runner.startProcess();

  ASSERT_FALSE(delegate.events.empty());
  EXPECT_EQ(delegate.events.back(), "finished");
  EXPECT_EQ(std::count(delegate.events.begin(), delegate.events.end(), "finished"), 1);
  // Holds for the last piece too, although the engine left off its line end.
  for (const std::string& piece : delegate.data) EXPECT_EQ(piece.back(), '\n') << piece;
  std::vector<std::string> lines = platform::text::split(delegate.allData(), "\n");
  lines.pop_back();  // after the final line end
  ASSERT_EQ(lines.size(), items.size()) << delegate.allData();
  // The loop leaves out the last record: it was cut on purpose and need not contain its closing
  // "/>".
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("<", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("/>"), std::string::npos) << "split line handed on in parts: " << lines[i];
  }
  EXPECT_EQ(lines.back().rfind("<", 0), 0u) << "the cut last line is handed on";
  EXPECT_EQ(runner.terminationStatus(), 0);
  // The runner removes its output and error files once they have been read to the end.
  EXPECT_FALSE(platform::fileio::exists(dir / "r.out"));
  EXPECT_FALSE(platform::fileio::exists(dir / "r.err"));
}

TEST_F(EngineRunTest, NamesThatAreNotUtf8ReachTheManagerAsTheirBytesAndSoDoTheOthersBesideThem) {
  // One read of the output holds all of them: a name that is not UTF-8 changes none of the others.
  items.clear();
  // The first name is in Latin-1, the next two are valid UTF-8, and the last contains bytes that
  // occur in no UTF-8 text.
  for (const std::string name : {"r\xe9sum\xe9.txt", "caf\xc3\xa9.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt", "bad\xff\xfe"}) {
    const std::string path = src + "/names/" + name;
    ASSERT_TRUE(plomartest::writeWholeFile(path, name));
    items.push_back(path);
  }
  auto run = makeRun();
  runToEnd(run);
  ASSERT_EQ(manager.completions.size(), 1u);
  std::vector<std::string> reported = manager.finishedFiles;
  // Both lists are sorted because the test is about the bytes of the names, not the order in which
  // they were transferred.
  std::sort(reported.begin(), reported.end());
  std::vector<std::string> expected = items;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reported, expected);
  EXPECT_TRUE(manager.errors.empty());
}

TEST_F(EngineRunTest, AnErrorCharacterCutByAReadArrivesWhole) {
  RecordingRunnerDelegate delegate;
  NuberoCoreOperationProcessLib runner;
  const std::string err = dir / "cut.err";
  runner.setOperationDelegate(&delegate);
  // Octal 303 and 251 are the bytes C3 and A9. The pause between the two writes is ten times the
  // 10 ms reading clock, so the first half can be read alone.
  runner.setArguments({"/bin/sh", "-c",
                       "printf 'IOERROR [/a/caf\\303' > '" + err + "'; sleep 0.1; printf '\\251.txt], : Read error\\n' >> '" +
                           err + "'"});
  runner.setErrorDataFilePath(err);
  runner.setOutDataFilePath(dir / "cut.out");
  runner.setTimings(kQuick);
  runner.startProcess();
  EXPECT_EQ(delegate.errors, "IOERROR [/a/caf\xc3\xa9.txt], : Read error\n");
}

TEST_F(EngineRunTest, AnEngineThatCannotBeLaunchedEndsTheRunWithACriticalError) {
  RecordingRunnerDelegate delegate;
  NuberoCoreOperationProcessLib runner;
  runner.setOperationDelegate(&delegate);
  runner.setArguments({dir / "no-such-engine", "--o=x"});
  runner.startProcess();
  // No data and no error, but still one finish, so a caller that waits for it does not hang.
  EXPECT_EQ(delegate.events, std::vector<std::string>{"finished"});
  EXPECT_NE(runner.launchError(), "");
  // -1 stands for a process that had no exit status at all.
  EXPECT_EQ(runner.terminationStatus(), -1);

  auto run = makeRun();
  run->setTimings(EngineRunTimings::all(1h));  // a launch failure must not wait for anything
  std::vector<std::string> args = run->engineArguments();
  args[0] = dir / "no-such-engine";
  // The arguments are given at construction, so the changed program path needs a new run; the
  // first one just supplies a valid command.
  auto broken = std::make_shared<NuberoCoreOperationEngineOperation>(1, args);
  broken->setManagerDelegate(&manager);
  broken->setEngineControllerDelegate(&controller);
  // Reruns are allowed here, to show that a failed launch is reported once and not tried again.
  broken->setShouldEngineRetry(true);
  broken->setTotalPerEngineRetryCount(100);
  broken->setTimings(EngineRunTimings::all(1h));
  runToEnd(broken);
  ASSERT_EQ(manager.errors.size(), 1u);
  EXPECT_EQ(manager.errors[0].FailureType, NuberoOperationErrorTables::kFailureCritical);
  EXPECT_EQ(manager.errors[0].errorDescription, NuberoCoreOperationEngineOperation::kLaunchFailureDescription);
  EXPECT_EQ(manager.completions.size(), 1u);
  // The run still ends in the usual way, so its controller is not left waiting for it.
  EXPECT_EQ(controller.endNotices().size(), 1u);
}

TEST_F(EngineRunTest, AStopKillsTheRunningEngineAndTheRunEndsWithoutItsPauses) {
  env.set("ENGINE_SIM_HANG", "1");
  RecordingRunnerDelegate delegate;
  NuberoCoreOperationProcessLib runner;
  runner.setOperationDelegate(&delegate);
  runner.setArguments(backupCommand(writeList(dir / "File_0", items), "h"));
  runner.setOutDataFilePath(dir / "h.out");
  runner.setErrorDataFilePath(dir / "h.err");
  runner.setTimings({10ms, std::chrono::milliseconds(1h), 1ms});  // pauses only a stopped run skips
  // startProcess() blocks until the engine has ended, so it needs its own thread for the test to
  // stop it.
  std::thread t([&] { runner.startProcess(); });
  // Without this wait the stop could come before the launch, and the test would not show that a
  // running engine is killed.
  ASSERT_TRUE(waitUntil([&] { return runner.processId() > 0; }));
  // Set before the stop, so the runner already counts as cancelled when it sees the process end
  // and skips the hour-long pause.
  delegate.cancelled = true;
  runner.stopProcess();
  t.join();
  // 9 is SIGKILL: the status of a killed engine is the number of the signal.
  EXPECT_EQ(runner.terminationStatus(), 9);
  EXPECT_EQ(delegate.events.back(), "finished");
  // A stop after the exit signals nothing: the process is gone.
  runner.stopProcess();
}

// The clocks are an hour: a runner that read or paused on them would not end these tests.
const EngineRunTimings kNoClocks{std::chrono::milliseconds(1h), std::chrono::milliseconds(1h), 1ms};

TEST_F(EngineRunTest, OutputIsHandedOnAsItIsWrittenAndReadToItsEndAtTheExit) {
  // The engine waits for the runner to have handed on its first line before it writes the rest
  // and exits; the rest, and an error written just before the exit, arrive before the finish.
  const std::string out = dir / "w.out", err = dir / "w.err", go = dir / "go";
  GoOnFirstLine engineSide;
  engineSide.go = go;
  NuberoCoreOperationProcessLib runner;
  runner.setOperationDelegate(&engineSide);
  runner.setArguments({"/bin/sh", "-c",
                       "printf 'first\\n' >> '" + out + "'; " + waitForGo(go, out) + "printf 'second\\nthird\\n' >> '" +
                           out + "'; printf 'last words\\n' >> '" + err + "'"});
  runner.setOutDataFilePath(out);
  runner.setErrorDataFilePath(err);
  runner.setTimings(kNoClocks);
  runner.startProcess();

  // Had the first line been held back until the exit, "never read" would appear between these
  // lines.
  EXPECT_EQ(engineSide.allData(), "first\nsecond\nthird\n");
  EXPECT_EQ(engineSide.errors, "last words\n");
  // At least one call each for output, error and finish; the number of output calls depends on how
  // the writes fall together.
  ASSERT_GE(engineSide.events.size(), 3u);
  EXPECT_EQ(engineSide.events.front(), "data");
  EXPECT_EQ(engineSide.events.back(), "finished");
  EXPECT_EQ(std::count(engineSide.events.begin(), engineSide.events.end(), "finished"), 1);
  EXPECT_FALSE(platform::fileio::exists(out));
  EXPECT_FALSE(platform::fileio::exists(err));
}

TEST_F(EngineRunTest, OutputThatAProcessTheEngineLeftBehindWritesAfterTheExitIsStillParsed) {
  // Real record lines of the items, from the engine stand-in.
  const std::string records = dir / "records.out";
  std::vector<std::string> command = backupCommand(writeList(dir / "File_r", items), "records");
  // Run directly, without the runner, so that the record file is kept and can be written out again
  // below.
  platform::RunResult made = platform::runProcess(command.front(), {command.begin() + 1, command.end()});
  ASSERT_EQ(made.exitCode, 0) << made.standardError;
  const std::string recorded = plomartest::readWholeFile(records);
  // One full line per item; the counts at the end of the test rest on this.
  ASSERT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), static_cast<long>(items.size()));

  // The engine exits at once; a child holding its output file writes every record after it.
  const std::string out = dir / "OutData_0.out";
  // Descriptor 3 is opened before the exit and inherited by the background process, so the output
  // file is still held open after the engine has gone. The 0.3 s pause puts the writes behind the
  // exit.
  auto late = std::make_shared<NuberoCoreOperationEngineOperation>(
      1, std::vector<std::string>{"/bin/sh", "-c",
                                  "exec 3>>'" + out + "'; (sleep 0.3; cat '" + records + "' >&3) & exit 0"});
  late->setManagerDelegate(&manager);
  late->setEngineControllerDelegate(&controller);
  late->setEngineOperationType(0);
  late->setOutputFilePath(out);
  late->setErrorFilePath(dir / "OutData_0.err");
  late->setInputFilePath(writeList(folder + "File_0", items));
  late->setUserName("alice");
  late->setProfileName("alice");
  late->setAccountKind(0);
  // With hour-long clocks, records found in time cannot have come from a timed read.
  late->setTimings(kNoClocks);
  runToEnd(late);

  ASSERT_EQ(manager.completions.size(), 1u);
  // Counted like files reported while the engine was still running.
  EXPECT_EQ(manager.completions[0].engineDetails->snapshot().fileCountSuccessForEngine, items.size());
  EXPECT_EQ(manager.finishedFiles.size(), items.size());
  EXPECT_EQ(controller.endNotices().size(), 1u);
  EXPECT_FALSE(platform::fileio::exists(out));
}

TEST_F(EngineRunTest, FilesInAFolderThatCannotBeWatchedAreReadOnTheClock) {
  // The engine makes the folder of its files itself, so there is nothing to watch at the start.
  const std::string later = dir / "made-later", out = later + "/c.out", err = later + "/c.err", go = dir / "go";
  GoOnFirstLine delegate;
  delegate.go = go;
  NuberoCoreOperationProcessLib runner;
  runner.setOperationDelegate(&delegate);
  runner.setArguments({"/bin/sh", "-c",
                       "mkdir '" + later + "'; printf 'one\\n' >> '" + out + "'; " + waitForGo(go, out) +
                           "printf 'two\\nthr' >> '" + out + "'; printf 'disk full\\n' >> '" + err + "'"});
  runner.setOutDataFilePath(out);
  runner.setErrorDataFilePath(err);
  // Short clocks this time, since timed reads are the way these files are found.
  runner.setTimings(kQuick);
  runner.startProcess();
  // "thr" was written without a line end and is handed on with one.
  EXPECT_EQ(delegate.allData(), "one\ntwo\nthr\n");
  EXPECT_EQ(delegate.errors, "disk full\n");
  EXPECT_EQ(delegate.events.back(), "finished");
  EXPECT_FALSE(platform::fileio::exists(out));
}

TEST_F(EngineRunTest, ErrorTextIsJudgedByWhetherTheEngineStillRan) {
  // Text without a known phrase: a per-file failure while the engine goes on, a retry when the
  // engine ends with it, however soon after the runner saw it.
  const std::string err = dir / "OutData_0.err", go = dir / "go";
  struct Case {
    const char* name;
    std::string script;
    int failureType;
  } cases[] = {
      {"written while the engine goes on",
       "printf 'odd text\\n' >> '" + err + "'; i=0; while [ ! -e '" + go + "' ] && [ $i -lt 3000 ]; do sleep 0.01; "
       "i=$((i+1)); done; exit 0",
       NuberoOperationErrorTables::kFailurePerFile},
      {"written as the engine fails", "printf 'odd text\\n' >> '" + err + "'; exit 12",
       NuberoOperationErrorTables::kFailureRetry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left over from the previous case, this file would let a waiting engine go on before its
    // error had been read.
    std::remove(go.c_str());
    manager.errors.clear();
    // The first script ends when this file appears, so its error must have been handled while the
    // engine was alive. Without an error it would give up after about 30 s.
    manager.onError = [&](const NuberoOperationErrorDataModel&) { plomartest::writeWholeFile(go, ""); };
    auto run = std::make_shared<NuberoCoreOperationEngineOperation>(1, std::vector<std::string>{"/bin/sh", "-c", c.script});
    run->setManagerDelegate(&manager);
    run->setEngineControllerDelegate(&controller);
    run->setEngineOperationType(1);  // a local run: reported, never rerun
    run->setOutputFilePath(dir / "OutData_0.out");
    run->setErrorFilePath(err);
    run->setInputFilePath(writeList(folder + "File_0", items));
    run->setAccountKind(0);
    run->setTimings({20ms, 1ms, 1ms});
    runToEnd(run);
    ASSERT_FALSE(manager.errors.empty());
    EXPECT_EQ(manager.errors[0].FailureType, c.failureType);
  }
  // The callback refers to a local path, while the manager lives on after this test body.
  manager.onError = nullptr;
}

TEST_F(EngineRunTest, AStopEndsARunThatWaitsForWhatItsEngineLeftBehind) {
  // The engine exits at once and leaves a process holding its output file for an hour.
  const std::string out = dir / "s.out", pidFile = dir / "holder.pid";
  RecordingRunnerDelegate delegate;
  NuberoCoreOperationProcessLib runner;
  runner.setOperationDelegate(&delegate);
  runner.setArguments({"/bin/sh", "-c",
                       "exec 3>>'" + out + "'; printf 'before the exit\\n' >&3; sleep 3600 & echo $! > '" + pidFile +
                           "'; exit 0"});
  runner.setOutDataFilePath(out);
  runner.setErrorDataFilePath(dir / "s.err");
  runner.setTimings(kNoClocks);
  std::thread t([&] { runner.startProcess(); });
  // The engine has been reaped and its line handed on: the runner now waits for the holder.
  EXPECT_TRUE(waitUntil([&] { return runner.processId() > 0 && ::kill(runner.processId(), 0) != 0; }));
  EXPECT_TRUE(waitUntil([&] { return delegate.allData() == "before the exit\n"; }));
  runner.stopProcess();
  t.join();
  // The holder would otherwise sleep on for an hour after the test. Its number is written by the
  // script, so the file may take a moment to fill.
  if (waitUntil([&] { return !plomartest::readWholeFile(pidFile).empty(); }))
    ::kill(static_cast<pid_t>(std::stol(plomartest::readWholeFile(pidFile))), SIGKILL);
  EXPECT_EQ(delegate.events.back(), "finished");
  // The engine had already exited with 0, and the later stop must not replace that status with a
  // signal number.
  EXPECT_EQ(runner.terminationStatus(), 0);
  EXPECT_FALSE(platform::fileio::exists(out));
}

TEST_F(EngineRunTest, ANetworkErrorRerunsOnceWithTheRetryPortAndTheServerAddressAndCompletesOnce) {
  failFirstRunWith("nbqarn: getaddrinfo storage.test: Name or service not known");
  auto run = makeRun();
  runToEnd(run);

  auto runs = loggedRuns(argsLog());
  // The indexing below needs two logged runs, so a wrong number ends the test here.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(contains(runs[0], "--port=443"));
  EXPECT_TRUE(contains(runs[0], "alice@storage.test::home/MyMac"));
  // The last argument is the destination and the one before it is the port option, which is the
  // tail that the rerun edits.
  EXPECT_EQ(runs[1].end()[-2], "--port=4437");
  EXPECT_EQ(runs[1].back(), "alice@10.0.0.9::home/MyMac");
  ASSERT_FALSE(manager.errors.empty());
  EXPECT_EQ(manager.errors[0].FailureType, NuberoOperationErrorTables::kFailureRetry);
  EXPECT_EQ(manager.completions.size(), 1u);
  // Equal to the number of items, so no file was reported twice across the two processes.
  EXPECT_EQ(manager.finishedFiles.size(), items.size());
  EXPECT_EQ(controller.retries.size(), 1u);
  auto ends = controller.endNotices();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].engineRetryCount, 1);
  EXPECT_EQ(run->engineStatsModel()->snapshot().fileCountSuccessForEngine, items.size());
  // The input piece is removed when the run completes, not between its processes, since the rerun
  // still needs it.
  EXPECT_FALSE(platform::fileio::exists(folder + "File_0")) << "the piece goes after the run";
}

// Two runs of one backup start together on a computer folder the server does not have yet: the
// server's rsync makes it with a plain mkdir, and the run that loses is started again at once on
// the same arguments, since the folder is there now; a second such failure of the run waits.
constexpr const char* kFolderMadeByAnother =
    "rsync: [Receiver] mkdir \"MyMac\" (in home) failed: File exists (17)\\n"
    "rsync error: error in file IO (code 11) at main.c(808) [Receiver=3.2.7]";

TEST_F(EngineRunTest, ARunThatLostTheRaceToMakeTheDestinationFolderStartsAgainAtOnceOnTheSamePort) {
  failFirstRunWith(kFolderMadeByAnother);
  auto run = makeRun();
  // The hour is the wait before a rerun: a rerun that happens at all within this test did not
  // wait.
  run->setTimings({10ms, 5ms, std::chrono::milliseconds(1h)});
  // A rerun that waited would wait for an hour: the stop ends that wait, and the run with it.
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // Turns a wrong wait into a failed comparison after a minute instead of a test that lasts an
    // hour.
    if (!ended) run->stopEngine();
  });
  runToEnd(run);
  // Must be set before the join, or the watchdog would sit out its full minute.
  ended = true;
  watchdog.join();

  auto runs = loggedRuns(argsLog());
  ASSERT_EQ(runs.size(), 2u);
  // Equal in every argument, so neither the port nor the server name was edited.
  EXPECT_EQ(runs[1], runs[0]);
  EXPECT_EQ(manager.completions.size(), 1u);
  EXPECT_EQ(manager.finishedFiles.size(), items.size());
  EXPECT_EQ(controller.retries.size(), 1u);
}

TEST_F(EngineRunTest, ARunThatLosesTheFolderRaceTwiceWaitsAndUsesTheRetryPortTheSecondTime) {
  env.set("ENGINE_SIM_NETWORK_ERROR", kFolderMadeByAnother);
  auto run = makeRun();
  // Retry 1 reruns at once and retry 2 after the wait with the new port. Retry 3 is over the
  // limit, which makes three processes.
  run->setTotalPerEngineRetryCount(2);
  runToEnd(run);
  auto runs = loggedRuns(argsLog());
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[1], runs[0]);
  EXPECT_EQ(runs[2].end()[-2], "--port=4437");
}

TEST_F(EngineRunTest, TheRetryLimitCountsEveryRetryOfTheRun) {
  env.set("ENGINE_SIM_NETWORK_ERROR", "1");
  auto run = makeRun();
  run->setTotalPerEngineRetryCount(2);
  runToEnd(run);
  EXPECT_EQ(loggedRuns(argsLog()).size(), 3u);
  auto ends = controller.endNotices();
  ASSERT_EQ(ends.size(), 1u);
  // The third failure is counted too, although it leads to no rerun: 3 <= 2 is false, and the run
  // completes.
  EXPECT_EQ(ends[0].engineRetryCount, 3);
  EXPECT_EQ(manager.completions.size(), 1u);
}

TEST_F(EngineRunTest, AStopThatComesBeforeTheRetryWaitEndsTheRunAtOnce) {
  env.set("ENGINE_SIM_NETWORK_ERROR", "1");
  auto run = makeRun();
  run->setTimings({10ms, 1ms, std::chrono::milliseconds(1h)});
  // The stop arrives while the engine's error is being handled, before the wait begins.
  manager.onError = [&](const NuberoOperationErrorDataModel&) {
    // Both calls come from inside the run's own error callback, so neither may wait for the run to
    // end.
    run->stopEngine();
    run->cancel();
  };
  runToEnd(run);
  EXPECT_EQ(loggedRuns(argsLog()).size(), 1u);
  EXPECT_TRUE(manager.completions.empty()) << "a cancelled run sends no completion details";
  // No check is registered here, so the operation counts as held and the notice goes out.
  EXPECT_EQ(controller.endNotices().size(), 1u);
}

TEST_F(EngineRunTest, ACancelledRunSendsItsEndNoticeOnlyWhileTheOperationIsHeld) {
  // Answers false for this user and an online backup, as if the operation were no longer held.
  NuberoCoreOperationEngineOperation::setOperationExistsCheck(
      [](const std::string& user, int type, const std::string&) { return !(user == "alice" && type == 0); });
  auto run = makeRun();
  // Cancelled before it is queued, so main() ends it without launching an engine, as the empty log
  // confirms.
  run->cancel();
  runToEnd(run);
  // The check is shared by the whole process and would otherwise silence the end notices of later
  // tests.
  NuberoCoreOperationEngineOperation::setOperationExistsCheck(nullptr);
  EXPECT_TRUE(controller.endNotices().empty());
  EXPECT_TRUE(loggedRuns(argsLog()).empty());
}

TEST_F(EngineRunTest, LocalRunsReportRetryErrorsButNeverRerun) {
  env.set("ENGINE_SIM_NETWORK_ERROR", "1");
  auto run = makeRun(1);
  runToEnd(run);
  EXPECT_EQ(loggedRuns(argsLog()).size(), 1u);
  // The controller is told of the retry even though no second process follows.
  EXPECT_EQ(controller.retries.size(), 1u);
  EXPECT_EQ(manager.completions.size(), 1u);
}

TEST_F(EngineRunTest, ARunThroughTheTunnelFailsClearlyInsteadOfDroppingEncryption) {
  env.set("ENGINE_SIM_NETWORK_ERROR", "1");
  auto run = makeRun();
  // The general limit is still 100 here, so it is the tunnel's own limit of 3 that ends the run.
  run->setIsSSL(true);
  runToEnd(run);
  EXPECT_EQ(loggedRuns(argsLog()).size(), 4u) << "three reruns through the tunnel, then no more";
  ASSERT_FALSE(manager.errors.empty());
  // The critical error follows the retry errors, as it is added once the fourth process has ended.
  const auto& last = manager.errors.back();
  EXPECT_EQ(last.FailureType, NuberoOperationErrorTables::kFailureCritical);
  EXPECT_EQ(last.errorDescription, NuberoCoreOperationEngineOperation::kTunnelFailureDescription);
  EXPECT_EQ(manager.completions.size(), 1u);
  EXPECT_EQ(controller.endNotices().size(), 1u);
}

TEST_F(EngineRunTest, PerFileFailuresCountOnceAndUpdateRetainedFilesComeWithTheirSize) {
  // Three lines for two files: the first is retained after a failed check, the second reports the
  // same read error twice.
  env.set("ENGINE_SIM_ERROR_TEXT", "WARNING: /srv" + items[0] +
                                       " failed verification -- update retained (will try again)\\nIOERROR [" +
                                       items[1] + "], : Read error\\nIOERROR [" + items[1] + "], : Read error");
  auto run = makeRun();
  // The warning names the file below "/srv"; with this root the failure is expected under the
  // item's own path.
  run->setServerRoot("srv");
  runToEnd(run);
  ASSERT_EQ(manager.completions.size(), 1u);
  const NuberoEngineRunDetails& done = manager.completions[0];
  EXPECT_EQ(done.engineUpdateRetainFailureList, std::vector<std::string>{items[0]});
  // The size comes from the list of transferred files, so the retained file must have been
  // reported there as well.
  EXPECT_EQ(done.backedupSize, static_cast<std::int64_t>(platform::fileio::fileSize(items[0]).value_or(0)));
  EXPECT_EQ(run->engineStatsModel()->snapshot().fileCountFailureForEngine, 2u) << "two files, each counted once";
  std::size_t ioErrors = 0;
  for (const auto& e : manager.errors) ioErrors += e.errorFileName == items[1];
  EXPECT_EQ(ioErrors, 1u);
}

TEST_F(EngineRunTest, AnOnlineRestoreRerunEditsItsArgumentFile) {
  // Something to restore first.
  auto backup = makeRun();
  runToEnd(backup);
  // Removes the backup's entries, so that the log counts just the processes of the restore.
  std::remove(argsLog().c_str());
  // Set after the backup has finished, so the failure meets the first restore process.
  failFirstRunWith("nbqarn: getaddrinfo storage.test");

  std::vector<std::string> restoreItems;
  // Cuts off the source folder: an item "<src>/docs/a" is asked for as "/docs/a".
  for (const std::string& item : items) restoreItems.push_back(item.substr(src.size()));
  const std::string list = writeList(folder + "File_0", restoreItems);
  const std::string argFile = folder + "ArgData_0.txt";
  // The last three lines must be port, source and restore location in this order, because the
  // rerun finds them by counting from the end.
  writeList(argFile, {"--files-from=" + list, "--o=" + dir / "r.out", "--e=" + dir / "r.err", "--relative",
                      "--xml-output", "--password-file=" + dir / "pw", "--port=443",
                      "alice@storage.test::home/MyMac" + src + "/", dir / "restored"});
  // The command names just the argument file, so a changed port can reach the second process
  // through that file alone.
  auto run = std::make_shared<NuberoCoreOperationEngineOperation>(
      1, std::vector<std::string>{engine(), "--utf8-cmd=" + argFile});
  run->setManagerDelegate(&manager);
  run->setEngineControllerDelegate(&controller);
  // Type 2 makes the rerun look for the port three lines from the end; a backup has it two from
  // the end.
  run->setEngineOperationType(2);
  run->setShouldEngineRetry(true);
  run->setTotalPerEngineRetryCount(15);
  run->setInputFilePath(list);
  run->setArgumentsFilePath(argFile);
  run->setOutputFilePath(dir / "r.out");
  run->setErrorFilePath(dir / "r.err");
  run->setQarnServerIP("storage.test");
  run->setServerIP("10.0.0.9");
  run->setAccountKind(0);
  run->setTimings(kQuick);
  runToEnd(run);

  auto runs = loggedRuns(argsLog());
  ASSERT_EQ(runs.size(), 2u);
  // Third from the end, as the restore location follows the source. The server name in that source
  // was replaced in the same edit.
  EXPECT_EQ(runs[1].end()[-3], "--port=4437");
  EXPECT_EQ(runs[1].end()[-2], "alice@10.0.0.9::home/MyMac" + src + "/");
  for (const std::string& item : restoreItems)
    EXPECT_TRUE(platform::fileio::exists(dir / ("restored" + item))) << item;
  // It is removed at completion together with the input piece.
  EXPECT_FALSE(platform::fileio::exists(argFile));
}

TEST_F(EngineRunTest, ADedupMissingItemIsJudgedByTheBackupSetOfTheRunsProfileNotOfTheConsoleUser) {
  // alice sits at the console with a backup set that lists nothing of the run; bob's lists src.
  struct utmp u;
  // Zeroes the unused fields and also ends the short user name, which strncpy fills up to its full
  // width.
  std::memset(&u, 0, sizeof u);
  u.ut_type = USER_PROCESS;
  u.ut_pid = ::getpid();
  std::strncpy(u.ut_user, "alice", sizeof u.ut_user);
  std::strcpy(u.ut_line, "tty1");
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "utmp", std::string(reinterpret_cast<const char*>(&u), sizeof u)));
  HVUtility::MachineSources machine;
  machine.utmpPath = dir / "utmp";
  // Otherwise a real login session on the test machine could answer in place of the file above.
  machine.askLogind = false;
  HVUtility::setMachineSourcesForTesting(machine);
  // Confirms the setup: without alice at the console the test could pass without showing whose set
  // is used.
  ASSERT_EQ(HVUtility::currentConsoleUserName(), "alice");
  // The path is built from the profile's home and the account name, so each profile gets its own
  // set for the same account.
  const auto writeSet = [&](const std::string& profile, const platform::Value& set) {
    const std::string path = platform::text::format(keys.value("BackupsetPath"), {keys.makeHome(profile), "svc"});
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path)));
    ASSERT_TRUE(platform::plist::writeFile(path, set));
  };
  writeSet("alice", platform::Value::array({std::string("/elsewhere")}));
  writeSet("bob", platform::Value::array({src}));

  const std::string gone = src + "/docs/gone.txt";
  // The text adds a suffix to the path; the record found below carries the plain path without it.
  env.set("ENGINE_SIM_ERROR_TEXT", "IOERROR [" + gone + "$$$S1$$$C1], : No such file or directory");
  auto run = makeRun();
  // Account and profile differ on purpose, so using one in place of the other would look up a
  // different set.
  run->setUserName("svc");
  run->setProfileName("bob");
  run->setAccountKind(1);
  run->setNotifySpecialFailureState(true);
  runToEnd(run);
  // Put back before the checks, so that a failed one does not leave the changed sources to later
  // tests.
  HVUtility::setMachineSourcesForTesting(HVUtility::MachineSources{});
  const NuberoOperationErrorDataModel* missing = nullptr;
  for (const auto& e : manager.errors)
    if (e.errorFileName == gone) missing = &e;
  // The checks below read through this pointer, so the test must end here if no record names the
  // file.
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->errorCode, 3001);
  EXPECT_EQ(missing->FailureType, 3) << "an item gone below an entry of bob's set is a skip";
}

}  // namespace
