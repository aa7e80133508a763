#pragma once
// One daemon per machine: an exclusive lock (flock) on a file in the run folder, held for the
// life of the process. A second start finds it held and refuses to run.

#include <string>

class DaemonInstanceLock {
 public:
  DaemonInstanceLock() = default;
  ~DaemonInstanceLock();
  DaemonInstanceLock(const DaemonInstanceLock&) = delete;
  DaemonInstanceLock& operator=(const DaemonInstanceLock&) = delete;

  // The lock file beside the port file.
  static std::string defaultPath();
  // Beside it, the records of the engines and tunnels the daemon holding the lock has running:
  // whoever holds the lock next ends what a killed holder left there.
  static std::string childRecordFolder();
  // True when this process now holds the lock (the file records its process id); false when
  // another process holds it or the file cannot be opened.
  bool acquire(const std::string& path);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
