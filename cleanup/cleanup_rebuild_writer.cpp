// Child process of the cleanup-database rebuild crash test: rebuilds the archive-cleanup table of
// one dedup account from the stand-in engine, says "started", and "done 1" or "done 0" at the end
// (unless the test kills it first). The key table and the engine's store come from the
// environment.
#include <cstdio>
#include <memory>
#include <string>

#include "backupset_db/BackupSetAccountServices.h"
#include "backupset_db/DataBaseController.h"
#include "cleanup/ArchiveCleanupDBRecreateController.h"
#include "cleanup/CleanupAccount.h"

namespace {

class DedupAccount : public BackupSetAccountServices {
 public:
  int typeOfUser(const std::string&) override { return 1; }
  std::string currentMPCNameForUser(const std::string&) override { return "MyMac"; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string user = argv[1], profile = argv[2];
  auto db = std::make_shared<DataBaseController>(user, profile, std::make_shared<DedupAccount>());
  if (!db->initializeMainDataBase(true)) return 3;
  CleanupServices::shared().dataBase = [db](const std::string&, const std::string&) { return db; };
  CleanupServices::shared().qarnServerPort = [](const std::string&) { return std::string("443"); };
  auto rebuild = ArchiveCleanupDBRecreateController::initWithDetails(
      platform::Value::dictionary({{"ProfileName", profile}, {"UserName", user}, {"isDedup", true}}));
  if (!rebuild) return 4;
  bool result = false;
  rebuild->setDelegate([&](ArchiveCleanupDBRecreateController&, bool ok) { result = ok; });
  std::puts("started");
  std::fflush(stdout);
  rebuild->InitializeArchiveCleanupDBRecreation();
  rebuild->waitUntilDone();
  std::printf("done %d\n", result ? 1 : 0);
  std::fflush(stdout);
  return 0;
}
