#pragma once
// LDML date patterns ("EEE LLL d yyyy hh:mm:ss a") through ICU.
// A formatter is safe to use from many threads at once.

#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace platform {

class DateFormatter {
 public:
  // `locale` is an ICU locale id ("en_US" by default: the programs run with the English interface);
  // `timeZone` an Olson id, empty for the process's local zone.
  explicit DateFormatter(std::string pattern, std::string locale = "en_US", std::string timeZone = "");
  ~DateFormatter();
  DateFormatter(const DateFormatter&) = delete;
  DateFormatter& operator=(const DateFormatter&) = delete;

  std::string format(const Date& d) const;
  std::string formatNow() const;  // Clock::now()
  // Strict parse of the whole text; empty optional when it does not match the pattern.
  std::optional<Date> parse(const std::string& text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  std::string pattern_;
  std::unique_ptr<Impl> impl_;
};

// One-off helpers.
std::string formatDate(const Date& d, const std::string& pattern, const std::string& locale = "en_US");
std::optional<Date> parseDate(const std::string& text, const std::string& pattern,
                              const std::string& locale = "en_US");

}  // namespace platform
