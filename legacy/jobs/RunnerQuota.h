#pragma once
// The quota trimming of an rsync-protocol account's engine list: after the engine's size pass has
// said what the list would send (the request list, lines separated by carriage returns) and how
// much (the request size), the list is cut to the files that fit in the quota still free, the
// increment list's files always kept. Sizes compare in megabytes of 1,048,576 bytes. A request
// size that cannot be read is an error, never 0 megabytes. Pure functions; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace legacy {

// getBackupsetSize: the request size in megabytes; none when the file's text is no number.
std::optional<double> requestSizeMegabytes(const std::optional<std::string>& text);

struct QuotaDecision {
  enum class Step { Fits, Trim, Reached, Unknown } step = Step::Unknown;
  double availableAfter = 0;  // megabytes still free after this run (Fits, Reached)
  bool bNoBackup2GBLimit = false;  // the job has reached the quota
};
// checkforBackupQuotaLimitForEngine's choice for a request of `sizeMB` with `availableMB` free.
QuotaDecision quotaForRequest(std::optional<double> sizeMB, double availableMB);

// updateTransferFilesForEngine: the kept list and the megabytes left; `sizeOf` gives a file's
// bytes (none: dropped).
std::vector<std::string> trimToQuota(std::string_view incrementList, std::string_view requestList, double& availableMB,
                                     const std::function<std::optional<std::uint64_t>(const std::string&)>& sizeOf);

}  // namespace legacy
