#include "remote/channels/ChannelReadWriteOperation.h"

#include <ctime>

#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/store/PersistentStorageReadWrite.h"

namespace remote {

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

platform::Value firstItem(const std::string& text) {
  HVXMLParserController parser(text);
  parser.parseXML();
  if (parser.iTemArray().empty()) return {};
  return parser.iTemArray().front();
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The value of the last attribute (name) of a one-element command, escaped for the XML reader:
// the stretch between `name="` and the text's last quote.
std::string escapeTreeViewName(const std::string& text) {
  const std::size_t at = text.find(" name=\"");
  if (at == std::string::npos) return text;
  const std::size_t start = at + 7;
  const std::size_t end = text.rfind('"');
  if (end == std::string::npos || end < start) return text;
  std::string plain = text.substr(start, end - start);
  // Undo entities a well-formed command already carries, so they are not escaped twice.
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [entity, ch] : kEntities) plain = replaceAll(plain, entity, ch);
  return text.substr(0, start) + platform::text::xmlAttributeEscaped(plain) + text.substr(end);
}

}  // namespace

ChannelReadWriteOperation::ChannelReadWriteOperation(const ChannelParams& p)
    : userName_(p.userName),
      password_(p.password),
      profileName_(p.profileName),
      portNo_(p.portNo),
      serverIP_(p.serverIP),
      browserId_(p.browserID),
      machineName_(p.machineName),
      macId_(p.machineID),
      parentName_(p.parentName),
      httpsServerDomainName_(p.serverDomainName) {}

ChannelReadWriteOperation::~ChannelReadWriteOperation() = default;

void ChannelReadWriteOperation::setStopOperation(bool stop) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = stop;
  }
  stopped_.notify_all();
}

bool ChannelReadWriteOperation::waitUnlessStopped(std::chrono::milliseconds d) const {
  // Short slices so that a stop of the session (which does not notify us) is seen soon.
  const auto deadline = std::chrono::steady_clock::now() + d;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (stop_ || (session_ && session_->stopOperation())) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    stopped_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(250)));
  }
}

void ChannelReadWriteOperation::networkReachability(const platform::Value& info) {
  reachable_ = info["Rechability"].toInt() == 1;
}

bool ChannelReadWriteOperation::shouldFollowPollingFlow() const {
  return session_ ? session_->shouldFollowPollingFlow() : true;
}

bool ChannelReadWriteOperation::isForThisSession(const platform::Value& item) const {
  for (const char* key : {"username", "userName", "UserName", "user", "uname"}) {
    if (item.contains(key) && HVUtility::modifyHalvernUserName(item[key].toString()) !=
                                  HVUtility::modifyHalvernUserName(userName_))
      return false;
  }
  for (const char* key : {"profile", "profileName", "ProfileName", "pname"}) {
    if (item.contains(key) && item[key].toString() != profileName_) return false;
  }
  for (const char* key : {"mid", "macid", "macID"}) {
    if (item.contains(key) && !macId_.empty() && item[key].toString() != macId_) return false;
  }
  return true;
}

bool ChannelReadWriteOperation::refusedWhileDisabled() const {
  ChannelSession* session = connectedChannelDelegates();
  if (!session || !session->disableState()) return false;
  remoteTrace("Command refused: remote management is disabled. \t\t\tUser: " + userName_ + " Profile: " + profileName_);
  return true;
}

void ChannelReadWriteOperation::parseData(const platform::Value& command,
                                          const std::optional<std::string>& channelType) {
  if (command.isNull() || refusedWhileDisabled()) return;
  platform::Value item;
  if (shouldFollowPollingFlow()) {
    const std::string text = command.toString();
    if (text.empty()) return;
    remoteTrace("Request channel:  string received: " + text);
    item = firstItem(text);
    if (!item.isDictionary()) return;
  } else {
    remoteTrace("Websock " + channelType.value_or("") + " channel:  string received: " + command.toString());
    if (channelType == "scheduler" && command.isArray() && command.size() > 0) {
      item = command.at(0);
    } else if (command.isDictionary()) {
      item = command;
    } else if (command.isArray() && command.at(0).isDictionary() && command.at(0).contains("install")) {
      const platform::Value& install = command.at(0)["install"];
      const std::string machines = install["machines"].toString();
      const std::vector<std::string> list = platform::text::split(machines, ",");
      if (list.empty() || list.front().empty()) {
        remoteTrace("machine list: " + machines);
        remoteTrace("First Machine: " + (list.empty() ? std::string() : list.front()));
        return;
      }
      item = install;
      item["typeofinstall"] = "SoftwareUpdate";
    } else {
      return;
    }
    if (!item.isDictionary()) return;
    if (channelType) item["channel"] = *channelType;
  }
  if (!isForThisSession(item)) {
    remoteTrace("Command for another account or profile ignored. \t\t\tUser: " + userName_ + " Profile: " + profileName_);
    return;
  }
  const std::string channel = item["channel"].toString();
  if (channel == "backupset") {
    const std::string name = item["name"].toString();
    if (shouldAcceptDataForLockForOptype(name.substr(0, name.find('_')), name)) backupsetParseData(command, name);
  } else if (channel == "settings") {
    settingsParseData(command);
  } else if (channel == "scheduler") {
    schedulerParseData(command);
  } else if (channel == "startstop") {
    if (item["typeofinstall"].toString() == "SoftwareUpdate") processMachineInfoForInstall(item);
    else StartStopParseData(command, item);
  } else if (channel == "archivecleanup") {
    updatePeriodicCleanupDetails(item);
  }
}

std::optional<platform::Value> ChannelReadWriteOperation::parseWebSockData(
    const platform::Value& command, const std::optional<std::string>& channelType) {
  remoteTrace("Websock channel: string received: " + command.toString());
  if (command.isNull() || refusedWhileDisabled()) return std::nullopt;
  platform::Value item;
  if (shouldFollowPollingFlow()) {
    std::string text = command.toString();
    if (text.empty()) return std::nullopt;
    if (text.find("channel=\"treeview\"") != std::string::npos && text.find("type=") == std::string::npos)
      text = escapeTreeViewName(text);
    item = firstItem(text);
    if (!item.isDictionary()) return std::nullopt;
  } else {
    if (!command.isDictionary() || command.size() == 0) return std::nullopt;
    item = command;
    if (channelType) item["channel"] = *channelType;
  }
  if (!isForThisSession(item)) {
    remoteTrace("Command for another account or profile ignored. \t\t\tUser: " + userName_ + " Profile: " + profileName_);
    return std::nullopt;
  }
  return websockHandler(item, command);
}

void ChannelReadWriteOperation::initializeDefaultArray() {
  const std::string home = platform::hostpaths::homeForUser(profileName_).value_or("/home/" + profileName_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const char* folder : {"Documents", "Music", "Pictures", "Desktop", "Library"}) {
    if (shouldFollowPollingFlow()) {
      defaultArray_.push_back("<item type=\"d\" name=\"" + platform::text::xmlAttributeEscaped(home) + "/" + folder +
                              "/\"/>\r\n");
    } else {
      defaultArray_.push_back(platform::Value::dictionary({{"children", true},
                                                           {"path", home + "/" + folder + "/"},
                                                           {"parent", "root"},
                                                           {"type", "folder"},
                                                           {"displayname", folder},
                                                           {"isDefault", true}}));
    }
  }
}

platform::Array ChannelReadWriteOperation::defaultArray() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return defaultArray_;
}

void ChannelReadWriteOperation::queueRequest(platform::Value request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requestQueue_.push_back(std::move(request));
}

void ChannelReadWriteOperation::sendRequestQueueData(const std::string&) {
  while (isRemoteReachability()) {
    platform::Value request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requestQueue_.empty()) return;
      request = std::move(requestQueue_.front());
      requestQueue_.pop_front();
    }
    const std::string name = request["channelName"].toString();
    if (name == "Backupset") updateBackupsetPersistence(request["type"].toString());
    else if (name == "Settings") updateSettingsPersistence(request["type"].toString());
    else if (name == "Scheduler") updateSchedulerPersistence(request);
    else if (name == "archivecleanup") updatePeriodicCleanupPersistence(request);
  }
}

void ChannelReadWriteOperation::performAction(int action, const platform::Value& details) {
  platform::Value request = details.isDictionary() ? details : platform::Value::dictionary();
  request["actionType"] = action;
  request["userName"] = userName_;
  request["profileName"] = profileName_;
  request["serverType"] = (session_ && session_->typeOfUser() != 0) ? 1 : 0;
  platform::Value operationData = details["operationData"].isDictionary() ? details["operationData"]
                                                                          : platform::Value::dictionary();
  operationData["isRemoteAction"] = true;
  request["operationData"] = operationData;
  if (session_) session_->receivedCoreOperationMessage(request);
}

TransportResult ChannelReadWriteOperation::httpsCall(const std::string& url, const std::string& body) {
  if (!session_) return TransportResult{std::nullopt, URLError{}};
  return session_->transport().httpsCall(url, body);
}

bool ChannelReadWriteOperation::shouldAcceptDataForLockForOptype(const std::string& optype,
                                                                 const std::string& backupset) {
  // The administrator's locks of this account, as the settings store keeps them.
  std::optional<std::string> set;
  if (optype != "Default BackupSet" && optype != "LocalBackupSet" && !backupset.empty())
    set = backupset.substr(0, backupset.find('_'));
  if (persistentStorageReadWrite::persistenceInstance().shouldAcceptPropagationChangesforOpForLock(optype, userName(), set))
    return true;
  remoteTrace(platform::text::format("Dashboard change of %@ refused by the administrator lock. \t\t\tUser: %@ Profile: %@",
                                     {optype, userName(), profileName()}));
  return false;
}

std::set<std::string> ChannelReadWriteOperation::groupNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return groupNames_;
}

void ChannelReadWriteOperation::setGroupNames(std::set<std::string> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  groupNames_ = std::move(names);
}

ChannelOperationQueue::~ChannelOperationQueue() { stopAll(); }

void ChannelOperationQueue::addOperation(std::shared_ptr<ChannelReadWriteOperation> operation) {
  std::lock_guard<std::mutex> lock(mutex_);
  reapFinishedLocked();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([operation, finished] {
    operation->main();
    *finished = true;
  });
  entries_.push_back(Entry{std::move(operation), std::move(thread), std::move(finished)});
}

std::vector<std::shared_ptr<ChannelReadWriteOperation>> ChannelOperationQueue::operations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<ChannelReadWriteOperation>> out;
  for (const Entry& e : entries_)
    if (!*e.finished) out.push_back(e.operation);
  return out;
}

void ChannelOperationQueue::reapFinishedLocked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (*it->finished) {
      if (it->thread.joinable()) it->thread.join();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void ChannelOperationQueue::stopAll() {
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    entries.swap(entries_);
  }
  for (Entry& e : entries) e.operation->setStopOperation(true);
  for (Entry& e : entries) {
    if (!e.thread.joinable()) continue;
    // A channel that stops its own session (a disable command) cannot wait for itself.
    if (e.thread.get_id() == std::this_thread::get_id()) e.thread.detach();
    else e.thread.join();
  }
}

}  // namespace remote
