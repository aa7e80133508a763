#pragma once
// The process-wide buffered logger: one buffer per log kind, appended to the kind's file (named
// by the key table) when it passes LogBuffer::kWriteThreshold units or the caller flushes.
//
// A message is a std::optional: an absent message and an empty one follow different rules
// (an absent trace message never writes; an empty one with flush writes what is pending).
// The const char* overloads treat nullptr as absent.
//
// Queued kinds run their step with SerialQueue::sync, so the caller returns once its line is in
// the buffer (and written, if due). The other kinds run on the caller's thread under a lock each.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "logging/LogBuffer.h"
#include "platform/Dispatch.h"

class HVBackupProgressLogger {
 public:
  using Message = std::optional<std::string>;

  // A file of a capped kind is emptied once it is larger than this (unless logs are retained).
  static constexpr std::uint64_t kLogCapBytes = 204800;

  static HVBackupProgressLogger& progressLogger();
  // Routes platform::trace() lines to the matching trace kind of progressLogger().
  static void installTraceSink();

  HVBackupProgressLogger();
  HVBackupProgressLogger(const HVBackupProgressLogger&) = delete;
  HVBackupProgressLogger& operator=(const HVBackupProgressLogger&) = delete;

  // Trace kinds.
  void logInteractiveTrace(const Message& message, bool flush);
  void logOperationTrace(const Message& message, bool flush);
  void logAppInterfaceTrace(const Message& message, bool flush);
  void logDaemonTrace(const Message& message, bool flush);
  void logDedupTrace(const Message& message, bool flush);
  void logScheduleTrace(const Message& message, bool flush);
  void logRemoteTrace(const Message& message, bool flush);  // never capped

  // Fixed-file session kinds.
  void logDaemonSession(const Message& message, bool flush);
  void logHalvernSession(const Message& message, bool flush);
  void logSyncInteractiveSession(const Message& message, bool flush);
  void logDaemonSessionforHVCleanup(const Message& message, bool flush, const std::string& user);
  void logHalvernSessionforHVCleanup(const Message& message, bool flush, const std::string& user);

  // Caller-named session files: lines are kept pending per target path; an absent message
  // flushes what is pending for `path`. Never capped.
  void writeSessionLog(const Message& message, const std::string& path, bool flush);
  void writeSessionLogforHVCleanup(const Message& message, const std::string& path, bool flush,
                                   const std::string& user);
  // Discards the pending lines of writeSessionLog (all paths) without writing them.
  void refreshSessionLogBuffer();

  // The cap check: empties the file at `path` when it is over kLogCapBytes, unless retained.
  void clearLogs(const std::string& path);

  // nullptr is an absent message.
  void logInteractiveTrace(const char* m, bool flush) { logInteractiveTrace(msg(m), flush); }
  void logOperationTrace(const char* m, bool flush) { logOperationTrace(msg(m), flush); }
  void logAppInterfaceTrace(const char* m, bool flush) { logAppInterfaceTrace(msg(m), flush); }
  void logDaemonTrace(const char* m, bool flush) { logDaemonTrace(msg(m), flush); }
  void logDedupTrace(const char* m, bool flush) { logDedupTrace(msg(m), flush); }
  void logScheduleTrace(const char* m, bool flush) { logScheduleTrace(msg(m), flush); }
  void logRemoteTrace(const char* m, bool flush) { logRemoteTrace(msg(m), flush); }
  void logDaemonSession(const char* m, bool flush) { logDaemonSession(msg(m), flush); }
  void logHalvernSession(const char* m, bool flush) { logHalvernSession(msg(m), flush); }
  void logSyncInteractiveSession(const char* m, bool flush) { logSyncInteractiveSession(msg(m), flush); }
  void logDaemonSessionforHVCleanup(const char* m, bool flush, const std::string& user) {
    logDaemonSessionforHVCleanup(msg(m), flush, user);
  }
  void logHalvernSessionforHVCleanup(const char* m, bool flush, const std::string& user) {
    logHalvernSessionforHVCleanup(msg(m), flush, user);
  }
  void writeSessionLog(const char* m, const std::string& path, bool flush) { writeSessionLog(msg(m), path, flush); }
  void writeSessionLogforHVCleanup(const char* m, const std::string& path, bool flush, const std::string& user) {
    writeSessionLogforHVCleanup(msg(m), path, flush, user);
  }

 private:
  static Message msg(const char* m) { return m ? Message(m) : std::nullopt; }

  // A trace step on `queue`: the shared rules, then the cap check.
  void cappedTrace(platform::SerialQueue& queue, LogBuffer& buffer, const char* fileKey, const Message& message,
                   bool flush);
  // An unqueued fixed-file session step under the kind's lock, then the cap check.
  void sessionStep(std::mutex& lock, LogBuffer& buffer, const std::string& path, const Message& message, bool flush,
                   bool syncInteractive = false);

  // The interactive and app-interface traces share one queue; the operation trace has a queue
  // of its own that carries the same label.
  platform::SerialQueue interactiveTraceQueue_{"interactive_trace_queue"};
  platform::SerialQueue operationTraceQueue_{"interactive_trace_queue"};
  platform::SerialQueue daemonTraceQueue_{"daemon_trace_queue"};
  platform::SerialQueue dedupTraceQueue_{"dedupTrace"};
  platform::SerialQueue scheduleTraceQueue_{"scheduleTrace"};
  platform::SerialQueue remoteTraceQueue_{"remote_trace_queue"};
  platform::SerialQueue daemonSessionQueue_{"daemon_session"};

  LogBuffer interactiveTrace_, operationTrace_, appInterfaceTrace_, daemonTrace_, dedupTrace_, scheduleTrace_,
      remoteTrace_;
  LogBuffer daemonSession_;

  std::mutex interactiveSessionLock_;
  LogBuffer interactiveSession_;
  std::mutex syncInteractiveSessionLock_;
  LogBuffer syncInteractiveSession_;
  std::mutex cleanupDaemonSessionLock_;
  LogBuffer cleanupDaemonSession_;
  std::mutex cleanupInteractiveSessionLock_;
  LogBuffer cleanupInteractiveSession_;

  // Pending caller-named lines, one buffer per target path, so that lines never land in the
  // file another call names.
  std::mutex callerNamedLock_;
  LogBuffer::PerPath callerNamed_;
  std::mutex cleanupCallerNamedLock_;
  LogBuffer::PerPath cleanupCallerNamed_;
};
