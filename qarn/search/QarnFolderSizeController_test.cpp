// The folder-size query against real keyed destination indexes in a temporary folder.

#include "qarn/search/QarnFolderSizeController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "testing/index_db/IndexTestSupport.h"
#include "platform/FileIO.h"
#include "testing/qarn/QarnTestSupport.h"
#include "testing/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;

class Answers : public QarnFolderSizeControllerDelegateProtocol {
 public:
  void FolderSizeCalculationDidFinishSuccessfully(QarnFolderSizeController& c, const Value& output) override {
    note("ok", output, c);
  }
  void FolderSizeCalculationDidFailWithError(const std::string& error, QarnFolderSizeController& c) override {
    note("failed", Value(error), c);
  }
  // {kind, answer, user} once it came.
  std::optional<std::tuple<std::string, Value, std::string>> wait() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [&] { return answer_.has_value(); })) return std::nullopt;
    return answer_;
  }

 private:
  void note(const std::string& kind, const Value& v, QarnFolderSizeController& c) {
    std::lock_guard lock(mutex_);
    answer_ = std::make_tuple(kind, v, c.userName());
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::tuple<std::string, Value, std::string>> answer_;
};

platform::Array record(const std::string& path, int size) {
  return {Value(path), Value("2024/01/02 10:00:00"), Value(size), Value("AES"), Value("k"), Value(false), Value("NA"),
          Value("NA"), Value(1), Value("F1"), Value("Mac1"), Value("enc-" + path)};
}

class FolderSize : public indexdbtest::IndexDBTest {
 protected:
  void SetUp() override {
    IndexDBTest::SetUp();
    LocalNBDatabaseWrapper::setDedupResolverForTesting([](const std::string&) { return false; });
  }
  void TearDown() override { LocalNBDatabaseWrapper::setDedupResolverForTesting(nullptr); }
  std::optional<std::tuple<std::string, Value, std::string>> ask(const std::string& folder, const std::string& path = "") {
    auto answers = std::make_shared<Answers>();
    auto c = std::make_shared<QarnFolderSizeController>();
    c->setFilePath(path);
    c->setDelegate(answers);
    c->setUserName("svc");
    c->setProfileName("alice");
    c->startLocalFolderSizeCalculation(folder, "svc");
    return answers->wait();
  }
};

TEST_F(FolderSize, TheWholeIndexOrOneFolderIsSummedAnIndexWithoutFilesIsNothingAndAMissingOneFailsAndIsNotMade) {
  const std::string folder = keys_->path("drive/Plomar/svc/ldb");
  {
    LocalNBDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder, "svc", true));
    ASSERT_TRUE(w.insertRecordIntoMainDB({Value(record("/Docs/a.txt", 100)), Value(record("/Docs/sub/b.txt", 250)),
                                          Value(record("/Other/c.txt", 7))},
                                         folder + "/", "svc", "Insert"));
  }
  const std::string emptyFolder = keys_->path("drive2/Plomar/svc/ldb");
  {
    LocalNBDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPath(emptyFolder, "svc", true));
  }
  struct Case {
    const char* what;
    std::string folder, path, kind;
    long long size, count;
  } cases[] = {
      {"the whole index", folder, "", "ok", 357, 3},
      {"the whole of an index without files", emptyFolder, "", "ok", 0, 0},
      {"one folder and what is below it", folder, "/Docs", "ok", 350, 2},
      {"a folder without files", folder, "/Gone", "failed", 0, 0},
      {"a destination never backed up", keys_->path("empty/Plomar/svc/ldb"), "", "failed", 0, 0},
  };
  for (const Case& c : cases) {
    auto answer = ask(c.folder, c.path);
    ASSERT_TRUE(answer) << c.what;
    const auto& [kind, output, user] = *answer;
    EXPECT_EQ(kind, c.kind) << c.what;
    EXPECT_EQ(user, "svc") << c.what;
    if (c.kind == "ok") {
      EXPECT_EQ(output["fileSize"].toInt(), c.size) << c.what;
      EXPECT_EQ(output["FileCount"].toInt(), c.count) << c.what;
    }
  }
  EXPECT_EQ(std::get<1>(*ask(keys_->path("empty/Plomar/svc/ldb"))).asString(), "LDB cannot be accessed");
  EXPECT_FALSE(std::filesystem::exists(keys_->path("empty")));
}

// An account's drive with links planted as the index's journal files: the query reads no further
// than the links, writes nothing through them, and its asker hears the failure.
TEST_F(FolderSize, LinksPlantedBesideTheIndexAreNotFollowedAndTheFailedOpenReachesTheAsker) {
  if (::geteuid() != 0) GTEST_SKIP() << "the query runs as root only";
  const std::string drive = keys_->path("drive");
  const std::string folder = drive + "/Plomar/svc/ldb";
  {
    LocalNBDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder, "svc", true));
    ASSERT_TRUE(w.insertRecordIntoMainDB({Value(record("/Docs/a.txt", 100))}, folder + "/", "svc", "Insert"));
  }
  // The drive and what is on it become the account's, and it plants its links.
  for (auto it = std::filesystem::recursive_directory_iterator(drive); it != std::filesystem::recursive_directory_iterator(); ++it)
    ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(drive.c_str(), 65534, 65534), 0);
  std::vector<std::string> targets;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string target = keys_->path(std::string("root-owned") + suffix);
    ASSERT_TRUE(plomartest::writeWholeFile(target, "root's own\n"));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    targets.push_back(target);
    std::filesystem::remove(folder + "/svc.hvenc" + suffix);
    ASSERT_EQ(::symlink(target.c_str(), (folder + "/svc.hvenc" + suffix).c_str()), 0);
  }
  auto answer = ask(folder + "/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<0>(*answer), "failed");
  for (const std::string& t : targets) {
    EXPECT_EQ(plomartest::readWholeFile(t), "root's own\n") << t;
    struct stat st {};
    ASSERT_EQ(::stat(t.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  // Without the links the account's own index answers.
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(folder + "/svc.hvenc" + suffix);
  answer = ask(folder + "/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<0>(*answer), "ok");
  EXPECT_EQ(std::get<1>(*answer)["fileSize"].toInt(), 100);
}

// The engine's folder-size answer, from a real run of the engine stand-in over its store.
TEST_F(FolderSize, TheEnginesSizeIsReportedAndAMaintenanceOrErrorAnswerReachesTheFailureCall) {
  plomartest::TempDir dir("qarn-folder-size");
  qarntest::ScopedEnv env;
  env.set("ENGINE_SIM_STORE", dir / "store");
  env.unset("ENGINE_SIM_ERROR_TEXT");
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "pw", "pw"));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "src/a.txt", std::string(100, 'a')));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "src/sub/b.txt", std::string(250, 'b')));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "list", (dir / "src/a.txt") + "\n" + (dir / "src/sub/b.txt")));
  ASSERT_EQ(qarntest::runEngine({"--files-from=" + (dir / "list"), "--o=" + (dir / "out"), "--e=" + (dir / "err"),
                                 "--relative", "--xml-output", "--password-file=" + (dir / "pw"), "/", "--port=443",
                                 "svc@storage.test::home/MyMac"}),
            0);
  struct Case {
    const char* what;
    std::string errorText, kind;
    std::string size, count, error;
  } cases[] = {
      {"a clean answer", "", "ok", "350", "2", ""},
      {"an account under maintenance", "account is under maintenance", "failed", "", "", "account is under maintenance"},
      {"any other error", "nbqarn error: cannot reach the server", "failed", "", "", "nbqarn error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.errorText.empty()) env.unset("ENGINE_SIM_ERROR_TEXT");
    else env.set("ENGINE_SIM_ERROR_TEXT", c.errorText);
    auto answers = std::make_shared<Answers>();
    auto query = std::make_shared<QarnFolderSizeController>();
    query->setDelegate(answers);
    query->setUserName("svc");
    NBCommandExcecuter& runner = query->commandExecuter();
    runner.setCommandString(ENGINE_SIM_PATH);
    runner.setCommandArguments({"--folder-size", "--xml-output", "--password-file=" + (dir / "pw"), "--port=443",
                                "svc@storage.test::home/MyMac" + (dir / "src")});
    runner.performAsynchronousExecutionFor(0, "");
    auto answer = answers->wait();
    ASSERT_TRUE(answer);
    const auto& [kind, output, user] = *answer;
    EXPECT_EQ(kind, c.kind);
    if (c.kind == "ok") {
      EXPECT_EQ(output["fileSize"].asString(), c.size);
      EXPECT_EQ(output["FileCount"].asString(), c.count);
    } else {
      EXPECT_NE(output.asString().find(c.error), std::string::npos) << output.asString();
    }
  }
}

}  // namespace
