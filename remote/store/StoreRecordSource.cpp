// The dashboard upload's record builders, answered by the settings store.

#include "platform/FileIO.h"
#include "remote/dashboard/DashboardPersistence.h"
#include "remote/store/PersistentStorageReadWrite.h"

namespace remote {

namespace {

// Holds no state of its own: each method asks the store singleton again, so a record reflects the
// store at the time of the call.
class StoreRecords : public DashboardRecordSource {
 public:
  std::optional<platform::Value> settings(const std::string& profile, const std::string& user, bool xml) override {
    platform::Value record = store().updateSettingsInPresesistance(profile, user, xml);
    // The store signals "no record" with a null value here; it is turned into nullopt so that
    // callers have one test for absence.
    if (record.isNull()) return std::nullopt;
    return record;
  }
  std::optional<platform::Value> scheduler(const std::string& profile, const std::string& user,
                                           const std::string& backupType, bool xml) override {
    return store().updateSchedulerInPresesistance(profile, user, backupType, xml);
  }
  std::optional<platform::Value> periodicCleanup(const std::string& profile, const std::string& user, bool xml) override {
    return store().updatePeriodicCleanupSettingsInPresesistance(profile, user, xml);
  }
  // Builds one CRLF-ended line per path, with "/" added to directories. A folder /home/a and a
  // file /home/b.txt give "/home/a/\r\n/home/b.txt\r\n". With no paths the result is an empty
  // string, not nullopt.
  std::optional<std::string> backupsetChanges(const std::string& kind, const std::string& profile,
                                              const std::string& user) override {
    std::string lines;
    for (const std::string& p : store().backupsetPaths(kind, profile, user))
      lines += p + (platform::fileio::isDirectory(p) ? "/" : "") + "\r\n";
    return lines;
  }
  std::optional<platform::Value> backupSetSizeDetails(const std::string& kind, const std::string& profile,
                                                      const std::string& user) override {
    return store().getBackupSetSizeDetailsForBackupType(kind, profile, user, true);
  }

 private:
  static persistentStorageReadWrite& store() { return persistentStorageReadWrite::persistenceInstance(); }
};

}  // namespace

// Each call makes a new object; as they all reach the same store, separate instances are
// interchangeable.
std::shared_ptr<DashboardRecordSource> storeRecordSource() { return std::make_shared<StoreRecords>(); }

}  // namespace remote
