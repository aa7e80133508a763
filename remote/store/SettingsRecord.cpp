// The dashboard's settings record: built from and applied to the CDP state file, the application
// default settings file (U), the daemon preference file (P) and the verify-selection file.

#include <algorithm>
#include <set>
#include <utility>

#include "foundation/accounts/AdminNotificationBlock.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "foundation/utility/HVUtility.h"
#include "platform/Clock.h"
#include "platform/DateFormat.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/store/StoreFiles.h"
#include "remote/store/XmlItem.h"
#include "schedule/ScheduleSettingsFile.h"

namespace remote {

namespace text = platform::text;
using platform::Value;
using storefiles::remoteTrace;

namespace {

// The 27 attributes of the XML line, in its order.
const char* const kSettingsAttributes[] = {
    "chk_cdp",       "cmb_cdp",        "cmb_7dayalert",  "chk_7dayalert",  "chk_pwroff",           "chk_wake",
    "chk_asksave",   "chk_blockprf",   "lst_fullexclude", "lst_partexclude", "chk_update",          "chk_autopause",
    "slide_pcuse",   "slide_pcnotuse", "slide_throttle", "txt_mpc",        "fail_val",             "verify_bkset",
    "stop_schedule_backup", "stop_schedule_backup_val", "notify_missing", "missing_val", "chk_multiupld",
    "show_hidden",   "start_monitor",  "exclude_hidden", "use_menuicons"};

std::string cdpStatePath(const std::string& user) {
  return text::standardizePath(text::format(HVLocalizedString("CDPFilePath"), {user}));
}
std::string daemonPreferencePath() { return text::standardizePath(HVLocalizedString("DeamonPreferencePath")); }

std::string intText(const Value& dict, const std::string& key, const std::string& fallback) {
  if (!dict.contains(key) || dict[key].isNull()) return fallback;
  return std::to_string(dict[key].toInt());
}
std::string storedText(const Value& dict, const std::string& key, const std::string& fallback) {
  if (!dict.contains(key) || dict[key].isNull()) return fallback;
  return dict[key].toString();
}

std::string exclusionText(const Value& dict, bool partial) {
  const std::string app = HVLocalizedString("ApplicationName");
  const std::set<std::string> plainFolders = {app + "Local", app + "forMac", app + "-Sync", app + " Downloads",
                                              "Cloud-Drive", ".previous"};
  std::string out;
  for (const auto& [path, flag] : dict.asDictionary()) {
    if (path.empty()) continue;
    bool folder = platform::fileio::isDirectory(path);
    if (partial && plainFolders.count(path)) folder = false;
    out += path + (folder ? "/" : "") + (flag.toInt() != 0 ? "1" : "0") + "\r\n";
  }
  return out;
}

std::vector<std::string> splitCrLf(const std::string& s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t end = s.find("\r\n", start);
    lines.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

std::string verifyPath(const std::string& profile, const std::string& user) {
  const auto home = persistentStorageReadWrite::homeOf(profile);
  if (!home) return {};
  return text::standardizePath(text::format(HVLocalizedString("EnumerationVerifySelectionSettings"), {*home, user}));
}

}  // namespace

// --- Verify schedule -------------------------------------------------------------------------

namespace {
std::string verifyText(const std::string& profile, const std::string& user) {
  const Value record = storefiles::dictionaryOrEmpty(verifyPath(profile, user))[user];
  if (!record.isDictionary()) return "02:" + platform::formatDate(platform::Date::now(), "HH:mm");
  std::string n = record["VerifySelection"].toString();
  if (n.size() == 1) n = "0" + n;
  const std::string time = record["EnumerationTime"].asDate() ? platform::formatDate(*record["EnumerationTime"].asDate(), "HH:mm") : "00:00";
  // An hourly record keeps its "00" marker, so it reads back as hourly.
  if (record["EnumerationFrequency"].toString() == "Hours") return "00:" + n + ":" + time.substr(3);
  return n + ":" + time;
}

void writeVerify(const std::string& value, const std::string& profile, const std::string& user) {
  std::vector<std::string> f;
  std::size_t start = 0;
  while (true) {
    const std::size_t c = value.find(':', start);
    f.push_back(value.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (f.size() != 3) return;
  const bool hourly = f[0] == "00";
  Value record = Value::dictionary();
  record["EnumerationFrequency"] = hourly ? "Hours" : "Days";
  record["VerifySelection"] = std::to_string(Value(hourly ? f[1] : f[0]).toInt());
  const auto at = persistentStorageReadWrite::timeOfDayFromServerText(f[1] + ":" + f[2] + ":00", {"HH:mm:ss"},
                                                                      platform::Date::now());
  if (!at) return;
  record["EnumerationTime"] = *at;
  const std::string path = verifyPath(profile, user);
  if (path.empty()) return;
  Value file = storefiles::dictionaryOrEmpty(path);
  Value old = file[user];
  old.erase("LastEnumeratedTime");
  if (old == record) return;
  record["LastEnumeratedTime"] = platform::Date{static_cast<double>(static_cast<std::int64_t>(platform::Date::now().secondsSince1970))};
  file[user] = record;
  storefiles::writeOwnerOnly(path, file);
}
}  // namespace

// --- Computer name ---------------------------------------------------------------------------

std::string persistentStorageReadWrite::mpcName(const std::string& user) {
  const Value state = storefiles::dictionaryOrEmpty(text::standardizePath(HVLocalizedString("MultiplePCStateFilePath")));
  const Value& name = state[user]["MultipleMacFolderName"];
  if (name.isString() && !name.asString().empty()) return name.asString();
  // The computer's name as the session registers it and the engine's runs carry it.
  return HVUtility::machineName();
}

bool persistentStorageReadWrite::updateMPClient(const std::string& name, const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string path = text::standardizePath(HVLocalizedString("MultiplePCStateFilePath"));
  Value state = storefiles::dictionaryOrEmpty(path);
  if (state[user]["MultipleMacFolderName"].toString() == name) return false;
  Value entry = state[user].isDictionary() ? state[user] : Value::dictionary();
  entry["EnableMultipleMacBackupKey"] = "1";
  entry["MultipleMacFolderName"] = name;
  state[user] = entry;
  return SettingsFileWriter::writePlist(path, state, 0644);
}

void persistentStorageReadWrite::updateOptimizeCpuValue(const std::string& value, const std::string& user,
                                                        const std::string& profile) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const std::string path = text::standardizePath(text::format(HVLocalizedString("DeduplicationSettingFilePath"), {user}));
  Value file = storefiles::dictionaryOrEmpty(path);
  const bool current = file["OptimizeCpu"].toBool();
  const bool wanted = value == "1" ? true : value == "0" ? false : current;
  if (wanted == current) return;
  file["OptimizeCpu"] = wanted;
  file["deduplicationEnabled"] = !wanted;
  if (!SettingsFileWriter::writePlist(path, file, 0600)) return;
  // Deduplication follows the switch: the daemon checks the account's indexes and walk again.
  const auto d = delegate();
  Value details = Value::dictionary({{"Profile", profile}, {"UserName", user}, {"Deduplication", !wanted}});
  if (const std::optional<std::string> device = d->currentDeviceId(); device && !device->empty())
    details["DeviceId"] = *device;
  d->deduplicationCheckMethodWithDetails(details);
}

// --- Building --------------------------------------------------------------------------------

Value persistentStorageReadWrite::updateSettingsInPresesistance(const std::string& profile, const std::string& user,
                                                                bool inXmlFormat) {
  if (!text::isSafePathComponent(user)) return Value();
  const auto appPath = appDefaultSettingsPath(profile);
  const Value cdp = storefiles::dictionaryOrEmpty(cdpStatePath(user));
  const Value appFile = appPath ? storefiles::dictionaryOrEmpty(*appPath) : Value::dictionary();
  const Value U = appFile[user].isDictionary() ? appFile[user] : Value::dictionary();
  const Value prefs = storefiles::dictionaryOrEmpty(daemonPreferencePath());
  const Value P = prefs[user].isDictionary() ? prefs[user] : prefs;

  Value r = Value::dictionary();
  const bool cdpOn = cdp["Enabled"].toString() == "1" && cdp["Username"].toString() == user;
  r["chk_cdp"] = cdpOn ? "1" : "0";
  std::string cmb = "Real-time";
  if (cdpOn) {
    const std::string f = cdp["Frequency"].toString();
    if (f == "10" || f == "30" || f == "60") cmb = f + " Minutes";
  }
  r["cmb_cdp"] = cmb;
  r["cmb_7dayalert"] = storedText(U, "BackupFailTextFieldValue", "");
  r["chk_7dayalert"] = intText(U, "ScheduleBackupFailAlert", "0");
  r["chk_pwroff"] = intText(U, "PowerAfterScheduledJob ", "0");
  r["chk_wake"] = U["SleepWakeupModeKey"].toInt() != 0 ? std::to_string(U["SleepWakeupModeKey"].toInt()) : "0";
  r["chk_asksave"] = "0";
  r["chk_blockprf"] = "";
  r["lst_fullexclude"] = exclusionText(U["User specified Exclusion"], false) +
                         exclusionText(U["User Profile Default Exclusion"], false);
  r["lst_partexclude"] = exclusionText(U["Partial File Exclusion"], true);
  r["chk_update"] = intText(U, "AutoUpdate", "0");
  r["chk_autopause"] = P["EnableBandwidthThrottleKey"].toInt() != 0 ? "1" : "0";
  r["slide_pcuse"] = storedText(P, "BandwidthThrottleAutoPauseKey", "25");
  r["slide_pcnotuse"] = storedText(P, "BandwidthThrottleForIdleKey", "100");
  r["slide_throttle"] = storedText(P, "BandwidthThrottleKey", "100");
  r["txt_mpc"] = mpcName(user);
  r["fail_val"] = intText(U, "NotifyFaiulreValue", "5");
  r["verify_bkset"] = verifyText(profile, user);
  r["stop_schedule_backup"] = intText(U, "batteryButtonStatus", "0");
  r["stop_schedule_backup_val"] = intText(U, "batteryPercent", "20");
  r["notify_missing"] = intText(U, "NotifySpecialFailureState", "1");
  r["missing_val"] = intText(U, "NotifySpecialFailureValue", "5");
  r["chk_multiupld"] = intText(U, "UploadMultipleFileChunksKey", "1");
  r["show_hidden"] = intText(U, "ShowHiddenFilesKey ", "0");
  r["start_monitor"] = intText(U, "launchOnStartup", "1");
  r["exclude_hidden"] = intText(U, "enableExcludeHiddenFilesKey", "1");
  r["use_menuicons"] = intText(U, "MonochromeMenuIcon", "0");

  const int kind = delegate()->typeOfUser(user);
  if (kind == 0) r.erase("verify_bkset");
  if (inXmlFormat) {
    std::string line = "<item";
    for (const char* name : kSettingsAttributes)
      if (r.contains(name)) line += std::string(" ") + name + "=\"" + xmlitem::escapeAttribute(r[name].asString()) + "\"";
    return Value(line + "/>");
  }
  if (kind != 0 && delegate()->isRealDedupUser(user, profile)) {
    const Value dedup = storefiles::dictionaryOrEmpty(
        text::standardizePath(text::format(HVLocalizedString("DeduplicationSettingFilePath"), {user})));
    r["chk_optcpu"] = dedup.contains("OptimizeCpu")      ? std::to_string(dedup["OptimizeCpu"].toInt())
                      : HVUtility::optimizeCpuDefaultValue() ? "1"
                                                             : "0";
    r["dbversion"] = "1.0.1";
  }
  return r;
}

// --- Applying --------------------------------------------------------------------------------

void persistentStorageReadWrite::updateSettingsInClient(const std::string& profile, const std::string& user,
                                                        const Value& content) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!text::isSafePathComponent(user) || !homeOf(profile)) return;
  const auto d = delegate();
  const auto has = [&](const char* k) { return content.contains(k) && !content[k].isNull(); };
  const auto str = [&](const char* k) { return content[k].toString(); };
  const auto num = [&](const char* k) { return content[k].toInt(); };
  const Value ids = Value::dictionary({{"profileName", profile}, {"userName", user}});

  // 1. Notification switch.
  if (has("chk_noti")) disableAllNotificationswithDetails(str("chk_noti"), profile, user);

  // 2. CDP state.
  if (has("chk_cdp") || has("cmb_cdp")) {
    const std::string path = cdpStatePath(user);
    const Value old = storefiles::dictionaryOrEmpty(path);
    Value cdp = old;
    // The file keeps its form: numbers stay numbers, texts stay texts.
    const auto put = [&](const char* key, const std::string& v) {
      if (old[key].isNumber()) cdp[key] = Value(Value(v).toInt());
      else cdp[key] = v;
    };
    if (has("cmb_cdp")) {
      const std::string c = str("cmb_cdp");
      if (c == "10 Minutes" || c == "30 Minutes" || c == "60 Minutes") put("Frequency", c.substr(0, 2));
      else if (c == "Real-time") put("Frequency", "1");
    } else if (str("chk_cdp") == "1") {
      put("Frequency", "1");
    }
    if (has("chk_cdp")) put("Enabled", str("chk_cdp"));
    cdp["Username"] = user;
    if (SettingsFileWriter::writePlist(path, cdp, 0660) &&
        (cdp["Frequency"].toString() != old["Frequency"].toString() || cdp["Enabled"].toString() != old["Enabled"].toString()))
      d->receivedCDPUpdateMessageWithDetails(ids);
  }

  // 3-5. The application default settings.
  const auto appPath = appDefaultSettingsPath(profile);
  if (!appPath) return;
  Value appFile = storefiles::dictionaryOrEmpty(*appPath);
  const bool hadEntry = appFile.contains(user);
  Value U = std::as_const(appFile)[user].isDictionary() ? std::as_const(appFile)[user] : Value::dictionary();
  const Value storedU = U;
  if (has("cmb_7dayalert")) U["BackupFailTextFieldValue"] = Value(num("cmb_7dayalert"));
  if (has("chk_7dayalert")) U["ScheduleBackupFailAlert"] = Value(num("chk_7dayalert") == 1);
  if (has("chk_blockprf")) U["blockProfile"] = content["chk_blockprf"];
  if (has("chk_pwroff") && (str("chk_pwroff") == "0" || str("chk_pwroff") == "1"))
    U["PowerAfterScheduledJob "] = Value(str("chk_pwroff") == "1");
  if (has("chk_update")) U["AutoUpdate"] = Value(num("chk_update") == 1);
  if (has("chk_wake") && (str("chk_wake") == "0" || str("chk_wake") == "1"))
    U["SleepWakeupModeKey"] = Value(str("chk_wake") == "1");
  if (has("fail_val")) U["NotifyFaiulreValue"] = Value(num("fail_val"));

  Value timer = Value::dictionary();
  bool timerChanged = false;
  if (has("chk_cdpDelay")) {
    timerChanged = U["StartBackupTimer"].toInt() != num("chk_cdpDelay");
    timer["StartBackupTimer"] = Value(num("chk_cdpDelay"));
    timer["StartBackupTimerTextFieldValue"] = Value(U["StartBackupTimerTextFieldValue"].toInt());
    U["StartBackupTimer"] = Value(num("chk_cdpDelay") == 1);
  }
  if (has("cmb_cdpDelay")) {
    timerChanged = timerChanged || U["StartBackupTimerTextFieldValue"].toInt() != num("cmb_cdpDelay");
    timer["StartBackupTimerTextFieldValue"] = Value(num("cmb_cdpDelay"));
    if (!timer.contains("StartBackupTimer")) timer["StartBackupTimer"] = Value(U["StartBackupTimer"].toInt());
    U["StartBackupTimerTextFieldValue"] = Value(num("cmb_cdpDelay"));
  }

  const auto preferred = [&](const char* a, const char* b) -> const char* { return has(a) ? a : has(b) ? b : nullptr; };
  if (const char* k = preferred("chk_menuBarIcon", "use_menuicons")) U["MonochromeMenuIcon"] = Value(num(k));
  bool monitorChanged = false;
  if (const char* k = preferred("chk_startMonitor", "start_monitor")) {
    monitorChanged = U.contains("launchOnStartup") && U["launchOnStartup"].toInt() != num(k);
    U["launchOnStartup"] = Value(num(k));
  }
  if (const char* k = preferred("chk_hiddenFiles", "show_hidden")) U["ShowHiddenFilesKey "] = Value(num(k));
  if (has("chk_multiupld")) U["UploadMultipleFileChunksKey"] = Value(num("chk_multiupld"));
  if (has("missing_val")) U["NotifySpecialFailureValue"] = Value(num("missing_val"));
  if (has("notify_missing")) U["NotifySpecialFailureState"] = Value(num("notify_missing") == 1);
  bool hiddenChanged = false;
  if (has("exclude_hidden") && num("exclude_hidden") != U["enableExcludeHiddenFilesKey"].toInt()) {
    U["enableExcludeHiddenFilesKey"] = Value(num("exclude_hidden") == 1);
    hiddenChanged = true;
  }
  if (has("stop_schedule_backup_val")) U["batteryPercent"] = Value(num("stop_schedule_backup_val"));
  if (has("stop_schedule_backup")) U["batteryButtonStatus"] = Value(num("stop_schedule_backup") == 1);

  // 6. Verify schedule.
  if (has("verify_bkset")) writeVerify(str("verify_bkset"), profile, user);

  // 7. Full exclusions.
  bool excludeChanged = false;
  const std::string full = str("lst_fullexclude");
  if (content["lst_fullexclude"].isString() && full != "0" && !full.empty()) {
    std::set<std::string> defaults;
    if (hadEntry) {
      for (const auto& [k, v] : U["User Profile Default Exclusion"].asDictionary()) defaults.insert(k);
    } else {
      const std::string home = homeOf(profile).value_or("");
      for (const char* p : {"/Library/Caches", "/Library/Logs"}) defaults.insert(p);
      for (const char* p : {"/Library/Caches", "/Library/Cookies", "/Library/Logs", "/Library/Saved Application State",
                            "/Library/VoiceTrigger/SAT", "/Library/Containers/com.apple.mail/Data/DataVaults"})
        defaults.insert(home + p);
    }
    Value newDefaults = Value::dictionary(), newUser = Value::dictionary();
    for (const std::string& line : splitCrLf(full)) {
      if (line.size() < 2) continue;
      const bool on = line.back() == '1';
      std::string path = line.substr(0, line.size() - 1);
      if (!path.empty() && path.back() == '/') path.pop_back();
      (defaults.count(path) ? newDefaults : newUser)[path] = Value(on ? 1 : 0);
    }
    excludeChanged = newUser != U["User specified Exclusion"] || newDefaults != U["User Profile Default Exclusion"];
    U["User specified Exclusion"] = newUser;
    U["User Profile Default Exclusion"] = newDefaults;
  }
  // 8. Partial exclusions.
  const std::string partial = str("lst_partexclude");
  if (content["lst_partexclude"].isString() && partial != "0" && !partial.empty()) {
    Value list = Value::dictionary();
    for (const std::string& line : splitCrLf(partial)) {
      if (line.empty() || (line.back() != '1' && line.back() != '0')) continue;
      const std::string name = line.substr(0, line.size() - 1);
      if (!name.empty()) list[name] = Value(line.back() == '1' ? 1 : 0);
    }
    if (!excludeChanged) excludeChanged = list != U["Partial File Exclusion"];
    U["Partial File Exclusion"] = list;
  }
  // 9. Optimise CPU.
  if (has("chk_optcpu") && d->isRealDedupUser(user, profile)) updateOptimizeCpuValue(str("chk_optcpu"), user, profile);

  // 10. Write U.
  if (U != storedU || !hadEntry) {
    appFile[user] = U;
    storefiles::writeOwnerOnly(*appPath, appFile);
  }

  // 11. The monitor.
  if (monitorChanged) {
    if (d->isMonitorRunningForConsoleUser()) sendUpdateLoginItemMessege();
    else d->launchMonitorForConsoleUser();
  }
  // 12. Exclusions changed.
  const int kind = d->typeOfUser(user);
  if (excludeChanged || hiddenChanged) {
    d->cdpExcludeChanged(user);
    if (kind == 1 || kind == 2) {
      remoteTrace(text::format(
          "Exclude change observed from remote, Restarting enumeration/backup for user:  %@ in profile: %@",
          {user, profile}));
      d->excludeSettingsChangesObservedForDedupUserFromRemote(Value::dictionary({{"Profile", profile}, {"UserName", user}}));
    }
  }
  // 13. Daemon preference file.
  const char* const throttleKeys[][2] = {{"slide_pcnotuse", "BandwidthThrottleForIdleKey"},
                                         {"slide_pcuse", "BandwidthThrottleAutoPauseKey"},
                                         {"slide_throttle", "BandwidthThrottleKey"},
                                         {"chk_autopause", "EnableBandwidthThrottleKey"}};
  // The sliders are percentages (1 to 100, as the monitor's network pane has them): a value that
  // is no number is refused, an out-of-range one is bounded. The switch is taken as it comes.
  const auto boundedThrottle = [&](const std::string& key) -> std::optional<Value> {
    if (key == "chk_autopause") return content[key];
    const std::string given = content[key].toString();
    if (given.empty() || given.size() > 12 || given.find_first_not_of("-0123456789") != std::string::npos ||
        given.find('-', 1) != std::string::npos) {
      remoteTrace(text::format("Bandwidth value %@ of %@ refused for user %@", {given, key, user}));
      return std::nullopt;
    }
    return Value(std::to_string(std::clamp<long long>(std::stoll(given), 1, 100)));
  };
  bool throttle = false;
  for (const auto& k : throttleKeys) throttle = throttle || has(k[0]);
  if (throttle) {
    const std::string path = daemonPreferencePath();
    Value prefs = storefiles::dictionaryOrEmpty(path);
    Value P = prefs[user].isDictionary() ? prefs[user] : Value::dictionary();
    for (const auto& k : throttleKeys) {
      if (!has(k[0])) continue;
      const std::optional<Value> value = boundedThrottle(k[0]);
      if (!value) continue;
      prefs[k[1]] = *value;
      P[k[1]] = *value;
    }
    prefs[user] = P;
    storefiles::writeGroupShared(path, prefs);
    d->receivedBandwidthThrottleChangedMessageWithDetails(ids);
  }
  // 14. Computer name; a deduplicating server keeps its own copy, renamed by the engine off the caller's thread.
  if (has("txt_mpc") && !str("txt_mpc").empty()) {
    updateMPClient(str("txt_mpc"), user);
    const int accountKind = d->typeOfUser(user);
    if (accountKind == 1 || accountKind == 2)
      platform::globalQueue().async([name = str("txt_mpc"), user, profile] { invokeMPCNameUpdateCommand(name, user, profile); });
  }
  // 15. Verify now.
  if (has("verify_now") && num("verify_now") != 0) d->enumerationNowFromSetting(user, profile);
  // 16. Delayed start.
  if (timerChanged) {
    timer["profileName"] = profile;
    timer["userName"] = user;
    d->initiateBackupTimer(timer);
    if (timer["StartBackupTimer"].toInt() == 0) {
      Value data = Value::dictionary(
          {{"ChannelType", "Settings"}, {"settingType", "newCDP"}, {"profile", profile}, {"UserName", user}});
      d->sendData(Value::dictionary({{"type", "RemoteManage"}, {"data", data}}), 100, profile, user);
    }
  }
}

// --- Notification switch and periodic cleanup ------------------------------------------------

void persistentStorageReadWrite::disableAllNotificationswithDetails(const std::string& value, const std::string&,
                                                                    const std::string& user) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!text::isSafePathComponent(user)) return;
  const std::int64_t state = Value(value).toInt();
  // The switch itself is root's: the account it blocks cannot lift it.
  if (!value.empty() && !AdminNotificationBlock::setState(user, state)) return;
  // The account's own copy, for its programs to show: the cut-off writers of the monitor share
  // this file, so one locked edit.
  const std::string path = text::standardizePath(text::format(HVLocalizedString("NotificationDetailsRootFilePath"), {user}));
  schedule::ScheduleSettingsFile::edit(path, [&](Value& file) {
    if (!value.empty()) file["adminNotificationEnableState"] = Value(state);
    return true;
  });
}

void persistentStorageReadWrite::updatePeriodicCleanupDetailsInClient(const std::string& profile,
                                                                      const std::string& user, const Value& content) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto appPath = appDefaultSettingsPath(profile);
  if (!appPath || !platform::fileio::exists(*appPath)) return;
  Value appFile = storefiles::dictionaryOrEmpty(*appPath);
  Value U = appFile[user].isDictionary() ? appFile[user] : Value::dictionary();
  const Value before = U;
  if (content.contains("arch_cleanup_checked")) U["AutomaticSync"] = Value(content["arch_cleanup_checked"].toBool());
  if (content.contains("freq_days") && content["freq_days"].toInt() != -1)
    U["mNumberOfDays"] = Value(content["freq_days"].toInt());
  if (content.contains("freq_percent") && content["freq_percent"].toInt() != -1)
    U["mPercentageOfFiles"] = Value(content["freq_percent"].toInt());
  // Only a change is written and told.
  if (U == before) return;
  appFile[user] = U;
  if (storefiles::writeOwnerOnly(*appPath, appFile))
    sendRemoteManage(Value::dictionary({{"ChannelType", "archivecleanup"}}), profile, user);
}

Value persistentStorageReadWrite::updatePeriodicCleanupSettingsInPresesistance(const std::string& profile,
                                                                               const std::string& user,
                                                                               bool inXmlFormat) {
  const auto appPath = appDefaultSettingsPath(profile);
  const Value file = appPath ? storefiles::dictionaryOrEmpty(*appPath) : Value::dictionary();
  const Value& U = file[user];
  const std::int64_t checked = U["AutomaticSync"].toBool() ? 1 : 0;
  const std::int64_t days = U["mNumberOfDays"].toInt(), percent = U["mPercentageOfFiles"].toInt();
  if (inXmlFormat)
    return Value("<item arch_cleanup_checked=\"" + std::to_string(checked) + "\" freq_days=\"" + std::to_string(days) +
                 "\" freq_percent=\"" + std::to_string(percent) + "\"/>");
  return Value::dictionary({{"arch_cleanup_checked", checked}, {"freq_days", days}, {"freq_percent", percent}});
}

}  // namespace remote
