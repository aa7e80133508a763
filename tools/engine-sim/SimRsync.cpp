// The rsync-protocol personality: a run whose remote address names the "halvern" module is
// handed to rsync (a real rsync daemon module plays the server). engine-sim keeps only the
// options rsync does not know ("--o=", "--e=", "--chk-cancel=", "--xml-output", ...), writes
// rsync's file lines in the engine's grammar and stops rsync when the cancel file says "3".

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "tools/engine-sim/SimOperations.h"
#include "tools/engine-sim/SimRunLog.h"
#include "tools/engine-sim/SimSupport.h"

extern char** environ;

namespace enginesim {

namespace {

const char* kMarker = "@@engine-sim@@|";

// Options rsync itself understands; the rest are the engine's own.
bool rsyncKnows(const std::string& a) {
  static const char* exact[] = {"-n", "-r", "-v", "-vv", "-vvv", "-t", "-z", "-a", "-i", "--progress", "--inplace",
                                "--compress", "--relative", "--no-relative", "--dry-run", "--recursive", "--times",
                                "--list-only"};
  static const char* prefixes[] = {"--block-size=", "--bwlimit=", "--timeout=", "--port=", "--files-from=",
                                   "--password-file=", "--contimeout="};
  for (const char* e : exact)
    if (a == e) return true;
  for (const char* p : prefixes)
    if (startsWith(a, p)) return true;
  return false;
}

const std::vector<std::string> kListColumns = {"perm", "size", "mod_time", "fname"};
const std::vector<std::string> kTransferColumns = {"offset", "size",        "tottrf_sz", "tot_sz",  "cum_size",
                                                   "per",    "rate_trf",    "remain_time", "trf_type", "fname"};

// rsync shows a byte it cannot print as "\#ooo" (and a "\" before "#" the same way); the
// engine's records carry the name's own bytes.
std::string rsyncName(const std::string& shown) {
  std::string out;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] == '\\' && i + 4 < shown.size() && shown[i + 1] == '#' && shown[i + 2] >= '0' && shown[i + 2] <= '3' &&
        shown[i + 3] >= '0' && shown[i + 3] <= '7' && shown[i + 4] >= '0' && shown[i + 4] <= '7') {
      out += static_cast<char>((shown[i + 2] - '0') * 64 + (shown[i + 3] - '0') * 8 + (shown[i + 4] - '0'));
      i += 4;
    } else {
      out += shown[i];
    }
  }
  return out;
}

// What a size pass found: files new to the server, files that differ there, and their bytes.
struct SizePass {
  std::vector<std::string> fresh, changed;
  std::uint64_t bytes = 0;
};

struct Translator {
  Run& run;
  bool listing;
  SizePass* sizePass = nullptr;
  std::uint64_t total = 0;
  double started = nowSeconds();
  std::set<std::string> reported{};

  // A file rsync left as it was on the server: rsync's client names none of these in a push.
  void inSync(const std::string& name, std::uint64_t size) {
    run.record("file",
               {{"offset", "0"},
                {"size", std::to_string(size)},
                {"tottrf_sz", std::to_string(total)},
                {"tot_sz", std::to_string(size)},
                {"cum_size", "0"},
                {"per", "100"},
                {"rate_trf", rateText(total, nowSeconds() - started)},
                {"remain_time", "00:00:00"},
                {"trf_type", "FILE IN SYNC"},
                {"fname", name}},
               kTransferColumns);
  }

  // "drwxr-xr-x          4,096 2024/01/01 12:00:00 name"
  bool listLine(const std::string& l) {
    std::size_t pos = 0;
    std::vector<std::string> tokens;
    for (int i = 0; i < 4; ++i) {
      while (pos < l.size() && l[pos] == ' ') ++pos;
      std::size_t end = l.find(' ', pos);
      if (end == std::string::npos) return false;
      tokens.push_back(l.substr(pos, end - pos));
      pos = end;
    }
    // One space before the name: a name may begin with spaces of its own.
    if (pos < l.size() && l[pos] == ' ') ++pos;
    if (tokens[0].size() != 10 || pos >= l.size()) return false;
    std::string size;
    for (char c : tokens[1])
      if (c != ',' && c != '.') size += c;
    run.record("file",
               {{"perm", tokens[0]},
                {"size", size},
                {"mod_time", tokens[2] + " " + tokens[3]},
                {"fname", rsyncName(l.substr(pos))},
                {"restype", tokens[0][0] == 'd' ? "D" : "F"}},
               kListColumns);
    return true;
  }

  void stdoutLine(const std::string& l) {
    if (startsWith(l, kMarker)) {
      // itemize|length|bytes|name
      auto parts = split(l.substr(std::strlen(kMarker)), "|");
      if (parts.size() < 4) return;
      const std::string& item = parts[0];
      if (item.size() < 2 || item[1] != 'f') return;  // folders and links carry no file line
      std::string name = rsyncName(join(std::vector<std::string>(parts.begin() + 3, parts.end()), "|"));
      std::uint64_t size = std::strtoull(parts[1].c_str(), nullptr, 10);
      if (sizePass) {
        if (item[0] == '.') return;  // the server holds it already
        (item.find("+++") != std::string::npos ? sizePass->fresh : sizePass->changed).push_back(name);
        sizePass->bytes += size;
        return;
      }
      std::uint64_t bytes = std::strtoull(parts[2].c_str(), nullptr, 10);
      total += bytes;
      // A file rsync leaves as it is ("." first) is the engine's file in sync.
      reported.insert(name);
      std::string type = item[0] == '.' ? "FILE IN SYNC" : item.find("+++") != std::string::npos ? "FULL" : "INCREMENTAL";
      run.record("file",
                 {{"offset", std::to_string(type == "FULL" ? size : 0)},
                  {"size", std::to_string(size)},
                  {"tottrf_sz", std::to_string(total)},
                  {"tot_sz", std::to_string(size)},
                  {"cum_size", "0"},
                  {"per", "100"},
                  {"rate_trf", rateText(total, nowSeconds() - started)},
                  {"remain_time", "00:00:00"},
                  {"trf_type", type},
                  {"fname", name}},
                 kTransferColumns);
      return;
    }
    if (sizePass) return;
    // rsync names the side that ends ("[Receiver] _exit_cleanup(code=0, ..."); the engine's line
    // begins with the call, which is what a login dry run's reader looks for.
    if (l.size() > 2 && l[0] == '[') {
      const std::size_t close = l.find("] _exit_cleanup(");
      if (close != std::string::npos && l.find(' ') > close) {
        run.line(l.substr(close + 2));
        return;
      }
    }
    if (listing && listLine(l)) return;
    if (!l.empty()) run.line(l);
  }
};

// The three files of a size pass ("-j" engine one, "-J" engine two): where the daemon reads
// them, the key table's request list, size and increment list of that engine for the account.
bool writeSizePass(Run& run, const SizePass& found, bool engineTwo, const std::string& user) {
  const std::string letter = engineTwo ? "B" : "A";
  // "--size-files=<folder>": the three files go into the caller's own folder, under fixed names.
  const std::string folder = run.args().value("--size-files");
  if (!folder.empty()) {
    const std::pair<std::string, std::string> named[] = {
        {"ApplicationFilePathInteractiveBackupList" + letter + ".txt", join(found.fresh, "\r")},
        {"ApplicationFilePathInteractiveBackupSize" + letter + ".txt", std::to_string(found.bytes)},
        {"ApplicationFilePathInteractiveBackupIncList" + letter + ".txt", join(found.changed, "\r")}};
    for (const auto& [name, text] : named) {
      if (!platform::fileio::atomicWrite(folder + "/" + name, text, 0600)) {
        run.error("nbqarn error: the size pass cannot write " + folder + "/" + name);
        return false;
      }
    }
    return true;
  }
  const std::string table = platform::hostpaths::bundleResourcesDir() + "/Localizable.plist";
  std::optional<platform::Value> keys = platform::plist::readFile(table);
  if (!keys || !keys->isDictionary()) {
    run.error("nbqarn error: the size pass cannot read the key table " + table);
    return false;
  }
  // A scheduled job's pass reads the schedule's engine list: its files are the schedule's own.
  const std::string source = platform::text::standardizePath(run.args().value("--files-from"));
  const std::string sourceKey = engineTwo ? "SchedulerSourceBFilePath" : "SchedulerSourceAFilePath";
  const bool scheduled = platform::text::isSafePathComponent(user) && !source.empty() &&
                         platform::text::standardizePath(platform::text::format((*keys)[sourceKey].asString(), {user})) == source;
  const std::string kind = scheduled ? "ScheduleBackupRequest" : "InteractiveBackupRequest";
  const std::pair<std::string, std::string> files[] = {
      {kind + "List" + letter, join(found.fresh, "\r")},
      {kind + "Size" + letter, std::to_string(found.bytes)},
      {kind + "IncrementList" + letter, join(found.changed, "\r")}};
  for (const auto& [key, text] : files) {
    const std::string pattern = (*keys)[key].asString();
    const std::string path = platform::text::format(pattern, {user});
    if (pattern.empty() || !platform::text::isSafePathComponent(user) || !platform::fileio::atomicWrite(path, text, 0600)) {
      run.error("nbqarn error: the size pass cannot write " + (path.empty() ? key : path));
      return false;
    }
  }
  return true;
}

}  // namespace

bool isRsyncRun(const Arguments& args) {
  std::optional<RemoteAddress> r = findRemote(args);
  return r && r->module == "halvern";
}

int runRsync(Run& run) {
  const Arguments& a = run.args();
  // The size pass asks what a transfer would send, and never sends it.
  const bool sizing = a.has("-j") || a.has("-J");
  std::vector<std::string> argv = {env("ENGINE_SIM_RSYNC", "/usr/bin/rsync")};
  if (sizing) argv.push_back("--dry-run");
  int positionals = 0;
  // Items passed over without a word: rsync is given the list without them.
  const std::string silent = env("ENGINE_SIM_SILENT_ITEM");
  std::string thinnedList;
  for (const std::string& arg : a.all) {
    if (arg.empty()) continue;
    if (arg[0] == '-') {
      // The legacy service's fixed port reaches the test's rsync daemon where that listens.
      if (startsWith(arg, "--port=") && !env("ENGINE_SIM_RSYNC_PORT").empty())
        argv.push_back("--port=" + env("ENGINE_SIM_RSYNC_PORT"));
      else if (startsWith(arg, "--files-from=") && !silent.empty() && !sizing && thinnedList.empty()) {
        const std::string list = arg.substr(std::strlen("--files-from="));
        std::string kept;
        for (const std::string& l : platform::text::split(platform::fileio::readFile(list).value_or(""), "\n"))
          if (!l.empty() && l.find(silent) == std::string::npos) kept += l + "\n";
        std::string name = list + ".thinXXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0 || ::write(fd, kept.data(), kept.size()) != static_cast<ssize_t>(kept.size())) {
          if (fd >= 0) ::close(fd);
          run.error("nbqarn error: cannot write the thinned list beside " + list);
          return 1;
        }
        ::close(fd);
        thinnedList = name;
        argv.push_back("--files-from=" + thinnedList);
      } else if (rsyncKnows(arg))
        argv.push_back(arg);
      continue;
    }
    argv.push_back(arg);
    ++positionals;
  }
  const bool listing = positionals == 1;
  if (!listing) argv.insert(argv.begin() + 1, std::string("--out-format=") + kMarker + "%i|%l|%b|%n");
  // The engine names the files it found in sync too.
  if (!listing && !sizing) argv.insert(argv.begin() + 1, "--info=name2");

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    run.error("nbqarn error: cannot make a pipe: " + std::string(std::strerror(errno)));
    return 1;
  }
  std::vector<char*> cargv;
  for (auto& s : argv) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  // rsync ends with the engine, as the engine's own transfer would: a killed engine moves no
  // more bytes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    run.error("nbqarn error: cannot make a pipe: " + std::string(std::strerror(errno)));
    return 1;
  }
  const pid_t parent = ::getpid();
  // The engine and its rsync are one process group, so a hold of the engine holds the transfer.
  (void)::setpgid(0, 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(127);
    ::execve(cargv[0], cargv.data(), environ);
    const int e = errno;
    (void)::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int rc = pid < 0 ? errno : 0;
  if (pid > 0) {
    int childErrno = 0;
    ssize_t got;
    while ((got = ::read(report[0], &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof childErrno)) {
      rc = childErrno;
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ::close(report[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    run.error("nbqarn error: cannot start " + argv[0] + ": " + std::strerror(rc));
    return 1;
  }
  runlog::process(pid);

  SizePass found;
  Translator tr{run, listing, sizing ? &found : nullptr};
  std::string outBuf, errBuf;
  bool outOpen = true, errOpen = true, cancelled = false;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    ::poll(fds, 2, 200);
    if (!cancelled && run.cancelled()) {
      cancelled = true;
      ::kill(pid, SIGTERM);
    }
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
        continue;
      }
      std::string& pending = i == 0 ? outBuf : errBuf;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = pending.find_first_of("\r\n")) != std::string::npos) {
        std::string l = pending.substr(0, at);
        pending.erase(0, at + 1);
        if (i == 0)
          tr.stdoutLine(l);
        else if (!l.empty())
          run.error(l);
      }
    }
  }
  if (!outBuf.empty()) tr.stdoutLine(outBuf);
  if (!errBuf.empty()) run.error(errBuf);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A push that got through sent or found in sync every listed file of its source.
  const std::optional<RemoteAddress> remote = findRemote(a);
  if (!listing && !sizing && !cancelled && WIFEXITED(status) && WEXITSTATUS(status) == 0 && remote &&
      remote->position == 1 && a.positionals.size() == 2 && a.has("--files-from")) {
    const std::string root = a.positionals[0];
    const std::string list = thinnedList.empty() ? a.value("--files-from") : thinnedList;
    for (const std::string& name : platform::text::split(platform::fileio::readFile(list).value_or(""), "\n")) {
      const std::string rel = name.empty() || name[0] != '/' ? name : name.substr(1);
      if (rel.empty() || tr.reported.count(rel)) continue;
      struct stat st {};
      if (::lstat((root + (root.empty() || root.back() != '/' ? "/" : "") + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        tr.inSync(rel, static_cast<std::uint64_t>(st.st_size));
    }
  }
  if (!thinnedList.empty()) ::unlink(thinnedList.c_str());
  if (sizing && !cancelled && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    const std::optional<RemoteAddress> r = findRemote(a);
    const std::string& remote = a.positionals[static_cast<std::size_t>(r->position)];
    const std::string who = remote.substr(0, remote.find("::"));
    const std::size_t at = who.rfind('@');
    if (!writeSizePass(run, found, a.has("-J"), at == std::string::npos ? std::string() : who.substr(0, at))) {
      run.finish();
      return 1;
    }
  }
  run.finish();
  if (cancelled) return 0;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 1;
}

}  // namespace enginesim
