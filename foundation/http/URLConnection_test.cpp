/*
 * Tests URLConnection from end to end over real TLS connections to local servers: attempt counts
 * and kept bodies, errors, redirects, certificate checks, client identities, proxy logins, and
 * limits on size and time. The usual path is to script the fixture server, send through a
 * connection, then compare the outcome with the requests the server recorded and the lines traced.
 * Settings in URLTransfer and User are shared by the whole process, so the fixtures undo what they
 * set. The last part brings its own server, whose answers have no end.
 */
#include "foundation/http/URLConnection.h"

#include <gtest/gtest.h>

#include "foundation/utility/HVUtility.h"
#include "foundation/http/ProxyCredentials.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/accounts/User.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TinyProxy.h"
#include "testing/TraceCapture.h"

namespace {

using plomartest::FixtureHttpsServer;
using plomartest::FixtureReply;
using Failure = FixtureReply::Failure;
constexpr platform::TraceKind kApp = platform::TraceKind::AppInterface;
// The start of the line URLAttempts traces for each failed attempt, so counting it counts
// transport failures and leaves out non-200 answers.
constexpr const char* kFailedLine = "\nConnection failed on retry error:";

class URLConnectionTest : public ::testing::Test {
 protected:
  // The options let a derived fixture start a differently configured server, for instance one that
  // demands a client certificate.
  explicit URLConnectionTest(FixtureHttpsServer::Options options = {}) : server_(options) {
    URLTransfer::setExtraCABundleFile(server_.caFile());
    URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));  // nothing here should wait that long
  }
  ~URLConnectionTest() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
  }

  URLRequest post(const std::string& path, const std::string& body = "a=1") const {
    URLRequest r(server_.url(path));
    r.HTTPMethod = "POST";
    r.setValue("application/x-www-form-urlencoded", "Content-Type");
    r.HTTPBody = body;
    return r;
  }

  struct Outcome {
    std::optional<std::string> body;
    std::optional<URLResponse> response;
    std::optional<URLError> error;
  };
  // Starts from empty optionals and gathers the three results. The connection sets or resets both
  // out-parameters on each send, so an outcome holds either a body with its response or an error.
  static Outcome send(URLConnection& c, const URLRequest& r) {
    Outcome o;
    o.body = c.sendSynchronousRequest(r, &o.response, &o.error);
    return o;
  }

  plomartest::TempKeyTable keys_;
  plomartest::TraceCapture traces_;
  FixtureHttpsServer server_;
};

// Attempts and bodies of non-200 answers: the body is dropped while the counter is at most 1.
TEST_F(URLConnectionTest, Non200AnswersFollowTheAttemptRules) {
  struct Case {
    const char* name;
    bool withRetryRequest;
    bool shouldRetry;
    std::size_t firstAttempts;
    std::size_t retryAttempts;
    std::string body;
  };
  // Without a retry request the counter is 4, above 1, so the body "first" is kept. With one it
  // runs 0, 1, 2 and only the answer at 2, "retry-2", survives. With re-sending off it stays at 0,
  // so the body is dropped, yet the status 500 still reaches the caller.
  const Case cases[] = {
      {"no retry request", false, true, 1, 0, "first"},
      {"retry request, re-sending on", true, true, 1, 2, "retry-2"},
      {"retry request, re-sending off", true, false, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so its recorded requests have to be cleared or the counts
    // would add up.
    server_.clearRequests();
    server_.script("/first", {FixtureReply::withStatus(500, "first")});
    server_.script("/retry", {FixtureReply::withStatus(500, "retry-1"), FixtureReply::withStatus(500, "retry-2")});
    URLConnection connection(c.withRetryRequest ? std::optional<URLRequest>(post("/retry")) : std::nullopt);
    connection.setShouldRetry(c.shouldRetry);
    const Outcome o = send(connection, post("/first"));
    EXPECT_EQ(server_.requestCount("/first"), c.firstAttempts);
    EXPECT_EQ(server_.requestCount("/retry"), c.retryAttempts);
    ASSERT_TRUE(o.response);
    EXPECT_EQ(o.response->statusCode, 500);
    ASSERT_TRUE(o.body);
    EXPECT_EQ(*o.body, c.body);
    EXPECT_FALSE(o.error);
    EXPECT_TRUE(connection.connectionDidFinishLoading());
  }
  EXPECT_EQ(traces_.countContaining(kApp, kFailedLine), 0u);  // non-200 is no failure
}

// The first attempt gets no answer and the second breaks off after some of its 400 bytes. Each
// attempt starts with an empty body, so none of those bytes may precede "fine", and the two
// earlier failures leave traces but no error.
TEST_F(URLConnectionTest, ATransportFailureIsRetriedAndOnlyTheSuccessfulBodyArrives) {
  server_.script("/first", {FixtureReply::failing(Failure::CloseWithoutAnswer)});
  server_.script("/retry", {FixtureReply::failing(Failure::CloseMidBody, std::string(400, 'x')),
                            FixtureReply::withStatus(200, "fine")});
  URLConnection connection(post("/retry"));
  const Outcome o = send(connection, post("/first"));
  ASSERT_TRUE(o.body);
  EXPECT_EQ(*o.body, "fine");
  ASSERT_TRUE(o.response);
  EXPECT_EQ(o.response->statusCode, 200);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(server_.requestCount("/first"), 1u);
  EXPECT_EQ(server_.requestCount("/retry"), 2u);
  EXPECT_EQ(traces_.countContaining(kApp, kFailedLine), 2u);
}

TEST_F(URLConnectionTest, FailuresOnEveryAttemptGiveTheErrorAndNoBody) {
  server_.setDefaultReply(FixtureReply::failing(Failure::CloseWithoutAnswer));
  URLConnection connection(post("/retry"));
  const Outcome o = send(connection, post("/first"));
  EXPECT_FALSE(o.body);
  EXPECT_FALSE(o.response);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, kURLErrorNetworkConnectionLost);
  // One send of the first request and two of the retry request.
  EXPECT_EQ(server_.requests().size(), 3u);
  EXPECT_EQ(traces_.countContaining(kApp, kFailedLine), 3u);
}

// The headers arrive with a status before the body breaks off, so a response has been seen. The
// error must win: neither that status nor the partial bytes may look like an answer.
TEST_F(URLConnectionTest, ABodyCutShortOnTheLastAttemptIsAFailureNotAnAnswer) {
  struct Case {
    const char* name;
    bool withRetryRequest;
    std::size_t attempts;
  };
  const Case cases[] = {{"single attempt", false, 1}, {"every attempt cut", true, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    server_.setDefaultReply(FixtureReply::failing(Failure::CloseMidBody, std::string(4000, 'x')));
    URLConnection connection(c.withRetryRequest ? std::optional<URLRequest>(post("/retry")) : std::nullopt);
    const Outcome o = send(connection, post("/first"));
    EXPECT_EQ(server_.requests().size(), c.attempts);
    EXPECT_FALSE(o.body);
    EXPECT_FALSE(o.response);
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, kURLErrorNetworkConnectionLost);
    // The accessors are checked as well, since they would expose the partial answer even if the
    // return value hid it.
    EXPECT_FALSE(connection.response());
    EXPECT_EQ(connection.responseData(), "");
  }
}

TEST_F(URLConnectionTest, TheRequestArrivesAsBuiltWithTheProductUserAgent) {
  server_.script("/script", {FixtureReply::withStatus(200, "answer")});
  URLConnection connection;
  // The form body covers three decoding cases: %2B stands for a literal plus, a bare plus for a
  // space, and a field may be empty.
  URLRequest request = post("/script?x=1", "user=a%2Bb&note=two+words&empty=");
  request.setValue("Custom", "X-Test");
  const Outcome o = send(connection, request);
  ASSERT_TRUE(o.body);
  EXPECT_EQ(*o.body, "answer");
  const auto requests = server_.requests("/script");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests.front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/script?x=1");
  EXPECT_EQ(r.header("User-Agent").value_or(""), HVUtility::getUserAgent());
  EXPECT_EQ(r.header("X-Test").value_or(""), "Custom");
  EXPECT_EQ(r.form.at("user"), "a+b");
  EXPECT_EQ(r.form.at("note"), "two words");
  EXPECT_EQ(r.form.at("empty"), "");
  EXPECT_FALSE(r.header("Proxy-Authorization"));
}

// This connection has no retry request and so makes a single attempt; the second request therefore
// comes from the transfer following the redirect, not from the attempt loop.
TEST_F(URLConnectionTest, ARedirectIsFollowedAndOnlyTheFinalAnswerArrives) {
  FixtureReply moved = FixtureReply::withStatus(302, "moved body");
  moved.headers = {{"Location", "/target"}};
  server_.script("/old", {moved});
  server_.script("/target", {FixtureReply::withStatus(200, "final")});
  URLConnection connection;
  const Outcome o = send(connection, URLRequest(server_.url("/old")));
  ASSERT_TRUE(o.response) << (o.error ? o.error->description : "");
  EXPECT_EQ(o.response->statusCode, 200);
  // The response names the address that finally answered, not the one requested.
  EXPECT_EQ(o.response->URL, server_.url("/target"));
  EXPECT_EQ(*o.body, "final");
  EXPECT_EQ(server_.requestCount("/target"), 1u);
}

TEST_F(URLConnectionTest, AServerThatNeverAnswersTimesOut) {
  // Replaces the fixture's 10 seconds to keep the test short; the fixture's destructor removes
  // this value too.
  URLTransfer::setTimeoutOverrideForTesting(std::chrono::milliseconds(700));
  server_.setDefaultReply(FixtureReply::failing(Failure::NeverAnswer));
  URLConnection connection;
  const Outcome o = send(connection, post("/slow"));
  EXPECT_FALSE(o.body);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, kURLErrorTimedOut);
  EXPECT_EQ(traces_.countContaining(kApp, kFailedLine), 1u);
}

TEST_F(URLConnectionTest, WithoutTheTestAuthorityTheServerIsNotTrusted) {
  URLTransfer::setExtraCABundleFile("");  // the system store only
  URLConnection connection;
  const Outcome o = send(connection, post("/x"));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, kURLErrorServerCertificateUntrusted);
  // Trust is decided during the TLS handshake, before an HTTP request is written, so the server
  // records none.
  EXPECT_TRUE(server_.requests().empty());
}

// Doesn't build on the shared fixture, because each parameter needs a server started with a
// different certificate.
class URLConnectionBadCertificateTest : public ::testing::TestWithParam<FixtureHttpsServer::Certificate> {};

TEST_P(URLConnectionBadCertificateTest, TheRequestFailsBeforeAnythingIsSent) {
  plomartest::TempKeyTable keys;
  FixtureHttpsServer server(FixtureHttpsServer::Options{GetParam()});
  URLTransfer::setExtraCABundleFile(server.caFile());
  // A retry request is given so that the re-sends are covered too: none of the attempts may get a
  // request through.
  URLConnection connection(URLRequest(server.url("/retry")));
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  EXPECT_FALSE(connection.sendSynchronousRequest(URLRequest(server.url("/x")), &response, &error));
  // Reset before the ASSERT below, which leaves the test at once when it fails and would let the
  // setting leak into later tests.
  URLTransfer::setExtraCABundleFile(std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kURLErrorServerCertificateUntrusted);
  EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Certificates, URLConnectionBadCertificateTest,
                         ::testing::Values(FixtureHttpsServer::Certificate::SelfSigned,
                                           FixtureHttpsServer::Certificate::WrongHost,
                                           FixtureHttpsServer::Certificate::Expired));

// A server that asks for a client certificate gets the client identity of User.
class URLConnectionClientCertificateTest : public URLConnectionTest {
 protected:
  // The options come from a static function because they are needed before the base class, and
  // with it this object, is built.
  URLConnectionClientCertificateTest() : URLConnectionTest(clientCertificateServer()) {
    keychainPath_ = keys_.path("temp.keychain");
    // The function captures this fixture, while the User object is shared and outlives it, so the
    // destructor has to remove it again.
    User::sharedUser().setKeychainPathSourceForTesting([this] { return keychainPath_; });
  }
  ~URLConnectionClientCertificateTest() override {
    User::sharedUser().setKeychainPathSourceForTesting(nullptr);
    User::sharedUser().SaveCertificateIdentityData("", "");
  }
  static FixtureHttpsServer::Options clientCertificateServer() {
    FixtureHttpsServer::Options o;
    o.requireClientCertificate = true;
    return o;
  }
  std::string keychainPath_;
};

// Follows the identity through the challenge: it is stored in User, handed to the transfer with a
// temporary keychain, and the keychain is gone by the time the send returns.
TEST_F(URLConnectionClientCertificateTest, TheIdentityIsPresentedAndItsKeychainDeletedAfterwards) {
  User::sharedUser().SaveCertificateIdentityData(
      plomartest::scrambledHexIdentity(server_.authority().issueClientPKCS12("plomar client", "pass-phrase")),
      "pass-phrase");
  URLConnection connection;
  const Outcome o = send(connection, post("/x"));
  ASSERT_TRUE(o.response) << (o.error ? o.error->description : "");
  EXPECT_EQ(o.response->statusCode, 200);
  const auto requests = server_.requests("/x");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.front().clientCertificateSubject, "plomar client");
  EXPECT_FALSE(TemporaryKeychain::open(keychainPath_));  // released at the next event
}

// An empty identity record cancels the challenge, which ends the transfer before a request is
// sent. There is no retry request, so the cancel line is traced once.
TEST_F(URLConnectionClientCertificateTest, WithoutAnIdentityTheChallengeIsCancelled) {
  User::sharedUser().SaveCertificateIdentityData("", "");
  URLConnection connection;
  const Outcome o = send(connection, post("/x"));
  EXPECT_FALSE(o.body);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, kURLErrorUserCancelledAuthentication);
  EXPECT_EQ(traces_.count(kApp, "Authentication challenge in urlconnection cancelled"), 1u);
  EXPECT_TRUE(server_.requests().empty());
}

// Proxy credentials answer the proxy's challenges, at most three times, and reach the proxy only.
class URLConnectionProxyTest : public URLConnectionTest {
 protected:
  // Writes a proxy settings file that names this proxy. The credentials are written whatever
  // `authEnable` says; a connection has to be given them separately, by SetUserName or
  // applyProxyCredentials.
  void useProxy(const plomartest::TinyProxy& proxy, int authEnable = 0) {
    plomartest::writeProxySettingsFile(keys_.value("ProxySetting"), 1, proxy.address(), std::to_string(proxy.port()),
                                       authEnable, "alice", "s3cret-Pw");
  }
  plomartest::TinyProxy::Options authProxy() const { return {{{"alice", "s3cret-Pw"}}, {server_.port()}}; }
};

// The single CONNECT recorded by the proxy proves that the request went through it and not
// straight to the server.
TEST_F(URLConnectionProxyTest, TheSystemProxyOfTheSettingsFileCarriesTheRequest) {
  plomartest::TinyProxy proxy({std::nullopt, {server_.port()}});
  useProxy(proxy);
  URLConnection connection;
  const Outcome o = send(connection, post("/x"));
  ASSERT_TRUE(o.response) << (o.error ? o.error->description : "");
  EXPECT_EQ(o.response->statusCode, 200);
  EXPECT_EQ(proxy.connectRequests(), 1u);
}

TEST_F(URLConnectionProxyTest, CredentialsAnswerTheChallengeAndNeverReachTheServer) {
  plomartest::TinyProxy proxy(authProxy());
  useProxy(proxy, 1);
  URLConnection connection;
  connection.SetUserName("alice", "s3cret-Pw");
  const Outcome o = send(connection, post("/x"));
  ASSERT_TRUE(o.response) << (o.error ? o.error->description : "");
  EXPECT_EQ(o.response->statusCode, 200);
  EXPECT_EQ(proxy.connectRequests(), 2u);  // challenged once, then answered
  const auto requests = server_.requests("/x");
  ASSERT_EQ(requests.size(), 1u);
  // The proxy's credentials belong to the CONNECT exchange; the request inside the tunnel must not
  // carry them to the server.
  EXPECT_FALSE(requests.front().header("Proxy-Authorization"));
  EXPECT_FALSE(traces_.anyContains("s3cret-Pw"));
}

// Here the name and password come from the settings file through applyProxyCredentials rather than
// from the test itself. The two CONNECT requests, one challenged and one accepted, show that they
// were used.
TEST_F(URLConnectionProxyTest, TheSettingsFilesCredentialsAppliedToAConnectionAnswerTheProxy) {
  plomartest::TinyProxy proxy(authProxy());
  useProxy(proxy, 1);
  URLConnection connection;
  applyProxyCredentials(connection);
  const Outcome o = send(connection, post("/x"));
  ASSERT_TRUE(o.response) << (o.error ? o.error->description : "");
  EXPECT_EQ(o.response->statusCode, 200);
  EXPECT_EQ(proxy.connectRequests(), 2u);
  ASSERT_EQ(server_.requests("/x").size(), 1u);
  EXPECT_FALSE(server_.requests("/x").front().header("Proxy-Authorization"));
}

// The proxy is answered at 0, 1 and 2 earlier failures and the challenge is cancelled at 3. These
// repeats happen inside one transfer and have nothing to do with the attempt counter.
TEST_F(URLConnectionProxyTest, RefusedCredentialsAreTriedThreeTimesThenTheRequestFails) {
  plomartest::TinyProxy proxy(authProxy());
  useProxy(proxy, 1);
  URLConnection connection;
  connection.SetUserName("alice", "wrong-Pw");
  const Outcome o = send(connection, post("/x"));
  EXPECT_FALSE(o.body);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, kURLErrorUserCancelledAuthentication);
  EXPECT_EQ(proxy.connectRequests(), 4u);  // the first challenge and three refused answers
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(traces_.anyContains("wrong-Pw"));
}

// With no name and password the responder leaves the challenge to the default handling, so the
// proxy is asked once and not again.
TEST_F(URLConnectionProxyTest, WithoutCredentialsAnAuthenticatingProxyRefusesTheRequest) {
  plomartest::TinyProxy proxy(authProxy());
  useProxy(proxy, 1);
  URLConnection connection;
  const Outcome o = send(connection, post("/x"));
  ASSERT_TRUE(o.error);
  EXPECT_FALSE(o.response);
  EXPECT_EQ(proxy.connectRequests(), 1u);
  EXPECT_TRUE(server_.requests().empty());
}

// The credentials are meant for a proxy. Setting them changes how a server's own challenge ends:
// without them the 401 is returned as an ordinary answer, with them the challenge is cancelled at
// once and the request fails with an error.
TEST_F(URLConnectionTest, AServerAskingForCredentialsIsCancelledWhenProxyCredentialsAreSet) {
  FixtureReply challenge = FixtureReply::withStatus(401, "who?");
  challenge.headers = {{"WWW-Authenticate", "Basic realm=\"x\""}};
  server_.script("/auth", {challenge});
  URLConnection plain;
  const Outcome withoutCredentials = send(plain, post("/auth"));
  ASSERT_TRUE(withoutCredentials.response);
  EXPECT_EQ(withoutCredentials.response->statusCode, 401);  // default handling: the answer itself

  URLConnection withCredentials;
  withCredentials.SetUserName("alice", "s3cret-Pw");
  const Outcome o = send(withCredentials, post("/auth"));
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error->code, kURLErrorUserCancelledAuthentication);
  EXPECT_EQ(traces_.count(kApp, "Proxy credentials could not create solve this protection space"), 1u);
}

}  // namespace

// --- Answers that never end -----------------------------------------------------------------

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "testing/TestCertificateAuthority.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A TLS server on 127.0.0.1 that answers each request, one connection at a time, with a chunked
// body that never ends: `chunk` bytes every `gap`, until the client hangs up (or 10 s or 256 MiB
// went by).
class EndlessAnswerServer {
 public:
  // Binding to port 0 lets the system choose a free port, which url() reads back. The thread
  // starts last, when the socket is listening and the CA file is written, because run() uses the
  // members straight away.
  EndlessAnswerServer(std::size_t chunk, std::chrono::milliseconds gap) : chunk_(chunk), gap_(gap) {
    const plomartest::IssuedCertificate cert = authority_.issueServer({"localhost"}, {"127.0.0.1"});
    tls_.use_certificate_chain(asio::buffer(cert.chainPEM));
    tls_.use_private_key(asio::buffer(cert.privateKeyPEM), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    caFile_ = keys_.path("endless-ca.pem");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anyone reads it.
    std::ofstream(caFile_) << authority_.rootPEM();
    thread_ = std::thread([this] { run(); });
  }
  ~EndlessAnswerServer() {
    // The flag is set before the socket is shut down: a write loop under way sees the flag, and a
    // blocked accept returns with an error. Either way run() ends and the join can finish.
    stop_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/endless"; }
  const std::string& caFile() const { return caFile_; }
  long long hungUp() const { return hungUp_.load(); }
  long long mostBytes() const { return mostBytes_.load(); }

 private:
  void run() {
    while (!stop_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // A failed accept means that the server is being closed. A failed handshake or read further
      // down concerns one client, so the loop goes on to the next.
      if (ec) return;
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      asio::streambuf request;
      asio::read_until(stream, request, "\r\n\r\n", ec);
      if (ec) continue;
      asio::write(stream, asio::buffer(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")), ec);
      char size[32];
      // The chunk header is the size in hexadecimal: 100 bytes give "64", 10 give "a" and 65536
      // give "10000". The terminating zero-size chunk is never sent, so the client can't see an
      // end.
      std::snprintf(size, sizeof size, "%zx\r\n", chunk_);
      const std::string piece = size + std::string(chunk_, 'x') + "\r\n";
      // A client that never hangs up is given up on after a while, as no real server would be.
      long long sent = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!ec && !stop_ && sent < (256LL << 20) && std::chrono::steady_clock::now() < until) {
        asio::write(stream, asio::buffer(piece), ec);
        // Counts chunks whose write succeeded. Some of those bytes may still sit in socket
        // buffers, so this can exceed what the client has read.
        if (!ec) sent += static_cast<long long>(chunk_);
        if (gap_.count() > 0) std::this_thread::sleep_for(gap_);
      }
      // A write error is what shows that the client left; running into the time, size or stop
      // condition isn't counted.
      if (ec) ++hungUp_;
      // Only this thread writes the value, so comparing and then storing needs no single atomic
      // step; the atomic type is for the test thread that reads it.
      if (sent > mostBytes_) mostBytes_ = sent;
    }
  }

  plomartest::TempKeyTable keys_;
  plomartest::TestCertificateAuthority authority_;
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_{io_};
  std::string caFile_;
  std::size_t chunk_;
  std::chrono::milliseconds gap_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> hungUp_{0}, mostBytes_{0};
  // Joined in the destructor body, before the members that the thread uses are destroyed.
  std::thread thread_;
};

// A body past its limit, or a request past its whole time, fails and the connection is left;
// a time-out without progress alone would never end a body that keeps coming.
TEST(URLConnectionLimits, AnAnswerThatNeverEndsIsCutAtItsSizeOrItsDeadline) {
  plomartest::TempKeyTable keys;
  // A maxResponseBytes of 0 selects the default of 4 MiB, which 64 chunks of 64 KiB fill and the
  // next one passes. The limit of 1000 is filled by ten chunks of 100. The trickle sends about 10
  // bytes each 50 ms, some 200 in its one second, so only the time can end it.
  struct Case {
    const char* name;
    std::size_t chunk;
    std::chrono::milliseconds gap;
    std::size_t maxResponseBytes;
    double timeoutInterval;
    long expectedCode;
  } cases[] = {
      {"the default limit of a kept body", 64 * 1024, std::chrono::milliseconds(0), 0, 60, kURLErrorDataLengthExceedsMaximum},
      {"the request's own limit", 100, std::chrono::milliseconds(0), 1000, 60, kURLErrorDataLengthExceedsMaximum},
      {"a trickle under the limit ends at the request's time", 10, std::chrono::milliseconds(50), 0, 1, kURLErrorTimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts its hang-up count at zero.
    EndlessAnswerServer server(c.chunk, c.gap);
    URLTransfer::setExtraCABundleFile(server.caFile());
    URLRequest request(server.url());
    request.maxResponseBytes = c.maxResponseBytes;
    // Also serves as the limit for the whole request when deadlineInterval isn't positive. The
    // fixture's timeout override isn't set here, so the value in the request counts.
    request.timeoutInterval = c.timeoutInterval;
    URLConnection connection;
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(connection.sendSynchronousRequest(request, &response, &error));
    // Well under the 60-second timeout of the size cases, so passing shows that the size limit
    // ended them and not the clock.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.expectedCode);
    EXPECT_TRUE(connection.responseData().empty());
    URLTransfer::setExtraCABundleFile(std::nullopt);
    // The server notices the closed connection only when a later write fails, so this polls for up
    // to 100 × 50 ms, or 5 seconds.
    for (int i = 0; i < 100 && server.hungUp() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.hungUp(), 1);
    // Leaves ample room above the 4 MiB limit for data in transit, yet stays far below the 256 MiB
    // at which the server itself would stop.
    EXPECT_LT(server.mostBytes(), 64LL << 20);
  }
}

}  // namespace
