#pragma once
// What one session keeps of the dashboard's copy of its profile: the writers that build records
// from the local files (through the remote settings store's record builders), the session-start
// upload, the log-folder watch, and the flush that sends the queue to the channel server in the
// polling flow. The queue itself is a DashboardPersistenceQueue journal, so records survive a
// daemon restart and leave it only once the server took them.
//
// Threads: the writers may run on any thread; updatePersistentStorage() returns at once and the
// flush runs on the object's own serial queue (one at a time, in queue order). The destructor
// waits for a flush under way; the session's transport cancels requests in flight at stop.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Dispatch.h"
#include "platform/Value.h"
#include "remote/channels/ChannelReadWriteOperation.h"
#include "remote/dashboard/DashboardPersistenceQueue.h"

namespace remote {

// The remote settings store's record builders. Each answers nothing when it cannot build the
// record (then no record is queued); the defaults answer nothing, as no store is built yet.
class DashboardRecordSource {
 public:
  virtual ~DashboardRecordSource() = default;
  // `xml`: the polling flow's text form, else the websocket flow's dictionaries.
  virtual std::optional<platform::Value> settings(const std::string& profile, const std::string& user, bool xml);
  virtual std::optional<platform::Value> scheduler(const std::string& profile, const std::string& user,
                                                   const std::string& backupType, bool xml);
  virtual std::optional<platform::Value> periodicCleanup(const std::string& profile, const std::string& user, bool xml);
  // "OnlineBackupSet" or "LocalBackupSet": the set's entries as "path/\r\n" and "path\r\n" lines.
  virtual std::optional<std::string> backupsetChanges(const std::string& kind, const std::string& profile,
                                                      const std::string& user);
  virtual std::optional<platform::Value> backupSetSizeDetails(const std::string& kind, const std::string& profile,
                                                              const std::string& user);
  // The log list of every profile of the user: joined item lines (polling) or item dictionaries.
  virtual std::optional<platform::Value> logItems(const std::string& user, bool polling);
};

class DashboardPersistence {
 public:
  // `journalPath`: the queue's journal (empty: memory only). `logFolder`: the profile's
  // session-log "LOGXML" folder.
  DashboardPersistence(ChannelSession& session, std::shared_ptr<DashboardRecordSource> source, std::string journalPath,
                       std::string logFolder);
  ~DashboardPersistence();
  DashboardPersistence(const DashboardPersistence&) = delete;
  DashboardPersistence& operator=(const DashboardPersistence&) = delete;

  // "OnlineBackupSet", "LocalBackupSet", "Settings", "Scheduler", "archivecleanup": builds that
  // record, appends it and flushes; any other type only flushes.
  void pushDataToDBForChannelType(const std::string& channelType);
  // The full upload: cleanup settings, backup sets (or their sizes), schedules, settings, logs.
  void initializePersistence();
  // Starts a flush and returns.
  void updatePersistentStorage();
  void addLogChangesToPersistentQueue();
  // "" both sets, "online" or "local" (websocket flow).
  void addBackupSetDetailsToPersistentQueue(const std::string& kind);
  // Queues the log list when the log folder is empty or changed in the last 10 seconds.
  void watchForLogChangesInPastHour();
  // A record built elsewhere ("Log", "AccountStatus" of the daemon-side router).
  void addRecord(const std::string& type, platform::Value data);

  // The session's own log listing; it takes the place of the record source's.
  using LogListing = std::function<std::optional<platform::Value>(const std::string& user, bool polling)>;
  void setLogListing(LogListing listing);

  // The websocket flow's sender (the dashboard database); without one its records stay queued.
  void setWebSocketSender(DashboardPersistenceQueue::Sender sender);
  DashboardPersistenceQueue& queue() { return queue_; }
  // Waits until the flushes asked for so far have run (tests, teardown).
  void waitForFlushes();

 private:
  SendOutcome sendPolling(const DashboardRecord& record);

  ChannelSession& session_;
  std::shared_ptr<DashboardRecordSource> source_;
  std::string logFolder_;
  DashboardPersistenceQueue queue_;
  std::mutex senderMutex_;
  DashboardPersistenceQueue::Sender webSocketSender_;
  LogListing logListing_;  // guarded by senderMutex_
  std::atomic<bool> flushQueued_{false};
  platform::SerialQueue flusher_;
};

// The polling flow's "Log" text before the content codec: the Base64 of the gzip-compressed
// joined items, or "\r\n" for none.
std::string pollingLogText(const std::string& joinedItems);

}  // namespace remote
