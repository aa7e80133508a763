#include "remote/session/RemoteAccessRequests.h"

#include <thread>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyCredentials.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/urlEncode.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/channels/DBReadWriteWebSocketConnection.h"
#include "remote/dashboard/DashboardDatabase.h"

namespace remote {

namespace text = platform::text;
using platform::Value;

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

std::string escaped(const std::string& value) {
  return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(value);
}

std::string accountOf(const Value& details) {
  const std::string name = details["NuberoUsername"].toString();
  return name.empty() ? details["Username"].toString() : name;
}

// The token as the channel server wants it; "" when it does not read as a server time.
std::string normalised(const std::string& token) {
  if (token.empty()) return {};
  const std::string plain = urlEncode::decrtyptServerTime(token);
  return plain.empty() ? std::string() : urlEncode::encryptServerTime(plain);
}

// What a reply says without what it carries: the trace sees only whether a token came.
std::string replySummary(const std::optional<Value>& reply) {
  if (!reply) return "(no reply)";
  if (RemoteAccessRequests::tokenOf(reply)) return "(token)";
  return reply->isDictionary() ? "(no token)" : "(not a dictionary)";
}

}  // namespace

RemoteAccessRequests::RemoteAccessRequests(Options options) : options_(std::move(options)) {
  transport_ = options_.transport ? options_.transport : std::make_shared<HttpsChannelTransport>();
}

ChannelTransport& RemoteAccessRequests::transport() { return *transport_; }

std::optional<std::string> RemoteAccessRequests::tokenOf(const std::optional<Value>& reply) {
  if (!reply || !reply->isDictionary() || !(*reply)["token"].isString()) return std::nullopt;
  const std::string token = (*reply)["token"].asString();
  if (token.empty()) return std::nullopt;
  return token;
}

void RemoteAccessRequests::clearTokenTimes() {
  std::lock_guard<std::mutex> lock(mutex_);
  tokenTimes_.clear();
}

std::optional<Value> RemoteAccessRequests::postLogin(const std::string& server, const std::string& path, const std::string& body, int& errorCode,
                                                     std::string& parseError) {
  if (!options_.webLoginBase) return std::nullopt;
  URLRequest request(options_.webLoginBase(server) + path);
  request.HTTPMethod = "POST";
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.HTTPBody = body;
  request.timeoutInterval = 60;
  request.maxResponseBytes = kTokenAnswerMaxBytes;  // a token and a few fields
  URLConnection connection(request);
  applyProxyCredentials(connection);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> data = connection.sendSynchronousRequest(request, &response, &error);
  errorCode = error ? static_cast<int>(error->code) : 0;
  if (!data || data->empty()) return std::nullopt;
  std::optional<Value> json = platform::json::parse(*data);
  if (!json) parseError = "not JSON";
  return json;
}

std::optional<Value> RemoteAccessRequests::fetchServerTime(const Value& details, const std::string& user,
                                                           const std::string& profile, bool pollingFlow) {
  if (!pollingFlow) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = user + "_" + profile;
    auto it = tokenTimes_.find(key);
    if (it != tokenTimes_.end() && now - it->second <= options_.tokenGuard) {
      remoteTrace(text::format("fetch Server timecalled in  less than 120 seconds found for user %@ profile %@\n",
                               {user, profile}));
      return std::nullopt;
    }
    tokenTimes_[key] = now;
  }
  if (!details.isDictionary()) return std::nullopt;
  if (!DomainResponseHandler::isValidResponse()) {
    platform::trace(platform::TraceKind::Daemon, "Proxy Failure:Fetching ST failed");
    return std::nullopt;
  }
  const std::string body = "uid=" + escaped(accountOf(details)) + "&pwd=" +
                           escaped(NSStringHalvernExtension::decryptedString(details["Password"].toString()));
  int errorCode = 0;
  std::string parseError;
  std::optional<Value> reply = postLogin(details["remote_manage_server_https"].toString(), "/nubero/viewjsp/RemoteLogin.jsp", body, errorCode, parseError);
  remoteTrace(text::format("Fetching ST data for remote access :  \t\t\tUser: %@ Profile: %@ ::: %@ | error while "
                           "fetching from server : %ld | error while parsing :  %@",
                           {user, profile, replySummary(reply), std::to_string(errorCode), parseError}));
  return reply;
}

std::optional<std::string> RemoteAccessRequests::fetchServerTimeWithRetry(const Value& details, const std::string& user,
                                                                          const std::string& profile, bool pollingFlow) {
  std::optional<Value> reply;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      remoteTrace(text::format("Fetch ST with retry time for remote access Username:%@ profile:%@ retryCount:%ld",
                               {user, profile, std::to_string(attempt)}));
      if (options_.waitUnlessStopped ? options_.waitUnlessStopped(options_.retryPause)
                                     : (std::this_thread::sleep_for(options_.retryPause), false))
        break;
    }
    reply = fetchServerTime(details, user, profile, pollingFlow);
    if (reply && !reply->isDictionary()) return std::nullopt;  // an answer, but no token in it
    if (std::optional<std::string> token = tokenOf(reply)) return token;
  }
  return tokenOf(reply);
}

std::optional<std::string> RemoteAccessRequests::fetchAdminServerTime(const Value& details, const std::string& user,
                                                                      const std::string& profile,
                                                                      const std::string& parent,
                                                                      const std::string& server, bool daemonStart) {
  if (!DomainResponseHandler::isValidResponse()) {
    platform::trace(platform::TraceKind::Daemon, "Proxy Failure:start admin chanel failed");
    return std::nullopt;
  }
  const std::string account = accountOf(details);
  std::string body = "uid=" + escaped(account) + "&pwd=" +
                     escaped(NSStringHalvernExtension::decryptedString(details["Password"].toString()));
  const bool own = parent == account;
  if (!own) body += "&parent=" + escaped(parent);
  int errorCode = 0;
  std::string parseError;
  const std::optional<Value> reply =
      postLogin(server, own ? "/nubero/viewjsp/RemoteLogin.jsp" : "/nuberoent/api/token/getNSToken", body, errorCode, parseError);
  remoteTrace(text::format(daemonStart ? "Fetching ST data for admin access on daemon start:  \t\t\tUser: %@ Profile: %@ "
                                         "::: %@ | error while fetching from server : %ld | | error while parsing : %@"
                                       : "Fetching ST data for admin access on login,etc..:  \t\t\tUser: %@ Profile: %@ "
                                         "::: %@ | error while fetching from server : %ld | error while parsing : %@",
                           {user, profile, replySummary(reply), std::to_string(errorCode), parseError}));
  return tokenOf(reply);
}

std::optional<ChannelReply> RemoteAccessRequests::statusReply(const std::string& token, const std::string& user,
                                                              const std::string& profile, const std::string& mid,
                                                              const std::string& server) {
  const std::string st = normalised(token);
  if (st.empty() || server.empty()) return std::nullopt;
  const TransportResult r = transport().httpsCall(channelURL(server, options_.portNo, Endpoint::Sub),
                                                  forms::subWithPs(channelnames::accStatus(user, mid, profile), st));
  if (r.error && !r.reply)
    remoteTrace(text::format("Check accstatus. \t\t\tUser: %@ Profile: %@ Reason:%@",
                             {user, profile, std::to_string(r.error->code)}));
  return r.reply;
}

AccountStatus RemoteAccessRequests::checkAccStatus(const std::string& token, const std::string& user,
                                                   const std::string& profile, const std::string& mid,
                                                   const std::string& server) {
  remoteTrace(text::format("Checking AccStatus for remote acces \t\t\tUser: %@ Profile:%@", {user, profile}));
  AccountStatus status;
  const std::optional<ChannelReply> reply = statusReply(token, user, profile, mid, server);
  if (!reply) return status;
  std::string keys;
  if (reply->dictionary().isDictionary())
    for (const auto& [key, value] : reply->dictionary().asDictionary()) keys += (keys.empty() ? "" : ",") + key;
  remoteTrace(text::format("Data received from server for Check accstatus: %@  \t\t\tUser: %@ Profile: %@",
                           {keys, user, profile}));
  if (!reply->is(ReplyType::File)) {
    status.enabled = reply->is(ReplyType::Noop);
    return status;
  }
  HVXMLParserController parser(reply->decodedPayload());
  parser.parseXML();
  if (parser.iTemArray().empty()) return status;
  const Value& item = parser.iTemArray().front();
  status.known = true;
  status.enabled = item["disable"].toString() == "0";
  status.disable = !status.enabled;
  status.block = item["block"].toString() != "0";
  const Value message = Value::dictionary(
      {{"type", "RemoteManage"},
       {"data", Value::dictionary({{"profile", profile},
                                   {"ChannelType", "StartStop"},
                                   {"disable", status.disable},
                                   {"block", status.block}})}});
  if (options_.sendToMonitor) options_.sendToMonitor(message, profile);
  remoteTrace(text::format("Updating Accounting status. sending msg to monitor: %@ \t\t\t User: %@ Profile: %@",
                           {platform::json::serialize(message), user, profile}));
  return status;
}

bool RemoteAccessRequests::getAccStatusForParameter(const std::string& parameter, const std::string& token,
                                                    const std::string& user, const std::string& profile,
                                                    const std::string& mid, const std::string& server) {
  const std::optional<ChannelReply> reply = statusReply(token, user, profile, mid, server);
  if (!reply || !reply->is(ReplyType::File)) return false;
  HVXMLParserController parser(reply->decodedPayload());
  parser.parseXML();
  if (parser.iTemArray().empty()) return false;
  const Value& item = parser.iTemArray().front();
  if (parameter == "hidden") return item.contains("hiddenFlag") && item["hiddenFlag"].toString() == "1";
  if (parameter == "disable") return item["disable"].toString() == "1";
  if (parameter == "block") return item["block"].toString() == "1";
  return false;
}

std::optional<std::string> RemoteAccessRequests::pullPropagationData(const std::string& user, const std::string& server,
                                                                     const std::string& token) {
  const std::string st = normalised(token);
  if (st.empty() || server.empty()) return std::nullopt;
  const TransportResult r = transport().httpsCall(channelURL(server, options_.portNo, Endpoint::Sub),
                                                  forms::subWithPs(channelnames::propServ(user), st));
  if (!r.reply || !r.reply->is(ReplyType::File)) return std::nullopt;
  return r.reply->decodedPayload();
}

std::optional<Value> RemoteAccessRequests::databaseRead(const std::string& url, const std::string& token,
                                                        const Value& content, const std::string& table) {
  if (token.empty()) return std::nullopt;
  DBReadWriteWebSocketConnection connection;
  connection.setContent(content);
  connection.setDbTableName(table);
  connection.setOperationType(DBReadWriteWebSocketConnection::kRead);
  connection.setTimeLimit(options_.databaseLimit);
  if (options_.waitUnlessStopped)
    connection.setCancelCheck([this] { return options_.waitUnlessStopped(std::chrono::milliseconds(0)); });
  DBRequestError error;
  const std::optional<std::string> answer = connection.sendSynchronousRequest(url, token, &error);
  std::optional<Value> parsed = answer ? decodeDatabaseAnswer(*answer) : std::nullopt;
  if (!parsed || !parsed->isDictionary()) {
    remoteTrace(text::format("Dashboard database read of table %@ failed (code %@)", {table, std::to_string(error.code)}));
    return std::nullopt;
  }
  return parsed;
}

Value RemoteAccessRequests::checkAccStatusUsingWebSocketConnection(const std::string& token, const std::string& user,
                                                                   const std::string& profile, const std::string& mid,
                                                                   const std::string& server, const std::string& parent) {
  const std::string name = parent.empty() ? user : parent;
  const Value content = Value::dictionary({{"cname", HVUtility::modifyHalvernUserName(user)},
                                           {"aname", HVUtility::modifyHalvernUserName(name)},
                                           {"pname", profile},
                                           {"mid", mid},
                                           {"operation", "pkey"}});
  Value row = Value::dictionary();
  const std::string st = normalised(token);
  if (!st.empty() && !server.empty()) {
    const std::optional<Value> answer =
        databaseRead(databaseWebSocketURL(server, options_.portNo, user, parent), st, content, "userinformation");
    if (answer && (*answer)["content"].isArray() && (*answer)["content"].size() > 0 &&
        (*answer)["content"].at(0).isDictionary())
      row = (*answer)["content"].at(0);
  }
  const bool disabled = row["dk"].toBool();
  const Value message = Value::dictionary(
      {{"type", "RemoteManage"},
       {"data", Value::dictionary({{"profile", profile}, {"ChannelType", "StartStop"}, {"disable", disabled},
                                   {"block", disabled}})}});
  if (options_.sendToMonitor) options_.sendToMonitor(message, profile);
  remoteTrace(text::format("Updating Accounting status. sending msg to monitor: %@ \t\t\t User: %@ Profile: %@",
                           {platform::json::serialize(message), user, profile}));
  return row;
}

std::optional<Value> RemoteAccessRequests::pullPropagationDataFromDB(const std::string& user, const std::string& parent,
                                                                     const std::string& server, const std::string& token,
                                                                     const std::string& profile) {
  remoteTrace(text::format("Pull propagation data from DB  User:%@  : Profile  %@", {user, profile}));
  const std::string name = parent.empty() ? user : parent;
  const Value content =
      Value::dictionary({{"cname", user}, {"aname", name}, {"pname", name}, {"mid", name}, {"operation", "custom"}});
  if (server.empty()) return std::nullopt;
  const std::optional<Value> answer =
      databaseRead(databaseWebSocketURL(server, options_.portNo, user, parent) + "prop/", token, content, "all");
  if (!answer) {
    remoteTrace(text::format("data read is nil for pull propagation data from DB  User:%@  : Profile  %@", {user, profile}));
    return std::nullopt;
  }
  const Value& records = (*answer)["content"];
  if (records.isArray() && records.size() > 0 && records.at(0).contains("output")) {
    remoteTrace(text::format("db record not found for pull propagation data from DB  User:%@  : Profile  %@ output %@",
                             {user, profile, records.at(0)["output"].toString()}));
    return std::nullopt;
  }
  return answer;
}

std::optional<std::string> RemoteAccessRequests::pullAdminPropagationData(const std::string& parent,
                                                                          const std::string& server,
                                                                          const std::string& token) {
  if (token.empty() || server.empty()) return std::nullopt;
  // The admin body puts "st" before "ps".
  const std::string body = "?cname=" + escaped(channelnames::masterPropServGrp(parent)) + "&seq=1&st=" + token + "&ps=1";
  const TransportResult r = transport().httpsCall(channelURL(server, options_.portNo, Endpoint::Sub), body);
  if (!r.reply || !r.reply->is(ReplyType::File)) return std::nullopt;
  return r.reply->decodedPayload();
}

}  // namespace remote
