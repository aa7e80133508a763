#include "platform/DateFormat.h"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <mutex>

#include "platform/Clock.h"

namespace platform {

// ICU formatters keep a mutable calendar, so every use is serialised.
struct DateFormatter::Impl {
  std::mutex mutex;
  std::unique_ptr<icu::SimpleDateFormat> format;  // null when the pattern or locale was rejected
};

namespace {

icu::UnicodeString fromUtf8(const std::string& s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

}  // namespace

DateFormatter::DateFormatter(std::string pattern, std::string locale, std::string timeZone)
    : pattern_(std::move(pattern)), impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale loc(locale.empty() ? "en_US" : locale.c_str());
  auto fmt = std::make_unique<icu::SimpleDateFormat>(fromUtf8(pattern_), loc, status);
  if (U_FAILURE(status)) return;
  icu::TimeZone* zone = timeZone.empty() ? icu::TimeZone::createDefault()
                                         : icu::TimeZone::createTimeZone(fromUtf8(timeZone));
  if (zone) fmt->adoptTimeZone(zone);
  fmt->setLenient(false);
  impl_->format = std::move(fmt);
}

DateFormatter::~DateFormatter() = default;

std::string DateFormatter::format(const Date& d) const {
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
  if (!impl_->format || u.isEmpty()) return std::nullopt;
  icu::ParsePosition pos(0);
  const UDate when = impl_->format->parse(u, pos);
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
