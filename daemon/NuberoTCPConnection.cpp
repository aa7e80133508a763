#include "daemon/NuberoTCPConnection.h"

#include <algorithm>
#include <optional>
#include <span>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "link/PeerCredentials.h"
#include "logging/HVBackupProgressLogger.h"

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;

// While the messages of one read are handled, the frames that handlers queue on the main loop
// wait; then each connection writes all of its frames at once, so an answer of several frames
// costs the peer one wake-up and the daemon one system call. They wait for the end of the loop's
// pass over the reads that were ready together, and so do the trace lines those messages held
// (HeldFlushes): the pass writes its traces in one go, before any of its answers leaves.
thread_local int tReadPasses = 0;
thread_local std::vector<std::shared_ptr<NuberoTCPConnection>> tHeld;
thread_local std::optional<HVBackupProgressLogger::DeferredFlushes> tPassTraces;
}  // namespace

struct HoldWrites {
  explicit HoldWrites(const boost::asio::any_io_executor& executor) {
    ++tReadPasses;
    if (tPassTraces) return;
    tPassTraces.emplace();
    // Behind the completions already queued: the other reads that were ready with this one.
    boost::asio::post(executor, [] { NuberoTCPConnection::endPass(); });
  }
  ~HoldWrites() { --tReadPasses; }
  HoldWrites(const HoldWrites&) = delete;
  HoldWrites& operator=(const HoldWrites&) = delete;
};

void NuberoTCPConnection::endPass() {
  tPassTraces.reset();  // the traces first: an answer never leaves before its trace line
  releaseHeld();
}

void NuberoTCPConnection::releaseHeld() {
  // By index: the list keeps its storage from one read to the next.
  for (std::size_t i = 0; i < tHeld.size(); ++i) {
    const std::shared_ptr<NuberoTCPConnection> c = tHeld[i];
    c->held_ = false;
    if (!c->writing_) c->writeNext();
  }
  tHeld.clear();
}

std::shared_ptr<NuberoTCPConnection> NuberoTCPConnection::adopt(boost::asio::ip::tcp::socket socket,
                                                                std::uint64_t maxBodyLength,
                                                                std::size_t maxPendingOutput) {
  return std::shared_ptr<NuberoTCPConnection>(
      new NuberoTCPConnection(std::move(socket), maxBodyLength, maxPendingOutput));
}

NuberoTCPConnection::NuberoTCPConnection(boost::asio::ip::tcp::socket socket, std::uint64_t maxBodyLength,
                                         std::size_t maxPendingOutput)
    : socket_(std::move(socket)),
      decoder_(maxBodyLength, true),
      maxPendingOutput_(maxPendingOutput) {
  boost::system::error_code error;
  // Frames are small and often sent in twos (an update, then an answer): without this the second
  // waits for the peer's delayed acknowledgement of the first.
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), error);
  // Writes are tried at once and never wait (reads are all asynchronous).
  socket_.non_blocking(true, error);
  const auto local = socket_.local_endpoint(error);
  const auto remote = socket_.remote_endpoint(error);
  if (error) return;  // the peer has gone already; reading will notice
  localPort_ = local.port();
  remotePort_ = remote.port();
  if (local.address().is_v4() && remote.address().is_v4()) {
    PeerCredentials::Endpoints endpoints;
    endpoints.peerAddress = remote.address().to_v4().to_uint();
    endpoints.peerPort = remote.port();
    endpoints.localAddress = local.address().to_v4().to_uint();
    endpoints.localPort = local.port();
    peerUid_ = PeerCredentials::uidOfLoopbackPeer(endpoints);
    if (peerUid_) peerAccount_ = PeerCredentials::accountName(*peerUid_);
  }
}

NuberoTCPConnection::~NuberoTCPConnection() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void NuberoTCPConnection::start(MessageHandler onMessage, CloseHandler onClose) {
  onMessage_ = std::move(onMessage);
  onClose_ = std::move(onClose);
  boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->readMore(); });
}

void NuberoTCPConnection::readMore() {
  if (finished_) return;
  // Straight into the decoder, where the frames are then read in place.
  const std::span<char> room = decoder_.space(kReadChunk);
  socket_.async_read_some(boost::asio::buffer(room.data(), room.size()),
                          [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                            self->onRead(error, count);
                          });
}

void NuberoTCPConnection::onRead(const boost::system::error_code& error, std::size_t count) {
  if (finished_) return;
  if (error) {
    finish();
    return;
  }
  if (!reading_) {  // reading has ended: the bytes are dropped, the close is still seen
    readMore();
    return;
  }
  decoder_.commit(count);
  const HoldWrites hold(socket_.get_executor());
  for (;;) {
    platform::Value message;
    const auto status = decoder_.next(message);
    if (status == IPCMessageFrame::Decoder::Status::NeedMore) break;
    if (status == IPCMessageFrame::Decoder::Status::Frame) {
      if (onMessage_) {
        // A handler's failure ends with that message; the link goes on.
        try {
          onMessage_(shared_from_this(), std::move(message));
        } catch (...) {
        }
      }
      if (finished_) return;  // the handler closed it
      continue;
    }
    reading_ = false;
    if (status == IPCMessageFrame::Decoder::Status::TooLarge) {
      finish();
      return;
    }
    break;  // length 0 or a bad body
  }
  // The next read waits its turn behind the work already queued on the main loop (other peers'
  // messages, this one's answer going out): while the loop is busy, the peer's next frame has
  // usually arrived by then and is read at once, without a failed read and a wait for readiness.
  boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->readMore(); });
}

void NuberoTCPConnection::writeFrame(const std::string& lengthBytes, long /*lengthTag*/, const std::string& body,
                                     long /*bodyTag*/) {
  if (!open_) return;
  std::string frame;
  frame.reserve(lengthBytes.size() + body.size());
  frame.append(lengthBytes).append(body);
  queueFrame(std::move(frame));
}

bool NuberoTCPConnection::sendMessage(const platform::Value& message, long /*tag*/) {
  std::string frame = IPCMessageFrame::encode(message);
  if (frame.empty()) return false;
  if (open_) queueFrame(std::move(frame));
  return true;
}

void NuberoTCPConnection::queueFrame(std::string frame) {
  const std::size_t size = frame.size();
  // A peer that stops reading must not make the daemon keep its output for ever.
  if (pendingOutput_.fetch_add(size) + size > maxPendingOutput_) {
    pendingOutput_.fetch_sub(size);
    if (!outputOverflowed_.exchange(true)) {
      boost::asio::post(socket_.get_executor(), [self = shared_from_this()] {
        if (self->finished_) return;
        HVBackupProgressLogger::progressLogger().logDaemonTrace(
            "Closing socket with port " + std::to_string(self->localPort_) + ": its peer leaves more than " +
                std::to_string(self->maxPendingOutput_) + " bytes unread",
            true);
        self->finish();
      });
    }
    return;
  }
  framesQueued_.fetch_add(1);
  // On the main loop (the dispatcher answering) the frame is queued at once, without a pass
  // through the loop; other threads hand it over.
  boost::asio::dispatch(socket_.get_executor(),
                        [self = shared_from_this(), frame = std::move(frame)]() mutable { self->enqueue(std::move(frame)); });
}

void NuberoTCPConnection::enqueue(std::string frame) {
  if (finished_) {
    pendingOutput_.fetch_sub(frame.size());
    return;
  }
  writeQueue_.push_back(std::move(frame));
  if (writing_ || held_) return;
  if (tReadPasses > 0) {
    held_ = true;
    tHeld.push_back(shared_from_this());
    return;
  }
  writeNext();
}

void NuberoTCPConnection::gatherQueued() {
  outBuffers_.clear();
  for (const std::string& frame : writeQueue_) outBuffers_.push_back(boost::asio::buffer(frame));
  if (!outBuffers_.empty()) outBuffers_.front() += frontWritten_;
}

void NuberoTCPConnection::dropWritten(std::size_t count) {
  while (count > 0 && !writeQueue_.empty()) {
    const std::size_t left = writeQueue_.front().size() - frontWritten_;
    if (count < left) {
      frontWritten_ += count;
      return;
    }
    count -= left;
    pendingOutput_.fetch_sub(writeQueue_.front().size());
    writeQueue_.pop_front();
    frontWritten_ = 0;
  }
}

void NuberoTCPConnection::writeNext() {
  // Every queued frame in one gathered write, straight away: a small answer usually goes whole,
  // and then nothing waits its turn on the loop. What the socket cannot take now is written when
  // it has room; frames queued meanwhile follow in the next write.
  while (!finished_ && !writeQueue_.empty()) {
    gatherQueued();
    const std::size_t gathered = boost::asio::buffer_size(outBuffers_);
    boost::system::error_code error;
    // One frame goes as a plain send.
    const std::size_t sent = outBuffers_.size() == 1 ? socket_.write_some(outBuffers_.front(), error)
                                                     : socket_.write_some(outBuffers_, error);
    // A failed write is left to the asynchronous one, which fails too and closes the connection
    // from its own handler: never inside the caller that queued the frame.
    if (error) break;
    dropWritten(sent);
    if (sent < gathered) break;
  }
  if (finished_ || writeQueue_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  gatherQueued();
  boost::asio::async_write(socket_, outBuffers_,
                           [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                             if (self->finished_) return;
                             if (error) {
                               self->finish();
                               return;
                             }
                             self->dropWritten(count);
                             self->writeNext();
                           });
}

void NuberoTCPConnection::beginReplay() {
  replayOpen_ = true;
  replayFrom_ = framesQueued_.load();
  replayAt_ = writeQueue_.size();
  // Nothing queued from here on leaves before the caller returns to the loop.
  replayHeld_ = !finished_ && (tReadPasses > 0 || writing_ || held_);
}

void NuberoTCPConnection::endReplay() {
  if (!replayOpen_) return;
  replayOpen_ = false;
  const bool settled = settledAt_ && *settledAt_ == replayFrom_;
  settledAt_.reset();
  // Every frame counted since the start is in the queue, in order, and none of it has left: the
  // replay is exactly the queue's tail. Otherwise what the peer holds is not known.
  const std::uint64_t counted = framesQueued_.load() - replayFrom_;
  if (!replayHeld_ || finished_ || writeQueue_.size() < replayAt_ || writeQueue_.size() - replayAt_ != counted) {
    lastReplay_.reset();
    return;
  }
  std::vector<std::string> replay(writeQueue_.begin() + static_cast<std::ptrdiff_t>(replayAt_), writeQueue_.end());
  if (settled && lastReplay_) {
    // The leading frames the peer holds already go. From the first new one on, every frame goes
    // as it came: the new one may change what those after it set.
    std::size_t held = 0;
    while (replayAt_ + held < writeQueue_.size() &&
           std::find(lastReplay_->begin(), lastReplay_->end(), writeQueue_[replayAt_ + held]) != lastReplay_->end())
      ++held;
    if (held > 0) {
      // Off the back and on again: a write in progress keeps pointing at the frames before these.
      std::vector<std::string> after(std::make_move_iterator(writeQueue_.begin() + static_cast<std::ptrdiff_t>(replayAt_ + held)),
                                     std::make_move_iterator(writeQueue_.end()));
      while (writeQueue_.size() > replayAt_) {
        if (writeQueue_.size() <= replayAt_ + held) pendingOutput_.fetch_sub(writeQueue_.back().size());
        writeQueue_.pop_back();
      }
      for (std::string& frame : after) writeQueue_.push_back(std::move(frame));
    }
  }
  lastReplay_ = std::move(replay);
}

void NuberoTCPConnection::settleReplay() {
  if (lastReplay_) settledAt_ = framesQueued_.load();
}

void NuberoTCPConnection::close() {
  boost::asio::post(socket_.get_executor(), [self = shared_from_this()] { self->finish(); });
}

void NuberoTCPConnection::finish() {
  if (finished_) return;
  finished_ = true;
  open_ = false;
  reading_ = false;
  for (const std::string& frame : writeQueue_) pendingOutput_.fetch_sub(frame.size());
  writeQueue_.clear();
  frontWritten_ = 0;
  writing_ = false;
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  CloseHandler onClose = std::move(onClose_);
  onMessage_ = nullptr;
  if (onClose) onClose(shared_from_this());
}
