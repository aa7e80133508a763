#include "remote/session/GroupNames.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "foundation/http/DomainResponseHandler.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyCredentials.h"
#include "foundation/http/URLConnection.h"
#include "foundation/http/urlEncode.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace remote {

namespace text = platform::text;

namespace {

void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<std::string> aes128(bool encrypt, const std::string& data, const std::string& key,
                                  const unsigned char* iv) {
  if (key.size() != 16) return std::nullopt;
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                        encrypt ? 1 : 0) != 1)
    return std::nullopt;
  std::vector<unsigned char> out(data.size() + 16);
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &n, reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n + tail));
}

std::string inLines(const std::string& b64) {
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    if (i) out += "\r\n";
    out += b64.substr(i, 64);
  }
  return out;
}

std::string escaped(const std::string& v) {
  return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v);
}

}  // namespace

std::optional<std::string> encryptURLComponent(const std::string& plain, const std::string& key) {
  unsigned char prefix[16], iv[16];
  if (RAND_bytes(prefix, sizeof prefix) != 1 || RAND_bytes(iv, sizeof iv) != 1) {
    remoteTrace("Unable to generate random bytes: -1");
    return std::nullopt;
  }
  const std::optional<std::string> cipher =
      aes128(true, std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) + plain, key, iv);
  if (!cipher) return std::nullopt;
  return inLines(urlEncode::base64EncodeData(*cipher));
}

std::optional<std::string> decryptURLComponent(const std::string& encrypted, const std::string& key) {
  std::string b64;
  for (char c : encrypted)
    if (c != '\r' && c != '\n') b64.push_back(c);
  const std::optional<std::string> cipher = urlEncode::base64DecodeString(b64);
  if (!cipher) return std::nullopt;
  const unsigned char zeros[16] = {};
  const std::optional<std::string> plain = aes128(false, *cipher, key, zeros);
  if (!plain || plain->size() < 16) return std::nullopt;
  return plain->substr(16);
}

std::optional<std::set<std::string>> getGroupNameForUser(const std::string& webAppBase, const std::string& key,
                                                         const std::string& user, const std::string& scrambledPassword,
                                                         const std::string& profile) {
  if (!DomainResponseHandler::isValidResponse()) {
    remoteTrace("Proxy Failure:get group name failed");
    return std::nullopt;
  }
  remoteTrace(text::format("Get group name for User: %@ Profile: %@", {user, profile}));
  const std::optional<std::string> auth = encryptURLComponent(user, key);
  const std::optional<std::string> pwd =
      encryptURLComponent(NSStringHalvernExtension::decryptedString(scrambledPassword), key);
  if (!auth || !pwd || webAppBase.empty()) return std::nullopt;
  URLRequest request(webAppBase + "/nubero/remote/websock/user_groups?");
  request.HTTPMethod = "POST";
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.HTTPBody = "uname=" + escaped(user) + "&pwd=" + escaped(*pwd) + "&auth=" + escaped(*auth);
  request.timeoutInterval = 60;
  URLConnection connection(request);
  applyProxyCredentials(connection);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  const std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
  if (!body) return std::nullopt;
  const std::optional<platform::Value> json = platform::json::parse(body->substr(0, 1u << 20));
  if (!json) {
    remoteTrace(text::format("Group names reply is not JSON for User: %@", {user}));
    return std::nullopt;
  }
  if (!json->isDictionary() || !(*json)["grps"].isString()) return std::nullopt;
  std::set<std::string> names;
  for (const std::string& name : text::split((*json)["grps"].asString(), ",")) names.insert(name);
  if (names.empty()) names.insert("");
  return names;
}

}  // namespace remote
