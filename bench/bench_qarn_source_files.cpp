// The Qarn manager's live-walk road for 200,000 found files: each file reported as the walker
// reports it, filtered in batches against a settings file (50 excluded folders, 10 partial names,
// default exclusions) and written as numbered source files, beside the floor of the same filtering
// done by a plain loop (lower-cased substring tests for the partial names, a hash look-up of each
// parent folder for the excluded folders, prefix tests for the defaults) writing the kept lines into
// files of 950 with plain stdio. Both must keep the same lines (ours read back, in the walk's
// order, outside the timing). Engine starts are left out (no engine runs). The last line gives
// the ratio.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bench/BenchRatio.h"
#include "bench/QarnEndWaiter.h"
#include "foundation/accounts/ClientUser.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"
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
  std::vector<std::string> partialNames;
  std::vector<std::string> excludedFolders;
  std::vector<std::string> defaultFolders;
  int serial = 0;
  Fixture() {
    platform::Dictionary user, partial, defaults;
    for (int i = 0; i < 50; ++i) {
      excludedFolders.push_back(home + "/excluded" + std::to_string(i));
      // An excluded folder is one that exists: the rule reads the disk to tell a folder.
      platform::fileio::createDirectories(excludedFolders.back(), 0755);
      user[excludedFolders.back()] = platform::Value(true);
    }
    for (const char* p : {"cache", "*.bak", "~$", ".DS", "Thumbs", "*.swp", "scratch", "junk", "*.part", "core."})
      partial[p] = platform::Value(true);
    // Each partial name matches where it stands anywhere in the path, in either case.
    for (const char* p : {"cache", ".bak", "~$", ".ds", "thumbs", ".swp", "scratch", "junk", ".part", "core."})
      partialNames.push_back(p);
    for (const char* d : {"/bin", "/sbin", "/usr", "/System", "/private"}) {
      defaultFolders.push_back(d);
      defaults[d] = platform::Value(true);
    }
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
    // A user's settings were written well before a backup walks: the manager reads a file changed
    // in the last seconds again for every batch.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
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
    // The check below reads the files back: not part of the work (the floor counts as it writes).
    state.PauseTiming();
    if (m.writtenSourceFileCount(false) == 0) state.SkipWithError("nothing written");
    // The numbered source files ("File_<n>") in the operation folder hold the kept files, in the
    // walk's order when read in number order.
    std::vector<std::string> lines;
    for (std::int32_t n = 0; n < m.writtenSourceFileCount(false); ++n) {
      const std::string text = platform::fileio::readFile(m.operationFolder() + "/File_" + std::to_string(n)).value_or("");
      if (text.empty()) continue;
      for (std::size_t from = 0;;) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
      }
    }
    if (lines != f.kept) state.SkipWithError("the source files do not hold exactly the kept files in order");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_QarnWalkIntoSourceFiles)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

bool plainlyExcluded(const Fixture& f, const std::unordered_set<std::string_view>& folders, const std::string& path,
                     std::string& lower) {
  lower.assign(path);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  for (const std::string& name : f.partialNames)
    if (lower.find(name) != std::string::npos) return true;
  const std::string_view p(path);
  for (std::size_t at = p.find('/', 1); at != std::string_view::npos; at = p.find('/', at + 1))
    if (folders.count(p.substr(0, at))) return true;
  for (const std::string& d : f.defaultFolders)
    if (p.size() >= d.size() && p.compare(0, d.size(), d) == 0 && (p.size() == d.size() || p[d.size()] == '/')) return true;
  return false;
}

void BM_FloorPlainChunkFiles(benchmark::State& state) {
  Fixture& f = fixture();
  const std::unordered_set<std::string_view> folders(f.excludedFolders.begin(), f.excludedFolders.end());
  for (auto _ : state) {
    const std::string folder = f.freshSupport();
    platform::fileio::createDirectories(folder, 0700);
    std::string lower;
    std::size_t kept = 0, inFile = 0, n = 0;
    FILE* out = nullptr;
    for (const std::string& path : f.paths) {
      if (plainlyExcluded(f, folders, path, lower)) continue;
      if (!out) {
        out = std::fopen((folder + "/File_" + std::to_string(n++)).c_str(), "w");
        if (!out) {
          state.SkipWithError("cannot write");
          return;
        }
      } else {
        std::fputc('\n', out);
      }
      std::fwrite(path.data(), 1, path.size(), out);
      ++kept;
      if (++inFile == 950) {
        std::fclose(out);
        out = nullptr;
        inFile = 0;
      }
    }
    if (out) std::fclose(out);
    if (kept != f.kept.size()) state.SkipWithError("the floor did not keep the same files");
  }
}
BENCHMARK(BM_FloorPlainChunkFiles)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return plomarbench::runWithRatios(
      argc, argv,
      {{"walk into source files vs the same filtering in a plain loop", "BM_QarnWalkIntoSourceFiles/iterations:5/real_time",
        "BM_FloorPlainChunkFiles/iterations:5/real_time"}});
}
