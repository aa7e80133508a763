#include <gtest/gtest.h>

#include "cleanup/ArchiveCleanupController.h"
#include "testing/cleanup/CleanupTestSupport.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace {

using namespace cleanuptest;
using platform::Value;
using platform::text::format;

class ArchiveCleanupTest : public CleanupTest {
 protected:
  void SetUp() override {
    CleanupTest::SetUp();
    controller_.setUserName(kUser);
    controller_.setProfileName(kProfile);
    controller_.setSend([this](const Value& m, const std::string&, const std::string&) {
      states_.push_back(m["data"]["state"].asString());
    });
  }
  ArchiveCleanupController controller_;
  std::vector<std::string> states_;
};

TEST_F(ArchiveCleanupTest, AnUnreadableBackupSetIsAnErrorNotAnEmptySuccess) {
  EXPECT_FALSE(controller_.performCleanupForArchiveCleanup(true));
  const std::string docs = keys_->path("disk/docs");
  backUp(docs + "/a.txt");
  db_->updateCleanupTableWithFilePaths({docs + "/a.txt", docs + "/gone.txt"}, kProfile, "Online");
  setBackupSet({docs});
  EXPECT_TRUE(controller_.performCleanupForArchiveCleanup(true));
  EXPECT_TRUE(controller_.isCleanupInProgress());
  EXPECT_EQ(states_, (std::vector<std::string>{"Error", "FetchComplete"}));
  // A selection naming no item checks nothing and still answers.
  EXPECT_TRUE(controller_.performSelectiveCleanupForArchiveCleanup({"/elsewhere"}));
  EXPECT_EQ(states_.back(), "FetchComplete");
}

TEST_F(ArchiveCleanupTest, TheDeletedListMustLieInTheAccountsOwnFolder) {
  const std::string docs = keys_->path("disk/docs");
  db_->updateCleanupTableWithFilePaths({docs + "/x.txt", docs + "/y.txt"}, kProfile, "Online");
  const std::string outside = keys_->path("elsewhere.txt");
  ASSERT_TRUE(platform::fileio::atomicWrite(outside, docs + "/x.txt\n"));
  controller_.completeCleanupOperationForFilePath(outside);
  EXPECT_TRUE(platform::fileio::exists(outside));
  EXPECT_EQ(cleanupRowCountOnceSettled(1), "2");
  EXPECT_FALSE(controller_.isCleanupInProgress());

  const std::string inside = format(HVLocalizedString("UserFolder"), {home_, kUser}) + "/deleted.txt";
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(inside), 0700);
  ASSERT_TRUE(platform::fileio::atomicWrite(inside, docs + "/x.txt\n"));
  controller_.completeCleanupOperationForFilePath(inside);
  EXPECT_FALSE(platform::fileio::exists(inside));
  EXPECT_EQ(cleanupRowCountOnceSettled(1), "1");
  EXPECT_EQ(cleanupRows(), std::vector<std::string>{docs + "/y.txt"});
}

}  // namespace
