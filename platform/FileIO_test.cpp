/*
 * Runs the file helpers against real files in a temporary folder that each test gets for itself.
 * Results are checked through the helpers and also with stat() and a count of folder entries,
 * which shows up a temporary file left behind by a write. Failures are provoked with missing
 * folders, a folder in the place of a file, and a file-size limit set in a child process.
 */
#include "platform/FileIO.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "testing/TestSupport.h"

namespace fs = std::filesystem;
namespace fileio = platform::fileio;

namespace {

class FileIO : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp() keeps the test body from running, so no path is ever built on an
    // empty folder name.
    ASSERT_FALSE(tmp_.path().empty());
    dir = tmp_.path();
  }
  std::size_t entries(const std::string& d) const { return std::distance(fs::directory_iterator(d), {}); }
  plomartest::TempDir tmp_{"fileio_test"};
  std::string dir;
};

TEST_F(FileIO, AtomicWriteReplacesWithModeAndLeavesNoTemporary) {
  const std::string path = dir + "/file.txt";
  ASSERT_TRUE(fileio::atomicWrite(path, "first", 0600));
  // The length is given because the text holds a null byte: 6 + 1 + 5 = 12. Without it the string
  // would end after "second".
  ASSERT_TRUE(fileio::atomicWrite(path, std::string("second\0bytes", 12), 0640));
  EXPECT_EQ(fileio::readFile(path), std::string("second\0bytes", 12));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(dir), 1u);
  ASSERT_TRUE(fileio::atomicWrite(path, ""));
  EXPECT_EQ(fileio::readFile(path), "");
}

TEST_F(FileIO, AtomicWriteFailuresLeaveWhatWasThere) {
  // The missing parent folder is not created on the way.
  EXPECT_FALSE(fileio::atomicWrite(dir + "/missing/file", "x"));
  EXPECT_FALSE(fileio::exists(dir + "/missing"));
  EXPECT_FALSE(fileio::atomicWrite("", "x"));
  EXPECT_FALSE(fileio::atomicWrite(dir + "/", "x"));

  // Renaming over a folder fails: the folder and its content stay, the temporary goes.
  const std::string folder = dir + "/folder";
  ASSERT_TRUE(fileio::createDirectories(folder));
  ASSERT_TRUE(fileio::atomicWrite(folder + "/inside", "keep"));
  EXPECT_FALSE(fileio::atomicWrite(folder, "x"));
  EXPECT_EQ(fileio::readFile(folder + "/inside"), "keep");
  // The temporary would lie beside `folder`, in `dir`, so a single entry means it is gone.
  EXPECT_EQ(entries(dir), 1u);
}

TEST_F(FileIO, AtomicWriteThatCannotFinishKeepsTheOldFile) {
  // A file-size limit makes the write itself fail, even for root.
  const std::string path = dir + "/settings";
  ASSERT_TRUE(fileio::atomicWrite(path, "old content"));
  // The limit is set in a child, so it cannot hamper the tests that follow in this process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default SIGXFSZ ends the process; ignored, it lets the write fail with an error that
    // atomicWrite() can report.
    signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes is far below the 100000 to be written, so the write breaks off partway.
    struct rlimit limit {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    // _exit() skips the destructors and exit handlers copied from the parent. Status 0 means the
    // write failed, as it should.
    _exit(fileio::atomicWrite(path, std::string(100000, 'x')) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write should have failed";
  EXPECT_EQ(fileio::readFile(path), "old content");
  EXPECT_EQ(entries(dir), 1u);
}

TEST_F(FileIO, ReadFile) {
  const std::string path = dir + "/data";
  ASSERT_TRUE(fileio::atomicWrite(path, "0123456789"));
  EXPECT_EQ(fileio::readFile(path), "0123456789");
  EXPECT_EQ(fileio::readFile(path, 10), "0123456789");
  // The cap is inclusive: 10 bytes pass with a cap of 10, while a cap of 9 gives no result at all,
  // not the first nine bytes.
  EXPECT_FALSE(fileio::readFile(path, 9));
  EXPECT_FALSE(fileio::readFile(dir + "/absent"));
  EXPECT_FALSE(fileio::readFile(dir));
}

TEST_F(FileIO, AppendCreatesThenAppends) {
  const std::string path = dir + "/log";
  ASSERT_TRUE(fileio::append(path, "a"));
  ASSERT_TRUE(fileio::append(path, "bc"));
  EXPECT_EQ(fileio::readFile(path), "abc");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Checks only that group and others cannot write.
  EXPECT_EQ(st.st_mode & 0022, 0u);
  EXPECT_FALSE(fileio::append(dir + "/missing/log", "x"));
}

TEST_F(FileIO, QueriesAndRemoval) {
  const std::string nested = dir + "/a/b/c";
  ASSERT_TRUE(fileio::createDirectories(nested, 0700));
  EXPECT_TRUE(fileio::createDirectories(nested));  // already there
  EXPECT_TRUE(fileio::isDirectory(nested));
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u & ~static_cast<unsigned>(umask(umask(0))));
  ASSERT_TRUE(fileio::atomicWrite(nested + "/f", "12345"));
  EXPECT_TRUE(fileio::exists(nested + "/f"));
  EXPECT_FALSE(fileio::isDirectory(nested + "/f"));
  EXPECT_EQ(fileio::fileSize(nested + "/f"), 5u);
  EXPECT_FALSE(fileio::fileSize(dir + "/absent"));
  EXPECT_FALSE(fileio::createDirectories(nested + "/f/sub"));  // a file is in the way

  // Links are followed by the queries, not by removal.
  const std::string outside = dir + "/outside";
  ASSERT_TRUE(fileio::createDirectories(outside));
  ASSERT_TRUE(fileio::atomicWrite(outside + "/precious", "p"));
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/a/link").c_str()), 0);
  EXPECT_TRUE(fileio::isDirectory(dir + "/a/link"));
  EXPECT_TRUE(fileio::removeAll(dir + "/a"));
  EXPECT_FALSE(fileio::exists(dir + "/a"));
  // Removing the tree took away the link but left the folder it points to.
  EXPECT_EQ(fileio::readFile(outside + "/precious"), "p");
  EXPECT_TRUE(fileio::removeAll(dir + "/a"));  // nothing left to remove

  EXPECT_TRUE(fileio::removeFile(outside + "/precious"));
  // An absent file is a failure for removeFile(), whereas removeAll() above counted an absent path
  // as success.
  EXPECT_FALSE(fileio::removeFile(outside + "/precious"));
  EXPECT_FALSE(fileio::removeFile(outside));  // folders are not files
}

}  // namespace
