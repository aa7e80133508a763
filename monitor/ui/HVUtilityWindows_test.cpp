/*
 * Checks the window helpers of HVUtility against real widgets and a real preferences file. The
 * fixture points HOME at a temporary folder and clears XDG_CONFIG_HOME, so the code under test
 * looks for its preferences where savePrefs writes them. The centring test rewrites that one file
 * step by step, while the button and palette tests look at the state left on a QPushButton and on
 * the application.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QPushButton>
#include <QWidget>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "testing/TestSupport.h"

namespace {

class WindowHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_.path();
    // The old values are copied into strings before setenv runs, because the pointer from getenv
    // may not outlive a change to the environment.
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) savedXdg_ = x;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // A variable that was set before the test gets its old value back, so later tests in the same
  // process don't look in this test's folder.
  void TearDown() override {
    if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
    if (savedXdg_) ::setenv("XDG_CONFIG_HOME", savedXdg_->c_str(), 1);
  }
  std::string prefsPath() const { return home_ + "/.config/com.corvantis.Nubero.plist"; }
  void savePrefs(const platform::Value& v) {
    // The .config folder doesn't exist in a fresh temporary folder, so it has to be made before
    // the file can be written.
    ASSERT_TRUE(platform::fileio::createDirectories(home_ + "/.config"));
    ASSERT_TRUE(platform::plist::writeFile(prefsPath(), v));
  }

  plomartest::TempDir tmp_{"hvwindows-test"};
  std::string home_;
  std::optional<std::string> savedHome_, savedXdg_;
};

TEST_F(WindowHelpers, CentreOnTheDesktopApplicationsMainWindow) {
  const HVUtility::Rect frame{5, 5, 400, 300};
  EXPECT_TRUE(HVUtility::centerFrameForWindowFrame(frame).isZero());  // no preferences file

  // The saved window has its centre at (500, 500). Only the first four numbers count; the rest of
  // the string and its trailing blank must not matter.
  savePrefs(platform::Value::dictionary({{"NSWindow Frame MainWindow", "100 200 800 600 0 0 1440 877 "}}));
  EXPECT_EQ(HVUtility::centerFrameForWindowFrame(frame), (HVUtility::Rect{300, 350, 400, 300}));

  QWidget window;
  window.resize(200, 100);
  // The window is never shown, so its frame is its plain 200 x 100 size: 500 - 100 = 400 and 500 -
  // 50 = 450.
  EXPECT_EQ(HVUtility::centerFrameForWindow(window), (HVUtility::Rect{400, 450, 200, 100}));

  // One case for each early return after the file was read: too few fields, a missing key and a
  // value that is not a string.
  for (const platform::Value& bad :
       {platform::Value::dictionary({{"NSWindow Frame MainWindow", "100 200 800"}}),
        platform::Value::dictionary({{"Other", "1 2 3 4"}}),
        platform::Value::dictionary({{"NSWindow Frame MainWindow", 42}})}) {
    savePrefs(bad);
    EXPECT_TRUE(HVUtility::centerFrameForWindowFrame(frame).isZero());
  }
  // Cut off in the middle of a key, the file can't be parsed, which must look the same as having
  // no file.
  std::ofstream(prefsPath()) << "<plist><dict><key>broken";
  EXPECT_TRUE(HVUtility::centerFrameForWindowFrame(frame).isZero());
}

TEST_F(WindowHelpers, ButtonTitleToolTipFontAndColour) {
  QPushButton button;
  const std::string title = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
  HVUtility::setButton(&button, title, QColor(10, 20, 30), "DejaVu Sans", 13, Qt::AlignLeft, 10);
  EXPECT_EQ(button.text().toStdString(), "abcdefghij...");
  EXPECT_EQ(button.toolTip().toStdString(), title);
  // QFont::family() returns the family that was asked for, so this holds even where that font is
  // not installed.
  EXPECT_EQ(button.font().family().toStdString(), "DejaVu Sans");
  EXPECT_DOUBLE_EQ(button.font().pointSizeF(), 13);
  EXPECT_EQ(button.palette().color(QPalette::ButtonText), QColor(10, 20, 30));
  EXPECT_NE(button.styleSheet().indexOf("text-align: left"), -1);

  // "Move" is shorter than the limit and stays whole, but its tooltip is the longer explanation
  // instead of the title.
  HVUtility::setButton(&button, "Move", Qt::black, "DejaVu Sans", 12, Qt::AlignCenter, 10);
  EXPECT_EQ(button.text().toStdString(), "Move");
  EXPECT_EQ(button.toolTip().toStdString(),
            "Contents of the current Cloud Drive folder will be moved to the new location\u00a0");
  HVUtility::setButton(nullptr, "x", Qt::black, "DejaVu Sans", 12, Qt::AlignCenter, 10);  // no crash
}

TEST_F(WindowHelpers, AppearanceIsAlwaysLight) {
  QPalette dark;
  // A window colour this dark differs from the standard palette, so the call has something to
  // replace. Lightness runs from 0 to 255, and the check below wants the brighter half.
  dark.setColor(QPalette::Window, QColor(27, 27, 27));
  QApplication::setPalette(dark);
  EXPECT_FALSE(HVUtility::systemAppearanceIsDarkMode());
  EXPECT_GT(QApplication::palette().color(QPalette::Window).lightness(), 128);
}

}  // namespace
