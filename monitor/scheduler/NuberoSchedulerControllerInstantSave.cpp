// The settings panel's saving variants: the daily box, the day buttons and the time field save the
// job at once, through the same checked, locked save as "Save Changes" (which asks before a running
// job is changed or deleted).
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "monitor/scheduler/ScheduleEditSheet.h"
#include "monitor/scheduler/ScheduleNextRun.h"
#include "platform/NotificationCenter.h"
#include "monitor/scheduler/NuberoSchedulerController.h"
#include "monitor/scheduler/ScheduleSettingsPanel.h"
#include "platform/DateFormat.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;

namespace monitor {

namespace {
constexpr const char* kReadOnlyPlan =
    "Your current plan does not allow data backup for this computer. Contact Halvern support for details.";
}  // namespace

// Works on sheetOriginal_, the job as the sheet opened it, and does nothing when that is unset.
// The cut-off is written at once whichever way the question was answered, and the refresh is
// posted only after a successful write.
void NuberoSchedulerController::enableCuttoffTime() {
  if (!sheetOriginal_) return;
  ScheduleEditSheet& s = *sheet_;
  const QTime t = s.cutoffTime->time();
  // atTime puts the field's clock time on today's date: 06:30 entered on 2027-01-15 at 08:00
  // becomes 2027-01-15 06:30, although that time has passed.
  const platform::Date at = nextrun::atTime(now(), {t.hour(), t.minute(), t.second()});
  const std::string shown = HVUtility::is24HourTimeFormatEnabled() ? platform::formatDate(at, "MM/dd/yyyy HH:mm")
                                                                   : platform::formatDate(at, "hh:mm:ss a");
  const std::string question = text::format(
      "You have set '%@' as the cut-off time for the scheduled backup operation. This may terminate the scheduled job "
      "before it completes.\n\n",
      {shown});
  // Without an ask callback the box stays on, as if confirmed. A refusal changes the widgets
  // first, because the write below reads them again and has to store off at 05:00.
  if (context_.ask && !context_.ask(question)) s.setCutoff(false, QTime(5, 0));
  const bool written = files_.writeCutoff(
      accountFor(*sheetOriginal_), *sheetOriginal_,
      CutoffSettings{s.enableCutoffBox->isChecked(),
                     nextrun::atTime(now(), {s.cutoffTime->time().hour(), s.cutoffTime->time().minute(),
                                             s.cutoffTime->time().second()})});
  if (!written) {
    if (context_.alert) context_.alert("The cut-off time could not be saved.");
    return;
  }
  platform::notify::post({HVLocalizedString("updateSchedularUI"), Value(), Value()});
}

bool NuberoSchedulerController::refusedByReadOnlyPlan() {
  const Value login = context_.lastLoginDetails ? context_.lastLoginDetails() : Value::dictionary();
  const std::string account = login["Username"].toString();
  // The name becomes part of a file path, so one that is not a safe path component is not looked
  // up, and the plan then counts as not refusing.
  if (!text::isSafePathComponent(account)) return false;
  const std::optional<Value> info =
      platform::plist::readFile(text::standardizePath(text::format(HVLocalizedString("UserInfoPath"), {account})));
  if (!info || (*info)["plan_type"].toString() != "Unlimited" || (*info)["access_type"].toString() != "ReadOnly")
    return false;
  if (context_.alert) context_.alert(kReadOnlyPlan);
  panel_->dailyScheduleJobButton->setChecked(false);
  return true;
}

bool NuberoSchedulerController::setDailyJob() {
  ScheduleSettingsPanel& p = *panel_;
  // With a job selected the plan is not checked, so an existing job can still be changed or turned
  // off here.
  if (!selectedJob() && refusedByReadOnlyPlan()) return false;
  const bool on = p.dailyScheduleJobButton->isChecked();
  p.mDayMatrix->setDayState(on ? WeekDayPicker::kAll : WeekDayPicker::kNone);
  if (on) p.startImmediateJobButton->setChecked(false);
  p.setDailyJobTitle(on ? 7 : 0);
  // Has to follow setDailyJobTitle, which disables the time field at 0 days. Under an
  // administrator's lock the field keeps the state it has.
  if (!locksApply()) p.scheduleTimeField->setEnabled(true);
  markScheduleChanged();
  return saveChanges();
}

bool NuberoSchedulerController::getSelectedDays() {
  ScheduleSettingsPanel& p = *panel_;
  // Comes before markScheduleChanged, so a refused click does not leave the panel marked as
  // edited.
  if (refusedByReadOnlyPlan()) return false;
  p.setDailyJobTitle(static_cast<int>(p.mDayMatrix->selectedDays().size()));
  p.startImmediateJobButton->setChecked(false);
  if (!locksApply()) p.scheduleTimeField->setEnabled(true);
  markScheduleChanged();
  // No day left: the save removes the job.
  return saveChanges();
}

bool NuberoSchedulerController::editScheduleTime() {
  // Without a selected job there is nothing to retime, so the typed text just stays in the field
  // for a later save.
  if (!selectedJob()) return false;
  markScheduleChanged();
  return saveChanges();
}

}  // namespace monitor
