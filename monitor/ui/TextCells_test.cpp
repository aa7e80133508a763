// The text fields and buttons with their own look, and the file-list orders, offscreen.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QEnterEvent>
#include <QTest>

#include <filesystem>
#include <fstream>

#include "monitor/ui/FileListSorting.h"
#include "monitor/ui/TextCells.h"
#include "platform/Value.h"

using platform::Value;

namespace {

TEST(TextCells, TitlesSitWhereEachFieldPutsThem) {
  // The button's title mirrored in its bounds and raised 2; the centred field 5 above the middle;
  // the slate field half a point above the middle.
  EXPECT_EQ(NBCenterButtonCellText::titleRect({0, 0, 80, 30}, {4, 4, 72, 16}), QRectF(4, 8, 72, 16));
  EXPECT_EQ(NBCenterButtonCellText::titleRect({0, 0, 80, 30}, {4, 7.5, 72, 16}), QRectF(4, 5, 72, 16));
  EXPECT_EQ(NBCenteredTextFieldCell::titleRect({0, 0, 100, 40}, 16), QRectF(0, 7, 100, 16));
  EXPECT_EQ(NBCenteredTextFieldCell::titleRect({0, 0, 100, 41}, 16), QRectF(0, 8, 100, 16));
  EXPECT_EQ(MyTextFieldCell::titleRect({0, 10, 100, 40}, 16), QRectF(0, 21.5, 100, 16));

  MyTextFieldCell field("Documents");
  field.resize(120, 24);
  field.grab();
  EXPECT_EQ(field.palette().color(field.foregroundRole()), MyTextFieldCell::textColour()) << "slate once drawn";
  EtchedText etched("Backup");
  EXPECT_EQ(etched.shadowColor(), QColor::fromRgbF(1, 1, 1, 0.3f));
  etched.setShadowColor(Qt::black);
  EXPECT_EQ(etched.shadowColor(), QColor(Qt::black));
}

TEST(TextCells, ADisabledCentredButtonKeepsItsTitleColourInTheLightLookOnly) {
  NBCenterButtonCellText button("Stop");
  const QPalette platform = QPushButton().palette();
  button.applyLook(false);
  EXPECT_EQ(button.palette().color(QPalette::Disabled, QPalette::ButtonText), platform.color(QPalette::Active, QPalette::ButtonText));
  button.applyLook(true);
  EXPECT_EQ(button.palette().color(QPalette::Disabled, QPalette::ButtonText), platform.color(QPalette::Disabled, QPalette::ButtonText));
}

TEST(TextCells, TheBezelButtonKnowsTheMouseIsInOnlyWhilePressed) {
  KButtonCell button("Open");
  button.resize(80, 24);
  button.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
  for (Qt::MouseButton b : {Qt::LeftButton, Qt::RightButton}) {
    QTest::mousePress(&button, b, {}, QPoint(40, 12));
    EXPECT_TRUE(button.mouseIn());
    QTest::mouseRelease(&button, b, {}, QPoint(40, 12));
    EXPECT_FALSE(button.mouseIn());
  }
}

TEST(TextCells, TheHoverButtonShowsTheHandExceptWhileTag567IsDisabledAndSwapsImagesForTag99999) {
  const struct {
    int tag;
    bool enabled, hand;
  } cases[] = {{567, false, false}, {567, true, true}, {0, false, true}, {0, true, true}};
  for (const auto& c : cases) {
    NSButtonHover button;
    button.setTag(c.tag);
    button.setEnabled(c.enabled);
    EXPECT_EQ(button.testAttribute(Qt::WA_SetCursor) && button.cursor().shape() == Qt::PointingHandCursor, c.hand)
        << c.tag << " enabled " << c.enabled;
  }
  NSButtonHover swap;
  swap.setTag(NSButtonHover::kImageSwapTag);
  EXPECT_EQ(swap.hoverImageName(), "nbe_btn_small1.png");
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(&swap, &enter);
  EXPECT_EQ(swap.hoverImageName(), "nbe_btn_small2.png");
  EXPECT_FALSE(swap.icon().isNull());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(&swap, &leave);
  EXPECT_EQ(swap.hoverImageName(), "nbe_btn_small1.png");
}

TEST(FileListSorting, FoldersComeFirstThenPathsWithoutRegardToCase) {
  auto item = [](const char* path) { return Value::dictionary({{"filePath", path}}); };
  const auto folders = [](const std::string& p) { return p == "/r/Zeta" || p == "/r/alpha" || p == "Zeta"; };
  const struct {
    const char *a, *b;
    int order;
  } remote[] = {{"Zeta", "beta.txt", -1}, {"beta.txt", "Zeta", 1}, {"alpha", "Zeta", -1}, {"Beta.txt", "beta.txt", 0}, {"a.txt", "B.txt", -1}};
  for (const auto& c : remote) EXPECT_EQ(customcontrols::sortRemoteFilesAndFolder(item(c.a), item(c.b), "/r", folders), c.order) << c.a << " " << c.b;
  // Without a root the path starts at "/", which this listing has no folders under.
  EXPECT_EQ(customcontrols::sortRemoteFilesAndFolder(item("Zeta"), item("beta.txt"), std::nullopt, folders), 1);
  EXPECT_EQ(customcontrols::sortSearchedFiles(item("Zeta"), item("beta.txt"), folders), -1);

  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("sorting-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "zeta");
  std::ofstream(root / "Alpha.txt") << "x";
  std::filesystem::create_symlink(root / "zeta", root / "link");
  EXPECT_EQ(customcontrols::sortLocalFilesAndFolder("zeta", "Alpha.txt", root.string()), -1);
  EXPECT_EQ(customcontrols::sortLocalFilesAndFolder("Alpha.txt", "zeta", root.string()), 1);
  EXPECT_EQ(customcontrols::sortLocalFilesAndFolder("link", "zeta", root.string()), 1) << "a link is not followed to its folder";
  EXPECT_EQ(customcontrols::sortFiles("B", "a", root.string()), -1) << "plain order puts capitals first";
  EXPECT_EQ(customcontrols::sortSnapshotObjects(item("a"), item("a")), 0);
  struct Job {
    platform::Date scheduleTime;
  };
  EXPECT_EQ(customcontrols::scheduleSorting(Job{{100}}, Job{{200}}), -1);
  EXPECT_EQ(customcontrols::scheduleSorting(Job{{200}}, Job{{100}}), 1);
  EXPECT_EQ(customcontrols::scheduleSorting(Job{{100}}, Job{{100}}), 0);
  std::filesystem::remove_all(root);
}

}  // namespace
