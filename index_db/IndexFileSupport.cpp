#include "index_db/IndexFileSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <ctime>

#include "backupset_db/DBFileUtility.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"

namespace indexdb {

bool makeProtectedFolder(const std::string& folder) {
  if (!platform::safefile::createFolders(folder, 0700)) return false;
  DBFileUtility::protectFolder(folder);
  return true;
}

bool makeProtectedFile(const std::string& path) {
  // The folders are opened without following a link anyone else could have planted; the file
  // itself is never a link, a FIFO or a device.
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  platform::fileio::UniqueFd dir = platform::safefile::openFolder(slash == 0 ? "/" : path.substr(0, slash));
  if (!dir.valid()) return false;
  int fd = ::openat(dir.get(), path.c_str() + slash + 1, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return false;
  DBFileUtility::protectFile(path);
  return true;
}

bool fileSystemSupportsWal(const std::string& path) {
  struct statfs st {};
  std::string probe = path;
  // The nearest existing folder decides for a file that is not made yet.
  while (::statfs(probe.c_str(), &st) != 0) {
    auto slash = probe.find_last_of('/');
    if (slash == std::string::npos || probe == "/") return false;
    probe = slash == 0 ? "/" : probe.substr(0, slash);
  }
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x4d44UL:       // msdos / vfat
    case 0x2011BAB0UL:   // exfat
    case 0x5346544EUL:   // ntfs (ntfs-3g is a user-space mount too)
    case 0x6969UL:       // nfs
    case 0x517BUL:       // smb
    case 0xFF534D42UL:   // cifs
    case 0xFE534D42UL:   // smb2
    case 0x65735546UL:   // fuse
    case 0x01021997UL:   // 9p
    case 0x00C36400UL:   // ceph
    case 0x5346414FUL:   // afs
    case 0x564CUL:       // ncp
      return false;
    default:
      return true;
  }
}

std::string prefixUpperBound(std::string_view prefix) { return DBFileUtility::prefixUpperBound(prefix); }

std::string placeholders(std::size_t n) { return DBFileUtility::placeholders(n); }

std::string currentDateDescription() {
  return DBFileUtility::defaultDateText(std::chrono::system_clock::to_time_t(platform::Clock::now()));
}

}  // namespace indexdb
