// The advanced pane on the profile's exclusion settings file and the user's Time Machine set file.
// Offscreen; the candidate folders are real folders of this test.
#include "monitor/preferences/AdvancedPane.h"

#include <gtest/gtest.h>

#include <QLabel>

#include <filesystem>

#include "testing/monitor/MonitorTestSupport.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;

namespace {

// Gives every test its own store and set paths plus two real backup folders. The pane never looks
// at real mounts here: it is offered whatever mounted_ holds, so a test plugs or unplugs a drive
// by editing mounted_ and calling mountTableChanged.
class AdvancedPaneTest : public ::testing::Test {
 protected:
  AdvancedPaneTest() {
    store_ = platform::text::format(files_.table().value("ApplicationUserDefault"), {files_.home()});
    set_ = files_.path("TimeMachineReferenceFilePath", {"svc"});
    for (const char* v : {"Alpha", "Beta"}) {
      const std::string f = files_.table().mediaRoot() + "/" + v + "/Backups.backupdb";
      std::filesystem::create_directories(f);
      mounted_.push_back(f);
    }
  }
  // The callbacks are set before loadPrefrences so that the first load already lists the test's
  // folders. The lambda reads mounted_ at each call, so later edits of it reach an open pane.
  std::unique_ptr<AdvanceViewController> open(bool qarn, const std::string& plan = "Business") {
    auto pane = std::make_unique<AdvanceViewController>(store_, set_, "svc", qarn, plan);
    pane->timeMachineFolders = [this] { return mounted_; };
    pane->post = [this](const std::string& o, const std::string& p) { posts_.push_back(o + " " + p); };
    pane->loadPrefrences();
    return pane;
  }
  Value user() const { return platform::plist::readFile(store_).value_or(Value())["svc"]; }
  // Reads the file anew at each call, so it shows what was saved and not what the pane holds. The
  // parsed value has a name because it must outlive the loop over its array.
  std::vector<std::string> savedSet() const {
    std::vector<std::string> out;
    const Value saved = platform::plist::readFile(set_).value_or(Value());
    for (const Value& v : saved.asArray()) out.push_back(v.asString());
    return out;
  }

  monitortest::MonitorFiles files_;
  std::string store_, set_;
  std::vector<std::string> mounted_, posts_;
};

// Opening alone must write the repair: 0 days becomes 30 and 0 percent becomes 5. "Default
// Exclusion" belongs to the exclusion pane, which shares this file and user entry, so it must
// survive.
TEST_F(AdvancedPaneTest, AQarnAccountsZerosAreRepairedAndOtherKeysOfTheUserStay) {
  std::filesystem::create_directories(platform::text::deletingLastPathComponent(store_));
  ASSERT_TRUE(platform::plist::writeFile(
      store_, Value::dictionary({{"svc", Value::dictionary({{"mNumberOfDays", 0}, {"mPercentageOfFiles", 0},
                                                            {"AutomaticSync", true}, {"Default Exclusion", Value::dictionary({{"/usr", 1}})}})}})));
  auto pane = open(true);
  EXPECT_TRUE(pane->automaticSyncButtonForQarn->isChecked());
  EXPECT_EQ(user()["mNumberOfDays"].toInt(), 30);
  EXPECT_EQ(user()["mPercentageOfFiles"].toInt(), 5);
  EXPECT_TRUE(user()["Default Exclusion"]["/usr"].toBool());
  pane->numberOfDaysField->setValue(12);
  // The box was loaded checked, so one click stores false; the 12 days set above must be in the
  // file by then too.
  pane->automaticSyncButtonForQarn->click();
  EXPECT_EQ(user()["mNumberOfDays"].toInt(), 12);
  EXPECT_FALSE(user()["AutomaticSync"].asBool(true));
  pane->show();
  monitortest::saveScreenshot(*pane, "advanced-pane-qarn");
}

TEST_F(AdvancedPaneTest, OnlyTheAccountsOwnSettingsShowAndEachLabelGoesWithItsField) {
  for (bool qarn : {true, false}) {
    SCOPED_TRACE(qarn);
    auto pane = open(qarn);
    // isVisible is true only when the pane itself is on screen, so it has to be shown before the
    // checks.
    pane->show();
    monitortest::drainEvents();
    for (const char* text : {"After days", "Unless more than (%) of files"}) {
      bool shown = false;
      // The labels are not members of the pane, so they are found by their text.
      for (QLabel* l : pane->findChildren<QLabel*>())
        if (l->text() == text && l->isVisible()) shown = true;
      EXPECT_EQ(shown, qarn) << text;
    }
    EXPECT_EQ(pane->numberOfDaysField->isVisible(), qarn);
    EXPECT_EQ(pane->automaticSyncButton->isVisible(), !qarn);
  }
}

TEST_F(AdvancedPaneTest, TheTimeMachineSetKeepsTheChoiceOfAnUnmountedVolume) {
  auto pane = open(false);
  ASSERT_EQ(pane->rows().size(), 2u);
  EXPECT_EQ(pane->rowTitle(0), "Time Machine backup");
  EXPECT_EQ(pane->rowTitle(1), "Time Machine backup - Beta");
  // isVisibleTo asks whether the label would show if the pane did, which works though this pane is
  // never shown.
  EXPECT_FALSE(pane->mDefaultLabel->isVisibleTo(pane.get()));

  // Column 1 holds the check box. Changing it must post and save at once, with no further step.
  pane->mTableView->item(0, 1)->setCheckState(Qt::Checked);
  pane->mTableView->item(1, 1)->setCheckState(Qt::Checked);
  EXPECT_EQ(posts_, (std::vector<std::string>{"add " + mounted_[0], "add " + mounted_[1]}));
  EXPECT_EQ(savedSet(), mounted_);

  // "Beta" is unplugged: its choice is not listed but survives a save of another row.
  const std::string beta = mounted_[1];
  // The folder goes first, because mountTableChanged reads the offered folders again.
  mounted_.pop_back();
  pane->mountTableChanged();
  ASSERT_EQ(pane->rows().size(), 1u);
  pane->mTableView->item(0, 1)->setCheckState(Qt::Unchecked);
  EXPECT_EQ(posts_.back(), "Remove " + mounted_[0]);
  EXPECT_EQ(savedSet(), std::vector<std::string>{beta});
  mounted_.push_back(beta);
  pane->mountTableChanged();
  // Both rows are back: Alpha stays unchecked, and Beta gets its check from the choice kept while
  // it was away.
  EXPECT_FALSE(pane->rows()[0].checkState);
  EXPECT_TRUE(pane->rows()[1].checkState);
  monitortest::saveScreenshot(*pane, "advanced-pane-time-machine");

  // Nothing of Time Machine mounted: the pane shows nothing of it, neither an empty list nor a
  // message; a drive mounted later brings the list back.
  mounted_.clear();
  for (const char* plan : {"Business", "Unlimited"}) {
    auto empty = open(false, plan);
    EXPECT_FALSE(empty->mTableView->isVisibleTo(empty.get()));
    EXPECT_FALSE(empty->mDefaultLabel->isVisibleTo(empty.get()));
    // Each pass begins with no folder, mounts Beta under the open pane, then clears the list for
    // the next plan.
    mounted_.push_back(beta);
    empty->mountTableChanged();
    EXPECT_TRUE(empty->mTableView->isVisibleTo(empty.get()));
    mounted_.clear();
  }
}

}  // namespace
