#include "remote/channels/PropagationChannel.h"

#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/urlEncode.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "remote/session/PollPause.h"

namespace remote {

namespace text = platform::text;

namespace {
void remoteTrace(const std::string& line) { platform::trace(platform::TraceKind::Remote, line, true); }
}  // namespace

PropagationChannel::PropagationChannel(const ChannelParams& params, Hooks hooks)
    : ChannelReadWriteOperation(params), hooks_(std::move(hooks)) {
  transport_ = hooks_.transport ? hooks_.transport : std::make_shared<HttpsChannelTransport>(&cancel_);
}

PropagationChannel::~PropagationChannel() { cancel_ = true; }

void PropagationChannel::propagationServerTime(const std::string& token) {
  const std::string plain = urlEncode::decrtyptServerTime(token);
  std::lock_guard<std::mutex> lock(mutex_);
  startSeconds_ = plain.empty() || plain.size() > 18 || plain.find_first_not_of("0123456789") != std::string::npos
                      ? 0
                      : std::stoll(plain);
  startedAt_ = std::chrono::steady_clock::now();
}

std::string PropagationChannel::serverTime() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (startSeconds_ == 0) return {};
  const auto ticks = hooks_.clockTick.count() > 0 ? (std::chrono::steady_clock::now() - startedAt_) / hooks_.clockTick : 0;
  return urlEncode::encryptServerTime(std::to_string(startSeconds_ + 10 * static_cast<std::int64_t>(ticks)));
}

std::string PropagationChannel::channelName() const { return channelnames::prop(userName()); }

bool PropagationChannel::handleReply(const ChannelReply& reply) {
  if (reply.is(ReplyType::AuthenticationFailed)) {
    remoteTrace(text::format("Propagation channel: the token was refused, renewing it. \t\t\tUser: %@ Profile: %@",
                             {userName(), profileName()}));
    if (hooks_.renewServerTime)
      if (const std::optional<std::string> token = hooks_.renewServerTime(userName()); token && !token->empty())
        propagationServerTime(*token);
    return false;
  }
  if (reply.is(ReplyType::Data)) {
    const std::int64_t seq = reply.sequence();
    if (seq == sequence_.load()) return true;
    const std::string content = reply.decodedPayload();
    remoteTrace(text::format("Data received by account to account propagation : %ld bytes. \t\t\tUser: %@ Profile: %@",
                             {std::to_string(content.size()), userName(), profileName()}));
    const std::vector<std::string> profiles =
        hooks_.runningProfilesOf ? hooks_.runningProfilesOf(userName()) : std::vector<std::string>();
    if (hooks_.parsePropagationData) hooks_.parsePropagationData(content, userName(), profiles);
    sequence_ = seq;
  } else if (reply.is(ReplyType::Ok) || reply.is(ReplyType::Noop)) {
    sequence_ = reply.sequence();
  }
  return true;
}

void PropagationChannel::main() {
  remoteTrace(text::format("Propagation channel Start. \t\t\tbrowser: %@ User: %@ Profile: %@",
                           {browserId(), userName(), profileName()}));
  FailureBackoff backoff(hooks_.pollInterval, std::chrono::seconds(120));
  while (!stopOperation()) {
    std::chrono::milliseconds pause = hooks_.pollInterval;
    if (isRemoteReachability()) {
      const std::string st = serverTime();
      const TransportResult r =
          transport_->httpsCall(channelURL(serverIP(), portNo(), Endpoint::Sub),
                                "?cname=" +
                                    NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(
                                        channelName()) +
                                    "&seq=1&st=" + st);
      if (r.error)
        remoteTrace(text::format("Error code : %ld  while polling propagation channel User: %@ Profile: %@ ",
                                 {std::to_string(r.error->code), userName(), profileName()}));
      if (r.reply && handleReply(*r.reply)) {
        backoff.reset();
      } else if (r.reply) {
        // Renewed: the next pass comes at once; a server that keeps refusing is asked less often.
        const std::chrono::milliseconds wait = backoff.next();
        pause = wait > hooks_.pollInterval ? wait : std::chrono::milliseconds(0);
      } else {
        pause = backoff.next();  // a server that is down costs nothing
      }
    }
    if (waitUnlessStopped(pause)) break;
  }
  remoteTrace(text::format("stop Propagation Channel. \t\t\tUser: %@ Profile: %@", {userName(), profileName()}));
}

}  // namespace remote
