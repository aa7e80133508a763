// The in-daemon runner's scheduled backup of a 200,000-file set, in this process against a key
// table in a temporary folder and the engine stand-in: when the first engine took its piece,
// beside when the walk of the set ended (before engines started on pieces as they were written,
// the first one started only after that end). The job is cancelled once both are seen; the
// engines' copying is not timed. Runs as root (the runner's folders are root's).

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "legacy/core/NuberoJobRunner.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr int kFiles = 200000;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_runner_first_engine: runs as root only\n");
    return 0;
  }
  plomartest::TempKeyTable keys;
  const std::string user = "svc", profile = "alice";
  const std::string home = keys.makeHome(profile);
  const auto userPath = [&](const std::string& key) {
    const std::string v = keys.value(key);
    return platform::text::startsWith(v, "%@/") ? platform::text::format(v, {home, user}) : platform::text::format(v, {user});
  };
  const auto writePlist = [](const std::string& path, const Value& v) {
    fs::create_directories(fs::path(path).parent_path());
    platform::plist::writeFile(path, v);
  };
  writePlist(userPath("LoginDetailsFilePath"), Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
  writePlist(userPath("QarnUserDetails"), Value::dictionary({{"UserName", user}}));
  const std::string tree = home + "/Documents";
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = fs::path(tree) / ("d" + std::to_string(i % 200)) / ("f" + std::to_string(i));
    if (i < 200) fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  writePlist(userPath("BackupsetPath"), Value::array({tree}));
  ::setenv("ENGINE_SIM_STORE", keys.path("store").c_str(), 1);
  ::setenv("ENGINE_SIM_SLOW_MS", "50", 1);  // the engines' copying is not what is measured

  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item});

  legacy::NuberoJobRunner::Environment env;
  env.consoleUser = [&] { return std::optional<std::string>(profile); };
  env.typeOfUser = [](const std::string&) { return 2L; };
  env.schedulerUpdateDelay = 10ms;
  env.retryDelay = 10ms;
  legacy::NuberoJobRunner runner(std::move(env));

  const auto start = std::chrono::steady_clock::now();
  runner.readReferenceFile();
  std::optional<double> firstEngine, walkEnded;
  const auto deadline = start + 600s;
  while ((!firstEngine || !walkEnded) && std::chrono::steady_clock::now() < deadline) {
    const legacy::RunnerJobState s = runner.jobState();
    const double at = seconds(std::chrono::steady_clock::now() - start);
    if (!firstEngine && s.mBackupsetCountOnTheFly > 0) firstEngine = at;
    if (!walkEnded && s.mFilesEnumerationDone) walkEnded = at;
    if (!s.mIsBackupRunning && !s.mISScheduleBackup) break;
    std::this_thread::sleep_for(1ms);
  }
  runner.cancelBackupProcess();
  for (int i = 0; i < 6000 && !runner.isIdle(); ++i) std::this_thread::sleep_for(10ms);
  if (!firstEngine || !walkEnded) {
    std::fprintf(stderr, "bench_runner_first_engine: the job did not start its engines or end its walk\n");
    return 1;
  }
  std::printf("runner, %d-file set: first engine started at %.3f s, walk ended at %.3f s (first engine %.1f%% into the walk)\n",
              kFiles, *firstEngine, *walkEnded, 100.0 * *firstEngine / std::max(*walkEnded, 1e-9));
  // The floor: the first engine starts before the walk is over.
  return *firstEngine < *walkEnded ? 0 : 1;
}
