#pragma once
// Where root may back up an account's files to: the check the local-backup start, the scheduler
// and the destination-index writer share. Reads the mount table of HVUtility's volume sources.
// Safe from any thread (the account check switches only the calling thread's identity).

#include <string>

namespace backupvolume {

// Whether root may back up onto the volume at `url` (a path or "file://" URL) for the desktop
// account `account`: a mounted volume as HVUtility::listMountedVolumesPaths lists it but never "/"
// (so no system folder's memory file system either), its mount point reached with no link on the
// way, which the account itself may read, write and enter (asked as the account: another
// account's drive, or a disk mounted for root only, is refused).
bool isBackupVolumeForAccount(const std::string& url, const std::string& account);

}  // namespace backupvolume
