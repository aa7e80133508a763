// The in-daemon runner's local jobs through the real daemon: the drive is a tmpfs below the
// daemon's media root. A plain drive's job leaves its files in the drive's index. The product's
// own Wi-Fi storage device is lighttpd's WebDAV, which takes each small file by itself; another
// make's device is its share mounted as the drive, where the small files arrive in archives
// unpacked in place.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLResultSet.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "index_db/DestinationIndexQueries.h"
#include "testing/legacy/RunnerDaemonTestSupport.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/AccountFiles.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"
#include "testing/WebDavServer.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr auto kWait = 180s;
constexpr int kFiles = 60;

class RunnerWifiJobThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  RunnerWifiJobThroughTheDaemon() : RunnerThroughTheDaemonTest("alice", kWait) {}

  void SetUp() override {
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
    fs::create_directories(tree);
    // Distinct contents and hostile names, so the device's copies can be matched byte for byte.
    const char* const names[] = {"plain", "sp ace", "-dash", "quo\"te'", "ünïcødé", "$HOME", "semi;colon", "%s%n"};
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = tree + "/" + names[i % 8] + " " + std::to_string(i);
      ASSERT_TRUE(platform::fileio::atomicWrite(path, "small file " + std::to_string(i) + std::string(i * 37, 'x'), 0644));
      contents.insert(platform::fileio::readFile(path).value_or(""));
    }
    drive = keys.mediaRoot() + "/Backup1";
    fs::create_directories(drive);
    ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, accountDrive("32m").c_str()), 0) << std::strerror(errno);
    mounted = true;
    // The drive the desktop application chose, in the account's own folder and made by it.
    ASSERT_TRUE(plomartest::writeAccountFile(home, userPath("DestinationDrivePath"), drive, 0644));
    ASSERT_TRUE(plomartest::writeAccountFile(home, userPath("DestinationDrivePermissionCheck"), "", 0644));
  }

  void TearDown() override {
    RunnerThroughTheDaemonTest::TearDown();
    dav.reset();
    if (mounted) ::umount2(drive.c_str(), MNT_DETACH);
  }

  // The product's own device: lighttpd's WebDAV behind the device's login.
  void ownDevice() {
    dav = std::make_unique<plomartest::WebDavServer>(plomartest::WebDavServer::Options{"device", "dev pass"});
    keys.set("NuberoWifiWebdavURL", dav->baseURL() + "/%@/%@/%@/%@");
    writeFile(keys.value("DeploymentSettingsFile"), Value::dictionary({{"WifiStorageDeviceAddress", "device-1"}}));
    const std::string address = platform::text::format(keys.value("WifiDeviceAddress"), {home});
    fs::create_directories(fs::path(address).parent_path());
    ASSERT_TRUE(platform::fileio::atomicWrite(address, "device-1", 0644));
    writeFile(platform::text::format(keys.value("WifiDeviceLogin"), {home}),
              Value::dictionary({{"Username", "device"},
                                 {"Password", NSStringHalvernExtension::encryptedString("dev pass").value_or("")}}));
  }

  // The profile at the console (a login record of this live process), whose Wi-Fi drive list
  // names the drive: another make's device.
  std::map<std::string, std::string> otherMakersDevice() {
    writeFile(platform::text::format(keys.value("WifiDrivePath"), {home}),
              Value::dictionary({{"WifiDrive", Value::array({Value(std::string("Backup1"))})}}));
    return profileAtTheConsole();
  }

  // A local item due now, and the daemon.
  void runLocalJob(std::map<std::string, std::string> extra = {}) {
    NuberoScheduleItem item;
    item.username = user + ": " + profile;
    item.nuberoUserName = user;
    item.profileName = profile;
    item.frequency = NuberoScheduleItem::kDaily;
    item.backupType = NuberoScheduleItem::kLocalBackup;
    item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
    ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
    ASSERT_NO_FATAL_FAILURE(launch(std::move(extra)));
  }

  bool jobEnded() const { return trace("ScheduleTraceFilePath").find(" ended: ") != std::string::npos; }

  // The job's summary and session log (one job per test).
  std::string backupLogs(bool summary) const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath") + "/Backup", ec))
      if (platform::text::endsWith(e.path().string(), ".summary") == summary)
        all += platform::fileio::readFile(e.path().string()).value_or("");
    return all;
  }

  static int countAfter(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size());
  }

  // Every file below `root` but the checksum companions: contents, and paths below `root`.
  // The files below `root`, but those of the folder `leftOut` (the drive's own index).
  static std::multiset<std::string> filesBelow(const std::string& root, std::vector<std::string>* paths = nullptr,
                                               const std::string& leftOut = "") {
    std::multiset<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!leftOut.empty() && platform::text::startsWith(it->path().string(), leftOut + "/")) continue;
      if (!it->is_regular_file()) continue;
      if (paths) paths->push_back(fs::relative(it->path(), root).string());
      if (!platform::text::endsWith(it->path().string(), "_.chk")) out.insert(platform::fileio::readFile(it->path().string()).value_or(""));
    }
    return out;
  }

  // Each file of the tree in a drive index by its exact path (below `prefix`) through the index's
  // own look-up, and nothing more.
  void expectEveryFileIn(const std::string& index, const std::string& prefix, int count = kFiles) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(tree)) files.push_back(prefix + e.path().string());
    ASSERT_EQ(files.size(), static_cast<std::size_t>(count));
    const auto missing = [&] {
      SQLConnection db(index);
      if (!platform::fileio::exists(index) || !db.open()) return files;
      std::vector<std::string> out;
      for (const std::string& f : files)
        if (!destindex::doesFileExistOnPortable(db, f)) out.push_back(f);
      return out;
    };
    EXPECT_TRUE(waitFor([&] { return missing().empty(); })) << trace("DaemonTraceFilePath");
    EXPECT_EQ(missing(), std::vector<std::string>{});
    SQLConnection db(index);
    ASSERT_TRUE(db.open());
    SQLResultSet rs = db.executeQuery("SELECT count(*) FROM hvfile", {});
    ASSERT_TRUE(rs.next());
    EXPECT_EQ(rs.longLongIntForColumnIndex(0), count);
  }

  std::string drive;
  std::multiset<std::string> contents;
  bool mounted = false;
  std::unique_ptr<plomartest::WebDavServer> dav;
};

// The job hands its files to the daemon's file index at its end: the cycle merges them into the
// drive's index, and takes up the index update the job asked for.
TEST_F(RunnerWifiJobThroughTheDaemon, APlainDrivesJobLeavesEveryFileInTheDrivesIndexAndItsUpdateRequestIsTakenUp) {
  // The drive's index is keyed with the deployment's passphrase; the cycle merges the drive of
  // the account signed in at the console.
  ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"),
                                         Value::dictionary({{"DatabasePassphrase", "drive index passphrase"}}),
                                         platform::plist::Format::Xml, 0600));
  DeploymentSettings::reload();
  writeFile(platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home}),
            Value::dictionary({{"NuberoUsername", user}}));
  ASSERT_NO_FATAL_FAILURE(runLocalJob(profileAtTheConsole()));
  ASSERT_TRUE(waitFor([&] { return jobEnded(); })) << trace("ScheduleTraceFilePath");
  const std::string summary = backupLogs(true);
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary << trace("ScheduleTraceFilePath");
  EXPECT_EQ(countAfter(summary, "Files backed up now: "), kFiles) << summary;

  ASSERT_NO_FATAL_FAILURE(expectEveryFileIn(
      platform::text::format(keys.value("LDBLocalFolder"), {drive, user}) + "/" + user + ".hvenc", ""));
  // The request ("bckp") reached the cycle, which drops it here: the account has no index details.
  EXPECT_TRUE(waitFor([&] {
    return trace("DaemonTraceFilePath").find("Index update of " + user + " dropped") != std::string::npos;
  })) << trace("DaemonTraceFilePath");
}

// A deduplicating account's copies go to its server root's folder on the drive, and each file goes
// straight into the index of its machine folder there as the engine reports it, with the engine's
// checksum (the last few, fewer than a commit takes, at the job's end). Without a server root such
// a job has no destination and ends at its start.
TEST_F(RunnerWifiJobThroughTheDaemon, ADedupAccountsDriveJobGoesToItsServerRootAndLeavesEveryFileInItsIndex) {
  ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"),
                                         Value::dictionary({{"DatabasePassphrase", "drive index passphrase"}}),
                                         platform::plist::Format::Xml, 0600));
  DeploymentSettings::reload();
  writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "on"}}));
  writeFile(userPath("DeviceInfoPath"), Value::dictionary({{"server_root", "MyMac"}, {"device_id", "DEVICE-0001"}}));
  // A count no batch of three divides: the last two go in at the job's end.
  constexpr int kCount = kFiles - 1;
  const std::string gone = tree + "/plain 0";
  contents.erase(contents.find(platform::fileio::readFile(gone).value_or("")));
  ASSERT_TRUE(fs::remove(gone));
  ASSERT_NO_FATAL_FAILURE(runLocalJob(profileAtTheConsole()));
  ASSERT_TRUE(waitFor([&] { return jobEnded(); })) << trace("ScheduleTraceFilePath");
  const std::string summary = backupLogs(true);
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary << trace("ScheduleTraceFilePath");
  EXPECT_EQ(countAfter(summary, "Files backed up now: "), kCount) << summary;
  const std::multiset<std::string> copied = filesBelow(drive + "/PlomarLocal/" + user + "/MyMac");
  EXPECT_TRUE(std::includes(copied.begin(), copied.end(), contents.begin(), contents.end()));

  // The machine folder the engine named, and its index.
  const std::string machines =
      fs::path(platform::text::format(keys.value("LDBLocalFolder"), {drive, user})).parent_path().string() + "/LDBNEW";
  std::vector<std::string> named;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(machines, ec)) named.push_back(e.path().filename().string());
  ASSERT_EQ(named.size(), 1u) << machines << trace("DaemonTraceFilePath");
  ASSERT_NO_FATAL_FAILURE(expectEveryFileIn(machines + "/" + named[0] + "/" + user + ".hvenc", "/" + named[0], kCount));
  SQLConnection db(machines + "/" + named[0] + "/" + user + ".hvenc");
  ASSERT_TRUE(db.open());
  SQLResultSet rs = db.executeQuery("SELECT count(*) FROM hvfile WHERE length(CHECKSUM) = 32", {});
  ASSERT_TRUE(rs.next());
  EXPECT_EQ(rs.longLongIntForColumnIndex(0), kCount);
}

TEST_F(RunnerWifiJobThroughTheDaemon, ADedupAccountsDriveJobWithoutAServerRootEndsAtItsStart) {
  writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "on"}}));
  ASSERT_NO_FATAL_FAILURE(runLocalJob());
  ASSERT_TRUE(waitFor([&] { return jobEnded(); })) << trace("ScheduleTraceFilePath");
  EXPECT_NE(backupLogs(true).find("Unable to perform the local backup: the destination drive has no disk identifier."),
            std::string::npos);
  EXPECT_NE(trace("ScheduleTraceFilePath").find("ExecuteBackup : No diskid , return"), std::string::npos);
  EXPECT_FALSE(fs::exists(drive + "/PlomarLocal"));
}

TEST_F(RunnerWifiJobThroughTheDaemon, TheOwnDeviceTakesEachSmallFileByteForByteWithItsLoginAndCountsItOnce) {
  ASSERT_NO_FATAL_FAILURE(ownDevice());
  ASSERT_NO_FATAL_FAILURE(runLocalJob());
  ASSERT_TRUE(waitFor([&] { return jobEnded(); })) << trace("ScheduleTraceFilePath");
  EXPECT_EQ(filesBelow(dav->root()), contents) << dav->accessLog();
  const std::string summary = backupLogs(true);
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary << trace("ScheduleTraceFilePath");
  EXPECT_EQ(countAfter(summary, "Files backed up now: "), kFiles) << summary;
  // The device's password went in the requests' authentication only, never in an address.
  EXPECT_EQ(dav->accessLog().find("dev pass"), std::string::npos);
  EXPECT_EQ(dav->accessLog().find("dev%20pass"), std::string::npos);
  // The staging folder went with the job folder.
  EXPECT_TRUE(waitFor([&] { return !fs::exists(platform::text::format(keys.value("ScheduleBackupFolderPath"), {user})); }));
}

// A small file that reached the product's own device counts as a file the engine backed up: its
// record in the drive's index (so a restore from that index offers it), the job's progress
// frames and its bytes in the job's figures.
TEST_F(RunnerWifiJobThroughTheDaemon, TheOwnDevicesSmallFilesGetIndexRecordsProgressFramesAndTheirBytes) {
  ASSERT_NO_FATAL_FAILURE(ownDevice());
  // The drive index is keyed with the deployment's passphrase.
  ASSERT_TRUE(platform::plist::writeFile(
      keys.value("DeploymentSettingsFile"),
      Value::dictionary({{"WifiStorageDeviceAddress", "device-1"}, {"DatabasePassphrase", "drive index passphrase"}}),
      platform::plist::Format::Xml, 0600));
  DeploymentSettings::reload();
  writeFile(platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home}),
            Value::dictionary({{"NuberoUsername", user}}));
  std::uint64_t bytes = 0;
  for (const std::string& c : contents) bytes += c.size();
  ASSERT_NO_FATAL_FAILURE(runLocalJob(profileAtTheConsole()));
  plomartest::FakePeer monitor;
  ASSERT_TRUE(monitor.connectWhenListening(keys.value("TCPPortFile"), kWait));
  ASSERT_TRUE(monitor.ping(user, profile, true));
  ASSERT_TRUE(waitFor([&] { return jobEnded(); })) << trace("ScheduleTraceFilePath");
  EXPECT_EQ(filesBelow(dav->root()), contents) << dav->accessLog();
  const std::string summary = backupLogs(true);
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary;
  EXPECT_EQ(countAfter(summary, "Files backed up now: "), kFiles) << summary;
  EXPECT_NE(summary.find("Size: " + HVUtility::formatedFileSizeAsString(bytes) + " "), std::string::npos) << summary;
  // Progress frames of the files that arrived.
  std::optional<Value> progress = monitor.readFrameOfType("Progress", 20s);
  ASSERT_TRUE(progress);
  ASSERT_NO_FATAL_FAILURE(expectEveryFileIn(
      platform::text::format(keys.value("LDBLocalFolder"), {drive, user}) + "/" + user + ".hvenc", ""));
  // The completed local backup's marker, the account's own.
  struct stat marker{}, owner{};
  ASSERT_EQ(::stat((userPath("UserFolder") + "/localBackup").c_str(), &marker), 0);
  ASSERT_EQ(::stat(home.c_str(), &owner), 0);
  EXPECT_EQ(marker.st_uid, owner.st_uid);
}

TEST_F(RunnerWifiJobThroughTheDaemon, StoppingTheDeviceMidRunFailsTheJobWithTheTransferErrorOfEachFileLeft) {
  ASSERT_NO_FATAL_FAILURE(ownDevice());
  ASSERT_NO_FATAL_FAILURE(runLocalJob({{"ENGINE_SIM_SLOW_MS", "100"}}));
  ASSERT_TRUE(waitFor([&] { return dav->requests("PUT") >= 6 || jobEnded(); })) << trace("ScheduleTraceFilePath");
  ASSERT_FALSE(jobEnded());
  dav->stop();
  ASSERT_TRUE(waitFor([&] { return jobEnded(); })) << trace("ScheduleTraceFilePath");
  const std::string summary = backupLogs(true), log = backupLogs(false);
  EXPECT_NE(summary.find("Status: Failure"), std::string::npos) << summary;
  // Arrived and failed files together are the set, each counted once.
  const std::size_t failures = occurrences(log, "Error in transfer to device : ");
  EXPECT_GE(failures, 1u) << log;
  EXPECT_GE(countAfter(summary, "Files backed up now: "), 1) << summary;
  EXPECT_EQ(countAfter(summary, "Files backed up now: ") + static_cast<int>(failures), kFiles) << summary << log;
}

TEST_F(RunnerWifiJobThroughTheDaemon, AnotherMakersDeviceGetsTheSmallFilesUnpackedFromTheirArchivesInPlace) {
  ASSERT_NO_FATAL_FAILURE(runLocalJob(otherMakersDevice()));
  ASSERT_TRUE(waitFor([&] { return jobEnded(); })) << trace("ScheduleTraceFilePath");
  std::vector<std::string> paths;
  const std::string index = platform::text::format(keys.value("LDBLocalFolder"), {drive, user});
  EXPECT_EQ(filesBelow(drive, &paths, index), contents) << trace("ScheduleTraceFilePath");
  // No archive and no archive's output list stays on the device.
  for (const std::string& p : paths) {
    EXPECT_EQ(p.find(".zip"), std::string::npos) << p;
    EXPECT_EQ(p.find("wifiOutput_"), std::string::npos) << p;
  }
  const std::string summary = backupLogs(true);
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary << trace("ScheduleTraceFilePath");
  EXPECT_EQ(countAfter(summary, "Files backed up now: "), kFiles) << summary;
  EXPECT_NE(trace("ScheduleTraceFilePath").find("small files go to the Wi-Fi storage device in archives"), std::string::npos);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(platform::text::format(keys.value("ScheduleBackupFolderPath"), {user})); }));
}

// A small file unpacked on another maker's device gets its record in the drive's index once it is
// there, so that a restore listing from that index offers it.
TEST_F(RunnerWifiJobThroughTheDaemon, AnotherMakersDevicesSmallFilesGetIndexRecordsOnceUnpacked) {
  std::map<std::string, std::string> environment = otherMakersDevice();
  ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"),
                                         Value::dictionary({{"DatabasePassphrase", "drive index passphrase"}}),
                                         platform::plist::Format::Xml, 0600));
  DeploymentSettings::reload();
  writeFile(platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home}),
            Value::dictionary({{"NuberoUsername", user}}));
  ASSERT_NO_FATAL_FAILURE(runLocalJob(environment));
  ASSERT_TRUE(waitFor([&] { return jobEnded(); })) << trace("ScheduleTraceFilePath");
  const std::string summary = backupLogs(true);
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary;
  ASSERT_NO_FATAL_FAILURE(expectEveryFileIn(
      platform::text::format(keys.value("LDBLocalFolder"), {drive, user}) + "/" + user + ".hvenc", ""));
}

}  // namespace

// The marker of a completed local backup is handed to the account only when root has just made it:
// a second name of a root-owned file planted in its place stays root's, with its contents.
TEST_F(RunnerWifiJobThroughTheDaemon, ASecondNameOfARootFileInTheMarkersPlaceIsNeverHandedToTheAccount) {
  const std::string secret = keys.path("root-only-file");
  ASSERT_TRUE(platform::fileio::atomicWrite(secret, "root's own", 0600));
  ASSERT_TRUE(plomartest::makeAccountFolders(home, userPath("UserFolder")));
  const std::string marker = userPath("UserFolder") + "/localBackup";
  ASSERT_EQ(::link(secret.c_str(), marker.c_str()), 0) << std::strerror(errno);
  ASSERT_NO_FATAL_FAILURE(runLocalJob(profileAtTheConsole()));
  ASSERT_TRUE(waitFor([&] { return jobEnded(); })) << trace("ScheduleTraceFilePath");
  EXPECT_NE(backupLogs(true).find("Status: Success"), std::string::npos) << backupLogs(true);
  EXPECT_TRUE(waitFor([&] { return trace("DaemonTraceFilePath").find("The local backup marker was not made") != std::string::npos; }))
      << trace("DaemonTraceFilePath");
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(platform::fileio::readFile(secret).value_or(""), "root's own");
}
