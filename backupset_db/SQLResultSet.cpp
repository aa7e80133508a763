/*
 * Walks the rows of a prepared statement borrowed from the connection's cache and converts columns
 * to C++ values. next() has to return true before the column getters have a row to read. A failed
 * step is remembered here and its code and message are passed to the connection. close() resets
 * the statement and marks it free; the destructor and move assignment go through it too, so a
 * borrowed statement is given back however the result set ends.
 */
#include "backupset_db/SQLResultSet.h"

#include <sqlcipher/sqlite3.h>

#include "backupset_db/SQLCachedStatement.h"
#include "backupset_db/SQLConnection.h"

SQLResultSet::SQLResultSet(SQLConnection* connection, std::shared_ptr<SQLCachedStatement> statement, bool failed)
    : connection_(connection), statement_(std::move(statement)), failed_(failed) {}

SQLResultSet::~SQLResultSet() { close(); }

// The members' default initialisers have already made this an empty result set, so the close()
// inside the assignment finds no statement to give back.
SQLResultSet::SQLResultSet(SQLResultSet&& other) noexcept { *this = std::move(other); }

SQLResultSet& SQLResultSet::operator=(SQLResultSet&& other) noexcept {
  if (this != &other) {
    // Gives back the statement held so far; merely overwriting the pointer would leave it marked
    // as in use.
    close();
    connection_ = other.connection_;
    statement_ = std::move(other.statement_);
    failed_ = other.failed_;
    done_ = other.done_;
    // The move has left other.statement_ null, so its destructor cannot reset the statement that
    // now belongs here.
    other.connection_ = nullptr;
    other.done_ = true;
  }
  return *this;
}

bool SQLResultSet::isValid() const { return statement_ && statement_->stmt && !failed_; }

bool SQLResultSet::next() {
  // Stepping a finished statement again would restart it from the first row, so done_ is what
  // keeps a further call from returning the rows twice.
  if (done_ || !statement_ || !statement_->stmt) return false;
  int rc = sqlite3_step(statement_->stmt);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc != SQLITE_DONE) {
    failed_ = true;
    if (connection_) connection_->setError(rc, sqlite3_errmsg(connection_->sqliteHandle()));
  }
  return false;
}

int SQLResultSet::columnCount() const {
  return statement_ && statement_->stmt ? sqlite3_column_count(statement_->stmt) : 0;
}

bool SQLResultSet::columnIsNull(int i) const {
  return !statement_ || !statement_->stmt || sqlite3_column_type(statement_->stmt, i) == SQLITE_NULL;
}

std::string SQLResultSet::stringForColumnIndex(int i) const {
  auto v = optionalStringForColumnIndex(i);
  return v ? *v : std::string();
}

std::optional<std::string> SQLResultSet::optionalStringForColumnIndex(int i) const {
  if (columnIsNull(i)) return std::nullopt;
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(statement_->stmt, i));
  // Asked after the text, because sqlite3_column_text() may convert the value and the count must
  // be that of the converted bytes. Using it in place of the terminator keeps embedded zero bytes.
  int n = sqlite3_column_bytes(statement_->stmt, i);
  return std::string(t ? t : "", static_cast<std::size_t>(n));
}

std::int64_t SQLResultSet::longLongIntForColumnIndex(int i) const {
  if (!statement_ || !statement_->stmt) return 0;
  return sqlite3_column_int64(statement_->stmt, i);
}

int SQLResultSet::intForColumnIndex(int i) const {
  if (!statement_ || !statement_->stmt) return 0;
  return sqlite3_column_int(statement_->stmt, i);
}

double SQLResultSet::doubleForColumnIndex(int i) const {
  if (!statement_ || !statement_->stmt) return 0;
  return sqlite3_column_double(statement_->stmt, i);
}

std::vector<std::uint8_t> SQLResultSet::dataForColumnIndex(int i) const {
  if (columnIsNull(i)) return {};
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_->stmt, i));
  int n = sqlite3_column_bytes(statement_->stmt, i);
  // SQLite returns a null pointer for a zero-length blob, so NULL and an empty blob both give an
  // empty vector.
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{};
}

void SQLResultSet::close() {
  if (statement_) {
    if (statement_->stmt) {
      sqlite3_reset(statement_->stmt);
      // A reset keeps the bindings, so without this the statement's next user could run with
      // values left from this query.
      sqlite3_clear_bindings(statement_->stmt);
    }
    statement_->inUse = false;
    statement_.reset();
  }
  done_ = true;
}
