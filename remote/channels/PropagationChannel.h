#pragma once
// The account-to-account propagation channel of one service user (polling flow): every pass reads
// "<user>_prop" on the channel server and hands each new data item to the settings store for
// every running session of that user. It keeps its own server clock from the token it started
// with (+10 s per tick), renewed when the server refuses it. Runs on a thread of the daemon's propagation queue; it
// has its own transport, so it outlives the session that started it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/channels/ChannelReadWriteOperation.h"

namespace remote {

class PropagationChannel : public ChannelReadWriteOperation {
 public:
  struct Hooks {
    // Profiles whose running session serves `user`.
    std::function<std::vector<std::string>(const std::string& user)> runningProfilesOf;
    // The settings store's intake of a propagated document.
    std::function<void(const std::string& content, const std::string& user, const std::vector<std::string>& profiles)>
        parsePropagationData;
    // A fresh scrambled token for `user` after the server refused the channel's (none: no renewal).
    std::function<std::optional<std::string>(const std::string& user)> renewServerTime;
    std::shared_ptr<ChannelTransport> transport;  // none: HttpsChannelTransport
    std::chrono::milliseconds pollInterval{std::chrono::seconds(5)};
    std::chrono::milliseconds clockTick{std::chrono::seconds(10)};
  };

  PropagationChannel(const ChannelParams& params, Hooks hooks);
  ~PropagationChannel() override;

  // Starts the clock from a scrambled server-time token.
  void propagationServerTime(const std::string& token);
  void main() override;
  // Stops the channel and ends a request in flight.
  void cancel() {
    cancel_ = true;
    setStopOperation(true);
  }
  // One reply of the channel server; false when it refused the token (renewed, when it can be).
  bool handleReply(const ChannelReply& reply);

  std::int64_t sequence() const { return sequence_.load(); }
  std::string serverTime() const;  // scrambled, as the channel server wants it
  std::string channelName() const;

 private:
  Hooks hooks_;
  std::shared_ptr<ChannelTransport> transport_;
  std::atomic<bool> cancel_{false};
  std::atomic<std::int64_t> sequence_{0};
  mutable std::mutex mutex_;  // guards the clock
  std::int64_t startSeconds_ = 0;
  std::chrono::steady_clock::time_point startedAt_{};
};

}  // namespace remote
