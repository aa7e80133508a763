/*
 * Passes one sink to several event sources, and offers a source whose events come from plain
 * method calls. The composite hands start and stop to its parts in list order. The manual source
 * keeps its sink pointer in a shared cell under a mutex; queued blocks share that cell and read it
 * when they run, not when they are posted.
 */
#include "daemon/SystemEventSource.h"

#include "daemon/LogindEventSource.h"
#include "daemon/MountEventSource.h"
#include "daemon/ReachabilityEventSource.h"
#include "platform/Dispatch.h"

CompositeEventSource::CompositeEventSource(std::vector<std::unique_ptr<SystemEventSource>> sources)
    : sources_(std::move(sources)) {}

// Stops the parts while sources_ still holds them. An owner may have called stop() already, so
// this relies on stop() being idempotent.
CompositeEventSource::~CompositeEventSource() { stop(); }

void CompositeEventSource::start(SystemEventSink* sink) {
  for (auto& s : sources_) s->start(sink);
}

void CompositeEventSource::stop() {
  for (auto& s : sources_) s->stop();
}

std::unique_ptr<SystemEventSource> makeSystemEventSource() {
  std::vector<std::unique_ptr<SystemEventSource>> sources;
  sources.push_back(std::make_unique<LogindEventSource>());
  sources.push_back(std::make_unique<MountEventSource>());
  sources.push_back(std::make_unique<ReachabilityEventSource>());
  return std::make_unique<CompositeEventSource>(std::move(sources));
}

void ManualEventSource::start(SystemEventSink* sink) {
  std::lock_guard lock(*mutex_);
  *sink_ = sink;
}

void ManualEventSource::stop() {
  std::lock_guard lock(*mutex_);
  *sink_ = nullptr;
}

// The block captures the two shared pointers and not `this`, so the cell and its mutex outlive a
// source destroyed before the main loop reaches the block.
template <class F>
void ManualEventSource::deliver(F f) {
  // The sink is looked up when the event runs, so a stop() in between drops it.
  platform::mainQueue().async([mutex = mutex_, sink = sink_, f = std::move(f)] {
    SystemEventSink* target = nullptr;
    {
      std::lock_guard lock(*mutex);
      target = *sink;
    }
    // Called with the lock released, so a handler may itself call stop() without deadlocking on
    // the mutex.
    if (target) f(*target);
  });
}

void ManualEventSource::consoleUserKeyChanged() {
  SystemEventSink* target = nullptr;
  {
    std::lock_guard lock(*mutex_);
    target = *sink_;
  }
  if (target) target->consoleUserKeyChanged();
}

void ManualEventSource::willSleep() {
  deliver([](SystemEventSink& s) { s.systemWillSleep(); });
}
void ManualEventSource::didWake() {
  deliver([](SystemEventSink& s) { s.systemDidWake(); });
}
void ManualEventSource::sessionSwitch() {
  deliver([](SystemEventSink& s) { s.sessionDidSwitch(); });
}
void ManualEventSource::mounted(const std::string& mountPoint) {
  // Captures a copy of the path, since the caller's string may be gone when the block runs.
  deliver([mountPoint](SystemEventSink& s) { s.volumeDidMount(mountPoint); });
}
void ManualEventSource::unmounted(const std::string& mountPoint) {
  deliver([mountPoint](SystemEventSink& s) { s.volumeDidUnmount(mountPoint); });
}
void ManualEventSource::reachability(bool reachable, bool connectionRequired) {
  deliver([=](SystemEventSink& s) { s.reachabilityChanged(reachable, connectionRequired); });
}
void ManualEventSource::idleStarted() {
  deliver([](SystemEventSink& s) { s.systemIdleStarted(); });
}
void ManualEventSource::idleEnded() {
  deliver([](SystemEventSink& s) { s.systemIdleEnded(); });
}
