#include "remote/channels/WebSocketChannel.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "foundation/utility/HVUtility.h"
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


std::string frame(const std::string& type, const std::string& content) {
  return HVUtility::getBase64EncodedStringFromString(R"({"bid":"b","channeltype":")" + type + R"(","content":)" + content +
                                                     "}");
}

TEST(WebSocketCommandTable, BrowserListsCountOnlyDashboardBrowsersAndNeverBelowZero) {
  plomartest::TempKeyTable keys;
  WebSocketChannel channel(ChannelParams{});
  struct Step {
    const char* type;
    const char* content;
    long count;
  } steps[] = {
      {"closed", R"([{"gid":"gid_web"}])", 0},
      {"list", R"([{"gid":"gid_web"},{"gid":"gid_app"},{"gid":"gid_web"}])", 2},
      {"connected", R"([{"gid":"gid_web"}])", 3},
      {"closed", R"([{"gid":"gid_web"},{"gid":"gid_web"}])", 1},
      {"list", R"({"gid":"gid_web"})", 1},
  };
  for (const Step& s : steps) {
    channel.parseWebsocketResponse(frame(s.type, s.content));
    EXPECT_EQ(channel.connectedBrowsersCount(), s.count) << s.type << " " << s.content;
  }
}

TEST(WebSocketCommandTable, GroupMessagesChangeTheGroupsOnlyForThisUser) {
  plomartest::TempKeyTable keys;
  ChannelParams p;
  p.userName = "alice";
  WebSocketChannel channel(p);
  struct Step {
    const char* type;
    const char* content;
    std::set<std::string> groups;
  } steps[] = {
      {"update_groups", R"({"newGroups":"g1,g2","users":"bob,carol"})", {}},
      {"update_groups", R"({"newGroups":"g1,g2","users":"bob,alice"})", {"g1", "g2"}},
      {"rename_group", R"({"groupname":"g3","groupnewname":"g4"})", {"g1", "g2"}},
      {"rename_group", R"({"groupname":"g2","groupnewname":"g5"})", {"g1", "g5"}},
      {"delete_group", R"({"deleted_group":"g1"})", {"g5"}},
  };
  for (const Step& s : steps) {
    channel.parseWebsocketResponse(frame(s.type, s.content));
    EXPECT_EQ(channel.groupNames(), s.groups) << s.type << " " << s.content;
  }
}

TEST(WebSocketCommandTable, APropagatedItemOfAnUnfilteredTypeHandsOnOnlyItsNames) {
  plomartest::TempKeyTable keys;
  ChannelParams p;
  p.userName = "alice";
  WebSocketChannel channel(p);
  // A group update sent as a propagation item goes on without its content: it changes nothing.
  channel.parseWebsocketResponse(HVUtility::getBase64EncodedStringFromString(
      R"({"bid":"b","channeltype":"update_groups","grp":"all","isAdmin":true,"content":{"newGroups":"g1","users":"alice"}})"));
  EXPECT_TRUE(channel.groupNames().empty());
}

}  // namespace
}  // namespace remote
