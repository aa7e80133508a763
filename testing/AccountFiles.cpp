/*
 * Makes folders, files and links in a home from a forked child that first takes on the owner's
 * ids. The helpers at the end build a one-step list for runAsAccount, which checks and expands the
 * steps before the fork, then waits for the child. Only the exit code comes back: 0 for success,
 * 120 for a failed change of ids, otherwise the failing step's position counted from 1.
 */
#include "testing/AccountFiles.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/PropertyList.h"

namespace plomartest {

namespace {

// Stands in for uid and gid when a lookup fails. It must not be 0, because runAsAccount keeps
// root's rights for uid 0.
constexpr uid_t kNoRights = 65534;

// What the child does, prepared whole in the parent: after fork the child only makes system calls
// (another thread of the test may have held the allocator's lock when it forked).
struct Prepared {
  std::vector<std::string> folders;  // every prefix to make, in order
  std::string file;                  // "" for a folder step
  std::string bytes;
  bool link = false;                 // the file is a link naming `bytes`
  unsigned folderMode = 0755, fileMode = 0600;
  bool lastFolderMode = false;  // the step's own folder takes folderMode exactly
};

// The search starts at index 1 so the leading slash gives no empty prefix: "/a/b/c" yields "/a",
// "/a/b" and "/a/b/c", parents first, as mkdir needs them.
std::vector<std::string> prefixesOf(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    out.push_back(path.substr(0, at));
  out.push_back(path);
  return out;
}

// write may take only part of the bytes, so the loop goes on from `done`. Empty content succeeds
// without a call, leaving an empty file.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Stops at the first step that fails and returns its index plus one, keeping 0 free for success.
// What earlier steps made stays in place.
int runPrepared(const std::vector<Prepared>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Prepared& s = steps[i];
    for (const std::string& folder : s.folders)
      if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return static_cast<int>(i) + 1;
    // mkdir leaves an existing folder's mode alone, so this chmod is what gives the last folder
    // the requested mode, say 0700. Its parents are not touched.
    if (s.lastFolderMode && !s.folders.empty() && ::chmod(s.folders.back().c_str(), s.folderMode) != 0)
      return static_cast<int>(i) + 1;
    if (s.file.empty()) continue;
    if (s.link) {
      if (::symlink(s.bytes.c_str(), s.file.c_str()) != 0) return static_cast<int>(i) + 1;
      continue;
    }
    const int fd = ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, s.fileMode);
    if (fd < 0) return static_cast<int>(i) + 1;
    // open applies the mode only to a new file and cuts it by the umask, so 0666 would come out as
    // 0644. fchmod sets it exactly, for an existing file too.
    const bool ok = writeAll(fd, s.bytes) && ::fchmod(fd, s.fileMode) == 0;
    ::close(fd);
    if (!ok) return static_cast<int>(i) + 1;
  }
  return 0;
}

}  // namespace

AccountIds ownerOfHome(const std::string& home) {
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) return {kNoRights, kNoRights};
  return {st.st_uid, st.st_gid};
}

AccountIds idsForAccountName(const std::string& account) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwnam_r also returns 0 when there is no such account and only leaves `found` null, so both
  // are tested.
  if (::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) return {pw.pw_uid, pw.pw_gid};
  return {kNoRights, kNoRights};
}

bool runAsAccount(const AccountIds& who, const std::vector<AccountStep>& steps, std::string* error) {
  std::vector<Prepared> prepared;
  for (const AccountStep& step : steps) {
    // One relative path refuses the whole list before the fork, so nothing has been made yet.
    if (step.path.empty() || step.path.front() != '/') {
      if (error) *error = "not an absolute path: " + step.path;
      return false;
    }
    Prepared p;
    if (step.kind == AccountStep::Kind::Folders) {
      p.folders = prefixesOf(step.path);
      if (step.mode != 0) {
        p.folderMode = step.mode;
        p.lastFolderMode = true;
      }
    } else {
      p.folders = prefixesOf(step.path);
      // The last prefix is the file itself; dropping it leaves just the folders above it.
      p.folders.pop_back();
      p.file = step.path;
      p.bytes = step.bytes;
      p.link = step.kind == AccountStep::Kind::Link;
      if (step.mode != 0) p.fileMode = step.mode;
    }
    prepared.push_back(std::move(p));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (error) *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    ::umask(022);
    if (::geteuid() == 0 && who.uid != 0) {
      // Groups go first, then gid, then uid: once uid 0 is given up, the process may no longer
      // change the others. Setting the saved ids as well leaves no way back to root.
      const gid_t groups[] = {who.gid};
      if (::setgroups(1, groups) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0 ||
          ::setresuid(who.uid, who.uid, who.uid) != 0)
        ::_exit(120);
    }
    ::_exit(runPrepared(prepared));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  if (error) {
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 120) *error = "could not become uid " + std::to_string(who.uid);
    else if (code > 0 && static_cast<std::size_t>(code) <= steps.size())
      *error = "as uid " + std::to_string(who.uid) + ": cannot make " + steps[static_cast<std::size_t>(code) - 1].path;
    else *error = "the account's process ended abnormally";
  }
  return false;
}

bool makeAccountFolders(const std::string& home, const std::string& path, unsigned mode) {
  return runAsAccount(ownerOfHome(home), {{AccountStep::Kind::Folders, path, {}, mode}});
}

bool writeAccountFile(const std::string& home, const std::string& path, std::string_view bytes, unsigned mode) {
  return runAsAccount(ownerOfHome(home), {{AccountStep::Kind::File, path, std::string(bytes), mode}});
}

bool writeAccountPlist(const std::string& home, const std::string& path, const platform::Value& value, unsigned mode) {
  const std::optional<std::string> xml = platform::plist::serialize(value, platform::plist::Format::Xml);
  return xml && writeAccountFile(home, path, *xml, mode);
}

}  // namespace plomartest
