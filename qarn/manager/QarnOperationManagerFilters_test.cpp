// The Qarn manager's backup-set filter over a fixture tree and a real exclusion settings file, and
// its walker delegate fed by a real FolderEnumerator walk.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "foundation/utility/HVUtility.h"
#include "platform/PropertyList.h"
#include "testing/qarn/QarnSourceFilesTestSupport.h"
#include "watch/FolderEnumerator.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using Lines = std::vector<std::string>;

// Checks which paths the manager keeps in a backup set and what a folder walk turns them into,
// using files on disk under the fixture's home and a property list of exclusions. A test lays out
// its tree and writes the settings, then either hands a batch straight to the filter or prepares
// the manager and makes it the delegate of a FolderEnumerator. In the walks, paths end up in
// numbered source files and events in the recorder, which the assertions compare. The last two
// tests need no fixture and check the time estimate and the key checksums through static calls.
class QarnFilters : public QarnManagerFixture {
 public:
  // The base set-up runs first because the media root and the paths built on home come from the
  // fixture. The variable is process-wide, so TearDown unsets it again, or later tests in the same
  // process would inherit it.
  void SetUp() override {
    QarnManagerFixture::SetUp();
    media = keys.mediaRoot();
    ::setenv("PLOMAR_MEDIA_ROOTS", media.c_str(), 1);
    // Hidden entries are dropped unless a test turns this off, which the first test does near its
    // end.
    recorder.excludeHidden = true;
  }
  void TearDown() override {
    QarnManagerFixture::TearDown();
    ::unsetenv("PLOMAR_MEDIA_ROOTS");
  }
  std::string h(const std::string& rel) const { return home + "/" + rel; }
  // The file holds one byte, so the default size needs no further step; other sizes are set by
  // truncate, which extends the file without writing megabytes of data. A failed ASSERT here
  // leaves only this helper, not the calling test, so the test goes on and reports its own
  // failures too.
  void file(const std::string& path, std::uint64_t size = 1) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::fileio::atomicWrite(path, "x"));
    if (size != 1) {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
    }
  }
  void link(const std::string& path, const std::string& target) {
    fs::create_directories(fs::path(path).parent_path());
    fs::create_symlink(target, path);
  }
  // Each call writes the whole file, so the three tables passed here are the complete exclusions
  // under "svc" and nothing of an earlier call remains. A table entry maps a path or name to a
  // flag, and the tests rely on false meaning that the entry excludes nothing.
  void settings(const Value& defaults, const Value& user, const Value& partial) {
    const std::string path = platform::text::format(keys.value("ApplicationUserDefault"), {home});
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(
        path, Value::dictionary({{"svc", Value::dictionary({{"Default Exclusion", defaults},
                                                            {"User specified Exclusion", user},
                                                            {"Partial File Exclusion", partial}})}})));
  }
  // Every entry of the regular source files written so far.
  std::multiset<std::string> written(bool small = false) {
    // A multiset keeps repeats, so a path written to two source files is counted twice and shows
    // up in the size. The loop stops at the first number without a file, so it relies on numbering
    // from 0 without gaps.
    std::multiset<std::string> all;
    for (int n = 0; manager->hasSourceFile(small, n); ++n)
      for (const std::string& l : lines(small, n)) all.insert(l);
    return all;
  }
  std::string media;
};

TEST_F(QarnFilters, TheFilterAppliesEachRuleOverAFixtureTree) {
  for (const char* rel : {"bin/x", "binaries/y", "Library/Caches/c", "docs/sub/f", "docs/subway/f", "excl.txt",
                          "excl.txt.bak", "docs/SCRATCH_notes.txt", "docs/run.log", "docs/run.logs.txt", "my_file.txt",
                          "myXfile.txt", "docs/.hidden", ".cfg/x", "docs/a.txt", "cr\rname"})
    file(h(rel));
  file(media + "/Data/Library/x");
  // Both links lead to the same regular file, so the different outcomes, the first dropped and the
  // second kept, come from where the link lies and not from its target.
  link(h("link"), h("docs/a.txt"));
  link(h("Backups.backupdb/l"), h("docs/a.txt"));
  // The entries with false matter as much as the others: docs/a.txt and docs/subway are listed and
  // still kept, so the mere presence of a key must not exclude. Among the partial names, "*.log"
  // also drops run.logs.txt, since nothing ties the pattern to the end of the name, while the
  // underscore in "my_file" stands only for itself, which keeps myXfile.txt.
  settings(Value::dictionary({{h("bin"), true}, {h("Library"), true}, {media, true}, {h("docs/a.txt"), false}}),
           Value::dictionary({{h("docs/sub"), true},
                              {h("excl.txt"), true},
                              {h("vanished"), true},
                              {h("olddir/gone.txt"), true},
                              {h("olddir"), true},
                              {h("docs/subway"), false}}),
           Value::dictionary({{"scratch", true}, {"*.log", true}, {"my_file", true}, {"off", false}}));
  // One row is one path of the batch with its expected fate. Some rows, such as vanished/x and
  // olddir/other, are not created on disk, so the filter has to judge them from the path and the
  // tables.
  struct Case {
    std::string path;
    bool kept;
  } cases[] = {
      // default: whole components, never into mounted volumes
      {h("bin/x"), false},
      {h("bin"), false},
      {h("binaries/y"), true},
      {h("Library/Caches/c"), false},
      {media + "/Data/Library/x", true},
      {h("docs/a.txt"), true},
      // user: a folder's contents, whole components, exact files
      {h("docs/sub/f"), false},
      {h("docs/subway/f"), true},
      {h("excl.txt"), false},
      {h("excl.txt.bak"), true},
      // a key gone from disk stands for its parent, which excludes only when it is a key too
      {h("vanished/x"), true},
      {h("olddir/other"), false},
      // partial names as patterns over the whole path, letter case ignored
      {h("docs/SCRATCH_notes.txt"), false},
      {h("docs/run.log"), false},
      {h("docs/run.logs.txt"), false},
      {h("my_file.txt"), false},
      {h("myXfile.txt"), true},
      // hidden, links, carriage returns
      {h("docs/.hidden"), false},
      {h(".cfg/x"), false},
      {h("link"), false},
      {h("Backups.backupdb/l"), true},
      {h("cr\rname"), false},
  };
  std::vector<std::string> batch;
  for (const Case& c : cases) batch.push_back(c.path);
  // The path is already in the batch as a case that is kept, so the filter must return it once and
  // at its first position, as expected lists it.
  batch.push_back(h("binaries/y"));  // a repeat goes once
  const std::vector<std::string> kept = manager->getBackupSetAfterFiltration(batch);
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(std::count(kept.begin(), kept.end(), c.path), c.kept ? 1 : 0) << c.path;
    if (c.kept) expected.push_back(c.path);
  }
  // Comparing whole vectors also fixes the order: kept paths come back in the order of the batch.
  EXPECT_EQ(kept, expected);
  EXPECT_TRUE(manager->isExcludedFromBackupSet());
  const Lines skipped = manager->skippedFiles();
  // Of the 22 cases 8 are kept, so 14 must be listed as skipped; the repeated binaries/y adds
  // nothing, because it was dropped as a repeat and not by a rule.
  EXPECT_EQ(skipped.size(), std::size(cases) - expected.size());

  // Hidden items pass when the front controller keeps them.
  recorder.excludeHidden = false;
  // The same manager now gives another answer, so the setting has to be asked for again and not
  // remembered from the first batch.
  EXPECT_EQ(manager->getBackupSetAfterFiltration(Lines{h("docs/.hidden"), h(".cfg/x")}), (Lines{h("docs/.hidden"), h(".cfg/x")}));
}

// Unlike the default table, which leaves mounted volumes alone, these entries must also remove the
// path under the media root. Its name "b" has no dot, so "*.*" has to mean everything and not just
// names with a dot in them.
TEST_F(QarnFilters, AWholeDiskExclusionLeavesNothingOfTheBatch) {
  struct Case {
    const char* name;
    Value user, partial;
  } cases[] = {
      {"user /", Value::dictionary({{"/", true}}), Value::dictionary()},
      {"user *", Value::dictionary({{"*", true}}), Value::dictionary()},
      {"partial *.*", Value::dictionary(), Value::dictionary({{"*.*", true}})},
  };
  file(h("a.txt"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings(Value::dictionary(), c.user, c.partial);
    EXPECT_TRUE(manager->getBackupSetAfterFiltration(Lines{h("a.txt"), media + "/Disk/b"}).empty());
    EXPECT_TRUE(manager->isExcludedFromBackupSet());
  }
  // No settings at all: nothing is excluded by the tables, the per-path rules still hold.
  fs::remove(platform::text::format(keys.value("ApplicationUserDefault"), {home}));
  // With the tables gone a.txt comes back, while the name with a carriage return is still dropped,
  // since that rule does not depend on the settings.
  EXPECT_EQ(manager->getBackupSetAfterFiltration(Lines{h("a.txt"), h("cr\r")}), (Lines{h("a.txt")}));
}

TEST_F(QarnFilters, TheSettingsAreReadAfreshForEachBatch) {
  file(h("a.txt"));
  settings(Value::dictionary(), Value::dictionary(), Value::dictionary());
  EXPECT_EQ(manager->getBackupSetAfterFiltration(Lines{h("a.txt")}).size(), 1u);
  settings(Value::dictionary(), Value::dictionary({{h("a.txt"), true}}), Value::dictionary());
  EXPECT_TRUE(manager->getBackupSetAfterFiltration(Lines{h("a.txt")}).empty());

  // The file changed by another writer between two batches, however it changed: written anew
  // beside and renamed, or rewritten in place to the same size; just written or long unchanged.
  const std::string path = platform::text::format(keys.value("ApplicationUserDefault"), {home});
  // Opening for both reading and writing without truncation overwrites the bytes of the same file.
  // The two names have equal length, so size and file identity stay the same and only the content
  // tells of the change. The search needs the path to stand in the file as plain text, which the
  // assertion checks.
  auto inPlace = [&] {
    std::string bytes = platform::fileio::readFile(path).value_or("");
    const std::size_t at = bytes.find(h("a.txt"));
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, h("a.txt").size(), h("b.txt"));
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  auto replaced = [&] { settings(Value::dictionary(), Value::dictionary({{h("b.txt"), true}}), Value::dictionary()); };
  struct Case {
    const char* name;
    // When set, the case waits 2.1 seconds before the first reading, so the manager first sees a
    // file whose last write is more than two seconds old; otherwise write, reading and change
    // follow at once.
    bool longUnchanged;
    std::function<void()> change;
  } cases[] = {
      {"replaced, just written", false, replaced},
      {"in place, just written", false, inPlace},
      {"replaced, long unchanged", true, replaced},
      {"in place, long unchanged", true, inPlace},
  };
  file(h("b.txt"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings(Value::dictionary(), Value::dictionary({{h("a.txt"), true}}), Value::dictionary());
    if (c.longUnchanged) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // This reading gives the manager something it could wrongly reuse. After the change the answer
    // must flip from b.txt to a.txt, so a stale table cannot pass.
    EXPECT_EQ(manager->getBackupSetAfterFiltration(Lines{h("a.txt"), h("b.txt")}), (Lines{h("b.txt")}));
    c.change();
    EXPECT_EQ(manager->getBackupSetAfterFiltration(Lines{h("a.txt"), h("b.txt")}), (Lines{h("a.txt")}));
  }
}

// A settings file read while its writer rewrites it in place (emptied, half written, not yet
// valid) keeps the exclusions of its last good reading until it parses again.
TEST_F(QarnFilters, ASettingsFileCaughtInTheMiddleOfARewriteKeepsTheLastGoodExclusions) {
  file(h("a.txt"));
  file(h("b.txt"));
  const std::string path = platform::text::format(keys.value("ApplicationUserDefault"), {home});
  // Truncating and refilling the same file imitates a writer that does not rename, which is how a
  // reader can meet incomplete bytes.
  auto rewriteInPlace = [&](const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const Lines both{h("a.txt"), h("b.txt")};
  // Broken before any good reading: there is nothing to keep, and nothing is excluded.
  fs::create_directories(fs::path(path).parent_path());
  rewriteInPlace("<?xml version=\"1.0\"");
  EXPECT_EQ(manager->getBackupSetAfterFiltration(both), both);

  settings(Value::dictionary(), Value::dictionary({{h("a.txt"), true}}), Value::dictionary());
  // The cut versions below are made from this valid file, so they are real beginnings of a
  // settings file and not invented text.
  const std::string good = platform::fileio::readFile(path).value_or("");
  ASSERT_FALSE(good.empty());
  // The last row is well-formed but has a list at its root, so parsing alone is not enough: a
  // reading without a dictionary counts as no good reading either.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"emptied", ""},
      {"half written", good.substr(0, good.size() / 2)},
      {"all but its last byte", good.substr(0, good.size() - 1)},
      {"not a property list", "\x01\x02 not settings"},
      {"a list, not a dictionary", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings(Value::dictionary(), Value::dictionary({{h("a.txt"), true}}), Value::dictionary());
    // This batch is a needed step and not just a check: it makes the a.txt exclusion the last good
    // reading. Without it the table left from the previous round, which excludes b.txt, would be
    // the one kept.
    EXPECT_EQ(manager->getBackupSetAfterFiltration(both), (Lines{h("b.txt")}));
    rewriteInPlace(c.bytes);
    EXPECT_EQ(manager->getBackupSetAfterFiltration(both), (Lines{h("b.txt")}));
    // A second batch over the same broken file shows that a failed reading does not use up or
    // overwrite the kept exclusions.
    EXPECT_EQ(manager->getBackupSetAfterFiltration(both), (Lines{h("b.txt")})) << "and at the next batch";
    // Once written whole, the new exclusions hold.
    settings(Value::dictionary(), Value::dictionary({{h("b.txt"), true}}), Value::dictionary());
    EXPECT_EQ(manager->getBackupSetAfterFiltration(both), (Lines{h("a.txt")}));
  }
  // A settings file taken away excludes nothing: that is no rewrite.
  fs::remove(path);
  // A missing file is told apart from an unreadable one: only the unreadable one falls back on the
  // earlier tables.
  EXPECT_EQ(manager->getBackupSetAfterFiltration(both), both);
}

// Partial names are plain text found anywhere in the path, ASCII letter case ignored, names of
// one byte and names at the path's very end included. Every path here holds the fixture's home,
// whose temporary folder name is random letters and digits: each name holds a byte that no such
// name nor the fixture's fixed folder names hold, or it would match every path.
TEST_F(QarnFilters, APartialNameIsFoundAnywhereInThePathInEitherCase) {
  // The rows that are kept are near misses: "tail-z" shows that the dot is literal, "ta/il.z" that
  // a slash breaks the name, and "a~-b" that its bytes must be adjacent. No files are created
  // here, so the text of the path alone decides.
  settings(Value::dictionary(), Value::dictionary(), Value::dictionary({{"#", true}, {"A~b", true}, {"tail.Z", true}}));
  struct Case {
    std::string path;
    bool kept;
  } cases[] = {
      {h("x#y"), false},      {h("end#"), false},    {h("A~B"), false},       {h("xa~B"), false},
      {h("d/TAIL.z"), false}, {h("tail.zz"), false}, {h("tail."), true},      {h("a~-b"), true},
      {h("tail-z"), true},    {h("A~"), true},       {h("ta/il.z"), true},    {h("Ab"), true},
  };
  Lines batch, expected;
  for (const Case& c : cases) {
    batch.push_back(c.path);
    if (c.kept) expected.push_back(c.path);
  }
  EXPECT_EQ(manager->getBackupSetAfterFiltration(batch), expected);
}

TEST_F(QarnFilters, AWalkOfATempTreeBecomesSourceFilesOfWhatTheRulesKeep) {
  std::set<std::string> keep;
  // The files spread over seven folders, and every fifth name ends in "$:x]" to check that such
  // characters reach the source files unchanged. Each file has one byte, which gives the total of
  // 2100 checked at the end.
  for (int i = 0; i < 2100; ++i) {
    const std::string p = h("set/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + (i % 5 == 0 ? "$:x]" : ""));
    file(p);
    keep.insert(p);
  }
  file(h("set/cache/skip.txt"));
  file(h("set/d1/.hidden"));
  file(h("set/d2/Scratch.txt"));
  // A source file holds one path per line, so this name would be read back as two paths; it must
  // be left out and reported, while the three excluded files above it cause no error.
  file(h("set/d3/bad\nname"));
  settings(Value::dictionary(), Value::dictionary({{h("set/cache"), true}}), Value::dictionary({{"scratch", true}}));
  prepare(false);
  FolderEnumerator walker;
  walker.setDelegate(manager.get());
  walker.shouldEnumerateFolder(true);
  walker.setSleepForFileEnum(0);
  walker.setSleepForFolderEnum(0);
  manager->setFolderWalker(&walker);
  walker.getFolderSize({h("set")});
  // The recorder is filled through delegate calls, which are drained before its fields are read.
  manager->drainDelegateCalls();

  const std::multiset<std::string> all = written();
  // The set shows that the right paths were written, but it hides repeats; the size of the
  // multiset then rules them out.
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), keep);
  EXPECT_EQ(all.size(), keep.size()) << "each file once";
  // The first 1,900 went out during the walk, as two files balanced between the engines.
  EXPECT_GE(manager->writtenSourceFileCount(false), 3);
  using S = QarnSourceFilesProbe::Start;
  // Each start pairs an engine with its file: engine 1 gets number 0 and engine 2 gets number 1.
  // The files written after those start nothing here.
  EXPECT_EQ(manager->starts(), (std::vector<S>{{1, manager->sourceFileName(false, 0)}, {2, manager->sourceFileName(false, 1)}}));
  EXPECT_TRUE(manager->isExcludedFromBackupSet());
  // The name with a line feed is named once as failed.
  ASSERT_EQ(recorder.errors.size(), 1u);
  EXPECT_EQ(recorder.errors[0].file, h("set/d3/bad\nname"));
  EXPECT_TRUE(recorder.enumerationDone);
  EXPECT_EQ(recorder.listsFinished, 1);
  EXPECT_TRUE(recorder.ends().empty()) << "the engines end the run";
  EXPECT_EQ(manager->totalBytes(), 2100) << "only what the engines are given";
}

// The sizes lie on either side of 3 MiB: 3,145,728 is 3 × 1,048,576 and counts as regular, while
// one byte less goes to the small list. Both device flags are set before prepare.
TEST_F(QarnFilters, SmallFilesOfAWifiRunGoToTheirOwnFilesAtTheEnd) {
  file(h("w/small"), 3145727);
  file(h("w/regular"), 3145728);
  settings(Value::dictionary(), Value::dictionary(), Value::dictionary());
  manager->setMIsWifiDevice(true);
  manager->setMIsLocalBackup(true);
  prepare(false);
  FolderEnumerator walker;
  walker.setDelegate(manager.get());
  walker.shouldEnumerateFolder(true);
  walker.getFolderSize({h("w")});
  EXPECT_EQ(lines(false, 0), (Lines{h("w/regular")}));
  EXPECT_EQ(lines(true, 0), (Lines{h("w/small")}));
}

// With no source file there is no engine to end the run, so the manager itself has to report the
// end, as a success and exactly once.
TEST_F(QarnFilters, AWalkThatFindsOnlyExcludedFilesEndsFormally) {
  file(h("only/a.scratch"));
  settings(Value::dictionary(), Value::dictionary(), Value::dictionary({{"scratch", true}}));
  prepare(false);
  FolderEnumerator walker;
  walker.setDelegate(manager.get());
  walker.shouldEnumerateFolder(true);
  walker.getFolderSize({h("only")});
  manager->drainDelegateCalls();
  EXPECT_EQ(recorder.ends(), (Lines{"success"}));
  EXPECT_FALSE(manager->hasSourceFile(false, 0));
  EXPECT_TRUE(manager->starts().empty());
}

// The stop comes before the walk starts, and a.txt is an ordinary file that would otherwise be
// listed, so its absence shows that the stop holds for a walk begun afterwards.
TEST_F(QarnFilters, AStoppedSizeCalculationReportsNothingMore) {
  file(h("s/a.txt"));
  prepare(false);
  FolderEnumerator walker;
  walker.setDelegate(manager.get());
  walker.shouldEnumerateFolder(true);
  manager->setFolderWalker(&walker);
  manager->StopBackupSizeCalculation();
  walker.getFolderSize({h("s")});
  manager->drainDelegateCalls();
  // Each unexpected end is printed by its text, which tells more than a failed count would.
  for (auto& e : recorder.ends()) ADD_FAILURE() << e;
  EXPECT_EQ(recorder.listsFinished, 0);
  EXPECT_FALSE(manager->hasSourceFile(false, 0));
}

TEST(QarnEstimates, RemainingTimeIsTheMeasuredRateWithoutAnyRandomCap) {
  // The estimate is active × left / done: 100 × 1,000,000 / 1,000 gives 100,000 and 10 × 1,000 /
  // 100 gives 100. Nothing left would give 0 but is raised to 5, and the row with nothing done yet
  // also gives 5 instead of dividing by zero.
  struct Case {
    std::int32_t active;
    double left, done;
    std::int32_t seconds;
  } cases[] = {{100, 1000000, 1000, 100000}, {100, 0, 1000, 5}, {10, 50, 100, 5}, {10, 1000, 100, 100}, {0, 10, 0, 5}};
  for (const Case& c : cases)
    EXPECT_EQ(QarnOperationManager::calculateEstimatedTime(c.active, c.left, c.done), c.seconds) << c.active << " " << c.left;
}

// The check needs three records to agree: the temporary checksum of the present key, the key
// checksum kept from the last run, and a user checksum made from the name "svc" itself. The steps
// add them one at a time, so it stays false until the last is there.
TEST(QarnKeyChecksums, TheKeyAndUserChecksumsMustAgreeWithTheLastRun) {
  plomartest::TempKeyTable keys;
  const std::string key =
      platform::text::standardizePath(platform::text::format(keys.value("EncKeyPath"), {"svc"})) + "ENCL";
  const std::string root = platform::text::standardizePath(platform::text::format(keys.value("RootUserFolder"), {"svc"}));
  fs::create_directories(fs::path(key).parent_path());
  fs::create_directories(root);
  ASSERT_TRUE(platform::fileio::atomicWrite(key, "the key"));
  EXPECT_FALSE(QarnOperationManager::validateCheckSums("svc")) << "no checksum files yet";
  QarnOperationManager::createTempCheckSums("svc");
  EXPECT_EQ(platform::fileio::readFile(key + "TEMP.chk"), HVUtility::md5HashOfString("the key"));
  EXPECT_FALSE(QarnOperationManager::validateCheckSums("svc")) << "no record of the last run";
  ASSERT_TRUE(platform::fileio::atomicWrite(key + ".chk", HVUtility::md5HashOfString("the key")));
  ASSERT_TRUE(platform::fileio::atomicWrite(root + "/svc.chk", HVUtility::md5HashOfString("svc")));
  EXPECT_TRUE(QarnOperationManager::validateCheckSums("svc"));
  ASSERT_TRUE(platform::fileio::atomicWrite(key, "another key"));
  // The temporary checksum is made again from the new key while the kept one still describes the
  // old, so the two now differ.
  QarnOperationManager::createTempCheckSums("svc");
  EXPECT_FALSE(QarnOperationManager::validateCheckSums("svc"));
  EXPECT_FALSE(QarnOperationManager::validateCheckSums("../svc"));
}

}  // namespace
