#pragma once
// A file system mounted on a folder for the length of a test (root only), unmounted on every
// way out of it.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include <string>

namespace watchtest {

class ScopedMount {
 public:
  // `type` is also the source: "tmpfs", "proc", "mqueue", ...
  ScopedMount(std::string target, const std::string& type)
      : target_(std::move(target)), mounted_(::mount(type.c_str(), target_.c_str(), type.c_str(), 0,
                                                      type == "tmpfs" ? "size=4m" : nullptr) == 0) {}
  ~ScopedMount() {
    if (mounted_ && ::umount(target_.c_str()) != 0) ::umount2(target_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool mounted() const { return mounted_; }
  // A plain unmount, as a user ejecting the disk does it; 0 or the errno it failed with.
  int unmount() {
    if (!mounted_) return 0;
    if (::umount(target_.c_str()) != 0) return errno;
    mounted_ = false;
    return 0;
  }

 private:
  std::string target_;
  bool mounted_;
};

// Creates an empty file in place (no temporary file and rename, which a kernel interface such as
// mqueue refuses); true when it exists afterwards.
inline bool createEmptyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace watchtest
