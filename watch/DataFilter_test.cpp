/*
 * Checks the filter's verdicts through DataFilter and, for positions and pattern details, through
 * FileRef, BasicRegex and FolderPath directly. Each test builds its own objects, so no stage or
 * remembered folder carries over. Tables of paths pair near misses with matches, because the
 * boundaries between components are where a verdict flips.
 */
#include "watch/DataFilter.h"

#include <gtest/gtest.h>

namespace watch {
namespace {

// The FileRef only views path, which outlives the call, so a temporary string made from a literal
// is fine here.
int verdict(DataFilter& f, const std::string& path) {
  FileRef ref;
  ref.File(path);
  return f.FileChangeEvent(ref);
}

TEST(DataFilter, AWatchListMatchesWholePathComponentsExactly) {
  DataFilter f;
  // The second entry relies on its trailing "/" being removed: kept, the byte after the prefix in
  // /srv/set/deep/f would be "d" and the path would be refused.
  f.SetFolderWatchList({"/Users/a/Docs", "/srv/set/"});
  struct Case {
    const char* path;
    int expected;
  } cases[] = {
      {"/Users/a/Docs", 1},        {"/Users/a/Docs/x.txt", 1}, {"/Users/a/Docs/", 1},
      {"/Users/a/Docs2/x", -1},    {"/Users/a/Doc", -1},       {"/users/a/docs/x.txt", -1},
      {"/srv/set/deep/f", 1},      {"/srv/settings", -1},      {"/Users/a", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(f, c.path), c.expected) << c.path;
}

TEST(DataFilter, TheRootFolderPassesEveryAbsolutePath) {
  DataFilter f;
  f.SetFolderWatchList({"/"});
  EXPECT_EQ(verdict(f, "/"), 1);
  EXPECT_EQ(verdict(f, "/any/thing"), 1);
  // A relative path has no leading "/", so even the root folder does not hold it.
  EXPECT_EQ(verdict(f, "relative"), -1);
}

TEST(DataFilter, NoStageRejectsEverythingAndEmptyListsLeaveStagesAbsent) {
  DataFilter f;
  EXPECT_EQ(verdict(f, "/a/b"), -1);
  // Empty lists must not count as stages that pass, or the verdict would turn to 1.
  f.SetFolderWatchList({});
  f.SetIncludeFileTypes({});
  f.SetExcludeAbsPathList({});
  EXPECT_EQ(verdict(f, "/a/b"), -1);
  f.SetFolderWatchList({"/a"});
  f.SetFolderWatchList({});  // cleared: nothing passes any more
  EXPECT_EQ(verdict(f, "/a/b"), -1);
}

TEST(DataFilter, AnExclusionOnlyFilterPassesWhatItDoesNotReject) {
  DataFilter f;
  f.SetExcludeAbsPathList({"/a/tmp"});
  EXPECT_EQ(verdict(f, "/a/tmp/x"), -1);
  EXPECT_EQ(verdict(f, "/a/tmp"), -1);
  // The byte after the prefix /a/tmp is "f", so the exclusion does not apply, and having got
  // through that one stage is enough for 1.
  EXPECT_EQ(verdict(f, "/a/tmpfile"), 1);
  EXPECT_EQ(verdict(f, "/b/c"), 1);
}

TEST(DataFilter, FileTypesMatchTheExtensionOfTheLastComponentExactly) {
  DataFilter f;
  f.SetIncludeFileTypes({".png", ".jpg"});
  EXPECT_EQ(verdict(f, "/a/b.jpg"), 1);
  EXPECT_EQ(verdict(f, "/a/b.JPG"), -1);
  EXPECT_EQ(verdict(f, "/a/b"), -1);
  // The trailing "/" is met first when walking back, so the location is -1 and the type stage
  // rejects.
  EXPECT_EQ(verdict(f, "/a/b.jpg/"), -1);
  EXPECT_EQ(verdict(f, "/a.jpg/b"), -1);
}

TEST(DataFilter, ExcludedNamesAndPatternsRejectInsideTheWatchedSet) {
  DataFilter f;
  f.SetFolderWatchList({"/w"});
  f.SetExcludeFiles({".DS_Store"});
  // Both are matched from the last component on: "~lock" fits the first, while "a~lock" does not
  // start with "~". The second needs a real ".", which "ftmp" lacks.
  f.SetExcludeFileNamePattern({"~.*", ".*\\.tmp"});
  f.SetExcludeFolderPattern({"/w/cache/.*"});
  struct Case {
    const char* path;
    int expected;
  } cases[] = {
      {"/w/.DS_Store", -1}, {"/w/x.DS_Store", 1}, {"/w/~lock", -1},    {"/w/a~lock", 1},
      {"/w/f.tmp", -1},     {"/w/ftmp", 1},       {"/w/cache/x", -1},  {"/w/cachex", 1},
      {"/w/doc.txt", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(f, c.path), c.expected) << c.path;
}

TEST(DataFilter, PatternsFoldCaseOnlyWhenAskedAndMustCoverTheWholeRest) {
  FileRef ref;
  std::string p = "/x/Report.doc";
  ref.File(p);
  int last = FileRef::LocateLastComponent(p);
  EXPECT_TRUE(BasicRegex("REPORT.DOC", true).MatchesIndexFileRef(ref, last));
  EXPECT_FALSE(BasicRegex("REPORT.DOC", false).MatchesIndexFileRef(ref, last));
  // "Report" leaves ".doc" uncovered, so a matching beginning is not enough.
  EXPECT_FALSE(BasicRegex("Report", false).MatchesIndexFileRef(ref, last));
  EXPECT_TRUE(BasicRegex("R.*t.*c", false).MatchesIndexFileRef(ref, last));
  // The start index 13 equals the length, so the empty pattern has nothing left to cover; from
  // index 3 ten characters remain.
  EXPECT_TRUE(BasicRegex("", false).MatchesIndexFileRef(ref, p.size()));
  EXPECT_FALSE(BasicRegex("", false).MatchesIndexFileRef(ref, last));
}

TEST(DataFilter, FileTypeLocationFollowsTheLastComponent) {
  EXPECT_EQ(FileRef::LocateFileType("/a/b.txt"), 4);
  EXPECT_EQ(FileRef::LocateFileType("/a.d/b"), -1);
  EXPECT_EQ(FileRef::LocateFileType("/a/b.txt/"), -1);
  // With neither "." nor "/" the location is 0, so the type stage would compare the whole name.
  EXPECT_EQ(FileRef::LocateFileType("plain"), 0);
  EXPECT_EQ(FileRef::LocateLastComponent("/a/b"), 3);
  EXPECT_EQ(FileRef::LocateLastComponent("b"), 0);
}

TEST(DataFilter, ASecondTestInTheSameFolderFindsItFirst) {
  FolderPath list;
  list.SetFolders({"/a", "/b", "/c"});
  FileRef ref;
  std::string p = "/c/x";
  ref.File(p);
  int found = -1;
  ASSERT_EQ(list.Compare(ref, &found), 0);
  EXPECT_EQ(found, 2);
  std::string q = "/c/y";
  ref.File(q);
  ASSERT_EQ(list.Compare(ref, &found), 0);
  // The second search starts at index 2 and matches on its first step, yet the answer is the
  // position in the list, not the number of steps.
  EXPECT_EQ(found, 2);
}

}  // namespace
}  // namespace watch
