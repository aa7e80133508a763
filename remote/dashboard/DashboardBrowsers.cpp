#include "remote/dashboard/DashboardBrowsers.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/http/urlEncode.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/session/PollPause.h"

namespace remote {

namespace {
namespace text = platform::text;
void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

// The integer of the first ten characters of the unscrambled server time (0 when none).
std::int64_t serverNow(const std::string& plain) {
  const std::string head = plain.substr(0, 10);
  if (head.empty() || head.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoll(head.c_str());
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}
}  // namespace

std::string deviceIdentifierWireForm(const std::string& deviceId) { return "7g3x" + deviceId + "3y6p"; }

DashboardBrowsers::DashboardBrowsers(ChannelSession& session, Hooks hooks, Timing timing)
    : session_(session), hooks_(std::move(hooks)), timing_(timing) {}

void DashboardBrowsers::monitor() {
  remoteTrace(text::format("Monitoring for Browsers. \t\t\tUser: %@ Profile: %@", {session_.userName(), session_.profileName()}));
  int authFailures = 0;
  FailureBackoff backoff(timing_.interval, timing_.backoffCap);
  while (!session_.stopOperation()) {
    if (session_.disableState()) {
      if (session_.waitUnlessStopped(timing_.interval)) break;
      continue;
    }
    const std::string st = session_.serverTime();
    const TransportResult r =
        session_.transport().httpsCall(channelURL(session_.serverIP(), session_.portNo(), Endpoint::Sub),
                                       forms::subWithPs(channelnames::browser(session_.userName()), st));
    if (r.error)
      remoteTrace(text::format("Error code : %ld  while monitoring browsers User: %@ Profile: %@ ",
                               {std::to_string(r.error->code), session_.userName(), session_.profileName()}));
    std::chrono::milliseconds pause = timing_.interval;
    if (!r.reply) {
      pause = backoff.next();
    } else if (r.reply->is(ReplyType::AuthenticationFailed)) {
      remoteTrace(text::format("Retrying Remote script call for user :%@ due to user authentication failed with retry "
                               "count %ld while moniotring browsers : %@",
                               {session_.userName(), std::to_string(authFailures + 1),
                                platform::json::serialize(r.reply->dictionary())}));
      if (authFailures > 0 && session_.waitUnlessStopped(timing_.authWait)) break;
      session_.resetServerTime();
      ++authFailures;
    } else {
      backoff.reset();
      authFailures = 0;  // a good read ends the run of failures
      if (hooks_.afterGoodRead) hooks_.afterGoodRead();
      const std::string plain = urlEncode::decrtyptServerTime(st);
      const std::optional<platform::Value> payload = r.reply->payload();
      if (payload && payload->isDictionary()) {
        if (!(*payload)["browser"].asArray().empty()) setMachineList((*payload)["browser"].asArray(), plain);
        if (!(*payload)["device"].asArray().empty()) checkForDeviceInfo((*payload)["device"].asArray(), plain);
      } else if (payload && payload->isString()) {
        setMachineListForHalvern(*r.reply, plain);
      }
    }
    if (session_.waitUnlessStopped(pause)) break;
  }
  session_.stoptMachineChannels();
  removeAllBrowsers();
}

bool DashboardBrowsers::applyEntry(const Entry& entry, std::int64_t now, std::vector<Entry>& inactive) {
  if (entry.time == 0 || now == 0 || entry.bid.empty()) return false;
  if (now - entry.time > 299) {
    remoteTrace("Difference between browser server time and self server time more than 5 mins " + entry.bid);
    bool ours = false;
    {
      std::lock_guard<std::mutex> lock(listMutex_);
      ours = contains(connectedBrowsersList_, entry.bid);
      if (ours) std::erase(connectedBrowsersList_, entry.bid);
    }
    if (ours) inactive.push_back(entry);
    return false;
  }
  if (entry.stage == session_.macID() + session_.profileName()) {
    bool added = false;
    {
      std::lock_guard<std::mutex> lock(listMutex_);
      if (!contains(connectedBrowsersList_, entry.bid)) {
        connectedBrowsersList_.push_back(entry.bid);
        added = true;
      }
    }
    if (added) {
      if (hooks_.initializePersistence) hooks_.initializePersistence();
      session_.startMachineChannels();
      if (session_.shouldFollowPollingFlow() && hooks_.startOperationChannels) hooks_.startOperationChannels(entry.bid);
    }
  } else {
    session_.startMachineChannels();
  }
  if (hooks_.startPropagationChannel) hooks_.startPropagationChannel(entry.bid);
  if (hooks_.watchLogsAndFlush) hooks_.watchLogsAndFlush();
  return true;
}

void DashboardBrowsers::setMachineList(const platform::Array& browsers, const std::string& plainServerTime) {
  const std::int64_t now = serverNow(plainServerTime);
  std::vector<Entry> inactive;
  for (const platform::Value& b : browsers) {
    if (!b.isDictionary() || b.size() == 0) continue;
    applyEntry(Entry{b["bid"].toString(), b["time"].toInt(), b["stage"].toString()}, now, inactive);
  }
  if (!inactive.empty()) removeInactiveBrowsers(inactive);
}

void DashboardBrowsers::setMachineListForHalvern(const ChannelReply& element, const std::string& plainServerTime) {
  const std::optional<platform::Value> payload = element.payload();
  if (!payload || !payload->isString()) return;
  const std::int64_t now = serverNow(plainServerTime);
  std::vector<Entry> inactive;
  std::string rest = payload->asString();
  for (;;) {
    const std::size_t cut = rest.find("###");
    const std::string piece = rest.substr(0, cut);
    if (!piece.empty()) {
      HVXMLParserController parser(urlEncode::decodePerRequirement(piece));
      parser.parseXML();
      if (!parser.iTemArray().empty()) {
        const platform::Value& item = parser.iTemArray().front();
        applyEntry(Entry{item["browserid"].toString(), item["time"].toInt(), item["stage"].toString()}, now, inactive);
      }
    }
    if (cut == std::string::npos) break;
    rest = rest.substr(cut + 3);
  }
  if (!inactive.empty()) removeInactiveBrowsersForHalvern(inactive);
}

void DashboardBrowsers::stopChannelsOf(const std::string& bid) {
  for (const auto& op : session_.channelsOperationQueue().operations())
    if (op->browserId() == bid) op->setStopOperation(true);
}

void DashboardBrowsers::removeInactiveBrowsers(const std::vector<Entry>& entries) {
  std::string ids;
  for (const Entry& e : entries) ids += (ids.empty() ? "" : ",") + e.bid;
  remoteTrace(text::format("Removing inactive browsers: %@ User: %@ Profile: %@", {ids, session_.userName(), session_.profileName()}));
  for (const Entry& e : entries) stopChannelsOf(e.bid);
  for (const Entry& e : entries) {
    const TransportResult r = session_.transport().httpsCall(
        channelURL(session_.serverIP(), session_.portNo(), Endpoint::CbPush),
        forms::browserRemoval(channelnames::browser(session_.userName()), e.bid, session_.profileName(), e.stage,
                              session_.serverTime()));
    remoteTrace(text::format("Removed browser info  \t\t User: %@ Profile: %@ browserID: %@ stage %@",
                             {session_.userName(), session_.profileName(), e.bid, e.stage}));
    if (r.error)
      remoteTrace(text::format("Error (https)code : %ld  while removing browser info of  User: %@ Profile: %@ ",
                               {std::to_string(r.error->code), session_.userName(), session_.profileName()}));
  }
}

void DashboardBrowsers::removeInactiveBrowsersForHalvern(const std::vector<Entry>& entries) {
  std::string ids;
  for (const Entry& e : entries) ids += (ids.empty() ? "" : ",") + e.bid;
  remoteTrace(text::format("removing inactive browsers: %@ User: %@ Profile: %@", {ids, session_.userName(), session_.profileName()}));
  for (const Entry& e : entries) stopChannelsOf(e.bid);
  const TransportResult r = session_.transport().httpsCall(
      channelURL(session_.serverIP(), session_.portNo(), Endpoint::Clear),
      forms::clearBrowsers(channelnames::browsers(session_.userName()), session_.serverTime()));
  if (r.error)
    remoteTrace(text::format("Error code : %ld  while clearing inactive browsers User: %@ Profile: %@ ",
                             {std::to_string(r.error->code), session_.userName(), session_.profileName()}));
}

std::string DashboardBrowsers::getDeviceIDForUser(const std::string& user) {
  const std::string own = text::format(HVLocalizedString("DeviceInfoPath"), {user});
  if (auto info = platform::plist::readFile(own)) return (*info)["device_id"].toString();
  if (auto all = platform::plist::readFile(HVLocalizedString("RootDeviceInfoPath"))) return (*all)[user]["device_id"].toString();
  return {};
}

void DashboardBrowsers::checkForDeviceInfo(const platform::Array& devices, const std::string& plainServerTime) {
  remoteTrace("Found device Info list  \t\t\tdevice Info: " + platform::json::serialize(platform::Value(devices)) + " ");
  if (devices.empty()) return;
  const std::string local = getDeviceIDForUser(session_.userName());
  remoteTrace("Current Machine device ID is :" + local + " ");
  const std::int64_t now = serverNow(plainServerTime);
  for (const platform::Value& entry : devices) {
    const std::string did = entry["did"].toString();
    if (did.empty()) continue;
    enum { Nothing, Adopted, Old } action = Nothing;
    {
      std::lock_guard<std::mutex> lock(listMutex_);
      if (contains(deviceList_, did)) {
        remoteTrace("Device list :" + text::join(deviceList_, ","));
        continue;
      }
      // The account stores the wire form; an older writer may have stored the plain one.
      if (!local.empty() && (did == local || did == deviceIdentifierWireForm(local))) action = Adopted;
      else if (now != 0 && entry["dtime"].toInt() > 0 && now - entry["dtime"].toInt() >= 172800) action = Old;
      if (action != Nothing) deviceList_.push_back(did);
    }
    if (action == Adopted) {
      remoteTrace("Found deviceID:" + did + " matches current deviceId :" + local);
      RemoveDeviceInfo(entry);
      if (hooks_.stopAllOperationOnMachineAdopt) hooks_.stopAllOperationOnMachineAdopt(session_.userName(), local);
    } else if (action == Old) {
      remoteTrace("Removing deviceinfo since the device adoption date is more than a week  \t\t\tdevice Info: " + did + " ");
      RemoveDeviceInfo(entry);
    }
  }
}

void DashboardBrowsers::RemoveDeviceInfo(const platform::Value& entry) {
  const std::string did = entry["did"].toString();
  remoteTrace(text::format("Device Info:%@ removed  By  \t\t\tUser: %@ Profile: %@", {did, session_.userName(), session_.profileName()}));
  if (did.empty()) return;
  const TransportResult r = session_.transport().httpsCall(
      channelURL(session_.serverIP(), session_.portNo(), Endpoint::CbPush),
      forms::deviceRemoval(channelnames::browser(session_.userName()), did, entry["pname"].toString(), entry["mid"].toString(),
                           session_.serverTime()));
  remoteTrace(text::format("Successfully removed device info  \t\t User: %@ Profile: %@ deviceID: %@ machineID %@",
                           {session_.userName(), session_.profileName(), did, entry["mid"].toString()}));
  if (r.error)
    remoteTrace(text::format("Error (https)code : %ld  while removing device info of  User: %@ Profile: %@ ",
                             {std::to_string(r.error->code), session_.userName(), entry["pname"].toString()}));
  std::lock_guard<std::mutex> lock(listMutex_);
  std::erase(deviceList_, did);
}

void DashboardBrowsers::pushDeviceInfoOnMachineAdopt(const platform::Value& details) {
  remoteTrace(text::format("Pushing Device info:%@ \nAdopted By \t\t\tUser: %@ Profile: %@",
                           {details["device_id"].toString(), session_.userName(), session_.profileName()}));
  const std::string deviceId = details["device_id"].toString();
  if (deviceId.empty()) return;
  const std::vector<std::string> fields = {session_.userName(), session_.profileName(), deviceId, details["uid"].toString(),
                                           details["dtime"].toString()};
  const TransportResult r = session_.transport().httpsCall(
      channelURL(session_.serverIP(), session_.portNo(), Endpoint::CbPush),
      forms::deviceInfo(channelnames::browser(session_.userName()), deviceIdentifierWireForm(deviceId),
                        details["Profile"].toString(), details["uid"].toString(), details["dtime"].toString(),
                        session_.serverTime()));
  if (r.reply && r.reply->is(ReplyType::ContentStored))
    remoteTrace(text::format("Pushed device info: \t\t User: %@ Profile: %@ deviceID: %@ machineID: %@  adoptTime:%@", fields));
  if (r.error)
    remoteTrace(text::format("Error (https)code : %ld  while Pushing device info: \t\t User: %@ Profile: %@ deviceID: %@ "
                             "machineID: %@  adoptTime:%@",
                             {std::to_string(r.error->code), fields[0], fields[1], fields[2], fields[3], fields[4]}));
}

std::vector<std::string> DashboardBrowsers::connectedBrowsersList() const {
  std::lock_guard<std::mutex> lock(listMutex_);
  return connectedBrowsersList_;
}

void DashboardBrowsers::removeAllBrowsers() {
  {
    std::lock_guard<std::mutex> lock(listMutex_);
    connectedBrowsersList_.clear();
  }
  session_.channelsOperationQueue().stopAll();
}

std::vector<std::string> filterBackupset(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  std::vector<std::string> list = first;
  list.insert(list.end(), second.begin(), second.end());
  const bool hasRoot = contains(list, "/");
  std::set<std::string> result;
  if (hasRoot) result.insert("/");
  for (const std::string& path : list) {
    if (hasRoot && path.rfind("/Volumes", 0) != 0) continue;
    std::string kept = path;
    for (const std::string& candidate : list) {
      if (candidate.empty() || candidate == "/") continue;
      if (path.size() > candidate.size() && path.compare(0, candidate.size(), candidate) == 0 && path[candidate.size()] == '/') {
        kept = candidate;
        break;
      }
    }
    result.insert(kept);
  }
  return {result.begin(), result.end()};
}

bool checkForDefaultExcludeContainsObject(const std::string& path) {
  if (path == "/Library/Caches" || path == "/Library/Logs") return true;
  static const char* kEndings[] = {"/Library/Caches", "/Library/Cookies", "/Library/VoiceTrigger/SAT",
                                   "/Library/Containers/com.apple.mail/Data/DataVaults", "/Library/Logs",
                                   "/Library/Saved Application State"};
  std::optional<std::string> above;  // the folder the ending hangs below
  for (const char* e : kEndings) {
    const std::string ending(e);
    if (path.size() >= ending.size() && path.compare(path.size() - ending.size(), ending.size(), ending) == 0)
      above = path.substr(0, path.size() - ending.size());
  }
  if (!above) return false;
  // Split at "/": "/Users/ann/Library/Caches" gives "", "Users", "ann", "Library", "Caches".
  if (text::split(path, "/").size() == 5 && path.rfind("/Users/", 0) == 0) return true;
  // The same folders of a local account's home, wherever the homes are.
  for (const std::string& account : platform::hostpaths::localAccounts()) {
    const std::optional<std::string> home = platform::hostpaths::homeForUser(account);
    if (home && !home->empty() && text::standardizePath(*home) == *above) return true;
  }
  return false;
}

}  // namespace remote
