// The Qarn manager's numbered source files and its restore-search delegate, on real files in a
// temporary key table.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "foundation/HVUtility.h"
#include "qarn/QarnSourceFilesTestSupport.h"

namespace {

using platform::Array;
using platform::Value;
using Lines = std::vector<std::string>;

const std::string kMarker = QarnOperationManager::kRestoreMarker;

// Builds a backup row; the tests use status 1 for a file to send and 0 for one in sync. Without a
// checksum the row has no dedup fields and is listed as a plain path. The date is stored as GMT
// text, and the expected entries show it as padded seconds again.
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

// The size is fixed at 5, which the byte totals in the search tests rely on.
Value result(const std::string& name, std::int64_t version = 0) {
  return Value::dictionary({{"FileName", name}, {"VersionInfo", version}, {"FileSize", 5}});
}

// A local result is located by computer, folder ID and encrypted name; the expected entries are
// built from these and not from FileName.
Value localResult(const std::string& pc, const std::string& folderID, const std::string& enc, std::int64_t version = 0) {
  return Value::dictionary({{"FileName", "/stored"}, {"mpcName", pc}, {"folderID", folderID}, {"encFilename", enc},
                            {"VersionInfo", version}, {"FileSize", 5}});
}

class QarnSourceFiles : public QarnManagerFixture {
 public:
  // A new manager for the next case (the previous one gives up its operation folder).
  void fresh() {
    // Waiting delegate calls are run while the old manager still exists and before the recorder is
    // cleared, so they cannot show up in the next case.
    manager->drainDelegateCalls();
    manager.reset();
    recorder.clear();
    SetUp();
  }
  // Delivers results as a search would and ends that search.
  void searchFinds(const Array& results) {
    // Ending the search matters: a few results stay pending below the flush threshold, and the
    // finish call is what writes them out.
    SearchController search;
    manager->searchDidReceiveData(results, search);
    manager->searchDidFinishSuccessfully(search);
    manager->drainDelegateCalls();
  }
};

// Runs one table over all entry forms and compares whole files, so a wrong prefix, suffix, order
// or split between files shows up in the case that caused it.
TEST_F(QarnSourceFiles, EachRunKindWritesItsEntryForm) {
  // Holds the characters that mean something in a shell, a bracketed list or a dedup record, where
  // ":" and "$" are the separators. It has to come through unchanged.
  const std::string hostile = "/h/it's \"q\" ]]/a$b:c]";
  // After the last ":" come the checksum, the seconds and the size, both padded to 20 digits, and
  // then the three seek IDs.
  const std::string dedupLine = hostile + ":abc$00000000001600000000$00000000000000000017$11$22$33";
  struct Case {
    const char* name;
    // Runs before prepare(), while feed runs after it, so the settings are in place when the
    // operation is set up.
    std::function<void(QarnSourceFilesProbe&)> setUp;
    std::function<void(QarnSourceFiles&)> feed;
    std::vector<Lines> files;  // contents of files 0, 1, ...
  } cases[] = {
      {"backup", [](QarnSourceFilesProbe&) {},
       [&](QarnSourceFiles& t) {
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
         // With folder version 3, versions 4, 12, 13, 32 and 33 lie 1, 9, 10, 29 and 30 ahead. The
         // distance becomes a three-digit suffix up to 29, and at 30 the path stands bare. Entries
         // alternate, so the first, third and fifth land in file 0.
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
         // An entry reads computer/folder/name. The second result, whose folder ID is "../up",
         // must not appear, since it would lead out of the computer's folder.
         m.setRestoreMirrorPath(true);
         m.setMIsLocalRestore(true);
       },
       [](QarnSourceFiles& t) { t.searchFinds({localResult("pc", "77", "abc"), localResult("pc", "../up", "abc")}); },
       {{"pc/77/abc"}}},
      {"local folder version restore",
       [](QarnSourceFilesProbe& m) {
         // Here the entry starts at the folder ID, without the computer name, and version 4 less
         // folder version 1 gives the suffix 003.
         m.setRestoreMirrorPath(true);
         m.setMIsLocalRestore(true);
         m.setIsFolderVersionRestore(true);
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
  // The relative cases expect a base folder as the first line of every file: for "/a/b/" that is
  // "/a/", followed by "b/x.txt". The marker case keeps full paths and stays in one file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    c.setUp(*manager);
    // The case name decides between backup and restore, so renaming "backup" or "dedup record"
    // would prepare the wrong kind of run.
    prepare(std::string(c.name) != "backup" && std::string(c.name) != "dedup record");
    c.feed(*this);
    for (std::size_t n = 0; n < c.files.size(); ++n) EXPECT_EQ(lines(false, static_cast<int>(n)), c.files[n]) << n;
    // Checks the number just past the expected files, so that an extra file fails the case as
    // well.
    EXPECT_FALSE(manager->hasSourceFile(false, static_cast<int>(c.files.size())));
    EXPECT_NE(manager->sourceFile(false, 0).back(), '\n') << "no newline after the last entry";
  }
}

// The thresholds are 950 entries a file online and 1500 locally. Of 2000 online entries, 1900 fill
// the first pair and the remaining 100 are split 50 and 50; of 3100 local ones, 3000 fill the
// first pair.
TEST_F(QarnSourceFiles, RestoreListsAlternateAndAreCutAtTheThreshold) {
  struct Case {
    bool local;
    int entries;
    std::vector<std::size_t> sizes;
  } cases[] = {{false, 2000, {950, 950, 50, 50}}, {true, 3100, {1500, 1500, 50, 50}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local ? "local" : "online");
    fresh();
    manager->setRestoreMirrorPath(true);
    manager->setMIsLocalRestore(c.local);
    prepare(true);
    Lines entries;
    for (int i = 0; i < c.entries; ++i) entries.push_back("/r/" + std::to_string(i));
    manager->writeRestoreSetToOperationFiles(entries, false);
    for (std::size_t n = 0; n < c.sizes.size(); ++n) EXPECT_EQ(lines(false, static_cast<int>(n)).size(), c.sizes[n]) << n;
    EXPECT_FALSE(manager->hasSourceFile(false, 4));
    // Neighbouring entries go to different files: even numbers to file 0, odd ones to file 1.
    EXPECT_EQ(lines(false, 0).front(), "/r/0");
    EXPECT_EQ(lines(false, 1).front(), "/r/1");
    using S = QarnSourceFilesProbe::Start;
    // Four files exist, but each engine is started once, on its file of the first pair.
    EXPECT_EQ(manager->starts(), (std::vector<S>{{1, manager->sourceFileName(false, 0)}, {2, manager->sourceFileName(false, 1)}}));
  }
}

TEST_F(QarnSourceFiles, FileNumbersCountOnPastTwelveAndNoneIsReused) {
  prepare(false);
  // Each call writes one file with both of its entries, so 15 calls must give the numbers 0 to 14,
  // each with its own batch and none overwritten.
  for (int batch = 0; batch < 15; ++batch)
    manager->writeRestoreSetToOperationFiles({"/b/" + std::to_string(batch) + "/x", "/b/" + std::to_string(batch) + "/y"},
                                             false);
  for (int n = 0; n < 15; ++n) {
    EXPECT_EQ(lines(false, n), (Lines{"/b/" + std::to_string(n) + "/x", "/b/" + std::to_string(n) + "/y"})) << n;
  }
  EXPECT_FALSE(manager->hasSourceFile(false, 15));
  EXPECT_EQ(manager->writtenSourceFileCount(false), 15);
}

TEST_F(QarnSourceFiles, BackupBatchesAreBalancedByBytes) {
  prepare(false);
  // Balanced by bytes and not by count: /a puts 10 in file 0, /b puts 5 in file 1, and /c joins
  // the lighter file 1, which makes 10 on each side.
  manager->writeBackupSetToOperationFiles({dbRecord("/a", 10), dbRecord("/b", 5), dbRecord("/c", 5)});
  EXPECT_EQ(lines(false, 0), (Lines{"/a"}));
  EXPECT_EQ(lines(false, 1), (Lines{"/b", "/c"}));
  EXPECT_FALSE(manager->hasSourceFile(false, 2));
}

TEST_F(QarnSourceFiles, EngineTwoIsLeftToLoadSharingWhenItMayNotStart) {
  manager->setEngineTwoAllowed(false);
  prepare(false);
  manager->writeBackupSetToOperationFiles({dbRecord("/a", 10), dbRecord("/b", 5)});
  manager->writeBackupSetToOperationFiles({dbRecord("/c", 10), dbRecord("/d", 5)});
  using S = QarnSourceFilesProbe::Start;
  // Both calls still write a pair of files, four in all, but only engine one is started, and only
  // on file 0.
  EXPECT_EQ(manager->starts(), (std::vector<S>{{1, manager->sourceFileName(false, 0)}}));
  EXPECT_EQ(manager->writtenSourceFileCount(false), 4);
}

TEST_F(QarnSourceFiles, AFat32DestinationSkipsOnlyFilesOverFourGibibytes) {
  manager->setMIsLocalBackup(true);
  manager->setIsFatFS(true);
  prepare(false);
  manager->writeBackupSetToOperationFiles({dbRecord("/big", 5000000000LL), dbRecord("/edge", 4294967296LL)});
  EXPECT_EQ(lines(false, 0), (Lines{"/edge"}));
  EXPECT_FALSE(manager->hasSourceFile(false, 1));
  // A log that cannot be read counts as empty, so the first check below fails instead of passing
  // unnoticed.
  const std::string log = platform::fileio::readFile(recorder.sessionLog).value_or("");
  EXPECT_NE(log.find("[Skipped] File: /big, File size: "), std::string::npos) << log;
  EXPECT_EQ(log.find("/edge"), std::string::npos);
}

// A list has one entry a line, so a line feed in a name would split it in two; in a dedup list a
// stray separator would make the entry read as something else.
TEST_F(QarnSourceFiles, NamesNoListLineCanCarryAreLeftOutByNameAndCountedOnce) {
  manager->setUserType(2);
  prepare(false);
  const std::string feed = "/h/line\nfeed";
  Value badChecksum = dbRecord("/h/sum", 3, 1, "ab:c");
  // A plain path of a dedup list that would read as a record.
  const std::string lookalike = "/h/x:abc$00000000001600000000$00000000000000000017$1$2$3";
  // Three of the four rows are refused and the good one is still written. The name with the line
  // feed returns in both later calls and must not be reported again.
  manager->writeBackupSetToOperationFiles({dbRecord(feed, 1), badChecksum, dbRecord(lookalike, 1), dbRecord("/h/ok", 1)});
  manager->writeBackupSetToOperationFiles({dbRecord(feed, 1), dbRecord("/h/ok2", 1)});
  manager->writeRestoreSetToOperationFiles({feed}, false);
  manager->drainDelegateCalls();
  EXPECT_EQ(lines(false, 0), (Lines{"/h/ok"}));
  EXPECT_EQ(lines(false, 1), (Lines{"/h/ok2"}));
  // A multiset keeps repeats, so a name reported twice would fail the comparison, where a set
  // would hide it.
  std::multiset<std::string> named;
  for (const auto& e : recorder.errors) {
    EXPECT_EQ(e.message, QarnOperationManager::kUncarriedNameReason);
    named.insert(e.file);
  }
  EXPECT_EQ(named, (std::multiset<std::string>{feed, "/h/sum", lookalike}));
  EXPECT_EQ(manager->mFailureCountValue(), 3);
}

// Separators are allowed in the path but refused in the checksum and in the seek IDs. That keeps
// the last ":" as the boundary, however many the path contains.
TEST_F(QarnSourceFiles, AHostileDedupRecordIsWrittenOrRefusedNeverAmbiguous) {
  struct Case {
    Value record;
    std::optional<std::string> line;
  } cases[] = {
      {dbRecord("/a:b$c/d]", 17, 1, "abc"), "/a:b$c/d]:abc$00000000001600000000$00000000000000000017$11$22$33"},
      {dbRecord("/a", 17, 1, "ab$c"), std::nullopt},
      {dbRecord("/a\nb", 17, 1, "abc"), std::nullopt},
      {[] {
         Value r = dbRecord("/a", 17, 1, "abc");
         r.set("CHECKSUM_FULLPATHSEEKID", "3:3");
         return r;
       }(),
       std::nullopt},
  };
  for (const Case& c : cases) {
    // An entry that cannot be written comes back as an empty optional, which equals the nullopt of
    // the table.
    std::optional<std::string> line = QarnOperationManager::dedupRecordEntry(c.record);
    EXPECT_EQ(line, c.line) << c.record["FILE_PATH"].asString();
    // Whatever the path holds, the text after the last ":" is the checksum and its fields.
    if (line) {
      EXPECT_EQ(line->substr(0, line->rfind(':')), c.record["FILE_PATH"].asString());
    }
  }
}

// No engine is started in these cases, so the list itself has to end the operation: with success
// if all files were in sync, otherwise with a failure whose text depends on the kind of run.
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
    // Set before the feed, so that the feed finds the list complete with nothing written and ends
    // the operation.
    manager->setListComplete(true);
    c.feed(*this);
    manager->drainDelegateCalls();
    EXPECT_EQ(recorder.ends(), (std::vector<std::string>{c.end}));
    EXPECT_FALSE(manager->hasSourceFile(false, 0));
  }
  // Read from the manager of the last case, whose one file was refused by name and must not count
  // as in sync.
  EXPECT_EQ(manager->inSyncCount(), 0);
}

TEST_F(QarnSourceFiles, InSyncRecordsAreCountedAndWriteNoEntry) {
  manager->setUserType(1);
  prepare(false);
  // /a has status 0 and is only counted as in sync; /b has status 1, is the one file considered
  // and gets the one entry.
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
  // Only the first line of the error is expected in the message; the text after the line feed is
  // dropped.
  manager->searchDidFailWithError("nbqarn: Some unexpected text\nmore", search);
  manager->drainDelegateCalls();
  EXPECT_EQ(recorder.ends(),
            (std::vector<std::string>{"failed: [Failed to continue the Restore operation. Reason: nbqarn: Some unexpected text]"}));
  EXPECT_FALSE(manager->isRestoreSearchRunning());
  EXPECT_TRUE(manager->listComplete());
}

// A phrase is found anywhere in the error and in any letter case, and the user gets the fixed
// message of the table instead of the engine's text.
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
    manager->setRunningState(true);
    SearchController search;
    // One result is waiting when the search fails. A fatal phrase must discard it, so no source
    // file may exist afterwards.
    manager->searchDidReceiveData({result("/srv/x")}, search);
    manager->searchDidFailWithError(c.error, search);
    manager->drainDelegateCalls();
    EXPECT_EQ(recorder.ends(), (std::vector<std::string>{std::string("failed: ") + c.message}));
    EXPECT_FALSE(manager->hasSourceFile(false, 0));
  }
}

// The counterpart of the fatal phrases: an error that matches none of them, in a restore that
// already has entries, closes the list as if the search had finished, and the operation goes on.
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
  // Only the sum over the two files is fixed here, not how the ten entries are shared between
  // them.
  EXPECT_EQ(lines(false, 0).size() + lines(false, 1).size(), 10u);
  EXPECT_TRUE(recorder.ends().empty());
  EXPECT_TRUE(manager->listComplete());
  EXPECT_EQ(recorder.listsFinished, 1);
  EXPECT_EQ(manager->considered(), 10u);
  // Ten results of 5 bytes each.
  EXPECT_EQ(manager->totalBytes(), 50);
}

TEST_F(QarnSourceFiles, SearchResultsAreFlushedAtTwiceTheThreshold) {
  manager->setRestoreMirrorPath(true);
  prepare(true);
  SearchController search;
  Array found;
  // One short of twice the online threshold of 950. Nothing may be written yet, and the single
  // result of the next call brings the count to 1900 and fills two files of 950, so the count must
  // carry over between deliveries.
  for (int i = 0; i < 1899; ++i) found.push_back(result("/srv/" + std::to_string(i)));
  manager->searchDidReceiveData(found, search);
  EXPECT_FALSE(manager->hasSourceFile(false, 0));
  manager->searchDidReceiveData({result("/srv/last")}, search);
  EXPECT_EQ(lines(false, 0).size(), 950u);
  EXPECT_EQ(lines(false, 1).size(), 950u);
  EXPECT_FALSE(manager->hasSourceFile(false, 2));
}

}  // namespace
