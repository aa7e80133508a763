#include <gtest/gtest.h>

#include <fstream>

#include "testing/backupset_db/BackupSetTestSupport.h"
#include "platform/HostPaths.h"

namespace {

using namespace bsdbtest;

std::vector<std::string> lines(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST_F(BackupSetDBTest, CleanupListsOnlyCallGoneWhatIsReallyGone) {
  open(1);
  const std::string disk = keys_->path("disk");
  platform::fileio::createDirectories(disk + "/docs", 0700);
  touch(disk + "/docs/here.txt");
  const std::string media = keys_->mediaRoot() + "/usb";
  platform::fileio::createDirectories(media + "/pics", 0700);
  ::setenv("PLOMAR_MEDIA_ROOTS", keys_->mediaRoot().c_str(), 1);
  db_->updateCleanupTableWithFilePaths({disk + "/docs/here.txt", disk + "/docs/gone.jpg", disk + "/docs/gone.mov",
                                        disk + "/docs/gone.txt", disk + "/unmounted/away.txt", disk + "/docs/line\nfeed",
                                        media + "/pics/lost.txt", "", disk + "/docs/here.txt"},
                                       kProfile, kOnline);
  EXPECT_EQ(scalar(db_->cleanupDBPath(), "SELECT count(*) FROM hvfile_cleanup"), "7");

  EXPECT_TRUE(db_->fetchAndWriteFilesForCleanupForProfile(kProfile, kOnline, {disk + "/", media + "/"}));
  EXPECT_EQ(lines(listFile("cleanup-files.txt")).size(), 5u);  // the line-feed name cannot be listed
  EXPECT_EQ(lines(listFile("cleanup-deleted.txt")),
            (std::vector<std::string>{disk + "/docs/gone.jpg", disk + "/docs/gone.mov", disk + "/docs/gone.txt"}));
  const std::string m = services_->mpc + disk + "/docs/gone";
  EXPECT_EQ(lines(listFile("cleanup-thumbnails.txt")),
            (std::vector<std::string>{m + ".jpg_THINT", m + ".jpg_THSML", m + ".jpg_THTIN", m + ".mov_THINT",
                                      m + ".mov_THSML", m + ".mov_THTIN", m + ".mov_THVID"}));
  EXPECT_TRUE(traced("fetchAndWriteFilesForCleanup Completed"));
  EXPECT_EQ(modeOf(listFile("cleanup-files.txt")) & 0002, 0u);

  // Once the volume counts as mounted its files are listed too (and they are gone).
  services_->mounted.insert(media);
  EXPECT_TRUE(db_->fetchAndWriteFilesForCleanupForProfile(kProfile, kOnline, {media + "/"}));
  EXPECT_EQ(lines(listFile("cleanup-deleted.txt")), (std::vector<std::string>{media + "/pics/lost.txt"}));

  // A file root, and a run that finds nothing leaves no list at all.
  EXPECT_TRUE(db_->fetchAndWriteFilesForCleanupForProfile(kProfile, kOnline, {disk + "/docs/here.txt"}));
  EXPECT_EQ(lines(listFile("cleanup-files.txt")), (std::vector<std::string>{disk + "/docs/here.txt"}));
  EXPECT_TRUE(db_->fetchAndWriteFilesForCleanupForProfile(kProfile, kOnline, {disk + "/none/"}));
  EXPECT_FALSE(platform::fileio::exists(listFile("cleanup-files.txt")));
  ::unsetenv("PLOMAR_MEDIA_ROOTS");
}

TEST_F(BackupSetDBTest, GoneTestDropsALeadingComputerNameWhateverItsCase) {
  open(1);
  const std::string disk = keys_->path("disk");
  platform::fileio::createDirectories(disk + "/docs", 0700);
  EXPECT_EQ(db_->getFileToDelete("/MACBOOKPRO" + disk + "/docs/gone.txt", "/MacBookPro"),
            "/MacBookPro" + disk + "/docs/gone.txt");
}

TEST_F(BackupSetDBTest, CleanupListsComeInOneFileOfManyBlocks) {
  open(1);
  std::vector<std::string> paths;
  for (int i = 0; i < 12000; ++i) paths.push_back("/big/f" + std::to_string(i));
  db_->updateCleanupTableWithFilePaths(paths, kProfile, kOnline);
  EXPECT_TRUE(db_->fetchAndWriteFilesForCleanupForProfile(kProfile, kOnline, {"/big/"}));
  EXPECT_EQ(lines(listFile("cleanup-files.txt")), paths);
  // Their folder is not on this disk: none of them counts as gone.
  EXPECT_FALSE(platform::fileio::exists(listFile("cleanup-deleted.txt")));
}

TEST_F(BackupSetDBTest, RemovingCleanedRowsTouchesNoSiblingAndThenTheAccountIndex) {
  open(1);
  db_->updateCleanupTableWithFilePaths({"/a/b/x", "/a/b/c/y", "/a/bc/z", "/a/b_/w", "/a/top"}, kProfile, kOnline);
  db_->removeDeletedFilesFromHvfile_cleanup({"/a/b/", "/a/top", ""}, kProfile, kOnline);
  db_->waitUntilQueuedWorkFinished();
  EXPECT_EQ(rows(db_->cleanupDBPath(), "SELECT NAME FROM hvfile_cleanup ORDER BY NAME"),
            (std::vector<std::vector<std::string>>{{"'w'"}, {"'z'"}}));
  ASSERT_EQ(services_->accountDeletions.size(), 1u);
  EXPECT_EQ(services_->accountDeletions[0], (std::vector<std::string>{"/a/b/", "/a/top", ""}));
}

TEST_F(BackupSetDBTest, PeriodicCleanupReadsAndMarksDates) {
  open(1);
  db_->updateCleanupTableWithFilePaths({"/p/a", "/p/b"}, kProfile, kOnline);
  ASSERT_TRUE(exec(db_->cleanupDBPath(), "UPDATE hvfile_cleanup SET SYNC_DATE = NULL WHERE NAME = '''b'''"));
  auto records = db_->fetchFilesForPeriodicCleanupFromDBWithBackupset({"/p/"}, kProfile, kOnline, "2024-01-01");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], Value::dictionary({{"FILEPATH", "/p/a"}, {"SYNC_DATE", "NA"}, {"BKSET_LMD", "NA"}}));
  EXPECT_EQ(records[1], Value::dictionary({{"FILEPATH", "/p/b"}}));
  EXPECT_TRUE(db_->fetchFilesForPeriodicCleanupFromDBWithBackupset({"/p/"}, kProfile, kOnline, "NA").empty());

  db_->updateSyncDateInHvfilescleanupForFiles(
      Array{Value::dictionary({{"fileName", "/p/a"}, {"syncStatus", "2024-05-05"}}),
            Value::dictionary({{"fileName", "/new/q"}, {"syncStatus", "x"}})},
      kProfile, kOnline);
  db_->waitUntilQueuedWorkFinished();
  EXPECT_EQ(scalar(db_->cleanupDBPath(), "SELECT SYNC_DATE FROM hvfile_cleanup WHERE NAME = '''a'''"), "2024-05-05");
  EXPECT_EQ(scalar(db_->cleanupDBPath(), "SELECT count(*) FROM hvfolder WHERE NAME = '''/new/'''"), "1");
}

TEST_F(BackupSetDBTest, MachineNameCleanupRowsAreKeyedByComputerName) {
  open(0, false);
  db_->insertRecordsToProductionCleanupTableWithFilePathDetails({"/m/a.png", "/m/a.png"}, kProfile, kOnline);
  db_->waitUntilQueuedWorkFinished();
  EXPECT_EQ(rows(db_->cleanupDBPath(), "SELECT hvfile_cleanup.NAME, BACKUP_STATUS, BKSET_LMD, THUMB, MPC_NAME FROM "
                                       "hvfile_cleanup JOIN hvfolder USING (DIRID)"),
            (std::vector<std::vector<std::string>>{{"'a.png'", "1", "", "1", services_->mpc}}));
  EXPECT_TRUE(db_->fetchAndWriteFilesForProductionCleanupForProfile(kProfile, kOnline, {"/m/"}));
  EXPECT_EQ(lines(listFile("cleanup-files.txt")), (std::vector<std::string>{"/m/a.png"}));
  // The list and periodic reads match the computer-folder name without regard to case.
  const std::string mpc = services_->mpc;
  services_->mpc = "MACBOOKPRO";
  EXPECT_TRUE(db_->fetchAndWriteFilesForProductionCleanupForProfile(kProfile, kOnline, {"/m/a.png"}));
  EXPECT_EQ(lines(listFile("cleanup-files.txt")), (std::vector<std::string>{"/m/a.png"}));
  EXPECT_EQ(db_->fetchFilesForPeriodicCleanupFromDBWithBackupset({"/m/"}, kProfile, kOnline, "x").size(), 1u);
  services_->mpc = mpc;
  db_->removeDeletedFilesFromProductionHvfile_cleanup({"/m/"}, kProfile, kOnline, "OtherMac");
  db_->waitUntilQueuedWorkFinished();
  EXPECT_EQ(scalar(db_->cleanupDBPath(), "SELECT count(*) FROM hvfile_cleanup"), "1");
  db_->removeDeletedFilesFromProductionHvfile_cleanup({"/m/"}, kProfile, kOnline, services_->mpc);
  db_->waitUntilQueuedWorkFinished();
  EXPECT_EQ(scalar(db_->cleanupDBPath(), "SELECT count(*) FROM hvfile_cleanup"), "0");
  EXPECT_TRUE(traced("removeDeletedFilesFromProductionHvfile_cleanup for file count: 1"));
}

}  // namespace
