// The dashboard database request against the real dashboard-sim on loopback.
#include "remote/channels/DBReadWriteWebSocketConnection.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/settings/DeploymentSettings.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/URLTransfer.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "remote/dashboard/DashboardDatabase.h"
#include "testing/remote/DashboardSimChild.h"
#include "testing/TempKeyTable.h"

namespace remote {
namespace {

using namespace std::chrono_literals;
using platform::Value;

// The four keys that requestFrame() demands for a read or an insert; tests add their own keys to
// this base.
Value identity() {
  return Value::dictionary({{"cname", "svc"}, {"aname", "acme"}, {"pname", "alice"}, {"mid", "M1"}});
}

// Turns the frame back into JSON, so that key order and spacing play no part in the comparison. A
// request that cannot be sent yields JSON null, matching the nullptr cases.
nlohmann::json frameOf(const DBReadWriteWebSocketConnection& c) {
  const std::optional<std::string> frame = c.requestFrame();
  if (!frame) return nullptr;
  const std::optional<Value> v = decodeDatabaseAnswer(*frame);
  return nlohmann::json::parse(v ? platform::json::serialize(*v) : "null");
}

TEST(DatabaseRequestFrame, InsertsCarryTheIdentityAndTheirRecordsAsAnArrayReadsNoContent) {
  plomartest::TempKeyTable keys;
  Value plain = identity();
  plain["ver"] = "qarn006";
  Value two = identity();
  two["content"] = Value::array({Value::dictionary({{"a", "1"}}), Value::dictionary({{"b", "2"}})});
  Value read = identity();
  read["operation"] = "custom";
  Value missing = Value::dictionary({{"cname", "svc"}});
  // In the expected values the outermost braces after "content" make an array, the next an object
  // and the innermost a key/value pair, so {{{"ver", "qarn006"}}} reads as [{"ver":"qarn006"}].
  struct Case {
    const char* name;
    int type;
    Value content;
    nlohmann::json expected;  // null: not sendable
  } cases[] = {
      {"record", 2, plain,
       {{"table", "t"}, {"channeltype", "insert"}, {"content", {{{"ver", "qarn006"}}}}, {"cname", "svc"},
        {"aname", "acme"}, {"pname", "alice"}, {"mid", "M1"}}},
      {"content", 2, two,
       {{"table", "t"}, {"channeltype", "insert"}, {"content", {{{"a", "1"}}, {{"b", "2"}}}}, {"cname", "svc"},
        {"aname", "acme"}, {"pname", "alice"}, {"mid", "M1"}}},
      {"read", 1, read,
       {{"table", "t"}, {"channeltype", "read"}, {"operation", "custom"}, {"cname", "svc"}, {"aname", "acme"},
        {"pname", "alice"}, {"mid", "M1"}}},
      {"adopt", 3, Value::dictionary({{"did", "7g3xD3y6p"}}), {{"channeltype", "adopt"}, {"content", {{{"did", "7g3xD3y6p"}}}}}},
      {"no identity", 2, missing, nullptr},
      {"read without operation", 1, identity(), nullptr},
      {"unknown type", 7, plain, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DBReadWriteWebSocketConnection connection;
    connection.setContent(c.content);
    connection.setDbTableName("t");
    connection.setOperationType(c.type);
    // The whole frame is compared, so a surplus key fails as well: the adoption case has a table
    // name set, yet its frame must not contain "table".
    EXPECT_EQ(frameOf(connection), c.expected);
  }
}

// No content is set here, because the adoption headers come from the type, the server time and the
// header data alone. "acme" encodes to "YWNtZQ==" and "bob" to "Ym9i"; with an empty aname,
// "anameb64" remains as an empty value while "cnameb64" disappears.
TEST(DatabaseRequestFrame, AnAdoptionCarriesNoClientAndNoAccountTextsWithoutAnAccount) {
  plomartest::TempKeyTable keys;
  DBReadWriteWebSocketConnection connection;
  connection.setOperationType(DBReadWriteWebSocketConnection::kAdopt);
  struct Case {
    Value header;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {Value::dictionary({{"cname", "bob"}, {"pname", "P"}, {"aname", "acme"}, {"deviceID", "U1"}}),
       {{"cname", "bob"}, {"pname", "P"}, {"aname", "acme"}, {"mid", "U1"}, {"anameb64", "YWNtZQ=="}, {"st", "S"},
        {"cnameb64", "Ym9i"}}},
      {Value::dictionary({{"cname", "bob"}, {"pname", "P"}, {"aname", ""}, {"deviceID", "U1"}}),
       {{"cname", "bob"}, {"pname", "P"}, {"aname", ""}, {"mid", "U1"}, {"anameb64", ""}, {"st", "S"}}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> h;
    // Copied into a map because the order of the headers does not matter to the test.
    for (const auto& [name, value] : connection.handshakeHeaders("S", c.header)) h[name] = value;
    EXPECT_EQ(h, c.expected);
  }
}

// Gives each test a running simulator, a settings file with a client id and the simulator's CA as
// the extra bundle. Tests switch the simulator's behaviour with "db-mode" and then call insert()
// or build their own connection.
class DatabaseAgainstTheDashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Has to come first: the port used below belongs to the running simulator. A failed ASSERT in
    // SetUp also keeps the test body from running.
    ASSERT_TRUE(sim.start(&error)) << error;
    URLTransfer::setExtraCABundleFile(sim.caFile());
    ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"),
                                           Value::dictionary({{"WebsocketClientId", "0a1b2c3d4e5f"}}),
                                           platform::plist::Format::Xml, 0644));
    // Comes after the file is written, so that the "client" header is filled from the new
    // contents.
    DeploymentSettings::reload();
    url = databaseWebSocketURL("127.0.0.1", sim.port(), "Svc", "");
  }
  // The extra bundle is set through a static call and would outlast the fixture, so it is cleared
  // for the tests that follow.
  void TearDown() override { URLTransfer::setExtraCABundleFile(std::nullopt); }

  // Uses a new connection for each call, since a stored answer would otherwise carry over. The
  // address is read from `url` at call time, which lets a test point it at another server first.
  std::optional<std::string> insert(DBRequestError* error, std::chrono::milliseconds limit = 60s) {
    DBReadWriteWebSocketConnection connection;
    Value data = identity();
    data["ver"] = "qarn006";
    connection.setContent(data);
    connection.setDbTableName("userinformation");
    connection.setOperationType(DBReadWriteWebSocketConnection::kInsert);
    connection.setTimeLimit(limit);
    return connection.sendSynchronousRequest(url, token(), error);
  }
  std::string token() { return sim.control({"token"}).value("token", ""); }

  // Declared before `sim`, whose directory comes from it: members are built in this order and
  // destroyed in reverse.
  plomartest::TempKeyTable keys;
  remotetest::DashboardSimChild sim{keys.path("dashboard"), {}};
  std::string url;
};

// In "timeout-first" mode the final answer must still be the insert reply, which shows that a
// later frame replaces an earlier one. For "close-4009" nothing was stored, so the close status
// reaches `error`.
TEST_F(DatabaseAgainstTheDashboard, TheAnswerIsTheLastDecodableFrameAndARefusalIsItsCloseStatus) {
  struct Case {
    const char* mode;
    bool answered;
    int code;  // of a request without an answer
  } cases[] = {{"answer", true, 0}, {"timeout-first", true, 0}, {"close-4009", false, 4009}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(sim.control({"db-mode", c.mode}).value("ok", false));
    DBRequestError error;
    const std::optional<std::string> answer = insert(&error);
    ASSERT_EQ(answer.has_value(), c.answered);
    if (!c.answered) {
      EXPECT_EQ(error.code, c.code);
      continue;
    }
    const std::optional<Value> parsed = decodeDatabaseAnswer(*answer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["status"].toString(), "success");
    EXPECT_EQ((*parsed)["channeltype"].toString(), "insert");
  }
  // What the server saw: the client value and the server time in the handshake, the record.
  const nlohmann::json requests = sim.control({"db-requests", "userinformation"})["requests"];
  // Three inserts were made but two records are expected, one for each answered mode.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["headers"].value("client", ""), "0a1b2c3d4e5f");
  EXPECT_FALSE(requests[0]["headers"].value("st", "").empty());
  // The URL was built from "Svc" while the path holds the base64 of "svc", so the name is expected
  // in lower case.
  EXPECT_EQ(requests[0]["path"], "/ws/qarnnotifydb/" + HVUtility::getBase64EncodedStringFromString("svc") + "/");
  EXPECT_EQ(requests[0]["request"]["content"], nlohmann::json::parse(R"([{"ver":"qarn006"}])"));
}

// With no frame received there is no stored answer to prefer, so the 500 ms limit surfaces as
// kTimedOut.
TEST_F(DatabaseAgainstTheDashboard, AServerThatNeverClosesEndsTheRequestAtItsTimeLimit) {
  ASSERT_TRUE(sim.control({"db-mode", "silent"}).value("ok", false));
  DBRequestError error;
  EXPECT_FALSE(insert(&error, 500ms));
  EXPECT_EQ(error.code, DBReadWriteWebSocketConnection::kTimedOut);
}

TEST_F(DatabaseAgainstTheDashboard, ARequestMadeFromInsideAnotherOnItsOwnThreadEnds) {
  // The request runs its callbacks on the caller's thread; a second request started from one of
  // them completes, and so does the first.
  ASSERT_TRUE(sim.control({"db-mode", "timeout-first"}).value("ok", false));
  std::optional<std::string> inner;
  bool started = false;
  DBReadWriteWebSocketConnection outer;
  Value data = identity();
  data["operation"] = "pkey";
  outer.setContent(data);
  outer.setDbTableName("userinformation");
  outer.setOperationType(DBReadWriteWebSocketConnection::kRead);
  // run() calls this check between its I/O slices, so the inner request runs nested in the outer
  // one's loop. Each has its own io_context, so the outer one simply stands still meanwhile.
  // `started` is set before the call so the inner request is made once, and returning false lets
  // the outer one go on.
  outer.setCancelCheck([&] {
    if (!started) {
      started = true;
      DBRequestError innerError;
      inner = insert(&innerError);
    }
    return false;
  });
  DBRequestError error;
  const std::optional<std::string> answer = outer.sendSynchronousRequest(url, token(), &error);
  ASSERT_TRUE(inner);
  EXPECT_EQ((*decodeDatabaseAnswer(*inner))["channeltype"].toString(), "insert");
  ASSERT_TRUE(answer);
  // The two requests differ in type, so a mixed-up answer would show here.
  EXPECT_EQ((*decodeDatabaseAnswer(*answer))["channeltype"].toString(), "read");
}

TEST_F(DatabaseAgainstTheDashboard, ACertificateOfAnotherAuthorityIsRefused) {
  remotetest::DashboardSimChild other{keys.path("other"), {}};
  std::string error;
  ASSERT_TRUE(other.start(&error)) << error;
  url = databaseWebSocketURL("127.0.0.1", other.port(), "svc", "");  // trusted: only sim's CA
  DBRequestError failure;
  EXPECT_FALSE(insert(&failure));
  EXPECT_EQ(failure.code, DBReadWriteWebSocketConnection::kNotConnected);
  // The TLS handshake fails before the websocket upgrade, so the other server must not have
  // recorded a request.
  EXPECT_TRUE(other.control({"db-requests"})["requests"].empty());
}

}  // namespace
}  // namespace remote
