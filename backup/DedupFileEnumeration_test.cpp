/*
 * Runs whole enumerations over small folder trees built under home_ and checks what they leave
 * behind: database rows, side files and the calls the delegate recorded. The tests open an account
 * of kind 0 (plain) or 1 (dedup) and put the backup set and any settings in place before the walk
 * starts, because startEnumeration reads them then. Most use the real folder walker; the last two
 * tests plug in ScriptedWalker through Setup::makeWalker to control exactly what is reported and
 * when. Results are read after startEnumeration returns, so these tests also rely on it finishing
 * its work before returning.
 */
#include "testing/backup/EnumerationTestSupport.h"

#include <sys/stat.h>

#include <functional>

namespace enumtest {
namespace {

// 9000 files fill two batches of 4000 and leave 1000, which shows that the unfilled last batch is
// written when the walk ends. File i goes into folder i / 1000 and has 1 + i % 7 bytes, so f6 lies
// in d0 with 7 bytes and f5.JPG beside it with 6.
TEST_F(EnumerationTest, NineThousandFilesOfAPlainAccountGoInBatchesOf4000_4000_1000) {
  open(0);
  const std::string set = home_ + "/Documents";
  for (int i = 0; i < 9000; ++i)
    touch(set + "/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + (i == 5 ? ".JPG" : ""), 1 + i % 7);
  backupSet({set}, false);
  DedupFileEnumeration& e = enumeration(0);
  e.startEnumeration();
  EXPECT_EQ(e.insertedBatchSizes(), (std::vector<std::size_t>{4000, 4000, 1000}));
  EXPECT_EQ(fileCount(), 9000);
  EXPECT_EQ(e.fileCountUpdation(), 9000);
  EXPECT_FALSE(e.isEnumerationProgress());
  EXPECT_EQ(column(set + "/d0/f6", "FILE_SIZE"), "7");
  // touch was given no time here, so this also fixes 1600000000 as the modification time the
  // helper sets by default.
  EXPECT_EQ(column(set + "/d0/f6", "FILE_LMD"), DedupFileEnumeration::convertDateFormatToGMT(1600000000));
  EXPECT_EQ(column(set + "/d0/f6", "EXCLUDED"), "0");
  EXPECT_EQ(column(set + "/d0/f6", "THUMB"), "0");
  // The upper-case extension is deliberate: a picture must be recognised whatever the case of its
  // ending.
  EXPECT_EQ(column(set + "/d0/f5.JPG", "THUMB"), "1");
  EXPECT_EQ(column(set + "/d0/f5.JPG", "FILE_SIZE"), "6");
  EXPECT_EQ(column(set + "/d0/f5.JPG", "BKSET_NAME"), "Default Backupset_" + std::string(kProfile));
}

// Each case disturbs one thing before the walk and looks for its text inside walkFailure(). The
// healthy case comes with an empty text and must record all 5 files, so a walk that reports a
// failure without cause is caught too.
TEST_F(EnumerationTest, AWalkThatDoesNotRecordTheWholeSetSaysWhy) {
  const std::string set = home_ + "/Walked";
  for (int i = 0; i < 5; ++i) touch(set + "/f" + std::to_string(i));
  const std::string status = userFile("UserStatusForDedup");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* why;  // "" when the walk recorded everything
  } cases[] = {
      {"a healthy walk", [] {}, ""},
      {"switched off for the account",
       [&] {
         platform::fileio::createDirectories(text::deletingLastPathComponent(status), 0755);
         platform::plist::writeFile(status, Value::dictionary({{"EnumerationStatus", "0"}}));
       },
       "switched off"},
      {"a database that refuses the batch", [&] { db_->setShouldStopDBOperation(true); }, "could not be recorded"},
  };
  for (const Case& c : cases) {
    open(0);
    backupSet({set}, false);
    // Must come after open and backupSet and before the walk, since it alters the status file or
    // the database that the walk is about to use.
    c.arrange();
    DedupFileEnumeration& e = enumeration(0);
    e.startEnumeration();
    const std::string why = e.walkFailure();
    if (*c.why == '\0') {
      EXPECT_EQ(why, "") << c.name;
      EXPECT_EQ(fileCount(), 5) << c.name;
    } else {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
    // Undone after every case, whether or not it was changed. A status file left in place would
    // switch off the walk of the database case too, and that case would then report the wrong
    // reason.
    platform::fileio::removeFile(status);
    db_->setShouldStopDBOperation(false);
  }
}

// Needs a file system that tells a.txt from A.txt; on one that does not, both touches reach the
// same file and the count falls short. The four rows are a.txt, A.txt, Backups.backupdb/x and
// Backups.backupdb/kept-link.
TEST_F(EnumerationTest, NamesThatDifferOnlyInCaseAreTwoRowsAndLinksStayOut) {
  open(0);
  const std::string set = home_ + "/Work";
  touch(set + "/a.txt");
  touch(set + "/A.txt");
  ASSERT_EQ(::symlink("/etc/passwd", (set + "/link").c_str()), 0);
  touch(set + "/Backups.backupdb/x");
  // Inside a Backups.backupdb folder a link is recorded like a file, unlike the one directly in
  // the set.
  ASSERT_EQ(::symlink("x", (set + "/Backups.backupdb/kept-link").c_str()), 0);
  backupSet({set}, false);
  DedupFileEnumeration& e = enumeration(0);
  e.startEnumeration();
  EXPECT_EQ(column(set + "/a.txt", "FILE_SIZE"), "1");
  EXPECT_EQ(column(set + "/A.txt", "FILE_SIZE"), "1");
  // An empty answer from column means that the path has no row.
  EXPECT_EQ(column(set + "/link", "FILE_SIZE"), "");
  EXPECT_NE(column(set + "/Backups.backupdb/kept-link", "FILE_SIZE"), "");
  EXPECT_EQ(fileCount(), 4);
  // The link left out is kept for the backup to name as skipped, once.
  const std::vector<DedupFileEnumeration::SkippedEntry> skipped = e.skippedEntries();
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].path, set + "/link");
  EXPECT_EQ(skipped[0].reason, "Reason: skipping symbolic link");
}

// Three files remain: keep.txt, .Trash-like/kept.txt and Skip2/y.txt. The last two have near twins
// that are left out, .Trash and Skip, so a rule that compared only the beginning of a path would
// lose them and fail the count.
TEST_F(EnumerationTest, TrashFoldersAndExcludedPathsAreNotWalked) {
  open(0);
  const std::string set = home_ + "/Docs";
  touch(set + "/keep.txt");
  touch(set + "/.Trash/gone.txt");
  touch(set + "/sub/.Trashes/gone.txt");
  touch(set + "/.Trash-like/kept.txt");  // not a trash folder: only whole names count
  touch(set + "/Skip/x.txt");
  touch(set + "/Skip2/y.txt");
  // Hidden files are let in on purpose. Otherwise .Trash-like could be left out for its leading
  // dot, and the test would say nothing about the trash rule.
  settings(Value::dictionary({{"User specified Exclusion", Value::dictionary({{set + "/Skip", true}})},
                              {"enableExcludeHiddenFilesKey", false}}));
  backupSet({set}, false);
  DedupFileEnumeration& e = enumeration(0);
  e.startEnumeration();
  EXPECT_NE(column(set + "/keep.txt", "FILE_SIZE"), "");
  EXPECT_NE(column(set + "/.Trash-like/kept.txt", "FILE_SIZE"), "");
  EXPECT_NE(column(set + "/Skip2/y.txt", "FILE_SIZE"), "");
  EXPECT_EQ(fileCount(), 3);
  EXPECT_TRUE(e.didExclude());
}

// 25 names with a line feed and 5 plain ones share a folder but must take separate ways: the first
// to the side file and delegate_->newlineNames, the others to the checksum slices. A line feed
// inside a slice would break a list that holds one path per line.
TEST_F(EnumerationTest, LineFeedNamesOfADedupAccountAreKeptApartInGroupsOfTen) {
  open(1);
  const std::string set = home_ + "/Notes";
  for (int i = 0; i < 25; ++i) touch(set + "/line\nfeed" + std::to_string(i));
  for (int i = 0; i < 5; ++i) touch(set + "/plain" + std::to_string(i));
  backupSet({set}, true);
  DedupFileEnumeration& e = enumeration(1);
  e.startEnumeration();
  std::optional<Value> names =
      platform::plist::readFile(text::format(keys_->value("FilePathForNewineFilesList"), {kUser}));
  ASSERT_TRUE(names);
  EXPECT_EQ((*names)["OnlineNewlineFilesList"].size(), 25u);
  // Only the plain paths reach the checksum lists; the line-feed names are handed on apart.
  std::size_t handed = 0;
  for (const auto& slice : delegate_->checksumSlices)
    for (const auto& p : slice) {
      EXPECT_EQ(p.find('\n'), std::string::npos);
      ++handed;
    }
  EXPECT_EQ(handed, 5u);
  EXPECT_EQ(delegate_->newlineNames.size(), 25u);

  e.removeNewlineFileInPlist(set + "/line\nfeed1");
  // Read again from disk, because the value held so far is the state before the removal.
  names = platform::plist::readFile(text::format(keys_->value("FilePathForNewineFilesList"), {kUser}));
  EXPECT_EQ((*names)["OnlineNewlineFilesList"].size(), 24u) << "line\\nfeed10..19 share the text but stay";
}

// Each item holds files of 10 and 5 bytes, hence 15 bytes and a count of 2. Four items are the
// smallest number that shows both a report from the every-third counter and a remainder for the
// end of the walk.
TEST_F(EnumerationTest, ADedupWalkWritesItemSizesAndHandsOnSizeDetails) {
  open(1);
  std::vector<std::string> items;
  for (int i = 0; i < 4; ++i) {
    items.push_back(home_ + "/item" + std::to_string(i));
    touch(items.back() + "/a", 10);
    touch(items.back() + "/b", 5);
  }
  backupSet(items, true);
  DedupFileEnumeration& e = enumeration(1);
  e.startEnumeration();
  std::optional<Value> sizes = platform::plist::readFile(userFile("DedupBackupsetSize"));
  ASSERT_TRUE(sizes);
  // "0" marks a folder; the size file stores the kind as text but the size and count as integers.
  EXPECT_EQ((*sizes)[items[2]]["IsFile"].asString(), "0");
  EXPECT_EQ((*sizes)[items[2]]["fileSize"].asInt(), 15);
  EXPECT_EQ((*sizes)[items[2]]["fileCount"].asInt(), 2);
  std::optional<Value> counts = platform::plist::readFile(userFile("BackupsetSizePath"));
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)[items[0]].asString(), "2");
  // After the third item, and once more at the end of the walk.
  ASSERT_EQ(delegate_->sizeDetails.size(), 2u);
  // The fourth item was not yet measured when the first report went out, so finding it here shows
  // that the last report is up to date.
  EXPECT_EQ(delegate_->sizeDetails.back()[items[3]]["size"].asString(), "15");
  EXPECT_EQ(e.checksumCreationStatus(), 1) << "checksum lists were handed out";

  e.deletePlistData();
  sizes = platform::plist::readFile(userFile("DedupBackupsetSize"));
  // Only IsFile is left of the entry after deletePlistData.
  EXPECT_EQ((*sizes)[items[1]].size(), 1u);
}

// Three files cover the outcomes: same.txt matches its old record in size and time and keeps its
// checksum, changed.txt differs in time, and new.txt has no old record. Only the last two may be
// handed out for new checksums.
TEST_F(EnumerationTest, UnchangedFilesOfADedupAccountKeepTheirChecksums) {
  open(1);
  const std::string set = home_ + "/Keep";
  touch(set + "/same.txt", 100);
  touch(set + "/changed.txt", 100);
  touch(set + "/new.txt", 100);
  // The previous database knows two of them with checksums and seek ids.
  Array known;
  for (const char* name : {"/same.txt", "/changed.txt"}) {
    known.push_back(Value::dictionary({{ChecksumFileRecord::kFileName, set + name},
                                       {ChecksumFileRecord::kValue, "abcdef0123456789"},
                                       {ChecksumFileRecord::kWriteFileSize, "100"},
                                       {ChecksumFileRecord::kFileLMD, DedupFileEnumeration::convertDateFormatToGMT(1600000000)},
                                       {ChecksumFileRecord::kFileSeekId, "11"},
                                       {ChecksumFileRecord::kFolderSeekId, "22"},
                                       {ChecksumFileRecord::kFullPathSeekId, "33"},
                                       {ChecksumFileRecord::kBackupStatus, 0},
                                       {ChecksumFileRecord::kConsidered, "1"},
                                       {ChecksumFileRecord::kIsExcluded, "0"},
                                       {ChecksumFileRecord::kCdpConsidered, "0"},
                                       {ChecksumFileRecord::kLinkConsidered, "0"}}));
  }
  ASSERT_TRUE(db_->insertChecksumConsideredAndBackupstatusInHvfile(known, kProfile, kOnline, false, false));
  // The order matters. The records are copied to the cache database and then deleted from the main
  // one, so the walk can find the old checksum nowhere but in the cache.
  db_->copyMainDBToCacheDB();
  ASSERT_TRUE(db_->isCacheDBExists());
  ASSERT_TRUE(db_->deleteAllRecordsforProfileName(kProfile, kOnline));
  // The size stays 100 and the time moves by one second, so the time alone has to reveal the
  // change.
  touch(set + "/changed.txt", 100, 1600000001);
  backupSet({set}, true);
  enumeration(1).startEnumeration();
  EXPECT_EQ(column(set + "/same.txt", "HASH_VALUE"), "abcdef0123456789");
  ASSERT_EQ(delegate_->checksumSlices.size(), 1u);
  std::vector<std::string> handed = delegate_->checksumSlices[0];
  // Sorted because the order in which files are handed out is not part of what is promised.
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{set + "/changed.txt", set + "/new.txt"}));
}

// Key "1" is missing. A reader that counted upwards and stopped at the first absent key would
// return just the folder of "0".
TEST_F(EnumerationTest, EveryNumberedKeyOfTheOrderedBackupSetIsReadDespiteAGap) {
  open(1);
  touch(home_ + "/zero/a");
  touch(home_ + "/two/b");
  platform::plist::writeFile(userFile("DedupBackupsetOrder"),
                             Value::dictionary({{"0", home_ + "/zero"}, {"2", home_ + "/two"}}));
  EXPECT_EQ(enumeration(1).readBackupSet(), (std::vector<std::string>{home_ + "/zero", home_ + "/two"}));
}

// The folder and the backup set are both in order, so the status value alone accounts for the
// missing rows and for isValidBackupSet() being false.
TEST_F(EnumerationTest, DedupStatusZeroPreventsTheWalk) {
  open(0);
  touch(home_ + "/S/a");
  backupSet({home_ + "/S"}, false);
  platform::plist::writeFile(userFile("UserStatusForDedup"), Value::dictionary({{"EnumerationStatus", "0"}}));
  DedupFileEnumeration& e = enumeration(0);
  e.startEnumeration();
  EXPECT_EQ(fileCount(), 0);
  EXPECT_FALSE(e.isValidBackupSet());
}

}  // namespace
}  // namespace enumtest

namespace enumtest {
namespace {

TEST_F(EnumerationTest, ABackupSetFileReplacedByAFifoOrALinkIsNotRead) {
  open(0);
  touch(home_ + "/S/a");
  touch(home_ + "/elsewhere.plist");
  const std::string setFile = userFile("BackupsetPath");
  platform::Array list{Value(home_ + "/S")};
  platform::plist::writeFile(home_ + "/elsewhere.plist", Value(list));
  // An ordinary open of a FIFO for reading waits until somebody opens it for writing. Nobody does
  // here, so a plain read would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(setFile.c_str(), 0644), 0);
  DedupFileEnumeration& e = enumeration(0);
  e.startEnumeration();  // returns: a FIFO never blocks the read
  EXPECT_FALSE(e.isValidBackupSet());
  ::unlink(setFile.c_str());
  // The FIFO had to be unlinked first, since symlink fails when the name is already taken.
  ASSERT_EQ(::symlink((home_ + "/elsewhere.plist").c_str(), setFile.c_str()), 0);
  e.startEnumeration();
  EXPECT_FALSE(e.isValidBackupSet());
  EXPECT_EQ(fileCount(), 0);
}

}  // namespace
}  // namespace enumtest

namespace enumtest {
namespace {

// A walker that reports what the test gives it and lists denied folders.
class ScriptedWalker : public FolderWalker {
 public:
  // Called from getFolderSizeForDedup with the delegate, so the test's reports arrive on the
  // thread that runs the walk.
  std::function<void(folderEnumeratorDelegateProtocol&)> script;
  std::vector<std::string> denied;
  // Borrowed, not owned. setDelegate has to run before getFolderSizeForDedup, which dereferences
  // it without a check.
  folderEnumeratorDelegateProtocol* d = nullptr;
  void setDelegate(folderEnumeratorDelegateProtocol* delegate) override { d = delegate; }
  void shouldEnumerateFolder(bool) override {}
  void stopEnumeration() override {}
  void setSleepForFileEnum(double) override {}
  void setSleepForFolderEnum(double) override {}
  double sleepForFolderEnum() const override { return 0; }
  void applyEnumerationSettings() override { applied.push_back("settings"); }
  void applyEnumerationSettingsForWaitingBackup() override { applied.push_back("waiting backup"); }
  // Records which of the two pause settings was asked for, in call order, so a test can compare
  // both the choice and the number of calls.
  std::vector<std::string> applied;
  std::vector<std::string> permissionDeniedFolders() const override { return denied; }
  void setReadingAccount(std::optional<platform::AccountRights>) override {}
  void clearData() override {}
  // Ignores the folders it is given; what is found comes from the script alone. The end is
  // reported here for every script, so the scripts need not do it themselves.
  void getFolderSizeForDedup(const std::vector<std::string>&) override {
    script(*d);
    d->didEndCalculation();
  }
};

TEST_F(EnumerationTest, AWalkThatARunningOnlineBackupWaitsOnTakesTheWaitingBackupsPauses) {
  open(0);
  touch(home_ + "/S/f");
  backupSet({home_ + "/S"}, false);
  struct stat st{};
  ::lstat((home_ + "/S/f").c_str(), &st);
  // The first member is what the delegate gives as the running backup. Zero is a value like any
  // other here and means that one is running; only nullopt means none.
  const std::pair<std::optional<int>, std::vector<std::string>> cases[] = {
      {std::nullopt, {"settings"}},
      {0, {"waiting backup", "waiting backup"}},  // at the start and after the batch
  };
  for (const auto& [running, expected] : cases) {
    delegate_->runningBackup = running;
    std::vector<std::string> applied;
    DedupFileEnumeration::Setup s;
    s.userName = kUser;
    s.profileName = kProfile;
    s.accountKind = 0;
    // The fixture's db_ keeps ownership. The empty deleter stops the enumeration from deleting the
    // database when its shared pointer goes, which would free it twice.
    s.database = std::shared_ptr<DataBaseController>(db_.get(), [](DataBaseController*) {});
    s.delegate = delegate_;
    s.makeWalker = [&] {
      auto w = std::make_unique<ScriptedWalker>();
      // self is a plain pointer taken before w is returned. Capturing w by reference would leave
      // the script with a dangling local, while the walker itself stays where it is when its
      // unique_ptr moves.
      w->script = [&, self = w.get()](folderEnumeratorDelegateProtocol& d) {
        // 4000 reports fill exactly one batch, which is what brings on the second "waiting backup"
        // entry. The paths need not exist, since every report carries the stat of the one real
        // file.
        for (int i = 0; i < 4000; ++i) d.didFoundFile(home_ + "/S/f" + std::to_string(i), &st);
        // Copied while the script still runs, because the walker belongs to the enumeration and
        // may be gone once the walk is over.
        applied = self->applied;
      };
      return w;
    };
    auto e = std::make_unique<DedupFileEnumeration>(std::move(s));
    e->startEnumeration();
    EXPECT_EQ(applied, expected) << (running ? "backup running" : "no backup");
  }
  delegate_->runningBackup.reset();
}

// Starts the same enumeration twice. The first walk is switched off between its two batches of
// 4000 and must stop; the second runs to its end and must write the list of denied folders.
TEST_F(EnumerationTest, DeniedFoldersAreWrittenAtTheEndAndAStatusOfZeroStopsTheNextBatch) {
  open(0);
  touch(home_ + "/S/f");
  backupSet({home_ + "/S"}, false);
  DedupFileEnumeration::Setup s;
  s.userName = kUser;
  s.profileName = kProfile;
  s.accountKind = 0;
  s.database = std::shared_ptr<DataBaseController>(db_.get(), [](DataBaseController*) {});
  s.delegate = delegate_;
  const std::string status = userFile("UserStatusForDedup");
  // Kept outside the scripts so that the count carries over from the first start to the second.
  int runs = 0;
  s.makeWalker = [&] {
    auto w = std::make_unique<ScriptedWalker>();
    w->denied = {home_ + "/S/locked"};
    w->script = [&, self = w.get()](folderEnumeratorDelegateProtocol& d) {
      struct stat st{};
      ::lstat((home_ + "/S/f").c_str(), &st);
      for (int i = 0; i < 4000; ++i) d.didFoundFile(home_ + "/S/f" + std::to_string(i), &st);
      // Written after the first 4000 reports, so the walk begins normally and meets the "0" at its
      // next batch. The second run must not write it again, or it would stop as well and leave no
      // list of denied folders.
      if (++runs == 1) platform::plist::writeFile(status, Value::dictionary({{"EnumerationStatus", "0"}}));
      for (int i = 4000; i < 8000; ++i) d.didFoundFile(home_ + "/S/f" + std::to_string(i), &st);
      (void)self;
    };
    return w;
  };
  auto e = std::make_unique<DedupFileEnumeration>(std::move(s));
  e->startEnumeration();
  // The second batch is never written (the first may be cancelled with the stop).
  EXPECT_LE(fileCount(), 4000);
  EXPECT_TRUE(e->stopEnum());
  bool refreshed = false;
  // Searches all messages, since refreshView may have others before or after it.
  for (const Value& m : delegate_->messages) refreshed = refreshed || m["type"].asString() == "refreshView";
  EXPECT_TRUE(refreshed);
  // A stopped walk writes no end-of-walk files; a finished one lists the denied folders.
  platform::fileio::removeFile(status);
  e->startEnumeration();
  // This file holds a plain array of paths, not a dictionary, which is why the entry is read by
  // position.
  std::optional<Value> denied = platform::plist::readFile(userFile("PermissionDeniedFolderFilePath"));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->at(0).asString(), home_ + "/S/locked");
}

}  // namespace
}  // namespace enumtest
