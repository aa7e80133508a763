/*
 * Runs ScriptURLConnection against a local HTTPS fixture server and checks which delegate calls
 * come back and how many requests the server saw. A test scripts the server's replies, sets the
 * delegate, calls startLoading and then blocks on the delegate, because the result arrives as a
 * callback and not as a return value. The fixture points URLTransfer at the server's CA file for
 * the length of a test and undoes that afterwards.
 */
#include "foundation/http/ScriptURLConnection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/http/URLTransfer.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TraceCapture.h"

namespace {

using plomartest::FixtureHttpsServer;
using plomartest::FixtureReply;

// Stores what the connection reports, under a mutex, so that callbacks may come from a thread
// other than the test's. The tests read the public vectors directly, after waitForOneCall has
// returned or the connection is gone.
class RecordingDelegate : public ScriptURLConnectionDelegate {
 public:
  void ConnectionDidReceivedData(const std::string& data, ScriptURLConnection& connection) override {
    std::lock_guard lock(mutex_);
    received.push_back(data);
    // A 0 here means that data was delivered while the connection held no response.
    statuses.push_back(connection.response() ? connection.response()->statusCode : 0);
    json = connection.isOutPutInJSONFormat();
    changed_.notify_all();
  }
  void connectionFailedWithError(const URLError& error, ScriptURLConnection&) override {
    std::lock_guard lock(mutex_);
    errors.push_back(error);
    changed_.notify_all();
  }
  // The predicate looks at the stored calls, so a callback that came before the wait began is
  // still noticed. The wait has no time limit of its own and suits only tests in which a callback
  // must come.
  void waitForOneCall() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return received.size() + errors.size() > 0; });
  }
  std::size_t calls() {
    std::lock_guard lock(mutex_);
    return received.size() + errors.size();
  }

  std::vector<std::string> received;
  std::vector<long> statuses;
  std::vector<URLError> errors;
  bool json = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

class ScriptURLConnectionTest : public ::testing::Test {
 protected:
  // The members are built before this body runs, so the server already has its CA file. Both
  // settings are static on URLTransfer and would carry over into later tests, hence the resets in
  // the destructor.
  ScriptURLConnectionTest() {
    URLTransfer::setExtraCABundleFile(server_.caFile());
    URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));
  }
  ~ScriptURLConnectionTest() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
  }
  URLRequest request(const std::string& path) const { return URLRequest(server_.url(path)); }

  plomartest::TempKeyTable keys_;
  plomartest::TraceCapture traces_;
  FixtureHttpsServer server_;
  RecordingDelegate delegate_;
};

TEST_F(ScriptURLConnectionTest, ASuccessfulAnswerReachesTheDelegateWithItsBody) {
  server_.script("/s", {FixtureReply::withStatus(200, "{\"ok\":1}")});
  ScriptURLConnection connection(request("/s"));
  connection.setDelegate(&delegate_);
  connection.setOutPutFormat("JSONFORMAT");
  connection.startLoading();
  delegate_.waitForOneCall();
  ASSERT_EQ(delegate_.received.size(), 1u);
  EXPECT_EQ(delegate_.received.front(), "{\"ok\":1}");
  EXPECT_EQ(delegate_.statuses.front(), 200);
  EXPECT_TRUE(delegate_.json);
}

// With no retry request the first failure is final: one request, one trace line and one error.
TEST_F(ScriptURLConnectionTest, WithoutARetryRequestAFailureIsReportedAfterOneAttempt) {
  server_.setDefaultReply(FixtureReply::failing(FixtureReply::Failure::CloseWithoutAnswer));
  ScriptURLConnection connection(request("/s"));
  connection.setDelegate(&delegate_);
  connection.startLoading();
  delegate_.waitForOneCall();
  EXPECT_EQ(delegate_.errors.size(), 1u);
  EXPECT_TRUE(delegate_.received.empty());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(traces_.countContaining(platform::TraceKind::AppInterface, "\nConnection failed on retry error:"), 1u);
}

// The first request is sent twice and the retry request once, whereas URLConnection sends the
// first once and the retry request twice. A 500 on the final attempt still counts as received
// data, not as an error.
TEST_F(ScriptURLConnectionTest, TheThirdAttemptSendsTheRetryRequest) {
  server_.script("/s", {FixtureReply::withStatus(500, "s-1"), FixtureReply::withStatus(500, "s-2")});
  server_.script("/retry", {FixtureReply::withStatus(500, "retry body")});
  ScriptURLConnection connection(request("/s"), request("/retry"));
  connection.setDelegate(&delegate_);
  connection.startLoading();
  delegate_.waitForOneCall();
  EXPECT_EQ(server_.requestCount("/s"), 2u);
  EXPECT_EQ(server_.requestCount("/retry"), 1u);
  ASSERT_EQ(delegate_.received.size(), 1u);
  EXPECT_EQ(delegate_.received.front(), "retry body");  // the last attempt's body is kept
  EXPECT_EQ(delegate_.statuses.front(), 500);
}

TEST_F(ScriptURLConnectionTest, FailuresOnAllThreeAttemptsEndInOneFailureCall) {
  // The reply breaks off after part of its body, so each attempt fails although an answer had
  // begun.
  server_.setDefaultReply(FixtureReply::failing(FixtureReply::Failure::CloseMidBody, "partial body"));
  ScriptURLConnection connection(request("/s"), request("/retry"));
  connection.setDelegate(&delegate_);
  connection.startLoading();
  delegate_.waitForOneCall();
  EXPECT_EQ(server_.requestCount("/s"), 2u);
  EXPECT_EQ(server_.requestCount("/retry"), 1u);
  ASSERT_EQ(delegate_.errors.size(), 1u);
  EXPECT_EQ(delegate_.errors.front().code, kURLErrorNetworkConnectionLost);
}

TEST_F(ScriptURLConnectionTest, AfterStopLoadingTheDelegateIsNotCalled) {
  server_.setDefaultReply(FixtureReply::failing(FixtureReply::Failure::NeverAnswer));
  {
    // The inner scope destroys the connection before the count is checked; once its thread has
    // ended, no late callback can slip in after the check.
    ScriptURLConnection connection(request("/s"));
    connection.setDelegate(&delegate_);
    connection.startLoading();
    while (server_.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The server has seen the request by now and will not answer it, so the stop meets a transfer
    // that is under way.
    connection.stopLoading();
  }  // waits for its thread
  EXPECT_EQ(delegate_.calls(), 0u);
}

}  // namespace
