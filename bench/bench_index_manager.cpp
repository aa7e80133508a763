// 200,000 backed-up files of an rsync-protocol account handed to the online index manager (one
// call per file, then the updater's tick that writes them into a journal of the online file
// index), beside plain SQLite writing the same 200,000 rows (same values, bound, one transaction)
// into a table of the journal's schema. The files exist on disk: both sides read each one's size
// and time. The pause the manager's batches take to
// leave the disk to the backup (0.05 s every 50 files) is turned off on both sides: it is pacing,
// not work. The last line prints the ratio of the two times.
#include <benchmark/benchmark.h>

#include "bench/BenchRatio.h"
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/SQLConnection.h"
#include "foundation/accounts/NuberoUserData.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/NBDatabaseWrapper.h"
#include "index_db/NuberoDBManager.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"

namespace {

// PLOMAR_BENCH_FILES overrides the count for a quick look.
const int kFiles = std::getenv("PLOMAR_BENCH_FILES") ? std::atoi(std::getenv("PLOMAR_BENCH_FILES")) : 200000;

double gManagerSeconds = 0;
double gPlainSeconds = 0;

struct Fixture {
  plomartest::TempKeyTable keys;
  std::vector<std::string> files;
  Fixture() {
    const std::string root = keys.path("bench-files");
    for (int i = 0; i < kFiles; ++i) {
      const std::string dir = root + "/d" + std::to_string(i / 1000);
      if (i % 1000 == 0) std::filesystem::create_directories(dir);
      files.push_back(dir + "/file-" + std::to_string(i) + ".dat");
      std::ofstream(files.back()) << i;
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string windowsForm(const std::string& path) {
  std::string out = "\\";
  for (char c : path) out += c == '/' ? std::string("\\") : c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}

void BM_OnlineIndexManager(benchmark::State& state) {
  Fixture& f = fixture();
  NuberoDBManager::setTickIntervalForTesting(std::chrono::hours(1));
  NuberoDBManager::setBatchPauseForTesting(std::chrono::microseconds(0));
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    UserDS registry;
    const std::string user = "benchuser" + std::to_string(run++);
    registry.setUserType(kUserTypeRsync, user);
    auto manager = std::make_shared<NuberoDBManager>(&registry);
    IndexedOperation op;
    op.userObject = std::make_shared<NuberoUserData>();
    op.userObject->setUserName(user);
    op.userName = user;
    op.profile = "bench";
    op.serverType = 3;
    manager->setCoreOperationUserObject(op);
    const std::string folder = manager->pathToUpdate();
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string& file : f.files) manager->addBackedUpFile(platform::Value(file));
    manager->updaterTimer();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    state.SetIterationTime(seconds);
    gManagerSeconds = seconds;
    std::size_t rows = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (e.path().extension() != ".hvt") continue;
      SQLConnection db(e.path().string());
      db.openWithOutKey();
      SQLResultSet rs = db.executeQuery("SELECT count(*) FROM FILE_TABLE_TEMP");
      if (rs.next()) rows += static_cast<std::size_t>(rs.longLongIntForColumnIndex(0));
    }
    if (rows != f.files.size()) state.SkipWithError("the journal misses rows");
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlainSQLiteInserts(benchmark::State& state) {
  Fixture& f = fixture();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = f.keys.path("plain-" + std::to_string(run++) + ".hvt");
    SQLConnection db(path);
    db.openWithOutKey();
    db.executeUpdate(
        "CREATE TABLE FILE_TABLE_TEMP(FILEPATH char(1024) primary key,FILE_LMD char(256),FILE_SIZE __int64, ENC_METHOD "
        "char(3), ENC_PSWD char(300), FILE_OR_FOLDER bool, OPERATION_TYPE char(32),BKSET_LMD char(50), SYNC_DATE "
        "char(50))");
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    // The same rows the manager writes, each file's size and time read as it reads them.
    const std::string stamp = DBFileUtility::defaultDateText(std::time(nullptr));
    db.beginTransaction();
    for (const std::string& file : f.files) {
      struct stat st {};
      ::stat(file.c_str(), &st);
      db.executeUpdate(
          "INSERT INTO FILE_TABLE_TEMP  ( FILEPATH, FILE_LMD, FILE_SIZE, ENC_METHOD, ENC_PSWD, FILE_OR_FOLDER, "
          "OPERATION_TYPE, BKSET_LMD, SYNC_DATE ) VALUES(?,?,?,?,?,?,?,?,?)",
          SQLArguments{windowsForm(file), DBFileUtility::defaultDateText(st.st_mtime), static_cast<long long>(st.st_size),
                       "NA", "NA", false, "INSERT", stamp, "NA"});
    }
    db.commit();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    state.SetIterationTime(seconds);
    gPlainSeconds = seconds;
    db.close();
    state.ResumeTiming();
  }
  state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_OnlineIndexManager)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_PlainSQLiteInserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();
  if (!plomarbench::runChecked("bench_index_manager")) return 1;
  if (gManagerSeconds > 0 && gPlainSeconds > 0)
    std::printf("online index manager / plain SQLite time: %.2fx (%.2f s / %.2f s for %d files)\n",
                gManagerSeconds / gPlainSeconds, gManagerSeconds, gPlainSeconds, kFiles);
  return 0;
}
