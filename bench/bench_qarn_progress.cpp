// The Qarn manager's progress parse of one million engine output lines beside the engine's own
// output parser on the same text in the same run. The lines are engine-sim's: one real backup
// run (files reported in steps, whole files, files found in sync on a second run) is recorded and
// its lines repeated under new names up to a million. Both sides take the text in 1 MiB pieces
// cut at line ends, as an engine run hands it on, keep the files they have seen and report to a
// delegate; the manager's side ends when its delegate has had every record.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bench/BenchRatio.h"
#include "engine/NuberoCoreOperationOutputParserController.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "qarn/manager/QarnOperationManager.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

// The totals a run's start would set.
struct QarnParseTestAccess {
  static void setTotals(QarnOperationManager& m, std::int64_t bytes, std::uint64_t files) {
    m.onQueueSync([&] {
      m.mTotalBytes = bytes;
      m.filesConsideredforOp = m.filesConsideredforBackup = files;
    });
  }
};

namespace {

constexpr std::size_t kLines = 1000000;

struct Input {
  std::vector<std::string> pieces;
  std::int64_t bytes = 0;
  std::size_t files = 0;
};

std::string runEngine(const plomartest::TempDir& dir, const std::string& list, const std::string& tag) {
  platform::ProcessOptions o;
  o.executable = ENGINE_SIM_PATH;
  o.arguments = {"--files-from=" + list, "--o=" + dir / (tag + ".out"), "--e=" + dir / (tag + ".err"),
                 "--relative", "--xml-output", "--password-file=" + dir / "pw", "/", "--port=443",
                 "Bench@storage.test::home/MyMac"};
  o.extraEnvironment = {{"ENGINE_SIM_STORE", dir / "store"}};
  if (platform::runProcess(o).exitCode != 0) std::abort();
  return plomartest::readWholeFile(dir / (tag + ".out"));
}

const Input& input() {
  static const Input in = [] {
    plomartest::TempDir dir("bench-qarn-progress");
    const std::string src = dir / "src/Users/alice/Documents/Project Atlas";
    std::string list;
    for (int i = 0; i < 40; ++i) {
      const std::string path = src + "/Quarterly report (final) v" + std::to_string(i) + ".docx";
      plomartest::writeWholeFile(path, std::string(1000 + i * 517, 'r'));
      list += path + "\n";
    }
    // A file with holes is reported in steps.
    const std::string sparse = src + "/disk image.dmg";
    const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    for (int i = 0; i < 8; ++i) (void)!::pwrite(fd, "data", 4, static_cast<off_t>(i) * 1048576);
    (void)!::ftruncate(fd, 8 * 1048576);
    ::close(fd);
    list += sparse + "\n";
    plomartest::writeWholeFile(dir / "list", list);
    plomartest::writeWholeFile(dir / "pw", "secret\n");
    // Transfers, then the same files found in sync.
    const std::string recorded = runEngine(dir, dir / "list", "b0") + runEngine(dir, dir / "list", "b1");

    std::vector<std::string_view> lines;
    for (std::size_t b = 0; b < recorded.size();) {
      const std::size_t e = recorded.find('\n', b);
      lines.push_back(std::string_view(recorded).substr(b, e - b + 1));
      b = e + 1;
    }
    Input in;
    std::string text;
    text.reserve(kLines * 200);
    std::size_t n = 0;
    for (int round = 0; n < kLines; ++round) {
      // Each round names its files anew: "/Project Atlas/" becomes "/Project Atlas <round>/".
      const std::string folder = "Project Atlas " + std::to_string(round);
      for (std::string_view line : lines) {
        if (n == kLines) break;
        const std::size_t at = line.find("Project Atlas");
        text.append(line.substr(0, at));
        text += folder;
        text.append(line.substr(at + 13));
        if (line.find("per=\"100\"") != std::string_view::npos) ++in.files;
        ++n;
      }
    }
    in.bytes = static_cast<std::int64_t>(text.size());
    for (std::size_t b = 0; b < text.size();) {
      std::size_t e = std::min(text.size(), b + (1 << 20));
      e = text.rfind('\n', e - 1) + 1;
      if (e <= b) e = text.size();
      in.pieces.push_back(text.substr(b, e - b));
      b = e;
    }
    return in;
  }();
  return in;
}

struct CountingDelegate : QarnBackupRestoreHandlerProtocol {
  std::atomic<std::size_t> records{0};
  void operationDidStart(QarnManagerBase&) override {}
  void operationDidReceiveData(const QarnProgressRecord& p, QarnManagerBase&) override {
    benchmark::DoNotOptimize(p.text(QarnProgressRecord::filename).size());
    records.fetch_add(1, std::memory_order_relaxed);
  }
  void operationDidReceiveErrors(const std::string&, const std::string&, QarnManagerBase&) override {}
  void operationDidFinishFileListGeneration() override {}
  void operationDidFinishSuccessfully(QarnManagerBase&) override {}
  void operationDidFailWithError(const std::string&, QarnManagerBase&) override {}
  void operationDidCancel(QarnManagerBase&) override {}
  void operationDidFailWithOverQuota(const std::string&) override {}
  void bandwidthThrottleValueDidChanged(const std::string&, const std::string&) override {}
};

void BM_QarnManagerProgress(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    CountingDelegate delegate;
    QarnOperationManager manager;
    manager.setDelegate(&delegate);
    QarnParseTestAccess::setTotals(manager, in.bytes, in.files);
    for (const std::string& piece : in.pieces) manager.updateProgress(piece, manager.engineOne());
    manager.onQueueSync([] {});
    manager.drainDelegateCalls();
    benchmark::DoNotOptimize(delegate.records.load());
  }
}
BENCHMARK(BM_QarnManagerProgress)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

struct EngineRun : NuberoCoreOperationOutputParserDelegate {
  std::vector<std::string> skipped;
  std::unordered_set<std::string> done;
  std::size_t reports = 0;
  int engineOperationType() const override { return 0; }
  std::string userName() const override { return "bench"; }
  long accountKind() const override { return 0; }
  std::vector<std::string>& skippingNonRegularFileList() override { return skipped; }
  bool containsFileInBackupList(const std::string& path) const override { return done.count(path) != 0; }
  void parserDidReceiveProgressForFileData(const NuberoCoreOperationProgressReport& r) override {
    ++reports;
    if (r.syncFile) done.insert(r.progressData->transferedFilePath().value_or(""));
  }
  void interactiveTrace(const std::string&) const override {}
};

void BM_EngineOutputParser(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) {
    EngineRun run;
    NuberoCoreOperationOutputParserController parser(&run);
    for (const std::string& piece : in.pieces) parser.parseOutputForEngine(piece);
    benchmark::DoNotOptimize(run.reports);
  }
}
BENCHMARK(BM_EngineOutputParser)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  plomartest::TempKeyTable keys;  // traces go to temp folders
  input();
  return plomarbench::runWithRatios(
      argc, argv, {{"manager/engine parser", "BM_QarnManagerProgress/iterations:3/real_time",
                    "BM_EngineOutputParser/iterations:3/real_time"}});
}
