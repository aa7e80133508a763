// A Qarn account in the user's world, through the real daemon with engine-sim as the server: the
// profile's home and everything the desktop application makes in it (its sign-in and set files,
// the folders above them) belong to the account 65534 and were made by a process running as it,
// with the application's modes. Root's job folders for the account lie in root's own state folder,
// never in that home; backups and restores run to their end and move every file byte for byte.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"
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
namespace fs = std::filesystem;
namespace text = platform::text;

constexpr auto kWait = 120s;
const std::set<std::string> kEnds = {"Success", "FailWithError", "Cancel", "FailWithOverQuota"};

// relative path -> bytes of every regular file below `root`.
std::map<std::string, std::string> filesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) out[fs::relative(it->path(), root).string()] = plomartest::readWholeFile(it->path());
  return out;
}

uid_t ownerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class QarnAccountInItsOwnHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    home = keys.makeHome(profile);
    for (const std::string& p : {keys.root(), keys.homeRoot()}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), plomartest::kOtherAccountUid, plomartest::kOtherAccountUid), 0);
    account = plomartest::ownerOfHome(home);
    ASSERT_NE(account.uid, 0u) << "the home must be the account's";
    tree = home + "/Documents";
    store = keys.path("store");
    fs::create_directories(store);
    // What the desktop application writes at sign-in, as the account.
    writeAsAccount("LoginDetailsFilePath", Value::dictionary({{"isQarn", true},
                                                              {"NuberoUsername", user},
                                                              {"Username", user},
                                                              {"Password", "pw"},
                                                              {"serverName", "127.0.0.1"}}));
    writeAsAccount("BackupsetPath", Value::array({tree}));
    // The account's kind and Qarn marker lie in root's own folder of the account.
    writeRootFile("UserInfoPath", Value::dictionary({{"dedup", "off"}}));
    writeRootFile("QarnUserDetails", Value::dictionary());
  }
  void TearDown() override {
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(5000ms);
    }
  }

  std::string keyPath(const std::string& key) const {
    const std::string form = keys.value(key);
    return text::startsWith(form, "%@/") ? text::format(form, {home, user}) : text::format(form, {user});
  }
  void writeAsAccount(const std::string& key, const Value& v) {
    ASSERT_TRUE(plomartest::writeAccountPlist(home, keyPath(key), v)) << keyPath(key);
  }
  void writeRootFile(const std::string& key, const Value& v) {
    fs::create_directories(fs::path(keyPath(key)).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(keyPath(key), v)) << keyPath(key);
  }

  // A tree of the account's files with awkward names and random bytes, made as the account.
  std::map<std::string, std::string> accountTree(int count) {
    static const std::vector<std::string> shapes = {"plain", "it's", "say \"hi\"", "a]]b", "caf\xc3\xa9", "bad\xff\xfe", "sp ace"};
    std::mt19937 rng(11);
    std::map<std::string, std::string> out;
    std::vector<plomartest::AccountStep> steps;
    for (int i = 0; i < count; ++i) {
      const std::string rel = "d" + std::to_string(i / 40) + "/" + shapes[static_cast<std::size_t>(i) % shapes.size()] + "_" + std::to_string(i);
      std::string bytes(static_cast<std::size_t>(rng() % 3000), '\0');
      for (char& c : bytes) c = static_cast<char>(rng());
      out[rel] = bytes;
      steps.push_back({plomartest::AccountStep::Kind::File, tree + "/" + rel, bytes, 0644});
    }
    std::string error;
    EXPECT_TRUE(plomartest::runAsAccount(account, steps, &error)) << error;
    return out;
  }

  void launch() {
    std::string error;
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
    ASSERT_TRUE(daemon) << error;
    ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), kWait)) << "the daemon did not open its port";
    ASSERT_TRUE(app.ping(user, profile, false));
  }

  Value request(const std::string& jobType, Value extra = Value::dictionary()) const {
    Value r = Value::dictionary({{"JobType", jobType}, {"State", "Start"}, {"UserName", user}, {"Profile", profile}});
    for (const auto& [k, v] : extra.asDictionary()) r.set(k, v);
    return r;
  }

  // Asks for a job (again while the daemon still lets the previous one go) and follows its
  // "Progress" frames to the end; the last frame, or nothing.
  std::optional<Value> run(const Value& ask) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (!app.sendMessage("BackupRestore", ask)) break;
      std::optional<Value> frame = app.readFrameOfType("Progress", 3s);
      if (!frame) continue;
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      while (frame && !kEnds.count((*frame)["State"].asString()) && std::chrono::steady_clock::now() < deadline)
        frame = app.readFrameOfType("Progress", kWait);
      return frame;
    }
    return std::nullopt;
  }

  std::string traces() const {
    std::string out;
    for (const char* key : {"InteractiveTraceFilePath", "DeduplicationTraceFilePath", "DaemonTraceFilePath"})
      out += std::string("\n---- ") + key + "\n" + platform::fileio::readFile(keys.value(key)).value_or("");
    return out;
  }

  // The server folder engine-sim stored `folder` of the home in, as a restore names it ("/<computer>/...").
  std::string serverPathOf(const std::string& folder) const {
    const std::string serverRoot = store + "/" + user + "/home";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(serverRoot, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && text::endsWith(it->path().string(), folder))
        return "/" + fs::relative(it->path(), serverRoot).string();
    return {};
  }

  // Nothing root keeps for a job lies in the home: every item below it is the account's, but the
  // backup-set databases, which the daemon keeps there for the monitor (root's, group-shared).
  void expectHomeAllTheAccounts() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (it->is_regular_file(ec) && (text::endsWith(name, ".hv") || text::endsWith(name, ".hv-journal"))) continue;
      EXPECT_EQ(ownerOf(it->path().string()), account.uid) << it->path();
    }
    EXPECT_FALSE(fs::exists(keyPath("UserFolder") + "/Operation")) << "a job folder in the home";
  }

  plomartest::TempKeyTable keys;
  const std::string user = "svc";
  const std::string profile = "alice";
  plomartest::AccountIds account;
  std::string home, tree, store;
  std::unique_ptr<platform::Process> daemon;
  plomartest::FakePeer app;
};

TEST_F(QarnAccountInItsOwnHome, BacksUpAndRestoresEveryFileByteForByteWithTheJobFoldersInRootsOwnFolder) {
  const std::map<std::string, std::string> files = accountTree(200);
  ASSERT_NO_FATAL_FAILURE(launch());

  const std::optional<Value> backup = run(request("IntBackup"));
  ASSERT_TRUE(backup) << traces();
  ASSERT_EQ((*backup)["State"].asString(), "Success") << platform::json::serialize(*backup) << traces();
  EXPECT_EQ((*backup)["data"]["succesFileCount"].asString(), "200");
  EXPECT_EQ((*backup)["data"]["failureFileCount"].asString(), "0");
  const std::string stored = serverPathOf(tree);
  ASSERT_FALSE(stored.empty()) << "nothing stored";
  EXPECT_EQ(filesBelow(store + "/" + user + "/home" + stored), files);

  // The restore set and place the desktop application writes before it asks.
  const std::string target = home + "/Restored-here";
  writeAsAccount("RestoresetPath", Value::dictionary({{stored, "1"}}));
  writeAsAccount("RestoreSetSizePath",
                 Value::array({Value::dictionary({{"FileName", stored}, {"FileType", "Folder"}, {"fileSize", "1"}})}));
  ASSERT_TRUE(plomartest::writeAccountFile(home, keyPath("UserFolder") + "/RestorePath", target));
  const std::optional<Value> restore = run(request("IntRestore", Value::dictionary({{"isDedupTrashRestore", false}})));
  ASSERT_TRUE(restore) << traces();
  ASSERT_EQ((*restore)["State"].asString(), "Success") << platform::json::serialize(*restore) << traces();
  EXPECT_EQ((*restore)["data"]["succesFileCount"].asString(), "200");
  EXPECT_EQ(filesBelow(target + "/Documents"), files);

  // Root's job folders are in its own folder of the account; the home holds only the account's.
  const std::string operation = keyPath("RootUserFolder") + "/Operation";
  EXPECT_EQ(ownerOf(operation), 0u);
  expectHomeAllTheAccounts();
}

}  // namespace
