// HVUtility: per-user settings files, digests, encodings and reachability.

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/zip/HVZipFile.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "foundation/http/urlEncode.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "platform/Utf16.h"

namespace {

namespace text = platform::text;
namespace fileio = platform::fileio;

std::atomic<long> gUserType{0};
constexpr long kDedupServerUserType = 2;

constexpr const char* kFileIndexKey = "FILE_INDEX_FOR_DEDUP_USER";
constexpr const char* kPrivateKeyFileName = "W9U5T8W6D3X3T9E2";
constexpr std::size_t kMaxInflatedBytes = 256u << 20;  // what a peer's compressed text may grow to
constexpr std::chrono::seconds kProbeTimeout{10};

// Names formatted into paths must stay one path component.
bool usableName(const std::string& name) { return text::isSafePathComponent(name); }

std::string keyPath(const char* key, const std::vector<std::string>& args) {
  return text::standardizePath(text::format(HVLocalizedString(key), args));
}

std::optional<platform::Value> readDictionary(const std::string& path,
                                             std::size_t maxBytes = platform::safefile::kPropertyListMaxBytes) {
  std::optional<platform::Value> v = platform::plist::readFile(path, maxBytes);
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

// The login details of `user` under the profile's home folder.
std::optional<platform::Value> loginDetails(const std::string& user, const std::string& profile) {
  if (!usableName(user)) return std::nullopt;
  std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (!home) return std::nullopt;
  return readDictionary(keyPath("LoginDetailsFilePath", {*home, user}), platform::safefile::kLoginDetailsMaxBytes);
}

// A path under the macOS users folder ("/Users/<account>/...") on this host: the account's home
// folder followed by the rest.
std::optional<std::string> hostPathUnderUsers(const std::string& accountRelative) {
  const std::string standardized = text::standardizePath("/Users/" + accountRelative);
  const std::string prefix = "/Users/";
  if (!text::startsWith(standardized, prefix)) return std::nullopt;
  const std::string rest = standardized.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  const std::string account = rest.substr(0, slash);
  if (!usableName(account)) return std::nullopt;
  std::optional<std::string> home = platform::hostpaths::homeForUser(account);
  if (!home) return std::nullopt;
  return slash == std::string::npos ? *home : *home + rest.substr(slash);
}

std::string portText(const platform::Value& details) {
  const platform::Value& port = details["qarnsrvrport"];
  if (port.isString()) return port.asString();
  if (port.isInteger() || port.isReal()) return port.toString();
  return "443";
}

std::optional<std::string> consoleHome() {
  return platform::hostpaths::homeForUser(HVUtility::getConsoleUserName());
}

std::optional<std::string> fileIndexPath(const std::string& user) {
  if (!usableName(user)) return std::nullopt;
  std::optional<std::string> home = consoleHome();
  if (!home) return std::nullopt;
  return keyPath("FileIndexPathForDedupUser", {*home, user});
}

std::optional<std::string> remoteManageListPath(const std::string& profile) {
  std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (!home) return std::nullopt;
  return keyPath("RemoteManageInfoPath", {*home});
}

bool isMachineDeleteEntry(const platform::Value& entry, const std::string& user, const std::string& profile,
                          const std::string& machine) {
  if (!entry.isDictionary()) return false;
  const platform::Value& cname = entry["cname"];
  const platform::Value& pname = entry["pname"];
  const platform::Value& mid = entry["mid"];
  return cname.isString() && cname.asString() == user && pname.isString() && pname.asString() == profile &&
         mid.isString() && mid.asString() == machine;
}

bool retainFlag(const char* key) {
  std::optional<platform::Value> details = readDictionary(text::standardizePath(HVLocalizedString("RetainDetailsFile")));
  if (!details) return false;
  const platform::Value& v = (*details)[key];
  return v.isString() && v.asString() == "1";
}

bool isDatabaseDownloaded(const std::string& user, const char* nameFormat, const char* markerKey) {
  if (!usableName(user)) return false;
  // The folder value ends with "/": the file name joins it directly.
  const std::string database =
      text::format(HVLocalizedString("LDB_NEW_DEDUP"), {user}) + text::format(nameFormat, {user});
  return fileio::exists(database) && !fileio::exists(keyPath(markerKey, {user}));
}

std::string hex(const unsigned char* bytes, std::size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// ---- reachability ----------------------------------------------------------------------------

struct Endpoint {
  std::string host;
  std::string port;
};

// host and port of "scheme://[user@]host[:port][/...]"; the scheme's port when none is given.
std::optional<Endpoint> endpointOfURL(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const std::string name = platform::utf16::toLower(url.substr(0, scheme));
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  Endpoint e;
  if (text::startsWith(rest, "[")) {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    e.host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (text::startsWith(rest, ":")) e.port = rest.substr(1);
  } else {
    const std::size_t colon = rest.rfind(':');
    e.host = rest.substr(0, colon);
    if (colon != std::string::npos) e.port = rest.substr(colon + 1);
  }
  if (e.port.empty()) e.port = name == "http" ? "80" : "443";
  if (e.host.empty()) return std::nullopt;
  return e;
}

class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  const int ms = static_cast<int>(std::chrono::milliseconds(kProbeTimeout).count());
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// A connected non-blocking TCP socket; -1 when no address of the host accepts in time.
int connectTo(const Endpoint& e) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(e.host.c_str(), e.port.c_str(), &hints, &list) != 0) return -1;
  int connected = -1;
  for (addrinfo* a = list; a && connected < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS && waitFor(fd, POLLOUT)) {
      int err = 0;
      socklen_t len = sizeof err;
      rc = (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ? 0 : -1;
    }
    if (rc == 0) {
      connected = fd;
    } else {
      ::close(fd);
    }
  }
  ::freeaddrinfo(list);
  return connected;
}

bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The status line and headers of a reply (at most 16 KiB).
std::optional<std::string> readReplyHead(int fd) {
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    if (!waitFor(fd, POLLIN)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      head.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      break;
    }
  }
  if (head.empty()) return std::nullopt;
  return head;
}

bool isStatus200(const std::string& head) {
  const std::string line = head.substr(0, head.find("\r\n"));
  const std::vector<std::string> parts = text::split(line, " ");
  return parts.size() >= 2 && text::startsWith(parts[0], "HTTP/") && parts[1] == "200";
}

std::optional<Endpoint> publicWebSite() {
  std::optional<std::string> url = DeploymentSettings::stringValue(HVUtility::kDeploymentPublicWebSiteKey);
  if (!url) return std::nullopt;
  return endpointOfURL(*url);
}

bool directProbe() {
  std::optional<Endpoint> site = publicWebSite();
  if (!site) return false;
  const Socket s(connectTo(*site));
  return s.get() >= 0;
}

// A tunnel through the proxy to the public web site: the proxy's answer must be 200.
bool proxyProbe(const Endpoint& proxy, const std::optional<std::pair<std::string, std::string>>& credentials) {
  std::optional<Endpoint> site = publicWebSite();
  if (!site) return false;
  const Socket s(connectTo(proxy));
  if (s.get() < 0) return false;
  const std::string authority =
      (site->host.find(':') != std::string::npos ? "[" + site->host + "]" : site->host) + ":" + site->port;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (credentials) {
    request += "Proxy-Authorization: Basic " +
               HVUtility::getBase64EncodedStringFromString(credentials->first + ":" + credentials->second) + "\r\n";
  }
  request += "\r\n";
  if (!sendAll(s.get(), request)) return false;
  std::optional<std::string> head = readReplyHead(s.get());
  return head && isStatus200(*head);
}

}  // namespace

// ---- settings files --------------------------------------------------------------------------

std::string HVUtility::pathForApplicationFile(const std::string& user) {
  if (!usableName(user)) return {};
  const std::string relative = text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {user});
  // The key gives the file relative to the users folder; a table that holds a full path is taken
  // as it stands.
  if (text::startsWith(relative, "/")) return text::standardizePath(relative);
  return hostPathUnderUsers(relative).value_or("");
}

std::string HVUtility::getQarnSrvPort(const std::string& user) {
  const std::string path = pathForApplicationFile(user);
  if (path.empty()) return "443";
  std::optional<platform::Value> details = readDictionary(path);
  return details ? portText(*details) : "443";
}

std::string HVUtility::getQarnSrvPort() {
  // The file lives in each account's home; this process's own home names its account's file.
  std::optional<platform::Value> details = readDictionary(text::standardizePath(
      text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {platform::hostpaths::processHome()})));
  return details ? portText(*details) : "443";
}

void HVUtility::setUserTypeWithDedupServerState(bool dedupServer) { gUserType = dedupServer ? kDedupServerUserType : 0; }

bool HVUtility::isDedupServer() { return gUserType == kDedupServerUserType; }

bool HVUtility::isRealDedupUser(const std::string& user, const std::string& profile) {
  std::optional<platform::Value> details = loginDetails(user, profile);
  return details && (*details)["dedup_enabled"].toBool();
}

bool HVUtility::shouldFollowPollingFlowForUser(const std::string& user, const std::string& profile) {
  std::optional<platform::Value> details = loginDetails(user, profile);
  if (!details) return true;
  const platform::Value& flow = (*details)["remote_manage_websock_server"];
  return !(flow.isString() && flow.asString() == "yes");
}

std::optional<std::string> HVUtility::getFileIndexForDedupUser(const std::string& user) {
  std::optional<std::string> path = fileIndexPath(user);
  if (!path) return std::nullopt;
  if (!fileio::exists(*path)) {
    // Readable by every account; writable by its owner, the console user.
    SettingsFileWriter::writePlist(*path, platform::Value::dictionary({{kFileIndexKey, "0"}}), 0644);
    return "0";
  }
  std::optional<platform::Value> index = readDictionary(*path);
  if (!index || !index->contains(kFileIndexKey)) return std::nullopt;
  const platform::Value& v = (*index)[kFileIndexKey];
  if (v.isString()) return v.asString();
  if (v.isInteger() || v.isReal()) return v.toString();
  return std::nullopt;
}

bool HVUtility::setFileIndexForDedupUser(const std::string& user, const std::string& index) {
  std::optional<std::string> path = fileIndexPath(user);
  if (!path) return false;
  platform::Value contents = readDictionary(*path).value_or(platform::Value::dictionary());
  contents.set(kFileIndexKey, index);
  return SettingsFileWriter::writePlist(*path, contents, 0644);
}

bool HVUtility::isMachineDeletedForUser(const std::string& user, const std::string& profile) {
  std::optional<std::string> path = remoteManageListPath(profile);
  std::optional<std::string> machine = machineIDForRemoteMange();
  if (!path || !machine) return false;
  std::optional<platform::Value> list = platform::plist::readFile(*path);
  if (!list || !list->isArray()) return false;
  const platform::Array& entries = list->asArray();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const platform::Value& e) { return isMachineDeleteEntry(e, user, profile, *machine); });
}

void HVUtility::removeMachineDeleteEntryForUser(const std::string& user, const std::string& profile) {
  std::optional<std::string> path = remoteManageListPath(profile);
  std::optional<std::string> machine = machineIDForRemoteMange();
  if (!path || !machine) return;
  std::optional<platform::Value> list = platform::plist::readFile(*path);
  if (!list || !list->isArray()) return;
  platform::Array entries = list->asArray();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const platform::Value& e) { return isMachineDeleteEntry(e, user, profile, *machine); });
  if (it == entries.end()) return;
  entries.erase(it);
  SettingsFileWriter::writePlist(*path, platform::Value(std::move(entries)));
}

bool HVUtility::shouldRetainLogs() { return retainFlag("ShouldRetainLogs"); }

bool HVUtility::shouldRetainCoreOperationFiles() { return retainFlag("ShouldRetainCoreOperationFiles"); }

std::optional<std::string> HVUtility::privateKeyEncodedStringForUser(const std::string& user) {
  if (!usableName(user)) return std::nullopt;
  std::string name = kPrivateKeyFileName;
  if (fileio::exists(keyPath("EncKeyPath", {user}) + "ENCL")) name += "ENCL";
  const std::string path =
      text::standardizePath(HVLocalizedString("ApplicationRootFolderPath")) + "/" + user + "/" + name;
  std::optional<std::string> stored = NSStringHalvernExtension::loadStringFromFile(path);
  if (!stored) return std::nullopt;
  return NSStringHalvernExtension::decryptedString(*stored);
}

bool HVUtility::isAccountDBDownloadedForUser(const std::string& user) {
  return isDatabaseDownloaded(user, "%@_account.hv", "AccountDBTempTextFile");
}

bool HVUtility::isRepoDBDownloadedForUser(const std::string& user) {
  return isDatabaseDownloaded(user, "%@_repo.hv", "RepoDBTempTextFile");
}

bool HVUtility::updateTrustInfoForUser(const std::string& user, int value) {
  if (!usableName(user)) return false;
  const std::optional<std::string> machine = machineID();
  if (!machine || machine->empty()) return false;
  const std::optional<std::string> piece = DeploymentSettings::stringValue(kDeploymentTrustRecordPasswordPieceKey);
  if (!piece || piece->empty()) {
    platform::trace(platform::TraceKind::Daemon, "Trust record not written: no password piece in the deployment settings");
    return false;
  }
  const std::string entryName = urlEncode::encodePerRequirement(*machine) + ".txt";
  const std::string entryText = urlEncode::encodePerRequirement(text::format("%d", {std::to_string(value)}));
  const std::string archive = keyPath("macInfoPath", {user, text::format("%@_sec", {user})});
  const std::string folder = text::deletingLastPathComponent(archive);
  if (!fileio::createDirectories(folder, 0700)) return false;

  // The entry text waits in a file only root can read, under a name nobody can guess, until it is
  // in the archive.
  const std::string staged = folder + "/." + randomStringOfLength(16) + ".trust";
  if (!fileio::atomicWrite(staged, entryText, 0600)) return false;
  HVZipFile zip;
  bool ok = zip.CreateZipFile2(archive, urlEncode::encodePerRequirement(user) + *piece);
  ok = ok && zip.addFileToZip(staged, entryName);
  fileio::removeFile(staged);
  ok = zip.CloseZipFile2() && ok;
  return ok;
}

bool HVUtility::isThinClient() { return false; }

std::optional<std::string> HVUtility::getServername1(const std::string& webHost) {
  const platform::Value pairs = DeploymentSettings::value(kDeploymentWebHostApplicationHostsKey);
  const platform::Value& host = pairs[webHost];
  if (!host.isString() || host.asString().empty()) return std::nullopt;
  return host.asString();
}

// ---- digests, encodings and cryptography -----------------------------------------------------

std::string HVUtility::md5HashOfString(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
  return hex(digest, length);
}

std::string HVUtility::md5HashOfFilePath(const std::string& path) {
  // Non-blocking, so that a pipe at the path is refused instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  MdContext ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ctx && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
  std::vector<unsigned char> buf(1 << 20);
  while (ok) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
  return hex(digest, length);
}

std::optional<platform::Value> HVUtility::getObjectFromJSONString(std::string_view json) {
  return platform::json::parse(json);
}

std::string HVUtility::getJSONstringFromObject(const platform::Value& object) {
  return platform::json::serialize(object, false);
}

std::string HVUtility::getBase64EncodedStringFromString(std::string_view text) {
  return urlEncode::base64EncodeData(text);
}

std::optional<std::string> HVUtility::decompressedStringFromString(std::string_view base64) {
  std::optional<std::string> compressed = urlEncode::base64DecodeString(base64);
  if (!compressed) return std::nullopt;
  if (compressed->empty()) return std::string();
  z_stream z{};
  if (inflateInit2(&z, 32 + MAX_WBITS) != Z_OK) return std::nullopt;  // gzip or zlib header
  z.next_in = reinterpret_cast<Bytef*>(compressed->data());
  z.avail_in = static_cast<uInt>(compressed->size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > kMaxInflatedBytes) rc = Z_MEM_ERROR;
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;  // input ended early
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || !platform::utf16::isValidUtf8(out)) return std::nullopt;
  return out;
}

std::optional<std::string> HVUtility::AES128Operation(int operation, std::string_view data, std::string_view key,
                                                      const std::optional<std::string>& iv) {
  if (operation != 0 && operation != 1) return std::nullopt;
  auto block = [](std::string_view textBytes, unsigned char out[16]) {
    std::memset(out, 0, 16);
    for (unsigned char c : textBytes) {
      if (c > 0x7f) return false;  // the key and vector are ASCII texts
    }
    std::memcpy(out, textBytes.data(), std::min<std::size_t>(textBytes.size(), 16));
    return true;
  };
  unsigned char keyBytes[16];
  unsigned char ivBytes[16];
  if (!block(key, keyBytes) || !block(iv ? std::string_view(*iv) : std::string_view(), ivBytes)) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, keyBytes, ivBytes, operation == 0 ? 1 : 0) != 1) {
    return std::nullopt;
  }
  std::string out(data.size() + 16, '\0');
  int written = 0;
  int tail = 0;
  auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), outBytes, &written, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), outBytes + written, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

// ---- product identity and reachability -------------------------------------------------------

std::string HVUtility::getUserAgent() {
  std::optional<platform::Value> info =
      platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist");
  const std::string version = info && (*info)["CFBundleVersion"].isString() ? (*info)["CFBundleVersion"].asString()
                                                                           : std::string("(null)");
  return text::format("%@:%@", {"Nubero Mac", version});
}

bool HVUtility::isActiveInternetAvailable() {
  std::optional<platform::Value> proxy = readDictionary(text::standardizePath(HVLocalizedString("ProxySetting")));
  if (proxy && (*proxy)["ProxyEnable"].toInt() != 0) return isActiveInternetAvailableProxyCheck();
  return directProbe();
}

bool HVUtility::isActiveInternetAvailableProxyCheck() {
  std::optional<platform::Value> proxy = readDictionary(text::standardizePath(HVLocalizedString("ProxySetting")));
  const std::int64_t enabled = proxy ? (*proxy)["ProxyEnable"].toInt() : 0;
  if (!proxy || proxy->size() == 0 || (enabled != 1 && enabled != 2)) return directProbe();
  const Endpoint endpoint{(*proxy)["ProxyAddress"].toString(), (*proxy)["ProxyPort"].toString()};
  if (endpoint.host.empty() || endpoint.port.empty()) return false;
  std::optional<std::pair<std::string, std::string>> credentials;
  if ((*proxy)["ProxyAuthEnable"].toInt() == 1 && proxy->contains("ProxyPassword")) {
    credentials.emplace((*proxy)["ProxyUserName"].toString(),
                        NSStringHalvernExtension::decryptedString((*proxy)["ProxyPassword"].toString()));
  }
  return proxyProbe(endpoint, credentials);
}
