#include "remote/WebSocketChannel.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/HVUtility.h"
#include "testing/TempKeyTable.h"

namespace remote {
namespace {

TEST(WebSocketChannelAddress, AccountAndDeviceSegmentsAndHeadersFollowTheAccountKind) {
  plomartest::TempKeyTable keys;
  struct Case {
    std::string user, parent, mid;
    std::string account;   // the URL's account segment
    std::string aname;
    bool cnameb64;
  } cases[] = {
      {"Alice", "", "M1", "YWxpY2U=", "alice", false},
      {"bob", "acme", "M1", "YWNtZQ==/Ym9i", "acme", true},
      {"bob", "bob", "M1", "Ym9i", "bob", false},
      {"???", "", "M1", "Pz8E8BE070AD808", "???", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.parent);
    ChannelParams p;
    p.userName = c.user;
    p.parentName = c.parent;
    p.profileName = "Home";
    p.serverIP = "dash.example";
    p.portNo = "443";
    p.machineID = c.mid;
    WebSocketChannel channel(p);
    EXPECT_EQ(channel.webSockUrl(), "wss://dash.example:443/ws/qarnnotify/" + c.account + "/" +
                                        HVUtility::getBase64EncodedStringFromString(c.mid) + "_Home/");
    std::map<std::string, std::string> h;
    for (const auto& [name, value] : channel.handshakeHeaders()) h[name] = value;
    EXPECT_EQ(h["aname"], c.aname);
    EXPECT_EQ(h["pname"], "Home");
    EXPECT_EQ(h["mid"], c.mid);
    EXPECT_EQ(h.count("cnameb64"), c.cnameb64 ? 1u : 0u);
    EXPECT_EQ(h.count("st"), 0u);  // no session, no server time
  }
}

TEST(WebSocketChannelAddress, TheServersTimeoutSetsThePingInterval) {
  plomartest::TempKeyTable keys;
  struct Case {
    const char* content;
    long long ms;
  } cases[] = {{"2", 3000}, {"30", 28000}, {"2.5", 500}};
  for (const Case& c : cases) {
    WebSocketChannel channel(ChannelParams{});
    const std::string message = std::string(R"({"channeltype":"timeout","content":")") + c.content + "\",\"bid\":\"b\"}";
    channel.parseWebsocketResponse(HVUtility::getBase64EncodedStringFromString(message));
    EXPECT_EQ(channel.pingInterval().count(), c.ms) << c.content;
  }
}

}  // namespace
}  // namespace remote
