/*
 * Appends JSON lines to the file named by ENGINE_SIM_RUN_LOG and does nothing when that is unset.
 * process() needs no earlier call, while stored() stays silent until start() has set the run's id,
 * so a run without a list logs no stored lines. start() writes its own line before it reads the
 * log back to look for other runs. Logging failures are dropped silently and don't change the
 * run's result.
 */
#include "tools/engine-sim/SimRunLog.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "platform/ChildRecords.h"
#include "tools/engine-sim/SimSupport.h"

namespace enginesim::runlog {

namespace {

// The start time tells a run from a later process that was given the same pid.
std::string runId(pid_t pid, unsigned long long startTime) { return std::to_string(pid) + "-" + std::to_string(startTime); }

std::string& self() {
  static std::string id;
  return id;
}

// Bytes that aren't valid UTF-8 are replaced in the dump, which would otherwise throw on such an
// argument or path. O_APPEND with a single write keeps the lines of parallel runs apart.
void append(const nlohmann::json& j) {
  const std::string path = env("ENGINE_SIM_RUN_LOG");
  if (path.empty()) return;
  const std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::write(fd, line.data(), line.size());
  ::close(fd);
}

// A NUL-separated /proc entry as its parts.
nlohmann::json parts(const std::string& path) {
  // Empty arguments are kept: "a\0\0b\0" gives "a", "" and "b". A last part without its NUL counts
  // too.
  nlohmann::json out = nlohmann::json::array();
  const std::string bytes = readSmallFile(path, 4u << 20).value_or("");
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    std::size_t end = bytes.find('\0', begin);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

}  // namespace

void process(pid_t pid) {
  if (env("ENGINE_SIM_RUN_LOG").empty()) return;
  const std::string proc = "/proc/" + std::to_string(pid);
  nlohmann::json cmdline = parts(proc + "/cmdline");
  // posix_spawn may return while the child's exec is still laying out its new arguments, when
  // /proc shows none yet; they appear within moments unless the child has already ended.
  for (int i = 0; cmdline.empty() && pid != ::getpid() && i < 2000; ++i) {
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped by its owner. With WNOHANG, si_pid stays 0 while
    // the child still runs.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
    ::usleep(1000);
    cmdline = parts(proc + "/cmdline");
  }
  append({{"event", "process"}, {"pid", pid}, {"cmdline", cmdline}, {"environ", parts(proc + "/environ")}});
}

void start(const std::vector<std::string>& arguments, const std::string& listPath) {
  const std::string path = env("ENGINE_SIM_RUN_LOG");
  if (path.empty() || listPath.empty()) return;
  std::optional<platform::childrecords::Identity> me = platform::childrecords::identityOf(::getpid());
  if (!me) return;
  self() = runId(::getpid(), me->startTime);
  nlohmann::json list = nlohmann::json::array();
  for (std::string& l : split(readSmallFile(listPath, 64u << 20).value_or(""), "\n"))
    if (!l.empty()) list.push_back(std::move(l));
  append({{"event", "start"}, {"run", self()}, {"args", arguments}, {"list", list}});
  // Logged first, looked around after: of two runs that begin together, the later one to look
  // sees the other.
  nlohmann::json others = nlohmann::json::array();
  for (const std::string& l : split(readSmallFile(path, 256u << 20).value_or(""), "\n")) {
    // Parsing without exceptions turns an empty or incomplete line into a non-object, which the
    // next test skips.
    nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_object() || j.value("event", "") != "start" || j.value("run", "") == self()) continue;
    const std::string id = j.value("run", "");
    const std::size_t dash = id.find('-');
    if (dash == std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::atoll(id.substr(0, dash).c_str()));
    std::optional<platform::childrecords::Identity> now = platform::childrecords::identityOf(pid);
    // The pid must still exist with the logged start time, or the run has ended.
    if (now && runId(pid, now->startTime) == id) others.push_back(id);
  }
  append({{"event", "alive"}, {"run", self()}, {"others", others}});
}

void stored(const std::string& path, const std::string& md5, bool held) {
  if (self().empty()) return;
  append({{"event", "stored"}, {"run", self()}, {"path", path}, {"md5", md5}, {"held", held}});
}

}  // namespace enginesim::runlog
