#include <gtest/gtest.h>

#include "testing/backupset_db/BackupSetTestSupport.h"

namespace {

using namespace bsdbtest;

TEST_F(BackupSetDBTest, CountsAndSizesOfTheBackupSet) {
  open(1);
  for (const auto& type : {"Online", "Local"}) {
    EXPECT_EQ(db_->getEmptyChecksumTotalFileCountForProfile(kProfile, type), 0);
    EXPECT_EQ(db_->getFileCountAndFileSizeForProfile(kProfile, type),
              Value::dictionary({{"fileCount", 0}, {"fileSize", 0}}));
  }
  const long long big = 5LL << 30;  // over 4 GiB
  addFiles({"/n/synced", "/n/pending", "/n/nohash", "/n/excluded", "/root.bin"}, big);
  setColumns("/n/synced", "HASH_VALUE = 'a', CONSIDERED = 1, BACKUP_STATUS = 0, CDP_CONSIDERED = 1");
  setColumns("/n/pending", "HASH_VALUE = 'b', CONSIDERED = 1, CDP_CONSIDERED = 1");
  setColumns("/n/excluded", "EXCLUDED = 1, BACKUP_STATUS = 0");
  setColumns("/root.bin", "HASH_VALUE = 'c'");
  for (const auto& type : {"Online", "Local"}) {
    EXPECT_EQ(db_->getEmptyChecksumTotalFileCountForProfile(kProfile, type), 2);  // nohash, root.bin (not considered)
    EXPECT_EQ(db_->getEmptyChecksumTotalFileCountForDedupUserForProfile(kProfile, type), 1);
    EXPECT_EQ(db_->getTotalFileCountNotConsideredForProfile(kProfile, type), 2);
    EXPECT_EQ(db_->getFileCountAndFileSizeForProfile(kProfile, type)["fileSize"].asInt(), 4 * big);
    EXPECT_EQ(db_->getFileCountAndFileSizeForProfileCDPDedup(kProfile, type)["fileCount"].asInt(), 2);
    EXPECT_EQ(db_->getSyncCountAndFileSizeForProfile(kProfile, type)["fileCount"].asInt(), 1);
    EXPECT_EQ(db_->getSyncCountAndFileSizeForProfileCDPDedup(kProfile, type)["fileCount"].asInt(), 1);
    EXPECT_EQ(db_->getNonSyncCountAndFileSizeForProfile(kProfile, type)["fileCount"].asInt(), 3);
    EXPECT_EQ(db_->getNonSyncCountAndFileSizeForProfileCDPDedup(kProfile, type)["fileSize"].asInt(), big);
  }
  auto sync = db_->getSyncFileDetailsForProfile(kProfile, kOnline);
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0], Value::dictionary({{"filePath", "/n/synced"}, {"fileSize", big}}));
  auto failed = db_->fetchFilesfailedToBackupForProfile(kProfile);
  EXPECT_EQ(failed.size(), 3u);
  EXPECT_NE(std::find(failed.begin(), failed.end(), "/root.bin Hash value c considered 0"), failed.end());
  auto notConsidered = db_->fetchFilesfailedForConsideredFileForProfile(kProfile);
  EXPECT_EQ(notConsidered, (std::vector<std::string>{"/n/nohash", "/root.bin"}));
}

TEST_F(BackupSetDBTest, FetchesByChecksumMarkWhatTheyReturn) {
  open(1);
  std::vector<std::string> zero;
  for (int i = 0; i < 2500; ++i) zero.push_back("/z/f" + std::to_string(i));
  addFiles(zero);
  addFiles({"/one/shared", "/two/shared"});
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = '000000000000000000000000000000NA' WHERE NAME != '''shared'''"));
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'S' WHERE NAME = '''shared'''"));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 4; ++i) sizes.push_back(db_->fetchZeroKBFilesForProfileName(kProfile, kOnline).size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500, 0}));

  auto both = db_->fetchAllFilesForMultipleChecksums({"S"}, kProfile, kOnline);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]["CHECKSUM_VALUE"].asString(), "S");
  EXPECT_TRUE(db_->fetchAllFilesForMultipleChecksums({"S"}, kProfile, kOnline).empty());
  EXPECT_TRUE(db_->fetchAllFilesForMultipleChecksums({}, kProfile, kOnline).empty());

  // A long list that names one checksum twice, in different bound chunks, returns its file once.
  addFiles({"/three/t"});
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'T' WHERE NAME = '''t'''"));
  std::vector<std::string> many{"T"};
  for (int i = 0; i < 700; ++i) many.push_back("none" + std::to_string(i));
  many.push_back("T");
  EXPECT_EQ(db_->fetchAllFilesForMultipleChecksums(many, kProfile, kOnline).size(), 1u);
}

TEST_F(BackupSetDBTest, ChecksumTableDeleteAndFailedCounts) {
  open(1);
  ASSERT_TRUE(exec(db_->dbPath(), "INSERT INTO hvchecksum (HASH_VALUE) VALUES ('x')"));
  EXPECT_TRUE(db_->deleteRecordsFromChecksumForProfile(kProfile, kOnline));
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvchecksum"), "0");
  // Without the checksum table (account kind 2) the delete fails and says so.
  ASSERT_TRUE(exec(db_->dbPath(), "DROP TABLE hvchecksum"));
  EXPECT_FALSE(db_->deleteRecordsFromChecksumForProfile(kProfile, kOnline));
  EXPECT_TRUE(traced("deleteRecordsFromChecksumForProfile 1 error"));
}

}  // namespace
