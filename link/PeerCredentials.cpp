#include "link/PeerCredentials.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/FileIO.h"

namespace {

// A descriptor closed on every path out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

}  // namespace

std::optional<uid_t> PeerCredentials::uidFromSockDiag(const Endpoints& e) {
  Fd sock(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (sock.fd < 0) return std::nullopt;
  timeval timeout{1, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  // An exact lookup of one socket: the peer's, whose own end is peer:port and whose remote end
  // is our listening side.
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = htons(e.peerPort);
  message.request.id.idiag_dport = htons(e.localPort);
  message.request.id.idiag_src[0] = htonl(e.peerAddress);
  message.request.id.idiag_dst[0] = htonl(e.localAddress);
  message.request.id.idiag_if = 0;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }

  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = ::recv(sock.fd, buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  int remaining = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
    if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (found->id.idiag_sport != htons(e.peerPort) || found->id.idiag_dport != htons(e.localPort) ||
        found->id.idiag_src[0] != htonl(e.peerAddress) || found->id.idiag_dst[0] != htonl(e.localAddress)) {
      continue;
    }
    // A socket no process holds any more (closed, or a bare time-wait record) is listed with
    // uid 0: its owner is not known.
    if (found->idiag_inode == 0) return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

std::optional<uid_t> PeerCredentials::uidFromProcNetTcp(const Endpoints& e, const std::string& procNetTcp) {
  const std::optional<std::string> table = platform::fileio::readFile(procNetTcp, 64 * 1024 * 1024);
  if (!table) return std::nullopt;
  // The kernel prints each address as its 32-bit value in network order read as a host number,
  // and each port as a number.
  auto endpoint = [](const std::string& field, std::uint32_t& address, unsigned& port) {
    const auto colon = field.find(':');
    if (colon != 8 || field.size() != 13) return false;
    // Kept in locals: `end` points into them.
    const std::string addressText = field.substr(0, 8), portText = field.substr(9);
    char* end = nullptr;
    address = static_cast<std::uint32_t>(std::strtoul(addressText.c_str(), &end, 16));
    if (*end != '\0') return false;
    port = static_cast<unsigned>(std::strtoul(portText.c_str(), &end, 16));
    return *end == '\0';
  };
  std::istringstream lines(*table);
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    std::uint32_t localAddress = 0, remoteAddress = 0;
    unsigned localPort = 0, remotePort = 0;
    if (!endpoint(local, localAddress, localPort) || !endpoint(remote, remoteAddress, remotePort)) continue;
    if (localAddress != htonl(e.peerAddress) || localPort != e.peerPort || remoteAddress != htonl(e.localAddress) ||
        remotePort != e.localPort) {
      continue;
    }
    // As above: without a process holding the socket (inode 0) the uid column says 0.
    if (inode == "0") return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    if (uid.empty() || *end != '\0') return std::nullopt;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

std::optional<uid_t> PeerCredentials::uidOfLoopbackPeer(const Endpoints& endpoints) {
  if (auto uid = uidFromSockDiag(endpoints)) return uid;
  return uidFromProcNetTcp(endpoints);
}

std::string PeerCredentials::accountName(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
    if (buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
  if (!result || !result->pw_name) return {};
  return result->pw_name;
}
