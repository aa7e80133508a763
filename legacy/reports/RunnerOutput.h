#pragma once
// The in-daemon runner's side of the engines' output: every output line of a job's two engines
// becomes a per-file result (a file transferred, a file already in sync), the session-log line of
// a transferred file, the job's byte and file counters, its progress figures and the "Progress"
// messages to the monitors.
//
// Lines are read with engine/'s HVSYNCParser (option 0 for a backup, 7 for a restore); lines of
// fewer than 76 characters are not engine transfer lines. Every figure is measured: bytes done
// from the engine's own counters, the rate from the engine's rate column, or from the average of
// the real rate samples when the column reads zero, and the estimate from elapsed time and bytes
// done, never a made-up value. A progress message is built only when one is due: on a completed
// file or every third line, and never twice within 0.25 seconds of the caller's clock.
//
// One object per runner, used by one thread at a time (the runner's strand); startJob() resets it.

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/FileTransferData.h"
#include "platform/Value.h"
#include "qarn/manager/QarnPathStates.h"

namespace legacy {

// The transfer label of a line's transfer type ("[Full Backup]", "[Incremental Restore]",
// "[Sync File]" or the empty label).
std::string_view transferLabel(std::string_view trfType, bool restore);

// Seconds left for `bytesLeft` at the pace of `bytesDone` in `elapsed` seconds; at least 5.
std::int64_t calculateEstimatedTime(std::int64_t elapsed, double bytesLeft, double bytesDone);
// A rate text ("12.50kB/s", "1.00MB/s") in bytes per second; none for a text without a unit.
std::optional<double> rateBytesPerSecond(std::string_view rate);
// "hh:mm:ss".
std::string clockText(std::int64_t seconds);

class RunnerOutput {
 public:
  struct Job {
    bool isRestore = false;
    bool isLocalBackup = false;
    bool isQarn = false;
    bool isCDP = false;
    bool dedupAccount = false;  // typeOfUser 1 or 2
    std::string operation;  // ScheduleOpType
    std::string profile;  // CurrentSchedulerUser
    std::string accountName;  // guserName
    // Each transferred file also gets its line in the online operation log (not for a local
    // backup, whose log stays on this computer).
    bool onlineLog = false;
  };
  struct Sinks {
    // A due "Progress" message ("InProgress"); the caller sends it to the monitors.
    std::function<void(const platform::Value& message)> progress;
    // A file an online backup completed, with the engine (0 or 1) that backed it up.
    std::function<void(const std::string& file, int engine)> backedUpFile;
    // The drive index's record of a file a local backup completed: the file's name with its
    // version, "encFilename", "mpcName", "folderID", "LDBFilePath", "tansferMode" and, when the
    // engine gave one, "checkSum".
    std::function<void(const platform::Value& record, int engine)> localBackupRecord;
  };

  void setSinks(Sinks sinks) { sinks_ = std::move(sinks); }
  // A new job starting at `startSeconds` of the caller's clock.
  void startJob(const Job& job, double startSeconds);
  void setTotalSize(std::uint64_t bytes) { totalSize_ = bytes; }
  // The job's start, on the clock startJob() was given.
  double startSeconds() const { return startSeconds_; }
  // The number of files the job's lists hold: the completed-file table is made that large at once
  // (up to a bound) rather than grown as the output names them.
  void setTotalFiles(std::int64_t files);
  // The job's lists are written and its size sent ("SizeCalculated"): from now on the messages
  // carry "showPercentage".
  void setProgressStarted(bool started) { progressStarted_ = started; }
  // The job's files come from the backup-set database, whose own messages count what is left.
  void setDatabaseFed(bool fed) { databaseFed_ = fed; }
  void setPaused(bool paused) { paused_ = paused; }
  void setCancelled(bool cancelled) { cancelled_ = cancelled; }
  // A restore's search of the server is still finding files: its total is not known yet, so its
  // messages say "Calculating ..." and carry no estimate. Backups ignore it.
  void setSearchFinished(bool finished) { searchFinished_ = finished; }
  // The paused seconds of the job so far (left out of the estimate).
  void setPausedSeconds(double seconds) { pausedSeconds_ = seconds; }
  // An engine run ended: its bytes count as earlier runs' bytes of that engine from now on. The
  // per-file results (transferred or in sync, repeated ones too) that the run reported.
  std::int64_t engineRunEnded(int engine);

  // One chunk of an engine's output (whole lines, each ended by "\n"), at `nowSeconds`.
  void parseOutput(std::string_view text, int engine, double nowSeconds);

  // The session-log lines gathered since the last call (each ended by "\n"), handed over once.
  std::string takeSessionLines();
  // The same into `into` (emptied first), whose memory this object keeps for the next lines: a
  // caller that passes the same buffer each time makes no allocation.
  void takeSessionLines(std::string& into);

  // The online operation log's lines gathered since the last call, joined by "\r\n" with no end
  // after the last (one message of the log), handed over once; empty when there are none.
  void takeOnlineLogLines(std::string& into);

  std::int32_t successCount() const { return successCount_; }
  std::int32_t syncCount() const { return syncCount_; }
  std::uint64_t totalTransferredBytes() const { return transferred_[0] + transferred_[1]; }
  double totalSyncSize() const { return totalSyncSize_; }
  double totalBackedupSize() const { return totalBackedupSize_; }
  // Bytes of the files the job's engines completed now (backed up or restored), in-sync ones not.
  std::uint64_t completedBytes() const { return completedBytes_; }
  double usedQuotaMegabytes() const { return usedQuota_; }
  void setUsedQuotaMegabytes(double mb) { usedQuota_ = mb; }
  double percentage() const { return std::min(100.0, lastBytesDone_ / lastDivisor_ * 100.0); }
  bool shouldSendEmailNotification() const { return shouldSendEmailNotification_; }
  // containsFileInBackupFileLists / containsFileInSyncList.
  bool containsFileInBackupFileLists(const std::string& path, int engine) const;
  bool containsFileInBackupList(const std::string& path) const;
  bool containsFileInSyncList(const std::string& path) const;
  // The last message built (scPausestatedata); null before the first.
  const platform::Value& lastMessage() const { return lastMessage_; }
  // Messages handed to the sink in this job.
  std::size_t messagesSent() const { return messagesSent_; }

 private:
  // A line of a chunk, its columns found a few lines ahead of its turn. A completed file of the
  // usual line also has its current name (in place in the line) and that name's table hash.
  struct Ahead {
    std::string_view text;
    bool usual = false;  // a backup's usual transfer line: the spans of its ten columns
    std::uint32_t begins[10], ends[10];
    bool named = false;
    QarnPathStates::Split name{'\0', {}};
    std::uint64_t hash = 0;
    std::string_view column(int k) const { return {text.data() + begins[k], ends[k] - begins[k]}; }
  };
  // The next line of at least the shortest transfer line's length from `start` on, into `a`.
  bool nextLine(std::string_view text, std::size_t& start, Ahead& a);
  void line(const Ahead& a, int engine, double nowSeconds);
  // A transfer line's columns, read in place in the line or from the record.
  struct SpanColumns;
  struct RecordColumns;
  template <class Source>
  void transferLine(const Source& c, int engine, double nowSeconds);
  // `name`: the current file name; `label`: the line's transfer label, as an index of the label
  // texts.
  template <class Source>
  void perFileResult(const QarnPathStates::Split& name, std::uint64_t hash, std::uint8_t label, std::uint64_t size,
                     const Source& c, int engine);
  // The current file name, as its first byte and the rest: an online backup's is "/" and the
  // engine's name, unless that begins with "/". `fname` is not empty.
  QarnPathStates::Split currentFileName(std::string_view fname) const;
  std::string currentFile(std::string_view fname) const;
  // The figures of the lines handled so far (bytes done and the percentage), brought up to date;
  // the bytes done.
  double settleFigures();
  // The rate samples brought up to date.
  void settleRates();
  void addRateSample(double rate);
  // A session line's words before the file name ("<label> [<time>] Backed up file: "), made again
  // only when the second or the label changes.
  const std::string& sessionPrefix(std::uint8_t label, std::time_t now);
  platform::Value record(const std::string& file, std::string_view label, std::uint64_t size, double bytesDone,
                         double nowSeconds, std::string_view rateColumn);

  Job job_;
  Sinks sinks_;
  FileTransferData data_;
  std::uint64_t totalSize_ = 0;
  bool paused_ = false, cancelled_ = false;
  double startSeconds_ = 0, pausedSeconds_ = 0;
  std::int32_t successCount_ = 0, syncCount_ = 0;
  double totalSyncSize_ = 0, totalBackedupSize_ = 0, usedQuota_ = 0;
  double lastBytesDone_ = 0, lastDivisor_ = 1;  // of the last line: its percentage
  std::uint64_t transferred_[2] = {0, 0}, earlierRuns_[2] = {0, 0}, lastRunBytes_[2] = {0, 0};
  std::int64_t runResults_[2] = {0, 0};
  std::uint64_t completedBytes_ = 0;
  // Every completed file of the job, once, by its exact name: which engine backed it up, or that
  // it was in sync (0: not completed yet). The names are kept in large blocks, not one by one.
  static constexpr std::uint8_t kBackedUpByOne = 1, kBackedUpByTwo = 2, kInSync = 4;
  QarnPathStates seen_;
  std::string sessionPrefixes_[4];
  std::time_t sessionPrefixSeconds_[4] = {-1, -1, -1, -1};
  static constexpr std::size_t kAhead = 8;  // lines whose columns are found before their turn
  // The figures are worked out when read, not on every line: the last byte column of each engine
  // not read yet (a span of the chunk being read), and whether lines came since they were.
  std::string_view unreadTransferred_[2];
  bool transferredUnread_[2] = {false, false};
  bool figuresBehind_ = false;
  static constexpr std::size_t kRateSamples = 10;
  double rateSamples_[kRateSamples] = {};  // the last ten real rates, bytes per second
  std::size_t sampleCount_ = 0, nextSample_ = 0;
  // Rate columns above zero not read yet (spans of the chunk being read), each in the slot of
  // rateSamples_ it takes in turn, so only the newest ten are kept; their number, and the slot
  // the next one takes.
  std::string_view unreadRates_[kRateSamples];
  std::size_t unreadRateCount_ = 0, unreadSlot_ = 0;
  std::int32_t blockCounts_ = 0;
  double lastMessageSeconds_ = -1e18;
  bool shouldSendEmailNotification_ = false;
  std::size_t messagesSent_ = 0;
  platform::Value lastMessage_;
  std::string session_;
  std::string onlineLog_;
  bool searchFinished_ = true;
  bool progressStarted_ = false, databaseFed_ = false;
  std::int64_t totalFiles_ = 0;
};

}  // namespace legacy
