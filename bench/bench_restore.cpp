// A restore of 10,000 files (100 folders of 100) from engine-sim's store by the restore manager:
// the folder search, the input lists, two engine runs at a time and the move out of the staging
// folder, beside `cp -r` and `rsync -a` of the same store folder in the same run (the ratio is to
// the faster of the two). The engine runs poll their
// files every 10 ms here instead of every second: the waits are the runner's pacing, not work.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/BenchRatio.h"
#include "operations/RestoreRunForTesting.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::Value;
constexpr int kFolders = 100, kFilesPerFolder = 100;

struct Fixture {
  plomartest::TempKeyTable keys;
  std::string home = keys.makeHome("alice");
  std::string store = keys.path("store");
  std::string source = store + "/svc/home/Mac/data";
  int serial = 0;
  Fixture() {
    ::setenv("ENGINE_SIM_STORE", store.c_str(), 1);
    for (int d = 0; d < kFolders; ++d) {
      const std::string folder = source + "/d" + std::to_string(d);
      platform::fileio::createDirectories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        platform::fileio::atomicWrite(folder + "/f" + std::to_string(f) + ".txt",
                                      std::string(200 + f, static_cast<char>('a' + (d + f) % 26)), 0644);
      }
    }
    plomarbench::settleDisk();
  }
  std::string freshTarget() { return home + "/target-" + std::to_string(serial++); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RestoreManager(benchmark::State& state) {
  Fixture& f = fixture();
  auto user = std::make_shared<NuberoUserData>();
  user->setUserName("svc");
  user->setQarnServerIP("127.0.0.1");
  const Value request = Value::dictionary(
      {{"profileName", "alice"},
       {"operationData",
        Value::dictionary({{"restoreSetSize", Value::array({Value::dictionary({{"FileName", "/Mac/data"}, {"FileType", "Folder"}})})}})}});
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = f.freshTarget();
    platform::fileio::createDirectories(target);
    auto run = std::make_unique<operations::RestoreRunForTesting>(user, "alice", 2, 2, target);
    run->manager->setEngineTimings(EngineRunTimings::all(std::chrono::milliseconds(10)));
    plomarbench::settleDisk();
    state.ResumeTiming();
    run->start(request);
    if (!run->waitForCompletion() || run->statuses.front() != 0) state.SkipWithError("the restore did not complete");
    state.PauseTiming();
    run.reset();
    platform::fileio::removeAll(target);
    state.ResumeTiming();
  }
  state.counters["files"] = kFolders * kFilesPerFolder;
}
BENCHMARK(BM_RestoreManager)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorCpR(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = f.freshTarget();
    plomarbench::settleDisk();
    state.ResumeTiming();
    platform::ProcessOptions o;
    o.executable = "/bin/cp";
    o.arguments = {"-r", f.source, target};
    platform::RunResult r = platform::runProcess(o, std::chrono::seconds(120));
    if (!r.started || r.exitCode != 0) state.SkipWithError("cp failed");
    state.PauseTiming();
    platform::fileio::removeAll(target);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FloorCpR)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorRsyncA(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = f.freshTarget();
    plomarbench::settleDisk();
    state.ResumeTiming();
    platform::ProcessOptions o;
    o.executable = "/usr/bin/rsync";
    o.arguments = {"-a", f.source + "/", target + "/"};
    platform::RunResult r = platform::runProcess(o, std::chrono::seconds(120));
    if (!r.started || r.exitCode != 0) state.SkipWithError("rsync failed");
    state.PauseTiming();
    platform::fileio::removeAll(target);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FloorRsyncA)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return plomarbench::runWithRatios(argc, argv,
                                    {{"restore of 10,000 files / the faster of cp -r and rsync -a",
                                      "BM_RestoreManager/iterations:3/real_time", "BM_FloorCpR/iterations:3/real_time",
                                      "BM_FloorRsyncA/iterations:3/real_time"},
                                     {"/ cp -r", "BM_RestoreManager/iterations:3/real_time",
                                      "BM_FloorCpR/iterations:3/real_time"},
                                     {"/ rsync -a", "BM_RestoreManager/iterations:3/real_time",
                                      "BM_FloorRsyncA/iterations:3/real_time"}});
}
