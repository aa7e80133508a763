// The command runner, the file-polling runner and the pipe runner, against real programs: the
// engine stand-in and small shell scripts standing in for chatty commands.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "testing/engine/EngineRunTestSupport.h"
#include "engine/NBCommandExcecuter.h"
#include "engine/NBRProcessLib.h"
#include "engine/NuberoProcessLib.h"
#include "platform/FileIO.h"
#include "testing/ChildProcessView.h"

namespace {

using namespace std::chrono_literals;
using enginetest::contains;
using enginetest::loggedRuns;
using enginetest::waitUntil;

// Short timings, so that runs which end by themselves cost the tests milliseconds.
const EngineRunTimings kQuick{10ms, 5ms, 5ms};

class AuxiliaryRunnerTest : public enginetest::EngineTestBase {
 protected:
  // The port option and the remote stand last, in that order. Tests rely on this when they read
  // the remote from the end of a logged argument list, and options they add go in front.
  std::vector<std::string> searchArgs() const {
    return {"--timeout=900", "--xml-output", "--search", "--password-file=" + dir / "pw", "--port=443",
            "alice@storage.test::home/MyMac"};
  }
};

// ---- command runner ------------------------------------------------------------------------

struct CommandDelegate : NBCommandDelegate {
  // Counts the calls instead of setting a flag, so that a second callback for the same run shows
  // up. The output is copied here, under the lock that the test's polling also takes.
  void qarnTaskFinished(NBCommandExcecuter& runner) override {
    std::lock_guard lock(mutex);
    ++finished;
    out = runner.outStr();
  }
  // Takes over the listing file: its text is kept and the file removed, so nothing is left for the
  // next listing to meet.
  void readOutPut(NBCommandExcecuter& runner) override {
    std::lock_guard lock(mutex);
    listings.push_back(plomartest::readWholeFile(runner.lastListingFile()));
    std::filesystem::remove(runner.lastListingFile());
  }
  int finishedCount() {
    std::lock_guard lock(mutex);
    return finished;
  }
  std::mutex mutex;
  int finished = 0;
  std::string out;
  std::vector<std::string> listings;
};

// Each line is 16 characters and a line end, 17 bytes, so 200000 lines make 3400000 bytes, and the
// 4 bytes of "caf\x8e" follow. That is far more than a pipe holds, so the run can only end if the
// runner reads while the command writes. Octal 216 is the byte 0x8e, which is not valid UTF-8 by
// itself.
TEST_F(AuxiliaryRunnerTest, ASynchronousCommandReturnsMegabytesAndPassesNonUtf8BytesUnchanged) {
  NBCommandExcecuter runner;
  runner.setCommandString("/bin/sh");
  runner.setCommandArguments({"-c", "yes 0123456789abcdef | head -n 200000; printf 'caf\\216'"});
  std::string error = "untouched";
  // Starts at -1, so the 0 expected after the run must have been written by the runner.
  std::atomic<pid_t> pid{-1};
  std::string out = runner.excecute(&error, &pid);
  EXPECT_EQ(out.size(), 200000u * 17 + 4);
  EXPECT_EQ(out.substr(out.size() - 4), "caf\x8e");
  EXPECT_EQ(error, "untouched") << "no error text leaves the caller's value";
  EXPECT_EQ(pid.load(), 0);
}

TEST_F(AuxiliaryRunnerTest, CommandRerunsFollowTheErrorTextAndStopAfterThree) {
  struct Case {
    const char* what;
    std::string error;
    bool failOnce;
    std::vector<std::string> args;
    // Counts the first launch as well as the reruns: 2 is one rerun, 4 is the limit of three
    // reruns, and 1 is none.
    std::size_t launches;
    std::string lastRemote;
    bool rsyncProtocol = false;  // its server has no second port: reruns keep the port option
  };
  const std::vector<std::string> rsyncArgs = {"--timeout=900", "--password-file=" + dir / "pw", "--port=51234",
                                              "alice@localhost::halvern/MyMac"};
  // Only the failed name lookup swaps the host name for the address given to setServerIP; a
  // time-out keeps the name. Without a port option there is no rerun at all, even though the error
  // is a network error.
  const Case cases[] = {
      {"a failed name lookup", "nbqarn: getaddrinfo storage.test", true, searchArgs(), 2, "alice@10.0.0.9::home/MyMac"},
      {"a time-out every time", "Operation timed out", false, searchArgs(), 4, "alice@storage.test::home/MyMac"},
      {"a network error without a port option", "Network is down", false,
       {"--search", "--password-file=" + dir / "pw", "alice@storage.test::home/MyMac"}, 1, "alice@storage.test::home/MyMac"},
      {"an rsync account's time-out through its tunnel", "Operation timed out", false, rsyncArgs, 4,
       "alice@localhost::halvern/MyMac", true},
  };
  int tag = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The log gathers launches from every run, so it is emptied before each case to make the count
    // below that case's own.
    std::filesystem::remove(argsLog());
    enginetest::ScopedEnv faults;
    faults.set("ENGINE_SIM_NETWORK_ERROR", k.error);
    faults.set("ENGINE_SIM_FAULT_STREAM", "stderr");
    if (k.failOnce) {
      faults.set("ENGINE_SIM_FAIL_FIRST", "1");
      faults.set("ENGINE_SIM_FAIL_KEY", "command" + std::to_string(tag++));
      faults.set("ENGINE_SIM_FAULT_AFTER", "1000000");
    }
    NBCommandExcecuter runner;
    runner.setCommandString(engine());
    runner.setCommandArguments(k.args);
    runner.setQarnServerIP("storage.test");
    runner.setServerIP("10.0.0.9");
    runner.setRsyncProtocol(k.rsyncProtocol);
    std::string error;
    runner.excecute(&error);
    auto runs = loggedRuns(argsLog());
    // Has to be an assertion that ends the test, since the next lines take the last run and would
    // fail on an empty log.
    ASSERT_EQ(runs.size(), k.launches);
    EXPECT_EQ(runs.back().back(), k.lastRemote);
    // A rerun goes from port 443 to 4437. The rsync case keeps 51234 through all its reruns.
    if (k.launches > 1) {
      EXPECT_TRUE(contains(runs.back(), k.rsyncProtocol ? "--port=51234" : "--port=4437"));
    }
    // Only a failure that outlasts the reruns has to leave its text with the caller; the fail-once
    // case ends with a run that worked.
    if (!k.failOnce) {
      EXPECT_NE(error.find(k.error), std::string::npos) << "the last run's error text stands";
    }
  }
}

// A proxy password must not show in the process list: the runner hands every option over in an
// owner-only argument file, written anew for a rerun with its edits, and gone after the run.
TEST_F(AuxiliaryRunnerTest, AProxyPasswordReachesTheCommandOnlyThroughAnOwnerOnlyArgumentFile) {
  std::vector<std::string> args = searchArgs();
  args.insert(args.begin(), "--proxy=pu:px-secret-8@10.1.1.1:3128");
  {
    // The block bounds the fault settings, so the later runs of this test do not fail the same
    // way.
    enginetest::ScopedEnv faults;
    faults.set("ENGINE_SIM_NETWORK_ERROR", "nbqarn: getaddrinfo storage.test");
    faults.set("ENGINE_SIM_FAULT_STREAM", "stderr");
    faults.set("ENGINE_SIM_FAIL_FIRST", "1");
    faults.set("ENGINE_SIM_FAIL_KEY", "proxy-secret");
    faults.set("ENGINE_SIM_FAULT_AFTER", "1000000");
    NBCommandExcecuter runner;
    runner.setCommandString(engine());
    runner.setCommandArguments(args);
    runner.setQarnServerIP("storage.test");
    runner.setServerIP("10.0.0.9");
    runner.excecute();
  }
  const std::string log = plomartest::readWholeFile(argsLog());
  auto runs = loggedRuns(argsLog());
  ASSERT_EQ(runs.size(), 2u) << log;
  EXPECT_TRUE(contains(runs[0], "--port=443"));
  EXPECT_TRUE(contains(runs[1], "--port=4437"));
  EXPECT_EQ(runs[1].back(), "alice@10.0.0.9::home/MyMac");
  // Looks at the raw log, not at the options gathered by loggedRuns: the command line itself may
  // hold just one argument, the one naming the argument file. Lines that are not JSON are passed
  // over.
  for (const std::string& line : platform::text::split(log, "\n")) {
    auto v = platform::json::parse(line);
    if (!v) continue;
    ASSERT_EQ((*v)["argv"].asArray().size(), 1u) << line;
    EXPECT_TRUE(platform::text::startsWith((*v)["argv"].asArray().front().asString(), "--utf8-cmd=")) << line;
  }
  const std::string secrets = keys.value("EngineSecretsFolder");
  std::error_code ec;
  // Either the folder is not there or nothing is in it. The error code keeps is_empty from
  // throwing if the folder cannot be read.
  EXPECT_TRUE(!std::filesystem::exists(secrets) || std::filesystem::is_empty(secrets, ec)) << "the file goes with the run";

  // While the command runs, neither its arguments nor its environment hold the password.
  enginetest::ScopedEnv hang;
  // Keeps the command alive long enough for its process to be examined; a run that ended at once
  // would leave nothing to look at.
  hang.set("ENGINE_SIM_HANG", "end");
  NBCommandExcecuter runner;
  CommandDelegate delegate;
  runner.setDelegate(&delegate);
  runner.setCommandString(engine());
  runner.setCommandArguments(args);
  runner.performAsynchronousExecutionFor(0, dir / "listing");
  const std::vector<plomartest::ChildView> running = plomartest::waitForDescendants(engine(), 1);
  // Without this, an empty list of processes would pass the search for the password below.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(plomartest::findSecret(running, "px-secret-8"), "");
  runner.stopProcess();
  // Waits for the callback, so that this run is over before its log is removed and the next one
  // starts.
  ASSERT_TRUE(waitUntil([&] { return delegate.finishedCount() == 1; }));

  // A line break in the password would make a second option in the file: such a run never starts.
  std::filesystem::remove(argsLog());
  NBCommandExcecuter smuggler;
  smuggler.setCommandString(engine());
  std::vector<std::string> smuggled = searchArgs();
  smuggled.insert(smuggled.begin(), "--proxy=pu:x\n--files-from=/etc/shadow@10.1.1.1:3128");
  smuggler.setCommandArguments(smuggled);
  std::string error;
  smuggler.excecute(&error);
  EXPECT_NE(error.find("line break"), std::string::npos) << error;
  // The error text alone would not show that nothing was launched; the empty log does.
  EXPECT_TRUE(loggedRuns(argsLog()).empty());
}

TEST_F(AuxiliaryRunnerTest, AnAsynchronousListingSpillsWholeLinesIntoAListingFileAndFinishesOnce) {
  CommandDelegate delegate;
  NBCommandExcecuter runner;
  runner.setDelegate(&delegate);
  runner.setTimings(kQuick);
  runner.setCommandString("/bin/sh");
  // In the sed replacement "&" stands for the matched number, so the first row begins `<row id="1"
  // ` and each of the 1500 rows ends with a line end.
  runner.setCommandArguments({"-c", "seq 1 1500 | sed 's/.*/<row id=\"&\" padding=\"xxxxxxxxxxxxxxxxxxxxxxxx\"\\/>/'"});
  runner.performAsynchronousExecutionFor(2, dir / "listings");
  ASSERT_TRUE(waitUntil([&] { return delegate.finishedCount() == 1; }));
  // A second callback would come after the first, so the count is read again after a short wait.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(delegate.finishedCount(), 1);
  ASSERT_EQ(delegate.listings.size(), 1u);
  const std::string& file = delegate.listings[0];
  EXPECT_NE(file.back(), '\n') << "complete lines joined, no final line end";
  // The listing file lacks its last line end, so one is put back where it meets the remaining
  // output. Exactly 1500 line ends then mean that no row was lost, doubled or cut in two between
  // the file and the output.
  std::string all = file + "\n" + delegate.out;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1500);
  EXPECT_EQ(all.rfind("<row id=\"1\" ", 0), 0u);
}

TEST_F(AuxiliaryRunnerTest, AStoppedAsynchronousRunStillCallsBackOnce) {
  CommandDelegate delegate;
  NBCommandExcecuter runner;
  runner.setDelegate(&delegate);
  runner.setTimings(kQuick);
  runner.setCommandString("/bin/sh");
  runner.setCommandArguments({"-c", "echo started; sleep 30"});
  runner.performAsynchronousExecutionFor(0, dir / "listings");
  // Waits for the first output, so the stop meets a command that is really running and still has
  // most of its 30 seconds of sleep ahead.
  ASSERT_TRUE(waitUntil([&] { return runner.outStr() == "started\n"; }));
  runner.stopProcess();
  ASSERT_TRUE(waitUntil([&] { return delegate.finishedCount() == 1; }));
  EXPECT_FALSE(runner.isRunning());
}

// ---- file-polling runner -------------------------------------------------------------------

struct PollingController : NuberoProcessLibController {
  // Appends the pieces into one text, so the checks do not depend on how the polling happened to
  // divide the output.
  void updateProgress(const std::string& text, NuberoProcessLib&) override {
    std::lock_guard lock(mutex);
    output += text;
  }
  void getError(const std::string& text, NuberoProcessLib&) override {
    std::lock_guard lock(mutex);
    errors += text;
  }
  void processFinishedOfEngine(NuberoProcessLib&) override {
    std::lock_guard lock(mutex);
    ++finished;
  }
  // Atomic because it is counted and read without the mutex that guards the other fields.
  void cleanUpSection() override { ++cleanUps; }
  int finishedCount() {
    std::lock_guard lock(mutex);
    return finished;
  }
  std::mutex mutex;
  std::string output;
  std::string errors;
  int finished = 0;
  std::atomic<int> cleanUps{0};
};

// The same options are given as arguments and written to the argument file, whose path comes last.
// The logged runs show whether a rerun's new port and host reached the engine. A lookup that fails
// once takes 2 launches, one that keeps failing takes 4.
TEST_F(AuxiliaryRunnerTest, ASearchRerunsThroughItsArgumentFileAndAFailureThatStaysReachesTheCaller) {
  const std::string argFile = dir / "ArgData.txt";
  std::vector<std::string> options = {"--o=" + dir / "s.out", "--e=" + dir / "s.err", "--timeout=900", "--xml-output",
                                      "--search", "--password-file=" + dir / "pw", "--port=443",
                                      "alice@storage.test::home/MyMac"};
  struct Case {
    const char* what;
    bool failOnce;
    std::size_t launches;
  };
  for (const Case& k : {Case{"a failed name lookup once", true, 2}, Case{"a name that never resolves", false, 4}}) {
    SCOPED_TRACE(k.what);
    std::filesystem::remove(argsLog());
    enginetest::ScopedEnv faults;
    faults.set("ENGINE_SIM_NETWORK_ERROR", "nbqarn: getaddrinfo storage.test");
    if (k.failOnce) {
      faults.set("ENGINE_SIM_FAIL_FIRST", "1");
      faults.set("ENGINE_SIM_FAIL_KEY", "search");
      faults.set("ENGINE_SIM_FAULT_AFTER", "1000000");
    }
    // Written anew for each case, because the runner removes the file by the end of a run, as
    // checked below.
    writeList(argFile, options);
    PollingController controller;
    NuberoProcessLib runner(&controller);
    std::vector<std::string> args = {engine()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(argFile);
    runner.setArguments(args);
    runner.setIsUtf8Commnd(true);
    runner.setArgDataText(argFile);
    runner.setOutDataText(dir / "s.out");
    runner.setErrorDataText(dir / "s.err");
    runner.setServerName("storage.test");
    runner.setServerIP("10.0.0.9");
    runner.setTimings(kQuick);
    runner.startProcess();
    runner.waitUntilExit();
    // One callback for the whole run, however many launches it took.
    EXPECT_EQ(controller.finishedCount(), 1);
    auto runs = loggedRuns(argsLog());
    ASSERT_EQ(runs.size(), k.launches);
    // The port option stands just before the remote, so it is the last argument but one.
    EXPECT_EQ(runs.back().end()[-2], "--port=4437");
    EXPECT_EQ(runs.back().back(), "alice@10.0.0.9::home/MyMac");
    // A failure cured by a rerun must not reach the controller; one that lasts through all the
    // reruns must.
    if (k.failOnce) {
      EXPECT_EQ(controller.errors, "");
    } else {
      EXPECT_NE(controller.errors.find("nbqarn: getaddrinfo"), std::string::npos);
    }
    EXPECT_FALSE(platform::fileio::exists(argFile));
    EXPECT_FALSE(platform::fileio::exists(dir / "s.out"));
  }
}

// Cancelling has to win over the rerun logic: the log still holds one launch at the end, and the
// controller hears of the finish once.
TEST_F(AuxiliaryRunnerTest, ACancelledSearchEndsAtOnceWithoutARerun) {
  env.set("ENGINE_SIM_HANG", "1");
  PollingController controller;
  NuberoProcessLib runner(&controller);
  std::vector<std::string> args = {engine(), "--o=" + dir / "c.out", "--e=" + dir / "c.err"};
  for (const auto& a : searchArgs()) args.push_back(a);
  runner.setArguments(args);
  runner.setOutDataText(dir / "c.out");
  runner.setErrorDataText(dir / "c.err");
  // With an hour in the second timing, a stop that waited for that clock would leave the test
  // hanging.
  runner.setTimings({10ms, std::chrono::milliseconds(1h), 1ms});
  runner.startProcess();
  // Cancels only once the engine has logged its launch, so the stop finds a live process and not
  // one still starting.
  ASSERT_TRUE(waitUntil([&] { return loggedRuns(argsLog()).size() == 1; }));
  // Set before the stop, so the runner already knows of the cancellation when it sees the process
  // end.
  runner.setIsCancelled(true);
  runner.stopProcess();
  runner.waitUntilExit();
  EXPECT_EQ(controller.finishedCount(), 1);
  // 9 is SIGKILL, the signal that ended the engine.
  EXPECT_EQ(runner.terminationStatus(), 9);
  EXPECT_EQ(loggedRuns(argsLog()).size(), 1u);
  // Stopping a live process does not ask for a clean-up; that is left to the stop below, made
  // after the run is over.
  EXPECT_EQ(controller.cleanUps.load(), 0);
  // With nothing running a stop tells the controller to clean up.
  runner.stopProcess();
  EXPECT_EQ(controller.cleanUps.load(), 1);
}

TEST_F(AuxiliaryRunnerTest, ASearchGetsWhatItsEngineLeftBehindWritesAndAStopEndsThatWait) {
  // The engine exits at once; a child holding its output writes after it (late), or holds it
  // for an hour (held). The clocks are an hour: only file events and the stop end these runs.
  const std::string out = dir / "l.out", pidFile = dir / "holder.pid";
  // Each script opens the output file as descriptor 3 in the shell itself, and the background
  // child inherits it. The shell can therefore exit while the file is still held open: for about
  // 0.2 seconds in the late case, for an hour in the held one.
  struct Case {
    const char* what;
    std::string script;
    bool stop;
    std::string output;
  } cases[] = {
      {"late", "exec 3>>'" + out + "'; (sleep 0.2; printf 'late line\\n' >&3) & exit 0", false, "late line\n"},
      {"held", "exec 3>>'" + out + "'; printf 'first\\n' >&3; sleep 3600 & echo $! > '" + pidFile + "'; exit 0", true,
       "first\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PollingController controller;
    NuberoProcessLib runner(&controller);
    runner.setArguments({"/bin/sh", "-c", c.script});
    runner.setOutDataText(out);
    runner.setErrorDataText(dir / "l.err");
    runner.setTimings({std::chrono::milliseconds(1h), std::chrono::milliseconds(1h), 1ms});
    runner.startProcess();
    // The late case is not stopped: it has to end by itself once the child has written its line
    // and closed the file.
    if (c.stop) {
      // Stops only after the first line was delivered and the pid file is there, since the
      // clean-up below reads the child's number from that file.
      EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(controller.mutex);
        return controller.output == c.output && platform::fileio::exists(pidFile);
      }));
      runner.stopProcess();
    }
    runner.waitUntilExit();
    // Ends the sleep that the held script put in the background, which would otherwise stay for an
    // hour. An empty pid file is passed over because stol throws on empty text.
    if (const std::string holder = c.stop ? plomartest::readWholeFile(pidFile) : ""; !holder.empty())
      ::kill(static_cast<pid_t>(std::stol(holder)), SIGKILL);
    EXPECT_EQ(controller.output, c.output);
    EXPECT_EQ(controller.finishedCount(), 1);
    EXPECT_FALSE(platform::fileio::exists(out));
  }
}

// ---- pipe runner ---------------------------------------------------------------------------

struct PipeController : NBRProcessLibController {
  // Keeps each callback's text as its own entry, so a test can check where the runner divides the
  // output; all() joins the entries when only the text matters.
  void updateProgress(const std::string& text, NBRProcessLib&) override {
    std::lock_guard lock(mutex);
    output.push_back(text);
  }
  void getError(const std::string& text, NBRProcessLib&) override {
    std::lock_guard lock(mutex);
    errors += text;
  }
  void processFinishedOfEngine(NBRProcessLib&) override {
    std::lock_guard lock(mutex);
    ++finished;
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string s;
    for (const auto& o : output) s += o;
    return s;
  }
  std::mutex mutex;
  std::vector<std::string> output;
  std::string errors;
  int finished = 0;
};

// The letter is the bytes C3 A9, octal 303 and 251. Each stream gets its first byte before the
// pause and its second after it, so a carry shared by both streams would mix "par" with "err". The
// text is handed on only when the line is complete.
TEST_F(AuxiliaryRunnerTest, PipeOutputArrivesAsWholeLinesWithItsLastLineAndEachStreamKeepsItsOwnCarry) {
  PipeController controller;
  NBRProcessLib runner(&controller);
  runner.setTimings(kQuick);
  // "é" split across two writes on each stream, interleaved.
  runner.setArguments({"/bin/sh", "-c",
                       "printf 'par\\303'; printf 'err\\303' >&2; sleep 0.05; printf '\\251 one\\nlast'; "
                       "printf '\\251\\n' >&2"});
  runner.startProcess();
  runner.waitUntilExit();
  EXPECT_EQ(controller.finished, 1);
  ASSERT_EQ(controller.output.size(), 2u);
  EXPECT_EQ(controller.output[0], "par\xc3\xa9 one\n");
  // The script ends with "last" and no line end: the runner still delivers the rest when the
  // stream closes, and adds the line end.
  EXPECT_EQ(controller.output[1], "last\n");
  EXPECT_EQ(controller.errors, "err\xc3\xa9\n");
}

TEST_F(AuxiliaryRunnerTest, APipeProgramThatIsKilledOrCannotStartStillFinishesOnce) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool kill;
    std::string output;
    bool error;
  };
  // Three ways to end without a normal last line: no output at all, a kill in mid-run, and a
  // program that never starts. Each must still give one finish callback, or a caller waiting for
  // it would wait for ever.
  const Case cases[] = {
      {"writes nothing", {"/bin/true"}, false, "", false},
      {"killed after a line", {"/bin/sh", "-c", "echo before; sleep 30"}, true, "before\n", false},
      {"cannot start", {dir / "missing-program"}, false, "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PipeController controller;
    NBRProcessLib runner(&controller);
    runner.setTimings(kQuick);
    runner.setArguments(k.args);
    runner.startProcess();
    if (k.kill) {
      // The line must have arrived before the kill, so that the check below shows it was neither
      // lost nor delivered twice.
      ASSERT_TRUE(waitUntil([&] { return controller.all() == "before\n"; }));
      runner.stopProcess();
    }
    runner.waitUntilExit();
    EXPECT_EQ(controller.finished, 1);
    EXPECT_EQ(controller.all(), k.output);
    // Compares two booleans, so it checks both ways: the missing program must leave some error
    // text, and the other two must leave none.
    EXPECT_EQ(!controller.errors.empty(), k.error) << controller.errors;
    if (k.kill) {
      EXPECT_EQ(runner.terminationStatus(), 9);
    }
  }
}

}  // namespace
