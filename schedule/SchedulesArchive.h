#pragma once
// The schedule store: one keyed archive for the machine whose root key "Schedules" holds the
// NuberoScheduleItem records of every user and profile. The daemon's schedule runner, the
// dashboard path and the monitor all read it, change it and write it back whole.
//
// Every read-change-write (edit) runs under an advisory lock (flock on "<store>.lock" beside the
// store) taken by every process, so an edit made by the monitor while the daemon edits is never
// overwritten: the second edit reads the first one's result. Plain reads take the lock shared.
// The store holds encoded passwords: it is written 0660 with group "plomar" (never world
// readable), and it and its lock file are opened without following links.
//
// Safe for concurrent use from any thread and any process. Never call edit() or read() from
// inside an edit's change function (the lock is not re-entrant).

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

  // `path` empty: the key table's "SchedulerSettingsFile" (no store when the table has none).
  explicit SchedulesArchive(std::string path = {});

  static std::string defaultPath();
  const std::string& path() const { return path_; }

  // The items; none for a missing store, one that cannot be read or decoded, or a link.
  std::optional<Items> read() const;
  // Replaces the store with `items`.
  bool write(const Items& items) const;
  // Reads, lets `change` change the items, and writes them back when it answers true, all under
  // the exclusive lock. A store that reads as nothing is neither changed nor written (false).
  bool edit(const std::function<bool(Items&)>& change) const;

  // The archive's bytes for `items` and the items of archive bytes (the file format).
  static std::optional<std::string> encode(const Items& items);
  static std::optional<Items> decode(const std::string& bytes);

 private:
  std::optional<Items> readUnlocked() const;
  bool writeUnlocked(const Items& items) const;

  std::string path_;
};
