/*
 * Checks which recorded processes endLeftovers() kills and when a spawned child has a record,
 * using real sleep processes. The first test writes the records by hand, one right and the others
 * each wrong in one way, and then tells from the signal that ended each child who killed it. The
 * second lets Process write and drop the record itself.
 */
#include <gtest/gtest.h>
#include "platform/ChildRecords.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace records = platform::childrecords;

std::unique_ptr<platform::Process> sleeper(bool endWithParent = false) {
  platform::ProcessOptions o;
  o.executable = "/bin/sleep";
  // Long enough that no child ends by itself during a test.
  o.arguments = {"1000"};
  o.endWithParent = endWithParent;
  return platform::Process::spawn(o);
}

void writeRecord(const fs::path& folder, pid_t pid, const std::string& body) {
  std::ofstream(folder / std::to_string(pid)) << body;
}

// Must match the line add() writes byte for byte, as the second test compares the two.
std::string recordOf(pid_t pid, const records::Identity& id) {
  return std::to_string(pid) + " " + std::to_string(id.startTime) + " " + id.executable + "\n";
}

// Ends it with a signal of our own: SIGTERM when it was still running, SIGKILL when something
// else had killed it before.
int endingSignal(platform::Process& p) {
  p.kill(SIGTERM);
  p.wait();
  return p.termSignal().value_or(0);
}

}  // namespace

TEST(ChildRecords, OnlyARecordedChildThatIsStillTheSameProcessIsEnded) {
  plomartest::TempDir tmp("plomar-children");
  const fs::path folder = tmp.path();
  auto ours = sleeper(), recycled = sleeper(), otherProgram = sleeper(), garbled = sleeper();
  ASSERT_TRUE(ours && recycled && otherProgram && garbled);
  const auto id = records::identityOf(ours->pid());
  ASSERT_TRUE(id);
  // /proc gives the path with its links resolved, and /bin may itself be a link, so the expected
  // path is resolved too.
  EXPECT_EQ(id->executable, fs::canonical("/bin/sleep").string());

  writeRecord(folder, ours->pid(), recordOf(ours->pid(), *id));
  // The same pid started at another time: the recorded child is gone and the pid reused.
  records::Identity earlier = *records::identityOf(recycled->pid());
  earlier.startTime -= 1;
  writeRecord(folder, recycled->pid(), recordOf(recycled->pid(), earlier));
  records::Identity elsewhere = *records::identityOf(otherProgram->pid());
  elsewhere.executable = "/usr/lib/plomar/engine";
  writeRecord(folder, otherProgram->pid(), recordOf(otherProgram->pid(), elsewhere));
  writeRecord(folder, garbled->pid(), "not a record");
  // Nine digits pass as a record name, but the number is above the highest process id Linux gives
  // out (4194304), so no process can have it.
  writeRecord(folder, 999999999, recordOf(999999999, *id));

  const records::LeftoverResult r = records::endLeftovers(folder.string());
  // Our child is not reaped yet, but its pidfd already reports the end, so it counts as ended. The
  // four left alone are the reused pid, the other program, the garbled record and the id without a
  // process.
  EXPECT_EQ(r.ended, 1);
  EXPECT_EQ(r.leftAlone, 4);
  EXPECT_EQ(r.stillRunning, 0);
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(endingSignal(*ours), SIGKILL);
  for (auto* p : {recycled.get(), otherProgram.get(), garbled.get()}) EXPECT_EQ(endingSignal(*p), SIGTERM) << p->pid();
}

TEST(ChildRecords, AChildThatEndsWithItsParentIsRecordedUntilItIsReaped) {
  plomartest::TempDir tmp("plomar-children");
  records::setFolder((fs::path(tmp.path()) / "children").string());
  auto plain = sleeper(false);
  auto tied = sleeper(true);
  ASSERT_TRUE(plain && tied);
  const fs::path record = fs::path(tmp.path()) / "children" / std::to_string(tied->pid());
  // The start time survives exec but the executable does not, so this also shows that the record
  // was taken once the child was running sleep.
  EXPECT_EQ(plomartest::readWholeFile(record), recordOf(tied->pid(), *records::identityOf(tied->pid())));
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "children" / std::to_string(plain->pid())));
  tied->kill(SIGKILL);
  tied->wait();
  EXPECT_FALSE(fs::exists(record));
  plain->kill(SIGKILL);
  plain->wait();
  // The folder belongs to the whole process; left set, it would also record children of later
  // tests.
  records::setFolder("");
}
