/*
 * Makes and removes the private folders of engine runs and writes the secrets an engine reads from
 * files instead of its command line. An EngineSecretFiles object owns one "run-" folder below a
 * checked root: create() makes it, the option methods write a secret into it and return the
 * matching argument, and the destructor deletes it all. The free functions do the same for a run
 * folder at a fixed path, working through a held descriptor of its parent. Failures come back as
 * false, null or an empty string, with errno put into the error text where a system call failed.
 */
#include "engine/EngineSecretFiles.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

// The root folder: made 0700 when missing; an existing one must be a real folder of this user
// that no one else may enter.
bool checkedRoot(const std::string& root, std::string* error) {
  if (root.empty() || root.front() != '/') return fail(error, "no folder for engine secrets");
  const std::string parent = platform::text::deletingLastPathComponent(root);
  if (!platform::fileio::isDirectory(parent) && !platform::fileio::createDirectories(parent, 0755))
    return fail(error, parent + ": " + std::strerror(errno));
  // An existing entry passes here and is judged by the lstat below, which sees a link as a link
  // and so refuses it.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return fail(error, root + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail(error, root + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(error, root + ": not a folder");
  if (st.st_uid != ::geteuid()) return fail(error, root + ": belongs to another user");
  // An existing root with wider rights is tightened, not refused: 0755 & 077 is 055, so it becomes
  // 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) return fail(error, root + ": " + std::strerror(errno));
  return true;
}

}  // namespace

namespace {

// The folder a run folder lies in, held open: made 0700 when missing, reached without following a
// link where another account could have planted one, and it must be this process's own folder
// that nobody else may write, so nothing in it can be swapped while the daemon works there.
platform::fileio::UniqueFd heldRunParent(const std::string& path, bool make, std::string* leaf, std::string* error) {
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  *leaf = platform::text::lastPathComponent(folder);
  const std::string parent = platform::text::deletingLastPathComponent(folder);
  if (folder.empty() || folder.front() != '/' || !platform::text::isSafePathComponent(*leaf) || parent.empty()) {
    fail(error, "no run folder");
    return platform::fileio::UniqueFd();
  }
  // Only a caller that is about to make the run folder creates missing parents; removal must not
  // leave new folders behind.
  platform::fileio::UniqueFd fd = make ? platform::safefile::makeFolders(parent, 0700) : platform::safefile::openFolder(parent);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    fail(error, parent + ": " + std::strerror(errno));
    return platform::fileio::UniqueFd();
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fail(error, parent + ": not a folder of the daemon's own");
    // Set after the message is built, because removeEngineRunFolder() takes ENOENT for "nothing to
    // remove" and must not see a stale value here.
    errno = EACCES;
    return platform::fileio::UniqueFd();
  }
  return fd;
}

// True only for a real folder of this user at exactly 0700. A folder that root has since handed to
// an account has another owner, so keepEngineRunFolder() clears it and makes it anew.
bool ownRunFolder(int parent, const std::string& leaf) {
  platform::fileio::UniqueFd fd(::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

bool runFolder(const std::string& path, bool keepOwn, std::string* error) {
  std::string leaf;
  platform::fileio::UniqueFd parent = heldRunParent(path, true, &leaf, error);
  if (!parent.valid()) return false;
  if (keepOwn && ownRunFolder(parent.get(), leaf)) return true;
  // Whatever stood there goes, a link itself and never what it names.
  if (!platform::safefile::removeTreeBelow(parent.get(), leaf)) return fail(error, path + ": cannot clear it");
  // mkdirat fails with EEXIST if anything took the name after the removal, so an entry made by
  // someone else is never adopted.
  if (::mkdirat(parent.get(), leaf.c_str(), 0700) != 0) return fail(error, path + ": " + std::strerror(errno));
  platform::fileio::UniqueFd made(::openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Checked on the opened folder itself. The mode must be exactly 0700, so a umask that takes
  // owner bits away ends in an error too.
  if (!made.valid() || ::fstat(made.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0700)
    return fail(error, path + ": not a folder of this user");
  return true;
}

}  // namespace

bool makeEngineRunFolder(const std::string& path, std::string* error) { return runFolder(path, false, error); }

bool keepEngineRunFolder(const std::string& path, std::string* error) { return runFolder(path, true, error); }

bool removeEngineRunFolder(const std::string& path) {
  std::string leaf;
  platform::fileio::UniqueFd parent = heldRunParent(path, false, &leaf, nullptr);
  // A parent that does not exist means the run folder is gone as well, which counts as success.
  if (!parent.valid()) return errno == ENOENT;
  return platform::safefile::removeTreeBelow(parent.get(), leaf);
}

std::unique_ptr<EngineSecretFiles> EngineSecretFiles::create(std::string* error) {
  return create(platform::text::standardizePath(HVLocalizedString("EngineSecretsFolder")), error);
}

std::unique_ptr<EngineSecretFiles> EngineSecretFiles::create(const std::string& root, std::string* error) {
  if (!checkedRoot(root, error)) return nullptr;
  std::string folder = root + "/run-XXXXXX";
  // mkdtemp replaces the six X's in the string's own buffer, so `folder` holds the real name
  // afterwards; the new folder has mode 0700.
  if (::mkdtemp(folder.data()) == nullptr) {
    fail(error, folder + ": " + std::strerror(errno));
    return nullptr;
  }
  // Released from its UniqueFd because the new object takes it over and closes it in its
  // destructor.
  int fd = platform::safefile::openFolder(folder).release();
  if (fd < 0) {
    fail(error, folder + ": " + std::strerror(errno));
    ::rmdir(folder.c_str());
    return nullptr;
  }
  return std::unique_ptr<EngineSecretFiles>(new EngineSecretFiles(folder, fd));
}

int EngineSecretFiles::removeLeftovers() {
  return removeLeftovers(platform::text::standardizePath(HVLocalizedString("EngineSecretsFolder")));
}

// Removes every entry whose name starts with "run-", even one a living EngineSecretFiles still
// uses, so it may run only while no such object exists. Returns how many were removed; a root that
// fails its check gives 0.
int EngineSecretFiles::removeLeftovers(const std::string& root) {
  if (root.empty() || !checkedRoot(root, nullptr)) return 0;
  platform::fileio::UniqueFd held = platform::safefile::openFolder(root);
  if (!held.valid()) return 0;
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so the listing gets a duplicate and `held` stays
  // open for the removals. The names are collected first, so the folder does not change while it
  // is being read.
  if (DIR* dir = ::fdopendir(::dup(held.get()))) {
    while (struct dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (platform::text::startsWith(name, "run-")) names.push_back(name);
    }
    ::closedir(dir);
  }
  int removed = 0;
  for (const std::string& name : names)
    if (platform::safefile::removeTreeBelow(held.get(), name)) ++removed;
  return removed;
}

EngineSecretFiles::~EngineSecretFiles() {
  // The secrets go first, through the held descriptor; whatever else lies in the folder goes with
  // the tree below.
  for (const std::string& name : files_) ::unlinkat(dirFd_, name.c_str(), 0);
  if (dirFd_ >= 0) ::close(dirFd_);
  // A local run's engine had the folder as its account's: nothing in it is followed.
  platform::safefile::removeTree(folder_);
}

std::string EngineSecretFiles::writeSecret(const std::string& name, std::string_view secret) {
  if (!platform::text::isSafePathComponent(name)) return {};
  // O_EXCL makes each name usable once per object: asking for the same option a second time gives
  // an empty string, not a replaced file.
  int fd = ::openat(dirFd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  // Noted before the first byte is written, so the destructor also unlinks a file whose write
  // failed halfway.
  files_.push_back(name);
  std::size_t done = 0;
  // A write may take only part of the bytes: after 4 of 10, the next one starts at offset 4. An
  // empty secret skips the loop and leaves an empty file, whose path is still returned.
  while (done < secret.size()) {
    ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return folder_ + "/" + name;
}

std::string EngineSecretFiles::passwordFileOption(std::string_view password) {
  std::string path = writeSecret("password", password);
  return path.empty() ? std::string() : "--password-file=" + path;
}

std::string EngineSecretFiles::privateKeyOption(std::string_view key) {
  std::string path = writeSecret("pvtkey", key);
  return path.empty() ? std::string() : "--pvt-key=" + path;
}

// Gives the same option as passwordFileOption() but under its own file name, so one object can
// hold both passwords.
std::string EngineSecretFiles::rsyncPasswordFileOption(std::string_view password) {
  std::string path = writeSecret("rsync-password", password);
  return path.empty() ? std::string() : "--password-file=" + path;
}

// An argument file holds one argument per line, and EngineRunAccount::prepare() splits it at "\n";
// an argument with a line break in it would arrive as two.
bool argumentsFitOnePerLine(const std::vector<std::string>& arguments) {
  for (const std::string& a : arguments)
    if (a.find_first_of("\r\n") != std::string::npos) return false;
  return true;
}

// Also puts the argument file back under its old name after EngineRunAccount::prepare() has
// rewritten its lines.
bool writeEngineRunFile(const std::string& path, std::string_view bytes) {
  platform::safefile::WriteOptions options;
  options.mode = 0600;
  options.sync = false;
  return platform::safefile::writeAtomically(path, bytes, options);
}

bool proxyOptionCarriesPassword(std::string_view option) {
  constexpr std::string_view prefix = "--proxy=";
  if (option.substr(0, prefix.size()) != prefix) return false;
  const std::string_view value = option.substr(prefix.size());
  // The last "@" ends the login part, so a password may itself contain "@".
  const std::size_t at = value.rfind('@');
  if (at == std::string_view::npos) return false;
  const std::size_t colon = value.find(':');
  // In "user:pw@host:80" the first colon is at 4 and the "@" at 7, so there is a password.
  // "user:@host" has nothing between them (5 < 5 fails), and in "user@host:80" the colon comes
  // after the "@".
  return colon != std::string_view::npos && colon < at && colon + 1 < at;
}
