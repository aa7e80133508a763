#include "foundation/accounts/AdminNotificationBlock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Value.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::Value;

// The account the notification details were handed to: the file is that account's own.
constexpr uid_t kAccount = 65534;

TEST(AdminNotificationBlock, OnlyRootsOwnRecordOfTheSwitchDecidesWhateverTheAccountsCopySays) {
  if (::geteuid() != 0) GTEST_SKIP() << "the files' owners matter";
  struct Case {
    const char* what;
    std::optional<std::int64_t> rootsState;  // the dashboard's switch, as root recorded it
    std::optional<Value> details;           // the notification details file's state
    bool detailsAreTheAccounts;
    bool blocked;
  };
  const Case cases[] = {
      {"blocked by the switch, lifted in the account's copy", 1, Value(0), true, true},
      {"lifted by the switch, blocked in the account's copy", 0, Value(1), true, false},
      {"no switch recorded, the account's copy says blocked", std::nullopt, Value(true), true, false},
      // The dashboard sends an integer: every reader takes it, not only a true bool.
      {"the switch's integer", 1, std::nullopt, true, true},
      // An older build kept the state in the details file while it was still root's own.
      {"an older build's state in root's own details file", std::nullopt, Value(1), false, true},
      {"nothing anywhere", std::nullopt, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plomartest::TempKeyTable keys;
    const std::string details = platform::text::format(keys.value("NotificationDetailsRootFilePath"), {"svc"});
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(details), 0750));
    if (c.details) {
      ASSERT_TRUE(platform::plist::writeFile(details, Value::dictionary({{"adminNotificationEnableState", *c.details}}),
                                             platform::plist::Format::Xml, 0600));
      if (c.detailsAreTheAccounts) {
        ASSERT_EQ(::chown(details.c_str(), kAccount, kAccount), 0);
      }
    }
    if (c.rootsState) {
      ASSERT_TRUE(AdminNotificationBlock::setState("svc", *c.rootsState));
    }
    EXPECT_EQ(AdminNotificationBlock::isBlocked("svc"), c.blocked);
    if (c.rootsState) {
      struct stat st {};
      ASSERT_EQ(::lstat(AdminNotificationBlock::pathForUser("svc").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 077, 0u);
    }
  }
}

}  // namespace
