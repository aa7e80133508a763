#pragma once
// The one way this system opens its own files: state, settings, logs and reports, wherever they lie.
// Many of them lie in folders other accounts can write (homes, the group-shared folders, the logs
// and session-upload folders), where the root daemon must never be steered by what a user planted.
//
// A path is opened one component at a time from "/" (or the working folder for a relative path).
// A link is followed only where it lies in a trusted folder: one owned by root (or by this process's
// own user) that nobody else may write, so the link was put there by the same owner. Below the first
// folder that anyone else can write, every component is opened with O_NOFOLLOW: a link there is
// refused. Every open has O_NOCTTY, the last component also O_NONBLOCK, so a FIFO or a device never
// blocks the caller; what is opened must be a regular file (or a folder where a folder is wanted).
// In a folder others can write, a folder must belong to that folder's owner, to root or to this
// process's user, or it is refused, not entered (a member of a shared folder cannot plant one for
// root to write into); a file must belong to the folder's owner or to root (any owner in a
// root-owned shared folder), and a file with a second hard link is refused.
//
// Ownership: a folder or file made here belongs to the owner and group of the folder it is made in
// (so what root makes in a home is the home owner's, and in a group-shared folder keeps its group);
// that is the only ownership change this layer makes, on items it has just made and filled itself.
//
// Reads are capped; a larger file is refused with a trace line. Failures are results; nothing here
// throws. Safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/FileIO.h"

namespace platform::safefile {

// Read caps, one per kind of file.
inline constexpr std::size_t kPropertyListMaxBytes = 16u << 20;
inline constexpr std::size_t kJsonMaxBytes = 16u << 20;
inline constexpr std::size_t kLoginDetailsMaxBytes = 1u << 20;
inline constexpr std::size_t kDayFileMaxBytes = 64u << 20;
// Logs, session texts, lists and anything not named above.
inline constexpr std::size_t kTextMaxBytes = fileio::kDefaultReadCap;

// Opens an existing folder (O_RDONLY | O_DIRECTORY); invalid on failure.
fileio::UniqueFd openFolder(const std::string& path);
// The same, making missing folders on the way, each with exactly `mode` (never world-writable)
// and owned like the folder it is made in.
fileio::UniqueFd makeFolders(const std::string& path, unsigned mode);
bool createFolders(const std::string& path, unsigned mode);
// makeFolders(path, mode) for a `path` at or below `folderPath`, whose folder the caller holds open
// (`folderFd`, from openFolder or makeFolders): only the components below it are walked, with the
// same checks. Invalid when `path` is not below `folderPath` or goes up with "..".
fileio::UniqueFd makeFoldersBelow(int folderFd, const std::string& folderPath, const std::string& path, unsigned mode);

// Folders root keeps for itself below a folder it holds open (`rootFd`): each of `components` is
// made with `mode` when missing and left with this process's owner, and each is opened with
// O_NOFOLLOW, so a link on the way (or an item of another owner) refuses the walk. Every component
// must be one plain name. The last folder opened; invalid on failure.
fileio::UniqueFd makeOwnFoldersBelow(int rootFd, const std::vector<std::string>& components, unsigned mode);
// Writes `bytes` aside in the opened folder `folderFd` and renames it to `name` (one plain name):
// a reader sees the old file or the new one, and a link in the file's place is replaced, never
// followed. The new file keeps this process's owner.
bool writeAtomicallyAt(int folderFd, const std::string& name, std::string_view bytes, unsigned mode);
// The account a file written here is for.
struct FileOwner {
  uid_t uid;
  gid_t gid;
};
// The same for `owner`: the temporary, made here (never through a link), takes the owner, group
// and exactly `mode` and is flushed to disk before the rename, so what appears under `name` is
// already the account's and root only ever hands on what it has just written.
bool writeAtomicallyAt(int folderFd, const std::string& name, std::string_view bytes, unsigned mode,
                       const FileOwner& owner);

// An existing regular file opened read-only; invalid on failure.
fileio::UniqueFd openForReading(const std::string& path);
// The whole file, or empty when it is missing, not a plain file, refused, or over `maxBytes`.
std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes = kTextMaxBytes);
// The whole file only when root or `owner` owns it and nobody else may write it (no group or
// other write bit): what another account could have planted or changed is never read. Checked
// and read through one descriptor; empty otherwise.
std::optional<std::string> readFileOwnedBy(const std::string& path, std::optional<uid_t> owner,
                                           std::size_t maxBytes = kTextMaxBytes);
// The rest of a file opened above (so what was checked through the descriptor is what is read);
// `path` names it in the trace line.
std::optional<std::string> readOpenFile(int fd, std::size_t maxBytes, const std::string& path);

struct WriteOptions {
  unsigned mode = 0644;
  // Replacing a file keeps its owner, group and permission bits (less world-write and set-id bits);
  // `mode` is for a new file.
  bool keepExisting = false;
  // Missing folders above the file are made (`mode` of folders: 0755), owned like their parent.
  bool makeFolders = false;
  // Anything but a plain file in the file's place (a link, a FIFO) fails the write instead of
  // being replaced.
  bool plainFileOnly = false;
  // The new file and the rename are flushed to disk before the call returns.
  bool sync = true;
};
// Writes aside, fsyncs and renames into place: a reader sees the old file or the new one. On failure
// the old file is untouched and no temporary stays. A link in the file's place is replaced, not followed.
bool writeAtomically(const std::string& path, std::string_view bytes, const WriteOptions& options);
bool writeAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0644);

// An existing plain file opened with O_APPEND (made with `newFileMode` when missing and `create`
// is set); for writers that keep the descriptor. Invalid on failure, errno ENOENT when missing.
fileio::UniqueFd openForAppending(const std::string& path, unsigned newFileMode = 0644, bool create = false);

// A plain file opened for writing and emptied, made with `newFileMode` when missing (owned like its
// folder); for writers that stream (archives). Invalid on failure.
fileio::UniqueFd openForWriting(const std::string& path, unsigned newFileMode);

// Appends with O_APPEND. A missing file is made with `newFileMode` when `create` is set, else false.
bool append(const std::string& path, std::string_view bytes, unsigned newFileMode = 0644, bool create = true);

// Replaces the contents of an existing plain file in place (its owner and mode stay); false when
// it is missing or refused.
bool overwrite(const std::string& path, std::string_view bytes);

// Removes one file (or a link itself); false when it was absent or its folder was refused.
bool removeFile(const std::string& path);
// Removes a file, a link itself, or a folder with everything in it, each through its opened folder:
// no link is followed at any depth. True when nothing is left (also when nothing was there).
bool removeTree(const std::string& path);
// renameat between two safely opened folders (same file system).
bool rename(const std::string& from, const std::string& to);
// A rename, or across file systems a bounded copy and removal; a failed move leaves `from` in place.
bool move(const std::string& from, const std::string& to, unsigned mode = 0660);

// Copies the plain file `from` to `to`, which must not exist yet (false, and nothing changed, when
// it does): both through their opened folders, the copy written aside and linked in whole, handed
// to the owner and group of its folder with the source's mode. No size cap: for databases.
bool copyFile(const std::string& from, const std::string& to);

// Hands an item to the owner and group of its folder, with `mode`, only when this process's user
// owns it and, for a file, it has no other name: only what this process made itself is handed on.
// True when the item is as asked afterwards.
bool shareLikeFolder(const std::string& path, unsigned fileMode, unsigned folderMode);

// Gives an item this process owns (a file with one name) the group `gid` (none for -1) and `mode`;
// anything else is left as it is. True when the item is as asked afterwards.
bool protectOwnItem(const std::string& path, gid_t gid, unsigned mode);
// The same with the mode chosen from what the item is; an empty answer leaves the item alone.
bool protectOwnItem(const std::string& path, gid_t gid,
                    const std::function<std::optional<unsigned>(const struct stat&)>& modeFor);

// Lines about refused opens go to the trace unless a Quiet is alive on this thread (the log writer
// itself uses this layer, and must not write about its own failures into the log it is writing).
class Quiet {
 public:
  Quiet();
  ~Quiet();
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  bool was_;
};

// Removes `name` (one plain name) from the folder held open at `folderFd`: a file, a link itself, or
// a folder with everything in it, each level opened from the one above with O_NOFOLLOW, so a link
// planted at any depth is removed, never entered. True when nothing is left (also when nothing was there).
bool removeTreeBelow(int folderFd, const std::string& name);

}  // namespace platform::safefile
