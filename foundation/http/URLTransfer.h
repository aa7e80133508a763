#pragma once
// One HTTPS transfer over libcurl, with the authentication challenges of the request objects
// (URLConnection and its siblings) handed to a delegate:
//  - server trust: the chain is always verified (system store plus the optional extra CA bundle);
//    the delegate sees the outcome and the DER bytes of the chain's top certificate and may still
//    refuse it (pinning);
//  - a server's request for a client certificate: the delegate gives an identity, cancels, or
//    leaves it to the default (no certificate);
//  - a proxy's request for credentials (its answer 407, or 401, to the tunnel request) and a
//    server's 401 with "WWW-Authenticate": the delegate answers with the credentials, cancels, or
//    leaves it to the default. Proxy credentials travel in the tunnel request only, so the origin
//    never sees them.
// The transfer runs on the calling thread and returns when it has ended.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http/ClientIdentity.h"
#include "foundation/http/URLRequest.h"

class URLTransferDelegate {
 public:
  enum class Answer { UseCredential, Cancel, DefaultHandling };
  struct ClientCertificateAnswer {
    Answer answer = Answer::DefaultHandling;
    std::shared_ptr<const ClientIdentity> identity;  // for UseCredential
  };

  virtual ~URLTransferDelegate() = default;
  // `verified`: the chain verified with the standard policy; `topCertificateDER` is then the DER
  // form of the chain's last certificate (the anchor). False refuses the server.
  virtual bool serverTrust(bool verified, const std::string& /*topCertificateDER*/) { return verified; }
  virtual ClientCertificateAnswer clientCertificateRequested() { return {}; }
  // `proxy`: the proxy asks; otherwise the server does. `previousFailureCount`: how often this
  // challenge was answered with the credentials before.
  virtual Answer credentialsRequested(bool /*proxy*/, int /*previousFailureCount*/) {
    return Answer::DefaultHandling;
  }
  virtual void didReceiveResponse(const URLResponse&) {}
  virtual void didReceiveData(std::string_view) {}
};

class URLTransfer {
 public:
  struct Options {
    // No value: the system's proxy (the proxy settings file). "": no proxy. Else "host:port".
    std::optional<std::string> proxy;
    std::string proxyUserName;
    std::string proxyPassword;
    // The credentials go with the first tunnel request, before any challenge.
    bool proxyCredentialsUpFront = false;
    const std::atomic<bool>* cancel = nullptr;  // set: the transfer ends with kURLErrorCancelled
    // A body longer than this ends the transfer with kURLErrorDataLengthExceedsMaximum (0: no limit).
    std::size_t maxBodyBytes = 0;
    // The whole of one attempt, however steadily data comes, ends with kURLErrorTimedOut after
    // this (0: only the request's time-out without progress).
    std::chrono::milliseconds deadline{0};
  };
  struct Result {
    bool completed = false;  // a response was received to the end
    std::optional<URLError> error;
  };

  static Result perform(const URLRequest& request, const Options& options, URLTransferDelegate& delegate);

  // The system's proxy: "host:port" from the proxy settings file (key "ProxySetting") when its
  // "ProxyEnable" is 1 or 2 and it names an address; none otherwise.
  static std::optional<std::string> systemProxy();
  static std::string hostPort(const std::string& address, const std::string& port);

  // Certificates trusted besides the system store: a PEM bundle file. No value: the deployment
  // setting "ExtraCABundleFile" (normally empty).
  static void setExtraCABundleFile(std::optional<std::string> path);
  static std::string extraCABundleFile();

  // Replaces every time-out (the request's, or the default of 60 s) so that tests of servers
  // that never answer end quickly. No value: the real time-outs.
  static void setTimeoutOverrideForTesting(std::optional<std::chrono::milliseconds> timeout);

  // "scheme://host/path" of a URL: no user information, query or fragment (for trace lines).
  static std::string describeURL(const std::string& url);
};

inline constexpr const char* kDeploymentExtraCABundleFileKey = "ExtraCABundleFile";
