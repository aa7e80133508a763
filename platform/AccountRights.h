#pragma once
// What a local account may do with files, asked of the kernel with the account's own credentials.
// The daemon is root; where it reads or writes an account's files for that account (the backup-set
// walk, the move of restored items into place), it checks with these, so it never reaches what
// the account itself could not.
//
// A check runs on the calling thread with the thread's file-system identity switched to the
// account for the length of the check: its fsuid and fsgid (which also drops root's file
// capabilities from the thread) and its supplementary groups. These are the thread's own
// credentials: other threads of the daemon keep root's rights throughout, and the calling thread
// has them back before the check returns. The kernel then decides as it does for the account
// itself, ACLs included. A check never follows a link in its last component.
//
// A process that is not root cannot take another identity: its checks use its own rights.
// Safe from any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct AccountRights {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  bool isRoot() const { return uid == 0; }
};

// The account's ids: its passwd entry and group list; with a test home root (the account's home is
// not its passwd home), the owner of its home folder and that uid's groups. None when the account
// is unknown: who asks with no account may read and write nothing.
std::optional<AccountRights> accountRightsOf(const std::string& account);
// The rights of whoever owns `home` (its passwd entry's groups when it has one). None when the
// home cannot be read.
std::optional<AccountRights> accountRightsOfHomeOwner(const std::string& home);

// Switches the calling thread to the account's file-system identity until it is destroyed. Only
// the checks below belong inside it: root's own work (logs, databases) must not run there, and
// no thread may be started there (a new thread inherits the identity).
class ActingAsAccount {
 public:
  explicit ActingAsAccount(const AccountRights& rights);
  ~ActingAsAccount();
  ActingAsAccount(const ActingAsAccount&) = delete;
  ActingAsAccount& operator=(const ActingAsAccount&) = delete;
  // False when the switch failed: then every check inside must be taken as refused.
  bool active() const { return ok_; }

 private:
  bool switched_ = false;
  bool ok_ = true;
  std::vector<gid_t> savedGroups_;
  uid_t savedUid_ = 0;
  gid_t savedGid_ = 0;
};

// `mode`: R_OK, W_OK, X_OK or'ed. Whether the account may reach `name` relative to the folder
// `dirFd` (AT_FDCWD: a path from the current folder; an empty name: the folder `dirFd` itself, and
// with AT_FDCWD nothing) and use it so. Must be called inside an
// ActingAsAccount scope (to check many items with one switch), or use the form below.
bool accountMayAccessHere(int dirFd, const char* name, int mode);
bool accountMayAccess(const AccountRights& rights, int dirFd, const char* name, int mode);

// The folder at `path` as the account's own lookup reaches it, a link in its last component not
// followed: a descriptor (O_PATH) for *at calls and the checks above, or -1.
int openFolderAsAccount(const AccountRights& rights, const std::string& path);

// Whether the account may replace or remove the entry `name` of the folder `dirFd` itself (write
// and search on the folder, and the sticky-folder rule: in a sticky folder only the owner of the
// entry or of the folder may). Checked as the account for the folder, from the folder's and the
// entry's owners for the sticky rule.
bool accountMayReplaceEntry(const AccountRights& rights, int dirFd, const char* name);

}  // namespace platform
