#include "monitor/tray/NuberoStatusMenu.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <QMenu>
#include <QPushButton>

#include "monitor/ui/MonitorAlertWindow.h"
#include "monitor/ui/AlertPaneWindowController.h"
#include "monitor/ui/MonitorQuestion.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/ui/MenuGrab.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "schedule/SchedulesSwitch.h"

using platform::Value;
using M = NuberoStatusMenu;

namespace {

class StatusMenuTest : public ::testing::Test {
  public:
  StatusMenuTest() : menu(context()) {}

  NuberoStatusMenu::Context context() {
    NuberoStatusMenu::Context c;
    c.isThinClient = [this] { return thin; };
    c.isDedupServer = [this] { return dedup; };
    c.sharedUserIsQarn = [] { return true; };
    c.sharedUserName = [] { return std::string("alice"); };
    c.scheduleBackupRunning = [this] { return scheduleRunning; };
    c.isScheduledJobRunning = [this] { return scheduleRunning; };
    c.progressWindowVisible = [this] { return progressVisible; };
    c.applicationRunning = [this] { return applicationRunning; };
    c.consoleUser = [] { return std::string("tester"); };
    c.hasAnyScheduleItem = [this] { return scheduleItems > 0; };
    c.createBackupNowItem = [this] {
      ++backupNowCalls;
      if (!backupSetConfigured) return M::BackupNowItem::NoBackupSet;
      if (!storeWritable) return M::BackupNowItem::NotStored;
      ++scheduleItems;
      return M::BackupNowItem::Made;
    };
    c.scheduleItemUsers = [] { return std::vector<std::string>{"alice"}; };
    c.displayWindowWithAlertMsg = [this](const std::string& m) { alert.displayWindowWithAlertMsg(m); };
    c.showModalAlert = [this](const std::string& m) { modalAlerts.push_back(m); };
    c.askYesNo = [this](const std::string& q, std::function<void()> onYes) {
      questions.push_back(q);
      if (answerYes) onYes();
    };
    c.showLoginMenu = [this] { loginMenuShown = true; };
    c.launchApplication = [this] { ++launches; };
    c.otherAction = [this](int tag) { otherActions.push_back(tag); };
    c.switchSchedules = [this](bool enabled) {
      switches.push_back(enabled);
      return daemonLinked;
    };
    return c;
  }

  void writePlist(const std::string& path, const Value& v) {
    files.write(path, "");
    platform::plist::writeFile(path, v);
  }
  void signIn() {
    writePlist(M::lastLoginDetailsPath(),
               Value::dictionary({{"NuberoUsername", "alice"}, {"Username", "alice"}, {"Password", "s3cr3t-pw"}, {"EPassword", "Enc0ded-pw"}}));
    files.write(files.path("QarnUserDetails", {"alice"}), "");
  }
  void jobs(const Value& v) { writePlist(files.path("CurrentJobs"), v); }
  static Value job(int startType) { return Value::dictionary({{"operationStartType", startType}, {"profileName", "tester"}}); }

  // Opens the menu as the tray host does, so that its refresh runs.
  // The menu opened as a click opens it; the screenshot shows it with its scheduler submenu open,
  // where the scheduler's state is.
  void open(const std::string& screenshot = {}) {
    menu.mainMenu()->popup(QPoint(0, 0));
    monitortest::drainEvents();
    menu.mainMenu()->hide();
    if (!screenshot.empty()) monitortest::saveMenu(*menu.mainMenu(), menu.schedulerSubMenu(), screenshot);
  }
  bool enabled(int tag) { return menu.item(tag)->isEnabled(); }
  bool visible(int tag) { return menu.item(tag)->isVisible(); }
  bool inMenu(int tag) { return menu.mainMenu()->actions().contains(menu.item(tag)); }

  monitortest::MonitorFiles files;
  bool thin = false, dedup = false, scheduleRunning = false, progressVisible = false;
  bool backupSetConfigured = true, storeWritable = true, answerYes = true, loginMenuShown = false;
  int scheduleItems = 0, backupNowCalls = 0, launches = 0;
  std::vector<std::string> modalAlerts, questions;
  bool applicationRunning = false;
  std::vector<int> otherActions;
  std::vector<bool> switches;  // what was asked of the daemon
  bool daemonLinked = true;
  MonitorAlertWindow alert;
  NuberoStatusMenu menu;
};

TEST_F(StatusMenuTest, TheMenuOfEachFixtureStateHasItsItemsEnabledAndTitled) {
  struct Case {
    const char* name;
    std::function<void(StatusMenuTest&)> setUp;
    bool scheduler, showProgress, cdpPresent, cdpEnabled;
    const char* enableAllTitle;
    bool manageEnabled;
  } cases[] = {
      {"signed-out", [](StatusMenuTest&) {}, false, false, true, false, "Disable all scheduled jobs", true},
      {"signed-in", [](StatusMenuTest& t) { t.signIn(); }, true, false, true, true, "Disable all scheduled jobs", true},
      {"running",
       [](StatusMenuTest& t) {
         t.signIn();
         t.jobs(Value::dictionary({{"alice", Value::array({job(1)})}}));
         t.scheduleRunning = true;
       },
       true, true, true, true, "Disable all scheduled jobs", true},
      {"paused",
       [](StatusMenuTest& t) {
         t.signIn();
         t.jobs(Value::dictionary({{"alice", Value::array({job(1)})}}));
         t.scheduleRunning = true;
         t.files.write(t.files.path("SchedulerStatusInfoPath"), "2");
         t.menu.setPauseItemTitle(true);
       },
       true, true, true, true, "Disable all scheduled jobs", true},
      {"all-disabled",
       [](StatusMenuTest& t) {
         t.signIn();
         t.files.write(t.files.path("SchedulerStatusInfoPath"), "0");
       },
       true, false, true, true, "Enable all scheduled jobs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fileio::removeFile(M::lastLoginDetailsPath());
    platform::fileio::removeFile(files.path("CurrentJobs"));
    platform::fileio::removeFile(files.path("SchedulerStatusInfoPath"));
    scheduleRunning = false;
    menu.setPauseItemTitle(false);
    c.setUp(*this);
    open(std::string("status-menu-") + c.name);
    for (int tag : {M::kAppNameItem, M::kBackupNowItem, M::kShowProgressItem, M::kSchedulerItem, M::kAccessWebItem, M::kUpgradeItem,
                    M::kReferItem, M::kChangePasswordItem, M::kRemoteManageItem, M::kPreferencesItem, M::kQuitItem})
      EXPECT_TRUE(inMenu(tag)) << tag;
    EXPECT_EQ(enabled(M::kSchedulerItem), c.scheduler);
    EXPECT_EQ(enabled(M::kShowProgressItem), c.showProgress);
    EXPECT_EQ(inMenu(M::kCDPItem), c.cdpPresent);
    EXPECT_EQ(enabled(M::kCDPItem), c.cdpEnabled);
    if (!c.scheduler) {
      EXPECT_FALSE(enabled(M::kRemoteManageItem));
    }
    EXPECT_EQ(menu.item(M::kAppNameItem)->text(), "Start Plomar");
    EXPECT_EQ(menu.item(M::kQuitItem)->text(), "Quit Plomar Monitor");
    EXPECT_EQ(menu.item(M::kAccessWebItem)->text(), "Access Plomar Web");
    EXPECT_FALSE(visible(M::kCurrentUserItem));
    EXPECT_FALSE(visible(M::kLogoutItem));

    // The submenu of a disabled Scheduler item is not one a user can open: no picture of it.
    if (c.scheduler) monitortest::saveMenu(*menu.schedulerSubMenu(), nullptr, std::string("scheduler-menu-") + c.name);
    EXPECT_EQ(menu.item(M::kEnableDisableAllItem)->text().toStdString(), c.enableAllTitle);
    EXPECT_EQ(enabled(M::kManageSchedulesItem), c.manageEnabled);
    EXPECT_EQ(menu.item(M::kPauseResumeItem)->text().toStdString(),
              std::string(c.name) == "paused" ? "Resume the scheduled job" : "Pause the scheduled job");
    // A running (or paused) scheduled job can be paused or resumed and stopped from the submenu.
    EXPECT_EQ(enabled(M::kPauseResumeItem), c.showProgress);
    EXPECT_EQ(enabled(M::kStopScheduleItem), c.showProgress);
  }
  EXPECT_TRUE(menu.mPreviouslyLoggedInUser.empty());
}

TEST_F(StatusMenuTest, TheSignedOutMenuAfterASignOutOffersLoginAndQuit) {
  signIn();
  menu.onLogout(false);
  EXPECT_TRUE(questions.empty()) << "a sign-out that no menu item asked for asks nothing";
  EXPECT_FALSE(platform::fileio::exists(M::lastLoginDetailsPath()));
  EXPECT_EQ(files.read(files.path("DisconnectFilePath", {"alice"})), "1");
  EXPECT_TRUE(loginMenuShown);
  EXPECT_EQ(launches, 1);

  QMenu* login = menu.loginMenu();
  ASSERT_EQ(login->actions().size(), 2);
  EXPECT_EQ(menu.item(M::kLoginItem)->text(), "Login");
  EXPECT_EQ(menu.item(M::kLoginQuitItem)->text(), "Quit Plomar Monitor");
  login->popup(QPoint(0, 0));
  monitortest::drainEvents();
  login->hide();
  menu.item(M::kLoginItem)->trigger();
  EXPECT_EQ(launches, 2);
}

TEST_F(StatusMenuTest, SigningOutFromTheMenuAsksFirstAndNoKeepsTheAccount) {
  signIn();
  jobs(Value::dictionary({{"alice", Value::array({job(0)})}}));
  answerYes = false;
  menu.onLogout(true);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], "This action will stop the backup / restore operation which is currently in progress. Would you like to proceed?");
  EXPECT_TRUE(platform::fileio::exists(M::lastLoginDetailsPath()));

  jobs(Value::dictionary({{"alice", Value::array({job(1), job(2)})}}));
  answerYes = true;
  menu.onLogout(true);
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_NE(questions[1].find("you will lose all your scheduled backup jobs"), std::string::npos) << questions[1];
  EXPECT_FALSE(platform::fileio::exists(M::lastLoginDetailsPath()));
}

TEST_F(StatusMenuTest, BackupNowTwiceGivesTheSecondAlertAndSchedulesOnce) {
  signIn();
  menu.item(M::kBackupNowItem)->trigger();
  EXPECT_EQ(backupNowCalls, 1);
  EXPECT_EQ(files.read(M::schedulerStatePath()), "2");
  EXPECT_TRUE(menu.isCondifugeredBackupNowItem);
  EXPECT_FALSE(alert.isVisible());

  menu.item(M::kBackupNowItem)->trigger();
  EXPECT_EQ(backupNowCalls, 1);
  ASSERT_TRUE(alert.isVisible());
  EXPECT_EQ(alert.messageField->text(), "Immediate schedule has already been scheduled. Please try after it completes.");
  EXPECT_EQ(alert.titleField->text(), "Plomar");
  alert.okButton->click();
  EXPECT_FALSE(alert.isVisible());

  // Once the daemon has run the job it puts the state back to "0": the next press schedules again.
  files.write(M::schedulerStatePath(), "0");
  menu.backupNow();
  EXPECT_EQ(backupNowCalls, 2);
  EXPECT_EQ(files.read(M::schedulerStatePath()), "2");
}

TEST_F(StatusMenuTest, BackupNowWithoutABackupSetOrDuringTheAccountsOwnBackupSchedulesNothing) {
  signIn();
  backupSetConfigured = false;
  menu.backupNow();
  EXPECT_EQ(alert.messageField->text(), "Please login to the Plomar and configure a backup set");
  EXPECT_NE(files.read(M::schedulerStatePath()), "2");
  EXPECT_EQ(menu.mSchedulerStateStr, "0");
  // A backup set there but the store not written: the alert says so, not "configure a backup set".
  backupSetConfigured = true;
  storeWritable = false;
  menu.backupNow();
  EXPECT_EQ(alert.messageField->text(), "The immediate backup could not be scheduled: its schedule could not be saved.");
  EXPECT_NE(files.read(M::schedulerStatePath()), "2");
  storeWritable = true;

  writePlist(files.path("ApplicationStatusPath"), Value::dictionary({{"Interactive", "alice"}}));
  backupSetConfigured = true;
  menu.backupNow();
  EXPECT_EQ(backupNowCalls, 2);
  ASSERT_EQ(modalAlerts.size(), 1u);
  EXPECT_EQ(modalAlerts[0], "Backup is in progress. Wait till it is complete to begin the backup on this machine.");
}

TEST_F(StatusMenuTest, TogglingAllScheduledJobsAsksTheDaemonAndWritesZeroThenOne) {
  const std::string status = files.path("SchedulerStatusInfoPath");
  menu.item(M::kEnableDisableAllItem)->trigger();
  EXPECT_EQ(switches, std::vector<bool>{false});
  EXPECT_EQ(files.read(status), "0");
  EXPECT_EQ(menu.item(M::kEnableDisableAllItem)->text(), "Enable all scheduled jobs");
  menu.item(M::kEnableDisableAllItem)->trigger();
  EXPECT_EQ(switches, (std::vector<bool>{false, true}));
  EXPECT_EQ(files.read(status), "1");
  EXPECT_EQ(menu.item(M::kEnableDisableAllItem)->text(), "Disable all scheduled jobs");
}

// The daemon decides which jobs run: a switch it never heard of, or could not keep, is never
// shown as made.
TEST_F(StatusMenuTest, ASwitchTheDaemonDidNotTakeLeavesTheItemAndFileAsTheJobsStillAreAndSaysSo) {
  const std::string status = files.path("SchedulerStatusInfoPath");
  files.write(status, "1");
  daemonLinked = false;
  menu.item(M::kEnableDisableAllItem)->trigger();
  EXPECT_EQ(files.read(status), "1");
  EXPECT_EQ(menu.item(M::kEnableDisableAllItem)->text(), "Disable all scheduled jobs");
  EXPECT_EQ(alert.messageField->text(), "Scheduled jobs could not be disabled: the backup service is not running.");

  daemonLinked = true;
  menu.item(M::kEnableDisableAllItem)->trigger();
  EXPECT_EQ(files.read(status), "0");
  menu.schedulesSwitchAnswered(false, false);
  EXPECT_EQ(files.read(status), "1");
  EXPECT_EQ(menu.item(M::kEnableDisableAllItem)->text(), "Disable all scheduled jobs");
  EXPECT_EQ(alert.messageField->text(), "Scheduled jobs could not be disabled: the backup service could not save the change.");
  // Turned off by another client of the account, the daemon's switch titles the item.
  const passwd* self = ::getpwuid(::getuid());
  ASSERT_TRUE(self);
  ASSERT_TRUE(schedulesswitch::setAccountSchedulesEnabled(self->pw_name, false));
  open();
  EXPECT_EQ(menu.item(M::kEnableDisableAllItem)->text(), "Enable all scheduled jobs");
  EXPECT_FALSE(enabled(M::kManageSchedulesItem));
}

TEST_F(StatusMenuTest, ShowProgressIsOfferedOnlyForOperationsThatAreNotContinuousProtectionNorShownElsewhere) {
  signIn();
  struct Case {
    const char* name;
    Value jobs;
    bool appRunning, scheduleRunning, windowVisible, enabled;
  } cases[] = {
      {"continuous protection only", Value::dictionary({{"alice", Value::array({job(2)})}}), false, false, false, false},
      {"interactive", Value::dictionary({{"alice", Value::array({job(0)})}}), false, false, false, true},
      {"dedup protection", Value::dictionary({{"alice", Value::array({job(3)})}}), false, false, false, true},
      {"another account", Value::dictionary({{"bob", Value::array({job(0)})}}), false, false, false, false},
      {"another desktop account on the same service account",
       Value::dictionary({{"alice", Value::array({Value::dictionary({{"operationStartType", 1}, {"profileName", "other"}})})}}), false,
       false, false, false},
      {"application shows it", Value::dictionary({{"alice", Value::array({job(0)})}}), true, false, false, false},
      {"scheduled, window up", Value::dictionary({{"alice", Value::array({job(1)})}}), false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs(c.jobs);
    applicationRunning = c.appRunning;
    scheduleRunning = c.scheduleRunning;
    progressVisible = c.windowVisible;
    open();
    EXPECT_EQ(enabled(M::kShowProgressItem), c.enabled);
  }
}

TEST_F(StatusMenuTest, AThinClientShowsItsUserAndTheAccountTypeHidesTheUpgradeItems) {
  signIn();
  thin = true;
  files.write(files.path("AccountTypeFilePath", {"alice"}), "true");
  open("status-menu-thin-client");
  EXPECT_TRUE(visible(M::kCurrentUserItem));
  EXPECT_FALSE(enabled(M::kCurrentUserItem));
  EXPECT_EQ(menu.item(M::kCurrentUserItem)->text(), "Current user: alice");
  EXPECT_TRUE(visible(M::kLogoutItem));
  EXPECT_FALSE(visible(M::kUpgradeItem));
  EXPECT_FALSE(visible(M::kChangePasswordItem));
  // No title ever carries the account's secrets.
  for (QMenu* m : {menu.mainMenu(), menu.schedulerSubMenu(), menu.loginMenu()})
    for (QAction* a : m->actions()) {
      EXPECT_EQ(a->text().indexOf("s3cr3t-pw"), -1);
      EXPECT_EQ(a->text().indexOf("Enc0ded-pw"), -1);
    }

  thin = false;
  files.write(files.path("AccountTypeFilePath", {"alice"}), "false");
  open();
  EXPECT_TRUE(visible(M::kUpgradeItem));
  EXPECT_TRUE(visible(M::kChangePasswordItem));
}

TEST_F(StatusMenuTest, TheContinuousProtectionItemIsInsertedOnceAndRemovedOnADedupServer) {
  signIn();
  menu.removeCdpItem();
  open();
  open();
  EXPECT_EQ(menu.mainMenu()->actions().count(menu.item(M::kCDPItem)), 1);
  EXPECT_EQ(menu.mainMenu()->actions().indexOf(menu.item(M::kCDPItem)), 14);
  dedup = true;
  open();
  EXPECT_FALSE(inMenu(M::kCDPItem));
}

TEST_F(StatusMenuTest, ShowProgressAlertsWithoutABackupAndWritesNoRequestFileEitherWay) {
  signIn();
  menu.showProgress();
  EXPECT_EQ(alert.messageField->text(), "No backup operation is in progress");
  alert.messageField->clear();
  writePlist(files.path("ApplicationStatusPath"), Value::dictionary({{"Schedule", "alice"}}));
  menu.showProgress();
  EXPECT_TRUE(alert.messageField->text().isEmpty());
  // The machine-wide request file no program reads stays unwritten.
  EXPECT_FALSE(platform::fileio::exists(files.path("SchedulerProgress")));
}

TEST_F(StatusMenuTest, ARequestToViewTheScheduleDetailsOpensTheSchedulerOnce) {
  signIn();
  const std::string record = files.path("BackupFailCountFilePath", {"alice"});
  writePlist(record, Value::dictionary({{"ViewScheduleDetails", true}, {"BackupSuccessTime", "x"}}));
  menu.displayScheduleDetails();
  menu.displayScheduleDetails();
  EXPECT_EQ(otherActions, std::vector<int>{M::kManageSchedulesItem});
  const Value after = *platform::plist::readFile(record);
  EXPECT_FALSE(after["ViewScheduleDetails"].toBool());
  EXPECT_EQ(after["BackupSuccessTime"].toString(), "x");
}

TEST(MonitorQuestion, AQuestionWaitsInItsOwnWindowAndOnlyYesGoesOn) {
  for (const bool answerYes : {true, false}) {
    int yes = 0;
    AlertPaneWindowController* box = askYesNo("Are you sure you want to switch your account?", [&] { ++yes; });
    ASSERT_TRUE(box->isVisible()) << "asked without blocking the caller";
    EXPECT_EQ(AlertPaneWindowController::shownAlert(), box) << "the monitor's one alert pane";
    EXPECT_EQ(yes, 0);
    EXPECT_EQ(box->mOkButton->text(), "Yes");
    EXPECT_EQ(box->mCancelButton->text(), "No");
    EXPECT_EQ(box->mTitleString->text(), "Plomar");
    if (answerYes) monitortest::saveScreenshot(*box, "question-sign-out");
    (answerYes ? box->mOkButton : box->mCancelButton)->click();
    monitortest::drainEvents();
    EXPECT_EQ(yes, answerYes ? 1 : 0);
  }
}

}  // namespace
