#include "remote/dashboard/DashboardDatabase.h"

#include <algorithm>
#include <cctype>

#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/urlEncode.h"
#include "platform/Dispatch.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/channels/DBReadWriteWebSocketConnection.h"

namespace remote {

namespace {

namespace text = platform::text;
void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

// An answer of the database that says it did not store what it got: a "status" other than
// success. An answer without a status is the database's ordinary answer.
bool insertRefused(const platform::Value& answer) {
  if (!answer.contains("status")) return false;
  std::string status = answer["status"].toString();
  std::transform(status.begin(), status.end(), status.begin(), [](unsigned char c) { return std::tolower(c); });
  return status != "success";
}

std::optional<platform::Value> request(ChannelSession& session, const std::string& url, const platform::Value& content,
                                       const std::string& table, int type, const DatabaseRhythm& rhythm, bool* refused) {
  if (refused) *refused = false;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (refused) *refused = false;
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
      // An insert the database answers {"status":"failed"} did not land: a refusal of what it holds.
      const bool answered = parsed && parsed->isDictionary() && (*parsed)["channeltype"].toString() != "timeout";
      if (answered && (type != DBReadWriteWebSocketConnection::kInsert || !insertRefused(*parsed))) return parsed;
      if (answered && refused) *refused = true;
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
                                         const std::string& table, const DatabaseRhythm& rhythm, bool* refused) {
  return request(session, url, content, table, DBReadWriteWebSocketConnection::kInsert, rhythm, refused);
}

std::optional<platform::Value> readFromDB(ChannelSession& session, const std::string& url, const platform::Value& content,
                                          const std::string& table, const DatabaseRhythm& rhythm) {
  return request(session, url, content, table, DBReadWriteWebSocketConnection::kRead, rhythm, nullptr);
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
                                                   const DatabaseRhythm& rhythm, bool* refused) {
  if (refused) *refused = false;
  for (int attempt = 0; attempt <= 2; ++attempt) {
    if (refused) *refused = false;
    if (attempt > 0 && session.waitUnlessStopped(rhythm.retryPause)) return std::nullopt;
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
    if (!reply || reply->empty()) {
      remoteTrace(text::format("Retrying %ld synchronousRestCallWithURL error %@",
                               {std::to_string(attempt), error ? error->description : std::string("(no reply)")}));
      continue;
    }
    // The answer is base64 of JSON; a refusal may also come as plain JSON.
    std::optional<platform::Value> answer;
    if (const std::optional<std::string> bytes = urlEncode::base64DecodeString(*reply)) {
      answer = platform::json::parse(*bytes);
      if (!answer) return std::nullopt;  // base64 that is not JSON is not asked again
    } else {
      answer = platform::json::parse(*reply);
      if (!answer || (*answer)["type"].toString() != "user authentication failed") {
        remoteTrace(text::format("JSON parsing failed, response received(synchronousRestCallWithURL) retry %ld",
                                 {std::to_string(attempt)}));
        continue;
      }
    }
    if (answer->isDictionary() && (*answer)["type"].toString() == "user authentication failed") {
      remoteTrace(text::format("Retrying Remote script call for user :%@ due to user authentication failed with retry "
                               "count %ld",
                               {session.userName(), std::to_string(attempt + 1)}));
      // A server that keeps refusing is asked again only after the longer pause.
      if (attempt > 1 && session.waitUnlessStopped(rhythm.renewPause)) return std::nullopt;
      session.resetServerTime();
      continue;
    }
    if (answer->isDictionary() && (*answer)["status"].toString() != "failed") return answer;
    if (answer->isDictionary() && refused) *refused = true;
    remoteTrace(text::format("Dashboard database REST call failed, attempt %@ User: %@ Profile: %@",
                             {std::to_string(attempt + 1), session.userName(), session.profileName()}));
  }
  return std::nullopt;
}

void asynchronousRestCall(std::shared_ptr<ChannelSession> session, const std::string& url, const std::string& body,
                          const DatabaseRhythm& rhythm) {
  if (!session) return;
  platform::globalQueue().async([session, url, body, rhythm] {
    const std::optional<platform::Value> answer = synchronousRestCall(*session, url, body, rhythm);
    remoteTrace(text::format("(aSynchronousRestCallWithURL) Websocket Data : %@ User: %@ Profile: %@",
                             {answer ? std::string("answered") : std::string("(null)"), session->userName(),
                              session->profileName()}));
  });
}

}  // namespace remote
