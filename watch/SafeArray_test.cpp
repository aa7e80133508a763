/*
 * Checks that the path list hands over each item once, also under concurrent pushes, and that the
 * folder-set tests respect component boundaries. A last test parses a folder size line and reads
 * its two values back as text.
 */
#include "watch/SafeArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

TEST(SafeArray, TakingTheListLeavesItEmptyAndAnswersEachItemOnce) {
  SafeArray list;
  EXPECT_TRUE(list.dataArray().empty());
  for (const char* p : {"a", "b", "a"}) list.pushDataAtEnd(p);
  std::vector<std::string> got = list.dataArray();
  // The answer comes out of a hash set in no fixed order, so it is sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(list.dataArray().empty());
}

TEST(SafeArray, PathsPushedFromManyThreadsAreAllTaken) {
  SafeArray list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // The thread number in front makes all 4 x 1000 strings distinct, so removing duplicates
      // cannot lower the total.
      for (int i = 0; i < 1000; ++i) list.pushDataAtEnd(std::to_string(t) + "/" + std::to_string(i));
    });
  std::size_t taken = 0;
  // These takes may run while the threads still push; whatever they miss stays in the list for the
  // take after the joins.
  for (int i = 0; i < 20; ++i) taken += list.dataArray().size();
  for (auto& th : threads) th.join();
  taken += list.dataArray().size();
  EXPECT_EQ(taken, 4000u);
}

TEST(PathSet, PrefixTestsCompareWholeComponents) {
  // The empty member must match nothing. "/Use" is a textual prefix of "/Users/a", but the next
  // character is 'r' and not '/', so both answers are false.
  const std::set<std::string> members = {"/Users/a", ""};
  struct Case {
    const char* s;
    bool hasPrefix;
    bool fileHasPrefix;
  } cases[] = {
      {"/Users", true, false},       {"/Users/a", true, true},   {"/Users/a/b", false, true},
      {"/Users/ab", false, false},   {"", false, false},         {"/Use", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathSet::HasPrefix(members, c.s), c.hasPrefix) << c.s;
    EXPECT_EQ(PathSet::fileHasPrefix(members, c.s), c.fileHasPrefix) << c.s;
  }
}

}  // namespace

#include "engine/HVSYNCParser.h"
#include "engine/FolderSizeData.h"

namespace {

TEST(FolderSizeData, KeepsTheTwoValuesOfAFolderSizeLineAsText) {
  FolderSizeData d;
  ASSERT_EQ(HVSYNCParser::ParseLineStr("[123456][42]", d, HVSYNCParser::kFolderSizeInfo),
            HVSYNCParser::kParsed);
  EXPECT_EQ(d.folder_size(), "123456");
  EXPECT_EQ(d.files_count(), "42");
  // A key other than the expected ones must leave the stored count as it was.
  d.Data("9", "other");
  EXPECT_EQ(d.files_count(), "42");
}

}  // namespace
