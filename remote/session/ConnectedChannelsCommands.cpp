// What the dashboard's commands ask of their session: the dashboard records of a pull, the
// store push after a change, and a disable.
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/session/ConnectedChannels.h"

namespace remote {

void ConnectedChannels::disableFromDashboard() {
  platform::trace(platform::TraceKind::Remote,
                  platform::text::format("Remote management disabled from the dashboard. \t\t\tUser: %@ Profile: %@",
                                         {userName(), profileName()}),
                  true);
  if (shouldFollowPollingFlow()) {
    enableRemoteManage(false);
    return;
  }
  if (disable_.exchange(true)) return;
  // Stopped from the websocket channel's own thread: the queue detaches it instead of joining.
  websockets_.stopAll();
  std::lock_guard<std::mutex> lock(mutex_);
  webSocketChannel_.reset();
}

std::optional<platform::Value> ConnectedChannels::dashboardRecord(const std::string& pull) {
  const std::shared_ptr<DashboardRecordSource> source = env_.dashboardRecords;
  // The log pull is answered even with no logs (an empty list).
  if (!source) return pull == "getlog" ? std::optional<platform::Value>(platform::Value::array()) : std::nullopt;
  const std::string user = userName(), profile = profileName();
  const bool polling = shouldFollowPollingFlow();
  if (pull == "getdefaultbkpset") return source->backupSetSizeDetails("OnlineBackupSet", profile, user);
  if (pull == "getlocalbkpset") return source->backupSetSizeDetails("LocalBackupSet", profile, user);
  if (pull == "getscheduler") return source->scheduler(profile, user, "online", false);
  if (pull == "getsettings") return source->settings(profile, user, polling);
  if (pull == "getarchivecleanup") return source->periodicCleanup(profile, user, polling);
  if (pull == "getlog") {
    std::optional<platform::Value> items = source->logItems(user, polling);
    return items ? items : std::optional<platform::Value>(platform::Value::array());
  }
  return std::nullopt;
}

void ConnectedChannels::pushDataToDBForChannelType(const std::string& type) {
  if (DashboardPersistence* p = persistence()) p->pushDataToDBForChannelType(type);
}

}  // namespace remote
