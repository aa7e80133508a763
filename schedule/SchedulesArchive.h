#pragma once
// The schedule stores: one keyed archive per account, in the account's home (the key table's
// "SchedulerSettingsFile" formatted with the home), whose root key "Schedules" holds that
// account's NuberoScheduleItem records. The account's monitor, the dashboard path and the
// daemon's schedule runner read a store, change it and write it back whole.
//
// A store holds encoded passwords and root runs the jobs in it, so it is the account's alone:
// written 0600, owned by the home's owner (what root writes there is handed to that owner), read
// and written by root through the safe-file layer. An item of an account's store is that
// account's: one that names another profile is never handed out (it stays in the file as it was),
// and one that names none is taken as the account's. A home that belongs to another account than
// its own holds no store.
//
// Every read-change-write (edit) of a store runs under an advisory lock (flock on "<store>.lock"
// beside it) that every process takes, so an edit made by the monitor while the daemon edits is
// never overwritten. The lock is waited for at most kLockTimeLimit: an edit that cannot have it
// fails with a trace line and changes nothing. The lock file must be a plain file with one name,
// owned by the folder's owner (or this process's user); its mode and owner are never changed
// after it is made. Plain reads take no lock (a store is always replaced whole by a rename).
//
// An object made from a path names that one store (an account's own, or any file in tests and
// tools). The key table's template (a path holding "%@", the default) names the machine-wide
// view: a read gives the items of every local account's store in turn, a write puts each item
// into the store of its profile, an edit edits each store on its own, so one account holding
// its lock delays only its own store's edit.
//
// Safe for concurrent use from any thread and any process. Never call edit() from inside an
// edit's change function (the lock is not re-entrant).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "schedule/NuberoScheduleItem.h"

class SchedulesArchive {
 public:
  using Items = std::vector<NuberoScheduleItem>;
  static constexpr const char* kRootKey = "Schedules";
  // Larger stores are refused rather than read.
  static constexpr std::size_t kMaximumStoreBytes = 32u << 20;
  static constexpr unsigned kStoreMode = 0600;
  // The longest an edit waits for another process's (or thread's) lock on a store.
  static constexpr std::chrono::milliseconds kLockTimeLimit{10000};

  // `path` empty: the key table's "SchedulerSettingsFile" (no store when the table has none).
  explicit SchedulesArchive(std::string path = {});
  // The store of `account` (no store when it has no home of its own or the table no template).
  static SchedulesArchive forAccount(const std::string& account);
  // The accounts whose stores the machine-wide view covers.
  static std::vector<std::string> accounts();

  static std::string defaultPath();
  // The store's path, or the template of the machine-wide view.
  const std::string& path() const { return isMachineWide() ? template_ : path_; }
  bool isMachineWide() const { return !template_.empty(); }
  // The account whose store this is ("" for a store named by path only).
  const std::string& account() const { return account_; }

  // The items; none for a missing store, one that cannot be read or decoded, or a link (the
  // machine-wide view: none when no store could be read).
  std::optional<Items> read() const;
  // Replaces the store with `items`.
  bool write(const Items& items) const;
  // Reads, lets `change` change the items, and writes them back when it answers true, all under
  // the store's lock. A store that reads as nothing is neither changed nor written, and a lock
  // not had within the time limit fails the edit (false, nothing written).
  bool edit(const std::function<bool(Items&)>& change) const;
  // The same on the store of `profile` only (this store itself when it names one store).
  bool editFor(const std::string& profile, const std::function<bool(Items&)>& change) const;

  // The archive's bytes for `items` and the items of archive bytes (the file format).
  static std::optional<std::string> encode(const Items& items);
  static std::optional<Items> decode(const std::string& bytes);

 private:
  struct Loaded {
    Items own;
    Items foreign;  // items of an account's store that name another profile: kept, never handed out
  };
  SchedulesArchive(std::string path, std::string account, bool);
  std::optional<Loaded> load() const;
  bool writeUnlocked(const Items& items) const;
  bool editOne(const std::function<bool(Items&)>& change) const;

  std::string path_;
  std::string account_;
  std::string template_;
};
