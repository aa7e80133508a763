#pragma once
// The online file index of an account without dedup: the master "<folder>/<user>.hv" (table
// FILE_TABLE, one row per server path in the Windows form) and its change journals
// (FILE_TABLE_TEMP, the same columns plus OPERATION_TYPE "INSERT", "DELETE", "UPDATE" or
// "RENAME"), merged into the master one journal per transaction. Plain SQLite files (no key).
//
// Not thread-safe: one object serves one thread for one task (see IndexStoreBase).

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "index_db/IndexStoreBase.h"
#include "platform/Value.h"

class NBDatabaseWrapper : public IndexStoreBase {
 public:
  NBDatabaseWrapper() : IndexStoreBase(false) {}

  // listingCGI YES: opens the master and creates FILE_TABLE (NO when it exists already and an
  // error is asked for); NO: starts a new journal with FILE_TABLE_TEMP.
  bool initializeDatabaseAtPath(const std::string& folder, const std::string& user, bool listingCGI,
                                std::string* error = nullptr);
  bool initializeDatabaseAtPathFor1000(const std::string& folder, const std::string& user, bool listingCGI,
                                       std::string* error, std::string* journalPath);

  // An 8-value master record (FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER,
  // BKSET_LMD, SYNC_DATE): into FILE_TABLE (listingCGI YES) or as an "INSERT" journal row.
  bool insertRecord(const platform::Array& record, bool shouldEncrypt, bool listingCGI, std::string* error = nullptr);
  bool renameRecord(const platform::Array& record, bool shouldEncrypt, bool listingCGI, std::string* error = nullptr);
  bool updateRecord(const platform::Array& record, bool shouldEncrypt, bool listingCGI, std::string* error = nullptr);
  // A "DELETE" journal row for the path (a folder ends with "\").
  bool deleteRecord(const std::string& path, bool shouldEncrypt, bool listingCGI, std::string* error = nullptr);
  // FILE_TABLE takes exactly 8 values, other tables exactly 9.
  bool insertValues(const platform::Array& values, const std::string& table, std::string* error = nullptr);

  // Merges the finished journals ("*.hvt") of the folder (given with its trailing "/"; its
  // subfolders are not searched) in the order they were made, each in one transaction that also
  // records it in the master, and deletes each one merged. A merge that fails stays for the next
  // call and holds back the journals after it, unless the journal itself cannot be read. A kill
  // at any moment leaves the master as before or after each journal's merge. YES when at least
  // one journal was found.
  bool cleanupDatabaseAtPath(const std::string& folder, const std::string& user, std::string* error = nullptr);
  bool mergeDatabase(const std::string& journal, const std::string& folder, const std::string& user,
                     std::string* error = nullptr);
  bool updateMasterDatabase(const std::string& folder, const std::string& user, std::string* error = nullptr);
  // The merge of the open journal into <folder><user>.hv, in one transaction. NO (and the journal
  // is to be kept) when the master cannot be opened or the transaction does not commit.
  bool updateMasterDatabaseWorker(const std::string& folder, const std::string& user, std::string* error = nullptr);

  // Size and count of every row below the server folder (Windows form, without its trailing
  // "\"), by exact prefix.
  double getFolderSize(const std::string& folder, const std::string& serverFolder, std::int64_t* filesCount,
                       const std::string& user, bool shouldEncrypt = false, std::string* error = nullptr);
  double usedQuotaForUser(const std::string& user, const std::string& folder, const std::string& mainDBName,
                          const std::string& rootPath = {}, bool shouldEncrypt = false, std::string* error = nullptr);

  // Pattern search over the master ("*" matches any text), one row per call.
  struct Item {
    std::string path, modified;
    std::int64_t size = 0;
    bool folder = false;
  };
  bool findFirst(const std::string& folder, const std::string& user, const std::string& pattern, Item* item,
                 std::string* error = nullptr);
  bool findNext(Item* item, std::string* error = nullptr);
  bool vacuum(const std::string& subFolder, const std::string& folder, const std::string& user,
              std::string* error = nullptr);

  static constexpr const char* kMasterTable = "FILE_TABLE";
  static constexpr const char* kJournalTable = "FILE_TABLE_TEMP";

 private:
  bool writeJournalRow(platform::Array values, const char* operation, bool shouldEncrypt, bool listingCGI,
                       std::string* error);
  SQLResultSet mSearchResultSet;
  std::string mergingJournal_;   // identity of the journal mergeDatabase applies
  std::set<std::string> presentJournals_;  // of the folder cleanupDatabaseAtPath works on
  bool journalAtFault_ = false;  // the last merge failed on its journal, not on the master
};
