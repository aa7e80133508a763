// The status item, menu, quota and schedule-progress blocks as the program's controller runs
// them: real files in a temporary key table, the real schedule store, offscreen widgets.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <QAction>
#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QMenu>
#include <QScreen>
#include <QWindow>
#include <QSystemTrayIcon>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "monitor/ui/AlertPaneWindowController.h"
#include "monitor/notices/DisplayController.h"
#include "monitor/logs/LogViewerWindow.h"
#include "monitor/logs/SessionLogListWindow.h"
#include "monitor/report/MonitorErrorReport.h"
#include "monitor/ui/NBLevelIndicator.h"
#include "monitor/ui/MonitorAlertWindow.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/controller/FullDiskAccessPrompt.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/scheduler/NuberoSchedulerController.h"
#include "monitor/scheduler/ScheduleAccountFiles.h"
#include "monitor/tray/NuberoQuota.h"
#include "monitor/tray/NuberoStatusItem.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "monitor/tray/SchedulerProgressWindow.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"

using platform::Value;
using M = NuberoStatusMenu;
using monitortest::drainEvents;

namespace {

// Holds what the tests share: a temporary set of files and the controller that works on them. A
// test writes its files first, usually with signIn(), and then calls start(), so that the
// controller finds them as it wakes. Each test gets a fresh fixture, so no file or window state is
// carried over.
class ControllerStatusTest : public ::testing::Test {
 public:
  void writePlist(const std::string& path, const Value& v) {
    files.write(path, "");
    platform::plist::writeFile(path, v);
  }
  // Turns an entry of the key table into a real path under the temporary home. The entry is
  // trimmed, then the home folder and the user are filled in, in that order; entries without a
  // user are called with the default empty one.
  std::string home(const std::string& key, const std::string& user = {}) {
    return platform::text::standardizePath(platform::text::format(platform::text::trim(files.table().value(key)), {files.home(), user}));
  }
  // Signs "alice" in purely through files: the last-login record and a backup set. The password is
  // stored encrypted, so a test that looks for the plain text also proves that the controller
  // decrypted it. A test wanting other details overwrites or removes these files before start().
  void signIn() {
    writePlist(M::lastLoginDetailsPath(), Value::dictionary({{"NuberoUsername", "alice"},
                                                             {"Username", "alice"},
                                                             {"Password", *NSStringHalvernExtension::encryptedString("s3cr3t-pw")},
                                                             {"serverName", "storage.invalid"}}));
    files.write(home("BackupsetPath", "alice"), "<plist/>");
  }
  // May be called twice in one test. The new controller is constructed before the assignment
  // destroys the old one. Draining the events lets queued work finish before the test looks at the
  // result.
  void start() {
    controller = std::make_unique<NuberoMonitorController>();
    controller->awakeFromNib();
    drainEvents();
  }
  // Valid only after start(), since it goes through the controller's menu.
  QAction* item(int tag) { return controller->statusMenu()->item(tag); }
  SchedulesArchive store() { return SchedulesArchive(home("SchedulerSettingsFile")); }

  // Declared before the controller and therefore destroyed after it, so the files still exist
  // while the controller shuts down.
  monitortest::MonitorFiles files;
  std::unique_ptr<NuberoMonitorController> controller;
};

// The sign-in record is replaced by one that has EPassword and no Password, so the password
// expected in the job can only have come from EPassword. The first trigger must store one complete
// job and show no alert; the second must leave the store alone and show one.
TEST_F(ControllerStatusTest, BackupNowTwiceSchedulesOneImmediateJobAndGivesTheSecondAlert) {
  signIn();
  // What the scheduler window's job builder takes besides: the scrambled password, the account's
  // server, quota server and destination folder, and another job's notification choices.
  writePlist(M::lastLoginDetailsPath(), Value::dictionary({{"NuberoUsername", "alice"},
                                                           {"Username", "alice"},
                                                           {"EPassword", "scrambled-pw"},
                                                           {"UserAtServer", "alice@storage.invalid"},
                                                           {"quotaServername", "quota.invalid"},
                                                           {"serverName", "storage.invalid"}}));
  writePlist(platform::text::standardizePath(HVLocalizedString("MultiplePCStateFilePath")),
             Value::dictionary({{"alice", Value::dictionary({{"EnableMultipleMacBackupKey", "1"},
                                                              {"MultipleMacFolderName", "Office-PC"}})}}));
  start();
  item(M::kBackupNowItem)->trigger();
  std::optional<SchedulesArchive::Items> items = store().read();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const NuberoScheduleItem& job = items->front();
  EXPECT_EQ(job.frequency, 0);
  EXPECT_EQ(job.nuberoUserName, "alice");
  // Jobs carry their owner as "account: profile". The jobs built by hand in the other tests use
  // the same form, so that they count as this user's.
  EXPECT_EQ(job.username, "alice: " + controller->loggedInProfile());
  // The job has to lie more than 30 seconds ahead of now, not at the moment of the click.
  EXPECT_GT(job.scheduleTime.secondsSince1970, platform::Date::now().secondsSince1970 + 30);
  EXPECT_EQ(job.password, "scrambled-pw");
  EXPECT_EQ(job.userAtServer, "alice@storage.invalid");
  EXPECT_EQ(job.quotaServerName, "quota.invalid");
  EXPECT_EQ(job.destination, "Office-PC");
  EXPECT_TRUE(job.isUseSSL());
  EXPECT_EQ(job.processReferenceFile, home("BackupsetPath", "alice"));
  EXPECT_EQ(files.read(M::schedulerStatePath()), "2");
  // Checked before the second click, so that the visible alert afterwards can only come from that
  // click.
  EXPECT_FALSE(controller->alertWindow()->isVisible());

  item(M::kBackupNowItem)->trigger();
  EXPECT_EQ(store().read()->size(), 1u);
  EXPECT_TRUE(controller->alertWindow()->isVisible());
  EXPECT_EQ(controller->alertWindow()->messageField->text(), "Immediate schedule has already been scheduled. Please try after it completes.");
  // The control state must report the same text as the window itself.
  EXPECT_EQ(controller->controlState()["alert"]["message"].toString(),
            "Immediate schedule has already been scheduled. Please try after it completes.");
}

// The tray and the status window ask the same next-job rules: a time already gone is never the
// next job, whatever the job's status still says.
TEST_F(ControllerStatusTest, TheNextJobIsNeverOneWhoseTimeHasPassed) {
  signIn();
  start();
  const double now = platform::Date::now().secondsSince1970;
  // Builds a job for this user and profile at a given time. The destination serves as a label by
  // which the checks tell the jobs apart.
  auto job = [&](double at, int frequency, const char* destination) {
    NuberoScheduleItem j;
    j.frequency = frequency;
    j.destination = destination;
    j.nuberoUserName = "alice";
    j.username = "alice: " + controller->loggedInProfile();
    j.profileName = controller->loggedInProfile();
    j.scheduleTime = platform::Date{at};
    return j;
  };
  // The order is chosen to catch simple mistakes. The passed job is both first in the list and
  // earliest in time, and the job two hours ahead comes before the one an hour ahead. Only a
  // search that drops past times and then takes the smallest one finds "next".
  ASSERT_TRUE(store().write({job(now - 3600, 2, "passed"), job(now + 7200, 2, "later"), job(now + 3600, 5, "next")}));
  ASSERT_TRUE(controller->getNextScheduleForUser("alice"));
  EXPECT_EQ(controller->getNextScheduleForUser("alice")->destination, "next");
  ASSERT_TRUE(controller->nextScheduledItem());
  EXPECT_EQ(controller->nextScheduledItem()->destination, "next");
  // With nothing but a passed job left, both queries must be empty and not fall back to it.
  ASSERT_TRUE(store().write({job(now - 3600, 2, "passed")}));
  EXPECT_FALSE(controller->getNextScheduleForUser("alice"));
  EXPECT_FALSE(controller->nextScheduledItem());
}

TEST_F(ControllerStatusTest, WithoutABackupSetBackupNowAsksToConfigureOne) {
  signIn();
  // Removed after signIn(), which writes it, and before start(), so the controller never sees a
  // backup set for this account.
  platform::fileio::removeFile(home("BackupsetPath", "alice"));
  start();
  item(M::kBackupNowItem)->trigger();
  // Accepts either no store at all or an empty one. The left side guards the dereference on the
  // right.
  EXPECT_FALSE(store().read().has_value() && !store().read()->empty());
  EXPECT_EQ(controller->alertWindow()->messageField->text(), "Please login to the Plomar and configure a backup set");
}

TEST_F(ControllerStatusTest, ATooltipFromTheDaemonNeverShowsTheAccountsPassword) {
  signIn();
  start();
  // The message has the password in plain text, while the login record has only its encrypted
  // form. The controller must therefore compare against the decrypted value too.
  controller->didReceiveIPCMessage(Value::array({"SetToolTip", Value::dictionary({{"message", "Login failed for alice (s3cr3t-pw)"}})}));
  drainEvents();
  const std::string tip = controller->statusItem()->toolTip().toStdString();
  EXPECT_EQ(tip.find("s3cr3t-pw"), std::string::npos) << tip;
  // The rest of the message has to survive; a tooltip that was simply emptied would pass the check
  // above but fail here.
  EXPECT_NE(tip.find("Login failed for alice"), std::string::npos) << tip;
}

// Leaves out signIn(), so no login record exists when the controller starts.
TEST_F(ControllerStatusTest, TheSignedOutStartShowsTheMainMenuWithItsAccountItemsDisabled) {
  start();
  // Opens the menu for real, so whatever is tied to its opening runs before the items are checked,
  // and hides it again so that no popup stays open.
  controller->mainMenu()->popup(QPoint(0, 0));
  drainEvents();
  controller->mainMenu()->hide();
  EXPECT_EQ(controller->statusItem()->contextMenu(), controller->mainMenu());
  for (int tag : {M::kSchedulerItem, M::kRemoteManageItem, M::kShowProgressItem}) EXPECT_FALSE(item(tag)->isEnabled()) << tag;
  EXPECT_EQ(controller->statusItem()->toolTip(), "Plomar");
  EXPECT_EQ(controller->statusItemController()->image().imageName(), "plomar-app");
}

TEST_F(ControllerStatusTest, AnExceededQuotaShowsItsIconOnceTheMenuWasOpened) {
  signIn();
  // 495 of 500 is 99 %, and the control state is expected to call this exceeded, so the limit lies
  // below a completely full quota. Both sizes are stored as encrypted text.
  const std::string record = QuotaDetailsFile::pathForUser("alice");
  writePlist(record, Value::dictionary({{"TOTALQUOTASIZE", *NSStringHalvernExtension::encryptedString("500.000000")},
                                        {"USEDQUOTASIZE", *NSStringHalvernExtension::encryptedString("495.000000")}}));
  start();
  controller->checkForTotalQuota();
  drainEvents();
  // The steps must keep this order. The first check starts the blinking, opening the menu ends it,
  // and only the check after that is expected to leave the upgrade image in place.
  EXPECT_TRUE(controller->quota()->isBlinking());
  controller->mainMenu()->popup(QPoint(0, 0));
  drainEvents();
  controller->mainMenu()->hide();
  EXPECT_FALSE(controller->quota()->isBlinking());
  controller->checkForTotalQuota();
  drainEvents();
  EXPECT_EQ(controller->statusItemController()->image().imageName(), "plomar-upgrade");
  EXPECT_TRUE(controller->controlState()["quota"]["exceeded"].toBool());
}

// Plays one backup run as the daemon reports it: the window opens, fills, pauses, resumes and
// closes, driven by the frame type alone.
TEST_F(ControllerStatusTest, ProgressFramesFillTheScheduleProgressWindowAndTheEndClosesIt) {
  signIn();
  start();
  const std::string profile = controller->loggedInProfile();
  // Written after start(), because the entry must name the running controller's own profile.
  writePlist(files.path("CurrentJobs"),
             Value::dictionary({{"alice", Value::array({Value::dictionary({{"operationStartType", 1}, {"profileName", profile}, {"operationType", 0}})})}}));
  // Only the type and the data differ between frames. As the checks show, 0 opens the window, 1
  // carries progress, 4 pauses, 5 resumes and 6 ends the run.
  auto frame = [&](int type, Value data) {
    controller->didReceiveIPCMessageOperationForProgress(Value::dictionary(
        {{"type", "operationProgress"}, {"userName", "alice"}, {"progressType", type}, {"operationType", 0}, {"operationDetailedType", 0}, {"operationData", data}}));
    drainEvents();
  };
  SchedulerProgressWindow& w = *controller->schedulerProgressWindow();
  frame(0, Value::dictionary());
  EXPECT_TRUE(w.isVisible());
  frame(2, Value::dictionary({{"showPercentage", true}}));
  frame(1, Value::dictionary({{"showPercentage", true},
                              {"percentage", 37},
                              {"progressData", Value::dictionary({{"elapsedtime", "00:01:05"},
                                                                  {"percentage", 37},
                                                                  {"transferSpeed", "2.1 MB/s"},
                                                                  {"estimatedTime", "00:02:00"},
                                                                  {"dedupRemainingFiles", 12},
                                                                  {"dedupCompletedFiles", 30},
                                                                  {"filename", "/home/alice/notes.txt"},
                                                                  {"tansferMode", "Uploading"},
                                                                  {"filesize", "4 KB"}})}}));
  // The line is put together from three fields of the frame: the mode under the key "tansferMode",
  // the file name, and the size in brackets after two spaces.
  EXPECT_EQ(w.scFilePath->text(), "Uploading /home/alice/notes.txt  (4 KB)");
  EXPECT_EQ(w.scLevelIndicator->value(), 37);
  EXPECT_EQ(w.scRemaingFiles_Dedup->text(), "Remaining Files: 12");

  // Pause: the request goes out; the daemon's answer turns the window, the icon and the menu.
  w.scPauseButton->click();
  // Still "Pause" straight after the click: the click only sends the request, and the button turns
  // with frame 4. A button that turned on its own would show a pause the daemon may not have made.
  EXPECT_EQ(w.scPauseButton->text(), "Pause");
  frame(4, Value::dictionary());
  EXPECT_EQ(w.scPauseButton->text(), "Resume");
  EXPECT_EQ(item(M::kPauseResumeItem)->text(), "Resume the scheduled job");
  EXPECT_EQ(controller->statusItemController()->image().imageName(), "plomar-paused");
  frame(5, Value::dictionary());
  EXPECT_EQ(w.scPauseButton->text(), "Pause");

  // The end frame must hide the window and also bring back the normal image.
  frame(6, Value::dictionary());
  EXPECT_FALSE(w.isVisible());
  // The pause file is the daemon's: the monitor never wrote it.
  const std::string pauseFile =
      platform::text::deletingLastPathComponent(files.path("BandwidthThrottleFilePathForQarn", {"alice"})) + "/pause.txt";
  EXPECT_FALSE(platform::fileio::exists(pauseFile));
  EXPECT_EQ(controller->statusItemController()->image().imageName(), "plomar-app");
}

TEST_F(ControllerStatusTest, AClickOnTheItemPutsEverythingBackToRunning) {
  signIn();
  start();
  // The scheduler folder the installation makes.
  std::filesystem::create_directories(platform::text::deletingLastPathComponent(files.path("SchedulerStatusInfoPath")));
  // Puts the controller into the paused state by hand. The assertion on the paused image makes
  // sure that the later check for the normal one proves a real change.
  controller->setCurrentScheduleUser("alice");
  controller->setPauseState(true);
  controller->setStatusMenuIconForState(2);
  drainEvents();
  ASSERT_EQ(controller->statusItemController()->image().imageName(), "plomar-paused");
  controller->statusIconClicked();
  drainEvents();
  // The login record has no isQarnUser entry, so statusIconClicked() takes the ordinary path, not
  // the Qarn one. It writes "100" there and to NBThrottleB.txt in the same folder.
  const std::string bandwidth = files.path("BandwidthThrottleFilePath", {"alice"});
  EXPECT_EQ(files.read(bandwidth), "100");
  EXPECT_EQ(files.read(platform::text::deletingLastPathComponent(bandwidth) + "/NBThrottleB.txt"), "100");
  EXPECT_EQ(files.read(files.path("SchedulerStatusInfoPath")), "1");
  // Resuming must also remove the pause file, not just change the image.
  EXPECT_FALSE(platform::fileio::exists(controller->statusItemController()->pauseFilePath()));
  EXPECT_EQ(controller->statusItemController()->image().imageName(), "plomar-app");
  EXPECT_EQ(controller->statusItem()->toolTip(), "Scheduled Backup is in progress.");
  EXPECT_EQ(controller->statusItem()->contextMenu(), controller->mainMenu());
  EXPECT_EQ(controller->statusMenu()->item(M::kPauseResumeItem)->text(), "Pause the scheduled job");
}

TEST_F(ControllerStatusTest, TheStatusItemShowsTheRecordedQuotaAndAnExpiredAccountWithoutMarkingItCancelled) {
  // The first start has no login record, so the item may only show the request to log in.
  start();
  item(M::kStatusWindowItem)->trigger();
  EXPECT_TRUE(controller->alertWindow()->isVisible());
  EXPECT_EQ(controller->alertWindow()->messageField->text(), "Login to the Plomar application.");

  signIn();
  writePlist(QuotaDetailsFile::pathForUser("alice"),
             Value::dictionary({{"TOTALQUOTASIZE", *NSStringHalvernExtension::encryptedString("400.000000")},
                                {"USEDQUOTASIZE", *NSStringHalvernExtension::encryptedString("100.000000")}}));
  // A second controller replaces the signed-out one, so the account and quota just written are
  // read at its start.
  start();
  item(M::kStatusWindowItem)->trigger();
  DisplayController* status = controller->notificationDisplayController();
  drainEvents();
  ASSERT_TRUE(status->desktopNotificationWin->isVisible());
  // No job is running, so the backup part of the window must stay hidden.
  EXPECT_TRUE(status->backupStatusView->isHidden());
  EXPECT_EQ(status->usernameLabel->text(), "alice");
  // 100 of 400 used gives 25 %.
  EXPECT_EQ(status->quotaInd->percentString(), "25 %");
  EXPECT_EQ(status->mNextJobLabel->text(), "You have no scheduled jobs");
  monitortest::saveScreenshot(*status->desktopNotificationWin, "status-window-from-menu");

  writePlist(platform::text::standardizePath(platform::text::format(HVLocalizedString("UserInfoPath"), {"alice"})),
             Value::dictionary({{"accstat", "E"}}));
  // The account record changed while the window was open. Triggering the item again, with no
  // restart, must pick it up.
  item(M::kStatusWindowItem)->trigger();
  drainEvents();
  EXPECT_EQ(status->mNextJobLabel->text(), "Your account has expired.");
  // An expired account is not a cancelled one: the upgrade part stays hidden and no
  // cancelled-account file may be written.
  EXPECT_TRUE(status->upgradeView->isHidden());
  EXPECT_FALSE(platform::fileio::exists(
      platform::text::standardizePath(platform::text::format(HVLocalizedString("CancelledAccountInfoPath"), {"alice"}))));
  monitortest::saveScreenshot(*status->desktopNotificationWin, "status-window-expired");
}

}  // namespace

// The log windows open over the middle of the desktop application's main window, as the
// application saved it; the session-log list goes to the middle of the screen without one.
TEST_F(ControllerStatusTest, TheLogWindowsOpenOverTheDesktopApplicationsMainWindow) {
  // The variable would point the settings folder somewhere else. Once it is unset, the folder is
  // .config under the home directory, where the saved window frame is written further down. The
  // old value is put back at the end.
  std::optional<std::string> savedXdg;
  if (const char* x = std::getenv("XDG_CONFIG_HOME")) savedXdg = x;
  ::unsetenv("XDG_CONFIG_HOME");
  signIn();
  start();
  // No window frame has been saved yet, so this call covers the case that falls back to the middle
  // of the screen.
  controller->viewLog();
  drainEvents();
  QWidget& list = *controller->sessionLogWindow();
  const QRect screen = list.screen()->availableGeometry();
  // (give or take the frame the window gets when it is shown)
  EXPECT_LE(std::abs(list.frameGeometry().center().x() - screen.center().x()), 8);
  EXPECT_LE(std::abs(list.frameGeometry().center().y() - screen.center().y()), 8);
  // Hidden so that the next viewLog() shows the window again and has to place it anew.
  list.hide();

  // The first four numbers of the saved frame are x, y, width and height, here 100, 200, 800 and
  // 600.
  writePlist(files.home() + "/.config/com.corvantis.Nubero.plist",
             Value::dictionary({{"NSWindow Frame MainWindow", "100 200 800 600 0 0 1440 877 "}}));
  // Its middle on the middle of the application's (100 + 800 / 2, 200 + 600 / 2).
  const auto overTheApplication = [](const QWidget& w) {
    const QPoint middle = w.frameGeometry().center();
    // Four pixels of tolerance allow for rounding and for the window's frame.
    return std::abs(middle.x() - 500) <= 4 && std::abs(middle.y() - 500) <= 4;
  };
  controller->viewLog();
  drainEvents();
  EXPECT_TRUE(overTheApplication(list));
  list.hide();
  controller->showLogsWindow();
  drainEvents();
  // Stops the test here if the viewer was not made, since the next line dereferences it.
  ASSERT_TRUE(controller->logViewerIfMade());
  EXPECT_TRUE(overTheApplication(*controller->logViewerIfMade()));
  // The full-disk-access prompt opened from the log viewer: in the same place, above the viewer.
  controller->presentFullDiskAccessWindow();
  drainEvents();
  FullDiskAccessPrompt& prompt = *controller->fullDiskAccessPrompt();
  ASSERT_TRUE(prompt.isVisible());
  EXPECT_TRUE(overTheApplication(prompt));
  // A widget has a window handle only once its native window exists, and the next check needs it.
  ASSERT_TRUE(prompt.windowHandle());
  // Being the prompt's transient parent is what makes the window system keep the prompt above the
  // viewer.
  EXPECT_EQ(prompt.windowHandle()->transientParent(), controller->logViewerIfMade()->windowHandle());
  prompt.hide();
  controller->logViewerIfMade()->hide();
  if (savedXdg) ::setenv("XDG_CONFIG_HOME", savedXdg->c_str(), 1);
}

// The 10-second check applies an administrator's lock that arrived while the scheduler window is
// open, without the window being opened again.
TEST_F(ControllerStatusTest, ALockArrivingWhileTheSchedulerWindowIsOpenTakesHoldAtTheNextCheck) {
  signIn();
  start();
  // A waiting job of this user, ten minutes ahead, gives the scheduler window a row to select. It
  // must be in the store before the window opens.
  NuberoScheduleItem waiting;
  waiting.frequency = NuberoScheduleItem::kDaily;
  waiting.nuberoUserName = "alice";
  waiting.username = "alice: " + controller->loggedInProfile();
  waiting.profileName = controller->loggedInProfile();
  waiting.scheduleTime = platform::Date{platform::Date::now().secondsSince1970 + 600};
  ASSERT_TRUE(store().write({waiting}));
  controller->showSchedulerMainWindow();
  ASSERT_TRUE(controller->schedulerControl({"scheduler", "select", "0"})["ok"].asBool());
  drainEvents();
  // Collects the state into a new value at each call, so every check sees the widgets as they are
  // at that moment.
  const auto window = [&] {
    Value s = Value::dictionary();
    controller->addSchedulerControlState(s);
    return s["schedulerWindow"];
  };
  // Proves that the days were open for editing beforehand; otherwise the checks at the end could
  // pass without the lock having done anything.
  ASSERT_TRUE(window()["daysEnabled"].asBool());
  ASSERT_FALSE(window()["frequencyLockShown"].asBool());

  const std::string locks = monitor::ScheduleAccountFiles::lockDetailsPath("alice");
  files.write(locks, *platform::plist::serialize(Value::dictionary({{"freqDB", true}})));
  ::chmod(locks.c_str(), 0644);
  // Runs the periodic check directly instead of waiting for its timer. The window has to stay
  // visible, because enableDisableManageSubMenus() applies new locks only to a visible scheduler
  // window.
  controller->checkForTotalQuota();
  drainEvents();
  EXPECT_FALSE(window()["daysEnabled"].asBool());
  EXPECT_TRUE(window()["frequencyLockShown"].asBool());
  controller->schedulerWindow()->hide();
}

// The scheduler window's and the error report's notices are the monitor's one alert pane, over
// the window, and never the core's message window; a newer notice replaces the one before.
TEST_F(ControllerStatusTest, TheSchedulerAndTheErrorReportTellTheUserInTheAlertPane) {
  signIn();
  start();
  // The job is marked as in progress, which is what makes the deletion below be refused.
  NuberoScheduleItem running;
  running.frequency = NuberoScheduleItem::kDaily;
  running.status = NuberoScheduleItem::kInProgress;
  running.nuberoUserName = "alice";
  running.username = "alice: " + controller->loggedInProfile();
  running.profileName = controller->loggedInProfile();
  running.scheduleTime = platform::Date{platform::Date::now().secondsSince1970 + 600};
  ASSERT_TRUE(store().write({running}));
  controller->showSchedulerMainWindow();
  ASSERT_TRUE(controller->schedulerControl({"scheduler", "select", "0"})["ok"].asBool());
  // "ok" only confirms that the request reached the window. The refusal itself shows in the pane
  // and in the store, which still has its one job.
  ASSERT_TRUE(controller->schedulerControl({"scheduler", "delete"})["ok"].asBool());
  // A QPointer turns null when its widget is deleted, so the pane can still be asked about after a
  // newer one has taken its place.
  QPointer<AlertPaneWindowController> pane = AlertPaneWindowController::shownAlert();
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->mMessageString->text().toStdString(), "You cannot delete a scheduled job which is in progress.");
  EXPECT_EQ(pane->mTitleString->text().toStdString(), HVLocalizedString("ApplicationFullName"));
  EXPECT_FALSE(controller->alertWindow()->isVisible());
  EXPECT_EQ(store().read()->size(), 1u);

  controller->showErrorReportWindow();
  // The report window is looked up among the visible top-level widgets.
  ErrorReportWindow* report = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* r = qobject_cast<ErrorReportWindow*>(w); r && r->isVisible()) report = r;
  ASSERT_TRUE(report);
  // No email address has been entered, so sending must stop with a notice.
  report->mSendErrorReportBtn->click();
  AlertPaneWindowController* second = AlertPaneWindowController::shownAlert();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->mMessageString->text().toStdString(), "Enter an email address ");
  // The earlier pane may have been deleted or merely hidden; both count as replaced.
  EXPECT_TRUE(!pane || !pane->isVisible());
  EXPECT_FALSE(controller->alertWindow()->isVisible());
  second->mOkButton->click();
  // Lets the closing of the pane finish before checking that none is shown any more.
  drainEvents();
  EXPECT_FALSE(AlertPaneWindowController::shownAlert());
  report->hide();
}
