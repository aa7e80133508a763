/*
 * Checks two stages of continuous protection: how CDPController::filterEvents turns file notices
 * into records, and how the owner turns records into backup requests. The first group calls the
 * watcher directly with hand-made notices. The CDPOwnerTest group builds an owner over an
 * environment of lambdas, feeds it by real writes or by records passed to updateCDP, and runs
 * ticks by calling checkCDP() itself. Its files must be written before
 * initializeCDPControllerForUser, and tests that rely on real notices wait until reader() is no
 * longer None before they write.
 */
#include "watch/NuberoQarnCDPBackupController.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/text/HVLocalizedString.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"
#include "testing/TraceCapture.h"
#include "testing/watch/MountTestSupport.h"

namespace watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Value;

// A failed open goes unnoticed, so the parent folder must exist first. An existing file is
// truncated, and the default text leaves it one byte long.
void writeFile(const std::string& path, const std::string& text = "x") { std::ofstream(path) << text; }

TEST(CDPController, RecordsFollowTheKindOfChange) {
  plomartest::TempDir tmp("plomar-cdp");
  plomartest::TraceCapture trace;
  const std::string set = tmp / "set";
  fs::create_directories(set);
  CDPController c("svc", "alice");

  writeFile(set + "/saved.txt", "12345");  // written elsewhere, then moved in
  // A move into the set is told as the creation of the destination: filePath is the second path of
  // the notice, and the size is read from the file, so "12345" gives 5.
  Value r = c.filterEvents({tmp / "gone.tmp", set + "/saved.txt", FSWatcher::kMovedIn});
  EXPECT_EQ(r["Type"].asString(), "Creation");
  EXPECT_EQ(r["data"]["filePath"].asString(), set + "/saved.txt");
  EXPECT_EQ(r["data"]["fileSize"].asInt(), 5);
  EXPECT_FALSE(r["data"]["LMD"].asString().empty());

  writeFile(set + "/A.txt");
  r = c.filterEvents({set + "/a.txt", set + "/A.txt", 3});  // a change of letter case only
  EXPECT_EQ(r["Type"].asString(), "Rename");
  EXPECT_EQ(r["data"]["filePath"].asString(), set + "/a.txt");
  EXPECT_EQ(r["data"]["newPath"].asString(), set + "/A.txt");

  fs::create_directories(set + "/newdir");
  // olddir is not on disk, so isFolder cannot come from looking at the old path; it has to follow
  // from newdir.
  r = c.filterEvents({set + "/olddir", set + "/newdir", 3});
  EXPECT_EQ(r["Type"].asString(), "Rename");  // the catalogue renames its rows
  EXPECT_TRUE(r["data"]["isFolder"].asBool());

  writeFile(set + "/back.txt");  // moved out, and there again when the notice is handled
  // A Delete record here would report a file that is still present as gone, so the notice must end
  // without a record and leave just the trace.
  EXPECT_TRUE(c.filterEvents({set + "/back.txt", tmp / "away.txt", FSWatcher::kMovedOut}).isNull());
  EXPECT_EQ(trace.count(platform::TraceKind::Dedup,
                        "Ignore rename delete case if file exist at given path: " + set + "/back.txt\n"),
            1u);
  // The same kind of notice as for back.txt, but nothing lies at the old path now, so it does
  // become a Delete.
  r = c.filterEvents({set + "/left.txt", tmp / "left.txt", FSWatcher::kMovedOut});
  EXPECT_EQ(r["Type"].asString(), "Delete");

  // The link's target is a regular file that exists, so code that followed links would see A.txt
  // here instead of a link to leave out.
  fs::create_symlink(set + "/A.txt", set + "/link");
  EXPECT_TRUE(c.filterEvents({set + "/link", "", 0}).isNull());
  EXPECT_TRUE(c.filterEvents({set + "/A.txt", "", 2}).isNull());
  EXPECT_TRUE(c.filterEvents({set + "/.DS_Store", "", 4}).isNull());

  // The file can no longer be examined, so size and date have fixed values: "0" and an empty
  // string.
  r = c.filterEvents({set + "/deleted.txt", "", 1});
  EXPECT_EQ(r["Type"].asString(), "Delete");
  EXPECT_EQ(r["data"]["fileSize"].asString(), "0");
  EXPECT_EQ(r["data"]["LMD"].asString(), "");
}

// A folder is walked again only where the walk left it out before and takes it in now, or where
// it comes into the set from outside; any other folder rename is a rename of catalogue rows.
TEST(CDPController, AFolderRenameIsAMoveOnlyWhereTheWalkMustSeeItsContentsAgain) {
  plomartest::TempDir tmp("plomar-cdp");
  plomartest::TraceCapture trace;
  const std::string set = tmp / "set", out = tmp / "out";
  CDPController c("svc", "alice");
  // filterEvents needs the set's folders to tell a rename within the set from a move across its
  // edge.
  c.resetFoldersWatch({set});
  // The text is looked for anywhere in the path, so what lies below a left-out folder is left out
  // too: p-excluded/f counts as excluded although f itself has a plain name.
  c.setEnumerationExclusion([](const std::string& p) { return p.find("-excluded") != std::string::npos; });
  struct Case {
    const char* what;
    std::string from, to;
    int type;
    const char* want;  // "" for no record
  };
  // The old and new names decide together. x-excluded to x was left out and is now taken in, so
  // there are no catalogue rows to rename and the folder must be walked: FolderMove. The last two
  // rows carry the same kMovedOut type but end differently: p-excluded/f to q/f comes into the
  // walk's view, while w to w2-excluded leaves it and is a Delete.
  const Case cases[] = {
      {"renamed inside the set", set + "/plain", set + "/plain2", 3, "Rename"},
      {"renamed from a left-out name", set + "/x-excluded", set + "/x", 3, "FolderMove"},
      {"renamed to a left-out name", set + "/y", set + "/y-excluded", 3, "Rename"},
      {"moved in from outside", out + "/in", set + "/in", FSWatcher::kMovedIn, "FolderMove"},
      {"moved in under a left-out name", out + "/z", set + "/z-excluded", FSWatcher::kMovedIn, "Rename"},
      {"moved out of the set", set + "/gone", out + "/gone", FSWatcher::kMovedOut, "Delete"},
      {"left-out parent renamed to a taken one", set + "/p-excluded/f", set + "/q/f", FSWatcher::kMovedOut,
       "FolderMove"},
      {"moved out under another name", set + "/w", set + "/w2-excluded", FSWatcher::kMovedOut, "Delete"},
  };
  for (const Case& k : cases) {
    // Just the destination is made. A source still on disk would make a moved-out notice look like
    // back.txt above, which gives no record.
    fs::create_directories(k.to);
    const Value r = c.filterEvents({k.from, k.to, k.type});
    EXPECT_EQ(r["Type"].asString(), k.want) << k.what;
    EXPECT_EQ(r["data"]["filePath"].asString(), k.from) << k.what;
    // This holds for the Delete rows as well: the record keeps the destination even when the
    // folder has left the set.
    EXPECT_EQ(r["data"]["newPath"].asString(), k.to) << k.what;
  }
  EXPECT_EQ(trace.count(platform::TraceKind::Dedup,
                        "Start enumeration to update renamed folder " + set + "/x isRenamedFolderNotExcluded 1"),
            1u);
}

TEST(CDPController, DroppedEventsHandTheWatchedFoldersOnForAWholeRewalk) {
  plomartest::TempDir tmp("plomar-cdp");
  CDPController c("svc", "alice");
  std::mutex m;
  std::condition_variable cv;
  std::vector<Value> got;
  // The record arrives on the watcher's queue and not on this thread, hence the lock around got
  // and the wait below.
  c.setMainController([&](const Value& r) {
    std::lock_guard lock(m);
    got.push_back(r);
    cv.notify_all();
  });
  c.eventsDropped({tmp.path()});
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !got.empty(); }));
  EXPECT_EQ(got[0]["Type"].asString(), "FolderMove");
  // The moved folder is the watched root itself, so the walk goes over everything below it and no
  // lost notice needs to be known by name.
  EXPECT_EQ(got[0]["data"]["newPath"].asString(), tmp.path());
  EXPECT_EQ(got[0]["backUpType"].asString(), "Online");
}

// With "/" in the set, the watch of the root file system also reports other volumes; there only
// what the set lists besides is the set's.
TEST(CDPController, WithTheWholeDiskInTheSetAnotherVolumeCountsOnlyWhereTheSetListsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  plomartest::TempDir tmp("plomar-cdp");
  struct stat rootSt{}, tmpSt{};
  ASSERT_EQ(::stat("/", &rootSt), 0);
  ASSERT_EQ(::stat(tmp.path().c_str(), &tmpSt), 0);
  // on-the-root.txt must lie on the same volume as "/". With the temporary folder on a file system
  // of its own, the first row of the table would test another volume and not the root.
  if (rootSt.st_dev != tmpSt.st_dev) GTEST_SKIP() << "the temporary folder is not on the root file system";
  const std::string disk = tmp / "disk";
  fs::create_directories(disk);
  watchtest::ScopedMount mounted(disk, "tmpfs");
  if (!mounted.mounted()) GTEST_SKIP() << "cannot mount here";
  // Made after the mount, since anything put into disk earlier would lie hidden beneath the
  // mounted tmpfs.
  for (const char* d : {"/listed", "/other"}) fs::create_directories(disk + d);
  for (const char* f : {"/listed/a.txt", "/other/b.txt", "/single.txt", "/other/c.txt"}) writeFile(disk + f);
  writeFile(tmp / "on-the-root.txt");
  CDPController c("svc", "alice");
  // "/" stands between the two entries on the mounted disk, so the outcome cannot rest on its
  // being first or last. One of those entries is a folder and the other a single file.
  c.createFileAndFolderlist({disk + "/listed", "/", disk + "/single.txt"});

  // gone.txt does not exist, so its volume cannot be read from the path itself, yet the row still
  // expects no record. In the rename rows each end is judged separately: unlisted to listed is a
  // Creation, listed to unlisted a Delete, and unlisted to unlisted nothing.
  const struct {
    FSData notice;
    const char* type;  // "" for no record
  } cases[] = {
      {{tmp / "on-the-root.txt", "", 4}, "Content_Modified"},
      {{disk + "/listed/a.txt", "", 4}, "Content_Modified"},
      {{disk + "/single.txt", "", 4}, "Content_Modified"},
      {{disk + "/other/b.txt", "", 4}, ""},
      {{disk + "/other/gone.txt", "", 1}, ""},
      {{disk + "/other", "", 2}, ""},
      // Renamed from an unlisted folder of the disk into a listed one: moved in; the reverse: out.
      {{disk + "/other/was.txt", disk + "/listed/a.txt", 3}, "Creation"},
      {{disk + "/listed/was.txt", disk + "/other/c.txt", 3}, "Delete"},
      {{disk + "/other/was.txt", disk + "/other/b.txt", 3}, ""},
  };
  for (const auto& k : cases) {
    const Value r = c.filterEvents(k.notice);
    EXPECT_EQ(r.isNull() ? "" : r["Type"].asString(), k.type) << k.notice.path1 << " -> " << k.notice.path2;
  }
  // Without "/" in the set the disk is no different.
  c.createFileAndFolderlist({disk + "/listed", disk + "/other"});
  // The same notice gave no record in the table; now /other is an entry of the set in its own
  // right.
  EXPECT_EQ(c.filterEvents({disk + "/other/b.txt", "", 4})["Type"].asString(), "Content_Modified");
}

// Gives each test a fresh home with the set {docs} and an enabled state file. The environment's
// lambdas reach the fixture through this, so an owner must not outlive it; the tests keep theirs
// as locals of the test body.
class CDPOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HVLocalizedStringResetForTesting();
    home = keys.makeHome("alice");
    docs = home + "/docs";
    fs::create_directories(docs);
    writeSet({docs});
    // Enabled, with frequency 1, which means 30 s; env() delays the timer's start so far that this
    // interval plays no part in a test.
    writeState(1, 1);
  }
  void TearDown() override { HVLocalizedStringResetForTesting(); }
  // When this is called from a test body, a failed ASSERT_TRUE ends just the helper and the test
  // goes on. The same holds for writeRules and writeState.
  void writeSet(const std::vector<std::string>& paths) {
    std::string file = platform::text::format(HVLocalizedString("BackupsetPath"), std::vector<std::string>{home, "svc"});
    fs::create_directories(fs::path(file).parent_path());
    platform::Array a(paths.begin(), paths.end());
    ASSERT_TRUE(platform::plist::writeFile(file, Value(a)));
  }
  // The user's exclusion settings, as the desktop application writes them.
  void writeRules(const Value& entry) {
    std::string file = platform::text::format(HVLocalizedString("ApplicationUserDefault"), std::vector<std::string>{home});
    fs::create_directories(fs::path(file).parent_path());
    // The rules stand under the console user's name, and the dictionary written holds that one
    // entry, so a second call does not carry over the rules of the first.
    ASSERT_TRUE(platform::plist::writeFile(file, Value::dictionary({{"svc", entry}})));
  }
  void writeState(int enabled, int frequency) {
    // This path depends on the user alone, whereas the backup-set file's path is built from the
    // home and the user.
    std::string file = platform::text::format(HVLocalizedString("CDPFilePath"), std::vector<std::string>{"svc"});
    fs::create_directories(fs::path(file).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(
        file, Value::dictionary({{"Enabled", Value(enabled)}, {"Frequency", Value(frequency)}})));
  }
  NuberoQarnCDPBackupController::Environment env() {
    NuberoQarnCDPBackupController::Environment e;
    e.homeForProfile = [this](const std::string&) { return std::optional<std::string>(home); };
    e.onlineBackupRunning = [this](const std::string&, const std::string&) { return backupRunning.load(); };
    e.checkAnyScheduleJobNow = [this] { return scheduleDue.load(); };
    // The request is stored before the answer is given, so refused requests count in requests too.
    e.startCDPBackupOperationWithDetails = [this](const Value& request) {
      std::lock_guard lock(m);
      requests.push_back(request);
      return accept.load();
    };
    e.timerStartDelay = 24h;  // the tests drive the ticks
    // Even without a delay the watch may not be up when initialization returns, which is why tests
    // that write real files poll reader() first.
    e.watcherStartDelay = 0ms;
    return e;
  }
  // The smallest record that makes a path pending: a type and a filePath, without size or date.
  Value creation(const std::string& path) {
    return Value::dictionary({{"Type", Value("Creation")}, {"data", Value::dictionary({{"filePath", Value(path)}})}});
  }
  // Takes the lock itself, so the caller must not hold m. An index past the end throws, which is
  // why callers assert the number of requests first.
  std::vector<std::string> requested(std::size_t i) {
    std::lock_guard lock(m);
    std::vector<std::string> out;
    for (const auto& p : requests.at(i)["qarnCDPBackupSet"].asArray()) out.push_back(p.asString());
    return out;
  }

  plomartest::TempKeyTable keys;
  std::string home, docs;
  // The lambdas read these anew at each call, so a test can change them between ticks without
  // rebuilding the owner.
  std::atomic<bool> backupRunning{false}, scheduleDue{false}, accept{true};
  std::mutex m;
  std::vector<Value> requests;
};

TEST_F(CDPOwnerTest, ThreeChangedFilesInTheSetBecomeOneRequestOfExactlyThoseFiles) {
  NuberoQarnCDPBackupController owner(env());
  owner.initializeCDPControllerForUser("svc", "alice");
  ASSERT_TRUE(owner.isCDPRunning());
  // Waits at least 20 s before giving up. Files written before a reader exists would raise no
  // notice, and the test would then miss some of its three paths.
  for (int i = 0; i < 20000 && owner.reader() == FSMonitor::Reader::None; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_NE(owner.reader(), FSMonitor::Reader::None);
  // docs2 begins with the text of docs, so a plain prefix comparison would wrongly take its file
  // into the set.
  fs::create_directories(home + "/docs2");
  writeFile(home + "/docs2/not-in-set.txt");
  for (auto n : {"a.txt", "b.txt", "c.txt"}) writeFile(docs + "/" + n);
  for (int i = 0; i < 20000 && owner.cdpChanges().size() < 3; ++i) std::this_thread::sleep_for(1ms);
  owner.checkCDP();
  ASSERT_EQ(requests.size(), 1u);
  // Pending paths keep the order in which their notices came, so they are sorted before the
  // comparison. The exact list also shows that a file with several notices is asked for once.
  auto paths = requested(0);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{docs + "/a.txt", docs + "/b.txt", docs + "/c.txt"}));
  Value r = requests[0];
  EXPECT_EQ(r["userName"].asString(), "svc");
  EXPECT_EQ(r["profileName"].asString(), "alice");
  EXPECT_EQ(r["operationStartType"].asInt(), 2);
  EXPECT_EQ(r["serverType"].asInt(), 0);
  EXPECT_EQ(r["operationType"].asInt(), 0);
  EXPECT_EQ(r["operationDetailedType"].asInt(), 0);
}

TEST_F(CDPOwnerTest, ARefusedRequestKeepsItsPathsForTheNextTick) {
  // Written before the watch starts, so the path becomes pending through the record below and not
  // through a notice. It must exist, because missing paths are filtered out of a request.
  writeFile(docs + "/f.txt");
  NuberoQarnCDPBackupController owner(env());
  owner.initializeCDPControllerForUser("svc", "alice");
  owner.updateCDP(creation(docs + "/f.txt"));
  accept = false;
  owner.checkCDP();
  EXPECT_EQ(owner.cdpChanges(), std::vector<std::string>{docs + "/f.txt"});
  accept = true;
  owner.checkCDP();
  // Two requests: the refused one and its repeat.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requested(1), std::vector<std::string>{docs + "/f.txt"});
  EXPECT_TRUE(owner.cdpChanges().empty());
}

TEST_F(CDPOwnerTest, ManyPathsPendingDuringABackupAreParkedAndMergedWhenItEnds) {
  for (int i = 0; i < 1000; ++i) writeFile(docs + "/f" + std::to_string(i));
  NuberoQarnCDPBackupController owner(env());
  owner.initializeCDPControllerForUser("svc", "alice");
  backupRunning = true;
  // 999 paths stay in memory and no file is made; one more, f999, makes 1,000, and the tick then
  // moves them all to the temporary file.
  for (int i = 0; i < 999; ++i) owner.updateCDP(creation(docs + "/f" + std::to_string(i)));
  owner.checkCDP();
  EXPECT_EQ(owner.cdpChanges().size(), 999u);
  EXPECT_FALSE(fs::exists(owner.cdpTempFilePath()));
  owner.updateCDP(creation(docs + "/f999"));
  owner.checkCDP();
  EXPECT_TRUE(owner.cdpChanges().empty());
  owner.updateCDP(creation(docs + "/g0"));
  for (int i = 1; i < 1000; ++i) owner.updateCDP(creation(docs + "/g" + std::to_string(i)));
  owner.checkCDP();  // a second park appends behind a "\n"
  // Were the two parks joined without a "\n" between them, f999 and g0 would run together as one
  // name and the count would be 1,999. The whole list stays far below the default bound of 1 MiB,
  // so no path is replaced by its folder.
  auto parked = platform::text::split(plomartest::readWholeFile(owner.cdpTempFilePath()), "\n");
  EXPECT_EQ(parked.size(), 2000u);
  EXPECT_EQ(parked.front(), docs + "/f0");
  backupRunning = false;
  // With the backup over, one tick reads the parked paths back, removes the file and asks for them
  // in a single request.
  owner.checkCDP();
  EXPECT_FALSE(fs::exists(owner.cdpTempFilePath()));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requested(0).size(), 1000u);  // the g files do not exist
}

TEST_F(CDPOwnerTest, ADueScheduleHoldsTheTickBackAndKeepsThePaths) {
  writeFile(docs + "/f.txt");
  NuberoQarnCDPBackupController owner(env());
  owner.initializeCDPControllerForUser("svc", "alice");
  owner.updateCDP(creation(docs + "/f.txt"));
  scheduleDue = true;
  owner.checkCDP();
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(owner.cdpChanges().size(), 1u);
}

TEST_F(CDPOwnerTest, SetMembershipAndTheFilterCompareWholeComponents) {
  // Made before the watch starts, so that only the records below become pending.
  fs::create_directories(docs + "/sub/deep");
  writeFile(docs + "/sub/deep/f.txt");
  writeFile(docs + "/top.txt");
  NuberoQarnCDPBackupController owner(env());
  owner.initializeCDPControllerForUser("svc", "alice");
  EXPECT_TRUE(owner.doesExistInBackupSet(docs + "/x"));
  EXPECT_TRUE(owner.doesExistInBackupSet(docs));
  // Text that merely begins like docs is not inside it; the next character must be a "/".
  EXPECT_FALSE(owner.doesExistInBackupSet(home + "/docs2/x"));
  EXPECT_FALSE(owner.shouldConsiderForBackup(docs + "/Backups.backupdb/x"));
  // Four paths go in and two stay: sub already covers sub/deep/f.txt, and gone does not exist. The
  // order of the input is kept.
  auto kept = owner.filterBackupSetForCDP({docs + "/sub", docs + "/sub/deep/f.txt", docs + "/top.txt", docs + "/gone"});
  EXPECT_EQ(kept, (std::vector<std::string>{docs + "/sub", docs + "/top.txt"}));

  // A Delete leaves nothing to back up, so the path is not collected even though top.txt is in
  // fact on disk.
  owner.updateCDP(Value::dictionary({{"Type", Value("Delete")}, {"data", Value::dictionary({{"filePath", Value(docs + "/top.txt")}})}}));
  EXPECT_TRUE(owner.cdpChanges().empty());
  owner.updateCDP(Value::dictionary({{"Type", Value("Rename")},
                                     {"data", Value::dictionary({{"filePath", Value(docs + "/o")},
                                                                 {"newPath", Value(docs + "/n")}})}}));
  // Just the new name becomes pending. Neither o nor n exists here, so existence is not checked
  // when a path is collected, but later, when the request is built.
  EXPECT_EQ(owner.cdpChanges(), std::vector<std::string>{docs + "/n"});
}

TEST_F(CDPOwnerTest, AVolumeThatComesBackUnderTheSetIsWatchedAgain) {
  plomartest::TraceCapture trace;
  NuberoQarnCDPBackupController owner(env());
  owner.initializeCDPControllerForUser("svc", "alice");
  for (int i = 0; i < 20000 && owner.reader() == FSMonitor::Reader::None; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_NE(owner.reader(), FSMonitor::Reader::None);
  // The folder goes and comes back, as a remounted volume does: the old watch is gone with it.
  fs::remove_all(docs);
  fs::create_directories(docs);
  // The text of docs begins with this path, but no item of the set lies inside such a folder, so
  // the watcher must not be reset for it.
  owner.volumeChanged(home + "/doc");  // not a folder of the set
  owner.volumeChanged(home);
  EXPECT_EQ(trace.count(platform::TraceKind::Daemon, "Reset file fetcher on volume change: " + home), 1u);
  EXPECT_EQ(trace.count(platform::TraceKind::Daemon, "Reset file fetcher on volume change: " + home + "/doc"), 0u);
  for (int i = 0; i < 20000 && owner.reader() == FSMonitor::Reader::None; ++i) std::this_thread::sleep_for(1ms);
  writeFile(docs + "/after-mount.txt");
  // The folder's own return may be noted too, by the old watch before it ended; nothing else is.
  const auto seen = [&] {
    const std::vector<std::string> changes = owner.cdpChanges();
    return std::find(changes.begin(), changes.end(), docs + "/after-mount.txt") != changes.end();
  };
  for (int i = 0; i < 20000 && !seen(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(seen());
  for (const std::string& change : owner.cdpChanges())
    EXPECT_TRUE(change == docs + "/after-mount.txt" || change == docs) << change;
}

TEST_F(CDPOwnerTest, TheUsersExclusionRulesKeepExcludedItemsOutAndAChangeOfThemIsFollowed) {
  fs::create_directories(docs + "/private");
  fs::create_directories(docs + "/drafts");
  for (auto f : {"/private/p.txt", "/drafts/d.txt", "/.hidden.txt", "/kept.txt"}) writeFile(docs + f);
  writeRules(Value::dictionary({{"User specified Exclusion", Value::dictionary({{docs + "/private", true}})}}));
  NuberoQarnCDPBackupController owner(env());
  owner.initializeCDPControllerForUser("svc", "alice");
  struct Case {
    const char* path;
    bool considered;
  } cases[] = {{"/private/p.txt", false}, {"/private", false}, {"/.hidden.txt", false},
               {"/drafts/d.txt", true},   {"/kept.txt", true}};
  // The rule on the folder covers the folder itself and what lies in it. The hidden file is left
  // out although the rules do not mention hidden items, so that exclusion is on unless it is
  // switched off.
  for (const auto& c : cases) EXPECT_EQ(owner.shouldConsiderForBackup(docs + c.path), c.considered) << c.path;

  // New rules: drafts excluded, private and hidden files taken again.
  writeRules(Value::dictionary({{"User specified Exclusion", Value::dictionary({{docs + "/drafts", true}})},
                                {"enableExcludeHiddenFilesKey", false}}));
  // Makes the owner take up the rules just written. They replace the old ones whole: private is
  // not named any more and so is taken again.
  owner.excludeChanged();
  for (auto c : {"/private/p.txt", "/.hidden.txt"}) EXPECT_TRUE(owner.shouldConsiderForBackup(docs + c)) << c;
  EXPECT_FALSE(owner.shouldConsiderForBackup(docs + "/drafts/d.txt"));
  owner.updateCDP(creation(docs + "/drafts/d.txt"));
  owner.updateCDP(creation(docs + "/private/p.txt"));
  EXPECT_EQ(owner.cdpChanges(), std::vector<std::string>{docs + "/private/p.txt"});
}

TEST_F(CDPOwnerTest, TheSystemsOwnWriteFoldersInAWatchedHomeNeverBecomePending) {
  // The whole home is the set and hidden items are not excluded: only the own-folder rule holds.
  writeSet({home});
  writeRules(Value::dictionary({{"enableExcludeHiddenFilesKey", false}}));
  const std::string logs = platform::text::format(HVLocalizedString("SessionLogsNewFolderPath"), {home});
  const std::string sessions = platform::text::format(HVLocalizedString("SessionLogsFolderPath"), {home});
  fs::create_directories(logs);
  fs::create_directories(sessions);
  NuberoQarnCDPBackupController owner(env());
  owner.initializeCDPControllerForUser("svc", "alice");
  const auto own = owner.ownWriteFolders();
  for (const auto& f : {logs, sessions}) {
    bool covered = false;
    // A folder listed higher up is enough, since what lies below it is kept out too.
    for (const auto& o : own) covered = covered || f == o || f.starts_with(o + "/");
    EXPECT_TRUE(covered) << f;
  }
  // Compares plain text, which is stricter than comparing components: it also refuses an entry
  // that is merely the beginning of the home's name.
  for (const auto& o : own) EXPECT_FALSE(home.starts_with(o)) << o;  // never the home or above it
  for (int i = 0; i < 20000 && owner.reader() == FSMonitor::Reader::None; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_NE(owner.reader(), FSMonitor::Reader::None);
  writeFile(logs + "/today.xml");
  writeFile(sessions + "/session.log");
  writeFile(docs + "/changed.txt");
  for (int i = 0; i < 20000 && owner.cdpChanges().empty(); ++i) std::this_thread::sleep_for(1ms);
  // The log writes came first: once the user's change is pending they were judged.
  EXPECT_EQ(owner.cdpChanges(), std::vector<std::string>{docs + "/changed.txt"});
}

TEST_F(CDPOwnerTest, AFailedOrCancelledRunGivesItsPathsBackAndASuccessfulOneDoesNot) {
  writeFile(docs + "/f.txt");
  writeFile(docs + "/g.txt");
  NuberoQarnCDPBackupController owner(env());
  owner.initializeCDPControllerForUser("svc", "alice");
  owner.updateCDP(creation(docs + "/f.txt"));
  owner.checkCDP();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(owner.cdpChanges().empty());
  // A copy, because it is used again at the end, after the next tick has added to requests and may
  // have moved its elements.
  Value request = requests[0];
  owner.cdpBackupDidEnd(request, false);
  EXPECT_EQ(owner.cdpChanges(), std::vector<std::string>{docs + "/f.txt"});
  owner.checkCDP();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requested(1), std::vector<std::string>{docs + "/f.txt"});
  owner.cdpBackupDidEnd(requests[1], true);
  EXPECT_TRUE(owner.cdpChanges().empty());
  // Another account's run is not this owner's.
  Value other = request;
  // Differs from the failed request above just in the user, so it is the name that keeps these
  // paths from coming back.
  other.set("userName", "someone");
  owner.cdpBackupDidEnd(other, false);
  EXPECT_TRUE(owner.cdpChanges().empty());
}

TEST_F(CDPOwnerTest, ParkedPathsPastTheBoundBecomeTheirFoldersWithinTheSetAndNoneIsLost) {
  // 3 folders of 400 files with long names: far more than 4,000 bytes of paths.
  std::vector<std::string> made;
  for (auto folder : {"/a/deep", "/b", "/c/x/y"}) {
    fs::create_directories(docs + folder);
    // Each file name alone has at least 46 bytes, so the 1,200 names come to more than 55,000
    // bytes even without their folders.
    for (int i = 0; i < 400; ++i) {
      made.push_back(docs + folder + "/a-long-file-name-to-fill-the-parked-list-" + std::to_string(i) + ".txt");
      writeFile(made.back());
    }
  }
  // Split at "\n", this name would come back as two paths that do not exist, and the file would be
  // lost.
  const std::string broken = docs + "/b/line\nbreak.txt";  // a name the "\n"-joined list cannot carry
  writeFile(broken);
  made.push_back(broken);
  auto e = env();
  e.parkedBytesLimit = 4000;
  NuberoQarnCDPBackupController owner(e);
  owner.initializeCDPControllerForUser("svc", "alice");
  backupRunning = true;
  for (std::size_t at = 0; at < made.size();) {  // parked in several ticks
    // The first pass hands over 1,000 paths, the number at which the test above sees them parked;
    // the second brings the remaining 201, with the broken name last.
    for (std::size_t n = 0; n < 1000 && at < made.size(); ++n) owner.updateCDP(creation(made[at++]));
    owner.checkCDP();
    // file_size throws when the file is missing, so this line also demands that something was
    // parked.
    EXPECT_LE(fs::file_size(owner.cdpTempFilePath()), 4000u);
  }
  backupRunning = false;
  owner.checkCDP();
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<std::string> asked = requested(0);
  for (const auto& p : asked) EXPECT_TRUE(p == docs || p.starts_with(docs + "/")) << p;  // never above the set
  for (const auto& p : made) {
    bool covered = false;
    // A file counts as kept when it is named itself or when a folder above it is, since the run
    // walks that folder.
    for (const auto& a : asked) covered = covered || p == a || p.starts_with(a + "/");
    EXPECT_TRUE(covered) << p;
  }
  // 1,201 records shrink to a handful of entries: a file still named singly is dropped once a
  // folder in the same request covers it.
  EXPECT_LT(asked.size(), 10u);
  EXPECT_FALSE(fs::exists(owner.cdpTempFilePath()));
}

TEST_F(CDPOwnerTest, AParkedFileTooLargeToReadIsReplacedByTheWholeSet) {
  auto e = env();
  e.parkedBytesLimit = 100;
  NuberoQarnCDPBackupController owner(e);
  owner.initializeCDPControllerForUser("svc", "alice");
  // No park has made this folder yet, and writeFile would fail silently without it.
  fs::create_directories(fs::path(owner.cdpTempFilePath()).parent_path());
  std::string text;
  while (text.size() < 100000) text += docs + "/some/file\n";
  writeFile(owner.cdpTempFilePath(), text);
  owner.checkCDP();
  ASSERT_EQ(requests.size(), 1u);
  // The lines of the file name paths that do not exist and would be filtered out, so this request
  // can come just from the fallback to the whole set.
  EXPECT_EQ(requested(0), std::vector<std::string>{docs});
  EXPECT_FALSE(fs::exists(owner.cdpTempFilePath()));
}

TEST(CDPOwner, TheIntervalFollowsTheFrequency) {
  struct Case {
    // Frequency 1 is the exception, with 30 s and not 60. The other accepted values are minutes,
    // so 5 gives 300 and 60 gives 3600. 61, zero and negative values give 0, meaning no interval.
    int frequency, seconds;
  } cases[] = {{1, 30}, {5, 300}, {60, 3600}, {61, 0}, {0, 0}, {-2, 0}};
  for (auto c : cases) EXPECT_EQ(NuberoQarnCDPBackupController::intervalForFrequency(c.frequency), c.seconds) << c.frequency;
}

}  // namespace
}  // namespace watch
