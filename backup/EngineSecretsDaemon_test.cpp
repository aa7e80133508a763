// What a local account could see of the engine runs the real daemon makes: the engine stand-in's
// argument vector and environment, read from /proc while it runs (and logged by every run at its
// start), and the daemon's trace and log files. The account password, its key and the proxy
// credentials reach the engine through owner-only files only.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLResultSet.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "testing/ChildProcessView.h"

namespace {

using platform::Value;
namespace fs = std::filesystem;

class EngineSecretsThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  const std::string password = "acct-pass-57", key = "acct-key-33", proxyUser = "proxy-user-44",
                    proxyPassword = "proxy-pass-91";

  // The account signs in with a password and a private key, through a proxy that wants a user
  // and a password (or none); the stand-in's account holds the same password and key.
  void giveAccountSecrets(bool proxyAuthentication = true) {
    Value login = Value::dictionary();
    login.set("NuberoUsername", user);
    login.set("serverName", "127.0.0.1");
    login.set("EPassword", *NSStringHalvernExtension::encryptedString(password));
    login.set("encpvtkey", *NSStringHalvernExtension::encryptedString(key));
    login.set("EncType", "PRIVATE");
    writeUserFile("LoginDetailsFilePath", login);
    const std::string proxyFile = keys.value("ProxySetting");
    fs::create_directories(fs::path(proxyFile).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(
        proxyFile, Value::dictionary({{"ProxyEnable", 1}, {"ProxyAddress", "127.0.0.1"}, {"ProxyPort", "3128"},
                                      {"ProxyAuthEnable", proxyAuthentication ? 1 : 0}, {"ProxyUserName", proxyUser},
                                      {"ProxyPassword", *NSStringHalvernExtension::encryptedString(proxyPassword)}})));
    fs::create_directories(fs::path(store) / user);
    std::ofstream(fs::path(store) / user / "password") << password;
    std::ofstream(fs::path(store) / user / "pvtkey") << key;
  }
};

TEST_F(EngineSecretsThroughTheDaemon, RunningBackupEnginesShowNoSecretInTheirArgumentsEnvironmentOrTraces) {
  ASSERT_NO_FATAL_FAILURE(giveAccountSecrets());
  for (int i = 0; i < 200; ++i) {
    fs::create_directories(fs::path(tree) / "d");
    std::ofstream(fs::path(tree) / "d" / ("f" + std::to_string(i) + ".txt")) << "content " << i;
  }

  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", "30"}}));
  ASSERT_TRUE(request(0, 0));
  const std::vector<plomartest::ChildView> engines = plomartest::waitForDescendants(keys.value("ExecuterPathQarn"), 1);
  ASSERT_FALSE(engines.empty()) << traces();
  ASSERT_TRUE(request(3, 0));
  const Value stopped = completion();
  EXPECT_NE(stopped["operationData"]["completionStatus"].asInt(), 1) << platform::json::serialize(stopped) << traces();

  for (const std::string& secret : {password, key, proxyPassword}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(plomartest::findSecret(engines, secret), "");
    EXPECT_EQ(traces().find(secret), std::string::npos);
  }
  // The proxy password is in the run's options, so they all come from the argument file.
  ASSERT_EQ(engines[0].argv.size(), 2u) << platform::text::join(engines[0].argv, " ");
  EXPECT_TRUE(platform::text::startsWith(engines[0].argv[1], "--utf8-cmd="));
}

std::string base64(const std::string& in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                            (i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) << 8 : 0) |
                            (i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < in.size() ? table[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? table[n & 63] : '=';
  }
  return out;
}

std::string hex(const std::string& in) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : in) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A secret as given and in the forms some code could turn it into on the way to the engine: the
// scrambled form the account's files keep, base64 and the hex the engine's own encoding gives.
std::vector<std::string> formsOf(const std::string& secret, bool withStoredForm) {
  std::vector<std::string> forms = {secret, base64(secret), hex(secret)};
  if (withStoredForm) forms.push_back(*NSStringHalvernExtension::encryptedString(secret));
  return forms;
}

// One engine run (or the rsync it started) as /proc showed it at its start.
struct SeenRun {
  std::vector<std::string> cmdline, environ;
};

std::vector<SeenRun> seenRuns(const std::string& runLog) {
  std::vector<SeenRun> out;
  for (const std::string& line : platform::text::split(platform::fileio::readFile(runLog).value_or(""), "\n")) {
    std::optional<Value> j = platform::json::parse(line);
    if (!j || (*j)["event"].asString() != "process") continue;
    SeenRun r;
    for (const Value& v : (*j)["cmdline"].asArray()) r.cmdline.push_back(v.asString());
    for (const Value& v : (*j)["environ"].asArray()) r.environ.push_back(v.asString());
    out.push_back(std::move(r));
  }
  return out;
}

// Every regular file below `root` (outside the folders `skip`) whose bytes hold `needle`.
std::vector<std::string> filesHolding(const std::string& root, const std::vector<std::string>& skip,
                                      const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (std::find(skip.begin(), skip.end(), it->path().string()) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (platform::fileio::readFile(it->path().string()).value_or("").find(needle) != std::string::npos)
      out.push_back(it->path().string());
  }
  return out;
}

std::vector<std::string> filesBelow(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory(ec)) out.push_back(it->path().string());
  return out;
}

// A fixture whose daemon engines log what /proc shows of each run into the run log. With a proxy
// password every run takes its options from an argument file; without one they stand on its
// command line, and that must hold no secret either.
class EveryEngineRunThroughTheDaemon : public EngineSecretsThroughTheDaemon, public ::testing::WithParamInterface<bool> {
 protected:
  std::string runLog() const { return keys.path("engine-runs.log"); }
  std::string argsLog() const { return keys.path("engine-args.log"); }

  void launchLogged() {
    ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_RUN_LOG", runLog()}, {"ENGINE_SIM_ARGS_LOG", argsLog()}}));
  }

  // A restore request (operation 2 of the given kind); its completion message.
  std::optional<Value> restore(int detailed, Value data) {
    data.set("restoreLocation", home + "/Restored-" + std::to_string(detailed));
    return app.runOperation(Value::dictionary({{"userName", user},
                                               {"profileName", profile},
                                               {"operationType", 2},
                                               {"operationDetailedType", detailed},
                                               {"operationStartType", 0},
                                               {"serverType", 0},
                                               {"actionType", 0},
                                               {"operationData", data}}),
                            onlinebackuptest::kWait);
  }

  // Every run logged so far, and every file below the table's root but the server's store,
  // hold none of the secrets in any of their forms.
  void expectNoSecretAnywhere() {
    const std::vector<SeenRun> runs = seenRuns(runLog());
    for (const std::string& secret : {password, key, proxyUser, proxyPassword}) {
      for (const std::string& form : formsOf(secret, true)) {
        SCOPED_TRACE(secret + " as " + form);
        for (const SeenRun& r : runs) {
          for (const std::vector<std::string>* list : {&r.cmdline, &r.environ})
            for (const std::string& item : *list)
              EXPECT_EQ(item.find(form), std::string::npos) << platform::text::join(r.cmdline, " ") << "\n" << item;
        }
      }
    }
    // The owner-only files of the engine runs go with their runs.
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    while (!filesBelow(keys.value("EngineSecretsFolder")).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(filesBelow(keys.value("EngineSecretsFolder")), std::vector<std::string>{});
    // The account's own files keep the scrambled form, the proxy settings the proxy user; no
    // other file keeps any form.
    for (const std::string& secret : {password, key, proxyPassword})
      for (const std::string& form : formsOf(secret, false)) {
        SCOPED_TRACE(secret + " as " + form);
        EXPECT_EQ(filesHolding(keys.root(), {store, keys.value("EngineSecretsFolder")}, form), std::vector<std::string>{});
      }
  }

  // The expanded arguments of the engine runs logged so far, one text each.
  std::vector<std::string> argumentsLogged() const {
    std::vector<std::string> out;
    for (const std::string& line : platform::text::split(platform::fileio::readFile(argsLog()).value_or(""), "\n")) {
      std::optional<Value> j = platform::json::parse(line);
      if (!j) continue;
      std::vector<std::string> args;
      for (const Value& v : (*j)["arguments"].asArray()) args.push_back(v.asString());
      out.push_back(platform::text::join(args, " "));
    }
    return out;
  }

  // Waits until `count` logged runs hold `marker` and no engine run is left; false if not.
  bool waitForRunsHolding(const std::string& marker, std::size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    for (;;) {
      std::size_t n = 0;
      for (const std::string& a : argumentsLogged()) n += a.find(marker) != std::string::npos;
      if (n >= count && plomartest::runningDescendants(keys.value("ExecuterPathQarn")).empty()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

Value entries(std::initializer_list<std::pair<std::string, std::string>> items) {
  Value v = Value::array();
  for (const auto& [name, type] : items) v.push_back(Value::dictionary({{"FileName", name}, {"FileType", type}, {"fileSize", "1"}}));
  return v;
}

TEST_P(EveryEngineRunThroughTheDaemon, BackupsRestoresAndTheirUploadsShowNoSecretInAnyEngineRunOrFile) {
  ASSERT_NO_FATAL_FAILURE(giveAccountSecrets(GetParam()));
  for (int i = 0; i < 5; ++i) {
    fs::create_directories(fs::path(tree) / "d");
    std::ofstream(fs::path(tree) / "d" / ("f" + std::to_string(i) + ".txt")) << "content " << i;
  }
  // The server's side of what the restores ask for: the computer "Mac", one earlier version and
  // a deleted file.
  const fs::path server = fs::path(store) / user;
  for (const auto& [rel, body] : std::vector<std::pair<std::string, std::string>>{
           {"home/Mac/home/alice/Docs/a.txt", "a, current\n"},
           {"home/Mac/home/alice/Docs/sub/b.txt", "b\n"},
           {"versions/home/Mac/home/alice/Docs/a.txt/1", "a, first\n"},
           {"trash/home/Mac/home/alice/Docs/gone.txt", "deleted once\n"}}) {
    fs::create_directories((server / rel).parent_path());
    std::ofstream(server / rel) << body;
  }
  ASSERT_NO_FATAL_FAILURE(launchLogged());

  // Each request, and what its engine runs hold among their expanded arguments.
  struct Case {
    const char* kind;
    std::vector<std::string> markers;
    std::function<std::optional<Value>()> run;
  };
  const std::vector<Case> cases = {
      {"online backup", {"/Operation/Backup/File_"}, [&] { return std::optional<Value>(backup(0)); }},
      {"restore of a folder, found by a search",
       {"--search", "/Operation/Restore/File_"},
       [&] { return restore(2, Value::dictionary({{"restoreSetSize", entries({{"/Mac/home/alice/Docs", "Folder"}})}})); }},
      {"restore of an earlier version",
       {"/Operation/Restore/File_"},
       [&] {
         return restore(6, Value::dictionary({{"versionRestoreType", 1},
                                              {"versionForRestore", 1},
                                              {"versionRestoreFileName", "/Mac/home/alice/Docs/a.txt"},
                                              {"OVersionRestoreFileSizeInBytes", 9}}));
       }},
      {"restore of a deleted file",
       {"/Operation/Restore/File_"},
       [&] { return restore(3, Value::dictionary({{"restoreSetSize", entries({{"/Mac/home/alice/Docs/gone.txt", "File"}})}})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::size_t before = argumentsLogged().size();
    const std::optional<Value> done = c.run();
    ASSERT_TRUE(done) << traces();
    // A run that failed on its credentials would prove nothing of how they were handed over.
    EXPECT_EQ((*done)["operationData"]["completionStatus"].asInt(), 0) << platform::json::serialize(*done) << traces();
    const std::vector<std::string> all = argumentsLogged();
    for (const std::string& marker : c.markers)
      EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end(),
                              [&](const std::string& a) { return a.find(marker) != std::string::npos; }))
          << marker << "\n" << platform::text::join(all, "\n");
  }
  // Each operation's session log goes up after it, with the key.
  EXPECT_TRUE(waitForRunsHolding("--backup-log", cases.size())) << platform::text::join(argumentsLogged(), "\n");
  EXPECT_GE(seenRuns(runLog()).size(), argumentsLogged().size());
  expectNoSecretAnywhere();
}

TEST_P(EveryEngineRunThroughTheDaemon, ADedupAccountsChecksumBackupAndRebuildRunsShowNoSecretInAnyEngineRunOrFile) {
  ASSERT_NO_FATAL_FAILURE(giveAccountSecrets(GetParam()));
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeUserFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  writeUserFile("DedupBackupsetOrder", Value::dictionary({{"0", tree}}));
  writeUserFile("DeviceInfoPath", Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  // Two files of one content above the size from which contents are checksummed and shared.
  fs::create_directories(fs::path(tree) / "twins");
  for (const char* twin : {"one.bin", "two.bin"})
    std::ofstream(fs::path(tree) / "twins" / twin, std::ios::binary) << std::string(2 * 1024 * 1024, 't');
  std::ofstream(fs::path(tree) / "small.txt") << "small";
  ASSERT_NO_FATAL_FAILURE(launchLogged());

  const auto hashedRows = [&] {
    SQLConnection c(home + "/.local/share/plomar/users/" + user + "/ldb-new/" + user + ".hv");
    if (!c.openWithOutKey()) return std::int64_t{-1};
    SQLResultSet rs = c.executeQuery("SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''", {});
    return rs.next() ? rs.longLongIntForColumnIndex(0) : std::int64_t{-1};
  };
  struct Case {
    const char* kind;
    std::vector<std::string> markers;
    std::function<bool()> run;  // false when the request did not end well
  };
  const std::vector<Case> cases = {
      {"walk with its checksum run",
       {"--create-chk"},
       [&] {
         if (!app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user}, {"Profile", profile}})))
           return false;
         const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
         while (hashedRows() < 3 && std::chrono::steady_clock::now() < deadline)
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
         return hashedRows() == 3;
       }},
      {"dedup backup with its sync check and links",
       {"--app-index64", "/Operation/Backup/File_", "--create-link"},
       [&] { return backup(1)["operationData"]["completionStatus"].asInt() == 0; }},
      {"cleanup-database rebuild",
       {"/RecreateDB/"},
       [&] {
         if (!app.sendMessage("RecreateArchiveCleanupDB",
                              Value::dictionary({{"ProfileName", profile}, {"UserName", user}, {"isDedup", true}})))
           return false;
         std::optional<Value> done = app.readFrameOfType("ArchiveCleanupDBRecreationComplete", onlinebackuptest::kWait);
         return done && (*done)["data"]["isSuccessFull"].toBool();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::size_t before = argumentsLogged().size();
    // A run that failed on its credentials would prove nothing of how they were handed over.
    EXPECT_TRUE(c.run()) << traces();
    const std::vector<std::string> all = argumentsLogged();
    EXPECT_GT(all.size(), before);
    for (const std::string& marker : c.markers)
      EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end(),
                              [&](const std::string& a) { return a.find(marker) != std::string::npos; }))
          << marker << "\n" << platform::text::join(all, "\n");
  }
  EXPECT_TRUE(waitForRunsHolding("--backup-log", 1)) << platform::text::join(argumentsLogged(), "\n");
  expectNoSecretAnywhere();
}

INSTANTIATE_TEST_SUITE_P(Proxies, EveryEngineRunThroughTheDaemon, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "WithUserAndPassword" : "WithoutAuthentication";
                         });

}  // namespace
