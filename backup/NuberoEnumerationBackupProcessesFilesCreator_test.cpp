// The live walk's input lists: what the walk lists and leaves out, how the lists are split and
// numbered, where line-feed paths and unwritable lists go.

#include "backup/NuberoEnumerationBackupProcessesFilesCreator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"
#include "watch/FolderEnumerator.h"

namespace {

namespace text = platform::text;
using platform::Value;
using OpData = operations::NuberoOperationDataModel;
using Creator = NuberoEnumerationBackupProcessesFilesCreator;

// Stands in for the manager: it supplies the operation data the creator reads its types from and
// records each notice, so tests can check names, order and counts.
class RecordingCreatorDelegate : public operations::NuberoOperationProcessesFilesCreatorProtocol {
 public:
  void didCreateFileWithIndex(std::uint64_t index, const Value& stats, const std::string& prefix) override {
    // Joined the same way as the list's file name, so an entry can be passed straight to lines()
    // to read that file.
    created.push_back(prefix + "_" + std::to_string(index));
    lastStats = stats;
  }
  void didCompleteFileListCreationWithDetails(const std::optional<Value>&) override { ++completions; }
  void updateOperationExtraDataWithKey(const std::string& key) override { extra.push_back(key); }
  void encounteredLessThan3MBForNuberoWifiDevice() override { ++smallFileNotices; }
  std::shared_ptr<OpData> creatorOperationData() const override { return op; }

  std::shared_ptr<OpData> op = std::make_shared<OpData>();
  std::vector<std::string> created;
  std::vector<std::string> extra;
  Value lastStats;
  int completions = 0;
  int smallFileNotices = 0;
};

// Gives each test its own home, key table and operation folder, and a delegate whose operation
// make() fills in.
class LiveWalkCreator : public ::testing::Test {
 protected:
  void SetUp() override {
    home = keys.makeHome("alice");
    opFolder = dir / "op";
    ASSERT_TRUE(platform::fileio::createDirectories(opFolder, 0700));
    // No pauses: the walk's pacing is a setting.
    ASSERT_TRUE(platform::plist::writeFile(keys.value("FileEnumerationSettings"),
                                           Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}})));
  }

  // Builds a creator wired to the shared delegate. The types are written into the delegate's one
  // operation object, so a second call also changes what an earlier creator sees.
  std::unique_ptr<Creator> make(int type, int detailed, int start = 0) {
    delegate.op->setOperationType(type);
    delegate.op->setOperationDetailedType(detailed);
    delegate.op->setOperationStartType(start);
    // Any value but 0 switches the FAT32 limit off; tests of that limit set 0 after this call.
    delegate.op->setLocalBackupDriveFileSystem(1);
    auto c = std::make_unique<Creator>([] { return std::make_unique<FolderEnumerator>(); });
    c->setDelegate(&delegate);
    c->setUserName("svc");
    c->setProfileName("alice");
    c->setPathForOperationFolder(opFolder);
    return c;
  }

  // A missing file reads as no lines, so a list that was not written shows up as a failed
  // comparison and not as a crash.
  std::vector<std::string> lines(const std::string& name) const {
    std::optional<std::string> t = platform::fileio::readFile(opFolder + "/" + name);
    return t ? text::split(*t, "\n") : std::vector<std::string>{};
  }

  // A failed ASSERT leaves only this helper: the test is marked as failed but runs on.
  static void touch(const std::string& path, std::size_t size = 1) {
    ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(path), 0755));
    ASSERT_TRUE(plomartest::writeWholeFile(path, std::string(size, 'x')));
  }

  // Made-up stat data lets didFoundFile judge a 4 GiB file without one on disk, since it calls
  // lstat only when given null.
  static struct stat regular(std::uint64_t size) {
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_size = static_cast<off_t>(size);
    return st;
  }

  // The key's value is a template filled with the service name; when the file does not exist the
  // result is an empty Value.
  Value newlineNames() const {
    return platform::plist::readFile(text::format(keys.value("FilePathForNewineFilesList"), {"svc"})).value_or(Value());
  }

  plomartest::TempKeyTable keys;
  plomartest::TempDir dir{"live-walk-creator"};
  std::string home, opFolder;
  // Creators hold a plain pointer to this object. They are locals of the test bodies, so they are
  // destroyed before the fixture's members.
  RecordingCreatorDelegate delegate;
};

// Runs the whole path once: rules loaded from settings, a real walk, the split, and the files read
// back.
TEST_F(LiveWalkCreator, TheWalkListsEveryFileOnceAndLeavesOutTrashLinksAndSpecialFiles) {
  const std::string set = home + "/Docs";
  // Two names that differ only in case must both be listed.
  touch(set + "/a.txt");
  touch(set + "/A.txt");
  touch(set + "/with space/it's \"quoted\" ]].txt");
  touch(set + "/trailing]");
  touch(set + "/né.txt");
  touch(set + "/empty", 0);
  touch(set + "/.Trash/gone.txt");
  // Shares its first letters with the .Trash folder but must be listed: the folder is matched by
  // its full name, not by a prefix.
  touch(set + "/.Trashed-notes");
  touch(set + "/Skip/x.txt");
  touch(home + "/outside/target.txt");
  // The target lies outside the set, so following the link would add target.txt to the lists.
  ASSERT_EQ(::symlink((home + "/outside").c_str(), (set + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((set + "/pipe").c_str(), 0600), 0);
  // The account's own pipe, in its home.
  const plomartest::AccountIds account = plomartest::ownerOfHome(home);
  ASSERT_EQ(::lchown((set + "/pipe").c_str(), account.uid, account.gid), 0);
  const std::string single = home + "/single.txt";
  touch(single, 5);
  // Has to be written before initializeExcludeController(), which loads the rules.
  const std::string settings = text::format(keys.value("ApplicationUserDefault"), {home});
  ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(settings), 0755));
  ASSERT_TRUE(platform::plist::writeFile(
      settings, Value::dictionary({{"svc", Value::dictionary({{"User specified Exclusion", Value::dictionary({{set + "/Skip", true}})},
                                                              {"enableExcludeHiddenFilesKey", false}})}})));

  auto c = make(1, 8);
  // Mixes a folder, a single file and an entry that does not exist, since a set may name any of
  // these.
  c->setOperationSet({set, single, home + "/missing"});
  c->initializeExcludeController();
  c->startProcessFileCreation();

  std::vector<std::string> listed;
  for (const std::string& name : delegate.created)
    for (const std::string& l : lines(name)) listed.push_back(l);
  // Sorted because the walk's order is not fixed and the paths are spread over four lists.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = {set + "/.Trashed-notes", set + "/A.txt", set + "/a.txt", set + "/empty",
                                       set + "/né.txt", set + "/trailing]",
                                       set + "/with space/it's \"quoted\" ]].txt", single};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // What no backup can copy is named as skipped, each once.
  std::vector<std::pair<std::string, std::string>> skipped = c->skippedItems();
  std::sort(skipped.begin(), skipped.end());
  // The two reasons come by different ways: the link is turned away by the exclusion check, the
  // pipe by the file type test in didFoundFile.
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{{set + "/link", "Reason: skipping symbolic link"},
                                                                      {set + "/pipe", "Reason: skipping non-regular file"}}));
  EXPECT_EQ(delegate.completions, 1);
  // Only the eight listed files count. Excluded and skipped items never reach the splitters, where
  // the counting is done.
  EXPECT_EQ(c->totalFilesConsidered, expected.size());
  // Excluding is reported once, however many folders it kept out.
  EXPECT_EQ(std::count(delegate.extra.begin(), delegate.extra.end(), "EDExcludeDuringEnumeration"), 1);
  // The missing entry is still there after the walk, whereas entries the walk does meet are taken
  // off the list.
  EXPECT_EQ(c->missingFolderBackupsetContent(), std::vector<std::string>{home + "/missing"});
}

TEST_F(LiveWalkCreator, SizeLimitsDecideTheListAFileGoesTo) {
  struct Case {
    const char* what;
    int detailed, driveType, fileSystem;
    std::uint64_t size;
    const char* expectedList;  // "" when the file is left out
  };
  // Each limit is tried on both sides: 3145727 equals 0x2FFFFF and is still small, 3145728 is not.
  // The last row has a tiny file but drive type 1, so the start does not turn the Wi-Fi lists on.
  const Case cases[] = {
      {"largest FAT32 file", 8, 2, 0, 4294967295ull, "File_0"},
      {"4 GiB on FAT32", 8, 2, 0, 4294967296ull, ""},
      {"4 GiB elsewhere", 8, 2, 1, 4294967296ull, "File_0"},
      {"small file on the Wi-Fi device", 9, 0, 1, 3145727, "Wifi_File_0"},
      {"3 MiB on the Wi-Fi device", 9, 0, 1, 3145728, "File_0"},
      {"small file on another Wi-Fi disk", 9, 1, 1, 10, "File_0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Comes before make(), which writes into the delegate's operation: the assignment brings a
    // fresh operation object and empty records.
    delegate = RecordingCreatorDelegate();
    auto c = make(1, k.detailed);
    // Set after make(), which would put the file system back to 1, and before the start, which
    // reads the drive type.
    delegate.op->setLocalBackupDriveType(k.driveType);
    delegate.op->setLocalBackupDriveFileSystem(k.fileSystem);
    c->setOperationSet({});
    c->startProcessFileCreation();  // an empty set: only the flags of the start are set
    const struct stat st = regular(k.size);
    c->didFoundFile(home + "/f", &st);
    // One file is far below the 4000 that trigger a split, so the end of the walk is what writes
    // it.
    c->didEndEnumeration();
    if (*k.expectedList) {
      EXPECT_EQ(delegate.created, std::vector<std::string>{k.expectedList});
    } else {
      EXPECT_TRUE(delegate.created.empty());
    }
    EXPECT_EQ(delegate.smallFileNotices, std::string(k.expectedList) == "Wifi_File_0" ? 1 : 0);
    // Every creator numbers from 0, so the next case would meet the same names.
    platform::fileio::removeFile(opFolder + "/File_0");
    platform::fileio::removeFile(opFolder + "/Wifi_File_0");
  }
}

TEST_F(LiveWalkCreator, LocalListsGoRoundFourWaysAndOthersBalanceTwoByBytes) {
  auto local = make(1, 8);
  // Five files take turns 0, 1, 2, 3, 0, so a and e share the first list. The lists are written in
  // array order at the end, which gives File_0 to File_3.
  local->splitFileListFor4LocalEnginesWithFilesArray({{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}}, false);
  EXPECT_EQ(delegate.created, (std::vector<std::string>{"File_0", "File_1", "File_2", "File_3"}));
  EXPECT_EQ(lines("File_0"), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(lines("File_3"), std::vector<std::string>{"d"});

  delegate.created.clear();
  auto online = make(0, 1);
  // After p10 the totals are 10 and 0, so q4, r4 and s4 go to the second list until it holds 12;
  // t4 then finds 10 against 12 and goes to the first.
  online->splitFileListFor2EnginesWithFilesArray({{"p10", 10}, {"q4", 4}, {"r4", 4}, {"s4", 4}, {"t4", 4}}, false);
  EXPECT_EQ(delegate.created, (std::vector<std::string>{"File_0", "File_1"}));
  EXPECT_EQ(lines("File_0"), (std::vector<std::string>{"p10", "t4"}));
  EXPECT_EQ(lines("File_1"), (std::vector<std::string>{"q4", "r4", "s4"}));
  EXPECT_EQ(online->totalFileSizeConsidered, 26u);

  // 2500 files of one walk hand-over: lists of at most 1000 lines, numbered without gaps.
  delegate.created.clear();
  auto many = make(1, 8);
  Creator::SizedPaths files;
  // 4500 files make 1125 per list. Each list is written at 1000 lines as File_0 to File_3, and the
  // remaining 125 of each follow as File_4 to File_7.
  for (int i = 0; i < 4500; ++i) files.emplace_back("/f" + std::to_string(i), 1);
  many->splitFileListWithFilesArray(files, false);
  EXPECT_EQ(delegate.created.size(), 8u);
  EXPECT_EQ(lines("File_0").size(), 1000u);
  EXPECT_EQ(lines("File_7").size(), 125u);
  EXPECT_EQ(many->totalFilesWriteIntoInputFile, 4500u);
}

TEST_F(LiveWalkCreator, LineFeedPathsAreCountedAndKeptForTheReportNeverListed) {
  struct Case {
    const char* what;
    int type, detailed, start;
    const char* key;  // "" when the creator keeps the path for the manager
  };
  const Case cases[] = {{"local disk", 1, 8, 0, "LocalNewlineFilesList"},
                        {"network drive", 0, 1, 0, "NetworkDriveNewlineFilesList"},
                        {"continuous protection", 0, 0, 2, "CDPBackupeNewlineFilesList"},
                        {"walking online backup", 0, 0, 0, ""}};
  // The newline names file stays in place between cases. Each case has its own key, so the one
  // entry expected under it is unaffected.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    delegate = RecordingCreatorDelegate();
    auto c = make(k.type, k.detailed, k.start);
    c->splitFileListWithFilesArray({{"/x/line\nfeed", 3}, {"/x/plain", 4}}, false);
    // The path with the line feed counts toward both totals, 2 files and 3 + 4 bytes, although it
    // is in no list.
    EXPECT_EQ(c->totalFilesConsidered, 2u);
    EXPECT_EQ(c->totalFileSizeConsidered, 7u);
    EXPECT_EQ(lines("File_0"), std::vector<std::string>{"/x/plain"});
    if (*k.key) {
      EXPECT_EQ(newlineNames()[k.key].asArray().size(), 1u);
      EXPECT_TRUE(c->unrecordedNewlinePaths().empty());
    } else {
      EXPECT_EQ(c->unrecordedNewlinePaths(), std::vector<std::string>{"/x/line\nfeed"});
    }
    platform::fileio::removeFile(opFolder + "/File_0");
  }
}

TEST_F(LiveWalkCreator, AListThatCannotBeWrittenKeepsItsFilesAsFailedAndItsNumberForTheNext) {
  auto c = make(1, 8);
  // A folder in the list's place: the write fails both times.
  ASSERT_TRUE(platform::fileio::createDirectories(opFolder + "/File_0/x", 0700));
  c->splitFileListWithFilesArray({{"/a", 1}}, false);
  EXPECT_TRUE(delegate.created.empty());
  EXPECT_EQ(c->unwrittenPaths(), std::vector<std::string>{"/a"});
  EXPECT_EQ(c->processFilesCreatedCount, 0u);
  // The lines of both failed attempts have been taken back out of the total.
  EXPECT_EQ(c->totalFilesWriteIntoInputFile, 0u);
  // With the obstacle gone, the next list gets the unused number 0, and /a is not tried again.
  std::filesystem::remove_all(opFolder + "/File_0");
  c->splitFileListWithFilesArray({{"/b", 1}}, false);
  EXPECT_EQ(delegate.created, std::vector<std::string>{"File_0"});
  EXPECT_EQ(lines("File_0"), std::vector<std::string>{"/b"});
}

TEST_F(LiveWalkCreator, AMissingEntryOnAVolumeThatIsGoneFlagsAnEjectedDrive) {
  ::setenv("PLOMAR_MEDIA_ROOTS", keys.mediaRoot().c_str(), 1);
  auto c = make(1, 8);
  // Only the first entry lies under a media root, so the second must not add another flag. The
  // path has two parts below the root, so usb alone is tested as the volume.
  c->setOperationSet({keys.mediaRoot() + "/usb/photos", home + "/nothing"});
  c->startProcessFileCreation();
  EXPECT_EQ(std::count(delegate.extra.begin(), delegate.extra.end(), "EDEjectedDriveDuringEnumeration"), 1);
  EXPECT_EQ(delegate.completions, 1);
}

TEST_F(LiveWalkCreator, AStoppedWalkWritesNothingMoreAndStillEnds) {
  const std::string set = home + "/Many";
  for (int i = 0; i < 20; ++i) touch(set + "/f" + std::to_string(i));
  auto c = make(1, 8);
  c->setOperationSet({set});
  // Stopping before the start shows that the start does not reset the stop. The completion is
  // still reported once, so a manager waiting for it is not left hanging.
  c->stopProcessFileCreation();
  c->startProcessFileCreation();
  EXPECT_TRUE(delegate.created.empty());
  EXPECT_EQ(delegate.completions, 1);
}

}  // namespace
