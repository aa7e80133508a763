#include "foundation/http/ProxySupportURLConnection.h"

#include <thread>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLAttempts.h"
#include "foundation/http/URLChallengeResponder.h"
#include "foundation/http/URLTransfer.h"

namespace {

// The plain platform request: default challenge handling, the system's proxy.
class PlainRequest : public URLTransferDelegate {
 public:
  void didReceiveResponse(const URLResponse& r) override { response = r; }
  void didReceiveData(std::string_view data) override { body.append(data); }
  std::optional<URLResponse> response;
  std::string body;
};

// The session of the asynchronous send with the configured proxy: its first challenge is
// answered with the stored credentials, every other gets the default handling.
class ConfiguredProxyRequest : public PlainRequest {
 public:
  explicit ConfiguredProxyRequest(bool answerFirst) : answerFirst_(answerFirst) {}
  Answer credentialsRequested(bool proxy, int previousFailureCount) override {
    return proxy && answerFirst_ && previousFailureCount == 0 ? Answer::UseCredential : Answer::DefaultHandling;
  }

 private:
  bool answerFirst_;
};

}  // namespace

ProxySupportURLConnection::ProxySupportURLConnection(std::optional<URLRequest> retryRequest) {
  if (retryRequest) {
    retryRequest_ = std::move(retryRequest);
    retryCount_ = 0;
  }
}

void ProxySupportURLConnection::SetUserName(const std::string& userName, const std::string& password) {
  mUserName = userName;
  mPassword = password;
}

std::optional<std::string> ProxySupportURLConnection::sendSynchronousRequest(const URLRequest& request,
                                                                             std::optional<URLResponse>* response,
                                                                             std::optional<URLError>* error) {
  connectionDidFinishLoading_ = false;
  error_.reset();
  responseData_.clear();

  if (mUserName.empty() && mPassword.empty()) {
    PlainRequest plain;
    const URLTransfer::Result result = URLTransfer::perform(request, URLTransfer::Options{}, plain);
    connectionDidFinishLoading_ = true;
    if (result.completed && plain.response) {
      response_ = responseValue_ = plain.response;
      responseData_ = plain.body;
      if (response) *response = response_;
      if (error) error->reset();
      return responseData_;
    }
    error_ = result.error.value_or(URLError{});
    if (response) response->reset();
    if (error) *error = error_;
    return std::nullopt;
  }

  URLChallengeResponder::Settings settings;
  settings.answerClientCertificate = false;  // left to the default handling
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

  URLAttempts{retryCount_, shouldRetry_, retryRequest_, responseValue_, responseData_, error_, false}.run(request, options,
                                                                                                       responder);
  connectionDidFinishLoading_ = true;

  if (error_) {
    if (response) response->reset();
    if (error) *error = error_;
    return std::nullopt;
  }
  if (response) *response = response_;
  if (error) error->reset();
  return responseData_;
}

void ProxySupportURLConnection::sendAsynchronousRequest(URLRequest request, Handler handler) {
  std::thread([request = std::move(request), handler = std::move(handler)] {
    URLTransfer::Options options;
    std::unique_ptr<PlainRequest> delegate;
    const std::optional<platform::Value> settings = DomainResponseHandler::getProxySettings("ProxySetting");
    const std::int64_t enabled = settings ? (*settings)["ProxyEnable"].toInt() : 0;
    if (settings && settings->size() > 0 && (enabled == 1 || enabled == 2) &&
        (*settings)["ProxyAuthEnable"].toInt() == 1) {
      options.proxy = URLTransfer::hostPort((*settings)["ProxyAddress"].toString(), (*settings)["ProxyPort"].toString());
      options.proxyUserName = (*settings)["ProxyUserName"].toString();
      options.proxyPassword = NSStringHalvernExtension::decryptedString((*settings)["ProxyPassword"].toString());
      options.proxyCredentialsUpFront = true;  // to the proxy only, never as a header of the request
      delegate = std::make_unique<ConfiguredProxyRequest>(!(*settings)["ProxyPassword"].toString().empty());
    } else {
      delegate = std::make_unique<PlainRequest>();
    }
    const URLTransfer::Result result = URLTransfer::perform(request, options, *delegate);
    if (result.completed && delegate->response) {
      handler(delegate->body, delegate->response, std::nullopt);
    } else {
      handler(std::nullopt, delegate->response, result.error.value_or(URLError{}));
    }
  }).detach();
}
