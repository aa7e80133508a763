#pragma once
// The folder that plays the server. Layout below the store root (every name is one path
// component; nothing below the root is followed through a link):
//
//   <user>/password, <user>/pvtkey    optional: what "--password-file=" / "--pvt-key=" must hold
//   <user>/objects/<md5>              stored content by checksum (links and dedup checks use it)
//   <user>/[device-<id>/]<module>/... the current files of that account and device, a plain tree
//   <user>/[device-<id>/]versions/<module>/<path>/<n>   earlier versions, n = 1 the oldest
//   <user>/[device-<id>/]trash/<module>/<path>          deleted files
//   <user>/[device-<id>/]journal      one "index\tF|D\tpath" line per change (sync checks)
//   .faults/<key>                     "fail the first N times" counters

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tools/engine-sim/SimRun.h"
#include "tools/engine-sim/SimSupport.h"

namespace enginesim {

// The store root: $ENGINE_SIM_STORE, else "store=" in $ENGINE_SIM_CONFIG or in
// "engine-sim.conf" beside the executable. Made when missing (0700).
std::string resolveStoreRoot(const std::string& executable, std::string* error);

struct CopyOutcome {
  bool ok = false;
  bool cancelled = false;
  int error = 0;  // errno of a failed read or write
  std::string md5;
  std::uint64_t bytes = 0;
};

// Copies `srcFd` (from its start, `srcStat.st_size` bytes) into `name` in `dstDirFd`: the copy
// takes the name only when complete, so no partial file is ever seen there (an unnamed file
// linked in where the file system allows, else a hidden temporary file renamed); paced by the
// run's steering files. `progress` gets the bytes done so far now and then during a long copy.
// `beforeReplace` runs once the copy is complete, just before it takes the target's name. The
// MD5 of the bytes written is computed during the copy when `digestWanted`.
CopyOutcome copyInto(int srcFd, int dstDirFd, const std::string& name, const struct stat& srcStat, Run& run,
                     const std::function<void(std::uint64_t)>& progress,
                     const std::function<void()>& beforeReplace = nullptr, bool digestWanted = true);

// The descriptors of the folders last asked for, kept while the next items ask for them again
// (lists come grouped by folder, the files of a few folders taking turns). A folder found missing
// stays missing until forget(); one that could not be made is tried again. -1 with errno set on
// failure.
class FolderCache {
 public:
  int get(int rootFd, const std::vector<std::string>& comps, bool create);
  // The next get() opens its folder again (after this run made or moved something there).
  void forget() { entries_.clear(); }

 private:
  struct Entry {
    std::vector<std::string> comps;
    UniqueFd fd;
    int error = 0;
  };
  static constexpr std::size_t kKept = 8;
  std::vector<Entry> entries_;  // the most recently asked for first
};

// Earlier versions of `name` kept in a versions folder (the one of its parent); 0 for none or
// a missing folder (-1).
int versionsIn(int versionsFolderFd, const std::string& name);

class Account {
 public:
  Account(int storeFd, std::string user, std::string device);
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }  // the account folder
  const std::string& user() const { return user_; }

  std::vector<std::string> deviceComps() const;  // below the account folder
  std::vector<std::string> dataComps(const std::string& module) const;
  std::vector<std::string> versionsComps(const std::string& module) const;
  std::vector<std::string> trashComps(const std::string& module) const;
  // Image renditions ("--thumbnail" uploads), kept apart from the files the account lists and
  // restores, under the same paths.
  std::vector<std::string> thumbnailComps(const std::string& module) const;

  // Number of the current version of a stored file (earlier versions + 1).
  int currentVersion(const std::string& module, const std::vector<std::string>& rel) const;
  // Moves the current file into the versions folder; false when that failed.
  bool keepAsVersion(const std::string& module, const std::vector<std::string>& rel);
  // Opens version `n` (1-based) of a stored file, or the current file when n is the current one.
  int openVersion(const std::string& module, const std::vector<std::string>& rel, int n, bool trash) const;

  // Content objects by checksum.
  bool hasObject(const std::string& md5) const;
  int openObject(const std::string& md5) const;
  // False when the store held that content already.
  bool addObject(int dirFd, const std::string& name, const std::string& md5);

  // Change journal of this device. The run keeps it open between appends; each append locks it,
  // so runs side by side number their lines in one sequence.
  std::uint64_t appendJournal(char type, const std::string& path);
  std::vector<std::tuple<std::uint64_t, char, std::string>> journal() const;
  std::string recreateTime();  // nanoseconds since 1970 when the journal began

  std::uint64_t usedBytes(std::uint64_t* files) const;

 private:
  int fd_ = -1;
  std::string user_;
  std::string device_;
  int objectsFd_ = -1;  // opened (made) by the first addObject
  int journalFd_ = -1;  // opened by the first appendJournal
  // This run's last journal line: its index and where the journal ended after it.
  std::uint64_t journalIndex_ = 0;
  off_t journalEnd_ = -1;
};

// Walks a stored tree; `visit` gets the path (relative, "/"-joined from the walk's start)
// and the stat of every entry, folders before what they hold. The entry at path `skip` and
// what it holds are left out.
void walkTree(int dirFd, const std::string& prefix,
              const std::function<void(const std::string&, const struct stat&)>& visit,
              const std::string& skip = "");

}  // namespace enginesim
