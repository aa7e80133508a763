#pragma once
// The account services of the running daemon: the account kind, the computer-folder name and
// the walk state come from the registry (UserDS), which reads them from the account files.
// The account-index deletions stay with the index databases and do nothing until they land.
//
// Any thread may call it; the registry serialises its own tables.

#include <string>

#include "backupset_db/BackupSetAccountServices.h"

class UserDS;

class RegistryAccountServices : public BackupSetAccountServices {
 public:
  explicit RegistryAccountServices(UserDS& registry) : registry_(registry) {}

  int typeOfUser(const std::string& userName) override;
  std::string currentMPCNameForUser(const std::string& userName) override;
  bool isEnumerationInProgressForUser(const std::string& userName, const std::string& profileName,
                                      const std::string& backupType) override;

 private:
  UserDS& registry_;
};
