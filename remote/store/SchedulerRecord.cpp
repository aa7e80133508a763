// The dashboard's scheduler records: built from and applied to the account's schedule store
// (SchedulesArchive, its codec and lock), the schedule notification settings file and the
// notification details (cut-off) file.
//
// Time texts: the online record carries UTC digits both ways (built and applied), the local
// record the date's default text; a time no format reads refuses the record.

#include <algorithm>
#include <cmath>
#include <ctime>

#include "foundation/text/HVLocalizedString.h"
#include "platform/Clock.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/LocalCalendar.h"
#include "platform/Text.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/store/StoreFiles.h"
#include "remote/store/XmlItem.h"
#include "schedule/ScheduleSettingsFile.h"
#include "schedule/SchedulesArchive.h"

namespace remote {

namespace text = platform::text;
using platform::Date;
using platform::Value;
using storefiles::remoteTrace;

namespace {

std::string serviceUser(const std::string& user) { return user.substr(0, user.find(": ")); }

std::string notificationSettingsPath(const std::string& profile, const std::string& user) {
  const auto home = persistentStorageReadWrite::homeOf(profile);
  if (!home || !text::isSafePathComponent(serviceUser(user))) return {};
  return text::standardizePath(text::format(HVLocalizedString("NotificationDetailsFilePath"), {*home, serviceUser(user)}));
}
std::string notificationRootPath(const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString("NotificationDetailsRootFilePath"), {user}));
}

using platform::calendar::addDays;
using platform::calendar::fromTm;
using platform::calendar::localTm;
using platform::calendar::todayAt;

std::string utcDigits(Date d) {
  static const platform::DateFormatter f("MM-dd-yyyy HH:mm:ss", "en_US", "UTC");
  return f.format(d);
}

// The kind a record's set name gives: "online", "local" or "".
std::string kindOf(const std::string& setName, const std::string& profile) {
  if (setName == "Default BackupSet_" + profile) return "online";
  if (setName == "LocalBackupSet_" + profile) return "local";
  return {};
}


// The record a schedule change carries: the first of a list, or the dictionary itself; none for
// an empty list or anything that is not a record with fields.
const Value* firstRecord(const Value& content) {
  const Value& record = content.isArray() ? content.at(0) : content;
  return record.isDictionary() && record.size() > 0 ? &record : nullptr;
}

// The longest e-mail address list the dashboard may set.
constexpr std::size_t kMaxEmailAddressesBytes = 4096;

// Applies the notification fields of `record` to the schedule notification settings.
bool applyNotificationFields(Value& n, const Value& record, bool local) {
  bool changed = false;
  const auto set = [&](const char* key, Value v) {
    if (n[key] != v) changed = true;
    n[key] = std::move(v);
  };
  if (record.contains("mailnoti")) {
    const std::string m = record["mailnoti"].toString();
    set(local ? "notifyMeOfLocal" : "notifyMe", Value(m == "3" || m == "0" ? 0 : 1));
  }
  if (record.contains("email") || record.contains("mailnoti")) {
    const std::string email = record["email"].toString();
    if (email.size() > kMaxEmailAddressesBytes) {
      // Far more than any list of addresses: kept out of the account's settings, which the
      // monitor reads and checks.
      remoteTrace(text::format("Scheduler record: e-mail addresses of %@ bytes refused, the limit is %@",
                               {std::to_string(email.size()), std::to_string(kMaxEmailAddressesBytes)}));
    } else {
      set(local ? "emailIDsOfLocal" : "emailIDs", Value(email));
      set(local ? "emailEnableStateOfLocal" : "emailEnableState", Value(email.empty() ? 0 : 1));
    }
  }
  const char* miss = record.contains("misssch_mac") ? "misssch_mac" : record.contains("misssch") ? "misssch" : nullptr;
  if (miss) set("startMissedJobState", Value(record[miss].toString() == "0" ? 0 : 1));
  const char* desk = record.contains("desknoti_mac") ? "desknoti_mac" : record.contains("desknoti") ? "desknoti" : nullptr;
  if (desk) set("desktopNotfnState", Value(record[desk].toString() == "0" ? 0 : 1));
  return changed;
}

}  // namespace

std::vector<std::int64_t> persistentStorageReadWrite::getDaysFromServerUI(const std::string& freq) {
  std::vector<std::int64_t> days;
  for (const char c : freq) days.push_back(c >= '0' && c <= '9' ? (c - '0') - 1 : -1);
  return days;
}

Date persistentStorageReadWrite::nextScheduleDateForSelectedDays(Date date, const std::vector<std::int64_t>& days,
                                                                 Date now) {
  const Date candidate = todayAt(date, now);
  for (int k = 0; k < 7 && !days.empty(); ++k) {
    const Date day = addDays(candidate, k);
    const std::int64_t weekday = localTm(day).tm_wday;
    const bool selected = std::find(days.begin(), days.end(), weekday) != days.end();
    const auto wholeMinutesPast = static_cast<std::int64_t>((now.secondsSince1970 - day.secondsSince1970) / 60.0);
    if (selected && wholeMinutesPast <= 0) return day;
  }
  return addDays(candidate, 7);
}

Date persistentStorageReadWrite::nextTransferDate(Date date, std::int32_t frequency,
                                                  const std::vector<std::int64_t>& days, Date now) {
  const Date candidate = todayAt(date, now);
  const bool past = candidate.secondsSince1970 < now.secondsSince1970;
  switch (frequency) {
    case 1: {
      std::tm tm = localTm(now);
      const std::tm at = localTm(date);
      tm.tm_min = at.tm_min;
      tm.tm_sec = at.tm_sec;
      Date d = fromTm(tm);
      if (d.secondsSince1970 < now.secondsSince1970) d.secondsSince1970 += 3600;
      return d;
    }
    case 2: return past ? addDays(candidate, 1) : candidate;
    case 3: {
      // Week-days: the first Monday-to-Friday at that time not before now.
      for (int k = 0; k < 8; ++k) {
        const Date d = addDays(candidate, k);
        const int w = localTm(d).tm_wday;
        if (w >= 1 && w <= 5 && d.secondsSince1970 >= now.secondsSince1970) return d;
      }
      return candidate;
    }
    case 4: return past ? platform::calendar::addMonths(candidate, 1) : candidate;
    case 5: return nextScheduleDateForSelectedDays(date, days, now);
    default: return candidate;
  }
}

std::optional<Date> persistentStorageReadWrite::timeOfDayFromServerText(const std::string& textIn,
                                                                        const Strings& formats, Date now) {
  // A format entry "UTC:<pattern>" reads the digits as UTC; "IgnoreZone:<zone>" reads
  // "yyyy-MM-dd HH:mm:ss ZZZ" by its first two words in that zone.
  for (const std::string& entry : formats) {
    std::string zone;
    std::string pattern = entry;
    if (pattern.rfind("UTC:", 0) == 0) {
      zone = "UTC";
      pattern = pattern.substr(4);
    }
    std::optional<Date> d;
    if (pattern == "ignoreZone") {
      // The offset the text carries is honoured, so a date written here reads back as itself.
      d = platform::DateFormatter("yyyy-MM-dd HH:mm:ss ZZZ").parse(textIn);
    } else if (pattern == "repair") {
      std::string repaired;
      std::size_t start = 0;
      while (true) {
        const std::size_t c = textIn.find(':', start);
        const std::string piece = textIn.substr(start, c == std::string::npos ? std::string::npos : c - start);
        repaired += piece.empty() ? "00:" : piece + ":";
        if (c == std::string::npos) break;
        start = c + 1;
      }
      if (!repaired.empty()) repaired.pop_back();
      d = platform::DateFormatter("HH:mm:ss", "en_US", zone).parse(repaired);
    } else {
      d = platform::DateFormatter(pattern, "en_US", zone).parse(textIn);
    }
    if (d) return todayAt(*d, now);
  }
  return std::nullopt;
}

Value persistentStorageReadWrite::notificationDetailsForUser(const std::string& user, const std::string& profile) {
  const std::string path = notificationSettingsPath(profile, user);
  return path.empty() ? Value::dictionary() : schedule::ScheduleSettingsFile::read(path);
}

// --- Building --------------------------------------------------------------------------------

Value persistentStorageReadWrite::updateSchedulerInPresesistance(const std::string& profile, const std::string& user,
                                                                 const std::string& backupType, bool inXmlFormat) {
  const SchedulesArchive store = SchedulesArchive::forAccount(profile);
  const auto items = store.read().value_or(SchedulesArchive::Items{});
  const Value n = notificationDetailsForUser(user, profile);
  const Value root = schedule::ScheduleSettingsFile::read(notificationRootPath(user));
  static const platform::DateFormatter cutoffFormat("hh:mm:ss a");

  const auto line = [](const Value& r, const std::string& recno) {
    std::string s = "<item recno=\"" + recno + "\"";
    for (const char* k : {"bksetname", "nxttrftime", "schtime", "mailnoti", "email", "uname", "freq", "cutoff"})
      s += std::string(" ") + k + "=\"" + xmlitem::escapeAttribute(r[k].toString()) + "\"";
    s += " desknoti_mac=\"" + xmlitem::escapeAttribute(r["desknoti"].toString()) + "\"";
    s += " misssch_mac=\"" + xmlitem::escapeAttribute(r["misssch"].toString()) + "\"/>";
    return s;
  };

  std::string xml1, xml2;
  Value records = Value::array();
  bool matched = false;
  const std::string identity = user + ": " + profile;
  for (const NuberoScheduleItem& item : items) {
    if (item.username != identity || item.scheduleType == NuberoScheduleItem::kRestoreJob) continue;
    if (item.backupType != 0 && item.backupType != 1) continue;
    matched = true;
    const bool local = item.backupType == 1;
    Value r = Value::dictionary();
    r["recno"] = local ? "2" : "1";
    r["bksetname"] = (local ? "LocalBackupSet_" : "Default BackupSet_") + profile;
    const std::string time = local ? Value(item.scheduleTime).toString() : utcDigits(item.scheduleTime);
    r["nxttrftime"] = time;
    r["schtime"] = time;
    std::string freq;
    if (!item.selectedDaysForSchedule.empty()) {
      for (const std::int64_t d : item.selectedDaysForSchedule) freq += std::to_string(d + 1);
    } else if (item.frequency == NuberoScheduleItem::kImmediate) {
      freq = "Immediate";
    } else if (item.frequency == NuberoScheduleItem::kDaily) {
      freq = "1234567";
    }
    r["freq"] = freq;
    r["misssch"] = n.contains("startMissedJobState") ? n["startMissedJobState"].toString() : "0";
    r["desknoti"] = n.contains("desktopNotfnState") ? n["desktopNotfnState"].toString() : "0";
    r["mailnoti"] = n[local ? "notifyMeOfLocal" : "notifyMe"].toString() == "0" && n.contains(local ? "notifyMeOfLocal" : "notifyMe") ? "3" : "2";
    r["email"] = n[local ? "emailEnableStateOfLocal" : "emailEnableState"].toInt() == 1
                     ? n[local ? "emailIDsOfLocal" : "emailIDs"].toString()
                     : "";
    r["uname"] = user;
    const char* enable = local ? "LocalEnableCutoffTimeKey" : "EnableCutoffTimeKey";
    const char* at = local ? "LocalCutoffTimeKey" : "CutoffTimeKey";
    r["cutoff"] = root[enable].toInt() != 0 && root[at].asDate() ? cutoffFormat.format(*root[at].asDate()) : "";
    if (inXmlFormat) (local ? xml2 : xml1) = line(r, local ? "2" : "1");
    else records.push_back(r);
  }
  if (matched) return inXmlFormat ? Value(xml1 + xml2) : records;

  const bool local = backupType == "local";
  Value r = Value::dictionary();
  r["recno"] = local ? "2" : "1";
  r["bksetname"] = (local ? "LocalBackupSet_" : "Default BackupSet_") + profile;
  for (const char* k : {"nxttrftime", "schtime", "freq", "cutoff"}) r[k] = "";
  r["mailnoti"] = n[local ? "notifyMeOfLocal" : "notifyMe"].toString() == "0" && n.contains(local ? "notifyMeOfLocal" : "notifyMe") ? "3" : "2";
  r["email"] = n[local ? "emailEnableStateOfLocal" : "emailEnableState"].toString() == "0"
                   ? ""
                   : n[local ? "emailIDsOfLocal" : "emailIDs"].toString();
  r["desknoti"] = n["desktopNotfnState"].toString();
  r["misssch"] = n["startMissedJobState"].toString();
  r["uname"] = user;
  if (inXmlFormat) return Value(line(r, local ? "2" : "1"));
  return Value::array({r});
}

// --- Applying --------------------------------------------------------------------------------

namespace {
// The formats of the applier, in its order; online records read dated digits as UTC.
persistentStorageReadWrite::Strings applierFormats(bool online) {
  const std::string z = online ? "UTC:" : "";
  return {z + "yyyy-MM-dd HH:mm:ss", z + "dd-MM-yyyy HH:mm:ss", z + "ignoreZone", z + "MM-dd-yyyy HH:mm:ss",
          "HH:mm:ss", "repair"};
}
persistentStorageReadWrite::Strings creationFormats(bool online) {
  const std::string z = online ? "UTC:" : "";
  return {z + "yyyy-MM-dd HH:mm:ss", z + "ignoreZone", z + "dd-MM-yyyy HH:mm:ss", z + "MM-dd-yyyy HH:mm:ss",
          "HH:mm:ss", "repair"};
}
std::string underscoresAsDashes(std::string s) {
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

// freq and nxttrftime onto `item`; false when the time cannot be read.
bool applyTimeFields(NuberoScheduleItem& item, const Value& record, bool online,
                     const persistentStorageReadWrite::Strings& formats, Date now) {
  std::vector<std::int64_t> days = item.selectedDaysForSchedule;
  const std::string freq = record["freq"].toString();
  if (record.contains("freq")) {
    days = persistentStorageReadWrite::getDaysFromServerUI(freq);
    if (freq != "Immediate") item.selectedDaysForSchedule = days;
    item.frequency = days.size() == 7 ? NuberoScheduleItem::kDaily
                     : days.size() <= 6 ? NuberoScheduleItem::kSelectedDays
                                        : NuberoScheduleItem::kImmediate;
  }
  (void)online;
  if (record.contains("nxttrftime")) {
    const std::string t = record["nxttrftime"].toString();
    std::optional<Date> base = persistentStorageReadWrite::timeOfDayFromServerText(underscoresAsDashes(t), formats, now);
    if (!base) base = persistentStorageReadWrite::timeOfDayFromServerText(t, {"repair"}, now);
    if (!base) return false;
    item.scheduleTime = freq == "Immediate" ? Date{std::floor(now.secondsSince1970)}
                                            : persistentStorageReadWrite::nextTransferDate(*base, item.frequency, days, now);
  } else if (record.contains("freq")) {
    item.scheduleTime = persistentStorageReadWrite::nextTransferDate(item.scheduleTime, item.frequency, days, now);
  }
  return true;
}

// The cut-off field onto the notification details file; false when its time cannot be read.
bool applyCutoff(const std::string& path, const Value& record, bool local, const persistentStorageReadWrite::Strings& formats,
                 Date now) {
  if (!record.contains("cutoff") || path.empty()) return true;
  const std::string text = record["cutoff"].toString();
  std::optional<Date> at;
  if (!text.empty()) {
    at = persistentStorageReadWrite::timeOfDayFromServerText(text, formats, now);
    if (!at) return false;
  }
  return schedule::ScheduleSettingsFile::edit(
      path,
      [&](Value& d) {
        d[local ? "LocalEnableCutoffTimeKey" : "EnableCutoffTimeKey"] = Value(at ? 1 : 0);
        if (at) d[local ? "LocalCutoffTimeKey" : "CutoffTimeKey"] = *at;
        return true;
      });  // shared with the account's monitor, as its own writes leave it
}
}  // namespace

void persistentStorageReadWrite::updateNotificationDetails(const std::string& profile, const std::string& user,
                                                           const Value& content) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const Value* first = firstRecord(content);
  if (!first) return;
  const Value& record = *first;
  const std::string kind = kindOf(record["bksetname"].toString(), profile);
  const std::string path = notificationSettingsPath(profile, user);
  if (kind.empty() || path.empty()) return;
  schedule::ScheduleSettingsFile::edit(
      path, [&](Value& n) { return applyNotificationFields(n, record, kind == "local"); }, 0600);
}

bool persistentStorageReadWrite::createNewScheduleFromUI(const std::string& kind, const std::string& user,
                                                         const std::string& profile, const Value& content) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const Value* first = firstRecord(content);
  if (!first) return false;
  const Value& record = *first;
  const auto home = homeOf(profile);
  const auto folder = setFolder(profile, user);
  if (!home || !folder) return false;
  const Value login = storefiles::dictionaryOrEmpty(
      text::standardizePath(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {*home})));
  NuberoScheduleItem item;
  item.nuberoUserName = serviceUser(user);
  item.profileName = profile;
  item.username = user + ": " + profile;
  item.password = login["EPassword"].toString();
  item.serverName = login["serverName"].toString();
  item.userAtServer = user + "@" + login["serverName"].toString();
  item.scheduleType = NuberoScheduleItem::kBackupJob;
  if (kind == "online") {
    item.backupType = NuberoScheduleItem::kOnlineBackup;
    item.processReferenceFile = backupsetReferenceFile(true, profile, user);
  } else if (kind == "local") {
    item.backupType = NuberoScheduleItem::kLocalBackup;
    item.processReferenceFile = backupsetReferenceFile(false, profile, user);
  }
  item.setSSL("YES");
  const Date now = Date::now();
  if (!applyTimeFields(item, record, kind == "online", creationFormats(kind == "online"), now)) {
    remoteTrace(text::format("Scheduler record refused: time \"%@\" cannot be read for user %@ profile %@",
                             {record["nxttrftime"].toString(), user, profile}));
    return false;
  }
  if (!record.contains("nxttrftime") && !record.contains("freq"))
    item.scheduleTime = Date{std::floor(now.secondsSince1970)};
  const std::string path = notificationSettingsPath(profile, user);
  if (!path.empty())
    schedule::ScheduleSettingsFile::edit(path, [&](Value& n) { return applyNotificationFields(n, record, kind == "local"); }, 0600);
  applyCutoff(notificationRootPath(user), record, kind == "local", {"HH:mm:ss", "dd-MM-yyyy HH:mm:ss"}, now);

  const SchedulesArchive store = SchedulesArchive::forAccount(profile);
  const auto change = [&](SchedulesArchive::Items& items) {
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (it->username == item.username && it->backupType == item.backupType && it->backupType <= 1) {
        items.erase(it);
        break;
      }
    }
    items.push_back(item);
    return true;
  };
  // A store that reads as nothing is written new.
  if (!store.read()) return store.write({item});
  return store.edit(change);
}

bool persistentStorageReadWrite::updateSchedulerDetailsInClient(const std::string& profile, const std::string& user,
                                                                const Value& content) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const Value* first = firstRecord(content);
  if (!first) return false;  // nothing to apply
  const Value& record = *first;
  const std::string kind = kindOf(record["bksetname"].toString(), profile);
  const SchedulesArchive store = SchedulesArchive::forAccount(profile);
  const auto wantsSchedule = [&] {
    return (record["freq"].isString() && !record["freq"].asString().empty()) ||
           (record["nxttrftime"].isString() && !record["nxttrftime"].asString().empty());
  };
  const auto items = store.read().value_or(SchedulesArchive::Items{});
  if (items.empty()) {
    if (wantsSchedule()) return createNewScheduleFromUI(kind, user, profile, record);
    updateNotificationDetails(profile, user, record);
    return true;
  }
  const std::string identity = user + ": " + profile;
  bool kindExists = false;
  for (const auto& i : items)
    if (i.username == identity && ((kind == "online" && i.backupType == 0) || (kind == "local" && i.backupType == 1)))
      kindExists = true;
  if (!kindExists) {
    if (wantsSchedule()) {
      // Created with this record's fields; nothing further to change on it.
      return createNewScheduleFromUI(kind, user, profile, record);
    }
    updateNotificationDetails(profile, user, record);
  }

  const bool qarn = isQarnUser(user);
  const bool online = kind == "online";
  const Date now = Date::now();
  const std::string freq = record["freq"].toString();
  bool refused = false, changedAny = false;
  const bool ok = store.edit([&](SchedulesArchive::Items& all) {
    for (auto it = all.begin(); it != all.end();) {
      NuberoScheduleItem& item = *it;
      bool chosen = item.username == identity && item.scheduleType != NuberoScheduleItem::kRestoreJob;
      if (chosen && qarn) chosen = (online && item.backupType == 0) || (kind == "local" && item.backupType == 1);
      else if (chosen) chosen = !(online && item.backupType == 1) && !(kind == "local" && item.backupType == 0) && !kind.empty();
      if (!chosen) {
        ++it;
        continue;
      }
      NuberoScheduleItem changed = item;
      changed.setSSL("YES");
      if (!applyTimeFields(changed, record, online, applierFormats(online), now)) {
        refused = true;
        return false;
      }
      changedAny = true;
      if (record.contains("freq") && record["freq"].isString() && freq.empty()) {
        it = all.erase(it);  // an empty freq deletes the schedule
        continue;
      }
      item = changed;
      ++it;
    }
    return changedAny;
  });
  if (refused) {
    remoteTrace(text::format("Scheduler record refused: time \"%@\" cannot be read for user %@ profile %@",
                             {record["nxttrftime"].toString(), user, profile}));
    return false;
  }
  const std::string path = notificationSettingsPath(profile, user);
  if (!path.empty() && !kind.empty())
    schedule::ScheduleSettingsFile::edit(path, [&](Value& n) { return applyNotificationFields(n, record, !online); }, 0600);
  const Strings cutoffFormats = online ? Strings{"HH:mm:ss", "dd-MM-yyyy HH:mm:ss", "UTC:ignoreZone", "hh:mm:ss a",
                                                 "MM-dd-yyyy HH:mm:ss", "repair"}
                                       : Strings{"HH:mm:ss", "dd-MM-yyyy HH:mm:ss", "hh:mm:ss a", "repair"};
  applyCutoff(notificationRootPath(user), record, !online, cutoffFormats, now);
  return ok || !changedAny;
}

}  // namespace remote
