/*
 * Carries small named notifications between processes of one account over Unix datagram sockets,
 * and keeps an instance lock per name. A post turns the notification into JSON, walks the
 * account's candidate folders and sends the bytes to the sockets found there; an observer binds
 * its socket in the first candidate folder, checks the kernel's credentials on arrival and only
 * then decodes. Folder settings and held locks are process-wide, each guarded by its own mutex. An
 * account without a run folder can observe or claim a lock only after root has called
 * prepareAccountFolder for it.
 */
#include "platform/NotificationCenter.h"

#include <dirent.h>
#include <sys/file.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace platform::notify {

namespace {

constexpr const char* kFolderName = "plomar-notifications";
constexpr const char* kDefaultSharedFolder = "/run/plomar/notifications";
constexpr const char* kDefaultUserRunRoot = "/run/user";

std::mutex& rootsMutex() {
  static std::mutex m;
  return m;
}
std::string& sharedFolderSetting() {
  static std::string folder = kDefaultSharedFolder;
  return folder;
}
std::string& userRunRootSetting() {
  static std::string root = kDefaultUserRunRoot;
  return root;
}
// Returns a copy, so callers build paths without holding the mutex, which is not recursive and
// which sharedFolder() takes as well.
std::string userRunRoot() {
  std::lock_guard lock(rootsMutex());
  return userRunRootSetting();
}

bool fillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The path needs room for its closing zero, which the memset supplies. With Linux's 108-byte
  // sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  return true;
}

// Only group and other bits are tested: 0700 passes, while 0750 leaves 050 under the mask and
// fails.
bool soundStat(const struct stat& st, uid_t uid) { return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0; }

// The folder as it must be: a real folder of `uid`'s, 0700.
bool folderIsSound(const std::string& folder, uid_t uid) {
  struct stat st {};
  // lstat, so a link fails as "not a folder" even when it leads to a sound one.
  return ::lstat(folder.c_str(), &st) == 0 && soundStat(st, uid);
}

// A folder nobody but root can change: root's, a real folder, no group or other write.
bool rootsAlone(int fd) {
  struct stat st {};
  // Others may read but not write: 0755 passes, 0775 leaves 020 and fails.
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// A run folder of the account's own: a real folder it owns.
bool accountsRunFolder(const std::string& folder, uid_t uid) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

// The shared folder opened, when root alone can change it and each folder above it.
fileio::UniqueFd openSharedFolder() {
  fileio::UniqueFd fd = safefile::openFolder(sharedFolder());
  if (!fd.valid() || !rootsAlone(fd.get())) return fileio::UniqueFd();
  return fd;
}

std::string sharedFolderOf(uid_t uid) { return sharedFolder() + "/" + std::to_string(uid); }

// The account's folders a post goes to, in the order an observer looks for its own.
std::vector<std::string> candidateFolders(uid_t uid) {
  std::vector<std::string> folders;
  // The environment describes this process, so it says something only about the caller's own
  // account.
  if (uid == ::geteuid()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // Another account's run folder (an environment inherited across a change of user) is not ours.
    if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid)
      folders.push_back(std::string(runtime) + "/" + kFolderName);
  }
  const std::string run = userRunRoot() + "/" + std::to_string(uid);
  if (accountsRunFolder(run, uid)) folders.push_back(run + "/" + kFolderName);
  // Added without any check, so the list is never empty and folderForAccount can take its front.
  folders.push_back(sharedFolderOf(uid));
  return folders;
}

// The account's folder opened (no link followed at its end), when it is its own and closed to others.
fileio::UniqueFd openAccountFolder(const std::string& folder, uid_t uid) {
  fileio::UniqueFd fd;
  if (folder == sharedFolderOf(uid)) {
    // The account's entry is opened relative to the checked descriptor, so the shared folder that
    // was checked is also the one used.
    const fileio::UniqueFd shared = openSharedFolder();
    if (shared.valid())
      fd = fileio::UniqueFd(::openat(shared.get(), std::to_string(uid).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  } else {
    fd = fileio::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so renaming the folder afterwards
  // changes nothing for the caller.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !soundStat(st, uid)) return fileio::UniqueFd();
  return fd;
}

// The caller's folder, made when missing; false when it is not (or cannot be made) its own. The
// shared folder's is the daemon's to make: it is only checked.
bool ensureOwnFolder(const std::string& folder, std::string* why) {
  const uid_t uid = ::geteuid();
  if (folder == sharedFolderOf(uid)) {
    if (openAccountFolder(folder, uid).valid()) return true;
    if (why) *why = folder + " is missing or not this account's own folder (the daemon makes it)";
    return false;
  }
  // EEXIST is not a failure here: whatever already lies there goes through the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (why) *why = "cannot make " + folder + ": " + std::strerror(errno);
    return false;
  }
  if (folderIsSound(folder, uid)) return true;
  struct stat st {};
  // Our own folder with a looser mode is tightened; anything else is not used.
  if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) ::chmod(folder.c_str(), 0700);
  // The result of the chmod is not looked at; this second check decides.
  if (folderIsSound(folder, uid)) return true;
  if (why) *why = folder + " is not this account's own folder";
  return false;
}

std::mutex& locksMutex() {
  static std::mutex m;
  return m;
}
// Maps a claimed name to the open descriptor that carries its flock. The descriptor has to stay
// open as long as the claim, and locksMutex() must be held for any access.
std::map<std::string, int>& locks() {
  static std::map<std::string, int> held;
  return held;
}

std::optional<Notification> decode(const std::string& bytes) {
  const std::optional<Value> v = json::parse(bytes);
  // Without a non-empty string name the whole message is refused, whereas a userInfo that is not a
  // dictionary is merely left out: {"name":"x","userInfo":3} decodes to x alone.
  if (!v || !v->isDictionary() || !(*v)["name"].isString() || (*v)["name"].asString().empty()) return std::nullopt;
  Notification n;
  n.name = (*v)["name"].asString();
  if (v->contains("object")) n.object = (*v)["object"];
  if (v->contains("userInfo") && (*v)["userInfo"].isDictionary()) n.userInfo = (*v)["userInfo"];
  return n;
}

// Sends `bytes` to every observer socket in the opened folder. Each socket is opened by itself
// (O_PATH, no link followed) and reached through that descriptor, so a name the account swaps
// for a link between the check and the send never steers the datagram elsewhere.
int postInto(int folderFd, uid_t uid, const std::string& bytes, int sender) {
  // Names are gathered before anything is sent, so that removing a dead socket below does not
  // alter the folder while it is being read.
  std::vector<std::string> names;
  // closedir closes the descriptor given to fdopendir, so a duplicate is handed over and folderFd
  // stays usable for openat. The two share one read position, so folderFd must be freshly opened
  // or the listing would start where an earlier one ended.
  const int listing = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      // Something must stand before the suffix: "monitor-1.sock" is taken, ".sock" is not.
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0) names.push_back(name);
    }
    ::closedir(dir);
  } else if (listing >= 0) {
    ::close(listing);
  }
  int reached = 0;
  for (const std::string& name : names) {
    const fileio::UniqueFd socketFd(::openat(folderFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!socketFd.valid() || ::fstat(socketFd.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid) continue;
    sockaddr_un address;
    // The /proc path leads to the very socket just checked. It is also short, so a long folder
    // name cannot overflow sun_path here.
    if (!fillAddress("/proc/self/fd/" + std::to_string(socketFd.get()), address)) continue;
    // MSG_DONTWAIT keeps an observer with a full queue from blocking the poster; that observer
    // misses the notification and is not counted.
    const ssize_t sent = ::sendto(sender, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Only a refused connection removes the file. A full queue gives another errno, and its socket
    // stays.
    if (sent == static_cast<ssize_t>(bytes.size())) ++reached;
    else if (sent < 0 && errno == ECONNREFUSED) ::unlinkat(folderFd, name.c_str(), 0);  // its observer has gone
  }
  return reached;
}

}  // namespace

void setSharedFolder(const std::string& folder) {
  std::lock_guard lock(rootsMutex());
  // A relative path counts as unset, like an empty one, and brings the default back.
  sharedFolderSetting() = !folder.empty() && folder[0] == '/' ? folder : kDefaultSharedFolder;
}

std::string sharedFolder() {
  std::lock_guard lock(rootsMutex());
  return sharedFolderSetting();
}

void setUserRunRootForTesting(const std::string& root) {
  std::lock_guard lock(rootsMutex());
  userRunRootSetting() = root.empty() ? kDefaultUserRunRoot : root;
}

// Worked out anew on each call, so a run folder that appears or goes moves the answer, while an
// open observer keeps the path it was bound at.
std::string folderForAccount(uid_t uid) { return candidateFolders(uid).front(); }

bool prepareAccountFolder(uid_t uid, gid_t gid, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (::geteuid() != 0) return fail("only root makes the shared notification folders");
  const std::string shared = sharedFolder();
  const std::string parent = text::deletingLastPathComponent(shared);
  const std::string leaf = text::lastPathComponent(shared);
  // The folder above the shared one must already exist; just the last component is made here.
  const fileio::UniqueFd parentFd = safefile::openFolder(parent.empty() ? "/" : parent);
  if (!parentFd.valid() || !rootsAlone(parentFd.get())) return fail(parent + " is missing or not root's alone");
  const fileio::UniqueFd sharedFd = safefile::makeOwnFoldersBelow(parentFd.get(), {leaf}, 0755);
  if (!sharedFd.valid() || !rootsAlone(sharedFd.get())) return fail(shared + " is not root's alone");
  const std::string name = std::to_string(uid);
  struct stat st {};
  // Only root writes here: anything but a folder in the account's place is not the account's.
  if (::fstatat(sharedFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      ::unlinkat(sharedFd.get(), name.c_str(), 0) != 0)
    return fail("cannot remove what lies at " + shared + "/" + name);
  // An existing folder is accepted, which lets the call be repeated for the same account.
  if (::mkdirat(sharedFd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot make " + shared + "/" + name + ": " + std::strerror(errno));
  const fileio::UniqueFd fd(::openat(sharedFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return fail("cannot open " + shared + "/" + name);
  if (st.st_uid != uid) {
    // Made just now (root's, so empty): the account's from now on.
    if (st.st_uid != 0) return fail(shared + "/" + name + " belongs to another account");
    if (::fchown(fd.get(), uid, gid) != 0) return fail("cannot hand " + shared + "/" + name + " to the account");
  }
  // The mask takes in the special bits too, so 01700 is also reset to 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return fail("cannot close " + shared + "/" + name);
  return true;
}

int post(const Notification& notification, std::optional<uid_t> account) {
  if (notification.name.empty()) return 0;
  const uid_t uid = account.value_or(::geteuid());
  Value body = Value::dictionary({{"name", notification.name}});
  if (!notification.object.isNull()) body.set("object", notification.object);
  if (!notification.userInfo.isNull()) body.set("userInfo", notification.userInfo);
  const std::string bytes = json::serialize(body);
  // The limit applies to the serialized JSON, not to the fields: an object of 65536 characters is
  // already over it.
  if (bytes.size() > kMaxNotificationBytes) return 0;

  const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) return 0;
  int reached = 0;
  std::vector<std::pair<dev_t, ino_t>> seen;  // one folder named two ways is posted into once
  for (const std::string& folder : candidateFolders(uid)) {
    const fileio::UniqueFd fd = openAccountFolder(folder, uid);
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) continue;
    // With XDG_RUNTIME_DIR set to /run/user/1000, user 1000's first two candidates are one folder;
    // without this test its observers would get the notification twice.
    if (std::find(seen.begin(), seen.end(), std::pair{st.st_dev, st.st_ino}) != seen.end()) continue;
    seen.emplace_back(st.st_dev, st.st_ino);
    reached += postInto(fd.get(), uid, bytes, sender);
  }
  ::close(sender);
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
  // The process id keeps processes apart, but a role serves one observer per process, since a
  // second open would replace the first one's socket file.
  const std::string path = folder + "/" + role + "-" + std::to_string(::getpid()) + ".sock";
  sockaddr_un address;
  if (!fillAddress(path, address)) return fail("the path is too long: " + path);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // Credentials are asked for before the bind, because receive() drops a datagram that carries
  // none.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  ::unlink(path.c_str());  // a socket left by an earlier process of this pid
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, as close may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return fail("bind " + path + ": " + why);
  }
  return std::unique_ptr<Observer>(new Observer(fd, path));
}

Claim claimInstance(const std::string& name) {
  const std::string folder = folderForAccount(::geteuid());
  if (!ensureOwnFolder(folder, nullptr)) return Claim::Unavailable;
  // Held across the lookup, the open and the flock, so two threads claiming one name cannot both
  // reach the file.
  std::lock_guard lock(locksMutex());
  // Claims are not counted: after two claims, one release lets the lock go.
  if (locks().count(name)) return Claim::Ours;
  const std::string path = folder + "/" + name + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Claim::Unavailable;
  // The flock is the claim, not the file's existence, so a lock file left by an ended process does
  // not stand in the way.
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
  // Closing gives up this process's copy only; a forked child that still has the descriptor open
  // keeps the flock alive.
  auto it = locks().find(name);
  if (it == locks().end()) return;
  ::close(it->second);
  locks().erase(it);
}

Observer::~Observer() {
  if (fd_ >= 0) ::close(fd_);
  // A poster that got in after the close may have removed the name already; this unlink then fails
  // without effect.
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<Notification> Observer::receive() {
  // One byte above the limit, so an oversized datagram shows itself by its length.
  std::string buffer(kMaxNotificationBytes + 1, '\0');
  for (;;) {
    iovec io{buffer.data(), buffer.size()};
    // Aligned because the CMSG macros read cmsghdr structures in place.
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
      // Goes on to the next datagram, so a refused one does not hide a good one behind it. A
      // readable socket can therefore still give nullopt.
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
