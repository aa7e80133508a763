/*
 * Answers battery, power-off, suspend and wake requests, each of which first looks for a
 * replacement function in the installed backend and touches the real machine only when that
 * function is empty. Battery reading falls through from UPower to sysfs, while power-off and
 * suspend share one logind call that turns D-Bus errors into results. The wake timer outlives the
 * call that arms it, in a process-wide descriptor which scheduling reuses and cancelling closes.
 * One mutex guards that descriptor and the backend.
 */
#include "platform/Power.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/timerfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace platform::power {
namespace {

constexpr const char* kSysfsPowerSupply = "/sys/class/power_supply";
constexpr const char* kRtcWakeAlarm = "/sys/class/rtc/rtc0/wakealarm";
constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kUPowerDevice = "org.freedesktop.UPower.Device";
constexpr const char* kLogind = "org.freedesktop.login1";
// UPower device types and states.
constexpr std::uint32_t kTypeBattery = 2, kTypeUps = 3;
constexpr std::uint32_t kStateFullyCharged = 4;

// Guards gBackend and gAlarmFd. It is not recursive, so code that holds it must not call
// backend().
std::mutex gMutex;
Backend gBackend;
int gAlarmFd = -1;  // the armed CLOCK_REALTIME_ALARM timer, kept open while it is armed

void note(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line, true); }

// Returns a copy, so the lock is released before the caller runs a replacement function, and a
// concurrent setBackendForTesting cannot destroy that function while it runs.
Backend backend() {
  std::lock_guard lock(gMutex);
  return gBackend;
}

// Owns one system bus connection for the length of a scope. A failed open leaves bus null, which
// callers must check before using it. Copying is deleted because two owners would release the same
// connection twice.
struct Bus {
  sd_bus* bus = nullptr;
  Bus() {
    if (sd_bus_open_system(&bus) < 0) bus = nullptr;
  }
  ~Bus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
};

// Returns nothing when the bus or the enumeration fails, which sends powerSources() on to sysfs.
// An empty list is a real answer, meaning UPower runs but knows no suitable battery, and causes no
// fallback.
std::optional<std::vector<PowerSource>> powerSourcesFromUPower() {
  Bus b;
  if (!b.bus) return std::nullopt;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  if (sd_bus_call_method(b.bus, kUPower, "/org/freedesktop/UPower", kUPower, "EnumerateDevices", &error, &reply, "") <
      0) {
    sd_bus_error_free(&error);
    return std::nullopt;
  }
  // The strings read from the reply point into the message, so the paths are copied before it is
  // released.
  std::vector<std::string> paths;
  if (sd_bus_message_enter_container(reply, 'a', "o") >= 0) {
    const char* path = nullptr;
    while (sd_bus_message_read(reply, "o", &path) > 0) paths.emplace_back(path);
    sd_bus_message_exit_container(reply);
  }
  sd_bus_message_unref(reply);

  std::vector<PowerSource> out;
  for (const std::string& path : paths) {
    std::uint32_t type = 0, state = 0;
    // These are int and not bool because sd-bus writes a D-Bus boolean as an int.
    int present = 0, powerSupply = 0;
    double percentage = 0;
    sd_bus_error e = SD_BUS_ERROR_NULL;
    // The chain stops at the first property that cannot be read, so the shared error is filled at
    // most once. A device that fails here, for instance one unplugged since the enumeration, is
    // skipped and the others are still listed.
    const bool ok = sd_bus_get_property_trivial(b.bus, kUPower, path.c_str(), kUPowerDevice, "Type", &e, 'u', &type) >= 0 &&
                    sd_bus_get_property_trivial(b.bus, kUPower, path.c_str(), kUPowerDevice, "IsPresent", &e, 'b', &present) >= 0 &&
                    sd_bus_get_property_trivial(b.bus, kUPower, path.c_str(), kUPowerDevice, "PowerSupply", &e, 'b', &powerSupply) >= 0 &&
                    sd_bus_get_property_trivial(b.bus, kUPower, path.c_str(), kUPowerDevice, "Percentage", &e, 'd', &percentage) >= 0 &&
                    sd_bus_get_property_trivial(b.bus, kUPower, path.c_str(), kUPowerDevice, "State", &e, 'u', &state) >= 0;
    sd_bus_error_free(&e);
    if (!ok || (type != kTypeBattery && type != kTypeUps) || !present || !powerSupply) continue;
    PowerSource s;
    s.name = path;
    // Rounds to the nearest percent: 56.6 becomes 57.
    s.currentCapacity = static_cast<int>(std::lround(percentage));
    if (state == kStateFullyCharged) s.isCharged = true;
    out.push_back(std::move(s));
  }
  return out;
}

// A file that cannot be read gives the same empty string as a blank one, so callers treat a
// missing attribute as empty.
std::string firstLine(const std::string& path) {
  return platform::text::trim(platform::fileio::readFile(path, 4096).value_or(""));
}

Result callLogind(const char* method) {
  Bus b;
  if (!b.bus) {
    note(std::string("Power management is not available (no system bus): ") + method);
    return Result::NotAvailable;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // The single boolean argument is logind's "interactive" flag; 0 means that no user is asked for
  // authorization.
  const int rc = sd_bus_call_method(b.bus, kLogind, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                    method, &error, nullptr, "b", 0);
  if (rc >= 0) return Result::Done;
  // Name and message belong to the error, so both are copied before it is freed. Without a D-Bus
  // message the text comes from rc, which is a negative errno.
  const std::string name = error.name ? error.name : "";
  const std::string message = error.message ? error.message : std::strerror(-rc);
  sd_bus_error_free(&error);
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    note(std::string("Power management is not available (no logind): ") + method);
    return Result::NotAvailable;
  }
  note(std::string("Power management ") + method + " failed: " + name + " " + message);
  // Another power operation already under way is reported as NotReady, apart from Failed, so a
  // caller can tell the two.
  if (name == "org.freedesktop.login1.OperationInProgress") return Result::NotReady;
  return Result::Failed;
}

}  // namespace

void setBackendForTesting(Backend b) {
  std::lock_guard lock(gMutex);
  gBackend = std::move(b);
}

std::vector<PowerSource> powerSourcesFromSysfs(const std::string& root) {
  std::vector<PowerSource> out;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // readdir() gives no fixed order; sorting makes the result the same on each call.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string folder = root + "/" + name;
    const std::string type = firstLine(folder + "/type");
    if (type != "Battery" && type != "UPS") continue;
    // Batteries of mice and keyboards say "Device"; only the machine's own count.
    if (firstLine(folder + "/scope") == "Device") continue;
    const std::string present = firstLine(folder + "/present");
    // Only an explicit "0" excludes a battery; one without a present file counts as present.
    if (!present.empty() && present == "0") continue;
    PowerSource s;
    s.name = name;
    const std::string capacity = firstLine(folder + "/capacity");
    char* end = nullptr;
    const long v = std::strtol(capacity.c_str(), &end, 10);
    // The whole text must be a number: "57" gives 57, while a missing or partly numeric value
    // leaves the capacity at 0.
    if (!capacity.empty() && end && *end == '\0') s.currentCapacity = static_cast<int>(v);
    if (firstLine(folder + "/status") == "Full") s.isCharged = true;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<PowerSource> powerSources() {
  if (Backend b = backend(); b.powerSources) return b.powerSources();
  if (std::optional<std::vector<PowerSource>> upower = powerSourcesFromUPower()) return *upower;
  return powerSourcesFromSysfs(kSysfsPowerSupply);
}

Result powerOff() {
  if (Backend b = backend(); b.powerOff) return b.powerOff();
  return callLogind("PowerOff");
}

Result suspend() {
  if (Backend b = backend(); b.suspend) return b.suspend();
  return callLogind("Suspend");
}

Result scheduleWake(const Date& when) {
  if (Backend b = backend(); b.scheduleWake) return b.scheduleWake(when);
  // Rounds up so that the alarm is not early: 100.2 becomes 101.
  const std::time_t seconds = static_cast<std::time_t>(std::ceil(when.secondsSince1970));
  // Taken only after backend() has released the same mutex, then held to the end so that two
  // threads cannot both create a timer.
  std::lock_guard lock(gMutex);
  if (gAlarmFd < 0) gAlarmFd = ::timerfd_create(CLOCK_REALTIME_ALARM, TFD_CLOEXEC | TFD_NONBLOCK);
  if (gAlarmFd >= 0) {
    itimerspec spec{};
    spec.it_value.tv_sec = seconds;
    // The time is absolute, and setting it on the open descriptor replaces the earlier alarm. On
    // failure the descriptor is dropped and the RTC is tried.
    if (::timerfd_settime(gAlarmFd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0) return Result::Done;
    ::close(gAlarmFd);
    gAlarmFd = -1;
  }
  // Without alarm timers: the RTC's own alarm (cleared first, as the driver asks).
  if (platform::fileio::exists(kRtcWakeAlarm)) {
    const int fd = ::open(kRtcWakeAlarm, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      const std::string clear = "0", at = std::to_string(static_cast<long long>(seconds));
      const bool ok = ::write(fd, clear.data(), clear.size()) == static_cast<ssize_t>(clear.size()) &&
                      ::lseek(fd, 0, SEEK_SET) == 0 &&
                      ::write(fd, at.data(), at.size()) == static_cast<ssize_t>(at.size());
      ::close(fd);
      if (ok) return Result::Done;
    }
    note("Wake alarm could not be set through the RTC");
    return Result::Failed;
  }
  note("Wake alarm is not available on this machine");
  return Result::NotAvailable;
}

void cancelWake() {
  std::lock_guard lock(gMutex);
  if (gAlarmFd >= 0) {
    ::close(gAlarmFd);
    gAlarmFd = -1;
  }
}

}  // namespace platform::power
