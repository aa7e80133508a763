// Merges killed with SIGKILL leave the index intact and between whole journals; the next merge
// applies what is left, in order, and nothing twice.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "index_db/DataBaseWrapper.h"
#include "testing/index_db/IndexTestSupport.h"
#include "index_db/JournalLedger.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "index_db/NBDatabaseWrapper.h"
#include "platform/Process.h"

namespace {

using namespace indexdbtest;

TEST_F(IndexDBTest, AMergeKilledMidwayIsMergedAgainOnTheNextRunWithNothingLost) {
  const std::string user = "crashuser";
  constexpr int kRows = 1500;
  auto journalsIn = [](const std::string& folder) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) n += e.path().extension() == ".hvt";
    return n;
  };
  // The writer makes the index and one journal, says "merging" and merges slowly.
  auto run = [&](const std::string& folder) {
    platform::ProcessOptions o;
    o.executable = INDEX_DB_MERGE_WRITER;
    o.arguments = {folder, user, std::to_string(kRows)};
    o.extraEnvironment = keys_->environment();
    auto child = platform::Process::spawn(o);
    EXPECT_TRUE(child);
    std::string seen;
    char buffer[64];
    while (child && seen.find("merging\n") == std::string::npos) {
      const ssize_t n = ::read(child->stdoutFd(), buffer, sizeof buffer);
      if (n <= 0) break;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(seen.find("merging\n"), std::string::npos);
    return child;
  };
  const std::string whole = keys_->path("drive/Plomar/crashuser/whole/");
  auto first = run(whole);
  ASSERT_TRUE(first);
  const auto start = std::chrono::steady_clock::now();
  first->wait();
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(scalar(whole + user + ".hvenc", "SELECT count(*) FROM hvfile", true), std::to_string(kRows));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> moment(0, span.count() * 11 / 10);
  LocalNBDatabaseWrapper::setDedupResolverForTesting([](const std::string&) { return false; });
  for (int i = 0; i < 20; ++i) {
    const std::string folder = keys_->path("drive/Plomar/crashuser/ldb" + std::to_string(i) + "/");
    auto child = run(folder);
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    child->kill(SIGKILL);
    child->wait();

    // As before the merge, with its journal waiting, or as after it.
    const std::string index = folder + user + ".hvenc";
    EXPECT_EQ(scalar(index, "PRAGMA integrity_check", true), "ok") << "kill " << i;
    const std::string rows = scalar(index, "SELECT count(*) FROM hvfile", true);
    EXPECT_TRUE((rows == "0" && journalsIn(folder) == 1) || rows == std::to_string(kRows)) << "kill " << i << ": " << rows;

    LocalNBDatabaseWrapper::setMergePauseForTesting(50, 0);
    DataBaseWrapper().updateMasterDataBase(folder, user);
    LocalNBDatabaseWrapper::setMergePauseForTesting(50, 100);
    EXPECT_EQ(scalar(index, "SELECT count(*) FROM hvfile", true), std::to_string(kRows)) << "kill " << i;
    EXPECT_EQ(scalar(index, "SELECT count(DISTINCT NAME) FROM hvfile", true), std::to_string(kRows));
    EXPECT_EQ(journalsIn(folder), 0);
  }
  LocalNBDatabaseWrapper::setDedupResolverForTesting(nullptr);
}

}  // namespace

namespace {

using indexdbtest::IndexDBTest;

constexpr const char* kOnlineUser = "onlineuser";

std::unique_ptr<platform::Process> onlineWriter(const std::vector<std::string>& arguments,
                                                const std::map<std::string, std::string>& environment) {
  platform::ProcessOptions o;
  o.executable = INDEX_DB_ONLINE_MERGE_WRITER;
  o.arguments = arguments;
  o.extraEnvironment = environment;
  return platform::Process::spawn(o);
}

// Path and size of every master row, after SQLite has settled what a killed merge left.
std::vector<std::string> onlineRows(const std::string& folder, std::string* integrity = nullptr) {
  const std::string master = folder + kOnlineUser + ".hv";
  if (integrity) *integrity = indexdbtest::scalar(master, "PRAGMA integrity_check");
  return indexdbtest::column(master, "SELECT FILEPATH || ' ' || FILE_SIZE FROM FILE_TABLE ORDER BY FILEPATH");
}

// Reads the child's output up to "merging" (or its end).
bool readUntilMerging(platform::Process& child) {
  std::string seen;
  char buffer[256];
  while (seen.find("merging\n") == std::string::npos) {
    const ssize_t n = ::read(child.stdoutFd(), buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(IndexDBTest, OnlineIndexMergesKilledAtRandomMomentsLeaveTheIndexBetweenWholeJournalsInTheirOrder) {
  constexpr int kRows = 3000;
  const auto env = keys_->environment();
  auto build = [&](const std::string& folder) {
    std::filesystem::create_directories(folder);
    auto child = onlineWriter({"build", folder, kOnlineUser, std::to_string(kRows)}, env);
    EXPECT_TRUE(child);
    child->wait();
    EXPECT_EQ(child->exitCode(), 0);
    std::vector<std::string> journals;
    std::istringstream out(child->standardOutput());
    for (std::string line; std::getline(out, line);) journals.push_back(line);
    EXPECT_EQ(journals.size(), 3u);
    // What an interrupted recalculation leaves in the scratch folder inside the index folder,
    // and the copy of the index beside it: never journals of this index.
    for (const char* sub : {"tmp", "merge"}) {
      std::filesystem::create_directories(folder + sub);
      for (const auto& j : journals)
        std::filesystem::copy_file(j, folder + sub + "/" + std::filesystem::path(j).filename().string());
    }
    return journals;
  };

  // The states the index may be in: before any journal, and after each one in the order made.
  const std::string reference = keys_->path("online/reference/");
  std::vector<std::vector<std::string>> states{};
  const std::vector<std::string> journals = build(reference);
  states.push_back(onlineRows(reference));
  for (const auto& j : journals) {
    ASSERT_TRUE(NBDatabaseWrapper().mergeDatabase(j, reference, kOnlineUser));
    states.push_back(onlineRows(reference));
  }
  for (std::size_t k = 1; k < states.size(); ++k) ASSERT_NE(states[k], states[k - 1]) << "journal " << k;

  // A kill between a journal's commit and the removal of its file, at each journal in turn.
  for (std::size_t k = 0; k < journals.size(); ++k) {
    const std::string folder = keys_->path("online/committed" + std::to_string(k) + "/");
    const std::vector<std::string> made = build(folder);
    for (std::size_t m = 0; m < k; ++m) {
      ASSERT_TRUE(NBDatabaseWrapper().mergeDatabase(made[m], folder, kOnlineUser));
      std::filesystem::remove(made[m]);
    }
    ASSERT_TRUE(NBDatabaseWrapper().mergeDatabase(made[k], folder, kOnlineUser));
    NBDatabaseWrapper().cleanupDatabaseAtPath(folder, kOnlineUser);
    EXPECT_EQ(onlineRows(folder), states.back()) << "journal " << k << " applied twice";
  }

  // One whole merge, for the span to pick moments in.
  const std::string whole = keys_->path("online/whole/");
  build(whole);
  auto first = onlineWriter({"merge", whole, kOnlineUser}, env);
  ASSERT_TRUE(first && readUntilMerging(*first));
  const auto start = std::chrono::steady_clock::now();
  first->wait();
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_EQ(onlineRows(whole), states.back());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long long> moment(0, span.count() * 11 / 10);
  for (int i = 0; i < 20; ++i) {
    const std::string folder = keys_->path("online/kill" + std::to_string(i) + "/");
    build(folder);
    auto child = onlineWriter({"merge", folder, kOnlineUser}, env);
    ASSERT_TRUE(child && readUntilMerging(*child));
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    child->kill(SIGKILL);
    child->wait();
    std::string integrity;
    const std::vector<std::string> now = onlineRows(folder, &integrity);
    EXPECT_EQ(integrity, "ok") << "kill " << i;
    EXPECT_NE(std::find(states.begin(), states.end(), now), states.end()) << "kill " << i << ": " << now.size() << " rows";
    // The next merge takes up where the killed one stopped and applies nothing twice.
    NBDatabaseWrapper().cleanupDatabaseAtPath(folder, kOnlineUser);
    EXPECT_EQ(onlineRows(folder), states.back()) << "kill " << i;
    EXPECT_TRUE(JournalLedger::finishedJournals(folder).empty());
  }
}

}  // namespace
