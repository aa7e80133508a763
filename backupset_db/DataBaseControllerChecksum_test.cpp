#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "testing/backupset_db/BackupSetTestSupport.h"

namespace {

using namespace bsdbtest;

Value writeRecord(const std::string& path, const std::string& checksum, const std::string& folderSeek = "FS",
                  long long size = 10, const std::string& lmd = "01-02-2024 10:00:00") {
  return Value::dictionary({{"CHECKSUM_FILENAME", path}, {"CHECKSUM_VALUE", checksum}, {"CHECKSUM_FILELMD", lmd},
                            {"CHECKSUM_FILESIZE", size}, {"CHECKSUM_FILESEEKID", "S"}, {"CHECKSUM_FOLDERSEEKID", folderSeek},
                            {"CHECKSUM_FULLPATHSEEKID", "F"}, {"BACKUP_STATUS", 1}, {"IS_EXCLUDED", 0},
                            {"CONSIDERED", 1}, {"CDP_CONSIDERED", 0}, {"LINK_CONSIDERED", 0}});
}

TEST_F(BackupSetDBTest, ChecksumRunPagesBreakAt4000ByRowId) {
  open(1);
  std::vector<std::string> paths;
  for (int i = 0; i < 4005; ++i) paths.push_back("/k/f" + std::to_string(i));
  addFiles(paths);
  setColumns("/k/f1", "HASH_VALUE = 'done'");
  setColumns("/k/f2", "BACKUP_STATUS = 0");
  setColumns("/k/f3", "EXCLUDED = 1, CDP_CONSIDERED = 1");
  auto page = db_->fetchFilesFromDBForCheckSumCalculationWithOffSet(0, kProfile, kOnline, false);
  ASSERT_EQ(page.size(), 4001u);
  EXPECT_EQ(page[0].asString(), "/k/f0");
  EXPECT_EQ(page[3999].asString(), "/k/f4000");
  EXPECT_TRUE(page[4000].isInteger());
  auto rest = db_->fetchFilesFromDBForCheckSumCalculationWithOffSet(page[4000].asInt(), kProfile, kOnline, false);
  EXPECT_EQ(rest.size(), 5u);  // four paths and the last row id
  auto due = db_->fetchFilesFromDBForCheckSumCalculationWithOffSet(0, kProfile, kOnline, true);
  EXPECT_EQ(due[1].asString(), "/k/f3");  // backed-up f2 left out, excluded f3 kept
  auto changed = db_->fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(0, kProfile, kOnline);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].asString(), "/k/f3");
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'x'"));
  EXPECT_TRUE(db_->fetchFilesFromDBForCheckSumCalculationWithOffSet(0, kProfile, kOnline, false).empty());
}

TEST_F(BackupSetDBTest, SingleFileLookupHandsOutEachFileOnce) {
  open(1);
  addFiles({"/l/a", "/l/b", "/l/c", "/l/d"});
  setColumns("/l/a", "HASH_VALUE = 'S'");
  setColumns("/l/b", "HASH_VALUE = 'S', FILE_SIZE = ?", {3LL << 30});
  setColumns("/l/c", "HASH_VALUE = 'T', CONSIDERED = 1");
  setColumns("/l/d", "HASH_VALUE = 'U', CONSIDERED = 1");
  auto first = db_->fetchSingleFileWithChecksumsInfo({"S", "T", "U"}, kProfile, kOnline);
  ASSERT_EQ(first.size(), 1u);
  auto second = db_->fetchSingleFileWithChecksumsInfo({"S", "T", "U"}, kProfile, kOnline);
  ASSERT_EQ(second.size(), 1u);
  std::set<std::string> got{first["S"]["FILE_PATH"].asString(), second["S"]["FILE_PATH"].asString()};
  EXPECT_EQ(got, (std::set<std::string>{"/l/a", "/l/b"}));
  EXPECT_EQ((first["S"]["FILE_PATH"].asString() == "/l/b" ? first : second)["S"]["FILE_SIZE"].asInt(), 3LL << 30);
  EXPECT_EQ(db_->fetchSingleFileWithChecksumsInfo({"S"}, kProfile, kOnline).size(), 0u);

  setColumns("/l/a", "BACKUP_STATUS = -1");
  setColumns("/l/c", "BACKUP_STATUS = 0, CONSIDERED = 0");
  EXPECT_TRUE(db_->updateConsideredInHvfileBasedOnBackupStatusForProfile(kProfile, kOnline));
  EXPECT_EQ(column("/l/a", "CONSIDERED"), "1");  // a failed file keeps its mark
  EXPECT_EQ(column("/l/b", "CONSIDERED"), "0");
  EXPECT_EQ(column("/l/c", "CONSIDERED"), "1");
}

TEST_F(BackupSetDBTest, LegacyChecksumTablePagesAdvanceByTheirMarks) {
  open(2);  // no checksum table at creation: the legacy flow makes it
  std::vector<std::string> paths;
  for (int i = 0; i < 1500; ++i) paths.push_back("/h/f" + std::to_string(i));
  addFiles(paths);
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'c' || rowid"));
  setColumns("/h/f0", "HASH_VALUE = ''");
  EXPECT_TRUE(db_->insertChecksumInhvchecksumForProfileName(kProfile, kOnline));
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvchecksum"), "1499");
  EXPECT_EQ(db_->fetchCheckSumWithOffSet(0, kProfile, kOnline).size(), 1000u);
  EXPECT_EQ(db_->fetchCheckSumWithOffSet(0, kProfile, kOnline).size(), 499u);
  EXPECT_TRUE(db_->fetchCheckSumWithOffSet(0, kProfile, kOnline).empty());
}

TEST_F(BackupSetDBTest, SameFileSearchMatchesExactlyAndAppliesTheKindRules) {
  open(1);
  addFiles({"/s/same", "/s/later", "/s/Case", "/s/na_big", "/s/na_small", "/s/synced"});
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = 'sum', SEEK_ID = 's', FULLPATHSEEK_ID = 'f'"));
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfolder SET SEEK_ID = 'fs'"));
  setColumns("/s/na_big", "HASH_VALUE = 'NA', FILE_SIZE = 2000000");
  setColumns("/s/na_small", "HASH_VALUE = 'NA', FILE_SIZE = 1048576");
  setColumns("/s/synced", "BACKUP_STATUS = 0, CONSIDERED = 0");
  db_->copyMainDBToCacheDB();
  auto key = [](const std::string& name, long long size, const std::string& lmd) {
    return "'" + name + "':'/s/':" + std::to_string(size) + ":" + lmd;
  };
  const std::string t = "01-02-2024 10:00:00";
  Value keys = Value::dictionary({{"/s/same", key("same", 100, t)},
                                  {"/s/later", key("later", 100, "01-02-2024 10:00:01")},
                                  {"/s/case", key("case", 100, t)},
                                  {"/s/na_big", key("na_big", 2000000, t)},
                                  {"/s/na_small", key("na_small", 1048576, t)},
                                  {"/s/synced", key("synced", 100, t)}});
  auto result = db_->searchIfFileWithSameLMDAndSizeExists(Array{keys}, kProfile, kOnline);
  ASSERT_TRUE(result);
  std::map<std::string, Value> matched;
  for (const auto& r : (*result)["matchingRecords"].asArray()) matched[r["CHECKSUM_FILENAME"].asString()] = r;
  EXPECT_EQ(matched.size(), 3u);
  EXPECT_EQ(matched["/s/same"]["CHECKSUM_VALUE"].asString(), "sum");
  EXPECT_TRUE(matched["/s/same"]["IS_FOUND"].asBool());
  EXPECT_EQ(matched["/s/same"]["LINK_CONSIDERED"].asString(), "0");
  EXPECT_EQ(matched["/s/synced"]["CONSIDERED"].asString(), "1");
  EXPECT_TRUE(matched.count("/s/na_small"));
  std::set<std::string> rest;
  for (const auto& p : (*result)["notMatchingRecords"].asArray()) rest.insert(p.asString());
  EXPECT_EQ(rest, (std::set<std::string>{"/s/later", "/s/case", "/s/na_big"}));

  // Kind 2 needs the row to be considered; a batch that all matches has no unmatched list.
  services_->kind = 2;
  setColumns("/s/same", "CONSIDERED = 1");
  db_->copyMainDBToCacheDB();
  result = db_->searchIfFileWithSameLMDAndSizeExists(
      Array{Value::dictionary({{"/s/same", key("same", 100, t)}})}, kProfile, kOnline);
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["matchingRecords"].size(), 1u);
  EXPECT_FALSE(result->contains("notMatchingRecords"));
  db_->removeCacheDB();
  EXPECT_FALSE(db_->searchIfFileWithSameLMDAndSizeExists(Array{keys}, kProfile, kOnline));
}

TEST_F(BackupSetDBTest, ChecksumRecordsInsertFoldersAndUpdateInPlace) {
  open(1);
  addFiles({"/a/seed"});
  const std::string main = db_->dbPath();
  ASSERT_TRUE(db_->insertChecksumConsideredAndBackupstatusInHvfile(
      Array{writeRecord("/a/b/c/x", "cx"), writeRecord("/top", "ct", "ROOTSEEK"), writeRecord("/n/o/p", "cp", "")},
      kProfile, kOnline, false, false));
  EXPECT_EQ(scalar(main, "SELECT SEEK_ID FROM hvfolder WHERE NAME = '''/a/b/c/'''"), "FS");
  EXPECT_EQ(scalar(main, "SELECT SEEK_ID FROM hvfolder WHERE NAME = '''/a/b/'''"), "");
  EXPECT_EQ(scalar(main, "SELECT SEEK_ID FROM hvfolder WHERE NAME = '''/'''"), "ROOTSEEK");
  EXPECT_EQ(column("/a/b/c/x", "HASH_VALUE || CONSIDERED || SEEK_ID"), "cx1S");
  // No folder seek id: reported, and the file is still recorded.
  EXPECT_TRUE(traced("Incorrect information received with info"));
  EXPECT_EQ(column("/n/o/p", "HASH_VALUE"), "cp");

  const std::string rowid = column("/a/b/c/x", "rowid");
  ASSERT_TRUE(db_->insertChecksumConsideredAndBackupstatusInHvfile(Array{writeRecord("/a/b/c/x", "new")}, kProfile,
                                                                   kOnline, false, true));
  EXPECT_EQ(column("/a/b/c/x", "rowid || HASH_VALUE"), rowid + "new");

  db_->setShouldStopDBOperation(true);
  EXPECT_TRUE(db_->insertChecksumConsideredAndBackupstatusInHvfile(Array{writeRecord("/q/r", "c")}, kProfile, kOnline,
                                                                   false, false));
  db_->setShouldStopDBOperation(false);
  EXPECT_EQ(column("/q/r", "count(*)"), "0");
}

TEST_F(BackupSetDBTest, ChecksumWritesAnswerNoWhenTheirTransactionDoesNotCommit) {
  open(1);
  addFiles({"/l/a"});
  ASSERT_TRUE(db_->updateHvfile(Array{writeRecord("/l/a", "before")}, kProfile, kOnline));
  const Array records{writeRecord("/l/a", "locked")};
  const std::pair<const char*, std::function<bool()>> writes[] = {
      {"insertChecksumConsideredAndBackupstatusInHvfile",
       [&] { return db_->insertChecksumConsideredAndBackupstatusInHvfile(records, kProfile, kOnline, false, false); }},
      {"updateHvfile", [&] { return db_->updateHvfile(records, kProfile, kOnline); }},
      {"updateSeekIDInHvfile", [&] { return db_->updateSeekIDInHvfile(records, kProfile, kOnline); }},
      {"updateChecksumConsideredAndBackupstatusInHvfile",
       [&] { return db_->updateChecksumConsideredAndBackupstatusInHvfile(records, kProfile, kOnline); }},
      {"insertChecksumInhvchecksumForProfileName",
       [&] { return db_->insertChecksumInhvchecksumForProfileName(kProfile, kOnline); }},
  };
  SQLConnection other(db_->dbPath());
  ASSERT_TRUE(other.openWithOutKey());
  ASSERT_TRUE(other.beginTransaction());  // exclusive: each write waits its 2 s, then fails
  for (const auto& [name, write] : writes) EXPECT_FALSE(write()) << name;
  other.rollback();
  other.close();
  EXPECT_EQ(column("/l/a", "HASH_VALUE"), "before");
  for (const auto& [name, write] : writes) EXPECT_TRUE(write()) << name;
  EXPECT_EQ(column("/l/a", "HASH_VALUE"), "locked");
}

TEST_F(BackupSetDBTest, UpdateFamilyWritesTheirColumns) {
  open(1);
  addFiles({"/u/a", "/u/b", "/u/c"});
  Value a = writeRecord("/u/a", "ha");
  a.set("CDP_CONSIDERED", 1);
  ASSERT_TRUE(db_->updateHvfile(Array{a}, kProfile, kOnline));
  EXPECT_EQ(column("/u/a", "HASH_VALUE || SEEK_ID || CDP_CONSIDERED"), "haS1");
  Value b = writeRecord("/u/b", "ignored");
  ASSERT_TRUE(db_->updateSeekIDInHvfile(Array{b}, kProfile, kOnline));
  EXPECT_EQ(column("/u/b", "HASH_VALUE || FULLPATHSEEK_ID"), "F");
  Value c = writeRecord("/u/c", "hc");
  c.set("BACKUP_STATUS", 0);
  ASSERT_TRUE(db_->updateChecksumConsideredAndBackupstatusInHvfile(Array{c}, kProfile, kOnline));
  EXPECT_EQ(column("/u/c", "HASH_VALUE || CONSIDERED || BACKUP_STATUS"), "hc10");
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT SEEK_ID FROM hvfolder WHERE NAME = '''/u/'''"), "FS");

  EXPECT_TRUE(db_->insertBackupHashValuesIntoCheckSumTable({"ha", "hc", "unknown"}));
  EXPECT_EQ(rows(db_->dbPath(), "SELECT HASH_VALUE, BACKUP_STATUS, VERSION FROM hvchecksum ORDER BY HASH_VALUE"),
            (std::vector<std::vector<std::string>>{{"ha", "1", "0"}, {"hc", "1", "0"}}));
}

}  // namespace
