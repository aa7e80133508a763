#pragma once
// Tests: the real daemon with an account signed in on profile "alice" whose dashboard is on,
// dashboard-sim as its channel server and web login, engine-sim as the storage server. Every flow
// these tests drive is built: a call that reaches a seam default in the running daemon fails the
// test.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/text/NSStringHalvernExtension.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/backup/OnlineBackupDaemonTestSupport.h"
#include "testing/remote/DashboardSimChild.h"
#include "testing/remote/SeamCalls.h"

namespace remotetest {

class DashboardThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  // `password`: the account's at the dashboard's web login.
  explicit DashboardThroughTheDaemon(std::string password) : password_(std::move(password)) {}

  // The account has a Qarn marker; dashboard-sim runs with simArguments().
  void SetUp() override {
    OnlineBackupThroughTheDaemon::SetUp();
    if (IsSkipped()) return;
    const std::string marker = platform::text::format(keys.value("QarnUserDetails"), {user});
    std::filesystem::create_directories(std::filesystem::path(marker).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(marker, platform::Value::dictionary()));
    sim = std::make_unique<DashboardSimChild>(keys.path("dashboard"), simArguments());
    std::string error;
    ASSERT_TRUE(sim->start(&error)) << error;
  }

  void TearDown() override {
    OnlineBackupThroughTheDaemon::TearDown();
    sim.reset();
    if (launched) {
      EXPECT_TRUE(std::filesystem::exists(keys.path("seam-calls"))) << "the daemon did not record its seam calls";
    }
    for (const std::string& name : seamCallsIn(keys.path("seam-calls")))
      ADD_FAILURE() << "a seam default was reached in the running daemon: " << name;
  }

  // What dashboard-sim serves: the test's account with its password.
  virtual std::vector<std::string> simArguments() const { return {"--user", user + ":" + password_}; }

  // The daemon records every call that reaches a seam default.
  void launch(std::map<std::string, std::string> extra = {}) {
    extra.emplace("PLOMAR_SEAM_CALLS_FILE", keys.path("seam-calls"));
    launched = true;
    OnlineBackupThroughTheDaemon::launch(std::move(extra));
  }

  // The account's last-login details in `folder` (the profile's home), with `extra` fields.
  void signIn(const std::string& folder, const std::string& account, const std::string& password,
              const std::map<std::string, platform::Value>& extra) {
    platform::Value details =
        platform::Value::dictionary({{"NuberoUsername", account},
                                     {"isQarn", true},
                                     {"Password", *NSStringHalvernExtension::encryptedString(password)},
                                     {"remote_manage_server_https", "127.0.0.1"}});
    for (const auto& [key, value] : extra) details[key] = value;
    const std::string path = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {folder});
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, details));
  }

  // The deployment settings that lead the daemon to the sim: trust in `caFile`, the sim's port, the
  // installation's dashboard-database client, and `more`.
  void writeDeployment(const std::string& caFile, const platform::Value& more = platform::Value::dictionary()) {
    platform::Value settings = platform::Value::dictionary(
        {{"ExtraCABundleFile", caFile}, {"RemoteManagePort", sim->port()}, {"WebsocketClientId", "0a1b2c3d4e5f"}});
    for (const auto& [key, value] : more.asDictionary()) settings.set(key, value);
    ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"), settings, platform::plist::Format::Xml,
                                           0600));
  }

  nlohmann::json control(const std::vector<std::string>& arguments) { return sim->control(arguments); }

  // Items the daemon pushed into `channel`, decoded.
  std::vector<std::string> pushed(const std::string& channel) {
    std::vector<std::string> out;
    nlohmann::json read = control({"read", channel});
    if (read.is_object())
      for (const nlohmann::json& item : read["items"]) out.push_back(item.value("content", ""));
    return out;
  }

  // Every trace the daemon writes, one after the other.
  std::string allTraces() const {
    std::string out;
    for (const char* key : {"InteractiveTraceFilePath", "DeduplicationTraceFilePath", "DaemonTraceFilePath",
                            "RemoteTraceFile", "OperationTraceFilePath", "AppInterfaceTraceFilePath",
                            "ScheduleTraceFilePath"})
      out += trace(key);
    return out;
  }

  const std::string password_;
  std::unique_ptr<DashboardSimChild> sim;
  bool launched = false;
};

}  // namespace remotetest
