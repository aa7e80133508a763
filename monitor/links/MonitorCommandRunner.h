#pragma once
// The monitor's engine command runner: one child at a time from an executable and an argument
// list (never a shell), its output and error collected as text, one completion callback, and up
// to three reruns with adjusted arguments after a network error. The child is reached only
// through the runner's own process handle, so a stop never signals a pid that was reused.
// Output is decoded per stream with the bytes of a character cut at a read's end carried to the
// next read, so a split character is never mis-decoded; bytes that are not UTF-8 show as Mac OS
// Roman. Lives on the Qt main thread: runs, reads and callbacks happen there.

#include <QObject>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/EngineTextDecoder.h"

class QSocketNotifier;
namespace platform {
class Process;
}

class MonitorCommandRunner : public QObject {
  Q_OBJECT

 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Once per run, after the last rerun.
    virtual void qarnTaskFinished(MonitorCommandRunner&) {}
    // After collected output was written to a file of the listing folder.
    virtual void readOutPut(MonitorCommandRunner&) {}
    virtual bool isCanceled() { return false; }
  };

  // Decodes one stream's chunks as they come (see the class comment).
  class StreamText {
   public:
    std::string take(std::string_view bytes);
    std::string finish();

   private:
    enginetext::CarryDecoder carry_;
  };

  // Output spills to a file of the listing folder past this many characters (run types 1, 2).
  static constexpr std::size_t kSpillSize = 51'200;
  static constexpr int kMaxReruns = 3;

  explicit MonitorCommandRunner(QObject* parent = nullptr);
  ~MonitorCommandRunner() override;

  void setCommandString(const std::string& path) { commandString_ = path; }
  void setCommandArguments(const std::vector<std::string>& arguments) { commandArguments_ = arguments; }
  void setDelegate(Delegate* delegate) { delegate_ = delegate; }
  // For the engine's rsync mode: the child's own environment carries it, never its arguments.
  void setPassword(const std::string& password) { password_ = password; }
  void setListingPath(const std::string& folder) {
    if (!folder.empty()) listingFolderPath_ = folder;
  }
  // What reruns rewrite: the account's port argument and storage-server address, and the
  // server address that replaces it after a name-lookup failure.
  void setAccountAddresses(const std::string& portArgument, const std::string& storageServer, const std::string& serverIP);
  // The files a synchronous run's output and error go to (its own fields, never argument slots).
  void setOutputFiles(const std::string& outputFile, const std::string& errorFile);

  const std::string& commandString() const { return commandString_; }
  const std::vector<std::string>& commandArguments() const { return commandArguments_; }
  const std::string& outStr() const { return outStr_; }
  const std::string& errorStr() const { return errorStr_; }
  int retryCount() const { return retryCount_; }
  int runs() const { return runs_; }

  // Starts a run; false when the child could not be started (the callback still comes).
  bool performAsynchronousExecutionFor(int type, const std::string& folder, bool isRetry = false);
  bool isRunning() const;
  // Suspends (true) or resumes the running child.
  void pause(bool paused);
  // Ends the running child (signal 9) through its handle.
  void stopProcess();
  // Runs the child to its end with output and error in the files of setOutputFiles, reads them
  // (capped) into outStr and errorStr, deletes them, then calls qarnTaskFinished.
  bool performSynchronousExecution();

  static bool isNetworkError(const std::string& errorText);

 private:
  void onReadable(int stream);
  void maybeFinish();
  void cleanup();
  void spill();

  std::string commandString_;
  std::vector<std::string> commandArguments_;
  std::string password_;
  std::string listingFolderPath_;
  std::string portArgument_, storageServer_, serverIP_;
  std::string outputFile_, errorFile_;
  Delegate* delegate_ = nullptr;

  std::unique_ptr<platform::Process> task_;
  std::unique_ptr<QSocketNotifier> notifiers_[2];
  std::unique_ptr<QSocketNotifier> exitNotifier_;
  bool streamEnded_[2] = {false, false};
  StreamText text_[2];
  std::string outStr_, errorStr_;
  int executerType_ = 0;
  int retryCount_ = 0;
  int runs_ = 0;
  bool finishing_ = false;
};
