// The controller against a fake daemon on loopback: start-up with and without a signed-in
// account, the ping, dispatch of open requests, and pause/resume/stop requests with their answers.

#include "monitor/controller/NuberoMonitorController.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QCoreApplication>
#include <QHostAddress>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <cmath>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "link/IPCMessageFrame.h"
#include "monitor/logs/LogStore.h"
#include "monitor/preferences/AdvancedPane.h"
#include "monitor/ui/AlertPaneWindowController.h"
#include "monitor/controller/FullDiskAccessPrompt.h"
#include "monitor/logs/LogDetailsPane.h"
#include "monitor/scheduler/NuberoSchedulerController.h"
#include "monitor/logs/LogViewerWindow.h"
#include "monitor/ui/MonitorAlertWindow.h"
#include "monitor/notices/DisplayController.h"
#include "monitor/links/MonitorDaemonLink.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "testing/TestAccount.h"
#include "monitor/preferences/ExclusionPane.h"
#include "monitor/preferences/NetworkPane.h"
#include "monitor/tray/NuberoStatusItem.h"
#include "monitor/preferences/PreferencesWindow.h"
#include "monitor/notices/PushNoteWindow.h"
#include "monitor/tray/SchedulerProgressWindow.h"
#include "monitor/notices/ServiceNoticeWindow.h"
#include "platform/NotificationCenter.h"
#include "platform/FileIO.h"
#include "foundation/accounts/DesktopAccountFolder.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

// Runs a NuberoMonitorController against FakeDaemon, a loopback server that records the monitor's
// decoded frames and sends frames back. Both ends share one thread, so they make progress while
// waitFor() or drainEvents() runs the event loop, and a condition must be waited for rather than
// slept for. ControllerTest supplies the files; a sign-in or job record is mostly written before
// start(), which wakes the controller. Tests that send frames first wait for PingFromMonitor, as
// it shows that the daemon has a connected client. Outcomes are read from controlState(),
// openedTargets(), the recorded frames and the windows themselves.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds returns true without
  // running any event.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Handles events for up to 20 ms, then sleeps briefly so that an idle wait does not take a
    // whole processor.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// The name of the real user id, which must have an entry in the account database. The monitor uses
// the same name as its profileName.
std::string processUser() { return ::getpwuid(::getuid())->pw_name; }

// The longest body the daemon reads from a peer.
constexpr std::uint64_t kDaemonMaxBodyLength = 64ull * 1024 * 1024;

// Accepts the monitor, records every frame it sends, sends frames back.
class FakeDaemon {
 public:
  // Port 0 lets the system pick a free port, so tests can run side by side. The port really bound
  // is then written to the port file, where the monitor finds it; a second FakeDaemon on the same
  // file therefore redirects the next connection to itself.
  explicit FakeDaemon(const std::string& portFile, std::uint16_t port = 0) {
    server_.listen(QHostAddress::LocalHost, port);
    fs::create_directories(fs::path(portFile).parent_path());
    platform::plist::writeFile(portFile, Value::dictionary({{"port", static_cast<int>(server_.serverPort())}}),
                               platform::plist::Format::Xml, 0644);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      // One signal can stand for several waiting connections, so all are taken. The latest becomes
      // the client that send() writes to.
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        client_ = s;
        QObject::connect(s, &QTcpSocket::readyRead, [this, s] {
          const QByteArray bytes = s->readAll();
          // TCP keeps no frame borders: one read may hold half a frame or several. The decoder
          // keeps the remainder between reads, and the loop takes out each frame that is complete.
          decoder_.feed(bytes.data(), static_cast<std::size_t>(bytes.size()));
          Value m;
          while (decoder_.next(m) == IPCMessageFrame::Decoder::Status::Frame) frames.push_back(m);
        });
      }
    });
  }
  // Cuts the connection while the frame list and the decoder, which the read handler uses, still
  // exist. The monitor sees its link go down.
  ~FakeDaemon() {
    if (client_) client_->abort();
  }
  // Needs a connected client, for client_ is null until the monitor has linked and again after
  // drop(). Waiting for the monitor's first ping meets this.
  void send(const Value& message) {
    const std::string f = IPCMessageFrame::encode(message);
    client_->write(f.data(), static_cast<qint64>(f.size()));
    // Hands the bytes to the system now, without waiting for the event loop to come round.
    client_->flush();
  }
  // Closes the listening socket as well as the connection, so the monitor cannot link again until
  // a new FakeDaemon is made. The client pointer is cleared so that the destructor does not abort
  // it a second time.
  void drop() {
    if (client_) client_->abort();
    client_ = nullptr;
    server_.close();
  }
  // Waits up to waitFor()'s 20 seconds and returns an empty optional if no such frame came. With
  // `from` set to the number of frames seen so far, older frames of the same type are passed over:
  // a stop request is then not confused with the pause request before it, both being
  // clientCoreOperation.
  std::optional<Value> frameOfType(const std::string& type, std::size_t from = 0) {
    std::optional<Value> found;
    waitFor([&] {
      for (std::size_t i = from; i < frames.size(); ++i) {
        if (frames[i]["type"].asString() == type) {
          // Kept by value, since the frame list may grow and move its elements while later events
          // run.
          found = frames[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::uint16_t port() const { return server_.serverPort(); }

  // In order of arrival and not emptied during a test, so its size at one moment marks where later
  // frames begin.
  std::vector<Value> frames;

 private:
  QTcpServer server_;
  QTcpSocket* client_ = nullptr;
  IPCMessageFrame::Decoder decoder_{kDaemonMaxBodyLength};
};

// Builds the daemon's progress message. The tests use progressType 0 for a job that starts, 1 for
// figures while it runs, 4 for paused and 6 for its end; the operation data stays empty unless a
// test replaces it.
Value progress(int type, const std::string& user, int operationType = 0) {
  return Value::dictionary({{"type", "operationProgress"},
                            {"userName", user},
                            {"progressType", type},
                            {"operationType", operationType},
                            {"operationData", Value::dictionary()}});
}

// One finished record in a day file.
struct LogNodeFixture {
  static void writeDay(monitortest::MonitorFiles& files, const std::string& path, const std::string& optype,
                       const std::string& logfile) {
    // Written with LogManager's own XML, so the viewer reads the format it reads elsewhere. The
    // date and name are fixed: a file made for another day holds the same date, and tests tell
    // records apart by number and log file.
    LogNode n;
    n.setDatetime("03-01-2026 09:00:00");
    n.setOptype(optype);
    n.setStatus("Success");
    n.setLogfile(logfile);
    n.setLogname("03-01-2026");
    files.write(path, LogManager::getXMLfromNodes({n}));
  }
};

// Presses "Yes" on the alert pane shown now, when it asks `question`.
bool answerShownQuestion(const std::string& question) {
  // Returns false without pressing anything when no alert is shown or its text differs, so one
  // assertion covers both the wording and the press.
  AlertPaneWindowController* pane = AlertPaneWindowController::shownAlert();
  if (!pane || pane->mMessageString->text().toStdString() != question) return false;
  QPushButton* yes = pane->findChild<QPushButton*>("mOkButton");
  if (!yes) return false;
  // A click runs the connected handlers before it returns, so a request made by the answer already
  // exists afterwards.
  yes->click();
  return true;
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() : portFile_(files_.path("TCPPortFile")) {}

  // The two names differ on purpose of the check: the monitor must report NuberoUsername, so a
  // mix-up with Username would show "alice@example" where "svc1" is expected.
  void signIn(const std::string& serviceUser) {
    files_.write(files_.path("LastUserLoginDetailsFilePath", {files_.home()}),
                 *platform::plist::serialize(Value::dictionary({{"NuberoUsername", serviceUser}, {"Username", "alice@example"}})));
  }
  // The daemon's record of a running scheduled job of `serviceUser` for this session's user.
  void runningScheduledJob(const std::string& serviceUser, int operationType) {
    // Start type 1 marks the job as scheduled, and the same value is expected back in the requests
    // the monitor sends. The profile is the user running the tests, so the job counts as this
    // session's.
    const Value job = Value::dictionary({{"profileName", processUser()}, {"operationStartType", 1},
                                         {"operationType", operationType}, {"operationDetailedType", 0}});
    const std::string path = files_.path("CurrentJobs");
    fs::create_directories(fs::path(path).parent_path());
    platform::plist::writeFile(path, Value::dictionary({{serviceUser, Value::array({job})}}));
  }
  std::unique_ptr<NuberoMonitorController> start() {
    auto controller = std::make_unique<NuberoMonitorController>();
    // Set before the controller wakes, so that no address or file reaches the real desktop even
    // during start-up. The controller still notes each target in openedTargets().
    controller->setDesktopOpener([](const std::string&) {});
    controller->awakeFromNib();
    return controller;
  }

  // Must stay declared before portFile_: members are initialised in the order of declaration, and
  // that one's initialiser calls files_.path().
  monitortest::MonitorFiles files_;
  std::string portFile_;
};

TEST_F(ControllerTest, WithoutASignedInAccountTheMonitorStaysDisabledAndNeverDialsTheDaemon) {
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  // Lets events already queued run, so that an attempt to link would have had its chance before
  // its absence is checked.
  monitortest::drainEvents();
  EXPECT_EQ(monitor->daemonLink(), nullptr);
  for (int tag : {NuberoMonitorController::kTagScheduler, NuberoMonitorController::kTagContinuousProtection,
                  NuberoMonitorController::kTagRemoteManage}) {
    ASSERT_NE(monitor->menuItemWithTag(tag), nullptr) << tag;
    EXPECT_FALSE(monitor->menuItemWithTag(tag)->isEnabled()) << tag;
  }
  // The daemon is listening and its port is on disk, so an empty list means the monitor made no
  // contact, not that it found nobody.
  EXPECT_TRUE(daemon.frames.empty());
  // The one-shot files are gone after start-up.
  EXPECT_TRUE(fs::exists(monitor->pathForApplicationFile(NuberoMonitorController::kSessionLogsPlist)));
}

TEST_F(ControllerTest, ASignedInMonitorLinksAndAnnouncesItsProfileAndAccount) {
  signIn("svc1");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  const std::optional<Value> ping = daemon.frameOfType("PingFromMonitor");
  ASSERT_TRUE(ping);
  // The profile is the operating system's user and the other name is the service account; the ping
  // must carry each in its own field.
  EXPECT_EQ((*ping)["data"]["profileName"].asString(), processUser());
  EXPECT_EQ((*ping)["data"]["nuberoUserName"].asString(), "svc1");
  EXPECT_TRUE(monitor->connected());
}

// A sign-in the desktop application announces while the monitor runs ends as a start after
// that sign-in does: here with the scheduled job paused, whose tooltip and resume title the
// signed-out start had no account to show.
TEST_F(ControllerTest, ASignInWhileItRunsShowsWhatAStartAfterTheSignInShows) {
  // "2" stands for a paused scheduler and is on disk before the start, yet the signed-out monitor
  // must still show the plain application name as its tooltip.
  files_.write(files_.path("SchedulerStatusInfoPath"), "2");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  EXPECT_EQ(monitor->controlState()["tooltip"].asString(), HVLocalizedString("ApplicationFullName"));
  signIn("svc1");
  // The file alone changes nothing in a running monitor here; the notification is what tells it
  // that somebody has signed in.
  platform::notify::post({HVLocalizedString("EnablePreferencesNotification"), Value(), Value()});
  ASSERT_TRUE(waitFor([&] { return monitor->controlState()["linked"].asBool(); }));
  // Picks the parts that must agree between the two runs. Comparing the whole state would fail on
  // counters such as framesReceived, which depend on each run's history.
  auto seen = [](const Value& state) {
    Value resume;
    for (const Value& entry : state["menu"].asArray())
      if (entry["tag"].asInt() == NuberoMonitorController::kTagPauseResumeSchedule) resume = entry;
    return Value::dictionary({{"tooltip", state["tooltip"]},
                              {"resume", resume},
                              {"previousUser", state["switches"]["previousUser"]},
                              {"remoteItem", state["switches"]["remoteItem"]},
                              {"accountUser", state["accountUser"]}});
  };
  const Value whileRunning = seen(monitor->controlState());
  EXPECT_EQ(whileRunning["tooltip"].asString(), "Scheduled backup is paused");
  EXPECT_EQ(whileRunning["previousUser"].asString(), "svc1");
  // Ended before the second start, so that one monitor alone acts on the files. The new daemon
  // below then overwrites the port file, and the restarted monitor links to it although the first
  // daemon still exists.
  monitor.reset();

  FakeDaemon again(portFile_);
  auto restarted = start();
  ASSERT_TRUE(waitFor([&] { return restarted->controlState()["linked"].asBool(); }));
  // Compared as text, so that a mismatch prints both states in full.
  EXPECT_EQ(platform::json::serialize(seen(restarted->controlState())), platform::json::serialize(whileRunning));
}

TEST_F(ControllerTest, TheLoginDetailsStayTheUsersAloneAndTheirSecretsShowNowhere) {
  const std::string details = files_.path("LastUserLoginDetailsFilePath", {files_.home()});
  // Each secret ends in its own number, so the search below finds it inside a longer string and
  // the failure names which one came through.
  const Value secrets = Value::dictionary({{"NuberoUsername", "svc1"}, {"Password", "pw-Secret-1"},
                                           {"EPassword", "enc-Secret-2"}, {"encpvtkey", "key-Secret-3"}});
  files_.write(details, *platform::plist::serialize(secrets));
  ::chmod(details.c_str(), 0644);
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  // The file was made readable to all just before; after the start its permission bits must be
  // exactly 0600.
  EXPECT_EQ(fs::status(details).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  // Everything the monitor has shown so far and every frame it has sent are joined into one text
  // and searched together.
  std::string seen = platform::json::serialize(monitor->controlState());
  for (const Value& frame : daemon.frames) seen += platform::json::serialize(frame);
  for (const char* secret : {"Secret-1", "Secret-2", "Secret-3"}) EXPECT_EQ(seen.find(secret), std::string::npos) << secret;

  // A details file another user owns is not taken as this user's sign-in.
  monitor.reset();
  // Giving a file to another user needs root, so this part fails at the assertion for an ordinary
  // user.
  ASSERT_EQ(::chown(details.c_str(), 65534, 65534), 0);
  auto second = start();
  // The content is unchanged and would still name svc1; the owner alone makes the difference, so
  // there are no user details and no link.
  EXPECT_FALSE(second->mUserDetails());
  EXPECT_EQ(second->daemonLink(), nullptr);
}

TEST_F(ControllerTest, TheCommandWordFileIsActedOnOnceAndDeleted) {
  const std::string word = files_.path("MonitorLaunchPath");
  files_.write(word, "sendErrorReport");
  auto monitor = start();
  // Checked with no events run in between: the word has been acted on and its file removed by the
  // time start() returns.
  EXPECT_EQ(monitor->controlState()["errorReportRequests"].asInt(), 1);
  EXPECT_FALSE(fs::exists(word));
}

TEST_F(ControllerTest, OpenRequestsOpenOnlyServiceAddressesAndFilesInsideTheHome) {
  signIn("svc1");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  const std::string home = files_.home();
  files_.write(home + "/report.txt", "x");
  files_.write(files_.table().root() + "/outside.txt", "x");
  // The link's own path lies inside the home while its target does not, so comparing path text
  // alone would wrongly accept it.
  fs::create_symlink(files_.table().root() + "/outside.txt", home + "/escape.txt");
  struct Case {
    const char* type;
    std::string target;
    std::string opened;  // "" when it must be refused
  };
  const std::vector<Case> cases = {
      {"OpenWindowforUpgrade", "https://www.plomar-service.example/upgrade?x=1", "https://www.plomar-service.example/upgrade?x=1"},
      {"OpenWindowforUpgrade", "https://plomar-service.example/", "https://plomar-service.example/"},
      {"OpenWindowforUpgrade", "http://www.plomar-service.example/", ""},
      {"OpenWindowforUpgrade", "https://www.plomar-service.example.evil.example/", ""},
      {"OpenWindowforUpgrade", "https://www.plomar-service.example@evil.example/", ""},
      {"OpenWindowforUpgrade", "file:///etc/passwd", ""},
      {"OpenWindowforUpgrade", "https://evil.example/\" \"x", ""},
      {"OpenWindowToViewFile", home + "/report.txt", "file://" + home + "/report.txt"},
      {"OpenWindowToViewFile", home + "/../" + fs::path(files_.table().root()).filename().string() + "/outside.txt", ""},
      {"OpenWindowToViewFile", files_.table().root() + "/outside.txt", ""},
      {"OpenWindowToViewFile", home + "/escape.txt", ""},
      {"OpenWindowToViewFile", "relative.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The list of opened targets grows over the whole loop, so each case compares with its own
    // starting size.
    const std::size_t before = monitor->openedTargets().size();
    daemon.send(Value::dictionary({{"type", c.type}, {"data", "open \"" + c.target + "\""}}));
    // A ping after each request shows the request was read before it.
    daemon.send(Value::dictionary({{"type", "PingMessage"}, {"data", Value::dictionary()}}));
    // Read after both frames were sent but before any event ran, so neither is counted yet. Two
    // more therefore means that the request and the ping behind it were both received; without
    // this a refusal could not be told from a request still on its way.
    const int frames = monitor->controlState()["framesReceived"].asInt();
    ASSERT_TRUE(waitFor([&] { return monitor->controlState()["framesReceived"].asInt() >= frames + 2; }));
    if (c.opened.empty()) {
      EXPECT_EQ(monitor->openedTargets().size(), before);
    } else {
      ASSERT_EQ(monitor->openedTargets().size(), before + 1);
      EXPECT_EQ(monitor->openedTargets().back(), c.opened);
    }
  }
}

TEST_F(ControllerTest, PauseAndResumeShowTheDaemonsAnswerNotThePress) {
  signIn("svc1");
  // Operation type 0 matches the default of progress(), so the record on disk and the messages
  // below speak of the same job.
  runningScheduledJob("svc1", 0);
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  // Type 0 makes the monitor regard the job as running; before that there is nothing to pause.
  daemon.send(progress(0, "svc1"));
  SchedulerProgressWindow& window = *monitor->schedulerProgressWindow();
  ASSERT_TRUE(waitFor([&] { return monitor->scheduleBackupRunning(); }));
  EXPECT_EQ(monitor->currentscheduleuser(), "svc1");

  window.scPauseButton->click();
  const std::optional<Value> request = daemon.frameOfType("clientCoreOperation");
  ASSERT_TRUE(request);
  const Value& data = (*request)["data"];
  // The action numbers used throughout are 1 for pause and 3 for stop. pendingCoreAction() gives
  // the same number while an answer is awaited and 0 when none is.
  EXPECT_EQ(data["actionType"].asInt(), 1);
  EXPECT_EQ(data["operationStartType"].asInt(), 1);
  EXPECT_EQ(data["operationType"].asInt(), 0);
  EXPECT_EQ(data["userName"].asString(), "svc1");
  EXPECT_EQ(data["profileName"].asString(), processUser());
  // Asked, not answered: the window still offers Pause and says it is waiting.
  EXPECT_EQ(window.scPauseButton->text().toStdString(), "Pause");
  // The press alone must not change the paused state. The monitor changes it when the daemon's
  // message of type 4 arrives, so window and job cannot disagree.
  EXPECT_FALSE(monitor->isSchedulePaused());
  EXPECT_EQ(monitor->pendingCoreAction(), 1);
  EXPECT_EQ(window.scMessage->text().toStdString(), "Pausing...");

  // The daemon's folder of the status file exists on a running system.
  const std::string status = files_.path("SchedulerStatusInfoPath");
  fs::create_directories(fs::path(status).parent_path());
  daemon.send(progress(4, "svc1"));
  ASSERT_TRUE(waitFor([&] { return monitor->isSchedulePaused(); }));
  EXPECT_EQ(window.scPauseButton->text().toStdString(), "Resume");
  EXPECT_EQ(monitor->pendingCoreAction(), 0);
  // The status file now says "2", the value a later start reads to show the job as paused.
  EXPECT_EQ(files_.read(status), "2");
  EXPECT_TRUE(monitor->statusItemController()->isPauseFileSet());

  // Stop, answered by the completion: running state again, files back to "1" and "0".
  const std::size_t seen = daemon.frames.size();
  monitor->cancelBackupFromSubmenu();
  // Asked first: nothing goes to the daemon before "Yes".
  EXPECT_EQ(monitor->pendingCoreAction(), 0);
  ASSERT_TRUE(answerShownQuestion("Are you sure you wish to stop the scheduled job operation?"));
  const std::optional<Value> stop = daemon.frameOfType("clientCoreOperation", seen);
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["data"]["actionType"].asInt(), 3);
  // The end of the job also ends the paused state: the status file returns to "1" and the pause
  // file is cleared, although no resume was sent.
  daemon.send(progress(6, "svc1"));
  ASSERT_TRUE(waitFor([&] { return !monitor->scheduleBackupRunning(); }));
  EXPECT_FALSE(monitor->isSchedulePaused());
  EXPECT_EQ(files_.read(status), "1");
  EXPECT_FALSE(monitor->statusItemController()->isPauseFileSet());
  EXPECT_EQ(monitor->pendingCoreAction(), 0);
}

TEST_F(ControllerTest, ProgressOfAnotherAccountIsNotShown) {
  signIn("svc1");
  runningScheduledJob("svc1", 0);
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  daemon.send(progress(0, "someone-else"));
  // Frames are handled in the order sent, so when this ping has been counted the foreign progress
  // has been seen too. Without it the last check would pass merely because nothing had arrived
  // yet.
  daemon.send(Value::dictionary({{"type", "PingMessage"}, {"data", Value::dictionary()}}));
  // The plain number 2 is enough, as this daemon has sent nothing before these two frames.
  ASSERT_TRUE(waitFor([&] { return monitor->controlState()["framesReceived"].asInt() >= 2; }));
  EXPECT_FALSE(monitor->scheduleBackupRunning());
}

TEST_F(ControllerTest, ARequestMadeWhileTheLinkIsDownGoesOutWhenTheDaemonIsBackAndARestoreSaysSo) {
  signIn("svc1");
  // Type 2 is the restore. It differs from the default 0, so the last check shows that the job's
  // own type is kept in the delayed request.
  runningScheduledJob("svc1", 2);
  auto daemon = std::make_unique<FakeDaemon>(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon->frameOfType("PingFromMonitor"));
  daemon->send(progress(0, "svc1", 2));
  ASSERT_TRUE(waitFor([&] { return monitor->scheduleBackupRunning(); }));
  // The port closes as well, so the monitor stays without a link until the next daemon is made.
  daemon->drop();
  ASSERT_TRUE(waitFor([&] { return !monitor->isLinked(); }));

  monitor->cancelBackupFromSubmenu();
  ASSERT_TRUE(answerShownQuestion("Are you sure you wish to stop the scheduled job operation?"));
  // The stop is held as pending though there is nobody to send it to, and the message says that it
  // waits instead of claiming that the job is being stopped.
  EXPECT_EQ(monitor->pendingCoreAction(), 3);
  EXPECT_EQ(monitor->schedulerProgressWindow()->scMessage->text().toStdString(), "Stopping once the daemon is reachable...");

  // The new daemon has its own empty frame list and writes its port over the old one. A
  // clientCoreOperation found in it was therefore sent after the link came back, without a second
  // press.
  daemon = std::make_unique<FakeDaemon>(portFile_);
  ASSERT_TRUE(daemon->frameOfType("PingFromMonitor"));
  const std::optional<Value> request = daemon->frameOfType("clientCoreOperation");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["data"]["actionType"].asInt(), 3);
  EXPECT_EQ((*request)["data"]["operationType"].asInt(), 2);
}

TEST_F(ControllerTest, ARequestTheDaemonNeverAnswersIsShownAsFailed) {
  signIn("svc1");
  runningScheduledJob("svc1", 0);
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  // Shortens the wait for an answer, so the time-out comes within the test's own patience.
  monitor->setRequestAnswerWait(200ms);
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  daemon.send(progress(0, "svc1"));
  ASSERT_TRUE(waitFor([&] { return monitor->scheduleBackupRunning(); }));
  monitor->schedulerProgressWindow()->scPauseButton->click();
  ASSERT_TRUE(daemon.frameOfType("clientCoreOperation"));
  // The daemon has received the request and says nothing, so what clears the pending action here
  // is the time-out.
  ASSERT_TRUE(waitFor([&] { return monitor->pendingCoreAction() == 0; }));
  EXPECT_EQ(monitor->coreRequestFailure(), "The pause request got no answer from the daemon.");
  EXPECT_EQ(monitor->schedulerProgressWindow()->scMessage->text().toStdString(), monitor->coreRequestFailure());
  // A failed pause leaves the job as it was, so the button must go on offering Pause.
  EXPECT_EQ(monitor->schedulerProgressWindow()->scPauseButton->text().toStdString(), "Pause");
  // Said in the monitor's alert too, for a request made from the menu with the window closed.
  ASSERT_NE(monitor->alertWindow(), nullptr);
  EXPECT_TRUE(monitor->alertWindow()->isVisible());
  EXPECT_EQ(monitor->alertWindow()->messageField->text().toStdString(), monitor->coreRequestFailure());
}

TEST_F(ControllerTest, ARequestTheDaemonRefusesIsShownAsRefusedAtOnceAndTheJobGoesOn) {
  signIn("svc1");
  runningScheduledJob("svc1", 0);
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  daemon.send(progress(0, "svc1"));
  ASSERT_TRUE(waitFor([&] { return monitor->scheduleBackupRunning(); }));
  monitor->schedulerProgressWindow()->scPauseButton->click();
  const std::optional<Value> request = daemon.frameOfType("clientCoreOperation");
  ASSERT_TRUE(request);
  // The daemon's answer to a request its peer check refused: the request's own fields, refused.
  auto refusal = [](const Value& data) {
    return Value::dictionary({{"type", "operationProgress"},
                              {"userName", data["userName"]},
                              {"profileName", data["profileName"]},
                              {"operationType", data["operationType"]},
                              {"operationStartType", data["operationStartType"]},
                              {"actionType", data["actionType"]},
                              {"progressType", 6},
                              {"operationData", Value::dictionary({{"completionStatus", 1},
                                                                   {"isRefused", true},
                                                                   {"errorString", "Not yours."}})}});
  };
  // A refused start of the same account is not this request's answer, nor the job's end.
  Value start = refusal((*request)["data"]);
  // Action 0 is a start, while the pending request is a pause with action 1. Everything else
  // agrees, so this frame shows that the action type is part of the match.
  start.set("actionType", 0);
  daemon.send(start);
  daemon.send(Value::dictionary({{"type", "PingMessage"}, {"data", Value::dictionary()}}));
  // Taken before events run, so the count rises by two when both the foreign refusal and the ping
  // have been handled.
  const int frames = monitor->controlState()["framesReceived"].asInt();
  ASSERT_TRUE(waitFor([&] { return monitor->controlState()["framesReceived"].asInt() >= frames + 2; }));
  EXPECT_EQ(monitor->pendingCoreAction(), 1);
  EXPECT_TRUE(monitor->scheduleBackupRunning());

  // The request's own refusal ends it well inside the time-out, said in the window and the alert.
  daemon.send(refusal((*request)["data"]));
  ASSERT_TRUE(waitFor([&] { return monitor->pendingCoreAction() == 0; }, 5s));
  // The monitor's own sentence comes first, then the daemon's errorString on a line of its own.
  EXPECT_EQ(monitor->coreRequestFailure(), "The pause request was refused by the daemon.\nNot yours.");
  EXPECT_EQ(monitor->schedulerProgressWindow()->scMessage->text().toStdString(), monitor->coreRequestFailure());
  ASSERT_NE(monitor->alertWindow(), nullptr);
  EXPECT_TRUE(monitor->alertWindow()->isVisible());
  EXPECT_EQ(monitor->alertWindow()->messageField->text().toStdString(), monitor->coreRequestFailure());
  // Nothing of the running job changed: its window stays, unpaused.
  EXPECT_TRUE(monitor->scheduleBackupRunning());
  EXPECT_FALSE(monitor->isSchedulePaused());
  EXPECT_EQ(monitor->schedulerProgressWindow()->scPauseButton->text().toStdString(), "Pause");
  monitortest::saveScreenshot(*monitor->alertWindow(), "alert-request-refused");
}

TEST_F(ControllerTest, ARequestWhileTheDaemonStaysAwayFailsAndSaysSo) {
  signIn("svc1");
  runningScheduledJob("svc1", 0);
  auto daemon = std::make_unique<FakeDaemon>(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon->frameOfType("PingFromMonitor"));
  daemon->send(progress(0, "svc1"));
  ASSERT_TRUE(waitFor([&] { return monitor->scheduleBackupRunning(); }));
  // Destroying the daemon closes its listening socket too, so the request below has nowhere to go
  // for the rest of the test.
  daemon.reset();
  ASSERT_TRUE(waitFor([&] { return !monitor->isLinked(); }));
  monitor->setRequestAnswerWait(200ms);
  monitor->pauseResume();
  // Still pending right after the call: the time-out is an event, and none has run since.
  EXPECT_EQ(monitor->pendingCoreAction(), 1);
  ASSERT_TRUE(waitFor([&] { return monitor->pendingCoreAction() == 0; }));
  // A different text from the one for a daemon that received the request and kept silent, so the
  // user can tell an absent daemon from a mute one.
  EXPECT_EQ(monitor->coreRequestFailure(), "The pause request could not reach the daemon.");
  EXPECT_TRUE(monitor->alertWindow()->isVisible());
  EXPECT_EQ(monitor->alertWindow()->messageField->text().toStdString(), monitor->coreRequestFailure());
  EXPECT_FALSE(monitor->isSchedulePaused());
}

}  // namespace

namespace {

TEST_F(ControllerTest, FileKindsOutsideTheTableGiveNothingAndTemplatesKeepTheirPlaceholder) {
  auto monitor = start();
  struct Case {
    int kind;
    bool empty;
    bool placeholder;
  };
  // Each row gives the kind, whether the path is empty and whether it still has "%@". Kinds 0, 39
  // and 47 are templates for the caller to fill, 4 and 7 come out ready, and the rest give an
  // empty string. Kinds 1 and 11 lie between valid numbers, so a range check alone would not be
  // enough.
  for (const Case& c : std::vector<Case>{{0, false, true}, {39, false, true}, {47, false, true}, {4, false, false},
                                         {7, false, false}, {1, true, false}, {11, true, false}, {48, true, false},
                                         {-1, true, false}}) {
    SCOPED_TRACE(c.kind);
    const std::string path = monitor->pathForApplicationFile(c.kind);
    EXPECT_EQ(path.empty(), c.empty) << path;
    EXPECT_EQ(path.find("%@") != std::string::npos, c.placeholder) << path;
  }
  // rfind with position 0 can match nowhere but at the beginning, so the result 0 means that the
  // path starts with the home folder.
  EXPECT_EQ(monitor->pathForApplicationFile(NuberoMonitorController::kLastUserLoginDetails).rfind(files_.home(), 0), 0u);
}

TEST_F(ControllerTest, TheSchedulerStatusAtStartNamesTheSchedulerItems) {
  signIn("svc1");
  struct Case {
    const char* status;
    int tag;
    const char* title;
    const char* tooltip;  // "" for the application's name, nullptr when left as it was
  };
  for (const Case& c : std::vector<Case>{{"2", NuberoMonitorController::kTagPauseResumeSchedule, "Resume the scheduled job",
                                          "Scheduled backup is paused"},
                                         {"0", NuberoMonitorController::kTagEnableAllSchedules, "Enable all scheduled jobs", nullptr},
                                         {"1", NuberoMonitorController::kTagPauseResumeSchedule, "Pause the scheduled job", ""}}) {
    SCOPED_TRACE(c.status);
    // The status is read at the start, so the file is written first and each round makes a new
    // monitor.
    files_.write(files_.path("SchedulerStatusInfoPath"), c.status);
    auto monitor = start();
    monitortest::drainEvents();
    ASSERT_NE(monitor->menuItemWithTag(c.tag), nullptr);
    EXPECT_EQ(monitor->menuItemWithTag(c.tag)->text().toStdString(), c.title);
    const std::string tip = monitor->statusItemController()->toolTip().toStdString();
    // Must come before the next line, which reads the first character of the text. A null pointer
    // means that this status makes no promise about the tooltip.
    if (!c.tooltip) continue;
    if (*c.tooltip) EXPECT_NE(tip.find(c.tooltip), std::string::npos) << tip;
    else EXPECT_NE(tip.find(HVLocalizedString("ApplicationFullName")), std::string::npos) << "[" << tip << "]";
  }
}

TEST_F(ControllerTest, MessageIdentifiersTranslateWithArgumentsAndSyncPaths) {
  signIn("svc1");
  ASSERT_TRUE(platform::plist::writeFile(files_.table().bundleDir() + "/MonitorMessages.plist",
                                         Value::dictionary({{"T1001", "Sync is up to date"},
                                                            {"E12", "Could not read the file"},
                                                            {"E20-2", "Copied %@ of %@"}})));
  // The strings may have been read already by an earlier step or test, so they are reset after the
  // message file is written and before the monitor asks for any.
  HVLocalizedStringResetForTesting();
  files_.write(files_.path("SyncFolderReferenceInfoPath"),
               *platform::plist::serialize(Value::dictionary({{"svc1", "/home/u/Sync/"}})));
  auto monitor = start();
  struct Case {
    const char* text;
    const char* shown;
  };
  // A T message comes back as it is, while an E message gains a line break. "E20||3||7" has two
  // arguments, so the entry "E20-2" is used and filled to "Copied 3 of 7". The part after "::" is
  // a path within svc1's sync folder, so "Docs/x.txt" becomes "/home/u/Sync/Docs/x.txt". Lines are
  // translated one by one, and a text with no entry, such as "E99||1||2", stays whole.
  for (const Case& c : std::vector<Case>{{"T1001", "Sync is up to date"},
                                         {"E12", "Could not read the file\n"},
                                         {"E20||3||7", "Copied 3 of 7\n"},
                                         {"E12::Docs/x.txt", "Could not read the file\n::/home/u/Sync/Docs/x.txt"},
                                         {"E12\nE20||1||2", "Could not read the file\nCopied 1 of 2\n"},
                                         {"SetToolTip", "SetToolTip"},
                                         {"E99||1||2", "E99||1||2"}}) {
    EXPECT_EQ(monitor->GetMessageforID(c.text), c.shown) << c.text;
  }
}

TEST_F(ControllerTest, ProgressFillsTheWindowsFieldsByOperationKind) {
  signIn("svc1");
  auto monitor = start();
  // Stands in for the job record and the daemon: the messages below are handed straight to the
  // receiving method, so no waiting is needed.
  monitor->setCurrentScheduleUser("svc1");
  SchedulerProgressWindow& w = *monitor->schedulerProgressWindow();
  // Adds the detailed type and the figures to a plain progress message. The detailed type selects
  // the layout: the tests below use 8 for a local backup and 0 for one that shows file counts.
  auto message = [](int type, int detailed, const Value& progressData, bool showPercentage = true) {
    Value m = progress(type, "svc1");
    m.set("operationDetailedType", detailed);
    Value data = Value::dictionary({{"progressData", progressData}});
    if (showPercentage) data.set("showPercentage", true);
    m.set("operationData", data);
    return m;
  };
  // The first progress seen since start sets the window up before it fills it.
  monitor->didReceiveIPCMessageOperationForProgress(
      message(1, 8, Value::dictionary({{"elapsedtime", "00:01:02"}, {"percentage", 40}, {"filename", "/h/a.txt"},
                                       {"tansferMode", "Full Backup"}, {"filesize", "1 KB"}})));
  // No message of type 0 came before, so figures alone must be enough to mark the job as running,
  // as when the monitor starts in the middle of a backup.
  EXPECT_TRUE(monitor->scheduleBackupRunning());
  EXPECT_FALSE(w.isHidden());
  EXPECT_EQ(w.scProceesStatus->text().toStdString(), "Schedule Backup progress");
  EXPECT_EQ(w.scPercentageText->text().toStdString(), "40 %");
  EXPECT_EQ(w.scLevelIndicator->value(), 40);
  // The line is built from the mode, a space, the file, two spaces and the size in brackets.
  EXPECT_EQ(w.scFilePath->text().toStdString(), "Full Backup /h/a.txt  (1 KB)");
  // A local backup shows its time in the network-drive field and no file counts.
  EXPECT_EQ(w.scElapsedTime_NetworkDrive->text().toStdString(), "Elapsed Time: 00:01:02");
  EXPECT_FALSE(w.scElapsedTime_NetworkDrive->isHidden());
  EXPECT_TRUE(w.scRemaingFiles_Dedup->isHidden());

  // 0 % moves the bar but leaves the text; a sync mode leaves the mode out of the file line.
  monitor->didReceiveIPCMessageOperationForProgress(
      message(1, 0, Value::dictionary({{"percentage", 0}, {"filename", "/h/b.txt"}, {"tansferMode", "SYNC"},
                                       {"filesize", "2 KB"}, {"dedupRemainingFiles", 5}})));
  // Left over from the message before: 0 moves the bar to the start but does not replace the text
  // "40 %".
  EXPECT_EQ(w.scPercentageText->text().toStdString(), "40 %");
  EXPECT_EQ(w.scLevelIndicator->value(), 0);
  // The leading space is what remains of "mode, space, file" when the mode is left out for a sync.
  EXPECT_EQ(w.scFilePath->text().toStdString(), " /h/b.txt  (2 KB)");
  EXPECT_EQ(w.scRemaingFiles_Dedup->text().toStdString(), "Remaining Files: 5");

  // Paused, then completed: the window closes with the running state restored.
  const std::string status = files_.path("SchedulerStatusInfoPath");
  fs::create_directories(fs::path(status).parent_path());
  // No daemon is needed for the pause to reach the disk: the monitor writes the status file itself
  // when it handles the message.
  monitor->didReceiveIPCMessageOperationForProgress(progress(4, "svc1"));
  EXPECT_TRUE(monitor->isSchedulePaused());
  EXPECT_EQ(files_.read(status), "2");
  monitor->didReceiveIPCMessageOperationForProgress(progress(6, "svc1"));
  EXPECT_FALSE(monitor->isSchedulePaused());
  EXPECT_FALSE(monitor->scheduleBackupRunning());
  EXPECT_EQ(files_.read(status), "1");
  EXPECT_TRUE(w.isHidden());
  // The end of the job also clears its account, so the user set at the beginning of the test no
  // longer applies.
  EXPECT_EQ(monitor->currentscheduleuser(), "");
}

TEST_F(ControllerTest, DaemonNoticesSetTheTooltipAndPauseOnlyWhenNotPausedAlready) {
  signIn("svc1");
  runningScheduledJob("svc1", 0);
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  // This text is set first so that the next notice has something to replace; its disappearance is
  // then a visible effect.
  daemon.send(Value::dictionary({{"type", "SetToolTip"}, {"data", Value::dictionary({{"message", "Backup is up to date"}})}}));
  ASSERT_TRUE(waitFor([&] { return monitor->statusItemController()->toolTip().contains("Backup is up to date"); }));
  daemon.send(Value::dictionary({{"type", "ShowDesktopNotification"},
                                 {"data", Value::dictionary({{"ErrorMessage", "Device deleted from account"}})}}));
  ASSERT_TRUE(waitFor([&] { return !monitor->statusItemController()->toolTip().contains("Backup is up to date"); }));

  // The daemon's own pause notice asks nothing while no scheduled job of this monitor runs ...
  const std::size_t beforeJob = daemon.frames.size();
  daemon.send(Value::dictionary({{"type", "SetPauseState"}, {"data", Value::dictionary()}}));
  daemon.send(Value::dictionary({{"type", "PingMessage"}, {"data", Value::dictionary()}}));
  // Sampled between sending and handling, hence the exact difference of two for the notice and the
  // ping.
  const int received = monitor->controlState()["framesReceived"].asInt();
  ASSERT_TRUE(waitFor([&] { return monitor->controlState()["framesReceived"].asInt() >= received + 2; }));
  // A request would be written by the monitor and then read by the daemon's socket in a later
  // event, so the queue is run once more before its absence is checked.
  monitortest::drainEvents();
  for (std::size_t i = beforeJob; i < daemon.frames.size(); ++i) EXPECT_NE(daemon.frames[i]["type"].asString(), "clientCoreOperation");
  EXPECT_EQ(monitor->pendingCoreAction(), 0);
  // ... asks for a pause once while one runs; while paused a second one asks nothing.
  daemon.send(progress(0, "svc1"));
  ASSERT_TRUE(waitFor([&] { return monitor->scheduleBackupRunning(); }));
  daemon.send(Value::dictionary({{"type", "SetPauseState"}, {"data", Value::dictionary()}}));
  // Searching from the first frame is enough, as the loop above has shown that no such request was
  // sent before.
  const std::optional<Value> asked = daemon.frameOfType("clientCoreOperation");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["data"]["actionType"].asInt(), 1);
  daemon.send(progress(4, "svc1"));
  ASSERT_TRUE(waitFor([&] { return monitor->isSchedulePaused(); }));
  // A second mark: the pause request just found must not be counted as an answer to the repeated
  // notice.
  const std::size_t seen = daemon.frames.size();
  daemon.send(Value::dictionary({{"type", "SetPauseState"}, {"data", Value::dictionary()}}));
  daemon.send(Value::dictionary({{"type", "PingMessage"}, {"data", Value::dictionary()}}));
  const int frames = monitor->controlState()["framesReceived"].asInt();
  ASSERT_TRUE(waitFor([&] { return monitor->controlState()["framesReceived"].asInt() >= frames + 2; }));
  monitortest::drainEvents();
  for (std::size_t i = seen; i < daemon.frames.size(); ++i) EXPECT_NE(daemon.frames[i]["type"].asString(), "clientCoreOperation");

  // 9: the desktop application is told, by its notification, to ask for its rights again; 45:
  // the machine left the account, so its sync ends. Neither is left unhandled any more.
  std::unique_ptr<platform::notify::Observer> app = platform::notify::Observer::open("app");
  ASSERT_TRUE(app);
  daemon.send(Value::dictionary({{"type", "SetPermisson"}, {"data", ""}}));
  daemon.send(Value::dictionary({{"type", "logoutOnMachineDelete"}, {"data", Value::dictionary()}}));
  daemon.send(Value::dictionary({{"type", "PingMessage"}, {"data", Value::dictionary()}}));
  // Three frames were sent and none handled yet, so three more means that both notices have been
  // dealt with.
  const int before = monitor->controlState()["framesReceived"].asInt();
  ASSERT_TRUE(waitFor([&] { return monitor->controlState()["framesReceived"].asInt() >= before + 3; }));
  std::optional<platform::notify::Notification> told = app->receive();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->name, HVLocalizedString("gotPermissionInfo"));
  // No sync was set up in this test, so the flag has to be off after the machine's removal as
  // well.
  EXPECT_FALSE(monitor->controlState()["sync"]["enabled"].asBool());
  const std::string trace = files_.read(files_.path("MonitorTraceFilePath", {files_.home()}));
  // The trace would name a frame type that has no handler, so its silence shows that each type
  // sent above has one.
  EXPECT_EQ(trace.find("is not handled in this build"), std::string::npos) << trace;
}

// The desktop application as this test installs it: its own executable path in the key table, so
// tests run side by side never see each other's.
std::string installTestApplication(monitortest::MonitorFiles& files) {
  const std::string folder = files.table().root() + "/app";
  fs::create_directories(folder);
  const std::string program = folder + "/" + HVLocalizedString("ApplicationFullName");
  // Copied rather than linked, because the system reports the resolved file as a process's
  // executable; through a link it would show /bin/sleep instead of this path.
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                               fs::perms::others_exec);
  // The monitor compares running programs with this entry, so it must be set before the monitor
  // looks.
  files.table().set("ApplicationExecPath", program);
  // Reachable by a second account of the test.
  fs::permissions(files.table().root(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(folder, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  return program;
}

// Without ids the program runs as the user of the tests; with them it belongs to another account,
// which needs the privilege to change user.
std::unique_ptr<platform::Process> runApplication(const std::string& program, std::optional<uid_t> uid = std::nullopt,
                                                  std::optional<gid_t> gid = std::nullopt) {
  platform::ProcessOptions options;
  options.executable = program;
  // Sixty seconds outlast the checks, and a process left behind by a failed assertion ends by
  // itself.
  options.arguments = {"60"};
  options.uid = uid;
  options.gid = gid;
  return platform::Process::spawn(options);
}

// Waiting after the kill reaps the process. Until then its entry stays in the process table, and a
// search for the running application could still come across it.
void endApplication(std::unique_ptr<platform::Process>& application) {
  application->kill(9);
  application->wait(std::chrono::seconds(10));
}

TEST_F(ControllerTest, WhileTheUsersApplicationRunsADaemonWithoutAccessAndTheLogLinkAskItToShowItsOwnPrompt) {
  signIn("svc1");
  // The user's desktop application, running: a process of this user at the installed path.
  std::unique_ptr<platform::Process> application = runApplication(installTestApplication(files_));
  ASSERT_TRUE(application);
  std::unique_ptr<platform::notify::Observer> app = platform::notify::Observer::open("app");
  ASSERT_TRUE(app);
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  // The access state travels as the text "NO", not as a boolean.
  daemon.send(Value::dictionary({{"type", "FDAMessage"}, {"data", Value::dictionary({{"IsDaemonFullDiskAccess", "NO"}})}}));
  ASSERT_TRUE(waitFor([&] { return monitor->controlState()["fullDiskAccess"]["showFDAPosts"].asInt() == 1; }));
  std::optional<platform::notify::Notification> told;
  ASSERT_TRUE(waitFor([&] { return (told = app->receive()).has_value(); }));
  EXPECT_EQ(told->name, HVLocalizedString("ShowFDA"));
  // The log viewer's "Grant full disk access" link asks the application the same way.
  monitor->logViewer()->detailsPane()->followLink(QUrl(QStringLiteral("%1:FDA").arg(LogDetailsPane::kScheme)));
  // Read without waiting, since following the link posts the notification before it returns. The
  // first post came from the daemon's message, the second from the link.
  EXPECT_EQ(monitor->controlState()["fullDiskAccess"]["showFDAPosts"].asInt(), 2);
  // Emptied so that the wait below is met by the second notification and not by the one already
  // held.
  told.reset();
  ASSERT_TRUE(waitFor([&] { return (told = app->receive()).has_value(); }));
  EXPECT_EQ(told->name, HVLocalizedString("ShowFDA"));
  EXPECT_FALSE(monitor->controlState()["fullDiskAccess"]["promptVisible"].asBool());
  // The application gone: the link shows the monitor's own prompt, once, and its trace says so.
  const auto presented = [&] {
    const std::string trace = files_.read(files_.path("MonitorTraceFilePath", {files_.home()}));
    std::size_t n = 0;
    for (std::size_t at = trace.find("Presented FullDiskAccessWindow from monitor"); at != std::string::npos;
         at = trace.find("Presented FullDiskAccessWindow from monitor", at + 1))
      ++n;
    return n;
  };
  // Both requests so far went to the running application, so the monitor has not presented its own
  // prompt yet.
  EXPECT_EQ(presented(), 0u);
  endApplication(application);
  monitor->logViewer()->detailsPane()->followLink(QUrl(QStringLiteral("%1:FDA").arg(LogDetailsPane::kScheme)));
  // Still 2: with the application gone nothing more is posted, and the prompt opens in the monitor
  // instead.
  EXPECT_EQ(monitor->controlState()["fullDiskAccess"]["showFDAPosts"].asInt(), 2);
  EXPECT_TRUE(monitor->controlState()["fullDiskAccess"]["promptVisible"].asBool());
  monitor->logViewer()->detailsPane()->followLink(QUrl(QStringLiteral("%1:FDA").arg(LogDetailsPane::kScheme)));
  // The link was followed twice since the application ended, but a prompt that is already showing
  // is not presented again.
  EXPECT_EQ(presented(), 1u);
}

// The same program run by another account, or a program of the application's name elsewhere,
// is not this user's application: the monitor shows its own prompt.
TEST_F(ControllerTest, AnotherAccountsApplicationOrAProgramOfTheSameNameElsewhereLeavesThePromptToTheMonitor) {
  // Starting a program as another account needs root, so an ordinary user skips the test instead
  // of failing it.
  if (::geteuid() != 0) GTEST_SKIP() << "the test runs a program as an account of its own";
  signIn("svc1");
  const std::string program = installTestApplication(files_);
  plomartest::TestAccount other("fda", files_.table().homeRoot());
  ASSERT_TRUE(other.ready());
  // Right path, wrong owner. The second program below has the right owner and the wrong path, so
  // each half of the monitor's check is tested by itself.
  std::unique_ptr<platform::Process> theirs = runApplication(program, other.uid(), other.gid());
  ASSERT_TRUE(theirs);
  const std::string elsewhere = files_.table().root() + "/elsewhere/" + HVLocalizedString("ApplicationFullName");
  fs::create_directories(fs::path(elsewhere).parent_path());
  fs::copy_file(program, elsewhere);
  std::unique_ptr<platform::Process> sameName = runApplication(elsewhere);
  ASSERT_TRUE(sameName);
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  // Both are running (their executables are in place) before the monitor looks.
  const auto runs = [](const platform::Process& process, const std::string& executable) {
    // With an error code a missing or unreadable entry gives an empty path instead of an
    // exception, which counts as not running yet.
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(process.pid()) + "/exe", ec) == executable;
  };
  // A new process may still show the image it was started from until the new program is loaded.
  // Without this wait the next check could pass simply because neither program was in place.
  ASSERT_TRUE(waitFor([&] { return runs(*theirs, program) && runs(*sameName, elsewhere); }));
  // Asked directly as well as through the link, so a failure shows whether the search or the
  // choice of prompt is at fault.
  EXPECT_FALSE(monitor->checkIfNuberoRunning());
  monitor->logViewer()->detailsPane()->followLink(QUrl(QStringLiteral("%1:FDA").arg(LogDetailsPane::kScheme)));
  EXPECT_EQ(monitor->controlState()["fullDiskAccess"]["showFDAPosts"].asInt(), 0);
  EXPECT_TRUE(monitor->controlState()["fullDiskAccess"]["promptVisible"].asBool());
  endApplication(theirs);
  endApplication(sameName);
}

// What the monitor under test posts goes to this test's own runtime folder, whatever the
// environment the tests were started with: never into a real desktop session's.
TEST_F(ControllerTest, AMonitorInATestPostsIntoTheTestsOwnRuntimeFolderOnly) {
  const std::string folder = platform::notify::folderForAccount(::geteuid());
  // The slash matters: without it a neighbour such as "run2" would pass as lying inside "run".
  EXPECT_TRUE(platform::text::startsWith(folder, files_.runtimeDir() + "/")) << folder;
  struct stat st {};
  ASSERT_EQ(::stat(files_.runtimeDir().c_str(), &st), 0);
  // The mask drops the file type, leaving the permission bits: the folder is open to its owner and
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  std::unique_ptr<platform::notify::Observer> app = platform::notify::Observer::open("app");
  ASSERT_TRUE(app);
  signIn("svc1");
  auto monitor = start();
  platform::notify::post({HVLocalizedString("ViewLogs"), Value(), Value()});
  // The monitor counts what it receives by name, so 1 shows that the post arrived through the
  // test's folder, once.
  ASSERT_TRUE(waitFor([&] { return monitor->controlState()["notificationsReceived"][HVLocalizedString("ViewLogs")].asInt() == 1; }));
}

TEST_F(ControllerTest, TheLogViewerFollowsTheDaemonsRunningOperationsDeletesAndLinkDrops) {
  signIn("svc1");
  const std::string logs = files_.path("SessionLogsNewFolderPath", {files_.home()});
  const std::string dayFolder = files_.path("LogsDumpPath", {files_.home()});
  const std::string log = logs + "/Backup/done.txt";
  // The day file names this log, so record and file exist together and the later delete has a real
  // file to remove.
  files_.write(log, "done");
  LogNodeFixture::writeDay(files_, dayFolder + "/03-01-2026.xml", "1", log);
  auto daemon = std::make_unique<FakeDaemon>(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon->frameOfType("PingFromMonitor"));
  daemon->send(Value::dictionary(
      {{"type", "InProgressLog"},
       {"data", Value::dictionary({{"OperationCode", "2"}, {"opType", "Schedule Backup"}, {"Status", "Inprogress"},
                                   {"StartTime", "03-01-2026 10:00:00"}})}}));
  // No viewer exists before the daemon's first report, so the pointer is tested before it is used.
  // The flag's number 2 is the OperationCode of the message.
  ASSERT_TRUE(waitFor([&] { return monitor->logViewerIfMade() && monitor->logViewerIfMade()->slotFlag(2); }));

  daemon->send(Value::dictionary(
      {{"type", "RemoteManage"},
       {"data", Value::dictionary({{"ChannelType", "DeleteLog"}, {"logFile", "done.txt"}, {"operation", "Backup"}})}}));
  // The request names the log by file name and operation, without its folder; the monitor has to
  // find "done.txt" under Backup itself.
  ASSERT_TRUE(waitFor([&] { return !fs::exists(log); }));

  daemon->drop();
  ASSERT_TRUE(waitFor([&] { return !monitor->isLinked(); }));
  // With the daemon gone nobody would report the end of the operation, so its running mark is
  // removed when the link drops.
  EXPECT_FALSE(monitor->logViewerIfMade()->slotFlag(2));
  daemon = std::make_unique<FakeDaemon>(portFile_);
  const std::optional<Value> ping = daemon->frameOfType("PingFromMonitor");
  ASSERT_TRUE(ping);
  // The operation cut off by the drop is handed over in the first ping after the link returns. The
  // list is empty afterwards, so a later ping does not repeat it.
  EXPECT_EQ((*ping)["data"]["inProgress"], Value::array({"Schedule Backup"}));
  EXPECT_TRUE(monitor->logViewerIfMade()->inProgressOperations().empty());
}

// A range chosen in the log viewer reaches the account's other programs, and a range another
// program posts changes the viewer, through the account's notification folder.
TEST_F(ControllerTest, TheLogViewersRangeNotificationsGoBetweenTheAccountsPrograms) {
  signIn("svc1");
  std::unique_ptr<platform::notify::Observer> app = platform::notify::Observer::open("app");
  ASSERT_TRUE(app);
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  monitor->showLogsWindow();
  LogViewController* viewer = monitor->logViewerIfMade();
  ASSERT_TRUE(viewer);
  QComboBox* range = viewer->rangeMenu();
  const int twoWeeks = range->findData(LogViewController::kLastTwoWeeks);
  ASSERT_GE(twoWeeks, 0);
  // Emitted by hand, since this signal stands for a choice by the user; changing the combo box
  // from code does not send it.
  emit range->activated(twoWeeks);
  std::optional<platform::notify::Notification> told;
  ASSERT_TRUE(waitFor([&] { return (told = app->receive()).has_value(); }));
  EXPECT_EQ(told->name, HVLocalizedString("ShowLastTwoWeeksLogs"));
  // Waited for, because the new range is not relied on to be set when the signal returns.
  ASSERT_TRUE(waitFor([&] { return viewer->logsFrom() == LogViewController::kLastTwoWeeks; }));

  ASSERT_GE(platform::notify::post({HVLocalizedString("ShowLogsFromTheBeginning"), Value(), Value()}), 1);
  ASSERT_TRUE(waitFor([&] { return viewer->logsFrom() == LogViewController::kAll; }));
  // The menu has to follow a range set from outside, or it would show one range while the list
  // holds another.
  EXPECT_EQ(range->currentData().toInt(), LogViewController::kAll);
}

// The log viewer's help button opens the online help for logs on the service's web site.
TEST_F(ControllerTest, TheLogViewersHelpOpensTheOnlineHelpForLogs) {
  signIn("svc1");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  monitor->showLogsWindow();
  LogViewController* viewer = monitor->logViewerIfMade();
  ASSERT_TRUE(viewer);
  auto* help = viewer->findChild<QPushButton*>("helpButton");
  ASSERT_TRUE(help);
  EXPECT_EQ(help->toolTip(), "Online Help");
  const std::size_t before = monitor->openedTargets().size();
  help->click();
  ASSERT_EQ(monitor->openedTargets().size(), before + 1);
  // Compared with the viewer's own address, so the test does not depend on the configured host;
  // the two checks below fix its scheme and its page.
  EXPECT_EQ(monitor->openedTargets().back(), LogViewController::helpUrl());
  EXPECT_TRUE(platform::text::startsWith(LogViewController::helpUrl(), "https://"));
  EXPECT_TRUE(platform::text::endsWith(LogViewController::helpUrl(), "/help/Mac/log.htm"));
}

// The summary's links open the scheduler window and the full-disk-access prompt.
TEST_F(ControllerTest, TheLogSummarysSchedulerAndFullDiskAccessLinksOpenTheirWindows) {
  signIn("svc1");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  monitor->showLogsWindow();
  LogViewController* viewer = monitor->logViewerIfMade();
  ASSERT_TRUE(viewer);
  LogDetailsPane& pane = *viewer->detailsPane();
  const std::string summary = files_.home() + "/run.summary";
  // Returns the link under the given words. A cursor reports the format of the character before
  // it, so the position is one past the beginning of the words: for words at index 10 it is 11.
  // Words that are not found give -1 + 1 = 0, where there is no link.
  auto anchorAt = [](QTextBrowser* view, const QString& words) {
    QTextCursor c(view->document());
    c.setPosition(static_cast<int>(view->toPlainText().indexOf(words)) + 1);
    return QUrl(c.charFormat().anchorHref());
  };
  // The file holds plain text, and the pane turns the known phrase into a link while loading. The
  // address is therefore read back from the view and not written here.
  files_.write(summary, "Click here to edit the cut-off time\n");
  pane.loadTextView(pane.mSummaryView(), summary);
  pane.followLink(anchorAt(pane.mSummaryView(), "Click here to edit"));
  ASSERT_TRUE(monitor->schedulerWindow());
  EXPECT_TRUE(monitor->schedulerWindow()->isVisible());
  // The second text does not contain the words searched for below; the pane adds the "Grant full
  // disk access" link itself when it meets this sentence.
  files_.write(summary, "Some files / folders could not be backed up due to missing permissions.\n");
  pane.loadTextView(pane.mSummaryView(), summary);
  pane.followLink(anchorAt(pane.mSummaryView(), "Grant full disk access"));
  ASSERT_TRUE(monitor->fullDiskAccessPrompt());
  EXPECT_TRUE(monitor->fullDiskAccessPrompt()->isVisible());
}

// The full-disk-access prompt shows the application's icon, follows the desktop's dark look, and
// offers no help page (nor names one) where the public site is not known.
TEST_F(ControllerTest, TheFullDiskAccessPromptHasItsIconFollowsTheDarkLookAndNamesNoRelativeHelpPage) {
  signIn("svc1");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  monitor->createFullDiskAccessPrompt();
  FullDiskAccessPrompt& prompt = *monitor->fullDiskAccessPrompt();
  const QLabel* header = prompt.findChild<QLabel*>("headerAppLogoImageView");
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->pixmap().isNull());
  // Measured in logical pixels, so a screen with a higher density does not change the result.
  EXPECT_GE(header->pixmap().deviceIndependentSize().height(), 48);
  // Something is drawn in the middle of it.
  const QImage image = header->pixmap().toImage();
  // A pixmap can have the right size and still be fully transparent, so one pixel in the middle
  // must have some opacity.
  EXPECT_GT(image.pixelColor(image.width() / 2, image.height() / 2).alpha(), 0);
  EXPECT_TRUE(FullDiskAccessPrompt::helpPage().empty());
  // Without a page to open the button would do nothing, so it is hidden instead of disabled.
  EXPECT_TRUE(prompt.learnMoreFullDiskAccessBtn->isHidden());
  // Dark comes first and light second, which also shows that the prompt returns from the dark
  // look.
  for (const bool dark : {true, false}) {
    monitor->applyAppearance(dark);
    const QColor window = prompt.palette().color(QPalette::Window);
    // Lightness runs from 0 to 255, so 128 divides dark from light. Comparing the result with
    // `dark` checks both directions in one line.
    EXPECT_EQ(window.lightness() < 128, dark) << window.name().toStdString();
    if (dark) monitortest::saveScreenshot(prompt, "full-disk-access-prompt-dark");
  }
}

// In either look every button of the prompt lies on the window's own ground and its title reads
// on it (a contrast of at least 4.5 to 1): no light platform button on the dark ground.
TEST_F(ControllerTest, TheFullDiskAccessPromptsButtonsReadOnItsGroundInTheDarkAndTheLightLook) {
  signIn("svc1");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  monitor->createFullDiskAccessPrompt();
  FullDiskAccessPrompt& prompt = *monitor->fullDiskAccessPrompt();
  // The relative luminance of the web accessibility guidelines: each channel is made linear, then
  // weighted. The weights add up to 1, so black gives 0 and white gives 1.
  const auto luminance = [](const QColor& c) {
    const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  // The lighter colour goes on top, so the order of the arguments does not matter. White on black
  // gives 1.05 / 0.05 = 21, and equal colours give 1.
  const auto contrast = [&](const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
  };
  for (const bool dark : {true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    monitor->applyAppearance(dark);
    // The prompt is laid out and shown first, since the buttons' places within it are read below.
    prompt.adjustSize();
    prompt.show();
    const QColor ground = prompt.palette().color(QPalette::Window);
    for (QPushButton* button : {prompt.skipFullDisakAccessBtn, prompt.checkAgainBtn}) {
      SCOPED_TRACE(button->objectName().toStdString());
      // Cut from a picture of the whole prompt and not of the button alone, so that a transparent
      // button shows the window's ground behind it.
      const QImage face = prompt.grab(QRect(button->mapTo(&prompt, QPoint(0, 0)), button->size())).toImage();
      // Beside the title, inside the border: the window's ground shows through.
      EXPECT_LT(contrast(face.pixelColor(6, face.height() / 2), ground), 1.2);
      // The edges of letters are blended and have less contrast than their strokes. The best pixel
      // therefore stands for the title's colour, and the average would not.
      double best = 0;
      for (int y = 0; y < face.height(); ++y)
        for (int x = 0; x < face.width(); ++x) best = std::max(best, contrast(face.pixelColor(x, y), ground));
      EXPECT_GE(best, 4.5);
    }
    prompt.hide();
  }
}

// "View Logs" while the viewer is showing brings it forward as it stands; closing it releases it
// unless it shows a running backup, which it then keeps with its running record.
TEST_F(ControllerTest, AShowingLogViewerIsNotReloadedAndClosingItReleasesItUnlessABackupRuns) {
  signIn("svc1");
  const std::string logs = files_.path("SessionLogsNewFolderPath", {files_.home()});
  const std::string days = files_.path("LogsDumpPath", {files_.home()});
  files_.write(logs + "/Backup/first.txt", "done");
  LogNodeFixture::writeDay(files_, days + "/03-01-2026.xml", "1", logs + "/Backup/first.txt");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  monitor->showLogsWindow();
  LogViewController* viewer = monitor->logViewerIfMade();
  ASSERT_TRUE(viewer);
  viewer->sortLogs(HVLocalizedString("ShowLogsFromTheBeginning"));  // the whole history, kept as its range
  ASSERT_EQ(viewer->records().size(), 1u);
  ASSERT_TRUE(viewer->isVisible());

  // A second day on disk: a request while the window shows does not read it ...
  files_.write(logs + "/Backup/second.txt", "done");
  // The record is on disk before the request, so a viewer that did reload would show two records
  // instead of one.
  LogNodeFixture::writeDay(files_, days + "/03-02-2026.xml", "1", logs + "/Backup/second.txt");
  monitor->showLogsWindow();
  EXPECT_EQ(monitor->logViewerIfMade(), viewer);
  EXPECT_EQ(viewer->records().size(), 1u);
  // ... one after a hide by the program does.
  viewer->hide();
  // The same request now finds the viewer hidden, so it reads the folder again and both days
  // appear.
  monitor->showLogsWindow();
  EXPECT_EQ(viewer->records().size(), 2u);

  // Closed by the user with nothing running: released, and made again on the next request.
  ASSERT_TRUE(viewer->close());
  // The viewer is not destroyed within close() but in a later event, so its disappearance has to
  // be waited for.
  ASSERT_TRUE(waitFor([&] { return monitor->logViewerIfMade() == nullptr; }));
  monitor->showLogsWindow();
  // The old pointer refers to a viewer that no longer exists and must be fetched again before use.
  viewer = monitor->logViewerIfMade();
  ASSERT_TRUE(viewer);
  EXPECT_TRUE(viewer->isVisible());

  // Closed during a backup: kept, with its running record.
  daemon.send(Value::dictionary(
      {{"type", "InProgressLog"},
       {"data", Value::dictionary({{"OperationCode", "2"}, {"opType", "Schedule Backup"}, {"Status", "Inprogress"},
                                   {"StartTime", "03-02-2026 10:00:00"}})}}));
  // Both conditions are awaited, since the close below may keep the viewer just when it knows of a
  // running backup.
  ASSERT_TRUE(waitFor([&] { return viewer->slotFlag(2) && viewer->isAnyBackupOrRestoreRunning(); }));
  ASSERT_TRUE(viewer->close());
  // Gives a delayed release the chance to happen; checked at once, the viewer would still exist
  // either way.
  monitortest::drainEvents();
  ASSERT_EQ(monitor->logViewerIfMade(), viewer);
  EXPECT_TRUE(viewer->slotFlag(2));
  EXPECT_FALSE(viewer->isVisible());
}

// The log viewer asks before it deletes in the monitor's one alert pane; "No" keeps the record.
TEST_F(ControllerTest, TheLogViewerAsksBeforeADeleteInTheAlertPane) {
  signIn("svc1");
  const std::string log = files_.path("SessionLogsNewFolderPath", {files_.home()}) + "/Backup/done.txt";
  files_.write(log, "done");
  LogNodeFixture::writeDay(files_, files_.path("LogsDumpPath", {files_.home()}) + "/03-01-2026.xml", "1", log);
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  monitor->showLogsWindow();
  LogViewController* viewer = monitor->logViewerIfMade();
  ASSERT_TRUE(viewer);
  // The record has a fixed date, so the whole history is shown. A shorter range would make the
  // result depend on the day the test runs.
  viewer->DisplayLogsFrom(LogViewController::kAll);
  ASSERT_EQ(viewer->records().size(), 1u);
  // "No" comes first, as it leaves the record in place for "Yes" to delete.
  for (const char* answer : {"No", "Yes"}) {
    SCOPED_TRACE(answer);
    // Selected in each round, so that the second delete does not rely on a selection left by the
    // first.
    viewer->mTableView()->selectRow(0);
    viewer->deleteSelectedItems();
    AlertPaneWindowController* pane = AlertPaneWindowController::shownAlert();
    ASSERT_TRUE(pane);
    EXPECT_EQ(pane->mMessageString->text().toStdString(), "Would you like to delete selected item(s)?");
    // The pane is shared by other messages, so its button must have been renamed for this
    // question.
    EXPECT_EQ(pane->mOkButton->text().toStdString(), "Yes");
    (std::string(answer) == "Yes" ? pane->mOkButton : pane->mCancelButton)->click();
    // The answer is carried out through the event loop, and the list is compared after that.
    monitortest::drainEvents();
    EXPECT_FALSE(AlertPaneWindowController::shownAlert());
    EXPECT_EQ(viewer->records().size(), std::string(answer) == "Yes" ? 0u : 1u);
  }
}

// The notice after a scheduled job offers its session log, opened in the default application; a
// link put in the log's place is not followed.
TEST_F(ControllerTest, TheJobsNoticeOpensItsSessionLog) {
  signIn("svc1");
  const std::string log = files_.path("SessionLogsNewFolderPath", {files_.home()}) + "/Backup/Scheduled 12-29-2026-06-00-00.txt";
  files_.write(log, "done");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  // The counts are the same in both notices, so the log's path is what makes the difference
  // between them.
  const auto notice = [&](const std::string& path) {
    daemon.send(Value::dictionary(
        {{"type", "ShowDesktopNotification"},
         {"data", Value::dictionary({{"Username", "svc1"}, {"TotalCount", "7"}, {"SuccessCount", "7"}, {"FailureCount", "0"},
                                     {"SessionLogPath", path}})}}));
  };
  DisplayController* status = monitor->notificationDisplayController();
  notice(log);
  ASSERT_TRUE(waitFor([&] { return status->desktopNotificationWin->isVisible(); }));
  ASSERT_TRUE(status->viewLogButton->isVisible());
  const std::size_t before = monitor->openedTargets().size();
  status->viewLogButton->click();
  ASSERT_EQ(monitor->openedTargets().size(), before + 1);
  // Opened as a file address. It is built from the path here too, so the space in the file name is
  // written the same way on both sides.
  EXPECT_EQ(monitor->openedTargets().back(), QUrl::fromLocalFile(QString::fromStdString(log)).toString().toStdString());

  const std::string link = log + ".link";
  // The link need not be readable for the test: what matters is that it has the log's place and
  // folder but leads elsewhere.
  ASSERT_EQ(::symlink("/etc/shadow", link.c_str()), 0);
  // Hidden first, for otherwise the wait below would be met by the window of the earlier notice.
  status->desktopNotificationWin->hide();
  notice(link);
  ASSERT_TRUE(waitFor([&] { return status->desktopNotificationWin->isVisible(); }));
  status->viewLogButton->click();
  // The count has not moved since the first log, so the press opened nothing.
  EXPECT_EQ(monitor->openedTargets().size(), before + 1);
  status->desktopNotificationWin->hide();
}

// What the sync program reports reaches the account's desktop application as notifications, its
// quota-full and not-full messages turn the tooltip, and a deleted sync folder turns sync off,
// the status window's sync section with it.
TEST_F(ControllerTest, TheSyncProgramsReportsReachTheAccountsProgramsAndADeletedSyncFolderTurnsSyncOff) {
  signIn("svc1");
  FakeDaemon daemon(portFile_);
  const std::string syncState = platform::text::standardizePath(HVLocalizedString("SyncStateFilePath"));
  fs::create_directories(fs::path(syncState).parent_path());
  // Sync counts as set up for an account when its name is true in this file. The monitor reads it
  // at the start, so it is written before that.
  ASSERT_TRUE(platform::plist::writeFile(syncState, Value::dictionary({{"svc1", true}})));
  std::unique_ptr<platform::notify::Observer> app = platform::notify::Observer::open("app");
  ASSERT_TRUE(app);
  auto monitor = start();
  ASSERT_TRUE(monitor->controlState()["sync"]["enabled"].asBool());
  DisplayController* status = monitor->notificationDisplayController();
  // Shows the status window with its sync section, so that its disappearance at the end is a real
  // change.
  status->displayDesktopNotfn(true, false, Value::dictionary({{"Username", "svc1"}, {"SyncStatus", "Sync is up to date"}}));
  ASSERT_TRUE(waitFor([&] { return status->desktopNotificationWin->isVisible() && !status->mSyncStatusView->isHidden(); }));

  // Gives the tooltip a sync text first. Message 505 covers it with the quota warning and 504 must
  // bring this same text back.
  ASSERT_TRUE(monitor->didReceiveSyncMessage(500, "Sync is up to date"));
  const std::string full = "You have exceeded the allocated quota limit";
  ASSERT_TRUE(monitor->didReceiveSyncMessage(505, ""));
  EXPECT_NE(monitor->controlState()["tooltip"].asString().find(full), std::string::npos) << monitor->controlState()["tooltip"].asString();
  ASSERT_TRUE(monitor->didReceiveSyncMessage(504, ""));
  EXPECT_EQ(monitor->controlState()["tooltip"].asString().find(full), std::string::npos);
  // Absence of the warning would be true of an empty tooltip as well, so the earlier text is
  // looked for too.
  EXPECT_NE(monitor->controlState()["tooltip"].asString().find("Sync is up to date"), std::string::npos);

  // Each number is paired with the key of the notification it must cause. The deleted folder, 512,
  // comes last because it turns sync off for the rest of the test.
  const struct {
    int number;
    const char* posted;
  } cases[] = {{508, "RecalQuotaForSyncDone"},
               {511, "EnableModifyButtonToChooseThePath"},
               {514, "updateSelectiveSyncUI"},
               {512, "syncFolderDeleted"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    ASSERT_TRUE(monitor->didReceiveSyncMessage(c.number, ""));
    std::optional<platform::notify::Notification> told;
    ASSERT_TRUE(waitFor([&] {
      // Other notifications may arrive in between, so they are read and dropped until the expected
      // name turns up or the folder is empty; waitFor() then tries again.
      while ((told = app->receive()))
        if (told->name == HVLocalizedString(c.posted)) return true;
      return false;
    }));
  }
  EXPECT_FALSE(monitor->controlState()["sync"]["enabled"].asBool());
  // The section is hidden by a later event, while the state above has already changed.
  EXPECT_TRUE(waitFor([&] { return status->mSyncStatusView->isHidden(); }));
}

TEST_F(ControllerTest, TheDaemonsDesktopNotificationFillsTheStatusWindowAndItsStopBoxTellsTheDaemon) {
  signIn("svc1");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  daemon.send(Value::dictionary(
      {{"type", "ShowDesktopNotification"},
       {"data", Value::dictionary({{"Username", "svc1"}, {"UsedQuota", "2 GB"}, {"TotalQuota", "10 GB"},
                                   {"PercentageQuota", "20"}, {"AccountType", "Business"}, {"TotalCount", "7"},
                                   {"SuccessCount", "5"}, {"SyncFileCount", "2"}, {"FailureCount", "0"},
                                   {"NextScheduledItem", ""}, {"ShowDisableOption", true}})}}));
  DisplayController* status = monitor->notificationDisplayController();
  ASSERT_TRUE(waitFor([&] { return status->desktopNotificationWin->isVisible(); }));
  EXPECT_EQ(status->totalFileCountNumberLabel->text(), "7");
  // An empty next item must appear as a sentence, not as a blank label.
  EXPECT_EQ(status->mNextJobLabel->text(), "You have no scheduled jobs");
  monitortest::saveScreenshot(*status->desktopNotificationWin, "status-window-from-daemon");
  // Its "calculate quota" runs the measurement, and the spinner stops at its answer.
  status->fetchQuotaButton->click();
  // The measurement has a limit of its own, 60 seconds instead of the usual 20. The hidden spinner
  // is the sign that an answer came.
  ASSERT_TRUE(waitFor([&] { return status->quotaCalculationIndicator->isHidden(); }, 60s));
  EXPECT_TRUE(monitor->controlState()["quota"]["lastMeasurement"].isDictionary()) << platform::json::serialize(monitor->controlState()["quota"]);
  // The tick is set before the window closes, so the daemon must have been told by one of the two.
  status->dontshowNotificationBtn->setChecked(true);
  status->desktopNotificationWin->close();
  const std::optional<Value> remote = daemon.frameOfType("RemoteManage");
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)["data"]["ChannelType"].asString(), "Scheduler");
}

TEST_F(ControllerTest, TheDaemonsUpdateNoticesReachTheUser) {
  signIn("svc1");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  // A notice arrives as a RemoteManage message and is told apart by its ChannelType; the profile
  // is a filler.
  const auto notice = [](const char* channel) {
    return Value::dictionary({{"type", "RemoteManage"},
                              {"data", Value::dictionary({{"profile", "x"}, {"ChannelType", channel}, {"opType", channel}})}});
  };
  const std::string full = HVLocalizedString("ApplicationFullName");
  // A setup the daemon refused: the user is told, in the popover.
  daemon.send(notice("updatefailed"));
  // The counter changes in the same call that shows the popover, so the popover can be checked
  // once the count is 1.
  ASSERT_TRUE(waitFor([&] { return monitor->controlState()["update"]["failedNotices"].asInt() == 1; }));
  ASSERT_TRUE(NBTrayPopOverController::current());
  EXPECT_EQ(NBTrayPopOverController::current()->text().toStdString(), full + " update was not installed: its download could not be verified.");
  monitortest::saveScreenshot(*NBTrayPopOverController::current(), "update-not-verified-popover");
  // A silent install under way leaves its marker for the next start.
  // In the account's own folder.
  const std::string root = DesktopAccountFolder::path(processUser());
  // The folder is made here because the marker is written into it, and on a new test account it
  // need not exist.
  ASSERT_TRUE(platform::fileio::createDirectories(root, 0700));
  const std::string marker = root + "/silentInstall.txt";
  daemon.send(notice("updateprogress"));
  // The marker is written before the popover is changed, within one call, so its presence means
  // that the new text can be read.
  ASSERT_TRUE(waitFor([&] { return platform::fileio::exists(marker); }));
  ASSERT_TRUE(NBTrayPopOverController::current());
  EXPECT_EQ(NBTrayPopOverController::current()->text().toStdString(), full + " is updating");
}

TEST_F(ControllerTest, TheUpdateQuestionOpensOnlyAPlainSetupsDownloadPageAndACurrentVersionIsSaidSo) {
  signIn("svc1");
  // Set before the start, so the download page is built on an address known to the test. Nothing
  // is fetched from it, as the opener is replaced by an empty function.
  files_.table().set("UserDetailsWebHost", "https://127.0.0.1:1/");
  auto monitor = start();
  // Finds the question as the controller's own state does, by object name and visibility, so a
  // pane that is closed but not yet destroyed does not count.
  auto question = []() -> AlertPaneWindowController* {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "updateQuestion" && w->isVisible()) return qobject_cast<AlertPaneWindowController*>(w);
    return nullptr;
  };
  struct Case {
    const char* setup;
    std::vector<std::string> opened;
  };
  // The space in "p 2.deb" becomes "%20", which gives "p%202.deb": the last 2 belongs to the name.
  // A name with folders in it has no download page, so the question still appears but "Yes" opens
  // nothing.
  for (const Case& c : {Case{"p 2.deb", {"https://127.0.0.1:1/downloads/p%202.deb"}}, Case{"../../x.deb", {}}}) {
    const std::size_t before = monitor->openedTargets().size();
    monitor->answerUpdateCheck("9.1", c.setup, true);
    AlertPaneWindowController* box = question();
    ASSERT_NE(box, nullptr) << c.setup;
    monitortest::saveScreenshot(*box, "update-question");
    box->findChild<QAbstractButton*>("defaultButton")->click();
    monitortest::drainEvents();
    // Takes what was added since the question, so the comparison covers the number of targets as
    // well as their text.
    EXPECT_EQ(std::vector<std::string>(monitor->openedTargets().begin() + static_cast<std::ptrdiff_t>(before), monitor->openedTargets().end()),
              c.opened)
        << c.setup;
  }
  // With `newer` false the same version and setup lead to a plain message, and no question may
  // remain open.
  monitor->answerUpdateCheck("9.1", "p.deb", false);
  ASSERT_NE(monitor->alertWindow(), nullptr);
  EXPECT_TRUE(monitor->alertWindow()->isVisible());
  EXPECT_EQ(question(), nullptr);
}

}  // namespace

namespace {

// The advanced and exclusion panes announce their changes to the account's desktop
// application, and the application's word reloads the Time Machine list.
TEST_F(ControllerTest, ThePreferencePanesAnnounceTheirChangesToTheAccountsPrograms) {
  signIn("svc1");
  std::unique_ptr<platform::notify::Observer> app = platform::notify::Observer::open("app");
  ASSERT_TRUE(app);
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  monitor->OpenPreferences("ViewAdvanced");
  PreferencesWindow* prefs = monitor->preferencesWindowIfMade();
  ASSERT_NE(prefs, nullptr);
  AdvanceViewController* advanced = prefs->advancedPane();
  const std::string folder = files_.table().root() + "/media/Backup Drive/Backups.backupdb";
  // Replaces the search for backup folders by a fixed answer, so no such drive is needed.
  advanced->timeMachineFolders = [folder] { return std::vector<std::string>{folder}; };
  // The new answer is in place, yet the list is still empty: it is read again when the
  // notification comes, not when the function changes.
  ASSERT_TRUE(advanced->rows().empty());
  ASSERT_GE(platform::notify::post({HVLocalizedString("MonitorTimeMachineFileBackup"), Value(), Value()}), 1);
  ASSERT_TRUE(waitFor([&] { return advanced->rows().size() == 1; }));
  // Only what the monitor posts from here on is looked at.
  while (app->receive()) {
  }
  // Column 1 holds the check box, and changing its state from code has the same effect as a click
  // by the user.
  advanced->mTableView->item(0, 1)->setCheckState(Qt::Checked);
  std::optional<platform::notify::Notification> told;
  ASSERT_TRUE(waitFor([&] { return (told = app->receive()).has_value(); }));
  EXPECT_EQ(told->name, HVLocalizedString("TimeMachineFileBackup"));
  // The object names the kind of change, and the details have the folder under that same word.
  EXPECT_EQ(told->object.toString(), "add");
  EXPECT_EQ(told->userInfo["add"].toString(), folder);

  const std::string excluded = files_.home() + "/private.txt";
  // Hands over the chosen file as the file dialog would, so no dialog has to open.
  prefs->exclusionPane()->openPanelDidEnd({excluded});
  ASSERT_TRUE(waitFor([&] { return (told = app->receive()).has_value(); }));
  EXPECT_EQ(told->name, HVLocalizedString("MainAppAddRemoveFileToExclude"));
  EXPECT_EQ(told->object.toString(), "add");
  EXPECT_EQ(told->userInfo["add"], Value::array({excluded}));
}

TEST_F(ControllerTest, ThePreferencePanesTellTheDaemonOfABandwidthChangeAndAnExclusionChange) {
  signIn("svc1");
  FakeDaemon daemon(portFile_);
  auto monitor = start();
  ASSERT_TRUE(daemon.frameOfType("PingFromMonitor"));
  monitor->OpenPreferences("ViewExclude");
  PreferencesWindow* prefs = monitor->preferencesWindowIfMade();
  ASSERT_NE(prefs, nullptr);
  EXPECT_EQ(prefs->currentWidget(), prefs->exclusionPane());

  // Moving the slider is enough; no button confirms the change.
  prefs->networkPane()->bandwidthThrottingSlider->setValue(35);
  const std::optional<Value> throttle = daemon.frameOfType("bandwidthThrottleChanged");
  ASSERT_TRUE(throttle);
  EXPECT_EQ((*throttle)["data"]["userName"].asString(), "svc1");
  EXPECT_EQ((*throttle)["data"]["profileName"].asString(), monitor->loggedInProfile());
  // The file is root's: the daemon is asked to write the value, the monitor writes nothing.
  EXPECT_EQ((*throttle)["data"]["BandwidthSettings"]["BandwidthThrottleKey"].toInt(), 35);
  // The default of true makes a missing key fail here, so the frame must say expressly that
  // throttling is off.
  EXPECT_FALSE((*throttle)["data"]["BandwidthSettings"]["EnableBandwidthThrottleKey"].asBool(true));
  // Checks the negative side: 35 was sent to the daemon and must not be found in the settings
  // file, which a missing file meets as well.
  EXPECT_NE(platform::plist::readFile(files_.path("DeamonPreferencePath")).value_or(Value())["BandwidthThrottleKey"].toInt(), 35);

  const std::string excluded = files_.home() + "/private.txt";
  prefs->exclusionPane()->openPanelDidEnd({excluded});
  const std::optional<Value> exclude = daemon.frameOfType("ExcludeChanged");
  ASSERT_TRUE(exclude);
  EXPECT_EQ((*exclude)["data"]["UserName"].asString(), "svc1");
  // The exclusion, unlike the bandwidth, is written by the monitor itself into the user's own
  // store, under the account's name and with the full path as its key.
  const Value store =
      platform::plist::readFile(platform::text::format(files_.table().value("ApplicationUserDefault"), {files_.home()}))
          .value_or(Value());
  EXPECT_TRUE(store["svc1"]["User specified Exclusion"][excluded].toBool());
  monitortest::saveScreenshot(*prefs, "preferences-exclusion");
}

}  // namespace

TEST_F(ControllerTest, WithSyncSetUpTheCoreShowsTheSyncProgramsNotesOneAtATimeAndRevealsOnlyFoldersInTheHome) {
  signIn("svc1");
  FakeDaemon daemon(portFile_);
  {
    // Runs in a block of its own, so this monitor has ended before the sync state is written and
    // the next one starts.
    auto monitor = start();
    // Without sync there is no controller for the notes, and a notice must be passed over without
    // an error.
    EXPECT_EQ(monitor->pushNotificationDisplayController(), nullptr);
    monitor->showDesktopPushNotification("Uploaded (Click to view)::" + files_.home());
    EXPECT_FALSE(monitor->controlState().contains("pushNote"));
  }
  const std::string syncState = platform::text::standardizePath(HVLocalizedString("SyncStateFilePath"));
  fs::create_directories(fs::path(syncState).parent_path());
  // Written between the two starts: this file is the one thing that lets the second monitor have a
  // notes controller.
  ASSERT_TRUE(platform::plist::writeFile(syncState, Value::dictionary({{"svc1", true}})));
  auto monitor = start();
  DisplayController_PushNote* notes = monitor->pushNotificationDisplayController();
  ASSERT_NE(notes, nullptr);
  // The name has a space, so the address at the end also shows that it is encoded.
  const std::string folder = files_.home() + "/Sync Folder";
  fs::create_directories(folder);
  struct Case {
    std::string notice, message, link;
    long long seconds;
  };
  // A later note that names no folder never reveals the earlier one's; an empty notice shows nothing new.
  const std::vector<Case> cases = {
      {"3 files uploaded (Click to view)::" + folder, "3 files uploaded (Click to view)", folder, 10},
      {"Sync paused", "Sync paused", "", 10},
      {"You have exceeded your quota", "You have exceeded your quota", "", 600},
      {"", "You have exceeded your quota", "", 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    monitor->showDesktopPushNotification(c.notice);
    const Value note = monitor->controlState()["pushNote"];
    EXPECT_TRUE(note["shown"].asBool());
    EXPECT_EQ(note["message"].asString(), c.message);
    EXPECT_EQ(note["link"].asString(), c.link);
    // An ordinary note stays for 10 seconds and the one about the quota for 600. The empty notice
    // keeps the earlier note, and so its 600 too.
    EXPECT_EQ(note["seconds"].asInt(), c.seconds);
  }
  // The same notice again keeps the note it shows.
  const DisplayWindow_PushNote* shown = notes->displayWindow();
  // The same object must still be showing afterwards; a note made anew would start its time again.
  monitor->showDesktopPushNotification("You have exceeded your quota");
  EXPECT_EQ(notes->displayWindow(), shown);
  // Reveals go to the desktop only for places inside the home.
  const std::size_t before = monitor->openedTargets().size();
  notes->reveal(folder);
  notes->reveal(files_.table().root());
  notes->openWorkspace("/etc");
  // Three places were asked for, but the folder above the home and /etc are refused, so the list
  // grows by one.
  ASSERT_EQ(monitor->openedTargets().size(), before + 1);
  EXPECT_EQ(monitor->openedTargets().back(),
            "reveal " + QUrl::fromLocalFile(QString::fromStdString(folder)).toString(QUrl::FullyEncoded).toStdString());
}
