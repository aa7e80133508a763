#include "foundation/http/ProxyCredentials.h"

#include <gtest/gtest.h>

#include "foundation/text/NSStringHalvernExtension.h"

namespace {

using platform::Value;

Value settings(Value enable, Value authEnable, Value user, Value password) {
  return Value::dictionary({{"ProxyEnable", std::move(enable)},
                            {"ProxyAddress", "10.0.0.5"},
                            {"ProxyPort", "8080"},
                            {"ProxyAuthEnable", std::move(authEnable)},
                            {"ProxyUserName", std::move(user)},
                            {"ProxyPassword", std::move(password)}});
}

TEST(ProxyCredentials, OnlyAnAuthenticatingProxyWithAPasswordGivesCredentials) {
  const std::string stored = NSStringHalvernExtension::encryptedString("s3cret-Pw").value();
  struct Case {
    const char* what;
    Value settings;
    bool given;
  } cases[] = {
      {"system proxy", settings(1, 1, "alice", stored), true},
      {"manual proxy", settings(2, 1, "alice", stored), true},
      {"numbers as text", settings("2", "1", "alice", stored), true},
      {"no proxy", settings(0, 1, "alice", stored), false},
      {"unknown proxy kind", settings(3, 1, "alice", stored), false},
      {"no authentication", settings(1, 0, "alice", stored), false},
      {"empty password", settings(1, 1, "alice", ""), false},
      {"password not text", settings(1, 1, "alice", 42), false},
      {"not a dictionary", Value("ProxyEnable"), false},
      {"empty dictionary", Value::dictionary(), false},
  };
  for (const Case& c : cases) {
    const std::optional<ProxyCredentials> got = proxyCredentialsOf(c.settings);
    ASSERT_EQ(got.has_value(), c.given) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->userName, "alice") << c.what;
    EXPECT_EQ(got->password, "s3cret-Pw") << c.what;
  }
}

}  // namespace
