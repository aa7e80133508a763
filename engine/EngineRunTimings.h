#pragma once
// The waits of the engine runners. The defaults are the system's own; tests shorten them.

#include <chrono>

struct EngineRunTimings {
  // How often a running engine's output and error files are read where file events are not
  // available (the runners otherwise read each write as it comes), and the longest the core
  // runner holds error text back while it waits to know whether the engine still runs.
  std::chrono::milliseconds readInterval{std::chrono::seconds(1)};
  // After an engine's exit the core runner reads what processes left behind still write into its
  // files for at most twice this (nothing for a stopped run); the delay of the finish callbacks
  // of the auxiliary runners.
  std::chrono::milliseconds finishPause{std::chrono::seconds(1)};
  // ENGINE_RETRY_TIME: the wait of a core engine run before it runs its engine again.
  std::chrono::milliseconds retryWait{std::chrono::seconds(120)};

  // Every wait at `d` (tests).
  static EngineRunTimings all(std::chrono::milliseconds d) { return {d, d, d}; }
};
