/*
 * Copies the record field by field, because std::atomic members rule out the compiler's own copy.
 * The constructor starts from default members and leaves the work to operator=, so a new field has
 * to be added in that one list or copies will silently lack it.
 */
#include "foundation/accounts/NuberoUserData.h"

NuberoUserData::NuberoUserData(const NuberoUserData& other) { *this = other; }

NuberoUserData& NuberoUserData::operator=(const NuberoUserData& other) {
  if (this == &other) return *this;
  userName_ = other.userName_;
  password_ = other.password_;
  port_ = other.port_;
  qarnServerIP_ = other.qarnServerIP_;
  webServerIP_ = other.webServerIP_;
  privateKey_ = other.privateKey_;
  loggedUserName_ = other.loggedUserName_;
  loggedPassword_ = other.loggedPassword_;
  mpcName_ = other.mpcName_;
  encodedPwd_ = other.encodedPwd_;
  encodedPrivKey_ = other.encodedPrivKey_;
  server1_ = other.server1_;
  accountPlanType_ = other.accountPlanType_;
  // An atomic cannot be assigned from another atomic, so the value is loaded first and then
  // stored.
  isSubAccount_ = other.isSubAccount_.load();
  isDefaultKeyAccount_ = other.isDefaultKeyAccount_.load();
  serverType_ = other.serverType_.load();
  serverRoot_ = other.serverRoot_;
  deviceID_ = other.deviceID_;
  nickName_ = other.nickName_;
  isSSL_ = other.isSSL_.load();
  isQarnUser_ = other.isQarnUser_.load();
  serverIP_ = other.serverIP_;
  return *this;
}
