/*
 * Drives real note windows with simulated clicks and checks what the controller asked its delegate
 * to do. The callbacks only count or record, so no file manager or browser starts. Each test sets
 * the paths, displays a message, clicks at a chosen point and then compares the records.
 */
#include "monitor/notices/PushNoteWindow.h"

#include <gtest/gtest.h>

#include <QtTest/QTest>

#include <filesystem>

#include "testing/monitor/MonitorTestSupport.h"

namespace fs = std::filesystem;

namespace {

class PushNoteTest : public ::testing::Test {
 protected:
  PushNoteTest()
      : controller(DisplayController_PushNote::Delegate{
            [this] { ++upgrades; },
            [this](const std::string& url) { opened.push_back(url); },
            [this](const std::string& url) { revealed.push_back(url); },
        }) {
    photos = files.home() + "/Photos";
    // The folder has to exist, because insideHome() refuses a path it cannot resolve.
    fs::create_directories(photos);
  }

  // Encodes the same way as reveal(), so that the strings can be compared directly.
  static std::string fileUrl(const std::string& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded).toStdString();
  }
  // The label's geometry is in window coordinates, as the click handler expects; the centre is
  // (195, 43).
  QPoint overText() const { return controller.displayWindow()->messageField->geometry().center(); }

  monitortest::MonitorFiles files;
  std::string photos;
  int upgrades = 0;
  std::vector<std::string> opened, revealed;
  // Declared last, so it is destroyed first, while the records its callbacks write to still exist.
  DisplayController_PushNote controller;
};

TEST_F(PushNoteTest, TheSameNoteTwiceKeepsOneWindowAndAQuotaNoteStaysTenMinutes) {
  controller.displayMessage("3 files synced");
  DisplayWindow_PushNote* first = controller.displayWindow();
  ASSERT_TRUE(first);
  EXPECT_EQ(controller.displayWindowTimer().interval(), 10 * 1000);
  EXPECT_TRUE(first->closeButton->isHidden());
  EXPECT_FALSE(first->appIcon->pixmap().isNull()) << "the note shows the application icon";
  monitortest::saveScreenshot(*first, "push-note-plain");
  controller.displayMessage("3 files synced");
  EXPECT_EQ(controller.displayWindow(), first);

  controller.displayMessage("You have exceeded your storage quota.");
  DisplayWindow_PushNote* quota = controller.displayWindow();
  // The addresses must differ: the first note is only marked for deletion when the second is
  // allocated.
  ASSERT_NE(quota, first);
  EXPECT_EQ(controller.displayWindowTimer().interval(), 600 * 1000);
  EXPECT_FALSE(quota->upgradeButton->isHidden());
  EXPECT_FALSE(quota->closeButton->isHidden());
  // The close glyph fits its button.
  EXPECT_GE(quota->closeButton->width(), quota->closeButton->sizeHint().height());
  monitortest::saveScreenshot(*quota, "push-note-quota");
  // The point lies left of the upgrade button, which begins at x 240.
  QTest::mouseClick(quota, Qt::LeftButton, {}, overText());
  EXPECT_TRUE(quota->isVisible());  // only its buttons act
  quota->upgradeButton->click();
  EXPECT_EQ(upgrades, 1);
  // The pointer is still valid here, since closing from the button only hides the note.
  EXPECT_FALSE(quota->isVisible());
}

TEST_F(PushNoteTest, AClickRevealsTheNotesFolderOnlyOverItsTextAndOnlyForThatNote) {
  controller.setClickableUrl(fileUrl(photos));
  controller.displayMessage("Photos synced (Click to view)");
  DisplayWindow_PushNote* note = controller.displayWindow();
  // Left of the text, which begins at x 66, so a marked note ignores the press.
  QTest::mouseClick(note, Qt::LeftButton, {}, QPoint(4, 70));
  EXPECT_TRUE(note->isVisible());
  EXPECT_TRUE(revealed.empty());
  QTest::mouseClick(note, Qt::LeftButton, {}, overText());
  EXPECT_FALSE(note->isVisible());
  // The controller passes on the resolved path, so the expected one is resolved as well.
  EXPECT_EQ(revealed, (std::vector<std::string>{fileUrl(fs::canonical(photos).string())}));

  // A later note naming no folder does not reveal the earlier one.
  revealed.clear();
  controller.displayMessage("Sync finished (Click to view)");
  QTest::mouseClick(controller.displayWindow(), Qt::LeftButton, {}, overText());
  EXPECT_TRUE(revealed.empty());

  controller.displayMessage("Sync paused");
  note = controller.displayWindow();
  // The same point that did nothing on the marked note closes a plain one.
  QTest::mouseClick(note, Qt::LeftButton, {}, QPoint(4, 70));
  EXPECT_FALSE(note->isVisible());
}

TEST_F(PushNoteTest, PathsFromTheSyncProgramOpenOrRevealOnlyInsideTheHome) {
  const std::string outside = files.table().root() + "/outside";
  fs::create_directories(outside);
  // The link's own path is inside the home but its target is not, so a comparison of the
  // unresolved path would let it through.
  fs::create_symlink(outside, files.home() + "/escape");
  // A launcher file, the kind that could run a command if it were opened.
  files.write(files.home() + "/run.desktop", "[Desktop Entry]\nExec=false\n");
  const struct {
    const char* name;
    std::string link;
    bool revealedInside;
  } links[] = {
      {"home folder", photos, true},
      {"outside", outside, false},
      {"link out of home", files.home() + "/escape", false},
      {"home itself", files.home(), false},
      {"dotdot", photos + "/../../outside", false},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(c.name);
    revealed.clear();
    controller.setClickableUrl(c.link);
    controller.displayMessage(std::string(c.name) + " (Click to view)");
    QTest::mouseClick(controller.displayWindow(), Qt::LeftButton, {}, overText());
    // A refused path is dropped silently: the note takes the click, but nothing is recorded.
    EXPECT_EQ(revealed.size(), c.revealedInside ? 1u : 0u);
  }

  // A "WorkSpace" folder opens; a file is only revealed, so it can never start a program.
  revealed.clear();
  // A folder is opened, a file inside the home is revealed instead, and a path outside gives
  // neither.
  const struct {
    std::string path;
    size_t opens, reveals;
  } workspaces[] = {{photos, 1, 0}, {files.home() + "/run.desktop", 0, 1}, {outside, 0, 0}};
  for (const auto& w : workspaces) {
    SCOPED_TRACE(w.path);
    opened.clear();
    revealed.clear();
    controller.setWorkSpacePath(w.path);
    // The click needs both the "WorkSpace" start and the marker; without the marker the note would
    // just close.
    controller.displayMessage("WorkSpace ready " + w.path + " (Click to view)");
    QTest::mouseClick(controller.displayWindow(), Qt::LeftButton, {}, overText());
    EXPECT_EQ(opened.size(), w.opens);
    EXPECT_EQ(revealed.size(), w.reveals);
  }
}

TEST(Hyperlink, TheLinkTextAndAddressAreEscaped) {
  // Text and address are escaped separately: a raw <b> would become a tag, and a raw quote would
  // cut the address short.
  const QString html = hyperlinkFromString("a <b>", "https://x.example/?u=\"a\"&b");
  EXPECT_TRUE(html.contains("href=\"https://x.example/?u=&quot;a&quot;&amp;b\""));
  EXPECT_TRUE(html.contains(">a &lt;b&gt;</a>"));
}

}  // namespace
