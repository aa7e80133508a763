// Files, schema, queues and calling patterns of the backup-set database.
#include "backupset_db/DataBaseController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/DataBaseControllerInternal.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/HostPaths.h"

using namespace bsdb;

namespace {

// An unset path counts as missing.
bool exists(const std::string& path) { return !path.empty() && DBFileUtility::fileExists(path); }

}  // namespace

// The texts of one use of the creation step.
struct DataBaseController::CreationRule {
  // Chooses the folder table's schema and the root row, and is needed, though not sufficient, for
  // the checksum table.
  bool dedupRule = false;
  // Finished text that is traced as it stands. The error texts below are patterns that
  // createTables fills with the message and the path.
  std::string firstLine;
  std::string folderError;
  std::string fileError;
  std::string checksumError;
  std::string rootError;
  // A pattern with three slots: the path, then "1" or "0" for the file table and for the folder
  // table.
  std::string finalLine;

  // The cleanup table's texts, for the file at `path`.
  static CreationRule forCleanup(bool dedup, const std::string& path) {
    CreationRule rule;
    rule.dedupRule = dedup;
    rule.firstLine = fmt("initializeMainDataBase create hvfolder path-%@", {path});
    rule.folderError = "recreateCleanupDB hvfolder error %@ path-%@";
    rule.fileError = "recreateCleanupDB hvfile error %@ path-%@";
    rule.checksumError = "recreateCleanupDB hvchecksum error %@ path-%@";
    rule.rootError = "recreateCleanupDB  error %@ path-%@";
    rule.finalLine = "recreateCleanupDB at Path : %@ hvfile creation : %@ hvfolder creation : %@";
    return rule;
  }
};

// Starts the two operation queues but opens no file. Paths and SQL queues stay unset until
// initializeMainDataBase, and until then transact and direct return false for the missing queues.
DataBaseController::DataBaseController(std::string userName, std::string profileName,
                                       std::shared_ptr<BackupSetAccountServices> services)
    : userName_(std::move(userName)),
      profileName_(std::move(profileName)),
      services_(services ? std::move(services) : BackupSetAccountServices::shared()),
      backgroundQueue_(std::make_shared<DBOperationQueue>("backgroundQueue")),
      cleanupBackgroundQueue_(std::make_shared<DBOperationQueue>("cleanupBackgroundQueue")) {}

DataBaseController::~DataBaseController() {
  std::shared_ptr<DBOperationQueue> bq, cbq;
  {
    // The pointers are taken out under the lock, but the waiting below happens without it: a
    // running operation reads its queues through accessors that need the same mutex.
    std::lock_guard lock(fieldsMutex_);
    bq = std::move(backgroundQueue_);
    cbq = std::move(cleanupBackgroundQueue_);
  }
  // Both queues are cancelled before either is waited for, so the second one does not go on
  // starting old work while the first winds down.
  if (bq) bq->cancelAllOperations();
  if (cbq) cbq->cancelAllOperations();
  if (bq) bq->shutdown();
  if (cbq) cbq->shutdown();
  // The connections are closed after both operation queues have been shut down, so an operation
  // that was still running could finish on its open database.
  for (auto* slot : {&cleanupSqlQ_, &cdpSqlQ_, &sqlqPrev_, &sqlq_}) {
    std::shared_ptr<SQLConnectionQueue> q;
    {
      std::lock_guard lock(fieldsMutex_);
      q = std::move(*slot);
    }
    if (q) q->close();
  }
}

// ---- properties ----

std::shared_ptr<SQLConnectionQueue> DataBaseController::sqlq() const {
  // Returns a copy of the pointer, which keeps the queue object alive for the caller even when a
  // lifecycle method replaces it meanwhile. It may be null, before initialization or while a file
  // is being replaced. The getters below follow the same rule.
  std::lock_guard lock(fieldsMutex_);
  return sqlq_;
}
std::shared_ptr<SQLConnectionQueue> DataBaseController::sqlq_prev() const {
  std::lock_guard lock(fieldsMutex_);
  return sqlqPrev_;
}
std::shared_ptr<SQLConnectionQueue> DataBaseController::cdpSqlQ() const {
  std::lock_guard lock(fieldsMutex_);
  return cdpSqlQ_;
}
std::shared_ptr<SQLConnectionQueue> DataBaseController::cleanupSqlQ() const {
  std::lock_guard lock(fieldsMutex_);
  return cleanupSqlQ_;
}
std::string DataBaseController::dbPath() const {
  std::lock_guard lock(fieldsMutex_);
  return dbPath_;
}
std::string DataBaseController::dbPath_Prev() const {
  std::lock_guard lock(fieldsMutex_);
  return dbPathPrev_;
}
std::string DataBaseController::cdpDbPath() const {
  std::lock_guard lock(fieldsMutex_);
  return cdpDbPath_;
}
std::string DataBaseController::cleanupDBPath() const {
  std::lock_guard lock(fieldsMutex_);
  return cleanupDBPath_;
}
void DataBaseController::setDbPath(const std::string& p) {
  std::lock_guard lock(fieldsMutex_);
  dbPath_ = p;
}
void DataBaseController::setDbPath_Prev(const std::string& p) {
  std::lock_guard lock(fieldsMutex_);
  dbPathPrev_ = p;
}
void DataBaseController::setCdpDbPath(const std::string& p) {
  std::lock_guard lock(fieldsMutex_);
  cdpDbPath_ = p;
}
void DataBaseController::setCleanupDBPath(const std::string& p) {
  std::lock_guard lock(fieldsMutex_);
  cleanupDBPath_ = p;
}
void DataBaseController::setSqlq(std::shared_ptr<SQLConnectionQueue> q) {
  std::lock_guard lock(fieldsMutex_);
  sqlq_ = std::move(q);
}
void DataBaseController::setSqlqPrev(std::shared_ptr<SQLConnectionQueue> q) {
  std::lock_guard lock(fieldsMutex_);
  sqlqPrev_ = std::move(q);
}
void DataBaseController::setCdpSqlQ(std::shared_ptr<SQLConnectionQueue> q) {
  std::lock_guard lock(fieldsMutex_);
  cdpSqlQ_ = std::move(q);
}
void DataBaseController::setCleanupSqlQ(std::shared_ptr<SQLConnectionQueue> q) {
  std::lock_guard lock(fieldsMutex_);
  cleanupSqlQ_ = std::move(q);
}
std::shared_ptr<DBOperationQueue> DataBaseController::backgroundQueue() const {
  std::lock_guard lock(fieldsMutex_);
  return backgroundQueue_;
}
std::shared_ptr<DBOperationQueue> DataBaseController::cleanupBackgroundQueue() const {
  std::lock_guard lock(fieldsMutex_);
  return cleanupBackgroundQueue_;
}

// Asked of the services on each call and not remembered, so a change of account kind takes effect
// at the next decision.
int DataBaseController::userKind() const { return services_->typeOfUser(userName_); }
std::string DataBaseController::mpcName() const { return services_->currentMPCNameForUser(userName_); }

// The backup type does not enter the name: profile "work" gives "Default Backupset_work" for every
// type.
std::string DataBaseController::getBackupsetStringWithBackupType(const std::string&, const std::string& profile) {
  return "Default Backupset_" + profile;
}

// Reads the registry under its own mutex, apart from the one that guards the queues and paths. An
// unknown profile has no reset pending.
bool DataBaseController::isResetPending(const std::string& profile, const std::string& backupType) {
  std::lock_guard lock(registryMutex_);
  auto it = toDeleteProfileBackupSetType_.find(profile);
  if (it == toDeleteProfileBackupSetType_.end()) return false;
  for (const auto& t : it->second) {
    if (t == backupType) return true;
  }
  return false;
}

// ---- calling patterns ----

bool DataBaseController::runWaited(Work work, const std::function<void()>& body, bool testStopFlag) {
  auto q = work == Work::Main ? backgroundQueue() : cleanupBackgroundQueue();
  // Each work kind has its own stop flag, so stopping the main catalogue leaves cleanup work
  // running, and the reverse.
  auto& stop = work == Work::Main ? shouldStopDBOperation_ : shouldStopCleanupDBOperation_;
  if (!q) return false;
  if (q->isCurrent()) {  // already on that queue: waiting for a later operation would never end
    if (testStopFlag && stop.load()) return false;
    body();
    return true;
  }
  bool ran = false;
  // Capturing by reference is possible because this method does not return before the operation
  // has finished or been dropped unrun.
  auto op = q->addOperation([&] {
    if (testStopFlag && stop.load()) return;
    body();
    // Tells a body that ran from one skipped by the stop flag; the operation itself counts as
    // finished in both cases.
    ran = true;
  });
  op->waitUntilFinished();
  // False does not prove that the body did nothing: an operation cancelled while it was executing
  // has still run its body to the end.
  return ran && !op->isCancelled();
}

// Unlike runWaited, this does not look at the stop flag. As long as the background queue exists
// and the operation is not cancelled, the body runs.
bool DataBaseController::runPolled(const std::function<void()>& body) {
  auto q = backgroundQueue();
  if (!q) return false;
  if (q->isCurrent()) {
    body();
    return true;
  }
  auto op = q->addOperation([&] { body(); });
  // The caller goes on as soon as its work item has run (or was cancelled unrun).
  return op->waitUntilDone();
}

void DataBaseController::runNotWaited(Work work, std::function<void()> body) {
  auto q = work == Work::Main ? backgroundQueue() : cleanupBackgroundQueue();
  if (!q) return;
  // A pointer to the member is captured, so the controller must outlive the operation; the
  // destructor ensures this by shutting the queues down. The body must own its data, since the
  // caller does not wait.
  auto* stop = work == Work::Main ? &shouldStopDBOperation_ : &shouldStopCleanupDBOperation_;
  q->addOperation([stop, body = std::move(body)] {
    // Read when the operation starts, not when it is queued, so a stop also reaches work that was
    // already waiting.
    if (stop->load()) return;
    body();
  });
}

void DataBaseController::waitUntilQueuedWorkFinished() {
  for (auto q : {backgroundQueue(), cleanupBackgroundQueue()}) {
    if (!q || q->isCurrent()) continue;
    // An empty operation serves as a marker. The queue runs in order, one at a time, so once the
    // marker has run, everything added before it is over. A queue that is the calling thread's own
    // is passed over above, because the marker could not start until the caller returned.
    q->addOperation([] {})->waitUntilFinished();
  }
}

bool DataBaseController::transact(const std::shared_ptr<SQLConnectionQueue>& q, const std::string& what,
                                  const SQLConnectionQueue::TransactionBlock& block) {
  if (!q) return false;
  auto r = q->inTransaction(block);
  // A transaction that did not commit but carries no error code gives false without a trace line.
  if (!r.committed && r.errorCode != 0) {
    dedupTrace(fmt("%@ transaction failed error %@ code %d path-%@",
                   {what, r.errorMessage, std::to_string(r.errorCode), q->path()}));
  }
  return r.committed;
}

// The result tells the callers whether the block ran, not whether its statements succeeded. A
// block that can fail reports that through a captured variable, as copyMainDBToCacheDB does.
bool DataBaseController::direct(const std::shared_ptr<SQLConnectionQueue>& q, const SQLConnectionQueue::Block& block) {
  if (!q) return false;
  return q->inDatabase(block);
}

// ---- files and creation ----

std::string DataBaseController::databaseFolder(bool dedup) const {
  // The profile name selects the home folder and the user name goes into the path below it.
  // Without a home the result is empty, and callers must test for that before appending file
  // names.
  auto home = platform::hostpaths::homeForUser(profileName_);
  if (!home || home->empty()) return "";
  const std::string pattern = HVLocalizedString(dedup ? "LDB_NEW_Folder" : "LDB_PROD_Folder");
  return platform::text::standardizePath(fmt(pattern, {*home, userName_}));
}

std::shared_ptr<SQLConnectionQueue> DataBaseController::openQueue(const std::string& path) {
  // The folder may lie in a user's home: never open through a link on the way or in the file's
  // place, nor anything but a plain file.
  struct stat st {};
  // Looked up before opening, because opening creates a missing file and the difference would be
  // lost. The answer is used twice: an existing entry must be a regular file, and a new one gets
  // its ownership afterwards.
  const bool present = ::lstat(path.c_str(), &st) == 0;
  if (!platform::safefile::openFolder(DBFileUtility::parentFolder(path)).valid() || (present && !S_ISREG(st.st_mode))) {
    dedupTrace(fmt("Refusing to open database through a link path-%@", {path}));
    return nullptr;
  }
  auto q = SQLConnectionQueue::databaseQueueWithPath(path);
  if (!q) dedupTrace(fmt("Could not open database path-%@", {path}));
  // A file made here just now belongs to the owner of its folder (in a home, the account).
  if (!present) platform::safefile::shareLikeFolder(path, 0660, 0770);
  DBFileUtility::protectFile(path);
  return q;
}

void DataBaseController::createTables(SQLConnectionQueue& q, const CreationRule& rule) {
  const std::string path = q.path();
  bool fileResult = false, folderResult = false;
  // Of the dedup kinds, only kind 1 gets a checksum table.
  const bool withChecksumTable = rule.dedupRule && userKind() == 1;
  auto r = q.inTransaction([&](SQLConnection& db, bool&) {
    // Refused inside a transaction: the files stay single-file rollback-journal databases.
    db.setWal();
    // The folder table stands for the whole schema. A file that has it is left exactly as it is,
    // and the final trace line then shows 0 for both creations.
    if (db.tableExists("hvfolder")) return;
    // tableExists also gives false when the file cannot be read, so the error code separates "not
    // there yet" from "unreadable".
    if (db.lastErrorCode() != 0) {  // unreadable file: report, create nothing
      dedupTrace(fmt(rule.folderError, {db.lastErrorMessage(), path}));
      return;
    }
    dedupTrace(rule.firstLine);
    if (db.executeUpdate(rule.dedupRule ? kCreateHvfolderDedup : kCreateHvfolderMachine)) {
      // The flag takes the index's result, so a "1" in the final line means that both the table
      // and its index were made.
      folderResult = db.executeUpdate(kCreateHvfolderIndex);
    } else {
      dedupTrace(fmt(rule.folderError, {db.lastErrorMessage(), path}));
    }
    if (db.executeUpdate(kCreateHvfile)) {
      fileResult = db.executeUpdate(kCreateHvfileIndex);
    } else {
      dedupTrace(fmt(rule.fileError, {db.lastErrorMessage(), path}));
    }
    if (withChecksumTable && !db.executeUpdate(kCreateHvchecksum)) {
      dedupTrace(fmt(rule.checksumError, {db.lastErrorMessage(), path}));
    }
    if (!db.executeUpdate(kCreateHvfileCleanup)) dedupTrace(fmt(rule.fileError, {db.lastErrorMessage(), path}));
    // Dedup folder tables begin with the root as a row of level 0. The name is written in the
    // quoted form that quotedFolderName returns for "/", so later lookups by that form find it.
    if (rule.dedupRule &&
        !db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO) VALUES(?,?,?,?)",
                          {"'/'", "", "1024", "0"})) {
      dedupTrace(fmt(rule.rootError, {db.lastErrorMessage(), path}));
    }
  });
  if (!r.ran && r.errorCode != 0) dedupTrace(fmt(rule.folderError, {r.errorMessage, path}));
  // The block may have set both flags before the commit failed. Nothing of it is in the file then,
  // so the flags are reset before they are reported.
  if (r.ran && !r.committed) {
    fileResult = folderResult = false;
    dedupTrace(fmt(rule.fileError, {r.errorMessage, path}));
  }
  dedupTrace(fmt(rule.finalLine, {path, fileResult ? "1" : "0", folderResult ? "1" : "0"}));
}

void DataBaseController::createCdpTable(SQLConnectionQueue& q) {
  auto r = q.inTransaction([&](SQLConnection& db, bool&) {
    db.setWal();
    // Made only when missing, so changes recorded before a restart stay in the table.
    if (!db.tableExists("cdp_temp") && !db.executeUpdate(kCreateCdpTemp)) {
      dedupTrace(fmt("cdp_temp creation error %@ path-%@", {db.lastErrorMessage(), q.path()}));
    }
  });
  if (!r.committed && r.errorCode != 0) {
    dedupTrace(fmt("cdp_temp creation error %@ path-%@", {r.errorMessage, q.path()}));
  }
}

void DataBaseController::stopQueue(std::shared_ptr<SQLConnectionQueue> q) {
  if (!q) return;
  // The flag goes up before the close, so blocks that are still waiting are skipped rather than
  // opening the file again. A null queue is accepted, which lets callers pass whatever they took
  // from a field.
  q->setStopOperations(true);
  q->close();
}

bool DataBaseController::initializeMainDataBase(bool dedup) {
  // Held for the whole method, and copyMainDBToCacheDB takes it again on the same thread, so this
  // mutex has to be a recursive one.
  std::lock_guard life(lifecycleMutex_);
  dedup_ = dedup;
  // The user name becomes part of several file names, so a name with a slash or ".." could lead
  // out of the database folder.
  if (!platform::text::isSafePathComponent(userName_)) {
    dedupTrace(fmt("initializeMainDataBase refused user name %@", {userName_}));
    return false;
  }
  const std::string folder = databaseFolder(dedup);
  if (folder.empty()) {
    dedupTrace(fmt("initializeMainDataBase no home folder for profile %@", {profileName_}));
    return false;
  }
  // Opened (and made) component by component: a link anywhere in a home refuses the folder.
  if (!platform::fileio::createDirectories(folder, 0770)) {
    dedupTrace(fmt("initializeMainDataBase cannot create folder path-%@", {folder}));
    return false;
  }
  DBFileUtility::protectFolder(folder);

  const std::string mainPath = folder + "/" + userName_ + ".hv";
  setDbPath(mainPath);
  setDbPath_Prev(folder + "/" + userName_ + "_previous.hv");
  // Must come before the move below: the cache is a copy of the catalogue as the last run left it,
  // and after the move there may be no file at mainPath to copy. On a first call the main queue is
  // not open yet, so the copy goes through a connection of its own.
  copyMainDBToCacheDB();

  const std::string cleanupPath = folder + "/" + userName_ + "_ac.hv";
  setCleanupDBPath(cleanupPath);
  // Happens only while no cleanup file exists. Once the move is done the main path is free, and
  // openQueue further down starts an empty main catalogue there. If the move fails, it is traced
  // and the old file stays the main catalogue.
  if (exists(mainPath) && !exists(cleanupPath)) {
    // An old catalogue becomes the cleanup catalogue. A journal left by a crash is rolled back
    // first, or the moved file would lose it.
    if (exists(mainPath + "-journal")) {
      SQLConnection settle(mainPath);
      // SQLite rolls a leftover journal back when the database is first read, not when it is
      // opened, hence the query whose result nobody uses.
      if (settle.openWithOutKey()) settle.executeStatements("SELECT count(*) FROM sqlite_master;");
    }
    if (!platform::safefile::rename(mainPath, cleanupPath)) {
      dedupTrace(fmt("initializeMainDataBase could not move %@ to %@", {mainPath, cleanupPath}));
    }
  }

  if (dedup) {
    const std::string cdpPath = folder + "/cdptemp_" + userName_ + ".hv";
    setCdpDbPath(cdpPath);
    setCdpSqlQ(openQueue(cdpPath));
  }

  // Both catalogues get the same tables; the cleanup one's trace lines say "Cleanup".
  auto create = [&](SQLConnectionQueue& q, const std::string& path, const std::string& label) {
    CreationRule rule;
    rule.dedupRule = dedup;
    rule.firstLine = fmt("initializeMainDataBase create hvfolder path-%@", {path});
    rule.folderError = "initializeMainDataBase " + label + "hvfolder error %@ path-%@";
    rule.fileError = "initializeMainDataBase " + label + "hvfile error %@ path-%@";
    rule.checksumError = "initializeMainDataBase " + label + "hvchecksum error %@ path-%@";
    rule.rootError = "initializeMainDataBase  error %@ path-%@";
    rule.finalLine = "initializeMainDataBase " + label + "at Path : %@ hvfile creation : %@ hvfolder creation : %@";
    createTables(q, rule);
  };

  auto main = openQueue(mainPath);
  // Stored even when null: a main file that could not be opened leaves the field empty, and
  // transact and direct then return false.
  setSqlq(main);
  if (main) create(*main, mainPath, "");
  if (dedup) {
    if (auto cdp = cdpSqlQ()) createCdpTable(*cdp);
    deleteOldTables();
  }

  auto cleanup = openQueue(cleanupPath);
  setCleanupSqlQ(cleanup);
  if (cleanup) create(*cleanup, cleanupPath, "Cleanup ");
  // The change database has no path in a first run without dedup, so an empty entry is skipped.
  for (const auto& p : {mainPath, cleanupPath, cdpDbPath()}) {
    if (!p.empty()) DBFileUtility::protectFile(p);
  }
  // True means that the name, home and folder were accepted. Whether each database opened shows in
  // its queue pointer.
  return true;
}

bool DataBaseController::isCacheDBExists() const { return exists(dbPath_Prev()); }

void DataBaseController::copyMainDBToCacheDB() {
  std::lock_guard life(lifecycleMutex_);
  const int kind = userKind();
  const std::string cachePath = dbPath_Prev();
  // Kinds 0 and 3 work without a cache, so one left from an earlier account kind is deleted here
  // instead of being refreshed.
  if (kind != 1 && kind != 2) {
    std::string error;
    if (exists(cachePath) && !DBFileUtility::removeDatabaseFile(cachePath, &error)) {
      dedupTrace(fmt("[NONDEDUP] Error removing previous DB file at path: %@", {error}));
    }
    return;
  }
  const std::string mainPath = dbPath();
  if (!exists(mainPath) || cachePath.empty()) return;
  // A block still queued on the old cache queue must not reopen (and so recreate or write into)
  // the file about to be replaced.
  if (auto old = sqlq_prev()) {
    setSqlqPrev(nullptr);
    stopQueue(old);
  }
  std::string error;
  if (exists(cachePath) && !DBFileUtility::removeDatabaseFile(cachePath, &error)) {
    dedupTrace(fmt("Error removing file at path: %@", {error}));
  }
  // The copy is taken through SQLite from a block of the main queue, so it is a committed state
  // of the file and no write of this process overlaps it.
  bool copied = false;
  bool ranOnQueue = direct(sqlq(), [&](SQLConnection& db) {
    copied = db.backupTo(cachePath);
    if (!copied) error = db.lastErrorMessage();
  });
  // Reached when there is no main queue or it did not run the block. The separate connection is
  // read-only, so this way of copying cannot create or change the main file.
  if (!ranOnQueue) {
    SQLConnection source(mainPath);
    if (source.openWithFlags(1 /* read-only */, false)) {
      copied = source.backupTo(cachePath);
      if (!copied) error = source.lastErrorMessage();
    } else {
      error = source.lastErrorMessage();
    }
  }
  if (!copied) {
    dedupTrace(fmt("Error while copying file at path: %@", {error}));
    // A failed copy may have left part of a file, which isCacheDBExists would report as a cache.
    DBFileUtility::removeDatabaseFile(cachePath);
    return;  // no cache queue on a failed copy: an empty cache would match nothing anyway
  }
  DBFileUtility::protectFile(cachePath);
  setSqlqPrev(openQueue(cachePath));
}

void DataBaseController::removeCacheDB() {
  std::lock_guard life(lifecycleMutex_);
  const std::string cachePath = dbPath_Prev();
  if (cachePath.empty()) return;
  // Cleared before it is stopped, so a caller asking for the cache queue from now on gets null
  // rather than a queue that is closing.
  if (auto q = sqlq_prev()) {
    setSqlqPrev(nullptr);
    stopQueue(q);  // a write still queued on it would recreate the removed file
  }
  if (exists(cachePath)) {
    std::string error;
    bool ok = DBFileUtility::removeDatabaseFile(cachePath, &error);
    dedupTrace(fmt("Removing Cache DB : State %d Error: %@", {ok ? "1" : "0", ok ? "(null)" : error}));
  }
}

bool DataBaseController::stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(
    bool newBucketOrAdoption, bool shouldSkipDBRemovable) {
  // The two flags are independent. With (false, false) only the main catalogue is reset, with
  // (true, false) the cleanup one too, and with shouldSkipDBRemovable set the main file and its
  // queues are left alone. If there is no main file, neither catalogue is touched and the result
  // stays true.
  std::lock_guard life(lifecycleMutex_);
  bool result = true;
  const std::string mainPath = dbPath();
  if (exists(mainPath)) {
    if (!shouldSkipDBRemovable) {
      // Raised before anything is cancelled, so an operation that starts in between already sees
      // it and returns without running its body.
      shouldStopDBOperation_.store(true);
      std::shared_ptr<DBOperationQueue> bq;
      std::shared_ptr<SQLConnectionQueue> q;
      {
        std::lock_guard lock(fieldsMutex_);
        // While these fields are empty, runWaited and runPolled return false and runNotWaited
        // drops its work, so nothing new can reach the file during the removal.
        bq = std::move(backgroundQueue_);
        q = std::move(sqlq_);
      }
      if (bq) bq->cancelAllOperations();
      // The running block finishes, the blocks waiting behind it are skipped: none of them may
      // reopen (and so recreate) the file about to be deleted.
      stopQueue(q);
      if (bq) bq->shutdown();  // waits for the running operation, whose later steps are now no-ops
    }
    if (newBucketOrAdoption) {
      shouldStopCleanupDBOperation_.store(true);
      std::shared_ptr<DBOperationQueue> cbq;
      std::shared_ptr<SQLConnectionQueue> cq;
      {
        std::lock_guard lock(fieldsMutex_);
        cbq = std::move(cleanupBackgroundQueue_);
        cq = std::move(cleanupSqlQ_);
      }
      if (cbq) cbq->cancelAllOperations();
      stopQueue(cq);
      if (cbq) cbq->shutdown();
    }
    std::string error = "(null)";
    if (!shouldSkipDBRemovable) DBFileUtility::removeDatabaseFile(mainPath, &error);
    if (newBucketOrAdoption) {
      DBFileUtility::removeDatabaseFile(cleanupDBPath());
      std::lock_guard lock(fieldsMutex_);
      // The shut-down queue accepts no more work, so a new one takes its place. Its stop flag
      // stays raised until recreateCleanupDB has the file ready.
      cleanupBackgroundQueue_ = std::make_shared<DBOperationQueue>("cleanupBackgroundQueue");
    }
    {
      std::lock_guard lock(fieldsMutex_);
      if (!backgroundQueue_) backgroundQueue_ = std::make_shared<DBOperationQueue>("backgroundQueue");
    }
    // After a requested removal, a file here means that the removal failed or that someone made
    // the file again. It is then reopened and emptied by deleting rows instead of being created.
    if (exists(mainPath)) {
      result = true;
      if (!shouldSkipDBRemovable) {
        dedupTrace(fmt("Deleting DB at : %@ error : %@", {mainPath, error}), false);
        dedupTrace(fmt("Starting renaming the main table in DB: %@", {mainPath}));
        auto q = openQueue(mainPath);
        setSqlq(q);
        // Lowered before the rows are deleted, since work queued with the stop test would
        // otherwise be skipped.
        shouldStopDBOperation_.store(false);
        // A file without its tables was made anew by another opener after the removal: it gets
        // its tables, there is nothing in it to keep.
        bool hasFileTable = false;
        if (q) q->inDatabase([&](SQLConnection& db) { hasFileTable = db.tableExists("hvfile") || db.tableExists("hvfolder"); });
        if (q && !hasFileTable) {
          dedupTrace(fmt("Recreating DB at : %@", {mainPath}));
          recreateMainDB();
        } else {
          result = deleteAllRecordsforProfileName(profileName_, "Online");
        }
      }
    } else {
      dedupTrace(fmt("Recreating DB at : %@", {mainPath}));
      recreateMainDB();
      result = true;
    }
    if (newBucketOrAdoption) {
      dedupTrace(fmt("Recreating cleanup table on new bucket or adopting user : %@", {userName_}));
      recreateCleanupDB();
    }
  }
  const std::string cdpPath = cdpDbPath();
  // Done whether or not a main file existed, so recorded changes do not outlive a reset.
  if (!cdpPath.empty() && exists(cdpPath)) recreateTempCDPDB();
  return result;
}

void DataBaseController::recreateMainDB() {
  // Puts back what a reset took away: the stop flag is lowered, a missing background queue is
  // replaced and a new SQL queue is opened. It does not empty a file that still has its tables,
  // because createTables leaves such a file alone.
  std::lock_guard life(lifecycleMutex_);
  const std::string mainPath = dbPath();
  if (mainPath.empty()) return;
  DBFileUtility::protectFile(mainPath);
  shouldStopDBOperation_.store(false);
  {
    std::lock_guard lock(fieldsMutex_);
    if (!backgroundQueue_) backgroundQueue_ = std::make_shared<DBOperationQueue>("backgroundQueue");
  }
  std::shared_ptr<SQLConnectionQueue> old;
  {
    std::lock_guard lock(fieldsMutex_);
    old = std::move(sqlq_);
  }
  // The old queue is stopped before the file is opened again, so two queues of this controller do
  // not work on it at once.
  stopQueue(old);
  auto q = openQueue(mainPath);
  setSqlq(q);
  if (!q) return;
  const int kind = userKind();
  CreationRule rule;
  // The schema follows the account kind as the services report it now, not the argument once given
  // to initializeMainDataBase. Every kind but 0 gets the dedup form.
  rule.dedupRule = kind != 0;
  rule.firstLine = fmt("recreateMainDB DB Path : %@ ForUserType : %u", {mainPath, std::to_string(kind)});
  rule.folderError = "recreateMainDB hvfolder error %@ path-%@";
  rule.fileError = "recreateMainDB hvfile error %@ path-%@";
  rule.checksumError = "recreateMainDB hvchecksum error %@ path-%@";
  rule.rootError = "recreateMainDB  error %@ path-%@";
  rule.finalLine = "recreateMainDB at Path : %@ hvfile creation : %@ hvfolder creation : %@";
  createTables(*q, rule);
  DBFileUtility::protectFile(mainPath);
}

void DataBaseController::recreateCleanupDB() {
  std::lock_guard life(lifecycleMutex_);
  const int kind = userKind();
  const std::string folder = databaseFolder(kind != 0);
  if (!folder.empty()) {
    if (!platform::fileio::createDirectories(folder, 0770)) {
      dedupTrace(fmt("recreateCleanupDB cannot create folder path-%@", {folder}));
      return;
    }
    DBFileUtility::protectFolder(folder);
  }
  std::string cleanupPath = cleanupDBPath();
  // A path that was set earlier is kept. It is derived from the folder only when the controller
  // has none, and without a home folder there is nothing to derive it from.
  if (cleanupPath.empty() && !folder.empty()) {
    cleanupPath = folder + "/" + userName_ + "_ac.hv";
    setCleanupDBPath(cleanupPath);
  }
  if (cleanupPath.empty()) return;
  DBFileUtility::protectFile(cleanupPath);
  // From here on queued cleanup work is let through again; until the new queue is set below, it
  // finds either the old one or none.
  shouldStopCleanupDBOperation_.store(false);
  std::shared_ptr<SQLConnectionQueue> old;
  {
    std::lock_guard lock(fieldsMutex_);
    old = std::move(cleanupSqlQ_);
    if (!cleanupBackgroundQueue_) cleanupBackgroundQueue_ = std::make_shared<DBOperationQueue>("cleanupBackgroundQueue");
  }
  stopQueue(old);
  auto q = openQueue(cleanupPath);
  setCleanupSqlQ(q);
  if (!q) return;
  createTables(*q, CreationRule::forCleanup(kind != 0, cleanupPath));
  DBFileUtility::protectFile(cleanupPath);
}

void DataBaseController::recreateTempCDPDB() {
  std::lock_guard life(lifecycleMutex_);
  if (userKind() == 0) return;
  std::shared_ptr<SQLConnectionQueue> old;
  {
    std::lock_guard lock(fieldsMutex_);
    old = std::move(cdpSqlQ_);
  }
  stopQueue(old);
  const std::string oldPath = cdpDbPath();
  // Unlike the other two recreate methods, this one deletes the file first, so all recorded
  // changes are dropped. The queue was stopped above, so no waiting block can bring the old file
  // back.
  if (!oldPath.empty()) DBFileUtility::removeDatabaseFile(oldPath);
  const std::string folder = databaseFolder(true);
  if (folder.empty() || !platform::fileio::createDirectories(folder, 0770)) return;
  DBFileUtility::protectFolder(folder);
  const std::string cdpPath = folder + "/cdptemp_" + userName_ + ".hv";
  setCdpDbPath(cdpPath);
  auto q = openQueue(cdpPath);
  setCdpSqlQ(q);
  if (q) createCdpTable(*q);
  DBFileUtility::protectFile(cdpPath);
}

// ---- rebuild of the archive-cleanup catalogue ----

namespace {

// Expects a path ending in ".hv", which cleanupDBRebuildPath supplies: "/d/u_ac_rebuild.hv" gives
// "/d/u_ac_rebuild_base.hv".
std::string rebuildBasePath(const std::string& rebuildPath) {
  return rebuildPath.substr(0, rebuildPath.size() - 3) + "_base.hv";
}

// One row of the cleanup table by its natural key (folder name, computer folder, file name,
// backup set) and values, as selected from the schema `s`; row ids differ between the files.
std::string cleanupRows(const std::string& s) {
  // Used for both sides of an EXCEPT, so the columns and their order must be the same for each
  // schema. DIRID and FILEID are left out on purpose, as equal rows would differ by them. The
  // column names matter too, because the later steps refer to FOLDER, MPC and NAME.
  return "SELECT fo.NAME AS FOLDER, fo.MPC_NAME AS MPC, fi.NAME AS NAME, fi.BKSET_NAME AS BKSET_NAME, fi.FILE_LMD, "
         "fi.FILE_SIZE, fi.FILE_OR_FOLDER, fi.BKSET_LMD, fi.SYNC_DATE, fi.BACKUP_STATUS, fi.HASH_VALUE, fi.THUMB, "
         "fi.EXCLUDED, fi.CONSIDERED, fi.SEEK_ID, fi.FULLPATHSEEK_ID FROM " + s + ".hvfile_cleanup fi JOIN " + s +
         ".hvfolder fo ON fi.DIRID = fo.DIRID";
}
std::string cleanupKeys(const std::string& s) {
  // The key columns of cleanupRows without the values, so a row whose size or date changed still
  // counts as the same row.
  return "SELECT fo.NAME AS FOLDER, fo.MPC_NAME AS MPC, fi.NAME AS NAME, fi.BKSET_NAME AS BKSET_NAME FROM " + s + ".hvfile_cleanup fi JOIN " + s +
         ".hvfolder fo ON fi.DIRID = fo.DIRID";
}

// Applies to the open rebuilt file every change the live file saw since the base copy was
// taken: rows gone from the live file are removed, new rows are written whole, and changed rows
// replace their row of the rebuild when it has one (a change never brings back a row the server
// no longer reports).
bool carryLiveChanges(SQLConnection& r, std::string* error) {
  // The order matters: folders are inserted before files, because the file step looks up each
  // DIRID in main.hvfolder and skips rows without one. MPC_NAME and BKSET_NAME are compared with
  // IS, since "=" is not true for two NULLs. Example: a file whose size went from 10 in base to 20
  // in live replaces its row if the rebuild has it and is left out if not; a file missing from
  // base is added.
  const char* steps[] = {
      "DROP TABLE IF EXISTS temp.carry_new",
      "DROP TABLE IF EXISTS temp.carry_gone",
      nullptr,  // carry_new
      nullptr,  // carry_gone
      "DELETE FROM main.hvfile_cleanup WHERE FILEID IN (SELECT fi.FILEID FROM main.hvfile_cleanup fi JOIN "
      "main.hvfolder fo ON fi.DIRID = fo.DIRID JOIN temp.carry_gone g ON fo.NAME = g.FOLDER AND fo.MPC_NAME IS g.MPC "
      "AND fi.NAME = g.NAME AND fi.BKSET_NAME IS g.BKSET_NAME)",
      "INSERT OR IGNORE INTO main.hvfolder (NAME, FILE_LMD, FILE_SIZE, LEVEL_NO, SEEK_ID, SYNC_DATE, MPC_NAME) "
      "SELECT lf.NAME, lf.FILE_LMD, lf.FILE_SIZE, lf.LEVEL_NO, lf.SEEK_ID, lf.SYNC_DATE, lf.MPC_NAME FROM "
      "live.hvfolder lf WHERE EXISTS (SELECT 1 FROM temp.carry_new c WHERE c.FOLDER = lf.NAME AND c.MPC IS "
      "lf.MPC_NAME) AND NOT EXISTS (SELECT 1 FROM main.hvfolder f WHERE f.NAME = lf.NAME AND f.MPC_NAME IS "
      "lf.MPC_NAME)",
      "INSERT OR REPLACE INTO main.hvfile_cleanup (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, "
      "SYNC_DATE, BACKUP_STATUS, BKSET_NAME, HASH_VALUE, THUMB, EXCLUDED, CONSIDERED, SEEK_ID, FULLPATHSEEK_ID) "
      "SELECT d, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, BKSET_NAME, "
      "HASH_VALUE, THUMB, EXCLUDED, CONSIDERED, SEEK_ID, FULLPATHSEEK_ID FROM (SELECT (SELECT f.DIRID FROM "
      "main.hvfolder f WHERE f.NAME = c.FOLDER AND f.MPC_NAME IS c.MPC) AS d, c.* FROM temp.carry_new c) AS n WHERE "
      "n.d IS NOT NULL AND (EXISTS (SELECT 1 FROM main.hvfile_cleanup x WHERE x.DIRID = n.d AND x.NAME = n.NAME AND "
      "x.BKSET_NAME IS n.BKSET_NAME) OR NOT EXISTS (SELECT 1 FROM base.hvfile_cleanup bi JOIN base.hvfolder bo ON "
      "bi.DIRID = bo.DIRID WHERE bo.NAME = n.FOLDER AND bo.MPC_NAME IS n.MPC AND bi.NAME = n.NAME AND bi.BKSET_NAME IS "
      "n.BKSET_NAME))",
      "DROP TABLE temp.carry_new",
      "DROP TABLE temp.carry_gone",
  };
  // Whole rows are compared, so this collects both new rows and rows with any changed value.
  // SQLite's EXCEPT treats NULLs as equal, so an empty column alone does not make a row look
  // changed.
  const std::string carryNew =
      "CREATE TEMP TABLE carry_new AS " + cleanupRows("live") + " EXCEPT " + cleanupRows("base");
  // Compares keys only: a row in base whose key is no longer in live was deleted since the copy
  // was taken.
  const std::string carryGone =
      "CREATE TEMP TABLE carry_gone AS SELECT * FROM (" + cleanupKeys("base") + " EXCEPT " + cleanupKeys("live") + ")";
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    // The two null entries are filled in by position. A step inserted before them would shift the
    // indexes, and a null pointer would be turned into a string.
    const std::string sql = i == 2 ? carryNew : i == 3 ? carryGone : steps[i];
    if (!r.executeStatements(sql)) {
      if (error) *error = r.lastErrorMessage();
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DataBaseController::cleanupDBRebuildPath() const {
  const std::string live = cleanupDBPath();
  if (live.empty()) return {};
  // "/d/u_ac.hv" gives "/d/u_ac_rebuild.hv". Being in the live file's folder, the rebuilt file can
  // later take its place with a plain rename.
  return (platform::text::endsWith(live, ".hv") ? live.substr(0, live.size() - 3) : live) + "_rebuild.hv";
}

bool DataBaseController::beginCleanupDBRebuild() {
  std::lock_guard life(lifecycleMutex_);
  const std::string rebuild = cleanupDBRebuildPath();
  if (rebuild.empty()) return false;
  {
    std::lock_guard lock(fieldsMutex_);
    // Tested before the clean-up below, which would otherwise delete the files of a rebuild that
    // is still being filled.
    if (cleanupRebuildQ_) {
      dedupTrace("cleanup DB rebuild refused: another rebuild of this database is running");
      return false;
    }
  }
  abandonCleanupDBRebuild();  // what an earlier, interrupted rebuild left
  // The base is a committed state of the live file, taken on its queue: every write after it is
  // a change the finish carries.
  bool copied = false;
  // When there is no cleanup queue the block does not run, copied stays false and the rebuild is
  // refused with an empty error text.
  std::string error;
  direct(cleanupSqlQ(), [&](SQLConnection& db) {
    copied = db.backupTo(rebuildBasePath(rebuild));
    if (!copied) error = db.lastErrorMessage();
  });
  if (!copied) {
    dedupTrace(fmt("cleanup DB rebuild cannot copy the live file: %@", {error}));
    DBFileUtility::removeDatabaseFile(rebuildBasePath(rebuild));
    return false;
  }
  auto q = openQueue(rebuild);
  if (!q) return false;
  createTables(*q, CreationRule::forCleanup(userKind() != 0, rebuild));
  DBFileUtility::protectFile(rebuild);
  std::lock_guard lock(fieldsMutex_);
  // Published last, so updateRebuiltCleanupTableWithFilePaths cannot reach the file before its
  // tables have been created.
  cleanupRebuildQ_ = std::move(q);
  return true;
}

bool DataBaseController::updateRebuiltCleanupTableWithFilePaths(const Strings& paths, const std::string& profile,
                                                                 const std::string& backupType) {
  // Rows go to the rebuild's own queue, so the live catalogue stays readable and writable while
  // the new one fills. With no rebuild running the pointer is null and transact returns false.
  // Each call is one transaction, so the size of the list sets how much a failed commit loses.
  std::shared_ptr<SQLConnectionQueue> q;
  {
    std::lock_guard lock(fieldsMutex_);
    q = cleanupRebuildQ_;
  }
  // As in the live table, a row whose insert fails is left out; a batch that does not commit
  // fails the rebuild.
  return transact(q, "updateRebuiltCleanupTableWithFilePaths", [&](SQLConnection& db, bool&) {
    addEntriesToCleanupTableWithFilePaths(paths, profile, db, backupType);
  });
}

bool DataBaseController::finishCleanupDBRebuild(const std::string& oldPath) {
  std::lock_guard life(lifecycleMutex_);
  const std::string live = cleanupDBPath();
  const std::string rebuild = cleanupDBRebuildPath();
  const std::string base = rebuildBasePath(rebuild);
  std::shared_ptr<SQLConnectionQueue> rq;
  {
    std::lock_guard lock(fieldsMutex_);
    // Taking the pointer ends the filling phase: later batches find no queue and fail, and a
    // second finish returns false here.
    rq = std::move(cleanupRebuildQ_);
  }
  if (!rq) return false;
  stopQueue(rq);  // the rebuilt file is closed before it is moved
  rq.reset();
  bool swapped = false;
  std::string error;
  // One block of the live queue: no writer of this process runs between the carry and the
  // rename, and the block's connection is closed so the next block opens the new file.
  const bool ran = direct(cleanupSqlQ(), [&](SQLConnection& db) {
    {
      // The folder may lie in a home: all three must be plain files, as openQueue asks.
      struct stat st {};
      // The base is checked too, because it decides which live rows count as changes; without it
      // the carry could not tell a new row from one the rebuild left out.
      for (const std::string* p : {&rebuild, &live, &base}) {
        if (::lstat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
          error = "not a plain file: " + *p;
          return;
        }
      }
      SQLConnection r(rebuild);
      // The rebuilt file is the main schema and receives the writes, while live and base are
      // attached to be read. All changes are made in one transaction, so a failed step leaves the
      // rebuilt file as it was filled.
      if (!r.openWithOutKey() || !r.attachDatabase(live, "live") || !r.attachDatabase(base, "base") ||
          !r.beginTransaction()) {
        error = r.lastErrorMessage();
        return;
      }
      // carryLiveChanges gives its own message; a failed commit does not, so its text is fetched
      // from the connection below.
      if (!carryLiveChanges(r, &error) || !r.commit()) {
        if (error.empty()) error = r.lastErrorMessage();
        if (r.isInTransaction()) r.rollback();
        return;
      }
      // Detached after the commit, since SQLite refuses to detach a database inside a transaction.
      // The connection is then closed, so the file is renamed with no handle of this block on it.
      r.detachDatabase("base");
      r.detachDatabase("live");
      r.close();
    }
    platform::fileio::UniqueFd dir = platform::safefile::openFolder(DBFileUtility::parentFolder(live));
    // Only last components are used, relative to the folder opened above. The folder part of
    // oldPath is therefore ignored, and the old table is kept beside the live file.
    auto name = [](const std::string& p) { return p.substr(p.find_last_of('/') + 1); };
    // The old table keeps a second name first, so no moment is without a live file.
    const bool kept = dir.valid() && (::linkat(dir.get(), name(live).c_str(), dir.get(), name(oldPath).c_str(), 0) == 0 ||
                                      errno == ENOENT);
    // The rename replaces the live name in one step. A live file that is missing does not stop the
    // swap, but an oldPath that already exists does, because linkat does not overwrite.
    if (!kept || ::renameat(dir.get(), name(rebuild).c_str(), dir.get(), name(live).c_str()) != 0) {
      error = std::strerror(errno);
      return;
    }
    ::fsync(dir.get());
    db.close();
    // Set as the last step, so each early return above is reported as not swapped.
    swapped = true;
  });
  if (!ran) error = "the cleanup database is not open";
  if (!swapped) dedupTrace(fmt("cleanup DB rebuild not swapped in: %@", {error}));
  // Runs after success and failure alike. After a swap the rebuilt file has already moved, so just
  // the base copy is left to delete; after a failure both go, and the next rebuild starts over.
  abandonCleanupDBRebuild();
  return swapped;
}

void DataBaseController::abandonCleanupDBRebuild() {
  std::shared_ptr<SQLConnectionQueue> rq;
  {
    std::lock_guard lock(fieldsMutex_);
    // Takes the queue out under the lock and stops it outside. When no rebuild is running this is
    // null, and the method still clears files left by an interrupted one.
    rq = std::move(cleanupRebuildQ_);
  }
  stopQueue(rq);
  const std::string rebuild = cleanupDBRebuildPath();
  if (rebuild.empty()) return;
  // Deleted after the queue has stopped, because a block still waiting on it could create the file
  // again. Files that do not exist are no error here.
  DBFileUtility::removeDatabaseFile(rebuild);
  DBFileUtility::removeDatabaseFile(rebuildBasePath(rebuild));
}
