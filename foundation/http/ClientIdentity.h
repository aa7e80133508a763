#pragma once
// The client identity presented when a server asks for a client certificate: a certificate with
// its private key, read from PKCS#12 bytes and kept in memory only.
//
// TemporaryKeychain stands in for the per-challenge temporary keychain: a passphrase-protected
// slot of this process that holds the imported identity. Nothing is written to disk; its path
// only names it, so that callers keep the same (handle, path) pair they release afterwards.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/types.h>

class ClientIdentity {
 public:
  // Nothing when the bytes are not PKCS#12, the passphrase does not open them, or they hold no
  // certificate with its matching private key.
  static std::shared_ptr<const ClientIdentity> fromPKCS12(const std::vector<std::uint8_t>& bytes,
                                                          const std::string& passphrase);
  ~ClientIdentity();
  ClientIdentity(const ClientIdentity&) = delete;
  ClientIdentity& operator=(const ClientIdentity&) = delete;

  X509* certificate() const { return certificate_; }
  EVP_PKEY* privateKey() const { return key_; }
  const std::vector<X509*>& chain() const { return chain_; }

  // PEM texts for TLS libraries that take the identity as memory blobs. The key is unencrypted:
  // hand it only to the TLS library, never to a file or a log.
  std::string certificatePEM() const;  // the certificate, then the chain
  std::string privateKeyPEM() const;
  // Makes the identity the client certificate of an OpenSSL context.
  bool installInto(SSL_CTX* ctx) const;

 private:
  ClientIdentity() = default;
  X509* certificate_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::vector<X509*> chain_;
};

class TemporaryKeychain {
 public:
  enum class CreateStatus { Created, AlreadyExists, Failed };

  // A new, unlocked keychain at `path`. AlreadyExists (and no keychain) when one is kept there.
  static std::pair<CreateStatus, std::shared_ptr<TemporaryKeychain>> create(const std::string& path,
                                                                           const std::string& passphrase);
  // The keychain kept at `path`, or nothing.
  static std::shared_ptr<TemporaryKeychain> open(const std::string& path);

  const std::string& path() const { return path_; }
  bool isLocked() const;
  void lock();
  bool unlock(const std::string& passphrase);  // false on a wrong passphrase
  // Parses the bytes with the passphrase and keeps the identity; nothing when the keychain is
  // locked or the bytes cannot be read.
  std::shared_ptr<const ClientIdentity> importPKCS12(const std::vector<std::uint8_t>& bytes,
                                                     const std::string& passphrase);
  // Deletes the keychain and its items; false when it was already deleted.
  bool remove();

  TemporaryKeychain(std::string path, std::string passphrase);
  ~TemporaryKeychain();

 private:
  mutable std::mutex mutex_;
  const std::string path_;
  std::string passphrase_;
  bool locked_ = false;
  bool removed_ = false;
  std::vector<std::shared_ptr<const ClientIdentity>> items_;
};

// The result of User::getIdentityForCertificate. Empty (no `data`) when no identity is available.
struct ClientIdentityRecord {
  std::shared_ptr<TemporaryKeychain> keychainRef;
  std::string keychainPath;
  std::shared_ptr<const ClientIdentity> data;
  bool empty() const { return data == nullptr; }
};
