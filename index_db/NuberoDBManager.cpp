/*
 * Takes the paths an online backup reports and records them in batches, from an updater thread
 * that ticks on a timer or when woken. setCoreOperationUserObject comes first: it sets the account
 * fields that choose the route, then starts the thread. For server type 3 a tick empties the
 * pending lists into a journal; for other types paths move from mFilesToBackup_ to
 * backupFileArray_ and on to the backup-set database. WriteInFlight counts a write while its paths
 * are on neither list, so waitUntilRecorded can tell recorded from merely dequeued. recordedMutex_
 * is taken before the list locks, so code holding a list lock must not take it.
 */
#include "index_db/NuberoDBManager.h"

#include <sys/stat.h>

#include <algorithm>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/DataBaseController.h"
#include "foundation/accounts/NuberoUserData.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/FileIndexFiles.h"
#include "index_db/IndexFileSupport.h"
#include "index_db/NBDatabaseWrapper.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"

using platform::Value;
namespace text = platform::text;

namespace {

std::atomic<long long> gTickMs{3000};
std::atomic<long long> gPauseUs{50000};
// The backup-set database takes the reported paths in batches of at least this many.
constexpr std::size_t kMainDBBatch = 2000;

void interactiveTrace(const std::string& m) { platform::trace(platform::TraceKind::Interactive, m, true); }
void daemonTrace(const std::string& m) { platform::trace(platform::TraceKind::Daemon, m, true); }


constexpr const char* kInsertJournalRow =
    "INSERT INTO FILE_TABLE_TEMP  ( FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, OPERATION_TYPE, "
    "BKSET_LMD, SYNC_DATE ) VALUES(?,?,?,?,?,?,?,?,?)";

// Sorted, each path once.
void distinct(std::vector<std::string>& paths) {
  // std::unique drops only adjacent repeats, so the sort has to come first: b, a, b becomes a, b,
  // b and then a, b.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

void pauseAfter(std::size_t count) {
  // Sleeps after the 50th, 100th and so on: at the default 50000 us, a batch of 120 paths pauses
  // twice, 0.1 s in total. A pause of 0 turns this off.
  const long long us = gPauseUs.load();
  if (us > 0 && count % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

}  // namespace

void NuberoDBManager::setTickIntervalForTesting(std::chrono::milliseconds interval) { gTickMs = interval.count(); }
void NuberoDBManager::setBatchPauseForTesting(std::chrono::microseconds pause) { gPauseUs = pause.count(); }

NuberoDBManager::NuberoDBManager(UserDS* registry) : registry_(registry) {}

NuberoDBManager::~NuberoDBManager() {
  {
    // Set under threadMutex_ so that the updater cannot check its wait condition, miss the flag
    // and then sleep through the notify. The join below lets a tick already running finish before
    // the members go away.
    std::lock_guard lock(threadMutex_);
    cancelThread_ = true;
  }
  wake_.notify_all();
  if (mDBThraed_.joinable()) mDBThraed_.join();
}

UserDS& NuberoDBManager::registry() const { return registry_ ? *registry_ : UserDS::userDsObject(); }

std::string NuberoDBManager::mUserName() const {
  std::lock_guard lock(fieldsMutex_);
  return mUserName_;
}

std::string NuberoDBManager::pathToUpdate() const {
  std::lock_guard lock(fieldsMutex_);
  return pathToUpdate_;
}

std::size_t NuberoDBManager::pendingPathCount() const {
  // Both locks are held together because updateDBinBackGround moves paths from one list to the
  // other; locking them in turn could count a path twice or not at all.
  std::scoped_lock lock(mBLock_, backupFilesLock_);
  return mFilesToBackup_.size() + backupFileArray_.size();
}

void NuberoDBManager::traceFailureOnce(const std::string& line) {
  // Only the first failure of a series is traced, since a retry on each tick would repeat the
  // line. A database or journal that opens again clears the flag, so a later failure is traced
  // anew.
  if (!failureTraced_.exchange(true)) daemonTrace(line);
}

void NuberoDBManager::setCoreOperationUserObject(const IndexedOperation& operation) {
  {
    std::lock_guard lock(fieldsMutex_);
    userData_ = operation.userObject;
    mpcName_ = operation.mpcName;
    serverType_ = operation.serverType;
    // Server type 3 needs a rooted folder name: "mac" becomes "/mac", and an empty name becomes
    // "/".
    if (serverType_ == 3 && (mpcName_.empty() || mpcName_[0] != '/')) mpcName_ = "/" + mpcName_;
    mProfileName_ = operation.profile;
    mUserName_ = operation.userName.empty() && userData_ ? userData_->userName() : operation.userName;
    mIDsupportFileManager_ = NBSupportFileManager();
    mIDsupportFileManager_.setNuberoUserName(mUserName_);
    mIDsupportFileManager_.setProfileName(mProfileName_);
    isQarnUser_ = serverType_ == 0;
    // The operation's server type is this account's kind; the registry's first guess may have
    // been made before the account's files could be read.
    if (serverType_ == 1 || serverType_ == 2) isDedupServer_ = true;
    if (serverType_ == 0 || serverType_ == 3) isDedupServer_ = false;
  }
  // Called after the block above has released fieldsMutex_, because setPathToUpdate locks that
  // same non-recursive mutex. It precedes startDBOperation so that the first tick of a new thread
  // already finds the journal folder.
  setPathToUpdate();
  startDBOperation();
  setLDBDetailsPList();
}

void NuberoDBManager::setPathToUpdate() {
  std::lock_guard lock(fieldsMutex_);
  pathToUpdate_ = mIDsupportFileManager_.pathForApplicationFile(73);
  if (!pathToUpdate_.empty() && !platform::fileio::isDirectory(pathToUpdate_))
    indexdb::makeProtectedFolder(pathToUpdate_);
}

void NuberoDBManager::setLDBDetailsPList() {
  std::shared_ptr<NuberoUserData> account;
  std::string user, profile;
  {
    std::lock_guard lock(fieldsMutex_);
    account = userData_;
    user = mUserName_;
    profile = mProfileName_;
  }
  const FileIndexDetailsFile details = FileIndexDetailsFile::forUser(user);
  const bool qarn = isQarnUser_;
  details.update(
      [&](Value& d) {
        if (!account) return;
        // Qarn accounts, and accounts without a logged-in name, are listed under userName(); the
        // others under loggedUserName(). If the chosen name is empty, the operation's own user
        // name is used.
        const std::string name = qarn || account->loggedUserName().empty() ? account->userName() : account->loggedUserName();
        d.set(fileindex::kUserName, name.empty() ? user : name);
        // The password stays in the account's login details; the file names where they are.
        d.set(fileindex::kProfile, profile);
        d.set(fileindex::kServerAddress, account->qarnServerIP());
        if (!account->webServerIP().empty()) d.set(fileindex::kWebDAVServer, account->webServerIP());
        d.set(fileindex::kServerIP, account->qarnServerIP());
        d.set(fileindex::kAccountType, qarn);
        if (qarn) {
          d.set(fileindex::kEncryptionKey, account->isDefaultKeyAccount() ? "NA" : "pvtkey");
        } else {
          // Both flags are reset for each operation, so a listing finished earlier does not count
          // as done for this one.
          d.set(fileindex::kShouldPerformListing, true);
          d.set(fileindex::kIsListingDone, false);
        }
      },
      true);
}

void NuberoDBManager::startDBOperation() {
  stopDBOperation_ = false;
  stopDBOperationImmidietly_ = false;
  std::lock_guard lock(threadMutex_);
  if (threadRunning_) return;
  // Assigning to a thread object that is still joinable would end the process. Joining with
  // threadMutex_ held cannot deadlock here: the old thread clears threadRunning_ under that mutex
  // as its last step and does not lock it again.
  if (mDBThraed_.joinable()) mDBThraed_.join();  // a thread that ended after its last idle tick
  cancelThread_ = false;
  threadRunning_ = true;
  mDBThraed_ = std::thread([this] { updaterThread(); });
}

void NuberoDBManager::stopDBOperationImmediately() {
  // The journal loops read this flag before each path, so a running batch stops early and commits
  // the rows it has. The call does not wait for the thread; a later start or the destructor joins
  // it.
  stopDBOperationImmidietly_ = true;
  {
    std::lock_guard lock(threadMutex_);
    cancelThread_ = true;
  }
  wake_.notify_all();
}

void NuberoDBManager::updaterThread() {
  std::unique_lock lock(threadMutex_);
  while (!cancelThread_) {
    // The result is not needed: running out of time and a set tickNow_ both lead to a tick, and
    // cancellation is checked separately below. The interval is read anew for each wait.
    wake_.wait_for(lock, std::chrono::milliseconds(gTickMs.load()), [this] { return cancelThread_ || tickNow_; });
    if (cancelThread_) break;
    // Cleared before the tick, not after it, so that a request arriving while the tick runs brings
    // another one at once.
    tickNow_ = false;
    // The tick runs unlocked because updaterTimer may lock threadMutex_ itself, and
    // addBackedUpFile needs it to ask for a tick.
    lock.unlock();
    updaterTimer();
    lock.lock();
  }
  threadRunning_ = false;
}

void NuberoDBManager::writeStarted() {
  std::lock_guard lock(recordedMutex_);
  ++writesRunning_;
}

void NuberoDBManager::writeEnded() {
  {
    std::lock_guard lock(recordedMutex_);
    --writesRunning_;
  }
  recorded_.notify_all();
}

// Called with recordedMutex_ held. Only the rsync journal carries deletions.
bool NuberoDBManager::allRecorded(bool rsync) {
  // The count covers paths already taken off the lists. A failed batch is put back before its
  // count drops, so a path waiting for a retry is still seen by the list checks below.
  if (writesRunning_ > 0) return false;
  std::scoped_lock lists(mBLock_, backupFilesLock_, mDLock_);
  return mFilesToBackup_.empty() && backupFileArray_.empty() && (!rsync || mFilesToDelete_.empty());
}

bool NuberoDBManager::waitUntilRecorded(std::chrono::milliseconds limit, const std::function<bool()>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool rsync;
  {
    std::lock_guard lock(fieldsMutex_);
    rsync = serverType_ == 3;
  }
  bool idle;
  {
    std::lock_guard lock(recordedMutex_);
    idle = allRecorded(rsync);
  }
  if (idle) return true;
  // The rsync journal is written by a tick: one is asked for now rather than at the period's end.
  if (rsync) {
    bool running;
    {
      std::lock_guard lock(threadMutex_);
      running = threadRunning_ && !cancelThread_;
      // Only rsync accounts get a tick from here; for the others this function starts no write and
      // just waits for those made elsewhere.
      if (running) tickNow_ = true;
    }
    if (running) wake_.notify_all();
    else updaterTimer();  // no updater thread, so no other journal batch runs meanwhile
  }
  // If no write ends, a limit of 120 ms checks the lists and the stop callback at about 0, 50, 100
  // and 120 ms, then returns false.
  std::unique_lock lock(recordedMutex_);
  for (;;) {
    if (allRecorded(rsync)) return true;
    if ((stop && stop()) || std::chrono::steady_clock::now() >= deadline) return false;
    // Each write's end wakes the wait; the slice bounds how late a stop is seen.
    recorded_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

void NuberoDBManager::addBackedUpFile(const Value& file) {
  const std::string& path = file.asString();
  if (path.empty() || text::startsWith(path, "/private/")) return;
  bool batchDue;
  {
    std::lock_guard lock(mBLock_);
    mFilesToBackup_.push_back(path);
    // True at the 2000th, 4000th and so on, not for each path after the 2000th, so the updater is
    // not woken again for each file while a batch is still waiting to be taken.
    batchDue = mFilesToBackup_.size() % kMainDBBatch == 0;
  }
  // A full batch for the backup-set database is written now rather than at the next tick, so
  // that it overlaps the uploads instead of waiting for the backup's end.
  if (batchDue && !isRsyncAccount()) {
    {
      std::lock_guard lock(threadMutex_);
      if (!threadRunning_ || cancelThread_) return;
      tickNow_ = true;
    }
    wake_.notify_all();
  }
}

bool NuberoDBManager::isRsyncAccount() const {
  std::lock_guard lock(fieldsMutex_);
  return serverType_ == 3;
}

void NuberoDBManager::addFileToDelete(const std::string& path) {
  std::lock_guard lock(mDLock_);
  mFilesToDelete_.insert(path);
}

// Counts a write from before it takes paths off the pending lists until it has ended.
struct NuberoDBManager::WriteInFlight {
  NuberoDBManager& m;
  explicit WriteInFlight(NuberoDBManager& manager) : m(manager) { m.writeStarted(); }
  ~WriteInFlight() { m.writeEnded(); }
  // A copy would end the same write twice and bring writesRunning_ to zero while another write is
  // still running.
  WriteInFlight(const WriteInFlight&) = delete;
  WriteInFlight& operator=(const WriteInFlight&) = delete;
};

void NuberoDBManager::updaterTimer() {
  int serverType;
  {
    std::lock_guard lock(fieldsMutex_);
    serverType = serverType_;
  }
  if (serverType != 3) {
    updateDBinBackGround();
    return;
  }
  WriteInFlight inFlight(*this);
  std::vector<std::string> backups, deletes;
  {
    std::lock_guard lock(mBLock_);
    backups.swap(mFilesToBackup_);
  }
  distinct(backups);
  // False means the journal could not be opened, so the batch goes back beside the paths reported
  // meanwhile. Its place in the list does not matter, as the next tick sorts again.
  if (!backups.empty() && !threadToUpDateBackupFiles(backups)) {
    std::lock_guard lock(mBLock_);
    mFilesToBackup_.insert(mFilesToBackup_.end(), backups.begin(), backups.end());
  }
  {
    std::lock_guard lock(mDLock_);
    deletes.assign(mFilesToDelete_.begin(), mFilesToDelete_.end());
    mFilesToDelete_.clear();
  }
  if (!deletes.empty() && !threadToUpDateDeleteFiles(deletes)) {
    std::lock_guard lock(mDLock_);
    mFilesToDelete_.insert(deletes.begin(), deletes.end());
  }
  // The local lists stay filled after a successful write, so the thread ends only on a tick that
  // found nothing. If a stop arrives while three files wait, one tick writes them and the next one
  // ends the thread.
  if (backups.empty() && deletes.empty() && stopDBOperation_) {
    mDBOperationDone_ = true;
    std::lock_guard lock(threadMutex_);
    cancelThread_ = true;
  }
}

void NuberoDBManager::updateDBinBackGround() {
  bool write = false;
  {
    std::scoped_lock lock(mBLock_, backupFilesLock_);
    backupFileArray_.insert(backupFileArray_.end(), mFilesToBackup_.begin(), mFilesToBackup_.end());
    mFilesToBackup_.clear();
    distinct(backupFileArray_);
    // Counted after repeats are dropped: 2000 reported paths with one repeat leave 1999, which
    // wait for more or for a direct updateDataIntoMainDB call.
    write = backupFileArray_.size() >= kMainDBBatch;
  }
  // Both list locks are released by now; updateDataIntoMainDB takes backupFilesLock_ again.
  if (write) updateDataIntoMainDB();
}

void NuberoDBManager::updateDataIntoMainDB() {
  // Writes whatever backupFileArray_ holds, however little. Paths still in mFilesToBackup_ are not
  // included, so a final write needs updateDBinBackGround before it. The bracket opens before the
  // swap, or a waiter could find both lists empty with the write still to come.
  WriteInFlight inFlight(*this);
  std::string user, profile;
  {
    std::lock_guard lock(fieldsMutex_);
    user = mUserName_;
    profile = mProfileName_;
  }
  std::vector<std::string> paths;
  {
    std::lock_guard lock(backupFilesLock_);
    paths.swap(backupFileArray_);
  }
  if (!paths.empty()) {
    // The cast gives null both when the registry returns no controller and when it returns one of
    // another type.
    auto db = std::dynamic_pointer_cast<DataBaseController>(registry().dbControllerForUser(user, profile));
    if (!db) {
      // Kept for the next write: nothing reported is dropped because the database was missing.
      traceFailureOnce(text::format("Backup-set database of %@ (%@) could not be opened; %@ backed-up paths wait",
                                    {user, profile, std::to_string(paths.size())}));
      std::lock_guard lock(backupFilesLock_);
      backupFileArray_.insert(backupFileArray_.begin(), paths.begin(), paths.end());
      return;
    }
    failureTraced_ = false;
    db->updateStatusinDBForFilePaths(paths, profile, "Online", false);
    if (isCDP_ && registry().typeOfUser(user) == kUserTypeQarn)
      db->insertRecordsToProductionCleanupTableWithFilePathDetails(paths, profile, "Online");
  }
  // Also reached when no path was waiting; the early return for a missing database leaves the flag
  // as it was.
  isOperationFinished_ = false;
}

std::optional<Value> NuberoDBManager::backupUserDetailForKey(const std::string& key) const {
  const FileIndexDetailsFile details = FileIndexDetailsFile::forUser(mUserName());
  std::optional<Value> d = details.read();
  if (!d) return std::nullopt;
  return (*d)[key];
}

std::string NuberoDBManager::ldbWindowsPathWithString(const std::optional<std::string>& path, bool forBackup) const {
  std::string mpc;
  {
    std::lock_guard lock(fieldsMutex_);
    mpc = mpcName_;
  }
  return windowsForm(path, forBackup, mpc, isQarnUser_);
}

// With forBackup and mpc "/mac", "/docs/it's" first becomes "/mac/docs/it's" and then
// "\\mac\docs\it''s". A path that already starts with mpc gets no second prefix. Without a path
// the result is the form of mpc alone, or an empty string if mpc is empty too. The single pass
// matters: a "\" made from "/" must not be turned into "!%" afterwards.
std::string NuberoDBManager::windowsForm(const std::optional<std::string>& path, bool forBackup, const std::string& mpc,
                                         bool qarn) {
  std::string in;
  if (path) {
    in = forBackup && !mpc.empty() && !text::startsWith(*path, mpc) ? mpc + *path : *path;
  } else {
    if (mpc.empty()) return mpc;
    in = mpc;
  }
  std::string out;
  out.reserve(in.size() + 8);
  out += '\\';
  for (char c : in) {
    if (c == '\\') out += qarn ? "!%" : "\\";  // "\" -> "!%" for Qarn accounts, then "/" -> "\"
    else if (c == '/') out += '\\';
    else if (c == '\'') out += "''";
    else out += c;
  }
  return out;
}

bool NuberoDBManager::threadToUpDateBackupFiles(const std::vector<std::string>& paths) {
  // True tells updaterTimer that the batch is dealt with; false would put the paths back on each
  // tick, though these accounts get no journal.
  if (isDedupServer_) return true;
  const std::string folder = pathToUpdate();
  NBDatabaseWrapper journal;
  std::string error;
  if (folder.empty() || !journal.initializeDatabaseAtPath(folder, "", false, &error)) {
    traceFailureOnce(text::format("Online index journal could not be made in %@ (%@); %@ files wait for the next try",
                                  {folder, error, std::to_string(paths.size())}));
    return false;
  }
  failureTraced_ = false;
  std::string stamp = "NA";
  // Rows of Qarn accounts keep "NA". Others take the backup timestamp from the details file, or
  // the current date if it is missing, empty or not a string.
  if (!isQarnUser_) {
    std::optional<Value> bkp = backupUserDetailForKey(fileindex::kBackupTimestamp);
    stamp = bkp && bkp->isString() && !bkp->asString().empty() ? bkp->asString() : indexdb::currentDateDescription();
  }
  std::string mpc;
  {
    // Copied once so that the loop can call windowsForm directly; ldbWindowsPathWithString would
    // lock fieldsMutex_ for each path.
    std::lock_guard lock(fieldsMutex_);
    mpc = mpcName_;
  }
  const bool qarn = isQarnUser_;
  journal.beginTransaction();
  std::size_t count = 0;
  // Files of one backup mostly share their modification second: its text is made once.
  std::time_t lastTime = -1;
  std::string lastText;
  for (const std::string& path : paths) {
    if (stopDBOperationImmidietly_) break;
    struct stat st {};
    // A file that has vanished since it was reported, or a directory, gets no row but still counts
    // towards the pause.
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      // Since the text is remade only on a change, modification times 10, 10, 12 are formatted
      // twice, while 10, 12, 10 take three calls.
      if (st.st_mtime != lastTime) {
        lastTime = st.st_mtime;
        lastText = DBFileUtility::defaultDateText(st.st_mtime);
      }
      // The 8-value master record with its journal operation in place 7.
      journal.performUpdate(kInsertJournalRow, {windowsForm(path, true, mpc, qarn), lastText,
                                                static_cast<long long>(st.st_size), "NA", "NA", false, "INSERT",
                                                stamp, "NA"});
    }
    pauseAfter(++count);
  }
  journal.commitTransaction();
  journal.unInitializeDatabase();
  return true;
}

bool NuberoDBManager::threadToUpDateDeleteFiles(const std::vector<std::string>& paths) {
  const std::string folder = pathToUpdate();
  NBDatabaseWrapper journal;
  std::string error;
  if (folder.empty() || !journal.initializeDatabaseAtPath(folder, "", false, &error)) {
    traceFailureOnce(text::format("Online index journal could not be made in %@ (%@); %@ deletions wait",
                                  {folder, error, std::to_string(paths.size())}));
    return false;
  }
  journal.beginTransaction();
  std::size_t count = 0;
  for (const std::string& path : paths) {
    if (stopDBOperationImmidietly_) break;
    std::string rowError;
    // An empty path stays empty; converted, it would become the name of the whole server folder,
    // such as "\\mac" for "/mac".
    const std::string form = path.empty() ? path : ldbWindowsPathWithString(path, true);
    // A row that fails is traced and the loop goes on. Only a journal that cannot be opened
    // returns false and puts the deletions back.
    if (!journal.deleteRecord(form, false, false, &rowError))
      interactiveTrace(text::format("deleteFilesFromLDB Error : %@", {rowError}));
    pauseAfter(++count);
  }
  journal.commitTransaction();
  journal.unInitializeDatabase();
  return true;
}
