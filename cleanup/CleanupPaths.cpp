#include "cleanup/CleanupPaths.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace cleanuppaths {

namespace {

std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out += to;
  }
  out.append(s, pos, std::string::npos);
  return out;
}

bool onMediaRoot(const std::string& path) {
  for (const std::string& root : platform::hostpaths::mediaRoots()) {
    const std::string base = withoutTrailingSlash(root);
    if (base.size() > 1 && platform::text::startsWith(path, base + "/")) return true;
  }
  return false;
}

bool onMountPoint(const std::string& path, const std::vector<std::string>& mountPoints) {
  for (const std::string& m : mountPoints) {
    const std::string point = withoutTrailingSlash(m);
    if (point == "/" || point.empty()) continue;
    if (isAtOrBelow(withoutTrailingSlash(path), point)) return true;
  }
  return false;
}

}  // namespace

std::string windowsForm(const std::string& path, bool qarn, bool dropThirdBackslash) {
  std::string p = qarn ? replaceAll(path, "\\", "!%") : path;
  std::string out = "\\";
  for (char c : p) {
    if (c == '/') out += '\\';
    else if (c == '\'') out += "''";
    else out += c;
  }
  if (dropThirdBackslash && platform::text::startsWith(out, "\\\\\\")) out.erase(0, 1);
  return out;
}

std::string macForm(const std::string& windows, bool qarn) {
  std::string p = windows;
  for (char& c : p)
    if (c == '\\') c = '/';
  p = replaceAll(p, "''", "'");
  if (qarn) p = replaceAll(p, "!%", "\\");
  return p.empty() ? p : p.substr(1);
}

std::string addingMachineFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return path;
  return "/" + folder + (platform::text::startsWith(path, "/") ? path : "/" + path);
}

std::string removingMachineFolder(const std::string& path) {
  std::vector<std::string> parts;
  for (auto& c : platform::text::split(path, "/"))
    if (!c.empty()) parts.push_back(c);
  if (parts.size() <= 1) return "/";
  parts.erase(parts.begin());
  return "/" + platform::text::join(parts, "/");
}

bool isAtOrBelow(const std::string& path, const std::string& entry) {
  const std::string e = withoutTrailingSlash(entry);
  if (e == "/") return platform::text::startsWith(path, "/");
  return path == e || platform::text::startsWith(path, e + "/");
}

namespace {

// With the calling thread's own rights.
LocalState stateWithThreadRights(const std::string& path, const std::vector<std::string>& mountPoints) {
  if (path.empty() || path[0] != '/') return LocalState::Unknown;
  if (onMediaRoot(path) && !onMountPoint(path, mountPoints)) return LocalState::Unknown;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return LocalState::Present;
  if (errno != ENOENT) return LocalState::Unknown;  // EACCES, ENOTDIR, I/O errors: not known to be gone
  // Gone only when the nearest folder that exists can be read: a folder we cannot list could
  // still hold it.
  std::string folder = platform::text::deletingLastPathComponent(path);
  for (;;) {
    if (folder.empty()) folder = "/";
    if (::lstat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return LocalState::Unknown;
      // Opened with this thread's own rights (access() would answer for the real user id).
      int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return LocalState::Unknown;
      ::close(fd);
      return LocalState::Missing;
    }
    if (errno != ENOENT || folder == "/") return LocalState::Unknown;
    folder = platform::text::deletingLastPathComponent(folder);
  }
}

}  // namespace

std::vector<LocalState> localStatesOf(const std::vector<std::string>& paths, const std::vector<std::string>& mountPoints,
                                      const std::optional<platform::AccountRights>& rights) {
  std::vector<LocalState> states(paths.size(), LocalState::Unknown);
  if (!rights || paths.empty()) return states;
  platform::ActingAsAccount as(*rights);
  if (!as.active()) return states;
  for (std::size_t i = 0; i < paths.size(); ++i) states[i] = stateWithThreadRights(paths[i], mountPoints);
  return states;
}

LocalState localStateOf(const std::string& path, const std::vector<std::string>& mountPoints,
                        const std::optional<platform::AccountRights>& rights) {
  return localStatesOf({path}, mountPoints, rights)[0];
}

namespace {

// The nearest folder above `path` that exists ("/" at worst).
std::string nearestExistingFolder(const std::string& path) {
  std::string folder = platform::text::deletingLastPathComponent(path);
  struct stat st {};
  while (!folder.empty() && folder != "/" && ::lstat(folder.c_str(), &st) != 0)
    folder = platform::text::deletingLastPathComponent(folder);
  return folder.empty() ? "/" : folder;
}

// The record file: (entry, mount point, identity) triples, each field ended by a NUL, so that
// any bytes a file system gives a name are kept. A triple with an empty entry is a seen mount
// point let go: ("", mount point, generation).
constexpr std::size_t kRecordMaxBytes = 4 << 20;

// The seen mount point not mounted now that holds `path` (the innermost); null when none. Looks
// up the path and each folder above it, so a long record costs no more than a short one.
const std::string* unmountedSeenHolding(const std::map<std::string, std::uint64_t>& unmounted,
                                        const std::map<std::string, std::uint64_t>& letGo, const std::string& path) {
  if (unmounted.empty() || path.empty() || path[0] != '/') return nullptr;
  for (std::size_t end = path.size(); end > 0; end = path.rfind('/', end - 1)) {
    auto it = unmounted.find(path.substr(0, end));
    if (it == unmounted.end()) continue;
    auto released = letGo.find(it->first);
    if (released != letGo.end() && released->second == it->second) continue;
    return &it->first;
  }
  return nullptr;
}

}  // namespace

BackedUpVolumes BackedUpVolumes::load(const std::string& recordFile) {
  BackedUpVolumes v;
  v.file_ = recordFile;
  v.mounts_ = HVUtility::mountedFileSystems();
  const std::string bytes = platform::fileio::readFile(recordFile, kRecordMaxBytes).value_or("");
  std::vector<std::string> fields;
  for (std::size_t at = 0, end; (end = bytes.find('\0', at)) != std::string::npos; at = end + 1)
    fields.push_back(bytes.substr(at, end - at));
  for (std::size_t i = 0; i + 2 < fields.size(); i += 3) {
    if (!fields[i].empty()) {
      v.record_[fields[i]][fields[i + 1]] = fields[i + 2];
    } else if (!fields[i + 2].empty() && fields[i + 2].find_first_not_of("0123456789") == std::string::npos &&
               fields[i + 2].size() <= 19) {
      v.letGo_[fields[i + 1]] = std::stoull(fields[i + 2]);
    }
  }
  HVUtility::recordMountPointsSeen();
  std::optional<std::map<std::string, HVUtility::SeenMountPoint>> seen = HVUtility::mountPointsSeen();
  if (!seen) {
    platform::trace(platform::TraceKind::Daemon,
                    "Cleanup takes no file for deleted: the record of mount points seen cannot be read", true);
  } else if (v.mounts_) {
    std::set<std::string> mountedNow;
    for (const HVUtility::MountedFileSystem& m : *v.mounts_) mountedNow.insert(m.target);
    v.unmountedSeen_.emplace();
    for (const auto& [target, point] : *seen)
      if (!mountedNow.count(target)) v.unmountedSeen_->emplace(target, point.generation);
  }
  return v;
}

void BackedUpVolumes::notePresent(const std::string& path, const std::string& e) {
  const std::string entry = withoutTrailingSlash(e);
  if (!mounts_ || entry.empty()) return;
  const HVUtility::MountedFileSystem* holder = HVUtility::fileSystemHolding(*mounts_, path);
  if (!holder) return;
  presentNow_[entry].emplace(holder->target, holder->identity);
  if (unmountedSeen_)
    if (const std::string* point = unmountedSeenHolding(*unmountedSeen_, letGo_, path))
      presentBelowUnmounted_.insert(*point);
  if (auto it = record_.find(entry); it != record_.end()) {
    const std::string* recorded = nullptr;
    for (const auto& [target, identity] : it->second)
      if (isAtOrBelow(path, target) && (!recorded || target.size() > recorded->size())) recorded = &target;
    if (recorded && *recorded != holder->target) movedFrom_[entry].insert(*recorded);
  }
}

LocalState BackedUpVolumes::confirmMissing(const std::string& path, const std::string& e) {
  const std::string entry = withoutTrailingSlash(e);
  if (!mounts_ || entry.empty()) return LocalState::Unknown;
  const HVUtility::MountedFileSystem* holder = HVUtility::fileSystemHolding(*mounts_, nearestExistingFolder(path));
  if (!holder) return LocalState::Unknown;
  std::set<std::string>& missing = missingUnder_[entry];
  missing.insert(holder->target);
  // It may have lived on a file system mounted there once, which no run saw holding it.
  if (!unmountedSeen_) return LocalState::Unknown;
  if (const std::string* point = unmountedSeenHolding(*unmountedSeen_, letGo_, path)) {
    missingBelowUnmounted_.insert(*point);
    return LocalState::Unknown;
  }
  // What held the entry's files: the record, and for mount points it has none of, this run.
  Seen seen;
  if (auto it = record_.find(entry); it != record_.end()) seen = it->second;
  for (const auto& [target, identity] : presentNow_[entry]) seen.emplace(target, identity);
  const std::string* backedUpTarget = nullptr;
  const std::string* backedUpIdentity = nullptr;
  for (const auto& [target, identity] : seen) {
    if (isAtOrBelow(path, target) && (!backedUpTarget || target.size() > backedUpTarget->size())) {
      backedUpTarget = &target;
      backedUpIdentity = &identity;
    }
  }
  if (!backedUpTarget) return LocalState::Unknown;  // never seen on any file system
  missing.insert(*backedUpTarget);
  return holder->target == *backedUpTarget && holder->identity == *backedUpIdentity ? LocalState::Missing
                                                                                   : LocalState::Unknown;
}

bool BackedUpVolumes::save() {
  // Files of an entry found on another file system than the recorded one, none missing there:
  // they live elsewhere now (a volume's files copied to where it was mounted).
  for (const auto& [entry, targets] : movedFrom_) {
    const std::set<std::string>& missing = missingUnder_[entry];
    for (const std::string& target : targets)
      if (!missing.count(target)) record_[entry].erase(target);
  }
  for (const auto& [entry, present] : presentNow_) {
    Seen& out = record_[entry];
    const std::set<std::string>& missing = missingUnder_[entry];
    for (const auto& [target, identity] : present) {
      auto it = out.find(target);
      if (it == out.end()) out.emplace(target, identity);
      else if (it->second != identity && !missing.count(target)) it->second = identity;  // every file is there
    }
  }
  // Files below a mount point seen once, all there on the file system below it: they live there.
  if (unmountedSeen_)
    for (const std::string& point : presentBelowUnmounted_)
      if (!missingBelowUnmounted_.count(point)) letGo_[point] = unmountedSeen_->at(point);
  std::string bytes;
  for (const auto& [point, generation] : letGo_) {
    for (const std::string& field : {std::string(), point, std::to_string(generation)}) {
      bytes += field;
      bytes += '\0';
    }
  }
  for (const auto& [entry, seen] : record_) {
    for (const auto& [target, identity] : seen) {
      for (const std::string* field : {&entry, &target, &identity}) {
        bytes += *field;
        bytes += '\0';
      }
    }
  }
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(file_), 0700);
  return platform::fileio::atomicWrite(file_, bytes, 0600);
}

std::string BackedUpVolumes::entryHolding(const std::string& path, const std::vector<std::string>& entries) {
  std::string best;
  for (const std::string& e : entries) {
    const std::string entry = withoutTrailingSlash(e);
    if (isAtOrBelow(path, entry) && (best.empty() || entry.size() > best.size())) best = entry;
  }
  return best;
}

std::vector<std::string> entriesOnMountedVolumes(const std::vector<std::string>& entries,
                                                 const std::vector<std::string>& mountPoints) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    if (onMediaRoot(e) && !onMountPoint(e, mountPoints)) continue;
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> refreshedPartitionList() {
  HVUtility::writeAppleFileSystemPartionDetails();
  std::vector<std::string> out;
  auto list = platform::plist::readFile(platform::text::standardizePath(HVLocalizedString("systemDiskPartitionDetails")));
  if (!list) return out;
  for (const auto& v : list->asArray())
    if (!v.asString().empty()) out.push_back(v.asString());
  return out;
}

std::string dateDescription() {
  const std::time_t t = std::chrono::system_clock::to_time_t(platform::Clock::now());
  std::tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

std::optional<long long> wholeDaysSince(const std::string& description) {
  std::tm tm {};
  char sign = '+';
  int zh = 0, zm = 0, consumed = 0;
  if (std::sscanf(description.c_str(), "%d-%d-%d %d:%d:%d %c%2d%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &sign, &zh, &zm, &consumed) != 9 ||
      static_cast<std::size_t>(consumed) != description.size() || (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const long long offset = (sign == '-' ? -1 : 1) * (zh * 3600LL + zm * 60LL);
  const long long then = static_cast<long long>(::timegm(&tm)) - offset;
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            platform::Clock::now().time_since_epoch()).count();
  if (now < then) return 0;
  return (now - then) / 86400;
}

}  // namespace cleanuppaths
