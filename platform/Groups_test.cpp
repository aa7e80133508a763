#include "platform/Groups.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "testing/TestAccount.h"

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

// The system's group tool, one account tool at a time among the test programs.
bool groupTool(const std::string& program, const std::vector<std::string>& arguments) {
  return plomartest::runAccountTool(program, arguments);
}

// A kept answer holds only while the group file is unchanged: a group made, or removed, after it
// was kept is what the next ask answers.
TEST(GroupsTest, AGroupMadeOrRemovedAfterAnAnswerWasKeptIsSeenAtTheNextAsk) {
  if (::geteuid() != 0) GTEST_SKIP() << "changes the system's group database";
  const std::string name = "ptg" + std::to_string(::getpid());
  struct Removed {
    const std::string& name;
    bool made = false;
    ~Removed() {
      if (made) groupTool("/usr/sbin/groupdel", {name});
    }
  } removed{name};
  platform::forgetGroupIds();
  ASSERT_EQ(platform::groupIdNamed(name), std::nullopt);
  ASSERT_EQ(platform::groupIdNamed(name), std::nullopt);  // kept

  ASSERT_TRUE(removed.made = groupTool("/usr/sbin/groupadd", {"-r", name}));
  const struct group* made = ::getgrnam(name.c_str());
  ASSERT_NE(made, nullptr);
  const gid_t gid = made->gr_gid;
  EXPECT_EQ(platform::groupIdNamed(name), std::optional<gid_t>(gid));
  EXPECT_EQ(platform::groupIdNamed(name), std::optional<gid_t>(gid));  // kept

  ASSERT_TRUE(groupTool("/usr/sbin/groupdel", {name}));
  removed.made = false;
  EXPECT_EQ(platform::groupIdNamed(name), std::nullopt);
}

}  // namespace
