// File watching: 100,000 files created in a watched tree (200 folders of 500, made before the
// watch starts; each file written with 64 bytes and closed, so one creation and one content change
// each), read by our watcher (FSWatcher over FSMonitor: fanotify when this process may mark the
// file system, else inotify; and inotify forced) beside `inotifywait -m -r` watching the same
// events on the same kind of tree in the same run. For each: events handled per second (records
// from the first write to the last file's record) and the lag from the last write to its record.
// The time of an iteration is that whole span; the ratios on the last line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include "bench/BenchRatio.h"
#include "platform/Process.h"
#include "watch/FSWatcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFiles = 100000;
constexpr int kFilesPerFolder = 500;
constexpr int kEventsPerFile = 2;  // created, content changed
// Bounds a reader that lost the last file's record, so a broken run ends instead of hanging.
constexpr auto kGiveUp = 60s;

struct Figures {
  double eventsPerSecond = 0;
  double lagMs = 0;
  long records = 0;
  long dropped = 0;
  double readerCpuUsPerEvent = 0;  // the reading thread's (or inotifywait's) CPU, user and system
  std::string reader;
};
std::map<std::string, Figures> gFigures;

std::string gRoot;
int gRun = 0;

// A fresh tree of empty folders; the files come during the measured run.
std::string makeTree() {
  if (gRoot.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "bench-file-watch-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    gRoot = tmpl;
  }
  const std::string tree = gRoot + "/tree" + std::to_string(++gRun);
  for (int d = 0; d < kFiles / kFilesPerFolder; ++d) fs::create_directories(tree + "/d" + std::to_string(d));
  return tree;
}

std::string filePath(const std::string& tree, int i) {
  return tree + "/d" + std::to_string(i / kFilesPerFolder) + "/file-" + std::to_string(i) + ".dat";
}

// Writes every file; returns the moments of the first write and of the end of the last write
// (its close, which the content-change record stands for, comes after).
std::pair<Clock::time_point, Clock::time_point> writeFiles(const std::string& tree) {
  static const char kData[64] = "sixty-four bytes of content for every file of the watched tree";
  const auto first = Clock::now();
  Clock::time_point last;
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = filePath(tree, i);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    if (::write(fd, kData, sizeof kData) != static_cast<ssize_t>(sizeof kData)) std::abort();
    last = Clock::now();
    ::close(fd);
  }
  return {first, last};
}

void report(benchmark::State& state, const std::string& name, Figures f, Clock::time_point first,
            Clock::time_point lastWrite, Clock::time_point lastRecord) {
  const double span = std::chrono::duration<double>(lastRecord - first).count();
  f.eventsPerSecond = f.records / span;
  f.lagMs = std::chrono::duration<double, std::milli>(lastRecord - lastWrite).count();
  state.SetIterationTime(span);
  state.counters["events/s"] = f.eventsPerSecond;
  state.counters["lag_ms"] = f.lagMs;
  state.counters["records"] = static_cast<double>(f.records);
  state.counters["dropped"] = static_cast<double>(f.dropped);
  state.counters["reader_cpu_us/event"] = f.readerCpuUsPerEvent;
  if (!f.reader.empty()) state.SetLabel(f.reader);
  gFigures[name] = f;
}

class CountingDelegate : public watch::FSWatcherDelegate {
 public:
  explicit CountingDelegate(std::string last) : last_(std::move(last)) {}
  void eventOccured(const watch::FSData& d) override {
    records.fetch_add(1, std::memory_order_relaxed);
    if (d.type == 4 && d.path1 == last_) {
      lastRecord = Clock::now();
      sawLast.store(true, std::memory_order_release);
    }
  }
  void eventsDropped(const std::vector<std::string>&) override { dropped.fetch_add(1); }

  std::atomic<long> records{0};
  std::atomic<long> dropped{0};
  std::atomic<bool> sawLast{false};
  Clock::time_point lastRecord;

 private:
  std::string last_;
};

void runOurs(benchmark::State& state, const std::string& name, bool forceInotify) {
  if (forceInotify)
    ::setenv("PLOMAR_WATCH_READER", "inotify", 1);
  else
    ::unsetenv("PLOMAR_WATCH_READER");
  for (auto _ : state) {
    const std::string tree = makeTree();
    CountingDelegate delegate(filePath(tree, kFiles - 1));
    watch::FSWatcher watcher;
    watcher.setDelegate(&delegate);  // on the reading thread: the reader's own pace is measured
    watcher.addPaths({tree});
    double readerCpu = 0;
    std::thread reading([&] {
      watcher.startMonitoring();
      timespec t{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      readerCpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    });
    for (auto until = Clock::now() + 10s;
         watcher.reader() == watch::FSMonitor::Reader::None && Clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    const watch::FSMonitor::Reader reader = watcher.reader();
    if (reader == watch::FSMonitor::Reader::None) {
      watcher.stopMonitoring();
      reading.join();
      state.SkipWithError("no reader could watch the tree");
      return;
    }
    const auto [first, lastWrite] = writeFiles(tree);
    const auto until = lastWrite + kGiveUp;
    while (!delegate.sawLast.load(std::memory_order_acquire) && Clock::now() < until)
      std::this_thread::sleep_for(100us);
    const bool saw = delegate.sawLast.load(std::memory_order_acquire);
    watcher.stopMonitoring();
    reading.join();
    Figures f;
    f.records = delegate.records.load();
    f.dropped = delegate.dropped.load();
    if (f.records > 0) f.readerCpuUsPerEvent = readerCpu * 1e6 / static_cast<double>(f.records);
    f.reader = std::string("reader: ") + watch::FSMonitor::readerName(reader);
    report(state, name, f, first, lastWrite, saw ? delegate.lastRecord : Clock::now());
    if (!saw) state.SkipWithError("the last file's record never came (events lost)");
    fs::remove_all(tree);
  }
}

void BM_FSWatcher(benchmark::State& state) { runOurs(state, "FSWatcher", false); }
void BM_FSWatcherInotify(benchmark::State& state) { runOurs(state, "FSWatcher inotify", true); }

// User and system CPU seconds of a running process (fields 14 and 15 of its stat line).
double processCpuSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char line[1024] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* at = got ? std::strrchr(line, ')') : nullptr;  // the name may hold spaces
  unsigned long long utime = 0, stime = 0;
  if (!at || std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads the lines of inotifywait as they come, counting them, until the last file's line.
struct LineReader {
  LineReader(int f, std::string last) : fd(f), lastLine(std::move(last)) {}
  int fd;
  std::string lastLine;
  long lines = 0;
  bool sawLast = false;
  Clock::time_point lastRecord;

  void run(Clock::time_point giveUpAfterStart) {
    std::string partial;
    char buf[1 << 16];
    while (!sawLast && Clock::now() < giveUpAfterStart) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      const char* at = buf;
      const char* end = buf + n;
      while (at < end) {
        const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        if (!nl) {
          partial.append(at, end);
          break;
        }
        ++lines;
        std::string_view line(at, static_cast<std::size_t>(nl - at));
        if (!partial.empty()) {
          partial.append(line);
          line = partial;
        }
        if (line == lastLine) {
          lastRecord = Clock::now();
          sawLast = true;
        }
        partial.clear();
        at = nl + 1;
      }
    }
  }
};

void BM_Inotifywait(benchmark::State& state) {
  for (auto _ : state) {
    const std::string tree = makeTree();
    platform::ProcessOptions o;
    o.executable = "inotifywait";
    o.arguments = {"-m", "-r", "-q", "-e", "create,close_write", "--format", "%w%f %e", tree};
    std::string error;
    auto child = platform::Process::spawn(o, &error);
    if (!child) {
      state.SkipWithError(("inotifywait could not start (install inotify-tools): " + error).c_str());
      return;
    }
    // -q leaves out "Watches established."; a first file's line shows the watches are in place.
    const std::string probe = tree + "/ready";
    LineReader ready{child->stdoutFd(), probe + " CLOSE_WRITE,CLOSE"};
    for (auto until = Clock::now() + 10s; !ready.sawLast && Clock::now() < until;) {
      ::close(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      ready.run(Clock::now() + 50ms);
    }
    if (!ready.sawLast) {
      child->kill();
      child->wait();
      state.SkipWithError("inotifywait never reported a file");
      return;
    }
    LineReader reader{child->stdoutFd(), filePath(tree, kFiles - 1) + " CLOSE_WRITE,CLOSE"};
    Clock::time_point first, lastWrite;
    std::thread reading([&] { reader.run(Clock::now() + 10min); });
    std::tie(first, lastWrite) = writeFiles(tree);
    reading.join();  // ends at the last file's line (or the bound)
    const double childCpu = processCpuSeconds(child->pid());
    child->kill();
    child->wait();
    Figures f;
    f.records = reader.lines;
    f.reader = "inotifywait -m -r";
    if (f.records > 0) f.readerCpuUsPerEvent = childCpu * 1e6 / static_cast<double>(f.records);
    report(state, "inotifywait", f, first, lastWrite, reader.sawLast ? reader.lastRecord : Clock::now());
    if (!reader.sawLast) state.SkipWithError("inotifywait never reported the last file");
    fs::remove_all(tree);
  }
}

}  // namespace

BENCHMARK(BM_FSWatcher)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FSWatcherInotify)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inotifywait)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  plomarbench::RatioReporter reporter;
  const bool ran = plomarbench::runChecked("bench_file_watch", reporter);
  if (!gRoot.empty()) fs::remove_all(gRoot);
  if (!ran) return 1;
  std::printf("%d files, %d events expected per reader\n", kFiles, kFiles * kEventsPerFile);
  for (const auto& [name, f] : gFigures)
    std::printf("%-18s %-18s %8.0f events/s  lag %8.3f ms  reader CPU %5.2f us/event  records %ld  dropped %ld\n",
                name.c_str(), f.reader.c_str(), f.eventsPerSecond, f.lagMs, f.readerCpuUsPerEvent, f.records, f.dropped);
  const bool printed = reporter.printRatios({{"FSWatcher/inotifywait", "BM_FSWatcher/iterations:1/manual_time",
                         "BM_Inotifywait/iterations:1/manual_time"},
                        {"FSWatcher(inotify)/inotifywait", "BM_FSWatcherInotify/iterations:1/manual_time",
                         "BM_Inotifywait/iterations:1/manual_time"}});
  return printed ? 0 : 1;
}
