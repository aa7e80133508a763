#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::Value;
namespace notify = platform::notify;

class NotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/notify-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime = pattern;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) saved = old;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  void TearDown() override {
    if (saved.empty()) ::unsetenv("XDG_RUNTIME_DIR");
    else ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    fs::remove_all(runtime);
  }
  static bool readable(const notify::Observer& o) {
    pollfd p{o.fd(), POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
  }
  std::string runtime, saved;
};

TEST_F(NotificationCenterTest, APostReachesEveryObserverOfTheAccountAndAGoneOneIsCleared) {
  std::string error;
  auto monitor = notify::Observer::open("monitor", &error);
  ASSERT_TRUE(monitor) << error;
  struct stat st {};
  ASSERT_EQ(::stat(notify::folderForAccount(::geteuid()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A socket whose process went without removing it.
  const std::string stale = notify::folderForAccount(::geteuid()) + "/monitor-1.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, stale.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  EXPECT_EQ(notify::post({"EnablePreferencesNotification", Value(), Value()}), 1);
  EXPECT_FALSE(fs::exists(stale));
  ASSERT_TRUE(readable(*monitor));
  std::optional<notify::Notification> got = monitor->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "EnablePreferencesNotification");
  EXPECT_FALSE(monitor->receive());

  EXPECT_EQ(notify::post({"changeLanguage", Value("fr"), Value::dictionary({{"UserName", "svc"}})}), 1);
  ASSERT_TRUE(readable(*monitor));
  got = monitor->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->object.asString(), "fr");
  EXPECT_EQ(got->userInfo["UserName"].asString(), "svc");
  // Too long for one notification: refused, nothing arrives.
  EXPECT_EQ(notify::post({"x", Value(std::string(notify::kMaxNotificationBytes, 'a')), Value()}), 0);
  EXPECT_FALSE(monitor->receive());
}

TEST_F(NotificationCenterTest, OneProcessOfTheAccountHoldsTheInstanceLockUntilItLetsGoOrEnds) {
  ASSERT_EQ(notify::claimInstance("ZentriMonitor"), notify::Claim::Ours);
  auto inChild = [] {
    const pid_t child = ::fork();
    if (child == 0) {
      // Another process: the copy of our lock it inherited is not a claim of its own.
      notify::releaseInstance("ZentriMonitor");
      ::_exit(static_cast<int>(notify::claimInstance("ZentriMonitor")));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<notify::Claim>(WEXITSTATUS(status));
  };
  EXPECT_EQ(inChild(), notify::Claim::Taken);
  notify::releaseInstance("ZentriMonitor");
  EXPECT_EQ(inChild(), notify::Claim::Ours);  // and the child's end let it go again
  EXPECT_EQ(notify::claimInstance("ZentriMonitor"), notify::Claim::Ours);
  notify::releaseInstance("ZentriMonitor");
}

TEST_F(NotificationCenterTest, AnotherUsersDatagramAndAForeignFolderAreNotTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a second user id";
  auto monitor = notify::Observer::open("monitor");
  ASSERT_TRUE(monitor);
  // Even with the folder opened up, a datagram of another user is dropped.
  const std::string folder = notify::folderForAccount(0);
  ::chmod(runtime.c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ::chmod(monitor->path().c_str(), 0777);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, monitor->path().c_str(), sizeof a.sun_path - 1);
    const std::string body = R"({"name":"EnablePreferencesNotification"})";
    ::_exit(::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(body.size()) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(readable(*monitor));
  EXPECT_FALSE(monitor->receive());
  EXPECT_EQ(monitor->dropped(), 1);
  // An open folder is not posted into, and a folder of another owner is not used at all.
  EXPECT_EQ(notify::post({"EnablePreferencesNotification", Value(), Value()}), 0);
  monitor.reset();
  ::chown(folder.c_str(), 65534, 65534);
  std::string error;
  EXPECT_FALSE(notify::Observer::open("monitor", &error));
  EXPECT_NE(error.find("not this account's own"), std::string::npos) << error;
}

}  // namespace
