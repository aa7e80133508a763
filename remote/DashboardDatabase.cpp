#include "remote/DashboardDatabase.h"

#include "foundation/HVUtility.h"
#include "foundation/NSStringHalvernExtension.h"
#include "foundation/URLConnection.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/DBReadWriteWebSocketConnection.h"

namespace remote {

namespace {

namespace text = platform::text;
void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

std::optional<platform::Value> request(ChannelSession& session, const std::string& url, const platform::Value& content,
                                       const std::string& table, int type, const DatabaseRhythm& rhythm) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string st = session.serverTime();
    if (st.empty() || session.stopOperation()) return std::nullopt;
    DBReadWriteWebSocketConnection connection;
    connection.setContent(content);
    connection.setDbTableName(table);
    connection.setOperationType(type);
    connection.setTimeLimit(rhythm.requestLimit);
    connection.setCancelCheck([&session] { return session.stopOperation(); });
    DBRequestError error;
    if (const std::optional<std::string> answer = connection.sendSynchronousRequest(url, st, &error)) {
      std::optional<platform::Value> parsed = decodeDatabaseAnswer(*answer);
      if (parsed && parsed->isDictionary() && (*parsed)["channeltype"].toString() != "timeout") return parsed;
    }
    remoteTrace(text::format("Dashboard database %@ of table %@ failed (code %@), attempt %@ User: %@ Profile: %@",
                             {type == DBReadWriteWebSocketConnection::kRead ? "read" : "insert", table,
                              std::to_string(error.code), std::to_string(attempt), session.userName(),
                              session.profileName()}));
    if (attempt == 3) break;
    if (session.waitUnlessStopped(rhythm.retryPause)) return std::nullopt;
    if (error.code == 4009) {
      // Later renewals wait first: a server that keeps refusing is not asked every 2 s.
      const bool waitFirst = type == DBReadWriteWebSocketConnection::kInsert ? attempt >= 2 : attempt >= 3;
      if (waitFirst && session.waitUnlessStopped(rhythm.renewPause)) return std::nullopt;
      session.resetServerTime();
    }
  }
  return std::nullopt;
}

}  // namespace

std::string databaseWebSocketURL(const std::string& server, const std::string& port, const std::string& user,
                                 const std::string& parent) {
  const std::string account = HVUtility::modifyHalvernUserName(parent.empty() ? user : parent);
  std::string b64 = HVUtility::getBase64EncodedStringFromString(account);
  for (std::size_t at = b64.find('/'); at != std::string::npos; at = b64.find('/', at + 12)) b64.replace(at, 1, "E8BE070AD808");
  return "wss://" + server + ":" + port + "/ws/qarnnotifydb/" + b64 + "/";
}

std::optional<platform::Value> writeToDB(ChannelSession& session, const std::string& url, const platform::Value& content,
                                         const std::string& table, const DatabaseRhythm& rhythm) {
  return request(session, url, content, table, DBReadWriteWebSocketConnection::kInsert, rhythm);
}

std::optional<platform::Value> readFromDB(ChannelSession& session, const std::string& url, const platform::Value& content,
                                          const std::string& table, const DatabaseRhythm& rhythm) {
  return request(session, url, content, table, DBReadWriteWebSocketConnection::kRead, rhythm);
}

std::string restURL(const std::string& server, const std::string& port, const std::string& operation) {
  return "https://" + server + ":" + port + "/" + operation;
}

std::string restRequestBody(const platform::Value& content, const std::string& table, const std::string& channelType,
                            const std::optional<std::string>& operation, const std::string& accountName) {
  DBReadWriteWebSocketConnection builder;
  platform::Value data = content;
  if (operation) data["operation"] = *operation;
  builder.setContent(data);
  builder.setDbTableName(table);
  builder.setOperationType(channelType == "read" ? DBReadWriteWebSocketConnection::kRead
                                                 : DBReadWriteWebSocketConnection::kInsert);
  auto esc = NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey;
  return "?endpoint=" + esc(HVUtility::getBase64EncodedStringFromString(accountName)) +
         "&data=" + esc(builder.requestFrame().value_or(""));
}

std::optional<platform::Value> synchronousRestCall(ChannelSession& session, const std::string& url, const std::string& body,
                                                   const DatabaseRhythm& rhythm) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::string st = session.serverTime();
    if (st.empty() || session.stopOperation()) return std::nullopt;
    URLRequest request(url);
    request.HTTPMethod = "POST";
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.HTTPBody = body + "&st=" + NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(st);
    request.timeoutInterval = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(rhythm.requestLimit).count());
    URLConnection connection;  // no re-sends of its own: the attempts are counted here
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    const std::optional<std::string> reply = connection.sendSynchronousRequest(request, &response, &error);
    if (reply) {
      if (std::optional<platform::Value> answer = decodeDatabaseAnswer(*reply); answer && answer->isDictionary()) return answer;
      const std::optional<platform::Value> plain = platform::json::parse(*reply);
      if (plain && (*plain)["type"].toString() == "user authentication failed") {
        session.resetServerTime();
        continue;
      }
    }
    remoteTrace(text::format("Dashboard database REST call failed, attempt %@ User: %@ Profile: %@",
                             {std::to_string(attempt), session.userName(), session.profileName()}));
    if (attempt < 3 && session.waitUnlessStopped(rhythm.retryPause)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace remote
