// A Qarn account in the user's world, through the real daemon with engine-sim as the server: the
// profile's home and everything the desktop application makes in it (its sign-in and set files,
// the folders above them) belong to the account 65534 and were made by a process running as it,
// with the application's modes. Root's job folders for the account lie in root's own state folder,
// never in that home; backups and restores run to their end and move every file byte for byte.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLResultSet.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"
#include "testing/TinyProxy.h"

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
    // The desktop application's sign-in message, after it wrote its files.
    ASSERT_TRUE(app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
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
      statesSeen.clear();
      while (frame && !kEnds.count((*frame)["State"].asString()) && std::chrono::steady_clock::now() < deadline) {
        statesSeen.insert((*frame)["State"].asString());
        frame = app.readFrameOfType("Progress", kWait);
      }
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
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(serverRoot(), ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && text::endsWith(it->path().string(), folder))
        return "/" + fs::relative(it->path(), serverRoot()).string();
    return {};
  }
  // Where engine-sim keeps the account's backups.
  std::string serverRoot() const { return store + "/" + user + deviceFolder + "/home"; }
  std::string storeListing() const {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator() && out.size() < 3000; it.increment(ec))
      if (it->is_directory(ec) && it->path().filename() != "objects") out += "\n" + it->path().string();
      else if (it->is_directory(ec)) it.disable_recursion_pending();
    return out;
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

  // A backup of the whole tree, then a restore of it to a new folder of the home; both byte for byte.
  void backUpAndRestore(const std::map<std::string, std::string>& files) {
    ASSERT_NO_FATAL_FAILURE(backUp(files));
    ASSERT_NO_FATAL_FAILURE(restore(files));
  }
  void backUp(const std::map<std::string, std::string>& files) {
    const std::optional<Value> backup = run(request("IntBackup"));
    ASSERT_TRUE(backup) << traces();
    ASSERT_EQ((*backup)["State"].asString(), "Success") << platform::json::serialize(*backup) << traces();
    EXPECT_EQ((*backup)["data"]["succesFileCount"].asString(), std::to_string(files.size()));
    EXPECT_EQ((*backup)["data"]["failureFileCount"].asString(), "0");
    const std::string stored = serverPathOf(tree);
    ASSERT_FALSE(stored.empty()) << "nothing stored" << storeListing();
    EXPECT_EQ(filesBelow(serverRoot() + stored), files);
  }
  void restore(const std::map<std::string, std::string>& files) {
    const std::string stored = serverPathOf(tree);
    // The restore set and place the desktop application writes before it asks.
    const std::string target = home + "/Restored-here";
    writeAsAccount("RestoresetPath", Value::dictionary({{stored, "1"}}));
    writeAsAccount("RestoreSetSizePath",
                   Value::array({Value::dictionary({{"FileName", stored}, {"FileType", "Folder"}, {"fileSize", "1"}})}));
    ASSERT_TRUE(plomartest::writeAccountFile(home, keyPath("UserFolder") + "/RestorePath", target));
    const std::optional<Value> restore = run(request("IntRestore", Value::dictionary({{"isDedupTrashRestore", false}})));
    ASSERT_TRUE(restore) << traces();
    ASSERT_EQ((*restore)["State"].asString(), "Success") << platform::json::serialize(*restore) << traces();
    EXPECT_EQ((*restore)["data"]["succesFileCount"].asString(), std::to_string(files.size()));
    EXPECT_EQ(filesBelow(target + "/Documents"), files);
    EXPECT_EQ(ownerOf(target + "/Documents"), account.uid);
  }

  // Root's job folders are in its own folder of the account; the home holds only the account's.
  void expectJobFoldersRoots() const {
    const std::string operation = keyPath("RootUserFolder") + "/Operation";
    EXPECT_EQ(ownerOf(operation), 0u);
    expectHomeAllTheAccounts();
  }

  // The account becomes one of the rsync protocol whose storage server is the tunnel server on
  // `serverPort`; the daemon's own tunnel gets a port of this test's.
  void useRsyncAccount(const plomartest::TestCertificateAuthority& ca, std::uint16_t serverPort) {
    const std::string caPath = keys.path("ca.pem");
    ASSERT_TRUE(platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644));
    const std::string deployment = keys.value("DeploymentSettingsFile");
    fs::create_directories(fs::path(deployment).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(deployment, Value::dictionary({{"StorageServerCAFile", caPath}})));
    keys.set("STunnelServerPort", std::to_string(serverPort));
    keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
    fs::remove(keyPath("QarnUserDetails"));
    writeAsAccount("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user},
                                                              {"Username", user},
                                                              {"NuberoPassword", *NSStringHalvernExtension::encryptedString(kRsyncPassword)},
                                                              {"serverName", "127.0.0.1"}}));
  }
  // relative path -> bytes of every file the rsync module holds below the tree.
  std::map<std::string, std::string> storedInModule(const plomartest::RsyncDaemon& rsyncd) const {
    std::string stored;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(rsyncd.moduleFolder(), ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && text::endsWith(it->path().string(), tree)) stored = it->path().string();
    return stored.empty() ? std::map<std::string, std::string>{} : filesBelow(stored);
  }

  static constexpr const char* kRsyncPassword = "pw-rsync";
  std::set<std::string> statesSeen;  // the states of the last run() before its end
  plomartest::TempKeyTable keys;
  const std::string user = "svc";
  const std::string profile = "alice";
  plomartest::AccountIds account;
  std::string home, tree, store;
  std::string deviceFolder;  // a deduplicating account's files lie in its device's folder
  std::unique_ptr<platform::Process> daemon;
  plomartest::FakePeer app;
};

TEST_F(QarnAccountInItsOwnHome, BacksUpAndRestoresEveryFileByteForByteWithTheJobFoldersInRootsOwnFolder) {
  const std::map<std::string, std::string> files = accountTree(200);
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(backUpAndRestore(files));
  expectJobFoldersRoots();
}

// The deduplicating kind of account: its own engine, the checksum pass and its index.
TEST_F(QarnAccountInItsOwnHome, ADeduplicatingAccountBacksUpAndRestoresEveryFileByteForByte) {
  writeRootFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  writeRootFile("DeduplicationSettingFilePath", Value::dictionary({{"deduplicationEnabled", true}}));
  // The application's set of a deduplicating account, in its order.
  writeAsAccount("DedupBackupsetOrder", Value::dictionary({{"0", tree}}));
  // The device record the service gave the account's computer: its server root names its folder.
  writeRootFile("DeviceInfoPath", Value::dictionary({{"server_root", "srvroot"}, {"device_id", "DEVabcdefghTAIL"}}));
  deviceFolder = "/device-DEVabcdefghTAIL";
  const std::map<std::string, std::string> files = accountTree(120);
  ASSERT_NO_FATAL_FAILURE(launch());
  // Its backup is fed from the set's database: the application shows the sign-in's scan to its end.
  bool scanned = false;
  while (!scanned) {
    std::optional<Value> f = app.readFrameOfType("scanningStatus", kWait);
    ASSERT_TRUE(f) << "no end of the scan" << traces();
    scanned = (*f)["data"]["state"].asString() == "stop";
  }
  ASSERT_NO_FATAL_FAILURE(backUp(files));
  // A successful backup leaves no checksum records of its run in the set's database for the next.
  std::string database;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename() == user + ".hv" && it->path().parent_path().filename() == "ldb-new") database = it->path().string();
  ASSERT_FALSE(database.empty()) << "no backup-set database";
  SQLConnection db(database);
  ASSERT_TRUE(db.openWithOutKey()) << database;
  SQLResultSet rows = db.executeQuery("SELECT COUNT(*) FROM hvchecksum");
  ASSERT_TRUE(rows.next()) << database;
  EXPECT_EQ(rows.longLongIntForColumnIndex(0), 0) << traces();
  ASSERT_NO_FATAL_FAILURE(restore(files));
  expectJobFoldersRoots();
}

// Each version of a changed file comes back with its own bytes, to the place the account named.
TEST_F(QarnAccountInItsOwnHome, AnEarlierVersionOfAFileComesBackWithItsOwnBytes) {
  std::map<std::string, std::string> files = accountTree(5);
  const std::string rel = files.begin()->first;
  const std::string first = files.begin()->second;
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_NO_FATAL_FAILURE(backUp(files));
  files[rel] = "the second version of the file\n";
  ASSERT_TRUE(plomartest::writeAccountFile(home, tree + "/" + rel, files[rel], 0644));
  const std::optional<Value> again = run(request("IntBackup"));
  ASSERT_TRUE(again && (*again)["State"].asString() == "Success") << traces();

  const std::string restoreTo = home + "/Versions";
  ASSERT_TRUE(plomartest::makeAccountFolders(home, restoreTo));
  ASSERT_TRUE(plomartest::writeAccountFile(home, keyPath("UserFolder") + "/RestorePath", restoreTo));
  const std::string serverFile = serverPathOf(tree) + "/" + rel;
  for (const auto& [version, bytes] : std::vector<std::pair<int, std::string>>{{1, first}, {2, files[rel]}}) {
    SCOPED_TRACE(version);
    const std::optional<Value> end = run(request("VersionRestore", Value::dictionary({{"versionFilePath", serverFile},
                                                                                       {"displayFilePath", tree + "/" + rel},
                                                                                       {"versionSelected", std::to_string(version)},
                                                                                       {"fileSize", "1 KB"},
                                                                                       {"sizeInBytes", static_cast<std::int64_t>(bytes.size())},
                                                                                       {"modificationDate", "Dec 01, 2026"}})));
    ASSERT_TRUE(end) << traces();
    ASSERT_EQ((*end)["State"].asString(), "Success") << platform::json::serialize(*end) << traces();
    const std::string restored = restoreTo + "/" + fs::path(rel).filename().string();
    EXPECT_EQ(plomartest::readWholeFile(restored), bytes);
    EXPECT_EQ(ownerOf(restored), account.uid);
  }
  expectJobFoldersRoots();
}

// The notes a run's end owes to what the set's walk found, though the walk has ended by then: a set
// item on a drive that is not plugged in makes the session log and summary say the selected drives
// may have been disconnected; an item the account excluded in its settings makes the summary say
// some selected items may have been excluded. A run of a set all at hand says neither.
TEST_F(QarnAccountInItsOwnHome, ABackupWhoseSetLiesPartlyOnAnUnpluggedDriveSaysSoInItsLogAndSummary) {
  const std::string note = "NOTE:  Files / folders may not be considered for backup if the selected drives are disconnected.";
  const std::string excludedNote = "Some of the files/folders selected for backup may have been excluded from the operation.";
  const std::map<std::string, std::string> files = accountTree(50);
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string logs = keyPath("SessionLogsNewFolderPath") + "/Backup";
  // The newest session log and summary once the run's end has been written into both.
  auto reports = [&](std::size_t runs) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::string session, summary;
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<std::string> sessions, summaries;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(logs, ec)) {
        const std::string name = e.path().filename().string();
        if (text::endsWith(name, ".summary")) summaries.push_back(e.path().string());
        else if (name.find('.') == std::string::npos && name.find('_') == std::string::npos) sessions.push_back(e.path().string());
      }
      std::sort(sessions.begin(), sessions.end());
      std::sort(summaries.begin(), summaries.end());
      if (sessions.size() >= runs && summaries.size() >= runs) {
        session = plomartest::readWholeFile(sessions.back());
        summary = plomartest::readWholeFile(summaries.back());
        if (session.find("End Time: ") != std::string::npos && summary.find("Files backed up now: ") != std::string::npos)
          break;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::make_pair(session, summary);
  };
  struct Case {
    const char* name;
    bool unplugged, excluded;
  };
  std::size_t runs = 0;
  std::time_t lastRun = 0;
  for (const Case& c : {Case{"an item on an unplugged drive", true, false}, Case{"all of the set at hand", false, false},
                        Case{"a folder the account excluded", false, true}}) {
    SCOPED_TRACE(c.name);
    writeAsAccount("BackupsetPath", c.unplugged ? Value::array({tree, keys.mediaRoot() + "/usb/Photos"}) : Value::array({tree}));
    const Value exclusions = c.excluded ? Value::dictionary({{tree + "/d1", true}}) : Value::dictionary({{tree + "/elsewhere", true}});
    writeAsAccount("ApplicationUserDefault", Value::dictionary({{user, Value::dictionary({{"User specified Exclusion", exclusions}})}}));
    // A session log is named by the second its run starts in.
    while (std::time(nullptr) <= lastRun) std::this_thread::sleep_for(20ms);
    const std::optional<Value> end = run(request("IntBackup"));
    lastRun = std::time(nullptr);
    ++runs;
    ASSERT_TRUE(end) << traces();
    ASSERT_EQ((*end)["State"].asString(), "Success") << platform::json::serialize(*end) << traces();
    const auto [session, summary] = reports(runs);
    ASSERT_NE(session.find("End Time: "), std::string::npos) << session;
    const std::size_t at = session.find(note);
    if (c.unplugged) {
      EXPECT_NE(at, std::string::npos) << session << traces();
      EXPECT_LT(at, session.find("End Time: ")) << session;
      EXPECT_NE(summary.find("\n\n" + note, summary.find("Files backed up now: ")), std::string::npos) << summary;
    } else {
      EXPECT_EQ(at, std::string::npos) << session;
      EXPECT_EQ(summary.find(note), std::string::npos) << summary;
    }
    if (c.excluded) {
      EXPECT_NE(summary.find(excludedNote), std::string::npos) << summary << traces();
      EXPECT_LT(summary.find(excludedNote), summary.find("Files backed up now: ")) << summary;
      EXPECT_EQ(session.find("Backed up successfully"), std::string::npos) << session;
    } else {
      EXPECT_EQ(summary.find(excludedNote), std::string::npos) << summary;
      EXPECT_NE(session.find("Backed up successfully"), std::string::npos) << session;
    }
  }
}

// An account of the rsync protocol: the same interactive backup, through the verified tunnel to a
// real rsync daemon.
// Its session log follows the same way: through a tunnel to the server, with the password the
// server knows (the plain port leads nowhere).
TEST_F(QarnAccountInItsOwnHome, AnRsyncProtocolAccountsBackupStoresEveryFileByteForByteThroughTheTunnel) {
  plomartest::RsyncDaemon rsyncd{user, kRsyncPassword};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  ASSERT_NO_FATAL_FAILURE(useRsyncAccount(ca, server.port()));
  keys.set("NonSSLPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  const std::map<std::string, std::string> files = accountTree(150);
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::optional<Value> end = run(request("IntBackup"));
  ASSERT_TRUE(end) << traces();
  ASSERT_EQ((*end)["State"].asString(), "Success") << platform::json::serialize(*end) << traces() << rsyncd.log();
  EXPECT_EQ((*end)["data"]["failureFileCount"].asString(), "0");
  EXPECT_GE(server.forwardedConnections(), 1u);
  EXPECT_EQ(storedInModule(rsyncd), files) << rsyncd.log();
  expectJobFoldersRoots();
  // The session text of the run arrives below the logs folder of the account's computer.
  const std::string logs = rsyncd.moduleFolder() + "/backup_restore_logs_do_not_delete";
  auto uploadedSessionText = [&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(logs, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && it->path().parent_path().filename() == "log") return plomartest::readWholeFile(it->path());
    return std::string();
  };
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (uploadedSessionText().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  const std::string session = uploadedSessionText();
  EXPECT_NE(session.find("Backed up"), std::string::npos) << session << traces() << rsyncd.log();
  EXPECT_EQ(rsyncd.log().find("password mismatch"), std::string::npos) << rsyncd.log();
}

// What the account excluded in its settings (as the monitor writes them: path -> flag) is no
// file the run owes: the backup of the rest is a success with every kept file stored.
TEST_F(QarnAccountInItsOwnHome, AnRsyncProtocolBackupWithAnExcludedFolderSucceedsWithTheRestStored) {
  plomartest::RsyncDaemon rsyncd{user, kRsyncPassword};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  ASSERT_NO_FATAL_FAILURE(useRsyncAccount(ca, server.port()));
  std::map<std::string, std::string> files = accountTree(150);
  writeAsAccount("ApplicationUserDefault",
                 Value::dictionary({{user, Value::dictionary({{"User specified Exclusion",
                                                              Value::dictionary({{tree + "/d1", true}})}})}}));
  std::size_t excluded = 0;
  for (auto it = files.begin(); it != files.end();)
    if (text::startsWith(it->first, "d1/")) it = files.erase(it), ++excluded;
    else ++it;
  ASSERT_GT(excluded, 0u);
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::optional<Value> end = run(request("IntBackup"));
  ASSERT_TRUE(end) << traces();
  ASSERT_EQ((*end)["State"].asString(), "Success") << platform::json::serialize(*end) << traces() << rsyncd.log();
  EXPECT_EQ((*end)["data"]["failureFileCount"].asString(), "0");
  EXPECT_EQ((*end)["data"]["succesFileCount"].asString(), std::to_string(files.size()));
  EXPECT_EQ(storedInModule(rsyncd), files) << rsyncd.log();
}

// A server that refuses some files ends the run with rsync's code 23: the connection held, so
// nothing is retried, and the refused files are the run's failed files with the verdict of failed
// files, not a failed connection.
TEST_F(QarnAccountInItsOwnHome, FilesTheRsyncServerRefusesAreFailedFilesOfABackupThatIsNotRetried) {
  plomartest::RsyncDaemon rsyncd{user, kRsyncPassword, "*.refused"};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  ASSERT_NO_FATAL_FAILURE(useRsyncAccount(ca, server.port()));
  std::map<std::string, std::string> files = accountTree(60);
  std::vector<plomartest::AccountStep> steps;
  for (int i = 0; i < 20; ++i)
    steps.push_back({plomartest::AccountStep::Kind::File, tree + "/d0/r" + std::to_string(i) + ".refused", "no", 0644});
  std::string error;
  ASSERT_TRUE(plomartest::runAsAccount(account, steps, &error)) << error;
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::optional<Value> end = run(request("IntBackup"));
  ASSERT_TRUE(end) << traces();
  ASSERT_EQ((*end)["State"].asString(), "FailWithError") << platform::json::serialize(*end) << traces();
  EXPECT_EQ((*end)["data"]["failureFileCount"].asString(), "20") << traces();
  EXPECT_EQ((*end)["data"]["succesFileCount"].asString(), std::to_string(files.size()));
  const std::string why = (*end)["data"]["ErrorString"].asString();
  EXPECT_EQ(why.find("Connection"), std::string::npos) << why;
  EXPECT_EQ(why.find("encrypted connection"), std::string::npos) << why;
  EXPECT_FALSE(statesSeen.count("Retry")) << traces();
  EXPECT_EQ(storedInModule(rsyncd), files);
}

}  // namespace
