#pragma once
// Where a restore may write: a restore location must lie where the requesting account may write
// (its home, or a mounted volume whose folder it can write). Root creates the missing folders one
// component at a time without following links and gives only the folders it created to the
// account; it never changes an owner outside them.

#include <optional>
#include <string>
#include <sys/types.h>

namespace operations {

struct RestoreLocationResult {
  bool accepted = false;
  std::string path;    // canonical, when accepted
  std::string reason;  // when refused
};

// `path` as the request gives it, `account` the profile (macOS account) that asked.
RestoreLocationResult checkRestoreLocation(const std::string& path, const std::string& account);
// Checks, then creates what is missing and hands the created folders to the account.
RestoreLocationResult prepareRestoreLocation(const std::string& path, const std::string& account);

}  // namespace operations
