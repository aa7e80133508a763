#pragma once
// Memory file systems mounted as a test's drives (root only), each unmounted on every way out of
// the test, the last one first.

#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <vector>

namespace plomartest {

class TmpfsDrives {
 public:
  TmpfsDrives() = default;
  ~TmpfsDrives() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  TmpfsDrives(const TmpfsDrives&) = delete;
  TmpfsDrives& operator=(const TmpfsDrives&) = delete;

  // A drive at `at` (made when missing) with the tmpfs `options` ("size=8m,mode=0755,uid=..,gid=..");
  // false, errno saying why, when it cannot be mounted.
  bool mount(const std::string& at, const std::string& options) {
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounted_.push_back(at);
    return true;
  }

 private:
  std::vector<std::string> mounted_;
};

}  // namespace plomartest
