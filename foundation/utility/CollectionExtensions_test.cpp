/*
 * Checks the list, archive and dictionary helpers against real files in temporary folders and the
 * real mount table. The media source, the running total and the media-roots environment variable
 * are process-wide, so the tests that change them set a known start or put the old state back,
 * which keeps them independent of their order. The archive tests write with one set of classes and
 * read with another to show what the reader accepts.
 */
#include "foundation/utility/CollectionExtensions.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "platform/FileIO.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using platform::Array;
using platform::Dictionary;
using platform::Value;
namespace archive = platform::archive;

// The class description the writer needs for a schedule record; the reader is given the bare class
// name instead.
const std::vector<archive::ClassInfo> kScheduleClasses = {{"NuberoScheduleItem", {"NSObject"}}};

// The class-name entry is what makes this dictionary a record of that class; the fixed start date
// lets two items with the same arguments compare equal.
Value scheduleItem(const std::string& user, std::int64_t frequency) {
  return Value::dictionary({{archive::kClassNameKey, "NuberoScheduleItem"},
                            {"userName", user},
                            {"frequency", frequency},
                            {"startDate", platform::Date{1700000000}}});
}

// An empty input gives none, while a filled input without a match gives an empty list. "/ab" shows
// that the slash in the prefix counts.
TEST(CollectionExtensionsArray, ObjectsWithPrefix) {
  EXPECT_FALSE(CollectionExtensions::objectsWithPrefix({}, "/a"));
  const auto found = CollectionExtensions::objectsWithPrefix({"/a/x", "/b", "/a/y", "/ab"}, "/a/");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<std::string>{"/a/x", "/a/y"}));
  const auto none = CollectionExtensions::objectsWithPrefix({"/b"}, "/a");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(CollectionExtensionsArray, Queue) {
  std::vector<std::string> q;
  EXPECT_FALSE(CollectionExtensions::dequeueObject(q));
  EXPECT_TRUE(q.empty());
  CollectionExtensions::enqueueObject(q, std::string("a"));
  CollectionExtensions::enqueueObject(q, std::string("b"));
  EXPECT_EQ(CollectionExtensions::dequeueObject(q), "a");
  EXPECT_EQ(CollectionExtensions::dequeueObject(q), "b");
  EXPECT_FALSE(CollectionExtensions::dequeueObject(q));

  // The queue helpers are templates, so the same calls are tried on the value array as well as on
  // a plain vector.
  Array values;
  CollectionExtensions::enqueueObject(values, Value(1));
  EXPECT_EQ(CollectionExtensions::dequeueObject(values).value_or(Value()).asInt(), 1);
}

class CollectionExtensionsMedia : public ::testing::Test {
 protected:
  // An empty function restores the default source; otherwise a later test would still see this
  // test's folder as a medium.
  void TearDown() override { CollectionExtensions::setRemovableMediaPathsSource({}); }
};

TEST_F(CollectionExtensionsMedia, DropsPathsOnMediaAndPathsThatCannotBeAsked) {
  plomartest::TempDir t("collext");
  fs::create_directories(t / "media/STICK/photos");
  fs::create_directories(t / "media/STICK2/docs");
  const std::string stick = t / "media/STICK";
  CollectionExtensions::setRemovableMediaPathsSource([stick] { return std::vector<std::string>{stick}; });
  // The medium and the folder below it go in the first pass, "missing" goes in the second because
  // statfs fails on it, and the other two remain in their order.
  std::vector<std::string> paths{"/", stick, t / "media/STICK/photos", t / "media/STICK2/docs", t / "missing"};
  CollectionExtensions::filterRemovableMediaFilePaths(paths);
  // A medium's neighbour with a longer name stays; a path that cannot be asked goes.
  EXPECT_EQ(paths, (std::vector<std::string>{"/", t / "media/STICK2/docs"}));
}

TEST_F(CollectionExtensionsMedia, DefaultSourceReadsMountsBelowMediaRoots) {
  plomartest::TempDir t("collext");
  const char* old = std::getenv("PLOMAR_MEDIA_ROOTS");
  // Copied before the variable is changed, since setenv may invalidate the text getenv returned.
  // From here on the old pointer only tells whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("PLOMAR_MEDIA_ROOTS", t.path().c_str(), 1);
  EXPECT_TRUE(CollectionExtensions::removableMediaPaths().empty());  // nothing is mounted there
  // With "/" as the root every real mount below it is a medium, /proc among them.
  ::setenv("PLOMAR_MEDIA_ROOTS", "/", 1);
  const std::vector<std::string> mounts = CollectionExtensions::removableMediaPaths();
  // "/proc" is longer than the root "/", so it passes the length test that keeps a root out of its
  // own list.
  EXPECT_NE(std::find(mounts.begin(), mounts.end(), "/proc"), mounts.end());
  if (old) ::setenv("PLOMAR_MEDIA_ROOTS", saved.c_str(), 1); else ::unsetenv("PLOMAR_MEDIA_ROOTS");
}

TEST(CollectionExtensionsArchive, RoundTripOfRecordsAndValues) {
  plomartest::TempDir t("collext");
  // Mixes records with plain, nested and binary values, so the comparison after reading covers
  // each kind in one pass.
  const Array list{scheduleItem("alice", 2), scheduleItem("bob", 6), "text", 42, 2.5, true,
                   Value::dictionary({{"k", Value::array({1, "x"})}}), Value(platform::Data{1, 2, 3})};
  const std::string file = t / "Schedules";
  ASSERT_TRUE(CollectionExtensions::writeToArchivedFile(list, file, "Schedules", kScheduleClasses));

  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Masking with 0777 leaves just the permission bits. The exact match also fails if the process's
  // umask had removed the group's write permission.
  EXPECT_EQ(st.st_mode & 0777, 0660u);  // shared with the per-user programs, never world-writable

  const auto back = CollectionExtensions::initWithContentsOfArchivedFile(file, "Schedules", {"NuberoScheduleItem"});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);

  // Rewriting replaces the whole file.
  ASSERT_TRUE(CollectionExtensions::writeToArchivedFile({scheduleItem("carol", 1)}, file, "Schedules", kScheduleClasses));
  const auto again = CollectionExtensions::initWithContentsOfArchivedFile(file, "Schedules", {"NuberoScheduleItem"});
  ASSERT_TRUE(again);
  // One record, not three: the second write left nothing of the earlier list behind.
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->at(0)["userName"].asString(), "carol");
}

TEST(CollectionExtensionsArchive, MissingKeyAndBadFiles) {
  plomartest::TempDir t("collext");
  const std::string file = t / "list";
  ASSERT_TRUE(CollectionExtensions::writeToArchivedFile({"a", "b"}, file, "Items"));
  // A readable archive without the key is not a failure, so the result is present but empty,
  // unlike the cases below, which give none.
  const auto otherKey = CollectionExtensions::initWithContentsOfArchivedFile(file, "Other");
  ASSERT_TRUE(otherKey);
  EXPECT_TRUE(otherKey->empty());

  EXPECT_FALSE(CollectionExtensions::initWithContentsOfArchivedFile(t / "missing", "Items"));
  EXPECT_FALSE(CollectionExtensions::initWithContentsOfArchivedFile("", "Items"));

  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // read.
  std::ofstream(t / "garbage") << "not an archive at all";
  EXPECT_FALSE(CollectionExtensions::initWithContentsOfArchivedFile(t / "garbage", "Items"));

  // A value under the key that is not a list.
  const auto notList = archive::encodeRoot("Items", Value("text"));
  ASSERT_TRUE(notList);
  // Encoded by hand because writeToArchivedFile takes only arrays and could not produce this file.
  ASSERT_TRUE(platform::fileio::atomicWrite(t / "notlist", *notList));
  EXPECT_FALSE(CollectionExtensions::initWithContentsOfArchivedFile(t / "notlist", "Items"));

  // The writer does not create parent folders, so a missing one makes the write fail.
  EXPECT_FALSE(CollectionExtensions::writeToArchivedFile({"a"}, t / "no/such/folder/list", "Items"));
}

TEST(CollectionExtensionsArchive, RecordsOfOtherClassesAreRefused) {
  plomartest::TempDir t("collext");
  const std::string file = t / "Schedules";
  const Array tampered{scheduleItem("alice", 2),
                       Value::dictionary({{archive::kClassNameKey, "NSTask"}, {"launchPath", "/bin/sh"}})};
  // The writer is told about both classes so that the archive itself is valid and the refusal
  // below comes from the reader's allowed set alone.
  ASSERT_TRUE(CollectionExtensions::writeToArchivedFile(tampered, file, "Schedules",
                                                        {{"NuberoScheduleItem", {"NSObject"}}, {"NSTask", {"NSObject"}}}));
  // One record of another class makes the whole read fail; the permitted schedule item next to it
  // is not returned either.
  EXPECT_FALSE(CollectionExtensions::initWithContentsOfArchivedFile(file, "Schedules", {"NuberoScheduleItem"}));
}

TEST(CollectionExtensionsDictionary, KeysAndSelection) {
  // The number under "d" is passed over because only text values are compared.
  const Dictionary d{{"a", "x"}, {"b", "y"}, {"c", "x"}, {"d", 1}};
  EXPECT_EQ(CollectionExtensions::allKeysThatContainValue(d, "x"), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(CollectionExtensions::allKeysThatContainValue(d, "z").empty());

  // Selection flags may be booleans, numbers or texts, and each form appears here once as selected
  // and once as not.
  Dictionary selection{{"/on", true}, {"/off", false}, {"/one", 1}, {"/zero", 0}, {"/yes", "YES"}, {"/no", "NO"}};
  CollectionExtensions::filterUnselectedEntries(selection);
  std::vector<std::string> kept;
  for (const auto& [k, v] : selection) kept.push_back(k);
  EXPECT_EQ(kept, (std::vector<std::string>{"/on", "/one", "/yes"}));
}

TEST(CollectionExtensionsDictionary, RunningTotalAddsEachKeyOnce) {
  // Another test in this process may have left a total behind, so the sum has to start from a
  // known value.
  CollectionExtensions::setTotalSizeValue(0);
  Dictionary sizes;
  CollectionExtensions::setSizeObject(sizes, "/a", Value(100));
  CollectionExtensions::setSizeObject(sizes, "/a", Value(100));
  Dictionary other;  // every dictionary adds to the same process-wide total
  CollectionExtensions::setSizeObject(other, "/b", Value(2.5));
  // 100 for "/a", nothing for its repeat, and 2.5 for "/b" from the second dictionary make 102.5.
  EXPECT_DOUBLE_EQ(CollectionExtensions::totalSizeValue(), 102.5);
  EXPECT_EQ(sizes.size(), 1u);
  EXPECT_EQ(sizes["/a"].asInt(), 100);
  CollectionExtensions::setTotalSizeValue(0);
  EXPECT_DOUBLE_EQ(CollectionExtensions::totalSizeValue(), 0);
}

}  // namespace
