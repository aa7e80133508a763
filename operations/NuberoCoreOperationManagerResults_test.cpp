// Engine results and counts in the manager base, the end-of-run reconciliation, the input-file
// writer and the backup argument set.

#include <sys/stat.h>

#include <set>
#include <thread>

#include "operations/EngineOptionTable.h"
#include "operations/NuberoOperationProcessesFilesCreator.h"
#include "testing/operations/OperationsTestSupport.h"

namespace {

using namespace opstest;
using operations::EngineProgressRecord;
using operations::EngineRunDetails;
using operations::NuberoCoreOperationManager;
using operations::NuberoOperationDataModel;

// The manager's controller and its creator's manager in one: records what it is told.
class Recorder : public operations::NuberoCoreOperationManagerProtocols,
                 public operations::NuberoOperationProcessesFilesCreatorProtocol {
 public:
  void operationDidStart() override {}
  // Values are appended in arrival order, so a test can check which reports got through and in
  // what sequence.
  void operationDidReceiveSuccessFileData(const Value& r) override { forwarded.push_back(r); }
  void operationDidReceiveErrorFileData(const NuberoOperationErrorDataModel& e) override { errors.push_back(e); }
  void operationDidStartRetry() override { ++retries; }
  void operationDidCompleteEngineFileGeneration() override {}
  void operationDidCompleteEngineRun(std::int64_t engine) override { endedRuns.push_back(engine); }
  void operationDidCompleteWithStatus(int status, const Value& data) override {
    // Each status is kept but only the newest data, so comparing the whole vector also catches a
    // completion that is announced twice.
    statuses.push_back(status);
    lastData = data;
  }
  void didCreateFileWithIndex(std::uint64_t index, const Value& stats, const std::string& prefix) override {
    created.push_back({index, stats, prefix});
  }
  void didCompleteFileListCreationWithDetails(const std::optional<Value>&) override {}
  void didEncounterFileErrorFileListCreationWithDetails(const Value& d) override { listErrors.push_back(d); }
  void updateOperationExtraDataWithKey(const std::string& k) override { flags.push_back(k); }
  // Hands the creator the same object the fixture gives the manager, so a type set on op in a test
  // reaches both sides.
  std::shared_ptr<NuberoOperationDataModel> creatorOperationData() const override { return op; }

  struct Created {
    std::uint64_t index;
    Value stats;
    std::string prefix;
  };
  std::shared_ptr<NuberoOperationDataModel> op;
  std::vector<Value> forwarded;
  std::vector<NuberoOperationErrorDataModel> errors;
  std::vector<int> statuses;
  Value lastData;
  int retries = 0;
  std::vector<Created> created;
  std::vector<Value> listErrors;
  std::vector<std::string> flags;
  std::vector<std::int64_t> endedRuns;
};

// The manager is wired to one Recorder and one shared operation model. GoogleTest builds a new
// fixture for each test, so counts and recorded calls never carry over between tests, only between
// rounds of a loop inside one.
class Results : public ::testing::Test {
 protected:
  void SetUp() override {
    home = keys.makeHome("alice");
    op->setOperationType(0);
    op->setOperationDetailedType(0);
    // The recorder gets the pointer, not a copy: tests change op after this point and expect the
    // change to count.
    recorder.op = op;
    auto user = std::make_shared<NuberoUserData>();
    user->setUserName("svc");
    manager.setUserObject(user);
    manager.setProfile("alice");
    manager.setOperationData(op);
    manager.setControllerDelegate(&recorder);
  }
  // Starts from a new stats model, so fields not named here, such as the mismatch flag and the
  // special error count, go back to their defaults as well.
  void setCounts(std::uint64_t considered, std::uint64_t success, std::uint64_t sync, std::uint64_t failure) {
    NuberoCoreOperationStatsModel s;
    s.fileCountConsideredForEngine = considered;
    s.fileCountSuccessForEngine = success;
    s.fileCountSyncForEngine = sync;
    s.fileCountFailureForEngine = failure;
    manager.setProgressStatsModel(s);
  }
  void writeNewlineLists(const Value& lists) {
    // The path is a template filled with the user name. It has to be the name SetUp gave the
    // manager, or the manager would look for its lists elsewhere.
    const std::string path = platform::text::format(keys.value("FilePathForNewineFilesList"), {"svc"});
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path));
    // A failed ASSERT in a helper leaves only the helper. The calling test goes on, with the
    // failure already recorded.
    ASSERT_TRUE(platform::plist::writeFile(path, lists));
  }
  // Reads the lists back from disk to show what the manager left there. An unreadable file gives
  // an empty Value instead of stopping the test.
  Value newlineLists() {
    return platform::plist::readFile(platform::text::format(keys.value("FilePathForNewineFilesList"), {"svc"}))
        .value_or(Value());
  }

  plomartest::TempKeyTable keys;
  std::string home;
  std::shared_ptr<NuberoOperationDataModel> op = std::make_shared<NuberoOperationDataModel>();
  // Declared before the manager, which is given its raw address: members are destroyed in reverse
  // order, so the recorder outlives the manager.
  Recorder recorder;
  NuberoCoreOperationManager manager;
};

TEST_F(Results, TheFailureCountCheckNeverInventsFailuresAndCountsNewlineItemsAsFailures) {
  // The flag compares success + sync + failure with the considered count after newline items are
  // added. Row one: 7 + 1 + 0 = 8 against 10, a mismatch with no failures made up. Row two: 7 + 1
  // + 3 = 11 against 10, still a mismatch. Row four: nothing was considered, so the 4 newline
  // items raise both counts to 4 and they balance.
  struct Case {
    const char* name;
    std::uint64_t considered, success, sync, failure;
    int newline;
    std::uint64_t failureAfter, consideredAfter;
    bool mismatch;
  } cases[] = {
      {"unaccounted files are a mismatch, not failures", 10, 7, 1, 0, 0, 0, 10, true},
      {"newline items are failures; the rest stays a mismatch", 10, 7, 1, 0, 3, 3, 10, true},
      {"more reported than considered", 5, 5, 1, 0, 0, 0, 5, true},
      {"only newline items", 0, 0, 0, 0, 4, 4, 4, false},
      {"everything accounted", 6, 4, 1, 1, 0, 1, 6, false},
  };
  for (const Case& c : cases) {
    setCounts(c.considered, c.success, c.sync, c.failure);
    Value list = Value::array();
    // The line feed sits inside the file name. Engine input lists hold one path per line, so such
    // a name would read as two entries.
    for (int i = 0; i < c.newline; ++i) list.push_back(home + "/bad\nname" + std::to_string(i));
    writeNewlineLists(Value::dictionary({{"OnlineNewlineFilesList", list}}));
    // The recorder lives through the whole loop. Without this, row four would see the 3 errors of
    // row two along with its own 4.
    recorder.errors.clear();
    manager.checkForFailureCountMismatch();
    const NuberoCoreOperationStatsModel s = manager.progressStatsModel();
    EXPECT_EQ(s.fileCountFailureForEngine, c.failureAfter) << c.name;
    EXPECT_EQ(s.fileCountConsideredForEngine, c.consideredAfter) << c.name;
    EXPECT_EQ(s.didFailureCountMismatchOccur, c.mismatch) << c.name;
    // One error is expected for each newline item and none for the unexplained remainder, which
    // only sets the flag.
    ASSERT_EQ(recorder.errors.size(), static_cast<std::size_t>(c.newline)) << c.name;
    for (const auto& e : recorder.errors) {
      EXPECT_NE(e.errorDescription.find("Reason : File / Folder contains unsupported characters."), std::string::npos);
      EXPECT_EQ(e.errorDescription[0], '\n');
    }
  }
}

TEST_F(Results, ALineFeedFileTheWalkListedAndTheRunLeftOutIsOneFailure) {
  // Of 5 considered files 2 succeeded, which leaves room for exactly three failures: a, b and c.
  setCounts(5, 2, 0, 0);
  const std::string a = home + "/a\nx", b = home + "/b\nx", c = home + "/c\nx";
  writeNewlineLists(Value::dictionary({{"OnlineNewlineFilesList", Value::array({a, b})}}));
  // This path is in the written list too, so it arrives from two sources and must count once.
  // Counted twice, the sum would be 2 + 4 = 6 against 5 and the mismatch flag would be set.
  manager.addUnlistedNewlinePath(b);
  manager.addUnlistedNewlinePath(c);  // one the walk's list missed
  manager.checkForFailureCountMismatch();
  const NuberoCoreOperationStatsModel s = manager.progressStatsModel();
  EXPECT_EQ(s.fileCountFailureForEngine, 3u);
  EXPECT_FALSE(s.didFailureCountMismatchOccur);
  // A multiset ignores the order of the reports but keeps duplicates, so a second error for b
  // would show up here.
  std::multiset<std::string> named;
  for (const auto& e : recorder.errors) named.insert(e.errorFileName);
  EXPECT_EQ(named, (std::multiset<std::string>{a, b, c}));
}

TEST_F(Results, EachKindOfBackupEmptiesOnlyItsOwnNewlineList) {
  const Value lists = Value::dictionary({{"OnlineNewlineFilesList", Value::array({"/o"})},
                                         {"LocalNewlineFilesList", Value::array({"/l"})},
                                         {"NetworkDriveNewlineFilesList", Value::array({"/n"})},
                                         {"CDPBackupeNewlineFilesList", Value::array({"/c"})}});
  // The three numbers together choose the list. With type and detailed type both 0, start type 2
  // selects the CDP list; detailed type 1 selects the network drive list.
  struct Case {
    int type, detailed, start;
    const char* emptied;
  } cases[] = {{1, 8, 0, "LocalNewlineFilesList"},
               {0, 1, 0, "NetworkDriveNewlineFilesList"},
               {0, 0, 2, "CDPBackupeNewlineFilesList"},
               {0, 0, 0, ""}};
  for (const Case& c : cases) {
    // All four lists are written again for each row, because the round before may have emptied one
    // of them.
    writeNewlineLists(lists);
    op->setOperationType(c.type);
    op->setOperationDetailedType(c.detailed);
    op->setOperationStartType(c.start);
    setCounts(0, 0, 0, 0);
    manager.checkForFailureCountMismatch();
    const Value after = newlineLists();
    for (const auto& [key, list] : lists.asDictionary()) {
      // Each list starts with one entry, so a size of 1 means untouched and 0 means emptied.
      EXPECT_EQ(after[key].size(), key == c.emptied ? 0u : 1u) << c.emptied << " " << key;
    }
  }
}

TEST_F(Results, MissingBackupSetItemsAreCountedWhenAskedAndReportedEitherWay) {
  // A plain alias for the setup calls. It stays valid because the shared pointer lives to the end
  // of the test.
  operations::NuberoOperationProcessesFilesCreator* raw = nullptr;
  auto creator = std::make_shared<operations::NuberoOperationProcessesFilesCreator>();
  raw = creator.get();
  raw->setDelegate(&recorder);
  raw->setProfileName("alice");
  raw->setUserName("svc");
  op->setOperationType(1);
  op->setOperationDetailedType(8);
  // Neither of the first two paths exists, yet they are sorted by kind: the one with an extension
  // is expected among the files, the one without among the folders. The home folder exists and
  // must appear in neither list.
  raw->setOperationSet({home + "/gone.txt", home + "/gone-folder", home});
  // Has to run before the manager updates its stats, since it fills the two lists of missing items
  // that the checks below read.
  raw->checkForMissingBackupsetContent();
  EXPECT_EQ(raw->missingFileBackupsetContent(), std::vector<std::string>{home + "/gone.txt"});
  EXPECT_EQ(raw->missingFolderBackupsetContent(), std::vector<std::string>{home + "/gone-folder"});
  // Two items are missing but the flag is raised once.
  EXPECT_EQ(recorder.flags, std::vector<std::string>{"EDMissingBackupsetContent"});
  manager.setEngineInputFilesCreator(creator);

  // With the notify state on, the one missing file moves the counts from 3 considered to 4, with 1
  // failure that is also a special error. The missing folder adds nothing to the counts. With it
  // off, the counts stay as they were, yet both items are still reported as errors.
  for (bool notify : {true, false}) {
    manager.setNotifySpecialFailureState(notify);
    setCounts(3, 3, 0, 0);
    recorder.errors.clear();
    manager.updateFileStatsWithMissingFilesCount();
    const NuberoCoreOperationStatsModel s = manager.progressStatsModel();
    EXPECT_EQ(s.fileCountConsideredForEngine, notify ? 4u : 3u) << notify;
    EXPECT_EQ(s.fileCountFailureForEngine, notify ? 1u : 0u) << notify;
    EXPECT_EQ(s.fileCountSpecialErrorForEngine, notify ? 1u : 0u) << notify;
    ASSERT_EQ(recorder.errors.size(), 2u);
    EXPECT_EQ(recorder.errors[0].errorCode, 3001);
    // The file's error comes before the folder's.
    EXPECT_EQ(recorder.errors[0].errorFileName, home + "/gone.txt");
  }
}

TEST_F(Results, ProgressIsForwardedForTheFirstRecordEveryThirdAndEveryFinishedFile) {
  // Four records for the same file: 40 is forwarded as the first, 60 and 80 are held back, and 100
  // goes out.
  for (const char* percent : {"40", "60", "80", "100"}) {
    EngineProgressRecord r;
    r.filename = "/a";
    r.filesize = 10;
    r.percentageStr = percent;
    EngineRunDetails d;
    // A finished record with this set to false counts as a transferred file, which is the single
    // success checked below.
    if (std::string(percent) == "100") d.syncFile = false;
    manager.engineDidRecieveProgressForFileData(r, d);
  }
  ASSERT_EQ(recorder.forwarded.size(), 2u);
  EXPECT_EQ(recorder.forwarded[0]["currentFilePercent"].asString(), "40");
  EXPECT_EQ(recorder.forwarded[1]["currentFilePercent"].asString(), "100");
  EXPECT_EQ(manager.progressStatsModel().fileCountSuccessForEngine, 1u);
  EXPECT_EQ(manager.getLastProgressDictionary()["filename"].asString(), "/a");
}

TEST_F(Results, ForwardedProgressIsTheOperationsWholeProgressAndKeepsTheBytesOfFinishedRuns) {
  manager.initializeProgressDetails();
  manager.addConsideredFiles(4, 1000);
  // One live model per engine run, as its parser keeps writing it.
  auto report = [&](std::int64_t engine, const char* name, double runBytes) {
    // Each call makes a new model, but runBytes is the running total of that engine's whole run
    // and not the size of the one file.
    auto model = std::make_shared<NuberoCoreOperationProgressModel>();
    model->update([&](NuberoCoreOperationProgressModel::Fields& f) {
      f.filename = name;
      f.filesize = 100.0;
      f.percentageStr = "100";
      f.fileTransferedStatus = "Done";
      f.transferSpeed = "2.50kB/s";
      f.totalBytesTransferred = runBytes;
    });
    EngineRunDetails d;
    d.engineNumber = engine;
    d.syncFile = false;
    manager.engineDidRecieveProgressForFileData(NuberoCoreOperationManager::progressRecordOf(model), d);
    // The last forwarded value is the one for this report because a record at 100 percent is
    // always passed on. Were it held back, an older value would be returned, or back() would be
    // called on an empty vector.
    return recorder.forwarded.back();
  };
  report(1, "/a", 300);
  Value p = report(2, "/b", 500);
  // The engines' running totals are added up: 300 from engine 1 and 500 from engine 2 make 800,
  // which is 80 percent of the 1000 bytes considered. Two of the four files are done, so two
  // remain.
  EXPECT_EQ(p["RemoteCumulativeSize"].asString(), "800");
  EXPECT_EQ(p["percentage"].asString(), "80");
  EXPECT_EQ(p["speed"].asString(), "2.50kB/s");
  EXPECT_EQ(p["dedupCompletedFiles"].asString(), "2");
  EXPECT_EQ(p["dedupRemainingFiles"].asString(), "2");
  EXPECT_EQ(p["engineNumber"].asInt(), 2);
  // The first run ends: its bytes stay counted once.
  EngineRunDetails ended;
  ended.engineNumber = 1;
  // The final size equals the last live total of this run and has to take its place. The next
  // report then gives 300 + 600 = 900; adding both figures for engine 1 would give 1200.
  ended.totalBackedUpFileSizeForEngine = 300;
  manager.engineDidCompleteProcessingwithEngineDetails(ended);
  p = report(2, "/c", 600);
  EXPECT_EQ(p["RemoteCumulativeSize"].asString(), "900");
  EXPECT_EQ(p["filename"].asString(), "/c");
  EXPECT_EQ(manager.getLastProgressDictionary()["RemoteCumulativeSize"].asString(), "900");
  // A file found already backed up is shown as the current file with the same overall figures.
  p = manager.progressDetailsForFileAlreadyBackedUp("/d", 100);
  EXPECT_EQ(p["tansferMode"].asString(), "[Sync File]");
  EXPECT_EQ(p["filename"].asString(), "/d");
  // The 100 bytes of this file are not added, so the total stays at 900.
  EXPECT_EQ(p["RemoteCumulativeSize"].asString(), "900");
}

TEST_F(Results, AVerificationFailureIsTakenOffTheSuccessesWhenItsRunEnds) {
  EngineProgressRecord r;
  r.percentageStr = "100";
  EngineRunDetails sync;
  sync.syncFile = false;
  manager.engineDidRecieveProgressForFileData(r, sync);
  NuberoOperationErrorDataModel e;
  e.FailureType = 4;
  e.errorCode = 1012;
  e.errorFileName = "/a";
  // The failure is counted at once, while the success booked earlier for the transfer is taken
  // back when a run completes: successes go from 1 to 0.
  manager.engineDidReceiveErrorForFileData(e, {});
  EXPECT_EQ(manager.progressStatsModel().fileCountFailureForEngine, 1u);
  EngineRunDetails second;
  second.engineNumber = 2;
  manager.engineDidCompleteProcessingwithEngineDetails(second);
  EXPECT_EQ(manager.progressStatsModel().fileCountSuccessForEngine, 0u);
  // The controller hears which engine's run ended.
  EXPECT_EQ(recorder.endedRuns, std::vector<std::int64_t>{2});
}

TEST_F(Results, SkipsWaitUntilEveryListIsWrittenAndReadjustmentsNeverGoBelowZero) {
  manager.addConsideredFiles(5, 50);
  NuberoOperationErrorDataModel skip;
  // An error of this type marks a skipped file, which lowers the considered count instead of
  // raising the failure count.
  skip.FailureType = 3;
  manager.engineDidReceiveErrorForFileData(skip, {});
  // Still 5: lists may still be adding files at this stage, so the skip is held until the creation
  // state below is raised and a run ends. Then 5 - 1 = 4.
  EXPECT_EQ(manager.progressStatsModel().fileCountConsideredForEngine, 5u);
  op->raiseEngineFileCreationState(4002);
  manager.engineDidCompleteProcessingwithEngineDetails({});
  EXPECT_EQ(manager.progressStatsModel().fileCountConsideredForEngine, 4u);
  // The first figure is added to the considered count, 4 + 2 = 6. The second is taken off the
  // failures, and 9 from 0 stops at 0.
  manager.reAdjustConsideredFilesCount(Value::dictionary({{"consideredFileCount", 2}, {"failureFileCount", 9}}));
  EXPECT_EQ(manager.progressStatsModel().fileCountConsideredForEngine, 6u);
  EXPECT_EQ(manager.progressStatsModel().fileCountFailureForEngine, 0u);
}

TEST_F(Results, TheFirstCriticalErrorFailsTheRunAndBecomesItsReason) {
  // Both errors have the same type and code, so only the text shows which of them was kept.
  for (const char* text : {"first", "second"}) {
    NuberoOperationErrorDataModel e;
    e.FailureType = 1;
    e.errorCode = 1006;
    e.setErrorDescription(text);
    manager.engineDidReceiveErrorForFileData(e, {});
  }
  EXPECT_EQ(op->operationCurrentState(), 3);
  EXPECT_EQ(op->operationErrorCode(), 1006);
  EXPECT_EQ(manager.errorDataModel().errorDescription, "first");
  // The operation has already failed, so the retry limit has nothing left to stop and must not
  // replace the first reason.
  EXPECT_FALSE(manager.stopBackupAsEngineExceededRetryLimit());
  manager.updateControllerWithOperationCompletion();
  // The status told to the controller is on another scale than the operation's state: state 3 is
  // reported as status 2.
  ASSERT_EQ(recorder.statuses, std::vector<int>{2});
  EXPECT_EQ(recorder.lastData["errorData"]["errorDescription"].asString(), "first");
}

TEST_F(Results, TheRetryLimitFailsAPausedRunWithTheConnectionReason) {
  // From this state the call does take effect: it returns true, moves the operation to state 3 and
  // stores its own error, unlike a call on a run that has already failed.
  op->setOperationCurrentState(1);
  EXPECT_TRUE(manager.stopBackupAsEngineExceededRetryLimit());
  EXPECT_EQ(op->operationCurrentState(), 3);
  EXPECT_EQ(manager.errorDataModel().FailureType, 2);
  EXPECT_EQ(manager.errorDataModel().errorDescription, "Connection Failed. Unable to connect to the server. Try later");
}

TEST_F(Results, InputListsAreNumberedPiecesAndAListThatCannotBeWrittenIsAnErrorOfItsPiece) {
  operations::NuberoOperationProcessesFilesCreator creator;
  creator.setDelegate(&recorder);
  const std::string folder = keys.path("op/");
  platform::fileio::createDirectories(folder);
  creator.setPathForOperationFolder(folder);
  // A running total that is handed on with each created file, which is why it shows up in the
  // stats below although the first list holds only 2 paths.
  creator.totalFilesConsidered = 7;
  EXPECT_TRUE(creator.writeFileForEngineWithFileList({"/a", "/b"}, 3, "File"));
  // The piece number becomes the suffix of the file name. Paths are joined by line feeds with none
  // after the last one.
  EXPECT_EQ(platform::fileio::readFile(folder + "File_3").value_or("?"), "/a\n/b");
  EXPECT_TRUE(creator.writeFileForEngineWithFileList({}, 4, "File"));
  // An empty list still produces a file and a created call. The fallback "?" tells a file that was
  // never written from one that is empty.
  EXPECT_EQ(platform::fileio::readFile(folder + "File_4").value_or("?"), "");
  ASSERT_EQ(recorder.created.size(), 2u);
  EXPECT_EQ(recorder.created[0].index, 3u);
  EXPECT_EQ(recorder.created[0].stats["totalFilesConsidered"].asInt(), 7);

  // This folder is never made, so the write fails. The caller gets false, no created call is added
  // to the earlier two, and one error is sent instead.
  creator.setPathForOperationFolder(keys.path("no-such-folder/"));
  EXPECT_FALSE(creator.writeFileForEngineWithFileList({"/c"}, 5, "File"));
  EXPECT_EQ(recorder.created.size(), 2u);
  ASSERT_EQ(recorder.listErrors.size(), 1u);
  EXPECT_EQ(recorder.listErrors[0]["errorData"]["FailureType"].asInt(), 4);
}

TEST_F(Results, TheBackupArgumentSetFollowsTheAccountAndTheKindOfBackup) {
  // The manager's own user object is changed in place, so each later setBackupArguments call sees
  // the new values.
  auto user = manager.userObject();
  user->setQarnServerIP("Store.Example");
  user->setLoggedUserName("Logged");
  user->setUserName("Svc");
  user->setMpcName("Mac");
  user->setDeviceID("dev1");
  user->setPort("--port=443");
  op->setDestinationForEngine("Mac");
  manager.setOperationDataWithDetails(Value::dictionary({{"profileName", "alice"}}));
  auto keysOf = [&] {
    std::set<std::string> k;
    // Kept in a local because the loop walks a dictionary inside it; a temporary could be
    // destroyed before the loop body runs.
    const Value args = manager.opEngineArguments();
    for (const auto& [key, v] : args.asDictionary()) k.insert(key);
    return k;
  };
  manager.setBackupArguments();
  Value a = manager.opEngineArguments();
  // The user name is put in lower case, the server name keeps its case, and the destination ends
  // the path.
  EXPECT_EQ(a["MUserAtServer"].asString(), "svc@Store.Example::home/Mac");
  EXPECT_FALSE(a.contains("MSeekIdArgument"));
  EXPECT_FALSE(a.contains("MProxy"));
  EXPECT_EQ(a["MTimeoutArgument"].asString(), "--timeout=900");
  EXPECT_EQ(a["MChkCancelArgument"].asString(), "--chk-cancel=" + manager.cancelFlagFilePath());
  // The password reaches the engine in a root-only file, never on the command line.
  user->setEncodedPwd("s3cret");
  user->setPassword("rsync-s3cret");
  manager.setBackupArguments();
  a = manager.opEngineArguments();
  const std::string option = a["MPasswordFileArgument"].asString();
  // Must hold before the path is cut out: the prefix is 16 characters long, and substr(16) throws
  // on a shorter string.
  ASSERT_EQ(option.rfind("--password-file=", 0), 0u);
  // The plain password contains the text of the encoded one, so this one search covers both.
  EXPECT_EQ(option.find("s3cret"), std::string::npos);
  const std::string file = option.substr(16);
  EXPECT_EQ(platform::fileio::readFile(file).value_or(""), "s3cret");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(a["MPrivateKeyArgument"].asString().rfind("--pvt-key=/", 0), 0u);
  // An exact count, so an argument added to or dropped from this setup fails here even if no other
  // check names it.
  EXPECT_EQ(keysOf().size(), 14u);

  op->setServerType(1);
  manager.setBackupArguments();
  EXPECT_EQ(manager.opEngineArguments()["MDeviceIdArgument"].asString(), "--device-id=dev1");
  EXPECT_EQ(manager.opEngineArguments()["MNickNameArgument"].asString(), "--nick-name=Mac");
  EXPECT_TRUE(manager.opEngineArguments().contains("MSeekIdArgument"));

  op->setServerType(3);
  // The percentage has to be in the file before the arguments are built, since the limit is read
  // from there.
  ASSERT_TRUE(platform::fileio::atomicWrite(manager.bandwidthThrottleEngineFilePath(), "50"));
  manager.setBackupArguments();
  a = manager.opEngineArguments();
  EXPECT_EQ(a["Mbwlimit"].asString(), "--bwlimit=16383");
  // Server type 3 signs in with the logged user name, again in lower case, and uses another module
  // than type 0 does.
  EXPECT_EQ(a["MUserAtServer"].asString(), "logged@Store.Example::halvern/Mac");
  // rsync's own password file, holding the plain password.
  const std::string rsyncPassword = a["MPasswordFileArgument"].asString();
  ASSERT_EQ(rsyncPassword.rfind("--password-file=/", 0), 0u) << rsyncPassword;
  EXPECT_EQ(platform::fileio::readFile(rsyncPassword.substr(16)).value_or(""), "rsync-s3cret");
  // The limits fit 32765 * percent / 100, rounded to the nearest whole number: 100 gives 32765, 1
  // gives 327.65 and so 328, and the 50 above gives 16382.5 and so 16383.
  for (const auto& [text, limit] : {std::pair<const char*, const char*>{"100", "--bwlimit=32765"}, {"1", "--bwlimit=328"}}) {
    ASSERT_TRUE(platform::fileio::atomicWrite(manager.bandwidthThrottleEngineFilePath(), text));
    // Updates the limit from the file without building the whole argument set again.
    manager.SetLatestBandwidthThrottleValueForRsync();
    EXPECT_EQ(manager.opEngineArguments()["Mbwlimit"].asString(), limit);
  }
  // A pause's "-1" is no rsync limit: the one in force stays.
  ASSERT_TRUE(platform::fileio::atomicWrite(manager.bandwidthThrottleEngineFilePath(), "-1"));
  manager.SetLatestBandwidthThrottleValueForRsync();
  EXPECT_EQ(manager.opEngineArguments()["Mbwlimit"].asString(), "--bwlimit=328");

  op->setServerType(0);
  op->setOperationType(1);
  user->setIsDefaultKeyAccount(true);
  manager.setBackupArguments();
  a = manager.opEngineArguments();
  EXPECT_EQ(a["MNoAuthArgument"].asString(), "--def-local=1");
  // The first set built in this test had a timeout and a cancel argument. Their absence shows that
  // each build starts afresh and does not merge into the old set.
  EXPECT_FALSE(a.contains("MTimeoutArgument"));
  EXPECT_FALSE(a.contains("MChkCancelArgument"));
  EXPECT_EQ(a["MPortableDestinationArgument"].asString(), "--portable-dest=Mac/");

  // The engines controller gets the shared state and the argument set.
  manager.setUpEnginesController(nullptr);
  EXPECT_EQ(manager.enginesController()->operationData(), op->engineState());
  EXPECT_EQ(manager.enginesController()->engineArguments()["MNoAuthArgument"], "--def-local=1");
  EXPECT_EQ(manager.enginesController()->pathForOperationFolder(), manager.pathForOperationFolder());
}

TEST_F(Results, TheThrottleInForceFollowsTheIdleStateAndAUserEntryHidesTheTopLevel) {
  manager.setOperationDataWithDetails(Value::dictionary({{"profileName", "alice"}}));
  const std::string prefs = keys.value("DeamonPreferencePath");
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(prefs));
  ASSERT_TRUE(platform::plist::writeFile(prefs, Value::dictionary({{"EnableBandwidthThrottleKey", true},
                                                                  {"BandwidthThrottleAutoPauseKey", 30},
                                                                  {"BandwidthThrottleForIdleKey", 80}})));
  const std::string idle = keys.value("SystemIdleStateFilePath");
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(idle));
  // No idle file exists yet, so the auto-pause value of 30 is the one written for the engine.
  manager.resetBandwidthThrottle();
  EXPECT_EQ(platform::fileio::readFile(manager.bandwidthThrottleEngineFilePath()).value_or(""), "30");
  // The file's presence marks the system as idle; creating it is enough to switch the throttle to
  // 80.
  ASSERT_TRUE(platform::fileio::atomicWrite(idle, ""));
  manager.resetBandwidthThrottle();
  EXPECT_EQ(platform::fileio::readFile(manager.bandwidthThrottleEngineFilePath()).value_or(""), "80");
  // Replaces the preferences as a whole. The top level says 10, but the entry under the manager's
  // user name says 55 and wins, although the idle file is still there.
  ASSERT_TRUE(platform::plist::writeFile(prefs, Value::dictionary({{"BandwidthThrottleKey", 10},
                                                                  {"svc", Value::dictionary({{"BandwidthThrottleKey", 55}})}})));
  manager.resetBandwidthThrottle();
  EXPECT_EQ(platform::fileio::readFile(manager.bandwidthThrottleEngineFilePath()).value_or(""), "55");
  // Stopping after every engine run finished writes the flag and cancels nothing.
  op->setEnginesProcessingState(2);
  manager.stopOperation();
  EXPECT_EQ(platform::fileio::readFile(manager.cancelFlagFilePath()).value_or(""), "3");
}

}  // namespace

namespace {

TEST(OperationFolder, IsMadeRootOnlyAndALinkPlantedInItsPlaceIsRemovedNotFollowed) {
  plomartest::TempKeyTable keys;
  const std::string target = keys.path("elsewhere");
  platform::fileio::createDirectories(target);
  ASSERT_TRUE(platform::fileio::atomicWrite(target + "/keep", "x"));
  const std::string folder = keys.path("ops/Operation/Backup");
  // Only the parent is made, which leaves the last part of the path free for the link.
  platform::fileio::createDirectories(keys.path("ops/Operation"));
  ASSERT_EQ(::symlink(target.c_str(), folder.c_str()), 0);
  // The trailing slash matters: with it, a path lookup resolves the link to its target, so the
  // link itself can only be found and removed by the name without the slash.
  ASSERT_TRUE(operations::NuberoCoreOperationManager::createDirectoryForTempFiles(folder + "/"));
  struct stat st {};
  // Uses lstat because stat would follow a link that was still there and report the target, which
  // is a directory too.
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  // Removing the link must not reach through it: the target folder and its file have to survive.
  EXPECT_TRUE(platform::fileio::exists(target + "/keep"));
}

}  // namespace
