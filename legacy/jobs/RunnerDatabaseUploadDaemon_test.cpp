// The in-daemon runner's database-fed upload through the real daemon: a deduplicating account's
// set is walked into the backup-set database with its checksums, and the scheduled job asks the
// engine stand-in about each content once, uploads the missing contents and links the other
// files of each content on the server. A second job after a few changes uploads those alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLResultSet.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "testing/legacy/RunnerDaemonTestSupport.h"
#include "legacy/core/ScriptingEntry.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/DaemonProcess.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "testing/FakePeer.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TinyProxy.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr auto kWait = 300s;

class RunnerDatabaseUploadThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  RunnerDatabaseUploadThroughTheDaemon() : RunnerThroughTheDaemonTest("alice", kWait) {}

  void SetUp() override {
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "on"}}));
    writeFile(userPath("DeduplicationSettingFilePath"), Value::dictionary({{"deduplicationEnabled", true}}));
    writeFile(userPath("DedupBackupsetOrder"), Value::dictionary({{"0", tree}}));
  }

  std::string fileOf(int i) const { return tree + "/d" + std::to_string(i % 25) + "/f " + std::to_string(i) + ".txt"; }

  // `count` files: the last `big` are of the size from which the walk checksums contents and
  // repeat each of their contents `copies` times; the others are small and unique. The large
  // files are sparse, so the tree and the store stay small on disk.
  std::vector<std::string> makeTree(int count, int big, int copies) const {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      const std::string path = fileOf(i);
      fs::create_directories(fs::path(path).parent_path());
      if (i < count - big) {
        EXPECT_TRUE(platform::fileio::atomicWrite(path, "content of " + std::to_string(i), 0644));
      } else {
        writeLarge(path, "large content " + std::to_string((i - (count - big)) / copies));
      }
      files.push_back(path);
    }
    return files;
  }

  static void writeLarge(const std::string& path, const std::string& tag) {
    fs::remove(path);
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, kLarge);
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(kLarge - tag.size()));
    f << tag;
  }
  static constexpr std::size_t kLarge = 1u << 20;

  // The daemon, and the desktop application connected to it.
  void launch(std::map<std::string, std::string> extra = {}) {
    ASSERT_NO_FATAL_FAILURE(RunnerThroughTheDaemonTest::launch(std::move(extra)));
    app = std::make_unique<plomartest::FakePeer>();
    ASSERT_TRUE(app->connectWhenListening(keys.value("TCPPortFile"), 60s));
    ASSERT_TRUE(app->ping(user, profile, false));
  }

  void relaunch(std::map<std::string, std::string> extra = {}) {
    daemon->kill(15);
    ASSERT_TRUE(daemon->wait(60000ms));
    ASSERT_NO_FATAL_FAILURE(launch(std::move(extra)));
  }

  std::int64_t countRows(const std::string& sql) const {
    SQLConnection c(home + "/.local/share/plomar/users/" + user + "/ldb-new/" + user + ".hv");
    if (!c.openWithOutKey()) return -1;
    SQLResultSet rs = c.executeQuery(sql, {});
    return rs.next() ? rs.longLongIntForColumnIndex(0) : -1;
  }

  // Walks the set into the database and waits until `ready` holds.
  void walk(const std::function<bool()>& ready) {
    ASSERT_TRUE(app->sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user}, {"Profile", profile}})));
    ASSERT_TRUE(waitFor(ready)) << trace("DeduplicationTraceFilePath");
  }

  // The newest session log of a scheduled backup.
  std::string sessionLog() const {
    std::string newest;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup", ec)) {
      const std::string p = e.path().string(), name = e.path().filename().string();
      if (name.find('.') == std::string::npos && name.find("_error") == std::string::npos && p > newest) newest = p;
    }
    return platform::fileio::readFile(newest).value_or("");
  }

  // Makes an item due now and waits for the runner's `n`th job end; the job's summary.
  std::string runJob(std::size_t n, const std::string& quotaServer = "", const std::string& setFile = "") {
    NuberoScheduleItem item;
    item.quotaServerName = quotaServer;
    item.processReferenceFile = setFile;
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.frequency = NuberoScheduleItem::kDaily;
    item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
    EXPECT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
    EXPECT_TRUE(waitFor([&] { return occurrences(trace("ScheduleTraceFilePath"), " ended: ") >= n; }))
        << trace("ScheduleTraceFilePath") << trace("DeduplicationTraceFilePath");
    // The newest summary.
    std::string newest, text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup", ec)) {
      const std::string p = e.path().string();
      if (platform::text::endsWith(p, ".summary") && p > newest) newest = p;
    }
    return platform::fileio::readFile(newest).value_or("");
  }

  // The account signs in with its own key: the sign-in keeps it scrambled in the account's folder,
  // the server holds it too. The key text.
  std::string ownKey() {
    const std::string key = "own-key-3141";
    writeFile(userPath("LoginDetailsFilePath"),
              Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}, {"EncType", "PRIVATE"}}));
    const std::string kept = keys.value("ApplicationRootFolderPath") + "/" + user + "/W9U5T8W6D3X3T9E2";
    fs::create_directories(fs::path(kept).parent_path());
    EXPECT_TRUE(platform::fileio::atomicWrite(kept, NSStringHalvernExtension::encryptedString(key).value_or(""), 0600));
    fs::create_directories(store + "/" + user);
    EXPECT_TRUE(platform::fileio::atomicWrite(store + "/" + user + "/pvtkey", key, 0600));
    return key;
  }

  // Every engine run that reaches the server names a key file, the job's runs (`kind` and the
  // uploads of its lists) the job folder's one, and none carries the key itself.
  void expectTheKeyFileOnEveryRun(const std::string& key, const char* kind) const {
    const std::string runs = platform::fileio::readFile(keys.path("engine-args")).value_or("");
    const std::string file = "--pvt-key=" + userPath("ScheduleBackupFolderPath") + "/hvkey.txt";
    const std::string jobList = "--files-from=" + userPath("ScheduleBackupFolderPath") + "/";
    EXPECT_GT(occurrences(runs, kind), 0u) << runs;
    std::size_t jobRuns = 0;
    for (const std::string& run : platform::text::split(runs, "\n")) {
      if (run.find("::home") == std::string::npos) continue;
      EXPECT_NE(run.find("--pvt-key=/"), std::string::npos) << run;
      if (run.find(kind) == std::string::npos && run.find(jobList) == std::string::npos) continue;
      ++jobRuns;
      EXPECT_NE(run.find(file), std::string::npos) << run;
    }
    EXPECT_GT(jobRuns, 0u);
    EXPECT_EQ(runs.find(key), std::string::npos);
  }

  // Every changed content has the same length, unlike any first one.
  static std::string changed(int i) { return "CHANGED CONTENT NUMBER " + std::to_string(100000 + i); }

  std::unique_ptr<plomartest::FakePeer> app;
};

TEST_F(RunnerDatabaseUploadThroughTheDaemon, EachContentGoesUpOnceTheRestIsLinkedAndTheNextJobSendsOnlyWhatChanged) {
  // 8,500 small files and 1,500 large ones holding 500 contents three times each: 9,000 uploads
  // and 1,000 links.
  constexpr int kFiles = 10000, kLargeFiles = 1500, kCopies = 3;
  const std::vector<std::string> files = makeTree(kFiles, kLargeFiles, kCopies);
  ASSERT_NO_FATAL_FAILURE(launch());
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == kFiles; });

  const std::string first = runJob(1);
  EXPECT_NE(first.find("Status: Success"), std::string::npos) << first << trace("DeduplicationTraceFilePath");
  EXPECT_NE(first.find("Files backed up now: 9000, "), std::string::npos) << first;
  EXPECT_NE(first.find("Files linked: 1000\n"), std::string::npos)
      << first << trace("DeduplicationTraceFilePath").substr(0, 20000);
  for (const std::string& f : files) ASSERT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
  // Recorded as backed up once the job has ended.
  EXPECT_TRUE(waitFor([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE BACKUP_STATUS != 0") == 0; }));

  // Ten changed files, small and large: the next walk marks them and the job sends those ten.
  const std::vector<int> changes = {0, 1, 2, 3, 4, 5, 6, 7, kFiles - kLargeFiles, kFiles - 1};
  for (int i : changes) {
    if (i < kFiles - kLargeFiles) ASSERT_TRUE(platform::fileio::atomicWrite(fileOf(i), changed(i), 0644));
    else writeLarge(fileOf(i), changed(i));
  }
  walk([&] {
    return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == kFiles &&
           countRows("SELECT COUNT(*) FROM hvfile WHERE FILE_SIZE = " + std::to_string(changed(0).size())) == 8;
  });
  const std::string second = runJob(2);
  EXPECT_NE(second.find("Status: Success"), std::string::npos) << second;
  EXPECT_NE(second.find("Files backed up now: 10, "), std::string::npos) << second << trace("DeduplicationTraceFilePath");
  for (int i : changes) EXPECT_EQ(platform::fileio::readFile(stored(fileOf(i))), platform::fileio::readFile(fileOf(i))) << i;
  // The other copies of a changed large file keep the content they had.
  EXPECT_EQ(platform::fileio::readFile(stored(fileOf(kFiles - kLargeFiles + 1))),
            platform::fileio::readFile(fileOf(kFiles - kLargeFiles + 1)));
}

// A job fed from the database tells what its walk tells: its summary notes the files the
// account's rules left out and the set item on a drive that is gone, and the progress of the files
// it needed not send carries its elapsed and estimated times and its pace.
TEST_F(RunnerDatabaseUploadThroughTheDaemon, ItsSummaryNotesExclusionsAndGoneDrivesAndItsProgressItsTimesAndPace) {
  constexpr int kFiles = 40, kLargeFiles = 8, kCopies = 2;
  const std::vector<std::string> files = makeTree(kFiles, kLargeFiles, kCopies);
  const std::string gone = keys.mediaRoot() + "/Travel Disk/photos";
  writeFile(userPath("BackupsetPath"), Value::array({tree, gone}));
  writeFile(userPath("ApplicationUserDefault"),
            Value::dictionary({{user, Value::dictionary({{"User specified Exclusion", Value::dictionary({{tree + "/d3", true}})}})}}));
  ASSERT_NO_FATAL_FAILURE(launch());
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == kFiles - 2; });
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), 60s));
  ASSERT_TRUE(monitor.ping(user, profile, true));

  const std::string summary = runJob(1);
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary << trace("DeduplicationTraceFilePath");
  EXPECT_NE(summary.find("Some of the files/folders selected for backup may have been excluded from the operation."),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("NOTE:  Files / folders may not be considered for backup if the selected drives are disconnected."),
            std::string::npos)
      << summary;
  EXPECT_NE(sessionLog().find("File/Folder does not exist: " + gone), std::string::npos) << sessionLog();
  for (const std::string& f : files) {
    if (f.find("/d3/") != std::string::npos) EXPECT_FALSE(fs::exists(stored(f))) << f;
    else EXPECT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
  }

  // The linked files' progress: the database road's own messages (they count files remaining).
  std::size_t seen = 0;
  while (std::optional<Value> m = monitor.readFrameOfType("Progress", 2s)) {
    const Value& d = (*m)["data"];
    if ((*m)["State"].asString() != "InProgress" || !d.isDictionary() || !d.contains("dedupRemainingFiles")) continue;
    ++seen;
    SCOPED_TRACE(platform::plist::serialize(d).value_or(""));
    const std::string elapsed = d["elapsedtime"].asString(), estimate = d["estimatedTime"].asString();
    EXPECT_EQ(elapsed.size(), 8u);
    EXPECT_EQ(elapsed.find_first_not_of("0123456789:"), std::string::npos);
    EXPECT_EQ(estimate.size(), 8u);
    EXPECT_EQ(d["showPercentage"].asString(), "Yes");
    EXPECT_NE(d["transferSpeed"].asString().find(" out of "), std::string::npos);
    const std::string rate = d["RemoteTransferSpeed"].asString();
    ASSERT_TRUE(platform::text::endsWith(rate, "kB/s"));
    EXPECT_EQ(rate.substr(0, rate.size() - 4).find_first_not_of("0123456789"), std::string::npos);
  }
  EXPECT_GT(seen, 0u);
  // The account's desktop application follows the same progress.
  bool applicationSaw = false;
  while (std::optional<Value> m = app->readFrameOfType("Progress", 2s)) {
    const Value& d = (*m)["data"];
    applicationSaw = applicationSaw || ((*m)["State"].asString() == "InProgress" && d.isDictionary() &&
                                        d.contains("dedupRemainingFiles") && d.contains("elapsedtime"));
  }
  EXPECT_TRUE(applicationSaw);
}

// An account of its own key: the content checks, the links and the uploads all name its key file.
TEST_F(RunnerDatabaseUploadThroughTheDaemon, AnOwnKeyAccountsChecksLinksAndUploadsNameItsKeyFile) {
  const std::string key = ownKey();
  constexpr int kFiles = 60, kLargeFiles = 20, kCopies = 2;
  const std::vector<std::string> files = makeTree(kFiles, kLargeFiles, kCopies);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_ARGS_LOG", keys.path("engine-args")}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == kFiles; });
  const std::string summary = runJob(1);
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary << trace("DeduplicationTraceFilePath");
  EXPECT_NE(summary.find("Files linked: 10\n"), std::string::npos) << summary;
  for (const std::string& f : files) ASSERT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
  expectTheKeyFileOnEveryRun(key, "--dedup-check");
}

// A file linked on the server to a content the job uploaded is told as backed up in the session
// log and in the session text that reaches the server, once each.
TEST_F(RunnerDatabaseUploadThroughTheDaemon, EachLinkedFileIsBackedUpInTheSessionTextTheServerGets) {
  constexpr int kFiles = 40, kLargeFiles = 20, kCopies = 2;
  const std::vector<std::string> files = makeTree(kFiles, kLargeFiles, kCopies);
  ASSERT_NO_FATAL_FAILURE(launch());
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == kFiles; });
  const std::string summary = runJob(1);
  ASSERT_NE(summary.find("Files linked: 10\n"), std::string::npos) << summary << trace("DeduplicationTraceFilePath");
  const std::string log = sessionLog();
  EXPECT_EQ(occurrences(log, "[Full Backup] Backed up file: "), 10u) << log;
  // The server's copy of the session text: its name is in the job's record.
  std::string text;
  ASSERT_TRUE(waitFor([&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(store + "/" + user + "/home/backup_restore_logs_do_not_delete", ec))
      if (e.is_regular_file() && e.path().parent_path().filename() == "log")
        text = platform::fileio::readFile(e.path().string()).value_or("");
    return !text.empty();
  })) << trace("DaemonTraceFilePath");
  std::size_t linked = 0;
  for (int i = kFiles - kLargeFiles; i < kFiles; ++i) {
    const std::size_t n = occurrences(text, "[Full Backup] Backed up file: " + fileOf(i) + " File Size: ");
    EXPECT_LE(n, 1u) << fileOf(i);
    linked += n;
  }
  EXPECT_EQ(linked, 10u) << text;
}

TEST_F(RunnerDatabaseUploadThroughTheDaemon, ACancelMidJobResetsTheChecksumsAndTheNextJobSendsOnlyTheRest) {
  constexpr int kFiles = 3000;
  const std::vector<std::string> files = makeTree(kFiles, 0, 1);
  // Slow enough that the cancel comes while most files are still to go.
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", "10"}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == kFiles; });
  const auto storedCount = [&] {
    int n = 0;
    for (const std::string& f : files) n += platform::fileio::exists(stored(f));
    return n;
  };

  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
  ASSERT_TRUE(waitFor([&] { return storedCount() >= 300; })) << trace("ScheduleTraceFilePath");
  ASSERT_EQ(legacy::ScriptingEntry::send(keys.value("ScriptingSocketPath"), "cancel"), "ok");
  ASSERT_TRUE(waitFor([&] { return occurrences(trace("ScheduleTraceFilePath"), " ended: ") >= 1; }))
      << trace("ScheduleTraceFilePath");
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ended: Cancelled"), std::string::npos) << trace("ScheduleTraceFilePath");
  // Once the job's end is recorded: no content check is left over, every file the job counted is
  // backed up in the database, with the engines' last lines after the cancel, and nothing that
  // never reached the server. (An engine stopped between storing a file and its line has said
  // nothing of it: the next job lists it again and the server holds it in step.)
  const std::int64_t counted = static_cast<std::int64_t>(occurrences(sessionLog(), "Backed up file: "));
  ASSERT_GT(counted, 0);
  const auto recorded = [&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE BACKUP_STATUS = 0 AND HASH_VALUE != ''"); };
  ASSERT_TRUE(waitFor([&] { return countRows("SELECT COUNT(*) FROM hvchecksum") == 0 && recorded() >= counted; }))
      << storedCount() << " stored, " << counted << " counted, " << recorded() << " recorded, "
      << countRows("SELECT COUNT(*) FROM hvchecksum") << " checksums left";
  const int kept = storedCount();
  EXPECT_LE(recorded(), kept);
  ASSERT_LT(kept, kFiles) << "the cancel came too late to leave any rest";

  // The next job at the engine's own pace.
  ASSERT_NO_FATAL_FAILURE(relaunch());
  const std::string second = runJob(2);
  EXPECT_NE(second.find("Status: Success"), std::string::npos) << second;
  EXPECT_NE(second.find("Files backed up now: " + std::to_string(kFiles - kept) + ", "), std::string::npos)
      << kept << " were stored before\n" << second;
  for (const std::string& f : files) ASSERT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
}

TEST_F(RunnerDatabaseUploadThroughTheDaemon, ADaemonKilledMidJobLeavesAWholeCatalogueAndTheNextJobEndsWithEveryFile) {
  constexpr int kFiles = 2000;
  const std::vector<std::string> files = makeTree(kFiles, 0, 1);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", "3"}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == kFiles; });
  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
  const auto storedCount = [&] {
    int n = 0;
    for (const std::string& f : files) n += platform::fileio::exists(stored(f));
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return storedCount() >= 200; })) << trace("ScheduleTraceFilePath");
  daemon->kill(9);
  ASSERT_TRUE(daemon->wait(10000ms));
  // The catalogue is whole after the kill: every row still there and the file sound.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''"), kFiles);
  {
    SQLConnection c(home + "/.local/share/plomar/users/" + user + "/ldb-new/" + user + ".hv");
    ASSERT_TRUE(c.openWithOutKey());
    SQLResultSet rs = c.executeQuery("PRAGMA integrity_check", {});
    ASSERT_TRUE(rs.next());
    EXPECT_EQ(rs.stringForColumnIndex(0), "ok");
  }
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string next = runJob(1);
  EXPECT_NE(next.find("Status: Success"), std::string::npos) << next << trace("ScheduleTraceFilePath");
  for (const std::string& f : files) ASSERT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
}

TEST_F(RunnerDatabaseUploadThroughTheDaemon, AContentCheckThatWritesToStandardErrorFailsWithItsTextAndItsFilesStayQueued) {
  constexpr int kFiles = 30, kLargeFiles = 6, kCopies = 2;
  const std::vector<std::string> files = makeTree(kFiles, kLargeFiles, kCopies);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_FAULT_ONLY", "--dedup-check"},
                                  {"ENGINE_SIM_FAULT_STREAM", "stderr"},
                                  {"ENGINE_SIM_ERROR_TEXT", "nbqarn error: connection reset by peer"}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == kFiles; });

  const std::string first = runJob(1);
  EXPECT_NE(first.find("Status: Failure"), std::string::npos) << first;
  EXPECT_NE(first.find("Files backed up now: " + std::to_string(kFiles - kLargeFiles) + ", "), std::string::npos) << first;
  EXPECT_NE(sessionLog().find("nbqarn error: connection reset by peer"), std::string::npos) << sessionLog();
  // The small files went up and are recorded; the large ones are neither stored nor marked.
  EXPECT_TRUE(waitFor([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE BACKUP_STATUS != 0") == kLargeFiles; }))
      << countRows("SELECT COUNT(*) FROM hvfile WHERE BACKUP_STATUS != 0");
  for (int i = kFiles - kLargeFiles; i < kFiles; ++i) EXPECT_FALSE(fs::exists(stored(fileOf(i)))) << i;

  // Once the checks answer, the next job sends what stayed queued. Its monitor hears the run's
  // size and the linked files.
  ASSERT_NO_FATAL_FAILURE(relaunch());
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), 60s));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  const std::string second = runJob(2);
  bool sized = false, linkedFile = false;
  while (std::optional<Value> m = monitor.readFrameOfType("Progress", 2s)) {
    sized = sized || (*m)["State"].asString() == "SizeCalculated";
    const Value& d = (*m)["data"];
    if ((*m)["State"].asString() != "InProgress" || !d.isDictionary()) continue;
    EXPECT_GE(std::atoll(d["dedupRemainingFiles"].asString().c_str()), 0);
    linkedFile = linkedFile || d["tansferMode"].asString() == "[Full Backup]";
  }
  EXPECT_TRUE(sized);
  EXPECT_TRUE(linkedFile);
  EXPECT_NE(second.find("Status: Success"), std::string::npos) << second << trace("DeduplicationTraceFilePath");
  EXPECT_NE(second.find("Files backed up now: " + std::to_string(kLargeFiles / kCopies) + ", "), std::string::npos) << second;
  EXPECT_NE(second.find("Files linked: " + std::to_string(kLargeFiles - kLargeFiles / kCopies) + "\n"), std::string::npos)
      << second;
  for (const std::string& f : files) EXPECT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
  EXPECT_TRUE(waitFor([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE BACKUP_STATUS != 0") == 0; }));
}

// A content check refused for the account itself ends the job with the account's text, no
// further check is asked, and the account's application is told what to ask the user for.
TEST_F(RunnerDatabaseUploadThroughTheDaemon, AnAccountErrorOfAContentCheckEndsTheJobWithItsText) {
  constexpr int kFiles = 30, kLargeFiles = 6, kCopies = 2;
  makeTree(kFiles, kLargeFiles, kCopies);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_FAULT_ONLY", "--dedup-check"},
                                  {"ENGINE_SIM_FAULT_STREAM", "stderr"},
                                  {"ENGINE_SIM_ERROR_TEXT", "@ERROR: encryption verification failed"},
                                  {"ENGINE_SIM_ARGS_LOG", keys.path("engine-args")}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == kFiles; });
  const std::string summary = runJob(1);
  EXPECT_NE(summary.find("Reason: encryption verification failed"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Status: Failure"), std::string::npos) << summary;
  EXPECT_TRUE(app->readFrameOfType("IncorrectEncryptionKey", 30s));
  std::size_t checks = 0;
  for (const std::string& run : platform::text::split(platform::fileio::readFile(keys.path("engine-args")).value_or(""), "\n"))
    checks += run.find("--dedup-check") != std::string::npos ? 1 : 0;
  EXPECT_EQ(checks, 1u);
}

// A content check refused for the account's quota ends the job as the quota's end, with its
// text and its failed day, and no further check is asked.
TEST_F(RunnerDatabaseUploadThroughTheDaemon, AContentCheckRefusedForTheQuotaEndsTheJobAsTheQuotasEnd) {
  constexpr int kFiles = 30, kLargeFiles = 6, kCopies = 2;
  makeTree(kFiles, kLargeFiles, kCopies);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_FAULT_ONLY", "--dedup-check"},
                                  {"ENGINE_SIM_ERROR_TEXT", "nbqarn error: some files could not be transferred due to quota over limit"},
                                  {"ENGINE_SIM_ARGS_LOG", keys.path("engine-args")}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == kFiles; });
  const std::string summary = runJob(1);
  EXPECT_NE(summary.find("You have exceeded the allocated quota limit."), std::string::npos) << summary;
  EXPECT_NE(summary.find("Status: Failure"), std::string::npos) << summary;
  const Value days =
      platform::plist::readFile(platform::text::format(keys.value("BackupFailCountFilePath"), {user})).value_or(Value());
  EXPECT_EQ(days["BackuoFailCount"].toInt(), 1);
  EXPECT_EQ(days["BackupFailureMsg"].asString(),
            "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.");
  std::size_t checks = 0;
  for (const std::string& run : platform::text::split(platform::fileio::readFile(keys.path("engine-args")).value_or(""), "\n"))
    checks += run.find("--dedup-check") != std::string::npos ? 1 : 0;
  EXPECT_EQ(checks, 1u);
}

TEST_F(RunnerDatabaseUploadThroughTheDaemon, AnAccountWithoutContentChecksPagesThroughItsDatabaseAndSendsEveryFileOnce) {
  // The account's own information makes it deduplicating, without the content checks.
  fs::remove(userPath("DeduplicationSettingFilePath"));
  constexpr int kFiles = 300;
  const std::vector<std::string> files = makeTree(kFiles, 4, 2);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_ARGS_LOG", keys.path("engine-args")}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == kFiles; });
  const std::string summary = runJob(1);
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary << trace("ScheduleTraceFilePath");
  EXPECT_NE(summary.find("Files backed up now: " + std::to_string(kFiles) + ", "), std::string::npos) << summary;
  for (const std::string& f : files) EXPECT_EQ(platform::fileio::readFile(stored(f)), platform::fileio::readFile(f)) << f;
  EXPECT_EQ(occurrences(platform::fileio::readFile(keys.path("engine-args")).value_or(""), "--dedup-check"), 0u);
  EXPECT_NE(trace("ScheduleTraceFilePath").find("database-fed upload for user svc (kind 2)"), std::string::npos);
}

TEST_F(RunnerDatabaseUploadThroughTheDaemon, AJobWithoutQuotaFiguresAsksTheScriptsWithThePasswordInTheBodyOnly) {
  plomartest::FixtureHttpsServer service;
  service.script("/cgi-bin/recalculate_mac.cgi", {plomartest::FixtureReply::withStatus(200, "2097152:1024")});
  service.script("/cgi-bin/nuberoe_get_halvern_and_nubero_new",
                 {plomartest::FixtureReply::withStatus(200, "halvern:sib:sibpass:2147483648:Personal")});
  keys.set("UserDetailsWebHost", service.url(""));
  writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"ExtraCABundleFile", service.caFile()}}));
  const std::string password = "se cret&pass=word";
  writeFile(userPath("LoginDetailsFilePath"),
            Value::dictionary({{"NuberoUsername", user},
                               {"serverName", "127.0.0.1"},
                               {"NuberoPassword", NSStringHalvernExtension::encryptedString(password).value_or("")}}));
  makeTree(20, 2, 2);
  ASSERT_NO_FATAL_FAILURE(launch());
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == 20; });
  const std::string summary = runJob(1, service.hostPort());
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary;

  // The used space (KB) from the quota server, with what the job then sent in full on top (its
  // one large content of 1 MiB and the small files); the total (bytes) from the account script.
  const Value quota = platform::plist::readFile(userPath("UserDetailsPath")).value_or(Value());
  EXPECT_NEAR(QuotaDetailsFile::readNumber(quota["USEDQUOTASIZE"]), 2.0, 0.01) << platform::plist::serialize(quota).value_or("");
  EXPECT_DOUBLE_EQ(QuotaDetailsFile::readNumber(quota["TOTALQUOTASIZE"]), 2048.0);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, r.path);
    EXPECT_EQ(r.body.find("se cret"), std::string::npos) << r.body;
  }
  EXPECT_EQ(requests[0].form.at("PASSWD"), password);
  EXPECT_EQ(requests[1].form.at("pass"), password);
}

TEST_F(RunnerDatabaseUploadThroughTheDaemon, ACriticalAccountErrorOfTheIndexCheckEndsTheJobWithItsTextAndSendsNothing) {
  writeFile(userPath("DeviceInfoPath"), Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  makeTree(12, 4, 2);
  fs::create_directories(store + "/" + user);
  ASSERT_TRUE(platform::fileio::atomicWrite(store + "/" + user + "/account-error", "@ERROR: password mismatch", 0644));
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_ARGS_LOG", keys.path("engine-args")}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == 12; });

  const std::string summary = runJob(1);
  EXPECT_NE(summary.find("Unable to login to account 'svc'.\nReason: Password mismatch."), std::string::npos) << summary;
  EXPECT_NE(summary.find("Status: Failure"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Files backed up now: 0, "), std::string::npos) << summary;
  // The index check asked about the device's changes once; no upload, check or link followed.
  const std::string runs = platform::fileio::readFile(keys.path("engine-args")).value_or("");
  std::size_t indexChecks = 0, others = 0;
  for (const std::string& run : platform::text::split(runs, "\n")) {
    // The job's session log goes up at its end whatever the job did.
    if (run.empty() || run.find("--create-chk") != std::string::npos || run.find("--backup-log") != std::string::npos)
      continue;
    ++(run.find("--app-index64") != std::string::npos ? indexChecks : others);
  }
  EXPECT_EQ(indexChecks, 1u) << runs;
  EXPECT_EQ(others, 0u) << runs;
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM hvfile WHERE BACKUP_STATUS != 0"), 12);
  // A failed day of the account, as every failed job is, though no file was counted.
  const Value days =
      platform::plist::readFile(platform::text::format(keys.value("BackupFailCountFilePath"), {user})).value_or(Value());
  EXPECT_EQ(days["BackuoFailCount"].toInt(), 1);
  EXPECT_EQ(days["BackupFailureMsg"].asString(), "Backup failed");
}

// The index check's key and device errors end the job with their texts and tell the account's
// desktop application what to ask the user for.
TEST_F(RunnerDatabaseUploadThroughTheDaemon, AKeyOrDeviceErrorOfTheIndexCheckTellsTheAccountsApplicationWhatToAskFor) {
  writeFile(userPath("DeviceInfoPath"), Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  makeTree(12, 4, 2);
  fs::create_directories(store + "/" + user);
  struct Case {
    const char* error;
    const char* frame;
    const char* reason;
  } cases[] = {
      {"@ERROR: encryption verification failed", "IncorrectEncryptionKey", "Reason: encryption verification failed"},
      {"@ERROR: failed to get the device information", "InvalidDeviceId", "Reason: Failed to get the device information"},
      {"@ERROR: device is deleted/removed.", "DeviceIsDeleted", "Reason: Device is deleted/removed"},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(platform::fileio::atomicWrite(store + "/" + user + "/account-error", c.error, 0644));
    if (n == 0) {
      ASSERT_NO_FATAL_FAILURE(launch());
      walk([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") == 12; });
    } else {
      ASSERT_NO_FATAL_FAILURE(relaunch());
    }
    const std::string summary = runJob(++n);
    EXPECT_NE(summary.find(c.reason), std::string::npos) << summary;
    EXPECT_NE(summary.find("Status: Failure"), std::string::npos) << summary;
    const std::optional<Value> told = app->readFrameOfType(c.frame, 30s);
    EXPECT_TRUE(told) << c.frame;
  }
}

// A plain account: the walk fills the database, and the job checks each page of files to back up
// against the modification times the server holds before sending it.
class PlainAccountThroughTheDaemon : public RunnerDatabaseUploadThroughTheDaemon {
 protected:
  void SetUp() override {
    RunnerDatabaseUploadThroughTheDaemon::SetUp();
    if (IsSkipped()) return;
    fs::remove(userPath("DeduplicationSettingFilePath"));
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
  }
  std::int64_t countRows(const std::string& sql) const {
    SQLConnection c(home + "/.local/share/plomar/users/" + user + "/ldb-prod/" + user + ".hv");
    if (!c.openWithOutKey()) return -1;
    SQLResultSet rs = c.executeQuery(sql, {});
    return rs.next() ? rs.longLongIntForColumnIndex(0) : -1;
  }
  bool execute(const std::string& sql) const {
    SQLConnection c(home + "/.local/share/plomar/users/" + user + "/ldb-prod/" + user + ".hv");
    return c.openWithOutKey() && c.executeUpdate(sql, {});
  }
  std::string engineRuns() const { return platform::fileio::readFile(keys.path("engine-args")).value_or(""); }
};

TEST_F(PlainAccountThroughTheDaemon, TheJobAsksTheServerAboutEachPageAndSendsOnlyTheChangedFiles) {
  constexpr int kFiles = 300;
  const std::vector<std::string> files = makeTree(kFiles, 4, 2);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_ARGS_LOG", keys.path("engine-args")}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile") == kFiles; });
  const std::string first = runJob(1);
  EXPECT_NE(first.find("Status: Success"), std::string::npos) << first << trace("ScheduleTraceFilePath");
  EXPECT_NE(first.find("Files backed up now: " + std::to_string(kFiles) + ", "), std::string::npos) << first;
  for (const std::string& f : files) ASSERT_TRUE(platform::fileio::readFile(stored(f)) == platform::fileio::readFile(f)) << f;
  EXPECT_NE(trace("ScheduleTraceFilePath").find("database-fed upload for user svc (kind 0)"), std::string::npos);
  EXPECT_GT(occurrences(engineRuns(), "--mdt-check"), 0u);
  EXPECT_TRUE(waitFor([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE BACKUP_STATUS != 0") == 0; }));

  // Five changed files, and statuses that say every file is to be sent: the server's modification
  // times alone tell the job what to send.
  const std::vector<int> changes = {0, 1, 2, 3, kFiles - 1};
  for (int i : changes) {
    if (i < kFiles - 4) ASSERT_TRUE(platform::fileio::atomicWrite(fileOf(i), changed(i), 0644));
    else writeLarge(fileOf(i), changed(i));
  }
  walk([&] {
    return countRows("SELECT COUNT(*) FROM hvfile") == kFiles &&
           countRows("SELECT COUNT(*) FROM hvfile WHERE FILE_SIZE = " + std::to_string(changed(0).size())) == 4;
  });
  ASSERT_TRUE(execute("UPDATE hvfile SET BACKUP_STATUS = 1"));
  const std::string second = runJob(2);
  EXPECT_NE(second.find("Status: Success"), std::string::npos) << second;
  EXPECT_NE(second.find("Files backed up now: 5, "), std::string::npos) << second << trace("DeduplicationTraceFilePath");
  for (int i : changes) EXPECT_TRUE(platform::fileio::readFile(stored(fileOf(i))) == platform::fileio::readFile(fileOf(i))) << i;
  EXPECT_TRUE(waitFor([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE BACKUP_STATUS != 0") == 0; }));
}

// A modification-time check refused for the device ends the job with the device's text, and the
// account's application is told to ask for a new sign-in, as after a content check.
TEST_F(PlainAccountThroughTheDaemon, AModificationTimeCheckRefusedForTheDeviceTellsTheAccountsApplication) {
  makeTree(20, 0, 1);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_FAULT_ONLY", "--mdt-check"},
                                  {"ENGINE_SIM_ERROR_TEXT", "@ERROR: Invalid device id"}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile") == 20; });
  const std::string summary = runJob(1);
  EXPECT_NE(summary.find("Reason: Failed to get the device information"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Status: Failure"), std::string::npos) << summary;
  EXPECT_TRUE(app->readFrameOfType("InvalidDeviceId", 30s));
}

// An account of its own key: the modification-time checks and the uploads name its key file.
TEST_F(PlainAccountThroughTheDaemon, AnOwnKeyAccountsModificationTimeChecksNameItsKeyFile) {
  const std::string key = ownKey();
  constexpr int kFiles = 40;
  const std::vector<std::string> files = makeTree(kFiles, 2, 1);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_ARGS_LOG", keys.path("engine-args")}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile") == kFiles; });
  const std::string summary = runJob(1);
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary << trace("ScheduleTraceFilePath");
  for (const std::string& f : files) ASSERT_TRUE(platform::fileio::readFile(stored(f)) == platform::fileio::readFile(f)) << f;
  expectTheKeyFileOnEveryRun(key, "--mdt-check");
}

TEST_F(PlainAccountThroughTheDaemon, AnAccountWithAComputerFolderIsCheckedInThatFolder) {
  writeFile(keys.value("MultiplePCStateFilePath"),
            Value::dictionary({{user, Value::dictionary({{"EnableMultipleMacBackupKey", "1"}, {"MultipleMacFolderName", "MyMac"}})}}));
  constexpr int kFiles = 20;
  const std::vector<std::string> files = makeTree(kFiles, 0, 1);
  ASSERT_NO_FATAL_FAILURE(launch());
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile") == kFiles; });
  const std::string first = runJob(1);
  EXPECT_NE(first.find("Files backed up now: " + std::to_string(kFiles) + ", "), std::string::npos) << first;
  for (const std::string& f : files)
    ASSERT_TRUE(platform::fileio::readFile(store + "/" + user + "/home/MyMac" + f) == platform::fileio::readFile(f)) << f;
  ASSERT_TRUE(waitFor([&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE BACKUP_STATUS != 0") == 0; }));
  ASSERT_TRUE(execute("UPDATE hvfile SET BACKUP_STATUS = 1"));
  const std::string second = runJob(2);
  EXPECT_NE(second.find("Status: Success"), std::string::npos) << second;
  EXPECT_NE(second.find("Files backed up now: 0, "), std::string::npos) << second;
}

TEST_F(PlainAccountThroughTheDaemon, AFailedModificationTimeCheckSendsItsPageWithItsTextInTheLog) {
  constexpr int kFiles = 40;
  const std::vector<std::string> files = makeTree(kFiles, 2, 2);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_FAULT_ONLY", "--mdt-check"},
                                  {"ENGINE_SIM_FAULT_STREAM", "stderr"},
                                  {"ENGINE_SIM_ERROR_TEXT", "nbqarn error: connection reset by peer"}}));
  walk([&] { return countRows("SELECT COUNT(*) FROM hvfile") == kFiles; });
  const std::string summary = runJob(1);
  EXPECT_NE(summary.find("Files backed up now: " + std::to_string(kFiles) + ", "), std::string::npos) << summary;
  EXPECT_NE(sessionLog().find("nbqarn error: connection reset by peer"), std::string::npos) << sessionLog();
  for (const std::string& f : files) ASSERT_TRUE(platform::fileio::readFile(stored(f)) == platform::fileio::readFile(f)) << f;
}

// The login check of admission, with the daemon past its start-up minutes so that the login
// script may be asked (the fixture HTTPS server plays the service's scripts).
class LoginCheckThroughTheDaemon : public RunnerDatabaseUploadThroughTheDaemon {
 protected:
  void SetUp() override {
    RunnerDatabaseUploadThroughTheDaemon::SetUp();
    if (IsSkipped()) return;
    fs::remove(keys.value("RemoteLoginCount"));
    keys.set("UserDetailsWebHost", service.url(""));
    writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"ExtraCABundleFile", service.caFile()}}));
    writeFile(userPath("LoginDetailsFilePath"),
              Value::dictionary({{"NuberoUsername", user},
                                 {"serverName", "127.0.0.1"},
                                 {"NuberoPassword", NSStringHalvernExtension::encryptedString(password).value_or("")}}));
  }
  void expectSecretsInBodiesOnly() const {
    for (const auto& r : service.requests()) {
      EXPECT_EQ(r.method, "POST") << r.target;
      EXPECT_EQ(r.target, r.path);
      EXPECT_EQ(r.target.find("cret"), std::string::npos) << r.target;
      EXPECT_EQ(r.body.find("se cret"), std::string::npos) << r.body;
    }
  }
  plomartest::FixtureHttpsServer service;
  const std::string password = "se cret&pass=word";
};

TEST_F(LoginCheckThroughTheDaemon, AQarnAccountTakesTheScriptsAddressesIntoItsItemAndLoginDetailsOnceADay) {
  service.script("/cgi-bin/v1/user-details.cgi",
                 {plomartest::FixtureReply::withStatus(200, "<root><item message=\"SUCCESS\" accstat=\"Y\" acctype=\"HVSYNC\" "
                                                            "qarnsrvrip=\"127.0.0.1\" qarnwebsrvr=\"" + service.hostPort() +
                                                            "\"/></root>")});
  service.script("/cgi-bin/recalculate_mac.cgi", {plomartest::FixtureReply::withStatus(200, "2097152:1024")});
  // The quota server's other name, from the deployment's host map.
  writeFile(keys.value("DeploymentSettingsFile"),
            Value::dictionary({{"ExtraCABundleFile", service.caFile()},
                               {"WebHostOfScriptHost", Value::dictionary({{service.hostPort(), "www.example.test"}})}}));
  makeTree(10, 0, 1);
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string first = runJob(1);
  EXPECT_NE(first.find("Status: Success"), std::string::npos) << first << trace("DaemonTraceFilePath");
  const auto items = SchedulesArchive(keys.value("SchedulerSettingsFile")).read().value_or(SchedulesArchive::Items{});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].quotaServername(), service.hostPort());
  EXPECT_EQ(items[0].serverName, "127.0.0.1");
  const Value login = platform::plist::readFile(userPath("LoginDetailsFilePath")).value_or(Value());
  EXPECT_EQ(login["quotaServername"].asString(), service.hostPort());
  EXPECT_EQ(login["serverName"].asString(), "127.0.0.1");
  EXPECT_EQ(login["127.0.0.1"].asString(), service.hostPort());
  EXPECT_EQ(login["www.example.test"].asString(), "127.0.0.1");
  EXPECT_EQ(login[user].asString(), "www.example.test");
  EXPECT_EQ(login["NuberoUsername"].asString(), user);  // the rest of the file stays
  const auto asked = [&] {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r.path == "/cgi-bin/v1/user-details.cgi";
    return n;
  };
  EXPECT_EQ(asked(), 1u);
  const std::string second = runJob(2, service.hostPort());
  EXPECT_NE(second.find("Status: Success"), std::string::npos) << second;
  EXPECT_EQ(asked(), 1u);
  expectSecretsInBodiesOnly();
  for (const auto& r : service.requests())
    if (r.path == "/cgi-bin/v1/user-details.cgi") {
      EXPECT_EQ(r.form.at("password"), password);
    }
}

// The daily call also mends an item whose set file was stored without the home in front: the
// console user's home goes before it when the file is there; the item is handed back as ever.
TEST_F(LoginCheckThroughTheDaemon, TheDailyCallPutsTheConsoleUsersHomeBeforeASetFileStoredWithoutIt) {
  service.script("/cgi-bin/v1/user-details.cgi",
                 {plomartest::FixtureReply::withStatus(200, "<root><item message=\"SUCCESS\" accstat=\"Y\" acctype=\"HVSYNC\" "
                                                            "qarnsrvrip=\"127.0.0.1\" qarnwebsrvr=\"" + service.hostPort() +
                                                            "\"/></root>")});
  makeTree(4, 0, 1);
  ASSERT_NO_FATAL_FAILURE(launch(profileAtTheConsole()));
  const std::string setFile = userPath("BackupsetPath");
  runJob(1, "", setFile.substr(home.size()));
  EXPECT_TRUE(waitFor([&] {
    const auto items = SchedulesArchive(keys.value("SchedulerSettingsFile")).read().value_or(SchedulesArchive::Items{});
    return items.size() == 1 && items[0].status == NuberoScheduleItem::kWaiting &&
           items[0].scheduleTime.secondsSince1970 > platform::Date::now().secondsSince1970 + 3600;
  }));
  const auto items = SchedulesArchive(keys.value("SchedulerSettingsFile")).read().value_or(SchedulesArchive::Items{});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].processReferenceFile, fs::weakly_canonical(setFile).string());
  EXPECT_EQ(items[0].username, user + ": " + profile);
  EXPECT_EQ(items[0].quotaServername(), service.hostPort());
}

TEST_F(LoginCheckThroughTheDaemon, AnRsyncAccountThatCannotLogInIsRefusedAndTheTunnelStaysOn) {
  fs::remove(userPath("QarnUserDetails"));
  writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
  service.script("/cgi-bin/v1/user-details.cgi",
                 {plomartest::FixtureReply::withStatus(200, "<root><item message=\"SUCCESS\" accstat=\"Y\" acctype=\"NUBERO\" "
                                                            "server2=\"127.0.0.1\" server5=\"127.0.0.1\"/></root>")});
  service.script("/cgi-bin/get_account_status", {plomartest::FixtureReply::withStatus(200, "Status: Active")});
  // The tunnel leads to a port where nothing listens: no dry run can log in.
  keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  keys.set("STunnelServerPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  makeTree(5, 0, 1);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_ARGS_LOG", keys.path("engine-args")}}));
  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
  const std::string refusal =
      "Failed to login to 'svc' account. Possible reason: Ensure that you do not have an intermittent internet connection.";
  EXPECT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find(refusal) != std::string::npos; }))
      << trace("ScheduleTraceFilePath") << trace("DaemonTraceFilePath");
  // Six dry runs, every one through the tunnel; no file of the set was sent.
  const std::string runs = platform::fileio::readFile(keys.path("engine-args")).value_or("");
  std::size_t dryRuns = 0;
  for (const std::string& run : platform::text::split(runs, "\n")) {
    // The refused job's session log goes up too.
    if (run.empty() || run.find("/SessionUpload/") != std::string::npos) continue;
    EXPECT_NE(run.find("\"-n\",\"-vvv\""), std::string::npos) << run;
    EXPECT_NE(run.find("\"svc@localhost::halvern\""), std::string::npos) << run;
    ++dryRuns;
  }
  EXPECT_EQ(dryRuns, 6u) << runs;
  EXPECT_EQ(runs.find("se cret"), std::string::npos);
  const Value prefs = platform::plist::readFile(keys.value("DeamonPreferencePath")).value_or(Value());
  EXPECT_TRUE(prefs["SKeyL"].asBool(true));
  // The login script was asked (the dry runs fail at once: once within the minute).
  std::size_t scripts = 0;
  for (const auto& r : service.requests()) scripts += r.path == "/cgi-bin/v1/user-details.cgi";
  EXPECT_EQ(scripts, 1u);
  expectSecretsInBodiesOnly();
}

}  // namespace
