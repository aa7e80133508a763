// The in-daemon runner's first database-fed job of a deduplicating account through the real
// daemon: 10,000 files (8,500 small ones, 1,500 large ones holding 500 contents three times), so
// 9,000 uploads and 1,000 server-side links. Timed beside `rsync -a` of the same tree and beside
// the engine stand-in run directly on the very lists the job handed it (kept by a wrapper),
// in the same run: the index check and content checks one after the other, the upload lists on
// two lanes as the job's two engines, then the link runs. The walk into the backup-set database
// comes first and is not timed. The last line gives the ratio to the engine stand-in alone.
// Runs as root (the daemon does).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "backupset_db/SQLConnection.h"
#include "backupset_db/SQLResultSet.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

// kLargeFiles has to stay a multiple of kCopies, or the last content would have fewer copies than
// the others and the upload and link counts would shift.
constexpr int kFiles = 10000, kLargeFiles = 1500, kCopies = 3;
constexpr std::size_t kLarge = 1u << 20;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Turns a key's pattern into this account's path. A pattern that opens with "%@/" takes the home
// first and the user second; any other pattern takes the user alone, so the order of the arguments
// matters.
std::string userFile(const plomartest::TempKeyTable& keys, const std::string& key, const std::string& home,
                     const std::string& user) {
  const std::string pattern = keys.value(key);
  return platform::text::startsWith(pattern, "%@/") ? platform::text::format(pattern, {home, user})
                                                    : platform::text::format(pattern, {user});
}

void writeUserFile(const plomartest::TempKeyTable& keys, const std::string& key, const std::string& home,
                   const std::string& user, const Value& v) {
  const std::string path = userFile(keys, key, home, user);
  fs::create_directories(fs::path(path).parent_path());
  platform::plist::writeFile(path, v);
}

void makeTree(const std::string& tree) {
  for (int i = 0; i < kFiles; ++i) {
    // The index modulo 25 spreads the tree over 25 folders of 400 files. The space in the name
    // makes the lists carry paths that contain spaces.
    const fs::path p = fs::path(tree) / ("d" + std::to_string(i % 25)) / ("f " + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    if (i < kFiles - kLargeFiles) {
      // The index at the front keeps the small contents distinct, so none of them can be linked to
      // another. The filler runs from 0 to 2047 characters: file 2047 gets 2047 of them and file
      // 2048 gets none.
      std::ofstream(p) << "content of " << i << std::string(static_cast<std::size_t>(i % 2048), 'x');
      continue;
    }
    // Sparse: the disk holds the tag only.
    const std::string tag = "large content " + std::to_string((i - (kFiles - kLargeFiles)) / kCopies);
    // The file is created empty, grown to its full size as a hole, then opened again for reading
    // and writing. Opening it with out alone would cut it back to zero length.
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, kLarge);
    std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
    // The tag ends exactly at the end of the file, so the large files keep one size and differ
    // only in their last bytes. "large content 0" has 15 characters and goes to offset 1048576 -
    // 15 = 1048561. Files 8500 to 8502 get number 0 and file 9999 gets 499.
    f.seekp(static_cast<std::streamoff>(kLarge - tag.size()));
    f << tag;
  }
}

// Opens a new connection on each call and gives -1 when the database cannot be opened or the query
// has no row. A caller that polls for a count can therefore start before the database exists.
std::int64_t countRows(const std::string& home, const std::string& user, const std::string& sql) {
  SQLConnection c(home + "/.local/share/plomar/users/" + user + "/ldb-new/" + user + ".hv");
  if (!c.openWithOutKey()) return -1;
  SQLResultSet rs = c.executeQuery(sql, {});
  return rs.next() ? rs.longLongIntForColumnIndex(0) : -1;
}

// The search moves on by one character after a match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One engine run as the job made it: its argument vector, with its list and password file
// pointing at the wrapper's copies.
struct Run {
  // The first element is the program itself; runEngine depends on it being there.
  std::vector<std::string> argv;
  bool upload = false;  // an upload list (not a check, link or index run)
  // When this and upload are both false, the run is an index check or a content check.
  bool link = false;
};

// Rebuilds the job's engine runs from the files the wrapper left, in the order they began, and
// sorts them into kinds by their flags. The replay calls the engine directly, so it writes no new
// files of the wrapper's kind.
std::vector<Run> keptRuns(const std::string& keep, const std::string& engine) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(keep))
    if (platform::text::startsWith(e.path().filename().string(), "argv-")) names.push_back(e.path().string());
  // A directory listing has no set order. The names begin with a nanosecond clock reading of equal
  // length, so sorting them as text puts the runs in order of time.
  std::sort(names.begin(), names.end());
  std::vector<Run> runs;
  for (const std::string& name : names) {
    const std::string raw = platform::fileio::readFile(name).value_or("");
    // Dropping the five characters of "argv-" leaves the id that the same run's list and password
    // copies carry.
    const std::string id = fs::path(name).filename().string().substr(5);
    Run run;
    run.argv.push_back(engine);
    // The wrapper ends each argument with a NUL byte. The separator is built with a length because
    // a plain "\0" literal would become an empty string. The last NUL can leave an empty piece,
    // which is skipped.
    for (const std::string& a : platform::text::split(raw, std::string(1, '\0'))) {
      if (a.empty()) continue;
      if (platform::text::startsWith(a, "--files-from=")) run.argv.push_back("--files-from=" + keep + "/list-" + id);
      else if (platform::text::startsWith(a, "--password-file=")) run.argv.push_back("--password-file=" + keep + "/pw-" + id);
      else if (platform::text::startsWith(a, "--o=")) run.argv.push_back("--o=" + keep + "/replay-out-" + id);
      else if (platform::text::startsWith(a, "--e=")) run.argv.push_back("--e=" + keep + "/replay-err-" + id);
      else run.argv.push_back(a);
    }
    const auto has = [&](const char* flag) { return std::find(run.argv.begin(), run.argv.end(), flag) != run.argv.end(); };
    if (has("--create-chk")) continue;  // the walk's checksum runs, before the job
    // The flag is compared as a whole argument, but "dedupLink-" is only part of one, so it is
    // looked for in the raw text. A content check has the same flag without that text.
    run.link = has("--dedup-check") && raw.find("dedupLink-") != std::string::npos;
    run.upload = !has("--dedup-check") && !has("--search");
    runs.push_back(std::move(run));
  }
  return runs;
}

int runEngine(const std::vector<std::string>& argv) {
  return platform::runProcess(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), 600s).exitCode;
}

}  // namespace

int main() {
  // Without root the program prints a note and exits with 0, so an ordinary user's run does not
  // count as a failure.
  if (::geteuid() != 0) {
    std::puts("bench_legacy_database_upload: the daemon runs as root only");
    return 0;
  }
  plomartest::TempKeyTable keys;
  const std::string user = "svc", profile = "alice";
  const std::string home = keys.makeHome(profile);
  const std::string tree = home + "/Documents";
  // The job and the replay each get a store that starts empty, so the replay cannot find contents
  // the job has already put there.
  const std::string store = keys.path("store"), replayStore = keys.path("replay-store"), keep = keys.path("kept");
  fs::create_directories(store);
  fs::create_directories(replayStore);
  fs::create_directories(keep);
  makeTree(tree);

  // The wrapper keeps each run's list, password file and arguments, then is the engine.
  const std::string engine = keys.value("ExecuterPathDedupQarn");
  const std::string wrapper = keys.path("engine-wrapper.sh");
  // The shell's process id in the name keeps apart two runs that begin together. The copies are
  // made before exec, so they stay even if the caller later removes its files. With exec the
  // engine takes over the shell's process, and its exit code and signals reach the daemon
  // directly.
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "id=$(date +%s%N)-$$\n"
                            "for a in \"$@\"; do case \"$a\" in\n"
                            "  --files-from=*) cp \"${a#--files-from=}\" '" << keep << "'/list-$id ;;\n"
                            "  --password-file=*) cp \"${a#--password-file=}\" '" << keep << "'/pw-$id ;;\n"
                            "esac; done\n"
                            "printf '%s\\0' \"$@\" > '" << keep << "'/argv-$id\n"
                            "exec '" << engine << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  keys.set("ExecuterPathDedupQarn", wrapper);
  keys.set("InDaemonJobRunner", "YES");
  keys.set("InDaemonLauncherSeconds", "1");
  // These hosts point at a port on this machine, so requests to them do not leave it.
  for (const char* key : {"NotifyEmailWebHost", "UserDetailsWebHost", "BackupSummaryWebHost"}) keys.set(key, "https://127.0.0.1:1");
  plomartest::recordRecentDaemonStart(keys);
  writeUserFile(keys, "LoginDetailsFilePath", home, user, Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
  writeUserFile(keys, "QarnUserDetails", home, user, Value::dictionary({{"UserName", user}}));
  writeUserFile(keys, "UserInfoPath", home, user, Value::dictionary({{"dedup", "on"}}));
  writeUserFile(keys, "DeduplicationSettingFilePath", home, user, Value::dictionary({{"deduplicationEnabled", true}}));
  writeUserFile(keys, "DedupBackupsetOrder", home, user, Value::dictionary({{"0", tree}}));
  writeUserFile(keys, "BackupsetPath", home, user, Value::array({tree}));

  std::string error;
  std::unique_ptr<platform::Process> daemon =
      plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
  if (!daemon) {
    std::printf("bench_legacy_database_upload: %s\n", error.c_str());
    return 1;
  }
  plomartest::FakePeer app;
  // The process can exist before it listens, hence the wait of up to 30 s for its port.
  if (!app.connectWhenListening(keys.value("TCPPortFile"), 30s) || !app.ping(user, profile, false)) {
    std::puts("bench_legacy_database_upload: no daemon port");
    return 1;
  }
  app.sendMessage("Enumeration", Value::dictionary({{"type", "NormalEnumeration"}, {"UserName", user}, {"Profile", profile}}));
  const auto walkLimit = std::chrono::steady_clock::now() + 600s;
  // A row counts only once its hash is filled in, so the wait covers the checksums as well as the
  // listing of the files.
  while (countRows(home, user, "SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE != ''") != kFiles &&
         std::chrono::steady_clock::now() < walkLimit)
    std::this_thread::sleep_for(100ms);
  // The walk's checksum runs are kept too; the replay passes over them.

  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  // The clock starts just before the schedule is written, so the figure includes the time the
  // daemon takes to notice the due item.
  const auto start = std::chrono::steady_clock::now();
  SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item});
  const auto jobLimit = start + 900s;
  // The job's end is read from the trace file every 20 ms, which can add about that much to the
  // measured time.
  while (occurrences(platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or(""), " ended: ") < 1 &&
         std::chrono::steady_clock::now() < jobLimit)
    std::this_thread::sleep_for(20ms);
  const double ours = seconds(std::chrono::steady_clock::now() - start);
  // The time is already taken, so stopping the daemon costs the figure nothing. It has to be gone
  // before the replay and rsync, or it would compete with them for the processor and the disk.
  daemon->kill(9);
  daemon->wait(5000ms);
  if (std::getenv("BENCH_LEGACY_TIMELINE")) {
    const std::string dedup = platform::fileio::readFile(keys.value("DeduplicationTraceFilePath")).value_or("");
    for (const std::string& line : platform::text::split(dedup, "\n"))
      if (line.find("SchBackup:") != std::string::npos && line.find("content check") == std::string::npos) std::printf("%s\n", line.c_str());
  }
  std::string summary;
  for (const auto& e : fs::directory_iterator(userFile(keys, "SessionLogsNewFolderPath", home, user) + "/Backup"))
    if (platform::text::endsWith(e.path().string(), ".summary")) summary += platform::fileio::readFile(e.path().string()).value_or("");

  // When each engine run of the job began, from the job's start (the wrapper names them by time).
  if (std::getenv("BENCH_LEGACY_TIMELINE")) {
    const double startNs = std::chrono::duration<double, std::nano>(std::chrono::system_clock::now().time_since_epoch()).count() -
                           ours * 1e9;
    for (const auto& e : fs::directory_iterator(keep)) {
      const std::string name = e.path().filename().string();
      if (!platform::text::startsWith(name, "argv-")) continue;
      // atof stops at the hyphen before the process id, so only the nanosecond part of the name is
      // read.
      const double at = (std::atof(name.c_str() + 5) - startNs) / 1e9;
      const std::string raw = platform::fileio::readFile(e.path().string()).value_or("");
      // The order of these tests matters: a link run also carries --dedup-check and would be shown
      // as a content check if that were tested first.
      const char* kind = raw.find("--create-chk") != std::string::npos ? "walk checksums"
                         : raw.find("dedupLink-") != std::string::npos  ? "link"
                         : raw.find("--dedup-check") != std::string::npos ? "content check"
                         : raw.find("--search") != std::string::npos      ? "index check"
                                                                          : "upload";
      if (at > -1) std::printf("  %+.3f s %s\n", at, kind);
    }
  }
  // The engine stand-in alone on the same lists, against a store of its own.
  std::vector<Run> runs = keptRuns(keep, engine);
  ::setenv("ENGINE_SIM_STORE", replayStore.c_str(), 1);
  std::vector<Run> before, uploads, links;
  bool uploadSeen = false;
  for (Run& r : runs) {
    if (r.upload) {
      uploads.push_back(r);
      uploadSeen = true;
    } else if (r.link || uploadSeen) {
      links.push_back(r);
    } else {
      before.push_back(r);
    }
  }
  const auto replayStart = std::chrono::steady_clock::now();
  int failures = 0;
  for (const Run& r : before) failures += runEngine(r.argv) != 0;
  std::thread lanes[2];
  // Each lane adds to its own counter, so no lock is needed; the two are summed after the join.
  int laneFailures[2] = {0, 0};
  for (int lane = 0; lane < 2; ++lane)
    lanes[lane] = std::thread([&, lane] {
      // Lane 0 takes lists 0, 2, 4 and lane 1 takes 1, 3, 5. The split is fixed, so a lane that
      // finishes early does not take over work from the other.
      for (std::size_t i = static_cast<std::size_t>(lane); i < uploads.size(); i += 2)
        laneFailures[lane] += runEngine(uploads[i].argv) != 0;
    });
  for (std::thread& t : lanes) t.join();
  for (const Run& r : links) failures += runEngine(r.argv) != 0;
  const double engineAlone = seconds(std::chrono::steady_clock::now() - replayStart);
  failures += laneFailures[0] + laneFailures[1];

  const auto rsyncStart = std::chrono::steady_clock::now();
  // The slash after the source makes rsync copy the folder's contents rather than the folder
  // itself. Without its sparse option it writes the holes of the large files out as zeros.
  const int rsyncExit = platform::runProcess("/usr/bin/rsync", {"-a", tree + "/", keys.path("rsync-copy") + "/"}, 900s).exitCode;
  const double rsyncSeconds = seconds(std::chrono::steady_clock::now() - rsyncStart);

  std::printf("first database-fed job of %d files (%d large, %d contents): %.3f s\n", kFiles, kLargeFiles,
              kLargeFiles / kCopies, ours);
  std::printf("job summary:\n%s", summary.c_str());
  std::printf("engine stand-in alone on the job's %zu lists (%zu before, %zu uploads on two lanes, %zu after; %d failed): %.3f s\n",
              runs.size(), before.size(), uploads.size(), links.size(), failures, engineAlone);
  std::printf("rsync -a of the same tree: %.3f s (exit %d)\n", rsyncSeconds, rsyncExit);
  std::printf("ratio to rsync -a: %.2f\n", rsyncSeconds > 0 ? ours / rsyncSeconds : 0.0);
  // For example, a job of 13 s against 10 s for the engine alone gives 1.30. A time of zero prints
  // 0.00 instead of dividing by it.
  std::printf("ratio to the engine stand-in alone (goal 1.3 or below): %.2f\n", engineAlone > 0 ? ours / engineAlone : 0.0);
  // The exit code follows the job's summary alone; the ratios and the replay's failure count are
  // only printed.
  return summary.find("Status: Success") != std::string::npos ? 0 : 1;
}
