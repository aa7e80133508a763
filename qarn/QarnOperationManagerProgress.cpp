// Engine output: per-file bookkeeping, the progress records handed to the delegate and the
// dashboard progress item.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "engine/HVSYNCParser.h"
#include "engine/NuberoCoreOperationOutputParserController.h"
#include "foundation/ClientUser.h"
#include "foundation/HVUtility.h"
#include "logging/HVBackupProgressLogger.h"
#include "qarn/QarnOperationManager.h"

namespace {

// Lines shorter than this are no transfer records.
constexpr std::size_t kMinimumLine = 76;
// Shown as the total while the set's size is not known.
constexpr std::uint64_t kUnknownTotal = 1053741824ULL;
constexpr double kDashboardPeriodSeconds = 5.0;

std::mutex& progressQueueMutex() {
  static std::mutex m;
  return m;
}
QarnOperationManager::ProgressItemQueue& progressQueue() {
  static QarnOperationManager::ProgressItemQueue q;
  return q;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view trimmed(std::string_view s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

std::string decimal(std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string clockText(long long seconds) {
  if (seconds < 0) seconds = 0;
  return HVUtility::timeDisplayFormatHour(static_cast<int>(seconds / 3600), static_cast<int>((seconds % 3600) / 60),
                                          static_cast<int>(seconds % 60));
}

std::string percentText(float percent) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.0f", static_cast<double>(percent));
  return buf;
}

// The remaining time from the measured rate alone: unknown (0) until some bytes have moved.
long long estimatedSeconds(std::uint64_t toGo, std::uint64_t done, long long activeSeconds) {
  if (done == 0 || activeSeconds <= 0) return 0;
  return static_cast<long long>(static_cast<double>(activeSeconds) * static_cast<double>(toGo) /
                                static_cast<double>(done));
}

std::string xmlAttribute(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}

const std::string& textOf(const platform::Dictionary& d, const char* key) {
  const auto it = d.find(key);
  return it == d.end() ? platform::Value::null().asString() : it->second.asString();
}

enum class Mode { Full, Incremental, Sync };

Mode modeOf(std::string_view trfType) {
  if (startsWith(trfType, "FULL") || startsWith(trfType, "Full Backup")) return Mode::Full;
  if (startsWith(trfType, "INCREMENTAL") || startsWith(trfType, "Incremental Backup")) return Mode::Incremental;
  return Mode::Sync;
}

const char* modeText(Mode m, bool restore) {
  switch (m) {
    case Mode::Full: return restore ? "[Full Restore]" : "[Full Backup]";
    case Mode::Incremental: return restore ? "[Incremental Restore]" : "[Incremental Backup]";
    case Mode::Sync: break;
  }
  return "[Sync File]";
}

}  // namespace

void QarnOperationManager::setProgressItemQueue(ProgressItemQueue queue) {
  std::lock_guard lock(progressQueueMutex());
  progressQueue() = std::move(queue);
}

void QarnOperationManager::updateProgress(const std::string& text, NuberoProcessLib& runner) {
  if (text.empty()) return;
  const int engine = &runner == mEngineTwo.get() ? 2 : 1;
  onQueue([this, text, engine, &runner] { progressOnQueue(text, engine, runner); });
}

bool QarnOperationManager::completedByAnEngine(const std::string& path) const {
  return completedByEngineOne_.count(path) != 0 || completedByEngineTwo_.count(path) != 0;
}

std::uint64_t QarnOperationManager::totalSyncSize() const {
  std::uint64_t v = 0;
  const_cast<QarnOperationManager*>(this)->onQueueSync([&] { v = mTotalSyncSize; });
  return v;
}

std::uint64_t QarnOperationManager::totalTransferedBytes() const {
  std::uint64_t v = 0;
  const_cast<QarnOperationManager*>(this)->onQueueSync([&] { v = mTotalTransferedBytes; });
  return v;
}

void QarnOperationManager::resetProgressState() {
  completedByEngineOne_.clear();
  completedByEngineTwo_.clear();
  mTotalSize = 0;
  mTotalBackedupSize = mTotalSyncSize = 0;
  mTotalTransferedBytes1 = mTotalTransferedBytes2 = mTotalTransferedBytes3 = mTotalTransferedBytes = 0;
  mBlockCount = 0;
}

void QarnOperationManager::progressOnQueue(const std::string& text, int engine, NuberoProcessLib& runner) {
  if (isLessThan3MBBackupStarted && !isRestore) {
    std::size_t from = 0;
    while (from < text.size()) {
      std::size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      const std::string_view line(text.data() + from, end - from);
      if (line.size() >= kMinimumLine && wifiSmallFileOutput_) wifiSmallFileOutput_(line);
      from = end + 1;
    }
    return;
  }

  mTotalSize = mTotalBytes > 0 ? static_cast<std::uint64_t>(mTotalBytes) : 0;
  const std::string totalFileCount = decimal(filesConsideredforOp);
  const bool local = mIsLocalBackup && !isRestore;
  auto delivered = std::make_shared<std::vector<platform::Dictionary>>();
  // Values a line without them leaves as the block's earlier lines set them.
  std::optional<std::string> speed;
  std::optional<platform::Dictionary> localDetails;
  std::string path;
  std::string pushedItem;
  float pushedPercent = -1;

  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + from, end - from);
    from = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < kMinimumLine) continue;

    FileTransferData& r = progressRecord_;
    if (HVSYNCParser::ParseLineStr(line, r, isRestore ? HVSYNCParser::kFileTransferOld : HVSYNCParser::kFileTransfer) !=
        HVSYNCParser::kParsed) {
      HVBackupProgressLogger::progressLogger().logInteractiveTrace(
          "(updateProgress) Parsing failed FOR = " + std::string(line) + "\n", true);
      continue;
    }
    // Output from an engine withdraws a retry an earlier error asked for, unless it is under way.
    if (engine == 1 && !mEngineOneRetryInProgress) mEngineOneRetryFlag = false;
    if (engine == 2 && !mEngineTwoRetryInProgress) mEngineTwoRetryFlag = false;
    const RecordValue fname = r.fname();
    if (!fname || fname.view().empty() || fname.view() == "(null)") continue;
    path.clear();
    if (!isRestore && !mIsLocalBackup) path += '/';
    path += fname.view();

    const Mode mode = modeOf(r.trf_type().view());
    const bool done = engineValueAsNumber(r.per().view()) == 100;
    const auto size = static_cast<std::uint64_t>(std::max(0.0, engineValueAsNumber(r.size().view())));
    bool fileDone = false;
    const bool counted = completedByAnEngine(path);
    if (mode == Mode::Sync) {
      // Nothing is paced here: what is shown is thinned by the delivery below.
      ++mSyncFilesCountTheFly;
      if (!counted && mTotalSyncFileList.count(path) == 0) ++mIncSuccessCount;
      fileDone = true;
    }
    if (!counted) {
      runner.cumulativeSizeForSession = engineValueAsNumber(r.tottrf_sz().view());
      runner.cumalativeIncrimaentalSkipSize = engineValueAsNumber(r.cum_size().view());
    }
    if (done) {
      if (mode != Mode::Sync) {
        if (!counted && mTotalSyncFileList.count(path) == 0) {
          ++mSuccessCount;
          mTotalBackedupSize += size;
          (engine == 2 ? completedByEngineTwo_ : completedByEngineOne_).insert(path);
        }
        (mode == Mode::Incremental && isRestore ? mFileIncSyncedSuccess : mFileSyncedSuccess) = path;
      } else if (!counted && mTotalSyncFileList.count(path) == 0) {
        mTotalSyncSize += size;
        mTotalSyncFileList.insert(path);
      }
      fileDone = true;
      if (local) {
        platform::Dictionary d{{"encFilename", r.enc_name().str()},
                               {"mpcName", r.mpc().str()},
                               {"folderID", r.folder_id().str()}};
        if (r.chk()) d.emplace("checkSum", r.chk().str());
        localDetails = std::move(d);
      }
    }
    if (mode != Mode::Sync) {
      const auto session = static_cast<std::uint64_t>(std::max(0.0, engineValueAsNumber(r.tottrf_sz().view())));
      const auto earlier = static_cast<std::uint64_t>(
          std::max(0.0, engine == 2 ? mCumulativeSizeTillPreviousSession2 : mCumulativeSizeTillPreviousSession1));
      (engine == 2 ? mTotalTransferedBytes2 : mTotalTransferedBytes1) = session + earlier;
    }
    mTotalTransferedBytes = mTotalTransferedBytes1 + mTotalTransferedBytes2 + mTotalTransferedBytes3;

    const std::uint64_t moved = mTotalSyncSize + mTotalTransferedBytes;
    const std::uint64_t shownTotal = mTotalSize == 0 ? kUnknownTotal : mTotalSize;
    std::uint64_t cumulative = mTotalSize == 0 ? 0 : std::min(moved, mTotalSize);
    float percent = std::min(100.0f, static_cast<float>(static_cast<double>(cumulative) /
                                                        static_cast<double>(shownTotal) * 100.0));
    if (percent > 99.0f && percent < 100.0f) percent = 99.0f;
    if (percent >= 100.0f) {
      cumulative = shownTotal;
      mEngineOneRetryFlag = false;
    }
    if (r.rate_trf()) speed = r.rate_trf().str();

    if (!done && mBlockCount % 3 != 0) {
      ++mBlockCount;
      continue;
    }
    mBlockCount = 1;

    const platform::Date now = platform::Date::now();
    const double elapsed =
        std::max(1.0, mStartTime ? now.secondsSince1970 - mStartTime->secondsSince1970 : 1.0);
    const auto active = static_cast<long long>(elapsed - mTotalPausedTime);
    timeElapsedSeconds = elapsed;
    elapsedtime = clockText(static_cast<long long>(timeElapsedSeconds));

    platform::Dictionary d;
    d.emplace("totalFileCount", totalFileCount);
    d.emplace("fileTransferedStatus", fileDone ? "Done" : "Inprogress");
    d.emplace("filename", path);
    d.emplace("filesize", HVUtility::formatedFileSizeAsString(size));
    d.emplace("tansferMode", modeText(mode, isRestore));
    d.emplace("Remotefilesize", std::string(trimmed(r.size().view())));
    d.emplace("RemoteCumulativeSize", decimal(cumulative));
    const std::string pct = percentText(percent);
    d.emplace("RemotePercentage", pct);
    d.emplace("percentage", pct);
    const std::string cumulativeText = HVUtility::formatedFileSizeAsString(cumulative);
    d.emplace("cumulativetransfersize", cumulativeText);
    d.emplace("totalsize", platform::Value(shownTotal));
    d.emplace("RemoteTotalSize", decimal(shownTotal));
    if (speed) {
      d.emplace("transferSpeed", cumulativeText + " out of " + HVUtility::formatedFileSizeAsString(shownTotal));
      d.emplace("speed", *speed);
      d.emplace("RemoteTransferSpeed", *speed);
    }
    d.emplace("estimatedTime", clockText(estimatedSeconds(shownTotal - cumulative, cumulative, active)));
    d.emplace("elapsedtime", elapsedtime);
    d.emplace("VersionNumber", r.file_ver() ? r.file_ver().str() : std::string(mIsLocalBackup ? "1" : "-1"));
    if (localDetails)
      for (const auto& [k, v] : *localDetails) d.insert_or_assign(k, v);

    if (remoteBackupStop && (!remoteProgressInterval ||
                             now.secondsSince1970 - remoteProgressInterval->secondsSince1970 > kDashboardPeriodSeconds)) {
      remoteProgressInterval = now;
      if (preparingFileListTimer) {
        preparingFileListTimer->cancel();
        preparingFileListTimer.reset();
      }
      if (percent >= compareRemotePercentage) {
        compareRemotePercentage = percent;
        pushedItem = updateProgressInPresistance(d, isRestore ? "Restore" : "Backup", isRestore ? "3" : "1");
        pushedPercent = percent;
      }
    }
    if (userType == 1 || userType == 2) {
      const std::int64_t completed = static_cast<std::int64_t>(mSuccessCount) + mIncSuccessCount;
      const std::int64_t remaining =
          filesConsideredforBackup != 0
              ? static_cast<std::int64_t>(filesConsideredforBackup) - completed - static_cast<std::int64_t>(syncFileCountForDedup)
              : static_cast<std::int64_t>(filesConsideredforOp) - completed;
      d.emplace("dedupCompletedFiles", std::to_string(completed));
      d.emplace("dedupRemainingFiles", std::to_string(std::max<std::int64_t>(0, remaining)));
    }
    d.emplace("currentFilePercent", std::string(trimmed(r.per().view())));
    if (!mPauseState) delivered->push_back(std::move(d));
  }

  if (pushedPercent >= 0) {
    ProgressItemQueue queue;
    {
      std::lock_guard lock(progressQueueMutex());
      queue = progressQueue();
    }
    if (queue) queue(mProfile, pushedItem, true);
  }
  if (!delivered->empty()) {
    notifyDelegate([delivered](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) {
      for (const platform::Dictionary& p : *delivered) d.operationDidReceiveData(p, m);
    });
  }
}

std::string QarnOperationManager::updateProgressInPresistance(const platform::Dictionary& p, const std::string& type,
                                                              const std::string& opType) const {
  const std::string& mode = textOf(p, "tansferMode");
  const char* kind = "4";
  if (mode == "[Full Backup]" || mode == "[Full Restore]") kind = "1";
  if (mode == "[Incremental Backup]" || mode == "[Incremental Restore]") kind = "2";
  const std::string& user = userObject().UserName();
  std::string item = "<item desc=\"\" fname=\"" + xmlAttribute(textOf(p, "filename")) + "\" type=\"" + kind +
                     "\" fsize=\"" + xmlAttribute(textOf(p, "Remotefilesize")) + "\" cumsize=\"" +
                     xmlAttribute(textOf(p, "RemoteCumulativeSize")) + "\" totrfsize=\"" +
                     xmlAttribute(textOf(p, "RemoteTotalSize")) + "\" trfrate=\"" +
                     xmlAttribute(textOf(p, "RemoteTransferSpeed")) + "\" totpers=\"" +
                     xmlAttribute(textOf(p, "RemotePercentage")) + "\" telapse=\"" +
                     xmlAttribute(textOf(p, "elapsedtime")) + "\" tleft=\"" + xmlAttribute(textOf(p, "estimatedTime")) +
                     "\" bckstart=\"0\" opType=\"" + xmlAttribute(type) + "\" username=\"" + xmlAttribute(user) +
                     "\" prgtype=\"" + xmlAttribute(opType) + "\" />";
  return item;
}
