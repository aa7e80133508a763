#pragma once
// The waits of a runner that reads an engine's output and error files: it wakes when the engine
// writes, when it exits and when the run is stopped, instead of reading on a clock.
//
// The files' folders are watched with inotify from before the engine starts, so the engine's
// first open of a file is seen even when it creates the file late. Every open of a watched file is
// counted until its description is closed for the last time, so after the engine's exit the
// runner knows whether a process it left behind (a child holding the descriptor) may still write.
// Without inotify (no instance left) the runner reads at its interval instead.
//
// One thread uses an instance (the runner's, for one engine process). A stop reaches its waits
// through the runner's wake descriptor (an eventfd that stays readable once written).

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {
class Process;
}

class EngineOutputWatch {
 public:
  // `paths`: the files to watch (empty entries are left out). `wakeFd`: readable once the run is
  // stopped (-1: none). `alsoWatched`: files whose changes wake the reads too, but whose opens
  // (by whoever) are not the engine's and are not counted.
  EngineOutputWatch(const std::vector<std::string>& paths, int wakeFd, const std::vector<std::string>& alsoWatched = {});
  ~EngineOutputWatch();
  EngineOutputWatch(const EngineOutputWatch&) = delete;
  EngineOutputWatch& operator=(const EngineOutputWatch&) = delete;

  // Whether file events are available.
  bool valid() const { return inotifyFd_ >= 0; }

  // Waits until `process` has exited (it is reaped by then), calling `read` whenever a watched
  // file changed, or every `readInterval` without file events, and when the time `due` gives
  // (none: no such time) has come.
  using Due = std::function<std::optional<std::chrono::steady_clock::time_point>()>;
  void waitForExit(platform::Process& process, std::chrono::milliseconds readInterval,
                   const std::function<void()>& read, const Due& due = {});

  // Which files (bit i: the i-th of the paths given) may have changed since the last call; every
  // bit on a clock tick, a due time, or without file events. Clears them.
  unsigned takeChanged();

  // After the exit: calls `read` as each change comes, until no process but the runner holds a
  // watched file open (`ownOpen` descriptors are the runner's own read handles), `limit` has
  // passed, or the wake descriptor is readable. Without file events it waits `limit` once (what
  // may still come is read by the caller's final read). Returns at once when nothing else holds
  // the files.
  void readLateOutput(std::chrono::milliseconds limit, const std::function<int()>& ownOpen,
                      const std::function<void()>& read);

 private:
  // Takes every pending event; true when one was about a watched file.
  bool drain();
  // Descriptions of the watched files opened and not closed since the watch began; none after
  // events were lost.
  std::optional<int> openCount() const;
  bool woken() const;

  int inotifyFd_ = -1;
  int wakeFd_ = -1;  // not owned
  std::map<int, std::map<std::string, unsigned>> names_;  // watch → watched names in its folder → bits
  unsigned changed_ = 0;
  int opens_ = 0;
  unsigned counted_ = 0;  // the bits of `paths`, whose opens are counted
  bool lost_ = false;
};
