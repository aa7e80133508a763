// Parsing one million generated engine output lines (transfer progress, in-sync results, error
// and skip lines) with the core output parser and with the line grammar alone, beside two floors
// measured in the same run on the same text: a loop that only splits every line at "]", and
// `wc -l` over the same file. The parser is run as an engine run runs it: the whole output parser
// on every line, reports to its delegate, text handed over in large pieces cut at line ends.
// The last line prints the ratios of the best pass of each.
#include <benchmark/benchmark.h>

#include "bench/BenchRatio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "engine/NuberoCoreOperationOutputParserController.h"
#include "platform/FileIO.h"
#include "platform/Process.h"

namespace {

constexpr std::size_t kLines = 1000000;

struct Input {
  std::string root;
  std::string path;
  std::string text;
};

const Input& input() {
  static const Input in = [] {
    Input in;
    std::string templ = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/bench-engine-XXXXXX");
    if (!::mkdtemp(templ.data())) std::abort();
    in.root = templ;
    in.path = in.root + "/OutData_0.txt";
    std::mt19937 gen(20261227);
    static const char* folders[] = {"Users/alice/Documents/Project Atlas", "Users/alice/Pictures/\xC3\x89t\xC3\xA9 2024",
                                    "Users/bob/Music/Live Sessions [2019]", "Users/bob/Library/Mail/V9/INBOX.mbox",
                                    "Users/carol/Desktop/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E notes"};
    static const char* files[] = {"Quarterly report (final) v", "IMG_", "track ", "message-", "scan "};
    static const char* ext[] = {".docx", ".JPG", ".flac", ".emlx", ".pdf"};
    in.text.reserve(kLines * 130);
    // A transferred file reports its progress a few times before it is done; files found in sync,
    // error lines and skipped files take one line each.
    std::size_t lines = 0;
    while (lines < kLines) {
      const unsigned k = gen() % 5;
      const std::string name = std::string(folders[k]) + "/" + files[k] + std::to_string(gen() % 100000) + ext[k];
      const unsigned size = 1000 + gen() % 50000000;
      const unsigned kind = gen() % 100;
      if (kind < 55) {
        const unsigned steps = std::min<std::size_t>(1 + gen() % 4, kLines - lines);
        for (unsigned step = 1; step <= steps; ++step) {
          const unsigned per = step == steps ? 100 : step * 100 / (steps + 1);
          in.text += "[" + std::to_string(size / 2) + "][" + std::to_string(size) + "][" +
                     std::to_string(lines * 4096) + "][987654321][0][" + std::to_string(per) + "][" +
                     std::to_string(gen() % 900) + ".25kB/s][00:00:" + std::to_string(10 + gen() % 50) + "][" +
                     ((kind & 1) ? "FULL" : "INCREMENTAL") + "][" + name + "]\n";
          ++lines;
        }
      } else if (kind < 85) {
        in.text += "<file offset=\"0\" size=\"" + std::to_string(size) + "\" tottrf_sz=\"" +
                   std::to_string(lines * 4096) + "\" per=\"100\" rate_trf=\"0.00kB/s\" trf_type=\"FILE IN SYNC\" fname=\"" +
                   name + "\" />\n";
        ++lines;
      } else if (kind < 93) {
        in.text += "nbqarn error: send_files failed to open \"" + name + "\": Permission denied (13)\n";
        ++lines;
      } else {
        in.text += "skipping non-regular file \"" + name + ".lnk\"\n";
        ++lines;
      }
    }
    std::ofstream(in.path, std::ios::binary) << in.text;
    return in;
  }();
  return in;
}

struct Run : NuberoCoreOperationOutputParserDelegate {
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

double gParser = 0, gGrammar = 0, gSplit = 0, gWc = 0;  // lines per second, best iteration

template <class F>
void timeOnce(double& best, F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (s > 0 && kLines / s > best) best = kLines / s;
}

template <class F>
void timed(benchmark::State& state, double& best, F&& work) {
  for (auto _ : state) timeOnce(best, work);
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void parseAll(const std::string& text) {
  {
    Run run;
    NuberoCoreOperationOutputParserController parser(&run);
    // As the runner hands it on: a second's worth at a time, cut at line ends.
    std::size_t b = 0;
    while (b < text.size()) {
      std::size_t e = std::min(text.size(), b + (1 << 20));
      e = text.rfind('\n', e - 1) + 1;
      if (e <= b) e = text.size();
      parser.parseOutputForEngine(std::string_view(text).substr(b, e - b));
      b = e;
    }
    benchmark::DoNotOptimize(run.reports);
  }
}

void BM_CoreOutputParser(benchmark::State& state) {
  const std::string& text = input().text;
  timed(state, gParser, [&] { parseAll(text); });
}
BENCHMARK(BM_CoreOutputParser)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find('\n', b);
    if (e == std::string_view::npos) e = text.size();
    f(text.substr(b, e - b));
    b = e + 1;
  }
}

void grammarAll(const std::string& text) {
  FileTransferData record;
  std::size_t parsed = 0;
  forEachLine(text, [&](std::string_view line) { parsed += HVSYNCParser::ParseLineStr(line, record, 0) == 0; });
  benchmark::DoNotOptimize(parsed);
}

void BM_LineGrammarOnly(benchmark::State& state) {
  const std::string& text = input().text;
  timed(state, gGrammar, [&] { grammarAll(text); });
}
BENCHMARK(BM_LineGrammarOnly)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void splitAll(const std::string& text) {
  {
    std::vector<std::string_view> pieces;
    std::size_t total = 0;
    forEachLine(text, [&](std::string_view line) {
      pieces.clear();
      std::size_t b = 0;
      for (std::size_t c = line.find(']'); c != std::string_view::npos; c = line.find(']', b)) {
        pieces.push_back(line.substr(b, c - b));
        b = c + 1;
      }
      pieces.push_back(line.substr(b));
      total += pieces.size();
      benchmark::DoNotOptimize(pieces.data());  // the pieces are made, not only counted
    });
    benchmark::DoNotOptimize(total);
  }
}

void BM_FloorSplitAtBracket(benchmark::State& state) {
  const std::string& text = input().text;
  timed(state, gSplit, [&] { splitAll(text); });
}
BENCHMARK(BM_FloorSplitAtBracket)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The machine's speed can change for a second or two at a time; passes of the parser, the grammar and
// the split loop taken in turn let each ratio compare passes made under the same conditions.
void BM_InTurn(benchmark::State& state) {
  const std::string& text = input().text;
  for (auto _ : state) {
    timeOnce(gParser, [&] { parseAll(text); });
    timeOnce(gGrammar, [&] { grammarAll(text); });
    timeOnce(gSplit, [&] { splitAll(text); });
  }
}
BENCHMARK(BM_InTurn)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorWcL(benchmark::State& state) {
  const std::string& path = input().path;
  timed(state, gWc, [&] {
    if (platform::runProcess("wc", {"-l", path}).exitCode != 0) state.SkipWithError("wc failed");
  });
}
BENCHMARK(BM_FloorWcL)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool ran = plomarbench::runChecked("bench_engine_output");
  if (!input().root.empty()) platform::fileio::removeAll(input().root);
  if (!ran) return 1;
  if (gParser > 0 && gSplit > 0 && gWc > 0 && gGrammar > 0)
    std::printf("engine output: parser %.0f lines/s, grammar %.0f, split-at-] %.0f, wc -l %.0f; split/parser %.2fx "
                "(goal <= 2x), split/grammar %.2fx, wc/parser %.2fx\n",
                gParser, gGrammar, gSplit, gWc, gSplit / gParser, gSplit / gGrammar, gWc / gParser);
  return 0;
}
