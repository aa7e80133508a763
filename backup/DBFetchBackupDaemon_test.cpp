// The database-fed online backup through the real daemon: a desktop-application peer asks for a
// backup of a generated tree, the daemon walks it into the backup-set database, lists it for the
// engine stand-in and the stand-in stores it. A second backup with no change uploads nothing; one
// changed file uploads one file.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLResultSet.h"
#include "engine/EngineTextDecoder.h"
#include "testing/TestSupport.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Value.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
using onlinebackuptest::kWait;
namespace fs = std::filesystem;

// The tree: ordinary files in a few folders, names that quoting, brackets and case get wrong,
// empty files and one file of several megabytes.
std::map<std::string, std::string> makeTree(const std::string& root) {
  std::map<std::string, std::string> files;
  auto put = [&](const std::string& rel, const std::string& body) {
    const fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    files[rel] = body;
  };
  for (int d = 0; d < 4; ++d)
    for (int i = 0; i < 50; ++i) put("dir" + std::to_string(d) + "/file" + std::to_string(i) + ".txt", "content " + std::to_string(d * 100 + i));
  for (const char* name : {"with space.txt", "quote'single.txt", "quote\"double.txt", "brackets]]inside.txt",
                                  "trailing]", "caf\xC3\xA9 na\xC3\xAFve.txt", "a.txt", "A.txt"})
    put(std::string("tricky/") + name, std::string("tricky ") + name);
  put("tricky/empty-1", "");
  put("tricky/empty-2", "");
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  put("big/large.bin", big);
  return files;
}

std::optional<std::string> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DBFetchBackupThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  // The stored copy of every file of the tree, found under the store by its path below "/".
  fs::path storedRoot() const {
    for (const auto& e : fs::recursive_directory_iterator(store)) {
      if (e.is_directory() && e.path().filename() == "Documents" &&
          fs::exists(e.path() / "tricky" / "a.txt") && e.path().string().find(home.substr(1)) != std::string::npos)
        return e.path();
    }
    return {};
  }

  // Every text of the run's session log (its details files).
  std::string sessionLog() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(userFilePath("SessionLogsNewFolderPath") + "/Backup", ec))
      if (e.is_regular_file()) all += readWhole(e.path()).value_or("") + "\n";
    return all;
  }

  std::string sessionLogOnceItHolds(const std::string& needle) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::string log = sessionLog();
    while (log.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      log = sessionLog();
    }
    return log;
  }

  static std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }

  // `file`: the database file's name before ".hv" (the account's name when empty).
  std::int64_t countRows(const std::string& sql, const char* folder = "ldb-prod", const std::string& file = "") const {
    SQLConnection c(home + "/.local/share/plomar/users/" + user + "/" + folder + "/" + (file.empty() ? user : file) + ".hv");
    if (!c.openWithOutKey()) return -1;
    SQLResultSet rs = c.executeQuery(sql, {});
    return rs.next() ? rs.longLongIntForColumnIndex(0) : -1;
  }
};

TEST_F(DBFetchBackupThroughTheDaemon, APlainAccountsTreeArrivesWholeAndLaterBackupsUploadOnlyWhatChanged) {
  const std::map<std::string, std::string> files = makeTree(tree);
  ASSERT_NO_FATAL_FAILURE(launch());

  const Value first = backup();
  const Value& data = first["operationData"];
  ASSERT_EQ(data["completionStatus"].asInt(), 0) << platform::json::serialize(first);
  EXPECT_EQ(data["statsData"]["fileCountSuccessForEngine"].toInt(), static_cast<std::int64_t>(files.size()))
      << platform::json::serialize(first);
  const fs::path stored = storedRoot();
  ASSERT_FALSE(stored.empty()) << "nothing of the tree in " << store << traces();
  for (const auto& [rel, body] : files) {
    std::optional<std::string> copy = readWhole(stored / rel);
    ASSERT_TRUE(copy) << rel;
    EXPECT_TRUE(*copy == body) << rel;
  }

  // The backup-set database marks every file backed up.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM hvfile"), static_cast<std::int64_t>(files.size()));
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM hvfile WHERE BACKUP_STATUS != 0"), 0) << traces();

  const Value second = backup();
  EXPECT_EQ(second["operationData"]["completionStatus"].asInt(), 0);
  EXPECT_EQ(second["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(), 0) << platform::json::serialize(second);
  EXPECT_EQ(second["operationData"]["statsData"]["fileCountSyncForEngine"].toInt(), static_cast<std::int64_t>(files.size()));

  std::ofstream(fs::path(tree) / "dir1" / "file7.txt", std::ios::binary | std::ios::trunc) << "changed content";
  const Value third = backup();
  EXPECT_EQ(third["operationData"]["completionStatus"].asInt(), 0);
  EXPECT_EQ(third["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(), 1) << platform::json::serialize(third);
  EXPECT_EQ(readWhole(stored / "dir1" / "file7.txt").value_or(""), "changed content");
}

TEST_F(DBFetchBackupThroughTheDaemon, AStopWhileTheEnginesRunEndsTheBackupOnceAsCancelledAndFreesItsSlot) {
  makeTree(tree);
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", "30"}}));
  ASSERT_TRUE(request(0, 0));
  // The lists are written and the engines are uploading.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  bool uploading = false;
  while (!uploading && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = app.readFrameOfType("operationProgress", 5s);
    uploading = m && (*m)["progressType"].asInt() == 2;
  }
  ASSERT_TRUE(uploading) << traces();
  ASSERT_TRUE(request(3, 0));
  const Value stopped = completion();
  EXPECT_EQ(stopped["operationData"]["completionStatus"].asInt(), 2) << platform::json::serialize(stopped);
  // Exactly one completion, and the next backup runs.
  std::optional<Value> again = app.readFrameOfType("operationProgress", 3s);
  EXPECT_FALSE(again && (*again)["progressType"].asInt() == 6) << platform::json::serialize(*again);
  const Value next = backup();
  EXPECT_EQ(next["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(next) << traces();
}

TEST_F(DBFetchBackupThroughTheDaemon, ABackupWhoseWalkCannotStartFailsWithTheReasonInsteadOfCompletingEmpty) {
  makeTree(tree);
  // A plain file stands where the backup-set database's folder belongs: no walk can run.
  const fs::path dbFolder = fs::path(home) / ".local/share/plomar/users" / user / "ldb-prod";
  fs::create_directories(dbFolder.parent_path());
  std::ofstream(dbFolder) << "not a folder";
  ASSERT_NO_FATAL_FAILURE(launch());
  const Value done = backup();
  const Value& data = done["operationData"];
  EXPECT_EQ(data["completionStatus"].asInt(), 1) << platform::json::serialize(done) << traces();
  EXPECT_NE(data["statsData"]["errorString"].asString().find("could not be walked"), std::string::npos)
      << platform::json::serialize(done);
  EXPECT_EQ(data["statsData"]["fileCountSuccessForEngine"].toInt(), 0);
}

TEST_F(DBFetchBackupThroughTheDaemon, RefusedFilesCountOnceAndWhatNoBackupCanCopyIsNamedAsSkipped) {
  const std::map<std::string, std::string> files = makeTree(tree);
  const std::string odd = tree + "/odd";
  fs::create_directories(odd);
  const std::vector<std::string> lineFeed = {odd + "/nl\none.txt", odd + "/nl\ntwo.txt", odd + "/nl\nthree.txt"};
  for (const std::string& p : lineFeed) std::ofstream(p) << "refused";
  std::ofstream(odd + "/bytes\xff\xfe.txt") << "a name that is not UTF-8 is still backed up";
  const std::string carriageReturn = odd + "/cr\rname.txt";
  std::ofstream(carriageReturn) << "no list line carries it";
  // A short name: the engine pads its line about it.
  ASSERT_EQ(::mkfifo((odd + "/p").c_str(), 0644), 0);
  fs::create_symlink(tree + "/dir0/file1.txt", odd + "/link");
  const std::string socketPath = odd + "/sock\xff";
  const int sock = plomartest::bindUnixSocket(socketPath);
  ASSERT_GE(sock, 0) << socketPath;
  ASSERT_NO_FATAL_FAILURE(launch());

  const Value done = backup();
  ::close(sock);
  const Value& stats = done["operationData"]["statsData"];
  EXPECT_EQ(stats["fileCountSuccessForEngine"].toInt(), static_cast<std::int64_t>(files.size() + 1)) << platform::json::serialize(done);
  // The three line-feed names and the FIFO, each once.
  EXPECT_EQ(stats["fileCountFailureForEngine"].toInt(), 4) << platform::json::serialize(done);
  EXPECT_FALSE(stats["DidFailureCountMismatchOccur"].toBool()) << platform::json::serialize(done);
  // The details file is completed after the completion message goes out.
  const std::string log = sessionLogOnceItHolds("Reason: skipping symbolic link");
  for (const std::string& p : lineFeed) EXPECT_EQ(occurrences(log, p), 1u) << p << "\n" << log;
  EXPECT_EQ(occurrences(log, "[" + odd + "/p] Reason: skipping non-regular file"), 1u) << log;
  EXPECT_EQ(occurrences(log, "[" + odd + "/link] Reason: skipping symbolic link"), 1u) << log;
  EXPECT_EQ(occurrences(log, "[" + enginetext::macRomanToUtf8(socketPath) + "] Reason: skipping non-regular file"), 1u) << log;
  EXPECT_EQ(occurrences(log, "[" + carriageReturn + "] Reason : File / Folder contains unsupported characters."), 1u) << log;
}

TEST_F(DBFetchBackupThroughTheDaemon, ABackupSetItemOnADisconnectedDriveIsNotedInTheReportButAFolderGoneFromTheHomeIsNot) {
  makeTree(tree);
  const std::string note = "NOTE:  Files / folders may not be considered for backup if the selected drives are disconnected.";
  const std::string reportEnd = "Files considered for backup:";
  struct Case {
    const char* name;
    std::string missingItem;
    std::size_t notes;  // in every report so far
  } cases[] = {
      {"a folder gone from the home", home + "/Gone", 0},
      {"a folder on a drive that is not mounted", keys.mediaRoot() + "/usb/Photos", 1},
  };
  ASSERT_NO_FATAL_FAILURE(launch());
  std::size_t runs = 0;
  std::time_t lastRun = 0;
  for (const Case& c : cases) {
    writeUserFile("BackupsetPath", Value::array({tree, c.missingItem}));
    // A session log and its report are named by the second the run starts in: each run starts in
    // a second of its own, or the later report replaces the earlier.
    while (std::time(nullptr) <= lastRun) std::this_thread::sleep_for(20ms);
    const Value done = backup();
    lastRun = std::time(nullptr);
    ++runs;
    EXPECT_EQ(done["operationData"]["completionStatus"].asInt(), 0) << c.name << platform::json::serialize(done);
    // The details file is completed after the completion message goes out.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::string log = sessionLog();
    while (occurrences(log, reportEnd) < runs && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      log = sessionLog();
    }
    ASSERT_EQ(occurrences(log, reportEnd), runs) << c.name << "\n" << log;
    EXPECT_EQ(occurrences(log, note), c.notes) << c.name << "\n" << log;
  }
}

TEST_F(DBFetchBackupThroughTheDaemon, ADedupBackupWhoseChecksumsCouldNotBeMadeFailsWithTheReason) {
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}}));
  writeUserFile("DeviceInfoPath", Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  const std::map<std::string, std::string> files = makeTree(tree);
  // A plain file stands where the checksum runs make their folders.
  const fs::path work = fs::path(platform::text::format(keys.value("RootUserFolder"), {user})) / "CheckSum";
  fs::create_directories(work.parent_path());
  std::ofstream(work) << "not a folder";
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user}, {"Profile", profile}})));
  // The walk still records every file, without its checksum.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (countRows("SELECT COUNT(*) FROM hvfile", "ldb-new") < static_cast<std::int64_t>(files.size()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(countRows("SELECT COUNT(*) FROM hvfile", "ldb-new"), static_cast<std::int64_t>(files.size())) << traces();

  const Value done = backup(1);
  const Value& data = done["operationData"];
  EXPECT_EQ(data["completionStatus"].asInt(), 1) << platform::json::serialize(done) << traces();
  EXPECT_NE(data["statsData"]["errorString"].asString().find("checksum work folder could not be made"), std::string::npos)
      << platform::json::serialize(done);
  EXPECT_EQ(data["statsData"]["fileCountSuccessForEngine"].toInt(), 0);
}

TEST_F(DBFetchBackupThroughTheDaemon, ADedupAccountUploadsEachContentOnceAndLinksTheRest) {
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}}));
  writeUserFile("DeviceInfoPath", Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  std::map<std::string, std::string> files = makeTree(tree);
  const std::string twinBody = std::string(2 * 1024 * 1024, 't') + "the same content in two files";
  for (const char* twin : {"twins/one.txt", "twins/two.txt"}) {
    fs::create_directories(fs::path(tree) / "twins");
    // Above the size from which contents are checksummed and shared.
    std::ofstream(fs::path(tree) / twin, std::ios::binary) << twinBody;
    files[twin] = twinBody;
  }
  ASSERT_NO_FATAL_FAILURE(launch());
  // The walk and its checksum run fill the database first.
  ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user}, {"Profile", profile}})));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''", "ldb-new") < static_cast<std::int64_t>(files.size()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''", "ldb-new"), static_cast<std::int64_t>(files.size())) << traces();

  const Value first = backup(1);
  ASSERT_EQ(first["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(first) << traces();
  const fs::path stored = storedRoot();
  ASSERT_FALSE(stored.empty()) << "nothing of the tree in " << store << traces();
  for (const auto& [rel, body] : files) {
    std::optional<std::string> copy = readWhole(stored / rel);
    ASSERT_TRUE(copy) << rel << traces();
    EXPECT_TRUE(*copy == body) << rel;
  }
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM hvfile WHERE BACKUP_STATUS != 0", "ldb-new"), 0) << traces();
  // One of the twins went up, the other was linked to it.
  const std::string trace = platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("");
  EXPECT_NE(trace.find("Backup Files Count " + std::to_string(files.size() - 1) + " "), std::string::npos) << trace;
  EXPECT_NE(trace.find("Backup Associated link Files Count 1 "), std::string::npos) << trace;

  // Nothing changed: everything is in sync and no engine runs.
  const Value second = backup(1);
  EXPECT_EQ(second["operationData"]["completionStatus"].asInt(), 0);
  EXPECT_EQ(second["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(), 0) << platform::json::serialize(second);

  // One changed file: the next walk finds it and the backup uploads it alone (the others are
  // listed again, as no server index mirror is downloaded here, and found in sync).
  const std::string changed = "changed dedup content";
  std::ofstream(fs::path(tree) / "dir2" / "file3.txt", std::ios::binary | std::ios::trunc) << changed;
  ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user}, {"Profile", profile}})));
  const std::string changedRow = "SELECT COUNT(*) FROM hvfile WHERE NAME = '''file3.txt''' AND HASH_VALUE != '' AND FILE_SIZE = " +
                                 std::to_string(changed.size());
  const auto walked = std::chrono::steady_clock::now() + kWait;
  while ((countRows(changedRow, "ldb-new") != 1 ||
          countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''", "ldb-new") != static_cast<std::int64_t>(files.size())) &&
         std::chrono::steady_clock::now() < walked)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(countRows(changedRow, "ldb-new"), 1) << traces();
  const Value third = backup(1);
  EXPECT_EQ(third["operationData"]["completionStatus"].asInt(), 0);
  EXPECT_EQ(third["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(), 1) << platform::json::serialize(third);
  EXPECT_EQ(readWhole(stored / "dir2" / "file3.txt").value_or(""), "changed dedup content");
}

// A folder renamed inside a protected dedup set takes its catalogue rows to its new name: none is
// left under the old name, where the files are no more, and none is counted twice.
TEST_F(DBFetchBackupThroughTheDaemon, AFolderRenamedUnderProtectionTakesItsCatalogueRowsToItsNewName) {
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}}));
  writeUserFile("DeviceInfoPath", Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  writeUserFile("CDPFilePath", Value::dictionary({{"Enabled", "1"}, {"Username", user}, {"Frequency", 1}}));
  const std::map<std::string, std::string> files = makeTree(tree);
  ASSERT_NO_FATAL_FAILURE(launch());
  const auto waitFor = [](const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 2 * kWait; !done() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(100ms);
    return done();
  };
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  ASSERT_TRUE(waitFor([&] { return trace("DaemonTraceFilePath").find("File watch reader: ") != std::string::npos; })) << traces();
  // The sign-in's own walk fills the catalogue. A second walk asked for now would start it afresh
  // while the counts below are read, after the first walk's rows had already met the wait.
  const auto all = [&] { return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''", "ldb-new"); };
  ASSERT_TRUE(waitFor([&] { return all() == static_cast<std::int64_t>(files.size()); })) << traces();
  const auto under = [&](const std::string& folder) {
    return countRows("SELECT COUNT(*) FROM hvfile f JOIN hvfolder d ON f.DIRID = d.DIRID WHERE instr(d.NAME, '" +
                         tree + "/" + folder + "') > 0",
                     "ldb-new");
  };
  ASSERT_EQ(under("dir1"), 50) << traces();
  const std::int64_t rows = countRows("SELECT COUNT(*) FROM hvfile", "ldb-new");

  fs::rename(fs::path(tree) / "dir1", fs::path(tree) / "renamed1");
  EXPECT_TRUE(waitFor([&] { return under("renamed1") == 50 && under("dir1") == 0; }))
      << "under the new name " << under("renamed1") << ", under the old " << under("dir1") << traces();
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM hvfile", "ldb-new"), rows) << traces();
}

TEST_F(DBFetchBackupThroughTheDaemon, AProtectionChangeParkedDuringABackupIsBackedUpOnceThatBackupEnds) {
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}}));
  writeUserFile("DeviceInfoPath", Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  // Protection on, changes backed up as they come ("Frequency" 1).
  writeUserFile("CDPFilePath", Value::dictionary({{"Enabled", "1"}, {"Username", user}, {"Frequency", 1}}));
  const std::map<std::string, std::string> files = makeTree(tree);
  // The engines move 256 KiB/s each: the backup's uploads take seconds.
  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_FULL_RATE", "262144"}}));
  const auto waitFor = [](const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + kWait; !done() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(100ms);
    return done();
  };
  // The sign-in starts the file watch; the walk fills the database and keeps it in step with the
  // protection changes from then on.
  ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  ASSERT_TRUE(waitFor([&] { return trace("DaemonTraceFilePath").find("File watch reader: ") != std::string::npos; })) << traces();
  ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user}, {"Profile", profile}})));
  ASSERT_TRUE(waitFor([&] {
    return countRows("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''", "ldb-new") == static_cast<std::int64_t>(files.size());
  })) << traces();

  // A backup, held paused while its engines upload and a new file appears: the change waits in
  // the parked table.
  ASSERT_TRUE(request(0, 1));
  std::optional<Value> m;
  while ((m = app.readFrameOfType("operationProgress", kWait)) && (*m)["progressType"].asInt() != 1) {
    ASSERT_NE((*m)["progressType"].asInt(), 6) << platform::json::serialize(*m) << traces();
  }
  ASSERT_TRUE(m) << traces();
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                                        {"profileName", profile},
                                                                        {"operationType", 0},
                                                                        {"operationDetailedType", 0},
                                                                        {"operationStartType", 0},
                                                                        {"serverType", 1},
                                                                        {"actionType", 1}})));
  while ((m = app.readFrameOfType("operationProgress", kWait)) && (*m)["progressType"].asInt() != 4) {
    ASSERT_NE((*m)["progressType"].asInt(), 6) << "the backup ended before the pause reached it" << traces();
  }
  ASSERT_TRUE(m) << traces();
  const std::string appeared = tree + "/dir0/during the backup.txt";
  ASSERT_TRUE(plomartest::writeWholeFile(appeared, "written while the backup ran"));
  ASSERT_TRUE(waitFor([&] { return countRows("SELECT COUNT(*) FROM cdp_temp", "ldb-new", "cdptemp_" + user) > 0; })) << traces();

  ASSERT_TRUE(request(2, 1));
  const Value done = completion();
  ASSERT_EQ(done["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(done) << traces();
  EXPECT_EQ(done["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt(), static_cast<std::int64_t>(files.size()))
      << "the backup took only what it had listed" << platform::json::serialize(done);

  // Nothing else happens: the end of that backup alone brings the parked change in, and the
  // protection backup that follows stores the file.
  const fs::path stored = storedRoot();
  ASSERT_FALSE(stored.empty()) << traces();
  std::string copy;
  for (auto until = std::chrono::steady_clock::now() + 2 * kWait;
       copy != "written while the backup ran" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    copy = readWhole(stored / "dir0" / "during the backup.txt").value_or("");
  }
  EXPECT_EQ(copy, "written while the backup ran") << traces();
  // The parked rows are dropped once handed over.
  EXPECT_TRUE(waitFor([&] { return countRows("SELECT COUNT(*) FROM cdp_temp", "ldb-new", "cdptemp_" + user) == 0; })) << traces();
}

}  // namespace
