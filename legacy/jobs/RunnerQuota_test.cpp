// The quota trimming of an rsync-protocol account's engine list, by the figures of its size pass.

#include "legacy/jobs/RunnerQuota.h"

#include <gtest/gtest.h>

#include <map>

namespace {

constexpr std::uint64_t kMiB = 1048576;

TEST(RunnerQuota, ARequestIsKeptTrimmedOrRefusedByTheQuotaStillFree) {
  using Step = legacy::QuotaDecision::Step;
  struct Case {
    // Holds the raw text of the size file in bytes; a trailing newline is accepted, while empty
    // text or "12 MB" counts as unknown, just like nullopt.
    std::optional<std::string> sizeFile;
    double available;
    Step step;
    double after;
    // True for Trim as well as Reached: 100 MiB against 100.4 still fits, yet the 0.4 left over
    // already sets it.
    bool reached;
  } cases[] = {
      {std::to_string(100 * kMiB), 100.4, Step::Reached, 0.4, true},
      {std::to_string(50 * kMiB), 100.4, Step::Fits, 50.4, false},
      {std::to_string(16 * kMiB) + "\n", 10, Step::Trim, 0, true},
      {"0", 10, Step::Fits, 10, false},
      {std::nullopt, 10, Step::Unknown, 0, false},  // the size file could not be read
      {"", 10, Step::Unknown, 0, false},
      {"12 MB", 10, Step::Unknown, 0, false},
  };
  for (const Case& c : cases) {
    const legacy::QuotaDecision d = legacy::quotaForRequest(legacy::requestSizeMegabytes(c.sizeFile), c.available);
    EXPECT_EQ(d.step, c.step) << c.sizeFile.value_or("<unreadable>");
    // 100.4 - 100 is not exactly 0.4 in a double, hence the tolerance.
    EXPECT_NEAR(d.availableAfter, c.after, 1e-9) << c.sizeFile.value_or("<unreadable>");
    EXPECT_EQ(d.bNoBackup2GBLimit, c.reached) << c.sizeFile.value_or("<unreadable>");
  }
}

TEST(RunnerQuota, TrimmingKeepsTheIncrementsThenTheRequestedFilesThatStillFit) {
  const std::map<std::string, std::uint64_t> sizes = {
      {"/a/four", 4 * kMiB}, {"/a/seven", 7 * kMiB}, {"/a/five", 5 * kMiB}, {"/a/inc", 50 * kMiB}};
  double available = 10;
  // Entries are separated by carriage returns, blank ones are dropped, and "a/four" gains its
  // leading slash before the size lookup.
  const std::vector<std::string> kept = legacy::trimToQuota(
      "/a/inc\r \r", "a/four\r/a/seven\r\r/a/five\r/a/gone", available, [&](const std::string& p) {
        auto it = sizes.find(p);
        return it == sizes.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
      });
  // The 50 MiB increment stays without being charged. Four leaves 10 - 4 = 6, seven is passed
  // over, five still fits and leaves 1; "/a/gone" has no size and is dropped.
  EXPECT_EQ(kept, (std::vector<std::string>{"/a/inc", "/a/four", "/a/five"}));
  EXPECT_DOUBLE_EQ(available, 1);
}

}  // namespace
