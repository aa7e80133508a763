#pragma once
// The daemon's end of the local link: one listener on 127.0.0.1 with a port the system picks,
// the port file through which the monitor and the desktop application find it, the accepted
// connections, the peer check applied to every message before the delegate sees it, and the
// senders that address peers through the registry (UserDS).
//
// The listener's and connections' callbacks, and so the delegate, run on the main loop. The
// senders may be called from any thread. Destroy the server on the main loop, or while the main
// loop is not running.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/NuberoTCPConnection.h"
#include "platform/Value.h"

class UserDS;

// One message as the reader hands it on: [type, data, connection].
struct IPCMessageRecord {
  std::string type;
  platform::Value data;
  std::shared_ptr<NuberoTCPConnection> connection;
};

class NuberoTCPServerDelegate {
 public:
  virtual ~NuberoTCPServerDelegate() = default;
  virtual void didAcceptNewSocket(const std::shared_ptr<NuberoTCPConnection>& /*connection*/) {}
  // Only messages that passed the peer check arrive here.
  virtual void didReceiveIPCMessage(const IPCMessageRecord& /*record*/) {}
  virtual void socketDidDisconnect(const std::shared_ptr<NuberoTCPConnection>& /*connection*/) {}
  // The service user of the older-style scheduled job while one runs, "" when none (the peer
  // check lets a peer change that job's bandwidth only when the job is its own account's).
  virtual std::string legacyJobServiceUser() const { return {}; }
};

// What the "InProgressLog" message reports of the controller's current operation.
struct InProgressLogSource {
  long totalFileCount = 0;
  std::optional<std::string> sessionFilePath;  // the current session file, when one is set
  std::string userName;                        // the controller's current service user
  std::string operationStartTime;              // the online log controller's start (session-log time)
};

class NuberoTCPServer {
 public:
  // `delegate` must outlive the server. The registry is the daemon's unless a test gives one.
  explicit NuberoTCPServer(NuberoTCPServerDelegate* delegate);
  NuberoTCPServer(NuberoTCPServerDelegate* delegate, UserDS& registry);
  ~NuberoTCPServer();
  NuberoTCPServer(const NuberoTCPServer&) = delete;
  NuberoTCPServer& operator=(const NuberoTCPServer&) = delete;

  // Listens on 127.0.0.1, port 0 (retried until listening works), writes {"port": port} to the
  // port file, and only then starts accepting. Returns the port. Call once, at start-up.
  std::uint16_t initializeTCPServer();
  std::uint16_t port() const;
  // The standardized path of the key `TCPPortFile`.
  static std::string portFilePath();

  // Every open accepted connection (a snapshot; any thread).
  std::vector<std::shared_ptr<NuberoTCPConnection>> connectedSockets() const;

  // The peer check, the one place that says what a peer may ask for. No peer, root included,
  // names a profile, service user or device that is not one plain path component
  // (AccountNames). Past that, a root peer may send anything. Any other peer acts only for its
  // own account A (the account of its user id):
  // - "SetPermisson" and "SaveRootDeviceInfo" are root's alone, but for a "SetPermisson" whose
  //   "path" lies in A's own home (a home that belongs to the peer's user id), through no link;
  // - every profile the "data" names ("profileName", "Profile", "ProfileName") is A;
  // - every service user it names ("nuberoUserName", "userName", "UserName", "Username") is A's
  //   own: the one the registry has as signed in on A (by A's own peers, or by root), and on no
  //   other account. A sign-in ("PingMessage", "PingFromMonitor", "AutoLogin", "NormalLogin")
  //   may name a new service user for A, but never one signed in on another account;
  // - "ScThrottlechanged" only while the older-style job runs for A's own service user;
  // - a peer whose account is unknown names no profile and no service user.
  // A message that fails is dropped with a trace line and no reply.
  enum class PeerVerdict { Passes, RootOnly, NotItsOwn, NameNotPlain };
  PeerVerdict peerVerdict(const NuberoTCPConnection& connection, const std::string& type,
                          const platform::Value& data) const;
  // The same rule for a peer's user id and account name.
  static PeerVerdict peerVerdict(std::optional<uid_t> uid, const std::string& account, const std::string& type,
                                 const platform::Value& data, const UserDS& registry,
                                 const std::string& legacyJobServiceUser = {});
  static bool peerCheck(std::optional<uid_t> uid, const std::string& account, const std::string& type,
                        const platform::Value& data, const UserDS& registry,
                        const std::string& legacyJobServiceUser = {}) {
    return peerVerdict(uid, account, type, data, registry, legacyJobServiceUser) == PeerVerdict::Passes;
  }

  // Senders (any thread). To the monitor of `profile`, or to every monitor.
  void sendData(const platform::Value& message, long tag, const std::optional<std::string>& profile);
  // To the console user's application while it is signed in as `user` (a given profile only
  // selects this), or without a profile to every application signed in as `user`.
  void sendData(const platform::Value& message, long tag, const std::optional<std::string>& profile,
                const std::string& user);
  // To the application of `profile` while it is signed in as `user`, or without a profile to
  // every application signed in as `user`.
  void sendTCPToClientSpecifiedProfileWithData(const platform::Value& message, long tag,
                                               const std::optional<std::string>& profile, const std::string& user);
  // "InProgressLog" to the monitors of the source's service user (tag 10); `action` is not used.
  void postLogMsgToMonitor(const InProgressLogSource& source, const std::string& opType, const platform::Value& action,
                           const std::string& status, const std::optional<std::string>& start,
                           const std::string& endTime);
  static platform::Value inProgressLogMessage(const InProgressLogSource& source, const std::string& opType,
                                              const std::string& status, const std::optional<std::string>& start,
                                              const std::string& endTime);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};
