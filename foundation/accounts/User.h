#pragma once
// The process-wide account record, and the client identity that the HTTPS request objects present
// when a server asks for a client certificate.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/text/AtomicText.h"
#include "foundation/http/ClientIdentity.h"

// Deployment settings that hold the built-in identity: the request-scrambled hexadecimal form of
// a PKCS#12 file, and the passphrase of that file and of the temporary keychains.
inline constexpr const char* kDeploymentClientIdentityKey = "ClientIdentity";
inline constexpr const char* kDeploymentClientIdentityPassphraseKey = "ClientIdentityPassphrase";

class User {
 public:
  static User& sharedUser();
  User(const User&) = delete;
  User& operator=(const User&) = delete;

  // Client identity.
  // Takes the built-in identity and passphrase from the deployment settings.
  void SaveCertificateIdentityData();
  void SaveCertificateIdentityData(const std::string& scrambledHexIdentity, const std::string& passphrase);
  std::vector<std::uint8_t> decodeCertificateData() const;
  ClientIdentityRecord getIdentityForCertificate();
  // Deletes the keychain (when given), then the file at `path` when one exists; true when
  // anything was deleted.
  bool clearTempKeychainData(const std::shared_ptr<TemporaryKeychain>& keychain, const std::string& path);
  // Where the next temporary keychain is named; tests replace the UUID source. Empty: the default.
  void setKeychainPathSourceForTesting(std::function<std::string()> source);

  std::string UserName() const { return mUserName.get(); }
  void setUserName(std::string v) { mUserName.set(std::move(v)); }
  std::string Password() const { return mPassword.get(); }
  void setPassword(std::string v) { mPassword.set(std::move(v)); }
  std::string Port() const { return mPort.get(); }
  void setPort(std::string v) { mPort.set(std::move(v)); }
  std::string QarnServerIP() const { return mQarnServerIP.get(); }
  void setQarnServerIP(std::string v) { mQarnServerIP.set(std::move(v)); }
  std::string WebServerIP() const { return mWebServerIP.get(); }
  void setWebServerIP(std::string v) { mWebServerIP.set(std::move(v)); }
  std::string PrivateKey() const { return mPrivateKey.get(); }
  void setPrivateKey(std::string v) { mPrivateKey.set(std::move(v)); }
  bool isDefaultKey() const { return isDefaultKey_; }
  void setISDefaultKey(bool v) { isDefaultKey_ = v; }
  bool isQarnUser() const { return isQarnUser_; }
  void setQarnUser(bool v) { isQarnUser_ = v; }
  bool isBusinessUser() const { return isBusinessUser_; }
  void setIsBusinessUser(bool v) { isBusinessUser_ = v; }
  std::string LoggedUserName() const { return mLoggedUserName.get(); }
  void setLoggedUserName(std::string v) { mLoggedUserName.set(std::move(v)); }
  std::string LoggedPassword() const { return mLoggedPassword.get(); }
  void setLoggedPassword(std::string v) { mLoggedPassword.set(std::move(v)); }
  std::string mMPCName() const { return mMPCName_.get(); }
  void setMPCName(std::string v) { mMPCName_.set(std::move(v)); }
  std::string EncodedPwd() const { return mEncodedPwd.get(); }
  void setEncodedPwd(std::string v) { mEncodedPwd.set(std::move(v)); }
  std::string EncodedPrivKey() const { return mEncodedPrivKey.get(); }
  void setEncodedPvtKey(std::string v) { mEncodedPrivKey.set(std::move(v)); }
  std::string Server1() const { return mServer1.get(); }
  void setServer1Name(std::string v) { mServer1.set(std::move(v)); }
  std::string mAccountPlanType() const { return mAccountPlanType_.get(); }
  void setMAccountPlanType(std::string v) { mAccountPlanType_.set(std::move(v)); }
  bool mUnlimtedAccess() const { return mUnlimtedAccess_; }
  void setMUnlimtedAccess(bool v) { mUnlimtedAccess_ = v; }
  bool mIsSubAccount() const { return mIsSubAccount_; }
  void setMIsSubAccount(bool v) { mIsSubAccount_ = v; }
  std::string WebServerAddress() const { return mWebServerAddress.get(); }
  void setWebServerAddress(std::string v) { mWebServerAddress.set(std::move(v)); }
  bool isNewDBQarnUser() const { return isNewDBQarnUser_; }
  void setIsNewDBQarnUser(bool v) { isNewDBQarnUser_ = v; }
  bool keyChainUnlockEnabled() const { return keyChainUnlockEnabled_; }
  void setKeyChainUnlockEnabled(bool v) { keyChainUnlockEnabled_ = v; }
  std::string serverIP() const { return serverIP_.get(); }
  void setServerIP(std::string v) { serverIP_.set(std::move(v)); }
  std::string token() const { return token_.get(); }
  void setToken(std::string v) { token_.set(std::move(v)); }

 private:
  User() = default;
  std::string nextKeychainPath() const;

  AtomicText mUserName;
  AtomicText mPassword;
  AtomicText mPort;
  AtomicText mQarnServerIP;
  AtomicText mWebServerIP;
  AtomicText mPrivateKey;
  std::atomic<bool> isDefaultKey_{false};
  std::atomic<bool> isQarnUser_{false};
  std::atomic<bool> isBusinessUser_{false};
  AtomicText mLoggedUserName;
  AtomicText mLoggedPassword;
  AtomicText mMPCName_;
  AtomicText mEncodedPwd;
  AtomicText mEncodedPrivKey;
  AtomicText mServer1;
  AtomicText mAccountPlanType_;
  std::atomic<bool> mUnlimtedAccess_{true};
  std::atomic<bool> mIsSubAccount_{false};
  AtomicText mWebServerAddress;
  std::atomic<bool> isNewDBQarnUser_{false};
  std::atomic<bool> keyChainUnlockEnabled_{false};
  AtomicText serverIP_;
  AtomicText token_;

  AtomicText identityText_;
  AtomicText identityPassphrase_;
  mutable std::mutex keychainPathMutex_;
  std::function<std::string()> keychainPathSource_;
};
