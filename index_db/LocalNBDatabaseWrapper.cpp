/*
 * Keeps a backup destination's index file and the journals that feed it. A journal is a small
 * database with one row per path and operation. It is filled through insertRecord and its
 * siblings, and later merged into the index in a single transaction together with a ledger entry,
 * so that a journal is not applied twice. Restore queries open the index whose path the listing
 * form of initializeDatabaseAtPath stored, and give their results to the delegate. One connection
 * member serves both journal and index, so opening one replaces the other, and merges therefore
 * open the index through a separate connection. The end of the file reads and writes the XML
 * locator that lists destination indexes.
 */
#include "index_db/LocalNBDatabaseWrapper.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "backupset_db/DBFileUtility.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/DestinationIndexQueries.h"
#include "index_db/DestinationIndexRows.h"
#include "index_db/IndexFileSupport.h"
#include "index_db/JournalLedger.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/Trace.h"

using platform::Value;

namespace {

// Guards gDedupResolver. The two pause settings are atomics instead, because a merge reads them
// again at each step.
std::mutex gResolverMutex;
std::function<bool(const std::string&)> gDedupResolver;
// With 50 steps and 100 ms, a merge of 500 steps sleeps ten times, one second in all.
std::atomic<int> gPauseEvery{50};
std::atomic<int> gPauseMs{100};

// The thirteen columns must match the insert statement and the argument order in insertValues.
// FILEPATH is the primary key, so a journal holds at most one row per path, and a second plain
// insert of the same path fails.
constexpr const char* kCreateJournal =
    "CREATE TABLE FILE_TABLE_TEMP(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, ENC_METHOD "
    "char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, OPERATION_TYPE char(32),BKSET_LMD char(50), SYNC_DATE "
    "char(50),VERSION integer(3),FOLDER_ID char(1024),MPC char(50),ENC_NAME char(1024))";

void daemonTrace(const std::string& m) { platform::trace(platform::TraceKind::Daemon, m, true); }
std::string fmt(std::string_view f, const std::vector<std::string>& a) { return platform::text::format(f, a); }

// The search resumes behind the inserted text, so a replacement that contains the searched text
// does not loop. The searched text must not be empty, since an empty string is found at any
// position.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) s.replace(pos, from.size(), to);
  return s;
}

// The folder less its last two components ("/d/X/LDBNEW/name/" -> "/d/X").
std::string twoLevelsUp(const std::string& folder) {
  return DBFileUtility::parentFolder(DBFileUtility::parentFolder(DBFileUtility::withoutTrailingSlash(folder)));
}

}  // namespace

void LocalNBDatabaseWrapper::setDedupResolverForTesting(std::function<bool(const std::string&)> resolver) {
  std::lock_guard lock(gResolverMutex);
  gDedupResolver = std::move(resolver);
}

void LocalNBDatabaseWrapper::setMergePauseForTesting(int everySteps, int milliseconds) {
  gPauseEvery = everySteps;
  gPauseMs = milliseconds;
}

// For a named user the answer comes from the resolver if one is set, else from the account data.
// The value given to setIsDedupServer counts only when the user is empty.
bool LocalNBDatabaseWrapper::decideDedup(const std::string& user) const {
  if (user.empty()) return isDedupServer_;
  {
    std::lock_guard lock(gResolverMutex);
    // The resolver runs with the mutex held, so it must not call setDedupResolverForTesting
    // itself.
    if (gDedupResolver) return gDedupResolver(user);
  }
  return UserDS::userDsObject().isDedupServerForUserName(user);
}

bool LocalNBDatabaseWrapper::openIndex(const std::string& path, std::string* error) { return openFile(path, error); }

// Has two uses. With listingCGI it prepares the index file, remembers its path and closes it
// again. Without it, it makes a new journal and returns with the journal open and a transaction
// started, which the caller has to commit.
bool LocalNBDatabaseWrapper::initializeDatabaseAtPath(const std::string& folder, const std::string& user,
                                                      bool listingCGI, std::string* error) {
  const bool dedup = decideDedup(user);
  // Kept in the member as well, so later calls with an empty user follow the decision made here.
  isDedupServer_ = dedup;
  if (dedup && folder.find(HVLocalizedString("ApplicationName") + "Local") != std::string::npos) {
    auto parts = platform::text::split(folder, "/");
    // Counts from the end and expects the folder to close with a slash, which leaves an empty last
    // part. /d/X/LDBNEW/name/ passes, while a folder without LDBNEW above the name, or with an
    // empty name, is refused before anything is made.
    if (parts.size() < 4 || parts[parts.size() - 3] != "LDBNEW" || parts[parts.size() - 2].empty()) {
      setError(error, "not a destination index folder: " + folder);
      return false;
    }
  }
  indexdb::makeProtectedFolder(folder);
  // An index under the older "_Dedup" name is moved to the plain name before any open, otherwise
  // the open below would start a new empty index beside it.
  const std::string older = folder + "/" + user + "_Dedup.hvenc";
  if (DBFileUtility::fileExists(older)) {
    ::rename(older.c_str(), (folder + "/" + user + ".hvenc").c_str());
    // The locator lies two levels above the index folder and names the index file, so it has to
    // follow the rename. It is rewritten only if it can be read.
    const std::string locator = twoLevelsUp(folder) + "/dbpaths.xml";
    if (auto text = platform::fileio::readFile(locator, 16 * 1024 * 1024))
      platform::fileio::atomicWrite(locator, replaceAll(*text, "_Dedup.hvenc", ".hvenc"), 0660);
  }
  if (listingCGI) {
    // The restore queries open this path. They report a failure as long as it is empty.
    indexPath_ = folder + "/" + user + ".hvenc";
    if (!openIndex(indexPath_, error)) {
      daemonTrace(fmt("DB Error while Opening Main DB %@ code %@", {lastErrorMessage(), std::to_string(lastErrorCode())}));
      dropConnection();
      return false;
    }
    // WAL needs shared memory and locking that FAT, exFAT, network and Wi-Fi disks do not give.
    if (!HVUtility::isWifiDiskForUser(user) && indexdb::fileSystemSupportsWal(folder)) mDatabase->setWal();
    // The schema is made only when the hvfolder table is missing, so an existing index keeps its
    // contents. One transaction covers the test and the creation, so a half-made schema is not
    // left behind.
    mDatabase->beginTransaction();
    if (!mDatabase->tableExists("hvfolder")) destindex::createSchema(*mDatabase, dedup);
    mDatabase->commit();
    if (mDatabase->hadError())
      daemonTrace(fmt("DB Error while commiting local database: %@ code: %@",
                      {mDatabase->lastErrorMessage(), std::to_string(mDatabase->lastErrorCode())}));
    // The index is only prepared here. Queries open it again through indexPath_ when they need it.
    mDatabase->close();
    return true;
  }
  // An index of -1 means an ordinary journal ending in ".hvt". Any other number is added to the
  // tag, so 3 gives ".hvt.wifi_3" and the journals of one pass can be told apart.
  const std::string tag = vuroZedazaIndex_ != -1 ? ".hvt.wifi_" + std::to_string(vuroZedazaIndex_) : ".hvt";
  if (!makeJournal(folder, tag, error)) return false;
  // Remembered for unInitializeDatabase, which ends the journal of a deduplicating account
  // differently.
  dedupOfJournal_ = dedup;
  if (!openFile(mTempFilePath, error)) {
    daemonTrace(fmt("DB Error While Opening Temp Table %@ %@", {mTempFilePath, std::to_string(lastErrorCode())}));
    dropConnection();
    // A journal that could not be opened is removed and its path cleared, so neither a merge nor a
    // later call on this object picks up an empty file.
    DBFileUtility::removeDatabaseFile(mTempFilePath);
    mTempFilePath.clear();
    return false;
  }
  // Stays open on success, so that the first inserts join the table's creation in one transaction.
  // Closing without a commit would lose both.
  mDatabase->beginTransaction();
  if (!mDatabase->executeUpdate(kCreateJournal)) {
    daemonTrace(fmt("DB Error While Creating temp table in file %@  %@", {mTempFilePath, std::to_string(lastErrorCode())}));
    setError(error, lastErrorMessage());
    mDatabase->commit();
    dropConnection();
    DBFileUtility::removeDatabaseFile(mTempFilePath);
    mTempFilePath.clear();
    return false;
  }
  return true;
}

// The common end of the insert, delete, rename and update methods. It refuses a wrong number of
// values, a closed connection or another table name before touching the database, and sets the
// error text in each case.
bool LocalNBDatabaseWrapper::insertValues(const platform::Array& values, const std::string& table, std::string* error) {
  if (values.size() != 13) {
    setError(error, "a journal row has 13 values");
    return false;
  }
  if (!isGoodConnection() || table != "FILE_TABLE_TEMP") {
    setError(error, isGoodConnection() ? "no such table: " + table : "database not open");
    return false;
  }
  SQLArguments args;
  // Values are bound as arguments, so quotes or other special characters in a path cannot change
  // the statement.
  for (const Value& v : values) args.push_back(SQLValue::fromValue(v));
  const bool ok = mDatabase->executeUpdate(
      "INSERT INTO FILE_TABLE_TEMP  ( FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, "
      "OPERATION_TYPE, BKSET_LMD, SYNC_DATE,VERSION,FOLDER_ID,MPC,ENC_NAME ) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)",
      args);
  if (!ok) setError(error, lastErrorMessage());
  return ok;
}

// Takes twelve values, without the operation type. The caller decides about the transaction: many
// inserts between one begin and one commit are far faster than separate ones.
bool LocalNBDatabaseWrapper::insertRecord(const platform::Array& record, bool shouldEncrypt, bool, std::string* error) {
  if (record.size() != 12) {
    setError(error, "a journal record has 12 values");
    return false;
  }
  platform::Array values = record;
  if (shouldEncrypt) values[0] = Value(encryptPath(values[0].toString()));
  // Position 6 is the OPERATION_TYPE column. The file-or-folder flag stays at 5 and the backup-set
  // time moves from 6 to 7, which gives the thirteen values that insertValues expects.
  values.insert(values.begin() + 6, Value("INSERT"));
  return insertValues(values, "FILE_TABLE_TEMP", error);
}

// The merge reads only the path of a DELETE row. The other values just fill the remaining columns,
// since a row must have thirteen.
bool LocalNBDatabaseWrapper::deleteRecord(const std::string& path, bool shouldEncrypt, bool, std::string* error) {
  platform::Array values{Value(shouldEncrypt ? encryptPath(path) : path), Value("NA"), Value(0), Value(""), Value(""),
                         Value(false), Value("DELETE"), Value(""), Value(""), Value(""), Value(""), Value(""), Value("")};
  return insertValues(values, "FILE_TABLE_TEMP", error);
}

// Unlike insertRecord, this takes all thirteen values, with the operation type supplied by the
// caller at position 6. An empty record is caught by the count in insertValues.
bool LocalNBDatabaseWrapper::renameRecord(const platform::Array& record, bool shouldEncrypt, bool, std::string* error) {
  platform::Array values = record;
  if (shouldEncrypt && !values.empty()) values[0] = Value(encryptPath(values[0].toString()));
  return insertValues(values, "FILE_TABLE_TEMP", error);
}

bool LocalNBDatabaseWrapper::updateRecord(const platform::Array& record, bool shouldEncrypt, bool listingCGI,
                                          std::string* error) {
  return renameRecord(record, shouldEncrypt, listingCGI, error);
}

bool LocalNBDatabaseWrapper::openDatabaseAtPath(const std::string& folder, const std::optional<std::string>& name,
                                                std::string* error) {
  if (IndexStoreBase::openDatabaseAtPath(folder, name, error)) return true;
  daemonTrace(fmt("DB Error while Opening tempDatabase %@, %@", {lastErrorMessage(), std::to_string(lastErrorCode())}));
  // After a failed open no connection is left behind, so a following insert reports that the
  // database is not open.
  dropConnection();
  return false;
}

bool LocalNBDatabaseWrapper::removeDataBaseAtPath(const std::string& path) {
  // The connection has to go first, so that the file is not deleted while this object still has it
  // open.
  dropConnection();
  return DBFileUtility::removeDatabaseFile(path);
}

bool LocalNBDatabaseWrapper::unInitializeDatabase() {
  if (mDatabase && mDatabase->hadError())
    daemonTrace(fmt("unInitializeDatabase %@ ext %@ \n error is %@ and code is %@",
                    {mTempFilePath, mTempFilePath.substr(0, mTempFilePath.rfind('.')), lastErrorMessage(),
                     std::to_string(lastErrorCode())}));
  // The base class's ending is skipped for such a journal. It is enough to close the connection.
  if (dedupOfJournal_) {
    // A dedup account's journal keeps its ".progress" name.
    dropConnection();
    return true;
  }
  return IndexStoreBase::unInitializeDatabase();
}

bool LocalNBDatabaseWrapper::insertRecordIntoMainDB(const platform::Array& records, const std::string& folder,
                                                    const std::string& user, const std::string& operationType) {
  return updateMasterDatabaseTable(folder, user, nullptr, records, operationType);
}

// Writes a batch straight into the index without a journal, over a connection of its own, so an
// open journal is not disturbed. The folder must end with a slash, because the file name is
// appended directly.
bool LocalNBDatabaseWrapper::updateMasterDatabaseTable(const std::string& folder, const std::string& user,
                                                       std::string* error, const platform::Array& records,
                                                       const std::string& operationType) {
  const bool dedup = decideDedup(user);
  SQLConnection index(folder + user + ".hvenc");
  // The file is created with its protection before SQLite opens it, so SQLite does not create it
  // with default permissions.
  if (!indexdb::makeProtectedFile(index.databasePath()) || !index.open()) {
    setError(error, index.lastErrorMessage());
    daemonTrace(fmt("DB Error 2 %@", {std::to_string(index.lastErrorCode())}));
    return false;
  }
  index.beginTransaction();
  destindex::WriteRules rules;
  bool ok = true;
  // The shape of the records depends on the operation: "Insert" expects row arrays and "Delete"
  // plain paths. Any other operation writes nothing and returns the result of the commit.
  if (operationType == "Insert") {
    ok = destindex::writeFiles(index, destindex::rowsFromBatch(records, dedup), dedup, rules);
  } else if (operationType == "Delete") {
    std::vector<std::string> paths;
    for (const Value& v : records) paths.push_back(v.toString());
    ok = destindex::deletePaths(index, paths, rules);
  }
  if (!index.commit()) ok = false;
  return ok;
}

bool LocalNBDatabaseWrapper::updateMasterDatabase(const std::string& folder, const std::string& user,
                                                  std::string* error) {
  // Without this test a merge to a destination that is no longer there could go on to create an
  // index file.
  if (!platform::fileio::isDirectory(folder)) return false;
  return updateMasterDatabaseWorker(folder, user, error);
}

// Merges the open journal into the index. mDatabase must already be connected to the journal,
// while the index gets a local connection. Either all changes and the ledger entry are committed
// or none are, so a failed merge can be repeated as a whole.
bool LocalNBDatabaseWrapper::updateMasterDatabaseWorker(const std::string& folder, const std::string& user,
                                                        std::string* error) {
  if (!isGoodConnection()) return false;
  const bool dedup = decideDedup(user);
  SQLConnection index(folder + user + ".hvenc");
  if (!indexdb::makeProtectedFile(index.databasePath()) || !index.open()) {
    setError(error, index.lastErrorMessage());
    daemonTrace(fmt("DB Error 2 %@", {std::to_string(index.lastErrorCode())}));
    return false;
  }
  // Started before the ledger is consulted, so that the test and the writes that depend on it
  // belong to the same transaction.
  if (!index.beginTransaction()) {
    setError(error, index.lastErrorMessage());
    return false;
  }
  // Applied before a kill that came ahead of its file's removal: nothing more to do.
  if (!mergingJournal_.empty() && JournalLedger::contains(index, mergingJournal_)) {
    // Nothing was written, so the transaction is simply ended. True tells the caller that this
    // journal counts as merged.
    index.rollback();
    return true;
  }
  int steps = 0;
  destindex::WriteRules rules;
  // Called by the index writers as they work. The regular pauses give other disk users a turn, but
  // they happen while the index transaction is open, so longer pauses also keep other writers
  // waiting longer.
  rules.step = [&] {
    if (++steps >= gPauseEvery.load()) {
      steps = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(gPauseMs.load()));
    }
  };
  // The rows are read into memory in full before the first write. The inner block ends the result
  // set before the next query runs on the same connection.
  std::vector<destindex::FileRow> rows;
  bool readOk = true;
  {
    // Only the columns that the index needs are read. The order by path puts a folder before the
    // entries inside it, as /a sorts before /a/b.
    SQLResultSet rs = mDatabase->executeQuery(
        "SELECT FILEPATH, FILE_LMD, FILE_SIZE, VERSION, FOLDER_ID, MPC, ENC_NAME FROM FILE_TABLE_TEMP WHERE "
        "OPERATION_TYPE = ? order by FILEPATH",
        {"INSERT"});
    while (rs.next()) {
      destindex::FileRow r;
      r.path = rs.stringForColumnIndex(0);
      r.modified = rs.stringForColumnIndex(1);
      r.size = rs.longLongIntForColumnIndex(2);
      r.version = rs.longLongIntForColumnIndex(3);
      r.folderId = rs.stringForColumnIndex(4);
      r.mpc = rs.stringForColumnIndex(5);
      r.encName = rs.stringForColumnIndex(6);
      rows.push_back(std::move(r));
    }
    // A loop over next() ends the same way at the last row and at a read error. Without this test
    // a journal read halfway would be recorded as fully merged.
    readOk = !rs.hadError();
  }
  std::vector<std::string> deletes;
  {
    SQLResultSet rs = mDatabase->executeQuery("SELECT FILEPATH FROM FILE_TABLE_TEMP WHERE OPERATION_TYPE = ?", {"DELETE"});
    while (rs.next()) deletes.push_back(rs.stringForColumnIndex(0));
    readOk = readOk && !rs.hadError();
  }
  // Runs from left to right and stops at the first failure, so nothing is written after a bad read
  // and nothing is deleted after a failed insert. As a path has only one row per journal, the two
  // lists do not share a path.
  bool whole = readOk && destindex::writeFiles(index, rows, dedup, rules) && destindex::deletePaths(index, deletes, rules);
  // Applied and recorded in one commit, or nothing of it: its journal stays for a whole retry.
  if (whole && !mergingJournal_.empty()) {
    // Recorded inside the same transaction as the rows. If it came after the commit, a kill in
    // between would leave an applied journal that looks unmerged.
    whole = JournalLedger::record(index, mergingJournal_);
    // Trims the ledger to the journals still present, so that it does not grow with each merge.
    // Its result does not decide whether the merge succeeded.
    if (whole && presentJournals_) JournalLedger::keepOnly(index, *presentJournals_);
  }
  if (!whole || !index.commit()) {
    // The message is taken before the rollback, which could replace it with its own. A failed
    // commit may leave the transaction open, hence the test on the next line.
    setError(error, index.lastErrorMessage());
    if (index.isInTransaction()) index.rollback();
    return false;
  }
  return true;
}

// Merges one named journal. The folder must end with a slash. True means that its contents are in
// the index, whether from this call or an earlier one. The connection to the journal stays open on
// return, so close it before removing the file.
bool LocalNBDatabaseWrapper::mergeJournal(const std::string& folder, const std::string& name, const std::string& user,
                                          const std::set<std::string>& present, std::string* error) {
  if (!openDatabaseAtPath(folder, name, error)) return false;
  // The two members are set only for this call. With no identity set, a direct call of
  // updateMasterDatabase merges without looking at the ledger or writing to it.
  mergingJournal_ = JournalLedger::identity(folder + name);
  presentJournals_ = &present;
  const bool ok = updateMasterDatabase(folder, user, error);
  mergingJournal_.clear();
  // Points to the caller's set, which may be gone after the return, so the pointer must not be
  // kept.
  presentJournals_ = nullptr;
  return ok;
}

double LocalNBDatabaseWrapper::getFolderSize(const std::string& folder, const std::string& folderPath,
                                             std::int64_t* filesCount, const std::string& user, bool,
                                             std::string* error) {
  // A failed open returns 0, as an empty folder would, and leaves filesCount as it was. The error
  // text tells the two cases apart.
  if (!openIndex(folder + user + ".hvenc", error)) return 0;
  Value p = destindex::getProperties(*mDatabase, Value::dictionary({{"pathForInfo", folderPath}, {"isFolder", true}}));
  dropConnection();
  if (filesCount) *filesCount = p["FileCount"].toInt();
  return p["fileSize"].toReal();
}

// Adds up the sizes of all rows in hvFile, so the total covers the whole index and not a single
// user's part. The index is chosen by mainDBName. As above, 0 can also mean that the open failed.
double LocalNBDatabaseWrapper::usedQuotaForUser(const std::string&, const std::string& folder,
                                                const std::string& mainDBName, const std::string&, bool,
                                                std::string* error) {
  if (!openIndex(folder + mainDBName + ".hvenc", error)) return 0;
  const double total = doubleForQuery("SELECT SUM(FILE_SIZE) FROM hvFile");
  dropConnection();
  return total;
}

bool LocalNBDatabaseWrapper::vacuum(const std::string& subFolder, const std::string& folder, const std::string& user,
                                    std::string* error) {
  if (!openIndex(folder + "/" + subFolder + "/" + user + ".hvenc", error)) return false;
  // SQLite refuses VACUUM inside a transaction, so it runs on a freshly opened connection.
  const bool ok = mDatabase->executeStatements("VACUUM");
  dropConnection();
  return ok;
}

// ---- restore queries ----

template <class F>
void LocalNBDatabaseWrapper::query(const F& body) {
  // The shared frame of the restore queries generated below: it opens the index, or tells the
  // delegate that it could not, and then runs the body. The connection stays open afterwards.
  std::string error;
  if (indexPath_.empty() || !openFile(indexPath_, &error)) {
    if (mDelegateObj) mDelegateObj->queryFailedWithError("unable to open database");
    return;
  }
  body(*mDatabase);
}

// Lists the entries of one folder. It has its own open and error handling instead of using
// query(), because it also traces failures and closes the index when done.
void LocalNBDatabaseWrapper::fetchChildrenForPath(const std::string& folder) {
  std::string error;
  if (indexPath_.empty() || !openFile(indexPath_, &error)) {
    daemonTrace("DB Error : fetchChildrenForPath is unable to open database");
    if (mDelegateObj) mDelegateObj->queryFailedWithError("unable to open database");
    return;
  }
  platform::Array entries = destindex::fetchChildrenForPath(*mDatabase, folder);
  if (mDatabase->hadError())
    daemonTrace(fmt("DB Error : fetchChildrenForPathEND error is %@ output %@ ErrorCode is %@",
                    {lastErrorMessage(), std::to_string(entries.size()), std::to_string(lastErrorCode())}));
  // Closed before the delegate is told, so the delegate can start another query or let go of the
  // index from inside the callback.
  dropConnection();
  if (mDelegateObj) mDelegateObj->queryFinishedWithOutput(Value(std::move(entries)));
}

// Each use defines a method that passes its argument to the destindex function of the same name
// and gives the result to the delegate. A further query of this shape needs one more line here,
// and its result type must convert to Value.
#define PLOMAR_DEST_QUERY(name, Arg)                                                              \
  void LocalNBDatabaseWrapper::name(Arg argument) {                                              \
    query([&](SQLConnection& db) {                                                               \
      auto result = destindex::name(db, argument);                                               \
      if (mDelegateObj) mDelegateObj->queryFinishedWithOutput(Value(std::move(result)));         \
    });                                                                                          \
  }
PLOMAR_DEST_QUERY(searchForKeyInsidePath, const Value&)
PLOMAR_DEST_QUERY(searchEncryptedNameForPaths, const Value&)
PLOMAR_DEST_QUERY(searchEncryptedNameForPath, const std::string&)
PLOMAR_DEST_QUERY(searchEncryptedNameInsidePath, const std::string&)
PLOMAR_DEST_QUERY(searchEncryptedNameInsidePathForFolderVersion, const Value&)
PLOMAR_DEST_QUERY(searchEncryptedNameInsidePaths, const std::vector<std::string>&)
PLOMAR_DEST_QUERY(renameFile, const Value&)
PLOMAR_DEST_QUERY(renameFolder, const Value&)
#undef PLOMAR_DEST_QUERY

void LocalNBDatabaseWrapper::getProperties(const Value& request) {
  // An index that cannot be opened is reported as a finished result with Status "Failure", not
  // through queryFailedWithError, so the delegate must look at Status.
  std::string error;
  Value out;
  if (indexPath_.empty() || !openFile(indexPath_, &error))
    out = Value::dictionary({{"ErrorMssg", "LDB cannot be accessed"}, {"Status", "Failure"}});
  else
    out = destindex::getProperties(*mDatabase, request);
  if (mDelegateObj) mDelegateObj->queryFinishedWithOutput(out);
}

// An empty optional means that the index could not be opened, while an empty list is the answer of
// an index that was opened.
std::optional<std::vector<std::string>> LocalNBDatabaseWrapper::getAllFilesInside(const std::string& path) {
  std::string error;
  if (indexPath_.empty() || !openFile(indexPath_, &error)) return std::nullopt;
  return destindex::getAllFilesInside(*mDatabase, path);
}

// False also covers an index that cannot be opened, so it does not prove that the file is absent.
bool LocalNBDatabaseWrapper::doesFileExistOnPortable(const std::string& path) {
  std::string error;
  if (indexPath_.empty() || !openFile(indexPath_, &error)) return false;
  return destindex::doesFileExistOnPortable(*mDatabase, path);
}

// ---- locator ----

std::vector<Value> LocalNBDatabaseWrapper::readDestinationIndexLocator(const std::string& path) {
  // Works line by line and parses an entry's line as a small document of its own. An entry must
  // therefore stand on a single line, as locatorLine writes it. The enclosing dbpaths lines are
  // passed over, and an unreadable file gives an empty list.
  std::vector<Value> out;
  auto text = platform::fileio::readFile(path, 16 * 1024 * 1024);
  if (!text) return out;
  for (const auto& line : platform::text::split(*text, "\n")) {
    if (line.find("dbpathinfo") == std::string::npos) continue;
    HVXMLParserController parser(line);
    parser.parseXML();
    for (const Value& item : parser.iTemArray()) out.push_back(item);
  }
  return out;
}

namespace {
// Goes through the source once, so the ampersands it adds are not escaped again: a "b" & c becomes
// a &quot;b&quot; &amp; c. Without it, a quote in a nickname would end the attribute early.
std::string xmlAttribute(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}
std::string locatorLine(const Value& e, bool current) {
  return std::string("<dbpathinfo") + (current ? "  " : " ") + "serverroot=\"" + xmlAttribute(e["serverroot"].toString()) +
         "\" deviceid=\"" + xmlAttribute(e["deviceid"].toString()) + "\" dbpath=\"" + xmlAttribute(e["dbpath"].toString()) +
         "\" nickname=\"" + xmlAttribute(e["nickname"].toString()) + "\"  />";
}
}  // namespace

// Adds or replaces the entry for one server root. Other entries keep their order and the given one
// goes last, so a second call with the same root does not create a duplicate. With no locator yet,
// the result holds just this entry.
bool LocalNBDatabaseWrapper::writeDestinationIndexLocator(const std::string& path, const std::string& serverRoot,
                                                          const std::string& deviceId, const std::string& dbPath,
                                                          const std::string& nickname) {
  std::string text = "<dbpaths> \n";
  for (const Value& e : readDestinationIndexLocator(path))
    if (e["serverroot"].toString() != serverRoot) text += locatorLine(e, false) + "\n";
  text += locatorLine(Value::dictionary({{"serverroot", serverRoot}, {"deviceid", deviceId}, {"dbpath", dbPath},
                                         {"nickname", nickname}}),
                      true) +
          "\n</dbpaths> ";
  // Applied to the whole text, so entries carried over from the old file also lose the older index
  // name.
  text = replaceAll(text, "_Dedup.hvenc", ".hvenc");
  indexdb::makeProtectedFolder(DBFileUtility::parentFolder(path));
  // Written atomically, so a reader sees the old locator or the new one but not a half-written
  // file.
  return platform::fileio::atomicWrite(path, text, 0660);
}
