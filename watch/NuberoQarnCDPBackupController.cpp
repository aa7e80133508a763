#include "watch/NuberoQarnCDPBackupController.h"

#include <sys/stat.h>

#include <algorithm>

#include "foundation/text/HVLocalizedString.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "schedule/SchedulesArchive.h"
#include "watch/DataFilter.h"

namespace watch {
namespace text = platform::text;
using platform::Value;

namespace {
void daemonTrace(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line); }
std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}
std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}
bool isAtOrBelow(const std::string& path, const std::string& folder) {
  return NuberoOperationFileExcludeController::isAtOrBelow(path, folder);
}
std::size_t joinedSize(const std::vector<std::string>& v) {
  std::size_t n = v.empty() ? 0 : v.size() - 1;
  for (const auto& p : v) n += p.size();
  return n;
}
// Drops duplicates and paths below another member; keeps the order of the rest.
std::vector<std::string> withoutCovered(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> all(paths.begin(), paths.end()), seen;
  std::vector<std::string> out;
  for (const auto& p : paths) {
    bool covered = false;
    for (std::string up = parentOf(p); !up.empty() && !covered; up = up == "/" ? "" : parentOf(up))
      covered = all.contains(up);
    if (!covered && seen.insert(p).second) out.push_back(p);
  }
  return out;
}
}  // namespace

NuberoQarnCDPBackupController::NuberoQarnCDPBackupController(Environment env) : env_(std::move(env)) {}

NuberoQarnCDPBackupController::~NuberoQarnCDPBackupController() {
  stopCDPController();
  timerQueue_.sync([] {});
}

std::string NuberoQarnCDPBackupController::userName() const {
  std::lock_guard lock(mLock);
  return userName_;
}
std::string NuberoQarnCDPBackupController::profileName() const {
  std::lock_guard lock(mLock);
  return profileName_;
}
bool NuberoQarnCDPBackupController::hasRunningWatcher() const {
  std::lock_guard lock(mLock);
  return cdpController_ != nullptr;
}
FSMonitor::Reader NuberoQarnCDPBackupController::reader() const {
  std::lock_guard lock(mLock);
  return cdpController_ ? cdpController_->reader() : FSMonitor::Reader::None;
}

int NuberoQarnCDPBackupController::intervalForFrequency(std::int64_t frequency) {
  std::int64_t seconds = frequency == 1 ? 30 : 60 * frequency;
  return seconds >= 1 && seconds <= 3600 ? static_cast<int>(seconds) : 0;
}

std::string NuberoQarnCDPBackupController::CDPStateFilePathForUser(const std::string& user) const {
  return text::format(HVLocalizedString("CDPFilePath"), {user});
}
std::string NuberoQarnCDPBackupController::cdpTempFilePath() const {
  return text::format(HVLocalizedString("CDPTempFile"), {userName()});
}
std::string NuberoQarnCDPBackupController::backupSetFilePath() const {
  std::string user = userName(), profile = profileName();
  auto home = env_.homeForProfile ? env_.homeForProfile(profile) : platform::hostpaths::homeForUser(profile);
  if (!home) return {};
  return text::format(HVLocalizedString("BackupsetPath"), std::vector<std::string>{*home, user});
}

NuberoQarnCDPBackupController::State NuberoQarnCDPBackupController::readState() const {
  State s;
  auto v = platform::plist::readFile(CDPStateFilePathForUser(userName()));
  if (v) {
    s.enabled = (*v)["Enabled"].asInt(0);
    s.frequency = (*v)["Frequency"].asInt(0);
  }
  return s;
}

std::vector<std::string> NuberoQarnCDPBackupController::readBackupSet() const {
  std::vector<std::string> out;
  std::string path = backupSetFilePath();
  if (path.empty()) return out;
  auto v = platform::plist::readFile(path);
  if (!v) return out;
  for (const auto& item : v->asArray())
    if (item.isString() && !item.asString().empty()) out.push_back(item.asString());
  return out;
}

void NuberoQarnCDPBackupController::initializeCDPControllerForUser(const std::string& user, const std::string& profile) {
  daemonTrace("Initialize CDPController for user:" + user + " and profile: " + profile);
  const long kind = env_.typeOfUser(user);
  if (user.empty() || kind == 3) {
    daemonTrace("return initializeCDPControllerForUser");
    return;
  }
  removePreviousCDP();
  invalidateCDPTimer();
  {
    std::lock_guard lock(mLock);
    userName_ = user;
    profileName_ = profile;
    kind_ = kind;
  }
  {
    std::lock_guard lock(mPendingLock);
    cdpChanges_.clear();
    cdpChangesSet_.clear();
  }
  loadExcludeRules();
  initializeCDP();
}

void NuberoQarnCDPBackupController::loadExcludeRules() {
  auto rules = std::make_shared<NuberoOperationFileExcludeController>();
  rules->setUserName(userName());
  rules->setProfileName(profileName());
  rules->initializeExcludeDictionary();
  std::lock_guard lock(mLock);
  excludeController_ = std::move(rules);
}

std::vector<std::string> NuberoQarnCDPBackupController::ownWriteFolders() const {
  const std::string user = userName(), profile = profileName();
  std::vector<std::string> candidates;
  auto key = [](const char* k) { return HVLocalizedString(k); };
  auto home = env_.homeForProfile ? env_.homeForProfile(profile) : platform::hostpaths::homeForUser(profile);
  if (home && !home->empty()) {
    candidates.push_back(*home + key("ApplicationSupportFolderPath"));
    for (const char* k : {"SessionLogsFolderPath", "SessionLogsNewFolderPath", "UserFolder", "InteractiveBackupFolderPath"})
      candidates.push_back(text::format(key(k), {*home, user}));
    // The settings folder of the system's programs in the home.
    for (const char* k : {"ApplicationPreferenceFile", "MonitorPreferenceFile"})
      candidates.push_back(parentOf(text::format(key(k), {*home})));
  }
  for (const char* k : {"LogsFolderPath", "ApplicationRootFolderPath", "ApplicationUserFolderPath"})
    candidates.push_back(key(k));
  for (const char* k : {"DaemonTraceFilePath", "DeduplicationTraceFilePath", "InteractiveTraceFilePath", "CDPTempFile",
                        "ApplicationStatusPath"})
    candidates.push_back(parentOf(text::format(key(k), {user})));
  const std::vector<std::string> set = backupSetArray();
  std::vector<std::string> out;
  for (std::string c : candidates) {
    c = withoutTrailingSlash(c);
    if (c.size() < 2 || c.front() != '/' || c.find("%@") != std::string::npos) continue;
    // A folder that holds a whole backup-set entry (a key missing from the table) would silence it.
    bool holdsEntry = false;
    for (const auto& e : set) holdsEntry = holdsEntry || isAtOrBelow(withoutTrailingSlash(e), c);
    if (!holdsEntry && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

void NuberoQarnCDPBackupController::timerCallForInitilazeCDP(const Value& details) {
  initializeCDPControllerForUser(details["UserName"].asString(), details["Profile"].asString());
}

void NuberoQarnCDPBackupController::initializeCDP() {
  std::vector<std::string> set = readBackupSet();
  struct stat st{};
  std::string path = backupSetFilePath();
  {
    std::lock_guard lock(mLock);
    backupSetArray_ = set;
    lmdOfBackupSetFile_ = !path.empty() && ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_mtim.tv_sec) + "." +
                                                                                std::to_string(st.st_mtim.tv_nsec)
                                                                          : "";
  }
  State s = readState();
  currentSelectionStatus_ = s.enabled;
  const int interval = intervalForFrequency(s.frequency);
  long kind;
  {
    std::lock_guard lock(mLock);
    kind = kind_;
  }
  if (kind == 1 || kind == 2) {
    startWatcher();
    if (s.enabled) {
      if (interval) {
        startCDPTimerWithInterval(interval);
        isCDPRunning_ = true;
      }
    } else {
      isCDPRunning_ = false;
      invalidateCDPTimer();
    }
  } else if (s.enabled && interval) {
    startWatcher();
    startCDPTimerWithInterval(interval);
    isCDPRunning_ = true;
  } else if (!s.enabled) {
    stopCDPController();
  }
}

void NuberoQarnCDPBackupController::startWatcher() {
  const std::vector<std::string> own = ownWriteFolders();
  std::lock_guard lock(mLock);
  if (cdpController_) return;
  cdpController_ = std::make_shared<CDPController>(userName_, profileName_, "Online");
  cdpController_->setMainController([this](const Value& r) { updateCDP(r); });
  cdpController_->setOwnFolders(own);
  const long kind = kind_;
  if (kind == 1 || kind == 2) {
    if (env_.excludedFromEnumeration)
      cdpController_->setEnumerationExclusion(
          [test = env_.excludedFromEnumeration, user = userName_, profile = profileName_](const std::string& path) {
            return test(user, profile, path);
          });
  } else {
    cdpController_->setEnumerationExclusion([](const std::string& path) { return CDPController::shouldExcludeFile(path); });
  }
  cdpController_->startCDP(backupSetArray_, env_.watcherStartDelay);
}

void NuberoQarnCDPBackupController::removePreviousCDP() {
  std::shared_ptr<CDPController> old;
  {
    std::lock_guard lock(mLock);
    old.swap(cdpController_);
  }
  isCDPRunning_ = false;
  if (old) old->stopCDP();
}

void NuberoQarnCDPBackupController::startCDPTimerWithInterval(int seconds) {
  long kind;
  {
    std::lock_guard lock(mLock);
    kind = kind_;
  }
  if (kind == 1 && seconds == 30) return;  // the enumeration's own timer serves this account
  invalidateCDPTimer();
  auto delay = env_.timerStartDelay + std::chrono::seconds(seconds);
  auto timer = platform::Timer::start(timerQueue_, delay, std::chrono::seconds(seconds), [this, kind] {
    if (kind == 1) return;  // the daemon controller's own trigger handles kind 1
    checkCDP();
  });
  {
    std::lock_guard lock(mLock);
    cdpTimer_ = timer;
  }
  isResettingWatcher_ = false;
  daemonTrace("Qarn CDP Timer started\n");
}

void NuberoQarnCDPBackupController::invalidateCDPTimer() {
  std::shared_ptr<platform::Timer> t;
  {
    std::lock_guard lock(mLock);
    t.swap(cdpTimer_);
  }
  if (t && t->isValid()) {
    t->cancel();
    daemonTrace("Qarn CDP Timer invalidated\n");
  }
}

void NuberoQarnCDPBackupController::stopCDPController() {
  isResettingWatcher_ = true;
  removePreviousCDP();
  invalidateCDPTimer();
}

void NuberoQarnCDPBackupController::resetFileFatcher() {
  removePreviousCDP();
  loadExcludeRules();
  std::vector<std::string> set = readBackupSet();
  {
    std::lock_guard lock(mLock);
    backupSetArray_ = set;
  }
  startWatcher();
  isCDPRunning_ = true;
}

void NuberoQarnCDPBackupController::changeBackupSetArray() {
  std::vector<std::string> set = readBackupSet();
  bool changed;
  {
    std::lock_guard lock(mLock);
    changed = set != backupSetArray_;
  }
  if (changed) {
    daemonTrace("Reset file fetcher on change of backup set array");
    resetFileFatcher();
  }
}

void NuberoQarnCDPBackupController::volumeChanged(const std::string& volume) {
  if (volume.empty() || !hasRunningWatcher()) return;
  std::string v = volume;
  while (v.size() > 1 && v.back() == '/') v.pop_back();
  bool onVolume = false;
  for (const auto& entry : backupSetArray()) onVolume = onVolume || FolderPath::CompareFolder(entry, v) == 0;
  if (!onVolume) return;
  daemonTrace("Reset file fetcher on volume change: " + v);
  resetFileFatcher();
}

std::vector<std::string> NuberoQarnCDPBackupController::backupSetArray() const {
  std::lock_guard lock(mLock);
  return backupSetArray_;
}

void NuberoQarnCDPBackupController::excludeChanged() {
  daemonTrace("Reset file fetcher on change of exclude setting");
  if (userName().empty()) return;
  if (!hasRunningWatcher()) {
    loadExcludeRules();
    return;
  }
  resetFileFatcher();
}

void NuberoQarnCDPBackupController::cdpBackupDidEnd(const Value& request, bool succeeded) {
  if (succeeded || request["userName"].asString() != userName() || request["profileName"].asString() != profileName())
    return;
  std::vector<std::string> paths;
  for (const Value& v : request["qarnCDPBackupSet"].asArray())
    if (v.isString() && !v.asString().empty()) paths.push_back(v.asString());
  if (paths.empty()) return;
  daemonTrace("Qarn CDP backup did not complete; its " + std::to_string(paths.size()) +
              " items stay pending for the next tick");
  for (const auto& p : paths) addPending(p);
}

void NuberoQarnCDPBackupController::receivedCDPUpdateMessageWithDetails(const Value& details) {
  if (details["userName"].asString() != userName() || details["profileName"].asString() != profileName()) {
    daemonTrace("Received CDP update message for different user or profile");
    return;
  }
  State s = readState();
  currentSelectionStatus_ = s.enabled;
  daemonTrace("Received CDP update message with details Enabled=" + std::to_string(s.enabled) +
              " Frequency=" + std::to_string(s.frequency));
  const int interval = intervalForFrequency(s.frequency);
  long kind;
  {
    std::lock_guard lock(mLock);
    kind = kind_;
  }
  if (kind == 1 || kind == 2) {
    if (s.enabled && interval) {
      startCDPTimerWithInterval(interval);
      isCDPRunning_ = true;
    } else if (!s.enabled) {
      isCDPRunning_ = false;
      invalidateCDPTimer();
    }
    return;
  }
  stopCDPController();
  if (s.enabled && interval) {
    startWatcher();
    startCDPTimerWithInterval(interval);
    isCDPRunning_ = true;
  }
}

void NuberoQarnCDPBackupController::addPending(const std::string& path) {
  std::lock_guard lock(mPendingLock);
  if (cdpChangesSet_.insert(path).second) cdpChanges_.push_back(path);
}

std::vector<std::string> NuberoQarnCDPBackupController::cdpChanges() const {
  std::lock_guard lock(mPendingLock);
  return cdpChanges_;
}

void NuberoQarnCDPBackupController::updateCDP(const Value& r) {
  long kind;
  {
    std::lock_guard lock(mLock);
    kind = kind_;
  }
  if (!isCDPRunning_ && kind == 0) return;
  const std::string type = r["Type"].asString();
  if (type != "Delete") {
    const Value& data = r["data"];
    std::string candidate = (type == "FolderMove" || type == "Rename") ? data["newPath"].asString()
                                                                       : data["filePath"].asString();
    bool take = shouldConsiderForBackup(candidate);
    if ((kind == 1 || kind == 2) && !currentSelectionStatus_) take = false;
    if (take) addPending(candidate);
  }
  if ((kind == 1 || kind == 2) && env_.enumerationUpdateCDP) env_.enumerationUpdateCDP(r);
}

bool NuberoQarnCDPBackupController::doesExistInBackupSet(const std::string& path) const {
  std::vector<std::string> set;
  {
    std::lock_guard lock(mLock);
    set = backupSetArray_;
  }
  for (auto entry : set) {
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    if (FolderPath::CompareFolder(path, entry) == 0) return true;
  }
  platform::trace(platform::TraceKind::Daemon, "Skipping CDP as File: " + path + " is not part of backup set: " +
                                                   text::join(set, ","));
  return false;
}

bool NuberoQarnCDPBackupController::shouldConsiderForBackup(const std::string& path) const {
  if (path.empty() || CDPController::shouldExcludeFile(path)) return false;
  std::shared_ptr<const NuberoOperationFileExcludeController> rules;
  {
    std::lock_guard lock(mLock);
    rules = excludeController_;
  }
  if (rules && rules->isPathExcluded(path)) return false;
  if (!doesExistInBackupSet(path)) return false;
  if (path.find("Backups.backupdb") != std::string::npos) return false;
  return !CDPController::shouldExcludeSymbolicLink(path);
}

std::vector<std::string> NuberoQarnCDPBackupController::filterBackupSetForCDP(const std::vector<std::string>& paths) const {
  std::unordered_set<std::string> all(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const auto& p : paths) {
    // A pending folder covers its pending content, at any depth.
    bool covered = false;
    for (std::string up = parentOf(p); !up.empty() && !covered; up = up == "/" ? "" : parentOf(up))
      covered = all.contains(up);
    struct stat st{};
    if (!covered && ::stat(p.c_str(), &st) == 0) out.push_back(p);
  }
  return out;
}

bool NuberoQarnCDPBackupController::checkAnyScheduleJobNow() const {
  if (env_.checkAnyScheduleJobNow) return env_.checkAnyScheduleJobNow();
  auto items = SchedulesArchive(HVLocalizedString("SchedulerSettingsFile")).read();
  if (!items) return false;
  const double now = platform::Date::now().secondsSince1970;
  for (const auto& item : *items) {
    if (item.scheduleType != 0) continue;
    long minutes = static_cast<long>((item.scheduleTime.secondsSince1970 - now) / 60.0);
    if ((minutes >= 1 && minutes <= 4) || item.status == 1) return true;
  }
  return false;
}

std::vector<std::string> NuberoQarnCDPBackupController::parkedForm(std::vector<std::string> paths,
                                                                    std::size_t limit) const {
  std::vector<std::string> set;
  for (const auto& e : backupSetArray()) set.push_back(withoutTrailingSlash(e));
  // One level up, but never above the backup-set entry the path lies in.
  auto lift = [&](const std::string& p) {
    const std::string up = parentOf(p);
    if (up.empty() || up == p) return p;
    for (const auto& e : set)
      if (p != e && isAtOrBelow(up, e)) return up;
    return p;
  };
  for (auto& p : paths)
    for (std::string up = lift(p); p.find('\n') != std::string::npos && up != p; up = lift(p)) p = up;
  paths = withoutCovered(paths);
  while (joinedSize(paths) > limit) {
    std::vector<std::string> lifted;
    bool moved = false;
    for (const auto& p : paths) {
      lifted.push_back(lift(p));
      moved = moved || lifted.back() != p;
    }
    if (!moved) break;  // the backup-set entries themselves: kept whatever their size
    paths = withoutCovered(lifted);
  }
  return paths;
}

void NuberoQarnCDPBackupController::writeCDPFilesToTempFileList() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mPendingLock);
    paths.swap(cdpChanges_);
    cdpChangesSet_.clear();
  }
  if (paths.empty()) return;
  const std::string file = cdpTempFilePath();
  platform::safefile::createFolders(parentOf(file), 0700);
  const std::size_t limit = env_.parkedBytesLimit;
  struct stat st{};
  const bool present = ::lstat(file.c_str(), &st) == 0;
  const std::size_t size = present ? static_cast<std::size_t>(st.st_size) : 0;
  const bool plain =
      std::none_of(paths.begin(), paths.end(), [](const std::string& p) { return p.find('\n') != std::string::npos; });
  bool ok;
  if (plain && size + 1 + joinedSize(paths) <= limit) {
    ok = platform::safefile::append(file, (size == 0 ? "" : "\n") + text::join(paths, "\n"), 0600, true);
  } else {
    std::optional<std::string> existing = std::string();
    if (present) existing = platform::safefile::readFile(file, 2 * limit + 4096);
    if (!existing) {
      // A file this owner cannot take back: the whole backup set covers its paths.
      daemonTrace("CDP temporary file is unreadable; the whole backup set is parked in its place");
      existing = text::join(backupSetArray(), "\n");
    }
    std::vector<std::string> all;
    for (const auto& p : text::split(*existing, "\n"))
      if (!p.empty()) all.push_back(p);
    all.insert(all.end(), paths.begin(), paths.end());
    std::vector<std::string> parked = parkedForm(std::move(all), limit);
    std::vector<std::string> kept;  // a backup-set entry with a line break in its name stays in memory
    std::erase_if(parked, [&](const std::string& p) {
      if (p.find('\n') == std::string::npos) return false;
      kept.push_back(p);
      return true;
    });
    daemonTrace("CDP temporary file rewritten: " + std::to_string(parked.size()) +
                " items are parked, folders standing for their content");
    ok = platform::safefile::writeAtomically(file, text::join(parked, "\n"), 0600);
    for (const auto& p : kept) addPending(p);
  }
  if (!ok) {
    // Nothing may be lost: what could not be parked stays pending.
    for (const auto& p : paths) addPending(p);
  }
}

void NuberoQarnCDPBackupController::cdpFilesFromTempFileList() {
  const std::string file = cdpTempFilePath();
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return;
  auto text = platform::safefile::readFile(file, 2 * env_.parkedBytesLimit + 4096);
  if (!text) {
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) <= 2 * env_.parkedBytesLimit + 4096) return;
    // Too large to hold: the whole backup set is walked in place of its paths.
    daemonTrace("CDP temporary file is too large to read; the whole backup set is pending in its place");
    for (const auto& e : backupSetArray()) addPending(withoutTrailingSlash(e));
    platform::safefile::removeFile(file);
    return;
  }
  for (const auto& p : text::split(*text, "\n"))
    if (!p.empty()) addPending(p);
  platform::safefile::removeFile(file);
}

bool NuberoQarnCDPBackupController::startCDPBackup(const std::vector<std::string>& paths) {
  long kind;
  std::string user, profile;
  {
    std::lock_guard lock(mLock);
    kind = kind_;
    user = userName_;
    profile = profileName_;
  }
  platform::Array list(paths.begin(), paths.end());
  Value request = Value::dictionary({{"profileName", Value(profile)},
                                     {"userName", Value(user)},
                                     {"operationStartType", Value(2)},
                                     {"serverType", Value(kind != 0 ? 1 : 0)},
                                     {"operationDetailedType", Value(0)},
                                     {"operationType", Value(0)},
                                     {"qarnCDPBackupSet", Value(std::move(list))}});
  if (!env_.startCDPBackupOperationWithDetails) return false;
  daemonTrace("Starting Qarn CDP backup: " + text::join(paths, ","));
  return env_.startCDPBackupOperationWithDetails(request);
}

void NuberoQarnCDPBackupController::checkCDP() {
  if (isResettingWatcher_ || !isCDPRunning_) {
    daemonTrace("Returning form cdp timer method as it is invalidating");
    return;
  }
  long kind;
  std::string user, profile;
  {
    std::lock_guard lock(mLock);
    kind = kind_;
    user = userName_;
    profile = profileName_;
  }
  if (kind == 0) {
    std::vector<std::string> set = readBackupSet();
    bool changed;
    {
      std::lock_guard lock(mLock);
      changed = set != backupSetArray_;
    }
    if (changed) {
      daemonTrace("Backup set is changed inside cdp timer, so reset the folder watch list");
      resetFileFatcher();
    }
  }
  std::size_t pending;
  {
    std::lock_guard lock(mPendingLock);
    pending = cdpChanges_.size();
  }
  struct stat st{};
  const bool tempExists = ::lstat(cdpTempFilePath().c_str(), &st) == 0;
  if (pending == 0 && !tempExists) return;
  if (env_.onlineBackupRunning(user, profile)) {
    if (pending > 999) {
      daemonTrace("Backup is running so we need to skip Qarn CDP for now");
      writeCDPFilesToTempFileList();
    }
    return;
  }
  if (checkAnyScheduleJobNow()) {
    daemonTrace("Skip CDP backup as schedule job is going to start");
    return;
  }
  cdpFilesFromTempFileList();
  std::vector<std::string> paths = cdpChanges();
  if (paths.empty()) {
    daemonTrace("No items found for Qarn CDP backup");
    return;
  }
  std::vector<std::string> result = filterBackupSetForCDP(paths);
  auto dropTaken = [&] {
    std::lock_guard lock(mPendingLock);
    std::unordered_set<std::string> taken(paths.begin(), paths.end());
    std::erase_if(cdpChanges_, [&](const std::string& p) { return taken.contains(p); });
    for (const auto& p : paths) cdpChangesSet_.erase(p);
  };
  if (result.empty()) {
    daemonTrace("No items found after filtering Qarn CDP backup: " + text::join(paths, ","));
    dropTaken();
    return;
  }
  if (kind == 1) {
    dropTaken();
    return;
  }
  // Kept pending until the operation entry takes the request; the next tick tries again.
  if (startCDPBackup(result)) dropTaken();
}

}  // namespace watch
