#pragma once
// The two property lists of the file-index cycle.
//
// FileIndexDetailsFile: per service user, the account data the index code needs and the flags of
// the index cycle ("User Name", "Server Address", "Account Type", "Login Date", "BKPTimestamp",
// "isLDBOperationInProgress", ...). The daemon alone reads and writes it (mode 0600). It never
// holds the account password: code that must reach the server takes it from the account's own
// login details (passwordForUser).
//
// FileIndexRequestFile: the daemon-wide queue of service users whose file index is to be brought
// up to date ("Users", oldest first, each once) with each user's last request {"OpCode",
// "backupset"}. It lists users' backup-set paths, so only the daemon's account can read it
// (mode 0600).
//
// Any thread may call these. Each file's read-change-write runs under one lock per path, so two
// writers in the daemon never lose each other's change; writes are atomic (renamed into place).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace fileindex {

// Keys of the details file.
inline constexpr const char* kUserName = "User Name";
inline constexpr const char* kServerAddress = "Server Address";
inline constexpr const char* kServerIP = "Server IP";
inline constexpr const char* kWebDAVServer = "WebDAVServer";
inline constexpr const char* kAccountType = "Account Type";
inline constexpr const char* kEncryptionKey = "Encryption Key";
inline constexpr const char* kShouldPerformListing = "Should perform listing for recalculate";
inline constexpr const char* kIsListingDone = "Is listing done for recalculate";
inline constexpr const char* kInProgress = "isLDBOperationInProgress";
inline constexpr const char* kLoginDate = "Login Date";
inline constexpr const char* kBackupTimestamp = "BKPTimestamp";
inline constexpr const char* kIsScheduleBackupRun = "IsScheduleBackupRun";
inline constexpr const char* kAutosyncEnabled = "ISAutosyncEnabled";
inline constexpr const char* kMultiplePCEnabled = "ISMultiplePCEnabled";
inline constexpr const char* kMultiplePCName = "MultiplePCName";
inline constexpr const char* kSubaccountPath = "Subaccount Path";
// The macOS account (profile) whose login details carry the account's password.
inline constexpr const char* kProfile = "Profile";

// Request codes.
inline constexpr const char* kOpCodeBackup = "bckp";
inline constexpr const char* kOpCodeDiscon = "dscn";

}  // namespace fileindex

class FileIndexDetailsFile {
 public:
  // "" when the user is not one plain path component (the empty name included): such a user has
  // no details file, so nothing is ever read or written for it.
  static std::string pathForUser(const std::string& user);
  static std::string localPathForUser(const std::string& user);  // the destination manager's copy

  explicit FileIndexDetailsFile(std::string path) : path_(std::move(path)) {}
  static FileIndexDetailsFile forUser(const std::string& user) { return FileIndexDetailsFile(pathForUser(user)); }

  const std::string& path() const { return path_; }
  bool exists() const;
  // The dictionary; none when the file is missing or unreadable.
  std::optional<platform::Value> read() const;
  // The key's value; null when the file or the key is missing.
  platform::Value valueForKey(const std::string& key) const;
  // Sets the key (none removes it) when the file exists; false when it does not.
  bool setValue(const std::string& key, const std::optional<platform::Value>& value) const;
  // Read, change, write under the file's lock. `create`: a missing file starts empty; otherwise
  // a missing file is left alone (false).
  bool update(const std::function<void(platform::Value&)>& change, bool create) const;

  // The account password from the login details of the profile named in the user's details
  // (unscrambled); none when it cannot be found.
  static std::optional<std::string> passwordForUser(const std::string& user);

 private:
  std::string path_;
};

class FileIndexRequestFile {
 public:
  static std::string path();

  explicit FileIndexRequestFile(std::string path = FileIndexRequestFile::path()) : path_(std::move(path)) {}

  bool exists() const;
  // "Users"; empty when the file is missing.
  std::vector<std::string> users() const;
  // The user's last request with an operation code (null when none).
  platform::Value requestForUser(const std::string& user) const;
  // Queues the user once: a user already waiting keeps its first request. "bckp" and "dscn"
  // store {"OpCode", "backupset"} under the user; any other code only queues it. Creates the file
  // when missing. False when the user is not usable or the file cannot be written.
  bool notifyDaemonWithOpCode(const std::string& opCode, const std::vector<std::string>& backupSet,
                              const std::string& user) const;
  // Takes the user out of "Users"; its request dictionary stays.
  bool removeUser(const std::string& user) const;

 private:
  std::string path_;
};

namespace fileindex {

// The request file holds a "bckp" or "dscn" request for the user whose backup set includes a
// Time Machine folder present on this machine.
bool shouldContinueAutoSyncForUser(const std::string& user, const FileIndexRequestFile& requests = FileIndexRequestFile());
// "AutomaticSync" of the user's entry in the console account's application defaults file.
bool isAutosyncEnabledForUser(const std::string& user, const std::string& consoleHome);

// Runs `change` on the property list at `path` under that path's in-process lock; the file is
// written back atomically with `mode` when `change` returns true.
bool updatePropertyList(const std::string& path, unsigned mode, bool create,
                        const std::function<bool(platform::Value&)>& change);

}  // namespace fileindex
