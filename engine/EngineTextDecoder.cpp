#include "engine/EngineTextDecoder.h"

#include "platform/SafeFile.h"
#include "platform/Process.h"
#include "platform/Utf16.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace enginetext {

namespace {

// Unicode code points of Mac OS Roman bytes 0x80-0xFF.
constexpr char16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

void appendUtf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string macRomanToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    if (b < 0x80) out += static_cast<char>(b);
    else appendUtf8(out, kMacRomanHigh[b - 0x80]);
  }
  return out;
}

std::string forDisplay(std::string_view bytes) {
  return platform::utf16::isValidUtf8(bytes) ? std::string(bytes) : macRomanToUtf8(bytes);
}

namespace {

// Bytes at the end of `s` that begin a UTF-8 character the read cut short (0 when none).
std::size_t cutCharacterTail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back for its lead
    const std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

std::optional<std::string> CarryDecoder::decode(std::string_view bytes) {
  std::string text = std::move(carry_);
  carry_.clear();
  text.append(bytes);
  const std::size_t tail = cutCharacterTail(text);
  if (tail) {
    carry_.assign(text, text.size() - tail, tail);
    text.resize(text.size() - tail);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::string CarryDecoder::flush() {
  std::string text = std::move(carry_);
  carry_.clear();
  return text;
}

std::string LineSplitter::take(std::string_view text) {
  if (text.empty()) return {};
  pending_.append(text);
  std::size_t last = pending_.rfind('\n');
  if (last == std::string::npos) return {};
  std::string lines = pending_.substr(0, last + 1);
  pending_.erase(0, last + 1);
  return lines;
}

std::string LineSplitter::takeLastLine() {
  if (pending_.empty()) return {};
  std::string line = std::move(pending_);
  pending_.clear();
  line += '\n';
  return line;
}

std::string IncrementalFileReader::readNew(const std::string& path) {
  if (fd_ < 0) {
    if (path.empty()) return {};
    int fd;
    {
      platform::safefile::Quiet quiet;  // not there yet is the common case
      fd = platform::safefile::openForReading(path).release();
    }
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return {};
    }
    fd_ = fd;
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      // A short read of a regular file reached its end for now.
      if (static_cast<std::size_t>(n) < sizeof buffer) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return out;
}

void IncrementalFileReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void readProcessStreams(platform::Process& process, CarryDecoder (&carry)[2],
                        const std::function<void(int stream, const std::string& text)>& deliver,
                        const std::function<void()>& afterRead) {
  int fds[2] = {process.stdoutFd(), process.stderrFd()};
  bool open[2] = {fds[0] >= 0, fds[1] >= 0};
  char buffer[65536];
  while (open[0] || open[1]) {
    pollfd p[2];
    nfds_t count = 0;
    int slot[2] = {-1, -1};
    for (int s = 0; s < 2; ++s)
      if (open[s]) {
        slot[s] = static_cast<int>(count);
        p[count++] = {fds[s], POLLIN, 0};
      }
    const bool exited = !process.isRunning();
    int ready = ::poll(p, count, exited ? 0 : 100);
    if (ready < 0) continue;
    if (ready == 0) {
      if (exited) break;  // a child of the program may keep the pipes open; what was there is read
      continue;
    }
    for (int s = 0; s < 2; ++s) {
      if (slot[s] < 0 || !p[slot[s]].revents) continue;
      ssize_t n = ::read(fds[s], buffer, sizeof buffer);
      if (n <= 0) {
        open[s] = false;
        continue;
      }
      if (auto text = carry[s].decode(std::string_view(buffer, static_cast<std::size_t>(n)))) deliver(s, *text);
    }
    if (afterRead) afterRead();
  }
}

}  // namespace enginetext
