#include "cleanup/CleanupPaths.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/HVLocalizedString.h"
#include "foundation/HVUtility.h"
#include "platform/Clock.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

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

LocalState localStateOf(const std::string& path, const std::vector<std::string>& mountPoints) {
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
