// A writer process killed in the middle of a batch, and one whose file cannot grow: the database
// opens intact afterwards and holds whole batches only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "testing/backupset_db/BackupSetTestSupport.h"

extern char** environ;

namespace {

using namespace bsdbtest;

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

// The argument and environment arrays are built before fork, because the child of a process with
// several threads may call only async-signal-safe functions until execve. When pipe or fork fails,
// pid stays -1, which the tests catch with ASSERT_GT.
Child spawnWriter(const plomartest::TempKeyTable& keys, const std::string& mode, int round) {
  std::vector<std::string> env = keys.childEnvironment();
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = BACKUPSET_DB_CRASH_WRITER, roundText = std::to_string(round);
  std::string m = mode, user = kUser, profile = kProfile;
  std::vector<char*> argv{exe.data(), m.data(), user.data(), profile.data(), roundText.data(), nullptr};
  int fds[2];
  if (::pipe(fds) != 0) return {};
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has given up its write end by now, so fgets reports end of file once the writer is
  // gone instead of blocking.
  c.out = ::fdopen(fds[0], "r");
  return c;
}

TEST_F(BackupSetDBTest, AWriterKilledMidBatchLeavesWholeBatches) {
  int reported = 0;
  for (int round = 0; round < 3; ++round) {
    Child c = spawnWriter(*keys_, "crash", round);
    ASSERT_GT(c.pid, 0);
    char line[128];
    int batches = 0;
    // Ends after three reported batches, or earlier if the writer exits and the pipe closes.
    while (batches < 3 && std::fgets(line, sizeof line, c.out)) {
      if (std::strncmp(line, "batch ", 6) == 0) ++batches;
    }
    // Somewhere inside the next batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 15 * round));
    ::kill(c.pid, SIGKILL);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    std::fclose(c.out);
    // The writer must have died from the signal; an exit of its own would mean that no batch was
    // interrupted.
    ASSERT_TRUE(WIFSIGNALED(status));
    reported += batches;
  }
  const std::string main = dedupFolder() + "/" + kUser + ".hv";
  EXPECT_EQ(scalar(main, "PRAGMA integrity_check"), "ok");
  const long long rowsStored = std::stoll(scalar(main, "SELECT count(*) FROM hvfile"));
  // Each batch holds 4000 rows, so any remainder would be part of a torn batch.
  EXPECT_EQ(rowsStored % 4000, 0);
  EXPECT_GE(rowsStored, reported * 4000LL);
  // A batch may be committed without having been counted here, and one such batch is allowed for
  // each of the three rounds. With 9 counted, 36000 to 48000 rows pass.
  EXPECT_LE(rowsStored, (reported + 3) * 4000LL);
  // And the controller opens it and goes on writing.
  open(1);
  addFiles({"/after/crash.txt"});
  EXPECT_EQ(fileCount(), rowsStored + 1);
}

TEST_F(BackupSetDBTest, AFullDiskFailsTheBatchAndKeepsTheCommittedOnes) {
  Child c = spawnWriter(*keys_, "fill", 0);
  ASSERT_GT(c.pid, 0);
  char line[128];
  int committed = 0;
  int failedAt = -1;
  while (std::fgets(line, sizeof line, c.out)) {
    if (std::strncmp(line, "batch ", 6) == 0) ++committed;
    if (std::sscanf(line, "failed %d", &failedAt) == 1) break;
  }
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  std::fclose(c.out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_GT(committed, 0);
  // Batches are numbered from zero, so after 5 commits the failing one must call itself 5.
  EXPECT_EQ(failedAt, committed);
  const std::string main = dedupFolder() + "/" + kUser + ".hv";
  EXPECT_EQ(scalar(main, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(std::stoll(scalar(main, "SELECT count(*) FROM hvfile")), committed * 4000LL);
}

}  // namespace
