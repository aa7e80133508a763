// The websocket flow of a session: its channel's stop, the machine's registration and status in
// the dashboard database, the queued records' tables and the unasked pushes.
#include <filesystem>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "foundation/http/urlEncode.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/channels/DBReadWriteWebSocketConnection.h"
#include "remote/dashboard/DashboardPulls.h"
#include "remote/channels/WebSocketChannel.h"

namespace remote {

namespace {

namespace text = platform::text;
using platform::Value;
void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

// A database answer for a trace: every "st" member (a server-time token) left out.
void withoutTokens(Value& v, int depth = 0) {
  if (depth > 32) return;
  if (platform::Dictionary* d = v.dictionaryPtr()) {
    d->erase("st");
    for (auto& [key, member] : *d) withoutTokens(member, depth + 1);
  } else if (platform::Array* a = v.arrayPtr()) {
    for (Value& e : *a) withoutTokens(e, depth + 1);
  }
}
std::string traceText(Value v) {
  withoutTokens(v);
  return platform::json::serialize(v);
}

// A queued record's table and "content"; none for a type the database does not keep.
std::optional<std::pair<std::string, Value>> databaseTableOf(const DashboardRecord& record, const std::string& profile) {
  const std::string& type = record.type;
  if (type == "OnlineBackupSetSizeDetails" || type == "LocalBackupSetSizeDetails") {
    const std::string set = (type == "OnlineBackupSetSizeDetails" ? "Default BackupSet_" : "LocalBackupSet_") + profile;
    const std::string data = record.data.isString() ? record.data.asString() : platform::json::serialize(record.data);
    return std::make_pair(std::string("backupset"),
                          Value::array({Value::dictionary({{"bkpsetname", set}, {"bkpcontent", data}})}));
  }
  if (type == "Settings") return std::make_pair(std::string("settings"), record.data);
  if (type == "Scheduler") return std::make_pair(std::string("scheduler"), record.data);
  if (type == "ArchiveCleanup") return std::make_pair(std::string("config"), record.data);
  if (type == "Log")
    return std::make_pair(std::string("logs"), Value::dictionary({{"logdata", platform::json::serialize(record.data)}}));
  return std::nullopt;
}

}  // namespace

std::shared_ptr<WebSocketChannel> ConnectedChannels::webSocketChannel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return webSocketChannel_;
}

void ConnectedChannels::stopWebsocketChannel() {
  remoteTrace(text::format("Stop Websocket channel for  User: %@ Profile: %@", {userName(), profileName()}));
  if (std::shared_ptr<WebSocketChannel> channel = webSocketChannel()) {
    remoteTrace(text::format("Stopping websocket channel for user %@ profile %@\n", {userName(), profileName()}));
    channel->setStopOperation(true);
  }
}

std::string ConnectedChannels::fetchWebSocketURLForDBReadWrite() const {
  return databaseWebSocketURL(serverIP(), portNo(), userName(), parentName());
}

Value ConnectedChannels::databaseIdentity() const {
  return Value::dictionary({{"cname", HVUtility::modifyHalvernUserName(userName())},
                            {"aname", HVUtility::modifyHalvernUserName(getAname())},
                            {"pname", profileName()},
                            {"mid", macID()}});
}

std::optional<Value> ConnectedChannels::databaseInsert(const Value& record, const std::string& table, bool* refused) {
  if (env_.useDatabaseWebSocket)
    return writeToDB(*this, fetchWebSocketURLForDBReadWrite(), record, table, env_.database, refused);
  return synchronousRestCall(*this, restURL(serverIP(), portNo(), "push"),
                             restRequestBody(record, table, "insert", std::nullopt, getAname()), env_.database, refused);
}

std::optional<Value> ConnectedChannels::databaseRead(const Value& request, const std::string& table) {
  if (env_.useDatabaseWebSocket) return readFromDB(*this, fetchWebSocketURLForDBReadWrite(), request, table, env_.database);
  return synchronousRestCall(*this, restURL(serverIP(), portNo(), "sub"),
                             restRequestBody(request, table, "read", request["operation"].toString(), getAname()),
                             env_.database);
}

std::string ConnectedChannels::createWebsockURL(const Value& details) const {
  auto urlB64 = [](const std::string& t) {
    std::string out = HVUtility::getBase64EncodedStringFromString(t);
    for (std::size_t at = out.find('/'); at != std::string::npos; at = out.find('/', at + 12)) out.replace(at, 1, "E8BE070AD808");
    return out;
  };
  const std::string user = userName(), parent = parentName();
  const bool sub = !parent.empty() && parent != user;
  const std::string account = sub ? urlB64(parent) + "/" + urlB64(user) : urlB64(user);
  const std::string url = "wss://" + serverIP() + ":" + portNo() + "/ws/qarnnotify/" + account + "/" +
                          urlB64(details["uid"].toString()) + "_" + details["Profile"].toString() + "/";
  remoteTrace(text::format("Adopt URL:%@", {urlEncode::encodePerRequirement(url)}));
  return url;
}

bool ConnectedChannels::pushDeviceInfoViaWebsocketOnMachineAdopt(const Value& details) {
  const std::string did = "7g3x" + details["device_id"].toString() + "3y6p";
  for (int attempt = 0; attempt <= 2; ++attempt) {
    if (attempt > 0 && waitUnlessStopped(env_.database.retryPause)) return false;
    remoteTrace(text::format("Pushing Device info Via Websockeyt:%@ \nAdopted By \t\t\tUser: %@ Profile: %@",
                             {platform::json::serialize(details), userName(), profileName()}));
    const std::string st = serverTime();
    if (st.empty()) return false;
    DBReadWriteWebSocketConnection connection;
    connection.setOperationType(DBReadWriteWebSocketConnection::kAdopt);
    connection.setContent(Value::dictionary({{"did", did}, {"dtime", details["dtime"]}}));
    connection.setTimeLimit(env_.database.requestLimit);
    connection.setCancelCheck([this] { return stopOperation(); });
    const Value header = Value::dictionary({{"deviceID", details["uid"].toString()},
                                            {"cname", userName()},
                                            {"pname", details["Profile"].toString()},
                                            {"aname", parentName()}});
    DBRequestError error;
    if (connection.sendSynchronousRequest(createWebsockURL(details), st, header, &error)) {
      remoteTrace(text::format("Pushed device info: \t\t User: %@ Profile: %@ deviceID: %@ machineID: %@  adoptTime:%@",
                               {userName(), details["Profile"].toString(), did, details["uid"].toString(),
                                details["dtime"].toString()}));
      return true;
    }
    remoteTrace(text::format("Error  while Pushing device info: \t\t User: %@ Profile: %@ deviceID: %@ machineID: %@  "
                             "adoptTime:%@ error:%@",
                             {userName(), details["Profile"].toString(), did, details["uid"].toString(),
                              details["dtime"].toString(), std::to_string(error.code)}));
  }
  return false;
}

bool ConnectedChannels::pullAllSettingsOnBucketAdoptionForProfileFromDB(const std::string& adoptedProfile,
                                                                        const std::string& adoptedMachine) {
  remoteTrace(text::format("Pull AllSettingsOnBucketAdoption started for User:%@  : Profile  %@", {userName(), adoptedProfile}));
  Value request = databaseIdentity();
  request["mid"] = adoptedMachine;
  request["pname"] = adoptedProfile;
  request["operation"] = "custom";
  const std::optional<Value> answer = databaseRead(request, "all");
  remoteTrace(text::format("Pulled AllSettingsOnBucketAdoption for User:%@  : Profile  %@ data:%@",
                           {userName(), adoptedProfile, answer ? traceText(*answer) : "(null)"}));
  if (!answer) return false;
  const Value& content = (*answer)["content"];
  if (content.isArray()) {
    const std::string output = content.at(0)["output"].toString();
    if (output == "db record not found" || output == "websock database open error" ||
        output == "websock database open error - db records not found")
      remoteTrace(text::format("DB record not found for pullAllSettings On device Adoption from DB  User:%@  : Profile  %@ output %@",
                               {userName(), adoptedProfile, output}));
    return false;
  }
  if (!content.isDictionary() || content.size() == 0) return false;
  std::function<void(const std::string&, const Value&)> apply = env_.applyAdoptedRecord;
  if (!apply) {
    std::shared_ptr<WebSocketChannel> channel = webSocketChannel();
    if (!channel) return false;
    apply = [channel](const std::string& type, const Value& record) {
      if (type == "defaultbackupset" || type == "localbackupset") {
        // The adopted set merges into this profile's set; what would leave its home and volumes is refused.
        const std::string setType = type == "defaultbackupset" ? "OnlineBackupSet" : "LocalBackupSet";
        channel->parseBackupSetData(channel->appendToExistingBackupset(record, setType, type), type);
      } else if (type == "settings") {
        // This machine's exclusions stay unless the adopted computer names the same entry.
        Value settings = record;
        if (settings.contains("lst_partexclude"))
          settings["lst_partexclude"] = channel->mergeCurrentPartialExcludePathsWithPropagatedPaths(settings["lst_partexclude"]);
        if (settings.contains("lst_fullexclude")) {
          const std::vector<std::string> full =
              channel->mergeFullExcludePaths(text::split(settings["lst_fullexclude"].toString(), "\r\n"));
          settings["lst_fullexclude"] = text::join(full, "\r\n");
        }
        channel->parseData(settings, type);
      } else {
        channel->parseData(record, type);
      }
    };
  }
  const std::string profile = profileName();
  for (const Value& r : content["backupset"].asArray()) {
    const std::string name = r["bkpsetname"].toString();
    // Only this profile's two sets exist here; another set name has nowhere to go.
    const char* type = name.find("Default BackupSet_") != std::string::npos ? "defaultbackupset"
                       : name.find("LocalBackupSet_") != std::string::npos ? "localbackupset"
                                                                          : nullptr;
    if (type) apply(type, r["bkpcontent"]);
  }
  if (content["settings"].size() > 0) {
    Value settings = content["settings"].at(0);
    settings.erase("txt_mpc");  // the other computer's name
    apply("settings", settings);
  }
  for (const Value& r : content["scheduler"].asArray()) {
    Value schedule = r;
    schedule.erase("desknoti_mac");
    schedule.erase("missch_mac");
    const std::string set = schedule["bksetname"].toString();
    schedule["bksetname"] = set.substr(0, set.find('_')) + "_" + profile;
    apply("scheduler", schedule);
  }
  for (const Value& r : content["config"].asArray()) apply("archivecleanup", r);
  return true;
}

std::string ConnectedChannels::applicationNameForDashboard() const {
  if (HVLocalizedString("ApplicationName") == "Nubero") return {};
  std::string name = HVLocalizedString("ApplicationFullName");
  std::erase(name, ' ');
  return name + "forMac";
}

void ConnectedChannels::registerMacUsingWebSocketConnection(std::optional<Value> record) {
  const std::string appname = applicationNameForDashboard();
  remoteTrace(text::format("Register MAC with Appname: %@", {appname}));
  if (!record) {
    Value r = databaseIdentity();
    r["ver"] = "qarn006";
    r["hname"] = machineName();
    r["nname"] = mpcName();
    r["os"] = "mac";
    r["ct"] = "0";
    for (const char* empty : {"alert", "la", "sf", "dk", "blc"}) r[empty] = "";
    r["status"] = "1";
    r["AddField4"] = "0";
    r["appname"] = appname;
    record = std::move(r);
  }
  if (env_.useDatabaseWebSocket && !record->contains("appver")) {
    const std::optional<platform::Value> info = platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist");
    const std::string version = info ? (*info)["CFBundleVersion"].toString() : std::string();
    const std::string released = info ? (*info)["ReleaseDate"].toString() : std::string();
    (*record)["appver"] = version + "_" + released;
    (*record)["lip"] = HVUtility::getIPAddress();
    (*record)["hip"] = "";
    (*record)["AddField4"] = "0";
    (*record)["dedup"] = HVUtility::isRealDedupUser(userName(), profileName()) ? "yes" : "no";
    (*record)["appname"] = appname;
  }
  registrationUnanswered_ = !databaseInsert(*record, "userinformation");
  // A session stopped meanwhile (a deletion of this computer among others) did not register: the
  // deletion's record stays.
  if (!stop_.load()) HVUtility::removeMachineDeleteEntryForUser(userName(), profileName());
  getAccountStatusUsingWebSocketConnection();
}

void ConnectedChannels::registerAgainIfUnregistered() {
  if (!registrationUnanswered_.load() || shouldFollowPollingFlow() || stopOperation() || disableState()) return;
  remoteTrace(text::format("Registering again before the websocket reconnects for user %@ profile %@",
                           {userName(), profileName()}));
  registerMacUsingWebSocketConnection();
}

std::optional<Value> ConnectedChannels::getAccountStatusUsingWebSocketConnection() {
  Value request = databaseIdentity();
  request["operation"] = "pkey";
  std::optional<Value> answer = databaseRead(request, "userinformation");
  remoteTrace(text::format("read from userinformation table %@", {answer ? traceText(*answer) : "(null)"}));
  return answer;
}

SendOutcome ConnectedChannels::sendRecordToDatabase(const DashboardRecord& record) {
  const auto table = databaseTableOf(record, profileName());
  if (!table) return SendOutcome::NotThisFlow;
  if (record.type == "OnlineBackupSetSizeDetails")
    remoteTrace(text::format("Updating DB with Online backupset Changes for  user %@ profile %@\n", {userName(), profileName()}));
  // A disabled profile sends the dashboard nothing: the record waits for the enable.
  if (serverTime().empty() || stopOperation() || disableState()) return SendOutcome::Failed;
  Value request = databaseIdentity();
  request["content"] = table->second;
  // Kept until the database answers: a record that did not arrive is sent again, in order; one
  // the database refused for what it holds is not.
  bool refused = false;
  if (databaseInsert(request, table->first, &refused)) return SendOutcome::Sent;
  return refused ? SendOutcome::Refused : SendOutcome::Failed;
}

std::string ConnectedChannels::getAccountStatusOfProfile(const std::string& aliveTime) const {
  return accountStatusOfProfile(userName(), profileName(), aliveTime);
}

std::string accountStatusOfProfile(const std::string& user, const std::string& profile, const std::string& aliveTime) {
  NBSupportFileManager files;
  files.setNuberoUserName(user);
  files.setProfileName(profile);
  std::error_code ec;
  const bool marker = !files.homeFolder().empty() &&
                      std::filesystem::exists(text::format(HVLocalizedString("KeepAlive"), {files.homeFolder()}), ec);
  const bool blocked = UserDS::userDsObject().profileBlockStatus().count(profile) > 0;
  return aliveTime + (marker ? (blocked ? "_2" : "_0") : (blocked ? "_3" : "_1"));
}

void ConnectedChannels::updateBackupStatusInDashboard(const std::string& status, int progressCode, bool lastActivity) {
  if (disableState()) {
    remoteTrace(text::format("Backup status not sent: remote management is off for User:%@  : Profile  %@",
                             {userName(), profileName()}));
    return;
  }
  remoteTrace(text::format("Update backup status in Admin Dashboard for User:%@  : Profile  %@",
                           {HVUtility::modifyHalvernUserName(userName()), profileName()}));
  std::int64_t alive = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alive = clockSeconds_;
  }
  const std::string aliveTime = std::to_string(alive);
  const std::string alerts = env_.alertsForProfile ? env_.alertsForProfile(userName(), profileName()) : std::string();
  Value record = databaseIdentity();
  record["ver"] = "qarn006";
  record["hname"] = machineName();
  record["nname"] = mpcName();
  record["os"] = "mac";
  record["ct"] = "0";
  record["at"] = getAccountStatusOfProfile(aliveTime);
  record["lbs"] = status;
  record["st"] = serverTime();
  record["alert"] = alerts.empty() ? std::string(" ") : alerts;
  if (lastActivity) record["la"] = aliveTime;
  const std::optional<Value> answer = databaseInsert(record, "userinformation");
  if (answer) {
    if (progressCode == 1001) remoteTrace(text::format("SuccessFully updated last backup status for user : %@", {userName()}));
    return;
  }
  if (progressCode == 1) return;
  if (progressCode == 1001) {
    remoteTrace(text::format("error while updating last backup for user : %@", {userName()}));
    return;
  }
  platform::fileio::atomicWrite(text::format(HVLocalizedString("LastBackupStatus"), {userName()}), status, 0600);
  remoteTrace("Could not update Interactive backup status for remote manage");
}

void ConnectedChannels::updateLastBackupStatusInDashboard() {
  const std::optional<std::string> status =
      platform::fileio::readFile(text::format(HVLocalizedString("LastBackupStatus"), {userName()}));
  if (status) updateBackupStatusInDashboard(*status, 1001, false);
}

void ConnectedChannels::pushDataForChannel(const std::string& channel, const std::optional<Value>& content) {
  std::shared_ptr<WebSocketChannel> socket = webSocketChannel();
  if (!socket) return;
  if (channel == "progress" && socket->connectedBrowsersCount() < 1) {
    remoteTrace("Push progress failed as connected browsers not found");
    return;
  }
  std::optional<Value> record;
  const std::shared_ptr<DashboardRecordSource>& source = env_.dashboardRecords;
  const std::string user = userName(), profile = profileName();
  if (source) {
    if (channel == "defaultbackupset") record = source->backupSetSizeDetails("OnlineBackupSet", profile, user);
    else if (channel == "localbackupset") record = source->backupSetSizeDetails("LocalBackupSet", profile, user);
    else if (channel == "settings") record = source->settings(profile, user, false);
    else if (channel == "scheduler") record = source->scheduler(profile, user, "online", false);
    else if (channel == "archivecleanup") record = source->periodicCleanup(profile, user, false);
  }
  if (channel == "log") {
    const std::optional<Value> items = source ? source->logItems(user, false) : std::nullopt;
    record = items && items->isArray() ? *items : Value::array();
  }
  const std::optional<Value>& sent = content ? content : record;
  if (!sent) return;
  const Value frame = Value::dictionary({{"bid", "dummy"}, {"channeltype", channel}, {"content", *sent}});
  sendStringThroughWebSocket(HVUtility::getBase64EncodedStringFromString(platform::json::serialize(frame)));
}

}  // namespace remote
