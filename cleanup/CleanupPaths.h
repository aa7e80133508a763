#pragma once
// Path forms of the cleanup flows and the one test that decides whether a backed-up file is gone
// from this computer.
//
// Server paths are POSIX paths, with the computer's folder first when the account keeps several
// computers (/Mac1/home/a/f.txt). The online file index keeps them in the Windows form: every "/"
// a "\", every "'" doubled, one "\" in front (/home/a/f.txt is \\home\a\f.txt); a Qarn account
// first writes a "\" of a name as "!%". The path forms are pure functions (any thread).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/AccountRights.h"

#include "foundation/utility/HVUtility.h"

namespace cleanuppaths {

// Windows form of a POSIX path; a third leading "\" is dropped when `dropThirdBackslash`.
std::string windowsForm(const std::string& path, bool qarn, bool dropThirdBackslash = true);
// Back from the Windows form: "\" -> "/", "''" -> "'", "!%" -> "\" (Qarn), first character dropped.
std::string macForm(const std::string& windows, bool qarn);
// "/<folder>" joined with the path ("/" + folder + path); the path unchanged for no folder.
std::string addingMachineFolder(const std::string& path, const std::string& folder);
// The path without its first folder: /Mac1/home/a -> /home/a; "/" for one folder or less.
std::string removingMachineFolder(const std::string& path);

// The exact-prefix condition on FILEPATH of the Windows form of a backed-up entry: the rows of
// the entry itself and of everything below it, never of a sibling that only shares its leading
// characters (\\a\b selects \\a\b and \\a\b\x, not \\a\bc). Use with `?1` bound to the form.
inline constexpr const char* kBelowEntrySql =
    "(FILEPATH = ?1 OR substr(FILEPATH, 1, length(?1) + 1) = ?1 || '\\')";
// The same for an entry form that already ends with "\".
inline constexpr const char* kBelowFolderSql = "substr(FILEPATH, 1, length(?1)) = ?1";

// True when `path` is `entry` or lies below it (whole path components).
bool isAtOrBelow(const std::string& path, const std::string& entry);

// What this computer can say about a backed-up file.
enum class LocalState {
  Present,  // it is there (or something is there that cannot be told apart from it)
  Missing,  // it is known to be gone: its nearest existing folder is readable and it is not in it
  Unknown,  // its folder cannot be read, or it lies on a volume that is not mounted
};
// `mountPoints`: the mounted disk volumes (the partition list). A path below a media root
// ("/media", "/run/media/<user>") counts only while a mount point of the list holds it.
// The checks run with the rights of the account whose files these are (`rights`), never root's: a
// folder that account cannot list does not tell its files gone. No rights (the account is not
// known here): Unknown.
LocalState localStateOf(const std::string& path, const std::vector<std::string>& mountPoints,
                        const std::optional<platform::AccountRights>& rights);
// The same for many paths, with one switch of identity.
std::vector<LocalState> localStatesOf(const std::vector<std::string>& paths, const std::vector<std::string>& mountPoints,
                                      const std::optional<platform::AccountRights>& rights);

// A volume is present only by the mount table. The file systems that held the backed-up files of
// each entry, as the cleanup runs saw them: for every entry, the mount points under which its
// files were present and the file system mounted there then. A file found missing counts as gone
// only when the file system now holding its nearest existing folder is the one its entry's files
// were seen on at the innermost such mount point; a plain folder where a volume used to be
// mounted, or another file system mounted on the same path, is not that volume.
//
// A file system that no run saw holding files may still have held some (a volume mounted inside
// a backed-up folder, backed up and unmounted before any run): a missing file below a mount point
// of the machine-wide record of mount points seen (HVUtility::mountPointsSeen) that is not
// mounted now is Unknown.
//
// One run: load(), notePresent() for every present file, confirmMissing() for every file
// localStateOf() finds missing, then save(). A file system first seen holding an entry's files is
// kept until a run finds the entry's examined files below that mount point present, none missing,
// on another file system (then that one is recorded); likewise a seen mount point that is not
// mounted is let go for this record, until a file system is mounted there anew, once a run finds
// files below it present and none missing. Not shared between threads.
class BackedUpVolumes {
 public:
  // `recordFile`: where the record of this flow and account is kept. Reads the mount table now.
  static BackedUpVolumes load(const std::string& recordFile);

  // A backed-up file of `entry` is there.
  void notePresent(const std::string& path, const std::string& entry);
  // For a file that localStateOf() found Missing: Missing when it is known gone from the file
  // system its entry's files were seen on, else Unknown.
  LocalState confirmMissing(const std::string& path, const std::string& entry);
  // Writes the record with what this run saw.
  bool save();

  // The entry of `entries` that holds `path` (the longest); "" when none.
  static std::string entryHolding(const std::string& path, const std::vector<std::string>& entries);

 private:
  using Seen = std::map<std::string, std::string>;  // mount point -> file system identity
  std::string file_;
  std::optional<std::vector<HVUtility::MountedFileSystem>> mounts_;
  std::map<std::string, Seen> record_;                     // entry -> what held its files
  std::map<std::string, Seen> presentNow_;                 // entry -> what holds its present files now
  std::map<std::string, std::set<std::string>> missingUnder_;  // entry -> mount points with files missing
  std::map<std::string, std::set<std::string>> movedFrom_;  // entry -> recorded mount points its present files left
  // Seen mount points not mounted now (mount point -> generation seen), none when the record of
  // mount points seen cannot be read; those this record let go; and what this run found below them.
  std::optional<std::map<std::string, std::uint64_t>> unmountedSeen_;
  std::map<std::string, std::uint64_t> letGo_;
  std::set<std::string> presentBelowUnmounted_, missingBelowUnmounted_;
};

// Media-root entries that lie on none of the mount points are dropped; with no mount points at
// all every media-root entry is dropped (an unknown volume list must never make files look gone).
std::vector<std::string> entriesOnMountedVolumes(const std::vector<std::string>& entries,
                                                 const std::vector<std::string>& mountPoints);

// The partition list file (key "systemDiskPartitionDetails") refreshed and read: "/" and every
// mounted disk partition. Empty when it cannot be written or read.
std::vector<std::string> refreshedPartitionList();

// The stored form of a first-missing date: "2026-12-20 05:12:39 +0000" (the clock's now).
std::string dateDescription();
// Whole days from a stored date to now; none for a text that is not a date.
std::optional<long long> wholeDaysSince(const std::string& description);

}  // namespace cleanuppaths
