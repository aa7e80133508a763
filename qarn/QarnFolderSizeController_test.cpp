// The folder-size query against real keyed destination indexes in a temporary folder.

#include "qarn/QarnFolderSizeController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "index_db/IndexTestSupport.h"
#include "platform/FileIO.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;

// Carries the controller's answer from its worker thread to the test thread. Both callbacks end in
// note, which stores the result under the mutex and wakes wait.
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
    // The predicate is checked before sleeping, so an answer that came earlier is not missed.
    // After 30 seconds without one the caller gets nullopt.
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

// Builds one index row, whose values are matched by position. Path and size are the parts that
// vary, and the last value is derived from the path so that it differs per file.
platform::Array record(const std::string& path, int size) {
  return {Value(path), Value("2024/01/02 10:00:00"), Value(size), Value("AES"), Value("k"), Value(false), Value("NA"),
          Value("NA"), Value(1), Value("F1"), Value("Mac1"), Value("enc-" + path)};
}

class FolderSize : public indexdbtest::IndexDBTest {
 protected:
  void SetUp() override {
    IndexDBTest::SetUp();
    // A fixed "no" keeps the fixture on the ordinary index, whatever accounts exist on the
    // machine.
    LocalNBDatabaseWrapper::setDedupResolverForTesting([](const std::string&) { return false; });
  }
  void TearDown() override { LocalNBDatabaseWrapper::setDedupResolverForTesting(nullptr); }
  std::optional<std::tuple<std::string, Value, std::string>> ask(const std::string& folder, const std::string& path = "") {
    // The controller holds its delegate weakly, so this local pointer must live until wait
    // returns; otherwise the answer would be dropped.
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

TEST_F(FolderSize, TheWholeIndexOrOneFolderIsSummedAndAMissingIndexIsAFailureThatMakesNothing) {
  const std::string folder = keys_->path("drive/Plomar/svc/ldb");
  {
    // The inner block destroys the writing wrapper before the controller opens the same index.
    LocalNBDatabaseWrapper w;
    ASSERT_TRUE(w.initializeDatabaseAtPath(folder, "svc", true));
    ASSERT_TRUE(w.insertRecordIntoMainDB({Value(record("/Docs/a.txt", 100)), Value(record("/Docs/sub/b.txt", 250)),
                                          Value(record("/Other/c.txt", 7))},
                                         folder + "/", "svc", "Insert"));
  }
  // The expected sums follow from the three rows: 100 + 250 + 7 = 357 for the whole index, and 100
  // + 250 = 350 in 2 files for /Docs, which includes its subfolder. Size and count are compared
  // just for "ok" answers.
  struct Case {
    const char* what;
    std::string folder, path, kind;
    long long size, count;
  } cases[] = {
      {"the whole index", folder, "", "ok", 357, 3},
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
  // Even the top folder must be absent, which shows that asking for a size creates no part of the
  // path.
  EXPECT_FALSE(std::filesystem::exists(keys_->path("empty")));
}

}  // namespace
