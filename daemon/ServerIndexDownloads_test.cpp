#include "daemon/ServerIndexDownloads.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/UserDS.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace text = platform::text;

// A download that runs until it is cancelled or released, and notes whether the index folder's
// files were still there when it ended.
struct Downloads {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> started;  // "account svc" / "repo svc"
  bool released = false;
  std::vector<bool> folderIntactAtEnd;
  std::string watchedFile;
};

class FakeDownload : public ServerIndexDownload {
 public:
  FakeDownload(Downloads& d, std::string name) : d_(d), name_(std::move(name)) {}
  void run() override {
    std::unique_lock lock(d_.mutex);
    d_.started.push_back(name_);
    d_.cv.notify_all();
    d_.cv.wait(lock, [this] { return cancelled_ || d_.released; });
    d_.folderIntactAtEnd.push_back(d_.watchedFile.empty() || platform::fileio::exists(d_.watchedFile));
  }
  void cancel() override {
    std::lock_guard lock(d_.mutex);
    cancelled_ = true;
    d_.cv.notify_all();
  }

 private:
  Downloads& d_;
  std::string name_;
  bool cancelled_ = false;
};

class ServerIndexTest : public ::testing::Test {
 protected:
  ServerIndexTest() : home(keys.makeHome("alice")) {}
  ~ServerIndexTest() override {
    {
      std::lock_guard lock(downloads.mutex);
      downloads.released = true;
    }
    downloads.cv.notify_all();
  }

  std::unique_ptr<ServerIndexDownloads> make() {
    ServerIndexDownloads::Environment env;
    env.makeDownload = [this](bool repository, const std::string& user, const std::string&, auto) {
      return std::make_unique<FakeDownload>(downloads, std::string(repository ? "repo " : "account ") + user);
    };
    env.runEngine = [this](const ServerIndexDownloads::EngineRun& run) {
      runs.push_back(run);
      return engineResult;
    };
    env.lastRecreateTime = [](const std::string& line) -> std::optional<std::string> {
      const std::size_t at = line.find("last_recreate_time=\"");
      if (at == std::string::npos) return std::nullopt;
      const std::size_t from = at + 20;
      return line.substr(from, line.find('"', from) - from);
    };
    env.homeDirProfile = [this] { return std::map<std::string, std::string>{{"alice", home}}; };
    env.signedInUser = [](const std::string&) { return std::string("svc"); };
    env.rootDeviceInfoPath = [this] { return keys.value("RootDeviceInfoPath"); };
    env.currentDeviceInfoPath = [] { return std::string(); };
    env.isAnyBackupRunning = [this](const std::string&, const std::string&) { return backupRunning; };
    env.enumerationNowFromSetting = [this](const std::string& user, const std::string&) {
      events.push_back("enumerate " + user);
    };
    env.daemonTrace = [this](const std::string& line) {
      std::lock_guard lock(traceMutex);
      trace += line + "\n";
    };
    env.now = [this] { return now; };
    env.timerInterval = 20ms;
    return std::make_unique<ServerIndexDownloads>(registry, env);
  }

  void write(const std::string& path, const Value& v) {
    ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(path)));
    ASSERT_TRUE(platform::plist::writeFile(path, v));
  }
  void writeText(const std::string& path, const std::string& t) {
    ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(path)));
    ASSERT_TRUE(platform::fileio::atomicWrite(path, t));
  }
  std::string key(const char* k, const std::string& user = "svc") { return text::format(keys.value(k), {user}); }
  std::string folder() { return key("LDB_NEW_DEDUP"); }
  // A deduplicating account signed in on alice.
  void dedupAccount() {
    write(text::format(keys.value("LastUserLoginDetailsFilePath"), {home}),
          Value::dictionary({{"Username", "svc"}, {"NuberoUsername", "svc"}}));
    write(key("DeduplicationSettingFilePath"), Value::dictionary({{"deduplicationEnabled", true}}));
  }
  bool waitStarted(std::size_t n) {
    std::unique_lock lock(downloads.mutex);
    return downloads.cv.wait_for(lock, 10s, [&] { return downloads.started.size() >= n; });
  }
  std::string traceText() {
    std::lock_guard lock(traceMutex);
    return trace;
  }

  plomartest::TempKeyTable keys;
  UserDS registry;
  std::string home;
  Downloads downloads;
  std::vector<ServerIndexDownloads::EngineRun> runs;
  ServerIndexDownloads::EngineResult engineResult;
  std::vector<std::string> events;
  bool backupRunning = false;
  std::mutex traceMutex;
  std::string trace;
  platform::Date now = platform::Date::now();
};

TEST_F(ServerIndexTest, TheStartUpDownloadWaitsForADeviceAndAnHourSinceTheLastOne) {
  dedupAccount();
  auto s = make();
  s->startAsyncServerDBDownload();
  EXPECT_NE(traceText().find("device-id is not available"), std::string::npos);

  write(keys.value("RootDeviceInfoPath"), Value::dictionary({{"device_id", "D1"}}));
  write(keys.value("ServerDatabaseLastDownloadDetails"),
        Value::dictionary({{"lastServerDownloadTime", platform::Date{now.secondsSince1970 - 3600}}}));
  s->startAsyncServerDBDownload();
  EXPECT_NE(traceText().find("server download can be done post 60 mins"), std::string::npos);
  EXPECT_TRUE(downloads.started.empty());

  write(keys.value("ServerDatabaseLastDownloadDetails"),
        Value::dictionary({{"lastServerDownloadTime", platform::Date{now.secondsSince1970 - 3601}}}));
  s->startAsyncServerDBDownload();
  ASSERT_TRUE(waitStarted(2));
  std::sort(downloads.started.begin(), downloads.started.end());
  EXPECT_EQ(downloads.started, (std::vector<std::string>{"account svc", "repo svc"}));
  EXPECT_EQ(registry.typeOfUser("svc"), 1);
}

TEST_F(ServerIndexTest, OnlyTheMissingIndexIsDownloadedAndOneAccountDownloadRunsAtATime) {
  dedupAccount();
  writeText(folder() + "svc_repo.hv", "r");
  auto s = make();
  s->startServerDBAsyncOperationWithProfilename("alice");
  ASSERT_TRUE(waitStarted(1));
  EXPECT_EQ(downloads.started, std::vector<std::string>{"account svc"});
  s->initiateAccountServerOperationWithUsername("svc", "alice");
  EXPECT_NE(traceText().find("NBServerDatabaseDownloader  is executing"), std::string::npos);
  EXPECT_TRUE(platform::fileio::exists(folder() + "svc_repo.hv"));  // kept by the temp clean-up
}

TEST_F(ServerIndexTest, CancelWaitsForTheRunsOfBothQueuesBeforeItEmptiesTheFolder) {
  dedupAccount();
  auto s = make();
  writeText(folder() + "svc_account.hv", "a");
  downloads.watchedFile = folder() + "svc_account.hv";
  s->initiateAccountServerOperationWithUsername("svc", "alice");
  s->initiateRepoServerOperationWithUsername("svc", "alice");
  ASSERT_TRUE(waitStarted(2));
  writeText(key("AccountDBLastRowIDDetails"), "5");
  s->cancelAllServerDBDownloadOperationForUserName("svc");
  ASSERT_EQ(downloads.folderIntactAtEnd.size(), 2u);
  EXPECT_TRUE(downloads.folderIntactAtEnd[0]);
  EXPECT_TRUE(downloads.folderIntactAtEnd[1]);
  EXPECT_FALSE(platform::fileio::exists(folder() + "svc_account.hv"));
  EXPECT_FALSE(platform::fileio::exists(key("AccountDBLastRowIDDetails")));
}

TEST_F(ServerIndexTest, SwitchingDeduplicationOffEnumeratesAndThenEmptiesTheIndexFolder) {
  dedupAccount();
  auto s = make();
  writeText(folder() + "svc_account.hv", "a");
  s->deduplicationCheckMethodWithDetails(
      Value::dictionary({{"UserName", "svc"}, {"Profile", "alice"}, {"Deduplication", false}}));
  EXPECT_EQ(events, std::vector<std::string>{"enumerate svc"});
  EXPECT_FALSE(platform::fileio::exists(folder() + "svc_account.hv"));
}

TEST_F(ServerIndexTest, TheTemporaryCleanUpKeepsTheDatabasesTheirWorkFilesAndJournals) {
  auto s = make();
  for (const char* name : {"svc_account.hv", "svc_repo.hv", "svc_account.hv-JOURNAL", "stray.txt"}) {
    writeText(folder() + name, "x");
  }
  writeText(key("AccountDBTempTextFile"), "x");
  s->checkandRemoveAllTempFilesIfPresent("svc");
  EXPECT_TRUE(platform::fileio::exists(folder() + "svc_account.hv"));
  EXPECT_TRUE(platform::fileio::exists(folder() + "svc_repo.hv"));
  EXPECT_TRUE(platform::fileio::exists(folder() + "svc_account.hv-JOURNAL"));
  EXPECT_TRUE(platform::fileio::exists(key("AccountDBTempTextFile")));
  EXPECT_FALSE(platform::fileio::exists(folder() + "stray.txt"));
}

TEST_F(ServerIndexTest, TheRetryTimerActsOnlyAfterAFailureHalfAnHourOldAndThenStops) {
  dedupAccount();
  writeText(folder() + "svc_account.hv", "a");
  writeText(folder() + "svc_repo.hv", "r");
  auto s = make();
  s->startServerDBAsyncOperationWithProfilename("alice");  // both exist: nothing, but the timer's account is set
  s->startAccountDBDownloadTimer();
  s->startAccountDBDownloadForDaemonRestart();
  EXPECT_TRUE(downloads.started.empty());  // no failure yet

  write(key("AccountDBDownloadErrorTimeDetails"),
        Value::dictionary({{"lastServerDownloadTime", platform::Date{now.secondsSince1970 - 1799}}}));
  s->startAccountDBDownloadForDaemonRestart();
  EXPECT_TRUE(downloads.started.empty());
  backupRunning = true;
  now = platform::Date{now.secondsSince1970 + 5000};
  s->startAccountDBDownloadForDaemonRestart();
  EXPECT_NE(traceText().find("Skipped Account DB download as backup is running"), std::string::npos);
  const Value rewritten = *platform::plist::readFile(key("AccountDBDownloadErrorTimeDetails"));
  EXPECT_NEAR(rewritten["lastServerDownloadTime"].asDate()->secondsSince1970, now.secondsSince1970, 1.0);
  backupRunning = false;
  now = platform::Date{now.secondsSince1970 + 1800};
  s->startAccountDBDownloadForDaemonRestart();
  ASSERT_TRUE(waitStarted(1));
  EXPECT_FALSE(s->accountTimerRunning());
}

TEST_F(ServerIndexTest, TheSyncCheckKeepsSecretsOffTheCommandLineAndRecordsTheLastRebuild) {
  write(key("DeviceInfoPath"), Value::dictionary({{"device_id", "D1"}}));
  auto s = make();
  const Value details = Value::dictionary({{"Username", "Svc"},
                                           {"serverName", "store.example"},
                                           {"EPassword", *NSStringHalvernExtension::encryptedString("secret-pw")},
                                           {"encpvtkey", *NSStringHalvernExtension::encryptedString("secret-key")}});
  write(key("DeviceInfoPath", "Svc"), Value::dictionary({{"device_id", "D1"}}));
  const std::string longLine = "<i index=\"1\" restype=\"F\" name=\"a-long-enough-name-for-the-check\" />";
  engineResult.output = "connection established\n<i last_recreate_time=\"1700000000000000000\" restype=\"F\" x=\"y\" />\n" +
                        longLine + "\n";
  s->performSyncCheck(details, "alice");
  ASSERT_EQ(runs.size(), 1u);
  for (const std::string& arg : runs[0].arguments) {
    EXPECT_EQ(arg.find("secret"), std::string::npos) << arg;
  }
  EXPECT_NE(std::find(runs[0].arguments.begin(), runs[0].arguments.end(), "--password-file="), runs[0].arguments.end());
  EXPECT_EQ(runs[0].password, "secret-pw");
  EXPECT_EQ(runs[0].privateKey, "secret-key");
  EXPECT_EQ(runs[0].arguments.back(), "svc@store.example::home/");
  // Recorded in the account's root-only folder, nowhere in the home.
  const std::string recorded = key("RootUserFolder", "Svc") + "/LastCreateTime.txt";
  EXPECT_EQ(platform::fileio::readFile(recorded).value_or(""), "1700000000000000000");
  EXPECT_FALSE(platform::fileio::exists(text::format(keys.value("UserFolder"), {home, "Svc"}) + "/LastCreateTime.txt"));
  s->performSyncCheck(details, "alice");  // recorded once: no second run
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(ServerIndexTest, ANewServerRebuildTimeDownloadsTheAccountIndexAgainAndATimeKeptInTheHomeIsMovedNotLost) {
  auto s = make();
  write(key("DeduplicationSettingFilePath"), Value::dictionary({{"deduplicationEnabled", true}}));
  registry.setUserType(1, "svc");
  // An earlier build recorded the time in the profile's user folder.
  const std::string older = text::format(keys.value("UserFolder"), {home, "svc"}) + "/LastCreateTime.txt";
  const std::string stored = key("RootUserFolder") + "/LastCreateTime.txt";
  writeText(older, "1");
  writeText(folder() + "svc_account.hv", "a");
  s->checkForLastCreateTimeWithDetails(Value::dictionary({{"last_recreate_time", "1"}}), "svc", "alice");
  EXPECT_TRUE(platform::fileio::exists(folder() + "svc_account.hv"));
  EXPECT_EQ(platform::fileio::readFile(stored).value_or(""), "1");
  EXPECT_FALSE(platform::fileio::exists(older));
  s->checkForLastCreateTimeWithDetails(Value::dictionary({{"last_recreate_time", "2"}}), "svc", "alice");
  EXPECT_EQ(platform::fileio::readFile(stored).value_or(""), "2");
  EXPECT_FALSE(platform::fileio::exists(folder() + "svc_account.hv"));
  ASSERT_TRUE(waitStarted(1));
}

}  // namespace
