// Interactive restores ("BackupRestore" with JobType "IntRestore" / "LocalIntRestore") through the
// real daemon, with engine-sim's store playing the server and the fake desktop peer asking and
// hearing the "Progress" frames.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "link/PeerCredentials.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/ProgramCopy.h"
#include "testing/RsyncDaemon.h"
#include "testing/StunnelServer.h"
#include "testing/TestCertificateAuthority.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"
#include "testing/TinyProxy.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif
#ifndef FAKE_PEER_TOOL
#error "FAKE_PEER_TOOL must name the fake peer program"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
using plomartest::FakePeer;
namespace fs = std::filesystem;

// Upper bound of one wait, not a delay: the polling loops look again every 20 ms and frame reads
// return as soon as a frame comes, so a passing test takes far less.
constexpr auto kWait = 120s;
// The cases about another account's files use uid 1, so an item's owner tells the profile, a
// stranger and root (0) apart.
constexpr uid_t kProfileUid = 65534;  // the profile "alice" is this account's

// What a restore has to bring back of one file. The defaulted comparison covers all four fields,
// so one check of two Items catches a wrong byte, time, right or owner. `mtime` is in whole
// seconds.
struct Item {
  std::string content;
  std::int64_t mtime = 0;
  unsigned mode = 0;
  uid_t uid = 0;
  bool operator==(const Item&) const = default;
};

// Printed by the test library when two Items differ. It gives the size instead of the content,
// which is random bytes in the large trees, and switches the stream back to decimal after the
// octal mode, or the uid would come out in octal as well.
std::ostream& operator<<(std::ostream& os, const Item& i) {
  return os << i.content.size() << " bytes@" << i.mtime << " mode " << std::oct << i.mode << std::dec << " uid " << i.uid;
}

// relative path -> what a regular file below `root` holds.
std::map<std::string, Item> itemsBelow(const std::string& root) {
  // A root that does not exist sets `ec` and ends the loop at once, so the result is an empty map.
  // The refusal tests rely on that: "nothing arrived" holds whether or not the target folder was
  // made.
  std::map<std::string, Item> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // lstat looks at the entry itself, so a link does not pass as the file it points to. Folders
    // and links are left out, and tests that care about a folder's owner look at it separately.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type,
    // so the value compares directly with a literal such as 0640.
    out[fs::relative(it->path(), root).string()] = {plomartest::readWholeFile(it->path()), st.st_mtim.tv_sec,
                                                    st.st_mode & 07777, st.st_uid};
  }
  return out;
}

std::uint64_t bytesBelow(const std::string& root) {
  // Adds up current sizes, so a file that is still being written counts for what it holds so far.
  // That lets the pause test see growth before any file is complete. A missing root gives 0.
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// Each test gets its own key table, store, daemon and peer. The usual order is: fill the store and
// the profile's files, launch(), send a request, read the frames to the end, then look at the disk
// and the logs. Keys and fault settings have to be in place before launch(), since the daemon
// receives them when it is spawned.
class RestoreControllerDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown() still runs, which is why that one
    // checks `daemon` for null.
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    home = keys.makeHome("alice");
    // The test process is root, so the home has to be given to the profile's uid. The daemon
    // accepts a restore location only where the profile itself may write.
    ASSERT_EQ(::chown(home.c_str(), kProfileUid, kProfileUid), 0);
    // The profile's uid has to pass through these folders to reach its home and the drives, so
    // they are opened for searching whatever rights they were made with.
    for (const std::string& p : {keys.path(""), keys.homeRoot(), keys.mediaRoot()}) ::chmod(p.c_str(), 0755);
    // `isQarn` selects the Qarn engines. The rsync tests overwrite this file with one that lacks
    // the key and carries an encrypted password instead.
    writeUserFile("LoginDetailsFilePath", Value::dictionary({{"isQarn", true},
                                                             {"Username", "svc"},
                                                             {"Password", "pw"},
                                                             {"serverName", "127.0.0.1"}}));
    // Where engine-sim looks for what "svc" backed up: the path in a restore set follows
    // "<store>/svc/home". The set entry "/Mac/home/alice/notes.txt" is therefore the file `data` +
    // "/notes.txt".
    data = store + "/svc/home/Mac/home/alice";
    // A plain account (without its user information an account counts as deduplicating).
    setDedup(false);
  }
  void setDedup(bool on) {
    // The file belongs to the service user, not to the profile, so its path takes only "svc". It
    // may be rewritten while the daemon runs: the test of drives without an index switches it
    // between restores.
    const std::string info = platform::text::format(keys.value("UserInfoPath"), {"svc"});
    fs::create_directories(fs::path(info).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(info, Value::dictionary({{"dedup", on ? "on" : "off"}})));
  }
  void TearDown() override {
    // `daemon` is null when the test was skipped or never launched. SIGKILL needs no cooperation
    // from a daemon that hangs, and the bounded wait keeps teardown from hanging with it.
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(5000ms);
    }
  }

  // Fills the key's path pattern with alice's home and "svc". The name stays "svc" even when the
  // content names someone else, as the test of another account's drive backup does on purpose.
  std::string userFilePath(const std::string& key) const {
    return platform::text::format(keys.value(key), {home, "svc"});
  }
  void writeUserFile(const std::string& key, const Value& v) {
    // Replaces a file that is already there, which tests use to change the login details SetUp()
    // wrote. A failed ASSERT leaves only this helper: the test goes on with the failure recorded.
    const std::string path = userFilePath(key);
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
  }
  void put(const std::string& path, const std::string& content, std::int64_t mtime, unsigned mode = 0644) {
    ASSERT_TRUE(plomartest::writeWholeFile(path, content));
    ::chmod(path.c_str(), mode);
    // The times are set last, because writing the content would move the modification time to now.
    // Nanoseconds are zero, so the whole seconds that Item compares are the exact time.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // The restore set the desktop application writes before it asks: the selected paths and their
  // records.
  void writeRestoreSet(const std::vector<std::pair<std::string, std::string>>& items, const char* setKey = "RestoresetPath",
                       const char* sizeKey = "RestoreSetSizePath") {
    // Two files describe one restore: a dictionary of the chosen paths and a list with a record
    // for each. {"/Mac/home/alice/Docs", "Folder"} becomes the key "/Mac/home/alice/Docs" with
    // value "1", plus a record with that FileName and FileType. `fileSize` is "1" even for a
    // folder of thousands of files, so the tests do not depend on it.
    Value set = Value::dictionary(), records = Value::array();
    for (const auto& [name, type] : items) {
      set.set(name, "1");
      records.push_back(Value::dictionary({{"FileName", name}, {"FileType", type}, {"fileSize", "1"}}));
    }
    // The default keys are those of an online restore. Local restores read other files, so their
    // tests pass "LocalRestoresetPath" and "LocalRestoreSetSizePath".
    writeUserFile(setKey, set);
    writeUserFile(sizeKey, records);
  }

  bool launch(std::map<std::string, std::string> env = {}) {
    std::string error;
    // emplace leaves an entry the caller already made, so a test could name another store through
    // `env`.
    env.emplace("ENGINE_SIM_STORE", store);
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, env, &error);
    // An EXPECT, because ASSERT can only be used in a function returning void. Callers assert on
    // the result instead.
    EXPECT_TRUE(daemon) << error;
    // True once the daemon runs, its port file led to a connection within 20 seconds and the peer
    // has pinged as user "svc" of profile "alice". The order matters: requests sent on this
    // connection are asked in alice's name.
    return daemon && app.connectWhenListening(keys.value("TCPPortFile"), 20s) && app.ping("svc", "alice", false);
  }

  Value request(const std::string& jobType, const std::string& state, Value extra = Value::dictionary()) {
    // Every request names the same user and profile. Entries of `extra` are set afterwards, so
    // they add to these fields or replace them. Pause, Resume and Stop carry no job number: user,
    // profile and job type find the running restore.
    Value r = Value::dictionary({{"JobType", jobType}, {"State", state}, {"UserName", "svc"}, {"Profile", "alice"}});
    for (const auto& [k, v] : extra.asDictionary()) r.set(k, v);
    return r;
  }

  // The "Progress" frames of one restore up to its end state (or none, when no end came).
  std::vector<Value> framesToEnd() {
    // The time limit applies to each frame, not to the whole restore, so a long restore that keeps
    // reporting does not run into it. When an end came it is the last element, and tests read the
    // outcome from back().
    std::vector<Value> out;
    std::optional<Value> f;
    while ((f = app.readFrameOfType("Progress", kWait))) {
      out.push_back(*f);
      const std::string s = (*f)["State"].asString();
      // These four states match the controller's four ends: success, failure, cancel and over
      // quota. A state missing here would make the loop wait for a further frame until the limit.
      if (s == "Success" || s == "FailWithError" || s == "Cancel" || s == "FailWithOverQuota") break;
    }
    return out;
  }
  // Gives "none" without frames, which also protects back(). If the wait ran out before an end,
  // this is the last state heard, so the failure message shows how far the restore came.
  static std::string endState(const std::vector<Value>& frames) {
    return frames.empty() ? std::string("none") : frames.back()["State"].asString();
  }

  // Joins the interactive and the daemon trace, counting a missing file as empty. Tests print it
  // when they fail, and a few search it for a line.
  std::string trace() const {
    return platform::fileio::readFile(keys.value("InteractiveTraceFilePath")).value_or("") +
           platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
  }

  // The job has left the current-jobs file.
  bool jobsEmptied() {
    // Polled, because the end frame can arrive before the job is taken off the list. The entry is
    // keyed by the service user. A missing or unreadable file counts as an empty list.
    const std::string jobs = platform::text::standardizePath(keys.value("CurrentJobs"));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (platform::plist::readFile(jobs).value_or(Value::dictionary()).contains("svc") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    // Reads the file once more, so the answer reflects the list as it is now and not the reason
    // the loop stopped.
    return !platform::plist::readFile(jobs).value_or(Value::dictionary()).contains("svc");
  }

  // The restore's summary file ("" when none was written).
  std::string summaryText() const {
    // Returns the first summary the folder yields, and the order of a folder is unspecified, so
    // this suits tests that run a single restore.
    const std::string folder = platform::text::format(keys.value("SessionLogsNewFolderPath"), {home}) + "/Restore";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.path().extension() == ".summary") return plomartest::readWholeFile(e.path());
    return {};
  }

  // The records of today's view-logs day file.
  std::string viewLogs() const {
    // Joins every file of the folder. After several restores in one test, a status found in this
    // text could come from any of them.
    const std::string folder = platform::text::format(keys.value("SessionLogsNewFolderPath"), {home}) + "/LOGXML";
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out += plomartest::readWholeFile(e.path());
    return out;
  }

  plomartest::TempKeyTable keys;
  plomartest::TempDir dir;
  // Built from `dir`, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::string store = dir / "store";
  std::string home, data;
  std::unique_ptr<platform::Process> daemon;
  FakePeer app;
};

TEST_F(RestoreControllerDaemon, AHostileTreeFromTheStoreArrivesWholeInANewFolderOwnedByTheProfile) {
  // 5,000 files with hostile names, in the store as engine-sim lays out a backed-up tree.
  const std::vector<std::string> shapes = {"plain", "q\"uote", "br]]acket", "trail]", "d$ol:lar", "caf\xc3\xa9",
                                           "\xe6\x97\xa5\xe6\x9c\xac", "bad\xff\xfe", " sp ace ", "a'b"};
  // Expected state by path relative to the target. The restored folder's own name stays
  // ("Tree/..."), while the part of the backed-up path above it does not appear below the target.
  std::map<std::string, Item> expected;
  // A fixed seed gives the same names, sizes and bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    // Every run of ten files shares a folder and has each name shape once, so each shape occurs
    // both as folder and as file. For i = 1234: 1234 / 10 % 10 = 3 gives "trail]", 1234 / 500 = 2,
    // and 1234 % 10 = 4 gives "d$ol:lar", hence "Tree/trail]2/d$ol:lar_1234". That makes 100
    // folders of 50 files.
    const std::string rel = "Tree/" + shapes[(i / 10) % shapes.size()] + std::to_string(i / 500) + "/" +
                            shapes[i % shapes.size()] + "_" + std::to_string(i);
    // Sizes run from 0 to 1999 bytes, so empty files can occur. The bytes take any value, so
    // treating content as text would show up as a difference.
    std::string content(static_cast<std::size_t>(rng() % 2000), '\0');
    for (char& c : content) c = static_cast<char>(rng());
    // Multiples of 7 are executable, other multiples of 5 are private, the rest are ordinary: 35
    // gets 0755, 10 gets 0600, 11 gets 0644. The three modes show that execute, group and other
    // bits survive the change of owner.
    const unsigned mode = i % 7 == 0 ? 0755 : (i % 5 == 0 ? 0600 : 0644);
    // Each file has a time of its own, one second apart, so a time given to the wrong file is
    // noticed.
    put(data + "/" + rel, content, 1600000000 + i, mode);
    // The profile owns what arrives, with read and write for itself and group and other as stored.
    expected[rel] = {content, 1600000000 + i, mode | 0600, kProfileUid};
  }
  // The restore-path file names a folder that does not exist yet.
  const std::string target = home + "/Restores/new";
  // The set names only the folder, so the 5,000 files have to be found by listing it in the store.
  writeRestoreSet({{"/Mac/home/alice/Tree", "Folder"}});
  const std::string userFolder = platform::text::format(keys.value("UserFolder"), {home, "svc"});
  ASSERT_TRUE(plomartest::writeWholeFile(userFolder + "/RestorePath", target));
  ASSERT_TRUE(launch());
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Start", Value::dictionary({{"isDedupTrashRestore", false}}))));
  std::vector<Value> frames = framesToEnd();
  // A fatal check, because the lines below call front() and back() on the frames.
  ASSERT_EQ(endState(frames), "Success") << (frames.empty() ? "" : platform::json::serialize(frames.back())) << trace();
  EXPECT_EQ(frames.front()["State"].asString(), "Start");
  for (const Value& f : frames) {
    EXPECT_EQ(f["operation"].asString(), "IntRestore");
    // The fallback is true, so a frame that lacks the key fails as well as one with the wrong
    // value. The flag sent with the request has to come back in each frame.
    EXPECT_FALSE(f["data"]["isDedupTrashRestore"].asBool(true)) << platform::json::serialize(f);
  }
  EXPECT_EQ(frames.back()["data"]["succesFileCount"].asString(), "5000");
  const std::map<std::string, Item> got = itemsBelow(target);
  // With equal counts and each expected path found below, there can be no extra file in the
  // target, such as a leftover of the restore's own work.
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [rel, item] : expected) {
    auto it = got.find(rel);
    // Has to be fatal: the next check reads through `it`, which must not be the end of the map.
    ASSERT_NE(it, got.end()) << rel;
    ASSERT_EQ(it->second, item) << rel;
  }
  // The folders it made are the profile's too.
  struct stat st {};
  // itemsBelow() skips folders, so their owner is checked here. The daemon is root and made both,
  // the named target and the folder inside it, and has to hand over each of them.
  ASSERT_EQ(::lstat((target + "/Tree").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kProfileUid);
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kProfileUid);
  EXPECT_TRUE(jobsEmptied());
  // The session log names the location and the set; its summary the counts.
  std::string session, summary;
  const std::string sessions = platform::text::format(keys.value("SessionLogsNewFolderPath"), {home}) + "/Restore";
  // Anything that is not a summary is taken as the session log, which fits because this test ran
  // one restore.
  for (const auto& e : fs::directory_iterator(sessions))
    (e.path().extension() == ".summary" ? summary : session) = plomartest::readWholeFile(e.path());
  EXPECT_NE(session.find("Restore location: '" + target + "'"), std::string::npos) << session.substr(0, 2000);
  EXPECT_NE(session.find("\nRestore set content:\n/Mac/home/alice/Tree\n"), std::string::npos) << session.substr(0, 2000);
  EXPECT_NE(session.find("Restored successfully"), std::string::npos);
  EXPECT_NE(summary.find("Files restored now: 5000"), std::string::npos) << summary;
  // The day record names the restore and its counts.
  const std::string logs = viewLogs();
  EXPECT_NE(logs.find("<optype>3</optype>"), std::string::npos) << logs;
  EXPECT_NE(logs.find("<status>Success</status>"), std::string::npos) << logs;
  EXPECT_NE(logs.find("<files>5000</files>"), std::string::npos) << logs;
}

TEST_F(RestoreControllerDaemon, ARestoreOverExistingFilesKeepsEqualOnesAndReplacesTheRest) {
  // One file equals its copy in the home in content and time, the other differs in both, so a
  // single restore meets the case to keep and the case to replace.
  put(data + "/Docs/same.txt", "same\n", 1600000000);
  put(data + "/Docs/changed.txt", "new content\n", 1600000100);
  const std::string target = home + "/Docs";
  ASSERT_EQ(::mkdir(target.c_str(), 0750), 0);
  ASSERT_EQ(::chown(target.c_str(), kProfileUid, kProfileUid), 0);
  // The local mode 0640 differs from the stored 0644 on purpose: if the file is still 0640
  // afterwards, it was left alone and not fetched again.
  put(target + "/same.txt", "same\n", 1600000000, 0640);
  put(target + "/changed.txt", "old\n", 1500000000, 0640);
  ::chown((target + "/same.txt").c_str(), kProfileUid, kProfileUid);
  ::chown((target + "/changed.txt").c_str(), kProfileUid, kProfileUid);
  // No restore set and no restore-path file is written here: location, chosen paths and records
  // all travel in the request's "dragDrop" part.
  ASSERT_TRUE(launch());
  // The location comes with the request.
  ASSERT_TRUE(app.sendMessage(
      "BackupRestore",
      request("IntRestore", "Start",
              Value::dictionary({{"dragDrop", Value::dictionary({{"restoreLocation", home},
                                                                 {"restoreFiles", Value::dictionary({{"/Mac/home/alice/Docs", "1"}})},
                                                                 {"restoreFilesSize", Value::array({Value::dictionary(
                                                                      {{"FileName", "/Mac/home/alice/Docs"},
                                                                       {"FileType", "Folder"},
                                                                       {"fileSize", "1"}})})}})}}))));
  std::vector<Value> frames = framesToEnd();
  ASSERT_EQ(endState(frames), "Success") << trace();
  EXPECT_EQ(frames.back()["data"]["incSuccessFileCount"].asString(), "1") << platform::json::serialize(frames.back());
  const std::map<std::string, Item> got = itemsBelow(target);
  // Compares the whole Item. The copy in the store has mode 0644, so a rewritten file would fail
  // here even though its content and time agree.
  EXPECT_EQ(got.at("same.txt"), (Item{"same\n", 1600000000, 0640, kProfileUid}));
  EXPECT_EQ(got.at("changed.txt").content, "new content\n");
  EXPECT_EQ(got.at("changed.txt").mtime, 1600000100);
  // The folder that was there keeps its own rights.
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  // Only items made since the restore began are handed over. This folder is older, so neither the
  // stored folder's rights nor the owner-rights rule may change its 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, kProfileUid);
}

TEST_F(RestoreControllerDaemon, ALocationOutsideWhatTheProfileMayWriteIsRefusedAndNothingIsWritten) {
  put(data + "/notes.txt", "notes\n", 1600000000);
  // The set is a valid one and its file exists in the store, so the location is the only thing
  // left to refuse.
  writeRestoreSet({{"/Mac/home/alice/notes.txt", "File"}});
  const std::string bob = keys.makeHome("bob");
  // Bob's home belongs to uid 1. The daemon could write there as root, so a refusal shows that it
  // goes by the profile's rights and not by its own.
  ASSERT_EQ(::chown(bob.c_str(), 1, 1), 0);
  // By its text this path lies inside alice's home, but it leads to /etc. A check that compared
  // only the path's beginning would accept it.
  ASSERT_EQ(::symlink("/etc", (home + "/to-etc").c_str()), 0);
  ASSERT_EQ(::symlink(bob.c_str(), (home + "/to-bob").c_str()), 0);
  // The process id makes the name unlike any other entry of /etc, so finding it afterwards means
  // this test's restore made it.
  const std::string etcProbe = "/etc/plomar-restore-probe-" + std::to_string(::getpid());
  ASSERT_TRUE(launch());
  // The list mixes folders that exist with ones the restore would have to create, named directly
  // and through a link. A location that does not exist needs its nearest existing parent judged,
  // with links resolved.
  for (const std::string& location : {std::string("/etc"), etcProbe, bob, bob + "/inside", home + "/to-etc",
                                      home + "/to-etc/x", home + "/to-bob/x"}) {
    ASSERT_TRUE(app.sendMessage("BackupRestore",
                                request("IntRestore", "Start",
                                        Value::dictionary({{"dragDrop", Value::dictionary({{"restoreLocation", location}})}}))));
    std::vector<Value> frames = framesToEnd();
    ASSERT_EQ(endState(frames), "FailWithError") << location << trace();
    // The message has to speak of the location, so a restore that failed for some other reason
    // does not pass as a refusal.
    EXPECT_NE(frames.back()["data"]["ErrorString"].asString().find("restore location"), std::string::npos)
        << platform::json::serialize(frames.back());
    // The same daemon serves every location in turn, so the job has to be gone before the next
    // Start for "svc" is sent.
    EXPECT_TRUE(jobsEmptied()) << location;
    // /etc is the machine's, and other programs change it meanwhile: look only for what this
    // restore could make there (its staging folder, the file, the folders of its path, the target).
    std::set<std::string> made;
    for (const auto& e : fs::directory_iterator("/etc")) {
      const std::string name = e.path().filename().string();
      if (platform::text::startsWith(name, ".restore-staging-") || name == "notes.txt" || name == "x" ||
          name == "Mac" || name == "home" || name == "alice" || e.path().string() == etcProbe)
        made.insert(e.path().string());
    }
    EXPECT_TRUE(made.empty()) << location << ": "
                              << platform::text::join(std::vector<std::string>(made.begin(), made.end()), ", ");
    // Each name answers to a location in the list: "inside" to bob's folder given directly, "x" to
    // the path through the link, and "notes.txt" to a restore straight into his home.
    EXPECT_FALSE(fs::exists(bob + "/inside")) << location;
    EXPECT_FALSE(fs::exists(bob + "/notes.txt")) << location;
    EXPECT_FALSE(fs::exists(bob + "/x")) << location;
  }
}

TEST_F(RestoreControllerDaemon, AnUnreadableRestoreSetFailsWithAMessageAndALocalJobLeavesTheJobList) {
  ASSERT_TRUE(launch());
  const std::string set = userFilePath("RestoresetPath"), sizes = userFilePath("RestoreSetSizePath");
  const std::string localSet = userFilePath("LocalRestoresetPath");
  fs::create_directories(fs::path(set).parent_path());
  // The order of the cases matters. The two "missing" ones need files that do not exist yet, and
  // the later ones leave theirs behind.
  struct Case {
    const char* what;
    const char* type;
    std::function<void()> prepare;
  } cases[] = {
      {"missing", "IntRestore", [] {}},
      {"missing, local", "LocalIntRestore", [] {}},
      {"not a property list", "IntRestore",
       [&] {
         ASSERT_TRUE(plomartest::writeWholeFile(set, "\x01\x02 not a list"));
         // The records are a valid, empty list, so the unreadable set is the only fault in this
         // case.
         ASSERT_TRUE(platform::plist::writeFile(sizes, Value::array()));
       }},
      // Root never reads through a link the profile put in the file's place.
      {"a link to a system file", "LocalIntRestore",
       [&] {
         fs::create_directories(fs::path(localSet).parent_path());
         // /etc/passwd is readable for the daemon, so following the link would open it without
         // complaint. The restore has to end on the link itself.
         ASSERT_EQ(::symlink("/etc/passwd", localSet.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    c.prepare();
    const bool local = std::string(c.type) == "LocalIntRestore";
    ASSERT_TRUE(app.sendMessage("BackupRestore", request(c.type, "Start", Value::dictionary({{"isLocalRestore", local}}))));
    std::vector<Value> frames = framesToEnd();
    ASSERT_EQ(endState(frames), "FailWithError") << c.what << trace();
    // The two names differ in word order: a local restore is requested as "LocalIntRestore" but
    // reports itself as "IntLocalRestore".
    EXPECT_EQ(frames.back()["operation"].asString(), local ? "IntLocalRestore" : "IntRestore") << c.what;
    EXPECT_NE(frames.back()["data"]["ErrorString"].asString().find("restore set"), std::string::npos)
        << c.what << platform::json::serialize(frames.back());
    // The job leaves under the type it was registered with.
    EXPECT_TRUE(jobsEmptied()) << c.what;
  }
  // Login details that cannot be read end the restore before anything runs, saying so.
  fs::remove(userFilePath("LoginDetailsFilePath"));
  // Puts a readable set in place of the broken one, so the removed login details are the only
  // reason left to fail.
  writeRestoreSet({{"/Mac/home/alice/notes.txt", "File"}});
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Start")));
  std::vector<Value> frames = framesToEnd();
  ASSERT_EQ(endState(frames), "FailWithError") << trace();
  // The whole text is compared. The name in it can only come from the request, as the file that
  // would give it is gone.
  EXPECT_EQ(frames.back()["data"]["ErrorString"].asString(), "The login details of svc could not be read")
      << platform::json::serialize(frames.back());
  EXPECT_TRUE(jobsEmptied());
  // Without a restore-path file the default location was made for the profile and remembered.
  const std::string remembered =
      plomartest::readWholeFile(platform::text::format(keys.value("UserFolder"), {home, "svc"}) + "/RestorePath");
  // Every online restore above failed, yet the location is on record: it is settled before the set
  // and before the login details stop the restore. The file holds the bare path with no line end,
  // since the comparison is exact.
  EXPECT_EQ(remembered, platform::text::format(keys.value("DefaultRestoreLocation"), {home}));
  struct stat st {};
  ASSERT_EQ(::lstat(remembered.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kProfileUid);
}

TEST_F(RestoreControllerDaemon, StopPauseAndResumeReachTheRunningEngines) {
  // 40 files of 64 KiB, together 2.5 MiB, named part100 to part139. With the engines' rate held
  // down by the setting below, the restore is still running when Pause, Resume and Stop arrive.
  for (int i = 0; i < 40; ++i) put(data + "/Big/part" + std::to_string(100 + i), std::string(64 * 1024, 'a' + i % 26), 1600001000 + i);
  writeRestoreSet({{"/Mac/home/alice/Big", "Folder"}});
  const std::string steeringLog = dir / "steering.log", argsLog = dir / "args.log";
  ASSERT_TRUE(launch({{"ENGINE_SIM_FULL_RATE", "131072"}, {"ENGINE_SIM_STEERING_LOG", steeringLog}, {"ENGINE_SIM_ARGS_LOG", argsLog}}));
  // Counts the lines that contain `needle`. A log that has not been written yet counts as 0, so
  // polling may begin before any engine has started.
  auto linesOf = [](const std::string& path, const std::string& needle) {
    std::size_t n = 0;
    for (const std::string& l : platform::text::split(platform::fileio::readFile(path).value_or(""), "\n"))
      n += l.find(needle) != std::string::npos;
    return n;
  };
  auto waitFor = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return done();
  };
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Start")));
  // "--files-from=" appears when an engine starts to transfer, as opposed to listing a folder.
  // Pausing before that point would not test a running transfer.
  ASSERT_TRUE(waitFor([&] { return linesOf(argsLog, "--files-from=") > 0; })) << trace();
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Pause")));
  // At least one "paused" line is wanted for each transfer started. Both logs are read again at
  // each look, so an engine that starts late raises the number to reach.
  ASSERT_TRUE(waitFor([&] { return linesOf(steeringLog, "paused") >= linesOf(argsLog, "--files-from="); }))
      << platform::fileio::readFile(steeringLog).value_or("") << trace();
  const std::string target = platform::text::format(keys.value("DefaultRestoreLocation"), {home});
  // Taken only after the engines have reported the pause. Measured earlier, bytes written before
  // the pause took hold would look like the effect of Resume.
  const std::uint64_t atPause = bytesBelow(target);
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Resume")));
  ASSERT_TRUE(waitFor([&] { return bytesBelow(target) > atPause; })) << trace();
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Stop")));
  std::vector<Value> frames = framesToEnd();
  // A stop by the user ends as "Cancel", not as a failure, even though files are still missing.
  ASSERT_EQ(endState(frames), "Cancel") << trace();
  EXPECT_TRUE(jobsEmptied());
  const std::string summary = [&] {
    const std::string folder = platform::text::format(keys.value("SessionLogsNewFolderPath"), {home}) + "/Restore";
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".summary") return plomartest::readWholeFile(e.path());
    return std::string();
  }();
  EXPECT_NE(summary.find("Restore operation cancelled by the user"), std::string::npos) << summary;
}

TEST_F(RestoreControllerDaemon, AnEngineFaultGivesTheFailureFrameAndAFailedDayRecord) {
  for (int i = 0; i < 6; ++i) put(data + "/F/f" + std::to_string(i), "x", 1600000000 + i);
  writeRestoreSet({{"/Mac/home/alice/F", "Folder"}});
  // The server turns the account away while the restore runs.
  ASSERT_TRUE(plomartest::writeWholeFile(store + "/svc/account-error", "@ERROR: account has been blocked\n"));
  ASSERT_TRUE(launch());
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Start")));
  std::vector<Value> frames = framesToEnd();
  ASSERT_EQ(endState(frames), "FailWithError") << trace();
  // The server's line "@ERROR: account has been blocked" reaches the user without its prefix and
  // line end and with a capital first letter.
  EXPECT_EQ(frames.back()["data"]["ErrorString"].asString(), "Account has been blocked");
  EXPECT_TRUE(jobsEmptied());
  const std::string logs = viewLogs();
  EXPECT_NE(logs.find("<status>Failure</status>"), std::string::npos) << logs;
  EXPECT_NE(logs.find("<optype>3</optype>"), std::string::npos) << logs;
}

// An engine that passes files over, or dies mid-run without a word, never makes a restore a success.
TEST_F(RestoreControllerDaemon, FilesAnEngineLostWithoutAWordFailTheRestore) {
  // Every tenth file is a "lost_" one: 0, 10, up to 290, which makes 30 lost and 270 kept.
  for (int i = 0; i < 300; ++i)
    put(data + "/Lost/" + (i % 10 == 0 ? "lost_" : "kept_") + std::to_string(i), "content " + std::to_string(i),
        1600000000 + i);
  writeRestoreSet({{"/Mac/home/alice/Lost", "Folder"}});
  // The engine passes over names containing "lost_" and reports nothing, so only a comparison of
  // the restored count with the listed count can reveal the loss.
  ASSERT_TRUE(launch({{"ENGINE_SIM_SILENT_ITEM", "lost_"}}));
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Start")));
  std::vector<Value> frames = framesToEnd();
  ASSERT_EQ(endState(frames), "FailWithError") << trace();
  // 300 listed less 30 passed over leaves 270. The message gives both numbers, so the user can see
  // how much is missing.
  EXPECT_EQ(frames.back()["data"]["ErrorString"].asString(), "Only 270 of 300 files were restored")
      << platform::json::serialize(frames.back());
  EXPECT_TRUE(jobsEmptied());
  EXPECT_NE(viewLogs().find("<status>Failure</status>"), std::string::npos) << viewLogs();
}

TEST_F(RestoreControllerDaemon, AFolderListingThatDiesMidWayWithoutAWordFailsTheRestore) {
  // With 300 files and a listing that stops after 40, a restore that trusted the short list would
  // bring back 40 files and call itself complete.
  for (int i = 0; i < 300; ++i) put(data + "/Listed/f_" + std::to_string(i), "content " + std::to_string(i), 1600000000 + i);
  writeRestoreSet({{"/Mac/home/alice/Listed", "Folder"}});
  // The folder's listing dies after 40 names, with nothing in its error file.
  ASSERT_TRUE(launch({{"ENGINE_SIM_FAIL_FIRST", "1"},
                      {"ENGINE_SIM_FAIL_FIRST_AFTER", "40"},
                      {"ENGINE_SIM_FAIL_KEY", "listing-silent"},
                      {"ENGINE_SIM_FAULT_ONLY", "--search"},
                      {"ENGINE_SIM_SILENT_FAULT", "1"}}));
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Start")));
  std::vector<Value> frames = framesToEnd();
  ASSERT_EQ(endState(frames), "FailWithError") << trace();
  // The message has to blame the listing. A count would mislead here, because the true total was
  // never learned.
  EXPECT_NE(frames.back()["data"]["ErrorString"].asString().find("Failed to list every file to restore"), std::string::npos)
      << platform::json::serialize(frames.back());
  EXPECT_TRUE(jobsEmptied());
}

TEST_F(RestoreControllerDaemon, AnEngineThatDiesMidRunWithoutAWordIsRetriedAndTheRestoreEndsWhole) {
  for (int i = 0; i < 300; ++i) put(data + "/Whole/f_" + std::to_string(i), "content " + std::to_string(i), 1600000000 + i);
  writeRestoreSet({{"/Mac/home/alice/Whole", "Folder"}});
  const std::string target = platform::text::format(keys.value("DefaultRestoreLocation"), {home});
  // The first transfer run dies after 40 files with nothing in its error file; the retry gets
  // through.
  ASSERT_TRUE(launch({{"ENGINE_SIM_FAIL_FIRST", "1"},
                      {"ENGINE_SIM_FAIL_FIRST_AFTER", "40"},
                      {"ENGINE_SIM_FAIL_KEY", "restore-silent"},
                      {"ENGINE_SIM_FAULT_ONLY", "--files-from"},
                      {"ENGINE_SIM_SILENT_FAULT", "1"}}));
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Start")));
  std::vector<Value> frames = framesToEnd();
  // One silent death is not the end: the restore retries, and as the second run gets through it
  // may report success.
  ASSERT_EQ(endState(frames), "Success") << trace();
  // Both engines start at once: either may be the one that took the failing first run.
  const std::string t = trace();
  EXPECT_TRUE(t.find("Engine one ended with status 1 and no error text") != std::string::npos ||
              t.find("Engine two ended with status 1 and no error text") != std::string::npos)
      << t;
  EXPECT_EQ(itemsBelow(target).size(), 300u);
  // The 40 files of the run that died and those brought by the other runs add up to 300, with none
  // counted twice.
  EXPECT_EQ(frames.back()["data"]["succesFileCount"].asString(), "300") << platform::json::serialize(frames.back());
  // The rerun finds the files the first run restored in place: none of them was already present.
  const std::string summary = summaryText();
  EXPECT_NE(summary.find("Files already present in the restore location: 0"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Files restored now: 300"), std::string::npos) << summary;
}

// A local restore reads only a drive backup the profile may read itself, of the service user the
// request was checked for: another account's drive backup is never handed over.
TEST_F(RestoreControllerDaemon, ALocalRestoreOfAnotherAccountsDriveBackupIsRefusedAndNothingArrives) {
  const std::string drive = keys.mediaRoot() + "/Backup1";
  fs::create_directories(drive);
  // The daemon accepts only a mounted drive, so a plain folder would not do. A small memory file
  // system makes this a real mount point.
  ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=16m,mode=0755"), 0);
  // Unmounts however the test body is left, also through a failed ASSERT. The daemon is still
  // running at that moment, and MNT_DETACH takes the mount away even if it holds files open. The
  // mount has to go before the temporary folders are removed.
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{drive};
  const std::string appName = keys.value("ApplicationName");
  // Drive backups of two service users, each another account's (uid 1), private to it.
  for (const char* service : {"svc", "svcb"}) {
    // Layout of a drive backup: "<drive>/<ApplicationName>Local/<service user>/<computer>/...".
    // Both service users have one, so reading the wrong user's folder would find a file and not
    // just fail.
    const std::string folder = drive + "/" + appName + "Local/" + service;
    put(folder + "/pc1/Docs/secret.txt", std::string("secret of ") + service + "\n", 1600000000);
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
      ASSERT_EQ(::lchown(it->path().c_str(), 1, 1), 0);
    // The iteration above yields what is below the folder, not the folder itself, so it needs its
    // own change of owner. Mode 0700 then closes it to the profile's uid.
    ASSERT_EQ(::chown(folder.c_str(), 1, 1), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }
  // The profile's own login details name the other service user.
  writeUserFile("LoginDetailsFilePath", Value::dictionary({{"isQarn", true},
                                                           {"Username", "svcb"},
                                                           {"Password", "pw"},
                                                           {"serverName", "127.0.0.1"}}));
  // Paths of a local set begin with the computer's name and leave out the service user, who has to
  // come from somewhere else. The request says "svc" and the login details say "svcb".
  writeRestoreSet({{"/pc1/Docs/secret.txt", "File"}}, "LocalRestoresetPath", "LocalRestoreSetSizePath");
  const std::string target = platform::text::format(keys.value("DefaultRestoreLocation"), {home});
  // Points the daemon at the test's media folder, where the drive is mounted.
  ASSERT_TRUE(launch({{"PLOMAR_MEDIA_ROOTS", keys.mediaRoot()}}));
  struct Case {
    const char* name;
    std::string destDrive;
    std::string refusal;
  };
  // Three steps of the check: a folder that is no mount, a real folder inside a mounted drive that
  // is no mount itself, and the drive itself. The last refusal has to name svc, the user of the
  // request, and not the svcb of the login details.
  const std::vector<Case> cases = {
      {"a folder that is no drive", "/etc", "The backup drive '/etc' is not a mounted drive"},
      {"a folder inside the drive", drive + "/" + appName + "Local", "is not a mounted drive"},
      {"the drive, with another account's backup of the service user", drive,
       "The backup of svc on the drive '" + drive + "' cannot be read by this account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app.sendMessage("BackupRestore", request("LocalIntRestore", "Start",
                                                         Value::dictionary({{"isLocalRestore", true},
                                                                            {"destDrive", c.destDrive},
                                                                            {"mpcName", "pc1"}}))));
    std::vector<Value> frames = framesToEnd();
    ASSERT_EQ(endState(frames), "FailWithError") << trace();
    EXPECT_NE(frames.back()["data"]["ErrorString"].asString().find(c.refusal), std::string::npos)
        << platform::json::serialize(frames.back());
    EXPECT_TRUE(jobsEmptied());
    // Holds too when the target was never created, as a missing folder gives an empty map.
    EXPECT_TRUE(itemsBelow(target).empty());
  }
}

// A drive the profile may read whose backup of the service user holds no index: the restore
// ends promptly as a failure saying the index is missing, for a plain and a deduplicating account,
// whether the user's folder on the drive is there or not.
TEST_F(RestoreControllerDaemon, ALocalRestoreFromADriveWithoutAnIndexEndsSayingSo) {
  const std::string drive = keys.mediaRoot() + "/Backup1";
  fs::create_directories(drive);
  ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, "size=16m,mode=0755"), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{drive};
  const std::string folder = drive + "/" + keys.value("ApplicationName") + "Local/svc";
  // A folder has to be listed and a single file need not be, so the missing index may be noticed
  // at different points. The third set mixes both kinds.
  const std::vector<std::vector<std::pair<std::string, std::string>>> sets = {
      {{"/pc1/Docs", "Folder"}}, {{"/pc1/Docs/notes.txt", "File"}}, {{"/pc1/Docs", "Folder"}, {"/pc1/Docs/notes.txt", "File"}}};
  const std::string target = platform::text::format(keys.value("DefaultRestoreLocation"), {home});
  ASSERT_TRUE(launch({{"PLOMAR_MEDIA_ROOTS", keys.mediaRoot()}}));
  struct Case {
    const char* name;
    bool dedup;
    bool folder;
  };
  // Four accounts and folder states times three sets make twelve restores through one daemon, so
  // each has to leave nothing behind that disturbs the next.
  for (const Case& c : {Case{"plain account, its folder there", false, true}, Case{"plain account, no folder", false, false},
                        Case{"dedup account, its folder there", true, true}, Case{"dedup account, no folder", true, false}}) {
    for (const auto& set : sets) {
    SCOPED_TRACE(c.name + std::string(" ") + set.front().first + " " + std::to_string(set.size()));
    writeRestoreSet(set, "LocalRestoresetPath", "LocalRestoreSetSizePath");
    setDedup(c.dedup);
    // Clears the folder of the round before. Otherwise the "no folder" cases would find the one an
    // earlier case made.
    fs::remove_all(drive + "/" + keys.value("ApplicationName") + "Local");
    if (c.folder) {
      // The user's backup folder, the profile's own, with a file but no index.
      put(folder + "/pc1/Docs/notes.txt", "notes\n", 1600000000);
      for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        ASSERT_EQ(::lchown(it->path().c_str(), kProfileUid, kProfileUid), 0);
      // Folder and content belong to the profile, so the rights check passes and the missing index
      // is the only obstacle left.
      ASSERT_EQ(::chown(folder.c_str(), kProfileUid, kProfileUid), 0);
    }
    ASSERT_TRUE(app.sendMessage("BackupRestore", request("LocalIntRestore", "Start",
                                                         Value::dictionary({{"isLocalRestore", true},
                                                                            {"destDrive", drive},
                                                                            {"mpcName", "pc1"},
                                                                            {"device_id", "DEVabcdefghTAIL"}}))));
    std::vector<Value> frames;
    std::optional<Value> f;
    // A bounded wait: an end that never comes fails here.
    while ((f = app.readFrameOfType("Progress", 30s))) {
      frames.push_back(*f);
      const std::string s = (*f)["State"].asString();
      if (s == "Success" || s == "FailWithError" || s == "Cancel" || s == "FailWithOverQuota") break;
    }
    ASSERT_EQ(endState(frames), "FailWithError") << trace();
    const std::string error = frames.back()["data"]["ErrorString"].asString();
    EXPECT_NE(error.find("Unable to read the backup index of the selected disk"), std::string::npos)
        << platform::json::serialize(frames.back());
    // Without this check, a missing folder or index taken for missing rights could go unnoticed:
    // the user would be told to look at the wrong problem.
    EXPECT_EQ(error.find("cannot be read by this account"), std::string::npos) << error;
    EXPECT_TRUE(jobsEmptied());
    EXPECT_TRUE(itemsBelow(target).empty());
    }
  }
}

// A deduplicating account's restore reads its device's data with the device's id.
TEST_F(RestoreControllerDaemon, ADedupAccountsRestoreBringsBackItsDevicesFiles) {
  setDedup(true);
  // A deduplicating account's data lies under "device-<id>" instead of directly under the user.
  // Nothing is put in the plain place, so a restore that left out the device id would find no
  // files.
  const std::string deviceData = store + "/svc/device-DEVabcdefghTAIL/home/Mac/home/alice";
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 30; ++i) {
    const std::string rel = "Dedup/f_" + std::to_string(i);
    put(deviceData + "/" + rel, "dedup content " + std::to_string(i), 1600000000 + i);
    expected[rel] = "dedup content " + std::to_string(i);
  }
  writeRestoreSet({{"/Mac/home/alice/Dedup", "Folder"}});
  const std::string target = platform::text::format(keys.value("DefaultRestoreLocation"), {home});
  const std::string argsLog = dir / "args.log";
  ASSERT_TRUE(launch({{"ENGINE_SIM_ARGS_LOG", argsLog}}));
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Start",
                                                       Value::dictionary({{"device_id", "DEVabcdefghTAIL"},
                                                                          {"nick_name", "Mac"}}))));
  std::vector<Value> frames = framesToEnd();
  ASSERT_EQ(endState(frames), "Success") << (frames.empty() ? "" : platform::json::serialize(frames.back())) << trace()
                                         << platform::fileio::readFile(argsLog).value_or("");
  EXPECT_EQ(frames.back()["data"]["succesFileCount"].asString(), "30");
  std::map<std::string, std::string> got;
  for (const auto& [rel, item] : itemsBelow(target)) got[rel] = item.content;
  EXPECT_EQ(got.size(), expected.size()) << platform::fileio::readFile(argsLog).value_or("");
  // Shows that the id from the request reached an engine's command line.
  EXPECT_NE(platform::fileio::readFile(argsLog).value_or("").find("--device-id=DEVabcdefghTAIL"), std::string::npos);
  EXPECT_TRUE(jobsEmptied());
}

TEST_F(RestoreControllerDaemon, APeerOfAnotherAccountCannotStartARestoreOfThisProfile) {
  // The peer has to present itself under the account name of uid 1, so a machine without such an
  // account cannot run this test.
  const std::string other = PeerCredentials::accountName(1);
  if (other.empty()) GTEST_SKIP() << "needs an account for uid 1";
  put(data + "/notes.txt", "notes\n", 1600000000);
  writeRestoreSet({{"/Mac/home/alice/notes.txt", "File"}});
  ASSERT_TRUE(launch());
  std::optional<std::uint16_t> port = FakePeer::readPortFile(keys.value("TCPPortFile"));
  ASSERT_TRUE(port);
  plomartest::ProgramCopy tool(FAKE_PEER_TOOL);
  ASSERT_FALSE(tool.path().empty()) << tool.error();
  platform::ProcessOptions o;
  o.executable = tool.path();
  // The tool pings under its own account name and then sends a Start whose data names profile
  // "alice". The sleep holds the connection open, so the daemon can still find out who sits at the
  // other end.
  o.arguments = {std::to_string(*port), "ping-app", "svc", other, "send",
                 platform::json::serialize(Value::dictionary({{"type", "BackupRestore"}, {"data", request("IntRestore", "Start")}})),
                 "sleep", "2000"};
  // The uid is what gives the peer away: the request itself is the same one alice's own
  // application would send.
  o.uid = 1;
  platform::RunResult r = platform::runProcess(o, std::chrono::milliseconds(kWait));
  ASSERT_TRUE(r.started) << r.error;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The peer is named by its uid while it is connected.
  while (trace().find("Refused BackupRestore from ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(trace().find("Refused BackupRestore from "), std::string::npos) << trace();
  // The default location is where the file would have landed, as neither the request nor a
  // restore-path file names another.
  EXPECT_FALSE(fs::exists(platform::text::format(keys.value("DefaultRestoreLocation"), {home}) + "/notes.txt"));
  // `app` is connected as alice and would hear the frames of a restore for her profile. The wait
  // is short because silence is the expected result and it is always waited out in full.
  EXPECT_FALSE(app.readFrameOfType("Progress", 500ms));
}

// An rsync-protocol account: the store is a real rsync daemon behind a real TLS server, reached
// through the tunnel the manager starts.
TEST_F(RestoreControllerDaemon, AnRsyncAccountsHostileTreeComesBackByteForByteThroughTheVerifiedTunnel) {
  plomartest::RsyncDaemon rsyncd{"svc", "pw-rsync"};
  plomartest::TestCertificateAuthority ca;
  const plomartest::IssuedCertificate cert = ca.issueServer({"localhost"}, {"127.0.0.1"});
  plomartest::StunnelServer server(cert.chainPEM, cert.privateKeyPEM, rsyncd.port());
  const std::string caPath = keys.path("ca.pem");
  ASSERT_TRUE(platform::fileio::atomicWrite(caPath, ca.rootPEM(), 0644));
  const std::string deployment = keys.value("DeploymentSettingsFile");
  fs::create_directories(fs::path(deployment).parent_path());
  // Names the test's own authority as the one to check the storage server against. No system list
  // knows it, so without this setting the certificate could not be verified.
  ASSERT_TRUE(platform::plist::writeFile(deployment, Value::dictionary({{"StorageServerCAFile", caPath}})));
  keys.set("STunnelServerPort", std::to_string(server.port()));
  // The daemon's own tunnel listens on a port of this test's, not the machine-wide one.
  keys.set("STunnelAcceptPort", std::to_string(plomartest::TinyProxy::freeLoopbackPort()));
  // Without `isQarn` the account is an rsync-protocol one. Its password is stored encrypted and
  // under another key than the plain one of the Qarn accounts.
  writeUserFile("LoginDetailsFilePath",
                Value::dictionary({{"Username", "svc"},
                                   {"NuberoPassword", *NSStringHalvernExtension::encryptedString("pw-rsync")},
                                   {"serverName", "127.0.0.1"}}));

  // The module holds the tree at its backed-up paths.
  const std::vector<std::string> shapes = {"plain", "q\"uote", "single'q", "br]]acket", "trail]", "d$ol:lar",
                                           "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "raw\xff\xfe", " sp ace ", "[lead"};
  std::map<std::string, std::pair<std::string, std::int64_t>> expected;  // server path -> content, mtime
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    // Folder and file shapes change at different paces, so they combine in many ways. For i = 100:
    // 100 / 7 % 11 = 3 gives "br]]acket" and 100 % 11 = 1 gives q"uote, hence
    // /Users/alice/Tree/br]]acket/q"uote_100.
    const std::string serverPath = "/Users/alice/Tree/" + shapes[(i / 7) % shapes.size()] + "/" +
                                   shapes[i % shapes.size()] + "_" + std::to_string(i);
    std::string content(static_cast<std::size_t>(rng() % 3000), '\0');
    for (char& c : content) c = static_cast<char>(rng());
    put(rsyncd.moduleFolder() + serverPath, content, 1600000000 + i);
    expected[serverPath] = {content, 1600000000 + i};
  }
  // The set names the folder: its files are found by listing it through the tunnel.
  writeRestoreSet({{"/Users/alice/Tree", "Folder"}});
  const std::string target = home + "/Restores/rsync";
  const std::string userFolder = platform::text::format(keys.value("UserFolder"), {home, "svc"});
  ASSERT_TRUE(plomartest::writeWholeFile(userFolder + "/RestorePath", target));
  ASSERT_TRUE(launch());
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Start", Value::dictionary({{"isDedupTrashRestore", false}}))));
  const std::vector<Value> frames = framesToEnd();
  // The logs are gathered before the first check, so a failed restore prints them with its
  // message.
  std::string session;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(platform::text::format(keys.value("SessionLogsNewFolderPath"), {home}) + "/Restore", ec))
    session += plomartest::readWholeFile(e.path());
  ASSERT_EQ(endState(frames), "Success") << (frames.empty() ? "" : platform::json::serialize(frames.back())) << session;
  // Shows that the files came through the TLS server and not straight from the rsync port.
  EXPECT_GE(server.forwardedConnections(), 1u);
  const std::map<std::string, Item> got = itemsBelow(target);
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [serverPath, item] : expected) {
    // This kind of restore keeps the whole server path below the target, so only the leading slash
    // is dropped: "/Users/alice/Tree/..." is looked up as "Users/alice/Tree/...". The Qarn
    // restores above keep just the chosen folder's name.
    auto it = got.find(serverPath.substr(1));
    ASSERT_NE(it, got.end()) << serverPath << trace();
    EXPECT_EQ(it->second.content, item.first) << serverPath;
    EXPECT_EQ(it->second.mtime, item.second) << serverPath;
    EXPECT_EQ(it->second.uid, kProfileUid) << serverPath;
  }
  EXPECT_TRUE(jobsEmptied());
}

// An rsync-protocol restore whose engine passes files over without a word ends as a failure that
// names the count, never as a success.
TEST_F(RestoreControllerDaemon, AnRsyncAccountsRestoreThatLostFilesFailsNamingTheCount) {
  plomartest::RsyncDaemon rsyncd{"svc", "pw-rsync"};
  // The user turned the tunnel off: the plain port leads to the daemon.
  keys.set("NonSSLPort", std::to_string(rsyncd.port()));
  const std::string prefs = platform::text::standardizePath(keys.value("DeamonPreferencePath"));
  fs::create_directories(fs::path(prefs).parent_path());
  // With the tunnel off there is no TLS server to set up in this test, and the plain port set
  // above is the one that is used.
  ASSERT_TRUE(platform::plist::writeFile(prefs, Value::dictionary({{"SKeyL", false}})));
  writeUserFile("LoginDetailsFilePath",
                Value::dictionary({{"Username", "svc"},
                                   {"NuberoPassword", *NSStringHalvernExtension::encryptedString("pw-rsync")},
                                   {"serverName", "127.0.0.1"}}));
  // Ten files in each folder make 20 listed. The pattern "lost_" matches the file names but not
  // the folder "Lost", so that folder is still listed and its files count as expected.
  for (int i = 0; i < 10; ++i) {
    put(rsyncd.moduleFolder() + "/Users/alice/Kept/kept_" + std::to_string(i), "kept " + std::to_string(i), 1600000000 + i);
    put(rsyncd.moduleFolder() + "/Users/alice/Lost/lost_" + std::to_string(i), "lost " + std::to_string(i), 1600000000 + i);
  }
  writeRestoreSet({{"/Users/alice/Kept", "Folder"}, {"/Users/alice/Lost", "Folder"}});
  const std::string target = home + "/Restores/rsync";
  const std::string userFolder = platform::text::format(keys.value("UserFolder"), {home, "svc"});
  ASSERT_TRUE(plomartest::writeWholeFile(userFolder + "/RestorePath", target));
  ASSERT_TRUE(launch({{"ENGINE_SIM_SILENT_ITEM", "lost_"}}));
  ASSERT_TRUE(app.sendMessage("BackupRestore", request("IntRestore", "Start", Value::dictionary({{"isDedupTrashRestore", false}}))));
  const std::vector<Value> frames = framesToEnd();
  ASSERT_EQ(endState(frames), "FailWithError") << (frames.empty() ? "" : platform::json::serialize(frames.back())) << trace();
  EXPECT_EQ(frames.back()["data"]["ErrorString"].asString(), "Only 10 of 20 files were restored")
      << platform::json::serialize(frames.back());
  // A failed restore does not take back what it brought: the ten kept files stay in the target.
  EXPECT_EQ(itemsBelow(target).size(), 10u);
  EXPECT_TRUE(jobsEmptied());
  EXPECT_NE(viewLogs().find("<status>Failure</status>"), std::string::npos) << viewLogs();
}

}  // namespace
