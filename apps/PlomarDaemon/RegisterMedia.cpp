#include "apps/PlomarDaemon/DaemonServices.h"
#include "foundation/accounts/UserDS.h"
#include "media/ThumbnailOperationManager.h"

void daemonservices::registerMedia(UserDS& registry, DaemonSeams& /*seams*/) {
  registry.updateFactories([&registry](UserDSFactories& f) {
    f.thumbnailManager = [&registry](const ClientUser& user) -> std::shared_ptr<ThumbnailManager> {
      return ThumbnailOperationManager::initWithUser(user, &registry);
    };
  });
  daemonservices::noteRegistered("thumbnail queues");
}
