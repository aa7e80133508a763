#include "daemon/NuberoTCPServer.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "daemon/HomeFolderPermission.h"
#include "link/IPCMessageFrame.h"
#include "link/IPCMessageType.h"
#include "foundation/accounts/AccountNames.h"
#include "foundation/accounts/ServiceUserHolders.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/AccountRights.h"
#include "platform/HostPaths.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using boost::asio::ip::tcp;

void daemonTrace(const std::string& line) { HVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

// Write tag of operation progress (and of its refusals) to a peer.
constexpr long kOperationAnswerTag = 100;

// The keys under which the handlers read a profile and a service user.
constexpr const char* kProfileKeys[] = {"profileName", "Profile", "ProfileName"};
constexpr const char* kUserKeys[] = {"nuberoUserName", "userName", "UserName", "Username"};

bool isRootOnly(const std::string& type) {
  // They name no account: the access of the whole application folder and the machine's own
  // device record.
  return type == "SetPermisson" || type == "SaveRootDeviceInfo";
}

// `path` lies in the home of `account`, and that home belongs to `uid`.
bool ownHomeFolder(uid_t uid, const std::string& account, const platform::Value& path) {
  if (account.empty() || !path.isString()) return false;
  const std::optional<std::string> home = platform::hostpaths::homeForUser(account);
  struct stat st {};
  if (!home || ::stat(home->c_str(), &st) != 0 || st.st_uid != uid) return false;
  return homefolderpermission::isWithinHome(path.asString(), *home);
}

// The messages by which a peer says which service user its account is signed in as.
bool isSignIn(const std::string& type) {
  return type == "PingMessage" || type == "PingFromMonitor" || type == "AutoLogin" || type == "NormalLogin";
}

// No profile but `account` has `user` as its signed-in service user, and no other account holds it
// by root's record (which a restart keeps).
bool signedInNowhereElse(const UserDS& registry, const std::string& user, const std::string& account) {
  std::set<std::string> profiles = registry.profilesSignedInAs(user);
  profiles.erase(account);
  return profiles.empty() && !ServiceUserHolders::shared().heldByAnother(user, account);
}

// `user` is the service user signed in on `account`, and on no other account.
bool isOwnServiceUser(const UserDS& registry, const std::string& user, const std::string& account) {
  return !user.empty() && registry.userLoggedInProfile(account) == user &&
         signedInNowhereElse(registry, user, account);
}

// The answer to a pause, resume, stop or start the peer check refused: the request's own fields
// back to the peer that sent it, as a refused end, so that it learns at once that nothing was
// done rather than by waiting.
platform::Value refusedOperationAnswer(const platform::Value& request) {
  platform::Value answer = platform::Value::dictionary({{"type", "operationProgress"}, {"progressType", 6}});
  for (const char* key : {"userName", "profileName"}) {
    if (request[key].isString()) answer.set(key, request[key]);
  }
  for (const char* key : {"operationType", "operationDetailedType", "operationStartType", "actionType"}) {
    if (request[key].isNumber()) answer.set(key, request[key].asInt());
  }
  answer.set("operationData",
             platform::Value::dictionary({{"completionStatus", 1},
                                          {"isRefused", true},
                                          {"errorString", "The request names an account that is not its sender's own."}}));
  return answer;
}

// The answer to an application's sign-in the peer check refused: the service user is signed in on
// another account of this computer (root's among them), whose backups this account may not reach.
// The application learns it at once, with the way out, instead of taking silence for a sign-in.
platform::Value refusedSignInAnswer(const std::string& type, const platform::Value& data, const std::string& account) {
  const bool ownProfile = data["profileName"].isString() && data["profileName"].asString() == account;
  const char* reason = ownProfile ? "The service user is signed in on another account of this computer. Sign out "
                                    "of it on that account, or sign that account in as another service user, then "
                                    "sign in here again."
                                  : "The sign-in names a profile that is not its sender's own.";
  platform::Value answer = platform::Value::dictionary({{"isRefused", true}, {"errorString", reason}});
  for (const char* key : {"nuberoUserName", "profileName"}) {
    if (data[key].isString()) answer.set(key, data[key]);
  }
  return platform::Value::dictionary({{"type", type}, {"data", answer}});
}

void writeTo(const std::vector<std::shared_ptr<PeerSocket>>& sockets, const platform::Value& message, long tag) {
  if (sockets.empty()) return;
  const std::string body = IPCMessageFrame::body(message);
  if (body.empty()) return;
  const std::string length = IPCMessageFrame::lengthBytes(body.size());
  for (const auto& socket : sockets) {
    if (socket) socket->writeFrame(length, IPCMessageFrame::kLengthTag, body, tag);
  }
}

}  // namespace

struct NuberoTCPServer::Impl : std::enable_shared_from_this<NuberoTCPServer::Impl> {
  Impl(NuberoTCPServerDelegate* d, UserDS& r) : delegate(d), registry(r) {}

  NuberoTCPServerDelegate* delegate;
  UserDS& registry;
  boost::asio::io_context& io = platform::mainIoContext();
  std::unique_ptr<tcp::acceptor> acceptor;  // main loop only
  std::unique_ptr<boost::asio::steady_timer> retryTimer;
  std::uint16_t port = 0;
  bool stopped = false;  // main loop only

  mutable std::mutex listMutex;
  std::vector<std::shared_ptr<NuberoTCPConnection>> connected;

  bool listen() {
    auto a = std::make_unique<tcp::acceptor>(io);
    boost::system::error_code error;
    a->open(tcp::v4(), error);
    if (!error) a->bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), error);
    if (!error) a->listen(boost::asio::socket_base::max_listen_connections, error);
    if (error) return false;
    const auto local = a->local_endpoint(error);
    if (error) return false;
    acceptor = std::move(a);
    port = local.port();
    return true;
  }

  static void writePortFile(std::uint16_t port) {
    const std::string path = NuberoTCPServer::portFilePath();
    if (path.empty()) return;
    const std::string folder = platform::text::deletingLastPathComponent(path);
    if (!folder.empty() && !platform::fileio::isDirectory(folder)) platform::fileio::createDirectories(folder, 0755);
    platform::plist::writeFile(path, platform::Value::dictionary({{"port", static_cast<int>(port)}}),
                               platform::plist::Format::Xml, 0644);
  }

  // An account's programs with no run folder of their own (a su or ssh session) observe their
  // notifications in a folder root makes for them; it is there before any answer on this link.
  void prepareNotificationFolder(const NuberoTCPConnection& connection) {
    const std::optional<uid_t> uid = connection.peerUid();
    if (!uid || *uid == 0 || ::geteuid() != 0) return;
    const std::optional<platform::AccountRights> rights = platform::accountRightsOf(connection.peerAccount());
    std::string error;
    if (!platform::notify::prepareAccountFolder(*uid, rights && rights->uid == *uid ? rights->gid : static_cast<gid_t>(-1), &error))
      daemonTrace("No notification folder for uid " + std::to_string(*uid) + ": " + error);
  }

  void acceptNext() {
    if (stopped || !acceptor) return;
    acceptor->async_accept([self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
      self->onAccept(error, std::move(socket));
    });
  }

  void onAccept(const boost::system::error_code& error, tcp::socket socket) {
    if (stopped) return;
    if (error) {
      if (error == boost::asio::error::operation_aborted) return;
      // Out of descriptors and the like: try again shortly rather than spinning.
      retryTimer = std::make_unique<boost::asio::steady_timer>(io, std::chrono::milliseconds(100));
      retryTimer->async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        if (!e) self->acceptNext();
      });
      return;
    }
    auto connection = NuberoTCPConnection::adopt(std::move(socket));
    daemonTrace("Accepted new socket with port " + std::to_string(connection->localPort()));
    prepareNotificationFolder(*connection);
    {
      std::lock_guard lock(listMutex);
      connected.push_back(connection);
    }
    std::weak_ptr<Impl> weak = shared_from_this();
    connection->start(
        [weak](const std::shared_ptr<NuberoTCPConnection>& c, platform::Value message) {
          if (auto self = weak.lock()) self->onMessage(c, std::move(message));
        },
        [weak](const std::shared_ptr<NuberoTCPConnection>& c) {
          if (auto self = weak.lock()) self->onClosed(c);
        });
    if (delegate) delegate->didAcceptNewSocket(connection);
    acceptNext();
  }

  void onMessage(const std::shared_ptr<NuberoTCPConnection>& connection, platform::Value message) {
    if (stopped) return;
    IPCMessageRecord record{message["type"].asString(), std::move(message["data"]), connection};
    const PeerVerdict v = verdict(*connection, record.type, record.data);
    // A type outside the table is ignored anyway; its text (the peer's) never reaches the trace.
    if (v != PeerVerdict::Passes && messageEnum(record.type) == 0) return;
    const auto peer = [&] {
      return "a local peer of uid " +
             (connection->peerUid() ? std::to_string(*connection->peerUid()) : std::string("unknown"));
    };
    switch (v) {
      case PeerVerdict::Passes:
        claimServiceUser(*connection, record.type, record.data);
        break;
      case PeerVerdict::RootOnly:
        daemonTrace("Refused " + record.type + " from a local peer that is not root");
        return;
      case PeerVerdict::NotItsOwn:
        daemonTrace("Refused " + record.type + " from " + peer() +
                    ": it names a profile or service user that is not its own");
        if (record.type == "clientCoreOperation" && record.data.isDictionary())
          connection->sendMessage(refusedOperationAnswer(record.data), kOperationAnswerTag);
        if (isSignIn(record.type) && record.type != "PingFromMonitor" && record.data.isDictionary())
          connection->sendMessage(refusedSignInAnswer(record.type, record.data, connection->peerAccount()), kOperationAnswerTag);
        return;
      case PeerVerdict::NameNotPlain:
        // The key only: the name itself is the peer's text.
        daemonTrace("Refused " + record.type + " from " + peer() + ": its \"" +
                    AccountNames::firstNameThatIsNotPlain(record.data) + "\" is not one plain name");
        return;
    }
    if (delegate) delegate->didReceiveIPCMessage(record);
  }

  // An account's own sign-in makes it the holder of the service user it names, when its own login
  // details name it and no other account holds it.
  static void claimServiceUser(const NuberoTCPConnection& connection, const std::string& type, const platform::Value& data) {
    if (!isSignIn(type) || !data.isDictionary()) return;
    const std::string& account = connection.peerAccount();
    if (account.empty() || !data["profileName"].isString() || data["profileName"].asString() != account) return;
    if (!data["nuberoUserName"].isString()) return;
    ServiceUserHolders::shared().claim(data["nuberoUserName"].asString(), account);
  }

  void onClosed(const std::shared_ptr<NuberoTCPConnection>& connection) {
    if (stopped) return;
    {
      std::lock_guard lock(listMutex);
      connected.erase(std::remove(connected.begin(), connected.end(), connection), connected.end());
    }
    // Nothing of a closed connection stays behind in the registry.
    registry.removeEntriesForSocket(connection);
    daemonTrace("Removed socket with port " + std::to_string(connection->localPort()));
    if (delegate) delegate->socketDidDisconnect(connection);
  }

  PeerVerdict verdict(const NuberoTCPConnection& connection, const std::string& type,
                      const platform::Value& data) const {
    std::string jobUser;
    if (type == "ScThrottlechanged" && delegate) jobUser = delegate->legacyJobServiceUser();
    return NuberoTCPServer::peerVerdict(connection.peerUid(), connection.peerAccount(), type, data, registry, jobUser);
  }

  void shutdown() {
    stopped = true;
    delegate = nullptr;
    boost::system::error_code ignored;
    if (retryTimer) retryTimer->cancel();
    if (acceptor) acceptor->close(ignored);
    std::vector<std::shared_ptr<NuberoTCPConnection>> connections;
    {
      std::lock_guard lock(listMutex);
      connections.swap(connected);
    }
    for (const auto& c : connections) c->closeNow();
  }
};

NuberoTCPServer::NuberoTCPServer(NuberoTCPServerDelegate* delegate)
    : NuberoTCPServer(delegate, UserDS::userDsObject()) {}

NuberoTCPServer::NuberoTCPServer(NuberoTCPServerDelegate* delegate, UserDS& registry)
    : impl_(std::make_shared<Impl>(delegate, registry)) {}

NuberoTCPServer::~NuberoTCPServer() { impl_->shutdown(); }

std::string NuberoTCPServer::portFilePath() {
  const std::string value = HVLocalizedString("TCPPortFile");
  if (value.empty()) return {};
  return platform::text::standardizePath(value);
}

std::uint16_t NuberoTCPServer::initializeTCPServer() {
  while (!impl_->listen()) {
    // Listening on the loopback interface only fails while the system is short of something;
    // keep trying, without spinning a processor.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The file is in place before the first connection is accepted.
  Impl::writePortFile(impl_->port);
  impl_->acceptNext();
  return impl_->port;
}

std::uint16_t NuberoTCPServer::port() const { return impl_->port; }

std::vector<std::shared_ptr<NuberoTCPConnection>> NuberoTCPServer::connectedSockets() const {
  std::lock_guard lock(impl_->listMutex);
  return impl_->connected;
}

NuberoTCPServer::PeerVerdict NuberoTCPServer::peerVerdict(const NuberoTCPConnection& connection,
                                                          const std::string& type,
                                                          const platform::Value& data) const {
  return impl_->verdict(connection, type, data);
}

NuberoTCPServer::PeerVerdict NuberoTCPServer::peerVerdict(std::optional<uid_t> uid, const std::string& account,
                                                          const std::string& type, const platform::Value& data,
                                                          const UserDS& registry,
                                                          const std::string& legacyJobServiceUser) {
  // Nothing is built from such a name, whoever sends it.
  if (!AccountNames::namesArePlain(data)) return PeerVerdict::NameNotPlain;
  if (uid && *uid == 0) return PeerVerdict::Passes;
  if (type == "SetPermisson" && data.isDictionary() && data.contains("path")) {
    return uid && ownHomeFolder(*uid, account, data["path"]) ? PeerVerdict::Passes : PeerVerdict::NotItsOwn;
  }
  if (isRootOnly(type)) return PeerVerdict::RootOnly;
  // An account's switch of its scheduled jobs names the account it is for.
  if (type == "SchedulesSwitch" && !(data.isDictionary() && data.contains("profileName"))) return PeerVerdict::NotItsOwn;
  if (type == "ScThrottlechanged" &&
      (account.empty() || !isOwnServiceUser(registry, legacyJobServiceUser, account))) {
    return PeerVerdict::NotItsOwn;
  }
  for (const char* key : kProfileKeys) {
    if (!data.contains(key)) continue;
    const platform::Value& profile = data[key];
    if (account.empty() || !profile.isString() || profile.asString() != account) return PeerVerdict::NotItsOwn;
  }
  const bool signIn = isSignIn(type);
  for (const char* key : kUserKeys) {
    if (!data.contains(key)) continue;
    const platform::Value& named = data[key];
    // A peer without an account speaks for no service user.
    if (account.empty() || !named.isString()) return PeerVerdict::NotItsOwn;
    const std::string& user = named.asString();
    // A sign-in may move the account to another service user, never to one of another account.
    const bool own = signIn ? signedInNowhereElse(registry, user, account) : isOwnServiceUser(registry, user, account);
    if (!own) return PeerVerdict::NotItsOwn;
  }
  return PeerVerdict::Passes;
}

void NuberoTCPServer::sendData(const platform::Value& message, long tag, const std::optional<std::string>& profile) {
  impl_->registry.sendData(message, tag, profile);
}

void NuberoTCPServer::sendData(const platform::Value& message, long tag, const std::optional<std::string>& profile,
                               const std::string& user) {
  impl_->registry.sendData(message, tag, profile, user);
}

void NuberoTCPServer::sendTCPToClientSpecifiedProfileWithData(const platform::Value& message, long tag,
                                                              const std::optional<std::string>& profile,
                                                              const std::string& user) {
  std::vector<std::shared_ptr<PeerSocket>> targets;
  if (profile) {
    if (impl_->registry.userLoggedInProfile(*profile) == user) {
      targets = impl_->registry.socketsOnProfile(*profile);
    }
  } else {
    targets = impl_->registry.socketsForAllClientsWithUser(user);
  }
  writeTo(targets, message, tag);
}

platform::Value NuberoTCPServer::inProgressLogMessage(const InProgressLogSource& source, const std::string& opType,
                                                      const std::string& status,
                                                      const std::optional<std::string>& start,
                                                      const std::string& endTime) {
  platform::Value data = platform::Value::dictionary();
  data["opType"] = opType;
  data["Status"] = status;
  data["TotalFileCount"] = std::to_string(source.totalFileCount);
  data["SyncFileCount"] = "0";
  std::string name;
  if (source.sessionFilePath && !source.sessionFilePath->empty()) {
    const std::string path = platform::text::standardizePath(*source.sessionFilePath);
    data["logFilePath"] = path;
    name = platform::text::lastPathComponent(path);
  }
  data["nuberoUserName"] = source.userName;
  // The first three "-"-separated parts of the session file's name (fewer when it has fewer).
  std::vector<std::string> parts = platform::text::split(name, "-");
  if (parts.size() > 3) parts.resize(3);
  for (std::string& part : parts) part = platform::text::trim(part);
  data["logfile"] = platform::text::join(parts, "-");
  if (start) data["StartTime"] = *start;
  data["duration"] = HVUtility::getSessionDurationWithStartDate(source.operationStartTime, endTime);
  return platform::Value::dictionary({{"type", "InProgressLog"}, {"data", std::move(data)}});
}

void NuberoTCPServer::postLogMsgToMonitor(const InProgressLogSource& source, const std::string& opType,
                                          const platform::Value& /*action*/, const std::string& status,
                                          const std::optional<std::string>& start, const std::string& endTime) {
  impl_->registry.sendToAccountMonitors(inProgressLogMessage(source, opType, status, start, endTime),
                                        ipcCode(IPCMessageType::InProgressLog), "", source.userName);
}
