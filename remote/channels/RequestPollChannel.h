#pragma once
// The two poll channels of one dashboard browser in the polling flow, beside its progress
// channel: `RequestChannel` reads the browser's "_req" channel and hands each new request to the
// settings/schedule/backup-set/start-stop dispatcher; `WebSockChannel` reads its "_websock"
// channel, hands each new command to the restore/information/log/tree-view dispatcher and posts
// the answer back.
//
// A command is handled once per sequence number the server gives it: the last number is kept
// across failed requests (a server that is down, restarted or answering nothing), so a command
// the server hands out again is not handled again. A failing request waits, doubling from the
// poll interval up to the cap, instead of being repeated at once; a server that answers "nothing
// new" at once costs one request per `idleGap` at most.
//
// Each runs `main()` on its own thread of the session's channel queue until it or its session
// stops; the sequence and form fields are touched by that thread only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "remote/channels/ChannelReadWriteOperation.h"

namespace remote {

struct PollTiming {
  std::chrono::milliseconds interval{std::chrono::seconds(5)};       // request channel between reads
  std::chrono::milliseconds unreachable{std::chrono::seconds(30)};   // websock channel while the network is down
  std::chrono::milliseconds idleGap{std::chrono::seconds(1)};        // websock channel after "nothing new"
  std::chrono::milliseconds backoffCap{std::chrono::seconds(120)};
};

class RequestChannel : public ChannelReadWriteOperation {
 public:
  RequestChannel(const ChannelParams& params, PollTiming timing = {}) : ChannelReadWriteOperation(params), timing_(timing) {}
  void main() override;
  std::int64_t sequence() const { return sequence_.load(); }
  std::string channelName() const;

 private:
  PollTiming timing_;
  std::atomic<std::int64_t> sequence_{0};
};

class WebSockChannel : public ChannelReadWriteOperation {
 public:
  WebSockChannel(const ChannelParams& params, PollTiming timing = {}) : ChannelReadWriteOperation(params), timing_(timing) {}
  void main() override;
  std::int64_t sequence() const { return sequence_.load(); }
  std::string channelName() const;

 private:
  PollTiming timing_;
  std::atomic<std::int64_t> sequence_{0};
};

}  // namespace remote
