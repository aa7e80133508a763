#pragma once
// The waits of the engine runners. The defaults are the system's own; tests shorten them.

#include <chrono>

struct EngineRunTimings {
  // How often a running engine's output and error files are read.
  std::chrono::milliseconds readInterval{std::chrono::seconds(1)};
  // Each of the two pauses after an engine's exit (skipped for a stopped run), and the delay of
  // the finish callbacks of the auxiliary runners.
  std::chrono::milliseconds finishPause{std::chrono::seconds(1)};
  // ENGINE_RETRY_TIME: the wait of a core engine run before it runs its engine again.
  std::chrono::milliseconds retryWait{std::chrono::seconds(120)};

  // Every wait at `d` (tests).
  static EngineRunTimings all(std::chrono::milliseconds d) { return {d, d, d}; }
};
