/*
 * Polls one browser's progress channel and relays in both directions: backup-start messages become
 * performAction() calls, and queued progress items are pushed out one per pass. main() polls,
 * handles the reply, pushes the front item and waits, until the operation or its session stops. An
 * item is taken only after the poll got a reply, so the queue is left alone while the server is
 * down. Writers on other threads meet the loop in items_ and emptied_, both guarded by
 * itemsMutex_.
 */
#include "remote/channels/ProgressChannel.h"

#include <algorithm>

#include "foundation/xml/HVXMLParserController.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/session/PollPause.h"

namespace remote {

namespace {
namespace text = platform::text;
void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }
}  // namespace

std::string ProgressChannel::channelName() const {
  return channelnames::progress(userName(), macId(), profileName(), browserId());
}

void ProgressChannel::queueProgressItem(std::string item) {
  std::lock_guard<std::mutex> lock(itemsMutex_);
  items_.push_back(std::move(item));
}

// The count goes up even if the queue is already empty, because the poller may be holding an item
// it has taken out and would otherwise put back.
void ProgressChannel::clearProgressItems() {
  std::lock_guard<std::mutex> lock(itemsMutex_);
  ++emptied_;
  items_.clear();
}

// Example: the poller took A at count 0, then a writer puts in E here and the count becomes 1. If
// the push of A fails, 0 no longer matches 1, so A is dropped and the queue stays [E]. A plain
// queueProgressItem() leaves the count alone, so A would return to the front.
void ProgressChannel::replaceProgressItems(std::string item) {
  std::lock_guard<std::mutex> lock(itemsMutex_);
  ++emptied_;
  items_.clear();
  items_.push_back(std::move(item));
}

std::vector<std::string> ProgressChannel::queuedProgressItems() const {
  std::lock_guard<std::mutex> lock(itemsMutex_);
  return {items_.begin(), items_.end()};
}

void ProgressChannel::main() {
  ChannelSession* session = connectedChannelDelegates();
  if (!session) return;
  const std::chrono::milliseconds pass = std::chrono::seconds(5);
  FailureBackoff backoff(pass, std::chrono::seconds(120));
  std::chrono::milliseconds pause = pass;
  // The fixed part of the form; the server time is added anew for each poll.
  const std::string kept = forms::websockRead(channelName());  // "?cname=..&seq=1"
  while (!stopOperation() && !session->stopOperation()) {
    if (!isRemoteReachability()) {
      if (waitUnlessStopped(pass)) break;
      continue;
    }
    // Chosen by the previous pass: Push if it took an item, even one whose push failed, otherwise
    // Sub.
    const Endpoint endpoint = operationType_ == "push" ? Endpoint::Push : Endpoint::Sub;
    const TransportResult r = httpsCall(channelURL(serverIP(), portNo(), endpoint),
                                        forms::withServerTime(kept, session->serverTime()));
    if (r.error)
      remoteTrace(text::format("Error code : %ld  while polling/fetching from progress channel User: %@ Profile: %@ ",
                               {std::to_string(r.error->code), userName(), profileName()}));
    if (r.reply) {
      backoff.reset();
      pause = pass;
      const std::int64_t seq = r.reply->sequence();
      if (r.reply->is(ReplyType::Data)) {
        // A message delivered again with the same sequence is skipped, so it does not start a
        // second backup.
        if (seq != sequence_) {
          sequence_ = seq;
          parseData(r.reply->decodedPayload());
        }
      } else if (r.reply->is(ReplyType::Ok) || r.reply->is(ReplyType::Noop)) {
        if (seq != 0) sequence_ = seq;
        // parseData() falls back on this name when a message holds no items, so an Ok or Noop
        // reply ends that memory.
        backUpSetName_.clear();
      }
      std::string item;
      std::uint64_t generation = 0;
      {
        // The lock covers just the removal, so writers do not wait for the network call below. An
        // empty string counts as no item.
        std::lock_guard<std::mutex> lock(itemsMutex_);
        generation = emptied_;
        if (!items_.empty()) {
          item = std::move(items_.front());
          items_.pop_front();
        }
      }
      if (!item.empty()) {
        const TransportResult pushed = httpsCall(channelURL(serverIP(), portNo(), Endpoint::Push),
                                                 forms::pushItem(channelName(), item, session->serverTime()));
        if (pushed.error) {
          remoteTrace(text::format("Error  : %@  while pushing progress data User: %@ Profile: %@ ",
                                   {std::to_string(pushed.error->code), userName(), profileName()}));
          // Kept for the next pass rather than lost, unless a writer emptied the queue meanwhile
          // (an end item then stays the last one).
          std::lock_guard<std::mutex> lock(itemsMutex_);
          if (emptied_ == generation) items_.push_front(std::move(item));
        }
        operationType_ = "push";
      } else {
        operationType_ = "sub";
      }
    } else {
      // No reply: the server is down or failing; wait longer each time, up to the cap.
      pause = backoff.next();
    }
    if (waitUnlessStopped(pause)) break;
  }
  remoteTrace(text::format("Stop ProgressChannel. \t\t\tUser: %@ Profile: %@", {userName(), profileName()}));
}

void ProgressChannel::parseData(const std::string& content) {
  if (content.empty() || refusedWhileDisabled()) return;
  HVXMLParserController parser(content);
  parser.parseXML();
  if (!parser.iTemArray().empty()) {
    const platform::Value& item = parser.iTemArray().front();
    // Only the first item is looked at. One without a set name, or for another session, returns
    // before backUpSetName_ changes.
    if (!item.contains("backupsetname")) return;
    if (!isForThisSession(item)) return;
    backUpSetName_ = item["backupsetname"].toString();
  }
  // For profile "alice", "Default BackupSet_alice" requests types 0/0/0 and "LocalBackupSet_alice"
  // requests 1/0/8; another name does nothing.
  if (backUpSetName_ == "Default BackupSet_" + profileName()) {
    remoteTrace(text::format("Progress channel. Online Backup Start. \t\t\tbrowser: %@ User: %@ Profile: %@ ",
                             {browserId(), userName(), profileName()}));
    remoteTrace(text::format("Online Backup Started/  \t\t\tbrowser: %@ User: %@ Profile: %@ ",
                             {browserId(), userName(), profileName()}));
    performAction(0, platform::Value::dictionary(
                         {{"operationType", 0}, {"operationStartType", 0}, {"operationDetailedType", 0}}));
  } else if (backUpSetName_ == "LocalBackupSet_" + profileName()) {
    remoteTrace(text::format("Progress channel. Local Backup Start. \t\t\tbrowser: %@ User: %@ Profile: %@ ",
                             {browserId(), userName(), profileName()}));
    remoteTrace(text::format("Local Backup Started/  \t\t\tbrowser: %@ User: %@ Profile: %@ ",
                             {browserId(), userName(), profileName()}));
    performAction(0, platform::Value::dictionary(
                         {{"operationType", 1}, {"operationStartType", 0}, {"operationDetailedType", 8}}));
  }
}

}  // namespace remote
