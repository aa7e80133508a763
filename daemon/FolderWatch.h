#pragma once
// Tells with one call whether folders looked at before may have changed since. The kernel watches
// each folder (its mode, owner and other metadata, its move or removal) and every folder on the
// way to it (their move or removal); while it has reported nothing, each of them is still the one
// its path named when it was watched. Any report ends the period: every watch is dropped and the
// callers look again and watch anew. When watching is not possible (no watch left, a link on the
// way) the caller keeps looking for itself.
//
// A caller watches first and then checks the folders once more itself: a change before the watch
// took hold is seen by that check, a later one ends the period.

#include <cstdint>
#include <mutex>
#include <string>

class FolderWatch {
 public:
  // The process's one instance.
  static FolderWatch& shared();

  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // The current period, after taking in what the kernel has reported: the same number as long as
  // nothing watched may have changed. Never 0.
  std::uint64_t quietPeriod();
  // Watches `folder` (an absolute path) and the folders on the way to it, in the current period;
  // false when one of them cannot be watched (missing, not a folder, a link, no watch left).
  bool watch(const std::string& folder);

 private:
  void endPeriod();  // mutex_ held

  std::mutex mutex_;
  int fd_ = -1;  // the watches of the current period; opened by the first watch in it
  std::uint64_t period_ = 1;
};
