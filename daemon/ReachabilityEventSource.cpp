/*
 * Watches a netlink route socket on the main loop and treats every notice as a mere signal to read
 * the IPv4 and IPv6 routing tables again. The fresh answer is compared with the remembered one,
 * and the sink is called only when they differ. The socket is bound before the first answer is
 * taken, so a route change in between still waits as a notice. Stopping is final: the flag it sets
 * makes a later start return at once.
 */
#include "daemon/ReachabilityEventSource.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>

#include "daemon/DescriptorWatch.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

constexpr unsigned long kRouteUp = 0x1;  // RTF_UP

// A table that cannot be read counts as holding no default route, and a line with too few fields
// is passed over.
bool activeDefault(const std::string& table, bool ipv6) {
  std::optional<std::string> text = platform::fileio::readFile(table, 1 << 20);
  if (!text) return false;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (ipv6) {
      // destination, prefix length, source, source length, next hop, metric, refs, use, flags, interface
      if (f.size() < 10) continue;
      // The prefix length is needed as well: ::/128 has the same 32 zero digits as ::/0.
      if (f[0] != std::string(32, '0') || f[1] != "00" || f[9] == "lo") continue;
      // The flags are hexadecimal without a 0x, hence the explicit base: 00000003 has bit 0x1 set
      // and counts, 00000002 does not.
      if (std::strtoul(f[8].c_str(), nullptr, 16) & kRouteUp) return true;
    } else {
      // interface, destination, gateway, flags, ...
      if (f.size() < 8 || f[0] == "Iface" || f[0] == "lo") continue;
      if (f[1] != "00000000" || f[7] != "00000000") continue;  // destination and mask 0.0.0.0/0
      if (std::strtoul(f[3].c_str(), nullptr, 16) & kRouteUp) return true;
    }
  }
  return false;
}

}  // namespace

struct ReachabilityEventSource::Impl : std::enable_shared_from_this<ReachabilityEventSource::Impl> {
  Impl(std::string v4, std::string v6) : ipv4(std::move(v4)), ipv6(std::move(v6)) {}

  std::string ipv4, ipv6;
  SystemEventSink* sink = nullptr;  // main loop only
  std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor;
  bool last = false;
  bool stopped = false;

  void open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
      platform::trace(platform::TraceKind::Daemon, "Routing changes cannot be watched: reachability is not followed",
                      true);
      return;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
      ::close(fd);
      platform::trace(platform::TraceKind::Daemon, "Routing changes cannot be watched: reachability is not followed",
                      true);
      return;
    }
    // The starting answer is only remembered; the sink is not told of it.
    last = ReachabilityEventSource::hasDefaultRoute(ipv4, ipv6);
    // From here the descriptor owns fd and closes it.
    descriptor = std::make_unique<boost::asio::posix::stream_descriptor>(platform::mainIoContext(), fd);
    arm();
  }

  void arm() {
    watchReadable(shared_from_this(), [](Impl& s) {
      s.changed();
      return true;
    });
  }

  void changed() {
    char buffer[8192];
    // The notices are read and dropped so that the socket does not stay readable; a burst of them
    // costs one reading of the tables.
    while (::recv(descriptor->native_handle(), buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    const bool now = ReachabilityEventSource::hasDefaultRoute(ipv4, ipv6);
    if (now == last) return;
    last = now;
    if (sink) sink->reachabilityChanged(now, false);
  }

  // Without an open descriptor this does nothing, so the destructor may stop a source that is
  // already stopped.
  void close() {
    if (descriptor) {
      boost::system::error_code ignored;
      descriptor->cancel(ignored);
      descriptor->close(ignored);
      descriptor.reset();
    }
  }
};

ReachabilityEventSource::ReachabilityEventSource(std::string ipv4Routes, std::string ipv6Routes)
    : impl_(std::make_shared<Impl>(std::move(ipv4Routes), std::move(ipv6Routes))) {}

ReachabilityEventSource::~ReachabilityEventSource() { stop(); }

void ReachabilityEventSource::start(SystemEventSink* sink) {
  if (impl_->descriptor || impl_->stopped) return;
  impl_->sink = sink;
  impl_->open();
}

void ReachabilityEventSource::stop() {
  impl_->stopped = true;
  impl_->sink = nullptr;
  impl_->close();
}

bool ReachabilityEventSource::hasDefaultRoute(const std::string& ipv4Routes, const std::string& ipv6Routes) {
  return activeDefault(ipv4Routes, false) || activeDefault(ipv6Routes, true);
}
