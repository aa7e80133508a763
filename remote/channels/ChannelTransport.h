#pragma once
// The channel server's wire form in the polling flow: endpoints, channel names, form bodies and
// the reading of replies, plus the one HTTPS POST that carries a request. Every builder escapes
// what it inserts: a channel name and every name field are percent-escaped, a payload goes
// through the content codec, so no outside text can add or change a form field.
//
// The builders and the reply reader are pure functions. `HttpsChannelTransport::httpsCall` keeps
// no state, may run on several threads at once, blocks its caller until the reply or its time-out,
// never re-sends, and always verifies the server's certificate.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http/URLRequest.h"
#include "platform/Value.h"

namespace remote {

// The web login's and the token scripts' answers: a token and a few fields.
inline constexpr std::size_t kTokenAnswerMaxBytes = 64 * 1024;


enum class Endpoint { Sub, Push, CdPush, CbPush, Clear, Websock, Websockr };
// "sub", "push", "cdpush", "cbpush", "clear", "websock", "websockr".
const char* endpointName(Endpoint endpoint);
// "https://host:port/endpoint".
std::string channelURL(const std::string& serverIP, const std::string& portNo, Endpoint endpoint);

// Channel names, unescaped: the account user goes in lower case (the builders do that).
namespace channelnames {
std::string browser(const std::string& user);    // "<user>_browser"
std::string browsers(const std::string& user);   // "<user>_browsers"
std::string accStatus(const std::string& user, const std::string& mac, const std::string& profile);
std::string bkpStatus(const std::string& user, const std::string& mac, const std::string& profile);
std::string sysAlive(const std::string& user, const std::string& mac, const std::string& profile);
std::string progress(const std::string& user, const std::string& mac, const std::string& profile,
                     const std::string& browser);
std::string request(const std::string& user, const std::string& mac, const std::string& profile,
                    const std::string& browser);  // "_req"
std::string websock(const std::string& user, const std::string& mac, const std::string& profile,
                    const std::string& browser);
std::string schedules(const std::string& user, const std::string& mac, const std::string& profile);  // "_sch"
std::string settings(const std::string& user, const std::string& mac, const std::string& profile);   // "_setting"
std::string archiveCleanup(const std::string& user, const std::string& mac, const std::string& profile);
// user mac profile "Default BackupSet_" profile
std::string onlineBackupSet(const std::string& user, const std::string& mac, const std::string& profile);
// user mac profile "LocalBackupSet_" profile
std::string localBackupSet(const std::string& user, const std::string& mac, const std::string& profile);
// "_bkpsetfailure": a dashboard change to a backup set that was refused, with its paths
std::string backupSetFailure(const std::string& user, const std::string& mac, const std::string& profile);
std::string log(const std::string& user, const std::string& mac);
std::string prop(const std::string& user);
std::string propServ(const std::string& user);
std::string masterPropGrp(const std::string& parent);
std::string masterPropServGrp(const std::string& parent);
}  // namespace channelnames

// Form bodies. `cname` is a channel name as built above (escaped here); `content` is plain text
// (coded here); `st` is the session's scrambled server time (inserted as it is).
namespace forms {
std::string subWithPs(const std::string& cname, const std::string& st);       // "?cname=&seq=1&ps=1&st="
std::string subRequest(const std::string& cname, const std::string& st);      // "?cname=&seq=1&cl=1&st="
std::string websockRead(const std::string& cname);                            // "?cname=&seq=1"
std::string websockAnswer(const std::string& cname, const std::string& content);  // "?cname=&content="
std::string withServerTime(const std::string& kept, const std::string& st);   // kept + "&st="
std::string pushStatus(const std::string& cname, const std::string& content, const std::string& st);  // "...&st=&ps=1"
std::string pushItem(const std::string& cname, const std::string& content, const std::string& st);
std::string pushPersistence(const std::string& cname, const std::string& content, const std::string& st);  // "...&ps=1&st="
std::string registration(const std::string& user, const std::string& aname, const std::string& profile,
                         const std::string& mid, const std::string& hname, const std::string& nname,
                         const std::string& st);
std::string deviceInfo(const std::string& cname, const std::string& did, const std::string& profile,
                       const std::string& mid, const std::string& dtime, const std::string& st);
std::string deviceRemoval(const std::string& cname, const std::string& did, const std::string& profile,
                          const std::string& mid, const std::string& st);
std::string browserRemoval(const std::string& cname, const std::string& bid, const std::string& profile,
                           const std::string& stage, const std::string& st);
std::string clearBrowsers(const std::string& cname, const std::string& st);
}  // namespace forms

enum class ReplyType { Data, Ok, Noop, File, AuthenticationFailed, ContentStored };

// One reply dictionary, read with both the plain and the coded keys.
class ChannelReply {
 public:
  explicit ChannelReply(platform::Value dictionary) : dict_(std::move(dictionary)) {}
  // A dictionary as it is, the first element of a non-empty array; nothing for anything else.
  static std::optional<ChannelReply> fromJson(const platform::Value& json);
  static std::optional<ChannelReply> fromBody(std::string_view body);

  bool is(ReplyType type) const;
  // The payload as sent (coded key first); nothing when there is none.
  std::optional<platform::Value> payload() const;
  // The payload text through the content codec ("" when absent or not a valid code).
  std::string decodedPayload() const;
  // The coded key's value when it is a non-zero integer, else "seq" (0 when absent).
  std::int64_t sequence() const;
  const platform::Value& dictionary() const { return dict_; }

 private:
  platform::Value dict_;
};

struct TransportResult {
  std::optional<ChannelReply> reply;
  std::optional<URLError> error;  // transport or parse error; a reply may still be absent without one
};

class ChannelTransport {
 public:
  virtual ~ChannelTransport() = default;
  // One POST of `body` (a form text beginning with "?") to `url`.
  virtual TransportResult httpsCall(const std::string& url, const std::string& body) = 0;
};

// The real transport: ProxySupportURLConnection without re-sending, proxy credentials from the
// proxy settings file, a 100-second time-out. `cancel`, when given, ends a request in flight.
class HttpsChannelTransport : public ChannelTransport {
 public:
  explicit HttpsChannelTransport(const std::atomic<bool>* cancel = nullptr) : cancel_(cancel) {}
  TransportResult httpsCall(const std::string& url, const std::string& body) override;

  static constexpr std::chrono::seconds kTimeout{100};

 private:
  const std::atomic<bool>* cancel_;
};

}  // namespace remote
