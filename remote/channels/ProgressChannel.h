#pragma once
// The progress channel of one dashboard browser (polling flow): every pass reads the browser's
// "_progress" channel, turns a backup-start message into an operation request, and pushes the
// next queued progress item. Runs on its own thread of the session's channel queue; other
// threads append items with `queueProgressItem`.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "remote/channels/ChannelReadWriteOperation.h"

namespace remote {

class ProgressChannel : public ChannelReadWriteOperation {
 public:
  explicit ProgressChannel(const ChannelParams& params) : ChannelReadWriteOperation(params) {}

  void main() override;
  // One backup-start message (decoded content).
  void parseData(const std::string& content);
  void queueProgressItem(std::string item);
  // Drops the queued items (a writer that sends an end item empties the queue first).
  void clearProgressItems();
  // Empties the queue and queues `item`, as one step for the poller.
  void replaceProgressItems(std::string item);
  std::vector<std::string> queuedProgressItems() const;

  std::int64_t sequence() const { return sequence_; }
  std::string channelName() const;

 private:
  std::int64_t sequence_ = 0;
  std::string operationType_ = "sub";
  std::string backUpSetName_;
  mutable std::mutex itemsMutex_;
  std::deque<std::string> items_;
  std::uint64_t emptied_ = 0;  // counts the emptyings of items_, under itemsMutex_
};

}  // namespace remote
