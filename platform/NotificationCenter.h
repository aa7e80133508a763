#pragma once
// Notifications between the programs of one account (the desktop application, the monitor, the
// sync program): a name, an object and a dictionary, posted to every observer of the account.
// Each observer binds a datagram socket in the account's notification folder under its run
// folder ($XDG_RUNTIME_DIR, or /run/user/<uid>); an account with neither (a su or ssh session, a
// container) uses its private folder below the daemon's root-owned shared folder, which the daemon
// makes for it. A post sends one datagram to every socket in each of the account's folders.
// A folder is the account's alone (0700), and an observer takes a notification only from its
// own user id or root (the kernel's credentials of the datagram), so no other account can post.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace platform::notify {

struct Notification {
  std::string name;
  Value object;    // null, or a string as the posters send
  Value userInfo;  // null, or a dictionary
};

// A datagram holds at most this much (a post of more is refused).
constexpr std::size_t kMaxNotificationBytes = 64 * 1024;

// The notification folder of the account `uid`: $XDG_RUNTIME_DIR/plomar-notifications for the
// calling account when that is set and is its own folder; else /run/user/<uid>/plomar-notifications
// when /run/user/<uid> is a real folder of the account's; else <shared folder>/<uid>.
std::string folderForAccount(uid_t uid);

// The root-owned folder that holds the folders of accounts without a run folder (shipped as
// "/run/plomar/notifications"; each program sets it from its key table before its first post).
void setSharedFolder(const std::string& folder);
std::string sharedFolder();
// Root only: makes <shared folder>/<uid> for the account (the shared folder 0755 root's when
// missing), the account's own and 0700, following no link; something else in its place is
// replaced. False with a reason when it cannot be had.
bool prepareAccountFolder(uid_t uid, gid_t gid, std::string* error = nullptr);
// Where the accounts' run folders lie ("/run/user"); empty: back to it.
void setUserRunRootForTesting(const std::string& root);

// Posts to every observer of the account `uid` (the caller's own by default); the number of
// observers it reached. A socket nobody listens on any more is removed.
int post(const Notification& notification, std::optional<uid_t> account = std::nullopt);

// One process per account: the lock `name` in the account's notification folder, held until
// releaseInstance() or the process ends. Taken: another process of the account holds it.
// Unavailable: no usable folder (the caller then runs unguarded).
enum class Claim { Ours, Taken, Unavailable };
Claim claimInstance(const std::string& name);
void releaseInstance(const std::string& name);

class Observer {
 public:
  // Binds an observer socket named `role`-<pid> in the caller's folder (made 0700 when missing;
  // refused when it is a link or another user's). Null with a reason on failure.
  static std::unique_ptr<Observer> open(const std::string& role, std::string* error = nullptr);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  // Non-blocking; wait for it to become readable (poll, QSocketNotifier).
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The next waiting notification; nullopt when none is waiting. Datagrams from another user,
  // or that are not a notification, are dropped and counted.
  std::optional<Notification> receive();
  int dropped() const { return dropped_; }

 private:
  Observer(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  int dropped_ = 0;
};

}  // namespace platform::notify
