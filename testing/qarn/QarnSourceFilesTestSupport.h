/*
 * Puts a test on both sides of the manager's source-file writing. The probe sets the run state
 * that decides what gets written and started, then reads back the files, the counters and the
 * engine starts; the recorder keeps the callbacks the manager makes. Both are guarded by their own
 * mutex, so a test can read results while callbacks arrive on other threads. The fixture joins
 * them: SetUp wires the manager, prepare() picks backup or restore and creates the paths, and only
 * then does a test feed files or wait for an end.
 */
#pragma once
// A Qarn manager set up for one backup or restore in a temporary key table, without a whole run:
// the writers' engine starts are recorded instead of launched, and the run state a start would
// set is set directly. With the recorder below as its delegate.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/accounts/ClientUser.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"
#include "testing/TempKeyTable.h"

class QarnSourceFilesProbe : public QarnOperationManager {
 public:
  struct Start {
    int engine;
    std::string path;
    // Lets a test compare the whole list from starts() with an expected one, engine number, path
    // and order together.
    bool operator==(const Start&) const = default;
  };

  // Returns a copy taken under the lock, so a later start can't change the list a test is
  // checking.
  std::vector<Start> starts() {
    std::lock_guard lock(startsLock_);
    return starts_;
  }
  void setCurrentRestoreFolder(const std::string& folder) { mFolderForRelativeRestoreWrite = folder; }
  void setListComplete(bool done) {
    // The lambda captures by reference, which holds only because onQueueSync finishes before it
    // returns; the getters below rely on the same to hand back v.
    onQueueSync([&] { mFilesEnumerationDone = done; });
  }
  void setEngineTwoAllowed(bool allowed) {
    onQueueSync([&] { shouldStartEngineTwo = allowed; });
  }
  void setCancelled() {
    onQueueSync([&] { mIsBackupCancel = true; });
  }
  std::string sourceFile(bool small, int n) const {
    // "<missing>" tells a file that was never written from one that is there but empty.
    return platform::fileio::readFile(sourceFilePath(small, n)).value_or("<missing>");
  }
  bool hasSourceFile(bool small, int n) const { return platform::fileio::exists(sourceFilePath(small, n)); }
  std::string sourceFileName(bool small, int n) const { return sourceFilePath(small, n); }
  std::uint64_t considered() {
    std::uint64_t v = 0;
    onQueueSync([&] { v = filesConsideredforOp; });
    return v;
  }
  std::int64_t totalBytes() {
    std::int64_t v = 0;
    onQueueSync([&] { v = mTotalBytes; });
    return v;
  }
  std::int32_t inSyncCount() {
    std::int32_t v = 0;
    onQueueSync([&] { v = mIncSuccessCount; });
    return v;
  }
  bool listComplete() {
    bool v = false;
    onQueueSync([&] { v = mFilesEnumerationDone; });
    return v;
  }

 protected:
  // Records the start and returns at once. No engine runs, so nothing follows from it unless the
  // test sets the state itself.
  void startEngineOnSourceFile(int engine, const std::string& path) override {
    std::lock_guard lock(startsLock_);
    starts_.push_back({engine, path});
  }

 private:
  std::mutex startsLock_;
  std::vector<Start> starts_;
};

class QarnRecorder : public QarnBackupRestoreHandlerProtocol {
 public:
  struct Error {
    std::string message, file;
  };
  void operationDidStart(QarnManagerBase&) override {}
  void operationDidReceiveData(const QarnProgressRecord&, QarnManagerBase&) override {}
  void operationDidReceiveErrors(const std::string& message, const std::string& file, QarnManagerBase&) override {
    std::lock_guard lock(lock_);
    errors.push_back({message, file});
  }
  void operationDidFinishFileListGeneration() override {
    std::lock_guard lock(lock_);
    ++listsFinished;
  }
  // All four kinds of end become one string in ends_, with the message after a prefix for failures
  // and quota, so a test compares text such as "failed: x".
  void operationDidFinishSuccessfully(QarnManagerBase&) override { end("success"); }
  void operationDidFailWithError(const std::string& message, QarnManagerBase&) override { end("failed: " + message); }
  void operationDidCancel(QarnManagerBase&) override { end("cancelled"); }
  void operationDidFailWithOverQuota(const std::string& message) override { end("quota: " + message); }
  void bandwidthThrottleValueDidChanged(const std::string&, const std::string&) override {}
  void setMEnumerationDone(bool v) override {
    std::lock_guard lock(lock_);
    enumerationDone = v;
  }
  void setIsSearchRunning(bool v) override {
    std::lock_guard lock(lock_);
    searchRunning = v;
  }
  // Read without the lock, like excludeHidden below; set both before the manager starts work.
  std::string mBackupSessionFilePath() const override { return sessionLog; }
  bool EnableExcludeHiddenFiles() const override { return excludeHidden; }

  // Every end in order of arrival, which lets a test show that an operation ended exactly once;
  // waitEnd() gives only the first.
  std::vector<std::string> ends() {
    std::lock_guard lock(lock_);
    return ends_;
  }
  // The first end, waiting at most `limit` for it; "" when none came.
  std::string waitEnd(std::chrono::seconds limit = std::chrono::seconds(240)) {
    std::unique_lock lock(lock_);
    // The predicate is checked before sleeping, so an end that came before this call is returned
    // at once.
    ended_.wait_for(lock, limit, [&] { return !ends_.empty(); });
    return ends_.empty() ? std::string() : ends_.front();
  }
  bool searching() {
    std::lock_guard lock(lock_);
    return searchRunning;
  }
  // Forgets ends, errors and the list count so that waitEnd() waits for a new end;
  // enumerationDone, searchRunning and the settings keep their values.
  void clear() {
    std::lock_guard lock(lock_);
    ends_.clear();
    errors.clear();
    listsFinished = 0;
  }

  std::mutex lock_;
  std::vector<Error> errors;
  int listsFinished = 0;
  bool enumerationDone = false;
  bool searchRunning = false;
  std::string sessionLog;
  bool excludeHidden = false;

 private:
  void end(const std::string& what) {
    {
      std::lock_guard lock(lock_);
      ends_.push_back(what);
    }
    // Notified after the inner scope has released the lock, so a woken waiter can take it straight
    // away.
    ended_.notify_all();
  }
  std::condition_variable ended_;
  std::vector<std::string> ends_;
};

// A manager in a fresh key table with profile "alice" and service user "svc".
class QarnManagerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    home = keys.makeHome("alice");
    manager = std::make_unique<QarnSourceFilesProbe>();
    ClientUser account;
    account.setUserName("svc");
    manager->setUserobject(account);
    manager->setProfile("alice");
    manager->setDelegate(&recorder);
    manager->setApplicationSupportFolder(keys.path("support"));
    recorder.sessionLog = keys.path("session.log");
  }
  void TearDown() override {
    if (manager) manager->drainDelegateCalls();
  }
  // Run kind first: the operation folder depends on it.
  void prepare(bool restore) {
    manager->setRestore(restore);
    // A failed assertion leaves only prepare(), not the test that called it.
    ASSERT_TRUE(manager->createTempFilePaths());
  }
  std::vector<std::string> lines(bool small, int n) const {
    return platform::text::split(manager->sourceFile(small, n), "\n");
  }

  // Members are destroyed in reverse order: the manager goes first, while the recorder it points
  // to and the key table still exist.
  plomartest::TempKeyTable keys;
  std::string home;
  QarnRecorder recorder;
  std::unique_ptr<QarnSourceFilesProbe> manager;
};
