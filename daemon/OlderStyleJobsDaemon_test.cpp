// Older-style restore requests through the real daemon, with engine-sim playing the server: the
// fake desktop peer asks with "BackupRestore" and hears the job start and end; what arrives is
// what the server holds.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "backupset_db/SQLConnection.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
using plomartest::FakePeer;

// Bounds a single wait for one frame. backupEnd() starts a new wait for each frame, so a backup
// may run longer than this as long as it keeps reporting.
constexpr auto kWait = 60s;

// Each test gets its own key table, home folder and server store. SetUp() writes the login file
// and the files the server already holds but does not start the daemon, so a test can still change
// the account's files before it calls launch().
class OlderStyleDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown() still runs, with `daemon` still null.
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    home = keys.makeHome("alice");
    const std::string login = platform::text::format(keys.value("LoginDetailsFilePath"), {home, "svc"});
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(login)));
    ASSERT_TRUE(platform::plist::writeFile(login, Value::dictionary({{"NuberoUsername", "svc"}, {"serverName", "127.0.0.1"}})));
    // The store holds an account's files under <store>/<account>/home. This one is what a restore
    // request calls "/Mac/home/alice/notes.txt".
    ASSERT_TRUE(plomartest::writeWholeFile(store + "/svc/home/Mac/home/alice/notes.txt", "top notes\n"));
    ASSERT_TRUE(plomartest::writeWholeFile(store + "/svc/home/Mac/home/alice/Docs/a.txt", "a\n"));
  }
  void TearDown() override {
    if (daemon && daemon->isRunning()) {
      // Signal 9 cannot be caught, so a daemon that hangs ends as well. The wait lets it go before
      // the fixture's folders are torn down.
      daemon->kill(9);
      daemon->wait(5000ms);
    }
  }

  // Gives true once the daemon runs, the peer is connected and the ping went through. The steps
  // stop at the first failure, and the spawn error is recorded apart because the caller's
  // ASSERT_TRUE would not show it.
  bool launch() {
    std::string error;
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
    EXPECT_TRUE(daemon) << error;
    return daemon && app.connectWhenListening(keys.value("TCPPortFile"), 20s) && app.ping("svc", "alice", false);
  }

  // A backup set of two files in ~/Documents (a Qarn account without dedup), the daemon started
  // and an older-style online backup of it requested.
  void requestOlderStyleBackupOfTwoFiles() {
    const std::string marker = platform::text::format(keys.value("QarnUserDetails"), {"svc"});
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(marker)));
    ASSERT_TRUE(platform::plist::writeFile(marker, Value::dictionary()));
    const std::string tree = home + "/Documents";
    ASSERT_TRUE(plomartest::writeWholeFile(tree + "/one.txt", "first file\n"));
    ASSERT_TRUE(plomartest::writeWholeFile(tree + "/sub/two.txt", "second file\n"));
    const std::string set = platform::text::format(keys.value("BackupsetPath"), {home, "svc"});
    // The backup set names the folder alone, so sub/two.txt has to be found by walking down the
    // tree.
    ASSERT_TRUE(platform::plist::writeFile(set, Value::array({tree})));
    const std::string info = platform::text::format(keys.value("UserInfoPath"), {"svc"});
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(info)));
    ASSERT_TRUE(platform::plist::writeFile(info, Value::dictionary({{"dedup", "off"}})));
    // The daemon starts last, when the marker, the backup set and the user information are all on
    // disk for it to read.
    ASSERT_TRUE(launch());
    ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntBackup"},
                                                                    {"State", "Start"},
                                                                    {"UserName", "svc"},
                                                                    {"Profile", "alice"}})));
  }

  // The interactive backup's "Progress" frames up to its end; the last one.
  std::optional<Value> backupEnd() {
    // Other states, such as a start or a progress report, are read and dropped. The four states
    // below end the wait.
    std::optional<Value> m;
    while ((m = app.readFrameOfType("Progress", kWait))) {
      const std::string state = (*m)["State"].asString();
      if (state == "Success" || state == "FailWithError" || state == "Cancel" || state == "FailWithOverQuota") return m;
    }
    // Reached when a read gave no frame, so the result is empty and the caller's ASSERT_TRUE fails
    // with the trace.
    return m;
  }

  // Joins both trace files for failure messages. A file that is missing counts as empty, so this
  // can be called at any point of a test.
  std::string trace() const {
    return platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("") +
           platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
  }

  plomartest::TempKeyTable keys;
  plomartest::TempDir dir;
  // Built from `dir`, which therefore has to be declared before it.
  std::string store = dir / "store";
  std::string home;
  std::unique_ptr<platform::Process> daemon;
  FakePeer app;
};

// The file paths the user's online file index holds: its finished journals and the index itself.
std::set<std::string> onlineIndexPaths(const std::string& folder, const std::string& user) {
  std::set<std::string> out;
  // Adds one table's paths to the set. The table name is joined into the statement because SQL
  // parameters stand for values, not for names.
  auto read = [&](const std::string& file, const char* table) {
    SQLConnection db(file);
    // A database that does not open adds nothing, so the caller sees its paths as missing instead
    // of getting an error here.
    if (!db.openWithOutKey()) return;
    SQLResultSet rs = db.executeQuery(std::string("SELECT FILEPATH FROM ") + table, {});
    while (rs.next()) out.insert(rs.stringForColumnIndex(0));
  };
  // With an error code, a folder that does not exist gives an empty walk instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    // Journals and the index keep their paths in different tables. A path present in both appears
    // once in the set.
    if (e.path().extension() == ".hvt") read(e.path().string(), "FILE_TABLE_TEMP");
  }
  if (platform::fileio::exists(folder + "/" + user + ".hv")) read(folder + "/" + user + ".hv", "FILE_TABLE");
  return out;
}

// Gives a path the way the index stores it: a backslash in front, each slash turned into a
// backslash and each single quote doubled. An absolute path so begins with two backslashes:
// /a/it's becomes \\a\it''s.
std::string windowsForm(const std::string& path) {
  std::string out = "\\";
  for (char c : path) out += c == '/' ? std::string("\\") : c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}

// Asks for one file and one folder, follows the frames to the end state, then checks the restored
// contents and that the job is no longer listed as running.
TEST_F(OlderStyleDaemon, AnOlderStyleRestoreStartsEndsAndBringsTheFilesBack) {
  // A restore of a Qarn account is the restore controller's: it speaks "Progress" frames.
  const std::string login = platform::text::format(keys.value("LoginDetailsFilePath"), {home, "svc"});
  // Replaces the login file SetUp() wrote, which has no "isQarn" entry. It has to happen before
  // launch().
  ASSERT_TRUE(platform::plist::writeFile(
      login, Value::dictionary({{"isQarn", true}, {"Username", "svc"}, {"Password", "pw"}, {"serverName", "127.0.0.1"}})));
  // A plain account: without its user information the account counts as deduplicating.
  const std::string info = platform::text::format(keys.value("UserInfoPath"), {"svc"});
  ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(info)));
  ASSERT_TRUE(platform::plist::writeFile(info, Value::dictionary({{"dedup", "off"}})));
  ASSERT_TRUE(launch());
  const std::string target = home + "/Restored";
  // The trailing slash marks Docs as a folder. The sizes are strings in the order of the files:
  // "top notes\n" has 10 bytes and "a\n" has 2.
  ASSERT_TRUE(app.sendMessage(
      "BackupRestore",
      Value::dictionary({{"JobType", "IntRestore"},
                         {"State", "Start"},
                         {"UserName", "svc"},
                         {"Profile", "alice"},
                         {"dragDrop", Value::dictionary({{"restoreLocation", target},
                                                         {"restoreFiles", Value::array({"/Mac/home/alice/notes.txt",
                                                                                        "/Mac/home/alice/Docs/"})},
                                                         {"restoreFilesSize", Value::array({"10", "2"})}})}})));
  std::optional<Value> started = app.readFrameOfType("Progress", kWait);
  ASSERT_TRUE(started) << trace();
  EXPECT_EQ((*started)["State"].asString(), "Start");
  std::optional<Value> end;
  // Steps over the two states in between. Whatever else comes ends the loop, so a failure state
  // reaches the check below and is printed there, not waited out.
  while ((end = app.readFrameOfType("Progress", kWait)) &&
         ((*end)["State"].asString() == "InProgress" || (*end)["State"].asString() == "SizeCalculated")) {
  }
  ASSERT_TRUE(end) << trace();
  EXPECT_EQ((*end)["State"].asString(), "Success") << platform::json::serialize(*end) << trace();
  // A missing file reads as an empty string, which differs from the expected text and so fails the
  // check as well.
  EXPECT_EQ(platform::fileio::readFile(target + "/notes.txt").value_or(""), "top notes\n");
  EXPECT_EQ(platform::fileio::readFile(target + "/Docs/a.txt").value_or(""), "a\n");
  // The job has left the current-jobs file.
  const std::string jobs = platform::text::standardizePath(keys.value("CurrentJobs"));
  // The end frame may arrive before the job is taken out of the file, so the file is polled for up
  // to 20 seconds instead of being read once.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (platform::plist::readFile(jobs).value_or(Value::dictionary()).contains("svc") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Read afresh, because the loop also ends when its time is up. A missing or unreadable file
  // counts as an empty dictionary, that is, as no job.
  EXPECT_FALSE(platform::plist::readFile(jobs).value_or(Value::dictionary()).contains("svc"));
}

// Checks the backup by the contents the server side ends up with, not by the reported state alone.
TEST_F(OlderStyleDaemon, AnOlderStyleOnlineBackupStartsEndsAndStoresTheBackupSet) {
  // An ASSERT in a helper leaves the helper only. This wrapper stops the test too when the setup
  // has failed.
  ASSERT_NO_FATAL_FAILURE(requestOlderStyleBackupOfTwoFiles());
  std::optional<Value> end = backupEnd();
  ASSERT_TRUE(end) << trace();
  EXPECT_EQ((*end)["State"].asString(), "Success") << platform::json::serialize(*end) << trace();
  std::map<std::string, std::string> stored;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(store, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Keyed by bare file name, so the check does not depend on where in the store a file lands.
    // This needs names that differ, as one.txt and two.txt do.
    if (it->is_regular_file()) stored[it->path().filename().string()] = plomartest::readWholeFile(it->path().string());
  }
  // Indexing the map with an absent name yields an empty string, so a file that was not stored
  // fails here too.
  EXPECT_EQ(stored["one.txt"], "first file\n");
  EXPECT_EQ(stored["two.txt"], "second file\n");
}

// Runs the same backup as the test before it, but looks at what the daemon wrote into the
// account's online file index.
TEST_F(OlderStyleDaemon, AnOlderStyleOnlineBackupLeavesItsFilesInTheOnlineFileIndex) {
  ASSERT_NO_FATAL_FAILURE(requestOlderStyleBackupOfTwoFiles());
  const std::string tree = home + "/Documents";
  std::optional<Value> end = backupEnd();
  ASSERT_TRUE(end) << trace();
  EXPECT_EQ((*end)["State"].asString(), "Success") << platform::json::serialize(*end) << trace();
  // The job flushes its records before it leaves the current-jobs file.
  const std::string jobs = platform::text::standardizePath(keys.value("CurrentJobs"));
  // Running out of time is not checked on its own. It would show as missing paths or a leftover
  // journal below.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (platform::plist::readFile(jobs).value_or(Value::dictionary()).contains("svc") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const std::string folder = platform::text::standardizePath(platform::text::format(keys.value("LDBFolder"), {"svc"}));
  const std::set<std::string> indexed = onlineIndexPaths(folder, "svc");
  // The index holds paths in the form windowsForm() builds, so the plain path would not be found.
  EXPECT_TRUE(indexed.count(windowsForm(tree + "/one.txt"))) << folder << "\n" << trace();
  EXPECT_TRUE(indexed.count(windowsForm(tree + "/sub/two.txt"))) << folder;
  // No journal is left unfinished.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    EXPECT_EQ(e.path().string().find(".progress"), std::string::npos) << e.path();
  // Searches both trace files; a single mention of this name in either one fails the test.
  EXPECT_EQ(trace().find("addFileIndexRecord"), std::string::npos);
}

}  // namespace
