/*
 * Keeps one framed connection to a local daemon alive. attempt() reads the port file and connects,
 * onConnected() checks who owns the other end, and only then are bytes decoded and emitted as
 * messages. Failures pass through dropSocket() and then scheduleRetry(), whose timer leads back to
 * attempt(). linked_, socket_ and decoder_ are set and cleared together around a connection, so
 * handlers test them before they go on.
 */
#include "monitor/links/MonitorDaemonLink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>

#include "link/PeerCredentials.h"
#include "platform/PropertyList.h"

namespace {

// The bytes 7F 00 00 01, that is 127.0.0.1.
constexpr std::uint32_t kLoopback = 0x7F000001;
// A port file is a few lines of property list.
constexpr std::size_t kPortFileMaxBytes = 64 * 1024;

}  // namespace

// Only wires up the timers; nothing connects before start().
MonitorDaemonLink::MonitorDaemonLink(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)), retryDelay_(options_.firstRetryDelay) {
  retryTimer_.setSingleShot(true);
  connect(&retryTimer_, &QTimer::timeout, this, &MonitorDaemonLink::attempt);
  connectTimer_.setSingleShot(true);
  connect(&connectTimer_, &QTimer::timeout, this, [this] {
    dropSocket();
    scheduleRetry("connection timed out");
  });
}

// With running_ cleared and the socket silenced, no retry is set and lost() is not emitted.
MonitorDaemonLink::~MonitorDaemonLink() {
  running_ = false;
  dropSocket();
}

void MonitorDaemonLink::start() {
  running_ = true;
  retryDelay_ = options_.firstRetryDelay;
  dropSocket();
  attempt();
}

// Emits no lost(), even when the link was up; the caller knows it ended the link.
void MonitorDaemonLink::stop() {
  running_ = false;
  retryTimer_.stop();
  dropSocket();
}

MonitorDaemonLink::PortFileCheck MonitorDaemonLink::readPortFile(const std::string& path, uid_t owner) {
  PortFileCheck check;
  // Opened without following a link, then judged by what was opened.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Any failure to open ends here, including a symbolic link refused by O_NOFOLLOW.
    check.problem = "no port file";
    return check;
  }
  struct stat st {};
  std::string bytes;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    check.problem = "port file is not a regular file";
  } else if (st.st_uid != owner) {
    check.problem = "port file is not the daemon's";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    check.problem = "port file is writable by others";
  } else if (static_cast<std::size_t>(st.st_size) > kPortFileMaxBytes) {
    // Checked before the buffer is sized, so a huge file costs no memory.
    check.problem = "port file too large";
  } else {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A read may return less than asked. If the file shrank meanwhile, the loop stops and the text
    // is cut to what arrived.
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (!check.problem.empty()) return check;
  const std::optional<platform::Value> list = platform::plist::parse(bytes);
  const std::int64_t port = list ? (*list)["port"].asInt(0) : 0;
  // The range is checked on the wide integer, since narrowing first would turn 65,979 into port
  // 443. A file that does not parse gives 0 and fails here too.
  if (port <= 0 || port > 65535) {
    check.problem = "port file names no port";
    return check;
  }
  check.port = static_cast<std::uint16_t>(port);
  return check;
}

bool MonitorDaemonLink::peerBelongsTo(std::uint16_t port, std::uint16_t localPort, uid_t owner) {
  // The daemon's end of this very connection first; a connection the daemon has not accepted
  // yet has no owner in the table, and then the listening socket that will accept it speaks.
  PeerCredentials::Endpoints accepted{kLoopback, port, kLoopback, localPort};
  if (std::optional<uid_t> uid = PeerCredentials::uidOfLoopbackPeer(accepted)) return *uid == owner;
  for (std::uint32_t address : {kLoopback, 0u}) {
    PeerCredentials::Endpoints listening{address, port, 0, 0};
    if (std::optional<uid_t> uid = PeerCredentials::uidOfLoopbackPeer(listening)) return *uid == owner;
  }
  return false;
}

// The port file is read anew on each attempt, so a daemon that restarted on another port is found
// without a new start().
void MonitorDaemonLink::attempt() {
  if (!running_) return;
  ++attempts_;
  const PortFileCheck check = readPortFile(options_.portFile, options_.daemonUid);
  if (!check.port) {
    scheduleRetry(check.problem);
    return;
  }
  port_ = *check.port;
  socket_ = new QTcpSocket(this);
  connect(socket_, &QTcpSocket::connected, this, &MonitorDaemonLink::onConnected);
  connect(socket_, &QTcpSocket::readyRead, this, &MonitorDaemonLink::onReadyRead);
  connect(socket_, &QTcpSocket::disconnected, this, &MonitorDaemonLink::onDisconnected);
  connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
    // Covers failures before the connection stands. Later ones arrive through onDisconnected(),
    // and handling both would schedule two retries.
    if (!linked_ && socket_ && socket_->state() != QAbstractSocket::ConnectedState) {
      // Taken before dropSocket(), which clears socket_.
      const std::string reason = socket_->errorString().toStdString();
      dropSocket();
      scheduleRetry(reason);
    }
  });
  connectTimer_.start(options_.connectTimeout);
  socket_->connectToHost(QHostAddress(QHostAddress::LocalHost), port_);
}

void MonitorDaemonLink::scheduleRetry(const std::string& problem) {
  lastProblem_ = problem;
  if (!running_) return;
  retryTimer_.start(retryDelay_);
  // The current pause is used first and doubled for next time: 250, 500, 1000, 2000, then 4000 ms
  // with the default options.
  retryDelay_ = std::min(retryDelay_ * 2, options_.maxRetryDelay);
}

void MonitorDaemonLink::onConnected() {
  connectTimer_.stop();
  // Runs before linked_ is set, so nothing is sent to or decoded from a peer that fails the check.
  if (!peerBelongsTo(port_, socket_->localPort(), options_.daemonUid)) {
    ++refusals_;
    dropSocket();
    scheduleRetry("the port is not the daemon's");
    return;
  }
  // A new decoder per connection, so half a frame from the last one is never joined to this one's
  // bytes.
  decoder_.emplace(options_.maxBodyLength, false, false);
  linked_ = true;
  gotFrame_ = false;
  emit linked();
  // Data that came before linked_ was set was passed over by the guard in onReadyRead() and may
  // bring no further signal.
  onReadyRead();
}

void MonitorDaemonLink::onReadyRead() {
  if (!linked_ || !socket_ || !decoder_) return;
  while (socket_ && socket_->bytesAvailable() > 0) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<qint64>(socket_->bytesAvailable(), 256 * 1024));
    std::span<char> room = decoder_->space(chunk);
    const qint64 n = socket_->read(room.data(), static_cast<qint64>(std::min(chunk, room.size())));
    if (n <= 0) break;
    decoder_->commit(static_cast<std::size_t>(n));
    for (;;) {
      platform::Value message;
      const IPCMessageFrame::Decoder::Status status = decoder_->next(message);
      if (status == IPCMessageFrame::Decoder::Status::NeedMore) break;
      if (status == IPCMessageFrame::Decoder::Status::BadBody) {
        // Only the body is bad; the frame's length was usable, so the next frame starts where
        // expected.
        ++droppedBodies_;
        continue;
      }
      if (status != IPCMessageFrame::Decoder::Status::Frame) {
        // A length past the cap: this stream cannot be trusted any further.
        dropSocket();
        // Emitted after the socket is dropped, so a slot already sees isLinked() as false.
        emit lost();
        scheduleRetry("frame too large");
        return;
      }
      if (!gotFrame_) {
        // A link that carries frames counts as good: the next loss starts from a short pause.
        gotFrame_ = true;
        // Connecting alone does not reset the pause, so a daemon that accepts and hangs up at once
        // is still retried ever more slowly.
        retryDelay_ = options_.firstRetryDelay;
      }
      emit received(message);
      // A slot may have called stop(), which destroys the decoder this loop is using.
      if (!socket_ || !linked_) return;
    }
  }
}

void MonitorDaemonLink::onDisconnected() {
  // Saved first because dropSocket() clears it; lost() is emitted only if linked() was.
  const bool wasLinked = linked_;
  dropSocket();
  if (wasLinked) emit lost();
  scheduleRetry("disconnected");
}

void MonitorDaemonLink::dropSocket() {
  connectTimer_.stop();
  linked_ = false;
  decoder_.reset();
  if (socket_) {
    QTcpSocket* s = socket_;
    socket_ = nullptr;
    // Must come before abort(), which can emit disconnected at once and would bring a second retry
    // through onDisconnected().
    s->disconnect(this);
    s->abort();
    // Deleted later because this may run inside one of the socket's own signals.
    s->deleteLater();
  }
}

bool MonitorDaemonLink::send(const platform::Value& message) {
  if (!linked_ || !socket_) return false;
  const std::string frame = IPCMessageFrame::encode(message);
  if (frame.empty()) return false;
  // True means the socket took the whole frame for sending, not that the daemon has received it.
  return socket_->write(frame.data(), static_cast<qint64>(frame.size())) == static_cast<qint64>(frame.size());
}
