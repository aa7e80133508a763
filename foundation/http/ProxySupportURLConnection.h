#pragma once
// URLConnection's synchronous send for callers that may hand over proxy credentials, plus an
// asynchronous send that applies the configured proxy itself.
//  - Synchronous, without credentials: one plain request (no challenge handling of its own, so a
//    server asking for a client certificate gets none).
//  - Synchronous, with credentials: URLConnection's attempts, except that a non-200 answer's body
//    always goes, and a stored error wins over an earlier response.
//  - Asynchronous: with the proxy on (1 or 2) and its authentication on (1) in the proxy settings
//    file, the request goes through that proxy with its stored credentials, sent with the tunnel
//    request and once more on the proxy's first challenge; otherwise the system's proxy applies.
//    The handler is called once, on a thread of its own.

#include <functional>
#include <optional>
#include <string>

#include "foundation/http/URLRequest.h"

class ProxySupportURLConnection {
 public:
  using Handler = std::function<void(const std::optional<std::string>& data, const std::optional<URLResponse>& response,
                                     const std::optional<URLError>& error)>;

  explicit ProxySupportURLConnection(std::optional<URLRequest> retryRequest = std::nullopt);

  void setShouldRetry(bool shouldRetry) { shouldRetry_ = shouldRetry; }
  void SetUserName(const std::string& userName, const std::string& password);

  std::optional<std::string> sendSynchronousRequest(const URLRequest& request, std::optional<URLResponse>* response,
                                                    std::optional<URLError>* error);
  // Returns at once.
  static void sendAsynchronousRequest(URLRequest request, Handler handler);

  const std::optional<URLResponse>& responseValue() const { return responseValue_; }
  const std::optional<URLResponse>& response() const { return response_; }
  const std::string& responseData() const { return responseData_; }
  const std::optional<URLError>& error() const { return error_; }
  bool connectionDidFinishLoading() const { return connectionDidFinishLoading_; }
  int retryCount() const { return retryCount_; }
  const std::optional<URLRequest>& retryRequest() const { return retryRequest_; }

 private:
  int retryCount_ = 4;
  std::optional<URLRequest> retryRequest_;
  std::string mUserName;
  std::string mPassword;
  std::optional<URLResponse> responseValue_;
  bool shouldRetry_ = true;
  bool connectionDidFinishLoading_ = false;
  std::optional<URLResponse> response_;
  std::string responseData_;
  std::optional<URLError> error_;
};
