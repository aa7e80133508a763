// The scheduler window of the signed-in user: made on first use from the status menu's
// "Manage Scheduled Jobs", fed by the controller's daemon link and alerts, and driven by the test
// control.

#include <QDesktopServices>
#include <QUrl>

#include <thread>

#include "monitor/ui/AlertPaneWindowController.h"
#include "monitor/report/MonitorErrorReport.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/scheduler/NuberoSchedulerController.h"
#include "monitor/tray/NuberoStatusMenu.h"
#include "monitor/scheduler/ScheduleItemTexts.h"
#include "platform/Text.h"

using platform::Value;

// The deletion is written here, where the window's header is included, because delete needs the
// complete type to run the destructor. Code that only sees a forward declaration can then still
// hold the owning pointer.
void NuberoMonitorController::SchedulerWindowDeleter::operator()(monitor::NuberoSchedulerController* w) const {
  delete w;
}

void NuberoMonitorController::ErrorReportDeleter::operator()(ErrorReportWindow* w) const { delete w; }

// The window is made on the first call and kept, so later calls only show it again.
void NuberoMonitorController::showErrorReportWindow() {
  if (!errorReportWindow_) {
    ErrorReportWindow::Context c;
    c.alert = [](const std::string& text) { AlertPaneWindowController::showNonModal(text, applicationName(), std::string("OK")); };
    // Asked anew at each call, so a change of account reaches the window that is already made.
    // Without a menu the name is empty.
    c.signedInUser = [this] { return statusMenu_ ? statusMenu_->lastLoginDetails()["NuberoUsername"].toString() : std::string(); };
    c.openUrl = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    errorReportWindow_.reset(new ErrorReportWindow(std::move(c)));
  }
  errorReportWindow_->showErrorReport();
}

// Makes the window once with everything it needs from the controller, then only shows it. The
// profile and home folder are set at that moment, while the login details are fetched through a
// callback whenever the window asks.
void NuberoMonitorController::showSchedulerMainWindow() {
  if (!schedulerWindow_) {
    monitor::NuberoSchedulerController::Context c;
    c.profile = loggedInProfile_;
    c.home = homeFolder();
    c.lastLoginDetails = [this] { return statusMenu_ ? statusMenu_->lastLoginDetails() : Value::dictionary(); };
    c.sendData = [this](const Value& message, long tag) { sendData(message, tag); };
    // Stores the account and type of the first job in progress before the stop request goes out,
    // so that both members describe the job being stopped. If no job is in progress they keep
    // their earlier values and the request is still sent.
    c.requestStop = [this] {
      // The pointer is still null while the window's own constructor runs, since reset() stores it
      // only afterwards.
      if (schedulerWindow_) {
        for (const NuberoScheduleItem& job : schedulerWindow_->configuredSchedules())
          if (job.status == NuberoScheduleItem::kInProgress) {
            currentscheduleuser_ = monitor::scheduletext::accountOf(job);
            currentScheduleType_ = job.scheduleType;
            break;
          }
      }
      sendDataToDaemonForCoreOperationWithDetails(Value(), monitor::NuberoSchedulerController::kStopAction);
    };
    // The monitor's one alert pane, over the window, as its questions below.
    c.alert = [](const std::string& text) { AlertPaneWindowController::showNonModal(text, applicationName(), std::string("OK")); };
    c.ask = [this](const std::string& question) {
      // Answers queued by the test control are used up first, oldest first, and no pane opens for
      // them. After "answer yes no" the first question gets true, the second false, and the third
      // is put to the user.
      if (!schedulerAnswers_.empty()) {
        const bool yes = schedulerAnswers_.front();
        schedulerAnswers_.erase(schedulerAnswers_.begin());
        return yes;
      }
      // The monitor's one alert pane, over the window; "Yes" is its default button.
      AlertPaneWindowController pane(std::string("Yes"), std::string("No"), std::nullopt);
      // Only the default button counts as yes; every other way of ending the pane is a no.
      return pane.displayMessage(question, applicationName(), true) == AlertPaneWindowController::kDefault;
    };
    schedulerWindow_.reset(new monitor::NuberoSchedulerController(std::move(c)));
  }
  schedulerWindow_->showSchedulerMainWindow();
}

// The verb is the second word and its argument the third; a word that is not there is read as an
// empty string. The reply holds "ok" for a known verb, or "error" when there is no window or the
// verb is unknown.
Value NuberoMonitorController::schedulerControl(const std::vector<std::string>& words) {
  const std::string verb = words.size() > 1 ? words[1] : "";
  const std::string arg = words.size() > 2 ? words[2] : "";
  // Handled before the window check, so answers can be queued before the scheduler window is made.
  // Any word other than "yes" is stored as a no.
  if (verb == "answer") {
    for (std::size_t i = 2; i < words.size(); ++i) schedulerAnswers_.push_back(words[i] == "yes");
    return Value::dictionary({{"ok", true}});
  }
  monitor::NuberoSchedulerController* w = schedulerWindow_.get();
  if (!w) return Value::dictionary({{"error", "no scheduler window"}});
  ScheduleSettingsPanel& p = *w->panel();
  bool ok = true;
  if (verb == "set-time") {
    // Sets the text and marks the change by hand, without the editingFinished signal that
    // "type-time" sends.
    p.scheduleTimeField->setText(QString::fromStdString(arg));
    w->isScheduleChanged = true;
  } else if (verb == "days") {
    // The old selection is cleared first, so the list replaces it. Empty parts are skipped: "1,,3"
    // gives days 1 and 3. The title then uses the number of days the picker really holds, not the
    // number of words parsed.
    p.mDayMatrix->setDayState(WeekDayPicker::kNone);
    std::vector<int> days;
    for (const std::string& d : platform::text::split(arg, ","))
      if (!d.empty()) days.push_back(std::atoi(d.c_str()));
    p.mDayMatrix->setSelectedDays(days);
    p.setDailyJobTitle(static_cast<int>(p.mDayMatrix->selectedDays().size()));
    p.startImmediateJobButton->setChecked(false);
    w->isScheduleChanged = true;
  } else if (verb == "daily") {
    // Clicks only when the button is off, so repeating the request does not switch it back. "ok"
    // tells whether it ended up checked, whereas "click-daily" clicks in either state.
    if (!p.dailyScheduleJobButton->isChecked()) p.dailyScheduleJobButton->click();
    ok = p.dailyScheduleJobButton->isChecked();
  } else if (verb == "click-daily") {
    p.dailyScheduleJobButton->click();
  } else if (verb == "click-day") {
    const int day = std::atoi(arg.c_str());
    // Days run from 0 to 6. The test for an empty argument is needed because atoi("") is 0, which
    // would otherwise click the first tile.
    ok = day >= 0 && day < 7 && !arg.empty();
    if (ok) p.mDayMatrix->tile(day)->click();
  } else if (verb == "click-immediate") {
    p.startImmediateJobButton->click();
  } else if (verb == "type-time") {
    // As typed and left with Return.
    p.scheduleTimeField->setFocus();
    p.scheduleTimeField->setText(QString::fromStdString(arg));
    // setText() clears the field's modified mark, so the mark has to be set after it to look like
    // typing.
    p.scheduleTimeField->setModified(true);
    w->isScheduleChanged = true;
    emit p.scheduleTimeField->editingFinished();
  } else if (verb == "cutoff") {
    const QTime t = QTime::fromString(QString::fromStdString(arg), "HH:mm:ss");
    // "ok" says whether the text was a full time: "02:30:00" is one, "2:30" is not.
    ok = t.isValid();
    p.enableCutoffForScheduleJobPreferenceButton->setChecked(true);
    p.cutoffTime->setTime(t);
    w->isCutoffChanged = true;
  } else if (verb == "select") {
    w->selectRow(std::atoi(arg.c_str()));
    // Reads the row back, so a selection that the window did not take is reported as false.
    ok = w->selectedRow() == std::atoi(arg.c_str());
  } else if (verb == "reload") {
    w->ReloadSchedules();
  } else if (verb == "save") {
    ok = w->saveChanges();
  } else if (verb == "delete") {
    // For this verb, and for "stop" and "immediate", "ok" means only that the request was made.
    // Deleting a job in progress is refused with a notice and still answers true.
    w->deleteSchedule();
  } else if (verb == "stop") {
    w->stopRunningSchedule();
  } else if (verb == "immediate") {
    w->ImmidiatelyRunSchedule();
  } else if (verb == "grab" && !arg.empty()) {
    w->adjustSize();
    ok = w->grab().save(QString::fromStdString(arg), "PNG");
  } else {
    return Value::dictionary({{"error", "unknown scheduler request"}});
  }
  return Value::dictionary({{"ok", ok}});
}

// Adds nothing until the window has been made, so a reader can tell "never opened" from "hidden",
// which is reported as "visible" being false.
void NuberoMonitorController::addSchedulerControlState(Value& state) const {
  if (!schedulerWindow_) return;
  const monitor::NuberoSchedulerController& w = *schedulerWindow_;
  Value rows = Value::array();
  const QTableWidget& t = *w.schedulerSummaryTV();
  for (int r = 0; r < t.rowCount(); ++r) {
    Value row = Value::array();
    // A cell without an item becomes an empty string, so the columns keep their positions.
    for (int c = 0; c < t.columnCount(); ++c) row.push_back(t.item(r, c) ? t.item(r, c)->text().toStdString() : "");
    rows.push_back(row);
  }
  const ScheduleSettingsPanel& p = *w.panel();
  Value days = Value::array();
  for (int d : p.mDayMatrix->selectedDays()) days.push_back(d);
  // The lock is tested with isVisibleTo() the panel, so it reads as shown even while the whole
  // window is hidden; isVisible() would be false then.
  state.set("schedulerWindow",
            Value::dictionary({{"visible", w.isVisible()},
                               {"rows", rows},
                               {"selectedRow", w.selectedRow()},
                               {"timeEnabled", p.scheduleTimeField->isEnabled()},
                               {"daysEnabled", p.mDayMatrix->isEnabled()},
                               {"cutoffEnabled", p.enableCutoffForScheduleJobPreferenceButton->isEnabled()},
                               {"emailEnabled", p.enableEmailIDNotificationForScheduleJobPreferenceButton->isEnabled()},
                               {"frequencyLockShown", p.frequencyLock->isVisibleTo(&p)},
                               {"dailyChecked", p.dailyScheduleJobButton->isChecked()},
                               {"immediateChecked", p.startImmediateJobButton->isChecked()},
                               {"time", p.scheduleTimeField->text().toStdString()},
                               {"days", days}}));
}
