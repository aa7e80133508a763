/*
 * Runs the catalogue controller against SQLite databases on disk and checks what ends up in the
 * tables hvfile and hvfolder. A database test calls open() with an account kind first, because db_
 * and the helpers that read the tables depend on it. It then writes through db_, or straight into
 * the tables with exec() and setColumns(), and reads back with column(), scalar() and fileCount().
 * Names are stored with single quotes as part of the text, so the SQL literal '''/data/''' stands
 * for the stored value '/data/'. The two DBFileUtility tests check plain path functions and need
 * no database.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/backupset_db/BackupSetTestSupport.h"
#include "backupset_db/DBFileUtility.h"

namespace {

using namespace bsdbtest;

// Four records give three rows, because the second /data/a.txt meets the row that the first one
// has just made. Its time is an hour earlier, so its size 99 is dropped and 10 stays.
TEST_F(BackupSetDBTest, BatchInsertKeepsOneRowPerPathAndMarksOnlyNewerTimes) {
  open(1);
  Array batch{fileRecord("/data/a.txt", "01-02-2024 10:00:00", 10),
              fileRecord("/data/a.txt", "01-02-2024 09:00:00", 99),  // older: ignored
              fileRecord("/data/b.jpg", "", 20), fileRecord("/x", "05-05-2024 05:05:05", 1)};
  ASSERT_TRUE(db_->addFilestoDBWithFilePathDetails(batch, kProfile, kOnline));
  EXPECT_EQ(fileCount(), 3);
  EXPECT_EQ(column("/data/a.txt", "FILE_SIZE"), "10");
  EXPECT_EQ(column("/data/b.jpg", "THUMB"), "1");
  EXPECT_EQ(column("/data/b.jpg", "BKSET_LMD"), "NA");
  // The file sits directly in the root, so its DIRID must be that of the root folder row, stored
  // as '/' with the quotes included.
  EXPECT_EQ(column("/x", "DIRID"), scalar(db_->dbPath(), "SELECT DIRID FROM hvfolder WHERE NAME = '''/'''"));

  // Clears the backup mark so that setting it again can be seen. The hash is there to show that
  // the second batch updates the row in place; a row deleted and inserted anew would lose it.
  setColumns("/data/a.txt", "BACKUP_STATUS = 0, HASH_VALUE = 'abc'");
  setColumns("/data/b.jpg", "BACKUP_STATUS = 0");
  ASSERT_TRUE(db_->addFilestoDBWithFilePathDetails(
      Array{fileRecord("/data/a.txt", "01-03-2024 10:00:00", 555), fileRecord("/data/b.jpg", "01-03-2024 10:00:00")},
      kProfile, kOnline));
  // A later time marks the file again and changes nothing else; an empty stored time never does.
  EXPECT_EQ(column("/data/a.txt", "BACKUP_STATUS"), "1");
  // The stored time does move forward together with the mark. The size 555 sent with the newer
  // record is not taken over.
  EXPECT_EQ(column("/data/a.txt", "FILE_LMD"), "01-03-2024 10:00:00");
  EXPECT_EQ(column("/data/a.txt", "FILE_SIZE"), "10");
  EXPECT_EQ(column("/data/a.txt", "HASH_VALUE"), "abc");
  EXPECT_EQ(column("/data/b.jpg", "BACKUP_STATUS"), "0");
}

// Neighbouring records differ in time, size, image flag and exclusion, so a value left over from
// the row before would show up in the wrong row. Both account kinds are run because each must pass
// the same check.
TEST_F(BackupSetDBTest, EachRowOfABatchHoldsOnlyItsOwnRecordsValues) {
  for (int kind : {1, 0}) {
    SCOPED_TRACE(kind);
    open(kind);
    Value noTime = fileRecord("/m/c.txt", "", 3, true);
    noTime[EnumeratedFileRecord::kLMD] = Value();  // a time that is no text is stored as NULL
    ASSERT_TRUE(db_->addFilestoDBWithFilePathDetails(
        Array{fileRecord("/m/a-long-name-beyond-small-text.jpg", "01-02-2024 10:00:00", 1, true),
              fileRecord("/m/n/b.txt", "", 2), noTime, fileRecord("/m/d.png", "02-02-2024 10:00:00", 4)},
        kProfile, kOnline));
    struct Row {
      const char* path;
      const char* lmd;
      const char* size;
      const char* thumb;
      const char* excluded;
    };
    // column() gives the text NULL for an SQL NULL, so a time stored as NULL is told apart from
    // one stored as text. The THUMB values follow the extension: 1 for .jpg and .png, 0 for .txt.
    for (const Row& r : {Row{"/m/a-long-name-beyond-small-text.jpg", "01-02-2024 10:00:00", "1", "1", "1"},
                         Row{"/m/n/b.txt", "", "2", "0", "0"}, Row{"/m/c.txt", "NULL", "3", "0", "1"},
                         Row{"/m/d.png", "02-02-2024 10:00:00", "4", "1", "0"}}) {
      SCOPED_TRACE(r.path);
      EXPECT_EQ(column(r.path, "FILE_LMD"), r.lmd);
      EXPECT_EQ(column(r.path, "FILE_SIZE"), r.size);
      EXPECT_EQ(column(r.path, "THUMB"), r.thumb);
      EXPECT_EQ(column(r.path, "EXCLUDED"), r.excluded);
    }
  }
}

TEST_F(BackupSetDBTest, ValuesRepeatedOrChangedFromRowToRowAreStoredForEachRow) {
  // Rows of one batch whose numbers, NULLs and image flags repeat or change from one row to the
  // next, in one folder and across folders.
  for (int kind : {1, 0}) {
    SCOPED_TRACE(kind);
    open(kind);
    auto record = [](const std::string& path, Value size, Value excluded) {
      Value r = fileRecord(path);
      r[EnumeratedFileRecord::kFileSize] = std::move(size);
      // A null flag removes the key altogether, while a null size stays in the record as a null
      // value. Both ways of having no value must end as NULL in the table.
      if (excluded.isNull()) r.erase(EnumeratedFileRecord::kIsExcluded);
      else r[EnumeratedFileRecord::kIsExcluded] = std::move(excluded);
      return r;
    };
    struct Row {
      const char* path;
      Value size;
      Value excluded;
      const char* storedSize;
      const char* storedExcluded;
      const char* thumb;
    };
    // The order of the rows matters. The first two repeat every value, c.txt changes only the
    // flags, d.txt turns the size into NULL and e.png brings one flag back. The folder goes from
    // /r to /s, back to /r for h.gif and to /s again, so a remembered folder id must follow each
    // change. The sizes "12" and 12 read back alike, as do the flags false and 0.
    const std::vector<Row> rows = {
        {"/r/a.jpg", 7, true, "7", "1", "1"},          {"/r/b.jpg", 7, true, "7", "1", "1"},
        {"/r/c.txt", 7, Value(), "7", "NULL", "0"},    {"/r/d.txt", Value(), Value(), "NULL", "NULL", "0"},
        {"/r/e.png", Value(), false, "NULL", "0", "1"}, {"/s/f.txt", "12", false, "12", "0", "0"},
        {"/s/g.txt", 12, 0, "12", "0", "0"},           {"/r/h.gif", 12, 1, "12", "1", "1"},
        {"/s/i.txt", 2.5, 1, "2.5", "1", "0"},         {"/s/j.txt", 2.5, Value(), "2.5", "NULL", "0"}};
    Array batch;
    for (const Row& r : rows) batch.push_back(record(r.path, r.size, r.excluded));
    ASSERT_TRUE(db_->addFilestoDBWithFilePathDetails(batch, kProfile, kOnline));
    EXPECT_EQ(fileCount(), static_cast<long long>(rows.size()));
    for (const Row& r : rows) {
      SCOPED_TRACE(r.path);
      EXPECT_EQ(column(r.path, "FILE_SIZE"), r.storedSize);
      EXPECT_EQ(column(r.path, "EXCLUDED"), r.storedExcluded);
      EXPECT_EQ(column(r.path, "THUMB"), r.thumb);
      // The first two characters of the path plus a slash, in quotes, give the stored folder name:
      // /r/a.jpg becomes '/r/'.
      EXPECT_EQ(column(r.path, "DIRID"),
                scalar(db_->dbPath(), "SELECT DIRID FROM hvfolder WHERE NAME = ?",
                       {std::string("'") + std::string(r.path).substr(0, 2) + "/'"}));
    }
  }
}

TEST_F(BackupSetDBTest, ARowRefusedForAnotherReasonIsTracedWithItsOwnValuesAndTheBatchGoesOn) {
  // A trigger makes one row fail with "string or blob too big" (18) while it runs, or (with a
  // function that does not exist) keeps the statement from being prepared, so every row fails.
  struct Case {
    int kind;
    const char* trigger;
    const char* errorLine;
    std::vector<const char*> stored;
  };
  // By default SQLite limits a value to 1,000,000,000 bytes, so the blob of 2,000,000,000 fails
  // only when the trigger fires, which is for b.png alone. The unknown function is found while the
  // INSERT is compiled together with its trigger, before the WHEN condition can count, so no row
  // is stored. The wording of the error line differs between kinds 1 and 0.
  const std::vector<Case> cases = {
      {1, "SELECT zeroblob(2000000000)", "Main DB InsertRecords Error code - 18 ", {"/t/a.txt", "/t/c.jpg"}},
      {0, "SELECT zeroblob(2000000000)", "Main_DB insertRecords Error code - 18 ", {"/t/a.txt", "/t/c.jpg"}},
      {1, "SELECT no_such_function()", "Main DB InsertRecords Error code - 1 ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trigger) + " kind " + std::to_string(c.kind));
    open(c.kind);
    {
      // Traces of an earlier case could satisfy the checks below, so they are dropped first. The
      // list is shared and is touched only under its mutex here.
      std::lock_guard lock(traceMutex_);
      traces_.clear();
    }
    // The name is compared in its stored form, quotes included; a plain b.png would never match
    // and the trigger would not fire.
    ASSERT_TRUE(exec(db_->dbPath(), std::string("CREATE TRIGGER refuse BEFORE INSERT ON hvfile WHEN NEW.NAME = "
                                                "'''b.png''' BEGIN ") +
                                        c.trigger + "; END"));
    // The call still answers true when a row, or even every row, is refused. Failures show only in
    // the traces and in the row count.
    ASSERT_TRUE(db_->addFilestoDBWithFilePathDetails(
        Array{fileRecord("/t/a.txt", "01-02-2024 10:00:00", 1), fileRecord("/t/b.png", "03-04-2025 11:12:13", 5, true),
              fileRecord("/t/c.jpg", "01-02-2024 10:00:00", 1)},
        kProfile, kOnline));
    EXPECT_EQ(fileCount(), static_cast<long long>(c.stored.size()));
    for (const char* path : c.stored) EXPECT_EQ(column(path, "FILE_SIZE"), "1") << path;
    EXPECT_TRUE(traced(c.errorLine));
    // The trigger is on hvfile only, so the folder row for /t/ is there even in the case where no
    // file row could be stored.
    const std::string dirid = scalar(db_->dbPath(), "SELECT DIRID FROM hvfolder WHERE NAME = '''/t/'''");
    // Three columns follow the size. Kind 0 shows all three blank, as in "5, , , , 1", and kind 1
    // shows one blank and then NA twice, as in "5, , NA, NA, 1".
    const std::string dates = c.kind == 0 ? ", , , " : ", NA, NA, ";
    EXPECT_TRUE(traced("Record values: (" + dirid + ", 'b.png', 03-04-2025 11:12:13, 5, " + dates + "1, " +
                       "Default Backupset_" + kProfile + ", , 1, , , 1)"));
    // The controller is destroyed before its folders are deleted, so that it no longer works on
    // them. The next case then starts without the trigger and rows of this one.
    db_.reset();
    for (const std::string& f : {dedupFolder(), prodFolder()}) std::filesystem::remove_all(f);
  }
}

// Trailing slashes do not count, so /a/b/ has the parent /a and the last part b, and /a// is
// treated like /a. The root is its own parent. A bare x has no parent, while /x has the parent /.
// Folder names always end in exactly one slash inside the quotes.
TEST(DBFileUtilityTest, PathTextsOfFilesAndFolders) {
  struct Case {
    const char* path;
    const char* parent;
    const char* last;
    const char* quotedFile;
    const char* quotedFolder;
  };
  for (const Case& c : {Case{"/a/b/x", "/a/b", "x", "'x'", "'/a/b/x/'"}, Case{"/x", "/", "x", "'x'", "'/x/'"},
                        Case{"/a/b/", "/a", "b", "'b'", "'/a/b/'"}, Case{"/", "/", "", "''", "'/'"},
                        Case{"x", "", "x", "'x'", "'x/'"}, Case{"", "", "", "''", "'/'"},
                        Case{"/a//", "/", "a", "'a'", "'/a/'"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DBFileUtility::parentFolder(c.path), c.parent);
    EXPECT_EQ(DBFileUtility::parentFolderView(c.path), c.parent);
    EXPECT_EQ(DBFileUtility::lastComponent(c.path), c.last);
    EXPECT_EQ(DBFileUtility::quotedFileName(c.path), c.quotedFile);
    EXPECT_EQ(DBFileUtility::quotedFolderName(c.path), c.quotedFolder);
  }
}

// Only the part after the last dot of the last path component counts. So .png alone has no
// extension, the dot in the folder /p.jpg is ignored, and a trailing slash as in /p/a.png/ changes
// nothing. The types psd and tga pass isSupportedImage but not isSupportedImageFile, which is why
// the two have separate columns.
TEST(DBFileUtilityTest, ImageAndVideoExtensionsComparedWithoutCase) {
  struct Case {
    const char* path;
    bool image;      // isSupportedImage
    bool photo;      // isSupportedImageFile, not video
    // isSupportedImageFile with true as its second argument
    bool video;
  };
  for (const Case& c : {Case{"/p/a.JPG", true, true, false}, Case{"/p/a.Jpeg", true, true, false},
                        Case{"/p/a.psd", true, false, false}, Case{"/p/a.MP4", false, false, true},
                        Case{"/p/a.3GPP", false, false, true}, Case{"/p/.png", false, false, false},
                        Case{"/p/a.", false, false, false}, Case{"/p/a.jpgx", false, false, false},
                        Case{"/p/a.tar.gz", false, false, false}, Case{"/p.jpg/file", false, false, false},
                        Case{"/p/a.png/", true, true, false}, Case{"/p/a.averylongextension", false, false, false},
                        Case{"b.tga", true, false, false}, Case{"/", false, false, false}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DBFileUtility::isSupportedImage(c.path), c.image);
    EXPECT_EQ(DBFileUtility::isSupportedImageFile(c.path, false), c.photo);
    EXPECT_EQ(DBFileUtility::isSupportedImageFile(c.path, true), c.video);
  }
}

// Kind 0 differs from kind 1 in two ways checked here: a newer time does not mark an existing row
// again, and a file directly in the root is skipped until the root folder row has been added. The
// skipped file does not make the batch fail.
TEST_F(BackupSetDBTest, MachineNameAccountsNeverMarkExistingRowsAndNeedTheirRootRow) {
  open(0, false);
  ASSERT_TRUE(db_->addFilestoDBWithFilePathDetails(Array{fileRecord("/top.txt"), fileRecord("/d/e.txt")}, kProfile, kOnline));
  EXPECT_EQ(fileCount(), 1);  // no root row yet: the file in "/" is skipped
  EXPECT_TRUE(traced("insertRecords no folder row for path-/top.txt"));
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT MPC_NAME FROM hvfolder WHERE NAME = '''/d/'''"), services_->mpc);
  // The root row is written to the cleanup database as well, which the last check of this part
  // reads.
  db_->addRootToQarnUserFolderforProfileName(kProfile, kOnline);
  ASSERT_TRUE(db_->addFilestoDBWithFilePathDetails(Array{fileRecord("/top.txt")}, kProfile, kOnline));
  EXPECT_EQ(fileCount(), 2);
  EXPECT_EQ(scalar(db_->cleanupDBPath(), "SELECT MPC_NAME FROM hvfolder WHERE NAME = '''/'''"), services_->mpc);

  // With the mark cleared, a far later time would set it again for kind 1. Here it must stay 0.
  setColumns("/d/e.txt", "BACKUP_STATUS = 0");
  ASSERT_TRUE(db_->addFilestoDBWithFilePathDetails(Array{fileRecord("/d/e.txt", "12-31-2030 00:00:00")}, kProfile, kOnline));
  EXPECT_EQ(column("/d/e.txt", "BACKUP_STATUS"), "0");
  EXPECT_EQ(column("/d/e.txt", "BKSET_LMD"), "");
}

// A reset renames hvfile to hvfile_old plus a number and goes on with a new, empty hvfile. A
// suffix already taken must be passed over, or the rename would fail on the existing name.
TEST_F(BackupSetDBTest, FastResetSurvivesALeftoverRenamedTableAndOldTablesAreDropped) {
  open(1);
  addFiles({"/data/a.txt", "/data/b.txt"});
  // A renamed table left by an earlier process under the first suffix.
  ASSERT_TRUE(exec(db_->dbPath(), "CREATE TABLE hvfile_old0 (x)"));
  ASSERT_TRUE(db_->deleteAllRecordsforProfileName(kProfile, kOnline));
  EXPECT_EQ(fileCount(), 0);
  addFiles({"/data/c.txt"});
  ASSERT_TRUE(db_->deleteAllRecordsforProfileName(kProfile, kOnline));
  EXPECT_EQ(fileCount(), 0);
  // Three tables: the leftover hvfile_old0 and one for each of the two resets.
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'hvfile_old%'"), "3");
  // Folder rows survive the reset.
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvfolder WHERE NAME = '''/data/'''"), "1");

  // The drop runs as queued work, so the count is only meaningful after the queue has finished.
  db_->deleteOldTables();
  db_->waitUntilQueuedWorkFinished();
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'hvfile_old%'"), "0");
  // Index names are unique within an SQLite database and a renamed table keeps its indexes. The
  // name must therefore belong to the current hvfile again, not to one of the renamed tables.
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT tbl_name FROM sqlite_master WHERE name = 'hvfile_indx'"), "hvfile");
}

// Giving up the replacement puts the renamed table back as hvfile and discards rows added since
// the reset. Before any reset there is nothing to put back, and the answer is false.
TEST_F(BackupSetDBTest, AnEmptiedCatalogueComesBackWholeWhenItsReplacementIsGivenUp) {
  open(1);
  EXPECT_FALSE(db_->restoreLastOldFileTable());
  addFiles({"/data/it's one", "/data/two]"});
  // A table an earlier process left under the first suffix is not the one renamed now.
  ASSERT_TRUE(exec(db_->dbPath(), "CREATE TABLE hvfile_old0 (x)"));
  ASSERT_TRUE(db_->deleteAllRecordsforProfileName(kProfile, kOnline));
  addFiles({"/data/partial"});
  ASSERT_TRUE(db_->restoreLastOldFileTable());
  EXPECT_EQ(fileCount(), 2);
  // Counting instead of reading a column gives a definite 1 or 0, also for a path that has no row.
  EXPECT_EQ(column("/data/it's one", "count(*)"), "1");
  EXPECT_EQ(column("/data/partial", "count(*)"), "0");
  // Only the leftover hvfile_old0 remains, since the table renamed by this reset has become hvfile
  // again.
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM sqlite_master WHERE name LIKE 'hvfile_old%'"), "1");
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT tbl_name FROM sqlite_master WHERE name = 'hvfile_indx'"), "hvfile");
  // The restored table takes new rows as before.
  addFiles({"/data/three"});
  EXPECT_EQ(fileCount(), 3);
}

// Six paths are recorded and two of them, one and deep/two, lie below /a/b, so four remain. The
// siblings share the prefix /a/b, and two of them contain _ or %, which are wildcards in LIKE. The
// row for a file named /a/b also stays.
TEST_F(BackupSetDBTest, DeletingAFolderTouchesNoSibling) {
  open(1);
  const std::string base = keys_->path("tree");
  // The folders must exist on disk, because deletion looks there to decide whether a path is a
  // folder or a file. The files themselves are only recorded, never created, so the rmdir below
  // finds an empty folder.
  for (const char* d : {"/a/b/deep", "/a/bc", "/a/b_x", "/a/b%"}) platform::fileio::createDirectories(base + d, 0700);
  addFiles({base + "/a/b/one", base + "/a/b/deep/two", base + "/a/bc/three", base + "/a/b_x/four",
            base + "/a/b%/five", base + "/a/b"});
  ASSERT_TRUE(db_->deleteRecordswithFilePaths({base + "/a/b"}, kProfile, kOnline));
  EXPECT_EQ(fileCount(), 4);
  for (const char* kept : {"/a/bc/three", "/a/b_x/four", "/a/b%/five", "/a/b"}) {
    EXPECT_EQ(column(base + kept, "count(*)"), "1") << kept;
  }
  // A folder gone from disk is taken for a file of that name: the rows below it stay.
  ::rmdir((base + "/a/bc").c_str());
  db_->deleteRecordswithFilePaths({base + "/a/bc"}, kProfile, kOnline);
  EXPECT_EQ(column(base + "/a/bc/three", "count(*)"), "1");
  EXPECT_FALSE(db_->deleteRecordswithFilePaths({}, kProfile, kOnline));
}

// Of 4002 files one is excluded, which leaves 4001: a page of 4000 and a page of one. For another
// backup type all 4001 fit on one page, and with the two extra keys that makes 4003.
TEST_F(BackupSetDBTest, UploadPagesBreakAt4000AndUseTheRowsBackupSet) {
  open(1);
  std::vector<std::string> paths;
  for (int i = 0; i < 4002; ++i) paths.push_back("/p/f" + std::to_string(i));
  addFiles(paths, 7);
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'h'"));
  setColumns("/p/f5", "EXCLUDED = 1");
  auto first = db_->fetchFilesFromDBwithOffSet(0, kProfile, kOnline);
  EXPECT_EQ(first.size(), 4002u);  // 4000 files, ROW_ID and TOTAL_FILE_SIZE
  EXPECT_EQ(first["TOTAL_FILE_SIZE"].asInt(), 4000 * 7);
  EXPECT_FALSE(first.contains("/p/f5"));
  // The ROW_ID of a page is the starting point for the next one.
  auto second = db_->fetchFilesFromDBwithOffSet(static_cast<std::uint64_t>(first["ROW_ID"].asInt()), kProfile, kOnline);
  EXPECT_EQ(second.size(), 3u);  // one file, ROW_ID and TOTAL_FILE_SIZE
  EXPECT_TRUE(second.contains("/p/f4001"));
  EXPECT_EQ(second["/p/f4001"]["FILE_PATH"].asString(), "/p/f4001");
  // Past the last row the answer is entirely empty, without ROW_ID or TOTAL_FILE_SIZE, so a caller
  // can stop on size 0.
  auto none = db_->fetchFilesFromDBwithOffSet(static_cast<std::uint64_t>(second["ROW_ID"].asInt()), kProfile, kOnline);
  EXPECT_EQ(none.size(), 0u);
  // Other types read the same rows, 5000 to a page.
  EXPECT_EQ(db_->fetchFilesFromDBwithOffSet(0, kProfile, "Local").size(), 4003u);
}

// Covers a quote, LIKE wildcards, a line feed, bytes that are not valid UTF-8 and text that would
// end the statement if it were pasted into the SQL. Each must come back byte for byte.
TEST_F(BackupSetDBTest, PathsWithQuotesAndOddBytesAreStoredAsGiven) {
  open(1);
  const std::vector<std::string> odd = {"/q/it's.txt", "/q/100%_x", "/q/line\nfeed", std::string("/q/\xff\xfe.bin"),
                                        "/q/'); DROP TABLE hvfile; --"};
  addFiles(odd);
  EXPECT_EQ(fileCount(), static_cast<long long>(odd.size()));
  auto page = db_->fetchFilesFromDBForCheckSumCalculationWithOffSet(0, kProfile, kOnline, false);
  // The page holds one more element after the paths, and the paths come in the order in which they
  // were added.
  ASSERT_EQ(page.size(), odd.size() + 1);
  for (std::size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(page[i].asString(), odd[i]);
}

TEST_F(BackupSetDBTest, MachineNameCatalogueKeepsOneRowPerFolderWithoutComputerName) {
  // Kind 3 opens the machine-name schema, whose UNIQUE(NAME, MPC_NAME) lets rows without a
  // computer-folder name repeat: a folder chain must stop at the first folder already there.
  open(3);
  addFiles({"/a/w"});
  // Needs a new row for /a/c/, but its parent /a/ is already there and must not be added again.
  addFiles({"/a/c/y"});
  addFiles({"/a/w"});  // the next walk finds the same file again
  EXPECT_EQ(fileCount(), 2);
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvfolder WHERE NAME = '''/a/'''"), "1");
  // The folder helper of the status writer and the merges follows the same rule.
  EXPECT_TRUE(db_->updateStatusinDBForFilePaths({"/a/d/q"}, kProfile, kOnline, true));
  // No file row exists for /a/d/q, yet the status update creates the missing folder /a/d/ and
  // still answers true.
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvfolder WHERE NAME = '''/a/'''"), "1");
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvfolder WHERE NAME = '''/a/d/'''"), "1");
}

}  // namespace
