#pragma once
// One HTTPS request sent asynchronously, reporting to a delegate, with re-sending: with a retry
// request the attempts are the request, the request again, then the retry request; without one,
// a single attempt. A 200 answer, or the last attempt's other answer, goes to
// ConnectionDidReceivedData with its body; a last failed attempt to connectionFailedWithError.
// The delegate is called on the connection's own thread; after stopLoading it is not called.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "foundation/http/URLRequest.h"

class ScriptURLConnection;

class ScriptURLConnectionDelegate {
 public:
  virtual ~ScriptURLConnectionDelegate() = default;
  virtual void ConnectionDidReceivedData(const std::string& /*data*/, ScriptURLConnection& /*connection*/) {}
  virtual void connectionFailedWithError(const URLError& /*error*/, ScriptURLConnection& /*connection*/) {}
};

class ScriptURLConnection {
 public:
  explicit ScriptURLConnection(URLRequest request);  // initWithRequest:
  ScriptURLConnection(URLRequest request, std::optional<URLRequest> retryRequest);
  // Stops a running attempt and waits for its thread (unless called from the delegate).
  ~ScriptURLConnection();
  ScriptURLConnection(const ScriptURLConnection&) = delete;
  ScriptURLConnection& operator=(const ScriptURLConnection&) = delete;

  void SetUserName(const std::string& userName, const std::string& password);
  void setShouldHAndleServerTrust(bool) { shouldhandleServerTrust_ = true; }
  void setDelegate(ScriptURLConnectionDelegate* delegate);  // not owned
  void setOutPutFormat(const std::string& format);
  std::string outputFormat() const;
  bool isOutPutInJSONFormat() const { return outputFormat() == "JSONFORMAT"; }

  // Starts the attempts and returns.
  void startLoading();
  // Cancels the running attempt; no delegate call follows.
  void stopLoading();

  const URLRequest& request() const { return request_; }
  const std::optional<URLRequest>& retryRequest() const { return retryRequest_; }
  // The body and response of the running or last attempt (read them in the delegate call or
  // after it).
  std::string data() const;
  std::optional<URLResponse> response() const;
  void appendData(std::string_view bytes);
  int retryCount() const { return retryCount_.load(); }

 private:
  void run();
  void deliver(const std::function<void(ScriptURLConnectionDelegate&)>& call);

  URLRequest request_;
  std::optional<URLRequest> retryRequest_;
  std::string mUserName;
  std::string mPassword;
  std::atomic<int> retryCount_{4};
  std::atomic<bool> shouldhandleServerTrust_{false};
  std::atomic<bool> cancelled_{false};

  std::shared_ptr<std::recursive_mutex> deliveryMutex_ = std::make_shared<std::recursive_mutex>();
  mutable std::mutex mutex_;
  ScriptURLConnectionDelegate* delegate_ = nullptr;
  std::string outputFormat_;
  std::string data_;
  bool hasData_ = false;
  std::optional<URLResponse> response_;
  std::thread thread_;
};
