#pragma once
// The main() of a benchmark program that measures our code beside its floor in the same run: it
// runs the registered benchmarks as usual and ends with one line giving, for each pair, the time
// per iteration of ours divided by the floor's (below 1 means ours is the faster).
//
// Each pair names two runs by their full names as Google Benchmark prints them
// ("BM_BufferedLogger/real_time/threads:8"); an iteration must be the same work on both sides.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace plomarbench {

struct RatioPair {
  std::string label;
  std::string ours;
  std::string floor;
  // When set, the floor is the faster of the two.
  std::string otherFloor = {};
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // Seconds per iteration, whatever unit the run prints in.
      times_[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  void printRatios(const std::vector<RatioPair>& pairs) const {
    std::string line = "ratio to floor (time per iteration, ours / floor):";
    for (const RatioPair& p : pairs) {
      auto ours = times_.find(p.ours);
      auto floor = times_.find(p.floor);
      if (auto other = times_.find(p.otherFloor); other != times_.end() && (floor == times_.end() || other->second < floor->second))
        floor = other;
      char value[32] = "not run";
      if (ours != times_.end() && floor != times_.end() && floor->second > 0)
        std::snprintf(value, sizeof value, "%.2f", ours->second / floor->second);
      line += " " + p.label + " " + value + ";";
    }
    line.back() = '\n';
    std::fflush(stdout);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  std::map<std::string, double> times_;
};

inline int runWithRatios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.printRatios(pairs);
  return 0;
}

}  // namespace plomarbench
