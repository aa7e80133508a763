// Scheduled restores of the in-daemon job runner through the real daemon: a hostile-name tree that
// an earlier scheduled backup put in the engine stand-in's store (or, for an rsync-protocol
// account, behind the TLS tunnel in the rsync daemon) comes back byte for byte, found by the server
// folder search, and only what the restore created below the location changes hands to the
// profile's account.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "foundation/text/NSStringHalvernExtension.h"
#include "testing/legacy/RunnerDaemonTestSupport.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TinyProxy.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr auto kWait = 180s;
constexpr uid_t kProfileUid = 65534;

class RunnerRestoreThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  // The profile is a real account, uid 65534, that owns its home here.
  RunnerRestoreThroughTheDaemon() : RunnerThroughTheDaemonTest("nobody", kWait) {}

  void SetUp() override {
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The profile's account owns its home, which it can reach: the account a restore's files go to.
    ASSERT_EQ(::chown(home.c_str(), kProfileUid, kProfileUid), 0);
    for (const std::string& folder : {keys.root(), keys.homeRoot()}) ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "on"}}));
  }

  // Files with hostile names in hostile folders, relative to the tree.
  std::vector<std::string> makeHostileTree(int count) const {
    const char* const names[] = {"plain", "sp ace", "-dash", "quo\"te'", "ünïcødé", "bad\xff\xfe", "back\\slash",
                                 "$HOME", "tab\tname", "*glob?", "semi;colon", "  lead", "trail  ", "%s%n", "[br]"};
    const char* const folders[] = {"a", "dir with space", "-x", "ü", "\xfe\xff", "$(x)", "deep/er/still", "a..b"};
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
      const std::string folder = std::string(folders[i % 8]);
      fs::create_directories(tree + "/" + folder);
      const std::string rel = folder + "/" + names[i % 15] + " " + std::to_string(i);
      EXPECT_TRUE(platform::fileio::atomicWrite(tree + "/" + rel, "content " + std::to_string(i), 0644));
      files.push_back(rel);
    }
    return files;
  }

  NuberoScheduleItem dueItem(std::int32_t scheduleType) const {
    NuberoScheduleItem item;
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.frequency = NuberoScheduleItem::kDaily;
    item.scheduleType = scheduleType;
    item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
    return item;
  }


  void launch() {
    ASSERT_FALSE(daemon && daemon->isRunning());
    RunnerThroughTheDaemonTest::launch();
  }

  std::size_t endedJobs() const {
    const std::string schedule = trace("ScheduleTraceFilePath");
    std::size_t n = 0;
    for (std::size_t at = schedule.find("ended: "); at != std::string::npos; at = schedule.find("ended: ", at + 1)) ++n;
    return n;
  }

  // Every session log of the account, for a failure's message.
  std::string sessionLogs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(userPath("SessionLogsNewFolderPath"), ec)) {
      if (e.is_regular_file(ec)) all += e.path().string() + ":\n" + platform::fileio::readFile(e.path()).value_or("") + "\n";
    }
    return all;
  }

  static uid_t ownerOf(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }
};

TEST_F(RunnerRestoreThroughTheDaemon, AHostileTreeComesBackByteForByteAndOnlyWhatTheRestoreMadeChangesHands) {
  const std::vector<std::string> files = makeHostileTree(400);
  ASSERT_TRUE(scheduleStore().write({dueItem(NuberoScheduleItem::kBackupJob)}));
  launch();
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(waitFor([&] { return endedJobs() == 1; })) << trace("ScheduleTraceFilePath");
  ASSERT_NE(trace("ScheduleTraceFilePath").find("ended: Success"), std::string::npos) << sessionLogs();

  // The restore location: the account's folder, holding a file of root's and a link of the
  // account's to a root file elsewhere, where a chosen file of the set is restored.
  const std::string location = home + "/Restored";
  fs::create_directories(location);
  ASSERT_EQ(::chown(location.c_str(), kProfileUid, kProfileUid), 0);
  ASSERT_TRUE(platform::fileio::atomicWrite(location + "/keep.txt", "root's", 0644));
  ASSERT_EQ(::chown((location + "/keep.txt").c_str(), 0, 0), 0);
  const std::string outside = keys.path("outside.txt");
  ASSERT_TRUE(platform::fileio::atomicWrite(outside, "not the account's", 0644));
  const std::string chosen = files[1];  // "dir with space/sp ace 1"
  const std::string chosenName = platform::text::lastPathComponent(chosen);
  fs::create_symlink(outside, location + "/" + chosenName);
  ASSERT_EQ(::lchown((location + "/" + chosenName).c_str(), kProfileUid, kProfileUid), 0);
  ASSERT_TRUE(platform::fileio::atomicWrite(userPath("UserFolder") + "/RestorePath", location, 0644));
  writeFile(userPath("RestoresetPath"),
            Value::array({Value::dictionary({{"FileType", "Folder"}, {"FileName", tree}, {"fileSize", 0}}),
                          Value::dictionary({{"FileType", "File"}, {"FileName", tree + "/" + files[0]}, {"fileSize", 9}}),
                          Value::dictionary({{"FileType", "File"}, {"FileName", tree + "/" + chosen}, {"fileSize", 9}})}));
  // The originals go: what comes back comes from the store.
  std::map<std::string, std::string> originals;
  for (const std::string& f : files) originals[f] = platform::fileio::readFile(tree + "/" + f).value_or("?");
  fs::remove_all(tree);

  NuberoScheduleItem restore = dueItem(NuberoScheduleItem::kRestoreJob);
  ASSERT_TRUE(scheduleStore().write({restore}));
  ASSERT_TRUE(waitFor([&] { return endedJobs() == 2; })) << trace("ScheduleTraceFilePath");
  const std::string schedule = trace("ScheduleTraceFilePath");
  EXPECT_NE(schedule.rfind("ended: Success"), schedule.find("ended: Success")) << schedule << sessionLogs();

  // The folder's files by their relative paths, the chosen one by its name alone.
  for (const auto& [rel, bytes] : originals) {
    EXPECT_EQ(platform::fileio::readFile(location + "/Documents/" + rel), bytes) << rel;
    EXPECT_EQ(ownerOf(location + "/Documents/" + rel), kProfileUid) << rel;
  }
  EXPECT_EQ(platform::fileio::readFile(location + "/" + platform::text::lastPathComponent(files[0])), originals[files[0]]);
  EXPECT_EQ(ownerOf(location + "/" + platform::text::lastPathComponent(files[0])), kProfileUid);
  for (const char* folder : {"Documents", "Documents/deep", "Documents/deep/er/still", "Documents/a..b"}) {
    EXPECT_EQ(ownerOf(location + "/" + folder), kProfileUid) << folder;
  }
  // What was there before keeps its owner, and no link hands over what it names.
  EXPECT_EQ(ownerOf(location + "/keep.txt"), 0u);
  EXPECT_EQ(platform::fileio::readFile(location + "/keep.txt"), "root's");
  EXPECT_EQ(ownerOf(outside), 0u);
  EXPECT_FALSE(fs::exists(userPath("ScheduleBackupFolderPath")));

  // The monitors heard of the restore's start and of its end.
  bool sawRestoreTip = false;
  for (int i = 0; i < 20 && !sawRestoreTip; ++i) {
    const std::optional<Value> tip = monitor.readFrameOfType("SetToolTip", 10s);
    if (!tip) break;
    sawRestoreTip = platform::text::startsWith((*tip)["data"]["message"].asString(), "Scheduled Restore is in progress.");
  }
  EXPECT_TRUE(sawRestoreTip);
}

// A restore whose location goes away while it runs (its drive is gone): the next engine run cannot
// make the location, the search of the folders still to come ends at once, and the job ends as a
// failure that names the missing location, instead of searching and running every folder.
TEST_F(RunnerRestoreThroughTheDaemon, ALocationThatGoesAwayEndsTheSearchAndTheRestoreAsAFailure) {
  constexpr int kFolders = 30;
  Value set = Value::array();
  for (int f = 0; f < kFolders; ++f) {
    const std::string folder = tree + "/d" + std::to_string(f);
    fs::create_directories(folder);
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(platform::fileio::atomicWrite(folder + "/f" + std::to_string(i), "content " + std::to_string(i), 0644));
    set.push_back(Value::dictionary({{"FileType", "Folder"}, {"FileName", folder}, {"fileSize", 0}}));
  }
  ASSERT_TRUE(scheduleStore().write({dueItem(NuberoScheduleItem::kBackupJob)}));
  // Every engine run, each folder's search too, takes a moment to begin.
  RunnerThroughTheDaemonTest::launch({{"ENGINE_SIM_LATE_OUTPUT_MS", "300"}});
  ASSERT_TRUE(waitFor([&] { return endedJobs() == 1; })) << trace("ScheduleTraceFilePath");
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_NE(trace("ScheduleTraceFilePath").find("ended: Success"), std::string::npos) << sessionLogs();

  const std::string drive = home + "/Drive";
  const std::string location = drive + "/Restored";
  fs::create_directories(location);
  for (const std::string& folder : {drive, location}) ASSERT_EQ(::chown(folder.c_str(), kProfileUid, kProfileUid), 0);
  ASSERT_TRUE(platform::fileio::atomicWrite(userPath("UserFolder") + "/RestorePath", location, 0644));
  writeFile(userPath("RestoresetPath"), set);
  const std::size_t searchesBefore = occurrences(trace("DaemonTraceFilePath"), "searchDidStart ...Started");
  ASSERT_TRUE(scheduleStore().write({dueItem(NuberoScheduleItem::kRestoreJob)}));
  // The first files are back: the drive goes.
  ASSERT_TRUE(waitFor([&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(location, ec))
      if (e.is_regular_file(ec)) return true;
    return false;
  })) << trace("ScheduleTraceFilePath");
  fs::remove_all(drive);
  ASSERT_TRUE(waitFor([&] { return endedJobs() == 2; })) << trace("ScheduleTraceFilePath");
  const std::string schedule = trace("ScheduleTraceFilePath");
  EXPECT_NE(schedule.find("ended: Failure", schedule.find("ended: Success")), std::string::npos) << schedule;
  const std::size_t searches = occurrences(trace("DaemonTraceFilePath"), "searchDidStart ...Started") - searchesBefore;
  EXPECT_LT(searches, static_cast<std::size_t>(kFolders)) << "the search went on through every folder";
  const std::string logs = sessionLogs();
  EXPECT_NE(logs.find("Unable to perform the Restore operation. Reason: Restore location does not exist."), std::string::npos)
      << logs;
  EXPECT_NE(logs.find("Error: " + location + " Reason: Restore location does not exist"), std::string::npos) << logs;
  EXPECT_FALSE(fs::exists(drive)) << "nothing made the drive's folders again";
  // While the folders were still searched the restore's total was not known: its progress said so.
  // The restore's start put its line in the monitors' running-log list.
  std::size_t restoreProgress = 0, calculating = 0;
  bool restoreLine = false;
  while (std::optional<Value> m = monitor.readFrame(2000ms)) {
    if ((*m)["type"].asString() == "InProgressLog") {
      restoreLine = restoreLine || ((*m)["data"]["opType"].asString() == "Schedule Restore" &&
                                    (*m)["data"]["Status"].asString() == "Inprogress");
      continue;
    }
    if ((*m)["type"].asString() != "Progress") continue;
    if ((*m)["State"].asString() != "InProgress" || (*m)["operation"].asString() != "SchRestore") continue;
    ++restoreProgress;
    const Value& data = (*m)["data"];
    if (data["transferSpeed"].asString() == "Calculating ...") {
      ++calculating;
      EXPECT_FALSE(data.contains("estimatedTime"));
    }
  }
  EXPECT_GT(restoreProgress, 0u);
  EXPECT_GT(calculating, 0u);
  EXPECT_TRUE(restoreLine);
}

TEST_F(RunnerRestoreThroughTheDaemon, AnRsyncProtocolAccountsFolderComesBackThroughTheVerifiedTunnel) {
  // An account without the Qarn marker speaks the rsync protocol, through the TLS tunnel.
  fs::remove(userPath("QarnUserDetails"));
  writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
  const std::string password = "pw-4711";
  plomartest::RsyncDaemon rsyncd{user, password};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  const std::string caPath = keys.path("storage-ca.pem");
  ASSERT_TRUE(platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644));
  writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"StorageServerCAFile", caPath}}));
  keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  keys.set("STunnelServerPort", std::to_string(server.port()));
  const std::vector<std::string> files = makeHostileTree(60);
  NuberoScheduleItem backup = dueItem(NuberoScheduleItem::kBackupJob);
  backup.password = NSStringHalvernExtension::encryptedString(password).value_or("");
  ASSERT_TRUE(scheduleStore().write({backup}));
  launch();
  ASSERT_TRUE(waitFor([&] { return endedJobs() == 1; })) << trace("ScheduleTraceFilePath");
  ASSERT_NE(trace("ScheduleTraceFilePath").find("ended: Success"), std::string::npos) << sessionLogs();

  const std::string location = home + "/Restored";
  fs::create_directories(location);
  ASSERT_EQ(::chown(location.c_str(), kProfileUid, kProfileUid), 0);
  ASSERT_TRUE(platform::fileio::atomicWrite(userPath("UserFolder") + "/RestorePath", location, 0644));
  writeFile(userPath("RestoresetPath"),
            Value::array({Value::dictionary({{"FileType", "Folder"}, {"FileName", tree}, {"fileSize", 0}})}));
  std::map<std::string, std::string> originals;
  for (const std::string& f : files) originals[f] = platform::fileio::readFile(tree + "/" + f).value_or("?");
  fs::remove_all(tree);
  NuberoScheduleItem restore = dueItem(NuberoScheduleItem::kRestoreJob);
  restore.password = backup.password;
  ASSERT_TRUE(scheduleStore().write({restore}));
  ASSERT_TRUE(waitFor([&] { return endedJobs() == 2; })) << trace("ScheduleTraceFilePath");
  const std::string schedule = trace("ScheduleTraceFilePath");
  EXPECT_NE(schedule.rfind("ended: Success"), schedule.find("ended: Success")) << schedule << sessionLogs();
  // The folder's files below the location by their paths in the folder, the account's.
  for (const auto& [rel, bytes] : originals) {
    EXPECT_EQ(platform::fileio::readFile(location + "/" + rel), bytes) << rel;
    EXPECT_EQ(ownerOf(location + "/" + rel), kProfileUid) << rel;
  }
  EXPECT_GE(server.forwardedConnections(), 2u);
  EXPECT_EQ(trace("DaemonTraceFilePath").find(password), std::string::npos);
}

}  // namespace
