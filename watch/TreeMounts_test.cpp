/*
 * Runs the tree rules against a fixed, made-up mount table, so the results do not depend on the
 * machine's own mounts. One test asks by device, the other by path.
 */
#include "watch/TreeMounts.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

namespace watch {
namespace {

// kUnlisted is deliberately absent from table(), to exercise the answer for an unknown device.
const dev_t kRoot = makedev(8, 1), kHome = makedev(8, 2), kMemory = makedev(0, 40), kProc = makedev(0, 22),
            kDev = makedev(0, 5), kShm = makedev(0, 41), kUnlisted = makedev(0, 77);

// kProc, kDev and kShm are each mounted twice with the same type, so the last mount gives the same
// verdict as the first.
TreeMounts table() {
  return TreeMounts({{"/", kRoot, "ext4"},
                     {"/proc", kProc, "proc"},
                     {"/dev", kDev, "devtmpfs"},
                     {"/dev/shm", kShm, "tmpfs"},
                     {"/home", kHome, "ext4"},
                     {"/home/a/set/disk", kMemory, "tmpfs"},
                     {"/home/a/set/proc", kProc, "proc"},
                     {"/home/a/set/dev", kDev, "devtmpfs"},
                     {"/home/a/set/dev/shm", kShm, "tmpfs"}});
}

TEST(TreeMounts, AFolderTakesInTheFileSystemsBelowItAndSlashOnlyItsOwn) {
  struct Case {
    bool topIsRoot;
    dev_t device;
    bool takesIn;
  } cases[] = {
      {true, kRoot, true},      {true, kHome, false},      {true, kMemory, false}, {true, kProc, false},
      {false, kHome, true},     {false, kMemory, true},    {false, kProc, false},  {false, kDev, false},
      {false, kUnlisted, true},  // a subvolume of a disk, not in the table
  };
  // Every row passes kRoot as the top device; it matters only where topIsRoot is true, since the
  // other rows are decided by the verdict for the device.
  const TreeMounts t = table();
  for (const Case& c : cases)
    EXPECT_EQ(t.takesIn(c.topIsRoot, kRoot, c.device), c.takesIn) << c.topIsRoot << " " << c.device;
}

TEST(TreeMounts, TheMountsBelowAFolderLeaveOutKernelInterfacesAndWhatIsMountedInsideThem) {
  const TreeMounts t = table();
  // Of the four mounts below the set, proc and dev are interfaces and dev/shm lies inside dev,
  // which leaves disk.
  EXPECT_EQ(t.mountsBelow("/home/a/set"), std::vector<std::string>{"/home/a/set/disk"});
  EXPECT_EQ(t.mountsBelow("/home/a/set/"), std::vector<std::string>{"/home/a/set/disk"});
  EXPECT_EQ(t.mountsBelow("/home/a/set/disk"), std::vector<std::string>{});
  // "/home/a/se" ends in the middle of a name: the next character of "/home/a/set/disk" is 't', so
  // nothing matches.
  EXPECT_EQ(t.mountsBelow("/home/a/se"), std::vector<std::string>{});
  EXPECT_EQ(t.mountsBelow("/"), std::vector<std::string>{});
}

}  // namespace
}  // namespace watch
