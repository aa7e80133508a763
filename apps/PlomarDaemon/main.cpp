#include <unistd.h>

#include "logging/HVBackupProgressLogger.h"
#include "platform/Dispatch.h"

int main() {
  // The daemon serves every account of the machine; it does nothing unless started as root.
  if (getuid() != 0) return 0;

  HVBackupProgressLogger::installTraceSink();
  HVBackupProgressLogger::progressLogger().logDaemonTrace("PlomarDaemon started", true);
  platform::runMainLoop();
  return 0;
}
