// Writes while another connection holds the catalogue's write lock: each answers NO and the
// catalogue keeps what it had.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "testing/backupset_db/BackupSetTestSupport.h"

namespace {

using namespace bsdbtest;

// Builds a full checksum record for one path. Its values differ from those the test gives /w/a (C1
// against HA, F against FA, status 1 against 0), so an update that got through would show up in
// the dump.
Value checksumRecord(const std::string& path) {
  return Value::dictionary({{"CHECKSUM_FILENAME", path}, {"CHECKSUM_VALUE", "C1"}, {"CHECKSUM_FILELMD", "01-03-2024 10:00:00"},
                            {"CHECKSUM_FILESIZE", 10}, {"CHECKSUM_FILESEEKID", "S"}, {"CHECKSUM_FOLDERSEEKID", "FS"},
                            {"CHECKSUM_FULLPATHSEEKID", "F"}, {"BACKUP_STATUS", 1}, {"IS_EXCLUDED", 0},
                            {"CONSIDERED", 1}, {"CDP_CONSIDERED", 0}, {"LINK_CONSIDERED", 0}});
}

// The cleanup table's writes are not waited: they answer before their work runs.
enum class File { Main, Cache, Cdp };

// One controller call to try under the lock. The name becomes part of the gtest test name, so it
// must be unique and hold only letters, digits and underscores. The function must return the
// controller's own answer, and file tells the test which database to lock and compare; entries
// that leave it out use the main one.
struct LockedWrite {
  const char* name;
  std::function<bool(DataBaseController&)> write;
  File file = File::Main;
};

// Builds one change record in the form updateCDPChangesDuringBackupWithDetails takes. Only type
// and path vary between callers.
Value change(const std::string& type, const std::string& path) {
  return Value::dictionary({{"Type", type}, {"filePath", path}, {"isFolder", false}, {"isExcluded", false},
                            {"LMD", "03-03-2024 03:03:03"}, {"fileSize", 42}});
}

// Each write would change the rows the fixture puts in place.
const std::vector<LockedWrite>& lockedWrites() {
  // Built once, on the first call. That call comes from the suite instantiation while tests are
  // being registered, and a local static is ready by then whatever the order of other globals. The
  // same list later serves the test names and the test body, so an index means the same entry in
  // all three.
  static const std::vector<LockedWrite> writes = {
      {"insertChecksumConsideredAndBackupstatusInHvfile",
       [](DataBaseController& db) {
         // Neither the folder /w/new/ nor the file x is among the added files, so this call has
         // something to insert.
         return db.insertChecksumConsideredAndBackupstatusInHvfile({checksumRecord("/w/new/x")}, kProfile, kOnline,
                                                                   false, false);
       }},
      {"updateHvfile", [](DataBaseController& db) { return db.updateHvfile({checksumRecord("/w/a")}, kProfile, kOnline); }},
      {"updateSeekIDInHvfile",
       [](DataBaseController& db) { return db.updateSeekIDInHvfile({checksumRecord("/w/a")}, kProfile, kOnline); }},
      {"updateChecksumConsideredAndBackupstatusInHvfile",
       [](DataBaseController& db) {
         return db.updateChecksumConsideredAndBackupstatusInHvfile({checksumRecord("/w/a")}, kProfile, kOnline);
       }},
      {"insertBackupHashValuesIntoCheckSumTable",
       [](DataBaseController& db) { return db.insertBackupHashValuesIntoCheckSumTable({"HA"}); }},
      {"updateConsideredInHvfileBasedOnBackupStatusForProfile",
       [](DataBaseController& db) { return db.updateConsideredInHvfileBasedOnBackupStatusForProfile(kProfile, kOnline); }},
      {"insertChecksumInhvchecksumForProfileName",
       [](DataBaseController& db) { return db.insertChecksumInhvchecksumForProfileName(kProfile, kOnline); }},
      {"addFilestoDBWithFilePathDetails",
       [](DataBaseController& db) {
         // A third path beside /w/a and /w/b, so the insert is not a repeat of an existing row.
         return db.addFilestoDBWithFilePathDetails({BackupSetDBTest::fileRecord("/w/c")}, kProfile, kOnline);
       }},
      {"deleteAllRecordsforProfileName",
       [](DataBaseController& db) { return db.deleteAllRecordsforProfileName(kProfile, kOnline); }},
      {"deleteRecordswithFilePaths",
       [](DataBaseController& db) { return db.deleteRecordswithFilePaths({"/w/a"}, kProfile, kOnline); }},
      {"updateStatusinDBForFilePaths",
       [](DataBaseController& db) { return db.updateStatusinDBForFilePaths({"/w/a"}, kProfile, kOnline, false); }},
      {"setConsideredForFilePaths",
       [](DataBaseController& db) { return db.setConsideredForFilePaths({"/w/b"}, kProfile, kOnline); }},
      {"resetCDPConsideredState", [](DataBaseController& db) { return db.resetCDPConsideredState(kProfile, kOnline); }},
      {"deleteRecordsFromChecksumForProfile",
       [](DataBaseController& db) { return db.deleteRecordsFromChecksumForProfile(kProfile, kOnline); }},
      {"updateBackupStatusInHvfileForFolderPaths",
       [](DataBaseController& db) { return db.updateBackupStatusInHvfileForFolderPaths({"/w/"}, kProfile, kOnline); }},
      {"resetBackupStatusForAllFilesInHvfileForProfile",
       [](DataBaseController& db) { return db.resetBackupStatusForAllFilesInHvfileForProfile(kProfile, kOnline); }},
      {"updateLinkConsideredForSeekIds",
       [](DataBaseController& db) { return db.updateLinkConsideredForSeekIds({"FA"}, 1); }},
      {"updateBackupDetailsIntoChekcksumTable",
       [](DataBaseController& db) {
         // The test body puts HK into hvchecksum beforehand; without that row this update would
         // have no target.
         return db.updateBackupDetailsIntoChekcksumTable(
             {Value::dictionary({{"CHECKSUM_VALUE", "HK"}, {"VERSION", 3}, {"BACKUP_STATUS", 0}})});
       }},
      {"deleteAllHashValuesFromHvChecksumTable",
       [](DataBaseController& db) { return db.deleteAllHashValuesFromHvChecksumTable(); }},
      {"resetLinkConsideredForNonBackedUpFiles",
       [](DataBaseController& db) { return db.resetLinkConsideredForNonBackedUpFiles(); }},
      {"insertChangedChecksumIntoChekcksumTable",
       [](DataBaseController& db) {
         // HN is not in hvchecksum beforehand, unlike HK, so this entry covers a new row.
         return db.insertChangedChecksumIntoChekcksumTable(
             Value::dictionary({{"CHECKSUM_VALUE", "HN"}, {"VERSION", 1}, {"BACKUP_STATUS", 1}}));
       }},
      {"updateStatusinCacheDBForFilePaths",
       [](DataBaseController& db) { return db.updateStatusinCacheDBForFilePaths({"/w/a"}, kProfile, kOnline, false); },
       File::Cache},
      {"resetBackupStatusForAllFilesInCacheDBHvfileForProfile",
       [](DataBaseController& db) { return db.resetBackupStatusForAllFilesInCacheDBHvfileForProfile(kProfile, kOnline); },
       File::Cache},
      {"updateBackupStatusInCacheDBHvfileForFolderPaths",
       [](DataBaseController& db) {
         // The copied row of /w/a has BACKUP_STATUS 0 and lies in /w/, so an unblocked call would
         // turn it to 1.
         return db.updateBackupStatusInCacheDBHvfileForFolderPaths({"/w/"}, kProfile, kOnline);
       },
       File::Cache},
      {"updateCDPChangesDuringBackupWithDetails",
       [](DataBaseController& db) {
         // Uses /w/b because the test has already recorded a change for /w/a, so this one would
         // add to the change database.
         return db.updateCDPChangesDuringBackupWithDetails(Array{change("Content_Modified", "/w/b")}, kProfile, kOnline);
       },
       File::Cdp},
      {"removeCdpTempRecordsForUpdateType",
       [](DataBaseController& db) { return db.removeCdpTempRecordsForUpdateType(3, kProfile, kOnline); }, File::Cdp},
  };
  return writes;
}

// The parameter is an index into lockedWrites() and not the entry itself, so gtest handles a plain
// number instead of a struct that holds a std::function.
class WriteUnderLock : public BackupSetDBTest, public ::testing::WithParamInterface<std::size_t> {};

// Turns the rows of a database file into text for comparison, one line per row: a row of table t
// with the values 1 and x becomes t|1|x. Sorting tables by name and rows by rowid makes equal
// contents give equal text. An empty table leaves no line, so only row data is compared, not the
// schema.
std::string dump(const std::string& file) {
  std::string out;
  // The table name is joined into the next query because SQL allows bound parameters for values,
  // not for identifiers.
  for (const auto& table : BackupSetDBTest::rows(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    for (const auto& row : BackupSetDBTest::rows(file, "SELECT * FROM " + table[0] + " ORDER BY rowid")) {
      out += table[0];
      for (const auto& c : row) out += "|" + c;
      out += "\n";
    }
  }
  return out;
}

// Puts rows in place, records the file's contents, takes the write lock from a second connection
// and runs the write. The write must answer false and leave the contents equal, then succeed once
// the lock is released. That last success proves that the lock caused the refusal, not a bad
// argument.
TEST_P(WriteUnderLock, AWriteBlockedByAnotherConnectionsLockAnswersNoAndChangesNothing) {
  const LockedWrite& w = lockedWrites()[GetParam()];
  SCOPED_TRACE(w.name);
  open(1);
  addFiles({"/w/a", "/w/b"});
  // The starting values give the writes something to change: status 0 and the seek id FA on /w/a,
  // a raised CDP_CONSIDERED to reset and a CONSIDERED of 0 to set on /w/b.
  setColumns("/w/a", "HASH_VALUE = 'HA', BACKUP_STATUS = 0, FULLPATHSEEK_ID = 'FA', LINK_CONSIDERED = 0");
  setColumns("/w/b", "HASH_VALUE = 'HB', CDP_CONSIDERED = 1, CONSIDERED = 0");
  ASSERT_TRUE(exec(db_->dbPath(), "INSERT OR IGNORE INTO hvchecksum (HASH_VALUE) VALUES ('HK')"));
  std::string file = db_->dbPath();
  if (w.file == File::Cache) {
    // The copy comes after the columns are set, so the cache starts with the same rows as the main
    // file.
    db_->copyMainDBToCacheDB();
    file = db_->dbPath_Prev();
  } else if (w.file == File::Cdp) {
    // Must run before the lock is taken; it gives the change database a record that the removal
    // entry can act on.
    ASSERT_TRUE(db_->updateCDPChangesDuringBackupWithDetails(Array{change("Content_Modified", "/w/a")}, kProfile, kOnline));
    file = db_->cdpDbPath();
  }
  // Stops here when there is no file, since two dumps of nothing would agree and prove nothing.
  ASSERT_FALSE(file.empty());
  const std::string before = dump(file);

  SQLConnection holder(file);
  ASSERT_TRUE(holder.openWithOutKey());
  // In SQLite, BEGIN IMMEDIATE takes the write lock at once but still lets other connections read.
  // The controller can therefore get through its lookups and is stopped only where it writes.
  ASSERT_TRUE(holder.executeStatements("BEGIN IMMEDIATE"));
  EXPECT_FALSE(w.write(*db_));
  ASSERT_TRUE(holder.executeStatements("ROLLBACK"));
  // Drains the queue before comparing, so a write that ran late, after the lock was gone, would
  // still be noticed.
  db_->waitUntilQueuedWorkFinished();
  EXPECT_EQ(dump(file), before);
  // Once the lock is gone the same write goes through.
  EXPECT_TRUE(w.write(*db_));
}

// Range leaves out its end value, so the indexes run from 0 to size() - 1 and a new entry in the
// list gets its own test without a change here.
INSTANTIATE_TEST_SUITE_P(EveryWrite, WriteUnderLock, ::testing::Range<std::size_t>(0, lockedWrites().size()),
                         [](const auto& info) { return std::string(lockedWrites()[info.param].name); });

}  // namespace
