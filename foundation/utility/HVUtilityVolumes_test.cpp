/*
 * Exercises the volume, drive, Wi-Fi and mount record functions of HVUtility. VolumeTest swaps in
 * a written mount table and a map of disk attachments, so answers can come from fixed data instead
 * of the machine; WifiDriveTest adds a logged-in account, a home folder and settings files. The
 * MountedFileSystems and MountPointsSeen tests read the real mount table, and those that mount
 * something are skipped without root. The sources and the drive set are shared by the whole
 * process, so TearDown has to put them back for the next test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <map>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::fileio::atomicWrite;
using platform::fileio::createDirectories;
using Attachment = HVUtility::DiskAttachment;

// Mount points as the kernel writes them in mountinfo (a blank is "\040").
std::string escaped(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ') {
      out += "\\040";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Nothing is really mounted for this fixture: the volumes are plain folders, and the table alone
// says that file systems sit on them.
class VolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media_ = keys_.mediaRoot();
    ::setenv("PLOMAR_MEDIA_ROOTS", media_.c_str(), 1);
    // listMountedVolumesPaths drops mount points that are not directories, so these have to exist.
    // "/mnt/nfs" and "/mnt/backup" are not created, and the expected volume list does without
    // them.
    for (const char* v : {"My Share", "STICK", "STICK/sub", "STICK2", "ssh", ".hidden", "SD", "ram"}) {
      ASSERT_TRUE(createDirectories(media_ + "/" + v));
    }
    mountInfo_ = keys_.path("mountinfo");
    const std::string m = escaped(media_);
    // In a row the third field is the device number, the fourth the folder of the file system that
    // is mounted, the fifth the mount point; type, source and options follow the "-". Row 8 is a
    // bind mount, row 12 a disk in a system folder and row 13 a memory file system below the media
    // root.
    const std::string table =
        "1 0 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "2 1 0:21 / /proc rw,relatime - proc proc rw\n"
        "3 1 0:50 / " + m + "/My\\040Share rw - cifs //nas/share rw,vers=3.0\n"
        "4 1 8:17 / " + m + "/STICK rw - vfat /dev/sdb1 rw\n"
        "5 1 8:33 / " + m + "/STICK2 rw - ext4 /dev/sdc1 rw\n"
        "6 1 0:51 / " + m + "/ssh rw - fuse.sshfs alice@host:/home rw\n"
        "7 1 0:52 / /mnt/nfs rw - nfs4 nas:/export rw\n"
        "8 1 254:0 /var/lib/x /etc/hosts rw - ext4 /dev/vda rw\n"
        "9 1 179:1 / " + m + "/.hidden rw - vfat /dev/mmcblk0p1 rw\n"
        "10 1 179:2 / " + m + "/SD rw - exfat /dev/mmcblk0p2 rw\n"
        "11 1 259:1 / /mnt/backup rw - ext4 /dev/nvme1n1p1 rw\n"
        "12 1 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
        "13 1 0:60 / " + m + "/ram rw - tmpfs tmpfs rw\n";
    ASSERT_TRUE(atomicWrite(mountInfo_, table));
    // 8:33 is an internal disk, which keeps STICK2 out of the drive set. 179:1 and 8:1 are
    // external, yet stay out because of a hidden name and a system folder.
    attachments_ = {
        {{8, 17}, {"USB", false}},      {{8, 33}, {"SATA", true}},  {{179, 1}, {"Secure Digital", false}},
        {{179, 2}, {"Secure Digital", false}}, {{259, 1}, {"PCI-Express", false}}, {{8, 1}, {"USB", false}},
    };
    HVUtility::VolumeSources sources;
    sources.mountInfoPath = mountInfo_;
    // The function holds `this`, so TearDown must replace the sources before the fixture goes. A
    // number not in the map answers as a device udev does not know.
    sources.diskAttachment = [this](unsigned major, unsigned minor) -> std::optional<Attachment> {
      auto it = attachments_.find({major, minor});
      if (it == attachments_.end()) return std::nullopt;
      return it->second;
    };
    HVUtility::setVolumeSourcesForTesting(sources);
  }
  void TearDown() override {
    ::unsetenv("PLOMAR_MEDIA_ROOTS");
    HVUtility::setVolumeSourcesForTesting(HVUtility::VolumeSources{});
    HVUtility::setMachineSourcesForTesting(HVUtility::MachineSources{});
    // Has to follow the reset of the sources: the rebuild then reads the default ones and leaves
    // no entry of this fixture in the set.
    HVUtility::updateListOfNetworkDevices();
  }
  // Changes the path alone and keeps the disk probe. The file named here is not created.
  void noMountTable() {
    HVUtility::VolumeSources sources = HVUtility::volumeSources();
    sources.mountInfoPath = keys_.path("no-such-mountinfo");
    HVUtility::setVolumeSourcesForTesting(sources);
  }
  std::string at(const std::string& v) const { return media_ + "/" + v; }

  plomartest::TempKeyTable keys_;
  std::string media_;
  std::string mountInfo_;
  // Keyed by major and minor number, the pair the probe is asked with.
  std::map<std::pair<unsigned, unsigned>, Attachment> attachments_;
};

TEST_F(VolumeTest, MountedVolumesStartWithTheBootVolume) {
  // After "/" the volumes follow the order of the table. ".hidden" is listed here, although the
  // drive set skips it.
  EXPECT_EQ(HVUtility::listMountedVolumesPaths(),
            (std::vector<std::string>{"/", at("My Share"), at("STICK"), at("STICK2"), at("ssh"), at(".hidden"),
                                      at("SD"), at("ram")}));
  noMountTable();
  EXPECT_EQ(HVUtility::listMountedVolumesPaths(), std::vector<std::string>{"/"});
}

TEST_F(VolumeTest, DamagedMountTable) {
  // The rows before the last are not valid. How many rows the parser saves is left open; the
  // checks below hold either way.
  ASSERT_TRUE(atomicWrite(mountInfo_, std::string("garbage\n\x01\x02 - -\n4 1 8:17 / ") + escaped(at("STICK")) +
                                          " rw - vfat /dev/sdb1 rw\n"));
  const std::vector<std::string> volumes = HVUtility::listMountedVolumesPaths();
  ASSERT_FALSE(volumes.empty());
  EXPECT_EQ(volumes.front(), "/");
  // STICK2 has no row in this table. Taking it for a path below the vfat volume STICK would
  // wrongly give true.
  EXPECT_FALSE(HVUtility::isFATFileSystem(at("STICK2")));
  ASSERT_TRUE(atomicWrite(mountInfo_, ""));
  EXPECT_EQ(HVUtility::listMountedVolumesPaths(), std::vector<std::string>{"/"});
  HVUtility::updateListOfNetworkDevices();
  EXPECT_TRUE(HVUtility::listOfNetworkDevice().empty());
}

TEST_F(VolumeTest, VolumeMountPoints) {
  // Covers the URL form with an escaped blank and a closing slash.
  EXPECT_TRUE(HVUtility::isVolume("file://" + media_ + "/My%20Share/"));
  EXPECT_TRUE(HVUtility::isVolume(at("STICK")));
  EXPECT_TRUE(HVUtility::isVolume(at("ram")));
  EXPECT_TRUE(HVUtility::isVolume("/"));
  // A folder inside a volume is not a volume itself.
  EXPECT_FALSE(HVUtility::isVolume(at("STICK/sub")));
  EXPECT_FALSE(HVUtility::isVolume("/proc"));  // a kernel interface, not a volume
  EXPECT_FALSE(HVUtility::isVolume(""));
  noMountTable();
  EXPECT_FALSE(HVUtility::isVolume(at("STICK")));
}

TEST_F(VolumeTest, VolumeMountPointsOfThisMachine) {
  // With default sources the real mount table is read, and there STICK is just a folder.
  HVUtility::setVolumeSourcesForTesting(HVUtility::VolumeSources{});
  EXPECT_TRUE(HVUtility::isVolume("/"));
  EXPECT_FALSE(HVUtility::isVolume(at("STICK")));
  // 4095 is 2^12 - 1 and 1048575 is 2^20 - 1, the highest major and minor numbers Linux has room
  // for.
  EXPECT_FALSE(HVUtility::udevDiskAttachment(4095, 1048575));  // no such device
}

TEST_F(VolumeTest, FatFileSystems) {
  EXPECT_TRUE(HVUtility::isFATFileSystem(at("STICK")));
  // The folder has no row of its own and takes the type of the innermost mount above it.
  EXPECT_TRUE(HVUtility::isFATFileSystem(at("STICK/sub")));
  EXPECT_FALSE(HVUtility::isFATFileSystem(at("STICK2")));
  EXPECT_FALSE(HVUtility::isFATFileSystem(at("SD")));  // exFAT
  // A path that does not exist cannot be resolved, so the answer is no before the table is read.
  EXPECT_FALSE(HVUtility::isFATFileSystem(at("missing")));
  noMountTable();  // the file system of the temporary folder itself
  EXPECT_FALSE(HVUtility::isFATFileSystem(at("STICK")));
}

TEST_F(VolumeTest, ExternalAttachments) {
  struct Case {
    Attachment a;
    bool external;
  };
  // USB, FireWire and Secure Digital are given as internal to show that the flag does not matter
  // for them; SATA and PCI-Express appear with both values.
  const std::vector<Case> cases = {
      {{"USB", true}, true},         {{"FireWire", true}, true},    {{"Secure Digital", true}, true},
      {{"SATA", true}, false},       {{"SATA", false}, true},       {{"SAS", false}, true},
      {{"PCI-Express", true}, false}, {{"PCI-Express", false}, true}, {{"", false}, false},
      {{"MMC", false}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HVUtility::isExternalAttachment(c.a), c.external) << c.a.protocol << " " << c.a.internal;
  }
}

TEST_F(VolumeTest, ExternalDriveSet) {
  HVUtility::updateListOfNetworkDevices();
  // Three shares with a closing slash and three disks without one. The memory file system has no
  // block device and stays out. "/mnt/backup" is in although the folder is not created, since the
  // set does not check for directories.
  EXPECT_EQ(HVUtility::listOfNetworkDevice(),
            (std::set<std::string>{at("My Share") + "/", at("ssh") + "/", "/mnt/nfs/", at("STICK"), at("SD"),
                                   "/mnt/backup"}));
  for (const std::string& p : {at("My Share") + "/docs", at("My Share"), at("STICK"), at("STICK") + "/a/b",
                               at("ssh") + "/x", std::string("/mnt/nfs/a"), std::string("/mnt/backup/x")}) {
    EXPECT_TRUE(HVUtility::IsNetworkDrive(p)) << p;
  }
  // "My Sharetwo" and "/mnt/nfsx" begin with the characters of an entry but are other folders; "/"
  // lies above the entries, not below one.
  for (const std::string& p : {at("STICK2") + "/a", at("STICK2"), at("My Sharetwo"), std::string("/mnt/nfsx"),
                               std::string("/"), std::string(""), at("STICK2/sub")}) {
    EXPECT_FALSE(HVUtility::IsNetworkDrive(p)) << p;
  }

  // A rebuild starts from nothing; without a mount table nothing is added.
  noMountTable();
  HVUtility::updateListOfNetworkDevices();
  EXPECT_TRUE(HVUtility::listOfNetworkDevice().empty());
  EXPECT_FALSE(HVUtility::IsNetworkDrive(at("STICK")));

  // The two parts add to the set on their own.
  HVUtility::VolumeSources sources = HVUtility::volumeSources();
  sources.mountInfoPath = mountInfo_;
  HVUtility::setVolumeSourcesForTesting(sources);
  HVUtility::listOfNetworkDevices();
  // The three shares come first; the disks then bring the set to 3 + 3 = 6, which shows that the
  // second call does not clear it.
  EXPECT_EQ(HVUtility::listOfNetworkDevice().size(), 3u);
  HVUtility::getUsbDeviceList();
  EXPECT_EQ(HVUtility::listOfNetworkDevice().size(), 6u);
}

TEST_F(VolumeTest, TimeMachineStores) {
  EXPECT_TRUE(HVUtility::timeMachineFolders().empty());
  // The backup set names a store, but no mounted volume has one yet.
  EXPECT_FALSE(HVUtility::isTimeMachineFolderPresentLocallyAndInBackupSet({"/home/a/Backups.backupdb"}));
  ASSERT_TRUE(createDirectories(at("STICK/Backups.backupdb")));
  EXPECT_EQ(HVUtility::timeMachineFolders(), std::vector<std::string>{at("STICK/Backups.backupdb")});
  // Now the volume has its store, but the backup set does not name one.
  EXPECT_FALSE(HVUtility::isTimeMachineFolderPresentLocallyAndInBackupSet({"/home/a/docs"}));
  EXPECT_TRUE(HVUtility::isTimeMachineFolderPresentLocallyAndInBackupSet({"/x", at("STICK/Backups.backupdb")}));
  // The name inside the path is enough, even away from the volume that holds the store.
  EXPECT_TRUE(HVUtility::isTimeMachineFolderPresentLocallyAndInBackupSet({"/a/Backups.backupdb/b"}));
  // Only a volume whose first store is the one the system names counts.
  ASSERT_TRUE(createDirectories(at("STICK/Archive.backupdb")));
  EXPECT_FALSE(HVUtility::isTimeMachineFolderPresentLocallyAndInBackupSet({at("STICK/Backups.backupdb")}));
}

TEST_F(VolumeTest, PartitionListHoldsEveryMountedPartition) {
  ASSERT_TRUE(HVUtility::writeAppleFileSystemPartionDetails());
  std::optional<platform::Value> list = platform::plist::readFile(keys_.value("systemDiskPartitionDetails"));
  ASSERT_TRUE(list);
  // Table order, with "/" and "/boot/efi" included. Shares and the memory file system are no disk
  // partitions, and the bind mount on "/etc/hosts" is left out because its root is "/var/lib/x".
  EXPECT_EQ(*list, platform::Value::array({"/", at("STICK"), at("STICK2"), at(".hidden"), at("SD"), "/mnt/backup",
                                           "/boot/efi"}));
  noMountTable();
  EXPECT_FALSE(HVUtility::writeAppleFileSystemPartionDetails());
}

TEST(MountedFileSystems, EachMountOnAPathIsToldApartAndTheInnermostHoldsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  plomartest::TempKeyTable keys;
  const std::string vol = keys.path("vol");
  const std::string other = keys.path("other");
  ASSERT_TRUE(createDirectories(vol) && createDirectories(other));
  // Unmounts in reverse order, so an inner mount goes before the one it sits on. Being declared
  // after `keys`, it runs before the temporary folder is cleaned up.
  struct Mounts : std::vector<std::string> {
    ~Mounts() {
      for (auto it = rbegin(); it != rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
  } mounted;  // unmounted however the test ends
  auto mountTmpfs = [&](const std::string& at) {
    if (::mount("plomar-test", at.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    mounted.push_back(at);
    return true;
  };
  // Mount point and identity are joined by a blank, so a check for the text up to that blank shows
  // which mount was chosen.
  auto identityAt = [&](const std::string& path) {
    auto mounts = HVUtility::mountedFileSystems();
    if (!mounts) return std::string("no table");
    const HVUtility::MountedFileSystem* m = HVUtility::fileSystemHolding(*mounts, path);
    return m ? m->target + " " + m->identity : std::string("none");
  };
  // Taken before anything is mounted, to compare with the state after unmounting.
  const std::string outside = identityAt(vol + "/f");
  if (!mountTmpfs(vol)) GTEST_SKIP() << "a memory file system cannot be mounted here";
  const std::string first = identityAt(vol + "/a/f");
  EXPECT_EQ(first.rfind(vol + " ", 0), 0u) << first;
  EXPECT_EQ(identityAt(vol + "2/f"), outside);  // whole path components only
  ASSERT_TRUE(createDirectories(vol + "/inner"));
  ASSERT_TRUE(mountTmpfs(vol + "/inner"));
  EXPECT_EQ(identityAt(vol + "/inner/f").rfind(vol + "/inner ", 0), 0u);
  ASSERT_EQ(::umount2((vol + "/inner").c_str(), 0), 0);
  // The list must name live mounts only, or the destructor would unmount something a second time.
  mounted.pop_back();
  EXPECT_EQ(identityAt(vol + "/a/f"), first);  // asked again, the same

  ASSERT_EQ(::umount2(vol.c_str(), 0), 0);
  mounted.pop_back();
  EXPECT_EQ(identityAt(vol + "/a/f"), outside);
  ASSERT_TRUE(mountTmpfs(vol));  // another memory file system on the same folder
  const std::string second = identityAt(vol + "/a/f");
  // Type, source and root folder are the same as before, so the difference has to come from the
  // birth time or the mount number.
  EXPECT_NE(second, first);
  ASSERT_TRUE(mountTmpfs(other));
  ASSERT_TRUE(createDirectories(other + "/tree"));
  // Two mounts now share one mount point, so their paths are equally long and the later entry has
  // to win. `mounted` then names `vol` twice, and the bind mount is undone first.
  ASSERT_EQ(::mount((other + "/tree").c_str(), vol.c_str(), nullptr, MS_BIND, nullptr), 0);  // the later one shows
  mounted.push_back(vol);
  const std::string bound = identityAt(vol + "/a/f");
  EXPECT_NE(bound, second);
  EXPECT_NE(bound, first);
}

TEST(MountedFileSystems, ADiskMountedAgainIsTheSameFileSystemAndAnotherDiskIsNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  plomartest::TempKeyTable keys;
  const std::string at = keys.path("disk");
  ASSERT_TRUE(createDirectories(at));
  // "-F" lets mkfs.ext4 work on a regular file instead of a block device, and "4M" sets the size
  // of the image.
  auto makeDisk = [&](const std::string& image) {
    platform::RunResult r = platform::runProcess("/usr/sbin/mkfs.ext4", {"-q", "-F", image, "4M"});
    return r.started && r.exitCode == 0;
  };
  if (!makeDisk(keys.path("one.img")) || !makeDisk(keys.path("two.img"))) GTEST_SKIP() << "no mkfs.ext4 here";
  // `on` tells the destructor whether something is left to unmount when an assertion ends the test
  // early.
  struct Mounted {
    std::string at;
    bool on = false;
    ~Mounted() {
      if (on) ::umount2(at.c_str(), MNT_DETACH);  // the loop device goes with its last mount
    }
  } disk{at};
  auto mountImage = [&](const std::string& image) {
    platform::RunResult r = platform::runProcess("/usr/bin/mount", {"-o", "loop", image, at});
    disk.on = r.started && r.exitCode == 0;
    return disk.on;
  };
  auto unmount = [&] {
    // A failed unmount leaves `on` true, so the destructor tries again.
    disk.on = ::umount2(at.c_str(), 0) != 0;
    return !disk.on;
  };
  auto identityAt = [&] {
    auto mounts = HVUtility::mountedFileSystems();
    const HVUtility::MountedFileSystem* m = mounts ? HVUtility::fileSystemHolding(*mounts, at + "/f") : nullptr;
    // Without the mount, the file system of the temporary folder would hold the path. Comparing
    // the target gives an empty string then, not the identity of the wrong file system.
    return m && m->target == at ? m->identity : std::string();
  };
  if (!mountImage(keys.path("one.img"))) GTEST_SKIP() << "loop devices cannot be mounted here";
  const std::string first = identityAt();
  ASSERT_FALSE(first.empty());
  ASSERT_TRUE(unmount());
  ASSERT_TRUE(mountImage(keys.path("one.img")));
  // The UUID stands in the identity in place of the loop device's name, so it does not matter
  // which loop device the second mount gets.
  EXPECT_EQ(identityAt(), first);
  ASSERT_TRUE(unmount());
  ASSERT_TRUE(mountImage(keys.path("two.img")));
  EXPECT_NE(identityAt(), first);
}

// Adds what the Wi-Fi checks need: "alice" as the console user and "svc" as the account whose
// destination file is read.
class WifiDriveTest : public VolumeTest {
 protected:
  void SetUp() override {
    VolumeTest::SetUp();
    HVUtility::MachineSources machine;
    // With logind out of the way, the logged-in user comes from the utmp file written below, not
    // from the machine.
    machine.askLogind = false;
    machine.utmpPath = keys_.path("utmp");
    machine.wtmpPath = keys_.path("wtmp");
    HVUtility::setMachineSourcesForTesting(machine);
    struct utmp u;
    // Zeroing the record clears the unused fields and leaves the strings copied into it closed by
    // NULs.
    std::memset(&u, 0, sizeof u);
    u.ut_type = USER_PROCESS;
    // The test's own process id belongs to a process that is surely running.
    u.ut_pid = getpid();
    std::strcpy(u.ut_user, "alice");
    std::strcpy(u.ut_line, "tty1");
    ASSERT_TRUE(atomicWrite(machine.utmpPath, std::string(reinterpret_cast<const char*>(&u), sizeof u)));
    home_ = keys_.makeHome("alice");
    settings_ = platform::text::format(keys_.value("WifiDrivePath"), {home_});
    destination_ = platform::text::format(keys_.value("DestinationDrivePath"), {home_, "svc"});
    ASSERT_TRUE(createDirectories(platform::text::deletingLastPathComponent(destination_)));
    ASSERT_TRUE(createDirectories(platform::text::deletingLastPathComponent(settings_)));
  }
  // Replaces the whole settings file, so "WifiDrive" is its one key after each call.
  void drives(const platform::Value& v) {
    ASSERT_TRUE(platform::plist::writeFile(settings_, platform::Value::dictionary({{"WifiDrive", v}})));
  }

  std::string home_;
  std::string settings_;
  std::string destination_;
};

TEST_F(WifiDriveTest, SingleNameIsMigratedToAList) {
  ASSERT_TRUE(atomicWrite(destination_, "/media/alice/Drive1"));
  EXPECT_FALSE(HVUtility::isWifiDiskForUser("svc"));  // no settings file
  drives("Drive1");
  EXPECT_TRUE(HVUtility::isWifiDiskForUser("svc"));
  // Asking was enough to turn the stored single name into a list.
  EXPECT_EQ(platform::plist::readFile(settings_),
            platform::Value::dictionary({{"WifiDrive", platform::Value::array({"Drive1"})}}));
  // The second call reads the list written by the first and must reach the same answer.
  EXPECT_TRUE(HVUtility::isWifiDiskForUser("svc"));

  drives("Other");
  // The name does not match, yet the file is migrated all the same, as the next check shows.
  EXPECT_FALSE(HVUtility::isWifiDiskForUser("svc"));
  EXPECT_EQ(platform::plist::readFile(settings_),
            platform::Value::dictionary({{"WifiDrive", platform::Value::array({"Other"})}}));
}

TEST_F(WifiDriveTest, ListsAndOtherForms) {
  // The newline at the end must not become part of the drive name.
  ASSERT_TRUE(atomicWrite(destination_, "/media/alice/Drive2\n"));
  drives(platform::Value::array({"Drive1", "Drive2"}));
  EXPECT_TRUE(HVUtility::isWifiDiskForUser("svc"));
  drives(platform::Value::array({"Drive1"}));
  EXPECT_FALSE(HVUtility::isWifiDiskForUser("svc"));
  // A number is neither a name nor a list, so no drive can match.
  drives(7);
  EXPECT_FALSE(HVUtility::isWifiDiskForUser("svc"));
  // The right name under another key does not count.
  ASSERT_TRUE(platform::plist::writeFile(settings_, platform::Value::dictionary({{"Other", "Drive2"}})));
  EXPECT_FALSE(HVUtility::isWifiDiskForUser("svc"));
  EXPECT_FALSE(HVUtility::isWifiDiskForUser("../svc"));
}

TEST_F(WifiDriveTest, WifiStorageDeviceAddress) {
  const std::string file = platform::text::format(keys_.value("WifiDeviceAddress"), {home_});
  const std::string deployment = keys_.value("DeploymentSettingsFile");
  ASSERT_TRUE(platform::plist::writeFile(
      deployment, platform::Value::dictionary({{HVUtility::kDeploymentWifiStorageDeviceAddressKey, "192.168.10.1"}})));
  // Makes the settings file just written take effect before the checks.
  DeploymentSettings::reload();
  EXPECT_FALSE(HVUtility::isNuberoWifiDiskForProfile("alice"));  // no address file
  ASSERT_TRUE(createDirectories(platform::text::deletingLastPathComponent(file)));
  ASSERT_TRUE(atomicWrite(file, "192.168.10.1"));
  EXPECT_TRUE(HVUtility::isNuberoWifiDiskForProfile("alice"));
  EXPECT_FALSE(HVUtility::isNuberoWifiDiskForProfile("bob"));  // no home folder
  // One digit longer than the expected address, so a comparison by prefix would wrongly accept it.
  ASSERT_TRUE(atomicWrite(file, "192.168.10.12"));
  EXPECT_FALSE(HVUtility::isNuberoWifiDiskForProfile("alice"));
}


TEST(MountPointsSeen, AFileSystemMountedWhereOneWasSeenUnmountedIsANewSighting) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  plomartest::TempKeyTable keys;
  const std::string folder = keys.path("folder");
  const std::string at = keys.path("at");
  ASSERT_TRUE(createDirectories(folder) && createDirectories(at));
  // Undoes the bind mount if an assertion ends the test while it is still in place.
  struct Bound {
    std::string at;
    bool on = false;
    ~Bound() {
      if (on) ::umount2(at.c_str(), MNT_DETACH);
    }
  } bound{at};
  // The same folder bound again is the same file system, as a disk mounted again is.
  auto bind = [&] { return bound.on = ::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0; };
  // Records first and then reads back, so each call is one new look at the mounts. "not recorded"
  // stands for a missing entry, because an empty identity already means unmounted.
  auto seenAt = [&] {
    HVUtility::recordMountPointsSeen();
    auto seen = HVUtility::mountPointsSeen();
    return seen && seen->count(at) ? seen->at(at) : HVUtility::SeenMountPoint{"not recorded", 0};
  };
  if (!bind()) GTEST_SKIP() << "a folder cannot be bound here";
  const HVUtility::SeenMountPoint first = seenAt();
  ASSERT_NE(first.identity, "not recorded");
  ASSERT_FALSE(first.identity.empty());
  EXPECT_EQ(seenAt().generation, first.generation);  // looked at again, unchanged
  ASSERT_EQ(::umount2(at.c_str(), 0), 0);
  bound.on = false;
  const HVUtility::SeenMountPoint gone = seenAt();
  EXPECT_EQ(gone.identity, "");
  // Unmounting empties the identity but gives no new number.
  EXPECT_EQ(gone.generation, first.generation);
  ASSERT_TRUE(bind());
  const HVUtility::SeenMountPoint again = seenAt();
  EXPECT_EQ(again.identity, first.identity);
  // The identity is the same as at first, so the higher generation is the one sign that the mount
  // was gone in between.
  EXPECT_GT(again.generation, first.generation);
}

TEST(MountPointsSeen, ARecordThatCannotBeReadIsNeitherTrustedNorOverwritten) {
  plomartest::TempKeyTable keys;
  const std::string record = keys.mapped("/var/lib/plomar/mount-points-seen");
  ASSERT_TRUE(HVUtility::recordMountPointsSeen());
  ASSERT_TRUE(HVUtility::mountPointsSeen().has_value());
  EXPECT_TRUE(HVUtility::mountPointsSeen()->count("/"));
  // The length is given because a string built from the literal alone would stop at the first NUL:
  // 1 + 1 + 16 + 1 = 19 bytes. One triple would need four fields, and here there are two.
  const std::string damaged("7\0/only-two-fields\0", 19);
  ASSERT_TRUE(atomicWrite(record, damaged));
  EXPECT_FALSE(HVUtility::recordMountPointsSeen());
  EXPECT_FALSE(HVUtility::mountPointsSeen().has_value());
  // The damaged bytes are still there after the failed call, which shows that it did not start a
  // fresh record over them.
  EXPECT_EQ(platform::fileio::readFile(record).value_or(""), damaged);
}

}  // namespace
