#pragma once
// One HTTP session with the Wi-Fi storage device's WebDAV server (libcurl): PUT of a file streamed
// from disk, MKCOL of a collection, and PROPFIND of a resource's length. TLS is used whenever the
// address is "https" and then always verified (libcurl's peer and host checks, never turned off;
// the deployment setting "WifiDeviceCAFile" may name the device's authority). Request and
// resource time-outs are 60 seconds. A stop flag aborts a transfer in flight.
//
// Threads: one session is used from one thread at a time (the transfer's serial queue); the stop
// flag may be set from any thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

class WifiWebDavSession {
 public:
  struct Result {
    bool transportOk = false;  // the exchange completed (any HTTP status)
    long httpStatus = 0;
    std::string error;         // libcurl's words when the transport failed
    bool ok() const { return transportOk && httpStatus >= 200 && httpStatus < 300; }
  };

  explicit WifiWebDavSession(const std::atomic<bool>* stopFlag = nullptr);
  ~WifiWebDavSession();
  WifiWebDavSession(const WifiWebDavSession&) = delete;
  WifiWebDavSession& operator=(const WifiWebDavSession&) = delete;

  // The device's login, sent with every request from now on: digest over plain HTTP (the password
  // never crosses in clear), any scheme the server offers inside TLS.
  void setCredentials(std::string user, std::string password);

  Result put(const std::string& url, const std::string& filePath);
  // PUT; when the device answers 409 (a parent collection is missing) the collections between
  // the host and the file are made (MKCOL, each once per `made`) and the PUT is sent again.
  Result putMakingCollections(const std::string& url, const std::string& filePath, std::set<std::string>& made);
  Result mkcol(const std::string& url);
  // The resource's "getcontentlength"; none when it is missing or the request failed.
  std::optional<std::uint64_t> contentLength(const std::string& url);

  // Percent-escapes a whole address: UTF-8 bytes that may not stand in a URL become %XX; the
  // URL's own delimiters stay.
  static std::string percentEscaped(const std::string& text);

 private:
  Result perform(const std::string& url, const char* method, const std::string& uploadPath, std::string* body,
                 const char* depthHeader);
  bool makeCollectionsFor(const std::string& url, std::set<std::string>& made);
  void* curl_ = nullptr;
  const std::atomic<bool>* stop_;
  std::string user_, password_;
};
