/*
 * Reads the mount table into a list and answers from it which file systems belong to a folder's
 * tree. The constructor derives a per-device verdict from the file system types, which the device
 * questions use, while the question about mounts below a folder goes through the list by path.
 * Nothing changes after construction, so the queries need no lock.
 */
#include "watch/TreeMounts.h"

#include <libmount.h>

#include <memory>
#include <set>

#include "foundation/utility/HVUtility.h"

namespace watch {
namespace {

// `folder` must come without a trailing slash. For "/home/a/set" (11 characters),
// "/home/a/set/disk" passes because index 11 is '/' and at least one character follows it.
bool strictlyBelow(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

TreeMounts TreeMounts::current() {
  // The mount table the rest of the daemon reads (tests may point it at their own).
  const std::string path = HVUtility::volumeSources().mountInfoPath;
  std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)> table(mnt_new_table_from_file(path.c_str()),
                                                                   &mnt_unref_table);
  std::unique_ptr<libmnt_iter, decltype(&mnt_free_iter)> iter(mnt_new_iter(MNT_ITER_FORWARD), &mnt_free_iter);
  // Without a table the result lists no mounts, so mountsBelow() answers nothing and holdsFiles()
  // says true for every device.
  if (!table || !iter) return TreeMounts{};
  std::vector<Mount> mounts;
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table.get(), iter.get(), &fs) == 0) {
    const char* target = mnt_fs_get_target(fs);
    const char* type = mnt_fs_get_fstype(fs);
    if (!target || !*target) continue;
    // The strings belong to the table, which is released on return, so Mount keeps copies. A
    // missing type becomes "", which is not a kernel interface and so counts as holding files.
    mounts.push_back(Mount{target, mnt_fs_get_devno(fs), type ? type : ""});
  }
  return TreeMounts(std::move(mounts));
}

bool TreeMounts::isKernelInterface(const std::string& fsType) {
  // Whole type names are compared: "fuse.lxcfs" is listed, but another type that starts with
  // "fuse." is not caught. "tmpfs" is absent, so memory file systems count as holding files.
  static const std::set<std::string> kInterfaces = {
      "anon_inodefs", "apparmorfs", "autofs",   "bdev",          "binder",          "binfmt_misc", "bpf",
      "cgroup",       "cgroup2",    "configfs", "cpuset",        "debugfs",         "devpts",      "devtmpfs",
      "dmabuf",       "efivarfs",   "fusectl",  "fuse.gvfsd-fuse", "fuse.lxcfs",    "hugetlbfs",   "mqueue",
      "nfsd",         "nsfs",       "pipefs",   "proc",          "pstore",          "resctrl",     "rpc_pipefs",
      "securityfs",   "selinuxfs",  "smackfs",  "sockfs",        "sysfs",           "tracefs"};
  return kInterfaces.count(fsType) > 0;
}

TreeMounts::TreeMounts(std::vector<Mount> mounts) : mounts_(std::move(mounts)) {
  // The last mount of a device decides: a device mounted again is the same file system.
  for (const Mount& m : mounts_) holdsFiles_[m.device] = !isKernelInterface(m.fsType);
}

bool TreeMounts::holdsFiles(dev_t device) const {
  // find() adds no entry for an unknown device, which keeps concurrent calls free of writes.
  auto it = holdsFiles_.find(device);
  return it == holdsFiles_.end() || it->second;
}

bool TreeMounts::takesIn(bool topIsRoot, dev_t topDevice, dev_t device) const {
  // For "/" the type is not consulted; the device alone decides.
  if (topIsRoot) return device == topDevice;
  return holdsFiles(device);
}

std::vector<std::string> TreeMounts::mountsBelow(const std::string& top) const {
  std::vector<std::string> out;
  if (top == "/") return out;
  // With its slash kept, "/home/a/set/" would make strictlyBelow() look for '/' at index 12 of
  // "/home/a/set/disk", where it finds 'd'.
  std::string t = top;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  // A mount inside a kernel interface (a memory file system below a devtmpfs) is not walked either.
  std::vector<std::string> interfaces;
  // Interfaces are gathered in a pass of their own, so the result does not depend on whether one
  // is listed before or after the mounts inside it.
  for (const Mount& m : mounts_)
    if (strictlyBelow(m.target, t) && isKernelInterface(m.fsType)) interfaces.push_back(m.target);
  for (const Mount& m : mounts_) {
    if (!strictlyBelow(m.target, t) || isKernelInterface(m.fsType)) continue;
    bool inside = false;
    for (const std::string& i : interfaces) inside = inside || strictlyBelow(m.target, i);
    if (!inside) out.push_back(m.target);
  }
  return out;
}

}  // namespace watch
