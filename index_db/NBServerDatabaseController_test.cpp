/*
 * Exercises the server index mirrors against real SQLite files. Most tests open an account or
 * repository mirror for one fixed user, write records through the controller, then query the file
 * on another connection, so an assertion can tell what is committed from what the writing instance
 * alone can see. Opening twice for the same user gives two instances on one file, and an account
 * and a repository mirror can be open side by side for the joined lookup. The later tests hold a
 * download session open across batches, where the order of batches, other writes and session ends
 * decides when rows become visible.
 */
#include "index_db/NBServerDatabaseController.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include "testing/index_db/IndexTestSupport.h"
#include "platform/FileIO.h"

namespace {

using namespace indexdbtest;
using platform::Value;
namespace si = serverindex;

const std::string kUser = "dedupuser";

// Version and soft link are passed as text, as a parsed server line would carry them. There is no
// repository number or reference ID, so tests using this helper also exercise the columns'
// defaults.
Value record(const std::string& path, const std::string& checksum, const std::string& seek, int version = 1,
             const std::string& softLink = "0") {
  return Value::dictionary({{si::kFilePath, path},
                            {si::kChecksum, checksum},
                            {si::kFullPathSeekId, seek},
                            {si::kVersion, std::to_string(version)},
                            {si::kSoftLink, softLink}});
}

// A batch as the mirror download writes it: part of the mirror's download session when one is open.
bool inSession(NBServerDatabaseController& c, const platform::Array& records) {
  // The mirror number has to agree with the file the instance has open, because a batch for the
  // other mirror is refused. The file name decides it here, so callers can pass either kind.
  const int mirror = c.databasePath().ends_with("_repo.hv") ? 1 : 0;
  return c.addFilesToServerDBWithFilePathDetails(records, "alice", "Online", mirror, true);
}

class MirrorTest : public IndexDBTest {
 protected:
  // The constructor alone does not settle which mirror is used; the initialize call does. Each
  // call makes a new instance, yet the user name fixes the file, so two calls of the same kind
  // share one database.
  std::unique_ptr<NBServerDatabaseController> open(bool repository = false) {
    auto c = std::make_unique<NBServerDatabaseController>(kUser, "alice");
    if (repository) c->initializeRepoServerDatabase(true);
    else c->initializeAccountServerDatabase(true);
    return c;
  }
  std::string account() const { return NBServerDatabaseController::accountMirrorPath(kUser); }
  std::string repo() const { return NBServerDatabaseController::repositoryMirrorPath(kUser); }
};

TEST_F(MirrorTest, OpeningMakesPrivateFilesWithTheSchemaAndTheRootRow) {
  auto c = open();
  struct stat st {};
  ASSERT_EQ(::stat(account().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Names are stored with single quotes as part of the text. That is why the expected value is '/'
  // inside quotes, and why the SQL literals below need three quotes on each side.
  EXPECT_EQ(scalar(account(), "SELECT NAME FROM hvfolder WHERE DIRID = 1"), "'/'");
  EXPECT_EQ(scalar(account(), "PRAGMA journal_mode"), "wal");
  // A second instance on the same file leaves the rows alone.
  auto again = open();
  EXPECT_EQ(scalar(account(), "SELECT count(*) FROM hvfolder"), "1");
}

TEST_F(MirrorTest, BatchWritesFoldersOnceAndLooksUpByChecksum) {
  auto c = open();
  // The four records cover two files sharing a folder, a file directly in the root, and a soft
  // link that repeats checksum c1 in a parent of a folder already written.
  platform::Array batch{record("/Users/a/Docs/r.pdf", "c1", "11"), record("/Users/a/Docs/s.png", "c2", "12"),
                        record("/top.txt", "c3", "13"), record("/Users/a/l.txt", "c1", "14", 1, "1")};
  EXPECT_TRUE(c->updateDataIntoAccountDB(batch));
  // The DIRID order shows how folders are added: the root is already there, then the file's own
  // folder comes first and its missing parents follow, deepest first. The second file in Docs and
  // the link in /Users/a/ add no further rows.
  EXPECT_EQ(column(account(), "SELECT NAME FROM hvfolder ORDER BY DIRID"),
            (std::vector<std::string>{"'/'", "'/Users/a/Docs/'", "'/Users/a/'", "'/Users/'"}));
  EXPECT_EQ(scalar(account(), "SELECT DIRID FROM hvfile WHERE NAME = '''top.txt'''"), "1");
  // The joined text reads as THUMB 1, backup set "Default Backupset", repository number "NA" and
  // reference ID 0. The record supplied none of these, so they are what the writer fills in.
  EXPECT_EQ(scalar(account(), "SELECT THUMB||BKSET_NAME||REPO_NUMBER||REF_ID FROM hvfile WHERE NAME = '''s.png'''"),
            "1Default BackupsetNA0");

  auto targets = c->fetchRecordsFromAccountDBForChecksums({"c1", "c3", "nothing"});
  // Three checksums were asked for, but one has no row. It is left out of the result instead of
  // appearing with an empty value.
  ASSERT_EQ(targets.size(), 2u);
  // The soft-link entry of c1 is never a link target.
  EXPECT_EQ(targets["c1"][si::kFilePath].asString(), "/Users/a/Docs/r.pdf");
  EXPECT_EQ(targets["c3"][si::kFilePath].asString(), "/top.txt");
  EXPECT_EQ(targets["c3"][si::kVersion].asInt(), 1);
  EXPECT_FALSE(targets["c3"].contains(si::kRepoNumber));
}

TEST_F(MirrorTest, ReinsertUpdatesTheAccountRowButAddsARepositoryRow) {
  auto c = open();
  ASSERT_TRUE(c->updateDataIntoAccountDB({record("/a/f.txt", "old", "77", 1)}));
  ASSERT_TRUE(c->updateDataIntoAccountDB({record("/a/f.txt", "new", "99", 4, "1")}));
  // Read in parts: 1 row, checksum "new", version 4, seek ID 77, soft link 1. The second write
  // replaced the other values but kept the first seek ID, although it brought 99.
  EXPECT_EQ(scalar(account(), "SELECT count(*)||HASH_VALUE||VERSION||FULLPATHSEEK_ID||SOFT_LINK FROM hvfile"), "1new4771");

  auto r = open(true);
  ASSERT_TRUE(r->addFilesToServerDBWithFilePathDetails({record("/a/f.txt", "old", "77")}, "alice", "Online", 1));
  ASSERT_TRUE(r->addFilesToServerDBWithFilePathDetails({record("/a/f.txt", "new", "77")}, "alice", "Online", 1));
  ASSERT_TRUE(r->addFilesToServerDBWithFilePathDetails({record("/a/f.txt", "new", "77", 2)}, "alice", "Online", 1));
  // Three batches for the same path and seek ID, with a changed checksum and then a changed
  // version, leave two rows. The account mirror above kept a single row for its path.
  EXPECT_EQ(scalar(repo(), "SELECT count(*) FROM hvfile"), "2");
  // A batch for the other mirror, or for none, is refused.
  EXPECT_FALSE(r->addFilesToServerDBWithFilePathDetails({record("/b", "x", "1")}, "alice", "Online", 0));
  EXPECT_FALSE(r->addFilesToServerDBWithFilePathDetails({record("/b", "x", "1")}, "alice", "Online", 7));
  // An empty batch counts as a failure, not as a write with nothing to do.
  EXPECT_FALSE(c->updateDataIntoAccountDB({}));
}

TEST_F(MirrorTest, ABatchReportsAFailedRecordEvenWhenLaterOnesSucceed) {
  auto c = open();
  // The bad record, whose path has no leading slash, comes first on purpose: a result taken from
  // the last record alone would report success.
  platform::Array batch{record("relative/path", "c1", "1"), record("/ok.txt", "c2", "2")};
  EXPECT_FALSE(c->updateDataIntoAccountDB(batch));
  // What could be written is kept.
  EXPECT_EQ(scalar(account(), "SELECT count(*) FROM hvfile"), "1");
}

TEST_F(MirrorTest, SyncCheckMarksMatchedEntriesExceptNA) {
  auto c = open();
  // The checksum h_1 contains the separator itself. Entry keys are checksum, underscore, seek ID,
  // so "h_1_5" has to be read as h_1 and 5, not as h and 1_5.
  ASSERT_TRUE(c->updateDataIntoAccountDB({record("/a/x", "h_1", "5"), record("/a/y", "h2", "6")}));
  Value entries = Value::dictionary();
  entries.set("h_1_5", Value::dictionary({{si::kChecksumValue, "h_1"}, {si::kChecksumFileName, "/a/x"}}));
  entries.set("h2_6", Value::dictionary({{si::kChecksumValue, "NA"}, {si::kChecksumFileName, "/a/y"}}));
  // Nothing was stored with seek ID 7, so a known checksum alone is not enough for a match.
  entries.set("h2_7", Value::dictionary({{si::kChecksumValue, "h2"}, {si::kChecksumFileName, "/a/z"}}));
  auto matched = c->fetchMatchedFilesFromDBWith("alice", entries, "Online");
  EXPECT_EQ(matched, std::vector<std::string>{"/a/x"});
  // The check reports through its argument as well as its result: the matched entry itself gains
  // the two marks.
  EXPECT_EQ(entries["h_1_5"][si::kConsidered].asInt(), 1);
  EXPECT_EQ(entries["h_1_5"][si::kBackupStatus].asInt(), 0);
  EXPECT_FALSE(entries["h2_6"].contains(si::kConsidered));
}

TEST_F(MirrorTest, RepositoryLookupJoinsTheAccountMirrorWhenItExists) {
  auto r = open(true);
  // Built by hand because this record has a numeric version, an empty soft link and a repository
  // number, which the helper cannot express.
  ASSERT_TRUE(r->addFilesToServerDBWithFilePathDetails(
      {Value::dictionary({{si::kFilePath, "/r/a"}, {si::kChecksum, "cs"}, {si::kFullPathSeekId, "42"},
                          {si::kVersion, 3}, {si::kSoftLink, ""}, {si::kRepoNumber, "R9"}})},
      "alice", "Online", 1));
  // With no account mirror yet, the joined lookup gives an empty result. It stays empty after the
  // mirror is created, until a matching row exists.
  EXPECT_TRUE(r->fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums({"cs"}).empty());
  auto c = open();
  EXPECT_TRUE(r->fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums({"cs"}).empty());
  // Path and checksum differ from the repository row on purpose. Seek ID 42 is the only thing the
  // two share, so the hit below can come only from joining on it.
  ASSERT_TRUE(c->updateDataIntoAccountDB({record("/elsewhere", "zz", "42")}));
  auto hits = r->fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums({"cs"});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits["cs"][si::kRepoNumber].asString(), "R9");
  EXPECT_EQ(hits["cs"][si::kFilePath].asString(), "/r/a");
  EXPECT_EQ(r->fetchRecordsFromRepoDBForChecksums({"cs"}).size(), 1u);
}

TEST_F(MirrorTest, DeletionsBySeekIdFolderAndCleanupPrefix) {
  auto c = open();
  // The folder b%_ holds both SQL wildcards and bc shares a prefix with b, so a careless pattern
  // match would delete too much.
  ASSERT_TRUE(c->updateDataIntoAccountDB({record("/a/b/1", "x", "1"), record("/a/b/c/2", "x", "2"),
                                          record("/a/bc/3", "x", "3"), record("/a/b%_/4", "x", "4"),
                                          record("/a/b/5", "x", "5"), record("/q/6", "x", "6")}));
  auto files = [&] { return column(account(), "SELECT NAME FROM hvfile ORDER BY FULLPATHSEEK_ID"); };
  EXPECT_TRUE(c->updateRecordsAccountDBForIndexingWithFiles({Value::dictionary({{"fullPathSeekID", "5"}})}));
  EXPECT_EQ(files().size(), 5u);
  // Without the trailing slash nothing matches.
  c->updateRecordsInHvfolderAndHvfileForFolderPaths({"/q"});
  EXPECT_EQ(files().size(), 5u);
  c->updateRecordsInHvfolderAndHvfileForFolderPaths({"/q/"});
  EXPECT_EQ(files().size(), 4u);
  // Deleting by folder path takes the folder's own row along with its files.
  EXPECT_EQ(scalar(account(), "SELECT count(*) FROM hvfolder WHERE NAME = '''/q/'''"), "0");
  // Cleanup of "/a/b/" takes /a/b and /a/b/c, never /a/bc or /a/b%_ (no wildcards).
  c->removeDeletedFilesFromAccountDBHvfile_cleanup({"/a/b/", "", "/nothing"});
  c->waitForWrites();
  EXPECT_EQ(files(), (std::vector<std::string>{"'3'", "'4'"}));
  // Cleanup, in contrast, deletes file rows and leaves the folder row behind.
  EXPECT_EQ(scalar(account(), "SELECT count(*) FROM hvfolder WHERE NAME = '''/a/b/c/'''"), "1");
  // Without a trailing slash the path names a single file, here number 4.
  c->removeDeletedFilesFromAccountDBHvfile_cleanup({"/a/b%_/4"});
  // No folder row carries a machine name, so the machine-name variant removes nothing.
  c->removeDeletedFilesFromProductionAccountDBHvfile_cleanup({"/a/bc/"}, "alice", "Online", "Mac");
  c->waitForWrites();
  EXPECT_EQ(files(), (std::vector<std::string>{"'3'"}));
}

TEST_F(MirrorTest, DownloadSessionBatchesAreSeenAtOnceAndCommittedBeforeOtherWritesAndAtTheEnd) {
  auto c = open();
  auto committed = [&] { return scalar(account(), "SELECT count(*) FROM hvfile"); };
  const auto session = c->beginDownloadWrites();
  EXPECT_TRUE(inSession(*c, {record("/a/1", "c1", "1"), record("/a/2", "c2", "2")}));
  // The instance's own lookups see the batch when it returns; another connection sees it once committed.
  EXPECT_EQ(c->fetchRecordsFromAccountDBForChecksums({"c1", "c2"}).size(), 2u);
  EXPECT_EQ(committed(), "0");
  // Each batch reports its own result, not the session's so far.
  EXPECT_FALSE(inSession(*c, {record("relative", "c3", "3"), record("/a/4", "c4", "4")}));
  EXPECT_TRUE(inSession(*c, {record("/a/5", "c5", "5")}));
  // A deletion is a write of its own: what the session wrote is committed first.
  EXPECT_TRUE(c->updateRecordsAccountDBForIndexingWithFiles({Value::dictionary({{"fullPathSeekID", "1"}})}));
  // Files 1, 2, 4 and 5 were committed ahead of the deletion, which then took number 1. The
  // relative path never became a row.
  EXPECT_EQ(column(account(), "SELECT FULLPATHSEEK_ID FROM hvfile ORDER BY 1"),
            (std::vector<std::string>{"2", "4", "5"}));
  EXPECT_TRUE(inSession(*c, {record("/a/6", "c6", "6")}));
  // The session is still open after the deletion's commit, so file 6 is pending again and the
  // count stays at 3.
  EXPECT_EQ(committed(), "3");
  EXPECT_TRUE(c->endDownloadWrites(session));
  EXPECT_EQ(committed(), "4");
  // Without an open session a download batch commits on its own.
  EXPECT_TRUE(inSession(*c, {record("/a/7", "c7", "7")}));
  EXPECT_EQ(committed(), "5");
  // Overlapping sessions commit at the last end; an instance released before the end keeps the rows.
  const auto first = c->beginDownloadWrites();
  const auto second = c->beginDownloadWrites();
  EXPECT_TRUE(inSession(*c, {record("/a/8", "c8", "8")}));
  // Ending the first of two sessions succeeds without committing, as the second still needs the
  // transaction.
  EXPECT_TRUE(c->endDownloadWrites(first));
  EXPECT_EQ(committed(), "5");
  // A batch of another writer (the backup's updates) never waits for the session: it commits at
  // once, and the session's rows with it.
  EXPECT_TRUE(c->updateDataIntoAccountDB({record("/a/u", "cu", "10")}));
  // The five committed earlier, plus the session's /a/8 and the new /a/u.
  EXPECT_EQ(committed(), "7");
  EXPECT_TRUE(inSession(*c, {record("/a/9", "c9", "9")}));
  c.reset();
  EXPECT_EQ(committed(), "8");
  (void)second;
}

TEST_F(MirrorTest, ARepositoryLookupDuringADownloadSessionStillAttachesTheAccountMirror) {
  auto c = open();
  ASSERT_TRUE(c->updateDataIntoAccountDB({record("/elsewhere", "zz", "42")}));
  auto r = open(true);
  const auto session = r->beginDownloadWrites();
  ASSERT_TRUE(inSession(*r, {record("/r/a", "cs", "42")}));
  // The repository row with seek ID 42 was written inside the session, so the hit shows that the
  // lookup sees it and reaches the account mirror too.
  EXPECT_EQ(r->fetchMatchedRecordsFromAccountDBAndRepoDBForChecksums({"cs"}).size(), 1u);
  EXPECT_TRUE(inSession(*r, {record("/r/b", "cs2", "43")}));
  EXPECT_TRUE(r->endDownloadWrites(session));
  EXPECT_EQ(scalar(repo(), "SELECT count(*) FROM hvfile"), "2");
}

TEST_F(MirrorTest, ASessionWhoseRowsCouldNotBeCommittedSaysSoAtItsEnd) {
  auto c = open();
  const auto session = c->beginDownloadWrites();
  platform::Array batch;
  for (int i = 0; i < 2000; ++i)
    batch.push_back(record("/big/file-" + std::to_string(i), "sum" + std::to_string(i), std::to_string(i)));
  ASSERT_TRUE(inSession(*c, batch));
  // The log cannot grow past its present size: the commit at the end fails.
  struct stat wal {};
  ASSERT_EQ(::stat((account() + "-wal").c_str(), &wal), 0);
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Ignored, an oversized write fails with an error instead,
  // which the commit can report.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // This leaves 4096 bytes of growth for 2000 rows, about two bytes each.
  small.rlim_cur = static_cast<rlim_t>(wal.st_size) + 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept in a variable and checked only after the limit and signal handler are
  // restored, so that the checks do not run under the limit.
  const bool ended = c->endDownloadWrites(session);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(ended);
  EXPECT_EQ(scalar(account(), "SELECT count(*) FROM hvfile"), "0");
  // The mirror stays usable and the next session reports its own outcome.
  const auto next = c->beginDownloadWrites();
  EXPECT_TRUE(inSession(*c, {record("/after", "s", "1")}));
  EXPECT_TRUE(c->endDownloadWrites(next));
  EXPECT_EQ(scalar(account(), "SELECT count(*) FROM hvfile"), "1");
}

TEST_F(MirrorTest, FileDetailsOfLocalItems) {
  EXPECT_FALSE(NBServerDatabaseController::getFileDetails(keys_->path("missing")).has_value());
  platform::fileio::atomicWrite(keys_->path("f.txt"), "12345");
  auto d = NBServerDatabaseController::getFileDetails(keys_->path("f.txt"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)["fileSize"].asInt(), 5);
  EXPECT_FALSE((*d)["isFolder"].asBool());
  EXPECT_TRUE((*NBServerDatabaseController::getFileDetails(keys_->root()))["isFolder"].asBool());
}

}  // namespace
