#include "monitor/ui/AlertPaneWindowController.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <memory>

#include "testing/monitor/MonitorTestSupport.h"
#include "platform/PropertyList.h"

using Alert = AlertPaneWindowController;

namespace {

class AlertPaneTest : public ::testing::Test {
 protected:
  monitortest::MonitorFiles files;
};

TEST_F(AlertPaneTest, EachButtonReturnsItsLayoutsResult) {
  const struct {
    const char* name;
    bool reverse;
    int button;  // 0 ok/first, 1 cancel/second, 2 other
    int result;
  } cases[] = {
      {"default", false, 0, Alert::kDefault}, {"alternate", false, 1, Alert::kAlternate},
      {"other", false, 2, Alert::kOther},     {"reverse first", true, 0, Alert::kFirst},
      {"reverse second", true, 1, Alert::kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Alert> alert(c.reverse ? Alert::reverseAlert("Yes", "No") : new Alert("OK", "Cancel", "Later"));
    QPushButton* buttons[] = {alert->mOkButton, alert->mCancelButton, alert->mOtherButton};
    QTimer::singleShot(0, buttons[c.button], &QPushButton::click);
    const int result = c.reverse ? alert->displayReverseAlertMessage("Stop the backup?", "Plomar", true)
                                 : alert->displayMessage("Stop the backup?", "Plomar", true);
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(alert->isVisible());
  }
}

TEST_F(AlertPaneTest, AModalAlertReplacedByANewerOneIsNotTakenAsAnAnswer) {
  for (bool reverse : {false, true}) {
    SCOPED_TRACE(reverse);
    std::unique_ptr<Alert> first(reverse ? Alert::reverseAlert("Delete", "Keep") : new Alert("OK", "Cancel", std::nullopt));
    std::unique_ptr<Alert> second;
    QTimer::singleShot(0, [&] {
      second = std::make_unique<Alert>("OK", std::nullopt, std::nullopt);
      second->displayMessage("Newer", "Plomar", false);
    });
    const int result = reverse ? first->displayReverseAlertMessage("Delete the log?", "Plomar", true)
                               : first->displayMessage("Delete the log?", "Plomar", true);
    EXPECT_EQ(result, Alert::kClosedByNewerAlert);
    EXPECT_FALSE(first->isVisible());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->isVisible());
  }
}

TEST_F(AlertPaneTest, LongMessagesGrowTheWindowAndMoveTheButtonsDown) {
  const struct {
    QString message;
    int lines;
  } cases[] = {{QString(70, 'x'), 1},
               {QString(71, 'x'), 2},
               {"The backup set could not be read.\n\nSelect the folders to back up again.", 3},
               {"", 1},
               // Short by characters, but wrapped by the label into two lines.
               {"Are you sure you wish to stop the scheduled job operation?", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.toStdString());
    EXPECT_EQ(Alert::calculateTotalLinesFromText(c.message), c.lines);
    Alert alert("OK", "Cancel", "Later");
    const int height = alert.height(), buttonTop = alert.mOkButton->y(), otherTop = alert.mOtherButton->y();
    alert.displayMessage(c.message.toStdString(), "Plomar", false);
    // The whole text fits the label as it wraps it, and the buttons move down as the window grows.
    const QLabel& label = *alert.mMessageString;
    const int needed = label.fontMetrics().boundingRect(QRect(0, 0, label.width(), 1 << 20), Qt::TextWordWrap, c.message).height();
    EXPECT_GE(label.height(), needed);
    EXPECT_GE(label.height(), 17 + 18 * (c.lines - 1));
    const int d = alert.height() - height;
    EXPECT_GE(d, 18 * (c.lines - 1));
    EXPECT_EQ(alert.mOkButton->y(), buttonTop + d);
    EXPECT_EQ(alert.mOtherButton->y(), otherTop + d);
    EXPECT_GT(alert.mOkButton->y(), label.geometry().bottom());
    EXPECT_LE(alert.mOkButton->geometry().bottom(), alert.height());
    if (c.lines == 3) monitortest::saveScreenshot(alert, "alert-pane-three-lines");
    if (c.message.startsWith("Are you sure")) monitortest::saveScreenshot(alert, "alert-pane-wrapped-question");
  }
}

TEST_F(AlertPaneTest, TitlesOverFiveCharactersResizeTheirButtonAndShiftTheOthersLeft) {
  Alert plain("Close", "Stop", std::nullopt);
  Alert wide("Cancel the job", "Stop", std::nullopt);
  EXPECT_EQ(plain.mOkButton->width(), 80);
  EXPECT_EQ(wide.mOkButton->geometry().right(), plain.mOkButton->geometry().right());
  const int growth = wide.mOkButton->width() - plain.mOkButton->width();
  EXPECT_GT(growth, 0);
  EXPECT_EQ(wide.mCancelButton->x(), plain.mCancelButton->x() - growth);
  EXPECT_TRUE(plain.mOtherButton->isHidden());

  Alert only("OK", std::nullopt, std::nullopt);
  EXPECT_TRUE(only.mCancelButton->isHidden());
  EXPECT_TRUE(only.mOtherButton->isHidden());
  only.displayMessage("Backup finished.", "Plomar", false);
  monitortest::saveScreenshot(only, "alert-pane-one-button");
}

TEST_F(AlertPaneTest, TheAlertIsCentredOverTheDesktopApplicationsSavedMainWindow) {
  Alert alert("OK", std::nullopt, std::nullopt);
  alert.resize(400, 150);
  EXPECT_EQ(alert.centerToMainScreen(), QPoint(0, 0));
  const std::string preferences = files.path("ApplicationPreferenceFile", {files.home()});
  files.write(preferences, "");
  platform::plist::writeFile(preferences, platform::Value::dictionary({{"NSWindow Frame MainWindow", "100 200"}}));
  EXPECT_EQ(alert.centerToMainScreen(), QPoint(0, 0));
  platform::plist::writeFile(preferences,
                             platform::Value::dictionary({{"NSWindow Frame MainWindow", "100 200 800 600 0 0 1920 1080"}}));
  EXPECT_EQ(alert.centerToMainScreen(), QPoint(300, 425));
}

}  // namespace
