// Buffered-logger throughput against one open/append/close per line, from 1 and 8 threads, no flush.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "bench/BenchRatio.h"
#include "foundation/HVLocalizedString.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "testing/TempKeyTable.h"

namespace {

// One key table for the whole run, so every log path points into a temporary folder.
plomartest::TempKeyTable& keyTable() {
  static plomartest::TempKeyTable table;
  return table;
}

const std::string kMessage = "Uploading ::halvern/home/user/Documents/report-2026.ods (48213 bytes) to the server";

void BM_BufferedLogger(benchmark::State& state) {
  keyTable();
  static HVBackupProgressLogger logger;
  for (auto _ : state) logger.logDaemonTrace(kMessage, false);
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The timed loop ends for all threads together, so thread 0 may tidy up.
  if (state.thread_index() == 0) platform::fileio::removeFile(HVLocalizedString("DaemonTraceFilePath"));
}
BENCHMARK(BM_BufferedLogger)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainAppend(benchmark::State& state) {
  const std::string path = keyTable().path("plain-append.log");
  const std::string line = "Sun Dec 20 2026 05:36:00 AM : " + kMessage + " \n";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
      ::close(fd);
    }
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) platform::fileio::removeFile(path);
}
BENCHMARK(BM_PlainAppend)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return plomarbench::runWithRatios(
      argc, argv,
      {{"1 thread", "BM_BufferedLogger/real_time/threads:1", "BM_PlainAppend/real_time/threads:1"},
       {"8 threads", "BM_BufferedLogger/real_time/threads:8", "BM_PlainAppend/real_time/threads:8"}});
}
