/*
 * Turns logind's bus messages into calls on a SystemEventSink. open() connects, subscribes to four
 * signals and gives the bus descriptor to the main loop; when it becomes readable, process()
 * dispatches queued messages to the static handlers, which find the Impl again through userdata.
 * Idle is polled instead: a one-shot timer requests IdleHint, and the reply handler compares it
 * with the last known state. A lost connection and stop() both end in close(), which undoes what
 * open() set up.
 */
#include "daemon/LogindEventSource.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/DescriptorWatch.h"
#include "platform/Dispatch.h"
#include "platform/Trace.h"

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSeatPath = "/org/freedesktop/login1/seat/seat0";

void note(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line, true); }

}  // namespace

// Shared ownership lets the timer hold a weak reference and arm() pass on a strong one. sd-bus
// gets a plain pointer, so close() has to drop the slots carrying it before the Impl goes away.
struct LogindEventSource::Impl : std::enable_shared_from_this<LogindEventSource::Impl> {
  Impl(std::chrono::seconds busy, std::chrono::seconds idleEnd) : idleInterval(busy), idleEndInterval(idleEnd) {}

  std::chrono::seconds idleInterval;
  std::chrono::seconds idleEndInterval;
  SystemEventSink* sink = nullptr;  // main loop only, like everything here
  sd_bus* bus = nullptr;
  std::vector<sd_bus_slot*> slots;
  sd_bus_slot* idleSlot = nullptr;
  std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
  std::shared_ptr<platform::Timer> idleTimer;
  // Last idle state told to the sink; replies that agree with it are not passed on.
  bool idle = false;
  // Set from sending the IdleHint request until its reply arrives, so that a slow reply does not
  // make requests pile up.
  bool idleCallPending = false;
  bool stopped = false;

  static Impl* self(void* userdata) { return static_cast<Impl*>(userdata); }

  static int onPrepareForSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Impl* s = self(userdata);
    // sd-bus stores a "b" as an int, not as a C++ bool, so the variable needs that width.
    int sleeping = 0;
    if (sd_bus_message_read(m, "b", &sleeping) < 0 || !s->sink) return 0;
    if (sleeping) {
      s->sink->systemWillSleep();
    } else {
      s->sink->systemDidWake();
    }
    return 0;
  }

  static int onSessionChange(sd_bus_message*, void* userdata, sd_bus_error*) {
    Impl* s = self(userdata);
    if (s->sink) s->sink->sessionDidSwitch();
    return 0;
  }

  // PropertiesChanged of seat0: a switch when "ActiveSession" changed or was invalidated.
  static int onSeatProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Impl* s = self(userdata);
    const char* interface = nullptr;
    if (sd_bus_message_read(m, "s", &interface) < 0) return 0;
    bool activeChanged = false;
    // After the interface name come an array of changed name/value pairs and an array of
    // invalidated names. They must be read in this order, and each unused value skipped, because a
    // container can be left only once it is read to its end.
    if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return 0;
        if (key && std::strcmp(key, "ActiveSession") == 0) activeChanged = true;
        if (sd_bus_message_skip(m, "v") < 0) return 0;
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    }
    if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
      const char* name = nullptr;
      while (sd_bus_message_read(m, "s", &name) > 0) {
        if (name && std::strcmp(name, "ActiveSession") == 0) activeChanged = true;
      }
      sd_bus_message_exit_container(m);
    }
    if (activeChanged && s->sink) s->sink->sessionDidSwitch();
    return 0;
  }

  static int onIdleReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Impl* s = self(userdata);
    // Cleared before the error check, so that a failed request does not stop later ones; `idle`
    // then keeps its old value.
    s->idleCallPending = false;
    if (sd_bus_message_is_method_error(m, nullptr)) return 0;
    int hint = 0;
    if (sd_bus_message_enter_container(m, 'v', "b") < 0 || sd_bus_message_read(m, "b", &hint) < 0) return 0;
    if (!s->sink) return 0;
    if (hint && !s->idle) {
      s->idle = true;
      s->sink->systemIdleStarted();
    } else if (!hint && s->idle) {
      s->idle = false;
      s->sink->systemIdleEnded();
    }
    return 0;
  }

  bool match(const char* path, const char* interface, const char* member, sd_bus_message_handler_t handler) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(bus, &slot, kLogind, path, interface, member, handler, this) < 0) return false;
    slots.push_back(slot);
    return true;
  }

  void open() {
    if (sd_bus_open_system(&bus) < 0) {
      bus = nullptr;
      note("No system bus: session, sleep, wake and idle events are not followed");
      return;
    }
    bool ok = match(kManagerPath, kManagerInterface, "PrepareForSleep", &Impl::onPrepareForSleep);
    // The call stands before `&& ok` so that it still runs after an earlier failure: one missing
    // signal does not cost the others.
    ok = match(kManagerPath, kManagerInterface, "SessionNew", &Impl::onSessionChange) && ok;
    ok = match(kManagerPath, kManagerInterface, "SessionRemoved", &Impl::onSessionChange) && ok;
    ok = match(kSeatPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", &Impl::onSeatProperties) && ok;
    if (!ok) note("Some logind signals cannot be followed on the system bus");
    const int fd = sd_bus_get_fd(bus);
    if (fd < 0) {
      close();
      return;
    }
    descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(platform::mainIoContext(), fd);
    // Messages that arrived while subscribing may already wait in sd-bus's own queue, which the
    // descriptor does not signal, so they are handled before waiting on it.
    process();
    arm();
    scheduleIdleCheck(idleInterval);
  }

  void arm() {
    watchReadable(shared_from_this(), [](Impl& s) { return s.process(); });
  }

  // Runs what the bus has for us; false once the connection is gone.
  bool process() {
    if (!bus) return false;
    for (;;) {
      // Each call handles at most one step; above 0 there may be more, 0 means the queue is
      // drained.
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) {
        note("The system bus connection ended: session, sleep, wake and idle events are no longer followed");
        close();
        return false;
      }
      if (r == 0) return true;
    }
  }

  void scheduleIdleCheck(std::chrono::seconds delay) {
    if (stopped || !bus) return;
    // A strong reference here would form a cycle, since the Impl owns the timer that owns this
    // function.
    std::weak_ptr<Impl> weak = shared_from_this();
    idleTimer = platform::Timer::oneShot(platform::mainQueue(), delay, [weak] {
      auto s = weak.lock();
      if (!s || s->stopped || !s->bus) return;
      s->checkIdle();
    });
  }

  void checkIdle() {
    if (!idleCallPending) {
      idleSlot = sd_bus_slot_unref(idleSlot);
      if (sd_bus_call_method_async(bus, &idleSlot, kLogind, kManagerPath, "org.freedesktop.DBus.Properties", "Get",
                                   &Impl::onIdleReply, this, "ss", kManagerInterface, "IdleHint") >= 0) {
        idleCallPending = true;
      }
    }
    // Dispatches what is already there, then plans the next check from the state known now. With
    // the default 60 s and 1 s, a reply that arrives after this line and starts idle still leaves
    // the next check 60 s away; from that check on they come every second.
    if (!process()) return;
    scheduleIdleCheck(idle ? idleEndInterval : idleInterval);
  }

  // Each step tolerates what is already gone, so repeated calls do no harm. The descriptor is
  // released before the bus is closed, or both would close the same number; the slots go first
  // because they hold references to the bus.
  void close() {
    if (idleTimer) idleTimer->cancel();
    idleTimer.reset();
    if (descriptor) {
      boost::system::error_code ignored;
      descriptor->cancel(ignored);
      descriptor->release();  // the bus owns the descriptor
      descriptor.reset();
    }
    idleSlot = sd_bus_slot_unref(idleSlot);
    for (sd_bus_slot* slot : slots) sd_bus_slot_unref(slot);
    slots.clear();
    if (bus) bus = sd_bus_flush_close_unref(bus);
  }
};

LogindEventSource::LogindEventSource(std::chrono::seconds idleInterval, std::chrono::seconds idleEndInterval)
    : impl_(std::make_shared<Impl>(idleInterval, idleEndInterval)) {}

LogindEventSource::~LogindEventSource() { stop(); }

void LogindEventSource::start(SystemEventSink* sink) {
  // A second start on an open bus does nothing, and stop() is final. After a failed open `bus` is
  // null, so start() may try again.
  if (impl_->bus || impl_->stopped) return;
  impl_->sink = sink;
  impl_->open();
}

void LogindEventSource::stop() {
  impl_->stopped = true;
  impl_->sink = nullptr;
  impl_->close();
}
