#pragma once
// Where root may back up an account's files to: the check the local-backup start, the scheduler
// and the destination-index writer share; and which drive a missing set item was on, the rule
// every backup's end reports share. Reads the mount table of HVUtility's volume sources.
// Safe from any thread (the account check switches only the calling thread's identity).

#include <optional>
#include <string>

namespace backupvolume {

// Whether root may back up onto the volume at `url` (a path or "file://" URL) for the desktop
// account `account`: a mounted volume as HVUtility::listMountedVolumesPaths lists it but never "/"
// (so no system folder's memory file system either), its mount point reached with no link on the
// way, which the account itself may read, write and enter (asked as the account: another
// account's drive, or a disk mounted for root only, is refused).
bool isBackupVolumeForAccount(const std::string& url, const std::string& account);

// The volume a backup-set item lies on: the first folder below a media root, or the second where
// the first is a plain folder of the desktop's per-user mounts ("/media/<user>/<volume>");
// none for an item outside the media roots.
std::optional<std::string> volumeOfSetItem(const std::string& path);

// For a set item that was not found: its volume when that volume is not there for a backup (not
// mounted, or not readable and writable), so its files were left out with a disconnected drive.
std::optional<std::string> disconnectedVolumeOfMissingItem(const std::string& path);

// What a job's reports say when items of its set lay on disconnected drives.
inline constexpr const char kDisconnectedDrivesNote[] =
    "NOTE:  Files / folders may not be considered for backup if the selected drives are disconnected.";

}  // namespace backupvolume
