#include "backup/WifiWebDavSession.h"

#include <cstdio>
#include <curl/curl.h>
#include <sys/stat.h>

#include "foundation/settings/DeploymentSettings.h"

namespace {

constexpr long kTimeoutSeconds = 60;
constexpr std::size_t kMaxReplyBytes = 1u << 20;

struct Upload {
  std::FILE* file = nullptr;
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  return std::fread(buffer, size, count, upload->file);
}

// An authentication round sends the body again from its start.
int seekBody(void* user, curl_off_t offset, int origin) {
  auto* upload = static_cast<Upload*>(user);
  if (!upload->file) return CURL_SEEKFUNC_CANTSEEK;
  return fseeko(upload->file, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

std::size_t collectReply(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body && body->size() < kMaxReplyBytes) body->append(data, std::min(n, kMaxReplyBytes - body->size()));
  return n;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* stop = static_cast<const std::atomic<bool>*>(user);
  return stop && stop->load() ? 1 : 0;
}

bool isUnreserved(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  static const std::string kept = "-._~:/?#[]@!$&'()*+,;=";
  return kept.find(static_cast<char>(c)) != std::string::npos;
}

}  // namespace

WifiWebDavSession::WifiWebDavSession(const std::atomic<bool>* stopFlag) : curl_(curl_easy_init()), stop_(stopFlag) {}

WifiWebDavSession::~WifiWebDavSession() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

std::string WifiWebDavSession::percentEscaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

WifiWebDavSession::Result WifiWebDavSession::perform(const std::string& url, const char* method,
                                                     const std::string& uploadPath, std::string* body,
                                                     const char* depthHeader) {
  Result result;
  CURL* curl = static_cast<CURL*>(curl_);
  if (!curl) {
    result.error = "no HTTP session";
    return result;
  }
  curl_easy_reset(curl);
  Upload upload;
  curl_off_t size = 0;
  if (!uploadPath.empty()) {
    upload.file = std::fopen(uploadPath.c_str(), "rbe");
    struct stat st {};
    if (!upload.file || ::fstat(fileno(upload.file), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (upload.file) std::fclose(upload.file);
      result.error = "cannot read " + uploadPath;
      return result;
    }
    size = st.st_size;
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, seekBody);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &upload);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, size);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, stop_);
  // The device on the local network, never through a proxy.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!user_.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password_.c_str());
    const bool tls = url.rfind("https://", 0) == 0;
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, tls ? CURLAUTH_ANY : CURLAUTH_DIGEST);
  }
  const std::optional<std::string> ca = DeploymentSettings::stringValue("WifiDeviceCAFile");
  if (ca && !ca->empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca->c_str());
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  if (!uploadPath.empty()) headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  if (depthHeader) headers = curl_slist_append(headers, depthHeader);
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (upload.file) std::fclose(upload.file);
  if (code != CURLE_OK) {
    result.error = curl_easy_strerror(code);
    return result;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.httpStatus);
  curl_off_t sent = 0;
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &sent);
  // A refusal may come before the body is read; an acceptance must have had all of it.
  const bool accepted = result.httpStatus >= 200 && result.httpStatus < 300;
  if (!uploadPath.empty() && accepted && sent != size) {
    result.error = "the body was not sent whole";
    return result;
  }
  result.transportOk = true;
  return result;
}

WifiWebDavSession::Result WifiWebDavSession::put(const std::string& url, const std::string& filePath) {
  return perform(url, "PUT", filePath, nullptr, nullptr);
}

void WifiWebDavSession::setCredentials(std::string user, std::string password) {
  user_ = std::move(user);
  password_ = std::move(password);
}

bool WifiWebDavSession::makeCollectionsFor(const std::string& url, std::set<std::string>& made) {
  // Every collection between the host and the file, shortest first.
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::size_t pathStart = url.find('/', scheme + 3);
  if (pathStart == std::string::npos) return false;
  const std::size_t fileStart = url.find_last_of('/');
  for (std::size_t at = url.find('/', pathStart + 1); at != std::string::npos && at <= fileStart;
       at = url.find('/', at + 1)) {
    const std::string collection = url.substr(0, at + 1);
    if (made.count(collection)) continue;
    const Result r = mkcol(collection);
    // 405: it is there already.
    if (!r.transportOk || (!r.ok() && r.httpStatus != 405)) return false;
    made.insert(collection);
  }
  return true;
}

WifiWebDavSession::Result WifiWebDavSession::putMakingCollections(const std::string& url, const std::string& filePath,
                                                                 std::set<std::string>& made) {
  Result r = put(url, filePath);
  if (r.transportOk && r.httpStatus == 409 && !(stop_ && stop_->load()) && makeCollectionsFor(url, made))
    r = put(url, filePath);
  return r;
}

WifiWebDavSession::Result WifiWebDavSession::mkcol(const std::string& url) {
  return perform(url, "MKCOL", {}, nullptr, nullptr);
}

std::optional<std::uint64_t> WifiWebDavSession::contentLength(const std::string& url) {
  std::string body;
  const Result r = perform(url, "PROPFIND", {}, &body, "Depth: 0");
  if (!r.ok()) return std::nullopt;
  // "<D:getcontentlength>6</D:getcontentlength>", whatever the namespace prefix.
  const std::size_t at = body.find("getcontentlength>");
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + 17;
  if (i >= body.size() || body[i] < '0' || body[i] > '9') return std::nullopt;
  std::uint64_t n = 0;
  for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) n = n * 10 + static_cast<std::uint64_t>(body[i] - '0');
  return n;
}
