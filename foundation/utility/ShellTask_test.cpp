/*
 * Checks the command runner against real system programs such as printf, sh and cat, so a failure
 * may also come from the machine it runs on. Output cases compare through value_or with a marker
 * text, which keeps an absent result distinct from an empty one. The remaining cases cover stream
 * order, literal arguments, standard input and failures.
 */
#include "foundation/utility/ShellTask.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;

TEST(ShellTask, ReturnsWhatTheProgramPrinted) {
  EXPECT_EQ(ShellTask::executeShellCommandSynchronously("printf", {"%s-%s\n", "a", "b"}).value_or("<none>"), "a-b\n");
  EXPECT_EQ(ShellTask::executeShellCommandSynchronously("/bin/true", {}).value_or("<none>"), "");
}

TEST(ShellTask, StandardErrorJoinsTheSameStreamInOrder) {
  const auto out = ShellTask::executeShellCommandSynchronously(
      "/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 3"});
  EXPECT_EQ(out.value_or("<none>"), "one\ntwo\nthree\n");  // the exit status is not examined
}

TEST(ShellTask, ArgumentsNeverReachAShell) {
  const plomartest::TempDir tmp("shelltask");
  const std::string dir = tmp.path();
  // Were a shell to parse this, the semicolon and the $(...) would create the two files; printf
  // must instead echo it as one literal argument.
  const std::string volume = "My Disk; touch " + dir + "/pwned $(touch " + dir + "/pwned2) `id` | cat";
  const auto out = ShellTask::executeShellCommandSynchronously("printf", {"[%s]", volume});
  EXPECT_EQ(out.value_or("<none>"), "[" + volume + "]");
  EXPECT_FALSE(fs::exists(dir + "/pwned"));
  EXPECT_FALSE(fs::exists(dir + "/pwned2"));
}

TEST(ShellTask, StandardInputIsTheNullDevice) {
  // cat would wait for ever on an open terminal or pipe; on /dev/null it ends at once.
  EXPECT_EQ(ShellTask::executeShellCommandSynchronously("cat", {}).value_or("<none>"), "");
  const platform::ProcessOptions task = ShellTask::taskForShellCommand("/bin/echo", {"x y"});
  EXPECT_EQ(task.executable, "/bin/echo");
  EXPECT_EQ(task.arguments, (std::vector<std::string>{"x y"}));
}

TEST(ShellTask, FailuresGiveNoText) {
  EXPECT_FALSE(ShellTask::executeShellCommandSynchronously("/no/such/program", {}));
  // printf turns the octal escape \377 into the byte 0xFF, which cannot occur in UTF-8.
  EXPECT_FALSE(ShellTask::executeShellCommandSynchronously("printf", {"ok\\377"}));  // not UTF-8
}

}  // namespace
