#pragma once
// The rows of one query. Move-only; the statement goes back to its connection's cache when the
// result set is closed or destroyed. Use it only on the connection's thread, before the
// connection closes (a closed connection invalidates its result sets: next() then says false).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class SQLConnection;
struct SQLCachedStatement;

class SQLResultSet {
 public:
  SQLResultSet() = default;
  ~SQLResultSet();
  SQLResultSet(SQLResultSet&& other) noexcept;
  SQLResultSet& operator=(SQLResultSet&& other) noexcept;
  SQLResultSet(const SQLResultSet&) = delete;
  SQLResultSet& operator=(const SQLResultSet&) = delete;

  // The statement could be prepared and bound.
  bool isValid() const;
  // Steps to the next row; false at the end and on an error (see hadError()).
  bool next();
  // True when preparing or a step failed (the connection holds the error).
  bool hadError() const { return failed_; }
  int columnCount() const;

  bool columnIsNull(int i) const;
  std::string stringForColumnIndex(int i) const;  // NULL -> ""
  std::optional<std::string> optionalStringForColumnIndex(int i) const;  // NULL -> none
  std::int64_t longLongIntForColumnIndex(int i) const;
  int intForColumnIndex(int i) const;
  double doubleForColumnIndex(int i) const;
  std::vector<std::uint8_t> dataForColumnIndex(int i) const;

  void close();

 private:
  friend class SQLConnection;
  SQLResultSet(SQLConnection* connection, std::shared_ptr<SQLCachedStatement> statement, bool failed);

  SQLConnection* connection_ = nullptr;
  std::shared_ptr<SQLCachedStatement> statement_;
  bool failed_ = false;
  bool done_ = false;
};
