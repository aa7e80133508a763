#include "foundation/http/URLConnection.h"

#include "foundation/http/URLAttempts.h"

URLConnection::URLConnection(std::optional<URLRequest> retryRequest) {
  if (retryRequest) {
    retryRequest_ = std::move(retryRequest);
    retryCount_ = 0;
  }
}

void URLConnection::SetUserName(const std::string& userName, const std::string& password) {
  mUserName = userName;
  mPassword = password;
}

std::optional<std::string> URLConnection::sendSynchronousRequest(const URLRequest& request,
                                                                 std::optional<URLResponse>* response,
                                                                 std::optional<URLError>* error) {
  URLChallengeResponder::Settings settings;
  settings.clientCertificateCancelledTrace = "Authentication challenge in urlconnection cancelled";
  settings.userName = mUserName;
  settings.password = mPassword;
  URLChallengeResponder responder(settings);
  responder.onResponse = [this](const URLResponse& r) {
    responseValue_ = r;
    response_ = r;
  };
  responder.onData = [this](std::string_view data) { responseData_.append(data); };

  URLTransfer::Options options;
  options.proxyUserName = mUserName;
  options.proxyPassword = mPassword;
  // The body is kept in memory: it has a size, and the request an end, even when the peer keeps
  // sending.
  options.maxBodyBytes = request.maxResponseBytes > 0 ? request.maxResponseBytes : kDefaultMaxResponseBytes;
  const double deadline = request.deadlineInterval > 0 ? request.deadlineInterval : request.timeoutInterval;
  if (deadline > 0) options.deadline = std::chrono::milliseconds(static_cast<long long>(deadline * 1000));

  connectionDidFinishLoading_ = false;
  error_.reset();
  response_.reset();
  responseValue_.reset();
  URLAttempts{retryCount_, shouldRetry_, retryRequest_, responseValue_, responseData_, error_, true}.run(request, options,
                                                                                                      responder);
  connectionDidFinishLoading_ = true;

  // A last attempt that failed after its headers came (a body cut short) is a failure: its status
  // and partial body must not reach the caller as an answer.
  if (response_ && !error_) {
    if (response) *response = response_;
    if (error) error->reset();
    return responseData_;
  }
  response_.reset();
  responseValue_.reset();
  responseData_.clear();
  if (response) response->reset();
  if (error) *error = error_;
  return std::nullopt;
}
