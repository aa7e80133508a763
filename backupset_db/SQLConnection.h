#pragma once
// One SQLCipher handle: open (keyed or not), positional binding, statements cached by their text,
// result sets, transactions and save points, busy retry, user functions, ATTACH/DETACH, the
// backup API, key and rekey. Not thread-safe: a connection is used from one thread at a time
// (SQLConnectionQueue serialises the users of one file).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backupset_db/SQLResultSet.h"
#include "platform/Value.h"

struct sqlite3;
struct sqlite3_stmt;
struct SQLCachedStatement;

// A value bound to a statement or handed to a user function.
class SQLValue {
 public:
  using Blob = std::vector<std::uint8_t>;
  SQLValue() = default;
  SQLValue(std::nullptr_t) {}
  SQLValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  SQLValue(unsigned i) : v_(static_cast<std::int64_t>(i)) {}
  SQLValue(long i) : v_(static_cast<std::int64_t>(i)) {}
  SQLValue(unsigned long i) : v_(static_cast<std::int64_t>(i)) {}
  SQLValue(long long i) : v_(static_cast<std::int64_t>(i)) {}
  SQLValue(unsigned long long i) : v_(static_cast<std::int64_t>(i)) {}
  SQLValue(bool b) : v_(static_cast<std::int64_t>(b ? 1 : 0)) {}
  SQLValue(double d) : v_(d) {}
  SQLValue(const char* s) : v_(std::string(s ? s : "")) {}
  SQLValue(std::string s) : v_(std::move(s)) {}
  SQLValue(std::string_view s) : v_(std::string(s)) {}
  SQLValue(Blob b) : v_(std::move(b)) {}

  // A record value as the platform bound it: numbers as numbers (booleans as 0/1), texts as
  // text, data as a blob; null, dates and collections as NULL.
  static SQLValue fromValue(const platform::Value& v);

  bool isNull() const { return v_.index() == 0; }
  bool isInteger() const { return v_.index() == 1; }
  bool isReal() const { return v_.index() == 2; }
  bool isText() const { return v_.index() == 3; }
  bool isBlob() const { return v_.index() == 4; }
  std::int64_t integer() const;
  double real() const;
  const std::string& text() const;  // "" unless a text
  const Blob& blob() const;
  // In-place forms for a list of values reused row after row: a text keeps its storage.
  void assign(const platform::Value& v);
  void setText(std::string_view s);
  std::string& textBuffer();  // the text, emptied and made one when the value is not a text
  // For trace lines: the value as text, NULL as "(null)".
  std::string description() const;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

using SQLArguments = std::vector<SQLValue>;

class SQLConnection;

// A statement held out of its connection's cache for a run of executions (the rows of a batch).
// Values are bound by position (0 first) and stay bound from one execution to the next, so a
// value every row shares is bound once. Texts and blobs are bound in place: each must stay
// unchanged and alive until it is bound again or the statement ends. When the object ends the
// values are cleared and the statement goes back to the cache. Use it on the connection's
// thread, before the connection closes (a closed connection makes every call fail).
class SQLStatement {
 public:
  SQLStatement() = default;
  ~SQLStatement();
  SQLStatement(SQLStatement&& other) noexcept;
  SQLStatement& operator=(SQLStatement&& other) noexcept;
  SQLStatement(const SQLStatement&) = delete;
  SQLStatement& operator=(const SQLStatement&) = delete;

  // The statement could be prepared.
  bool isValid() const;
  int parameterCount() const;
  // A failed bind sets the connection's error.
  bool bind(int index, const SQLValue& value);
  // Every value in order; the list must have the statement's number of values.
  bool bindAll(const SQLArguments& values);
  // Steps to the end (rows are read past) and resets; the values stay bound. The connection's
  // error is set as executeUpdate sets it.
  bool execute();

 private:
  friend class SQLConnection;
  SQLStatement(SQLConnection* connection, std::shared_ptr<SQLCachedStatement> statement);
  void release();

  SQLConnection* connection_ = nullptr;
  std::shared_ptr<SQLCachedStatement> statement_;
};

class SQLConnection {
 public:
  // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE: the flags every queue of the system uses.
  static constexpr int kDefaultOpenFlags = 6;
  using Function = std::function<SQLValue(const std::vector<SQLValue>& args)>;

  explicit SQLConnection(std::string path);
  ~SQLConnection();
  SQLConnection(const SQLConnection&) = delete;
  SQLConnection& operator=(const SQLConnection&) = delete;

  // Keyed open with the deployment's database passphrase. True at once when already open. A key
  // that cannot be applied or does not fit the file is reported and the open fails.
  bool open();
  bool openWithOutKey();
  bool openWithFlags(int flags, bool keyed);
  bool close();
  bool isOpen() const { return db_ != nullptr; }
  const std::string& databasePath() const { return path_; }

  bool setKey(const std::string& key);
  bool rekey(const std::string& key);
  // The passphrase of keyed databases (deployment setting "DatabasePassphrase").
  static std::optional<std::string> builtInPassphrase();

  bool setWal();        // "PRAGMA journal_mode = WAL;"
  bool ShrinkMemory();  // "PRAGMA shrink_memory;"

  bool executeUpdate(std::string_view sql, const SQLArguments& args = {});
  SQLResultSet executeQuery(std::string_view sql, const SQLArguments& args = {});
  // The statement for repeated executions; invalid (with the connection's error set) when it
  // cannot be prepared.
  SQLStatement prepareStatement(std::string_view sql);
  // Runs one or more statements without arguments (schema scripts).
  bool executeStatements(std::string_view sql);
  bool tableExists(const std::string& name);
  bool columnExists(const std::string& table, const std::string& column);

  int lastErrorCode() const;
  int lastExtendedErrorCode() const;
  std::string lastErrorMessage() const;
  bool hadError() const { return lastErrorCode() != 0; }
  std::int64_t lastInsertRowId() const;
  int changes() const;

  // Retry time while the file is locked by another connection; 2 seconds by default.
  void setMaxBusyRetryTimeInterval(double seconds);
  double maxBusyRetryTimeInterval() const { return busyRetrySeconds_; }

  bool beginTransaction();          // exclusive
  bool beginDeferredTransaction();
  bool commit();
  bool rollback();
  bool isInTransaction() const;
  bool startSavePointWithName(const std::string& name);
  bool releaseSavePointWithName(const std::string& name);
  bool rollbackToSavePointWithName(const std::string& name);

  bool makeFunctionNamed(const std::string& name, int argumentCount, Function fn);
  bool attachDatabase(const std::string& path, const std::string& schema,
                      const std::optional<std::string>& key = std::nullopt);
  bool detachDatabase(const std::string& schema);

  // Copies the whole database into `destinationPath` with SQLite's online backup, so the copy is
  // always a consistent state of the file (never a half-written transaction).
  bool backupTo(const std::string& destinationPath);

  // The largest number of bound values one statement may take on this build.
  int maxVariableNumber() const;
  sqlite3* sqliteHandle() const { return db_; }

 private:
  friend class SQLResultSet;
  friend class SQLStatement;
  // A cached statement not in use, prepared when there is none; null (error set) on failure.
  std::shared_ptr<SQLCachedStatement> checkout(std::string_view sql);
  // `copyTexts` false binds texts and blobs in place: only for a statement stepped and
  // cleared while `args` still lives.
  std::shared_ptr<SQLCachedStatement> prepare(std::string_view sql, const SQLArguments& args, bool copyTexts = true);
  void setError(int code, std::string message);
  void clearError();

  std::string path_;
  sqlite3* db_ = nullptr;
  double busyRetrySeconds_ = 2.0;
  int errorCode_ = 0;
  int extendedErrorCode_ = 0;
  std::string errorMessage_;
  std::multimap<std::string, std::shared_ptr<SQLCachedStatement>, std::less<>> cache_;
  std::vector<std::unique_ptr<Function>> functions_;
};
