// Engine output: per-file bookkeeping, the progress records handed to the delegate and the
// dashboard progress item.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "engine/HVSYNCParser.h"
#include "engine/NuberoCoreOperationOutputParserController.h"
#include "foundation/ClientUser.h"
#include "foundation/HVUtility.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/Text.h"
#include "qarn/QarnOperationManager.h"

namespace {

// Lines shorter than this are no transfer records.
constexpr std::size_t kMinimumLine = 76;
// Shown as the total while the set's size is not known.
constexpr std::uint64_t kUnknownTotal = 1053741824ULL;
// The check against this is a strict greater-than, and the time of the last attempt counts even
// when that attempt pushed nothing. The first attempt has no earlier time and does not wait.
constexpr double kDashboardPeriodSeconds = 5.0;

// The mutex and the queue are function-local statics, built on first use and shared by all
// managers in the process. progressQueue() is to be read or replaced with this lock held.
std::mutex& progressQueueMutex() {
  static std::mutex m;
  return m;
}
QarnOperationManager::ProgressItemQueue& progressQueue() {
  static QarnOperationManager::ProgressItemQueue q;
  return q;
}

// A text shorter than the prefix is compared whole and so does not match. Position 0 is valid even
// for an empty view, so substr cannot throw.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Strips spaces but not tabs. The result is a view into the caller's text and is valid no longer
// than that text; a blank text gives an empty view.
std::string_view trimmed(std::string_view s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}


// "HH:MM:SS" (hours take more digits when there are more).
std::string clockText(long long seconds) {
  if (seconds < 0) seconds = 0;
  const long long h = seconds / 3600;
  // Two digits hold at most 99 hours: 3725 seconds give "01:02:05" below, while 360000 seconds
  // give h = 100 and need the wider formatter.
  if (h > 99) return HVUtility::timeDisplayFormatHour(static_cast<int>(h), static_cast<int>((seconds % 3600) / 60),
                                                      static_cast<int>(seconds % 60));
  const int m = static_cast<int>((seconds % 3600) / 60), s = static_cast<int>(seconds % 60);
  const char text[8] = {char('0' + h / 10), char('0' + h % 10), ':', char('0' + m / 10), char('0' + m % 10), ':',
                        char('0' + s / 10), char('0' + s % 10)};
  // The array has no terminating zero, so the length has to be given.
  return std::string(text, 8);
}

// "%.0f" of the percent: 0-100, rounded half to even.
std::string percentText(float percent) {
  // The cast to an unsigned type needs a percent that is not negative; progressOnQueue passes 0 to
  // 100. In the default rounding mode 2.5 gives "2" and 3.5 gives "4".
  const auto whole = static_cast<std::uint64_t>(std::nearbyint(static_cast<double>(percent)));
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, whole);
  return std::string(buf, r.ptr);
}


// Looks a key up without inserting it; a missing key yields the text of the null value. The
// reference points into the record, so it must not outlive the record or a change to that entry.
const std::string& textOf(const platform::Dictionary& d, const char* key) {
  const auto it = d.find(key);
  return it == d.end() ? platform::Value::null().asString() : it->second.asString();
}

// Records kept for reuse; enough for the deliveries of a few blocks.
constexpr std::size_t kSpareRecords = 4096;

// The spelling of the keys is a contract with the readers of a record. updateProgressInPresistance
// looks up "tansferMode" letter by letter, so changing it here alone would turn each dashboard
// item into kind 4.
struct RecordKeys {
  const std::string totalFileCount{"totalFileCount"}, fileTransferedStatus{"fileTransferedStatus"},
      filename{"filename"}, filesize{"filesize"}, tansferMode{"tansferMode"}, Remotefilesize{"Remotefilesize"},
      encFilename{"encFilename"}, mpcName{"mpcName"}, folderID{"folderID"}, checkSum{"checkSum"},
      RemoteCumulativeSize{"RemoteCumulativeSize"}, RemotePercentage{"RemotePercentage"}, percentage{"percentage"},
      cumulativetransfersize{"cumulativetransfersize"}, totalsize{"totalsize"}, RemoteTotalSize{"RemoteTotalSize"},
      transferSpeed{"transferSpeed"}, speed{"speed"}, RemoteTransferSpeed{"RemoteTransferSpeed"},
      estimatedTime{"estimatedTime"}, elapsedtime{"elapsedtime"}, VersionNumber{"VersionNumber"},
      dedupCompletedFiles{"dedupCompletedFiles"}, dedupRemainingFiles{"dedupRemainingFiles"},
      currentFilePercent{"currentFilePercent"};
};

// Writes a record, which may be a reused one, in the order of its keys: each key costs one
// comparison, and a reused record's nodes and text buffers are written in place.
class RecordWriter {
 public:
  // Starts at the smallest key. Calls must then come in ascending key order, because the position
  // moves forward only and nodes passed over are erased.
  explicit RecordWriter(platform::Dictionary& d) : d_(d), it_(d.begin()) {}
  // Removes the old nodes behind the last key written. A record is therefore complete only once
  // its writer is gone, which is why progressOnQueue closes the writer's block before it uses the
  // record.
  ~RecordWriter() {
    while (it_ != d_.end()) it_ = d_.erase(it_);
  }
  void put(const std::string& key, std::string_view text) {
    if (at(key)) {
      if (std::string* s = it_->second.stringPtr()) s->assign(text.data(), text.size());
      else it_->second = platform::Value(text);
      ++it_;
    } else {
      // The new node goes in just before it_, which stays on the same old node for the next
      // comparison.
      d_.emplace_hint(it_, key, platform::Value(text));
    }
  }
  void number(const std::string& key, std::uint64_t v) {
    if (at(key)) {
      it_->second = platform::Value(v);
      ++it_;
    } else {
      d_.emplace_hint(it_, key, platform::Value(v));
    }
  }
  void drop(const std::string& key) {
    if (at(key)) it_ = d_.erase(it_);
  }

 private:
  // Whether the next node is `key`; nodes of keys before it are stale and go.
  bool at(const std::string& key) {
    while (it_ != d_.end() && it_->first < key) it_ = d_.erase(it_);
    // With old keys a, c and d, asking for c erases a and answers true; once c is written, asking
    // for e erases d and answers false. A caller leaves a key out by not putting it, since the
    // next larger key clears the old node.
    return it_ != d_.end() && it_->first == key;
  }
  platform::Dictionary& d_;
  platform::Dictionary::iterator it_;
};

// The view points into buf and holds until buf is written again. The largest 64-bit value has 20
// digits, so 24 characters suffice.
std::string_view decimalInto(char (&buf)[24], std::uint64_t v) {
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
}

// A local backup's details of the last file completed in the block.
struct LocalDetails {
  bool present = false, hasCheckSum = false;
  std::string encFilename, mpcName, folderID, checkSum;
};

enum class Mode { Full, Incremental, Sync };

// Matches the start of the type and ignores the rest. Whatever fits neither prefix, an empty type
// included, counts as Sync, and its size then goes to mTotalSyncSize instead of the backed-up
// size.
Mode modeOf(std::string_view trfType) {
  if (startsWith(trfType, "FULL") || startsWith(trfType, "Full Backup")) return Mode::Full;
  if (startsWith(trfType, "INCREMENTAL") || startsWith(trfType, "Incremental Backup")) return Mode::Incremental;
  return Mode::Sync;
}

// updateProgressInPresistance compares these texts word for word to choose the item's type, so
// both places have to change together.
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
  // A block that has already copied the old queue still calls that one; the new queue serves the
  // copies taken afterwards.
  std::lock_guard lock(progressQueueMutex());
  progressQueue() = std::move(queue);
}

void QarnOperationManager::updateProgress(const std::string& text, NuberoProcessLib& runner) {
  if (text.empty()) return;
  // The engine is told by address, and any runner other than mEngineTwo counts as engine 1. The
  // closure holds its own copy of the text but only a reference to the runner, which must still
  // exist when the closure runs.
  const int engine = &runner == mEngineTwo.get() ? 2 : 1;
  onQueue([this, text, engine, &runner] { progressOnQueue(text, engine, runner); });
}

void QarnOperationManager::resetProgressState() {
  // Forgetting the file states lets each path be counted again. The success counters are not reset
  // here, and a block count of 0 lets the next parsed line through the pacing at once.
  fileStates_.clear();
  mTotalSize = 0;
  mTotalBackedupSize = mTotalSyncSize = 0;
  mTotalTransferedBytes1 = mTotalTransferedBytes2 = mTotalTransferedBytes3 = mTotalTransferedBytes = 0;
  mBlockCount = 0;
}

void QarnOperationManager::progressOnQueue(const std::string& text, int engine, NuberoProcessLib& runner,
                                           bool arrived) {
  // While the small-file stage runs, the lines of a backup go to wifiSmallFileOutput_ and touch
  // none of the totals here. With arrived set, a block skips this detour.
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
  static const RecordKeys k;

  mTotalSize = mTotalBytes > 0 ? static_cast<std::uint64_t>(mTotalBytes) : 0;
  char countText[24];
  const std::string_view totalFileCount = decimalInto(countText, filesConsideredforOp);
  const bool local = mIsLocalBackup && !isRestore;
  const bool dedupKind = userType == 1 || userType == 2;
  auto delivered = std::make_shared<std::vector<platform::Dictionary>>();
  std::vector<platform::Dictionary> spare;
  {
    std::lock_guard lock(recordPool_->lock);
    // Taking the whole pool in one swap means a single lock for the block instead of one for each
    // record. Deliveries that finish meanwhile refill the now empty pool.
    spare.swap(recordPool_->spare);
  }
  // Values a line without them leaves as the block's earlier lines set them.
  std::string speed;
  bool hasSpeed = false;
  LocalDetails localDetails;
  std::string& path = progressPath_;
  std::string pushedItem;
  // A negative value means that no dashboard item was built in this block.
  float pushedPercent = -1;
  std::string scratch, totalText;
  std::uint64_t totalTextFor = ~0ULL;
  long long elapsedTextFor = -1;

  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + from, end - from);
    from = end + 1;
    // The carriage return goes before the length test: 76 characters that include it leave 75, and
    // the line is skipped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < kMinimumLine) continue;

    FileTransferData& r = progressRecord_;
    // Restore output is read with the kFileTransferOld layout, backup output with kFileTransfer. A
    // line that does not parse is logged and leaves flags and totals alone.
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
    // Only an online backup gets the leading slash, so "home/a" becomes "/home/a". The result is
    // also the key into fileStates_, so both engines must build it the same way for a file to
    // count once.
    if (!isRestore && !mIsLocalBackup) path += '/';
    path += fname.view();

    const Mode mode = modeOf(r.trf_type().view());
    const bool done = engineValueAsNumber(r.per().view()) == 100;
    // Negative sizes are raised to 0 first, because casting a negative double to an unsigned type
    // is undefined.
    const auto size = static_cast<std::uint64_t>(std::max(0.0, engineValueAsNumber(r.size().view())));
    bool fileDone = false;
    // try_emplace keeps the state of a path seen before and starts a new one at 0. The two flags
    // below are read before this line changes the state, so a repeated completion, from either
    // engine, adds nothing.
    std::uint8_t& state = fileStates_.try_emplace(path, std::uint8_t{0}).first->second;
    const bool counted = (state & (kDoneByEngineOne | kDoneByEngineTwo)) != 0;
    const bool inSyncList = !counted && (state & kFoundInSync) != 0;
    if (mode == Mode::Sync) {
      // Nothing is paced here: what is shown is thinned by the delivery below.
      ++mSyncFilesCountTheFly;
      if (!counted && !inSyncList) ++mIncSuccessCount;
      fileDone = true;
    }
    // counted still has its value from before this line, so the line that completes a file updates
    // the session sizes too; later lines for that file do not.
    if (!counted) {
      runner.cumulativeSizeForSession = engineValueAsNumber(r.tottrf_sz().view());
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
        mTotalSyncFileList.insert(path);
      }
      fileDone = true;
      if (local) {
        localDetails.present = true;
        localDetails.encFilename.assign(r.enc_name().view());
        localDetails.mpcName.assign(r.mpc().view());
        localDetails.folderID.assign(r.folder_id().view());
        // Kept apart from the text so that a missing checksum leaves the key out, while one that
        // is present but empty is still written.
        localDetails.hasCheckSum = r.chk().has_value();
        localDetails.checkSum.assign(r.chk().view());
      }
    }
    if (mode != Mode::Sync) {
      // The engine reports a running session total, so the value is assigned and not added: with
      // 700 from earlier sessions, lines of 300 and then 350 give 1000 and then 1050.
      const auto session = static_cast<std::uint64_t>(std::max(0.0, engineValueAsNumber(r.tottrf_sz().view())));
      const auto earlier = static_cast<std::uint64_t>(
          std::max(0.0, engine == 2 ? mCumulativeSizeTillPreviousSession2 : mCumulativeSizeTillPreviousSession1));
      (engine == 2 ? mTotalTransferedBytes2 : mTotalTransferedBytes1) = session + earlier;
    }
    mTotalTransferedBytes = mTotalTransferedBytes1 + mTotalTransferedBytes2 + mTotalTransferedBytes3;

    const std::uint64_t moved = mTotalSyncSize + mTotalTransferedBytes;
    const std::uint64_t shownTotal = mTotalSize == 0 ? kUnknownTotal : mTotalSize;
    // With a total of 1000, 200 in sync and 300 transferred give 500 and 50 percent; 300 and 900
    // are cut to 1000. With no known total the percentage stays 0.
    std::uint64_t cumulative = mTotalSize == 0 ? 0 : std::min(moved, mTotalSize);
    float percent = std::min(100.0f, static_cast<float>(static_cast<double>(cumulative) /
                                                        static_cast<double>(shownTotal) * 100.0));
    // percentText would round 99.7 to "100" while bytes are still to go, so the last stretch is
    // held at 99.
    if (percent > 99.0f && percent < 100.0f) percent = 99.0f;
    if (percent >= 100.0f) {
      // A float can reach 100 when a very large total lacks a few bytes. Setting the two equal
      // leaves nothing to go and so no time estimate.
      cumulative = shownTotal;
      mEngineOneRetryFlag = false;
    }
    if (r.rate_trf()) {
      speed.assign(r.rate_trf().view());
      hasSpeed = true;
    }

    // From 1, two unfinished lines are skipped and the third gives a record; a finished file gives
    // one regardless. The test comes after the totals are updated, so skipped lines still count.
    if (!done && mBlockCount % 3 != 0) {
      ++mBlockCount;
      continue;
    }
    mBlockCount = 1;

    const platform::Date now = platform::Date::now();
    const double elapsed =
        std::max(1.0, mStartTime ? now.secondsSince1970 - mStartTime->secondsSince1970 : 1.0);
    // Paused time is left out of the estimate but stays in the elapsed time shown.
    const auto active = static_cast<long long>(elapsed - mTotalPausedTime);
    timeElapsedSeconds = elapsed;

    platform::Dictionary d;
    if (!spare.empty()) {
      d = std::move(spare.back());
      spare.pop_back();
    }
    char buf[24], buf2[24];
    const std::string pct = percentText(percent);
    const std::string cumulativeText = HVUtility::formatedFileSizeAsString(cumulative);
    if (shownTotal != totalTextFor) {
      totalText = HVUtility::formatedFileSizeAsString(shownTotal);
      totalTextFor = shownTotal;
    }
    // Formatted again only when the whole second changes. Elapsed is at least 1, so the starting
    // value of -1 makes the first record format it.
    if (static_cast<long long>(timeElapsedSeconds) != elapsedTextFor) {
      elapsedtime = clockText(static_cast<long long>(timeElapsedSeconds));
      elapsedTextFor = static_cast<long long>(timeElapsedSeconds);
    }
    {
      // Keys in their order (upper-case letters sort first).
      RecordWriter w(d);
      w.put(k.RemoteCumulativeSize, decimalInto(buf, cumulative));
      w.put(k.RemotePercentage, pct);
      w.put(k.RemoteTotalSize, decimalInto(buf2, shownTotal));
      if (hasSpeed) w.put(k.RemoteTransferSpeed, speed);
      // This key carries the engine's own digits, whereas filesize below carries the formatted
      // size.
      w.put(k.Remotefilesize, trimmed(r.size().view()));
      if (r.file_ver()) w.put(k.VersionNumber, r.file_ver().view());
      else w.put(k.VersionNumber, mIsLocalBackup ? "1" : "-1");
      if (localDetails.present && localDetails.hasCheckSum) w.put(k.checkSum, localDetails.checkSum);
      w.put(k.cumulativetransfersize, cumulativeText);
      w.put(k.currentFilePercent, trimmed(r.per().view()));
      // With 100 files considered, 30 completed and 10 in sync, 60 remain. The arithmetic is
      // signed so that a count running past the total turns negative and is raised to 0 instead of
      // wrapping.
      if (dedupKind) {
        const std::int64_t completed = static_cast<std::int64_t>(mSuccessCount) + mIncSuccessCount;
        const std::int64_t remaining =
            filesConsideredforBackup != 0 ? static_cast<std::int64_t>(filesConsideredforBackup) - completed -
                                                static_cast<std::int64_t>(syncFileCountForDedup)
                                          : static_cast<std::int64_t>(filesConsideredforOp) - completed;
        w.put(k.dedupCompletedFiles, std::to_string(completed));
        w.put(k.dedupRemainingFiles,
              decimalInto(buf, static_cast<std::uint64_t>(std::max<std::int64_t>(0, remaining))));
      }
      w.put(k.elapsedtime, elapsedtime);
      if (localDetails.present) w.put(k.encFilename, localDetails.encFilename);
      // Only a measured rate gives an estimate: none before any bytes moved, none once all have.
      const std::uint64_t toGo = shownTotal - cumulative;
      // cumulative does not exceed shownTotal, so toGo cannot wrap. At either end the text is
      // "00:00:00".
      w.put(k.estimatedTime,
            clockText(cumulative > 0 && toGo > 0
                          ? calculateEstimatedTime(static_cast<std::int32_t>(std::min<long long>(active, INT32_MAX)),
                                                   static_cast<double>(toGo), static_cast<double>(cumulative))
                          : 0));
      w.put(k.fileTransferedStatus, fileDone ? "Done" : "Inprogress");
      w.put(k.filename, path);
      w.put(k.filesize, HVUtility::formatedFileSizeAsString(size));
      if (localDetails.present) w.put(k.folderID, localDetails.folderID);
      if (localDetails.present) w.put(k.mpcName, localDetails.mpcName);
      w.put(k.percentage, pct);
      if (hasSpeed) w.put(k.speed, speed);
      w.put(k.tansferMode, modeText(mode, isRestore));
      w.put(k.totalFileCount, totalFileCount);
      w.number(k.totalsize, shownTotal);
      if (hasSpeed) {
        scratch.assign(cumulativeText).append(" out of ").append(totalText);
        w.put(k.transferSpeed, scratch);
      }
    }

    if (remoteBackupStop && (!remoteProgressInterval ||
                             now.secondsSince1970 - remoteProgressInterval->secondsSince1970 > kDashboardPeriodSeconds)) {
      remoteProgressInterval = now;
      if (preparingFileListTimer) {
        preparingFileListTimer->cancel();
        preparingFileListTimer.reset();
      }
      // Keeps the dashboard from going backwards: a percentage below the last one pushed builds no
      // item. A later item in the same block replaces an earlier one, and one at most is sent
      // after the loop.
      if (percent >= compareRemotePercentage) {
        compareRemotePercentage = percent;
        pushedItem = updateProgressInPresistance(d, isRestore ? "Restore" : "Backup", isRestore ? "3" : "1");
        pushedPercent = percent;
      }
    }
    // While paused, the record goes back for reuse and the delegate hears nothing, though the
    // totals and the dashboard item above are already up to date. d is moved from here on, so its
    // last reader must come before.
    if (mPauseState) {
      spare.push_back(std::move(d));
    } else {
      delivered->push_back(std::move(d));
    }
  }
  if (!spare.empty()) {
    std::lock_guard lock(recordPool_->lock);
    for (platform::Dictionary& d : spare) {
      if (recordPool_->spare.size() >= kSpareRecords) break;
      recordPool_->spare.push_back(std::move(d));
    }
  }

  if (pushedPercent >= 0) {
    ProgressItemQueue queue;
    {
      std::lock_guard lock(progressQueueMutex());
      // The queue is copied under the lock and called after its release, so the callee may set a
      // new queue without deadlock.
      queue = progressQueue();
    }
    if (queue) queue(mProfile, pushedItem, true);
  }
  if (!delivered->empty()) {
    // The closure shares the block's records and holds the pool itself, so it needs none of this
    // function's locals. The records are moved into the pool after the last call, so a delegate
    // must not keep a reference to one.
    notifyDelegate([delivered, pool = recordPool_](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) {
      for (const platform::Dictionary& p : *delivered) d.operationDidReceiveData(p, m);
      std::lock_guard lock(pool->lock);
      for (platform::Dictionary& p : *delivered) {
        if (pool->spare.size() >= kSpareRecords) break;
        pool->spare.push_back(std::move(p));
      }
    });
  }
}

std::string QarnOperationManager::updateProgressInPresistance(const platform::Dictionary& p, const std::string& type,
                                                              const std::string& opType) const {
  const std::string& mode = textOf(p, "tansferMode");
  // Kind 4 stands for whatever is neither full nor incremental, which includes "[Sync File]".
  const char* kind = "4";
  if (mode == "[Full Backup]" || mode == "[Full Restore]") kind = "1";
  if (mode == "[Incremental Backup]" || mode == "[Incremental Restore]") kind = "2";
  const std::string& user = userObject().UserName();
  // The values stand inside quoted attributes, and a file name may hold quotes, "<" or "&", so
  // each has to be escaped or the item would not parse.
  std::string item = "<item desc=\"\" fname=\"" + platform::text::xmlAttributeEscaped(textOf(p, "filename")) + "\" type=\"" + kind +
                     "\" fsize=\"" + platform::text::xmlAttributeEscaped(textOf(p, "Remotefilesize")) + "\" cumsize=\"" +
                     platform::text::xmlAttributeEscaped(textOf(p, "RemoteCumulativeSize")) + "\" totrfsize=\"" +
                     platform::text::xmlAttributeEscaped(textOf(p, "RemoteTotalSize")) + "\" trfrate=\"" +
                     platform::text::xmlAttributeEscaped(textOf(p, "RemoteTransferSpeed")) + "\" totpers=\"" +
                     platform::text::xmlAttributeEscaped(textOf(p, "RemotePercentage")) + "\" telapse=\"" +
                     platform::text::xmlAttributeEscaped(textOf(p, "elapsedtime")) + "\" tleft=\"" + platform::text::xmlAttributeEscaped(textOf(p, "estimatedTime")) +
                     "\" bckstart=\"0\" opType=\"" + platform::text::xmlAttributeEscaped(type) + "\" username=\"" + platform::text::xmlAttributeEscaped(user) +
                     "\" prgtype=\"" + platform::text::xmlAttributeEscaped(opType) + "\" />";
  return item;
}
