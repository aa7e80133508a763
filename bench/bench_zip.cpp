// Packing and unpacking 10,000 small files with HVZipFile against Debian's zip and unzip on the
// same generated tree.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchRatio.h"
#include "foundation/zip/HVZipFile.h"
#include "platform/FileIO.h"
#include "platform/Process.h"

namespace {

// File i goes to folder i % kFolders, so each folder holds 100 files: file 250 becomes
// d50/f250.txt.
constexpr int kFiles = 10000;
constexpr int kFolders = 100;

// Both sides pack the same files from this: HVZipFile walks the list in files, the zip command
// runs inside source. bytes is the sum of the file sizes before packing.
struct Tree {
  std::string root;                                       // temporary folder of the run
  std::string source;                                     // <root>/tree
  std::vector<std::pair<std::string, std::string>> files;  // (path, entry name)
  std::uint64_t bytes = 0;
};

// Kept apart from the tree so that main can ask whether one was made; calling tree() there would
// build all the files just to delete them.
std::string gRoot;  // removed at exit when a benchmark made the tree

// A fixed tree: text-like files of 200 to 4,000 bytes in 100 folders, the same every run.
Tree& tree() {
  // Built on the first call and then shared. Each benchmark calls tree() before its loop, so
  // making the files is not timed.
  static Tree t = [] {
    Tree t;
    std::string templ = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + std::string("/bench-zip-XXXXXX");
    if (!::mkdtemp(templ.data())) std::abort();
    t.root = templ;
    gRoot = templ;
    t.source = t.root + "/tree";
    // The standard fixes the output of mt19937 for a given seed, and plain remainders are used
    // instead of library distributions, whose results may differ between implementations.
    std::mt19937 gen(20240601);
    static const char* words[] = {"backup ", "restore ", "file ", "index ", "quota ", "server ", "user ", "data\n"};
    for (int i = 0; i < kFiles; ++i) {
      const std::string folder = "d" + std::to_string(i % kFolders);
      const std::string name = folder + "/f" + std::to_string(i) + ".txt";
      platform::fileio::createDirectories(t.source + "/" + folder);
      // The remainder is at most 3799, so sizes run from 200 to 3999. The loop below adds whole
      // words and can overshoot, and resize then cuts the last word to the exact size.
      const std::size_t size = 200 + gen() % 3800;
      std::string content;
      while (content.size() < size) content += words[gen() % 8];
      content.resize(size);
      std::ofstream(t.source + "/" + name, std::ios::binary) << content;
      t.files.emplace_back(t.source + "/" + name, name);
      t.bytes += size;
    }
    return t;
  }();
  return t;
}

// Counts source bytes, not archive bytes, for packing and unpacking alike. Three iterations report
// 30,000 items.
void setCounters(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().bytes));
}

// An empty password picks the overload without one. After a failed add the other files are still
// tried, and the archive is closed before ok is looked at.
bool packWithHVZipFile(const std::string& zip, const std::string& password) {
  HVZipFile z;
  if (!(password.empty() ? z.CreateZipFile2(zip) : z.CreateZipFile2(zip, password))) return false;
  bool ok = true;
  for (const auto& [path, name] : tree().files) ok = z.addFileToZip(path, name) && ok;
  return z.CloseZipFile2() && ok;
}

void BM_HVZipFile_Zip(benchmark::State& state) {
  const std::string zip = tree().root + "/ours.zip";
  const std::string password = state.range(0) ? "bench password" : "";
  for (auto _ : state)
    if (!packWithHVZipFile(zip, password)) state.SkipWithError("packing failed");
  setCounters(state);
}
// The argument name, the iteration count and real time all become part of the benchmark's name,
// which main spells out; a change here must be made there too.
BENCHMARK(BM_HVZipFile_Zip)->Arg(0)->Arg(1)->ArgName("password")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_zip_command(benchmark::State& state) {
  const std::string zip = tree().root + "/theirs.zip";
  platform::ProcessOptions o;
  o.executable = "zip";
  // Packing "." from inside the tree gives entries relative to it, such as d0/f0.txt, matching the
  // names handed to HVZipFile.
  o.workingDirectory = tree().source;
  if (state.range(0)) o.arguments = {"-q", "-r", "-X", "-P", "bench password", zip, "."};
  else o.arguments = {"-q", "-r", "-X", zip, "."};
  for (auto _ : state) {
    state.PauseTiming();
    platform::fileio::removeFile(zip);  // zip would otherwise update the old archive
    state.ResumeTiming();
    if (platform::runProcess(o).exitCode != 0) state.SkipWithError("zip failed");
  }
  setCounters(state);
}
BENCHMARK(BM_zip_command)->Arg(0)->Arg(1)->ArgName("password")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_HVZipFile_Unzip(benchmark::State& state) {
  const std::string zip = tree().root + "/unzip-source.zip";
  const std::string out = tree().root + "/out-ours";
  // Packed once before the loop, so only opening, extracting and closing are timed.
  if (!packWithHVZipFile(zip, "")) state.SkipWithError("packing failed");
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass extracts into a folder that is not there yet, so no pass overwrites the files of
    // the one before.
    platform::fileio::removeAll(out);
    state.ResumeTiming();
    HVZipFile z;
    if (!z.UnzipOpenFile(zip) || !z.UnzipFileTo(out, true) || !z.UnzipCloseFile()) state.SkipWithError("unzip failed");
  }
  setCounters(state);
}
BENCHMARK(BM_HVZipFile_Unzip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_unzip_command(benchmark::State& state) {
  const std::string zip = tree().root + "/unzip-source.zip";
  const std::string out = tree().root + "/out-theirs";
  // Packs the archive again instead of counting on the HVZipFile benchmark, which a filter may
  // have left out. Both extractors thus read an archive made by the same routine.
  if (!packWithHVZipFile(zip, "")) state.SkipWithError("packing failed");
  for (auto _ : state) {
    state.PauseTiming();
    platform::fileio::removeAll(out);
    state.ResumeTiming();
    if (platform::runProcess("unzip", {"-q", "-o", zip, "-d", out}).exitCode != 0) state.SkipWithError("unzip failed");
  }
  setCounters(state);
}
BENCHMARK(BM_unzip_command)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The result is held back so that the temporary folder can be removed before main returns.
  const int rc = plomarbench::runWithRatios(
      argc, argv,
      {{"zip", "BM_HVZipFile_Zip/password:0/iterations:3/real_time", "BM_zip_command/password:0/iterations:3/real_time"},
       {"zip with password", "BM_HVZipFile_Zip/password:1/iterations:3/real_time",
        "BM_zip_command/password:1/iterations:3/real_time"},
       {"unzip", "BM_HVZipFile_Unzip/iterations:3/real_time", "BM_unzip_command/iterations:3/real_time"}});
  if (!gRoot.empty()) platform::fileio::removeAll(gRoot);
  return rc;
}
