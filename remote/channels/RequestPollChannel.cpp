#include "remote/channels/RequestPollChannel.h"

#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/session/PollPause.h"

namespace remote {

namespace {
namespace text = platform::text;
void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }

// The answer as the channel server carries it: text as it is, anything else as JSON.
std::string answerText(const std::optional<platform::Value>& answer) {
  if (!answer || answer->isNull()) return {};
  if (answer->isString()) return answer->asString();
  return platform::json::serialize(*answer);
}
}  // namespace

std::string RequestChannel::channelName() const {
  return channelnames::request(userName(), macId(), profileName(), browserId());
}

void RequestChannel::main() {
  ChannelSession* session = connectedChannelDelegates();
  if (!session) return;
  remoteTrace(text::format("Request channel Start. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {browserId(), userName(), profileName()}));
  FailureBackoff backoff(timing_.interval, timing_.backoffCap);
  while (!stopOperation() && !session->stopOperation()) {
    if (!isRemoteReachability()) {
      if (waitUnlessStopped(timing_.interval)) break;
      continue;
    }
    const TransportResult r = httpsCall(channelURL(serverIP(), portNo(), Endpoint::Sub),
                                        forms::subRequest(channelName(), session->serverTime()));
    if (r.error)
      remoteTrace(text::format("Error code : %ld  while polling request channel User: %@ Profile: %@ ",
                               {std::to_string(r.error->code), userName(), profileName()}));
    std::chrono::milliseconds pause = timing_.interval;
    if (!r.reply || r.reply->is(ReplyType::AuthenticationFailed)) {
      // The kept sequence stays: a command the server hands out again after this is not new.
      pause = backoff.next();
    } else {
      backoff.reset();
      const std::int64_t seq = r.reply->sequence();
      if (r.reply->is(ReplyType::Data)) {
        if (seq != sequence_) {
          sequence_ = seq;
          parseData(platform::Value(r.reply->decodedPayload()), std::nullopt);
        }
      } else if ((r.reply->is(ReplyType::Ok) || r.reply->is(ReplyType::Noop)) && seq != 0) {
        sequence_ = seq;
      }
    }
    if (waitUnlessStopped(pause)) break;
  }
  remoteTrace(text::format("Stop Request Channel. \t\t\tUser: %@ Profile: %@", {userName(), profileName()}));
}

std::string WebSockChannel::channelName() const {
  return channelnames::websock(userName(), macId(), profileName(), browserId());
}

void WebSockChannel::main() {
  ChannelSession* session = connectedChannelDelegates();
  if (!session) return;
  const std::string name = channelName();
  std::string httpsMakeUrl = forms::websockRead(name);
  Endpoint operationType = Endpoint::Sub;
  remoteTrace(text::format("Websock channel Start. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {browserId(), userName(), profileName()}));
  FailureBackoff backoff(timing_.idleGap, timing_.backoffCap);
  while (!stopOperation() && !session->stopOperation()) {
    if (!isRemoteReachability()) {
      if (waitUnlessStopped(timing_.unreachable)) break;
      continue;
    }
    const TransportResult r = httpsCall(channelURL(serverIP(), portNo(), operationType),
                                        forms::withServerTime(httpsMakeUrl, session->serverTime()));
    if (r.error)
      remoteTrace(text::format("Error code : %ld  while polling/fetching data from websock channel User: %@ Profile: %@ ",
                               {std::to_string(r.error->code), userName(), profileName()}));
    if (!r.reply || r.reply->is(ReplyType::AuthenticationFailed)) {
      // The same request again after the pause, so an answer that did not get through is sent
      // again; the kept sequence stays, so a command handed out again is not handled twice.
      if (waitUnlessStopped(backoff.next())) break;
      continue;
    }
    backoff.reset();
    const std::int64_t seq = r.reply->sequence();
    if (r.reply->is(ReplyType::Data)) {
      if (seq == sequence_) {
        // Handled before and answered: read on without sending the answer twice.
        operationType = Endpoint::Websockr;
        if (waitUnlessStopped(timing_.idleGap)) break;
        continue;
      }
      const std::string command = r.reply->decodedPayload();
      const std::string answer = answerText(parseWebSockData(platform::Value(command), std::nullopt));
      sequence_ = seq;
      if (r.reply->payload()) {
        if (!answer.empty()) {
          operationType = Endpoint::Websock;
          httpsMakeUrl = forms::websockAnswer(name, answer);
        } else {
          operationType = Endpoint::Websockr;
          httpsMakeUrl = forms::websockRead(name);
        }
      }
      continue;  // the server holds the next read until it has something to say
    }
    if (r.reply->is(ReplyType::Ok) || r.reply->is(ReplyType::Noop)) {
      if (seq != 0) sequence_ = seq;
      operationType = Endpoint::Websockr;
    }
    if (waitUnlessStopped(timing_.idleGap)) break;
  }
  remoteTrace(text::format("Stop WebsockChannel. \t\t\tUser: %@ Profile: %@", {userName(), profileName()}));
}

}  // namespace remote
