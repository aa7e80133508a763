#pragma once
// The process-wide buffered logger: one buffer per log kind, appended to the kind's file (named
// by the key table) when it passes LogBuffer::kWriteThreshold units or the caller flushes.
//
// A message is a std::optional: an absent message and an empty one follow different rules
// (an absent trace message never writes; an empty one with flush writes what is pending).
// The const char* overloads treat nullptr as absent.
//
// Every kind's step runs on the caller's thread. The capped trace kinds place their lines without
// a lock (LineBatches): lines reach the file in the order their places were taken. Every other
// kind's step runs under the lock of its kind, so its lines reach the file in the order the calls
// took the lock. Either way the caller returns once its line is in the buffer (and written, if
// due), and a batch that is due is written while other threads add to the next one; writes keep
// their order. Each kind keeps its file open between writes (LogFile), and the cap check after a
// step that wrote nothing reads the file's size without a lock, so threads logging at once do not
// queue on a file-status call. All operations may be called from any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "logging/LogBuffer.h"
#include "logging/KindLock.h"
#include "logging/LineBatches.h"
#include "logging/LogFileWriter.h"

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
  // The capped trace kinds with a present message, taken without a copy.
  void logInteractiveTrace(const std::string& message, bool flush);
  void logOperationTrace(const std::string& message, bool flush);
  void logAppInterfaceTrace(const std::string& message, bool flush);
  void logDaemonTrace(const std::string& message, bool flush);
  void logDedupTrace(const std::string& message, bool flush);
  void logScheduleTrace(const std::string& message, bool flush);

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

  // While one lives on a thread, a flushing line that thread gives a capped trace kind of
  // `logger` stays pending; when the outermost one ends, each kind that was asked to flush writes
  // what is pending, so a short piece of work that traces several lines (a ping's answer) writes
  // them in one go instead of one write each. Lines keep their order and their times.
  class HeldFlushes {
   public:
    explicit HeldFlushes(HVBackupProgressLogger& logger);
    ~HeldFlushes();
    HeldFlushes(const HeldFlushes&) = delete;
    HeldFlushes& operator=(const HeldFlushes&) = delete;
  };
  // While one lives on a thread, what its HeldFlushes scopes owe when they end waits for it to
  // end instead: the main loop writes the traces of every ping it answers in one pass together.
  // A flushing line given outside those scopes meanwhile writes what is pending as usual.
  class DeferredFlushes {
   public:
    DeferredFlushes();
    ~DeferredFlushes();
    DeferredFlushes(const DeferredFlushes&) = delete;
    DeferredFlushes& operator=(const DeferredFlushes&) = delete;
  };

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

  // A kind's file and the lock that orders the kind's writes and the emptying of its file. A
  // file's lock is taken while a buffer's lock is held, never the other way round.
  struct KindFile {
    KindLock lock;
    // Set by a cap check that found the file over its cap while the lock was held by another
    // thread: that thread checks again once it lets go, so the asker need not wait for it.
    std::atomic<bool> checkAsked{false};
    // Read by every caller's cap check: kept off the lines that change.
    alignas(64) LogFile file;
  };
  // A kind's pending lines and its file.
  struct Kind {
    LogBuffer buffer;
    KindFile file;
  };
  // A capped trace kind: its lines are placed without a lock (LineBatches) and a closed batch is
  // written under the file's lock, in batch order.
  struct TraceKind {
    LineBatches batches;
    KindFile file;
  };

  // One step of a kind: `add` applies the kind's rule to its buffer under `lock`; a buffer due is
  // written under the file's lock, then, for a capped kind, the cap check on `path`.
  template <class Add>
  void lockedStep(KindLock& lock, Kind& kind, const std::string& path, bool capped, Add add);
  // The cap check after a step that wrote nothing: only other writers changed the file, so its
  // size is read without a lock; a file over its cap is emptied under the file's lock, by this
  // thread or, when another holds the lock, by that one once it lets go.
  static void checkCap(KindFile& file, const std::string& path);
  // Lets go of the file's lock, then runs the cap checks asked for meanwhile.
  static void letGo(KindFile& file, const std::string& path);
  // The file's lock, taken by the caller: let go (letGo) when this ends.
  struct Holding {
    KindFile& file;
    const std::string& path;
    ~Holding() { letGo(file, path); }
  };
  // clearLogs for a kind, under its file's lock: its kept file is emptied in place.
  static void clearKindLog(LogFile& file, const std::string& path);
  // A capped trace kind's step; `message` is null for an absent message.
  void cappedTrace(TraceKind& kind, const std::string& fileKey, const std::string* message, bool flush);
  // True when a HeldFlushes of this logger lives on this thread; the kind then flushes when the
  // outermost one ends.
  bool holdFlush(TraceKind& kind, const std::string& fileKey);
  // Ends a HeldFlushes: the outermost one writes what its kinds have pending.
  static void releaseHeldFlushes();
  // A thread's reused line buffer gives back storage beyond this after a line.
  static constexpr std::size_t kKeptLineBytes = 64 * 1024;
  void sessionStep(KindLock& lock, Kind& kind, const std::string& path, const Message& message, bool flush,
                   bool syncInteractive = false);

  // The capped trace kinds need no lock of their own to order their lines (LineBatches); every
  // other queued kind has one.
  TraceKind interactiveTrace_, operationTrace_, appInterfaceTrace_, daemonTrace_, dedupTrace_, scheduleTrace_;
  KindLock remoteTraceLock_, daemonSessionLock_;
  Kind remoteTrace_, daemonSession_;

  KindLock interactiveSessionLock_;
  Kind interactiveSession_;
  KindLock syncInteractiveSessionLock_;
  Kind syncInteractiveSession_;
  KindLock cleanupDaemonSessionLock_;
  Kind cleanupDaemonSession_;
  KindLock cleanupInteractiveSessionLock_;
  Kind cleanupInteractiveSession_;

  // Pending caller-named lines, one buffer per target path, so that lines never land in the
  // file another call names.
  KindLock callerNamedLock_;
  LogBuffer::PerPath callerNamed_;
  KindLock cleanupCallerNamedLock_;
  LogBuffer::PerPath cleanupCallerNamed_;
};
