#pragma once
// Session switches, sleep and wake, and system idle from logind over the system bus (sd-bus).
// Without a system bus (containers, CI) it reports that once to the daemon trace and delivers
// nothing. The bus is served on the main loop.

#include <chrono>
#include <memory>

#include "daemon/SystemEventSource.h"

class LogindEventSource : public SystemEventSource {
 public:
  // Idle checks: every `idleInterval` while the system is in use, every `idleEndInterval`
  // once it is idle.
  explicit LogindEventSource(std::chrono::seconds idleInterval = std::chrono::seconds(60),
                             std::chrono::seconds idleEndInterval = std::chrono::seconds(1));
  ~LogindEventSource() override;
  void start(SystemEventSink* sink) override;
  void stop() override;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
