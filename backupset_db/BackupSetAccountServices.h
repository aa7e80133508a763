#pragma once
// What the backup-set database asks of the account registry and of the index databases, which
// are built later: the account kind, the computer-folder name, whether a walk is running, the
// account-index deletions that follow archive cleanup, and whether a media volume is mounted.
// The registry installs the real services at start-up; tests install fakes.

#include <memory>
#include <string>
#include <vector>

class BackupSetAccountServices {
 public:
  virtual ~BackupSetAccountServices() = default;

  // Account kind: 0 without dedup, 1 and 2 dedup accounts, 3 legacy rsync-protocol account.
  virtual int typeOfUser(const std::string& userName);
  // The computer-folder name of the user; never empty.
  virtual std::string currentMPCNameForUser(const std::string& userName);
  virtual bool isEnumerationInProgressForUser(const std::string& userName, const std::string& profileName,
                                              const std::string& backupType);
  // Account-index deletions of paths that archive cleanup removed (folders end with "/").
  virtual void removeDeletedFilesFromAccountDBHvfile_cleanup(const std::string& userName,
                                                             const std::string& profileName,
                                                             const std::vector<std::string>& paths,
                                                             const std::string& backupType);
  virtual void removeDeletedFilesFromProductionAccountDBHvfile_cleanup(const std::string& userName,
                                                                       const std::string& profileName,
                                                                       const std::vector<std::string>& paths,
                                                                       const std::string& backupType,
                                                                       const std::string& mpcName);
  // True when `folder` (a volume's mount folder) is a mounted file system.
  virtual bool isVolume(const std::string& folder);

  // The services every controller uses unless it was given its own.
  static std::shared_ptr<BackupSetAccountServices> shared();
  static void setShared(std::shared_ptr<BackupSetAccountServices> services);
};
