#include <gtest/gtest.h>

#include "testing/backupset_db/BackupSetTestSupport.h"

namespace {

using namespace bsdbtest;

TEST_F(BackupSetDBTest, MasterPagesGroupByChecksum) {
  open(1);
  addFiles({"/m/one", "/m/two", "/m/synced", "/m/na", "/m/co:lon", "/m/do$llar", "/m/unique", "/m/nohash"});
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'dup' WHERE NAME != '''nohash'''"));
  setColumns("/m/synced", "BACKUP_STATUS = 0");
  setColumns("/m/na", "HASH_VALUE = 'NA'");
  setColumns("/m/unique", "HASH_VALUE = 'u', CDP_CONSIDERED = 1");
  auto page = db_->fetchRecordsFromMasterDB(0, kProfile, kOnline, 0, 0, false);
  EXPECT_EQ(page["TOTAL_FILE_COUNT"].asInt(), 7);
  EXPECT_EQ(page["TOTAL_FILE_SIZE"].asInt(), 700);
  EXPECT_EQ(page["uniqueRecords"]["dup"]["FILE_PATH"].asString(), "/m/one");
  EXPECT_EQ(page["uniqueRecords"]["dup"]["CHECKSUM_FOLDERSEEKID"].asString(), "NA");
  ASSERT_EQ(page["duplicaterecords"]["dup"].size(), 1u);
  EXPECT_EQ(page["duplicaterecords"]["dup"].at(0)["FILE_PATH"].asString(), "/m/two");
  EXPECT_EQ(page["recordsWithNAChecksum"].size(), 3u);
  EXPECT_EQ(page["SYNC_TOTAL_FILE_COUNT"].size(), 1u);
  EXPECT_EQ(page["ROW_ID"].asInt(), 7);

  auto cdp = db_->fetchRecordsFromMasterDB(0, kProfile, kOnline, 0, 2, true);
  EXPECT_EQ(cdp["TOTAL_FILE_COUNT"].asInt(), 1);
  EXPECT_EQ(db_->fetchRecordsFromMasterDB(0, kProfile, kOnline, 1, 2, true)["TOTAL_FILE_COUNT"].asInt(), 6);
  auto empty = db_->fetchRecordsFromMasterDB(100, kProfile, kOnline, 0, 0, false);
  EXPECT_EQ(empty, Value::dictionary({{"TOTAL_FILE_COUNT", 0}, {"ROW_ID", 100}}));

  // Pending and missed pages group everything by checksum text and skip link-considered rows.
  ASSERT_TRUE(db_->updateLinkConsideredForSeekIds({"F2"}, 1));
  setColumns("/m/two", "FULLPATHSEEK_ID = 'F2', LINK_CONSIDERED = 0");
  ASSERT_TRUE(db_->updateLinkConsideredForSeekIds({"F2"}, 1));
  auto pending = db_->fetchPendingRecordsFromMasterDB(0, kProfile, kOnline, 0, 0);
  EXPECT_EQ(pending["TOTAL_FILE_COUNT"].asInt(), 5);
  EXPECT_EQ(pending["duplicaterecords"]["NA"].size(), 1u);
  EXPECT_EQ(pending["duplicaterecords"]["dup"].size(), 3u);
  auto missed = db_->fetchMissedRecordsFromMasterDB(0, 4, kProfile, kOnline, 0, 0);
  EXPECT_EQ(missed["TOTAL_FILE_COUNT"].asInt(), 2);  // rows 1 and 4
  EXPECT_TRUE(DataBaseController::containsLinkUnSupportedChars("a$b"));
  EXPECT_FALSE(DataBaseController::containsLinkUnSupportedChars("/plain"));
}

TEST_F(BackupSetDBTest, SecondMatchingFileAvoidsTheFailedOnes) {
  open(1);
  addFiles({"/s/a", "/s/b", "/s/c", "/s/d"});
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'X', FULLPATHSEEK_ID = NAME"));
  setColumns("/s/d", "HASH_VALUE = 'Y'");
  setColumns("/s/b", "LINK_CONSIDERED = 1");
  auto r = db_->fetchSecondMatchinFileFromMainDBWithChecksums({"X", "Y"}, {"'a'", "'d'"}, kProfile, kOnline, 0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["X"]["FILE_PATH"].asString(), "/s/c");
}

TEST_F(BackupSetDBTest, ChecksumTableOfTheRunningBackup) {
  open(1);
  addFiles({"/t/a", "/t/b"});
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'h' || rowid"));
  ASSERT_TRUE(db_->insertBackupHashValuesIntoCheckSumTable({"h1", "h2"}));
  EXPECT_FALSE(db_->updateBackupDetailsIntoChekcksumTable(Array{}));
  ASSERT_TRUE(db_->updateBackupDetailsIntoChekcksumTable(
      Array{Value::dictionary({{"FILE_PATH", "/t/a"}, {"VERSION", "3"}, {"CHECKSUM", "h1"}})}));
  auto found = db_->fetchMatchingFilesInChecksumTableForChecksums({"h1", "h2", "h9"}, 0, kProfile, kOnline);
  EXPECT_EQ(found["checksumTableNonBackedUpFiles"], Value::array({"h2"}));
  EXPECT_EQ(found["checksumTableBackedUpFiles"]["h1"],
            Value::dictionary({{"FILE_PATH", "/t/a"}, {"CHECKSUM_VALUE", "h1"}, {"VERSION", 3}, {"BACKUP_STATUS", 0}}));
  EXPECT_EQ(db_->fetchMatchedCheckSums({"h1", "h2", "h9"}, 0, kProfile, kOnline).size(), 2u);
  EXPECT_EQ(db_->fetchMatchingBackedUpFilesInChecksumTableForChecksums({"h1", "h2"}, 0, kProfile, kOnline)
                ["checksumTableBackedUpFiles"].size(),
            1u);

  Value changed = Value::dictionary({{"FILE_PATH", "/t/b"}, {"VERSION", 2}, {"CHECKSUM_VALUE", "h1"}, {"FULLPATH_SEEKID", "F"}});
  EXPECT_TRUE(db_->insertChangedChecksumIntoChekcksumTable(changed));  // h1 has a row: left alone
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT VERSION FROM hvchecksum WHERE HASH_VALUE = 'h1'"), "3");

  setColumns("/t/b", "LINK_CONSIDERED = 1");
  EXPECT_TRUE(db_->resetLinkConsideredForNonBackedUpFiles());
  EXPECT_EQ(column("/t/b", "LINK_CONSIDERED"), "0");
  EXPECT_TRUE(db_->deleteAllHashValuesFromHvChecksumTable());
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvchecksum"), "0");

  // Without the table the writes fail and say so.
  ASSERT_TRUE(exec(db_->dbPath(), "DROP TABLE hvchecksum"));
  EXPECT_FALSE(db_->deleteAllHashValuesFromHvChecksumTable());
  EXPECT_TRUE(traced("Delete from checksum table error"));
}

TEST_F(BackupSetDBTest, StatusOfMissingBackupSetEntries) {
  open(1);
  addFiles({"/top", "/d/f"});
  setColumns("/d/f", "BACKUP_STATUS = 0");
  auto r = db_->getSyncStatusForMissingFilePaths({"/top", "/d/f", "/never"}, kProfile, kOnline);
  EXPECT_EQ(r, (Array{Value::dictionary({{"FILE_PATH", "/top"}, {"BACKUP_STATUS", 1}}),
                      Value::dictionary({{"FILE_PATH", "/d/f"}, {"BACKUP_STATUS", 0}})}));
}

}  // namespace
