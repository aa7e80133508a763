/*
 * Turns dictionary messages into length-prefixed frames and turns a byte stream back into
 * messages. Received bytes enter the decoder's single buffer through feed(), or through space()
 * followed by commit(). next() then takes a header, keeps its length in bodyLength_ until the
 * whole body is buffered, and parses the body in place. compact() reclaims the consumed front,
 * while end() frees the buffer and fixes the status that later calls return.
 */
#include "link/IPCMessageFrame.h"

#include <algorithm>
#include <cstring>

#include "platform/Json.h"

namespace {

void putLength(char* header, std::uint64_t length) {
  // Shifting makes the byte order independent of the host: 0x0102 is stored as 02 01 and six zero
  // bytes.
  for (std::size_t i = 0; i < IPCMessageFrame::kHeaderSize; ++i) header[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
}

// Past this a buffer emptied of its frames is given back rather than kept for the next ones.
constexpr std::size_t kKeptCapacity = 1024 * 1024;

}  // namespace

std::string IPCMessageFrame::lengthBytes(std::uint64_t length) {
  std::string bytes(kHeaderSize, '\0');
  putLength(bytes.data(), length);
  return bytes;
}

std::uint64_t IPCMessageFrame::readLength(const unsigned char* header) {
  std::uint64_t length = 0;
  // The cast comes before the shift because a promoted int could not be shifted by up to 56 bits.
  for (std::size_t i = 0; i < kHeaderSize; ++i) length |= static_cast<std::uint64_t>(header[i]) << (8 * i);
  return length;
}

std::string IPCMessageFrame::body(const platform::Value& message) {
  // An empty result must not go on to encodeBody(), which would make it a frame of length 0, and
  // the decoder rejects those.
  if (!message.isDictionary()) return {};
  return platform::json::serialize(message, false);
}

std::string IPCMessageFrame::encodeBody(std::string_view body) {
  std::string frame = lengthBytes(body.size());
  frame.append(body);
  return frame;
}

std::string IPCMessageFrame::encode(const platform::Value& message) {
  if (!message.isDictionary()) return {};
  // The body is written after room for its length, so the frame is made in one piece.
  std::string frame(kHeaderSize, '\0');
  platform::json::appendCompact(frame, message);
  // data() is taken only now, since appending the body may have reallocated the string.
  putLength(frame.data(), frame.size() - kHeaderSize);
  return frame;
}

std::optional<platform::Value> IPCMessageFrame::parseMessage(std::string_view body, bool requireData) {
  std::optional<platform::Value> parsed = platform::json::parse(body);
  if (!parsed || !parsed->isDictionary()) return std::nullopt;
  if (!(*parsed)["type"].isString()) return std::nullopt;
  // Only the presence of "data" is checked, so an empty string passes.
  if (requireData && !parsed->contains("data")) return std::nullopt;
  return parsed;
}

// ---- Decoder ----

IPCMessageFrame::Decoder::Decoder(std::uint64_t maxBodyLength, bool requireData, bool endOnBadBody)
    : maxBodyLength_(maxBodyLength), requireData_(requireData), endOnBadBody_(endOnBadBody) {}

void IPCMessageFrame::Decoder::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  // Only unread bytes are carried over, so size_ has to drop by consumed_ before consumed_ is
  // cleared.
  if (size_ > consumed_) std::memcpy(grown.get(), data_.get() + consumed_, size_ - consumed_);
  size_ -= consumed_;
  consumed_ = 0;
  data_ = std::move(grown);
  capacity_ = capacity;
}

std::span<char> IPCMessageFrame::Decoder::space(std::size_t atLeast) {
  if (ended_) {
    // end() released the buffer, so room is allocated again here, but size_ stays 0 and nothing
    // written there counts as buffered.
    size_ = consumed_ = 0;
    reserve(atLeast);
    return {data_.get(), capacity_};
  }
  if (capacity_ - size_ < atLeast) {
    // What is left moves to the front first; the buffer grows only when that is not enough.
    if (consumed_ > 0) {
      std::memmove(data_.get(), data_.get() + consumed_, size_ - consumed_);
      size_ -= consumed_;
      consumed_ = 0;
    }
    // Doubling keeps repeated growth cheap: with 65536 unread bytes filling the buffer and 65536
    // more asked for, the new capacity is 131072.
    if (capacity_ - size_ < atLeast) reserve(std::max(capacity_ * 2, size_ + atLeast));
  }
  return {data_.get() + size_, capacity_ - size_};
}

void IPCMessageFrame::Decoder::commit(std::size_t count) {
  if (ended_) return;
  // The clamp keeps size_ within capacity_ even if count exceeds the room handed out.
  size_ += std::min(count, capacity_ - size_);
}

void IPCMessageFrame::Decoder::feed(const void* bytes, std::size_t count) {
  if (ended_ || count == 0) return;
  std::memcpy(space(count).data(), bytes, count);
  size_ += count;
}

std::size_t IPCMessageFrame::Decoder::bytesWanted() const {
  if (ended_) return 0;
  const std::size_t have = buffered();
  // With 3 header bytes buffered this gives 5; once next() has read a header of 100 and 40 body
  // bytes are there, it gives 60.
  const std::uint64_t want = bodyLength_ ? *bodyLength_ : kHeaderSize;
  return want > have ? static_cast<std::size_t>(want - have) : 0;
}

IPCMessageFrame::Decoder::Status IPCMessageFrame::Decoder::end(Status status) {
  ended_ = status;
  data_.reset();
  capacity_ = size_ = consumed_ = 0;
  return status;
}

void IPCMessageFrame::Decoder::compact() {
  // Drop consumed bytes once they dominate, so a long stream of small frames stays cheap.
  if (consumed_ == size_) {
    size_ = consumed_ = 0;
    if (capacity_ > kKeptCapacity) {
      data_.reset();
      capacity_ = 0;
    }
  } else if (consumed_ > 4096 && consumed_ * 2 > size_) {
    // Fewer bytes are moved than were consumed: at consumed_ 5000 and size_ 9000, 4000 move.
    std::memmove(data_.get(), data_.get() + consumed_, size_ - consumed_);
    size_ -= consumed_;
    consumed_ = 0;
  }
}

IPCMessageFrame::Decoder::Status IPCMessageFrame::Decoder::next(platform::Value& message) {
  if (ended_) return *ended_;
  if (!bodyLength_) {
    if (buffered() < kHeaderSize) return Status::NeedMore;
    const std::uint64_t length = readLength(reinterpret_cast<const unsigned char*>(data_.get() + consumed_));
    // The header is consumed at once, so a later call resumes at the body through bodyLength_.
    consumed_ += kHeaderSize;
    if (length == 0) {
      if (endOnBadBody_) return end(Status::EmptyFrame);
      compact();
      return Status::BadBody;
    }
    // Ends the stream whatever endOnBadBody_ says, because skipping a body requires buffering it
    // whole first.
    if (length > maxBodyLength_) return end(Status::TooLarge);
    bodyLength_ = length;
  }
  if (buffered() < *bodyLength_) {
    compact();
    return Status::NeedMore;
  }
  // This view points into data_, so parsing must come before compact() or end() moves or frees the
  // bytes.
  const std::string_view bytes(data_.get() + consumed_, static_cast<std::size_t>(*bodyLength_));
  std::optional<platform::Value> parsed = parseMessage(bytes, requireData_);
  // Consumed before the result is checked, so after a skipped body the next header is already in
  // place.
  consumed_ += static_cast<std::size_t>(*bodyLength_);
  bodyLength_.reset();
  if (!parsed) {
    if (endOnBadBody_) return end(Status::BadBody);
    compact();
    return Status::BadBody;
  }
  compact();
  // Written only for Status::Frame; with any other status the caller's value is left untouched.
  message = std::move(*parsed);
  return Status::Frame;
}
