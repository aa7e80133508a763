#pragma once
// A prepared statement kept by its connection for reuse; shared with the result set reading it.

#include <string>

struct sqlite3_stmt;

struct SQLCachedStatement {
  sqlite3_stmt* stmt = nullptr;  // null once the connection has closed
  bool inUse = false;            // a result set is reading it
};
