// The sync check's answer applied to a real backup-set database: listed files go back to "to be
// backed up", a new index recreation time resets the whole set once, short lines are ignored.

#include <gtest/gtest.h>

#include "backup/NuberoDBFetchBackupManager.h"
#include "testing/backupset_db/BackupSetTestSupport.h"
#include "foundation/accounts/UserDS.h"
#include "operations/OperationPaths.h"
#include "platform/FileIO.h"

namespace {

using namespace bsdbtest;
using OpModel = operations::NuberoOperationDataModel;

class DBFetchIndexResponse : public BackupSetDBTest {
 protected:
  void SetUp() override {
    BackupSetDBTest::SetUp();
    open(1);
    addFiles({"/s/a.txt", "/s/b.txt", "/s/c.txt"});
    ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET BACKUP_STATUS = 0"));
    DataBaseController* db = db_.get();
    registry.updateFactories([db](UserDSFactories& f) {
      f.dataBaseController = [db](const std::string&, const std::string&) {
        return std::shared_ptr<DataBaseController>(db, [](DataBaseController*) {});
      };
    });
    manager = std::make_unique<NuberoDBFetchBackupManager>(registry);
    manager->setProfile(kProfile);
    manager->userObject()->setUserName(kUser);
    manager->setOperationData(op);
    response = home_ + "/response.txt";
  }
  void TearDown() override {
    manager.reset();
    BackupSetDBTest::TearDown();
  }
  void apply(const std::string& text) {
    ASSERT_TRUE(platform::fileio::atomicWrite(response, text, 0600));
    manager->parseIndexResponseForDedupUser(response);
  }
  std::string statuses() { return column("/s/a.txt", "BACKUP_STATUS") + column("/s/b.txt", "BACKUP_STATUS") + column("/s/c.txt", "BACKUP_STATUS"); }

  UserDS registry;
  std::shared_ptr<OpModel> op = std::make_shared<OpModel>();
  std::unique_ptr<NuberoDBFetchBackupManager> manager;
  std::string response;
};

TEST_F(DBFetchIndexResponse, ListedFilesAreBackedUpAgainAndANewRecreationTimeResetsTheSetOnce) {
  const std::string timeFile = operations::pathForKey("RootUserFolder", kProfile, kUser) + "/LastCreateTime.txt";
  apply("<item index=\"5\" restype=\"F\" fname=\"/s/b.txt\" fullpath_seekid=\"88\" last_recreate_time=\"1600000000000000000\" />\n");
  // No time was stored yet: the server index counts as recreated and every file goes again.
  EXPECT_EQ(statuses(), "111");
  EXPECT_EQ(platform::fileio::readFile(timeFile).value_or(""), "1600000000000000000");

  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET BACKUP_STATUS = 0"));
  apply("<x a=\"1\" />\n"   // under 31 characters: ignored even though it parses
        "<item index=\"6\" restype=\"F\" fname=\"/s/b.txt\" fullpath_seekid=\"88\" last_recreate_time=\"1600000000000000000\" />\n");
  EXPECT_EQ(statuses(), "010");

  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET BACKUP_STATUS = 0"));
  apply("<item index=\"-1\" restype=\"F\" fname=\"/s/a.txt\" fullpath_seekid=\"77\" />\n");
  EXPECT_EQ(statuses(), "111");
}

TEST_F(DBFetchIndexResponse, ADatabaseThatRefusesTheMarksFailsTheRunAndTheNextRunAsksAgain) {
  const std::string timeFile = operations::pathForKey("RootUserFolder", kProfile, kUser) + "/LastCreateTime.txt";
  ASSERT_TRUE(platform::fileio::createDirectories(operations::pathForKey("RootUserFolder", kProfile, kUser)));
  const std::string item = "<item restype=\"F\" fname=\"/s/b.txt\" fullpath_seekid=\"88\" ";
  struct Case {
    const char* name;
    bool timeStored;  // the recreation time in the response is the one already stored
    std::string line;
    const char* description;
  } cases[] = {
      {"a recreated server index", false, item + "index=\"5\" last_recreate_time=\"1600000000000000000\" />",
       "could not be marked to be backed up again after the server index was recreated"},
      {"an index the server started over", false, item + "index=\"-1\" />",
       "could not be marked to be backed up again after the server index was recreated"},
      {"files the server reports changed", true, item + "index=\"6\" last_recreate_time=\"1600000000000000000\" />",
       "files the server reports changed could not be marked"},
  };
  for (const Case& c : cases) {
    platform::fileio::removeFile(timeFile);
    if (c.timeStored) {
      ASSERT_TRUE(platform::fileio::atomicWrite(timeFile, "1600000000000000000", 0600));
    }
    op->setOperationCurrentState(OpModel::kRunning);
    // The file table is away while the answer is applied: every mark fails.
    ASSERT_TRUE(exec(db_->dbPath(), "ALTER TABLE hvfile RENAME TO hvfile_away"));
    apply(c.line + "\n");
    ASSERT_TRUE(exec(db_->dbPath(), "ALTER TABLE hvfile_away RENAME TO hvfile"));
    EXPECT_EQ(op->operationCurrentState(), OpModel::kFailed) << c.name;
    EXPECT_NE(manager->errorDataModel().errorDescription.find(c.description), std::string::npos)
        << c.name << ": " << manager->errorDataModel().errorDescription;
    // The new recreation time is not kept, so the next run resets the set after all.
    EXPECT_EQ(platform::fileio::exists(timeFile), c.timeStored) << c.name;
    EXPECT_EQ(statuses(), "000") << c.name;
  }
}

}  // namespace
