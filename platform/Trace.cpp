#include "platform/Trace.h"

#include <memory>
#include <mutex>

namespace platform {

namespace {

std::mutex gTraceMutex;
std::shared_ptr<const TraceSink> gSink;

}  // namespace

void setTraceSink(TraceSink sink) {
  std::shared_ptr<const TraceSink> next;
  if (sink) next = std::make_shared<const TraceSink>(std::move(sink));
  std::lock_guard lock(gTraceMutex);
  gSink = std::move(next);
}

void trace(TraceKind kind, const std::string& message, bool flush) {
  std::shared_ptr<const TraceSink> sink;
  {
    std::lock_guard lock(gTraceMutex);
    sink = gSink;
  }
  // Outside the lock: a sink may trace again or replace itself.
  if (sink) (*sink)(kind, message, flush);
}

}  // namespace platform
