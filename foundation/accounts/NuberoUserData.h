/*
 * Holds an account's texts in AtomicText and its flags and number in std::atomic, so that each get
 * or set stands alone without a lock around the record. Nothing ties the fields together: a reader
 * between setUserName and setPassword can see the new name with the old password. Code that needs
 * a matching set must arrange that itself, for example by filling the record before other threads
 * get it.
 */
#pragma once
// The account record of the core-operation, index-database and server-database family.
// Fields may be written by one thread while others read them.

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/text/AtomicText.h"

// Declaring the copy operations also suppresses the implicit moves, so std::move on a record still
// copies it.
class NuberoUserData {
 public:
  NuberoUserData() = default;
  NuberoUserData(const NuberoUserData& other);
  // The copy is not one snapshot: while another thread writes to the source, the result can mix
  // older and newer fields. Assigning a record to itself does nothing.
  NuberoUserData& operator=(const NuberoUserData& other);

  // The text getters return a string of the caller's own, not a reference, so a later set by
  // another thread cannot change or free it under the reader.
  std::string userName() const { return userName_.get(); }
  void setUserName(std::string v) { userName_.set(std::move(v)); }
  std::string password() const { return password_.get(); }
  void setPassword(std::string v) { password_.set(std::move(v)); }
  std::string port() const { return port_.get(); }
  void setPort(std::string v) { port_.set(std::move(v)); }
  std::string qarnServerIP() const { return qarnServerIP_.get(); }
  void setQarnServerIP(std::string v) { qarnServerIP_.set(std::move(v)); }
  std::string webServerIP() const { return webServerIP_.get(); }
  void setWebServerIP(std::string v) { webServerIP_.set(std::move(v)); }
  std::string privateKey() const { return privateKey_.get(); }
  void setPrivateKey(std::string v) { privateKey_.set(std::move(v)); }
  std::string loggedUserName() const { return loggedUserName_.get(); }
  void setLoggedUserName(std::string v) { loggedUserName_.set(std::move(v)); }
  std::string loggedPassword() const { return loggedPassword_.get(); }
  void setLoggedPassword(std::string v) { loggedPassword_.set(std::move(v)); }
  std::string mpcName() const { return mpcName_.get(); }
  void setMpcName(std::string v) { mpcName_.set(std::move(v)); }
  std::string encodedPwd() const { return encodedPwd_.get(); }
  void setEncodedPwd(std::string v) { encodedPwd_.set(std::move(v)); }
  std::string encodedPrivKey() const { return encodedPrivKey_.get(); }
  void setEncodedPrivKey(std::string v) { encodedPrivKey_.set(std::move(v)); }
  std::string server1() const { return server1_.get(); }
  void setServer1(std::string v) { server1_.set(std::move(v)); }
  std::string accountPlanType() const { return accountPlanType_.get(); }
  void setAccountPlanType(std::string v) { accountPlanType_.set(std::move(v)); }
  // The flags are read and stored through the atomic's conversions, which use the strictest memory
  // order, sequential consistency.
  bool isSubAccount() const { return isSubAccount_; }
  void setIsSubAccount(bool v) { isSubAccount_ = v; }
  bool isDefaultKeyAccount() const { return isDefaultKeyAccount_; }
  void setIsDefaultKeyAccount(bool v) { isDefaultKeyAccount_ = v; }
  // 0 regular account, 3 rsync-protocol account, other values deduplicating.
  std::int32_t serverType() const { return serverType_; }
  // Any number is accepted; by the rule above -7 would count as deduplicating.
  void setServerType(std::int32_t v) { serverType_ = v; }
  std::string serverRoot() const { return serverRoot_.get(); }
  void setServerRoot(std::string v) { serverRoot_.set(std::move(v)); }
  std::string deviceID() const { return deviceID_.get(); }
  void setDeviceID(std::string v) { deviceID_.set(std::move(v)); }
  std::string nickName() const { return nickName_.get(); }
  void setNickName(std::string v) { nickName_.set(std::move(v)); }
  bool isSSL() const { return isSSL_; }
  void setIsSSL(bool v) { isSSL_ = v; }
  bool isQarnUser() const { return isQarnUser_; }
  void setIsQarnUser(bool v) { isQarnUser_ = v; }
  std::string serverIP() const { return serverIP_.get(); }
  void setServerIP(std::string v) { serverIP_.set(std::move(v)); }

 private:
  AtomicText userName_;
  AtomicText password_;
  AtomicText port_;
  AtomicText qarnServerIP_;
  AtomicText webServerIP_;
  AtomicText privateKey_;
  AtomicText loggedUserName_;
  AtomicText loggedPassword_;
  AtomicText mpcName_;
  AtomicText encodedPwd_;
  AtomicText encodedPrivKey_;
  AtomicText server1_;
  AtomicText accountPlanType_;
  // The initial values matter: before C++20 a default-constructed atomic holds no defined value.
  std::atomic<bool> isSubAccount_{false};
  std::atomic<bool> isDefaultKeyAccount_{false};
  // A fresh record thus reads as a regular account until setServerType is called, so 0 does not
  // show whether the type was ever set.
  std::atomic<std::int32_t> serverType_{0};
  AtomicText serverRoot_;
  AtomicText deviceID_;
  AtomicText nickName_;
  std::atomic<bool> isSSL_{false};
  std::atomic<bool> isQarnUser_{false};
  AtomicText serverIP_;
};
