#include "logging/ClientHVBackupProgressLogger.h"

#include "foundation/HVLocalizedString.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"

void ClientHVBackupProgressLogger::logInteractiveTrace(const Message& message, bool flush) {
  if (!message) return;
  interactiveTrace_.traceStep(message, flush, HVLocalizedString("InteractiveTraceFilePath"));
}

void ClientHVBackupProgressLogger::logAppInterfaceTrace(const Message& message, bool flush) {
  if (!message) return;
  appInterfaceTrace_.traceStep(message, flush, HVLocalizedString("AppInterfaceTraceFilePath"));
}

void ClientHVBackupProgressLogger::logDaemonTrace(const Message& message, bool flush) {
  if (!message) return;
  platform::mainQueue().sync(
      [&] { daemonTrace_.traceStep(message, flush, HVLocalizedString("DaemonTraceFilePath")); });
}

void ClientHVBackupProgressLogger::logDaemonSession(const Message& message, bool flush) {
  if (!message) return;
  daemonSession_.sessionStep(message, flush, HVLocalizedString("ScheduledBackupLog"));
}

void ClientHVBackupProgressLogger::logHalvernSession(const Message& message, bool flush) {
  if (!message) return;
  interactiveSession_.sessionStep(message, flush, HVLocalizedString("InteractiveSessionLog"));
}

void ClientHVBackupProgressLogger::logSyncInteractiveSession(const Message& message, bool flush) {
  syncInteractiveSession_.sessionStep(
      message, flush, platform::text::standardizePath(HVLocalizedString("SyncInteractiveSessionLogFilePath")), true);
}

void ClientHVBackupProgressLogger::logDaemonSessionforHVCleanup(const Message& message, bool flush,
                                                                const std::string&) {
  cleanupDaemonSession_.sessionStep(message, flush, HVLocalizedString("ScheduledBackupLog"));
}

void ClientHVBackupProgressLogger::logHalvernSessionforHVCleanup(const Message& message, bool flush,
                                                                 const std::string&) {
  cleanupInteractiveSession_.sessionStep(message, flush, HVLocalizedString("InteractiveSessionLog"));
}

void ClientHVBackupProgressLogger::writeSessionLog(const Message& message, const std::string& path, bool flush) {
  LogBuffer::callerNamedStep(callerNamed_, message, flush, path);
}

void ClientHVBackupProgressLogger::writeSessionLogforHVCleanup(const Message& message, const std::string& path,
                                                               bool flush, const std::string&) {
  LogBuffer::callerNamedStep(cleanupCallerNamed_, message, flush, path);
}

void ClientHVBackupProgressLogger::refreshSessionLogBuffer() { callerNamed_.clear(); }
