// Thumbnails of an online backup through the real daemon, for a profile that is the local account
// 65534: the images of its folder are read with its rights, so a root-only picture there, or a
// link from there to one, gets no thumbnail, while the account's own picture gets all three. A
// scheduled job of the daemon's in-process runner feeds the same queue.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "media/TestImages.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/AccountFiles.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr uid_t kAccount = 65534;  // the profile "nobody"

// Gives each test its own key table, home folder and engine store, with the settings a daemon
// needs to back up the Pictures folder. A test adds its pictures, starts the daemon itself and
// then compares the file names that reach the store. Settings and pictures have to be in place
// before the daemon starts.
class ThumbnailsThroughTheDaemon : public ::testing::Test {
 protected:
  // Changing owners and starting the daemon need root. A skip or a failed assertion here keeps the
  // test body from running, but TearDown() is still called.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    home = keys.makeHome(profile);
    // The account reaches its own home, as on a real machine.
    for (const std::string& folder : {keys.root(), keys.homeRoot()}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), kAccount, kAccount), 0);
    tree = home + "/Pictures";
    fs::create_directories(tree);
    ASSERT_EQ(::chown(tree.c_str(), kAccount, kAccount), 0);
    store = keys.path("store");
    fs::create_directories(store);
    write("LoginDetailsFilePath", Value::dictionary({{"isQarn", true}, {"Username", user}, {"Password", "pw"},
                                                     {"serverName", "127.0.0.1"}, {"EncType", "DEFAULT"}}));
    write("BackupsetPath", Value::array({tree}));
    write("UserInfoPath", Value::dictionary({{"dedup", "off"}}));
  }
  // The daemon pointer is empty when the test was skipped or failed before the start. Signal 9
  // cannot be handled, so a hanging daemon does not outlive its test.
  void TearDown() override {
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(5000ms);
    }
  }
  // Resolves a key to a path in one of two ways: a pattern that starts with "%@/" takes the home
  // and then the user, such as "%@/x/%@" to home/x/svc, and others take the user alone. A failed
  // ASSERT leaves only this helper; called from SetUp(), it still stops the test body.
  void write(const std::string& key, const Value& v) {
    const std::string pattern = keys.value(key);
    const std::string path = platform::text::startsWith(pattern, "%@/") ? platform::text::format(pattern, {home, user})
                                                                         : platform::text::format(pattern, {user});
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The file is made
  // by root, so owner and mode are set afterwards. At 64 x 48 the picture is smaller than the
  // controller's two larger sizes and bigger than its 40 x 40 one.
  std::string picture(const std::string& path, uid_t owner, mode_t mode) {
    EXPECT_TRUE(mediatest::writeImage(path, 64, 48));
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  // The file names of the stored renditions of one kind.
  std::set<std::string> stored(const std::string& suffix) const {
    // Only file names are kept, so equal names from different folders count once. A store that
    // cannot be read gives an empty set, which lets the callers poll early.
    std::set<std::string> names;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (platform::text::endsWith(name, suffix)) names.insert(name);
    }
    return names;
  }
  // Text for failure messages. A trace file that does not exist yet adds only its heading.
  std::string traces() const {
    std::string out;
    for (const char* key : {"OperationTraceFilePath", "InteractiveTraceFilePath", "DaemonTraceFilePath"})
      out += std::string("\n---- ") + key + "\n" + platform::fileio::readFile(keys.value(key)).value_or("");
    return out;
  }

  // Declared first and so destroyed last: the key table outlives the daemon object and the peer
  // that were set up from it.
  plomartest::TempKeyTable keys;
  const std::string user = "svc";
  const std::string profile = "nobody";
  std::string home, tree, store;
  std::unique_ptr<platform::Process> daemon;
  plomartest::FakePeer app;
};

TEST_F(ThumbnailsThroughTheDaemon, OnlyPicturesTheAccountCanReadItselfGetThumbnails) {
  picture(tree + "/own.png", kAccount, 0644);
  picture(tree + "/secret.png", 0, 0600);
  // The picture itself is readable by everyone; it is the 0700 folder that keeps the account out.
  // Root could follow the link and read it, so a thumbnail of link.png would show that the image
  // was read with the wrong rights.
  const std::string hidden = keys.path("rootonly");
  fs::create_directories(hidden);
  ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
  picture(hidden + "/private.png", 0, 0644);
  ASSERT_EQ(::symlink((hidden + "/private.png").c_str(), (tree + "/link.png").c_str()), 0);
  // Changes the owner of the link itself. A plain chown would follow it and give away the private
  // picture instead.
  ASSERT_EQ(::lchown((tree + "/link.png").c_str(), kAccount, kAccount), 0);

  std::string error;
  daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
  ASSERT_TRUE(daemon) << error;
  ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), 60s));
  ASSERT_TRUE(app.ping(user, profile, false));
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                                         {"profileName", profile},
                                                                         {"operationType", 0},
                                                                         {"operationDetailedType", 0},
                                                                         {"operationStartType", 0},
                                                                         {"serverType", 0},
                                                                         {"actionType", 0}})));
  std::optional<Value> done;
  // Frames with another progress type are dropped. A read that begins just before the deadline may
  // still take its 5 seconds, so the wait can last about 65. Running out is no failure here; the
  // assertion below reports it along with the traces.
  for (auto until = std::chrono::steady_clock::now() + 60s; !done && std::chrono::steady_clock::now() < until;) {
    std::optional<Value> m = app.readFrameOfType("operationProgress", 5s);
    if (m && (*m)["progressType"].asInt() == 6) done = m;
  }
  ASSERT_TRUE(done) << traces();
  // The account's own picture went up; the one it may not read is the run's failed file.
  ASSERT_EQ((*done)["operationData"]["statsData"]["fileCountSuccessForEngine"].asString(), "1")
      << platform::json::serialize(*done) << traces();
  EXPECT_EQ((*done)["operationData"]["completionStatus"].asInt(), 1) << platform::json::serialize(*done);
  EXPECT_EQ((*done)["operationData"]["statsData"]["fileCountFailureForEngine"].asString(), "1")
      << platform::json::serialize(*done);

  // The thumbnails go up after the backup, each rendition in its own time: wait for all three of
  // the account's own picture.
  const auto allThree = [&] {
    // The full name is tested, such as "own.png_THINT": the suffix comes after the image's
    // extension and does not replace it.
    for (const char* suffix : {"_THINT", "_THSML", "_THTIN"})
      if (stored(suffix).count(std::string("own.png") + suffix) == 0) return false;
    return true;
  };
  for (auto until = std::chrono::steady_clock::now() + 60s; !allThree() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  // Compares whole sets, so a rendition of secret.png or link.png fails the test just as a missing
  // one of own.png does.
  for (const char* suffix : {"_THINT", "_THSML", "_THTIN"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(stored(suffix), std::set<std::string>{std::string("own.png") + suffix}) << traces();
  }
}

// The in-process runner, switched on, backs the same folder up on a schedule: the images the
// account may read get their thumbnails once the job is done, other files none.
TEST_F(ThumbnailsThroughTheDaemon, AScheduledJobOfTheRunnerQueuesItsImagesForThumbnails) {
  // Two readable pictures of different formats should get thumbnails. The root-only picture and
  // the text file are there to show that neither adds a rendition.
  picture(tree + "/first.png", kAccount, 0644);
  picture(tree + "/second.jpg", kAccount, 0644);
  picture(tree + "/secret.png", 0, 0600);
  ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/notes.txt", "text", 0644));
  // The switches belong before spawnDaemon(), which is handed the key table.
  keys.set("InDaemonJobRunner", "YES");
  keys.set("InDaemonLauncherSeconds", "1");
  // Points the web services at the loopback address, so the job contacts no real host.
  for (const char* key : {"NotifyEmailWebHost", "UserDetailsWebHost", "BackupSummaryWebHost"}) keys.set(key, "https://127.0.0.1:1");
  // What the desktop application writes for the account, as the account.
  std::filesystem::remove_all(home + "/.local");
  // Finds the path by the same rule as write(), but leaves the writing to writeAccountPlist(),
  // which also gets the home folder.
  const auto account = [&](const std::string& key, const Value& v) {
    const std::string pattern = keys.value(key);
    const std::string path = platform::text::startsWith(pattern, "%@/") ? platform::text::format(pattern, {home, user})
                                                                         : platform::text::format(pattern, {user});
    ASSERT_TRUE(plomartest::writeAccountPlist(home, path, v)) << path;
  };
  account("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
  account("BackupsetPath", Value::array({tree}));
  write("QarnUserDetails", Value::dictionary({{"UserName", user}}));
  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  // Rounded down to a whole second, the time has already been reached when the daemon starts, so
  // the test need not wait for a later hour.
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));

  std::string error;
  daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
  ASSERT_TRUE(daemon) << error;
  const auto schedule = [&] { return platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or(""); };
  // Waits for the job first and for the thumbnails afterwards, because they are made only once the
  // job is done. Each stage has its own limit, 120 and 60 seconds, so a slow backup does not use
  // up the time for the renditions.
  for (auto until = std::chrono::steady_clock::now() + 120s;
       schedule().find(" ended: ") == std::string::npos && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_NE(schedule().find(" ended: "), std::string::npos) << traces() << schedule();
  // For "_THINT" this gives first.png_THINT and second.jpg_THINT.
  const auto expected = [](const char* suffix) {
    return std::set<std::string>{std::string("first.png") + suffix, std::string("second.jpg") + suffix};
  };
  const auto all = [&] {
    for (const char* suffix : {"_THINT", "_THSML", "_THTIN"})
      if (stored(suffix) != expected(suffix)) return false;
    return true;
  };
  // Stops as soon as the three sets match. On a timeout the comparisons below name the suffix that
  // differs.
  for (auto until = std::chrono::steady_clock::now() + 60s; !all() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  for (const char* suffix : {"_THINT", "_THSML", "_THTIN"}) {
    SCOPED_TRACE(suffix);
    EXPECT_EQ(stored(suffix), expected(suffix)) << traces();
  }
}

}  // namespace
