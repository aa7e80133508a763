#include "link/IPCMessageFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/Json.h"

namespace {

using platform::Value;
using Status = IPCMessageFrame::Decoder::Status;

// A reader's cap; the ends of the link each pass their own.
constexpr std::uint64_t kCap = 64ull * 1024 * 1024;

std::string frameOf(std::string_view body) { return IPCMessageFrame::encodeBody(body); }

}  // namespace

TEST(IPCMessageFrame, EncodesLittleEndianLengthAndCompactJson) {
  const Value message = Value::dictionary(
      {{"type", "PingMessage"}, {"data", Value::dictionary({{"nuberoUserName", "u1"}, {"profileName", "mike"}})}});
  const std::string frame = IPCMessageFrame::encode(message);
  const std::string body = frame.substr(8);
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_EQ(body.find(": "), std::string::npos);
  EXPECT_EQ(platform::json::parse(body), message);
  EXPECT_EQ(IPCMessageFrame::readLength(reinterpret_cast<const unsigned char*>(frame.data())), body.size());

  // 0x0102 bytes of body: low byte first, the other six bytes zero.
  const std::string header = IPCMessageFrame::lengthBytes(0x0102);
  EXPECT_EQ(header, std::string("\x02\x01\0\0\0\0\0\0", 8));
  const std::string big = IPCMessageFrame::lengthBytes(0x0807060504030201ull);
  EXPECT_EQ(IPCMessageFrame::readLength(reinterpret_cast<const unsigned char*>(big.data())), 0x0807060504030201ull);

  EXPECT_EQ(IPCMessageFrame::encode(Value::array({1, 2})), "");
  EXPECT_EQ(IPCMessageFrame::encode(Value("text")), "");
}

// Frames cut at every possible place, and several frames in one piece, come out whole and in order.
TEST(IPCMessageFrame, DecoderJoinsSplitAndSeparatesMergedFrames) {
  std::vector<Value> sent;
  std::string stream;
  for (int i = 0; i < 5; ++i) {
    Value m = Value::dictionary({{"type", "Progress"}, {"data", Value::dictionary({{"n", i}})}});
    if (i == 2) m["data"] = "";  // "data" may be the empty string
    if (i == 3) m["data"]["blob"] = std::string(70000, 'x');  // larger than one read
    sent.push_back(m);
    stream += IPCMessageFrame::encode(m);
  }
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                            std::size_t{4096}, stream.size()}) {
    IPCMessageFrame::Decoder decoder(kCap);
    std::vector<Value> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      decoder.feed(std::string_view(stream).substr(at, chunk));
      Value m;
      Status s;
      while ((s = decoder.next(m)) == Status::Frame) got.push_back(m);
      ASSERT_EQ(s, Status::NeedMore) << "chunk " << chunk;
    }
    EXPECT_EQ(got, sent) << "chunk " << chunk;
    EXPECT_EQ(decoder.buffered(), 0u);
    EXPECT_EQ(decoder.bytesWanted(), 8u);
  }
}

// A reader that puts bytes straight into the decoder's room, in pieces of any size, gets the same
// frames as one that feeds copies; a body larger than the room makes the room grow.
TEST(IPCMessageFrame, FramesReadWhereTheSocketPutThemComeOutWholeAndInOrder) {
  std::vector<Value> sent;
  std::string stream;
  for (int i = 0; i < 6; ++i) {
    Value m = Value::dictionary({{"type", "PingMessage"}, {"data", Value::dictionary({{"n", i}})}});
    if (i == 4) m["data"]["blob"] = std::string(200000, 'y');  // more than three rooms of 64 KiB
    sent.push_back(m);
    stream += IPCMessageFrame::encode(m);
  }
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{8}, std::size_t{13}, std::size_t{65536},
                            stream.size()}) {
    IPCMessageFrame::Decoder decoder(kCap);
    std::vector<Value> got;
    for (std::size_t at = 0; at < stream.size();) {
      const std::span<char> room = decoder.space(64 * 1024);
      ASSERT_GE(room.size(), 64u * 1024);
      const std::size_t n = std::min({piece, room.size(), stream.size() - at});
      std::memcpy(room.data(), stream.data() + at, n);
      decoder.commit(n);
      at += n;
      Value m;
      Status s;
      while ((s = decoder.next(m)) == Status::Frame) got.push_back(m);
      ASSERT_EQ(s, Status::NeedMore) << "piece " << piece;
    }
    EXPECT_EQ(got, sent) << "piece " << piece;
    EXPECT_EQ(decoder.buffered(), 0u);
  }

  // Once ended, what is read into the room is dropped.
  IPCMessageFrame::Decoder ended(kCap);
  ended.feed(std::string(8, '\0'));
  Value m;
  ASSERT_EQ(ended.next(m), Status::EmptyFrame);
  const std::span<char> room = ended.space(1024);
  ASSERT_GE(room.size(), 1024u);
  std::memcpy(room.data(), stream.data(), 1024);
  ended.commit(1024);
  EXPECT_EQ(ended.buffered(), 0u);
  EXPECT_EQ(ended.next(m), Status::EmptyFrame);
}

TEST(IPCMessageFrame, DecoderEndsOnBadInput) {
  struct Case {
    const char* name;
    std::string bytes;
    Status status;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const Case cases[] = {
      {"length 0", std::string(8, '\0'), Status::EmptyFrame},
      {"not JSON", frameOf("\x01\xffgarbage{"), Status::BadBody},
      {"JSON array", frameOf("[1,2,3]"), Status::BadBody},
      {"JSON text", frameOf("\"PingMessage\""), Status::BadBody},
      {"no type", frameOf(R"({"data":{}})"), Status::BadBody},
      {"type not text", frameOf(R"({"type":3,"data":{}})"), Status::BadBody},
      {"no data", frameOf(R"({"type":"PingMessage"})"), Status::BadBody},
      {"nested too deep", frameOf(deep), Status::BadBody},
      {"over the cap", IPCMessageFrame::lengthBytes(kCap + 1), Status::TooLarge},
      {"huge length", std::string(8, '\xff'), Status::TooLarge},
  };
  const std::string good = IPCMessageFrame::encode(Value::dictionary({{"type", "Logout"}, {"data", ""}}));
  for (const Case& c : cases) {
    // A good frame before the bad one is still delivered; nothing after it is.
    IPCMessageFrame::Decoder decoder(kCap);
    decoder.feed(good + c.bytes + good);
    Value m;
    EXPECT_EQ(decoder.next(m), Status::Frame) << c.name;
    EXPECT_EQ(decoder.next(m), c.status) << c.name;
    EXPECT_TRUE(decoder.ended()) << c.name;
    decoder.feed(good);
    EXPECT_EQ(decoder.next(m), c.status) << c.name;
    EXPECT_EQ(decoder.buffered(), 0u) << c.name;

    // A reader that skips bad bodies (the monitor) gets the frame after one; a length over the
    // cap still ends the stream.
    IPCMessageFrame::Decoder skipping(kCap, false, false);
    skipping.feed(good + c.bytes + good);
    EXPECT_EQ(skipping.next(m), Status::Frame) << c.name;
    if (c.status == Status::TooLarge) {
      EXPECT_EQ(skipping.next(m), Status::TooLarge) << c.name;
      EXPECT_TRUE(skipping.ended()) << c.name;
    } else if (c.name != std::string("no data")) {
      EXPECT_EQ(skipping.next(m), Status::BadBody) << c.name;
      EXPECT_FALSE(skipping.ended()) << c.name;
      m = Value();
      EXPECT_EQ(skipping.next(m), Status::Frame) << c.name;
      EXPECT_EQ(m["type"].asString(), "Logout") << c.name;
      EXPECT_EQ(skipping.next(m), Status::NeedMore) << c.name;
    }
  }
}

TEST(IPCMessageFrame, CapAndDataRequirementAreTheCallers) {
  const std::string body100 = R"({"type":"x","data":")" + std::string(100 - 22, 'a') + "\"}";
  ASSERT_EQ(body100.size(), 100u);
  {
    IPCMessageFrame::Decoder decoder(100);
    decoder.feed(frameOf(body100));
    Value m;
    EXPECT_EQ(decoder.next(m), Status::Frame);
  }
  {
    IPCMessageFrame::Decoder decoder(99);
    decoder.feed(IPCMessageFrame::lengthBytes(100));  // refused from the header alone
    Value m;
    EXPECT_EQ(decoder.next(m), Status::TooLarge);
  }
  {
    // The monitor's reader takes the flat live-progress message.
    IPCMessageFrame::Decoder decoder(kCap, false);
    decoder.feed(frameOf(R"({"type":"operationProgress","progress":"40"})"));
    Value m;
    EXPECT_EQ(decoder.next(m), Status::Frame);
    EXPECT_EQ(m["progress"].asString(), "40");
  }
}
