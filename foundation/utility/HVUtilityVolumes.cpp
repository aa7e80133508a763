// HVUtility: volumes, backup disks and network drives.

#include <libmount/libmount.h>
#include <libudev.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

namespace {

namespace text = platform::text;
namespace fileio = platform::fileio;

// Held just long enough to copy or replace gSources. The drive set functions take it while they
// hold gDrivesMutex, so code that holds this one must not take gDrivesMutex.
std::mutex gSourcesMutex;
HVUtility::VolumeSources gSources;

// The external-drive set, guarded while it is rebuilt and while it is searched.
std::mutex gDrivesMutex;
// Network mounts are stored with a trailing "/", disks without one. atOrBelow trims the slash, so
// both forms match alike.
std::set<std::string> gDrives;

struct MountEntry {
  std::string source;
  std::string target;
  std::string fsType;
  std::string root;  // the folder of the file system mounted here ("/" unless a bind mount)
  unsigned major = 0;
  unsigned minor = 0;
  bool network = false;
  bool pseudo = false;
};

// libmount and libudev hand back null for a field that is absent, and a std::string must not be
// built from null.
std::string orEmpty(const char* s) { return s ? std::string(s) : std::string(); }

// The mount table in mount order; none when it cannot be read.
std::optional<std::vector<MountEntry>> readMountTable() {
  std::string path;
  {
    std::lock_guard lock(gSourcesMutex);
    path = gSources.mountInfoPath;
  }
  if (!fileio::exists(path)) return std::nullopt;
  std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)> table(mnt_new_table_from_file(path.c_str()),
                                                                   &mnt_unref_table);
  if (!table) return std::nullopt;
  std::unique_ptr<libmnt_iter, decltype(&mnt_free_iter)> iter(mnt_new_iter(MNT_ITER_FORWARD), &mnt_free_iter);
  if (!iter) return std::nullopt;
  std::vector<MountEntry> entries;
  // Borrowed from the table, which keeps ownership. The strings are therefore copied into the
  // entry before the table is released.
  libmnt_fs* fs = nullptr;
  while (mnt_table_next_fs(table.get(), iter.get(), &fs) == 0) {
    MountEntry e;
    e.source = orEmpty(mnt_fs_get_source(fs));
    e.target = orEmpty(mnt_fs_get_target(fs));
    e.fsType = orEmpty(mnt_fs_get_fstype(fs));
    e.root = orEmpty(mnt_fs_get_root(fs));
    const dev_t devno = mnt_fs_get_devno(fs);
    e.major = ::major(devno);
    e.minor = ::minor(devno);
    e.pseudo = mnt_fs_is_pseudofs(fs) != 0;
    // A "//server/share" source and the two sshfs types count as network mounts even where
    // libmount does not class them so.
    e.network = mnt_fs_is_netfs(fs) != 0 || text::startsWith(e.source, "//") || e.fsType == "fuse.sshfs" ||
                e.fsType == "sshfs";
    if (!e.target.empty()) entries.push_back(std::move(e));
  }
  return entries;
}

// `path` lies strictly below `folder` (whole components).
bool strictlyBelow(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  // The size test turns away the folder itself written with a slash: "/media/" is not below
  // "/media".
  return path.size() > prefix.size() && text::startsWith(path, prefix);
}

// `path` is `entry` or lies below it (whole components).
bool atOrBelow(const std::string& path, std::string entry) {
  while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
  // "/" survives the trimming above and so holds each absolute path; an empty entry holds nothing.
  if (entry.empty()) return false;
  return path == entry || strictlyBelow(path, entry);
}

// Whole components are compared, so "/home/a/disk" is inside a system folder and "/homes/disk" is
// not.
bool inSystemFolder(const std::string& target) {
  static const char* kSystem[] = {"/bin", "/boot", "/dev", "/efi", "/etc", "/home", "/lib", "/lib32", "/lib64",
                                  "/nix", "/opt", "/proc", "/root", "/run", "/sbin", "/snap", "/srv", "/sys",
                                  "/tmp", "/usr", "/var"};
  for (const char* s : kSystem) {
    if (atOrBelow(target, s)) return true;
  }
  return false;
}

// A file system that holds files (a disk, a share, or memory), not a kernel interface.
bool holdsFiles(const MountEntry& e) {
  // libmount classes tmpfs and ramfs as pudo file systems although they store files, so they are
  // let in by name.
  return !e.pseudo || e.fsType == "tmpfs" || e.fsType == "ramfs" || e.network;
}

bool isBlockDevice(const MountEntry& e) { return text::startsWith(e.source, "/dev/") && !e.pseudo; }

// What stands for an entry of "/Volumes": a mount under a media root, or a disk or share mounted
// whole somewhere outside the system folders.
bool isVolumeMount(const MountEntry& e, const std::vector<std::string>& mediaRoots) {
  // "/" is left out here because listMountedVolumesPaths puts it first by itself.
  if (e.target == "/" || !holdsFiles(e)) return false;
  // Media roots come before the system folder test, so a mount below a root counts even if that
  // root lies in "/run" or "/tmp". Here the type of file system does not matter as long as it
  // holds files, and a bind mount counts too.
  for (const std::string& root : mediaRoots) {
    if (strictlyBelow(e.target, root)) return true;
  }
  // Outside the media roots the rules are stricter: "/dev/nvme1n1p1" on "/mnt/backup" passes,
  // "/dev/sda1" on "/boot/efi" falls to the system folder test, and a bind mount falls because its
  // root is a folder such as "/var/lib/x".
  return (e.network || isBlockDevice(e)) && e.root == "/" && !inSystemFolder(e.target);
}

std::vector<MountEntry> volumeMounts(const std::vector<MountEntry>& table) {
  const std::vector<std::string> roots = platform::hostpaths::mediaRoots();
  std::vector<MountEntry> out;
  for (const MountEntry& e : table) {
    if (!isVolumeMount(e, roots)) continue;
    // Two mounts stacked on one point would list it twice; the first entry is kept and table order
    // is preserved.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const MountEntry& o) { return o.target == e.target; });
    if (!seen) out.push_back(e);
  }
  return out;
}

// A file URL ("file:///media/x%20y/") or a plain path, as a standardised path.
std::string pathFromURL(const std::string& url) {
  std::string path = url;
  if (text::startsWith(path, "file://")) {
    path = NSStringHalvernExtension::stringByReplacingRFC3875PercentEscapesUsingEncoding(path.substr(7));
    if (text::startsWith(path, "localhost/")) path = path.substr(9);
  }
  path = text::standardizePath(path);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Follows symbolic links and needs the path to exist. Failure comes back as an empty string, which
// isVolume answers by keeping the path it had, and isFATFileSystem and isBackupVolumeForAccount by
// saying no.
std::string canonical(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::canonical(path, ec);
  return ec ? std::string() : p.string();
}

// Adds to the set without clearing it. The callers pass gDrives itself and must hold gDrivesMutex.
// Without a mount table the set stays as it was.
void collectNetworkMounts(std::set<std::string>& drives) {
  std::optional<std::vector<MountEntry>> table = readMountTable();
  if (!table) return;
  for (const MountEntry& e : *table) {
    // A root mounted over the network is stored as "/", since adding a slash would give "//".
    if (e.network && !e.target.empty()) drives.insert(e.target == "/" ? "/" : e.target + "/");
  }
}

void collectExternalDrives(std::set<std::string>& drives) {
  std::optional<std::vector<MountEntry>> table = readMountTable();
  if (!table) return;
  std::function<std::optional<HVUtility::DiskAttachment>(unsigned, unsigned)> probe = HVUtility::volumeSources().diskAttachment;
  // With no probe set in the sources, udev on this machine is asked.
  if (!probe) probe = &HVUtility::udevDiskAttachment;
  for (const MountEntry& e : volumeMounts(*table)) {
    // Hidden volumes are skipped; the boot volume is never listed.
    if (text::lastPathComponent(e.target).rfind('.', 0) == 0) continue;
    // The probe looks up a block device by its number, which a share or a memory file system does
    // not have.
    if (!isBlockDevice(e) || (e.major == 0 && e.minor == 0)) continue;
    std::optional<HVUtility::DiskAttachment> attachment = probe(e.major, e.minor);
    // A disk the probe knows nothing about is left out, as an internal one is.
    if (attachment && HVUtility::isExternalAttachment(*attachment)) drives.insert(e.target);
  }
}

// One deleter for both handle types; the overload picks the matching unref. It is for handles this
// code owns, not for parents obtained from a device.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

}  // namespace

// ---- sources ---------------------------------------------------------------------------------

HVUtility::VolumeSources HVUtility::volumeSources() {
  std::lock_guard lock(gSourcesMutex);
  return gSources;
}

// Takes effect at the next read of the mount table. The drive set keeps its content until
// updateListOfNetworkDevices rebuilds it.
void HVUtility::setVolumeSourcesForTesting(VolumeSources sources) {
  std::lock_guard lock(gSourcesMutex);
  gSources = std::move(sources);
}

// USB, FireWire and Secure Digital are external whatever `internal` says. Buses also found inside
// a machine depend on it: "SATA" with internal true gives false, with internal false gives true.
// Other names, such as "MMC" or an empty one, are not external.
bool HVUtility::isExternalAttachment(const DiskAttachment& a) {
  if (a.protocol == "USB" || a.protocol == "FireWire" || a.protocol == "Secure Digital") return true;
  if (a.protocol == "SAS" || a.protocol == "PCI-Express" || a.protocol == "SATA") return !a.internal;
  return false;
}

// Finds the device by number, climbs from a partition to its disk, then names the bus by the first
// test that matches. If none matches, the protocol stays empty and isExternalAttachment says no.
// None is returned when udev does not know the device.
std::optional<HVUtility::DiskAttachment> HVUtility::udevDiskAttachment(unsigned major, unsigned minor) {
  std::unique_ptr<udev, UdevDeleter> u(udev_new());
  if (!u) return std::nullopt;
  std::unique_ptr<udev_device, UdevDeleter> device(udev_device_new_from_devnum(u.get(), 'b', makedev(major, minor)));
  if (!device) return std::nullopt;
  udev_device* disk = device.get();
  const std::string devtype = orEmpty(udev_device_get_devtype(disk));
  if (devtype == "partition") {
    // The parent belongs to `device` and is not released here, so `disk` is good for as long as
    // `device` lives. The climb matters for "removable", an attribute of the whole disk that its
    // partitions lack.
    if (udev_device* parent = udev_device_get_parent_with_subsystem_devtype(disk, "block", "disk")) disk = parent;
  }
  auto ancestor = [&](const char* subsystem) {
    return udev_device_get_parent_with_subsystem_devtype(disk, subsystem, nullptr);
  };
  DiskAttachment a;
  const std::string bus = orEmpty(udev_device_get_property_value(device.get(), "ID_BUS"));
  const std::string syspath = orEmpty(udev_device_get_syspath(disk));
  // The order decides. A USB disk also has a SCSI ancestor, as SATA disks do on Linux, so the SCSI
  // test has to come last or both would be named "SAS".
  if (ancestor("usb") || bus == "usb") {
    a.protocol = "USB";
  } else if (ancestor("firewire") || ancestor("ieee1394") || bus == "ieee1394") {
    a.protocol = "FireWire";
  } else if (udev_device* card = ancestor("mmc")) {
    // Cards and soldered chips share the mmc subsystem; the type tells them apart, and just "SD"
    // leads to an external drive.
    a.protocol = orEmpty(udev_device_get_sysattr_value(card, "type")) == "SD" ? "Secure Digital" : "MMC";
  } else if (ancestor("nvme")) {
    a.protocol = "PCI-Express";
  } else if (bus == "ata" || syspath.find("/ata") != std::string::npos) {
    a.protocol = "SATA";
  } else if (bus == "scsi" || ancestor("scsi")) {
    a.protocol = "SAS";
  }
  // An attribute that cannot be read gives an empty string and so counts as internal, which keeps
  // a SATA, SAS or PCI-Express disk out of the drive set.
  a.internal = orEmpty(udev_device_get_sysattr_value(disk, "removable")) != "1";
  return a;
}

// ---- volumes ---------------------------------------------------------------------------------

std::vector<std::string> HVUtility::listMountedVolumesPaths() {
  std::vector<std::string> paths;
  // The boot volume leads the list and is there even when the mount table cannot be read.
  if (fileio::isDirectory("/")) paths.push_back("/");
  std::optional<std::vector<MountEntry>> table = readMountTable();
  if (!table) return paths;
  for (const MountEntry& e : volumeMounts(*table)) {
    // An entry whose mount point is not a directory now, such as a file bound over a file, is
    // dropped.
    if (fileio::isDirectory(e.target)) paths.push_back(e.target);
  }
  return paths;
}

// Wider than volumeMounts: a mount in a system folder or a bind mount counts too, provided it
// holds files. The path must be the mount point itself; a folder inside the volume gives false.
bool HVUtility::isVolume(const std::string& url) {
  std::string path = pathFromURL(url);
  if (path.empty()) return false;
  // A link to a mount point is followed; a path that cannot be resolved is looked up as it was
  // given.
  if (std::string real = canonical(path); !real.empty()) path = real;
  std::optional<std::vector<MountEntry>> table = readMountTable();
  if (!table) return false;
  return std::any_of(table->begin(), table->end(),
                     [&](const MountEntry& e) { return e.target == path && holdsFiles(e); });
}

bool backupvolume::isBackupVolumeForAccount(const std::string& url, const std::string& account) {
  const std::string path = pathFromURL(url);
  // A path that is missing or runs through a symbolic link differs from its canonical form and is
  // refused, so the path compared with the mount table is the one whose access is checked below.
  if (path.empty() || path == "/" || canonical(path) != path) return false;
  std::optional<std::vector<MountEntry>> table = readMountTable();
  if (!table) return false;
  const std::vector<MountEntry> volumes = volumeMounts(*table);
  if (std::none_of(volumes.begin(), volumes.end(), [&](const MountEntry& e) { return e.target == path; })) return false;
  const std::optional<platform::AccountRights> rights = platform::accountRightsOf(account);
  // The account needs to read, write and search the volume's top folder. An account whose rights
  // cannot be found is refused.
  return rights && platform::accountMayAccess(*rights, AT_FDCWD, path.c_str(), R_OK | W_OK | X_OK);
}

// Works out the volume from the text of the path, so it also answers for a volume that is not
// mounted. The first media root holding the path decides; outside the roots there is none.
std::optional<std::string> backupvolume::volumeOfSetItem(const std::string& path) {
  for (const std::string& root : platform::hostpaths::mediaRoots()) {
    const std::string prefix = text::standardizePath(root) + "/";
    if (!text::startsWith(path, prefix)) continue;
    std::vector<std::string> parts = text::split(path.substr(prefix.size()), "/");
    if (parts.empty() || parts[0].empty()) return std::nullopt;
    std::string volume = prefix + parts[0];
    // Some media roots hold a folder per account. For "/media/alice/STICK/a" the parts are
    // "alice", "STICK" and "a"; "/media/alice" is a folder but no volume, so the answer becomes
    // "/media/alice/STICK". With two parts, as in "/media/STICK/a", the first one stands.
    if (parts.size() > 2 && !parts[1].empty() && fileio::isDirectory(volume) && !HVUtility::isVolume(volume))
      volume += "/" + parts[1];
    return text::standardizePath(volume);
  }
  return std::nullopt;
}

std::optional<std::string> backupvolume::disconnectedVolumeOfMissingItem(const std::string& path) {
  std::optional<std::string> volume = volumeOfSetItem(path);
  // None has two meanings: the path is below no media root, or its volume is mounted and writable.
  // A volume mounted read-only is therefore returned as disconnected.
  if (!volume || (HVUtility::isVolume(*volume) && HVUtility::isWritableFileAtPath(*volume))) return std::nullopt;
  return volume;
}

bool HVUtility::isFATFileSystem(const std::string& path) {
  const std::string real = canonical(path);
  if (real.empty()) return false;
  if (std::optional<std::vector<MountEntry>> table = readMountTable()) {
    // The innermost mount holding the path; of two on the same point the later one shows.
    const MountEntry* holder = nullptr;
    for (const MountEntry& e : *table) {
      // "/media/STICK/sub" is held by "/" with 1 character and by "/media/STICK" with 12, so the
      // second wins.
      if (atOrBelow(real, e.target) && (!holder || e.target.size() >= holder->target.size())) holder = &e;
    }
    if (holder) {
      const std::string type = platform::utf16::toLower(holder->fsType);
      return type == "msdos" || type == "vfat";
    }
  }
  // Reached without a mount table or when no entry holds the path. The kernel reports the same
  // magic number for msdos and vfat.
  struct statfs st {};
  if (::statfs(real.c_str(), &st) != 0) return false;
  return st.f_type == MSDOS_SUPER_MAGIC;
}

// ---- the external-drive set ------------------------------------------------------------------

void HVUtility::updateListOfNetworkDevices() {
  std::lock_guard lock(gDrivesMutex);
  // Clearing and refilling under one lock keeps readers from seeing a half-built set, and drops
  // drives that have gone. The disk probe runs under this lock too, so it must not call a function
  // that takes gDrivesMutex.
  gDrives.clear();
  collectNetworkMounts(gDrives);
  collectExternalDrives(gDrives);
}

void HVUtility::listOfNetworkDevices() {
  std::lock_guard lock(gDrivesMutex);
  // Adds to what is there; a share unmounted since stays until the next full rebuild.
  collectNetworkMounts(gDrives);
}

void HVUtility::getUsbDeviceList() {
  std::lock_guard lock(gDrivesMutex);
  collectExternalDrives(gDrives);
}

// Returns a copy, so the caller can walk it without the lock. It holds external disks as well as
// network mounts.
std::set<std::string> HVUtility::listOfNetworkDevice() {
  std::lock_guard lock(gDrivesMutex);
  return gDrives;
}

// Answers from the set as last built and reads no mount table, so updateListOfNetworkDevices has
// to run first and again after mounts change. External disks count as well as shares. The path is
// compared as text, without following links.
bool HVUtility::IsNetworkDrive(const std::string& path) {
  if (path.empty()) return false;
  std::lock_guard lock(gDrivesMutex);
  // Whole components only: "/media/STICK" holds "/media/STICK/a", not "/media/STICK2/a".
  return std::any_of(gDrives.begin(), gDrives.end(), [&](const std::string& entry) { return atOrBelow(path, entry); });
}

// ---- Time Machine stores ---------------------------------------------------------------------

std::vector<std::string> HVUtility::timeMachineFolders() {
  std::vector<std::string> stores;
  for (const std::string& volume : listMountedVolumesPaths()) {
    const std::string store = volume + "/" + "Backups.backupdb";
    if (fileio::isDirectory(store)) stores.push_back(store);
  }
  return stores;
}

// Needs two things: a mounted volume whose alphabetically first ".backupdb" entry is
// "Backups.backupdb", and a backup set path that names such a store.
bool HVUtility::isTimeMachineFolderPresentLocallyAndInBackupSet(const std::vector<std::string>& backupSetPaths) {
  for (const std::string& volume : listMountedVolumesPaths()) {
    std::vector<std::string> stores;
    std::error_code ec;
    // The error code keeps an unreadable volume from throwing; the walk just ends with the names
    // gathered so far.
    for (std::filesystem::directory_iterator it(volume, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (text::pathExtension(name) == "backupdb") stores.push_back(name);
    }
    // Directory order is arbitrary, so sorting is what makes "first" mean something:
    // "Archive.backupdb" comes before "Backups.backupdb" and rules the volume out.
    std::sort(stores.begin(), stores.end());
    if (stores.empty() || stores.front() != "Backups.backupdb") continue;
    const std::string store = volume + "/" + "Backups.backupdb";
    if (!fileio::isDirectory(store)) continue;
    for (const std::string& p : backupSetPaths) {
      // The name may stand anywhere in the path, so "/a/Backups.backupdb/b" counts although it
      // lies on another volume.
      if (p.find("Backups.backupdb") != std::string::npos || p == store) return true;
    }
  }
  return false;
}

// ---- Wi-Fi drives ----------------------------------------------------------------------------

bool HVUtility::isWifiDiskForUser(const std::string& user) {
  // Both files are looked up in the home of the console user; `user` merely fills a place in the
  // path of the second.
  const std::optional<std::string> home = platform::hostpaths::homeForUser(getConsoleUserName());
  // `user` becomes part of a path below, so a value such as "../svc" is refused before it is used.
  if (!home || !text::isSafePathComponent(user)) return false;
  const std::string settingsPath = text::standardizePath(text::format(HVLocalizedString("WifiDrivePath"), {*home}));
  std::optional<platform::Value> settings = platform::plist::readFile(settingsPath);
  if (!settings || !settings->isDictionary()) return false;

  const std::string destinationPath =
      text::standardizePath(text::format(HVLocalizedString("DestinationDrivePath"), {*home, user}));
  std::string destination = fileio::readFile(destinationPath, 1 << 16).value_or("");
  while (!destination.empty() && (destination.back() == '\n' || destination.back() == '\r')) destination.pop_back();
  // The line breaks trimmed above would otherwise stay in the name: "/media/alice/Drive2" followed
  // by a newline must give "Drive2".
  const std::string volumeName = text::lastPathComponent(destination);

  const platform::Value& drives = (*settings)["WifiDrive"];
  if (drives.isString()) {
    const std::string single = drives.asString();
    // A single name is stored back as a list of one, with the other settings kept, so the next
    // call takes the array branch. The answer rests on the name already read and does not wait on
    // the result of the write.
    platform::Value migrated = *settings;
    migrated.set("WifiDrive", platform::Value::array({platform::Value(single)}));
    SettingsFileWriter::writePlist(settingsPath, migrated);
    return single == volumeName;
  }
  if (drives.isArray()) {
    const platform::Array& list = drives.asArray();
    return std::any_of(list.begin(), list.end(),
                       [&](const platform::Value& v) { return v.isString() && v.asString() == volumeName; });
  }
  return false;
}

bool HVUtility::isNuberoWifiDiskForProfile(const std::string& profile) {
  const std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (!home) return false;
  const std::optional<std::string> expected = DeploymentSettings::stringValue(kDeploymentWifiStorageDeviceAddressKey);
  // An empty expected value would equal an empty address file, so it is refused here.
  if (!expected || expected->empty()) return false;
  const std::string path = text::standardizePath(text::format(HVLocalizedString("WifiDeviceAddress"), {*home}));
  std::optional<std::string> address = fileio::readFile(path, 1 << 16);
  // The whole content is compared, so an address that merely starts with the expected one does not
  // match.
  return address && *address == *expected;
}

// ---- partition list --------------------------------------------------------------------------

bool HVUtility::writeAppleFileSystemPartionDetails() {
  std::optional<std::vector<MountEntry>> table = readMountTable();
  if (!table) return false;
  platform::Value points = platform::Value::array();
  // Spots repeated mount points while the array keeps table order. Unlike volumeMounts, this list
  // takes in "/" and disks in system folders.
  std::set<std::string> seen;
  for (const MountEntry& e : *table) {
    // Disk partitions mounted whole; bind mounts show a folder of one again.
    if (!isBlockDevice(e) || e.root != "/") continue;
    if (seen.insert(e.target).second) points.push_back(e.target);
  }
  const std::string path = text::standardizePath(HVLocalizedString("systemDiskPartitionDetails"));
  return platform::plist::writeFile(path, points, platform::plist::Format::Xml, 0644);
}

// ---- mounted file systems --------------------------------------------------------------------

std::optional<std::vector<HVUtility::MountedFileSystem>> HVUtility::mountedFileSystems() {
  // Asks for the kernel's mount number that is never given twice while it runs (in stx_mnt_id).
  constexpr unsigned kStatxMountIdUnique = 0x4000;
  std::optional<std::vector<MountEntry>> table = readMountTable();
  if (!table) return std::nullopt;
  std::unique_ptr<libmnt_cache, decltype(&mnt_unref_cache)> cache(mnt_new_cache(), &mnt_unref_cache);
  std::vector<MountedFileSystem> out;
  for (const MountEntry& e : *table) {
    std::string identity = e.fsType + "|";
    const char* uuid = nullptr;
    // The string belongs to the cache and is copied on the next line. A disk keeps its UUID when
    // its device name changes; without a UUID the source name has to do.
    if (isBlockDevice(e) && cache) uuid = mnt_cache_find_tag_value(cache.get(), e.source.c_str(), "UUID");
    identity += uuid ? std::string("uuid:") + uuid : "source:" + e.source;
    identity += "|" + e.root;
    // A share is told apart by its source; its server is not asked.
    if (!e.network) {
      struct statx st {};
      // Looks at the top folder of whatever is mounted there now. If it fails, the identity simply
      // ends after the root folder.
      if (::statx(AT_FDCWD, e.target.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
                  STATX_BTIME | STATX_INO | kStatxMountIdUnique, &st) == 0) {
        // Tells apart file systems with the same type and source and no UUID, such as two memory
        // file systems. The inode number stands in where no birth time is kept.
        identity += (st.stx_mask & STATX_BTIME)
                        ? "|born:" + std::to_string(st.stx_btime.tv_sec) + "." + std::to_string(st.stx_btime.tv_nsec)
                        : "|ino:" + std::to_string(st.stx_ino);
        // A memory file system mounted anew is new (and may get the old one's birth time within one
        // clock tick); any other keeps its files from one mount, or boot, to the next.
        if ((e.fsType == "tmpfs" || e.fsType == "ramfs") && (st.stx_mask & kStatxMountIdUnique))
          identity += "|mount:" + std::to_string(st.stx_mnt_id);
      }
    }
    // Table order is kept, and fileSystemHolding relies on it to prefer the later of two mounts on
    // one point.
    out.push_back({e.target, identity});
  }
  return out;
}

// The result points into `mounts`, so it is good while that vector lives unchanged; null when no
// mount holds the path. The longest mount point wins, and at equal length the later one. Links in
// `path` are not resolved.
const HVUtility::MountedFileSystem* HVUtility::fileSystemHolding(const std::vector<MountedFileSystem>& mounts,
                                                                  const std::string& path) {
  const MountedFileSystem* holder = nullptr;
  for (const MountedFileSystem& m : mounts) {
    if (atOrBelow(path, m.target) && (!holder || m.target.size() >= holder->target.size())) holder = &m;
  }
  return holder;
}

// ---- mount points seen -----------------------------------------------------------------------

namespace {

// The record: the last generation given, then (mount point, identity, generation) triples; every
// field ends with a NUL, so any bytes a mount point holds are kept.
constexpr std::size_t kSeenRecordMaxBytes = 16 << 20;

// Guards the read, change and write of the record as one step among the threads of this process.
std::mutex& seenRecordMutex() {
  static std::mutex m;
  return m;
}

std::string seenRecordPath() { return text::standardizePath(HVLocalizedString("MountPointsSeenFile")); }

struct SeenRecord {
  // The highest generation given so far. It is saved with the record so that a number is not given
  // twice, even after a restart.
  std::uint64_t last = 0;
  // By mount point. An empty identity marks a point where nothing is mounted any more; its
  // generation stays.
  std::map<std::string, HVUtility::SeenMountPoint> points;
};

// None when the file exists and cannot be read whole.
std::optional<SeenRecord> readSeenRecord(const std::string& path) {
  SeenRecord record;
  // A missing file is an empty record, the normal first run. It must stay distinct from none,
  // which stops recordMountPointsSeen from writing.
  if (!fileio::exists(path)) return record;
  std::optional<std::string> bytes = fileio::readFile(path, kSeenRecordMaxBytes);
  if (!bytes) return std::nullopt;
  std::vector<std::string> fields;
  for (std::size_t at = 0, end; (end = bytes->find('\0', at)) != std::string::npos; at = end + 1)
    fields.push_back(bytes->substr(at, end - at));
  // A whole record has 1 + 3n fields. Two fields leave (2 - 1) % 3 = 1 and are refused. The empty
  // test comes first because size() - 1 would wrap around.
  if (fields.empty() || (fields.size() - 1) % 3 != 0) return std::nullopt;
  auto number = [](const std::string& f) -> std::optional<std::uint64_t> {
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so stoull cannot
    // throw for range; the digit test rules out its other exception.
    if (f.empty() || f.find_first_not_of("0123456789") != std::string::npos || f.size() > 19) return std::nullopt;
    return std::stoull(f);
  };
  std::optional<std::uint64_t> last = number(fields[0]);
  if (!last) return std::nullopt;
  record.last = *last;
  // The count test above makes sure that i + 1 and i + 2 exist for each triple.
  for (std::size_t i = 1; i < fields.size(); i += 3) {
    std::optional<std::uint64_t> generation = number(fields[i + 2]);
    if (!generation) return std::nullopt;
    record.points[fields[i]] = {fields[i + 1], *generation};
  }
  return record;
}

}  // namespace

// Brings the record in line with the mount table. Say "/media/STICK" has generation 5 and 5 was
// the last given: unmounting empties its identity and keeps 5, and mounting the same disk again
// gives 6, because its identity differs from the empty one. A remount between two calls goes
// unnoticed if the identity is the same. False means nothing new was stored.
bool HVUtility::recordMountPointsSeen() {
  std::lock_guard lock(seenRecordMutex());
  const std::string path = seenRecordPath();
  std::optional<std::vector<MountedFileSystem>> mounts = mountedFileSystems();
  if (path.empty() || !mounts) return false;
  std::optional<SeenRecord> record = readSeenRecord(path);
  if (!record) return false;
  // The file system in sight at each mount point: of two on one point the later.
  std::map<std::string, std::string> now;
  // Entries come in table order, so a later mount on the same point overwrites the earlier one.
  for (const MountedFileSystem& m : *mounts) now[m.target] = m.identity;
  bool changed = false;
  for (const auto& [target, identity] : now) {
    auto it = record->points.find(target);
    if (it == record->points.end() || it->second.identity != identity) {
      record->points[target] = {identity, ++record->last};
      changed = true;
    }
  }
  for (auto& [target, seen] : record->points) {
    if (now.count(target) || seen.identity.empty()) continue;
    seen.identity.clear();  // unmounted: the next file system seen there is new, whatever it is
    changed = true;
  }
  // Nothing is written when nothing changed, so frequent calls do not touch the file.
  if (!changed) return true;
  std::string bytes = std::to_string(record->last);
  bytes += '\0';
  for (const auto& [target, seen] : record->points) {
    // The order of these three fields is the one readSeenRecord takes apart, and each needs its
    // closing NUL, since bytes after the last NUL are not read.
    for (const std::string& field : {target, seen.identity, std::to_string(seen.generation)}) {
      bytes += field;
      bytes += '\0';
    }
  }
  fileio::createDirectories(text::deletingLastPathComponent(path), 0755);
  return fileio::atomicWrite(path, bytes, 0600);
}

// Gives the state as last recorded and does not look at the mount table, so recordMountPointsSeen
// has to run first for a current view. A missing record gives an empty map; none means one that
// cannot be read.
std::optional<std::map<std::string, HVUtility::SeenMountPoint>> HVUtility::mountPointsSeen() {
  std::lock_guard lock(seenRecordMutex());
  std::optional<SeenRecord> record = readSeenRecord(seenRecordPath());
  if (!record) return std::nullopt;
  return std::move(record->points);
}
