// dashboard-sim: a stand-in for the service's channel server, web login script and notify
// websocket, for tests and for a person acting as a dashboard user.
//
// Serves over TLS on 127.0.0.1 only (its own CA; the root is written to <dir>/ca.pem):
//   POST /sub /push /cdpush /cbpush /clear /websock /websockr   channel server (form bodies
//        beginning "?"; the "st" field must be a server-time token this server issued, else the
//        reply is {"type":"user authentication failed"})
//   POST /nubero/viewjsp/RemoteLogin.jsp   "uid=..&pwd=.." of a known user -> {"token": ..}
//   POST /nubero/remote/websock/user_groups   the user-group script (serve --group-key KEY; the
//        groups a user is in are set with "groups")
//   POST /cgi-bin/Notify_unicode   the notification script: an error report's EMAIL, SUBJECT,
//        CONTENT and user_email fields, kept for "error-reports"
//   GET  /nubero/app/getRemoteIP   {"remoteIp": the client's address}
//   POST /nuberoent/api/token/getNSToken   "uid=..&pwd=..&parent=.." of a known user -> an admin
//        token {"token": ..} (a sub-account of another parent gets none); each request is kept
//        (without its password) under "admin-token"
//   GET  /ws/...   websocket upgrade: accepted, messages are kept under channel "ws:<path>";
//        "/ws/qarnnotify/..." also wants an "st" header it issued (else a close with 4009), takes
//        its "cname", "pname" and "mid" headers as the machine's registration and sends it the
//        frames queued by "start-backup --websocket"
// Channels ending "_req", "_websock", "_prop", "_master_prop_grp" and "_progress" are command queues: each queued command is
// handed to exactly one read (a "_progress" push without content reads too). "<user>_browser" is the account's browser and device list; every other
// channel keeps what was pushed into it, and a read returns the last item as a stored file.
// State lives in <dir> (0700): ca.pem, server.pem and server-key.pem (kept: a restarted server
// has the same CA), channels/, machines.json, tokens.json (so a restarted server keeps
// its channels, registrations and the tokens it issued); the control socket <dir>/control.sock
// (0600) takes one JSON line per connection.
//
// Run:   dashboard-sim serve --dir DIR [--port N] [--user NAME:PASSWORD]... [--sub-account SUB:PARENT]...
//                          [--coded-replies]
//                          [--hold-reads SECONDS] [--repeat-commands]
//        (--sub-account: SUB is a sub-account of the enterprise account PARENT; a "cdpush"
//         registration goes under its "aname" account, whose token it must carry, and names in
//         "cname" that account itself or one of its sub-accounts, as an administrator console's do)
//        (--coded-replies: channel-server replies use the coded keys and type values)
//        (--hold-reads: a read of an empty command queue waits up to SECONDS for a command, as
//         the service's server holds reads; default 0, answer at once)
//        (--repeat-commands: every command is handed out on two reads with the same sequence
//         number, as a server does that repeats its last data)
//        (prints "port N" once listening; the port is also written to DIR/port)
// Act:   dashboard-sim token    --dir DIR                  a fresh server-time token
//        dashboard-sim machines --dir DIR                  registrations and alive marks
//        dashboard-sim revoke-tokens --dir DIR             every token issued so far is refused
//        dashboard-sim refuse-pushes --dir DIR on|off      "push" answers an error and keeps nothing
//        dashboard-sim login-mode --dir DIR endless|answer  the web login's body never ends (or answers)
//        dashboard-sim login-stats --dir DIR               endless answers served, hung up, most bytes
//        dashboard-sim queue    --dir DIR CHANNEL TEXT     queue a command (content-coded)
//        dashboard-sim set      --dir DIR CHANNEL TEXT     store an item (e.g. _accstatus)
//        dashboard-sim command  --dir DIR USER MAC PROFILE BROWSER CHANNEL [KEY=VALUE]...
//            queue the item <item channel="CHANNEL" KEY="VALUE".../> for that browser: channels
//            backupset, settings, scheduler, startstop, archivecleanup go to "_req", others
//            (restore, info, log, treeview) to "_websock"; CHANNEL "block" or "disable" is a
//            startstop item with that attribute "1"; --raw leaves the values unescaped, as
//            the service's dashboard writes folder names into tree-view items
//        dashboard-sim start-backup --dir DIR USER MAC PROFILE BROWSER [local] [--websocket]
//            queue "back up now" (<item backupsetname="Default BackupSet_PROFILE"/>, or the
//            local set) on that browser's "_progress" channel, whose reads hand out commands;
//            --websocket: the "backup" message on the machine's notify websocket instead
//        dashboard-sim device   --dir DIR USER DID PNAME MID DTIME   a device entry of an adoption
//        dashboard-sim read     --dir DIR CHANNEL          what clients pushed, decoded, with the
//            count of commands still queued and of commands handed out
//        dashboard-sim browser  --dir DIR USER BID STAGE [AGE]   open a dashboard browser; AGE:
//            seconds since its last announcement (300 or more: a stale browser)
//        dashboard-sim close-browser --dir DIR USER BID
//        dashboard-sim db-mode --dir DIR answer|timeout-first|silent|close-4009|down
//        dashboard-sim db-requests --dir DIR [TABLE]    database requests kept, with their headers
//        dashboard-sim db-refuse --dir DIR TABLE [TEXT] | off   inserts into TABLE (whose content
//            holds TEXT, when given) are answered {"status":"failed"}, as the service refuses a
//            record for what it holds
//        dashboard-sim db-put --dir DIR ANAME MID PNAME TABLE JSON-ARRAY   records of a machine
//        dashboard-sim ws-drop --dir DIR N [truncated-4009]   close the next N notify websockets at
//            once (truncated-4009: a 4009 close frame, then TLS ends without close_notify)
//        dashboard-sim ws-connections --dir DIR         notify websocket handshakes, the last one's
//            headers, and the pings received with the last payload
//        dashboard-sim ws-send --dir DIR USER MAC PROFILE JSON   one frame for that notify websocket
//        (the database websocket: see DatabaseStore below)
//        dashboard-sim delete-computer --dir DIR USER MAC PROFILE HNAME [ANAME]
//            the dashboard deletes that computer: a "deletecomputer" message on the machine's
//            notify websocket naming cname, pname, mid, hname and aname
//        dashboard-sim ws-command --dir DIR USER MAC PROFILE BROWSER CHANNELTYPE CONTENT
//            one message {"bid","channeltype","content"} on the machine's notify websocket;
//            CONTENT is JSON text (plain text when it does not parse)
//        dashboard-sim ws-read --dir DIR USER MAC PROFILE   the machine's websocket messages, decoded
#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "foundation/http/urlEncode.h"
#include "testing/TestCertificateAuthority.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<tcp::socket>;
using json = nlohmann::json;

namespace {

constexpr std::size_t kBodyLimit = 1024 * 1024;
constexpr std::size_t kControlLimit = 1024 * 1024;
constexpr std::size_t kKeptItems = 200;
constexpr std::size_t kQueueLimit = 1000;
constexpr std::size_t kWsMessageLimit = 1024 * 1024;

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Form fields of a body; values stay raw (the content codec's text travels unescaped and may
// hold "+"). A piece that is itself an escaped run of fields (the registration's tail) is
// unescaped once and split again.
std::map<std::string, std::string> formFields(std::string_view body) {
  std::map<std::string, std::string> fields;
  if (!body.empty() && body.front() == '?') body.remove_prefix(1);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    pieces.emplace_back(body.substr(start, amp - start));
    start = amp + 1;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    std::size_t eq = piece.find('=');
    if (eq == std::string::npos) {
      if (piece.find("%3D") != std::string::npos || piece.find("%3d") != std::string::npos) {
        auto inner = formFields(percentDecode(piece));
        fields.insert(inner.begin(), inner.end());
      }
      continue;
    }
    fields.emplace(piece.substr(0, eq), piece.substr(eq + 1));
  }
  return fields;
}

std::string field(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string hexName(const std::string& name) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : name) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool writeFileAtomically(const fs::path& path, const std::string& text) {
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Channels, registrations, users and issued tokens; every file write happens under the lock.
class Store {
 public:
  explicit Store(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_ / "channels");
    if (auto text = readFile(dir_ / "machines.json")) {
      machines_ = json::parse(*text, nullptr, false);
      if (!machines_.is_object()) machines_ = json::object();
    }
    // Tokens issued before a restart stay good.
    if (auto text = readFile(dir_ / "tokens.json")) {
      json tokens = json::parse(*text, nullptr, false);
      if (tokens.is_object() && tokens.value("firstIssued", json()).is_number_integer())
        firstIssued_ = tokens["firstIssued"].get<long long>();
      if (tokens.is_object() && tokens.value("users", json()).is_object())
        for (auto& [user, t] : tokens["users"].items())
          if (t.is_number_integer()) issuedTo_[user] = t.get<long long>();
      if (tokens.is_object() && tokens.value("any", json()).is_number_integer()) anyFrom_ = tokens["any"].get<long long>();
    }
  }

  void addUser(const std::string& name, const std::string& password) {
    std::lock_guard lock(mutex_);
    users_[name] = password;
  }

  // A token for `users` (none: good for every user, as the "token" command hands out).
  std::string issueToken(const std::vector<std::string>& users = {}) {
    std::lock_guard lock(mutex_);
    long long now = std::max(nowSeconds(), firstIssued_);
    if (firstIssued_ == 0) firstIssued_ = now;
    if (users.empty() && anyFrom_ == 0) anyFrom_ = now;
    for (const std::string& user : users) issuedTo_.emplace(lowered(user), now);
    saveTokensLocked();
    return urlEncode::encryptServerTime(std::to_string(now));
  }

  void addSubAccount(const std::string& sub, const std::string& parent) {
    std::lock_guard lock(mutex_);
    parentOf_[lowered(sub)] = lowered(parent);
  }
  // The token script's check: a sub-account given a parent (--sub-account) gets tokens for that
  // parent alone; one given none is taken as the sub-account of the first parent it names.
  bool claimParent(const std::string& sub, const std::string& parent) {
    std::lock_guard lock(mutex_);
    if (lowered(sub) == lowered(parent)) return true;
    return parentOf_.emplace(lowered(sub), lowered(parent)).first->second == lowered(parent);
  }
  // Whether `name` may be registered under `account`: the account itself or one of its sub-accounts.
  bool registersUnder(const std::string& name, const std::string& account) {
    std::lock_guard lock(mutex_);
    if (lowered(name) == lowered(account)) return true;
    auto it = parentOf_.find(lowered(name));
    return it != parentOf_.end() && it->second == lowered(account);
  }

  bool knows(const std::string& uid, const std::string& pwd) {
    std::lock_guard lock(mutex_);
    auto it = users_.find(uid);
    return it != users_.end() && it->second == pwd;
  }

  std::optional<std::string> login(const std::string& uid, const std::string& pwd) {
    {
      std::lock_guard lock(mutex_);
      auto it = users_.find(uid);
      if (it == users_.end() || it->second != pwd) return std::nullopt;
    }
    return issueToken({uid});
  }

  // Every token issued so far stops being good (as when the service's tokens expire), also one a
  // client's clock moved on a little; a login gives a good one again, two minutes ahead.
  void revokeTokens() {
    std::lock_guard lock(mutex_);
    firstIssued_ = std::max(nowSeconds(), firstIssued_) + 120;
    issuedTo_.clear();
    anyFrom_ = 0;
    saveTokensLocked();
  }

  // A token is good for the user a request is of (`name`: a user name, or a channel name that
  // begins with one) when it decodes to a time no earlier than the first token issued to that
  // user since the last revocation, and at most five minutes ahead of now (clients advance their
  // copy by the clock; a token after a revocation starts two minutes ahead). A request of no known
  // user is held to the time window alone.
  bool tokenAccepted(const std::string& st, const std::string& name = {}) {
    std::string plain = urlEncode::decrtyptServerTime(st);
    if (plain.empty() || plain.size() > 18 || plain.find_first_not_of("0123456789") != std::string::npos) return false;
    long long t = std::stoll(plain);
    std::lock_guard lock(mutex_);
    if (firstIssued_ == 0 || t < firstIssued_ || t > nowSeconds() + 300) return false;
    const std::string lower = lowered(name);
    std::string owner;
    for (const auto& [user, password] : users_) {
      const std::string u = lowered(user);
      if (lower.compare(0, u.size(), u) == 0 && u.size() > owner.size()) owner = u;
    }
    if (owner.empty()) return true;
    if (anyFrom_ != 0 && t >= anyFrom_) return true;
    auto it = issuedTo_.find(owner);
    return it != issuedTo_.end() && t >= it->second;
  }

  json channel(const std::string& name) {
    auto text = readFile(channelPath(name));
    json c = text ? json::parse(*text, nullptr, false) : json();
    if (!c.is_object()) c = json::object();
    if (!c.contains("seq")) c["seq"] = 0;
    if (!c.contains("queue")) c["queue"] = json::array();
    if (!c.contains("items")) c["items"] = json::array();
    return c;
  }
  void saveChannel(const std::string& name, const json& c) { writeFileAtomically(channelPath(name), c.dump()); }

  // Queues one command; the content is already in its wire form.
  std::optional<long long> enqueue(const std::string& name, const std::string& content) {
    std::lock_guard lock(mutex_);
    json c = channel(name);
    if (c["queue"].size() >= kQueueLimit) return std::nullopt;
    long long seq = c["seq"].get<long long>() + 1;
    c["seq"] = seq;
    c["queue"].push_back({{"seq", seq}, {"content", content}});
    saveChannel(name, c);
    commandQueued_.notify_all();
    return seq;
  }

  // The oldest command, waiting up to `hold` for one. `repeat`: a command is handed out on two
  // reads with the same sequence number, as a server does that repeats what it sent last.
  json takeCommand(const std::string& name, std::chrono::seconds hold, bool repeat) {
    std::unique_lock lock(mutex_);
    auto until = std::chrono::steady_clock::now() + hold;
    json c = channel(name);
    while (c["queue"].empty() && commandQueued_.wait_until(lock, until) != std::cv_status::timeout) c = channel(name);
    if (c["queue"].empty()) c = channel(name);
    if (c["queue"].empty()) return {{"type", "noop"}, {"seq", c["seq"]}};
    json& item = c["queue"][0];
    json reply = {{"type", "data"}, {"content", item["content"]}, {"seq", item["seq"]}};
    int handedOut = item.value("handedOut", 0) + 1;
    if (repeat && handedOut < 2)
      item["handedOut"] = handedOut;
    else
      c["queue"].erase(c["queue"].begin());
    c["handedOut"] = c.value("handedOut", 0) + 1;
    saveChannel(name, c);
    return reply;
  }

  long long keep(const std::string& name, const std::string& content, const std::string& kind) {
    std::lock_guard lock(mutex_);
    return keepLocked(name, content, kind);
  }

  json lastItem(const std::string& name) {
    std::lock_guard lock(mutex_);
    json c = channel(name);
    for (auto it = c["items"].rbegin(); it != c["items"].rend(); ++it)
      if ((*it)["kind"] == "push") return {{"type", "file"}, {"content", (*it)["content"]}, {"seq", c["seq"]}};
    return {{"type", "noop"}, {"seq", c["seq"]}};
  }

  json browserList(const std::string& user) {
    std::lock_guard lock(mutex_);
    json list = browsersOf(user);
    json browsers = json::array();
    const long long now = nowSeconds();
    for (auto& [bid, entry] : list["browser"].items())
      browsers.push_back({{"bid", bid}, {"time", now - ageOf(entry)}, {"stage", stageOf(entry)}});
    json devices = json::array();
    for (auto& d : list["device"]) devices.push_back(d);
    return {{"type", "data"}, {"content", {{"browser", browsers}, {"device", devices}}}, {"seq", 1}};
  }

  json arrayBrowserList(const std::string& user) {
    std::lock_guard lock(mutex_);
    json list = browsersOf(user);
    std::string text;
    for (auto& [bid, entry] : list["browser"].items()) {
      if (!text.empty()) text += "###";
      text += urlEncode::encodePerRequirement("<item browserid=\"" + bid + "\" time=\"" +
                                              std::to_string(nowSeconds() - ageOf(entry)) + "\" stage=\"" +
                                              stageOf(entry) + "\"/>");
    }
    return json::array({{{"type", "data"}, {"content", text}, {"seq", 1}}});
  }

  // `age`: seconds since the browser's last announcement (a stale browser stops announcing).
  void setBrowser(const std::string& user, const std::string& bid, const std::optional<std::string>& stage,
                  long long age = 0) {
    std::lock_guard lock(mutex_);
    json list = browsersOf(user);
    if (stage)
      list["browser"][bid] = {{"stage", *stage}, {"age", age}};
    else
      list["browser"].erase(bid);
    saveBrowsers(user, list);
  }

  void clearBrowsers(const std::string& user) {
    std::lock_guard lock(mutex_);
    json list = browsersOf(user);
    list["browser"] = json::object();
    saveBrowsers(user, list);
  }

  void setDevice(const std::string& user, const json& entry, bool remove) {
    std::lock_guard lock(mutex_);
    json list = browsersOf(user);
    json kept = json::array();
    for (auto& d : list["device"])
      if (d["did"] != entry["did"] || d["pname"] != entry["pname"]) kept.push_back(d);
    if (!remove) kept.push_back(entry);
    list["device"] = kept;
    saveBrowsers(user, list);
  }

  void registerMachine(const std::map<std::string, std::string>& f) {
    std::lock_guard lock(mutex_);
    std::string user = percentDecode(field(f, "aname"));
    std::string key = user + "\n" + field(f, "mid") + "\n" + field(f, "pname");
    const long long posts = machines_.contains(key) ? machines_[key].value("posts", 0LL) : 0LL;
    machines_[key] = {{"user", user},         {"mid", field(f, "mid")},     {"pname", field(f, "pname")},
                      {"hname", field(f, "hname")}, {"nname", field(f, "nname")}, {"ver", field(f, "ver")},
                      {"type", field(f, "type")},   {"registered", nowSeconds()}};
    // What an administrator console registration carries besides, and how many posts came.
    machines_[key]["posts"] = posts + 1;
    for (const char* extra : {"cname", "at", "lbs", "as", "la"})
      if (f.count(extra)) machines_[key][extra] = percentDecode(field(f, extra));
    writeFileAtomically(dir_ / "machines.json", machines_.dump());
  }

  // Whether the machine and profile registered under the account (or the user) `user`.
  bool isRegistered(const std::string& user, const std::string& mid, const std::string& pname) {
    std::lock_guard lock(mutex_);
    return machines_.contains(user + "\n" + mid + "\n" + pname);
  }

  // Registrations joined with the alive marks found in "<user><mid><profile>_sysalive".
  json machineList() {
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (auto& [key, m] : machines_.items()) {
      json entry = m;
      json c = channel(m["user"].get<std::string>() + m["mid"].get<std::string>() + m["pname"].get<std::string>() +
                       "_sysalive");
      if (!c["items"].empty()) entry["alive"] = urlEncode::decodePerRequirement(c["items"].back()["content"].get<std::string>());
      out.push_back(entry);
    }
    return out;
  }

  json readChannel(const std::string& name) {
    std::lock_guard lock(mutex_);
    json c = channel(name);
    json items = json::array();
    for (auto& i : c["items"]) {
      std::string content = i["content"];
      std::string decoded = urlEncode::decodePerRequirement(content);
      items.push_back({{"kind", i["kind"]}, {"content", decoded.empty() ? content : decoded}});
    }
    return {{"items", items}, {"queued", c["queue"].size()}, {"handedOut", c.value("handedOut", 0)}};
  }

 private:
  long long keepLocked(const std::string& name, const std::string& content, const std::string& kind) {
    json c = channel(name);
    long long seq = c["seq"].get<long long>() + 1;
    c["seq"] = seq;
    c["items"].push_back({{"kind", kind}, {"content", content}});
    while (c["items"].size() > kKeptItems) c["items"].erase(c["items"].begin());
    saveChannel(name, c);
    return seq;
  }
  json browsersOf(const std::string& user) {
    json c = channel(user + "_browser");
    json list = c.value("list", json::object());
    if (!list.contains("browser")) list["browser"] = json::object();
    if (!list.contains("device")) list["device"] = json::array();
    return list;
  }
  void saveBrowsers(const std::string& user, const json& list) {
    json c = channel(user + "_browser");
    c["list"] = list;
    saveChannel(user + "_browser", c);
  }
  fs::path channelPath(const std::string& name) const { return dir_ / "channels" / (hexName(name) + ".json"); }
  // Browser entries kept before ages existed are plain stage texts.
  static std::string stageOf(const json& entry) {
    return entry.is_string() ? entry.get<std::string>() : entry.value("stage", std::string());
  }
  static long long ageOf(const json& entry) { return entry.is_object() ? entry.value("age", 0LL) : 0; }

  fs::path dir_;
  std::mutex mutex_;
  std::condition_variable commandQueued_;
  std::map<std::string, std::string> users_;
  std::map<std::string, std::string> parentOf_;  // lower-case sub-account -> its enterprise account
  long long firstIssued_ = 0;
  std::map<std::string, long long> issuedTo_;  // lower-case user -> first token issued since the last revocation
  long long anyFrom_ = 0;                      // first token for every user since the last revocation
  static std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  }
  void saveTokensLocked() {
    writeFileAtomically(dir_ / "tokens.json",
                        json{{"firstIssued", firstIssued_}, {"users", issuedTo_}, {"any", anyFrom_}}.dump());
  }
  json machines_ = json::object();
};

json authFailed() { return {{"type", "user authentication failed"}}; }

std::atomic<int> holdReadsSeconds{0};
// "login-mode endless": the web login answers with a chunked body that never ends, until the
// client hangs up (or 2 GiB went out); "login-stats" counts those answers and their bytes.
std::atomic<bool> endlessLogins{false};
std::atomic<long long> endlessServed{0}, endlessHungUp{0}, endlessMostBytes{0};

void serveEndlessLogin(TlsStream& stream) {
  ++endlessServed;
  beast::error_code ec;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  asio::write(stream, asio::buffer(head), ec);
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  long long sent = 0;
  while (!ec && sent < (2LL << 30)) {
    asio::write(stream, asio::buffer(chunk), ec);
    if (!ec) sent += 0x10000;
  }
  if (ec) ++endlessHungUp;
  long long most = endlessMostBytes.load();
  while (sent > most && !endlessMostBytes.compare_exchange_weak(most, sent)) {
  }
}

// The user-group script: "uname", and "auth" and "pwd" (the user name and the password, each
// AES-128-CBC encrypted with the deployment's group key after 16 random bytes, base64 in lines)
// must agree with a known user; the answer is {"grps": the user's groups joined by ","}.
std::string groupKey;  // --group-key; empty: every group request is refused
// The installation's websocket client, as the service knows it (--client-id).
std::string clientId = "0a1b2c3d4e5f";
std::mutex scriptsMutex;
std::map<std::string, std::string> groupsOf;  // user -> "g1,g2" (control "groups")
std::vector<json> errorReports;               // what the notification script took (control "error-reports")

std::optional<std::string> decryptGroupField(const std::string& encrypted) {
  if (groupKey.size() != 16) return std::nullopt;
  std::string b64;
  for (char c : encrypted)
    if (c != '\r' && c != '\n') b64.push_back(c);
  const std::optional<std::string> cipher = urlEncode::base64DecodeString(b64);
  if (!cipher || cipher->empty()) return std::nullopt;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return std::nullopt;
  const unsigned char iv[16] = {};
  std::vector<unsigned char> out(cipher->size() + 16);
  int n = 0, tail = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(groupKey.data()), iv) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(cipher->data()),
                        static_cast<int>(cipher->size())) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || n + tail < 16) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()) + 16, static_cast<std::size_t>(n + tail - 16));
}

json userGroups(Store& store, const std::string& body);
std::string errorReport(const std::string& body);

std::atomic<bool> refusePushes{false};  // a server that takes no items (control "refuse-pushes on")
std::atomic<bool> repeatCommands{false};

json takeCommand(Store& store, const std::string& name) {
  return store.takeCommand(name, std::chrono::seconds(holdReadsSeconds.load()), repeatCommands.load());
}

json channelServer(Store& store, const std::string& endpoint, const std::string& body) {
  auto f = formFields(body);
  std::string name = percentDecode(field(f, "cname"));
  // "con=1": the channel name comes scrambled like the content.
  if (field(f, "con") == "1") {
    const std::string plain = urlEncode::decodePerRequirement(name);
    if (!plain.empty()) name = plain;
  }
  if (endpoint == "cdpush") {
    // A registration goes under its account ("aname"): the token is that account's, and the user
    // registered is the account or one of its sub-accounts.
    const std::string account = percentDecode(field(f, "aname"));
    if (!store.tokenAccepted(field(f, "st"), account.empty() ? name : account)) return authFailed();
    if (name.empty()) return {{"type", "error"}, {"content", "no channel"}};
    if (!account.empty() && !store.registersUnder(name, account))
      return {{"type", "error"}, {"content", "not a sub-account of the account"}};
    store.registerMachine(f);
    return {{"type", "ok"}};
  }
  if (!store.tokenAccepted(field(f, "st"), name)) return authFailed();
  if (name.empty()) return {{"type", "error"}, {"content", "no channel"}};
  // "<user>_prop" carries what other accounts propagate, one item per read, like a command queue.
  bool commandQueue = endsWith(name, "_req") || endsWith(name, "_websock") || endsWith(name, "_prop");
  // An administrator console's channel hands out the administrator data queued for it.
  commandQueue = commandQueue || endsWith(name, "_master_prop_grp");
  // A browser's progress channel carries backup-start commands one way and progress the other.
  if (endsWith(name, "_progress") && (endpoint == "sub" || (endpoint == "push" && !f.count("content"))))
    return store.takeCommand(name, std::chrono::seconds(0), repeatCommands.load());
  if (endpoint == "sub") {
    if (commandQueue) return takeCommand(store, name);
    if (endsWith(name, "_browsers")) return store.arrayBrowserList(name.substr(0, name.size() - 9));
    if (endsWith(name, "_browser")) return store.browserList(name.substr(0, name.size() - 8));
    return store.lastItem(name);
  }
  if (endpoint == "push") {
    if (refusePushes) return {{"type", "error"}, {"content", "refused"}};
    return {{"type", "ok"}, {"seq", store.keep(name, percentDecode(field(f, "content")), "push")}};
  }
  if (endpoint == "websock" || endpoint == "websockr") {
    // An answer is acknowledged, as the service does; the next command comes on the next read.
    if (endpoint == "websock" && f.count("content")) {
      store.keep(name, field(f, "content"), "answer");
      return {{"type", "ok"}};
    }
    return takeCommand(store, name);
  }
  if (endpoint == "cbpush") {
    if (!endsWith(name, "_browser")) return {{"type", "error"}, {"content", "not a browser channel"}};
    std::string user = name.substr(0, name.size() - 8);
    bool remove = field(f, "rm") == "1";
    if (f.count("bid")) {
      if (remove) store.setBrowser(user, percentDecode(field(f, "bid")), std::nullopt);
    } else {
      json entry = {{"did", percentDecode(field(f, "did"))},
                    {"pname", percentDecode(field(f, "pname"))},
                    {"mid", percentDecode(field(f, "mid"))},
                    {"dtime", percentDecode(field(f, "dtime"))}};
      store.setDevice(user, entry, remove);
    }
    return {{"type", "content stored"}};
  }
  if (endpoint == "clear") {
    std::string user = endsWith(name, "_browsers") ? name.substr(0, name.size() - 9) : name;
    store.clearBrowsers(user);
    return {{"type", "ok"}};
  }
  return {{"type", "error"}};
}

// The coded form of a reply's keys and type values, which clients must read as well.
json coded(const json& reply) {
  if (reply.is_array()) {
    json out = json::array();
    for (const auto& element : reply) out.push_back(coded(element));
    return out;
  }
  if (!reply.is_object()) return reply;
  static const std::map<std::string, std::string> keys = {{"type", "588b6d8a"}, {"content", "609f908c"}, {"seq", "7a36226d"}};
  static const std::map<std::string, std::string> types = {{"data", "35fabc48"}, {"ok", "cff2ca4a"}, {"noop", "4008"},
                                                           {"file", "90aa2546"}, {"user authentication failed", "4001"}};
  json out = json::object();
  for (const auto& [key, value] : reply.items()) {
    auto k = keys.find(key);
    if (key == "type" && value.is_string()) {
      auto t = types.find(value.get<std::string>());
      if (t == types.end()) {
        out[key] = value;  // "content stored" has no coded form
        continue;
      }
      out[k->second] = t->second;
    } else {
      out[k == keys.end() ? key : k->second] = value;
    }
  }
  return out;
}

std::atomic<bool> codedReplies{false};
// Seconds between the notify websocket's heartbeat frames ("timeout" every ten of them); --frame-interval.
std::atomic<int> frameIntervalSeconds{20};

// The admin token script: a known user's login with the parent account it acts for.
json adminToken(Store& store, const std::string& body) {
  auto f = formFields(body);
  const std::string uid = percentDecode(field(f, "uid")), parent = percentDecode(field(f, "parent"));
  std::optional<std::string> token;
  if (!parent.empty() && store.knows(uid, percentDecode(field(f, "pwd"))) && store.claimParent(uid, parent))
    token = store.issueToken({uid, parent});
  store.keep("admin-token",
             urlEncode::encodePerRequirement(json{{"uid", uid}, {"parent", parent}, {"issued", token.has_value()}}.dump()),
             "request");
  return token ? json{{"token", *token}} : json{{"status", "failed"}};
}


// --- The dashboard database websocket "/ws/qarnnotifydb/<account>/" -----------------------------
// One request per connection: the client sends one frame (base64 of JSON: "channeltype" insert,
// read or adopt), the server answers with one frame and closes (1000). Read and insert want a
// "client" header and an "st" token this server issued (else a close with 4009 and no frame);
// the adoption notice wants the token only. Inserted records are kept per account, machine,
// profile and table (memory only); a read of table "all" answers them as
// {"backupset","settings","scheduler","config"}, or [{"output":"db record not found"}]; a read
// of "userinformation" answers the records inserted there. Every request is kept with its
// headers for "db-requests". "db-mode" picks how the next connections are served:
//   answer (default) | timeout-first (a "timeout" frame, then the answer) | silent (read the
//   request, then neither answer nor close) | close-4009 (close at once with 4009, no frame) |
//   down (the database is out of service: close at once with 1011, no frame, nothing kept; the
//   REST way answers an empty body)
// The same requests also come the REST way (see restDatabaseRequest).
// "ws-drop N": the live notify websockets and the next ones are closed (1000), N in all;
// "ws-connections" counts notify websocket handshakes and keeps the last one's headers and the
// pings received; "ws-send" queues one frame (base64 of the JSON given) for a machine.
class DatabaseStore {
 public:
  std::string mode() {
    std::lock_guard lock(mutex_);
    return mode_;
  }
  bool setMode(const std::string& mode) {
    static const std::vector<std::string> modes = {"answer", "timeout-first", "silent", "close-4009", "down"};
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) return false;
    std::lock_guard lock(mutex_);
    mode_ = mode;
    return true;
  }
  void keepRequest(const json& entry) {
    std::lock_guard lock(mutex_);
    requests_.push_back(entry);
    while (requests_.size() > kKeptItems) requests_.erase(requests_.begin());
  }
  json requests(const std::string& table) {
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const json& r : requests_)
      if (table.empty() || r["request"].value("table", "") == table) out.push_back(r);
    return out;
  }
  void put(const std::string& key, const std::string& table, const json& records) {
    std::lock_guard lock(mutex_);
    tables_[key][table] = records;
  }
  json get(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = tables_.find(key);
    return it == tables_.end() ? json::object() : it->second;
  }
  void setRefusal(const std::string& table, const std::string& text) {
    std::lock_guard lock(mutex_);
    refuseTable_ = table;
    refuseText_ = text;
  }
  bool refuses(const std::string& table, const json& content) {
    std::lock_guard lock(mutex_);
    if (refuseTable_.empty() || table != refuseTable_) return false;
    return refuseText_.empty() || content.dump().find(refuseText_) != std::string::npos;
  }
  // Notify websocket handshakes, drops and pings. A drop order also ends the live connections.
  void notifyHandshake(const json& headers) {
    std::lock_guard lock(mutex_);
    ++notifyConnections_;
    lastHandshake_ = headers;
  }
  // True when the connection asking is to be closed now; `truncated`: with a 4009 close frame
  // and then TLS ended without close_notify, as a server may end it.
  bool takeDrop(int fd, bool* truncated = nullptr) {
    std::lock_guard lock(mutex_);
    // A connection whose socket a drop order already cut is that order's drop, not one more.
    if (cut_.count(fd)) {
      if (truncated) *truncated = false;
      return true;
    }
    if (drops_ <= 0) return false;
    --drops_;
    if (truncated) *truncated = truncatedDrops_;
    return true;
  }
  // Live connections are cut at the socket: their thread may be blocked in a read. Truncated
  // 4009 drops are taken by the connections themselves, so the close frame goes out first.
  void setDrops(long long n, bool truncated = false) {
    std::lock_guard lock(mutex_);
    truncatedDrops_ = truncated;
    if (truncated) {
      drops_ = n;
      return;
    }
    for (auto it = live_.begin(); it != live_.end() && n > 0; --n) {
      ::shutdown(*it, SHUT_RDWR);
      cut_.insert(*it);
      it = live_.erase(it);
    }
    drops_ = n;
  }
  void setLive(int fd, bool live) {
    std::lock_guard lock(mutex_);
    cut_.erase(fd);
    if (live) live_.insert(fd);
    else live_.erase(fd);
  }
  void notifyPing(const std::string& payload) {
    std::lock_guard lock(mutex_);
    ++pings_;
    lastPing_ = payload;
  }
  json notifyStats() {
    std::lock_guard lock(mutex_);
    return {{"connections", notifyConnections_}, {"handshake", lastHandshake_}, {"pings", pings_}, {"lastPing", lastPing_}};
  }

 private:
  std::mutex mutex_;
  std::string mode_ = "answer";
  std::vector<json> requests_;
  std::map<std::string, json> tables_;
  std::string refuseTable_, refuseText_;  // "db-refuse"
  long long drops_ = 0;
  bool truncatedDrops_ = false;
  std::set<int> live_;  // notify websockets being served (unregistered before their socket closes)
  std::set<int> cut_;   // of those, the ones a drop order has cut
  long long notifyConnections_ = 0;
  json lastHandshake_ = json::object();
  long long pings_ = 0;
  std::string lastPing_;
};

DatabaseStore& database() {
  static DatabaseStore store;
  return store;
}

// (the database websocket itself follows serveWebSocket)

// An adoption notice (a frame of channel type "adopt") on a notify websocket is kept as a
// database request, answered and closed; "db-mode close-4009" refuses it with 4009 instead.
bool isAdoptionNotice(const std::string& frame) {
  const std::optional<std::string> bytes = urlEncode::base64DecodeString(frame);
  const json message = bytes ? json::parse(*bytes, nullptr, false) : json();
  return message.is_object() && message.value("channeltype", "") == "adopt";
}

bool answerAdoptionNotice(websocket::stream<TlsStream&>& ws, const http::request<http::string_body>& request,
                          const std::string& frame) {
  const std::optional<std::string> bytes = urlEncode::base64DecodeString(frame);
  const json message = bytes ? json::parse(*bytes, nullptr, false) : json();
  if (!message.is_object() || message.value("channeltype", "") != "adopt") return false;
  beast::error_code ec;
  websocket::close_reason reason;
  reason.code = websocket::close_code::normal;
  if (database().mode() == "close-4009") {
    reason.code = 4009;
  } else {
    json headers = json::object();
    for (const char* h : {"client", "st", "cname", "pname", "aname", "mid", "anameb64", "cnameb64"})
      if (request.find(h) != request.end()) headers[h] = std::string(request[h]);
    database().keepRequest({{"path", std::string(request.target())}, {"headers", headers}, {"request", message}});
    ws.text(true);
    ws.write(asio::buffer(urlEncode::base64EncodeData(json{{"channeltype", "adopt"}, {"status", "success"}}.dump())), ec);
  }
  ws.close(reason, ec);
  return true;
}

// The notify websocket "/ws/qarnnotify/...": the handshake's "st" must be a token this server
// issued (else a close with 4009); its "cname", "pname" and "mid" name the machine, which then
// counts as registered; frames queued for it with "ws-send" or "start-backup --websocket" go out
// one by one, and what it sends is kept under "ws:<path>". Other "/ws/..." paths are only kept.
void serveWebSocket(Store& store, TlsStream& stream, const http::request<http::string_body>& request) {
  websocket::stream<TlsStream&> ws(stream);
  ws.read_message_max(kWsMessageLimit);
  beast::error_code ec;
  ws.accept(request, ec);
  if (ec) return;
  const std::string target(request.target());
  std::string name = "ws:" + target;
  std::string outgoing, incoming;
  bool adoptionOnly = false;
  if (target.rfind("/ws/qarnnotify/", 0) == 0) {
    if (!store.tokenAccepted(std::string(request["st"]), std::string(request["cname"]))) {
      websocket::close_reason reason;
      reason.code = 4009;
      reason.reason = "token";
      ws.close(reason, ec);
      return;
    }
    const std::string user(request["cname"]), profile(request["pname"]), mid(request["mid"]);
    // The machine's own notify websocket names the installation's client; only an adoption
    // notice comes without one.
    const bool withClient = request.find("client") != request.end();
    if (withClient && std::string(request["client"]) != clientId) {
      websocket::close_reason reason;
      reason.code = 4009;
      reason.reason = "client";
      ws.close(reason, ec);
      return;
    }
    adoptionOnly = !withClient;
    // The notify websocket is for a machine that registered in the dashboard database first (an
    // adoption notice comes on the adopted computer's, registered when it was in use).
    if (!store.isRegistered(std::string(request["aname"]), mid, profile) && !store.isRegistered(user, mid, profile)) {
      websocket::close_reason reason;
      reason.code = websocket::close_code::policy_error;
      reason.reason = "not registered";
      ws.close(reason, ec);
      return;
    }
    outgoing = "ws-out:" + user + mid + profile;
    incoming = "ws-in:" + user + mid + profile;
  }
  // Handshake headers, pings and drop orders of the notify websocket (see DatabaseStore).
  const bool notify = target.rfind("/ws/qarnnotify/", 0) == 0;
  if (notify) {
    json headers = json::object();
    for (const char* h : {"client", "st", "cname", "pname", "aname", "mid", "anameb64", "cnameb64", "Origin"})
      if (request.find(h) != request.end()) headers[h] = std::string(request[h]);
    headers["path"] = target;
    database().notifyHandshake(headers);
    ws.control_callback([](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::ping) database().notifyPing(std::string(payload));
    });
  }
  const int fd = beast::get_lowest_layer(stream).native_handle();
  struct Live {
    int fd;
    bool on;
    Live(int f, bool o) : fd(f), on(o) { if (on) database().setLive(fd, true); }
    ~Live() { if (on) database().setLive(fd, false); }
  } live(fd, notify);
  // Served asynchronously on this connection's own io_context: a read is always pending, so a
  // ping or a close is handled whenever it comes, and queued or timed frames go out meanwhile.
  auto& io = static_cast<asio::io_context&>(stream.get_executor().context());
  ws.text(true);
  beast::flat_buffer buffer;
  bool failed = false, writing = false, done = false;
  std::optional<std::string> adoption;
  std::deque<std::string> toWrite;
  std::string pending;
  const auto interval = std::chrono::seconds(std::max(1, frameIntervalSeconds.load()));
  auto nextHeartbeat = std::chrono::steady_clock::now() + interval;
  auto nextTimeout = std::chrono::steady_clock::now() + 10 * interval;
  auto frame = [](const json& message) { return urlEncode::base64EncodeData(message.dump()); };
  if (notify && !adoptionOnly) {
    // What the service says when a machine connects: the ping interval and the account's browsers.
    toWrite.push_back(frame({{"channeltype", "timeout"}, {"content", "30"}}));
    toWrite.push_back(frame({{"channeltype", "list"}, {"content", json::array()}}));
  }
  std::function<void()> readNext = [&] {
    ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
      if (e) {
        failed = true;
        return;
      }
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      store.keep(name, text, "message");
      if (!incoming.empty()) store.keep(incoming, text, "message");
      if (notify && isAdoptionNotice(text)) {
        adoption = text;  // answered once no write is under way
        done = true;
        return;
      }
      if (adoptionOnly) {
        failed = true;  // without the client only an adoption notice is taken
        return;
      }
      readNext();
    });
  };
  readNext();
  while (!failed && !done) {
    io.run_for(std::chrono::milliseconds(100));
    if (io.stopped()) io.restart();
    if (failed || done) break;
    bool truncated = false;
    if (notify && database().takeDrop(fd, &truncated)) {
      if (!truncated) {
        ws.async_close(websocket::close_code::normal, [](beast::error_code) {});
        io.run_for(std::chrono::seconds(2));
        return;
      }
      // A close frame with 4009 ("\x0f\xa9"), then the TCP connection ends without close_notify.
      static const char closeFrame[] = {'\x88', '\x02', '\x0f', '\xa9'};
      asio::write(stream, asio::buffer(closeFrame, sizeof closeFrame), ec);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (writing) continue;
    if (!outgoing.empty() && !adoptionOnly) {
      json queued = store.takeCommand(outgoing, std::chrono::seconds(0), false);
      if (queued.value("type", "") == "data") toWrite.push_back(queued["content"].get<std::string>());
    }
    const auto now = std::chrono::steady_clock::now();
    if (notify && !adoptionOnly && now >= nextHeartbeat) {
      toWrite.push_back(frame({{"channeltype", "heartbeat"}, {"content", ""}}));
      nextHeartbeat = now + interval;
    }
    if (notify && !adoptionOnly && now >= nextTimeout) {
      toWrite.push_back(frame({{"channeltype", "timeout"}, {"content", "30"}}));
      nextTimeout = now + 10 * interval;
    }
    if (toWrite.empty()) continue;
    pending = std::move(toWrite.front());
    toWrite.pop_front();
    writing = true;
    ws.async_write(asio::buffer(pending), [&](beast::error_code e, std::size_t) {
      writing = false;
      if (e) failed = true;
    });
  }
  if (adoption) {
    for (int i = 0; writing && i < 50; ++i) {
      io.run_for(std::chrono::milliseconds(100));
      if (io.stopped()) io.restart();
    }
    if (!writing) answerAdoptionNotice(ws, request, *adoption);
  }
  // Nothing of this connection may be left pending on its io_context.
  beast::get_lowest_layer(stream).cancel(ec);
  io.run_for(std::chrono::seconds(1));
}

// --- The dashboard database websocket, served ------------------------------------------------
std::string databaseKey(const std::string& aname, const std::string& mid, const std::string& pname) {
  return aname + "\n" + mid + "\n" + pname;
}

json databaseAnswer(Store& store, const json& request) {
  const std::string type = request.value("channeltype", "");
  const std::string table = request.value("table", "");
  const std::string key = databaseKey(request.value("aname", ""), request.value("mid", ""), request.value("pname", ""));
  if (type == "insert") {
    // The database has these tables only; a record for any other is refused.
    static const std::set<std::string> tables = {"userinformation", "backupset", "settings", "scheduler", "logs", "config"};
    if (table.empty() || !tables.count(table) || !request.contains("content") || !request["content"].is_array())
      return {{"channeltype", "insert"}, {"status", "failed"}};
    if (database().refuses(table, request["content"])) return {{"channeltype", "insert"}, {"table", table}, {"status", "failed"}};
    database().put(key, table, request["content"]);
    if (table == "userinformation" && !request["content"].empty() && request["content"][0].is_object()) {
      // The machine's registration: the notify websocket is open to it from now on.
      const json& r = request["content"][0];
      auto text = [&](const json& j, const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
      store.registerMachine({{"aname", request.value("aname", "")}, {"cname", request.value("cname", "")},
                             {"mid", request.value("mid", "")},     {"pname", request.value("pname", "")},
                             {"hname", text(r, "hname")},           {"nname", text(r, "nname")},
                             {"ver", text(r, "ver")},               {"type", "websocket"}});
    }
    return {{"channeltype", "insert"}, {"table", table}, {"status", "success"}};
  }
  if (type == "read") {
    json kept = database().get(key);
    if (table == "all") {
      json content = json::object();
      for (const char* part : {"backupset", "settings", "scheduler", "config"})
        if (kept.contains(part)) content[part] = kept[part];
      if (content.empty()) content = json::array({{{"output", "db record not found"}}});
      return {{"channeltype", "read"}, {"table", table}, {"content", content}};
    }
    return {{"channeltype", "read"}, {"table", table}, {"content", kept.value(table, json::array())}};
  }
  if (type == "adopt") return {{"channeltype", "adopt"}, {"status", "success"}};
  return {{"channeltype", type}, {"status", "unknown request"}};
}

void serveDatabaseWebSocket(Store& store, TlsStream& stream, const http::request<http::string_body>& request) {
  websocket::stream<TlsStream&> ws(stream);
  ws.read_message_max(kWsMessageLimit);
  beast::error_code ec;
  ws.accept(request, ec);
  if (ec) return;
  const std::string mode = database().mode();
  auto closeWith = [&](unsigned short code) {
    websocket::close_reason reason;
    reason.code = code;
    ws.close(reason, ec);
  };
  if (mode == "down") return closeWith(websocket::close_code::internal_error);
  if (mode == "close-4009" || !store.tokenAccepted(std::string(request["st"]), std::string(request["cname"])))
    return closeWith(4009);
  beast::flat_buffer buffer;
  ws.read(buffer, ec);
  if (ec) return;
  const std::string frame = beast::buffers_to_string(buffer.data());
  const std::optional<std::string> bytes = urlEncode::base64DecodeString(frame);
  json message = bytes ? json::parse(*bytes, nullptr, false) : json();
  if (!message.is_object()) return closeWith(1003);
  const bool adopt = message.value("channeltype", "") == "adopt";
  if (!adopt && std::string(request["client"]) != clientId) return closeWith(4009);
  json headers = json::object();
  for (const char* h : {"client", "st", "cname", "pname", "aname", "mid", "anameb64", "cnameb64"})
    if (request.find(h) != request.end()) headers[h] = std::string(request[h]);
  database().keepRequest({{"path", std::string(request.target())}, {"headers", headers}, {"request", message}});
  ws.text(true);
  if (mode == "silent") {
    // Neither answer nor close: the client's own limit has to end it.
    while (!ec) ws.read(buffer, ec);
    return;
  }
  if (mode == "timeout-first") {
    ws.write(asio::buffer(urlEncode::base64EncodeData(json{{"channeltype", "timeout"}, {"content", "30"}}.dump())), ec);
    if (ec) return;
  }
  ws.write(asio::buffer(urlEncode::base64EncodeData(databaseAnswer(store, message).dump())), ec);
  if (ec) return;
  closeWith(websocket::close_code::normal);
}

// The database's REST way: "push"/"sub" bodies "?endpoint=<base64 account>&data=<base64 JSON
// request>&st=<token>" (form fields, so a "+" that was not escaped arrives as a space). The
// answer is base64 of the JSON answer; a refused token gets the authentication failure.
bool restDatabaseRequest(Store& store, const std::string& body, std::string* reply) {
  auto f = formFields(body);
  if (!f.count("endpoint") || !f.count("data")) return false;
  if (database().mode() == "down") {
    reply->clear();
    return true;
  }
  if (!store.tokenAccepted(percentDecode(field(f, "st")))) {
    *reply = json{{"type", "user authentication failed"}}.dump();
    return true;
  }
  const std::optional<std::string> bytes = urlEncode::base64DecodeString(percentDecode(field(f, "data")));
  json message = bytes ? json::parse(*bytes, nullptr, false) : json();
  if (!message.is_object()) {
    *reply = urlEncode::base64EncodeData(json{{"status", "bad data"}}.dump());
    return true;
  }
  database().keepRequest({{"path", "rest"}, {"headers", {{"endpoint", percentDecode(field(f, "endpoint"))}}}, {"request", message}});
  *reply = urlEncode::base64EncodeData(databaseAnswer(store, message).dump());
  return true;
}

json databaseControl(Store& store, const json& request) {
  const std::string cmd = request.value("cmd", "");
  auto text = [&](const char* key) { return request.value(key, std::string()); };
  if (cmd == "db-mode") {
    if (!database().setMode(text("mode"))) return {{"error", "answer, timeout-first, silent, close-4009 or down wanted"}};
    return {{"ok", true}};
  }
  if (cmd == "db-requests") return {{"requests", database().requests(text("table"))}};
  if (cmd == "db-refuse") {
    if (text("table").empty()) return {{"error", "a table or off wanted"}};
    database().setRefusal(text("table") == "off" ? "" : text("table"), text("text"));
    return {{"ok", true}};
  }
  if (cmd == "db-put") {
    json records = json::parse(text("records"), nullptr, false);
    if (text("table").empty() || !records.is_array()) return {{"error", "table and a JSON array of records wanted"}};
    database().put(databaseKey(text("aname"), text("mid"), text("pname")), text("table"), records);
    // A machine's registration record: it registered as the service knows it.
    if (text("table") == "userinformation")
      store.registerMachine({{"aname", text("aname")}, {"mid", text("mid")}, {"pname", text("pname")}, {"type", "websocket"}});
    return {{"ok", true}};
  }
  if (cmd == "ws-drop") {
    const std::string n = text("count");
    if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos)
      return {{"error", "a count wanted"}};
    const std::string kind = text("kind");
    if (!kind.empty() && kind != "truncated-4009") return {{"error", "kind truncated-4009 or none wanted"}};
    database().setDrops(std::stoll(n), kind == "truncated-4009");
    return {{"ok", true}};
  }
  if (cmd == "ws-connections") return database().notifyStats();
  if (cmd == "ws-send") {
    // One frame for a machine's notify websocket: base64 of the JSON message given.
    json message = json::parse(text("message"), nullptr, false);
    if (text("user").empty() || text("mac").empty() || text("profile").empty() || !message.is_object())
      return {{"error", "user, mac, profile and a JSON object wanted"}};
    return {{"seq", store.enqueue("ws-out:" + text("user") + text("mac") + text("profile"),
                                  urlEncode::base64EncodeData(message.dump()))
                        .value_or(0)}};
  }
  return {{"error", "unknown command"}};
}
// --- end of the dashboard database websocket ------------------------------------------------------

void serveConnection(Store& store, asio::ssl::context& tls, tcp::socket accepted) {
  // Each connection has an io_context of its own, run by its own thread only.
  asio::io_context io;
  beast::error_code ec;
  tcp::socket socket(io);
  const auto protocol = accepted.local_endpoint(ec).protocol();
  if (ec) return;
  socket.assign(protocol, accepted.release(ec), ec);
  if (ec) return;
  TlsStream stream(std::move(socket), tls);
  beast::get_lowest_layer(stream).set_option(asio::socket_base::keep_alive(true), ec);
  stream.handshake(asio::ssl::stream_base::server, ec);
  if (ec) return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    parser.header_limit(16 * 1024);
    http::read(stream, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::body_limit) {
        http::response<http::string_body> tooLarge{http::status::payload_too_large, 11};
        tooLarge.set(http::field::connection, "close");
        tooLarge.prepare_payload();
        http::write(stream, tooLarge, ec);
      }
      return;
    }
    auto request = parser.release();
    std::string target(request.target());
    std::string path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(request) && path.rfind("/ws/qarnnotifydb/", 0) == 0) {
      serveDatabaseWebSocket(store, stream, request);
      return;
    }
    if (websocket::is_upgrade(request) && path.rfind("/ws/", 0) == 0) {
      serveWebSocket(store, stream, request);
      return;
    }
    http::response<http::string_body> response{http::status::ok, request.version()};
    response.set(http::field::content_type, "application/json");
    response.keep_alive(request.keep_alive());
    static const std::vector<std::string> endpoints = {"sub", "push", "cdpush", "cbpush", "clear", "websock", "websockr"};
    std::string endpoint = path.empty() ? path : path.substr(1);
    if (request.method() == http::verb::get && path == "/nubero/app/getRemoteIP") {
      // The public-address look-up is a GET; the address is the client's as this server sees it.
      boost::system::error_code aec;
      const auto remote = beast::get_lowest_layer(stream).remote_endpoint(aec);
      response.body() = json{{"remoteIp", aec ? std::string() : remote.address().to_string()}}.dump();
    } else if (request.method() != http::verb::post) {
      response.result(http::status::method_not_allowed);
    } else if (path == "/nubero/viewjsp/RemoteLogin.jsp" && endlessLogins) {
      serveEndlessLogin(stream);
      return;
    } else if (path == "/nubero/viewjsp/RemoteLogin.jsp") {
      auto f = formFields(request.body());
      auto token = store.login(percentDecode(field(f, "uid")), percentDecode(field(f, "pwd")));
      response.body() = token ? json{{"token", *token}}.dump() : json{{"status", "failed"}}.dump();
    } else if (path == "/nubero/remote/websock/user_groups") {
      response.body() = userGroups(store, request.body()).dump();
    } else if (path == "/cgi-bin/Notify_unicode") {
      response.set(http::field::content_type, "text/plain");
      response.body() = errorReport(request.body());
      if (response.body().empty()) response.result(http::status::bad_request);
    } else if (path == "/nuberoent/api/token/getNSToken") {
      response.body() = adminToken(store, request.body()).dump();
    } else if ((endpoint == "push" || endpoint == "sub") && restDatabaseRequest(store, request.body(), &response.body())) {
      // answered by the database's REST way
    } else if (std::find(endpoints.begin(), endpoints.end(), endpoint) != endpoints.end()) {
      json reply = channelServer(store, endpoint, request.body());
      response.body() = (codedReplies ? coded(reply) : reply).dump();
    } else {
      response.result(http::status::not_found);
    }
    response.prepare_payload();
    http::write(stream, response, ec);
    if (ec || !response.keep_alive()) break;
  }
  stream.shutdown(ec);
}

json userGroups(Store& store, const std::string& body) {
  auto f = formFields(body);
  const std::string user = percentDecode(field(f, "uname"));
  const std::optional<std::string> auth = decryptGroupField(percentDecode(field(f, "auth")));
  const std::optional<std::string> pwd = decryptGroupField(percentDecode(field(f, "pwd")));
  if (user.empty() || !auth || *auth != user || !pwd || !store.knows(user, *pwd)) return {{"status", "failed"}};
  std::lock_guard lock(scriptsMutex);
  return {{"grps", groupsOf[user]}};
}

// The notification script takes an error report: its four fields, each present; "" refuses it.
std::string errorReport(const std::string& body) {
  auto f = formFields(body);
  for (const char* key : {"EMAIL", "SUBJECT", "CONTENT", "user_email"})
    if (!f.count(key)) return {};
  std::lock_guard lock(scriptsMutex);
  if (errorReports.size() >= 50) errorReports.erase(errorReports.begin());
  errorReports.push_back({{"EMAIL", percentDecode(field(f, "EMAIL"))},
                          {"SUBJECT", percentDecode(field(f, "SUBJECT"))},
                          {"CONTENT", percentDecode(field(f, "CONTENT"))},
                          {"user_email", percentDecode(field(f, "user_email"))}});
  return "Mail sent";
}

std::string xmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A dashboard command item for one browser's view of a machine and profile. The channels the
// request channel's dispatcher reads go to "_req", the others to "_websock".
json queueCommand(Store& store, const json& request) {
  auto text = [&](const char* key) { return request.value(key, std::string()); };
  std::string channel = text("channel");
  json attributes = request.value("attributes", json::object());
  if (channel == "block" || channel == "disable") {
    attributes[channel] = "1";
    channel = "startstop";
  }
  if (text("user").empty() || text("mac").empty() || text("profile").empty() || text("browser").empty() ||
      channel.empty() || !attributes.is_object())
    return {{"error", "user, mac, profile, browser and channel wanted"}};
  // "raw": values go unescaped, as the service's dashboard writes folder names into tree-view items.
  const bool raw = request.value("raw", false);
  std::string item = "<item channel=\"" + xmlEscape(channel) + "\"";
  for (auto& [key, value] : attributes.items()) {
    if (key.empty() || key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos)
      return {{"error", "bad attribute name " + key}};
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    item += " " + key + "=\"" + (raw ? text : xmlEscape(text)) + "\"";
  }
  item += "/>";
  static const std::vector<std::string> requestChannels = {"backupset", "settings", "scheduler", "startstop",
                                                           "archivecleanup"};
  bool viaRequest = std::find(requestChannels.begin(), requestChannels.end(), channel) != requestChannels.end();
  std::string name = text("user") + text("mac") + text("profile") + text("browser") + (viaRequest ? "_req" : "_websock");
  auto seq = store.enqueue(name, urlEncode::encodePerRequirement(item));
  if (!seq) return {{"error", "queue full"}};
  return {{"seq", *seq}, {"channel", name}, {"item", item}};
}

// A dashboard policy change in the websocket flow: one "policy" frame for the machine's notify
// websocket whose content is the policy document (sections settings, scheduler, backupset, config).
json sendPolicy(Store& store, const json& request) {
  auto text = [&](const char* key) { return request.value(key, std::string()); };
  if (text("user").empty() || text("mac").empty() || text("profile").empty() || !request.contains("policy") ||
      !request["policy"].is_object())
    return {{"error", "user, mac, profile and a policy object wanted"}};
  // A policy is a propagation item: it names the users it is for.
  json message = {{"bid", ""}, {"channeltype", "policy"}, {"cname", text("user")}, {"content", request["policy"]}};
  std::string name = "ws-out:" + text("user") + text("mac") + text("profile");
  auto seq = store.enqueue(name, urlEncode::base64EncodeData(message.dump()));
  if (!seq) return {{"error", "queue full"}};
  return {{"seq", *seq}, {"channel", name}};
}

// A dashboard user's "back up now" for one browser's view: the backup-start item on the
// browser's progress channel (the online set, or the local one with "local").
json startBackup(Store& store, const json& request) {
  auto text = [&](const char* key) { return request.value(key, std::string()); };
  if (text("user").empty() || text("mac").empty() || text("profile").empty() || text("browser").empty())
    return {{"error", "user, mac, profile and browser wanted"}};
  std::string set = (request.value("local", false) ? "LocalBackupSet_" : "Default BackupSet_") + text("profile");
  if (request.value("websocket", false)) {
    // One frame for the machine's notify websocket: base64 of the JSON message.
    json message = {{"bid", text("browser")}, {"channeltype", "backup"}, {"content", {{"backupsetname", set}}}};
    std::string name = "ws-out:" + text("user") + text("mac") + text("profile");
    auto seq = store.enqueue(name, urlEncode::base64EncodeData(message.dump()));
    if (!seq) return {{"error", "queue full"}};
    return {{"seq", *seq}, {"channel", name}, {"message", message}};
  }
  std::string item = "<item backupsetname=\"" + xmlEscape(set) + "\"/>";
  std::string name = text("user") + text("mac") + text("profile") + text("browser") + "_progress";
  auto seq = store.enqueue(name, urlEncode::encodePerRequirement(item));
  if (!seq) return {{"error", "queue full"}};
  return {{"seq", *seq}, {"channel", name}, {"item", item}};
}

// The dashboard deletes a computer of the account: one "deletecomputer" frame for the machine's
// notify websocket.
json deleteComputer(Store& store, const json& request) {
  auto text = [&](const char* key) { return request.value(key, std::string()); };
  if (text("user").empty() || text("mac").empty() || text("profile").empty() || text("hname").empty())
    return {{"error", "user, mac, profile and hname wanted"}};
  json content = {{"cname", text("user")}, {"pname", text("profile")}, {"mid", text("mac")},
                  {"hname", text("hname")}, {"aname", request.value("aname", text("user"))}};
  json message = {{"channeltype", "deletecomputer"}, {"content", json::array({content})}};
  std::string name = "ws-out:" + text("user") + text("mac") + text("profile");
  auto seq = store.enqueue(name, urlEncode::base64EncodeData(message.dump()));
  if (!seq) return {{"error", "queue full"}};
  return {{"seq", *seq}, {"channel", name}, {"message", message}};
}

// A dashboard message for the machine's notify websocket: {"bid","channeltype","content"} as
// one base64 frame; the content is JSON text, or plain text when it does not parse.
json wsCommand(Store& store, const json& request) {
  auto text = [&](const char* key) { return request.value(key, std::string()); };
  if (text("user").empty() || text("mac").empty() || text("profile").empty() || text("channeltype").empty())
    return {{"error", "user, mac, profile and channel type wanted"}};
  json content = json::parse(text("content"), nullptr, false);
  if (content.is_discarded()) content = text("content");
  json message = {{"bid", text("browser")}, {"channeltype", text("channeltype")}, {"content", content}};
  std::string name = "ws-out:" + text("user") + text("mac") + text("profile");
  auto seq = store.enqueue(name, urlEncode::base64EncodeData(message.dump()));
  if (!seq) return {{"error", "queue full"}};
  return {{"seq", *seq}, {"message", message}};
}

// What the machine sent on its notify websocket, each frame decoded to its JSON message.
json wsRead(Store& store, const json& request) {
  auto text = [&](const char* key) { return request.value(key, std::string()); };
  json read = store.readChannel("ws-in:" + text("user") + text("mac") + text("profile"));
  json frames = json::array();
  for (auto& item : read["items"]) {
    std::optional<std::string> bytes = urlEncode::base64DecodeString(item.value("content", std::string()));
    json message = bytes ? json::parse(*bytes, nullptr, false) : json();
    frames.push_back(message.is_discarded() ? json() : message);
  }
  return {{"frames", frames}};
}

json control(Store& store, const json& request) {
  std::string cmd = request.value("cmd", "");
  auto text = [&](const char* key) { return request.value(key, std::string()); };
  if (cmd == "token") return {{"token", store.issueToken()}};
  if (cmd == "groups") {
    if (text("user").empty()) return {{"error", "a user wanted"}};
    std::lock_guard lock(scriptsMutex);
    groupsOf[text("user")] = text("groups");
    return {{"ok", true}};
  }
  if (cmd == "error-reports") {
    std::lock_guard lock(scriptsMutex);
    return {{"reports", errorReports}};
  }
  if (cmd == "login-mode") {
    if (text("mode") != "endless" && text("mode") != "answer") return {{"error", "endless or answer wanted"}};
    endlessLogins = text("mode") == "endless";
    return {{"ok", true}};
  }
  if (cmd == "login-stats")
    return {{"endless", endlessServed.load()}, {"hungUp", endlessHungUp.load()}, {"mostBytes", endlessMostBytes.load()}};
  if (cmd == "refuse-pushes") {
    if (text("state") != "on" && text("state") != "off") return {{"error", "on or off wanted"}};
    refusePushes = text("state") == "on";
    return {{"ok", true}};
  }
  if (cmd == "revoke-tokens") {
    store.revokeTokens();
    return {{"ok", true}};
  }
  if (cmd == "machines") return {{"machines", store.machineList()}};
  if (cmd == "queue") {
    std::string content = urlEncode::encodePerRequirement(text("text"));
    if (text("channel").empty() || content.empty()) return {{"error", "channel and text wanted"}};
    auto seq = store.enqueue(text("channel"), content);
    if (!seq) return {{"error", "queue full"}};
    return {{"seq", *seq}};
  }
  if (cmd == "set") {
    std::string content = urlEncode::encodePerRequirement(text("text"));
    if (text("channel").empty() || content.empty()) return {{"error", "channel and text wanted"}};
    return {{"seq", store.keep(text("channel"), content, "push")}};
  }
  if (cmd == "ws-command") return wsCommand(store, request);
  if (cmd == "ws-read") return wsRead(store, request);
  if (cmd.rfind("db-", 0) == 0 || cmd.rfind("ws-", 0) == 0) return databaseControl(store, request);
  if (cmd == "command") return queueCommand(store, request);
  if (cmd == "start-backup") return startBackup(store, request);
  if (cmd == "policy") return sendPolicy(store, request);
  if (cmd == "delete-computer") return deleteComputer(store, request);
  if (cmd == "read") return store.readChannel(text("channel"));
  if (cmd == "browser") {
    long long age = 0;
    if (request.contains("age")) {
      const json& a = request["age"];
      if (a.is_number_integer()) age = a.get<long long>();
      else if (a.is_string() && !a.get<std::string>().empty() &&
               a.get<std::string>().find_first_not_of("0123456789") == std::string::npos && a.get<std::string>().size() < 12)
        age = std::stoll(a.get<std::string>());
      else
        return {{"error", "age wants a count of seconds"}};
    }
    store.setBrowser(text("user"), text("bid"), text("stage"), age);
    return {{"ok", true}};
  }
  if (cmd == "device") {
    if (text("user").empty() || text("did").empty()) return {{"error", "user and did wanted"}};
    store.setDevice(text("user"), {{"did", text("did")}, {"pname", text("pname")}, {"mid", text("mid")}, {"dtime", text("dtime")}},
                    false);
    return {{"ok", true}};
  }
  if (cmd == "close-browser") {
    store.setBrowser(text("user"), text("bid"), std::nullopt);
    return {{"ok", true}};
  }
  return {{"error", "unknown command"}};
}

void serveControl(Store& store, int listener) {
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::thread([&store, fd] {
      std::string line;
      char chunk[4096];
      while (line.find('\n') == std::string::npos && line.size() < kControlLimit) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        line.append(chunk, static_cast<std::size_t>(n));
      }
      json request = json::parse(line.substr(0, line.find('\n')), nullptr, false);
      json reply = request.is_object() ? control(store, request) : json{{"error", "not a JSON object"}};
      std::string out = reply.dump() + "\n";
      std::size_t sent = 0;
      while (sent < out.size()) {
        ssize_t n = ::write(fd, out.data() + sent, out.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }).detach();
  }
}

int bindControlSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path.c_str());
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> subAccounts;  // "SUB:PARENT" of --sub-account

int serve(const fs::path& dir, unsigned short port, const std::vector<std::string>& users) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || ::chmod(dir.c_str(), 0700) != 0) {
    std::cerr << "dashboard-sim: cannot make " << dir << "\n";
    return 1;
  }
  Store store(dir);
  for (const std::string& user : users) {
    auto colon = user.find(':');
    if (colon == std::string::npos) {
      std::cerr << "dashboard-sim: --user wants NAME:PASSWORD\n";
      return 2;
    }
    store.addUser(user.substr(0, colon), user.substr(colon + 1));
  }
  for (const std::string& pair : subAccounts) {
    auto colon = pair.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == pair.size()) {
      std::cerr << "dashboard-sim: --sub-account wants SUB:PARENT\n";
      return 2;
    }
    store.addSubAccount(pair.substr(0, colon), pair.substr(colon + 1));
  }

  // The CA (and the server certificate it issued) stay in the folder: a restarted server is
  // still the one a client trusted.
  auto readWhole = [](const fs::path& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  };
  plomartest::IssuedCertificate server;
  const std::optional<std::string> keptCA = readWhole(dir / "ca.pem"), keptChain = readWhole(dir / "server.pem"),
                                   keptKey = readWhole(dir / "server-key.pem");
  if (keptCA && keptChain && keptKey && !keptCA->empty() && !keptChain->empty() && !keptKey->empty()) {
    server.chainPEM = *keptChain;
    server.privateKeyPEM = *keptKey;
  } else {
    plomartest::TestCertificateAuthority authority("Dashboard Sim Root CA");
    server = authority.issueServer({"localhost"}, {"127.0.0.1"});
    if (!writeFileAtomically(dir / "server-key.pem", server.privateKeyPEM) ||
        ::chmod((dir / "server-key.pem").c_str(), 0600) != 0 || !writeFileAtomically(dir / "server.pem", server.chainPEM) ||
        !writeFileAtomically(dir / "ca.pem", authority.rootPEM()))
      return 1;
  }
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  tls.use_certificate_chain(asio::buffer(server.chainPEM));
  tls.use_private_key(asio::buffer(server.privateKeyPEM), asio::ssl::context::pem);

  int controlFd = bindControlSocket(dir / "control.sock");
  if (controlFd < 0) {
    std::cerr << "dashboard-sim: cannot listen on " << (dir / "control.sock") << "\n";
    return 1;
  }
  std::thread([&store, controlFd] { serveControl(store, controlFd); }).detach();

  asio::io_context io;
  tcp::acceptor acceptor(io);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  boost::system::error_code bec;
  acceptor.open(endpoint.protocol(), bec);
  if (!bec) acceptor.set_option(asio::socket_base::reuse_address(true), bec);
  if (!bec) acceptor.bind(endpoint, bec);
  if (!bec) acceptor.listen(asio::socket_base::max_listen_connections, bec);
  if (bec) {
    std::cerr << "dashboard-sim: cannot listen on 127.0.0.1:" << port << ": " << bec.message() << "\n";
    return 1;
  }
  unsigned short actual = acceptor.local_endpoint().port();
  writeFileAtomically(dir / "port", std::to_string(actual) + "\n");
  std::cout << "port " << actual << std::endl;
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, bec);
    if (bec) continue;
    std::thread([&store, &tls, s = std::move(socket)]() mutable { serveConnection(store, tls, std::move(s)); }).detach();
  }
}

int sendControl(const fs::path& dir, const json& request) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  fs::path path = dir / "control.sock";
  if (path.native().size() >= sizeof address.sun_path) return 1;
  std::strcpy(address.sun_path, path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::cerr << "dashboard-sim: no server at " << path << "\n";
    if (fd >= 0) ::close(fd);
    return 1;
  }
  std::string out = request.dump() + "\n";
  if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    ::close(fd);
    return 1;
  }
  std::string reply;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) reply.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  std::cout << reply;
  json parsed = json::parse(reply, nullptr, false);
  return parsed.is_object() && !parsed.contains("error") ? 0 : 1;
}

int usage() {
  std::cerr << "usage: dashboard-sim serve --dir DIR [--port N] [--user NAME:PASSWORD]... [--sub-account SUB:PARENT]... [--coded-replies]\n"
               "                          [--hold-reads SECONDS] [--repeat-commands]\n"
               "       dashboard-sim token|machines|revoke-tokens --dir DIR\n"
               "       dashboard-sim refuse-pushes --dir DIR on|off\n"
               "       dashboard-sim login-mode --dir DIR endless|answer\n"
               "       dashboard-sim groups --dir DIR USER G1,G2   (the user-group script's answer; serve --group-key KEY)\n"
               "       dashboard-sim error-reports --dir DIR\n"
               "       dashboard-sim login-stats --dir DIR\n"
               "       dashboard-sim queue|set --dir DIR CHANNEL TEXT\n"
               "       dashboard-sim command --dir DIR [--raw] USER MAC PROFILE BROWSER CHANNEL [KEY=VALUE]...\n"
               "       dashboard-sim start-backup --dir DIR USER MAC PROFILE BROWSER [local] [--websocket]\n"
               "       dashboard-sim read --dir DIR CHANNEL\n"
               "       dashboard-sim browser --dir DIR USER BID STAGE [AGE]\n"
               "       dashboard-sim device --dir DIR USER DID PNAME MID DTIME\n"
               "       dashboard-sim close-browser --dir DIR USER BID\n"
               "       dashboard-sim db-mode --dir DIR answer|timeout-first|silent|close-4009\n"
               "       dashboard-sim db-requests --dir DIR [TABLE]\n"
               "       dashboard-sim db-refuse --dir DIR TABLE [TEXT] | off\n"
               "       dashboard-sim db-put --dir DIR ANAME MID PNAME TABLE JSON-ARRAY\n"
               "       dashboard-sim ws-drop --dir DIR N [truncated-4009]\n"
               "       dashboard-sim ws-connections --dir DIR\n"
               "       dashboard-sim ws-send --dir DIR USER MAC PROFILE JSON\n"
               "       dashboard-sim policy --dir DIR USER MAC PROFILE POLICY-JSON\n"
               "       dashboard-sim delete-computer --dir DIR USER MAC PROFILE HNAME [ANAME]\n"
               "       dashboard-sim ws-command --dir DIR USER MAC PROFILE BROWSER CHANNELTYPE CONTENT\n"
               "       dashboard-sim ws-read --dir DIR USER MAC PROFILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  fs::path dir;
  unsigned short port = 0;
  std::vector<std::string> users;
  std::vector<std::string> rest;
  bool raw = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      port = static_cast<unsigned short>(std::stoi(argv[++i]));
    } else if (a == "--coded-replies") {
      codedReplies = true;
    } else if (a == "--repeat-commands") {
      repeatCommands = true;
    } else if (a == "--raw") {
      raw = true;
    } else if (a == "--hold-reads" && i + 1 < argc) {
      holdReadsSeconds = std::clamp(std::atoi(argv[++i]), 0, 90);
    } else if (a == "--frame-interval" && i + 1 < argc) {
      frameIntervalSeconds = std::clamp(std::atoi(argv[++i]), 1, 3600);
    } else if (a == "--client-id" && i + 1 < argc) {
      clientId = argv[++i];
    } else if (a == "--group-key" && i + 1 < argc) {
      groupKey = argv[++i];
    } else if (a == "--user" && i + 1 < argc) {
      users.push_back(argv[++i]);
    } else if (a == "--sub-account" && i + 1 < argc) {
      subAccounts.push_back(argv[++i]);
    } else {
      rest.push_back(a);
    }
  }
  if (dir.empty()) return usage();
  if (cmd == "serve") return rest.empty() ? serve(dir, port, users) : usage();
  json request = {{"cmd", cmd}};
  if ((cmd == "token" || cmd == "machines" || cmd == "revoke-tokens") && rest.empty()) return sendControl(dir, request);
  if ((cmd == "queue" || cmd == "set") && rest.size() == 2) {
    request["channel"] = rest[0];
    request["text"] = rest[1];
    return sendControl(dir, request);
  }
  if (cmd == "refuse-pushes" && rest.size() == 1) {
    request["state"] = rest[0];
    return sendControl(dir, request);
  }
  if (cmd == "login-mode" && rest.size() == 1) return sendControl(dir, {{"cmd", cmd}, {"mode", rest[0]}});
  if (cmd == "groups" && rest.size() == 2) return sendControl(dir, {{"cmd", cmd}, {"user", rest[0]}, {"groups", rest[1]}});
  if (cmd == "error-reports" && rest.empty()) return sendControl(dir, request);
  if (cmd == "login-stats" && rest.empty()) return sendControl(dir, request);
  if (cmd == "read" && rest.size() == 1) {
    request["channel"] = rest[0];
    return sendControl(dir, request);
  }
  if (cmd == "browser" && (rest.size() == 3 || rest.size() == 4)) {
    request["user"] = rest[0];
    request["bid"] = rest[1];
    request["stage"] = rest[2];
    if (rest.size() == 4) request["age"] = rest[3];
    return sendControl(dir, request);
  }
  if (cmd == "device" && rest.size() == 5) {
    request["user"] = rest[0];
    request["did"] = rest[1];
    request["pname"] = rest[2];
    request["mid"] = rest[3];
    request["dtime"] = rest[4];
    return sendControl(dir, request);
  }
  if (cmd == "command" && rest.size() >= 5) {
    request["user"] = rest[0];
    request["mac"] = rest[1];
    request["profile"] = rest[2];
    request["browser"] = rest[3];
    request["channel"] = rest[4];
    json attributes = json::object();
    for (std::size_t i = 5; i < rest.size(); ++i) {
      auto eq = rest[i].find('=');
      if (eq == std::string::npos) return usage();
      attributes[rest[i].substr(0, eq)] = rest[i].substr(eq + 1);
    }
    request["attributes"] = attributes;
    if (raw) request["raw"] = true;
    return sendControl(dir, request);
  }
  if (cmd == "start-backup" && rest.size() >= 4 && rest.size() <= 6) {
    request["user"] = rest[0];
    request["mac"] = rest[1];
    request["profile"] = rest[2];
    request["browser"] = rest[3];
    for (std::size_t i = 4; i < rest.size(); ++i) {
      if (rest[i] == "local") request["local"] = true;
      else if (rest[i] == "--websocket") request["websocket"] = true;
      else return usage();
    }
    return sendControl(dir, request);
  }
  // The dashboard database websocket and notify drops.
  if (cmd == "db-mode" && rest.size() == 1) return sendControl(dir, {{"cmd", cmd}, {"mode", rest[0]}});
  if (cmd == "db-requests" && rest.size() <= 1) return sendControl(dir, {{"cmd", cmd}, {"table", rest.empty() ? "" : rest[0]}});
  if (cmd == "db-refuse" && (rest.size() == 1 || rest.size() == 2))
    return sendControl(dir, {{"cmd", cmd}, {"table", rest[0]}, {"text", rest.size() == 2 ? rest[1] : ""}});
  if (cmd == "db-put" && rest.size() == 5)
    return sendControl(dir, {{"cmd", cmd}, {"aname", rest[0]}, {"mid", rest[1]}, {"pname", rest[2]}, {"table", rest[3]},
                             {"records", rest[4]}});
  if (cmd == "ws-drop" && (rest.size() == 1 || rest.size() == 2))
    return sendControl(dir, {{"cmd", cmd}, {"count", rest[0]}, {"kind", rest.size() == 2 ? rest[1] : ""}});
  if (cmd == "ws-connections" && rest.empty()) return sendControl(dir, request);
  if (cmd == "ws-send" && rest.size() == 4)
    return sendControl(dir, {{"cmd", cmd}, {"user", rest[0]}, {"mac", rest[1]}, {"profile", rest[2]}, {"message", rest[3]}});
  if (cmd == "policy" && rest.size() == 4) {
    request["user"] = rest[0];
    request["mac"] = rest[1];
    request["profile"] = rest[2];
    request["policy"] = json::parse(rest[3], nullptr, false);
    return sendControl(dir, request);
  }
  if (cmd == "delete-computer" && (rest.size() == 4 || rest.size() == 5)) {
    request["user"] = rest[0];
    request["mac"] = rest[1];
    request["profile"] = rest[2];
    request["hname"] = rest[3];
    if (rest.size() == 5) request["aname"] = rest[4];
    return sendControl(dir, request);
  }
  if (cmd == "ws-command" && rest.size() == 6) {
    request["user"] = rest[0];
    request["mac"] = rest[1];
    request["profile"] = rest[2];
    request["browser"] = rest[3];
    request["channeltype"] = rest[4];
    request["content"] = rest[5];
    return sendControl(dir, request);
  }
  if (cmd == "ws-read" && rest.size() == 3) {
    request["user"] = rest[0];
    request["mac"] = rest[1];
    request["profile"] = rest[2];
    return sendControl(dir, request);
  }
  if (cmd == "close-browser" && rest.size() == 2) {
    request["user"] = rest[0];
    request["bid"] = rest[1];
    return sendControl(dir, request);
  }
  return usage();
}
