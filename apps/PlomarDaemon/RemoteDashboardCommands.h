#pragma once
// The daemon's side of the dashboard's commands (remote/DashboardCommandServices.h).
#include <memory>

#include "remote/DashboardCommandServices.h"

class UserDS;

namespace daemonservices {
std::shared_ptr<remote::DashboardCommandServices> makeDashboardCommandServices(UserDS& registry);
}
