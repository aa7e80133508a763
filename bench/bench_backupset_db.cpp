// Enumerated-file inserts: 1,000,000 records through the backup-set database's batch insert
// (batches of 4,000, one transaction each, folder rows found or made per batch, memory shrunk
// after each) against the SQLite C API writing the same folder and file rows in one transaction,
// and, as a second line, in the same batches (a transaction, a folder lookup and a shrink each).
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>

#include <memory>
#include <string>

#include "backupset_db/BackupSetAccountServices.h"
#include "bench/BenchRatio.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/DataBaseControllerInternal.h"
#include "platform/FileIO.h"
#include "testing/TempKeyTable.h"

namespace {

// 1,000,000 records in batches of 4,000 make 250 batches, and 1,000 files per folder make 1,000
// folders, four to a batch. kBatch has to divide kRecords, because the controller loop fills whole
// batches without checking for the end.
constexpr int kRecords = 1000000;
constexpr int kBatch = 4000;
constexpr int kFilesPerFolder = 1000;

// For example, 12345 gives "/bench/d12/file-12345.dat", as 12345 / 1000 is 12.
std::string pathOf(int i) {
  return "/bench/d" + std::to_string(i / kFilesPerFolder) + "/file-" + std::to_string(i) + ".dat";
}

class DedupAccount : public BackupSetAccountServices {
 public:
  int typeOfUser(const std::string&) override { return 1; }
};

// Setup, the building of the records and the teardown are kept off the clock, so the time is that
// of the batch inserts.
void BM_ControllerBatchInsert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto keys = std::make_unique<plomartest::TempKeyTable>();
    keys->set("LDB_NEW_Folder", "%@/ldb/%@");
    keys->makeHome("bench");
    auto db = std::make_unique<DataBaseController>("benchuser", "bench", std::make_shared<DedupAccount>());
    db->initializeMainDataBase(true);
    // Waits while the clock is paused, so that work queued during setup is not charged to the
    // first batch.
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
      // Marks the run as failed, after which runWithRatios() prints no ratio and returns 1.
      if (!db->addFilestoDBWithFilePathDetails(records, "bench", "Online")) state.SkipWithError("batch failed");
    }
    state.PauseTiming();
    // Destroyed in the reverse order of creation, so the controller is gone before the key table
    // it was set up with.
    db.reset();
    keys.reset();
    state.ResumeTiming();
  }
  // kIsRate divides the total by the elapsed time, which turns the record count into records per
  // second.
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The floor: the SQLite C API alone, prepared statements bound and stepped in one transaction
// (state.range(0) == 0) or in transactions of that many records, in the rollback-journal mode the
// backup-set database files keep. A folder row is looked up once per transaction and made when
// missing.
void BM_PlainSQLiteInsertLoop(benchmark::State& state) {
  // With argument 0 the batch is all of kRecords, so i % batch is 0 only for the first record and
  // the one COMMIT is that after the loop. With 4,000 there are 250 transactions.
  const int batch = state.range(0) > 0 ? static_cast<int>(state.range(0)) : kRecords;
  for (auto _ : state) {
    state.PauseTiming();
    auto keys = std::make_unique<plomartest::TempKeyTable>();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(keys->path("plain.hv").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      state.SkipWithError("open failed");
      break;
    }
    for (const char* sql : {bsdb::kCreateHvfolderDedup, bsdb::kCreateHvfolderIndex,
                            bsdb::kCreateHvfile, bsdb::kCreateHvfileIndex})
      sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_stmt* folder = nullptr;
    sqlite3_stmt* file = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)", -1,
                       &folder, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO hvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, "
                       "BACKUP_STATUS, BKSET_NAME, HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED) "
                       "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                       -1, &file, nullptr);
    sqlite3_stmt* lookup = nullptr;
    sqlite3_prepare_v2(db, "SELECT DIRID FROM hvfolder WHERE NAME = ?", -1, &lookup, nullptr);
    sqlite3_int64 dirid = 0;
    int cachedFolder = -1;
    auto text = [](sqlite3_stmt* st, int column, const std::string& value) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes. Many of the strings passed in are
      // temporaries that are gone before sqlite3_step() reads the value.
      sqlite3_bind_text(st, column, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    };
    for (int i = 0; i < kRecords; ++i) {
      if (i % batch == 0) {
        if (i > 0) {
          sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
          sqlite3_exec(db, "PRAGMA shrink_memory;", nullptr, nullptr, nullptr);
        }
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        // Forces a folder lookup in each transaction. With 4,000 and 1,000 a batch starts on a new
        // folder anyway; with a batch of 1,500, record 1,500 would otherwise go on using folder 1
        // without one.
        cachedFolder = -1;
      }
      if (i / kFilesPerFolder != cachedFolder) {
        cachedFolder = i / kFilesPerFolder;
        // The single quotes are part of the stored name and not SQL syntax, since the value is
        // bound; the file names below carry them too.
        const std::string name = "'/bench/d" + std::to_string(cachedFolder) + "/'";
        text(lookup, 1, name);
        const bool found = sqlite3_step(lookup) == SQLITE_ROW;
        // Read before the reset, which ends access to the row.
        if (found) dirid = sqlite3_column_int64(lookup, 0);
        sqlite3_reset(lookup);
        if (!found) {
          text(folder, 1, name);
          text(folder, 2, "2024-01-02 10:00:00 +0000");
          sqlite3_bind_int(folder, 3, 1024);
          text(folder, 4, "0");
          text(folder, 5, "");
          sqlite3_step(folder);
          sqlite3_reset(folder);
          // Has to be taken before the next file row goes in, because that insert changes the
          // connection's last rowid.
          dirid = sqlite3_last_insert_rowid(db);
        }
      }
      sqlite3_bind_int64(file, 1, dirid);
      text(file, 2, "'file-" + std::to_string(i) + ".dat'");
      text(file, 3, "01-02-2024 10:00:00");
      sqlite3_bind_int(file, 4, 4096 + i);
      text(file, 5, "");
      text(file, 6, "NA");
      text(file, 7, "NA");
      sqlite3_bind_int(file, 8, 1);
      text(file, 9, "Default Backupset_bench");
      text(file, 10, "");
      text(file, 11, "0");
      text(file, 12, "");
      text(file, 13, "");
      sqlite3_bind_int(file, 14, 0);
      if (sqlite3_step(file) != SQLITE_DONE) state.SkipWithError("insert failed");
      // SQLite refuses new bindings on a stepped statement until it is reset. Old values survive
      // the reset, but all fourteen are bound again for each record.
      sqlite3_reset(file);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA shrink_memory;", nullptr, nullptr, nullptr);
    // The statements go first: sqlite3_close() fails with SQLITE_BUSY and leaves the connection
    // open while any of them remains.
    sqlite3_finalize(lookup);
    sqlite3_finalize(folder);
    sqlite3_finalize(file);
    state.PauseTiming();
    sqlite3_close(db);
    keys.reset();
    state.ResumeTiming();
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(kRecords) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

// Real time includes the waiting for the disk, which CPU time would leave out. One iteration is
// already a million inserts.
BENCHMARK(BM_ControllerBatchInsert)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PlainSQLiteInsertLoop)->Arg(0)->Arg(kBatch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
int main(int argc, char** argv) {
  // These names must match what Google Benchmark builds from the registrations above: function,
  // argument, iterations and real_time. Arg(kBatch) appears as "/4000", so a change to kBatch or
  // to those options needs the strings changed as well; otherwise the run is not found, no ratio
  // is printed and the program exits with 1.
  return plomarbench::runWithRatios(
      argc, argv,
      {{"batch insert", "BM_ControllerBatchInsert/iterations:1/real_time",
        "BM_PlainSQLiteInsertLoop/0/iterations:1/real_time"},
       {"batch insert beside the C API in the same batches", "BM_ControllerBatchInsert/iterations:1/real_time",
        "BM_PlainSQLiteInsertLoop/4000/iterations:1/real_time"}});
}
