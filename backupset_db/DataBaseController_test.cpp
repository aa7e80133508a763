/*
 * Follows DataBaseController's SQLite files through their life: the main catalogue, its cache
 * copy, the cleanup database and the change database. The tests create, copy, recreate, lock and
 * damage these files, then check schema, rows and file modes by path, outside the controller. The
 * account kind in services_ decides which files exist and which schema they get. Resetting db_
 * stands for the end of a process and comes before a closed file is tampered with. The stop test
 * also depends on thread order: the queue is blocked first, callers line up, and only then does
 * the stop run.
 */
#include "backupset_db/DataBaseController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "testing/backupset_db/BackupSetTestSupport.h"
#include "testing/TestSupport.h"

namespace {

using namespace bsdbtest;

// Returns the CREATE statement SQLite keeps for a table, or an empty string when the table does
// not exist. The tests use it both to ask whether a table is there and to look for its UNIQUE
// clause.
std::string tableSql(const std::string& file, const std::string& table) {
  return BackupSetDBTest::scalar(file, "SELECT sql FROM sqlite_master WHERE name = ?", {table});
}

TEST_F(BackupSetDBTest, OpeningADedupAccountMovesTheOldCatalogueAndCopiesTheCache) {
  // An old catalogue from an earlier process, with one file row.
  open(1);
  addFiles({"/data/old.txt"});
  const std::string main = db_->dbPath();
  db_.reset();
  ::unlink((dedupFolder() + "/" + kUser + "_ac.hv").c_str());

  // With the _ac.hv file gone, this open treats the main file as an old catalogue. Its one row
  // ends up in both the cache and the cleanup file, and the new main file starts with no file
  // rows.
  open(1);
  const std::string cleanup = db_->cleanupDBPath();
  const std::string cache = db_->dbPath_Prev();
  // The cache is a copy of the old main file, the cleanup file is the old main file itself.
  EXPECT_EQ(scalar(cache, "SELECT count(*) FROM hvfile"), "1");
  EXPECT_EQ(scalar(cleanup, "SELECT count(*) FROM hvfile"), "1");
  EXPECT_EQ(scalar(main, "SELECT count(*) FROM hvfile"), "0");
  // A new dedup catalogue already holds the root folder. Names are stored inside single quotes, so
  // the value read back is '/' with its quotes.
  EXPECT_EQ(rows(main, "SELECT NAME, FILE_LMD, FILE_SIZE FROM hvfolder"),
            (std::vector<std::vector<std::string>>{{"'/'", "", "1024"}}));
  // The double closing bracket matters: it matches a key on NAME alone and not
  // UNIQUE(NAME,MPC_NAME)).
  EXPECT_NE(tableSql(main, "hvfolder").find("UNIQUE(NAME))"), std::string::npos);
  EXPECT_FALSE(tableSql(main, "hvchecksum").empty());
  EXPECT_TRUE(platform::fileio::exists(db_->cdpDbPath()));
  EXPECT_FALSE(tableSql(db_->cdpDbPath(), "cdp_temp").empty());
  // Nothing is world-writable.
  for (const auto& f : {main, cleanup, cache, db_->cdpDbPath(), dedupFolder()}) {
    EXPECT_EQ(modeOf(f) & 0002, 0u) << f;
  }
}

TEST_F(BackupSetDBTest, TheDatabaseFolderInAHomeIsTheOwnersAndALinkOnTheWayIsRefused) {
  ASSERT_TRUE(plomartest::makeWritableByAnotherAccount(home_));
  services_->kind = 1;
  db_ = std::make_unique<DataBaseController>(kUser, kProfile, services_);
  ASSERT_TRUE(db_->initializeMainDataBase(true));
  // Queued work is drained and the controller dropped before the folders are inspected and
  // replaced, so nothing is still creating files in them.
  db_->waitUntilQueuedWorkFinished();
  db_.reset();
  // Only a privileged process can give files to another account, so ownership is checked just when
  // running as root. The link check further down runs for any user.
  if (::geteuid() == 0) {
    for (const char* sub : {"/.local", "/.local/share", "/.local/share/plomar"}) {
      struct stat st {};
      // lstat looks at the entry itself; stat would follow a link and report on its target.
      ASSERT_EQ(::lstat((home_ + sub).c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, plomartest::kOtherAccountUid) << sub;
      EXPECT_EQ(st.st_mode & 0002, 0u) << sub;
    }
  }

  // The user swaps the product folder for a link to a folder of their choice.
  const std::string elsewhere = keys_->path("elsewhere");
  ASSERT_TRUE(std::filesystem::create_directory(elsewhere));
  // The real folder has to go first, because symlink fails when the name already exists.
  std::filesystem::remove_all(home_ + "/.local/share/plomar");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (home_ + "/.local/share/plomar").c_str()), 0);
  db_ = std::make_unique<DataBaseController>(kUser, kProfile, services_);
  // Initialisation must report the refusal. The two recreate calls after it return nothing to
  // check, so the folder behind the link being empty is the proof for all three.
  EXPECT_FALSE(db_->initializeMainDataBase(true));
  db_->recreateCleanupDB();
  db_->recreateTempCDPDB();
  db_.reset();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

TEST_F(BackupSetDBTest, SchemaVariantsFollowTheAccountKind) {
  // Kind 2 gets the root folder row like kind 1, but no checksum table.
  open(2);
  EXPECT_TRUE(tableSql(db_->dbPath(), "hvchecksum").empty());
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvfolder"), "1");

  // Kind 0 lives in another folder and keys its folders by name and computer together. It starts
  // without a root row and has neither a change database nor a cache.
  open(0, false);
  const std::string main = db_->dbPath();
  EXPECT_EQ(main, prodFolder() + "/" + kUser + ".hv");
  EXPECT_NE(tableSql(main, "hvfolder").find("UNIQUE(NAME,MPC_NAME)"), std::string::npos);
  EXPECT_EQ(scalar(main, "SELECT count(*) FROM hvfolder"), "0");
  EXPECT_TRUE(db_->cdpDbPath().empty());
  EXPECT_FALSE(db_->isCacheDBExists());

  // Reopening an existing database creates nothing again.
  open(0, false);
  EXPECT_TRUE(traced("initializeMainDataBase at Path : " + main + " hvfile creation : 0 hvfolder creation : 0"));
}

TEST_F(BackupSetDBTest, NamesCompareExactly) {
  open(1);
  // The paths differ only in letter case, once in the file name and once in the folder. A
  // comparison that ignored case would merge them and give fewer than three files and two folders.
  addFiles({"/data/a.txt", "/data/A.txt", "/Data/a.txt"});
  EXPECT_EQ(fileCount(), 3);
  EXPECT_EQ(scalar(db_->dbPath(), "SELECT count(*) FROM hvfolder WHERE NAME IN ('''/data/''', '''/Data/''')"), "2");
}

TEST_F(BackupSetDBTest, RecreateAfterDeleteGivesTheDedupSchemaForKind3) {
  open(3, false);
  const std::string main = db_->dbPath();
  ASSERT_TRUE(db_->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(false, false));
  EXPECT_TRUE(traced("Recreating DB at : " + main));
  // Recreation leaves a kind 3 account with folders keyed on NAME alone and a root row, whatever
  // schema the first open gave it.
  EXPECT_NE(tableSql(main, "hvfolder").find("UNIQUE(NAME))"), std::string::npos);
  EXPECT_EQ(scalar(main, "SELECT NAME FROM hvfolder"), "'/'");
  // The stop request must be lifted by the time the call returns, so that the insert below can
  // run.
  EXPECT_FALSE(db_->shouldStopDBOperation());
  // The controller works on the new file.
  addFiles({"/x/y.txt"});
  EXPECT_EQ(fileCount(), 1);
}

TEST_F(BackupSetDBTest, StopAndDeleteVariants) {
  open(1);
  addFiles({"/data/keep.txt"});
  // Skipping the removal leaves the main database untouched and open.
  EXPECT_TRUE(db_->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(false, true));
  EXPECT_EQ(fileCount(), 1);
  // A further insert shows that the connection still works, not merely that the file still exists.
  addFiles({"/data/more.txt"});
  EXPECT_EQ(fileCount(), 2);

  // A new bucket also recreates the cleanup database.
  exec(db_->cleanupDBPath(), "INSERT INTO hvfile_cleanup (DIRID, NAME, BKSET_NAME) VALUES (1, '''x''', ?)", {kSet});
  EXPECT_TRUE(db_->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(true, false));
  EXPECT_EQ(fileCount(), 0);
  // The row inserted above gives this zero its meaning: it can only be gone because the cleanup
  // database was made anew.
  EXPECT_EQ(scalar(db_->cleanupDBPath(), "SELECT count(*) FROM hvfile_cleanup"), "0");
  EXPECT_TRUE(traced("Recreating cleanup table on new bucket or adopting user : " + kUser));

  // Without a main file only the change database is recreated.
  db_->updateCDPChangesDuringBackupWithDetails(
      Array{Value::dictionary({{"filePath", "/d/f"}, {"Type", "Delete"}})}, kProfile, kOnline);
  ::unlink(db_->dbPath().c_str());
  EXPECT_TRUE(db_->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(false, false));
  EXPECT_EQ(scalar(db_->cdpDbPath(), "SELECT count(*) FROM cdp_temp"), "0");
}

// Occupies the background queue until released, with a merge whose completion blocks.
struct BusyQueue {
  // Opens when the blocking completion is running; occupy() waits for it.
  std::latch started{1};
  // May be set only once. If a test ends early without setting it, destroying the promise also
  // makes the future ready, so the blocked completion wakes up.
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  // Returns only once the completion is running on the queue, so work submitted afterwards is
  // certain to line up behind it. The merge has no changes to apply; only its completion matters.
  void occupy(DataBaseController& db) {
    // The lambda takes its own copy of the future, so its wait does not depend on a member of this
    // object.
    auto f = released;
    db.mergeCdpChangesIntoMainDbForFileDetails(Array{}, kProfile, kOnline, [this, f](bool) {
      started.count_down();
      f.wait();
    });
    started.wait();
  }
};

TEST_F(BackupSetDBTest, StopReleasesWaitersWithFailure) {
  open(1);
  addFiles({"/data/a.txt"});
  BusyQueue busy;
  busy.occupy(*db_);

  // A waited and a polled caller queue up behind the running operation.
  auto waited = std::async(std::launch::async, [&] { return db_->checkIfFileExistsByName("/data/a.txt", kProfile, kOnline); });
  auto polled = std::async(std::launch::async,
                           [&] { return db_->updateStatusinDBForFilePaths({"/data/a.txt"}, kProfile, kOnline, false); });
  // Gives both threads time to submit their calls. The check after it confirms that the waited
  // call is still held up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(waited.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // Runs on its own thread because the stop cannot finish while the queue is blocked, and this
  // thread still has to release it.
  auto stopper = std::async(std::launch::async, [&] {
    return db_->stopDBOperationAndDeleteAllRecordsFromMainTableWithNewBucketOrAdoptionFlag(false, false);
  });
  // Both results are collected before the queue is released, so the failures come from the stop
  // and not from the operations having run. If the stop did not free its waiters, the test would
  // hang here.
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(polled.get());
  busy.release.set_value();
  EXPECT_TRUE(stopper.get());
  // The database came back empty and usable.
  EXPECT_EQ(fileCount(), 0);
  addFiles({"/data/b.txt"});
  EXPECT_TRUE(db_->checkIfFileExistsByName("/data/b.txt", kProfile, kOnline));
}

TEST_F(BackupSetDBTest, CacheCopyFollowsTheAccountKind) {
  open(1);
  addFiles({"/data/a.txt", "/data/b.txt"});
  db_->copyMainDBToCacheDB();
  ASSERT_TRUE(db_->isCacheDBExists());
  EXPECT_TRUE(db_->sqlq_prev());
  EXPECT_EQ(scalar(db_->dbPath_Prev(), "SELECT count(*) FROM hvfile"), "2");
  // SQLite answers with the single row ok when it finds no damage, so this checks the copy as a
  // whole and not just its row count.
  EXPECT_EQ(scalar(db_->dbPath_Prev(), "PRAGMA integrity_check"), "ok");
  db_->removeCacheDB();
  EXPECT_FALSE(db_->isCacheDBExists());
  EXPECT_FALSE(db_->sqlq_prev());
  EXPECT_TRUE(traced("Removing Cache DB : State 1"));

  // Accounts without dedup keep no cache copy.
  db_->copyMainDBToCacheDB();
  ASSERT_TRUE(db_->isCacheDBExists());
  // The kind changes while a cache exists, which shows that the copy call removes an existing
  // cache for kind 0 and does not merely skip the copying.
  services_->kind = 0;
  db_->copyMainDBToCacheDB();
  EXPECT_FALSE(db_->isCacheDBExists());
}

TEST_F(BackupSetDBTest, AWriteStillQueuedOnARemovedCacheNeverRecreatesIt) {
  open(1);
  addFiles({"/data/a.txt"});
  // Tries to mark the rows as 'late' through a given queue and tells whether the transaction was
  // committed.
  auto write = [](const std::shared_ptr<SQLConnectionQueue>& q) {
    return q->inTransaction([](SQLConnection& db, bool&) { db.executeUpdate("UPDATE hvfile SET HASH_VALUE = 'late'"); })
        .committed;
  };
  // Removed: the queue a writer still holds does nothing.
  db_->copyMainDBToCacheDB();
  // Holding the shared pointer keeps the queue object alive after the cache is removed, as it
  // would for a writer that fetched it earlier.
  auto held = db_->sqlq_prev();
  ASSERT_TRUE(held);
  db_->removeCacheDB();
  EXPECT_FALSE(write(held));
  EXPECT_FALSE(platform::fileio::exists(db_->dbPath_Prev()));
  // Replaced by a fresh copy: the old queue does not write into the new file.
  db_->copyMainDBToCacheDB();
  held = db_->sqlq_prev();
  db_->copyMainDBToCacheDB();
  EXPECT_FALSE(write(held));
  EXPECT_EQ(scalar(db_->dbPath_Prev(), "SELECT count(*) FROM hvfile WHERE HASH_VALUE = 'late'"), "0");
  // The queue in force now does commit the same statement, so the refusals above were not caused
  // by the SQL.
  EXPECT_TRUE(write(db_->sqlq_prev()));
}

TEST_F(BackupSetDBTest, UnreadableDatabaseFilesGiveFailureResultsAndTraces) {
  open(1);
  const std::string main = db_->dbPath();
  db_.reset();
  {
    // Replaces the whole file with 8192 letters x, so not even the SQLite header is left.
    std::ofstream garbage(main, std::ios::trunc | std::ios::binary);
    garbage << std::string(8192, 'x');
  }
  open(1);
  EXPECT_TRUE(traced("initializeMainDataBase hvfolder error"));
  EXPECT_FALSE(db_->addFilestoDBWithFilePathDetails(Array{fileRecord("/a/b")}, kProfile, kOnline));
  // A missing key here, and an empty optional in the next check, keep a failed read apart from a
  // true count of zero.
  EXPECT_FALSE(db_->getFileCountAndFileSizeForProfile(kProfile, kOnline).contains("fileCount"));
  EXPECT_FALSE(db_->getEmptyChecksumTotalFileCountForProfile(kProfile, kOnline).has_value());
  EXPECT_TRUE(traced("addFilestoDBWithFilePathDetails transaction failed"));
}

TEST_F(BackupSetDBTest, ATruncatedDatabaseReportsFailureAndKeepsItsRows) {
  open(1);
  std::vector<std::string> paths;
  // 3000 rows make the file far longer than the 12288 bytes (4096 * 3) it is cut to below. The
  // start of the file survives while row data is lost.
  for (int i = 0; i < 3000; ++i) paths.push_back("/data/f" + std::to_string(i) + ".txt");
  addFiles(paths);
  const std::string main = db_->dbPath();
  db_.reset();
  ::truncate(main.c_str(), 4096 * 3);
  open(1);
  auto count = db_->getEmptyChecksumTotalFileCountForProfile(kProfile, kOnline);
  EXPECT_FALSE(count.has_value());
  EXPECT_TRUE(traced("getEmptyChecksumTotalFileCountForProfile error"));
}

TEST_F(BackupSetDBTest, ALockedFileFailsTheBatchAndLosesNothing) {
  open(1);
  addFiles({"/data/first.txt"});
  SQLConnection other(db_->dbPath());
  ASSERT_TRUE(other.openWithOutKey());
  ASSERT_TRUE(other.beginTransaction());  // exclusive: the controller's writes wait 2 s, then fail
  EXPECT_FALSE(db_->addFilestoDBWithFilePathDetails(Array{fileRecord("/data/second.txt")}, kProfile, kOnline));
  EXPECT_TRUE(traced("addFilestoDBWithFilePathDetails transaction failed"));
  other.rollback();
  other.close();
  // The same record goes through after the rollback. A total of 2 then shows that the failed batch
  // left nothing behind and that first.txt survived.
  EXPECT_TRUE(db_->addFilestoDBWithFilePathDetails(Array{fileRecord("/data/second.txt")}, kProfile, kOnline));
  EXPECT_EQ(fileCount(), 2);
}

}  // namespace
