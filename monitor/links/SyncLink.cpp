/*
 * Runs a two-way message link over Unix sockets, with receiving and sending kept apart. Incoming
 * connections are taken on the Qt event loop, checked for the peer's uid, cut into frames and
 * handed to the delegate. Outgoing messages become frames in a queue guarded by a mutex, and one
 * thread, started by the first message, connects to the peer and writes them in order.
 * setupConnection has to run first, since it stores the two names that sending uses. A message
 * that cannot be delivered is dropped, not retried.
 */
#include "monitor/links/SyncLink.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QVariant>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/utility/HVUtility.h"
#include "logging/HVLogger.h"
#include "platform/Json.h"
#include "platform/NotificationCenter.h"
#include "platform/Text.h"

using platform::Value;

namespace {

std::string loginName() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  return {};
}

// Joins the parts without a separator: prefix "SyncMD", machine "m1" and login "user1" give
// "SyncMDm1user1". The result becomes a file name in socketPath, so a name unfit as a path
// component yields "" here.
std::string linkName(const char* prefix) {
  const std::optional<std::string> machine = HVUtility::machineIDForRemoteMange();
  const std::string user = loginName();
  if (!machine || machine->empty() || user.empty()) return {};
  const std::string name = prefix + *machine + user;
  return platform::text::isSafePathComponent(name) ? name : std::string();
}

// The kernel supplies these credentials, so the peer cannot choose the uid compared here. A
// negative descriptor or a failed getsockopt counts as another user.
bool samePeerUid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 && cred.uid == ::geteuid();
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where SIGPIPE would by default end the
    // process. send may take only part of the bytes, so the loop goes on from done.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The send timeout set on the socket also lands here as a negative result, so a peer that
    // stops reading cannot hold the sender thread for good.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

MessageSendingModule::MessageSendingModule() = default;

MessageSendingModule::~MessageSendingModule() {
  if (localPort_) {
    const std::string path = localPort_->fullServerName().toStdString();
    localPort_->close();
    // Only its own socket: a newer module may listen under the same name by now.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_ino == socketInode_) ::unlink(path.c_str());
  }
  {
    // The flag changes under the mutex so that the sender cannot miss the wake-up between testing
    // its condition and going to sleep. The join comes after the lock is released, because the
    // thread needs the mutex to empty the queue.
    std::lock_guard lock(mutex_);
    shouldKeepRunning_ = false;
  }
  wake_.notify_all();
  if (senderThread_.joinable()) senderThread_.join();
}

std::string MessageSendingModule::monitorName() { return linkName("SyncMD"); }
std::string MessageSendingModule::peerName() { return linkName("SyncDM"); }

std::string MessageSendingModule::socketPath(const std::string& name) {
  if (!platform::text::isSafePathComponent(name)) return {};
  // Only a folder that is the user's own and closed to others.
  const auto sound = [](const std::string& folder) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder is refused. The group
    // and other bits must be zero: 0700 passes, while 0750 leaves 050 and fails.
    return folder.size() > 1 && folder[0] == '/' && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  };
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder = runtime ? runtime : "";
  // Without a runtime folder (a su or ssh session, a container) the account's notification folder
  // serves, which the sync program finds by the same rule.
  if (!sound(folder)) folder = platform::notify::folderForAccount(::geteuid());
  if (!sound(folder)) return {};
  std::string path = folder + "/" + name;
  // sun_path must also hold the terminating zero: with an array of 108 bytes, 107 characters fit
  // and 108 are refused. sendMessageInternal relies on this when it copies size() + 1 bytes.
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return {};
  return path;
}

std::optional<std::string> MessageSendingModule::encode(const Value& message) {
  const std::string body = platform::json::serialize(message);
  if (body.size() > kMaxMessageBytes) return std::nullopt;
  std::string frame(4, '\0');
  // Highest byte first: a body of 300 bytes (0x012c) gives 00 00 01 2c.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * (3 - i))) & 0xff);
  return frame + body;
}

bool MessageSendingModule::setupConnection(const std::string& local, const std::string& remote) {
  // Both names are kept before anything can fail, because sending needs them even when listening
  // does not succeed.
  localhost_ = local;
  remotehost_ = remote;
  const std::string path = socketPath(local);
  if (path.empty()) return false;
  // A socket left by an earlier monitor of this user is replaced; anything else keeps its place.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return false;
    ::unlink(path.c_str());
  }
  auto server = std::make_unique<QLocalServer>();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(QString::fromStdString(path))) {
    HVLogger::logMonitorTrace("Sync link: cannot listen as " + local);
    return false;
  }
  ::chmod(path.c_str(), 0600);
  if (::lstat(path.c_str(), &st) == 0) socketInode_ = st.st_ino;
  connect(server.get(), &QLocalServer::newConnection, this, &MessageSendingModule::acceptPeer);
  localPort_ = std::move(server);
  return true;
}

bool MessageSendingModule::listening() const { return localPort_ && localPort_->isListening(); }

void MessageSendingModule::acceptPeer() {
  while (QLocalSocket* socket = localPort_->nextPendingConnection()) {
    if (!samePeerUid(static_cast<int>(socket->socketDescriptor()))) {
      ++refusedPeers_;
      HVLogger::logMonitorTrace("Sync link: refused a peer of another user");
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readPeer(socket); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Bytes may have arrived before readyRead was connected, and no signal need follow for them,
    // so the socket is read once directly.
    readPeer(socket);
  }
}

void MessageSendingModule::readPeer(QLocalSocket* socket) {
  // The unfinished rest of a frame is stored on the socket itself, so each connection has its own
  // and it goes away with the socket.
  QByteArray buffer = socket->property("pending").toByteArray();
  buffer += socket->readAll();
  while (buffer.size() >= 4) {
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(buffer[i]);
    // Tested before the body is awaited, so an announced size over the limit cannot make the
    // buffer grow towards it.
    if (length > kMaxMessageBytes) {
      socket->abort();
      return;
    }
    if (static_cast<std::size_t>(buffer.size()) < 4 + length) break;
    const std::optional<Value> message = platform::json::parse(std::string_view(buffer.constData() + 4, length));
    buffer.remove(0, static_cast<qsizetype>(4 + length));
    // The frame has already left the buffer, so a malformed message costs only itself and the loop
    // goes on with the next one. Only the first two entries are checked, not the two names.
    if (!message || !message->isArray() || message->size() < 2 || !message->at(0).isString() || !message->at(1).isString()) {
      continue;
    }
    if (delegate_) delegate_(*message);
  }
  socket->setProperty("pending", buffer);
}

void MessageSendingModule::sendIPCMessage(const std::string& text, int number) {
  const std::optional<std::string> frame =
      encode(Value::array({Value(text), Value(std::to_string(number)), Value(localhost_), Value(remotehost_)}));
  if (!frame) return;
  std::lock_guard lock(mutex_);
  // With 256 frames waiting, a further message is dropped, so the caller is not held up by a slow
  // peer.
  if (!shouldKeepRunning_ || queue_.size() >= kMaxQueued) return;
  queue_.push_back(*frame);
  if (!senderThread_.joinable()) senderThread_ = std::thread([this] { startSender(); });
  wake_.notify_one();
}

void MessageSendingModule::startSender() {
  for (;;) {
    std::string frame;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !queue_.empty() || !shouldKeepRunning_; });
      // The wait ends on a frame or on the stop flag, so an empty queue here means stop. Frames
      // still queued at teardown are therefore sent first.
      if (queue_.empty()) break;
      frame = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs without the mutex, so sendIPCMessage can go on queueing during a slow connect or send.
    sendMessageInternal(frame);
  }
  if (remoteFd_ >= 0) ::close(remoteFd_);
  remoteFd_ = -1;
}

void MessageSendingModule::sendMessageInternal(const std::string& frame) {
  if (remoteFd_ < 0) {
    const std::string path = socketPath(remotehost_);
    if (path.empty()) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    const timeval timeout{kTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Nothing is sent to a listener of another user, whoever made the name.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || !samePeerUid(fd)) {
      ::close(fd);
      return;  // dropped: the peer is not there (or not ours)
    }
    remoteFd_ = fd;
  }
  if (!writeAll(remoteFd_, frame)) {
    // The next send connects afresh; this one is not repeated.
    ::close(remoteFd_);
    remoteFd_ = -1;
  }
}
