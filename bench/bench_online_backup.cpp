// The first online backup of 10,000 files through the real daemon and the engine stand-in
// (walk into the backup-set database, input lists, engine runs, store), beside `rsync -a` and
// `cp -r` of the same tree to a local folder in the same run. The last line gives the ratio to the
// faster of the two.
// Runs as root (the daemon does).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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

constexpr int kFiles = 10000;

void writeUserFile(const plomartest::TempKeyTable& keys, const std::string& key, const std::string& home,
                   const std::string& user, const Value& v) {
  const std::string pattern = keys.value(key);
  const std::string path = platform::text::startsWith(pattern, "%@/") ? platform::text::format(pattern, {home, user})
                                                                      : platform::text::format(pattern, {user});
  fs::create_directories(fs::path(path).parent_path());
  platform::plist::writeFile(path, v);
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::puts("bench_online_backup: the daemon runs as root only");
    return 0;
  }
  plomartest::TempKeyTable keys;
  const std::string user = "svc", profile = "alice";
  const std::string home = keys.makeHome(profile);
  const std::string tree = home + "/Documents";
  const std::string store = keys.path("store");
  fs::create_directories(store);
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = fs::path(tree) / ("dir" + std::to_string(i / 500)) / ("file " + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "content of file " << i << std::string(static_cast<std::size_t>(i % 4096), 'x');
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
    return 1;
  }
  plomartest::FakePeer app;
  if (!app.connectWhenListening(keys.value("TCPPortFile"), 30s) || !app.ping(user, profile, false)) {
    std::puts("bench_online_backup: no daemon port");
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  app.sendMessage("clientCoreOperation", Value::dictionary({{"userName", user},
                                                            {"profileName", profile},
                                                            {"operationType", 0},
                                                            {"operationDetailedType", 0},
                                                            {"operationStartType", 0},
                                                            {"serverType", 0},
                                                            {"actionType", 0}}));
  Value done;
  while (std::chrono::steady_clock::now() - start < 600s) {
    std::optional<Value> m = app.readFrameOfType("operationProgress", 5s);
    if (m && (*m)["progressType"].asInt() == 6) {
      done = *m;
      break;
    }
  }
  const double ours = seconds(std::chrono::steady_clock::now() - start);
  daemon->kill(9);
  daemon->wait(5000ms);
  const std::int64_t uploaded = done["operationData"]["statsData"]["fileCountSuccessForEngine"].toInt();

  if (std::getenv("BENCH_ONLINE_BACKUP_TRACE") || uploaded != kFiles) {
    for (const char* key : {"InteractiveTraceFilePath", "DeduplicationTraceFilePath"}) {
      std::ifstream in(keys.value(key));
      std::printf("---- %s\n%s\n", key, std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
  }
  const std::string copy = keys.path("rsync-copy");
  const auto rsyncStart = std::chrono::steady_clock::now();
  platform::ProcessOptions r;
  r.executable = "/usr/bin/rsync";
  r.arguments = {"-a", tree + "/", copy + "/"};
  platform::RunResult rr = platform::runProcess(r, std::chrono::milliseconds(600000));
  const double rsyncSeconds = seconds(std::chrono::steady_clock::now() - rsyncStart);
  const std::string cpCopy = keys.path("cp-copy");
  const auto cpStart = std::chrono::steady_clock::now();
  platform::ProcessOptions c;
  c.executable = "/bin/cp";
  c.arguments = {"-r", tree, cpCopy};
  platform::RunResult cr = platform::runProcess(c, std::chrono::milliseconds(600000));
  const double cpSeconds = seconds(std::chrono::steady_clock::now() - cpStart);
  const double floor = std::min(rsyncSeconds, cpSeconds);

  std::printf("first online backup of %d files (uploaded %lld): %.3f s\n", kFiles, static_cast<long long>(uploaded), ours);
  std::printf("rsync -a of the same tree: %.3f s (exit %d)\n", rsyncSeconds, rr.exitCode);
  std::printf("cp -r of the same tree: %.3f s (exit %d)\n", cpSeconds, cr.exitCode);
  std::printf("ratio to rsync -a: %.2f; to cp -r: %.2f\n", rsyncSeconds > 0 ? ours / rsyncSeconds : 0.0,
              cpSeconds > 0 ? ours / cpSeconds : 0.0);
  std::printf("ratio to floor (ours / the faster of rsync -a and cp -r): %.2f\n", floor > 0 ? ours / floor : 0.0);
  if (uploaded != kFiles) std::printf("incomplete: %s\n", platform::json::serialize(done["operationData"]).c_str());
  return uploaded == kFiles ? 0 : 1;
}
