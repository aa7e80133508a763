/*
 * Checks how DataBaseController changes and reports file status, exclusion and checksum state,
 * using real database files. A test opens an account kind, adds rows with addFiles, forces a
 * starting state by direct SQL, makes the call and reads the columns back by path. The services_
 * object stays adjustable in mid-test: the controller's next call follows a changed kind or
 * computer name without being reopened. Results of queued work may be read only after
 * waitUntilQueuedWorkFinished.
 */
#include <gtest/gtest.h>

#include "testing/backupset_db/BackupSetTestSupport.h"

namespace {

using namespace bsdbtest;

TEST_F(BackupSetDBTest, BackedUpStatusGoesToTheCleanupCatalogueAndKind1ClearsItsFlags) {
  open(1);
  addFiles({"/s/a.txt", "/s/b.txt"});
  // Both flags are raised first, so the 000 expected below can only come from the call;
  // BACKUP_STATUS itself starts at 1.
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET CONSIDERED = 1, LINK_CONSIDERED = 1"));
  EXPECT_TRUE(db_->updateStatusinDBForFilePaths({"/s/a.txt"}, kProfile, kOnline, false));
  EXPECT_EQ(column("/s/a.txt", "BACKUP_STATUS || CONSIDERED || LINK_CONSIDERED"), "000");
  EXPECT_EQ(rows(db_->cleanupDBPath(), "SELECT NAME, BACKUP_STATUS, BKSET_LMD FROM hvfile_cleanup"),
            (std::vector<std::vector<std::string>>{{"'a.txt'", "0", "NA"}}));
  // With true as the last argument no cleanup row is added, so the count stays at the one row
  // a.txt left.
  EXPECT_TRUE(db_->updateStatusinDBForFilePaths({"/s/b.txt"}, kProfile, kOnline, true));
  EXPECT_EQ(scalar(db_->cleanupDBPath(), "SELECT count(*) FROM hvfile_cleanup"), "1");

  // For kind 2 the same call still sets BACKUP_STATUS to 0 but leaves both flags raised, hence 011
  // rather than 000.
  services_->kind = 2;
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET CONSIDERED = 1, LINK_CONSIDERED = 1"));
  EXPECT_TRUE(db_->updateStatusinDBForFilePaths({"/s/b.txt"}, kProfile, kOnline, false));
  EXPECT_EQ(column("/s/b.txt", "BACKUP_STATUS || CONSIDERED || LINK_CONSIDERED"), "011");
  EXPECT_TRUE(db_->updateStatusinDBForFilePaths({}, kProfile, kOnline, false));
}

TEST_F(BackupSetDBTest, MachineNameStatusSkipsFoldersOfAnotherComputer) {
  open(0, false);
  addFiles({"/m/a.txt"});
  // The rows were stored under the earlier computer name. Under another name the folder does not
  // match, yet the call still answers true.
  services_->mpc = "OtherMac";
  EXPECT_TRUE(db_->updateStatusinDBForFilePaths({"/m/a.txt"}, kProfile, kOnline, false));
  EXPECT_EQ(column("/m/a.txt", "BACKUP_STATUS"), "1");
  services_->mpc = "MacBookPro";
  EXPECT_TRUE(db_->updateStatusinDBForFilePaths({"/m/a.txt"}, kProfile, kOnline, false));
  EXPECT_EQ(column("/m/a.txt", "BACKUP_STATUS"), "0");
}

TEST_F(BackupSetDBTest, CacheTwinsWorkOnTheCacheOnlyWhenItIsOpen) {
  open(1);
  addFiles({"/c/a.txt", "/c/d/b.txt"});
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET BACKUP_STATUS = 0"));
  // With no cache the three calls answer true and do nothing. A 1 in the main database would show
  // that one of them had written there instead.
  db_->removeCacheDB();
  EXPECT_TRUE(db_->updateStatusinCacheDBForFilePaths({"/c/a.txt"}, kProfile, kOnline, true));
  EXPECT_TRUE(db_->resetBackupStatusForAllFilesInCacheDBHvfileForProfile(kProfile, kOnline));
  EXPECT_TRUE(db_->updateBackupStatusInCacheDBHvfileForFolderPaths({"/c/"}, kProfile, kOnline));
  EXPECT_EQ(column("/c/a.txt", "BACKUP_STATUS"), "0");

  db_->copyMainDBToCacheDB();
  const std::string cache = db_->dbPath_Prev();
  EXPECT_TRUE(db_->updateStatusinCacheDBForFilePaths({"/c/a.txt"}, kProfile, kOnline, true));
  EXPECT_EQ(scalar(cache, "SELECT BACKUP_STATUS FROM hvfile WHERE NAME = '''a.txt'''"), "1");
  EXPECT_EQ(column("/c/a.txt", "BACKUP_STATUS"), "0");  // the main database is not touched
  // Only the file under /c/d/ is meant; a folder that matches no row, as /none/ below, still
  // counts as success.
  EXPECT_TRUE(db_->updateBackupStatusInCacheDBHvfileForFolderPaths({"/c/d/"}, kProfile, kOnline));
  EXPECT_EQ(scalar(cache, "SELECT BACKUP_STATUS FROM hvfile WHERE NAME = '''b.txt'''"), "1");
  EXPECT_TRUE(db_->updateBackupStatusInCacheDBHvfileForFolderPaths({"/none/"}, kProfile, kOnline));
}

TEST_F(BackupSetDBTest, ExclusionIsWrittenLaterAndTheCallAnswersNo) {
  open(1);
  addFiles({"/e/a.txt", "/e/b.txt", "/top"});
  Value states = Value::dictionary({{"/e/a.txt", 1}, {"/top", 1}, {"", 1}});
  EXPECT_FALSE(db_->updateExcludeStateinDBForFilePaths(states, kProfile, kOnline));
  // The false answer above does not mean failure: the write is only queued, so it must be drained
  // before the columns are read.
  db_->waitUntilQueuedWorkFinished();
  EXPECT_EQ(column("/e/a.txt", "EXCLUDED"), "1");
  EXPECT_EQ(column("/top", "EXCLUDED"), "1");
  EXPECT_EQ(column("/e/b.txt", "EXCLUDED"), "0");
}

TEST_F(BackupSetDBTest, ChecksumCountAndDiagnosticListings) {
  open(1);
  addFiles({"/k/na", "/k/considered", "/k/empty", "/k/done"});
  setColumns("/k/na", "HASH_VALUE = 'NA', CONSIDERED = 1");
  setColumns("/k/considered", "HASH_VALUE = 'abc', CONSIDERED = 1");
  setColumns("/k/done", "HASH_VALUE = 'def'");
  EXPECT_EQ(db_->getChecksumTotalFileCountForProfile(kProfile, kOnline), 2);
  // This listing leaves out 'done' because it has a hash, while the next one includes it. Rows
  // with CONSIDERED = 1 appear in neither.
  EXPECT_EQ(db_->getDetailsOfFilesForDedupUser(kProfile, kOnline),
            "Unexpected Error For Files ::\nName: 'empty' Hash_Value:  Consider: 0 Backup_Stasus: 1\n\n");
  EXPECT_EQ(db_->getDetailsOfFiles(kProfile, kOnline),
            "Unexpected Error For Files :: Name: 'empty'Hash_Value: Consider: 0Backup_Stasus: 1\n"
            "Name: 'done'Hash_Value: defConsider: 0Backup_Stasus: 1\n\n");
}

}  // namespace
