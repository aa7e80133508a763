// HVUtility: files, folders, sizes and dates.

#include "foundation/utility/HVUtility.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "platform/Clock.h"
#include "platform/DateFormat.h"
#include "platform/HostPaths.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

namespace {

namespace text = platform::text;
using u128 = unsigned __int128;

constexpr const char* kSessionLogTimePattern = "MM-dd-yyyy HH:mm:ss";

std::string lowerExtension(const std::string& path) { return platform::utf16::toLower(text::pathExtension(path)); }

bool oneOf(const std::string& value, std::initializer_list<const char*> list) {
  return std::any_of(list.begin(), list.end(), [&](const char* s) { return value == s; });
}

// ---- volumes ----

bool isMountPoint(const std::string& path) {
  struct stat self {}, parent {};
  if (::stat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((path + "/..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}


// "/", the volumes mounted below the media roots and the other mounted volumes (disks and shares
// mounted outside the system folders) are measured by their used space.
bool isVolumePath(const std::string& path) {
  const std::string p = text::standardizePath(path);
  if (p == "/") return true;
  for (const std::string& root : platform::hostpaths::mediaRoots()) {
    if (!root.empty() && platform::text::isPathAtOrBelow(p, root) && p.size() > root.size() && isMountPoint(p)) return true;
  }
  const std::vector<std::string> volumes = HVUtility::listMountedVolumesPaths();
  return std::find(volumes.begin(), volumes.end(), p) != volumes.end();
}

std::uint64_t volumeUsedSize(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return 0;
  const u128 total = static_cast<u128>(vfs.f_blocks) * vfs.f_frsize;
  const u128 avail = static_cast<u128>(vfs.f_bavail) * vfs.f_frsize;
  return total > avail ? static_cast<std::uint64_t>(total - avail) : 0;
}

// ---- folder walks ----

// Sum of the sizes of every non-folder entry below `folder`, links not followed. Entries are
// listed 256 at a time and then measured by name relative to their folder. Folders themselves
// add nothing: on Linux their size is the block size of the listing, not data.
std::uint64_t sumBelow(const std::string& folder) {
  std::uint64_t total = 0;
  std::vector<std::string> pending{folder};
  std::vector<std::string> batch;
  batch.reserve(256);
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    const int dfd = ::dirfd(d);
    bool more = true;
    while (more) {
      batch.clear();
      while (batch.size() < 256) {
        const dirent* e = ::readdir(d);
        if (!e) {
          more = false;
          break;
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        batch.emplace_back(name);
      }
      for (const std::string& name : batch) {
        struct stat st {};
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISDIR(st.st_mode)) {
            pending.push_back(dir == "/" ? "/" + name : dir + "/" + name);
          } else {
            total += static_cast<std::uint64_t>(st.st_size);
          }
        }
      }
    }
    ::closedir(d);
  }
  return total;
}

// ---- size texts ----

std::string u128Text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// value / divisor to `decimals` places, rounded away from zero (`up`) or half away from zero,
// printed without trailing zeros.
std::string decimalText(u128 value, u128 divisor, int decimals, bool up) {
  u128 scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  const u128 scaled = value * scale;
  u128 q = scaled / divisor;
  const u128 r = scaled % divisor;
  if (up ? r != 0 : 2 * r >= divisor) ++q;
  std::string out = u128Text(q / scale);
  u128 frac = q % scale;
  if (frac != 0) {
    std::string digits = u128Text(frac);
    digits.insert(0, static_cast<std::size_t>(decimals) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

struct Step {
  u128 above;    // the value must be greater than this
  u128 divisor;
  const char* unit;
};

std::string sizeText(u128 value, const std::array<Step, 3>& steps, const char* smallUnit, int decimals, bool up) {
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (value > it->above) return decimalText(value, it->divisor, decimals, up) + " " + it->unit;
  }
  return std::to_string(static_cast<int>(value)) + " " + smallUnit;
}

// ---- numbers in texts ----

// The platform's double value of a text: leading white space, then the longest number prefix.
double doubleValue(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i < s.size() && s[i] == '+') ++i;
  double v = 0;
  const char* b = s.data() + i;
  const char* e = s.data() + s.size();
  if (b < e && (std::isdigit(static_cast<unsigned char>(*b)) || *b == '-' || *b == '.')) {
    std::from_chars(b, e, v, std::chars_format::general);
  }
  return std::isfinite(v) ? v : 0;
}

std::string nowText(const char* pattern) { return platform::DateFormatter(pattern).formatNow(); }

}  // namespace

// ---- tests ----

bool HVUtility::isFileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool HVUtility::isDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool HVUtility::isWritableFileAtPath(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), W_OK) == 0 && ::access(path.c_str(), R_OK) == 0;
}

bool HVUtility::isFileExistsForAutoSync(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

bool HVUtility::isSupportedImage(const std::string& path) {
  return oneOf(lowerExtension(path), {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg", "jpeg", "jpe", "jfif", "png",
                                      "jp2", "psd", "tga"});
}

bool HVUtility::isSupportedImageFile(const std::string& path, bool isVideoFile) {
  const std::string ext = lowerExtension(path);
  if (isVideoFile) return oneOf(ext, {"wmv", "avi", "mov", "mpeg", "mpg", "flv", "3gp", "3gpp", "mp4", "m4v"});
  return oneOf(ext, {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg", "jpeg", "jpe", "jfif", "png"});
}

bool HVUtility::isSupportedImageFile(const std::string& path, const std::vector<std::string>* extensions) {
  if (!extensions) return false;
  const std::string ext = lowerExtension(path);
  return std::find(extensions->begin(), extensions->end(), ext) != extensions->end();
}

// ---- removal, creation, partial reads ----

void HVUtility::removeFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return;
  // Through each opened folder on the way: a link swapped in for a folder on the path, or met
  // inside a removed folder, is never followed.
  platform::safefile::removeTree(path);
}

void HVUtility::removeFolder(const std::string& path) {
  // "a/.." names the parent of "a"; refuse it like ".." itself.
  const std::string last = text::lastPathComponent(path);
  if (path == "." || path == ".." || last == "." || last == "..") return;
  removeFile(path);
}

void HVUtility::createDirectoryHierarchyAtPath(const std::string& path) {
  if (path.empty()) return;
  platform::safefile::createFolders(path, 0755);
}

void HVUtility::filterUndeletableFiles(std::vector<std::string>& paths) {
  std::erase_if(paths, [](const std::string& p) {
    return p.find(';') != std::string::npos || p.find('=') != std::string::npos ||
           p.find("..") != std::string::npos || p.find("./") != std::string::npos;
  });
}

std::optional<std::string> HVUtility::dataWithContentsOfFile(const std::string& path, std::size_t size) {
  return dataWithContentsOfFile(path, std::uint64_t{0}, size);
}

std::optional<std::string> HVUtility::dataWithContentsOfFile(const std::string& path, std::uint64_t offset,
                                                             std::size_t size) {
  // A plain file only: no FIFO waited on, no device read, no link followed where users write.
  const int fd = platform::safefile::openForReading(path).release();
  if (fd < 0) return std::nullopt;
  std::string out;
  // Grow with what is actually there, so a large request on a small file allocates little.
  char chunk[65536];
  std::uint64_t at = offset;
  while (out.size() < size) {
    const std::size_t want = std::min(sizeof chunk, size - out.size());
    const ssize_t n = ::pread(fd, chunk, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return out;
}

// ---- sizes ----

std::uint64_t HVUtility::calculateSizeOfFile(const std::string& path) {
  if (isDirectory(path)) {
    if (isVolumePath(path)) return formatedFileSize(volumeUsedSize(path));
    return formatedFileSize(sumBelow(path));
  }
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return formatedFileSize(static_cast<std::uint64_t>(st.st_size));
}

std::optional<std::uint64_t> HVUtility::getFolderSize(const std::string& path) {
  if (isDirectory(path) && isVolumePath(path)) return volumeUsedSize(path);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fastFolderSizeAtFSRef(path);
}

std::uint64_t HVUtility::fastFolderSizeAtFSRef(const std::string& folder) {
  if (!isDirectory(folder)) return 0;
  return sumBelow(folder);
}

std::uint64_t HVUtility::totalSizeOfDefaultExclusionForUser(const std::string& user,
                                                            const platform::Value& excludedDictionary) {
  if (user.empty() || !excludedDictionary.isDictionary()) return 0;
  const platform::Value& entries = excludedDictionary[user]["Default Exclusion"];
  std::uint64_t total = 0;
  for (const auto& [path, selected] : entries.asDictionary()) {
    if (!selected.toBool()) continue;
    if (isDirectory(path)) {
      total += sumBelow(path);
    } else {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

// ---- size texts ----

std::string HVUtility::formatedFileSizeAsString(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "0.0 bytes";
  static const std::array<Step, 3> steps{{{999, 1000, "KB"}, {999999, 1000000, "MB"}, {999999999, 1000000000, "GB"}}};
  return sizeText(*bytes, steps, "bytes", 2, true);
}

std::string HVUtility::quotaUsedFormatedSizeAsString(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "0.0 bytes";
  static const std::array<Step, 3> steps{
      {{1023, 1024, "KB"}, {1048575, 1048576, "MB"}, {1073741823, 1073741824, "GB"}}};
  return sizeText(*bytes, steps, "bytes", 2, false);
}

std::string HVUtility::formatedFileSizeAsStringWithDecimalTruncated(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "0.0 bytes";
  const std::uint64_t v = *bytes;
  if (v <= 1023) return std::to_string(v) + " B";
  if (v < 1048576ULL) return decimalText(v, 1024, 1, false) + " KB";
  // Whole thousands of mebibytes are shown with the 1000-based next step.
  const bool thousands = (v / 1048576ULL) % 1000 == 0;
  if (v < 1073741824ULL) return decimalText(v, thousands ? 1024000ULL : 1048576ULL, 1, false) + " MB";
  if (v < 1073741824000ULL) return decimalText(v, thousands ? 1048576000ULL : 1073741824ULL, 1, false) + " GB";
  return decimalText(v, thousands ? 1048576000000ULL : 1073741824000ULL, 1, false) + " TB";
}

std::string HVUtility::formatedFileSizeInBits(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "1 bytes";
  u128 bits = static_cast<u128>(*bytes) * 8;
  if (bits == 0) bits = 51200;
  static const std::array<Step, 3> steps{
      {{1023, 1024, "Kb"}, {1048575, 1048576, "Mb"}, {1073741823, 1073741824, "Gb"}}};
  return sizeText(bits, steps, "bytes", 2, false);
}

// ---- dates ----

std::string HVUtility::getSessionLogTime() {
  // Every logged file asks for it; the text changes once a second, so each thread keeps the last.
  thread_local long long lastSecond = -1;
  thread_local std::string lastText;
  const long long second =
      std::chrono::floor<std::chrono::seconds>(platform::Clock::now().time_since_epoch()).count();
  if (second != lastSecond || lastText.empty()) {
    lastText = platform::DateFormatter(kSessionLogTimePattern).format(platform::Date{static_cast<double>(second)});
    lastSecond = second;
  }
  return lastText;
}

std::string HVUtility::getLogTime() { return nowText("LL-dd-yyyy-HH-mm-ss"); }

std::string HVUtility::getLogTimeWithMiliSeconds() { return nowText("LL-dd-yyyy-HH-mm-ss.SSS"); }

std::string HVUtility::getSessionDurationWithStartDate(const std::string& start, const std::string& end) {
  const platform::DateFormatter f(kSessionLogTimePattern);
  const std::optional<platform::Date> a = f.parse(start);
  const std::optional<platform::Date> b = f.parse(end);
  if (!a || !b) return "--:--:--";
  const auto s = static_cast<long long>(std::trunc(b->secondsSince1970 - a->secondsSince1970));
  if (s <= 0) return "--:--:--";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
  return buf;
}

std::string HVUtility::timeDisplayFormatHour(int hour, int minute, int seconds) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", hour, minute, seconds);
  return buf;
}

std::optional<std::string> HVUtility::convertDateFormatToUnix(const std::optional<std::string>& date) {
  if (!date) return std::nullopt;
  const std::optional<platform::Date> d = platform::DateFormatter(kSessionLogTimePattern).parse(*date);
  if (!d) return "0";
  // 64-bit, so that times after January 2038 stay correct.
  return std::to_string(static_cast<long long>(std::trunc(d->secondsSince1970)));
}

std::optional<std::string> HVUtility::convertDateFormatToGMT(const std::optional<std::string>& seconds) {
  if (!seconds) return std::nullopt;
  return platform::DateFormatter(kSessionLogTimePattern).format(platform::Date{doubleValue(*seconds)});
}

bool HVUtility::compareDates(const std::optional<std::string>& first, const std::optional<std::string>& second) {
  if (!first || !second) return false;
  return doubleValue(*first) / 1e9 == doubleValue(*second) / 1e9;
}

std::optional<std::string> HVUtility::appendZeroesToString(const std::optional<std::string>& textIn) {
  if (!textIn) return std::nullopt;
  const std::size_t units = platform::utf16::length(*textIn);
  if (units >= 20) return std::nullopt;
  return std::string(20 - units, '0') + *textIn;
}

std::optional<std::string> HVUtility::removePrefixedZeroesFromString(const std::optional<std::string>& textIn) {
  if (!textIn) return std::nullopt;
  const std::size_t first = textIn->find_first_not_of('0');
  if (first == std::string::npos) return "0";
  return textIn->substr(first);
}

// ---- snapshot paths ----

std::string HVUtility::snapshotVersion(const std::string& path) {
  if (path.find("BackUp_nightly.") == std::string::npos) return {};
  const std::vector<std::string> pieces = text::split(path, "_");
  if (pieces.size() < 2) return {};
  const std::vector<std::string> parts = text::split(pieces[1], ".");
  return parts.size() < 2 ? std::string() : parts[1];
}

std::pair<std::string, std::string> HVUtility::parentFolderAndFilePath(const std::string& path) {
  const std::string p = text::startsWith(path, "/") ? path.substr(1) : path;
  if (p.find("BackUp_nightly.") == std::string::npos) return {std::string(), "/" + p};
  std::vector<std::string> components = text::split(p, "/");
  if (!components.empty()) components.erase(components.begin());
  return {snapshotVersion(p), "/" + text::join(components, "/")};
}
