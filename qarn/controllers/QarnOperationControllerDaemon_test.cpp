// The interactive online backup through the real daemon: the desktop application's peer asks with
// "BackupRestore" / "IntBackup" and hears "Progress" frames; engine-sim plays the server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "backupset_db/SQLConnection.h"
#include "logging/ViewLogsXml.h"
#include "platform/Json.h"
#include "testing/ProgramCopy.h"

#ifndef FAKE_PEER_TOOL
#error "FAKE_PEER_TOOL must name the fake peer program"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Value;

const std::set<std::string> kEnds = {"Success", "FailWithError", "Cancel", "FailWithOverQuota"};

class InteractiveBackupThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  void SetUp() override {
    OnlineBackupThroughTheDaemon::SetUp();
    if (IsSkipped()) return;
    const std::string marker = platform::text::format(keys.value("QarnUserDetails"), {user});
    fs::create_directories(fs::path(marker).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(marker, Value::dictionary()));
  }

  // A tree of `count` files with hostile names in folders of 100; the paths.
  std::vector<std::string> hostileTree(int count) {
    static const std::vector<std::string> shapes = {"plain", "it's", "say \"hi\"", "a]]b", "tail]", "$HOME", "a:b",
                                                    "caf\xc3\xa9", "\xe2\x9c\x93", "bad\xff\xfe", "sp ace", "[x]",
                                                    "--o=x", "semi;colon"};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      const std::string path = tree + "/d" + std::to_string(i / 100) + (i % 300 == 0 ? "]" : "") + "/" +
                               shapes[static_cast<std::size_t>(i) % shapes.size()] + "_" + std::to_string(i);
      EXPECT_TRUE(plomartest::writeWholeFile(path, "file " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 900), 'z')));
      out.push_back(path);
    }
    return out;
  }

  bool ask(const std::string& state) {
    return app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntBackup"},
                                                               {"State", state},
                                                               {"UserName", user},
                                                               {"Profile", profile}}));
  }

  struct Frame {
    Value message;
    std::chrono::steady_clock::time_point at;
  };
  // The "Progress" frames up to and including the end; `onFrame` may steer the run meanwhile.
  // Asks for a backup; asks again while the daemon is still letting the previous job go (a
  // request then is dropped without a frame). The frames to the end.
  std::vector<Frame> startAndFollow(std::function<void(const Value&)> onFrame = nullptr) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (!ask("Start")) break;
      std::optional<Value> first = app.readFrameOfType("Progress", 3s);
      if (!first) continue;
      std::vector<Frame> out{{*first, std::chrono::steady_clock::now()}};
      if (onFrame) onFrame(*first);
      if (kEnds.count((*first)["State"].asString())) return out;
      std::vector<Frame> rest = framesToTheEnd(onFrame);
      out.insert(out.end(), rest.begin(), rest.end());
      return out;
    }
    ADD_FAILURE() << "the backup never started" << traces();
    return {};
  }

  std::vector<Frame> framesToTheEnd(std::function<void(const Value&)> onFrame = nullptr) {
    std::vector<Frame> out;
    const auto deadline = std::chrono::steady_clock::now() + 5 * onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Value> m = app.readFrameOfType("Progress", 5s);
      if (!m) continue;
      out.push_back({*m, std::chrono::steady_clock::now()});
      if (onFrame) onFrame(*m);
      if (kEnds.count((*m)["State"].asString())) return out;
    }
    ADD_FAILURE() << "no end frame" << traces();
    return out;
  }
  static std::vector<std::string> statesOf(const std::vector<Frame>& frames) {
    std::vector<std::string> out;
    for (const Frame& f : frames) out.push_back(f.message["State"].asString());
    return out;
  }
  // The end state; a run that never started has none.
  static std::string endOf(const std::vector<Frame>& frames) {
    return frames.empty() ? std::string("(no frames)") : frames.back().message["State"].asString();
  }

  // Stored files below the store, by content.
  std::map<std::string, std::string> storedByName() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out[it->path().filename().string()] = plomartest::readWholeFile(it->path().string());
    return out;
  }
  std::vector<std::string> sessionFiles(const std::string& extension) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(userFilePath("SessionLogsNewFolderPath") + "/Backup", ec))
      if (e.path().extension() == extension) out.push_back(e.path().string());
    return out;
  }
  std::optional<std::vector<LogNode>> dayRecords() const {
    return ViewLogsXml::readDayFile(
        ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userFilePath("SessionLogsNewFolderPath")), false));
  }
  // One number from the account's backup-set database, read beside the running daemon.
  std::string catalogue(const std::string& sql) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() != user + ".hv") continue;
      SQLConnection c(it->path().string());
      if (!c.openWithOutKey()) return "unreadable";
      SQLResultSet rs = c.executeQuery(sql);
      return rs.next() ? rs.stringForColumnIndex(0) : "no row";
    }
    return "no database";
  }
  bool catalogueExec(const std::string& sql) const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() != user + ".hv") continue;
      SQLConnection c(it->path().string());
      return c.openWithOutKey() && c.executeStatements(sql);
    }
    return false;
  }
  std::vector<std::string> addFiles(const std::string& folder, const std::string& stem, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      out.push_back(tree + "/" + folder + "/" + stem + "_" + std::to_string(i));
      EXPECT_TRUE(plomartest::writeWholeFile(out.back(), stem + std::to_string(i)));
    }
    return out;
  }

  // The job has left the current-jobs file.
  bool jobGone() const {
    const std::string jobs = platform::text::standardizePath(keys.value("CurrentJobs"));
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      const Value entry = platform::plist::readFile(jobs).value_or(Value::dictionary())[user];
      if (!entry.contains("IntBackup")) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(InteractiveBackupThroughTheDaemon, AHostileTreeIsBackedUpWithItsFramesLogsAndRecordAndASecondRunSendsOneFile) {
  const std::vector<std::string> files = hostileTree(5000);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", "1"}}));
  const std::vector<Frame> frames = startAndFollow();
  const std::vector<std::string> states = statesOf(frames);
  ASSERT_FALSE(states.empty());
  ASSERT_EQ(states.back(), "Success") << platform::json::serialize(frames.back().message) << traces();
  for (const char* s : {"Start", "SizeCalculated", "InProgress"})
    EXPECT_NE(std::find(states.begin(), states.end(), s), states.end()) << s;
  EXPECT_LT(std::find(states.begin(), states.end(), "Start"), std::find(states.begin(), states.end(), "InProgress"));
  // The sender paces "InProgress" at four a second; arrivals can bunch on a loaded machine, so
  // the bound is on the whole run, with one second of slack for the delivery of the first.
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const Frame& f : frames)
    if (f.message["State"].asString() == "InProgress") at.push_back(f.at);
  if (!at.empty()) {
    const double span = std::chrono::duration<double>(at.back() - at.front()).count();
    EXPECT_LE(static_cast<double>(at.size()), 4.0 * (span + 1.0) + 1.0) << span;
  }
  const Value& end = frames.back().message["data"];
  EXPECT_EQ(end["succesFileCount"].asString(), "5000");
  EXPECT_EQ(end["failureFileCount"].asString(), "0");
  EXPECT_EQ(end["filesConsideredForBackup"].asString(), "5000");
  const std::map<std::string, std::string> stored = storedByName();
  for (const std::string& f : files) {
    auto it = stored.find(platform::text::lastPathComponent(f));
    ASSERT_NE(it, stored.end()) << f;
    ASSERT_EQ(it->second, plomartest::readWholeFile(f)) << f;
  }
  ASSERT_TRUE(jobGone());
  ASSERT_EQ(sessionFiles(".summary").size(), 1u);
  const std::string summary = plomartest::readWholeFile(sessionFiles(".summary")[0]);
  EXPECT_NE(summary.find("Files considered for backup: 5000"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Files backed up now: 5000, Size:"), std::string::npos) << summary;
  const std::string log = plomartest::readWholeFile(sessionFiles(".summary")[0].substr(0, sessionFiles(".summary")[0].size() - 8));
  EXPECT_NE(log.find("File: " + files[3]), std::string::npos);
  EXPECT_NE(log.find("Backed up successfully"), std::string::npos);
  std::optional<std::vector<LogNode>> day = dayRecords();
  ASSERT_TRUE(day) << traces();
  ASSERT_EQ(day->size(), 1u);
  EXPECT_EQ(day->front().status(), "Success");
  EXPECT_EQ(day->front().files(), "5000");

  // One file changed: only it travels.
  ASSERT_TRUE(plomartest::writeWholeFile(files[42], "changed after the first run"));
  const std::vector<Frame> again = startAndFollow();
  ASSERT_EQ(endOf(again), "Success") << traces();
  EXPECT_EQ(again.back().message["data"]["succesFileCount"].asString(), "1");
  EXPECT_EQ(again.back().message["data"]["incSuccessFileCount"].asString(), "4999");
  EXPECT_EQ(storedByName()[platform::text::lastPathComponent(files[42])], "changed after the first run");
  ASSERT_TRUE(jobGone());
  EXPECT_EQ(dayRecords().value_or(std::vector<LogNode>{}).size(), 2u);
}

TEST_F(InteractiveBackupThroughTheDaemon, APlainAccountsRunIsFedFromAFreshWalkAndARunStoppedMidWalkKeepsTheLastCatalogue) {
  const std::vector<std::string> first = hostileTree(200);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", "20"}}));
  std::vector<Frame> frames = startAndFollow();
  ASSERT_EQ(endOf(frames), "Success") << traces();
  EXPECT_EQ(frames.back().message["data"]["filesConsideredForBackup"].asString(), "200");
  EXPECT_NE(trace("InteractiveTraceFilePath").find("Normal User : deleting all records"), std::string::npos);
  ASSERT_TRUE(jobGone());

  // The next run walks again: removed files leave the catalogue, new ones join it and travel.
  for (int i = 0; i < 50; ++i) fs::remove(first[static_cast<std::size_t>(i)]);
  const std::vector<std::string> fresh = addFiles("new", "fresh", 30);
  frames = startAndFollow();
  ASSERT_EQ(endOf(frames), "Success") << traces();
  EXPECT_EQ(frames.back().message["data"]["filesConsideredForBackup"].asString(), "180");
  EXPECT_EQ(frames.back().message["data"]["succesFileCount"].asString(), "30");
  const std::map<std::string, std::string> stored = storedByName();
  for (const std::string& f : fresh) EXPECT_EQ(stored.count(platform::text::lastPathComponent(f)), 1u) << f;
  ASSERT_TRUE(jobGone());
  EXPECT_EQ(catalogue("SELECT count(*) FROM hvfile"), "180");
  EXPECT_EQ(catalogue("SELECT count(*) FROM hvfile WHERE NAME LIKE '%fresh%'"), "30");

  // Stopped as it starts, before its walk can complete: the catalogue of the last complete walk stays.
  addFiles("later", "later", 25);
  frames = startAndFollow([&](const Value& m) {
    if (m["State"].asString() == "Start") {
      ASSERT_TRUE(ask("Stop"));
    }
  });
  ASSERT_EQ(endOf(frames), "Cancel") << traces();
  ASSERT_TRUE(jobGone());
  EXPECT_EQ(catalogue("SELECT count(*) FROM hvfile"), "180") << traces();
  EXPECT_EQ(catalogue("SELECT count(*) FROM hvfile WHERE NAME LIKE '%later%'"), "0");
  EXPECT_EQ(catalogue("SELECT count(*) FROM sqlite_master WHERE name LIKE 'hvfile_old%'"), "0");
}

// A deduplicating account whose set no walk has catalogued yet: its run fails and says why,
// instead of completing with no file.
TEST_F(InteractiveBackupThroughTheDaemon, ADedupAccountsRunOverAnEmptyCatalogueFailsWithTheReasonInsteadOfSucceeding) {
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}}));
  writeUserFile("DeviceInfoPath", Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  const std::vector<std::string> files = hostileTree(20);
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::vector<Frame> frames = startAndFollow();
  ASSERT_EQ(endOf(frames), "FailWithError") << traces();
  EXPECT_NE(platform::json::serialize(frames.back().message).find("has not been walked"), std::string::npos)
      << platform::json::serialize(frames.back().message);
  const std::map<std::string, std::string> stored = storedByName();
  for (const std::string& f : files) EXPECT_EQ(stored.count(platform::text::lastPathComponent(f)), 0u) << f;
}

TEST_F(InteractiveBackupThroughTheDaemon, APlainAccountsWalkThatFailsFailsItsRunAndNoFailedWalkTakesTheLastCatalogue) {
  hostileTree(100);
  ASSERT_NO_FATAL_FAILURE(launch());
  std::vector<Frame> frames = startAndFollow();
  ASSERT_EQ(endOf(frames), "Success") << traces();
  ASSERT_TRUE(jobGone());
  ASSERT_EQ(catalogue("SELECT count(*) FROM hvfile"), "100");

  // The catalogue refuses the folder "refused": the batch holding it is not recorded and the walk fails.
  addFiles("later", "later", 10);
  addFiles("refused", "refused", 5);
  ASSERT_TRUE(catalogueExec("CREATE TRIGGER refuse BEFORE INSERT ON hvfolder WHEN NEW.NAME LIKE '%refused%' "
                            "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"));
  const auto lastCatalogueKept = [&] {
    EXPECT_EQ(catalogue("SELECT count(*) FROM hvfile"), "100");
    EXPECT_EQ(catalogue("SELECT count(*) FROM hvfile WHERE NAME LIKE '%later%'"), "0");
    EXPECT_EQ(catalogue("SELECT count(*) FROM sqlite_master WHERE name LIKE 'hvfile_old%'"), "0");
  };
  frames = startAndFollow();
  ASSERT_EQ(endOf(frames), "FailWithError") << traces();
  EXPECT_EQ(frames.back().message["data"]["ErrorString"].asString(), "The backup set could not be read completely");
  ASSERT_TRUE(jobGone());
  lastCatalogueKept();

  // The daemon's own walk, asked for by the application, fails alike and gives the catalogue back too.
  const std::size_t walks = occurrences("DeduplicationTraceFilePath", "StartEnumeration Method Exit");
  ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"},
                                                                {"UserName", user},
                                                                {"Profile", profile}})));
  ASSERT_TRUE(waitForTrace("DeduplicationTraceFilePath", "StartEnumeration Method Exit", walks)) << traces();
  // The walk's thread settles the catalogue just after the walk's end.
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (catalogue("SELECT count(*) FROM sqlite_master WHERE name LIKE 'hvfile_old%'") != "0" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  lastCatalogueKept();

  // A daemon that ended mid-walk left the last catalogue set aside beside part of a new one: the
  // next start's run, whose walk fails again, still ends with the last catalogue.
  ASSERT_TRUE(daemon->kill(SIGKILL));
  daemon->wait();
  daemon.reset();
  app.close();
  fs::remove(keys.value("TCPPortFile"));
  ASSERT_TRUE(catalogueExec("ALTER TABLE hvfile RENAME TO hvfile_old0; "
                            "CREATE TABLE hvfile AS SELECT * FROM hvfile_old0 LIMIT 3"));
  ASSERT_NO_FATAL_FAILURE(launch());
  frames = startAndFollow();
  ASSERT_EQ(endOf(frames), "FailWithError") << traces();
  ASSERT_TRUE(jobGone());
  lastCatalogueKept();
}

// The daemon's own walk, asked for while a run's fresh walk is under way (held there by the walk's
// pause settings), neither stops that walk nor moves the table under it: it follows once the run
// has kept its catalogue, and the catalogue is whole after each.
TEST_F(InteractiveBackupThroughTheDaemon, TheDaemonsOwnWalkAskedForDuringARunsWalkFollowsItAndTheCatalogueStaysWhole) {
  hostileTree(40);
  ASSERT_NO_FATAL_FAILURE(launch());
  std::vector<Frame> frames = startAndFollow();
  ASSERT_EQ(endOf(frames), "Success") << traces();
  ASSERT_TRUE(jobGone());
  ASSERT_EQ(catalogue("SELECT count(*) FROM hvfile"), "40");

  // A quarter of a second per entry: the next run's walk of 50 files lasts over twelve seconds.
  addFiles("later", "later", 10);
  const std::string pauses = keys.value("FileEnumerationSettings");
  fs::create_directories(fs::path(pauses).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(
      pauses, Value::dictionary({{"filedelay", 0.25}, {"folderdelay", 0.0}, {"FileMultiple", 1}})));
  const std::size_t moved = occurrences("InteractiveTraceFilePath", "Normal User : deleting all records");
  const std::size_t walks = occurrences("DeduplicationTraceFilePath", "StartEnumeration Method Exit");
  ASSERT_TRUE(ask("Start"));
  ASSERT_TRUE(waitForTrace("InteractiveTraceFilePath", "Normal User : deleting all records", moved)) << traces();
  ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"},
                                                                {"UserName", user},
                                                                {"Profile", profile}})));
  frames = framesToTheEnd();
  ASSERT_EQ(endOf(frames), "Success") << platform::json::serialize(frames.back().message) << traces();
  EXPECT_EQ(frames.back().message["data"]["filesConsideredForBackup"].asString(), "50");
  EXPECT_EQ(frames.back().message["data"]["succesFileCount"].asString(), "10");
  EXPECT_NE(trace("DeduplicationTraceFilePath").find("waits for the running walk of its catalogue"), std::string::npos)
      << "the daemon's walk was not asked for during the run's walk" << traces();
  ASSERT_TRUE(jobGone());

  // The daemon's walk ran after the run's and kept a whole catalogue too.
  ASSERT_TRUE(waitForTrace("DeduplicationTraceFilePath", "follows the walk before it")) << traces();
  // Both walks, the run's and the daemon's, have ended.
  ASSERT_TRUE(waitForTrace("DeduplicationTraceFilePath", "StartEnumeration Method Exit", walks + 1)) << traces();
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (catalogue("SELECT count(*) FROM sqlite_master WHERE name LIKE 'hvfile_old%'") != "0" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(catalogue("SELECT count(*) FROM hvfile"), "50") << traces();
  EXPECT_EQ(catalogue("SELECT count(*) FROM hvfile WHERE NAME LIKE '%later%'"), "10");
  EXPECT_EQ(catalogue("SELECT count(*) FROM sqlite_master WHERE name LIKE 'hvfile_old%'"), "0");

  // And the next run, with nothing changed, sends nothing and sees the whole set.
  ASSERT_TRUE(platform::plist::writeFile(pauses, Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}})));
  frames = startAndFollow();
  ASSERT_EQ(endOf(frames), "Success") << traces();
  EXPECT_EQ(frames.back().message["data"]["filesConsideredForBackup"].asString(), "50");
  EXPECT_EQ(frames.back().message["data"]["succesFileCount"].asString(), "0");
}

TEST_F(InteractiveBackupThroughTheDaemon, PauseResumeAndStopFromThePeerReachTheRunningEngines) {
  hostileTree(600);
  const std::string steering = keys.path("steering.log");
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", "30"}, {"ENGINE_SIM_STEERING_LOG", steering}}));
  bool paused = false, resumed = false, stopped = false;
  const std::vector<Frame> frames = startAndFollow([&](const Value& m) {
    const std::string state = m["State"].asString();
    if (state == "InProgress" && !paused) {
      paused = true;
      ASSERT_TRUE(ask("Pause"));
      // The engine has seen "-1" in its throttle file and holds.
      const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
      while (plomartest::readWholeFile(steering).find("paused") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
      EXPECT_NE(plomartest::readWholeFile(steering).find("paused"), std::string::npos);
      ASSERT_TRUE(ask("Resume"));
    } else if (state == "Resume") {
      resumed = true;
      ASSERT_TRUE(ask("Stop"));
      stopped = true;
    }
  });
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(stopped);
  ASSERT_EQ(endOf(frames), "Cancel") << traces();
  EXPECT_LT(storedByName().size(), 600u);
  ASSERT_TRUE(jobGone());
  const std::string summary = plomartest::readWholeFile(sessionFiles(".summary").at(0));
  EXPECT_NE(summary.find("Backup operation cancelled by the user"), std::string::npos) << summary;
  EXPECT_EQ(dayRecords().value_or(std::vector<LogNode>{}).at(0).status(), "Cancelled");
}

TEST_F(InteractiveBackupThroughTheDaemon, AnEngineFaultAndAFullAccountEndWithTheirOwnFrames) {
  hostileTree(300);
  ASSERT_TRUE(plomartest::writeWholeFile(store + "/" + user + "/account-error", "@ERROR: account is under maintenance\n"));
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_QUOTA", "20000"}}));
  std::vector<Frame> frames = startAndFollow();
  ASSERT_EQ(endOf(frames), "FailWithError") << traces();
  const Value& failed = frames.back().message["data"];
  EXPECT_EQ(failed["ErrorString"].asString(), "Account is under maintenance");
  for (const char* k : {"succesFileCount", "failureFileCount", "filesConsideredForBackup", "TotalBackedupSize"})
    EXPECT_TRUE(failed.contains(k)) << k;
  ASSERT_TRUE(jobGone());
  EXPECT_EQ(dayRecords().value_or(std::vector<LogNode>{}).at(0).status(), "Failure");

  fs::remove(store + "/" + user + "/account-error");
  frames = startAndFollow();
  const std::vector<std::string> states = statesOf(frames);
  ASSERT_EQ(endOf(frames), "FailWithOverQuota") << platform::json::serialize(frames.back().message) << traces();
  EXPECT_EQ(std::count(states.begin(), states.end(), "Success"), 0);
  ASSERT_TRUE(jobGone());
  const std::vector<LogNode> day = dayRecords().value_or(std::vector<LogNode>{});
  ASSERT_EQ(day.size(), 2u);
  EXPECT_EQ(day[1].status(), "Failure");
  EXPECT_EQ(day[1].alert(), "Backup operation failed with over quota");
}

// An engine that dies mid-run without a word is rerun with its list; the run ends only when every
// file is stored, and says so in its counts.
TEST_F(InteractiveBackupThroughTheDaemon, AnEngineThatDiesMidRunWithoutAWordIsRerunAndTheBackupEndsWhole) {
  const std::vector<std::string> files = hostileTree(300);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_FAIL_FIRST", "1"},
                                  {"ENGINE_SIM_FAIL_FIRST_AFTER", "40"},
                                  {"ENGINE_SIM_FAIL_KEY", "backup-silent"},
                                  {"ENGINE_SIM_SILENT_FAULT", "1"}}));
  std::vector<Frame> frames = startAndFollow();
  ASSERT_EQ(endOf(frames), "Success") << platform::json::serialize(frames.back().message) << traces();
  // Both engines start at once: either may be the one that took the failing first run, and that
  // one is rerun.
  const std::string t = traces();
  const bool one = t.find("Engine one ended with status 1 and no error text") != std::string::npos;
  const bool two = t.find("Engine two ended with status 1 and no error text") != std::string::npos;
  EXPECT_TRUE(one != two) << t;
  EXPECT_NE(t.find(one ? "Retrying Engine 1 RetryCount = 1" : "Retrying Engine 2 RetryCount = 1"), std::string::npos) << t;
  const Value& done = frames.back().message["data"];
  EXPECT_EQ(done["succesFileCount"].asString(), "300") << platform::json::serialize(frames.back().message);
  std::set<std::string> contents;
  for (const auto& [name, content] : storedByName()) contents.insert(content);
  for (const std::string& f : files) EXPECT_TRUE(contents.count(plomartest::readWholeFile(f))) << f;
  ASSERT_TRUE(jobGone());
}

// The backup's end asks the daemon's file-index cycle for its update: the journal the run wrote
// is merged into the account's index.
TEST_F(InteractiveBackupThroughTheDaemon, AfterTheBackupTheAccountsIndexHoldsItsFilesWithTheJournalMerged) {
  // The index cycle reads the account's password from its sign-in.
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"isQarn", true},
                                                           {"Username", user},
                                                           {"Password", "pw"},
                                                           {"serverName", "127.0.0.1"}}));
  // The account's online index from an earlier listing.
  const std::string folder = platform::text::standardizePath(platform::text::format(keys.value("LDBFolder"), {user}));
  fs::create_directories(folder);
  {
    SQLConnection db(folder + "/" + user + ".hv");
    ASSERT_TRUE(db.openWithOutKey());
    ASSERT_TRUE(db.executeStatements(
        "CREATE TABLE FILE_TABLE(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, ENC_METHOD "
        "char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, BKSET_LMD char(50), SYNC_DATE char(50));"
        "INSERT INTO FILE_TABLE VALUES('\\earlier\\file', 'NA', 1, 'NA', 'NA', 0, 'NA', 'NA');"));
  }
  const std::vector<std::string> files = addFiles("Indexed", "f", 30);
  ASSERT_NO_FATAL_FAILURE(launch());
  std::vector<Frame> frames = startAndFollow();
  ASSERT_EQ(endOf(frames), "Success") << traces();
  ASSERT_TRUE(jobGone());
  auto journals = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) n += e.path().extension() == ".hvt";
    return n;
  };
  auto indexed = [&] {
    std::set<std::string> out;
    SQLConnection db(folder + "/" + user + ".hv");
    if (!platform::fileio::exists(folder + "/" + user + ".hv") || !db.openWithOutKey()) return out;
    SQLResultSet rs = db.executeQuery("SELECT FILEPATH FROM FILE_TABLE", {});
    while (rs.next()) out.insert(rs.stringForColumnIndex(0));
    return out;
  };
  auto windowsForm = [](const std::string& path) {
    std::string out = "\\";
    for (char c : path) out += c == '/' ? std::string("\\") : c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  };
  auto requests = [&] {
    return platform::plist::readFile(platform::text::standardizePath(keys.value("BGFilePath"))).value_or(Value::dictionary());
  };
  // The cycle takes the request at its next turn and lets it go once the whole update has run.
  const auto deadline = std::chrono::steady_clock::now() + 3 * onlinebackuptest::kWait;
  while ((journals() != 0 || indexed().size() < files.size() + 1 || !requests()["Users"].asArray().empty()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(journals(), 0u) << folder << traces();
  const std::set<std::string> rows = indexed();
  for (const std::string& f : files) EXPECT_TRUE(rows.count(windowsForm(f))) << f << "\n" << traces();
  EXPECT_TRUE(rows.count("\\earlier\\file"));
  EXPECT_TRUE(requests()["Users"].asArray().empty()) << platform::json::serialize(requests());
}

TEST_F(InteractiveBackupThroughTheDaemon, APeerOfAnotherAccountCannotStartABackupOfThisProfile) {
  hostileTree(20);
  ASSERT_NO_FATAL_FAILURE(launch());
  plomartest::ProgramCopy peer(FAKE_PEER_TOOL);
  ASSERT_FALSE(peer.path().empty()) << peer.error();
  const std::optional<std::uint16_t> port = plomartest::FakePeer::readPortFile(keys.value("TCPPortFile"));
  ASSERT_TRUE(port);
  platform::ProcessOptions o;
  o.executable = peer.path();
  o.arguments = {std::to_string(*port), "ping-app", user, profile, "send",
                 platform::json::serialize(Value::dictionary(
                     {{"type", "BackupRestore"},
                      {"data", Value::dictionary({{"JobType", "IntBackup"}, {"State", "Start"}, {"UserName", user},
                                                  {"Profile", profile}})}})),
                 "sleep", "200"};
  o.uid = 65534;
  const platform::RunResult r = platform::runProcess(o, std::chrono::milliseconds(onlinebackuptest::kWait));
  ASSERT_TRUE(r.started) << r.error;
  ASSERT_TRUE(waitForTrace("DaemonTraceFilePath", "Refused BackupRestore")) << traces();
  // The profile's own application still can; its run is the only one the store saw.
  const std::vector<Frame> frames = startAndFollow();
  const std::vector<std::string> states = statesOf(frames);
  EXPECT_EQ(std::count(states.begin(), states.end(), "Start"), 1);
  EXPECT_EQ(endOf(frames), "Success") << traces();
  ASSERT_TRUE(jobGone());
  EXPECT_EQ(dayRecords().value_or(std::vector<LogNode>{}).size(), 1u);
}

}  // namespace
