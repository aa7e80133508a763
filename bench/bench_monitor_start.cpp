// How long ZentriMonitor takes from its start until its tray item sits in the tray host, and how
// much memory it holds once idle, beside a minimal Qt tray program (bench/minimal_tray.cpp) in the
// same desktop session (Xvfb, trayer, a private session bus, a test account). The monitor starts
// without a signed-in account, so it links to nothing: this is its own start-up. The last line
// gives both ratios. Runs as root (it makes the test account).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/DesktopSession.h"
#include "testing/TempKeyTable.h"

#ifndef ZENTRI_MONITOR_PROGRAM
#error "ZENTRI_MONITOR_PROGRAM must name the monitor program"
#endif
#ifndef MINIMAL_TRAY_PROGRAM
#error "MINIMAL_TRAY_PROGRAM must name the minimal tray program"
#endif

namespace {

using namespace std::chrono_literals;

constexpr int kRuns = 5;

// True when a window whose name or class holds `name` lies inside the tray host's panel.
bool embeddedInPanel(const std::string& tree, const std::string& name) {
  std::istringstream lines(tree);
  std::string line;
  std::size_t panelIndent = std::string::npos;
  while (std::getline(lines, line)) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    if (line.find("(\"panel\" \"trayer\")") != std::string::npos) {
      panelIndent = indent;
      continue;
    }
    if (panelIndent == std::string::npos) continue;
    if (indent <= panelIndent) panelIndent = std::string::npos;
    else if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// The process runuser started for `parent` (runuser waits for it).
pid_t childOf(pid_t parent) {
  DIR* proc = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    const std::size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(all.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) found = pid;
  }
  if (proc) ::closedir(proc);
  return found;
}

double rssMegabytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

struct Sample {
  double seconds = -1;
  double megabytes = 0;
};

Sample measure(plomartest::DesktopSession& session, const plomartest::TempKeyTable& keys, const std::string& program,
               const std::string& name) {
  std::map<std::string, std::string> env = keys.environment();
  env["QT_QPA_PLATFORM"] = "xcb";
  const auto start = std::chrono::steady_clock::now();
  platform::Process* p = session.runAsAccount(program, {}, env);
  Sample s;
  if (!p) return s;
  while (std::chrono::steady_clock::now() - start < 60s) {
    if (embeddedInPanel(session.windowTree(), name)) {
      s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Idle: two seconds after the item is shown.
  std::this_thread::sleep_for(2s);
  if (const pid_t child = childOf(p->pid())) s.megabytes = rssMegabytes(child);
  plomartest::DesktopSession::end(*p);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fputs("bench_monitor_start runs as root (it makes a test account)\n", stderr);
    return 1;
  }
  plomartest::TempKeyTable keys;
  plomartest::DesktopSession session(keys.homeRoot());
  if (!session.ready() || !plomartest::applyInstalledModes(keys, session.gid())) {
    std::fprintf(stderr, "no desktop session: %s\n", session.error().c_str());
    return 1;
  }
  std::vector<double> oursTime, oursMemory, floorTime, floorMemory;
  for (int i = 0; i < kRuns; ++i) {
    const Sample ours = measure(session, keys, ZENTRI_MONITOR_PROGRAM, "ZentriMonitor");
    const Sample floor = measure(session, keys, MINIMAL_TRAY_PROGRAM, "minimal_tray");
    if (ours.seconds < 0 || floor.seconds < 0) {
      std::fputs("a tray item never appeared\n", stderr);
      return 1;
    }
    oursTime.push_back(ours.seconds);
    oursMemory.push_back(ours.megabytes);
    floorTime.push_back(floor.seconds);
    floorMemory.push_back(floor.megabytes);
  }
  std::printf("ZentriMonitor: start to tray item %.3f s, idle RSS %.1f MB (median of %d)\n", median(oursTime),
              median(oursMemory), kRuns);
  std::printf("minimal tray:  start to tray item %.3f s, idle RSS %.1f MB (median of %d)\n", median(floorTime),
              median(floorMemory), kRuns);
  std::printf("ratio ZentriMonitor/minimal: start %.2f, idle memory %.2f\n", median(oursTime) / median(floorTime),
              median(oursMemory) / median(floorMemory));
  return 0;
}
