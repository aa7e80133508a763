/*
 * Records each calculated size in property lists in the console account's home and, when a run
 * ends, answers the flag file that asked for it. The path helpers build every file name from the
 * console account's home and the service user, and an empty name means there is nothing to write.
 * Each result updates the detailed file and, if present, the plain one; the end of the run reads
 * the plain sizes to choose the answer. The names are shared between threads under mutex_, which
 * is held only to copy or set them. The job variant writes the same sizes but passes results and
 * the end to handlers.
 */
#include "watch/HVSizeCalculationDelegate.h"

#include <thread>

#include "platform/SafeFile.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace text = platform::text;

using platform::Value;

void HVSizeCalculationDelegate::setUserName(std::string v) {
  std::lock_guard lock(mutex_);
  userName_ = std::move(v);
}

std::string HVSizeCalculationDelegate::userName() const {
  std::lock_guard lock(mutex_);
  return userName_;
}

void HVSizeCalculationDelegate::setConsoleUserName(std::string v) {
  std::lock_guard lock(mutex_);
  consoleUserName_ = std::move(v);
}

// The name is copied and the lock released before the lookup. mutex_ is not recursive, so neither
// this nor userName() may be called while holding it.
std::string HVSizeCalculationDelegate::home() const {
  std::string console;
  {
    std::lock_guard lock(mutex_);
    console = consoleUserName_;
  }
  if (console.empty()) return {};
  return platform::hostpaths::homeForUser(console).value_or("");
}

std::string HVSizeCalculationDelegate::detailedSizeFile(bool local) const {
  const std::string h = home();
  if (h.empty()) return {};
  return text::format(HVLocalizedString(local ? "NewLocalBackupsetSizePath" : "NewOnlineBackupsetSizePath"),
                      {h, userName()});
}

std::string HVSizeCalculationDelegate::plainSizeFile(bool local, const std::string& user, bool atEnd) const {
  const std::string h = home();
  if (h.empty()) return {};
  const std::string plain =
      text::format(HVLocalizedString(local ? "LocalBackupsetSizePath" : "BackupsetSizePath"), {h, user});
  // For online sets of account kinds 1 and 2 with dedup status on, one shared file name replaces
  // the per-user one. It is placed beside the detailed file during the run and beside the plain
  // file at the end.
  if (!local && accountKind_) {
    const int kind = accountKind_(user);
    if ((kind == 1 || kind == 2) && checkDedupStatusFromPlist()) {
      const std::string folder = text::deletingLastPathComponent(atEnd ? plain : detailedSizeFile(false));
      return text::appendingPathComponent(folder, "NetworkDriveSize.plist");
    }
  }
  return plain;
}

std::string HVSizeCalculationDelegate::flagFile(bool local) const {
  std::string console;
  {
    std::lock_guard lock(mutex_);
    console = consoleUserName_;
  }
  const std::string value = HVLocalizedString(local ? "LocalBackupsetSizeFlagPath" : "BackupsetSizeFlagPath");
  if (console.empty()) return {};
  // A setting that starts with the placeholder is a path below the home folder and is filled with
  // it; in any other the placeholder stands for the console account's name.
  if (text::startsWith(value, "%@")) {
    const std::string h = home();
    return h.empty() ? std::string() : text::format(value, {h});
  }
  return text::format(value, {console});
}

bool HVSizeCalculationDelegate::checkDedupStatusFromPlist() const {
  const std::string h = home();
  if (h.empty()) return true;
  std::optional<Value> v = platform::plist::readFile(text::format(HVLocalizedString("UserStatusForDedup"), {h, userName()}));
  if (!v) return true;
  const Value& s = (*v)["EnumerationStatus"];
  // Only the text "0" turns the status off. No home, an unreadable file or a value that is not a
  // string all count as on.
  return !(s.isString() && s.asString() == "0");
}

void HVSizeCalculationDelegate::didCalculateSize(std::int64_t size, std::int64_t count, const std::string& path,
                                                 bool local, bool canBackup) {
  const std::string user = userName();
  if (user.empty() || path.empty()) return;
  const std::string detailed = detailedSizeFile(local);
  const std::string plain = plainSizeFile(local, user, false);
  if (detailed.empty()) return;
  // The files are the console account's: written only where that account may write them.
  const std::optional<platform::AccountRights> rights = accountRights();
  if (!rights) return;
  std::optional<Value> d = platform::plist::readFile(detailed);
  // A missing or unusable detailed file is started anew, and an earlier entry for the same path is
  // replaced. The plain file is different: it is only updated, never created here.
  Value details = d && d->isDictionary() ? *d : Value::dictionary({});
  details[path] = Value::dictionary({{"fileCount", count}, {"fileSize", size}, {"fileStatus", canBackup}});
  SettingsFileWriter::writePlistForAccount(*rights, detailed, details, 0644);
  std::optional<Value> p = platform::plist::readFile(plain);
  if (p && p->isDictionary()) {
    (*p)[path] = std::to_string(size);
    SettingsFileWriter::writePlistForAccount(*rights, plain, *p, 0644);
  }
}

std::optional<platform::AccountRights> HVSizeCalculationDelegate::accountRights() const {
  std::string console;
  {
    std::lock_guard lock(mutex_);
    console = consoleUserName_;
  }
  if (console.empty()) return std::nullopt;
  return platform::accountRightsOf(console);
}

void HVSizeCalculationDelegate::didFinishSizeCalculation(bool local) {
  // Cleared before any of the early returns below, so the display request ends with the run even
  // when no flag file is answered.
  display_.store(false);
  const std::string flag = flagFile(local);
  if (flag.empty()) return;
  std::optional<std::string> flagText = platform::safefile::readFile(flag, 4096);
  if (!flagText) return;
  const std::string t = text::trim(*flagText);
  static const std::string kProgress = ".progress";
  // Only a request marked as in progress is answered, and only for the current user: "u1.progress"
  // gives "u1". The text was trimmed first, as a trailing newline would hide the suffix.
  if (t.empty() || !text::endsWith(t, kProgress)) return;
  const std::string user = t.substr(0, t.size() - kProgress.size());
  if (user != userName()) return;
  bool unknownLeft = false;
  std::optional<Value> sizes = platform::plist::readFile(plainSizeFile(local, user, true));
  if (sizes)
    for (const auto& [k, v] : sizes->asDictionary()) unknownLeft = unknownLeft || v.asString() == "--";
  // The user's name is written back if any size is still "--"; otherwise the flag file is emptied.
  const std::string answer = unknownLeft ? user : std::string();
  // A flag file in the console account's home is written only where that account may write it.
  const std::string h = home();
  // The added slash keeps a home of "/home/a" from matching a flag file below "/home/ab".
  const bool inHome = !h.empty() && text::startsWith(flag, h + "/");
  const std::optional<platform::AccountRights> rights = inHome ? accountRights() : std::nullopt;
  if (inHome && !rights) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (inHome ? SettingsFileWriter::writeBytesForAccount(*rights, flag, answer, 0644)
               : SettingsFileWriter::writeBytes(flag, answer, 0644))
      return;
    std::this_thread::sleep_for(retryPause_);
  }
}

// Both handlers are replaced under one lock, so a run never sees the result handler of one job
// with the end handler of another.
void JobSizeCalculationDelegate::setResultHandlers(NBSizeResult result, std::function<void()> finished) {
  std::lock_guard lock(handlersMutex_);
  result_ = std::move(result);
  finished_ = std::move(finished);
}

void JobSizeCalculationDelegate::didCalculateSize(std::int64_t size, std::int64_t count, const std::string& path,
                                                  bool local, bool canBackup) {
  // The files are written before the job hears of the result. The handler is then called on a copy
  // outside the lock, so it may set handlers itself without a deadlock.
  HVSizeCalculationDelegate::didCalculateSize(size, count, path, local, canBackup);
  NBSizeResult result;
  {
    std::lock_guard lock(handlersMutex_);
    result = result_;
  }
  if (result) result(path, size, count, canBackup);
}

void JobSizeCalculationDelegate::didFinishSizeCalculation(bool) {
  setShouldCalculateSizeForUIDisplay(false);
  std::function<void()> finished;
  {
    std::lock_guard lock(handlersMutex_);
    finished = std::move(finished_);
    // Both are cleared before the end handler runs, so handlers it sets for a next run are kept. A
    // moved-from function has no specified content, hence the explicit reset.
    finished_ = nullptr;
    result_ = nullptr;
  }
  if (finished) finished();
}
