#include "index_db/NBDatabaseWrapper.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "backupset_db/DBFileUtility.h"
#include "index_db/IndexFileSupport.h"
#include "index_db/JournalLedger.h"

using platform::Value;

namespace {

constexpr const char* kCreateMaster =
    "CREATE TABLE FILE_TABLE(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, ENC_METHOD "
    "char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, BKSET_LMD char(50), SYNC_DATE char(50))";
constexpr const char* kCreateJournal =
    "CREATE TABLE FILE_TABLE_TEMP(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, ENC_METHOD "
    "char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, OPERATION_TYPE char(32),BKSET_LMD char(50), SYNC_DATE "
    "char(50))";
constexpr const char* kInsertMaster =
    "INSERT INTO FILE_TABLE (FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, BKSET_LMD, "
    "SYNC_DATE ) VALUES(?,?,?,?,?,?,?,?)";

std::string orNA(const SQLResultSet& rs, int i) {
  auto v = rs.optionalStringForColumnIndex(i);
  return v ? *v : "NA";
}

}  // namespace

bool NBDatabaseWrapper::initializeDatabaseAtPath(const std::string& folder, const std::string& user, bool listingCGI,
                                                 std::string* error) {
  indexdb::makeProtectedFolder(folder);
  if (listingCGI) {
    if (!openFile(folder + "/" + user + ".hv", error)) return error == nullptr;
    if (!mDatabase->executeUpdate(kCreateMaster)) {
      setError(error, mDatabase->lastErrorMessage());
      return error == nullptr;
    }
    return true;
  }
  if (!makeJournal(folder, ".hvt", error) || !openFile(mTempFilePath, error)) return error == nullptr;
  if (!mDatabase->executeUpdate(kCreateJournal)) {
    setError(error, mDatabase->lastErrorMessage());
    return error == nullptr;
  }
  return true;
}

bool NBDatabaseWrapper::initializeDatabaseAtPathFor1000(const std::string& folder, const std::string& user,
                                                        bool listingCGI, std::string* error,
                                                        std::string* journalPath) {
  const bool ok = initializeDatabaseAtPath(folder, user, listingCGI, error);
  if (ok && journalPath) *journalPath = mTempFilePath;
  return ok;
}

bool NBDatabaseWrapper::insertValues(const platform::Array& values, const std::string& table, std::string* error) {
  const bool master = table == kMasterTable;
  if (values.size() != (master ? 8u : 9u)) {
    setError(error, "wrong number of values for " + table);
    return false;
  }
  if (!isGoodConnection()) {
    setError(error, "database not open");
    return false;
  }
  if (table != kMasterTable && table != kJournalTable) {
    setError(error, "no such table: " + table);
    return false;
  }
  SQLArguments args;
  for (const Value& v : values) args.push_back(SQLValue::fromValue(v));
  const bool ok = master ? mDatabase->executeUpdate(kInsertMaster, args)
                         : mDatabase->executeUpdate("INSERT INTO FILE_TABLE_TEMP  ( FILEPATH, FILE_LMD, FILE_SIZE, "
                                                    "ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, OPERATION_TYPE, BKSET_LMD, "
                                                    "SYNC_DATE ) VALUES(?,?,?,?,?,?,?,?,?)",
                                                    args);
  if (!ok) setError(error, mDatabase->lastErrorMessage());
  return ok;
}

bool NBDatabaseWrapper::writeJournalRow(platform::Array values, const char* operation, bool shouldEncrypt,
                                        bool listingCGI, std::string* error) {
  if (!values.empty() && shouldEncrypt) values[0] = Value(encryptPath(values[0].toString()));
  if (operation && !listingCGI && values.size() == 8) values.insert(values.begin() + 6, Value(operation));
  return insertValues(values, listingCGI ? kMasterTable : kJournalTable, error);
}

bool NBDatabaseWrapper::insertRecord(const platform::Array& record, bool shouldEncrypt, bool listingCGI,
                                     std::string* error) {
  if (record.size() != 8) {
    setError(error, "a record has 8 values");
    return false;
  }
  return writeJournalRow(record, "INSERT", shouldEncrypt, listingCGI, error);
}

bool NBDatabaseWrapper::renameRecord(const platform::Array& record, bool shouldEncrypt, bool listingCGI,
                                     std::string* error) {
  return writeJournalRow(record, nullptr, shouldEncrypt, listingCGI, error);
}

bool NBDatabaseWrapper::updateRecord(const platform::Array& record, bool shouldEncrypt, bool listingCGI,
                                     std::string* error) {
  return writeJournalRow(record, nullptr, shouldEncrypt, listingCGI, error);
}

bool NBDatabaseWrapper::deleteRecord(const std::string& path, bool shouldEncrypt, bool listingCGI, std::string* error) {
  platform::Array row{Value(path), Value("NA"), Value(0), Value(""), Value(""), Value(false), Value("DELETE"),
                      Value(""), Value("")};
  return writeJournalRow(row, nullptr, shouldEncrypt, listingCGI, error);
}

bool NBDatabaseWrapper::updateMasterDatabase(const std::string& folder, const std::string& user, std::string* error) {
  return updateMasterDatabaseWorker(folder, user, error);
}

bool NBDatabaseWrapper::mergeDatabase(const std::string& journal, const std::string& folder, const std::string& user,
                                      std::string* error) {
  journalAtFault_ = true;
  if (!openFile(journal, error)) return false;
  journalAtFault_ = false;
  mergingJournal_ = JournalLedger::identity(journal);
  const bool ok = updateMasterDatabaseWorker(folder, user, error);
  mergingJournal_.clear();
  dropConnection();
  return ok;
}

bool NBDatabaseWrapper::updateMasterDatabaseWorker(const std::string& folder, const std::string& user,
                                                   std::string* error) {
  if (!isGoodConnection()) {
    setError(error, "no journal open");
    return false;
  }
  SQLConnection& journal = *mDatabase;
  const std::string masterPath = folder + user + ".hv";
  if (!indexdb::makeProtectedFile(masterPath)) {
    setError(error, "unable to open database file " + masterPath);
    return false;
  }
  SQLConnection master(masterPath);
  if (!master.openWithOutKey() || !master.beginTransaction()) {
    setError(error, master.lastErrorMessage());
    return false;
  }
  // Applied before a kill that came ahead of its file's removal: nothing more to do.
  if (!mergingJournal_.empty() && JournalLedger::contains(master, mergingJournal_)) {
    master.rollback();
    return true;
  }
  // Migration: create the table, or add the two date columns of masters made before them.
  if (!master.tableExists(kMasterTable)) {
    if (!master.executeUpdate(kCreateMaster)) setError(error, master.lastErrorMessage());
  } else {
    SQLResultSet rs = master.executeQuery("select * from FILE_TABLE");
    const int columns = rs.columnCount();
    rs.close();
    if (columns == 6) {
      master.executeUpdate("ALTER TABLE FILE_TABLE ADD COLUMN BKSET_LMD char(50) DEFAULT 'NA'");
      if (!master.executeUpdate("ALTER TABLE FILE_TABLE ADD COLUMN SYNC_DATE char(50) DEFAULT 'NA'"))
        setError(error, master.lastErrorMessage());
    }
  }
  bool readFailed = false;
  auto rows = [&](const char* op, const std::function<void(const SQLResultSet&)>& each) {
    SQLResultSet rs = journal.executeQuery(
        "SELECT FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE FROM "
        "FILE_TABLE_TEMP WHERE OPERATION_TYPE = ?",
        {op});
    while (rs.next()) each(rs);
    if (rs.hadError()) readFailed = true;
  };
  auto insertArgs = [](const SQLResultSet& rs) -> SQLArguments {
    return {rs.stringForColumnIndex(0), rs.stringForColumnIndex(1),
            static_cast<long long>(rs.longLongIntForColumnIndex(2)), rs.stringForColumnIndex(3),
            rs.stringForColumnIndex(4), rs.intForColumnIndex(5) != 0, orNA(rs, 6), orNA(rs, 7)};
  };
  rows("INSERT", [&](const SQLResultSet& rs) {
    SQLArguments args = insertArgs(rs);
    if (master.executeUpdate(kInsertMaster, args) || master.lastErrorCode() != 19) return;
    master.executeUpdate("UPDATE FILE_TABLE SET FILE_LMD = ?, FILE_SIZE = ?, BKSET_LMD = ?, SYNC_DATE = ? WHERE FILEPATH = ?",
                         {args[1], args[2], args[6], args[7], args[0]});
  });
  rows("DELETE", [&](const SQLResultSet& rs) {
    const std::string path = rs.stringForColumnIndex(0);
    if (!path.empty() && path.back() == '\\') {
      // The folder and everything below it: an exact prefix that ends at the separator.
      master.executeUpdate("DELETE FROM FILE_TABLE WHERE FILEPATH >= ? AND FILEPATH < ?",
                           {path, indexdb::prefixUpperBound(path)});
    } else {
      master.executeUpdate("DELETE FROM FILE_TABLE WHERE FILEPATH = ?", {path});
    }
  });
  rows("UPDATE", [&](const SQLResultSet& rs) {
    SQLArguments args = insertArgs(rs);
    if (!master.executeUpdate("UPDATE FILE_TABLE SET FILE_LMD = ?, FILE_SIZE = ? WHERE FILEPATH = ?",
                              {args[1], args[2], args[0]}))
      master.executeUpdate(kInsertMaster, args);
  });
  rows("RENAME", [&](const SQLResultSet& rs) {
    const std::string from = rs.stringForColumnIndex(0), to = rs.stringForColumnIndex(1);
    if (rs.intForColumnIndex(5) != 0) {
      // Only the leading old folder is replaced: \A\x\A\y under \A\ becomes \B\x\A\y.
      master.executeUpdate(
          "UPDATE FILE_TABLE SET FILEPATH = ? || substr(FILEPATH, ?) WHERE FILEPATH >= ? AND FILEPATH < ?",
          {to, static_cast<long long>(from.size() + 1), from, indexdb::prefixUpperBound(from)});
    } else {
      master.executeUpdate("UPDATE FILE_TABLE SET FILEPATH = ? WHERE FILEPATH = ?", {to, from});
    }
  });
  if (readFailed) {
    setError(error, journal.lastErrorMessage());
    master.rollback();
    journalAtFault_ = true;
    return false;
  }
  // Applied and recorded in one commit: the journal is never applied twice.
  if (!mergingJournal_.empty()) {
    if (!JournalLedger::record(master, mergingJournal_)) {
      setError(error, master.lastErrorMessage());
      master.rollback();
      return false;
    }
    if (!presentJournals_.empty()) JournalLedger::keepOnly(master, presentJournals_);
  }
  if (!master.commit()) {
    setError(error, master.lastErrorMessage());
    if (master.isInTransaction()) master.rollback();
    return false;
  }
  return true;
}

bool NBDatabaseWrapper::cleanupDatabaseAtPath(const std::string& folder, const std::string& user, std::string* error) {
  const std::vector<std::string> journals = JournalLedger::finishedJournals(folder);
  presentJournals_.clear();
  for (const auto& j : journals) presentJournals_.insert(JournalLedger::identity(j));
  for (const auto& j : journals) {
    // In their order only: a journal that cannot be merged now holds back the later ones, unless
    // the fault is its own (unreadable), when it stays aside and the rest go on.
    if (!mergeDatabase(j, folder, user, error)) {
      if (journalAtFault_) continue;
      break;
    }
    DBFileUtility::removeDatabaseFile(j);
  }
  presentJournals_.clear();
  return !journals.empty();
}

double NBDatabaseWrapper::getFolderSize(const std::string& folder, const std::string& serverFolder,
                                        std::int64_t* filesCount, const std::string& user, bool,
                                        std::string* error) {
  if (!openFile(folder + user + ".hv", error)) return 0;
  const std::string prefix = serverFolder + "\\";
  const SQLArguments args{prefix, indexdb::prefixUpperBound(prefix)};
  const double size = doubleForQuery("SELECT SUM(FILE_SIZE) FROM FILE_TABLE WHERE FILEPATH >= ? AND FILEPATH < ?", args);
  if (filesCount) *filesCount = intForQuery("SELECT COUNT(FILE_SIZE) FROM FILE_TABLE WHERE FILEPATH >= ? AND FILEPATH < ?", args);
  dropConnection();
  return size;
}

double NBDatabaseWrapper::usedQuotaForUser(const std::string&, const std::string& folder, const std::string& mainDBName,
                                           const std::string&, bool, std::string* error) {
  if (!openFile(folder + mainDBName + ".hv", error)) return 0;
  const double size = doubleForQuery("SELECT SUM(FILE_SIZE) FROM FILE_TABLE");
  dropConnection();
  return size;
}

bool NBDatabaseWrapper::findFirst(const std::string& folder, const std::string& user, const std::string& pattern,
                                  Item* item, std::string* error) {
  if (!openFile(folder + user + ".hv", error)) return false;
  std::string like = pattern;
  for (char& c : like)
    if (c == '*') c = '%';
  mSearchResultSet = mDatabase->executeQuery("SELECT * FROM FILE_TABLE WHERE FILEPATH LIKE ? ORDER BY 1", {like});
  return findNext(item, error);
}

bool NBDatabaseWrapper::findNext(Item* item, std::string* error) {
  if (!mSearchResultSet.next()) {
    setError(error, "No Records");
    return false;
  }
  if (item) {
    item->path = mSearchResultSet.stringForColumnIndex(0);
    item->modified = mSearchResultSet.stringForColumnIndex(1);
    item->size = mSearchResultSet.longLongIntForColumnIndex(2);
    item->folder = mSearchResultSet.intForColumnIndex(5) != 0;
  }
  return true;
}

bool NBDatabaseWrapper::vacuum(const std::string& subFolder, const std::string& folder, const std::string& user,
                               std::string* error) {
  if (!openFile(folder + "/" + subFolder + "/" + user + ".hv", error)) return false;
  const bool ok = mDatabase->executeStatements("VACUUM");
  if (!ok) setError(error, mDatabase->lastErrorMessage());
  dropConnection();
  return ok;
}
