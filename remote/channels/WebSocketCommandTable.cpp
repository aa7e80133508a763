// The websocket flow's command table: each decoded message is routed by its "channeltype" to
// its handler and answered, when an answer is due, with {"bid", "channeltype", "content"}.
// Answers say what happened: a log delete or an error report that did not happen is "failed".

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/channels/WebSocketChannel.h"

namespace remote {

namespace text = platform::text;
using platform::Value;

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

}  // namespace

void WebSocketChannel::dispatchMessage(const Value& message) {
  if (!message.isDictionary()) return;
  const std::string type = message["channeltype"].toString();
  const Value& content = message["content"];
  const std::string bid = message["bid"].toString();
  auto answer = [&](const Value& c) { reply(bid, type, c); };

  if (type == "heartbeat") return;
  // The server's own frames keep the socket; a dashboard command waits until enabled again.
  const bool serverFrame = type == "timeout" || type == "list" || type == "connected" || type == "closed";
  if (!serverFrame && refusedWhileDisabled()) return;
  if (type == "timeout") {
    pingAndGroupRefresh(content);
  } else if (type == "list" || type == "connected" || type == "closed") {
    browserCount(type, content);
  } else if (type == "backupset" || type == "settings" || type == "scheduler" || type == "startstop" ||
             type == "archivecleanup") {
    parseData(content, type);
  } else if (type == "info" || type == "treeview") {
    if (std::optional<Value> result = parseWebSockData(content, type)) {
      const bool empty = (result->isString() && result->asString().empty()) ||
                         ((result->isArray() || result->isDictionary()) && result->size() == 0);
      if (!empty) answer(*result);
    }
    if (type == "info" && content["firstcall"].toInt() == 1) pushDataForChannel("defaultbackupset", std::nullopt);
  } else if (type == "progress" || type == "backup") {
    parseProgressChannelData(content, bid);
  } else if (getChannelTypeFor(type)) {
    if (std::optional<Value> record = getDataForChannel(type)) reply(bid, *getChannelTypeFor(type), *record);
  } else if (type == "errorreport") {
    if (!isForThisSession(content)) return;
    sendErrorReportClient(content, bid);
  } else if (type == "logdelete") {
    if (!isForThisSession(content)) return;
    answer(Value(deleteLog(content["filename"].toString(), content["operation"].toString()) ? "success" : "failed"));
  } else if (type == "logdetail") {
    if (!isForThisSession(content)) return;
    answer(sendLogDetailsOfFile(content["filename"].toString(), content["operation"].toString()));
  } else if (type == "getpath") {
    answer(getRemoteDestinationPath());
  } else if (type == "setpath") {
    if (!isForThisSession(content)) return;
    // A refused folder is answered as refused; a stored one gets no answer.
    if (!setRestoreLocation(content["path"].toString())) answer(Value("refused"));
  } else if (type == "restore" || type == "localrestore") {
    if (!content.isDictionary() || !isForThisSession(content)) return;
    const bool started =
        type == "restore" ? startOnlineRestoreWithInfo(content, Value()) : startLocalRestoreWithInfo(content, Value());
    if (!started) answer(Value("refused"));
  } else if (type == "bkplocsize") {
    answer(Value(localDriveUsedSpace()));
  } else if (type == "setdrive") {
    if (!isForThisSession(content)) return;
    if (!setLocalBackupDrive(content["drive"].toString())) answer(Value("refused"));
  } else if (type == "restorestop") {
    if (!isForThisSession(content)) return;
    stopOperationForProgressType(content["prgtype"].toInt());
  } else if (type == "localbackupset" || type == "defaultbackupset") {
    parseBackupSetData(content, type);
  } else if (type == "adopt" || type == "adoption") {
    parseAdoptdata(content);
  } else if (type == "update_groups") {
    const std::vector<std::string> users = text::split(content["users"].toString(), ",");
    if (std::find(users.begin(), users.end(), userName()) != users.end()) {
      std::set<std::string> groups;
      for (const std::string& g : text::split(content["newGroups"].toString(), ","))
        if (!g.empty()) groups.insert(g);
      setGroupNames(std::move(groups));
    }
  } else if (type == "rename_group") {
    std::set<std::string> groups = groupNames();
    if (groups.erase(content["groupname"].toString()) > 0) {
      groups.insert(content["groupnewname"].toString());
      setGroupNames(std::move(groups));
    }
  } else if (type == "delete_group") {
    std::set<std::string> groups = groupNames();
    groups.erase(content["deleted_group"].toString());
    setGroupNames(std::move(groups));
  } else if (type == "deletecomputer") {
    parseDeleteComputerData(content);
  }
}

void WebSocketChannel::pingAndGroupRefresh(const Value& content) {
  const std::string given = content.toString();
  if (given.empty()) return;
  const double n = content.toReal();
  pingMs_ = static_cast<long long>((n > 2 ? n - 2 : 3) * 1000);
  remoteTrace(text::format("(memory calls) Ping interval recieved from server:%@ :for   User: %@ Profile: %@",
                           {std::to_string(n > 2 ? n - 2 : 3), userName(), profileName()}));
  getGroupNameForUser();
}

void WebSocketChannel::browserCount(const std::string& type, const Value& content) {
  if (!content.isArray()) return;
  for (const Value& entry : content.asArray()) {
    if (entry["gid"].toString() != "gid_web") continue;
    if (type == "closed") {
      long long now = browsers_.load();
      if (now > 0) browsers_ = now - 1;
      remoteTrace(text::format("Browser disconnected count :%@ for User: %@ Profile: %@",
                               {std::to_string(browsers_.load()), userName(), profileName()}));
    } else {
      ++browsers_;
      remoteTrace(text::format(type == "list" ? "Browser connected with list chanel count :%@ for User: %@ Profile: %@"
                                              : "Browser connected with connected chanel coount: %@  for User: %@ Profile: %@",
                               {std::to_string(browsers_.load()), userName(), profileName()}));
    }
  }
}

std::optional<std::string> WebSocketChannel::getChannelTypeFor(const std::string& pull) {
  if (pull == "getsettings") return "settings";
  if (pull == "getlog") return "log";
  if (pull == "getdefaultbkpset") return "defaultbackupset";
  if (pull == "getlocalbkpset") return "localbackupset";
  if (pull == "getscheduler") return "scheduler";
  if (pull == "getarchivecleanup") return "archivecleanup";
  return std::nullopt;
}

std::optional<Value> WebSocketChannel::getDataForChannel(const std::string& pull) {
  ChannelSession* session = connectedChannelDelegates();
  if (!session || !getChannelTypeFor(pull)) return std::nullopt;
  return session->dashboardRecord(pull);
}

void WebSocketChannel::pushDataForChannel(const std::string& channel, const std::optional<Value>& content) {
  if (channel == "progress" && browsers_.load() < 1) {
    remoteTrace("Push progress failed as connected browsers not found");
    return;
  }
  static const std::map<std::string, std::string> pulls = {
      {"defaultbackupset", "getdefaultbkpset"}, {"localbackupset", "getlocalbkpset"}, {"settings", "getsettings"},
      {"scheduler", "getscheduler"},           {"log", "getlog"},                    {"archivecleanup", "getarchivecleanup"}};
  std::optional<Value> record = content;
  if (!record) {
    if (auto it = pulls.find(channel); it != pulls.end()) record = getDataForChannel(it->second);
  }
  if (!record) return;
  reply("dummy", channel, *record);
}

void WebSocketChannel::updatePropagationDataToPersistantStorageForChannelType(const std::string& type) {
  static const std::map<std::string, std::string> records = {{"settings", "Settings"},
                                                             {"scheduler", "Scheduler"},
                                                             {"defaultbackupset", "OnlineBackupSet"},
                                                             {"localbackupset", "LocalBackupSet"},
                                                             {"archivecleanup", "archivecleanup"}};
  ChannelSession* session = connectedChannelDelegates();
  if (auto it = records.find(type); session && it != records.end()) session->pushDataToDBForChannelType(it->second);
}

// The session checks the record names it and runs the deletion off this channel's thread.
void WebSocketChannel::parseDeleteComputerData(const Value& content) {
  if (ChannelSession* session = connectedChannelDelegates())
    session->parseDeleteComputerData(content.isArray() && !content.asArray().empty() ? content.asArray().front() : content);
}
void WebSocketChannel::getGroupNameForUser() {
  if (ChannelSession* session = connectedChannelDelegates()) session->refreshGroupNames();
}

}  // namespace remote
