#include <gtest/gtest.h>

#include "testing/backupset_db/BackupSetTestSupport.h"

namespace {

using namespace bsdbtest;

TEST_F(BackupSetDBTest, ConsideredPagesSortByStatusAndBreakAt4000) {
  open(1);
  std::vector<std::string> paths;
  for (int i = 0; i < 4003; ++i) paths.push_back("/c/f" + std::to_string(i));
  addFiles(paths, 3);
  addFiles({"/c/nohash", "/c/failed", "/c/synced", "/c/na", "/c/excluded"});
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'h', CONSIDERED = 1 WHERE NAME != '''nohash'''"));
  setColumns("/c/failed", "BACKUP_STATUS = -1");
  setColumns("/c/synced", "BACKUP_STATUS = 0");
  setColumns("/c/na", "HASH_VALUE = 'NA'");
  setColumns("/c/excluded", "EXCLUDED = 1");

  auto first = db_->fetchConsideredFilesFromDBwithOffSet(0, kProfile, kOnline, false);
  EXPECT_EQ(first["AllFiles"].size(), 4000u);
  EXPECT_FALSE(first.contains("SYNC_TOTAL_FILE_COUNT"));
  EXPECT_EQ(first["TOTAL_FILE_SIZE"].asInt(), 4000 * 3);
  auto second = db_->fetchConsideredFilesFromDBwithOffSet(first["ROW_ID"].asInt(), kProfile, kOnline, false);
  std::set<std::string> all;
  for (const auto& r : second["AllFiles"].asArray()) all.insert(r["FILE_PATH"].asString());
  EXPECT_EQ(all, (std::set<std::string>{"/c/f4000", "/c/f4001", "/c/f4002", "/c/failed", "/c/na"}));
  ASSERT_EQ(second["SYNC_TOTAL_FILE_COUNT"].size(), 1u);
  EXPECT_EQ(second["SYNC_TOTAL_FILE_COUNT"].at(0)["BACKUP_STATUS"].asInt(), 0);

  auto nonSync = db_->fetchConsideredFilesFromDBwithOffSet(first["ROW_ID"].asInt(), kProfile, kOnline, true);
  EXPECT_FALSE(nonSync.contains("SYNC_TOTAL_FILE_COUNT"));
  EXPECT_EQ(nonSync["AllFiles"].size(), 4u);  // the failed file (-1) is not still to back up
  auto beyond = db_->fetchConsideredFilesFromDBwithOffSet(1000000, kProfile, kOnline, false);
  EXPECT_EQ(beyond, Value::dictionary({{"ROW_ID", 1000000}}));
}

TEST_F(BackupSetDBTest, EnumeratedPagesAreInRowIdOrder) {
  open(0, false);
  db_->addRootToQarnUserFolderforProfileName(kProfile, kOnline);
  std::vector<std::string> paths;
  for (int i = 0; i < 4001; ++i) paths.push_back("/e" + std::to_string(i % 7) + "/f" + std::to_string(i));
  addFiles(paths, 6LL << 30);
  auto first = db_->fetchEnumeratedFilesFromDBwithOffSet(0, kProfile, kOnline);
  ASSERT_EQ(first["AllFiles"].size(), 4000u);
  EXPECT_EQ(first["AllFiles"].at(3999)["FILE_PATH"].asString(), paths[3999]);
  EXPECT_EQ(first["AllFiles"].at(0)["FILE_SIZE"].asInt(), 6LL << 30);
  auto second = db_->fetchEnumeratedFilesFromDBwithOffSet(first["ROW_ID"].asInt(), kProfile, kOnline);
  ASSERT_EQ(second["AllFiles"].size(), 1u);
  EXPECT_EQ(second["AllFiles"].at(0)["FILE_PATH"].asString(), paths[4000]);
  EXPECT_EQ(db_->fetchEnumeratedFilesFromDBwithOffSet(second["ROW_ID"].asInt(), kProfile, kOnline), Value::dictionary());
}

TEST_F(BackupSetDBTest, FolderAndWholeSetResets) {
  open(1);
  addFiles({"/a/x", "/a/b/y"});
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET BACKUP_STATUS = 0, CONSIDERED = 1, LINK_CONSIDERED = 1"));
  EXPECT_TRUE(db_->updateBackupStatusInHvfileForFolderPaths({"/a/"}, kProfile, kOnline));
  EXPECT_EQ(column("/a/x", "BACKUP_STATUS || CONSIDERED || LINK_CONSIDERED"), "100");
  EXPECT_EQ(column("/a/b/y", "BACKUP_STATUS"), "0");
  EXPECT_TRUE(db_->updateBackupStatusInHvfileForFolderPaths({"/none/"}, kProfile, kOnline));

  services_->kind = 2;
  db_->setShouldStopDBOperation(true);
  EXPECT_TRUE(db_->resetBackupStatusForAllFilesInHvfileForProfile(kProfile, kOnline));
  EXPECT_EQ(column("/a/b/y", "BACKUP_STATUS"), "0");
  db_->setShouldStopDBOperation(false);
  EXPECT_TRUE(db_->resetBackupStatusForAllFilesInHvfileForProfile(kProfile, kOnline));
  EXPECT_EQ(column("/a/b/y", "BACKUP_STATUS || CONSIDERED || LINK_CONSIDERED"), "111");
}

}  // namespace
