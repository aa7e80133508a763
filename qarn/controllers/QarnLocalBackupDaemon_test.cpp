// A local-disk backup through the real daemon, asked for by the desktop application: a tmpfs the
// daemon sees as a mounted drive receives a hostile-name tree in the destination layout and its
// destination index lists every file, a second run copies nothing, and the day file holds one
// record per run. A backup to the Wi-Fi storage device sends the same tree over WebDAV with the
// device's login; a device that refuses, fills up or goes away ends the job.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "backupset_db/SQLConnection.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "logging/ViewLogsXml.h"
#include "qarn/controllers/QarnLocalOperationController.h"
#include "qarn/manager/QarnOperationManager.h"
#include "testing/WebDavServer.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using namespace std::chrono_literals;

// Quotes, brackets, a dollar sign, a colon, markup and bytes that are not UTF-8 each stress some
// quoting or parsing step. None of the shapes contains a dot: several tests count stored files by
// skipping names with a dot, so a shape with one would drop out of their counts.
const std::vector<std::string> kShapes = {"plain", "it's", "say \"hi\"", "a]]b", "tail]", "$HOME",
                                         "a:b", "caf\xc3\xa9", "bad\xff\xfe", "<&>"};

// Fixture that runs a real daemon against tmpfs mounts. A test lays out the source tree and the
// account's files with makeTree, mounts the destination, and then launches and logs in. It asks
// for jobs over the application's connection and reads "Progress" frames until an end state. The
// end frame comes before the index, the day record and the release of the job are done, so the
// waitFor helpers poll for those before a test checks them or asks for another job.
class LocalBackupThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  void SetUp() override {
    OnlineBackupThroughTheDaemon::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be noticed here
    // before anything is written.
    if (IsSkipped()) return;
    deployment(Value::dictionary());
  }
  void TearDown() override {
    OnlineBackupThroughTheDaemon::TearDown();
    // The base ends its part first, then the mounts go in reverse order, so one made inside
    // another is released before its parent. MNT_DETACH lets the unmount succeed even while
    // something still holds a file open there.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // The installation's settings; the destination index is keyed with its passphrase.
  void deployment(const Value& more) {
    // Each call rewrites the whole file from the passphrase and `more`, so settings given to an
    // earlier call are lost unless they are passed again. An entry of `more` with the same key
    // replaces the passphrase.
    Value settings = Value::dictionary({{"DatabasePassphrase", "local-backup-test-pass"}});
    for (const auto& [k, v] : more.asDictionary()) settings.set(k, v);
    ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"), settings, platform::plist::Format::Xml,
                                           0600));
    // This process opens the index as well, in indexedNames, so it has to take up the new settings
    // itself; the file on disk alone would not be enough.
    DeploymentSettings::reload();
  }

  // `count` files of hostile names below the backup-set folder, each of its own content.
  std::map<std::string, std::string> makeTree(int count) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < count; ++i) {
      // A folder takes 250 files and the shapes repeat every ten. File 251 becomes "d1/it's_251":
      // 251 / 250 is 1 and 251 % 10 is 1. The number at the end keeps names unique across folders,
      // so a list of bare names still identifies the files.
      const std::string path = tree + "/d" + std::to_string(i / 250) + "/" +
                               kShapes[static_cast<std::size_t>(i) % kShapes.size()] + "_" + std::to_string(i);
      files[path] = "content " + std::to_string(i);
      EXPECT_TRUE(plomartest::writeWholeFile(path, files[path]));
    }
    // The backup set names just the root of the tree, so a test can add files below it afterwards
    // and have them backed up without writing this list again.
    writeUserFile("LocalBackupsetPath", Value::array({tree}));
    writeUserFile("LoginDetailsFilePath", Value::dictionary({{"NuberoUsername", user}, {"Username", user},
                                                             {"Password", "pw"}, {"serverName", "127.0.0.1"},
                                                             {"EncType", "DEFAULT"}, {"isQarn", true}}));
    return files;
  }

  // Returns false instead of asserting, so the caller can stop its own test. A mount is recorded
  // only once it has succeeded, which keeps TearDown from unmounting a folder that never became
  // one.
  bool mount(const std::string& at, const std::string& options) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) return false;
    mounts.push_back(at);
    return true;
  }

  // The drive "Backup1" the daemon sees mounted below its media root, the desktop account's as the
  // desktop mounts it for that account.
  void mountDrive(const std::string& size = "256m") {
    const std::string media = keys.path("media");
    drive = media + "/Backup1";
    // Mode 0755 together with the owner options lets the desktop account write to the drive. A
    // small `size` makes a drive that fills up, as the test of a full drive does with "2m".
    ASSERT_TRUE(mount(drive, "size=" + size + ",mode=0755" + ownedByTheAccount()));
  }
  // The mount options that hand a drive's root to the desktop account.
  std::string ownedByTheAccount() const {
    const plomartest::AccountIds owner = plomartest::ownerOfHome(home);
    // The text starts with a comma because it is appended to an option list, as in
    // "size=16m,mode=0755" followed by ",uid=1000,gid=1000".
    return ",uid=" + std::to_string(owner.uid) + ",gid=" + std::to_string(owner.gid);
  }
  void launchWithDrive(std::map<std::string, std::string> extra = {}) {
    // emplace leaves an entry the caller already put in `extra` as it is, so a test can name other
    // media roots.
    extra.emplace("PLOMAR_MEDIA_ROOTS", keys.path("media"));
    ASSERT_NO_FATAL_FAILURE(launch(extra));
    // The login names the user and the profile that the later "BackupRestore" requests carry too,
    // so it goes first.
    ASSERT_TRUE(
        app.sendMessage("NormalLogin", Value::dictionary({{"nuberoUserName", user}, {"profileName", profile}})));
  }

  // The product's own Wi-Fi device at `dav`, reached with the login the desktop application keeps.
  void pointAtWifiDevice(const plomartest::WebDavServer& dav, const std::string& password) {
    // The address goes both into the installation's settings and into a file below the account's
    // home. The test of a device that is not the product's own makes neither entry, and its files
    // arrive through the mounted folder instead of WebDAV.
    ASSERT_NO_FATAL_FAILURE(deployment(Value::dictionary({{HVUtility::kDeploymentWifiStorageDeviceAddressKey, "127.0.0.1"}})));
    const std::string address = platform::text::format(keys.value("WifiDeviceAddress"), {home});
    fs::create_directories(fs::path(address).parent_path());
    ASSERT_TRUE(platform::fileio::atomicWrite(address, "127.0.0.1"));
    // The password is stored in its encrypted form, not as plain text. The user name is fixed, so
    // a test's WebDavServer has to be set up with "device-user" as well.
    ASSERT_TRUE(platform::plist::writeFile(
        platform::text::format(keys.value("WifiDeviceLogin"), {home}),
        Value::dictionary({{"Username", "device-user"},
                           {"Password", NSStringHalvernExtension::encryptedString(password).value_or("")}})));
    // The four %@ slots stay in the template, to be filled in when a URL is made. Tests that use
    // this helper call it before launchWithDrive.
    keys.set("NuberoWifiWebdavURL", dav.baseURL() + "/dav/%@/%@/%@/%@");
  }

  // Contents the device stores (the checksum companions left out).
  static std::multiset<std::string> deviceContents(const plomartest::WebDavServer& dav) {
    // Contents are compared instead of paths, which works because makeTree gives each file its own
    // text. A multiset keeps duplicates, so a file stored twice shows up as one entry too many.
    std::multiset<std::string> stored;
    for (const auto& e : fs::recursive_directory_iterator(dav.root())) {
      if (e.is_regular_file() && !platform::text::endsWith(e.path().filename().string(), "_.chk"))
        stored.insert(plomartest::readWholeFile(e.path().string()));
    }
    return stored;
  }

  // The file names the destination index of the drive lists.
  std::multiset<std::string> indexedNames() const {
    std::multiset<std::string> names;
    // The index lies below the plain application folder, while the copied files lie below the
    // folder whose name has "Local" added. Looking for one in the other's place finds nothing.
    const std::string index = drive + "/" + keys.value("ApplicationName") + "/" + user + "/ldb/" + user + ".hvenc";
    // A missing index and one that does not open both give an empty set, so a caller cannot tell
    // "not written yet" from "lists nothing". The check comes before the open because SQLite may
    // create a database file that is not there.
    if (!fs::exists(index)) return names;
    SQLConnection db(index);
    if (!db.open()) return names;
    SQLResultSet rs = db.executeQuery("SELECT NAME FROM hvfile");
    while (rs.next()) names.insert(rs.stringForColumnIndex(0));
    return names;
  }

  // The index once it lists `n` names (it is written in batches after the run).
  std::multiset<std::string> waitForIndex(std::size_t n) const {
    // Waits for at least `n` names and returns whatever the last read gave, even when time ran out
    // or there are more than `n`. The caller therefore compares the returned set itself. With `n`
    // at 0 the first read is returned without waiting.
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    std::multiset<std::string> indexed = indexedNames();
    while (indexed.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      indexed = indexedNames();
    }
    return indexed;
  }

  // The run's last "Progress" frame of an end state.
  Value localBackup(bool wifi = false) {
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntLocalBackup"},
                                                                    {"State", "Start"},
                                                                    {"UserName", user},
                                                                    {"Profile", profile},
                                                                    {"DriveName", "Backup1"},
                                                                    {"isWifiDevice", wifi},
                                                                    {"mpcName", "pc1"}})));
    const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Value> m = app.readFrameOfType("Progress", 5s);
      // A null result means that no "Progress" frame came within five seconds. That is not a
      // failure yet: a slow run may be quiet for a while, and the outer deadline decides.
      if (!m) continue;
      const std::string state = (*m)["State"].asString();
      // Frames of other states, "InProgress" among them, are read and dropped here. A test that
      // has to act during the run therefore sends its own request and reads the frames in its own
      // loop.
      if (state == "Success" || state == "FailWithError" || state == "Cancel") return *m;
    }
    ADD_FAILURE() << "no end; trace:\n" << traces();
    // The null Value matches none of the end states, so a caller that compares "State" next fails
    // there as well, beside the failure added above.
    return Value();
  }

  // The day file's records once it holds `n` (the record follows the end frame).
  std::optional<std::vector<LogNode>> waitForRecords(std::size_t n) const {
    const std::string day =
        ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userFilePath("SessionLogsNewFolderPath")), false);
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    std::optional<std::vector<LogNode>> records;
    while (std::chrono::steady_clock::now() < deadline) {
      records = ViewLogsXml::readDayFile(day);
      // Stops at `n` or more. When time runs out the last read is returned, which may be null or
      // hold fewer records, so a test that depends on an exact number checks the size afterwards.
      if (records && records->size() >= n) break;
      std::this_thread::sleep_for(50ms);
    }
    return records;
  }

  // The daemon has let the user's jobs go (a request meanwhile would steer the old one).
  bool waitUntilNoJobs() const {
    const std::string jobs = platform::text::standardizePath(keys.value("CurrentJobs"));
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    // The file maps a user to that user's running jobs. A missing or unreadable file is taken as
    // an empty dictionary, and so counts as no jobs. On a timeout the result is false, so the
    // calling test can print the traces.
    while (platform::plist::readFile(jobs).value_or(Value::dictionary())[user].size() > 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Joins the regular files of the backup log folder, summaries included. A directory is listed in
  // no fixed order, so the result is fit for finding a text but not for comparing the positions of
  // texts from different files.
  std::string sessionLog() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(userFilePath("SessionLogsNewFolderPath") + "/Backup"))
      if (e.is_regular_file()) all += plomartest::readWholeFile(e.path().string());
    return all;
  }

  // Mount point of the destination. mountDrive sets it, or the test itself when it mounts the
  // drive with other options; indexedNames builds its path from it.
  std::string drive;
  // Mount points in the order they were made, which TearDown walks backwards. A test that unmounts
  // one itself has to take it out of this list.
  std::vector<std::string> mounts;
};

// Two runs over the same tree: the first has to copy 5000 files, in 20 folders with 500 names of
// each shape, and the second has to find them all in sync.
TEST_F(LocalBackupThroughTheDaemon, AHostileTreeReachesTheDriveOnceAndTheDayFileHoldsBothRuns) {
  const int count = 5000;
  const std::map<std::string, std::string> files = makeTree(count);
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());

  const Value first = localBackup();
  ASSERT_EQ(first["State"].asString(), "Success") << platform::json::serialize(first) << traces();
  EXPECT_EQ(first["data"]["succesFileCount"].asString(), std::to_string(count));
  EXPECT_EQ(first["data"]["failureFileCount"].asString(), "0");
  const std::string dest = drive + "/" + keys.value("ApplicationName") + "Local/" + user + "/pc1";
  std::size_t stored = 0;
  // Names with a dot are left out because the copies have checksum companions ending in "_.chk".
  // The source names have no dot, so what remains is one count per copied file.
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it)
    stored += it->is_regular_file() && it->path().filename().string().find('.') == std::string::npos;
  EXPECT_EQ(stored, static_cast<std::size_t>(count));
  ASSERT_TRUE(waitForRecords(1));
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  // The index is written in batches after the files: every file's name, hostile ones as they are,
  // in the index's quoted form.
  std::multiset<std::string> expected;
  for (const auto& [path, content] : files) expected.insert("'" + fs::path(path).filename().string() + "'");
  EXPECT_EQ(waitForIndex(expected.size()), expected) << traces();

  const Value second = localBackup();
  ASSERT_EQ(second["State"].asString(), "Success") << platform::json::serialize(second) << traces();
  // The unchanged files move from one counter to the other: 0 copied and 5000 already in sync.
  // Checking both tells a run that compared the files from one that never looked at them.
  EXPECT_EQ(second["data"]["succesFileCount"].asString(), "0");
  EXPECT_EQ(second["data"]["incSuccessFileCount"].asString(), std::to_string(count));

  // The records stand in the order of the runs. The first carries its number under files(), the
  // second under filesinsync(), and the exact size of 2 rules out a run that was written twice.
  const std::optional<std::vector<LogNode>> records = waitForRecords(2);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].files(), std::to_string(count));
  EXPECT_EQ((*records)[1].filesinsync(), std::to_string(count));
  // Signal 15 is SIGTERM. The daemon gets up to ten seconds to end before TearDown detaches the
  // drives it works on.
  daemon->kill(15);
  daemon->wait(10000ms);
}

// A deduplicating account's local backup: its device's server root names the folder on the drive;
// every file arrives, twins of one content included (a local backup takes no checksum pass), and
// a second run copies nothing.
TEST_F(LocalBackupThroughTheDaemon, ADedupAccountsTreeWithTwinContentsReachesTheDriveAndASecondRunCopiesNothing) {
  std::map<std::string, std::string> files = makeTree(300);
  for (const char* twin : {"/twins/one", "/twins/it's two"}) {
    // File 7 of the tree already holds "content 7", so with these two there are three files of one
    // content. That makes 302 files in all, and the expected multiset has that text three times.
    files[tree + twin] = "content 7";
    ASSERT_TRUE(plomartest::writeWholeFile(tree + twin, "content 7"));
  }
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  NBSupportFileManager support;
  ASSERT_TRUE(support.setNuberoUserName(user));
  // The path is asked of NBSupportFileManager instead of being spelt out here, after the user name
  // has been set on it. An empty result would make the following calls work on a nonsense path,
  // hence the check.
  const std::string deviceInfo = support.pathForApplicationFile(117);
  ASSERT_FALSE(deviceInfo.empty());
  fs::create_directories(fs::path(deviceInfo).parent_path());
  // The server root in this file is what a deduplicating account's backup needs to start: the test
  // of a backup that fails at its start turns dedup on and leaves this file out.
  ASSERT_TRUE(platform::plist::writeFile(deviceInfo, Value::dictionary({{"server_root", "srvroot"},
                                                                        {"device_id", "DEVabcdefghTAIL"}})));
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());

  const Value first = localBackup();
  ASSERT_EQ(first["State"].asString(), "Success") << platform::json::serialize(first) << traces();
  EXPECT_EQ(first["data"]["succesFileCount"].asString(), std::to_string(files.size()));
  EXPECT_EQ(first["data"]["failureFileCount"].asString(), "0");
  std::multiset<std::string> expected, onDrive;
  for (const auto& [path, content] : files) expected.insert(content);
  // The walk starts at the root of the drive because the server root, not "pc1" alone, decides the
  // folder here. The dot filter also drops the index, whose name ends in ".hvenc".
  for (auto it = fs::recursive_directory_iterator(drive); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().filename().string().find('.') == std::string::npos)
      onDrive.insert(plomartest::readWholeFile(it->path().string()));
  EXPECT_EQ(onDrive, expected);
  ASSERT_TRUE(waitUntilNoJobs()) << traces();

  const Value second = localBackup();
  ASSERT_EQ(second["State"].asString(), "Success") << platform::json::serialize(second) << traces();
  EXPECT_EQ(second["data"]["succesFileCount"].asString(), "0");
  // The twins count as files of their own again, so all 302 have to be in sync and not just the
  // 300 different contents.
  EXPECT_EQ(second["data"]["incSuccessFileCount"].asString(), std::to_string(files.size()));
  daemon->kill(15);
  daemon->wait(10000ms);
}

// Backs the tree up, restores it as one folder into an empty place, and compares paths and
// contents with what was written at the start.
TEST_F(LocalBackupThroughTheDaemon, ARestoreFromTheDriveGivesBackTheHostileTree) {
  const int count = 5000;
  const std::map<std::string, std::string> files = makeTree(count);
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());
  const Value backedUp = localBackup();
  ASSERT_EQ(backedUp["State"].asString(), "Success") << platform::json::serialize(backedUp) << traces();
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  // The restore finds its files through the drive's index, which is written after the backup's end
  // frame. Starting before all 5000 names are listed could restore an incomplete tree, so the test
  // stops here if they do not appear.
  ASSERT_EQ(waitForIndex(count).size(), static_cast<std::size_t>(count)) << traces();

  // The desktop application's local restore set: the backed-up folder as the drive's index names
  // it (below the computer's folder), to a new folder.
  const std::string stored = "/pc1" + tree;
  // The account's restore set is a dictionary whose keys are the stored paths. The second file
  // describes the same item by name, type and size; a folder is marked "Folder", a single file
  // "File".
  writeUserFile("LocalRestoresetPath", Value::dictionary({{stored, "1"}}));
  writeUserFile("LocalRestoreSetSizePath",
                Value::array({Value::dictionary({{"FileName", stored}, {"FileType", "Folder"}, {"fileSize", "1"}})}));
  const std::string target = home + "/Restores/new";
  // The destination of the restore does not travel in the request. It is read from this plain text
  // file in the user's folder, so it has to be written before "Start" is sent.
  ASSERT_TRUE(plomartest::writeWholeFile(platform::text::format(keys.value("UserFolder"), {home, user}) + "/RestorePath", target));
  // A restore names its drive by the full mount path in "destDrive", whereas a backup gives just
  // the folder name "Backup1" in "DriveName".
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "LocalIntRestore"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile},
                                                                  {"isLocalRestore", true},
                                                                  {"destDrive", drive},
                                                                  {"mpcName", "pc1"}})));
  Value end;
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  // `end` stays null until a frame with an end state arrives, so it serves both as the loop's
  // condition and as the result. A timeout leaves it null, and the check after the loop then fails
  // with the traces.
  while (end.isNull() && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = app.readFrameOfType("Progress", 5s);
    const std::string state = m ? (*m)["State"].asString() : "";
    if (state == "Success" || state == "FailWithError" || state == "Cancel") end = *m;
  }
  ASSERT_EQ(end["State"].asString(), "Success") << platform::json::serialize(end) << traces();
  EXPECT_EQ(end["data"]["succesFileCount"].asString(), std::to_string(count));
  std::map<std::string, std::string> restored;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) restored[it->path().string()] = plomartest::readWholeFile(it->path().string());
  std::map<std::string, std::string> expected;
  // The original absolute path is kept whole below the target, without the computer's folder:
  // "/pc1" followed by a path in the index comes back as the target followed by that path.
  for (const auto& [path, content] : files) expected[target + path] = content;
  EXPECT_EQ(restored.size(), expected.size());
  // The maps are compared inside EXPECT_TRUE so that a mismatch does not print 5000 entries of
  // each. The size check before it and the first restored path give a short hint instead.
  EXPECT_TRUE(restored == expected) << (restored.empty() ? "nothing" : restored.begin()->first) << traces();
  daemon->kill(15);
  daemon->wait(10000ms);
}

// Single files, of two folders, asked without their folders: each is looked up in the drive's
// index and comes back, and the restore ends.
TEST_F(LocalBackupThroughTheDaemon, SingleFilesOfTwoFoldersComeBackFromTheDrive) {
  // 300 files fill d0 with 250 and leave 50 for d1, which gives the two folders this test needs.
  const int count = 300;
  const std::map<std::string, std::string> files = makeTree(count);
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());
  const Value backedUp = localBackup();
  ASSERT_EQ(backedUp["State"].asString(), "Success") << platform::json::serialize(backedUp) << traces();
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  ASSERT_EQ(waitForIndex(count).size(), static_cast<std::size_t>(count)) << traces();

  std::map<std::string, std::string> wanted;
  // The map is sorted by path, so the first file taken is from d0. After that only files of d1
  // qualify, until there are three: one from the first folder and two from the second.
  for (const auto& [path, content] : files)
    if (wanted.size() < 3 && (wanted.empty() || path.find("/d1/") != std::string::npos)) wanted[path] = content;
  ASSERT_EQ(wanted.size(), 3u);
  Value set = Value::dictionary(), records = Value::array();
  for (const auto& [path, content] : wanted) {
    // Each file gets a key and a record of its own and no folder is named, so the restore cannot
    // fall back on listing a folder.
    set.set("/pc1" + path, "1");
    records.push_back(Value::dictionary({{"FileName", "/pc1" + path}, {"FileType", "File"}, {"fileSize", "1"}}));
  }
  writeUserFile("LocalRestoresetPath", set);
  writeUserFile("LocalRestoreSetSizePath", records);
  const std::string target = home + "/Restores/files";
  ASSERT_TRUE(plomartest::writeWholeFile(platform::text::format(keys.value("UserFolder"), {home, user}) + "/RestorePath", target));
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "LocalIntRestore"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile},
                                                                  {"isLocalRestore", true},
                                                                  {"destDrive", drive},
                                                                  {"mpcName", "pc1"}})));
  Value end;
  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (end.isNull() && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = app.readFrameOfType("Progress", 5s);
    const std::string state = m ? (*m)["State"].asString() : "";
    if (state == "Success" || state == "FailWithError" || state == "Cancel") end = *m;
  }
  ASSERT_EQ(end["State"].asString(), "Success") << platform::json::serialize(end) << traces();
  EXPECT_EQ(end["data"]["succesFileCount"].asString(), std::to_string(wanted.size()));
  std::map<std::string, std::string> restored;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) restored[it->path().string()] = plomartest::readWholeFile(it->path().string());
  std::map<std::string, std::string> expected;
  for (const auto& [path, content] : wanted) expected[target + path] = content;
  // Whole maps are compared, so a neighbour from d0 or d1 that was restored without being asked
  // for fails the test as well. With three entries the printed difference stays readable.
  EXPECT_EQ(restored, expected) << traces();
  daemon->kill(15);
  daemon->wait(10000ms);
}

// The desktop application stops a local restore whose drive was ejected: the restore ends failed,
// saying so, not as cancelled by the user.
TEST_F(LocalBackupThroughTheDaemon, ARestoreStoppedBecauseItsDriveWasEjectedEndsFailedWithTheEjectedText) {
  const int count = 300;
  makeTree(count);
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  // The delay keeps the engine busy long enough for the "Stop" request to arrive while the restore
  // is still running. It applies to the backup before it too, as both use the same daemon.
  ASSERT_NO_FATAL_FAILURE(launchWithDrive({{"ENGINE_SIM_SLOW_MS", "10"}}));
  const Value backedUp = localBackup();
  ASSERT_EQ(backedUp["State"].asString(), "Success") << platform::json::serialize(backedUp) << traces();
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  ASSERT_EQ(waitForIndex(count).size(), static_cast<std::size_t>(count)) << traces();
  const std::string stored = "/pc1" + tree;
  writeUserFile("LocalRestoresetPath", Value::dictionary({{stored, "1"}}));
  writeUserFile("LocalRestoreSetSizePath",
                Value::array({Value::dictionary({{"FileName", stored}, {"FileType", "Folder"}, {"fileSize", "1"}})}));
  const std::string target = home + "/Restores/ejected";
  ASSERT_TRUE(plomartest::writeWholeFile(platform::text::format(keys.value("UserFolder"), {home, user}) + "/RestorePath", target));
  // Puts the fields that "Start" and "Stop" share into one request and lays `extra` over them, so
  // both name the same job type, user and profile and reach the same job.
  auto ask = [&](const std::string& state, Value extra) {
    Value r = Value::dictionary({{"JobType", "LocalIntRestore"}, {"State", state}, {"UserName", user}, {"Profile", profile}});
    for (const auto& [k, v] : extra.asDictionary()) r.set(k, v);
    return app.sendMessage("BackupRestore", r);
  };
  ASSERT_TRUE(ask("Start", Value::dictionary({{"isLocalRestore", true}, {"destDrive", drive}, {"mpcName", "pc1"}})));
  Value end;
  bool stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (end.isNull() && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = app.readFrameOfType("Progress", 5s);
    const std::string state = m ? (*m)["State"].asString() : "";
    // The stop waits for the first "InProgress" frame, which shows that the restore is under way.
    // `stopped` takes the result of the send, so a failed send is tried again on the next such
    // frame and a successful one is not repeated.
    if (state == "InProgress" && !stopped)
      stopped = ask("Stop", Value::dictionary({{"isDiskEjectedWhileBackupIsInProgress", true}}));
    if (state == "Success" || state == "FailWithError" || state == "Cancel") end = *m;
  }
  // A restore that ended before an "InProgress" frame was seen would never have been stopped, and
  // the checks below would say nothing about ejection.
  ASSERT_TRUE(stopped) << traces();
  // The frame itself still says "Cancel". That the job counts as failed shows in the summary's
  // text and in the "Failure" status of the day record, which are checked next.
  ASSERT_EQ(end["State"].asString(), "Cancel") << platform::json::serialize(end) << traces();
  std::string summary;
  for (const auto& e : fs::directory_iterator(userFilePath("SessionLogsNewFolderPath") + "/Restore"))
    if (e.path().extension() == ".summary") summary += plomartest::readWholeFile(e.path().string());
  EXPECT_NE(summary.find("Restore failed since the selected disk for local restore was ejected. Kindly load the disk "
                         "again to continue restore."),
            std::string::npos)
      << summary;
  EXPECT_EQ(summary.find("cancelled by the user"), std::string::npos) << summary;
  // The backup wrote the first record and the restore the second, so the restore's is the last
  // one.
  const std::optional<std::vector<LogNode>> records = waitForRecords(2);
  ASSERT_TRUE(records && records->size() >= 2) << traces();
  EXPECT_EQ(records->back().status(), "Failure");
  daemon->kill(15);
  daemon->wait(10000ms);
}

// A readable drive that holds no index of the account (never backed up to): the restore ends,
// failed with a reason naming the drive, and nothing is written.
TEST_F(LocalBackupThroughTheDaemon, ARestoreFromADriveWithoutAnIndexEndsFailedAndWritesNothing) {
  makeTree(5);
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());
  // No backup has run, so the drive is mounted and writable but has no index in which this path
  // could be looked up.
  const std::string stored = "/pc1" + tree;
  writeUserFile("LocalRestoresetPath", Value::dictionary({{stored, "1"}}));
  writeUserFile("LocalRestoreSetSizePath",
                Value::array({Value::dictionary({{"FileName", stored}, {"FileType", "Folder"}, {"fileSize", "1"}})}));
  const std::string target = home + "/Restores/none";
  ASSERT_TRUE(plomartest::writeWholeFile(platform::text::format(keys.value("UserFolder"), {home, user}) + "/RestorePath", target));
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "LocalIntRestore"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile},
                                                                  {"isLocalRestore", true},
                                                                  {"destDrive", drive},
                                                                  {"mpcName", "pc1"}})));
  Value end;
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (end.isNull() && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = app.readFrameOfType("Progress", 5s);
    const std::string state = m ? (*m)["State"].asString() : "";
    if (state == "Success" || state == "FailWithError" || state == "Cancel") end = *m;
  }
  ASSERT_EQ(end["State"].asString(), "FailWithError") << platform::json::serialize(end) << traces();
  // Only the mount path is searched for, so the rest of the message may be reworded without
  // touching this test.
  EXPECT_NE(end["data"]["ErrorString"].asString().find(drive), std::string::npos) << platform::json::serialize(end);
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  std::error_code ec;
  // The target may be absent or may have been created and left empty; both mean that nothing was
  // restored. The error_code forms keep a failing file system call from throwing out of the test.
  EXPECT_TRUE(!fs::exists(target, ec) || fs::is_empty(target, ec)) << target;
  daemon->kill(15);
  daemon->wait(10000ms);
}

// The drive is the account's: what it planted beside the drive's index as the index's journal and
// shared-memory files are links to root's own files elsewhere. No run writes through them.
TEST_F(LocalBackupThroughTheDaemon, LinksPlantedBesideTheDrivesIndexLeaveTheirTargetsUntouched) {
  const std::map<std::string, std::string> files = makeTree(40);
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  constexpr uid_t kAccount = 65534;
  ASSERT_EQ(::chown(drive.c_str(), kAccount, kAccount), 0);
  const std::string ldb = drive + "/" + keys.value("ApplicationName") + "/" + user + "/ldb";
  fs::create_directories(ldb);
  // create_directories ran as root, so each folder from ldb upwards is handed over one by one. The
  // loop ends at the drive, which was handed over just before, and relies on ldb lying below it.
  for (fs::path p = ldb; p != fs::path(drive); p = p.parent_path()) ASSERT_EQ(::chown(p.c_str(), kAccount, kAccount), 0);
  std::map<std::string, std::string> targets;
  // These are the names SQLite gives to the files it keeps beside a database: the write-ahead log,
  // its shared memory and the rollback journal. It opens them by name, so a link there would lead
  // a write made as root to the target.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string target = keys.path(std::string("root-owned") + suffix);
    // Each target has a text of its own, so a failure shows which of the three was written
    // through.
    ASSERT_TRUE(plomartest::writeWholeFile(target, std::string("root's own ") + suffix + "\n"));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    targets[target] = std::string("root's own ") + suffix + "\n";
    const std::string link = ldb + "/" + user + ".hvenc" + suffix;
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the link itself. Plain chown would follow it and give root's file to the
    // account, which would spoil the ownership check below.
    ASSERT_EQ(::lchown(link.c_str(), kAccount, kAccount), 0);
  }
  // Checks content, permission bits and owner, since a write through a link could change one of
  // them and leave the others. The text in `after` names the step that had just run. An ASSERT in
  // here leaves the lambda only, not the test.
  auto untouched = [&](const char* after) {
    for (const auto& [target, content] : targets) {
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0) << after;
      EXPECT_EQ(plomartest::readWholeFile(target), content) << after << ": " << target;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << after;
      EXPECT_EQ(st.st_uid, 0u) << after;
    }
  };
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());
  const Value backedUp = localBackup();
  // The run just has to end; which end state it reports is left open, because the planted links
  // may keep the index from being written.
  ASSERT_FALSE(backedUp.isNull()) << traces();
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  // The index is written after the run: its journal's link is refused when it is.
  EXPECT_TRUE(waitForTrace("DaemonTraceFilePath", "Link not followed: " + ldb + "/" + user + ".hvenc-")) << traces();
  untouched("a local backup");

  // The second run meets the links together with whatever the first one left on the drive, so
  // opening an existing destination is covered as well as creating one.
  const Value again = localBackup();
  ASSERT_FALSE(again.isNull()) << traces();
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  untouched("a second local backup");

  const std::string stored = "/pc1" + tree;
  writeUserFile("LocalRestoresetPath", Value::dictionary({{stored, "1"}}));
  writeUserFile("LocalRestoreSetSizePath",
                Value::array({Value::dictionary({{"FileName", stored}, {"FileType", "Folder"}, {"fileSize", "1"}})}));
  // The restore opens the same index to read from it, and reading a SQLite database can also touch
  // its log and shared-memory files.
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "LocalIntRestore"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile},
                                                                  {"isLocalRestore", true},
                                                                  {"destDrive", drive},
                                                                  {"mpcName", "pc1"}})));
  std::string end;
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (end.empty() && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = app.readFrameOfType("Progress", 5s);
    const std::string state = m ? (*m)["State"].asString() : "";
    // All three end states are accepted, for the reason that holds for the backups: what counts is
    // that the targets stay as they were.
    if (state == "Success" || state == "FailWithError" || state == "Cancel") end = state;
  }
  ASSERT_FALSE(end.empty()) << traces();
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  untouched("a local restore");
  daemon->kill(15);
  daemon->wait(10000ms);
}

// A local backup that fails as it starts lets its job go: the account's next request is answered.
TEST_F(LocalBackupThroughTheDaemon, ALocalBackupThatFailsAtItsStartLetsTheNextRequestBeAnswered) {
  makeTree(5);
  // A deduplicating account whose device has no server root yet: the manager fails at its start.
  writeUserFile("UserInfoPath", Value::dictionary({{"dedup", "on"}}));
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());
  const Value first = localBackup();
  ASSERT_EQ(first["State"].asString(), "FailWithError") << platform::json::serialize(first) << traces();
  // The time is taken so that the job's release has a limit of 30 seconds of its own, whatever
  // waitUntilNoJobs allows.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "the failed job was held";
  // The server root is still missing, so the same failure is the right answer. What matters is
  // that the second request gets an end frame of its own.
  const Value second = localBackup();
  EXPECT_EQ(second["State"].asString(), "FailWithError") << platform::json::serialize(second) << traces();
  daemon->kill(15);
  daemon->wait(10000ms);
}

// Sends 5000 small files to the product's own device over WebDAV and compares what the server
// holds with the source, content by content.
TEST_F(LocalBackupThroughTheDaemon, AHostileTreeReachesTheWifiDeviceByteForByteWithItsLogin) {
  const int count = 5000;
  const std::map<std::string, std::string> files = makeTree(count);
  // The spaces and quotes in the password have to survive its encryption, the login file and the
  // engine's call, or the server refuses the login.
  plomartest::WebDavServer dav({.user = "device-user", .password = "dev pass \"x\""});
  ASSERT_NO_FATAL_FAILURE(pointAtWifiDevice(dav, "dev pass \"x\""));
  // The drive is mounted although the files go to the device: the request still names "Backup1",
  // and the test looks there afterwards for files that went the wrong way.
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());

  const Value done = localBackup(true);
  ASSERT_EQ(done["State"].asString(), "Success") << platform::json::serialize(done) << traces();
  EXPECT_EQ(done["data"]["succesFileCount"].asString(), std::to_string(count));
  std::multiset<std::string> expected;
  for (const auto& [path, content] : files) expected.insert(content);
  EXPECT_EQ(deviceContents(dav), expected);
  // Small files never land on the drive itself.
  const std::string dest = drive + "/" + keys.value("ApplicationName") + "Local/" + user + "/pc1";
  std::size_t onDrive = 0;
  // The destination folder may never have been made, and a directory iterator on a missing path
  // throws, so its absence is simply counted as no files.
  if (fs::exists(dest))
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it)
      onDrive += it->is_regular_file() && it->path().filename().string().find('.') == std::string::npos;
  EXPECT_EQ(onDrive, 0u);
  daemon->kill(15);
  daemon->wait(10000ms);
}

// A Wi-Fi device that is not the product's own: every small file reaches its mounted folder from
// the numbered archives, byte for byte, and the destination index lists each one.
TEST_F(LocalBackupThroughTheDaemon, AHostileTreeReachesAnOtherWifiDeviceFromArchivesUnpackedOnIt) {
  const int count = 2500;
  const std::map<std::string, std::string> files = makeTree(count);
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());
  // pointAtWifiDevice was not called, so the request has the Wi-Fi flag but no address of the
  // product's device stands behind it. That is what makes the mounted folder the destination.
  const Value done = localBackup(true);
  ASSERT_EQ(done["State"].asString(), "Success") << platform::json::serialize(done) << traces();
  EXPECT_EQ(done["data"]["succesFileCount"].asString(), std::to_string(count));
  EXPECT_EQ(done["data"]["failureFileCount"].asString(), "0");
  const std::string dest = drive + "/" + keys.value("ApplicationName") + "Local/" + user + "/pc1";
  std::multiset<std::string> expected, onDevice;
  for (const auto& [path, content] : files) expected.insert(content);
  for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    // The archives are a means of transport; one that is still in the destination after the run
    // was not removed once its files were unpacked. Folders are checked too, as the test runs on
    // each entry.
    EXPECT_EQ(name.find("zipFile_"), std::string::npos) << name;
    // Only the checksum companions are skipped here, not all names with a dot, so any other
    // leftover file shows up as an unexpected content.
    if (it->is_regular_file() && !platform::text::endsWith(name, "_.chk"))
      onDevice.insert(plomartest::readWholeFile(it->path().string()));
  }
  EXPECT_EQ(onDevice, expected);
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  std::multiset<std::string> indexed;
  for (const auto& [path, content] : files) indexed.insert("'" + fs::path(path).filename().string() + "'");
  EXPECT_EQ(waitForIndex(indexed.size()), indexed) << traces();
  daemon->kill(15);
  daemon->wait(10000ms);
}

// The drive taken away while the engines copy: the job fails with the ejected-disk text, the
// backup set is untouched, and nothing is written where the drive was.
TEST_F(LocalBackupThroughTheDaemon, ADriveUnmountedMidRunFailsTheJobAndMarksOrDeletesNothing) {
  const std::map<std::string, std::string> files = makeTree(600);
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  // At 20 per step the 600 files take long enough for the drive to be unmounted while many of them
  // are still to be copied.
  ASSERT_NO_FATAL_FAILURE(launchWithDrive({{"ENGINE_SIM_SLOW_MS", "20"}}));
  // The request is sent directly and not through localBackup, which reads on to the end frame and
  // gives no chance to act in between.
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntLocalBackup"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile},
                                                                  {"DriveName", "Backup1"},
                                                                  {"mpcName", "pc1"}})));
  Value end;
  bool unmounted = false;
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (end.isNull() && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = app.readFrameOfType("Progress", 5s);
    const std::string state = m ? (*m)["State"].asString() : "";
    if (state == "InProgress" && !unmounted) {
      // An ordinary unmount would be refused while the engines have files open on the drive.
      // MNT_DETACH takes it out of the tree at once.
      ASSERT_EQ(::umount2(drive.c_str(), MNT_DETACH), 0);
      // The entry has to go, or TearDown would unmount the same path a second time. mountDrive
      // recorded it, so the search finds it.
      mounts.erase(std::find(mounts.begin(), mounts.end(), drive));
      unmounted = true;
    }
    if (state == "Success" || state == "FailWithError" || state == "Cancel") end = *m;
  }
  ASSERT_TRUE(unmounted) << platform::json::serialize(end) << traces();
  ASSERT_EQ(end["State"].asString(), "FailWithError") << platform::json::serialize(end) << traces();
  EXPECT_EQ(end["data"]["ErrorString"].asString(), QarnLocalOperationController::kEjected);
  // Fewer than 600 shows that the drive went away during the run and that files which did not
  // reach it were not counted as backed up.
  EXPECT_LT(std::stoll(end["data"]["succesFileCount"].asString()), 600);
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  const std::optional<std::vector<LogNode>> records = waitForRecords(1);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].status(), "Failure");
  // The source files are read again one by one, because a failed run must not delete or change
  // what it was asked to back up.
  for (const auto& [path, content] : files) ASSERT_EQ(plomartest::readWholeFile(path), content) << path;
  // The folder the drive was mounted on stays as the unmount left it: empty.
  EXPECT_TRUE(fs::is_empty(drive)) << fs::directory_iterator(drive)->path();
  daemon->kill(15);
  daemon->wait(10000ms);
}

// A drive with no room: the engine's "No space left on device" ends the job with that text, and
// the index lists only what the drive holds.
TEST_F(LocalBackupThroughTheDaemon, AFullDriveEndsTheJobWithTheNoSpaceText) {
  makeTree(20);
  const std::string big = tree + "/big";
  // 6u << 20 is 6291456 bytes, three times the 2 MiB drive mounted below. The 20 small files are a
  // few bytes each, so it is this one that runs out of room.
  ASSERT_TRUE(plomartest::writeWholeFile(big, std::string(6u << 20, 'b')));
  ASSERT_NO_FATAL_FAILURE(mountDrive("2m"));
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());
  const Value end = localBackup();
  ASSERT_EQ(end["State"].asString(), "FailWithError") << platform::json::serialize(end) << traces();
  EXPECT_NE(end["data"]["ErrorString"].asString().find("No space left on device"), std::string::npos)
      << platform::json::serialize(end);
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  // Index names carry their quotes, so "'big'" is the form the file would have if it had been
  // listed in spite of not fitting.
  EXPECT_EQ(indexedNames().count("'big'"), 0u);
  daemon->kill(15);
  daemon->wait(10000ms);
}

// A drive mounted for root alone: the account may not write it, so the daemon does not either.
// The job ends before any engine runs, with nothing on the drive and the next request answered.
TEST_F(LocalBackupThroughTheDaemon, ADriveOnlyRootMayWriteEndsTheJobWithNothingWrittenOnIt) {
  const std::map<std::string, std::string> files = makeTree(20);
  // mountDrive would hand the drive to the account, so the test mounts it without the owner
  // options. Root then owns it, and mode 0755 lets the account read but not write. `drive` is set
  // by hand because the helpers rely on it.
  drive = keys.path("media") + "/Backup1";
  ASSERT_TRUE(mount(drive, "size=8m,mode=0755"));
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());
  const Value end = localBackup();
  ASSERT_EQ(end["State"].asString(), "FailWithError") << platform::json::serialize(end) << traces();
  EXPECT_EQ(end["data"]["ErrorString"].asString(), QarnLocalOperationController::kNoDrive);
  EXPECT_EQ(end["data"]["succesFileCount"].asString(), "0");
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  const std::optional<std::vector<LogNode>> records = waitForRecords(1);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].status(), "Failure");
  // Not even a folder for the account or its index may have been made, so the check is for an
  // empty drive and not for missing files.
  EXPECT_TRUE(fs::is_empty(drive)) << fs::directory_iterator(drive)->path();
  EXPECT_TRUE(indexedNames().empty());
  for (const auto& [path, content] : files) ASSERT_EQ(plomartest::readWholeFile(path), content) << path;
  // A second request that gets the same answer shows that the first job was let go and that
  // nothing it left behind changes the outcome.
  const Value again = localBackup();
  EXPECT_EQ(again["data"]["ErrorString"].asString(), QarnLocalOperationController::kNoDrive)
      << platform::json::serialize(again);
  EXPECT_TRUE(fs::is_empty(drive));
  daemon->kill(15);
  daemon->wait(10000ms);
}

// faultName uses the enumerators' positions as an index into its list of names, so the order here
// and there has to stay the same.
enum class DeviceFault { WrongPassword, Forbidden, Full, StoppedMidRun };
// One way for the device to fail, paired with the "ErrorString" that the job's end frame has to
// carry.
struct DeviceFaultCase {
  DeviceFault fault;
  const char* message;  // the job's end message
};
// Gives each case a readable name in the test list. A new enumerator needs its name at the same
// position in the array, or the index reads past the end. GoogleTest wants these names unique and
// made of letters, digits and underscores.
std::string faultName(const ::testing::TestParamInfo<DeviceFaultCase>& info) {
  static const char* const names[] = {"WrongPassword", "Forbidden", "Full", "StoppedMidRun"};
  return names[static_cast<int>(info.param.fault)];
}
// Adds a parameter to the existing fixture, so the TEST_P below has all its helpers as well as
// GetParam().
class WifiDeviceFault : public LocalBackupThroughTheDaemon, public ::testing::WithParamInterface<DeviceFaultCase> {};

// A device that takes no file ends the job with the device's message; only what the device holds
// counts as backed up, and each file it did not take is named in the session log.
TEST_P(WifiDeviceFault, EndsTheJobAndCountsOnlyWhatArrived) {
  const DeviceFault fault = GetParam().fault;
  const int count = 300;
  const std::map<std::string, std::string> files = makeTree(count);
  plomartest::WebDavServer dav({.user = "device-user", .password = "right", .forbidAll = fault == DeviceFault::Forbidden});
  // The server expects "right" in every case. For the refused login just the account's stored
  // password differs, so the daemon meets a real rejection.
  ASSERT_NO_FATAL_FAILURE(pointAtWifiDevice(dav, fault == DeviceFault::WrongPassword ? "wrong" : "right"));
  // A device with room for a few files only.
  if (fault == DeviceFault::Full) {
    // The small file system is mounted over the server's own root, which exists once the server
    // object does. With 4 KiB pages, 64k holds 16 blocks, and a small file takes a block of its
    // own, so far fewer than 300 files fit.
    ASSERT_TRUE(mount(dav.root(), "size=64k,nr_inodes=40,mode=0755"));
  }
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  std::map<std::string, std::string> env;
  // The other faults show up without help; this one needs a run that lasts long enough to be
  // interrupted.
  if (fault == DeviceFault::StoppedMidRun) env["ENGINE_SIM_SLOW_MS"] = "20";
  ASSERT_NO_FATAL_FAILURE(launchWithDrive(env));
  ASSERT_TRUE(app.sendMessage("BackupRestore", Value::dictionary({{"JobType", "IntLocalBackup"},
                                                                  {"State", "Start"},
                                                                  {"UserName", user},
                                                                  {"Profile", profile},
                                                                  {"DriveName", "Backup1"},
                                                                  {"isWifiDevice", true},
                                                                  {"mpcName", "pc1"}})));
  // Waiting for 20 PUT requests makes sure that the device has been taking files before it goes
  // away, so the run is broken off in the middle and not refused at its start.
  if (fault == DeviceFault::StoppedMidRun) {
    const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
    while (dav.requests("PUT") < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_GE(dav.requests("PUT"), 20u) << traces();
    dav.stop();
  }
  Value end;
  const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
  while (end.isNull() && std::chrono::steady_clock::now() < deadline) {
    std::optional<Value> m = app.readFrameOfType("Progress", 5s);
    const std::string state = m ? (*m)["State"].asString() : "";
    if (state == "Success" || state == "FailWithError" || state == "Cancel") end = *m;
  }
  ASSERT_EQ(end["State"].asString(), "FailWithError") << platform::json::serialize(end) << traces();
  EXPECT_EQ(end["data"]["ErrorString"].asString(), GetParam().message);
  const long long succeeded = std::stoll(end["data"]["succesFileCount"].asString());
  EXPECT_LT(succeeded, count);
  // A device that refuses each request can hold nothing, so both numbers are exact here. A full
  // one takes some files, and there the count has to equal what is stored.
  if (fault == DeviceFault::WrongPassword || fault == DeviceFault::Forbidden) {
    EXPECT_EQ(succeeded, 0);
    EXPECT_TRUE(deviceContents(dav).empty());
  } else if (fault == DeviceFault::Full) {
    EXPECT_GT(succeeded, 0);
    EXPECT_EQ(static_cast<std::size_t>(succeeded), deviceContents(dav).size());
  }
  // The destination index lists only files the device holds.
  if (fault != DeviceFault::StoppedMidRun) {
    std::multiset<std::string> arrived;
    const std::multiset<std::string> held = deviceContents(dav);
    // Contents are unique in the tree, so a content found on the device identifies its source
    // file, whose quoted name the index should then list.
    for (const auto& [path, content] : files)
      if (held.count(content)) arrived.insert("'" + fs::path(path).filename().string() + "'");
    EXPECT_EQ(waitForIndex(arrived.size()), arrived);
  }
  // The files start in d0, so at least one that failed there has to be named with its full source
  // path.
  EXPECT_NE(sessionLog().find("[Error Info] error in transfer to device : " + tree + "/d0/"), std::string::npos)
      << sessionLog();
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  if (fault == DeviceFault::StoppedMidRun) {
    // A file whose answer went down with the device may be there uncounted; nothing counted or
    // indexed is missing from it.
    const std::multiset<std::string> held = deviceContents(dav);
    std::set<std::string> arrived;
    for (const auto& [path, content] : files)
      if (held.count(content)) arrived.insert("'" + fs::path(path).filename().string() + "'");
    // "At most" and not "equal", for the file whose answer was lost: it is on the device but not
    // in the count.
    EXPECT_LE(static_cast<std::size_t>(succeeded), held.size());
    // Each indexed name must belong to a file that the device holds. The reverse is not asked,
    // since a stored file may be missing from the index here.
    for (const std::string& name : indexedNames()) EXPECT_EQ(arrived.count(name), 1u) << name;
  }
  daemon->kill(15);
  daemon->wait(10000ms);
}

// Two of the expected texts are the manager's own constants, so a rewording there is followed
// here. The full device's text is written out because it is the one the engine reports.
INSTANTIATE_TEST_SUITE_P(Faults, WifiDeviceFault,
                         ::testing::Values(DeviceFaultCase{DeviceFault::WrongPassword, QarnOperationManager::kWifiLoginRefused},
                                           DeviceFaultCase{DeviceFault::Forbidden, ""},
                                           DeviceFaultCase{DeviceFault::Full, "No space left on device"},
                                           DeviceFaultCase{DeviceFault::StoppedMidRun,
                                                           QarnOperationManager::kWifiUnreachable}),
                         faultName);

// A set item the walk does not find. On a drive that is not there, the session log (before its end
// time) and the summary (after its counts) say that files of disconnected drives may have been
// left out; an item gone from a drive that is mounted is only a missing item.
struct MissingItemCase {
  // Used as the last part of the test's name, so it may hold no spaces or punctuation.
  const char* name;
  bool driveThere;  // the item's drive is mounted, the item itself is gone
};
// GoogleTest finds this function by its name and argument type. Without it a failing case would be
// shown as the raw bytes of the struct.
void PrintTo(const MissingItemCase& c, std::ostream* os) { *os << c.name; }
class LocalBackupWithAMissingItem : public LocalBackupThroughTheDaemon,
                                    public ::testing::WithParamInterface<MissingItemCase> {};

TEST_P(LocalBackupWithAMissingItem, NotesDisconnectedDrivesOnlyWhenTheItemsDriveIsGone) {
  makeTree(20);
  ASSERT_NO_FATAL_FAILURE(mountDrive());
  const std::string other = keys.path("media") + "/Travel Disk";
  if (GetParam().driveThere) {
    // The drive is mounted but left empty, so "photos" is missing from it while the drive itself
    // is there. In the other case the mount point is never made.
    ASSERT_TRUE(mount(other, "size=16m,mode=0755" + ownedByTheAccount()));
  }
  // Replaces the list makeTree wrote, so it has to come after that call. The tree stays in the
  // set, which gives the run 20 files to copy beside the item it cannot find.
  writeUserFile("LocalBackupsetPath", Value::array({tree, other + "/photos"}));
  ASSERT_NO_FATAL_FAILURE(launchWithDrive());

  const Value end = localBackup();
  ASSERT_EQ(end["State"].asString(), "Success") << platform::json::serialize(end) << traces();
  // The missing item neither fails the job nor changes the count: the run still ends in "Success"
  // with the 20 files of the tree.
  EXPECT_EQ(end["data"]["succesFileCount"].asString(), "20");
  // The day's record is written after the session log and the summary.
  ASSERT_TRUE(waitForRecords(1)) << traces();
  ASSERT_TRUE(waitUntilNoJobs()) << traces();
  std::string session, summary;
  for (const auto& e : fs::directory_iterator(userFilePath("SessionLogsNewFolderPath") + "/Backup")) {
    const std::string name = e.path().filename().string();
    // The folder holds several files of one run. The summary is known by its ending and the
    // session log by a name without dot or underscore; others are passed over.
    if (platform::text::endsWith(name, ".summary")) {
      summary = plomartest::readWholeFile(e.path().string());
    } else if (name.find('.') == std::string::npos && name.find('_') == std::string::npos) {
      session = plomartest::readWholeFile(e.path().string());
    }
  }
  ASSERT_NE(session.find("End Time: "), std::string::npos) << session;
  ASSERT_NE(summary.find("Files backed up now: 20"), std::string::npos) << summary;
  const std::string note =
      "NOTE:  Files / folders may not be considered for backup if the selected drives are disconnected.";
  if (GetParam().driveThere) {
    EXPECT_EQ(session.find(note), std::string::npos) << session;
    EXPECT_EQ(summary.find(note), std::string::npos) << summary;
  } else {
    // The line breaks on both sides require the note to stand on a line of its own. Its position
    // is then compared with the end time, which it has to precede.
    const std::size_t at = session.find("\n" + note + "\n");
    EXPECT_NE(at, std::string::npos) << session;
    EXPECT_LT(at, session.find("End Time: ")) << session;
    const std::size_t counts = summary.find("Files backed up now: 20");
    // The search starts at the counts, so a note placed before them is not found. The two line
    // breaks ask for an empty line between the note and the text before it.
    EXPECT_NE(summary.find("\n\n" + note, counts), std::string::npos) << summary;
  }
  daemon->kill(15);
  daemon->wait(10000ms);
}

INSTANTIATE_TEST_SUITE_P(Items, LocalBackupWithAMissingItem,
                         ::testing::Values(MissingItemCase{"OnADriveThatIsNotThere", false},
                                           MissingItemCase{"GoneFromADriveThatIsMounted", true}),
                         [](const ::testing::TestParamInfo<MissingItemCase>& info) {
                           // Names the cases after their own `name` field, so a failure reads as
                           // the situation it tested and not as a number.
                           return std::string(info.param.name);
                         });

}  // namespace
