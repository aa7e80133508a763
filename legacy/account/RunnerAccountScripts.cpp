#include "legacy/account/RunnerAccountScripts.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "legacy/core/RunnerFiles.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace legacy {

using namespace runnerfiles;

namespace {

namespace text = platform::text;
using platform::Value;

// The job launcher waits for these; a script that does not answer must not hold it long.
constexpr double kScriptSeconds = 60;


std::string printed(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

std::optional<std::string> RunnerAccountScripts::scriptURL(const std::string& host, const std::string& path) {
  std::string h = text::trim(host);
  if (text::startsWith(h, "https://")) h = h.substr(8);
  while (!h.empty() && h.back() == '/') h.pop_back();
  // A host alone: no other scheme, no user part, no path, nothing that would end the authority.
  if (h.empty() || h.find_first_of("/@?#\\ \t\r\n") != std::string::npos || h.find("://") != std::string::npos)
    return std::nullopt;
  if (h.find(':') != std::string::npos) {
    const std::string port = h.substr(h.rfind(':') + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  }
  return "https://" + h + path;
}

std::string RunnerAccountScripts::formBody(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [key, value] : fields) {
    if (!body.empty()) body += "&";
    body += key + "=" + NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(value);
  }
  return body;
}

std::optional<std::string> RunnerAccountScripts::post(const std::string& host, const std::string& path,
                                                      const std::vector<std::pair<std::string, std::string>>& fields,
                                                      double timeoutSeconds) {
  const std::optional<std::string> url = scriptURL(host, path);
  if (!url) {
    daemonTrace("Refused a script host that is not a plain HTTPS host: " + host);
    return std::nullopt;
  }
  URLRequest request(*url);
  request.HTTPMethod = "POST";
  request.timeoutInterval = timeoutSeconds;
  request.cachePolicy = URLRequest::CachePolicy::ReloadIgnoringLocalCacheData;
  request.HTTPBody = formBody(fields);
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  std::optional<URLResponse> response;
  std::optional<std::string> reply = runnerfiles::sendRequest(request, &response);
  if (!reply || !response || response->statusCode != 200) return std::nullopt;
  return reply;
}

// ---- account state and quota ----

int RunnerAccountScripts::isAccountExpiredForUser(const std::string& statusHost, const std::string& user,
                                                  const std::string& password) {
  if (user.empty() || password.empty()) return 0;
  const std::optional<std::string> reply =
      post(statusHost, "/cgi-bin/get_account_status", {{"user", user}, {"password", password}}, kScriptSeconds);
  if (!reply) return 0;
  if (contains(*reply, "Expired")) return 1;
  if (contains(*reply, "Cancelled")) return 2;
  return 0;
}

std::optional<std::pair<std::string, std::string>> RunnerAccountScripts::quotaReplyParts(const std::string& reply) {
  if (contains(reply, "HTML")) return std::nullopt;
  std::string cut = reply.substr(0, reply.find(' '));
  cut = cut.substr(0, cut.find('\t'));
  const std::vector<std::string> parts = text::split(cut, ":");
  if (parts.size() != 2) return std::nullopt;
  return std::make_pair(text::trim(parts[0]), text::trim(parts[1]));
}

std::optional<std::string> RunnerAccountScripts::totalQuotaOfReply(const std::string& reply) {
  const auto parts = quotaReplyParts(reply);
  if (!parts) return std::nullopt;
  return printed("%0.2lf", std::atof(parts->first.c_str()) / 1024.0);
}

std::optional<std::string> RunnerAccountScripts::usedQuotaOfReply(const std::string& reply, bool* negative) {
  const auto parts = quotaReplyParts(reply);
  if (!parts) return std::nullopt;
  double used = std::atof(parts->second.c_str()) / 1024.0;
  if (negative) *negative = used < 0;
  if (used < 0) used = 0;
  return printed("%lf", used);
}

bool RunnerAccountScripts::quotaNeedsRefresh(double totalMB, double usedMB) {
  return std::llround(totalMB - std::max(0.0, usedMB)) <= 10;
}

std::vector<std::string> RunnerAccountScripts::recalculateQuota(const std::string& quotaHost, const std::string& scriptHost,
                                                                const std::string& user, const std::string& password,
                                                                const std::string& serviceUser) {
  std::vector<std::string> traces = {"Start of recalculateQuota In NuberoforMacController"};
  Value figures = QuotaDetailsFile::getQuotaDetailsForUser(serviceUser);
  const std::optional<std::string> used =
      post(quotaHost, "/cgi-bin/recalculate_mac.cgi", {{"USER", user}, {"PASSWD", password}}, kScriptSeconds);
  bool negative = false;
  if (!used) {
    traces.push_back("Call to recalculate CGI call Failed due to following reason (no reply)");
  } else if (std::optional<std::string> mb = usedQuotaOfReply(*used, &negative)) {
    if (negative)
      traces.push_back("Call to recalculate CGI call-- Failed  due invalid Used Quota Value  (" + *mb +
                       ") -- Quota String (" + *used + ") ");
    figures.set("USEDQUOTASIZE", std::atof(mb->c_str()));
    QuotaDetailsFile::updateQuotaDetails(figures, serviceUser);
  } else {
    traces.push_back("Call to recalculate CGI call Failed either due to values are not proper or  quotaString(" + *used +
                     ") is invalid reason  ");
  }
  traces.push_back("1. call: nuberoe_get_halvern_and_nubero_new");
  const std::optional<std::string> total =
      post(scriptHost, "/cgi-bin/nuberoe_get_halvern_and_nubero_new", {{"user", user}, {"pass", password}}, kScriptSeconds);
  const std::vector<std::string> parts = total ? text::split(text::trim(*total), ":") : std::vector<std::string>{};
  if (parts.size() >= 4 && parts[0] == "halvern") {
    traces.push_back("In recalculateQuota totalQuotaString is (" + parts[3] + ")");
    const double mb = std::atof(parts[3].c_str()) / 1048576.0;
    figures = QuotaDetailsFile::getQuotaDetailsForUser(serviceUser);
    figures.set("TOTALQUOTASIZE", std::atof(printed("%0.2lf", mb).c_str()));
    QuotaDetailsFile::updateQuotaDetails(figures, serviceUser);
    traces.push_back("In recalculateQuota -- total Quota Size is " + printed("%lf", mb) + " MB");
  } else {
    traces.push_back(
        "Call to recalculate CGI call  failed. Error: Unable to connect to the Server. Incorrect Username and/or Password.");
  }
  traces.push_back("End of recalculateQuota In NuberoforMacController");
  for (const std::string& t : traces) daemonTrace(t);
  return traces;
}

RunnerAccountScripts::SiblingCredentials RunnerAccountScripts::parseSiblingReply(const std::optional<std::string>& reply) {
  SiblingCredentials c;
  if (!reply || text::trim(*reply).empty()) {
    c.sessionLine = "Login failed. Error: Invalid username or password.";
    c.kind = AccountKind::Personal;
    // A request that got no answer says nothing of the account.
    c.kindKept = !reply;
    return c;
  }
  if (contains(*reply, "windows_user")) {
    c.sessionLine =
        "Login failed. Error:This is an Nubero for Windows account. It cannot be used with the Nubero for Mac "
        "application, as Windows and Mac accounts are not inter-operable.";
    c.kindKept = true;
    return c;
  }
  const std::vector<std::string> parts = text::split(text::trim(*reply), ":");
  if (parts.size() >= 4 && parts[0] == "halvern") {
    c.accepted = true;
    c.account = parts[1];
    c.password = parts[2];
    c.quotaBytes = parts[3];
    const std::string kind = parts.size() >= 5 ? parts[4] : "";
    c.kind = kind == "Business" ? AccountKind::Business : kind == "Personal" ? AccountKind::Personal : AccountKind::Unknown;
    return c;
  }
  c.kind = AccountKind::Personal;
  return c;
}

RunnerAccountScripts::SiblingCredentials RunnerAccountScripts::siblingCredentials(const std::string& scriptHost,
                                                                                  const std::string& account,
                                                                                  const std::string& password) {
  daemonTrace("2. call: nuberoe_get_halvern_and_nubero_new");
  return parseSiblingReply(
      post(scriptHost, "/cgi-bin/nuberoe_get_halvern_and_nubero_new", {{"user", account}, {"pass", password}}, kScriptSeconds));
}

RunnerAccountScripts::AccountKind RunnerAccountScripts::accountKindOfFiles(const std::string& planText,
                                                                           const std::string& accountTypeText) {
  const std::string plan = text::trim(planText), type = text::trim(accountTypeText);
  if (plan == "Business" || type == "true") return AccountKind::Business;
  if (plan == "Personal") return AccountKind::Personal;
  return AccountKind::Unknown;
}

// ---- login ----

bool RunnerAccountScripts::isLoginSuccess(const std::string& loginInfo) {
  for (const std::string& line : text::split(loginInfo, "\n")) {
    if (!text::startsWith(line, "_exit_cleanup")) continue;
    const std::size_t at = line.find("_exit_cleanup(code=");
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + 19);
    const std::string code = rest.substr(0, rest.find(','));
    return !code.empty() && code.find_first_not_of("0123456789") == std::string::npos && std::atoi(code.c_str()) == 0;
  }
  return false;
}

RunnerAccountScripts::LoginDetails RunnerAccountScripts::parseLoginDetailsReply(const std::optional<std::string>& reply) {
  LoginDetails d;
  if (!reply || reply->empty()) {
    d.failure = "unable to fetch details from script";
    return d;
  }
  HVXMLParserController parser(*reply);
  parser.parseXML();
  if (parser.iTemArray().empty()) {
    d.failure = "unable to fetch details from script";
    return d;
  }
  const Value& item = parser.iTemArray().front();
  if (item["message"].asString() == "FAILURE") {
    d.failure = "Login failed. Error: password do not match";
    return d;
  }
  d.accountState = item["accstat"].asString();
  if (d.accountState == "C") d.failure = "Login failed. Error: account has been canceled";
  if (d.accountState == "E") d.failure = "Login failed. Error: account has expired";
  if (d.accountState == "M") d.failure = "Your account is under maintenance.";
  if (!d.failure.empty()) return d;
  const std::string type = item["acctype"].asString();
  if (type == "HVSYNC") {
    d.serverName = item["qarnsrvrip"].asString();
    d.quotaServerName = item["qarnwebsrvr"].asString();
  } else if (type == "HVWIN" || type == "NUBERO") {
    d.serverName = item["server2"].asString();
    d.quotaServerName = item["server5"].asString();
  }
  d.accepted = !d.serverName.empty();
  if (!d.accepted) d.failure = "unable to fetch details from script";
  return d;
}

RunnerAccountScripts::LoginDetails RunnerAccountScripts::loginDetails(const std::string& scriptHost, const std::string& user,
                                                                      const std::string& password) {
  return parseLoginDetailsReply(
      post(scriptHost, "/cgi-bin/v1/user-details.cgi", {{"username", user}, {"password", password}}, 60));
}

bool RunnerAccountScripts::isPlainHost(const std::string& value, bool withPort) {
  std::string host = value;
  if (const std::size_t colon = host.find(':'); withPort && colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    host.resize(colon);
  }
  return !host.empty() && host.size() <= 253 && host.front() != '-' &&
         host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
}

std::optional<std::string> RunnerAccountScripts::mappedHost(const Value& map, const std::string& host) {
  if (host.empty() || !map.isDictionary() || !map.contains(host)) return std::nullopt;
  const std::string mapped = map[host].asString();
  if (!isPlainHost(mapped, true)) return std::nullopt;
  return mapped;
}

bool RunnerAccountScripts::isValidUser(const LoginCheck& check) {
  const auto now = [&] { return check.now ? check.now() : std::chrono::steady_clock::now(); };
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (check.dryRun && isLoginSuccess(check.dryRun(attempt))) return true;
    if (check.daemonJustStarted || !check.loginScript || !check.lastScriptCall) continue;
    auto it = check.lastScriptCall->find(check.account);
    if (it != check.lastScriptCall->end() && now() - it->second <= std::chrono::minutes(1)) continue;
    daemonTrace("Calling login script before schedule backup from isValidUser " + check.account);
    check.loginScript();
    (*check.lastScriptCall)[check.account] = now();
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> RunnerAccountScripts::fetchServerIP(const std::string& lookupHost,
                                                                                       const std::string& user,
                                                                                       const std::string& password) {
  const std::optional<std::string> reply =
      post(lookupHost, "/cgi-bin/get_nbqarn_server.pl", {{"username", user}, {"password", password}}, 60);
  if (!reply) return std::nullopt;
  const std::vector<std::string> lines = text::split(*reply, "\n");
  const auto field = [&](std::size_t i, const std::string& label) {
    if (i >= lines.size()) return std::string();
    const std::string line = text::trim(lines[i]);
    return text::startsWith(line, label) ? text::trim(line.substr(label.size())) : std::string();
  };
  const std::string server = field(0, "Qarn Server Hostname: ");
  if (server.empty()) return std::nullopt;
  return std::make_pair(server, field(1, "Qarn Web API Hostname: "));
}

std::optional<std::pair<std::string, std::string>> RunnerAccountScripts::parseLocationReply(const std::string& reply,
                                                                                           const std::string& domainSuffix) {
  std::vector<std::string> parts;
  for (const std::string& p : text::split(text::trim(reply), " "))
    if (!p.empty()) parts.push_back(p);
  if (parts.size() < 5 || !text::endsWith(parts[0], domainSuffix)) return std::nullopt;
  return std::make_pair(parts[1], parts[4]);
}

std::optional<std::pair<std::string, std::string>> RunnerAccountScripts::serverLocation(const std::string& scriptHost,
                                                                                       const std::string& user,
                                                                                       const std::string& domainSuffix) {
  const std::optional<std::string> url = scriptURL(
      scriptHost, "/cgi-bin/get_location_all_webdav?user=" +
                      NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(user));
  if (!url) {
    daemonTrace("Refused a script host that is not a plain HTTPS host: " + scriptHost);
    return std::nullopt;
  }
  URLRequest request(*url);
  request.HTTPMethod = "GET";
  request.timeoutInterval = kScriptSeconds;
  request.cachePolicy = URLRequest::CachePolicy::ReloadIgnoringLocalCacheData;
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  std::optional<URLResponse> response;
  const std::optional<std::string> reply = runnerfiles::sendRequest(request, &response);
  if (!reply || !response || response->statusCode != 200) return std::nullopt;
  return parseLocationReply(*reply, domainSuffix);
}

// ---- upgrade page ----

std::optional<std::string> RunnerAccountScripts::tokenOfReply(const std::string& reply) {
  const std::size_t colon = reply.find(':');
  if (colon == std::string::npos || reply.substr(0, colon) != "SUCCESS") return std::nullopt;
  std::string token = reply.substr(colon + 1);
  const std::size_t end = token.find(':');
  if (end != std::string::npos) token.resize(end);
  token = text::trim(token);
  // The token stands in a URL query: only characters that need no escaping there.
  if (token.empty() || token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~") !=
                           std::string::npos)
    return std::nullopt;
  return token;
}

std::optional<std::string> RunnerAccountScripts::upgradePageURL(const std::string& webApplicationHost,
                                                                const std::string& publicWebHost, const std::string& user,
                                                                const std::string& password) {
  const std::optional<std::string> page = scriptURL(publicWebHost, "/nubero/desktop/Auto?token=");
  if (!page) return std::nullopt;
  const std::optional<std::string> reply = post(webApplicationHost, "/nubero/desktop/getToken",
                                                {{"uid", user}, {"pwd", password}, {"op_type", "upgrade"}}, 20);
  if (!reply) return std::nullopt;
  const std::optional<std::string> token = tokenOfReply(*reply);
  if (!token) return std::nullopt;
  return *page + *token;
}

std::vector<std::string> RunnerAccountScripts::languageList(const std::string& language) {
  if (language == "fr") return {"fr", "en", "es", "de"};
  if (language == "de") return {"de", "en", "fr", "es"};
  if (language == "es") return {"es", "en", "fr", "de"};
  return {"en", "fr", "de", "es"};
}

std::string RunnerAccountScripts::notificationAccount(const std::string& name) {
  const std::size_t at = name.find(": ");
  return at == std::string::npos ? name : name.substr(0, at);
}

}  // namespace legacy
