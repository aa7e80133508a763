// The sync check's answer applied to a real backup-set database: listed files go back to "to be
// backed up", a new index recreation time resets the whole set once, short lines are ignored.

#include <gtest/gtest.h>

#include "backup/NuberoDBFetchBackupManager.h"
#include "backupset_db/BackupSetTestSupport.h"
#include "foundation/UserDS.h"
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
  const std::string timeFile = operations::pathForKey("UserFolder", kProfile, kUser) + "/LastCreateTime.txt";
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

}  // namespace
