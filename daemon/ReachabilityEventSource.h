#pragma once
// Network reachability from the kernel's routing notices (a NETLINK_ROUTE socket served on the
// main loop): the service is taken as reachable while a default route exists on an interface
// other than the loopback. Like the platform's reachability watch it sends no traffic and
// reports only changes of that answer.

#include <memory>
#include <string>

#include "daemon/SystemEventSource.h"

class ReachabilityEventSource : public SystemEventSource {
 public:
  // The routing tables read (tests give fixtures).
  explicit ReachabilityEventSource(std::string ipv4Routes = "/proc/net/route",
                                   std::string ipv6Routes = "/proc/net/ipv6_route");
  ~ReachabilityEventSource() override;
  void start(SystemEventSink* sink) override;
  void stop() override;

  // True when either table holds an active default route outside the loopback interface.
  static bool hasDefaultRoute(const std::string& ipv4Routes, const std::string& ipv6Routes);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};
