// The Qarn manager's live-walk road for 200,000 found files: each file reported as the walker
// reports it, filtered in batches against a settings file (50 excluded folders, 10 partial names,
// default exclusions) and written as numbered source files, beside the floor of writing the same
// kept lines into files of 950 with plain stdio. Engine starts are left out (no engine runs). The
// last line gives the ratio.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "bench/QarnEndWaiter.h"
#include "foundation/ClientUser.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "qarn/QarnOperationManager.h"
#include "testing/TempKeyTable.h"

namespace {

constexpr int kFiles = 200000;

class NoEngines : public QarnOperationManager {
 protected:
  void startEngineOnSourceFile(int, const std::string&) override {}
};

struct Fixture {
  plomartest::TempKeyTable keys;
  std::string home = keys.makeHome("alice");
  std::vector<std::string> paths;
  std::vector<std::string> kept;
  int serial = 0;
  Fixture() {
    platform::Dictionary user, partial, defaults;
    for (int i = 0; i < 50; ++i) user[home + "/excluded" + std::to_string(i)] = platform::Value(true);
    for (const char* p : {"cache", "*.bak", "~$", ".DS", "Thumbs", "*.swp", "scratch", "junk", "*.part", "core."})
      partial[p] = platform::Value(true);
    for (const char* d : {"/bin", "/sbin", "/usr", "/System", "/private"}) defaults[d] = platform::Value(true);
    const std::string settings = platform::text::format(keys.value("ApplicationUserDefault"), {home});
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(settings), 0755);
    platform::plist::writeFile(
        settings, platform::Value::dictionary({{"svc", platform::Value::dictionary(
                                                           {{"Default Exclusion", platform::Value(defaults)},
                                                            {"User specified Exclusion", platform::Value(user)},
                                                            {"Partial File Exclusion", platform::Value(partial)}})}}));
    for (int i = 0; i < kFiles; ++i) {
      const bool excluded = i % 20 == 0;
      const std::string p = home + "/" + (excluded ? "excluded" + std::to_string(i % 50) : "docs" + std::to_string(i % 300)) +
                            "/file-" + std::to_string(i) + ".txt";
      paths.push_back(p);
      if (!excluded) kept.push_back(p);
    }
  }
  std::string freshSupport() { return keys.path("support-" + std::to_string(serial++)); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_QarnWalkIntoSourceFiles(benchmark::State& state) {
  Fixture& f = fixture();
  struct stat st {};
  st.st_mode = S_IFREG | 0644;
  st.st_size = 100;
  QarnEndWaiter quiet;  // only the walk runs: no run ends
  for (auto _ : state) {
    NoEngines m;
    ClientUser account;
    account.setUserName("svc");
    m.setUserobject(account);
    m.setProfile("alice");
    m.setDelegate(&quiet);
    m.setApplicationSupportFolder(f.freshSupport());
    m.setRestore(false);
    if (!m.createTempFilePaths()) {
      state.SkipWithError("no operation folder");
      return;
    }
    for (const std::string& p : f.paths) m.didFoundFile(p, &st);
    m.didEndCalculation();
    m.drainDelegateCalls();
    if (m.writtenSourceFileCount(false) == 0) state.SkipWithError("nothing written");
  }
}
BENCHMARK(BM_QarnWalkIntoSourceFiles)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FloorPlainChunkFiles(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    const std::string folder = f.freshSupport();
    platform::fileio::createDirectories(folder, 0700);
    for (std::size_t at = 0, n = 0; at < f.kept.size(); at += 950, ++n) {
      FILE* out = std::fopen((folder + "/File_" + std::to_string(n)).c_str(), "w");
      if (!out) {
        state.SkipWithError("cannot write");
        return;
      }
      for (std::size_t i = at; i < std::min(f.kept.size(), at + 950); ++i) {
        if (i != at) std::fputc('\n', out);
        std::fwrite(f.kept[i].data(), 1, f.kept[i].size(), out);
      }
      std::fclose(out);
    }
  }
}
BENCHMARK(BM_FloorPlainChunkFiles)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return plomarbench::runWithRatios(
      argc, argv,
      {{"walk into source files vs plain chunk files", "BM_QarnWalkIntoSourceFiles/iterations:5/real_time",
        "BM_FloorPlainChunkFiles/iterations:5/real_time"}});
}
