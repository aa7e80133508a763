/*
 * Fills path keys from a temporary key table and compares each result with a full path, or with an
 * empty string where the user or the profile must be refused.
 */
#include "operations/OperationPaths.h"

#include <gtest/gtest.h>

#include "testing/TempKeyTable.h"

namespace {

TEST(OperationPaths, AUserThatIsNotOnePlainComponentFillsNoPath) {
  plomartest::TempKeyTable keys;
  const std::string alice = keys.makeHome("alice");
  keys.makeHome("bob");
  const std::string escape = "../../../../bob/.local/share/plomar/users/svcB";
  struct Case {
    const char* key;
    std::string profile;
    std::string user;
    std::string path;
  };
  // DeviceInfoPath is not below a home, so its empty profile does no harm. "svc/../svcB" is
  // refused as it stands, although normalizing the path would leave the harmless-looking folder
  // "svcB" and hide that another user's folder was reached.
  const Case cases[] = {
      {"LoginDetailsFilePath", "alice", "svc", alice + "/.local/share/plomar/users/svc/login-details.plist"},
      {"LoginDetailsFilePath", "alice", escape, ""},
      {"LoginDetailsFilePath", "alice", "..", ""},
      {"LoginDetailsFilePath", "alice", "", ""},
      {"DeviceInfoPath", "alice", "svc/../svcB", ""},
      {"DeviceInfoPath", "", "svc", keys.mapped("/var/lib/plomar/users/svc/device-info.plist")},
      // A key that takes only the home needs no user.
      {"ApplicationUserDefault", "alice", "", alice + "/.config/plomar/user-defaults.plist"},
      // No home, no path.
      {"ApplicationUserDefault", "nobody-here", "", ""},
      {"ApplicationUserDefault", "../bob", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(operations::pathForKey(c.key, c.profile, c.user), c.path) << c.key << " " << c.profile << " " << c.user;
  }
}

}  // namespace
