// Buffered-logger throughput, from 1 and 8 threads, no flush, against the plain way of writing the
// same dated lines: one stdio FILE* kept open (its own lock shared by the threads). One
// open/append/close per line is printed beside it for reference, and so is the kept-open FILE*
// that also asks the file's status after every line, as the logger's cap check must (another
// writer may have grown the file past its cap since the last line): that call is the part of the
// logger's line that no buffering removes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "bench/BenchRatio.h"
#include "foundation/text/HVLocalizedString.h"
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

// The date text is made again only when the second changes, as any plain logger would.
const char* plainDate() {
  thread_local std::time_t shown = -1;
  thread_local char text[64];
  const std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm parts{};
    ::localtime_r(&now, &parts);
    std::strftime(text, sizeof text, "%a %b %e %Y %I:%M:%S %p", &parts);
    shown = now;
  }
  return text;
}

// `statEachLine`: the file's status is asked after each line, the cheapest way the logger does.
void keptOpenStdio(benchmark::State& state, bool statEachLine) {
  static std::FILE* file = nullptr;
  const std::string path = keyTable().path(statEachLine ? "kept-open-stat.log" : "kept-open.log");
  if (state.thread_index() == 0) file = std::fopen(path.c_str(), "ae");
  // Every thread starts its timed loop after thread 0 has opened the file.
  const int fd = ::fileno(file);
  for (auto _ : state) {
    std::fprintf(file, "%s : %s \n", plainDate(), kMessage.c_str());
    if (statEachLine) {
      struct stat st;
#if defined(__x86_64__) && !defined(__ILP32__) && defined(SYS_fstat)
      benchmark::DoNotOptimize(::syscall(SYS_fstat, fd, &st));
#else
      benchmark::DoNotOptimize(::fstat(fd, &st));
#endif
    }
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    std::fclose(file);
    platform::fileio::removeFile(path);
  }
}

void BM_KeptOpenStdio(benchmark::State& state) { keptOpenStdio(state, false); }
BENCHMARK(BM_KeptOpenStdio)->Threads(1)->Threads(8)->UseRealTime();

void BM_KeptOpenStdioStatEachLine(benchmark::State& state) { keptOpenStdio(state, true); }
BENCHMARK(BM_KeptOpenStdioStatEachLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return plomarbench::runWithRatios(
      argc, argv,
      {{"1 thread", "BM_BufferedLogger/real_time/threads:1", "BM_KeptOpenStdio/real_time/threads:1"},
       {"8 threads", "BM_BufferedLogger/real_time/threads:8", "BM_KeptOpenStdio/real_time/threads:8"},
       {"1 thread (open-append-close)", "BM_BufferedLogger/real_time/threads:1", "BM_PlainAppend/real_time/threads:1"},
       {"8 threads (open-append-close)", "BM_BufferedLogger/real_time/threads:8", "BM_PlainAppend/real_time/threads:8"},
       {"1 thread (kept-open FILE* with a status call a line)", "BM_BufferedLogger/real_time/threads:1",
        "BM_KeptOpenStdioStatEachLine/real_time/threads:1"},
       {"8 threads (kept-open FILE* with a status call a line)", "BM_BufferedLogger/real_time/threads:8",
        "BM_KeptOpenStdioStatEachLine/real_time/threads:8"}});
}
