// The database-fed upload's line and error rules: which records an engine list can carry and in
// what form, which index-check errors end the job and with what text, and which files an error
// text of a content check names.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "backup/ChecksumEngineRunner.h"
#include "testing/backupset_db/BackupSetTestSupport.h"
#include "legacy/jobs/RunnerDedupPipeline.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

namespace {

using legacy::RunnerDedupPipeline;
using platform::Value;

Value record(const std::string& path, const std::string& checksum) {
  return Value::dictionary({{"FILE_PATH", path},
                            {"FILE_SIZE", 1048576},
                            {"CHECKSUM_VALUE", checksum},
                            {"CHECKSUM_FILELMD", "01-02-2026 03:04:05"},
                            {"CHECKSUM_FILESEEKID", "11"},
                            {"CHECKSUM_FOLDERSEEKID", "22"},
                            {"CHECKSUM_FULLPATHSEEKID", "33"}});
}

TEST(RunnerDedupPipelineLines, EveryRecordIsListedInOneUnambiguousFormOrRefused) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string path, checksum;
    bool dedupForm;
    bool listed;
    std::string startsWith;  // of the line
  } cases[] = {
      {"/home/a/plain.txt", md5, true, true, "/home/a/plain.txt:" + md5 + "$"},
      // A path holding ":" and "$" keeps its dedup form: the reader splits at the last ":".
      {"/home/a/odd:name$x", md5, true, true, "/home/a/odd:name$x:" + md5 + "$"},
      // The walk's placeholder is no content: the bare path goes up.
      {"/home/a/small.txt", "NA", true, true, "/home/a/small.txt"},
      {"/home/a/small.txt", "", true, true, "/home/a/small.txt"},
      // A bare path that would read as a dedup line is refused, never sent ambiguous.
      {"/home/a/odd:name$x", "NA", true, false, ""},
      {"/home/a/odd:name$x", md5, false, false, ""},
      {"/home/a/line\nbreak", md5, true, false, ""},
      {"/home/a/carriage\rreturn", "NA", true, false, ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> line = RunnerDedupPipeline::uploadLine(record(c.path, c.checksum), c.dedupForm);
    ASSERT_EQ(line.has_value(), c.listed) << c.path << " " << c.checksum;
    if (!line) continue;
    EXPECT_EQ(line->rfind(c.startsWith, 0), 0u) << *line;
    if (c.startsWith == c.path) {
      EXPECT_EQ(*line, c.path);
    }
    EXPECT_EQ(line->find('\n'), std::string::npos);
  }
  // The dedup line: zero-padded time and size, then the three seek ids.
  const std::string line = *RunnerDedupPipeline::uploadLine(record("/p", md5), true);
  EXPECT_TRUE(line.ends_with("$00000000000001048576$11$22$33")) << line;
}

TEST(RunnerDedupPipelineErrors, CriticalAccountErrorsEndTheJobWithTheirTexts) {
  struct Case {
    const char* error;
    const char* message;  // "" for an error that is not critical
  } cases[] = {
      {"@ERROR: account has been cancelled", "Unable to connect to the server.\nReason: Account 'jane' has been canceled."},
      {"@ERROR: account has been expired", "Unable to connect to the server.\nReason: Account has been expired."},
      {"@ERROR: account is under maintenance", "Unable to perform backup operation.\nReason: Account is under maintenance."},
      {"@ERROR: account has been blocked",
       "The scheduled backup has failed. Reason: Your account has been blocked. Contact your Administrator."},
      {"@ERROR: password mismatch", "Unable to login to account 'jane'.\nReason: Password mismatch."},
      {"@ERROR: protocol version mismatch", "Unable to perform backup operation.\nReason: Protocol version mismatch."},
      // The device and key texts replace the first message.
      {"password mismatch; Invalid device id",
       "Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information"},
      {"failed to get the device information",
       "Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information"},
      {"encryption verification failed", "Unable to perform backup operation.\nReason: encryption verification failed"},
      {"device is deleted/removed.", "Unable to perform backup operation.Please Re-Login.\nReason: Device is deleted/removed"},
      {"nbqarn error: Operation timed out", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> m = RunnerDedupPipeline::criticalErrorMessage(c.error, "jane");
    if (*c.message) {
      EXPECT_EQ(m.value_or("(none)"), c.message) << c.error;
    } else {
      EXPECT_FALSE(m) << c.error;
    }
  }
}

TEST(RunnerDedupPipelineErrors, AnErrorTextNamesOnlyTheAskedFilesAtItsLineEnds) {
  const std::set<std::string> asked = {"/home/a/one.txt", "/home/a/with space.txt", "/home/a/two.txt"};
  const std::string text =
      "IOERROR [x], : failed to open /home/a/one.txt\n"
      "rsync: link_stat \"/home/a/with space.txt\"\n"
      "IOERROR: /home/a/one.txt\n"  // named twice, once in the result
      "nbqarn error: Operation timed out\n"
      "failed: /home/b/unasked.txt\n";
  EXPECT_EQ(RunnerDedupPipeline::failedPathsOfErrorText(text, asked),
            (std::set<std::string>{"/home/a/one.txt", "/home/a/with space.txt"}));
  EXPECT_TRUE(RunnerDedupPipeline::failedPathsOfErrorText("nbqarn error: Operation timed out", asked).empty());
}

// A plain account's modification-time check, in process against the engine stand-in.
class RunnerModificationTimeCheck : public bsdbtest::BackupSetDBTest {};

// Runs the real engine and looks at the pipeline's state while it runs.
class WatchedRunner : public ChecksumEngineRunner {
 public:
  WatchedRunner(std::function<void(const ChecksumRunRequest&)> watch) : watch_(std::move(watch)) {}
  ChecksumRunResult run(const ChecksumRunRequest& r) override {
    watch_(r);
    return real_.run(r);
  }
  bool isRunning() const override { return real_.isRunning(); }
  void stopProcess() override { real_.stopProcess(); }

 private:
  std::function<void(const ChecksumRunRequest&)> watch_;
  ProcessChecksumEngineRunner real_;
};

TEST_F(RunnerModificationTimeCheck, TheCheckIsFinishedOnlyWhenNoCheckRunsAndTheEnginesAreIdle) {
  open(0);
  const std::string store = keys_->path("store"), work = keys_->path("work/");
  ASSERT_TRUE(platform::fileio::createDirectories(store, 0700));
  ::setenv("ENGINE_SIM_STORE", store.c_str(), 1);
  std::vector<std::string> paths;
  ASSERT_TRUE(platform::fileio::createDirectories(keys_->path("src"), 0755));
  // Pages of 4,000 rows: three pages, so three checks.
  for (int i = 0; i < 8001; ++i) {
    paths.push_back(keys_->path("src/f" + std::to_string(i) + ".txt"));
    std::ofstream(paths.back()) << "body " << i;
  }
  addFiles(paths);
  ASSERT_TRUE(platform::fileio::atomicWrite(keys_->path("pw"), "secret", 0600));

  std::atomic<bool> idle{true};
  std::vector<std::string> uploaded, listsAsked;
  std::vector<bool> finishedWhileChecking;
  RunnerDedupPipeline* pipeline = nullptr;
  RunnerDedupPipeline::Setup s;
  s.database = std::shared_ptr<DataBaseController>(db_.get(), [](DataBaseController*) {});
  s.profile = bsdbtest::kProfile;
  s.serviceUser = bsdbtest::kUser;
  s.accountLogin = "Jane";
  s.accountKind = 0;
  s.executable = keys_->value("ExecuterPathQarn");
  s.serverAddress = "127.0.0.1";
  s.passwordFile = keys_->path("pw");
  s.workFolder = work;
  s.upload = [&](std::vector<std::string> lines) { uploaded.insert(uploaded.end(), lines.begin(), lines.end()); };
  s.waitForEnginesIdle = [] { return true; };
  s.enginesIdle = [&] { return idle.load(); };
  s.checksumState = [] { return 2; };
  s.pageWait = std::chrono::milliseconds(10);
  s.makeRunner = [&] {
    return std::make_unique<WatchedRunner>([&](const ChecksumRunRequest& r) {
      finishedWhileChecking.push_back(pipeline->isMDTTaskFinished());
      for (const std::string& a : r.arguments)
        if (a.rfind("--files-from=", 0) == 0) listsAsked.push_back(platform::text::lastPathComponent(a));
    });
  };
  RunnerDedupPipeline p(std::move(s));
  pipeline = &p;
  const RunnerDedupPipeline::Result r = p.run();
  EXPECT_TRUE(r.ok) << r.failure;
  // One check per page, numbered in turn; the pass from the start after the walk's end found
  // nothing new to ask about.
  EXPECT_EQ(listsAsked, (std::vector<std::string>{"mdtCheck-0.txt", "mdtCheck-1.txt", "mdtCheck-2.txt"}));
  EXPECT_EQ(finishedWhileChecking, std::vector<bool>(3, false));
  // Nothing is on the server yet: every file goes up, by its path.
  std::sort(uploaded.begin(), uploaded.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_TRUE(uploaded == paths) << uploaded.size();
  EXPECT_EQ(r.totalFiles, 8001u);
  EXPECT_TRUE(p.isMDTTaskFinished());
  idle = false;  // an engine still uploads
  EXPECT_FALSE(p.isMDTTaskFinished());
  ::unsetenv("ENGINE_SIM_STORE");
}

// A paused job asks the server about no further page until it resumes: each check below runs only
// once the pause, taken up again after every check, was let go.
TEST_F(RunnerModificationTimeCheck, APausedJobAsksAboutNoFurtherPageUntilItResumes) {
  open(0);
  const std::string store = keys_->path("store"), work = keys_->path("work/");
  ASSERT_TRUE(platform::fileio::createDirectories(store, 0700));
  ::setenv("ENGINE_SIM_STORE", store.c_str(), 1);
  std::vector<std::string> paths;
  ASSERT_TRUE(platform::fileio::createDirectories(keys_->path("src"), 0755));
  for (int i = 0; i < 8001; ++i) {
    paths.push_back(keys_->path("src/f" + std::to_string(i) + ".txt"));
    std::ofstream(paths.back()) << "body " << i;
  }
  addFiles(paths);
  ASSERT_TRUE(platform::fileio::atomicWrite(keys_->path("pw"), "secret", 0600));

  // Held until the pipeline has looked at the pause three times, then let go.
  std::atomic<bool> held{true};
  std::atomic<int> looks{0};
  std::vector<bool> askedWhileHeld;
  std::size_t uploaded = 0;
  RunnerDedupPipeline::Setup s;
  s.database = std::shared_ptr<DataBaseController>(db_.get(), [](DataBaseController*) {});
  s.profile = bsdbtest::kProfile;
  s.serviceUser = bsdbtest::kUser;
  s.accountLogin = "Jane";
  s.accountKind = 0;
  s.executable = keys_->value("ExecuterPathQarn");
  s.serverAddress = "127.0.0.1";
  s.passwordFile = keys_->path("pw");
  s.workFolder = work;
  s.upload = [&](std::vector<std::string> lines) { uploaded += lines.size(); };
  s.waitForEnginesIdle = [] { return true; };
  s.enginesIdle = [] { return true; };
  s.checksumState = [] { return 2; };
  s.pageWait = std::chrono::milliseconds(10);
  s.paused = [&] {
    if (!held) return false;
    if (++looks >= 3) held = false;
    return true;
  };
  s.makeRunner = [&] {
    return std::make_unique<WatchedRunner>([&](const ChecksumRunRequest& r) {
      bool check = false;
      for (const std::string& a : r.arguments) check = check || a == "--mdt-check";
      if (!check) return;
      askedWhileHeld.push_back(held.load());
      looks = 0;
      held = true;  // paused again before the next page
    });
  };
  RunnerDedupPipeline p(std::move(s));
  const RunnerDedupPipeline::Result r = p.run();
  EXPECT_TRUE(r.ok) << r.failure;
  EXPECT_EQ(askedWhileHeld, std::vector<bool>(3, false));
  EXPECT_EQ(uploaded, paths.size());
  ::unsetenv("ENGINE_SIM_STORE");
}

}  // namespace
