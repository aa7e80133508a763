#include "logging/ClientHVBackupProgressLogger.h"

#include "foundation/text/HVLocalizedString.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"

void ClientHVBackupProgressLogger::logInteractiveTrace(const Message& message, bool flush) {
  if (!message) return;
  interactiveTrace_.traceStep(LogBuffer::traceEntry(message), flush, HVLocalizedString("InteractiveTraceFilePath"));
}

void ClientHVBackupProgressLogger::logAppInterfaceTrace(const Message& message, bool flush) {
  if (!message) return;
  appInterfaceTrace_.traceStep(LogBuffer::traceEntry(message), flush, HVLocalizedString("AppInterfaceTraceFilePath"));
}

void ClientHVBackupProgressLogger::logDaemonTrace(const Message& message, bool flush) {
  if (!message) return;
  const LogBuffer::Entry entry = LogBuffer::traceEntry(message);
  const std::string path = HVLocalizedString("DaemonTraceFilePath");
  platform::mainQueue().sync([&] { daemonTrace_.traceStep(entry, flush, path); });
}

void ClientHVBackupProgressLogger::logDaemonSession(const Message& message, bool flush) {
  if (!message) return;
  daemonSession_.sessionStep(LogBuffer::sessionEntry(message), flush, HVLocalizedString("ScheduledBackupLog"));
}

void ClientHVBackupProgressLogger::logHalvernSession(const Message& message, bool flush) {
  if (!message) return;
  interactiveSession_.sessionStep(LogBuffer::sessionEntry(message), flush, HVLocalizedString("InteractiveSessionLog"));
}

void ClientHVBackupProgressLogger::logSyncInteractiveSession(const Message& message, bool flush) {
  syncInteractiveSession_.sessionStep(
      LogBuffer::sessionEntry(message, true), flush,
      platform::text::standardizePath(HVLocalizedString("SyncInteractiveSessionLogFilePath")));
}

void ClientHVBackupProgressLogger::logDaemonSessionforHVCleanup(const Message& message, bool flush,
                                                                const std::string&) {
  cleanupDaemonSession_.sessionStep(LogBuffer::sessionEntry(message), flush, HVLocalizedString("ScheduledBackupLog"));
}

void ClientHVBackupProgressLogger::logHalvernSessionforHVCleanup(const Message& message, bool flush,
                                                                 const std::string&) {
  cleanupInteractiveSession_.sessionStep(LogBuffer::sessionEntry(message), flush, HVLocalizedString("InteractiveSessionLog"));
}

void ClientHVBackupProgressLogger::writeSessionLog(const Message& message, const std::string& path, bool flush) {
  LogBuffer::callerNamedStep(callerNamed_, LogBuffer::callerNamedEntry(message), flush, path);
}

void ClientHVBackupProgressLogger::writeSessionLogforHVCleanup(const Message& message, const std::string& path,
                                                               bool flush, const std::string&) {
  LogBuffer::callerNamedStep(cleanupCallerNamed_, LogBuffer::callerNamedEntry(message), flush, path);
}

void ClientHVBackupProgressLogger::refreshSessionLogBuffer() { callerNamed_.clear(); }
