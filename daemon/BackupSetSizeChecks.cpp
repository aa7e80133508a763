/*
 * Decides on each pass, separately for the online and the local set, whether a size run starts,
 * goes on or is stopped. An account name in the set's flag file leads check() to that account's
 * size table, from which the items to measure are picked; the flag then gets the .progress suffix
 * and the calculator is started. An empty flag stops the calculator, while the suffix makes later
 * passes leave the run alone. mutex_ guards the calculator pointers, the online user name and the
 * start times, and is released before file work and calls into a calculator. Until calculators are
 * set, check() returns at once.
 */
#include "daemon/BackupSetSizeChecks.h"

#include <thread>

#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/AccountRights.h"
#include "platform/Dispatch.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace text = platform::text;
using platform::Value;

namespace {

const std::string kProgress = ".progress";
// Read limit for the flag files and also for the file that names the local destination drive.
constexpr std::size_t kFlagMaxBytes = 4096;
// The user-level programs rewrite the flag files through the group; never writable by others.
constexpr unsigned kFlagFileMode = 0644;  // the daemon's; the account's programs only read it

}  // namespace

void BackupSetSizeChecks::useSizeCalculators(NuberoDaemonController& controller, std::shared_ptr<SizeCalculator> online,
                                             std::shared_ptr<SizeCalculator> local) {
  // The lambdas below keep this raw pointer, so the controller must outlive every use of env_.
  // Functions the caller already supplied are kept; only the empty ones are filled in.
  NuberoDaemonController* c = &controller;
  if (!env_.consoleUserName) env_.consoleUserName = [c] { return c->getConsoleUserName(); };
  if (!env_.killFileManagerWithProcessID) env_.killFileManagerWithProcessID = [c](int pid) {
    c->killFileManagerWithProcessID(pid);
  };
  if (!env_.typeOfUser) env_.typeOfUser = [c](const std::string& user) { return c->registry().typeOfUser(user); };
  if (!env_.trace) env_.trace = [](const std::string& line) {
    HVBackupProgressLogger::progressLogger().logDaemonTrace(line, true);
  };
  setSizeCalculators(std::move(online), std::move(local));
}

void BackupSetSizeChecks::setSizeCalculators(std::shared_ptr<SizeCalculator> online,
                                             std::shared_ptr<SizeCalculator> local) {
  std::lock_guard lock(mutex_);
  online_ = std::move(online);
  local_ = std::move(local);
}

std::shared_ptr<SizeCalculator> BackupSetSizeChecks::calculator(bool local) const {
  // Hands out a copy of the pointer, so callers work on the calculator without holding the mutex
  // and it stays alive even if setSizeCalculators replaces it meanwhile.
  std::lock_guard lock(mutex_);
  return local ? local_ : online_;
}

std::string BackupSetSizeChecks::mBackugroundSizeCalculationUser() const {
  std::lock_guard lock(mutex_);
  return mBackugroundSizeCalculationUser_;
}

void BackupSetSizeChecks::trace(const std::string& line) const {
  if (env_.trace) env_.trace(line);
}

// The console name ends up in a path, so a name that is not a safe single component gives "". A
// pattern starting with "%@" takes the account's home in that place; another pattern takes the
// console name itself.
std::string BackupSetSizeChecks::flagFile(bool local) const {
  const std::string console = env_.consoleUserName ? env_.consoleUserName() : std::string();
  if (console.empty() || !text::isSafePathComponent(console)) return {};
  const std::string value = HVLocalizedString(local ? "LocalBackupsetSizeFlagPath" : "BackupsetSizeFlagPath");
  if (!text::startsWith(value, "%@")) return text::format(value, {console});
  const std::string home = platform::hostpaths::homeForUser(console).value_or("");
  return home.empty() ? std::string() : text::format(value, {home});
}

std::string BackupSetSizeChecks::sizeTable(bool local, const std::string& user) const {
  const std::string console = env_.consoleUserName ? env_.consoleUserName() : std::string();
  // The user comes from the flag file's text and becomes part of the path, hence the component
  // test. The home is still that of the console account, which may be a different name.
  if (console.empty() || !text::isSafePathComponent(user)) return {};
  const std::string home = platform::hostpaths::homeForUser(console).value_or("");
  if (home.empty()) return {};
  const std::string table =
      text::format(HVLocalizedString(local ? "LocalBackupsetSizePath" : "BackupsetSizePath"), {home, user});
  if (local || !env_.typeOfUser) return table;
  const long kind = env_.typeOfUser(user);
  // Online accounts of kind 1 or 2 read NetworkDriveSize.plist, in the same folder as the regular
  // table, until their status file confirms the enumeration. Local sets returned above and do not
  // depend on the kind.
  if ((kind == 1 || kind == 2) && dedupEnumerationUnconfirmed(home, user))
    return text::appendingPathComponent(text::deletingLastPathComponent(table), "NetworkDriveSize.plist");
  return table;
}

bool BackupSetSizeChecks::dedupEnumerationUnconfirmed(const std::string& home, const std::string& user) const {
  std::optional<Value> status =
      platform::plist::readFile(text::format(HVLocalizedString("UserStatusForDedup"), {home, user}));
  if (!status) return true;
  const Value& v = (*status)["EnumerationStatus"];
  // Only the string "0" confirms. A missing file, a missing key or a value of another type counts
  // as unconfirmed.
  return !(v.isString() && v.asString() == "0");
}

// The drive the account's local backups go to, as the desktop application chose it.
bool BackupSetSizeChecks::localDestinationIsFat(const std::string& console, const std::string& user) const {
  if (console.empty() || !text::isSafePathComponent(console) || !text::isSafePathComponent(user)) return false;
  const std::string home = platform::hostpaths::homeForUser(console).value_or("");
  const std::string pattern = HVLocalizedString("DestinationDrivePath");
  // A lookup that yields the key itself is treated as having no path. This, like a missing home,
  // an unreadable drive file or a drive path that is not absolute, gives false.
  if (home.empty() || pattern.empty() || pattern == "DestinationDrivePath") return false;
  const std::optional<std::string> drive =
      platform::safefile::readFile(text::standardizePath(text::format(pattern, {home, user})), kFlagMaxBytes);
  const std::string path = drive ? text::trim(*drive) : std::string();
  return !path.empty() && path[0] == '/' && HVUtility::isFATFileSystem(path);
}

std::optional<std::string> BackupSetSizeChecks::readFlag(bool local) const {
  const std::string path = flagFile(local);
  if (path.empty()) return std::nullopt;
  std::optional<std::string> flag = platform::safefile::readFile(path, kFlagMaxBytes);
  // Trimming lets a flag that ends in a newline still match the .progress suffix and yield a
  // usable account name. nullopt means no path or no readable file, as opposed to an empty flag.
  if (flag) *flag = text::trim(*flag);
  return flag;
}

bool BackupSetSizeChecks::writeFlagOnce(bool local, const std::string& contents) const {
  const std::string path = flagFile(local);
  const std::string console = env_.consoleUserName ? env_.consoleUserName() : std::string();
  if (path.empty() || console.empty()) return false;
  // A flag file in the console account's home is written only where that account may write it.
  const std::string home = platform::hostpaths::homeForUser(console).value_or("");
  // The added slash keeps a home such as /Users/al from matching a path under /Users/alice. Paths
  // outside the home are written with the daemon's own rights.
  if (home.empty() || !text::startsWith(path, home + "/"))
    return SettingsFileWriter::writeBytes(path, contents, kFlagFileMode);
  // Without the account's rights the write fails; it does not fall back to the daemon's.
  const std::optional<platform::AccountRights> rights = platform::accountRightsOf(console);
  return rights && SettingsFileWriter::writeBytesForAccount(*rights, path, contents, kFlagFileMode);
}

// Blocks the calling thread while it retries: each failed attempt is followed by the pause, so
// three failures take 3 x 1000 ms with the default. Without a flag path it returns at once, as
// retrying could not help.
void BackupSetSizeChecks::writeFlag(bool local, const std::string& contents) {
  if (flagFile(local).empty()) return;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (writeFlagOnce(local, contents)) return;
    std::this_thread::sleep_for(env_.retryPause);
  }
}

// Emptying the flag drops the request, and it also makes the next check() stop the calculator.
void BackupSetSizeChecks::unscheduleSizeCalculation(bool local) { writeFlag(local, ""); }

void BackupSetSizeChecks::reStartSizeCalacualtion(bool local) {
  {
    std::lock_guard lock(mutex_);
    // Forgetting the last start keeps the 5-second limit from delaying the request restored below.
    previousStart_[local ? 1 : 0].reset();
  }
  std::optional<std::string> flag = readFlag(local);
  if (!flag || !text::endsWith(*flag, kProgress)) return;
  // "bob.progress" has 12 characters and the suffix 9, so "bob" is written back and the next pass
  // sees a fresh request. A flag without the suffix is left as it is.
  writeFlag(local, flag->substr(0, flag->size() - kProgress.size()));
}

void BackupSetSizeChecks::stopCalculator(const std::shared_ptr<SizeCalculator>& c) {
  if (!c) return;
  c->setShouldStopSizeCalculation(true);
  // The stop request goes first, then the helper process is killed if there is one; a process
  // identifier of 0 or below means there is nothing to kill.
  if (env_.killFileManagerWithProcessID && c->processIdentifier() > 0)
    env_.killFileManagerWithProcessID(c->processIdentifier());
}

void BackupSetSizeChecks::check(bool local) {
  const std::shared_ptr<SizeCalculator> calc = calculator(local);
  if (!calc) return;
  std::optional<std::string> flag = readFlag(local);
  // A flag that cannot be read counts as empty. The stop is repeated on every such pass, even when
  // no run is going.
  if (!flag || flag->empty()) {
    stopCalculator(calc);
    return;
  }
  if (text::endsWith(*flag, kProgress)) return;
  const std::string user = *flag;

  const std::string tablePath = sizeTable(local, user);
  std::optional<Value> table = tablePath.empty() ? std::nullopt : platform::plist::readFile(tablePath);
  // Without a usable table there is nothing to measure, so the request is dropped instead of being
  // tried again on every pass.
  if (!table || !table->isDictionary() || table->asDictionary().empty()) {
    unscheduleSizeCalculation(local);
    return;
  }
  // Read once, so that one value applies to the whole table even if the main queue changes it
  // during the loop. With {"/a": "10", "/b": "--"} a normal run takes only /b, and a display run
  // takes both.
  const bool all = calc->shouldCalculateSizeForUIDisplay();
  std::vector<std::string> items;
  for (const auto& [path, size] : table->asDictionary())
    if (all || (size.isString() && size.asString() == "--")) items.push_back(path);
  if (items.empty()) {
    unscheduleSizeCalculation(local);
    return;
  }

  // At most one start every 5 seconds: a pass within that time only forgets the last start.
  {
    std::lock_guard lock(mutex_);
    auto& previous = previousStart_[local ? 1 : 0];
    if (previous) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(env_.now() - *previous);
      // Cleared in both cases, so a request is put off by one pass at most. After a start at 0 s,
      // a request seen at 2 s returns here with its flag untouched, and the pass at 3 s starts it.
      previous.reset();
      if (elapsed < std::chrono::seconds(5)) return;
    }
  }
  if (calc->isCalculatingSize()) stopCalculator(calc);

  const std::string console = env_.consoleUserName ? env_.consoleUserName() : std::string();
  std::string runUser = user;
  if (local) {
    // The local request may have changed while the old run stopped.
    std::optional<std::string> again = readFlag(true);
    if (!again || again->empty()) return;
    runUser = *again;
  }
  // Marked before the run begins, so later passes return at the suffix test and do not start it
  // again.
  writeFlag(local, runUser + kProgress);
  if (!local) {
    std::lock_guard lock(mutex_);
    mBackugroundSizeCalculationUser_ = runUser;
  }
  // The names and the per-set setup must be in place before calculateSizeForFilePaths uses the
  // calculator.
  calc->setDelegateNames(runUser, console);
  if (!local) calc->initializeExcludeControllerWithUserName(runUser, console);
  else calc->setMIsFat32(localDestinationIsFat(console, runUser));
  calc->calculateSizeForFilePaths(items);
  std::lock_guard lock(mutex_);
  previousStart_[local ? 1 : 0] = env_.now();
}

// Sets the mark that CalculateSizeOnNuberoAppLaunchAndSuccessfullLogin clears when it requests a
// full recomputation.
void BackupSetSizeChecks::markBackupSetChanged(bool local) {
  if (auto c = calculator(local)) {
    if (local)
      c->setShouldLocalBackupsetChanged(true);
    else
      c->setShouldOnlineBackupsetChanged(true);
  }
}

void BackupSetSizeChecks::CalculateSizeOnNuberoAppLaunchAndSuccessfullLogin(const std::string& user) {
  for (bool local : {false, true}) {
    auto c = calculator(local);
    if (!c || c->isBackupSetSizeCalculationGoingOn()) continue;
    trace(local ? "CalculateSizeOnNuberoAppLaunchAndSuccessfullLogin Recalcualte for local backup"
                : "CalculateSizeOnNuberoAppLaunchAndSuccessfullLogin Recalcualte for online backup");
    // A single attempt, without writeFlag's pauses, so the message handler is not held up by
    // retries.
    writeFlagOnce(local, user);
    if (local)
      c->setShouldLocalBackupsetChanged(false);
    else
      c->setShouldOnlineBackupsetChanged(false);
    // Makes the check() that picks up this flag measure every item in the table, not just those
    // marked "--".
    c->setShouldCalculateSizeForUIDisplay(true);
  }
  trace("CalculateSizeOnNuberoAppLaunchAndSuccessfullLogin");
}

void BackupSetSizeChecks::StopSizeCalculationOfUIDisplay() {
  trace("StopSizeCalculationOfUIDisplay");
  for (bool local : {false, true}) {
    auto c = calculator(local);
    if (!c || !c->shouldCalculateSizeForUIDisplay()) continue;
    trace(local ? "StopSizeCalculationOfUIDisplay local backup stop calculation"
                : "StopSizeCalculationOfUIDisplay online backup stop calculation");
    // Stopping waits for the run to end: off the main queue.
    platform::globalQueue().async([c] { c->setShouldStopSizeCalculation(true); });
  }
  for (bool local : {false, true})
    if (auto c = calculator(local)) c->setShouldCalculateSizeForUIDisplay(false);
}
