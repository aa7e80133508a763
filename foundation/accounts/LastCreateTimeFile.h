#pragma once
// "LastCreateTime.txt": the last rebuild time of a deduplicating account's server index, as the
// server reported it (UTF-8 text). It lies in the account's root-only folder (application file
// kind 59, key "RootUserFolder"); the sync check, the last-index check and the database-fed
// backup all read and write that one file. Earlier builds kept it in the profile's user folder
// in the home; a time found only there is moved over on first use, so no recorded time is lost.
//
// Stateless; safe to call from any thread (writes are atomic renames).

#include <optional>
#include <string>

class LastCreateTimeFile {
 public:
  // The file of `user`; "" when the user is not one plain path component.
  static std::string path(const std::string& user);
  // The recorded time, after moving an older file from `home` (the profile's home; may be empty)
  // into place; none when neither place holds the file.
  static std::optional<std::string> read(const std::string& user, const std::string& home);
  // Records `time` (owner-only); false when it could not be written.
  static bool write(const std::string& user, const std::string& time);
};
