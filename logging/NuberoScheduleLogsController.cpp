// The desktop notice of scheduled jobs and the cancelled-account marker.

#include "logging/NuberoScheduleLogsController.h"

#include <cmath>

#include "foundation/accounts/AdminNotificationBlock.h"
#include "foundation/utility/CollectionExtensions.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "logging/OperationReportText.h"
#include "logging/SharedFileAccess.h"
#include "platform/Clock.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/KeyedArchive.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

using reporttext::fmt;

namespace {

// Guards gConsoleSource, which belongs to the whole process. The setter and the reader are both
// static, so the per-object mutex_ could not cover it.
std::mutex gConsoleLock;
std::function<std::optional<std::string>()> gConsoleSource;

// A key-table path filled with the service user; "" when the name cannot be one path component.
std::string userPath(const char* key, const std::string& user) {
  // The callers treat "" as no path: fileText then returns an empty text, and
  // checkForCancelledAccount stops before it touches the disk.
  if (!platform::text::isSafePathComponent(user)) return "";
  return fmt(HVLocalizedString(key), {user});
}

// Accepts the three stored forms of a quota number: an encrypted text, a real and an integer. A
// real is cut toward zero, so 2.9 counts as 2.
std::int64_t quotaValue(const platform::Value& v) {
  if (v.isString()) return platform::Value(NSStringHalvernExtension::decryptedString(v.asString())).toInt();
  if (v.isReal()) return static_cast<std::int64_t>(v.asReal());
  return v.asInt(0);
}

// An empty path and a file that cannot be loaded both give "". Trimming lets a file that holds
// "Business" and a line end equal the bare word in isBusinessUser.
std::string fileText(const std::string& path) {
  if (path.empty()) return "";
  return platform::text::trim(NSStringHalvernExtension::loadStringFromFile(path).value_or(""));
}

}  // namespace

// The registry is held as a plain pointer and never deleted here, so one passed to setRegistry
// must outlive this controller.
NuberoScheduleLogsController::NuberoScheduleLogsController() : registry_(&UserDS::userDsObject()) {}

// ---- records ----

std::shared_ptr<NuberoUserData> NuberoScheduleLogsController::userObject() const {
  // The lock covers the pointer, not the record behind it. The caller gets its own shared_ptr, so
  // the record stays alive even when a setter replaces it meanwhile. The other record getters work
  // the same way.
  std::lock_guard lock(mutex_);
  return userObject_;
}
void NuberoScheduleLogsController::setUserObject(std::shared_ptr<NuberoUserData> v) {
  std::lock_guard lock(mutex_);
  userObject_ = std::move(v);
}
std::shared_ptr<const NuberoCoreOperationStatsModel> NuberoScheduleLogsController::operationStatsModel() const {
  std::lock_guard lock(mutex_);
  return operationStatsModel_;
}
void NuberoScheduleLogsController::setOperationStatsModel(std::shared_ptr<const NuberoCoreOperationStatsModel> v) {
  std::lock_guard lock(mutex_);
  operationStatsModel_ = std::move(v);
}
std::shared_ptr<const NuberoOperationDataModel> NuberoScheduleLogsController::opDataModel() const {
  std::lock_guard lock(mutex_);
  return opDataModel_;
}
void NuberoScheduleLogsController::setOpDataModel(std::shared_ptr<const NuberoOperationDataModel> v) {
  std::lock_guard lock(mutex_);
  opDataModel_ = std::move(v);
}
std::shared_ptr<const NuberoOperationErrorDataModel> NuberoScheduleLogsController::errorDataModel() const {
  std::lock_guard lock(mutex_);
  return errorDataModel_;
}
void NuberoScheduleLogsController::setErrorDataModel(std::shared_ptr<const NuberoOperationErrorDataModel> v) {
  std::lock_guard lock(mutex_);
  errorDataModel_ = std::move(v);
}
std::shared_ptr<NuberoLogsDataModel> NuberoScheduleLogsController::logsDataModel() const {
  std::lock_guard lock(mutex_);
  return logsDataModel_;
}
void NuberoScheduleLogsController::setLogsDataModel(std::shared_ptr<NuberoLogsDataModel> v) {
  std::lock_guard lock(mutex_);
  logsDataModel_ = std::move(v);
}

std::string NuberoScheduleLogsController::serviceUser() const {
  // Takes the pointer once, so the null test and the userName() call see the same record even if
  // another thread sets a new one in between.
  std::shared_ptr<NuberoUserData> user = userObject();
  return user ? user->userName() : std::string();
}

void NuberoScheduleLogsController::trace(const std::string& line, bool daemon) const {
  if (daemon) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace(line, true);
  } else {
    HVBackupProgressLogger::progressLogger().logInteractiveTrace(line, true);
  }
}

void NuberoScheduleLogsController::setConsoleUserSource(std::function<std::optional<std::string>()> source) {
  std::lock_guard lock(gConsoleLock);
  gConsoleSource = std::move(source);
}

std::optional<std::string> NuberoScheduleLogsController::consoleUser() {
  std::function<std::optional<std::string>()> source;
  {
    std::lock_guard lock(gConsoleLock);
    // Copies the function under the lock and calls it after the lock is released. A source that
    // itself calls setConsoleUserSource would otherwise block forever on this non-recursive mutex.
    source = gConsoleSource;
  }
  return source ? source() : HVUtility::currentConsoleUserName();
}

// ---- the notice ----

void NuberoScheduleLogsController::showScheduleLogs(const std::optional<std::string>& message, bool details,
                                                    bool email) {
  // The two notices are decided separately: a blocked or disabled desktop notice does not stop the
  // e-mail check below.
  if (shouldShowDesktopNotification()) showDesktopNotificationWithErrorMsg(message, details);
  if (email) checkForEmailNotification();
}

bool NuberoScheduleLogsController::checkForDisplayDesktopNotificationForEnterpriseAccount() {
  const std::string user = serviceUser();
  if (AdminNotificationBlock::isBlocked(user)) {
    trace(fmt("Desktop notification is blocked by Administrator for user %@", {user}), true);
    return false;
  }
  return true;
}

// Two names go into this path: the profile, whose home holds the file, and the service user, whose
// settings they are. Both are checked before use, and a failed check or an unknown home gives "".
std::string NuberoScheduleLogsController::notificationSettingsPath(const std::string& user) const {
  if (!platform::text::isSafePathComponent(user)) return "";
  std::shared_ptr<NuberoLogsDataModel> logs = logsDataModel();
  std::string profile = logs ? logs->profile().value_or("") : "";
  // A logs record without a profile falls back to the person at the screen.
  if (profile.empty()) profile = consoleUser().value_or("");
  if (!platform::text::isSafePathComponent(profile)) return "";
  const std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (!home) return "";
  return fmt(HVLocalizedString("NotificationDetailsFilePath"), {*home, user});
}

platform::Value NuberoScheduleLogsController::notificationDetailsForUser(const std::string& user) const {
  return reporttext::readDictionary(notificationSettingsPath(user));
}

// Picks the setting that governs the notice. The failed-days alert passes without reading it.
// Detailed types 0, 1, 8 and 9 follow the backup key and type 2 the restore key; another type,
// such as 10, has no key and passes.
bool NuberoScheduleLogsController::checkForDesktopNotificationState() {
  std::shared_ptr<NuberoLogsDataModel> logs = logsDataModel();
  if (logs && logs->LogsUpdateType() == NuberoLogsDataModel::kUpdateFailedDaysAlert) return true;
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  // A missing operation record counts as type 0, so the backup setting decides.
  const int detailed = op ? op->operationDetailedType : 0;
  const char* key = nullptr;
  if (detailed == 0 || detailed == 1 || detailed == 8 || detailed == 9) key = "desktopNotfnState";
  else if (detailed == 2) key = "desktopNotfnStateOfRestore";
  if (!key) return true;
  return reporttext::flag(notificationDetailsForUser(serviceUser())[key]);
}

bool NuberoScheduleLogsController::isConsoleUserNameNIL() {
  const std::optional<std::string> user = consoleUser();
  // On macOS the console belongs to "loginwindow" while nobody is logged in, so that name counts
  // as no user.
  return !user || user->empty() || *user == "loginwindow";
}

bool NuberoScheduleLogsController::shouldShowDesktopNotification() {
  // The administrator's block is tested first, so its trace line is written whatever the other two
  // conditions would say. Evaluation stops at the first refusal, so a blocked user's settings are
  // not read.
  return checkForDisplayDesktopNotificationForEnterpriseAccount() && checkForDesktopNotificationState() &&
         !isConsoleUserNameNIL();
}

NuberoScheduleLogsController::Quota NuberoScheduleLogsController::getQuotaDetailsForUser(const std::string& user) {
  const platform::Value details = reporttext::readDictionary(userPath("UserDetailsPath", user));
  Quota q;
  q.total = quotaValue(details["TOTALQUOTASIZE"]);
  q.used = quotaValue(details["USEDQUOTASIZE"]);
  // Both numbers must end up at 0 or more, because the payload casts them to unsigned. A stored -5
  // would otherwise turn into an enormous size.
  if (q.used <= 0) q.used = 0;
  if (q.total < 0) q.total = 0;
  return q;
}

// The account-type file outranks the plan: plan "Personal" with account type "true" gives 1.
// Missing files or an unknown plan such as "PAID" give 3.
int NuberoScheduleLogsController::isBusinessUser(const std::string& user) {
  const std::string plan = fileText(userPath("PlanFilePath", user));
  const std::string accountType = fileText(userPath("AccountTypeFilePath", user));
  if (plan == "Business" || accountType == "true") return 1;
  if (plan == "Personal") return 2;
  return 3;
}

platform::Value NuberoScheduleLogsController::constructDetailsforDesktopNotificationWindowForUser(
    const std::string& user) {
  const Quota q = getQuotaDetailsForUser(user);
  constexpr std::uint64_t kMegabyte = 1024ULL * 1024ULL;
  platform::Value payload = platform::Value::dictionary();
  payload["Username"] = user;
  // The stored figures are megabytes and the formatter gets them multiplied up to bytes: 512
  // becomes 536870912. The product is computed in 64 unsigned bits.
  payload["UsedQuota"] = HVUtility::quotaUsedFormatedSizeAsString(static_cast<std::uint64_t>(q.used) * kMegabyte);
  payload["TotalQuota"] = HVUtility::quotaUsedFormatedSizeAsString(static_cast<std::uint64_t>(q.total) * kMegabyte);
  // Without a total (no user-details file yet) there is no share to show.
  const long percentage =
      q.total > 0 ? std::lround(static_cast<double>(q.used) * 100.0 / static_cast<double>(q.total)) : 0L;
  // Rounded to the nearest whole number: 2 of 3 is 66.67 and gives "67". Use above the total gives
  // more than 100, as nothing caps it.
  payload["PercentageQuota"] = std::to_string(percentage);
  // Class 3 adds no AccountType key at all, so the receiver must cope without it.
  const int accountClass = isBusinessUser(user);
  if (accountClass == 1) payload["AccountType"] = "Business";
  else if (accountClass == 2) payload["AccountType"] = "Personal";
  return payload;
}

// Starts from the account part and adds either the finished job's report or the single message.
// With details set, the message argument is not used. The conditions for showing a notice are not
// tested here; showScheduleLogs does that before it calls.
void NuberoScheduleLogsController::showDesktopNotificationWithErrorMsg(const std::optional<std::string>& message,
                                                                       bool details) {
  const std::string user = serviceUser();
  platform::Value payload = constructDetailsforDesktopNotificationWindowForUser(user);
  std::shared_ptr<NuberoLogsDataModel> logs = logsDataModel();
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  if (details) {
    std::shared_ptr<const NuberoCoreOperationStatsModel> statsPtr = operationStatsModel();
    // Works on a copy, or on a default-built record when none is set, so the counts below need no
    // null test.
    const NuberoCoreOperationStatsModel stats = statsPtr ? *statsPtr : NuberoCoreOperationStatsModel{};
    payload["SuccessCount"] = std::to_string(stats.fileCountSuccessForEngine);
    payload["SyncFileCount"] = std::to_string(stats.fileCountSyncForEngine);
    payload["TotalCount"] = std::to_string(stats.fileCountConsideredForEngine);
    // The failure count is sent only when it is not 0, unlike the three counts above.
    if (stats.fileCountFailureForEngine != 0) payload["FailureCount"] = std::to_string(stats.fileCountFailureForEngine);
    const std::string sessionLog = logs ? logs->pathForDetailsLogFile().value_or("") : "";
    if (!sessionLog.empty()) payload["SessionLogPath"] = sessionLog;
    // The key is sent even without a next item, then with an empty text. An empty or unusable
    // profile name ends in the same way.
    const std::optional<ScheduleItemReportFields> next = nextScheduledItem(logs ? logs->profile().value_or("") : "");
    payload["NextScheduledItem"] = next ? scheduleTimeString(*next) : std::string();
    std::string error = logs ? logs->errorStr() : "";
    // Removes a single leading line break, so "\nDisk full" is shown as "Disk full". Further
    // breaks stay.
    if (!error.empty() && error.front() == '\n') error.erase(0, 1);
    // For a cancelled job the final status line replaces the error text, even when there was one.
    // Cancellation type 8 does this whatever the status says.
    if (logs && (logs->status() == "Cancelled" || (op && op->operationCancellationType == 8))) {
      error = logs->finalStatusStr();
    }
    if (!error.empty()) payload["ErrorMessage"] = error;
    // Backups carry isLocalBackup as true or false, while a restore carries ScheduledType instead.
    // Without an operation record neither key is set.
    if (op && op->operationType == NuberoOperationDataModel::kLocalBackup) payload["isLocalBackup"] = true;
    if (op && op->operationType == NuberoOperationDataModel::kBackup) payload["isLocalBackup"] = false;
    if (op && op->operationType == NuberoOperationDataModel::kRestore) payload["ScheduledType"] = "Restore";
    payload["ShowDisableOption"] = true;
  } else if (message && !message->empty()) {
    // The failed-days alert carries no disable option, in line with
    // checkForDesktopNotificationState, which lets it through whatever the user's setting is.
    if (!logs || logs->LogsUpdateType() != NuberoLogsDataModel::kUpdateFailedDaysAlert) {
      payload["ShowDisableOption"] = true;
    }
    payload["ErrorMessage"] = *message;
  }
  const platform::Value notice =
      platform::Value::dictionary({{"type", "ShowDesktopNotification"}, {"data", payload}});
  sendTCPMessageWithData(notice, kShowDesktopNotification, logs ? logs->profile() : std::nullopt);
}

// Each step that fails, from the profile name to the layout of the archive, gives no item. The
// caller cannot tell a broken store from an empty one.
std::optional<ScheduleItemReportFields> NuberoScheduleLogsController::nextScheduledItem(const std::string& profile) {
  // The profile's own schedule store, in its home.
  if (!platform::text::isSafePathComponent(profile)) return std::nullopt;
  const std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (!home) return std::nullopt;
  const std::string path =
      platform::text::standardizePath(platform::text::format(HVLocalizedString("SchedulerSettingsFile"), {*home}));
  // The path is compared after it has been standardized, so a result outside the profile's home is
  // refused before the file is opened.
  if (!platform::text::isPathAtOrBelow(path, *home)) return std::nullopt;
  const std::optional<std::string> bytes = platform::safefile::readFile(path, platform::safefile::kPropertyListMaxBytes);
  if (!bytes) return std::nullopt;
  const std::optional<platform::Dictionary> top = platform::archive::decode(*bytes, {"NuberoScheduleItem"});
  if (!top) return std::nullopt;
  const auto root = top->find("Schedules");
  if (root == top->end() || !root->second.isArray()) return std::nullopt;
  const platform::Array* items = &root->second.asArray();
  // Read once, so all items are measured against the same moment.
  const double now = platform::Date::now().secondsSince1970;
  std::optional<ScheduleItemReportFields> best;
  long long bestMinutes = 0;
  for (const platform::Value& v : *items) {
    ScheduleItemReportFields item = ScheduleItemReportFields::fromArchiveValue(v);
    // The time test must come before the dereference below. An item with frequency 0 is skipped
    // however near it is.
    if (item.frequency == 0 || !item.scheduleTime) continue;
    const double seconds = item.scheduleTime->secondsSince1970 - now;
    // Only the future counts: an item whose time has passed is not the next one.
    if (seconds < 0) continue;
    // Whole minutes are compared, so items 90 and 110 seconds away both count as 1. The strict
    // comparison then keeps the one that stands first in the store.
    const long long minutes = static_cast<long long>(seconds / 60.0);
    if (!best || minutes < bestMinutes) {
      best = std::move(item);
      bestMinutes = minutes;
    }
  }
  return best;
}

std::string NuberoScheduleLogsController::scheduleTimeString(const ScheduleItemReportFields& item) {
  if (!item.scheduleTime) return "";
  // The clock setting picks the pattern: a quarter past two in the afternoon ends in "14:15" or in
  // "02:15 PM". The fixed locale keeps the AM and PM marks independent of the host's language.
  return platform::formatDate(*item.scheduleTime,
                              HVUtility::is24HourFormatEnabledRoot() ? "MM/dd/yyyy HH:mm" : "MM/dd/yyyy hh:mm a",
                              "en_US");
}

// ---- the cancelled-account marker ----

void NuberoScheduleLogsController::createFilesAndDataForSchedulerNotificationWithCurrentOperationData() {
  checkForCancelledAccount();
}

// The marker is an empty file whose presence is the whole message. It is written only for the
// account-cancelled error code and written again on each such job.
void NuberoScheduleLogsController::checkForCancelledAccount() {
  std::shared_ptr<const NuberoOperationErrorDataModel> error = errorDataModel();
  if (!error || error->errorCode != NuberoOperationErrorDataModel::kAccountCancelled) return;
  const std::string path = userPath("AccountCanceledFilePath", serviceUser());
  if (path.empty()) return;
  const std::string folder = platform::text::deletingLastPathComponent(path);
  // The result of creating the folder is not looked at; if the folder is still missing, the write
  // below fails and leaves the trace line.
  if (!platform::fileio::isDirectory(folder)) platform::fileio::createDirectories(folder, 0755);
  if (!platform::fileio::atomicWrite(path, "", 0644)) trace("Account cancelled marker could not be written", true);
}

// ---- routing ----

void NuberoScheduleLogsController::sendTCPMessageWithData(const platform::Value& message, int type,
                                                          const std::optional<std::string>& profile) {
  std::shared_ptr<const NuberoOperationDataModel> op = opDataModel();
  const int start = op ? op->operationStartType : 0;
  // A continuous job sends nothing through here, whatever the message type.
  if (start == NuberoOperationDataModel::kContinuous) return;
  // A scheduled job passes all its message types to the monitors. Jobs started in other ways pass
  // only the desktop notice and the in-progress record.
  if (start == NuberoOperationDataModel::kScheduled || type == kShowDesktopNotification || type == kInProgressLog) {
    // Without a profile, only the account's own monitors: these records name its files.
    if (profile) registry_->sendData(message, kWriteTag, profile);
    else registry_->sendToAccountMonitors(message, kWriteTag, "", serviceUser());
  }
  // This is a second, separate delivery: for a scheduled job a message of this type goes out above
  // and again here, this time addressed by service user with no profile.
  if (type == kClientCoreOperation) registry_->sendData(message, kWriteTag, std::nullopt, serviceUser());
}
