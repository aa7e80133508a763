// A merge killed with SIGKILL leaves the index intact and its journal in place; the next merge
// applies the journal whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "index_db/DataBaseWrapper.h"
#include "index_db/IndexTestSupport.h"
#include "index_db/LocalNBDatabaseWrapper.h"

extern char** environ;

namespace {

using namespace indexdbtest;

TEST_F(IndexDBTest, AMergeKilledMidwayIsMergedAgainOnTheNextRunWithNothingLost) {
  const std::string folder = keys_->path("drive/Plomar/crashuser/ldb/");
  const std::string user = "crashuser";
  constexpr int kRows = 1500;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : keys_->environment()) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = INDEX_DB_MERGE_WRITER, f = folder, u = user, n = std::to_string(kRows);
  std::vector<char*> argv{exe.data(), f.data(), u.data(), n.data(), nullptr};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  FILE* out = ::fdopen(fds[0], "r");
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  ASSERT_EQ(std::string(line), "merging\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::fclose(out);
  ASSERT_TRUE(WIFSIGNALED(status));

  const std::string index = folder + user + ".hvenc";
  EXPECT_EQ(scalar(index, "PRAGMA integrity_check", true), "ok");
  int journals = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) journals += e.path().extension() == ".hvt";
  EXPECT_EQ(journals, 1);

  LocalNBDatabaseWrapper::setDedupResolverForTesting([](const std::string&) { return false; });
  LocalNBDatabaseWrapper::setMergePauseForTesting(50, 0);
  EXPECT_TRUE(DataBaseWrapper().updateMasterDataBase(folder, user));
  LocalNBDatabaseWrapper::setMergePauseForTesting(50, 100);
  LocalNBDatabaseWrapper::setDedupResolverForTesting(nullptr);
  EXPECT_EQ(scalar(index, "SELECT count(*) FROM hvfile", true), std::to_string(kRows));
  EXPECT_EQ(scalar(index, "SELECT count(DISTINCT NAME) FROM hvfile", true), std::to_string(kRows));
  journals = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) journals += e.path().extension() == ".hvt";
  EXPECT_EQ(journals, 0);
}

}  // namespace
