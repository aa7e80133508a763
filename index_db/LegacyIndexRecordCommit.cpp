/*
 * Turns reported file records into rows of index journals or of a destination index, and passes
 * backed-up paths to the backup-set database. Records gather in a per-engine list until a
 * threshold or a flush. A commit then opens the store, swaps the list out, looks at each file on
 * disk again and writes the rows in one go. Local backups use the destination store of engine 1,
 * while other jobs use an online journal per engine. If a store cannot be made or opened, the list
 * stays as it is, so a later call tries again. Job settings are copied under their own short lock,
 * apart from the recursive locks that guard records and paths.
 */
#include "index_db/LegacyIndexRecordCommit.h"

#include <sys/stat.h>

#include <ctime>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/DataBaseController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/FileIndexFiles.h"
#include "index_db/IndexFileSupport.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "index_db/NBDatabaseWrapper.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"

using platform::Value;
namespace text = platform::text;

namespace {

void daemonTrace(const std::string& m) { platform::trace(platform::TraceKind::Daemon, m, true); }

// Gives local time such as "03/09/2024 07:05:00". That is 19 characters for a four-digit year, so
// the 32-byte buffer has room.
std::string localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &tm);
  return buf;
}

// Used when the job supplies no windowsPath. A backslash goes in front, slashes become backslashes
// and apostrophes are doubled: /Users/it's becomes \\Users\it''s, with two leading backslashes
// because the path's own first slash is converted as well.
std::string defaultWindowsPath(const std::string& path) {
  std::string out = "\\";
  for (char c : path) out += c == '/' ? std::string("\\") : c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}

}  // namespace

LegacyIndexRecordCommit::LegacyIndexRecordCommit(UserDS* registry) : registry_(registry) {}

LegacyIndexRecordCommit::~LegacyIndexRecordCommit() = default;

// Without a registry handed to the constructor, the shared UserDS object is used. A registry that
// is handed in is not owned and must outlive this object.
UserDS& LegacyIndexRecordCommit::registry() const { return registry_ ? *registry_ : UserDS::userDsObject(); }

// Leaves waiting records alone. Commits read whichever job is current when they run, so one job's
// records should be flushed before the next job is set.
void LegacyIndexRecordCommit::setJob(Job job) {
  std::lock_guard lock(jobMutex_);
  job_ = std::move(job);
}

// Returns a copy, so the caller works on one consistent state without holding the lock. A method
// called further down takes a fresh copy of its own.
LegacyIndexRecordCommit::Job LegacyIndexRecordCommit::job() const {
  std::lock_guard lock(jobMutex_);
  return job_;
}

void LegacyIndexRecordCommit::setVolumeCheck(std::function<bool(const std::string&)> isVolume) {
  std::lock_guard lock(jobMutex_);
  isVolume_ = std::move(isVolume);
}

bool LegacyIndexRecordCommit::isVolume(const std::string& path) const {
  // The check is copied out and called after the lock is released. jobMutex_ is not recursive, so
  // a check that called setJob or setVolumeCheck under the lock would deadlock.
  std::function<bool(const std::string&)> check;
  {
    std::lock_guard lock(jobMutex_);
    check = isVolume_;
  }
  return check ? check(path) : HVUtility::isVolume(path);
}

std::size_t LegacyIndexRecordCommit::pendingRecords(int n) const {
  std::lock_guard lock(mLocalBackupLock_);
  return engine(n).records.size();
}

std::size_t LegacyIndexRecordCommit::pendingBackedUpPaths() const {
  // Counts both stages: paths still in the set and those already moved to the array. A path
  // present in both counts twice.
  std::lock_guard lock(mLocks_);
  return mFilesToBackups_.size() + backupFileArrays_.size();
}

// ---- records ----

void LegacyIndexRecordCommit::insertRecord(const std::optional<Value>& record, int n, bool flush) {
  const Job j = job();
  std::lock_guard lock(mLocalBackupLock_);
  if (j.isLocalBackup) {
    // The store is made with the first record. If that fails, the record is still queued on the
    // next line, and commitLocal tries to make the store again.
    if (record && !mEngine1LocalDatabaseInterface_) makeLocalStore(std::nullopt);
    if (record) engine1_.records.push_back(*record);
    if (j.smallFilePass && !j.isNuberoWifiDevice) {
      // One journal per 1000 records, so each can be merged while the pass goes on.
      if (engine1_.records.size() >= 1000) {
        commitLocal();
        // An empty list shows that the commit took the records. Only then is the journal given up,
        // so the next record starts a new one with the next number. After a failed commit the
        // records wait and the threshold is met again by the next record.
        if (engine1_.records.empty()) unInitializeDatabaseForEngine(1);
      }
    } else if (engine1_.records.size() >= 5000) {
      // The store is kept here, so later batches are added to the same journal until a flush ends
      // it.
      commitLocal();
    }
    if (flush) {
      commitLocal();
      unInitializeDatabaseForEngine(1);
    }
    return;
  }
  // Jobs that deduplicate and are not local backups keep no records here, and a flush does nothing
  // for them either.
  if (j.isDedup) return;
  Engine& e = engine(n);
  if (record) {
    if (!e.online) makeOnlineStore(e);
    e.records.push_back(*record);
    if (e.records.size() >= 1000) commitOnline(e);
  }
  // A flush ends both engines whichever number was passed, so it should come once neither engine
  // has more records to report.
  if (flush) {
    commitOnline(engine1_);
    commitOnline(engine2_);
    unInitializeDatabaseForEngine(1);
    unInitializeDatabaseForEngine(2);
  }
}

// Commits what is waiting without giving up the store, so the engine can go on adding records to
// the same journal.
void LegacyIndexRecordCommit::commitEngineFiles(int n) {
  std::lock_guard lock(mLocalBackupLock_);
  if (job().isLocalBackup && n == 1) commitLocal();
  else commitOnline(engine(n));
}

bool LegacyIndexRecordCommit::makeOnlineStore(Engine& e) {
  const Job j = job();
  // The user name becomes part of a folder path. A name that is not a single plain path component
  // is refused before anything is made on disk.
  if (!text::isSafePathComponent(j.user)) return false;
  const std::string folder = text::standardizePath(text::format(HVLocalizedString("LDBFolder"), {j.user}));
  auto store = std::make_unique<NBDatabaseWrapper>();
  std::string error, journal;
  if (!store->initializeDatabaseAtPathFor1000(folder, j.user, false, &error, &journal)) {
    daemonTrace(text::format("Online index journal for %@ could not be made (%@); its records wait", {j.user, error}));
    return false;
  }
  // Only the journal file is needed for now. The connection is closed until commitOnline opens it
  // again, so it is not held open while records gather.
  store->closeDatabase();
  e.online = std::move(store);
  return true;
}

// Writes one engine's waiting records to its online journal. The early returns all come before the
// list is swapped out, so they leave the records in place. The caller holds mLocalBackupLock_.
void LegacyIndexRecordCommit::commitOnline(Engine& e) {
  if (e.records.empty()) return;
  if (!e.online && !makeOnlineStore(e)) return;
  const Job j = job();
  std::string error;
  if (!e.online->openDatabaseAtPath("", std::nullopt, &error)) {
    daemonTrace(text::format("Online index journal could not be opened (%@); %@ records wait",
                             {error, std::to_string(e.records.size())}));
    e.online.reset();  // the next try makes a new journal
    return;
  }
  const Value stamp = FileIndexDetailsFile::forUser(j.user).valueForKey(fileindex::kBackupTimestamp);
  // Rows of one batch share one backup-set time: the timestamp from the user's index details if it
  // is a non-empty string, else the current date.
  const std::string bkset = stamp.isString() && !stamp.asString().empty() ? stamp.asString() : indexdb::currentDateDescription();
  std::vector<Value> records;
  records.swap(e.records);
  e.online->beginTransaction();
  for (const Value& r : records) {
    const std::string path = r[fileindexrecord::kPath].asString();
    struct stat st {};
    // Files that have gone since they were reported, and records without a path or size, get no
    // row.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !r.contains(fileindexrecord::kSize)) continue;
    const std::string form = j.windowsPath ? j.windowsPath(path) : defaultWindowsPath(path);
    // Eight values in the order of the journal's columns. The size comes from the record and the
    // time from the disk, whereas the destination journal takes both from the disk.
    e.online->insertRecord({Value(form), Value(DBFileUtility::defaultDateText(st.st_mtime)),
                            Value(r[fileindexrecord::kSize].toInt()), Value("NA"), Value("NA"),
                            Value(S_ISDIR(st.st_mode)), Value(bkset), Value("NA")},
                           false, false);
  }
  e.online->commitTransaction();
  e.online->closeDatabase();
}

// An empty result means that no usable folder can be formed. With a base of /d/X/ann, no name
// gives /d/X/ann/ and the name mac1 gives /d/X/LDBNEW/mac1/. The trailing slash matters, because
// the index wrapper's merge methods append the file name directly to the folder.
std::string LegacyIndexRecordCommit::localFolder(const std::string& mpcName) const {
  const Job j = job();
  if (j.destination.empty() || !text::isSafePathComponent(j.user)) return {};
  const std::string base = text::standardizePath(text::format(HVLocalizedString("LDBLocalFolder"), {j.destination, j.user}));
  if (mpcName.empty()) return base + "/";
  if (!text::isSafePathComponent(mpcName)) return {};
  return text::deletingLastPathComponent(base) + "/LDBNEW/" + mpcName + "/";
}

// Makes the destination index and, when no mpcName is given, a journal beside it. With an mpcName
// only the index is prepared, because insertRecordInDB uses a store of its own for the rows.
bool LegacyIndexRecordCommit::makeLocalStore(const std::optional<std::string>& mpcName) {
  const Job j = job();
  const std::string folder = localFolder(mpcName.value_or(""));
  // A destination that is not there, or a drive no longer mounted, gets nothing made in its place.
  if (folder.empty() || !platform::fileio::isDirectory(j.destination) || !isVolume(j.volumePath)) {
    daemonTrace(text::format("Destination %@ is not there; the index records of %@ wait", {j.destination, j.user}));
    return false;
  }
  auto store = std::make_unique<LocalNBDatabaseWrapper>();
  store->setIsDedupServer(j.isDedup);
  // The true makes the call create or open the index itself. The false in the second call makes a
  // journal on the same object.
  if (!store->initializeDatabaseAtPath(folder, j.user, true)) return false;
  if (!mpcName) {
    // The number is part of the journal's file name, so it must be set before the journal is made.
    // Counting starts from 0, so the first journal of the pass ends in ".hvt.wifi_1".
    if (j.smallFilePass && !j.isNuberoWifiDevice) store->setVuroZedazaIndex(++vuroZedazaIndex_);
    if (!store->initializeDatabaseAtPath(folder, j.user, false)) return false;
    // Making a journal leaves its transaction open. Without this commit the new table would be
    // lost when the connection closes.
    store->commitTransaction();
    store->closeDatabase();
  }
  localStoreFolder_ = folder;
  // Assigned only once everything has worked, so a null pointer means that there is no usable
  // store yet.
  mEngine1LocalDatabaseInterface_ = std::move(store);
  return true;
}

void LegacyIndexRecordCommit::commitLocal() {
  const Job j = job();
  if (engine1_.records.empty() || !isVolume(j.volumePath)) return;  // an unmounted volume: they wait
  if (!mEngine1LocalDatabaseInterface_ && !makeLocalStore(std::nullopt)) return;
  LocalNBDatabaseWrapper& store = *mEngine1LocalDatabaseInterface_;
  std::string error;
  if (!store.openDatabaseAtPath(localStoreFolder_, std::nullopt, &error)) {
    daemonTrace(text::format("Destination journal could not be opened (%@); %@ records wait",
                             {error, std::to_string(engine1_.records.size())}));
    // Dropping the store makes the next commit build a new journal instead of trying the same one
    // again.
    mEngine1LocalDatabaseInterface_.reset();
    return;
  }
  std::vector<Value> records;
  records.swap(engine1_.records);
  store.beginTransaction();
  for (const Value& r : records) {
    const std::string path = r[fileindexrecord::kPath].asString();
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    std::string form = path;
    // The job's own path form wins. Otherwise the machine folder is put in front unless it is
    // already there: with /Mac, /Users/a becomes /Mac/Users/a and /Mac/Users/a stays as it is.
    if (j.localPath) form = j.localPath(path);
    else if (!text::startsWith(path, j.machineFolder)) form = j.machineFolder + path;
    // The version is stored in the record under the file's path as key. A record without one
    // counts as version 1.
    const std::string version = r[path].isNull() ? std::string("1") : r[path].toString();
    // Twelve values. The wrapper adds the operation type as the seventh column, so it must not be
    // supplied here.
    store.insertRecord({Value(form), Value(localTime(st.st_mtime)), Value(static_cast<long long>(st.st_size)),
                        Value("NA"), Value("NA"), Value(S_ISDIR(st.st_mode)), Value("NA"), Value("NA"), Value(version),
                        Value(r[fileindexrecord::kFolderId].toString()), Value(r[fileindexrecord::kMpcName].toString()),
                        Value(r[fileindexrecord::kEncName].toString())},
                       false);
  }
  store.commitTransaction();
  store.closeDatabase();
}

void LegacyIndexRecordCommit::insertRecordinLocalDB(const std::optional<Value>& record, int, bool flush) {
  if (!job().isLocalBackup) return;
  std::lock_guard lock(mLocalBackupLock_);
  if (record) {
    // Prepares the destination index when the first record arrives. The stored pointer then also
    // tells later records that this has been done.
    if (!mEngine1LocalDatabaseInterface_) makeLocalStore((*record)[fileindexrecord::kMpcName].asString());
    engine1_.records.push_back(*record);
    if (engine1_.records.size() >= 3) insertRecordInDB();
  }
  if (flush) {
    insertRecordInDB();
    mEngine1LocalDatabaseInterface_.reset();
  }
}

// Also reached from insertRecordinLocalDB with the lock already held, which is why the lock has to
// be recursive.
void LegacyIndexRecordCommit::insertRecordInDB() {
  std::lock_guard lock(mLocalBackupLock_);
  const Job j = job();
  if (engine1_.records.empty() || !isVolume(j.volumePath)) return;
  // The first record's mpcName chooses the folder for the whole batch, so the records of one batch
  // need to belong to the same machine.
  const std::string mpc = engine1_.records.front()[fileindexrecord::kMpcName].asString();
  const std::string folder = localFolder(mpc);
  // Tested before the list is swapped out, so an absent destination leaves the records waiting.
  if (folder.empty() || !platform::fileio::isDirectory(j.destination)) return;
  std::vector<Value> records;
  records.swap(engine1_.records);
  platform::Array rows;
  for (const Value& r : records) {
    const std::string path = r[fileindexrecord::kPath].asString();
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) continue;
    const std::string version = r[path].isNull() ? std::string("1") : r[path].toString();
    // Thirteen values with the checksum second, the layout used for writing straight into the
    // index. The path gets the machine name in front: mac1 and /Users/a give /mac1/Users/a.
    platform::Array row{Value("/" + r[fileindexrecord::kMpcName].asString() + path),
                        Value(r[fileindexrecord::kCheckSum].asString()),
                        Value(localTime(st.st_mtime)),
                        Value(static_cast<long long>(st.st_size)),
                        Value("NA"),
                        Value("NA"),
                        Value(S_ISDIR(st.st_mode)),
                        Value("NA"),
                        Value("NA"),
                        Value(version),
                        Value(r[fileindexrecord::kFolderId].toString()),
                        Value(r[fileindexrecord::kMpcName].toString()),
                        Value(r[fileindexrecord::kEncName].toString())};
    rows.push_back(Value(row));
  }
  LocalNBDatabaseWrapper store;
  store.setIsDedupServer(j.isDedup);
  bool ok = true;
  if (j.isDedup) {
    ok = store.insertRecordIntoMainDB(rows, folder, j.user, "Insert");
  } else if ((ok = store.initializeDatabaseAtPath(folder, j.user, false))) {
    for (const Value& row : rows) {
      platform::Array twelve = row.asArray();
      // The journal's insertRecord takes exactly twelve values and refuses a row that still holds
      // the checksum.
      twelve.erase(twelve.begin() + 1);  // no checksum in a journal row
      store.insertRecord(twelve, false);
    }
    // The inserts above ran in the transaction that making the journal left open, so it is
    // committed before the store is given up.
    store.commitTransaction();
    store.unInitializeDatabase();
  }
  if (!ok) {
    daemonTrace(text::format("Destination index %@ could not be written; %@ records wait",
                             {folder, std::to_string(records.size())}));
    // Putting the records back at the front keeps them in the order they were reported.
    engine1_.records.insert(engine1_.records.begin(), records.begin(), records.end());
  }
}

// Closes the stores but does not commit the list, so callers commit first. The destination store
// belongs to engine 1 alone, and giving up engine 2 leaves it untouched.
void LegacyIndexRecordCommit::unInitializeDatabaseForEngine(int n) {
  std::lock_guard lock(mLocalBackupLock_);
  Engine& e = engine(n);
  if (e.online) e.online->unInitializeDatabase();
  e.online.reset();
  if (n == 1 && mEngine1LocalDatabaseInterface_) {
    mEngine1LocalDatabaseInterface_->unInitializeDatabase();
    mEngine1LocalDatabaseInterface_.reset();
  }
  // What could not be committed stays pending for the next store.
  if (!e.records.empty())
    daemonTrace(text::format("%@ index records of engine %@ wait for their store", {std::to_string(e.records.size()), std::to_string(n)}));
}

// ---- backed-up paths for the backup-set database ----

void LegacyIndexRecordCommit::addBackedUpFile(const std::string& path) {
  std::lock_guard lock(mLocks_);
  // Empty paths and those under /private/ are not tracked. The set below takes a path only once,
  // so the threshold counts distinct paths, and the 2000th triggers the hand-over.
  if (path.empty() || text::startsWith(path, "/private/")) return;
  mFilesToBackups_.insert(path);
  if (mFilesToBackups_.size() > 1999) updateDBinBackGround();
}

// Runs on the calling thread. Smaller fills add up in the array: calls with 500 and then 1500
// paths reach 2000 on the second one and go to the database together.
void LegacyIndexRecordCommit::updateDBinBackGround() {
  std::lock_guard lock(mLocks_);
  backupFileArrays_.insert(backupFileArrays_.end(), mFilesToBackups_.begin(), mFilesToBackups_.end());
  mFilesToBackups_.clear();
  if (backupFileArrays_.size() >= 2000) updateDataIntoMainDBIsCDP(job().isCDP);
}

void LegacyIndexRecordCommit::updateDataIntoMainDBIsCDP(bool isCDP) {
  const Job j = job();
  std::lock_guard lock(mLocks_);
  if (backupFileArrays_.empty()) return;
  // The cast gives null both when there is no controller and when it is of another type. In either
  // case the paths stay in the array for a later call.
  auto db = std::dynamic_pointer_cast<DataBaseController>(registry().dbControllerForUser(j.user, j.profile));
  if (!db) {
    daemonTrace(text::format("Backup-set database of %@ could not be opened; %@ backed-up paths wait",
                             {j.user, std::to_string(backupFileArrays_.size())}));
    return;
  }
  std::vector<std::string> paths;
  paths.swap(backupFileArrays_);
  db->updateStatusinDBForFilePaths(paths, j.profile, "Online", false);
  // Continuous backups also enter the same paths in the production cleanup table, after their
  // status has been set.
  if (isCDP) db->insertRecordsToProductionCleanupTableWithFilePathDetails(paths, j.profile, "Online");
  isOperationFinisheds_ = false;
}
