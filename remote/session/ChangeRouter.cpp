#include "remote/session/ChangeRouter.h"

#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/session/ConnectedChannels.h"

namespace remote {

namespace text = platform::text;
using platform::Value;

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

std::string channelNameOf(const std::string& type) {
  if (type == "OnlineBackupSet" || type == "LocalBackupSet") return "Backupset";
  if (type == "Settings" || type == "Scheduler" || type == "archivecleanup") return type;
  return {};
}

// The websocket channel that shows a change of this type on the dashboard.
std::string webSocketChannelOf(const std::string& type) {
  if (type == "OnlineBackupSet") return "defaultbackupset";
  if (type == "LocalBackupSet") return "localbackupset";
  if (type == "Settings") return "settings";
  if (type == "Scheduler") return "scheduler";
  if (type == "archivecleanup") return "archivecleanup";
  return {};
}

void queueAccountStatus(ConnectedChannels& session, const std::string& record) {
  if (DashboardPersistence* persistence = session.persistence()) {
    persistence->addRecord("AccountStatus", Value(record));
    persistence->updatePersistentStorage();
  }
}

void enable(ConnectedChannels& session, const Value& request, const ChangeRouterHooks& hooks) {
  const std::string user = request["UserName"].toString(), profile = request["Profile"].toString();
  const bool sameUser = user == session.userName();
  // A non-zero block keeps the profile blocked; the records carry that.
  std::string block = "1";
  if (request.contains("block") && request["block"].toInt() == 0) {
    block = "0";
    if (hooks.blockForProfile) hooks.blockForProfile(profile, false, user);
  }
  if (!request.contains("block")) {
    block = "0";
    if (sameUser) session.enableRemoteManage(true);
    else if (hooks.enableRemoteForUser) hooks.enableRemoteForUser(user, profile);
  } else if (!request.contains("OnLogin") && !sameUser && hooks.enableRemoteForUser) {
    hooks.enableRemoteForUser(user, profile);
  }
  if (session.shouldFollowPollingFlow()) {
    queueAccountStatus(session, accountStatusRecord("0", block, false));
  } else if (sameUser) {
    // The dashboard's row of this computer follows the switch and its block state (a session of
    // another account is being replaced by the named account's, which registers itself).
    Value record = session.enableDisableRecord(true);
    record["blc"] = block;
    session.registerMacUsingWebSocketConnection(record);
  }
}

void disable(ConnectedChannels& session, const Value& request, const ChangeRouterHooks& hooks) {
  const std::string user = request["UserName"].toString(), profile = request["Profile"].toString();
  if (session.shouldFollowPollingFlow()) {
    const bool hidden = hooks.hidden && hooks.hidden(session, user, profile);
    queueAccountStatus(session, accountStatusRecord("1", "1", hidden));
  }
  if (hooks.waitUnlessStopped && hooks.waitUnlessStopped(std::chrono::seconds(10))) return;
  session.enableRemoteManage(false);
  if (hooks.stopPropagationChannel) hooks.stopPropagationChannel(session.userName(), profile);
}

}  // namespace

std::string accountStatusRecord(const std::string& disable, const std::string& block, bool hidden) {
  return "<item disable=\"" + text::xmlAttributeEscaped(disable) + "\" block=\"" + text::xmlAttributeEscaped(block) +
         "\"" + (hidden ? " hiddenFlag=\"1\"" : "") + "/>";
}

void invokeConnectedChannels(ConnectedChannels& session, const Value& request, const ChangeRouterHooks& hooks) {
  const std::string type = request["ChannelType"].toString();
  if (request.contains("UserName") && request["UserName"].toString() != session.userName() && type != "EnableDisable") {
    remoteTrace(text::format("Username mismatch found in invokeConnectedChannels channel username %@ dict username %@ "
                             "channel type %@ profile:%@",
                             {session.userName(), request["UserName"].toString(), type, request["Profile"].toString()}));
    return;
  }
  if (type == "LogChanged") {
    if (DashboardPersistence* persistence = session.persistence()) persistence->addLogChangesToPersistentQueue();
    return;
  }
  const std::vector<std::shared_ptr<ChannelReadWriteOperation>> operations = session.channelsOperationQueue().operations();
  const std::string channelName = channelNameOf(type);
  if (!channelName.empty() && !operations.empty()) {
    Value queued = Value::dictionary({{"type", type}, {"channelName", channelName}});
    if (type == "Scheduler") queued["BackupType"] = request["BackupType"].toString();
    operations.front()->queueRequest(queued);
    operations.front()->sendRequestQueueData(channelName);
  }
  if (!session.shouldFollowPollingFlow() && session.webSocketChannel())
    if (const std::string channel = webSocketChannelOf(type); !channel.empty())
      session.pushDataForChannel(channel, std::nullopt);
  if (operations.empty())
    if (DashboardPersistence* persistence = session.persistence()) persistence->pushDataToDBForChannelType(type);
  if (type == "EnableDisable") {
    if (hooks.keepAlive && hooks.keepAlive(request["Profile"].toString())) enable(session, request, hooks);
    else disable(session, request, hooks);
  } else if (type == "Settings" && hooks.settingsChangedForUser) {
    hooks.settingsChangedForUser(request["UserName"].toString());
  }
}

}  // namespace remote
