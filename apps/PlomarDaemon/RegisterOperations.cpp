#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "operations/OperationEntry.h"

void daemonservices::registerOperations(UserDS& registry, DaemonSeams& seams) {
  std::shared_ptr<operations::NuberoCoreOperationsCoordinator> coordinator =
      operations::NuberoCoreOperationsCoordinator::sharedPointer();
  coordinator->setRegistry(&registry);
  seams.coordinator = coordinator;
  seams.operationEntry = std::make_shared<operations::OperationEntry>(*coordinator);
  daemonservices::noteRegistered("operations coordinator and operation entry");
}
