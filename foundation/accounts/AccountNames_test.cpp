/*
 * Runs a table of messages through firstNameThatIsNotPlain and namesArePlain and expects the two
 * to agree on each. A row pairs a message with the one key to be reported, and the rows cover the
 * path rules, the rank among the keys, the nested operationData and input that is no dictionary.
 */
#include "foundation/accounts/AccountNames.h"

#include <gtest/gtest.h>

#include "platform/Json.h"

namespace {

using platform::Value;

TEST(AccountNames, AMessageNamingAnAccountOrMachineThatIsNotOnePlainComponentIsCaught) {
  // One byte over the 255 a component may have, so its length alone makes it bad.
  const std::string tooLong(256, 'u');
  struct Case {
    Value data;
    // Empty when the message must pass.
    std::string badKey;
  };
  // In the row with three names "svc" is plain, and DeviceId (place 7 in the key list) is reported
  // ahead of nickName (place 10). The text with a NUL is built with its length, 5, since a bare
  // literal would end at the NUL and pass as "svc".
  const Case cases[] = {
      {Value::dictionary({{"profileName", "alice"}, {"nuberoUserName", "svc"}}), ""},
      {Value::dictionary({{"nuberoUserName", "../../../home/bob/.local/share/plomar/users/svcB"}}), "nuberoUserName"},
      {Value::dictionary({{"profileName", "alice"}, {"userName", ".."}}), "userName"},
      {Value::dictionary({{"UserName", "svc"}, {"Profile", "a/b"}}), "Profile"},
      {Value::dictionary({{"ProfileName", "."}}), "ProfileName"},
      // Of two bad names, the profile's is named first, whatever the keys' own order.
      {Value::dictionary({{"Profile", "a/b"}, {"profileName", ".."}}), "profileName"},
      {Value::dictionary({{"nickName", "x/.."}, {"DeviceId", "../dev"}, {"UserName", "svc"}}), "DeviceId"},
      {Value::dictionary({{"Username", std::string("svc\0x", 5)}}), "Username"},
      {Value::dictionary({{"userName", tooLong}}), "userName"},
      {Value::dictionary({{"DeviceId", "../dev"}}), "DeviceId"},
      {Value::dictionary({{"device_id", "/abs"}}), "device_id"},
      // The operation request carries its device and computer folder one level down.
      {Value::dictionary({{"userName", "svc"}, {"operationData", Value::dictionary({{"deviceID", "../d"}})}}),
       "deviceID"},
      {Value::dictionary({{"operationData", Value::dictionary({{"nickName", "x/.."}})}}), "nickName"},
      // An empty text, other types and other keys name nothing.
      {Value::dictionary({{"nuberoUserName", ""}, {"profileName", 5}}), ""},
      {Value::dictionary({{"DBPath", "/media/x/../y"}, {"localBackupDestination", "/media/a/b"}}), ""},
      {Value(""), ""},
      {Value::array({"../x"}), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AccountNames::firstNameThatIsNotPlain(c.data), c.badKey) << platform::json::serialize(c.data);
    EXPECT_EQ(AccountNames::namesArePlain(c.data), c.badKey.empty()) << platform::json::serialize(c.data);
  }
}

}  // namespace
