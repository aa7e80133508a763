/*
 * Performs a request synchronously, collecting the response and body through responder callbacks
 * into member fields. A failed transfer or a status other than 200 leads to the stored retry
 * request being sent in place of the original, while the retry count and shouldRetry_ allow it.
 * The credentials set beforehand serve both authentication challenges and the proxy.
 */
#include "foundation/URLConnection.h"

#include "foundation/URLChallengeResponder.h"
#include "foundation/URLTransfer.h"
#include "platform/Trace.h"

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
  // Two copies are kept: responseValue_ is judged and may be reset between attempts, while
  // response_ stays for the caller.
  responder.onResponse = [this](const URLResponse& r) {
    responseValue_ = r;
    response_ = r;
  };
  responder.onData = [this](std::string_view data) { responseData_.append(data); };

  URLTransfer::Options options;
  options.proxyUserName = mUserName;
  options.proxyPassword = mPassword;

  connectionDidFinishLoading_ = false;
  error_.reset();
  const URLRequest* current = &request;
  for (;;) {
    responseData_.clear();  // each attempt starts with an empty body
    const URLTransfer::Result result = URLTransfer::perform(*current, options, responder);
    responder.clearTempKeychain();
    // Resends are allowed at counts 0 and 1, so starting from 0 there are at most three transfers:
    // the original and two retries. This method does not reset the count.
    const bool mayResend = retryCount_ <= 1 && shouldRetry_ && retryRequest_;
    if (!result.completed) {
      const URLError failure = result.error.value_or(URLError{});
      platform::trace(platform::TraceKind::AppInterface, "\nConnection failed on retry error:" + failure.description + " \n",
                      true);
      if (mayResend) {
        ++retryCount_;
        current = &*retryRequest_;
        continue;
      }
      error_ = failure;
      break;
    }
    if (responseValue_ && responseValue_->statusCode == 200) break;
    // At counts 0 and 1 the body of a non-200 reply is dropped, whether or not a resend follows.
    if (retryCount_ <= 1 && responseValue_) {
      responseData_.clear();
      responseValue_.reset();
    }
    if (mayResend) {
      ++retryCount_;
      current = &*retryRequest_;
      continue;
    }
    break;
  }
  connectionDidFinishLoading_ = true;

  // Once a response has arrived, the body is returned and the error reset whatever the status, so
  // callers must check the status themselves.
  if (response_) {
    if (response) *response = response_;
    if (error) error->reset();
    return responseData_;
  }
  if (response) response->reset();
  if (error) *error = error_;
  return std::nullopt;
}
