#pragma once
// A synchronous send that keeps the calling thread's event loop running while it waits: on the
// main loop's thread, the main loop's timers and blocks keep being served. ConnectRequest forwards
// the events of the transfer to the delegate, on the calling thread. There is no re-sending.

#include <optional>
#include <string>

#include "foundation/http/URLRequest.h"

class SynchronousWrapper;

class SynchronousWrapperDelegate {
 public:
  virtual ~SynchronousWrapperDelegate() = default;
  virtual void connectionDidReceiveResponse(SynchronousWrapper& /*connection*/, const URLResponse& /*response*/) {}
  virtual void connectionDidReceiveData(SynchronousWrapper& /*connection*/, const std::string& /*data*/) {}
  virtual void connectionDidFinishLoading(SynchronousWrapper& /*connection*/) {}
  virtual void connectionDidFailWithError(SynchronousWrapper& /*connection*/, const URLError& /*error*/) {}
};

// The error a cancelled credentials challenge ends the request with.
inline constexpr const char* kSynchronousWrapperAuthErrorDomain = "Auth error";
inline constexpr long kSynchronousWrapperAuthErrorCode = 1001;

class SynchronousWrapper {
 public:
  explicit SynchronousWrapper(SynchronousWrapperDelegate* delegate = nullptr) : delegate_(delegate) {}

  void SetUserName(const std::string& userName, const std::string& password);
  void setShouldHAndleServerTrust(bool) { shouldhandleServerTrust_ = true; }
  bool isCertificateRequired() const { return isCertificateRequired_; }
  void setIsCertificateRequired(bool required) { isCertificateRequired_ = required; }

  // The body (empty when nothing arrived); `error` receives the failure, or nothing.
  std::string sendSynchronousRequest(const URLRequest& request, std::optional<URLError>* error);
  // Sends the request with its events going to the delegate; `error` as above.
  void ConnectRequest(const URLRequest& request, std::optional<URLError>* error);

  const std::optional<URLError>& mError() const { return mError_; }
  bool isSynchrounousRequestIsInProgress() const { return isSynchrounousRequestIsInProgress_; }
  const std::string& outputData() const { return outputData_; }

 private:
  // Runs the transfer on a worker thread; its events run on the calling thread, which keeps its
  // event loop going until the transfer has ended.
  void run(const URLRequest& request, bool forwardToDelegate);

  std::optional<URLError> mError_;
  std::string mUserName;
  std::string mPassword;
  SynchronousWrapperDelegate* delegate_ = nullptr;
  bool isCertificateRequired_ = false;
  bool isSynchrounousRequestIsInProgress_ = false;
  std::string outputData_;
  bool shouldhandleServerTrust_ = false;
};
