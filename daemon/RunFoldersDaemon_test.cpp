// Where root's engine run folders lie, through the real daemon, for a profile that is the local
// account 65534 with a home of its own: in the daemon's root-only state folder of the service user,
// never below the home, so nothing the account plants there (or in the state folder's place of a
// run folder) steers what root writes or removes.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/ChildProcessView.h"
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

constexpr auto kWait = 60s;
constexpr uid_t kAccount = plomartest::kOtherAccountUid;

// Every item below `root`: its kind, and a plain file's bytes.
std::map<std::string, std::string> itemsOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    const std::string name = fs::relative(it->path(), root, ec).string();
    if (fs::is_symlink(st)) out[name] = "link";
    else if (fs::is_directory(st)) out[name] = "folder";
    else out[name] = "file:" + plomartest::readWholeFile(it->path());
  }
  return out;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

class RunFoldersThroughTheDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    home = keys.makeHome(profile);
    for (const std::string& folder : {keys.root(), keys.homeRoot()}) ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    tree = home + "/Documents";
    for (int i = 0; i < 120; ++i) ASSERT_TRUE(plomartest::writeWholeFile(tree + "/d/f" + std::to_string(i) + ".txt", "content " + std::to_string(i)));
    write("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
    write("BackupsetPath", Value::array({tree}));
    write("UserInfoPath", Value::dictionary({{"dedup", "off"}}));
    // The whole home is the account's, as on a real machine.
    for (const auto& e : fs::recursive_directory_iterator(home)) ASSERT_EQ(::lchown(e.path().c_str(), kAccount, kAccount), 0);
    ASSERT_EQ(::chown(home.c_str(), kAccount, kAccount), 0);
    stateFolder = text::format(keys.value("RootUserFolder"), {user});
    homeRunFolders = text::format(keys.value("UserFolder"), {home, user}) + "/Operation";
    // What a link planted by the account would point root at: a root-only folder with a file of
    // the name a run leaves, and one of the name a run writes.
    outside = keys.path("outside");
    ASSERT_TRUE(plomartest::writeWholeFile(outside + "/Backup/intCancel", "kept\n"));
    ASSERT_TRUE(plomartest::writeWholeFile(outside + "/keep.txt", "kept\n"));
    ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
    store = keys.path("store");
    fs::create_directories(store);
  }
  void TearDown() override {
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(5000ms);
    }
  }

  void write(const std::string& key, const Value& v) {
    const std::string pattern = keys.value(key);
    const std::string path = text::startsWith(pattern, "%@/") ? text::format(pattern, {home, user}) : text::format(pattern, {user});
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
  }

  void launch() {
    std::string error;
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}, {"ENGINE_SIM_SLOW_MS", "20"}}, &error);
    ASSERT_TRUE(daemon) << error;
    ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), kWait));
    ASSERT_TRUE(app.ping(user, profile, false));
  }

  bool start(int type, const Value& data = Value()) {
    Value request = Value::dictionary({{"userName", user},
                                       {"profileName", profile},
                                       {"operationType", type},
                                       {"operationDetailedType", type == 0 ? 0 : 2},
                                       {"operationStartType", 0},
                                       {"serverType", 0},
                                       {"actionType", 0}});
    if (!data.isNull()) request.set("operationData", data);
    return app.sendMessage("clientCoreOperation", request);
  }

  std::optional<Value> completion() {
    std::optional<Value> m;
    while ((m = app.readFrameOfType("operationProgress", kWait)) && (*m)["progressType"].asInt() != 6) {
    }
    return m;
  }

  // The command line of a running engine that names `part`; empty when none came before the deadline.
  std::string engineNaming(const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const plomartest::ChildView& v : plomartest::runningDescendants(keys.value("ExecuterPathQarn"))) {
        const std::string line = text::join(v.argv, " ");
        if (line.find(part) != std::string::npos) return line;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  std::string traces() const {
    std::string out;
    for (const char* key : {"InteractiveTraceFilePath", "DaemonTraceFilePath"})
      out += std::string("\n---- ") + key + "\n" + platform::fileio::readFile(keys.value(key)).value_or("");
    return out;
  }

  // The run folder `name` of the state folder is a folder of root's that no one else may enter,
  // in a folder of root's that no one else may write.
  void expectRootOnly(const std::string& name) {
    SCOPED_TRACE(name);
    const struct stat parent = lstatOf(stateFolder + "/Operation");
    EXPECT_TRUE(S_ISDIR(parent.st_mode));
    EXPECT_EQ(parent.st_uid, 0u);
    EXPECT_EQ(parent.st_mode & 077, 0u);
    const struct stat run = lstatOf(stateFolder + "/Operation/" + name);
    EXPECT_TRUE(S_ISDIR(run.st_mode));
    EXPECT_EQ(run.st_uid, 0u);
    EXPECT_EQ(run.st_mode & 07777, 0700u);
  }

  plomartest::TempKeyTable keys;
  const std::string user = "svc";
  const std::string profile = "nobody";
  std::string home, tree, store, stateFolder, homeRunFolders, outside;
  std::unique_ptr<platform::Process> daemon;
  plomartest::FakePeer app;
};

TEST_F(RunFoldersThroughTheDaemon, TheRunFilesOfABackupAndARestoreLieInTheRootOnlyStateFolderAndGoAfterTheRun) {
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(start(0));
  const std::string backupRun = stateFolder + "/Operation/Backup/";
  EXPECT_NE(engineNaming(backupRun), "") << traces();
  expectRootOnly("Backup");
  std::optional<Value> backedUp = completion();
  ASSERT_TRUE(backedUp) << traces();
  ASSERT_EQ((*backedUp)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*backedUp) << traces();
  EXPECT_FALSE(fs::exists(fs::symlink_status(backupRun)));

  // The server path of the tree, as the store keeps it below the account's module.
  std::string serverPath;
  const std::string module = store + "/" + user + "/home";
  for (const auto& e : fs::recursive_directory_iterator(module)) {
    if (e.is_directory() && e.path().filename() == "Documents") serverPath = "/" + fs::relative(e.path(), module).string();
  }
  ASSERT_FALSE(serverPath.empty()) << traces();
  const std::string target = home + "/Restored";
  ASSERT_TRUE(start(2, Value::dictionary({{"restoreLocation", target},
                                          {"restoreSetSize", Value::array({Value::dictionary(
                                              {{"FileName", serverPath}, {"FileType", "Folder"}, {"fileSize", "1"}})})}})));
  const std::string restoreRun = stateFolder + "/Operation/Restore/";
  EXPECT_NE(engineNaming(restoreRun + "ArgData_"), "") << traces();
  expectRootOnly("Restore");
  expectRootOnly("RestoreSearch");
  std::optional<Value> restored = completion();
  ASSERT_TRUE(restored) << traces();
  EXPECT_EQ((*restored)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*restored) << traces();
  EXPECT_EQ(plomartest::treeOf(target + "/Documents"), plomartest::treeOf(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(restoreRun)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(stateFolder + "/Operation/RestoreSearch")));
  // Nothing of either run was ever made below the home.
  EXPECT_FALSE(fs::exists(fs::symlink_status(homeRunFolders)));
}

TEST_F(RunFoldersThroughTheDaemon, ALinkOrAFolderTheAccountPlantsWhereRunFoldersLieSteersNoWriteAndNoRemoval) {
  const std::map<std::string, std::string> before = itemsOf(outside);
  ASSERT_FALSE(before.empty());
  // The state folder as the daemon shares it with the programs of the account's profiles.
  fs::create_directories(stateFolder);
  ASSERT_EQ(::chmod(stateFolder.c_str(), 01777), 0);
  auto plantLink = [this](const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), kAccount, kAccount), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string planted;
  };
  const std::vector<Case> cases = {
      {"a link where the home held the run folders", [&] { plantLink(homeRunFolders); }, homeRunFolders},
      {"a link in place of the state folder's run folders", [&] { plantLink(stateFolder + "/Operation"); },
       stateFolder + "/Operation"},
      {"a folder of the account's own there, with a link where the backup's run folder goes",
       [&] {
         ASSERT_TRUE(fs::create_directory(stateFolder + "/Operation"));
         ASSERT_EQ(::chown((stateFolder + "/Operation").c_str(), kAccount, kAccount), 0);
         ASSERT_EQ(::chmod((stateFolder + "/Operation").c_str(), 0777), 0);
         plantLink(stateFolder + "/Operation/Backup");
       },
       stateFolder + "/Operation"},
  };
  ASSERT_NO_FATAL_FAILURE(launch());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(stateFolder + "/Operation", ec);  // what root's earlier run made there
    ASSERT_NO_FATAL_FAILURE(c.plant());
    const std::map<std::string, std::string> planted = itemsOf(c.planted);
    ASSERT_TRUE(start(0));
    std::optional<Value> end = completion();
    ASSERT_TRUE(end) << traces();
    EXPECT_EQ(itemsOf(outside), before) << traces();
    // What the account planted is its own business: root neither entered nor replaced it.
    EXPECT_EQ(lstatOf(c.planted).st_uid, kAccount);
    EXPECT_EQ(itemsOf(c.planted), planted);
    fs::remove_all(c.planted, ec);
  }
}

}  // namespace
