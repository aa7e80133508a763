/*
 * Translates a job's kind into property-list key names and uses them to load and store that job's
 * e-mail and cut-off settings for one account, and to read its administrator locks. The key
 * lookups return nothing for an unsupported kind, which the functions built on them turn into
 * empty or default settings, or into a write that does nothing. Paths come from localized-string
 * templates filled with the account name, and an unsuitable name yields an empty path. The e-mail
 * address functions at the end stand apart: they work on text alone and touch no file.
 */
#include "monitor/scheduler/ScheduleAccountFiles.h"


#include "foundation/text/HVLocalizedString.h"
#include "monitor/scheduler/ScheduleNextRun.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "schedule/ScheduleSettingsFile.h"

namespace monitor {

namespace text = platform::text;
using platform::Value;
using schedule::ScheduleSettingsFile;

// The restore test comes first, so a restore job gets the restore keys whatever its backupType.
// For backup jobs the last return is a catch-all: a backupType that is neither online nor network
// drive uses the local keys, whereas cutoffKeysFor rejects an unknown one.
std::optional<EmailKeys> ScheduleAccountFiles::emailKeysFor(const NuberoScheduleItem& job) {
  if (job.scheduleType == NuberoScheduleItem::kRestoreJob)
    return EmailKeys{"emailEnableStateOfRestore", "emailIDsOfRestore", "notifyMeOfRestore"};
  if (job.scheduleType != NuberoScheduleItem::kBackupJob) return std::nullopt;
  if (job.backupType == NuberoScheduleItem::kOnlineBackup) return EmailKeys{"emailEnableState", "emailIDs", "notifyMe"};
  if (job.backupType == NuberoScheduleItem::kNetworkDriveBackup)
    return EmailKeys{"emailEnableStateOfNetworkDrive", "emailIDsOfNetworkDrive", "notifyMeOfNetworkDrive"};
  return EmailKeys{"emailEnableStateOfLocal", "emailIDsOfLocal", "notifyMeOfLocal"};
}

// Looks at backupType alone, so a restore job shares the cut-off keys of the backup type it
// carries.
std::optional<CutoffKeys> ScheduleAccountFiles::cutoffKeysFor(const NuberoScheduleItem& job) {
  switch (job.backupType) {
    case NuberoScheduleItem::kOnlineBackup: return CutoffKeys{"EnableCutoffTimeKey", "CutoffTimeKey"};
    case NuberoScheduleItem::kLocalBackup: return CutoffKeys{"LocalEnableCutoffTimeKey", "LocalCutoffTimeKey"};
    case NuberoScheduleItem::kNetworkDriveBackup:
      return CutoffKeys{"NetworkDriveEnableCutoffTimeKey", "NetworkDriveCutoffTimeKey"};
    default: return std::nullopt;
  }
}

std::string ScheduleAccountFiles::notificationSettingsPath(const std::string& account) const {
  if (!text::isSafePathComponent(account) || home_.empty()) return "";
  return text::standardizePath(text::format(HVLocalizedString("NotificationDetailsFilePath"), {home_, account}));
}

std::string ScheduleAccountFiles::cutoffDetailsPath(const std::string& account) {
  if (!text::isSafePathComponent(account)) return "";
  return text::standardizePath(text::format(HVLocalizedString("NotificationDetailsRootFilePath"), {account}));
}

std::string ScheduleAccountFiles::lockDetailsPath(const std::string& account) {
  if (!text::isSafePathComponent(account)) return "";
  return text::standardizePath(text::format(HVLocalizedString("lockDetailsPath"), {account}));
}

std::optional<EmailSettings> ScheduleAccountFiles::readEmail(const std::string& account,
                                                            const NuberoScheduleItem& job) const {
  const std::optional<EmailKeys> keys = emailKeysFor(job);
  const Value file = ScheduleSettingsFile::read(notificationSettingsPath(account));
  // An empty result means nothing is stored at all. A file that holds entries for other job kinds
  // only still gives a value, so the caller can't take a value as proof that this kind was ever
  // saved.
  if (!keys || file.size() == 0) return std::nullopt;
  EmailSettings s;
  s.enabled = file[keys->enabled].toBool();
  s.addresses = file[keys->addresses].asString();
  s.notifyMe = file[keys->notify].asInt(0);
  return s;
}

bool ScheduleAccountFiles::writeEmail(const std::string& account, const NuberoScheduleItem& job,
                                      const EmailSettings& s) const {
  const std::optional<EmailKeys> keys = emailKeysFor(job);
  // A job kind without keys has nothing to store, so this counts as success and the file is not
  // touched.
  if (!keys) return true;
  return ScheduleSettingsFile::edit(notificationSettingsPath(account), [&](Value& file) {
    // Stored as the number 1 or 0, while writeCutoff stores its flag as a bool; both are read back
    // through toBool().
    file.set(keys->enabled, s.enabled ? 1 : 0);
    file.set(keys->addresses, s.addresses);
    file.set(keys->notify, s.notifyMe);
    return true;
  }, 0600);
}

CutoffSettings ScheduleAccountFiles::readCutoff(const std::string& account, const NuberoScheduleItem& job,
                                                platform::Date now) const {
  // The defaults are set up front, so the early return and a file without usable entries both end
  // as off at 05:00.
  CutoffSettings s{false, nextrun::getDefault5AMDateValue(now)};
  const std::optional<CutoffKeys> keys = cutoffKeysFor(job);
  if (!keys) return s;
  const Value file = ScheduleSettingsFile::read(cutoffDetailsPath(account));
  s.enabled = file[keys->enabled].toBool();
  // The stored time counts only while the cut-off is enabled. With a stored 22:00 and the flag
  // off, the result is 05:00; an enabled entry whose time is not a date also keeps 05:00.
  if (s.enabled)
    if (std::optional<platform::Date> t = file[keys->time].asDate()) s.time = *t;
  return s;
}

bool ScheduleAccountFiles::writeCutoff(const std::string& account, const NuberoScheduleItem& job,
                                       const CutoffSettings& s) const {
  const std::optional<CutoffKeys> keys = cutoffKeysFor(job);
  if (!keys) return true;
  return ScheduleSettingsFile::edit(cutoffDetailsPath(account), [&](Value& file) {
    file.set(keys->enabled, s.enabled);
    file.set(keys->time, s.time);
    return true;
  });
}

AdminLocks ScheduleAccountFiles::readLocks(const std::string& account, const NuberoScheduleItem& job) {
  AdminLocks locks;
  const std::string path = lockDetailsPath(account);
  // Only the daemon writes the administrator's locks: a file another account could have put or
  // changed there locks nothing.
  const std::optional<std::string> bytes =
      path.empty() ? std::nullopt : platform::safefile::readFileOwnedBy(path, std::nullopt, platform::safefile::kPropertyListMaxBytes);
  const std::optional<Value> file = bytes ? platform::plist::parse(*bytes) : std::nullopt;
  // Unreadable, unparsable and non-dictionary content all end here with `present` false and no
  // lock set.
  if (!file || !file->isDictionary()) return locks;
  // Both conditions must hold for "DB": a restore job of the online type reads "freqLB", not
  // "freqDB".
  const std::string suffix =
      job.scheduleType == NuberoScheduleItem::kBackupJob && job.backupType == NuberoScheduleItem::kOnlineBackup ? "DB" : "LB";
  auto flag = [&](const char* key) { return (*file)[key + suffix].toBool(); };
  // Set as soon as a dictionary was read, even if none of the flags below turns out to be true.
  locks.present = true;
  locks.time = flag("nxttrftime");
  locks.frequency = flag("freq");
  locks.cutoff = flag("cutoff");
  locks.email = flag("email");
  locks.desktopNotice = flag("desknoti");
  locks.missedJob = flag("misssch");
  return locks;
}

// "^[A-Z0-9._%+-]+@[A-Z0-9.-]+\\.[A-Z0-9]{2,64}$" ignoring case, by one scan of the text: an
// address of any length is checked in linear time and constant stack.
bool isValidEmail(const std::string& address) {
  // Spelled out as ASCII ranges so that the answer does not depend on the locale; bytes above 127
  // never match.
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // Splitting at the first "@" is enough: a second one lands in the domain or the last label,
  // where it is not an accepted character.
  const std::size_t at = address.find('@');
  if (at == 0 || at == std::string::npos) return false;
  for (std::size_t i = 0; i < at; ++i) {
    const char c = address[i];
    if (!alnum(c) && c != '.' && c != '_' && c != '%' && c != '+' && c != '-') return false;
  }
  const std::size_t dot = address.rfind('.');
  // The last label comes after the last dot, with at least one character between it and the "@".
  if (dot == std::string::npos || dot < at + 2) return false;
  for (std::size_t i = at + 1; i < dot; ++i) {
    const char c = address[i];
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  const std::size_t last = address.size() - dot - 1;
  if (last < 2 || last > 64) return false;
  for (std::size_t i = dot + 1; i < address.size(); ++i)
    if (!alnum(address[i])) return false;
  return true;
}

EmailCheck checkEmailAddresses(const std::string& field) {
  std::string replaced = field;
  for (char& c : replaced)
    if (c == ';') c = ',';
  EmailCheck check{replaced, true};
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = replaced.find(',', start);
    std::string part = replaced.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Only leading blanks are skipped; a blank after an address stays in the part and makes it
    // invalid.
    const std::size_t first = part.find_first_not_of(" \t\r\n");
    part = first == std::string::npos ? "" : part.substr(first);
    if (!isValidEmail(part)) {
      check.valid = false;
      break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return check;
}

}  // namespace monitor
