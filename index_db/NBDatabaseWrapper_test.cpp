#include "index_db/NBDatabaseWrapper.h"

#include <filesystem>

#include "testing/index_db/IndexTestSupport.h"
#include "platform/FileIO.h"

namespace {

using namespace indexdbtest;
using platform::Value;
const std::string kUser = "onlineuser";

platform::Array row(const std::string& path, long long size, const std::string& lmd = "t1", bool folder = false) {
  return {Value(path), Value(lmd), Value(size), Value("A"), Value("K"), Value(folder), Value("B1"), Value("NA")};
}

class OnlineIndexTest : public IndexDBTest {
 protected:
  std::string folder() const { return keys_->path("ldb/"); }
  std::string master() const { return folder() + kUser + ".hv"; }
  // Writes one finished journal with the given rows, in the writer's own transaction.
  void journal(const std::function<void(NBDatabaseWrapper&)>& write) {
    NBDatabaseWrapper w;
    std::string error;
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder(), kUser, false, &error)) << error;
    w.beginTransaction();
    write(w);
    w.commitTransaction();
    ASSERT_TRUE(w.unInitializeDatabase());
  }
  std::vector<std::string> paths() { return column(master(), "SELECT FILEPATH FROM FILE_TABLE ORDER BY 1"); }
  bool merge() { return NBDatabaseWrapper().cleanupDatabaseAtPath(folder(), kUser); }
};

TEST_F(OnlineIndexTest, JournalRowsMergeByTheirOperation) {
  {
    NBDatabaseWrapper m;
    ASSERT_TRUE(m.initializeDatabaseAtPath(folder(), kUser, true));
    for (const auto& p : {"\\\\a\\x.txt", "\\\\a\\b\\y.txt", "\\\\ab\\z.txt", "\\\\a_\\w.txt", "\\\\A\\case.txt",
                          "\\\\r\\old\\f.txt", "\\\\r\\old\\sub\\old\\g.txt"})
      ASSERT_TRUE(m.insertRecord(row(p, 10), false, true));
  }
  journal([](NBDatabaseWrapper& w) {
    EXPECT_TRUE(w.insertRecord(row("\\\\n\\new.txt", 7), false, false));
    EXPECT_TRUE(w.insertRecord(row("\\\\ab\\z.txt", 99, "t2"), false, false));  // already in the master
    // A second record for the same path in one journal is refused.
    EXPECT_FALSE(w.insertRecord(row("\\\\n\\new.txt", 8), false, false));
    EXPECT_TRUE(w.deleteRecord("\\\\a\\", false, false));
    EXPECT_TRUE(w.updateRecord({Value("\\\\missing"), Value("t"), Value(1), Value(""), Value(""), Value(false),
                                Value("UPDATE"), Value(""), Value("")}, false, false));
    EXPECT_TRUE(w.renameRecord({Value("\\\\r\\old\\"), Value("\\\\r\\new\\"), Value(0), Value(""), Value(""),
                                Value(true), Value("RENAME"), Value(""), Value("")}, false, false));
  });
  EXPECT_TRUE(merge());
  // The folder delete takes \a\ and below only: not \ab\, \a_\ (no wildcards) or \A\ (case kept).
  EXPECT_EQ(paths(), (std::vector<std::string>{"\\\\A\\case.txt", "\\\\a_\\w.txt", "\\\\ab\\z.txt", "\\\\n\\new.txt",
                                               "\\\\r\\new\\f.txt", "\\\\r\\new\\sub\\old\\g.txt"}));
  EXPECT_EQ(scalar(master(), "SELECT FILE_LMD||FILE_SIZE||ENC_METHOD||FILE_OR_FOLDER FROM FILE_TABLE WHERE FILEPATH = ?",
                   false, {"\\\\ab\\z.txt"}),
            "t299A0");
  // The merged journal is gone; nothing is left to merge.
  EXPECT_FALSE(merge());
}

TEST_F(OnlineIndexTest, AnOldMasterGainsTheDateColumnsAndMissingDatesBecomeNA) {
  platform::fileio::createDirectories(folder());
  ASSERT_TRUE(exec(master(), "CREATE TABLE FILE_TABLE(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE "
                             "__int64, ENC_METHOD char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool)"));
  ASSERT_TRUE(exec(master(), "INSERT INTO FILE_TABLE VALUES('\\\\old', 't', 1, '', '', 0)"));
  journal([](NBDatabaseWrapper& w) {
    EXPECT_TRUE(w.insertValues({Value("\\\\n"), Value("t"), Value(5), Value(""), Value(""), Value(false),
                                Value("INSERT"), Value(), Value()}, NBDatabaseWrapper::kJournalTable));
    EXPECT_FALSE(w.insertValues({Value("\\\\x")}, NBDatabaseWrapper::kMasterTable));
  });
  EXPECT_TRUE(merge());
  EXPECT_EQ(scalar(master(), "SELECT group_concat(BKSET_LMD||SYNC_DATE) FROM FILE_TABLE"), "NANA,NANA");
}

TEST_F(OnlineIndexTest, UnfinishedJournalsAreNeitherMergedNorRemoved) {
  NBDatabaseWrapper w;
  ASSERT_TRUE(w.initializeDatabaseAtPath(folder(), kUser, false));
  EXPECT_TRUE(w.insertRecord(row("\\\\p", 1), false, false));
  EXPECT_FALSE(merge());
  EXPECT_TRUE(platform::fileio::exists(w.tempFilePath()));
}

TEST_F(OnlineIndexTest, AJournalWhoseMergeFailedIsKeptForTheNextMerge) {
  journal([](NBDatabaseWrapper& w) { EXPECT_TRUE(w.insertRecord(row("\\\\keep", 1), false, false)); });
  // A master that cannot be opened (a folder in its place).
  platform::fileio::createDirectories(master());
  EXPECT_TRUE(merge());
  std::filesystem::remove(master());
  EXPECT_TRUE(merge());
  EXPECT_EQ(paths(), std::vector<std::string>{"\\\\keep"});
}

TEST_F(OnlineIndexTest, JournalsStartedInTheSameSecondGetTheirOwnNames) {
  NBDatabaseWrapper a, b;
  ASSERT_TRUE(a.initializeDatabaseAtPath(folder(), kUser, false));
  ASSERT_TRUE(b.initializeDatabaseAtPath(folder(), kUser, false));
  EXPECT_NE(a.tempFilePath(), b.tempFilePath());
  a.insertRecord(row("\\\\1", 1), false, false);
  b.insertRecord(row("\\\\2", 2), false, false);
  a.unInitializeDatabase();
  b.unInitializeDatabase();
  EXPECT_TRUE(merge());
  EXPECT_EQ(paths().size(), 2u);
}

TEST_F(OnlineIndexTest, FolderSizeAndQuotaSumsStopAtTheSeparator) {
  {
    NBDatabaseWrapper m;
    ASSERT_TRUE(m.initializeDatabaseAtPath(folder(), kUser, true));
    m.insertRecord(row("\\\\Users\\a\\f.txt", 10), false, true);
    m.insertRecord(row("\\\\Users\\a\\g\\h.txt", 5), false, true);
    m.insertRecord(row("\\\\Users\\ab\\f.txt", 100), false, true);
  }
  std::int64_t count = 0;
  EXPECT_EQ(NBDatabaseWrapper().getFolderSize(folder(), "\\\\Users\\a", &count, kUser), 15.0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(NBDatabaseWrapper().usedQuotaForUser(kUser, folder(), kUser), 115.0);
  NBDatabaseWrapper::Item item;
  NBDatabaseWrapper s;
  ASSERT_TRUE(s.findFirst(folder(), kUser, "*ab*", &item));
  EXPECT_EQ(item.size, 100);
  std::string error;
  EXPECT_FALSE(s.findNext(&item, &error));
  EXPECT_EQ(error, "No Records");
}

TEST(PathScrambler, ScramblesAllButSeparatorsAndGivesThePathBack) {
  for (std::string p : {"/Users/a/it's.txt", "C:\\x\\y", "plain", "über/日本/😀", ""}) {
    const std::string s = IndexStoreBase::encryptPath(p);
    EXPECT_EQ(IndexStoreBase::decryptPath(s), p);
    if (p == "plain") {
      EXPECT_NE(s, p);
    }
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '/' || p[i] == '\'' || p[i] == '\\') {
        EXPECT_NE(s.find(p[i]), std::string::npos);
      }
    }
  }
}

}  // namespace
