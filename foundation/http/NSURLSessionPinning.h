#pragma once
// The proxy gate's test request: a POST to "/" of the service's ping host (a deployment setting)
// that passes only when the server's chain verifies for the host and its top certificate (the
// anchor) is the pinned certificate of the service's own certificate authority, and the answer
// is 200. Through the proxy of the settings file, with its stored credentials when its
// authentication is on.

#include <string>

// Deployment settings read here: the ping host ("host" or "host:port") and the pinned
// certificate (the DER form in Base64, no line breaks).
inline constexpr const char* kDeploymentPingHostKey = "PingHost";
inline constexpr const char* kDeploymentPinnedRootCertificateKey = "PinnedRootCertificate";

class NSURLSessionPinning {
 public:
  NSURLSessionPinning() = default;

  // Stores the pinned certificate text of the deployment settings.
  void setRootCertificateData();
  void setRootCertificateData(std::string base64) { rootCertificateData_ = std::move(base64); }
  const std::string& rootCertificateData() const { return rootCertificateData_; }

  // Runs the test request and blocks until it ends; true on status 200.
  bool synchronousRequest();

 private:
  std::string rootCertificateData_;
};
