#include "platform/DateFormat.h"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/Clock.h"

namespace platform {

namespace {

// One field of an English pattern: a letter repeated `width` times, or literal text.
struct Field {
  char letter = 0;  // 0 for literal text
  int width = 0;
  std::string text;
};

// The fields of a pattern made only of the letters every program's own patterns use (EEE, LLL,
// MM, d, yyyy, hh, HH, mm, ss, a, ...), when it is one: such a pattern in English in the local
// zone is formatted here with the C library, so that a program that only writes dated lines never
// loads the locale data of the general formatter. Any other pattern goes to that formatter.
std::optional<std::vector<Field>> englishFields(const std::string& pattern) {
  std::vector<Field> fields;
  auto literal = [&](const std::string& t) {
    if (fields.empty() || fields.back().letter) fields.push_back({});
    fields.back().text += t;
  };
  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    if (c == '\'') {
      // "''" is an apostrophe, inside quoted text or outside it.
      if (i + 1 < pattern.size() && pattern[i + 1] == '\'') {
        literal("'");
        i += 2;
        continue;
      }
      std::string quoted;
      std::size_t at = i + 1;
      for (;; ++at) {
        if (at >= pattern.size()) return std::nullopt;
        if (pattern[at] != '\'') {
          if (static_cast<unsigned char>(pattern[at]) >= 0x80) return std::nullopt;
          quoted += pattern[at];
        } else if (at + 1 < pattern.size() && pattern[at + 1] == '\'') {
          quoted += '\'';
          ++at;
        } else {
          break;
        }
      }
      literal(quoted);
      i = at + 1;
      continue;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      std::size_t n = 1;
      while (i + n < pattern.size() && pattern[i + n] == c) ++n;
      const int w = static_cast<int>(n);
      const bool known = (c == 'E' && w <= 4) || ((c == 'M' || c == 'L') && w <= 4) || (c == 'd' && w <= 2) ||
                         (c == 'y' && (w == 1 || w == 2 || w == 4)) || ((c == 'h' || c == 'H') && w <= 2) ||
                         (c == 'm' && w <= 2) || (c == 's' && w <= 2) || (c == 'a' && w <= 3);
      if (!known) return std::nullopt;
      fields.push_back({c, w, {}});
      i += n;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    literal(std::string(1, c));
    ++i;
  }
  return fields;
}

void appendNumber(std::string& out, int value, int width) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%0*d", width, value);
  out += digits;
}

std::string formatEnglish(const std::vector<Field>& fields, const Date& d) {
  static constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  // Whole seconds, as the general formatter shows them (it drops the milliseconds).
  const std::time_t t = static_cast<std::time_t>(std::floor(d.secondsSince1970));
  std::tm parts{};
  if (!::localtime_r(&t, &parts)) return std::string();
  std::string out;
  for (const Field& f : fields) {
    switch (f.letter) {
      case 0: out += f.text; break;
      case 'E': out += f.width == 4 ? std::string(kDays[parts.tm_wday % 7]) : std::string(kDays[parts.tm_wday % 7], 3); break;
      case 'M':
      case 'L':
        if (f.width >= 3) {
          const char* name = kMonths[parts.tm_mon % 12];
          out += f.width == 4 ? std::string(name) : std::string(name, 3);
        } else {
          appendNumber(out, parts.tm_mon + 1, f.width);
        }
        break;
      case 'd': appendNumber(out, parts.tm_mday, f.width); break;
      case 'y':
        if (f.width == 2) appendNumber(out, (parts.tm_year + 1900) % 100, 2);
        else appendNumber(out, parts.tm_year + 1900, f.width);
        break;
      case 'h': appendNumber(out, parts.tm_hour % 12 == 0 ? 12 : parts.tm_hour % 12, f.width); break;
      case 'H': appendNumber(out, parts.tm_hour, f.width); break;
      case 'm': appendNumber(out, parts.tm_min, f.width); break;
      case 's': appendNumber(out, parts.tm_sec, f.width); break;
      case 'a': out += parts.tm_hour < 12 ? "AM" : "PM"; break;
    }
  }
  return out;
}

icu::UnicodeString fromUtf8(const std::string& s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

// ICU formatters keep a mutable calendar, so every use is serialised. A formatter of an English
// pattern in the local zone makes its ICU formatter only when it is first asked to parse.
struct DateFormatter::Impl {
  std::mutex mutex;
  std::optional<std::vector<Field>> english;
  std::string locale;
  std::string timeZone;
  bool made = false;
  std::unique_ptr<icu::SimpleDateFormat> format;  // null when the pattern or locale was rejected

  // The ICU formatter, made at the first call; the mutex is held.
  icu::SimpleDateFormat* icuFormat(const std::string& pattern) {
    if (made) return format.get();
    made = true;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale loc(locale.empty() ? "en_US" : locale.c_str());
    auto fmt = std::make_unique<icu::SimpleDateFormat>(fromUtf8(pattern), loc, status);
    if (U_FAILURE(status)) return nullptr;
    icu::TimeZone* zone = timeZone.empty() ? icu::TimeZone::createDefault()
                                           : icu::TimeZone::createTimeZone(fromUtf8(timeZone));
    if (zone) fmt->adoptTimeZone(zone);
    fmt->setLenient(false);
    format = std::move(fmt);
    return format.get();
  }
};

DateFormatter::DateFormatter(std::string pattern, std::string locale, std::string timeZone)
    : pattern_(std::move(pattern)), impl_(std::make_unique<Impl>()) {
  impl_->locale = std::move(locale);
  impl_->timeZone = std::move(timeZone);
  if (impl_->timeZone.empty() && (impl_->locale.empty() || impl_->locale == "en_US" || impl_->locale == "en"))
    impl_->english = englishFields(pattern_);
  if (!impl_->english) impl_->icuFormat(pattern_);
}

DateFormatter::~DateFormatter() = default;

std::string DateFormatter::format(const Date& d) const {
  if (impl_->english) return formatEnglish(*impl_->english, d);
  std::string out;
  std::lock_guard lock(impl_->mutex);
  if (!impl_->format) return out;
  icu::UnicodeString text;
  impl_->format->format(static_cast<UDate>(d.secondsSince1970 * 1000.0), text);
  text.toUTF8String(out);
  return out;
}

std::string DateFormatter::formatNow() const {
  const auto since = Clock::now().time_since_epoch();
  return format(Date{std::chrono::duration<double>(since).count()});
}

std::optional<Date> DateFormatter::parse(const std::string& text) const {
  const icu::UnicodeString u = fromUtf8(text);
  std::lock_guard lock(impl_->mutex);
  icu::SimpleDateFormat* format = impl_->icuFormat(pattern_);
  if (!format || u.isEmpty()) return std::nullopt;
  icu::ParsePosition pos(0);
  const UDate when = format->parse(u, pos);
  if (pos.getErrorIndex() >= 0 || pos.getIndex() != u.length()) return std::nullopt;
  return Date{when / 1000.0};
}

std::string formatDate(const Date& d, const std::string& pattern, const std::string& locale) {
  return DateFormatter(pattern, locale).format(d);
}

std::optional<Date> parseDate(const std::string& text, const std::string& pattern, const std::string& locale) {
  return DateFormatter(pattern, locale).parse(text);
}

}  // namespace platform
