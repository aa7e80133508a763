#include "foundation/accounts/User.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <openssl/rand.h>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/http/urlEncode.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

void appTrace(const std::string& line) { platform::trace(platform::TraceKind::AppInterface, line, true); }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string newUUIDText() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return {};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string temporaryFolder() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

}  // namespace

User& User::sharedUser() {
  static User* user = new User();  // never destroyed: other threads may still use it at exit
  return *user;
}

void User::SaveCertificateIdentityData() {
  SaveCertificateIdentityData(DeploymentSettings::stringValue(kDeploymentClientIdentityKey).value_or(""),
                              DeploymentSettings::stringValue(kDeploymentClientIdentityPassphraseKey).value_or(""));
}

void User::SaveCertificateIdentityData(const std::string& scrambledHexIdentity, const std::string& passphrase) {
  identityText_.set(scrambledHexIdentity);
  identityPassphrase_.set(passphrase);
}

std::vector<std::uint8_t> User::decodeCertificateData() const {
  const std::string hex = urlEncode::decodePerRequirement(identityText_.get());
  std::vector<std::uint8_t> bytes;
  if (hex.size() < 2) return bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = hexDigit(hex[i]);
    const int low = hexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return {};  // not the hexadecimal form: no identity
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

void User::setKeychainPathSourceForTesting(std::function<std::string()> source) {
  std::lock_guard lock(keychainPathMutex_);
  keychainPathSource_ = std::move(source);
}

std::string User::nextKeychainPath() const {
  {
    std::lock_guard lock(keychainPathMutex_);
    if (keychainPathSource_) return keychainPathSource_();
  }
  const std::string uuid = newUUIDText();
  if (uuid.empty()) return {};
  return platform::text::appendingPathComponent(temporaryFolder(), uuid + ".keychain");
}

ClientIdentityRecord User::getIdentityForCertificate() {
  const std::vector<std::uint8_t> pkcs12 = decodeCertificateData();
  const std::string passphrase = identityPassphrase_.get();
  const std::string path = nextKeychainPath();
  const bool unlockEnabled = keyChainUnlockEnabled();

  auto [status, keychain] = TemporaryKeychain::create(path, passphrase);
  std::shared_ptr<TemporaryKeychain> opened;
  if (status == TemporaryKeychain::CreateStatus::AlreadyExists && unlockEnabled) {
    appTrace("KEY_CHAIN_UNLOCK: Keychain already exists");
    opened = TemporaryKeychain::open(path);
    if (opened && opened->isLocked()) {
      if (opened->unlock(passphrase)) {
        appTrace("KEY_CHAIN_UNLOCK: successfully unlocked");
        keychain = opened;
      } else {
        appTrace("KEY_CHAIN_UNLOCK: Failed to unlock open file");
      }
    } else if (opened) {
      keychain = opened;
    }
  }
  if (!keychain) {
    if (unlockEnabled) appTrace("KEY_CHAIN_UNLOCK: Failed to create keychain");
    if (opened) opened->remove();
    return {};
  }

  if (keychain->isLocked()) {
    appTrace("KEY_CHAIN_UNLOCK: Got Lock state");
    keychain->unlock(passphrase);
    appTrace(keychain->isLocked() ? "KEY_CHAIN_UNLOCK: Failed to update lock status"
                                  : "KEY_CHAIN_UNLOCK: Unlocked lock status successfully");
  }

  std::shared_ptr<const ClientIdentity> identity = keychain->importPKCS12(pkcs12, passphrase);
  if (!identity) {
    appTrace("Failed to unlocked in identity for certificate");
    keychain->remove();  // nobody gets its handle, so nobody else would release it
    return {};
  }
  return ClientIdentityRecord{keychain, path, identity};
}

bool User::clearTempKeychainData(const std::shared_ptr<TemporaryKeychain>& keychain, const std::string& path) {
  bool cleared = false;
  if (keychain) cleared = keychain->remove();
  if (!path.empty() && platform::fileio::exists(path)) cleared = platform::fileio::removeFile(path) || cleared;
  return cleared;
}
