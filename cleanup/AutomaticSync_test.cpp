#include <gtest/gtest.h>

#include "cleanup/AutomaticSync.h"
#include "cleanup/CleanupPaths.h"
#include "testing/cleanup/CleanupTestSupport.h"
#include "foundation/text/HVLocalizedString.h"
#include "index_db/NBDatabaseWrapper.h"
#include "logging/OnlineLogController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using namespace cleanuptest;
using platform::Value;
using platform::text::format;

class AutomaticSyncTest : public CleanupTest {
 protected:
  void SetUp() override {
    CleanupTest::SetUp();
    accounts_->kind = 3;
    CleanupServices::shared().fileIndexDetails = [](const std::string&) {
      return Value::dictionary({{"Account Type", true},
                                {"BKPTimestamp", "T1"},
                                {"ISMultiplePCEnabled", true},
                                {"MultiplePCName", kMachine}});
    };
    folder_ = platform::text::standardizePath(format(HVLocalizedString("LDBFolder"), {kUser}));
    platform::fileio::createDirectories(folder_, 0700);
    NBDatabaseWrapper index;
    ASSERT_TRUE(index.initializeDatabaseAtPath(folder_, kUser, true));
    for (const std::string& p : {keys_->path("a/b/x.txt"), keys_->path("a/bc/y.txt"), keys_->path("a/b/new.txt")}) {
      backUp(p);
      const bool seenByLastBackup = platform::text::endsWith(p, "new.txt");
      ASSERT_TRUE(index.insertRecord({row(p), "2026/12/20 05:12:39", 10, "NA", "NA", false,
                                      seenByLastBackup ? "T1" : "T0", "NA"},
                                     false, true));
    }
    index.unInitializeDatabase();
    const std::string set = format(HVLocalizedString("BackupsetPath"), {home_, kUser});
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(set), 0700);
    ASSERT_TRUE(platform::plist::writeFile(set, Value::array({keys_->path("a/b")})));
    setSettings(true, 0, 100);
  }
  std::string row(const std::string& local) const {
    return cleanuppaths::windowsForm("/" + kMachine + local, false);
  }
  std::vector<std::string> indexRows() {
    NBDatabaseWrapper index;
    std::vector<std::string> out;
    if (!index.openDatabaseAtPath(folder_, kUser + ".hv")) return out;
    SQLResultSet rs = index.performQuery("SELECT FILEPATH FROM FILE_TABLE ORDER BY FILEPATH");
    while (rs.next()) out.push_back(rs.stringForColumnIndex(0));
    return out;
  }
  std::string folder_;
};

TEST_F(AutomaticSyncTest, AnEntrySelectsItsOwnFolderNotASiblingSharingItsName) {
  CleanupServices::shared().accountPassword = [](const std::string&) { return std::string("plain-pw"); };
  AutomaticSync::performAutosync(kUser);  // after the backup: sees where the files are
  for (const char* p : {"a/b/x.txt", "a/bc/y.txt", "a/b/new.txt"}) ASSERT_TRUE(platform::fileio::removeFile(keys_->path(p)));
  AutomaticSync::performAutosync(kUser);  // dates the missing files
  EXPECT_TRUE(platform::fileio::exists(serverCopy(keys_->path("a/b/x.txt"))));
  AutomaticSync::performAutosync(kUser);
  EXPECT_FALSE(platform::fileio::exists(serverCopy(keys_->path("a/b/x.txt"))));
  EXPECT_TRUE(platform::fileio::exists(serverCopy(keys_->path("a/bc/y.txt"))));
  // The last backup saw new.txt: it is not examined.
  EXPECT_TRUE(platform::fileio::exists(serverCopy(keys_->path("a/b/new.txt"))));
  EXPECT_EQ(indexRows(), (std::vector<std::string>{row(keys_->path("a/b/new.txt")), row(keys_->path("a/bc/y.txt"))}));
  // The session log's uploader got the account password the daemon holds, not the engine's form.
  OnlineLogController& uploader = OnlineLogController::SharedOnlineLogController();
  uploader.waitForUploads();
  EXPECT_EQ(uploader.Password(), "plain-pw");
}

TEST_F(AutomaticSyncTest, AFileThatComesBackIsKeptAndCountsAnew) {
  ASSERT_TRUE(platform::fileio::removeFile(keys_->path("a/b/x.txt")));
  AutomaticSync::performAutosync(kUser);
  backUp(keys_->path("a/b/x.txt"));
  AutomaticSync::performAutosync(kUser);  // present again: "NA"
  ASSERT_TRUE(platform::fileio::removeFile(keys_->path("a/b/x.txt")));
  AutomaticSync::performAutosync(kUser);  // dated anew, not deleted yet
  EXPECT_TRUE(platform::fileio::exists(serverCopy(keys_->path("a/b/x.txt"))));
  AutomaticSync::performAutosync(kUser);
  EXPECT_FALSE(platform::fileio::exists(serverCopy(keys_->path("a/b/x.txt"))));
}

}  // namespace

#include "foundation/http/URLTransfer.h"
#include "testing/FixtureHttpsServer.h"

namespace {

class LegacyAutomaticSyncTest : public AutomaticSyncTest {
 protected:
  void SetUp() override {
    AutomaticSyncTest::SetUp();
    URLTransfer::setExtraCABundleFile(web_.caFile());
    CleanupServices::shared().fileIndexDetails = [this](const std::string&) {
      return Value::dictionary({{"Account Type", false},
                                {"BKPTimestamp", "T1"},
                                {"User Name", "alice"},
                                {"WebDAVServer", web_.hostPort()},
                                {"ISMultiplePCEnabled", true},
                                {"MultiplePCName", kMachine}});
    };
    CleanupServices::shared().accountPassword = [](const std::string&) { return std::string("pw&1"); };
  }
  void TearDown() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    AutomaticSyncTest::TearDown();
  }
  plomartest::FixtureHttpsServer web_;
};

TEST_F(LegacyAutomaticSyncTest, TheDeleteScriptsAnswerDecidesWhatLeavesTheIndex) {
  const std::string x = keys_->path("a/b/x.txt");
  web_.script("/cgi-bin/delete_mac_1206.cgi",
              {plomartest::FixtureReply::withStatus(200, "unlink /srv/alice//" + kMachine + x + "\n")});
  AutomaticSync::performAutosync(kUser);  // after the backup: sees where the files are
  ASSERT_TRUE(platform::fileio::removeFile(x));
  AutomaticSync::performAutosync(kUser);
  AutomaticSync::performAutosync(kUser);
  auto requests = web_.requests("/cgi-bin/delete_mac_1206.cgi");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].form.at("path1"), "/" + kMachine + x);
  EXPECT_EQ(requests[0].form.at("password"), "pw&1");
  EXPECT_EQ(requests[0].target.find("pw"), std::string::npos);
  EXPECT_EQ(indexRows(), (std::vector<std::string>{row(keys_->path("a/b/new.txt")), row(keys_->path("a/bc/y.txt"))}));
}

}  // namespace

namespace {

TEST_F(LegacyAutomaticSyncTest, AFolderGoneAsAWholeIsDeletedOnTheServerAsAWhole) {
  const std::string old = keys_->path("a/b/old");
  {
    NBDatabaseWrapper index;
    ASSERT_TRUE(index.openDatabaseAtPath(folder_, kUser + ".hv"));
    for (const char* n : {"/x1.txt", "/x2.txt"}) {
      backUp(old + n);
      ASSERT_TRUE(index.insertRecord({row(old + n), "2026/12/20 05:12:39", 10, "NA", "NA", false, "T0", "NA"}, false, true));
    }
  }
  web_.script("/cgi-bin/delete_mac_1206.cgi",
              {plomartest::FixtureReply::withStatus(200, "unlink /srv/alice//" + kMachine + old + "\n")});
  ASSERT_TRUE(platform::fileio::removeAll(old));
  AutomaticSync::performAutosync(kUser);
  AutomaticSync::performAutosync(kUser);
  auto requests = web_.requests("/cgi-bin/delete_mac_1206.cgi");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].form.at("path1"), "/" + kMachine + old);
  EXPECT_EQ(requests[0].form.count("path2"), 0u);
  EXPECT_EQ(indexRows(), (std::vector<std::string>{row(keys_->path("a/b/new.txt")), row(keys_->path("a/b/x.txt")),
                                                   row(keys_->path("a/bc/y.txt"))}));
}

}  // namespace
