#pragma once
// One connection and one serial queue per database file: blocks run one at a time, on the
// calling thread, in the order they were asked for. A stop flag turns every block that gets its
// turn after it was set into a no-op (the file is then neither opened nor created).

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "backupset_db/SQLConnection.h"
#include "platform/Dispatch.h"

class SQLConnectionQueue {
 public:
  using Block = std::function<void(SQLConnection& db)>;
  using TransactionBlock = std::function<void(SQLConnection& db, bool& rollback)>;

  // What became of a transaction block.
  struct TransactionResult {
    bool ran = false;        // the block was run
    bool committed = false;  // ... and its work was committed
    int errorCode = 0;       // of BEGIN or COMMIT when they failed
    std::string errorMessage;
    explicit operator bool() const { return committed; }
  };

  // Unkeyed queue (open flags 6); nothing when the file cannot be opened.
  static std::shared_ptr<SQLConnectionQueue> databaseQueueWithPath(const std::string& path);
  // Keyed queue: the connection is keyed with the deployment passphrase whatever `isEncrypted`
  // says (files of this kind are always keyed); nothing when the open or the key fails. A
  // connection reopened after close() is keyed again.
  static std::shared_ptr<SQLConnectionQueue> databaseQueueWithPath(const std::string& path, bool isEncrypted);
  static std::shared_ptr<SQLConnectionQueue> databaseQueueWithPath(const std::string& path, int flags, bool keyed);

  ~SQLConnectionQueue();
  SQLConnectionQueue(const SQLConnectionQueue&) = delete;
  SQLConnectionQueue& operator=(const SQLConnectionQueue&) = delete;

  // True when the block ran. False when the stop flag skipped it, the connection could not be
  // (re)opened, or the call came from a block of this same queue (that would deadlock).
  bool inDatabase(const Block& block);
  // Exclusive transaction: BEGIN, block, COMMIT (ROLLBACK when the block sets `rollback`).
  TransactionResult inTransaction(const TransactionBlock& block);
  TransactionResult inDeferredTransaction(const TransactionBlock& block);
  TransactionResult inSavePoint(const TransactionBlock& block);
  // Closes the connection once the running block has finished; a later block reopens it.
  void close();

  bool stopOperations() const { return stopOperations_.load(); }
  void setStopOperations(bool stop) { stopOperations_.store(stop); }
  const std::string& path() const { return path_; }
  int openFlags() const { return flags_; }
  bool isKeyed() const { return keyed_; }
  // True on the thread that runs a block of this queue.
  bool isCurrent() const;

 private:
  SQLConnectionQueue(std::string path, int flags, bool keyed);
  SQLConnection* database();  // on the queue
  TransactionResult transaction(const TransactionBlock& block, bool deferred);

  std::string path_;
  int flags_;
  bool keyed_;
  std::atomic<bool> stopOperations_{false};
  std::unique_ptr<SQLConnection> db_;
  platform::SerialQueue queue_;
};
