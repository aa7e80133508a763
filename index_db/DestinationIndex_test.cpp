// The destination index: journals and their merge, direct batches, the queue, and the restore
// queries, on real keyed files.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "index_db/DataBaseWrapper.h"
#include "index_db/DestinationIndexQueries.h"
#include "testing/index_db/IndexTestSupport.h"
#include "index_db/JournalLedger.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "index_db/LocalSQLQueueWrapper.h"
#include "platform/FileIO.h"
#include "testing/TraceCapture.h"

namespace {

using namespace indexdbtest;
using platform::Value;
const std::string kUser = "localuser";

platform::Array journalRecord(const std::string& path, int version, const std::string& lmd = "2024/01/02 10:00:00") {
  return {Value(path), Value(lmd), Value(100), Value("AES"), Value("k"), Value(false), Value("NA"), Value("NA"),
          Value(version), Value("F" + std::to_string(version)), Value("Mac1"), Value("enc-" + path)};
}

class DestinationIndexTest : public IndexDBTest {
 protected:
  void SetUp() override {
    IndexDBTest::SetUp();
    LocalNBDatabaseWrapper::setDedupResolverForTesting([this](const std::string&) { return dedup_; });
    LocalNBDatabaseWrapper::setMergePauseForTesting(50, 0);
    folder_ = keys_->path("drive/Plomar/" + kUser + "/ldb/");
    LocalNBDatabaseWrapper index;
    ASSERT_TRUE(index.initializeDatabaseAtPath(folder_, kUser, true));
  }
  void TearDown() override {
    LocalNBDatabaseWrapper::setDedupResolverForTesting(nullptr);
    LocalNBDatabaseWrapper::setMergePauseForTesting(50, 100);
    DataBaseWrapper::setRestoreViewNotifier(nullptr);
  }
  std::string index() const { return folder_ + kUser + ".hvenc"; }
  void journal(const std::function<void(LocalNBDatabaseWrapper&)>& write) {
    LocalNBDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder_, kUser, false));
    write(w);
    w.commitTransaction();
    w.unInitializeDatabase();
  }
  std::vector<std::string> files() {
    return column(index(), "SELECT hvfolder.NAME||hvfile.NAME FROM hvfile JOIN hvfolder USING (DIRID) ORDER BY 1", true);
  }
  std::vector<std::string> folders() { return column(index(), "SELECT NAME FROM hvfolder ORDER BY 1", true); }
  bool dedup_ = false;
  std::string folder_;
};

TEST_F(DestinationIndexTest, TheIndexIsKeyedPrivateAndHasItsRootRow) {
  struct stat st {};
  ASSERT_EQ(::stat(index().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SQLConnection plain(index());
  ASSERT_TRUE(plain.openWithOutKey());
  EXPECT_FALSE(plain.executeQuery("SELECT count(*) FROM hvfolder").next());
  EXPECT_EQ(folders(), std::vector<std::string>{"'/'"});
  EXPECT_EQ(scalar(index(), "PRAGMA journal_mode", true), "wal");
}

TEST_F(DestinationIndexTest, AMergedJournalBuildsFoldersAndKeepsVersionOneFromReplacingTheStoredVersion) {
  journal([](LocalNBDatabaseWrapper& w) {
    EXPECT_TRUE(w.insertRecord(journalRecord("/A/B/c.txt", 3), false));
    EXPECT_TRUE(w.insertRecord(journalRecord("/top.png", 1), false));
    EXPECT_FALSE(w.insertRecord({Value("/short")}, false));
  });
  DataBaseWrapper wrapper;
  std::vector<std::string> notices;
  DataBaseWrapper::setRestoreViewNotifier(
      [&](const std::string& n, const std::string& user) { notices.push_back(n + " " + user); });
  EXPECT_TRUE(wrapper.updateMasterDataBase(folder_, kUser));
  EXPECT_EQ(notices, std::vector<std::string>{"com.plomar.updateRestoreView " + std::string(kUser)});
  EXPECT_EQ(folders(), (std::vector<std::string>{"'/'", "'/A/'", "'/A/B/'"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"'/''top.png'", "'/A/B/''c.txt'"}));
  EXPECT_EQ(scalar(index(), "SELECT FILE_OR_FOLDER||HASH_VALUE||THUMB||FOLDER_ID||MPC FROM hvfile WHERE NAME = '''c.txt'''", true),
            "312345660F3Mac1");
  journal([](LocalNBDatabaseWrapper& w) { w.insertRecord(journalRecord("/A/B/c.txt", 1, "later"), false); });
  journal([](LocalNBDatabaseWrapper& w) { w.insertRecord(journalRecord("/top.png", 5), false); });
  EXPECT_TRUE(wrapper.updateMasterDataBase(folder_, kUser));
  EXPECT_EQ(scalar(index(), "SELECT FILE_OR_FOLDER||FILE_LMD FROM hvfile WHERE NAME = '''c.txt'''", true), "3later");
  EXPECT_EQ(scalar(index(), "SELECT FILE_OR_FOLDER FROM hvfile WHERE NAME = '''top.png'''", true), "5");
  // Nothing is left to merge.
  EXPECT_FALSE(wrapper.updateMasterDataBase(folder_, kUser));
}

TEST_F(DestinationIndexTest, DeletesTakeExactPrefixesAndNamesWithWildcardsAndQuotes) {
  platform::Array batch;
  for (const char* p : {"/a/b/1", "/a/b/c/2", "/a/bc/3", "/a/b%/4", "/a/b_/5", "/a/it's \"x\"/6", "/a/B/7", "/a/b/8"})
    batch.push_back(Value(journalRecord(p, 1)));
  LocalNBDatabaseWrapper w;
  ASSERT_TRUE(w.insertRecordIntoMainDB(batch, folder_, kUser, "Insert"));
  ASSERT_TRUE(w.insertRecordIntoMainDB({Value("/a/b/"), Value("/a/it's \"x\"/6"), Value("/a/b%/nothing")}, folder_,
                                       kUser, "Delete"));
  EXPECT_EQ(files(), (std::vector<std::string>{"'/a/B/''7'", "'/a/b%/''4'", "'/a/b_/''5'", "'/a/bc/''3'"}));
  EXPECT_EQ(scalar(index(), "SELECT count(*) FROM hvfolder WHERE NAME >= '''/a/b/' AND NAME < '''/a/b0'", true), "0");
}

TEST_F(DestinationIndexTest, ADedupBatchRecordWithoutChecksumOnlyRefreshesAnExistingFile) {
  dedup_ = true;
  folder_ = keys_->path("drive2/LDBNEW/root1/");
  LocalNBDatabaseWrapper w;
  ASSERT_TRUE(w.initializeDatabaseAtPath(folder_, kUser, true));
  auto rec = [](const std::string& path, const std::string& sum, int version) {
    return Value(platform::Array{Value(path), Value(sum), Value("t"), Value(9), Value(""), Value(""), Value(false),
                                 Value("NA"), Value("NA"), Value(version), Value("F"), Value("M"), Value("E")});
  };
  ASSERT_TRUE(w.insertRecordIntoMainDB({rec("/d/known", "abc", 2), rec("/d/new", "", 2)}, folder_, kUser, "Insert"));
  ASSERT_TRUE(w.insertRecordIntoMainDB({rec("/d/known", "", 4)}, folder_, kUser, "Insert"));
  EXPECT_EQ(files(), std::vector<std::string>{"'/d/''known'"});
  EXPECT_EQ(scalar(index(), "SELECT CHECKSUM||FILE_OR_FOLDER FROM hvfile", true), "abc4");
  // A dedup folder of the product's own local layout must end in LDBNEW/<name>/.
  EXPECT_FALSE(LocalNBDatabaseWrapper().initializeDatabaseAtPath(keys_->path("PlomarLocal/x/other/"), kUser, true));
}

TEST_F(DestinationIndexTest, AnOlderIndexNameMovesAndTheLocatorFollows) {
  const std::string drive = keys_->path("drive3");
  const std::string f = drive + "/LDBNEW/root1/";
  platform::fileio::createDirectories(f);
  {
    LocalNBDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPath(f, "olduser", true));
  }
  std::filesystem::rename(f + "olduser.hvenc", f + "olduser_Dedup.hvenc");
  ASSERT_TRUE(LocalNBDatabaseWrapper::writeDestinationIndexLocator(drive + "/dbpaths.xml", "other", "d0", "/x.hvenc", "M0"));
  ASSERT_TRUE(platform::fileio::atomicWrite(drive + "/dbpaths.xml",
                                            *platform::fileio::readFile(drive + "/dbpaths.xml") + "\n"));
  ASSERT_TRUE(LocalNBDatabaseWrapper::writeDestinationIndexLocator(drive + "/dbpaths.xml", "root1", "dev",
                                                                   "/LDBNEW/root1/olduser_Dedup.hvenc", "Mac \"1\""));
  LocalNBDatabaseWrapper w;
  ASSERT_TRUE(w.initializeDatabaseAtPath(f, "olduser", true));
  EXPECT_TRUE(platform::fileio::exists(f + "olduser.hvenc"));
  auto entries = LocalNBDatabaseWrapper::readDestinationIndexLocator(drive + "/dbpaths.xml");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["serverroot"].asString(), "other");
  EXPECT_EQ(entries[1]["dbpath"].asString(), "/LDBNEW/root1/olduser.hvenc");
  EXPECT_EQ(entries[1]["nickname"].asString(), "Mac \"1\"");
}

TEST_F(DestinationIndexTest, OnlyFinishedDestinationJournalsMergeAndAFailedMergeKeepsItsJournal) {
  // An online journal (9 columns) with the finished name is left alone.
  ASSERT_TRUE(exec(folder_ + "online.hvt", "CREATE TABLE FILE_TABLE_TEMP(FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, "
                                           "ENC_PSWD, FILE_OR_FOLDER, OPERATION_TYPE, BKSET_LMD, SYNC_DATE)", true));
  LocalNBDatabaseWrapper open;
  ASSERT_TRUE(open.initializeDatabaseAtPath(folder_, kUser, false));
  open.insertRecord(journalRecord("/p/unfinished", 1), false);
  bool noticed = false;
  DataBaseWrapper::setRestoreViewNotifier([&](const std::string&, const std::string&) { noticed = true; });
  DataBaseWrapper wrapper;
  EXPECT_FALSE(wrapper.updateMasterDataBase(folder_, kUser));
  EXPECT_TRUE(noticed);
  EXPECT_TRUE(platform::fileio::exists(folder_ + "online.hvt"));
  open.commitTransaction();
  open.unInitializeDatabase();
  // The index is locked by another writer: the merge ends early and the journal stays.
  SQLConnection locker(index());
  ASSERT_TRUE(locker.open());
  ASSERT_TRUE(locker.beginTransaction());
  EXPECT_TRUE(wrapper.updateMasterDataBase(folder_, kUser));
  locker.rollback();
  locker.close();
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_TRUE(wrapper.updateMasterDataBase(folder_, kUser));
  EXPECT_EQ(files(), std::vector<std::string>{"'/p/''unfinished'"});
}

TEST_F(DestinationIndexTest, JournalsMergeInTheOrderTheyWereMadeAndOnlyFromTheIndexFolderItself) {
  // Three journals of one second: the names a shared second gives sort before the first one's.
  const std::string second = "2026-01-01 00:00:00 +0000";
  auto journal = [&](const std::string& name, const std::function<void(LocalNBDatabaseWrapper&)>& fill) {
    LocalNBDatabaseWrapper j;
    ASSERT_TRUE(j.initializeDatabaseAtPath(folder_, kUser, false));
    fill(j);
    j.commitTransaction();
    const std::string made = j.tempFilePath();
    j.unInitializeDatabase();
    std::filesystem::rename(made.substr(0, made.rfind('.')), folder_ + name);
  };
  journal(second + ".hvt", [](LocalNBDatabaseWrapper& j) { j.insertRecord(journalRecord("/o/x", 1), false); });
  journal(second + " 2.hvt", [](LocalNBDatabaseWrapper& j) { j.deleteRecord("/o/x", false); });
  journal(second + " 3.hvt", [](LocalNBDatabaseWrapper& j) { j.insertRecord(journalRecord("/o/y", 1), false); });
  // A copy in a subfolder is not a journal of this index.
  std::filesystem::create_directories(folder_ + "tmp");
  std::filesystem::copy_file(folder_ + second + ".hvt", folder_ + "tmp/" + second + ".hvt");
  DataBaseWrapper wrapper;
  EXPECT_TRUE(wrapper.updateMasterDataBase(folder_, kUser));
  EXPECT_EQ(files(), std::vector<std::string>{"'/o/''y'"});
  EXPECT_TRUE(JournalLedger::finishedJournals(folder_).empty());
  EXPECT_TRUE(platform::fileio::exists(folder_ + "tmp/" + second + ".hvt"));
}

TEST_F(DestinationIndexTest, TheQueueKeepsWritingFoldersAndAnswersSelects) {
  LocalSQLQueueWrapper q(index(), false);
  ASSERT_TRUE(q.isOpen());
  plomartest::TraceCapture traces;
  q.updateLocalDatabase({Value(journalRecord("/A/x", 1))}, 0);
  q.updateLocalDatabase({Value(journalRecord("/A/B/c.txt", 2)), Value(journalRecord("/root.txt", 1))}, 0);
  EXPECT_EQ(traces.countContaining(platform::TraceKind::Interactive, "local db Error : "), 1u);
  q.updateLocalDatabase({Value("/A/x")}, 2);  // not an operation
  EXPECT_EQ(files(), (std::vector<std::string>{"'/''root.txt'", "'/A/''x'", "'/A/B/''c.txt'"}));
  struct Collect : DestinationIndexQueryDelegate {
    std::vector<Value> results;
    void queryFinishedWithOutput(const Value& v) override { results.push_back(v); }
  } collect;
  q.setDelegate(&collect);
  const Value search = Value::dictionary({{"SearchKey", "c"}, {"PathRootForSearch", "/A"}});
  q.selectQueryLocalDatabase(Value::dictionary({{"operationType", 4}, {"data", search}}));
  q.selectQueryLocalDatabase(Value::dictionary({{"operationType", 9}, {"data", search}}));
  ASSERT_EQ(collect.results.size(), 1u);
  ASSERT_EQ(collect.results[0].size(), 1u);
  EXPECT_EQ(collect.results[0].at(0)["FileName"].asString(), "/A/B/c.txt");
  q.updateLocalDatabase({Value("/A/")}, 1);
  EXPECT_EQ(files(), std::vector<std::string>{"'/''root.txt'"});
}

// The restore queries over one fixture index.
class RestoreQueryTest : public DestinationIndexTest {
 protected:
  void SetUp() override {
    DestinationIndexTest::SetUp();
    platform::Array batch;
    for (const auto& [path, version, lmd] : std::vector<std::tuple<std::string, int, std::string>>{
             {"/x", 1, "t"},
             {"/A/B/deep.txt", 1, "t"},
             {"/Users/a/report.txt", 2, "t"},
             {"/Users/a/reports/q1.pdf", 3, "t"},
             {"/Users/a/reports/q2.pdf", 4, "0000/00/00 00:00:00"},
             {"/Users/a/other.txt", 1, "t"},
             {"/Users/ab/rep.txt", 1, "t"},
             {"/Users/a/50% \"off\"_it's.txt", 1, "t"},
             {"/Gone/g.txt", 1, "0000/00/00 00:00:00"}})
      batch.push_back(Value(journalRecord(path, version, lmd)));
    ASSERT_TRUE(LocalNBDatabaseWrapper().insertRecordIntoMainDB(batch, folder_, kUser, "Insert"));
    db_ = std::make_unique<SQLConnection>(index());
    ASSERT_TRUE(db_->open());
  }
  static std::vector<std::string> names(const platform::Array& a, const char* key = "FileName") {
    std::vector<std::string> out;
    for (const auto& v : a) out.push_back(v[key].toString());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::unique_ptr<SQLConnection> db_;
};

TEST_F(RestoreQueryTest, BrowseListsOneLevelFoldersFirstThenLiveFiles) {
  auto root = destindex::fetchChildrenForPath(*db_, "");
  EXPECT_EQ(names(root), (std::vector<std::string>{"/A/", "/Gone/", "/Users/", "x"}));
  EXPECT_EQ(root.front()["FileType"].asString(), "D");
  EXPECT_EQ(root.back()["FileType"].asString(), "F");
  EXPECT_TRUE(destindex::fetchChildrenForPath(*db_, "Gone").empty());
  EXPECT_EQ(names(destindex::fetchChildrenForPath(*db_, "Users/a")),
            (std::vector<std::string>{"/Users/a/reports/", "50% \"off\"_it's.txt", "other.txt", "report.txt"}));
}

TEST_F(RestoreQueryTest, RestoreLookupsTable) {
  struct Case {
    const char* what;
    platform::Array result;
    std::vector<std::string> expected;
    const char* key;
  };
  const Value nameRequest = Value::dictionary(
      {{"Users/a", Value::array({"report.txt", "report.txt", "50% \"off\"_it's.txt", "%.txt"})}});
  const Case cases[] = {
      {"key search below a root", destindex::searchForKeyInsidePath(*db_, Value::dictionary({{"SearchKey", "rep"}, {"PathRootForSearch", "/Users/a"}})),
       {"/Users/a/report.txt", "/Users/a/reports/q1.pdf"}, "FileName"},
      {"a wildcard key matches only itself", destindex::searchForKeyInsidePath(*db_, Value::dictionary({{"SearchKey", "%"}, {"PathRootForSearch", "/Users"}})),
       {"/Users/a/50% \"off\"_it's.txt"}, "FileName"},
      {"named files, each once", destindex::searchEncryptedNameForPaths(*db_, nameRequest),
       {"enc-/Users/a/50% \"off\"_it's.txt", "enc-/Users/a/report.txt"}, "encFilename"},
      {"one path", destindex::searchEncryptedNameForPath(*db_, "Users/a/report.txt"), {"enc-/Users/a/report.txt"}, "encFilename"},
      {"inside a folder, not its neighbour", destindex::searchEncryptedNameInsidePath(*db_, "/Users/a"),
       {"enc-/Users/a/50% \"off\"_it's.txt", "enc-/Users/a/other.txt", "enc-/Users/a/report.txt", "enc-/Users/a/reports/q1.pdf"}, "encFilename"},
      {"folder versions above 2, absent rows too", destindex::searchEncryptedNameInsidePathForFolderVersion(*db_, Value::dictionary({{"RootPath", "/Users/a"}, {"folderVersionInfo", 2}})),
       {"3", "4"}, "VersionInfo"},
      {"files directly in folders", destindex::searchEncryptedNameInsidePaths(*db_, {"A/B", "Users/ab"}),
       {"enc-/A/B/deep.txt", "enc-/Users/ab/rep.txt"}, "encFilename"},
      // A restore names its folders "/" + the path, which has its own leading "/".
      {"a folder named with a doubled slash", destindex::searchEncryptedNameInsidePath(*db_, "//Users/ab"),
       {"enc-/Users/ab/rep.txt"}, "encFilename"},
      {"a folder version named with a doubled slash", destindex::searchEncryptedNameInsidePathForFolderVersion(*db_, Value::dictionary({{"RootPath", "//Users/a/reports"}, {"folderVersionInfo", 2}})),
       {"3", "4"}, "VersionInfo"},
      {"named files in a folder named with a doubled slash",
       destindex::searchEncryptedNameForPaths(*db_, Value::dictionary({{"//A/B", Value::array({"deep.txt"})}})),
       {"enc-/A/B/deep.txt"}, "encFilename"},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.result, c.key), c.expected) << c.what;
}

TEST_F(RestoreQueryTest, PropertiesPresenceAndEverythingBelowAPath) {
  auto folder = destindex::getProperties(*db_, Value::dictionary({{"pathForInfo", "/Users/a"}, {"isFolder", true}}));
  EXPECT_EQ(folder["Status"].asString(), "Success");
  EXPECT_EQ(folder["FileCount"].asInt(), 4);
  EXPECT_EQ(folder["fileSize"].asInt(), 400);
  auto empty = destindex::getProperties(*db_, Value::dictionary({{"pathForInfo", "/Gone"}, {"isFolder", true}}));
  EXPECT_EQ(empty["Status"].asString(), "Failure");
  EXPECT_FALSE(empty.contains("ErrorMssg"));
  // A file is looked up at its own path, not by its name anywhere.
  auto file = destindex::getProperties(*db_, Value::dictionary({{"pathForInfo", "/Users/ab/report.txt"}, {"isFolder", false}}));
  EXPECT_EQ(file["Status"].asString(), "Failure");
  EXPECT_TRUE(destindex::doesFileExistOnPortable(*db_, "/Users/a/50% \"off\"_it's.txt"));
  EXPECT_FALSE(destindex::doesFileExistOnPortable(*db_, "/Users/a/reports/q2.pdf"));
  EXPECT_FALSE(destindex::doesFileExistOnPortable(*db_, "/Users/a/REPORT.txt"));
  auto below = destindex::getAllFilesInside(*db_, "/Users/a");
  std::sort(below.begin(), below.end());
  EXPECT_EQ(below, (std::vector<std::string>{"/Users/a/", "/Users/a/50% \"off\"_it's.txt", "/Users/a/other.txt",
                                             "/Users/a/report.txt", "/Users/a/reports/", "/Users/a/reports/q1.pdf"}));
  EXPECT_EQ(destindex::renameFolder(*db_, Value::dictionary({{"OriginalPath", "/Users/a/reports"}, {"RenamedPath", "/Users/a/old"}}))["Status"].asString(),
            "Success");
  EXPECT_TRUE(destindex::doesFileExistOnPortable(*db_, "/Users/a/old/q1.pdf"));
}

TEST_F(RestoreQueryTest, FolderSizeAndUsedQuotaAreSummedFromTheIndex) {
  std::int64_t count = 0;
  LocalNBDatabaseWrapper w;
  EXPECT_EQ(w.getFolderSize(folder_, "/Users/a", &count, kUser), 400.0);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(w.usedQuotaForUser(kUser, folder_, kUser), 900.0);
}

TEST(IndexPathForms, WindowsAndMacForms) {
  EXPECT_EQ(DataBaseWrapper::ldbWindowsPathWithString(""), "");
  EXPECT_EQ(DataBaseWrapper::ldbWindowsPathWithString("/a/b"), "\\\\a\\b");
  EXPECT_EQ(DataBaseWrapper::ldbWindowsPathWithString("it's"), "\\it''s");
  EXPECT_EQ(DataBaseWrapper::ldbMacPathForString("\\\\a\\b"), "a/b");
  EXPECT_EQ(DataBaseWrapper::ldbMacPathForString("\\a"), "");
}

}  // namespace
