#include "foundation/http/URLTransfer.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <type_traits>
#include <vector>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex gSettingsMutex;
std::optional<std::string> gExtraCABundle;
std::optional<std::chrono::milliseconds> gTimeoutOverride;

// The transfer library, loaded when the first transfer starts rather than with the program: a
// process that never transfers (the idle tray monitor) does not carry it and the TLS stacks it
// pulls in. Null when it cannot be loaded.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

constexpr const char* kCurlLibraryName = "libcurl.so.4";

const CurlLibrary* loadCurl() {
  void* handle = ::dlopen(kCurlLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  static CurlLibrary lib;
  bool complete = true;
  auto take = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
    if (!fn) complete = false;
  };
  take(lib.global_init, "curl_global_init");
  take(lib.easy_init, "curl_easy_init");
  take(lib.easy_setopt, "curl_easy_setopt");
  take(lib.easy_getinfo, "curl_easy_getinfo");
  take(lib.easy_cleanup, "curl_easy_cleanup");
  take(lib.multi_init, "curl_multi_init");
  take(lib.multi_add_handle, "curl_multi_add_handle");
  take(lib.multi_perform, "curl_multi_perform");
  take(lib.multi_poll, "curl_multi_poll");
  take(lib.multi_info_read, "curl_multi_info_read");
  take(lib.multi_remove_handle, "curl_multi_remove_handle");
  take(lib.multi_cleanup, "curl_multi_cleanup");
  take(lib.slist_append, "curl_slist_append");
  take(lib.slist_free_all, "curl_slist_free_all");
  // Kept loaded for the process's life: its handles and callbacks may be in use on any thread.
  if (!complete || lib.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
  return &lib;
}

// The loaded library, loading it on the first call.
const CurlLibrary* curl() {
  static const CurlLibrary* const lib = loadCurl();
  return lib;
}

int sslContextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::chrono::milliseconds timeoutFor(const URLRequest& request) {
  {
    std::lock_guard lock(gSettingsMutex);
    if (gTimeoutOverride) return *gTimeoutOverride;
  }
  const double seconds = request.timeoutInterval > 0 ? request.timeoutInterval : 60.0;
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

bool isStatusLine(std::string_view line) { return line.substr(0, 5) == "HTTP/"; }

long statusOf(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

URLError makeError(long code, std::string text, const char* detail = nullptr) {
  URLError e;
  e.code = code;
  e.description = std::move(text);
  if (detail && *detail) e.description += std::string(" (") + detail + ")";
  return e;
}

URLError errorForCode(CURLcode rc, const char* detail) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return makeError(kURLErrorTimedOut, "The request timed out.", detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return makeError(kURLErrorCannotFindHost, "A server with the specified hostname could not be found.", detail);
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return makeError(kURLErrorCannotConnectToHost, "Could not connect to the server.", detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return makeError(kURLErrorServerCertificateUntrusted, "The certificate for this server is invalid.", detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return makeError(kURLErrorSecureConnectionFailed,
                       "An SSL error has occurred and a secure connection to the server cannot be made.", detail);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return makeError(kURLErrorNetworkConnectionLost, "The network connection was lost.", detail);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return makeError(kURLErrorBadURL, "unsupported URL", detail);
    default:
      return makeError(kURLErrorUnknown, "The operation couldn't be completed.", detail);
  }
}

void addExtraCertificates(X509_STORE* store) {
  const std::string path = URLTransfer::extraCABundleFile();
  if (path.empty() || !store) return;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) return;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);  // a duplicate is harmless
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
}

// One run of curl: the state its callbacks share.
struct Attempt {
  URLTransferDelegate& delegate;
  Clock::time_point lastActivity = Clock::now();
  URLResponse pending;
  bool inHeaders = false;
  bool ignoringBody = false;  // the body of a redirect that is followed
  bool responded = false;
  bool trustDecided = false;
  bool trustAccepted = false;
  bool trustRefusedByDelegate = false;
  bool clientCertificateCancelled = false;
  bool serverAuthCancelled = false;
  curl_off_t lastUp = 0;
  curl_off_t lastDown = 0;
  std::size_t maxBody = 0;   // 0: no limit
  std::size_t bodyBytes = 0;
  bool tooLarge = false;
  std::shared_ptr<const ClientIdentity> identity;  // kept alive while curl may use it
  CURL* easy = nullptr;

  explicit Attempt(URLTransferDelegate& d) : delegate(d) {}
  void touch() { lastActivity = Clock::now(); }
};

Attempt* attemptOf(SSL* ssl) {
  if (!ssl) return nullptr;
  return static_cast<Attempt*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), sslContextIndex()));
}

int verifyCallback(int ok, X509_STORE_CTX* store) {
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Attempt* a = attemptOf(ssl);
  if (!a) return ok;
  if (!ok) {
    if (!a->trustDecided) {
      a->trustDecided = true;
      a->trustAccepted = false;
      a->delegate.serverTrust(false, std::string());
    }
    return 0;
  }
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  if (!a->trustDecided) {
    a->trustDecided = true;
    std::string der;
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
    const int count = chain ? sk_X509_num(chain) : 0;
    if (count > 0) {
      unsigned char* bytes = nullptr;
      const int length = i2d_X509(sk_X509_value(chain, count - 1), &bytes);
      if (length > 0) der.assign(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
      OPENSSL_free(bytes);
    }
    a->trustAccepted = !der.empty() && a->delegate.serverTrust(true, der);
    a->trustRefusedByDelegate = !a->trustAccepted;
  }
  if (!a->trustAccepted) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

int clientCertificateCallback(SSL* ssl, X509** cert, EVP_PKEY** key) {
  Attempt* a = attemptOf(ssl);
  if (!a) return 0;
  if (a->clientCertificateCancelled) return -1;  // asked again after a cancel
  URLTransferDelegate::ClientCertificateAnswer answer = a->delegate.clientCertificateRequested();
  if (answer.answer == URLTransferDelegate::Answer::UseCredential && answer.identity &&
      answer.identity->certificate() && answer.identity->privateKey()) {
    a->identity = answer.identity;
    X509_up_ref(answer.identity->certificate());
    EVP_PKEY_up_ref(answer.identity->privateKey());
    *cert = answer.identity->certificate();
    *key = answer.identity->privateKey();
    return 1;
  }
  if (answer.answer == URLTransferDelegate::Answer::Cancel) {
    a->clientCertificateCancelled = true;
    return -1;  // stops the handshake
  }
  return 0;  // go on without a certificate
}

CURLcode sslContextFunction(CURL*, void* context, void* user) {
  SSL_CTX* ctx = static_cast<SSL_CTX*>(context);
  // A new TLS connection (a redirect may lead to another server): its chain is judged afresh.
  static_cast<Attempt*>(user)->trustDecided = false;
  SSL_CTX_set_ex_data(ctx, sslContextIndex(), user);
  addExtraCertificates(SSL_CTX_get_cert_store(ctx));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verifyCallback);
  SSL_CTX_set_client_cert_cb(ctx, clientCertificateCallback);
  return CURLE_OK;
}

std::string trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return std::string(line);
}

size_t headerFunction(char* data, size_t size, size_t count, void* user) {
  Attempt* a = static_cast<Attempt*>(user);
  const size_t length = size * count;
  a->touch();
  const std::string line = trimLineEnd(std::string_view(data, length));
  if (isStatusLine(line)) {
    a->pending = URLResponse{};
    a->pending.statusCode = statusOf(line);
    a->inHeaders = true;
    a->ignoringBody = false;
    return length;
  }
  if (!a->inHeaders) return length;
  if (!line.empty()) {
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      a->pending.headers.emplace_back(platform::text::trim(line.substr(0, colon)),
                                      platform::text::trim(line.substr(colon + 1)));
    }
    return length;
  }
  // End of one header block.
  a->inHeaders = false;
  const long status = a->pending.statusCode;
  if (status < 200) return length;  // an interim answer
  if (isFollowedRedirect(status) && a->pending.valueForHTTPHeaderField("Location")) {
    a->ignoringBody = true;  // curl follows it
    return length;
  }
  if (status == 401 && a->pending.valueForHTTPHeaderField("WWW-Authenticate")) {
    if (a->delegate.credentialsRequested(false, 0) == URLTransferDelegate::Answer::Cancel) {
      a->serverAuthCancelled = true;
      return 0;  // ends the transfer
    }
  }
  char* effective = nullptr;
  // Only a running transfer calls back: the library is loaded.
  const CurlLibrary& lib = *curl();
  if (lib.easy_getinfo(a->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    a->pending.URL = effective;
  }
  a->responded = true;
  a->delegate.didReceiveResponse(a->pending);
  return length;
}

size_t writeFunction(char* data, size_t size, size_t count, void* user) {
  Attempt* a = static_cast<Attempt*>(user);
  const size_t length = size * count;
  a->touch();
  if (!a->ignoringBody && length > 0) {
    if (a->maxBody > 0 && a->bodyBytes + length > a->maxBody) {
      a->tooLarge = true;
      return 0;  // ends the transfer: the peer is not read further
    }
    a->bodyBytes += length;
    a->delegate.didReceiveData(std::string_view(data, length));
  }
  return length;
}

int progressFunction(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  Attempt* a = static_cast<Attempt*>(user);
  if (down != a->lastDown || up != a->lastUp) {
    a->lastDown = down;
    a->lastUp = up;
    a->touch();
  }
  return 0;
}

struct Outcome {
  CURLcode code = CURLE_OK;
  bool cancelled = false;
  bool timedOut = false;
  long connectCode = 0;
  std::string detail;
};

Outcome runOnce(const URLRequest& request, const std::string& proxy, const std::string* user,
                const std::string* password, const std::atomic<bool>* cancel, std::chrono::milliseconds deadline,
                Attempt& attempt) {
  Outcome out;
  const CurlLibrary* loaded = curl();
  if (!loaded) {
    out.code = CURLE_FAILED_INIT;
    out.detail = std::string("the transfer library ") + kCurlLibraryName + " cannot be loaded";
    return out;
  }
  const CurlLibrary& lib = *loaded;
  CURL* easy = lib.easy_init();
  CURLM* multi = lib.multi_init();
  if (!easy || !multi) {
    if (easy) lib.easy_cleanup(easy);
    if (multi) lib.multi_cleanup(multi);
    out.code = CURLE_FAILED_INIT;
    return out;
  }
  attempt.easy = easy;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  const std::chrono::milliseconds timeout = timeoutFor(request);

  lib.easy_setopt(easy, CURLOPT_URL, request.URL.c_str());
  lib.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  lib.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  lib.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  lib.easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
  lib.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  lib.easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  lib.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  lib.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  lib.easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, sslContextFunction);
  lib.easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &attempt);
  lib.easy_setopt(easy, CURLOPT_HEADERFUNCTION, headerFunction);
  lib.easy_setopt(easy, CURLOPT_HEADERDATA, &attempt);
  lib.easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeFunction);
  lib.easy_setopt(easy, CURLOPT_WRITEDATA, &attempt);
  lib.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progressFunction);
  lib.easy_setopt(easy, CURLOPT_XFERINFODATA, &attempt);
  lib.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

  // The proxy comes from our settings only, never from the environment.
  const std::string proxyURL = proxy.empty() ? std::string() : "http://" + proxy;
  lib.easy_setopt(easy, CURLOPT_PROXY, proxyURL.c_str());
  lib.easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (!proxy.empty()) {
    lib.easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);  // credentials stay in the tunnel request
    lib.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (user && password) {
      lib.easy_setopt(easy, CURLOPT_PROXYUSERNAME, user->c_str());
      lib.easy_setopt(easy, CURLOPT_PROXYPASSWORD, password->c_str());
      lib.easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
  }

  const std::string& method = request.HTTPMethod.empty() ? std::string("GET") : request.HTTPMethod;
  if (method == "POST") {
    lib.easy_setopt(easy, CURLOPT_POST, 1L);
    lib.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.HTTPBody.size()));
    lib.easy_setopt(easy, CURLOPT_POSTFIELDS, request.HTTPBody.data());
  } else if (method == "HEAD") {
    lib.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    lib.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!request.HTTPBody.empty()) {
      lib.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.HTTPBody.size()));
      lib.easy_setopt(easy, CURLOPT_POSTFIELDS, request.HTTPBody.data());
    }
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = lib.slist_append(headers, line.c_str());
  }
  if (!request.valueForHTTPHeaderField("User-Agent")) {
    headers = lib.slist_append(headers, ("User-Agent: " + HVUtility::getUserAgent()).c_str());
  }
  headers = lib.slist_append(headers, "Expect:");
  lib.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  lib.multi_add_handle(multi, easy);
  attempt.touch();
  const Clock::time_point started = Clock::now();
  bool finished = false;
  for (;;) {
    int running = 0;
    if (lib.multi_perform(multi, &running) != CURLM_OK) break;
    if (running == 0) {
      finished = true;
      break;
    }
    if (cancel && cancel->load()) {
      out.cancelled = true;
      break;
    }
    if (attempt.clientCertificateCancelled) break;  // the challenge ended the transfer
    if (Clock::now() - attempt.lastActivity > timeout ||
        (deadline.count() > 0 && Clock::now() - started > deadline)) {
      out.timedOut = true;
      break;
    }
    lib.multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  if (finished) {
    int left = 0;
    while (CURLMsg* message = lib.multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) out.code = message->data.result;
    }
  } else if (!out.cancelled && !out.timedOut && !attempt.clientCertificateCancelled) {
    out.code = CURLE_FAILED_INIT;
  }
  lib.easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &out.connectCode);
  out.detail = errorBuffer;
  lib.multi_remove_handle(multi, easy);
  lib.easy_cleanup(easy);
  lib.multi_cleanup(multi);
  lib.slist_free_all(headers);
  attempt.easy = nullptr;
  return out;
}

}  // namespace

URLTransfer::Result URLTransfer::perform(const URLRequest& request, const Options& options,
                                         URLTransferDelegate& delegate) {
  Result result;
  const std::string proxy = options.proxy ? *options.proxy : systemProxy().value_or("");
  int answered = 0;
  for (;;) {
    const bool withCredentials = !proxy.empty() && (options.proxyCredentialsUpFront || answered > 0);
    Attempt attempt(delegate);
    attempt.maxBody = options.maxBodyBytes;
    const Outcome out = runOnce(request, proxy, withCredentials ? &options.proxyUserName : nullptr,
                                withCredentials ? &options.proxyPassword : nullptr, options.cancel, options.deadline,
                                attempt);
    if (attempt.tooLarge) {
      result.error = makeError(kURLErrorDataLengthExceedsMaximum, "The answer is larger than allowed.");
      return result;
    }
    if (out.cancelled) {
      result.error = makeError(kURLErrorCancelled, "cancelled");
      return result;
    }
    if (out.timedOut) {
      result.error = makeError(kURLErrorTimedOut, "The request timed out.");
      return result;
    }
    if (!proxy.empty() && !attempt.responded && (out.connectCode == 407 || out.connectCode == 401)) {
      const URLTransferDelegate::Answer answer = delegate.credentialsRequested(true, answered);
      if (answer == URLTransferDelegate::Answer::UseCredential && answered < 16) {
        ++answered;
        continue;
      }
      if (answer == URLTransferDelegate::Answer::Cancel) {
        result.error = makeError(kURLErrorUserCancelledAuthentication, "The proxy authentication was cancelled.");
      } else {
        result.error = makeError(kURLErrorCannotConnectToHost,
                                 "The proxy refused the connection (HTTP " + std::to_string(out.connectCode) + ").");
      }
      return result;
    }
    if (attempt.clientCertificateCancelled || attempt.serverAuthCancelled) {
      result.error = makeError(kURLErrorUserCancelledAuthentication, "The authentication challenge was cancelled.");
      return result;
    }
    if (attempt.trustRefusedByDelegate) {
      result.error = makeError(kURLErrorCancelled, "The server's certificate was refused.");
      return result;
    }
    if (out.code == CURLE_OK && attempt.responded) {
      result.completed = true;
      return result;
    }
    result.error = out.code == CURLE_OK ? makeError(kURLErrorNetworkConnectionLost, "The network connection was lost.")
                                        : errorForCode(out.code, out.detail.c_str());
    return result;
  }
}

std::string URLTransfer::hostPort(const std::string& address, const std::string& port) {
  std::string host = address;
  if (host.find(':') != std::string::npos && (host.empty() || host.front() != '[')) host = "[" + host + "]";
  return port.empty() ? host : host + ":" + port;
}

std::optional<std::string> URLTransfer::systemProxy() {
  std::optional<platform::Value> settings =
      platform::plist::readFile(platform::text::standardizePath(HVLocalizedString("ProxySetting")));
  if (!settings || !settings->isDictionary()) return std::nullopt;
  const std::int64_t enabled = (*settings)["ProxyEnable"].toInt();
  if (enabled != 1 && enabled != 2) return std::nullopt;
  const std::string address = (*settings)["ProxyAddress"].toString();
  if (address.empty()) return std::nullopt;
  return hostPort(address, (*settings)["ProxyPort"].toString());
}

void URLTransfer::setExtraCABundleFile(std::optional<std::string> path) {
  std::lock_guard lock(gSettingsMutex);
  gExtraCABundle = std::move(path);
}

std::string URLTransfer::extraCABundleFile() {
  {
    std::lock_guard lock(gSettingsMutex);
    if (gExtraCABundle) return *gExtraCABundle;
  }
  return DeploymentSettings::stringValue(kDeploymentExtraCABundleFileKey).value_or("");
}

void URLTransfer::setTimeoutOverrideForTesting(std::optional<std::chrono::milliseconds> timeout) {
  std::lock_guard lock(gSettingsMutex);
  gTimeoutOverride = timeout;
}

std::string URLTransfer::describeURL(const std::string& url) {
  std::string rest = url;
  std::string scheme;
  const std::size_t sep = rest.find("://");
  if (sep != std::string::npos) {
    scheme = rest.substr(0, sep + 3);
    rest = rest.substr(sep + 3);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  const std::size_t at = rest.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) rest = rest.substr(at + 1);
  return scheme + rest;
}
