#pragma once
// The system events the daemon follows: console-user changes, session switches, sleep and wake,
// volumes that come and go, network reachability and system idle time. A source delivers them
// to a sink; the real sources (logind over sd-bus, the libmount monitor, the kernel's routing
// notices) each fail soft where the system lacks them, and ManualEventSource lets a test drive
// every event by hand.
//
// Events are delivered on the main loop, except consoleUserKeyChanged, which may come on any
// thread (the sink moves it to its watcher thread).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SystemEventSink {
 public:
  virtual ~SystemEventSink() = default;
  virtual void consoleUserKeyChanged() {}
  virtual void systemWillSleep() {}
  virtual void systemDidWake() {}
  // A session became active or stopped being active.
  virtual void sessionDidSwitch() {}
  virtual void volumeDidMount(const std::string& /*mountPoint*/) {}
  virtual void volumeDidUnmount(const std::string& /*mountPoint*/) {}
  // The service's host is reachable without first making a connection (or not).
  virtual void reachabilityChanged(bool /*reachable*/, bool /*connectionRequired*/) {}
  virtual void systemIdleStarted() {}
  virtual void systemIdleEnded() {}
};

class SystemEventSource {
 public:
  virtual ~SystemEventSource() = default;
  // Starts delivering to `sink` (which must outlive stop()). Called on the main loop.
  virtual void start(SystemEventSink* sink) = 0;
  // No event is delivered after stop() returns. Idempotent.
  virtual void stop() = 0;
};

// Several sources as one.
class CompositeEventSource : public SystemEventSource {
 public:
  explicit CompositeEventSource(std::vector<std::unique_ptr<SystemEventSource>> sources);
  ~CompositeEventSource() override;
  void start(SystemEventSink* sink) override;
  void stop() override;

 private:
  std::vector<std::unique_ptr<SystemEventSource>> sources_;
};

// The events of the real system: logind (sessions, sleep and wake, idle), the mount table and
// the routing table.
std::unique_ptr<SystemEventSource> makeSystemEventSource();

// Events by hand, for tests: each call delivers its event on the main loop (queued there, so
// it runs once the main loop runs), consoleUserKeyChanged on the calling thread.
class ManualEventSource : public SystemEventSource {
 public:
  void start(SystemEventSink* sink) override;
  void stop() override;

  void consoleUserKeyChanged();
  void willSleep();
  void didWake();
  void sessionSwitch();
  void mounted(const std::string& mountPoint);
  void unmounted(const std::string& mountPoint);
  void reachability(bool reachable, bool connectionRequired = false);
  void idleStarted();
  void idleEnded();

 private:
  template <class F>
  void deliver(F f);

  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<SystemEventSink*> sink_ = std::make_shared<SystemEventSink*>(nullptr);
};
