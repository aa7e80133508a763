#pragma once
// Which file systems the tree of a backup-set entry takes in, for the walks and the change
// watches alike, so that what is watched is what is backed up.
//
// The tree of a folder takes in every file system mounted below it (a disk, a share, a memory
// file system), as a user expects of a folder that holds one, but never a kernel interface (proc,
// sysfs, devtmpfs, devpts, cgroup and the like): those hold no user's files and are never walked
// or watched, also where they are mounted below a folder of the set. The tree of "/" is the root
// file system alone: other mounts are other volumes, backed up where the set lists them.
//
// A snapshot of the mount table, taken once per walk or watch start; read-only after that, so any
// thread may ask it.

#include <sys/types.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace watch {

class TreeMounts {
 public:
  struct Mount {
    std::string target;  // the mount point, as the mount table gives it
    dev_t device = 0;
    std::string fsType;
  };

  TreeMounts() = default;
  explicit TreeMounts(std::vector<Mount> mounts);
  // The mount table now; empty (every file system holds files) when it cannot be read.
  static TreeMounts current();

  static bool isKernelInterface(const std::string& fsType);
  // Whether the file system of `device` may hold files; a device the table does not list (a
  // subvolume of a mounted disk) may.
  bool holdsFiles(dev_t device) const;
  // Whether the tree of a top-level path takes in an item on `device`; `topDevice` is the device
  // of the top-level path, `topIsRoot` whether it is "/".
  bool takesIn(bool topIsRoot, dev_t topDevice, dev_t device) const;
  // The mount points strictly below `top` whose file systems its tree takes in, in mount order
  // (none for "/").
  std::vector<std::string> mountsBelow(const std::string& top) const;
  const std::vector<Mount>& mounts() const { return mounts_; }

 private:
  std::vector<Mount> mounts_;
  std::unordered_map<dev_t, bool> holdsFiles_;  // per device, from its last mount: asked per folder walked
};

}  // namespace watch
