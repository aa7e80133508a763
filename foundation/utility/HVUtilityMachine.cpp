// HVUtility: console user, processes, operating system and machine identity.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmp.h>

#include <unicode/datefmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/User.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "platform/Utf16.h"

namespace {

namespace text = platform::text;
namespace fileio = platform::fileio;

std::mutex gSourcesMutex;

// $PLOMAR_LOGIN_RECORDS names a folder holding "utmp" and "wtmp": the only login records then
// (a test's daemon gets its console user there).
HVUtility::MachineSources initialSources() {
  HVUtility::MachineSources s;
  if (const char* folder = std::getenv("PLOMAR_LOGIN_RECORDS"); folder && *folder) {
    s.utmpPath = std::string(folder) + "/utmp";
    s.wtmpPath = std::string(folder) + "/wtmp";
    s.askLogind = false;
  }
  return s;
}
HVUtility::MachineSources gSources = initialSources();

std::optional<std::string> readSmallFile(const std::string& path) {
  return fileio::readFile(path, 1 << 20);
}

// KEY=VALUE lines of os-release, machine-info and locale files; quotes and "\" escapes removed.
std::map<std::string, std::string> readAssignments(const std::string& path) {
  std::map<std::string, std::string> values;
  std::optional<std::string> content = readSmallFile(path);
  if (!content) return values;
  for (const std::string& raw : text::split(*content, "\n")) {
    const std::string line = text::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = text::trim(line.substr(0, eq));
    std::string value = text::trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      const char quote = value.front();
      const std::string inner = value.substr(1, value.size() - 2);
      value.clear();
      for (std::size_t i = 0; i < inner.size(); ++i) {
        if (quote == '"' && inner[i] == '\\' && i + 1 < inner.size()) ++i;
        value.push_back(inner[i]);
      }
    }
    values[key] = value;
  }
  return values;
}

std::optional<std::string> passwdName(uid_t uid) {
  std::vector<char> buf(16384);
  for (int tries = 0; tries < 6; ++tries) {
    passwd pw{};
    passwd* result = nullptr;
    const int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !result->pw_name) return std::nullopt;
    return std::string(result->pw_name);
  }
  return std::nullopt;
}

// ---- console user ----------------------------------------------------------------------------

enum class LogindAnswer { Unavailable, Nobody, User };

// The active session of seat0. Fails soft where logind does not run (no seat file).
LogindAnswer askLogind(std::string& user) {
  char* session = nullptr;
  uid_t uid = 0;
  const int r = sd_seat_get_active("seat0", &session, &uid);
  std::unique_ptr<char, decltype(&free)> sessionHolder(session, &free);
  if (r == -ENODATA) return LogindAnswer::Nobody;  // the seat exists, nobody is active on it
  if (r < 0 || !session) return LogindAnswer::Unavailable;
  char* cls = nullptr;
  if (sd_session_get_class(session, &cls) >= 0) {
    std::unique_ptr<char, decltype(&free)> classHolder(cls, &free);
    if (cls && std::strcmp(cls, "user") != 0) return LogindAnswer::Nobody;  // the greeter
  }
  std::optional<std::string> name = passwdName(uid);
  if (!name) return LogindAnswer::Unavailable;
  user = *name;
  return LogindAnswer::User;
}

std::string fixedField(const char* field, std::size_t size) {
  return std::string(field, strnlen(field, size));
}

// A login at the machine itself: a virtual terminal, an X display or the console device; never a
// pseudo-terminal of a remote login.
bool isConsoleLine(const std::string& line) {
  if (line == "console") return true;
  if (text::startsWith(line, ":")) return true;
  return text::startsWith(line, "tty") && line.size() > 3 && line[3] >= '0' && line[3] <= '9';
}

struct LoginRecord {
  std::string user;
  std::string line;
  pid_t pid = 0;
  std::int64_t seconds = 0;
};

std::optional<LoginRecord> consoleLogin(const struct utmp& u) {
  if (u.ut_type != USER_PROCESS) return std::nullopt;
  LoginRecord r;
  r.user = fixedField(u.ut_user, sizeof u.ut_user);
  r.line = fixedField(u.ut_line, sizeof u.ut_line);
  r.pid = u.ut_pid;
  r.seconds = u.ut_tv.tv_sec;
  if (r.user.empty() || !isConsoleLine(r.line)) return std::nullopt;
  return r;
}

std::string utmpConsoleUser(const HVUtility::MachineSources& src) {
  std::optional<std::string> bytes = fileio::readFile(src.utmpPath, 16 << 20);
  if (!bytes) return {};
  std::optional<LoginRecord> best;
  for (std::size_t off = 0; off + sizeof(struct utmp) <= bytes->size(); off += sizeof(struct utmp)) {
    struct utmp u;
    std::memcpy(&u, bytes->data() + off, sizeof u);
    std::optional<LoginRecord> r = consoleLogin(u);
    if (!r) continue;
    // A session whose process has gone left a stale record behind.
    if (r->pid > 0 && !fileio::isDirectory(src.procRoot + "/" + std::to_string(r->pid))) continue;
    if (!best || r->seconds >= best->seconds) best = r;
  }
  return best ? best->user : std::string();
}

// ---- machine identity ------------------------------------------------------------------------

std::optional<std::string> storedMachineId() {
  const std::string path = text::standardizePath(HVLocalizedString("RootMachineInfoPath"));
  std::optional<platform::Value> settings = platform::plist::readFile(path);
  if (!settings) return std::nullopt;
  const platform::Value& id = (*settings)["machineId"];
  if (!id.isString() || id.asString().empty()) return std::nullopt;
  return id.asString();
}

bool isMachineIdText(const std::string& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         id != std::string(32, '0');
}

// Firmware fills unset serial numbers with texts that many machines share.
bool isPlaceholderSerial(const std::string& serial) {
  static const char* kPlaceholders[] = {"none", "not specified", "to be filled by o.e.m.", "default string",
                                        "system serial number", "not applicable", "0123456789", "n/a"};
  const std::string lower = platform::utf16::toLower(serial);
  for (const char* p : kPlaceholders) {
    if (lower == p) return true;
  }
  return std::all_of(serial.begin(), serial.end(), [](char c) { return c == '0' || c == ' ' || c == '.'; });
}

// ---- names -----------------------------------------------------------------------------------

std::optional<std::string> localHostName(const HVUtility::MachineSources& src) {
  if (src.hostName) return src.hostName();
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

std::optional<std::string> computerName(const HVUtility::MachineSources& src) {
  auto info = readAssignments(src.machineInfoPath);
  auto it = info.find("PRETTY_HOSTNAME");
  if (it != info.end() && !it->second.empty()) return it->second;
  return localHostName(src);
}

// Letters, marks and digits only (any script).
std::string lettersAndDigits(const std::string& s) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0) out.append(s, start, i - start);
  }
  return out;
}

// ---- locale and time format ------------------------------------------------------------------

// "de_DE.UTF-8@euro" -> "de_DE"; the C locale reads as American English.
std::string icuLocaleId(std::string posix) {
  const std::size_t cut = posix.find_first_of(".@");
  if (cut != std::string::npos) posix.resize(cut);
  if (posix.empty() || posix == "C" || posix == "POSIX") return "en_US_POSIX";
  return posix;
}

std::string localeFromAssignments(const std::map<std::string, std::string>& a) {
  for (const char* key : {"LC_ALL", "LC_TIME", "LANG"}) {
    auto it = a.find(key);
    if (it != a.end() && !it->second.empty()) return it->second;
  }
  return {};
}

bool is24HourLocale(const std::string& localeId) {
  const icu::Locale locale(localeId.c_str());
  std::unique_ptr<icu::DateFormat> df(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
  if (!df) return false;
  icu::UnicodeString shortTime;
  df->format(icu::Calendar::getNow(), shortTime);
  UErrorCode status = U_ZERO_ERROR;
  icu::DateFormatSymbols symbols(locale, status);
  if (U_FAILURE(status)) return false;
  int32_t count = 0;
  const icu::UnicodeString* amPm = symbols.getAmPmStrings(count);
  for (int32_t i = 0; i < count; ++i) {
    if (!amPm[i].isEmpty() && shortTime.indexOf(amPm[i]) >= 0) return false;
  }
  return true;
}

// ---- processes -------------------------------------------------------------------------------

bool isPidName(const char* name) {
  if (!name || !*name) return false;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

std::optional<std::vector<pid_t>> listPids(const std::string& procRoot, int* error) {
  DIR* dir = opendir(procRoot.c_str());
  if (!dir) {
    if (error) *error = errno;
    return std::nullopt;
  }
  std::vector<pid_t> pids;
  while (dirent* e = readdir(dir)) {
    if (isPidName(e->d_name)) pids.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
  }
  closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string commandName(const std::string& procRoot, pid_t pid) {
  std::optional<std::string> comm = readSmallFile(procRoot + "/" + std::to_string(pid) + "/comm");
  if (!comm) return {};
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
}

std::optional<std::string> executablePath(const std::string& procRoot, pid_t pid) {
  const std::string link = procRoot + "/" + std::to_string(pid) + "/exe";
  std::vector<char> buf(4096);
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buf.data(), static_cast<std::size_t>(n));
  // A program replaced while it runs keeps its old name with this mark.
  const std::string deleted = " (deleted)";
  if (text::endsWith(path, deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::vector<std::string> arguments(const std::string& procRoot, pid_t pid) {
  std::vector<std::string> args;
  std::optional<std::string> raw = readSmallFile(procRoot + "/" + std::to_string(pid) + "/cmdline");
  if (!raw) return args;
  std::size_t i = 0;
  while (i < raw->size()) {
    std::size_t j = raw->find('\0', i);
    if (j == std::string::npos) j = raw->size();
    args.push_back(raw->substr(i, j - i));
    i = j + 1;
  }
  return args;
}

struct ProcStatus {
  pid_t ppid = 0;
  uid_t effectiveUid = 0;
};

std::optional<ProcStatus> procStatus(const std::string& procRoot, pid_t pid) {
  std::optional<std::string> status = readSmallFile(procRoot + "/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  ProcStatus st;
  bool haveUid = false;
  for (const std::string& line : text::split(*status, "\n")) {
    if (text::startsWith(line, "PPid:")) {
      st.ppid = static_cast<pid_t>(std::strtol(line.c_str() + 5, nullptr, 10));
    } else if (text::startsWith(line, "Uid:")) {
      // real, effective, saved, file-system
      char* end = nullptr;
      std::strtoul(line.c_str() + 4, &end, 10);
      st.effectiveUid = static_cast<uid_t>(std::strtoul(end, nullptr, 10));
      haveUid = true;
    }
  }
  if (!haveUid) return std::nullopt;
  return st;
}

// The program name of a process; none for kernel threads (they have no command line).
std::optional<std::string> programName(const std::string& procRoot, pid_t pid) {
  const std::vector<std::string> args = arguments(procRoot, pid);
  if (args.empty() || args[0].empty()) return std::nullopt;
  if (std::optional<std::string> exe = executablePath(procRoot, pid)) return text::lastPathComponent(*exe);
  return text::lastPathComponent(args[0]);
}

constexpr std::size_t kCommandNameLength = 15;  // TASK_COMM_LEN less the terminating zero

}  // namespace

// ---- sources ---------------------------------------------------------------------------------

HVUtility::MachineSources HVUtility::machineSources() {
  std::lock_guard lock(gSourcesMutex);
  return gSources;
}

void HVUtility::setMachineSourcesForTesting(MachineSources sources) {
  std::lock_guard lock(gSourcesMutex);
  gSources = std::move(sources);
}

// ---- console user ----------------------------------------------------------------------------

std::optional<std::string> HVUtility::currentConsoleUserName() {
  const MachineSources src = machineSources();
  if (src.askLogind) {
    std::string user;
    switch (askLogind(user)) {
      case LogindAnswer::User:
        return user;
      case LogindAnswer::Nobody:
        return std::nullopt;
      case LogindAnswer::Unavailable:
        break;
    }
  }
  std::string user = utmpConsoleUser(src);
  if (user.empty()) return std::nullopt;
  return user;
}

std::string HVUtility::getConsoleUserName() {
  std::optional<std::string> user = currentConsoleUserName();
  if (user && platform::hostpaths::homeForUser(*user)) return *user;
  return lastConsoleUserName();
}

std::string HVUtility::lastConsoleUserName() {
  const MachineSources src = machineSources();
  const int fd = ::open(src.wtmpPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  std::string found;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Newest records are at the end: read backwards in blocks of whole records.
    constexpr std::size_t kRecord = sizeof(struct utmp);
    constexpr std::size_t kBlock = 256;
    std::vector<struct utmp> block(kBlock);
    std::uint64_t records = static_cast<std::uint64_t>(st.st_size) / kRecord;
    while (records > 0 && found.empty()) {
      const std::uint64_t take = std::min<std::uint64_t>(records, kBlock);
      const std::uint64_t first = records - take;
      const ssize_t n = ::pread(fd, block.data(), take * kRecord, static_cast<off_t>(first * kRecord));
      if (n != static_cast<ssize_t>(take * kRecord)) break;
      for (std::uint64_t i = take; i-- > 0;) {
        if (std::optional<LoginRecord> r = consoleLogin(block[i])) {
          found = r->user;
          break;
        }
      }
      records = first;
    }
  }
  ::close(fd);
  return found;
}

// ---- machine identity and names --------------------------------------------------------------

std::optional<std::string> HVUtility::hardwareSerialNumber() {
  const MachineSources src = machineSources();
  if (std::optional<std::string> id = readSmallFile(src.machineIdPath)) {
    const std::string trimmed = text::trim(*id);
    if (isMachineIdText(trimmed)) return appSpecificMachineId(trimmed);
  }
  if (std::optional<std::string> serial = readSmallFile(src.dmiFolder + "/product_serial")) {
    const std::string trimmed = text::trim(*serial);
    if (!trimmed.empty() && !isPlaceholderSerial(trimmed)) return trimmed;
  }
  return std::nullopt;
}

std::optional<std::string> HVUtility::appSpecificMachineId(const std::string& machineIdHex) {
  auto bytesOf = [](const std::string& hex) -> std::optional<std::array<unsigned char, 16>> {
    if (!isMachineIdText(hex)) return std::nullopt;
    std::array<unsigned char, 16> out{};
    for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
  };
  const auto key = bytesOf(machineIdHex);
  const auto app = bytesOf(kMachineAppId);
  if (!key || !app) return std::nullopt;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (!HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), app->data(), app->size(), mac, &macLength) ||
      macLength < 16) {
    return std::nullopt;
  }
  mac[6] = static_cast<unsigned char>((mac[6] & 0x0F) | 0x40);  // version 4
  mac[8] = static_cast<unsigned char>((mac[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < 16; ++i) {
    id.push_back(kHex[mac[i] >> 4]);
    id.push_back(kHex[mac[i] & 0x0F]);
  }
  return id;
}

std::optional<std::string> HVUtility::machineID() {
  if (std::optional<std::string> stored = storedMachineId()) return stored;
  return hardwareSerialNumber();
}

std::optional<std::string> HVUtility::machineIDForRemoteMange() {
  if (std::optional<std::string> stored = storedMachineId()) return stored;
  std::optional<std::string> serial = hardwareSerialNumber();
  if (!serial) return std::nullopt;
  serial->erase(std::remove(serial->begin(), serial->end(), '/'), serial->end());
  return serial;
}

std::string HVUtility::machineIDForNullCheck() { return hardwareSerialNumber().value_or("null"); }

std::string HVUtility::randomStringOfLength(std::size_t length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr unsigned kSize = 36;
  constexpr unsigned kLimit = 252;  // the largest multiple of 36 below 256: no bias
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    if (RAND_bytes(buf, sizeof buf) != 1) {
      std::random_device rd;
      for (unsigned char& b : buf) b = static_cast<unsigned char>(rd());
    }
    for (unsigned char b : buf) {
      if (out.size() == length) break;
      if (b < kLimit) out.push_back(kAlphabet[b % kSize]);
    }
  }
  return out;
}

std::string HVUtility::machineName() {
  const MachineSources src = machineSources();
  const std::string cleaned = lettersAndDigits(computerName(src).value_or("(null)"));
  if (!cleaned.empty()) return cleaned;
  const std::string host = localHostName(src).value_or("(null)");
  const std::string nName = lettersAndDigits(host);
  platform::trace(platform::TraceKind::Remote,
                  text::format("Computer name is empty hence using local Hostname:%@ nName:%@", {host, nName}), true);
  return nName;
}

std::string HVUtility::currentMachineName() {
  const MachineSources src = machineSources();
  const std::string name = computerName(src).value_or("(null)");
  if (!lettersAndDigits(name).empty()) return name;
  const std::string host = localHostName(src).value_or("(null)");
  platform::trace(platform::TraceKind::Remote,
                  text::format("Computer name is empty hence using local host name: %@", {host}), true);
  return host;
}

std::string HVUtility::mpcName() {
  const std::string path = text::standardizePath(HVLocalizedString("MultiplePCStateFilePath"));
  const std::string user = User::sharedUser().UserName();
  if (std::optional<platform::Value> state = platform::plist::readFile(path)) {
    const platform::Value& entry = (*state)[user];
    if (entry.isDictionary() && entry.contains("MultipleMacFolderName")) {
      return "/" + entry["MultipleMacFolderName"].toString();
    }
  }
  return "/" + machineName();
}

std::string HVUtility::getIPAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "error";
  std::string address = "error";
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) address = buf;
  }
  freeifaddrs(list);
  return address;
}

std::string HVUtility::modifyHalvernUserName(const std::string& user) { return platform::utf16::toLower(user); }

long HVUtility::randomNumberBetween(long min, long max) {
  if (min > max) std::swap(min, max);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<long>(min, max)(rng);
}

// ---- operating system and hardware -----------------------------------------------------------

std::string HVUtility::MacOSVersion() {
  const MachineSources src = machineSources();
  auto release = readAssignments(src.osReleasePath);
  std::string version = release.count("VERSION_ID") ? release["VERSION_ID"] : std::string();
  if (version.empty()) {
    utsname u{};
    if (uname(&u) == 0) version = u.release;  // the kernel's "6.1.0-18-amd64"
  }
  const char* p = version.c_str();
  char* end = nullptr;
  const long major = std::strtol(p, &end, 10);
  long minor = 0;
  if (end && *end == '.') minor = std::strtol(end + 1, nullptr, 10);
  return text::format("%d.%d", {std::to_string(major), std::to_string(minor)});
}

// The release gate has no meaning here: every supported system has what the later path needs.
bool HVUtility::isMojaveOrLaterOS() { return true; }

bool HVUtility::fullDiskAccessApplies() { return false; }

std::string HVUtility::systemArchitecture() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return u.machine;
}

bool HVUtility::optimizeCpuDefaultValue() { return systemArchitecture() == "x86_64"; }

std::string HVUtility::machineDetails() {
  const std::string cachePath = text::standardizePath(HVLocalizedString("MachineDetails"));
  if (std::optional<std::string> cached = readSmallFile(cachePath); cached && !cached->empty()) return *cached;

  const MachineSources src = machineSources();
  const std::string model = text::trim(readSmallFile(src.dmiFolder + "/product_name").value_or(""));
  std::string processor;
  if (std::optional<std::string> cpuinfo = readSmallFile(src.procRoot + "/cpuinfo")) {
    for (const std::string& line : text::split(*cpuinfo, "\n")) {
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = text::trim(line.substr(0, colon));
      if (key == "model name" || key == "Model" || key == "Hardware") {
        processor = text::trim(line.substr(colon + 1));
        if (key == "model name") break;
      }
    }
  }
  std::string memory;
  if (std::optional<std::string> meminfo = readSmallFile(src.procRoot + "/meminfo")) {
    for (const std::string& line : text::split(*meminfo, "\n")) {
      if (!text::startsWith(line, "MemTotal:")) continue;
      const double kib = std::strtod(line.c_str() + 9, nullptr);
      if (kib > 0) memory = std::to_string(static_cast<long long>(std::ceil(kib / (1024.0 * 1024.0)))) + " GB";
    }
  }
  std::vector<std::string> lines;
  if (!model.empty()) lines.push_back("Model Name: " + model);
  if (!processor.empty()) lines.push_back("Processor Name: " + processor);
  if (!memory.empty()) lines.push_back("Memory: " + memory);
  const std::string summary = text::trim(text::join(lines, "\n"));
  if (!summary.empty()) {
    fileio::atomicWrite(cachePath, summary, 0644);
    return summary;
  }
  std::string fallback;
  if (!model.empty()) fallback += text::format("Hardware model: %@\n", {model});
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  fallback += text::format("Active cpus:    %lu\n", {std::to_string(cpus > 0 ? cpus : 0)});
  return fallback;
}

bool HVUtility::is24HourTimeFormatEnabled() {
  std::map<std::string, std::string> env;
  for (const char* key : {"LC_ALL", "LC_TIME", "LANG"}) {
    if (const char* v = std::getenv(key)) env[key] = v;
  }
  return is24HourLocale(icuLocaleId(localeFromAssignments(env)));
}

bool HVUtility::is24HourFormatEnabledRoot() {
  const std::optional<std::string> user = currentConsoleUserName();
  if (!user) return false;
  const std::optional<std::string> home = platform::hostpaths::homeForUser(*user);
  if (!home) return false;
  std::string locale = localeFromAssignments(readAssignments(*home + "/.config/locale.conf"));
  if (locale.empty()) locale = localeFromAssignments(readAssignments(machineSources().systemLocalePath));
  return is24HourLocale(icuLocaleId(locale));
}

// ---- processes -------------------------------------------------------------------------------

std::vector<std::string> HVUtility::getBSDProcessList() {
  const std::string procRoot = machineSources().procRoot;
  std::vector<std::string> names;
  std::optional<std::vector<pid_t>> pids = listPids(procRoot, nullptr);
  if (!pids) return names;
  for (pid_t pid : *pids) {
    if (std::optional<std::string> name = programName(procRoot, pid)) names.push_back(*name);
  }
  return names;
}

std::optional<platform::Value> HVUtility::infoForPID(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string procRoot = machineSources().procRoot;
  std::optional<std::string> name = programName(procRoot, pid);
  std::optional<ProcStatus> status = procStatus(procRoot, pid);
  if (!name || !status) return std::nullopt;
  platform::Value info = platform::Value::dictionary();
  info.set("pid", pid);
  info.set("ppid", static_cast<long long>(status->ppid));
  info.set("uid", static_cast<long long>(status->effectiveUid));
  info.set("CFBundleName", *name);
  if (std::optional<std::string> exe = executablePath(procRoot, pid)) info.set("CFBundleExecutable", *exe);
  return info;
}

int GetAllPIDsForProcessName(const char* name, pid_t pids[], unsigned int capacity, unsigned int* count, int* error) {
  if (!name || !pids || capacity == 0 || !count) return -2;
  std::fill(pids, pids + capacity, 0);
  *count = 0;
  if (error) *error = 0;
  const std::string procRoot = HVUtility::machineSources().procRoot;
  std::optional<std::vector<pid_t>> all;
  for (int attempt = 0; attempt <= 10 && !all; ++attempt) all = listPids(procRoot, error);
  if (!all) return -3;
  for (pid_t pid : *all) {
    if (pid <= 0) continue;
    const std::string comm = commandName(procRoot, pid);
    // A name longer than the kernel keeps matches on its first part.
    if (comm.empty() || std::strncmp(comm.c_str(), name, kCommandNameLength) != 0) continue;
    if (*count >= capacity) return -5;
    pids[(*count)++] = pid;
  }
  return *count > 0 ? 0 : -1;
}

pid_t GetPIDForProcessName(const char* name) {
  std::vector<pid_t> pids(1024);
  unsigned int count = 0;
  const int rc = GetAllPIDsForProcessName(name, pids.data(), static_cast<unsigned>(pids.size()), &count, nullptr);
  if (rc != 0 || count != 1) return -1;
  return pids[0];
}

namespace {

// The processes whose executable file name is `name` and whose effective owner `owns` accepts.
template <typename Owner>
int countProcessesOf(const std::string& name, Owner owns) {
  const std::string procRoot = HVUtility::machineSources().procRoot;
  std::optional<std::vector<pid_t>> pids = listPids(procRoot, nullptr);
  if (!pids || name.empty()) return 0;
  int matches = 0;
  for (pid_t pid : *pids) {
    std::optional<std::string> exe = executablePath(procRoot, pid);
    if (!exe || text::lastPathComponent(*exe) != name) continue;
    std::optional<ProcStatus> status = procStatus(procRoot, pid);
    if (status && owns(status->effectiveUid)) ++matches;
  }
  return matches;
}

}  // namespace

int processIDsForUserName(const std::string& name, const std::string& user) {
  if (user.empty()) return 0;
  std::map<uid_t, std::optional<std::string>> owners;
  return countProcessesOf(name, [&](uid_t uid) {
    auto it = owners.find(uid);
    if (it == owners.end()) it = owners.emplace(uid, passwdName(uid)).first;
    return it->second && *it->second == user;
  });
}

int processIDsForUid(const std::string& name, uid_t uid) {
  return countProcessesOf(name, [uid](uid_t owner) { return owner == uid; });
}
