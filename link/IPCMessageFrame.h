#pragma once
// One message of the local link: an 8-byte little-endian length followed by that many bytes of
// compact JSON (an object with "type" and usually "data"). Used on every end of the link, so it
// holds no end's state: each reader passes the longest body it accepts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Value.h"

class IPCMessageFrame {
 public:
  static constexpr std::size_t kHeaderSize = 8;
  // Write tag of the length bytes; the body's tag is the sender's.
  static constexpr long kLengthTag = 76565;
  static constexpr long kBodyReadTag = 0;

  // The 8 length bytes of a body of `length` bytes.
  static std::string lengthBytes(std::uint64_t length);
  static std::uint64_t readLength(const unsigned char* header);
  // Compact JSON of `message`; empty when it is not a dictionary.
  static std::string body(const platform::Value& message);
  // Length bytes and body together; empty when `message` is not a dictionary.
  static std::string encode(const platform::Value& message);
  static std::string encodeBody(std::string_view body);

  // What a body must be for the daemon to act on it: a JSON object with a string "type" and a
  // "data" value. With `requireData` false the "data" value may be missing (the monitor reads
  // the flat "operationProgress" message).
  static std::optional<platform::Value> parseMessage(std::string_view body, bool requireData = true);

  // Turns a byte stream into whole frames. Feed it what the socket gives, in any pieces, then
  // take frames with next() until it says NeedMore. Once it reports an end it stays there and
  // ignores further bytes: a connection whose stream went wrong is not read any more.
  class Decoder {
   public:
    enum class Status {
      Frame,       // next() filled `message`
      NeedMore,    // no whole frame buffered yet
      EmptyFrame,  // a header of length 0: reading ends
      BadBody,     // not JSON, not an object, or without "type"/"data": reading ends
      TooLarge,    // the header announces more than the cap: the connection should close
    };

    // A header announcing more than `maxBodyLength` bytes ends reading (TooLarge). With
    // `endOnBadBody` false a bad body (or a header of length 0) is reported as BadBody and
    // skipped, and reading goes on with the next frame (the monitor drops such messages).
    explicit Decoder(std::uint64_t maxBodyLength, bool requireData = true, bool endOnBadBody = true);

    void feed(const void* bytes, std::size_t count);
    void feed(std::string_view bytes) { feed(bytes.data(), bytes.size()); }
    // For reading straight into the decoder: room for at least `atLeast` bytes after what is
    // buffered, then commit() the bytes put at its start. The room stays valid until the next
    // call on the decoder. Once ended, the room is scratch space and committed bytes are dropped.
    std::span<char> space(std::size_t atLeast);
    void commit(std::size_t count);
    Status next(platform::Value& message);

    // True once an end was reported.
    bool ended() const { return ended_.has_value(); }
    // Bytes still wanted before the current header or body is complete (0 once ended).
    std::size_t bytesWanted() const;
    std::size_t buffered() const { return size_ - consumed_; }

   private:
    Status end(Status status);
    void compact();
    void reserve(std::size_t capacity);

    std::uint64_t maxBodyLength_;
    bool requireData_;
    bool endOnBadBody_;
    // Bytes [consumed_, size_) of data_ are buffered; frames are read where they lie.
    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    std::size_t consumed_ = 0;
    std::optional<std::uint64_t> bodyLength_;  // set once a header has been read
    std::optional<Status> ended_;
  };
};
