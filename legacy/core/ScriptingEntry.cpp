/*
 * Listens on a Unix-domain socket for short text commands and also holds the client side that
 * sends them. start() binds the socket and launches a thread running serve(), which takes one
 * connection at a time, reads a command line and answers with one word. "cancel" and
 * "showprogress" run their handlers on that thread and need a root peer, while "errorreport"
 * accepts a peer of another uid and passes its body to a second thread. The flag reporting_ lets
 * one report run at a time. The destructor wakes the loop through a pipe and joins both threads.
 */
#include "legacy/core/ScriptingEntry.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "logging/HVBackupProgressLogger.h"
#include "platform/Text.h"

namespace legacy {

namespace {

constexpr std::size_t kMaxCommand = 64;
// Checked before each further read of up to 4096 bytes, so a body can briefly pass this size
// before it is refused.
constexpr std::size_t kMaxReport = 256 * 1024;

void answerAndClose(int client, std::string answer) {
  answer += "\n";
  [[maybe_unused]] ssize_t w = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(client);
}

// The path must be shorter than sun_path, so that a zero byte from the memset still ends it.
bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

}  // namespace

ScriptingEntry::ScriptingEntry(std::string socketPath, Handlers handlers)
    : path_(std::move(socketPath)), handlers_(std::move(handlers)) {}

// The serving thread is joined first because it is the one that assigns report_. The descriptors
// are closed last, since serve() polls them until it returns. A report still in its handler holds
// up the destruction.
ScriptingEntry::~ScriptingEntry() {
  if (wakeFds_[1] >= 0) {
    const char c = 'x';
    [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (report_.joinable()) report_.join();
  for (int fd : {listenFd_, wakeFds_[0], wakeFds_[1]})
    if (fd >= 0) ::close(fd);
  if (listenFd_ >= 0) ::unlink(path_.c_str());
}

bool ScriptingEntry::start(std::string* error) {
  sockaddr_un address;
  if (!fillAddress(path_, address)) {
    if (error) *error = "no usable socket path";
    return false;
  }
  struct stat st{};
  // Only a socket of ours is replaced; anything else in its place is left and refuses the start.
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
      if (error) *error = "something else stands at " + path_;
      return false;
    }
    ::unlink(path_.c_str());
  }
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Mode 0666 lets other accounts connect, which error reports need; serve() checks the peer's uid
  // for the other commands.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path_.c_str(), 0666) != 0 || ::listen(listenFd_, 8) != 0 || ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  thread_ = std::thread([this] { serve(); });
  return true;
}

void ScriptingEntry::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before accepting, so a stop wins over a waiting client.
    if (fds[1].revents) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ucred peer{};
    socklen_t length = sizeof peer;
    const bool known = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    char buffer[kMaxCommand + 1] = {};
    const ssize_t n = ::recv(client, buffer, kMaxCommand, 0);
    const std::string received(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t lineEnd = received.find('\n');
    std::string command = platform::text::trim(received.substr(0, lineEnd));
    if (command == "errorreport" && known && handlers_.errorReport) {
      // The first read may already hold the start of the body: "errorreport" and its newline take
      // 12 of the 64 bytes, leaving up to 52.
      std::string body = lineEnd == std::string::npos ? std::string() : received.substr(lineEnd + 1);
      char more[4096];
      ssize_t m = 0;
      while (body.size() <= kMaxReport && (m = ::recv(client, more, sizeof more, 0)) > 0) body.append(more, static_cast<std::size_t>(m));
      // The exchange comes last, so an oversized or broken body never takes the flag. If it was
      // already set, another report is running and the answer is "busy".
      if (body.size() > kMaxReport || m < 0 || reporting_.exchange(true)) {
        answerAndClose(client, body.size() > kMaxReport || m < 0 ? "refused" : "busy");
        continue;
      }
      // With the flag clear, the previous thread is past its handler, so this wait is short.
      // Assigning to a std::thread that is still joinable would end the process.
      if (report_.joinable()) report_.join();
      report_ = std::thread([this, client, uid = peer.uid, body = std::move(body)]() mutable {
        report(client, uid, std::move(body));
      });
      continue;
    }
    // "cancel\n" passes, but "cancel\nx" becomes "?" and a root peer gets "unknown".
    if (lineEnd != std::string::npos && lineEnd + 1 < received.size()) command = "?";  // one line only
    std::string answer = "unknown";
    if (!known || peer.uid != 0) {
      answer = "refused";
      HVBackupProgressLogger::progressLogger().logDaemonTrace(
          "Scripting command refused for a peer that is not root (uid " + std::to_string(known ? peer.uid : -1) + ")",
          true);
    } else if (command == "cancel" && handlers_.cancelBackupProcess) {
      handlers_.cancelBackupProcess();
      answer = "ok";
    } else if (command == "showprogress" && handlers_.showProgress) {
      handlers_.showProgress();
      answer = "ok";
    }
    answerAndClose(client, answer);
  }
}

void ScriptingEntry::report(int client, uid_t uid, std::string body) {
  const std::string answer = handlers_.errorReport(uid, body);
  // Free for the next report before this one is answered: its sender may ask again at once.
  reporting_ = false;
  answerAndClose(client, answer);
}

std::string ScriptingEntry::send(const std::string& socketPath, const std::string& command) {
  return send(socketPath, command, std::string());
}

std::string ScriptingEntry::send(const std::string& socketPath, const std::string& command, const std::string& body) {
  sockaddr_un address;
  if (!fillAddress(socketPath, address)) return {};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string line = command + "\n" + body;
    // Closing the write side afterwards gives the server its end of body, while the answer can
    // still be read. A failed connect or short send returns an empty string.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
      ::shutdown(fd, SHUT_WR);
      char buffer[64];
      ssize_t n;
      while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return platform::text::trim(answer);
}

}  // namespace legacy
