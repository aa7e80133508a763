/*
 * Wraps one SQLCipher handle and turns calls with SQL text and positional values into prepared,
 * bound and stepped statements. Updates, queries and held statements all pass through a cache
 * keyed by SQL text, whose in-use flag keeps two readers off the same statement; scripts,
 * transactions and save points go straight to the engine. The outcome lands in an error state on
 * the connection, which later calls overwrite, so read it straight after a failure. Closing
 * finalizes every cached statement and nulls its pointer, which is how a statement object that
 * outlives the connection knows not to touch it.
 */
#include "backupset_db/SQLConnection.h"

#include <sqlcipher/sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "backupset_db/SQLCachedStatement.h"
#include "foundation/settings/DeploymentSettings.h"
#include "platform/SafeFile.h"
#include "platform/SafeFileFlags.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

// The database engine opens its files by name, the journals and shared-memory files beside a
// database too: as root that would follow a link or write a second name that an account planted
// beside a database in a folder it can write (a backup drive's index). Run as root, every file the
// engine opens goes through the safe-file layer; folders (opened only to flush them) and devices
// (its randomness) are opened as they are.
int checkedOpen(const char* path, int flags, int mode) {
  // The engine expects the contract of open(): -1 with errno set.
  if (!path || path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  // The zeroed st matters for paths under /dev/: the || stops before stat runs, st_mode stays 0,
  // and S_ISDIR is false. So "/dev/urandom" reaches the plain open below, while a folder opened
  // read-only without O_CREAT has been filled in by stat and takes the folder branch.
  struct stat st {};
  if (std::strncmp(path, "/dev/", 5) == 0 || ((flags & O_CREAT) == 0 && (flags & O_ACCMODE) == O_RDONLY &&
                                              ::stat(path, &st) == 0 && S_ISDIR(st.st_mode))) {
    if (S_ISDIR(st.st_mode)) return platform::safefile::openFolder(path).release();
    return ::open(path, flags, static_cast<mode_t>(mode));
  }
  platform::fileio::UniqueFd fd = platform::safefile::openWithFlags(path, flags, static_cast<unsigned>(mode));
  // Ownership of the descriptor passes to the engine here; without the release it would be closed
  // on return, before the engine could use it.
  return fd.release();
}

// Must run before the process opens its first database, so both places that call sqlite3_open_v2
// call it first. The replacement is made in the default VFS, which is shared by the whole process,
// so files opened later by ATTACH go through it too. Whether the process is root is decided once,
// at the first call.
void useCheckedOpens() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::geteuid() != 0) return;
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    // The xSetSystemCall member exists only from version 3 of the VFS structure, so the version is
    // tested before the member is read.
    if (vfs && vfs->iVersion >= 3 && vfs->xSetSystemCall)
      vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&checkedOpen));
  });
}

}  // namespace

// ---- SQLValue ----

SQLValue SQLValue::fromValue(const platform::Value& v) {
  switch (v.type()) {
    case platform::Value::Type::Bool: return SQLValue(v.asBool());
    case platform::Value::Type::Integer: return SQLValue(static_cast<long long>(v.asInt()));
    case platform::Value::Type::Real: return SQLValue(v.asReal());
    case platform::Value::Type::String: return SQLValue(v.asString());
    case platform::Value::Type::Data: return SQLValue(Blob(v.asData()));
    default: return SQLValue();
  }
}

// A text goes through setText to reuse the string's storage; other types replace the whole value.
// Either way, a statement that has this value bound in place must have it bound again before the
// next execution, since the address or the length may have changed.
void SQLValue::assign(const platform::Value& v) {
  if (v.type() == platform::Value::Type::String) setText(v.asString());
  else *this = fromValue(v);
}

void SQLValue::setText(std::string_view s) {
  if (auto* t = std::get_if<std::string>(&v_)) t->assign(s);
  else v_ = std::string(s);
}

// An existing text comes back with its old content, so a caller that appends has to clear it
// first.
std::string& SQLValue::textBuffer() {
  auto* t = std::get_if<std::string>(&v_);
  if (!t) t = &v_.emplace<std::string>();
  return *t;
}

// Converts leniently and never fails: 3.9 gives 3, "12abc" gives 12, "abc" gives 0, and NULL or a
// blob gives 0. Callers that must tell 0 from "no number" check the type first.
std::int64_t SQLValue::integer() const {
  if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto* d = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v_)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double SQLValue::real() const {
  if (auto* d = std::get_if<double>(&v_)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v_)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

// No conversion takes place: an integer 5 answers "", not "5". The empty string is static so that
// the returned reference stays valid.
const std::string& SQLValue::text() const {
  static const std::string empty;
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  return empty;
}

const SQLValue::Blob& SQLValue::blob() const {
  static const Blob empty;
  if (auto* b = std::get_if<Blob>(&v_)) return *b;
  return empty;
}

// Reals are printed with the six decimals of std::to_string, so 1.5 reads "1.500000". A blob shows
// only its size, as in "<16 bytes>".
std::string SQLValue::description() const {
  if (isNull()) return "(null)";
  if (isInteger()) return std::to_string(integer());
  if (isReal()) return std::to_string(real());
  if (isText()) return text();
  return "<" + std::to_string(blob().size()) + " bytes>";
}

// ---- SQLConnection ----

namespace {

constexpr const char* kPassphraseSetting = "DatabasePassphrase";
// Statements built for lists of varying length would otherwise pile up.
constexpr std::size_t kStatementCacheLimit = 256;

// Binds one value at a 1-based position. With copy set, SQLite takes its own copy of a text or
// blob; otherwise it keeps the pointer, and the value must stay put until it is rebound or
// cleared. Numbers are stored in the statement in either case.
int bindOne(sqlite3_stmt* stmt, int index, const SQLValue& v, bool copy) {
  if (v.isNull()) return sqlite3_bind_null(stmt, index);
  if (v.isInteger()) return sqlite3_bind_int64(stmt, index, v.integer());
  if (v.isReal()) return sqlite3_bind_double(stmt, index, v.real());
  const auto lifetime = copy ? SQLITE_TRANSIENT : SQLITE_STATIC;
  if (v.isText()) {
    const std::string& s = v.text();
    return sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), lifetime);
  }
  const auto& b = v.blob();
  // An empty vector may have a null data pointer, and SQLite binds a null pointer as NULL. The ""
  // gives it a non-null address, so an empty blob stays a blob of length 0.
  return sqlite3_bind_blob(stmt, index, b.empty() ? "" : static_cast<const void*>(b.data()),
                           static_cast<int>(b.size()), lifetime);
}

SQLValue valueOf(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return SQLValue(static_cast<long long>(sqlite3_value_int64(v)));
    case SQLITE_FLOAT: return SQLValue(sqlite3_value_double(v));
    case SQLITE_TEXT: {
      // The text is fetched before its byte count: sqlite3_value_text may convert the encoding,
      // and the count must belong to the converted form. Taking the length from the count keeps
      // any zero bytes inside the text.
      const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
      return SQLValue(std::string(t ? t : "", static_cast<std::size_t>(sqlite3_value_bytes(v))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      return SQLValue(SQLValue::Blob(p, p + sqlite3_value_bytes(v)));
    }
    default: return SQLValue();
  }
}

// Bridges SQLite's C callback to a stored std::function: user data holds the Function that
// makeFunctionNamed registered, the arguments are copied into SQLValues, and the result is handed
// back by its type.
void functionTrampoline(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto* fn = static_cast<SQLConnection::Function*>(sqlite3_user_data(ctx));
  std::vector<SQLValue> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(valueOf(argv[i]));
  SQLValue r;
  try {
    r = (*fn)(args);
  } catch (...) {
    sqlite3_result_error(ctx, "user function failed", -1);
    return;
  }
  if (r.isNull()) sqlite3_result_null(ctx);
  else if (r.isInteger()) sqlite3_result_int64(ctx, r.integer());
  else if (r.isReal()) sqlite3_result_double(ctx, r.real());
  else if (r.isText()) sqlite3_result_text(ctx, r.text().data(), static_cast<int>(r.text().size()), SQLITE_TRANSIENT);
  else sqlite3_result_blob(ctx, r.blob().data(), static_cast<int>(r.blob().size()), SQLITE_TRANSIENT);
}

// Names cannot be bound as parameters, so they are quoted into the SQL. An inner quote is doubled:
// a"b becomes "a""b".
std::string quoteIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

SQLConnection::SQLConnection(std::string path) : path_(std::move(path)) {}

SQLConnection::~SQLConnection() { close(); }

// An empty setting counts as no passphrase, so a keyed open then fails instead of applying an
// empty key.
std::optional<std::string> SQLConnection::builtInPassphrase() {
  auto v = DeploymentSettings::stringValue(kPassphraseSetting);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool SQLConnection::open() { return openWithFlags(kDefaultOpenFlags, true); }

bool SQLConnection::openWithOutKey() { return openWithFlags(kDefaultOpenFlags, false); }

bool SQLConnection::openWithFlags(int flags, bool keyed) {
  // An open handle is kept as it is; flags and keyed are not looked at, so calling open() after
  // openWithOutKey() does not apply a key.
  if (db_) return true;
  useCheckedOpens();
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when the open fails, and that handle carries the
    // message and must be closed. It is null only when it could not be allocated, and then the
    // text comes from the code alone.
    setError(rc, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
    if (handle) sqlite3_close_v2(handle);
    return false;
  }
  db_ = handle;
  sqlite3_extended_result_codes(db_, 0);
  // A retry time set before the open was only remembered; it takes effect now that there is a
  // handle.
  if (busyRetrySeconds_ > 0) setMaxBusyRetryTimeInterval(busyRetrySeconds_);
  clearError();
  if (!keyed) return true;

  // The key goes on before any statement touches the file; a wrong key shows at the first read,
  // so the open reads the schema once to find out.
  std::optional<std::string> pass = builtInPassphrase();
  bool keyedOk = pass && setKey(*pass);
  if (keyedOk) {
    keyedOk = executeStatements("SELECT count(*) FROM sqlite_master;");
  } else if (!pass) {
    setError(SQLITE_MISUSE, "no database passphrase in the deployment settings");
  }
  if (!keyedOk) {
    platform::trace(platform::TraceKind::AppInterface,
                    platform::text::format("SetKey Value: %d Last error Message: %@  Error Code:  %d",
                                           {"0", lastErrorMessage(), std::to_string(lastErrorCode())}),
                    true);
    int code = errorCode_;
    std::string message = errorMessage_;
    close();
    setError(code, message);
    return false;
  }
  return true;
}

// Statements go first, then the handle, then the user functions, because SQLite holds raw pointers
// to those functions until the handle is closed. Calling it again on a closed connection is
// harmless and returns true.
bool SQLConnection::close() {
  for (auto& [sql, cached] : cache_) {
    if (cached->stmt) sqlite3_finalize(cached->stmt);
    // Result sets and SQLStatement objects share this entry; the null is what tells them that the
    // statement is gone.
    cached->stmt = nullptr;
  }
  cache_.clear();
  if (!db_) return true;
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  functions_.clear();
  return rc == SQLITE_OK;
}

bool SQLConnection::setKey(const std::string& key) {
  if (!db_) return false;
  int rc = sqlite3_key(db_, key.data(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK) {
    setError(rc, sqlite3_errmsg(db_));
    return false;
  }
  return true;
}

// Changes the key of a database that is already readable, whereas setKey supplies the key needed
// to read it.
bool SQLConnection::rekey(const std::string& key) {
  if (!db_) return false;
  int rc = sqlite3_rekey(db_, key.data(), static_cast<int>(key.size()));
  if (rc != SQLITE_OK) {
    setError(rc, sqlite3_errmsg(db_));
    return false;
  }
  return true;
}

bool SQLConnection::setWal() {
  if (!db_) return false;
  // The pragma answers with the mode in force; it changed only when that is "wal".
  SQLResultSet rs = executeQuery("PRAGMA journal_mode = WAL;");
  if (!rs.next()) return false;
  std::string mode = rs.stringForColumnIndex(0);
  rs.close();
  if (mode != "wal") {
    // An earlier error is kept. Otherwise the refusal is reported with the mode in force: an
    // in-memory database answers "memory", giving "journal mode stays memory".
    if (errorCode_ == 0) setError(SQLITE_ERROR, "journal mode stays " + mode);
    return false;
  }
  return true;
}

bool SQLConnection::ShrinkMemory() {
  if (!db_) return false;
  return executeStatements("PRAGMA shrink_memory;");
}

void SQLConnection::setError(int code, std::string message) {
  // The low byte of an extended code is its primary code: 2067 (a unique constraint) gives 19, the
  // general constraint error, while the full 2067 stays in extendedErrorCode_.
  errorCode_ = code & 0xff;
  extendedErrorCode_ = code;
  errorMessage_ = std::move(message);
}

void SQLConnection::clearError() {
  errorCode_ = 0;
  extendedErrorCode_ = 0;
  errorMessage_ = "not an error";
}

int SQLConnection::lastErrorCode() const { return errorCode_; }
int SQLConnection::lastExtendedErrorCode() const { return extendedErrorCode_; }
std::string SQLConnection::lastErrorMessage() const { return errorMessage_; }
std::int64_t SQLConnection::lastInsertRowId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }
int SQLConnection::changes() const { return db_ ? sqlite3_changes(db_) : 0; }

void SQLConnection::setMaxBusyRetryTimeInterval(double seconds) {
  busyRetrySeconds_ = seconds;
  // SQLite counts in whole milliseconds: 2.0 becomes 2000 and 0.5 becomes 500. Zero or less turns
  // waiting off, so a locked file fails at once.
  if (db_) sqlite3_busy_timeout(db_, seconds > 0 ? static_cast<int>(seconds * 1000) : 0);
}

// Finds or prepares a statement but does not mark it in use; the caller does that once binding has
// succeeded. A failed bind therefore leaves the entry free for the next call with the same SQL.
std::shared_ptr<SQLCachedStatement> SQLConnection::checkout(std::string_view sql) {
  if (!db_) {
    setError(SQLITE_MISUSE, "database not open");
    return nullptr;
  }
  auto range = cache_.equal_range(sql);
  // Several entries can share one text: when a query is run again while its first result set is
  // still being read, the second run gets a statement of its own.
  for (auto it = range.first; it != range.second; ++it) {
    if (!it->second->inUse && it->second->stmt) return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  // Text that holds only blanks or a comment compiles to SQLITE_OK with no statement; this is
  // reported as misuse so that callers never receive a null statement.
  if (rc != SQLITE_OK || !stmt) {
    setError(rc == SQLITE_OK ? SQLITE_MISUSE : rc, sqlite3_errmsg(db_));
    if (stmt) sqlite3_finalize(stmt);
    return nullptr;
  }
  // At the limit every idle statement is dropped, not just the oldest. Entries in use must survive
  // because someone is stepping them, so the cache can grow past 256 while that many are busy. The
  // new statement is added after the sweep, so it is not swept itself.
  if (cache_.size() >= kStatementCacheLimit) {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->second->inUse) {
        ++it;
        continue;
      }
      sqlite3_finalize(it->second->stmt);
      it->second->stmt = nullptr;
      it = cache_.erase(it);
    }
  }
  auto entry = std::make_shared<SQLCachedStatement>();
  entry->stmt = stmt;
  cache_.emplace(std::string(sql), entry);
  return entry;
}

std::shared_ptr<SQLCachedStatement> SQLConnection::prepare(std::string_view sql, const SQLArguments& args,
                                                           bool copyTexts) {
  std::shared_ptr<SQLCachedStatement> entry = checkout(sql);
  if (!entry) return nullptr;
  // Every parameter is bound afresh below, so the old bindings need no clearing.
  sqlite3_reset(entry->stmt);
  int expected = sqlite3_bind_parameter_count(entry->stmt);
  // The count must match exactly, because the old bindings are still in place: with two values for
  // three parameters, the third would silently keep what an earlier run bound.
  if (expected != static_cast<int>(args.size())) {
    setError(SQLITE_RANGE, "statement takes " + std::to_string(expected) + " values, " +
                               std::to_string(args.size()) + " given");
    return nullptr;
  }
  for (int i = 0; i < expected; ++i) {
    int rc = bindOne(entry->stmt, i + 1, args[static_cast<std::size_t>(i)], copyTexts);
    if (rc != SQLITE_OK) {
      setError(rc, sqlite3_errmsg(db_));
      // Values bound before the failing one may point into args, so they are cleared before args
      // can go away.
      sqlite3_clear_bindings(entry->stmt);
      return nullptr;
    }
  }
  return entry;
}

SQLStatement SQLConnection::prepareStatement(std::string_view sql) {
  std::shared_ptr<SQLCachedStatement> entry = checkout(sql);
  if (!entry) return SQLStatement();
  sqlite3_reset(entry->stmt);
  // An earlier query may have left its values bound. Clearing them makes each parameter NULL until
  // the caller binds it.
  sqlite3_clear_bindings(entry->stmt);
  clearError();
  return SQLStatement(this, std::move(entry));
}

bool SQLConnection::executeUpdate(std::string_view sql, const SQLArguments& args) {
  // Stepped and cleared before `args` goes: the values need no copy.
  auto entry = prepare(sql, args, false);
  if (!entry) return false;
  // Set while stepping, so that a user function which runs the same SQL on this connection gets
  // another statement, and a cache sweep leaves this one alone.
  entry->inUse = true;
  int rc;
  do {
    rc = sqlite3_step(entry->stmt);
  } while (rc == SQLITE_ROW);
  bool ok = rc == SQLITE_DONE;
  if (ok) clearError();
  else setError(rc, sqlite3_errmsg(db_));
  // The error text was read above, before the reset. Clearing the bindings matters as much as the
  // reset, since they point into args, which the caller may free after this returns.
  sqlite3_reset(entry->stmt);
  sqlite3_clear_bindings(entry->stmt);
  entry->inUse = false;
  return ok;
}

SQLResultSet SQLConnection::executeQuery(std::string_view sql, const SQLArguments& args) {
  // Texts are copied here, unlike in executeUpdate, because the result set is stepped after this
  // call has returned and args may be gone by then.
  auto entry = prepare(sql, args);
  if (!entry) return SQLResultSet(this, nullptr, true);
  entry->inUse = true;
  clearError();
  return SQLResultSet(this, entry, false);
}

// Runs the statements in order and stops at the first failure. Those before it keep their effect
// unless the caller has opened a transaction around the script.
bool SQLConnection::executeStatements(std::string_view sql) {
  if (!db_) {
    setError(SQLITE_MISUSE, "database not open");
    return false;
  }
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    setError(rc, err ? err : sqlite3_errmsg(db_));
    // The message was allocated by SQLite and has been copied by setError; freeing a null pointer
    // does nothing.
    sqlite3_free(err);
    return false;
  }
  clearError();
  return true;
}

// Looks at the main database's schema only, so tables of attached databases and views do not
// count. The name is trimmed and compared without regard to ASCII case.
bool SQLConnection::tableExists(const std::string& name) {
  SQLResultSet rs = executeQuery("select [sql] from sqlite_master where [type] = 'table' and lower(name) = lower(?)",
                                 {platform::text::trim(name)});
  // Names of tables are ASCII here; lower() folds only ASCII letters.
  return rs.next();
}

bool SQLConnection::columnExists(const std::string& table, const std::string& column) {
  SQLResultSet rs = executeQuery("PRAGMA table_info(" + quoteIdentifier(table) + ")");
  while (rs.next()) {
    // Column 1 of table_info holds the column's name, and the comparison is exact, including case.
    // An unknown table yields no rows and so answers false.
    if (rs.stringForColumnIndex(1) == column) return true;
  }
  return false;
}

// Exclusive takes the write lock at once, so contention shows here and not midway through the
// work. The deferred form takes no lock until its first read or write.
bool SQLConnection::beginTransaction() { return executeStatements("begin exclusive transaction"); }
bool SQLConnection::beginDeferredTransaction() { return executeStatements("begin deferred transaction"); }
bool SQLConnection::commit() { return executeStatements("commit transaction"); }
bool SQLConnection::rollback() { return executeStatements("rollback transaction"); }
// SQLite switches autocommit off inside a transaction, and a save point started outside one counts
// as a transaction too.
bool SQLConnection::isInTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

bool SQLConnection::startSavePointWithName(const std::string& name) {
  return executeStatements("savepoint " + quoteIdentifier(name) + ";");
}
bool SQLConnection::releaseSavePointWithName(const std::string& name) {
  return executeStatements("release savepoint " + quoteIdentifier(name) + ";");
}
// Undoes the work since the save point but leaves the save point itself open; it still has to be
// released.
bool SQLConnection::rollbackToSavePointWithName(const std::string& name) {
  return executeStatements("rollback transaction to savepoint " + quoteIdentifier(name) + ";");
}

bool SQLConnection::makeFunctionNamed(const std::string& name, int argumentCount, Function fn) {
  if (!db_) return false;
  // SQLite keeps the raw address of the Function. Holding each one in its own allocation keeps
  // that address fixed while functions_ grows. Registering a name again leaves the earlier holder
  // alive until close.
  auto holder = std::make_unique<Function>(std::move(fn));
  int rc = sqlite3_create_function_v2(db_, name.c_str(), argumentCount, SQLITE_UTF8, holder.get(),
                                      functionTrampoline, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    setError(rc, sqlite3_errmsg(db_));
    return false;
  }
  functions_.push_back(std::move(holder));
  return true;
}

bool SQLConnection::attachDatabase(const std::string& path, const std::string& schema,
                                   const std::optional<std::string>& key) {
  // Without a key SQLCipher gives the attached file the main database's key (none when unkeyed);
  // an empty key attaches a plain file to a keyed database.
  if (key) return executeUpdate("ATTACH DATABASE ? AS " + quoteIdentifier(schema) + " KEY ?", {path, *key});
  return executeUpdate("ATTACH DATABASE ? AS " + quoteIdentifier(schema), {path});
}

bool SQLConnection::detachDatabase(const std::string& schema) {
  return executeStatements("DETACH DATABASE " + quoteIdentifier(schema));
}

bool SQLConnection::backupTo(const std::string& destinationPath) {
  if (!db_) {
    setError(SQLITE_MISUSE, "database not open");
    return false;
  }
  sqlite3* dest = nullptr;
  // The destination is opened here directly, without openWithFlags, so the checked opens have to
  // be installed on this path as well.
  useCheckedOpens();
  int rc = sqlite3_open_v2(destinationPath.c_str(), &dest, kDefaultOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    setError(rc, dest ? sqlite3_errmsg(dest) : sqlite3_errstr(rc));
    if (dest) sqlite3_close_v2(dest);
    return false;
  }
  sqlite3_backup* backup = sqlite3_backup_init(dest, "main", db_, "main");
  if (!backup) {
    setError(sqlite3_errcode(dest), sqlite3_errmsg(dest));
    sqlite3_close_v2(dest);
    return false;
  }
  // A page count of -1 copies everything in a single step, so this call blocks until the copy
  // ends; SQLITE_DONE, not SQLITE_OK, means that it is complete.
  rc = sqlite3_backup_step(backup, -1);
  // Finish runs even after a failed step because it releases the backup object. Its own result
  // counts as well: a completed step with a failing finish is reported with the finish code.
  int finish = sqlite3_backup_finish(backup);
  bool ok = rc == SQLITE_DONE && finish == SQLITE_OK;
  if (!ok) setError(rc == SQLITE_DONE ? finish : rc, sqlite3_errmsg(dest));
  else clearError();
  // Closed last, since the error message above is read from this handle.
  sqlite3_close_v2(dest);
  return ok;
}

int SQLConnection::maxVariableNumber() const {
  if (!db_) return 999;
  // Passing -1 asks for the limit without changing it.
  return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
}

// ---- SQLStatement ----

SQLStatement::SQLStatement(SQLConnection* connection, std::shared_ptr<SQLCachedStatement> statement)
    : connection_(connection), statement_(std::move(statement)) {
  // Relies on a non-null entry, which prepareStatement guarantees by returning an empty
  // SQLStatement when checkout fails. Marking it keeps the cache from handing it out or sweeping
  // it for as long as this object lives.
  statement_->inUse = true;
}

SQLStatement::~SQLStatement() { release(); }

// The members start out null, so the release inside the assignment finds nothing to give back.
SQLStatement::SQLStatement(SQLStatement&& other) noexcept { *this = std::move(other); }

SQLStatement& SQLStatement::operator=(SQLStatement&& other) noexcept {
  if (this != &other) {
    // The statement held so far returns to the cache before the other one is taken over; the
    // source ends up empty, and its destructor does nothing.
    release();
    connection_ = other.connection_;
    statement_ = std::move(other.statement_);
    other.connection_ = nullptr;
  }
  return *this;
}

void SQLStatement::release() {
  if (!statement_) return;
  // The pointer is null once the connection has closed and finalized the statement; then only this
  // object's share of the entry is dropped.
  if (statement_->stmt) {
    // No value bound in place may outlive the caller's storage.
    sqlite3_reset(statement_->stmt);
    sqlite3_clear_bindings(statement_->stmt);
  }
  statement_->inUse = false;
  statement_.reset();
  connection_ = nullptr;
}

bool SQLStatement::isValid() const { return statement_ && statement_->stmt; }

int SQLStatement::parameterCount() const { return isValid() ? sqlite3_bind_parameter_count(statement_->stmt) : 0; }

bool SQLStatement::bind(int index, const SQLValue& value) {
  // Once the connection has closed it is not touched again.
  if (!isValid()) return false;
  // Positions count from 0 here and from 1 in SQLite, so index 0 binds parameter 1. The value is
  // not copied: a text or blob in a temporary would be gone before execute() reads it, whereas a
  // number may be a temporary.
  int rc = bindOne(statement_->stmt, index + 1, value, false);
  if (rc != SQLITE_OK) {
    connection_->setError(rc, sqlite3_errmsg(connection_->sqliteHandle()));
    return false;
  }
  return true;
}

// Stops at the first value that fails; those before it stay bound. The values are bound in place,
// so the list must outlive the executions that use it.
bool SQLStatement::bindAll(const SQLArguments& values) {
  if (!isValid()) return false;
  const int expected = parameterCount();
  if (expected != static_cast<int>(values.size())) {
    connection_->setError(SQLITE_RANGE, "statement takes " + std::to_string(expected) + " values, " +
                                            std::to_string(values.size()) + " given");
    return false;
  }
  for (int i = 0; i < expected; ++i)
    if (!bind(i, values[static_cast<std::size_t>(i)])) return false;
  return true;
}

bool SQLStatement::execute() {
  if (!isValid()) return false;
  sqlite3_stmt* stmt = statement_->stmt;
  int rc;
  do {
    rc = sqlite3_step(stmt);
  } while (rc == SQLITE_ROW);
  const bool ok = rc == SQLITE_DONE;
  if (ok) connection_->clearError();
  else connection_->setError(rc, sqlite3_errmsg(connection_->sqliteHandle()));
  // Needed before the next bind, which SQLite refuses on a statement that has been stepped and not
  // reset. A reset keeps the bindings, so the next row only has to bind what differs.
  sqlite3_reset(stmt);
  return ok;
}
