#include "remote/store/PersistentStorageReadWrite.h"

#include <array>

#include "foundation/text/HVLocalizedString.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "remote/store/StoreFiles.h"

namespace remote {

namespace text = platform::text;
using platform::Value;
using storefiles::remoteTrace;

namespace {
void notWired(const char* what) { remoteTrace(text::format("Settings store: nothing acts on %@", {what})); }

// Lock fields by position of the administrator lock string; "" has no field.
constexpr std::array<const char*, 34> kLockFields = {
    "chk_cdp",      "chk_7dayalert", "chk_pwroff",  "chk_wake",      "chk_asksave",   "chk_update",
    "chk_autopause", "",             "",            "exclude",       "nxttrftimeDB",  "freqDB",
    "cutoffDB",     "emailDB",       "desknotiDB",  "missschDB",     "nxttrftimeLB",  "freqLB",
    "cutoffLB",     "emailLB",       "desknotiLB",  "missschLB",     "Default BackupSet", "LocalBackupSet",
    "arch_cleanup", "fail_val",      "",            "verify_bkset",  "stop_schedule_backup", "notify_missing",
    "chk_multiupld", "start_monitor", "use_menuicons", "show_hidden"};

// The leading integer of a text ("12x" 12, "x" 0).
std::int64_t leadingInt(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9' && v < (INT64_MAX - 9) / 10; ++i) v = v * 10 + (s[i] - '0');
  return negative ? -v : v;
}
}  // namespace

void PersistentStorageDelegate::sendData(const Value&, long, const std::optional<std::string>&, const std::string&) {
  notWired("sendData");
}
void PersistentStorageDelegate::sendTCPToClientSpecifiedProfileWithData(const Value&, long, const std::string&,
                                                                        const std::string&) {
  notWired("sendTCPToClientSpecifiedProfileWithData");
}
void PersistentStorageDelegate::sendToMonitor(const Value&, long, const std::optional<std::string>&) {
  notWired("sendToMonitor");
}
std::string PersistentStorageDelegate::consoleUserName() { return {}; }
int PersistentStorageDelegate::typeOfUser(const std::string&) { return 0; }
bool PersistentStorageDelegate::isRealDedupUser(const std::string&, const std::string&) { return false; }
void PersistentStorageDelegate::receivedCDPUpdateMessageWithDetails(const Value&) {
  notWired("receivedCDPUpdateMessageWithDetails");
}
void PersistentStorageDelegate::cdpExcludeChanged(const std::string&) { notWired("excludeChanged"); }
void PersistentStorageDelegate::cdpChangeBackupSetArray(const std::string&) { notWired("changeBackupSetArray"); }
void PersistentStorageDelegate::excludeSettingsChangesObservedForDedupUserFromRemote(const Value&) {
  notWired("excludeSettingsChangesObservedForDedupUserFromRemote");
}
void PersistentStorageDelegate::receivedBandwidthThrottleChangedMessageWithDetails(const Value&) {
  notWired("receivedBandwidthThrottleChangedMessageWithDetails");
}
void PersistentStorageDelegate::enumerationNowFromSetting(const std::string&, const std::string&) {
  notWired("enumerationNowFromSetting");
}
void PersistentStorageDelegate::initiateBackupTimer(const Value&) { notWired("initiateBackupTimer"); }
void PersistentStorageDelegate::updateCacheDBSkip(const std::string&, const std::string&) {
  notWired("updateCacheDBSkip");
}
void PersistentStorageDelegate::stopBackupAndRestartEnumerationAndBackupWithDetails(const Value&) {
  notWired("stopBackupAndRestartEnumerationAndBackupWithDetails");
}
bool PersistentStorageDelegate::launchMonitorForConsoleUser() {
  notWired("launchMonitorForConsoleUser");
  return false;
}
bool PersistentStorageDelegate::isMonitorRunningForConsoleUser() { return false; }
void PersistentStorageDelegate::initializePersistenceForProfile(const std::string&) {
  notWired("initializePersistence");
}
void PersistentStorageDelegate::stopBackgroundSizeCalculator(bool) { notWired("stopBackgroundSizeCalculator"); }
void PersistentStorageDelegate::backupSetPathsRefused(const std::string&, const std::string&, const std::string&,
                                                      const std::vector<std::string>&) {
  notWired("backupSetPathsRefused");
}
void PersistentStorageDelegate::deduplicationCheckMethodWithDetails(const Value&) {
  notWired("deduplicationCheckMethodWithDetails");
}
std::optional<std::string> PersistentStorageDelegate::currentDeviceId() { return std::nullopt; }

persistentStorageReadWrite& persistentStorageReadWrite::persistenceInstance() {
  static persistentStorageReadWrite store;
  return store;
}

persistentStorageReadWrite::persistentStorageReadWrite() : delegate_(std::make_shared<PersistentStorageDelegate>()) {}

void persistentStorageReadWrite::setDelegate(std::shared_ptr<PersistentStorageDelegate> delegate) {
  std::lock_guard<std::mutex> guard(delegateMutex_);
  delegate_ = delegate ? std::move(delegate) : std::make_shared<PersistentStorageDelegate>();
}

std::shared_ptr<PersistentStorageDelegate> persistentStorageReadWrite::delegate() const {
  std::lock_guard<std::mutex> guard(delegateMutex_);
  return delegate_;
}

std::optional<std::string> persistentStorageReadWrite::homeOf(const std::string& profile) {
  if (!text::isSafePathComponent(profile)) return std::nullopt;
  return platform::hostpaths::homeForUser(profile);
}

std::optional<std::string> persistentStorageReadWrite::setFolder(const std::string& profile, const std::string& user) {
  const auto home = homeOf(profile);
  if (!home || !text::isSafePathComponent(user)) return std::nullopt;
  return text::standardizePath(*home + "/" + HVLocalizedString("ApplicationSupportFolderPath") + "/" + user) + "/";
}

std::optional<std::string> persistentStorageReadWrite::appDefaultSettingsPath(const std::string& profile) {
  const auto home = homeOf(profile);
  if (!home) return std::nullopt;
  // The application default settings file, where the rest of the system keeps it.
  return text::standardizePath(text::format(HVLocalizedString("ApplicationUserDefault"), {*home}));
}

// --- Acceptance ------------------------------------------------------------------------------

namespace {
std::string fieldWithSet(const std::string& key, const std::optional<std::string>& set) {
  if (!set) return key;
  return key + (*set == "LocalBackupSet" ? "LB" : "DB");
}
std::optional<std::string> acceptancePath(const char* key, const std::string& profile) {
  const auto home = persistentStorageReadWrite::homeOf(profile);
  if (!home) return std::nullopt;
  return text::standardizePath(text::format(HVLocalizedString(key), {*home}));
}
}  // namespace

bool persistentStorageReadWrite::acceptIn(const std::string& path, const std::string& user, const std::string& field,
                                          const Value& stored, bool, std::int64_t number) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  storefiles::PlistRead file = storefiles::readDictionary(path);
  if (file.state == storefiles::Read::Unreadable) {
    // Counting it as empty would replace every recorded number and let older changes in again.
    remoteTrace(text::format("Propagation refused: the acceptance file %@ cannot be read", {path}));
    return false;
  }
  Value root = file.state == storefiles::Read::Ok ? file.value : Value::dictionary();
  Value record = root[user].isDictionary() ? root[user] : Value::dictionary();
  if (record.contains(field)) {
    const Value& old = record[field];
    const std::int64_t oldNumber = old.isString() ? leadingInt(old.asString()) : old.toInt();
    if (oldNumber >= number) return false;
  }
  record[field] = stored;
  root[user] = record;
  if (!storefiles::writeOwnerOnly(path, root)) {
    remoteTrace(text::format("Propagation refused: the acceptance file %@ cannot be written", {path}));
    return false;
  }
  return true;
}

bool persistentStorageReadWrite::shouldAcceptPropagationChangesforOp(const std::string& key, std::int64_t idNum,
                                                                    const std::string& user,
                                                                    const std::optional<std::string>& backupset,
                                                                    const std::string& profile, bool isAdmin) {
  const auto path = acceptancePath(isAdmin ? "AdminConsolePropagationDetails" : "PropagationDetails", profile);
  if (!path) return false;
  return acceptIn(*path, user, fieldWithSet(key, backupset), Value(std::to_string(idNum)), false, idNum);
}

bool persistentStorageReadWrite::shouldAcceptWebsockPropagationChangesforKey(
    const std::string& key, std::int64_t timeStamp, const std::string& user,
    const std::optional<std::string>& backupset, const std::string& profile) {
  const auto path = acceptancePath("WebsockPropagationDetails", profile);
  if (!path) return false;
  std::string field = key;
  if (key == "lock") {
    field = "lockinfo";
  } else if (backupset) {
    field += (*backupset == "LocalBackupSet" || *backupset == "LocalBackupSet_" + profile) ? "LB" : "DB";
  }
  return acceptIn(*path, user, field, Value(timeStamp), true, timeStamp);
}

bool persistentStorageReadWrite::checkCleanInstalForUser(const std::string& user, const std::string& profile) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto path = acceptancePath("WebsockPropagationDetails", profile);
  if (!path) return false;
  storefiles::PlistRead file = storefiles::readDictionary(*path);
  if (file.state == storefiles::Read::Missing) return true;
  if (file.state == storefiles::Read::Unreadable) return false;
  return !file.value.contains(user);
}

// --- Locks -----------------------------------------------------------------------------------

namespace {
std::optional<std::string> lockDetailsFile(const std::string& user) {
  if (!text::isSafePathComponent(user)) return std::nullopt;
  return text::standardizePath(text::format(HVLocalizedString("lockDetailsPath"), {user}));
}
}  // namespace

bool persistentStorageReadWrite::shouldAcceptPropagationChangesforOpForLock(const std::string& key,
                                                                           const std::string& user,
                                                                           const std::optional<std::string>& backupset) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto path = lockDetailsFile(user);
  if (!path) return false;
  storefiles::PlistRead file = storefiles::readDictionary(*path);
  if (file.state == storefiles::Read::Missing) return true;
  if (file.state == storefiles::Read::Unreadable) return false;  // a lock that cannot be read holds
  std::string field = fieldWithSet(key, backupset);
  if (field == "slide_pcnotuse" || field == "slide_pcuse" || field == "slide_throttle") field = "chk_autopause";
  else if (field == "cmb_cdp") field = "chk_cdp";
  else if (field == "lst_partexclude") field = "exclude";
  else if (field == "cmb_7dayalert") field = "chk_7dayalert";
  const Value& v = file.value[field];
  return !(v.isBool() ? v.asBool() : v.toInt() != 0);
}

Value persistentStorageReadWrite::getLockState(const std::string& lockString) {
  Value locks = Value::dictionary();
  for (std::size_t i = 0; i < lockString.size() && i < kLockFields.size(); ++i) {
    if (!*kLockFields[i]) continue;
    const char c = lockString[i];
    locks[kLockFields[i]] = Value(static_cast<std::int64_t>(c >= '0' && c <= '9' ? c - '0' : 0));
  }
  return locks;
}

Value persistentStorageReadWrite::fetchLockSettings(const std::string& lockList, bool lockValue) {
  Value locks = Value::dictionary();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = lockList.find(',', start);
    const std::int64_t position = leadingInt(lockList.substr(start, comma == std::string::npos ? comma : comma - start));
    if (position >= 0 && position < static_cast<std::int64_t>(kLockFields.size()) && *kLockFields[position])
      locks[kLockFields[position]] = Value(lockValue);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return locks;
}

bool persistentStorageReadWrite::writeLockDetails(const Value& locks, const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto path = lockDetailsFile(user);
  if (!path) return false;
  // Not secret, and every monitor of the user reads it; only root writes it.
  const auto bytes = platform::plist::serialize(locks.isDictionary() ? locks : Value::dictionary());
  platform::safefile::WriteOptions options;
  options.mode = 0644;
  options.makeFolders = true;
  options.plainFileOnly = true;
  return bytes && platform::safefile::writeAtomically(*path, *bytes, options);
}

std::string persistentStorageReadWrite::lockTabForField(const std::string& field) {
  const auto endsWith = [&](const char* s) { return field.size() >= 2 && field.compare(field.size() - 2, 2, s) == 0; };
  if (endsWith("LB") || endsWith("DB")) return "sch";
  if (field == "LocalBackupSet" || field == "Default BackupSet") return "bck";
  if (field == "exclude") return "exc";
  if (field == "arch_cleanup") return "periodic_Cleanup";
  return "set";
}

void persistentStorageReadWrite::updateUIonAdminLockWithKey(const Value& locks, const std::string& user) {
  const std::string console = delegate()->consoleUserName();
  for (const auto& [field, value] : locks.asDictionary()) {
    (void)value;
    Value data = Value::dictionary(
        {{"ChannelType", "UpdateLockDetails"}, {"tabType", lockTabForField(field)}, {"profile", console}, {"UserName", user}});
    delegate()->sendData(Value::dictionary({{"type", "RemoteManage"}, {"data", data}}), 100, std::nullopt, user);
  }
}

void persistentStorageReadWrite::updateLockChangesInClientWithUsername(const std::string& user,
                                                                       const std::string& profile) {
  std::string console = delegate()->consoleUserName();
  if (console.empty()) console = profile;
  Value data = Value::dictionary(
      {{"ChannelType", "UpdateLockDetails"}, {"tabType", "AllTabs"}, {"profile", console}, {"UserName", user}});
  delegate()->sendData(Value::dictionary({{"type", "RemoteManage"}, {"data", data}}), 100, std::nullopt, user);
}

void persistentStorageReadWrite::sendLockDetailsUpdate(const std::string& user, const std::string& profile) {
  Value data = Value::dictionary(
      {{"ChannelType", "UpdateLockDetails"}, {"profile", profile}, {"UserName", user}, {"tabType", "AllTabs"}});
  delegate()->sendData(Value::dictionary({{"type", "RemoteManage"}, {"data", data}}), 100, std::nullopt, user);
}

void persistentStorageReadWrite::sendUpdateLoginItemMessege() {
  delegate()->sendToMonitor(Value::dictionary({{"type", "UpdateLoginItem"}, {"data", Value::dictionary()}}), 46,
                            std::nullopt);
}

void persistentStorageReadWrite::sendRemoteManage(const Value& data, const std::string& profile,
                                                  const std::string& user) {
  Value d = data;
  std::string console = delegate()->consoleUserName();
  d["profile"] = console.empty() ? profile : console;
  d["UserName"] = user;
  delegate()->sendData(Value::dictionary({{"type", "RemoteManage"}, {"data", d}}), 100, profile, user);
}

}  // namespace remote
