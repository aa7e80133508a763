#pragma once

// Small helpers the test suites share. Header-only and standard library only, so any test target
// (platform's included) can use them without linking plomar_testing.

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>

namespace plomartest {

// A fresh folder below the temporary directory, removed with its contents at the end of the scope.
// path() is empty when the folder could not be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "plomar-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A local wall-clock time, so expected texts do not depend on the machine's zone.
inline std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The whole file as bytes; "" when it cannot be read.
inline std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` to `path`, making the missing parent folders; false on any failure.
inline bool writeWholeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.flush();
  return out.good();
}

// A regular file's content and modification time (seconds), as a restore must bring it back.
struct StoredFile {
  std::string content;
  std::int64_t mtime = 0;
  bool operator==(const StoredFile& o) const { return content == o.content && mtime == o.mtime; }
};

inline std::ostream& operator<<(std::ostream& os, const StoredFile& f) {
  if (f.content.size() <= 40) return os << '"' << f.content << "\"@" << f.mtime;
  return os << f.content.size() << " bytes@" << f.mtime;
}

// relative path -> content and modification time of every regular file below `root`.
inline std::map<std::string, StoredFile> treeOf(const std::string& root) {
  std::map<std::string, StoredFile> out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    struct stat st {};
    ::stat(it->path().c_str(), &st);
    out[std::filesystem::relative(it->path(), root).string()] = {readWholeFile(it->path()), st.st_mtim.tv_sec};
  }
  return out;
}

// The account uid that planted-file tests hand folders to when they run as root.
inline constexpr uid_t kOtherAccountUid = 65534;

// Makes `path` a folder another account can write, as a home, a group-shared folder or a logs
// folder is: handed to "nobody" when the tests run as root, opened to everyone otherwise.
// A Unix socket bound at `path` (a socket file in the tree); -1 when it cannot be made there.
inline int bindUnixSocket(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return -1;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (sock < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

inline bool makeWritableByAnotherAccount(const std::string& path) {
  if (::geteuid() == 0) return ::chown(path.c_str(), kOtherAccountUid, kOtherAccountUid) == 0;
  return ::chmod(path.c_str(), 0777) == 0;
}

}  // namespace plomartest
