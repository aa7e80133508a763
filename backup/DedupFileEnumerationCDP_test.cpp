/*
 * Feeds file-change reports to a DedupFileEnumeration and checks what comes out in its tables, the
 * parked-change table, the engine's argument log and the calls made on its delegate. A fixture
 * switches continuous protection on for the service user; a typical test then finishes a walk of a
 * backup set, alters real files, queues reports with updateCDP and calls CDP to process the batch.
 * The delegate stands between test and code: its settable answers, such as a running backup,
 * decide whether a batch is applied or parked, and its counters show what was asked for. Checksum
 * passes run on another thread, so waitForCDPPasses comes before their results are read.
 */
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/backup/EnumerationTestSupport.h"
#include "schedule/SchedulesArchive.h"

namespace enumtest {
namespace {

// The real flows, with the daemon's answers played by the test.
class CdpDelegate : public RecordingDelegate {
 public:
  // Empty means no online backup is running. Set it under the mutex once passes may be asking for
  // it.
  std::optional<int> runningBackup;
  bool dedupServer = true;
  int cdpBackups = 0;
  std::vector<Value> timerRequests;
  std::set<std::string> mountedVolumes, networkDrives;
  // Called just before the real checksum step, while the walk still counts as running.
  std::function<void(DedupFileEnumeration&)> duringWalk;
  // The qualified call picks the DedupFileEnumerationDelegate version, going past
  // RecordingDelegate, so the real checksum flow runs and the hook only adds to it.
  void startCheckSumCalculationForDedupUser(DedupFileEnumeration& e, const std::vector<std::string>& paths) override {
    if (duringWalk) duringWalk(e);
    DedupFileEnumerationDelegate::startCheckSumCalculationForDedupUser(e, paths);
  }
  void handleFileNamesWithNewline(DedupFileEnumeration& e, const std::vector<std::string>& names) override {
    DedupFileEnumerationDelegate::handleFileNamesWithNewline(e, names);
  }
  // Counting the queries lets a test see that a pass has reached its check for a running backup.
  // Both arguments are ignored: one answer serves any profile.
  std::optional<int> runningOnlineBackupDetailedType(const std::string&, const std::string&) override {
    std::lock_guard lock(mutex);
    ++backupQueries;
    return runningBackup;
  }
  int backupQueries = 0;
  void initiateCDPBackup(const std::string&, const std::string&, bool) override {
    std::lock_guard lock(mutex);
    ++cdpBackups;
  }
  void initiateBackupTimer(const Value& request) override {
    std::lock_guard lock(mutex);
    timerRequests.push_back(request);
  }
  // Pushes of the size details without details: the dashboard is to read the sizes again.
  int sizeRefreshes = 0;
  // The base call is made before the lock is taken; a std::mutex held across it would deadlock if
  // the base locked it too. Only an online push that updates the database and carries null details
  // counts as a refresh.
  void updateBackupSetSizeDetails(bool online, const std::string& u, const std::string& p, const Value& d,
                                  bool updateDB) override {
    RecordingDelegate::updateBackupSetSizeDetails(online, u, p, d, updateDB);
    std::lock_guard lock(mutex);
    if (online && updateDB && d.isNull()) ++sizeRefreshes;
  }
  bool isDedupServerForUserName(const std::string&) override { return dedupServer; }
  bool isVolume(const std::string& path) override { return mountedVolumes.count(path) > 0; }
  // Looks for a listed drive at the very start of the path, so items below it count as well: with
  // media/Net listed, media/Net/Share gives true.
  bool isNetworkDrive(const std::string& path) override {
    for (const auto& d : networkDrives)
      if (path.rfind(d, 0) == 0) return true;
    return false;
  }
};

// Builds a change report in the shape updateCDP takes. The modification time is the same fixed
// moment in every report, not the file's own, and newPath is present only when given. Tests that
// start a checksum pass directly take just the "data" part.
Value report(const std::string& type, const std::string& path, const std::string& newPath = {}, bool folder = false,
             long long size = 3) {
  Value data = Value::dictionary({{"filePath", path},
                                  {"LMD", DedupFileEnumeration::convertDateFormatToGMT(1600000000)},
                                  {"fileSize", size},
                                  {"isFolder", folder}});
  if (!newPath.empty()) data.set("newPath", newPath);
  return Value::dictionary({{"Type", type}, {"data", data}, {"backUpType", "Online"}});
}

class CdpTest : public EnumerationTest {
 public:
  void SetUp() override {
    EnumerationTest::SetUp();
    // Both pointers hold the same object: the base fixture works with delegate_, while the tests
    // reach the extra counters and answers through cdp_.
    cdp_ = std::make_shared<CdpDelegate>();
    delegate_ = cdp_;
    log_ = keys_->path("engine-args.log");
    ::setenv("ENGINE_SIM_ARGS_LOG", log_.c_str(), 1);
    // Continuous protection is on for the service user: its rows are marked for a CDP backup.
    const std::string state = text::format(keys_->value("CDPFilePath"), {kUser});
    // The state path is filled in per user, so its folder is made first; without it the plist
    // could not be written and protection would not be on.
    platform::fileio::createDirectories(text::deletingLastPathComponent(state), 0700);
    platform::plist::writeFile(state, Value::dictionary({{"Enabled", "1"}, {"Username", kUser}, {"Frequency", 1}}));
    root_ = home_ + "/Docs";
  }
  // Environment variables belong to the whole process and would leak into the next test. The media
  // roots are set by one test only; unsetting a name that is not set does no harm.
  void TearDown() override {
    ::unsetenv("ENGINE_SIM_ARGS_LOG");
    ::unsetenv("PLOMAR_MEDIA_ROOTS");
    EnumerationTest::TearDown();
  }
  // A finished walk of root_ (account kind `kind`).
  DedupFileEnumeration& walked(int kind) {
    open(kind);
    backupSet({root_}, true);
    DedupFileEnumeration& e = enumeration(kind);
    e.startEnumeration();
    waitForCompletion(e);
    EXPECT_EQ(e.checksumCreationStatus(), ChecksumCreationStatus::kFinished);
    // The walk may ask for a backup timer itself, so those requests are dropped and a test counts
    // only what its own changes cause. cdpBackups and the engine log are not reset here; tests
    // that need a clean log compare lengths or delete the file.
    std::lock_guard lock(cdp_->mutex);
    cdp_->timerRequests.clear();
    return e;
  }
  // Completion runs on the checksum worker after the walk returns; its last line is traced.
  void waitForCompletion(DedupFileEnumeration& e) {
    // Polls for at most 6000 x 5 ms, about 30 seconds, and then goes on without failing; a walk
    // that never completes shows up in the caller's checks.
    for (int i = 0; i < 6000 && !traced("ENUMERATION_TIME> ENUMERATION COMPLETED"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Completion can start passes for changes parked during the walk, so they are waited for after
    // the trace line.
    e.waitForCDPPasses();
  }
  // Rows come back in insertion order as path, update type and new name. The stored paths carry
  // single quotes around them, which is why the tests compare with quoted text.
  std::vector<std::vector<std::string>> parked() {
    return rows(db_->cdpDbPath(), "SELECT FILE_PATH, UPDATE_TYPE, UPDATED_NAME FROM cdp_temp ORDER BY rowid");
  }
  // Gives the name of the list file of each engine run, in log order. With no log file the stream
  // yields no lines and the result is empty.
  std::vector<std::string> engineLists() {
    std::vector<std::string> lists;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) {
      // Exceptions are off: a line that does not parse becomes a discarded value, which is not an
      // object and is skipped.
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (!j.is_object()) continue;
      // The option prefix is 13 characters long, so "--files-from=/tmp/input_0.txt" is cut to the
      // path and then to "input_0.txt".
      for (const auto& a : j["argv"])
        if (a.is_string() && a.get<std::string>().rfind("--files-from=", 0) == 0)
          lists.push_back(text::lastPathComponent(a.get<std::string>().substr(13)));
    }
    return lists;
  }
  std::shared_ptr<CdpDelegate> cdp_;
  std::string log_, root_;
};

TEST_F(CdpTest, RenamesAreClassifiedByNameAndParentAndParkedWhileABackupRuns) {
  touch(root_ + "/keep.txt");
  DedupFileEnumeration& e = walked(1);
  cdp_->runningBackup = 0;  // an online backup of the profile
  ASSERT_TRUE(e.shouldDeferCDPChanges());
  const std::string a = root_ + "/a", b = root_ + "/b";
  e.updateCDP(report("Rename", a + "/x", b + "/x"));
  e.updateCDP(report("Rename", a + "/w", a + "/y"));
  e.updateCDP(report("Rename", a + "/p", b + "/q"));
  e.updateCDP(report("Creation", a + "/new.txt"));
  // Parking happens inside this call, so the table can be read straight after it without waiting
  // for passes.
  e.CDP();
  auto p = parked();
  ASSERT_EQ(p.size(), 4u);
  std::map<std::string, std::pair<std::string, std::string>> byPath;
  for (const auto& r : p) byPath[r[0]] = {r[1], r[2]};
  // A changed parent folder gives type 2, whether the name stays (a/x to b/x) or changes too (a/p
  // to b/q). Type 1 is a new name in the same folder (a/w to a/y), and 0 is a creation.
  EXPECT_EQ(byPath["'" + a + "/x'"], std::make_pair(std::string("2"), "'" + b + "/x'"));
  EXPECT_EQ(byPath["'" + a + "/w'"], std::make_pair(std::string("1"), "'" + a + "/y'"));
  EXPECT_EQ(byPath["'" + a + "/p'"], std::make_pair(std::string("2"), "'" + b + "/q'"));
  EXPECT_EQ(byPath["'" + a + "/new.txt'"].first, "0");
  EXPECT_EQ(e.pendingCDPChangeCount(), 0u);
  EXPECT_TRUE(cdp_->timerRequests.empty()) << "a parking tick asks for nothing";
}

TEST_F(CdpTest, ChangesDuringAWalkAreParkedAndAppliedWhenItCompletes) {
  touch(root_ + "/old.txt");
  touch(root_ + "/gone.txt");
  touch(root_ + "/moved.txt");
  open(1);
  backupSet({root_}, true);
  DedupFileEnumeration& e = enumeration(1);
  // While the walk hands over its list, the files change.
  cdp_->duringWalk = [&](DedupFileEnumeration& walking) {
    cdp_->duringWalk = nullptr;
    touch(root_ + "/created.txt", 5);
    ::unlink((root_ + "/gone.txt").c_str());
    std::filesystem::rename(root_ + "/moved.txt", root_ + "/renamed.txt");
    walking.updateCDP(report("Creation", root_ + "/created.txt", {}, false, 5));
    walking.updateCDP(report("Delete", root_ + "/gone.txt"));
    walking.updateCDP(report("Rename", root_ + "/moved.txt", root_ + "/renamed.txt"));
    // No backup is reported as running here, so it is the unfinished walk alone that makes the
    // changes wait.
    ASSERT_TRUE(walking.shouldDeferCDPChanges());
    // This tick only parks the three changes; they are applied when the walk completes.
    walking.CDP();
  };
  e.startEnumeration();
  waitForCompletion(e);
  EXPECT_TRUE(parked().empty()) << "applied and dropped after the walk";
  EXPECT_EQ(column(root_ + "/created.txt", "HASH_VALUE"), "NA");
  EXPECT_EQ(column(root_ + "/created.txt", "CDP_CONSIDERED"), "1");
  // An empty column value means that the path has no row.
  EXPECT_EQ(column(root_ + "/gone.txt", "HASH_VALUE"), "");
  // old.txt, created.txt and renamed.txt are left; gone.txt was deleted and moved.txt lives on
  // under its new name.
  EXPECT_EQ(fileCount(), 3);
  EXPECT_EQ(column(root_ + "/renamed.txt", "CDP_CONSIDERED"), "1");
  EXPECT_GE(cdp_->cdpBackups, 1);
}

TEST_F(CdpTest, ARenameAndACreationInOneBatchAreMergedChecksummedAndAskForOneBackup) {
  touch(root_ + "/before.txt");
  DedupFileEnumeration& e = walked(1);
  // Both values are kept from before the rename: the hash has to travel to the new path unchanged,
  // while the seek id has to be read anew.
  const std::string hash = column(root_ + "/before.txt", "HASH_VALUE");
  const std::string seek = column(root_ + "/before.txt", "FULLPATHSEEK_ID");
  std::filesystem::rename(root_ + "/before.txt", root_ + "/after.txt");
  touch(root_ + "/fresh.txt", 4);
  // A file moved into a folder where it has no row yet is checksummed under its new name.
  touch(root_ + "/sub/elsewhere.txt", 6);
  e.updateCDP(report("Rename", root_ + "/before.txt", root_ + "/after.txt"));
  e.updateCDP(report("Creation", root_ + "/fresh.txt", {}, false, 4));
  // outside.txt was never in the set, so there is no row whose hash could be carried over; the
  // target has to be treated like a new file.
  e.updateCDP(report("Rename", home_ + "/outside.txt", root_ + "/sub/elsewhere.txt"));
  // Reported but never created on disk; it must leave no row behind.
  e.updateCDP(report("Creation", root_ + "/.DS_Store"));
  ASSERT_FALSE(e.shouldDeferCDPChanges());
  e.CDP();
  e.waitForCDPPasses();
  EXPECT_EQ(column(root_ + "/before.txt", "HASH_VALUE"), "");
  EXPECT_EQ(column(root_ + "/after.txt", "HASH_VALUE"), hash);
  const std::string newSeek = column(root_ + "/after.txt", "FULLPATHSEEK_ID");
  EXPECT_TRUE(!newSeek.empty() && newSeek != seek) << "the seek-id pass read the new path";
  EXPECT_EQ(column(root_ + "/fresh.txt", "HASH_VALUE"), "NA");
  EXPECT_EQ(column(root_ + "/sub/elsewhere.txt", "HASH_VALUE"), "NA");
  EXPECT_EQ(column(root_ + "/.DS_Store", "HASH_VALUE"), "");
  // The whole batch leads to one backup and one timer request, not one for each report.
  EXPECT_EQ(cdp_->cdpBackups, 1);
  std::lock_guard lock(cdp_->mutex);
  ASSERT_EQ(cdp_->timerRequests.size(), 1u);
  EXPECT_TRUE(cdp_->timerRequests[0]["isCDP"].toBool());
}

// A full walk checksums the whole set: the continuous-protection passes still queued when it starts
// never run; the one already running goes on.
TEST_F(CdpTest, AFullWalkStartDropsTheChecksumPassesStillQueuedButNotTheRunningOne) {
  touch(root_ + "/walked.txt");
  DedupFileEnumeration& e = walked(1);
  touch(root_ + "/running.txt", 4);
  touch(root_ + "/queued.txt", 5);
  // Takes the lock itself, so it must not be called while the caller holds the delegate's mutex.
  auto queries = [&] {
    std::lock_guard lock(cdp_->mutex);
    return cdp_->backupQueries;
  };
  {
    // An online backup holds the passes at their start.
    std::lock_guard lock(cdp_->mutex);
    cdp_->runningBackup = 0;
  }
  const int before = queries();
  // The passes are started directly, because CDP would park the changes while a backup is reported
  // as running.
  e.startCheckSumForCDPChangesPostBackUpComplete(CdpChangeRecord::Creation,
                                                 {report("Creation", root_ + "/running.txt", {}, false, 4)["data"]});
  // Waits up to about six seconds for the query count to move. Only then is the first pass surely
  // under way, so that the next one is queued behind it.
  for (int i = 0; i < 6000 && queries() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(queries(), before) << "the first pass is running";
  e.startCheckSumForCDPChangesPostBackUpComplete(CdpChangeRecord::Creation,
                                                 {report("Creation", root_ + "/queued.txt", {}, false, 5)["data"]});
  // The walk of a set without the two files.
  std::filesystem::rename(root_ + "/queued.txt", home_ + "/queued.txt");
  // With both files outside the set, the walk cannot give them rows, so a hash found later can
  // only come from a pass.
  std::filesystem::rename(root_ + "/running.txt", home_ + "/running.txt");
  e.startEnumeration();
  // The files return before the backup is reported as over, so the held pass finds running.txt
  // when it goes on.
  std::filesystem::rename(home_ + "/queued.txt", root_ + "/queued.txt");
  std::filesystem::rename(home_ + "/running.txt", root_ + "/running.txt");
  {
    std::lock_guard lock(cdp_->mutex);
    cdp_->runningBackup.reset();
  }
  e.waitForCDPPasses();
  EXPECT_NE(column(root_ + "/running.txt", "HASH_VALUE"), "");
  // The file is back on disk, so a missing row shows that its pass was dropped, not that it failed
  // to find the file.
  EXPECT_EQ(column(root_ + "/queued.txt", "HASH_VALUE"), "");
}

TEST_F(CdpTest, AChangedFileTheAccountMayNotReadNeverReachesTheChecksumRunOrTheSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "ownership changes need root";
  touch(root_ + "/seed.txt");
  touch(root_ + "/mine.txt");
  DedupFileEnumeration& e = walked(1);
  // mine.txt must have a row now, or its absence at the end would prove nothing.
  ASSERT_FALSE(column(root_ + "/mine.txt", "HASH_VALUE").empty());
  // The profile's home is a plain account's; root leaves files of its own in it.
  for (const std::string& p : {keys_->path(""), keys_->homeRoot()}) ::chmod(p.c_str(), 0755);
  ::chown(home_.c_str(), 65534, 65534);
  ::chown(root_.c_str(), 65534, 65534);
  // lchown changes a link itself and not its target. The sweep comes before the root-only files
  // are made, so those stay with root.
  for (const auto& f : std::filesystem::recursive_directory_iterator(root_)) ::lchown(f.path().c_str(), 65534, 65534);
  touch(root_ + "/own.txt", 4);
  ::chown((root_ + "/own.txt").c_str(), 65534, 65534);
  for (const char* rootOnly : {"/root-only.txt", "/root-changed.txt"}) {
    // Made by root and then cut to mode 0600, so the account with id 65534 cannot read them,
    // although the test process can.
    touch(root_ + rootOnly, 5);
    ::chmod((root_ + rootOnly).c_str(), 0600);
  }
  // The account's own file, moved onto root's name: from the account's side it is gone.
  ::rename((root_ + "/mine.txt").c_str(), (root_ + "/root-renamed.txt").c_str());
  ::chown((root_ + "/root-renamed.txt").c_str(), 0, 0);
  ::chmod((root_ + "/root-renamed.txt").c_str(), 0600);
  // The log still holds the walk's own runs, so the test compares its length before and after the
  // tick.
  const std::size_t listsBefore = engineLists().size();
  e.updateCDP(report("Creation", root_ + "/own.txt", {}, false, 4));
  e.updateCDP(report("Creation", root_ + "/root-only.txt", {}, false, 5));
  e.updateCDP(report("Content_Modified", root_ + "/root-changed.txt", {}, false, 5));
  e.updateCDP(report("Rename", root_ + "/mine.txt", root_ + "/root-renamed.txt"));
  e.CDP();
  e.waitForCDPPasses();
  EXPECT_EQ(column(root_ + "/own.txt", "HASH_VALUE"), "NA");
  // Three names must never gain a row, and mine.txt must lose the one it had, since its file has
  // moved away.
  for (const char* kept : {"/root-only.txt", "/root-changed.txt", "/root-renamed.txt", "/mine.txt"})
    EXPECT_EQ(column(root_ + kept, "HASH_VALUE"), "") << kept;
  // The tick's checksum run was for the account's own file.
  EXPECT_GT(engineLists().size(), listsBefore);
}

TEST_F(CdpTest, NineThousandCreatedFilesRunInPiecesOf3999_3999_1002UnderOneListNumber) {
  touch(root_ + "/seed.txt");
  DedupFileEnumeration& e = walked(1);
  ::unlink(log_.c_str());
  platform::Array changes;
  // Integer division spreads the files over nine folders of 1000: f0 to f999 go to d0, and f8999
  // goes to d8.
  for (int i = 0; i < 9000; ++i) {
    const std::string p = root_ + "/burst/d" + std::to_string(i / 1000) + "/f" + std::to_string(i);
    touch(p, 1);
    changes.push_back(Value::dictionary({{"type", 0}, {"data", report("Creation", p)["data"]}}));
  }
  // No wait follows, so the call itself has to finish all pieces before it returns.
  EXPECT_TRUE(e.startCheckSumForCDPChanges(
      Value::dictionary({{DedupChecksumRequest::kDataKey, Value(changes)}, {DedupChecksumRequest::kIsFromTemp, false}})));
  // Two full pieces of 3999 leave 9000 - 7998 = 1002 for the last.
  EXPECT_EQ(e.takeCDPPieceSizes(), (std::vector<std::size_t>{3999, 3999, 1002}));
  // Three engine runs use the same list name: the number belongs to the request and does not move
  // on with each piece.
  EXPECT_EQ(engineLists(), (std::vector<std::string>{"input_0.txt", "input_0.txt", "input_0.txt"}));
  // The 9000 created files and seed.txt from the walk.
  EXPECT_EQ(fileCount(), 9001);
}

TEST_F(CdpTest, AChangeOfABackupSetItemItselfAsksTheDashboardToReadTheSizesAgain) {
  const std::string note = home_ + "/Notes.txt", old = home_ + "/Old";
  touch(root_ + "/inside.txt");
  touch(note);
  touch(old + "/x.txt");
  touch(root_ + "/sub/y.txt");
  open(2);
  backupSet({root_, note, old}, true);
  DedupFileEnumeration& e = enumeration(2);
  e.startEnumeration();
  waitForCompletion(e);
  // The cases run in order on one enumeration, so what one leaves behind is the start of the next.
  // Only reports are sent; the files on disk stay as they are. A refresh is expected when an item
  // itself is created or deleted or an item folder is renamed, but not for paths below an item.
  // During a backup a creation asks for none, while a deletion still does.
  struct Case {
    const char* name;
    Value report;
    bool duringBackup;
    int refreshes;
  } cases[] = {
      {"an item created", report("Creation", note), false, 1},
      {"a file created below an item", report("Creation", root_ + "/new.txt"), false, 0},
      {"an item deleted", report("Delete", note), false, 1},
      {"a file deleted below an item", report("Delete", root_ + "/inside.txt"), false, 0},
      {"an item folder renamed", report("Rename", old, home_ + "/New", true), false, 1},
      {"a folder renamed below an item", report("Rename", root_ + "/sub", root_ + "/sub2", true), false, 0},
      {"an item file renamed", report("Rename", note, home_ + "/Renamed.txt"), false, 0},
      {"an item created while a backup runs", report("Creation", note), true, 0},
      {"an item deleted while a backup runs", report("Delete", note), true, 1},
  };
  for (const Case& c : cases) {
    {
      // The inner scope releases the mutex before CDP runs; the delegate's callbacks lock it too
      // and would otherwise block.
      std::lock_guard lock(cdp_->mutex);
      cdp_->sizeRefreshes = 0;
      cdp_->runningBackup = c.duringBackup ? std::optional<int>(0) : std::nullopt;
    }
    e.updateCDP(c.report);
    e.CDP();
    e.waitForCDPPasses();
    std::lock_guard lock(cdp_->mutex);
    EXPECT_EQ(cdp_->sizeRefreshes, c.refreshes) << c.name;
  }
}

// A moved folder inside a set item is walked again on its own, but it is no item of the set: the
// size files keep to the set's items, and the item keeps what the walk of the set measured, in the
// files and in the details handed to the dashboard.
TEST_F(CdpTest, AReWalkOfAMovedFolderKeepsTheSizeFilesToTheSetsItemsAndTheirSizes) {
  touch(root_ + "/Moved/a.txt", 10);
  touch(root_ + "/Moved/b.txt", 20);
  touch(root_ + "/c.txt", 5);
  DedupFileEnumeration& e = walked(2);
  // Reads the file anew on each call, so the same helper shows the state before and after the
  // move. An unreadable file gives a null value.
  const auto read = [&](const char* key) { return platform::plist::readFile(userFile(key)).value_or(Value()); };
  const auto keysOf = [](const Value& v) {
    std::set<std::string> out;
    for (const auto& [k, x] : v.asDictionary()) out.insert(k);
    return out;
  };
  // 10 + 20 + 5 bytes, measured by the walk of the whole set.
  ASSERT_EQ(read("DedupBackupsetSize")[root_]["fileSize"].toInt(), 35);
  std::filesystem::create_directories(root_ + "/Elsewhere");
  std::filesystem::rename(root_ + "/Moved", root_ + "/Elsewhere/Moved");
  // The first walk has pushed details already; remembering their number lets the wait below
  // recognise a new push.
  std::size_t pushes = 0;
  {
    std::lock_guard lock(cdp_->mutex);
    pushes = cdp_->sizeDetails.size();
  }
  // Built by hand because a folder move carries only the new path, while report() also fills in
  // filePath and file details.
  e.updateCDP(Value::dictionary({{"Type", "FolderMove"},
                                 {"data", Value::dictionary({{"newPath", root_ + "/Elsewhere/Moved"}})},
                                 {"backUpType", "Online"}}));
  e.CDP();
  const auto pushed = [&] {
    std::lock_guard lock(cdp_->mutex);
    return cdp_->sizeDetails.size() > pushes;
  };
  // The walk of the moved folder runs on its own, so its push is polled for, up to about 30
  // seconds, before the passes are waited for.
  for (int i = 0; i < 6000 && !pushed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  e.waitForCDPPasses();
  ASSERT_TRUE(traced("Restarting enumeration for folder move cases"));
  ASSERT_TRUE(pushed());
  const Value sizes = read("DedupBackupsetSize");
  EXPECT_EQ(keysOf(sizes), std::set<std::string>{root_});
  // The second walk sees only a.txt and b.txt, 30 bytes in two files. Still finding 35 and 3 shows
  // that it did not overwrite the item's own figures.
  EXPECT_EQ(sizes[root_]["fileSize"].toInt(), 35);
  EXPECT_EQ(sizes[root_]["fileCount"].toInt(), 3);
  EXPECT_EQ(keysOf(read("BackupsetSizePath")), std::set<std::string>{root_});
  // Held as long as the reference is used: another push could make the vector move its elements.
  std::lock_guard lock(cdp_->mutex);
  const Value& details = cdp_->sizeDetails.back();
  EXPECT_EQ(keysOf(details), std::set<std::string>{root_});
  // The details carry size and count as text, whereas the size file holds numbers.
  EXPECT_EQ(details[root_]["size"].asString(), "35");
  EXPECT_EQ(details[root_]["count"].asString(), "3");
}

// A match has to end at a path separator or at the end of the path. So /ab/c is left alone
// although it begins with /a, /a/x/a changes only its first part, and /q/a/r has the folder in the
// wrong place.
TEST_F(CdpTest, FolderRenamesRewriteOnlyTheLeadingFolder) {
  const std::map<std::string, std::string> m = {{"/a", "/b"}, {"/x/y", "/z"}};
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/a/x/a", "/b/x/a"}, {"/a", "/b"}, {"/ab/c", "/ab/c"}, {"/x/y/a", "/z/a"}, {"/q/a/r", "/q/a/r"}})
    EXPECT_EQ(DedupFileEnumeration::getNewFolderNameWithOldName(in, m), out) << in;
}

TEST_F(CdpTest, AWatchResetDropsChangesAtOrBelowARemovedPathButNotItsSiblings) {
  DedupFileEnumeration& e = walked(2);
  e.updateCDP(report("Creation", "/a/b"));
  e.updateCDP(report("Creation", "/a/b/c.txt"));
  e.updateCDP(report("Creation", "/a/bc"));
  // The old path lies outside /a/b and only the new one is below it; that is enough for the rename
  // to be dropped.
  e.updateCDP(report("Rename", "/a/x", "/a/b/x"));
  e.resetFileFatcher({}, {"/a/b"});
  e.resetFileFatcher({}, {});  // its wait runs after the first reset's removal
  // Of the four queued reports just /a/bc should remain, a sibling that merely shares the leading
  // text.
  EXPECT_EQ(e.pendingCDPChangeCount(), 1u);
}

TEST_F(CdpTest, UnmountedAndMountedVolumesQueueTheirItemsForAWalk) {
  const std::string media = keys_->path("media");
  ::setenv("PLOMAR_MEDIA_ROOTS", media.c_str(), 1);
  const std::string ext = media + "/Ext", net = media + "/Net";
  touch(root_ + "/here.txt");
  open(1);
  backupSet({root_, ext + "/Photos", ext + "/Excluded", net + "/Share"}, true);
  settings(Value::dictionary({{"User specified Exclusion", Value::dictionary({{ext + "/Excluded", true}})}}));
  DedupFileEnumeration& e = enumeration(1);
  e.startEnumeration();
  // Neither volume exists on disk when the walk starts, so both are noted as ejected.
  EXPECT_EQ(e.ejectedVolumesSet(), (std::set<std::string>{ext, net}));
  // From here on both answer as mounted, but Net is also a network drive.
  cdp_->mountedVolumes = {ext, net};
  cdp_->networkDrives = {net};
  e.fetchAndSendForrEnumertionForDisk(ext);
  e.fetchAndSendForrEnumertionForDisk(net);
  // Only Photos is queued: Excluded is ruled out by the settings and Share lies on a network
  // drive. For the same reason Net stays in the ejected set while Ext leaves it.
  EXPECT_EQ(e.folderMoveChanges(), (std::vector<std::string>{ext + "/Photos"}));
  EXPECT_EQ(e.ejectedVolumesSet(), (std::set<std::string>{net}));
  e.volumeUnmounted(ext);
  EXPECT_EQ(e.ejectedVolumesSet().count(ext), 1u);
  e.volumeUnmounted(media + "/Ex");  // no item lies on it
  // media/Ex is the beginning of the text media/Ext, so this also shows that volumes are matched
  // by whole folder names.
  EXPECT_EQ(e.ejectedVolumesSet().count(media + "/Ex"), 0u);
}

TEST_F(CdpTest, ABackupTimerIsAskedForUnlessAnOnlineScheduleIsDueWithinFifteenMinutes) {
  touch(root_ + "/f.txt");
  auto schedule = [&](int minutes) {
    NuberoScheduleItem item;
    item.profileName = kProfile;
    item.nuberoUserName = kUser;
    item.backupType = NuberoScheduleItem::kOnlineBackup;
    // The extra 30 seconds keep a slow run on the right side of the limit: 10 minutes become 630
    // seconds and 20 become 1230, against 900 for a quarter of an hour.
    item.scheduleTime = platform::Date{platform::Date::now().secondsSince1970 + minutes * 60 + 30};
    const std::string path = keys_->value("SchedulerSettingsFile");
    platform::fileio::createDirectories(text::deletingLastPathComponent(path), 0755);
    ASSERT_TRUE(SchedulesArchive(path).write({item}));
  };
  // Written before the walk, so that the schedule is already there when completion decides about a
  // timer.
  schedule(10);
  DedupFileEnumeration& e = walked(1);
  EXPECT_TRUE(e.isScheduleJobForTimeInterval());
  EXPECT_TRUE(cdp_->timerRequests.empty());
  // Takes the place of the ten-minute item, leaving no schedule inside the window.
  schedule(20);
  EXPECT_FALSE(e.isScheduleJobForTimeInterval());
  // Called directly, since the walk is already over. Passing false makes this an ordinary request,
  // as the isCDP check below shows.
  e.startBackupWhenEnumerationCompleted(false);
  std::lock_guard lock(cdp_->mutex);
  ASSERT_EQ(cdp_->timerRequests.size(), 1u);
  EXPECT_EQ(cdp_->timerRequests[0]["profileName"].asString(), kProfile);
  EXPECT_EQ(cdp_->timerRequests[0]["userName"].asString(), kUser);
  EXPECT_FALSE(cdp_->timerRequests[0]["isCDP"].toBool());
}

TEST_F(CdpTest, ATickOfOnlyDeletionsAsksForNoBackupTimer) {
  touch(root_ + "/a.txt");
  touch(root_ + "/b.txt");
  DedupFileEnumeration& e = walked(2);
  ::unlink((root_ + "/a.txt").c_str());
  e.updateCDP(report("Delete", root_ + "/a.txt"));
  e.CDP();
  // Read without waiting for passes: a deletion needs no checksum and is merged within the CDP
  // call.
  EXPECT_EQ(column(root_ + "/a.txt", "NAME"), "") << "merged at once";
  EXPECT_TRUE(cdp_->timerRequests.empty());
  // The counterpart: the same steps with a creation do ask for a timer, so the empty list above is
  // due to the deletion and not to a tick that did nothing.
  touch(root_ + "/c.txt");
  e.updateCDP(report("Creation", root_ + "/c.txt"));
  e.CDP();
  EXPECT_EQ(cdp_->timerRequests.size(), 1u);
}

}  // namespace
}  // namespace enumtest
