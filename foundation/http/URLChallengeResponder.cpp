/*
 * Answers a transfer's authentication challenges from fixed settings and passes response and body
 * events on to the owner's functions. A client-certificate challenge leaves a temporary keychain
 * behind, which the next event, or the owner's own call to clearTempKeychain, releases.
 */
#include "foundation/http/URLChallengeResponder.h"

#include "foundation/accounts/User.h"
#include "platform/Trace.h"

URLTransferDelegate::ClientCertificateAnswer URLChallengeResponder::clientCertificateRequested() {
  if (!settings_.answerClientCertificate) return {};
  ClientIdentityRecord record = User::sharedUser().getIdentityForCertificate();
  if (record.empty()) {
    platform::trace(platform::TraceKind::AppInterface, settings_.clientCertificateCancelledTrace, true);
    return {Answer::Cancel, nullptr};
  }
  {
    // The mutex guards just the two keychain fields; the lookup above runs outside it.
    std::lock_guard lock(mutex_);
    keychain_ = record.keychainRef;
    keychainPath_ = record.keychainPath;
  }
  return {Answer::UseCredential, record.data};
}

URLTransferDelegate::Answer URLChallengeResponder::credentialsRequested(bool proxy, int previousFailureCount) {
  if (!hasCredentials()) return Answer::DefaultHandling;
  // With the default limit of 2, a proxy challenge is answered at 0, 1 and 2 earlier failures and
  // cancelled at 3. A server challenge is cancelled the first time.
  if (previousFailureCount <= settings_.maxProxyFailures) {
    if (proxy) return Answer::UseCredential;
    platform::trace(platform::TraceKind::AppInterface, "Proxy credentials could not create solve this protection space",
                    true);
  }
  if (onCredentialsCancelled) onCredentialsCancelled(proxy, previousFailureCount);
  return Answer::Cancel;
}

void URLChallengeResponder::didReceiveResponse(const URLResponse& response) {
  clearTempKeychain();
  if (onResponse) onResponse(response);
}

void URLChallengeResponder::didReceiveData(std::string_view data) {
  clearTempKeychain();
  if (onData) onData(data);
}

void URLChallengeResponder::clearTempKeychain() {
  std::shared_ptr<TemporaryKeychain> keychain;
  std::string path;
  {
    std::lock_guard lock(mutex_);
    // A repeated call finds both fields empty and does nothing, so callers may clear at each event
    // and once more at the end.
    if (!keychain_ && keychainPath_.empty()) return;
    // Swapping under the lock hands the keychain to a single caller, and the deletion then runs
    // with the lock released.
    keychain.swap(keychain_);
    path.swap(keychainPath_);
  }
  User::sharedUser().clearTempKeychainData(keychain, path);
}

std::shared_ptr<TemporaryKeychain> URLChallengeResponder::tempKeychainData() const {
  std::lock_guard lock(mutex_);
  return keychain_;
}

std::string URLChallengeResponder::keychainPath() const {
  std::lock_guard lock(mutex_);
  return keychainPath_;
}
