#pragma once
// The main() of a benchmark program that measures our code beside its floor in the same run: it
// runs the registered benchmarks as usual and ends with one line giving, for each pair, the time
// per iteration of ours divided by the floor's (below 1 means ours is the faster).
//
// Each pair names two runs by their full names as Google Benchmark prints them
// ("BM_BufferedLogger/real_time/threads:8"); an iteration must be the same work on both sides.
//
// A bench whose own run failed (SkipWithError: an error, a missing result, a count that does not
// match) prints why and no ratio, and its program exits non-zero: a figure from a broken run is
// worse than none.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace plomarbench {

// Writes out what earlier work left in the page cache, outside the timed part: otherwise that
// writeback lands in whichever run comes next, ours or the floor's.
inline void settleDisk() { ::sync(); }

struct RatioPair {
  std::string label;
  std::string ours;
  std::string floor;
  // When set, the floor is the faster of the two.
  std::string otherFloor = {};
};

// The console reporter that remembers every run that failed.
class CheckedReporter : public benchmark::ConsoleReporter {
 public:
  CheckedReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.error_occurred) failures_.push_back(run.benchmark_name() + ": " + run.error_message);
  }

  bool failed() const { return !failures_.empty(); }

  // Names each failed run on stderr; true when there was one.
  bool reportFailures(const char* program) const {
    for (const std::string& f : failures_) std::fprintf(stderr, "%s: run failed, no ratio: %s\n", program, f.c_str());
    return failed();
  }

 private:
  std::vector<std::string> failures_;
};

// Runs the registered benchmarks; false (after naming the failed runs) when any run failed.
inline bool runChecked(const char* program, CheckedReporter& reporter) {
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return !reporter.reportFailures(program);
}
inline bool runChecked(const char* program) {
  CheckedReporter reporter;
  return runChecked(program, reporter);
}

class RatioReporter : public CheckedReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    CheckedReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      // Seconds per iteration, whatever unit the run prints in.
      times_[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
  }

  // False, with no ratio printed, when a run failed or a pair's run is missing.
  bool printRatios(const std::vector<RatioPair>& pairs) const {
    if (failed()) return false;
    for (const RatioPair& p : pairs)
      if (!times_.count(p.ours) || (!times_.count(p.floor) && !times_.count(p.otherFloor))) {
        std::fprintf(stderr, "no result for %s, no ratio\n", times_.count(p.ours) ? p.floor.c_str() : p.ours.c_str());
        return false;
      }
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
    return true;
  }

 private:
  std::map<std::string, double> times_;
};

inline int runWithRatios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  if (!runChecked(argv[0], reporter)) return 1;
  return reporter.printRatios(pairs) ? 0 : 1;
}

}  // namespace plomarbench
