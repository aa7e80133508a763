// The daemon killed (signal 9) while its engines copy, again and again, through the real daemon
// and the engine stand-in, which logs its runs: no engine outlives its daemon, no two engines work
// on the same files at once, every database stays whole, and a dedup account's backups store each
// content once and link the rest.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLResultSet.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/ChildRecords.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Value.h"
#include "testing/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
using onlinebackuptest::kWait;
namespace fs = std::filesystem;

constexpr int kKills = 10;

struct EngineRun {
  std::string id;
  pid_t pid = 0;
  bool transfer = false;  // a backup or link run (not a checksum, search or index run)
  std::set<std::string> list;
  std::vector<std::string> alongside;  // runs that still ran when it began
};

struct Stored {
  std::string run, path, md5;
  bool held = false;
};

class ADaemonKilledDuringBackup : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  std::string runLog() const { return keys.path("engine-runs.log"); }
  fs::path childRecords() const { return fs::path(keys.value("TCPPortFile")).parent_path() / "children"; }

  void readLog(std::map<std::string, EngineRun>* runs, std::vector<Stored>* stored) const {
    const std::string text = platform::fileio::readFile(runLog()).value_or("");
    for (const std::string& line : platform::text::split(text, "\n")) {
      std::optional<Value> j = platform::json::parse(line);
      if (!j || !j->isDictionary()) continue;
      const std::string event = (*j)["event"].asString(), id = (*j)["run"].asString();
      if (event == "start" && runs) {
        EngineRun& r = (*runs)[id];
        r.id = id;
        r.pid = static_cast<pid_t>(std::stol(id.substr(0, id.find('-'))));
        bool other = false;
        for (const Value& a : (*j)["args"].asArray())
          for (const char* mode : {"--create-chk", "--search", "--dedup-search", "--dedup-search2", "--file-index64"})
            other = other || platform::text::startsWith(a.asString(), mode);
        r.transfer = !other;
        for (const Value& l : (*j)["list"].asArray()) r.list.insert(l.asString());
      } else if (event == "alive" && runs) {
        for (const Value& o : (*j)["others"].asArray()) (*runs)[id].alongside.push_back(o.asString());
      } else if (event == "stored" && stored) {
        stored->push_back({id, (*j)["path"].asString(), (*j)["md5"].asString(), (*j)["held"].asBool()});
      }
    }
  }

  std::size_t storedCount() const {
    std::vector<Stored> s;
    readLog(nullptr, &s);
    return s.size();
  }

  void start(std::map<std::string, std::string> extra = {}) {
    extra.emplace("ENGINE_SIM_RUN_LOG", runLog());
    ASSERT_NO_FATAL_FAILURE(launch(extra));
  }

  // Kills the daemon alone, once its engines have stored `uploads` more contents, and checks
  // that every engine it had running is gone after it. The engines are stopped first (signal 19)
  // so that none can end by itself meanwhile: only the death of its daemon ends it.
  void killDuringCopy(std::size_t uploads) {
    const std::size_t before = storedCount();
    ASSERT_TRUE(request(0, serverType));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (storedCount() < before + uploads && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(storedCount(), before + uploads) << "the engines stored nothing" << traces();
    std::map<std::string, EngineRun> runs;
    readLog(&runs, nullptr);
    std::vector<std::pair<std::string, int>> stopped;
    for (const auto& [id, run] : runs) {
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, run.pid, 0));
      if (pidfd < 0) continue;
      std::optional<platform::childrecords::Identity> now = platform::childrecords::identityOf(run.pid);
      if (now && std::to_string(run.pid) + "-" + std::to_string(now->startTime) == id &&
          ::syscall(SYS_pidfd_send_signal, pidfd, SIGSTOP, nullptr, 0) == 0)
        stopped.emplace_back(id, pidfd);
      else
        ::close(pidfd);
    }
    ASSERT_TRUE(daemon->kill(SIGKILL));
    daemon->wait();
    daemon.reset();
    app.close();
    std::filesystem::remove(keys.value("TCPPortFile"));
    for (const auto& [id, pidfd] : stopped) {
      pollfd p{pidfd, POLLIN, 0};
      const bool gone = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1;
      EXPECT_TRUE(gone) << "engine " << id << " outlived its daemon";
      if (!gone) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      ::close(pidfd);
    }
  }

  // No run began while another that shared any of its list still ran.
  void expectNoOverlap() const {
    std::map<std::string, EngineRun> runs;
    readLog(&runs, nullptr);
    for (const auto& [id, run] : runs) {
      if (!run.transfer) continue;
      for (const std::string& other : run.alongside) {
        auto o = runs.find(other);
        if (o == runs.end() || !o->second.transfer) continue;
        for (const std::string& item : run.list) {
          if (!o->second.list.count(item)) continue;
          ADD_FAILURE() << id << " began while " << other << " still worked on " << item;
          break;
        }
      }
    }
  }

  // Every database the daemon and its engines keep below the key table's root or the home.
  void expectDatabasesWhole() const {
    int checked = 0;
    for (const std::string& root : {keys.path(""), home}) {
      for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (!e.is_regular_file() || e.path().string().find("/store/") != std::string::npos) continue;
        const std::string ext = e.path().extension().string();
        if (ext != ".hv" && ext != ".db" && ext != ".sqlite") continue;
        SQLConnection c(e.path().string());
        if (!c.openWithOutKey()) continue;
        SQLResultSet rs = c.executeQuery("PRAGMA integrity_check", {});
        if (!rs.next()) continue;  // keyed: not readable without its key
        ++checked;
        EXPECT_EQ(rs.stringForColumnIndex(0), "ok") << e.path();
      }
    }
    EXPECT_GT(checked, 0);
  }

  std::int64_t countRows(const std::string& sql, const char* folder) const {
    SQLConnection c(home + "/.local/share/plomar/users/" + user + "/" + folder + "/" + user + ".hv");
    if (!c.openWithOutKey()) return -1;
    SQLResultSet rs = c.executeQuery(sql, {});
    return rs.next() ? rs.longLongIntForColumnIndex(0) : -1;
  }

  void put(const std::string& rel, const std::string& body) {
    const fs::path p = fs::path(tree) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
    ++files;
    contents.insert(HVUtility::md5HashOfString(body));
  }

  // Walks the tree into the dedup account's database, its checksums taken.
  void enumerate() {
    ASSERT_TRUE(app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user}, {"Profile", profile}})));
    const std::string sql = "SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''";
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (countRows(sql, "ldb-new") < files && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(countRows(sql, "ldb-new"), files) << traces();
  }

  void makeDedupAccount() {
    writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
    writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
    writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}}));
    writeUserFile("DeviceInfoPath", Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
    // The sign-in the server index downloads read.
    writeUserFile("LastUserLoginDetailsFilePath",
                  Value::dictionary({{"Username", user}, {"serverName", "127.0.0.1"},
                                     {"EPassword", NSStringHalvernExtension::encryptedString("secret").value_or("")}}));
    serverType = 1;
  }

  // Above the size from which contents are checksummed and shared.
  static std::string sharedContent(int n) { return std::string((1 << 20) + 64, static_cast<char>('a' + n % 26)) + std::to_string(n); }

  int serverType = 0;
  std::int64_t files = 0;
  std::set<std::string> contents;  // the checksums of what the tree holds
  const std::map<std::string, std::string> slow = {{"ENGINE_SIM_SLOW_MS", "40"}};
};

TEST_F(ADaemonKilledDuringBackup, AgainAndAgainLeavesNoEngineRunningNoTwoOnTheSameFilesAndItsDatabasesWhole) {
  for (int d = 0; d < 6; ++d)
    for (int i = 0; i < 40; ++i) put("dir" + std::to_string(d) + "/file" + std::to_string(i) + ".txt", std::string(2000 + i, 'x') + std::to_string(d * 100 + i));
  for (int k = 0; k < kKills; ++k) {
    ASSERT_NO_FATAL_FAILURE(start(slow));
    ASSERT_NO_FATAL_FAILURE(killDuringCopy(1 + k % 4));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  const Value last = backup(serverType);
  EXPECT_EQ(last["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(last) << traces();
  expectNoOverlap();
  expectDatabasesWhole();
}

TEST_F(ADaemonKilledDuringBackup, OfADedupAccountAgainAndAgainStillStoresEachContentOnceAndLinksTheRest) {
  makeDedupAccount();
  constexpr int kShared = 16, kSmall = 100;
  // The folder of the later copies is walked first, so those copies come first in the lists.
  fs::create_directories(fs::path(tree) / "later");
  for (int n = 0; n < kShared; ++n) {
    put("shared/one-" + std::to_string(n), sharedContent(n));
    put("shared/two-" + std::to_string(n), sharedContent(n));
  }
  for (int i = 0; i < kSmall; ++i) put("small/file" + std::to_string(i), "small " + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(start(slow));
  ASSERT_NO_FATAL_FAILURE(enumerate());
  for (int k = 0; k < kKills; ++k) {
    if (k > 0) {
      ASSERT_NO_FATAL_FAILURE(start(slow));
    }
    ASSERT_NO_FATAL_FAILURE(killDuringCopy(1 + k % 3));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  // Each backup also stores contents of its own, which the next one's sync check hears of from
  // the server as changed files; new files of all the contents the store holds are linked, not
  // uploaded, also where they come before the stored files in the lists. Twice: the walk does not
  // always list the folders in the same order.
  constexpr int kFresh = 8;
  int contentCount = kShared;
  for (int round = 0; round < 2; ++round) {
    for (int n = contentCount; n < contentCount + kFresh; ++n) {
      put("shared/one-" + std::to_string(n), sharedContent(n));
      put("shared/two-" + std::to_string(n), sharedContent(n));
    }
    contentCount += kFresh;
    ASSERT_NO_FATAL_FAILURE(enumerate());
    const Value done = backup(serverType);
    ASSERT_EQ(done["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(done) << traces();

    const std::string copy = "later/copy" + std::to_string(round) + "-";
    for (int n = 0; n < contentCount; ++n) put(copy + std::to_string(n), sharedContent(n));
    ASSERT_NO_FATAL_FAILURE(enumerate());
    const Value last = backup(serverType);
    EXPECT_EQ(last["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(last) << traces();

    // The linked files are in the store with their contents.
    std::map<std::string, std::string> later;
    for (const auto& e : fs::recursive_directory_iterator(store))
      if (e.is_regular_file() && e.path().parent_path().filename() == "later")
        later[e.path().filename().string()] = plomartest::readWholeFile(e.path());
    for (int n = 0; n < contentCount; ++n)
      EXPECT_TRUE(later["copy" + std::to_string(round) + "-" + std::to_string(n)] == sharedContent(n)) << copy << n;
  }

  std::vector<Stored> stored;
  readLog(nullptr, &stored);
  std::map<std::string, int> times;
  std::map<std::string, std::string> where;
  for (const Stored& s : stored) {
    if (s.path.find(tree.substr(1)) == std::string::npos) continue;  // the daemon's own reports
    EXPECT_FALSE(s.held) << s.run << " uploaded " << s.path << " whose content the store held already";
    ++times[s.md5];
    where[s.md5] += " " + s.run + ":" + s.path;
  }
  // An engine killed between placing a file and logging it leaves a content stored but not logged:
  // it must then be in the store at its first place, and still not be uploaded again.
  std::set<std::string> placed;
  for (const auto& e : fs::recursive_directory_iterator(store))
    if (e.is_regular_file() && e.path().parent_path().filename() != "later")
      placed.insert(HVUtility::md5HashOfString(plomartest::readWholeFile(e.path())));
  for (const std::string& md5 : contents) {
    EXPECT_LE(times[md5], 1) << md5 << " was uploaded more than once:" << where[md5];
    if (times[md5] == 0) {
      EXPECT_TRUE(placed.count(md5)) << md5 << " was never stored";
    }
  }
  for (const auto& [md5, n] : times) EXPECT_TRUE(contents.count(md5)) << where[md5] << " is no content of the tree";
  expectNoOverlap();
  expectDatabasesWhole();
}

TEST_F(ADaemonKilledDuringBackup, OfADedupAccountHasWhatItsEnginesStoredLinkedWhenThoseFilesMoveBeforeTheNextBackup) {
  makeDedupAccount();
  constexpr int kShared = 8;
  for (int n = 0; n < kShared; ++n) put("shared/one-" + std::to_string(n), sharedContent(n));
  ASSERT_NO_FATAL_FAILURE(start(slow));
  ASSERT_NO_FATAL_FAILURE(enumerate());
  ASSERT_NO_FATAL_FAILURE(killDuringCopy(3));
  // The files whose contents the killed daemon's engines stored move: the next backup finds
  // each under a new name, its content on the server already.
  std::vector<Stored> stored;
  readLog(nullptr, &stored);
  int moved = 0;
  for (const Stored& s : stored) {
    const std::size_t at = s.path.find(tree.substr(1));
    if (at == std::string::npos) continue;
    const fs::path from = "/" + s.path.substr(at);
    if (!fs::exists(from)) continue;
    fs::rename(from, from.parent_path() / ("moved-" + from.filename().string()));
    ++moved;
  }
  ASSERT_GE(moved, 3);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(enumerate());
  const Value done = backup(serverType);
  EXPECT_EQ(done["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(done) << traces();
  stored.clear();
  readLog(nullptr, &stored);
  std::string held;
  for (const Stored& s : stored)
    if (s.held) held += s.path + "\n";
  EXPECT_EQ(held, "") << "uploaded again though the store held their contents" << traces();
}

TEST_F(ADaemonKilledDuringBackup, WithItsEnginesLeftRunningHasThemEndedByTheNextDaemonBeforeItStartsOnTheirFiles) {
  std::string list;
  for (int i = 0; i < 60; ++i) {
    const std::string rel = "dir/file" + std::to_string(i) + ".txt";
    put(rel, "content " + std::to_string(i));
    list += tree + "/" + rel + "\n";
  }
  // An engine of a daemon before, left running on the same files: it copies one and then never
  // ends by itself. Its record is where that daemon kept the records of its children.
  const std::string work = keys.path("left");
  fs::create_directories(work);
  ASSERT_TRUE(platform::fileio::atomicWrite(work + "/File_0", list, 0600));
  ASSERT_TRUE(platform::fileio::atomicWrite(work + "/pw", "secret", 0600));
  platform::ProcessOptions o;
  o.executable = keys.value("ExecuterPathQarn");
  o.arguments = {"--files-from=" + work + "/File_0", "--o=" + work + "/out", "--e=" + work + "/err", "--xml-output",
                 "--password-file=" + work + "/pw", "--relative", "/", "--port=443", user + "@127.0.0.1::home/vm"};
  o.extraEnvironment = {{"ENGINE_SIM_STORE", store}, {"ENGINE_SIM_RUN_LOG", runLog()},
                        {"ENGINE_SIM_FAULT_AFTER", "1"}, {"ENGINE_SIM_HANG", "1"}};
  o.endWithParent = true;
  platform::childrecords::setFolder(childRecords().string());
  std::unique_ptr<platform::Process> left = platform::Process::spawn(o);
  platform::childrecords::setFolder("");
  ASSERT_NE(left, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (storedCount() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(storedCount(), 1u);

  ASSERT_NO_FATAL_FAILURE(start());
  const Value done = backup(serverType);
  EXPECT_EQ(done["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(done) << traces();
  ASSERT_TRUE(left->wait(std::chrono::milliseconds(kWait)));
  EXPECT_EQ(left->termSignal(), SIGKILL);
  EXPECT_NE(trace("DaemonTraceFilePath").find("Ended 1 engine processes an earlier daemon left running"), std::string::npos);
  EXPECT_FALSE(fs::exists(childRecords() / std::to_string(left->pid())));

  // The daemon's runs listed the files the leftover had; none began beside it.
  std::map<std::string, EngineRun> runs;
  readLog(&runs, nullptr);
  std::set<std::string> leftList;
  for (const auto& [id, run] : runs)
    if (run.pid == left->pid()) leftList = run.list;
  ASSERT_EQ(leftList.size(), 60u);
  std::size_t shared = 0;
  for (const auto& [id, run] : runs)
    if (run.pid != left->pid() && run.transfer)
      for (const std::string& item : run.list) shared += leftList.count(item);
  EXPECT_GT(shared, 0u);
  expectNoOverlap();
}

}  // namespace
