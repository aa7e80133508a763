// The first online backup of 10,000 files through the real daemon and the engine stand-in
// (walk into the backup-set database, input lists, engine runs, store), beside `rsync -a` and
// `cp -r` of the same tree to a local folder in the same run. The last line gives the ratio to the
// faster of the two.
// --files=N backs up N files instead; --scale backs up 100,000 and then 1,000,000 files (N and
// 10 N with --files=N; first backups only) and prints the ratio of their times and the daemon's
// peak memory in each.
// Runs as root (the daemon does).

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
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


void writeUserFile(const plomartest::TempKeyTable& keys, const std::string& key, const std::string& home,
                   const std::string& user, const Value& v) {
  const std::string pattern = keys.value(key);
  const std::string path = platform::text::startsWith(pattern, "%@/") ? platform::text::format(pattern, {home, user})
                                                                      : platform::text::format(pattern, {user});
  fs::create_directories(fs::path(path).parent_path());
  platform::plist::writeFile(path, v);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// "VmRSS", "VmHWM", "RssAnon" or "RssFile" of a running process, in MB.
double memoryOf(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  return 0;
}

// The process's user and system time so far, in clock ticks.
long long cpuTicksOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long long user = 0, system = 0;
  fields >> user >> system;
  return user + system;
}

// The end of a backup reaches the peer before the run's last steps (its background hand-overs a
// few seconds later, the controller's release): memory read at once is the run's, not what the
// daemon keeps. Waits until the daemon has used no processor time for a second, at most 10 s.
void waitUntilIdle(pid_t pid) {
  using namespace std::chrono_literals;
  std::this_thread::sleep_for(2500ms);
  long long last = cpuTicksOf(pid);
  for (int i = 0; i < 15; ++i) {
    std::this_thread::sleep_for(500ms);
    const long long now = cpuTicksOf(pid);
    if (now == last) {
      std::this_thread::sleep_for(500ms);
      if (cpuTicksOf(pid) == now) return;
    }
    last = cpuTicksOf(pid);
  }
}

struct Resident {
  double total = 0, anonymous = 0, files = 0;
};
Resident residentOf(pid_t pid) {
  return {memoryOf(pid, "VmRSS"), memoryOf(pid, "RssAnon"), memoryOf(pid, "RssFile")};
}

struct Timed {
  double seconds = 0;
  double peakMB = 0;
  int exitCode = -1;
};

// Runs a program to its end: its time and its peak resident size.
Timed runMeasured(const std::vector<std::string>& argv) {
  Timed t;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::sync();  // what earlier work left to write back lands in no measured run
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
    t.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    t.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
  t.seconds = seconds(std::chrono::steady_clock::now() - start);
  return t;
}

struct Outcome {
  bool complete = false;
  double seconds = 0;
  double peakMB = 0;
};

// One daemon against a fresh key table and tree of `files` files: the first backup timed beside
// rsync -a and cp -r; then, unless `firstOnly`, nine more of the same set for the memory figures.
// The scale runs (`firstOnly`) keep their files under 100 bytes, so a million fit on a test disk.
Outcome runBackups(int files, bool firstOnly) {
  Outcome outcome;
  plomartest::TempKeyTable keys;
  const std::string user = "svc", profile = "alice";
  const std::string home = keys.makeHome(profile);
  const std::string tree = home + "/Documents";
  const std::string store = keys.path("store");
  fs::create_directories(store);
  for (int i = 0; i < files; ++i) {
    const fs::path p = fs::path(tree) / ("dir" + std::to_string(i / 500)) / ("file " + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "content of file " << i << std::string(static_cast<std::size_t>(i % (firstOnly ? 64 : 4096)), 'x');
  }
  platform::plist::writeFile(keys.value("RemoteLoginCount"), Value::dictionary({{"lastTimeDaemonStarted", platform::Date::now()}}));
  writeUserFile(keys, "LoginDetailsFilePath", home, user, Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
  writeUserFile(keys, "BackupsetPath", home, user, Value::array({tree}));
  writeUserFile(keys, "UserInfoPath", home, user, Value::dictionary({{"dedup", "off"}}));
  // BENCH_ONLINE_BACKUP_ENGINES=4: the user's setting of four parallel uploads (two by default).
  if (const char* engines = std::getenv("BENCH_ONLINE_BACKUP_ENGINES"); engines && std::string(engines) == "4")
    writeUserFile(keys, "ApplicationUserDefault", home, user,
                  Value::dictionary({{user, Value::dictionary({{"UploadMultipleFileChunksKey", true}})}}));

  std::string error;
  std::unique_ptr<platform::Process> daemon =
      plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, {{"ENGINE_SIM_STORE", store}}, &error);
  if (!daemon) {
    std::printf("bench_online_backup: %s\n", error.c_str());
    return outcome;
  }
  plomartest::FakePeer app;
  if (!app.connectWhenListening(keys.value("TCPPortFile"), 30s) || !app.ping(user, profile, false)) {
    std::puts("bench_online_backup: no daemon port");
    return outcome;
  }

  auto backUp = [&] {
    app.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                              {"profileName", profile},
                                                              {"operationType", 0},
                                                              {"operationDetailedType", 0},
                                                              {"operationStartType", 0},
                                                              {"serverType", 0},
                                                              {"actionType", 0}}));
    const auto begun = std::chrono::steady_clock::now();
    const auto limit = 600s + std::chrono::seconds(files / 1000);
    while (std::chrono::steady_clock::now() - begun < limit) {
      std::optional<Value> m = app.readFrameOfType("operationProgress", 5s);
      if (m && (*m)["progressType"].asInt() == 6) return *m;
    }
    return Value();
  };
  ::sync();  // the tree just written lands in no measured run
  const auto start = std::chrono::steady_clock::now();
  const Value done = backUp();
  const double ours = seconds(std::chrono::steady_clock::now() - start);
  waitUntilIdle(daemon->pid());
  const Resident first = residentOf(daemon->pid());
  const double firstPeak = memoryOf(daemon->pid(), "VmHWM");
  // The same set again and again: what the daemon holds must not grow with the runs.
  const char* runsSetting = std::getenv("BENCH_ONLINE_BACKUP_RUNS");
  const int kRuns = firstOnly ? 1 : runsSetting ? std::max(1, std::atoi(runsSetting)) : 10;
  int repeated = 1;
  for (; repeated < kRuns; ++repeated) {
    if (backUp().isNull()) break;
    if (runsSetting) {
      waitUntilIdle(daemon->pid());
      const Resident now = residentOf(daemon->pid());
      std::printf("after backup %d: %.1f MB resident (%.1f MB anonymous, %.1f MB of files)\n", repeated + 1, now.total,
                  now.anonymous, now.files);
    }
  }
  if (!runsSetting) waitUntilIdle(daemon->pid());
  const Resident last = residentOf(daemon->pid());
  const double lastPeak = memoryOf(daemon->pid(), "VmHWM");
  daemon->kill(9);
  daemon->wait(5000ms);
  const std::int64_t uploaded = done["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt();

  if (std::getenv("BENCH_ONLINE_BACKUP_TRACE") || uploaded != files) {
    for (const char* key : {"InteractiveTraceFilePath", "DeduplicationTraceFilePath"}) {
      std::ifstream in(keys.value(key));
      std::printf("---- %s\n%s\n", key, std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
  }
  const Timed rsync = runMeasured({"/usr/bin/rsync", "-a", tree + "/", keys.path("rsync-copy") + "/"});
  const Timed cp = runMeasured({"/bin/cp", "-r", tree, keys.path("cp-copy")});
  const double rsyncSeconds = rsync.seconds, cpSeconds = cp.seconds;
  const double floor = std::min(rsyncSeconds, cpSeconds);

  std::printf("first online backup of %d files (uploaded %lld): %.3f s\n", files, static_cast<long long>(uploaded), ours);
  std::printf("rsync -a of the same tree: %.3f s (exit %d)\n", rsyncSeconds, rsync.exitCode);
  std::printf("cp -r of the same tree: %.3f s (exit %d)\n", cpSeconds, cp.exitCode);
  std::printf("daemon memory once idle after the first backup: %.1f MB resident (%.1f MB anonymous), %.1f MB peak; "
              "rsync -a peak: %.1f MB\n",
              first.total, first.anonymous, firstPeak, rsync.peakMB);
  if (repeated > 1)
    std::printf("daemon memory once idle after backup %d of the same set: %.1f MB resident (%.1f MB anonymous), %.1f MB "
                "peak\n",
                repeated, last.total, last.anonymous, lastPeak);
  std::printf("ratio to rsync -a: %.2f; to cp -r: %.2f\n", rsyncSeconds > 0 ? ours / rsyncSeconds : 0.0,
              cpSeconds > 0 ? ours / cpSeconds : 0.0);
  std::printf("ratio to floor (ours / the faster of rsync -a and cp -r): %.2f\n", floor > 0 ? ours / floor : 0.0);
  if (uploaded != files) std::printf("incomplete: %s\n", platform::json::serialize(done["operationData"]).c_str());
  outcome.complete = uploaded == files;
  outcome.seconds = ours;
  outcome.peakMB = firstPeak;
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::puts("bench_online_backup: the daemon runs as root only");
    return 0;
  }
  int files = 0;
  bool scale = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--files=", 8) == 0) files = std::max(1, std::atoi(argv[i] + 8));
    else if (std::strcmp(argv[i], "--scale") == 0) scale = true;
  }
  if (!scale) return runBackups(files > 0 ? files : 10000, false).complete ? 0 : 1;
  // N files (100,000 unless --files says) and 10 N, each with a daemon and a tree of its own.
  const int base = files > 0 ? files : 100000;
  const Outcome small = runBackups(base, true);
  const Outcome large = runBackups(base * 10, true);
  std::printf("scale: %d files %.1f s, %d files %.1f s, ratio %.2f; daemon peak %.1f MB and %.1f MB\n", base * 10,
              large.seconds, base, small.seconds, small.seconds > 0 ? large.seconds / small.seconds : 0.0, large.peakMB,
              small.peakMB);
  return small.complete && large.complete ? 0 : 1;
}
