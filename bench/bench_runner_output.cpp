// One million generated engine output lines (transfer progress of files, files found in sync,
// error and skip lines), in the column form the engines write, through the in-daemon runner's
// output path (RunnerOutput: per-file results, session lines, figures, paced messages) beside
// engine/'s own output parser and the line grammar alone, in the same run on the same text, each
// handed the text in large pieces cut at line ends as an engine run hands it on. Passes are taken
// in turn; the last line prints the ratios of the best pass of each.
#include <benchmark/benchmark.h>

#include "bench/BenchRatio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "engine/NuberoCoreOperationOutputParserController.h"
#include "legacy/reports/RunnerOutput.h"

namespace {

constexpr std::size_t kLines = 1000000;

// The recorded lines and the number of files they name, as the job's lists would count them.
struct Recorded {
  std::string text;
  std::size_t files = 0;
};

const Recorded& recorded() {
  static const Recorded r = [] {
    Recorded out;
    std::string& t = out.text;
    std::mt19937 gen(20261228);
    static const char* folders[] = {"Users/alice/Documents/Project Atlas", "Users/alice/Pictures/\xC3\x89t\xC3\xA9 2024",
                                    "Users/bob/Music/Live Sessions [2019]", "Users/bob/Library/Mail/V9/INBOX.mbox",
                                    "Users/carol/Desktop/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E notes"};
    static const char* files[] = {"Quarterly report (final) v", "IMG_", "track ", "message-", "scan "};
    static const char* ext[] = {".docx", ".JPG", ".flac", ".emlx", ".pdf"};
    t.reserve(kLines * 130);
    std::size_t lines = 0;
    std::uint64_t transferred = 0;
    while (lines < kLines) {
      ++out.files;
      const unsigned k = gen() % 5;
      const std::string name = std::string(folders[k]) + "/" + files[k] + std::to_string(gen() % 1000000) + ext[k];
      const unsigned size = 1000 + gen() % 50000000;
      const unsigned kind = gen() % 100;
      if (kind < 60) {
        const unsigned steps = static_cast<unsigned>(std::min<std::size_t>(1 + gen() % 4, kLines - lines));
        for (unsigned step = 1; step <= steps; ++step) {
          const unsigned per = step == steps ? 100 : step * 100 / (steps + 1);
          transferred += size / steps;
          t += "[" + std::to_string(per == 100 && (kind & 1) ? size : 0) + "][" + std::to_string(size) + "][" +
               std::to_string(transferred) + "][987654321][0][" + std::to_string(per) + "][" +
               std::to_string(gen() % 900) + ".25kB/s][00:00:" + std::to_string(10 + gen() % 50) + "][" +
               ((kind & 1) ? "FULL" : "INCREMENTAL") + "][" + name + "]\n";
          ++lines;
        }
      } else if (kind < 88) {
        t += "[0][" + std::to_string(size) + "][" + std::to_string(transferred) + "][987654321][0][100][0.00kB/s][00:00:00][FILE IN SYNC][" +
             name + "]\n";
        ++lines;
      } else if (kind < 94) {
        t += "nbqarn error: send_files failed to open \"" + name + "\": Permission denied (13)\n";
        ++lines;
      } else {
        t += "skipping non-regular file \"" + name + ".lnk\"\n";
        ++lines;
      }
    }
    return out;
  }();
  return r;
}

const std::string& input() { return recorded().text; }

// In pieces of about a megabyte, cut at line ends.
template <class F>
void inPieces(const std::string& text, F&& f) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = std::min(text.size(), b + (1 << 20));
    e = text.rfind('\n', e - 1) + 1;
    if (e <= b) e = text.size();
    f(std::string_view(text).substr(b, e - b));
    b = e;
  }
}

struct CoreRun : NuberoCoreOperationOutputParserDelegate {
  std::vector<std::string> skipped;
  std::size_t reports = 0;
  int engineOperationType() const override { return 0; }
  std::string userName() const override { return "bench"; }
  long accountKind() const override { return 0; }
  std::vector<std::string>& skippingNonRegularFileList() override { return skipped; }
  bool containsFileInBackupList(const std::string&) const override { return false; }
  void parserDidReceiveProgressForFileData(const NuberoCoreOperationProgressReport&) override { ++reports; }
  void interactiveTrace(const std::string&) const override {}
};

double gRunner = 0, gCore = 0, gGrammar = 0;  // lines per second, best pass

template <class F>
void timeOnce(double& best, F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (s > 0 && kLines / s > best) best = kLines / s;
}

void runnerAll(const std::string& text) {
  legacy::RunnerOutput out;
  std::size_t messages = 0, sessionBytes = 0;
  out.setSinks({.progress = [&](const platform::Value&) { ++messages; }, .backedUpFile = {}, .localBackupRecord = {}});
  legacy::RunnerOutput::Job job;
  job.operation = "SchOnlineBackup";
  job.profile = "alice";
  job.accountName = "svc";
  out.startJob(job, 0);
  out.setTotalSize(1ULL << 40);
  out.setTotalFiles(static_cast<std::int64_t>(recorded().files));  // as the runner does once its lists are written
  double now = 0;
  int engine = 0;
  std::string lines;  // the runner keeps one buffer for a chunk's session lines
  inPieces(text, [&](std::string_view piece) {
    now += 1.0;  // a second between pieces, as the engine runner reads them
    out.parseOutput(piece, engine, now);
    engine ^= 1;
    out.takeSessionLines(lines);  // the runner writes these once per piece
    sessionBytes += lines.size();
  });
  benchmark::DoNotOptimize(messages);
  benchmark::DoNotOptimize(sessionBytes);
  benchmark::DoNotOptimize(out.successCount());
}

void coreAll(const std::string& text) {
  CoreRun run;
  NuberoCoreOperationOutputParserController parser(&run);
  inPieces(text, [&](std::string_view piece) { parser.parseOutputForEngine(piece); });
  benchmark::DoNotOptimize(run.reports);
}

void grammarAll(const std::string& text) {
  FileTransferData record;
  std::size_t parsed = 0;
  inPieces(text, [&](std::string_view piece) {
    std::size_t b = 0;
    while (b < piece.size()) {
      std::size_t e = piece.find('\n', b);
      if (e == std::string_view::npos) e = piece.size();
      parsed += HVSYNCParser::ParseLineStr(piece.substr(b, e - b), record, 0) == 0;
      b = e + 1;
    }
  });
  benchmark::DoNotOptimize(parsed);
}

void BM_RunnerOutputPath(benchmark::State& state) {
  for (auto _ : state) timeOnce(gRunner, [] { runnerAll(input()); });
}
BENCHMARK(BM_RunnerOutputPath)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineOutputParser(benchmark::State& state) {
  for (auto _ : state) timeOnce(gCore, [] { coreAll(input()); });
}
BENCHMARK(BM_EngineOutputParser)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorLineGrammarOnly(benchmark::State& state) {
  for (auto _ : state) timeOnce(gGrammar, [] { grammarAll(input()); });
}
BENCHMARK(BM_FloorLineGrammarOnly)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine's speed changes for a second or two at a time: passes taken in turn compare passes
// made under the same conditions.
void BM_InTurn(benchmark::State& state) {
  for (auto _ : state) {
    timeOnce(gRunner, [] { runnerAll(input()); });
    timeOnce(gCore, [] { coreAll(input()); });
    timeOnce(gGrammar, [] { grammarAll(input()); });
  }
}
BENCHMARK(BM_InTurn)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!plomarbench::runChecked("bench_runner_output")) return 1;
  if (gRunner > 0 && gCore > 0 && gGrammar > 0)
    std::printf("runner output: runner %.0f lines/s, engine parser %.0f, grammar alone %.0f; engine parser/runner %.2fx "
                "(goal <= 1.3x), grammar/runner %.2fx\n",
                gRunner, gCore, gGrammar, gCore / gRunner, gGrammar / gRunner);
  return 0;
}
