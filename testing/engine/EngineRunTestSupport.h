#pragma once
// What the runner tests share: a temporary key table, a source tree and a store for the engine
// stand-in, its fault switches set for one test, command lines of core runs, and a manager that
// records what the engine side tells it.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/NuberoEngineProtocols.h"
#include "foundation/accounts/NuberoUserData.h"
#include "platform/Json.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace enginetest {

// Sets environment variables for the engines this test starts; restores them at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (const auto& [key, old] : saved_) {
      if (old) ::setenv(key.c_str(), old->c_str(), 1);
      else ::unsetenv(key.c_str());
    }
  }
  void set(const std::string& key, const std::string& value) {
    if (!saved_.count(key)) {
      const char* old = ::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(key.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// The engine runs of a test, from the stand-in's own argument log: one entry per launch.
inline std::vector<std::vector<std::string>> loggedRuns(const std::string& logPath) {
  std::vector<std::vector<std::string>> runs;
  std::string text = plomartest::readWholeFile(logPath);
  for (const std::string& line : platform::text::split(text, "\n")) {
    if (line.empty()) continue;
    auto v = platform::json::parse(line);
    if (!v) continue;
    std::vector<std::string> args;
    for (const auto& a : (*v)["arguments"].asArray()) args.push_back(a.asString());
    runs.push_back(args);
  }
  return runs;
}

inline bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

class EngineTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    env.set("ENGINE_SIM_STORE", dir / "store");
    env.set("ENGINE_SIM_ARGS_LOG", argsLog());
    ASSERT_TRUE(plomartest::writeWholeFile(dir / "pw", "secret-password"));
    ASSERT_TRUE(plomartest::writeWholeFile(dir / "key", "private-key"));
    ASSERT_TRUE(plomartest::writeWholeFile(dir / "HVThrottle", "100"));
    ASSERT_TRUE(plomartest::writeWholeFile(dir / "intCancel", "1"));
    src = dir / "src";
    for (int i = 0; i < 6; ++i) {
      const std::string path = src + "/docs/file-" + std::to_string(i) + ".txt";
      ASSERT_TRUE(plomartest::writeWholeFile(path, "contents of file " + std::to_string(i) + "\n"));
      items.push_back(path);
    }
    folder = dir / "op/";
    ASSERT_TRUE(plomartest::writeWholeFile(folder + ".keep", ""));
  }

  std::string argsLog() const { return dir / "args.log"; }
  std::string engine() const { return keys.value("ExecuterPathQarn"); }

  // The option set of an online backup (the engine option table's keys).
  std::map<std::string, std::string> backupOptions() const {
    return {{"MCluPath", engine()},
            {"MRelativeArgument", "--relative"},
            {"MXmlOutputrgument", "--xml-output"},
            {"MEncodeArgument", "--encode"},
            {"MTimeoutArgument", "--timeout=900"},
            {"MBWFileArgument", "--bw-file=" + dir / "HVThrottle"},
            {"MPrivateKeyArgument", "--pvt-key=" + dir / "key"},
            {"MPasswordFileArgument", "--password-file=" + dir / "pw"},
            {"MRootArgument", "/"},
            {"MCancelFileArgument", "--chk-cancel=" + dir / "intCancel"},
            {"MSeekIdArgument", "--seekid"},
            {"MPortArgument", "--port=443"},
            {"MUserAtServer", "alice@storage.test::home/MyMac"}};
  }

  // A core online backup command line over `list`, with its own output and error files.
  std::vector<std::string> backupCommand(const std::string& list, const std::string& tag) const {
    return {engine(), "--files-from=" + list, "--o=" + dir / (tag + ".out"), "--e=" + dir / (tag + ".err"),
            "--relative", "--xml-output", "--encode", "--timeout=900", "--bw-file=" + dir / "HVThrottle",
            "--pvt-key=" + dir / "key", "--password-file=" + dir / "pw", "/", "--chk-cancel=" + dir / "intCancel",
            "--port=443", "alice@storage.test::home/MyMac"};
  }

  std::string writeList(const std::string& path, const std::vector<std::string>& lines) const {
    EXPECT_TRUE(plomartest::writeWholeFile(path, platform::text::join(lines, "\n")));
    return path;
  }

  plomartest::TempKeyTable keys;
  plomartest::TempDir dir{"engine-runs"};
  ScopedEnv env;
  std::string src;
  std::string folder;
  std::vector<std::string> items;
};

// A manager that records everything and answers as a scripted operation would.
class RecordingManager : public NuberoEngineControllerOperationManagerProtocol {
 public:
  RecordingManager() {
    account->setUserName("alice");
    account->setQarnServerIP("storage.test");
    account->setServerIP("10.0.0.9");
    account->setPassword("secret-password");
    account->setDeviceID("dev-1");
  }

  void engineDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& record,
                                        const NuberoEngineRunDetails&) override {
    std::lock_guard lock(mutex);
    errors.push_back(record);
    if (onError) onError(record);
    changed.notify_all();
  }
  void engineDidCompleteProcessingwithEngineDetails(const NuberoEngineRunDetails& d) override {
    std::lock_guard lock(mutex);
    completions.push_back(d);
    changed.notify_all();
  }
  void engineDidRecieveProgressForFileData(const std::shared_ptr<NuberoCoreOperationProgressModel>& record,
                                           const NuberoEngineRunDetails& d) override {
    std::lock_guard lock(mutex);
    if (d.syncFile) finishedFiles.push_back(record->transferedFilePath().value_or(""));
  }
  void enginesControllerDidCompleteAllEnginesProcessing() override {
    std::lock_guard lock(mutex);
    ++allDone;
    changed.notify_all();
  }
  bool shouldCompleteEngineProcessing() override { return listsComplete.load() || !shouldContinue.load(); }
  bool shouldContinueEngineProcessing() override { return shouldContinue.load(); }
  bool stopBackupAsEngineExceededRetryLimit() override {
    ++retryLimitStops;
    shouldContinue = false;
    return true;
  }
  std::string getUserAtServerArgument() override { return "alice@storage.test::home/MyMac"; }
  std::optional<bool> validateCheckSumsFiles() override { return checksumsValid; }
  void resetParserOutputReceived() override { ++waits; }
  std::optional<bool> shouldStartLinkFileGeneration() override { return linksDue.load(); }
  void startLinkFileGeneration() override {
    linksDue = false;
    ++linkGenerations;
    if (onLinkGeneration) onLinkGeneration();
  }
  std::shared_ptr<NuberoUserData> userObject() override { return account; }
  std::string profile() override { return "alice"; }
  long accountKind() override { return kind; }

  int allDoneCount() {
    std::lock_guard lock(mutex);
    return allDone;
  }
  std::size_t completionCount() {
    std::lock_guard lock(mutex);
    return completions.size();
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<NuberoUserData> account = std::make_shared<NuberoUserData>();
  std::vector<NuberoOperationErrorDataModel> errors;
  std::vector<NuberoEngineRunDetails> completions;
  std::vector<std::string> finishedFiles;
  std::function<void(const NuberoOperationErrorDataModel&)> onError;
  int allDone = 0;
  std::atomic<int> retryLimitStops{0};
  std::atomic<bool> listsComplete{false};
  std::atomic<bool> shouldContinue{true};
  long kind = 0;
  std::optional<bool> checksumsValid;
  std::atomic<int> waits{0};
  std::atomic<bool> linksDue{false};
  std::atomic<int> linkGenerations{0};
  std::function<void()> onLinkGeneration;
};

}  // namespace enginetest
