#include "backupset_db/BackupSetAccountServices.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "platform/FileIO.h"
#include "platform/Text.h"

namespace {

std::mutex gMutex;
std::shared_ptr<BackupSetAccountServices> gShared;

// A mount point lies on another device than its parent folder (or is the root itself).
bool isMountPoint(const std::string& folder) {
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat self {}, parent {};
  if (::stat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  const std::string up = platform::text::deletingLastPathComponent(path);
  if (::stat(up.empty() ? "/" : up.c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

}  // namespace

int BackupSetAccountServices::typeOfUser(const std::string&) { return 0; }

std::string BackupSetAccountServices::currentMPCNameForUser(const std::string&) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

bool BackupSetAccountServices::isEnumerationInProgressForUser(const std::string&, const std::string&,
                                                              const std::string&) {
  return false;
}

void BackupSetAccountServices::removeDeletedFilesFromAccountDBHvfile_cleanup(const std::string&, const std::string&,
                                                                             const std::vector<std::string>&,
                                                                             const std::string&) {}

void BackupSetAccountServices::removeDeletedFilesFromProductionAccountDBHvfile_cleanup(
    const std::string&, const std::string&, const std::vector<std::string>&, const std::string&, const std::string&) {}

bool BackupSetAccountServices::isVolume(const std::string& folder) { return isMountPoint(folder); }

std::shared_ptr<BackupSetAccountServices> BackupSetAccountServices::shared() {
  std::lock_guard lock(gMutex);
  if (!gShared) gShared = std::make_shared<BackupSetAccountServices>();
  return gShared;
}

void BackupSetAccountServices::setShared(std::shared_ptr<BackupSetAccountServices> services) {
  std::lock_guard lock(gMutex);
  gShared = std::move(services);
}
