#include "logging/HVBackupProgressLogger.h"

#include "foundation/HVLocalizedString.h"
#include "logging/LogFileWriter.h"
#include "platform/Text.h"
#include "platform/Trace.h"

HVBackupProgressLogger& HVBackupProgressLogger::progressLogger() {
  static HVBackupProgressLogger logger;
  return logger;
}

void HVBackupProgressLogger::installTraceSink() {
  platform::setTraceSink([](platform::TraceKind kind, const std::string& message, bool flush) {
    HVBackupProgressLogger& logger = progressLogger();
    const Message m(message);
    switch (kind) {
      case platform::TraceKind::Interactive: logger.logInteractiveTrace(m, flush); break;
      case platform::TraceKind::Operation: logger.logOperationTrace(m, flush); break;
      case platform::TraceKind::AppInterface: logger.logAppInterfaceTrace(m, flush); break;
      case platform::TraceKind::Daemon: logger.logDaemonTrace(m, flush); break;
      case platform::TraceKind::Dedup: logger.logDedupTrace(m, flush); break;
      case platform::TraceKind::Schedule: logger.logScheduleTrace(m, flush); break;
      case platform::TraceKind::Remote: logger.logRemoteTrace(m, flush); break;
    }
  });
}

HVBackupProgressLogger::HVBackupProgressLogger() = default;

void HVBackupProgressLogger::clearLogs(const std::string& path) { clearLogsIfLarger(path, kLogCapBytes, true); }

void HVBackupProgressLogger::cappedTrace(platform::SerialQueue& queue, LogBuffer& buffer, const char* fileKey,
                                         const Message& message, bool flush) {
  // The line is made before the step so that callers format in parallel.
  const LogBuffer::Entry entry = LogBuffer::traceEntry(message);
  const std::string path = HVLocalizedString(fileKey);
  queue.sync([&] {
    buffer.traceStep(entry, flush, path);
    clearLogs(path);
  });
}

void HVBackupProgressLogger::logInteractiveTrace(const Message& message, bool flush) {
  cappedTrace(interactiveTraceQueue_, interactiveTrace_, "InteractiveTraceFilePath", message, flush);
}

void HVBackupProgressLogger::logOperationTrace(const Message& message, bool flush) {
  cappedTrace(operationTraceQueue_, operationTrace_, "OperationTraceFilePath", message, flush);
}

void HVBackupProgressLogger::logAppInterfaceTrace(const Message& message, bool flush) {
  cappedTrace(interactiveTraceQueue_, appInterfaceTrace_, "AppInterfaceTraceFilePath", message, flush);
}

void HVBackupProgressLogger::logDaemonTrace(const Message& message, bool flush) {
  cappedTrace(daemonTraceQueue_, daemonTrace_, "DaemonTraceFilePath", message, flush);
}

void HVBackupProgressLogger::logDedupTrace(const Message& message, bool flush) {
  cappedTrace(dedupTraceQueue_, dedupTrace_, "DeduplicationTraceFilePath", message, flush);
}

void HVBackupProgressLogger::logScheduleTrace(const Message& message, bool flush) {
  cappedTrace(scheduleTraceQueue_, scheduleTrace_, "ScheduleTraceFilePath", message, flush);
}

void HVBackupProgressLogger::logRemoteTrace(const Message& message, bool flush) {
  const LogBuffer::Entry entry = LogBuffer::remoteTraceEntry(message);
  const std::string path = HVLocalizedString("RemoteTraceFile");
  remoteTraceQueue_.sync([&] { remoteTrace_.remoteTraceStep(entry, flush, path); });
}

void HVBackupProgressLogger::sessionStep(std::mutex& lock, LogBuffer& buffer, const std::string& path,
                                         const Message& message, bool flush, bool syncInteractive) {
  const LogBuffer::Entry entry = LogBuffer::sessionEntry(message, syncInteractive);
  std::lock_guard guard(lock);
  buffer.sessionStep(entry, flush, path);
  clearLogs(path);
}

void HVBackupProgressLogger::logDaemonSession(const Message& message, bool flush) {
  if (!message) return;
  const LogBuffer::Entry entry = LogBuffer::sessionEntry(message);
  const std::string path = HVLocalizedString("ScheduledBackupLog");
  daemonSessionQueue_.sync([&] {
    daemonSession_.sessionStep(entry, flush, path);
    clearLogs(path);
  });
}

void HVBackupProgressLogger::logHalvernSession(const Message& message, bool flush) {
  if (!message) return;
  sessionStep(interactiveSessionLock_, interactiveSession_, HVLocalizedString("InteractiveSessionLog"), message, flush);
}

void HVBackupProgressLogger::logSyncInteractiveSession(const Message& message, bool flush) {
  const std::string path = platform::text::standardizePath(HVLocalizedString("SyncInteractiveSessionLogFilePath"));
  sessionStep(syncInteractiveSessionLock_, syncInteractiveSession_, path, message, flush, true);
}

void HVBackupProgressLogger::logDaemonSessionforHVCleanup(const Message& message, bool flush, const std::string&) {
  sessionStep(cleanupDaemonSessionLock_, cleanupDaemonSession_, HVLocalizedString("ScheduledBackupLog"), message,
              flush);
}

void HVBackupProgressLogger::logHalvernSessionforHVCleanup(const Message& message, bool flush, const std::string&) {
  sessionStep(cleanupInteractiveSessionLock_, cleanupInteractiveSession_, HVLocalizedString("InteractiveSessionLog"),
              message, flush);
}

void HVBackupProgressLogger::writeSessionLog(const Message& message, const std::string& path, bool flush) {
  const LogBuffer::Entry entry = LogBuffer::callerNamedEntry(message);
  std::lock_guard lock(callerNamedLock_);
  LogBuffer::callerNamedStep(callerNamed_, entry, flush, path);
}

void HVBackupProgressLogger::writeSessionLogforHVCleanup(const Message& message, const std::string& path, bool flush,
                                                         const std::string&) {
  const LogBuffer::Entry entry = LogBuffer::callerNamedEntry(message);
  std::lock_guard lock(cleanupCallerNamedLock_);
  LogBuffer::callerNamedStep(cleanupCallerNamed_, entry, flush, path);
}

void HVBackupProgressLogger::refreshSessionLogBuffer() {
  std::lock_guard lock(callerNamedLock_);
  callerNamed_.clear();
}
