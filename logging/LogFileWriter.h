#pragma once
// The one append routine of every log writer, and the size cap shared by the loggers.
// Logging never fails visibly: none of these report a write error.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Appends `text` to the file at `path`: O_APPEND when the file exists (concurrent appenders in
// this and other processes never overwrite each other), else the file is created atomically.
// Nothing happens for an empty path or empty text.
void writeToFile(const std::string& path, std::string_view text);

// True when the retain-details file (key "RetainDetailsFile") holds "ShouldRetainLogs" equal to
// the text "1". Any other value, a missing key or an unreadable file means no retention.
bool shouldRetainLogs();

// Empties the file at `path` (atomically, as empty text) when it is larger than `capBytes`.
// With `consultRetention`, a file is kept whatever its size while logs are retained; the setting
// is read anew on each call. True when the file was emptied.
bool clearLogsIfLarger(const std::string& path, std::uint64_t capBytes, bool consultRetention);

// One log file kept open between appends, so that a chatty kind does not open and close its
// file for every write. append() follows the writeToFile rules and reuses the descriptor only
// while the name still leads to the same file: a file replaced (cut at start-up, emptied by
// another logger's cap check), removed or renamed away is opened anew by name.
//
// append() and close() are called under their owner's lock; size() may be called from any
// thread at the same time (it only reads the descriptor and the file's identity).
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends as writeToFile does. The file's size after the append when known.
  std::optional<std::uint64_t> append(const std::string& path, std::string_view text);
  // The size of the file at `path` now: through the open descriptor while its file still has a
  // name (one renamed away is noticed by the next append), else by name. Nothing when there is
  // no file.
  std::optional<std::uint64_t> size(const std::string& path) const;
  // The size the cap check after each line needs, without a system call a line: the size this
  // process last read or wrote, read again by size() whenever any log writer of this process has
  // written since (writeToFile and every LogFile count their writes), and at least every
  // kRefreshSizeAfter for writers in other processes.
  std::optional<std::uint64_t> sizeForCap(const std::string& path) const;
  static constexpr std::chrono::milliseconds kRefreshSizeAfter{100};
  // Appends to the file at `path` only when it is there already (a missing file is not made),
  // reusing the descriptor as append() does. False when nothing could be written.
  bool appendToExisting(const std::string& path, std::string_view text);
  // Opens the file at `path` now, when it exists (after the file was replaced under its name).
  void reopen(const std::string& path);
  // clearLogsIfLarger for this file: empties the file at `path` when it is larger than
  // `capBytes` and logs are not retained. The kept file, while the name leads to it, is cut to
  // nothing in place (one step, no new file; an append racing it lands in the emptied file);
  // any other is replaced by an empty one, which is then kept. True when the file was emptied.
  bool emptyIfLarger(const std::string& path, std::uint64_t capBytes);
  void close();

 private:
  bool adopt(int fd);

  // The size last known and the write count it was known at, in one word (the count's low
  // kCountBits bits, the size above them), and when it was read.
  void keepSize(std::uint64_t writesBefore, std::uint64_t size) const;
  static constexpr unsigned kCountBits = 20;
  mutable std::atomic<std::uint64_t> known_{~std::uint64_t{0}};
  mutable std::atomic<std::int64_t> knownAt_{0};

  std::atomic<int> fd_{-1};
  std::atomic<std::uint64_t> device_{0};
  std::atomic<std::uint64_t> inode_{0};
};
