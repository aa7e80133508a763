#include "remote/dashboard/RemoteDashboardLogs.h"

#include <cstdio>
#include <cstdlib>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/accounts/NuberoUserData.h"
#include "foundation/http/urlEncode.h"
#include "logging/NuberoOperationLogsController.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/channels/ProgressChannel.h"

namespace remote {

namespace {

using platform::Value;
namespace text = platform::text;

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }
std::string esc(const std::string& v) { return text::xmlAttributeEscaped(v); }
std::string field(const Value& data, const char* key) { return data[key].toString(); }

double percentOf(const Value& data) {
  const std::string p = data["RemotePercentage"].toString();
  return p.empty() ? 0.0 : std::strtod(p.c_str(), nullptr);
}

std::vector<std::shared_ptr<ProgressChannel>> progressChannels(ConnectedChannels& session) {
  std::vector<std::shared_ptr<ProgressChannel>> out;
  for (const auto& op : session.channelsOperationQueue().operations())
    if (auto p = std::dynamic_pointer_cast<ProgressChannel>(op)) out.push_back(std::move(p));
  return out;
}

// The tail every item form shares after "tleft".
std::string tail(const progressitems::Operation& op, const std::string& done, const std::string& remaining) {
  return "\" bckstart=\"0\" opType=\"" + progressitems::opTypeName(op.operationType) + "\" username=\"" + esc(op.user) +
         "\" prgtype=\"" + progressitems::prgType(op.operationType) + "\" backedupFilesCount=\"" + esc(done) +
         "\" remainingFilesCount=\"" + esc(remaining) + "\" bkpSetName=\"" + esc(progressitems::bkpSetName(op)) +
         "\" />";
}

Value itemDictionary(const progressitems::Operation& op, const std::string& desc) {
  return Value::dictionary({{"desc", desc},
                            {"fname", ""},
                            {"type", ""},
                            {"fsize", ""},
                            {"cumsize", ""},
                            {"totrfsize", ""},
                            {"trfrate", ""},
                            {"totpers", ""},
                            {"telapse", ""},
                            {"tleft", ""},
                            {"bckstart", "0"},
                            {"opType", progressitems::opTypeName(op.operationType)},
                            {"username", op.user},
                            {"prgtype", progressitems::prgType(op.operationType)},
                            {"backedupFilesCount", ""},
                            {"remainingFilesCount", ""},
                            {"bkpSetName", progressitems::bkpSetName(op)}});
}

bool isRestore(int operationType) { return operationType == 2 || operationType == 3; }

}  // namespace

namespace progressitems {

std::string opTypeName(int operationType) { return isRestore(operationType) ? "Restore" : "Backup"; }
std::string prgType(int operationType) { return isRestore(operationType) ? "3" : "1"; }
std::string bkpSetName(const Operation& op) {
  return (op.operationType == 0 ? "Default BackupSet_" : "LocalBackupSet_") + op.profile;
}

std::string transferKind(const std::string& mode) {
  if (mode == "[Full Restore]" || mode == "[Full Backup]" || mode == "Full") return "1";
  if (mode == "[Incremental Restore]" || mode == "[Incremental Backup]" || mode == "INCREMENTAL") return "2";
  if (mode == "[Sync File]") return "4";
  return {};
}

std::string preparingText(const Operation& op) {
  return "<item desc=\"MSG_PREP_FILE_LIST\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" "
         "totpers=\"\" telapse=\"\" tleft=\"" +
         tail(op, "", "");
}

std::string endText(const Operation& op) {
  return "<item desc=\"?stop\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" trfrate=\"\" totpers=\"\" "
         "telapse=\"\" tleft=\"" +
         tail(op, "", "");
}

std::string progressText(const Operation& op, const Value& d) {
  return "<item desc=\"\" fname=\"" + esc(field(d, "filename")) + "\" type=\"" +
         transferKind(field(d, "tansferMode")) + "\" fsize=\"" + esc(field(d, "Remotefilesize")) + "\" cumsize=\"" +
         esc(field(d, "RemoteCumulativeSize")) + "\" totrfsize=\"" + esc(field(d, "RemoteTotalSize")) +
         "\" trfrate=\"" + esc(field(d, "RemoteTransferSpeed")) + "\" totpers=\"" +
         esc(field(d, "RemotePercentage")) + "\" telapse=\"" + esc(field(d, "elapsedtime")) + "\" tleft=\"" +
         esc(field(d, "estimatedTime")) + tail(op, field(d, "dedupCompletedFiles"), field(d, "dedupRemainingFiles"));
}

Value preparingDictionary(const Operation& op) { return itemDictionary(op, "MSG_PREP_FILE_LIST"); }
Value endDictionary(const Operation& op) { return itemDictionary(op, "?stop"); }

Value progressDictionary(const Operation& op, const Value& d, bool enumCompleted) {
  Value item = itemDictionary(op, "");
  item["fname"] = field(d, "filename");
  item["type"] = transferKind(field(d, "tansferMode"));
  item["fsize"] = field(d, "fileSizeInBytes");
  item["cumsize"] = field(d, "RemoteCumulativeSize");
  item["totrfsize"] = field(d, "RemoteTotalSize");
  item["trfrate"] = field(d, "RemoteTransferSpeed");
  item["totpers"] = enumCompleted ? field(d, "RemotePercentage") : std::string("0");
  item["telapse"] = field(d, "elapsedtime");
  item["tleft"] = field(d, "estimatedTime");
  item["backedupFilesCount"] = field(d, "dedupCompletedFiles");
  item["remainingFilesCount"] = field(d, "dedupRemainingFiles");
  return item;
}

std::string backupStatusRecord(bool inProgress, std::int64_t status, const std::string& plainServerTime) {
  return "<item inprogress=\"" + std::to_string(inProgress ? 1 : 0) + "\" status=\"" + std::to_string(status) +
         "\" time=\"" + esc(plainServerTime) + "\"/>";
}

std::string lastBackupStatusText(bool inProgress, std::int64_t status, int operationType,
                                 const std::string& plainServerTime) {
  std::string state = inProgress ? std::string("3") : std::to_string(status);
  if (operationType == 0) state += "_0";
  if (operationType == 1) state += "_1";
  return plainServerTime + "_" + state;
}

}  // namespace progressitems

progressitems::Operation RemoteDashboardLogs::operationOf(const NuberoOperationLogsController& c) {
  progressitems::Operation op;
  op.user = c.serviceUser();
  op.profile = c.logsDataModel() ? c.logsDataModel()->profile().value_or("") : std::string();
  if (auto model = c.opDataModel()) op.operationType = model->operationType;
  return op;
}

void RemoteDashboardLogs::startUpdatingRemoteWithPreparingFileList(NuberoOperationLogsController& c) {
  c.setRemoteProgressLastUpdateDate(env_.now());
  c.setRemoteProgressLastCompletedPercentage(0);
  sendRemotePreparingFileList(c);
  // The 10-second tick, ended early by the first progress item or the operation's end.
  std::unique_lock<std::mutex> lock(waitMutex_);
  while (!c.stopUpdatingRemoteWithPreparingFileList()) {
    const auto slice = std::min<std::chrono::milliseconds>(env_.preparingInterval, std::chrono::seconds(1));
    const auto due = std::chrono::steady_clock::now() + env_.preparingInterval;
    while (!c.stopUpdatingRemoteWithPreparingFileList() && std::chrono::steady_clock::now() < due)
      progressStarted_.wait_for(lock, slice);
    if (c.stopUpdatingRemoteWithPreparingFileList()) break;
    lock.unlock();
    sendRemotePreparingFileList(c);
    lock.lock();
  }
}

void RemoteDashboardLogs::sendRemotePreparingFileList(NuberoOperationLogsController& c) {
  if (c.stopUpdatingRemoteWithPreparingFileList()) return;
  const progressitems::Operation op = operationOf(c);
  std::shared_ptr<ConnectedChannels> session = env_.sessionOf ? env_.sessionOf(op.profile) : nullptr;
  if (!session) {
    remoteTrace("Pushing progress data Connected chanel not found");
    return;
  }
  if (session->shouldFollowPollingFlow()) {
    const std::string item = progressitems::preparingText(op);
    for (const auto& channel : progressChannels(*session)) channel->queueProgressItem(item);
  } else {
    pushDataForChannel(*session, "progress", progressitems::preparingDictionary(op));
  }
}

void RemoteDashboardLogs::sendRemoteOperationProgressWithData(NuberoOperationLogsController& c, const Value& data,
                                                              bool enumCompleted) {
  const double percent = percentOf(data);
  {
    std::lock_guard<std::mutex> lock(throttle_);
    const platform::Date now = env_.now();
    const std::optional<platform::Date> last = c.remoteProgressLastUpdateDate();
    const bool due = !last || now.secondsSince1970 - last->secondsSince1970 > env_.progressIntervalSeconds;
    if (!due) return;
    if (percent < c.remoteProgressLastCompletedPercentage()) {
      remoteTrace("Push try 2 failed ");
      return;
    }
    c.setRemoteProgressLastUpdateDate(now);
    c.setRemoteProgressLastCompletedPercentage(percent);
  }
  const progressitems::Operation op = operationOf(c);
  std::shared_ptr<ConnectedChannels> session = env_.sessionOf ? env_.sessionOf(op.profile) : nullptr;
  if (!session) {
    remoteTrace("Push data failed as connected chanel not found");
    return;
  }
  const bool first = !c.stopUpdatingRemoteWithPreparingFileList();
  if (session->shouldFollowPollingFlow()) {
    const std::string item = progressitems::progressText(op, data);
    bool emptied = false;
    for (const auto& channel : progressChannels(*session)) {
      // The first channel's queued preparing items give way to the first progress item.
      if (first && !emptied) {
        channel->replaceProgressItems(item);
        emptied = true;
      } else {
        channel->queueProgressItem(item);
      }
    }
  } else {
    if (!enumCompleted) c.setRemoteProgressLastCompletedPercentage(0);
    pushDataForChannel(*session, "progress", progressitems::progressDictionary(op, data, enumCompleted));
  }
  if (first) {
    std::lock_guard<std::mutex> lock(waitMutex_);
    c.setStopUpdatingRemoteWithPreparingFileList(true);
    progressStarted_.notify_all();
  }
}

void RemoteDashboardLogs::completeUpdatingRemoteProgressChannel(NuberoOperationLogsController& c) {
  {
    std::lock_guard<std::mutex> lock(waitMutex_);
    c.setStopUpdatingRemoteWithPreparingFileList(true);
    progressStarted_.notify_all();
  }
  const progressitems::Operation op = operationOf(c);
  std::shared_ptr<ConnectedChannels> session = env_.sessionOf ? env_.sessionOf(op.profile) : nullptr;
  if (!session) {
    remoteTrace("Push Conchannel not found ");
    return;
  }
  if (session->shouldFollowPollingFlow()) {
    const std::string item = progressitems::endText(op);
    for (const auto& channel : progressChannels(*session)) channel->replaceProgressItems(item);
  } else {
    pushDataForChannel(*session, "progress", progressitems::endDictionary(op));
    remoteTrace("PushProgress:complete updating progressChannel");
  }
}

void RemoteDashboardLogs::createDashboardLogs(NuberoOperationLogsController& c) {
  if (c.logsDataModel() && c.logsDataModel()->LogsUpdateType() == NuberoLogsDataModel::kUpdateSkippedForInteractive)
    return;
  updateDashboardLogsWithProgress(c, true, 0);
}

void RemoteDashboardLogs::updateDashboardLogsWithProgress(NuberoOperationLogsController& c, bool progress,
                                                          std::int64_t status) {
  const progressitems::Operation op = operationOf(c);
  auto model = c.opDataModel();
  if (!model || isRestore(op.operationType) || model->operationStartType == NuberoOperationDataModel::kContinuous)
    return;
  std::shared_ptr<ConnectedChannels> session = env_.sessionOf ? env_.sessionOf(op.profile) : nullptr;
  if (!session || session->userName() != op.user) return;
  const std::string lastStatusFile = text::format(HVLocalizedString("LastBackupStatus"), {op.user});
  if (session->shouldFollowPollingFlow()) {
    const std::string st = session->serverTime();
    if (st.empty()) return;
    if (!progress) platform::fileio::removeFile(lastStatusFile);
    const std::string record = progressitems::backupStatusRecord(progress, status, urlEncode::decrtyptServerTime(st));
    const std::string url = channelURL(session->serverIP(), session->portNo(), Endpoint::Push);
    const std::string channel = channelnames::bkpStatus(session->userName(), session->macID(), op.profile);
    std::weak_ptr<ConnectedChannels> weak = session;
    statusQueue_.async([weak, url, channel, record, progress, lastStatusFile] {
      std::shared_ptr<ConnectedChannels> s = weak.lock();
      // Taken only when the server says so; a refused token is renewed and the status sent again.
      bool taken = false;
      for (int attempt = 0; s && attempt < 2 && !taken; ++attempt) {
        const TransportResult r = s->transport().httpsCall(url, forms::pushStatus(channel, record, s->serverTime()));
        taken = r.reply && r.reply->is(ReplyType::Ok);
        if (!r.reply || !r.reply->is(ReplyType::AuthenticationFailed) || s->stopOperation()) break;
        s->resetServerTime();
      }
      if (!taken) {
        // Only a final status is kept; the session sends it again later.
        if (!progress) platform::fileio::atomicWrite(lastStatusFile, record, 0600);
        platform::trace(platform::TraceKind::Operation, "Could not update Interactive backup status for remote manage ",
                        true);
      }
    });
    return;
  }
  if (!progress) platform::fileio::removeFile(lastStatusFile);
  const std::string text = createLastBackupStatusForDashboard(c, progress, status);
  std::weak_ptr<ConnectedChannels> weak = session;
  statusQueue_.async([weak, text, progress] {
    if (auto s = weak.lock()) updateBackupStatusInDashboard(*s, text, progress, false);
  });
}

std::string RemoteDashboardLogs::createLastBackupStatusForDashboard(NuberoOperationLogsController& c, bool progress,
                                                                    std::int64_t status) {
  const progressitems::Operation op = operationOf(c);
  std::shared_ptr<ConnectedChannels> session = env_.sessionOf ? env_.sessionOf(op.profile) : nullptr;
  const std::string plain = session ? urlEncode::decrtyptServerTime(session->serverTime()) : std::string();
  return progressitems::lastBackupStatusText(progress, status, op.operationType, plain);
}

bool RemoteDashboardLogs::shouldUpdateAccountDashboardLogs(NuberoOperationLogsController& c) {
  if (!c.logsDataModel() || c.logsDataModel()->LogsUpdateType() != NuberoLogsDataModel::kUpdateSkippedForInteractive)
    return true;
  const progressitems::Operation op = operationOf(c);
  if (env_.runningOnlineBackup && env_.runningOnlineBackup(op.user, op.profile)) {
    platform::trace(platform::TraceKind::Interactive,
                    "[Schedule Backup Skip] Skipping sending dashboard status for skipped schedule backup as ongoing "
                    "backup of same profile",
                    true);
    return false;
  }
  return true;
}

void RemoteDashboardLogs::updateLastStatusInAdminConsoleLogs(NuberoOperationLogsController& c) {
  platform::trace(platform::TraceKind::Operation, "Update last status in admin console logs", true);
  const progressitems::Operation op = operationOf(c);
  const std::int64_t code = c.logsDataModel() ? c.logsDataModel()->statusCode() : 0;
  std::string status = std::to_string(code);
  if (op.operationType == 0) status += "_0";
  if (op.operationType == 1) status += "_1";
  Value data = Value::dictionary({{"Status", status}});
  if (code != 0) {
    if (auto error = c.errorDataModel(); error && !error->errorDescription.empty())
      data["AlertString"] = error->errorDescription;
  }
  if (env_.postNotification)
    env_.postNotification("logOperationStatus", Value::dictionary({{"UserName", op.user},
                                                                   {"ProfileName", op.profile},
                                                                   {"Type", "BackupStatus"},
                                                                   {"Data", data}}));
}

void RemoteDashboardLogs::sendLastActivityStatusAdminNotification(NuberoOperationLogsController& c) {
  std::shared_ptr<NuberoUserData> user = c.userObject();
  if (!user || !user->isSubAccount()) return;
  const progressitems::Operation op = operationOf(c);
  if (env_.postNotification)
    env_.postNotification("logOperationStatus", Value::dictionary({{"UserName", op.user},
                                                                   {"ProfileName", op.profile},
                                                                   {"Type", "LastActivity"}}));
}

bool queueProgressItem(ConnectedChannels& session, const std::string& item, bool emptyFirst) {
  if (!session.shouldFollowPollingFlow()) return false;
  bool taken = false;
  for (const auto& channel : progressChannels(session)) {
    // An empty item only empties the queue (a paused run).
    if (emptyFirst && item.empty()) channel->clearProgressItems();
    else if (emptyFirst) channel->replaceProgressItems(item);
    else channel->queueProgressItem(item);
    taken = true;
  }
  return taken;
}

void pushDataForChannel(ConnectedChannels& session, const std::string& channelType, const Value& content) {
  session.pushDataForChannel(channelType, content);
}

void updateBackupStatusInDashboard(ConnectedChannels& session, const std::string& lastStatus, bool progress,
                                   bool isLastActivity) {
  // An in-progress status is never kept for a resend; a final one is when the database refuses it.
  session.updateBackupStatusInDashboard(lastStatus, progress ? 1 : 0, isLastActivity);
}

}  // namespace remote
