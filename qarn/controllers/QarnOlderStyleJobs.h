#pragma once
// The front controllers of the desktop application's "BackupRestore" jobs for Qarn and
// rsync-protocol accounts: each job type has a factory registered at start-up by the composition
// root; makeQarnJob() picks it. A type without a factory makes nothing (the caller falls back).
//
// The controllers reach the daemon through QarnJobServices (registered once), never through
// globals of their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/OlderStyleJob.h"
#include "platform/Value.h"

namespace qarn {

// What the daemon gives the job controllers.
struct QarnJobServices {
  // A message to the profile's desktop application(s) of the user (tag 100 "Progress" frames ...).
  std::function<void(const platform::Value& message, long tag, const std::string& profile, const std::string& user)>
      sendToApplication;
  // A message to every application of the user ("InProgressLog" to the monitors ...).
  std::function<void(const platform::Value& message, long tag, const std::string& user)> sendToUser;
  // Home folder of a profile (empty when unknown).
  std::function<std::string(const std::string& profile)> homeOfProfile;
  std::function<void(const std::string& name, const platform::Value& info)> postNotification;
  // Queues the account for the daemon's file-index cycle ("bckp" after a backup: journal merge,
  // listing, system information, size).
  std::function<void(const std::string& opCode, const std::vector<std::string>& backupSet, const std::string& user,
                     const std::string& profile)>
      notifyDaemonWithOpCode;
  std::function<void(const std::string&)> daemonTrace;
};

void setQarnJobServices(QarnJobServices services);
const QarnJobServices& qarnJobServices();

using QarnJobFactory =
    std::function<std::shared_ptr<OlderStyleJob>(const OlderStyleJobSetup& setup, std::function<void()> finished)>;

// Job types: "IntBackup", "IntLocalBackup", "IntRestore", "LocalIntRestore"; a version restore
// comes as "IntRestore" with setup.isVersionRestore and is registered under "VersionRestore".
void registerQarnJob(const std::string& jobType, QarnJobFactory factory);
std::shared_ptr<OlderStyleJob> makeQarnJob(const OlderStyleJobSetup& setup, std::function<void()> finished);

}  // namespace qarn
