#pragma once
// How the request objects answer authentication challenges, shared by URLConnection,
// ProxySupportURLConnection, ScriptURLConnection and SynchronousWrapper:
//  - server trust: the standard verification decides;
//  - a client-certificate request: the client identity of User, whose temporary keychain is
//    kept until the transfer's next event; without an identity the cancel line is traced and the
//    challenge is cancelled (or, when the object leaves it to the default, no certificate is sent);
//  - a request for credentials: with a user name and password, a proxy's challenge that has
//    failed at most `maxProxyFailures` times before is answered; any other is cancelled (a
//    server's challenge with a trace line). Without credentials the default handling applies.
// The response and body events go to the owner's functions, after the keychain is released.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/http/URLTransfer.h"

class TemporaryKeychain;

class URLChallengeResponder : public URLTransferDelegate {
 public:
  struct Settings {
    bool answerClientCertificate = true;  // false: default handling (no certificate)
    std::string clientCertificateCancelledTrace;
    std::string userName;
    std::string password;
    int maxProxyFailures = 2;
  };

  explicit URLChallengeResponder(Settings settings) : settings_(std::move(settings)) {}

  ClientCertificateAnswer clientCertificateRequested() override;
  Answer credentialsRequested(bool proxy, int previousFailureCount) override;
  void didReceiveResponse(const URLResponse& response) override;
  void didReceiveData(std::string_view data) override;

  // Deletes the temporary keychain of the last client-certificate challenge, if one is kept.
  void clearTempKeychain();
  bool hasCredentials() const { return !settings_.userName.empty() && !settings_.password.empty(); }
  // The keychain handle and path of the last challenge (until cleared).
  std::shared_ptr<TemporaryKeychain> tempKeychainData() const;
  std::string keychainPath() const;

  std::function<void(const URLResponse&)> onResponse;
  std::function<void(std::string_view)> onData;
  // Called when a credentials challenge is cancelled.
  std::function<void(bool proxy, int previousFailureCount)> onCredentialsCancelled;

 private:
  Settings settings_;
  mutable std::mutex mutex_;
  std::shared_ptr<TemporaryKeychain> keychain_;
  std::string keychainPath_;
};
