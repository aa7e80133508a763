// The fake desktop-application peer as a program, for tests that need the peer in another
// process (for example under another user id). It connects to 127.0.0.1:<port> and runs its
// arguments as a script, one line of output per answer:
//
//   fake_peer_tool <port> <command>...
//     ping-monitor <user> <profile>   ping-app <user> <profile>
//     send <json-body>                raw-hex <hex bytes>
//     read <ms>        prints "FRAME <json>", "TIMEOUT", "CLOSED" or "BAD"
//     wait-for <type> <ms>  skips frames of other types; prints "FRAME <json>" or "TIMEOUT"
//     wait-close <ms>  prints "CLOSED" or "OPEN"
//     sleep <ms>       uid (prints "UID <n>")   port (prints "PORT <n>")
//     observe          listens for the account's notifications, as the desktop application does
//                      (prints "OBSERVING" or "NO-OBSERVER <reason>")
//     notices <ms>     prints "NOTICE <name>" for each notification heard in that time, then "DONE"
//
// Exit status: 0 when every command ran, 2 when the connection failed, 3 for a bad script,
// 4 when a send failed.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Json.h"
#include "platform/NotificationCenter.h"
#include "testing/FakePeer.h"

namespace {

std::chrono::milliseconds millis(const std::string& text) { return std::chrono::milliseconds(std::atol(text.c_str())); }

bool hexBytes(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = hex.substr(i, 2);
    const long value = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return false;
    out.push_back(static_cast<char>(value));
  }
  return true;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 3;
  std::vector<std::string> args(argv + 2, argv + argc);
  plomartest::FakePeer peer;
  std::unique_ptr<platform::notify::Observer> observer;
  if (!peer.connect(static_cast<std::uint16_t>(std::atoi(argv[1])))) return 2;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& command = args[i];
    auto argument = [&](std::string& value) {
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    std::string a, b;
    if (command == "ping-monitor" || command == "ping-app") {
      if (!argument(a) || !argument(b)) return 3;
      if (!peer.ping(a, b, command == "ping-monitor")) return 4;
    } else if (command == "send") {
      if (!argument(a)) return 3;
      if (!peer.sendRaw(plomartest::FakePeer::frameBytes(a))) return 4;
    } else if (command == "raw-hex") {
      std::string bytes;
      if (!argument(a) || !hexBytes(a, bytes)) return 3;
      if (!peer.sendRaw(bytes)) return 4;
    } else if (command == "read") {
      if (!argument(a)) return 3;
      platform::Value message;
      switch (peer.readFrame(message, millis(a))) {
        case plomartest::FakePeer::ReadResult::Frame: say("FRAME " + platform::json::serialize(message)); break;
        case plomartest::FakePeer::ReadResult::TimedOut: say("TIMEOUT"); break;
        case plomartest::FakePeer::ReadResult::Closed: say("CLOSED"); break;
        case plomartest::FakePeer::ReadResult::BadFrame: say("BAD"); break;
      }
    } else if (command == "wait-for") {
      if (!argument(a) || !argument(b)) return 3;
      const auto frame = peer.readFrameOfType(a, millis(b));
      say(frame ? "FRAME " + platform::json::serialize(*frame) : std::string("TIMEOUT"));
    } else if (command == "wait-close") {
      if (!argument(a)) return 3;
      say(peer.waitForClose(millis(a)) ? "CLOSED" : "OPEN");
    } else if (command == "sleep") {
      if (!argument(a)) return 3;
      std::this_thread::sleep_for(millis(a));
    } else if (command == "observe") {
      std::string why;
      observer = platform::notify::Observer::open("app", &why);
      say(observer ? std::string("OBSERVING") : "NO-OBSERVER " + why);
    } else if (command == "notices") {
      if (!argument(a)) return 3;
      const auto deadline = std::chrono::steady_clock::now() + millis(a);
      while (observer && std::chrono::steady_clock::now() < deadline) {
        pollfd p{observer->fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) continue;
        while (std::optional<platform::notify::Notification> n = observer->receive()) say("NOTICE " + n->name);
      }
      say("DONE");
    } else if (command == "uid") {
      say("UID " + std::to_string(::geteuid()));
    } else if (command == "port") {
      say("PORT " + std::to_string(peer.localPort()));
    } else {
      return 3;
    }
  }
  return 0;
}
