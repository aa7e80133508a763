#pragma once
// Mirror downloads by the engine's dedup search: NBServerDatabaseDownloader fills the account
// mirror ("--dedup-search"), NBRepoServerDownloader the repository mirror ("--dedup-search2").
// Each page asks the engine for at most 4,000 index rows after the last row id and writes what
// comes back into the mirror; paging ends when the engine reports that no items were found.
//
// The engine run goes through DedupSearchRun, so the downloader does not care how the engine is
// started and polled: ProcessLibDedupSearchRun (the transfer-engine layer's runner) by default,
// a script in tests. main() runs the whole page loop on the caller's thread (the daemon's
// download queue) and returns when the download has completed or stopped; the run's callbacks
// come on that thread too, one at a time.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Value.h"

class NBServerDatabaseController;

// One engine run. start() runs the engine to its end and hands its new output text and error
// text to the delegate as the engine writes them; stop() may be called from inside a callback
// (the engine is then killed and start() returns soon after). The run removes its output and
// error files once it has handed them over.
class DedupSearchRun {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void updateProgress(const std::string& output) = 0;
    virtual void getError(const std::string& errorText) = 0;
  };
  struct Command {
    std::vector<std::string> arguments;  // the executable first
    std::string outputFile, errorFile;
    std::string serverName, serverIP;    // for the runner's rerun after a name-resolution failure
    std::string secretFolder;            // root-only folder for a file of options that hold a secret
  };
  virtual ~DedupSearchRun() = default;
  virtual void start(const Command& command, Delegate& delegate) = 0;
  virtual bool isRunning() const = 0;
  virtual void stop() = 0;
};

// Told after a fatal engine error of the account download; the daemon retries 1,800 s later.
class AccountDatabaseDownloadFailedProtocol {
 public:
  virtual ~AccountDatabaseDownloadFailedProtocol() = default;
  virtual void startAccountDBDownlaodInFailureForUser(const std::string& user, const std::string& profile) = 0;
};

class EngineSecretFiles;

class ServerIndexDownloader : public DedupSearchRun::Delegate {
 public:
  struct Environment {
    // Makes the engine run of one page; unset: the transfer-engine layer's runner.
    std::function<std::unique_ptr<DedupSearchRun>()> makeRun;
    // The mirror to write; unset: the registry's controller for the user and profile.
    std::function<std::shared_ptr<NBServerDatabaseController>()> mirror;
  };

  ~ServerIndexDownloader() override;
  void setDelegate(AccountDatabaseDownloadFailedProtocol* delegate) { delegate_ = delegate; }
  void cancel() { cancelled_.store(true); }
  // The page loop; returns when the download has completed or stopped.
  void main();

  const std::string& rowId() const { return rowId_; }
  bool completed() const { return completed_; }
  // The operation folder's work folder of this download.
  std::string workFolder() const;

  void updateProgress(const std::string& output) override;
  void getError(const std::string& errorText) override;

  static constexpr int kPageLimit = 4000;
  static constexpr std::size_t kMinimumLineLength = 100;

 protected:
  ServerIndexDownloader(bool repository, std::string user, std::string profile, Environment environment);

 private:
  bool startDedupSearchWithProcessLib();
  std::vector<std::string> arguments(const platform::Value& login, const std::string& outFile,
                                     const std::string& errFile, EngineSecretFiles& secrets);
  std::string deviceIdArgument() const;
  void searchDidReceiveData(const std::string& text);
  void parseDedupSearchData(const std::vector<std::string>& lines);
  void addFilesToDatabase(platform::Array records);
  void searchDidFailWithError(const std::string& text);
  bool processFinishedOfEngine();
  void removeFilesPostCompletion();
  // The page loop's batches go into one download session of the mirror; the completion (which
  // says the whole index is in the mirror) runs only once the session's rows are committed.
  void beginWriteSession(std::shared_ptr<NBServerDatabaseController> mirror);
  bool endWriteSession();
  void sessionRowsLost();
  void markFinished();
  void stopRun();
  bool isRetryError(const std::string& text) const;
  std::shared_ptr<NBServerDatabaseController> mirror();
  void trace(const std::string& text) const;
  std::string key(const char* account, const char* repository) const;

  const bool repository_;
  std::string userName_, profileName_, executable_;
  Environment env_;
  std::string rowId_ = "0";
  std::mutex pendingLock_;
  platform::Array pending_;
  std::unique_ptr<DedupSearchRun> run_;
  std::shared_ptr<NBServerDatabaseController> sessionMirror_;
  std::uint64_t sessionToken_ = 0;
  bool sessionRowsLost_ = false;
  AccountDatabaseDownloadFailedProtocol* delegate_ = nullptr;
  std::atomic<bool> cancelled_{false};
  bool itemsFoundZero_ = false, finishWhenComplete_ = false, nextPageStarted_ = false, searchFailed_ = false,
       retry_ = false, outputReceived_ = false, argumentsLogged_ = false, removeRowId_ = false, completed_ = false;
};

class NBServerDatabaseDownloader : public ServerIndexDownloader {
 public:
  NBServerDatabaseDownloader(std::string user, std::string profile, Environment environment)
      : ServerIndexDownloader(false, std::move(user), std::move(profile), std::move(environment)) {}
};

class NBRepoServerDownloader : public ServerIndexDownloader {
 public:
  NBRepoServerDownloader(std::string user, std::string profile, Environment environment)
      : ServerIndexDownloader(true, std::move(user), std::move(profile), std::move(environment)) {}
};
