// A local-disk backup of 10,000 files (100 folders of 100) by the Qarn manager through engine-sim
// into a drive folder (walk, numbered lists, two engines with load sharing, end sequence), beside
// engine-sim run directly on the same lists two at a time into the same layout and beside
// `rsync -a` of the same tree to a local folder, in the same run. Each iteration writes into a
// fresh destination. The last line gives both ratios.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "bench/QarnEndWaiter.h"
#include "foundation/accounts/ClientUser.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"
#include "testing/TempKeyTable.h"

namespace {

// Times three ways of copying one generated tree, then main passes their names to runWithRatios,
// which relates the manager's time to the other two. The tree is built once, on the first call of
// fixture(), before the timed loop of whichever benchmark runs first. Destinations and the
// manager's set-up are made while the timer is paused, so they stay out of the figures. All three
// benchmarks draw on the fixture's serial, so an iteration never gets a path that an earlier one
// has filled.
constexpr int kFolders = 100, kFilesPerFolder = 100;
// The manager's list size for a local backup.
constexpr std::size_t kLocalListEntries = 1500;

struct Fixture {
  plomartest::TempKeyTable keys;
  // Members are initialised in declaration order, so keys must stay above source.
  std::string source = keys.path("src");
  std::vector<std::string> files;
  int serial = 0;
  Fixture() {
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = source + "/d" + std::to_string(d);
      platform::fileio::createDirectories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string path = folder + "/f" + std::to_string(f) + ".txt";
        // Sizes rise with f from 200 bytes (f = 0) to 893 (f = 99), about 5.5 MB over the whole
        // tree. The fill letter wraps after 'z': d = 1, f = 25 gives 26 % 26 = 0, so 'a'.
        platform::fileio::atomicWrite(path, std::string(200 + f * 7, static_cast<char>('a' + (d + f) % 26)), 0644);
        files.push_back(path);
      }
    }
    platform::fileio::atomicWrite(keys.path("pw"), "pw", 0600);
    ::setenv("ENGINE_SIM_STORE", keys.path("store").c_str(), 1);
  }
  // A fresh drive folder for the next iteration: "<drive>/PlomarLocal/anna/pc1".
  std::string freshDestination() {
    const std::string dest = keys.path("drive-" + std::to_string(serial++)) + "/PlomarLocal/anna/pc1";
    platform::fileio::createDirectories(dest, 0755);
    return dest;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_QarnManagerLocalBackup(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = f.freshDestination();
    // freshDestination has already raised serial, so drive-0 goes with support-1. The number still
    // differs in each iteration, which keeps the managers' support folders apart.
    const std::string support = f.keys.path("support-" + std::to_string(f.serial));
    ClientUser account;
    account.setUserName("anna");
    account.setPassword("pw");
    account.setPrivateKey("key");
    account.setPort("--port=443");
    account.setQarnServerIP("storage.test");
    account.setISDefaultKey(true);
    QarnEndWaiter waiter;
    // Declared after waiter, so the manager is destroyed first and the delegate pointer it was
    // given does not outlive its target.
    auto m = std::make_unique<QarnOperationManager>();
    m->setDelegate(&waiter);
    m->setUserobject(account);
    m->setProfile("anna");
    m->setRelativeOperation(true);
    m->setApplicationSupportFolder(support);
    m->setBackupSourceFolder("/");
    m->setForOB(true);
    m->createTempFilePaths();
    m->setExecutorPath(f.keys.value("ExecuterPathQarn"));
    m->initBandwidthThrottle();
    m->setMIsLocalBackup(true);
    m->setDestinationPath(dest);
    m->setFileFolderSetForOperation({platform::Value(f.source)});
    state.ResumeTiming();
    m->startBackup();
    if (!waiter.wait()) state.SkipWithError("the backup failed");
    state.PauseTiming();
    // Destroying the manager is kept off the clock. The timer must run again at the end of the
    // body, because the next iteration opens with PauseTiming.
    m.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QarnManagerLocalBackup)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// engine-sim on lists of the manager's local size, two runs at a time, into the same layout.
void BM_EngineSimOnTheSameLists(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> lists;
  for (std::size_t i = 0, n = 0; i < f.files.size(); i += kLocalListEntries, ++n) {
    // The 10,000 files give seven lists: six of 1,500 and, from i = 9,000, one that min cuts to
    // 1,000.
    const std::size_t end = std::min(f.files.size(), i + kLocalListEntries);
    std::vector<std::string> part(f.files.begin() + static_cast<long>(i), f.files.begin() + static_cast<long>(end));
    const std::string list = f.keys.path("lists/File_" + std::to_string(n));
    platform::fileio::createDirectories(f.keys.path("lists"));
    platform::fileio::atomicWrite(list, platform::text::join(part, "\n") + "\n", 0600);
    lists.push_back(list);
  }
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = f.freshDestination();
    state.ResumeTiming();
    std::mutex lock;
    std::size_t next = 0;
    bool failed = false;
    // Each worker claims lists until none is left, so an engine that finishes early takes the next
    // one instead of keeping to a fixed half. A failed run only sets the flag, and the remaining
    // lists still run.
    auto worker = [&](int engine) {
      for (;;) {
        std::string list;
        {
          // The bounds check and the increment need one lock, or both workers could take the same
          // list. It is released before the engine starts, so two engines can run at once.
          std::lock_guard g(lock);
          if (next >= lists.size()) return;
          list = lists[next++];
        }
        platform::ProcessOptions o;
        o.executable = f.keys.value("ExecuterPathQarn");
        const std::string tag = list + "." + std::to_string(engine);
        o.arguments = {"--o=" + tag + ".out", "--e=" + tag + ".err", "--def-local=1", "--relative", "--no-versions",
                       "--encode", "--enc-opt", "--add-progress", "--xml-output", "--portable",
                       "--portable-dest=" + dest + "/", "--port=443", "--password-file=" + f.keys.path("pw"),
                       "--files-from=" + list, "/", "anna@storage.test::home" + dest};
        platform::RunResult r = platform::runProcess(o, std::chrono::seconds(300));
        if (!r.started || r.exitCode != 0) {
          std::lock_guard g(lock);
          failed = true;
        }
      }
    };
    std::thread one(worker, 1), two(worker, 2);
    one.join();
    two.join();
    if (failed) state.SkipWithError("engine-sim failed");
  }
}
BENCHMARK(BM_EngineSimOnTheSameLists)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorRsyncA(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = f.keys.path("rsync-" + std::to_string(f.serial++));
    state.ResumeTiming();
    platform::ProcessOptions o;
    o.executable = "/usr/bin/rsync";
    // The slash after the source makes rsync copy the folder's contents, so d0 lands directly in
    // the target.
    o.arguments = {"-a", f.source + "/", target + "/"};
    platform::RunResult r = platform::runProcess(o, std::chrono::seconds(120));
    if (!r.started || r.exitCode != 0) state.SkipWithError("rsync failed");
  }
}
BENCHMARK(BM_FloorRsyncA)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The names must match those Google Benchmark builds: Iterations(3) adds "/iterations:3" and
// UseRealTime adds "/real_time". A changed iteration count has to be changed here too.
int main(int argc, char** argv) {
  return plomarbench::runWithRatios(
      argc, argv,
      {{"manager local backup of 10,000 files / engine-sim alone on the same lists",
        "BM_QarnManagerLocalBackup/iterations:3/real_time", "BM_EngineSimOnTheSameLists/iterations:3/real_time"},
       {"/ rsync -a", "BM_QarnManagerLocalBackup/iterations:3/real_time", "BM_FloorRsyncA/iterations:3/real_time"}});
}
