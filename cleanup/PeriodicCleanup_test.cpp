#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "cleanup/CleanupPaths.h"
#include "testing/cleanup/CleanupTestSupport.h"
#include "cleanup/PeriodicCleanup.h"
#include "foundation/text/HVLocalizedString.h"
#include "logging/ViewLogsXml.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "platform/PropertyList.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "logging/OnlineLogController.h"
#include "testing/TraceCapture.h"

namespace {

using namespace cleanuptest;
using platform::Value;
using platform::text::format;

class PeriodicCleanupTest : public CleanupTest {
 public:
  void SetUp() override {
    CleanupTest::SetUp();
    docs_ = keys_->path("disk/docs");
    for (const char* name : {"a.txt", "b.jpg", "c.txt", "keep1.txt", "sub/keep2.txt"}) {
      backUp(docs_ + "/" + name);
      all_.push_back(docs_ + "/" + name);
    }
    db_->updateCleanupTableWithFilePaths(all_, kProfile, "Online");
    setBackupSet({docs_});
    setSettings(true, 0, 100);
  }
  // Two passes: the first finds the files missing and dates them, the second (N = 0 days)
  // deletes them.
  void twoPasses() {
    PeriodicCleanup::shared().performPeriodicCleanupOperation();
    db_->waitUntilQueuedWorkFinished();  // the first pass's marks are in
    PeriodicCleanup::shared().performPeriodicCleanupOperation();
    db_->waitUntilQueuedWorkFinished();
  }
  void removeLocally(std::initializer_list<const char*> names) {
    for (const char* n : names) ASSERT_TRUE(platform::fileio::removeFile(docs_ + "/" + n));
  }
  bool onServer(const std::string& name) { return platform::fileio::exists(serverCopy(docs_ + "/" + name)); }

  std::string docs_;
  std::vector<std::string> all_;
};

TEST_F(PeriodicCleanupTest, ThreeFilesGoneLocallyAreDeletedOnTheServerAndNothingElse) {
  removeLocally({"a.txt", "b.jpg", "c.txt"});
  twoPasses();
  EXPECT_FALSE(onServer("a.txt"));
  EXPECT_FALSE(onServer("b.jpg"));
  EXPECT_FALSE(onServer("c.txt"));
  EXPECT_TRUE(onServer("keep1.txt"));
  EXPECT_TRUE(onServer("sub/keep2.txt"));
  EXPECT_EQ(cleanupRowCountOnceSettled(2), "2");
  EXPECT_EQ(cleanupRows(), (std::vector<std::string>{docs_ + "/keep1.txt", docs_ + "/sub/keep2.txt"}));

  // The run's session file and its view-logs record.
  const std::string logs = format(HVLocalizedString("SessionLogsNewFolderPath"), {home_});
  std::vector<std::string> sessions;
  for (const auto& e : std::filesystem::directory_iterator(logs + "/Archive Cleanup")) sessions.push_back(e.path());
  ASSERT_EQ(sessions.size(), 1u);
  const std::string text = platform::fileio::readFile(sessions[0]).value_or("");
  EXPECT_NE(text.find("Starting Periodic cleanup for the Backup set:   \n" + docs_ + "/\n"), std::string::npos);
  EXPECT_NE(text.find("User name: " + kUser + "  \n"), std::string::npos);
  for (const char* n : {"a.txt", "b.jpg", "c.txt"}) {
    const std::string line = "] File: " + docs_ + "/" + n + "\n";
    const std::size_t at = text.find(line);
    EXPECT_NE(at, std::string::npos) << n;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << n;  // once
  }
  EXPECT_NE(text.find("\nOperation completed successfully"), std::string::npos);
  EXPECT_NE(text.find("\nEnd Time: "), std::string::npos);
  auto records = ViewLogsXml::readDayFile(ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(logs), false));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].optype(), "10");
  EXPECT_EQ((*records)[0].files(), "3");
  EXPECT_EQ((*records)[0].filesinsync(), "0");
  EXPECT_EQ((*records)[0].status(), "Success");
  EXPECT_EQ((*records)[0].uname(), kUser);
  EXPECT_EQ((*records)[0].logfile(), sessions[0]);
}

TEST_F(PeriodicCleanupTest, NothingIsDeletedWhereGoneCannotBeKnown) {
  // Folders the profile's account cannot list (root could): what is in them is not known gone.
  struct Case {
    const char* name;
    std::function<void(PeriodicCleanupTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"an empty partition list", [](PeriodicCleanupTest& t) { t.mountPoints_.clear(); }},
      {"an unreadable folder",
       [](PeriodicCleanupTest& t) { ASSERT_EQ(::chmod(t.docs_.c_str(), 0), 0); }},
      {"a file below an unreadable folder",
       [](PeriodicCleanupTest& t) { ASSERT_EQ(::chmod((t.docs_ + "/sub").c_str(), 0), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    removeLocally({"a.txt", "sub/keep2.txt"});
    c.arrange(*this);
    twoPasses();
    ::chmod(docs_.c_str(), 0755);
    ::chmod((docs_ + "/sub").c_str(), 0755);
    EXPECT_TRUE(onServer("sub/keep2.txt"));
    if (std::string(c.name) != "a file below an unreadable folder") EXPECT_TRUE(onServer("a.txt"));
    else EXPECT_FALSE(onServer("a.txt"));  // its own folder is readable
  }
}

TEST_F(PeriodicCleanupTest, AVolumeThatIsNotMountedIsNotExamined) {
  accounts_->mounted.insert(keys_->mediaRoot() + "/usb");
  const std::string onVolume = keys_->mediaRoot() + "/usb/photos";
  backUp(onVolume + "/p.txt");
  db_->updateCleanupTableWithFilePaths({onVolume + "/p.txt"}, kProfile, "Online");
  setBackupSet({docs_, onVolume});
  mountPoints_.push_back(keys_->mediaRoot() + "/usb");
  PeriodicCleanup::shared().performPeriodicCleanupOperation();  // sees the volume's files where they are
  mountPoints_.pop_back();
  // The volume goes away: its folder is gone, so its files look missing.
  platform::fileio::removeAll(keys_->mediaRoot() + "/usb");
  removeLocally({"c.txt"});
  twoPasses();
  EXPECT_TRUE(platform::fileio::exists(serverCopy(onVolume + "/p.txt")));
  EXPECT_FALSE(onServer("c.txt"));

  // Mounted (in the partition list), the same volume is examined.
  mountPoints_.push_back(keys_->mediaRoot() + "/usb");
  makeLocalFolders(onVolume);
  twoPasses();
  EXPECT_FALSE(platform::fileio::exists(serverCopy(onVolume + "/p.txt")));
}

TEST_F(PeriodicCleanupTest, ADeletionRunWithErrorTextStillUpdatesTheTable) {
  removeLocally({"a.txt", "c.txt"});
  // The server lost c.txt already: the engine reports it with an error line.
  ASSERT_TRUE(platform::fileio::removeFile(serverCopy(docs_ + "/c.txt")));
  twoPasses();
  EXPECT_FALSE(onServer("a.txt"));
  EXPECT_EQ(cleanupRowCountOnceSettled(3), "3");
  const std::vector<std::string> rows = cleanupRows();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), docs_ + "/a.txt"), 0);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), docs_ + "/c.txt"), 0);
}

TEST_F(PeriodicCleanupTest, SharesAboveTheLimitAndFreshMarksDeleteNothing) {
  removeLocally({"a.txt", "c.txt"});
  setSettings(true, 0, 39);  // 2 of 5 is 40 %
  {
    plomartest::TraceCapture traces;
    twoPasses();
    EXPECT_EQ(traces.count(platform::TraceKind::Daemon, "Percentage details : 2: 5: 40.000000:"), 1u)
        << platform::text::join(traces.texts(platform::TraceKind::Daemon), "\n");
  }
  EXPECT_TRUE(onServer("a.txt"));
  setSettings(true, 30, 100);  // marked today, gone for less than 30 days
  twoPasses();
  EXPECT_TRUE(onServer("a.txt"));
  setSettings(false, 0, 100);  // automatic sync off
  twoPasses();
  EXPECT_TRUE(onServer("a.txt"));
  setSettings(true, 0, 40);
  PeriodicCleanup::shared().performPeriodicCleanupOperation();
  db_->waitUntilQueuedWorkFinished();
  EXPECT_FALSE(onServer("a.txt"));
}

// The session log's uploader gets the engine-encoded password only for a Qarn account with its
// encoded-key marker; otherwise the account password of the sign-in, or none.
TEST_F(PeriodicCleanupTest, TheSessionLogUploadTakesThePasswordTheAccountsKindCalls) {
  const std::string login = format(HVLocalizedString("LastUserLoginDetailsFilePath"), {home_});
  const std::string qarnDetails =
      platform::text::standardizePath(format(HVLocalizedString("QarnUserDetails"), {kUser}));
  const std::string marker = format("%@/%@/Z3G7A7H5C3I6J8Q7VAHR", {HVLocalizedString("ApplicationRootFolderPath"), kUser});
  struct Case {
    const char* what;
    const char* gone;  // the file whose deletion makes the run upload its log
    bool qarnAccount, marker;
    const char* plain;  // the sign-in's account password, nullptr for none
    std::string expected;
  } cases[] = {
      {"a Qarn account with its encoded key", "a.txt", true, true, "plain-pw", kPassword},
      {"a Qarn account without the marker", "b.jpg", true, false, "plain-pw", "plain-pw"},
      {"an account with no sign-in password", "c.txt", false, false, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value details = platform::plist::readFile(login).value_or(Value::dictionary());
    details.erase("NuberoPassword");
    if (c.plain) details.set("NuberoPassword", NSStringHalvernExtension::encryptedString(c.plain).value_or(""));
    ASSERT_TRUE(platform::plist::writeFile(login, details));
    platform::fileio::removeFile(qarnDetails);
    platform::fileio::removeFile(marker);
    if (c.qarnAccount) {
      platform::fileio::createDirectories(platform::text::deletingLastPathComponent(qarnDetails), 0700);
      ASSERT_TRUE(platform::plist::writeFile(qarnDetails, Value::dictionary()));
    }
    if (c.marker) {
      platform::fileio::createDirectories(platform::text::deletingLastPathComponent(marker), 0700);
      ASSERT_TRUE(platform::fileio::atomicWrite(marker, "1"));
    }
    OnlineLogController& uploader = OnlineLogController::SharedOnlineLogController();
    uploader.setPassword("(none yet)");
    removeLocally({c.gone});
    twoPasses();
    uploader.waitForUploads();
    EXPECT_FALSE(onServer(c.gone));
    EXPECT_EQ(uploader.Password(), c.expected);
  }
}

TEST(PeriodicCleanupLists, NumberedListsHoldAtMost5000Paths) {
  auto sizes = [](std::size_t n) {
    std::vector<std::string> paths(n, "/p");
    std::vector<std::size_t> out;
    for (const auto& l : PeriodicCleanup::numberedLists(paths)) out.push_back(l.size());
    return out;
  };
  EXPECT_EQ(sizes(12000), (std::vector<std::size_t>{4999, 4999, 2002}));
  EXPECT_EQ(sizes(5000), (std::vector<std::size_t>{5000}));
  EXPECT_EQ(sizes(5001), (std::vector<std::size_t>{4999, 2}));
  EXPECT_EQ(sizes(3), (std::vector<std::size_t>{3}));
}

TEST(CleanupPathForms, EntriesSelectWholePathComponents) {
  EXPECT_TRUE(cleanuppaths::isAtOrBelow("/a/b/x", "/a/b"));
  EXPECT_TRUE(cleanuppaths::isAtOrBelow("/a/b", "/a/b/"));
  EXPECT_FALSE(cleanuppaths::isAtOrBelow("/a/bc/x", "/a/b"));
  EXPECT_EQ(cleanuppaths::windowsForm("/Users/a/it's.txt", false), "\\\\Users\\a\\it''s.txt");
  EXPECT_EQ(cleanuppaths::macForm("\\\\Users\\a\\it''s.txt", false), "/Users/a/it's.txt");
  EXPECT_EQ(cleanuppaths::windowsForm("/a\\b", true), "\\\\a!%b");
  EXPECT_EQ(cleanuppaths::macForm("\\\\a!%b", true), "/a\\b");
  EXPECT_EQ(cleanuppaths::removingMachineFolder("/Mac1/Users/a"), "/Users/a");
  EXPECT_EQ(cleanuppaths::removingMachineFolder("/Mac1"), "/");
  EXPECT_EQ(cleanuppaths::addingMachineFolder("/Users/a", "Mac1"), "/Mac1/Users/a");
}

}  // namespace
