/*
 * Drives a real scheduler window over a set of test account files and checks what reaches the job
 * store, the preference files, the daemon frames and the dialogs. The fixture writes the login
 * details, opens the window with a fixed clock and records alerts, questions, frames and stop
 * requests. Tests mostly write a store, work the widgets and read the store back through a
 * separate SchedulesArchive. User clicks on the schedule controls save at once, while values set
 * by code need the change flags set by hand before saveChanges. Questions take their answers from
 * a queue, and an empty queue means yes.
 */
#include "monitor/scheduler/NuberoSchedulerController.h"

#include <gtest/gtest.h>

#include <QTime>

#include <deque>
#include <filesystem>

#include <sys/stat.h>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/scheduler/ScheduleNextRun.h"
#include "platform/FileIO.h"
#include "platform/NotificationCenter.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using monitor::NuberoSchedulerController;
using platform::Date;
using platform::Value;
namespace nr = monitor::nextrun;
namespace fs = std::filesystem;

constexpr double kNow = 1800000000;  // a Friday, 2027-01-15 08:00:00 UTC

// Holds everything the window's callbacks write to. Those callbacks capture the fixture, so a
// window has to be destroyed before it; the tests keep theirs in local variables, which ensures
// that.
class SchedulerWindow : public ::testing::Test {
 protected:
  // The time zone is fixed first because typed times such as 09:30 and the table's texts are local
  // times, while the expected values are offsets from a UTC instant. In another zone 09:30 would
  // not be kNow + 5400.
  SchedulerWindow() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The account "acct" comes from this file, which open() reads back for the window. It is also
    // the account whose plan, mail and cut-off files the tests write.
    files.write(files.path("LastUserLoginDetailsFilePath", {files.home()}),
                *platform::plist::serialize(Value::dictionary({{"NuberoUsername", "acct"},
                                                               {"Username", "acct"},
                                                               {"EPassword", "scrambled"},
                                                               {"serverName", "srv"}})));
  }

  // Opens a window on whatever the files hold at that moment, so a test writes its store first, or
  // calls ReloadSchedules after a later write. A second call gives a second window that knows the
  // jobs only through the store.
  std::unique_ptr<NuberoSchedulerController> open() {
    NuberoSchedulerController::Context c;
    c.profile = "tester";
    c.home = files.home();
    // Reads the file again on every call and falls back to an empty dictionary, so a missing file
    // looks like a user without login details.
    c.lastLoginDetails = [this] {
      return platform::plist::readFile(files.path("LastUserLoginDetailsFilePath", {files.home()})).value_or(Value::dictionary());
    };
    c.sendData = [this](const Value& m, long) { sent.push_back(m); };
    c.requestStop = [this] { ++stops; };
    c.alert = [this](const std::string& t) { alerts.push_back(t); };
    // Records the question and takes the next queued answer. With nothing queued it says yes, so a
    // test that needs a refusal has to queue false before the action, and a test that expects no
    // question has to check questions itself.
    c.ask = [this](const std::string& q) {
      questions.push_back(q);
      const bool yes = answers.empty() || answers.front();
      if (!answers.empty()) answers.pop_front();
      return yes;
    };
    // The clock stands still, so the tests can compare stored times exactly and "45 seconds from
    // now" never crosses into another day.
    c.now = [] { return Date{kNow}; };
    auto w = std::make_unique<NuberoSchedulerController>(c);
    // The window is really shown and its pending events are handled before a test starts, since
    // several tests check isVisible on the panel's parts.
    w->show();
    monitortest::drainEvents();
    return w;
  }

  // Names the same file as the window's own store but through a fresh object, so the tests see
  // only what was really written and can play the daemon's part with write and edit.
  SchedulesArchive store() const {
    return SchedulesArchive(platform::text::standardizePath(platform::text::format(HVLocalizedString("SchedulerSettingsFile"), {files.home()})));
  }
  // An unreadable store comes back as an empty list here. Tests that must tell "unchanged" from
  // "unreadable" therefore compare the file's raw bytes instead.
  SchedulesArchive::Items items() const { return store().read().value_or(SchedulesArchive::Items{}); }
  // Makes a job of the test account that starts at 09:00 on the test day. The frequency is given
  // as a number: 0 is immediate, 2 daily, 4 monthly and 5 selected days. Jobs made here differ
  // mainly in destination, which is part of a job's identity, so two jobs with the same frequency
  // need different destinations to be told apart.
  static NuberoScheduleItem job(int frequency, const char* destination, std::int32_t status = 0) {
    NuberoScheduleItem j;
    j.frequency = frequency;
    j.destination = destination;
    j.status = status;
    j.username = "acct: tester";
    j.nuberoUserName = "acct";
    j.profileName = "tester";
    j.scheduleTime = Date{kNow + 3600};
    return j;
  }
  // The raw text of the state file; the tests expect "3" after a running job was stopped and "0"
  // after a waiting one was deleted.
  std::string stateFile() const { return files.read(platform::text::standardizePath(HVLocalizedString("AccountSchedulerStatePath"))); }

  monitortest::MonitorFiles files;
  std::vector<Value> sent;
  std::vector<std::string> alerts, questions;
  // Consumed from the front, one for each question. Assigning a new list also drops answers left
  // over from an earlier step.
  std::deque<bool> answers;
  int stops = 0;
};

// Follows a new job from the panel to the store, the daemon frames and the table, then checks the
// last-run column against the daemon's record.
TEST_F(SchedulerWindow, ADailyScheduleMadeInThePanelIsStoredWithItsNextRunAndTheDashboardIsTold) {
  auto w = open();
  auto& p = *w->panel();
  p.scheduleTimeField->setText("09:30");
  // The click alone already stores the job through setDailyJob. The saveChanges call below must
  // then succeed without adding a second job or sending more frames.
  p.dailyScheduleJobButton->click();
  monitortest::saveScreenshot(*w, "scheduler-window-new-daily");
  ASSERT_TRUE(w->saveChanges());
  const SchedulesArchive::Items stored = items();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].frequency, NuberoScheduleItem::kDaily);
  // 5400 seconds after 08:00 is 09:30. That time is still ahead, so the first run stays on the
  // same day.
  EXPECT_EQ(stored[0].scheduleTime, Date{kNow + 5400});  // 09:30 today
  EXPECT_EQ(stored[0].username, "acct: tester");
  EXPECT_EQ(stored[0].profileName, "tester");
  EXPECT_TRUE(stored[0].isUseSSL());
  // One change sends two frames, the first for the online backup and the second for the local one.
  // A count of 4 would mean that the click and the explicit save had both sent them.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["type"].asString(), "RemoteManage");
  EXPECT_EQ(sent[0]["data"]["BackupType"].asString(), "online");
  EXPECT_EQ(sent[1]["data"]["BackupType"].asString(), "local");
  EXPECT_EQ(sent[1]["data"]["ChannelType"].asString(), "Scheduler");
  ASSERT_EQ(w->schedulerSummaryTV()->rowCount(), 1);
  EXPECT_EQ(w->schedulerSummaryTV()->item(0, 2)->text(), "Daily");
  EXPECT_EQ(w->schedulerSummaryTV()->item(0, 3)->text(), "01/15/2027 09:30");
  // No record of a run exists yet, so the last-run column has to be empty.
  EXPECT_EQ(w->schedulerSummaryTV()->item(0, 5)->text(), "");
  // The daemon's record of the last run, a success and then a later failure.
  const std::string record = platform::text::format(files.table().value("BackupFailCountFilePath"), {"acct"});
  // One day before the fixed clock, 2027-01-14 08:00. The window does not watch this file here, so
  // the reload below is what brings the text into the table.
  files.write(record, *platform::plist::serialize(Value::dictionary({{"BackupSuccessTime", Date{kNow - 86400}}})));
  w->ReloadSchedules();
  EXPECT_EQ(w->schedulerSummaryTV()->item(0, 5)->text(), "01/14/2027 08:00");
  // The failure, 600 seconds before 08:00, is later than the success of the day before. The column
  // must show the later of the two, 07:50, with the failure mark.
  files.write(record, *platform::plist::serialize(
                          Value::dictionary({{"BackupSuccessTime", Date{kNow - 86400}}, {"BackupFailTime", Date{kNow - 600}}})));
  w->ReloadSchedules();
  EXPECT_EQ(w->schedulerSummaryTV()->item(0, 5)->text(), "01/15/2027 07:50 (failed)");
  monitortest::saveScreenshot(*w, "scheduler-window-saved");
}

// Every save is announced to the account's desktop application, through the account's
// notification folder.
TEST_F(SchedulerWindow, ASaveIsAnnouncedToTheAccountsOtherPrograms) {
  // Opened before anything is saved, so that no announcement can be posted before the listener
  // exists.
  std::unique_ptr<platform::notify::Observer> app = platform::notify::Observer::open("app");
  ASSERT_TRUE(app);
  auto w = open();
  w->panel()->scheduleTimeField->setText("09:30");
  w->panel()->dailyScheduleJobButton->click();
  ASSERT_TRUE(w->saveChanges());
  std::optional<platform::notify::Notification> told;
  // The notice may take a moment to arrive, so this tries up to 100 times and handles events in
  // between. The limit makes a missing notice fail the test instead of hanging it.
  for (int i = 0; i < 100 && !told; ++i) {
    told = app->receive();
    if (!told) monitortest::drainEvents();
  }
  ASSERT_TRUE(told);
  EXPECT_EQ(told->name, HVLocalizedString("updateSchedularUI"));

  // So is the edit sheet's cut-off, written at once.
  while (app->receive()) {
  }
  // The loop above has emptied the observer of notices from the earlier saves. Without that, the
  // next receive could return an old one, and the check would pass even if the cut-off posted
  // nothing.
  w->selectRow(0);
  w->editSchedule();
  ASSERT_TRUE(w->editSheet()->isVisible());
  // Yes to the cut-off question. The notice is posted after the cut-off file was written, before
  // click returns, so a single receive is enough below.
  answers = {true};
  w->editSheet()->enableCutoffBox->click();
  told = app->receive();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->name, HVLocalizedString("updateSchedularUI"));
}

// Tiles are numbered from Sunday as 0, so tile 6 is Saturday and tile 1 is Monday. They are
// clicked in that order, but the stored list is sorted as {1, 6}.
TEST_F(SchedulerWindow, WeekDayChoicesRoundTripThroughTheStore) {
  ASSERT_TRUE(store().write({job(2, "A")}));
  auto w = open();
  w->selectRow(0);
  auto& p = *w->panel();
  EXPECT_EQ(p.mDayMatrix->dayState(), WeekDayPicker::kAll);
  // A daily job opens with all seven days on, so they are cleared first. Otherwise the two clicks
  // would turn Saturday and Monday off and leave the other five.
  p.mDayMatrix->setDayState(WeekDayPicker::kNone);
  p.mDayMatrix->tile(6)->click();
  p.mDayMatrix->tile(1)->click();
  EXPECT_EQ(p.dailyScheduleJobButton->text(), "Week-Day(s)");
  ASSERT_TRUE(w->saveChanges());
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].frequency, NuberoScheduleItem::kSelectedDays);
  EXPECT_EQ(items()[0].selectedDaysForSchedule, (std::vector<std::int64_t>{1, 6}));
  // A second window has no memory of the clicks, so its day buttons and its "Monday,Saturday" text
  // can come only from the store.
  auto again = open();
  again->selectRow(0);
  EXPECT_EQ(again->panel()->mDayMatrix->selectedDays(), (std::vector<int>{1, 6}));
  EXPECT_EQ(again->schedulerSummaryTV()->item(0, 2)->text(), "Monday,Saturday");
  monitortest::saveScreenshot(*again, "scheduler-window-week-days");
}

// Each bad input is tried through both ways of saving, the day button and "Save Changes". Both
// must give the same message, keep the edit flags and leave the store's bytes untouched.
TEST_F(SchedulerWindow, RefusedInputChangesNothingAndKeepsTheEdits) {
  ASSERT_TRUE(store().write({job(2, "A")}));
  const std::string before = files.read(store().path());
  auto w = open();
  w->selectRow(0);
  auto& p = *w->panel();
  struct Case {
    const char* time;
    const char* email;  // nullptr: e-mail off
    const char* alert;
  };
  // The times cover an hour out of range, a wrong separator and a trailing colon without seconds.
  // The mail cases use a valid time, so that only the address can be refused; an empty address is
  // refused too while the mail box is on.
  const std::vector<Case> cases = {
      {"25:10", nullptr, "Enter a valid start time (HH:MM or HH:MM:SS)."},
      {"9h30", nullptr, "Enter a valid start time (HH:MM or HH:MM:SS)."},
      {"09:30:", nullptr, "Enter a valid start time (HH:MM or HH:MM:SS)."},
      {"09:30", "not-an-address", "Please enter valid email address"},
      {"09:30", "", "Please enter valid email address"},
  };
  for (const Case& c : cases) {
    alerts.clear();
    p.scheduleTimeField->setText(c.time);
    p.enableEmailIDNotificationForScheduleJobPreferenceButton->setChecked(c.email != nullptr);
    p.mUserEmailField->setText(c.email ? c.email : "");
    // The day button saves at once and is refused as "Save Changes" is.
    p.mDayMatrix->tile(3)->click();
    // Set by hand because setText and setChecked above stand in for the user. The schedule flag
    // needs no such help, as the day button's click marks it.
    w->isEmailChanged = true;
    EXPECT_FALSE(w->saveChanges()) << c.time;
    EXPECT_TRUE(w->isScheduleChanged && w->isEmailChanged) << c.time;
    // One alert from the click and one from the explicit call. Clearing the list at the top of the
    // loop keeps the count separate for each case.
    ASSERT_EQ(alerts.size(), 2u) << c.time;
    for (const std::string& a : alerts) EXPECT_EQ(a, c.alert);
    EXPECT_EQ(files.read(store().path()), before);
  }
  // The last case left the mail box on and the time at 09:30, so a good address is all that is
  // missing. The semicolon is accepted as a separator, and the list is stored with a comma and a
  // space, in the job as well as in the account's mail settings.
  p.mUserEmailField->setText("a@x.com; b@y.org");
  EXPECT_TRUE(w->saveChanges());
  EXPECT_EQ(items()[0].emailids, "a@x.com, b@y.org");
  EXPECT_EQ(platform::plist::readFile(files.path("NotificationDetailsFilePath", {files.home(), "acct"}))
                ->operator[]("emailIDs")
                .asString(),
            "a@x.com, b@y.org");
}

TEST_F(SchedulerWindow, AStoreThatCannotBeReadIsNeverReplacedAndTheUserIsTold) {
  // A store that does not decode, and one past the size the store reads: both hold jobs that a
  // save must not wipe.
  const std::string garbage = "bplist00 not an archive";
  // One byte over the limit, the smallest size that the store no longer reads.
  const std::string huge(SchedulesArchive::kMaximumStoreBytes + 1, 'x');
  for (const std::string* bytes : {&garbage, &huge}) {
    files.write(store().path(), *bytes);
    auto w = open();
    // Cleared after opening, so only the alerts of the two actions below count.
    alerts.clear();
    w->panel()->scheduleTimeField->setText("09:30");
    w->panel()->dailyScheduleJobButton->click();
    w->saveChanges();
    // Run now takes another way to the store than the panel's save, so it has to leave the bytes
    // alone too. Being the last action, it is also the one that alerts.back() is checked for.
    w->ImmidiatelyRunSchedule(true);
    EXPECT_EQ(files.read(store().path()), *bytes);
    ASSERT_FALSE(alerts.empty());
    EXPECT_NE(alerts.back().find("could not be read"), std::string::npos) << alerts.back();
  }
}

TEST_F(SchedulerWindow, LeavingARowOrClosingTheWindowWithUnsavedEditsAsksToSaveThemFirst) {
  ASSERT_TRUE(store().write({job(2, "A"), job(2, "B")}));
  auto w = open();
  auto& p = *w->panel();
  // Imitates typing that has not been saved yet. The field is left unmodified so that it does not
  // save by itself when it loses focus; only the flag then tells the window about the edit, and
  // the question has to appear.
  auto edit = [&](const char* time) {
    p.scheduleTimeField->setText(time);
    p.scheduleTimeField->setModified(false);
    w->isScheduleChanged = true;  // what the user's typing marks
  };
  w->selectRow(0);
  // "Yes": saved for the job the panel showed, and the panel moves to the row chosen.
  edit("10:45");
  answers = {true};
  questions.clear();
  w->selectRow(1);
  ASSERT_EQ(questions, std::vector<std::string>{"Do you want to save the changes?"});
  // 10:45 is 2 hours 45 minutes after 08:00. It belongs to A, the job the panel was filled from,
  // although row 1 was already being chosen when the save ran.
  EXPECT_EQ(items()[0].scheduleTime, Date{kNow + 2 * 3600 + 45 * 60});
  EXPECT_EQ(items()[1].scheduleTime, Date{kNow + 3600});
  EXPECT_EQ(w->selectedJob()->destination, "B");
  EXPECT_FALSE(w->isScheduleChanged);
  // "No": nothing is saved.
  edit("11:15");
  // The panel now shows B, so leaving it for row 0 must drop 11:15 and leave B at its original
  // 09:00.
  answers = {false};
  w->selectRow(0);
  EXPECT_EQ(items()[1].scheduleTime, Date{kNow + 3600});
  EXPECT_EQ(w->selectedJob()->destination, "A");
  // A refused save keeps the panel on its job with its edits.
  edit("25:99");
  // The user wants to save, but 25:99 is no valid time. The selection has to return to A, because
  // moving on would fill the panel with B and lose the typed text.
  answers = {true};
  alerts.clear();
  w->selectRow(1);
  EXPECT_EQ(w->selectedJob()->destination, "A");
  EXPECT_EQ(p.scheduleTimeField->text(), "25:99");
  EXPECT_FALSE(alerts.empty());
  // Closing the window asks too.
  edit("12:30");
  // Good input replaces the refused 25:99, so this time the save goes through: 12:30 is 4 hours 30
  // minutes after 08:00.
  answers = {true};
  questions.clear();
  w->close();
  EXPECT_EQ(questions, std::vector<std::string>{"Do you want to save the changes?"});
  EXPECT_EQ(items()[0].scheduleTime, Date{kNow + 4 * 3600 + 30 * 60});
}

// The window's copy of the jobs is out of date when it saves. Only the edited fields may come from
// the panel; status, SSL and the restart mark must be those in the store.
TEST_F(SchedulerWindow, ADaemonWriteWhileTheWindowIsOpenIsNotLostBySaving) {
  NuberoScheduleItem ssl = job(2, "A");
  ssl.setSSL("YES");
  ssl.scheduleBackupWillRestart = true;
  ASSERT_TRUE(store().write({ssl, job(2, "B")}));
  auto w = open();
  w->selectRow(0);
  // The daemon meanwhile starts B and advances A.
  ASSERT_TRUE(store().edit([](SchedulesArchive::Items& it) {
    it[1].status = NuberoScheduleItem::kInProgress;
    it[0].status = NuberoScheduleItem::kCompleted;
    return true;
  }));
  // Leaves Tuesday alone selected. The window has not reloaded, so the panel still knows A with
  // status 0; the save finds A all the same, because the status is not part of a job's identity.
  w->panel()->mDayMatrix->setDayState(WeekDayPicker::kNone);
  w->panel()->mDayMatrix->tile(2)->click();
  ASSERT_TRUE(w->saveChanges());
  const SchedulesArchive::Items stored = items();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].selectedDaysForSchedule, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(stored[0].status, NuberoScheduleItem::kCompleted);
  EXPECT_TRUE(stored[0].isUseSSL());
  EXPECT_TRUE(stored[0].scheduleBackupWillRestart);
  EXPECT_EQ(stored[1].status, NuberoScheduleItem::kInProgress);
  // B is running, but it is not the job that was edited, so nothing may be stopped.
  EXPECT_EQ(stops, 0);
}

// A running job is not edited in place. Its changed copy is put at the end of the list as waiting,
// the running one is removed and a stop is requested, so the order goes from A, B to B, A.
TEST_F(SchedulerWindow, AChangedRunningJobIsReplacedByAWaitingCopyAndStopped) {
  ASSERT_TRUE(store().write({job(2, "A", NuberoScheduleItem::kInProgress), job(2, "B")}));
  auto w = open();
  w->selectRow(0);
  // This click already saves and asks. The answer queue is empty at that point, so the question
  // gets a yes, and the replaced job is waiting by the time of the explicit save, which therefore
  // asks nothing more.
  w->panel()->mDayMatrix->tile(0)->click();  // six days left
  answers = {true};
  ASSERT_TRUE(w->saveChanges());
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("Modifying the Scheduler parameters"), std::string::npos);
  const SchedulesArchive::Items stored = items();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].destination, "B");
  EXPECT_EQ(stored[1].destination, "A");
  EXPECT_EQ(stored[1].status, NuberoScheduleItem::kWaiting);
  EXPECT_EQ(stored[1].frequency, NuberoScheduleItem::kSelectedDays);
  EXPECT_EQ(stateFile(), "3");
  EXPECT_EQ(stops, 1);
}

// A file that cannot be written (a folder where its lock lies) leaves the panel marked as edited,
// says why, and stops no running job; once the file can be written the same save goes through.
TEST_F(SchedulerWindow, ASaveThatIsNotWrittenKeepsTheEditsSaysWhyAndStopsNothing) {
  struct Case {
    const char* name;
    std::string blocked;  // the file whose lock is made a folder
    bool scheduleEdit, emailEdit, cutoffEdit;
  };
  // The second case blocks only the mail settings, yet the store must stay unchanged as well, so a
  // save with one unwritable file must not store half of the edits. The third has no schedule edit
  // and therefore never replaces the running job.
  const std::vector<Case> cases = {
      {"store", store().path(), true, false, false},
      {"mail settings", files.path("NotificationDetailsFilePath", {files.home(), "acct"}), true, true, false},
      {"cut-off only", files.path("NotificationDetailsRootFilePath", {"acct"}), false, false, true},
  };
  for (const Case& c : cases) {
    // Store and state file are put back for each case, because the successful save at the end of
    // the loop changes them: it may replace the running job and leave "3" in the state file.
    ASSERT_TRUE(store().write({job(2, "A", NuberoScheduleItem::kInProgress), job(2, "B")}));
    files.write(platform::text::standardizePath(HVLocalizedString("AccountSchedulerStatePath")), "0");
    const std::string before = files.read(store().path());
    auto w = open();
    w->selectRow(0);
    auto& p = *w->panel();
    if (c.scheduleEdit) {
      p.scheduleTimeField->setText("10:45");
      w->isScheduleChanged = true;  // what the user's typing marks
    }
    if (c.emailEdit) {
      p.enableEmailIDNotificationForScheduleJobPreferenceButton->setChecked(true);
      p.mUserEmailField->setText("a@x.com");
      w->isEmailChanged = true;
    }
    if (c.cutoffEdit) {
      p.enableCutoffForScheduleJobPreferenceButton->setChecked(true);
      w->isCutoffChanged = true;
    }
    const std::string lock = c.blocked + ".lock";
    // An earlier write may have left a lock file there, and a folder cannot be made where a
    // regular file lies.
    fs::remove(lock);
    fs::create_directories(lock);
    stops = 0;
    alerts.clear();
    // Yes to whatever is asked during the save and its retry, so that the blocked file is the only
    // thing that can make it fail.
    answers = {true, true};
    EXPECT_FALSE(w->saveChanges()) << c.name;
    // The flags must be exactly those set above: the failed save may clear none of them, as the
    // retry depends on them, and may set none either.
    EXPECT_EQ(w->isScheduleChanged, c.scheduleEdit) << c.name;
    EXPECT_EQ(w->isEmailChanged, c.emailEdit) << c.name;
    EXPECT_EQ(w->isCutoffChanged, c.cutoffEdit) << c.name;
    ASSERT_EQ(alerts.size(), 1u) << c.name;
    EXPECT_NE(alerts[0].find("could not be written, so the change was not saved"), std::string::npos) << alerts[0];
    EXPECT_EQ(files.read(store().path()), before) << c.name;
    // The stop belongs after the store was written. Had it come first, the running job would be
    // ended although its replacement was never saved.
    EXPECT_EQ(stateFile(), "0") << c.name;
    EXPECT_EQ(stops, 0) << c.name;
    // With the folder gone the same edits are saved without being entered again. Exactly one stop
    // follows when the schedule was edited, and none for the cut-off alone.
    fs::remove(lock);
    alerts.clear();
    EXPECT_TRUE(w->saveChanges()) << c.name;
    EXPECT_TRUE(alerts.empty()) << c.name;
    EXPECT_FALSE(w->isScheduleChanged || w->isEmailChanged || w->isCutoffChanged) << c.name;
    EXPECT_EQ(stops, c.scheduleEdit ? 1 : 0) << c.name;
  }
}

// The edit sheet stays open with its edits when the store is not written, and says why.
TEST_F(SchedulerWindow, AnEditSheetUpdateThatIsNotWrittenKeepsTheSheetOpen) {
  ASSERT_TRUE(store().write({job(2, "A")}));
  const std::string before = files.read(store().path());
  auto w = open();
  auto& s = *w->editSheet();
  w->selectRow(0);
  w->editSchedule();
  ASSERT_TRUE(s.isVisible());
  // Set in the sheet only. The update is called directly and returns false when refused, which
  // stands for the sheet staying open.
  s.scheduleTimeField->setText("07:15");
  const std::string lock = store().path() + ".lock";
  fs::remove(lock);
  fs::create_directories(lock);
  EXPECT_FALSE(w->updateFromEditSheet());
  EXPECT_TRUE(s.isVisible());
  EXPECT_EQ(s.scheduleTimeField->text(), "07:15");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("could not be written"), std::string::npos) << alerts[0];
  EXPECT_EQ(files.read(store().path()), before);
  fs::remove(lock);
  EXPECT_TRUE(w->updateFromEditSheet());
  EXPECT_FALSE(s.isVisible());
  // 07:15 is 2700 seconds before 08:00, so today's run has passed and one day is added.
  EXPECT_EQ(items()[0].scheduleTime, Date{kNow - 2700 + 86400});  // 07:15 passed: tomorrow
}

// No save fails in silence: the sheet's settings beside its stored job, the sheet's cut-off
// written at once, and a failed save when the window closes, which keeps it open with its edits.
TEST_F(SchedulerWindow, SettingsThatAreNotWrittenAreSaidSoAndAFailedSaveOnClosingKeepsTheWindowAndItsEdits) {
  ASSERT_TRUE(store().write({job(2, "A")}));
  auto w = open();
  auto& s = *w->editSheet();
  // Makes a folder in place of the file's lock, so every write that needs the lock fails until
  // unblock removes it. The file itself stays readable.
  const auto block = [](const std::string& file) {
    fs::remove(file + ".lock");
    fs::create_directories(file + ".lock");
  };
  const auto unblock = [](const std::string& file) { fs::remove(file + ".lock"); };
  const std::string preferences =
      platform::text::standardizePath(platform::text::format(HVLocalizedString("ApplicationPreferenceFile"), {files.home()}));
  const std::string cutoff = files.path("NotificationDetailsRootFilePath", {"acct"});

  w->selectRow(0);
  w->editSchedule();
  s.scheduleTimeField->setText("07:15");
  block(preferences);
  alerts.clear();
  // The result is true because the job itself was stored, as the next check shows. Only the
  // preference file beside it failed, and that is reported by the alert alone.
  EXPECT_TRUE(w->updateFromEditSheet());
  EXPECT_EQ(items()[0].scheduleTime, Date{kNow - 2700 + 86400});
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("could not be written"), std::string::npos) << alerts[0];
  unblock(preferences);

  w->selectRow(0);
  w->editSchedule();
  ASSERT_TRUE(s.isVisible());
  block(cutoff);
  alerts.clear();
  // The question is answered with yes, so the only alert is the one about the failed write, not
  // something caused by a refusal.
  answers = {true};
  s.enableCutoffBox->click();
  EXPECT_EQ(alerts, std::vector<std::string>{"The cut-off time could not be saved."});
  unblock(cutoff);
  // Closes the sheet without an update, so that the part below starts from the panel alone.
  s.reject();

  auto& p = *w->panel();
  w->selectRow(0);
  p.scheduleTimeField->setText("10:45");
  w->isScheduleChanged = true;  // what the user's typing marks
  block(store().path());
  answers = {true};
  alerts.clear();
  // The user answers yes, but the store is blocked. Closing now would throw the edit away, so the
  // window has to stay open with the text and the flag still there.
  w->close();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(p.scheduleTimeField->text(), "10:45");
  EXPECT_TRUE(w->isScheduleChanged);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("Your changes are still shown"), std::string::npos) << alerts[0];
  unblock(store().path());
  // The same edit is saved on the second attempt, and only then may the window close.
  answers = {true};
  w->close();
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(items()[0].scheduleTime, Date{kNow + 2 * 3600 + 45 * 60});
}

// A job the daemon removed while the panel showed it: the edit is not stored and the user is told.
TEST_F(SchedulerWindow, AnEditOfAJobRemovedMeanwhileIsNotReportedAsSaved) {
  ASSERT_TRUE(store().write({job(2, "A"), job(2, "B")}));
  auto w = open();
  w->selectRow(0);
  w->panel()->scheduleTimeField->setText("10:45");
  w->isScheduleChanged = true;
  // The daemon removes A behind the window's back. The panel still shows it, and its row 0 is now
  // B.
  ASSERT_TRUE(store().edit([](SchedulesArchive::Items& it) {
    it.erase(it.begin());
    return true;
  }));
  alerts.clear();
  // The job is looked up by identity and not by row; a save by row would have put 10:45 into B.
  // Nor may A be added again.
  EXPECT_FALSE(w->saveChanges());
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("changed or removed meanwhile"), std::string::npos) << alerts[0];
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].destination, "B");
  EXPECT_EQ(stops, 0);
}

TEST_F(SchedulerWindow, AnAdministratorLockDisablesItsControlsAndShowsItsIcons) {
  ASSERT_TRUE(store().write({job(2, "A")}));
  // Written before the window opens, with every lock used here turned on.
  files.write(monitor::ScheduleAccountFiles::lockDetailsPath("acct"),
              *platform::plist::serialize(Value::dictionary(
                  {{"nxttrftimeDB", true}, {"freqDB", true}, {"cutoffDB", true}, {"emailDB", true}, {"desknotiDB", true},
                   {"missschDB", true}})));
  auto w = open();
  w->selectRow(0);
  auto& p = *w->panel();
  for (QWidget* c : std::initializer_list<QWidget*>{p.scheduleTimeField, p.dailyScheduleJobButton, p.mDayMatrix,
                                                    p.startImmediateJobButton, p.enableCutoffForScheduleJobPreferenceButton,
                                                    p.cutoffTime, p.enableEmailIDNotificationForScheduleJobPreferenceButton,
                                                    p.mUserEmailField, p.desktopNotificationButton,
                                                    p.shouldStartMissedScheduleBackupButton})
    EXPECT_FALSE(c->isEnabled()) << c->objectName().toStdString();
  for (QLabel* l : {p.timeLock, p.frequencyLock, p.cutoffLock, p.emailLock}) {
    // Asked relative to the panel, so the answer depends on the icon itself and not on whether the
    // whole window is on screen.
    EXPECT_TRUE(l->isVisibleTo(&p)) << l->objectName().toStdString();
    EXPECT_EQ(l->toolTip(), ScheduleSettingsPanel::kLockTooltip);
  }
  monitortest::saveScreenshot(*w, "scheduler-window-locked");
  EXPECT_TRUE(w->lockSchedulerDetails());

  // The edit sheet holds the same locks: its controls are disabled, and an update keeps the
  // job's time, frequency and cut-off whatever reached the sheet.
  const SchedulesArchive::Items before = items();
  w->editSchedule();
  auto& s = *w->editSheet();
  ASSERT_TRUE(s.isVisible());
  for (QWidget* c : std::initializer_list<QWidget*>{s.scheduleTimeField, s.rows[0], s.rows[1], s.rows[2], s.rows[3],
                                                    s.dayControl, s.monthDay, s.enableCutoffBox, s.cutoffTime, s.emailBox,
                                                    s.emailField, s.desktopNotification, s.shouldStartMissedScheduleBackupButton})
    EXPECT_FALSE(c->isEnabled()) << c->objectName().toStdString() << " " << c->metaObject()->className();
  monitortest::saveScreenshot(s, "schedule-edit-sheet-locked");
  // A disabled widget still accepts values set by code. This gets other values past the disabled
  // controls and shows that the update itself respects the locks.
  s.scheduleTimeField->setText("23:15");
  s.rows[ScheduleEditSheet::kDailyRow]->setChecked(false);
  s.rows[ScheduleEditSheet::kHourlyRow]->setChecked(true);
  s.enableCutoffBox->setChecked(true);
  s.cutoffTime->setTime(QTime(6, 30));
  ASSERT_TRUE(w->updateFromEditSheet());
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].frequency, before[0].frequency);
  EXPECT_EQ(items()[0].scheduleTime, before[0].scheduleTime);
  // The cut-off was turned on in the sheet, but it is locked, so the file must still say that it
  // is off.
  EXPECT_FALSE(monitor::ScheduleAccountFiles(files.home()).readCutoff("acct", items()[0], Date{kNow}).enabled);
}

TEST_F(SchedulerWindow, DeletingAndStoppingAskFirstAndWriteTheStateFile) {
  ASSERT_TRUE(store().write({job(2, "A"), job(2, "B", NuberoScheduleItem::kInProgress), job(5, "C")}));
  auto w = open();
  // Row 1 is the running job, which cannot be deleted at all. The refusal comes as an alert, and
  // the store keeps its three jobs.
  w->selectRow(1);
  w->deleteSchedule();
  EXPECT_EQ(alerts.back(), "You cannot delete a scheduled job which is in progress.");
  EXPECT_EQ(items().size(), 3u);

  // First no, which keeps the job, then yes for the same row, which is still selected.
  answers = {false};
  w->selectRow(2);
  w->deleteSchedule();
  EXPECT_EQ(items().size(), 3u);
  answers = {true};
  w->deleteSchedule();
  ASSERT_EQ(items().size(), 2u);
  EXPECT_EQ(items()[1].destination, "B");
  // Deleting a waiting job writes "0" and not "3", since there is no run to stop.
  EXPECT_EQ(stateFile(), "0");

  // The stop acts on the running job even with another row selected.
  w->selectRow(0);
  answers = {true};
  w->stopRunningSchedule();
  EXPECT_EQ(questions.back(), "Are you sure you wish to stop the scheduled job operation?");
  EXPECT_EQ(stateFile(), "3");
  EXPECT_EQ(stops, 1);
}

TEST_F(SchedulerWindow, TheEditSheetChangesOnlyItsJobAndFollowsTheMonthAndDayRules) {
  // Another account's store on this machine.
  const std::string bobHome = files.table().makeHome("bob");
  SchedulesArchive bob(platform::text::standardizePath(platform::text::format(HVLocalizedString("SchedulerSettingsFile"), {bobHome})));
  NuberoScheduleItem bobs = job(2, "bob's");
  bobs.username = "acct: bob";
  bobs.profileName = "bob";
  ASSERT_TRUE(bob.write({bobs}));
  const std::string bobBytes = files.read(bob.path());

  NuberoScheduleItem weekdaysWithout = job(5, "W");
  // One job of each kind, at rows 0 to 3. An edit of a waiting job keeps its place in the list, so
  // these row numbers stay valid until the delete at the end.
  ASSERT_TRUE(store().write({job(0, "now"), job(2, "A"), weekdaysWithout, job(4, "M")}));
  auto w = open();
  auto& s = *w->editSheet();

  // An immediate job edited into a daily one: the account's other jobs stay.
  w->selectRow(0);
  w->editSchedule();
  ASSERT_TRUE(s.isVisible());
  s.rows[0]->setChecked(true);
  // Passes on the choice of the daily row, as ticking it by code is not a user's click; the day
  // buttons then show all seven days.
  s.updateScheduleTimeSettings(0, Date{kNow}, false);
  EXPECT_EQ(s.dayControl->dayState(), WeekDayPicker::kAll);
  s.scheduleTimeField->setText("07:00");
  monitortest::saveScreenshot(s, "schedule-edit-sheet-daily");
  ASSERT_TRUE(w->updateFromEditSheet());
  SchedulesArchive::Items stored = items();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].frequency, NuberoScheduleItem::kDaily);
  // 07:00 is 3600 seconds before 08:00, hence the extra day.
  EXPECT_EQ(stored[0].scheduleTime, Date{kNow - 3600 + 86400});  // 07:00 passed: tomorrow
  EXPECT_EQ(files.read(bob.path()), bobBytes);

  // A selected-days job without days opens with Monday to Friday; a tile click chooses week-days.
  w->selectRow(2);
  w->editSchedule();
  EXPECT_EQ(s.dayControl->selectedDays(), (std::vector<int>{1, 2, 3, 4, 5}));
  s.rows[1]->setChecked(true);
  // Takes Friday out of Monday to Friday. The click also moves the choice from row 1 back to the
  // daily row, whose title now speaks of week-days.
  s.dayControl->tile(5)->click();
  EXPECT_EQ(s.selectedRow(), ScheduleEditSheet::kDailyRow);
  EXPECT_EQ(s.rows[0]->text(), "Week-Day(s)");
  s.scheduleTimeField->setText("09:00");
  ASSERT_TRUE(w->updateFromEditSheet());
  EXPECT_EQ(items()[2].selectedDaysForSchedule, (std::vector<std::int64_t>{1, 2, 3, 4}));
  // The test day is a Friday, which is no longer chosen. The next chosen day is Monday the 18th, 3
  // days later, at 09:00, one hour past the clock's 08:00.
  EXPECT_EQ(items()[2].scheduleTime, Date{kNow + 3 * 86400 + 3600});  // Monday 09:00

  // Monthly on a day already past this month moves to the next month; the job takes the week day
  // of now plus 45 seconds and the account's destination folder.
  files.write(platform::text::standardizePath(HVLocalizedString("MultiplePCStateFilePath")),
              *platform::plist::serialize(Value::dictionary({{"acct", Value::dictionary({{"EnableMultipleMacBackupKey", "1"},
                                                                                      {"MultipleMacFolderName", "Office-PC"}})}})));
  w->selectRow(3);
  w->editSchedule();
  // The list starts at 0, so index 9 is the 10th.
  s.monthDay->setCurrentIndex(9);  // the 10th
  s.scheduleTimeField->setText("06:00");
  monitortest::saveScreenshot(s, "schedule-edit-sheet-monthly");
  ASSERT_TRUE(w->updateFromEditSheet());
  stored = items();
  // 06:00 is 7200 seconds before 08:00. January the 10th has passed, so the run moves to February
  // the 10th: 16 days to the end of January plus 10 make 26.
  EXPECT_EQ(stored[3].scheduleTime, Date{kNow - 7200 + 26 * 86400});  // 2027-02-10 06:00
  // The day comes from the clock, 08:00:45 on a Friday, and not from the run's date, as the 10th
  // of February 2027 is a Wednesday.
  EXPECT_EQ(stored[3].selectedDaysForSchedule, (std::vector<std::int64_t>{5}));  // a Friday
  EXPECT_EQ(stored[3].destination, "Office-PC");

  // Hourly takes the week day of now plus 45 seconds too.
  w->selectRow(0);
  w->editSchedule();
  // The job opens as daily, so the rows are cleared before the hourly one is ticked.
  for (QCheckBox* r : s.rows) r->setChecked(false);
  s.rows[ScheduleEditSheet::kHourlyRow]->setChecked(true);
  s.scheduleTimeField->setText("09:15");
  ASSERT_TRUE(w->updateFromEditSheet());
  EXPECT_EQ(items()[0].frequency, NuberoScheduleItem::kHourly);
  EXPECT_EQ(items()[0].selectedDaysForSchedule, (std::vector<std::int64_t>{5}));

  // Every row off deletes the job.
  w->selectRow(1);
  w->editSchedule();
  for (QCheckBox* r : s.rows) r->setChecked(false);
  ASSERT_TRUE(w->updateFromEditSheet());
  EXPECT_EQ(items().size(), 3u);
  EXPECT_EQ(files.read(bob.path()), bobBytes);
}

TEST_F(SchedulerWindow, SavesWhileAnotherProcessEditsTheStoreLoseNeitherSidesChanges) {
  ASSERT_TRUE(store().write({job(2, "A")}));
  auto w = open();
  platform::ProcessOptions o;
  // A separate program, so the store's lock is tested between two processes and not just inside
  // one.
  o.executable = SCHEDULE_STORE_EDITOR;
  o.arguments = {store().path(), "daemon", "40"};
  o.standardOutput = platform::ProcessOutput::null();
  std::string error;
  std::unique_ptr<platform::Process> other = platform::Process::spawn(o, &error);
  ASSERT_TRUE(other) << error;
  // The window edits its job again and again while the other process adds its own.
  for (int round = 0; round < 40 && other->isRunning(); ++round) {
    w->selectRow(0);
    w->panel()->mDayMatrix->setDayState(WeekDayPicker::kNone);
    // A different day each round, so every save really changes the job: round 8 clicks tile 1.
    w->panel()->mDayMatrix->tile(round % 7)->click();
    ASSERT_TRUE(w->saveChanges());
  }
  // Waits for the other process to finish all its additions before counting, but at most 60
  // seconds.
  ASSERT_TRUE(other->wait(std::chrono::seconds(60)));
  EXPECT_EQ(other->exitCode(), 0);
  const SchedulesArchive::Items stored = items();
  // 40 jobs from the other process and the window's own. A smaller number would mean that one side
  // had written back an old copy of the list. The names run from daemon-0 to daemon-39 without a
  // gap.
  ASSERT_EQ(stored.size(), 41u);
  EXPECT_EQ(stored[0].destination, "A");
  EXPECT_EQ(stored[0].frequency, NuberoScheduleItem::kSelectedDays);
  for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_EQ(stored[i].username, "daemon-" + std::to_string(i - 1));
}

TEST_F(SchedulerWindow, TheSelectionStaysOnItsJobWhenTheDaemonRemovesOneAboveIt) {
  ASSERT_TRUE(store().write({job(0, "finished"), job(2, "B"), job(5, "C")}));
  auto w = open();
  w->selectRow(1);
  ASSERT_TRUE(store().edit([](SchedulesArchive::Items& it) {
    it.erase(it.begin());
    return true;
  }));
  w->ReloadSchedules();
  ASSERT_TRUE(w->selectedJob());
  // Before the reload B was at row 1, where C is now. Keeping the row number would have moved the
  // selection to the wrong job.
  EXPECT_EQ(w->selectedJob()->destination, "B");
  EXPECT_EQ(w->selectedRow(), 0);
}

TEST_F(SchedulerWindow, RunNowOnAMobilesOnlyPlanIsRefusedAndOtherwiseMakesTheJobImmediate) {
  ASSERT_TRUE(store().write({job(2, "A")}));
  files.write(files.path("UserInfoPath", {"acct"}), *platform::plist::serialize(Value::dictionary({{"plan_type", "MobileOnly"}})));
  auto w = open();
  w->selectRow(0);
  w->ImmidiatelyRunSchedule();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("allows data backup only from mobiles"), std::string::npos);
  EXPECT_EQ(items()[0].frequency, NuberoScheduleItem::kDaily);

  // The plan file is replaced while the window is open, so run now has to read it again on each
  // call. The alert count stays at 1 when it succeeds.
  files.write(files.path("UserInfoPath", {"acct"}), *platform::plist::serialize(Value::dictionary({{"plan_type", "Unlimited"}})));
  w->ImmidiatelyRunSchedule();
  EXPECT_EQ(alerts.size(), 1u);
  EXPECT_EQ(items()[0].frequency, NuberoScheduleItem::kImmediate);
  EXPECT_EQ(items()[0].scheduleTime, Date{kNow});
}

TEST_F(SchedulerWindow, TheFailureChoiceNamesTheAccountsThresholdWhileMailIsOn) {
  ASSERT_TRUE(store().write({job(2, "A")}));
  // The threshold is kept per account under its name; 15 appears in the tooltip as 15%.
  files.write(files.path("AppDefaultSettings"),
              *platform::plist::serialize(Value::dictionary({{"acct", Value::dictionary({{"NotifyFaiulreValue", 15}})}})));
  // The job itself has no address, so the mail field checked at the end can be filled only from
  // this file.
  files.write(files.path("NotificationDetailsFilePath", {files.home(), "acct"}),
              *platform::plist::serialize(Value::dictionary({{"emailEnableState", 1}, {"emailIDs", "a@x.com"}})));
  auto w = open();
  w->selectRow(0);
  // Compared letter by letter, including the two spaces before the number.
  EXPECT_EQ(w->panel()->notifyOnFailure->toolTip().toStdString(),
            "On selecting this option, Plomar will notify your backup as 'Failure' if the number of files failed for "
            "backup is more than  15% of the total files backed up.");
  EXPECT_EQ(w->panel()->mUserEmailField->text(), "a@x.com");
}

}  // namespace

TEST_F(SchedulerWindow, TheDailyBoxDaysAndTimeSaveAtOnceUnlessTheReadOnlyPlanRefusesTheDays) {
  files.write(files.path("UserInfoPath", {"acct"}),
              *platform::plist::serialize(Value::dictionary({{"plan_type", "Unlimited"}, {"access_type", "ReadOnly"}})));
  auto w = open();
  auto& p = *w->panel();
  p.scheduleTimeField->setText("09:30");
  // The click runs setDailyJob, which finds no selected job and is refused. The box is therefore
  // off again before the direct call that follows.
  p.dailyScheduleJobButton->click();
  EXPECT_FALSE(p.dailyScheduleJobButton->isChecked());
  EXPECT_FALSE(w->setDailyJob());
  p.mDayMatrix->tile(2)->click();
  EXPECT_FALSE(w->getSelectedDays());
  // Two clicks and two direct calls give one message each. The change flag is still unset, because
  // the refusal comes before the panel is marked as edited.
  ASSERT_EQ(alerts.size(), 4u);
  for (const std::string& a : alerts) EXPECT_EQ(a, "Your current plan does not allow data backup for this computer. Contact Halvern support for details.");
  EXPECT_TRUE(items().empty());
  EXPECT_FALSE(w->isScheduleChanged);

  // Without "ReadOnly" access the same plan no longer refuses, and the next action already sees
  // the new file.
  files.write(files.path("UserInfoPath", {"acct"}), *platform::plist::serialize(Value::dictionary({{"plan_type", "Unlimited"}})));
  p.dailyScheduleJobButton->click();
  // The click has stored the job, and the direct call saves the same choice once more. There must
  // still be only one job.
  ASSERT_TRUE(w->setDailyJob());
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].frequency, NuberoScheduleItem::kDaily);
  w->selectRow(0);
  p.mDayMatrix->tile(1)->click();  // Monday off: six days
  ASSERT_TRUE(w->getSelectedDays());
  EXPECT_EQ(items()[0].frequency, NuberoScheduleItem::kSelectedDays);
  EXPECT_EQ(items()[0].selectedDaysForSchedule, (std::vector<std::int64_t>{0, 2, 3, 4, 5, 6}));
  w->selectRow(0);
  p.scheduleTimeField->setText("10:00");
  ASSERT_TRUE(w->editScheduleTime());
  EXPECT_EQ(items()[0].scheduleTime, Date{kNow + 7200});
  // A running job is changed only after the question, as a waiting copy.
  SchedulesArchive::Items running = items();
  // Marks the job as running in the file itself, as the daemon would, and the window learns of it
  // through the reload.
  running[0].status = NuberoScheduleItem::kInProgress;
  ASSERT_TRUE(store().write(running));
  w->ReloadSchedules();
  w->selectRow(0);
  answers = {false};
  p.scheduleTimeField->setText("11:00");
  // A declined question is not a refused input, so the result is true although nothing was stored.
  // The time stays at 10:00 and no stop is requested.
  EXPECT_TRUE(w->editScheduleTime());
  EXPECT_EQ(items()[0].scheduleTime, Date{kNow + 7200});
  ASSERT_FALSE(questions.empty());
  EXPECT_EQ(stops, 0);
}

TEST_F(SchedulerWindow, TheEditSheetsNotifyLogExtractMissedJobAndCutOffReachTheJobAndThePreferenceFiles) {
  NuberoScheduleItem mailed = job(2, "A");
  mailed.sendEmailNotification = true;
  mailed.emailids = "a@example.com";
  mailed.displayDesktopNotification = true;
  ASSERT_TRUE(store().write({mailed}));
  // The notice and missed-job boxes open with the application preference file's choices, not
  // the job's.
  const std::string prefsFile = platform::text::standardizePath(
      platform::text::format(HVLocalizedString("ApplicationPreferenceFile"), {files.home()}));
  // These values are the opposite of what the job holds for the notice, so the checks show which
  // source the sheet uses. The space at the end of "DesktopNotificationKey " is part of the key,
  // and the check after the update uses the same spelling.
  files.write(prefsFile, *platform::plist::serialize(
                             Value::dictionary({{"DesktopNotificationKey ", false}, {"StartMissedScheduleBackupKey", true}})));
  auto w = open();
  auto& s = *w->editSheet();
  w->selectRow(0);
  w->editSchedule();
  ASSERT_TRUE(s.isVisible());
  EXPECT_FALSE(s.desktopNotification->isChecked());
  EXPECT_TRUE(s.shouldStartMissedScheduleBackupButton->isChecked());
  s.shouldStartMissedScheduleBackupButton->setChecked(false);
  EXPECT_TRUE(s.mNotifyAlwaysButton->isChecked());
  EXPECT_FALSE(s.enableCutoffBox->isChecked());
  // A job without a stored cut-off shows 05:00 with the box off.
  EXPECT_EQ(s.cutoffTime->time(), QTime(5, 0));
  // The e-mail box carries the three that belong to the mail.
  s.emailBox->setChecked(false);
  EXPECT_FALSE(s.mNotifyOnFailureButton->isEnabled());
  s.emailBox->setChecked(true);
  // The two notify choices exclude each other. Failure only is stored in the job as
  // notifyOnFailure together with notifyMe 1.
  s.mNotifyOnFailureButton->click();
  EXPECT_FALSE(s.mNotifyAlwaysButton->isChecked());
  s.enableSendLogExtractForScheduleJobPreferenceButton->setChecked(true);
  s.shouldStartMissedScheduleBackupButton->setChecked(true);
  s.desktopNotification->setChecked(false);
  s.enableCutoffBox->setChecked(true);
  s.cutoffTime->setTime(QTime(6, 30));
  s.scheduleTimeField->setText("09:00");
  monitortest::saveScreenshot(s, "schedule-edit-sheet-notify-cutoff");
  ASSERT_TRUE(w->updateFromEditSheet());
  ASSERT_EQ(items().size(), 1u);
  EXPECT_TRUE(items()[0].sendLogExtract);
  EXPECT_TRUE(items()[0].notifyOnFailure);
  EXPECT_EQ(items()[0].notifyMe, 1);
  EXPECT_TRUE(items()[0].shouldStartMissedScheduleBackup);
  const Value prefs = platform::plist::readFile(platform::text::standardizePath(
                          platform::text::format(HVLocalizedString("ApplicationPreferenceFile"), {files.home()})))
                          .value_or(Value());
  EXPECT_FALSE(prefs["DesktopNotificationKey "].asBool(true));
  EXPECT_TRUE(prefs["StartMissedScheduleBackupKey"].asBool());
  EXPECT_TRUE(prefs["acct"]["EnableCutoffTimeKey"].asBool());
  // 06:30 is 5400 seconds before 08:00. Unlike a start time, a cut-off that has passed is not
  // moved to the next day.
  EXPECT_EQ(prefs["acct"]["CutoffTimeKey"], Value(Date{kNow - 5400}));  // 06:30 of the test day
  // The job's cut-off is what the sheet shows next time.
  w->selectRow(0);
  w->editSchedule();
  EXPECT_TRUE(s.enableCutoffBox->isChecked());
  EXPECT_EQ(s.cutoffTime->time(), QTime(6, 30));
}

namespace {

TEST_F(SchedulerWindow, TurningTheSheetsCutOffOnAsksFirstAndCancelTurnsItOffAtFiveInTheMorning) {
  ASSERT_TRUE(store().write({job(2, "A")}));
  auto w = open();
  auto& s = *w->editSheet();
  w->selectRow(0);
  w->editSchedule();
  ASSERT_TRUE(s.isVisible());
  const monitor::ScheduleAccountFiles accountFiles(files.home());
  struct Case {
    bool answer;
    bool on;
    QTime shown;
  };
  // The order matters. Cancel leaves the box off, so the second click turns it on and asks again;
  // with yes first, the second click would turn it off and no question would come.
  for (const Case& c : {Case{false, false, QTime(5, 0)}, Case{true, true, QTime(6, 30)}}) {
    SCOPED_TRACE(c.answer);
    s.cutoffTime->setTime(QTime(6, 30));
    answers = {c.answer};
    const std::size_t asked = questions.size();
    s.enableCutoffBox->click();
    ASSERT_EQ(questions.size(), asked + 1);
    EXPECT_NE(questions.back().find("as the cut-off time for the scheduled backup operation. This may terminate"),
              std::string::npos);
    // Both forms of the question contain this text: "01/15/2027 06:30" with a 24-hour clock and
    // "06:30:00 AM" otherwise.
    EXPECT_NE(questions.back().find("06:30"), std::string::npos) << questions.back();
    EXPECT_EQ(s.enableCutoffBox->isChecked(), c.on);
    EXPECT_EQ(s.cutoffTime->time(), c.shown);
    // The job's cut-off is written at once, as the daemon reads it.
    const monitor::CutoffSettings stored = accountFiles.readCutoff("acct", items()[0], Date{kNow});
    EXPECT_EQ(stored.enabled, c.on);
    if (c.on) {
      EXPECT_EQ(stored.time, Date{kNow - 5400});  // 06:30 of the test day
    }
  }
  // Turning it off asks nothing.
  const std::size_t asked = questions.size();
  // The last case left the box on, so this click turns it off.
  s.enableCutoffBox->click();
  EXPECT_EQ(questions.size(), asked);
  EXPECT_FALSE(s.enableCutoffBox->isChecked());
}

}  // namespace

namespace {

// The panel's cut-off is confirmed before it is saved; "Cancel" saves it off at 5 AM.
TEST_F(SchedulerWindow, ThePanelsCutOffAsksFirstAndCancelSavesItOffAtFiveInTheMorning) {
  ASSERT_TRUE(store().write({job(2, "A")}));
  auto w = open();
  w->selectRow(0);
  auto& p = *w->panel();
  const monitor::ScheduleAccountFiles accountFiles(files.home());
  for (const bool answer : {false, true}) {
    SCOPED_TRACE(answer);
    p.enableCutoffForScheduleJobPreferenceButton->setChecked(true);
    p.cutoffTime->setTime(QTime(6, 30));
    // The box and the time were set by code, so the flag tells saveChanges that there is a cut-off
    // to save.
    w->isCutoffChanged = true;
    answers = {answer};
    questions.clear();
    // Cancel does not refuse the save: the result is true for both answers, and only the stored
    // cut-off differs.
    ASSERT_TRUE(w->saveChanges());
    ASSERT_EQ(questions.size(), 1u);
    // The panel names the time with seconds and without a date, whereas the sheet's 24-hour form
    // has a date and no seconds.
    const std::string shown = HVUtility::is24HourTimeFormatEnabled() ? "06:30:00" : "06:30:00 AM";
    EXPECT_EQ(questions[0], "You have set '" + shown +
                                "' as the cut-off time for the scheduled backup operation. This may terminate the "
                                "scheduled job before it completes.\n\n");
    const monitor::CutoffSettings stored = accountFiles.readCutoff("acct", items()[0], Date{kNow});
    EXPECT_EQ(stored.enabled, answer);
    EXPECT_EQ(p.enableCutoffForScheduleJobPreferenceButton->isChecked(), answer);
    if (answer) {
      EXPECT_EQ(stored.time, Date{kNow - 5400});  // 06:30 of the test day
    }
  }
  // Turning it off asks nothing.
  p.enableCutoffForScheduleJobPreferenceButton->setChecked(false);
  w->isCutoffChanged = true;
  questions.clear();
  ASSERT_TRUE(w->saveChanges());
  EXPECT_TRUE(questions.empty());
}

// The help buttons beside the start time, the daily box and the days say what they do, for a
// backup and for a restore job.
TEST_F(SchedulerWindow, TheHelpButtonsNameABackupsOrARestoresSettings) {
  NuberoScheduleItem restore = job(2, "R");
  restore.scheduleType = NuberoScheduleItem::kRestoreJob;
  ASSERT_TRUE(store().write({job(2, "A"), restore}));
  auto w = open();
  auto& p = *w->panel();
  struct Case {
    int row;
    const char* start;
    const char* daily;
    const char* days;
    bool cutoffHelp;
  };
  // Row 0 is the backup job and row 1 the restore job. The help for the cut-off is shown for the
  // backup only.
  for (const Case& c : {Case{0, "Set the time at which your scheduled backup should start.",
                             "To run your backup jobs daily, select this option.",
                             "Select the days of the week on which you wish to run your backup jobs.", true},
                        Case{1, "Set the time at which your scheduled restore should start.",
                             "To run your restore jobs daily, select this option.",
                             "Select the days of the week on which you wish to run your restore jobs.", false}}) {
    w->selectRow(c.row);
    EXPECT_EQ(p.backupStartTimeToolTipBtn->toolTip().toStdString(), c.start);
    EXPECT_EQ(p.dailyScheduleTooltipBtn->toolTip().toStdString(), c.daily);
    EXPECT_EQ(p.daysTooltipBtn->toolTip().toStdString(), c.days);
    EXPECT_EQ(p.cuttOffTimeHelpBtn->isVisible(), c.cutoffHelp);
    EXPECT_TRUE(p.backupStartTimeToolTipBtn->isVisible());
  }
  monitortest::saveScreenshot(*w, "scheduler-window-restore-job");
}

// With no row chosen a save adds a job only for an account that has none; otherwise the panel
// shows the account's job.
TEST_F(SchedulerWindow, ASaveWithNoRowChosenShowsTheAccountsJobInsteadOfAddingAnother) {
  NuberoScheduleItem other = job(2, "other user's");
  other.username = "acct: someone";
  other.profileName = "someone";
  // The other user's job stands first, so the window has to look for the account's own job and not
  // take the first in the store.
  ASSERT_TRUE(store().write({other, job(5, "A")}));
  auto w = open();
  auto& p = *w->panel();
  w->schedulerSummaryTV()->clearSelection();
  // Clearing the selection leaves the table's current cell in place, so that is reset as well
  // before selectedJob is expected to be empty.
  w->schedulerSummaryTV()->setCurrentItem(nullptr);
  ASSERT_FALSE(w->selectedJob());
  p.scheduleTimeField->setText("09:30");
  w->isScheduleChanged = true;
  p.mDayMatrix->setDayState(WeekDayPicker::kAll);
  // False, because nothing was saved: A still has its selected days and not the daily schedule
  // entered here. The panel has moved to A instead, with a note that explains it.
  EXPECT_FALSE(w->saveChanges());
  const SchedulesArchive::Items stored = items();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].frequency, NuberoScheduleItem::kSelectedDays);
  ASSERT_TRUE(w->selectedJob());
  EXPECT_EQ(w->selectedJob()->destination, "A");
  EXPECT_TRUE(p.noteText->isVisible());
}

// With no job yet the panel shows the signed-in account's own e-mail settings.
TEST_F(SchedulerWindow, WithNoJobThePanelShowsTheAccountsOwnEmailSettings) {
  // Written under the signed-in account's name; there is no stored job from which the settings
  // could come.
  files.write(files.path("NotificationDetailsFilePath", {files.home(), "acct"}),
              *platform::plist::serialize(Value::dictionary({{"emailEnableState", 1}, {"emailIDs", "me@example.com"}, {"notifyMe", 1}})));
  auto w = open();
  auto& p = *w->panel();
  ASSERT_FALSE(w->selectedJob());
  EXPECT_TRUE(p.enableEmailIDNotificationForScheduleJobPreferenceButton->isChecked());
  EXPECT_EQ(p.mUserEmailField->text(), "me@example.com");
  EXPECT_TRUE(p.mUserEmailField->isEnabled());
  EXPECT_TRUE(p.notifyOnFailure->isChecked());
  EXPECT_TRUE(p.notifyOnFailure->isEnabled());
}

// A job that starts at once, or a panel with no day chosen, has no start time to set.
TEST_F(SchedulerWindow, TheTimeFieldIsDisabledForAnImmediateJobAndWhenStartingImmediately) {
  ASSERT_TRUE(store().write({job(2, "A"), job(0, "B")}));
  auto w = open();
  auto& p = *w->panel();
  // Tries both rows and goes by destination, so the test does not depend on the order in which the
  // table shows the jobs.
  const auto selectJob = [&](const std::string& destination) {
    for (int row = 0; row < 2; ++row) {
      w->selectRow(row);
      if (w->selectedJob() && w->selectedJob()->destination == destination) return true;
    }
    return false;
  };
  ASSERT_TRUE(selectJob("B"));
  EXPECT_FALSE(p.scheduleTimeField->isEnabled());
  ASSERT_TRUE(selectJob("A"));
  EXPECT_TRUE(p.scheduleTimeField->isEnabled());
  // Zero chosen days disable the time field even for a job that had a start time. Choosing A again
  // fills the panel anew and enables it.
  p.setDailyJobTitle(0);
  EXPECT_FALSE(p.scheduleTimeField->isEnabled());
  ASSERT_TRUE(selectJob("A"));
  answers = {true, true};
  p.startImmediateJobButton->click();
  EXPECT_FALSE(p.scheduleTimeField->isEnabled());
  // A job started at once has no start time, but it can still be cut off, so this field stays
  // usable.
  EXPECT_TRUE(p.cutoffTime->isEnabled());
}

TEST_F(SchedulerWindow, TheScheduleControlsSaveWhenChangedAndTheBoxOfImmediateStartMakesOrDeletesTheJob) {
  auto w = open();
  auto& p = *w->panel();
  // A new daily job from the daily box alone, then days and a typed time, none with "Save Changes".
  p.scheduleTimeField->setText("09:30");
  p.dailyScheduleJobButton->click();
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].frequency, NuberoScheduleItem::kDaily);
  ASSERT_TRUE(w->selectedJob());
  // Sunday and Saturday are turned off one after the other, each with its own save, which leaves
  // Monday to Friday in the same single job.
  p.mDayMatrix->tile(0)->click();
  p.mDayMatrix->tile(6)->click();
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].selectedDaysForSchedule, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(p.dailyScheduleJobButton->text(), "Week-Day(s)");
  p.scheduleTimeField->setFocus();
  p.scheduleTimeField->setText("10:15");
  // setText clears the field's modified mark, so it is set again to imitate typing. Only a
  // modified field saves when editing finishes; 10:15 is 8100 seconds after 08:00.
  p.scheduleTimeField->setModified(true);
  emit p.scheduleTimeField->editingFinished();
  EXPECT_EQ(items()[0].scheduleTime, Date{kNow + 8100});
  // Leaving the field again without an edit saves nothing more.
  const std::size_t told = sent.size();
  // The save has used up the modified mark, so the same signal must not send further frames.
  emit p.scheduleTimeField->editingFinished();
  EXPECT_EQ(sent.size(), told);

  // Start immediately: the job becomes immediate at now; turned off again, the waiting job is gone.
  p.startImmediateJobButton->click();
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].frequency, NuberoScheduleItem::kImmediate);
  EXPECT_EQ(items()[0].scheduleTime, Date{kNow});
  EXPECT_FALSE(p.dailyScheduleJobButton->isChecked());
  ASSERT_TRUE(w->selectedJob());
  // Turning it off deletes the job without a question, because it is only waiting. The empty
  // question list covers all the steps up to here.
  p.startImmediateJobButton->click();
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(questions.empty());

  // A running immediate job: the box turned off asks first, then deletes it and stops the run.
  ASSERT_TRUE(store().write({job(0, "now", NuberoScheduleItem::kInProgress), job(2, "other")}));
  w->ReloadSchedules();
  w->selectRow(0);
  ASSERT_TRUE(p.startImmediateJobButton->isChecked());
  answers = {false};
  p.startImmediateJobButton->click();
  EXPECT_EQ(items().size(), 2u);
  EXPECT_EQ(stops, 0);
  // Leaving the row and coming back fills the panel again from the job, which was kept, so the box
  // is on once more before the second click.
  w->selectRow(1);
  w->selectRow(0);
  answers = {true};
  p.startImmediateJobButton->click();
  // One question for each click. After the yes the running job is gone, the state file holds "3"
  // and exactly one stop was requested.
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[1], "Scheduled job is in progress. Would you like to stop it and delete the job?");
  ASSERT_EQ(items().size(), 1u);
  EXPECT_EQ(items()[0].destination, "other");
  EXPECT_EQ(stateFile(), "3");
  EXPECT_EQ(stops, 1);
  monitortest::saveScreenshot(*w, "scheduler-window-saved-at-once");
}

}  // namespace
