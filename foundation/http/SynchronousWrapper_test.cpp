/*
 * Checks SynchronousWrapper against a local HTTPS server: the returned body and error, the thread
 * and order of delegate events, the main loop's service during a wait, and a refused proxy login.
 * The calls block until the transfer has ended, so the tests can examine the results right after
 * them without any waiting of their own. The fixture installs the server's CA file and a 10-second
 * timeout in URLTransfer and removes both at the end.
 */
#include "foundation/http/SynchronousWrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/http/URLTransfer.h"
#include "platform/Dispatch.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TinyProxy.h"
#include "testing/TraceCapture.h"

namespace {

using plomartest::FixtureHttpsServer;
using plomartest::FixtureReply;

// Needs no lock, because the wrapper makes its delegate calls on the thread that called
// ConnectRequest. The thread ids are stored so that a test can prove this.
class EventDelegate : public SynchronousWrapperDelegate {
 public:
  void connectionDidReceiveResponse(SynchronousWrapper&, const URLResponse& response) override {
    events.push_back("response " + std::to_string(response.statusCode));
    threads.push_back(std::this_thread::get_id());
  }
  void connectionDidReceiveData(SynchronousWrapper&, const std::string& data) override {
    // Data is joined into one string and left out of `events`, since a body may arrive in any
    // number of pieces.
    body += data;
    threads.push_back(std::this_thread::get_id());
  }
  void connectionDidFinishLoading(SynchronousWrapper&) override {
    events.push_back("finished");
    threads.push_back(std::this_thread::get_id());
  }
  void connectionDidFailWithError(SynchronousWrapper&, const URLError& error) override {
    events.push_back("failed " + error.domain);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> events;
  std::vector<std::thread::id> threads;
  std::string body;
};

class SynchronousWrapperTest : public ::testing::Test {
 protected:
  SynchronousWrapperTest() {
    URLTransfer::setExtraCABundleFile(server_.caFile());
    URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));
  }
  ~SynchronousWrapperTest() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
  }
  URLRequest request(const std::string& path) const { return URLRequest(server_.url(path)); }

  plomartest::TempKeyTable keys_;
  plomartest::TraceCapture traces_;
  FixtureHttpsServer server_;
};

// One wrapper makes all three sends, success, failure, success, so a body or error left over from
// an earlier send would show up in the next.
TEST_F(SynchronousWrapperTest, SendsOneRequestAtATimeAndReportsEachOutcome) {
  server_.script("/a", {FixtureReply::withStatus(200, "first body")});
  server_.script("/b", {FixtureReply::failing(FixtureReply::Failure::CloseWithoutAnswer)});
  SynchronousWrapper wrapper;
  std::optional<URLError> error;
  EXPECT_EQ(wrapper.sendSynchronousRequest(request("/a"), &error), "first body");
  EXPECT_FALSE(error);
  EXPECT_FALSE(wrapper.isSynchrounousRequestIsInProgress());

  EXPECT_EQ(wrapper.sendSynchronousRequest(request("/b"), &error), "");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kURLErrorNetworkConnectionLost);
  EXPECT_EQ(server_.requestCount("/b"), 1u);  // no re-sending
  EXPECT_EQ(traces_.count(platform::TraceKind::AppInterface, "\nConnection failed on retry \n"), 1u);

  EXPECT_EQ(wrapper.sendSynchronousRequest(request("/a"), &error), "first body");
  EXPECT_FALSE(error);  // the earlier failure is not carried over
}

// A 404 is a completed transfer: the delegate gets the response and the finish, and no error is
// set.
TEST_F(SynchronousWrapperTest, ConnectRequestForwardsTheEventsOnTheCallingThread) {
  server_.script("/a", {FixtureReply::withStatus(404, "missing")});
  EventDelegate delegate;
  SynchronousWrapper wrapper(&delegate);
  std::optional<URLError> error;
  wrapper.ConnectRequest(request("/a"), &error);
  EXPECT_FALSE(error);
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"response 404", "finished"}));
  EXPECT_EQ(delegate.body, "missing");
  for (const auto& id : delegate.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// The sending block occupies the main queue until its send returns. The inner block was queued
// behind it, so it can run early only if the wrapper itself serves the loop while waiting; the 300
// ms delay leaves time for that.
TEST_F(SynchronousWrapperTest, OnTheMainLoopOtherBlocksKeepRunningWhileItWaits) {
  FixtureReply slow = FixtureReply::withStatus(200, "late");
  slow.delay = std::chrono::milliseconds(300);
  server_.script("/slow", {slow});
  std::atomic<bool> otherBlockRan{false};
  bool ranBeforeTheAnswer = false;
  std::string body;
  bool done = false;
  platform::mainQueue().async([&] {
    platform::mainQueue().async([&] { otherBlockRan = true; });
    SynchronousWrapper wrapper;
    std::optional<URLError> error;
    body = wrapper.sendSynchronousRequest(request("/slow"), &error);
    // Read while still inside the outer block, so true means that the inner block ran during the
    // send and not after it.
    ranBeforeTheAnswer = otherBlockRan;
    done = true;
  });
  while (!done) platform::runMainLoopFor(std::chrono::milliseconds(50));
  EXPECT_EQ(body, "late");
  EXPECT_TRUE(ranBeforeTheAnswer);
}

TEST_F(SynchronousWrapperTest, ACancelledProxyChallengeEndsWithTheAuthError) {
  plomartest::TinyProxy proxy({{{"alice", "s3cret-Pw"}}, {server_.port()}});
  // The settings file holds the password the proxy accepts, while the wrapper is given a wrong
  // one, so the refusal shows that the wrapper's credentials are the ones sent.
  plomartest::writeProxySettingsFile(keys_.value("ProxySetting"), 1, proxy.address(), std::to_string(proxy.port()), 1,
                                     "alice", "s3cret-Pw");
  EventDelegate delegate;
  SynchronousWrapper wrapper(&delegate);
  wrapper.SetUserName("alice", "wrong-Pw");
  std::optional<URLError> error;
  wrapper.ConnectRequest(request("/a"), &error);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, kSynchronousWrapperAuthErrorDomain);
  EXPECT_EQ(error->code, kSynchronousWrapperAuthErrorCode);
  EXPECT_TRUE(error->userInfo.count("challenge"));
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"failed Auth error"}));
  // The first CONNECT is challenged with 0 earlier failures, and the answers given at 0, 1 and 2
  // failures are each refused. At 3 the limit of 2 is passed and the challenge is cancelled: 1 + 3
  // = 4.
  EXPECT_EQ(proxy.connectRequests(), 4u);
  EXPECT_FALSE(traces_.anyContains("wrong-Pw"));
}

}  // namespace
