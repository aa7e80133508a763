/*
 * Drives the change-capture side of DataBaseController against real test databases and checks the
 * resulting rows with plain SQL. Changes built by one helper are either parked in cdp_temp during
 * a backup or merged straight into hvfile and hvfolder, by numeric update type, as a list of typed
 * entries or through the dedup merges. Each test calls open() before it touches db_, then seeds
 * rows with addFiles and reads them back by path. Merges report through a callback, so the tests
 * wait on a promise before they look at the tables. The last two tests cover the row-id paging,
 * existence lookups and CDP_CONSIDERED flags that work on the same rows.
 */
#include <gtest/gtest.h>

#include <set>

#include <future>

#include "testing/backupset_db/BackupSetTestSupport.h"
#include "backupset_db/DBFileUtility.h"

namespace {

using namespace bsdbtest;

// Builds one change record in the shape the capture and merge calls read. newPath and LMD are left
// out altogether when empty, so a record without a rename target has no such key.
Value change(const std::string& type, const std::string& path, const std::string& newPath = "", bool folder = false,
             const std::string& lmd = "03-03-2024 03:03:03", long long size = 42) {
  Value v = Value::dictionary({{"Type", type}, {"filePath", path}, {"isFolder", folder}, {"isExcluded", false}});
  if (!newPath.empty()) v.set("newPath", newPath);
  if (!lmd.empty()) v.set("LMD", lmd);
  v.set("fileSize", size);
  return v;
}

std::vector<std::vector<std::string>> parked(DataBaseController& db) {
  return BackupSetDBTest::rows(db.cdpDbPath(), "SELECT FILE_PATH, UPDATED_NAME, UPDATE_TYPE FROM cdp_temp ORDER BY FILE_PATH");
}

// Runs a not-waited merge and waits for its outcome.
bool merged(DataBaseController& db, int type, const Array& records) {
  // The callback holds a reference to this local promise, which stays valid because get() blocks
  // until the value is set. The merge must therefore call back exactly once: with no call the test
  // hangs, and a second set_value would throw.
  std::promise<bool> p;
  db.mergeCdpChangesIntoDbWithUpdateType(type, records, kProfile, kOnline, [&](bool ok) { p.set_value(ok); });
  return p.get_future().get();
}

// Nine changes go in and four rows come out, since later changes to a path fold into its parked
// row. The numbers expected in UPDATE_TYPE are 0 for creation, 1 for rename, 3 for changed content
// and 4 for delete.
TEST_F(BackupSetDBTest, CaptureParksTheLastChangeOfEachPath) {
  open(1);
  Array batch{change("Creation", "/d/folder", "", true),          // folders are not parked for creation
              change("Rename", "/d/old", "/d/new", true),          // folder form
              change("Rename", "/d/old", "/d/newer", true),        // the second rename replaces the name
              change("Creation", "/d/f.txt"), change("Content_Modified", "/d/f.txt"),
              change("Creation", "/d/tmp.txt"), change("Rename", "/d/tmp.txt", "/d/kept.txt"),
              change("Content_Modified", "/d/gone.txt"), change("Delete", "/d/gone.txt")};
  EXPECT_TRUE(db_->updateCDPChangesDuringBackupWithDetails(batch, kProfile, kOnline));
  // Parked paths are stored inside single quotes, and a folder path also gets a trailing slash, so
  // /d/old is expected as '/d/old/'.
  EXPECT_EQ(parked(*db_), (std::vector<std::vector<std::string>>{
                              {"'/d/f.txt'", "", "3"},
                              {"'/d/gone.txt'", "", "4"},
                              // a file created and renamed during the run is parked as a creation
                              {"'/d/kept.txt'", "", "0"},
                              {"'/d/old/'", "'/d/newer/'", "1"}}));
  Value noType = Value::dictionary({{"filePath", "/x"}});
  EXPECT_FALSE(db_->updateCDPChangesDuringBackupWithDetails(Array{noType}, kProfile, kOnline));

  // Reading back removes the quotes again and turns the LMD text into a date, while the size stays
  // a number.
  auto creations = db_->fetchCdp_tempDataForUpdateType(0, kProfile, kOnline);
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0]["PATH"].asString(), "/d/kept.txt");
  EXPECT_EQ(creations[0]["SIZE"].asInt(), 42);
  EXPECT_EQ(creations[0]["LMD"].asDate(), DBFileUtility::lmdDate("03-03-2024 03:03:03"));
  auto deletes = db_->fetchCdp_tempDataForUpdateType(4, kProfile, kOnline);
  ASSERT_EQ(deletes.size(), 1u);
  // Deletes come back with date zero, although the change that was parked carried an LMD.
  EXPECT_EQ(deletes[0]["LMD"].asDate(), platform::Date{0});

  // Accounts without a change database park nothing.
  open(0, false);
  EXPECT_FALSE(db_->updateCDPChangesDuringBackupWithDetails(batch, kProfile, kOnline));
  EXPECT_TRUE(db_->fetchCdp_tempDataForUpdateType(0, kProfile, kOnline).empty());
}

TEST_F(BackupSetDBTest, FolderRenameMovesFilesOfEveryFolderBelow) {
  open(2);
  addFiles({"/a/one", "/a/c/two", "/a/x/a/three", "/ab/four"});
  // Known values are set first so that the merge's effect shows: moved files must lose the
  // checksum and be marked for backup, and untouched ones must keep 'h'.
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'h', BACKUP_STATUS = 0"));
  ASSERT_TRUE(merged(*db_, 1, Array{change("Rename", "/a", "/b", true)}));
  EXPECT_EQ(column("/b/one", "HASH_VALUE || BACKUP_STATUS"), "1");
  EXPECT_EQ(column("/b/c/two", "count(*)"), "1");
  EXPECT_EQ(column("/b/x/a/three", "count(*)"), "1");  // only the leading folder is replaced
  // /ab starts with the same characters as /a but is a different folder, so a bare prefix match
  // would wrongly move this file.
  EXPECT_EQ(column("/ab/four", "HASH_VALUE"), "h");
  EXPECT_EQ(column("/a/one", "count(*)"), "0");
  // The merge moves file rows to new folder rows and leaves the old folder rows in place. The
  // tripled quotes are SQL escaping for a name stored with its own quotes.
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvfolder WHERE NAME IN ('''/a/''', '''/a/c/''')"), "2");
}

TEST_F(BackupSetDBTest, FileRenamesAndMoves) {
  open(2);
  addFiles({"/r/x", "/r/y", "/r/m", "/r/n", "/t/keep"});
  // x -> y where y exists: one row y, marked for backup with the change's time and size.
  ASSERT_TRUE(merged(*db_, 1, Array{change("Rename", "/r/x", "/r/y")}));
  EXPECT_EQ(column("/r/x", "count(*)"), "0");
  EXPECT_EQ(column("/r/y", "FILE_LMD || '|' || FILE_SIZE || '|' || BACKUP_STATUS"), "03-03-2024 03:03:03|42|1");
  // A move keeps the row; a move that also renames keeps it under the new name.
  ASSERT_TRUE(merged(*db_, 2, Array{change("Parent_Rename", "/r/m", "/t/m"), change("Parent_Rename", "/r/n", "/t/n2")}));
  EXPECT_EQ(column("/t/m", "count(*)"), "1");
  EXPECT_EQ(column("/t/n2", "count(*)"), "1");
  EXPECT_EQ(column("/r/n", "count(*)"), "0");
}

TEST_F(BackupSetDBTest, FolderDeleteStopsAtSiblingsAndListMergeSkipsUnknownTypes) {
  open(2);
  addFiles({"/a/one", "/a/b/two", "/ab/three", "/a_/four"});
  // Type 7 is not a known update type, so its delete of /ab must be passed over without failing
  // the batch. The type 4 entry after it still runs and removes the two files below /a, leaving
  // two of four.
  Array entries{Value::dictionary({{"type", 7}, {"data", change("Delete", "/ab", "", true)}}),
                Value::dictionary({{"type", 4}, {"data", change("Delete", "/a", "", true)}})};
  std::promise<bool> p;
  db_->mergeCdpChangesIntoMainDbForFileDetails(entries, kProfile, kOnline, [&](bool ok) { p.set_value(ok); });
  EXPECT_TRUE(p.get_future().get());
  EXPECT_EQ(fileCount(), 2);
  EXPECT_EQ(column("/ab/three", "count(*)"), "1");
  EXPECT_EQ(column("/a_/four", "count(*)"), "1");
}

TEST_F(BackupSetDBTest, AFailedMergeKeepsTheParkedChanges) {
  open(2);
  addFiles({"/f/a.txt"});
  ASSERT_TRUE(db_->updateCDPChangesDuringBackupWithDetails(Array{change("Content_Modified", "/f/a.txt")}, kProfile, kOnline));
  auto records = Array{change("Content_Modified", "/f/a.txt")};
  // Hiding the table makes the merge's statements fail inside SQLite, which gives a repeatable
  // failure. Renaming it back lets the very same records succeed, and only then is the parked row
  // gone.
  ASSERT_TRUE(exec(db_->dbPath(), "ALTER TABLE hvfile RENAME TO hvfile_hidden"));
  EXPECT_FALSE(merged(*db_, 3, records));
  EXPECT_EQ(parked(*db_).size(), 1u);
  EXPECT_TRUE(traced("mergeCdpChangesIntoDbWithUpdateType type 3 failed, parked changes kept"));
  ASSERT_TRUE(exec(db_->dbPath(), "ALTER TABLE hvfile_hidden RENAME TO hvfile"));
  EXPECT_TRUE(merged(*db_, 3, records));
  EXPECT_TRUE(parked(*db_).empty());
  EXPECT_EQ(column("/f/a.txt", "FILE_SIZE"), "42");

  EXPECT_TRUE(db_->removeCdpAllTempRecordsForProfileName(kProfile, kOnline));
  EXPECT_TRUE(traced("kCreateCdpTempQuery stops"));
}

TEST_F(BackupSetDBTest, DedupMergesKeepTheChecksumAndHonourTheStopFlag) {
  open(1);
  addFiles({"/g/a", "/g/sub/b"});
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'h', BACKUP_STATUS = 0"));
  // With the stop flag up the merge must return false and leave /g/a where it was. The flag has to
  // be lowered again before the next merge.
  db_->setShouldStopDBOperation(true);
  EXPECT_FALSE(db_->mergeDedupCDPRenamingChangesforFileDetails(Array{change("Rename", "/g", "/h", true)}, kProfile, kOnline));
  db_->setShouldStopDBOperation(false);
  EXPECT_EQ(column("/g/a", "count(*)"), "1");
  EXPECT_TRUE(db_->mergeDedupCDPRenamingChangesforFileDetails(Array{change("Rename", "/g", "/h", true)}, kProfile, kOnline));
  // Reads as checksum 'h', BACKUP_STATUS 1 and CDP_CONSIDERED 1. Unlike the plain rename merge,
  // the dedup one keeps the checksum and flags the row as changed.
  EXPECT_EQ(column("/h/a", "HASH_VALUE || BACKUP_STATUS || CDP_CONSIDERED"), "h11");
  EXPECT_EQ(column("/h/sub/b", "HASH_VALUE || CDP_CONSIDERED"), "h1");
  EXPECT_TRUE(db_->mergeDedupCdpParentRenamingChangesforFileDetails(Array{change("Parent_Rename", "/h/a", "/k/a")}, kProfile, kOnline));
  EXPECT_EQ(column("/k/a", "HASH_VALUE"), "h");
  EXPECT_TRUE(db_->mergeDedupCDPDeleteChangesforFileDetails(Array{change("Delete", "/k/a")}, kProfile, kOnline));
  EXPECT_EQ(fileCount(), 1);
  EXPECT_FALSE(db_->mergeDedupCDPDeleteChangesforFileDetails(Array{}, kProfile, kOnline));
}

TEST_F(BackupSetDBTest, ExclusionPagesFollowRowIdsSoChangesBetweenPagesSkipNothing) {
  open(1);
  std::vector<std::string> files;
  // 5003 files are three more than one page of 5000, so the second page starts with a known
  // remainder.
  for (int i = 0; i < 5003; ++i) files.push_back("/p/f" + std::to_string(i));
  addFiles(files);
  std::int64_t last = 0;
  const Value first = db_->fetchFilesFromDBForCDPExclude(0, kProfile, kOnline, "/p", last);
  ASSERT_EQ(first.size(), 5000u);
  // Between pages three files of the first page go and one new file comes.
  ASSERT_TRUE(exec(db_->dbPath(), "DELETE FROM hvfile WHERE rowid IN (SELECT rowid FROM hvfile ORDER BY rowid LIMIT 3)"));
  addFiles({"/p/new"});
  const Value second = db_->fetchFilesFromDBForCDPExclude(last, kProfile, kOnline, "/p", last);
  std::set<std::string> seen;
  for (const auto& [path, excluded] : second.asDictionary()) seen.insert(path);
  EXPECT_EQ(seen, (std::set<std::string>{"/p/f5000", "/p/f5001", "/p/f5002", "/p/new"}));
  for (const auto& path : seen) EXPECT_FALSE(first.contains(path)) << path;
  EXPECT_EQ(db_->fetchFilesFromDBForCDPExclude(last, kProfile, kOnline, "/p", last).size(), 0u);
}

TEST_F(BackupSetDBTest, ProtectionLookupsAndFlags) {
  open(1);
  addFiles({"/a/x", "/a/b/y", "/ab/z", "/root.txt"});
  setColumns("/a/b/y", "EXCLUDED = 1");
  std::int64_t last = 0;
  auto page = db_->fetchFilesFromDBForCDPExclude(0, kProfile, kOnline, "/a", last);
  EXPECT_EQ(page.size(), 2u);
  EXPECT_EQ(page["/a/b/y"].asInt(), 1);
  EXPECT_FALSE(page.contains("/ab/z"));
  EXPECT_EQ(db_->fetchFilesFromDBForCDPExclude(last, kProfile, kOnline, "/a", last).size(), 0u);

  EXPECT_TRUE(db_->checkIfFileExistsByName("/root.txt", kProfile, kOnline));
  EXPECT_FALSE(db_->checkIfFileExistsByName("/nofolder/q", kProfile, kOnline));
  // A lookup must not write: asking for a file in an unknown folder may not leave a folder row
  // behind.
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvfolder WHERE NAME = '''/nofolder/'''"), "0");
  EXPECT_FALSE(db_->checkIfFileExistsByName("", kProfile, kOnline));

  // Up to 1,048,576 bytes time and size count too; above, checksum and seek ids only.
  for (long long size : {1048576LL, 1048577LL}) {
    setColumns("/a/x", "HASH_VALUE = 'h', SEEK_ID = 's', FULLPATHSEEK_ID = 'f', FILE_SIZE = ?", {size});
    Value record = Value::dictionary({{"CHECKSUM_FILENAME", "/a/x"}, {"CHECKSUM_VALUE", "h"},
                                      {"CHECKSUM_FILESEEKID", "s"}, {"CHECKSUM_FULLPATHSEEKID", "f"},
                                      {"CHECKSUM_FILELMD", "09-09-2029 09:09:09"}, {"CHECKSUM_FILESIZE", size}});
    // The record's time differs from the row's on purpose. At 1048576 bytes that difference makes
    // the answer false; at 1048577 it is ignored and the answer is true.
    EXPECT_EQ(db_->checkIfFileWithSameDataExists(record, kProfile, kOnline), size > 1048576) << size;
    EXPECT_TRUE(db_->checkIfFileExists(record, kProfile, kOnline));
  }

  EXPECT_FALSE(db_->checkCDPChangesAvailablity(kProfile, kOnline));
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET CDP_CONSIDERED = 1"));
  setColumns("/ab/z", "HASH_VALUE = 'q', BACKUP_STATUS = 1");
  setColumns("/root.txt", "BACKUP_STATUS = 0");
  EXPECT_TRUE(db_->checkCDPChangesAvailablity(kProfile, kOnline));
  EXPECT_TRUE(db_->resetCDPConsideredState(kProfile, kOnline));
  // The flag survives the reset only where a checksum is set and the file still waits for backup.
  // /root.txt has status 0 and /a/b/y has no checksum, so both are cleared.
  EXPECT_EQ(column("/ab/z", "CDP_CONSIDERED"), "1");
  EXPECT_EQ(column("/root.txt", "CDP_CONSIDERED"), "0");
  EXPECT_EQ(column("/a/b/y", "CDP_CONSIDERED"), "0");  // no checksum yet
}

}  // namespace
