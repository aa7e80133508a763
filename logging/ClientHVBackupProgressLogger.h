#pragma once
// A per-operation buffered logger: the same line formats and write rules as
// HVBackupProgressLogger, with buffers of its own, no queues and no cap checks.
//
// Every operation runs on the caller's thread; an owner that calls one instance from several
// threads serialises the calls itself. The exception is logDaemonTrace, whose steps run on the
// main queue (platform::mainQueue().sync) while the caller waits: called on the main loop's
// thread it runs inline; called from another thread it needs the main loop to be running
// (runMainLoop / runMainLoopFor), or it blocks until it is.

#include <optional>
#include <string>

#include "logging/LogBuffer.h"

class ClientHVBackupProgressLogger {
 public:
  using Message = std::optional<std::string>;

  ClientHVBackupProgressLogger() = default;
  ClientHVBackupProgressLogger(const ClientHVBackupProgressLogger&) = delete;
  ClientHVBackupProgressLogger& operator=(const ClientHVBackupProgressLogger&) = delete;

  void logInteractiveTrace(const Message& message, bool flush);
  void logAppInterfaceTrace(const Message& message, bool flush);
  void logDaemonTrace(const Message& message, bool flush);

  void logDaemonSession(const Message& message, bool flush);
  void logHalvernSession(const Message& message, bool flush);
  void logSyncInteractiveSession(const Message& message, bool flush);
  void logDaemonSessionforHVCleanup(const Message& message, bool flush, const std::string& user);
  void logHalvernSessionforHVCleanup(const Message& message, bool flush, const std::string& user);

  // Pending lines are kept per target path; an absent message flushes what is pending for `path`.
  void writeSessionLog(const Message& message, const std::string& path, bool flush);
  void writeSessionLogforHVCleanup(const Message& message, const std::string& path, bool flush,
                                   const std::string& user);
  // Discards the pending lines of writeSessionLog (all paths) without writing them.
  void refreshSessionLogBuffer();

  // nullptr is an absent message.
  void logInteractiveTrace(const char* m, bool flush) { logInteractiveTrace(msg(m), flush); }
  void logAppInterfaceTrace(const char* m, bool flush) { logAppInterfaceTrace(msg(m), flush); }
  void logDaemonTrace(const char* m, bool flush) { logDaemonTrace(msg(m), flush); }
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

  LogBuffer interactiveTrace_, appInterfaceTrace_, daemonTrace_;
  LogBuffer daemonSession_, interactiveSession_, syncInteractiveSession_, cleanupDaemonSession_,
      cleanupInteractiveSession_;
  LogBuffer::PerPath callerNamed_, cleanupCallerNamed_;
};
