#include "tools/engine-sim/SimRun.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include "tools/engine-sim/SimSupport.h"

namespace enginesim {

namespace {

const char* kDefaultNetworkError = "nbqarn: connect to server: Network is unreachable (101)";

bool isShortFlag(const std::string& a) { return a.size() >= 2 && a[0] == '-' && a[1] != '-'; }

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void hangForEver() {
  for (;;) ::pause();
}

}  // namespace

std::optional<Arguments> parseArguments(const std::vector<std::string>& argv, std::string* error) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (startsWith(argv[i], "--utf8-cmd=")) {
      std::string file = argv[i].substr(11);
      std::optional<std::string> text = readSmallFile(file, 16 << 20);
      if (!text) {
        if (error) *error = "cannot read the argument file " + file;
        return std::nullopt;
      }
      for (std::string& a : split(*text, "\n")) {
        if (!a.empty() && a.back() == '\r') a.pop_back();
        list.push_back(std::move(a));
      }
      if (!list.empty() && list.back().empty()) list.pop_back();
      continue;
    }
    list.push_back(argv[i]);
  }
  Arguments args;
  args.all = list;
  for (const std::string& a : list) {
    if (a.empty()) continue;  // an empty element carries nothing
    if (startsWith(a, "--")) {
      std::size_t eq = a.find('=');
      if (eq == std::string::npos)
        args.flags.insert(a);
      else
        args.options[a.substr(0, eq)] = a.substr(eq + 1);
    } else if (isShortFlag(a)) {
      args.flags.insert(a);
    } else {
      args.positionals.push_back(a);
    }
  }
  return args;
}

std::optional<RemoteAddress> findRemote(const Arguments& args) {
  for (std::size_t i = 0; i < args.positionals.size(); ++i) {
    const std::string& p = args.positionals[i];
    std::size_t colons = p.find("::");
    if (colons == std::string::npos) continue;
    RemoteAddress r;
    std::string who = p.substr(0, colons);
    std::size_t at = who.rfind('@');
    r.user = lower(at == std::string::npos ? std::string() : who.substr(0, at));
    r.host = at == std::string::npos ? who : who.substr(at + 1);
    std::string rest = p.substr(colons + 2);
    if (startsWith(rest, "halvern")) {
      r.module = "halvern";
      r.path = rest.substr(7);
    } else if (startsWith(rest, "home")) {
      r.module = "home";
      r.path = rest.substr(4);
    } else {
      std::size_t slash = rest.find('/');
      r.module = rest.substr(0, slash);
      r.path = slash == std::string::npos ? "" : rest.substr(slash);
    }
    r.position = static_cast<int>(i);
    return r;
  }
  return std::nullopt;
}

Run::Run(Arguments args) : args_(std::move(args)) {
  paceStart_ = nowSeconds();
  invalidUtf8_ = env("ENGINE_SIM_INVALID_UTF8") == "1";
  cut_ = env("ENGINE_SIM_CUT_LAST_LINE");
  slowMs_ = envNumber("ENGINE_SIM_SLOW_MS", 0);
  splitLines_ = env("ENGINE_SIM_SPLIT_LINES") == "1";
  xml_ = args_.has("--xml-output") || args_.has("--dedup-check");
  fullRate_ = static_cast<double>(envNumber("ENGINE_SIM_FULL_RATE", 0));
  faultAfter_ = envNumber("ENGINE_SIM_FAULT_AFTER", 0);
}

Run::~Run() {
  flushOut();
  if (outFd_ > 2) ::close(outFd_);
  if (errFd_ > 2) ::close(errFd_);
}

void Run::openOut() {
  if (outOpened_) return;
  outOpened_ = true;
  std::string path = args_.value("--o");
  if (path.empty()) {
    outFd_ = 1;
    return;
  }
  outFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (outFd_ < 0) {
    error("IOERROR [" + path + "], : cannot open the output file");
    outFd_ = 1;
  }
}

void Run::batchOutput() { batch_ = slowMs_ <= 0 && !splitLines_ && cut_ != "1" && cut_ != "end"; }

void Run::flushOut() {
  if (gathered_.empty()) return;
  openOut();
  writeAll(outFd_, gathered_);
  gathered_.clear();
}

void Run::flushIfDue() {
  if (!gathered_.empty() && (gathered_.size() >= 64 * 1024 || nowSeconds() - gatheredSince_ >= 0.05)) flushOut();
}

void Run::writeOut(const std::string& bytes) {
  openOut();
  sleepMs(slowMs_);
  if (splitLines_ && bytes.size() > 1) {
    std::size_t half = bytes.size() / 2;
    writeAll(outFd_, bytes.substr(0, half));
    sleepMs(envNumber("ENGINE_SIM_SPLIT_MS", 1500));
    writeAll(outFd_, bytes.substr(half));
    return;
  }
  writeAll(outFd_, bytes);
}

void Run::line(const std::string& text) {
  std::string bytes = text;
  if (firstLine_ && invalidUtf8_) bytes += "\x8e";  // not UTF-8 on its own
  queue(bytes);
}

void Run::queue(const std::string& bytes) {
  firstLine_ = false;
  if (batch_) {
    if (gathered_.empty()) gatheredSince_ = nowSeconds();
    gathered_ += bytes;
    gathered_ += '\n';
    flushIfDue();
    return;
  }
  if (cut_ == "1" || cut_ == "end") {
    // Held back until the next line, so the last one can be cut at the end.
    if (!pending_.empty()) writeOut(pending_ + "\n");
    pending_ = bytes;
    return;
  }
  writeOut(bytes + "\n");
}

void Run::record(const std::string& element, const Fields& fields, const std::vector<std::string>& columns) {
  bool invalid = firstLine_ && invalidUtf8_;
  std::string text;
  if (xml_) {
    std::size_t size = element.size() + 4;
    for (const auto& [k, v] : fields) size += k.size() + v.size() + 4;
    text.reserve(size + 16);
    text += '<';
    text += element;
    for (const auto& [k, v] : fields) {
      text += ' ';
      text += k;
      text += "=\"";
      appendXmlEscaped(text, v);
      if (invalid && k == "fname") text += "\x8e";
      text += '"';
    }
    text += " />";
  } else {
    // Column lines: numbers (all but the last column) right-aligned in 15 characters, as the
    // missing-column filler is, so short records still pass the readers' minimum line length.
    for (std::size_t i = 0; i < columns.size(); ++i) {
      std::string v;
      for (const auto& [k, val] : fields)
        if (k == columns[i]) v = val;
      bool number = !v.empty() && v.find_first_not_of("0123456789") == std::string::npos;
      if (i + 1 < columns.size()) {
        if (number && v.size() < 15) v.insert(0, 15 - v.size(), ' ');
      } else if (invalid) {
        v += "\x8e";
      }
      text += "[" + v + "]";
    }
  }
  queue(text);
}

void Run::error(const std::string& text) {
  flushOut();
  if (errFd_ < 0) {
    std::string path = args_.value("--e", args_.value("--errlog-from"));
    if (path.empty()) {
      errFd_ = 2;
    } else {
      errFd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (errFd_ < 0) errFd_ = 2;
    }
  }
  writeAll(errFd_, endsWith(text, "\n") ? text : text + "\n");
}

void Run::finish() {
  flushOut();
  if (!pending_.empty()) {
    // The last line stops in its middle ("end": whole), without its line end.
    writeOut(cut_ == "end" ? pending_ : pending_.substr(0, pending_.size() / 2));
    pending_.clear();
  }
  openOut();
}

void Run::hangIfAsked() {
  flushOut();
  if (env("ENGINE_SIM_HANG") == "end") hangForEver();
  // A test holds one engine's run open to keep its job going while it looks at the job's state.
  const std::string hold = env("ENGINE_SIM_HOLD_WHILE");
  if (hold.empty() || args_.value("--files-from").find(env("ENGINE_SIM_HOLD_LIST")) == std::string::npos) return;
  struct stat st{};
  if (::lstat(hold.c_str(), &st) != 0) return;
  noteSteering("held");
  while (::lstat(hold.c_str(), &st) == 0) {
    readSteering(true);
    if (cancelled_) return;
    ::usleep(10000);
  }
}

void Run::readSteering(bool force) {
  double now = nowSeconds();
  if (!force && steeringReadAt_ >= 0 && now - steeringReadAt_ < 0.1) return;
  steeringReadAt_ = now;
  std::string cancel = args_.value("--chk-cancel");
  if (!cancel.empty()) {
    std::optional<std::string> text = readSmallFile(cancel, 64);
    cancelled_ = text && trim(*text) == "3";
  }
  std::string bw = args_.value("--bw-file");
  if (!bw.empty()) {
    std::optional<std::string> text = readSmallFile(bw, 64);
    if (text) {
      std::string t = trim(*text);
      char* end = nullptr;
      long v = std::strtol(t.c_str(), &end, 10);
      if (!t.empty() && end && (*end == '\0' || *end == '.')) percent_ = static_cast<int>(v);
    }
  }
}

void Run::noteSteering(const std::string& what) {
  std::string path = env("ENGINE_SIM_STEERING_LOG");
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string line = what + "\n";
  (void)::write(fd, line.data(), line.size());
  ::close(fd);
}

bool Run::cancelled() {
  readSteering(false);
  return cancelled_;
}

bool Run::pace(std::uint64_t bytes) {
  readSteering(false);
  if (percent_ == -1 && !cancelled_) {
    // Tests wait for this before they look for bytes that should no longer move.
    flushOut();
    noteSteering("paused");
  }
  while (percent_ == -1 && !cancelled_) {
    flushOut();
    sleepMs(50);
    readSteering(true);
    paceStart_ = nowSeconds();
    pacedBytes_ = 0;
  }
  if (cancelled_) return false;
  if (percent_ != pacePercent_) {
    pacePercent_ = percent_;
    paceStart_ = nowSeconds();
    pacedBytes_ = 0;
  }
  double fullRate = fullRate_;
  if (percent_ >= 100 && fullRate <= 0) return true;
  if (fullRate <= 0) fullRate = 16.0 * 1024 * 1024;
  int percent = percent_ < 1 ? 1 : (percent_ > 100 ? 100 : percent_);
  double rate = fullRate * percent / 100.0;
  pacedBytes_ += bytes;
  double due = static_cast<double>(pacedBytes_) / rate;
  while (true) {
    double ahead = due - (nowSeconds() - paceStart_);
    if (ahead <= 0) return true;
    flushOut();
    sleepMs(static_cast<long long>(std::min(ahead, 0.1) * 1000) + 1);
    readSteering(false);
    if (cancelled_) return false;
    if (percent_ != pacePercent_) return pace(0);
  }
}

bool Run::networkFault(int* status) {
  std::string text = env("ENGINE_SIM_NETWORK_ERROR");
  if (text.empty()) return false;
  if (text == "1") text = kDefaultNetworkError;
  for (const std::string& l : split(text, "\\n")) faultError(l);
  *status = static_cast<int>(envNumber("ENGINE_SIM_NETWORK_EXIT_STATUS", 1));
  return true;
}

void Run::faultError(const std::string& text) {
  flushOut();
  // An engine that dies without a word: the fault still ends the run, its text goes nowhere.
  if (env("ENGINE_SIM_SILENT_FAULT") == "1") return;
  if (env("ENGINE_SIM_FAULT_STREAM") == "stderr") {
    writeAll(2, text + "\n");
    return;
  }
  error(text);
}

bool Run::faultAtStart(int* status) {
  sleepMs(envNumber("ENGINE_SIM_LATE_OUTPUT_MS", 0));
  openOut();
  const std::string only = env("ENGINE_SIM_FAULT_ONLY");
  if (!only.empty() && !args_.has(only)) return false;
  std::string text = env("ENGINE_SIM_ERROR_TEXT");
  if (!text.empty())
    for (const std::string& l : split(text, "\\n")) faultError(l);

  long long failFirst = envNumber("ENGINE_SIM_FAIL_FIRST", 0);
  const std::string& store = storeRoot_;
  if (failFirst > 0 && !store.empty()) {
    // The count lives in the store so that it spans engine processes.
    std::string key = env("ENGINE_SIM_FAIL_KEY", "default");
    if (!isSafePathComponent(key)) key = "default";
    std::string folder = ensureFolder(store + "/.faults");
    int dir = folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      int fd = ::openat(dir, key.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      long long count = 0;
      if (fd >= 0) {
        ::flock(fd, LOCK_EX);
        char buf[32] = {0};
        ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        if (n > 0) count = std::atoll(buf);
        ++count;
        std::string t = std::to_string(count);
        if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, t.data(), t.size(), 0);
        ::flock(fd, LOCK_UN);
        ::close(fd);
      }
      ::close(dir);
      if (count <= failFirst && envNumber("ENGINE_SIM_FAIL_FIRST_AFTER", 0) > 0) {
        failAfter_ = envNumber("ENGINE_SIM_FAIL_FIRST_AFTER", 0);
      } else if (count <= failFirst) {
        std::string net = env("ENGINE_SIM_NETWORK_ERROR");
        if (net.empty() || net == "1") net = kDefaultNetworkError;
        for (const std::string& l : split(net, "\\n")) faultError(l);
        *status = static_cast<int>(envNumber("ENGINE_SIM_NETWORK_EXIT_STATUS", 1));
        return true;
      }
    }
  }
  if (faultAfter_ == 0) {
    if (env("ENGINE_SIM_HANG") == "1") hangForEver();
    if (networkFault(status)) return true;
  }
  return false;
}

bool Run::faultAfterItem(int* status) {
  ++itemsDone_;
  if (failAfter_ > 0 && itemsDone_ == failAfter_) {
    flushOut();
    std::string net = env("ENGINE_SIM_NETWORK_ERROR");
    if (net.empty() || net == "1") net = kDefaultNetworkError;
    for (const std::string& l : split(net, "\\n")) faultError(l);
    *status = static_cast<int>(envNumber("ENGINE_SIM_NETWORK_EXIT_STATUS", 1));
    return true;
  }
  if (faultAfter_ <= 0 || itemsDone_ != faultAfter_) return false;
  flushOut();
  if (env("ENGINE_SIM_HANG") == "1") hangForEver();
  return networkFault(status);
}

}  // namespace enginesim
