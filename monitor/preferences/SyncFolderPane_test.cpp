// The sync-folder pane on its settings files. Offscreen.
#include "monitor/preferences/SyncFolderPane.h"

#include <gtest/gtest.h>

#include "testing/monitor/MonitorTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"

using platform::Value;

namespace {

class SyncFolderPaneTest : public ::testing::Test {
 protected:
  SyncFolderPaneTest() {
    refs_ = files_.path("SyncFolderReferenceInfoPath");
    states_ = files_.path("SyncStateFilePath");
    logged_ = files_.path("LoggedSyncDetailsUserPath");
  }
  std::unique_ptr<SyncViewController> open(const std::string& user) {
    auto pane = std::make_unique<SyncViewController>(files_.home());
    pane->setUserName(user);
    pane->loadSyncPreference();
    return pane;
  }
  Value read(const std::string& path) const { return platform::plist::readFile(path).value_or(Value()); }

  monitortest::MonitorFiles files_;
  std::string refs_, states_, logged_;
};

TEST_F(SyncFolderPaneTest, ChoosingAFolderUpdatesOnlyTheUsersEntryAndTheDetailsContainerPath) {
  files_.write(refs_, *platform::plist::serialize(Value::dictionary({{"bob", "/elsewhere"}})));
  auto pane = open("svc");
  EXPECT_EQ(pane->sycnHomePathField->text().toStdString(), files_.home() + "/NuberoSync");
  EXPECT_FALSE(pane->enableDisableSyncButton->isChecked());

  files_.write(pane->syncDetailsPath(), *platform::plist::serialize(Value::dictionary({{"Other", "kept"}})));
  const std::string folder = files_.home() + "/Sync Here & <there>";
  pane->openPanelDidEnd(folder);
  const Value refs = read(refs_);
  EXPECT_EQ(refs["svc"].asString(), folder);
  EXPECT_EQ(refs["bob"].asString(), "/elsewhere");
  for (const std::string& details : {pane->syncDetailsPath(), logged_}) {
    EXPECT_EQ(read(details)["Sync container path"].asString(), folder) << details;
    EXPECT_EQ(read(details)["Other"].asString(), "kept") << details;
  }
  pane->openPanelDidEnd("");  // cancelled
  EXPECT_EQ(read(refs_)["svc"].asString(), folder);
  EXPECT_EQ(open("svc")->sycnHomePathField->text().toStdString(), folder);
  pane->show();
  monitortest::saveScreenshot(*pane, "sync-folder-pane");
}

TEST_F(SyncFolderPaneTest, TheSwitchDeletesAndCopiesBackTheSyncFileAndStoresTheState) {
  auto pane = open("svc");
  files_.write(pane->syncDetailsPath(), *platform::plist::serialize(Value::dictionary({{"Sync container path", "/x"}})));
  const std::string copy = pane->syncPlistPath();
  pane->enableDisableSyncButton->click();
  ASSERT_TRUE(platform::fileio::exists(copy));
  EXPECT_EQ(files_.read(copy), files_.read(pane->syncDetailsPath()));
  EXPECT_TRUE(read(states_)["svc"].toBool());
  pane->enableDisableSyncButton->click();
  EXPECT_FALSE(platform::fileio::exists(copy));
  EXPECT_FALSE(read(states_)["svc"].asBool(true));
  EXPECT_FALSE(open("svc")->enableDisableSyncButton->isChecked());
}

}  // namespace
