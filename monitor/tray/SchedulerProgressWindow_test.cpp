#include "monitor/tray/SchedulerProgressWindow.h"

#include <gtest/gtest.h>

#include <vector>

#include "monitor/ui/CustomControls.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"

using platform::Value;

namespace {

class ProgressWindowTest : public ::testing::Test {
 protected:
  ProgressWindowTest()
      : window(SchedulerProgressWindow::Context{
            [this](int action) { requests.push_back(action); },
            [this] { events.push_back("stop"); },
            [this] { events.push_back("launch"); },
            [this] { ++visibilityChanges; },
        }) {}

  // What a running online backup shows (the progress handling's part).
  void fillRunning() {
    window.scheduleBackupRunning = true;
    window.progressStarted = true;
    window.setWindowTitle("alice : Scheduled online backup progress");
    window.scProceesStatus->setText("Schedule Backup progress");
    window.scFilePath->setText("Uploading /home/alice/Documents/report.odt  (1.2 MB)");
    window.scLevelIndicator->show();
    window.scLevelIndicator->setValue(42);
    window.scProgressIndicator1->hide();
    window.scPercentageText->setText("42 %");
    window.scSpeedText->setText("1.5 MB/s");
    window.scPauseButton->show();
    window.showDedupLayout(true);
    window.scElapsedTime_Dedup->setText("Elapsed Time: 00:03:10");
    window.scElapsedTime_Dedup->show();
    window.scEstimatedTime_Dedup->setText("Estimated Time: 00:04:00");
    window.scRemaingFiles_Dedup->setText("Remaining Files: 120");
    window.scCompletedFiles_Dedup->setText("Completed Files: 80");
    window.show();
  }

  std::vector<int> requests;
  std::vector<std::string> events;
  int visibilityChanges = 0;
  SchedulerProgressWindow window;
};

TEST_F(ProgressWindowTest, ResetWithNoJobRunningClearsTheTextsAndHidesThePauseButton) {
  fillRunning();
  window.scheduleBackupRunning = false;
  window.progressStarted = false;
  window.reSetSchedulerProgressWindow();
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.scProceesStatus->text(), "Preparing file list...");
  EXPECT_EQ(window.scElapsedTime->text(), "Elapsed Time: 00:00:00");
  EXPECT_TRUE(window.scFilePath->text().isEmpty());
  EXPECT_TRUE(window.scSpeedText->text().isEmpty());
  EXPECT_TRUE(window.scPercentageText->text().isEmpty());
  EXPECT_TRUE(window.scPauseButton->isHidden());
  EXPECT_TRUE(window.scLevelIndicator->isHidden());
  EXPECT_EQ(window.scLevelIndicator->value(), 0);
  EXPECT_FALSE(window.scStopButton->isHidden());
  EXPECT_TRUE(window.scRemaingFiles_Dedup->text().isEmpty());
  EXPECT_TRUE(window.scElapsedTime_Dedup->isHidden());
  window.show();
  monitortest::saveScreenshot(window, "schedule-progress-reset");
}

TEST_F(ProgressWindowTest, ResetWhileAJobRunsKeepsItsTextsAndResetsOnlyTheDedupAndDriveFields) {
  fillRunning();
  monitortest::saveScreenshot(window, "schedule-progress-running");
  window.reSetSchedulerProgressWindow();
  EXPECT_EQ(window.scProceesStatus->text(), "Schedule Backup progress");
  EXPECT_EQ(window.scFilePath->text(), "Uploading /home/alice/Documents/report.odt  (1.2 MB)");
  EXPECT_EQ(window.scLevelIndicator->value(), 42);
  EXPECT_FALSE(window.scPauseButton->isHidden());
  EXPECT_TRUE(window.scCompletedFiles_Dedup->text().isEmpty());
  EXPECT_EQ(window.scElapsedTime_Dedup->text(), "Elapsed Time: 00:00:00");
  EXPECT_EQ(window.scElapsedTime_NetworkDrive->text(), "Elapsed Time: 00:00:00");
}

TEST_F(ProgressWindowTest, PauseAndResumeSendTheirRequestsAndTheButtonTurnsOnlyWithTheDaemonsAnswer) {
  fillRunning();
  window.scPauseButton->click();
  EXPECT_EQ(requests, std::vector<int>{1});
  EXPECT_EQ(window.scPauseButton->text(), "Pause") << "no answer yet: the operation still runs";
  EXPECT_FALSE(window.isSchedulePaused);

  // The daemon's paused answer turns the button and gives it its next action.
  window.pauseToResume();
  window.setPauseButtonTag(0);
  EXPECT_EQ(window.scPauseButton->text(), "Resume");
  EXPECT_TRUE(window.isSchedulePaused);
  monitortest::saveScreenshot(window, "schedule-progress-paused");

  window.scPauseButton->click();
  EXPECT_EQ(requests, (std::vector<int>{1, 2}));
  EXPECT_EQ(window.scPauseButton->text(), "Resume");
  window.resumeToPause();
  EXPECT_EQ(window.scPauseButton->text(), "Pause");
  EXPECT_FALSE(window.isSchedulePaused);
}

TEST_F(ProgressWindowTest, StopHandsTheJobToTheStopRequest) {
  fillRunning();
  EXPECT_GE(visibilityChanges, 1) << "showing the window tells the scheduler submenu";
  window.scStopButton->click();
  EXPECT_EQ(events, std::vector<std::string>{"stop"});
  EXPECT_TRUE(requests.empty());
}

TEST_F(ProgressWindowTest, ShowProgressBringsUpTheWindowForTheAccountsScheduledJobAndTheApplicationForAnInteractiveOne) {
  const auto job = [](const char* profile, int start) {
    return Value::array({Value::dictionary({{"profileName", profile}, {"operationStartType", start}})});
  };
  struct Case {
    const char* name;
    Value jobs;
    bool visible;
    std::vector<std::string> events;
  } cases[] = {
      {"scheduled of the account", Value::dictionary({{"alice", job("tester", 1)}}), true, {}},
      {"interactive of the account", Value::dictionary({{"alice", job("tester", 0)}}), false, {"launch"}},
      // Runs this monitor is never told about: its window would stand at its first state.
      {"scheduled of another service account", Value::dictionary({{"bob", job("tester", 1)}}), false, {}},
      {"scheduled of another desktop account on the same service account", Value::dictionary({{"alice", job("other", 1)}}), false, {}},
      {"interactive of another account", Value::dictionary({{"bob", job("tester", 0)}}), false, {}},
      {"older form of the account", Value::dictionary({{"alice", Value::dictionary({{"IntBackup", "tester"}})}}), false, {"launch"}},
      {"older form of another desktop account", Value::dictionary({{"alice", Value::dictionary({{"IntBackup", "other"}})}}), false, {}},
      {"no jobs", Value::dictionary(), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.hide();
    events.clear();
    window.showOngoingProgress(c.jobs, "alice", "tester", true);
    EXPECT_EQ(window.isVisible(), c.visible);
    EXPECT_EQ(events, c.events);
    EXPECT_FALSE(window.scProgressStatusView_Dedup->isHidden());
    EXPECT_TRUE(window.scElapsedTime->isHidden());
  }
  window.showOngoingProgress(Value::dictionary(), "alice", "tester", false);
  EXPECT_TRUE(window.scProgressStatusView_Dedup->isHidden());
  EXPECT_FALSE(window.scElapsedTime->isHidden());
}

TEST_F(ProgressWindowTest, TheThrottleInForceComesFromTheDaemonPreferencesAndTheIdleState) {
  monitortest::MonitorFiles files;
  const std::string prefs = files.path("DeamonPreferencePath");
  const std::string idle = files.path("SystemIdleStateFilePath");
  struct Case {
    const char* name;
    Value preferences;
    bool idle;
    const char* key;
    const char* value;
  } cases[] = {
      {"no file", Value(), false, "BandwidthThrottleKey", "100"},
      {"throttle off", Value::dictionary({{"EnableBandwidthThrottleKey", false}, {"BandwidthThrottleKey", 60}}), true,
       "BandwidthThrottleKey", "60"},
      {"idle", Value::dictionary({{"EnableBandwidthThrottleKey", true}, {"BandwidthThrottleForIdleKey", 90}}), true,
       "BandwidthThrottleForIdleKey", "90"},
      {"busy", Value::dictionary({{"EnableBandwidthThrottleKey", true}, {"BandwidthThrottleAutoPauseKey", 25}}), false,
       "BandwidthThrottleAutoPauseKey", "25"},
      {"busy without a value", Value::dictionary({{"EnableBandwidthThrottleKey", true}}), false, "BandwidthThrottleAutoPauseKey", "100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fileio::removeFile(prefs);
    if (!c.preferences.isNull()) {
      files.write(prefs, "");
      platform::plist::writeFile(prefs, c.preferences);
    }
    platform::fileio::removeFile(idle);
    if (c.idle) files.write(idle, "");
    EXPECT_EQ(SchedulerProgressWindow::getCurrentBandwidthThrottleValeKey(), c.key);
    EXPECT_EQ(SchedulerProgressWindow::getBandwidthThrottleVale(), c.value);
  }
}

TEST_F(ProgressWindowTest, TheDarkLookIsSavedForReview) {
  fillRunning();
  window.show();
  // Each look's row: the face and pressed face are swatches of the button's size drawn on it, the
  // border and title come from its style.
  const auto faces = [&](const QColor& face, const QColor& pressed, const char* border, const char* title) {
    for (QPushButton* b : {window.scPauseButton, window.scStopButton}) {
      SCOPED_TRACE(b->text().toStdString());
      const QImage up = customcontrols::buttonFace(*b, false), down = customcontrols::buttonFace(*b, true);
      ASSERT_FALSE(up.isNull());
      ASSERT_FALSE(down.isNull());
      EXPECT_EQ(up.size(), b->size().expandedTo(b->minimumSize()));
      EXPECT_EQ(up.pixelColor(up.width() / 2, 2), face);
      EXPECT_EQ(down.pixelColor(down.width() / 2, 2), pressed);
      EXPECT_EQ(b->grab().toImage().pixelColor(4, b->height() / 2), face);
      b->setDown(true);
      EXPECT_EQ(b->grab().toImage().pixelColor(4, b->height() / 2), pressed);
      b->setDown(false);
      EXPECT_NE(b->styleSheet().indexOf(QStringLiteral("border: 1px solid %1").arg(border)), -1);
      EXPECT_NE(b->styleSheet().indexOf(QStringLiteral("color: %1;").arg(title)), -1);
    }
  };
  window.setDarkLook(true);
  EXPECT_TRUE(window.isDarkLook());
  faces(QColor(84, 84, 84), QColor(101, 101, 101), "rgb(84, 84, 84)", "rgb(255, 255, 255)");
  window.setDarkLook(false);
  faces(QColor(234, 240, 244), QColor(169, 214, 244), "rgb(0, 113, 188)", "rgb(0, 113, 188)");
  // The pause button keeps its faces through Resume and back.
  window.pauseToResume();
  EXPECT_EQ(customcontrols::buttonFace(*window.scPauseButton, true).pixelColor(4, 4), QColor(169, 214, 244));
  window.resumeToPause();
  window.setDarkLook(true);
  monitortest::saveScreenshot(window, "schedule-progress-dark");
}

}  // namespace
