// The Qarn manager's numbered source files and its restore-search delegate, on real files in a
// temporary key table.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include <filesystem>

#include "engine/EngineRunTimings.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/accounts/UserDS.h"
#include "testing/index_db/IndexTestSupport.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "testing/TestSupport.h"
#include "testing/qarn/QarnSourceFilesTestSupport.h"

namespace {

using platform::Array;
using platform::Value;
using Lines = std::vector<std::string>;

// Taken from the manager, so that the marker case compares with the same line the code under test
// looks for.
const std::string kMarker = QarnOperationManager::kRestoreMarker;

// A checksum turns the plain record into a full dedup record. The date is 1600000000 seconds
// converted to the stored form, so dedupRecordEntry must convert it back to those seconds. Status
// 1 means still to send; 0 means in sync for user types 1 and 2.
Value dbRecord(const std::string& path, std::int64_t size, int status = 1, const std::string& checksum = "") {
  Value r = Value::dictionary({{"FILE_PATH", path}, {"FILE_SIZE", size}, {"BACKUP_STATUS", status}});
  if (!checksum.empty()) {
    r.set("CHECKSUM_VALUE", checksum);
    r.set("CHECKSUM_FILELMD", HVUtility::convertDateFormatToGMT(std::string("1600000000")).value_or(""));
    r.set("CHECKSUM_FILESEEKID", "11");
    r.set("CHECKSUM_FOLDERSEEKID", "22");
    r.set("CHECKSUM_FULLPATHSEEKID", "33");
  }
  return r;
}

// The fixed size of 5 makes totals easy to check: ten results must add up to 50 bytes.
Value result(const std::string& name, std::int64_t version = 0) {
  return Value::dictionary({{"FileName", name}, {"VersionInfo", version}, {"FileSize", 5}});
}

// FileName is fixed here, which shows that a local entry is built from mpcName, folderID and
// encFilename instead.
Value localResult(const std::string& pc, const std::string& folderID, const std::string& enc, std::int64_t version = 0) {
  return Value::dictionary({{"FileName", "/stored"}, {"mpcName", pc}, {"folderID", folderID}, {"encFilename", enc},
                            {"VersionInfo", version}, {"FileSize", 5}});
}

// Feeds entries, records and search results straight to the manager and reads back the numbered
// files it wrote. Tests that look at recorded errors or ends drain the delegate calls first, since
// these can arrive after the call that caused them.
class QarnSourceFiles : public QarnManagerFixture {
 public:
  // A new manager for the next case (the previous one gives up its operation folder).
  void fresh() {
    // The order counts: calls still pending are delivered before the recorder is cleared, or they
    // would show up in the next case.
    manager->drainDelegateCalls();
    manager.reset();
    recorder.clear();
    SetUp();
  }
  // Delivers results as a search would and ends that search.
  void searchFinds(const Array& results) {
    // This search is not started and stands in no running set; it serves as the sender that the
    // delegate methods expect.
    SearchController search;
    manager->searchDidReceiveData(results, search);
    manager->searchDidFinishSuccessfully(search);
    manager->drainDelegateCalls();
  }
};

// One row per kind of run: setUp chooses the kind, feed hands in the entries the way that kind
// receives them, and files gives the exact lines of file 0, file 1 and so on.
TEST_F(QarnSourceFiles, EachRunKindWritesItsEntryForm) {
  // Quotes, blanks, brackets, "$" and ":" in one path: none of them may be escaped, cut or
  // refused.
  const std::string hostile = "/h/it's \"q\" ]]/a$b:c]";
  // 1600000000 and 17 are padded to twenty digits, and the three ids follow as dbRecord set them.
  // The colon inside the path does no harm, as the one before "abc" is the last in the line.
  const std::string dedupLine = hostile + ":abc$00000000001600000000$00000000000000000017$11$22$33";
  struct Case {
    const char* name;
    std::function<void(QarnSourceFilesProbe&)> setUp;
    std::function<void(QarnSourceFiles&)> feed;
    std::vector<Lines> files;  // contents of files 0, 1, ...
  } cases[] = {
      {"backup", [](QarnSourceFilesProbe&) {},
       [&](QarnSourceFiles& t) {
         // Four entries but one file: without sizes a backup batch is not cut. The bytes ff and fe
         // are not valid UTF-8 and must reach the file unchanged.
         t.manager->writeRestoreSetToOperationFiles({"/h/a.txt", hostile, "/h/tail]", "/h/\xff\xfe.bin"}, false);
       },
       {{"/h/a.txt", hostile, "/h/tail]", "/h/\xff\xfe.bin"}}},
      {"dedup record", [](QarnSourceFilesProbe& m) { m.setUserType(1); },
       [&](QarnSourceFiles& t) { t.manager->writeBackupSetToOperationFiles({dbRecord(hostile, 17, 1, "abc")}); },
       {{dedupLine}}},
      {"online restore", [](QarnSourceFilesProbe& m) { m.setRestoreMirrorPath(true); },
       [](QarnSourceFiles& t) { t.searchFinds({result("/srv/a b/\xff.bin"), result("/srv/folder/")}); },
       {{"/srv/a b/\xff.bin"}}},
      {"folder version distances 1, 9, 10, 29, 30",
       [](QarnSourceFilesProbe& m) {
         // With folder version 3, the versions 4, 12, 13, 32 and 33 lie 1, 9, 10, 29 and 30 above
         // it. The last is out of range and keeps its plain name. The entries alternate, so the
         // first, third and fifth stand in file 0.
         m.setRestoreMirrorPath(true);
         m.setIsFolderVersionRestore(true);
         m.setFolderVersion(3);
       },
       [](QarnSourceFiles& t) {
         t.searchFinds({result("/v/a", 4), result("/v/b", 12), result("/v/c", 13), result("/v/d", 32), result("/v/e", 33)});
       },
       {{"/v/a_HVVER001", "/v/c_HVVER010", "/v/e"}, {"/v/b_HVVER009", "/v/d_HVVER029"}}},
      {"local restore",
       [](QarnSourceFilesProbe& m) {
         // The second result fed below names "../up" as its folder. It is refused, so one line is
         // left.
         m.setRestoreMirrorPath(true);
         m.setMIsLocalRestore(true);
       },
       [](QarnSourceFiles& t) { t.searchFinds({localResult("pc", "77", "abc"), localResult("pc", "../up", "abc")}); },
       {{"pc/77/abc"}}},
      {"local folder version restore",
       [](QarnSourceFilesProbe& m) {
         m.setRestoreMirrorPath(true);
         m.setMIsLocalRestore(true);
         m.setIsFolderVersionRestore(true);
         // Version 4 less folder version 1 gives the suffix "_HVVER003". This form has no mpcName
         // in front, so its line starts with "/77".
         m.setFolderVersion(1);
       },
       [](QarnSourceFiles& t) { t.searchFinds({localResult("pc", "77", "abc", 4)}); },
       {{"/77/abc_HVVER003"}}},
      {"relative restore", [](QarnSourceFilesProbe& m) { m.setCurrentRestoreFolder("/a/b/"); },
       [](QarnSourceFiles& t) { t.manager->writeRestoreSetToOperationFiles({"/a/b/x.txt", "/a/b/c/y.txt"}, false); },
       {{"/a/", "b/x.txt"}, {"/a/", "b/c/y.txt"}}},
      {"relative restore in marker mode", [](QarnSourceFilesProbe& m) { m.setCurrentRestoreFolder("/a/b/"); },
       [](QarnSourceFiles& t) { t.manager->writeRestoreSetToOperationFiles({kMarker, "/a/b/x.txt"}, false); },
       {{kMarker, "/a/b/x.txt"}}},
      {"local relative restore", [](QarnSourceFilesProbe& m) { m.setMIsLocalRestore(true); },
       [](QarnSourceFiles& t) { t.manager->writeRestoreSetToOperationFiles({"pc/1/e"}, false); },
       {{"//", "pc/1/e"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager per row, so that numbering starts again at file 0 and no mode of the row
    // before carries over.
    fresh();
    c.setUp(*manager);
    // The two backup rows are told from the restore rows by their names; a new backup row has to
    // be added to this test.
    prepare(std::string(c.name) != "backup" && std::string(c.name) != "dedup record");
    c.feed(*this);
    for (std::size_t n = 0; n < c.files.size(); ++n) EXPECT_EQ(lines(false, static_cast<int>(n)), c.files[n]) << n;
    // The file after the expected ones must be absent, which catches a batch split into too many
    // lists.
    EXPECT_FALSE(manager->hasSourceFile(false, static_cast<int>(c.files.size())));
    EXPECT_NE(manager->sourceFile(false, 0).back(), '\n') << "no newline after the last entry";
  }
}

// 2000 online entries alternate as 1000 and 1000. A list closes at 950, so files 0 and 1 are full
// and the two leftovers of 50 follow as files 2 and 3. The 3100 local entries make 1550 per list,
// cut at 1500.
TEST_F(QarnSourceFiles, RestoreListsAlternateAndAreCutAtTheThreshold) {
  struct Case {
    bool local;
    int entries;
    std::vector<std::size_t> sizes;
  } cases[] = {{false, 2000, {950, 950, 50, 50}}, {true, 3100, {1500, 1500, 50, 50}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local ? "local" : "online");
    fresh();
    // A mirror-path restore has no root line, which would otherwise add one to the line counts
    // checked below.
    manager->setRestoreMirrorPath(true);
    manager->setMIsLocalRestore(c.local);
    prepare(true);
    Lines entries;
    for (int i = 0; i < c.entries; ++i) entries.push_back("/r/" + std::to_string(i));
    manager->writeRestoreSetToOperationFiles(entries, false);
    for (std::size_t n = 0; n < c.sizes.size(); ++n) EXPECT_EQ(lines(false, static_cast<int>(n)).size(), c.sizes[n]) << n;
    EXPECT_FALSE(manager->hasSourceFile(false, 4));
    EXPECT_EQ(lines(false, 0).front(), "/r/0");
    EXPECT_EQ(lines(false, 1).front(), "/r/1");
    using S = QarnSourceFilesProbe::Start;
    // Each engine is started once, on its first file. Files 2 and 3 start nothing, as both engines
    // are marked as started by then.
    EXPECT_EQ(manager->starts(), (std::vector<S>{{1, manager->sourceFileName(false, 0)}, {2, manager->sourceFileName(false, 1)}}));
  }
}

// The paths carry the batch number, so a file number used twice would show as wrong contents. The
// entries come without sizes, so a batch gives one file and 15 batches bring the count to 15.
TEST_F(QarnSourceFiles, FileNumbersCountOnPastTwelveAndNoneIsReused) {
  prepare(false);
  for (int batch = 0; batch < 15; ++batch)
    manager->writeRestoreSetToOperationFiles({"/b/" + std::to_string(batch) + "/x", "/b/" + std::to_string(batch) + "/y"},
                                             false);
  for (int n = 0; n < 15; ++n) {
    EXPECT_EQ(lines(false, n), (Lines{"/b/" + std::to_string(n) + "/x", "/b/" + std::to_string(n) + "/y"})) << n;
  }
  EXPECT_FALSE(manager->hasSourceFile(false, 15));
  EXPECT_EQ(manager->writtenSourceFileCount(false), 15);
}

// A walked batch is cut in two runs of the walk's order of about half the bytes each, so that the
// two engines work in different folders.
TEST_F(QarnSourceFiles, AWalkedBatchGoesToTheEnginesInTwoRunsOfHalfTheBytes) {
  prepare(false);
  Lines walked;
  for (const char* folder : {"a", "b"}) {
    for (int i = 0; i < 3; ++i) {
      const std::string path = keys.path(std::string("walk/") + folder + "/f" + std::to_string(i));
      // Folder a holds 30 bytes and folder b 36. The halves need not be equal: the cut nearest to
      // the middle of 66 falls exactly between the folders.
      ASSERT_TRUE(plomartest::writeWholeFile(path, std::string(folder[0] == 'a' ? 10 : 12, 'x')));
      walked.push_back(path);
    }
  }
  for (const std::string& path : walked) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // The files are handed over in walk order, folder a before b, and the writer must keep that
    // order on both sides of the cut.
    manager->didFoundFile(path, &st);
  }
  manager->didEndCalculation();
  EXPECT_EQ(lines(false, 0), (Lines{walked[0], walked[1], walked[2]}));
  EXPECT_EQ(lines(false, 1), (Lines{walked[3], walked[4], walked[5]}));
}

// The 10 bytes go to engine 1 and the first 5 to engine 2, which is still behind at 5 and takes
// the next 5 too. Taken by turns, "/c" would have landed in file 0.
TEST_F(QarnSourceFiles, BackupBatchesAreBalancedByBytes) {
  prepare(false);
  manager->writeBackupSetToOperationFiles({dbRecord("/a", 10), dbRecord("/b", 5), dbRecord("/c", 5)});
  EXPECT_EQ(lines(false, 0), (Lines{"/a"}));
  EXPECT_EQ(lines(false, 1), (Lines{"/b", "/c"}));
  EXPECT_FALSE(manager->hasSourceFile(false, 2));
}

// The folder of the source files is held open from one file to the next; removed or put aside
// while the list is written, it is made again in its place and the next file lands there.
TEST_F(QarnSourceFiles, ASourceFolderRemovedOrMovedDuringTheListIsMadeAgainInItsPlace) {
  prepare(false);
  // After this first file the manager holds the folder open, so the changes below hit a folder in
  // use.
  manager->writeBackupSetToOperationFiles({dbRecord("/a", 1)});
  ASSERT_EQ(lines(false, 0), (Lines{"/a"}));
  // The trailing slashes are cut next, because ".aside" has to be added to the folder's own name
  // and not below it.
  std::string folder = manager->operationFolder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"removed", [&] { std::filesystem::remove_all(folder); }},
      {"moved aside", [&] { std::filesystem::rename(folder, folder + ".aside"); }},
  };
  // n is the next file number as well as part of the entry: file 1 is written after the removal
  // and file 2 after the move. The numbering goes on although the earlier files are gone.
  int n = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    const std::string entry = "/b" + std::to_string(n);
    manager->writeBackupSetToOperationFiles({dbRecord(entry, 1)});
    EXPECT_EQ(lines(false, n), (Lines{entry}));
    ++n;
  }
  // File_2 is the one written after the move. Found under ".aside", it would mean that the held
  // descriptor was used without a check that the path still leads to it.
  EXPECT_FALSE(std::filesystem::exists(folder + ".aside/File_2"));
}

// Two batches make four files although one engine is at work: the lists meant for engine 2 are
// written and counted all the same. The second batch does not start engine 1 again.
TEST_F(QarnSourceFiles, EngineTwoIsLeftToLoadSharingWhenItMayNotStart) {
  manager->setEngineTwoAllowed(false);
  prepare(false);
  manager->writeBackupSetToOperationFiles({dbRecord("/a", 10), dbRecord("/b", 5)});
  manager->writeBackupSetToOperationFiles({dbRecord("/c", 10), dbRecord("/d", 5)});
  using S = QarnSourceFilesProbe::Start;
  EXPECT_EQ(manager->starts(), (std::vector<S>{{1, manager->sourceFileName(false, 0)}}));
  EXPECT_EQ(manager->writtenSourceFileCount(false), 4);
}

// FAT32's largest file is 4 GiB - 1 bytes: from 4 GiB on a file is skipped by name, and only on FAT.
TEST_F(QarnSourceFiles, AFat32DestinationSkipsFilesOfFourGibibytesAndMore) {
  constexpr long long kGiB4 = 4294967296LL;
  const std::pair<long long, bool> tooLarge[] = {
      {0, false}, {kGiB4 - 1, false}, {kGiB4, true}, {kGiB4 + 1, true}, {5000000000LL, true}};
  for (const auto& [size, expected] : tooLarge)
    EXPECT_EQ(QarnOperationManager::tooLargeForFat32(static_cast<std::uint64_t>(size)), expected) << size;
  // Both settings are needed, as the writer applies the size test to a local backup on a FAT
  // destination.
  manager->setMIsLocalBackup(true);
  manager->setIsFatFS(true);
  prepare(false);
  // The limit and one byte below it show where the line runs: 4294967296 is skipped and 4294967295
  // is listed.
  manager->writeBackupSetToOperationFiles(
      {dbRecord("/big", 5000000000LL), dbRecord("/edge", kGiB4), dbRecord("/under", kGiB4 - 1)});
  EXPECT_EQ(lines(false, 0), (Lines{"/under"}));
  EXPECT_FALSE(manager->hasSourceFile(false, 1));
  // Read without draining delegate calls, because the skip lines are logged by the writing call
  // itself before it returns.
  const std::string log = platform::fileio::readFile(recorder.sessionLog).value_or("");
  EXPECT_NE(log.find("[Skipped] File: /big, File size: "), std::string::npos) << log;
  EXPECT_NE(log.find("[Skipped] File: /edge, File size: "), std::string::npos) << log;
  EXPECT_EQ(log.find("/under"), std::string::npos);
}

// User type 2 makes these dedup lists. Three names are refused for three reasons: a line break, a
// checksum holding ":", and a plain path that reads as a record.
TEST_F(QarnSourceFiles, NamesNoListLineCanCarryAreLeftOutByNameAndCountedOnce) {
  manager->setUserType(2);
  prepare(false);
  const std::string feed = "/h/line\nfeed";
  Value badChecksum = dbRecord("/h/sum", 3, 1, "ab:c");
  // A plain path of a dedup list that would read as a record.
  const std::string lookalike = "/h/x:abc$00000000001600000000$00000000000000000017$1$2$3";
  manager->writeBackupSetToOperationFiles({dbRecord(feed, 1), badChecksum, dbRecord(lookalike, 1), dbRecord("/h/ok", 1)});
  // The name with the line break comes back in a second batch and then through the other writer.
  // It must still be reported and counted once.
  manager->writeBackupSetToOperationFiles({dbRecord(feed, 1), dbRecord("/h/ok2", 1)});
  manager->writeRestoreSetToOperationFiles({feed}, false);
  manager->drainDelegateCalls();
  EXPECT_EQ(lines(false, 0), (Lines{"/h/ok"}));
  EXPECT_EQ(lines(false, 1), (Lines{"/h/ok2"}));
  // A multiset shows a name that was reported twice; a set would hide it.
  std::multiset<std::string> named;
  for (const auto& e : recorder.errors) {
    EXPECT_EQ(e.message, QarnOperationManager::kUncarriedNameReason);
    named.insert(e.file);
  }
  EXPECT_EQ(named, (std::multiset<std::string>{feed, "/h/sum", lookalike}));
  EXPECT_EQ(manager->mFailureCountValue(), 3);
}

// Either a line can be split again into the path and its fields, or there is no line. The first
// row has ":" and "$" in the path and is written; the others break a field or the line and are
// refused.
TEST_F(QarnSourceFiles, AHostileDedupRecordIsWrittenOrRefusedNeverAmbiguous) {
  struct Case {
    Value record;
    std::optional<std::string> line;
  } cases[] = {
      {dbRecord("/a:b$c/d]", 17, 1, "abc"), "/a:b$c/d]:abc$00000000001600000000$00000000000000000017$11$22$33"},
      {dbRecord("/a", 17, 1, "ab$c"), std::nullopt},
      {dbRecord("/a\nb", 17, 1, "abc"), std::nullopt},
      {[] {
         // A ":" in an id would become the last colon of the line, and part of the fields would be
         // read as path.
         Value r = dbRecord("/a", 17, 1, "abc");
         r.set("CHECKSUM_FULLPATHSEEKID", "3:3");
         return r;
       }(),
       std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> line = QarnOperationManager::dedupRecordEntry(c.record);
    EXPECT_EQ(line, c.line) << c.record["FILE_PATH"].asString();
    // Whatever the path holds, the text after the last ":" is the checksum and its fields.
    if (line) {
      EXPECT_EQ(line->substr(0, line->rfind(':')), c.record["FILE_PATH"].asString());
    }
  }
}

// With the list complete, a batch that leaves no file ends the run at once. The restore fails with
// its message. The backup ends as a success when its files are in sync, and as failed when a name
// was refused.
TEST_F(QarnSourceFiles, AListThatEndsWithNothingWrittenEndsByItsKind) {
  struct Case {
    const char* name;
    bool restore;
    std::function<void(QarnSourceFiles&)> feed;
    std::string end;
  } cases[] = {
      {"restore of names that cannot be carried", true,
       [](QarnSourceFiles& t) { t.manager->writeRestoreSetToOperationFiles({"/a\nb"}, false); },
       "failed: Unable to get the filelist due to following reasons:\n1. Empty folder(s) selected for restore.\n2. "
       "Intermittent internet connection."},
      {"backup whose files are all in sync", false,
       [](QarnSourceFiles& t) {
         t.manager->setUserType(1);
         t.manager->writeBackupSetToOperationFiles({dbRecord("/a", 1, 0, "abc"), dbRecord("/b", 1, 0, "abd")});
       },
       "success"},
      {"backup of names that cannot be carried", false,
       [](QarnSourceFiles& t) { t.manager->writeBackupSetToOperationFiles({dbRecord("/a\nb", 1)}); }, "failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    manager->setRestoreMirrorPath(true);
    prepare(c.restore);
    // Set before feeding, as reportNothingWritten does nothing while the listing is still open.
    manager->setListComplete(true);
    c.feed(*this);
    manager->drainDelegateCalls();
    EXPECT_EQ(recorder.ends(), (std::vector<std::string>{c.end}));
    EXPECT_FALSE(manager->hasSourceFile(false, 0));
  }
  // The last row runs on a new manager, so the two in-sync files of the row before must not be
  // carried over.
  EXPECT_EQ(manager->inSyncCount(), 0);
}

// One record of either status: the one with 0 is counted as in sync and leaves no line, and the
// one with 1 makes up file 0.
TEST_F(QarnSourceFiles, InSyncRecordsAreCountedAndWriteNoEntry) {
  manager->setUserType(1);
  prepare(false);
  manager->writeBackupSetToOperationFiles({dbRecord("/a", 4, 0, "abc"), dbRecord("/b", 6, 1, "abd")});
  EXPECT_EQ(manager->inSyncCount(), 1);
  EXPECT_EQ(manager->considered(), 1u);
  EXPECT_EQ(lines(false, 0).size(), 1u);
}

// ---- restore-search delegate ----

TEST_F(QarnSourceFiles, ASearchThatFailsWithNoEntriesFailsTheRestore) {
  manager->setRestoreMirrorPath(true);
  prepare(true);
  SearchController search;
  manager->searchDidStart(search);
  // The text matches none of the fatal phrases, so the failure comes from completing a list
  // without entries. The reason is the first line of the error, without "more".
  manager->searchDidFailWithError("nbqarn: Some unexpected text\nmore", search);
  manager->drainDelegateCalls();
  EXPECT_EQ(recorder.ends(),
            (std::vector<std::string>{"failed: [Failed to continue the Restore operation. Reason: nbqarn: Some unexpected text]"}));
  EXPECT_FALSE(manager->isRestoreSearchRunning());
  EXPECT_TRUE(manager->listComplete());
}

// Several rows differ in case from the phrase looked for, which works where the manager compares
// in lower case. The blocked and deleted phrases appear in the exact case they are matched in.
TEST_F(QarnSourceFiles, FatalSearchPhrasesFailARunningRestoreWithTheirMessage) {
  struct Case {
    const char* error;
    const char* message;
  } cases[] = {
      {"xx account has been blocked", "Account has been blocked"},
      {"Invalid Device ID given", "Invalid device id"},
      {"Failed to get the device information", "Invalid device id"},
      {"the device is deleted/removed.", "device is deleted/removed"},
      {"Encryption verification failed", "encryption verification failed"},
      {"PASSWORD MISMATCH", "password mismatch"},
      {"Unauthorized user", "Unable to continue the restore operation. Reason : Unexpected error. "},
      {"rsync: CONNECTION TIMED OUT", "Unable to continue the restore operation. Reason : Unable to connect to server."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fresh();
    manager->setRestoreMirrorPath(true);
    prepare(true);
    // The phrases are looked up for a running restore only; without this the rows would take the
    // path of an ordinary failure.
    manager->setRunningState(true);
    SearchController search;
    // One result is pending when the failure comes. A fatal phrase leaves it unwritten, so no file
    // 0 may appear.
    manager->searchDidReceiveData({result("/srv/x")}, search);
    manager->searchDidFailWithError(c.error, search);
    manager->drainDelegateCalls();
    EXPECT_EQ(recorder.ends(), (std::vector<std::string>{std::string("failed: ") + c.message}));
    EXPECT_FALSE(manager->hasSourceFile(false, 0));
  }
}

// Ten results are far below the 1900 that trigger a write, so the files can only come from the
// flush on failure. The restore goes on with them: no end is recorded, one finished list is
// reported, and ten sizes of 5 make 50 bytes.
TEST_F(QarnSourceFiles, AnOtherSearchFailureKeepsWhatCameAndCompletesTheList) {
  manager->setRestoreMirrorPath(true);
  prepare(true);
  manager->setRunningState(true);
  SearchController search;
  Array found;
  for (int i = 0; i < 10; ++i) found.push_back(result("/srv/" + std::to_string(i)));
  manager->searchDidReceiveData(found, search);
  EXPECT_FALSE(manager->hasSourceFile(false, 0)) << "pending until 2T or the end";
  manager->searchDidFailWithError("nbqarn: partial listing", search);
  manager->drainDelegateCalls();
  EXPECT_EQ(lines(false, 0).size() + lines(false, 1).size(), 10u);
  EXPECT_TRUE(recorder.ends().empty());
  EXPECT_TRUE(manager->listComplete());
  EXPECT_EQ(recorder.listsFinished, 1);
  EXPECT_EQ(manager->considered(), 10u);
  EXPECT_EQ(manager->totalBytes(), 50);
}

// 1899 results are one short of two lists of 950, so nothing is written until the next one comes.
// No end of the search is delivered, so the amount alone causes the write.
TEST_F(QarnSourceFiles, SearchResultsAreFlushedAtTwiceTheThreshold) {
  manager->setRestoreMirrorPath(true);
  prepare(true);
  SearchController search;
  Array found;
  for (int i = 0; i < 1899; ++i) found.push_back(result("/srv/" + std::to_string(i)));
  manager->searchDidReceiveData(found, search);
  EXPECT_FALSE(manager->hasSourceFile(false, 0));
  manager->searchDidReceiveData({result("/srv/last")}, search);
  EXPECT_EQ(lines(false, 0).size(), 950u);
  EXPECT_EQ(lines(false, 1).size(), 950u);
  EXPECT_FALSE(manager->hasSourceFile(false, 2));
}

}  // namespace

// ---- the restore search against the engine stand-in ----

namespace fs = std::filesystem;

// Runs whole backups and restores through startBackup and startRestore, with the store kept in the
// test's own temporary folder. The store lasts from the backup to the restores of the same test,
// so these find just what was backed up there.
class QarnRestoreSearch : public ::testing::Test {
 public:
  void SetUp() override {
    ::setenv("ENGINE_SIM_STORE", (dir / "store").c_str(), 1);
    account.setUserName("Anna");
    account.setPassword("pw-s3cret");
    account.setPrivateKey("key-s3cret");
    account.setPort("--port=443");
    account.setQarnServerIP("storage.test");
    account.setQarnUser(true);
  }
  // The variable belongs to the whole process, so it is taken away again for the tests that
  // follow.
  void TearDown() override { ::unsetenv("ENGINE_SIM_STORE"); }

  // Backup and restore share account, profile and destination name, which is why the restore sets
  // can name files as "MyMac" plus their path. The waits are cut to 20 milliseconds to keep runs
  // that retry or wait short.
  std::unique_ptr<QarnOperationManager> manager(QarnRecorder& d, bool restore, const std::string& support) {
    auto m = std::make_unique<QarnOperationManager>();
    QarnManagerTimings t;
    t.retryWait = t.shortRetryWait = t.recheckWait = t.wifiCheckPeriod = t.elapsedTick = std::chrono::milliseconds(20);
    t.engine = EngineRunTimings::all(std::chrono::milliseconds(20));
    m->setTimings(t);
    m->setDelegate(&d);
    m->setUserobject(account);
    m->setProfile("anna");
    m->setRelativeOperation(true);
    m->setApplicationSupportFolder(support);
    m->setDestinationPath("MyMac");
    m->setForOB(true);
    m->setRestore(restore);
    EXPECT_TRUE(m->createTempFilePaths());
    m->setCancel(false);
    m->setExecutorPath(keys.value("ExecuterPathQarn"));
    return m;
  }
  // Files below `root` in two folders, with names lists and records find hard.
  std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> files;
    // Such names could spoil a list line, a record or a search output. The folder "d1 ]" brings a
    // blank and a bracket into the path above the file as well.
    const char* names[] = {"plain.txt", "it's \"q\"", "a]]b", "tail]", "$dollar:colon", "caf\xc3\xa9", "\xff\xfe raw"};
    for (const char* folder : {"d0", "d1 ]"}) {
      for (const char* name : names) {
        const std::string p = root + "/" + folder + "/" + name;
        fs::create_directories(fs::path(p).parent_path());
        // The content holds the path, so a file restored to another file's place would not pass by
        // chance.
        EXPECT_TRUE(plomartest::writeWholeFile(p, std::string("content of ") + p));
        files.push_back(p);
      }
    }
    return files;
  }

  plomartest::TempKeyTable keys;
  plomartest::TempDir dir{"qarn-search"};
  ClientUser account;
};

// One backup serves both restore forms. A mirror-path restore searches its folders all at once and
// a relative one takes them one after another, so the two rows go through different branches of
// continueRestoreSearches.
TEST_F(QarnRestoreSearch, FoldersOfARestoreSetAreExpandedByTheAccountSearchAndRestoredFileByFile) {
  const std::vector<std::string> files = tree(dir / "src");
  {
    // The block ends the backup manager before a restore uses the same support folder.
    QarnRecorder d;
    auto backup = manager(d, false, dir / "support");
    backup->setBackupSourceFolder("/");
    backup->setFileFolderSetForOperation({Value(dir / "src")});
    backup->startBackup();
    ASSERT_EQ(d.waitEnd(), "success");
  }
  for (bool mirror : {true, false}) {
    SCOPED_TRACE(mirror ? "mirror path" : "relative");
    QarnRecorder r;
    const std::string target = dir / (mirror ? "mirror" : "relative");
    auto restore = manager(r, true, dir / "support");
    restore->setBackupSourceFolder(target);
    restore->setRestoreMirrorPath(mirror);
    Array set;
    for (const char* folder : {"/d0", "/d1 ]"})
      set.push_back(Value::dictionary({{"FileType", "Folder"}, {"FileName", "MyMac" + (dir / "src") + folder}}));
    restore->setFileFolderSetForOperation(set);
    restore->startRestore();
    EXPECT_EQ(r.waitEnd(), "success");
    restore->drainDelegateCalls();
    // Two folders are searched but one list is finished: the delegate must not hear of an end
    // between the searches.
    EXPECT_EQ(r.listsFinished, 1);
    for (const std::string& f : files) {
      // A mirror-path restore puts each file at its whole server path; a relative one below the
      // restore folder's parent.
      const std::string back =
          mirror ? target + "/MyMac" + f : target + "/" + fs::path(f).parent_path().filename().string() + "/" +
                                               fs::path(f).filename().string();
      EXPECT_EQ(plomartest::readWholeFile(back), plomartest::readWholeFile(f)) << back;
    }
  }
}

// Nothing was backed up here, so the search brings no file and completing the list fails the run.
// The reason checked is the fixed text used when the search itself reported no error.
TEST_F(QarnRestoreSearch, AFolderWithNothingStoredFailsTheRestoreInsteadOfSucceedingEmpty) {
  QarnRecorder r;
  auto restore = manager(r, true, dir / "support");
  restore->setBackupSourceFolder(dir / "target");
  restore->setRestoreMirrorPath(true);
  restore->setFileFolderSetForOperation(
      {Value::dictionary({{"FileType", "Folder"}, {"FileName", "MyMac" + (dir / "never-backed-up")}})});
  restore->startRestore();
  EXPECT_EQ(r.waitEnd(), "failed: [Failed to continue the Restore operation. Reason: There are no files to restore]");
  restore->drainDelegateCalls();
  // Completing the empty list must not add a second end to the failure.
  EXPECT_EQ(r.ends().size(), 1u);
}

// Covers a search that has delivered its output but does not end by itself. The cancel has to stop
// it from outside, and the run must still end exactly once.
TEST_F(QarnRestoreSearch, CancellingARestoreWhoseSearchHangsEndsItAndStopsTheSearch) {
  tree(dir / "src");
  {
    QarnRecorder d;
    auto backup = manager(d, false, dir / "support");
    backup->setBackupSourceFolder("/");
    backup->setFileFolderSetForOperation({Value(dir / "src")});
    backup->startBackup();
    ASSERT_EQ(d.waitEnd(), "success");
  }
  ::setenv("ENGINE_SIM_HANG", "end", 1);
  // The hang is switched on after the backup has ended, so it does not touch that run.
  QarnRecorder r;
  auto restore = manager(r, true, dir / "support");
  restore->setBackupSourceFolder(dir / "target");
  restore->setRestoreMirrorPath(true);
  restore->setFileFolderSetForOperation(
      {Value::dictionary({{"FileType", "Folder"}, {"FileName", "MyMac" + (dir / "src") + "/d0"}})});
  restore->startRestore();
  // The search's output is in; its engine never ends.
  for (int i = 0; i < 12000 && !r.searching(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(restore->isRestoreSearchRunning());
  restore->CancelRestoreProcess();
  EXPECT_EQ(r.waitEnd(), "cancelled");
  // Waits up to 60 seconds (12000 steps of 5 ms), because the search may stop a little after the
  // run has been reported as cancelled.
  for (int i = 0; i < 12000 && restore->isRestoreSearchRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(restore->isRestoreSearchRunning());
  ::unsetenv("ENGINE_SIM_HANG");
  restore->drainDelegateCalls();
  EXPECT_EQ(r.ends().size(), 1u);
  // Nothing may have been restored: the few results were still pending, as neither 1900 entries
  // nor the end of the search had caused a write.
  EXPECT_FALSE(fs::exists(dir / "target/MyMac"));
}

// ---- the restore search of a local destination index ----

class QarnLocalRestoreSearch : public indexdbtest::IndexDBTest {
 public:
  // Points the file manager at a drive folder inside the test's key folder, where makeIndex then
  // puts the database. The dedup resolver is set for the whole process, so TearDown has to take it
  // out again.
  void SetUp() override {
    IndexDBTest::SetUp();
    UserDS::userDsObject().setUserType(0, "svc");
    LocalNBDatabaseWrapper::setDedupResolverForTesting([](const std::string&) { return false; });
    drive = keys_->path("media/disk");
    ASSERT_TRUE(platform::fileio::createDirectories(drive, 0755));
    files = std::make_shared<NBSupportFileManager>();
    files->setNuberoUserName(std::string("svc"));
    files->setDestinationDrive(drive, false);
  }
  void TearDown() override {
    // Pending calls are delivered while the manager still exists; after that it can be destroyed.
    if (manager) manager->drainDelegateCalls();
    manager.reset();
    LocalNBDatabaseWrapper::setDedupResolverForTesting(nullptr);
  }
  // Index rows of files stored as "<mpc>/<folder id>/<stored name>".
  void makeIndex(const std::vector<std::pair<std::string, std::string>>& pathAndStoredName) {
    const std::string folder = files->pathForApplicationFile(77);
    LocalNBDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder, "svc", true));
    Array records;
    for (const auto& [path, stored] : pathAndStoredName) {
      // The columns go in by position, with F1, Mac1 and the stored name last. A row stored as
      // "e1" must therefore come out as "Mac1/F1/e1".
      Value r = Value::array({});
      for (const Value& v : {Value(path), Value("2024/01/02 10:00:00"), Value(10), Value("AES"), Value("k"), Value(false),
                             Value("NA"), Value("NA"), Value(1), Value("F1"), Value("Mac1"), Value(stored)})
        r.push_back(v);
      records.push_back(r);
    }
    ASSERT_TRUE(w.insertRecordIntoMainDB(records, folder + "/", "svc", "Insert"));
  }

  std::string drive;
  std::shared_ptr<NBSupportFileManager> files;
  QarnRecorder recorder;
  std::unique_ptr<QarnSourceFilesProbe> manager;
};

// Follows a local restore from its folder search to its file search. Of the five rows, two in
// /Docs and the named file in /Other must be listed; "../e3" is refused, and skip.txt was not
// asked for.
TEST_F(QarnLocalRestoreSearch, ALocalRestoreSearchesItsFoldersThenItsFilesAndWritesStoredNames) {
  makeIndex({{"/Docs/a.txt", "e1"}, {"/Docs/sub/b ]].txt", "e2"}, {"/Docs/up", "../e3"}, {"/Other/report.txt", "e4"},
             {"/Other/skip.txt", "e5"}});
  manager = std::make_unique<QarnSourceFilesProbe>();
  ClientUser account;
  account.setUserName("svc");
  manager->setUserobject(account);
  manager->setDelegate(&recorder);
  manager->setFileManager(files);
  manager->setApplicationSupportFolder(keys_->path("support"));
  manager->setMIsLocalRestore(true);
  manager->setRestore(true);
  ASSERT_TRUE(manager->createTempFilePaths());
  manager->setFolderSetForRelativeRestore({"/Docs"});
  manager->setFileSetForRestore({Value("/Other/report.txt")});
  manager->setRunningState(true);
  // Only the folder search is started here. The search for the single file has to follow by itself
  // when this one ends, through continueRestoreSearches.
  manager->startRestoreSearch(QarnOperationManager::RestoreSearchKind::LocalFolder, "/Docs", "");
  // Waits up to 20 seconds (4000 steps of 5 ms), since the searches need not be over when
  // startRestoreSearch returns.
  for (int i = 0; i < 4000 && !manager->listComplete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(manager->listComplete());
  manager->drainDelegateCalls();
  std::multiset<std::string> entries;
  for (int n = 0; manager->hasSourceFile(false, n); ++n) {
    Lines l = platform::text::split(manager->sourceFile(false, n), "\n");
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.front(), "//") << "a local relative restore's root line";
    // The root line is left out and the entries of the files are gathered in a multiset, so their
    // order and their split over files stay open while an entry listed twice would still fail.
    entries.insert(l.begin() + 1, l.end());
  }
  EXPECT_EQ(entries, (std::multiset<std::string>{"Mac1/F1/e1", "Mac1/F1/e2", "Mac1/F1/e4"}));
  // The stored name that would leave its folder is named as not restored.
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_EQ(recorder.errors[0].message, QarnOperationManager::kUncarriedNameReason);
  // Two searches have run, yet the list is reported as finished once.
  EXPECT_EQ(recorder.listsFinished, 1);
  // A refused name is recorded as an error but does not end the run.
  EXPECT_TRUE(recorder.ends().empty());
  EXPECT_FALSE(manager->isRestoreSearchRunning());
}
