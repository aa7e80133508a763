/*
 * Keeps a local SQLite copy of a user's server dedup index and answers checksum lookups from it.
 * An initialise call fixes which mirror the instance holds, and until one succeeds the operations
 * return early. Writes pass through two queues in a fixed order: a job on the serial write queue
 * first, then a block on the connection queue that runs the SQL. Lookups go straight to the
 * connection queue. Batches of a download session leave one transaction open between calls, so
 * code that needs its own transaction commits that one first. Failures are mostly traced and
 * reported through the return value.
 */
#include "index_db/NBServerDatabaseController.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLConnectionQueue.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "index_db/IndexFileSupport.h"
#include "platform/Text.h"
#include "platform/Trace.h"

using platform::Value;
namespace si = serverindex;

namespace {

// Inserted rows carry this name, and the duplicate lookup and the cleanup deletions filter on it.
// It is also part of the UNIQUE constraint on hvfile, so with another text the rows already stored
// would no longer match.
constexpr const char* kBackupSet = "Default Backupset";

void dedupTrace(const std::string& message) { platform::trace(platform::TraceKind::Dedup, message, true); }

std::string fmt(std::string_view f, const std::vector<std::string>& args) { return platform::text::format(f, args); }

// Reads a field as text whatever type it arrived with: a number becomes its printed form, and null
// becomes an empty string.
std::string textOf(const Value& v) {
  if (v.isString()) return v.asString();
  if (v.isNull()) return {};
  return v.toString();
}

// Collapses runs of slashes into one, so "/x//u_repo.hv" becomes "/x/u_repo.hv". The path builders
// need this because the mirror folder already ends with "/" and their pattern adds another.
std::string standardized(std::string path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  return out;
}

// UNIQUE(NAME) is what lets the folder insert use OR IGNORE, and it means a lookup by name finds
// at most one row.
const char* kFolderCreate =
    "CREATE table if not exists hvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null,"
    "FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,SEEK_ID char(50),SYNC_DATE char(50),"
    "MPC_NAME char(1024),UNIQUE(NAME))";
// Deliberately incomplete SQL: it ends after a comma, and initialize() appends the UNIQUE clause
// and the closing parenthesis that differ between the two mirrors.
const char* kFileCreateHead =
    "CREATE table if not exists hvfile (FILEID integer primary key autoincrement, DIRID integer not null, "
    "NAME char(1024) not null,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT 0,"
    "BKSET_LMD char(50), SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),"
    "HASH_VALUE char(80),THUMB integer DEFAULT 0,EXCLUDED integer DEFAULT 0,CONSIDERED integer DEFAULT 0 ,"
    "SEEK_ID char(50),FULLPATHSEEK_ID char(50),VERSION integer DEFAULT 0,REPO_NUMBER char(50),"
    "SAVE_TIME char(50),REF_ID char(50),SOFT_LINK char(50),foreign key (DIRID) references hvfolder (DIRID),";

// A folder that is already stored is no error here: the insert succeeds and changes no row, which
// insertBatch reads as the sign to stop walking up.
const char* kInsertFolder = "INSERT OR IGNORE INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)";
const char* kSelectFolder = "SELECT dirid FROM hvFolder WHERE NAME = ?";
// The 19 placeholders are bound by position from the argument list in insertBatch, so a column
// added or moved here must be added or moved there too.
const char* kInsertFile =
    "INSERT INTO hvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
    "BKSET_NAME, HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED, REF_ID,VERSION,SOFT_LINK,SAVE_TIME,REPO_NUMBER) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

}  // namespace

// The queue label reads the member userName_, not the parameter, which has been moved from by
// then. This works because the header declares userName_ before writeQueue_, and members are
// initialised in declaration order.
NBServerDatabaseController::NBServerDatabaseController(std::string userName, std::string profileName)
    : userName_(std::move(userName)),
      profileName_(std::move(profileName)),
      writeQueue_(std::make_unique<platform::SerialQueue>("mirror-writes:" + userName_)) {}

// The order matters: the flag goes up first so that jobs still waiting do nothing, then the write
// queue goes, and only then is the open session transaction committed and the connection closed.
NBServerDatabaseController::~NBServerDatabaseController() {
  released_.store(true);
  writeQueue_.reset();
  // Rows a session's batches reported written are kept, even when its end never came.
  if (queue_) {
    queue_->inDatabase([this](SQLConnection& db) { commitSessionWrites(db); });
    queue_->close();
  }
}

std::string NBServerDatabaseController::mirrorFolder(const std::string& user) {
  return fmt(HVLocalizedString("LDB_NEW_DEDUP"), {user});
}

std::string NBServerDatabaseController::accountMirrorPath(const std::string& user) {
  return standardized(fmt("%@/%@_account.hv", {mirrorFolder(user), user}));
}

std::string NBServerDatabaseController::repositoryMirrorPath(const std::string& user) {
  return standardized(fmt("%@/%@_repo.hv", {mirrorFolder(user), user}));
}

const char* NBServerDatabaseController::traceName() const {
  return type_ == kAccountMirror ? "initializeAccountServerDatabase" : "initializeRepoServerDatabase";
}

// The bool argument is ignored in both forms; a missing mirror is created either way.
bool NBServerDatabaseController::initializeAccountServerDatabase(bool) { return initialize(kAccountMirror); }
bool NBServerDatabaseController::initializeRepoServerDatabase(bool) { return initialize(kRepositoryMirror); }

// The first successful call decides the mirror. A later call returns at once, even for the other
// type, and leaves type_ and path_ as they are. A failure to make or open the file also returns
// true, but opened_ stays false, so the call can be repeated and the other operations do nothing
// meanwhile.
bool NBServerDatabaseController::initialize(MirrorType type) {
  if (opened_) return true;
  type_ = type;
  const std::string folder = standardized(mirrorFolder(userName_));
  path_ = type == kAccountMirror ? accountMirrorPath(userName_) : repositoryMirrorPath(userName_);
  indexdb::makeProtectedFolder(folder);
  // The parent is shared with the user's other index folders.
  DBFileUtility::protectFolder(DBFileUtility::parentFolder(folder));
  // The file has its final mode before SQLite first opens (and maybe creates) it.
  if (!indexdb::makeProtectedFile(path_)) {
    dedupTrace(fmt("%@ cannot make the file path-%@", {traceName(), path_}));
    return true;
  }
  queue_ = SQLConnectionQueue::databaseQueueWithPath(path_);
  if (!queue_) {
    dedupTrace(fmt("%@ cannot open path-%@", {traceName(), path_}));
    return true;
  }
  opened_ = true;
  // The answer depends on the file system that holds the mirror, so the file must exist by now.
  // Without WAL support the journal mode and the checkpoint interval are left alone, and only the
  // cache size is set.
  const bool wal = indexdb::fileSystemSupportsWal(path_);
  bool fileIndexMade = false, folderIndexMade = false;
  // The journal mode cannot change inside a transaction.
  queue_->inDatabase([wal](SQLConnection& db) {
    if (wal) db.setWal();
    // SQLite reads a negative cache_size as KiB and a positive one as pages, so the minus sign
    // makes 32768 mean 32 MiB whatever the page size.
    db.executeStatements("PRAGMA cache_size = -" + std::to_string(kCacheKiB) + ";");
    if (wal) db.executeStatements("PRAGMA wal_autocheckpoint = " + std::to_string(kWalAutocheckpointPages) + ";");
  });
  // A mirror opened again while another instance writes it (a download session) need not wait
  // for the write lock when its schema is complete.
  bool schemaComplete = false;
  // The checksum index is the last thing the schema transaction below creates, so finding it
  // together with hvfolder shows that the transaction has run before.
  queue_->inDatabase([&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'hvfile_hash_indx'");
    schemaComplete = db.tableExists("hvfolder") && rs.next();
  });
  // The index statement at the end stands outside the hvfolder test, so a mirror that has its
  // tables but lacks the checksum index gains it here without being rebuilt.
  if (!schemaComplete) queue_->inTransaction([&](SQLConnection& db, bool&) {
    if (!db.tableExists("hvfolder")) {
      dedupTrace(fmt(std::string(traceName()) + " create hvfolder path-%@", {folder}));
      if (!db.executeUpdate(kFolderCreate))
        dedupTrace(fmt(std::string(traceName()) + " hvfolder error %@ path-%@", {db.lastErrorMessage(), path_}));
      folderIndexMade = db.executeUpdate("CREATE index hvfolder_indx ON hvfolder (NAME)");
      // This choice drives the conflict handling in insertBatch. Say a file is stored with
      // checksum H1 and arrives again with H2. The account mirror refuses the second row, so the
      // stored one is changed to H2. The repository mirror accepts it and then holds both.
      const std::string unique = type_ == kAccountMirror ? "UNIQUE(dirid, name, bkset_name))"
                                                         : "UNIQUE(dirid, name, bkset_name,HASH_VALUE))";
      if (!db.executeUpdate(std::string(kFileCreateHead) + unique))
        dedupTrace(fmt(std::string(traceName()) + " hvfile error %@ path-%@", {db.lastErrorMessage(), path_}));
      fileIndexMade = db.executeUpdate("CREATE index hvfile_indx ON hvfile (NAME)");
      // The quotes are part of the stored name, as they are for the names the folder deletion
      // looks up. The root row is seeded because the folder walk in insertBatch ends at "/"
      // without inserting it.
      if (!db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO) VALUES(?,?,?,?)",
                            {"'/'", "", "1024", "0"}))
        dedupTrace(fmt(std::string(traceName()) + "  error %@ path-%@", {db.lastErrorMessage(), path_}));
    }
    // Checksum lookups of the backup flows go by HASH_VALUE.
    if (db.tableExists("hvfile")) db.executeStatements("CREATE INDEX IF NOT EXISTS hvfile_hash_indx ON hvfile (HASH_VALUE)");
  });
  // The two flags report only what this call created, so reopening a complete mirror traces 0 for
  // both.
  dedupTrace(fmt(std::string(traceName()) + " at Path : %@ hvfile creation : %@ hvfolder creation : %@",
                 {path_, fileIndexMade ? "1" : "0", folderIndexMade ? "1" : "0"}));
  return true;
}

// The queue is serial, so an empty job that is waited for returns only after the jobs queued
// before it. Calling this from a write job would wait for itself.
void NBServerDatabaseController::waitForWrites() {
  if (writeQueue_) writeQueue_->sync([] {});
}

// ---- batch insert ----

bool NBServerDatabaseController::addFilesToServerDBWithFilePathDetails(const platform::Array& records,
                                                                       const std::string&, const std::string&,
                                                                       int mirror, bool inDownloadSession) {
  if (mirror != kAccountMirror && mirror != kRepositoryMirror) return false;
  // An account batch sent to a repository instance is refused here, before anything is queued,
  // because the two tables treat duplicates differently.
  if (records.empty() || !opened_ || mirror != type_) return false;
  bool result = false;
  // Waiting for the job is what allows the blocks to capture result and records by reference. If
  // the controller is being released, the job returns early and result stays false.
  writeQueue_->sync([&] {
    if (released_.load()) return;
    // The session flag counts only while a session is open. A late batch that still carries it
    // after the last end is committed on its own, so no transaction is left open with nobody to
    // close it.
    if (!inDownloadSession || sessions_ == 0) {
      // SQLite has no nested BEGIN, so the session's transaction must be committed before this
      // batch can start its own.
      settleSessionWrites();
      auto tx = queue_->inTransaction([&](SQLConnection& db, bool&) {
        result = insertBatch(db, records);
        db.ShrinkMemory();
      });
      // insertBatch may have succeeded and the COMMIT still fail; the rows are then not stored, so
      // the commit has the last word.
      if (!tx.committed) result = false;
      return;
    }
    queue_->inDatabase([&](SQLConnection& db) {
      if (!sessionTxOpen_) {
        // Without its transaction the batch is not written: its statements would commit one by one.
        if (!db.beginTransaction()) {
          dedupTrace(fmt("Server DB InsertRecords cannot begin a transaction: %@ path-%@",
                         {db.lastErrorMessage(), path_}));
          return;
        }
        sessionTxOpen_ = true;
      }
      result = insertBatch(db, records);
      // insertBatch cannot tell this from its own result, because SQLite ends the transaction by
      // itself. The flag and the row count must be reset, or the next batch would believe it still
      // has a transaction to join.
      if (!db.isInTransaction()) {
        // An I/O error, a full disk or a lack of memory rolled back the whole transaction:
        // earlier batches of the session that reported success are gone too.
        dedupTrace(fmt("Server DB InsertRecords transaction rolled back: %@ path-%@", {db.lastErrorMessage(), path_}));
        sessionTxOpen_ = false;
        sessionRows_ = 0;
        sessionLosses_.fetch_add(1);
        result = false;
        return;
      }
      // Counts the records received, not the rows written. With batches of 30000 the count goes
      // 30000, 60000, 90000, 120000, so the fourth batch passes the limit of 100000 and commits.
      // The commit resets the count, and the next batch begins a new transaction.
      sessionRows_ += records.size();
      if (sessionRows_ >= kSessionCommitRows && !commitSessionWrites(db)) result = false;
      db.ShrinkMemory();
    });
  });
  return result;
}

// The token is the number of losses so far, not an id of the session. If it is 3 and one commit
// fails before the end, the counter reads 4 and endDownloadWrites returns false. The counter
// belongs to the instance, so a loss is reported to every session open at that moment.
std::uint64_t NBServerDatabaseController::beginDownloadWrites() {
  if (!opened_) return 0;
  writeQueue_->sync([&] { ++sessions_; });
  return sessionLosses_.load();
}

bool NBServerDatabaseController::endDownloadWrites(std::uint64_t token) {
  if (!opened_) return true;
  // The last end commits inside this job, before the counter is compared, so a failure of that
  // final commit is part of the answer.
  writeQueue_->sync([&] {
    if (sessions_ > 0) --sessions_;
    if (sessions_ == 0) settleSessionWrites();
  });
  return sessionLosses_.load() == token;
}

// Does nothing when no session transaction is open, so callers need not check first. The flag and
// the count are cleared before the attempt: whether the commit works or not, the next session
// batch must begin a new transaction.
bool NBServerDatabaseController::commitSessionWrites(SQLConnection& db) {
  if (!sessionTxOpen_) return true;
  sessionTxOpen_ = false;
  sessionRows_ = 0;
  // A transaction that is marked open but has already been ended by SQLite falls through to the
  // failure path and counts as a loss.
  if (db.isInTransaction() && db.commit()) return true;
  dedupTrace(fmt("Server DB session commit failed: %@ path-%@", {db.lastErrorMessage(), path_}));
  // A failed COMMIT (full disk, I/O error) can leave the transaction open.
  if (db.isInTransaction()) db.rollback();
  sessionLosses_.fetch_add(1);
  return false;
}

// Enters the connection queue itself, so it must not be called from a block already running there;
// such code calls commitSessionWrites directly with its connection.
void NBServerDatabaseController::settleSessionWrites() {
  queue_->inDatabase([this](SQLConnection& db) { commitSessionWrites(db); });
}

// Works only on an instance that opened the account mirror; on a repository instance the mirror
// check turns the batch down and this returns false.
bool NBServerDatabaseController::updateDataIntoAccountDB(const platform::Array& records) {
  if (records.empty()) return false;
  return addFilesToServerDBWithFilePathDetails(records, profileName_, "Online", kAccountMirror);
}

// Writes each record as an insert, or as an update when the row already exists. A bad record does
// not stop the batch: the rest are still tried, and the result is true only if something was
// written and nothing failed. Three records with one bad path leave two rows and return false. The
// caller provides the transaction.
bool NBServerDatabaseController::insertBatch(SQLConnection& db, const platform::Array& records) {
  // Files of one folder usually come together, so the folder's row id is looked up once per batch.
  // The cache must not outlive the batch, because a folder deletion can remove the row in between.
  std::unordered_map<std::string, std::int64_t> folderCache;
  std::size_t written = 0;
  bool failed = false;
  auto fail = [&](const std::string& what) {
    // Only the first failure gets this line, which keeps a batch with thousands of bad records
    // from flooding the trace.
    if (!failed) dedupTrace("Server DB InsertRecords first failure: " + what);
    failed = true;
  };
  for (const Value& record : records) {
    const std::string path = textOf(record[si::kFilePath]);
    if (path.empty() || path[0] != '/') {
      fail("a record without an absolute FILE_PATH");
      continue;
    }
    const std::string folder = DBFileUtility::parentFolder(path);
    std::int64_t dirid = -1;
    if (auto it = folderCache.find(folder); it != folderCache.end()) {
      dirid = it->second;
    } else {
      const std::string folderName = DBFileUtility::quotedFolderName(folder);
      auto lookup = [&]() -> std::int64_t {
        std::int64_t id = -1;
        SQLResultSet rs = db.executeQuery(kSelectFolder, {folderName});
        while (rs.next()) id = rs.longLongIntForColumnIndex(0);
        return id;
      };
      dirid = lookup();
      if (dirid < 0) {
        // Walk up from the file, stopping at the first folder that is there already.
        for (std::string f = folder; f != "/" && !f.empty(); f = DBFileUtility::parentFolder(f)) {
          auto attrs = DBFileUtility::folderAttributes(f);
          // For a file in folder b inside folder a, b is inserted first and then a. If a is
          // already stored, changes() is 0 and the walk ends there.
          bool ok = db.executeUpdate(kInsertFolder, {DBFileUtility::quotedFolderName(f), attrs.dateText,
                                                     std::to_string(attrs.size), "0", ""});
          if (!ok) {
            int code = db.lastErrorCode();
            if (code == 5 || code == 6 || code == 14)
              dedupTrace(fmt("insertRecords   %@ path-%@", {std::to_string(code), path_}));
            break;
          }
          if (db.changes() == 0) break;
        }
        // The id is read again by name, since the row inserted last belongs to the topmost new
        // folder and not to the one that holds the file.
        dirid = lookup();
      }
      if (dirid < 0) {
        fail("no folder row for " + path);
        continue;
      }
      folderCache.emplace(folder, dirid);
    }

    const std::string name = DBFileUtility::quotedFileName(path);
    const std::string checksum = textOf(record[si::kChecksum]);
    const std::int64_t version = record[si::kVersion].toInt();
    const std::string softLink = textOf(record[si::kSoftLink]);
    SQLValue size("");
    struct stat st {};
    // The size is filled in only when the path exists on this machine, and then the record's own
    // size wins over the local one: 10 in the record and 12 on disk stores 10. With no local item
    // the column gets an empty text, even if the record carries a size.
    if (::stat(path.c_str(), &st) == 0) {
      if (record.contains(si::kFileSize) && !record[si::kFileSize].isNull())
        size = SQLValue(static_cast<long long>(record[si::kFileSize].toInt()));
      else
        size = SQLValue(static_cast<long long>(st.st_size));
    }
    const std::string refId = record.contains(si::kRefId) ? textOf(record[si::kRefId]) : "0";
    const std::string repo = record.contains(si::kRepoNumber) ? textOf(record[si::kRepoNumber]) : "NA";
    const std::string seek = textOf(record[si::kFullPathSeekId]);
    // The order follows the column list of kInsertFile. The record's seek id goes into
    // FULLPATHSEEK_ID, the column the lookups and deletions use, while SEEK_ID is left empty.
    SQLArguments values{dirid, name, "", size, "", "NA", "NA", 1, kBackupSet, checksum,
                        DBFileUtility::isSupportedImage(path) ? "1" : "0", "", seek, 0, refId,
                        static_cast<long long>(version), softLink, "", repo};
    if (db.executeUpdate(kInsertFile, values)) {
      ++written;
      continue;
    }
    // Code 19 is SQLite's constraint result: the mirror's UNIQUE rule refused the row because the
    // file is already stored, so that row is brought up to date instead. Its size, reference id,
    // repository number and seek id keep their stored values.
    if (db.lastErrorCode() == 19) {
      std::string storedSeek;
      {
        // The conditions repeat the columns of the mirror's UNIQUE rule, so at most one row
        // matches. Its seek id is read because the update below selects by the stored value, which
        // may differ from the one in the record.
        SQLResultSet rs = db.executeQuery(
            "SELECT FULLPATHSEEK_ID FROM hvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = ?" +
                std::string(type_ == kRepositoryMirror ? " AND HASH_VALUE = ?" : ""),
            type_ == kRepositoryMirror ? SQLArguments{name, kBackupSet, dirid, checksum}
                                       : SQLArguments{name, kBackupSet, dirid});
        while (rs.next()) storedSeek = rs.stringForColumnIndex(0);
      }
      // The repository keeps one row per checksum: only the row that refused the insert changes.
      const bool updated =
          type_ == kRepositoryMirror
              ? db.executeUpdate("UPDATE hvfile SET BACKUP_STATUS = ?,VERSION = ?, SOFT_LINK = ? WHERE NAME = ? "
                                 "AND DIRID = ? AND FULLPATHSEEK_ID = ? AND HASH_VALUE = ?",
                                 {1, static_cast<long long>(version), softLink, name, dirid, storedSeek, checksum})
              : db.executeUpdate("UPDATE hvfile SET BACKUP_STATUS = ?,VERSION = ?, HASH_VALUE = ? , SOFT_LINK = ? "
                                 "WHERE NAME = ? AND DIRID = ? AND FULLPATHSEEK_ID = ?",
                                 {1, static_cast<long long>(version), checksum, softLink, name, dirid, storedSeek});
      if (updated) {
        ++written;
      } else {
        fail("update of " + path + ": " + db.lastErrorMessage());
      }
      continue;
    }
    dedupTrace(fmt("Server DB InsertRecords Error code - %@ ", {std::to_string(db.lastErrorCode())}));
    std::vector<std::string> shown;
    for (const auto& v : values) shown.push_back(v.description());
    dedupTrace(fmt("Record values: %@ ", {DBFileUtility::describe(shown)}));
    fail("insert of " + path + ": " + db.lastErrorMessage());
  }
  return written > 0 && !failed;
}

// ---- lookups ----

std::vector<std::string> NBServerDatabaseController::fetchMatchedFilesFromDBWith(const std::string&,
                                                                                 Value& entries,
                                                                                 const std::string&) {
  std::vector<std::string> matched;
  // This points into the caller's own value, so the marks set further down appear in the caller's
  // entries.
  auto* dict = entries.dictionaryPtr();
  if (!dict || dict->empty() || !opened_) return matched;
  // The key is checksum + "_" + seek id; every text before an "_" may be the checksum, so the
  // lookup goes by HASH_VALUE (indexed) and the whole key decides.
  std::vector<std::string> keys;
  for (const auto& [k, v] : *dict) keys.push_back(k);
  // Several rows can give the same key, for instance two names with the same checksum and seek id,
  // but a key's file name may be returned only once.
  std::unordered_set<std::string> done;
  queue_->inDatabase([&](SQLConnection& db) {
    std::size_t rows = 0;
    // Chunks are half size because a key with more than one "_" yields more than one candidate.
    // The key "ab_c_d" gives "ab" and "ab_c". The candidates are split again below, so even many
    // underscores cannot exceed the placeholder limit.
    for (const auto& chunk : DBFileUtility::chunks(keys, indexdb::kListChunk / 2)) {
      std::set<std::string> hashes;
      for (const auto& key : chunk)
        for (auto pos = key.find('_'); pos != std::string::npos; pos = key.find('_', pos + 1))
          hashes.insert(key.substr(0, pos));
      if (hashes.empty()) continue;
      SQLArguments args(hashes.begin(), hashes.end());
      for (const auto& part : DBFileUtility::chunks(args, indexdb::kListChunk)) {
        SQLResultSet rs = db.executeQuery(
            "SELECT HASH_VALUE||'_'||FULLPATHSEEK_ID FROM hvfile WHERE HASH_VALUE IN (" +
                indexdb::placeholders(part.size()) + ")",
            part);
        while (rs.next()) {
          // The count runs across all chunks, so 2000 rows cause four pauses, 200 ms in total. The
          // connection queue stays occupied during a pause.
          if (++rows % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          const std::string key = rs.stringForColumnIndex(0);
          auto it = dict->find(key);
          // A candidate prefix can bring in rows that belong to no entry, so the complete key from
          // the row must be found in the dictionary before anything is marked.
          if (it == dict->end() || done.count(key)) continue;
          Value& entry = it->second;
          if (textOf(entry[si::kChecksumValue]) == "NA") continue;
          entry.set(si::kConsidered, 1);
          entry.set(si::kBackupStatus, 0);
          matched.push_back(textOf(entry[si::kChecksumFileName]));
          done.insert(key);
        }
      }
    }
  });
  return matched;
}

// Maps each checksum to one stored file with that content. With joinAccount, a row counts only if
// its seek id is also in the attached account mirror, so that database must be attached before the
// call. Checksums without a suitable row are simply absent from the result.
platform::Dictionary NBServerDatabaseController::linkTargets(SQLConnection& db, const std::vector<std::string>& checksums,
                                                             bool repository, bool joinAccount) {
  platform::Dictionary out;
  SQLArguments all(checksums.begin(), checksums.end());
  for (const auto& part : DBFileUtility::chunks(all, indexdb::kListChunk)) {
    std::string sql =
        joinAccount
            ? "SELECT hvfile.NAME, hvfolder.NAME, hvfile.HASH_VALUE,hvfile.REPO_NUMBER,hvfile.VERSION FROM hvfile "
              "INNER join accountdbhvfile.hvfile as accountdbhvfile on hvfile.FULLPATHSEEK_ID = "
              "accountdbhvfile.FULLPATHSEEK_ID inner JOIN hvfolder on hvfile.DIRID=hvfolder.DIRID WHERE "
              "hvfile.HASH_VALUE IN ("
            : "SELECT hvfile.NAME, hvfolder.NAME, hvfile.HASH_VALUE, hvfile.REPO_NUMBER,hvfile.VERSION FROM hvfile "
              "JOIN hvfolder on hvfile.DIRID=hvfolder.DIRID WHERE HASH_VALUE IN (";
    // SOFT_LINK is a text column, so SQLite compares it with '1'; an empty text passes. A NULL
    // would not pass, but insertBatch always binds a text.
    sql += indexdb::placeholders(part.size()) + ") AND hvfile.SOFT_LINK != 1";
    SQLResultSet rs = db.executeQuery(sql, part);
    while (rs.next()) {
      Value rec = Value::dictionary();
      rec.set(si::kFilePath, DBFileUtility::rowPath(rs.stringForColumnIndex(1), rs.stringForColumnIndex(0)));
      rec.set(si::kChecksumValue, rs.stringForColumnIndex(2));
      rec.set(si::kVersion, static_cast<long long>(rs.longLongIntForColumnIndex(4)));
      if (repository) rec.set(si::kRepoNumber, rs.stringForColumnIndex(3));
      // Several files can share a checksum. Each later row replaces the earlier one, and as the
      // query has no ORDER BY, callers must not rely on which file they get.
      out[rs.stringForColumnIndex(2)] = std::move(rec);
    }
  }
  return out;
}

platform::Dictionary NBServerDatabaseController::fetchRecordsFromAccountDBForChecksums(
    const std::vector<std::string>& checksums, const std::string&, const std::string&) {
  platform::Dictionary out;
  if (checksums.empty() || !opened_) return out;
  // Reads whichever mirror this instance has open, so it must be the account one. Rows of an
  // unfinished download session are found too, because the lookup uses the connection that wrote
  // them.
  queue_->inDatabase([&](SQLConnection& db) { out = linkTargets(db, checksums, false, false); });
  return out;
}

platform::Dictionary NBServerDatabaseController::fetchRecordsFromRepoDBForChecksums(
    const std::vector<std::string>& checksums, const std::string&, const std::string&) {
  platform::Dictionary out;
  if (checksums.empty() || !opened_) return out;
  // Differs from the account lookup only in adding the repository number, and expects an instance
  // that opened the repository mirror.
  queue_->inDatabase([&](SQLConnection& db) { out = linkTargets(db, checksums, true, false); });
  return out;
}

// Meant for an instance holding the repository mirror: its own tables supply the rows, and the
// account file is attached just for this lookup. Only committed account rows count, since they are
// read through a different connection from the one that writes them.
platform::Dictionary NBServerDatabaseController::fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums(
    const std::vector<std::string>& checksums, const std::string&, const std::string&) {
  platform::Dictionary out;
  if (checksums.empty() || !opened_) return out;
  const std::string account = accountMirrorPath(userName_);
  // Checked first because ATTACH can create a missing file, which would leave an empty account
  // database behind.
  if (!DBFileUtility::fileExists(account)) return out;
  queue_->inDatabase([&](SQLConnection& db) {
    // ATTACH cannot run inside a transaction.
    commitSessionWrites(db);
    if (!db.attachDatabase(account, "accountdbhvfile")) {
      dedupTrace(fmt("DATABASE-ATTACH-ERROR: %@", {db.lastErrorMessage()}));
      return;
    }
    out = linkTargets(db, checksums, true, true);
    // The schema name must be released every time, or the next call's ATTACH under the same name
    // would fail.
    if (!db.detachDatabase("accountdbhvfile")) dedupTrace(fmt("DATABASE-DETACH-ERROR: %@", {db.lastErrorMessage()}));
  });
  return out;
}

// ---- deletions ----

bool NBServerDatabaseController::updateRecordsAccountDBForIndexingWithFiles(const platform::Array& files,
                                                                            const std::string&, const std::string&) {
  if (!opened_) return true;
  writeQueue_->sync([&] {
    if (released_.load()) return;
    settleSessionWrites();
    // The rollback argument is never set, so one failed delete is traced and the others are still
    // committed. Folder rows are not touched, even when their last file goes.
    queue_->inTransaction([&](SQLConnection& db, bool&) {
      for (const Value& f : files) {
        if (!db.executeUpdate("DELETE FROM hvfile WHERE FULLPATHSEEK_ID = ?", {textOf(f["fullPathSeekID"])}))
          dedupTrace(fmt("deleteFilesFromAccountFileTableWithFilePaths  error %@ for path %@",
                         {db.lastErrorMessage(), path_}));
      }
      db.ShrinkMemory();
    });
  });
  return true;
}

bool NBServerDatabaseController::updateRecordsInHvfolderAndHvfileForFolderPaths(const std::vector<std::string>& folders,
                                                                                const std::string&,
                                                                                const std::string&) {
  if (!opened_ || folders.empty()) return true;
  std::vector<SQLValue> dirids;
  queue_->inDatabase([&](SQLConnection& db) {
    SQLArguments names;
    // The path is only wrapped in quotes, not normalised, so it must be spelled exactly as stored,
    // including the trailing "/".
    for (const auto& f : folders) names.emplace_back("'" + f + "'");
    for (const auto& part : DBFileUtility::chunks(names, indexdb::kListChunk)) {
      SQLResultSet rs =
          db.executeQuery("SELECT dirid FROM hvfolder WHERE NAME IN (" + indexdb::placeholders(part.size()) + ")", part);
      while (rs.next()) dirids.emplace_back(static_cast<long long>(rs.longLongIntForColumnIndex(0)));
    }
  });
  // Folders the mirror does not know need no write job, and an open session transaction is then
  // left undisturbed.
  if (dirids.empty()) return true;
  writeQueue_->sync([&] {
    if (released_.load()) return;
    settleSessionWrites();
    queue_->inTransaction([&](SQLConnection& db, bool&) {
      for (const auto& part : DBFileUtility::chunks(dirids, indexdb::kListChunk)) {
        const std::string marks = indexdb::placeholders(part.size());
        // Files go before their folders because hvfile.DIRID refers to hvfolder. If the file
        // delete fails, the folder rows of that chunk are skipped as well, so no file is left
        // pointing at a missing folder.
        if (!db.executeUpdate("DELETE FROM hvfile WHERE DIRID IN (" + marks + ")", part)) {
          if (db.lastErrorCode() == 19)
            dedupTrace(fmt("fileResult deleteRecordFromHvfolderAccountFileTableWithFolderPaths  error %@ for path %@",
                           {db.lastErrorMessage(), path_}));
          continue;
        }
        if (!db.executeUpdate("DELETE FROM hvfolder WHERE DIRID IN (" + marks + ")", part) && db.lastErrorCode() == 19)
          dedupTrace(fmt("folderResult deleteRecordFromHvfolderAccountFileTableWithFolderPaths  error %@ for path %@",
                         {db.lastErrorMessage(), path_}));
      }
    });
  });
  return true;
}

void NBServerDatabaseController::removeDeletedFilesFromAccountDBHvfile_cleanup(const std::vector<std::string>& paths,
                                                                               const std::string&, const std::string&) {
  // No name is passed here, which removes the MPC_NAME condition from the SQL altogether; an empty
  // name would instead be compared as a value.
  cleanupJob(paths, std::nullopt);
}

void NBServerDatabaseController::removeDeletedFilesFromProductionAccountDBHvfile_cleanup(
    const std::vector<std::string>& paths, const std::string&, const std::string&, const std::string& mpcName) {
  cleanupJob(paths, mpcName);
}

void NBServerDatabaseController::cleanupJob(const std::vector<std::string>& paths,
                                            const std::optional<std::string>& mpcName) {
  if (!opened_) return;
  // The job runs after this call has returned, so the paths and the name are captured by value.
  // The released flag is tested when the job starts, not when it is queued.
  writeQueue_->async([this, paths, mpcName] {
    if (released_.load()) return;
    const std::string mpcClause = mpcName ? " AND MPC_NAME = ?" : "";
    const char* error = mpcName ? "From accountDB deleteFilesFromFileTableWithFilePaths 1 error %@ "
                                : "Form accountDB deleteFilesFromFileTableWithFilePaths 1 error %@ ";
    settleSessionWrites();
    queue_->inTransaction([&](SQLConnection& db, bool&) {
      for (const auto& p : paths) {
        // Besides having nothing to delete, an empty path must not reach back(), which is
        // undefined on an empty string.
        if (p.empty()) continue;
        bool ok;
        if (p.back() == '/') {
          // The folder and everything below it, by exact prefix: '/a/b/' never reaches '/a/bc/'.
          const std::string prefix = "'" + p;
          // The prefix has the opening quote but no closing one. For "/a/b/" it is "'/a/b/", which
          // begins both the folder's own stored name and the names of folders below it. The
          // arguments must follow the placeholders: the two bounds, the optional name, then the
          // backup set.
          SQLArguments args{prefix, indexdb::prefixUpperBound(prefix)};
          if (mpcName) args.emplace_back(*mpcName);
          args.emplace_back(kBackupSet);
          ok = db.executeUpdate("DELETE FROM hvfile WHERE DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME >= ? AND "
                                "NAME < ?" + mpcClause + ") AND BKSET_NAME = ?",
                                args);
        } else {
          // A file name alone can occur in many folders, so the parent folder is matched as well.
          // The optional name again sits between the folder and the backup set, as in the SQL.
          SQLArguments args{DBFileUtility::quotedFileName(p),
                            DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(p))};
          if (mpcName) args.emplace_back(*mpcName);
          args.emplace_back(kBackupSet);
          ok = db.executeUpdate("DELETE FROM hvfile WHERE NAME = ? AND DIRID=(select DIRID  from hvfolder where NAME = ?" +
                                    mpcClause + ") AND BKSET_NAME = ?",
                                args);
        }
        if (!ok) dedupTrace(fmt(error, {db.lastErrorMessage()}));
      }
    });
    if (mpcName)
      dedupTrace(fmt("removeDeletedFilesFromProductionAccountHvfile_cleanup for file count: %@",
                     {std::to_string(paths.size())}));
  });
}

// Asks the file system, not the mirror, so no open database is needed. stat follows symbolic
// links: a link is described by its target's size and date, and a link whose target is gone gives
// nothing.
std::optional<Value> NBServerDatabaseController::getFileDetails(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Value v = Value::dictionary();
  v.set("LMD", DBFileUtility::defaultDateText(st.st_mtime));
  v.set("filePath", path);
  v.set("fileSize", static_cast<long long>(st.st_size));
  v.set("isFolder", HVUtility::isDirectory(path));
  return v;
}
