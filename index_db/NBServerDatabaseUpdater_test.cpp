/*
 * Checks how the updater batches records, which database a batch reaches and how it detects a
 * backup that never finished. The fixture gives it a mirror, a backup-set database and a switch
 * for whether the mirror counts as downloaded. Records are added on the test thread but written on
 * the updater's queues, so a test calls waitForQueuedUpdates before it reads a table with SQL.
 */
#include "index_db/NBServerDatabaseUpdater.h"

#include "testing/backupset_db/BackupSetTestSupport.h"
#include "testing/index_db/IndexTestSupport.h"
#include "index_db/NBServerDatabaseController.h"

namespace {

using platform::Value;
namespace si = serverindex;

class UpdaterTest : public bsdbtest::BackupSetDBTest {
 protected:
  void SetUp() override {
    BackupSetDBTest::SetUp();
    open(1);
    mirror_ = std::make_shared<NBServerDatabaseController>(bsdbtest::kUser, bsdbtest::kProfile);
    mirror_->initializeAccountServerDatabase(true);
    NBServerDatabaseUpdater::Sources s;
    s.accountMirror = [this] { return mirror_; };
    // The base fixture owns db_, so this pointer gets a deleter that does nothing; a normal one
    // would delete the database a second time.
    s.backupSetDatabase = [this] { return std::shared_ptr<DataBaseController>(db_.get(), [](DataBaseController*) {}); };
    s.isAccountMirrorDownloaded = [this] { return downloaded_.load(); };
    updater_ = std::make_unique<NBServerDatabaseUpdater>(bsdbtest::kUser, bsdbtest::kProfile, s);
    updater_->startServerDBWatcher();
  }
  void TearDown() override {
    // The updater goes first because its jobs can still reach the mirror and db_ through the
    // sources, which capture this fixture.
    updater_.reset();
    mirror_.reset();
    BackupSetDBTest::TearDown();
  }
  // The index i sets path, checksum and seek id together: rec(1) carries "sum1", the HASH_VALUE
  // that addWaitingChecksums inserts for i = 1, so records can be matched to rows.
  static Value rec(int i, int softLink = 0) {
    return Value::dictionary({{si::kFilePath, "/Users/a/f" + std::to_string(i)},
                              {si::kChecksum, "sum" + std::to_string(i)},
                              {si::kFullPathSeekId, std::to_string(i)},
                              {si::kVersion, 2},
                              {si::kSoftLink, softLink}});
  }
  std::string mirrorFiles() { return indexdbtest::scalar(mirror_->databasePath(), "SELECT count(*) FROM hvfile"); }
  std::string waiting() { return scalar(db_->dbPath(), "SELECT count(*) FROM hvchecksum WHERE BACKUP_STATUS = 1"); }
  void addWaitingChecksums(int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(exec(db_->dbPath(), "INSERT INTO hvchecksum (HASH_VALUE, BACKUP_STATUS) VALUES(?, 1)",
                       {"sum" + std::to_string(i)}));
  }

  std::shared_ptr<NBServerDatabaseController> mirror_;
  std::atomic<bool> downloaded_{true};
  std::unique_ptr<NBServerDatabaseUpdater> updater_;
};

TEST_F(UpdaterTest, TheHundredthBackupRecordWritesOneBatchIntoTheMirror) {
  for (int i = 0; i < 99; ++i) updater_->addBackupRecords(rec(i));
  updater_->waitForQueuedUpdates();
  EXPECT_EQ(mirrorFiles(), "0");
  EXPECT_TRUE(updater_->hasPendingBackupRecords());
  updater_->addBackupRecords(rec(99));
  updater_->waitForQueuedUpdates();
  EXPECT_EQ(mirrorFiles(), "100");
  EXPECT_EQ(updater_->updateCount(), 100);
  EXPECT_FALSE(updater_->hasPendingBackupRecords());
  updater_->addBackupRecords(rec(100));
  // One record does not fill a batch; this call writes the remainder, which takes the count from
  // 100 to 101.
  updater_->completePedingBackupRecordsUpdates();
  updater_->waitForQueuedUpdates();
  EXPECT_EQ(mirrorFiles(), "101");
  EXPECT_FALSE(updater_->isDBUpdateRunning());
}

TEST_F(UpdaterTest, WithoutADownloadedMirrorRecordsGoToTheChecksumTableUntilCompletion) {
  downloaded_ = false;
  addWaitingChecksums(3);
  updater_->addBackupRecords(rec(0));
  updater_->addLinkRecords(rec(1, 1));
  updater_->completePedingBackupRecordsUpdates();
  updater_->waitForQueuedUpdates();
  // Of sum0, sum1 and sum2 only sum0 stops waiting: the backup record clears its row, while the
  // link record for sum1 leaves the table alone.
  EXPECT_EQ(waiting(), "2");
  EXPECT_EQ(mirrorFiles(), "0");
  // Once completed, batches for a mirror that is not downloaded are dropped.
  updater_->addBackupRecords(rec(2));
  updater_->setCompletionStatus();
  updater_->waitForQueuedUpdates();
  EXPECT_EQ(waiting(), "2");
  updater_->updateMasterDBOnBackupCompletion();
  updater_->waitForQueuedUpdates();
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvchecksum"), "0");
  EXPECT_TRUE(updater_->didComplete());
}

TEST_F(UpdaterTest, LinkRecordsReachTheMirrorOnlyWhenItIsDownloaded) {
  for (int i = 0; i < 100; ++i) updater_->addLinkRecords(rec(i, 1));
  updater_->waitForQueuedUpdates();
  EXPECT_EQ(mirrorFiles(), "100");
  downloaded_ = false;
  for (int i = 100; i < 200; ++i) updater_->addLinkRecords(rec(i, 1));
  updater_->waitForQueuedUpdates();
  EXPECT_EQ(mirrorFiles(), "100");
}

TEST_F(UpdaterTest, ABackupArmedAfterOneThatNeverReachedItsEndIsToldSo) {
  // SetUp armed the first backup: nothing before it.
  EXPECT_FALSE(updater_->previousBackupUnfinished());
  // That one never got to its end (its daemon killed); a new updater, as in the next daemon.
  updater_ = std::make_unique<NBServerDatabaseUpdater>(bsdbtest::kUser, bsdbtest::kProfile, NBServerDatabaseUpdater::Sources{});
  // The replaced updater was destroyed without its end-of-backup calls, so its running mark is
  // still there when this one arms.
  updater_->startServerDBWatcher();
  EXPECT_TRUE(updater_->previousBackupUnfinished());
  updater_->setCompletionStatus();
  updater_->updateMasterDBOnBackupCompletion();
  // The mark goes only once the queued end-of-backup jobs have run, so arming again without this
  // wait could still find it.
  updater_->waitForQueuedUpdates();
  updater_->startServerDBWatcher();
  EXPECT_FALSE(updater_->previousBackupUnfinished());
}

}  // namespace
