/*
 * Turns PKCS#12 bytes into a certificate, key and chain that a ClientIdentity owns, and gives them
 * out as PEM text or sets them in an OpenSSL context. fromPKCS12 checks the pair before it
 * returns, so an identity that reaches a caller has a key matching its certificate. Keychains sit
 * in one process-wide map by path until remove erases them. gStoreMutex guards that map and each
 * keychain's own mutex guards its state and items; the two are never held together, so there is no
 * lock order to keep.
 */
#include "foundation/http/ClientIdentity.h"

#include <climits>
#include <map>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// BIO_get_mem_data lends a pointer into the BIO's own buffer, so the text must be copied before
// the caller frees the BIO.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Keychains kept by path, as the platform kept them by file.
std::mutex gStoreMutex;
// The map is allocated once and never deleted, so it stays usable while other statics are
// destroyed at exit. It takes no lock itself: callers hold gStoreMutex for as long as they use the
// reference or an iterator.
std::map<std::string, std::shared_ptr<TemporaryKeychain>>& store() {
  static auto* keychains = new std::map<std::string, std::shared_ptr<TemporaryKeychain>>();
  return *keychains;
}

}  // namespace

std::shared_ptr<const ClientIdentity> ClientIdentity::fromPKCS12(const std::vector<std::uint8_t>& bytes,
                                                                 const std::string& passphrase) {
  // d2i_PKCS12 takes its length as a long, so a larger size is refused before the cast could
  // change it.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* cursor = bytes.data();
  PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size()));
  if (p12 == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed = PKCS12_parse(p12, passphrase.c_str(), &key, &certificate, &chain);
  PKCS12_free(p12);
  std::shared_ptr<ClientIdentity> identity(new ClientIdentity());
  if (parsed == 1) {
    identity->key_ = key;
    identity->certificate_ = certificate;
    // The pointers are taken over without raising a reference count, so only the stack itself may
    // be freed below; sk_X509_pop_free would free the certificates too.
    for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
      identity->chain_.push_back(sk_X509_value(chain, i));
    }
    sk_X509_free(chain);  // the certificates now belong to the identity
  }
  ERR_clear_error();
  // A parse can succeed on a file that has no key or no certificate, which leaves that pointer
  // null. Returning here drops the identity, and its destructor frees whatever it had taken over.
  if (identity->key_ == nullptr || identity->certificate_ == nullptr ||
      X509_check_private_key(identity->certificate_, identity->key_) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return identity;
}

ClientIdentity::~ClientIdentity() {
  for (X509* c : chain_) X509_free(c);
  X509_free(certificate_);
  EVP_PKEY_free(key_);
}

std::string ClientIdentity::certificatePEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  bool ok = PEM_write_bio_X509(bio, certificate_) == 1;
  // After one failed write the rest are skipped and the empty text is returned, never a partial
  // chain.
  for (X509* c : chain_) ok = ok && PEM_write_bio_X509(bio, c) == 1;
  std::string text = ok ? bioText(bio) : std::string();
  BIO_free(bio);
  return text;
}

std::string ClientIdentity::privateKeyPEM() const {
  BIO* bio = BIO_new(BIO_s_secmem());
  if (bio == nullptr) return {};
  std::string text;
  if (PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr) == 1) text = bioText(bio);
  BIO_free(bio);
  return text;
}

bool ClientIdentity::installInto(SSL_CTX* ctx) const {
  if (ctx == nullptr) return false;
  if (SSL_CTX_use_certificate(ctx, certificate_) != 1 || SSL_CTX_use_PrivateKey(ctx, key_) != 1) {
    ERR_clear_error();
    return false;
  }
  for (X509* c : chain_) {
    // The chain belongs to the context's current certificate, so the certificate has to be set
    // first. add1 takes a reference of its own, which lets the context outlive this identity.
    if (SSL_CTX_add1_chain_cert(ctx, c) != 1) {
      ERR_clear_error();
      return false;
    }
  }
  return SSL_CTX_check_private_key(ctx) == 1;
}

TemporaryKeychain::TemporaryKeychain(std::string path, std::string passphrase)
    : path_(std::move(path)), passphrase_(std::move(passphrase)) {}

// OPENSSL_cleanse is used because a plain memset just before the memory is released may be
// optimized away.
TemporaryKeychain::~TemporaryKeychain() { OPENSSL_cleanse(passphrase_.data(), passphrase_.size()); }

std::pair<TemporaryKeychain::CreateStatus, std::shared_ptr<TemporaryKeychain>> TemporaryKeychain::create(
    const std::string& path, const std::string& passphrase) {
  if (path.empty()) return {CreateStatus::Failed, nullptr};
  std::lock_guard lock(gStoreMutex);
  auto& keychains = store();
  // The check and the insertion share one lock, so of two simultaneous calls for a path one gets
  // Created and the other AlreadyExists.
  if (keychains.count(path) != 0) return {CreateStatus::AlreadyExists, nullptr};
  auto keychain = std::make_shared<TemporaryKeychain>(path, passphrase);
  keychains.emplace(path, keychain);
  return {CreateStatus::Created, keychain};
}

std::shared_ptr<TemporaryKeychain> TemporaryKeychain::open(const std::string& path) {
  std::lock_guard lock(gStoreMutex);
  auto it = store().find(path);
  return it == store().end() ? nullptr : it->second;
}

bool TemporaryKeychain::isLocked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

void TemporaryKeychain::lock() {
  std::lock_guard lock(mutex_);
  locked_ = true;
}

bool TemporaryKeychain::unlock(const std::string& passphrase) {
  std::lock_guard lock(mutex_);
  // A refused attempt leaves locked_ as it was, and a removed keychain can't be unlocked even with
  // the right passphrase.
  if (removed_ || passphrase != passphrase_) return false;
  locked_ = false;
  return true;
}

std::shared_ptr<const ClientIdentity> TemporaryKeychain::importPKCS12(const std::vector<std::uint8_t>& bytes,
                                                                      const std::string& passphrase) {
  {
    std::lock_guard lock(mutex_);
    if (locked_ || removed_) return nullptr;
  }
  auto identity = ClientIdentity::fromPKCS12(bytes, passphrase);
  if (!identity) return nullptr;
  // Parsing ran without the mutex so that other calls need not wait for it. The keychain may have
  // been locked or removed meanwhile, so the state is checked again before the identity is kept.
  std::lock_guard lock(mutex_);
  if (locked_ || removed_) return nullptr;
  items_.push_back(identity);
  return identity;
}

bool TemporaryKeychain::remove() {
  {
    std::lock_guard lock(mutex_);
    if (removed_) return false;
    removed_ = true;
    // This drops only the keychain's references; an identity already handed out lives on with its
    // holder.
    items_.clear();
  }
  std::lock_guard lock(gStoreMutex);
  auto it = store().find(path_);
  // The constructor is public, so a keychain may exist that the map does not hold. Comparing
  // pointers keeps it from erasing another keychain kept under the same path.
  if (it != store().end() && it->second.get() == this) store().erase(it);
  return true;
}
