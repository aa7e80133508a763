#pragma once
// Small file helpers shared by every layer. No exceptions; failures are results.
// Reading, writing, appending, making folders and removing go through platform/SafeFile: no link
// is followed below a folder others can write, only plain files are read or written, reads are
// capped, and what is made belongs to the owner of the folder it is made in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::fileio {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_;
};

// The cap of a read that names none.
inline constexpr std::size_t kDefaultReadCap = 64u << 20;

// Empty for a missing, refused or non-plain file, and for one larger than `maxBytes` (with a trace line).
std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes = kDefaultReadCap);
// Writes to a temporary file beside `path`, fsyncs, then renames it into place.
// The file gets exactly `mode` (no umask); on failure the old file is untouched and no temporary stays.
bool atomicWrite(const std::string& path, std::string_view bytes, unsigned mode = 0644);
// Appends with O_APPEND; creates the file (0644) when missing. False on failure.
bool append(const std::string& path, std::string_view bytes);

bool exists(const std::string& path);       // follows links
bool isDirectory(const std::string& path);  // follows links
std::optional<std::uint64_t> fileSize(const std::string& path);
// Missing folders get exactly `mode` (less world-write).
bool createDirectories(const std::string& path, unsigned mode = 0755);
bool removeFile(const std::string& path);   // also false when it was absent
bool removeAll(const std::string& path);  // does not follow links; true when nothing is left

}  // namespace platform::fileio
