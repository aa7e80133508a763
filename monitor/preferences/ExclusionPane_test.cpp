// The exclusion pane on the profile's exclusion settings file, the file the daemon's rules read.
// Offscreen.
#include "monitor/preferences/ExclusionPane.h"

#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

#include "foundation/text/HVLocalizedString.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;

namespace {

class ExclusionPaneTest : public ::testing::Test {
 protected:
  ExclusionPaneTest() { store_ = platform::text::format(files_.table().value("ApplicationUserDefault"), {files_.home()}); }

  std::unique_ptr<ExcludeViewController> open(const std::string& user = "svc") {
    auto pane = std::make_unique<ExcludeViewController>(store_, user);
    pane->post = [this](const std::string& object, const Value& info) { posts_.push_back({object, info}); };
    pane->loadExcludeSet();
    return pane;
  }
  Value user() const { return platform::plist::readFile(store_).value_or(Value())["svc"]; }
  static std::vector<std::string> names(const std::vector<SourceListNode>& rows) {
    std::vector<std::string> out;
    for (const SourceListNode& n : rows) out.push_back(n.name);
    return out;
  }
  static int rowOf(const std::vector<SourceListNode>& rows, const std::string& name) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].name == name) return static_cast<int>(i);
    return -1;
  }
  void pressDelete(QTableWidget* table, int row) {
    table->selectRow(row);
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QCoreApplication::sendEvent(table, &key);
  }

  monitortest::MonitorFiles files_;
  std::string store_;
  std::vector<std::pair<std::string, Value>> posts_;
};

TEST_F(ExclusionPaneTest, AFirstLoadStoresTheDefaultsInTheDaemonsLayoutAndAStoredListGetsSystemBack) {
  auto pane = open();
  const auto& rows = pane->fullPathRows();
  EXPECT_NE(rowOf(rows, "/System"), -1);
  EXPECT_EQ(rowOf(rows, "/home"), -1);  // the users' homes
  for (const SourceListNode& n : rows) EXPECT_EQ(n.state, 1) << n.name;
  // Folders first: "/bin" exists here, "/mach_kernel" does not (so it counts as a file).
  EXPECT_LT(rowOf(rows, "/bin"), rowOf(rows, "/mach_kernel"));
  const std::string app = HVLocalizedString("ApplicationName");
  EXPECT_EQ(names(pane->partialRows()),
            (std::vector<std::string>{app + "forMac", app + "-Sync", app + "Local", app + " Downloads"}));
  Value u = user();
  EXPECT_EQ(u["Default Exclusion"].size(), rows.size());
  EXPECT_TRUE(u["Default Exclusion"]["/usr"].toBool());
  EXPECT_TRUE(u["Partial File Exclusion"][app + "Local"].toBool());
  EXPECT_TRUE(platform::plist::readFile(store_).value_or(Value())["enableExcludeHiddenFilesKey"].toBool());
  pane->show();
  monitortest::saveScreenshot(*pane, "exclusion-pane-defaults");

  // A stored list without "/System" gets it back, checked; other keys of the user's entry stay.
  u.set("Default Exclusion", Value::dictionary({{"/usr", 0}}));
  u.set("AutomaticSync", true);
  Value all = platform::plist::readFile(store_).value_or(Value());
  all.set("svc", u);
  ASSERT_TRUE(platform::plist::writeFile(store_, all));
  auto again = open();
  // "/usr" is a folder here, "/System" is not.
  EXPECT_EQ(names(again->fullPathRows()), (std::vector<std::string>{"/usr", "/System"}));
  EXPECT_EQ(again->fullPathRows()[0].state, 0);
  EXPECT_TRUE(user()["Default Exclusion"]["/System"].toBool());
  EXPECT_TRUE(user()["AutomaticSync"].toBool());

  // No service user: nothing is written.
  platform::fileio::removeFile(store_);
  open("");
  EXPECT_FALSE(platform::fileio::exists(store_));
}

// Names are bytes: "*" and "?" are plain letters and case counts; a listed path is re-checked.
TEST_F(ExclusionPaneTest, AnAddedPathChecksOnlyTheRowOfExactlyThatName) {
  auto pane = open();
  const std::string dir = files_.home() + "/docs";
  pane->openPanelDidEnd({dir + "/abc", dir + "/Abc"});
  pane->toggleCheckBoxState(false, rowOf(pane->fullPathRows(), dir + "/abc"));
  ASSERT_EQ(pane->fullPathRows()[static_cast<std::size_t>(rowOf(pane->fullPathRows(), dir + "/abc"))].state, 0);

  struct Case {
    std::string added;
    bool newRow;
  };
  for (const Case& c : std::vector<Case>{{dir + "/a*", true}, {dir + "/a?c", true}, {dir + "/ABC", true}, {dir + "/abc", false}}) {
    SCOPED_TRACE(c.added);
    const std::size_t before = pane->fullPathRows().size();
    pane->openPanelDidEnd({c.added});
    EXPECT_EQ(pane->fullPathRows().size(), before + (c.newRow ? 1 : 0));
    EXPECT_EQ(pane->fullPathRows()[static_cast<std::size_t>(rowOf(pane->fullPathRows(), c.added))].state, 1);
  }
  const Value users = user()["User specified Exclusion"];
  EXPECT_EQ(users.size(), 5u);
  EXPECT_TRUE(users[dir + "/abc"].toBool());
  EXPECT_TRUE(users[dir + "/Abc"].toBool());
}

TEST_F(ExclusionPaneTest, TheDeleteKeyLikeTheButtonsLeavesDefaultRowsAndRemovesTheUsersOwn) {
  auto pane = open();
  const std::string mine = files_.home() + "/big.iso";
  pane->openPanelDidEnd({mine});
  posts_.clear();

  pane->mExcludeFilesTableView->selectRow(rowOf(pane->fullPathRows(), "/usr"));
  EXPECT_FALSE(pane->removeFromExclusionListButton->isEnabled());
  pressDelete(pane->mExcludeFilesTableView, rowOf(pane->fullPathRows(), "/usr"));
  EXPECT_NE(rowOf(pane->fullPathRows(), "/usr"), -1);
  pressDelete(pane->mPartialExcludeListTableView, 0);
  EXPECT_EQ(pane->partialRows().size(), 4u);
  EXPECT_TRUE(posts_.empty());

  pane->mExcludeFilesTableView->selectRow(rowOf(pane->fullPathRows(), mine));
  EXPECT_TRUE(pane->removeFromExclusionListButton->isEnabled());
  pressDelete(pane->mExcludeFilesTableView, rowOf(pane->fullPathRows(), mine));
  EXPECT_EQ(rowOf(pane->fullPathRows(), mine), -1);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].first, "Remove");
  EXPECT_EQ(posts_[0].second["Remove"].asString(), mine);
  EXPECT_FALSE(user()["User specified Exclusion"].contains(mine));
}

TEST_F(ExclusionPaneTest, ClicksAnnounceEachChangeOnceAndPartialNamesGoOutAsPatterns) {
  auto pane = open();
  const std::string mine = files_.home() + "/notes.txt";
  pane->openPanelDidEnd({mine});
  posts_.clear();
  const int row = rowOf(pane->fullPathRows(), mine);
  // A click on the check box is one change.
  QTableWidgetItem* check = pane->mExcludeFilesTableView->item(row, 0);
  check->setCheckState(Qt::Unchecked);
  ASSERT_EQ(posts_.size(), 1u);
  EXPECT_EQ(posts_[0].first, "Remove");
  EXPECT_EQ(pane->fullPathRows()[static_cast<std::size_t>(row)].state, 0);
  EXPECT_EQ(user()["User specified Exclusion"][mine].toInt(), 0);
  pane->mExcludeFilesTableView->item(row, 0)->setCheckState(Qt::Checked);
  ASSERT_EQ(posts_.size(), 2u);
  EXPECT_EQ(posts_[1].first, "add");
  EXPECT_EQ(posts_[1].second["add"].at(0).asString(), mine);

  posts_.clear();
  pane->addPartialPathToExclusionList();
  EXPECT_FALSE(pane->addToPartialExclusionListButton->isEnabled());
  const int last = static_cast<int>(pane->partialRows().size()) - 1;
  pane->mPartialExcludeListTableView->item(last, 1)->setText("a_b?");
  EXPECT_TRUE(pane->addToPartialExclusionListButton->isEnabled());
  pane->renamePartial(last, "   ");  // blank keeps the name
  ASSERT_FALSE(posts_.empty());
  const Value patterns = posts_.back().second["PartialExcludeSet"];
  ASSERT_EQ(patterns.size(), 5u);
  EXPECT_EQ(patterns.at(4).asString(), "*a\\_b**");
  EXPECT_EQ(user()["Partial File Exclusion"]["a_b?"].toInt(), 1);
  monitortest::saveScreenshot(*pane, "exclusion-pane-partial");

  // An announcement from within this program adds and removes without posting back.
  posts_.clear();
  pane->addRemoveFileToExclude(Value::dictionary({{"add", files_.home() + "/x"}}));
  EXPECT_NE(rowOf(pane->fullPathRows(), files_.home() + "/x"), -1);
  pane->addRemoveFileToExclude(Value::dictionary({{"remove", files_.home() + "/x"}}));
  EXPECT_EQ(rowOf(pane->fullPathRows(), files_.home() + "/x"), -1);
  EXPECT_TRUE(posts_.empty());
}

}  // namespace
