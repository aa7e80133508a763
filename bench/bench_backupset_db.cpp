// Enumerated-file inserts: 1,000,000 records through the backup-set database's batch insert
// (batches of 4,000, one transaction each, folder rows found or made per batch) against a plain
// SQLite loop that writes the same folder and file rows in one transaction.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "backupset_db/BackupSetAccountServices.h"
#include "bench/BenchRatio.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/DataBaseControllerInternal.h"
#include "backupset_db/SQLConnection.h"
#include "platform/FileIO.h"
#include "testing/TempKeyTable.h"

namespace {

constexpr int kRecords = 1000000;
constexpr int kBatch = 4000;
constexpr int kFilesPerFolder = 1000;

std::string pathOf(int i) {
  return "/bench/d" + std::to_string(i / kFilesPerFolder) + "/file-" + std::to_string(i) + ".dat";
}

class DedupAccount : public BackupSetAccountServices {
 public:
  int typeOfUser(const std::string&) override { return 1; }
};

void BM_ControllerBatchInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto keys = std::make_unique<plomartest::TempKeyTable>();
    keys->set("LDB_NEW_Folder", "%@/ldb/%@");
    keys->makeHome("bench");
    auto db = std::make_unique<DataBaseController>("benchuser", "bench", std::make_shared<DedupAccount>());
    db->initializeMainDataBase(true);
    db->waitUntilQueuedWorkFinished();
    state.ResumeTiming();
    for (int start = 0; start < kRecords; start += kBatch) {
      state.PauseTiming();
      platform::Array records;
      records.reserve(kBatch);
      for (int i = start; i < start + kBatch; ++i) {
        records.push_back(platform::Value::dictionary({{"filePath", pathOf(i)},
                                                       {"LMD", "01-02-2024 10:00:00"},
                                                       {"fileSize", 4096 + i},
                                                       {"isExcluded", false}}));
      }
      state.ResumeTiming();
      if (!db->addFilestoDBWithFilePathDetails(records, "bench", "Online")) state.SkipWithError("batch failed");
    }
    state.PauseTiming();
    db.reset();
    keys.reset();
    state.ResumeTiming();
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlainSQLiteInsertLoop(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto keys = std::make_unique<plomartest::TempKeyTable>();
    SQLConnection db(keys->path("plain.hv"));
    db.openWithOutKey();
    db.executeUpdate(bsdb::kCreateHvfolderDedup);
    db.executeUpdate(bsdb::kCreateHvfolderIndex);
    db.executeUpdate(bsdb::kCreateHvfile);
    db.executeUpdate(bsdb::kCreateHvfileIndex);
    state.ResumeTiming();
    db.beginTransaction();
    std::int64_t dirid = 0;
    for (int i = 0; i < kRecords; ++i) {
      if (i % kFilesPerFolder == 0) {
        db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)",
                         {"'/bench/d" + std::to_string(i / kFilesPerFolder) + "/'", "2024-01-02 10:00:00 +0000", 1024,
                          "0", ""});
        dirid = db.lastInsertRowId();
      }
      db.executeUpdate(
          "INSERT INTO hvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
          "BKSET_NAME, HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
          {dirid, "'file-" + std::to_string(i) + ".dat'", "01-02-2024 10:00:00", 4096 + i, "", "NA", "NA", 1,
           "Default Backupset_bench", "", "0", "", "", 0});
    }
    db.commit();
    state.PauseTiming();
    db.close();
    keys.reset();
    state.ResumeTiming();
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ControllerBatchInsert)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PlainSQLiteInsertLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
int main(int argc, char** argv) {
  return plomarbench::runWithRatios(argc, argv,
                                    {{"batch insert", "BM_ControllerBatchInsert/iterations:1/real_time",
                                      "BM_PlainSQLiteInsertLoop/iterations:1/real_time"}});
}
