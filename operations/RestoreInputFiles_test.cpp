// The restore input lists: control lines, alternating lists, version suffixes, folders expanded
// by a real engine search (engine-sim), and how failed, empty and local searches end.

#include <algorithm>
#include <cstdlib>

#include "operations/NuberoRestoreProcessesFilesCreator.h"
#include "operations/NuberoRestoreSearchController.h"
#include "testing/operations/OperationsTestSupport.h"
#include "testing/TestSupport.h"

namespace {

using namespace opstest;
using operations::NuberoOperationDataModel;
using operations::NuberoRestoreProcessesFilesCreator;

// Takes the place of the restore that owns the creator and records its callbacks. The mutex guards
// the records because callbacks can arrive on another thread while the test waits in waitForEnd.
class Lists : public operations::NuberoOperationProcessesFilesCreatorProtocol {
 public:
  void didCreateFileWithIndex(std::uint64_t index, const Value&, const std::string&) override {
    std::lock_guard lock(mutex);
    indexes.push_back(index);
  }
  void didCompleteFileListCreationWithDetails(const std::optional<Value>& d) override {
    std::lock_guard lock(mutex);
    // A completion without details is kept as an empty value, so that it still counts as an end
    // and wakes the waiting test.
    completions.push_back(d.value_or(Value()));
    changed.notify_all();
  }
  void didEncounterFileErrorFileListCreationWithDetails(const Value& d) override {
    std::lock_guard lock(mutex);
    const auto e = NuberoOperationErrorDataModel::fromValue(d["errorData"]);
    // Failure type 4 concerns a single item and the run goes on, so it is filed apart and wakes
    // nobody. Any other type is filed as an end, so waitForEnd returns for failures too, and a
    // test tells them apart by the keys in completions[0].
    if (e.FailureType == 4) {
      itemErrors.push_back(e.errorDescription);
    } else {
      completions.push_back(d);
      changed.notify_all();
    }
  }
  std::shared_ptr<NuberoOperationDataModel> creatorOperationData() const override { return op; }
  bool waitForEnd() {
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping, so an end that came before the call is not missed.
    // The result is false when kWait passes without an end.
    return changed.wait_for(lock, kWait, [&] { return !completions.empty(); });
  }

  std::shared_ptr<NuberoOperationDataModel> op = std::make_shared<NuberoOperationDataModel>();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> indexes;
  std::vector<Value> completions;
  std::vector<std::string> itemErrors;
};

// Runs the real file creator against a store in a temporary folder. A test fills the store,
// adjusts the operation data, calls make, starts the creator and waits for the end before it reads
// the lists.
class RestoreLists : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ENGINE_SIM_STORE", store.c_str(), 1);
    // The environment belongs to the whole process, so the simulator's fault settings are cleared
    // before and after each test. One left over would make the next test's searches fail.
    for (const char* k : {"ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_EXIT_STATUS", "ENGINE_SIM_ERROR_TEXT"}) ::unsetenv(k);
    keys.makeHome("alice");
    user->setUserName("svc");
    user->setQarnServerIP("127.0.0.1");
    // Type 2 with detailed type 2 is the starting point, a plain online restore. Tests of local
    // restores change these to 3 and 10, and version tests change the detailed type to 6.
    lists.op->setOperationType(2);
    lists.op->setOperationDetailedType(2);
    folder = keys.path("op/Restore/");
    platform::fileio::createDirectories(folder);
  }
  void TearDown() override {
    // The creator holds a plain pointer to lists and may have an engine run behind it, so it goes
    // first, while its delegate still exists and before the environment changes.
    creator.reset();
    for (const char* k : {"ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_EXIT_STATUS", "ENGINE_SIM_ERROR_TEXT"}) ::unsetenv(k);
  }
  // Builds a creator without starting it, so that a test can still set more on it, such as the
  // version to restore. The operation data is shared with the delegate, not copied: both see the
  // same object.
  void make(const Value& entries) {
    creator = std::make_unique<NuberoRestoreProcessesFilesCreator>();
    creator->setDelegate(&lists);
    creator->setOperationData(lists.op);
    creator->setUserObject(user);
    creator->setUserName("svc");
    creator->setProfileName("alice");
    creator->setPathForOperationFolder(folder);
    creator->setUserFolder(keys.path("user"));
    creator->setCluPath(keys.value("ExecuterPathQarn"));
    // Short timings of 20 ms keep each simulated engine run from slowing the tests.
    creator->setSearchTimings(EngineRunTimings::all(std::chrono::milliseconds(20)));
    creator->setRestorSetWithFetchedDetailsOrFiles(Value(), entries);
  }
  std::vector<std::string> list(std::uint64_t n) {
    return platform::text::split(platform::fileio::readFile(folder + "File_" + std::to_string(n)).value_or(""), "\n");
  }
  // Puts a file where the simulator looks for the account's data: "/Users/a/f" ends up at
  // "svc/home/Users/a/f" in the store.
  void stored(const std::string& path, const std::string& content) {
    ASSERT_TRUE(plomartest::writeWholeFile(store + "/svc/home" + path, content));
  }
  // Each entry carries a size of 5, given as text as the requests do, so three files must add up
  // to 15.
  static Value files(std::initializer_list<std::string> names, const char* type = "File") {
    Value v = Value::array();
    for (const std::string& n : names) v.push_back(Value::dictionary({{"FileName", n}, {"FileType", type}, {"fileSize", "5"}}));
    return v;
  }

  plomartest::TempKeyTable keys;
  plomartest::TempDir dir;
  std::string store = dir / "store";
  std::string folder;
  std::shared_ptr<NuberoUserData> user = std::make_shared<NuberoUserData>();
  Lists lists;
  std::unique_ptr<NuberoRestoreProcessesFilesCreator> creator;
};

const std::string kMarker = NuberoRestoreProcessesFilesCreator::kMarker;

TEST_F(RestoreLists, NamedFilesAreDealtAlternatelyIntoListsThatBeginWithTheMarker) {
  // The first name has no leading slash and must gain one. Entries 0 and 2 go to list 0 and entry
  // 1 to list 1; the marker line counts neither as a file nor towards the size.
  make(files({"a/1.txt", "/a/2.txt", "/a/3.txt"}));
  creator->startProcessFileCreation();
  ASSERT_TRUE(lists.waitForEnd());
  EXPECT_EQ(list(0), (std::vector<std::string>{kMarker, "/a/1.txt", "/a/3.txt"}));
  EXPECT_EQ(list(1), (std::vector<std::string>{kMarker, "/a/2.txt"}));
  EXPECT_EQ(lists.completions[0]["totalFilesConsidered"].asInt(), 3);
  EXPECT_EQ(lists.completions[0]["totalFileSizeConsidered"].asInt(), 15);
}

TEST_F(RestoreLists, ListsAreWrittenAtAThousandLinesAndTheRestAtTheEnd) {
  Value many = Value::array();
  // Even numbers go to one list and odd ones to the other. f0 to f1996 are 999 names, which with
  // the marker make 1000 lines, so list 0 is written there; f1 to f1997 fill list 1 in the same
  // way. The remaining f1998 and f2000 go to list 2 and f1999 to list 3, each with a marker of its
  // own.
  for (int i = 0; i < 2001; ++i) many.push_back(Value::dictionary({{"FileName", "/f" + std::to_string(i)}, {"FileType", "File"}}));
  make(many);
  creator->startProcessFileCreation();
  ASSERT_TRUE(lists.waitForEnd());
  // The order matters as well as the count: full lists are reported as they are written, the two
  // partial ones at the end.
  ASSERT_EQ(lists.indexes, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(list(0).size(), 1000u);
  EXPECT_EQ(list(0).back(), "/f1996");
  EXPECT_EQ(list(1).back(), "/f1997");
  EXPECT_EQ(list(2), (std::vector<std::string>{kMarker, "/f1998", "/f2000"}));
  EXPECT_EQ(list(3), (std::vector<std::string>{kMarker, "/f1999"}));
}

TEST_F(RestoreLists, VersionSuffixesNameTheVersionAndAFolderVersionBeyondTheKeptOnesIsRefused) {
  // The number is padded to three digits, and a three-digit number stays as it is.
  EXPECT_EQ(NuberoRestoreProcessesFilesCreator::versionSuffix(7), "_HVVER007");
  EXPECT_EQ(NuberoRestoreProcessesFilesCreator::versionSuffix(42), "_HVVER042");
  EXPECT_EQ(NuberoRestoreProcessesFilesCreator::versionSuffix(123), "_HVVER123");
  lists.op->setOperationDetailedType(6);
  make(Value::array());
  // The suffix is the item's newest version minus the version asked for. With 3 asked for, 5 gives
  // 002 and 32 gives 029, while 3 gives 0 and so the bare path. 40 would give 37, which is refused
  // with no item at all.
  creator->setVersionForRestore(3);
  EXPECT_EQ(creator->folderVersionItem("/x", 5), std::optional<std::string>("/x_HVVER002"));
  EXPECT_EQ(creator->folderVersionItem("/x", 3), std::optional<std::string>("/x"));
  EXPECT_EQ(creator->folderVersionItem("/x", 32), std::optional<std::string>("/x_HVVER029"));
  EXPECT_EQ(creator->folderVersionItem("/x", 40), std::nullopt);
}

TEST_F(RestoreLists, ASingleFileVersionIsOneLineWithItsSuffixAndTheVersionsSize) {
  lists.op->setOperationDetailedType(6);
  lists.op->versionModel().setVersionRestoreType(1);
  lists.op->versionModel().setFileName("/Mac/a.txt");
  lists.op->versionModel().setVersion(7);
  lists.op->versionModel().setMSizeinBytes(1234);
  // The entries stay empty because name, version and size all come from the version model. The
  // expected list has no marker line, unlike the lists of named files.
  make(Value::array());
  creator->startProcessFileCreation();
  ASSERT_TRUE(lists.waitForEnd());
  EXPECT_EQ(list(0), (std::vector<std::string>{"/Mac/a.txt_HVVER007"}));
  EXPECT_EQ(lists.completions[0]["totalFileSizeConsidered"].asInt(), 1234);
}

TEST_F(RestoreLists, ASearchedFolderListsItsFilesBelowItsParentAndAnEmptyOneIsReportedPerFolder) {
  stored("/Users/a/Docs/x.txt", "x");
  stored("/Users/a/Docs/sub/y.txt", "yy");
  // A folder without files must exist in the store, so that the search succeeds and finds nothing,
  // which differs from a search that fails.
  platform::fileio::createDirectories(store + "/svc/home/Users/a/Empty");
  make(files({"/Users/a/Docs", "/Users/a/Empty"}, "Folder"));
  creator->startProcessFileCreation();
  ASSERT_TRUE(lists.waitForEnd());
  std::vector<std::string> lines = list(0);
  std::vector<std::string> second = list(1);
  // Both lists begin with the same control line, so the second one's is dropped before they are
  // joined. The sort leaves the first line in place and makes the check independent of the order
  // in which the search returns files.
  lines.insert(lines.end(), second.begin() + 1, second.end());
  std::sort(lines.begin() + 1, lines.end());
  // The control line is the parent of the searched folder. Each file follows relative to it, with
  // a double slash between the searched folder and the path below it: /Users/a/Docs/sub/y.txt
  // becomes "/Docs//sub/y.txt".
  EXPECT_EQ(lines, (std::vector<std::string>{"/Users/a", "/Docs//sub/y.txt", "/Docs//x.txt"}));
  // The empty folder costs one item error and nothing more: the restore goes on with the two files
  // of the other folder and carries no search error.
  ASSERT_EQ(lists.itemErrors.size(), 1u);
  EXPECT_NE(lists.itemErrors[0].find("Empty Folder encountered: ["), std::string::npos);
  EXPECT_NE(lists.itemErrors[0].find("/Users/a/Empty/"), std::string::npos);
  EXPECT_EQ(lists.completions[0]["totalFilesConsidered"].asInt(), 2);
  EXPECT_FALSE(lists.completions[0].contains("searchErrorData"));
}

TEST_F(RestoreLists, SearchedNamesReachTheListsAsTheirBytesAndANameNoLineCanHoldIsReportedByName) {
  // Names that are not UTF-8 beside ones that are, names that read like account errors (one
  // with brackets, as error texts quote names), and one with a line feed.
  const std::vector<std::string> names = {"r\xe9sum\xe9.txt",         "caf\xc3\xa9.txt", "\xe6\x97\xa5\xe6\x9c\xac.txt",
                                          "Invalid device id",        "[a] Invalid device id", "account has been blocked",
                                          "nbqarn error: not an error", "bad\xff\xfe"};
  for (const std::string& n : names) stored("/Users/a/Docs/" + n, "c");
  // A list holds one name per line, so this name would be read back as two. It must be left out
  // and reported instead.
  stored("/Users/a/Docs/line\nbreak", "c");
  make(files({"/Users/a/Docs"}, "Folder"));
  creator->startProcessFileCreation();
  ASSERT_TRUE(lists.waitForEnd());
  // Had a name been taken for an engine message, the search would have ended with an error here.
  // The serialized completion shows which one.
  EXPECT_FALSE(lists.completions[0].contains("searchErrorData")) << platform::json::serialize(lists.completions[0]);
  std::vector<std::string> listed;
  // Names are dealt over two lists in the order found, so both are read, without their control
  // lines, and sorted before the comparison. Bytes are compared as they are, including those that
  // are not valid UTF-8.
  for (std::uint64_t n = 0; n < 2; ++n) {
    const std::vector<std::string> l = list(n);
    if (!l.empty()) listed.insert(listed.end(), l.begin() + 1, l.end());
  }
  std::vector<std::string> expected;
  for (const std::string& n : names) expected.push_back("/Docs//" + n);
  std::sort(listed.begin(), listed.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // One error in all: the names that are not UTF-8 and those that read like errors must not cause
  // any.
  ASSERT_EQ(lists.itemErrors.size(), 1u);
  EXPECT_NE(lists.itemErrors[0].find("/Users/a/Docs/line\nbreak Reason : File / Folder contains unsupported characters."),
            std::string::npos)
      << lists.itemErrors[0];
}

TEST_F(RestoreLists, ASearchThatFailsPartWayKeepsWhatItFoundAndReportsTheFailure) {
  for (int i = 0; i < 5; ++i) stored("/Users/a/Docs/f" + std::to_string(i), "c");
  // The engine lists the folder, then ends in failure.
  ::setenv("ENGINE_SIM_EXIT_STATUS", "1", 1);
  ::setenv("ENGINE_SIM_ERROR_TEXT", "the search was interrupted", 1);
  make(files({"/Users/a/Docs"}, "Folder"));
  creator->startProcessFileCreation();
  ASSERT_TRUE(lists.waitForEnd());
  // The five names arrived before the engine failed, so their lists must be on disk. The failure
  // travels beside the counts as searchErrorData and does not replace them.
  ASSERT_FALSE(lists.indexes.empty());
  const Value& end = lists.completions[0];
  EXPECT_EQ(end["totalFilesConsidered"].asInt(), 5);
  EXPECT_EQ(end["ErrorString"].asString(), NuberoRestoreProcessesFilesCreator::kUnableToContinue);
  ASSERT_TRUE(end.contains("searchErrorData"));
  EXPECT_EQ(NuberoOperationErrorDataModel::fromValue(end["searchErrorData"]).FailureType, 1);
}

TEST_F(RestoreLists, ASearchThatNeverReachedTheServerFailsInsteadOfFindingNothing) {
  stored("/Users/a/Docs/f", "c");
  ::setenv("ENGINE_SIM_NETWORK_ERROR", "1", 1);
  make(files({"/Users/a/Docs"}, "Folder"));
  creator->startProcessFileCreation();
  ASSERT_TRUE(lists.waitForEnd());
  const Value& end = lists.completions[0];
  // An engine that never connected also returns no names. Reporting that as "no files" would hide
  // the network failure, so the description must be a different one.
  ASSERT_TRUE(end.contains("errorData")) << platform::json::serialize(end);
  EXPECT_NE(NuberoOperationErrorDataModel::fromValue(end["errorData"]).errorDescription,
            NuberoRestoreProcessesFilesCreator::kNoFiles);
}

TEST_F(RestoreLists, ALocalRestoreFromAMissingDriveEndsWithTheEjectedDriveReason) {
  lists.op->setOperationType(3);
  lists.op->setOperationDetailedType(10);
  // The folder is deliberately not created, which is how an ejected drive looks to the search.
  lists.op->setLocalBackupDrivePath(keys.mediaRoot() + "/GoneDisk");
  make(files({"/Users/a/x.txt"}));
  creator->startProcessFileCreation();
  ASSERT_TRUE(lists.waitForEnd());
  const Value& end = lists.completions[0];
  ASSERT_TRUE(end.contains("errorData"));
  EXPECT_EQ(NuberoOperationErrorDataModel::fromValue(end["errorData"]).errorDescription,
            operations::NuberoRestoreSearchController::kDriveMissing);
}

TEST_F(RestoreLists, ALocalLookupThatCannotRunEndsTheRestoreWithAnError) {
  // Nothing, as opposed to an empty array, means that the lookup itself could not run.
  operations::setLocalRestoreQuery([](const std::string&, bool, const Value&) { return std::optional<Value>(); });
  const std::string drive = keys.mediaRoot() + "/NoIndexDisk";
  // The drive folder has to exist, or the restore would end earlier with the missing-drive reason
  // and the lookup would not be reached.
  platform::fileio::createDirectories(drive);
  lists.op->setOperationType(3);
  lists.op->setOperationDetailedType(10);
  lists.op->setLocalBackupDrivePath(drive);
  make(files({"/Users/a"}, "Folder"));
  creator->startProcessFileCreation();
  ASSERT_TRUE(lists.waitForEnd());
  // The query is shared by the whole process. It is put back once the run has ended, so that the
  // creator does not lose it half way.
  operations::setLocalRestoreQuery(nullptr);
  const Value& end = lists.completions[0];
  ASSERT_TRUE(end.contains("errorData"));
  EXPECT_EQ(NuberoOperationErrorDataModel::fromValue(end["errorData"]).errorDescription,
            operations::NuberoRestoreSearchController::kIndexUnreadable);
}

TEST_F(RestoreLists, LocalFilesAreLookedUpPerParentFolderAndListedUnderTheDoubleSlash) {
  // Files are grouped by parent and the groups come out sorted, not in input order: "/a" with two
  // names comes before "/b", although "/b/2" was given first. The groups hold bare names.
  const Value groups = NuberoRestoreProcessesFilesCreator::getParentFolderFileDictWithFileArray({"/b/2", "/a/1", "/a/3"});
  ASSERT_EQ(groups.asArray().size(), 2u);
  EXPECT_EQ(groups.asArray()[0]["/a"].asArray().size(), 2u);
  EXPECT_EQ(groups.asArray()[1]["/b"].asArray()[0].asString(), "2");

  // The query writes to this local by reference, so it is read after the end has been reported,
  // when the query no longer runs.
  Value seen;
  operations::setLocalRestoreQuery([&](const std::string& path, bool, const Value& request) -> std::optional<Value> {
    seen = request;
    EXPECT_NE(path.find("/GoodDisk/"), std::string::npos) << path;
    return Value::array({Value::dictionary({{"mpcName", "Mac"}, {"folderID", "17"}, {"encFilename", "e1"}, {"FileSize", "4"}})});
  });
  const std::string drive = keys.mediaRoot() + "/GoodDisk";
  platform::fileio::createDirectories(drive);
  lists.op->setOperationType(3);
  lists.op->setOperationDetailedType(10);
  lists.op->setLocalBackupDrivePath(drive);
  make(files({"/Users/a/x.txt"}));
  creator->startProcessFileCreation();
  ASSERT_TRUE(lists.waitForEnd());
  operations::setLocalRestoreQuery(nullptr);
  EXPECT_EQ(seen["operationType"].asInt(), 3);
  // The line is built from the record, not from the name asked for: mpcName, folderID and
  // encFilename give "/Mac/17/e1". The control line is "//".
  EXPECT_EQ(list(0), (std::vector<std::string>{"//", "/Mac/17/e1"}));
  EXPECT_EQ(lists.completions[0]["totalFilesConsidered"].asInt(), 1);
}

}  // namespace

namespace {

// A search's end calls, as the restore's file creator gets them.
class SearchEnds : public operations::NuberoSearchControllerDelegateProtocol {
 public:
  void searchDidReceiveData(std::vector<Value> records, operations::NuberoRestoreSearchController&) override {
    std::lock_guard lock(mutex);
    // Records can come in several batches, so the hits are added up over all calls.
    hits += records.size();
  }
  // The three possible ends share one list under different words, so a test can check both which
  // end came and that no second one followed.
  void searchDidFinishSuccessfully(operations::NuberoRestoreSearchController&) override { end("finished"); }
  void searchDidFailWithError(const std::string&, operations::NuberoRestoreSearchController&) override { end("failed"); }
  void searchDidCancel(operations::NuberoRestoreSearchController&) override { end("cancelled"); }
  int restoreDetailedType() override { return 2; }
  int restoreTrashType() override { return 0; }
  std::string snapShotEndDate() override { return {}; }
  void end(const std::string& how) {
    std::lock_guard lock(mutex);
    ends.push_back(how);
    changed.notify_all();
  }
  bool waitForEnd() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return !ends.empty(); });
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ends;
  std::size_t hits = 0;
};

// A deduplicating account's search that meets a retry error is made once more with the second
// argument form; a second retry error ends it as failed.
TEST_F(RestoreLists, ADedupSearchMeetingARetryErrorIsMadeOnceMoreWithTheSecondArgumentForm) {
  stored("/Users/a/Docs/f1", "c");
  stored("/Users/a/Docs/f2", "c");
  // User type 2 makes the account a deduplicating one, which the second argument form depends on.
  // The setting is shared, so the test puts 0 back at the end.
  UserDS::userDsObject().setUserType(2, "svc");
  struct Case {
    int failingRuns;
    std::string end;
    std::size_t hits;
  };
  // Numbers the simulator's fail key, so that the two cases use search-retry-1 and search-retry-2
  // and do not share one.
  int n = 0;
  // With one failing run, the repeat succeeds and finds both stored files. With two, the repeat
  // fails as well and nothing is found.
  for (const Case& c : {Case{1, "finished", 2}, Case{2, "failed", 0}}) {
    SCOPED_TRACE(c.failingRuns);
    ::setenv("ENGINE_SIM_FAIL_FIRST", std::to_string(c.failingRuns).c_str(), 1);
    ::setenv("ENGINE_SIM_FAIL_KEY", ("search-retry-" + std::to_string(++n)).c_str(), 1);
    ::setenv("ENGINE_SIM_NETWORK_ERROR", "nbqarn error: connect to server: Network is unreachable (101)", 1);
    ::setenv("ENGINE_SIM_FAULT_AFTER", "1000000", 1);  // only the failing runs meet the error
    // Declared outside the inner block because the search keeps a pointer to it: the search is
    // destroyed first, and the ends are checked after that.
    SearchEnds ends;
    {
      operations::NuberoRestoreSearchController search(user);
      search.setDelegate(&ends);
      search.setExecutorPath(keys.value("ExecuterPathQarn"));
      search.setUserFolder(keys.path("user"));
      search.setTimings(EngineRunTimings::all(std::chrono::milliseconds(20)));
      search.setPathRoot("/Users/a/Docs/");
      search.startSearchWithProcessLib();
      ASSERT_TRUE(ends.waitForEnd());
      const std::vector<std::string> args = search.lastArguments();
      // The last arguments must be those of the repeat in both cases, whether it succeeded or
      // failed.
      EXPECT_NE(std::find(args.begin(), args.end(), "--search-criteria=2"), args.end()) << platform::text::join(args, " ");
    }
    // Comparing the whole list also shows that the first retry error was not reported as an end of
    // its own.
    EXPECT_EQ(ends.ends, std::vector<std::string>{c.end})
        << platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("");
    EXPECT_EQ(ends.hits, c.hits);
  }
  for (const char* k : {"ENGINE_SIM_FAIL_FIRST", "ENGINE_SIM_FAIL_KEY", "ENGINE_SIM_FAULT_AFTER"}) ::unsetenv(k);
  UserDS::userDsObject().setUserType(0, "svc");
}

// The engine's options of each kind of online search, as the controller itself builds them for a
// real run: the options in their order, each value-carrying one by its letter (W password file, K
// key file, D device id, O output, E errors, V versions, S snapshot end, T port, U the account's
// folder on the service, R the rsync-protocol module).
class SearchForms : public SearchEnds {
 public:
  int restoreDetailedType() override { return type; }
  int restoreTrashType() override { return trash; }
  // A fixed date lets the snapshot search build its end-date option, which the shapes show as S.
  std::string snapShotEndDate() override { return "2026-12-01"; }
  int type = 2, trash = 0;
};

// Reduces an argument list to its order and kinds, since paths and ids differ from run to run. An
// argument that matches nothing is kept word for word, so an unexpected option shows up in the
// comparison.
std::vector<std::string> shapeOf(const std::vector<std::string>& args, const std::string& port) {
  const std::pair<const char*, const char*> prefixes[] = {{"--password-file=", "W"}, {"--pvt-key=", "K"},
                                                          {"--device-id=", "D"},     {"--o=", "O"},
                                                          {"--e=", "E"},             {"--prv-versions=", "V"},
                                                          {"--snapshot-edate=", "S"}};
  std::vector<std::string> out;
  // The executable first and the argument file last are no options.
  for (std::size_t i = 1; i + 1 < args.size(); ++i) {
    const std::string& a = args[i];
    std::string letter;
    for (const auto& [prefix, l] : prefixes)
      if (a.rfind(prefix, 0) == 0) letter = l;
    // The port is matched as a whole against the account's own. The rsync-protocol search uses a
    // different one, which therefore stays readable as "--port=65368".
    if (letter.empty() && a == port) letter = "T";
    if (letter.empty() && a.find("::home/") != std::string::npos) letter = "U";
    if (letter.empty() && a.find("::halvern") != std::string::npos) letter = "R";
    out.push_back(letter.empty() ? a : letter);
  }
  return out;
}

TEST_F(RestoreLists, EachKindOfOnlineSearchRunsTheEngineWithItsOwnOptionsInOrder) {
  stored("/Users/a/Docs/f1", "c");
  // The account needs a password, a key, a port and a device id, or the options that carry them
  // could not be checked.
  user->setEncodedPwd("pw");
  user->setEncodedPrivKey("key");
  user->setPort("--port=443");
  user->setDeviceID("DEV-0001-XYZ");
  user->setLoggedUserName("svc");
  using V = std::vector<std::string>;
  // The beginning shared by the searches that use "--search". The snapshot and the rsync-protocol
  // cases spell out their lists in full because they start differently.
  const V head = {"--timeout=900", "--case", "--xml-output", "--encode", "--search"};
  const auto with = [&](V tail) {
    V v = head;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    const char* name;
    bool qarn, dedup, folderVersion;
    int type, trash;
    V shape;
  };
  // In the deduplicating cases D comes directly after K, wherever that pair stands. Both trash
  // rows expect "--trash", one with the trash type 1 and the other with 0. The rsync-protocol row
  // has no key option.
  const Case cases[] = {
      {"a folder version", true, false, true, 6, 0, with({"--file", "V", "W", "K", "O", "E", "T", "U"})},
      {"a folder version of a dedup account", true, true, true, 6, 0, with({"--file", "V", "W", "K", "D", "O", "E", "T", "U"})},
      {"the trash, newer form", true, false, false, 3, 1, with({"--trash", "O", "E", "W", "K", "T", "U"})},
      {"a plain restore", true, false, false, 2, 0, with({"W", "K", "--file", "O", "E", "T", "U"})},
      {"the trash of a dedup account", true, true, false, 3, 0, with({"--trash", "O", "E", "W", "K", "D", "T", "U"})},
      {"a snapshot of a dedup account", true, true, false, 5, 0,
       V{"--timeout=900", "--all", "--xml-output", "--encode", "--snap-shot2", "--snapshot-sdate=0", "S", "O", "E", "--case",
         "W", "K", "D", "T", "U"}},
      {"a plain restore of a dedup account", true, true, false, 2, 0, with({"W", "K", "D", "--file", "O", "E", "T", "U"})},
      {"an rsync-protocol account", false, false, false, 2, 0,
       V{"-n", "-r", "-v", "-t", "--timeout=900", "--progress", "--block-size=30720", "--xml-output", "O", "E", "W",
         "--port=65368", "R"}},
  };
  // The account's kind changes from case to case.
  UserDS::userDsObject().setShouldUpdateDedupType(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserDS::userDsObject().setUserType(c.dedup ? 2 : 0, "svc");
    SearchForms forms;
    forms.type = c.type;
    forms.trash = c.trash;
    operations::NuberoRestoreSearchController search(user);
    search.setDelegate(&forms);
    search.setIsQarn(c.qarn);
    search.setIsFolderVersionRestore(c.folderVersion);
    // The version is set in every case, but V may appear only where the folder-version flag is set
    // as well.
    search.setFolderVersion(3);
    search.setExecutorPath(keys.value("ExecuterPathQarn"));
    search.setUserFolder(keys.path("user"));
    search.setTimings(EngineRunTimings::all(std::chrono::milliseconds(20)));
    search.setPathRoot("/Users/a/Docs/");
    search.startSearchWithProcessLib();
    ASSERT_TRUE(forms.waitForEnd());
    // The arguments are read after the end, when they are complete. The failure text prints the
    // real ones, as the letters alone hide their values.
    EXPECT_EQ(shapeOf(search.lastArguments(), "--port=443"), c.shape) << platform::text::join(search.lastArguments(), " ");
  }
  // Both settings live in an object shared with later tests, which expect an ordinary account.
  UserDS::userDsObject().setUserType(0, "svc");
  UserDS::userDsObject().setShouldUpdateDedupType(false);
}

}  // namespace
