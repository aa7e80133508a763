/*
 * Turns messages into frames, a length header followed by a JSON body, and a byte stream back into
 * messages. A sender uses encode, or body and encodeBody apart. A receiver feeds whatever bytes
 * arrive to a Decoder and calls next until it reports NeedMore; bytesWanted tells how much to
 * read. After an error the Decoder stays ended and repeats that status.
 */
#include "daemon/IPCMessageFrame.h"

#include <cstring>

#include "platform/Json.h"

std::string IPCMessageFrame::lengthBytes(std::uint64_t length) {
  std::string bytes(kHeaderSize, '\0');
  // The lowest byte goes first, whatever the machine's own order: 300 (0x012C) is written as 2C,
  // 01 and then zeros. readLength reverses this.
  for (std::size_t i = 0; i < kHeaderSize; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return bytes;
}

std::uint64_t IPCMessageFrame::readLength(const unsigned char* header) {
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < kHeaderSize; ++i) length |= static_cast<std::uint64_t>(header[i]) << (8 * i);
  return length;
}

std::string IPCMessageFrame::body(const platform::Value& message) {
  // The empty string stands for "no message"; encode passes it on instead of making a frame with
  // an empty body, which the Decoder would refuse.
  if (!message.isDictionary()) return {};
  return platform::json::serialize(message, false);
}

std::string IPCMessageFrame::encodeBody(std::string_view body) {
  std::string frame = lengthBytes(body.size());
  frame.append(body);
  return frame;
}

std::string IPCMessageFrame::encode(const platform::Value& message) {
  const std::string json = body(message);
  if (json.empty()) return {};
  return encodeBody(json);
}

std::optional<platform::Value> IPCMessageFrame::parseMessage(std::string_view body, bool requireData) {
  std::optional<platform::Value> parsed = platform::json::parse(body);
  if (!parsed || !parsed->isDictionary()) return std::nullopt;
  if (!(*parsed)["type"].isString()) return std::nullopt;
  if (requireData && !parsed->contains("data")) return std::nullopt;
  return parsed;
}

// ---- Decoder ----

IPCMessageFrame::Decoder::Decoder(std::uint64_t maxBodyLength, bool requireData)
    : maxBodyLength_(maxBodyLength), requireData_(requireData) {}

void IPCMessageFrame::Decoder::feed(const void* bytes, std::size_t count) {
  if (ended_ || count == 0) return;
  buffer_.append(static_cast<const char*>(bytes), count);
}

std::size_t IPCMessageFrame::Decoder::bytesWanted() const {
  if (ended_) return 0;
  const std::size_t have = buffered();
  // Until next() has read a header, the header's size is wanted, afterwards the body's. With a
  // body of 10 bytes announced and 4 buffered, the answer is 6.
  const std::uint64_t want = bodyLength_ ? *bodyLength_ : kHeaderSize;
  return want > have ? static_cast<std::size_t>(want - have) : 0;
}

IPCMessageFrame::Decoder::Status IPCMessageFrame::Decoder::end(Status status) {
  ended_ = status;
  buffer_.clear();
  buffer_.shrink_to_fit();
  consumed_ = 0;
  return status;
}

void IPCMessageFrame::Decoder::compact() {
  // Drop consumed bytes once they dominate, so a long stream of small frames stays cheap.
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > 4096 && consumed_ * 2 > buffer_.size()) {
    // With 5000 bytes consumed out of 8000, the remaining 3000 move to the front; with 5000 out of
    // 20000 nothing moves yet.
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
}

IPCMessageFrame::Decoder::Status IPCMessageFrame::Decoder::next(platform::Value& message) {
  if (ended_) return *ended_;
  if (!bodyLength_) {
    if (buffered() < kHeaderSize) return Status::NeedMore;
    const std::uint64_t length = readLength(reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_));
    consumed_ += kHeaderSize;
    if (length == 0) return end(Status::EmptyFrame);
    // The limit is checked on the header alone, before waiting for or collecting the body.
    if (length > maxBodyLength_) return end(Status::TooLarge);
    // The length is kept across calls, because the header is already consumed when the body
    // arrives in later pieces.
    bodyLength_ = length;
  }
  if (buffered() < *bodyLength_) {
    compact();
    return Status::NeedMore;
  }
  // This view points into buffer_, so compact() may run only after parsing is done.
  const std::string_view bytes(buffer_.data() + consumed_, static_cast<std::size_t>(*bodyLength_));
  std::optional<platform::Value> parsed = parseMessage(bytes, requireData_);
  consumed_ += static_cast<std::size_t>(*bodyLength_);
  bodyLength_.reset();
  if (!parsed) return end(Status::BadBody);
  compact();
  // `message` is written just for a Frame; with another status the caller's value is unchanged.
  message = std::move(*parsed);
  return Status::Frame;
}
