/*
 * Tests observers, posts, instance locks and the choice of folder against real sockets, temporary
 * folders and forked processes. The first fixture redirects only the session's run folder; the
 * second also moves the run root and the shared folder below a temporary root. Children play the
 * other processes and accounts and report through their exit status, with pipes where the order
 * between parent and child matters. Tests that switch user ids or give folders away skip
 * themselves unless run as root.
 */
#include "platform/NotificationCenter.h"

#include <dirent.h>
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
#include <functional>
#include <vector>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::Value;
namespace notify = platform::notify;

class NotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array.
    char pattern[] = "/tmp/notify-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime = pattern;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) saved = old;
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  void TearDown() override {
    // An unset variable and an empty one are stored alike, and both end up unset.
    if (saved.empty()) ::unsetenv("XDG_RUNTIME_DIR");
    else ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    fs::remove_all(runtime);
  }
  // Waits up to two seconds for a datagram, so a test that expects one fails instead of hanging.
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
  // The folder did not exist before open(), so this is the mode ensureOwnFolder gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A socket whose process went without removing it.
  const std::string stale = notify::folderForAccount(::geteuid()) + "/monitor-1.sock";
  {
    // Closing a bound socket leaves its file behind with nobody listening, so a send to it is
    // refused, which is the sign postInto goes by when it removes one.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, stale.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  // Two sockets lie in the folder, but only the live one counts; the stale one is removed on the
  // way.
  EXPECT_EQ(notify::post({"EnablePreferencesNotification", Value(), Value()}), 1);
  EXPECT_FALSE(fs::exists(stale));
  ASSERT_TRUE(readable(*monitor));
  std::optional<notify::Notification> got = monitor->receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "EnablePreferencesNotification");
  // One post makes one datagram, so a second read finds the queue empty and returns at once.
  EXPECT_FALSE(monitor->receive());

  // The object and the dictionary travel as JSON, so this checks both directions of the conversion
  // as well as the delivery.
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
  // The child inherits both the table of held locks and the descriptor. Without its release,
  // claimInstance would find the name in the table and answer Ours. The release closes only the
  // child's copy, so the parent's flock stands and the child's new open of the file runs into it.
  auto inChild = [] {
    const pid_t child = ::fork();
    if (child == 0) {
      // Another process: the copy of our lock it inherited is not a claim of its own.
      notify::releaseInstance("ZentriMonitor");
      ::_exit(static_cast<int>(notify::claimInstance("ZentriMonitor")));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The enum value is the exit status: 0 for Ours, 1 for Taken, 2 for Unavailable.
    return static_cast<notify::Claim>(WEXITSTATUS(status));
  };
  EXPECT_EQ(inChild(), notify::Claim::Taken);
  notify::releaseInstance("ZentriMonitor");
  EXPECT_EQ(inChild(), notify::Claim::Ours);  // and the child's end let it go again
  // Shows that the child's claim ended with its process, although the lock file is still there.
  EXPECT_EQ(notify::claimInstance("ZentriMonitor"), notify::Claim::Ours);
  notify::releaseInstance("ZentriMonitor");
}

TEST_F(NotificationCenterTest, AnotherUsersDatagramAndAForeignFolderAreNotTaken) {
  // Only root can switch to another user id and give folders away.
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
    // Status 2 means the switch failed, 1 that the datagram could not be sent; either stops the
    // test before it draws conclusions about the observer.
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, monitor->path().c_str(), sizeof a.sun_path - 1);
    // A well-formed notification, so that the sender's user id is the one reason left to drop it.
    const std::string body = R"({"name":"EnablePreferencesNotification"})";
    ::_exit(::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == static_cast<ssize_t>(body.size()) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The datagram did arrive: the socket turns readable, and it is receive() that throws it away
  // and counts it.
  ASSERT_TRUE(readable(*monitor));
  EXPECT_FALSE(monitor->receive());
  EXPECT_EQ(monitor->dropped(), 1);
  // An open folder is not posted into, and a folder of another owner is not used at all.
  EXPECT_EQ(notify::post({"EnablePreferencesNotification", Value(), Value()}), 0);
  // Destroyed first so that its socket file is gone before the folder changes hands.
  monitor.reset();
  ::chown(folder.c_str(), 65534, 65534);
  std::string error;
  // The mkdir inside meets an existing folder, and the owner check then refuses it, because a
  // chmod is tried only on the caller's own folder.
  EXPECT_FALSE(notify::Observer::open("monitor", &error));
  EXPECT_NE(error.find("not this account's own"), std::string::npos) << error;
}

}  // namespace

// ---- the folder rule, and the private folder of an account without a run folder ------------

namespace {

// Moves all three places a folder can come from below one temporary root, so the tests neither
// depend on the machine's run folders nor touch them.
class NotificationFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/notify-rule-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    // As "/" and "/run" are: every account passes through.
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    fs::create_directories(root + "/run-user");
    fs::create_directories(root + "/run-plomar");
    ::chmod((root + "/run-plomar").c_str(), 0755);
    // Only its parent exists at this point; prepareAccountFolder, or the test itself, has to make
    // the shared folder.
    shared = root + "/run-plomar/notifications";
    notify::setUserRunRootForTesting(root + "/run-user");
    notify::setSharedFolder(shared);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved = old;
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    // These settings outlive the fixture, so the empty string puts the defaults back; otherwise
    // later tests would look below a deleted root.
    notify::setUserRunRootForTesting("");
    notify::setSharedFolder("");
    if (saved.empty()) ::unsetenv("XDG_RUNTIME_DIR");
    else ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    fs::remove_all(root);
  }
  std::string folderOf(uid_t uid) const { return shared + "/" + std::to_string(uid); }
  // True when the process is not root, which is when a test has to skip.
  static bool needsRoot() { return ::geteuid() != 0; }

  // Runs `body` in a child process as `uid` (no XDG_RUNTIME_DIR); its exit status.
  static int asAccount(uid_t uid, const std::function<int()>& body) {
    // The fork copies the redirected settings, so the body sees the same folders as the parent.
    const pid_t child = ::fork();
    if (child == 0) {
      // Groups change first, because once the user id is given up the process may no longer change
      // them. A failed switch exits with 90, apart from the small codes the bodies return.
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(90);
      ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 99 marks a child ended by a signal, so a crash never reads as success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
  }
  static bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }

  std::string root, shared, saved;
};

TEST_F(NotificationFolderTest, TheOwnRunFolderComesFirstThenTheAccountsRunFolderThenThePrivateFolderBelowTheDaemons) {
  if (needsRoot()) GTEST_SKIP() << "hands folders to another user id";
  const uid_t me = ::geteuid();
  const std::string runtime = root + "/xdg";
  const std::string runUser = root + "/run-user/" + std::to_string(me);
  const std::string mine = root + "/mine";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string expected;
  };
  // The lambdas hold the paths above by reference and run later, one per pass of the loop; the
  // expected values are built right here.
  const std::vector<Case> cases = {
      {"the session's run folder", [&] { fs::create_directories(runtime); ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); },
       runtime + "/plomar-notifications"},
      {"no session folder, the account's run folder", [&] { fs::create_directories(runUser); }, runUser + "/plomar-notifications"},
      {"no run folder at all", [] {}, folderOf(me)},
      {"a session folder of another account", [&] {
         // The folder exists, but its owner fails the test in candidateFolders. No account run
         // folder is planted either, so the choice falls through to the shared one.
         fs::create_directories(runtime);
         ::chown(runtime.c_str(), 65534, 65534);
         ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
       }, folderOf(me)},
      {"a session folder that is not there", [&] { ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1); }, folderOf(me)},
      {"an account run folder of another account", [&] {
         fs::create_directories(runUser);
         ::chown(runUser.c_str(), 65534, 65534);
       }, folderOf(me)},
      {"a link in the account run folder's place", [&] {
         fs::create_directories(mine);
         // The link leads to a folder the account owns, so following it would pass the owner test;
         // the lstat sees the link itself and refuses.
         fs::create_symlink(mine, runUser);
       }, folderOf(me)},
  };
  for (const Case& c : cases) {
    ::unsetenv("XDG_RUNTIME_DIR");
    // Each case starts from nothing, since a folder left by an earlier one would come first in the
    // order and be chosen.
    for (const std::string& p : {runtime, runUser, mine}) fs::remove_all(p);
    c.plant();
    // Only the choice of path is tested: the chosen notification folder itself need not exist.
    EXPECT_EQ(notify::folderForAccount(me), c.expected) << c.what;
  }
  // For another account the caller's session folder never counts.
  fs::remove_all(runUser);
  fs::create_directories(runtime);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  // The session folder is valid and the caller's own, so it is the different user id alone that
  // rules it out.
  EXPECT_EQ(notify::folderForAccount(65534), folderOf(65534));
}

TEST_F(NotificationFolderTest, TheDaemonMakesTheAccountsPrivateFolderTheAccountObservesThereAndNoOtherAccountGetsIn) {
  if (needsRoot()) GTEST_SKIP() << "makes folders for other user ids";
  constexpr uid_t kAccount = 65534;
  constexpr uid_t kOther = 65533;
  // Without it the account's programs have nowhere to observe.
  EXPECT_EQ(asAccount(kAccount, [] { return notify::Observer::open("monitor") ? 0 : 1; }), 1);

  std::string error;
  ASSERT_TRUE(notify::prepareAccountFolder(kAccount, kAccount, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  // The wider mask also proves that no special bits are set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(folderOf(kAccount).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, kAccount);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Made again at the next link: the same folder, left as it is.
  ASSERT_TRUE(notify::prepareAccountFolder(kAccount, kAccount, &error)) << error;

  // The account observes in its folder; root's post for the account reaches it.
  int ready[2], done[2];
  // Through "ready" the child says that its socket is bound; through "done" the parent says that
  // it may end.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(kAccount, kAccount, kAccount) != 0 || ::setresuid(kAccount, kAccount, kAccount) != 0) ::_exit(90);
    auto observer = notify::Observer::open("monitor");
    // The rfind from position 0 is a prefix test: the socket must lie in the private folder, not
    // just anywhere.
    const char mark = observer && observer->path().rfind(folderOf(kAccount) + "/", 0) == 0 ? 'y' : 'n';
    if (::write(ready[1], &mark, 1) != 1 || mark != 'y') ::_exit(2);
    if (!readable(observer->fd(), 10000)) ::_exit(3);
    std::optional<notify::Notification> got = observer->receive();
    char wait = 0;
    (void)::read(done[0], &wait, 1);  // the socket stays until the others have tried it
    ::_exit(got && got->name == "ShowSchedulerProgress" ? 0 : 4);
  }
  char mark = 0;
  // Blocks until the child has bound, so the socket is there to be listed and tried.
  ASSERT_EQ(::read(ready[0], &mark, 1), 1);
  ASSERT_EQ(mark, 'y');
  std::string socket;
  for (const auto& entry : fs::directory_iterator(folderOf(kAccount))) socket = entry.path().string();
  ASSERT_FALSE(socket.empty());
  // Another account can neither look in nor send to the socket there, nor post for the account.
  EXPECT_EQ(asAccount(kOther, [&] {
              // Each refused attempt has its own code: 1 for listing the folder, 2 for sending to
              // the socket, 3 for a post that reached someone.
              if (::opendir(folderOf(kAccount).c_str()) != nullptr) return 1;
              const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
              sockaddr_un a{};
              a.sun_family = AF_UNIX;
              std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
              const std::string body = R"({"name":"EnablePreferencesNotification"})";
              if (::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) >= 0) return 2;
              return notify::post({"EnablePreferencesNotification", Value(), Value()}, kAccount) == 0 ? 0 : 3;
            }),
            0);
  // Root may open the account's folder, and the observer accepts user id 0 as a sender, so this
  // post counts one.
  EXPECT_EQ(notify::post({"ShowSchedulerProgress", Value(), Value()}, kAccount), 1);
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(NotificationFolderTest, ALinkPlantedWhereTheFolderGoesOrInItIsNeverFollowed) {
  if (needsRoot()) GTEST_SKIP() << "makes folders for other user ids";
  constexpr uid_t kAccount = 65534;
  std::string error;
  ASSERT_TRUE(notify::prepareAccountFolder(65533, 65533, &error)) << error;  // makes the shared folder
  // A link where the account's folder goes, to a folder of root's.
  const std::string target = root + "/roots-own";
  fs::create_directories(target);
  ::chmod(target.c_str(), 0700);
  fs::create_symlink(target, folderOf(kAccount));
  // The body returns 1 if an observer could be opened, so 0 means that the link was refused.
  EXPECT_EQ(asAccount(kAccount, [] { return notify::Observer::open("monitor") ? 1 : 0; }), 0);
  EXPECT_EQ(notify::post({"ShowSchedulerProgress", Value(), Value()}, kAccount), 0);
  // Made by root: the link goes, a real folder of the account's takes its place, the target unchanged.
  ASSERT_TRUE(notify::prepareAccountFolder(kAccount, kAccount, &error)) << error;
  struct stat st {};
  // lstat, because stat would look through a link that was still there.
  ASSERT_EQ(::lstat(folderOf(kAccount).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, kAccount);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A socket name in the account's folder made a link to another account's observer: root's post
  // for the account does not go through it.
  ASSERT_TRUE(notify::prepareAccountFolder(65533, 65533, &error)) << error;
  // "ready" carries the victim's socket path, "posted" tells the victim that the post is over.
  int ready[2], posted[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(posted), 0);
  const pid_t victim = ::fork();
  if (victim == 0) {
    if (::setresgid(65533, 65533, 65533) != 0 || ::setresuid(65533, 65533, 65533) != 0) ::_exit(90);
    auto observer = notify::Observer::open("monitor");
    if (!observer) ::_exit(2);
    // The newline marks the end for the parent, which reads byte by byte without knowing the
    // length.
    const std::string path = observer->path() + "\n";
    if (::write(ready[1], path.data(), path.size()) != static_cast<ssize_t>(path.size())) ::_exit(3);
    // A datagram sent is queued before its send returns: once the post is over, nothing waits here.
    char wait = 0;
    if (::read(posted[0], &wait, 1) != 1) ::_exit(4);
    ::_exit(readable(observer->fd(), 0) ? 1 : 0);
  }
  std::string victimSocket;
  char c = 0;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') victimSocket += c;
  ASSERT_FALSE(victimSocket.empty());
  // Made by the account itself, which may write in its own folder and so can plant such a name.
  EXPECT_EQ(asAccount(kAccount, [&] { return ::symlink(victimSocket.c_str(), (folderOf(kAccount) + "/monitor-1.sock").c_str()) == 0 ? 0 : 1; }), 0);
  // O_PATH with O_NOFOLLOW opens the link itself; it is not a socket, so postInto passes over it
  // and counts nobody.
  EXPECT_EQ(notify::post({"ShowSchedulerProgress", Value(), Value()}, kAccount), 0);
  ASSERT_EQ(::write(posted[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(victim, &status, 0), victim);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the post reached another account's observer";
  for (int fd : {ready[0], ready[1], posted[0], posted[1]}) ::close(fd);
}

TEST_F(NotificationFolderTest, ASharedFolderAnAccountCouldChangeIsNotUsed) {
  if (needsRoot()) GTEST_SKIP() << "hands folders to another user id";
  fs::create_directories(shared);
  // The mode is not the point here: whoever owns the folder can replace what lies in it, so any
  // owner but root fails rootsAlone.
  ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_FALSE(notify::prepareAccountFolder(65534, 65534, &error));
  EXPECT_NE(error.find("not root's alone"), std::string::npos) << error;
  // Even a folder of the account's own in it is not observed in, nor posted into.
  ASSERT_EQ(::mkdir(folderOf(65534).c_str(), 0700), 0);
  ASSERT_EQ(::chown(folderOf(65534).c_str(), 65534, 65534), 0);
  // The account's entry would pass on its own; it is never opened, because openSharedFolder
  // refuses the folder above it.
  EXPECT_EQ(asAccount(65534, [] { return notify::Observer::open("monitor") ? 1 : 0; }), 0);
  EXPECT_EQ(notify::post({"ShowSchedulerProgress", Value(), Value()}, 65534), 0);
}

}  // namespace
