/*
 * Finds account homes, media mount roots, the bundle's resources and the running program. The home
 * root and the resources folder are taken first from a test override, then from an environment
 * variable, and last from the system: the passwd database, or the folders around the executable.
 * The two overrides are shared by all threads under gMutex, which is held just long enough to copy
 * one string. No answer is cached, so a changed variable or folder shows at the next call.
 */
#include "platform/HostPaths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/Text.h"

namespace platform::hostpaths {

namespace {

namespace fs = std::filesystem;

std::mutex gMutex;
std::string gHomeRoot;   // test override
std::string gBundleDir;  // test override

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An empty result means that no root is set, and callers then turn to the passwd database. The
// lock ends before the environment is read.
std::string homeRoot() {
  {
    std::lock_guard lock(gMutex);
    if (!gHomeRoot.empty()) return gHomeRoot;
  }
  return envOrEmpty("PLOMAR_HOME_ROOT");
}

// Asked for every message that names an account: the system's own look, without building a
// path object first.
bool isDirectory(const std::string& p) {
  // stat follows symbolic links, so a home that is a link to a folder counts as a folder.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The error_code form does not throw: a path that is missing or cannot be examined is simply not a
// file, and the search goes on.
bool isRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::size_t passwdBufferSize() {
  const long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  return n > 0 ? static_cast<std::size_t>(n) : 16384;
}

// The home folder of a passwd entry, looked up by `lookup` (getpwnam_r / getpwuid_r).
template <typename Lookup>
std::optional<std::string> passwdHome(Lookup lookup) {
  // The entry's strings are stored in this buffer, so the folder is copied into a string before
  // returning. ERANGE means the buffer was too small: it doubles for the next try, from 16384 to
  // 32768 and so on, and after eight tries the account counts as having no home.
  std::vector<char> buf(passwdBufferSize());
  for (int tries = 0; tries < 8; ++tries) {
    passwd pw{};
    passwd* result = nullptr;
    const int rc = lookup(&pw, buf.data(), buf.size(), &result);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !result || !result->pw_dir || result->pw_dir[0] == '\0') return std::nullopt;
    return std::string(result->pw_dir);
  }
  return std::nullopt;
}

// Makes "/opt/x/bin/../share/plomar" into "/opt/x/share/plomar" by text alone, without resolving
// links. Trailing slashes go, but a lone "/" stays.
std::string normal(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> homeForUser(const std::string& account) {
  if (account.empty()) return std::nullopt;
  const std::string root = homeRoot();
  if (!root.empty()) {
    // Only a plain name may be joined to the root, or "../x" would leave it.
    if (!text::isSafePathComponent(account)) return std::nullopt;
    std::string home = text::appendingPathComponent(root, account);
    // With a root set, an account without a folder there has no home; the passwd database is not
    // asked as a second choice.
    if (!isDirectory(home)) return std::nullopt;
    return home;
  }
  return passwdHome([&](passwd* pw, char* buf, std::size_t len, passwd** result) {
    return getpwnam_r(account.c_str(), pw, buf, len, result);
  });
}

std::vector<std::string> localAccounts() {
  std::vector<std::string> names;
  const std::string root = homeRoot();
  if (!root.empty()) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
      const std::string name = entry.path().filename().string();
      if (text::isSafePathComponent(name) && entry.is_directory(ec)) names.push_back(name);
    }
    // Directory order is unspecified, so the names are sorted to give a stable answer. The passwd
    // branch below keeps the database's own order.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The passwd walk keeps its place in shared state: one walker at a time in this process.
  static std::mutex walk;
  std::lock_guard lock(walk);
  ::setpwent();
  while (passwd* pw = ::getpwent()) {
    if (pw->pw_uid >= 1000 && pw->pw_uid != 65534 && pw->pw_name && pw->pw_name[0]) names.emplace_back(pw->pw_name);
  }
  ::endpwent();
  return names;
}

std::string processHome() {
  // An empty HOME is treated like an unset one.
  std::string home = envOrEmpty("HOME");
  if (!home.empty()) return home;
  const uid_t uid = geteuid();
  return passwdHome([&](passwd* pw, char* buf, std::size_t len, passwd** result) {
           return getpwuid_r(uid, pw, buf, len, result);
         }).value_or(std::string());
}

std::vector<std::string> mediaRoots() {
  // A variable that is set replaces the defaults even if it leaves no roots at all. Empty entries
  // are dropped, so "/a::/b" gives two roots.
  if (const char* env = std::getenv("PLOMAR_MEDIA_ROOTS")) {
    std::vector<std::string> roots;
    for (auto& r : text::split(env, ":")) {
      if (!r.empty()) roots.push_back(std::move(r));
    }
    return roots;
  }
  return {"/media", "/run/media"};
}

std::string bundleResourcesDir() {
  {
    std::lock_guard lock(gMutex);
    if (!gBundleDir.empty()) return gBundleDir;
  }
  std::string env = envOrEmpty("PLOMAR_BUNDLE_DIR");
  if (!env.empty()) return env;

  // Localizable.plist marks a real resources folder: a folder of the right name without it is
  // passed over, and the search continues.
  const std::string exe = executablePath();
  if (!exe.empty()) {
    const fs::path exeDir = fs::path(exe).parent_path();
    // Installed: <prefix>/bin/<program> beside <prefix>/share/plomar.
    const fs::path installed = exeDir / ".." / "share" / "plomar";
    if (isRegularFile(installed / "Localizable.plist")) return normal(installed);
    // Build tree: the build folder sits inside the source tree.
    for (fs::path dir = exeDir; !dir.empty(); dir = dir.parent_path()) {
      if (isRegularFile(dir / "resources" / "Localizable.plist")) return normal(dir / "resources");
      // The parent of "/" is "/" itself, so without this stop the walk would never end.
      if (dir == dir.parent_path()) break;
    }
  }
#ifdef PLOMAR_SOURCE_RESOURCES_DIR
  return PLOMAR_SOURCE_RESOURCES_DIR;
#else
  return {};
#endif
}

std::string executablePath() {
  std::vector<char> buf(4096);
  while (true) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink neither ends the text with a null nor reports a cut. A result that fills the buffer
    // may be cut short, so only a shorter one is accepted; otherwise the buffer doubles, up to 1
    // MiB.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    if (buf.size() >= (1u << 20)) return {};
    buf.resize(buf.size() * 2);
  }
}

void setHomeRootForTesting(const std::string& root) {
  std::lock_guard lock(gMutex);
  gHomeRoot = root;
}

void setBundleDirForTesting(const std::string& dir) {
  std::lock_guard lock(gMutex);
  gBundleDir = dir;
}

}  // namespace platform::hostpaths
