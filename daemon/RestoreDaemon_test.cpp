// Restores through the real daemon: the fake desktop peer asks for them over the local link and
// engine-sim plays the server, whose store holds the backed-up state the way engine-sim keeps it
// (current files, earlier versions, the trash). What arrives must equal the stored state in names,
// contents and modification times.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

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
namespace fs = std::filesystem;

// The limit holds for each single wait. A loop that reads several frames starts it anew with every
// frame, so a whole operation may take longer.
constexpr auto kWait = 60s;

using Stored = plomartest::StoredFile;
using plomartest::treeOf;

// SetUp lays out a home, the login details and the store but starts no daemon. A test can
// therefore still add stored files, a backup set or engine settings before it calls launch().
class RestoreDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    home = keys.makeHome("alice");
    // The key table holds a path pattern; the home folder and the account name fill its
    // placeholders in that order.
    const std::string login = platform::text::format(keys.value("LoginDetailsFilePath"), {home, "svc"});
    fs::create_directories(fs::path(login).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(login, Value::dictionary({{"NuberoUsername", "svc"}, {"serverName", "127.0.0.1"}})));
    // The backed-up state: /home/alice of the computer "Mac", one earlier version of a.txt and a
    // deleted file in the trash.
    data = store + "/svc/home/Mac/home/alice";
    // Every stored file has a modification time of its own, so a restored file that carries the
    // present time or the time of another one shows up in the comparison.
    put(data + "/notes.txt", "top notes\n", 1600000000);
    put(data + "/Docs/a.txt", "a, current\n", 1600000100);
    put(data + "/Docs/sub/b.txt", std::string(70000, 'b'), 1600000200);
    put(data + "/Docs/sub/deeper/c.txt", "c\n", 1600000300);
    // Earlier versions lie in a folder named after the file, one numbered file for each. The
    // current content is not among them and counts as the next number, so a.txt is at version 2
    // here.
    put(store + "/svc/versions/home/Mac/home/alice/Docs/a.txt/1", "a, first\n", 1500000000);
    put(store + "/svc/trash/home/Mac/home/alice/Docs/gone.txt", "deleted once\n", 1550000000);
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp and in tests whose launch failed, so
    // there may be no daemon to end.
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(5000ms);
    }
  }

  // The times are set after the content, because writing would move the modification time to the
  // present. They are whole seconds. A failed assertion leaves only this helper, not the test that
  // called it.
  void put(const std::string& path, const std::string& content, std::int64_t mtime) {
    ASSERT_TRUE(plomartest::writeWholeFile(path, content));
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Extra variables reach the daemon through env; emplace leaves a store path alone that the
  // caller has already given. The result is true only if the process was spawned, its port could
  // be reached within 20 seconds and the ping succeeded, tried in that order.
  bool launch(std::map<std::string, std::string> env = {}) {
    std::string error;
    env.emplace("ENGINE_SIM_STORE", store);
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, env, &error);
    EXPECT_TRUE(daemon) << error;
    return daemon && app.connectWhenListening(keys.value("TCPPortFile"), 20s) && app.ping("svc", "alice", false);
  }

  // Runs one restore; its completion message.
  std::optional<Value> restore(int detailed, const Value& data) {
    // The operation type 2 stands for a restore from the server. The detailed type tells which
    // kind: the tests use 2 for listed items, 3 for a deleted file and 6 for earlier versions.
    Value request = Value::dictionary({{"userName", "svc"},
                                       {"profileName", "alice"},
                                       {"operationType", 2},
                                       {"operationDetailedType", detailed},
                                       {"operationStartType", 0},
                                       {"serverType", 0},
                                       {"actionType", 0},
                                       {"operationData", data}});
    return app.runOperation(request, kWait);
  }

  // The account's backup set: one folder, an account without dedup.
  bool useBackupSet(const std::string& folder) {
    for (const auto& [key, value] : {std::pair<std::string, Value>{"BackupsetPath", Value::array({folder})},
                                     std::pair<std::string, Value>{"UserInfoPath", Value::dictionary({{"dedup", "off"}})}}) {
      // A pattern that begins with the home folder takes two values, the home and the account
      // name. Any other takes the account name alone, so it is filled again with just that;
      // otherwise the home would land in the place of the name.
      std::string path = platform::text::format(keys.value(key), {home, "svc"});
      if (!platform::text::startsWith(keys.value(key), "%@/")) path = platform::text::format(keys.value(key), {"svc"});
      fs::create_directories(fs::path(path).parent_path());
      if (!platform::plist::writeFile(path, value)) return false;
    }
    return true;
  }

  // One online backup of the set through the database-fed backup; its completion message.
  std::optional<Value> backUp() {
    if (!app.sendMessage("clientCoreOperation", Value::dictionary({{"userName", "svc"},
                                                                   {"profileName", "alice"},
                                                                   {"operationType", 0},
                                                                   {"operationDetailedType", 0},
                                                                   {"operationStartType", 0},
                                                                   {"serverType", 0},
                                                                   {"actionType", 0}})))
      return std::nullopt;
    std::optional<Value> m;
    // Progress frames are read and dropped until one of type 6, the completion, arrives. If no
    // frame comes in time, m is empty, the loop ends and the caller gets nothing.
    while ((m = app.readFrameOfType("operationProgress", kWait)) && (*m)["progressType"].asInt() != 6) {
    }
    return m;
  }

  // Added to failure messages throughout, so it yields an empty text instead of failing when the
  // trace file cannot be read.
  std::string trace() const {
    return platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("");
  }

  // Everything the session logs of the account hold, each file after its name, once every log
  // that has begun has its end written (that comes after the completion message).
  std::string sessionLogsOnceEnded() const {
    // The deadline does not turn into an error here: whatever the logs hold by then is returned,
    // and the caller's own check fails with that text shown.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      // Text and flag start afresh in each round, so the result holds one consistent pass over the
      // logs and no file twice.
      std::string out;
      bool ended = true;
      for (const char* key : {"SessionLogsNewFolderPath", "SessionLogsFolderPath"}) {
        std::error_code ec;
        const std::string folder = platform::text::format(keys.value(key), {home});
        // A folder that does not exist sets ec and gives the end iterator, so it is passed over
        // without an exception.
        for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
          if (!it->is_regular_file(ec)) continue;
          const std::string log = plomartest::readWholeFile(it->path());
          // One log file may hold several sessions. The search goes from the last start time
          // onwards, because the end of an earlier session must not pass for the end of the
          // latest.
          const std::size_t start = log.rfind("Start time:");
          if (start != std::string::npos && log.find("End time:", start) == std::string::npos) ended = false;
          out += "---- " + it->path().string() + "\n" + log + "\n";
        }
      }
      if (ended || std::chrono::steady_clock::now() >= deadline) return out;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The order of these members matters. store is built from dir and so must follow it, and since
  // members are destroyed in reverse, the peer and the process object go before the temporary
  // folders they use.
  plomartest::TempKeyTable keys;
  plomartest::TempDir dir;
  std::string store = dir / "store";
  std::string home, data;
  std::unique_ptr<platform::Process> daemon;
  FakePeer app;
};

// Builds the item list of a restore request. The size is a fixed "1" for folders and files alike,
// so the restores that use it must not depend on the announced size being right.
Value entries(std::initializer_list<std::pair<std::string, std::string>> items) {
  Value v = Value::array();
  for (const auto& [name, type] : items) v.push_back(Value::dictionary({{"FileName", name}, {"FileType", type}, {"fileSize", "1"}}));
  return v;
}

// One daemon serves all four restores in turn, each into a folder of its own, so what an earlier
// case left behind cannot satisfy a later one.
TEST_F(RestoreDaemon, TheWholeSetAFolderAnOlderVersionAndADeletedFileArriveAsTheyWereBackedUp) {
  ASSERT_TRUE(launch());
  struct Case {
    const char* name;
    int detailed;
    Value data;
    std::map<std::string, Stored> expected;
  };
  // The expected names are relative to the restore location. A chosen folder keeps its own name
  // but loses its parents: b.txt of /Mac/home/alice/Docs/sub arrives as sub/b.txt, while choosing
  // Docs brings it as Docs/sub/b.txt.
  std::map<std::string, Stored> whole = treeOf(data + "/Docs");
  std::map<std::string, Stored> set;
  for (const auto& [k, v] : whole) set["Docs/" + k] = v;
  set["notes.txt"] = treeOf(data)["notes.txt"];
  std::map<std::string, Stored> folder;
  for (const auto& [k, v] : treeOf(data + "/Docs/sub")) folder["sub/" + k] = v;

  // The older version is asked for with its size of 9 bytes, the length of its content with the
  // line end, and arrives directly below the target as a.txt. The deleted file is asked for by the
  // path it had before, although the store keeps it below the trash.
  std::vector<Case> cases = {
      {"the whole set", 2,
       Value::dictionary({{"restoreSetSize", entries({{"/Mac/home/alice/Docs", "Folder"}, {"/Mac/home/alice/notes.txt", "File"}})}}),
       set},
      {"one folder", 2, Value::dictionary({{"restoreSetSize", entries({{"/Mac/home/alice/Docs/sub", "Folder"}})}}), folder},
      {"an older version of one file", 6,
       Value::dictionary({{"versionRestoreType", 1},
                          {"versionForRestore", 1},
                          {"versionRestoreFileName", "/Mac/home/alice/Docs/a.txt"},
                          {"OVersionRestoreFileSizeInBytes", 9}}),
       {{"a.txt", {"a, first\n", 1500000000}}}},
      {"a deleted file", 3, Value::dictionary({{"restoreSetSize", entries({{"/Mac/home/alice/Docs/gone.txt", "File"}})}}),
       {{"gone.txt", {"deleted once\n", 1550000000}}}},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expectation would also match a restore that brought nothing, so a fault in the
    // test's own setup has to stop it here.
    ASSERT_FALSE(c.expected.empty());
    // The counter gives Restored-0 to Restored-3, and the location can only be added to the
    // request once it is known.
    const std::string target = home + "/Restored-" + std::to_string(n++);
    c.data.set("restoreLocation", target);
    std::optional<Value> end = restore(c.detailed, c.data);
    ASSERT_TRUE(end) << trace();
    EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*end) << trace();
    EXPECT_EQ(treeOf(target), c.expected);
    // Nothing of the engine's staging is left behind.
    for (const auto& e : fs::directory_iterator(target)) EXPECT_EQ(e.path().filename().string().rfind(".restore-staging", 0), std::string::npos);
  }
}

// Unlike the tests that fill the store by hand, this one lets the daemon's own backup write it, so
// names, contents and times have to survive both directions.
TEST_F(RestoreDaemon, WhatAnOnlineBackupStoredComesBackWithItsNamesContentsAndTimes) {
  // The account backs up a tree of its home through the database-fed backup first.
  const std::string tree = home + "/Documents";
  put(tree + "/top.txt", "top\n", 1610000000);
  put(tree + "/dir one/inner.bin", std::string(100000, '\x07'), 1610000100);
  put(tree + "/dir one/deep/last.txt", "last\n", 1610000200);
  ASSERT_TRUE(useBackupSet(tree));
  ASSERT_TRUE(launch());
  std::optional<Value> backedUp = backUp();
  ASSERT_TRUE(backedUp) << trace();
  ASSERT_EQ((*backedUp)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*backedUp);

  // The server path of the tree, as the store keeps it below the account's module.
  std::string serverPath;
  const std::string module = store + "/svc/home";
  // The test does not presume which folders the backup puts above the tree. It looks for a
  // Documents folder that holds top.txt and takes its path relative to the module, with a leading
  // slash, which is the form the restore requests use.
  for (const auto& e : fs::recursive_directory_iterator(module)) {
    if (e.is_directory() && e.path().filename() == "Documents" && fs::exists(e.path() / "top.txt")) {
      serverPath = "/" + fs::relative(e.path(), module).string();
    }
  }
  ASSERT_FALSE(serverPath.empty()) << trace();
  const std::string target = home + "/FromBackup";
  std::optional<Value> end = restore(2, Value::dictionary({{"restoreLocation", target},
                                                           {"restoreSetSize", entries({{serverPath, "Folder"}})}}));
  ASSERT_TRUE(end) << trace();
  EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*end);
  const auto source = treeOf(tree);
  // Makes sure that the comparison below is not one between two empty trees.
  ASSERT_EQ(source.size(), 3u);
  EXPECT_EQ(treeOf(target + "/Documents"), source);
}

// A single request for one version back meets three situations. a.txt is at 2 and gives version 1;
// b.txt has no earlier version and comes as it is; c.txt is at 32 and would need 31, which is
// above 29, so it is refused.
TEST_F(RestoreDaemon, AFolderVersionOlderThanTheServerKeepsIsRefusedByNameWhileTheRestOfTheFolderArrives) {
  // c.txt has 31 earlier versions (current 32): one back is beyond the 29 the suffix may name.
  for (int v = 1; v <= 31; ++v) {
    put(store + "/svc/versions/home/Mac/home/alice/Docs/sub/deeper/c.txt/" + std::to_string(v), "c" + std::to_string(v), 1400000000);
  }
  ASSERT_TRUE(launch());
  std::optional<Value> end = restore(6, Value::dictionary({{"restoreLocation", home + "/Versions"},
                                                           {"versionForRestore", 1},
                                                           {"restoreSetSize", entries({{"/Mac/home/alice/Docs", "Folder"}})}}));
  ASSERT_TRUE(end) << trace();
  // The refused file was asked for and not restored: the restore does not report success, and
  // its session log names the file.
  EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 1) << platform::json::serialize(*end);
  const std::string logs = sessionLogsOnceEnded();
  // The match is exact, blanks included: this reason has no blank before its colon, whereas the
  // one for unsupported characters has.
  EXPECT_NE(logs.find("deeper/c.txt Reason: The requested version is older than the versions kept on the server."), std::string::npos)
      << logs;
  const auto got = treeOf(home + "/Versions");
  // at() throws when a name is missing, so the presence of a.txt is settled first and reported
  // with the trace.
  ASSERT_TRUE(got.count("Docs/a.txt")) << trace();
  EXPECT_EQ(got.at("Docs/a.txt").content, "a, first\n");              // version 2 - 1
  EXPECT_EQ(got.at("Docs/sub/b.txt").content, std::string(70000, 'b'));  // no earlier version: the current one
  EXPECT_EQ(got.count("Docs/sub/deeper/c.txt"), 0u) << "neither the current file nor a wrong version";
}

TEST_F(RestoreDaemon, ALocalRestoreFromADriveThatIsGoneEndsWithAnError) {
  ASSERT_TRUE(launch());
  // restore() fixes the operation type to 2. A local restore is type 3, so the request is built
  // and sent here. The folder Gone is not created anywhere in the test, which makes the drive a
  // missing one.
  Value request = Value::dictionary({{"userName", "svc"},
                                     {"profileName", "alice"},
                                     {"operationType", 3},
                                     {"operationDetailedType", 10},
                                     {"operationStartType", 0},
                                     {"serverType", 0},
                                     {"actionType", 0},
                                     {"operationData", Value::dictionary({{"restoreLocation", home + "/FromDisk"},
                                                                          {"localBackupDestination", keys.mediaRoot() + "/Gone"},
                                                                          {"restoreSetSize", entries({{"/home/alice/x", "File"}})}})}});
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", request));
  std::optional<Value> end;
  while ((end = app.readFrameOfType("operationProgress", kWait)) && (*end)["progressType"].asInt() != 6) {
  }
  ASSERT_TRUE(end) << trace();
  EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 1);
  // The whole message is searched as text, so the check does not depend on the field that carries
  // the reason.
  EXPECT_NE(platform::json::serialize(*end).find("selected disk for local restore was ejected"), std::string::npos)
      << platform::json::serialize(*end);
}

// Every regular file below `root` by the bytes of its relative name: its size, and its non-zero
// bytes with their offsets (holes are skipped, so a large sparse file is not read whole).
std::map<std::string, std::string> bytesTreeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    ::fstat(fd, &st);
    // The summary starts with the size, followed by offset and byte for each non-zero byte. The
    // sparse file of the next test gives 2147483648:0,h;1,e;2,a;3,d;2147483644,t; and so on. The
    // size keeps files apart that differ only in their number of zero bytes.
    std::string summary = std::to_string(st.st_size) + ":";
    off_t at = 0;
    std::string buffer(1 << 16, '\0');
    while (at < st.st_size) {
      // SEEK_DATA fails when only a hole follows, so a file that ends in a hole, or consists of
      // one, leaves the loop here.
      off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0) break;
      // The end of the file counts as a hole, so a data region that reaches it still gets an end.
      off_t hole = ::lseek(fd, data, SEEK_HOLE);
      for (off_t p = data; p < hole;) {
        // One read takes at most 64 KiB and stops at the end of the data region.
        ssize_t n = ::pread(fd, buffer.data(), static_cast<std::size_t>(std::min<off_t>(hole - p, buffer.size())), p);
        if (n <= 0) break;
        // Zero runs inside a data region say nothing: only the non-zero bytes and where they are.
        for (ssize_t i = 0; i < n; ++i)
          if (buffer[i]) summary += std::to_string(p + i) + "," + std::string(1, buffer[i]) + ";";
        p += n;
      }
      at = hole;
    }
    ::close(fd);
    out[fs::relative(it->path(), root).string()] = summary;
  }
  return out;
}

// Names pass through lists, messages and logs on their way, so the tree collects those that a step
// might alter, split or mistake for something else. Names and contents are compared as plain
// bytes, without assuming UTF-8.
TEST_F(RestoreDaemon, AHostileNameTreeBackedUpAndRestoredComesBackByteForByte) {
  const std::string tree = home + "/Documents";
  const std::string latin1 = "r\xe9sum\xe9";  // not UTF-8
  // Some entries need care when changed. Twin.txt and twin.txt require a file system that tells
  // case apart. The long name is 251 + 4 = 255 bytes, the most Linux allows for one name. Two
  // names read like account errors and must still be handled as ordinary files.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"caf\xc3\xa9.txt", "coffee\n"},
      {"\xe6\x97\xa5\xe6\x9c\xac.txt", "nihon\n"},
      {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\x8f.txt", "right to left\n"},
      {latin1 + ".txt", "latin-1 name\n"},
      {"bad\xff\xfe name", "invalid bytes\n"},
      {"Invalid device id", "not an account error\n"},
      {"account has been blocked", "nor this one\n"},
      {"Twin.txt", "upper\n"},
      {"twin.txt", "lower\n"},
      {std::string(251, 'n') + ".txt", "longest name\n"},
      {latin1 + "/caf\xc3\xa9.txt", "inside a non-UTF-8 folder\n"},
      {latin1 + "/\xe6\x97\xa5\xe6\x9c\xac.txt", "also inside\n"},
      {latin1 + "/inner\xe9" + "/deep.txt", "two levels\n"},
      {"plain/ascii.txt", "plain\n"},
      {"odd \"quoted\" & <angled> [x]] ]", "markup and brackets\n"},
      {" spaced\tname ", "blanks at both ends\n"},
  };
  // No engine list line can hold a name with a line feed: skipped by name, never backed up.
  const std::string uncarried = "line\nbreak.txt";
  put(tree + "/" + uncarried, "a line end in the name\n", 1620000000);
  for (const auto& [name, content] : files) put(tree + "/" + name, content, 1620000000);
  // A 2 GiB sparse file with a little data at both ends.
  {
    const std::string sparse = tree + "/sparse.bin";
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The cast comes before the shift, because 2 << 30 does not fit a 32-bit int. The value is
    // 2147483648 bytes.
    constexpr off_t kSize = off_t(2) << 30;
    // Extending the empty file allocates no data, so everything between the two short writes
    // remains a hole.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, kSize - 4), 4);
    ::close(fd);
  }
  ASSERT_TRUE(useBackupSet(tree));
  ASSERT_TRUE(launch());
  std::optional<Value> backedUp = backUp();
  // Only the arrival of the completion message is required of this backup, not its status. The
  // file that was left out is looked up in the session log instead.
  ASSERT_TRUE(backedUp) << trace();
  const std::string backupLogs = sessionLogsOnceEnded();
  EXPECT_NE(backupLogs.find(uncarried + " Reason : File / Folder contains unsupported characters."), std::string::npos) << backupLogs;

  std::string serverPath;
  const std::string module = store + "/svc/home";
  for (const auto& e : fs::recursive_directory_iterator(module)) {
    if (e.is_directory() && e.path().filename() == "Documents" && fs::exists(e.path() / "sparse.bin")) {
      serverPath = "/" + fs::relative(e.path(), module).string();
    }
  }
  ASSERT_FALSE(serverPath.empty()) << trace();
  const std::string target = home + "/FromBackup";
  std::optional<Value> end = restore(2, Value::dictionary({{"restoreLocation", target},
                                                           {"restoreSetSize", entries({{serverPath, "Folder"}})}}));
  ASSERT_TRUE(end) << trace();
  EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*end) << trace();
  auto source = bytesTreeOf(tree);
  // The skipped file must be present in the source, or the test proved nothing about it; it is
  // then taken out of what the restore has to match.
  ASSERT_EQ(source.erase(uncarried), 1u);
  // 16 listed files and the sparse one make 17. Fewer would mean that two of the names had fallen
  // together on this file system.
  ASSERT_EQ(source.size(), files.size() + 1);
  EXPECT_EQ(bytesTreeOf(target + "/Documents"), source) << trace();
  struct stat st {};
  ASSERT_EQ(::stat((target + "/Documents/sparse.bin").c_str(), &st), 0);
  // st_blocks counts units of 512 bytes. Up to 16 MiB of allocated space is accepted for a file of
  // 2 GiB, which leaves room for file system overhead but not for written-out zeros.
  EXPECT_LT(st.st_blocks * 512, off_t(1) << 24) << "the sparse file came back dense";
}

// The two control characters are treated differently: a carriage return is carried like any other
// byte, while a line feed ends a list line and makes the file impossible to ask for.
TEST_F(RestoreDaemon, AStoredNameTheRestoreCannotCarryIsNamedAndTheRestoreDoesNotReportSuccess) {
  put(data + "/Odd/fine.txt", "fine\n", 1600000400);
  put(data + "/Odd/carriage return\r", "a carriage return is a byte of the name\n", 1600000450);
  put(data + "/Odd/line\nbreak.txt", "cannot be listed\n", 1600000500);
  ASSERT_TRUE(launch());
  const std::string target = home + "/Odd";
  std::optional<Value> end = restore(2, Value::dictionary({{"restoreLocation", target},
                                                           {"restoreSetSize", entries({{"/Mac/home/alice/Odd", "Folder"}})}}));
  ASSERT_TRUE(end) << trace();
  EXPECT_NE((*end)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*end) << trace();
  const auto got = treeOf(target);
  EXPECT_EQ(got.count("Odd/fine.txt"), 1u) << trace();
  EXPECT_EQ(got.count("Odd/carriage return\r"), 1u) << trace();
  // Two names are accounted for above, so this count shows that the third file did not arrive
  // under some altered name either.
  EXPECT_EQ(got.size(), 2u);
  const std::string logs = sessionLogsOnceEnded();
  EXPECT_NE(logs.find("/Odd/line\nbreak.txt Reason : File / Folder contains unsupported characters."), std::string::npos) << logs;
}

TEST_F(RestoreDaemon, AnItemTheEngineNeverAnswersForMakesTheRestoreFail) {
  // The variable makes the simulated engine say nothing about sub/b.txt, neither success nor
  // error. Silence must not be counted as success, so the status has to be 1 although the other
  // files arrive.
  ASSERT_TRUE(launch({{"ENGINE_SIM_SILENT_ITEM", "sub/b.txt"}}));
  const std::string target = home + "/Silent";
  std::optional<Value> end = restore(2, Value::dictionary({{"restoreLocation", target},
                                                           {"restoreSetSize", entries({{"/Mac/home/alice/Docs", "Folder"}})}}));
  ASSERT_TRUE(end) << trace();
  EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 1) << platform::json::serialize(*end) << trace();
  EXPECT_EQ(treeOf(target).count("Docs/a.txt"), 1u) << trace();
  EXPECT_EQ(treeOf(target).count("Docs/sub/b.txt"), 0u);
}

TEST_F(RestoreDaemon, AFileTheServerDoesNotHoldIsNamedAndTheRestoreDoesNotReportSuccess) {
  ASSERT_TRUE(launch());
  const std::string target = home + "/Partly";
  // One item is in the store and the other is not. The missing one must neither stop the restore
  // of notes.txt nor vanish from the report.
  std::optional<Value> end = restore(2, Value::dictionary({{"restoreLocation", target},
                                                           {"restoreSetSize", entries({{"/Mac/home/alice/notes.txt", "File"},
                                                                                       {"/Mac/home/alice/never-stored.txt", "File"}})}}));
  ASSERT_TRUE(end) << trace();
  EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 1) << platform::json::serialize(*end) << trace();
  EXPECT_EQ(treeOf(target).count("notes.txt"), 1u) << trace();
  const std::string logs = sessionLogsOnceEnded();
  EXPECT_NE(logs.find("never-stored.txt Reason: File / Folder does not exist"), std::string::npos) << logs;
}

// One account restores onto a shared volume that holds another account's private folder of the
// same name as a restored folder: nothing goes into that folder, each file meant for it is named
// as not restored and the restore does not report success, while the account's own folder and
// the volume's open folder get their files, as the account's.
TEST_F(RestoreDaemon, ARestoreOntoASharedVolumePutsNothingIntoAnotherAccountsPrivateFolder) {
  constexpr uid_t kAccount = 65534;
  constexpr uid_t kOtherAccount = 64000;
  put(data + "/Mine/m.txt", "the account's own folder\n", 1600000600);
  // The account has to be able to pass through these folders. If they were closed to it, every
  // file would be refused and the private folder would not be what is tested.
  for (const std::string& p : {keys.path(""), keys.homeRoot(), keys.mediaRoot()}) ::chmod(p.c_str(), 0755);
  // The walk yields what lies below the home but not the home itself, which is why that gets its
  // owner separately. lchown changes a symbolic link itself instead of its target.
  for (const auto& e : fs::recursive_directory_iterator(home)) ::lchown(e.path().c_str(), kAccount, kAccount);
  ::chown(home.c_str(), kAccount, kAccount);
  const std::string shared = keys.mediaRoot() + "/Shared";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  ASSERT_TRUE(plomartest::writeWholeFile(shared + "/Docs/theirs.txt", "another account's file"));
  // The file was written by root, so its owner is set afterwards. Together with mode 0700 on the
  // folder this leaves access to the other account and root only.
  for (const std::string& p : {shared + "/Docs", shared + "/Docs/theirs.txt"}) ::chown(p.c_str(), kOtherAccount, kOtherAccount);
  ::chmod((shared + "/Docs").c_str(), 0700);
  fs::create_directories(shared + "/Mine");
  ::chown((shared + "/Mine").c_str(), kAccount, kAccount);
  ::chmod((shared + "/Mine").c_str(), 0700);

  ASSERT_TRUE(launch());
  std::optional<Value> end = restore(2, Value::dictionary({{"restoreLocation", shared},
                                                           {"restoreSetSize", entries({{"/Mac/home/alice/Docs", "Folder"},
                                                                                       {"/Mac/home/alice/Mine", "Folder"},
                                                                                       {"/Mac/home/alice/notes.txt", "File"}})}}));
  ASSERT_TRUE(end) << trace();
  EXPECT_EQ((*end)["operationData"]["completionStatus"].asInt(), 1) << platform::json::serialize(*end) << trace();
  std::set<std::string> inTheirs;
  // The walk lists folders as well as files, so even an empty sub folder created in the other
  // account's folder would be noticed.
  for (const auto& e : fs::recursive_directory_iterator(shared + "/Docs")) inTheirs.insert(fs::relative(e.path(), shared).string());
  EXPECT_EQ(inTheirs, std::set<std::string>{"Docs/theirs.txt"});
  for (const char* own : {"Mine/m.txt", "notes.txt"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((shared + "/" + own).c_str(), &st), 0) << own << trace();
    // The daemon runs as root, so a file it wrote without taking on the account would belong to
    // uid 0 and fail here.
    EXPECT_EQ(st.st_uid, kAccount) << own;
  }
  EXPECT_EQ(plomartest::readWholeFile(shared + "/Mine/m.txt"), "the account's own folder\n");
  // Each of the three files below Docs has to be named with its full target path; a single line
  // for the folder as a whole would not do.
  const std::string logs = sessionLogsOnceEnded();
  for (const char* refused : {"/Docs/a.txt", "/Docs/sub/b.txt", "/Docs/sub/deeper/c.txt"})
    EXPECT_NE(logs.find(shared + refused + " Reason : The account may not write to the folder it goes in."), std::string::npos)
        << refused << "\n" << logs;
}


// Bytes of the regular files below `root`, hidden ones (the engine's staging) included.
std::uint64_t bytesBelow(const std::string& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  // The target may not exist yet when this is polled. The error then goes to ec, the loop has no
  // rounds and the sum is 0.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// Counts lines that contain the text, not its occurrences. A log that is not there yet gives 0, so
// callers may poll before the first engine has started.
std::size_t linesOf(const std::string& path, const std::string& needle) {
  std::size_t n = 0;
  for (const std::string& l : platform::text::split(platform::fileio::readFile(path).value_or(""), "\n"))
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

TEST_F(RestoreDaemon, APausedRestoreMovesNoBytesUntilItIsResumedAndThenCompletesWhole) {
  // 48 files of 64 KiB, which the lists share out between two engine runs, each paced to
  // 256 KiB/s: about six seconds of engine work.
  constexpr int kFiles = 48;
  std::map<std::string, Stored> expected;
  for (int i = 0; i < kFiles; ++i) {
    // Counting from 100 gives names of equal length, part100 to part147. The contents repeat after
    // 26 files, but each file has its own modification time.
    const std::string name = "Big/part" + std::to_string(100 + i) + ".bin";
    const std::string content(64 * 1024, static_cast<char>('A' + i % 26));
    put(data + "/" + name, content, 1600001000 + i);
    expected[name] = {content, 1600001000 + i};
  }
  const std::string argsLog = dir / "engine-args.log", steeringLog = dir / "engine-steering.log";
  ASSERT_TRUE(launch({{"ENGINE_SIM_FULL_RATE", "262144"}, {"ENGINE_SIM_ARGS_LOG", argsLog}, {"ENGINE_SIM_STEERING_LOG", steeringLog}}));
  // An engine run is recognised by the list argument in its logged command line. The count is
  // taken anew on each call, since runs may still be starting.
  const auto runs = [&] { return linesOf(argsLog, "--files-from="); };
  const std::string target = home + "/Paused";
  Value request = Value::dictionary({{"userName", "svc"},
                                     {"profileName", "alice"},
                                     {"operationType", 2},
                                     {"operationDetailedType", 2},
                                     {"operationStartType", 0},
                                     {"serverType", 0},
                                     {"actionType", 0},
                                     {"operationData", Value::dictionary({{"restoreLocation", target},
                                                                          {"restoreSetSize", entries({{"/Mac/home/alice/Big", "Folder"}})}})}});
  // Sent directly, because restore() would wait for the completion and leave no chance to pause in
  // between.
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", request));
  // The engines are restoring: the first file has arrived.
  const auto started = std::chrono::steady_clock::now() + kWait;
  while (bytesBelow(target) == 0 && std::chrono::steady_clock::now() < started) std::this_thread::sleep_for(20ms);
  ASSERT_GT(bytesBelow(target), 0u) << trace();

  // Pause and resume repeat the original request with another actionType: 0 starts, 1 pauses, 2
  // resumes.
  Value pause = request;
  pause.set("actionType", 1);
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", pause));
  std::optional<Value> m;
  // Type 4 is awaited as the answer to the pause. A completion, type 6, before it means the
  // restore was over too soon for the test to say anything.
  while ((m = app.readFrameOfType("operationProgress", kWait)) && (*m)["progressType"].asInt() != 4) {
    ASSERT_NE((*m)["progressType"].asInt(), 6) << "the restore ended before the pause reached it";
  }
  ASSERT_TRUE(m) << trace();
  // Every engine run started so far has read the pause mark. A run that starts later reads it
  // before its first item.
  const auto seen = std::chrono::steady_clock::now() + kWait;
  // Without the check for 0 runs the comparison 0 < 0 would end the wait before any engine had
  // started.
  while ((runs() == 0 || linesOf(steeringLog, "paused") < runs()) && std::chrono::steady_clock::now() < seen)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(linesOf(steeringLog, "paused"), runs()) << trace();
  const std::uint64_t atPause = bytesBelow(target);
  // Engines that ignored the pause could move up to 2 x 256 KiB x 5 = 2.5 MiB in this time, so a
  // leak would show in the byte count.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(bytesBelow(target), atPause);
  // The whole set is 48 x 64 KiB = 3145728 bytes. Fewer must have arrived, otherwise the count
  // stood still only because nothing was left to do.
  EXPECT_LT(atPause, std::uint64_t{kFiles} * 64 * 1024);

  Value resume = request;
  resume.set("actionType", 2);
  ASSERT_TRUE(app.sendMessage("clientCoreOperation", resume));
  while ((m = app.readFrameOfType("operationProgress", kWait)) && (*m)["progressType"].asInt() != 6) {
  }
  ASSERT_TRUE(m) << trace();
  EXPECT_EQ((*m)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*m) << trace();
  EXPECT_EQ(treeOf(target), expected);
  // Each list ran once: the resume started no run twice.
  std::multiset<std::string> lists;
  for (const std::string& l : platform::text::split(platform::fileio::readFile(argsLog).value_or(""), "\n")) {
    // The text is cut from the opening quote up to, but not including, the closing one, so it
    // holds the path of the list and nothing of the other arguments.
    const std::size_t at = l.find("\"--files-from=");
    if (at != std::string::npos) lists.insert(l.substr(at, l.find('"', at + 1) - at));
  }
  // The multiset keeps repeated lists and the set drops them, so equal sizes mean that no list was
  // given to two runs.
  EXPECT_EQ(std::set<std::string>(lists.begin(), lists.end()).size(), lists.size()) << platform::fileio::readFile(argsLog).value_or("");
}

}  // namespace
