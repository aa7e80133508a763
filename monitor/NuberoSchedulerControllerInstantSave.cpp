// The settings panel's saving variants: the daily box, the day buttons and the time field save the
// job at once, through the same checked, locked save as "Save Changes" (which asks before a running
// job is changed or deleted).
#include "foundation/HVLocalizedString.h"
#include "monitor/NuberoSchedulerController.h"
#include "monitor/ScheduleSettingsPanel.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
namespace text = platform::text;

namespace monitor {

namespace {
constexpr const char* kReadOnlyPlan =
    "Your current plan does not allow data backup for this computer. Contact Halvern support for details.";
}  // namespace

bool NuberoSchedulerController::refusedByReadOnlyPlan() {
  const Value login = context_.lastLoginDetails ? context_.lastLoginDetails() : Value::dictionary();
  const std::string account = login["Username"].toString();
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
  if (!selectedJob() && refusedByReadOnlyPlan()) return false;
  markScheduleChanged();
  return saveChanges();
}

bool NuberoSchedulerController::getSelectedDays() {
  if (refusedByReadOnlyPlan()) return false;
  markScheduleChanged();
  return saveChanges();
}

bool NuberoSchedulerController::editScheduleTime() {
  if (!selectedJob()) return false;
  markScheduleChanged();
  return saveChanges();
}

}  // namespace monitor
