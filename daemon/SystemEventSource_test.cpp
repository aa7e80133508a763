// The real event sources where this machine lets a test drive them: the routing-table reading of
// reachability, and mounts under a media root seen through the libmount monitor.

#include "daemon/SystemEventSource.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "daemon/MountEventSource.h"
#include "daemon/ReachabilityEventSource.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;

// Each case writes both route tables and asks for one answer, so a default route in either table
// must be enough. The first and third IPv4 rows differ only in their flags, 0003 against 0002: the
// lowest bit decides whether the route counts.
TEST(ReachabilityEventSource, ADefaultRouteOutsideTheLoopbackIsReachable) {
  plomartest::TempKeyTable keys;
  const std::string header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  const std::string v6None;
  struct Case {
    std::string v4;
    std::string v6;
    bool reachable;
  };
  const Case cases[] = {
      {header + "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", v6None, true},
      // Only a local network, no default route.
      {header + "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", v6None, false},
      // A default route that is down.
      {header + "eth0\t00000000\t0102A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n", v6None, false},
      {header, "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fe800000000000000000000000000001 "
               "00000400 00000001 00000000 00000003     eth0\n", true},
      // The loopback's reject route for everything is no way out.
      {header, "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 "
               "ffffffff 00000001 00000000 00200200       lo\n", false},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(platform::fileio::atomicWrite(keys.path("route"), k.v4));
    ASSERT_TRUE(platform::fileio::atomicWrite(keys.path("ipv6_route"), k.v6));
    EXPECT_EQ(ReachabilityEventSource::hasDefaultRoute(keys.path("route"), keys.path("ipv6_route")), k.reachable)
        << k.v4 << k.v6;
  }
  // Tables that do not exist read as no route, not as an error.
  EXPECT_FALSE(ReachabilityEventSource::hasDefaultRoute(keys.path("none"), keys.path("none")));
}

// Records events as text in the order they arrive. seen() returns a copy made under the lock, so a
// test can compare it while more events come in.
class VolumeSink : public SystemEventSink {
 public:
  void volumeDidMount(const std::string& p) override {
    std::lock_guard lock(mutex);
    events.push_back("mount " + p);
  }
  void volumeDidUnmount(const std::string& p) override {
    std::lock_guard lock(mutex);
    events.push_back("unmount " + p);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST(MountEventSource, ReportsVolumesThatComeAndGo) {
  plomartest::TempKeyTable keys;
  const std::string volume = keys.mediaRoot() + "/disk";
  ASSERT_TRUE(platform::fileio::createDirectories(volume));
  ::setenv("PLOMAR_MEDIA_ROOTS", keys.mediaRoot().c_str(), 1);
  VolumeSink sink;
  MountEventSource source;
  source.start(&sink);
  // Runs the main loop in 20 ms slices until `count` events have come in total, not since the last
  // call: hence 1 after the mount and 2 after the unmount. After 10 seconds it gives up silently,
  // and the final comparison then shows what is missing.
  auto pumpFor = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sink.seen().size() < count && std::chrono::steady_clock::now() < deadline) {
      platform::runMainLoopFor(20ms);
    }
  };
  // Mounting needs rights that a plain user often lacks. GTEST_SKIP returns from the test, so the
  // source is stopped and the variable removed before it.
  if (::mount("none", volume.c_str(), "tmpfs", 0, "size=1m") != 0) {
    source.stop();
    ::unsetenv("PLOMAR_MEDIA_ROOTS");
    GTEST_SKIP() << "this machine does not let the test mount a file system";
  }
  // The mount has to be reported before the volume goes away again, so that the two changes are
  // seen separately and in this order.
  pumpFor(1);
  ::umount(volume.c_str());
  pumpFor(2);
  source.stop();
  ::unsetenv("PLOMAR_MEDIA_ROOTS");
  EXPECT_EQ(sink.seen(), (std::vector<std::string>{"mount " + volume, "unmount " + volume}));
}

TEST(ManualEventSource, DeliversOnTheMainLoopUntilStopped) {
  VolumeSink sink;
  ManualEventSource source;
  source.start(&sink);
  source.mounted("/m/a");
  EXPECT_TRUE(sink.seen().empty());  // not before the main loop runs
  platform::runMainLoopFor(50ms);
  // Queued while the sink is still set, but stop() clears the cell before the main loop runs the
  // block. The block then finds a null sink, and only the mount stays in the list.
  source.unmounted("/m/a");
  source.stop();
  platform::runMainLoopFor(50ms);
  EXPECT_EQ(sink.seen(), std::vector<std::string>{"mount /m/a"});
}

}  // namespace
