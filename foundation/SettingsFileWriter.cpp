/*
 * Replaces a settings file in one step, so a reader sees either the old contents or the new. The
 * path is walked from "/" one folder descriptor at a time, missing folders are made, and the bytes
 * go to a temporary file beside the target that is then renamed over it. Property lists are
 * serialised first and take the same route. Later steps work relative to the opened folder, so
 * renaming a parent meanwhile does not redirect them. A failure before the rename leaves an
 * existing target untouched.
 */
#include "foundation/SettingsFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using Fd = platform::fileio::UniqueFd;

// A folder nobody but root can change: a link found in it was put there by root.
bool trustedFolder(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

struct OpenedFolder {
  Fd fd;
  struct stat st {};
};

// Opens the folder `path` (absolute, standardised), making missing components.
bool openFolder(const std::string& path, OpenedFolder& out) {
  Fd fd(::open("/", O_DIRECTORY | O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  const bool root = ::geteuid() == 0;
  for (const std::string& name : platform::text::split(path, "/")) {
    if (name.empty()) continue;
    if (name == "." || name == "..") return false;
    // Here st still describes the parent. Links are followed out of a root-owned 0755 folder, but
    // a 0775 or user-owned one gets O_NOFOLLOW, and a link in it makes the open fail.
    const int follow = trustedFolder(st) ? 0 : O_NOFOLLOW;
    Fd next(::openat(fd.get(), name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | follow));
    if (next.get() < 0 && errno == ENOENT) {
      // EEXIST is accepted because another process may have made the folder since the failed open.
      if (::mkdirat(fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return false;
      next = Fd(::openat(fd.get(), name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (next.get() < 0) return false;
      struct stat created {};
      if (::fstat(next.get(), &created) != 0) return false;
      // A folder made by root takes its parent's owner and group, so one made under a user's
      // folder belongs to that user.
      if (root && (created.st_uid != st.st_uid || created.st_gid != st.st_gid)) {
        if (::fchown(next.get(), st.st_uid, st.st_gid) != 0) return false;
      }
      if (::fchmod(next.get(), 0755) != 0) return false;  // no umask surprises
    }
    if (next.get() < 0) return false;
    if (::fstat(next.get(), &st) != 0) return false;
    fd = std::move(next);
  }
  out.fd = std::move(fd);
  out.st = st;
  return true;
}

// The generator is per thread, so no lock is needed. A name that already exists is not retried:
// O_EXCL makes the open fail and the write returns false.
std::string temporaryName(const std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* kDigits = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 12; ++i) suffix.push_back(kDigits[rng() % 16]);
  return "." + name + "." + suffix;
}

// A write may take fewer bytes than asked: if 4 of 10 go out, the loop continues with the other 6.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool SettingsFileWriter::writeBytes(const std::string& path, std::string_view bytes, unsigned newFileMode) {
  const std::string full = platform::text::standardizePath(path);
  if (full.empty() || full.front() != '/' || full == "/") return false;
  const std::string name = platform::text::lastPathComponent(full);
  if (!platform::text::isSafePathComponent(name)) return false;
  OpenedFolder folder;
  if (!openFolder(platform::text::deletingLastPathComponent(full), folder)) return false;

  // Defaults for a new file: the folder's owner and group, and the caller's mode. An existing
  // file's own values replace all three below, so newFileMode has no effect on it.
  uid_t uid = folder.st.st_uid;
  gid_t gid = folder.st.st_gid;
  mode_t mode = static_cast<mode_t>(newFileMode & 07777);
  struct stat existing {};
  if (::fstatat(folder.fd.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(existing.st_mode)) return false;  // a link or a folder in its place
    uid = existing.st_uid;
    gid = existing.st_gid;
    mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return false;
  }
  // Applies to an existing file's mode too: 0666 becomes 0664.
  mode &= ~static_cast<mode_t>(S_IWOTH);

  const std::string temp = temporaryName(name);
  // Starts at 0600 so that other users cannot read the contents before the owner and final mode
  // are set.
  Fd out(::openat(folder.fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return false;
  bool ok = writeAll(out.get(), bytes) && ::fsync(out.get()) == 0;
  // The owner is set before the mode because a change of owner can clear the set-ID bits.
  if (ok && ::geteuid() == 0) ok = ::fchown(out.get(), uid, gid) == 0;
  if (ok) ok = ::fchmod(out.get(), mode) == 0;
  // Closed by hand, since close can report a late write error; release keeps the descriptor from
  // being closed twice.
  if (::close(out.release()) != 0) ok = false;
  if (ok) ok = ::renameat(folder.fd.get(), temp.c_str(), folder.fd.get(), name.c_str()) == 0;
  if (!ok) {
    ::unlinkat(folder.fd.get(), temp.c_str(), 0);
    return false;
  }
  ::fsync(folder.fd.get());
  return true;
}

bool SettingsFileWriter::writePlist(const std::string& path, const platform::Value& value, unsigned newFileMode) {
  std::optional<std::string> bytes = platform::plist::serialize(value, platform::plist::Format::Xml);
  if (!bytes) return false;
  return writeBytes(path, *bytes, newFileMode);
}
