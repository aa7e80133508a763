#include "legacy/reports/RunnerOutput.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>

#include "engine/DigitWord.h"
#include "engine/HVSYNCParser.h"
#include "engine/SizeText.h"
#include "foundation/utility/HVUtility.h"

namespace legacy {

using platform::Value;

namespace {

constexpr std::size_t kMinimumLineLength = 76;
constexpr double kZeroTotalDivisor = 2147483648.0;
constexpr double kMessageInterval = 0.25;

// The value of eight digit bytes at p; false when one is not a digit.
[[gnu::always_inline]] inline bool eightDigits(const char* p, std::uint64_t& value) {
  if constexpr (std::endian::native != std::endian::little) return false;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return engine_text::eightDigits(x, value);
}

// The value of 1 to 8 digit bytes at p, read as one word ("0"s before them); false when one is
// not a digit. Reads only the k bytes.
[[gnu::always_inline]] inline bool shortDigits(const char* p, std::size_t k, std::uint64_t& value) {
  if (k >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + k - 4, 4);
    const unsigned lead = static_cast<unsigned>(8 * (8 - k));
    const std::uint64_t x = ((a | (static_cast<std::uint64_t>(b) << (8 * (k - 4)))) << lead) |
                            (0x3030303030303030ULL & ((std::uint64_t{1} << lead) - 1));
    char bytes[8];
    std::memcpy(bytes, &x, 8);
    return eightDigits(bytes, value);
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < k; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - static_cast<unsigned>('0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

// The leading decimal number of a column (after blanks); 0 when there is none or it does not fit
// 64 bits, as from_chars leaves it. Read on every line: a column of 1 to 16 digits and nothing
// else, the usual one, as two words at most; any other text a digit at a time.
std::uint64_t number(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n - 1 < 16) {
    std::uint64_t high, low;
    if (n <= 8) {
      if (shortDigits(p, n, high)) return high;
    } else if (eightDigits(p, high) && shortDigits(p + 8, n - 8, low)) {
      static constexpr std::uint64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
      return high * kPowers[n - 8] + low;
    }
  }
  const char* const end = p + n;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  std::uint64_t v = 0;
  for (std::size_t digits = 0; p < end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (d > 9) break;
    if (++digits > 19 && v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// A plain decimal text ("12", "12.50") read as from_chars would read it: digits and fraction as
// one integer below 2^53 over an exact power of ten is the correctly rounded value. False for any
// other text (the caller then asks from_chars). A rate column's usual 4 to 8 bytes are one word:
// the dot found and taken out, the digits read at once. Inline, the value handed back in a
// register: read on every line. `nonZero` is told from the digits, before the division is done.
[[gnu::always_inline]] inline bool plainDecimal(std::string_view s, double& out, bool& nonZero) {
  static constexpr double kPowers[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const std::size_t n = s.size();
  if (n - 1 >= 16) return false;  // empty, or more than 15 digits
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 4 && n <= 8) {
      std::uint32_t a, b;
      std::memcpy(&a, s.data(), 4);
      std::memcpy(&b, s.data() + n - 4, 4);
      const unsigned lead = static_cast<unsigned>(8 * (8 - n));
      std::uint64_t x = ((a | (static_cast<std::uint64_t>(b) << (8 * (n - 4)))) << lead) |
                        (0x3030303030303030ULL & ((std::uint64_t{1} << lead) - 1));
      // The bytes that are ".": exact, no carry between bytes.
      constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
      const std::uint64_t t = x ^ 0x2E2E2E2E2E2E2E2EULL;
      const std::uint64_t dots = ~(((t & kLow7) + kLow7) | t | kLow7);
      std::size_t fraction = 0;
      if (dots != 0) {
        if ((dots & (dots - 1)) != 0) return false;  // two dots
        const unsigned at = static_cast<unsigned>(std::countr_zero(dots)) & ~7u;  // the dot's byte, in bits
        const std::uint64_t below = (std::uint64_t{1} << at) - 1;                  // the digits before it
        const std::uint64_t above = ~below << 8;                                   // the digits after it
        x = (x & above) | ((x & below) << 8) | 0x30;
        fraction = 7 - at / 8;
      }
      char bytes[8];
      std::memcpy(bytes, &x, 8);
      std::uint64_t m;
      if (!eightDigits(bytes, m)) return false;
      nonZero = m != 0;
      out = static_cast<double>(m) / kPowers[fraction];
      return true;
    }
  }
  std::uint64_t m = 0;
  const char* dot = nullptr;
  for (const char* p = s.data(); p < s.data() + n; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (d <= 9) {
      m = m * 10 + d;
    } else if (*p == '.' && !dot) {
      dot = p;
    } else {
      return false;
    }
  }
  const std::size_t fraction = dot ? static_cast<std::size_t>(s.data() + n - dot - 1) : 0;
  const std::size_t digits = n - (dot ? 1 : 0);
  if (digits == 0 || digits > 15) return false;
  nonZero = m != 0;
  out = static_cast<double>(m) / kPowers[fraction];
  return true;
}

// A prefix of known length: compared inline, no call.
template <std::size_t N>
[[gnu::always_inline]] inline bool startsWith(std::string_view s, const char (&p)[N]) {
  return s.size() >= N - 1 && std::memcmp(s.data(), p, N - 1) == 0;
}

// A percent column that says the file is complete: "100", also right-aligned in blanks as the
// rsync-protocol engine writes its number columns.
[[gnu::always_inline]] inline bool isComplete(std::string_view per) {
  if (per.size() > 3) {
    const std::size_t digits = per.find_first_not_of(' ');
    if (digits == std::string_view::npos) return false;
    per.remove_prefix(digits);
  }
  return per.size() == 3 && per[0] == '1' && per[1] == '0' && per[2] == '0';
}

// White space as the C locale has it, whatever the process's locale.
bool isBlank(char c) { return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t'; }

// " File Size: ", the size text of formatedFileSizeAsString and the line end, appended at once.
void appendSizeTail(std::string& out, std::uint64_t bytes) {
  static constexpr std::string_view kHead = " File Size: ";
  if (bytes > engine_text::kLargestSizeText) [[unlikely]] {
    out.append(kHead).append(HVUtility::formatedFileSizeAsString(bytes)).push_back('\n');
    return;
  }
  struct {
    char head[kHead.size()];
    engine_text::SizeTextBuffer size;  // room for the line end behind the text
  } tail;
  static_assert(sizeof tail == kHead.size() + sizeof(engine_text::SizeTextBuffer), "one run of bytes");
  std::memcpy(tail.head, kHead.data(), kHead.size());
  const std::size_t n = engine_text::sizeText(tail.size, bytes).size();
  tail.size[n] = '\n';
  out.append(tail.head, kHead.size() + n + 1);
}

enum Label : std::uint8_t { kNoLabel, kFullLabel, kIncrementalLabel, kSyncLabel };

// Told apart by the first letter before any comparison.
Label labelOf(std::string_view type, bool restore) {
  switch (type.empty() ? '\0' : type.front()) {
    case 'F':
      if (startsWith(type, "FULL") || (restore ? startsWith(type, "Full Restore") : startsWith(type, "Full Backup")))
        return kFullLabel;
      return startsWith(type, "FILE IN SYNC") ? kSyncLabel : kNoLabel;
    case 'I':
      if (startsWith(type, "INCREMENTAL") ||
          (restore ? startsWith(type, "Incremental Restore") : startsWith(type, "Incremental Backup")))
        return kIncrementalLabel;
      return kNoLabel;
    case 'S':
      return startsWith(type, "Sync File") ? kSyncLabel : kNoLabel;
    default:
      return kNoLabel;
  }
}

constexpr std::string_view kLabels[2][4] = {{"", "[Full Backup]", "[Incremental Backup]", "[Sync File]"},
                                            {"", "[Full Restore]", "[Incremental Restore]", "[Sync File]"}};

// The session-log time of a second, upper-cased, made once per second.
const std::string& sessionTimeOf(std::time_t t) {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  if (t != cached) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%m-%d-%Y %I:%M:%S %p", &tm);
    text = buf;
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    cached = t;
  }
  return text;
}

std::string joined(const QarnPathStates::Split& name) {
  std::string s;
  s.reserve(name.size());
  s.push_back(name.first);
  return s.append(name.rest);
}

std::string rateText(double bytesPerSecond) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2fkB/s", bytesPerSecond / 1024.0);
  return buf;
}

}  // namespace

std::string_view transferLabel(std::string_view type, bool restore) { return kLabels[restore][labelOf(type, restore)]; }

std::int64_t calculateEstimatedTime(std::int64_t elapsed, double bytesLeft, double bytesDone) {
  if (bytesDone <= 0) return 5;
  const double estimate = std::trunc(static_cast<double>(elapsed) * bytesLeft / bytesDone);
  // Above any real job's length the figure stays what it measures; it is only kept addressable.
  if (!(estimate > 0)) return 5;
  return estimate >= 9.0e15 ? static_cast<std::int64_t>(9.0e15) : static_cast<std::int64_t>(estimate);
}

namespace {

// A rate text's number (blanks trimmed) and the scale of its unit, one of "kB/s", "MB/s",
// "GB/s"; false for a text without one.
[[gnu::always_inline]] inline bool rateUnit(std::string_view rate, std::string_view& digits, double& scale) {
  if (!rate.empty() && isBlank(rate.back())) [[unlikely]] {
    while (!rate.empty() && isBlank(rate.back())) rate.remove_suffix(1);
  }
  if (!rate.empty() && isBlank(rate.front())) [[unlikely]] {
    while (!rate.empty() && isBlank(rate.front())) rate.remove_prefix(1);
  }
  const std::size_t n = rate.size();
  if (n <= 4 || rate[n - 3] != 'B' || rate[n - 2] != '/' || rate[n - 1] != 's') return false;
  switch (rate[n - 4]) {
    case 'k':
      scale = 1024.0;
      break;
    case 'M':
      scale = 1024.0 * 1024.0;
      break;
    case 'G':
      scale = 1024.0 * 1024.0 * 1024.0;
      break;
    default:
      return false;
  }
  digits = rate.substr(0, n - 4);
  return true;
}

// rateBytesPerSecond, inline: false for a text without a rate. `positive`: the rate is above
// zero, told without waiting for its value where the text allows.
[[gnu::always_inline]] inline bool rateOf(std::string_view rate, double& out, bool& positive) {
  std::string_view digits;
  double scale;
  if (!rateUnit(rate, digits, scale)) return false;
  if (double plain; plainDecimal(digits, plain, positive)) [[likely]] {
    out = plain * scale;
    return true;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end == digits.data()) return false;
  out = v * scale;
  positive = out > 0;
  return true;
}

// Whether a rate text is a rate above zero (rateOf's value above zero), told on every line
// without working the value out: the usual number of 4 to 8 bytes is one word of digits and at
// most one dot, above zero when a digit is not "0"; any other text is read whole.
[[gnu::always_inline]] inline bool ratePositive(std::string_view rate) {
  std::string_view digits;
  double scale;
  if (!rateUnit(rate, digits, scale)) return false;
  const std::size_t n = digits.size();
  if (std::endian::native == std::endian::little && n >= 4 && n <= 8) {
    std::uint32_t a, b;
    std::memcpy(&a, digits.data(), 4);
    std::memcpy(&b, digits.data() + n - 4, 4);
    const unsigned lead = static_cast<unsigned>(8 * (8 - n));
    const std::uint64_t x = ((a | (static_cast<std::uint64_t>(b) << (8 * (n - 4)))) << lead) |
                            (0x3030303030303030ULL & ((std::uint64_t{1} << lead) - 1));
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL, kZeros = 0x3030303030303030ULL, kHigh = 0xF0F0F0F0F0F0F0F0ULL;
    const std::uint64_t t = x ^ 0x2E2E2E2E2E2E2E2EULL;
    const std::uint64_t dots = ~(((t & kLow7) + kLow7) | t | kLow7);  // 0x80 in each "." byte
    if ((dots & (dots - 1)) == 0) {
      const std::uint64_t y = x + (dots >> 6);  // the dot read as "0"
      if ((y & kHigh) == kZeros && ((y + 0x0606060606060606ULL) & kHigh) == kZeros) return y != kZeros;
    }
  }
  double v;
  bool positive;
  return rateOf(rate, v, positive) && positive;
}

}  // namespace

std::optional<double> rateBytesPerSecond(std::string_view rate) {
  double v;
  bool positive;
  if (!rateOf(rate, v, positive)) return std::nullopt;
  return v;
}

std::string clockText(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds % 3600 / 60), static_cast<long long>(seconds % 60));
  return buf;
}

void RunnerOutput::startJob(const Job& job, double startSeconds) {
  Sinks sinks = std::move(sinks_);
  *this = RunnerOutput();
  sinks_ = std::move(sinks);
  job_ = job;
  startSeconds_ = startSeconds;
}

void RunnerOutput::setTotalFiles(std::int64_t files) {
  constexpr std::int64_t kMostReserved = 4 << 20;  // beyond this the table grows as files complete
  totalFiles_ = files;
  if (files > 0) seen_.reserve(static_cast<std::size_t>(std::min(files, kMostReserved)));
}

std::int64_t RunnerOutput::engineRunEnded(int engine) {
  const int e = engine == 0 ? 0 : 1;
  earlierRuns_[e] += lastRunBytes_[e];
  lastRunBytes_[e] = 0;
  return std::exchange(runResults_[e], 0);
}

bool RunnerOutput::containsFileInBackupFileLists(const std::string& path, int engine) const {
  const std::uint8_t* f = seen_.find(path);
  return f && (*f & (engine == 0 ? kBackedUpByOne : kBackedUpByTwo));
}

bool RunnerOutput::containsFileInBackupList(const std::string& path) const {
  const std::uint8_t* f = seen_.find(path);
  return f && (*f & (kBackedUpByOne | kBackedUpByTwo));
}

bool RunnerOutput::containsFileInSyncList(const std::string& path) const {
  const std::uint8_t* f = seen_.find(path);
  return f && (*f & kInSync);
}

QarnPathStates::Split RunnerOutput::currentFileName(std::string_view fname) const {
  if (job_.isRestore || job_.isLocalBackup || fname.front() == '/') return {fname.front(), fname.substr(1)};
  return {'/', fname};
}

std::string RunnerOutput::currentFile(std::string_view fname) const { return joined(currentFileName(fname)); }

std::string RunnerOutput::takeSessionLines() {
  std::string out;
  takeSessionLines(out);
  return out;
}

void RunnerOutput::takeSessionLines(std::string& into) {
  into.clear();
  into.swap(session_);
}

void RunnerOutput::takeOnlineLogLines(std::string& into) {
  into.clear();
  into.swap(onlineLog_);
}

void RunnerOutput::parseOutput(std::string_view text, int engine, double nowSeconds) {
  // Lines are handled in order, each one's columns found while the line before is still to be
  // handled: the table's memory for a completed file is then fetched during that line's work.
  Ahead ahead[kAhead];
  std::size_t start = 0, filled = 0;
  while (filled < kAhead && nextLine(text, start, ahead[filled])) ++filled;
  for (std::size_t k = 0; filled > 0 && !cancelled_; k = (k + 1) % kAhead) {
    line(ahead[k], engine, nowSeconds);
    // The line handled makes room for the one kAhead lines further on.
    if (!nextLine(text, start, ahead[k])) --filled;
  }
  // The chunk's spans are not kept past this call.
  settleFigures();
  settleRates();
}

void RunnerOutput::addRateSample(double rate) {
  rateSamples_[nextSample_] = rate;
  nextSample_ = nextSample_ + 1 == kRateSamples ? 0 : nextSample_ + 1;
  if (sampleCount_ < kRateSamples) ++sampleCount_;
  unreadSlot_ = nextSample_;
}

void RunnerOutput::settleRates() {
  if (unreadRateCount_ == 0) return;
  // The slots the unread samples take in turn, from nextSample_ on; of more than ten, the newest.
  const std::size_t taken = std::min(unreadRateCount_, kRateSamples);
  for (std::size_t k = 0; k < taken; ++k) {
    const std::size_t slot = (nextSample_ + (unreadRateCount_ - taken) + k) % kRateSamples;
    double rate = 0;
    bool positive;
    rateOf(unreadRates_[slot], rate, positive);
    rateSamples_[slot] = rate;
  }
  nextSample_ = (nextSample_ + unreadRateCount_) % kRateSamples;
  sampleCount_ = std::min(kRateSamples, sampleCount_ + unreadRateCount_);
  unreadRateCount_ = 0;
  unreadSlot_ = nextSample_;
}

double RunnerOutput::settleFigures() {
  for (int e = 0; e < 2; ++e) {
    if (!transferredUnread_[e]) continue;
    transferredUnread_[e] = false;
    lastRunBytes_[e] = number(unreadTransferred_[e]);
    transferred_[e] = lastRunBytes_[e] + earlierRuns_[e];
  }
  if (figuresBehind_) {
    figuresBehind_ = false;
    double bytesDone = totalSyncSize_ + static_cast<double>(transferred_[0] + transferred_[1]);
    if (bytesDone > static_cast<double>(totalSize_) && !(job_.isLocalBackup && totalSize_ == 0)) {
      bytesDone = static_cast<double>(totalSize_);
    }
    lastBytesDone_ = bytesDone;
    lastDivisor_ = totalSize_ ? static_cast<double>(totalSize_) : kZeroTotalDivisor;
  }
  return lastBytesDone_;
}

bool RunnerOutput::nextLine(std::string_view text, std::size_t& start, Ahead& a) {
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() < kMinimumLineLength) continue;
    a.text = line;
    // A backup's usual transfer line is read in place; every other line goes through the record.
    a.usual = !job_.isRestore && HVSYNCParser::TransferColumnSpans(line, a.begins, a.ends);
    a.named = false;
    if (a.usual) {
      const std::string_view per = a.column(5), fname = a.column(9);
      if (isComplete(per) && !fname.empty()) {
        a.name = currentFileName(fname);
        a.hash = QarnPathStates::hashOf(a.name);
        seen_.prefetch(a.hash);
        a.named = true;
      }
    }
    return true;
  }
  return false;
}

// The columns a transfer line is read by: in place in the line, or from the record.
struct RunnerOutput::SpanColumns {
  static constexpr bool kInPlace = true;  // its texts last until the chunk is read
  const Ahead& a;
  std::string_view fname() const { return a.column(9); }
  std::string_view size() const { return a.column(1); }
  std::string_view offset() const { return a.column(0); }
  std::string_view type() const { return a.column(8); }
  std::string_view per() const { return a.column(5); }
  std::string_view transferred() const { return a.column(2); }
  std::string_view rate() const { return a.column(6); }
  // The usual ten columns carry none of a local copy's details.
  std::string_view fileVersion() const { return {}; }
  std::string_view encodedName() const { return {}; }
  std::string_view machineFolder() const { return {}; }
  std::string_view folderId() const { return {}; }
  std::string_view checksum() const { return {}; }
  const Ahead* ahead() const { return a.named ? &a : nullptr; }
};

struct RunnerOutput::RecordColumns {
  static constexpr bool kInPlace = false;  // the record is overwritten by the next line
  const FileTransferData& r;
  std::string_view fname() const { return r.fname().view(); }
  std::string_view size() const { return r.size().view(); }
  std::string_view offset() const { return r.offset().view(); }
  std::string_view type() const { return r.trf_type().view(); }
  std::string_view per() const { return r.per().view(); }
  std::string_view transferred() const { return r.tottrf_sz().view(); }
  std::string_view rate() const { return r.rate_trf().view(); }
  std::string_view fileVersion() const { return r.file_ver().view(); }
  std::string_view encodedName() const { return r.enc_name().view(); }
  std::string_view machineFolder() const { return r.mpc().view(); }
  std::string_view folderId() const { return r.folder_id().view(); }
  std::string_view checksum() const { return r.chk().view(); }
  const Ahead* ahead() const { return nullptr; }
};

void RunnerOutput::line(const Ahead& a, int engine, double nowSeconds) {
  if (a.usual) {
    transferLine(SpanColumns{a}, engine, nowSeconds);
    return;
  }
  const auto option = job_.isRestore ? HVSYNCParser::kFileTransferOld : HVSYNCParser::kFileTransfer;
  if (HVSYNCParser::ParseLineStr(a.text, data_, option) != HVSYNCParser::kParsed || !data_.fname()) return;
  transferLine(RecordColumns{data_}, engine, nowSeconds);
}

template <class Source>
void RunnerOutput::transferLine(const Source& c, int engine, double nowSeconds) {
  const int e = engine == 0 ? 0 : 1;
  const std::string_view fname = c.fname();
  if (fname.empty() || (fname.size() == 6 && std::memcmp(fname.data(), "(null)", 6) == 0)) return;
  const Label label = labelOf(c.type(), job_.isRestore);
  const std::string_view per = c.per();
  const bool complete = isComplete(per);
  if (complete) {
    // The current file name and its hash, worked out ahead for the usual line.
    if (const Ahead* ahead = c.ahead()) {
      perFileResult(ahead->name, ahead->hash, label, number(c.size()), c, e);
    } else {
      const QarnPathStates::Split name = currentFileName(fname);
      perFileResult(name, QarnPathStates::hashOf(name), label, number(c.size()), c, e);
    }
  }
  // Figures: only the engine's last byte column counts, read when the figures are.
  if (label != kSyncLabel) {
    if constexpr (Source::kInPlace) {
      unreadTransferred_[e] = c.transferred();
      transferredUnread_[e] = true;
    } else {
      transferredUnread_[e] = false;
      lastRunBytes_[e] = number(c.transferred());
      transferred_[e] = lastRunBytes_[e] + earlierRuns_[e];
    }
  }
  figuresBehind_ = true;

  // Rate samples: the real ones only.
  if constexpr (Source::kInPlace) {
    // Only the newest ten are ever read: a sample's value is worked out when the samples are.
    if (ratePositive(c.rate())) {
      unreadRates_[unreadSlot_] = c.rate();
      unreadSlot_ = unreadSlot_ + 1 == kRateSamples ? 0 : unreadSlot_ + 1;
      ++unreadRateCount_;
    }
  } else {
    double rate;
    if (bool positive; rateOf(c.rate(), rate, positive) && positive) {
      settleRates();
      addRateSample(rate);
    }
  }

  // The monitor message: on a completed file or every third line, at most one per 0.25 s.
  if (!(complete || blockCounts_ % 3 == 0)) {
    ++blockCounts_;
    return;
  }
  if (paused_) {
    ++blockCounts_;
    return;
  }
  blockCounts_ = 1;
  if (job_.isCDP || nowSeconds - lastMessageSeconds_ <= kMessageInterval) return;
  lastMessageSeconds_ = nowSeconds;
  const double bytesDone = settleFigures();
  lastMessage_ = Value::dictionary(
      {{"type", "Progress"},
       {"data", record(currentFile(fname), kLabels[job_.isRestore][label], number(c.size()), bytesDone, nowSeconds, c.rate())},
       {"operation", job_.operation},
       {"State", "InProgress"},
       {"UserName", job_.profile}});
  ++messagesSent_;
  if (sinks_.progress) sinks_.progress(lastMessage_);
}

template <class Source>
void RunnerOutput::perFileResult(const QarnPathStates::Split& name, std::uint64_t hash, std::uint8_t label, std::uint64_t size,
                                 const Source& c, int e) {
  ++runResults_[e == 0 ? 0 : 1];
  // One look-up: a file already completed (backed up or in sync) changes no counter again.
  std::uint8_t& flags = seen_.tryEmplace(name, hash);
  if (flags != 0) return;
  if (label == kSyncLabel) {
    flags = kInSync;
    totalSyncSize_ += static_cast<double>(size);
    ++syncCount_;
    return;
  }
  flags = e == 0 ? kBackedUpByOne : kBackedUpByTwo;
  ++successCount_;
  completedBytes_ += size;
  if (!cancelled_) {
    // In a backup every label, the empty one too, is a backed-up file; in a restore a restored one.
    const std::time_t now = std::time(nullptr);
    session_.append(sessionPrefix(label, now));
    session_.push_back(name.first);
    session_.append(name.rest);
    appendSizeTail(session_, size);
    if (job_.onlineLog) {
      // "Success: [Full Backup] [time] Backed up file: ..." and "Success: [time] [Full Restore] Restored file: ...".
      if (!onlineLog_.empty()) onlineLog_.append("\r\n");
      onlineLog_.append("Success: ");
      if (job_.isRestore) {
        onlineLog_.append("[").append(sessionTimeOf(now)).append("] ").append(kLabels[1][label]);
        onlineLog_.append(" Restored file: ");
      } else {
        onlineLog_.append(kLabels[0][label]).append(" [").append(sessionTimeOf(now)).append("] Backed up file: ");
      }
      onlineLog_.push_back(name.first);
      onlineLog_.append(name.rest).append(" Size: ").append(HVUtility::formatedFileSizeAsString(size));
    }
  }
  if (!job_.isRestore) {
    totalBackedupSize_ += static_cast<double>(size);
    if (label == kFullLabel) {
      usedQuota_ = std::max(0.0, std::max(0.0, usedQuota_) + static_cast<double>(number(c.offset())) / 1048576.0);
    }
    if (job_.isLocalBackup) {
      if (sinks_.localBackupRecord) {
        // What the drive's index keeps of the copy: its version, names and checksum from the line.
        const std::string file = joined(name);
        const std::string_view version = c.fileVersion();
        Value record = Value::dictionary({{file, version.empty() ? std::string("1") : std::string(version)},
                                          {"encFilename", std::string(c.encodedName())},
                                          {"mpcName", std::string(c.machineFolder())},
                                          {"folderID", std::string(c.folderId())},
                                          {"LDBFilePath", file},
                                          {"tansferMode", std::string(kLabels[0][label])}});
        if (!c.checksum().empty()) record.set("checkSum", std::string(c.checksum()));
        sinks_.localBackupRecord(record, e);
      }
    } else if (sinks_.backedUpFile) {
      sinks_.backedUpFile(joined(name), e);
    }
  }
  shouldSendEmailNotification_ = true;
}

const std::string& RunnerOutput::sessionPrefix(std::uint8_t label, std::time_t now) {
  std::string& prefix = sessionPrefixes_[label];
  if (sessionPrefixSeconds_[label] != now || prefix.empty()) {
    prefix.assign(kLabels[job_.isRestore][label]).append(" [").append(sessionTimeOf(now));
    prefix.append(job_.isRestore ? "] Restored file: " : "] Backed up file: ");
    sessionPrefixSeconds_[label] = now;
  }
  return prefix;
}

Value RunnerOutput::record(const std::string& file, std::string_view label, std::uint64_t size, double bytesDone,
                           double nowSeconds, std::string_view rateColumn) {
  const double elapsed = std::max(1.0, nowSeconds - startSeconds_);
  const std::string doneText = HVUtility::formatedFileSizeAsString(static_cast<std::uint64_t>(bytesDone));
  const std::string totalText = HVUtility::formatedFileSizeAsString(totalSize_);
  std::string rate(rateColumn);
  const std::optional<double> measured = rateBytesPerSecond(rateColumn);
  if (!measured || *measured <= 0) settleRates();
  if ((!measured || *measured <= 0) && sampleCount_ > 0) {
    double sum = 0;
    for (std::size_t i = 0; i < sampleCount_; ++i) sum += rateSamples_[i];
    rate = rateText(sum / static_cast<double>(sampleCount_));
  }
  const auto estimate = calculateEstimatedTime(static_cast<std::int64_t>(elapsed - pausedSeconds_),
                                               static_cast<double>(totalSize_) - bytesDone, bytesDone);
  char percent[32];
  std::snprintf(percent, sizeof percent, "%.0f", percentage());
  char done[32];
  std::snprintf(done, sizeof done, "%.0f", bytesDone);
  // A restore still searching has no total yet: no "out of" figure and no estimate against it.
  const bool calculating = job_.isRestore && !searchFinished_;
  Value r = Value::dictionary({{"filename", file},
                               {"filesize", HVUtility::formatedFileSizeAsString(size)},
                               {"tansferMode", std::string(label)},
                               {"Remotefilesize", static_cast<std::int64_t>(size)},
                               {"percentage", percent},
                               {"RemotePercentage", percent},
                               {"cumulativetransfersize", doneText},
                               {"totalsize", totalText},
                               {"RemoteTotalSize", std::to_string(totalSize_)},
                               {"RemoteCumulativeSize", done},
                               {"transferSpeed", doneText + " out of " + totalText},
                               {"RemoteTransferSpeed", rate},
                               {"estimatedTime", clockText(estimate)},
                               {"elapsedtime", clockText(static_cast<std::int64_t>(elapsed))},
                               {"UserName", job_.accountName}});
  if (progressStarted_) r.set("showPercentage", "Yes");
  if (job_.dedupAccount) {
    const std::int32_t completed = successCount_ + syncCount_;
    std::int64_t remaining = totalFiles_ - completed;
    // Only a local backup shows a count past its total as it is.
    if (remaining < 0 && !job_.isLocalBackup) remaining = 0;
    r.set("dedupCompletedFiles", std::to_string(completed));
    if (!databaseFed_) r.set("dedupRemainingFiles", std::to_string(remaining));
  }
  if (calculating) {
    r.set("transferSpeed", "Calculating ...");
    r.erase("estimatedTime");
    r.erase("showPercentage");
  }
  return r;
}

}  // namespace legacy
