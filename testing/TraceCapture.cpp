/*
 * Installs a trace sink that appends to a list under a mutex, which the readers take too, so lines
 * may arrive from other threads while a test looks at them.
 */
#include "testing/TraceCapture.h"

namespace plomartest {

TraceCapture::TraceCapture() {
  platform::setTraceSink([this](platform::TraceKind kind, const std::string& text, bool flush) {
    std::lock_guard lock(mutex_);
    lines_.push_back({kind, text, flush});
  });
}

// The sink holds a pointer to this object, so it is removed before the list and the mutex are
// destroyed.
TraceCapture::~TraceCapture() { platform::setTraceSink(nullptr); }

std::vector<TraceCapture::Line> TraceCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> TraceCapture::texts(platform::TraceKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.kind == kind) out.push_back(l.text);
  }
  return out;
}

std::size_t TraceCapture::count(platform::TraceKind kind, const std::string& text) const {
  std::size_t n = 0;
  // texts() takes the lock and returns a copy; locking here as well would take the mutex twice in
  // one thread.
  for (const auto& t : texts(kind)) n += t == text ? 1 : 0;
  return n;
}

std::size_t TraceCapture::countContaining(platform::TraceKind kind, const std::string& part) const {
  std::size_t n = 0;
  for (const auto& t : texts(kind)) n += t.find(part) != std::string::npos ? 1 : 0;
  return n;
}

bool TraceCapture::anyContains(const std::string& part) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_) {
    if (l.text.find(part) != std::string::npos) return true;
  }
  return false;
}

void TraceCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace plomartest
