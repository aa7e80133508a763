#pragma once
// What the online file index store and the destination index store share: one connection at a
// time (opening another file closes the current one), the change journals they create
// ("<time>.hvt.progress" while written, "<time>.hvt" once finished, names that no two writers
// share), transactions, the pass-through statements and the path scrambler.
//
// Not thread-safe: an object is used by one thread at a time. Several objects may work on the
// same files; SQLite's locking and the busy-retry interval order them.

#include <memory>
#include <optional>
#include <string>

#include "backupset_db/SQLConnection.h"

class IndexStoreBase {
 public:
  explicit IndexStoreBase(bool keyed);
  virtual ~IndexStoreBase();
  IndexStoreBase(const IndexStoreBase&) = delete;
  IndexStoreBase& operator=(const IndexStoreBase&) = delete;

  // Closes the current connection and opens <folder>/<name>, or the journal this object made
  // when `name` is empty.
  virtual bool openDatabaseAtPath(const std::string& folder, const std::optional<std::string>& name,
                                  std::string* error = nullptr);
  void beginTransaction();
  void commitTransaction();
  void closeDatabase();
  // Closes and drops the connection; a journal this object made moves to its finished name.
  virtual bool unInitializeDatabase();

  double doubleForQuery(const std::string& sql, const SQLArguments& args = {});
  int intForQuery(const std::string& sql, const SQLArguments& args = {});
  SQLResultSet performQuery(const std::string& sql, const SQLArguments& args = {});
  bool performUpdate(const std::string& sql, const SQLArguments& args = {});
  std::string lastErrorMessage() const;
  int lastErrorCode() const;
  SQLConnection* dataBaseHandle() { return mDatabase.get(); }
  bool isGoodConnection() const { return mDatabase && mDatabase->isOpen(); }
  const std::string& tempFilePath() const { return mTempFilePath; }

  // The scramble of stored paths: every UTF-16 unit other than "'", "/" and "\" moves by a fixed
  // offset within the units that are neither those three, NUL nor surrogate halves, so the
  // result is valid text and unscrambling gives the path back exactly.
  static std::string encryptPath(const std::string& path);
  static std::string decryptPath(const std::string& path);

 protected:
  // Closes the current connection, gives the file its mode (creating it empty when missing) and
  // opens it, keyed when this store is keyed.
  bool openFile(const std::string& path, std::string* error);
  // Makes a new journal "<folder>/<time><tag>.progress" (tag ".hvt" or ".hvt.wifi_<n>") whose
  // name, and finished name, no other journal of the folder has; remembers it.
  bool makeJournal(const std::string& folder, const std::string& tag, std::string* error);
  void dropConnection();
  static void setError(std::string* error, const std::string& message);

  std::unique_ptr<SQLConnection> mDatabase;
  std::string mTempFilePath;
  bool keyed_;
};
