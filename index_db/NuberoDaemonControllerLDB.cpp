/*
 * Keeps file indexes current from a repeating timer. Each tick of poll() can start two independent
 * pieces of background work: a pass that merges journals on the backup and restore destinations,
 * and an update for the first user in the request file. Both workers share the atomic flags that
 * keep a second run from starting, and the user update publishes its user in ldbUserName_, which
 * the detail accessors read. The delete request works apart from the timer and merges pending
 * journals before it removes records. initLDB() starts the cycle, and the destructor cancels the
 * timer and then joins the workers.
 */
#include "index_db/NuberoDaemonControllerLDB.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/DataBaseWrapper.h"
#include "index_db/FileIndexFiles.h"
#include "index_db/LocalSQLQueueWrapper.h"
#include "index_db/NBDatabaseWrapper.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

using platform::Value;
namespace text = platform::text;
namespace fs = std::filesystem;

namespace {

void daemonTrace(const std::string& m, bool flush = true) { platform::trace(platform::TraceKind::Daemon, m, flush); }

// An empty folder stays empty rather than becoming "/", because callers take an empty result to
// mean that there is no folder.
std::string withSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// Uses localtime_r with its own buffer, since std::localtime shares one between threads and this
// runs on a worker. The text is 19 characters, so 32 bytes leave room for the terminator.
std::string localTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

// Only a dot after the last slash counts: "/a.b/c" comes back unchanged, while "/a/17.hvt.wifi_2"
// becomes "/a/17.hvt". Each call takes off one extension, so tidyWifiJournals() applies it twice.
std::string withoutLastExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

}  // namespace

// The registry is a plain pointer that is not owned, so a registry passed in must outlive this
// object. The merger is shared with whoever else holds it.
NuberoDaemonControllerLDB::NuberoDaemonControllerLDB(Host host, std::shared_ptr<DataBaseWrapper> merger,
                                                     UserDS* registry)
    : host_(std::move(host)), commonDatabaseHandler_(std::move(merger)), registry_(registry) {
  // Later code calls through this pointer without a null test, so it has to be set here.
  if (!commonDatabaseHandler_) commonDatabaseHandler_ = std::make_shared<DataBaseWrapper>();
}

// Cancelling comes before joining; in the other order a tick could start new work after the join.
// Destroying a std::thread that is still joinable terminates the process.
NuberoDaemonControllerLDB::~NuberoDaemonControllerLDB() {
  uninitializeLDB();
  waitForIdle();
}

UserDS& NuberoDaemonControllerLDB::registry() const { return registry_ ? *registry_ : UserDS::userDsObject(); }

std::string NuberoDaemonControllerLDB::jobUser() const { return host_.jobUserName ? host_.jobUserName() : std::string(); }

bool NuberoDaemonControllerLDB::isVolume(const std::string& path) const {
  return host_.isVolume ? host_.isVolume(path) : HVUtility::isVolume(path);
}

bool NuberoDaemonControllerLDB::isDedup(const std::string& user) const { return registry().isDedupServerForUserName(user); }

// The console name is checked as a single path component before it is used for the home lookup. A
// refused name, an unknown user and an empty home all give nullopt, so callers have one case to
// test.
std::optional<std::string> NuberoDaemonControllerLDB::consoleHome() const {
  const std::string console = host_.consoleUser ? host_.consoleUser() : HVUtility::getConsoleUserName();
  if (!text::isSafePathComponent(console)) return std::nullopt;
  std::optional<std::string> home = platform::hostpaths::homeForUser(console);
  if (!home || home->empty()) return std::nullopt;
  return home;
}

// A file that parses to something other than a dictionary counts as absent, so callers may look up
// keys in the result directly.
std::optional<Value> NuberoDaemonControllerLDB::consoleLoginDetails() const {
  std::optional<std::string> home = consoleHome();
  if (!home) return std::nullopt;
  const std::string path =
      text::standardizePath(text::format(HVLocalizedString("LastUserLoginDetailsFilePath"), {*home}));
  std::optional<Value> d = platform::plist::readFile(path, platform::safefile::kLoginDetailsMaxBytes);
  if (!d || !d->isDictionary()) return std::nullopt;
  return d;
}

// The user name becomes part of a path, so one that is not a plain component gives an empty
// result. Callers must test for that before appending a file name.
std::string NuberoDaemonControllerLDB::onlineIndexFolder(const std::string& user) const {
  if (!text::isSafePathComponent(user)) return {};
  return withSlash(text::standardizePath(text::format(HVLocalizedString("LDBFolder"), {user})));
}

// Unlike onlineIndexFolder(), this adds no trailing slash; callers put "/" in themselves. An empty
// result means that the destination or the user name cannot be used.
std::string NuberoDaemonControllerLDB::destinationIndexFolder(const std::string& destination,
                                                              const std::string& user) const {
  if (destination.empty() || !text::isSafePathComponent(user)) return {};
  return text::standardizePath(text::format(HVLocalizedString("LDBLocalFolder"), {destination, user}));
}

std::optional<std::string> NuberoDaemonControllerLDB::readDestination(const std::string& driveFile) const {
  if (driveFile.empty()) return std::nullopt;
  std::optional<std::string> bytes = platform::fileio::readFile(driveFile, 64 * 1024);
  if (!bytes) return std::nullopt;
  // Trimming keeps a line end in the file from becoming part of the path. A file holding only
  // white space then counts as having no destination.
  const std::string destination = text::trim(*bytes);
  if (destination.empty()) return std::nullopt;
  return destination;
}

// ---- start-up ----

void NuberoDaemonControllerLDB::initLDB(platform::Queue& queue, std::chrono::milliseconds period) {
  isCleanupRunning_ = false;
  ldbUserName_.set("");
  // The index user is empty now: there is no details file to reset (the empty name has none).
  isLDBOperationInProgress_ = false;
  mIsLDBListingInProgress_ = false;
  // Runs before the timer exists, so the sweep cannot take progress files of work that this timer
  // starts.
  deleteProgressFiles();
  // The callback holds a bare `this`, so the timer must be cancelled before the object goes away;
  // the destructor does that through uninitializeLDB().
  pollTimer_ = platform::Timer::repeating(queue, period, [this] { poll(); });
  // Whole seconds by integer division: 30000 ms is traced as 30, and 1500 ms would be traced as 1.
  daemonTrace(text::format("File index poll started, every %@ seconds", {std::to_string(period.count() / 1000)}));
}

// May be called without a running timer, and is called again by the destructor. It does not wait
// for work already started; waitForIdle() does.
void NuberoDaemonControllerLDB::uninitializeLDB() {
  if (pollTimer_) pollTimer_->cancel();
  pollTimer_.reset();
}

void NuberoDaemonControllerLDB::deleteProgressFiles() {
  const std::string root = text::standardizePath(HVLocalizedString("ApplicationRootFolderPath"));
  // The sweep is recursive, so an empty or "/" root would spread it over the whole file system.
  if (root.empty() || root == "/") return;
  std::error_code ec;
  // Paths are collected first and removed afterwards, so the tree does not change under the
  // iterator.
  std::vector<fs::path> found;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // is_regular_file() follows links, so the link test has to be made separately to leave links
    // out.
    if (!it->is_symlink(ec) && it->is_regular_file(ec) && it->path().extension() == ".progress")
      found.push_back(it->path());
  }
  // Through each opened folder: an account's folder on the way swapped for a link is not followed.
  for (const fs::path& p : found) platform::safefile::removeFile(p.string());
}

// ---- the poll ----

void NuberoDaemonControllerLDB::poll() {
  {
    // The exchange succeeds for one tick only while the flag is clear. A tick that finds a pass
    // still running skips this block and goes on to the user requests.
    bool expected = false;
    if (destinationPassRunning_.compare_exchange_strong(expected, true)) {
      std::lock_guard lock(threadsMutex_);
      // The previous thread cleared the flag as its last step, so this join is short. It is still
      // needed: assigning to a joinable std::thread terminates the process.
      if (destinationThread_.joinable()) destinationThread_.join();
      destinationThread_ = std::thread([this] {
        updateLocalDBinBackground();
        destinationPassRunning_ = false;
      });
    }
  }
  const FileIndexRequestFile requests;
  // One user is handled at a time. Further users wait in the file until a later tick finds the
  // flag clear.
  if (isLDBOperationInProgress_ || !requests.exists()) return;
  const std::vector<std::string> users = requests.users();
  if (users.empty()) return;
  const std::string user = users.front();
  ldbUserName_.set(user);
  const FileIndexDetailsFile details = FileIndexDetailsFile::forUser(user);
  // An account is usable when it has a details path, a stored user name and a readable password;
  // one missing item is enough to drop the request.
  const bool usable = !details.path().empty() && !details.valueForKey(fileindex::kUserName).asString().empty() &&
                      FileIndexDetailsFile::passwordForUser(user).has_value();
  if (!usable) {
    daemonTrace(text::format("Index update of %@ dropped: no account details with a readable password", {user}));
    // Without this removal the same user would be first again at the next tick and hold up those
    // queued behind.
    requests.removeUser(user);
    ldbUserName_.set("");
    return;
  }
  // Set before the thread starts, so no tick starts a second update in between.
  isLDBOperationInProgress_ = true;
  if (isDedup(user)) {
    startUserThread([this, user] { performPostScheduleOperationForDedupUser(user); });
  } else {
    startUserThread([this, user] { updateDatabase(user); });
  }
}

void NuberoDaemonControllerLDB::startUserThread(std::function<void()> work) {
  std::lock_guard lock(threadsMutex_);
  if (userThread_.joinable()) userThread_.join();  // the last update has ended (the flag was clear)
  userThread_ = std::thread(std::move(work));
}

// The joins happen with threadsMutex_ held, so poll() cannot replace a thread meanwhile. For the
// same reason a worker must not take this mutex, and neither worker may call this function, as a
// thread cannot join itself.
void NuberoDaemonControllerLDB::waitForIdle() {
  std::lock_guard lock(threadsMutex_);
  if (userThread_.joinable()) userThread_.join();
  if (destinationThread_.joinable()) destinationThread_.join();
}

// A set hook runs outside the lock, so a long one does not hold up other callers. For an unset
// hook the name is remembered, not the user: after the first trace, other users reaching the same
// hook add none.
void NuberoDaemonControllerLDB::callHook(const std::function<void(const std::string&)>& hook, const char* name,
                                         const std::string& user) {
  if (hook) {
    hook(user);
    return;
  }
  std::lock_guard lock(hooksTracedMutex_);
  // The list holds std::string, so this compares the text of the name and not the pointer.
  if (std::find(hooksTraced_.begin(), hooksTraced_.end(), name) != hooksTraced_.end()) return;
  hooksTraced_.push_back(name);
  daemonTrace(text::format("IndexCycle.%@ is not available in this build", {name}));
}

// Clears the marks the last backup left for the index update. updateDatabase() must read them
// before calling this, since the automatic sync mark is erased here.
void NuberoDaemonControllerLDB::resetBackupFlags(const std::string& user) const {
  FileIndexDetailsFile::forUser(user).update(
      [](Value& d) {
        d.set(fileindex::kIsScheduleBackupRun, false);
        d.set(fileindex::kMultiplePCEnabled, false);
        d.erase(fileindex::kMultiplePCName);
        d.erase(fileindex::kAutosyncEnabled);
      },
      false);
}

// Does nothing without an existing index, so a merge never begins for a user who has none. A
// failure is only traced, and the caller's remaining steps still run.
void NuberoDaemonControllerLDB::mergeOnlineJournals(const std::string& user) {
  const std::string folder = onlineIndexFolder(user);
  if (folder.empty() || !platform::fileio::exists(folder + user + ".hv")) return;
  std::string error;
  NBDatabaseWrapper().cleanupDatabaseAtPath(folder, user, &error);
  // A journal whose merge failed stays for the next update.
  if (!error.empty()) daemonTrace(text::format("Online index merge of %@: %@", {user, error}), false);
}

// The order matters: copy the index, merge, read the details, run the follow-up hooks, merge
// again, and only then drop the request and clear the in-progress marks.
void NuberoDaemonControllerLDB::updateDatabase(const std::string& user) {
  const FileIndexDetailsFile details = FileIndexDetailsFile::forUser(user);
  // poll() has already set this, but the function is public and may be called directly; setting it
  // here keeps the next tick from starting another update.
  isLDBOperationInProgress_ = true;
  details.setValue(fileindex::kInProgress, Value(true));
  ldbUserName_.set(user);

  const std::string folder = onlineIndexFolder(user);
  const std::string index = folder.empty() ? std::string() : folder + user + ".hv";
  // A copy beside the index (a failure, for one because it is there already, is ignored).
  const std::string mergeFolder = text::standardizePath(text::format(HVLocalizedString("LDBMergeFolderPath"), {user}));
  // The copy comes before the merge below, so a copy made here holds the index without the
  // journals that this update adds.
  if (!index.empty() && platform::fileio::exists(index) && !mergeFolder.empty()) {
    // Through the safe-file layer: the merge folder lies in the account's shared folder.
    if (platform::safefile::makeFolders(mergeFolder, 0755).valid())
      (void)platform::safefile::copyFile(index, withSlash(mergeFolder) + user + ".hv");
  }
  mergeOnlineJournals(user);

  std::optional<Value> d = details.read();
  // A snapshot for the decisions below. resetBackupFlags() erases the automatic sync mark and the
  // login date is rewritten further down, so reading afresh would make the "no login date yet"
  // test fail every time.
  const Value before = d ? *d : Value::dictionary();
  const bool indexExists = !index.empty() && platform::fileio::exists(index);
  // Automatic sync needs all four: both marks from the backup, an account of the rsync type, and
  // an index that exists after the merge.
  if (before[fileindex::kAutosyncEnabled].toBool() && before[fileindex::kIsScheduleBackupRun].toBool() &&
      registry().typeOfUser(user) == kUserTypeRsync && indexExists) {
    const std::string controllerUser = host_.controllerUserName ? host_.controllerUserName() : std::string();
    // The console user's login details are handed to the host only when the controller has no user
    // or a different one. The sync hook is called either way.
    if (controllerUser.empty() || controllerUser != user) {
      daemonTrace(text::format("setting gusername for periodic cleaup guser %@ ldbuser %@", {controllerUser, user}));
      if (host_.setUserData)
        if (std::optional<Value> login = consoleLoginDetails()) host_.setUserData(*login);
    }
    callHook(host_.performAutosync, "performAutosync", user);
  }
  resetBackupFlags(user);

  if (details.exists()) {
    details.setValue(fileindex::kLoginDate, Value(localTimeText()));
    const bool qarn = before[fileindex::kAccountType].toBool();
    // A missing index or a missing login date is enough to ask for a listing. Otherwise all three
    // stored values must be false: with an index, a login date and kIsListingDone true, no listing
    // is made.
    bool listing = !indexExists || !before.contains(fileindex::kLoginDate);
    if (!listing)
      listing = !before[fileindex::kIsListingDone].toBool() && !before[fileindex::kShouldPerformListing].toBool() && !qarn;
    if (listing) callHook(host_.performListingUsingCGIScript, "performListingUsingCGIScript", user);
  }
  // A second merge, so journals that were finished since the first one are taken in this update as
  // well.
  mergeOnlineJournals(user);

  // An unset isLegacyLocalBackup counts as false, so the system information hook is then called.
  if (!(host_.isLegacyLocalBackup && host_.isLegacyLocalBackup()))
    callHook(host_.SystemInfoUpdate, "SystemInfoUpdate", user);
  // The request stays in the file until the work is done, so an update cut short leaves its user
  // queued.
  FileIndexRequestFile().removeUser(user);
  // Works on the index user, so ldbUserName_ must still name this user here.
  if (!details.valueForKey(fileindex::kAccountType).toBool()) updateLDBforSize();
  isLDBOperationInProgress_ = false;
  details.setValue(fileindex::kInProgress, Value(false));
  details.setValue(fileindex::kBackupTimestamp, std::nullopt);
}

// Brackets the work with the same marks as updateDatabase() but leaves the online index alone:
// there is no merge, no automatic sync and no listing.
void NuberoDaemonControllerLDB::performPostScheduleOperationForDedupUser(const std::string& user) {
  const FileIndexDetailsFile details = FileIndexDetailsFile::forUser(user);
  isLDBOperationInProgress_ = true;
  details.setValue(fileindex::kInProgress, Value(true));
  ldbUserName_.set(user);
  resetBackupFlags(user);
  if (!(host_.isLegacyLocalBackup && host_.isLegacyLocalBackup()))
    callHook(host_.SystemInfoUpdate, "SystemInfoUpdate", user);
  FileIndexRequestFile().removeUser(user);
  isLDBOperationInProgress_ = false;
  details.setValue(fileindex::kInProgress, Value(false));
  details.setValue(fileindex::kBackupTimestamp, std::nullopt);
}

// ---- destination journals ----

void NuberoDaemonControllerLDB::updateLocalDBinBackground() {
  // The restore destination comes first and the backup destination second, on the same thread, so
  // the two merges of one pass do not overlap.
  updateLocalDBinBackgroundForLocalRestore();
  runDestinationPass(false);
}

void NuberoDaemonControllerLDB::updateLocalDBinBackgroundForLocalRestore() { runDestinationPass(true); }

// Handles the user of the console login first and the job user second. `restore` selects the drive
// file for the first part only; the job user's part reads the backup destination's file in both
// cases.
void NuberoDaemonControllerLDB::runDestinationPass(bool restore) {
  std::optional<Value> login = consoleLoginDetails();
  if (!login) return;
  const std::string user = (*login)["NuberoUsername"].asString();
  std::optional<std::string> home = consoleHome();
  if (!home || !text::isSafePathComponent(user)) return;
  auto driveFile = [&](const char* key, const std::string& u) {
    return text::standardizePath(text::format(HVLocalizedString(key), {*home, u}));
  };
  const std::string file =
      driveFile(restore ? "LocalRestoreDestinationDrivePath" : "DestinationDrivePath", user);
  const bool wifi = host_.isWifiDiskForUser ? host_.isWifiDiskForUser(user) : HVUtility::isWifiDiskForUser(user);
  std::optional<std::string> destination = readDestination(file);
  // Comes before the merge because it renames finished Wi-Fi journals to the name the merge takes;
  // they are then picked up in the same pass.
  if (wifi && destination) tidyWifiJournals(destinationIndexFolder(*destination, user));
  // Having no destination for the login user ends the pass, including the job user's part.
  if (!destination) return;
  mergeDestination(user, file);

  const std::string job = jobUser();
  if (!text::isSafePathComponent(job)) return;
  const std::string jobFile = driveFile("DestinationDrivePath", job);
  const bool jobWifi = host_.isWifiDiskForUser ? host_.isWifiDiskForUser(job) : HVUtility::isWifiDiskForUser(job);
  // A job user on a Wi-Fi disk is left out here; the tidying step above runs for the login user
  // only.
  if (!jobWifi) mergeDestination(job, jobFile);
}

// Merges only into an index that already exists on a mounted volume, and never for a deduplicating
// account. Each condition that fails ends the call silently, and the next pass tries again.
void NuberoDaemonControllerLDB::mergeDestination(const std::string& user, const std::string& driveFile) {
  std::optional<std::string> destination = readDestination(driveFile);
  if (!destination) return;
  // Recorded before the volume test, so mLocalBackupDestinatioPath() also reports a destination
  // that is not mounted at the moment.
  mLocalBackupDestinatioPath_.set(*destination);
  const std::string folder = destinationIndexFolder(*destination, user);
  if (folder.empty() || !isVolume(*destination)) return;
  if (!platform::fileio::exists(folder + "/" + user + ".hvenc") || isDedup(user)) return;
  commonDatabaseHandler_->updateMasterDataBase(folder + "/", user);
}

// Compares the paths listed in wifiHvt with the files on disk. Finished journals are renamed for
// the merge, unfinished ones stay listed, and entries with neither file are dropped. Without a
// readable list nothing in the folder is touched.
void NuberoDaemonControllerLDB::tidyWifiJournals(const std::string& folder) {
  if (folder.empty()) return;
  const std::string listPath = folder + "/wifiHvt";
  std::optional<Value> list = platform::plist::readFile(listPath);
  if (!list || !list->isArray()) return;
  std::error_code ec;
  std::vector<std::string> finished;
  // The finished names are gathered before any rename, so the folder does not change during the
  // walk.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find("wifi_") != std::string::npos && name.find("progress") == std::string::npos)
      finished.push_back(text::standardizePath(it->path().string()));
  }
  Value kept = Value::array();
  for (const Value& entry : list->asArray()) {
    const std::string p = entry.asString();
    // For an entry "/d/17.hvt.wifi_2.progress" this gives "/d/17.hvt.wifi_2". If that file is
    // among the finished ones, it is renamed to "/d/17.hvt".
    const std::string done = withoutLastExtension(p);
    if (std::find(finished.begin(), finished.end(), done) != finished.end()) {
      // <time>.hvt.wifi_<n> becomes <time>.hvt, a journal the merge takes.
      fs::rename(done, withoutLastExtension(done), ec);
    } else if (platform::fileio::exists(p)) {
      // The finished file is not there yet but the listed one is, so the entry has to be looked at
      // again in a later pass.
      kept.push_back(entry);
    }
  }
  // While one entry is still open, only the list is rewritten. The removal below goes by name
  // alone and would take the open entry's files too.
  if (kept.size() > 0) {
    platform::plist::writeFile(listPath, kept, platform::plist::Format::Xml, 0600);
    return;
  }
  // With no open entry, files that still have "wifi_" in their names are removed together with the
  // list. Journals renamed above no longer carry that mark and so remain for the merge.
  std::vector<fs::path> leftovers;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find("wifi_") != std::string::npos) leftovers.push_back(it->path());
  for (const fs::path& p : leftovers) fs::remove(p, ec);
  fs::remove(listPath, ec);
}

// ---- the desktop application's delete request ----

void NuberoDaemonControllerLDB::deleteRecordInLocalDB(const Value& message) {
  // Element 0 is the operation name and element 1 holds its arguments.
  const Value& data = message.at(1);
  const Value& paths = data["deleteArray"];
  const std::string user = data["UserName"].asString();
  const std::string profile = data["Profile"].asString();
  // Both names are used to build paths below, so each must be a plain component; an empty delete
  // list also ends the request here.
  if (!paths.isArray() || paths.size() == 0 || !text::isSafePathComponent(user) ||
      !text::isSafePathComponent(profile))
    return;
  const bool dedup = isDedup(user);
  auto indexFolder = [&](const std::string& destination) -> std::string {
    const std::string base = destinationIndexFolder(destination, user);
    if (base.empty() || !dedup) return base;
    // The per-disk folder named by the first path: one plain component inside the account's
    // index folder, never a path that leads out of it.
    const std::vector<std::string> parts = text::split(paths.at(0).asString(), "/");
    // For a deduplicating account the first path picks the folder for the whole request, so one
    // request should hold paths of one disk only.
    if (parts.size() < 2 || !text::isSafePathComponent(parts[1])) return {};
    const std::string folder = text::standardizePath(base + "/" + parts[1]);
    // Checked again after standardizing: the folder must lie strictly below the base. The base
    // itself is refused as well, since it is not a per-disk folder.
    return text::isPathAtOrBelow(folder, base) && folder != base ? folder : std::string();
  };
  auto driveFile = [&](const std::string& home) {
    return text::standardizePath(text::format(HVLocalizedString("LocalRestoreDestinationDrivePath"), {home, user}));
  };

  std::optional<std::string> profileHome = platform::hostpaths::homeForUser(profile);
  if (!profileHome || profileHome->empty()) return;
  std::optional<std::string> destination = readDestination(driveFile(*profileHome));
  if (!destination) return;
  mLocalBackupDestinatioPath_.set(*destination);
  std::string folder = indexFolder(*destination);
  if (folder.empty()) {
    daemonTrace(text::format("DeleteFilesFromDB refused for %@: the index folder is not one of the account's", {user}));
    return;
  }
  // Pending journals are merged before the delete, so when both homes name the same destination,
  // records that were still waiting in them can be found and removed too.
  if (isVolume(*destination) && platform::fileio::exists(folder + "/" + user + ".hvenc"))
    commonDatabaseHandler_->updateMasterDataBase(folder + "/", user);

  std::optional<std::string> home = consoleHome();
  if (!home) return;
  // The merge used the destination stored in the profile's home; the delete uses the one in the
  // console user's home. The folder is therefore worked out and checked anew.
  destination = readDestination(driveFile(*home));
  if (!destination) return;
  folder = indexFolder(*destination);
  if (folder.empty()) return;
  const std::string index = folder + "/" + user + ".hvenc";
  // Deletes never create an index (an unmounted destination stays untouched).
  if (!platform::fileio::exists(index)) return;
  // The cast gives null if the registry returns another kind of queue; the delete is then skipped.
  auto queue = std::dynamic_pointer_cast<LocalSQLQueueWrapper>(registry().getLocalSQLQueueWrapperObject(index, dedup));
  if (queue) queue->updateLocalDatabase(paths.asArray(), 1);
  // Undoes the lookup above, and runs even when the cast gave nothing, so the registry does not
  // keep an entry for this index path.
  registry().removeEntryForLocalSQLPath(index);
}

// ---- details and requests ----

Value NuberoDaemonControllerLDB::ldbDetailForKey(const std::string& key) const {
  // Refers to whichever user the cycle handled last: the name remains after an update ends and is
  // emptied by initLDB() or by a dropped request.
  return FileIndexDetailsFile::forUser(ldbUserName()).valueForKey(key);
}

bool NuberoDaemonControllerLDB::setLDBDetail(const std::optional<Value>& value, const std::string& key) const {
  return FileIndexDetailsFile::forUser(ldbUserName()).setValue(key, value);
}

Value NuberoDaemonControllerLDB::backupUserDetailForKey(const std::string& key) const {
  // Uses the host's job user, which can differ from the index user that ldbDetailForKey() reads.
  return FileIndexDetailsFile::forUser(jobUser()).valueForKey(key);
}

bool NuberoDaemonControllerLDB::setBackupUserDetail(const std::optional<Value>& value, const std::string& key) const {
  return FileIndexDetailsFile::forUser(jobUser()).setValue(key, value);
}

bool NuberoDaemonControllerLDB::notifyDaemonWithOpCode(const std::string& opCode,
                                                       const std::vector<std::string>& backupSet) const {
  return FileIndexRequestFile().notifyDaemonWithOpCode(opCode, backupSet, jobUser());
}

// A given set is passed on as it is, even when empty; only a missing one is looked up in the
// profile's home. If that lookup finds nothing, the user is still queued, with an empty set.
bool NuberoDaemonControllerLDB::notifyDaemonWithOpCode(const std::string& opCode,
                                                       const std::optional<std::vector<std::string>>& backupSet,
                                                       const std::string& user, const std::string& profile) {
  std::vector<std::string> set;
  if (backupSet) {
    set = *backupSet;
  } else if (text::isSafePathComponent(profile) && text::isSafePathComponent(user)) {
    if (std::optional<std::string> home = platform::hostpaths::homeForUser(profile)) {
      const std::string file = text::format(HVLocalizedString("BackupsetPath"), {*home, user});
      if (std::optional<Value> list = platform::plist::readFile(file))
        for (const Value& item : list->asArray())
          if (item.isString() && !item.asString().empty()) set.push_back(item.asString());
    }
  }
  return FileIndexRequestFile().notifyDaemonWithOpCode(opCode, set, user);
}
