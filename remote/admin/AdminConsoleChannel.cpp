#include "remote/admin/AdminConsoleChannel.h"

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLConnection.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/http/urlEncode.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/dashboard/DashboardAlerts.h"

namespace remote {

namespace {

namespace text = platform::text;
void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }
std::string esc(const std::string& s) { return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(s); }
std::string lower(const std::string& s) { return HVUtility::modifyHalvernUserName(s); }

std::int64_t secondsOfToken(const std::string& scrambled) {
  const std::string plain = urlEncode::decrtyptServerTime(scrambled);
  if (plain.empty() || plain.size() > 18 || plain.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stoll(plain);
}

}  // namespace

AdminConsoleChannel::AdminConsoleChannel(const ChannelParams& params, Environment env)
    : ChannelReadWriteOperation(params), env_(std::move(env)) {
  transport_ = env_.transport ? env_.transport : std::make_shared<HttpsChannelTransport>(&cancel_);
  currentMachineName_ = params.machineName;
  remoteTrace(text::format("\n\n\n AdminConsole channel initializeObervers %@", {params.userName}));
}

AdminConsoleChannel::~AdminConsoleChannel() { stop(); }

void AdminConsoleChannel::setParentAccountName(const std::string& parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  parent_ = parent;
}

std::string AdminConsoleChannel::parentAccountName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parent_;
}

std::string AdminConsoleChannel::serverTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return clockSeconds_ ? urlEncode::encryptServerTime(std::to_string(clockSeconds_)) : std::string();
}

std::int64_t AdminConsoleChannel::sequence() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sequence_;
}

void AdminConsoleChannel::adminPropagationServerTime(const std::string& token) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    retryCountForAuthFail_ = 0;
    clockSeconds_ = secondsOfToken(token);
  }
  registerAdminUser();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!clockThread_.joinable()) clockThread_ = std::thread([this] { runClock(); });
  if (!registerThread_.joinable()) registerThread_ = std::thread([this] { runRegisterTimer(); });
}

void AdminConsoleChannel::runClock() {
  while (!waitUnlessStopped(env_.clockTick)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (clockSeconds_) clockSeconds_ += 10;
  }
}

void AdminConsoleChannel::runRegisterTimer() {
  while (!waitUnlessStopped(env_.registerInterval)) registerAdminUser();
}

void AdminConsoleChannel::stop() {
  setStopOperation(true);
  cancel_ = true;
  std::thread clock, timer, rename;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clock.swap(clockThread_);
    timer.swap(registerThread_);
    rename.swap(renameThread_);
  }
  for (std::thread* t : {&clock, &timer, &rename})
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
    else if (t->joinable()) t->detach();
}

std::string AdminConsoleChannel::mpcNameForUserName(const std::string& user) const {
  const std::optional<platform::Value> state = platform::plist::readFile(HVLocalizedString("MultiplePCStateFilePath"));
  if (state) {
    const std::string name = (*state)[user]["MultipleMacFolderName"].toString();
    if (!name.empty()) return name;
  }
  return HVUtility::machineName();
}

void AdminConsoleChannel::checkMachineName() {
  const std::string now = HVUtility::machineName();
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now == currentMachineName_) return;
    currentMachineName_ = now;
    // A notice still waiting re-registers with the newest name; one that has sent is joined, and
    // this change gets its own.
    if (renamePending_) return;
    renamePending_ = true;
    finished.swap(renameThread_);
    renameThread_ = std::thread([this] {
      const bool stopped = waitUnlessStopped(env_.machineNameDelay);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        renamePending_ = false;
      }
      if (stopped) return;
      remoteTrace("Machine name changed, updating machine name in account dashboard from admin timer");
      if (env_.reregisterForAccountDashboard) env_.reregisterForAccountDashboard();
    });
  }
  if (finished.joinable() && finished.get_id() != std::this_thread::get_id()) finished.join();
  else if (finished.joinable()) finished.detach();  // reached from that notice's own re-registration
}

std::string AdminConsoleChannel::registrationBody(const std::string& user, const std::string& profile, bool lastActivity) {
  return registration(user, profile, lastActivity).body;
}

AdminConsoleChannel::Registration AdminConsoleChannel::registration(const std::string& user, const std::string& profile,
                                                                    bool lastActivity) {
  std::int64_t alive = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alive = clockSeconds_;
  }
  const std::string aliveTime = std::to_string(alive);
  Registration r;
  const std::string lbs = env_.lastBackupStatus ? env_.lastBackupStatus(user, profile) : std::string();
  r.alerts = env_.alerts ? env_.alerts(user, profile) : std::string();
  r.at = accountStatusOfProfile(user, profile, aliveTime);
  r.lbs = lbs.empty() ? " " : lbs;
  // Each value escaped on its own: a "&" or "+" in a name, status or token cannot add or change a field.
  r.body = "?cname=" + esc(lower(user)) + "&aname=" + esc(lower(parentAccountName())) + "&pname=" + esc(profile) +
           "&hname=" + esc(HVUtility::machineName()) + "&nname=" + esc(mpcNameForUserName(user)) + "&mid=" + esc(macId()) +
           "&at=" + esc(r.at) + "&lbs=" + esc(r.lbs) + "&st=" + esc(serverTime()) + "&type=mac&as=" +
           esc(r.alerts.empty() ? std::string(" ") : urlEncode::encodePerRequirement(r.alerts));
  if (lastActivity) r.body += "&la=" + esc(aliveTime);
  r.body += "&ver=qarn004&ct=0";
  return r;
}

TransportResult AdminConsoleChannel::post(Endpoint endpoint, const std::string& body) {
  return transport_->httpsCall(channelURL(serverIP(), portNo(), endpoint), body);
}

void AdminConsoleChannel::registerAdminUser() {
  if (stopOperation() || !isRemoteReachability()) return;
  checkMachineName();
  const std::string parent = parentAccountName();
  std::map<std::string, std::set<std::string>> accounts;
  if (env_.subAccounts) {
    accounts = env_.subAccounts(parent);
  } else {
    for (const std::string& sub : UserDS::userDsObject().addedSubAccountsForParentAccount(parent))
      accounts[sub] = UserDS::userDsObject().profilesForSubAccount(sub);
  }
  for (const auto& [user, profiles] : accounts) {
    for (const std::string& profile : profiles) {
      if (stopOperation()) return;
      const Registration one = registration(user, profile, false);
      const TransportResult r = post(Endpoint::CdPush, one.body);
      remoteTrace(text::format("Register to AdminConsole \t\t User: %@ Profile: %@ AliveTime: %@ BackupStatus: %@ machinename: %@",
                               {user, profile, one.at, one.lbs, HVUtility::machineName()}));
      if (r.error)
        remoteTrace(text::format("Error code %ld Register to AdminConsole \t\t User: %@ Profile: %@",
                                 {std::to_string(r.error->code), user, profile}));
    }
  }
}

void AdminConsoleChannel::registerAdminForUser(const std::string& user, const std::string& profile, bool lastActivity) {
  if (stopOperation() || !isRemoteReachability()) return;
  checkMachineName();
  const Registration one = registration(user, profile, lastActivity);
  remoteTrace(text::format("Update admin dashboard for Event Occurred/Registration . \t\t User: %@ Profile: %@ AliveTime: %@ "
                           "BackupStatus: %@ alertString: %@ isUserActivity %@",
                           {user, profile, one.at, one.lbs, one.alerts, lastActivity ? "1" : "0"}));
  post(Endpoint::CdPush, one.body);
}

void AdminConsoleChannel::logOperationStatus(const platform::Value& info) {
  if (stopOperation() || !isRemoteReachability()) return;
  const std::string user = info["UserName"].toString(), profile = info["ProfileName"].toString();
  const std::string parent = parentAccountName();
  bool known = !user.empty() && user == parent;
  if (!known) {
    if (env_.subAccounts) known = env_.subAccounts(parent).count(user) > 0;
    else known = UserDS::userDsObject().addedSubAccountsForParentAccount(parent).count(user) > 0;
  }
  if (!known || !text::isSafePathComponent(profile)) return;
  const std::optional<std::string> home =
      env_.homeOfProfile ? env_.homeOfProfile(profile) : platform::hostpaths::homeForUser(profile);
  if (!home || home->empty()) return;
  std::int64_t alive = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alive = clockSeconds_;
  }
  const bool lastActivity = alerts::logOperationStatus(info, *home, std::to_string(alive));
  registerAdminForUser(user, profile, lastActivity);
}

void AdminConsoleChannel::main() {
  const std::string parent = parentAccountName();
  remoteTrace(text::format("AdminConsole channel Start. \t\t\tbrowser: %@ ParentAccount: %@ ", {browserId(), parent}));
  while (!stopOperation()) {
    if (isRemoteReachability()) {
      const TransportResult r =
          post(Endpoint::Sub, "?cname=" + esc(parent + "_master_prop_grp") + "&seq=1&st=" + esc(serverTime()));
      if (r.error)
        remoteTrace(text::format("Error code : %ld  while polling admin server User: %@ Profile: %@ ",
                                 {std::to_string(r.error->code), userName(), profileName()}));
      if (r.reply && r.reply->is(ReplyType::Data)) {
        const std::int64_t seq = r.reply->sequence();
        bool fresh = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          retryCountForAuthFail_ = 0;
          fresh = seq != sequence_;
          sequence_ = seq;
        }
        if (fresh && env_.parsePropagationDataForAdminAcc) env_.parsePropagationDataForAdminAcc(r.reply->decodedPayload(), parent);
      } else if (r.reply && (r.reply->is(ReplyType::Ok) || r.reply->is(ReplyType::Noop))) {
        std::lock_guard<std::mutex> lock(mutex_);
        retryCountForAuthFail_ = 0;
        sequence_ = r.reply->sequence();
      } else if (r.reply && r.reply->is(ReplyType::AuthenticationFailed)) {
        std::int64_t count = 0;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          count = ++retryCountForAuthFail_;
        }
        remoteTrace(text::format("Admin channel User authentication failed error occurred for parent account : %@, retry count %ld",
                                 {parent, std::to_string(count)}));
        if (count >= 2 && waitUnlessStopped(env_.authFailWait)) break;
        resetServerTime();
      }
    }
    if (waitUnlessStopped(env_.pollInterval)) break;
  }
  remoteTrace(text::format("Stop AdminConsole Channel. \t\t\tParentAccount: %@", {parent}));
}

void AdminConsoleChannel::resetServerTime() {
  const std::string parent = parentAccountName();
  remoteTrace(text::format("Admin Channel Reset Server time called due to user Auth failed for parent account %@", {parent}));
  if (!DomainResponseHandler::isValidResponse()) {
    platform::trace(platform::TraceKind::Daemon, "Prxoy Failure:Admin console reset ST failed");
    waitUnlessStopped(std::chrono::seconds(2));
    return;
  }
  // The credentials of one signed-in profile of one sub-account.
  std::map<std::string, std::set<std::string>> accounts;
  if (env_.subAccounts) {
    accounts = env_.subAccounts(parent);
  } else {
    for (const std::string& sub : UserDS::userDsObject().addedSubAccountsForParentAccount(parent))
      accounts[sub] = UserDS::userDsObject().profilesForSubAccount(sub);
  }
  if (accounts.empty() || accounts.begin()->second.empty()) return;
  NBSupportFileManager files;
  files.setNuberoUserName(accounts.begin()->first);
  files.setProfileName(*accounts.begin()->second.begin());
  const std::optional<platform::Value> details =
      platform::plist::readFile(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {files.homeFolder()}));
  if (!details) return;
  const std::string user = (*details)["Username"].toString();
  const std::string password = NSStringHalvernExtension::decryptedString((*details)["Password"].toString());
  std::string url, body = "uid=" + esc(user) + "&pwd=" + esc(password);
  if (user == parent) {
    remoteTrace(text::format("Reset server time for admin channel : RemoteLogin User: %@ ", {user}));
    url = env_.webLoginBase + "/nubero/viewjsp/RemoteLogin.jsp";
  } else {
    remoteTrace(text::format("Reset server time for admin channel : getNSToken User: %@ ", {user}));
    url = env_.tokenBase + "/nuberoent/api/token/getNSToken";
    body += "&parent=" + esc(parent);
  }
  URLRequest request(url);
  request.HTTPMethod = "POST";
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.HTTPBody = body;
  request.timeoutInterval = 100;
  request.maxResponseBytes = kTokenAnswerMaxBytes;  // a token and a few fields
  URLConnection connection(request);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> reply = connection.sendSynchronousRequest(request, &response, &error);
  const std::optional<platform::Value> json = reply ? platform::json::parse(*reply) : std::nullopt;
  const std::int64_t seconds = json ? secondsOfToken((*json)["token"].toString()) : 0;
  if (seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    clockSeconds_ = seconds;
    return;
  }
  waitUnlessStopped(std::chrono::seconds(2));
}

}  // namespace remote
