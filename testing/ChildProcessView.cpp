/*
 * Finds the descendants of this process that run a given executable and captures their arguments
 * and environment from /proc. Each call of runningDescendants takes a fresh snapshot: it maps pids
 * to parents, grows the family outwards from this process, then filters by executable.
 * waitForDescendants repeats that until enough are seen, while findSecret searches only the
 * captured copies, so the processes may have ended by then.
 */
#include "testing/ChildProcessView.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

namespace plomartest {
namespace {

// A process can end while its /proc files are read: what was read so far stands (a stream
// would throw on the read error instead).
std::string readAll(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// A NUL ends each element, so "a\0b\0" gives "a" and "b" with no empty one after them. Empty
// elements in between are kept.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t e = s.find('\0', b);
    if (e == std::string::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// Parent of `pid`: the field after the command name (which may hold spaces) in /proc/<pid>/stat.
pid_t parentOf(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' is wanted because the name may hold one too: in "12 (a) b) S 7" the fields after
  // it are state S and parent 7.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  rest >> state >> ppid;
  return static_cast<pid_t>(ppid);
}

std::string exeOf(pid_t pid) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The exe link in /proc names the resolved file, so a path through a symbolic link has to be
// resolved before the two can match.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

}  // namespace

std::vector<ChildView> runningDescendants(const std::string& executable) {
  std::map<pid_t, pid_t> parents;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      // Entries that are not wholly a number, such as "self", are not processes.
      if (pid > 0 && end && *end == '\0') parents[static_cast<pid_t>(pid)] = parentOf(static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  std::set<pid_t> mine{::getpid()};
  // The map runs in pid order, but a child can have a lower pid than its parent. With 100 the
  // parent of 300 and 300 the parent of 200, the first pass adds 300 and only the second adds 200.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parents) {
      if (mine.count(parent) && mine.insert(pid).second) grew = true;
    }
  }
  const std::string wanted = canonical(executable);
  std::vector<ChildView> views;
  for (pid_t pid : mine) {
    if (pid == ::getpid() || exeOf(pid) != wanted) continue;
    const std::string base = "/proc/" + std::to_string(pid);
    views.push_back({pid, splitNul(readAll(base + "/cmdline")), splitNul(readAll(base + "/environ"))});
  }
  return views;
}

std::vector<ChildView> waitForDescendants(const std::string& executable, std::size_t count,
                                          std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Looks once before checking the time, so even a zero limit gives a real snapshot. After a
  // time-out the result may hold fewer than `count`.
  std::vector<ChildView> seen = runningDescendants(executable);
  while (seen.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen = runningDescendants(executable);
  }
  return seen;
}

std::string findSecret(const std::vector<ChildView>& views, const std::string& secret) {
  // An empty string is found in every string, so without this the first element would be reported.
  if (secret.empty()) return "";
  for (const ChildView& v : views) {
    for (const auto* list : {&v.argv, &v.environment}) {
      for (const std::string& s : *list) {
        if (s.find(secret) != std::string::npos) return s;
      }
    }
  }
  return "";
}

}  // namespace plomartest
