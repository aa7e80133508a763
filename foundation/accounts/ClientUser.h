/*
 * Holds the login, key and server details of an account as plain members behind getters and
 * setters. Nothing is checked, derived or locked here: a setter changes its own member and no
 * other, so whoever fills the record must keep related fields in step. The compiler's own copy
 * operations carry the members, so a new member is copied without further code.
 */
#pragma once
// The account record of one operation, filled by the operation's controller from the login
// details. A plain value: copies are independent records.

#include <string>
#include <utility>

class ClientUser {
 public:
  ClientUser() = default;

  // The text getters return references into this object. Such a reference ends with the object and
  // shows a later set of the same field, so take a copy to keep the old value.
  const std::string& UserName() const { return mUserName; }
  // Taken by value and moved in: a caller's temporary is not copied again, and a caller's own
  // string stays as it was.
  void setUserName(std::string v) { mUserName = std::move(v); }
  const std::string& Password() const { return mPassword; }
  void setPassword(std::string v) { mPassword = std::move(v); }
  // Kept as text, so a caller that needs a number must convert it.
  const std::string& Port() const { return mPort; }
  void setPort(std::string v) { mPort = std::move(v); }
  const std::string& QarnServerIP() const { return mQarnServerIP; }
  void setQarnServerIP(std::string v) { mQarnServerIP = std::move(v); }
  const std::string& WebServerIP() const { return mWebServerIP; }
  void setWebServerIP(std::string v) { mWebServerIP = std::move(v); }
  const std::string& PrivateKey() const { return mPrivateKey; }
  void setPrivateKey(std::string v) { mPrivateKey = std::move(v); }
  bool isDefaultKey() const { return isDefaultKey_; }
  void setISDefaultKey(bool v) { isDefaultKey_ = v; }
  bool isQarnUser() const { return isQarnUser_; }
  void setQarnUser(bool v) { isQarnUser_ = v; }
  bool isBusinessUser() const { return isBusinessUser_; }
  void setIsBusinessUser(bool v) { isBusinessUser_ = v; }
  const std::string& LoggedUserName() const { return mLoggedUserName; }
  void setLoggedUserName(std::string v) { mLoggedUserName = std::move(v); }
  const std::string& LoggedPassword() const { return mLoggedPassword; }
  void setLoggedPassword(std::string v) { mLoggedPassword = std::move(v); }
  const std::string& mMPCName() const { return mMPCName_; }
  void setMPCName(std::string v) { mMPCName_ = std::move(v); }
  // Stored apart from Password(): setting one does not update the other.
  const std::string& EncodedPwd() const { return mEncodedPwd; }
  void setEncodedPwd(std::string v) { mEncodedPwd = std::move(v); }
  const std::string& EncodedPrivKey() const { return mEncodedPrivKey; }
  void setEncodedPvtKey(std::string v) { mEncodedPrivKey = std::move(v); }
  const std::string& Server1() const { return mServer1; }
  void setServer1Name(std::string v) { mServer1 = std::move(v); }
  const std::string& mAccountPlanType() const { return mAccountPlanType_; }
  void setMAccountPlanType(std::string v) { mAccountPlanType_ = std::move(v); }
  bool isSubAccount() const { return isSubAccount_; }
  void setIsSubAccount(bool v) { isSubAccount_ = v; }
  const std::string& serverIP() const { return serverIP_; }
  void setServerIP(std::string v) { serverIP_ = std::move(v); }

 private:
  std::string mUserName;
  std::string mPassword;
  std::string mPort;
  std::string mQarnServerIP;
  std::string mWebServerIP;
  std::string mPrivateKey;
  // The flags need these initial values, as a default-constructed record would otherwise hold
  // indeterminate bools.
  bool isDefaultKey_ = false;
  bool isQarnUser_ = false;
  bool isBusinessUser_ = false;
  std::string mLoggedUserName;
  std::string mLoggedPassword;
  // The trailing underscore keeps the member apart from the getter mMPCName(), as a class cannot
  // use one name for both.
  std::string mMPCName_;
  std::string mEncodedPwd;
  std::string mEncodedPrivKey;
  std::string mServer1;
  std::string mAccountPlanType_;
  bool isSubAccount_ = false;  // copies carry it too
  std::string serverIP_;
};
