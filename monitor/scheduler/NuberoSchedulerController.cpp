/*
 * Shows the stored scheduled jobs in a table and edits the chosen one, either in the side panel,
 * saved by savePanel, or in an edit sheet, saved by updateFromEditSheet. Both go through
 * changeStore, which applies a change to the list as stored at that moment, and then afterChange,
 * which notifies listeners and reloads. As the list can change underneath the window, a job is
 * found again by its properties with indexOfJob, not by row. Three flags mark unsaved schedule,
 * e-mail and cut-off edits; a reload leaves the panel alone while one is set. filling_ and
 * askingToSave_ mute the window's own row changes.
 */
#include "monitor/scheduler/NuberoSchedulerController.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "foundation/utility/HVUtility.h"
#include "monitor/scheduler/ScheduleItemTexts.h"
#include "monitor/scheduler/ScheduleNextRun.h"
#include "platform/NotificationCenter.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/ScheduleSettingsFile.h"

namespace monitor {

namespace text = platform::text;
using platform::Date;
using platform::Value;
namespace nr = monitor::nextrun;
namespace st = monitor::scheduletext;

namespace {

constexpr const char* kModifyRunning =
    "Scheduled job is in progress. Modifying the Scheduler parameters will interrupt the job and it will restart "
    "only at the modified time.\n\nWould you like to proceed?";
constexpr const char* kStopAndDelete = "Scheduled job is in progress. Would you like to stop it and delete the job?";
constexpr const char* kBadTime = "Enter a valid start time (HH:MM or HH:MM:SS).";
constexpr const char* kBadEmail = "Please enter valid email address";
constexpr const char* kSaveChanges = "Do you want to save the changes?";
// changeStore chooses between this text and the next: this one when the file exists but cannot be
// read, the next when the store is fine or absent and only the write did not happen.
constexpr const char* kUnreadableStore =
    "The scheduled jobs could not be read, so the change was not saved. The schedule file was left as it is; "
    "please try again later.";
constexpr const char* kStoreNotWritten =
    "The schedule file could not be written, so the change was not saved. Your changes are still shown; "
    "please try again later.";
constexpr const char* kFilesNotWritten =
    "The notification or cut-off settings of the scheduled job could not be written, so the change was not saved. "
    "Your changes are still shown; please try again later.";
constexpr const char* kSheetSettingsNotWritten =
    "The scheduled job was saved, but its notification, missed-job or cut-off settings could not be written. "
    "Please open the job and update it again.";
// text::format puts the chosen time in place of %@.
constexpr const char* kCutoffQuestion =
    "You have set '%@' as the cut-off time for the scheduled backup operation. This may terminate the scheduled job "
    "before it completes.\n\n";
constexpr const char* kAccountHasJobs =
    "Your account already has a scheduled job on this computer: it is shown here. Change it and save it.";
constexpr const char* kJobGone =
    "The scheduled job was changed or removed meanwhile, so the change was not saved. The list shows the jobs as "
    "they are now.";

std::string storePathFor(const std::string& home) {
  return text::standardizePath(text::format(HVLocalizedString("SchedulerSettingsFile"), {home}));
}

// "9:05", "09:05:30"; none for anything else.
std::optional<nr::TimeOfDay> parseTime(const std::string& s) {
  // Hour and minute start out of range, and the seconds start at 0 because they may be left out:
  // "9:05" reads two numbers and becomes 9:05:00.
  int h = -1, m = -1, sec = 0;
  char tail = 0;
  // The fourth conversion is there to catch a character after the seconds: "09:05:30x" gives 4 and
  // is refused. The width of two refuses "123:05", where a digit stands in the place of the colon.
  const int n = std::sscanf(s.c_str(), "%2d:%2d:%2d%c", &h, &m, &sec, &tail);
  if (n != 2 && n != 3) return std::nullopt;
  // A separator with no number after it does not show in n: "9:05:" reads two numbers but has two
  // colons, so it is refused here.
  const std::size_t colons = static_cast<std::size_t>(std::count(s.begin(), s.end(), ':'));
  if (colons != static_cast<std::size_t>(n - 1)) return std::nullopt;
  // %2d also takes a sign, so a value such as -5 gets this far and the lower bounds are needed
  // too.
  if (h < 0 || h > 23 || m < 0 || m > 59 || sec < 0 || sec > 59) return std::nullopt;
  return nr::TimeOfDay{h, m, sec};
}

// Gives the two-digit form with seconds, such as 09:05:00, which parseTime reads back to the same
// time.
QString timeText(Date d) {
  const nr::TimeOfDay t = nr::timeOfDay(d);
  return QString::asprintf("%02d:%02d:%02d", t.hour, t.minute, t.second);
}

using platform::calendar::monthDayAt;

// 0 Sunday .. 6 Saturday, local time.
std::int64_t weekDayOf(Date d) { return platform::calendar::weekDay(d); }

}  // namespace

// store_ and files_ are built from context_ and not from the parameter, which has been moved from
// by then. Members are initialised in the order the class declares them, so context_ has to be
// declared before both.
NuberoSchedulerController::NuberoSchedulerController(Context context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)), store_(storePathFor(context_.home)), files_(context_.home) {
  setWindowTitle(tr("Manage Schedules"));
  table_ = new QTableWidget(0, 6, this);
  table_->setObjectName("schedulerSummaryTV");
  table_->setHorizontalHeaderLabels({tr("Account"), tr("Type"), tr("Frequency"), tr("Next run"), tr("Status"), tr("Last run")});
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->verticalHeader()->hide();
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setMinimumWidth(640);
  panel_ = new ScheduleSettingsPanel(this);
  sheet_ = new ScheduleEditSheet(this);

  runNow_ = new QPushButton(tr("Immediate"), this);
  edit_ = new QPushButton(tr("Edit"), this);
  refresh_ = new QPushButton(tr("Refresh"), this);
  stop_ = new QPushButton(tr("Stop Transfer"), this);
  delete_ = new QPushButton(tr("Delete"), this);
  auto* buttons = new QHBoxLayout;
  for (QPushButton* b : {edit_, runNow_, refresh_, stop_, delete_}) buttons->addWidget(b);
  buttons->addStretch();
  auto* left = new QVBoxLayout;
  left->addLayout(buttons);
  left->addWidget(table_);
  auto* all = new QHBoxLayout(this);
  all->addLayout(left, 3);
  all->addWidget(panel_, 2);

  // The button does the same as ticking the panel's own box for an immediate start.
  connect(runNow_, &QPushButton::clicked, this, [this] { ImmidiatelyRunSchedule(true); });
  connect(edit_, &QPushButton::clicked, this, &NuberoSchedulerController::editSchedule);
  connect(refresh_, &QPushButton::clicked, this, &NuberoSchedulerController::ReloadSchedules);
  connect(stop_, &QPushButton::clicked, this, &NuberoSchedulerController::stopRunningSchedule);
  connect(delete_, &QPushButton::clicked, this, &NuberoSchedulerController::deleteSchedule);
  connect(panel_->SaveSettingsButton, &QPushButton::clicked, this, [this] { saveChanges(); });
  connect(sheet_->updateButton, &QPushButton::clicked, this, [this] { updateFromEditSheet(); });
  // clicked comes from the user and not from setChecked, so filling the sheet in editSchedule does
  // not set this off.
  connect(sheet_->enableCutoffBox, &QCheckBox::clicked, this, [this](bool on) {
    if (on) enableCuttoffTime();
  });
  connect(table_, &QTableWidget::itemSelectionChanged, this, [this] {
    // fillTable and selectJobQuietly change the selection themselves, and so does the save started
    // by askToSaveChanges. None of these is the user's choice, and reacting to them would ask
    // again or refill the panel in the middle of a save.
    if (filling_ || askingToSave_) return;
    // The same job selected again (a reload, a click on its own row) keeps the panel's edits.
    const std::optional<NuberoScheduleItem> chosen = selectedJob();
    // With a row chosen and a job shown, the two are compared by indexOfJob on a list of one. With
    // neither, the panel for no job counts as unchanged; with just one of them it is a change.
    const bool sameJob = chosen && panelJob_ ? indexOfJob({*panelJob_}, *chosen).has_value() : !chosen && !panelJob_;
    if (sameJob && hasUnsavedEdits()) return;
    if (!askToSaveChanges()) return;  // refused: the panel stays on its job with its edits
    isScheduleChanged = isEmailChanged = isCutoffChanged = false;
    updateUIForSelectedItem();
  });

  // The schedule's own controls save the job at once; the notification and cut-off controls mark
  // what "Save Changes" has to write.
  connect(panel_->dailyScheduleJobButton, &QCheckBox::clicked, this, [this] { setDailyJob(); });
  connect(panel_->mDayMatrix, &WeekDayPicker::stateDidChange, this, [this] { getSelectedDays(); });
  connect(panel_->startImmediateJobButton, &QCheckBox::clicked, this, [this](bool on) { ImmidiatelyRunSchedule(on); });
  connect(panel_->scheduleTimeField, &QLineEdit::textEdited, this, [this] { markScheduleChanged(); });
  // editingFinished also comes when the field loses focus, so the modified flag separates typed
  // text from text the code has set. It is cleared before the save, because an alert opened there
  // takes the focus and would start a second save.
  connect(panel_->scheduleTimeField, &QLineEdit::editingFinished, this, [this] {
    if (!panel_->scheduleTimeField->isModified()) return;
    panel_->scheduleTimeField->setModified(false);
    editScheduleTime();
  });
  connect(panel_->enableCutoffForScheduleJobPreferenceButton, &QCheckBox::clicked, this, [this] {
    isCutoffChanged = true;
  });
  connect(panel_->cutoffTime, &QTimeEdit::userTimeChanged, this, [this] { isCutoffChanged = true; });
  auto emailEdited = [this] { isEmailChanged = true; };
  // The address field and the two choices are of use only while the notification is on, so they
  // follow the box.
  connect(panel_->enableEmailIDNotificationForScheduleJobPreferenceButton, &QCheckBox::clicked, this, [this](bool on) {
    isEmailChanged = true;
    panel_->mUserEmailField->setEnabled(on);
    panel_->notifyAlways->setEnabled(on);
    panel_->notifyOnFailure->setEnabled(on);
  });
  connect(panel_->mUserEmailField, &QLineEdit::textEdited, this, emailEdited);
  connect(panel_->notifyAlways, &QRadioButton::clicked, this, emailEdited);
  connect(panel_->notifyOnFailure, &QRadioButton::clicked, this, emailEdited);
  connect(panel_->desktopNotificationButton, &QCheckBox::clicked, this, [this] { markScheduleChanged(); });
  connect(panel_->shouldStartMissedScheduleBackupButton, &QCheckBox::clicked, this, [this] { markScheduleChanged(); });

  // Only set up here: showSchedulerMainWindow starts the timer and closeEvent stops it, so a
  // closed window does not poll the store.
  refreshTimer_.setInterval(kRefreshSeconds * 1000);
  connect(&refreshTimer_, &QTimer::timeout, this, [this] {
    // While the sheet is open the list stays as it is; updateFromEditSheet reloads it when it
    // closes the sheet.
    if (!sheet_->isVisible()) ReloadSchedules();
  });
  ReloadSchedules();
}

NuberoSchedulerController::~NuberoSchedulerController() = default;

// Takes the context's clock when there is one and drops the fraction of a second: 1000.9 becomes
// 1000. Times derived from it are therefore whole seconds, like the ones the fields can show.
Date NuberoSchedulerController::now() const {
  const Date d = context_.now ? context_.now() : Date::now();
  return Date{static_cast<double>(static_cast<long long>(d.secondsSince1970))};
}

void NuberoSchedulerController::showSchedulerMainWindow() {
  if (!isVisible()) isScheduleChanged = isCutoffChanged = false;
  // Reloads before showing, so the window appears with the current jobs and not with those of its
  // last visit.
  ReloadSchedules();
  show();
  raise();
  activateWindow();
  refreshTimer_.start();
}

// Finds a stored job that matches `job` in user, types, destination, reference file and frequency,
// and takes the one nearest in time when several do. With stored times 100 and 500 and a wanted
// time of 130 the gaps are 30 and 370, so the first is chosen. Status, days and notification
// choices are not compared. Frequency is, so after an edit that changes it the job can be found
// only by its new version.
std::optional<std::size_t> NuberoSchedulerController::indexOfJob(const std::vector<NuberoScheduleItem>& items,
                                                                 const NuberoScheduleItem& job) {
  std::optional<std::size_t> best;
  double bestGap = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const NuberoScheduleItem& q = items[i];
    if (q.username != job.username || q.scheduleType != job.scheduleType || q.backupType != job.backupType ||
        q.destination != job.destination || q.processReferenceFile != job.processReferenceFile ||
        q.frequency != job.frequency)
      continue;
    // The daemon may have advanced the time since: the nearest one is the job.
    const double gap = std::abs(q.scheduleTime.secondsSince1970 - job.scheduleTime.secondsSince1970);
    // The strict comparison keeps the earlier entry when two are equally near.
    if (!best || gap < bestGap) {
      best = i;
      bestGap = gap;
    }
  }
  return best;
}

// Reads the store again, refills the table and selects the same job in its new place. Unsaved
// edits survive: the panel is refilled only while no edit mark is set.
void NuberoSchedulerController::ReloadSchedules() {
  // After a save the row to show is the job as it was stored (its frequency may have changed).
  const std::optional<NuberoScheduleItem> selected = reselect_ ? reselect_ : selectedJob();
  // Used for one reload only, or later reloads would keep jumping back to the job last saved.
  reselect_.reset();
  // A store that cannot be read shows as an empty list; changeStore makes its own check before it
  // writes, so this empty list is not saved over it.
  configuredSchedules_ = store_.read().value_or(SchedulesArchive::Items{});
  fillTable();
  if (selected) {
    // This selection is meant to reach the handler in the constructor. For the same job with
    // unsaved edits it returns there at once; otherwise it refills the panel.
    if (std::optional<std::size_t> i = indexOfJob(configuredSchedules_, *selected)) selectRow(static_cast<int>(*i));
  }
  // Needed when no row could be selected again: fillTable cleared the selection silently, so the
  // handler did not run and the panel would still show a job that is gone.
  if (!isScheduleChanged && !isEmailChanged && !isCutoffChanged) updateUIForSelectedItem();
}

// Rebuilds all rows from configuredSchedules_, row r showing entry r, which is what lets
// selectedJob turn a row into a job. filling_ is up throughout, so clearing the selection is not
// taken for a choice.
void NuberoSchedulerController::fillTable() {
  filling_ = true;
  table_->clearSelection();
  table_->setRowCount(static_cast<int>(configuredSchedules_.size()));
  std::map<std::string, std::string> lastRuns;  // by account
  for (int r = 0; r < table_->rowCount(); ++r) {
    const NuberoScheduleItem& job = configuredSchedules_[static_cast<std::size_t>(r)];
    const std::string type = job.scheduleType == 1 ? st::scheduleTypeString(job) : st::backupTypeString(job);
    std::string last;
    // Only online backups have a last run to show; for other jobs the cell stays empty.
    if (job.scheduleType == NuberoScheduleItem::kBackupJob && job.backupType == NuberoScheduleItem::kOnlineBackup) {
      const std::string account = accountFor(job);
      // The record is read once per account in each refill, so five jobs of one account cost one
      // file read. An account without a record is remembered as well, as an empty text.
      auto found = lastRuns.find(account);
      if (found == lastRuns.end()) found = lastRuns.emplace(account, lastRunText(account)).first;
      last = found->second;
    }
    const std::string cells[6] = {st::accountOf(job), type, st::frequencyString(job), st::scheduleTimeString(job),
                                  st::statusString(job), last};
    // The table owns the items it is given and deletes the one it replaces, so refilling does not
    // pile them up.
    for (int c = 0; c < 6; ++c) table_->setItem(r, c, new QTableWidgetItem(QString::fromStdString(cells[c])));
  }
  // Every column, "Last run" included, stays readable.
  table_->resizeColumnsToContents();
  filling_ = false;
}

std::string NuberoSchedulerController::lastRunText(const std::string& account) {
  // The daemon's record of the account's last scheduled online backup.
  if (!text::isSafePathComponent(account)) return "";
  // The account name becomes part of this path, which is why a name that fails the check above
  // gives an empty text before any file is opened.
  const std::optional<Value> record = platform::plist::readFile(
      text::standardizePath(text::format(HVLocalizedString("BackupFailCountFilePath"), {account})));
  if (!record || !record->isDictionary()) return "";
  const std::optional<Date> success = (*record)["BackupSuccessTime"].asDate();
  const std::optional<Date> failure = (*record)["BackupFailTime"].asDate();
  if (!success && !failure) return "";
  // The later of the two times wins: success at 100 and failure at 200 shows the failure. With one
  // time missing the other is shown, and at equal times it counts as a success.
  const bool failed = failure && (!success || *success < *failure);
  const std::string when = platform::formatDate(failed ? *failure : *success, "MM/dd/yyyy HH:mm");
  return failed ? when + " (failed)" : when;
}

bool NuberoSchedulerController::hasUnsavedEdits() const { return isScheduleChanged || isEmailChanged || isCutoffChanged; }

// Selects the row of `job`, or none when there is no job or it has left the list, without the
// selection handler seeing it. It leaves filling_ false, so it must not be called while the table
// is being filled.
void NuberoSchedulerController::selectJobQuietly(const std::optional<NuberoScheduleItem>& job) {
  filling_ = true;
  const std::optional<std::size_t> i = job ? indexOfJob(configuredSchedules_, *job) : std::nullopt;
  if (i) {
    table_->selectRow(static_cast<int>(*i));
  } else {
    table_->clearSelection();
  }
  filling_ = false;
}

// Offers to save before the panel leaves its job; true means the caller may go on. Declining also
// gives true and leaves the marks set, so the callers clear them themselves. False means that the
// save was refused or failed.
bool NuberoSchedulerController::askToSaveChanges() {
  if (!hasUnsavedEdits() || !context_.ask) return true;
  // Remembered first, because the save needs the old row selected and its reload can move the
  // rows. If job A was edited and B clicked, the order is: select A, save, select B.
  const std::optional<NuberoScheduleItem> wanted = selectedJob();
  askingToSave_ = true;
  bool moveOn = true;
  if (context_.ask(kSaveChanges)) {
    // The edits belong to the job the panel shows, not to the row just chosen.
    selectJobQuietly(panelJob_);
    moveOn = saveChanges();
    // After a failed save the selection stays on the job the panel still shows, so row and edits
    // match.
    if (moveOn) selectJobQuietly(wanted);
  }
  askingToSave_ = false;
  return moveOn;
}

void NuberoSchedulerController::closeEvent(QCloseEvent* event) {
  // A save that failed keeps the window open with the edits the alert says are still shown.
  if (!askToSaveChanges()) {
    event->ignore();
    return;
  }
  // By now the edits are saved or given up. With the marks cleared, the reload at the next opening
  // can fill the panel again.
  isScheduleChanged = isEmailChanged = isCutoffChanged = false;
  refreshTimer_.stop();
  QWidget::closeEvent(event);
}

void NuberoSchedulerController::selectRow(int row) {
  if (row < 0 || row >= table_->rowCount()) return;
  table_->selectRow(row);
}

int NuberoSchedulerController::selectedRow() const {
  const QList<QTableWidgetItem*> items = table_->selectedItems();
  return items.isEmpty() ? -1 : items.front()->row();
}

// No selection, or a row beyond the list, gives none. The job is returned as a copy, so callers
// can keep it across a reload that replaces configuredSchedules_.
std::optional<NuberoScheduleItem> NuberoSchedulerController::selectedJob() const {
  const int row = selectedRow();
  if (row < 0 || row >= static_cast<int>(configuredSchedules_.size())) return std::nullopt;
  return configuredSchedules_[static_cast<std::size_t>(row)];
}

// The account whose settings files belong to the job. A name of "None" counts as no name, and then
// the account is taken from the job by accountOf.
std::string NuberoSchedulerController::accountFor(const NuberoScheduleItem& job) const {
  if (!job.nuberoUserName.empty() && job.nuberoUserName != "None") return job.nuberoUserName;
  return st::accountOf(job);
}

// Puts the panel into a neutral state before it is filled. Everything that a previous job's locks
// had disabled is enabled again, and the lock labels are hidden, so nothing of one job's
// restrictions carries over to the next.
void NuberoSchedulerController::resetSchedulerUI() {
  ScheduleSettingsPanel& p = *panel_;
  for (QCheckBox* b : {p.enableEmailIDNotificationForScheduleJobPreferenceButton, p.enableCutoffForScheduleJobPreferenceButton,
                       p.startImmediateJobButton, p.desktopNotificationButton, p.shouldStartMissedScheduleBackupButton,
                       p.dailyScheduleJobButton})
    b->setChecked(false);
  p.scheduleTimeField->setText(timeText(now()));
  p.mUserEmailField->clear();
  p.mUserEmailField->setEnabled(false);
  p.notifyAlways->setEnabled(false);
  p.notifyOnFailure->setEnabled(false);
  p.mDayMatrix->setDayState(WeekDayPicker::kNone);
  for (QWidget* w : std::initializer_list<QWidget*>{p.dailyScheduleJobButton, p.mDayMatrix, p.scheduleTimeField,
                                                    p.enableEmailIDNotificationForScheduleJobPreferenceButton,
                                                    p.startImmediateJobButton, p.enableCutoffForScheduleJobPreferenceButton,
                                                    p.cutoffTime, p.desktopNotificationButton,
                                                    p.shouldStartMissedScheduleBackupButton})
    w->setEnabled(true);
  for (QLabel* l : {p.timeLock, p.frequencyLock, p.cutoffLock, p.emailLock}) l->hide();
}

// Resets the panel, then fills it from the selected job, or from the signed-in account's own
// settings when no row is chosen. The edit marks are cleared at the end, so callers must have
// saved or given up the edits before.
void NuberoSchedulerController::updateUIForSelectedItem() {
  resetSchedulerUI();
  const std::optional<NuberoScheduleItem> job = selectedJob();
  // Records whose edits the panel will hold from now on. The selection handler and
  // askToSaveChanges go by this and not by the selected row, which has already moved when they
  // run.
  panelJob_ = job;
  if (!job) {
    // The signed-in account's own e-mail settings (the keys of an online backup).
    const NuberoScheduleItem mine = newJobFromLogin();
    const std::string account = accountFor(mine);
    ScheduleSettingsPanel& p = *panel_;
    if (const std::optional<EmailSettings> e = files_.readEmail(account, mine)) {
      // The address field and both choices take their enabled state from the stored setting, as
      // they do when the user clicks the box. A notifyMe of 1 selects notifyOnFailure, any other
      // value notifyAlways.
      p.enableEmailIDNotificationForScheduleJobPreferenceButton->setChecked(e->enabled);
      p.mUserEmailField->setText(QString::fromStdString(e->addresses));
      (e->notifyMe == 1 ? p.notifyOnFailure : p.notifyAlways)->setChecked(true);
      p.mUserEmailField->setEnabled(e->enabled);
      p.notifyAlways->setEnabled(e->enabled);
      p.notifyOnFailure->setEnabled(e->enabled);
      setNotifyMeToolTip(account);
    }
    NuberoScheduleItem none;
    const CutoffSettings c = files_.readCutoff(newJobFromLogin().nuberoUserName, none, now());
    panel_->enableCutoffForScheduleJobPreferenceButton->setChecked(c.enabled);
    panel_->cutoffTime->setTime(QTime(nr::timeOfDay(c.time).hour, nr::timeOfDay(c.time).minute, nr::timeOfDay(c.time).second));
    panel_->startImmediateJobButton->setText(tr("Start the Backup immediately"));
    panel_->setHelpTooltips(false);
    panel_->mStartTimeLabel->setText(tr("Backup start time:"));
  } else {
    setUIForSelectedItem(*job);
  }
  // Filling the panel is no edit of the user's (a time set in a field reports a change).
  isScheduleChanged = isEmailChanged = isCutoffChanged = false;
}

// Fills the panel for one job. It relies on resetSchedulerUI having run just before, and it leaves
// the locks to the end, because several controls are enabled or disabled along the way.
void NuberoSchedulerController::setUIForSelectedItem(const NuberoScheduleItem& job) {
  ScheduleSettingsPanel& p = *panel_;
  const bool restore = job.scheduleType == NuberoScheduleItem::kRestoreJob;
  const bool locked = locksApply();
  // Hourly jobs run on every day too, so both kinds show all seven days.
  if (job.frequency == NuberoScheduleItem::kDaily || job.frequency == NuberoScheduleItem::kHourly) {
    p.mDayMatrix->setDayState(WeekDayPicker::kAll);
    p.setDailyJobTitle(7);
  } else {
    // Cleared first, so a job that has no day list, such as an immediate or monthly one, shows no
    // days.
    p.mDayMatrix->setDayState(WeekDayPicker::kNone);
    std::vector<int> days;
    if (job.frequency == NuberoScheduleItem::kSelectedDays)
      for (std::int64_t d : job.selectedDaysForSchedule) days.push_back(static_cast<int>(d));
    // Days count from 0 for Sunday, so 1 to 5 are Monday to Friday.
    if (job.frequency == NuberoScheduleItem::kWeekDays) days = {1, 2, 3, 4, 5};
    p.mDayMatrix->setSelectedDays(days);
    p.setDailyJobTitle(static_cast<int>(p.mDayMatrix->selectedDays().size()), locked);
  }
  // An immediate job starts now: its start time is not the user's to set.
  if (!locked) p.scheduleTimeField->setEnabled(job.frequency != NuberoScheduleItem::kImmediate);
  p.scheduleTimeField->setText(timeText(job.scheduleTime));
  p.startImmediateJobButton->setText(restore ? tr("Start the restore immediately") : tr("Start the backup immediately"));
  p.mStartTimeLabel->setText(restore ? tr("Restore start time:") : tr("Backup start time:"));
  p.startImmediateJobButton->setChecked(job.frequency == NuberoScheduleItem::kImmediate);
  p.desktopNotificationButton->setChecked(job.notifyOnFailure);
  p.shouldStartMissedScheduleBackupButton->setChecked(job.shouldStartMissedScheduleBackup);
  const std::string account = accountFor(job);
  // A restore job has no cut-off, so the controls are hidden and its settings are not read.
  p.enableCutoffForScheduleJobPreferenceButton->setVisible(!restore);
  p.cutoffTime->setVisible(!restore);
  p.setHelpTooltips(restore);
  if (!restore) {
    const CutoffSettings c = files_.readCutoff(account, job, now());
    const nr::TimeOfDay t = nr::timeOfDay(c.time);
    p.enableCutoffForScheduleJobPreferenceButton->setChecked(c.enabled);
    p.cutoffTime->setTime(QTime(t.hour, t.minute, t.second));
  }
  // A job of another local user of the same account shows no e-mail settings.
  const bool own = job.username.find(": " + context_.profile) != std::string::npos;
  // Tells whose job it is by the form jobFromLogin gives the user name: account, colon, space,
  // profile.
  if (own) {
    // The settings file goes before the job's own fields, which are used only when there is no
    // file to read.
    if (std::optional<EmailSettings> e = files_.readEmail(account, job)) {
      p.enableEmailIDNotificationForScheduleJobPreferenceButton->setChecked(e->enabled);
      p.mUserEmailField->setText(QString::fromStdString(e->addresses));
      (e->notifyMe == 1 ? p.notifyOnFailure : p.notifyAlways)->setChecked(true);
    } else {
      p.enableEmailIDNotificationForScheduleJobPreferenceButton->setChecked(job.sendEmailNotification);
      p.mUserEmailField->setText(QString::fromStdString(job.emailids));
    }
    // Read back from the box, so the dependent controls are right whichever of the two sources
    // filled it.
    const bool on = p.enableEmailIDNotificationForScheduleJobPreferenceButton->isChecked();
    p.mUserEmailField->setEnabled(on);
    p.notifyAlways->setEnabled(on);
    p.notifyOnFailure->setEnabled(on);
    setNotifyMeToolTip(account);
  } else {
    p.enableEmailIDNotificationForScheduleJobPreferenceButton->setEnabled(false);
    p.mUserEmailField->setEnabled(false);
  }
  // Has to come last: it reads the e-mail box set above, and its disabling must win over the
  // enabling done here.
  lockSchedulerDetails();
}

// Reads the locks of the selected job at each call, so a change made by the administrator counts
// without a reload.
bool NuberoSchedulerController::locksApply() const {
  const std::optional<NuberoScheduleItem> job = selectedJob();
  return job && ScheduleAccountFiles::readLocks(accountFor(*job), *job).present;
}

// Applies the administrator's locks to the selected job's controls and shows a label at each
// locked group. True when locks exist for the job, even if none of them is switched on.
bool NuberoSchedulerController::lockSchedulerDetails() {
  ScheduleSettingsPanel& p = *panel_;
  const std::optional<NuberoScheduleItem> job = selectedJob();
  if (!job) return false;
  const AdminLocks locks = ScheduleAccountFiles::readLocks(accountFor(*job), *job);
  if (!locks.present) {
    for (QLabel* l : {p.timeLock, p.frequencyLock, p.cutoffLock, p.emailLock}) l->hide();
    return false;
  }
  p.scheduleTimeField->setEnabled(!locks.time);
  p.dailyScheduleJobButton->setEnabled(!locks.frequency);
  p.mDayMatrix->setEnabled(!locks.frequency);
  p.startImmediateJobButton->setEnabled(!locks.frequency);
  p.enableCutoffForScheduleJobPreferenceButton->setEnabled(!locks.cutoff);
  p.cutoffTime->setEnabled(!locks.cutoff);
  // The address and the two choices need both conditions, unlocked and switched on. Going by the
  // lock alone would enable them beside an empty box.
  const bool emailOn = p.enableEmailIDNotificationForScheduleJobPreferenceButton->isChecked();
  p.enableEmailIDNotificationForScheduleJobPreferenceButton->setEnabled(!locks.email);
  for (QWidget* w : std::initializer_list<QWidget*>{p.mUserEmailField, p.notifyAlways, p.notifyOnFailure})
    w->setEnabled(!locks.email && emailOn);
  p.desktopNotificationButton->setEnabled(!locks.desktopNotice);
  p.shouldStartMissedScheduleBackupButton->setEnabled(!locks.missedJob);
  p.timeLock->setVisible(locks.time);
  p.frequencyLock->setVisible(locks.frequency);
  p.cutoffLock->setVisible(locks.cutoff);
  p.emailLock->setVisible(locks.email);
  return true;
}

void NuberoSchedulerController::markScheduleChanged() { isScheduleChanged = true; }

// The start time from the panel, or none after an alert; callers just stop and do not alert again.
std::optional<nr::TimeOfDay> NuberoSchedulerController::panelTime() {
  const std::optional<nr::TimeOfDay> t = parseTime(panel_->scheduleTimeField->text().trimmed().toStdString());
  if (!t && context_.alert) context_.alert(kBadTime);
  return t;
}

// Applies `change` to the list as the store holds it now and reports one of three results: saved;
// declined, when `change` returned false; or failed, when an alert has already been raised.
// Callers search for their job inside `change`, since the rows in the window may be out of date.
NuberoSchedulerController::StoreChange NuberoSchedulerController::changeStore(
    const std::function<bool(SchedulesArchive::Items&)>& change) {
  bool applied = false;
  // edit's own result does not tell a declined change from a written one, so the answer of
  // `change` is kept beside it.
  const auto tracked = [&](SchedulesArchive::Items& items) { return applied = change(items); };
  if (store_.edit(tracked)) return applied ? StoreChange::kSaved : StoreChange::kDeclined;
  if (store_.read()) {
    // The lock was not had, or the file not written: the user's change is not in the store.
    if (context_.alert) context_.alert(kStoreNotWritten);
    return StoreChange::kFailed;
  }
  // Only a store that does not exist yet may be started afresh by a first job. One that exists
  // but cannot be read (damaged, too large, a link) holds jobs this window cannot see: it stays
  // as it is for the daemon, and nothing is saved.
  struct stat st {};
  // lstat does not follow links, so a link that leads nowhere still counts as an existing store.
  // errno means something only after lstat has failed, hence the order of the tests. Any error
  // other than "does not exist" also keeps the file from being replaced.
  if (store_.path().empty() || ::lstat(store_.path().c_str(), &st) == 0 || errno != ENOENT) {
    if (context_.alert) context_.alert(kUnreadableStore);
    return StoreChange::kFailed;
  }
  SchedulesArchive::Items items;
  // The list is empty here, so a change that looks for an existing job declines and only one that
  // adds a job leads to a new file.
  if (!change(items)) return StoreChange::kDeclined;
  if (store_.write(items)) return StoreChange::kSaved;
  if (context_.alert) context_.alert(kStoreNotWritten);
  return StoreChange::kFailed;
}

// Runs after every change that went through: sends word to the listeners and then reloads. A save
// from the panel clears its edit marks before calling this, since the reload would otherwise leave
// the panel unfilled.
void NuberoSchedulerController::afterChange() {
  panel_->noteText->hide();
  if (context_.sendData) {
    // One message for each backup type.
    for (const char* type : {"online", "local"})
      context_.sendData(Value::dictionary({{"type", "RemoteManage"},
                                           {"data", Value::dictionary({{"Profile", context_.profile},
                                                                       {"ChannelType", "Scheduler"},
                                                                       {"BackupType", type}})}}),
                        0);
  }
  // For the account's desktop application.
  platform::notify::post({HVLocalizedString("updateSchedularUI"), Value(), Value()});
  emit updateSchedularUI();
  ReloadSchedules();
}

void NuberoSchedulerController::writeSchedulerState(const std::string& value) {
  // Mode 0600 lets only the file's owner read or write the state.
  SettingsFileWriter::writeBytes(text::standardizePath(HVLocalizedString("AccountSchedulerStatePath")), value, 0600);
}

NuberoScheduleItem NuberoSchedulerController::newJobFromLogin() const {
  return jobFromLogin(context_.lastLoginDetails ? context_.lastLoginDetails() : Value::dictionary(), context_.profile,
                      context_.home);
}

// Builds an online backup job for the account in the login details. It sets no frequency, time or
// status; savePanel and backupNowJob fill those in.
NuberoScheduleItem NuberoSchedulerController::jobFromLogin(const Value& login, const std::string& profile,
                                                           const std::string& home) {
  NuberoScheduleItem job;
  job.scheduleType = NuberoScheduleItem::kBackupJob;
  job.backupType = NuberoScheduleItem::kOnlineBackup;
  job.displayDesktopNotification = true;
  job.nuberoUserName = login["NuberoUsername"].toString();
  // This form is relied on elsewhere: setUIForSelectedItem looks for the profile after the colon,
  // and savePanel compares whole user names to find an account's existing job.
  job.username = job.nuberoUserName + ": " + profile;
  job.profileName = profile;
  job.userAtServer = login["UserAtServer"].toString();
  job.serverName = login["serverName"].toString();
  job.password = login["EPassword"].toString();  // scrambled, as the login details hold it
  job.quotaServerName = login["quotaServername"].toString();
  job.setSSL("YES");
  // The name becomes part of a path. If it fails the check, processReferenceFile stays empty,
  // which backupNowJob takes as having nothing to back up.
  if (text::isSafePathComponent(job.nuberoUserName))
    job.processReferenceFile =
        text::standardizePath(text::format(HVLocalizedString("BackupsetPath"), {home, job.nuberoUserName}));
  return job;
}

// The destination folder configured for the account. None means that nothing applies, and callers
// then leave the job's destination as it is.
std::optional<std::string> NuberoSchedulerController::destinationFor(const std::string& account) {
  const std::optional<Value> state =
      platform::plist::readFile(text::standardizePath(HVLocalizedString("MultiplePCStateFilePath")));
  if (!state || !state->isDictionary() || !(*state)[account].isDictionary()) return std::nullopt;
  const Value& entry = (*state)[account];
  const std::string enabled = entry["EnableMultipleMacBackupKey"].toString();
  const std::string folder = entry["MultipleMacFolderName"].toString();
  // "1" with a folder name gives that folder. "1" without a name, and "2" in either case, give the
  // fixed name below. Any other value gives none.
  if (enabled == "1" && !folder.empty()) return folder;
  if (enabled == "1" || enabled == "2") return std::string("MyNubero");
  return std::nullopt;
}

// Makes an immediate backup job for the account without storing it; none when there are no login
// details or nothing to back up. It takes everything it needs as arguments, `stored` being the
// jobs to copy notification choices from.
std::optional<NuberoScheduleItem> NuberoSchedulerController::backupNowJob(const Value& login, const std::string& profile,
                                                                         const std::string& home,
                                                                         const std::vector<NuberoScheduleItem>& stored,
                                                                         Date now) {
  if (!login.isDictionary()) return std::nullopt;
  NuberoScheduleItem job = jobFromLogin(login, profile, home);
  job.frequency = NuberoScheduleItem::kImmediate;
  job.status = NuberoScheduleItem::kWaiting;
  // Due 45 seconds from now: at 12:00:00 the job is set for 12:00:45.
  job.scheduleTime = Date{now.secondsSince1970 + 45};
  if (std::optional<std::string> destination = destinationFor(job.nuberoUserName)) job.destination = *destination;
  // The account's other job gives the notification choices.
  for (const NuberoScheduleItem& other : stored) {
    if (other.nuberoUserName != job.nuberoUserName) continue;
    job.sendEmailNotification = other.sendEmailNotification;
    job.emailids = other.emailids;
    job.notifyOnFailure = other.notifyOnFailure;
    job.sendLogExtract = other.sendLogExtract;
    // The first stored job of the account decides; later ones are not looked at.
    break;
  }
  // Only an account with a backup set that holds something has anything to back up.
  if (job.processReferenceFile.empty()) return std::nullopt;
  const std::optional<Value> set = platform::plist::readFile(job.processReferenceFile);
  const std::optional<std::uint64_t> size = platform::fileio::fileSize(job.processReferenceFile);
  // The condition groups as (set && set->isArray()) ? ... : .... A backup set that reads as a list
  // must have an entry. Anything else, such as a file that is not a property list, only has to be
  // longer than zero bytes. A missing file fails the second test.
  if (set && set->isArray() ? set->size() == 0 : !(size && *size > 0)) return std::nullopt;
  return job;
}

// Writes only the settings marked as changed, so a cut-off edit leaves the e-mail file alone. It
// leaves the marks as they are; savePanel clears them once the whole save has gone through.
bool NuberoSchedulerController::writePanelFiles(const NuberoScheduleItem& job) {
  ScheduleSettingsPanel& p = *panel_;
  const std::string account = accountFor(job);
  bool ok = true;
  if (isEmailChanged) {
    EmailSettings e;
    e.enabled = p.enableEmailIDNotificationForScheduleJobPreferenceButton->isChecked();
    e.addresses = p.mUserEmailField->text().toStdString();
    e.notifyMe = p.notifyOnFailure->isChecked() ? 1 : 0;
    // The write stands to the left of &&, so it runs whatever ok holds. In the same way a failed
    // e-mail write does not keep the cut-off below from being written, and the result still
    // reports the failure.
    ok = files_.writeEmail(account, job, e) && ok;
  }
  if (isCutoffChanged) {
    const QTime t = p.cutoffTime->time();
    CutoffSettings c{p.enableCutoffForScheduleJobPreferenceButton->isChecked(),
                     nr::atTime(now(), {t.hour(), t.minute(), t.second()})};
    ok = files_.writeCutoff(account, job, c) && ok;
  }
  return ok;
}

bool NuberoSchedulerController::saveChanges() { return savePanel(nullptr); }

// Saves the panel in a fixed order: check the input, ask the user, write the settings files,
// change the store, and only then stop a running job. True means that the panel may move on, which
// includes having nothing to save and the user choosing not to interrupt a job. `runningQuestion`
// replaces the usual question for a job in progress; null selects the usual one.
bool NuberoSchedulerController::savePanel(const char* runningQuestion) {
  ScheduleSettingsPanel& p = *panel_;
  // Everything is checked before any edit mark is cleared, so a refused save loses nothing.
  const std::optional<nr::TimeOfDay> time = panelTime();
  if (!time) return false;
  const bool emailOn = p.enableEmailIDNotificationForScheduleJobPreferenceButton->isChecked();
  // Skipped when only the cut-off was edited, so an old bad address does not block that save.
  if (emailOn && (isEmailChanged || isScheduleChanged)) {
    const EmailCheck check = checkEmailAddresses(p.mUserEmailField->text().toStdString());
    // The normalised list goes back into the field even when it is refused, so the user corrects
    // what was actually checked.
    p.mUserEmailField->setText(QString::fromStdString(check.normalised));
    if (!check.valid) {
      if (context_.alert) context_.alert(kBadEmail);
      return false;
    }
  }
  if (!isScheduleChanged && !isEmailChanged && !isCutoffChanged) {
    ReloadSchedules();
    return true;
  }
  const std::optional<NuberoScheduleItem> selected = selectedJob();
  // With no row chosen the save is for a new job of the signed-in account.
  const NuberoScheduleItem target = selected ? *selected : newJobFromLogin();
  // A cut-off may end the job early: the user confirms it, or it goes back to off at 5 AM.
  if (isCutoffChanged && p.enableCutoffForScheduleJobPreferenceButton->isChecked() &&
      !ScheduleAccountFiles::readLocks(accountFor(target), target).cutoff && context_.ask) {
    const QTime t = p.cutoffTime->time();
    const Date at = nr::atTime(now(), {t.hour(), t.minute(), t.second()});
    const std::string shown = HVUtility::is24HourTimeFormatEnabled() ? platform::formatDate(at, "HH:mm:ss")
                                                                     : platform::formatDate(at, "hh:mm:ss a");
    if (!context_.ask(text::format(kCutoffQuestion, {shown}))) {
      // isCutoffChanged stays set, so the switched-off cut-off is still written below and replaces
      // an earlier one.
      p.enableCutoffForScheduleJobPreferenceButton->setChecked(false);
      p.cutoffTime->setTime(QTime(5, 0));
    }
  }
  // The cut-off is kept only in its file, but the e-mail choices are also part of a stored job. So
  // a cut-off edit, or an e-mail edit with no row chosen, needs just the files, while an e-mail
  // edit on a chosen job has to go on to the store.
  const bool onlyFiles = !isScheduleChanged && !(isEmailChanged && selected);
  if (onlyFiles) {
    if (!writePanelFiles(target)) {
      if (context_.alert) context_.alert(kFilesNotWritten);
      return false;
    }
    isCutoffChanged = isEmailChanged = false;
    afterChange();
    return true;
  }

  // The job as the panel has it.
  const std::vector<int> days = p.mDayMatrix->selectedDays();
  const bool immediate = p.startImmediateJobButton->isChecked();
  // Starts from the target, so whatever the panel does not show, such as server, password and
  // destination, carries over.
  NuberoScheduleItem edited = target;
  edited.selectedDaysForSchedule.assign(days.begin(), days.end());
  // Immediate wins over any days. Seven days make a daily job, which keeps no day list; one to six
  // make a job for selected days.
  edited.frequency = immediate ? NuberoScheduleItem::kImmediate
                               : (days.size() == 7 ? NuberoScheduleItem::kDaily : NuberoScheduleItem::kSelectedDays);
  if (edited.frequency == NuberoScheduleItem::kDaily) edited.selectedDaysForSchedule.clear();
  edited.scheduleTime = nr::atTime(now(), *time);
  // Moves today's start time on to the next run. It works from the job itself, so frequency, days
  // and start time have to be in place before the call.
  edited.scheduleTime = nr::nextTransferDate(edited, now());
  edited.sendEmailNotification = emailOn;
  edited.emailids = p.mUserEmailField->text().toStdString();
  edited.notifyMe = p.notifyOnFailure->isChecked() ? 1 : 0;
  edited.notifyOnFailure = p.desktopNotificationButton->isChecked();
  edited.shouldStartMissedScheduleBackup = p.shouldStartMissedScheduleBackupButton->isChecked();
  // Having no days left is how the panel says delete: clearing the last day, or switching an
  // immediate start off, leads here.
  const bool remove = !immediate && days.empty();

  // The job's state now, not as the window last read it.
  const SchedulesArchive::Items current = store_.read().value_or(SchedulesArchive::Items{});
  const std::optional<std::size_t> at = selected ? indexOfJob(current, *selected) : std::nullopt;
  // A job that is no longer in the store counts as not running; what becomes of the edit is
  // settled in the change below.
  const bool running = at && current[*at].status == NuberoScheduleItem::kInProgress;
  const char* question = runningQuestion ? runningQuestion : remove ? kStopAndDelete : kModifyRunning;
  // With no way to ask, a running job is left alone, as if the user had said no. The panel goes
  // back to the stored job and the result is true, as there are no edits left to keep.
  if (running && !(context_.ask && context_.ask(question))) {
    isScheduleChanged = isEmailChanged = isCutoffChanged = false;
    updateUIForSelectedItem();
    return true;
  }
  // Nothing is stopped, and no edit mark cleared, before everything is written.
  if (!writePanelFiles(target)) {
    if (context_.alert) context_.alert(kFilesNotWritten);
    return false;
  }
  // No row and no days: there is no job to remove, and the settings files have been written
  // already.
  if (!selected && remove) {
    isScheduleChanged = isEmailChanged = isCutoffChanged = false;
    afterChange();
    return true;
  }
  // The change declines in two quite different cases, and this tells the account's existing job
  // apart from a job that has gone.
  bool accountHasJobs = false;
  const StoreChange result = changeStore([&](SchedulesArchive::Items& items) {
    // Searched again and not taken from `at`, because the store may have changed while the
    // question was open.
    const std::optional<std::size_t> i = selected ? indexOfJob(items, *selected) : std::nullopt;
    if (remove) {
      if (!i) return false;
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(*i));
      return true;
    }
    if (!i) {
      if (selected) return false;  // the job is gone meanwhile
      // With no row chosen the account's jobs are shown, never joined by another.
      const auto own = std::find_if(items.begin(), items.end(),
                                    [&](const NuberoScheduleItem& job) { return job.username == edited.username; });
      if (own != items.end()) {
        // Makes the reload after this select the existing job, so the user sees what the note is
        // about.
        reselect_ = *own;
        accountHasJobs = true;
        return false;
      }
      items.push_back(edited);
      reselect_ = edited;
    } else if (running) {
      // Never edited in place: a new, waiting copy replaces the running job.
      NuberoScheduleItem copy = edited;
      // `edited` still carries the running job's status, which would make the new entry look as if
      // it were in progress.
      copy.status = NuberoScheduleItem::kWaiting;
      copy.displayDesktopNotification = true;
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(*i));
      items.push_back(copy);
      reselect_ = copy;
    } else {
      reselect_ = edited;
      NuberoScheduleItem& job = items[*i];
      // `edited` holds the status from the window's last reload. The daemon may have moved on
      // since, so the two values it keeps are taken from the store and put back after the job is
      // overwritten.
      const std::int32_t status = job.status;  // the daemon's word on it
      const bool restart = job.scheduleBackupWillRestart;
      job = edited;
      job.status = status;
      job.scheduleBackupWillRestart = restart;
    }
    nr::checkExistanceOfOnceForSameUser(items, edited);
    return true;
  });
  if (result == StoreChange::kFailed) return false;
  // Cleared only now: after a failure the marks stay, so the edits are still shown and can be
  // saved again.
  isScheduleChanged = isEmailChanged = isCutoffChanged = false;
  if (accountHasJobs) {
    ReloadSchedules();
    // Set after the reload has filled the panel from the existing job; the next afterChange hides
    // it. The result is false because what the user entered was not stored.
    p.noteText->setText(tr(kAccountHasJobs));
    p.noteText->show();
    return false;
  }
  // A declined removal is let through: the job is already gone, which is what the user wanted.
  if (result == StoreChange::kDeclined && !remove) {
    // The job the panel showed is no longer in the store: nothing of the edit was stored.
    if (context_.alert) context_.alert(kJobGone);
    ReloadSchedules();
    return false;
  }
  // Only now is the running job stopped, with the replacement or removal already in the store. The
  // state file is written before the stop is requested.
  if (running) {
    writeSchedulerState("3");
    if (context_.requestStop) context_.requestStop();
  }
  afterChange();
  return true;
}

// Only a readable record that names the plan gives true. A missing file or an unusable account
// name does not hold a backup back.
bool NuberoSchedulerController::planAllowsOnlyMobiles(const std::string& account) const {
  if (!text::isSafePathComponent(account)) return false;
  const std::optional<Value> info =
      platform::plist::readFile(text::standardizePath(text::format(HVLocalizedString("UserInfoPath"), {account})));
  return info && (*info)["plan_type"].toString() == "MobileOnly";
}

// Explains notifyOnFailure with the percentage set for the account. An empty tip is set when there
// is none or the notification is off, which clears the tip of the job shown before. It reads the
// e-mail box, so the box has to be set before the call.
void NuberoSchedulerController::setNotifyMeToolTip(const std::string& account) {
  ScheduleSettingsPanel& p = *panel_;
  std::string tip;
  const std::optional<Value> defaults = platform::plist::readFile(text::standardizePath(HVLocalizedString("AppDefaultSettings")));
  // The key has to be spelled as the settings file has it.
  if (defaults && (*defaults)[account].contains("NotifyFaiulreValue") &&
      p.enableEmailIDNotificationForScheduleJobPreferenceButton->isChecked()) {
    tip = "On selecting this option, " + HVLocalizedString("ApplicationFullName") +
          " will notify your backup as 'Failure' if the number of files failed for backup is more than  " +
          std::to_string((*defaults)[account]["NotifyFaiulreValue"].toInt()) + "% of the total files backed up.";
  }
  p.notifyOnFailure->setToolTip(QString::fromStdString(tip));
}

// Turns an immediate start on or off and saves at once. Off means removing the job, since no days
// are left. The click has already changed the box, so each early return puts it back to what the
// job says.
void NuberoSchedulerController::ImmidiatelyRunSchedule(bool on) {
  const std::optional<NuberoScheduleItem> job = selectedJob();
  const std::string account = job ? st::accountOf(*job) : newJobFromLogin().nuberoUserName;
  ScheduleSettingsPanel& p = *panel_;
  if ((!job || job->backupType == NuberoScheduleItem::kOnlineBackup) && planAllowsOnlyMobiles(account)) {
    if (context_.alert)
      context_.alert("Your current plan allows data backup only from mobiles. Upgrade your account to backup unlimited "
                     "computers and devices.");
    // Ticked only if the chosen job really is an immediate one; with no row chosen the box goes
    // back to off.
    p.startImmediateJobButton->setChecked(job && job->frequency == NuberoScheduleItem::kImmediate);
    return;
  }
  const char* question = nullptr;
  if (job && job->status == NuberoScheduleItem::kInProgress) {
    const bool immediate = job->frequency == NuberoScheduleItem::kImmediate;
    // For a running job two requests make sense, each with its own question: switching an
    // immediate job off, and turning another kind into an immediate one. The remaining two would
    // change nothing and end in the alert.
    if (immediate && !on) {
      question = kStopAndDelete;
    } else if (!immediate && on) {
      question = "Scheduled job is in progress. Would you like to stop it and start an immediate backup?";
    } else {
      if (context_.alert) context_.alert("You already have a scheduled job that has been marked for immediate backup.");
      p.startImmediateJobButton->setChecked(immediate);
      return;
    }
  }
  // An immediate job has no days, so the daily box and the day picker are cleared whichever way
  // the box went.
  p.dailyScheduleJobButton->setChecked(false);
  const bool locked = locksApply();
  p.setDailyJobTitle(0, locked);
  if (!locked) p.cutoffTime->setEnabled(true);
  p.mDayMatrix->setDayState(WeekDayPicker::kNone);
  p.startImmediateJobButton->setChecked(on);
  // Off with no days left: the save removes the job.
  if (on) p.scheduleTimeField->setText(timeText(now()));
  isScheduleChanged = true;
  // A null question, for a job that was not running at the last reload, lets savePanel choose one
  // if the job has started since.
  savePanel(question);
}

// Stops the job in progress wherever it is in the list, so the user need not select its row.
void NuberoSchedulerController::stopRunningSchedule() {
  std::optional<NuberoScheduleItem> job;
  for (const NuberoScheduleItem& q : configuredSchedules_)
    if (q.status == NuberoScheduleItem::kInProgress) {
      job = q;
      break;
    }
  // Nothing is running according to the list, so the chosen row serves only to reach the alert
  // below. With no row chosen nothing happens at all.
  if (!job) job = selectedJob();
  if (!job) return;
  if (job->status != NuberoScheduleItem::kInProgress) {
    if (context_.alert)
      context_.alert("Please select the respective scheduled job that is currently in progress to stop the backup operation of the same.");
    return;
  }
  if (!context_.ask || !context_.ask("Are you sure you wish to stop the scheduled job operation?")) return;
  writeSchedulerState("3");
  if (context_.requestStop) context_.requestStop();
}

// Deletes the chosen jobs after one question. A single running job among them refuses the whole
// request.
void NuberoSchedulerController::deleteSchedule() {
  QList<int> rows;
  for (const QModelIndex& i : table_->selectionModel()->selectedRows()) rows.push_back(i.row());
  if (rows.isEmpty()) {
    if (!configuredSchedules_.empty() && context_.alert) context_.alert("Select a scheduled job that you wish to delete.");
    return;
  }
  // Copies, not row numbers: the list can be reloaded while the question is open, and the rows
  // would then name other jobs.
  std::vector<NuberoScheduleItem> doomed;
  for (int r : rows) {
    const NuberoScheduleItem& job = configuredSchedules_[static_cast<std::size_t>(r)];
    if (job.status == NuberoScheduleItem::kInProgress) {
      if (context_.alert) context_.alert("You cannot delete a scheduled job which is in progress.");
      return;
    }
    doomed.push_back(job);
  }
  if (!context_.ask || !context_.ask("Are you sure you wish to delete the Scheduled job?")) return;
  const StoreChange result = changeStore([&](SchedulesArchive::Items& items) {
    bool changed = false;
    for (const NuberoScheduleItem& job : doomed) {
      const std::optional<std::size_t> i = indexOfJob(items, job);
      // The status is checked again in the store, because a job may have started since the list
      // was read; it is skipped and the others still go. The index is looked up anew for each job,
      // as every erase shifts the ones behind it.
      if (!i || items[*i].status == NuberoScheduleItem::kInProgress) continue;
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(*i));
      changed = true;
    }
    // False when nothing was left to delete, so the store is not rewritten. The code after it
    // carries on all the same, and the reload then shows the real list.
    return changed;
  });
  if (result == StoreChange::kFailed) return;
  writeSchedulerState("0");
  afterChange();
}

// Opens the sheet for the chosen job, unless it is running. Nothing is stored here; the sheet's
// Update button calls updateFromEditSheet.
void NuberoSchedulerController::editSchedule() {
  const std::optional<NuberoScheduleItem> job = selectedJob();
  if (!job) {
    if (context_.alert) context_.alert("Select the scheduled job that you wish to edit.");
    return;
  }
  if (job->status == NuberoScheduleItem::kInProgress) {
    if (context_.alert) context_.alert("You cannot edit a scheduled job which is currently in progress.");
    return;
  }
  // Kept as it was when the sheet opened: the update finds the job in the store by it and takes
  // locked values from it.
  sheetOriginal_ = job;
  sheet_->setJob(*job);
  const CutoffSettings cut = files_.readCutoff(accountFor(*job), *job, now());
  const nr::TimeOfDay at = nr::timeOfDay(cut.time);
  sheet_->setCutoff(cut.enabled, QTime(at.hour, at.minute, at.second));
  // The notice and missed-job boxes show the application preference file's choices, which the
  // sheet's Update writes.
  const Value prefs = schedule::ScheduleSettingsFile::read(applicationPreferenceFile());
  // The space at the end belongs to the key; writeEditSheetPreferences writes the same spelling.
  sheet_->desktopNotification->setChecked(prefs["DesktopNotificationKey "].toBool());
  sheet_->shouldStartMissedScheduleBackupButton->setChecked(prefs["StartMissedScheduleBackupKey"].toBool());
  // Applied after all the controls have been filled.
  sheet_->applyLocks(ScheduleAccountFiles::readLocks(accountFor(*job), *job));
  // Paused while the sheet is open; updateFromEditSheet starts it again once it closes the sheet.
  refreshTimer_.stop();
  sheet_->show();
}

// Writes the settings that go beside the stored job. The cut-off goes to two places, the account's
// entry in the preference file and the file that writeCutoff keeps. False when either write
// failed, with the other still attempted.
bool NuberoSchedulerController::writeEditSheetPreferences(const NuberoScheduleItem& job) {
  const ScheduleEditSheet& s = *sheet_;
  const QTime t = s.cutoffTime->time();
  const CutoffSettings cut{s.enableCutoffBox->isChecked(), nr::atTime(now(), {t.hour(), t.minute(), t.second()})};
  // The application preference file: the sheet's choices, under the lock the daemon's writers take.
  // A locked setting keeps what the administrator left, whatever the sheet holds.
  const AdminLocks& locks = s.locks();
  bool written = schedule::ScheduleSettingsFile::edit(applicationPreferenceFile(), [&](Value& d) {
    if (!locks.cutoff) {
      // Works on a copy of the account's entry and puts it back, so the entry's other keys are
      // kept. Without an account name there is no entry to write.
      Value account = d[job.nuberoUserName].isDictionary() ? d[job.nuberoUserName] : Value::dictionary();
      account.set("EnableCutoffTimeKey", cut.enabled);
      account.set("CutoffTimeKey", cut.time);
      if (!job.nuberoUserName.empty()) d.set(job.nuberoUserName, account);
    }
    if (!locks.desktopNotice) d.set("DesktopNotificationKey ", s.desktopNotification->isChecked());
    if (!locks.missedJob) d.set("StartMissedScheduleBackupKey", s.shouldStartMissedScheduleBackupButton->isChecked());
    return true;
  }, 0600);
  // The cut-off as the daemon reads it for this job's kind.
  if (!locks.cutoff) written = files_.writeCutoff(accountFor(job), job, cut) && written;
  return written;
}

std::string NuberoSchedulerController::applicationPreferenceFile() const {
  return text::standardizePath(text::format(HVLocalizedString("ApplicationPreferenceFile"), {context_.home}));
}

// Checks the sheet, builds the edited job, puts locked values back, stores it and then writes the
// settings beside it. True once the job is stored, even if those settings failed. After bad input
// or a failed write the sheet stays open with the edits in it.
bool NuberoSchedulerController::updateFromEditSheet() {
  if (!sheetOriginal_) return false;
  ScheduleEditSheet& s = *sheet_;
  // A locked start time is the job's own, whatever the field holds.
  const std::optional<nr::TimeOfDay> time = s.locks().time ? std::optional(nr::timeOfDay(sheetOriginal_->scheduleTime))
                                                           : parseTime(s.scheduleTimeField->text().trimmed().toStdString());
  const int row = s.selectedRow();
  // Only an immediate job can do without a start time. The branches for the other rows use *time,
  // and this return makes sure that it is set.
  if (!time && row != ScheduleEditSheet::kImmediateRow) {
    s.message->setText(tr(kBadTime));
    if (context_.alert) context_.alert(kBadTime);
    return false;
  }
  if (s.emailBox->isChecked()) {
    const std::string field = s.emailField->text().trimmed().toStdString();
    const EmailCheck check = checkEmailAddresses(field);
    s.emailField->setText(QString::fromStdString(check.normalised));
    if (!check.valid) {
      // An empty field gets its own text, as there is nothing to correct in it yet.
      const char* text = field.empty() ? "Enter an email address to receive the email notification" : "Provide a valid email address";
      s.message->setText(tr(text));
      if (context_.alert) context_.alert(text);
      return false;
    }
  }
  NuberoScheduleItem edited = s.job();
  const Date n = now();
  // No schedule row chosen means that the job is to be deleted, as does a daily row with no days,
  // below.
  bool remove = row < 0;
  if (row == ScheduleEditSheet::kDailyRow) {
    const std::vector<int> days = s.dayControl->selectedDays();
    remove = days.empty();
    // Frequency and days are set before the time, because nextScheduleTransferDate is given the
    // job.
    edited.frequency = days.size() == 7 ? NuberoScheduleItem::kDaily : NuberoScheduleItem::kSelectedDays;
    edited.selectedDaysForSchedule.assign(days.begin(), days.end());
    if (days.size() == 7) edited.selectedDaysForSchedule.clear();
    edited.scheduleTime = days.size() == 7 ? nr::nextscheduleDateForDailySchedule(*time, n)
                                           : nr::nextScheduleTransferDate(edited, *time, n);
  } else if (row == ScheduleEditSheet::kHourlyRow) {
    edited.frequency = NuberoScheduleItem::kHourly;
    // The weekday as it will be in 45 seconds: on a Saturday at 23:59:30 that is already Sunday,
    // so 0 is stored and not 6.
    edited.selectedDaysForSchedule = {weekDayOf(Date{n.secondsSince1970 + 45})};
    edited.scheduleTime = nr::atTime(n, *time);
    edited.scheduleTime = nr::nextTransferDate(edited, n);
  } else if (row == ScheduleEditSheet::kImmediateRow) {
    edited.frequency = NuberoScheduleItem::kImmediate;
    // Due 30 seconds from now, whatever the time field holds.
    edited.scheduleTime = Date{n.secondsSince1970 + 30};
  } else if (row == ScheduleEditSheet::kMonthlyRow) {
    edited.frequency = NuberoScheduleItem::kMonthly;
    edited.selectedDaysForSchedule = {weekDayOf(Date{n.secondsSince1970 + 45})};
    const int day = s.monthDay->currentData().toInt();
    // Say day 31 is chosen on 31 January after the start time. This date has passed, so the step
    // below goes back to 1 January, adds a month and asks for day 31 of February, which gives that
    // month's last day. Starting from day 1 keeps the added month from depending on how long the
    // months are.
    Date when = monthDayAt(n, day, *time);
    // Past this month: the same day next month, or its last day.
    if (when < n) when = monthDayAt(nr::addMonths(monthDayAt(n, 1, *time), 1), day, *time);
    edited.scheduleTime = when;
  }
  edited.displayDesktopNotification = s.desktopNotification->isChecked();
  edited.sendEmailNotification = s.emailBox->isChecked();
  edited.emailids = s.emailField->text().toStdString();
  edited.sendLogExtract = s.enableSendLogExtractForScheduleJobPreferenceButton->isChecked();
  edited.notifyOnFailure = s.mNotifyOnFailureButton->isChecked();
  edited.notifyMe = s.mNotifyOnFailureButton->isChecked() ? 1 : 0;
  edited.shouldStartMissedScheduleBackup = s.shouldStartMissedScheduleBackupButton->isChecked();
  // The account's destination folder, and its quota server when the job has none.
  if (std::optional<std::string> destination = destinationFor(accountFor(edited))) edited.destination = *destination;
  if (edited.quotaServerName.empty()) edited.quotaServerName = newJobFromLogin().quotaServerName;
  // A copy, because sheetOriginal_ is reset before the method ends.
  const NuberoScheduleItem original = *sheetOriginal_;
  // What the administrator locked stays as the job had it, whatever reached the sheet.
  const AdminLocks& locks = s.locks();
  // With the frequency locked, a sheet that has no row or no days chosen cannot delete the job
  // either.
  if (locks.frequency) {
    remove = false;
    edited.frequency = original.frequency;
    edited.selectedDaysForSchedule = original.selectedDaysForSchedule;
    edited.scheduleTimeSettings = original.scheduleTimeSettings;
  }
  // The time worked out above followed the sheet's row, so a locked frequency needs the job's own
  // time back as well.
  if (locks.frequency) edited.scheduleTime = original.scheduleTime;
  if (locks.email) {
    edited.sendEmailNotification = original.sendEmailNotification;
    edited.emailids = original.emailids;
    edited.sendLogExtract = original.sendLogExtract;
    edited.notifyOnFailure = original.notifyOnFailure;
    edited.notifyMe = original.notifyMe;
  }
  if (locks.desktopNotice) edited.displayDesktopNotification = original.displayDesktopNotification;
  if (locks.missedJob) edited.shouldStartMissedScheduleBackup = original.shouldStartMissedScheduleBackup;
  // Only the edited job changes: other jobs of the account (and of other users) stay.
  const StoreChange result = changeStore([&](SchedulesArchive::Items& items) {
    // Searched by the job as it was opened and not by `edited`, whose frequency may differ and
    // would then match nothing.
    const std::optional<std::size_t> i = indexOfJob(items, original);
    if (!i) return false;
    if (remove) {
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(*i));
      return true;
    }
    // Both values come from the store at this moment and are put back after the overwrite, so
    // progress the daemon has recorded since the sheet opened is not lost.
    const std::int32_t status = items[*i].status;
    const bool restart = items[*i].scheduleBackupWillRestart;
    items[*i] = edited;
    items[*i].status = status;
    items[*i].scheduleBackupWillRestart = restart;
    nr::checkExistanceOfOnceForSameUser(items, edited);
    return true;
  });
  // Not stored: the sheet stays open with the user's edits.
  if (result == StoreChange::kFailed) {
    s.message->setText(tr(kStoreNotWritten));
    return false;
  }
  if (result == StoreChange::kDeclined) {
    // The job is no longer in the store: there is nothing left to edit.
    if (context_.alert) context_.alert(kJobGone);
    sheetOriginal_.reset();
    // accept closes the sheet, and the timer and the reload bring the list up to date, so the user
    // can see that the job is gone.
    s.accept();
    refreshTimer_.start();
    ReloadSchedules();
    return false;
  }
  if (!remove && edited.frequency == NuberoScheduleItem::kImmediate) {
    const std::string state = platform::fileio::readFile(text::standardizePath(HVLocalizedString("AccountSchedulerStatePath"))).value_or("0");
    // A missing or unreadable file is taken as "0". Any other state is left alone, so a stop that
    // has been asked for is not overwritten.
    if (text::trim(state) == "0") writeSchedulerState("2");
  }
  // The job is stored; the user hears when its settings beside it were not.
  const bool settingsWritten = writeEditSheetPreferences(edited);
  sheetOriginal_.reset();
  s.accept();
  refreshTimer_.start();
  afterChange();
  // Comes last, when the sheet is closed and the list is current, since the text asks the user to
  // open the job again.
  if (!settingsWritten && context_.alert) context_.alert(kSheetSettingsNotWritten);
  return true;
}

}  // namespace monitor
