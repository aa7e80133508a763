#include "remote/channels/ChannelTransport.h"

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyCredentials.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/http/urlEncode.h"
#include "platform/Json.h"

namespace remote {

namespace {

std::string lower(const std::string& user) { return HVUtility::modifyHalvernUserName(user); }
std::string esc(const std::string& value) {
  return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(value);
}
std::string coded(const std::string& content) { return urlEncode::encodePerRequirement(content); }

}  // namespace

const char* endpointName(Endpoint endpoint) {
  switch (endpoint) {
    case Endpoint::Sub: return "sub";
    case Endpoint::Push: return "push";
    case Endpoint::CdPush: return "cdpush";
    case Endpoint::CbPush: return "cbpush";
    case Endpoint::Clear: return "clear";
    case Endpoint::Websock: return "websock";
    case Endpoint::Websockr: return "websockr";
  }
  return "sub";
}

std::string channelURL(const std::string& serverIP, const std::string& portNo, Endpoint endpoint) {
  return "https://" + serverIP + ":" + portNo + "/" + endpointName(endpoint);
}

namespace channelnames {
std::string browser(const std::string& user) { return lower(user) + "_browser"; }
std::string browsers(const std::string& user) { return lower(user) + "_browsers"; }
std::string accStatus(const std::string& u, const std::string& m, const std::string& p) {
  return lower(u) + m + p + "_accstatus";
}
std::string bkpStatus(const std::string& u, const std::string& m, const std::string& p) {
  return lower(u) + m + p + "_bkpstatus";
}
std::string sysAlive(const std::string& u, const std::string& m, const std::string& p) {
  return lower(u) + m + p + "_sysalive";
}
std::string progress(const std::string& u, const std::string& m, const std::string& p, const std::string& b) {
  return lower(u) + m + p + b + "_progress";
}
std::string request(const std::string& u, const std::string& m, const std::string& p, const std::string& b) {
  return lower(u) + m + p + b + "_req";
}
std::string websock(const std::string& u, const std::string& m, const std::string& p, const std::string& b) {
  return lower(u) + m + p + b + "_websock";
}
std::string schedules(const std::string& u, const std::string& m, const std::string& p) {
  return lower(u) + m + p + "_sch";
}
std::string settings(const std::string& u, const std::string& m, const std::string& p) {
  return lower(u) + m + p + "_setting";
}
std::string archiveCleanup(const std::string& u, const std::string& m, const std::string& p) {
  return lower(u) + m + p + "_archivecleanup";
}
std::string backupSetFailure(const std::string& u, const std::string& m, const std::string& p) {
  return lower(u) + m + p + "_bkpsetfailure";
}
std::string onlineBackupSet(const std::string& u, const std::string& m, const std::string& p) {
  return lower(u) + m + p + "Default BackupSet" + "_" + p;
}
std::string localBackupSet(const std::string& u, const std::string& m, const std::string& p) {
  return lower(u) + m + p + "LocalBackupSet_" + p;
}
std::string log(const std::string& u, const std::string& m) { return lower(u) + m + "_log"; }
std::string prop(const std::string& u) { return lower(u) + "_prop"; }
std::string propServ(const std::string& u) { return lower(u) + "_prop_serv"; }
std::string masterPropGrp(const std::string& parent) { return parent + "_master_prop_grp"; }
std::string masterPropServGrp(const std::string& parent) { return parent + "_master_prop_serv_grp"; }
}  // namespace channelnames

namespace forms {
std::string subWithPs(const std::string& cname, const std::string& st) {
  return "?cname=" + esc(cname) + "&seq=1&ps=1&st=" + st;
}
std::string subRequest(const std::string& cname, const std::string& st) {
  return "?cname=" + esc(cname) + "&seq=1&cl=1&st=" + st;
}
std::string websockRead(const std::string& cname) { return "?cname=" + esc(cname) + "&seq=1"; }
std::string websockAnswer(const std::string& cname, const std::string& content) {
  return "?cname=" + esc(cname) + "&content=" + coded(content);
}
std::string withServerTime(const std::string& kept, const std::string& st) { return kept + "&st=" + st; }
std::string pushStatus(const std::string& cname, const std::string& content, const std::string& st) {
  return "?cname=" + esc(cname) + "&content=" + coded(content) + "&st=" + st + "&ps=1";
}
std::string pushItem(const std::string& cname, const std::string& content, const std::string& st) {
  return "?cname=" + esc(cname) + "&content=" + coded(content) + "&st=" + st;
}
std::string pushPersistence(const std::string& cname, const std::string& content, const std::string& st) {
  // The coded content is Base64 ("+", "/", "="): escaped so the form keeps it whole.
  return "?cname=" + esc(cname) + "&content=" + esc(coded(content)) + "&ps=1&st=" + st;
}
std::string registration(const std::string& user, const std::string& aname, const std::string& profile,
                         const std::string& mid, const std::string& hname, const std::string& nname,
                         const std::string& st) {
  // Each value escaped on its own: a "&" in a computer or profile name cannot add a field.
  return "?cname=" + esc(lower(user)) + "&aname=" + esc(lower(aname)) + "&pname=" + esc(profile) +
         "&mid=" + esc(mid) + "&ver=qarn004&hname=" + esc(hname) + "&nname=" + esc(nname) +
         "&type=mac&st=" + st + "&ct=0";
}
std::string deviceInfo(const std::string& cname, const std::string& did, const std::string& profile,
                       const std::string& mid, const std::string& dtime, const std::string& st) {
  return "?cname=" + esc(cname) + "&did=" + esc(did) + "&pname=" + esc(profile) + "&mid=" + esc(mid) +
         "&dtime=" + esc(dtime) + "&seq=1&ps=1&st=" + st;
}
std::string deviceRemoval(const std::string& cname, const std::string& did, const std::string& profile,
                          const std::string& mid, const std::string& st) {
  return "?cname=" + esc(cname) + "&did=" + esc(did) + "&pname=" + esc(profile) + "&mid=" + esc(mid) +
         "&seq=1&ps=1&st=" + st + "&rm=1";
}
std::string browserRemoval(const std::string& cname, const std::string& bid, const std::string& profile,
                           const std::string& stage, const std::string& st) {
  return "?cname=" + esc(cname) + "&bid=" + esc(bid) + "&pname=" + esc(profile) + "&stage=" + esc(stage) +
         "&seq=1&ps=1&st=" + st + "&rm=1";
}
std::string clearBrowsers(const std::string& cname, const std::string& st) {
  return "?cname=" + esc(cname) + "&seq=1&st=" + st;
}
}  // namespace forms

std::optional<ChannelReply> ChannelReply::fromJson(const platform::Value& json) {
  if (json.isDictionary()) return ChannelReply(json);
  if (json.isArray() && json.size() > 0 && json.at(0).isDictionary()) return ChannelReply(json.at(0));
  return std::nullopt;
}

std::optional<ChannelReply> ChannelReply::fromBody(std::string_view body) {
  const std::optional<platform::Value> json = platform::json::parse(body);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

bool ChannelReply::is(ReplyType type) const {
  const std::string codedType = dict_["588b6d8a"].toString();
  const std::string plainType = dict_["type"].toString();
  auto matches = [&](const char* plain, const char* code) {
    return (code && codedType == code) || codedType == plain || plainType == plain;
  };
  switch (type) {
    case ReplyType::Data: return matches("data", "35fabc48");
    case ReplyType::Ok: return matches("ok", "cff2ca4a");
    case ReplyType::Noop: return matches("noop", "4008");
    case ReplyType::File: return matches("file", "90aa2546");
    case ReplyType::AuthenticationFailed: return matches("user authentication failed", "4001");
    case ReplyType::ContentStored: return matches("content stored", nullptr);
  }
  return false;
}

std::optional<platform::Value> ChannelReply::payload() const {
  if (dict_.contains("609f908c")) return dict_["609f908c"];
  if (dict_.contains("content")) return dict_["content"];
  return std::nullopt;
}

std::string ChannelReply::decodedPayload() const {
  const std::optional<platform::Value> p = payload();
  if (!p || !p->isString()) return {};
  return urlEncode::decodePerRequirement(p->asString());
}

std::int64_t ChannelReply::sequence() const {
  const std::int64_t coded = dict_["7a36226d"].toInt();
  if (coded != 0) return coded;
  return dict_["seq"].toInt();
}

namespace {

class CollectingDelegate : public URLTransferDelegate {
 public:
  void didReceiveResponse(const URLResponse& r) override { response = r; }
  void didReceiveData(std::string_view data) override {
    // Replies are small; a body past this is no channel reply.
    if (body.size() + data.size() <= kMaxBody) body.append(data);
    else tooLarge = true;
  }
  static constexpr std::size_t kMaxBody = 4 * 1024 * 1024;
  std::optional<URLResponse> response;
  std::string body;
  bool tooLarge = false;
};

}  // namespace

TransportResult HttpsChannelTransport::httpsCall(const std::string& url, const std::string& body) {
  URLRequest request(url);
  request.HTTPMethod = "POST";
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.HTTPBody = body;
  request.timeoutInterval = static_cast<double>(kTimeout.count());

  URLTransfer::Options options;
  options.cancel = cancel_;
  // A reply past the limit ends the transfer at once; so does one that takes longer than its time-out.
  options.maxBodyBytes = CollectingDelegate::kMaxBody;
  options.deadline = kTimeout;
  if (const std::optional<ProxyCredentials> proxy = proxyCredentials()) {
    options.proxyUserName = proxy->userName;
    options.proxyPassword = proxy->password;
    options.proxyCredentialsUpFront = true;  // to the proxy only
  }

  CollectingDelegate delegate;
  const URLTransfer::Result result = URLTransfer::perform(request, options, delegate);
  TransportResult out;
  if (!result.completed || !delegate.response) {
    out.error = result.error.value_or(URLError{});
    if (out.error->code == kURLErrorDataLengthExceedsMaximum) out.error->description = "reply too large";
    return out;
  }
  if (delegate.body.empty() || delegate.tooLarge) {
    out.error = URLError{kURLErrorDomain, kURLErrorUnknown, delegate.tooLarge ? "reply too large" : "empty reply", {}};
    return out;
  }
  const std::optional<platform::Value> json = platform::json::parse(delegate.body);
  if (!json) {
    out.error = URLError{"NSCocoaErrorDomain", 3840, "reply is not JSON", {}};
    return out;
  }
  out.reply = ChannelReply::fromJson(*json);
  return out;
}

}  // namespace remote
