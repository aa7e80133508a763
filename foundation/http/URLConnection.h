#pragma once
// One HTTPS request sent synchronously (the calling thread waits until it ends), with optional
// re-sending of a retry request. Statuses other than 200 are no errors: the caller reads the
// status. With a retry request and re-sending on, a request is tried at most three times (the
// request, then the retry request twice); otherwise once. A non-200 answer's body is dropped
// while the counter is at most 1, so only the third attempt's body reaches the caller.
// The temporary keychain of a client-certificate challenge lives until the transfer's next event.

#include <cstddef>
#include <optional>
#include <string>

#include "foundation/http/URLRequest.h"

class URLConnection {
 public:
  // The body read at most when the request names no limit of its own.
  static constexpr std::size_t kDefaultMaxResponseBytes = 4 * 1024 * 1024;

  // Without a retry request the counter starts at 4, which disables re-sending.
  explicit URLConnection(std::optional<URLRequest> retryRequest = std::nullopt);

  void setShouldRetry(bool shouldRetry) { shouldRetry_ = shouldRetry; }
  // The proxy credentials to answer proxy challenges with.
  void SetUserName(const std::string& userName, const std::string& password);
  // Server trust is always answered by the standard verification; kept for callers.
  void setShouldHAndleServerTrust(bool) { shouldhandleServerTrust_ = true; }

  // The body when a response was received to its end (`response` set); nothing, and `error`
  // set, when no response came or the last attempt's was cut short.
  std::optional<std::string> sendSynchronousRequest(const URLRequest& request, std::optional<URLResponse>* response,
                                                    std::optional<URLError>* error);

  const std::optional<URLResponse>& responseValue() const { return responseValue_; }
  const std::optional<URLResponse>& response() const { return response_; }
  const std::string& responseData() const { return responseData_; }
  const std::optional<URLError>& error() const { return error_; }
  bool connectionDidFinishLoading() const { return connectionDidFinishLoading_; }
  int retryCount() const { return retryCount_; }
  bool shouldRetry() const { return shouldRetry_; }
  bool shouldhandleServerTrust() const { return shouldhandleServerTrust_; }
  const std::optional<URLRequest>& retryRequest() const { return retryRequest_; }

 private:
  int retryCount_ = 4;
  std::optional<URLRequest> retryRequest_;
  std::string mUserName;
  std::string mPassword;
  std::optional<URLResponse> responseValue_;
  bool shouldRetry_ = true;
  bool shouldhandleServerTrust_ = false;
  bool connectionDidFinishLoading_ = false;
  std::optional<URLResponse> response_;
  std::string responseData_;
  std::optional<URLError> error_;
};
