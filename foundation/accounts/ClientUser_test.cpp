/*
 * Checks the two account records, ClientUser and NuberoUserData, for their empty start and for
 * copies that carry the values set and then live apart from the original. Both copy tests fill a
 * record, copy it, compare the copy through the getters and finally change the copy to see that
 * the original stays the same.
 */
#include "foundation/accounts/ClientUser.h"

#include <gtest/gtest.h>

#include "foundation/accounts/NuberoUserData.h"

namespace {

// The texts all differ, so a getter wired to the wrong member shows up as a wrong value. The flags
// set here are true, the opposite of their default, so one lost in a copy would read false and
// fail.
ClientUser filledClientUser() {
  ClientUser u;
  u.setUserName("u1");
  u.setPassword("pw");
  u.setPort("443");
  u.setQarnServerIP("10.0.0.1");
  u.setWebServerIP("10.0.0.2");
  u.setPrivateKey("pk");
  u.setISDefaultKey(true);
  u.setQarnUser(true);
  u.setIsBusinessUser(true);
  u.setLoggedUserName("login");
  u.setLoggedPassword("loginpw");
  u.setMPCName("mac-folder");
  u.setEncodedPwd("epw");
  u.setEncodedPvtKey("epk");
  u.setServer1Name("s1");
  u.setMAccountPlanType("plan");
  u.setServerIP("10.0.0.3");
  return u;
}

// Reading the flags of a fresh record is meaningful only because the class gives them initial
// values.
TEST(ClientUser, StartsEmpty) {
  ClientUser u;
  EXPECT_EQ(u.UserName(), "");
  EXPECT_EQ(u.serverIP(), "");
  EXPECT_FALSE(u.isDefaultKey());
  EXPECT_FALSE(u.isQarnUser());
  EXPECT_FALSE(u.isBusinessUser());
  EXPECT_FALSE(u.isSubAccount());
}

// The copy is made by the compiler's own copy constructor, so this also guards against a
// hand-written one that forgets a field checked here.
TEST(ClientUser, ACopyCarriesEveryFieldAndIsIndependent) {
  ClientUser original = filledClientUser();
  ClientUser copy = original;
  EXPECT_EQ(copy.UserName(), "u1");
  EXPECT_EQ(copy.Password(), "pw");
  EXPECT_EQ(copy.Port(), "443");
  EXPECT_EQ(copy.QarnServerIP(), "10.0.0.1");
  EXPECT_EQ(copy.WebServerIP(), "10.0.0.2");
  EXPECT_EQ(copy.PrivateKey(), "pk");
  EXPECT_TRUE(copy.isDefaultKey());
  EXPECT_TRUE(copy.isQarnUser());
  EXPECT_TRUE(copy.isBusinessUser());
  EXPECT_EQ(copy.LoggedUserName(), "login");
  EXPECT_EQ(copy.LoggedPassword(), "loginpw");
  EXPECT_EQ(copy.mMPCName(), "mac-folder");
  EXPECT_EQ(copy.EncodedPwd(), "epw");
  EXPECT_EQ(copy.EncodedPrivKey(), "epk");
  EXPECT_EQ(copy.Server1(), "s1");
  EXPECT_EQ(copy.mAccountPlanType(), "plan");
  EXPECT_EQ(copy.serverIP(), "10.0.0.3");

  // One text and one flag are changed in the copy; the original must still give the values it was
  // filled with.
  copy.setPassword("changed");
  copy.setQarnUser(false);
  EXPECT_EQ(original.Password(), "pw");
  EXPECT_TRUE(original.isQarnUser());
}

// This class copies by a hand-written list of fields, where one is easily forgotten. Each field is
// therefore set to something other than its default before the copy.
TEST(NuberoUserData, StartsEmptyAndACopyCarriesEveryField) {
  NuberoUserData empty;
  EXPECT_EQ(empty.userName(), "");
  EXPECT_EQ(empty.serverType(), 0);
  EXPECT_FALSE(empty.isSSL());

  NuberoUserData d;
  d.setUserName("u1");
  d.setPassword("pw");
  d.setPort("443");
  d.setQarnServerIP("q");
  d.setWebServerIP("w");
  d.setPrivateKey("pk");
  d.setLoggedUserName("lu");
  d.setLoggedPassword("lp");
  d.setMpcName("mpc");
  d.setEncodedPwd("ep");
  d.setEncodedPrivKey("ek");
  d.setServer1("s1");
  d.setAccountPlanType("plan");
  d.setIsSubAccount(true);
  d.setIsDefaultKeyAccount(true);
  // A negative number, to show that the signed value comes through unchanged.
  d.setServerType(-7);
  d.setServerRoot("/root");
  d.setDeviceID("dev");
  d.setNickName("nick");
  d.setIsSSL(true);
  d.setIsQarnUser(true);
  d.setServerIP("ip");

  // The copy constructor hands over to operator=, so this one line exercises both.
  NuberoUserData c(d);
  // Pairs of what the copy gives and what was set. EXPECT_EQ does not stop the test, so one run
  // reports all the texts that differ.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {c.userName(), "u1"},        {c.password(), "pw"},         {c.port(), "443"},
      {c.qarnServerIP(), "q"},     {c.webServerIP(), "w"},       {c.privateKey(), "pk"},
      {c.loggedUserName(), "lu"},  {c.loggedPassword(), "lp"},   {c.mpcName(), "mpc"},
      {c.encodedPwd(), "ep"},      {c.encodedPrivKey(), "ek"},   {c.server1(), "s1"},
      {c.accountPlanType(), "plan"}, {c.serverRoot(), "/root"}, {c.deviceID(), "dev"},
      {c.nickName(), "nick"},      {c.serverIP(), "ip"},
  };
  for (const auto& [got, want] : texts) EXPECT_EQ(got, want);
  EXPECT_TRUE(c.isSubAccount());
  EXPECT_TRUE(c.isDefaultKeyAccount());
  EXPECT_EQ(c.serverType(), -7);
  EXPECT_TRUE(c.isSSL());
  EXPECT_TRUE(c.isQarnUser());

  // The copy takes a new name and the original must keep "u1".
  c.setUserName("other");
  EXPECT_EQ(d.userName(), "u1");
}

}  // namespace
