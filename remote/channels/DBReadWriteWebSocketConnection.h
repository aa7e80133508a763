#pragma once
// One request to the dashboard's database over a short TLS websocket: read (1), insert (2) or
// the adoption notice (3). The request frame goes out once the connection stands; the last
// decodable frame the server sends is the answer; the request ends when the server closes.
//
// The whole exchange runs on the caller's thread (its own I/O context, no callback thread), so a
// caller on any thread, a channel's frame handler included, cannot deadlock it. The wait has a
// time limit: a server that never closes ends the request with kTimedOut. The server's
// certificate chain and host name are always verified; frames are capped in size.
// One object serves one request; a retry uses a new one.

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace remote {

struct DBRequestError {
  int code = 0;  // the server's close status, or kTimedOut / kNotConnected
  std::string description;
};

class DBReadWriteWebSocketConnection {
 public:
  static constexpr int kRead = 1, kInsert = 2, kAdopt = 3;
  static constexpr int kTimedOut = -1001;
  static constexpr int kNotConnected = -1004;

  void setContent(platform::Value content) { content_ = std::move(content); }
  void setDbTableName(std::string table) { dbTableName_ = std::move(table); }
  void setOperationType(int type) { operationType_ = type; }
  // Limit of the whole exchange (default 100 s).
  void setTimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
  // Checked while waiting; true ends the request at once (a session that stops).
  void setCancelCheck(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

  // Read or insert: headers "client" and "st".
  std::optional<std::string> sendSynchronousRequest(const std::string& url, const std::string& serverTime,
                                                    DBRequestError* error);
  // Adoption notice: headers from `headerData` ("cname", "pname", "aname", "deviceID").
  std::optional<std::string> sendSynchronousRequest(const std::string& url, const std::string& serverTime,
                                                    const platform::Value& headerData, DBRequestError* error);

  // The request frame of the object's type (base64 of compact JSON); nothing when the data lacks
  // a value the type needs or the type is unknown.
  std::optional<std::string> requestFrame() const;
  // The handshake headers for a request of this object's type.
  std::vector<std::pair<std::string, std::string>> handshakeHeaders(const std::string& serverTime,
                                                                    const platform::Value& headerData) const;
  // One text frame from the server: a decodable frame becomes the answer; a "timeout" frame sets
  // the keep-alive interval (and is the answer until another comes).
  void receivedText(const std::string& frame);
  const std::optional<std::string>& responseString() const { return responseString_; }
  std::chrono::milliseconds pingInterval() const { return std::chrono::milliseconds(pingMs_); }

 private:
  std::optional<std::string> run(const std::string& url, const std::string& serverTime,
                                 const platform::Value& headerData, DBRequestError* error);

  platform::Value content_ = platform::Value::dictionary({});
  std::string dbTableName_;
  int operationType_ = 0;
  std::chrono::milliseconds timeLimit_{std::chrono::seconds(100)};
  std::function<bool()> cancelled_;
  std::optional<std::string> responseString_;
  long long pingMs_ = 0;
};

// Decodes an answer (base64 of JSON); nothing when it is not base64 of JSON.
std::optional<platform::Value> decodeDatabaseAnswer(const std::string& answer);

}  // namespace remote
