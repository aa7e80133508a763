#pragma once
// The engine input lists of the in-daemon runner: the list-file format, the backup-set writer
// (roots filtered, folders walked, files dealt in turn to engine one and engine two, a piece
// written whenever a list holds 950 names) and the restore-set writers (chosen files at once,
// the files of a folder search as they arrive).
//
// A list line is one name. A name holding a line feed or a carriage return is never written: it
// is handed back as skipped, so one name never becomes two entries. A piece that cannot be written
// ends the writing with `complete` false and the failed piece named: the caller starts no engine
// on a partial list. Names that a server search reports are checked before they enter a restore
// list: no ".." component, no leading "/", no line break, and below the folder searched.
//
// Functions and writers over the file system; no shared state. A writer object is used by one
// thread at a time.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AccountRights.h"

class NuberoOperationFileExcludeController;

namespace legacy {

inline constexpr std::size_t kPieceSize = 950;  // CHANGEABLE_VALUE
inline constexpr std::uint64_t kFatFileLimit = 4294967296ULL;
inline constexpr const char* kRestoreMarkerLine = "$$$$$$$$$$$$$$###############";

// A name one list line can carry: not empty, no line feed, no carriage return.
bool fitsOneListLine(std::string_view name);
// A path a server search reports, relative to what was searched: one line, not absolute, no ".."
// or "." component, no empty component.
bool isSafeRelativeName(std::string_view name);
// The list file (writeFile): the optional parent-folder line, then the entries joined by "\n", no
// line feed after the last; written atomically, owner-only. False when any entry cannot be one
// line or the write fails; nothing is left at `path` then.
bool writeListFile(const std::string& path, const std::vector<std::string>& entries,
                   const std::string& parentFolder = {});
// The file system holding `path` is FAT (vfat/msdos), whose files stay below 4 GiB.
bool isFatFileSystem(const std::string& path);

struct ListPiece {
  std::string path;
  int engine = 0;  // 0 engine one, 1 engine two
  std::size_t entries = 0;
  std::size_t files = 0;  // the entries that are files (an empty folder root is listed as itself)
};

struct BackupListRequest {
  std::vector<std::string> roots;
  // The account's exclusions; none: nothing excluded.
  const NuberoOperationFileExcludeController* exclusions = nullptr;
  std::function<std::string(std::int64_t number)> piecePath;
  bool isLocalBackup = false;
  bool isFatFS = false;  // the local destination is a FAT volume
  // With rights, only what the account may read is listed.
  std::optional<platform::AccountRights> rights;
  const std::atomic<bool>* stop = nullptr;
  std::size_t pieceSize = kPieceSize;
  // A Wi-Fi device job: files `isSmall` says go to lists of their own, named by smallPiecePath.
  std::function<bool(std::uint64_t size)> isSmall;
  std::function<std::string(std::int64_t number)> smallPiecePath;
  // Told of each piece once it is written (on the walking thread), so engines can start on it
  // while the walk goes on; `small`: one of the small-file lists.
  std::function<void(const ListPiece& piece, bool small)> pieceWritten;
};

struct BackupListResult {
  std::vector<ListPiece> pieces;  // in the order written (piece numbers 0, 1, 2, ...)
  std::vector<std::string> smallPieces;  // a Wi-Fi job's small-file lists, also in `pieces`
  std::vector<std::string> skipped;  // names no list line can carry
  std::vector<std::string> excluded;
  std::vector<std::string> permissionDenied;  // folders that could not be read
  std::vector<std::string> missingRoots;
  std::vector<std::string> sessionLines;  // "[Skipped]: ..." of files too large for the destination
  std::size_t fileCount = 0;
  std::uint64_t totalSize = 0;
  bool complete = true;  // false: a piece could not be written (failedPiece)
  bool stopped = false;
  std::string failedPiece;
};

// writeBackupsetObjectsToFile: the whole set into pieces.
BackupListResult writeBackupSetLists(const BackupListRequest& request);
// The set's root filter: the roots kept, in order; a root given twice is kept once, "/" and "*"
// are never walked whole, and the account's exclusions (none: nothing) apply. The others go to
// `excluded`.
std::vector<std::string> filterSetRoots(const std::vector<std::string>& roots,
                                        const NuberoOperationFileExcludeController* exclusions,
                                        std::vector<std::string>& excluded);

// The restore-set writers of one restore job. Qarn accounts list server paths: chosen files in
// full behind the marker line, files found in a folder relative to that folder's parent (the list
// then begins with the parent's line). rsync-protocol accounts list names under their folder's
// line, one folder per list. Entry i goes to engine two when i is even, to engine one when odd.
class RestoreListWriter {
 public:
  struct Item {
    std::string type;  // "File" or "Folder"
    std::string name;  // server path
    std::uint64_t size = 0;
  };

  RestoreListWriter(bool qarn, std::function<std::string(std::int64_t number)> piecePath,
                    std::size_t pieceSize = kPieceSize);

  // writeRestoreSetObjectsToFile: lists the chosen files and answers the folders still to search.
  // False when a piece could not be written.
  bool writeChosen(const std::vector<Item>& items, std::vector<std::string>* folders);
  // The names a search of `folder` reported (searchDidReceiveData / searchDidFinishSuccessfully).
  // A Qarn name is the server path below `folder`; an rsync name is relative to `folder`. Unsafe
  // names are refused (refused()) and never listed. False when a piece could not be written.
  bool writeFound(const std::string& folder, const std::vector<std::string>& names);

  const std::vector<ListPiece>& pieces() const { return pieces_; }
  const std::vector<std::string>& refused() const { return refused_; }
  std::int64_t totalFileCount() const { return totalFileCount_; }
  std::uint64_t totalBytes() const { return totalBytes_; }

 private:
  bool writeLists(std::vector<std::string> lists[2], const std::string& parentLine, bool marker, bool all);
  bool writeOne(std::vector<std::string>& list, int engine, const std::string& parentLine, bool marker);

  bool qarn_;
  std::function<std::string(std::int64_t)> piecePath_;
  std::size_t pieceSize_;
  std::int64_t next_ = 0;
  std::vector<ListPiece> pieces_;
  std::vector<std::string> refused_;
  std::int64_t totalFileCount_ = 0;
  std::uint64_t totalBytes_ = 0;
};

}  // namespace legacy
