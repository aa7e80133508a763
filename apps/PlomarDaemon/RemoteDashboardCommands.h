#pragma once
// The daemon's side of the dashboard's commands (remote/dashboard/DashboardCommandServices.h).
#include <memory>

#include "daemon/DaemonSeams.h"
#include "remote/dashboard/DashboardCommandServices.h"

class UserDS;

namespace daemonservices {
// `listing`: the daemon's answerer of local-backup folder listings (none: no listing).
std::shared_ptr<remote::DashboardCommandServices> makeDashboardCommandServices(UserDS& registry,
                                                                             FolderListingAnswerer listing);
}
