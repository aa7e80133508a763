#pragma once
// The records that still have to reach the dashboard's copy of one profile's settings, schedules,
// backup sets and logs, first in first out.
//
// The queue is kept in a journal file (owner-only, rewritten atomically on every change), so a
// record survives the daemon being killed: a record leaves the queue only when its sender says it
// was sent. A record the sender could not send stays at the front and ends the drain (order is
// kept); one the running flow has no channel for stays as well and is passed over, for a session
// of the other flow. One the server refused for what it holds leaves the queue for the side file
// (the journal's path with ".refused", the last kMaxRefused kept), traced, and the drain goes on. At most kMaxRecords are kept: a new record then replaces the oldest one of
// its type (each record is a whole copy of its kind), else the oldest of all; both are traced.
//
// Thread safety: every member may be called from any thread. append() and the journal writes take
// the queue's lock for the memory and file work only; drain() never holds it while the sender
// runs (the sender makes network calls), and one drain runs at a time: a drain asked for while
// another runs makes the running one go round again.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace remote {

struct DashboardRecord {
  std::int64_t id = 0;  // increasing in append order, kept in the journal
  std::string type;     // "Settings", "Scheduler", "ArchiveCleanup", "OnlineBackupSet", ...
  platform::Value data;
};

enum class SendOutcome {
  Sent,          // the server took it: it leaves the queue
  Failed,        // not sent (no server time, transport error): kept, the drain ends
  NotThisFlow,   // the running flow has no channel for its type: kept, passed over
  Refused,       // the server answered, after the sender's retries, that it will not take it: set aside
};

class DashboardPersistenceQueue {
 public:
  static constexpr std::size_t kMaxRecords = 256;
  static constexpr std::size_t kMaxRefused = 32;
  using Sender = std::function<SendOutcome(const DashboardRecord&)>;

  // `journalPath` empty: memory only. An existing journal is read back; a journal that cannot be
  // read is traced and set aside (renamed with ".unreadable"), never overwritten unseen.
  explicit DashboardPersistenceQueue(std::string journalPath, std::string traceName = {});

  // Appends one record. False when the journal could not be written (the record is still queued
  // in memory and the failure is traced).
  bool append(const std::string& type, platform::Value data);

  // Hands the records to `send` in queue order until one fails or none is left. Returns how many
  // were sent by this call.
  std::size_t drain(const Sender& send);

  std::vector<DashboardRecord> records() const;
  std::size_t size() const;
  const std::string& journalPath() const { return journalPath_; }

 private:
  void load();
  bool persistLocked();
  void setAsideLocked(const DashboardRecord& record);
  void traceLine(const std::string& text) const;

  const std::string journalPath_;
  const std::string traceName_;
  mutable std::mutex mutex_;
  std::vector<DashboardRecord> records_;
  std::int64_t nextId_ = 1;
  std::set<std::int64_t> passedOver_;  // traced once each
  bool draining_ = false;
  bool drainAgain_ = false;
};

// The channel of a record type in the polling flow (the user goes in lower case); none for a type
// the polling flow does not send.
std::optional<std::string> pollingChannelForRecordType(const std::string& type, const std::string& user,
                                                      const std::string& machineID, const std::string& profile);

// True when the folder holds nothing (or cannot be read), or when any item below it was modified
// in the last 10 seconds before `now` (and not after it).
bool logFolderWantsUpload(const std::string& folder, double nowSecondsSince1970);

}  // namespace remote
