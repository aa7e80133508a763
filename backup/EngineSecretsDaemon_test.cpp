// What a local account could see of the engine runs of an online backup through the real daemon:
// the engine stand-in's argument vector and environment, read from /proc while it uploads, and
// the daemon's trace files. The account password, its key and a proxy password reach the engine
// through owner-only files only.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/OnlineBackupDaemonTestSupport.h"
#include "foundation/NSStringHalvernExtension.h"
#include "platform/Json.h"
#include "testing/ChildProcessView.h"

namespace {

using platform::Value;
namespace fs = std::filesystem;

class EngineSecretsThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {};

TEST_F(EngineSecretsThroughTheDaemon, RunningBackupEnginesShowNoSecretInTheirArgumentsEnvironmentOrTraces) {
  const std::string password = "acct-pass-57", key = "acct-key-33", proxyPassword = "proxy-pass-91";
  writeUserFile("LoginDetailsFilePath",
                Value::dictionary({{"NuberoUsername", user},
                                   {"serverName", "127.0.0.1"},
                                   {"EPassword", *NSStringHalvernExtension::encryptedString(password)},
                                   {"encpvtkey", *NSStringHalvernExtension::encryptedString(key)},
                                   {"EncType", "PRIVATE"}}));
  const std::string proxyFile = keys.value("ProxySetting");
  fs::create_directories(fs::path(proxyFile).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(
      proxyFile, Value::dictionary({{"ProxyEnable", 1}, {"ProxyAddress", "127.0.0.1"}, {"ProxyPort", "3128"},
                                    {"ProxyAuthEnable", 1}, {"ProxyUserName", "pu"},
                                    {"ProxyPassword", *NSStringHalvernExtension::encryptedString(proxyPassword)}})));
  // The stand-in refuses a run whose files hold anything but these.
  fs::create_directories(fs::path(store) / user);
  std::ofstream(fs::path(store) / user / "password") << password;
  std::ofstream(fs::path(store) / user / "pvtkey") << key;
  for (int i = 0; i < 200; ++i) {
    fs::create_directories(fs::path(tree) / "d");
    std::ofstream(fs::path(tree) / "d" / ("f" + std::to_string(i) + ".txt")) << "content " << i;
  }

  ASSERT_NO_FATAL_FAILURE(launch({{"ENGINE_SIM_SLOW_MS", "30"}}));
  ASSERT_TRUE(request(0, 0));
  const std::vector<plomartest::ChildView> engines = plomartest::waitForDescendants(keys.value("ExecuterPathQarn"), 1);
  ASSERT_FALSE(engines.empty()) << traces();
  ASSERT_TRUE(request(3, 0));
  const Value stopped = completion();
  EXPECT_NE(stopped["operationData"]["completionStatus"].asInt(), 1) << platform::json::serialize(stopped) << traces();

  for (const std::string& secret : {password, key, proxyPassword}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(plomartest::findSecret(engines, secret), "");
    EXPECT_EQ(traces().find(secret), std::string::npos);
  }
  // The proxy password is in the run's options, so they all come from the argument file.
  ASSERT_EQ(engines[0].argv.size(), 2u) << platform::text::join(engines[0].argv, " ");
  EXPECT_TRUE(platform::text::startsWith(engines[0].argv[1], "--utf8-cmd="));
}

}  // namespace
