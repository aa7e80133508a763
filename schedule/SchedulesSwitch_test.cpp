/*
 * Checks the switch files against a temporary key table: how the machine-wide file and an
 * account's own file combine, who may write them, and which names and paths are refused. Bob's
 * switch is never written, so his answers show the effect of the machine-wide file alone.
 */
#include "schedule/SchedulesSwitch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace {

// One account's switch turns off that account's jobs only; the machine-wide file turns off all.
TEST(SchedulesSwitch, AnAccountsSwitchTurnsOffItsOwnJobsOnlyAndTheMachineWideFileTurnsOffAll) {
  plomartest::TempKeyTable keys;
  const std::string machineWide = keys.value("SchedulerStatusFilePath");
  // The rows share one key table. Each round removes the machine-wide file and rewrites alice's,
  // so no row depends on the one before.
  struct Case {
    const char* name;
    const char* machine;  // nullptr: no file
    bool aliceOn;
    bool aliceOff, bobOff;
  } cases[] = {
      {"nothing written", nullptr, true, false, false},
      {"alice switched her jobs off", nullptr, false, true, false},
      {"alice switched them on again", "1", true, false, false},
      {"root turned every job off", "0", true, true, true},
      {"root's file with a line end", "0\n", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(machineWide);
    if (c.machine) {
      ASSERT_TRUE(plomartest::writeWholeFile(machineWide, c.machine));
    }
    ASSERT_TRUE(schedulesswitch::setAccountSchedulesEnabled("alice", c.aliceOn));
    EXPECT_EQ(schedulesswitch::accountSchedulesEnabled("alice"), c.aliceOn);
    EXPECT_EQ(schedulesswitch::schedulesDisabled("alice"), c.aliceOff);
    EXPECT_EQ(schedulesswitch::schedulesDisabled("bob"), c.bobOff);
  }
  // The file is root's own and no account may write it.
  struct stat st{};
  ASSERT_EQ(::stat(schedulesswitch::accountSwitchPath("alice").c_str(), &st), 0);
  // Compared with the test's own user rather than 0, so the test also works without root.
  EXPECT_EQ(st.st_uid, ::geteuid());
  // The mask 0022 picks the write bits of group and others; reading stays open to them.
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

TEST(SchedulesSwitch, ANameThatIsNotOnePlainComponentOrALinkInTheFilesPlaceIsNeverWritten) {
  plomartest::TempKeyTable keys;
  for (const char* name : {"", "..", "../alice", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(schedulesswitch::accountSwitchPath(name), "");
    EXPECT_FALSE(schedulesswitch::setAccountSchedulesEnabled(name, false));
    // A refused name has an empty path, which holds no "0", and there is no machine-wide file
    // here, so nothing is off.
    EXPECT_FALSE(schedulesswitch::schedulesDisabled(name));
  }
  const std::string path = schedulesswitch::accountSwitchPath("alice");
  const std::string target = keys.path("elsewhere.txt");
  ASSERT_TRUE(plomartest::writeWholeFile(target, "keep"));
  // No switch has been written yet, so the folder for the link must be made first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::create_symlink(target, path);
  EXPECT_FALSE(schedulesswitch::setAccountSchedulesEnabled("alice", false));
  // The write must fail and also leave the link's target as it was.
  EXPECT_EQ(plomartest::readWholeFile(target), "keep");
}

}  // namespace
