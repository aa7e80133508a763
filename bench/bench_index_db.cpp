// One million checksum keys written into the account mirror (batches of 4,000 records in one
// download session, as the mirror download writes them) and looked up again as link targets
// (4,000 checksums a call), beside plain SQLite on the same schema and the same page cache and
// checkpoint settings: one transaction of bound inserts, then one bound select per checksum.
// The last line prints the ratio of the two times.
#include <benchmark/benchmark.h>

#include "bench/BenchRatio.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "backupset_db/SQLConnection.h"
#include "index_db/NBServerDatabaseController.h"
#include "testing/TempKeyTable.h"

namespace {

// PLOMAR_BENCH_RECORDS overrides the count for a quick look (a multiple of 4,000).
const int kRecords = std::getenv("PLOMAR_BENCH_RECORDS") ? std::atoi(std::getenv("PLOMAR_BENCH_RECORDS")) : 1000000;
// Both mirror loops step by this and always fill a whole batch, so the record count must divide by
// it. With 6,000 records the second batch would run up to index 7,999, and 8,000 rows would be
// found where 6,000 are expected.
constexpr int kBatch = 4000;
// Integer division by this picks the folder: file 2,500 goes into /bench/d2.
constexpr int kFilesPerFolder = 1000;

// Seconds of the latest run of each side, kept for the ratio in main. Zero means that side has not
// run, for instance because a benchmark filter left it out.
double gMirrorSeconds = 0;
double gPlainSeconds = 0;

// The multiplication wraps at 32 bits and scatters neighbouring indexes, so keys do not arrive in
// sorted order. The decimal index after the 32 fixed hex digits keeps every key distinct: index 1
// gives 24 zeros, then 9e3779b1, then 1.
std::string checksumOf(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", static_cast<unsigned>(i) * 2654435761u);
  return std::string(buf) + std::to_string(i);
}
std::string folderOf(int i) { return "/bench/d" + std::to_string(i / kFilesPerFolder); }
std::string nameOf(int i) { return "file-" + std::to_string(i) + ".dat"; }

// Only the calls into the mirror are timed. Each stretch is added to a running sum, which leaves
// out building the records and the checksum lists.
void BM_MirrorInsertAndLookup(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto keys = std::make_unique<plomartest::TempKeyTable>();
    auto mirror = std::make_unique<NBServerDatabaseController>("benchuser", "bench");
    mirror->initializeAccountServerDatabase(true);
    double seconds = 0;
    auto t0 = std::chrono::steady_clock::now();
    // The session number has to go back to endDownloadWrites once the last batch is in. Opening
    // and closing the session both count as insert time.
    const std::uint64_t session = mirror->beginDownloadWrites();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int start = 0; start < kRecords; start += kBatch) {
      platform::Array records;
      records.reserve(kBatch);
      for (int i = start; i < start + kBatch; ++i)
        records.push_back(platform::Value::dictionary({{"FILE_PATH", folderOf(i) + "/" + nameOf(i)},
                                                       {"CHECKSUM", checksumOf(i)},
                                                       {"FULLPATH_SEEKID", std::to_string(i)},
                                                       {"VERSION", "1"},
                                                       {"SOFT_LINK", "0"},
                                                       {"REF_ID", std::to_string(i)},
                                                       {"REPO_NUMBER", "1"}}));
      // The clock restarts here, after the batch has been built.
      t0 = std::chrono::steady_clock::now();
      // SkipWithError marks the run as failed but does not leave the loop, so the remaining
      // batches are still written.
      if (!mirror->addFilesToServerDBWithFilePathDetails(records, "bench", "Online",
                                                         NBServerDatabaseController::kAccountMirror, true))
        state.SkipWithError("batch failed");
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    t0 = std::chrono::steady_clock::now();
    if (!mirror->endDownloadWrites(session)) state.SkipWithError("session rows lost");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Taken before the lookups, because the same sum goes on growing through them.
    const double insertSeconds = seconds;
    std::size_t found = 0;
    for (int start = 0; start < kRecords; start += kBatch) {
      std::vector<std::string> sums;
      sums.reserve(kBatch);
      for (int i = start; i < start + kBatch; ++i) sums.push_back(checksumOf(i));
      t0 = std::chrono::steady_clock::now();
      found += mirror->fetchRecordsFromAccountDBForChecksums(sums).size();
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Each checksum belongs to one record, so the lookups together must return exactly as many
    // rows as were written.
    if (found != static_cast<std::size_t>(kRecords)) state.SkipWithError("lookups missed rows");
    state.SetIterationTime(seconds);
    state.counters["insert_s"] = insertSeconds;
    gMirrorSeconds = seconds;
    // The mirror goes before the key table that was set up ahead of it.
    mirror.reset();
    keys.reset();
    state.ResumeTiming();
  }
  // Each key counts twice, once written and once looked up: a million records in 10 s shows as
  // 200,000 keys/s.
  state.counters["keys/s"] = benchmark::Counter(2.0 * kRecords, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlainSQLiteInsertAndLookup(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto keys = std::make_unique<plomartest::TempKeyTable>();
    // The same file type: the mirror's own schema, made by the mirror and then emptied.
    NBServerDatabaseController("plainuser", "bench").initializeAccountServerDatabase(true);
    // The temporary controller above is destroyed at the end of its statement, before this
    // connection opens the same file. Both must use the same user name.
    SQLConnection db(NBServerDatabaseController::accountMirrorPath("plainuser"));
    db.openWithOutKey();
    // The mirror's own page cache and checkpoint settings, so both sides keep the same pages in memory.
    db.executeStatements("PRAGMA cache_size = -" + std::to_string(NBServerDatabaseController::kCacheKiB) + ";");
    // Like the cache size, this setting belongs to the connection, so it has to be set again on
    // this one.
    db.executeStatements("PRAGMA wal_autocheckpoint = " +
                         std::to_string(NBServerDatabaseController::kWalAutocheckpointPages) + ";");
    // One start serves both phases: insert_s is read after the commit, the total after the last
    // lookup.
    auto t0 = std::chrono::steady_clock::now();
    // Without an open transaction SQLite would commit every insert on its own.
    db.beginTransaction();
    std::int64_t dirid = 0;
    for (int i = 0; i < kRecords; ++i) {
      // A folder's row must exist before its files, which carry its id. Index 0 also adds the
      // parent /bench/, so a million files make 1,001 folder rows.
      if (i % kFilesPerFolder == 0) {
        if (i == 0)
          db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)",
                           {"'/bench/'", "2024-01-02 10:00:00 +0000", "1024", "0", ""});
        db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)",
                         {"'" + folderOf(i) + "/'", "2024-01-02 10:00:00 +0000", "1024", "0", ""});
        // Read before any file is inserted, since each insert replaces the last row id.
        dirid = db.lastInsertRowId();
      }
      db.executeUpdate(
          "INSERT INTO hvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
          "BKSET_NAME, HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED, REF_ID,VERSION,SOFT_LINK,SAVE_TIME,"
          "REPO_NUMBER) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {dirid, "'" + nameOf(i) + "'", "", "", "", "NA", "NA", 1, "Default Backupset", checksumOf(i), "0", "",
           std::to_string(i), 0, std::to_string(i), 1, "0", "", "1"});
    }
    db.commit();
    state.counters["insert_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::size_t found = 0;
    for (int i = 0; i < kRecords; ++i) {
      SQLResultSet rs = db.executeQuery(
          "SELECT hvfile.NAME, hvfolder.NAME, hvfile.HASH_VALUE, hvfile.VERSION FROM hvfile JOIN hvfolder on "
          "hvfile.DIRID=hvfolder.DIRID WHERE HASH_VALUE = ? AND hvfile.SOFT_LINK != 1",
          {checksumOf(i)});
      while (rs.next()) ++found;
    }
    // Measured from the start of the inserts, so it already contains insert_s.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (found != static_cast<std::size_t>(kRecords)) state.SkipWithError("lookups missed rows");
    state.SetIterationTime(seconds);
    gPlainSeconds = seconds;
    db.close();
    keys.reset();
    state.ResumeTiming();
  }
  state.counters["keys/s"] = benchmark::Counter(2.0 * kRecords, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// UseManualTime makes the library report the value given to SetIterationTime. One iteration is
// already the full workload.
BENCHMARK(BM_MirrorInsertAndLookup)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();
BENCHMARK(BM_PlainSQLiteInsertAndLookup)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!plomarbench::runChecked("bench_index_db")) return 1;
  // Both times must be above zero, which also keeps the division valid. 12 s against 6 s prints
  // 2.00x, so a larger figure means a slower mirror.
  if (gMirrorSeconds > 0 && gPlainSeconds > 0)
    std::printf("account mirror / plain SQLite time: %.2fx (%.2f s / %.2f s)\n", gMirrorSeconds / gPlainSeconds,
                gMirrorSeconds, gPlainSeconds);
  return 0;
}
