/*
 * Feeds one fuzz input to the readers of websocket frames or of pulled replies. The first byte
 * holds option bits and the rest is the message, which frameOf() may wrap in base64 first. Parsed
 * values are walked to the leaves so that reading them is exercised as well as parsing, and
 * results are dropped.
 */
#include "testing/remote/fuzz/RemoteFuzzEntries.h"

#include <string>

#include "foundation/xml/HVXMLParserController.h"
#include "foundation/http/urlEncode.h"
#include "platform/Json.h"
#include "remote/channels/ChannelTransport.h"
#include "remote/channels/DBReadWriteWebSocketConnection.h"
#include "remote/channels/WebSocketChannel.h"

namespace remotefuzz {

namespace {

std::string frameOf(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  return (data[0] & 1) ? urlEncode::base64EncodeData(rest) : rest;
}

remote::ChannelParams params() {
  remote::ChannelParams p;
  p.userName = "svc";
  p.profileName = "alice";
  p.serverIP = "127.0.0.1";
  p.portNo = "443";
  p.machineID = "M1";
  return p;
}

// Walks a parsed value the way the readers do: members, elements, texts.
std::size_t walk(const platform::Value& v, int depth = 0) {
  // Bounds the recursion, so deeply nested input can't use up the stack; anything below level 64
  // counts as 0.
  if (depth > 64) return 0;
  std::size_t n = v.toString().size();
  for (const platform::Value& e : v.asArray()) n += walk(e, depth + 1);
  for (const auto& [key, e] : v.asDictionary()) n += key.size() + walk(e, depth + 1);
  return n;
}

}  // namespace

int websocketFrameOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string frame = frameOf(data, size);
  // Independent of bit 0: byte 3 sends a base64 frame to the notify parser, byte 0 a plain one to
  // the database handler.
  if (data[0] & 2) {
    remote::WebSocketChannel channel(params());
    channel.initializeDefaultArray();
    channel.parseWebsocketResponse(frame);
  } else {
    remote::DBReadWriteWebSocketConnection connection;
    connection.setContent(platform::Value::dictionary({{"cname", "svc"}, {"pname", "alice"}}));
    connection.setDbTableName("all");
    connection.receivedText(frame);
    if (connection.responseString()) remote::decodeDatabaseAnswer(*connection.responseString());
  }
  return 0;
}

int pulledPayloadOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string body = frameOf(data, size);
  // The same body goes through both readers, this one and the database answer below, whether or
  // not the first accepts it.
  if (std::optional<remote::ChannelReply> reply = remote::ChannelReply::fromBody(body)) {
    reply->is(remote::ReplyType::Data);
    reply->sequence();
    const std::string decoded = reply->decodedPayload();
    if (!decoded.empty()) {
      HVXMLParserController parser(decoded);
      parser.parseXML();
      for (const platform::Value& item : parser.iTemArray()) walk(item);
      if (std::optional<platform::Value> json = platform::json::parse(decoded)) walk(*json);
    }
  }
  if (std::optional<platform::Value> answer = remote::decodeDatabaseAnswer(body)) {
    const platform::Value& content = (*answer)["content"];
    // The content is read by part name and then by index, so answers shaped as a dictionary and as
    // an array are both covered.
    for (const char* part : {"backupset", "settings", "scheduler", "config"}) walk(content[part]);
    walk(content.at(0)["output"]);
  }
  return 0;
}

}  // namespace remotefuzz
