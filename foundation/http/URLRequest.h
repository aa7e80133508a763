#pragma once
// The request, response and error records of the HTTPS request objects (URLConnection and its
// siblings). A request is built by the caller; a response is what the server answered; an error
// is a transfer that ended without an answer.

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace urlrecords {
inline bool sameHeaderName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace urlrecords

struct URLRequest {
  enum class CachePolicy { UseProtocolCachePolicy, ReloadIgnoringLocalCacheData };

  std::string HTTPMethod = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order set
  std::string HTTPBody;
  double timeoutInterval = 60;  // seconds without progress before the request fails
  // Bytes of the answer's body read at most: a longer body fails the request (0: the reader's
  // default; URLConnection keeps bodies in memory and reads at most 4 MiB).
  std::size_t maxResponseBytes = 0;
  // Seconds the whole request may take, a body that keeps coming included (0: URLConnection
  // takes `timeoutInterval` for it).
  double deadlineInterval = 0;
  CachePolicy cachePolicy = CachePolicy::UseProtocolCachePolicy;  // nothing is cached here anyway

  URLRequest() = default;
  explicit URLRequest(std::string url) : URL(std::move(url)) {}

  // Replaces a header of the same name (names compare without case).
  void setValue(const std::string& value, const std::string& field) {
    for (auto& [name, v] : headers) {
      if (urlrecords::sameHeaderName(name, field)) {
        v = value;
        return;
      }
    }
    headers.emplace_back(field, value);
  }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const {
    for (const auto& [name, v] : headers) {
      if (urlrecords::sameHeaderName(name, field)) return v;
    }
    return std::nullopt;
  }
};

struct URLResponse {
  long statusCode = 0;
  std::string URL;  // the URL that answered (after redirects)
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const {
    for (const auto& [name, v] : headers) {
      if (urlrecords::sameHeaderName(name, field)) return v;
    }
    return std::nullopt;
  }
};

inline constexpr const char* kURLErrorDomain = "URLErrorDomain";
// Codes of kURLErrorDomain.
inline constexpr long kURLErrorUnknown = -1;
inline constexpr long kURLErrorCancelled = -999;
inline constexpr long kURLErrorBadURL = -1000;
inline constexpr long kURLErrorTimedOut = -1001;
inline constexpr long kURLErrorCannotFindHost = -1003;
inline constexpr long kURLErrorCannotConnectToHost = -1004;
inline constexpr long kURLErrorNetworkConnectionLost = -1005;
inline constexpr long kURLErrorDataLengthExceedsMaximum = -1103;
inline constexpr long kURLErrorUserCancelledAuthentication = -1012;
inline constexpr long kURLErrorSecureConnectionFailed = -1200;
inline constexpr long kURLErrorServerCertificateUntrusted = -1202;

struct URLError {
  std::string domain = kURLErrorDomain;
  long code = kURLErrorUnknown;
  std::string description;                       // never holds a password
  std::map<std::string, std::string> userInfo;  // e.g. "challenge" for the wrapper's "Auth error"
};
