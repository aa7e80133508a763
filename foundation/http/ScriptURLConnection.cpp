#include "foundation/http/ScriptURLConnection.h"

#include "foundation/http/URLChallengeResponder.h"
#include "foundation/http/URLTransfer.h"
#include "platform/Trace.h"

ScriptURLConnection::ScriptURLConnection(URLRequest request) : request_(std::move(request)) {}

ScriptURLConnection::ScriptURLConnection(URLRequest request, std::optional<URLRequest> retryRequest)
    : request_(std::move(request)), retryRequest_(std::move(retryRequest)) {
  if (retryRequest_) retryCount_ = 0;
}

ScriptURLConnection::~ScriptURLConnection() {
  stopLoading();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // deleted from its own delegate call: the thread is ending anyway
    } else {
      thread_.join();
    }
  }
}

void ScriptURLConnection::SetUserName(const std::string& userName, const std::string& password) {
  mUserName = userName;
  mPassword = password;
}

void ScriptURLConnection::setDelegate(ScriptURLConnectionDelegate* delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

void ScriptURLConnection::setOutPutFormat(const std::string& format) {
  std::lock_guard lock(mutex_);
  outputFormat_ = format;
}

std::string ScriptURLConnection::outputFormat() const {
  std::lock_guard lock(mutex_);
  return outputFormat_;
}

std::string ScriptURLConnection::data() const {
  std::lock_guard lock(mutex_);
  return data_;
}

std::optional<URLResponse> ScriptURLConnection::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

void ScriptURLConnection::appendData(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  data_.append(bytes);
  hasData_ = true;
}

void ScriptURLConnection::startLoading() {
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) return;  // already running here
    thread_.join();
  }
  cancelled_ = false;
  thread_ = std::thread([this] { run(); });
}

void ScriptURLConnection::stopLoading() {
  std::lock_guard delivery(*deliveryMutex_);  // a delegate call under way ends first
  cancelled_ = true;
}

void ScriptURLConnection::deliver(const std::function<void(ScriptURLConnectionDelegate&)>& call) {
  // A local reference: the delegate may delete this connection during the call.
  const std::shared_ptr<std::recursive_mutex> mutex = deliveryMutex_;
  std::lock_guard delivery(*mutex);
  if (cancelled_) return;
  ScriptURLConnectionDelegate* delegate = nullptr;
  {
    std::lock_guard lock(mutex_);
    delegate = delegate_;
  }
  if (delegate) call(*delegate);
}

void ScriptURLConnection::run() {
  URLChallengeResponder::Settings settings;
  settings.clientCertificateCancelledTrace =
      "Authentication challenge in Scripturlconnection cancelled for: { URL: " + URLTransfer::describeURL(request_.URL) +
      " }";
  settings.userName = mUserName;
  settings.password = mPassword;
  URLChallengeResponder responder(settings);
  responder.onResponse = [this](const URLResponse& r) {
    std::lock_guard lock(mutex_);
    response_ = r;
    hasData_ = true;
  };
  responder.onData = [this](std::string_view bytes) { appendData(bytes); };
  URLTransfer::Options options;
  options.proxyUserName = mUserName;
  options.proxyPassword = mPassword;
  options.cancel = &cancelled_;

  for (;;) {
    const URLRequest& current = retryCount_ == 2 && retryRequest_ ? *retryRequest_ : request_;
    {
      std::lock_guard lock(mutex_);
      data_.clear();  // each attempt starts with an empty body
      hasData_ = false;
    }
    const URLTransfer::Result result = URLTransfer::perform(current, options, responder);
    responder.clearTempKeychain();
    if (cancelled_) return;
    if (!result.completed) {
      const URLError failure = result.error.value_or(URLError{});
      platform::trace(platform::TraceKind::AppInterface, "\nConnection failed on retry error:" + failure.description + " \n",
                      true);
      if (retryCount_ <= 1) {
        ++retryCount_;
        continue;
      }
      deliver([&](ScriptURLConnectionDelegate& d) { d.connectionFailedWithError(failure, *this); });
      return;
    }
    std::optional<URLResponse> answered = response();
    if (answered && answered->statusCode == 200) {
      deliver([&](ScriptURLConnectionDelegate& d) { d.ConnectionDidReceivedData(data(), *this); });
      return;
    }
    if (retryCount_ <= 1) {
      {
        std::lock_guard lock(mutex_);
        if (hasData_ && response_) {
          data_.clear();
          response_.reset();
        }
      }
      ++retryCount_;
      continue;
    }
    deliver([&](ScriptURLConnectionDelegate& d) { d.ConnectionDidReceivedData(data(), *this); });
    return;
  }
}
