#pragma once
// Live progress and the last status of one backup or restore for the dashboard: the operation
// reports call this reporter (registered at start-up) at the start, on every file record and at
// the end of an operation; it builds the progress items and status records and hands them to the
// session of the operation's profile. Polling flow: items go to the request queue of every
// progress channel of the session (one per dashboard browser), the final status is pushed to the
// "_bkpstatus" channel; websocket flow: both go through the session's websocket.
//
// Progress is throttled per operation: at most one item per `progressInterval` (5 s), and never
// one whose percentage is below the last one sent. Every value put into an item is XML-escaped.
// Any thread may call the members; the preparing-list loop runs on the thread that calls
// startUpdatingRemoteWithPreparingFileList and returns once the operation's progress started or
// the operation ended.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "logging/OperationLogsRemoteReporter.h"
#include "platform/Dispatch.h"
#include "platform/Value.h"

namespace remote {

class ConnectedChannels;

// The progress item texts and dictionaries, and the status records.
namespace progressitems {

struct Operation {
  std::string user;     // the service user
  std::string profile;
  int operationType = 0;  // 0 online backup, 1 local backup, 2 online restore, 3 local restore
};

// "Backup"/"1" or "Restore"/"3", and the set the item names.
std::string opTypeName(int operationType);
std::string prgType(int operationType);
std::string bkpSetName(const Operation& op);
// "1" full, "2" incremental, "4" in sync, "" otherwise (from "tansferMode").
std::string transferKind(const std::string& tansferMode);

std::string preparingText(const Operation& op);
std::string endText(const Operation& op);
// Polling flow: the size from "Remotefilesize".
std::string progressText(const Operation& op, const platform::Value& data);
platform::Value preparingDictionary(const Operation& op);
platform::Value endDictionary(const Operation& op);
// Websocket flow: the size from "fileSizeInBytes", the percentage "0" until `enumCompleted`.
platform::Value progressDictionary(const Operation& op, const platform::Value& data, bool enumCompleted);

// "<item inprogress status time/>" with the plain server time.
std::string backupStatusRecord(bool inProgress, std::int64_t status, const std::string& plainServerTime);
// "time_state_0" (online backup) or "_1" (local backup); state "3" while in progress.
std::string lastBackupStatusText(bool inProgress, std::int64_t status, int operationType,
                                 const std::string& plainServerTime);

}  // namespace progressitems

class RemoteDashboardLogs : public OperationLogsRemoteReporter {
 public:
  struct Environment {
    // The registry's session of a profile (none: nothing is sent).
    std::function<std::shared_ptr<ConnectedChannels>(const std::string& profile)> sessionOf;
    // The in-process "logOperationStatus" notices.
    std::function<void(const std::string& name, const platform::Value& info)> postNotification;
    // A running online backup of the user at the profile (a skipped schedule then reports nothing).
    std::function<bool(const std::string& user, const std::string& profile)> runningOnlineBackup;
    std::function<platform::Date()> now = [] { return platform::Date::now(); };
    std::chrono::milliseconds preparingInterval{std::chrono::seconds(10)};
    double progressIntervalSeconds = 5.0;
  };

  explicit RemoteDashboardLogs(Environment env) : env_(std::move(env)) {}

  void startUpdatingRemoteWithPreparingFileList(NuberoOperationLogsController& controller) override;
  void sendRemoteOperationProgressWithData(NuberoOperationLogsController& controller,
                                           const platform::Value& progressData, bool enumCompleted) override;
  void createDashboardLogs(NuberoOperationLogsController& controller) override;
  void updateDashboardLogsWithProgress(NuberoOperationLogsController& controller, bool progress,
                                       std::int64_t status) override;
  bool shouldUpdateAccountDashboardLogs(NuberoOperationLogsController& controller) override;
  void completeUpdatingRemoteProgressChannel(NuberoOperationLogsController& controller) override;
  void updateLastStatusInAdminConsoleLogs(NuberoOperationLogsController& controller) override;
  void sendLastActivityStatusAdminNotification(NuberoOperationLogsController& controller) override;

  // One preparing-list item to the session (the loop's tick).
  void sendRemotePreparingFileList(NuberoOperationLogsController& controller);
  std::string createLastBackupStatusForDashboard(NuberoOperationLogsController& controller, bool progress,
                                                 std::int64_t status);

 private:
  static progressitems::Operation operationOf(const NuberoOperationLogsController& controller);

  Environment env_;
  std::mutex throttle_;  // one progress decision at a time
  // An operation's statuses reach the dashboard in the order they were made: a run that fails at
  // once must not have its "in progress" land after its end.
  platform::SerialQueue statusQueue_{"dashboard backup status"};
  std::mutex waitMutex_;
  std::condition_variable progressStarted_;
};

// One progress item of another writer (the Qarn managers, the job runner) for every progress
// channel of a polling-flow session, the queue emptied first when asked; false when none took it.
bool queueProgressItem(ConnectedChannels& session, const std::string& item, bool emptyFirst);

// What the websocket flow's channel offers the reporter: a push of one channel type with its
// content to the dashboard browsers, and the session's status record.
void pushDataForChannel(ConnectedChannels& session, const std::string& channelType, const platform::Value& content);
void updateBackupStatusInDashboard(ConnectedChannels& session, const std::string& lastStatus, bool progress,
                                   bool isLastActivity);

}  // namespace remote
