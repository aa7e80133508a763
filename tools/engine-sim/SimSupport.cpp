/*
 * Provides the shared text, time, path, file and digest helpers of the simulator. Paths come in as
 * text, components() cuts them into pieces, and openDirBelow() walks those pieces from one open
 * folder; readAt() and writeAt() then work with a name inside such a folder. The digest functions
 * share hexOf(), which finishes an MD5 context and prints it through hexEncode(). Failures come
 * back as values: an empty optional, an empty string, false or -1. Little is kept between calls:
 * formatTime() remembers its last answer and temporaryName() counts up.
 */
#include "tools/engine-sim/SimSupport.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <nettle/md5.h>
#include <thread>
#include <unistd.h>

namespace enginesim {

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// The whole value must be a decimal number: "20" gives 20, while "20ms" leaves end at the "m" and
// gives the fallback, as an unset or empty variable does.
long long envNumber(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return end && *end == '\0' ? n : fallback;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Copies the run up to the next special character in one piece, then its replacement, then drops
// both from the view. For "a<b" it appends "a", "&lt;" and, on the second pass, "b".
void appendXmlEscaped(std::string& out, std::string_view value) {
  auto special = [](char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '\n' || c == '\r'; };
  for (;;) {
    const auto at = std::find_if(value.begin(), value.end(), special);
    const std::size_t clean = static_cast<std::size_t>(at - value.begin());
    out.append(value.data(), clean);
    if (at == value.end()) return;
    switch (*at) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\n': out += "&#10;"; break;
      // Only "\r" gets here, since special() lets nothing else through; a character added there
      // needs its own case, or it would be written as a carriage return.
      default: out += "&#13;"; break;
    }
    value.remove_prefix(clean + 1);
  }
}

std::string xmlEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendXmlEscaped(out, value);
  return out;
}

std::string seekId(std::string_view path) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : path) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Keeps the low 47 bits and adds 1, so the id is never 0.
  return std::to_string((h & 0x7fffffffffffull) + 1);
}

std::string padNumber(std::uint64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

std::string formatTime(std::int64_t seconds) {
  // A walk asks for the same second over and over (files written together).
  static std::int64_t lastSeconds = 0;
  static std::string lastText;
  // The empty text marks a cache not yet filled; without that test, second 0 would match the
  // initial lastSeconds and return nothing.
  if (!lastText.empty() && seconds == lastSeconds) return lastText;
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  lastSeconds = seconds;
  lastText = buf;
  return lastText;
}

std::optional<std::int64_t> parseTime(const std::string& text, bool endOfDay) {
  if (text.empty()) return std::nullopt;
  // Digits alone are taken as seconds, so "20240309" is a second count and not a day. At most 18
  // digits are let through, which keeps std::stoll within 64 bits.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (text.size() > 18) return std::nullopt;
    return static_cast<std::int64_t>(std::stoll(text));
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  char s1 = 0, s2 = 0, t = 0, c1 = 0, c2 = 0;
  int used = 0;
  // %n stores the characters read so far and is not counted in the result: "2024/03/09" gives 5
  // fields and used = 10, with " 16:00:00" added 11 fields and used = 19. Comparing used with the
  // text's length turns away trailing characters.
  const int fields = std::sscanf(text.c_str(), "%4d%c%2d%c%2d%n%c%2d%c%2d%c%2d%n", &y, &s1, &mo, &s2, &d, &used, &t, &h,
                                 &c1, &mi, &c2, &sec, &used);
  const bool dayOnly = fields == 5;
  if (!(dayOnly || fields == 11) || static_cast<std::size_t>(used) != text.size()) return std::nullopt;
  if (s1 != s2 || (s1 != '/' && s1 != '-')) return std::nullopt;
  if (!dayOnly && ((t != ' ' && t != 'T') || c1 != ':' || c2 != ':')) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  if (dayOnly && endOfDay) {
    h = 23;
    mi = 59;
    sec = 59;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  return static_cast<std::int64_t>(::timegm(&tm));
}

std::string rateText(std::uint64_t bytes, double seconds) {
  double rate = seconds > 0.000001 ? static_cast<double>(bytes) / 1024.0 / seconds : 0.0;
  // The "%.2f" text without the C library's formatting machinery (once a file).
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf - 8, rate, std::chars_format::fixed, 2);
  if (r.ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%.2fkB/s", rate);
    return buf;
  }
  return std::string(buf, r.ptr) + "kB/s";
}

// "a//./b/" gives "a" and "b". An empty path or "/" gives an empty list, which is a valid answer
// for the top folder and differs from the nullopt for "..".
std::optional<std::vector<std::string>> components(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return std::nullopt;
    out.emplace_back(piece);
  }
  return out;
}

std::string joinPath(const std::vector<std::string>& comps) {
  if (comps.empty()) return "/";
  std::string out;
  for (const auto& c : comps) out += "/" + c;
  return out;
}

int openDirBelow(int rootFd, const std::vector<std::string>& comps, bool create) {
  // Works on a duplicate, so the loop can close each folder it leaves while rootFd stays open for
  // the caller. With no components the duplicate itself is returned.
  int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  for (const auto& c : comps) {
    int next = ::openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another process may have made the folder since the failed open;
      // the second open still insists on a real folder and not a link.
      if (::mkdirat(fd, c.c_str(), 0755) != 0 && errno != EEXIST) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
      }
      next = ::openat(fd, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int saved = errno;
    ::close(fd);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    fd = next;
  }
  return fd;
}

std::string ensureFolder(const std::string& path) {
  if (path.empty()) return "";
  platform::fileio::createDirectories(path, 0755);
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return "";
  struct stat st{};
  if (::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return resolved;
}

// MD5 comes from nettle: the stand-in starts for every engine run, and loading a general crypto
// library costs more than a run of a thousand small files spends on digests.
static std::string hexOf(md5_ctx& ctx) {
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, MD5_DIGEST_SIZE, digest);
  return hexEncode(std::string_view(reinterpret_cast<char*>(digest), MD5_DIGEST_SIZE));
}

std::string md5OfFd(int fd) {
  md5_ctx ctx;
  md5_init(&ctx);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string();
    if (n == 0) break;
    md5_update(&ctx, static_cast<std::size_t>(n), reinterpret_cast<const uint8_t*>(buf));
  }
  return hexOf(ctx);
}

Md5::Md5() : ctx_(new md5_ctx) { md5_init(static_cast<md5_ctx*>(ctx_)); }
Md5::~Md5() { delete static_cast<md5_ctx*>(ctx_); }
void Md5::update(const char* data, std::size_t size) {
  md5_update(static_cast<md5_ctx*>(ctx_), size, reinterpret_cast<const uint8_t*>(data));
}
std::string Md5::hex() { return hexOf(*static_cast<md5_ctx*>(ctx_)); }

std::string md5OfText(std::string_view text) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  return hexOf(ctx);
}

static std::optional<std::string> readAllFd(int fd, std::size_t limit) {
  std::string out;
  char buf[8192];
  // Stops once the text is longer than the limit, so a huge file costs at most one buffer beyond
  // it. A file of exactly limit bytes passes.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) return std::nullopt;
  return out;
}

// Reads an open descriptor that must be a regular file; closes it on refusal (readAllFd owns it otherwise).
static std::optional<std::string> readRegularFd(int fd, std::size_t limit) {
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return readAllFd(fd, limit);
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO with no writer; readRegularFd()
  // then refuses it. O_NOFOLLOW makes the open fail if the last component is a link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  return readRegularFd(fd, limit);
}

std::optional<std::string> readAt(int dirFd, const std::string& name, std::size_t limit) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  return readRegularFd(fd, limit);
}

// Readers see either the old file or the new one, as the temporary file lies in the same folder
// and takes the name in one rename. A failed write or rename removes it and leaves the old file.
bool writeAt(int dirFd, const std::string& name, std::string_view bytes, mode_t mode) {
  std::string temp = temporaryName();
  int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlinkat(dirFd, temp.c_str(), 0);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::renameat(dirFd, temp.c_str(), dirFd, name.c_str()) != 0) {
    ::unlinkat(dirFd, temp.c_str(), 0);
    return false;
  }
  return true;
}

std::string temporaryName() {
  static int counter = 0;
  // The process id keeps the names of two processes apart, the counter those of one process:
  // process 41 gives ".engine-sim-41-1", then ".engine-sim-41-2".
  static const std::string prefix = ".engine-sim-" + std::to_string(::getpid()) + "-";
  return prefix + std::to_string(++counter);
}

void sleepMs(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace enginesim
