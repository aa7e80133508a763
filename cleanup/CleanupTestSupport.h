#pragma once
// Fixture of the cleanup tests: a key table, a profile home and a service account in temporary
// folders, the stand-in engine's store as the server, the profile's backup-set database, and the
// cleanup services pointed at all of them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backupset_db/BackupSetTestSupport.h"
#include "backupset_db/DataBaseController.h"
#include "cleanup/CleanupAccount.h"
#include "testing/TempKeyTable.h"

namespace cleanuptest {

inline const std::string kUser = "svcuser";
inline const std::string kProfile = "alice";
inline const std::string kDevice = "dev1";
inline const std::string kMachine = "MyMac";
inline const std::string kPassword = "engine-password";

class CleanupTest : public ::testing::Test {
 public:
  void SetUp() override;
  void TearDown() override;

  // The account's server copy of a local path (dedup accounts keep it below the computer folder).
  std::string serverCopy(const std::string& local) const;
  // Writes a local file of the account (below the test root) and its server copy.
  void backUp(const std::string& local);
  void writeLocalFile(const std::string& local, const std::string& bytes);
  void makeLocalFolders(const std::string& path);
  // The backup-set sizes file naming these entries as folders.
  void setBackupSet(const std::vector<std::string>& folders);
  void setSettings(bool automaticSync, long long days, long long percent);
  // The archive-cleanup table's paths (waits until queued work has reached the file).
  std::vector<std::string> cleanupRows();
  std::string cleanupRowCountOnceSettled(std::size_t expected);

  std::unique_ptr<plomartest::TempKeyTable> keys_;
  std::shared_ptr<bsdbtest::FakeAccountServices> accounts_;
  std::shared_ptr<DataBaseController> db_;
  std::string home_, store_;
  std::vector<std::string> mountPoints_{"/"};
};

}  // namespace cleanuptest
