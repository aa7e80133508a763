/*
 * Sends the gate's test POST and reports whether a server with the pinned top certificate answered
 * 200. synchronousRequest builds the request from the deployment settings and the proxy options
 * from the proxy file, then URLTransfer::perform calls back into a PinningSession, which judges
 * servers, answers challenges and keeps the response. setRootCertificateData has to come first, as
 * an empty pin refuses every server.
 */
#include "foundation/http/NSURLSessionPinning.h"

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/http/DomainResponseHandler.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/accounts/User.h"
#include "foundation/http/urlEncode.h"
#include "platform/Trace.h"

namespace {

void pinTrace(const std::string& line) { platform::trace(platform::TraceKind::AppInterface, line, true); }

void methodTrace(const char* method) { pinTrace(std::string("NUBERO-SSL-PINNING :: Auth challenge method: ") + method); }

// Serves one transfer from the stack of synchronousRequest. It holds the keychain behind a client
// certificate until the transfer is over, then gives it back through clearKeychain.
class PinningSession : public URLTransferDelegate {
 public:
  PinningSession(std::string pin, bool hasProxyCredentials) : pin_(std::move(pin)), hasCredentials_(hasProxyCredentials) {}
  ~PinningSession() override { clearKeychain(); }

  bool serverTrust(bool verified, const std::string& topCertificateDER) override {
    methodTrace("NSURLAuthenticationMethodServerTrust");
    // The pin is compared as Base64 text, so a line break in the setting would make it differ.
    // Verification is needed as well, since the top certificate alone does not show that the rest
    // of the chain leads to it.
    return verified && !pin_.empty() && urlEncode::base64EncodeData(topCertificateDER) == pin_;
  }
  ClientCertificateAnswer clientCertificateRequested() override {
    methodTrace("NSURLAuthenticationMethodClientCertificate");
    ClientIdentityRecord record = User::sharedUser().getIdentityForCertificate();
    if (record.empty()) return {};
    keychain_ = record.keychainRef;
    keychainPath_ = record.keychainPath;
    return {Answer::UseCredential, record.data};
  }
  Answer credentialsRequested(bool proxy, int previousFailureCount) override {
    methodTrace("NSURLAuthenticationMethodHTTPBasic");
    // Failure counts 0, 1 and 2 get the stored credentials, so they are offered up to three times;
    // at 3 the challenge falls through to default handling.
    if (hasCredentials_ && previousFailureCount <= 2) {
      // The stored credentials belong to the proxy, so a challenge from the service itself is not
      // answered with them.
      if (proxy) {
        pinTrace("NUBERO-SSL-PINNING :: Proxy Challenge Succesful");
        return Answer::UseCredential;
      }
      pinTrace("NUBERO-SSL-PINNING :: Proxy credentials could not create");
      return Answer::DefaultHandling;
    }
    pinTrace("NUBERO-SSL-PINNING :: Default Handling");
    return Answer::DefaultHandling;
  }
  // A later response replaces an earlier one, so the status judged is that of the last response
  // delivered.
  void didReceiveResponse(const URLResponse& r) override { response = r; }

  void clearKeychain() {
    if (keychain_ || !keychainPath_.empty()) User::sharedUser().clearTempKeychainData(keychain_, keychainPath_);
    // Emptying both fields makes a second call harmless: synchronousRequest clears explicitly, and
    // the destructor then finds nothing to do unless an exception skipped that call.
    keychain_.reset();
    keychainPath_.clear();
  }

  std::optional<URLResponse> response;

 private:
  std::string pin_;
  bool hasCredentials_;
  std::shared_ptr<TemporaryKeychain> keychain_;
  std::string keychainPath_;
};

}  // namespace

void NSURLSessionPinning::setRootCertificateData() {
  rootCertificateData_ = DeploymentSettings::stringValue(kDeploymentPinnedRootCertificateKey).value_or("");
}

bool NSURLSessionPinning::synchronousRequest() {
  URLRequest request("https://" + DeploymentSettings::stringValue(kDeploymentPingHostKey).value_or("") + "/");
  request.HTTPMethod = "POST";
  request.cachePolicy = URLRequest::CachePolicy::ReloadIgnoringLocalCacheData;
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.setValue(HVUtility::getUserAgent(), "User-Agent");

  URLTransfer::Options options;
  const std::optional<platform::Value> settings = DomainResponseHandler::getProxySettings("ProxySetting");
  bool hasCredentials = false;
  if (settings) {
    const std::string user = (*settings)[kProxyUserNameKey].toString();
    const std::string password = NSStringHalvernExtension::decryptedString((*settings)[kProxyPasswordKey].toString());
    // Judged by the stored password text, not by the result of decrypting it; both the name and
    // the password must be present.
    hasCredentials = !user.empty() && !(*settings)[kProxyPasswordKey].toString().empty();
    options.proxyUserName = user;
    options.proxyPassword = password;
    const std::int64_t enabled = (*settings)[kProxyEnableKey].toInt();
    // Only with authentication on is the proxy named here and given credentials up front.
    // Otherwise just the name and password are passed along, ready for a challenge.
    if ((enabled == 1 || enabled == 2) && (*settings)[kProxyAuthEnableKey].toInt() == 1) {
      options.proxy =
          URLTransfer::hostPort((*settings)[kProxyAddressKey].toString(), (*settings)[kProxyPortKey].toString());
      options.proxyCredentialsUpFront = hasCredentials;  // to the proxy only, never to the origin
    }
  }

  PinningSession session(rootCertificateData_, hasCredentials);
  const URLTransfer::Result result = URLTransfer::perform(request, options, session);
  session.clearKeychain();
  // A response counts only if the transfer also completed; a refused handshake or a broken
  // transfer is reported as status 0.
  const long status = result.completed && session.response ? session.response->statusCode : 0;
  if (status == 200) {
    pinTrace("NUBERO-SSL-PINNING :: Successs with statuscode : " + std::to_string(status) + " ");
    return true;
  }
  pinTrace("NUBERO-SSL-PINNING :: Failed with statuscode : " + std::to_string(status) + " ");
  return false;
}
