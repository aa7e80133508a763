/*
 * Writes the list files that tell the engines which paths to back up or restore. For a backup,
 * writeBackupSetLists filters the roots, walks each folder and hands the accepted files to a
 * Dealer, which alternates them between two engines and writes a piece whenever a list is full.
 * For a restore, RestoreListWriter deals chosen or found names in the same alternating way, under
 * an optional parent line. Both go through writeListFile, whose format is one entry per line
 * without escaping, so names with line breaks are kept out beforehand. What is left out is for the
 * most part reported in vectors of the result or in refused_.
 */
#include "legacy/inputs/RunnerInputLists.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "walk/NuberoOperationFileExcludeController.h"
#include "engine/EngineSecretFiles.h"
#include "foundation/utility/HVUtility.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace legacy {

namespace text = platform::text;

// A line break inside a name would be read back as two entries, and an empty name would make a
// blank line.
bool fitsOneListLine(std::string_view name) {
  return !name.empty() && name.find('\n') == std::string_view::npos && name.find('\r') == std::string_view::npos;
}

// Checks the name part by part, so that it cannot climb out of the folder it is joined to. "a/b/"
// passes: its parts are "a", "b" and an empty last one. "a//b" fails on the empty middle part,
// "a/../b" on "..", and "/a" on its first character.
bool isSafeRelativeName(std::string_view name) {
  if (!fitsOneListLine(name) || name.front() == '/') return false;
  std::size_t start = 0;
  // The bound includes name.size() so that the empty part after a final "/" is visited too; start
  // then moves past the size and ends the loop.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    // A trailing "/" (a folder the search names) leaves one empty last part, which is allowed.
    if ((part.empty() && end != name.size()) || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Builds all bytes before writing, so one unfit entry fails the call with no file written. Parent
// "/Docs" with entries "a" and "b" gives "/Docs\na\nb", without a final line break. An empty path
// is a failure too, which is how a missing path callback shows up.
bool writeListFile(const std::string& path, const std::vector<std::string>& entries, const std::string& parentFolder) {
  if (path.empty() || (!parentFolder.empty() && !fitsOneListLine(parentFolder))) return false;
  std::string bytes;
  if (!parentFolder.empty()) bytes = parentFolder + "\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!fitsOneListLine(entries[i])) return false;
    if (i) bytes += '\n';
    bytes += entries[i];
  }
  return writeEngineRunFile(path, bytes);
}

// A path that cannot be queried counts as not FAT, so the size limit is then not applied.
bool isFatFileSystem(const std::string& path) {
  struct statfs fs{};
  return ::statfs(path.c_str(), &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
}

namespace {

std::string fatSkipLine(const std::string& path, std::uint64_t size, bool root) {
  const std::string sizeText = HVUtility::formatedFileSizeAsString(size);
  const std::string described =
      root ? text::format("File:%@, File size: %@ Description: The destination drive is of FAT32 format and it can "
                          "store files only less than 4 GB in size]",
                          {path, sizeText})
           : text::format("File: %@ File size: %@ Description: The destination drive is of FAT32 format and it can "
                          "store files only less than 4 GB in size]",
                          {path, sizeText});
  return "[Skipped]: " + described;
}

// Holds references to the request and the result, which must outlive it. Files wait in memory
// until their list reaches pieceSize or remainders() is called, so a run that ends early leaves
// the waiting entries unwritten although fileCount already includes them.
class Dealer {
 public:
  Dealer(const BackupListRequest& request, BackupListResult& result) : request_(request), result_(result) {}

  // Deals one file; false when a piece could not be written.
  bool deal(const std::string& path, std::uint64_t size) {
    ++result_.fileCount;
    result_.totalSize += size;
    // Small files take no turn in the alternation; they gather in a list of their own with its own
    // path numbering.
    if (request_.isSmall && request_.isSmall(size)) {
      small_.push_back(path);
      return small_.size() < request_.pieceSize || writeSmall();
    }
    // With pieceSize 2 and files a, b, c, d, list 0 is written as {a, c} once c arrives, and list
    // 1 as {b, d} once d does.
    lists_[dealt_ % 2].push_back(path);
    ++dealt_;
    for (int engine = 0; engine < 2; ++engine) {
      if (lists_[engine].size() >= request_.pieceSize && !write(engine)) return false;
    }
    return true;
  }
  // An empty folder root is listed as itself, in engine one's list, uncounted.
  void listFolder(const std::string& path) {
    lists_[0].push_back(path);
    ++folders_[0];
  }
  bool remainders() {
    for (int engine = 0; engine < 2; ++engine)
      if (!lists_[engine].empty() && !write(engine)) return false;
    return small_.empty() || writeSmall();
  }
  std::size_t dealt() const { return dealt_; }

 private:
  // The number and the list move on only after a successful write. On failure the result is marked
  // incomplete with the failed path, which is why callers can simply return.
  bool write(int engine) {
    const std::string path = request_.piecePath ? request_.piecePath(next_) : std::string();
    if (!writeListFile(path, lists_[engine])) {
      result_.complete = false;
      result_.failedPiece = path;
      return false;
    }
    // The third value counts all entries, the fourth only files: five entries with one folder
    // among them give 5 and 4. It must be computed before the list and its folder count are reset.
    result_.pieces.push_back({path, engine, lists_[engine].size(), lists_[engine].size() - folders_[engine]});
    ++next_;
    lists_[engine].clear();
    folders_[engine] = 0;
    if (request_.pieceWritten) request_.pieceWritten(result_.pieces.back(), false);
    return true;
  }

  bool writeSmall() {
    const std::string path = request_.smallPiecePath ? request_.smallPiecePath(nextSmall_) : std::string();
    if (!writeListFile(path, small_)) {
      result_.complete = false;
      result_.failedPiece = path;
      return false;
    }
    // Small pieces are always recorded for engine 0 and appear both in pieces and in smallPieces.
    result_.pieces.push_back({path, 0, small_.size(), small_.size()});
    result_.smallPieces.push_back(path);
    ++nextSmall_;
    small_.clear();
    if (request_.pieceWritten) request_.pieceWritten(result_.pieces.back(), true);
    return true;
  }

  const BackupListRequest& request_;
  BackupListResult& result_;
  std::vector<std::string> lists_[2];
  std::size_t folders_[2] = {0, 0};  // folder entries of each list
  std::vector<std::string> small_;
  std::int64_t nextSmall_ = 0;
  std::size_t dealt_ = 0;
  std::int64_t next_ = 0;
};

// Without a stop flag the run cannot be stopped.
bool stopped(const BackupListRequest& r) { return r.stop && r.stop->load(); }

// The limit itself is already too large, and it matters only for a local backup onto FAT.
bool tooLargeForDestination(const BackupListRequest& r, std::uint64_t size) {
  return r.isLocalBackup && r.isFatFS && size >= kFatFileLimit;
}

// The walk of one folder root; false when a piece could not be written.
bool walkFolder(const std::string& root, const BackupListRequest& r, BackupListResult& result, Dealer& dealer,
                bool& anyExcluded) {
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    // Checked once per folder, so a stop takes effect after the current folder's files are dealt.
    // It returns true because nothing failed; the caller has to look at result.stopped.
    if (stopped(r)) {
      result.stopped = true;
      return true;
    }
    const std::string folder = std::move(todo.back());
    todo.pop_back();
    // O_NOFOLLOW refuses a folder that was replaced by a symbolic link since it was listed. Of the
    // errors only a denied permission is reported; a folder that has vanished is passed over.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == EACCES) result.permissionDenied.push_back(folder);
      continue;
    }
    // On success the stream owns fd and closedir() closes it; only on failure is it closed by
    // hand. Until then fd stays usable for the calls below.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // readdir() gives no fixed order, so sorting makes the dealing repeatable for an unchanged
    // folder.
    std::sort(names.begin(), names.end());
    std::vector<std::string> subfolders;
    for (const std::string& name : names) {
      struct stat s{};
      // Looks at the entry itself, not at a link's target. An entry gone since the listing is
      // skipped.
      if (::fstatat(fd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
      const bool isFolder = S_ISDIR(s.st_mode);
      const bool plain = isFolder || S_ISREG(s.st_mode);
      // Anything but a folder or regular file is left out here, such as links, sockets and pipes.
      // An excluded folder only sets anyExcluded and is not reported by path; its contents are
      // never walked.
      if (!plain || (r.exclusions && r.exclusions->excludesWalkedItem(path, S_ISLNK(s.st_mode) || S_ISSOCK(s.st_mode)))) {
        anyExcluded = true;
        if (!isFolder) result.excluded.push_back(path);
        continue;
      }
      if (!fitsOneListLine(name)) {
        result.skipped.push_back(path);
        continue;
      }
      // A folder needs search permission as well as read. An unreadable folder is reported, an
      // unreadable file is dropped without an entry.
      if (r.rights && !platform::accountMayAccess(*r.rights, fd, name.c_str(), isFolder ? R_OK | X_OK : R_OK)) {
        if (isFolder) result.permissionDenied.push_back(path);
        continue;
      }
      if (isFolder) {
        subfolders.push_back(path);
        continue;
      }
      const auto size = static_cast<std::uint64_t>(s.st_size);
      if (tooLargeForDestination(r, size)) {
        result.sessionLines.push_back(fatSkipLine(path, size, false));
        continue;
      }
      if (!dealer.deal(path, size)) {
        ::closedir(dir);
        return false;
      }
    }
    ::closedir(dir);
    // Depth first, in name order.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) todo.push_back(std::move(*it));
  }
  return true;
}

}  // namespace

// Keeps the given order. Duplicates are found by exact text, so {"/a", "/a", "*"} gives the root
// "/a" and puts the second "/a" and "*" into excluded.
std::vector<std::string> filterSetRoots(const std::vector<std::string>& given,
                                        const NuberoOperationFileExcludeController* exclusions,
                                        std::vector<std::string>& excluded) {
  std::vector<std::string> roots;
  for (const std::string& root : given) {
    const bool out = root.empty() || root == "/" || root == "*" ||
                     std::find(roots.begin(), roots.end(), root) != roots.end() ||
                     (exclusions && exclusions->shouldExcludeUserFile(root));
    if (out) {
      excluded.push_back(root);
    } else {
      roots.push_back(root);
    }
  }
  return roots;
}

// Handles the roots one after another with one Dealer, so a piece can hold files of several roots.
// A failed write or a stop returns at once with what has been gathered so far.
BackupListResult writeBackupSetLists(const BackupListRequest& r) {
  BackupListResult result;
  Dealer dealer(r, result);
  const std::vector<std::string> roots = filterSetRoots(r.roots, r.exclusions, result.excluded);
  for (const std::string& root : roots) {
    if (stopped(r)) {
      result.stopped = true;
      return result;
    }
    if (!fitsOneListLine(root)) {
      result.skipped.push_back(root);
      continue;
    }
    struct stat st{};
    // lstat() keeps a root that is a symbolic link from being followed; such a root ends up in
    // excluded.
    if (::lstat(root.c_str(), &st) != 0) {
      result.missingRoots.push_back(root);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (r.rights) {
        const int fd = platform::openFolderAsAccount(*r.rights, root);
        // "." asks about the opened folder itself, so the check applies to the very folder that
        // was opened.
        const bool readable = fd >= 0 && platform::accountMayAccess(*r.rights, fd, ".", R_OK | X_OK);
        if (fd >= 0) ::close(fd);
        if (!readable) {
          result.permissionDenied.push_back(root);
          continue;
        }
      }
      const std::size_t before = dealer.dealt();
      bool anyExcluded = false;
      if (!walkFolder(root, r, result, dealer, anyExcluded)) return result;
      if (result.stopped) return result;
      if (dealer.dealt() == before && !anyExcluded) dealer.listFolder(root);
      continue;
    }
    // The same rules as for walked entries, applied to a root that is not a folder.
    if (!S_ISREG(st.st_mode) || (r.exclusions && r.exclusions->excludesWalkedItem(root, S_ISLNK(st.st_mode)))) {
      result.excluded.push_back(root);
      continue;
    }
    if (r.rights) {
      // The access check takes an open folder and a name in it, so a single file is checked
      // through its parent.
      const std::string parent = text::deletingLastPathComponent(root);
      const int fd = platform::openFolderAsAccount(*r.rights, parent.empty() ? "/" : parent);
      const std::string name = text::lastPathComponent(root);
      const bool readable = fd >= 0 && platform::accountMayAccess(*r.rights, fd, name.c_str(), R_OK);
      if (fd >= 0) ::close(fd);
      if (!readable) continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (tooLargeForDestination(r, size)) {
      result.sessionLines.push_back(fatSkipLine(root, size, true));
      continue;
    }
    if (!dealer.deal(root, size)) return result;
  }
  // The return value can be ignored: a failed write has already marked the result incomplete.
  dealer.remainders();
  return result;
}

// ---- restore lists ----

RestoreListWriter::RestoreListWriter(bool qarn, std::function<std::string(std::int64_t)> piecePath,
                                     std::size_t pieceSize)
    : qarn_(qarn), piecePath_(std::move(piecePath)), pieceSize_(pieceSize) {}

// On failure the list keeps its entries and the number does not advance. The piece records
// list.size(), so neither the marker nor the parent line is counted.
bool RestoreListWriter::writeOne(std::vector<std::string>& list, int engine, const std::string& parentLine,
                                 bool marker) {
  // A list without an entry is never written: an engine started on a marker alone restores nothing.
  if (list.empty()) return true;
  std::vector<std::string> entries;
  entries.reserve(list.size() + 1);
  if (marker) entries.emplace_back(kRestoreMarkerLine);
  entries.insert(entries.end(), list.begin(), list.end());
  const std::string path = piecePath_ ? piecePath_(next_) : std::string();
  if (!writeListFile(path, entries, parentLine)) return false;
  pieces_.push_back({path, engine, list.size()});
  ++next_;
  list.clear();
  return true;
}

// With all false only full lists are written, with all true also partly filled ones. The engine
// number is the reverse of the index: files a, b, c lie as {a, c} in lists[0] and {b} in lists[1],
// and are written as {b} for engine 0, then {a, c} for engine 1.
bool RestoreListWriter::writeLists(std::vector<std::string> lists[2], const std::string& parentLine, bool marker,
                                   bool all) {
  // Engine one's list (index 1) first, as the writers have it.
  for (int engine : {0, 1}) {
    std::vector<std::string>& list = lists[engine == 0 ? 1 : 0];
    if ((all || list.size() >= pieceSize_) && !writeOne(list, engine, parentLine, marker)) return false;
  }
  return true;
}

// Items that are neither "Folder" nor "File" are ignored. totalBytes_ is summed before the first
// write, whereas totalFileCount_ grows as files are dealt, so after a failure the two may cover
// different files.
bool RestoreListWriter::writeChosen(const std::vector<Item>& items, std::vector<std::string>* folders) {
  std::vector<std::string> files;
  for (const Item& item : items) {
    if (item.type == "Folder") {
      if (folders) folders->push_back(item.name);
    } else if (item.type == "File") {
      if (!fitsOneListLine(item.name)) {
        refused_.push_back(item.name);
        continue;
      }
      files.push_back(item.name);
      totalBytes_ += item.size;
    }
  }
  // lists[0]: engine two (even entries), lists[1]: engine one (odd entries).
  std::vector<std::string> lists[2];
  if (qarn_) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      lists[i % 2].push_back(files[i]);
      ++totalFileCount_;
      if (!writeLists(lists, {}, true, false)) return false;
    }
    return writeLists(lists, {}, true, true);
  }
  // rsync protocol: one list per folder, under the folder's line ("/" for files at the top).
  std::string present;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string folder = text::deletingLastPathComponent(files[i]);
    if (folder.empty()) folder = "/";
    // A list file has a single parent line, so both lists are emptied before the folder changes.
    // "/a/x", "/a/y", "/b/z" give {y} and {x} under "/a", then {z} under "/b". Files of one folder
    // should be adjacent, or it gets further pieces.
    if (!present.empty() && folder != present && !writeLists(lists, present, false, true)) return false;
    present = folder;
    lists[i % 2].push_back(text::lastPathComponent(files[i]));
    ++totalFileCount_;
    if (!writeLists(lists, present, false, false)) return false;
  }
  return present.empty() || writeLists(lists, present, false, true);
}

// Refused names do not make the call fail; they are only collected in refused_. For qarn, folder
// "/home/u/Docs" and name "/home/u/Docs/a/b.txt" give the parent line "/home/u/" and the entry
// "Docs/a/b.txt". Otherwise the names must already be relative to the folder.
bool RestoreListWriter::writeFound(const std::string& folder, const std::vector<std::string>& names) {
  std::vector<std::string> lists[2];
  std::string parentLine;
  std::string base = folder;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (qarn_) {
    // Relative to the folder's parent: "<folder's name>/<rest>", under the parent's line.
    std::string parent = text::deletingLastPathComponent(base);
    parentLine = (parent.empty() || parent == "/") ? "/" : parent + "/";
  } else {
    parentLine = base.empty() ? "/" : base;
  }
  const std::string folderName = text::lastPathComponent(base);
  std::size_t i = 0;
  for (const std::string& name : names) {
    if (!name.empty() && name.back() == '/') continue;  // a folder: its files come in their own records
    std::string entry;
    if (qarn_) {
      // The slash at the end keeps a sibling such as "/home/u/Docs2/x" from matching
      // "/home/u/Docs".
      const std::string prefix = base == "/" ? "/" : base + "/";
      if (!text::startsWith(name, prefix) || !isSafeRelativeName(name.substr(prefix.size())) || folderName.empty()) {
        refused_.push_back(name);
        continue;
      }
      entry = folderName + "/" + name.substr(prefix.size());
    } else {
      if (!isSafeRelativeName(name)) {
        refused_.push_back(name);
        continue;
      }
      entry = name;
    }
    // The index advances only for accepted names, so refused ones do not upset the alternation.
    lists[i++ % 2].push_back(entry);
    ++totalFileCount_;
    if (!writeLists(lists, parentLine, false, false)) return false;
  }
  return writeLists(lists, parentLine, false, true);
}

}  // namespace legacy
