#pragma once
// Where the operation controllers get their managers: the backup managers and the restore
// manager live in later subsystems, which register a maker at start-up. Without one, a request
// of that kind ends at once with a failure (the requester is told) instead of holding its slot.

#include <functional>
#include <memory>
#include <string>

namespace operations {

class NuberoCoreOperationManager;

enum class ManagerKind { Enumerate, DBFetch, Rsync, Restore };

// "NuberoEnumerateBackupManager", "NuberoDBFetchBackupManager", "NuberoRsyncBackupManager",
// "NuberoRestoreManager".
std::string managerKindName(ManagerKind kind);

using OperationManagerMaker = std::function<std::shared_ptr<NuberoCoreOperationManager>(ManagerKind)>;
// Replaces the maker of every kind (an empty function: none); tests use it.
void setOperationManagerMaker(OperationManagerMaker maker);
// The maker of one kind, registered by the subsystem that provides that manager at start-up
// (an empty function: none). The all-kinds maker, when set, comes first.
void registerOperationManagerMaker(ManagerKind kind, std::function<std::shared_ptr<NuberoCoreOperationManager>()> maker);
// The maker's manager; nothing (and one trace line per kind) when none is registered or it made none.
std::shared_ptr<NuberoCoreOperationManager> makeOperationManager(ManagerKind kind);

}  // namespace operations
