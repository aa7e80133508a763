#include "legacy/jobs/RunnerQuota.h"

#include <charconv>
#include <cmath>

namespace legacy {

namespace {

constexpr double kMegabyte = 9.5367431640625e-07;  // 1 / 1,048,576

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\r', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view l = text.substr(start, end - start);
    if (!l.empty() && l != " ") out.push_back(l);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<double> requestSizeMegabytes(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  double bytes = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), bytes);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || bytes < 0) return std::nullopt;
  return bytes * kMegabyte;
}

QuotaDecision quotaForRequest(std::optional<double> sizeMB, double availableMB) {
  QuotaDecision d;
  if (!sizeMB) return d;  // Unknown: the caller treats it as an error
  const double rounded = std::round(availableMB);
  if (rounded > *sizeMB) {
    d.step = QuotaDecision::Step::Fits;
    d.availableAfter = availableMB - *sizeMB;
  } else if (*sizeMB > rounded) {
    d.step = QuotaDecision::Step::Trim;
    d.bNoBackup2GBLimit = true;
  } else {
    d.step = QuotaDecision::Step::Reached;
    d.availableAfter = availableMB - *sizeMB;
    d.bNoBackup2GBLimit = true;
  }
  return d;
}

std::vector<std::string> trimToQuota(std::string_view incrementList, std::string_view requestList, double& available,
                                     const std::function<std::optional<std::uint64_t>(const std::string&)>& sizeOf) {
  std::vector<std::string> kept;
  for (std::string_view l : lines(incrementList)) kept.emplace_back(l);
  for (std::string_view l : lines(requestList)) {
    std::string path = l.front() == '/' ? std::string(l) : "/" + std::string(l);
    const std::optional<std::uint64_t> bytes = sizeOf ? sizeOf(path) : std::nullopt;
    if (!bytes) continue;
    const double mb = std::trunc(static_cast<double>(*bytes) * kMegabyte);
    if (available - mb >= 0) {
      kept.push_back(std::move(path));
      available -= mb;
    }
  }
  return kept;
}

}  // namespace legacy
