// Child process of the index-manager crash test: hands files to the online ("online") or the
// destination ("local") index manager in batches of 100, says "batch <n>" after each batch has
// been written, and after the third batch waits to be killed.
//   index_db_manager_writer online|local <user> <destination drive> <file>...
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/accounts/NuberoUserData.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/LocalNuberoDBManager.h"
#include "index_db/LocalSQLQueueWrapper.h"
#include "index_db/NuberoDBManager.h"

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string mode = argv[1], user = argv[2], drive = argv[3];
  std::vector<std::string> files(argv + 4, argv + argc);
  UserDS registry;
  registry.setUserType(mode == "online" ? kUserTypeRsync : kUserTypeQarn, user);
  registry.updateFactories([](UserDSFactories& f) {
    f.localSQLQueue = [](const std::string& path, bool dedup) -> std::shared_ptr<LocalSQLQueue> {
      auto q = std::make_shared<LocalSQLQueueWrapper>(path, dedup);
      return q->isOpen() ? q : nullptr;
    };
  });
  IndexedOperation op;
  op.userObject = std::make_shared<NuberoUserData>();
  op.userObject->setUserName(user);
  op.userName = user;
  op.profile = "alice";
  op.serverType = mode == "online" ? 3 : 0;
  op.operationType = mode == "online" ? 0 : 1;
  op.localBackupDrivePath = drive;
  NuberoDBManager::setTickIntervalForTesting(std::chrono::hours(1));
  NuberoDBManager::setBatchPauseForTesting(std::chrono::microseconds(0));
  LocalNuberoDBManager::setBatchPauseForTesting(std::chrono::microseconds(0));
  auto online = std::make_shared<NuberoDBManager>(&registry);
  auto local = std::make_shared<LocalNuberoDBManager>(&registry);
  if (mode == "online") online->setCoreOperationUserObject(op);
  else local->setCoreOperationUserObject(op);
  for (std::size_t i = 0, batch = 1; i < files.size(); ++batch) {
    for (std::size_t n = 0; n < 100 && i < files.size(); ++n, ++i) {
      if (mode == "online") {
        online->addBackedUpFile(platform::Value(files[i]));
      } else {
        local->addBackedUpFile(platform::Value::dictionary(
            {{"filename", files[i]}, {"VersionNumber", "1"}, {"folderID", "F"}, {"mpcName", "M"}, {"encFilename", "E"}}));
      }
    }
    if (mode == "online") {
      online->updaterTimer();
    } else {
      local->addFilesToDB();
      local->waitForBatches();
    }
    std::printf("batch %zu\n", batch);
    std::fflush(stdout);
    if (batch == 3) for (;;) ::pause();
  }
  return 0;
}
