/*
 * Runs callers' blocks against one SQLite connection, serialised by a queue and executed
 * synchronously, so a result is complete when the call returns. The block-running methods first
 * refuse a call that comes from a block of the same queue, then, on the queue, get an open
 * connection from database() and mark the thread while the block runs. That mark is what the
 * refusal reads, so it has to be set before the block starts. close() drops only the handle; a
 * later block opens it again with the flags and keying stored at construction.
 */
#include "backupset_db/SQLConnectionQueue.h"

#include <algorithm>
#include <vector>

#include "platform/Trace.h"

namespace {

// The queues whose blocks the current thread is running (blocks of one queue may call others).
thread_local std::vector<const SQLConnectionQueue*> tCurrentQueues;

// Scoped, so the mark also goes away when a block throws. Nested blocks end in reverse order,
// which is why popping the back removes the right entry.
struct CurrentMark {
  explicit CurrentMark(const SQLConnectionQueue* q) { tCurrentQueues.push_back(q); }
  ~CurrentMark() { tCurrentQueues.pop_back(); }
};

void refuseReentry(const std::string& path) {
  platform::trace(platform::TraceKind::Dedup,
                  "SQLConnectionQueue: a block of the queue of " + path + " asked the same queue again; refused",
                  true);
}

}  // namespace

std::shared_ptr<SQLConnectionQueue> SQLConnectionQueue::databaseQueueWithPath(const std::string& path) {
  return databaseQueueWithPath(path, SQLConnection::kDefaultOpenFlags, false);
}

std::shared_ptr<SQLConnectionQueue> SQLConnectionQueue::databaseQueueWithPath(const std::string& path,
                                                                              bool /*isEncrypted*/) {
  return databaseQueueWithPath(path, SQLConnection::kDefaultOpenFlags, true);
}

std::shared_ptr<SQLConnectionQueue> SQLConnectionQueue::databaseQueueWithPath(const std::string& path, int flags,
                                                                              bool keyed) {
  std::shared_ptr<SQLConnectionQueue> q(new SQLConnectionQueue(path, flags, keyed));
  q->db_ = std::make_unique<SQLConnection>(path);
  // Opened before the queue is handed out, so a file that cannot be opened shows up as a null
  // pointer here and not at the first block.
  if (!q->db_->openWithFlags(flags, keyed)) return nullptr;
  return q;
}

// queue_ is named from path_, since the parameter has been moved from by then; this needs path_ to
// stay declared before queue_ in the class.
SQLConnectionQueue::SQLConnectionQueue(std::string path, int flags, bool keyed)
    : path_(std::move(path)), flags_(flags), keyed_(keyed), queue_("sqlq:" + path_) {}

SQLConnectionQueue::~SQLConnectionQueue() {
  if (db_) db_->close();
}

// Searches the whole stack and not just its top: when a block of A calls B and B's block calls A,
// A lies below B and waiting for it would still deadlock.
bool SQLConnectionQueue::isCurrent() const {
  return std::find(tCurrentQueues.begin(), tCurrentQueues.end(), this) != tCurrentQueues.end();
}

SQLConnection* SQLConnectionQueue::database() {
  if (!db_) db_ = std::make_unique<SQLConnection>(path_);
  // On failure the closed connection object stays in db_, so the next block tries the open again.
  if (!db_->isOpen() && !db_->openWithFlags(flags_, keyed_)) return nullptr;
  return db_.get();
}

bool SQLConnectionQueue::inDatabase(const Block& block) {
  if (isCurrent()) {
    refuseReentry(path_);
    return false;
  }
  bool ran = false;
  queue_.sync([&] {
    // Tested on the queue, so a flag set while this call was waiting its turn still counts, and
    // before database(), which could create the file.
    if (stopOperations_.load()) return;
    SQLConnection* db = database();
    if (!db) return;
    CurrentMark mark(this);
    block(*db);
    ran = true;
  });
  return ran;
}

SQLConnectionQueue::TransactionResult SQLConnectionQueue::inTransaction(const TransactionBlock& block) {
  return transaction(block, false);
}

SQLConnectionQueue::TransactionResult SQLConnectionQueue::inDeferredTransaction(const TransactionBlock& block) {
  return transaction(block, true);
}

SQLConnectionQueue::TransactionResult SQLConnectionQueue::transaction(const TransactionBlock& block, bool deferred) {
  TransactionResult result;
  if (isCurrent()) {
    refuseReentry(path_);
    return result;
  }
  queue_.sync([&] {
    if (stopOperations_.load()) return;
    SQLConnection* db = database();
    if (!db) {
      // 14 is SQLITE_CANTOPEN.
      result.errorCode = 14;
      result.errorMessage = "unable to open database file";
      return;
    }
    CurrentMark mark(this);
    // A block that cannot have its transaction is not run: its statements would otherwise
    // commit one by one and a failure half-way would leave half a batch.
    if (!(deferred ? db->beginDeferredTransaction() : db->beginTransaction())) {
      result.errorCode = db->lastErrorCode();
      result.errorMessage = db->lastErrorMessage();
      return;
    }
    bool rollback = false;
    block(*db, rollback);
    result.ran = true;
    if (rollback) {
      // The result keeps ran true, committed false and errorCode 0, which tells a requested
      // rollback from a failed COMMIT.
      db->rollback();
      return;
    }
    if (db->commit()) {
      result.committed = true;
      return;
    }
    result.errorCode = db->lastErrorCode();
    result.errorMessage = db->lastErrorMessage();
    // A failed COMMIT (full disk, I/O error) can leave the transaction open.
    if (db->isInTransaction()) db->rollback();
  });
  return result;
}

SQLConnectionQueue::TransactionResult SQLConnectionQueue::inSavePoint(const TransactionBlock& block) {
  TransactionResult result;
  if (isCurrent()) {
    refuseReentry(path_);
    return result;
  }
  // One counter serves all queues, whose blocks can run at the same time on different threads,
  // hence the atomic.
  static std::atomic<unsigned> counter{0};
  queue_.sync([&] {
    SQLConnection* db = database();
    if (!db) return;
    CurrentMark mark(this);
    const std::string name = "savePoint" + std::to_string(++counter);
    if (!db->startSavePointWithName(name)) {
      result.errorCode = db->lastErrorCode();
      result.errorMessage = db->lastErrorMessage();
      return;
    }
    bool rollback = false;
    block(*db, rollback);
    result.ran = true;
    // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so the release below
    // is needed in both cases.
    if (rollback) db->rollbackToSavePointWithName(name);
    result.committed = db->releaseSavePointWithName(name) && !rollback;
  });
  return result;
}

void SQLConnectionQueue::close() {
  if (isCurrent()) {
    refuseReentry(path_);
    return;
  }
  queue_.sync([&] {
    if (db_) db_->close();
  });
}
