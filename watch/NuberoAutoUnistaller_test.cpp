#include "watch/NuberoAutoUnistaller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/HVLocalizedString.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UninstallWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The shipped values lie under /usr, which the key table leaves in place: move them into it.
    keys.set("InstalledProgramFolder", keys.path("usr/share/plomar"));
    keys.set("UninstallHelperPath", keys.path("usr/lib/plomar/uninstall-helper"));
    HVLocalizedStringResetForTesting();
    ::setenv("PLOMAR_HOME_ROOT", keys.homeRoot().c_str(), 1);
    program = keys.value("InstalledProgramFolder");
    fs::create_directories(program);
    trash = keys.makeHome("alice") + "/.local/share/Trash/files";
    fs::create_directories(trash);
    fs::create_directories(keys.homeRoot() + "/.hidden");
    fs::create_directories(keys.homeRoot() + "/Shared");
    helper = keys.value("UninstallHelperPath");
    ran = keys.path("helper-ran.txt");
    fs::create_directories(fs::path(helper).parent_path());
    std::ofstream(helper) << "#!/bin/sh\necho \"$1|$2\" >> '" << ran << "'\n";
    ::chmod(helper.c_str(), 0700);
  }
  void TearDown() override {
    ::unsetenv("PLOMAR_HOME_ROOT");
    HVLocalizedStringResetForTesting();
  }
  // Waits for the helper's line; the bound only keeps a broken watcher from hanging the run.
  std::string helperOutput(std::chrono::milliseconds within = 20s) {
    for (auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
      std::string text = plomartest::readWholeFile(ran);
      if (!text.empty()) return text;
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }
  void startAndSettle(NuberoAutoUnistaller& w) {
    w.launchWather();
    for (int i = 0; i < 2000 && !w.isWatching(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(w.isWatching());
  }

  plomartest::TempKeyTable keys;
  std::string program, trash, helper, ran;
};

TEST_F(UninstallWatcherTest, MovingTheProgramFolderIntoATrashFolderStartsTheHelperOnceAfterTheMarker) {
  NuberoAutoUnistaller w;
  startAndSettle(w);
  fs::rename(program, trash + "/plomar");
  std::string out = helperOutput();
  const std::string marker = keys.value("UninstallMarkerPath");
  EXPECT_EQ(out, fs::path(marker).parent_path().string() + "|" + HVLocalizedString("ApplicationFullName") + "\n");
  EXPECT_EQ(plomartest::readWholeFile(marker), "1");
  EXPECT_TRUE(w.isUninstalCalled());
  struct stat st{};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(UninstallWatcherTest, RenamesBesideItAndMovesElsewhereStartNothing) {
  NuberoAutoUnistaller w;
  startAndSettle(w);
  fs::rename(program, program + "-renamed");
  fs::create_directories(keys.path("elsewhere"));
  fs::rename(program + "-renamed", keys.path("elsewhere/plomar"));
  std::this_thread::sleep_for(300ms);
  w.stopWatcher();
  EXPECT_FALSE(w.isUninstalCalled());
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(UninstallWatcherTest, AHelperOthersMayChangeIsNeverStarted) {
  ::chmod(helper.c_str(), 0777);
  EXPECT_FALSE(NuberoAutoUnistaller::isTrustedHelper(helper));
  NuberoAutoUnistaller w;
  startAndSettle(w);
  fs::remove_all(program);
  for (int i = 0; i < 2000 && !fs::exists(keys.value("UninstallMarkerPath")); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(w.isUninstalCalled());
  EXPECT_EQ(plomartest::readWholeFile(keys.value("UninstallMarkerPath")), "1");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(UninstallWatcherTest, HiddenAndSharedHomesGetNoTrashFolder) {
  auto folders = NuberoAutoUnistaller::trashFolders();
  EXPECT_EQ(folders, std::vector<std::string>{trash});
}

}  // namespace
}  // namespace watch
