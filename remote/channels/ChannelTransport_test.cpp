#include "remote/channels/ChannelTransport.h"

#include <gtest/gtest.h>

#include "foundation/http/urlEncode.h"
#include "platform/Json.h"

namespace remote {
namespace {

TEST(ChannelTransportForms, BodiesCarryEscapedNamesCodedContentAndTheServerTimeAsItIs) {
  const std::string coded = urlEncode::encodePerRequirement("<item a=\"1\"/>");
  // The store's pushes keep the Base64 whole in the form: "+", "/" and "=" escaped. The first
  // item of a fixed series whose coded form holds one of them shows it.
  std::string item, itemCoded, escapedCoded;
  for (int n = 1; n < 64 && escapedCoded == itemCoded; ++n) {
    item = "<item a=\"" + std::string(static_cast<std::size_t>(n), '~') + "\"/>";
    itemCoded = urlEncode::encodePerRequirement(item);
    escapedCoded.clear();
    for (const char c : itemCoded) escapedCoded += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  }
  ASSERT_NE(escapedCoded, itemCoded);
  struct Case {
    std::string built;
    std::string expected;
  } cases[] = {
      {forms::subWithPs("u m p_accstatus", "ST"), "?cname=u%20m%20p_accstatus&seq=1&ps=1&st=ST"},
      {forms::subRequest("a&b=c_req", "ST"), "?cname=a%26b%3Dc_req&seq=1&cl=1&st=ST"},
      {forms::websockRead("x_websock"), "?cname=x_websock&seq=1"},
      {forms::withServerTime(forms::websockRead("x_websock"), "ST"), "?cname=x_websock&seq=1&st=ST"},
      {forms::pushItem("x_sysalive", "<item a=\"1\"/>", "ST"), "?cname=x_sysalive&content=" + coded + "&st=ST"},
      {forms::pushStatus("x_bkpstatus", "<item a=\"1\"/>", "ST"), "?cname=x_bkpstatus&content=" + coded + "&st=ST&ps=1"},
      {forms::pushPersistence("x_sch", item, "ST"), "?cname=x_sch&content=" + escapedCoded + "&ps=1&st=ST"},
      {forms::registration("Svc.User", "Svc.User", "alice&x=1", "MID", "Host", "Nick", "ST"),
       "?cname=svc.user&aname=svc.user&pname=alice%26x%3D1&mid=MID&ver=qarn004&hname=Host&nname=Nick&type=mac&st=ST&ct=0"},
      {forms::clearBrowsers("u_browsers", "ST"), "?cname=u_browsers&seq=1&st=ST"},
      {forms::browserRemoval("u_browser", "B1", "p", "2", "ST"), "?cname=u_browser&bid=B1&pname=p&stage=2&seq=1&ps=1&st=ST&rm=1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(ChannelTransportForms, ChannelNamesPutTheUserInLowerCase) {
  EXPECT_EQ(channelnames::request("Svc", "M1", "alice", "B7"), "svcM1aliceB7_req");
  EXPECT_EQ(channelnames::onlineBackupSet("Svc", "M1", "alice"), "svcM1aliceDefault BackupSet_alice");
  EXPECT_EQ(channelnames::localBackupSet("Svc", "M1", "alice"), "svcM1aliceLocalBackupSet_alice");
  EXPECT_EQ(channelnames::browser("SVC"), "svc_browser");
  EXPECT_EQ(channelURL("h", "443", Endpoint::Websockr), "https://h:443/websockr");
}

TEST(ChannelTransportReplies, PlainCodedAndArrayRepliesReadAlike) {
  struct Case {
    std::string body;
    bool present;
    ReplyType type;
    std::int64_t seq;
    std::string payload;
  } cases[] = {
      {R"({"type":"data","seq":3,"content":"c"})", true, ReplyType::Data, 3, "c"},
      {R"({"588b6d8a":"35fabc48","7a36226d":9,"609f908c":"k","content":"c"})", true, ReplyType::Data, 9, "k"},
      {R"({"588b6d8a":"data","7a36226d":"0","seq":7})", true, ReplyType::Data, 7, ""},
      {R"([{"type":"noop","seq":2}])", true, ReplyType::Noop, 2, ""},
      {R"({"588b6d8a":"4008"})", true, ReplyType::Noop, 0, ""},
      {R"({"588b6d8a":"4001"})", true, ReplyType::AuthenticationFailed, 0, ""},
      {R"({"type":"user authentication failed"})", true, ReplyType::AuthenticationFailed, 0, ""},
      {R"({"588b6d8a":"content stored"})", true, ReplyType::ContentStored, 0, ""},
      {R"({"type":"cff2ca4a"})", true, ReplyType::Data, 0, ""},  // the coded value only counts under the coded key
      {"[]", false, ReplyType::Data, 0, ""},
      {"not json", false, ReplyType::Data, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::optional<ChannelReply> reply = ChannelReply::fromBody(c.body);
    ASSERT_EQ(reply.has_value(), c.present);
    if (!reply) continue;
    if (c.body == R"({"type":"cff2ca4a"})") {
      EXPECT_FALSE(reply->is(ReplyType::Ok));
      continue;
    }
    EXPECT_TRUE(reply->is(c.type));
    EXPECT_EQ(reply->sequence(), c.seq);
    EXPECT_EQ(reply->payload().value_or(platform::Value("")).toString(), c.payload);
  }
}

}  // namespace
}  // namespace remote
