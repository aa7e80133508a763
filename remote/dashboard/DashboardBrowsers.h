#pragma once
// The dashboard browsers of a polling-flow session and the account's device entries, read from
// the account's "_browser" channel every `interval`.
//
// A live browser (announced less than 300 s before the server's time) starts the alive loop; one
// that shows this machine and profile also gets its poll channels and the full dashboard upload
// once; a browser of ours that went stale loses its channels and is removed from the server. A
// device entry naming this machine's device (its backup was adopted elsewhere) stops the user's
// operations; entries two days old are removed.
//
// Authentication failures renew the server time: at once the first time, after `authWait` every
// later time; a good read starts the count again. A failed read waits the interval, doubling up
// to the cap while it keeps failing.
//
// Threads: monitor() runs on the session's monitor thread until the session stops, the device
// check included (its few requests delay the next cycle, and nothing outlives the monitor). Any
// thread may read the list or remove all browsers. The lists are guarded by one lock, never held
// across a request.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "remote/channels/ChannelReadWriteOperation.h"
#include "remote/channels/ChannelTransport.h"

namespace remote {

class DashboardBrowsers {
 public:
  struct Hooks {
    // A browser showing this machine and profile was seen for the first time.
    std::function<void()> initializePersistence;
    // Every live browser entry: queue the log list when it changed, then flush.
    std::function<void()> watchLogsAndFlush;
    // Start the account's propagation channel, when the user has none running.
    std::function<void(const std::string& browserId)> startPropagationChannel;
    // This machine's backup was adopted by another computer.
    std::function<void(const std::string& user, const std::string& deviceId)> stopAllOperationOnMachineAdopt;
    // The poll channels of one browser.
    std::function<void(const std::string& browserId)> startOperationChannels;
    // Every good read of the list: the server answers again (records kept back can go now).
    std::function<void()> afterGoodRead;
  };
  struct Timing {
    std::chrono::milliseconds interval{std::chrono::seconds(10)};
    std::chrono::milliseconds authWait{std::chrono::seconds(120)};
    std::chrono::milliseconds backoffCap{std::chrono::seconds(120)};
  };

  DashboardBrowsers(ChannelSession& session, Hooks hooks, Timing timing);
  DashboardBrowsers(const DashboardBrowsers&) = delete;
  DashboardBrowsers& operator=(const DashboardBrowsers&) = delete;

  // The monitor loop; returns once the session stops, after stopping every poll channel.
  void monitor();

  // One browser list: the "browser" array, and the unscrambled server time.
  void setMachineList(const platform::Array& browsers, const std::string& plainServerTime);
  // The array-form list: items of the content codec joined by "###".
  void setMachineListForHalvern(const ChannelReply& element, const std::string& plainServerTime);
  // Device entries of the list.
  void checkForDeviceInfo(const platform::Array& devices, const std::string& plainServerTime);
  void RemoveDeviceInfo(const platform::Value& entry);
  // After this machine adopted another one's backup: tells the account (once).
  void pushDeviceInfoOnMachineAdopt(const platform::Value& adoptionDetails);

  std::vector<std::string> connectedBrowsersList() const;
  // Empties the list and stops every poll channel of the session.
  void removeAllBrowsers();

  // The local device identifier of a service user: "device_id" of the user's device file, else of
  // the user's entry in the machine's device file; "" when neither has one.
  static std::string getDeviceIDForUser(const std::string& user);

 private:
  struct Entry {
    std::string bid;
    std::int64_t time = 0;
    std::string stage;
  };
  // Applies one entry; true when it was live.
  bool applyEntry(const Entry& entry, std::int64_t now, std::vector<Entry>& inactive);
  void removeInactiveBrowsers(const std::vector<Entry>& entries);
  void removeInactiveBrowsersForHalvern(const std::vector<Entry>& entries);
  void stopChannelsOf(const std::string& bid);

  ChannelSession& session_;
  Hooks hooks_;
  Timing timing_;
  mutable std::mutex listMutex_;
  std::vector<std::string> connectedBrowsersList_;
  std::vector<std::string> deviceList_;
};

// The wire form of a device identifier: "7g3x" + id + "3y6p".
std::string deviceIdentifierWireForm(const std::string& deviceId);

// The two path lists joined: for "/" only "/" and paths under "/Volumes"; every path replaced by
// its first ancestor in the list; each path once (order not kept).
std::vector<std::string> filterBackupset(const std::vector<std::string>& first, const std::vector<std::string>& second);
// True for the home folders' two-level Library folders the service never backs up.
bool checkForDefaultExcludeContainsObject(const std::string& path);

}  // namespace remote
