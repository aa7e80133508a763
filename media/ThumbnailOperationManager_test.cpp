/*
 * Runs the thumbnail queue end to end against a simulated engine that stores uploads in a
 * temporary folder. The fixture installs a factory in its own UserDS, so a test gets its manager
 * through the registry. A queue test adds images, makes the residual hand-off and blocks in
 * waitForRuns() until the observer has reported enough finished runs; only then does it look at
 * the store, the account's folder or the engine's argument log. The simulator is steered by
 * environment variables, which belong to the whole process. The last test calls the folder sweep
 * directly and needs no account.
 */
#include "media/ThumbnailOperationManager.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include "foundation/accounts/UserDS.h"
#include "media/TestImages.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// An account whose uploads reach engine-sim through the temporary key table.
struct ThumbnailAccount {
  plomartest::TempKeyTable table;
  UserDS registry;
  ClientUser user;
  // Built from table, so table has to stay declared above it: members are initialised in the order
  // of their declaration.
  std::string store = table.path("store");
  std::string userFolder;
  std::string images = table.path("pictures");
  int made = 0;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::size_t> renditionsPerRun;
  std::string profile = "root";  // the local account whose rights the images are read with

  explicit ThumbnailAccount(long kind = 0) {
    ::setenv("ENGINE_SIM_STORE", store.c_str(), 1);
    ::setenv("ENGINE_SIM_FAIL_KEY", table.root().c_str(), 1);
    user.setUserName("alice");
    user.setEncodedPwd("the-password");
    user.setQarnServerIP("storage.test");
    user.setPort("443");
    user.setServerIP("127.0.0.1");
    user.setISDefaultKey(true);
    user.setQarnUser(true);
    registry.setUserType(kind, "alice");
    userFolder = platform::text::format(table.value("RootUserFolder"), {"alice"});
    fs::create_directories(userFolder);
    fs::create_directories(store + "/alice");
    platform::fileio::atomicWrite(store + "/alice/password", "the-password");
    fs::create_directories(images);
    // The factory has to be in place before the first manager() call. It counts in made how many
    // managers the registry has asked for, which is how a test sees that an old one was dropped.
    registry.updateFactories([this](UserDSFactories& f) {
      f.thumbnailManager = [this](const ClientUser& u) -> std::shared_ptr<ThumbnailManager> {
        ++made;
        auto m = ThumbnailOperationManager::initWithUser(u, &registry);
        // Without this, every failed upload attempt would be followed by the default pause of five
        // seconds.
        m->setRetryDelay(std::chrono::milliseconds(0));
        m->setRunFinishedObserver([this](const ThumbnailController& run) {
          // Runs finish on threads of their own, so the list is filled under the mutex. The mutex
          // needs this-> because the local m of the factory is the manager.
          std::lock_guard lock(this->m);
          renditionsPerRun.push_back(run.generator().madeRenditions());
          cv.notify_all();
        });
        return m;
      };
    });
  }
  ~ThumbnailAccount() {
    ::unsetenv("ENGINE_SIM_FAIL_FIRST");
    ::unsetenv("ENGINE_SIM_ARGS_LOG");
  }
  // Goes through the registry on every call: it yields the current manager while the registry
  // keeps one and a new one after a release. Destination and profile are set again each time, as a
  // new manager starts without them.
  std::shared_ptr<ThumbnailOperationManager> manager() {
    auto m = std::dynamic_pointer_cast<ThumbnailOperationManager>(registry.thumbnailCtrlForUser(user));
    if (m) {
      m->setMDestinationPath("MyMac");
      m->setProfileName(profile);
    }
    return m;
  }
  std::string image(int i) {
    std::string p = images + "/img" + std::to_string(i) + ".png";
    EXPECT_TRUE(mediatest::writeImage(p, 24, 16));
    return p;
  }
  // Blocks until at least n runs have reported, with no time limit, so n must not exceed the
  // number of batches the test causes. The counts come back sorted because runs may finish in any
  // order.
  std::vector<std::size_t> waitForRuns(std::size_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return renditionsPerRun.size() >= n; });
    auto copy = renditionsPerRun;
    std::sort(copy.begin(), copy.end());
    return copy;
  }
  // Renditions that reached the server folder of the Mac (kept apart from the account's files).
  std::size_t uploaded(const std::string& suffix) {
    std::size_t n = 0;
    std::error_code ec;
    // A destination folder that was never created sets ec and gives an end iterator, so the count
    // is 0 instead of an exception. The case in which every upload fails relies on this.
    for (fs::recursive_directory_iterator it(store + "/alice/thumbnails/home/MyMac", ec), end; !ec && it != end; it.increment(ec))
      if (platform::text::endsWith(it->path().string(), suffix)) ++n;
    return n;
  }
  // Lists the working folders of runs that still lie directly in the account's folder. The
  // constructor creates that folder; the iterator would throw if it were absent.
  std::vector<std::string> thumbFolders() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(userFolder))
      if (platform::text::startsWith(e.path().filename().string(), "Thumbs_")) names.push_back(e.path().string());
    return names;
  }
};

// Sixty images make batches of 25, 25 and 10. With three renditions per image the runs report 75,
// 75 and 30, which waitForRuns() sorts to 30, 75, 75. Two threads feed the queue at once, so a
// lost or doubled path would change these sums.
TEST(ThumbnailOperationManager, SixtyImagesFromTwoThreadsGoUpInBatchesOf25And25And10) {
  ThumbnailAccount account;
  auto manager = account.manager();
  ASSERT_TRUE(manager);
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) paths.push_back(account.image(i));
  auto feed = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      manager->addToCraeteThumbnail(paths[i]);
    }
  };
  std::thread a(feed, 0, 30), b(feed, 30, 60);
  a.join();
  b.join();
  manager->creatAndUploadResidualThumbnail();
  EXPECT_EQ(account.waitForRuns(3), (std::vector<std::size_t>{30, 75, 75}));
  // The manager leaves the registry when the last batch operation has run, not when an upload
  // ends, so the queue is drained before the registry is asked again.
  manager->drainBatchQueue();
  EXPECT_EQ(account.uploaded("_THTIN"), 60u);
  EXPECT_EQ(account.uploaded("_THINT"), 60u);
  EXPECT_TRUE(account.thumbFolders().empty());
  EXPECT_EQ(manager->ctrlCount(), 0u);
  // The last batch dropped the manager: the next backup gets a new one.
  EXPECT_NE(account.manager(), manager);
  // One manager came from the start of the test, the second from the comparison just above.
  EXPECT_EQ(account.made, 2);
}

// With two failures a later attempt gets through and the run's folder goes away. With five the run
// gives up, nothing reaches the store and the folder stays with its list and error files. Each
// case builds a new fixture, whose destructor clears the failure count from the environment.
TEST(ThumbnailOperationManager, UploadsSucceedAfterEngineFailuresAndAFolderStaysAfterFiveFailures) {
  struct Case {
    const char* failures;
    bool uploaded;
  };
  for (const Case& c : {Case{"2", true}, Case{"5", false}}) {
    SCOPED_TRACE(c.failures);
    ThumbnailAccount account;
    ::setenv("ENGINE_SIM_FAIL_FIRST", c.failures, 1);
    auto manager = account.manager();
    std::string image = account.image(1);
    manager->addToCraeteThumbnail(image);
    manager->addToCraeteThumbnail(image);  // reported twice, pending once
    manager->creatAndUploadResidualThumbnail();
    account.waitForRuns(1);
    EXPECT_EQ(account.uploaded("_THSML"), c.uploaded ? 1u : 0u);
    std::vector<std::string> left = account.thumbFolders();
    if (c.uploaded) {
      EXPECT_TRUE(left.empty());
    } else {
      ASSERT_EQ(left.size(), 1u);
      for (const char* f : {"thumbnail_progress", "source.txt", "error.rtf"})
        EXPECT_TRUE(platform::fileio::exists(left[0] + "/" + f)) << f;
      auto list = platform::fileio::readFile(left[0] + "/source.txt");
      ASSERT_TRUE(list);
      // One image pending once gives three lines, one per rendition. Their order is left open, so
      // the check below accepts any of the three suffixes at the end.
      EXPECT_EQ(platform::text::split(*list, "\n").size(), 3u);
      EXPECT_TRUE(platform::text::endsWith(*list, "img1.png_THTIN") || platform::text::endsWith(*list, "_THSML") ||
                  platform::text::endsWith(*list, "_THINT"));
    }
    // Nothing secret is left beside the renditions.
    for (const std::string& folder : left)
      for (const auto& e : fs::recursive_directory_iterator(folder))
        EXPECT_EQ(e.path().filename().string().find(".engine-"), std::string::npos);
  }
}

TEST(ThumbnailOperationManager, APrivateKeyReachesTheEngineOnlyInAFileOfTheRun) {
  ThumbnailAccount account;
  account.user.setISDefaultKey(false);
  account.user.setPrivateKey("the-private-key");
  platform::fileio::atomicWrite(account.store + "/alice/pvtkey", "the-private-key");
  std::string log = account.table.path("args.log");
  ::setenv("ENGINE_SIM_ARGS_LOG", log.c_str(), 1);
  auto manager = account.manager();
  manager->addToCraeteThumbnail(account.image(7));
  manager->creatAndUploadResidualThumbnail();
  account.waitForRuns(1);
  EXPECT_EQ(account.uploaded("_THTIN"), 1u);
  auto args = platform::fileio::readFile(log);
  ASSERT_TRUE(args);
  // The slash after the equals sign shows that the argument is an absolute path, not the key
  // itself.
  EXPECT_NE(args->find("--pvt-key=/"), std::string::npos);
  EXPECT_EQ(args->find("the-private-key"), std::string::npos);
  EXPECT_EQ(args->find("the-password"), std::string::npos);
  EXPECT_NE(args->find("--thumbnail"), std::string::npos);
  EXPECT_EQ(args->find("--backup-log"), std::string::npos);
  // No key file is kept for the account.
  for (const auto& e : fs::recursive_directory_iterator(account.table.root())) {
    // The store is skipped because the test itself wrote the key there.
    if (!e.is_regular_file() || platform::text::startsWith(e.path().string(), account.store)) continue;
    auto text = platform::fileio::readFile(e.path().string(), 1 << 20);
    EXPECT_TRUE(!text || text->find("the-private-key") == std::string::npos) << e.path();
  }
}

// Account kind 1 changes the target: the computer's name travels as the nick name, and the quote
// right after "home/" proves that no computer folder follows. The other accounts upload below
// home/MyMac, as uploaded() expects.
TEST(ThumbnailOperationManager, ADedupAccountUploadsToTheTopWithTheComputerAsNickName) {
  ThumbnailAccount account(1);
  std::string log = account.table.path("args.log");
  ::setenv("ENGINE_SIM_ARGS_LOG", log.c_str(), 1);
  auto manager = account.manager();
  manager->addToCraeteThumbnail(account.image(3));
  manager->creatAndUploadResidualThumbnail();
  account.waitForRuns(1);
  auto args = platform::fileio::readFile(log);
  ASSERT_TRUE(args);
  EXPECT_NE(args->find("--nick-name=MyMac"), std::string::npos);
  EXPECT_NE(args->find("alice@storage.test::home/\""), std::string::npos);
}

// With no batch queued, no batch end can release the manager, so the hand-off has to do it. The
// test still holds the old manager, so the new one cannot reuse its address and the comparison is
// reliable.
TEST(ThumbnailOperationManager, AManagerWithNothingQueuedAtTheHandOffIsReleased) {
  ThumbnailAccount account;
  auto manager = account.manager();
  manager->creatAndUploadResidualThumbnail();
  EXPECT_TRUE(manager->mLastUpload());
  EXPECT_NE(account.manager(), manager);
}

// A missing source still makes a run, which reports 0 renditions. That report is what lets
// waitForRuns() return here.
TEST(ThumbnailOperationManager, ARunWhoseImageVanishedIsUnregisteredAndLeavesNoFolder) {
  ThumbnailAccount account;
  auto manager = account.manager();
  manager->addToCraeteThumbnail(account.images + "/never-there.png");
  manager->creatAndUploadResidualThumbnail();
  EXPECT_EQ(account.waitForRuns(1), (std::vector<std::size_t>{0}));
  EXPECT_EQ(manager->ctrlCount(), 0u);
  EXPECT_TRUE(account.thumbFolders().empty());
}

// Age and the name's prefix decide together: Thumbs_young has the prefix but is new, Other_old is
// five hours old but lacks the prefix, and both stay. The success marker in Thumbs_done makes no
// difference, since Thumbs_failed goes without one.
TEST(ThumbnailController, TheSweepRemovesOnlyThumbnailFoldersOlderThanFourHours) {
  plomartest::TempDir dir;
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(5);
  for (const char* name : {"Thumbs_done", "Thumbs_failed", "Thumbs_young", "Other_old"}) {
    fs::create_directories(dir / name);
    platform::fileio::atomicWrite(dir / (std::string(name) + "/x_THSML"), "x");
  }
  platform::fileio::atomicWrite(dir / "Thumbs_done/thumbnail_success", "");
  // Set last, because creating a file in a folder renews that folder's modification time.
  for (const char* name : {"Thumbs_done", "Thumbs_failed", "Other_old"}) fs::last_write_time(dir / name, old);
  ThumbnailController::sweepThumbnailFolders(dir.path());
  EXPECT_FALSE(fs::exists(dir / "Thumbs_done"));
  EXPECT_FALSE(fs::exists(dir / "Thumbs_failed"));
  EXPECT_TRUE(fs::exists(dir / "Thumbs_young"));
  EXPECT_TRUE(fs::exists(dir / "Other_old"));
}

}  // namespace
