// The engines controller and the link handler over the engine stand-in: pieces, slots, engine
// numbers, command lines, retry limits, link runs and completion.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "testing/engine/EngineRunTestSupport.h"
#include "engine/EngineSecretFiles.h"
#include "engine/NuberoCoreOperationEnginesController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"

namespace {

using namespace std::chrono_literals;
using enginetest::contains;
using enginetest::loggedRuns;
using enginetest::RecordingManager;
using enginetest::waitUntil;

// Each test builds a controller over the shared state and the recording manager, feeds it numbered
// pieces, marks the lists complete and then reads the manager's counters and the engine's argument
// log. The controller keeps a plain pointer to the manager, so it has to go first; a controller
// held by a test body does, because its destructor stops the runs before the fixture's members are
// destroyed.
class EnginesControllerTest : public enginetest::EngineTestBase {
 protected:
  void SetUp() override {
    EngineTestBase::SetUp();
    state->operationNameForTrace.set("OnlineBackupOp");
  }

  // Follows the set-up order the controller asks for: data, delegate, engine count, initialize(),
  // then folder, input name and arguments. The type goes into the shared state first, so building
  // a second controller also changes the type an earlier one sees. The millisecond timings keep
  // tests with many retries short.
  std::unique_ptr<NuberoCoreOperationEnginesController> makeController(int type, int engines,
                                                                      std::map<std::string, std::string> options) {
    state->operationType = type;
    auto c = std::make_unique<NuberoCoreOperationEnginesController>();
    c->setOperationData(state);
    c->setDelegate(&manager);
    c->setNumberOfEngines(engines);
    c->setTimings({10ms, 1ms, 1ms});
    c->initialize();
    c->setPathForOperationFolder(folder);
    c->setEngineInputFileName("File");
    c->setEngineArguments(std::move(options));
    return c;
  }

  // Writes piece n of the operation and asks for an engine, as a manager does.
  void feedPiece(NuberoCoreOperationEnginesController& c, std::int64_t n, const std::vector<std::string>& lines) {
    // The order matters: the list is on disk before the index announces it, and the index is
    // raised before the request. The index names the last written piece and starts at -1, so 0
    // means that one piece is ready.
    writeList(folder + "File_" + std::to_string(n), lines);
    c.totalEnginefileIndex = n;
    c.startEngineForInputFileIndex(n);
  }

  // The lists are complete: the controller reports the end, or the manager asks and ends itself.
  int finishLists(NuberoCoreOperationEnginesController& c) {
    // Returns 1 when every run is already over at the time of asking, in which case the manager
    // ends the operation itself, and 0 when a later run end will report it. Tests add this to
    // allDoneCount(), and a sum of 1 proves a single completion whichever side came first.
    state->engineFileCreationState = NuberoEngineOperationState::kFilesComplete;
    manager.listsComplete = true;
    return c.didAllEnginesCompletedProcessingAndWaiting() ? 1 : 0;
  }

  std::map<std::string, std::string> restoreOptions(const std::string& location) const {
    return {{"MCluPath", engine()},
            {"MRelativeArgument", "--relative"},
            {"MXmlOutputrgument", "--xml-output"},
            {"MPasswordFileArgument", "--password-file=" + dir / "pw"},
            {"MCancelFileArgument", "--chk-cancel=" + dir / "intCancel"},
            {"MPortArgument", "--port=443"},
            {"MUserAtServer", "alice@storage.test::home/MyMac"},
            {"MRestoreLocation", location}};
  }

  // One state serves every controller of a test, so a test that runs a backup and then a restore
  // has to reset the list state in between.
  std::shared_ptr<NuberoEngineOperationState> state = std::make_shared<NuberoEngineOperationState>();
  RecordingManager manager;
};

// Five pieces share two slots. A new run takes over the number of the run it follows, so the
// engine numbers stay 1 or 2 while the launch counter reaches 5.
TEST_F(EnginesControllerTest, FivePiecesOnTwoEnginesEachRunOnceAndCompleteExactlyOnce) {
  env.set("ENGINE_SIM_SLOW_MS", "5");
  auto c = makeController(0, 2, backupOptions());
  std::vector<std::vector<std::string>> pieces = {{items[0]}, {items[1]}, {items[2], items[3]}, {items[4]}, {items[5]}};
  for (std::size_t n = 0; n < pieces.size(); ++n) feedPiece(*c, static_cast<std::int64_t>(n), pieces[n]);
  int selfCompleted = finishLists(*c);
  // An all-done report alone would not show a second one still on its way. Waiting for an empty
  // operation queue and then draining the creation queue lets the remaining end handling finish
  // before the count is compared with 1.
  ASSERT_TRUE(waitUntil([&] { return manager.allDoneCount() + selfCompleted >= 1 && c->enginesManagerOperationQueue().operationCount() == 0; }));
  c->drainCreationQueue();
  EXPECT_EQ(manager.allDoneCount() + selfCompleted, 1);

  // A multiset keeps duplicates, so a piece that ran twice would show. It also ignores order,
  // which two parallel engines do not fix.
  std::multiset<std::string> piecesRun;
  for (const auto& run : loggedRuns(argsLog()))
    for (const auto& a : run)
      if (a.rfind("--files-from=", 0) == 0) piecesRun.insert(platform::text::lastPathComponent(a));
  EXPECT_EQ(piecesRun, (std::multiset<std::string>{"File_0", "File_1", "File_2", "File_3", "File_4"}));
  ASSERT_EQ(manager.completions.size(), 5u);
  for (const auto& d : manager.completions) EXPECT_TRUE(d.engineNumber == 1 || d.engineNumber == 2) << d.engineNumber;
  EXPECT_EQ(c->numberOfEnginesLaunched(), 5);
  EXPECT_EQ(c->numberOfEnginesCompletedProcessing(), 5);
  // The pieces hold 1 + 1 + 2 + 1 + 1 = 6 items, and the total is summed over all five runs.
  EXPECT_EQ(c->totalFilesOutputFromEngine(), items.size());
  EXPECT_EQ(manager.finishedFiles.size(), items.size());
}

// Once a slot has ended with no piece waiting, no further end notice will come to start piece 1;
// the next start request has to do it.
TEST_F(EnginesControllerTest, APieceWrittenAfterTheRunsEndedStartsAtTheNextRequest) {
  auto c = makeController(0, 2, backupOptions());
  feedPiece(*c, 0, {items[0]});
  ASSERT_TRUE(waitUntil([&] { return c->numberOfEnginesCompletedProcessing() == 1; }));
  c->drainCreationQueue();
  EXPECT_EQ(manager.allDoneCount(), 0) << "more pieces may come";
  EXPECT_GE(manager.waits.load(), 1);
  feedPiece(*c, 1, {items[1]});
  // C++ does not fix which operand of + runs first, and the sum is 1 either way. If the wait runs
  // first, the lists are still open, so it counts 0 reports and finishLists then returns 1. If
  // finishLists runs first and returns 0, the end of piece 1 reports the completion and the wait
  // counts it.
  EXPECT_EQ(finishLists(*c) + [&] {
    waitUntil([&] { return manager.allDoneCount() == 1 || c->numberOfEnginesCompletedProcessing() == 2; });
    c->drainCreationQueue();
    return manager.allDoneCount();
  }(), 1);
  EXPECT_EQ(loggedRuns(argsLog()).size(), 2u);
}

// A piece that is written but refused by the manager still counts as open work. Neither the end of
// the run before it nor complete lists may close the operation while it waits.
TEST_F(EnginesControllerTest, APieceTheManagerHoldsBackWaitsWithoutCompletingAndRunsAtTheNextRequest) {
  struct HoldingManager : RecordingManager {
    // The controller asks this on its own queue while the test thread changes the answer, hence
    // the atomic flag.
    bool shouldStartEngineWithEngineNumber(std::int64_t) override { return !held.load(); }
    std::atomic<bool> held{false};
  } holding;
  state->operationType = 0;
  // Built by hand because makeController installs the fixture's own manager. It is declared after
  // the holding manager and so destroyed before it, which keeps the delegate pointer valid until
  // the last run has stopped.
  NuberoCoreOperationEnginesController c;
  c.setOperationData(state);
  c.setDelegate(&holding);
  c.setNumberOfEngines(1);
  c.setTimings({10ms, 1ms, 1ms});
  c.initialize();
  c.setPathForOperationFolder(folder);
  c.setEngineInputFileName("File");
  c.setEngineArguments(backupOptions());
  feedPiece(c, 0, {items[0]});
  // Piece 0 must have been launched before the hold begins, or the hold would stop it too and
  // nothing would ever end.
  ASSERT_TRUE(waitUntil([&] { return c.numberOfEnginesLaunched() == 1; }));
  // Held from here on: whether piece 0 is still running (its end must not start piece 1) or
  // already over (the start request must not), piece 1 waits.
  holding.held = true;
  feedPiece(c, 1, {items[1]});
  state->engineFileCreationState = NuberoEngineOperationState::kFilesComplete;
  holding.listsComplete = true;
  ASSERT_TRUE(waitUntil([&] { return c.numberOfEnginesCompletedProcessing() == 1; }));
  c.drainCreationQueue();
  EXPECT_EQ(c.numberOfEnginesLaunched(), 1);
  EXPECT_EQ(holding.allDoneCount(), 0) << "a held piece is still to run";
  // Two pieces are written and one has been launched, so the answer must be no although no engine
  // is running.
  EXPECT_FALSE(c.didAllEnginesCompletedProcessingAndWaiting());

  holding.held = false;
  // The argument is left out because it does not choose the piece; the controller goes on from its
  // own current index, here to piece 1.
  c.startEngineForInputFileIndex();
  ASSERT_TRUE(waitUntil([&] { return holding.allDoneCount() == 1; }));
  c.drainCreationQueue();
  EXPECT_EQ(holding.allDoneCount(), 1);
  EXPECT_EQ(c.numberOfEnginesLaunched(), 2);
  EXPECT_EQ(holding.completions.size(), 2u);
}

// The engine path, the input list and the two output files open the line, and the port and the
// destination close it. Between them stand the remaining options, less those the kind of backup
// rules out.
TEST_F(EnginesControllerTest, BackupCommandLinesEndWithThePortAndTheDestination) {
  // "absent" lists the option values that must be dropped for the case; every other option has to
  // appear. An empty checksumsValid leaves the manager without an answer on checksums.
  struct Case {
    const char* what;
    int type;
    int detailed;
    bool enumerate;
    std::optional<bool> checksumsValid;
    std::vector<const char*> absent;
  };
  // --seekid goes when the set is walked first or when the detailed type is 1. The two local rows
  // differ only in the checksum answer: false drops --def-local=1, true keeps it.
  const Case cases[] = {
      {"online backup", 0, 0, false, std::nullopt, {}},
      {"online backup that walks the set first", 0, 0, true, std::nullopt, {"--seekid"}},
      {"online backup of a drive set", 0, 1, false, std::nullopt, {"--seekid"}},
      {"local backup without valid checksums", 1, 2, false, false, {"--def-local=1"}},
      {"local backup with valid checksums", 1, 2, false, true, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto options = backupOptions();
    // Added for every row, so the online rows also prove that the option survives where checksums
    // play no part.
    options["MNoAuthArgument"] = "--def-local=1";
    auto c = makeController(k.type, 2, options);
    // These are set after the controller is built, which works because the command line is put
    // together from the state at the time of the call.
    state->operationDetailedType = k.detailed;
    state->shouldEnumerateForOnlineBackup = k.enumerate;
    manager.checksumsValid = k.checksumsValid;
    std::vector<std::string> args = c->argumentsWithInputFileIndex(0);
    ASSERT_GE(args.size(), 6u);
    EXPECT_EQ(args[0], engine());
    EXPECT_EQ(args[1], "--files-from=" + folder + "File_0");
    EXPECT_EQ(args[2], "--o=" + folder + "OutData_0.txt");
    EXPECT_EQ(args[3], "--e=" + folder + "ErrorData_0.txt");
    EXPECT_EQ(args.end()[-2], "--port=443");
    EXPECT_EQ(args.back(), "alice@storage.test::home/MyMac");
    for (const auto& [key, value] : options) {
      // These three have fixed places and were checked there; the others may stand anywhere in
      // between.
      if (key == "MCluPath" || key == "MPortArgument" || key == "MUserAtServer") continue;
      bool dropped = std::find_if(k.absent.begin(), k.absent.end(), [&](const char* a) { return value == a; }) != k.absent.end();
      EXPECT_EQ(contains(args, value), !dropped) << value;
    }
  }
}

// Small files have their own lists and their own index. Their runs start only after the ordinary
// lists are complete, and their results go to a second manager.
TEST_F(EnginesControllerTest, AWifiDiskBackupRunsItsSmallFilesAfterEveryPieceWithTheStagingDestination) {
  struct WifiManager : RecordingManager {
    std::string webdavStagingFolder() override { return staging; }
    NuberoEngineOperationManagerProtocol* webdavTransferManager() override { return &webdav; }
    std::string staging;
    RecordingManager webdav;
  } wifi;
  wifi.staging = dir / "stage";
  state->operationType = 0;
  state->operationDetailedType = 9;
  NuberoCoreOperationEnginesController c;
  c.setOperationData(state);
  c.setDelegate(&wifi);
  c.setNumberOfEngines(1);
  c.setTimings({10ms, 1ms, 1ms});
  c.initialize();
  c.setPathForOperationFolder(folder);
  c.setEngineInputFileName("File");
  c.setEngineArguments(backupOptions());
  writeList(folder + "Wifi_File_0", {items[1]});
  // The small list is announced before the first request, so the check further down shows that the
  // controller itself holds it back and not that there was nothing to start.
  c.totalEnginefileLessThan3mbIndex = 0;
  feedPiece(c, 0, {items[0]});
  ASSERT_TRUE(waitUntil([&] { return c.numberOfEnginesCompletedProcessing() == 1; }));
  c.drainCreationQueue();
  EXPECT_FALSE(c.isLessThan3MBEngineFilesStartedProcessing()) << "small files wait for every piece";

  state->engineFileCreationState = NuberoEngineOperationState::kFilesComplete;
  wifi.listsComplete = true;
  // Piece 0 has already ended, so no end notice is left to trigger the small-file run. This
  // request makes the controller look again now that the lists are complete.
  c.startEngineForInputFileIndex();
  ASSERT_TRUE(waitUntil([&] { return wifi.allDoneCount() == 1; }));
  EXPECT_TRUE(c.isLessThan3MBEngineFilesStartedProcessing());
  // The switch to small files changes the input name itself, so paths asked for from here on are
  // those of the small-file lists.
  EXPECT_EQ(c.engineInputFileName(), "Wifi_File");
  auto runs = loggedRuns(argsLog());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(contains(runs[1], "--files-from=" + folder + "Wifi_File_0"));
  EXPECT_TRUE(contains(runs[1], "--portable-dest=" + wifi.staging + "/"));
  EXPECT_EQ(runs[1].back(), "alice@storage.test::home" + wifi.staging);
  EXPECT_EQ(wifi.completions.size(), 1u);
  EXPECT_EQ(wifi.webdav.completions.size(), 1u) << "small-file results go to the WebDAV transfer manager";
}

// A real backup runs first so that the restore has something to bring back, and the restored bytes
// are then compared with the source files.
TEST_F(EnginesControllerTest, ARestoreRunsFromItsArgumentFileAndRestoresByteForByte) {
  auto backup = makeController(0, 1, backupOptions());
  feedPiece(*backup, 0, items);
  finishLists(*backup);
  ASSERT_TRUE(waitUntil([&] { return manager.allDoneCount() == 1; }));
  // Destroying the backup's controller waits for its engine threads, so nothing of the first
  // operation can still touch the state, the manager or the log that the restore is about to
  // reuse.
  backup.reset();
  std::remove(argsLog().c_str());

  // Without this reset the wait for the restore would be met at once by the backup's completion.
  manager.allDone = 0;
  manager.listsComplete = false;
  state->engineFileCreationState = 0;
  // The checks below read the piece list and the argument file after the run has ended, so the
  // retain setting has to be on disk before the restore starts.
  ASSERT_TRUE(platform::plist::writeFile(keys.value("RetainDetailsFile"),
                                         platform::Value::dictionary({{"ShouldRetainCoreOperationFiles", "1"}})));
  auto c = makeController(2, 1, restoreOptions(dir / "restored"));
  // A restore piece begins with its root line, and the items follow relative to it. The + 1 also
  // cuts the slash: with root /s, /s/docs/a becomes docs/a.
  std::vector<std::string> piece = {src};
  for (const std::string& item : items) piece.push_back(item.substr(src.size() + 1));
  feedPiece(*c, 0, piece);
  finishLists(*c);
  ASSERT_TRUE(waitUntil([&] { return manager.allDoneCount() == 1; }));

  // The piece lost its root line; the options went into a file only the daemon can read.
  std::vector<std::string> rest(piece.begin() + 1, piece.end());
  EXPECT_EQ(plomartest::readWholeFile(folder + "File_0"), platform::text::join(rest, "\n"));
  const std::string argFile = folder + "ArgData_0.txt";
  struct stat st {};
  ASSERT_EQ(::stat(argFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> lines = platform::text::split(plomartest::readWholeFile(argFile), "\n");
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "--files-from=" + folder + "File_0");
  EXPECT_EQ(lines.end()[-3], "--port=443");
  EXPECT_EQ(lines.end()[-2], "alice@storage.test::home/MyMac/" + src + "/");
  EXPECT_EQ(lines.back(), dir / "restored");
  auto runs = loggedRuns(argsLog());
  ASSERT_EQ(runs.size(), 1u);
  for (const std::string& item : items) {
    const std::string restored = dir / ("restored/" + item.substr(src.size() + 1));
    EXPECT_EQ(plomartest::readWholeFile(restored), plomartest::readWholeFile(item)) << restored;
  }
}

// Building the arguments of a restore also rewrites its piece: control lines are taken out of the
// list and turned into the source path or into options.
TEST_F(EnginesControllerTest, RestoreTailsFollowTheirControlLines) {
  // "piece" is the list as written, "expectedRest" what must be left of it after the build, and
  // "source" the last argument but one.
  struct Case {
    const char* what;
    int detailed;
    int serverType;
    bool ssl;
    std::vector<std::string> piece;
    std::vector<std::string> expectedRest;
    std::string source;
    bool trash;
    bool noRelative;
  };
  const std::string marker = "$$$$$$$$$$$$$$###############";
  // A root line extends the source path. The marker in its place means that items carry full
  // paths, so the source stops at the top and --no-relative replaces --relative. The rsync rows
  // also have a closing control line: "/mod" is put in front of "/dest", while "*" adds nothing.
  // Their host is localhost with SSL on and the server without it, and the user is the logged-in
  // name.
  const Case cases[] = {
      {"a root line", 0, 0, false, {"/Users/a", "x.txt", "y.txt"}, {"x.txt", "y.txt"},
       "alice@storage.test::home/MyMac//Users/a/", false, false},
      {"restore from the trash", 3, 0, false, {"/Users/a", "x.txt"}, {"x.txt"},
       "alice@storage.test::home/MyMac//Users/a/", true, false},
      {"the marker", 0, 0, false, {marker, "/Users/a/x.txt"}, {"/Users/a/x.txt"}, "alice@storage.test::home/MyMac//",
       false, true},
      {"rsync through the tunnel, the account's top", 0, 3, true, {"/Users/a", "x.txt", "*"}, {"x.txt"},
       "Alice@localhost::halvern/dest", false, false},
      {"rsync without the tunnel", 0, 3, false, {"/Users/a", "x.txt", "/mod"}, {"x.txt"},
       "Alice@storage.test::halvern/mod/dest", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    manager.account->setServerType(k.serverType);
    manager.account->setIsSSL(k.ssl);
    manager.account->setLoggedUserName("Alice");
    // The rows share one state, so the destination is written for every row and cleared where the
    // server is not of type 3.
    state->destinationForEngine.set(k.serverType == 3 ? "/dest" : "");
    auto c = makeController(2, 1, restoreOptions(dir / "restored"));
    state->operationDetailedType = k.detailed;
    writeList(folder + "File_0", k.piece);
    std::vector<std::string> args = c->argumentsWithInputFileIndex(0);
    EXPECT_EQ(plomartest::readWholeFile(folder + "File_0"), platform::text::join(k.expectedRest, "\n"));
    EXPECT_EQ(args.back(), dir / "restored");
    EXPECT_EQ(args.end()[-2], k.source);
    EXPECT_EQ(args.end()[-3], "--port=443");
    // The position is tested, not just the presence: --trash directly follows the first four
    // arguments, and only for detailed type 3.
    EXPECT_EQ(args[4] == "--trash", k.trash);
    EXPECT_EQ(contains(args, "--no-relative"), k.noRelative);
    EXPECT_EQ(contains(args, "--relative"), !k.noRelative);
    if (k.serverType == 3) {
      auto environment = c->getEnvironment();
      EXPECT_EQ(environment["SHELL"], "/bin/sh");
      EXPECT_EQ(environment.count("RSYNC_PASSWORD"), 0u) << "the password goes in a file";
    }
  }
}

// The first build removes the root line from the list on disk. A second build must therefore
// remember the source; reading the file again would take x.txt for the root and lose it from the
// items.
TEST_F(EnginesControllerTest, ARestoreRunRebuiltForTheSamePieceKeepsItsSourceAndItems) {
  manager.account->setServerType(0);
  state->destinationForEngine.set("");
  auto c = makeController(2, 1, restoreOptions(dir / "restored"));
  state->operationDetailedType = 0;
  writeList(folder + "File_0", {"/Users/a", "x.txt", "y.txt"});
  const std::vector<std::string> first = c->argumentsWithInputFileIndex(0);
  const std::vector<std::string> again = c->argumentsWithInputFileIndex(0);
  EXPECT_EQ(again, first);
  EXPECT_EQ(again.end()[-2], "alice@storage.test::home/MyMac//Users/a/");
  EXPECT_EQ(plomartest::readWholeFile(folder + "File_0"), "x.txt\ny.txt");
}

// The limit allows 15 retries after the first run, so the engine starts 1 + 15 = 16 times. The
// 16th failure raises the count to 16, past the limit, and stops the operation.
TEST_F(EnginesControllerTest, AnOnlineRestoreRunPastItsFifteenRetriesFailsTheOperation) {
  env.set("ENGINE_SIM_NETWORK_ERROR", "1");
  auto c = makeController(2, 1, restoreOptions(dir / "restored"));
  EXPECT_EQ(c->totalPerEngineRetryCount(), 15);
  feedPiece(*c, 0, {src, "docs/file-0.txt"});
  // Retries stay inside one run: the completed counter reaches 1 only once the limit has ended it,
  // although 16 engine starts are in the log by then.
  ASSERT_TRUE(waitUntil([&] { return c->numberOfEnginesCompletedProcessing() == 1; }));
  c->drainCreationQueue();
  EXPECT_EQ(loggedRuns(argsLog()).size(), 16u);
  EXPECT_EQ(manager.retryLimitStops.load(), 1);
  EXPECT_EQ(c->totalRetryCountofEngines(), 16);
}

// The limit covers the whole operation, over all engine numbers and both kinds of run. Exactly 300
// notices are still allowed.
TEST_F(EnginesControllerTest, TheThreeHundredAndFirstRetryNoticeFailsTheOperation) {
  auto c = makeController(0, 2, backupOptions());
  // The notices alternate between engines 1 and 2, 150 each, so it is their sum that reaches the
  // limit.
  for (int i = 0; i < 300; ++i) c->engineDidReceiveRetryWithEngineNumber({1 + i % 2, true});
  EXPECT_EQ(manager.retryLimitStops.load(), 0);
  c->engineDidReceiveRetryWithEngineNumber({1, false});
  EXPECT_EQ(c->totalRetryCountofEngines(), 300) << "a notice without retry is only traced";
  // The link notice is number 301. It trips the limit because link retries add to the same total
  // as backup retries.
  c->linkEngineDidReceiveRetryWithEngineNumber({1, true});
  EXPECT_EQ(manager.retryLimitStops.load(), 1);
  c->engineDidReceiveRetryWithEngineNumber({2, true});
  EXPECT_EQ(manager.retryLimitStops.load(), 1) << "the failed operation says stop";
}

// With no run started there is no end notice to report completion, so the cancel has to report it
// itself. A kill after that must not report a second one.
TEST_F(EnginesControllerTest, CancelBeforeAnyRunCompletesAtOnceAndKillAfterCompletionReportsNothing) {
  auto c = makeController(0, 2, backupOptions());
  c->cancelEngineOperations();
  c->drainCreationQueue();
  EXPECT_EQ(manager.allDoneCount(), 1);
  state->enginesProcessingState = 2;
  c->killEngineOperations();
  EXPECT_EQ(manager.allDoneCount(), 1);

  // This controller has no data, no delegate and was not initialized, so cancelling must cope with
  // all of them missing. The drain runs the queued cancel while the object still exists.
  NuberoCoreOperationEnginesController unset;
  unset.cancelEngineOperations();
  unset.drainCreationQueue();
}

// Three pieces meet two slots, so one piece is waiting when the cancel comes. Two runs then end,
// but the operation completes once.
TEST_F(EnginesControllerTest, ACancelStopsRunningEnginesAndTheirEndsCompleteTheOperationOnce) {
  env.set("ENGINE_SIM_HANG", "1");
  auto c = makeController(0, 2, backupOptions());
  feedPiece(*c, 0, {items[0]});
  feedPiece(*c, 1, {items[1]});
  feedPiece(*c, 2, {items[2]});
  ASSERT_TRUE(waitUntil([&] { return loggedRuns(argsLog()).size() == 2; }));
  // Set before the cancel, because the end of a stopped run looks for the next piece; with this
  // answer in place it does not hand its slot to piece 2.
  manager.shouldContinue = false;
  c->cancelEngineOperations();
  ASSERT_TRUE(waitUntil([&] { return manager.allDoneCount() == 1; }));
  c->drainCreationQueue();
  EXPECT_EQ(manager.allDoneCount(), 1);
  EXPECT_EQ(c->numberOfEnginesLaunched(), 2) << "the waiting piece never starts";
  EXPECT_EQ(loggedRuns(argsLog()).size(), 2u);
}

// The backup runs end first, the manager then writes the link lists, and the operation is over
// only when the link runs have ended as well.
TEST_F(EnginesControllerTest, LinkRunsAreNumberedOverTheOperationAndTheBackupCompletesWhenBothSidesAreDone) {
  manager.kind = 1;
  manager.linksDue = true;
  state->operationDetailedType = 0;
  auto c = makeController(0, 2, backupOptions());
  // Called after the arguments are set, as link command lines carry the same engine path, password
  // file, port and destination as the backup runs.
  c->initializeLinkOperation();
  const std::string linkFolder = keys.mapped("/var/lib/plomar/users") + "/alice/Operation/Link";
  EXPECT_EQ(c->linkOpHandler()->pathForOperationFolder(), linkFolder);
  struct stat st {};
  // lstat looks at the entry itself, so a link to a directory would not pass the check.
  ASSERT_EQ(::lstat(linkFolder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The link command line of piece 4: fixed, without steering files.
  std::vector<std::string> linkArgs = c->linkOpHandler()->getLinkProcessArguments(4);
  EXPECT_EQ(linkArgs, (std::vector<std::string>{engine(), "--encode", "--password-file=" + dir / "pw",
                                                "--pvt-key=" + dir / "key", "--xml-output", "--device-id=dev-1",
                                                "--files-from=" + linkFolder + "/File_4", "--create-link",
                                                "--o=" + linkFolder + "/OutData_4.txt",
                                                "--e=" + linkFolder + "/ErrorData_4.txt", "--timeout=900",
                                                "--port=443", "alice@storage.test::home/MyMac"}));

  // When the backup runs are done the manager writes three link pieces.
  manager.onLinkGeneration = [&] {
    // Set before the callback returns, so the controller sees lists still being written and does
    // not take the time before the first link piece for the end of the operation.
    state->linkEngineFileCreationState = NuberoEngineOperationState::kLinksBeingWritten;
    // The completion question below waits on the creation queue and must not be asked from a block
    // running there, so the writing and asking get a thread of their own.
    std::thread([&, cp = c.get()] {
      for (int n = 0; n < 3; ++n) {
        writeList(linkFolder + "/File_" + std::to_string(n), {items[static_cast<std::size_t>(n)]});
        // Unlike the backup index, this one starts at 0 and counts written lists: after File_0 it
        // is 1.
        cp->totalEngineLinkFileCreationIndex = n + 1;
        cp->startLinkEngineForInputFileIndex(n);
      }
      // The lists are marked complete before asking, so either the last link run's end sees the
      // mark and reports, or the question returns true and this thread counts the completion.
      state->linkEngineFileCreationState = NuberoEngineOperationState::kLinksComplete;
      // The last link run may have ended while the lists were still being written.
      if (cp->didAllLinkBackupEnginesCompletedProcessingAndWaiting()) {
        std::lock_guard lock(manager.mutex);
        ++manager.allDone;
      }
    }).detach();
  };
  feedPiece(*c, 0, {items[0], items[1]});
  int self = finishLists(*c);
  ASSERT_EQ(self, 0) << "link lists are still due";
  // The completion and the three link ends are awaited together, so the counts below are final.
  ASSERT_TRUE(waitUntil([&] {
    return manager.allDoneCount() >= 1 && c->linkOpHandler()->numberOfEnginesCompletedProcessing() == 3;
  }));
  c->drainCreationQueue();
  EXPECT_EQ(manager.allDoneCount(), 1);
  EXPECT_EQ(manager.linkGenerations.load(), 1);
  EXPECT_EQ(c->linkOpHandler()->currentEnginefileIndex(), 3) << "link runs 1, 2 and 3";
  int linkRuns = 0;
  for (const auto& run : loggedRuns(argsLog())) linkRuns += contains(run, "--create-link");
  EXPECT_EQ(linkRuns, 3);
}

}  // namespace

namespace {

// The engine gets its secrets as paths of files that others cannot read, and the folder lives as
// long as the EngineSecretFiles object, which must therefore outlast the runs.
TEST_F(EnginesControllerTest, SecretsReachTheEngineAsOwnerOnlyFilesThatGoWithTheOperation) {
  std::string why;
  auto secrets = EngineSecretFiles::create(&why);
  ASSERT_TRUE(secrets) << why;
  const std::string root = keys.mapped("/run/plomar/engine-secrets");
  EXPECT_EQ(platform::text::deletingLastPathComponent(secrets->folder()), root);
  auto options = backupOptions();
  options["MPasswordFileArgument"] = secrets->passwordFileOption("hunter2-password");
  options["MPrivateKeyArgument"] = secrets->privateKeyOption("hunter2-key");
  ASSERT_EQ(options["MPasswordFileArgument"], "--password-file=" + secrets->folder() + "/password");
  for (const std::string& path : {root, secrets->folder(), secrets->folder() + "/password", secrets->folder() + "/pvtkey"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask 077 picks the group and other bits; a mode of 0600 or 0700 leaves 0, while 0640
    // would leave 040.
    EXPECT_EQ(st.st_mode & 077, 0u) << path;
  }
  EXPECT_EQ(plomartest::readWholeFile(secrets->folder() + "/password"), "hunter2-password");

  auto c = makeController(0, 1, options);
  feedPiece(*c, 0, {items[0]});
  finishLists(*c);
  ASSERT_TRUE(waitUntil([&] { return manager.completionCount() == 1; }));
  EXPECT_EQ(manager.finishedFiles.size(), 1u) << "the engine read its secrets from the files";
  // Both secrets begin with this text, so one search of the logged arguments covers the password
  // and the key.
  EXPECT_EQ(plomartest::readWholeFile(argsLog()).find("hunter2"), std::string::npos);

  // The path is copied first because reset() destroys the object that holds it, and with it the
  // folder.
  const std::string folderPath = secrets->folder();
  secrets.reset();
  EXPECT_FALSE(platform::fileio::exists(folderPath));

  // A root folder that others may enter is closed; one that is a link is refused.
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  auto again = EngineSecretFiles::create(root);
  ASSERT_TRUE(again);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::symlink(root.c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(EngineSecretFiles::create(dir / "link", &why));
  EXPECT_NE(why, "");

  // A run folder replaces a link planted at its place without touching what the link names.
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "elsewhere/keep.txt", "kept"));
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "run").c_str()), 0);
  // The path ends in a slash, as operation folders do here. A name written that way resolves
  // through a link, so the check below uses the name without the slash to see the entry itself.
  ASSERT_TRUE(makeEngineRunFolder(dir / "run/"));
  ASSERT_EQ(::lstat((dir / "run").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(plomartest::readWholeFile(dir / "elsewhere/keep.txt"), "kept");
}

}  // namespace
