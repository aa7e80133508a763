#include <memory>
#include <optional>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "foundation/accounts/UserDS.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "index_db/LocalSQLQueueWrapper.h"
#include "operations/NuberoRestoreManager.h"
#include "operations/NuberoRestoreSearchController.h"
#include "operations/OperationManagers.h"
#include "platform/FileIO.h"

namespace {

using platform::Value;

// Collects what one select of the destination index hands its delegate.
class QueryResult : public DestinationIndexQueryDelegate {
 public:
  void queryFinishedWithOutput(const Value& rows) override { rows_ = rows.isArray() ? rows : Value::array(); }
  void queryFailedWithError(const std::string&) override { failed_ = true; }
  std::optional<Value> result() const { return failed_ ? std::nullopt : rows_; }

 private:
  std::optional<Value> rows_;
  bool failed_ = false;
};

}  // namespace

void daemonservices::registerRestores(UserDS& registry) {
  operations::registerOperationManagerMaker(operations::ManagerKind::Restore, [] {
    return std::make_shared<operations::NuberoRestoreManager>();
  });
  operations::setLocalRestoreQuery([&registry](const std::string& path, bool dedup, const Value& request) -> std::optional<Value> {
    // A drive without this account's index has nothing to restore; none is made on it.
    if (!platform::fileio::exists(path)) return std::nullopt;
    auto wrapper = std::dynamic_pointer_cast<LocalSQLQueueWrapper>(registry.getLocalSQLQueueWrapperObject(path, dedup));
    if (!wrapper || !wrapper->isOpen()) return std::nullopt;
    QueryResult collected;
    wrapper->setDelegate(&collected);
    wrapper->selectQueryLocalDatabase(request);
    wrapper->setDelegate(nullptr);
    return collected.result();
  });
  daemonservices::noteRegistered("restore manager and the local restore lookup");
}
