#include "index_db/LocalSQLQueueWrapper.h"

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/SQLConnectionQueue.h"
#include "index_db/DestinationIndexQueries.h"
#include "index_db/DestinationIndexRows.h"
#include "index_db/IndexFileSupport.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "platform/Trace.h"

using platform::Value;

namespace {
void interactiveTrace(const std::string& m) { platform::trace(platform::TraceKind::Interactive, m, true); }
}  // namespace

LocalSQLQueueWrapper::LocalSQLQueueWrapper(const std::string& dbPath, bool isDedupUser) : isDedupUser_(isDedupUser) {
  const std::string folder = DBFileUtility::parentFolder(dbPath);
  indexdb::makeProtectedFolder(folder);
  if (!indexdb::makeProtectedFile(dbPath)) return;
  sqlq_ = SQLConnectionQueue::databaseQueueWithPath(dbPath, true);
  if (!sqlq_) return;
  // WAL only where the destination's file system keeps it (not FAT, exFAT or network disks).
  if (indexdb::fileSystemSupportsWal(folder)) sqlq_->inDatabase([](SQLConnection& db) { db.setWal(); });
  sqlq_->inTransaction([&](SQLConnection& db, bool&) {
    if (!db.tableExists("hvFolder")) destindex::createSchema(db, isDedupUser_);
  });
  // A fresh queue on the same file for the users.
  sqlq_ = SQLConnectionQueue::databaseQueueWithPath(dbPath, true);
}

LocalSQLQueueWrapper::~LocalSQLQueueWrapper() {
  if (sqlq_) sqlq_->close();
}

void LocalSQLQueueWrapper::updateLocalDatabase(const platform::Array& items, int operationType) {
  if (operationType == 0) localDBInsertOperation(items);
  else if (operationType == 1) localDBDeleteOperation(items);
}

void LocalSQLQueueWrapper::localDBInsertOperation(const platform::Array& records) {
  if (!sqlq_) return;
  destindex::WriteRules rules;
  rules.chainStopsAtExisting = false;
  rules.stopOnBusy = false;
  rules.logFailure = [](const std::string& m) { interactiveTrace("local db Error : " + m); };
  sqlq_->inTransaction([&](SQLConnection& db, bool&) {
    destindex::writeFiles(db, destindex::rowsFromBatch(records, isDedupUser_), isDedupUser_, rules);
    db.ShrinkMemory();
  });
}

void LocalSQLQueueWrapper::localDBDeleteOperation(const platform::Array& paths) {
  if (!sqlq_) return;
  destindex::WriteRules rules;
  rules.stopOnBusy = false;
  std::vector<std::string> list;
  for (const Value& p : paths) list.push_back(p.toString());
  sqlq_->inTransaction([&](SQLConnection& db, bool&) { destindex::deletePaths(db, list, rules); });
}

template <class F>
void LocalSQLQueueWrapper::select(const F& run) {
  if (!sqlq_) {
    if (delegateObj_) delegateObj_->queryFailedWithError("unable to open database");
    return;
  }
  sqlq_->inDatabase([&](SQLConnection& db) {
    Value result(run(db));
    if (delegateObj_) delegateObj_->queryFinishedWithOutput(result);
  });
}

void LocalSQLQueueWrapper::selectQueryLocalDatabase(const Value& request) {
  const Value& data = request["data"];
  switch (request["operationType"].toInt()) {
    case 2: selectQueryForFolderVersionRestore(data); break;
    case 3: selectQueryForFile(data); break;
    case 4: selectQueryForRooth(data); break;
    case 5: selectQueryForFolderRestore(data.toString()); break;
    default: break;
  }
}

void LocalSQLQueueWrapper::selectQueryForFolderVersionRestore(const Value& request) {
  select([&](SQLConnection& db) { return destindex::searchEncryptedNameInsidePathForFolderVersion(db, request); });
}

void LocalSQLQueueWrapper::selectQueryForFile(const Value& request) {
  select([&](SQLConnection& db) { return destindex::searchEncryptedNameForPaths(db, request); });
}

void LocalSQLQueueWrapper::selectQueryForRooth(const Value& request) {
  select([&](SQLConnection& db) { return destindex::searchForKeyInsidePath(db, request); });
}

void LocalSQLQueueWrapper::selectQueryForFolderRestore(const std::string& folder) {
  select([&](SQLConnection& db) { return destindex::searchEncryptedNameInsidePath(db, folder); });
}
