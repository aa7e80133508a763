#pragma once
// The database-fed upload of a deduplicating account's scheduled online backup. The walk of the
// backup set has filled the backup-set database and its checksums; this pipeline asks the server
// what changed since the last backup (the index check), counts what is already in step, and then
// either asks the server about one file per content (kind 1: contents it holds are linked to the
// other files of that content, missing ones are uploaded, and their other files are linked once
// the upload has stored the content) or pages through the files to back up (kind 2). A plain
// account's run (kind 0) pages through every file the walk listed and asks the server's
// modification times about each page first: only what the server lacks goes up. Upload lists
// go to the runner's engines through `upload`; the pipeline waits for them to drain before the
// links that need the uploaded contents.
//
// Threads: run() blocks its caller (the runner's writer thread); every engine exchange of the
// pipeline (index check, content checks, link runs) runs there one after the other, with its own
// command runner and its own numbered files, and no lock held. stop() may be called from any
// thread: the running exchange is killed and run() returns at its next test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Value.h"

class ChecksumEngineRunner;
class DataBaseController;

namespace legacy {

class RunnerDedupPipeline {
 public:
  struct Setup {
    std::shared_ptr<DataBaseController> database;
    std::string profile;           // the backup-set database's profile
    std::string serviceUser;       // the service account (file-index mark, rebuild mark)
    std::string accountLogin;      // the storage account ("<login>@<server>::home/")
    long accountKind = 1;          // 1: content checks and links; 2: pages of files to back up
    std::string executable, serverAddress, portArgument, passwordFile, deviceId, nickName, proxyArgument;
    std::string privateKeyFile;  // "--pvt-key=": the account's own key, empty for the default key
    std::string workFolder;        // the job's "SchCheckSumLink" folder
    // A list of engine lines for the runner's engines.
    std::function<void(std::vector<std::string> lines)> upload;
    // Waits until every list handed over is done and no engine runs; false when the run stopped.
    std::function<bool()> waitForEnginesIdle;
    // Paths the engines reported stored since the last call.
    std::function<std::vector<std::string>()> takeStoredPaths;
    // The walk's checksum state (0 none, 1 running, 2 finished, 3 stopped, 4 failed).
    std::function<int()> checksumState;
    // The run's file count and bytes, once the database has them.
    std::function<void(std::uint64_t files, std::uint64_t bytes)> sizeCalculated;
    // A file counted as done without transfer ("[Sync File]", "[Full Backup]" for a link).
    std::function<void(const std::string& path, std::uint64_t size, const std::string& mode)> fileDone;
    // True when every list handed over is done and no engine runs (never blocks).
    std::function<bool()> enginesIdle;
    // The job is paused: no next batch or page is taken until it resumes or stops. None: never.
    std::function<bool()> paused;
    std::function<std::unique_ptr<ChecksumEngineRunner>()> makeRunner;  // default: the process runner
    std::chrono::milliseconds retryWait{std::chrono::seconds(60)};
    std::chrono::milliseconds pollWait{std::chrono::seconds(2)};
    std::chrono::milliseconds checksumLimit{std::chrono::hours(6)};
    std::chrono::milliseconds pageWait{std::chrono::seconds(1)};  // kind 0: an empty page while the walk runs
  };

  struct Result {
    bool ok = true;
    std::string failure;             // the job's failure text (a critical account error ...)
    std::string criticalText;        // the engine's text of a critical account error, when one ended it
    // A content check refused for the account's quota or rights ended the run: every later check
    // would be refused the same way.
    bool quotaExceeded = false, unauthorized = false;
    std::vector<std::string> errors;  // texts of failed checks, for the session log
    std::uint64_t totalFiles = 0, totalBytes = 0;
    std::uint64_t inSync = 0, inSyncBytes = 0;  // held by the server already
    std::uint64_t linked = 0, linkedBytes = 0;  // linked to a content this run uploaded
    std::uint64_t listed = 0, listedBytes = 0;  // handed to the engines
    std::uint64_t failed = 0;                   // counted once per file
    std::uint64_t listsWritten = 0;
  };

  explicit RunnerDedupPipeline(Setup setup);
  ~RunnerDedupPipeline();
  RunnerDedupPipeline(const RunnerDedupPipeline&) = delete;
  RunnerDedupPipeline& operator=(const RunnerDedupPipeline&) = delete;

  Result run();
  // Records in the database what run() got onto the server (backup status 0) and puts the
  // contents of failed checks back in the queue. Slow for large sets: the runner calls it after
  // the job's end is announced, before its next job reads the database.
  void recordBackedUp();
  void stop();
  // True when no modification-time check runs and the engines are idle: the state the end of a
  // plain account's run waits for.
  bool isMDTTaskFinished() const;

  // The engine line of a file record: "path:checksum$mtime$size$fileSeek$folderSeek$fullSeek" when
  // the record has a checksum and `dedupForm`, else the bare path. None when no line can carry
  // it unambiguously (a line break; a bare path that would read as a dedup line).
  static std::optional<std::string> uploadLine(const platform::Value& record, bool dedupForm);
  // The job's message for a critical account error of the index check, none for other texts.
  static std::optional<std::string> criticalErrorMessage(const std::string& errorText, const std::string& account);
  // The paths at the ends of the lines of an error file that name one of `asked`.
  static std::set<std::string> failedPathsOfErrorText(const std::string& errorText, const std::set<std::string>& asked);

 private:
  struct Exchange {
    bool ran = false;
    std::string errorText;            // standard error, or the error file's general text
    std::set<std::string> failedPaths;  // files the error file names
    std::vector<std::string> answer;  // output lines
  };
  bool stopped() const { return stop_.load(); }
  // Holds the pass while the job is paused; false once the pipeline is stopped.
  bool waitWhilePaused() const;
  bool pause(std::chrono::milliseconds d);
  Exchange exchange(const std::vector<std::string>& arguments, const std::string& out, const std::string& err);
  std::vector<std::string> commonTail() const;
  bool indexCheck(Result& r);
  void parseIndexResponse(const std::vector<std::string>& lines);
  bool waitForChecksums(Result& r);
  void checksumPass(Result& r);
  void pagePass(Result& r);
  // One content check of `checksums`: the records the server lacks (to upload).
  platform::Array checkContents(const std::vector<std::string>& checksums, Result& r);
  // Links every file of `checksums` not yet handled; `existing`: contents the server held before
  // this run. Records whose link failed join `linkFailures`.
  void linkContents(const std::vector<std::string>& checksums, bool existing, Result& r);
  void hand(platform::Array& records, Result& r, bool all);
  // Kind 0: pages of the files to back up, taken while the walk fills the database; each page's
  // files are checked against the modification times the server holds, and only the changed
  // ones go up.
  void plainPass(Result& r);
  // One modification-time check of `records`: the records to upload.
  platform::Array performSyncCheckForNonDedupUser(const platform::Array& records, Result& r);
  void waitUntilMDTTaskFinished();
  void fail(const std::string& path, Result& r);
  void finish(Result& r);

  Setup setup_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  ChecksumEngineRunner* running_ = nullptr;  // under mutex_
  // Numbering of each kind of exchange, each its own.
  std::uint64_t indexCount_ = 0, checkCount_ = 0, linkCount_ = 0, mdtCount_ = 0;
  std::atomic<bool> mdtCreationInprogress_{false};
  std::int64_t retries_ = 0;
  // Only the run()'s thread touches these.
  std::set<std::string> done_;          // paths counted (in step, linked, listed, failed)
  std::vector<std::string> toMark_;     // paths stored by this run without the engines
  std::vector<std::string> failedChecksums_;
  std::vector<std::string> laterLinks_;  // contents uploaded by this run
  platform::Array linkFailures_;
};

}  // namespace legacy
