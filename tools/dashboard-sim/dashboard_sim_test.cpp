// Contract tests of tools/dashboard-sim: the real binary as a child process on loopback, talked
// to with the project's request classes, a Beast websocket client and its own control command.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/socket.h>

#include "foundation/http/ProxySupportURLConnection.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/http/urlEncode.h"
#include "platform/Process.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The password holds an ampersand and a space so that every form body must escape it: a raw "&"
// would end the pwd field after "p". The request bodies spell it "p%26ss%20word"; start() hands it
// to the server unescaped, as "alice:p&ss word" in one argument.
const std::string kUser = "alice";
const std::string kPassword = "p&ss word";

// What post() brings back. Without a response the status stays 0, and without a body the optional
// is empty, so a test can tell a refused request from one that got no answer.
struct Reply {
  std::optional<std::string> body;
  long status = 0;
  std::optional<URLError> error;
  // Parsing does not throw: a missing body gives null and malformed text a discarded value, and
  // is_object() is false for both. Calling value() on either does throw, so a test that expects a
  // refusal checks is_object() or contains() first.
  json parsed() const { return body ? json::parse(*body, nullptr, false) : json(); }
};

// Each test gets a server process and a state folder of its own. The folder and the port outlive
// stop(), so stop() followed by start() is a restart of the same server. Derived fixtures choose
// their server flags in the constructor, which runs before SetUp() and so before the first
// start().
class DashboardSim : public ::testing::Test {
 protected:
  // A fatal failure in here, those inside start() included, makes googletest skip the test body;
  // TearDown() still runs, so it must cope with a server that did not start.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    start();
  }
  // Starts the server on its state folder; a restart keeps the port.
  void start() {
    platform::ProcessOptions options;
    options.executable = DASHBOARD_SIM_PATH;
    options.arguments = {"serve", "--dir", dir_ / "state", "--user", kUser + ":" + kPassword};
    if (codedReplies_) options.arguments.push_back("--coded-replies");
    options.arguments.insert(options.arguments.end(), extraArguments_.begin(), extraArguments_.end());
    // Empty on the first start, when the server is given no port. A restart passes the port
    // learned then, so the URLs and channel requests of the test keep working.
    if (!port_.empty()) options.arguments.insert(options.arguments.end(), {"--port", port_});
    options.standardOutput = platform::ProcessOutput::null();
    options.standardError = platform::ProcessOutput::file(dir_ / "server.err");
    options.endWithParent = true;
    std::error_code ec;
    // The port file of the run before would otherwise end the wait below at once, before the new
    // process listens. On the first start there is nothing to remove, and the error code is
    // ignored for that reason.
    fs::remove(dir_ / "state/port", ec);
    std::string error;
    server_ = platform::Process::spawn(options, &error);
    ASSERT_TRUE(server_) << error;
    // The port file is written once the server listens.
    std::string port;
    // Up to 3000 tries, 10 ms apart, so about 30 seconds before the test fails with the server's
    // error output.
    for (int i = 0; i < 3000 && port.empty(); ++i) {
      std::string text = plomartest::readWholeFile(dir_ / "state/port");
      // The closing newline tells a finished file from one caught in the middle of being written:
      // "41873\n" gives the port "41873", while "418" without a newline is read again on the next
      // turn.
      if (!text.empty() && text.back() == '\n') port = text.substr(0, text.size() - 1);
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(port.empty()) << plomartest::readWholeFile(dir_ / "server.err");
    port_ = port;
    // The setting is static, so it holds for every request made through the project's classes in
    // this process, not just for this fixture. Without it the server's certificate, signed by its
    // own authority, would be refused. TearDown() takes it back so that the next test does not
    // inherit it.
    URLTransfer::setExtraCABundleFile(dir_ / "state/ca.pem");
  }
  // Signal 9 cannot be caught, so the server gets no chance to save anything on the way out: what
  // a restart finds is what it had already written. wait() makes sure the old process is gone
  // before start() asks for the same port. Calling this with no server running does nothing, so a
  // test may stop the server and leave TearDown() to run as usual.
  void stop() {
    if (server_) {
      server_->kill(9);
      server_->wait();
      server_.reset();
    }
  }
  void TearDown() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    stop();
  }

  // Sends the body as given, so the caller must have percent-encoded its values. The path is
  // appended to the loopback address as it stands, and the server's parameters travel in the body
  // even when the text begins with "?".
  Reply post(const std::string& path, const std::string& body) {
    URLRequest request("https://127.0.0.1:" + port_ + path);
    request.HTTPMethod = "POST";
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    request.HTTPBody = body;
    // Long on purpose: with --hold-reads the server may sit on a read until a command arrives, and
    // the client must not give up first.
    request.timeoutInterval = 100;
    ProxySupportURLConnection connection;
    Reply reply;
    std::optional<URLResponse> response;
    reply.body = connection.sendSynchronousRequest(request, &response, &reply.error);
    if (response) reply.status = response->statusCode;
    return reply;
  }

  // Runs the same binary a second time as a client of the running server, which it finds through
  // the state folder. The command word goes first, then --dir, then the rest: {"queue", channel,
  // text} becomes "queue --dir DIR/state channel text". The list must not be empty. Output that is
  // not JSON comes back as a discarded value rather than an exception.
  json control(const std::vector<std::string>& arguments, int* exitCode = nullptr) {
    std::vector<std::string> args = {arguments.front(), "--dir", dir_ / "state"};
    args.insert(args.end(), arguments.begin() + 1, arguments.end());
    auto result = platform::runProcess(DASHBOARD_SIM_PATH, args, std::chrono::seconds(60));
    if (exitCode) *exitCode = result.exitCode;
    return json::parse(result.standardOutput, nullptr, false);
  }

  // Returns alice's token, which the requests send as "st", or an empty string when the reply has
  // none. Each call is a real login, so it also gives a good token again after a revocation.
  std::string login() {
    Reply reply = post("/nubero/viewjsp/RemoteLogin.jsp", "uid=alice&pwd=p%26ss%20word");
    json token = reply.parsed();
    return token.is_object() ? token.value("token", "") : "";
  }

  // The machine's registration in the dashboard database (its REST way).
  bool registerInDatabase(const std::string& st, const std::string& mid, const std::string& profile) {
    // Escapes everything but letters and digits, because base64 text can hold "+", "/" and "=",
    // which mean something else in a form body: "YQ==" becomes "YQ%3D%3D". The loop takes unsigned
    // chars since isalnum is undefined for negative values.
    auto esc = [](const std::string& t) {
      std::string out;
      for (unsigned char c : t) {
        if (std::isalnum(c)) out += static_cast<char>(c);
        else {
          // Room for the percent sign, two hex digits and the terminating zero.
          char hex[4];
          std::snprintf(hex, sizeof hex, "%%%02X", c);
          out += hex;
        }
      }
      return out;
    };
    // One row for the userinformation table. The notify websocket accepts the machine "mac1" with
    // the profile "Home" only after such an insert, so the websocket tests call this before they
    // connect for good.
    const json request = {{"channeltype", "insert"}, {"table", "userinformation"}, {"aname", "alice"},
                          {"cname", "alice"},        {"mid", mid},                 {"pname", profile},
                          {"content", json::array({{{"ver", "qarn006"}, {"hname", "host"}}})}};
    Reply r = post("/push", "?endpoint=" + esc(urlEncode::base64EncodeData("alice")) +
                                "&data=" + esc(urlEncode::base64EncodeData(request.dump())) + "&st=" + esc(st));
    // Judges by the HTTP status alone; what the database answered in the body is not looked at.
    return r.body.has_value() && r.status == 200;
  }

  // The next frame of a websocket, decoded from base64 JSON.
  template <class Stream>
  static json nextFrame(Stream& ws) {
    // Blocks until a whole message is there and throws when the connection closes or fails. Text
    // that does not decode to a JSON object is wrapped as {"undecoded": text}, so that callers can
    // use value() on any result and a failure message shows what really came.
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    const std::string text = boost::beast::buffers_to_string(buffer.data());
    const std::optional<std::string> decoded = urlEncode::base64DecodeString(text);
    json parsed = decoded ? json::parse(*decoded, nullptr, false) : json();
    return parsed.is_object() ? parsed : json({{"undecoded", text}});
  }

  // Both flag members are read on every start(), so a restarted server runs with the same options
  // as the first.
  bool codedReplies_ = false;
  std::vector<std::string> extraArguments_;
  plomartest::TempDir dir_{"dashboard-sim"};
  std::unique_ptr<platform::Process> server_;
  std::string port_;
};

// Queueing returns the sequence number under which the command is later delivered; the first read
// must bring that number and the unchanged text, and the second must find the queue empty.
TEST_F(DashboardSim, ACommandQueuedThroughTheControlReachesOnePollerExactlyOnce) {
  const std::string st = login();
  ASSERT_FALSE(st.empty());
  const std::string command = R"(<item channel="startstop" cmd="start" optype="1"/>)";
  // The same rule is checked for three kinds of channel. The profile name holds a space, which the
  // control command takes as it is and the request body must write as "%20".
  for (const std::string suffix : {"_req", "_websock", "_prop"}) {
    SCOPED_TRACE(suffix);
    const std::string channel = "alicemac1Home Profilebrowser7" + suffix;
    json queued = control({"queue", channel, command});
    ASSERT_TRUE(queued.contains("seq")) << queued.dump();

    const std::string escaped = "alicemac1Home%20Profilebrowser7" + suffix;
    json first = post("/sub", "?cname=" + escaped + "&seq=1&cl=1&st=" + st).parsed();
    EXPECT_EQ(first.value("type", ""), "data");
    EXPECT_EQ(urlEncode::decodePerRequirement(first.value("content", "")), command);
    EXPECT_EQ(first.value("seq", 0), queued["seq"].get<int>());
    // For the "_websock" channel the second read goes to /websockr instead of /sub: a command
    // taken through one endpoint must be gone for the other as well.
    json again = post(suffix != std::string("_websock") ? "/sub" : "/websockr", "?cname=" + escaped + "&seq=1&st=" + st).parsed();
    EXPECT_EQ(again.value("type", ""), "noop") << again.dump();
  }
}

// The script issues a token only when name, password and parent are all acceptable, yet it records
// the refused requests too, which is how a test can see what a client sent.
TEST_F(DashboardSim, TheAdminTokenScriptWantsAKnownLoginAndAParentAndKeepsEachRequestWithoutItsPassword) {
  struct Case {
    const char* body;
    bool issued;
  };
  // One good request, one without a parent and one with a wrong password; only the first may get a
  // token.
  for (const Case& c : {Case{"uid=alice&pwd=p%26ss%20word&parent=corp", true}, Case{"uid=alice&pwd=p%26ss%20word", false},
                        Case{"uid=alice&pwd=wrong&parent=corp", false}}) {
    json reply = post("/nuberoent/api/token/getNSToken", c.body).parsed();
    EXPECT_EQ(reply.contains("token"), c.issued) << c.body << reply.dump();
  }
  json kept = control({"read", "admin-token"});
  ASSERT_EQ(kept["items"].size(), 3u) << kept.dump();
  // The kept content is JSON text inside a JSON string, so it is parsed a second time before it is
  // compared.
  EXPECT_EQ(json::parse(kept["items"][0].value("content", "")), (json{{"uid", "alice"}, {"parent", "corp"}, {"issued", true}}));
  // The JSON dump leaves "&" as it is, so a password stored anywhere in the kept items would be
  // found by this search.
  EXPECT_EQ(kept.dump().find("p&ss"), std::string::npos);
}

// The queue must hand each command to exactly one of several readers that ask at the same moment.
TEST_F(DashboardSim, PollersReadingAtOnceShareTheQueuedCommandsWithoutDuplicates) {
  const std::string st = login();
  const std::string channel = "alicemac1Homeb1_req";
  std::set<int> queued;
  for (int i = 0; i < 12; ++i) queued.insert(control({"queue", channel, "<item n=\"" + std::to_string(i) + "\"/>"})["seq"].get<int>());
  ASSERT_EQ(queued.size(), 12u);

  // Each poller fills a vector of its own, so no lock is needed. The outer vector has its final
  // size before the threads start, and the results are read only after they are joined.
  std::vector<std::vector<int>> seen(3);
  std::vector<std::thread> pollers;
  for (auto& mine : seen) {
    pollers.emplace_back([&, &mine = mine] {
      // Twenty reads exceed the twelve commands, so even one poller working alone would empty the
      // queue. Reads that find nothing answer with another type and are not counted.
      for (int i = 0; i < 20; ++i) {
        json reply = post("/sub", "?cname=" + channel + "&seq=1&cl=1&st=" + st).parsed();
        if (reply.value("type", "") == "data") mine.push_back(reply.value("seq", 0));
      }
    });
  }
  for (auto& t : pollers) t.join();
  // The multiset keeps duplicates. Turned into a set it must equal what was queued, so nothing was
  // lost; its size must match too, so nothing was delivered twice. With 12 commands, 13 deliveries
  // would pass the first check and fail the second.
  std::multiset<int> all;
  for (const auto& mine : seen) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(std::set<int>(all.begin(), all.end()), queued);
  EXPECT_EQ(all.size(), queued.size());
}

// The "command" control builds both the channel name and the item text from its arguments. Block,
// disable and startstop go to the "_req" channel; restore and treeview go to "_websock".
TEST_F(DashboardSim, DashboardCommandsGoToTheChannelTheirDispatcherReads) {
  const std::string st = login();
  struct Case {
    std::vector<std::string> arguments;
    std::string channel;
    std::string item;
  } cases[] = {
      {{"block"}, "alicemac1Homeb1_req", R"(<item channel="startstop" block="1"/>)"},
      {{"disable"}, "alicemac1Homeb1_req", R"(<item channel="startstop" disable="1"/>)"},
      {{"startstop", "cmd=install"}, "alicemac1Homeb1_req", R"(<item channel="startstop" cmd="install"/>)"},
      {{"restore", "cmd=getpath"}, "alicemac1Homeb1_websock", R"(<item channel="restore" cmd="getpath"/>)"},
      {{"treeview", "name=/home/a & \"b\" <c>"}, "alicemac1Homeb1_websock",
       R"(<item channel="treeview" name="/home/a &amp; &quot;b&quot; &lt;c&gt;"/>)"},
  };
  // The channel name is user, machine, profile and browser joined without separators: alice, mac1,
  // Home and b1 give "alicemac1Homeb1". Attribute values are XML-escaped on the way, as the
  // treeview case shows with "&amp;", "&quot;" and "&lt;".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    std::vector<std::string> args = {"command", "alice", "mac1", "Home", "b1"};
    args.insert(args.end(), c.arguments.begin(), c.arguments.end());
    // Starts at -1, and at 0 for the refusal further down, so that a call which left it untouched
    // would fail the check in both places.
    int exitCode = -1;
    json queued = control(args, &exitCode);
    EXPECT_EQ(exitCode, 0) << queued.dump();
    EXPECT_EQ(queued.value("channel", ""), c.channel);
    json reply = post("/sub", "?cname=" + c.channel + "&seq=1&st=" + st).parsed();
    EXPECT_EQ(urlEncode::decodePerRequirement(reply.value("content", "")), c.item);
  }
  int exitCode = 0;
  // An attribute name with a space in it cannot be written into the item, so the command must fail
  // instead of queueing it.
  control({"command", "alice", "mac1", "Home", "b1", "restore", "bad name=1"}, &exitCode);
  EXPECT_NE(exitCode, 0);
}

// A websock channel carries commands one way and answers the other. Posting an answer must neither
// use up nor deliver the command that waits behind it.
TEST_F(DashboardSim, TheWebsockAnswerIsKeptAndTheNextCommandFollowsIt) {
  const std::string st = login();
  const std::string channel = "alicemac1Homeb1_websock";
  // Both commands are queued before anything is read, so the second is already waiting when the
  // answer to the first is posted.
  control({"queue", channel, R"({"channel":"restore","cmd":"getpath"})"});
  control({"queue", channel, R"({"channel":"info","cmd":"getsystime"})"});
  json first = post("/sub", "?cname=" + channel + "&seq=1&st=" + st).parsed();
  ASSERT_EQ(first.value("type", ""), "data");
  const std::string answer = urlEncode::encodePerRequirement("/home/alice/Restores");
  // The answer is acknowledged, as the service does; the next command comes on the next read.
  json ack = post("/websock", "?cname=" + channel + "&content=" + answer + "&st=" + st).parsed();
  EXPECT_EQ(ack.value("type", ""), "ok") << ack.dump();
  // The acknowledgement must not carry the next command along: a client that looks only at the
  // type would lose it.
  EXPECT_FALSE(ack.contains("content"));
  json second = post("/websockr", "?cname=" + channel + "&seq=1&st=" + st).parsed();
  EXPECT_EQ(urlEncode::decodePerRequirement(second.value("content", "")), R"({"channel":"info","cmd":"getsystime"})");
  // Sequence numbers rise from one command to the next within the channel.
  EXPECT_GT(second.value("seq", 0), first.value("seq", 0));

  // "read" lists what clients sent to the channel, not the commands queued for them, so two
  // commands and one answer make one item.
  json seen = control({"read", channel});
  ASSERT_EQ(seen["items"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["items"][0]["kind"], "answer");
  EXPECT_EQ(seen["items"][0]["content"], "/home/alice/Restores");
}

// Each bad token gets the same refusal, whichever endpoint is asked. The same test then shows
// which changes to a good token are tolerated and what a revocation does.
TEST_F(DashboardSim, RequestsWithoutATokenItIssuedGetTheAuthenticationFailure) {
  const std::string good = login();
  ASSERT_FALSE(good.empty());
  // The present in seconds since the epoch, the unit in which the tokens carry their time. It is
  // the base for the token dated 86400 seconds, one day, ahead.
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    const char* what;
    std::string st;
  } cases[] = {
      {"missing", ""},
      {"not a scramble", "hello"},
      {"a time before any token it issued", urlEncode::encryptServerTime("1000000000")},
      {"a time far ahead", urlEncode::encryptServerTime(std::to_string(now + 86400))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole reply is compared, so a refusal that also gave away content or a sequence number
    // would fail.
    for (const std::string endpoint : {"/sub", "/push", "/cdpush", "/websockr"}) {
      std::string body = "?cname=alicemac1Home_accstatus&seq=1&ps=1";
      // For the "missing" case the st parameter is left out altogether instead of being sent
      // empty.
      if (!c.st.empty()) body += "&st=" + c.st;
      EXPECT_EQ(post(endpoint, body).parsed(), json({{"type", "user authentication failed"}})) << endpoint;
    }
  }
  // The clock of a client moves its copy forward; a later time is still good.
  const std::string advanced = urlEncode::encryptServerTime(
      std::to_string(std::stoll(urlEncode::decrtyptServerTime(good)) + 20));
  // "noop" means the token was accepted and nothing is stored on the channel yet; a refused token
  // would give the authentication failure instead.
  EXPECT_EQ(post("/sub", "?cname=alicemac1Home_accstatus&seq=1&ps=1&st=" + advanced).parsed().value("type", ""), "noop");

  // Revoked tokens are refused until the next login.
  control({"revoke-tokens"});
  // This is the very token that was accepted just before, so the changed answer can come only from
  // the revocation.
  EXPECT_EQ(post("/sub", "?cname=alicemac1Home_accstatus&seq=1&ps=1&st=" + advanced).parsed().value("type", ""),
            "user authentication failed");
  const std::string renewed = login();
  EXPECT_EQ(post("/sub", "?cname=alicemac1Home_accstatus&seq=1&ps=1&st=" + renewed).parsed().value("type", ""), "noop");

  // A wrong password, an unknown user with a valid password, and an empty body: each must get a
  // JSON object without a token.
  for (const std::string body : {"uid=alice&pwd=wrong", "uid=bob&pwd=p%26ss%20word", ""}) {
    json reply = post("/nubero/viewjsp/RemoteLogin.jsp", body).parsed();
    EXPECT_TRUE(reply.is_object() && !reply.contains("token")) << body;
  }
}

// The machine list is put together from two sources: the registration gives the names and the
// version, and a later push to the machine's "_sysalive" channel gives the alive mark.
TEST_F(DashboardSim, RegistrationsAndAliveMarksMakeTheMachineList) {
  const std::string st = login();
  // The registration's tail is escaped as a whole.
  const std::string body = "?cname=alice&aname=alice&pname%3DHome%26mid%3Dmac1%26ver%3Dqarn004%26hname%3DDesk%2520One"
                           "%26nname%3DDesk%26type%3Dmac%26st%3D" + st + "%26ct%3D0";
  EXPECT_EQ(post("/cdpush", body).parsed().value("type", ""), "ok");
  const std::string alive = "<item alivetime=\"1700000000\"/>";
  // The push names no machine of its own. The channel name "alicemac1Home_sysalive" has to lead to
  // the machine registered as alice, mac1 and Home.
  json pushed = post("/push", "?cname=alicemac1Home_sysalive&content=" + urlEncode::encodePerRequirement(alive) + "&st=" + st).parsed();
  EXPECT_EQ(pushed.value("type", ""), "ok");

  json list = control({"machines"});
  ASSERT_EQ(list["machines"].size(), 1u) << list.dump();
  json machine = list["machines"][0];
  EXPECT_EQ(machine["user"], "alice");
  EXPECT_EQ(machine["mid"], "mac1");
  EXPECT_EQ(machine["pname"], "Home");
  EXPECT_EQ(machine["nname"], "Desk");
  EXPECT_EQ(machine["ver"], "qarn004");
  EXPECT_EQ(machine["alive"], alive);
}

// A stored item differs from a queued command: its reply has the type "file" instead of "data",
// and reading does not use it up.
TEST_F(DashboardSim, AStoredItemIsReadBackAsAFileEveryTime) {
  const std::string st = login();
  const std::string status = R"(<item block="1" disable="0"/>)";
  control({"set", "alicemac1Home_accstatus", status});
  // Two identical reads are the point here; a queue would answer the second with "noop".
  for (int i = 0; i < 2; ++i) {
    json reply = post("/sub", "?cname=alicemac1Home_accstatus&seq=1&ps=1&st=" + st).parsed();
    EXPECT_EQ(reply.value("type", ""), "file");
    EXPECT_EQ(urlEncode::decodePerRequirement(reply.value("content", "")), status);
  }
  // A server that refuses pushes keeps nothing until it takes them again.
  control({"refuse-pushes", "on"});
  Reply refused = post("/push", "?cname=alicemac1Home_bkpstatus&content=" + urlEncode::encodePerRequirement("x") + "&st=" + st);
  EXPECT_NE(refused.parsed().value("type", ""), "ok");
  // The refusal must also leave no trace: the item list is empty, not filled with something the
  // client was told had failed.
  EXPECT_TRUE(control({"read", "alicemac1Home_bkpstatus"})["items"].empty());
  control({"refuse-pushes", "off"});
  // A pushed status replaces what a reader sees.
  const std::string pushed = R"(<item status="done"/>)";
  post("/push", "?cname=alicemac1Home_bkpstatus&content=" + urlEncode::encodePerRequirement(pushed) + "&st=" + st + "&ps=1");
  json reply = post("/sub", "?cname=alicemac1Home_bkpstatus&seq=1&ps=1&st=" + st).parsed();
  EXPECT_EQ(urlEncode::decodePerRequirement(reply.value("content", "")), pushed);
}

// One channel lists two kinds of entries, browsers known by their "bid" and devices by their
// "did". Browsers come from the control command here and the device from a client's push, and both
// are removed by a push with "rm=1".
TEST_F(DashboardSim, TheBrowserListCarriesOpenBrowsersAndDeviceEntriesUntilRemoved) {
  const std::string st = login();
  control({"browser", "alice", "b1", "mac1Home"});
  post("/cbpush", "?cname=alice_browser&did=7g3x5c0bD14b5z3y6p&pname=Home&mid=mac2&dtime=1700000000&seq=1&ps=1&st=" + st);

  // Asks the server anew on each call. The content of this channel is a JSON object, not the
  // encoded text that other channels return, so it is used without decoding.
  auto list = [&] { return post("/sub", "?cname=alice_browser&seq=1&ps=1&st=" + st).parsed()["content"]; };
  json content = list();
  ASSERT_EQ(content["browser"].size(), 1u) << content.dump();
  EXPECT_EQ(content["browser"][0]["bid"], "b1");
  EXPECT_EQ(content["browser"][0]["stage"], "mac1Home");
  EXPECT_GT(content["browser"][0]["time"].get<long long>(), 0);
  ASSERT_EQ(content["device"].size(), 1u);
  EXPECT_EQ(content["device"][0]["did"], "7g3x5c0bD14b5z3y6p");
  EXPECT_EQ(content["device"][0]["mid"], "mac2");

  // The plural channel name shows the same browsers in another shape: an array with one entry,
  // whose content is encoded item text with the browser's id in an attribute.
  json arrayForm = post("/sub", "?cname=alice_browsers&seq=1&ps=1&st=" + st).parsed();
  ASSERT_TRUE(arrayForm.is_array() && arrayForm.size() == 1) << arrayForm.dump();
  EXPECT_NE(urlEncode::decodePerRequirement(arrayForm[0].value("content", "")).find("browserid=\"b1\""), std::string::npos);

  post("/cbpush", "?cname=alice_browser&did=7g3x5c0bD14b5z3y6p&pname=Home&mid=mac2&seq=1&ps=1&st=" + st + "&rm=1");
  post("/cbpush", "?cname=alice_browser&bid=b1&pname=Home&stage=mac1Home&seq=1&ps=1&st=" + st + "&rm=1");
  content = list();
  EXPECT_TRUE(content["browser"].empty()) << content.dump();
  EXPECT_TRUE(content["device"].empty());

  control({"browser", "alice", "b2", "mac1Home"});
  // Clearing goes through the plural name and is checked through the singular one, so both must be
  // views of the same list.
  EXPECT_EQ(post("/clear", "?cname=alice_browsers&seq=1&st=" + st).parsed().value("type", ""), "ok");
  EXPECT_TRUE(list()["browser"].empty());
}

// The server accepts the websocket handshake even from a client it is going to refuse; the refusal
// arrives as a close frame on the first read. The test walks through the refusals, then registers
// the machine, connects and sends frames in both directions.
TEST_F(DashboardSim, TheNotifyWebSocketWantsATokenAndARegistrationAndCarriesFramesBothWays) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  const std::string st = login();
  ASSERT_FALSE(st.empty());
  // The stream refers to the io context and the TLS context, so they are declared first and
  // destroyed last. The whole is kept on the heap, so their addresses stay the same when open()
  // returns it.
  struct Socket {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    std::unique_ptr<beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>>> ws;
  };
  // Connects, does the TLS handshake and then the websocket handshake, in that order because each
  // layer runs inside the one before. By default it sends the client value that the server
  // accepts; an empty token leaves the st header out.
  auto open = [&](const std::string& token, const std::string& client = "0a1b2c3d4e5f") {
    auto s = std::make_unique<Socket>();
    s->tls.load_verify_file(dir_ / "state/ca.pem");
    s->tls.set_verify_mode(asio::ssl::verify_peer);
    s->ws = std::make_unique<beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>>>(s->io, s->tls);
    asio::ip::tcp::resolver resolver(s->io);
    asio::connect(beast::get_lowest_layer(*s->ws), resolver.resolve("127.0.0.1", port_));
    s->ws->next_layer().handshake(asio::ssl::stream_base::client);
    // Has to be set before the handshake, whose request it fills in. Token and client are captured
    // by value, so the callback does not depend on the arguments of open().
    s->ws->set_option(beast::websocket::stream_base::decorator([token, client](beast::websocket::request_type& req) {
      req.set("client", client);
      req.set("cname", "alice");
      req.set("pname", "Home");
      req.set("mid", "mac1");
      if (!token.empty()) req.set("st", token);
    }));
    s->ws->handshake("127.0.0.1:" + port_, "/ws/qarnnotify/alice/mac1");
    return s;
  };

  // Without a token it issued: closed with 4009.
  auto refused = open("");
  beast::flat_buffer buffer;
  beast::error_code ec;
  refused->ws->read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(refused->ws->reason().code, 4009);
  EXPECT_TRUE(control({"machines"})["machines"].empty());

  // Another installation's client is refused.
  auto otherClient = open(st, "ffffffffffff");
  // The token is good this time, so the close can be due only to the client header.
  buffer.clear();
  otherClient->ws->read(buffer, ec);
  EXPECT_EQ(otherClient->ws->reason().code, 4009);

  // A handshake alone registers nothing: the machine registers in the database first.
  auto unregistered = open(st);
  buffer.clear();
  unregistered->ws->read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  // A known token without a registration is closed with the standard policy code, which lets a
  // client tell this case from the 4009 of a refused token.
  EXPECT_EQ(unregistered->ws->reason().code, beast::websocket::close_code::policy_error);
  EXPECT_TRUE(control({"machines"})["machines"].empty());
  ASSERT_TRUE(registerInDatabase(st, "mac1", "Home"));

  auto s = open(st);
  // What the service says when a machine connects, before any command.
  json hello = nextFrame(*s->ws);
  EXPECT_EQ(hello.value("channeltype", ""), "timeout");
  EXPECT_EQ(hello.value("content", ""), "30");
  EXPECT_EQ(nextFrame(*s->ws).value("channeltype", ""), "list");
  // Sent as plain JSON on purpose, without the base64 wrapping. The server keeps it as it came,
  // and the decoded listing at the end shows it as null.
  s->ws->write(asio::buffer(std::string(R"({"hello":"there"})")));
  // With --websocket the command goes out as a frame on the open connection instead of to the
  // browser's progress channel.
  json queued = control({"start-backup", "alice", "mac1", "Home", "b1", "--websocket"});
  ASSERT_TRUE(queued.contains("seq")) << queued.dump();
  buffer.clear();
  s->ws->read(buffer);
  std::optional<std::string> decoded = urlEncode::base64DecodeString(beast::buffers_to_string(buffer.data()));
  ASSERT_TRUE(decoded);
  json message = json::parse(*decoded, nullptr, false);
  EXPECT_EQ(message, json({{"bid", "b1"}, {"channeltype", "backup"}, {"content", {{"backupsetname", "Default BackupSet_Home"}}}}));

  json seen;
  // The server handles the frame on its own time, so the test asks again every 10 ms, for about 30
  // seconds at the most.
  for (int i = 0; i < 3000; ++i) {
    seen = control({"read", "ws:/ws/qarnnotify/alice/mac1"});
    if (!seen["items"].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(seen["items"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["items"][0]["content"], R"({"hello":"there"})");
  // The connection belongs to the machine already registered, so the list still has one entry, now
  // marked as a websocket.
  json machines = control({"machines"})["machines"];
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0].value("type", ""), "websocket");

  // Any dashboard message goes out as one frame; what the machine answers reads back decoded.
  ASSERT_TRUE(control({"ws-command", "alice", "mac1", "Home", "b2", "info", R"({"cmd":"getsystime"})"}).contains("seq"));
  buffer.clear();
  s->ws->read(buffer);
  decoded = urlEncode::base64DecodeString(beast::buffers_to_string(buffer.data()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(json::parse(*decoded, nullptr, false),
            json({{"bid", "b2"}, {"channeltype", "info"}, {"content", {{"cmd", "getsystime"}}}}));
  const json answer = {{"bid", "b2"}, {"channeltype", "info"}, {"content", "Dec 28, 2026"}};
  s->ws->write(asio::buffer(urlEncode::base64EncodeData(answer.dump())));
  json frames;
  for (int i = 0; i < 3000; ++i) {
    frames = control({"ws-read", "alice", "mac1", "Home"})["frames"];
    // Waits for both frames sent so far, the plain one and the encoded answer, since this listing
    // keeps a place for frames it cannot decode.
    if (frames.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(frames.size(), 2u) << frames.dump();
  EXPECT_TRUE(frames[0].is_null());  // the first frame was not base64 JSON
  EXPECT_EQ(frames[1], answer);
  s->ws->close(beast::websocket::close_code::normal);
}

// A token is good for the user it was issued to, within a window of the present.
class DashboardSimTwoUsers : public DashboardSim {
 protected:
  // Adds a second account to the one start() always passes. The password again holds a space,
  // which the login body writes as "%20".
  DashboardSimTwoUsers() { extraArguments_ = {"--user", "bob:bobs pw"}; }
};

// The server has to work out the user from the channel name and hold the token against that user's
// own, not against any token it has given out.
TEST_F(DashboardSimTwoUsers, ATokenIsGoodOnlyForItsOwnUserAndNearThePresent) {
  const std::string alice = login();
  ASSERT_FALSE(alice.empty());
  // Reads a channel and returns just the type of the reply: "noop" for an accepted token on an
  // empty channel, or the authentication failure.
  auto type = [&](const std::string& channel, const std::string& st) {
    return post("/sub", "?cname=" + channel + "&seq=1&ps=1&st=" + st).parsed().value("type", "");
  };
  EXPECT_EQ(type("alicemac1Home_accstatus", alice), "noop");
  // A user who was issued no token has none, whatever another user was given.
  EXPECT_EQ(type("bobmac1Home_accstatus", alice), "user authentication failed");
  json bobLogin = post("/nubero/viewjsp/RemoteLogin.jsp", "uid=bob&pwd=bobs%20pw").parsed();
  const std::string bob = bobLogin.value("token", "");
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(type("bobmac1Home_accstatus", bob), "noop");
  // Revoked: a token issued to one user since then does not open another's channels.
  control({"revoke-tokens"});
  // Only alice logs in after the revocation, so bob has no valid token at this point, and hers
  // must not stand in for it.
  const std::string renewed = login();
  EXPECT_EQ(type("alicemac1Home_accstatus", renewed), "noop");
  EXPECT_EQ(type("bobmac1Home_accstatus", renewed), "user authentication failed");
  // An hour ahead of the present is no clock a client keeps.
  const std::string ahead = urlEncode::encryptServerTime(std::to_string(std::stoll(urlEncode::decrtyptServerTime(renewed)) + 3600));
  EXPECT_EQ(type("alicemac1Home_accstatus", ahead), "user authentication failed");
}

// The notify websocket's serve loop answers a ping and still sends what is queued at once, and
// sends heartbeats of its own on its timer.
class DashboardSimFrames : public DashboardSim {
 protected:
  // The short interval makes the server's heartbeats come soon enough for a test to wait for them.
  DashboardSimFrames() { extraArguments_ = {"--frame-interval", "1"}; }
};

// Control frames and timer frames share the connection with queued messages, and neither may hold
// a queued message back.
TEST_F(DashboardSimFrames, AfterAPingQueuedFramesStillGoOutAndHeartbeatsComeOnTheirOwn) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  const std::string st = login();
  // The token is not checked by itself here: the registration needs it, so a failed login would
  // show up in this assertion.
  ASSERT_TRUE(registerInDatabase(st, "mac1", "Home"));
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  tls.load_verify_file(dir_ / "state/ca.pem");
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws(io, tls);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(beast::get_lowest_layer(ws), resolver.resolve("127.0.0.1", port_));
  // A read that would wait for ever fails instead.
  timeval limit{10, 0};
  ::setsockopt(beast::get_lowest_layer(ws).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.set_option(beast::websocket::stream_base::decorator([st](beast::websocket::request_type& req) {
    req.set("client", "0a1b2c3d4e5f");
    req.set("cname", "alice");
    req.set("aname", "alice");
    req.set("pname", "Home");
    req.set("mid", "mac1");
    req.set("st", st);
  }));
  ws.handshake("127.0.0.1:" + port_, "/ws/qarnnotify/alice/mac1");
  std::set<std::string> seen;
  const auto started = std::chrono::steady_clock::now();
  // Collects the kinds of frames until a heartbeat has come, for at most ten seconds. The client
  // has sent nothing up to here, so the heartbeat can come only from the server's own timer.
  while (!seen.count("heartbeat") && std::chrono::steady_clock::now() - started < std::chrono::seconds(10))
    seen.insert(nextFrame(ws).value("channeltype", ""));
  EXPECT_TRUE(seen.count("timeout") && seen.count("list") && seen.count("heartbeat")) << json(seen).dump();

  // The pause lets the server deal with the ping before the command is queued, so that the command
  // meets a serve loop that has already answered one.
  ws.ping(beast::websocket::ping_data("heartbeat"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(control({"ws-command", "alice", "mac1", "Home", "b1", "info", R"({"cmd":"getsystime"})"}).contains("seq"));
  const auto queued = std::chrono::steady_clock::now();
  json frame = json::object();
  // Heartbeats may arrive in between and are skipped. Without the time limit a server that sent
  // nothing but heartbeats would keep this loop running.
  while (frame.value("channeltype", "") != "info" && std::chrono::steady_clock::now() - queued < std::chrono::seconds(10))
    frame = nextFrame(ws);
  EXPECT_EQ(frame.value("bid", ""), "b1");
  // The clock started after the command was queued, so this bounds the delivery itself: the frame
  // must go out promptly, not merely at some point within the ten seconds allowed above.
  EXPECT_LT(std::chrono::steady_clock::now() - queued, std::chrono::seconds(3));
  EXPECT_GE(control({"ws-connections"}).value("pings", 0), 1);
  ws.close(beast::websocket::close_code::normal);
}

// The service's web scripts: the user-group names for a user who proves the name and password,
// the notification script's error report, the public-address look-up (a GET); and the CA stays
// across a restart.
class DashboardSimScripts : public DashboardSim {
 protected:
  // The server gets the same key that encrypted() uses, so it can read the fields the test sends.
  DashboardSimScripts() { extraArguments_ = {"--group-key", kGroupKey}; }
  // Sixteen characters, exactly the 128 bits the cipher takes. The key is passed without a length,
  // so another length would not be noticed.
  static constexpr const char* kGroupKey = "0123456789abcdef";
  // As the daemon encrypts a group-request field: AES-128-CBC of 16 bytes and the text, base64.
  static std::string encrypted(const std::string& text) {
    // The 16 leading bytes fill exactly one cipher block, so the text itself begins with the
    // second.
    const std::string plain = std::string(16, 'r') + text;
    unsigned char iv[16] = {};
    // Padding adds between 1 and 16 bytes, so 32 spare bytes are enough. For "alice" the plain
    // text has 21 bytes, the buffer 53, and the result is 32 bytes long.
    std::string out(plain.size() + 32, '\0');
    int n = 0, tail = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kGroupKey), iv);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    // Writes the padded last block behind what the update step produced: for "alice" 16 bytes come
    // from the update and 16 from here. Without this step the end of the text would be missing.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + tail));
    return urlEncode::base64EncodeData(out);
  }
  // Percent-encodes all but letters and digits; the encrypted fields are base64, whose "+", "/"
  // and "=" would not survive in a form body.
  static std::string escaped(const std::string& t) {
    std::string out;
    for (unsigned char c : t) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
      }
    }
    return out;
  }
};

TEST_F(DashboardSimScripts, TheGroupErrorReportAndAddressScriptsAnswerAsTheServiceDoesAndTheCAStays) {
  ASSERT_TRUE(control({"groups", "alice", "g1,g2"}).value("ok", false));
  // The name is sent twice, once readable and once encrypted as "auth", and the password only
  // encrypted.
  auto groups = [&](const std::string& name, const std::string& password) {
    return post("/nubero/remote/websock/user_groups?", "uname=" + escaped(name) + "&pwd=" + escaped(encrypted(password)) +
                                                          "&auth=" + escaped(encrypted(name)))
        .parsed();
  };
  EXPECT_EQ(groups("alice", kPassword), json({{"grps", "g1,g2"}}));
  EXPECT_EQ(groups("alice", "wrong"), json({{"status", "failed"}}));

  Reply report = post("/cgi-bin/Notify_unicode", "EMAIL=desk%40example.com&SUBJECT=Plomar%20Mac%20error%20report&CONTENT=a%26b%3Dc&user_email=u%40example.com");
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.body.value_or(""), "Mail sent");
  // A report without its other fields is answered with 400 and must not be kept, which is why
  // exactly one report is expected below.
  EXPECT_EQ(post("/cgi-bin/Notify_unicode", "EMAIL=desk%40example.com").status, 400);
  json reports = control({"error-reports"})["reports"];
  ASSERT_EQ(reports.size(), 1u) << reports.dump();
  EXPECT_EQ(reports[0].value("CONTENT", ""), "a&b=c");

  // Built by hand because post() always sends a POST; with no method and no body set, this is a
  // plain GET.
  URLRequest address("https://127.0.0.1:" + port_ + "/nubero/app/getRemoteIP");
  URLConnection connection;
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> body = connection.sendSynchronousRequest(address, &response, &error);
  ASSERT_TRUE(body) << (error ? error->description : "");
  EXPECT_EQ(json::parse(*body, nullptr, false), json({{"remoteIp", "127.0.0.1"}}));

  // A client that kept the CA file of the first start still trusts the restarted server.
  const std::string ca = plomartest::readWholeFile(dir_ / "state/ca.pem");
  // Kept under another name outside the state folder, so that the copy is sure to be the one from
  // the first start, whatever the server writes when it starts again.
  ASSERT_TRUE(plomartest::writeWholeFile(dir_ / "kept-ca.pem", ca));
  stop();
  start();
  EXPECT_EQ(plomartest::readWholeFile(dir_ / "state/ca.pem"), ca);
  // Must come after start(), which points the trust setting back at the server's current file. The
  // login then succeeds only if the certificate of the restarted server is signed by the authority
  // kept from before.
  URLTransfer::setExtraCABundleFile(dir_ / "kept-ca.pem");
  EXPECT_FALSE(login().empty());
}

// Without --websocket the backup command is queued for one browser's "_progress" channel. It is
// delivered once, like other queued commands, whichever endpoint the reader uses.
TEST_F(DashboardSim, AStartBackupGoesToTheBrowsersProgressChannelOnce) {
  const std::string st = login();
  json queued = control({"start-backup", "alice", "mac1", "Home", "b1"});
  ASSERT_EQ(queued.value("channel", ""), "alicemac1Homeb1_progress");
  Reply first = post("/sub", "?cname=alicemac1Homeb1_progress&seq=1&st=" + st);
  EXPECT_EQ(first.parsed().value("type", ""), "data");
  EXPECT_EQ(urlEncode::decodePerRequirement(first.parsed().value("content", "")),
            "<item backupsetname=\"Default BackupSet_Home\"/>");
  // The progress channel's read after a push goes to "push" without content: still a read.
  Reply second = post("/push", "?cname=alicemac1Homeb1_progress&seq=1&st=" + st);
  EXPECT_EQ(second.parsed().value("type", ""), "noop");
}

// Shows that the other tests really depend on the trusted CA file: with a foreign authority in its
// place the same login must fail in the TLS layer, with no body returned.
TEST_F(DashboardSim, AClientTrustingAnotherAuthorityRefusesTheServer) {
  plomartest::TestCertificateAuthority other("Another Root CA");
  ASSERT_TRUE(plomartest::writeWholeFile(dir_ / "other.pem", other.rootPEM()));
  URLTransfer::setExtraCABundleFile(dir_ / "other.pem");
  URLRequest request("https://127.0.0.1:" + port_ + "/nubero/viewjsp/RemoteLogin.jsp");
  request.HTTPMethod = "POST";
  request.HTTPBody = "uid=alice&pwd=p%26ss%20word";
  URLConnection connection;
  // The failure is expected, so the request is not to be repeated.
  connection.setShouldRetry(false);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  auto body = connection.sendSynchronousRequest(request, &response, &error);
  EXPECT_FALSE(body);
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->code == kURLErrorServerCertificateUntrusted || error->code == kURLErrorSecureConnectionFailed)
      << error->code;
}

// Covers the limits of the server's two entrances: the size of a request body, and who may open
// the control socket and the state folder.
TEST_F(DashboardSim, AnOversizedBodyIsRefusedAndTheControlIsOwnerOnly) {
  const std::string st = login();
  // Two mebibytes of content, well over what the server takes in one body.
  Reply big = post("/push", "?cname=alicemac1Home_log&content=" + std::string(2 * 1024 * 1024, 'A') + "&st=" + st);
  // Refused before it is read: a 413, or the connection ends under the sender.
  EXPECT_TRUE(big.status == 413 || big.error) << big.status;
  EXPECT_FALSE(big.parsed().is_object());
  EXPECT_TRUE(control({"read", "alicemac1Home_log"})["items"].empty());

  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "state/control.sock").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner on
  // the socket, and full access for the owner alone on the folder.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  int exitCode = 0;
  // An empty channel name must be refused in both ways a caller may look at: the exit code and an
  // "error" in the output.
  json unknown = control({"queue", "", "x"}, &exitCode);
  EXPECT_NE(exitCode, 0);
  EXPECT_TRUE(unknown.contains("error"));
}

// The server is killed, not asked to stop, so tokens, queued commands and browsers must already be
// on disk when each request is answered. The token from before the restart is used for both reads.
TEST_F(DashboardSim, ARestartKeepsItsTokensQueuedCommandsAndBrowsers) {
  const std::string st = login();
  control({"queue", "alicemac1Homeb1_req", "<item n=\"1\"/>"});
  control({"browser", "alice", "b1", "mac1Home"});
  stop();
  start();
  json command = post("/sub", "?cname=alicemac1Homeb1_req&seq=1&cl=1&st=" + st).parsed();
  EXPECT_EQ(command.value("type", ""), "data") << command.dump();
  EXPECT_EQ(urlEncode::decodePerRequirement(command.value("content", "")), "<item n=\"1\"/>");
  json list = post("/sub", "?cname=alice_browser&seq=1&ps=1&st=" + st).parsed();
  ASSERT_EQ(list["content"]["browser"].size(), 1u) << list.dump();
  EXPECT_EQ(list["content"]["browser"][0]["bid"], "b1");
}

// The optional last argument of "browser" is an age in seconds. A negative one must fail and leave
// no entry, so two browsers are listed, not three.
TEST_F(DashboardSim, ABrowserGivenAnAgeAnnouncedItselfThatLongAgo) {
  const std::string st = login();
  control({"browser", "alice", "old", "mac1Home", "300"});
  control({"browser", "alice", "new", "mac1Home"});
  int exitCode = 0;
  control({"browser", "alice", "bad", "mac1Home", "-5"}, &exitCode);
  EXPECT_NE(exitCode, 0);
  // Taken after the browsers were announced and before the list is read. The new browser's time
  // must be no older than this, so it has to follow the moment of reading rather than that of the
  // announcement.
  const long long before = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  json list = post("/sub", "?cname=alice_browser&seq=1&ps=1&st=" + st).parsed()["content"]["browser"];
  ASSERT_EQ(list.size(), 2u) << list.dump();
  std::map<std::string, long long> times;
  for (const auto& b : list) times[b["bid"].get<std::string>()] = b["time"].get<long long>();
  EXPECT_GE(times["new"], before);
  // Exact, with no allowance for the time between the two commands: the age is the only difference
  // the list may show.
  EXPECT_EQ(times["new"] - times["old"], 300);

  // The arguments after the user are the device id, profile, machine and time. The time comes back
  // as the text that was given, not as a number.
  control({"device", "alice", "7g3xD13y6p", "Home", "mac2", "1700000000"});
  json devices = post("/sub", "?cname=alice_browser&seq=1&ps=1&st=" + st).parsed()["content"]["device"];
  EXPECT_EQ(devices, json::parse(R"([{"did":"7g3xD13y6p","pname":"Home","mid":"mac2","dtime":"1700000000"}])"));
}

// Without --raw the same name would come out with "&amp;" and "&quot;". With it the quotes and the
// ampersand stay as they are, so the item is not well-formed XML and a reader has to cope with
// that.
TEST_F(DashboardSim, ARawTreeViewCommandKeepsTheNameAsTheDashboardWritesIt) {
  const std::string st = login();
  control({"command", "--raw", "alice", "mac1", "Home", "b1", "treeview", "name=/home/a & \"b\""});
  json reply = post("/sub", "?cname=alicemac1Homeb1_websock&seq=1&st=" + st).parsed();
  EXPECT_EQ(urlEncode::decodePerRequirement(reply.value("content", "")), R"(<item channel="treeview" name="/home/a & "b""/>)");
}

class DashboardSimRepeating : public DashboardSim {
 protected:
  // The first flag makes the server deliver each command twice, and the second makes a read of an
  // empty queue wait instead of answering "noop" at once.
  DashboardSimRepeating() { extraArguments_ = {"--repeat-commands", "--hold-reads", "60"}; }
};

// The repeated delivery must carry the same sequence number, by which a client can tell a repeat
// from a new command.
TEST_F(DashboardSimRepeating, ACommandComesOnTwoReadsWithOneSequenceAlsoAcrossARestart) {
  const std::string st = login();
  const std::string channel = "alicemac1Homeb1_websock";
  const long long seq = control({"queue", channel, "<item n=\"1\"/>"})["seq"].get<long long>();
  json first = post("/sub", "?cname=" + channel + "&seq=1&st=" + st).parsed();
  EXPECT_EQ(first.value("seq", 0LL), seq);
  // One of the two deliveries is done. This count has to survive the restart: if it were lost, the
  // command would still be queued after the second read.
  EXPECT_EQ(control({"read", channel})["handedOut"], 1);
  stop();
  start();
  json second = post("/websockr", "?cname=" + channel + "&seq=1&st=" + st).parsed();
  EXPECT_EQ(second.value("type", ""), "data");
  EXPECT_EQ(second.value("seq", 0LL), seq);
  EXPECT_EQ(control({"read", channel})["queued"], 0);
}

TEST_F(DashboardSimRepeating, AHeldReadAnswersWithTheCommandQueuedWhileItWaits) {
  const std::string st = login();
  const std::string channel = "alicemac1Homeb1_req";
  json reply;
  // Nothing makes the read arrive before the command is queued; in either order the reader must
  // get the command. The reply is written by the thread and looked at only after the join.
  std::thread reader([&] { reply = post("/sub", "?cname=" + channel + "&seq=1&cl=1&st=" + st).parsed(); });
  control({"queue", channel, "<item n=\"2\"/>"});
  reader.join();
  EXPECT_EQ(reply.value("type", ""), "data") << reply.dump();
  EXPECT_EQ(urlEncode::decodePerRequirement(reply.value("content", "")), "<item n=\"2\"/>");
}

class DashboardSimCoded : public DashboardSim {
 protected:
  // Makes start() add --coded-replies.
  DashboardSimCoded() { codedReplies_ = true; }
};

// In this mode the replies to channel reads use coded names for their fields and their type
// values, and the plain "type" must be gone.
TEST_F(DashboardSimCoded, RepliesUseTheCodedKeysAndTypeValues) {
  const std::string st = login();
  control({"command", "alice", "mac1", "Home", "b1", "block"});
  json data = post("/sub", "?cname=alicemac1Homeb1_req&seq=1&cl=1&st=" + st).parsed();
  // The command is the same "block" that the uncoded tests read, so the three coded fields can be
  // checked by what they hold: the type value, the encoded item and a positive sequence number.
  EXPECT_EQ(data.value("588b6d8a", ""), "35fabc48") << data.dump();
  EXPECT_EQ(urlEncode::decodePerRequirement(data.value("609f908c", "")), R"(<item channel="startstop" block="1"/>)");
  EXPECT_GT(data.value("7a36226d", 0), 0);
  EXPECT_FALSE(data.contains("type"));

  struct Case {
    const char* path;
    std::string body;
    json reply;
  } cases[] = {
      {"/sub", "?cname=alicemac1Homeb1_req&seq=1&cl=1&st=" + st, {{"588b6d8a", "4008"}, {"7a36226d", 1}}},
      {"/sub", "?cname=alicemac1Homeb1_req&seq=1&cl=1&st=nope", {{"588b6d8a", "4001"}}},
      {"/cbpush", "?cname=alice_browser&bid=b9&pname=Home&stage=x&seq=1&ps=1&st=" + st + "&rm=1", {{"type", "content stored"}}},
  };
  // An empty queue, a bad token and a browser removal, each compared as a whole reply. The removal
  // keeps the plain "type" name even in this mode, with a text other than "ok".
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body).parsed(), c.reply) << c.path << " " << c.body;
}

}  // namespace

// The dashboard database websocket: one request per connection, answered and closed.
TEST_F(DashboardSim, TheDatabaseWebSocketKeepsInsertsPerMachineAndAnswersReadsOfThem) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  // Every question below opens a connection of its own, so what one insert stored must be held by
  // the server and not by the connection.
  const std::string st = login();
  ASSERT_FALSE(st.empty());
  // One request; the answer decoded, or the close status as {"closed": code}.
  auto ask = [&](const json& request, const std::string& token, bool client) {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    tls.load_verify_file(dir_ / "state/ca.pem");
    tls.set_verify_mode(asio::ssl::verify_peer);
    beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws(io, tls);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(beast::get_lowest_layer(ws), resolver.resolve("127.0.0.1", port_));
    ws.next_layer().handshake(asio::ssl::stream_base::client);
    ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& req) {
      // The header is left out, not sent empty, when the caller asks for a request without the
      // client value.
      if (client) req.set("client", "0a1b2c3d4e5f");
      req.set("st", token);
    }));
    ws.handshake("127.0.0.1:" + port_, "/ws/qarnnotifydb/YWNtZQ==/");
    beast::error_code ec;
    ws.text(true);
    // The error is not looked at, because a server that refuses the request may close before the
    // write is done; the read that follows then reports the close and its code.
    ws.write(asio::buffer(urlEncode::base64EncodeData(request.dump())), ec);
    beast::flat_buffer buffer;
    // Stands until a frame arrives. If the connection closes first, the close code is put in its
    // place, so a refusal yields {"closed": 4009}; after a real answer the close is not reported.
    json answer = {{"closed", 0}};
    // Ten frames at the most, so a server that kept sending could not hold the test here.
    for (int frames = 0; frames < 10; ++frames) {
      buffer.clear();
      ws.read(buffer, ec);
      if (ec) {
        if (answer.contains("closed")) answer["closed"] = ws.reason().code;
        break;
      }
      answer = json::parse(urlEncode::base64DecodeString(beast::buffers_to_string(buffer.data())).value_or(""), nullptr, false);
    }
    return answer;
  };
  // The four names that say whose record it is; insert and read carry the same ones, and changing
  // only the machine must lead to another set of records.
  const json id = {{"cname", "bob"}, {"aname", "acme"}, {"pname", "Home"}, {"mid", "M1"}};
  json insert = id;
  insert["channeltype"] = "insert";
  insert["table"] = "settings";
  insert["content"] = json::array({{{"chk_cdp", "1"}}});
  json readAll = id;
  readAll["channeltype"] = "read";
  readAll["table"] = "all";
  readAll["operation"] = "custom";

  // Nothing found is an ordinary answer with an array as its content. Once records exist, the
  // content is an object with a list of rows under each table name.
  EXPECT_EQ(ask(readAll, st, true)["content"], json::parse(R"([{"output":"db record not found"}])"));
  EXPECT_EQ(ask(insert, st, true).value("status", ""), "success");
  EXPECT_EQ(ask(readAll, st, true)["content"], json::parse(R"({"settings":[{"chk_cdp":"1"}]})"));
  // Another machine's records are its own.
  json other = readAll;
  other["mid"] = "M2";
  EXPECT_EQ(ask(other, st, true)["content"], json::parse(R"([{"output":"db record not found"}])"));
  // Without a token it issued, or without the client value: closed with 4009, nothing kept.
  EXPECT_EQ(ask(insert, "bogus", true), json({{"closed", 4009}}));
  EXPECT_EQ(ask(insert, st, false), json({{"closed", 4009}}));
  // A "timeout" frame first, then the answer.
  ASSERT_TRUE(control({"db-mode", "timeout-first"}).value("ok", false));
  // The "timeout" frame that now comes first is overwritten inside ask(), so the value checked
  // here belongs to the answer behind it.
  EXPECT_EQ(ask(insert, st, true).value("status", ""), "success");
  const json requests = control({"db-requests", "settings"})["requests"];
  // The two accepted inserts. The two refused ones left nothing, and the reads named the table
  // "all", not "settings".
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["headers"].value("client", ""), "0a1b2c3d4e5f");
  EXPECT_EQ(requests[0]["path"], "/ws/qarnnotifydb/YWNtZQ==/");

  // A table the database does not have refuses every record; "db-refuse" makes one table (or the
  // records of it that hold a text) refused until it is turned off.
  ASSERT_TRUE(control({"db-mode", "answer"}).value("ok", false));
  json unknown = insert;
  unknown["table"] = "backupsetfailure";
  EXPECT_EQ(ask(unknown, st, true).value("status", ""), "failed");
  // With a text given, only records of that table which hold the text are refused: the "chk_cdp"
  // insert fails, while the "slide_throttle" row in the same table and the same "chk_cdp" content
  // in the "scheduler" table go through.
  ASSERT_TRUE(control({"db-refuse", "settings", "chk_cdp"}).value("ok", false));
  EXPECT_EQ(ask(insert, st, true).value("status", ""), "failed");
  json plain = insert;
  plain["content"] = json::array({{{"slide_throttle", "20"}}});
  EXPECT_EQ(ask(plain, st, true).value("status", ""), "success");
  json schedule = insert;
  schedule["table"] = "scheduler";
  EXPECT_EQ(ask(schedule, st, true).value("status", ""), "success");
  ASSERT_TRUE(control({"db-refuse", "off"}).value("ok", false));
  EXPECT_EQ(ask(insert, st, true).value("status", ""), "success");
}

// A registration goes under its "aname" account with that account's token, for the account itself
// or one of its sub-accounts: an administrator console registers a sub-account's profile with the
// parent's token; an account that is no sub-account of the parent is refused and leaves no
// registration.
class DashboardSimEnterprise : public DashboardSim {
 protected:
  // Three more accounts besides alice. She is declared as a sub-account of acme and sub9 as one of
  // another parent, while bob belongs to no one.
  DashboardSimEnterprise() {
    extraArguments_ = {"--user", "acme:acme pw", "--user", "bob:bobs pw", "--user", "sub9:sub9 pw",
                       "--sub-account", "alice:acme", "--sub-account", "sub9:other"};
  }
};

TEST_F(DashboardSimEnterprise, AConsoleRegistersTheParentsOwnSubAccountsWithTheParentsToken) {
  auto tokenOf = [&](const std::string& body) {
    return post("/nubero/viewjsp/RemoteLogin.jsp", body).parsed().value("token", "");
  };
  const std::string acme = tokenOf("uid=acme&pwd=acme%20pw");
  const std::string bob = tokenOf("uid=bob&pwd=bobs%20pw");
  const std::string alice = login();
  ASSERT_FALSE(acme.empty());
  ASSERT_FALSE(bob.empty());
  ASSERT_FALSE(alice.empty());
  struct Case {
    const char* name;
    std::string cname, aname, st;
    std::string type;  // the answer
  };
  // Each row names the account to register, the account it goes under, the token sent and the
  // expected answer. The two "error" rows send a perfectly good token, so only the relation
  // between the accounts can be the reason for the refusal.
  const std::vector<Case> cases = {
      {"the parent's token for its sub-account", "alice", "acme", acme, "ok"},
      {"the parent itself", "acme", "acme", acme, "ok"},
      {"an account's own session", "bob", "bob", bob, "ok"},
      {"an account that is no sub-account of the parent", "bob", "acme", acme, "error"},
      {"a sub-account of another parent", "sub9", "acme", acme, "error"},
  };
  std::set<std::string> registered;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A profile name per case, P0 to P4, keeps the registrations apart, so a refused one that was
    // stored all the same would show up as an extra machine.
    const std::string profile = "P" + std::to_string(i);
    const std::string body = "?cname=" + c.cname + "&aname=" + c.aname + "&pname=" + profile +
                             "&hname=h&nname=n&mid=M1&at=10_1&lbs=%20&st=" + c.st + "&type=mac&as=%20&ver=qarn004&ct=0";
    EXPECT_EQ(post("/cdpush", body).parsed().value("type", ""), c.type);
    // Written in the order user, account, profile, as the list is read back below; the first case
    // gives "acme alice P0".
    if (c.type == "ok") registered.insert(c.aname + " " + c.cname + " " + profile);
  }
  std::set<std::string> machines;
  // Held in a variable of its own because the loop runs over a part of it; taken straight from the
  // call, the temporary could be gone before the first turn.
  const json listed = control({"machines"});
  for (const json& m : listed["machines"])
    machines.insert(m.value("user", "") + " " + m.value("cname", "") + " " + m.value("pname", ""));
  EXPECT_EQ(machines, registered) << listed.dump();

  // The token script gives a declared sub-account tokens for its own parent only.
  EXPECT_FALSE(post("/nuberoent/api/token/getNSToken", "uid=sub9&pwd=sub9%20pw&parent=other").parsed().value("token", "").empty());
  // The name and password are the ones accepted just above; naming a parent other than the
  // declared one is enough for the refusal.
  EXPECT_EQ(post("/nuberoent/api/token/getNSToken", "uid=sub9&pwd=sub9%20pw&parent=acme").parsed().value("token", ""), "");
}

// The administrator console's side: the token script wants a parent, the console registration
// keeps what it carries and counts its posts, and the administrator channel is a command queue.
TEST_F(DashboardSim, TheAdministratorConsoleGetsTokensRegistrationsAndQueuedData) {
  EXPECT_EQ(post("/nuberoent/api/token/getNSToken", "uid=alice&pwd=p%26ss%20word").parsed().value("token", ""), "");
  // In this fixture alice has no declared parent, and the script issues her a token for "acme" all
  // the same. The steps below use that one token for the registration and for the administrator
  // channel.
  const std::string st =
      post("/nuberoent/api/token/getNSToken", "uid=alice&pwd=p%26ss%20word&parent=acme").parsed().value("token", "");
  ASSERT_FALSE(st.empty());
  // The value of "lbs" contains an escaped ampersand, "0_0%26x", which must be kept as "0_0&x" and
  // not be cut off at the "&".
  const std::string body = "?cname=alice&aname=acme&pname=Home&hname=h&nname=n&mid=M1&at=10_1&lbs=0_0%26x&st=" + st +
                           "&type=mac&as=%20&la=10&ver=qarn004&ct=0";
  // The same registration twice must update one machine entry, not add a second, and raise its
  // count of posts to 2.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post("/cdpush", body).parsed().value("type", ""), "ok");
  const json machines = control({"machines"})["machines"];
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0].value("cname", ""), "alice");
  EXPECT_EQ(machines[0].value("lbs", ""), "0_0&x");
  EXPECT_EQ(machines[0].value("la", ""), "10");
  EXPECT_EQ(machines[0].value("posts", 0), 2);
  ASSERT_TRUE(control({"queue", "acme_master_prop_grp", "<item lock=\"1\"/>"}).contains("seq"));
  // The channel begins with the parent's name, so the token obtained with that parent has to open
  // it; the command is then used up by the first read, as on the other queues.
  const json first = post("/sub", "?cname=acme_master_prop_grp&seq=1&st=" + st).parsed();
  EXPECT_EQ(first.value("type", ""), "data");
  EXPECT_EQ(urlEncode::decodePerRequirement(first.value("content", "")), "<item lock=\"1\"/>");
  EXPECT_EQ(post("/sub", "?cname=acme_master_prop_grp&seq=1&st=" + st).parsed().value("type", ""), "noop");
}
