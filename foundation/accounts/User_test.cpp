#include "foundation/accounts/User.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/http/urlEncode.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Trace.h"
#include "testing/TempKeyTable.h"

namespace {

constexpr const char* kPassphrase = "test-pass-phrase-for-keys";

// A fresh self-signed identity as PKCS#12 bytes, made with the same library the code reads it with.
std::vector<std::uint8_t> makePKCS12(const std::string& passphrase, X509** certOut = nullptr) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test client"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  PKCS12* p12 = PKCS12_create(passphrase.c_str(), "client", key, cert, nullptr, 0, 0, 0, 0, 0);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  std::vector<std::uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  PKCS12_free(p12);
  EVP_PKEY_free(key);
  if (certOut) {
    *certOut = cert;
  } else {
    X509_free(cert);
  }
  return bytes;
}

std::string scrambledHex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 0x0F];
  }
  return urlEncode::encodePerRequirement(hex);
}

class TraceCapture {
 public:
  TraceCapture() {
    platform::setTraceSink([this](platform::TraceKind kind, const std::string& line, bool flush) {
      std::lock_guard lock(mutex_);
      lines_.push_back({kind, line, flush});
    });
  }
  ~TraceCapture() { platform::setTraceSink(nullptr); }
  std::vector<std::string> appInterfaceLines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.kind == platform::TraceKind::AppInterface && l.flush) out.push_back(l.text);
    }
    return out;
  }

 private:
  struct Line {
    platform::TraceKind kind;
    std::string text;
    bool flush;
  };
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

class UserIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pkcs12_ = makePKCS12(kPassphrase, &cert_);
    user().SaveCertificateIdentityData(scrambledHex(pkcs12_), kPassphrase);
  }
  void TearDown() override {
    user().setKeyChainUnlockEnabled(false);
    user().setKeychainPathSourceForTesting(nullptr);
    user().SaveCertificateIdentityData("", "");
    X509_free(cert_);
  }
  static User& user() { return User::sharedUser(); }

  std::vector<std::uint8_t> pkcs12_;
  X509* cert_ = nullptr;
};

TEST(UserRecord, OneSharedRecordWithItsStartValues) {
  User& u = User::sharedUser();
  EXPECT_EQ(&u, &User::sharedUser());
  EXPECT_EQ(u.UserName(), "");
  EXPECT_EQ(u.token(), "");
  EXPECT_TRUE(u.mUnlimtedAccess());  // the one flag that starts YES
  EXPECT_FALSE(u.isDefaultKey());
  EXPECT_FALSE(u.isQarnUser());
  EXPECT_FALSE(u.mIsSubAccount());
  EXPECT_FALSE(u.keyChainUnlockEnabled());
}

TEST(UserRecord, TextFieldsReadWholeValuesWhileAnotherThreadWrites) {
  User& u = User::sharedUser();
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  u.setPassword(a);
  u.setToken(a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      u.setPassword(i % 2 ? a : b);
      u.setToken(i % 2 ? b : a);
    }
    stop = true;
  });
  int torn = 0;
  while (!stop) {
    const std::string p = u.Password();
    const std::string t = u.token();
    if ((p != a && p != b) || (t != a && t != b)) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  u.setPassword("");
  u.setToken("");
}

TEST_F(UserIdentityTest, DecodesTheScrambledHexIntoThePKCS12Bytes) {
  EXPECT_EQ(user().decodeCertificateData(), pkcs12_);
}

TEST_F(UserIdentityTest, ShortOrMalformedIdentityTextsGiveNoBytesAndNoIdentity) {
  const std::vector<std::string> texts = {
      "",                                     // nothing stored
      urlEncode::encodePerRequirement("A"),   // one character once unscrambled
      urlEncode::encodePerRequirement("zz0102"),  // not hexadecimal
      "this is not a scramble",
      scrambledHex({0x30, 0x82, 0x01, 0x00}),  // hexadecimal, but not PKCS#12
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    user().SaveCertificateIdentityData(text, kPassphrase);
    if (&text != &texts.back()) {
      EXPECT_TRUE(user().decodeCertificateData().empty());
    }
    EXPECT_TRUE(user().getIdentityForCertificate().empty());
  }
}

TEST_F(UserIdentityTest, ImportsIntoAFreshKeychainPerChallengeAndReleasesIt) {
  ClientIdentityRecord first = user().getIdentityForCertificate();
  ClientIdentityRecord second = user().getIdentityForCertificate();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first.keychainPath, second.keychainPath);
  EXPECT_NE(first.keychainRef, second.keychainRef);
  EXPECT_EQ(first.keychainPath.substr(first.keychainPath.size() - 9), ".keychain");
  EXPECT_EQ(X509_cmp(first.data->certificate(), cert_), 0);
  EXPECT_EQ(TemporaryKeychain::open(first.keychainPath), first.keychainRef);

  EXPECT_TRUE(user().clearTempKeychainData(first.keychainRef, first.keychainPath));
  EXPECT_EQ(TemporaryKeychain::open(first.keychainPath), nullptr);
  // Later callbacks of the same connection find nothing left.
  EXPECT_FALSE(user().clearTempKeychainData(first.keychainRef, first.keychainPath));
  EXPECT_TRUE(user().clearTempKeychainData(second.keychainRef, second.keychainPath));
}

TEST_F(UserIdentityTest, ClearRemovesAFileAtThePathAndAnswersNoWhenNothingIsThere) {
  EXPECT_FALSE(user().clearTempKeychainData(nullptr, "/nonexistent/plomar-test.keychain"));
  plomartest::TempKeyTable table;  // only for its temporary folder
  const std::string file = table.path("left-over.keychain");
  ASSERT_TRUE(platform::fileio::atomicWrite(file, "x"));
  EXPECT_TRUE(user().clearTempKeychainData(nullptr, file));
  EXPECT_FALSE(platform::fileio::exists(file));
}

TEST_F(UserIdentityTest, WrongPassphraseGivesTheEmptyRecordWithItsTrace) {
  TraceCapture traces;
  user().SaveCertificateIdentityData(scrambledHex(pkcs12_), "another-passphrase");
  EXPECT_TRUE(user().getIdentityForCertificate().empty());
  EXPECT_EQ(traces.appInterfaceLines(), std::vector<std::string>{"Failed to unlocked in identity for certificate"});
}

TEST_F(UserIdentityTest, AnExistingKeychainAtThePathIsReusedOnlyWhenUnlockIsEnabled) {
  struct Case {
    const char* name;
    bool unlockEnabled;
    const char* existingPassphrase;
    bool existingLocked;
    bool expectIdentity;
    bool existingSurvives;
    std::vector<std::string> traces;
  };
  const std::vector<Case> cases = {
      {"disabled: no attempt to open", false, kPassphrase, false, false, true, {}},
      {"enabled, unlocked: reused", true, kPassphrase, false, true, true,
       {"KEY_CHAIN_UNLOCK: Keychain already exists"}},
      {"enabled, locked, same passphrase: unlocked and reused", true, kPassphrase, true, true, true,
       {"KEY_CHAIN_UNLOCK: Keychain already exists", "KEY_CHAIN_UNLOCK: successfully unlocked"}},
      {"enabled, locked, other passphrase: deleted", true, "other-passphrase", true, false, false,
       {"KEY_CHAIN_UNLOCK: Keychain already exists", "KEY_CHAIN_UNLOCK: Failed to unlock open file",
        "KEY_CHAIN_UNLOCK: Failed to create keychain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/tmp/plomar-test-existing-") + std::to_string(&c - cases.data()) + ".keychain";
    auto [status, existing] = TemporaryKeychain::create(path, c.existingPassphrase);
    ASSERT_EQ(status, TemporaryKeychain::CreateStatus::Created);
    if (c.existingLocked) existing->lock();
    user().setKeyChainUnlockEnabled(c.unlockEnabled);
    user().setKeychainPathSourceForTesting([path] { return path; });

    TraceCapture traces;
    ClientIdentityRecord record = user().getIdentityForCertificate();
    EXPECT_EQ(!record.empty(), c.expectIdentity);
    if (c.expectIdentity) {
      EXPECT_EQ(record.keychainRef, existing);
    }
    EXPECT_EQ(TemporaryKeychain::open(path) != nullptr, c.existingSurvives);
    EXPECT_EQ(traces.appInterfaceLines(), c.traces);
    existing->remove();
  }
}

TEST_F(UserIdentityTest, ConcurrentChallengesEachGetTheirOwnKeychain) {
  constexpr int kThreads = 8;
  std::vector<ClientIdentityRecord> records(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { records[i] = user().getIdentityForCertificate(); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (const auto& r : records) {
    EXPECT_FALSE(r.empty());
    paths.insert(r.keychainPath);
    user().clearTempKeychainData(r.keychainRef, r.keychainPath);
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads));
}

TEST_F(UserIdentityTest, TheBuiltInIdentityComesFromTheDeploymentSettings) {
  plomartest::TempKeyTable table;
  const std::string settingsPath = table.value("DeploymentSettingsFile");
  ASSERT_TRUE(platform::plist::writeFile(settingsPath,
                                         platform::Value::dictionary({
                                             {kDeploymentClientIdentityKey, scrambledHex(pkcs12_)},
                                             {kDeploymentClientIdentityPassphraseKey, kPassphrase},
                                         }),
                                         platform::plist::Format::Xml, 0600));
  DeploymentSettings::reload();
  user().SaveCertificateIdentityData("", "");
  user().SaveCertificateIdentityData();
  ClientIdentityRecord record = user().getIdentityForCertificate();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(X509_cmp(record.data->certificate(), cert_), 0);
  user().clearTempKeychainData(record.keychainRef, record.keychainPath);
}

TEST_F(UserIdentityTest, TheIdentityServesAsTheClientCertificateOfATLSContext) {
  ClientIdentityRecord record = user().getIdentityForCertificate();
  ASSERT_FALSE(record.empty());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_TRUE(record.data->installInto(ctx));
  SSL_CTX_free(ctx);

  // The PEM forms read back as the same certificate and its key.
  const std::string certPem = record.data->certificatePEM();
  const std::string keyPem = record.data->privateKeyPEM();
  BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(X509_cmp(cert, cert_), 0);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
  user().clearTempKeychainData(record.keychainRef, record.keychainPath);
}

}  // namespace
