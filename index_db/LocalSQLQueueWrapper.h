#pragma once
// One keyed database queue per destination index file, so that the index manager's batches, the
// desktop application's delete requests and the local restore search, each on threads of their
// own, reach the file one block at a time. The registry keeps one object per index path.
//
// Any thread may call it; every operation returns once its block has run. Never call it from a
// delegate callback of one of its own selects (that runs inside the queue's block).

#include <memory>
#include <string>

#include "foundation/accounts/UserDSSeams.h"
#include "platform/Value.h"

class SQLConnectionQueue;
class DestinationIndexQueryDelegate;

class LocalSQLQueueWrapper : public LocalSQLQueue {
 public:
  // Makes the parent folder, opens the keyed queue, builds the schema when the file is new.
  LocalSQLQueueWrapper(const std::string& dbPath, bool isDedupUser);
  ~LocalSQLQueueWrapper() override;

  bool isOpen() const { return sqlq_ != nullptr; }
  // 0: batch records to insert; 1: paths to delete; anything else does nothing.
  void updateLocalDatabase(const platform::Array& items, int operationType);
  void localDBInsertOperation(const platform::Array& records);
  void localDBDeleteOperation(const platform::Array& paths);
  // {"operationType": 2 folder versions, 3 named files of a folder, 4 key search, 5 everything
  // below a folder; "data": the argument}: the records go to the delegate.
  void selectQueryLocalDatabase(const platform::Value& request);
  void selectQueryForFolderVersionRestore(const platform::Value& request);
  void selectQueryForFile(const platform::Value& request);
  void selectQueryForRooth(const platform::Value& request);
  void selectQueryForFolderRestore(const std::string& folder);

  void setDelegate(DestinationIndexQueryDelegate* delegate) { delegateObj_ = delegate; }
  bool isDedupUser() const { return isDedupUser_; }
  void setIsDedupUser(bool dedup) { isDedupUser_ = dedup; }
  std::shared_ptr<SQLConnectionQueue> sqlq() const { return sqlq_; }

 private:
  template <class F>
  void select(const F& run);

  std::shared_ptr<SQLConnectionQueue> sqlq_;
  bool isDedupUser_;
  DestinationIndexQueryDelegate* delegateObj_ = nullptr;
};
