// Engine output: per-file bookkeeping, the progress records handed to the delegate and the
// dashboard progress item.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/HVSYNCParser.h"
#include "engine/NuberoCoreOperationOutputParserController.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/utility/HVUtility.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"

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

QarnOperationManager::PreparingListStep& preparingListStep() {
  static QarnOperationManager::PreparingListStep step;
  return step;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view trimmed(std::string_view s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}


// "HH:MM:SS" in `buf` (hours take more digits when there are more).
std::string_view clockText(char (&buf)[32], long long seconds) {
  if (seconds < 0) seconds = 0;
  const long long h = seconds / 3600;
  const int m = static_cast<int>((seconds % 3600) / 60), s = static_cast<int>(seconds % 60);
  if (h > 99) [[unlikely]] {
    const std::string t = HVUtility::timeDisplayFormatHour(static_cast<int>(h), m, s);
    const std::size_t n = std::min(t.size(), sizeof buf);
    std::memcpy(buf, t.data(), n);
    return std::string_view(buf, n);
  }
  const char text[8] = {char('0' + h / 10), char('0' + h % 10), ':', char('0' + m / 10), char('0' + m % 10), ':',
                        char('0' + s / 10), char('0' + s % 10)};
  std::memcpy(buf, text, 8);
  return std::string_view(buf, 8);
}


// Records kept for reuse; enough for the deliveries of a few blocks.
constexpr std::size_t kSpareRecords = 4096;

std::string_view decimalInto(char (&buf)[24], std::uint64_t v) {
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The whole bytes of an engine value, saturated at both ends (a text beyond 64 bits is the most).
std::uint64_t wholeBytes(double bytes) {
  if (bytes >= 18446744073709549568.0) return UINT64_MAX;  // the largest double below 2^64
  if (bytes > 0) return static_cast<std::uint64_t>(bytes);
  return 0;
}

// "%.0f" of the percent: 0-100, rounded half to even.
std::string_view percentText(char (&buf)[24], float percent) {
  return decimalInto(buf, static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(percent))));
}


// A local backup's details of the last file completed in the block.
struct LocalDetails {
  bool present = false, hasCheckSum = false;
  std::string encFilename, mpcName, folderID, checkSum;
};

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

void QarnOperationManager::setPreparingListStep(PreparingListStep step) {
  std::lock_guard lock(progressQueueMutex());
  preparingListStep() = std::move(step);
}

QarnOperationManager::PreparingListStep QarnOperationManager::registeredPreparingListStep() {
  std::lock_guard lock(progressQueueMutex());
  return preparingListStep();
}

void QarnOperationManager::queueDashboardItem(const std::string& item) const {
  ProgressItemQueue queue;
  {
    std::lock_guard lock(progressQueueMutex());
    queue = progressQueue();
  }
  // An empty item only empties the queue.
  if (queue && !mProfile.empty()) queue(mProfile, item, true);
}

void QarnOperationManager::emptyProgressChannel() const { queueDashboardItem(""); }

void QarnOperationManager::stopProgressChannel() {
  if (preparingFileListTimer) preparingFileListTimer->cancel();
  preparingFileListTimer.reset();
  remoteBackupStop = false;
  const std::string user = userObject().UserName();
  auto esc = [](const std::string& v) { return platform::text::xmlAttributeEscaped(v); };
  queueDashboardItem(std::string("<item desc=\"?stop\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" ") +
                     "trfrate=\"\" totpers=\"\" telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"" +
                     (isRestore ? "Restore" : "Backup") + "\" username=\"" + esc(user) + "\" prgtype=\"" +
                     (isRestore ? "3" : "1") + "\" />");
}

namespace {

// Output blocks are copied for the queue into kept buffers: a fresh block of a megabyte would be
// new pages from the kernel every time.
struct TextBuffers {
  std::mutex lock;
  std::vector<std::string> spare;
};
TextBuffers& textBuffers() {
  static TextBuffers b;
  return b;
}
constexpr std::size_t kSpareTextBuffers = 8;

std::string takeTextBuffer(const std::string& text) {
  std::string buf;
  {
    TextBuffers& b = textBuffers();
    std::lock_guard lock(b.lock);
    if (!b.spare.empty()) {
      buf = std::move(b.spare.back());
      b.spare.pop_back();
    }
  }
  buf.assign(text);
  return buf;
}

void giveBackTextBuffer(std::string&& buf) {
  TextBuffers& b = textBuffers();
  std::lock_guard lock(b.lock);
  if (b.spare.size() < kSpareTextBuffers) b.spare.push_back(std::move(buf));
}

}  // namespace

void QarnOperationManager::updateProgress(const std::string& text, NuberoProcessLib& runner) {
  if (text.empty()) return;
  const int engine = &runner == mEngineTwo.get() ? 2 : 1;
  auto block = std::make_shared<std::string>(takeTextBuffer(text));
  onQueue([this, block, engine, &runner] {
    progressOnQueue(*block, engine, runner);
    giveBackTextBuffer(std::move(*block));
  });
}

void QarnOperationManager::resetProgressState() {
  fileStates_.clear();
  mTotalSize = 0;
  mTotalBackedupSize = mTotalSyncSize = 0;
  mTotalTransferedBytes1 = mTotalTransferedBytes2 = mTotalTransferedBytes3 = mTotalTransferedBytes = 0;
  mBlockCount = 0;
}

void QarnOperationManager::progressOnQueue(const std::string& text, int engine, NuberoProcessLib& runner,
                                           bool arrived) {
  if (!arrived && isLessThan3MBBackupStarted && !isRestore && runStagesSmallFiles(runner)) {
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
  // Room for every file of the run at once, rather than rehashing as the output names them.
  fileStates_.reserve(filesConsideredforOp);
  char countText[24];
  const std::string_view totalFileCount = decimalInto(countText, filesConsideredforOp);
  const bool local = mIsLocalBackup && !isRestore;
  const bool dedupKind = userType == 1 || userType == 2;
  // Records move between the pool and the deliveries by pointer: a record is 25 values.
  auto delivered = std::make_shared<std::vector<std::unique_ptr<QarnProgressRecord>>>();
  std::vector<std::unique_ptr<QarnProgressRecord>> spare;
  {
    std::lock_guard lock(recordPool_->lock);
    spare.swap(recordPool_->spare);
  }
  // Values a line without them leaves as the block's earlier lines set them.
  std::string speed;
  bool hasSpeed = false;
  LocalDetails localDetails;
  std::string& path = progressPath_;
  std::string pushedItem;
  float pushedPercent = -1;
  // Clock texts that stay the same over many lines are made once.
  long long elapsedTextFor = -1;
  std::string estimateText;
  long long estimateTextFor = -1;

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
    // The usual percentages of a file under way, two digits, are never 100: not read as numbers.
    const std::string_view per = r.per().view();
    const bool twoDigits = per.size() == 2 && static_cast<unsigned char>(per[0] - '0') <= 9 &&
                           static_cast<unsigned char>(per[1] - '0') <= 9;
    const bool done = !twoDigits && (per == "100" || engineValueAsNumber(per) == 100);
    const std::uint64_t size = wholeBytes(engineValueAsNumber(r.size().view()));
    bool fileDone = false;
    std::uint8_t& state = fileStates_.tryEmplace(path);
    const bool counted = (state & (kDoneByEngineOne | kDoneByEngineTwo)) != 0;
    const bool inSyncList = !counted && (state & kFoundInSync) != 0;
    if (mode == Mode::Sync) {
      // Nothing is paced here: what is shown is thinned by the delivery below. A rerun reports
      // again what this run already stored or found: each file counts once.
      if (!counted && !inSyncList) {
        ++mSyncFilesCountTheFly;
        ++mIncSuccessCount;
      }
      fileDone = true;
    }
    const double sessionBytes = engineValueAsNumber(r.tottrf_sz().view());
    if (!counted) {
      runner.cumulativeSizeForSession = sessionBytes;
      runner.cumalativeIncrimaentalSkipSize = engineValueAsNumber(r.cum_size().view());
    }
    if (done) {
      if (mode != Mode::Sync) {
        if (!counted && !inSyncList) {
          ++mSuccessCount;
          mTotalBackedupSize += size;
          state |= engine == 2 ? kDoneByEngineTwo : kDoneByEngineOne;
        }
        (mode == Mode::Incremental && isRestore ? mFileIncSyncedSuccess : mFileSyncedSuccess) = path;
      } else if (!counted && !inSyncList) {
        mTotalSyncSize += size;
        state |= kFoundInSync;
      }
      fileDone = true;
      if (local) {
        localDetails.present = true;
        localDetails.encFilename.assign(r.enc_name().view());
        localDetails.mpcName.assign(r.mpc().view());
        localDetails.folderID.assign(r.folder_id().view());
        localDetails.hasCheckSum = r.chk().has_value();
        localDetails.checkSum.assign(r.chk().view());
      }
    }
    if (mode != Mode::Sync) {
      const std::uint64_t session = wholeBytes(sessionBytes);
      const std::uint64_t earlier =
          wholeBytes(engine == 2 ? mCumulativeSizeTillPreviousSession2 : mCumulativeSizeTillPreviousSession1);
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
    if (r.rate_trf()) {
      speed.assign(r.rate_trf().view());
      hasSpeed = true;
    }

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

    std::unique_ptr<QarnProgressRecord> record;
    if (!spare.empty()) {
      record = std::move(spare.back());
      spare.pop_back();
    } else {
      record = std::make_unique<QarnProgressRecord>();
    }
    QarnProgressRecord& d = *record;
    using F = QarnProgressRecord;
    char buf[24];
    // Fields a line may leave out are set or taken away, so a reused record holds this line's only.
    auto setIf = [&d](bool present, F::Field f, std::string_view v) {
      if (present) d.set(f, v);
      else d.erase(f);
    };
    char pctBuf[24], clockBuf[32];
    const std::string_view pct = percentText(pctBuf, percent);
    if (static_cast<long long>(timeElapsedSeconds) != elapsedTextFor) {
      elapsedtime.assign(clockText(clockBuf, static_cast<long long>(timeElapsedSeconds)));
      elapsedTextFor = static_cast<long long>(timeElapsedSeconds);
    }
    // Texts of numbers are spelled out when the delegate reads them.
    d.setDecimalText(F::RemoteCumulativeSize, cumulative);
    d.set(F::RemotePercentage, pct);
    d.setDecimalText(F::RemoteTotalSize, shownTotal);
    setIf(hasSpeed, F::RemoteTransferSpeed, speed);
    d.set(F::Remotefilesize, trimmed(r.size().view()));
    if (r.file_ver()) d.set(F::VersionNumber, r.file_ver().view());
    else d.set(F::VersionNumber, mIsLocalBackup ? "1" : "-1");
    setIf(localDetails.present && localDetails.hasCheckSum, F::checkSum, localDetails.checkSum);
    d.setSizeText(F::cumulativetransfersize, cumulative);
    d.set(F::currentFilePercent, trimmed(r.per().view()));
    if (dedupKind) {
      const std::int64_t completed = static_cast<std::int64_t>(mSuccessCount) + mIncSuccessCount;
      const std::int64_t remaining =
          filesConsideredforBackup != 0 ? static_cast<std::int64_t>(filesConsideredforBackup) - completed -
                                              static_cast<std::int64_t>(syncFileCountForDedup)
                                        : static_cast<std::int64_t>(filesConsideredforOp) - completed;
      d.set(F::dedupCompletedFiles, std::to_string(completed));
      d.set(F::dedupRemainingFiles, decimalInto(buf, static_cast<std::uint64_t>(std::max<std::int64_t>(0, remaining))));
    } else {
      d.erase(F::dedupCompletedFiles);
      d.erase(F::dedupRemainingFiles);
    }
    d.set(F::elapsedtime, elapsedtime);
    setIf(localDetails.present, F::encFilename, localDetails.encFilename);
    // Only a measured rate gives an estimate: none before any bytes moved, none once all have.
    const std::uint64_t toGo = shownTotal - cumulative;
    const long long estimate =
        cumulative > 0 && toGo > 0
            ? calculateEstimatedTime(static_cast<std::int32_t>(std::min<long long>(active, INT32_MAX)),
                                     static_cast<double>(toGo), static_cast<double>(cumulative))
            : 0;
    if (estimate != estimateTextFor) {
      estimateText.assign(clockText(clockBuf, estimate));
      estimateTextFor = estimate;
    }
    d.set(F::estimatedTime, estimateText);
    d.set(F::fileTransferedStatus, fileDone ? "Done" : "Inprogress");
    d.set(F::filename, path);
    d.setSizeText(F::filesize, size);
    setIf(localDetails.present, F::folderID, localDetails.folderID);
    setIf(localDetails.present, F::mpcName, localDetails.mpcName);
    d.set(F::percentage, pct);
    setIf(hasSpeed, F::speed, speed);
    d.set(F::tansferMode, modeText(mode, isRestore));
    d.set(F::totalFileCount, totalFileCount);
    d.set(F::totalsize, static_cast<std::int64_t>(shownTotal));
    if (hasSpeed) {
      d.setSizeOutOfText(F::transferSpeed, cumulative, shownTotal);
    } else {
      d.erase(F::transferSpeed);
    }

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
    if (mPauseState) {
      spare.push_back(std::move(record));
    } else {
      delivered->push_back(std::move(record));
    }
  }
  if (!spare.empty()) {
    std::lock_guard lock(recordPool_->lock);
    for (std::unique_ptr<QarnProgressRecord>& d : spare) {
      if (recordPool_->spare.size() >= kSpareRecords) break;
      recordPool_->spare.push_back(std::move(d));
    }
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
    notifyDelegate([delivered, pool = recordPool_](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) {
      for (const std::unique_ptr<QarnProgressRecord>& p : *delivered) d.operationDidReceiveData(*p, m);
      std::lock_guard lock(pool->lock);
      for (std::unique_ptr<QarnProgressRecord>& p : *delivered) {
        if (pool->spare.size() >= kSpareRecords) break;
        pool->spare.push_back(std::move(p));
      }
    });
  }
}

std::string QarnOperationManager::updateProgressInPresistance(const QarnProgressRecord& p, const std::string& type,
                                                              const std::string& opType) const {
  using F = QarnProgressRecord;
  const std::string& mode = p.text(F::tansferMode);
  const char* kind = "4";
  if (mode == "[Full Backup]" || mode == "[Full Restore]") kind = "1";
  if (mode == "[Incremental Backup]" || mode == "[Incremental Restore]") kind = "2";
  const std::string& user = userObject().UserName();
  auto esc = [](const std::string& v) { return platform::text::xmlAttributeEscaped(v); };
  return "<item desc=\"\" fname=\"" + esc(p.text(F::filename)) + "\" type=\"" + kind + "\" fsize=\"" +
         esc(p.text(F::Remotefilesize)) + "\" cumsize=\"" + esc(p.text(F::RemoteCumulativeSize)) + "\" totrfsize=\"" +
         esc(p.text(F::RemoteTotalSize)) + "\" trfrate=\"" + esc(p.text(F::RemoteTransferSpeed)) + "\" totpers=\"" +
         esc(p.text(F::RemotePercentage)) + "\" telapse=\"" + esc(p.text(F::elapsedtime)) + "\" tleft=\"" +
         esc(p.text(F::estimatedTime)) + "\" bckstart=\"0\" opType=\"" + esc(type) + "\" username=\"" + esc(user) +
         "\" prgtype=\"" + esc(opType) + "\" />";
}
