#pragma once
// Folds the finished change journals of one destination into its destination index in the order
// they were made, one journal per transaction that also records it in the index (JournalLedger);
// only one such merge runs in the daemon at a time (a second caller gets NO at once and tries
// again on its next pass). A journal whose merge did not go through stays for the next merge and
// holds back the journals after it. Also the two path forms of the file indexes.
//
// Any thread may call updateMasterDataBase(); the rest is for the object's owner.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class LocalNBDatabaseWrapper;

class DataBaseWrapper {
 public:
  DataBaseWrapper();
  ~DataBaseWrapper();

  // `folder` with its trailing "/"; YES when at least one journal reached the merge.
  bool updateMasterDataBase(const std::string& folder, const std::string& user);
  bool initializewithDatabase(const std::string& folder, const std::string& user);
  void unInitializeDatabase();
  void beginTransaction();
  void commitTransaction();

  // "/" -> "\", "'" doubled, one "\" in front ("" for no path).
  static std::string ldbWindowsPathWithString(const std::string& path, bool forBackup = false);
  // "\" -> "/", then the first two characters dropped ("" when two or fewer are left).
  static std::string ldbMacPathForString(const std::string& path);

  // Who hears that a merge touched journals of `user` (the desktop application refreshes its
  // restore view on the key table's "updateRestoreView" notice). Process-wide; unset, nobody.
  static void setRestoreViewNotifier(std::function<void(const std::string& name, const std::string& user)> notifier);

 private:
  std::unique_ptr<LocalNBDatabaseWrapper> FlEnumDatabaseInterface;
  int mBackupsetFileCount = 0;
  std::mutex mLock;
};
