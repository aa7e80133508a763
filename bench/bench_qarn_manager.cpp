// A whole backup of 10,000 files (100 folders of 100) by the Qarn manager through engine-sim (walk,
// numbered lists, two engines with load sharing, end sequence), beside engine-sim run directly on
// the same lists two at a time and beside `rsync -a` of the same tree, in the same run. Each
// iteration writes into a fresh store. The last line gives both ratios.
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

// Compares the manager's full backup with two lower bounds over the same generated files: the
// engine fed with ready-made lists, and plain rsync. The fixture is created once and shared.
// Before each engine-based iteration it points ENGINE_SIM_STORE at a new folder, while the timer
// is paused. The manager benchmark times one backup from start to end, and the engine benchmark
// times two threads emptying a common queue of lists. main then names the pairs whose times are
// divided.
constexpr int kFolders = 100, kFilesPerFolder = 100;

struct Fixture {
  plomartest::TempKeyTable keys;
  std::string source = keys.path("src");
  std::vector<std::string> files;
  // Numbers both the stores and the rsync targets. It only grows, so a name is not used twice
  // within one run of the program.
  int serial = 0;
  Fixture() {
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = source + "/d" + std::to_string(d);
      platform::fileio::createDirectories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string path = folder + "/f" + std::to_string(f) + ".txt";
        platform::fileio::atomicWrite(path, std::string(200 + f * 7, static_cast<char>('a' + (d + f) % 26)), 0644);
        files.push_back(path);
      }
    }
    // The engine runs get this file through --password-file. Mode 0600 leaves it readable by its
    // owner alone.
    platform::fileio::atomicWrite(keys.path("pw"), "pw", 0600);
  }
  // A fresh store for the next iteration.
  std::string freshStore() {
    const std::string store = keys.path("store-" + std::to_string(serial++));
    ::setenv("ENGINE_SIM_STORE", store.c_str(), 1);
    return store;
  }
};

// The static is built on the first call and lives until the program exits. The benchmarks call
// this ahead of their loops, so writing the 10,000 files is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_QarnManagerBackup(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // This comes first for two reasons: the store must be in the environment before an engine
    // starts, and the support path below uses the serial it raises (store-0 goes with support-1).
    f.freshStore();
    const std::string support = f.keys.path("support-" + std::to_string(f.serial));
    ClientUser account;
    account.setUserName("anna");
    account.setPassword("pw");
    account.setPrivateKey("key");
    account.setPort("--port=443");
    account.setQarnServerIP("storage.test");
    QarnEndWaiter waiter;
    auto m = std::make_unique<QarnOperationManager>();
    m->setDelegate(&waiter);
    m->setUserobject(account);
    m->setProfile("anna");
    m->setRelativeOperation(true);
    m->setApplicationSupportFolder(support);
    m->setBackupSourceFolder("/");
    // The destination is the same in each iteration, so only the new store keeps one backup from
    // finding the files of the last.
    m->setDestinationPath("MyMac");
    m->setForOB(true);
    m->createTempFilePaths();
    m->setExecutorPath(f.keys.value("ExecuterPathQarn"));
    m->initBandwidthThrottle();
    // The manager gets only the top folder and has to find the files itself, so its time includes
    // the walk and the writing of lists. The engine benchmark prepares its lists before the clock
    // starts.
    m->setFileFolderSetForOperation({platform::Value(f.source)});
    state.ResumeTiming();
    m->startBackup();
    if (!waiter.wait()) state.SkipWithError("the backup failed");
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}
// Wall-clock time is needed here: the copying happens in engine processes, and the CPU time of the
// benchmark's own thread would leave it out.
BENCHMARK(BM_QarnManagerBackup)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// engine-sim on lists of 950 entries (the manager's chunk size), two runs at a time.
void BM_EngineSimOnTheSameLists(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::string> lists;
  for (std::size_t i = 0, n = 0; i < f.files.size(); i += 950, ++n) {
    // Ten lists hold 950 entries each. The eleventh starts at i = 9,500 and would end at 10,450,
    // so min cuts it to the 500 files left.
    const std::size_t end = std::min(f.files.size(), i + 950);
    std::vector<std::string> part(f.files.begin() + static_cast<long>(i), f.files.begin() + static_cast<long>(end));
    const std::string list = f.keys.path("lists/File_" + std::to_string(n));
    platform::fileio::createDirectories(f.keys.path("lists"));
    platform::fileio::atomicWrite(list, platform::text::join(part, "\n") + "\n", 0600);
    lists.push_back(list);
  }
  for (auto _ : state) {
    state.PauseTiming();
    f.freshStore();
    state.ResumeTiming();
    std::mutex lock;
    std::size_t next = 0;
    bool failed = false;
    auto worker = [&](int engine) {
      for (;;) {
        std::string list;
        {
          std::lock_guard g(lock);
          if (next >= lists.size()) return;
          list = lists[next++];
        }
        platform::ProcessOptions o;
        o.executable = f.keys.value("ExecuterPathQarn");
        // The list name and the worker number together name the output files, as in File_0.1.out,
        // so engines running side by side do not share one.
        const std::string tag = list + "." + std::to_string(engine);
        o.arguments = {"--o=" + tag + ".out", "--e=" + tag + ".err", "--relative", "--add-progress", "--xml-output",
                       "--encode", "--timeout=900", "--port=443", "--password-file=" + f.keys.path("pw"),
                       "--files-from=" + list, "/", "anna@storage.test::home/MyMac"};
        platform::RunResult r = platform::runProcess(o, std::chrono::seconds(300));
        if (!r.started || r.exitCode != 0) {
          std::lock_guard g(lock);
          failed = true;
        }
      }
    };
    std::thread one(worker, 1), two(worker, 2);
    one.join();
    // Both joins must come before failed is read: they make the workers' writes visible without
    // the lock, and they keep the locals captured by reference alive while the threads use them.
    two.join();
    if (failed) state.SkipWithError("engine-sim failed");
  }
}
BENCHMARK(BM_EngineSimOnTheSameLists)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorRsyncA(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // With -a the copies keep their modification times, so rsync would skip every file in a target
    // filled earlier. A new name makes each iteration copy the whole tree.
    const std::string target = f.keys.path("rsync-" + std::to_string(f.serial++));
    state.ResumeTiming();
    platform::ProcessOptions o;
    o.executable = "/usr/bin/rsync";
    o.arguments = {"-a", f.source + "/", target + "/"};
    platform::RunResult r = platform::runProcess(o, std::chrono::seconds(120));
    if (!r.started || r.exitCode != 0) state.SkipWithError("rsync failed");
  }
}
BENCHMARK(BM_FloorRsyncA)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Each entry holds a label, the run to be divided and the run to divide by. The run names include
// the iteration count and "/real_time", so they must follow any change to the BENCHMARK lines.
int main(int argc, char** argv) {
  return plomarbench::runWithRatios(
      argc, argv,
      {{"manager backup of 10,000 files / engine-sim alone on the same lists", "BM_QarnManagerBackup/iterations:3/real_time",
        "BM_EngineSimOnTheSameLists/iterations:3/real_time"},
       {"/ rsync -a", "BM_QarnManagerBackup/iterations:3/real_time", "BM_FloorRsyncA/iterations:3/real_time"}});
}
