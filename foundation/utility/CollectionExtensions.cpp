/*
 * Filters path lists by where the files lie, saves and loads lists as keyed archives, and keeps a
 * running size total. Media mount points come from an installed source or, without one, from the
 * kernel's mount table matched against the media roots. The media source and the total are
 * process-wide, each behind its own mutex; arrays and dictionaries passed in are not locked here,
 * so callers that share one between threads must guard it themselves.
 */
#include "foundation/utility/CollectionExtensions.h"

#include <grp.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"

namespace {

std::mutex gTotalSizeMutex;
double gTotalSize = 0;

std::mutex gMediaMutex;
std::function<std::vector<std::string>()> gMediaSource;

constexpr unsigned kArchivedListMode = 0660;
constexpr const char* kSharedGroup = "plomar";


// A mount point field of /proc/self/mountinfo: blanks and the like come as "\040".
std::string unescapeMountField(std::string_view s) {
  // The escape is a backslash and three octal digits: "\040" gives 0*64 + 4*8 + 0 = 32, a space. A
  // backslash without three octal digits after it is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '7' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        // Together with the loop's own increment this passes all four characters, so a decoded
        // backslash is not taken for the start of another escape.
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string> mountsBelowMediaRoots() {
  std::vector<std::string> out;
  const std::optional<std::string> table = platform::fileio::readFile("/proc/self/mountinfo");
  if (!table) return out;
  const std::vector<std::string> roots = platform::hostpaths::mediaRoots();
  for (const std::string& line : platform::text::split(*table, "\n")) {
    const std::vector<std::string> fields = platform::text::split(line, " ");
    // Field 4, counted from 0, is the mount point. Splitting before unescaping keeps a mount point
    // that contains a space in one field.
    if (fields.size() < 5) continue;
    const std::string mountPoint = unescapeMountField(fields[4]);
    for (const std::string& root : roots) {
      // The length test leaves out a mount on the root itself, which isPathAtOrBelow accepts as
      // equal.
      if (platform::text::isPathAtOrBelow(mountPoint, root) && mountPoint.size() > root.size()) {
        out.push_back(mountPoint);
        // A mount below two nested roots is listed once.
        break;
      }
    }
  }
  return out;
}

// File systems that live on another machine.
bool isNetworkFileSystem(long type) {
  // Where the type is a signed 32-bit number, values such as 0xFF534D42 arrive negative and widen
  // with leading one bits; the mask brings them back to the constants below.
  switch (static_cast<unsigned long>(type) & 0xFFFFFFFFUL) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x5346414F:  // AFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
      return true;
    default:
      return false;
  }
}

void giveToSharedGroup(const std::string& path) {
  group grp{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  // getgrnam_r also returns 0 when there is no such group, so the null result has to be tested
  // too. The file then keeps the group it was written with.
  if (::getgrnam_r(kSharedGroup, &grp, buf.data(), buf.size(), &found) != 0 || !found) return;
  platform::safefile::protectOwnItem(path, found->gr_gid, kArchivedListMode);
}

}  // namespace

// ---- arrays ----

std::optional<std::vector<std::string>> CollectionExtensions::objectsWithPrefix(const std::vector<std::string>& array,
                                                                                std::string_view prefix) {
  if (array.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const std::string& s : array) {
    if (platform::text::startsWith(s, prefix)) out.push_back(s);
  }
  return out;
}

void CollectionExtensions::setRemovableMediaPathsSource(std::function<std::vector<std::string>()> source) {
  std::lock_guard lock(gMediaMutex);
  gMediaSource = std::move(source);
}

std::vector<std::string> CollectionExtensions::removableMediaPaths() {
  std::function<std::vector<std::string>()> source;
  {
    std::lock_guard lock(gMediaMutex);
    // Copied under the lock but called after its release, so a slow source does not block others
    // and one that calls back into this class does not deadlock.
    source = gMediaSource;
  }
  return source ? source() : mountsBelowMediaRoots();
}

void CollectionExtensions::filterRemovableMediaFilePaths(std::vector<std::string>& paths) {
  const std::vector<std::string> media = removableMediaPaths();
  // Compared by whole components, so a medium "/media/STICK" does not take "/media/STICK2" along.
  std::erase_if(paths, [&](const std::string& p) {
    return std::any_of(media.begin(), media.end(), [&](const std::string& m) { return platform::text::isPathAtOrBelow(p, m); });
  });
  std::erase_if(paths, [](const std::string& p) {
    struct statfs fs {};
    // A path that has vanished fails here and is dropped as well, so the caller's list ends up
    // holding only items that could be asked just now.
    if (::statfs(p.c_str(), &fs) != 0) return true;
    return isNetworkFileSystem(static_cast<long>(fs.f_type));
  });
}

bool CollectionExtensions::writeToArchivedFile(const platform::Array& array, const std::string& path,
                                               const std::string& key,
                                               const std::vector<platform::archive::ClassInfo>& classes) {
  if (path.empty()) return false;
  const std::optional<std::string> bytes = platform::archive::encodeRoot(key, platform::Value(array), classes);
  if (!bytes) return false;
  if (!platform::fileio::atomicWrite(path, *bytes, kArchivedListMode)) return false;
  // Comes after the atomic write because it acts on the file now at the path. Its outcome does not
  // change the result: true means the list was written.
  giveToSharedGroup(path);
  return true;
}

std::optional<platform::Array> CollectionExtensions::initWithContentsOfArchivedFile(
    const std::string& path, const std::string& key, const std::set<std::string>& allowedClasses) {
  if (path.empty()) return std::nullopt;
  const std::optional<std::string> bytes = platform::fileio::readFile(path);
  if (!bytes) return std::nullopt;
  const std::optional<platform::Dictionary> top = platform::archive::decode(*bytes, allowedClasses);
  if (!top) return std::nullopt;
  const auto it = top->find(key);
  // A null under the key counts as an absent key, so callers can tell "nothing stored" (empty
  // array) from "unusable file" (none).
  if (it == top->end() || it->second.isNull()) return platform::Array{};
  if (!it->second.isArray()) return std::nullopt;
  return it->second.asArray();
}

// ---- dictionaries ----

std::vector<std::string> CollectionExtensions::allKeysThatContainValue(const platform::Dictionary& dictionary,
                                                                       std::string_view value) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : dictionary) {
    if (v.isString() && v.asString() == value) keys.push_back(k);
  }
  return keys;
}

void CollectionExtensions::filterUnselectedEntries(platform::Dictionary& dictionary) {
  std::erase_if(dictionary, [](const auto& entry) { return !entry.second.toBool(); });
}

void CollectionExtensions::setTotalSizeValue(double total) {
  std::lock_guard lock(gTotalSizeMutex);
  gTotalSize = total;
}

double CollectionExtensions::totalSizeValue() {
  std::lock_guard lock(gTotalSizeMutex);
  return gTotalSize;
}

void CollectionExtensions::setSizeObject(platform::Dictionary& dictionary, const std::string& key,
                                         const platform::Value& size) {
  // The first size stored for a key wins, even a null one: storing 100 and then 250 for one key
  // leaves 100 in the dictionary and adds 100 to the total. Without this return, repeated visits
  // would inflate the total.
  if (dictionary.count(key) != 0) return;
  dictionary.emplace(key, size);
  std::lock_guard lock(gTotalSizeMutex);
  gTotalSize += size.toReal();
}
