#pragma once
// Small helpers shared by the parts of engine-sim: text, digests, seek ids, paths below a
// trusted folder (component-wise, never following a link), and the process environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "platform/FileIO.h"
#include "platform/Text.h"

namespace enginesim {

std::string env(const char* name, const std::string& fallback = "");
long long envNumber(const char* name, long long fallback);

using platform::text::endsWith;
using platform::text::isSafePathComponent;
using platform::text::join;
using platform::text::split;
using platform::text::startsWith;
using platform::text::trim;
using platform::fileio::UniqueFd;

std::string lower(std::string_view text);

std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view hex);
// Attribute values: the five named entities, and line ends as character references.
std::string xmlEscape(std::string_view value);
void appendXmlEscaped(std::string& out, std::string_view value);

// Stable 47-bit id of a server path (FNV-1a), printed in decimal.
std::string seekId(std::string_view path);
std::string padNumber(std::uint64_t value, int width);  // left-padded with "0"
std::string formatTime(std::int64_t seconds);            // "YYYY/MM/DD HH:MM:SS", UTC
// Seconds since 1970 from a date given on a command line: whole seconds since 1970, or
// "YYYY/MM/DD[ HH:MM:SS]" (also with "-" and "T"), UTC; a day alone is its first second, or its
// last with `endOfDay`. None for anything else.
std::optional<std::int64_t> parseTime(const std::string& text, bool endOfDay);
std::string rateText(std::uint64_t bytes, double seconds);

// Path components of `path` ("." and empty pieces dropped). Empty when a ".." appears.
std::optional<std::vector<std::string>> components(std::string_view path);
std::string joinPath(const std::vector<std::string>& comps);  // "/a/b", "/" for none

// A folder descriptor below `rootFd`, walking each component with O_NOFOLLOW; missing folders
// are made (mode 0755) when `create`. -1 with errno set on failure. The caller closes it.
int openDirBelow(int rootFd, const std::vector<std::string>& comps, bool create);
// The canonical form of `path`, made (with its parents) when missing. Empty on failure.
std::string ensureFolder(const std::string& path);

// Streams a descriptor's content through MD5; lowercase hex, empty on a read error.
std::string md5OfFd(int fd);
std::string md5OfText(std::string_view text);

// MD5 fed piece by piece.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void update(const char* data, std::size_t size);
  std::string hex();  // ends the digest

 private:
  void* ctx_;
};

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit = 1 << 20);
std::optional<std::string> readAt(int dirFd, const std::string& name, std::size_t limit = 1 << 20);
// Replaces `name` in `dirFd` with `bytes` (temporary file + rename).
bool writeAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode = 0600);

// A short hidden name for a file being written (whatever the length of the name it will take).
std::string temporaryName();

void sleepMs(long long ms);
double nowSeconds();

}  // namespace enginesim
