#pragma once
// A certificate authority made at test time (EC P-256), optionally with an intermediate, that
// issues server and client certificates. Nothing of it is built in: every run makes new keys.

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace plomartest {

struct IssuedCertificate {
  std::string certificatePEM;  // the certificate alone
  std::string chainPEM;        // the certificate, then the intermediate when there is one
  std::string privateKeyPEM;
  std::string certificateDERBase64;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& commonName = "Plomar Test Root CA", bool withIntermediate = false);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& rootPEM() const { return rootPEM_; }
  const std::string& rootDERBase64() const { return rootDERBase64_; }
  const std::string& intermediateDERBase64() const { return intermediateDERBase64_; }  // "" without one
  bool hasIntermediate() const { return intermediateCert_ != nullptr; }

  // A server certificate for the given DNS names and IP addresses, valid from an hour ago.
  IssuedCertificate issueServer(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
                                bool expired = false) const;
  IssuedCertificate issueClient(const std::string& commonName) const;
  // The client certificate and key as PKCS#12 bytes protected by the passphrase.
  std::vector<std::uint8_t> issueClientPKCS12(const std::string& commonName, const std::string& passphrase) const;

  // A self-signed server certificate for 127.0.0.1 and localhost that no authority vouches for.
  static IssuedCertificate selfSignedServer();

 private:
  IssuedCertificate issue(const std::string& commonName, bool server, const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses, bool expired, EVP_PKEY** keyOut,
                          X509** certOut) const;

  EVP_PKEY* rootKey_ = nullptr;
  X509* rootCert_ = nullptr;
  EVP_PKEY* intermediateKey_ = nullptr;
  X509* intermediateCert_ = nullptr;
  std::string rootPEM_;
  std::string rootDERBase64_;
  std::string intermediatePEM_;
  std::string intermediateDERBase64_;
};

// The Base64 text (no line breaks) of a certificate's DER bytes.
std::string certificateDERBase64(X509* certificate);
// PKCS#12 bytes in the form User::SaveCertificateIdentityData takes (request-scrambled hex).
std::string scrambledHexIdentity(const std::vector<std::uint8_t>& pkcs12);

}  // namespace plomartest
