/*
 * Keeps one small file per running child and, at a later start, kills the recorded children that
 * are still the same processes. add() writes what identityOf() reads from /proc, remove() deletes
 * it, and endLeftovers() reads each record back and compares it with a fresh identityOf() before
 * it sends a signal. The record folder is the only shared state, and a mutex guards it.
 */
#include "platform/ChildRecords.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/FileIO.h"
#include "platform/SafeFile.h"

namespace platform::childrecords {

namespace {

std::mutex folderMutex;
std::string recordFolder;

// Picks out record names and passes over entries such as "." and "..". Ten digits are enough for
// the largest pid_t, 2147483647; a larger ten-digit number is turned down later by the INT_MAX
// check.
bool allDigits(const std::string& s) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string recordPath(const std::string& folder, pid_t pid) { return folder + "/" + std::to_string(pid); }

std::optional<std::string> readSmall(const std::string& path) {
  fileio::UniqueFd fd = safefile::openForReading(path);
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    // A file that grows past 64 KiB is refused whole rather than cut short.
    if (out.size() > 65536) return std::nullopt;
  }
  return out;
}

}  // namespace

void setFolder(const std::string& folder) {
  if (!folder.empty()) fileio::createDirectories(folder, 0700);
  std::lock_guard lock(folderMutex);
  recordFolder = folder;
}

std::string folder() {
  std::lock_guard lock(folderMutex);
  // Returns a copy, so callers do their file work without holding the lock.
  return recordFolder;
}

std::optional<Identity> identityOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  std::optional<std::string> stat = readSmall(base + "/stat");
  if (!stat) return std::nullopt;
  // The command name may hold blanks and ")": the fields that follow start after the last ")".
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 1 ..." the rest is " S 1 ...", so the first field read is the state, and
  // counting starts at 3.
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  Identity id;
  // Field 3 is the state; field 22 the start time.
  for (int index = 3; fields >> field; ++index) {
    if (index == 3 && (field == "Z" || field == "X")) return std::nullopt;
    if (index == 22) {
      auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), id.startTime);
      if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
      break;
    }
  }
  // Still 0 when the line ended before field 22; without a start time the process cannot be told
  // from a later one with its id.
  if (id.startTime == 0) return std::nullopt;
  std::string exe(PATH_MAX, '\0');
  const ssize_t n = ::readlink((base + "/exe").c_str(), exe.data(), exe.size());
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating zero; the length it returns is the only end mark.
  exe.resize(static_cast<size_t>(n));
  id.executable = std::move(exe);
  return id;
}

void add(pid_t pid) {
  const std::string where = folder();
  if (where.empty()) return;
  std::optional<Identity> id = identityOf(pid);
  if (!id) return;
  // One line such as "4321 98765 /bin/sleep". The path comes last because it may hold blanks.
  const std::string text = std::to_string(pid) + " " + std::to_string(id->startTime) + " " + id->executable + "\n";
  fileio::UniqueFd fd = safefile::openForWriting(recordPath(where, pid), 0600);
  if (!fd.valid()) return;
  // A failed or short write is let pass: endLeftovers() then finds a record that does not parse or
  // does not match, and leaves the process alone.
  ssize_t unused = ::write(fd.get(), text.data(), text.size());
  (void)unused;
}

void remove(pid_t pid) {
  const std::string where = folder();
  if (!where.empty()) ::unlink(recordPath(where, pid).c_str());
}

LeftoverResult endLeftovers(const std::string& folder, std::chrono::milliseconds waitEach) {
  LeftoverResult result;
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir))
      if (allDigits(e->d_name)) names.emplace_back(e->d_name);
    ::closedir(dir);
  }
  // The names were gathered first, so the folder is not changed while it is being listed.
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    std::optional<std::string> text = readSmall(path);
    ::unlink(path.c_str());
    // The record is already deleted at this point, whatever comes of it; one that could not be
    // read enters no count.
    if (!text) continue;
    std::istringstream in(*text);
    long long pid = 0;
    Identity recorded;
    in >> pid >> recorded.startTime;
    // Drops the single blank after the start time, so that getline takes the path exactly, inner
    // blanks included.
    in.get();
    std::getline(in, recorded.executable);
    // The id inside must spell the file's name: a file "0042" holding 42 is left alone.
    if (!in || pid <= 0 || pid > INT_MAX || std::to_string(pid) != name) {
      ++result.leftAlone;
      continue;
    }
    // A descriptor of the process first, then the check: once both agree, the signal can only
    // reach the process that was checked.
    fileio::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    std::optional<Identity> now = identityOf(static_cast<pid_t>(pid));
    if (!pidfd.valid() || !now || !(*now == recorded)) {
      ++result.leftAlone;
      continue;
    }
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) {
      ++result.leftAlone;
      continue;
    }
    // A pidfd becomes readable when its process ends, so this also waits for a process that is not
    // our child, which waitpid could not.
    pollfd p{pidfd.get(), POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(waitEach.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc > 0) ++result.ended;
    else ++result.stillRunning;
  }
  return result;
}

}  // namespace platform::childrecords
