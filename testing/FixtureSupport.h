#pragma once
// What the test fixtures that run real servers share: their own temporary folder and loopback
// connections.

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace plomartest {

// A new folder "<TMPDIR or /tmp>/<prefix>-XXXXXX"; throws when none can be made.
std::string makeFixtureFolder(const std::string& prefix);
sockaddr_in loopbackAddress(std::uint16_t port);
// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLoopback(std::uint16_t port);
// Whether something accepts on 127.0.0.1:port.
bool acceptsOnLoopback(std::uint16_t port);

}  // namespace plomartest
