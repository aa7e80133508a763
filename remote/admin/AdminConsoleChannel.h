#pragma once
// The link of one enterprise parent account to its administrator console, over the polling
// channel server: every sub-account and profile of the parent that the registry lists is
// registered ("cdpush") at start, every 120 s and on a status notification; the parent's
// administrator channel "<parent>_master_prop_grp" is polled every 20 s and new data goes to the
// settings store. The channel keeps its own server-time clock and renews it after an
// authentication failure (at once the first time, 120 s later from the second on; the count
// starts again after a good poll).
//
// Threads: main() runs the poll loop on its queue's thread; adminPropagationServerTime() starts
// the clock and the registration timer threads; stop() (or the destructor) ends and joins both.
// Every wait ends at once on stop. No lock is held across a request; the password never reaches
// a trace line.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/Value.h"
#include "remote/channels/ChannelReadWriteOperation.h"
#include "remote/channels/ChannelTransport.h"

namespace remote {

class AdminConsoleChannel : public ChannelReadWriteOperation {
 public:
  struct Environment {
    std::shared_ptr<ChannelTransport> transport;  // none: HttpsChannelTransport
    // Sub-account -> profiles listed under the parent (none: the registry's admin tables).
    std::function<std::map<std::string, std::set<std::string>>(const std::string& parent)> subAccounts;
    // The settings store's applier of administrator data (decoded content, parent account).
    std::function<void(const std::string& content, const std::string& parent)> parsePropagationDataForAdminAcc;
    // Posts "reregisterForAccountDashboard" to the sessions.
    std::function<void()> reregisterForAccountDashboard;
    // The home folder of a profile (none: the account database's).
    std::function<std::optional<std::string>(const std::string& profile)> homeOfProfile;
    // The profile's last backup status and alert text (admin form); none: neither.
    std::function<std::string(const std::string& user, const std::string& profile)> lastBackupStatus;
    std::function<std::string(const std::string& user, const std::string& profile)> alerts;
    std::string webLoginBase;  // "https://host[:port]" of the web login script
    std::string tokenBase;     // "https://host[:port]" of the administrator token script
    std::chrono::milliseconds clockTick{std::chrono::seconds(10)};
    std::chrono::milliseconds registerInterval{std::chrono::seconds(120)};
    std::chrono::milliseconds pollInterval{std::chrono::seconds(20)};
    std::chrono::milliseconds authFailWait{std::chrono::seconds(120)};
    std::chrono::milliseconds machineNameDelay{std::chrono::seconds(5)};
  };

  AdminConsoleChannel(const ChannelParams& params, Environment env);
  ~AdminConsoleChannel() override;

  void setParentAccountName(const std::string& parent);
  std::string parentAccountName() const;
  // Starts the channel's work: the clock, one registration now, the registration timer.
  void adminPropagationServerTime(const std::string& token);
  // The poll loop; returns once the channel stops.
  void main() override;
  void registerAdminUser();
  void registerAdminForUser(const std::string& user, const std::string& profile, bool lastActivity);
  // The channel's observer of the "logOperationStatus" notices: one of the parent's sub-accounts
  // (or the parent itself) has its profile's alert-status file kept and is registered at once,
  // on the caller's thread.
  void logOperationStatus(const platform::Value& info);
  void resetServerTime();
  // Sets the stop flag and joins the clock and timer threads.
  void stop();

  std::string serverTime() const;
  std::int64_t sequence() const;
  std::string mpcNameForUserName(const std::string& user) const;
  // The registration post's body for one sub-account and profile.
  std::string registrationBody(const std::string& user, const std::string& profile, bool lastActivity);

 private:
  void runClock();
  void runRegisterTimer();
  void checkMachineName();
  struct Registration {
    std::string body, at, lbs, alerts;  // the post, and the account status, last status and alerts it carries
  };
  Registration registration(const std::string& user, const std::string& profile, bool lastActivity);
  TransportResult post(Endpoint endpoint, const std::string& body);

  Environment env_;
  std::shared_ptr<ChannelTransport> transport_;
  std::atomic<bool> cancel_{false};
  mutable std::mutex mutex_;  // the fields below; never held across a request
  std::string parent_;
  std::int64_t clockSeconds_ = 0;
  std::int64_t sequence_ = 0;
  std::int64_t retryCountForAuthFail_ = 0;
  std::string currentMachineName_;
  bool renamePending_ = false;  // a rename notice waits for its delay
  std::thread clockThread_, registerThread_, renameThread_;
};

}  // namespace remote
