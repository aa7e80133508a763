// The command runner with real child processes: small shell scripts that play the engine.

#include "monitor/links/MonitorCommandRunner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/FileIO.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the event loop while polling, because the runner's notifiers and queued calls are delivered
// on this same thread. The short sleep keeps the loop from spinning when no events are waiting.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Copies the texts inside the callback, so a test can compare them later whatever the runner does
// next.
struct Recorder : MonitorCommandRunner::Delegate {
  void qarnTaskFinished(MonitorCommandRunner& r) override {
    ++finished;
    out = r.outStr();
    err = r.errorStr();
  }
  int finished = 0;
  std::string out, err;
};

// Gives each test its own directory for the script, its run log and any files the runner writes.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/monitor-runner-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A script that plays the engine; every run appends its arguments to runs.txt.
  std::string engine(const std::string& body) {
    const std::string path = dir_ + "/engine.sh";
    // "$*" joins the arguments with spaces, so each run adds exactly one line. The temporary
    // stream closes at the end of the statement, before the script is executed.
    std::ofstream(path) << "#!/bin/sh\necho \"$*\" >> '" << dir_ << "/runs.txt'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // An absent log gives an empty list, so a child that never ran shows up as a wrong count.
  std::vector<std::string> runs() {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/runs.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string dir_;
};

TEST_F(RunnerTest, NetworkErrorsGiveThreeRerunsWithTheSafePortAndOneCallback) {
  MonitorCommandRunner runner;
  Recorder recorder;
  runner.setDelegate(&recorder);
  runner.setCommandString(engine("echo 'rsync: connection: Operation timed out' >&2; exit 12"));
  // The order matters: cleanup() looks for the port in the second to last argument and for the
  // address in the last.
  runner.setCommandArguments({"--get-quota", "--port=443", "user@storage.example::home/"});
  runner.setAccountAddresses("--port=443", "storage.example", "10.0.0.9");
  ASSERT_TRUE(runner.performAsynchronousExecutionFor(0, ""));
  ASSERT_TRUE(waitFor([&] { return recorder.finished > 0; }));
  // Further passes of the event loop give a mistaken second callback the chance to arrive before
  // the count is checked.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(recorder.finished, 1);
  EXPECT_EQ(runner.retryCount(), 3);
  const std::vector<std::string> made = runs();
  ASSERT_EQ(made.size(), 4u);
  EXPECT_EQ(made[0], "--get-quota --port=443 user@storage.example::home/");
  // The second and third reruns also carry 4437, which shows that the rewrite does not pile up on
  // its own result.
  for (std::size_t i = 1; i < made.size(); ++i) EXPECT_EQ(made[i], "--get-quota --port=4437 user@storage.example::home/");
  EXPECT_NE(recorder.err.find("Operation timed out"), std::string::npos);
}

TEST_F(RunnerTest, ANameLookupFailureSwapsTheServerAddressOnlyWhereTheLastArgumentHoldsIt) {
  struct Case {
    std::string last;
    std::string rerun;
  };
  // The first address holds the storage server's name and is rewritten; the second does not and
  // must come through unchanged.
  for (const Case& c : std::vector<Case>{{"user@storage.example::home/", "user@10.0.0.9::home/"},
                                         {"user@elsewhere.example::home/", "user@elsewhere.example::home/"}}) {
    SCOPED_TRACE(c.last);
    // Both cases append to the same log, so the first one's four lines have to go.
    fs::remove(dir_ + "/runs.txt");
    MonitorCommandRunner runner;
    Recorder recorder;
    runner.setDelegate(&recorder);
    // The script ends with status 0, so only the error text can cause these reruns.
    runner.setCommandString(engine("echo 'nbqarn: getaddrinfo storage.example: Name or service not known' >&2"));
    runner.setCommandArguments({"--port=443", c.last});
    runner.setAccountAddresses("--port=443", "storage.example", "10.0.0.9");
    runner.performAsynchronousExecutionFor(0, "");
    ASSERT_TRUE(waitFor([&] { return recorder.finished > 0; }));
    const std::vector<std::string> made = runs();
    ASSERT_EQ(made.size(), 4u);
    // The port stays 443 here, because a lookup failure changes the address instead of the port.
    // The case with nothing to replace is still run four times.
    EXPECT_EQ(made[1], "--port=443 " + c.rerun);
  }
}

TEST_F(RunnerTest, ACharacterSplitBetweenReadsIsDecodedWholeAndOtherBytesShowAsMacRoman) {
  // Every cut of a text with two-, three- and four-byte characters gives the same text.
  const std::string text = "a\xc3\xa9 \xe2\x80\x93 \xf0\x9f\x98\x80z";
  // The text has 13 bytes, so the cuts 0 to 13 include an empty first and an empty second chunk.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    MonitorCommandRunner::StreamText stream;
    std::string got = stream.take(text.substr(0, cut));
    got += stream.take(text.substr(cut));
    got += stream.finish();
    EXPECT_EQ(got, text) << "cut at " << cut;
  }
  // A child writing half a character, then the rest after a pause, and a byte that is no UTF-8.
  MonitorCommandRunner runner;
  Recorder recorder;
  runner.setDelegate(&recorder);
  // The shell's octal 303 and 251 are the bytes C3 and A9, which together make é. The pause
  // between them lets the runner read the first half alone.
  runner.setCommandString(engine("printf 'caf\\303'; sleep 0.2; printf '\\251 ok\\n'; printf 'x\\245y' >&2"));
  runner.performAsynchronousExecutionFor(0, "");
  ASSERT_TRUE(waitFor([&] { return recorder.finished > 0; }));
  EXPECT_EQ(recorder.out, "caf\xc3\xa9 ok\n");
  EXPECT_EQ(recorder.err, "x\xe2\x80\xa2y");  // 0xA5 is the bullet in Mac OS Roman
}

TEST_F(RunnerTest, StopEndsTheRunnersOwnChild) {
  MonitorCommandRunner runner;
  Recorder recorder;
  runner.setDelegate(&recorder);
  // With exec, sleep takes the shell's place and is the child that gets killed. A separate sleep
  // would outlive the shell and hold the pipes open, and the runner would wait for it.
  runner.setCommandString(engine("echo started; exec sleep 60"));
  runner.performAsynchronousExecutionFor(0, "");
  // Waiting for the text proves that the child is up and its output is being read before it is
  // stopped.
  ASSERT_TRUE(waitFor([&] { return runner.outStr() == "started\n"; }));
  ASSERT_TRUE(runner.isRunning());
  runner.stopProcess();
  // A stopped run still reports once, through the same path as one that ends by itself.
  ASSERT_TRUE(waitFor([&] { return recorder.finished == 1; }));
  EXPECT_FALSE(runner.isRunning());
  // Stopping again after the child was reaped signals nothing.
  runner.stopProcess();
}

TEST_F(RunnerTest, LongOutputOfAListingRunSpillsWholeLinesIntoTheListingFolder) {
  MonitorCommandRunner runner;
  Recorder recorder;
  runner.setDelegate(&recorder);
  // Each line is 21 characters plus the digits of its number, 98,890 in all. That crosses the
  // limit of 51,200 once and leaves too little for a second spill.
  runner.setCommandString(engine("i=0; while [ $i -lt 4000 ]; do echo \"<item name=\\\"file-$i\\\"/>\"; i=$((i+1)); done"));
  runner.performAsynchronousExecutionFor(1, dir_ + "/listing");
  ASSERT_TRUE(waitFor([&] { return recorder.finished == 1; }));
  std::string spilled;
  // The newline stands in for the one the spill leaves out after the last line of a file.
  for (const auto& entry : fs::directory_iterator(dir_ + "/listing")) spilled += platform::fileio::readFile(entry.path()).value_or("") + "\n";
  const std::string all = spilled + recorder.out;
  std::size_t lines = 0;
  for (std::size_t at = all.find("<item"); at != std::string::npos; at = all.find("<item", at + 1)) ++lines;
  // A line lost or doubled at the boundary between the file and the rest in memory would change
  // this count.
  EXPECT_EQ(lines, 4000u);
  EXPECT_NE(spilled.find("<item name=\"file-0\"/>\n"), std::string::npos);
  // What stays in memory at the end is below the limit and reaches the delegate through outStr().
  EXPECT_LT(recorder.out.size(), MonitorCommandRunner::kSpillSize);
}

TEST_F(RunnerTest, ASynchronousRunTakesItsOutputFilesFromItsOwnFieldsNotFromArgumentSlots) {
  // Arguments 9 and 10 name files the runner must leave alone.
  const std::string keepOut = dir_ + "/keep-out", keepErr = dir_ + "/keep-err";
  platform::fileio::atomicWrite(keepOut, "kept", 0600);
  platform::fileio::atomicWrite(keepErr, "kept", 0600);
  MonitorCommandRunner runner;
  Recorder recorder;
  runner.setDelegate(&recorder);
  runner.setCommandString(engine("echo listing; echo warning >&2"));
  runner.setCommandArguments({"1", "2", "3", "4", "5", "6", "7", "8", "--o=" + keepOut, "--e=" + keepErr});
  runner.setOutputFiles(dir_ + "/run.out", dir_ + "/run.err");
  // No waiting is needed: the callback has already come when the call returns.
  ASSERT_TRUE(runner.performSynchronousExecution());
  EXPECT_EQ(recorder.finished, 1);
  EXPECT_EQ(recorder.out, "listing\n");
  EXPECT_EQ(recorder.err, "warning\n");
  // The runner deletes its own two files after reading them, while those named in the arguments
  // stay.
  EXPECT_FALSE(fs::exists(dir_ + "/run.out"));
  EXPECT_FALSE(fs::exists(dir_ + "/run.err"));
  EXPECT_TRUE(fs::exists(keepOut));
  EXPECT_TRUE(fs::exists(keepErr));
}

}  // namespace
