#include "platform/NotificationCenter.h"

#include <dirent.h>
#include <sys/file.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/Json.h"

namespace platform::notify {

namespace {

constexpr const char* kFolderName = "plomar-notifications";

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

// The folder as it must be: a real folder of `uid`'s, 0700.
bool folderIsSound(const std::string& folder, uid_t uid) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

// The caller's folder, made when missing; false when it is not (or cannot be made) its own.
bool ensureOwnFolder(const std::string& folder, std::string* why) {
  const uid_t uid = ::geteuid();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (why) *why = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  if (folderIsSound(folder, uid)) return true;
  struct stat st {};
  // Our own folder with a looser mode is tightened; anything else is not used.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) ::chmod(folder.c_str(), 0700);
  if (folderIsSound(folder, uid)) return true;
  if (why) *why = folder + " is not this account's own folder";
  return false;
}

std::mutex& locksMutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, int>& locks() {
  static std::map<std::string, int> held;
  return held;
}

std::optional<Notification> decode(const std::string& bytes) {
  const std::optional<Value> v = json::parse(bytes);
  if (!v || !v->isDictionary() || !(*v)["name"].isString() || (*v)["name"].asString().empty()) return std::nullopt;
  Notification n;
  n.name = (*v)["name"].asString();
  if (v->contains("object")) n.object = (*v)["object"];
  if (v->contains("userInfo") && (*v)["userInfo"].isDictionary()) n.userInfo = (*v)["userInfo"];
  return n;
}

}  // namespace

std::string folderForAccount(uid_t uid) {
  if (uid == ::geteuid()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // Another account's run folder (an environment inherited across a change of user) is not ours.
    if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
      return std::string(runtime) + "/" + kFolderName;
  }
  return "/run/user/" + std::to_string(uid) + "/" + kFolderName;
}

int post(const Notification& notification, std::optional<uid_t> account) {
  if (notification.name.empty()) return 0;
  const uid_t uid = account.value_or(::geteuid());
  const std::string folder = folderForAccount(uid);
  if (!folderIsSound(folder, uid)) return 0;
  Value body = Value::dictionary({{"name", notification.name}});
  if (!notification.object.isNull()) body.set("object", notification.object);
  if (!notification.userInfo.isNull()) body.set("userInfo", notification.userInfo);
  const std::string bytes = json::serialize(body);
  if (bytes.size() > kMaxNotificationBytes) return 0;

  std::vector<std::string> sockets;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) sockets.push_back(folder + "/" + name);
    }
    ::closedir(dir);
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int reached = 0;
  for (const std::string& path : sockets) {
    sockaddr_un address;
    if (!fillAddress(path, address)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid) continue;
    const ssize_t sent = ::sendto(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (sent == static_cast<ssize_t>(bytes.size())) ++reached;
    else if (sent < 0 && errno == ECONNREFUSED) ::unlink(path.c_str());  // its observer has gone
  }
  ::close(fd);
  return reached;
}

std::unique_ptr<Observer> Observer::open(const std::string& role, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<Observer> {
    if (error) *error = why;
    return nullptr;
  };
  const std::string folder = folderForAccount(::geteuid());
  std::string why;
  if (!ensureOwnFolder(folder, &why)) return fail(why);
  const std::string path = folder + "/" + role + "-" + std::to_string(::getpid()) + ".sock";
  sockaddr_un address;
  if (!fillAddress(path, address)) return fail("the path is too long: " + path);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  ::unlink(path.c_str());  // a socket left by an earlier process of this pid
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail("bind " + path + ": " + why);
  }
  return std::unique_ptr<Observer>(new Observer(fd, path));
}

Claim claimInstance(const std::string& name) {
  const std::string folder = folderForAccount(::geteuid());
  if (!ensureOwnFolder(folder, nullptr)) return Claim::Unavailable;
  std::lock_guard lock(locksMutex());
  if (locks().count(name)) return Claim::Ours;
  const std::string path = folder + "/" + name + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Claim::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? Claim::Taken : Claim::Unavailable;
  }
  locks()[name] = fd;
  return Claim::Ours;
}

void releaseInstance(const std::string& name) {
  std::lock_guard lock(locksMutex());
  auto it = locks().find(name);
  if (it == locks().end()) return;
  ::close(it->second);
  locks().erase(it);
}

Observer::~Observer() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<Notification> Observer::receive() {
  std::string buffer(kMaxNotificationBytes + 1, '\0');
  for (;;) {
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    std::optional<uid_t> sender;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred;
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        sender = cred.uid;
      }
    }
    const bool ours = sender && (*sender == ::geteuid() || *sender == 0);
    if (!ours || (m.msg_flags & MSG_TRUNC) || static_cast<std::size_t>(n) > kMaxNotificationBytes) {
      ++dropped_;
      continue;
    }
    std::optional<Notification> got = decode(buffer.substr(0, static_cast<std::size_t>(n)));
    if (!got) {
      ++dropped_;
      continue;
    }
    return got;
  }
}

}  // namespace platform::notify
