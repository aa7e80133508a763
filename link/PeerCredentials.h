#pragma once
// Who is on the other end of a loopback TCP connection. TCP sockets carry no peer credentials
// (SO_PEERCRED is for Unix sockets), so the owner of the peer's socket is looked up in the
// kernel's socket table: first the sock_diag netlink interface, then /proc/net/tcp.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

class PeerCredentials {
 public:
  // IPv4 addresses in host byte order; ports as numbers. `peer` is the connecting socket's own
  // address (the accepted connection's remote end), `local` the listening side's.
  struct Endpoints {
    std::uint32_t peerAddress = 0;
    std::uint16_t peerPort = 0;
    std::uint32_t localAddress = 0;
    std::uint16_t localPort = 0;
  };

  // The user id owning the peer's socket; nothing when neither table knows it (the peer has
  // gone already, or the tables cannot be read) or when no process holds that socket any more
  // (the kernel then lists it as root's).
  static std::optional<uid_t> uidOfLoopbackPeer(const Endpoints& endpoints);

  // The two lookups on their own (tests; the second reads `procNetTcp` when given).
  static std::optional<uid_t> uidFromSockDiag(const Endpoints& endpoints);
  static std::optional<uid_t> uidFromProcNetTcp(const Endpoints& endpoints,
                                                const std::string& procNetTcp = "/proc/net/tcp");

  // The account name of a user id from the passwd database; "" when it has none.
  static std::string accountName(uid_t uid);
};
