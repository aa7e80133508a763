/*
 * Answers the database layer's questions about an account by passing them to the UserDS registry,
 * which it holds only by reference. One answer is adjusted: an empty computer name gives way to
 * the base class's name.
 */
#include "backupset_db/RegistryAccountServices.h"

#include "foundation/accounts/UserDS.h"

// Callers compare the kind as a plain number.
int RegistryAccountServices::typeOfUser(const std::string& userName) {
  return static_cast<int>(registry_.typeOfUser(userName));
}

std::string RegistryAccountServices::currentMPCNameForUser(const std::string& userName) {
  std::string name = registry_.currentMPCNameForUser(userName);
  // Callers store it as the folder rows' computer name: never empty.
  return name.empty() ? BackupSetAccountServices::currentMPCNameForUser(userName) : name;
}

bool RegistryAccountServices::isEnumerationInProgressForUser(const std::string& userName,
                                                             const std::string& profileName,
                                                             const std::string& backupType) {
  return registry_.isEnumerationInProgressForUser(userName, profileName, backupType);
}
