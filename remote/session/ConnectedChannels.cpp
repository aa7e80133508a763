#include "remote/session/ConnectedChannels.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/urlEncode.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "platform/Dispatch.h"
#include "platform/HostPaths.h"
#include "remote/dashboard/DashboardAlerts.h"
#include "remote/dashboard/DashboardLogListing.h"
#include "remote/dashboard/DashboardPulls.h"
#include "remote/dashboard/ErrorReport.h"
#include "remote/session/GroupNames.h"
#include "foundation/settings/DeploymentSettings.h"
#include "remote/session/PollPause.h"
#include "remote/dashboard/RemoteDashboardLogs.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "remote/channels/ProgressChannel.h"
#include "remote/channels/RequestPollChannel.h"
#include "remote/channels/WebSocketChannel.h"

namespace remote {

namespace {

using namespace std::chrono_literals;
namespace text = platform::text;

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

std::int64_t secondsOfToken(const std::string& scrambled) {
  const std::string plain = urlEncode::decrtyptServerTime(scrambled);
  if (plain.empty() || plain.size() > 18 || plain.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoll(plain);
}

}  // namespace

ConnectedChannels::ConnectedChannels(Environment env) : env_(std::move(env)) {
  transport_ = env_.transport ? env_.transport : std::make_shared<HttpsChannelTransport>(&cancel_);
  DashboardBrowsers::Hooks hooks;
  hooks.initializePersistence = [this] {
    if (persistence_) persistence_->initializePersistence();
  };
  hooks.watchLogsAndFlush = [this] {
    if (!persistence_) return;
    persistence_->watchForLogChangesInPastHour();
    persistence_->updatePersistentStorage();
  };
  hooks.startPropagationChannel = [this](const std::string& browserId) {
    if (env_.startPropagationChannel) env_.startPropagationChannel(userName(), profileName(), browserId);
  };
  hooks.stopAllOperationOnMachineAdopt = [this](const std::string& user, const std::string& deviceId) {
    if (env_.stopAllOperationOnMachineAdopt) env_.stopAllOperationOnMachineAdopt(user, deviceId);
  };
  hooks.startOperationChannels = [this](const std::string& browserId) { startOperatonChannels(browserId); };
  hooks.afterGoodRead = [this] {
    if (persistence_ && persistence_->queue().size() > 0) persistence_->updatePersistentStorage();
  };
  browsers_ = std::make_unique<DashboardBrowsers>(
      *this, std::move(hooks), DashboardBrowsers::Timing{env_.browserInterval, std::min<std::chrono::milliseconds>(env_.backoffCap, std::chrono::seconds(120)),
                                env_.backoffCap});
}

ConnectedChannels::~ConnectedChannels() { stop(); }

void ConnectedChannels::setParams(const platform::Value& params) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    macID_ = HVUtility::machineIDForRemoteMange().value_or("");
    machineName_ = HVUtility::machineName();
    userName_ = params["userName"].toString();
    profileName_ = params["profileName"].toString();
    channelParams_ = params;
    portNo_ = env_.portNo;
    passwd_ = params["passwd"].toString();
    parentName_ = params["parentName"].toString();
    if (params.contains("remote_manage_server_https")) {
      serverIP_ = params["remote_manage_server_https"].toString();
      httpsServerDomainName_ = serverIP_;
    } else if (params.contains("remotemanageServer")) {
      serverIP_ = params["remotemanageServer"].toString();
    }
  }
  mpc_ = mpcName();
  started_ = false;
  if (!persistence_) {
    // Kept in a root-owned folder per user, one journal per profile; names that are not one
    // plain path component keep their records in memory only.
    auto plain = [](const std::string& n) { return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos; };
    const std::string journal = plain(userName()) && plain(profileName())
                                    ? text::format(HVLocalizedString("RemoteDashboardQueuePath"), {userName(), profileName()})
                                    : std::string();
    NBSupportFileManager files;
    files.setNuberoUserName(userName());
    files.setProfileName(profileName());
    const std::string logs = files.pathForApplicationFile(42);
    persistence_ = std::make_unique<DashboardPersistence>(*this, env_.dashboardRecords, journal,
                                                          logs.empty() ? std::string() : logs + "/LOGXML");
    persistence_->setLogListing([this](const std::string& user, bool) -> std::optional<platform::Value> {
      return fetchLogsAndSendForUser(user);
    });
    persistence_->setWebSocketSender([this](const DashboardRecord& r) { return sendRecordToDatabase(r); });
  }
  polling_ = HVUtility::shouldFollowPollingFlowForUser(userName(), profileName());
  disable_ = params["disableState"].toBool();
  // A reset keeps the replaced session's group names until the server names them again.
  for (const platform::Value& g : params["currentgroups"].asArray())
    if (g.isString() && !g.asString().empty()) initialGroups_.insert(g.asString());
  if (params.contains("remote_manage_server_https"))
    remoteTrace(text::format("Connected Channel started with new HTTPS flow with https  %@ for user %@ profile %@",
                             {serverIP(), userName(), profileName()}));
  else
    remoteTrace(text::format("Connected Channel(http fall back flow) started with old HTTP flow with http  %@ for user "
                             "%@ profile %@",
                             {serverIP(), userName(), profileName()}));
  reachable_ = true;
  awake_ = true;
  remoteTrace("Entered into setparams");

  if (!params.contains("RemoteServerTime")) {
    remoteTrace(text::format("Remote access not started as ST not available. \t\t\tUser: %@ Profile: %@",
                             {userName(), profileName()}));
    started_ = false;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clockSeconds_ = secondsOfToken(params["RemoteServerTime"].toString());
    hasClock_ = clockSeconds_ != 0;
    clockThread_ = std::thread([this] { runClock(); });
  }
  observing_ = true;
  if (polling_) {
    startRemoteAccess();
    return;
  }
  if (disableState()) {
    remoteTrace(text::format("Remote access not started as disable state is YES \t\t\tUser: %@ Profile: %@",
                             {userName(), profileName()}));
    return;
  }
  if (env_.isNetworkRechable && !env_.isNetworkRechable()) {
    remoteTrace(text::format("NO internet available \t\t\tUser: %@ Profile: %@", {userName(), profileName()}));
    return;
  }
  started_ = true;
  {
    // The registration, the last-status re-send and the adoption step wait on the dashboard
    // database. The dashboard takes the notify websocket of a registered machine only; the
    // adoption's records go through that channel, so it exists before the adoption step.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!databaseThread_.joinable())
      databaseThread_ = std::thread([this] {
        if (!stopOperation()) registerMacUsingWebSocketConnection();
        if (!stopOperation() && !disableState()) startWebsocketChannel();
        if (!stopOperation()) updateLastBackupStatusInDashboard();
        if (!stopOperation()) pushDeviceInfoAndPullAllSettingsOnBucketAdoption(*this);
      });
  }
  if (persistence_) persistence_->initializePersistence();
}

void ConnectedChannels::updateLogs(const platform::Value& info) {
  if (!observesNotices() || info["Type"].toString() != "BackupStatus" ||
      info["UserName"].toString() != userName() || info["ProfileName"].toString() != profileName())
    return;
  // The websocket flow's browsers get this profile's log record at once.
  if (!shouldFollowPollingFlow()) pushDataForChannel("log", fetchLogsAndSendForUser(userName(), profileName()));
  if (!persistence_) return;
  persistence_->addLogChangesToPersistentQueue();
  persistence_->updatePersistentStorage();
}

namespace {
loglisting::ProfileLogs logsOfProfile(const std::string& user, const std::string& profile) {
  NBSupportFileManager files;
  files.setNuberoUserName(user);
  files.setProfileName(profile);
  const std::string logs = files.pathForApplicationFile(42);
  return {profile, logs.empty() ? std::string() : logs + "/LOGXML"};
}
}  // namespace

platform::Value ConnectedChannels::fetchLogsAndSendForUser(const std::string& user) {
  std::vector<std::string> profiles =
      env_.profilesOfUser ? env_.profilesOfUser(user) : std::vector<std::string>{profileName()};
  std::vector<loglisting::ProfileLogs> sources;
  for (const std::string& p : profiles)
    if (text::isSafePathComponent(p)) sources.push_back(logsOfProfile(user, p));
  return loglisting::fetchLogsAndSend(sources, user, shouldFollowPollingFlow(), mpc_, platform::Date::now());
}

platform::Value ConnectedChannels::fetchLogsAndSendForUser(const std::string& user, const std::string& profile) {
  if (!text::isSafePathComponent(profile)) return shouldFollowPollingFlow() ? platform::Value() : platform::Value::array();
  return loglisting::fetchLogsAndSend({logsOfProfile(user, profile)}, user, shouldFollowPollingFlow(), mpc_,
                                      platform::Date::now());
}

void ConnectedChannels::logOperationStatus(const platform::Value& info) {
  if (shouldFollowPollingFlow()) return;
  if (disableState() && !stop_.load()) {
    remoteTrace(text::format("Status notice not reported: remote management is off for User: %@ Profile: %@",
                             {userName(), profileName()}));
    return;
  }
  if (!observesNotices()) return;
  if (!alerts::sessionTakesNotice(info, parentName(), userName(), profileName(), isNetworkReachability())) return;
  const std::string profile = info["ProfileName"].toString();
  if (!text::isSafePathComponent(profile)) return;
  const std::string home = platform::hostpaths::homeForUser(profile).value_or("");
  const bool lastActivity = alerts::logOperationStatus(info, home, urlEncode::decrtyptServerTime(serverTime()));
  // The record describes this session's own user and profile.
  updateBackupStatusInDashboard("", 1, lastActivity);
}

void ConnectedChannels::reregisterForAccountDashboard() {
  if (observesNotices()) registerMac();
}

void ConnectedChannels::startWebsocketChannel() {
  ChannelParams params;
  params.userName = userName();
  params.password = passwd_;
  params.profileName = profileName();
  params.serverIP = serverIP();
  params.portNo = portNo();
  params.machineID = macID();
  params.machineName = machineName();
  params.parentName = parentName();
  params.serverDomainName = httpsServerDomainName();
  auto channel = std::make_shared<WebSocketChannel>(params);
  channel->setConnectedChannelDelegates(this);
  channel->setReconnectDelay(env_.websocketReconnectDelay);
  channel->initializeDefaultArray();
  if (!initialGroups_.empty()) channel->setGroupNames(initialGroups_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    webSocketChannel_ = channel;
  }
  websockets_.addOperation(channel);
}

void ConnectedChannels::sendStringThroughWebSocket(const std::string& frame) {
  std::shared_ptr<WebSocketChannel> channel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    channel = webSocketChannel_;
  }
  if (channel) channel->sendString(frame);
}

void ConnectedChannels::startRemoteAccess() {
  started_ = true;
  remoteTrace(text::format("Connected Channels for remote web access start. \t\t\tUser: %@ Profile: %@",
                           {userName(), profileName()}));
  std::lock_guard<std::mutex> lock(mutex_);
  if (monitorThread_.joinable()) return;  // one monitor per session
  monitorThread_ = std::thread([this] {
    updateLastBackupStatusToServer();
    if (!disableState()) {
      registerMac();
      if (persistence_) persistence_->initializePersistence();
    }
    pushDeviceInfoAndPullAllSettingsOnBucketAdoption(*this);
    runBrowserMonitor();
  });
}

void ConnectedChannels::runClock() {
  while (!waitUnlessStopped(env_.clockTick)) tempServerTime();
}

void ConnectedChannels::tempServerTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  clockSeconds_ += 10;
}

std::string ConnectedChannels::serverTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!hasClock_) return {};
  return urlEncode::encryptServerTime(std::to_string(clockSeconds_));
}

bool ConnectedChannels::waitUnlessStopped(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return wake_.wait_for(lock, d, [this] { return stop_.load(); });
}

void ConnectedChannels::setStopOperation(bool stop) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = stop;
    if (stop) {
      cancel_ = true;
      observing_ = false;
    }
  }
  wake_.notify_all();
  // Flags only: a caller may hold the registry's lock, which a channel may be waiting for.
  if (stop)
    for (auto* queue : {&channels_, &websockets_})
      for (const auto& op : queue->operations()) op->setStopOperation(true);
}

void ConnectedChannels::stop() {
  setStopOperation(true);
  joinThreads();
}

void ConnectedChannels::joinThreads() {
  std::thread clock, monitor, alive, database, switches;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> reports;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clock.swap(clockThread_);
    monitor.swap(monitorThread_);
    alive.swap(aliveThread_);
    database.swap(databaseThread_);
    switches.swap(switchThread_);
    reports.swap(reportThreads_);
  }
  for (std::thread* t : {&clock, &monitor, &alive, &database, &switches})
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    else if (t->joinable()) t->detach();
  for (auto& report : reports) report.first.join();
  channels_.stopAll();
  websockets_.stopAll();
}

void ConnectedChannels::resetServerTime() {
  std::lock_guard<std::mutex> serial(resetMutex_);
  const std::string key = userName() + "_" + profileName();
  if (!shouldFollowPollingFlow()) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = resetTimerCallDetails_.find(key);
    if (it != resetTimerCallDetails_.end() && now - it->second <= 120s) {
      remoteTrace(text::format("ResetServer timecalled in  less than 120 seconds found for user %@ profile %@\n",
                               {userName_, profileName_}));
      return;
    }
    remoteTrace("ResetServer timecalled for more than 120 seconds");
    resetTimerCallDetails_[key] = now;
  }
  std::optional<std::string> body;
  if (!DomainResponseHandler::isValidResponse()) {
    remoteTrace("Proxy Failure:reset ST failed for Connected channel");
  } else if (!env_.webLoginBase.empty()) {
    URLRequest request(env_.webLoginBase + "/nubero/viewjsp/RemoteLogin.jsp");
    request.HTTPMethod = "POST";
    request.setValue(HVUtility::getUserAgent(), "User-Agent");
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    std::string password;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      password = NSStringHalvernExtension::decryptedString(passwd_);
    }
    request.HTTPBody = "uid=" + NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(userName()) +
                       "&pwd=" + NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(password);
    request.timeoutInterval = 100;
    request.maxResponseBytes = kTokenAnswerMaxBytes;  // a token and a few fields
    URLConnection connection(request);
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    body = connection.sendSynchronousRequest(request, &response, &error);
    if (error)
      remoteTrace(text::format("Error occurred while trying to reset ST after auth failed error : %@ User: %@ Profile: %@",
                               {std::to_string(error->code), userName(), profileName()}));
  }
  remoteTrace(text::format("Reset Server time called due to user Auth failed. RemoteLogin User: %@ Profile: %@",
                           {userName(), profileName()}));
  if (body && !body->empty()) {
    const std::optional<platform::Value> json = platform::json::parse(*body);
    // The token itself never goes to a trace.
    remoteTrace(text::format("Token recieved %@ User: %@ Profile: %@",
                             {json && (*json)["token"].isString() ? "(token)" : "(no token)", userName(), profileName()}));
    if (json && (*json)["token"].isString()) {
      const std::int64_t seconds = secondsOfToken((*json)["token"].asString());
      if (seconds != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        clockSeconds_ = seconds;
        hasClock_ = true;
        return;
      }
    } else if (!json) {
      remoteTrace(text::format("Error occurred while trying to reset ST after auth failed ENCODE ERROR : %@ User: %@ "
                               "Profile: %@",
                               {"not JSON", userName(), profileName()}));
    }
  }
  waitUnlessStopped(2s);
}

void ConnectedChannels::startMachineChannels() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (macActive_.exchange(true)) return;
  if (aliveThread_.joinable()) aliveThread_.join();  // a loop that ended after a clear
  aliveThread_ = std::thread([this] { runAliveLoop(); });
}

void ConnectedChannels::runAliveLoop() {
  FailureBackoff backoff(env_.aliveInterval, std::max(env_.aliveInterval, env_.backoffCap));
  std::chrono::milliseconds pause = env_.aliveInterval;
  while (macActive_ && !stopOperation()) {
    std::string st = serverTime();
    const std::string item = "<item alivetime=\"" + urlEncode::decrtyptServerTime(st) + "\"/>";
    const TransportResult r = transport().httpsCall(
        channelURL(serverIP(), portNo(), Endpoint::Push),
        forms::pushItem(channelnames::sysAlive(userName(), macID(), profileName()), item, st));
    if (r.error) {
      remoteTrace(text::format("Error (https)code : %ld  while writing server Time User: %@ Profile: %@ ",
                               {std::to_string(r.error->code), userName(), profileName()}));
      pause = backoff.next();
    } else {
      backoff.reset();
      pause = env_.aliveInterval;
    }
    if (waitUnlessStopped(pause)) break;
  }
}

void ConnectedChannels::runBrowserMonitor() { browsers_->monitor(); }

void ConnectedChannels::startOperatonChannels(const std::string& browserId) {
  stopProgressWeb("Backup", userName(), "1", browserId);
  stopProgressWeb("Restore", userName(), "3", browserId);
  remoteTrace(text::format("Start operation channels for browser: %@ User: %@ Profile: %@",
                           {browserId, userName(), profileName()}));
  ChannelParams params;
  params.userName = userName();
  params.profileName = profileName();
  params.serverIP = serverIP();
  params.portNo = portNo();
  params.machineID = macID();
  params.machineName = machineName();
  params.browserID = browserId;
  params.serverDomainName = httpsServerDomainName();
  const PollTiming timing{env_.pollInterval, std::chrono::seconds(30), std::chrono::seconds(1), env_.backoffCap};
  auto websock = std::make_shared<WebSockChannel>(params, timing);
  websock->setConnectedChannelDelegates(this);
  websock->initializeDefaultArray();
  channels_.addOperation(websock);
  auto request = std::make_shared<RequestChannel>(params, timing);
  request->setConnectedChannelDelegates(this);
  channels_.addOperation(request);
  auto progress = std::make_shared<ProgressChannel>(params);
  progress->setConnectedChannelDelegates(this);
  channels_.addOperation(progress);
  stopProgressWeb("Backup", userName(), "1", browserId);
  stopProgressWeb("Restore", userName(), "3", browserId);
}

void ConnectedChannels::removeAllBrowsers() { browsers_->removeAllBrowsers(); }

std::vector<std::string> ConnectedChannels::connectedBrowsersList() const { return browsers_->connectedBrowsersList(); }

void ConnectedChannels::registerMac() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    machineName_ = HVUtility::machineName();
  }
  remoteTrace(text::format("Registering MacID: %@ User: %@ Profile: %@ machinename %@",
                           {macID(), userName(), profileName(), machineName()}));
  std::string nname;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nname = mpc_;
  }
  const TransportResult r =
      transport().httpsCall(channelURL(serverIP(), portNo(), Endpoint::CdPush),
                            forms::registration(userName(), getAname(), profileName(), macID(), machineName(), nname,
                                                serverTime()));
  if (r.error)
    remoteTrace(text::format("Error (https)code : %ld  while registering User: %@ Profile: %@ ",
                             {std::to_string(r.error->code), userName(), profileName()}));
  if (!stop_.load()) HVUtility::removeMachineDeleteEntryForUser(userName(), profileName());
}

void ConnectedChannels::updateLastBackupStatusToServer() {
  if (!shouldFollowPollingFlow() || serverTime().empty() || disableState()) return;
  if (waitUnlessStopped(1s)) return;
  const std::string path = text::format(HVLocalizedString("LastBackupStatus"), {userName()});
  const std::optional<std::string> status = platform::fileio::readFile(path);
  if (!status) return;
  remoteTrace(text::format("Updating last backup status after network connection for user : %@", {userName()}));
  // The file goes only once the server took the status; a refused token is renewed first.
  bool taken = false;
  for (int attempt = 0; attempt < 2 && !taken; ++attempt) {
    const TransportResult r = transport().httpsCall(
        channelURL(serverIP(), portNo(), Endpoint::Push),
        forms::pushStatus(channelnames::bkpStatus(userName(), macID(), profileName()), *status, serverTime()));
    taken = r.reply && r.reply->is(ReplyType::Ok);
    if (!r.reply || !r.reply->is(ReplyType::AuthenticationFailed) || stopOperation()) break;
    resetServerTime();
  }
  if (!taken) {
    remoteTrace(text::format("error while updating last backup status after network connection for user : %@", {userName()}));
    return;
  }
  platform::fileio::removeFile(path);
  remoteTrace(text::format("SuccessFully updated last backup status after network connection for user : %@", {userName()}));
}

void ConnectedChannels::resendKeptLastBackupStatus(bool renewFirst) {
  if (!shouldFollowPollingFlow()) return;
  runOffTheQueue([this, renewFirst] {
    if (stop_.load()) return;
    if (renewFirst) resetServerTime();
    updateLastBackupStatusToServer();
  });
}

void ConnectedChannels::checkAccStatus() {
  remoteTrace(text::format("Check accstatus. \t\t\tUser: %@ Profile: %@", {userName(), profileName()}));
  const TransportResult r = transport().httpsCall(
      channelURL(serverIP(), portNo(), Endpoint::Sub),
      forms::subWithPs(channelnames::accStatus(userName(), macID(), profileName()), serverTime()));
  if (r.error)
    remoteTrace(text::format("Error code : %ld  while checking account User: %@ Profile: %@ ",
                             {std::to_string(r.error->code), userName(), profileName()}));
  if (!r.reply || !r.reply->is(ReplyType::File)) return;
  const std::string decoded = r.reply->decodedPayload();
  if (decoded.empty()) return;
  HVXMLParserController parser(decoded);
  parser.parseXML();
  if (parser.iTemArray().empty()) return;
  const platform::Value& item = parser.iTemArray().front();
  const platform::Value message = platform::Value::dictionary(
      {{"type", "RemoteManage"},
       {"data", platform::Value::dictionary({{"profile", profileName()},
                                             {"ChannelType", "StartStop"},
                                             {"disable", item["disable"].toString() == "1"},
                                             {"block", item["block"].toString() == "1"}})}});
  remoteTrace(text::format("Updating Accounting status. sending msg to monitor: %@ \t\t\t User: %@ Profile: %@",
                           {platform::json::serialize(message), userName(), profileName()}));
  if (env_.sendToMonitor) env_.sendToMonitor(message, 1, profileName());
}

void ConnectedChannels::stopProgressWeb(const std::string& operation, const std::string& user,
                                        const std::string& progressType, const std::string& browserId) {
  const std::string item = "<item desc=\"?fullstop\" fname=\"\" type=\"\" fsize=\"\" cumsize=\"\" totrfsize=\"\" "
                           "trfrate=\"\" totpers=\"\" telapse=\"\" tleft=\"\" bckstart=\"0\" opType=\"" +
                           text::xmlAttributeEscaped(operation) + "\" username=\"" + text::xmlAttributeEscaped(user) +
                           "\" prgtype=\"" + text::xmlAttributeEscaped(progressType) + "\" />";
  const TransportResult r = transport().httpsCall(
      channelURL(serverIP(), portNo(), Endpoint::Push),
      forms::pushItem(channelnames::progress(userName(), macID(), profileName(), browserId), item, serverTime()));
  if (r.error)
    remoteTrace(text::format("Error code : %ld  while stopping progress at remote User: %@ Profile: %@ ",
                             {std::to_string(r.error->code), userName(), profileName()}));
}

std::string ConnectedChannels::mpcName() const {
  const std::optional<platform::Value> state = platform::plist::readFile(HVLocalizedString("MultiplePCStateFilePath"));
  if (state) {
    const std::string name = (*state)[userName()]["MultipleMacFolderName"].toString();
    if (!name.empty()) return name;
  }
  return HVUtility::machineName();
}

std::string ConnectedChannels::getAname() const {
  const std::string parent = parentName();
  return parent.empty() ? userName() : parent;
}

platform::Value ConnectedChannels::enableDisableRecord(bool enable) const {
  platform::Value record = databaseIdentity();
  record["ver"] = "qarn006";
  record["hname"] = machineName();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record["nname"] = mpc_;
  }
  record["os"] = "mac";
  record["ct"] = "0";
  record["dk"] = enable ? "0" : "1";
  record["status"] = "1";
  for (const char* empty : {"alert", "blc", "la", "sf"}) record[empty] = "";
  return record;
}

void ConnectedChannels::enableRemoteManage(bool enable) {
  if (enable && disableState()) {
    disable_ = false;
    if (shouldFollowPollingFlow()) {
      registerMac();
    } else if (!env_.isNetworkRechable || env_.isNetworkRechable()) {
      // The dashboard learns of the enable before the websocket comes back.
      const platform::Value record = enableDisableRecord(true);
      runSwitch([this, record] {
        if (stop_.load() || disable_.load()) return;
        registerMacUsingWebSocketConnection(record);
        if (!stop_.load() && !disable_.load() && !webSocketChannel()) startWebsocketChannel();
      });
    }
    if (persistence_) persistence_->initializePersistence();
  } else if (!enable && !disableState()) {
    disable_ = true;
    if (shouldFollowPollingFlow()) {
      stoptMachineChannels();
      removeAllBrowsers();
    } else {
      // No command is answered from here on: the websocket goes, and the dashboard gets the
      // disabled registration.
      const platform::Value record = enableDisableRecord(false);
      runSwitch([this, record] {
        if (!stop_.load()) registerMacUsingWebSocketConnection(record);
      });
      stopWebsocketChannel();
      std::lock_guard<std::mutex> lock(mutex_);
      webSocketChannel_.reset();
    }
  }
}

void ConnectedChannels::settingsChanged() {
  if (disableState()) return;
  const std::string name = mpcName();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name == mpc_) return;
    mpc_ = name;
  }
  if (shouldFollowPollingFlow()) registerMac();
  else runOffTheQueue([this] {
    if (!stop_.load()) registerMacUsingWebSocketConnection();
  });
  if (env_.postNotification)
    env_.postNotification("logOperationStatus", platform::Value::dictionary({{"UserName", userName()},
                                                                             {"ProfileName", profileName()},
                                                                             {"Type", "LastActivity"}}));
}

void ConnectedChannels::resendLastBackupStatusInDashboard() {
  if (shouldFollowPollingFlow()) return;
  // A database request: never on the notifying thread.
  runOffTheQueue([this] {
    if (!stop_.load()) updateLastBackupStatusInDashboard();
  });
}

void ConnectedChannels::networkReachability(const platform::Value& info) {
  const bool reachable = info["Rechability"].toInt() == 1;
  for (const auto& op : channels_.operations()) op->networkReachability(info);
  if (!reachable) {
    reachable_ = false;
    return;
  }
  if (reachable_ && started_) return;
  reachable_ = true;
  if (!started_) {
    started_ = true;
    remoteTrace(text::format("Restarting remote acces on internet rechability. \t\t\tUser: %@ Profile: %@",
                             {userName(), profileName()}));
    if (env_.restartRemoteManage) env_.restartRemoteManage(userName(), profileName());
    return;
  }
  if (!stopOperation()) updateLastBackupStatusToServer();
  resendLastBackupStatusInDashboard();
}

void ConnectedChannels::receivedSleepWake(bool willSleep) {
  if (shouldFollowPollingFlow()) return;
  if (willSleep) {
    awake_ = false;
    setStopOperation(true);
    return;
  }
  if (awake_ && started_) return;
  awake_ = true;
  if (!started_) {
    started_ = true;
    remoteTrace(text::format("Resetting server time after Machine wake notification rechability. \t\t\tUser: %@ "
                             "Profile: %@",
                             {userName(), profileName()}));
    if (env_.restartRemoteManage) env_.restartRemoteManage(userName(), profileName());
    return;
  }
  resendLastBackupStatusInDashboard();
}

void ConnectedChannels::sendErrorReport(const platform::Value& request, const std::string& bid) {
  ErrorReport::Options options = ErrorReport::fromDeployment();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    options.secrets = {passwd_, NSStringHalvernExtension::decryptedString(passwd_)};
  }
  options.secrets.push_back(serverTime());
  platform::Value full = request.isDictionary() ? request : platform::Value::dictionary();
  full["userName"] = userName();
  full["profile"] = profileName();
  runOffTheQueue([this, options = std::move(options), full, bid] {
    ErrorReport report(options);
    const ErrorReport::Outcome outcome = report.send(full);
    const platform::Value frame = platform::Value::dictionary(
        {{"bid", bid}, {"channeltype", "errorreport"}, {"content", ErrorReport::outcomeText(outcome)}});
    if (!bid.empty() && !stop_.load()) sendStringThroughWebSocket(urlEncode::base64EncodeData(platform::json::serialize(frame)));
  });
}

void ConnectedChannels::runSwitch(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_.load()) return;
  switchJobs_.push_back(std::move(work));
  if (switchRunning_) return;
  switchRunning_ = true;
  if (switchThread_.joinable()) switchThread_.join();  // the last one ended: it cleared switchRunning_
  switchThread_ = std::thread([this] {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard<std::mutex> jobs(mutex_);
        if (switchJobs_.empty() || stop_.load()) {
          switchJobs_.clear();
          switchRunning_ = false;
          return;
        }
        job = std::move(switchJobs_.front());
        switchJobs_.pop_front();
      }
      job();
    }
  });
}

bool ConnectedChannels::runOffTheQueue(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = reportThreads_.begin(); it != reportThreads_.end();) {
    if (!it->second->load()) {
      ++it;
      continue;
    }
    it->first.join();
    it = reportThreads_.erase(it);
  }
  if (stop_.load() || reportThreads_.size() >= 4) {
    remoteTrace(text::format("Work not started: the session stops or is busy. User: %@ Profile: %@",
                             {userName_, profileName_}));
    return false;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  reportThreads_.emplace_back(std::thread([work = std::move(work), done] {
    work();
    *done = true;
  }), done);
  return true;
}

void ConnectedChannels::refreshGroupNames() {
  const std::string key = DeploymentSettings::stringValue("GroupNamesAESKey").value_or("");
  const std::string base = DeploymentSettings::stringValue("PublicWebSiteURL").value_or("");
  if (key.empty() || base.empty()) return;
  std::string password;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (groupCall_ && now - *groupCall_ < std::chrono::hours(1)) return;
    groupCall_ = now;
    password = passwd_;
  }
  if (env_.validateUser) {
    // Only an account the daemon validates has dashboard groups.
    const std::optional<std::string> home = platform::hostpaths::homeForUser(profileName());
    const std::optional<platform::Value> details =
        home ? platform::plist::readFile(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {*home}))
             : std::nullopt;
    if (!details || !env_.validateUser(*details)) return;
  }
  std::string site = base;
  while (!site.empty() && site.back() == '/') site.pop_back();
  runOffTheQueue([this, site, key, password] {
    const std::optional<std::set<std::string>> names =
        getGroupNameForUser(site, key, userName(), password, profileName());
    if (!names || stop_.load()) return;
    std::shared_ptr<WebSocketChannel> channel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      channel = webSocketChannel_;
    }
    if (channel) channel->setGroupNames(*names);
  });
}

void ConnectedChannels::parseDeleteComputerData(const platform::Value& request) {
  if (!request.isDictionary()) return;
  remoteTrace(text::format("Delete computer request recieved :%@", {platform::json::serialize(request)}));
  remoteTrace(text::format("Current computer user:%@ profile:%@ mid:%@ hname:%@ ",
                           {userName(), profileName(), macID(), machineName()}));
  auto is = [&](const char* key, const std::string& own) { return request[key].isString() && request[key].asString() == own; };
  // The dashboard names accounts in lower case.
  const bool account = request["cname"].isString() &&
                       HVUtility::modifyHalvernUserName(request["cname"].asString()) == HVUtility::modifyHalvernUserName(userName());
  if (!account || !is("pname", profileName()) || !is("mid", macID()) || !is("hname", machineName())) return;
  if (env_.stopAllOperationOnMachineDelete) env_.stopAllOperationOnMachineDelete(userName(), profileName(), request);
}

void ConnectedChannels::stopAllOperationOnMachineAdopt(const std::string& deviceId) {
  if (env_.stopAllOperationOnMachineAdopt) env_.stopAllOperationOnMachineAdopt(userName(), deviceId);
}

void ConnectedChannels::receivedCoreOperationMessage(const platform::Value& request) {
  if (env_.receivedCoreOperationMessage) env_.receivedCoreOperationMessage(request);
}

int ConnectedChannels::typeOfUser() const { return env_.typeOfUser ? env_.typeOfUser(userName()) : 0; }

#define LOCKED_FIELD(name, field)                 \
  std::string ConnectedChannels::name() const {   \
    std::lock_guard<std::mutex> lock(mutex_);     \
    return field;                                 \
  }
LOCKED_FIELD(userName, userName_)
LOCKED_FIELD(profileName, profileName_)
LOCKED_FIELD(macID, macID_)
LOCKED_FIELD(machineName, machineName_)
LOCKED_FIELD(serverIP, serverIP_)
LOCKED_FIELD(portNo, portNo_)
LOCKED_FIELD(parentName, parentName_)
#undef LOCKED_FIELD

std::optional<std::string> ConnectedChannels::httpsServerDomainName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return httpsServerDomainName_;
}

}  // namespace remote
