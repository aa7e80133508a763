#pragma once
// The destination index of local, network-drive and Wi-Fi backups: "<index folder>/<user>.hvenc"
// on the destination itself, keyed with the deployment's database passphrase (as are its
// journals), with folder and file tables in the shape of the backup-set database. Writers append
// change rows to a journal (13 columns) that a later merge applies, or write batches straight
// into the index. The locator "dbpaths.xml" beside the LDBNEW folder names the indexes of the
// accounts that back up there. The read operations of restores hand their results to a delegate
// on the calling thread.
//
// Not thread-safe: one object serves one thread for one task (see IndexStoreBase).

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "index_db/IndexStoreBase.h"
#include "platform/Value.h"

class DestinationIndexQueryDelegate {
 public:
  virtual ~DestinationIndexQueryDelegate() = default;
  virtual void queryFinishedWithOutput(const platform::Value&) {}
  virtual void queryFailedWithError(const std::string&) {}
};

class LocalNBDatabaseWrapper : public IndexStoreBase {
 public:
  LocalNBDatabaseWrapper() : IndexStoreBase(true) {}

  void setIsDedupServer(bool dedup) { isDedupServer_ = dedup; }
  bool isDedupServer() const { return isDedupServer_; }
  void setVuroZedazaIndex(int index) { vuroZedazaIndex_ = index; }
  int vuroZedazaIndex() const { return vuroZedazaIndex_; }
  void setDelegate(DestinationIndexQueryDelegate* delegate) { mDelegateObj = delegate; }

  // listingCGI YES: makes or opens the index (schema when new), WAL where the destination keeps
  // it, and leaves the connection closed; NO: a new journal, left open inside a transaction.
  bool initializeDatabaseAtPath(const std::string& folder, const std::string& user, bool listingCGI,
                                std::string* error = nullptr);
  // A 12-value journal record; "INSERT" goes in at index 6.
  bool insertRecord(const platform::Array& record, bool shouldEncrypt, bool listingCGI = false,
                    std::string* error = nullptr);
  bool deleteRecord(const std::string& path, bool shouldEncrypt, bool listingCGI = false, std::string* error = nullptr);
  bool renameRecord(const platform::Array& record, bool shouldEncrypt, bool listingCGI = false,
                    std::string* error = nullptr);
  bool updateRecord(const platform::Array& record, bool shouldEncrypt, bool listingCGI = false,
                    std::string* error = nullptr);
  bool insertValues(const platform::Array& values, const std::string& table, std::string* error = nullptr);

  // Direct batches into <folder><user>.hvenc: "Insert" with batch records (12 values, or 13 for
  // dedup accounts), "Delete" with paths. NO when the index cannot be opened or a busy, locked
  // or cannot-open error ended the batch (what was written is committed).
  bool insertRecordIntoMainDB(const platform::Array& records, const std::string& folder, const std::string& user,
                              const std::string& operationType);
  bool updateMasterDatabaseTable(const std::string& folder, const std::string& user, std::string* error,
                                 const platform::Array& records, const std::string& operationType);
  // The merge of the open journal into <folder><user>.hvenc in one transaction; NO, with nothing
  // of it kept, when the index cannot be opened or a busy, locked or cannot-open error ended it
  // (the journal is then to be kept).
  bool updateMasterDatabase(const std::string& folder, const std::string& user, std::string* error = nullptr);
  bool updateMasterDatabaseWorker(const std::string& folder, const std::string& user, std::string* error = nullptr);
  // Opens the journal <folder><name> and merges it whole, recorded in the index in the same
  // commit (see JournalLedger), or not at all; YES also when the index records it already.
  // `present`: the identities of the folder's journals, whose records the commit keeps.
  bool mergeJournal(const std::string& folder, const std::string& name, const std::string& user,
                    const std::set<std::string>& present, std::string* error = nullptr);
  bool openDatabaseAtPath(const std::string& folder, const std::optional<std::string>& name,
                          std::string* error = nullptr) override;
  bool removeDataBaseAtPath(const std::string& path);
  bool unInitializeDatabase() override;

  // Total size and count of the files at or below the folder ("/a/b").
  double getFolderSize(const std::string& folder, const std::string& folderPath, std::int64_t* filesCount,
                       const std::string& user, bool shouldEncrypt = false, std::string* error = nullptr);
  double usedQuotaForUser(const std::string& user, const std::string& folder, const std::string& mainDBName,
                          const std::string& rootPath = {}, bool shouldEncrypt = false, std::string* error = nullptr);
  bool vacuum(const std::string& subFolder, const std::string& folder, const std::string& user,
              std::string* error = nullptr);

  // Restore queries on the index this object was initialised on (see DestinationIndexQueries).
  void fetchChildrenForPath(const std::string& folder);
  void searchForKeyInsidePath(const platform::Value& request);
  void searchEncryptedNameForPaths(const platform::Value& request);
  void searchEncryptedNameForPath(const std::string& path);
  void searchEncryptedNameInsidePath(const std::string& folder);
  void searchEncryptedNameInsidePathForFolderVersion(const platform::Value& request);
  void searchEncryptedNameInsidePaths(const std::vector<std::string>& folders);
  void getProperties(const platform::Value& request);
  std::optional<std::vector<std::string>> getAllFilesInside(const std::string& path);
  bool doesFileExistOnPortable(const std::string& path);
  void renameFile(const platform::Value& request);
  void renameFolder(const platform::Value& request);

  // The locator: entries {serverroot, deviceid, dbpath, nickname} in file order.
  static std::vector<platform::Value> readDestinationIndexLocator(const std::string& path);
  // Keeps the other accounts' entries and puts the current one last.
  static bool writeDestinationIndexLocator(const std::string& path, const std::string& serverRoot,
                                           const std::string& deviceId, const std::string& dbPath,
                                           const std::string& nickname);

  // Tests: the account kind of a user name (unset: the registry's), and the merge's pause.
  static void setDedupResolverForTesting(std::function<bool(const std::string&)> resolver);
  static void setMergePauseForTesting(int everySteps, int milliseconds);

 private:
  bool decideDedup(const std::string& user) const;
  bool openIndex(const std::string& path, std::string* error);
  template <class F>
  void query(const F& body);

  DestinationIndexQueryDelegate* mDelegateObj = nullptr;
  std::string indexPath_;  // of the last initialisation with listingCGI YES
  int vuroZedazaIndex_ = -1;
  bool isDedupServer_ = false;
  bool dedupOfJournal_ = false;
  std::string mergingJournal_;  // identity of the journal mergeJournal applies
  const std::set<std::string>* presentJournals_ = nullptr;
};
