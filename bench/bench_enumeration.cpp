// The backup-set walk into the database: a generated tree of 200,000 files with contents
// (--files=N for another count) walked by the enumeration (pauses at 0) into a plain account's
// backup-set database, beside its floor (find listing path, size and time, streamed into a loader
// on the SQLite C API that writes the same folder and file rows with prepared statements in one
// transaction; also in the walk's batches, and in them largest file first as the walk writes
// them) and beside restic's scan of the same tree (backup --dry-run). Files per second for each;
// the ratio to the one-transaction floor on the last line. --scale walks 100,000 and then
// 1,000,000 files (N and 10 N with --files=N) and prints the ratio of the two walks. The CPU
// column is the calling thread's alone: the walk's (its inserts run on the database's threads)
// and the loader's (find is a process of its own).
#include <benchmark/benchmark.h>

#include "bench/BenchRatio.h"
#include <fcntl.h>
#include <sqlcipher/sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <memory>
#include <string>

#include "backup/DedupFileEnumeration.h"
#include "backupset_db/BackupSetAccountServices.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/DataBaseControllerInternal.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "watch/FolderEnumerator.h"

namespace {

int kFiles = 200000;
constexpr int kFilesPerFolder = 500;

using Clock = std::chrono::steady_clock;
std::map<std::string, double> gSeconds;

class PlainAccount : public BackupSetAccountServices {
 public:
  int typeOfUser(const std::string&) override { return 0; }
  std::string currentMPCNameForUser(const std::string&) override { return "BenchMac"; }
};

constexpr uid_t kAccount = 65534;

// The key table, the profile home and the generated tree, made once for every benchmark.
struct Fixture {
  std::unique_ptr<plomartest::TempKeyTable> keys;
  std::string home;
  std::string tree;
  Fixture() {
    keys = std::make_unique<plomartest::TempKeyTable>();
    home = keys->makeHome("bench");
    tree = home + "/Tree";
    for (int i = 0; i < kFiles; ++i) {
      if (i % kFilesPerFolder == 0)
        platform::fileio::createDirectories(tree + "/d" + std::to_string(i / kFilesPerFolder), 0755);
      const std::string p = tree + "/d" + std::to_string(i / kFilesPerFolder) + "/file-" + std::to_string(i) + ".dat";
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        static const std::string contents(4096 + 100, 'x');
        (void)!::write(fd, contents.data(), 100 + i % 4096);
        ::close(fd);
      }
    }
    const std::string setFile = platform::text::format(keys->value("BackupsetPath"), {home, "benchuser"});
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(setFile), 0755);
    platform::fileio::createDirectories(platform::text::deletingLastPathComponent(keys->value("FileEnumerationSettings")),
                                        0755);
    platform::plist::writeFile(keys->value("FileEnumerationSettings"),
                               platform::Value::dictionary({{"filedelay", 0.0}, {"folderdelay", 0.0}}));
    platform::plist::writeFile(setFile, platform::Value(platform::Array{platform::Value(tree)}));
    // The home is a plain account's, so the walk checks every item with that account's rights.
    for (const std::string& p : {keys->path(""), keys->homeRoot()}) ::chmod(p.c_str(), 0755);
    if (::geteuid() == 0) {
      ::lchown(home.c_str(), kAccount, kAccount);
      for (const auto& e : std::filesystem::recursive_directory_iterator(home)) ::lchown(e.path().c_str(), kAccount, kAccount);
    }
  }
  ~Fixture() { keys.reset(); }  // removes the tree with the temporary folder
};

std::unique_ptr<Fixture> gFixture;  // ended in main, or between the sizes of a scale run

Fixture& fixture() {
  if (!gFixture) gFixture = std::make_unique<Fixture>();
  return *gFixture;
}

void record(benchmark::State& state, const char* name, double seconds) {
  state.SetIterationTime(seconds);
  gSeconds[name] = seconds;
  state.counters["files/s"] = benchmark::Counter(kFiles / seconds);
}

// One walk of the tree into a fresh database: its seconds, and whether every file was recorded.
double walkOnce(bool& complete) {
  fixture();
  auto services = std::make_shared<PlainAccount>();
  auto db = std::make_shared<DataBaseController>("benchuser", "bench", services);
  db->initializeMainDataBase(false);
  db->waitUntilQueuedWorkFinished();
  DedupFileEnumeration::Setup s;
  s.userName = "benchuser";
  s.profileName = "bench";
  s.accountKind = 0;
  s.database = db;
  s.makeWalker = [] { return std::make_unique<FolderEnumerator>(); };
  DedupFileEnumeration e(std::move(s));
  const auto start = Clock::now();
  e.startEnumeration();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  complete = e.fileCountUpdation() == kFiles;
  db->deleteAllRecordsforProfileName("bench", "Online");
  return seconds;
}

void BM_EnumerationIntoDatabase(benchmark::State& state) {
  fixture();  // made before the timed loop: its CPU time is not the walk's
  for (auto _ : state) {
    bool complete = false;
    record(state, "enumeration", walkOnce(complete));
    if (!complete) state.SkipWithError("not every file was recorded");
  }
}

// Nothing of ours in the floor: find's listing read as it comes, prepared statements, a folder
// row looked up (made when missing) once per folder and transaction. One transaction for the
// whole listing (state.range(0) == 0), or one per that many files with the memory shrunk after
// each, as the walk's batches are written; with state.range(1) each batch is also written largest
// file first, as the walk writes it (its folder ids then kept in a map for the batch).
void BM_FindPlusRawInsert(benchmark::State& state) {
  Fixture& f = fixture();
  const int batch = static_cast<int>(state.range(0));
  const bool largestFirst = batch > 0 && state.range(1) != 0;
  struct Listed {
    std::string folder;
    std::string name;
    std::string time;
    sqlite3_int64 size;
  };
  for (auto _ : state) {
    const std::string file = f.keys->path("floor.hv");
    ::unlink(file.c_str());
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    for (const char* sql : {bsdb::kCreateHvfolderDedup, bsdb::kCreateHvfolderIndex,
                            bsdb::kCreateHvfile, bsdb::kCreateHvfileIndex})
      sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    const auto start = Clock::now();
    const std::string command = "find '" + f.tree + "' -type f -printf '%p %s %T@\\n'";
    std::FILE* listing = ::popen(command.c_str(), "r");
    sqlite3_stmt* folderRow = nullptr;
    sqlite3_stmt* fileRow = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,'',0,'0','')", -1,
                       &folderRow, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO hvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, "
                       "BACKUP_STATUS, BKSET_NAME, HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED) "
                       "VALUES(?,?,?,?,'','NA','NA',1,'Default Backupset_bench','','0','','',0)",
                       -1, &fileRow, nullptr);
    sqlite3_stmt* folderLookup = nullptr;
    sqlite3_prepare_v2(db, "SELECT DIRID FROM hvfolder WHERE NAME = ?", -1, &folderLookup, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::string lastFolder;
    sqlite3_int64 dirid = 0;
    std::map<std::string, sqlite3_int64> folderIds;  // largest first: this batch's folders
    int rows = 0;
    auto folderId = [&](const std::string& folder) {
      if (largestFirst) {
        if (auto it = folderIds.find(folder); it != folderIds.end()) return it->second;
      } else if (folder == lastFolder) {
        return dirid;
      }
      sqlite3_bind_text(folderLookup, 1, folder.data(), static_cast<int>(folder.size()), SQLITE_TRANSIENT);
      const bool found = sqlite3_step(folderLookup) == SQLITE_ROW;
      if (found) dirid = sqlite3_column_int64(folderLookup, 0);
      sqlite3_reset(folderLookup);
      if (!found) {
        sqlite3_bind_text(folderRow, 1, folder.data(), static_cast<int>(folder.size()), SQLITE_TRANSIENT);
        sqlite3_step(folderRow);
        sqlite3_reset(folderRow);
        dirid = sqlite3_last_insert_rowid(db);
      }
      lastFolder = folder;
      if (largestFirst) folderIds.emplace(folder, dirid);
      return dirid;
    };
    auto insert = [&](const std::string& folder, const std::string& name, const char* time, sqlite3_int64 size) {
      sqlite3_bind_int64(fileRow, 1, folderId(folder));
      sqlite3_bind_text(fileRow, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(fileRow, 3, time, -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(fileRow, 4, size);
      if (sqlite3_step(fileRow) == SQLITE_DONE) ++rows;
      sqlite3_reset(fileRow);
    };
    auto nextTransaction = [&] {
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "PRAGMA shrink_memory;", nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      lastFolder.clear();
      folderIds.clear();
    };
    // Largest first, a batch is written whole once listed: a thread of its own reads the listing
    // and hands on each batch (at most three waiting, as the walk does) while the one before is
    // written. Otherwise each line is written as it is read.
    std::mutex handOffMutex;
    std::condition_variable handOff;
    std::deque<std::vector<Listed>> listedBatches;
    bool listingEnded = false;
    auto readListing = [&] {
      std::vector<Listed> gathered;
      auto handOn = [&] {
        std::unique_lock lock(handOffMutex);
        handOff.wait(lock, [&] { return listedBatches.size() < 3; });
        listedBatches.push_back(std::move(gathered));
        gathered.clear();
        handOff.notify_all();
      };
      char* line = nullptr;
      std::size_t capacity = 0;
      ssize_t length;
      while (listing && (length = ::getline(&line, &capacity, listing)) > 0) {
        if (line[length - 1] == '\n') line[--length] = '\0';
        char* time = std::strrchr(line, ' ');
        if (!time) continue;
        *time++ = '\0';
        char* size = std::strrchr(line, ' ');
        if (!size) continue;
        *size++ = '\0';
        char* slash = std::strrchr(line, '/');
        std::string folder = "'" + std::string(line, slash) + "/'";
        std::string name = "'" + std::string(slash + 1) + "'";
        if (!largestFirst) {
          if (batch > 0 && rows > 0 && rows % batch == 0) nextTransaction();
          insert(folder, name, time, std::strtoll(size, nullptr, 10));
          continue;
        }
        gathered.push_back({std::move(folder), std::move(name), time, std::strtoll(size, nullptr, 10)});
        if (static_cast<int>(gathered.size()) == batch) handOn();
      }
      std::free(line);
      if (!gathered.empty()) handOn();
      std::lock_guard lock(handOffMutex);
      listingEnded = true;
      handOff.notify_all();
    };
    if (!largestFirst) readListing();  // on this thread: the CPU column is the loader's
    std::thread reader(largestFirst ? std::function<void()>(readListing) : std::function<void()>([] {}));
    for (bool first = true; largestFirst; first = false) {
      std::vector<Listed> listed;
      {
        std::unique_lock lock(handOffMutex);
        handOff.wait(lock, [&] { return listingEnded || !listedBatches.empty(); });
        if (listedBatches.empty()) break;
        listed = std::move(listedBatches.front());
        listedBatches.pop_front();
        handOff.notify_all();
      }
      if (!first) nextTransaction();
      std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.size > b.size; });
      for (const Listed& l : listed) insert(l.folder, l.name, l.time.c_str(), l.size);
    }
    reader.join();
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (batch > 0) sqlite3_exec(db, "PRAGMA shrink_memory;", nullptr, nullptr, nullptr);
    sqlite3_finalize(folderLookup);
    sqlite3_finalize(folderRow);
    sqlite3_finalize(fileRow);
    if (listing) ::pclose(listing);
    record(state, batch == 0 ? "find+insert" : largestFirst ? "find+insert in sorted batches" : "find+insert in batches",
           std::chrono::duration<double>(Clock::now() - start).count());
    if (rows != kFiles) state.SkipWithError("find listed another number of files");
    sqlite3_close(db);
  }
}

void BM_ResticDryRunScan(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string repo = f.keys->path("restic-repo");
  const std::string cache = f.keys->path("restic-cache");
  platform::ProcessOptions init;
  init.executable = "restic";
  init.arguments = {"init", "--repo", repo, "--cache-dir", cache};
  init.extraEnvironment = {{"RESTIC_PASSWORD", "bench-only"}};
  if (platform::runProcess(init).exitCode != 0) {
    state.SkipWithError("restic is not installed or could not make its repository");
    return;
  }
  for (auto _ : state) {
    platform::ProcessOptions scan = init;
    scan.arguments = {"backup", "--dry-run", "--quiet", "--repo", repo, "--cache-dir", cache, f.tree};
    const auto start = Clock::now();
    platform::RunResult r = platform::runProcess(scan);
    record(state, "restic", std::chrono::duration<double>(Clock::now() - start).count());
    if (r.exitCode != 0) state.SkipWithError("restic backup --dry-run failed");
  }
}

}  // namespace

BENCHMARK(BM_EnumerationIntoDatabase)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FindPlusRawInsert)
    ->Args({0, 0})
    ->Args({static_cast<int>(DedupFileEnumeration::kBatchSize), 0})
    ->Args({static_cast<int>(DedupFileEnumeration::kBatchSize), 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ResticDryRunScan)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  // Our own option, taken out before the benchmark library reads the rest.
  int kept = 1;
  bool scale = false;
  bool filesGiven = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--files=", 8) == 0) {
      kFiles = std::max(1, std::atoi(argv[i] + 8));
      filesGiven = true;
    } else if (std::strcmp(argv[i], "--scale") == 0) {
      scale = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (scale) {
    // The walk alone at N files (100,000 unless --files says) and at 10 N, each on its own tree.
    const int base = filesGiven ? kFiles : 100000;
    double seconds[2] = {0, 0};
    bool complete[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      kFiles = i == 0 ? base : base * 10;
      seconds[i] = walkOnce(complete[i]);
      gFixture.reset();
      std::printf("walk of %d files: %.2f s%s\n", kFiles, seconds[i], complete[i] ? "" : " (not every file recorded)");
    }
    std::printf("scale: walk of %d files / walk of %d files: %.2f\n", base * 10, base,
                seconds[0] > 0 ? seconds[1] / seconds[0] : 0.0);
    return complete[0] && complete[1] ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  const bool ran = plomarbench::runChecked("bench_enumeration");
  if (!ran) {
    gFixture.reset();
    return 1;
  }
  const double ours = gSeconds["enumeration"];
  const double floor = gSeconds["find+insert"];
  const double batched = gSeconds["find+insert in batches"];
  const double sorted = gSeconds["find+insert in sorted batches"];
  const double restic = gSeconds["restic"];
  if (ours > 0 && floor > 0) {
    std::printf("enumeration %.0f files/s, find+insert %.0f files/s, restic scan %.0f files/s\n", kFiles / ours,
                kFiles / floor, restic > 0 ? kFiles / restic : 0.0);
    std::printf("ratio restic/enumeration time: %.2f\n", restic > 0 ? restic / ours : 0.0);
    if (batched > 0)
      std::printf("ratio enumeration/(find+insert in the walk's batches of %zu) time: %.2f\n",
                  DedupFileEnumeration::kBatchSize, ours / batched);
    if (sorted > 0)
      std::printf("ratio enumeration/(find+insert in the walk's batches, largest first) time: %.2f\n", ours / sorted);
    // Last: the goal's ratio.
    std::printf("ratio enumeration/(find+insert) time: %.2f\n", ours / floor);
  }
  gFixture.reset();
  return 0;
}
