/*
 * Runs whole rebuilds against a simulated engine and store, then opens the database files directly
 * to see which table survived. Most cases start the rebuild in a separate writer process, which
 * can be killed without taking the test along and which prints "done 1" or "done 0". The case with
 * concurrent writes runs the controller in the test's own process, to write to the live table
 * while the search is under way. The fixture starts each case with three old rows that the server
 * does not hold, so old and rebuilt tables cannot be mistaken for each other.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <fstream>
#include <sys/wait.h>
#include <thread>

#include "backupset_db/SQLConnection.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "cleanup/ArchiveCleanupDBRecreateController.h"
#include "testing/cleanup/CleanupTestSupport.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using namespace cleanuptest;
using platform::Value;
using platform::text::format;

// Must exceed one batch of 5,000, so that a first batch is on disk while 1,000 files are still
// outstanding, and must be a multiple of 500, because SetUp fills folders of 500 files: 6000 / 500
// gives d0 to d11.
constexpr int kServerFiles = 6000;

class RebuildTest : public CleanupTest {
 protected:
  // Lays down what the controller reads at its start: login details with an encrypted password,
  // the device id, and the files for the search to report.
  void SetUp() override {
    CleanupTest::SetUp();
    const std::string login = format(format(HVLocalizedString("LoginDetailsFilePath"), {home_, "%@"}), {kUser});
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(login), 0700);
    ASSERT_TRUE(platform::plist::writeFile(
        login, Value::dictionary({{"serverName", "storage.test"},
                                  {"EPassword", NSStringHalvernExtension::encryptedString(kPassword).value_or("")}})));
    const std::string device = format(HVLocalizedString("DeviceInfoPath"), {kUser});
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(device), 0700);
    ASSERT_TRUE(platform::plist::writeFile(device, Value::dictionary({{"device_id", kDevice}})));
    const std::string data = store_ + "/" + kUser + "/device-" + kDevice + "/home/" + kMachine + "/docs";
    for (int d = 0; d < kServerFiles / 500; ++d) {
      const std::string folder = data + "/d" + std::to_string(d);
      platform::fileio::createDirectories(folder, 0700);
      for (int f = 0; f < 500; ++f) std::ofstream(folder + "/f" + std::to_string(f)) << "x";
    }
    // None of these paths is in the store, so a finished rebuild has to drop them and an abandoned
    // one has to keep them.
    db_->updateCleanupTableWithFilePaths({"/old/a", "/old/b", "/old/c"}, kProfile, "Online");
    cleanupPath_ = db_->cleanupDBPath();
    // The writer process opens the database itself, so the fixture lets go of its own controller
    // once the path is known.
    db_.reset();
  }
  // Gives "none" for a file that is absent, cannot be opened or yields no row, which lets a test
  // poll the rebuild's file before it exists. Counts are compared as text.
  static std::string count(const std::string& file) {
    SQLConnection c(file);
    if (!platform::fileio::exists(file) || !c.openWithOutKey()) return "none";
    SQLResultSet rs = c.executeQuery("SELECT count(*) FROM hvfile_cleanup");
    return rs.next() ? rs.stringForColumnIndex(0) : "none";
  }
  // Starts one rebuild in a child process. The extra variables are set last and so win over the
  // common ones.
  std::unique_ptr<platform::Process> writer(std::map<std::string, std::string> extra) {
    platform::ProcessOptions o;
    o.executable = CLEANUP_REBUILD_WRITER;
    o.arguments = {kUser, kProfile};
    o.extraEnvironment = keys_->environment();
    o.extraEnvironment["ENGINE_SIM_STORE"] = store_;
    for (auto& [k, v] : extra) o.extraEnvironment[k] = v;
    return platform::Process::spawn(o);
  }
  // The table's rows (folder and name), after SQLite has settled what a killed writer left.
  static std::vector<std::string> rows(const std::string& file, std::string* integrity = nullptr) {
    std::vector<std::string> out;
    SQLConnection c(file);
    if (!platform::fileio::exists(file) || !c.openWithOutKey()) return out;
    if (integrity) {
      SQLResultSet check = c.executeQuery("PRAGMA integrity_check");
      *integrity = check.next() ? check.stringForColumnIndex(0) : "no answer";
    }
    // The order makes two results comparable as whole vectors. A missing sync date becomes an
    // empty string, because joining NULL with || would turn the whole row into NULL. A row without
    // a date reads "'/old/'|'a'|".
    SQLResultSet rs = c.executeQuery(
        "SELECT hvfolder.NAME || '|' || hvfile_cleanup.NAME || '|' || ifnull(hvfile_cleanup.SYNC_DATE, '') FROM "
        "hvfile_cleanup JOIN hvfolder ON hvfile_cleanup.DIRID = hvfolder.DIRID ORDER BY 1");
    while (rs.next()) out.push_back(rs.stringForColumnIndex(0));
    return out;
  }
  // The sync date comes last in a row, so a prefix ending in "|" finds the file whatever its date.
  static bool hasRow(const std::vector<std::string>& rows, const std::string& prefix) {
    for (const auto& r : rows)
      if (r.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string cleanupPath_;
};

TEST_F(RebuildTest, ARebuildKilledMidwayLeavesTheOldTableWholeAndAFinishedOneTheNewTable) {
  // The name without its ".hv" plus the rebuild's own suffix, so "x_ac.hv" gives
  // "x_ac_rebuild.hv".
  const std::string rebuilding = cleanupPath_.substr(0, cleanupPath_.size() - 3) + "_rebuild.hv";
  auto child = writer({{"ENGINE_SIM_SLOW_MS", "1"}});
  ASSERT_TRUE(child);
  // Killed once the first batch of 5,000 is in, while the engine still reports the rest.
  while (child->isRunning() && count(rebuilding) != "5000") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop also ends when the child exits; only a child still running shows that the kill lands
  // in the middle of the search.
  ASSERT_TRUE(child->isRunning());
  child->kill(SIGKILL);
  child->wait();
  // The 5,000 rows already written lie in the rebuild's file, so the live table still has its
  // three, and no "_old" name was given out.
  EXPECT_EQ(count(cleanupPath_), "3");
  EXPECT_FALSE(platform::fileio::exists(cleanupPath_.substr(0, cleanupPath_.size() - 3) + "_old.hv"));

  auto again = writer({});
  ASSERT_TRUE(again);
  again->wait();
  EXPECT_NE(again->standardOutput().find("done 1"), std::string::npos) << again->standardOutput();
  // Exactly 6,000: the 5,000 rows left by the killed run must not be added to the new ones.
  EXPECT_EQ(count(cleanupPath_), std::to_string(kServerFiles));
  EXPECT_EQ(count(cleanupPath_.substr(0, cleanupPath_.size() - 3) + "_old.hv"), "3");
  EXPECT_FALSE(platform::fileio::exists(rebuilding));

  auto third = writer({});
  third->wait();
  // "_old.hv" still holds the first three rows, so the table replaced by the third run goes to the
  // next free name.
  EXPECT_EQ(count(cleanupPath_.substr(0, cleanupPath_.size() - 3) + "_old_1.hv"), std::to_string(kServerFiles));
}

TEST_F(RebuildTest, AnEngineErrorKeepsTheOldTableAndReportsOnce) {
  // A status other than 0 is enough to refuse the swap, whatever the search reported before.
  auto child = writer({{"ENGINE_SIM_EXIT_STATUS", "1"}});
  ASSERT_TRUE(child);
  child->wait();
  EXPECT_NE(child->standardOutput().find("done 0"), std::string::npos) << child->standardOutput();
  EXPECT_EQ(count(cleanupPath_), "3");
}

// An account of its own key: the search gets the key (a file, never an argument) and rebuilds; without
// the key on this computer the rebuild fails before any engine runs and the old table stays.
TEST_F(RebuildTest, APrivateKeyAccountsRebuildHandsTheKeyToItsSearchOrFailsWithoutIt) {
  const std::string key = "own-key-of-the-account";
  std::ofstream(store_ + "/" + kUser + "/pvtkey") << key;
  const std::string login = format(format(HVLocalizedString("LoginDetailsFilePath"), {home_, "%@"}), {kUser});
  Value details = *platform::plist::readFile(login);
  // Marks the account as having its own key while the login details hold none yet, so the first
  // run finds no key to pass on.
  details.set("EncType", "PRIVATE");
  ASSERT_TRUE(platform::plist::writeFile(login, details));
  auto keyless = writer({});
  ASSERT_TRUE(keyless);
  keyless->wait();
  EXPECT_NE(keyless->standardOutput().find("done 0"), std::string::npos) << keyless->standardOutput();
  EXPECT_EQ(count(cleanupPath_), "3");

  // Now the login details carry the key, the second place the controller looks. The keyed run also
  // follows directly on the failed one, which therefore must not block it.
  details.set("encpvtkey", NSStringHalvernExtension::encryptedString(key).value_or(""));
  ASSERT_TRUE(platform::plist::writeFile(login, details));
  auto keyed = writer({});
  ASSERT_TRUE(keyed);
  keyed->wait();
  EXPECT_NE(keyed->standardOutput().find("done 1"), std::string::npos) << keyed->standardOutput();
  EXPECT_EQ(count(cleanupPath_), std::to_string(kServerFiles));
}

// In the daemon the rebuild's database is the profile's live one: backups, cleanup and
// automatic sync go on writing the cleanup table while the search runs.
TEST_F(RebuildTest, RowsWrittenToTheLiveTableDuringARebuildAreKeptWhetherTheRebuildEndsWellOrNot) {
  struct Case {
    const char* name;
    const char* exitStatus;
    bool succeeds;
  };
  // A file of the server that the live table knows already.
  const std::string keptPath = "/" + kMachine + "/docs/d0/f0", kept = "'/" + kMachine + "/docs/d0/'|'f0'";
  // Both cases need the same three-row start, and the first one replaces the live table with the
  // rebuilt one.
  const std::string saved = cleanupPath_ + ".saved";
  std::filesystem::copy_file(cleanupPath_, saved);
  for (const Case& c : {Case{"a finished rebuild", "0", true}, Case{"a failed rebuild", "1", false}}) {
    SCOPED_TRACE(c.name);
    // Copied while no controller has the database open; the reset at the end of each round sees to
    // that.
    std::filesystem::copy_file(saved, cleanupPath_, std::filesystem::copy_options::overwrite_existing);
    db_ = std::make_shared<DataBaseController>(kUser, kProfile, accounts_);
    ASSERT_TRUE(db_->initializeMainDataBase(true));
    // Stored without a sync date for now. The date arrives during the rebuild, while the search
    // reports the same file without one.
    db_->updateCleanupTableWithFilePaths({keptPath}, kProfile, "Online");
    ::setenv("ENGINE_SIM_SLOW_MS", "1", 1);
    ::setenv("ENGINE_SIM_EXIT_STATUS", c.exitStatus, 1);
    auto rebuild = ArchiveCleanupDBRecreateController::initWithDetails(
        Value::dictionary({{"ProfileName", kProfile}, {"UserName", kUser}, {"isDedup", true}}));
    ASSERT_TRUE(rebuild);
    // -1 means not told yet. Atomic because the delegate sets it on another thread.
    std::atomic<int> result{-1};
    rebuild->setDelegate([&](ArchiveCleanupDBRecreateController&, bool ok) { result = ok ? 1 : 0; });
    ASSERT_TRUE(rebuild->InitializeArchiveCleanupDBRecreation());
    // Once the first batch of the search is in the rebuild's file, the live table changes: a new
    // row, a removed one, and a new sync date for a row the search reports too.
    const std::string rebuilding = db_->cleanupDBRebuildPath();
    // Waits about 100 seconds at most (20,000 times 5 ms, plus the counting) and stops early when
    // the rebuild has already reported.
    for (int i = 0; i < 20000 && result < 0 && count(rebuilding) != "5000"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(count(rebuilding), "5000");
    // A second request for the same table meanwhile is refused and leaves this one alone.
    auto second = ArchiveCleanupDBRecreateController::initWithDetails(
        Value::dictionary({{"ProfileName", kProfile}, {"UserName", kUser}, {"isDedup", true}}));
    std::atomic<int> secondResult{-1};
    second->setDelegate([&](ArchiveCleanupDBRecreateController&, bool ok) { secondResult = ok ? 1 : 0; });
    // The refused controller never began a rebuild of its own, so its failure must not abandon the
    // first one's file.
    EXPECT_FALSE(second->InitializeArchiveCleanupDBRecreation());
    // A refused start also tells its delegate, on a separate thread. Waiting makes the result
    // readable and keeps the delegate from writing to secondResult after it is gone.
    second->waitUntilDone();
    EXPECT_EQ(secondResult, 0);
    db_->updateCleanupTableWithFilePaths({"/new/during.txt"}, kProfile, "Online");
    db_->removeDeletedFilesFromHvfile_cleanup({"/old/a"}, kProfile, "Online");
    // Table writes are queued; they must have reached the file before rows() reads it through a
    // connection of its own.
    db_->waitUntilQueuedWorkFinished();
    db_->updateSyncDateInHvfilescleanupForFiles(
        {Value::dictionary({{SyncDateUpdateRecord::kFileName, keptPath}, {SyncDateUpdateRecord::kSyncStatus, "2026-05-05"}})},
        kProfile, "Online");
    db_->waitUntilQueuedWorkFinished();
    const std::vector<std::string> live = rows(cleanupPath_);
    EXPECT_TRUE(hasRow(live, "'/new/'|'during.txt'|")) << "the live table is the one written during the rebuild";
    EXPECT_FALSE(hasRow(live, "'/old/'|'a'|"));
    // The untouched old row shows that the swap has not happened yet and that these writes really
    // met a running rebuild.
    EXPECT_TRUE(hasRow(live, "'/old/'|'b'|"));

    rebuild->waitUntilDone();
    ::unsetenv("ENGINE_SIM_SLOW_MS");
    ::unsetenv("ENGINE_SIM_EXIT_STATUS");
    EXPECT_EQ(result, c.succeeds ? 1 : 0);
    const std::vector<std::string> after = rows(cleanupPath_);
    // These three checks hold for both outcomes: after a failure the rows never left the live
    // table, after a success they were carried into the rebuilt one.
    EXPECT_TRUE(hasRow(after, "'/new/'|'during.txt'|"));
    EXPECT_FALSE(hasRow(after, "'/old/'|'a'|"));
    // The rebuilt row came from the search without a date, so the date written to the live table
    // has to win over it.
    EXPECT_TRUE(hasRow(after, kept + "|2026-05-05"));
    if (c.succeeds) {
      // The 6,000 server files, with the kept one among them, plus during.txt make 6,001.
      EXPECT_EQ(after.size(), static_cast<std::size_t>(kServerFiles) + 1);
      EXPECT_FALSE(hasRow(after, "'/old/'|'b'|"));
    } else {
      EXPECT_EQ(after.size(), 4u);  // b, c, the kept file and the new one
      EXPECT_TRUE(hasRow(after, "'/old/'|'b'|"));
    }
    // Gone either way: renamed into place after success, dropped after failure.
    EXPECT_FALSE(platform::fileio::exists(rebuilding));
    db_.reset();
  }
}

TEST_F(RebuildTest, KillsAtRandomMomentsLeaveTheCleanupTableWholeAsBeforeOrAsAfterTheRebuild) {
  std::string integrity;
  const std::vector<std::string> before = rows(cleanupPath_);
  const std::string saved = cleanupPath_ + ".saved";
  std::filesystem::copy_file(cleanupPath_, saved);
  const std::string folder = platform::text::deletingLastPathComponent(cleanupPath_);
  auto restore = [&] {
    // Takes away the "_old" and "_rebuild" files of the previous round; the saved copy is spared
    // by its extension.
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().filename().string().find("_ac_") != std::string::npos && e.path().extension() != ".saved")
        std::filesystem::remove(e.path());
    // A journal left by a killed writer belongs to the replaced file; SQLite would otherwise roll
    // its pages back into the fresh copy.
    std::filesystem::remove(cleanupPath_ + "-journal");
    std::filesystem::copy_file(saved, cleanupPath_, std::filesystem::copy_options::overwrite_existing);
  };
  // One whole run gives the after set, and the span of a run on this machine to pick moments in.
  const auto start = std::chrono::steady_clock::now();
  auto whole = writer({});
  ASSERT_TRUE(whole);
  whole->wait();
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_NE(whole->standardOutput().find("done 1"), std::string::npos) << whole->standardOutput();
  const std::vector<std::string> after = rows(cleanupPath_);
  ASSERT_EQ(after.size(), static_cast<std::size_t>(kServerFiles));

  const unsigned seed = std::random_device{}();
  // Shown with a failure, so that the same random numbers can be drawn again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Both ranges run a tenth past the measured span, as a run may take longer than the first. For a
  // span of 2 s they are 0 to 2.2 s and 1.6 to 2.2 s. A kill that comes after the end simply finds
  // the new table.
  std::uniform_int_distribution<long long> anyTime(0, span.count() * 11 / 10), nearEnd(span.count() * 8 / 10, span.count() * 11 / 10);
  for (int i = 0; i < 20; ++i) {
    restore();
    auto child = writer({});
    ASSERT_TRUE(child);
    // Every other kill falls near the end, where the rebuilt file is carried and swapped in.
    std::this_thread::sleep_for(std::chrono::microseconds(i % 2 ? nearEnd(random) : anyTime(random)));
    child->kill(SIGKILL);
    child->wait();
    const std::vector<std::string> now = rows(cleanupPath_, &integrity);
    EXPECT_EQ(integrity, "ok") << "kill " << i;
    // Whole rows are compared, not counts: either the three old rows or all 6,000 new ones, and no
    // mixture of the two.
    EXPECT_TRUE(now == before || now == after) << "kill " << i << ": " << now.size() << " rows";
  }
  // What the killed runs left does not stand in the way of the next rebuild.
  restore();
  auto last = writer({});
  last->wait();
  EXPECT_NE(last->standardOutput().find("done 1"), std::string::npos) << last->standardOutput();
  EXPECT_EQ(rows(cleanupPath_), after);
  // restore() has cleared the earlier "_old" names, so the table replaced by this run gets the
  // first one again.
  EXPECT_EQ(rows(cleanupPath_.substr(0, cleanupPath_.size() - 3) + "_old.hv"), before);
}

TEST(RebuildRequest, NamesThatAreNotPlainNamesMakeNoRebuild) {
  // Covers a step upwards, a path of two parts, an empty name and the bare parent folder.
  for (const char* bad : {"../x", "a/b", "", ".."}) {
    // A dedup request needs no MPCName, so its absence cannot be the reason for the refusal; only
    // the profile name can.
    EXPECT_FALSE(ArchiveCleanupDBRecreateController::initWithDetails(
        Value::dictionary({{"ProfileName", bad}, {"UserName", "u"}, {"isDedup", true}})));
    // Here the other two names are plain, and isDedup is false because MPCName is checked only
    // then.
    EXPECT_FALSE(ArchiveCleanupDBRecreateController::initWithDetails(
        Value::dictionary({{"ProfileName", "p"}, {"UserName", "u"}, {"isDedup", false}, {"MPCName", bad}})));
  }
}

}  // namespace
