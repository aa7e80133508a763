/*
 * Builds X.509 certificates with OpenSSL: a self-signed root, an optional intermediate under it,
 * and the leaf certificates they sign. Every certificate starts in newCertificate(), gets its
 * issuer name and extensions, and is signed last, because the signature covers everything set
 * before it. Leaves go through issue(), which signs with the intermediate when there is one and
 * with the root otherwise. The authority owns its keys and certificates until it is destroyed,
 * while issued ones leave as text or bytes.
 */
#include "testing/TestCertificateAuthority.h"

#include <atomic>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "foundation/http/urlEncode.h"

namespace plomartest {

namespace {

// Shared by all authorities in the process, so two certificates with the same issuer name still
// differ in serial number; atomic, so threads can issue at once.
std::atomic<long> gSerial{1000};

std::string toPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the text is copied out before BIO_free.
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

std::string keyToPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written as unencrypted PEM.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

// The value uses OpenSSL's configuration syntax. The context supplies both certificates: "hash" is
// computed from the subject's public key, and "keyid:always" copies the issuer's subject key
// identifier, so both must be set before the call.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// The offsets are seconds from now, negative for the past: -3600 and 86400 * 7 give a validity
// from an hour ago to a week ahead. The result has no issuer name and no signature yet, and the
// caller frees it.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName, long notBeforeOffset, long notAfterOffset) {
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), gSerial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeOffset);
  X509_gmtime_adj(X509_getm_notAfter(cert), notAfterOffset);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  return cert;
}

// With a null issuer the certificate names itself as issuer and is signed with its own key, which
// makes a root; otherwise the given pair signs it as an intermediate.
X509* makeAuthority(EVP_PKEY* key, const std::string& commonName, X509* issuerCert, EVP_PKEY* issuerKey) {
  X509* cert = newCertificate(key, commonName, -3600, 86400L * 30);
  X509_set_issuer_name(cert, issuerCert ? X509_get_subject_name(issuerCert) : X509_get_subject_name(cert));
  X509* issuer = issuerCert ? issuerCert : cert;
  addExtension(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Certificates issued under this one need this identifier for their "keyid:always" extension.
  addExtension(cert, issuer, NID_subject_key_identifier, "hash");
  if (issuerCert) addExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

}  // namespace

std::string certificateDERBase64(X509* certificate) {
  // A null pointer makes i2d_X509 allocate the buffer, hence the OPENSSL_free. A failed encoding
  // has a negative length and gives empty bytes.
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length > 0 ? length : 0));
  OPENSSL_free(der);
  return urlEncode::base64EncodeData(bytes);
}

std::string scrambledHexIdentity(const std::vector<std::uint8_t>& pkcs12) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : pkcs12) {
    // High half first, two digits per byte: 0x3A becomes "3a".
    hex += digits[b >> 4];
    hex += digits[b & 0x0F];
  }
  return urlEncode::encodePerRequirement(hex);
}

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName, bool withIntermediate) {
  rootKey_ = EVP_EC_gen("P-256");
  rootCert_ = makeAuthority(rootKey_, commonName, nullptr, nullptr);
  rootPEM_ = toPEM(rootCert_);
  rootDERBase64_ = certificateDERBase64(rootCert_);
  // Without an intermediate its pointers stay null and its texts empty, and issue() and
  // hasIntermediate() rely on that.
  if (withIntermediate) {
    intermediateKey_ = EVP_EC_gen("P-256");
    intermediateCert_ = makeAuthority(intermediateKey_, commonName + " Intermediate", rootCert_, rootKey_);
    intermediatePEM_ = toPEM(intermediateCert_);
    intermediateDERBase64_ = certificateDERBase64(intermediateCert_);
  }
}

TestCertificateAuthority::~TestCertificateAuthority() {
  // OpenSSL's free functions accept null, so an authority without an intermediate needs no check
  // here.
  X509_free(rootCert_);
  EVP_PKEY_free(rootKey_);
  X509_free(intermediateCert_);
  EVP_PKEY_free(intermediateKey_);
}

// Ownership of the key and certificate passes to the caller for each out pointer given; whatever
// is not asked for is freed here.
IssuedCertificate TestCertificateAuthority::issue(const std::string& commonName, bool server,
                                                  const std::vector<std::string>& dnsNames,
                                                  const std::vector<std::string>& ipAddresses, bool expired,
                                                  EVP_PKEY** keyOut, X509** certOut) const {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // An expired certificate was valid from two days ago until one day ago, so only its dates are
  // wrong and its signature still verifies.
  X509* cert = expired ? newCertificate(key, commonName, -86400L * 2, -86400L) : newCertificate(key, commonName, -3600, 86400L * 7);
  X509* issuer = intermediateCert_ ? intermediateCert_ : rootCert_;
  EVP_PKEY* issuerKey = intermediateCert_ ? intermediateKey_ : rootKey_;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  addExtension(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  addExtension(cert, issuer, NID_ext_key_usage, server ? "serverAuth" : "clientAuth");
  addExtension(cert, issuer, NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExtension(cert, issuer, NID_subject_alt_name, san);
  X509_sign(cert, issuerKey, EVP_sha256());

  IssuedCertificate issued;
  issued.certificatePEM = toPEM(cert);
  // intermediatePEM_ is empty without an intermediate, so the chain is then the certificate alone.
  issued.chainPEM = issued.certificatePEM + intermediatePEM_;
  issued.privateKeyPEM = keyToPEM(key);
  issued.certificateDERBase64 = certificateDERBase64(cert);
  if (keyOut) {
    *keyOut = key;
  } else {
    EVP_PKEY_free(key);
  }
  if (certOut) {
    *certOut = cert;
  } else {
    X509_free(cert);
  }
  return issued;
}

IssuedCertificate TestCertificateAuthority::issueServer(const std::vector<std::string>& dnsNames,
                                                        const std::vector<std::string>& ipAddresses,
                                                        bool expired) const {
  // The first DNS name doubles as the common name.
  return issue(dnsNames.empty() ? std::string("test server") : dnsNames.front(), true, dnsNames, ipAddresses, expired,
               nullptr, nullptr);
}

IssuedCertificate TestCertificateAuthority::issueClient(const std::string& commonName) const {
  return issue(commonName, false, {}, {}, false, nullptr, nullptr);
}

std::vector<std::uint8_t> TestCertificateAuthority::issueClientPKCS12(const std::string& commonName,
                                                                      const std::string& passphrase) const {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  issue(commonName, false, {}, {}, false, &key, &cert);
  // No further certificates are passed, so the intermediate is not in the bundle; the zeros select
  // the library's default ciphers and iteration counts.
  PKCS12* p12 = PKCS12_create(passphrase.c_str(), commonName.c_str(), key, cert, nullptr, 0, 0, 0, 0, 0);
  std::vector<std::uint8_t> bytes;
  if (p12) {
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12, &der);
    if (length > 0) bytes.assign(der, der + length);
    OPENSSL_free(der);
    PKCS12_free(p12);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return bytes;
}

IssuedCertificate TestCertificateAuthority::selfSignedServer() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = newCertificate(key, "127.0.0.1", -3600, 86400L * 7);
  // Subject and issuer are the same name and the certificate's own key signs it, so it chains to
  // no authority's root.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  X509_sign(cert, key, EVP_sha256());
  IssuedCertificate issued;
  issued.certificatePEM = toPEM(cert);
  issued.chainPEM = issued.certificatePEM;
  issued.privateKeyPEM = keyToPEM(key);
  issued.certificateDERBase64 = certificateDERBase64(cert);
  X509_free(cert);
  EVP_PKEY_free(key);
  return issued;
}

}  // namespace plomartest
