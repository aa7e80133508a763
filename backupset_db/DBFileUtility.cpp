/*
 * Converts paths to the quoted folder and file names kept in rows and back, reads and writes date
 * texts, classifies files by extension, and sets the modes of database files or removes them. The
 * path helpers all start from trimmedSlashes, so "/a/b" and "/a/b/" give the same result. The
 * class keeps no state. The helpers that return views own nothing, so their results last only as
 * long as the caller's text.
 */
#include "backupset_db/DBFileUtility.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "platform/Clock.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

// Stops at one character, so "/" and "///" both end as "/", while an empty path stays empty.
std::string_view trimmedSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

std::string DBFileUtility::withoutTrailingSlash(std::string_view path) { return std::string(trimmedSlashes(path)); }

// "/a/b/" gives "b" and a bare "x" gives "x". The root has nothing after its slash and gives an
// empty view.
std::string_view DBFileUtility::lastComponentView(std::string_view path) {
  std::string_view p = trimmedSlashes(path);
  auto pos = p.rfind('/');
  return pos == std::string_view::npos ? p : p.substr(pos + 1);
}

std::string DBFileUtility::lastComponent(std::string_view path) { return std::string(lastComponentView(path)); }

// A name without a slash has no parent and gives an empty view. The root is its own parent, so a
// loop that climbs folders must stop at "/" itself.
std::string_view DBFileUtility::parentFolderView(std::string_view path) {
  std::string_view p = trimmedSlashes(path);
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos) return {};
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

std::string DBFileUtility::parentFolder(std::string_view path) { return std::string(parentFolderView(path)); }

// The quotes are part of the stored text and are not SQL escaping: a quote inside the name is kept
// as it is. trimFirstLastCharacters undoes this by position, so such names come back unchanged.
void DBFileUtility::assignQuotedFileName(std::string& out, std::string_view path) {
  const std::string_view last = lastComponentView(path);
  out.clear();
  out.reserve(last.size() + 2);
  out += '\'';
  out += last;
  out += '\'';
}

std::string DBFileUtility::quotedFileName(std::string_view path) {
  std::string out;
  assignQuotedFileName(out, path);
  return out;
}

std::string DBFileUtility::quotedFolderName(std::string_view folder) {
  std::string_view f = trimmedSlashes(folder);
  // Without this case the root would become "'//'" and match no stored root row.
  if (f == "/" || f.empty()) return "'/'";
  std::string out;
  out.reserve(f.size() + 3);
  out += '\'';
  out += f;
  out += "/'";
  return out;
}

std::string DBFileUtility::trimFirstLastCharacters(std::string_view s) {
  if (s.size() < 2) return std::string();
  return std::string(s.substr(1, s.size() - 2));
}

// Joins without adding a separator, because the folder form already ends in one: "'/a/b/'" and
// "'x.txt'" give "/a/b/x.txt".
std::string DBFileUtility::rowPath(std::string_view folderName, std::string_view fileName) {
  return trimFirstLastCharacters(folderName) + trimFirstLastCharacters(fileName);
}

std::string DBFileUtility::prefixUpperBound(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty()) {
    // Read as unsigned, since plain char may be signed and bytes from 0x80 up would compare as
    // negative. "/a/b/" becomes "/a/b0", as '0' follows '/' in byte order.
    auto c = static_cast<unsigned char>(bound.back());
    if (c < 0xFF) {
      bound.back() = static_cast<char>(c + 1);
      return bound;
    }
    // 0xFF cannot be raised, so it is dropped and the byte before it is raised instead: "a"
    // followed by 0xFF gives "b".
    bound.pop_back();
  }
  return bound;
}

std::optional<DBFileUtility::LMDStamp> DBFileUtility::parseLMD(std::string_view t) {
  // MM-dd-yyyy HH:mm:ss
  if (t.size() != 19 || t[2] != '-' || t[5] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  // Takes digits only, so signs and blanks inside a field fail the whole text.
  auto num = [&](std::size_t at, std::size_t len, int& out) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    out = v;
    return true;
  };
  int mo, d, y, h, mi, s;
  if (!num(0, 2, mo) || !num(3, 2, d) || !num(6, 4, y) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // With the year first, tuples compare by time: 12-31-2023 sorts before 01-01-2024, which the
  // texts themselves would not do.
  return LMDStamp{y, mo, d, h, mi, s};
}

std::optional<platform::Date> DBFileUtility::lmdDate(std::string_view text) {
  auto stamp = parseLMD(text);
  if (!stamp) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::get<0>(*stamp) - 1900;
  tm.tm_mon = std::get<1>(*stamp) - 1;
  tm.tm_mday = std::get<2>(*stamp);
  tm.tm_hour = std::get<3>(*stamp);
  tm.tm_min = std::get<4>(*stamp);
  tm.tm_sec = std::get<5>(*stamp);
  // Lets mktime work out whether daylight saving time applied on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return platform::Date{static_cast<double>(t)};
}

// The fixed "+0000" is right because the fields come from gmtime_r: 0 gives "1970-01-01 00:00:00
// +0000" in any time zone.
std::string DBFileUtility::defaultDateText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

DBFileUtility::FolderAttributes DBFileUtility::folderAttributes(const std::string& path) {
  FolderAttributes a;
  struct stat st {};
  // stat follows links, so a linked folder reports its target's values. When it fails, the size
  // keeps its default of 1024.
  if (::stat(path.c_str(), &st) == 0) {
    a.dateText = defaultDateText(st.st_mtime);
    a.size = static_cast<std::int64_t>(st.st_size);
  } else {
    a.dateText = defaultDateText(std::chrono::system_clock::to_time_t(platform::Clock::now()));
  }
  return a;
}

namespace {

// Whether the last component's extension (after its last dot, a leading dot not counting) is one
// of `list`, letters compared without case. Nothing is allocated: it runs once per catalogued file.
bool extensionIsOneOf(std::string_view path, std::initializer_list<std::string_view> list) {
  const std::string_view last = DBFileUtility::lastComponentView(path);
  const std::size_t dot = last.rfind('.');
  // A name such as ".jpg" is a hidden file without an extension, not an image.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = last.substr(dot + 1);
  char lower[8];
  // The buffer bounds the copy below. The longest listed extension has four letters, so anything
  // over eight cannot match; a longer list entry would need a larger buffer.
  if (ext.empty() || ext.size() > sizeof lower) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i])));
  const std::string_view folded(lower, ext.size());
  return std::any_of(list.begin(), list.end(), [&](std::string_view e) { return folded == e; });
}

}  // namespace

bool DBFileUtility::isSupportedImage(std::string_view path) {
  return extensionIsOneOf(path, {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg", "jpeg", "jpe", "jfif",
                                      "png", "jp2", "psd", "tga"});
}

bool DBFileUtility::isSupportedImageFile(std::string_view path, bool video) {
  // The flag switches lists rather than adding to one: with video set, a "png" is not accepted.
  if (video) return extensionIsOneOf(path, {"wmv", "avi", "mov", "mpeg", "mpg", "flv", "3gp", "3gpp", "mp4", "m4v"});
  return extensionIsOneOf(path, {"tif", "tiff", "bmp", "dib", "rle", "gif", "jpg", "jpeg", "jpe", "jfif", "png"});
}

namespace {

// Only what the daemon made itself changes group or mode: never a link, never another account's file.
void protect(const std::string& path, mode_t mode) {
  // Stays -1, the value chown takes as "leave the group", unless the process is root and the group
  // exists.
  gid_t gid = static_cast<gid_t>(-1);
  if (::geteuid() == 0) {
    if (const struct group* g = ::getgrnam("plomar")) gid = g->gr_gid;
  }
  platform::safefile::protectOwnItem(path, gid, mode);
}

}  // namespace

void DBFileUtility::protectFolder(const std::string& path) { protect(path, 0700); }
void DBFileUtility::protectFile(const std::string& path) { protect(path, 0600); }

bool DBFileUtility::isSymbolicLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool DBFileUtility::fileExists(const std::string& path) {
  struct stat st {};
  // lstat looks at the name itself, so a link whose target is missing still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

bool DBFileUtility::removeDatabaseFile(const std::string& path, std::string* error) {
  bool ok = true;
  // Removed through the opened folder, so a link swapped in on the way removes nothing elsewhere.
  if (!platform::safefile::removeFile(path) && errno != ENOENT) {
    ok = false;
    if (error) *error = std::strerror(errno);
  }
  // SQLite would take a leftover journal or log for part of a new database made under the same
  // name. Failures here do not change the result, which concerns the main file.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) platform::safefile::removeFile(path + suffix);
  return ok && !fileExists(path);
}

std::string DBFileUtility::describe(const std::vector<std::string>& values) {
  return "(" + platform::text::join(values, ", ") + ")";
}

std::string DBFileUtility::placeholders(std::size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}
