#pragma once
// The dashboard database as a websocket-flow session reaches it: one insert or read through a
// new DBReadWriteWebSocketConnection per attempt, at most three attempts. A close with 4009
// renews the session's server time before the next attempt. Runs on the caller's thread; never
// call it with a lock held that the session's other threads need.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"
#include "remote/channels/ChannelReadWriteOperation.h"

namespace remote {

struct DatabaseRhythm {
  std::chrono::milliseconds retryPause{std::chrono::seconds(2)};     // between attempts
  std::chrono::milliseconds renewPause{std::chrono::seconds(120)};   // before a later renewal
  std::chrono::milliseconds requestLimit{std::chrono::seconds(100)};  // one exchange at most
};

// "wss://server:port/ws/qarnnotifydb/<base64 of the account, "/" as E8BE070AD808>/"; the account
// is the parent when there is one, else the user, lower case.
std::string databaseWebSocketURL(const std::string& server, const std::string& port, const std::string& user,
                                 const std::string& parent);

// The parsed answer (a dictionary) or nothing. Without a server time nothing is sent. An insert
// whose answer carries a "status" other than success was refused for what it holds: nothing, and
// `refused` (when given) is set when the last attempt ended so.
std::optional<platform::Value> writeToDB(ChannelSession& session, const std::string& url, const platform::Value& content,
                                         const std::string& table, const DatabaseRhythm& rhythm, bool* refused = nullptr);
std::optional<platform::Value> readFromDB(ChannelSession& session, const std::string& url, const platform::Value& content,
                                          const std::string& table, const DatabaseRhythm& rhythm);

// The REST way to the same database. The body is "?endpoint=<base64 of the account>&data=<the
// request, base64 of JSON>"; the call appends "&st=<server time>". Every value is form-escaped,
// so a "+" of the base64 texts or the server time arrives as "+".
std::string restURL(const std::string& server, const std::string& port, const std::string& operation);
std::string restRequestBody(const platform::Value& content, const std::string& table, const std::string& channelType,
                            const std::optional<std::string>& operation, const std::string& accountName);
// At most three attempts, `retryPause` apart; a refused server time is renewed before the next
// attempt (from the third on after `renewPause`). A reply that is base64 but not JSON ends the
// call. The parsed answer (a dictionary) or nothing.
std::optional<platform::Value> synchronousRestCall(ChannelSession& session, const std::string& url, const std::string& body,
                                                   const DatabaseRhythm& rhythm, bool* refused = nullptr);
// The same on a pool thread; returns at once and only traces the outcome.
void asynchronousRestCall(std::shared_ptr<ChannelSession> session, const std::string& url, const std::string& body,
                          const DatabaseRhythm& rhythm);

}  // namespace remote
