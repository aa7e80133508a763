#pragma once
// The daemon's own remote-management requests around a profile's session: the server-time token
// from the web login script (with the websocket flow's 120 s guard and up to three attempts), the
// admin token of an enterprise parent, the polling flow's account status and the pull of what the
// dashboard propagated to the account.
//
// Every call blocks its caller for its request; no lock is held across one. The token-time table
// is the only shared state and is guarded. Replies carry bearer tokens: no reply text, token or
// password reaches a trace line.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"
#include "remote/channels/ChannelTransport.h"

namespace remote {

struct AccountStatus {
  bool enabled = false;
  bool disable = false;
  bool block = false;
  bool known = false;  // the dashboard answered with a status item (else "nothing changed")
};

class RemoteAccessRequests {
 public:
  struct Options {
    // "https://host[:port]" of the web login and admin token scripts for a channel server.
    std::function<std::string(const std::string& server)> webLoginBase;
    std::string portNo = "443";
    std::shared_ptr<ChannelTransport> transport;  // none: HttpsChannelTransport
    std::chrono::milliseconds retryPause{std::chrono::seconds(120)};
    std::chrono::seconds tokenGuard{120};
    // Ends a retry pause early (daemon shutting down); may be empty.
    std::function<bool(std::chrono::milliseconds)> waitUnlessStopped;
    // The remote-manage state message for a profile's monitor (tag 1).
    std::function<void(const platform::Value& message, const std::string& profile)> sendToMonitor;
    // One dashboard database exchange at most.
    std::chrono::milliseconds databaseLimit{std::chrono::seconds(100)};
  };

  explicit RemoteAccessRequests(Options options);

  // One web-login attempt for the account of `details` (a last-login details dictionary). In the
  // websocket flow a second fetch for the same user and profile within the guard gives none.
  std::optional<platform::Value> fetchServerTime(const platform::Value& details, const std::string& user,
                                                 const std::string& profile, bool pollingFlow);
  // Up to three attempts, the pause before the second and third; the token, or none.
  std::optional<std::string> fetchServerTimeWithRetry(const platform::Value& details, const std::string& user,
                                                      const std::string& profile, bool pollingFlow);
  // The admin token of `parent`: the web login when the parent is the account itself, else the
  // admin token script with the parent named.
  std::optional<std::string> fetchAdminServerTime(const platform::Value& details, const std::string& user,
                                                  const std::string& profile, const std::string& parent,
                                                  const std::string& server, bool daemonStart);
  // Forgets every token fetch time (a deleted computer fetches again at once).
  void clearTokenTimes();

  // Polling flow: the status item on "<user><mid><profile>_accstatus"; a file reply tells the
  // profile's monitor. Enabled when the dashboard says nothing changed.
  AccountStatus checkAccStatus(const std::string& token, const std::string& user, const std::string& profile,
                               const std::string& mid, const std::string& server);
  // One value of the status item: "hidden", "disable" or "block".
  bool getAccStatusForParameter(const std::string& parameter, const std::string& token, const std::string& user,
                                const std::string& profile, const std::string& mid, const std::string& server);
  // Polling flow: the account's propagated settings ("<user>_prop_serv"); the decoded document,
  // or none.
  std::optional<std::string> pullPropagationData(const std::string& user, const std::string& server,
                                                 const std::string& token);
  // The admin propagation document of a parent ("<parent>_master_prop_serv_grp", token as given).
  std::optional<std::string> pullAdminPropagationData(const std::string& parent, const std::string& server,
                                                      const std::string& token);

  // Websocket flow: the account-status row of this machine and profile in the dashboard table
  // "userinformation" (dk: disabled, AddField4: the computer was deleted, and the deletion
  // record's fields); an empty dictionary when there is none. Tells the profile's monitor.
  platform::Value checkAccStatusUsingWebSocketConnection(const std::string& token, const std::string& user,
                                                         const std::string& profile, const std::string& mid,
                                                         const std::string& server, const std::string& parent);
  // Websocket flow: every record the dashboard propagated to the account (table "all" of its
  // "prop" database), as the database answered; none when it holds none or did not answer.
  std::optional<platform::Value> pullPropagationDataFromDB(const std::string& user, const std::string& parent,
                                                           const std::string& server, const std::string& token,
                                                           const std::string& profile);

  // The web login's token of a parsed reply: a dictionary with a non-empty "token".
  static std::optional<std::string> tokenOf(const std::optional<platform::Value>& reply);

 private:
  std::optional<platform::Value> postLogin(const std::string& server, const std::string& path, const std::string& body, int& errorCode,
                                           std::string& parseError);
  std::optional<ChannelReply> statusReply(const std::string& token, const std::string& user,
                                          const std::string& profile, const std::string& mid,
                                          const std::string& server);
  ChannelTransport& transport();
  std::optional<platform::Value> databaseRead(const std::string& url, const std::string& token,
                                              const platform::Value& content, const std::string& table);

  Options options_;
  std::shared_ptr<ChannelTransport> transport_;
  std::mutex mutex_;  // guards tokenTimes_
  std::map<std::string, std::chrono::steady_clock::time_point> tokenTimes_;
};

}  // namespace remote
