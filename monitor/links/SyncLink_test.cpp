// The sync-program link against a fake sync program: a test thread speaking the link's wire form
// (4-byte big-endian length, JSON array) over Unix sockets in a private runtime folder. The link
// alone, then the "Cloud Drive" menu and the message handlers through the real controller.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QMenu>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/http/URLTransfer.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/controller/ServiceWebPages.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/links/SyncLink.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "testing/FixtureHttpsServer.h"

using platform::Value;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls every 5 ms and runs the pending Qt events before each test of the condition. The link
// accepts and reads on this thread's event loop, so a plain sleep would keep its messages from
// arriving. The condition is tested once more after the deadline, so one that came true during the
// last sleep still counts.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    monitortest::drainEvents();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Builds the wire form separately from MessageSendingModule::encode, so the tests do not check the
// link's framing against itself. A body of 300 bytes starts with 00 00 01 2c.
std::string frame(const Value& message) {
  const std::string body = platform::json::serialize(message);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((body.size() >> (8 * (3 - i))) & 0xff);
  return out + body;
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address is zeroed and one byte fewer than the array is copied, which keeps the path
  // terminated even if it is too long.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes what is at the path before binding, since bind fails on a name that exists. The result
// is -1 when the socket cannot listen.
int listenAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The sync program's side: listens under its name and keeps every frame it reads.
class FakeSyncPeer {
 public:
  // The thread starts in the body, not in the initializer list, because serve() uses mutex_ and
  // messages_, which are declared after thread_ and would not be built yet. The listener is ready
  // before the constructor returns, so a link may send straight afterwards.
  explicit FakeSyncPeer(const std::string& path) : path_(path), listener_(listenAt(path)) {
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread blocked in accept, and the descriptor is closed only after the
  // join so that the thread does not use a closed one. A thread inside read on an open connection
  // returns only when the other end closes, so the link has to go before its peer.
  ~FakeSyncPeer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  // Hands out a copy made under the lock, so a test can look through it while the thread goes on
  // adding messages.
  std::vector<Value> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Selects by the second entry, which is text: "510" is compared as a string. The order of
  // arrival is kept.
  std::vector<Value> numbered(const std::string& number) {
    std::vector<Value> out;
    for (const Value& m : messages())
      if (m.size() >= 2 && m.at(1).asString() == number) out.push_back(m);
    return out;
  }
  // Sends as the sync program does: a new connection to `path`, one frame.
  static bool send(const std::string& path, const Value& message) {
    const int fd = connectTo(path);
    if (fd < 0) return false;
    const std::string bytes = frame(message);
    // Anything but a complete write counts as failure. Closing at once loses nothing, because
    // bytes already written to a Unix stream socket stay readable for the other end.
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
  }

 private:
  // Serves one connection at a time and reads it to its end before accepting the next. The outer
  // loop ends when accept fails, which is what the destructor's shutdown brings about.
  void serve() {
    while (!stop_) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::string buffer;
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        // One read may bring several frames or part of one. With 4 + 10 bytes expected and 9
        // received, the loop stops and the rest waits in the buffer for the next read.
        while (buffer.size() >= 4) {
          std::size_t length = 0;
          for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(buffer[i]);
          if (buffer.size() < 4 + length) break;
          // Frames that are not valid JSON are left out of messages_, but their bytes are still
          // removed below so that the next frame is read from its start.
          if (std::optional<Value> v = platform::json::parse(buffer.substr(4, length))) {
            std::lock_guard lock(mutex_);
            messages_.push_back(*v);
          }
          buffer.erase(0, 4 + length);
        }
      }
      ::close(fd);
    }
  }

  std::string path_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Value> messages_;
};

// A private runtime folder for the test's sockets.
class RuntimeFolder {
 public:
  // The mode 0700 matters: socketPath accepts only a folder of the user's own with no access for
  // others. An object of this class has to be built before code that looks up a socket path, since
  // the lookup reads the environment at each call.
  RuntimeFolder() {
    char name[] = "/tmp/sync-runtime-XXXXXX";
    path_ = ::mkdtemp(name);
    ::chmod(path_.c_str(), 0700);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  // Tells a variable that was unset from one that was set, so that later tests find the
  // environment as it was before.
  ~RuntimeFolder() {
    if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    std::error_code e;
    fs::remove_all(path_, e);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::optional<std::string> old_;
};

TEST(SyncLink, MessagesGoBothWaysInTheWireFormAndBadFramesAreDropped) {
  RuntimeFolder runtime;
  // The peer listens before the link sends, because the link drops a message whose receiver is not
  // there.
  FakeSyncPeer peer(runtime.path() + "/SyncDMpeer");
  std::vector<Value> received;
  {
    // The inner scope ends the link while the peer lives on, so what the destructor still sends
    // can be checked after it.
    MessageSendingModule link;
    link.setDelegate([&](const Value& m) { received.push_back(m); });
    ASSERT_TRUE(link.setupConnection("SyncMDlocal", "SyncDMpeer"));
    const std::string local = runtime.path() + "/SyncMDlocal";
    struct stat st {};
    ASSERT_EQ(::lstat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    link.sendIPCMessage("", 515);
    link.sendIPCMessage("Pause Sync", 502);
    // The peer stores messages on its own thread, so the count is waited for before the contents
    // are compared.
    ASSERT_TRUE(waitFor([&] { return peer.messages().size() == 2; }));
    // Comparing the whole text fixes the order of the four entries and shows that the number
    // travels as a string.
    EXPECT_EQ(platform::json::serialize(peer.messages()[0]), R"(["","515","SyncMDlocal","SyncDMpeer"])");
    EXPECT_EQ(peer.messages()[1].at(0).asString(), "Pause Sync");

    // Not an array of texts, a number that is not text, then a frame over the limit: none arrives.
    struct Bad {
      const char* what;
      std::string bytes;
    };
    std::string huge(4, '\0');
    // The length bytes 00 10 00 00 read as 1048576, above the limit of 65536, so readPeer aborts
    // on the header alone. The two bytes that follow are not taken as a body.
    huge[1] = 0x10;  // 1 MiB announced
    for (const Bad& bad : {Bad{"object", frame(Value::dictionary({{"a", "b"}}))},
                           Bad{"number", frame(Value::array({Value("x"), Value(500)}))}, Bad{"oversize", huge + "[]"}}) {
      // Each bad frame has a connection of its own, so the abort caused by the oversized one
      // cannot hide how the others are treated.
      const int fd = connectTo(local);
      ASSERT_GE(fd, 0) << bad.what;
      ASSERT_EQ(::write(fd, bad.bytes.data(), bad.bytes.size()), static_cast<ssize_t>(bad.bytes.size()));
      ::close(fd);
    }
    // The valid message is sent last, behind the bad ones. A count of exactly one then shows that
    // the delegate was not called for those.
    ASSERT_TRUE(FakeSyncPeer::send(local, Value::array({Value("All files are up to date"), Value("500"), Value("SyncDMpeer"),
                                                        Value("SyncMDlocal")})));
    ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].at(1).asString(), "500");

    // Queued on teardown still goes out.
    link.sendIPCMessage("alice", 506);
  }
  // The link's destructor has written the frame by now, but the peer's thread may not have read it
  // yet, hence the wait.
  ASSERT_TRUE(waitFor([&] { return peer.messages().size() == 3; }));
  EXPECT_EQ(peer.messages()[2].at(1).asString(), "506");
  EXPECT_FALSE(fs::exists(runtime.path() + "/SyncMDlocal"));
}

// A su or ssh session: no runtime folder at all. The link listens in the account's notification
// folder below the daemon's shared folder, and a peer there reaches it and is reached.
TEST(SyncLink, WithoutARuntimeFolderTheLinkListensInTheAccountsNotificationFolder) {
  RuntimeFolder scratch;  // holds the shared folder; taken out of the environment below
  ::unsetenv("XDG_RUNTIME_DIR");
  // The shared folder is a process-wide setting, so its old value is taken before the test changes
  // it.
  const std::string before = platform::notify::sharedFolder();
  // Names a folder that the test does not create, so the lookup cannot settle on a real one of the
  // machine.
  platform::notify::setUserRunRootForTesting(scratch.path() + "/no-run-user");
  const std::string shared = scratch.path() + "/notifications";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  platform::notify::setSharedFolder(shared);
  const std::string own = shared + "/" + std::to_string(::geteuid());
  // Resets both settings in a destructor because a failed ASSERT returns from the test at once and
  // would skip plain statements at its end.
  struct Restore {
    std::string shared;
    ~Restore() {
      platform::notify::setSharedFolder(shared);
      platform::notify::setUserRunRootForTesting("");
    }
  } restore{before};

  // The daemon has not made the account's folder yet: no socket anywhere.
  EXPECT_EQ(MessageSendingModule::socketPath("SyncMDlocal"), "");
  // 0755 leaves 055 in the bits for group and others, so socketPath turns the folder down although
  // it exists and has the right owner. The change to 0700 below is the only difference before the
  // path is accepted.
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  EXPECT_EQ(MessageSendingModule::socketPath("SyncMDlocal"), "") << "a folder others can read is not used";
  ASSERT_EQ(::chmod(own.c_str(), 0700), 0);
  ASSERT_EQ(MessageSendingModule::socketPath("SyncMDlocal"), own + "/SyncMDlocal");

  FakeSyncPeer peer(own + "/SyncDMpeer");
  std::vector<Value> received;
  // Declared after the peer and therefore destroyed first, which closes the connection that the
  // peer's thread may be reading.
  MessageSendingModule link;
  link.setDelegate([&](const Value& m) { received.push_back(m); });
  ASSERT_TRUE(link.setupConnection("SyncMDlocal", "SyncDMpeer"));
  EXPECT_TRUE(link.listening());
  link.sendIPCMessage("", 515);
  ASSERT_TRUE(waitFor([&] { return peer.messages().size() == 1; }));
  EXPECT_EQ(platform::json::serialize(peer.messages()[0]), R"(["","515","SyncMDlocal","SyncDMpeer"])");
  ASSERT_TRUE(FakeSyncPeer::send(own + "/SyncMDlocal", Value::array({Value("All files are up to date"), Value("500"),
                                                                        Value("SyncDMpeer"), Value("SyncMDlocal")})));
  ASSERT_TRUE(waitFor([&] { return !received.empty(); }));
  EXPECT_EQ(received[0].at(1).asString(), "500");
}

// Both directions are tried with child processes that switch to uid 65534. That switch and the
// chown need root; without it the first child exits with 90 before it listens, and the test fails
// at the pipe.
TEST(SyncLink, APeerOfAnotherAccountIsHeardAndAnsweredNever) {
  RuntimeFolder runtime;
  MessageSendingModule link;
  int heard = 0;
  link.setDelegate([&](const Value&) { ++heard; });
  ASSERT_TRUE(link.setupConnection("SyncMDlocal", "SyncDMpeer"));
  const std::string local = runtime.path() + "/SyncMDlocal";

  // Another account listens where the peer's name leads, through a link in the runtime folder.
  const std::string other = "/tmp/sync-other-" + std::to_string(::getpid());
  fs::create_directories(other);
  ::chown(other.c_str(), 65534, 65534);
  // socketPath checks the folder but not the entry in it, and connect follows the link. Only the
  // uid check after the connect is left to stop the message, and that is what this half tests.
  fs::create_symlink(other + "/peer", runtime.path() + "/SyncDMpeer");
  // The child reports through the pipe once it listens. Sending earlier would find nobody there,
  // the message would be dropped, and the child would wait in accept until its alarm ended it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t listener = ::fork();
  if (listener == 0) {
    ::alarm(20);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    const int fd = listenAt(other + "/peer");
    if (fd < 0) ::_exit(91);
    ::chmod((other + "/peer").c_str(), 0777);
    (void)!::write(ready[1], "r", 1);
    // The link connects, sees the foreign uid and closes. The read then returns 0 and the child
    // exits with 0; a single byte received would make the exit status 1.
    const int peer = ::accept(fd, nullptr, nullptr);
    char byte;
    ::_exit(::read(peer, &byte, 1) > 0 ? 1 : 0);  // 1: the link wrote to it
  }
  ::close(ready[1]);
  char byte;
  // The parent has closed its own writing end, so a child that exits early makes this read return
  // 0 and the test fails here instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  link.sendIPCMessage("", 510);
  int status = 0;
  ASSERT_EQ(::waitpid(listener, &status, 0), listener);
  // False when the alarm killed the child, which happens if the link did not connect at all. The
  // exit status below means something only for a normal exit.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the link wrote to another account's listener";

  // Another account's process that reaches the monitor's socket is turned away unheard.
  ::chmod(runtime.path().c_str(), 0711);
  ::chmod(local.c_str(), 0666);
  // The modes were opened just above so that the other uid can reach and open the socket. The
  // refusal then has to come from samePeerUid and not from file permissions.
  const pid_t sender = ::fork();
  if (sender == 0) {
    ::alarm(20);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    const int fd = connectTo(local);
    if (fd < 0) ::_exit(92);
    // The frame is well formed, so a delegate that stays silent cannot be explained by the format
    // check.
    const std::string bytes = frame(Value::array({Value(""), Value("5000"), Value("x"), Value("y")}));
    (void)!::write(fd, bytes.data(), bytes.size());
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(sender, &status, 0), sender);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The connection is accepted only now, when the events run, and the sender has already exited.
  // The check still works because the kernel recorded the credentials at connect time.
  EXPECT_TRUE(waitFor([&] { return link.refusedPeers() == 1; }));
  EXPECT_EQ(heard, 0);
  ::chmod(runtime.path().c_str(), 0700);
  fs::remove_all(other);
}

// ---- through the controller -------------------------------------------------------------------

class SyncThroughTheController : public ::testing::Test {
 protected:
  // The files are in place before awakeFromNib runs, so the controller wakes up to a known account
  // with sync off and paused. The login record spells the account "Svc1" while the sync files use
  // the key "svc1"; later tests rely on that difference.
  void SetUp() override {
    files.write(files.path("LastUserLoginDetailsFilePath", {files.home()}),
                *platform::plist::serialize(Value::dictionary({{"NuberoUsername", "Svc1"}, {"Username", "alice@example"},
                                                               {"Password", "pw-Secret-1"}, {"EPassword", "enc-Secret-2"}})));
    syncFolder = files.home() + "/Cloud Drive";
    fs::create_directories(syncFolder + "/docs");
    writePlist(files.path("SyncFolderReferenceInfoPath"), Value::dictionary({{"svc1", syncFolder}}));
    writePlist(files.path("SyncStateFilePath"), Value::dictionary({{"svc1", false}, {"other", false}}));
    writePlist(files.path("SyncDetailsUserPath", {files.home(), "svc1"}), Value::dictionary({{"Pause", "1"}}));
    monitor = std::make_unique<NuberoMonitorController>();
    // Collects the addresses in a list, so nothing is opened on the desktop and the tests can
    // compare them.
    monitor->setDesktopOpener([this](const std::string& url) { opened.push_back(url); });
    monitor->awakeFromNib();
    peer = std::make_unique<FakeSyncPeer>(MessageSendingModule::socketPath(MessageSendingModule::peerName()));
  }
  // The monitor goes first: while a connection of its link is open, the peer's thread may sit in
  // read, and the peer's destructor would wait for it.
  void TearDown() override {
    monitor.reset();
    peer.reset();
  }
  void writePlist(const std::string& path, const Value& v) {
    files.write(path, "");
    // A failed ASSERT in a helper marks the test as failed but leaves only the helper, so the
    // caller runs on.
    ASSERT_TRUE(platform::plist::writeFile(path, v));
  }
  // The names "peer" and "monitor" are placeholders: readPeer requires the first two entries and
  // does not compare the sender or receiver.
  bool fromPeer(const std::string& text, int number) {
    return FakeSyncPeer::send(MessageSendingModule::socketPath(MessageSendingModule::monitorName()),
                              Value::array({Value(text), Value(std::to_string(number)), Value("peer"), Value("monitor")}));
  }
  // Finds an item by its visible title and returns nullptr when there is none. Titles change with
  // the state, so the tests look an item up again after each step.
  QAction* cloudItem(const std::string& title) {
    for (QAction* a : monitor->cloudDriveMenu()->actions())
      if (a->text().toStdString() == title) return a;
    return nullptr;
  }
  std::string pauseIn(const std::string& path) { return platform::plist::readFile(path).value_or(Value())["Pause"].toString(); }

  // First among the members, so the environment points to the private folder before the others are
  // built and the folder is removed after they are gone.
  RuntimeFolder runtime;
  monitortest::MonitorFiles files;
  std::string syncFolder;
  std::vector<std::string> opened;
  std::unique_ptr<NuberoMonitorController> monitor;
  std::unique_ptr<FakeSyncPeer> peer;
};

TEST_F(SyncThroughTheController, EnablingBuildsTheMenuAnswers515AndTheirPauseToggleWritesBothFiles) {
  monitor->enableDisbleSync("EnableSync");
  ASSERT_TRUE(waitFor([&] { return peer->numbered("510").size() == 1; }));
  EXPECT_TRUE(platform::plist::readFile(files.path("SyncStateFilePath")).value()["svc1"].toBool());
  EXPECT_TRUE(fs::exists(files.path("KeepSDAlive")));
  // Two places after the remote-management item, followed by a separator.
  const QList<QAction*> actions = monitor->mainMenu()->actions();
  const qsizetype remote = actions.indexOf(monitor->menuItemWithTag(NuberoMonitorController::kTagRemoteManage));
  ASSERT_GE(remote, 0);
  // Guards the index remote + 3 used below, which would otherwise run past the end of a shorter
  // menu.
  ASSERT_LT(remote + 3, actions.size());
  EXPECT_EQ(actions[remote + 2]->text().toStdString(), "Cloud Drive");
  EXPECT_TRUE(actions[remote + 3]->isSeparator());
  // The logged copy came from the per-user file and says paused.
  ASSERT_NE(cloudItem("Resume"), nullptr);

  ASSERT_TRUE(fromPeer("", 515));
  ASSERT_TRUE(waitFor([&] { return peer->numbered("515").size() == 1; }));
  EXPECT_EQ(peer->numbered("515")[0].at(0).asString(), "");

  const std::string logged = files.path("LoggedSyncDetailsUserPath");
  const std::string perUser = files.path("SyncDetailsUserPath", {files.home(), "svc1"});
  struct Step {
    bool fromPeer;  // the sync program's 5000, or the menu item
    const char* sends;
    const char* pause;
    const char* titleAfter;
  };
  // The account starts paused, so the first 5000 resumes it: 503 goes out, both files say "0" and
  // the item reads "Pause". The second one pauses it again with 502 and "1". The last two steps
  // repeat this round through the menu item.
  for (const Step& s : {Step{true, "503", "0", "Pause"}, Step{true, "502", "1", "Resume"}, Step{false, "503", "0", "Pause"},
                        Step{false, "502", "1", "Resume"}}) {
    // Each number is sent twice in the course of the table, so a step waits for one more than
    // before and not for a fixed count.
    const std::size_t before = peer->numbered(s.sends).size();
    if (s.fromPeer) ASSERT_TRUE(fromPeer("", 5000));
    else cloudItem(s.pause == std::string("0") ? "Resume" : "Pause")->trigger();
    ASSERT_TRUE(waitFor([&] { return peer->numbered(s.sends).size() == before + 1; })) << s.sends;
    EXPECT_EQ(pauseIn(logged), s.pause);
    // The toggle has to reach both the logged copy and the per-user file; checking only one would
    // miss the two drifting apart.
    EXPECT_EQ(pauseIn(perUser), s.pause);
    EXPECT_NE(cloudItem(s.titleAfter), nullptr) << s.titleAfter;
  }
  monitortest::saveScreenshot(*monitor->cloudDriveMenu(), "sync-cloud-drive-menu");
}

// Recent entries are joined to the sync folder and shown by their last path component.
// "docs/a.txt" and "a.txt" thus get the same title, and the tool tip with the full path tells them
// apart. The operations begin with a space because they are appended to the name directly.
TEST_F(SyncThroughTheController, RecentItemsStatusAndNoticesShowOnlyWhatIsInsideTheHome) {
  writePlist(files.path("SyncRecentlyModifiedFileInfoPath", {files.home(), "svc1"}),
             Value::array({Value::dictionary({{"filename", "docs/a.txt"}, {"operation", " modified"}}),
                           Value::dictionary({{"filename", "a.txt"}, {"operation", " modified"}}),
                           Value::dictionary({{"filename", "gone.txt"}, {"operation", " Deleted"}}),
                           Value::dictionary({{"filename", "../../../../etc/passwd"}, {"operation", " added"}})}));
  monitor->enableNuberoSync();
  QAction* recent = cloudItem("Recently modified items");
  ASSERT_NE(recent, nullptr);
  ASSERT_TRUE(recent->isVisible());
  const QList<QAction*> files_ = recent->menu()->actions();
  ASSERT_EQ(files_.size(), 4);
  EXPECT_EQ(files_[0]->text().toStdString(), "a.txt modified");
  EXPECT_EQ(files_[0]->toolTip().toStdString(), syncFolder + "/docs/a.txt");
  EXPECT_EQ(files_[1]->toolTip().toStdString(), syncFolder + "/a.txt");
  EXPECT_FALSE(files_[2]->isEnabled());
  // Opens the folder that holds the file, so the expected address below ends in /docs and not in
  // the file name.
  files_[0]->trigger();
  files_[3]->trigger();  // leads out of the home: nothing opens
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(syncFolder + "/docs")).toString().toStdString());

  struct Status {
    std::string text;
    bool shown;
    std::string title;
  };
  const std::string s35(35, 'x');
  // The limit is 35 characters: 36 are cut to 35 plus "...", while exactly 35 stay whole. Text
  // with a line break and empty text hide the item.
  for (const Status& s : {Status{s35 + "y", true, s35 + "..."}, Status{s35, true, s35}, Status{"Paused\nmore", false, ""},
                          Status{"", false, ""}}) {
    ASSERT_TRUE(fromPeer(s.text, 500));
    ASSERT_TRUE(waitFor([&] {
      // The message comes in through the event loop at some later moment, so the menu is refreshed
      // on each try until it shows the new status.
      monitor->updateSyncMenu();
      QAction* status = nullptr;
      for (QAction* a : monitor->cloudDriveMenu()->actions())
        if (a->data().toInt() == NuberoMonitorController::kTagSyncStatus) status = a;
      return status && status->isVisible() == s.shown && (!s.shown || status->text().toStdString() == s.title);
    })) << s.text;
  }

  // A notice's clickable place is kept only when it is a folder of the home.
  struct Notice {
    std::string text;
    std::string path;
  };
  // The valid folder comes first, so the empty result for "/etc" shows that the earlier place was
  // cleared. The third path begins with the sync folder as text but climbs out through "..", which
  // a plain comparison of prefixes would let pass.
  for (const Notice& n : {Notice{"Synced::" + syncFolder + "/docs", syncFolder + "/docs"}, Notice{"Synced::/etc", ""},
                          Notice{"Synced::" + syncFolder + "/../../../../usr", ""}}) {
    ASSERT_TRUE(fromPeer(n.text, 501));
    ASSERT_TRUE(waitFor([&] { return monitor->syncNoticePath() == n.path; })) << n.text;
  }
}

TEST_F(SyncThroughTheController, StoppingSendsOnlyTheAccountNameAndAskingNoKeepsEverything) {
  monitor->enableNuberoSync();
  ASSERT_TRUE(waitFor([&] { return peer->numbered("510").size() == 1; }));
  bool asked = false;
  // Replaces the question with an immediate "no", so the test needs no dialog and can check the
  // state as soon as trigger returns.
  monitor->askStopSync_ = [&](std::function<void(bool)> answer) {
    asked = true;
    answer(false);
  };
  cloudItem("Stop sync")->trigger();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(monitor->isSyncEnabled());
  EXPECT_TRUE(monitor->menuItemWithTag(NuberoMonitorController::kTagCloudDrive)->isVisible());
  EXPECT_TRUE(fs::exists(files.path("LoggedSyncDetailsUserPath")));

  // The password change stops sync without a question; an unreadable record is started afresh.
  files.write(files.path("SyncPasswordChangeInfoPath"), "not a property list");
  // The same stop, now started by the sync program. askStopSync_ still answers "no" here, so sync
  // can end only if the question is skipped.
  ASSERT_TRUE(fromPeer("", 509));
  ASSERT_TRUE(waitFor([&] { return peer->numbered("506").size() == 1; }));
  const Value sent = peer->numbered("506")[0];
  // The message carries the name as spelled in the login record, while the files below are keyed
  // by "svc1".
  EXPECT_EQ(sent.at(0).asString(), "Svc1");
  // Both the Password and the EPassword value of the fixture contain this word, so one search
  // covers the two.
  EXPECT_EQ(platform::json::serialize(sent).find("Secret"), std::string::npos);
  // The whole file is compared: the unreadable content is gone and only the entry for this account
  // is in it.
  EXPECT_EQ(platform::json::serialize(*platform::plist::readFile(files.path("SyncPasswordChangeInfoPath"))), R"({"svc1":true})");
  EXPECT_FALSE(monitor->isSyncEnabled());
  EXPECT_FALSE(monitor->menuItemWithTag(NuberoMonitorController::kTagCloudDrive)->isVisible());
  EXPECT_FALSE(fs::exists(files.path("LoggedSyncDetailsUserPath")));
  EXPECT_FALSE(platform::plist::readFile(files.path("SyncStateFilePath")).value()["svc1"].asBool(true));
  Value state = monitor->controlState();
  EXPECT_EQ(platform::json::serialize(state["sync"]["notifications"]), "[]");
}

// A stop the user confirms in the menu tells the account's desktop application that the monitor
// turned sync off.
TEST_F(SyncThroughTheController, AStopConfirmedInTheMenuIsAnnouncedToTheDesktopApplication) {
  // Opened before the stop, so the observer is already there when the announcement is posted.
  std::unique_ptr<platform::notify::Observer> app = platform::notify::Observer::open("app");
  ASSERT_TRUE(app);
  monitor->enableNuberoSync();
  ASSERT_TRUE(waitFor([&] { return peer->numbered("510").size() == 1; }));
  monitor->askStopSync_ = [](std::function<void(bool)> answer) { answer(true); };
  cloudItem("Stop sync")->trigger();
  EXPECT_FALSE(monitor->isSyncEnabled());
  ASSERT_TRUE(waitFor([&] { return peer->numbered("506").size() == 1; }));
  ASSERT_TRUE(waitFor([&] {
    // Other notifications may arrive first. The loop takes what is waiting and looks for the one
    // name, and waitFor calls it again if that was not among them.
    while (std::optional<platform::notify::Notification> n = app->receive())
      if (n->name == HVLocalizedString("disablingSyncFromMonitor")) return true;
    return false;
  }));
  // The released link goes once the events run, closing the peer's connection.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  monitortest::drainEvents();
}

TEST_F(SyncThroughTheController, ShareAndBrowseRequestsAreTakenOnlyFromTheUsersPrivateFilesAndNeverStay) {
  plomartest::FixtureHttpsServer server;
  // The fixture server's certificate comes from its own authority, which has to be accepted before
  // a request over https can succeed.
  URLTransfer::setExtraCABundleFile(server.caFile());
  files.table().set("TokenWebHost", "https://" + server.hostPort() + "/");
  DeploymentSettings::reload();
  constexpr const char* kToken = "/nubero/desktop/getToken";
  // Replies are used in this order, so the share case below gets the error and the browse case
  // gets the token. A request made for the rejected file would take the first reply and shift the
  // rest.
  server.script(kToken, {plomartest::FixtureReply::withStatus(200, "ERROR:no"), plomartest::FixtureReply::withStatus(200, "SUCCESS:t+1\n")});
  const std::string share = files.path("SyncShareDetails", {files.home()});
  const std::string browse = files.path("SyncOpenWebsiteDetails", {files.home()});
  // Sets the mode after writing, since the mode is what decides whether the controller takes the
  // request.
  auto request = [&](const std::string& path, const Value& v, mode_t mode) {
    writePlist(path, v);
    ::chmod(path.c_str(), mode);
  };
  // Readable by others: dropped unread.
  request(share, Value::array({Value("svc1"), Value("pw&1"), Value("/a b"), Value(true)}), 0644);
  monitor->shareFolderOrOpenWebsiteForsync();
  EXPECT_FALSE(fs::exists(share));
  EXPECT_EQ(server.requestCount(kToken), 0u);

  struct Case {
    bool share;
    Value entries;
    const char* opType;
    const char* pathField;
    bool opens;
  };
  // The "&", "=", "%" and the space have a meaning in form data. The fields the server decodes
  // must equal the original entries, so a missing escape would show as a split or changed value.
  const Case cases[] = {
      {true, Value::array({Value("svc1"), Value("pw&1=%"), Value("/docs/a b&c.txt"), Value(false)}), "share", "filePaths", false},
      {false, Value::array({Value("svc1"), Value("pw"), Value("/docs")}), "browseFolder", "folderPaths", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    opened.clear();
    request(c.share ? share : browse, c.entries, 0600);
    monitor->shareFolderOrOpenWebsiteForsync();
    EXPECT_FALSE(fs::exists(c.share ? share : browse));
    // The total grows by one per case, so i + 1 shows that the request file led to a new request
    // and gives the index at which to read it.
    ASSERT_TRUE(waitFor([&] { return server.requestCount(kToken) == i + 1; })) << c.opType;
    const plomartest::CapturedRequest r = server.requests(kToken).at(i);
    EXPECT_EQ(r.form.at("uid"), "svc1");
    EXPECT_EQ(r.form.at("pwd"), c.entries.at(1).asString());
    EXPECT_EQ(r.form.at("op_type"), c.opType);
    EXPECT_EQ(r.form.at(c.pathField), c.entries.at(2).asString());
    EXPECT_EQ(r.form.at("from"), "sync");
    if (c.opens) {
      ASSERT_TRUE(waitFor([&] { return !opened.empty(); }));
      // The reply "SUCCESS:t+1" with a line break gives the token "t+1". The break is cut off and
      // the plus is written as %2B, since a bare plus in a query is commonly read as a space.
      EXPECT_EQ(opened[0], ServiceWebPages::publicSite() + "/nubero/desktop/Auto?token=t%2B1");
    } else {
      // Pending events run first, so a page opened late would be noticed before the list is found
      // empty.
      monitortest::drainEvents();
      EXPECT_TRUE(opened.empty()) << "an ERROR reply opens nothing";
    }
  }
  // The extra authority is a static setting, so it is taken back for the tests that follow.
  URLTransfer::setExtraCABundleFile(std::nullopt);
}

}  // namespace
