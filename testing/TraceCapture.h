#pragma once
// Collects the trace lines written through platform::trace while it lives (tests).

#include <mutex>
#include <string>
#include <vector>

#include "platform/Trace.h"

namespace plomartest {

class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  struct Line {
    platform::TraceKind kind;
    std::string text;
    bool flush;
  };
  std::vector<Line> lines() const;
  std::vector<std::string> texts(platform::TraceKind kind) const;
  // How many lines of the kind are exactly `text`, or contain it.
  std::size_t count(platform::TraceKind kind, const std::string& text) const;
  std::size_t countContaining(platform::TraceKind kind, const std::string& part) const;
  // True when any line of any kind contains `part`.
  bool anyContains(const std::string& part) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace plomartest
