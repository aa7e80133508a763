// The dedup flows of the database-fed backup, run against a real backup-set database and real
// index mirrors with no engine: a listing started while the walk still fills the database, its
// pass over rows held back by earlier pages, contents the repository index holds, link files at
// their size limit, and the manager's batches of failed uploads and of files whose link failed.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "backup/DedupFileEnumeration.h"
#include "backup/NuberoDBFetchBackupManager.h"
#include "backupset_db/BackupSetRecords.h"
#include "testing/backupset_db/BackupSetTestSupport.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/NBServerDatabaseController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

using namespace bsdbtest;
using OpModel = operations::NuberoOperationDataModel;
namespace fs = std::filesystem;
namespace text = platform::text;
namespace si = serverindex;

std::vector<std::string> linesOf(const std::string& path) {
  const std::string body = platform::fileio::readFile(path).value_or("");
  return body.empty() ? std::vector<std::string>{} : text::split(body, "\n");
}

// The target part of a link line (after the separator).
std::string targetOf(const std::string& line) {
  const std::string sep = NuberoDBFetchBackupProcessFileCreator::kLinkSeparator;
  const auto at = line.find(sep);
  return at == std::string::npos ? "" : line.substr(at + sep.size());
}

std::string pathOf(const std::string& line) { return line.substr(0, line.find(':')); }

// A walk that the test ends.
class TestWalk : public EnumerationController {
 public:
  std::atomic<bool> walking{true};
  bool isEnumerationProgress() const override { return walking.load(); }
  bool isSyncCheckDone() const override { return false; }
  bool didSyncCompletedForBatch(std::int64_t) const override { return false; }
  bool isCdpChecksumIsInProgress() const override { return false; }
  int checksumCreationStatus() const override {
    return walking.load() ? ChecksumCreationStatus::kRunning : ChecksumCreationStatus::kFinished;
  }
  bool didSkipSyncCheck() const override { return false; }
};

// The manager's side of the creator: every input and link file as written, in order.
class FlowDelegate : public NuberoDBFetchBackupCreatorDelegate {
 public:
  std::string inputFolder, linkFolder;
  std::shared_ptr<OpModel> op = std::make_shared<OpModel>();
  std::mutex mutex;
  std::vector<std::vector<std::string>> inputFiles, linkFiles;
  NuberoCoreOperationStatsModel stats;
  std::atomic<bool> completed{false}, linksCompleted{false};
  std::function<void(const std::vector<std::string>&)> onInputFile, onLinkFile;

  void didCreateFileWithIndex(std::uint64_t index, const Value&, const std::string& prefix) override {
    const auto lines = linesOf(inputFolder + "/" + prefix + "_" + std::to_string(index));
    {
      std::lock_guard lock(mutex);
      inputFiles.push_back(lines);
    }
    if (onInputFile) onInputFile(lines);
  }
  void didCreateLinkFileWithIndex(std::uint64_t index, const Value&, const std::string& prefix) override {
    const auto lines = linesOf(linkFolder + "/" + prefix + "_" + std::to_string(index));
    {
      std::lock_guard lock(mutex);
      linkFiles.push_back(lines);
    }
    if (onLinkFile) onLinkFile(lines);
  }
  void didCompleteFileListCreationWithDetails(const std::optional<Value>&) override { completed = true; }
  void didCompleteLinkFileCration() override { linksCompleted = true; }
  std::shared_ptr<OpModel> creatorOperationData() const override { return op; }
  NuberoCoreOperationStatsModel creatorStatsModel() const override {
    std::lock_guard lock(const_cast<std::mutex&>(mutex));
    return stats;
  }

  std::vector<std::string> allInputLines() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& f : inputFiles) out.insert(out.end(), f.begin(), f.end());
    return out;
  }
  std::vector<std::string> allLinkLines() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& f : linkFiles) out.insert(out.end(), f.begin(), f.end());
    return out;
  }
  std::vector<std::size_t> linkFileSizes() {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> out;
    for (const auto& f : linkFiles) out.push_back(f.size());
    return out;
  }
};

// One listing run: its registry (the backup-set database and the account kind), the manager's
// side and the creator.
struct Listing {
  UserDS registry;
  FlowDelegate delegate;
  NuberoDBFetchBackupProcessFileCreator creator{registry};
  ~Listing() { creator.clearDelegateReferenceOnComplteOperation(); }
};

class DedupFlows : public BackupSetDBTest {
 protected:
  void SetUp() override {
    BackupSetDBTest::SetUp();
    // Keyed index mirrors take their passphrase from the deployment settings.
    platform::plist::writeFile(keys_->value("DeploymentSettingsFile"),
                               Value::dictionary({{"DatabasePassphrase", "flow-test-pass"}}));
    DeploymentSettings::reload();
    open(1);
  }

  std::unique_ptr<Listing> listing() {
    auto l = std::make_unique<Listing>();
    l->registry.setUserType(1, kUser);
    l->registry.addDataBaseController(std::shared_ptr<DataBaseController>(db_.get(), [](DataBaseController*) {}),
                                      kProfile + "_" + kUser);
    for (const auto& [key, mirror] : mirrors_) l->registry.addDataBaseController(mirror, key);
    l->delegate.inputFolder = keys_->path("op");
    l->delegate.linkFolder = keys_->path("link");
    fs::create_directories(l->delegate.inputFolder);
    fs::create_directories(l->delegate.linkFolder);
    l->delegate.op->setServerType(1);
    l->creator.setDBFetchDelegate(&l->delegate);
    l->creator.setUserName(kUser);
    l->creator.setProfileName(kProfile);
    l->creator.setPathForOperationFolder(l->delegate.inputFolder);
    l->creator.setLinkFolder(l->delegate.linkFolder);
    NuberoDBFetchBackupProcessFileCreator::Timing t;
    t.emptyPageWait = std::chrono::milliseconds(10);
    t.pauseCheck = std::chrono::milliseconds(10);
    t.linkPassWait = std::chrono::milliseconds(10);
    l->creator.setTiming(t);
    return l;
  }

  // Files of the set with their contents: path -> checksum. Each gets its own seek ids.
  void addContents(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> paths;
    for (const auto& [p, c] : files) paths.push_back(p);
    addFiles(paths);
    for (const auto& [p, c] : files) {
      setColumns(p, "HASH_VALUE = ?, FULLPATHSEEK_ID = ?, SEEK_ID = ?", {c, "S" + p, "F" + p});
    }
  }
  // Many files of one content in one statement: <folder>/f0 ... <folder>/f<n-1>.
  void addManyOfOneContent(const std::string& folder, int n, const std::string& checksum) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) paths.push_back(folder + "/f" + std::to_string(i));
    addFiles(paths);
    ASSERT_TRUE(exec(db_->dbPath(),
                     "UPDATE hvfile SET HASH_VALUE = ?, FULLPATHSEEK_ID = 'S' || rowid, SEEK_ID = 'F' || rowid "
                     "WHERE DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME = ?)",
                     {checksum, "'" + folder + "/'"}));
  }
  // The backup confirmed the upload of `path`: its content counts as backed up.
  void confirmUpload(const std::string& path, const std::string& checksum) {
    setColumns(path, "BACKUP_STATUS = 0");
    ASSERT_TRUE(db_->updateBackupDetailsIntoChekcksumTable(
        Array{Value::dictionary({{"FILE_PATH", path}, {"VERSION", "1"}, {"CHECKSUM", checksum}})}));
  }

  // Index mirrors under their registry keys, given to every listing made after.
  std::map<std::string, std::shared_ptr<ServerDatabaseController>> mirrors_;
};

TEST_F(DedupFlows, ABackupStartedMidWalkUploadsEachContentOnceAndLinksTheFilesHeldBackOnceItsUploadIsConfirmed) {
  auto run = listing();
  FlowDelegate& delegate = run->delegate;
  auto walk = std::make_shared<TestWalk>();
  run->registry.addEnumerationController(walk, kProfile, kUser, kOnline);
  addContents({{"/w/a", "u"}, {"/w/b", "v"}});
  // The walk goes on while the lists are made: new rows appear after the first lists.
  std::atomic<int> stage{0};
  delegate.onInputFile = [&](const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
      if (pathOf(l) == "/w/a" && stage == 0) {
        stage = 1;
        // Another file of the content being uploaded, and a new content.
        addContents({{"/w/a2", "u"}, {"/w/c", "w"}});
      } else if (pathOf(l) == "/w/c" && stage == 1) {
        stage = 2;
        // The upload of /w/a is confirmed; the engines still have files that are not settled.
        confirmUpload("/w/a", "u");
        std::lock_guard lock(delegate.mutex);
        delegate.stats.fileCountConsideredForEngine = 3;
      }
    }
  };
  delegate.onLinkFile = [&](const std::vector<std::string>&) {
    std::set<std::string> linked;
    for (const std::string& l : delegate.allLinkLines()) linked.insert(pathOf(l));
    if (stage == 2 && linked.count("/w/a2")) {
      stage = 3;
      // A later file of the content, found after the upload was confirmed; then the walk ends.
      addContents({{"/w/a3", "u"}});
    } else if (stage == 3 && linked.count("/w/a3")) {
      walk->walking = false;
    }
  };
  auto done = std::async(std::launch::async, [&] { run->creator.fetchRecordsFromDBForDedupAccountAndCreateFileList(); });
  // Never reached when all is well: a flow that does not get through ends the walk and the run.
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the listing did not end; stage " << stage.load();
    run->creator.stopProcessFileCreation();
    walk->walking = false;
  }
  done.get();

  EXPECT_TRUE(run->creator.isBackupInitiatedWhenEnumInProgress());
  EXPECT_TRUE(delegate.completed);
  std::map<std::string, int> uploaded;
  for (const std::string& l : delegate.allInputLines()) ++uploaded[pathOf(l)];
  EXPECT_EQ(uploaded, (std::map<std::string, int>{{"/w/a", 1}, {"/w/b", 1}, {"/w/c", 1}}));
  std::map<std::string, std::string> links;
  for (const std::string& l : delegate.allLinkLines()) links[pathOf(l)] = targetOf(l);
  EXPECT_EQ(links, (std::map<std::string, std::string>{{"/w/a2", "/w/a$1$NA$0"}, {"/w/a3", "/w/a$1$NA$0"}}));
  for (const char* p : {"/w/a", "/w/b", "/w/c"}) EXPECT_EQ(column(p, "LINK_CONSIDERED"), "-1") << p;
  for (const char* p : {"/w/a2", "/w/a3"}) EXPECT_EQ(column(p, "LINK_CONSIDERED"), "1") << p;
}

TEST_F(DedupFlows, ContentsTheRepositoryHoldsBecomeLinkLinesInFilesOfAtMostFourThousand) {
  auto account = std::make_shared<NBServerDatabaseController>(kUser, kProfile);
  ASSERT_TRUE(account->initializeAccountServerDatabase(true));
  auto repository = std::make_shared<NBServerDatabaseController>(kUser, kProfile);
  ASSERT_TRUE(repository->initializeRepoServerDatabase(true));
  // The repository's copy is known to the account under its full-path seek id.
  ASSERT_TRUE(account->updateDataIntoAccountDB({Value::dictionary({{si::kFilePath, "/elsewhere"},
                                                                    {si::kChecksum, "zz"},
                                                                    {si::kFullPathSeekId, "42"},
                                                                    {si::kVersion, "1"},
                                                                    {si::kSoftLink, "0"}})}));
  ASSERT_TRUE(repository->addFilesToServerDBWithFilePathDetails(
      {Value::dictionary({{si::kFilePath, "/srv/r"}, {si::kChecksum, "r"}, {si::kFullPathSeekId, "42"},
                          {si::kVersion, 3}, {si::kSoftLink, ""}, {si::kRepoNumber, "7"}})},
      kProfile, kOnline, 1));
  mirrors_[kUser + "_accountDB"] = account;
  mirrors_[kUser + "_repoDB"] = repository;

  struct Case {
    int files;
    std::vector<std::size_t> linkFiles;
  } cases[] = {{2, {2}}, {4000, {4000}}, {4001, {4000, 1}}};
  for (const Case& c : cases) {
    ASSERT_TRUE(exec(db_->dbPath(), "DELETE FROM hvfile"));
    ASSERT_TRUE(exec(db_->dbPath(), "DELETE FROM hvchecksum"));
    auto run = listing();
    FlowDelegate& delegate = run->delegate;
    addManyOfOneContent("/r" + std::to_string(c.files), c.files, "r");
    addContents({{"/solo/s", "s"}});

    run->creator.fetchRecordsFromDBForDedupAccountAndCreateFileList();

    EXPECT_TRUE(delegate.completed) << c.files;
    EXPECT_EQ(delegate.linkFileSizes(), c.linkFiles) << c.files;
    std::set<std::string> targets;
    for (const std::string& l : delegate.allLinkLines()) targets.insert(targetOf(l));
    EXPECT_EQ(targets, std::set<std::string>{"/srv/r$3$7$1"}) << c.files;
    std::vector<std::string> uploaded;
    for (const std::string& l : delegate.allInputLines()) uploaded.push_back(pathOf(l));
    EXPECT_EQ(uploaded, std::vector<std::string>{"/solo/s"}) << c.files;
    EXPECT_EQ(scalar(db_->dbPath(), "SELECT group_concat(HASH_VALUE) FROM hvchecksum"), "s") << c.files;
  }
}

// The manager with its creator, for the per-file flows; the engines never start.
class DedupManagerFlows : public DedupFlows {
 protected:
  std::unique_ptr<NuberoDBFetchBackupManager> manager() {
    run_ = listing();
    auto m = std::make_unique<NuberoDBFetchBackupManager>(run_->registry);
    m->setProfile(kProfile);
    m->userObject()->setUserName(kUser);
    auto op = std::make_shared<OpModel>();
    op->setServerType(1);
    m->setOperationData(op);
    m->createOperationSupportPaths();
    m->initializeEngineFileCreator();
    // Each run starts with an operation folder holding no lists.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m->creator()->pathForOperationFolder(), ec))
      if (e.path().filename().string().rfind("File_", 0) == 0) fs::remove(e.path(), ec);
    seen_.clear();
    return m;
  }
  // Lines of the input files of `m` not counted before; each file is counted once.
  std::vector<std::string> newInputLines(NuberoDBFetchBackupManager& m) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(m.creator()->pathForOperationFolder(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind("File_", 0) != 0 || !seen_.insert(e.path().string()).second) continue;
      for (const std::string& l : linesOf(e.path().string())) out.push_back(l);
    }
    return out;
  }
  static Value fileRecord(int i) {
    const std::string n = std::to_string(i);
    return Value::dictionary({{ChecksumFileRecord::kFilePath, "/lf/f" + n},
                              {ChecksumFileRecord::kValue, "c" + n},
                              {ChecksumFileRecord::kFileLMD, DedupFileEnumeration::convertDateFormatToGMT(1600000000)},
                              {ChecksumFileRecord::kFileSize, 10},
                              {ChecksumFileRecord::kFileSeekId, "F" + n},
                              {ChecksumFileRecord::kFolderSeekId, "D"},
                              {ChecksumFileRecord::kFullPathSeekId, "S" + n}});
  }
  std::unique_ptr<Listing> run_;  // its registry serves the manager
  std::set<std::string> seen_;
};

TEST_F(DedupManagerFlows, FailedUploadsRetryThroughAnotherFileOfTheirContentInBatchesOfFourThousandAndTheRestAtTheEnd) {
  struct Case {
    int failed;
    std::size_t whileReported, atTheEnd;
  } cases[] = {{3999, 0, 3999}, {4000, 4000, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(exec(db_->dbPath(), "DELETE FROM hvfile"));
    // Two files of each content: /e/a<i> failed, /e/b<i> is the other file.
    std::vector<std::string> paths;
    for (int i = 0; i < c.failed; ++i) {
      paths.push_back("/e/a" + std::to_string(i));
      paths.push_back("/e/b" + std::to_string(i));
    }
    addFiles(paths);
    ASSERT_TRUE(exec(db_->dbPath(),
                     "UPDATE hvfile SET HASH_VALUE = 'c' || substr(NAME, 3, length(NAME) - 3), "
                     "FULLPATHSEEK_ID = substr(NAME, 2, length(NAME) - 2), SEEK_ID = 'F' || rowid"));
    auto m = manager();
    for (int i = 0; i < c.failed; ++i) {
      const std::string n = std::to_string(i);
      m->updateAndFetchSecondMatchingFileDetailsFromMainDBWithChecksum(
          Value::dictionary({{"filename", "/e/a" + n}, {"checkSum", "c" + n}, {"complete_seekid", "a" + n}}));
    }
    // A batch is handed to the error queue as the failures come in; it runs there.
    std::vector<std::string> during = newInputLines(*m);
    for (int i = 0; i < 600 && during.size() < c.whileReported; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto more = newInputLines(*m);
      during.insert(during.end(), more.begin(), more.end());
    }
    EXPECT_EQ(during.size(), c.whileReported) << c.failed;
    // All lists written, engines idle: the rest goes in one pass.
    m->completePendingFailedFilesBackupOperations();
    for (int i = 0; i < 600 && m->hasPendingFailedFilesOperation().value_or(false); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(m->hasPendingFailedFilesOperation().value_or(false)) << c.failed;
    std::vector<std::string> atEnd = newInputLines(*m);
    EXPECT_EQ(atEnd.size(), c.atTheEnd) << c.failed;
    for (const auto* list : {&during, &atEnd})
      for (const std::string& l : *list) EXPECT_EQ(pathOf(l).rfind("/e/b", 0), 0u) << l;
  }
}

TEST_F(DedupManagerFlows, FilesWhoseLinkFailedAreUploadedInBatchesOf2000Or4000AndTheRestAtTheEnd) {
  struct Case {
    std::vector<int> reports;  // entries per report of the link runs
    std::size_t whileReported, atTheEnd;
  } cases[] = {{{1999}, 0, 1999}, {{1999, 1}, 2000, 0}, {{4500}, 4000, 500}};
  for (const Case& c : cases) {
    auto m = manager();
    int next = 0;
    std::vector<std::string> during;
    for (int n : c.reports) {
      std::vector<Value> entries;
      for (int i = 0; i < n; ++i) entries.push_back(fileRecord(next++));
      m->shouldSendToCollectLinkFailedDetails(entries);
      auto more = newInputLines(*m);
      during.insert(during.end(), more.begin(), more.end());
    }
    EXPECT_EQ(during.size(), c.whileReported) << c.reports.size();
    m->completePendingLinkFailedFilesBackupOperation();
    EXPECT_FALSE(m->hasPendingLinkFailedFilesOperation().value_or(true));
    EXPECT_EQ(newInputLines(*m).size(), c.atTheEnd) << c.reports.size();
  }
}

TEST_F(DedupManagerFlows, AConfirmedSoftLinkWritesTheMarkerOnceAndAChangedChecksumRetriesOnlyAUsableOldContent) {
  auto m = manager();
  const std::string marker = text::format(keys_->value("RootUserFolder"), {kUser}) + "/tempSoftLink.plist";
  fs::create_directories(fs::path(marker).parent_path());
  auto confirmed = [](const std::string& path, const char* softLink, const char* changed, const char* initial) {
    return Value::dictionary({{"filename", path},
                              {"checkSum", "new-" + path.substr(1)},
                              {"complete_seekid", "S" + path.substr(1)},
                              {"version", "2"},
                              {"soft_link", softLink},
                              {"checksum_changed", changed},
                              {"initial_checksum", initial}});
  };
  m->addBackupDetailsToAccountDBUpdater(confirmed("/s1", "1", "0", ""));
  EXPECT_EQ(platform::plist::readFile(marker).value_or(Value())["isSoftLinkPresent"].toInt(), 1);
  fs::remove(marker);
  m->addBackupDetailsToAccountDBUpdater(confirmed("/s2", "1", "0", ""));
  EXPECT_FALSE(fs::exists(marker)) << "written once per run";

  struct Case {
    const char* path;
    const char* initial;
    bool retried;  // the old content waits in the error queue
  } cases[] = {{"/c1", "NA", false}, {"/c2", "old-c2", true}};
  for (const Case& c : cases) {
    m->addBackupDetailsToAccountDBUpdater(confirmed(c.path, "0", "1", c.initial));
    // The new content reaches the checksum table through the link queue in either case.
    const std::string sql = std::string("SELECT count(*) FROM hvchecksum WHERE HASH_VALUE = 'new-") + (c.path + 1) + "'";
    for (int i = 0; i < 600 && scalar(db_->dbPath(), sql) != "1"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(scalar(db_->dbPath(), sql), "1") << c.path;
    EXPECT_EQ(m->hasPendingFailedFilesOperation().value_or(false), c.retried) << c.path;
  }
}

}  // namespace
