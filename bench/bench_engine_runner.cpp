// Core engine runs over 10,000 small files: the engine stand-in driven by the core runner with the
// daemon's own timings (launch, output and error files read while it runs, whole lines handed on,
// the end of each run), once as one run and once as ten 1,000-line pieces one after the other as
// the backup managers write them, beside `cp -r` of the same tree in the same run. All copy every
// file; the ratios are printed last.
#include <benchmark/benchmark.h>

#include "bench/BenchRatio.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/NuberoCoreOperationProcessLib.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace {

constexpr int kFiles = 10000;
// Files are dealt out by index modulo this, so 10,000 files put 100 in each folder.
constexpr int kFolders = 100;

struct Tree {
  std::string root;
  std::string source;
  std::string list;
  std::vector<std::string> pieces;  // 1,000 lines each
};

// Stays empty until tree() makes its folder, so main can tell whether there is anything to remove.
std::string gRoot;
// Files per second, filled in by RateReporter; 0 means that benchmark reported no rate.
double gRunner = 0, gPieces = 0, gAlone = 0, gCp = 0;
// Shared by the engine and cp benchmarks and only ever counted up, so stores, output files and
// copy targets get names no earlier pass has used.
int gRun = 0;

// A fixed tree: files of 200 to 2,000 bytes in 100 folders, the same every run.
Tree& tree() {
  // Built on the first call and kept for the whole process. The benchmarks call tree() ahead of
  // their loops, which keeps this work out of the measured time.
  static Tree t = [] {
    Tree t;
    std::string templ = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/bench-runner-XXXXXX");
    // mkdtemp replaces the X's in place, so templ holds the real folder name from here on.
    if (!::mkdtemp(templ.data())) std::abort();
    t.root = gRoot = templ;
    t.source = t.root + "/tree";
    // A constant seed gives the same sequence of sizes on every run.
    std::mt19937 gen(20240602);
    std::vector<std::string> paths;
    for (int i = 0; i < kFiles; ++i) {
      // Neighbouring indexes land in different folders: file 0 goes to folder-0, file 1 to
      // folder-1, file 100 to folder-0 again. Each 1,000-line piece therefore touches all 100
      // folders, with ten files in each.
      std::string folder = t.source + "/folder-" + std::to_string(i % kFolders);
      platform::fileio::createDirectories(folder, 0700);
      std::string path = folder + "/file-" + std::to_string(i) + ".txt";
      // One letter repeated; the remainder is 0 to 1799, so sizes run from 200 to 1,999 bytes.
      std::string bytes(200 + gen() % 1800, 'a' + static_cast<char>(i % 26));
      // The temporary stream is closed at the end of this statement, so the file is written out
      // before the next one starts.
      std::ofstream(path, std::ios::binary) << bytes;
      paths.push_back(path);
    }
    t.list = t.root + "/File_0";
    platform::fileio::atomicWrite(t.list, platform::text::join(paths, "\n"), 0600);
    for (int p = 0; p * 1000 < kFiles; ++p) {
      // Piece 0 takes paths 0 to 999 and piece 9 takes 9000 to 9999. The min keeps a shorter last
      // piece in range should kFiles stop being a multiple of 1,000.
      std::vector<std::string> piece(paths.begin() + p * 1000, paths.begin() + std::min(kFiles, (p + 1) * 1000));
      t.pieces.push_back(t.root + "/Piece_" + std::to_string(p));
      platform::fileio::atomicWrite(t.pieces.back(), platform::text::join(piece, "\n"), 0600);
    }
    platform::fileio::atomicWrite(t.root + "/pw", "bench-password", 0600);
    platform::fileio::atomicWrite(t.root + "/key", "bench-key", 0600);
    platform::fileio::atomicWrite(t.root + "/HVThrottle", "100", 0600);
    platform::fileio::atomicWrite(t.root + "/intCancel", "1", 0600);
    return t;
  }();
  return t;
}

struct CountingDelegate : NuberoCoreOperationProcessLibProtocol {
  void taskDidReceiveData(const std::string& text, NuberoCoreOperationProcessLib&) override {
    // Counts line ends rather than calls, so it does not matter how the runner cuts the text. A
    // last line without a newline would not be counted.
    for (char c : text) lines += c == '\n';
  }
  void taskDidReceiveError(const std::string& text, NuberoCoreOperationProcessLib&) override { errors += text; }
  void taskDidFinishedForEngine(NuberoCoreOperationProcessLib&) override {}
  bool taskCancelledDuringExecution() override { return false; }
  long lines = 0;
  std::string errors;
};

// One engine run over `list` with the runner's default timings; the number of lines handed on.
long runEngine(const Tree& t, const std::string& list, std::string* errors, int* status) {
  // Taken once per run, because the store, the runner's paths and the engine's arguments below
  // must all carry the same number.
  const std::string run = std::to_string(gRun++);
  ::setenv("ENGINE_SIM_STORE", (t.root + "/store-" + run).c_str(), 1);
  // Declared before the runner, which is given its address, so it is destroyed after it.
  CountingDelegate delegate;
  NuberoCoreOperationProcessLib runner;
  runner.setOperationDelegate(&delegate);
  // Must be the same path as the --o= argument below, and likewise the error path and --e=: the
  // engine writes these files and the runner reads them.
  runner.setOutDataFilePath(t.root + "/OutData_" + run + ".txt");
  runner.setErrorDataFilePath(t.root + "/ErrorData_" + run + ".txt");
  runner.setArguments({ENGINE_SIM_PATH, "--files-from=" + list, "--o=" + t.root + "/OutData_" + run + ".txt",
                       "--e=" + t.root + "/ErrorData_" + run + ".txt", "--relative", "--xml-output", "--encode",
                       "--timeout=900", "--bw-file=" + t.root + "/HVThrottle", "--pvt-key=" + t.root + "/key",
                       "--password-file=" + t.root + "/pw", "/", "--chk-cancel=" + t.root + "/intCancel",
                       "--port=443", "bench@storage.test::home/BenchMac"});
  // The delegate's totals and the exit status are read straight after this with no other wait, so
  // they count on the call returning once the run has ended.
  runner.startProcess();
  *errors += delegate.errors;
  *status = runner.terminationStatus();
  return delegate.lines;
}

void BM_CoreRunnerEngineSim(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    std::string errors;
    int status = 0;
    long lines = runEngine(t, t.list, &errors, &status);
    // The status alone would not show lines lost on the way to the delegate, so the count must
    // match too. SkipWithError does not leave the loop by itself, hence the break.
    if (lines != kFiles || status != 0) {
      state.SkipWithError(("engine run incomplete: " + std::to_string(lines) + " lines " + errors).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  // The library multiplies this by the iterations and divides by the time: two passes in 4 s give
  // 10,000 * 2 / 4 = 5,000. RateReporter finds the counter by this exact name.
  state.counters["files_per_s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
// Real time, since the copying happens in a child process whose CPU time is not this thread's.
BENCHMARK(BM_CoreRunnerEngineSim)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CoreRunnerTenPieces(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    std::string errors;
    long lines = 0;
    int status = 0;
    for (const std::string& piece : t.pieces) {
      lines += runEngine(t, piece, &errors, &status);
      // Each run overwrites status, so stopping here keeps a failed piece from being hidden by a
      // later good one.
      if (status != 0) break;
    }
    if (lines != kFiles || status != 0) {
      state.SkipWithError(("engine runs incomplete: " + std::to_string(lines) + " lines " + errors).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["files_per_s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CoreRunnerTenPieces)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same engine work without the runner: engine-sim started and waited for, its output left unread.
void BM_EngineSimAlone(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    const std::string run = std::to_string(gRun++);
    ::setenv("ENGINE_SIM_STORE", (t.root + "/store-" + run).c_str(), 1);
    auto r = platform::runProcess(
        ENGINE_SIM_PATH, {"--files-from=" + t.list, "--o=" + t.root + "/OutData_" + run + ".txt",
                          "--e=" + t.root + "/ErrorData_" + run + ".txt", "--relative", "--xml-output", "--encode",
                          "--timeout=900", "--bw-file=" + t.root + "/HVThrottle", "--pvt-key=" + t.root + "/key",
                          "--password-file=" + t.root + "/pw", "/", "--chk-cancel=" + t.root + "/intCancel",
                          "--port=443", "bench@storage.test::home/BenchMac"});
    // No lines are counted here, so the exit code is the one check that the work was done.
    if (r.exitCode != 0) {
      state.SkipWithError("engine-sim failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["files_per_s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EngineSimAlone)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorCpR(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    // A new name each pass matters: cp -r into an existing folder would put the tree inside it
    // instead.
    const std::string target = t.root + "/cp-" + std::to_string(gRun++);
    auto r = platform::runProcess("cp", {"-r", t.source, target});
    if (r.exitCode != 0) {
      state.SkipWithError("cp -r failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.counters["files_per_s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FloorCpR)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Files per second of each benchmark, from its own report.
class RateReporter : public plomarbench::CheckedReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("files_per_s");
      if (it == run.counters.end()) continue;
      // Order matters: the ten-piece benchmark's name also contains "CoreRunner", so it has to be
      // tested first. Whatever matches none of the three is taken as cp.
      if (run.benchmark_name().find("TenPieces") != std::string::npos) gPieces = it->second;
      else if (run.benchmark_name().find("Alone") != std::string::npos) gAlone = it->second;
      else if (run.benchmark_name().find("CoreRunner") != std::string::npos) gRunner = it->second;
      else gCp = it->second;
    }
    // The base class still gets every run, so its own reporting goes on as usual.
    CheckedReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  const bool ran = plomarbench::runChecked("bench_engine_runner", reporter);
  // Comes before the result check so a failed run is cleaned up too. It tests gRoot because
  // calling tree() would build a tree just to delete it.
  if (!gRoot.empty()) platform::fileio::removeAll(gRoot);
  if (!ran) return 1;
  // A filtered run leaves some rates at 0; the test then drops the summary instead of dividing by
  // zero. The ratios divide rates, so 4,000 files/s alone against 2,000 through the runner prints
  // 2.00x, the runner taking twice as long.
  if (gRunner > 0 && gPieces > 0 && gAlone > 0 && gCp > 0)
    std::printf("engine runner: engine-sim through the core runner %.0f files/s in one run, %.0f files/s in ten "
                "1,000-line runs, engine-sim alone %.0f files/s, cp -r %.0f files/s; runner/engine-sim alone %.2fx, "
                "cp/one run %.2fx, cp/ten runs %.2fx\n",
                gRunner, gPieces, gAlone, gCp, gAlone / gRunner, gCp / gRunner, gCp / gPieces);
  return 0;
}
