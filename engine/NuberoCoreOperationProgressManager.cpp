/*
 * Each engine report is folded into shared totals, from which sizes, percentage, times and file
 * counts are recomputed and later exported as a dictionary. A report stores the engine's byte
 * count in a map, and the sum over that map then feeds the percentage, which in turn feeds the
 * time estimate. Building the dictionary recalculates nothing: it combines the results of the last
 * report with a fresh snapshot of the current file's model. There is no locking here, so the
 * caller must serialize the calls.
 */
#include "engine/NuberoCoreOperationProgressManager.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"

namespace {

// Converting a double outside the range of uint64_t is undefined, so the value is bounded first:
// zero, negative and NaN sizes give 0, huge ones UINT64_MAX. Fractions are cut off.
std::string sizeText(double bytes) {
  std::uint64_t whole = 0;
  if (bytes >= 18446744073709549568.0) whole = UINT64_MAX;  // the largest double below 2^64
  else if (bytes > 0) whole = static_cast<std::uint64_t>(bytes);
  return HVUtility::formatedFileSizeAsString(whole);
}

// The "%.0f" text of `v`, without the C library's formatting machinery (asked for three times a file).
std::string fixed0(double v) {
  char buf[400];  // the longest whole double, sign included
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  // The buffer holds even the largest finite double, which has 309 digits. to_chars writes no
  // terminating zero, so the string is built from the end pointer it returns.
  if (r.ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  return std::string(buf, r.ptr);
}

// Hours are not wrapped into days and may take more than two digits: 90061 seconds gives
// "25:01:01". Negative input counts as 0.
std::string hms(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>((seconds % 3600) / 60), static_cast<long long>(seconds % 60));
  return buf;
}

}  // namespace

NuberoCoreOperationProgressManager::NuberoCoreOperationProgressManager()
    : progressModel_(std::make_shared<NuberoCoreOperationProgressModel>()),
      accountKind_([](const std::string& user) { return UserDS::userDsObject().typeOfUser(user); }) {}

void NuberoCoreOperationProgressManager::showProgressDetailsForBackedUpData(
    std::shared_ptr<NuberoCoreOperationProgressModel> model, const NuberoCoreOperationStatsModel& stats,
    long engineNumber) {
  // A null model keeps the previous one. As the constructor creates the first, progressModel_ is
  // never null and the other methods use it unchecked.
  if (model) progressModel_ = std::move(model);
  statsModel_ = stats;
  // The order matters: the percentage step sums the map updated here and sets totalSize_ and
  // cumulativeTransferredSize_, which the time estimate then reads.
  updateBytesTransferredDetailsforEngine(engineNumber);
  calculatePercentageCompeltion();
  calculatedEstimatedAndElapsedTimeForBackup();
  calculateCompletedRemainingFileCounts();
}

void NuberoCoreOperationProgressManager::updateBytesTransferredDetailsforEngine(long engineNumber) {
  const double bytes = progressModel_->totalBytesTransferred();
  const std::string key = std::to_string(engineNumber);
  auto it = totalBytesTransferredDict_.find(key);
  const double stored = it == totalBytesTransferredDict_.end() ? 0 : it->second;
  // Only a higher count replaces the stored one, so a report with 0 bytes, as
  // setProgressDetailsForfileName leaves in the model, does not set the engine back.
  if (bytes > 0 && bytes > stored) totalBytesTransferredDict_[key] = bytes;
}

void NuberoCoreOperationProgressManager::removeBytesTransferredDetailsforEngine(std::int64_t engineNumber) {
  totalBytesTransferredDict_.erase(std::to_string(engineNumber));
}

// With a total of 1000, 200 from before, engines at 300 and 100 and 50 synced, the size is 650 and
// the percentage 65.
void NuberoCoreOperationProgressManager::calculatePercentageCompeltion() {
  double done = 0;
  for (const auto& [engine, bytes] : totalBytesTransferredDict_) done += bytes;
  cumulativeTransferredSize_ =
      cumulativePreviousSessionTransferredSize_ + done + static_cast<double>(statsModel_.totalSyncFileSizeForEngine);
  const double counted = static_cast<double>(statsModel_.totalBackedUpSizeConsideredForEngine) +
                         static_cast<double>(statsModel_.totalSyncFileSizeForEngine);
  // The larger of the two tallies wins, so progress does not fall below what the statistics have
  // already counted.
  if (counted > cumulativeTransferredSize_) cumulativeTransferredSize_ = counted;
  cumulativePercentage_ = 0;
  totalSize_ = statsModel_.totalBackedUpFileSizeForEngine;
  const double total = static_cast<double>(totalSize_);
  if (cumulativeTransferredSize_ > total) cumulativeTransferredSize_ = total;
  if (totalSize_ != 0) cumulativePercentage_ = cumulativeTransferredSize_ / total * 100.0;
  if (cumulativePercentage_ > 100) cumulativePercentage_ = 100;
  else if (cumulativePercentage_ > 99 && cumulativePercentage_ < 100) cumulativePercentage_ = 99;
  if (cumulativePercentage_ >= 100) cumulativeTransferredSize_ = total;
}

void NuberoCoreOperationProgressManager::calculatedEstimatedAndElapsedTimeForBackup() {
  double elapsed = platform::Date::now().secondsSince1970 - operationStartTime_.secondsSince1970;
  // The negated test also catches NaN, and a start time ahead of the clock counts as one second.
  if (!(elapsed >= 1.0)) elapsed = 1.0;
  const double total = static_cast<double>(totalSize_);
  if (totalSize_ == 0 || !(cumulativeTransferredSize_ > 0)) {
    estimatedTimeString_ = kUnknownTime;  // nothing measured yet
  } else {
    // Assumes the average rate so far continues: 60.7 seconds elapsed with 250 of 1000 bytes done
    // gives 60 * 750 / 250 = 180, shown as "00:03:00". The bound on the next line keeps the cast
    // within int64_t.
    const double estimate = std::floor(elapsed) * (total - cumulativeTransferredSize_) / cumulativeTransferredSize_;
    estimatedTimeString_ = hms(std::isfinite(estimate) && estimate < 9.2e18 ? static_cast<std::int64_t>(estimate) : 0);
  }
  timeElapsedSeconds_ = elapsed;
  elapsedtime_ = hms(static_cast<std::int64_t>(elapsed));
}

void NuberoCoreOperationProgressManager::calculateCompletedRemainingFileCounts() {
  const std::uint64_t done = statsModel_.fileCountSuccessForEngine + statsModel_.fileCountSyncForEngine;
  const std::uint64_t fetched = statsModel_.fileCountSyncFetchedFromDB;
  const std::uint64_t considered = statsModel_.fileCountConsideredForEngine;
  // The lookup runs again only when the user name differs from the cached one; without a lookup
  // function the kind is 0.
  if (!knownKind_ || knownKind_->first != userName_) knownKind_.emplace(userName_, accountKind_ ? accountKind_(userName_) : 0);
  const long kind = knownKind_->second;
  completedFileCount_ = std::to_string((kind == 1 || kind == 2) ? done + fetched : done);
  std::uint64_t remaining = 0;
  if (considered != 0) {
    // These counts are unsigned, so each subtraction is checked first to avoid wrapping. With 100
    // considered, 30 done and 20 fetched, 50 remain; with 80 fetched, that count is ignored and 70
    // remain.
    if (considered >= done && considered - done >= fetched) remaining = considered - done - fetched;
    else remaining = considered > done ? considered - done : 0;
  }
  remainingFileCount_ = std::to_string(remaining);
}

std::optional<platform::Value> NuberoCoreOperationProgressManager::progressDetailsForOperation() const {
  // One snapshot serves all the keys, so the file's fields belong together even if the engine run
  // updates the model meanwhile.
  const NuberoCoreOperationProgressModel::Fields m = progressModel_->snapshot();
  if (!m.filename) return std::nullopt;
  platform::Value d = platform::Value::dictionary();
  const std::string cumulativeText = sizeText(cumulativeTransferredSize_);
  d["totalsize"] = totalSize_;
  d["cumulativetransfersize"] = cumulativeText;
  d["percentage"] = fixed0(cumulativePercentage_);
  d["RemoteCumulativeSize"] = fixed0(cumulativeTransferredSize_);
  d["RemotePercentage"] = fixed0(cumulativePercentage_);
  d["RemoteTotalSize"] = std::to_string(totalSize_);
  d["transferSpeed"] = cumulativeText + " out of " + sizeText(static_cast<double>(totalSize_));
  d["speed"] = m.transferSpeed.value_or("");
  d["RemoteTransferSpeed"] = m.transferSpeed.value_or("");
  if (!estimatedTimeString_.empty()) d["estimatedTime"] = estimatedTimeString_;
  if (!elapsedtime_.empty()) d["elapsedtime"] = elapsedtime_;
  d["dedupCompletedFiles"] = completedFileCount_;
  d["dedupRemainingFiles"] = remainingFileCount_;
  // A field the model does not have leaves its key out, whereas the speed keys above are always
  // present, if need be as empty text.
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) d[key] = *v;
  };
  put("encFilename", m.encFilename);
  put("mpcName", m.mpcName);
  put("folderID", m.folderID);
  put("checkSum", m.checkSum);
  put("Remotefilesize", m.fileSizeString);
  put("VersionNumber", m.fileVersionNumber);
  put("currentFilePercent", m.percentageStr);
  put("fileTransferedStatus", m.fileTransferedStatus);
  d["filename"] = *m.filename;
  if (m.filesize) d["filesize"] = sizeText(*m.filesize);
  put("tansferMode", m.tansferMode);
  if (m.filesize) d["fileSizeInBytes"] = *m.filesize;
  if (statsModel_.fileCountConsideredForEngine != 0) d["totalFileCount"] = statsModel_.fileCountConsideredForEngine;
  put("version", m.version);
  put("complete_seekid", m.complete_seekid);
  put("soft_link", m.soft_link);
  put("checksum_changed", m.checksum_changed);
  put("initial_checksum", m.initial_checksum);
  return d;
}

void NuberoCoreOperationProgressManager::setProgressDetailsForfileName(const std::string& path, double size) {
  // All fields change in one update call. The totals stay as they are until the next report; only
  // the current file's details differ.
  progressModel_->update([&](NuberoCoreOperationProgressModel::Fields& f) {
    f.totalQuotaSize = 0;
    f.transferedFilePath = path;
    f.fileTransferedStatus = "Done";
    f.tansferMode = "[Sync File]";
    f.filesize = size;
    f.transferSpeed = "0.00kB/s";
    f.filename = path;
    f.fileSizeString = sizeText(size);
    f.fileVersionNumber = "-1";
    f.percentageStr = "100%";
    f.totalBytesTransferred = 0;
  });
}
