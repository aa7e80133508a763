/*
 * Runs the proxy gate against a fixture HTTPS server, reached through a small local proxy, with
 * the settings in temporary files. Most tests write proxy settings, call isValidResponse and judge
 * it by its result, the request counts, the trace lines and the white-listed file. The fixture
 * pins the server's own root at the start, so a test that needs a mismatch pins something else
 * afterwards.
 */
#include "foundation/http/DomainResponseHandler.h"

#include <gtest/gtest.h>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/NSURLSessionPinning.h"
#include "foundation/http/URLTransfer.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TinyProxy.h"
#include "testing/TraceCapture.h"

namespace {

using plomartest::FixtureHttpsServer;
using plomartest::FixtureReply;
using plomartest::TinyProxy;
constexpr platform::TraceKind kApp = platform::TraceKind::AppInterface;

class ProxyGateTest : public ::testing::Test {
 protected:
  explicit ProxyGateTest(FixtureHttpsServer::Options options = {}) : server_(options) {
    URLTransfer::setExtraCABundleFile(server_.caFile());
    URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));
    pin(server_.authority().rootDERBase64());
  }
  ~ProxyGateTest() override {
    // Both overrides are static settings of URLTransfer, so they are taken back here; otherwise
    // later tests in the process would inherit them.
    URLTransfer::setExtraCABundleFile(std::nullopt);
    URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
  }
  // Rewrites the whole deployment file, host included, and reloads it, so a second call within a
  // test replaces the earlier pin.
  void pin(const std::string& base64) {
    platform::plist::writeFile(keys_.value("DeploymentSettingsFile"),
                               platform::Value::dictionary({{kDeploymentPingHostKey, server_.hostPort()},
                                                            {kDeploymentPinnedRootCertificateKey, base64}}));
    DeploymentSettings::reload();
  }
  // The default user and password are the pair that authProxy expects, so a test names them only
  // when it wants something different.
  void settings(const TinyProxy& proxy, int enable, int auth, const std::string& user = "alice",
                const std::string& password = "s3cret-Pw") {
    plomartest::writeProxySettingsFile(keys_.value("ProxySetting"), enable, proxy.address(),
                                       std::to_string(proxy.port()), auth, user, password);
  }
  TinyProxy::Options plainProxy() const { return {std::nullopt, {server_.port()}}; }
  TinyProxy::Options authProxy() const { return {{{"alice", "s3cret-Pw"}}, {server_.port()}}; }
  std::optional<platform::Value> whiteListed() const {
    return platform::plist::readFile(keys_.value("WhitelistedProxySetting"));
  }
  // Counts requests for "/" that reached the server. A connection refused during the TLS handshake
  // adds nothing, which lets a test tell a refused chain from a bad answer.
  std::size_t tests() const { return server_.requestCount("/"); }

  // Members are built before the constructor body runs, so the body can already ask keys_ for file
  // paths and server_ for its port and root.
  plomartest::TempKeyTable keys_;
  plomartest::TraceCapture traces_;
  FixtureHttpsServer server_;
};

TEST_F(ProxyGateTest, WithoutAProxyTheGatePassesWithoutATest) {
  EXPECT_TRUE(DomainResponseHandler::isValidResponse());  // no settings file
  // The first call met a missing file and this one meets ProxyEnable 0. Both take the same early
  // exit, hence two equal trace lines and no request.
  plomartest::writeProxySettingsFile(keys_.value("ProxySetting"), 0, "127.0.0.1", "1");
  EXPECT_TRUE(DomainResponseHandler::isValidResponse());
  EXPECT_EQ(traces_.count(kApp, "NUBERO-DOMAIN-CHEDCK :: No proxy setting enabled"), 2u);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_FALSE(whiteListed());
}

TEST_F(ProxyGateTest, APassedProxyIsWhiteListedAndTestedAgainOnlyWhenAddressOrPortChange) {
  TinyProxy proxy(plainProxy());
  settings(proxy, 1, 0);
  EXPECT_TRUE(DomainResponseHandler::isValidResponse());
  EXPECT_EQ(traces_.count(kApp, "NUBERO-SSL-PINNING :: Successs with statuscode : 200 "), 1u);
  EXPECT_EQ(traces_.count(kApp, "NUBERO-DOMAIN-CHEDCK :: SUCCESSFULL"), 1u);
  EXPECT_EQ(traces_.count(kApp, "NUBERO-SSL-PINNING :: Auth challenge method: NSURLAuthenticationMethodServerTrust"),
            1u);
  ASSERT_EQ(tests(), 1u);
  const plomartest::CapturedRequest test = server_.requests("/").front();
  EXPECT_EQ(test.method, "POST");
  EXPECT_EQ(test.body, "");
  EXPECT_EQ(test.header("Content-Type").value_or(""), "application/x-www-form-urlencoded");
  EXPECT_EQ(test.header("User-Agent").value_or(""), HVUtility::getUserAgent());
  EXPECT_EQ(proxy.connectRequests(), 1u);

  const std::optional<platform::Value> listed = whiteListed();
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["ProxyAddress"].asString(), proxy.address());
  EXPECT_EQ((*listed)["ProxyPort"].asString(), std::to_string(proxy.port()));
  EXPECT_FALSE(listed->contains("ProxyPassword"));

  // The file changes, but address and port stay the same, so the white list still matches and the
  // request count stays at 1.
  settings(proxy, 1, 0, "someone-else");  // only the user name changes
  EXPECT_TRUE(DomainResponseHandler::isValidResponse());
  EXPECT_EQ(traces_.count(kApp, "NUBERO-DOMAIN-CHEDCK :: Already done for current proxy settings"), 1u);
  EXPECT_EQ(tests(), 1u);

  // The first proxy is still running, so this one gets a different port. The stored port no longer
  // matches, a second test runs, and its success overwrites the white-listed entry.
  TinyProxy other(plainProxy());  // another port
  settings(other, 1, 0);
  EXPECT_TRUE(DomainResponseHandler::isValidResponse());
  EXPECT_EQ(tests(), 2u);
  EXPECT_EQ((*whiteListed())["ProxyPort"].asString(), std::to_string(other.port()));
}

TEST_F(ProxyGateTest, AChainWithAnotherTopCertificateFailsAndIsTestedAgain) {
  // The server's chain still verifies against the CA bundle, so the pin comparison alone makes the
  // gate fail.
  const plomartest::TestCertificateAuthority otherAuthority("Another Root");
  pin(otherAuthority.rootDERBase64());
  TinyProxy proxy(plainProxy());
  settings(proxy, 1, 0);
  EXPECT_FALSE(DomainResponseHandler::isValidResponse());
  // A failure writes no white list, so the second call tests again and each trace line below
  // appears twice.
  EXPECT_FALSE(DomainResponseHandler::isValidResponse());
  EXPECT_EQ(traces_.count(kApp, "NUBERO-DOMAIN-CHEDCK :: FAILED"), 2u);
  EXPECT_EQ(traces_.count(kApp, "NUBERO-SSL-PINNING :: Failed with statuscode : 0 "), 2u);
  EXPECT_EQ(tests(), 0u);  // refused during the handshake
  EXPECT_FALSE(whiteListed());
}

TEST_F(ProxyGateTest, ANon200AnswerOrAnUnreachableServiceFailsTheTest) {
  TinyProxy proxy(plainProxy());
  settings(proxy, 1, 0);
  server_.script("/", {FixtureReply::withStatus(503, "down")});
  EXPECT_FALSE(DomainResponseHandler::isValidResponse());
  EXPECT_EQ(traces_.count(kApp, "NUBERO-SSL-PINNING :: Failed with statuscode : 503 "), 1u);
  // The 503 above came from a finished answer and is reported as such. With the server stopped
  // there is no response at all, which is reported as status 0.
  server_.stop();
  EXPECT_FALSE(DomainResponseHandler::isValidResponse());
  EXPECT_EQ(traces_.count(kApp, "NUBERO-SSL-PINNING :: Failed with statuscode : 0 "), 1u);
  EXPECT_FALSE(whiteListed());
}

TEST_F(ProxyGateTest, AnAuthenticatingProxyGetsTheStoredCredentialsAndTheServiceNever) {
  TinyProxy proxy(authProxy());
  settings(proxy, 1, 1);
  EXPECT_TRUE(DomainResponseHandler::isValidResponse());
  // With ProxyAuthEnable 1 the credentials go out up front, so one CONNECT is enough; waiting for
  // a challenge would take two.
  EXPECT_EQ(proxy.connectRequests(), 1u);  // with the tunnel request
  ASSERT_EQ(tests(), 1u);
  EXPECT_FALSE(server_.requests("/").front().header("Proxy-Authorization"));
  EXPECT_FALSE(traces_.anyContains("s3cret-Pw"));
}

TEST_F(ProxyGateTest, WithAuthenticationOffStoredCredentialsStillAnswerAChallenge) {
  TinyProxy proxy(authProxy());
  // With ProxyAuthEnable 0 nothing is sent up front: the first CONNECT is challenged and the
  // second carries the stored credentials, which gives two CONNECTs and one challenge trace.
  settings(proxy, 2, 0);
  EXPECT_TRUE(DomainResponseHandler::isValidResponse());
  EXPECT_EQ(proxy.connectRequests(), 2u);
  EXPECT_EQ(traces_.count(kApp, "NUBERO-SSL-PINNING :: Proxy Challenge Succesful"), 1u);

  // The stored address and port become empty texts, which differ from the proxy's, so the next
  // call has to test again.
  plomartest::writeProxySettingsFile(keys_.value("WhitelistedProxySetting"), 0, "", "");  // forget it
  // An empty user name leaves the session without credentials, so the challenge gets default
  // handling and the test fails.
  settings(proxy, 2, 0, "", "");
  EXPECT_FALSE(DomainResponseHandler::isValidResponse());
  EXPECT_EQ(traces_.count(kApp, "NUBERO-SSL-PINNING :: Default Handling"), 1u);
}

TEST_F(ProxyGateTest, ARedirectToAServerUnderAnotherAuthorityFailsTheTest) {
  FixtureHttpsServer other;
  // Without the second root in the bundle, the redirect target would fail ordinary verification
  // and the test would show nothing about the pin.
  const std::string bundle = keys_.path("both-roots.pem");
  ASSERT_TRUE(platform::fileio::atomicWrite(bundle, server_.authority().rootPEM() + other.authority().rootPEM(), 0644));
  URLTransfer::setExtraCABundleFile(bundle);  // both chains verify
  FixtureReply moved = FixtureReply::withStatus(302);
  moved.headers = {{"Location", other.url("/")}};
  server_.script("/", {moved});
  NSURLSessionPinning pinning;
  pinning.setRootCertificateData(server_.authority().rootDERBase64());
  EXPECT_FALSE(pinning.synchronousRequest());  // every server met is held to the pin
  // Zero requests show that the second server was refused in its handshake, before the redirected
  // request was sent.
  EXPECT_EQ(other.requestCount("/"), 0u);
}

class ProxyGateIntermediateTest : public ProxyGateTest {
 protected:
  ProxyGateIntermediateTest() : ProxyGateTest(options()) {}
  // Static because it is called for the base constructor's argument, before any part of this
  // object exists.
  static FixtureHttpsServer::Options options() {
    FixtureHttpsServer::Options o;
    o.withIntermediate = true;
    return o;
  }
};

TEST_F(ProxyGateIntermediateTest, ThePinIsComparedWithTheAnchorNotTheIntermediate) {
  TinyProxy proxy(plainProxy());
  settings(proxy, 1, 0);
  // The intermediate is part of the server's chain but not its top, so this pin must fail. That
  // failure white-lists nothing, so the call after the root is pinned runs a real test.
  pin(server_.authority().intermediateDERBase64());
  EXPECT_FALSE(DomainResponseHandler::isValidResponse());
  pin(server_.authority().rootDERBase64());
  EXPECT_TRUE(DomainResponseHandler::isValidResponse());
}

}  // namespace
