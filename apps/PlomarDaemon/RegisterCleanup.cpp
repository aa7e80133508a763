#include <memory>
#include <thread>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "cleanup/ArchiveCleanupController.h"
#include "cleanup/ArchiveCleanupDBRecreateController.h"
#include "cleanup/CleanupAccount.h"
#include "cleanup/PeriodicCleanup.h"
#include "daemon/AccountHelpers.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/UserDS.h"
#include "platform/HostPaths.h"

void daemonservices::registerCleanup(UserDS& registry, DaemonSeams&) {
  registry.updateFactories([](UserDSFactories& f) {
    f.archiveCleanup = []() -> std::shared_ptr<ArchiveCleanup> {
      auto c = std::make_shared<ArchiveCleanupController>();
      c->setSend([](const platform::Value& message, const std::string& profile, const std::string& user) {
        if (auto* d = NuberoDaemonController::sharedController())
          d->sendTCPToClientSpecifiedProfileWithData(message, 100, profile, user);
      });
      return c;
    };
  });
  CleanupServices& s = CleanupServices::shared();
  s.profiles = daemonservices::homesByProfile;
  s.consoleHome = [] {
    auto* c = NuberoDaemonController::sharedController();
    const std::string user = c ? c->getConsoleUserName() : std::string();
    return user.empty() ? std::string() : platform::hostpaths::homeForUser(user).value_or("");
  };
  // The listing, probe and delete scripts go out through the controller's helper, with the
  // proxy credentials of the daemon's proxy settings.
  s.executeAsynchronousRequest = [](const URLRequest& request,
                                    std::optional<URLResponse>* response) -> std::optional<std::string> {
    auto* c = NuberoDaemonController::sharedController();
    auto helpers = c ? std::dynamic_pointer_cast<AccountHelpers>(c->seams().accountHelpers) : nullptr;
    if (!helpers) return std::nullopt;
    return helpers->executeAsynchronousRequest(request, nullptr, response);
  };
  daemonservices::noteRegistered("cleanup (periodic cleanup, automatic sync, server listing, system summary upload, the cleanup-database rebuild)");
}

void daemonservices::removeCleanupEntriesAfterRestoreDelete(const std::string& user, const std::string& profile) {
  std::thread([user, profile] { ArchiveCleanupController::removeEntriesFromHvfile_cleanupAfterRestoreDelete(user, profile); })
      .detach();
}

namespace {

std::shared_ptr<ArchiveCleanupController> archiveCleanupOf(UserDS& registry, const std::string& user,
                                                           const std::string& profile) {
  return std::dynamic_pointer_cast<ArchiveCleanupController>(registry.getArchiveControllerForProfile(profile, user));
}

}  // namespace

void daemonservices::performArchiveCleanup(UserDS& registry, const std::string& user, const std::string& profile,
                                           const std::optional<platform::Value>& selection) {
  auto c = archiveCleanupOf(registry, user, profile);
  if (!c) return;
  if (!selection) {
    c->performCleanupForArchiveCleanup(true);
    return;
  }
  std::vector<std::string> items;
  for (const platform::Value& v : selection->asArray())
    if (!v.asString().empty()) items.push_back(v.asString());
  c->performSelectiveCleanupForArchiveCleanup(items);
}

void daemonservices::completeArchiveCleanup(UserDS& registry, const std::string& user, const std::string& profile,
                                            const std::optional<std::string>& deletedList) {
  if (auto c = archiveCleanupOf(registry, user, profile)) c->completeCleanupOperationForFilePath(deletedList);
}

void daemonservices::performPeriodicCleanup() { PeriodicCleanup::shared().performPeriodicCleanupOperation(); }

std::shared_ptr<ArchiveCleanupDBRecreate> daemonservices::startCleanupDBRecreation(const platform::Value& data,
                                                                                   NuberoDaemonController& controller) {
  auto rebuild = ArchiveCleanupDBRecreateController::initWithDetails(data);
  if (!rebuild) {
    controller.ArchiveCleanupDBRecreationComplete(data["ProfileName"].asString(), data["UserName"].asString(), false);
    return nullptr;
  }
  rebuild->setDelegate([&controller](ArchiveCleanupDBRecreateController& done, bool success) {
    controller.ArchiveCleanupDBRecreationComplete(done.profileName(), done.userName(), success);
  });
  if (!rebuild->InitializeArchiveCleanupDBRecreation()) return nullptr;
  return rebuild;
}
