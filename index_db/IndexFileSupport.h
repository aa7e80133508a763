#pragma once
// File helpers shared by the index databases: files that get their final mode before SQLite
// first opens them, whether a folder's file system keeps a write-ahead log safely, exact prefix
// bounds and bound-value lists.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace indexdb {

// Makes the folder (and its parents) 0700, the daemon's alone.
bool makeProtectedFolder(const std::string& folder);
// Creates the file empty when it is missing (never through a link) with mode 0600, so no other
// user can read it between its creation and SQLite's first open; an existing file is given the
// same mode. False when the path is a link or the file cannot be made.
bool makeProtectedFile(const std::string& path);

// True when the file system holding `path` keeps an SQLite write-ahead log reliably: local disk
// file systems, not FAT, exFAT or network and user-space mounts, whose locking and shared memory
// WAL cannot rely on.
bool fileSystemSupportsWal(const std::string& path);

// NAME >= prefix AND NAME < bound is an exact byte prefix (no wildcards, no case folding).
std::string prefixUpperBound(std::string_view prefix);

// "?,?,?" with n marks.
std::string placeholders(std::size_t n);
// Lists cut to at most this many bound values per statement.
constexpr std::size_t kListChunk = 500;

// The date text of the current time as the index rows write it: "2026-12-20 05:12:39 +0000".
std::string currentDateDescription();

}  // namespace indexdb
