#include "platform/Groups.h"

#include <gtest/gtest.h>
#include <grp.h>

namespace {

// The answers are the group database's own, whether asked anew or kept.
TEST(GroupsTest, AnswersAreTheGroupDatabasesAskedOnceOrAgain) {
  platform::forgetGroupIds();
  const struct group* root = ::getgrgid(0);
  ASSERT_NE(root, nullptr);
  const std::string rootName = root->gr_name;
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "asked" : "kept");
    EXPECT_EQ(platform::groupIdNamed(rootName), std::optional<gid_t>(0));
    EXPECT_EQ(platform::groupIdNamed("no-such-group-here"), std::nullopt);
  }
}

}  // namespace
