#include "foundation/http/ProxySupportURLConnection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "foundation/http/URLTransfer.h"
#include "foundation/accounts/User.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TinyProxy.h"
#include "testing/TraceCapture.h"

namespace {

using plomartest::FixtureHttpsServer;
using plomartest::FixtureReply;

class ProxySupportURLConnectionTest : public ::testing::Test {
 protected:
  explicit ProxySupportURLConnectionTest(FixtureHttpsServer::Options options = {}) : server_(options) {
    URLTransfer::setExtraCABundleFile(server_.caFile());
    URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));
  }
  ~ProxySupportURLConnectionTest() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
  }
  URLRequest request(const std::string& path) const {
    URLRequest r(server_.url(path));
    r.HTTPMethod = "POST";
    r.HTTPBody = "k=v";
    return r;
  }
  plomartest::TinyProxy::Options authProxy() const { return {{{"alice", "s3cret-Pw"}}, {server_.port()}}; }

  struct AsyncResult {
    std::optional<std::string> data;
    std::optional<URLResponse> response;
    std::optional<URLError> error;
  };
  static AsyncResult sendAsync(URLRequest r) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<AsyncResult> result;
    ProxySupportURLConnection::sendAsynchronousRequest(
        std::move(r), [&](const std::optional<std::string>& d, const std::optional<URLResponse>& resp,
                          const std::optional<URLError>& e) {
          std::lock_guard lock(m);
          result = AsyncResult{d, resp, e};
          cv.notify_all();
        });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return result.has_value(); });
    return *result;
  }

  plomartest::TempKeyTable keys_;
  plomartest::TraceCapture traces_;
  FixtureHttpsServer server_;
};

TEST_F(ProxySupportURLConnectionTest, WithoutCredentialsOnePlainRequestKeepsTheBodyOfAnyStatus) {
  server_.script("/first", {FixtureReply::withStatus(500, "broken")});
  ProxySupportURLConnection connection(request("/retry"));
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> body = connection.sendSynchronousRequest(request("/first"), &response, &error);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "broken");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode, 500);
  EXPECT_EQ(server_.requests().size(), 1u);  // no re-sending without credentials
}

TEST_F(ProxySupportURLConnectionTest, WithCredentialsNon200BodiesAreAlwaysDropped) {
  plomartest::TinyProxy proxy(authProxy());
  plomartest::writeProxySettingsFile(keys_.value("ProxySetting"), 1, proxy.address(), std::to_string(proxy.port()), 1,
                                     "alice", "s3cret-Pw");
  server_.setDefaultReply(FixtureReply::withStatus(503, "busy"));
  ProxySupportURLConnection connection(request("/retry"));
  connection.SetUserName("alice", "s3cret-Pw");
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> body = connection.sendSynchronousRequest(request("/first"), &response, &error);
  ASSERT_TRUE(body) << (error ? error->description : "");
  EXPECT_EQ(*body, "");  // dropped even on the third attempt
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode, 503);
  EXPECT_EQ(server_.requestCount("/first"), 1u);
  EXPECT_EQ(server_.requestCount("/retry"), 2u);
  for (const auto& r : server_.requests()) EXPECT_FALSE(r.header("Proxy-Authorization"));
}

TEST_F(ProxySupportURLConnectionTest, WithCredentialsAStoredErrorWinsOverAnEarlierResponse) {
  server_.script("/first", {FixtureReply::withStatus(500, "x")});
  server_.script("/retry", {FixtureReply::failing(FixtureReply::Failure::CloseWithoutAnswer)});
  ProxySupportURLConnection connection(request("/retry"));
  connection.SetUserName("alice", "s3cret-Pw");  // no proxy is set: nobody asks for them
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  EXPECT_FALSE(connection.sendSynchronousRequest(request("/first"), &response, &error));
  EXPECT_FALSE(response);
  ASSERT_TRUE(error);
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(ProxySupportURLConnectionTest, AsynchronousSendUsesTheConfiguredProxyAndItsCredentials) {
  plomartest::TinyProxy proxy(authProxy());
  plomartest::writeProxySettingsFile(keys_.value("ProxySetting"), 2, proxy.address(), std::to_string(proxy.port()), 1,
                                     "alice", "s3cret-Pw");
  server_.script("/async", {FixtureReply::withStatus(200, "via proxy")});
  const AsyncResult r = sendAsync(request("/async"));
  ASSERT_TRUE(r.data) << (r.error ? r.error->description : "");
  EXPECT_EQ(*r.data, "via proxy");
  EXPECT_EQ(proxy.connectRequests(), 1u);  // the credentials went with the tunnel request
  const auto requests = server_.requests("/async");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests.front().header("Proxy-Authorization"));
  EXPECT_FALSE(traces_.anyContains("s3cret-Pw"));
}

TEST_F(ProxySupportURLConnectionTest, AsynchronousSendAnswersOnlyTheFirstChallenge) {
  plomartest::TinyProxy proxy(authProxy());
  plomartest::writeProxySettingsFile(keys_.value("ProxySetting"), 1, proxy.address(), std::to_string(proxy.port()), 1,
                                     "alice", "not-it");
  const AsyncResult r = sendAsync(request("/async"));
  EXPECT_FALSE(r.data);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(proxy.connectRequests(), 2u);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ProxySupportURLConnectionTest, AsynchronousSendWithoutProxyAuthenticationAddsNoCredentials) {
  plomartest::TinyProxy proxy({std::nullopt, {server_.port()}});
  plomartest::writeProxySettingsFile(keys_.value("ProxySetting"), 1, proxy.address(), std::to_string(proxy.port()), 0,
                                     "alice", "s3cret-Pw");
  const AsyncResult r = sendAsync(request("/async"));
  ASSERT_TRUE(r.response) << (r.error ? r.error->description : "");
  EXPECT_EQ(r.response->statusCode, 200);
  EXPECT_EQ(proxy.connectRequests(), 1u);  // the system's proxy: the same settings file
  const auto requests = server_.requests("/async");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests.front().header("Proxy-Authorization"));
}

class ProxySupportClientCertificateTest : public ProxySupportURLConnectionTest {
 protected:
  ProxySupportClientCertificateTest() : ProxySupportURLConnectionTest(options()) {}
  static FixtureHttpsServer::Options options() {
    FixtureHttpsServer::Options o;
    o.requireClientCertificate = true;
    return o;
  }
};

TEST_F(ProxySupportClientCertificateTest, ClientCertificateRequestsGetTheDefaultHandling) {
  User::sharedUser().SaveCertificateIdentityData(
      plomartest::scrambledHexIdentity(server_.authority().issueClientPKCS12("plomar client", "pp")), "pp");
  ProxySupportURLConnection connection;
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  EXPECT_FALSE(connection.sendSynchronousRequest(request("/x"), &response, &error));
  User::sharedUser().SaveCertificateIdentityData("", "");
  ASSERT_TRUE(error);  // no certificate was presented
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(traces_.countContaining(platform::TraceKind::AppInterface, "cancelled"), 0u);
}

}  // namespace
