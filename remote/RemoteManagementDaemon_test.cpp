// Remote management through the real daemon: an account signed in on profile "alice" with the
// dashboard on, dashboard-sim as the channel server and web login, engine-sim as the storage
// server.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/OnlineBackupDaemonTestSupport.h"
#include "foundation/NSStringHalvernExtension.h"
#include "foundation/urlEncode.h"
#include "platform/Process.h"
#include "testing/TestCertificateAuthority.h"

#ifndef DASHBOARD_SIM_PATH
#error "DASHBOARD_SIM_PATH must name dashboard-sim"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::Value;

const std::string kPassword = "s3cret&pw";

class RemoteManagementThroughTheDaemon : public onlinebackuptest::OnlineBackupThroughTheDaemon {
 protected:
  void SetUp() override {
    OnlineBackupThroughTheDaemon::SetUp();
    if (IsSkipped()) return;
    const std::string marker = platform::text::format(keys.value("QarnUserDetails"), {user});
    fs::create_directories(fs::path(marker).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(marker, Value::dictionary()));
    ASSERT_TRUE(plomartest::writeWholeFile(tree + "/report.txt", "quarterly numbers"));
    ASSERT_TRUE(plomartest::writeWholeFile(tree + "/sub/notes.md", "notes"));
    simDir = keys.path("dashboard");
    ASSERT_NO_FATAL_FAILURE(startSim());
    const std::string lastLogin = platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home});
    fs::create_directories(fs::path(lastLogin).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(
        lastLogin, Value::dictionary({{"NuberoUsername", user},
                                      {"isQarn", true},
                                      {"Plan", "Business"},
                                      {"Password", *NSStringHalvernExtension::encryptedString(kPassword)},
                                      {"remote_manage_server_https", "127.0.0.1"}})));
  }

  void TearDown() override {
    OnlineBackupThroughTheDaemon::TearDown();
    stopSim();
  }

  void startSim() {
    platform::ProcessOptions options;
    options.executable = DASHBOARD_SIM_PATH;
    options.arguments = {"serve", "--dir", simDir, "--user", user + ":" + kPassword};
    if (!port.empty()) options.arguments.insert(options.arguments.end(), {"--port", port});
    options.standardOutput = platform::ProcessOutput::null();
    options.standardError = platform::ProcessOutput::file(keys.path("dashboard.err"));
    options.endWithParent = true;
    std::error_code ec;
    fs::remove(simDir + "/port", ec);
    std::string error;
    sim = platform::Process::spawn(options, &error);
    ASSERT_TRUE(sim) << error;
    std::string text;
    for (int i = 0; i < 3000 && text.empty(); ++i) {
      text = plomartest::readWholeFile(simDir + "/port");
      if (text.empty() || text.back() != '\n') {
        text.clear();
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_FALSE(text.empty()) << plomartest::readWholeFile(keys.path("dashboard.err"));
    port = text.substr(0, text.size() - 1);
  }
  void stopSim() {
    if (!sim) return;
    sim->kill(9);
    sim->wait();
    sim.reset();
  }

  // The daemon trusts `caFile` and finds the dashboard on the sim's port.
  void deployment(const std::string& caFile) {
    ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"),
                                           Value::dictionary({{"ExtraCABundleFile", caFile}, {"RemoteManagePort", port}}),
                                           platform::plist::Format::Xml, 0600));
  }

  json control(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {arguments.front(), "--dir", simDir};
    args.insert(args.end(), arguments.begin() + 1, arguments.end());
    auto result = platform::runProcess(DASHBOARD_SIM_PATH, args, 60s);
    return json::parse(result.standardOutput, nullptr, false);
  }

  // The sim's registration of this machine and profile; its machine id.
  std::string waitForMachine(std::chrono::seconds wait = onlinebackuptest::kWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      json list = control({"machines"});
      if (list.is_object())
        for (const json& m : list["machines"])
          if (m.value("user", "") == user && m.value("pname", "") == profile) return m.value("mid", "");
      std::this_thread::sleep_for(200ms);
    }
    return {};
  }

  // Items the daemon pushed into `channel`, decoded.
  std::vector<std::string> pushed(const std::string& channel) {
    std::vector<std::string> out;
    json read = control({"read", channel});
    if (read.is_object())
      for (const json& item : read["items"]) out.push_back(item.value("content", ""));
    return out;
  }

  std::set<std::string> storedFiles() const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out.insert(it->path().filename().string());
    return out;
  }

  bool waitForStored(const std::string& name) const {
    const auto deadline = std::chrono::steady_clock::now() + 2 * onlinebackuptest::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (storedFiles().count(name)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::string allTraces() const {
    std::string out;
    for (const char* key : {"InteractiveTraceFilePath", "DeduplicationTraceFilePath", "DaemonTraceFilePath",
                            "RemoteTraceFile", "OperationTraceFilePath", "AppInterfaceTraceFilePath",
                            "ScheduleTraceFilePath"})
      out += trace(key);
    return out;
  }

  std::string simDir, port;
  std::unique_ptr<platform::Process> sim;
};

TEST_F(RemoteManagementThroughTheDaemon, TheMachineRegistersAndABackupStartedFromTheDashboardLandsInTheStore) {
  ASSERT_NO_FATAL_FAILURE(deployment(simDir + "/ca.pem"));
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string mid = waitForMachine();
  ASSERT_FALSE(mid.empty()) << trace("RemoteTraceFile");

  // A browser that shows this machine and profile: alive marks and the browser's channels.
  ASSERT_TRUE(control({"browser", user, "B1", mid + profile}).value("ok", false));
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Start operation channels for browser: B1")) << trace("RemoteTraceFile");
  json queued = control({"start-backup", user, mid, profile, "B1"});
  ASSERT_TRUE(queued.contains("seq")) << queued.dump();
  EXPECT_TRUE(waitForStored("report.txt")) << trace("RemoteTraceFile") << traces();
  EXPECT_TRUE(waitForStored("notes.md"));
  EXPECT_EQ(occurrences("RemoteTraceFile", "Progress channel. Online Backup Start."), 1u);

  const auto deadline = std::chrono::steady_clock::now() + onlinebackuptest::kWait;
  while (pushed(user + mid + profile + "_sysalive").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(200ms);
  const std::vector<std::string> alive = pushed(user + mid + profile + "_sysalive");
  ASSERT_FALSE(alive.empty());
  EXPECT_TRUE(platform::text::startsWith(alive.back(), "<item alivetime=\"")) << alive.back();

  // Neither the password nor any server-time token the session held reaches a trace.
  const std::string traced = allTraces();
  EXPECT_EQ(traced.find(kPassword), std::string::npos);
  EXPECT_EQ(traced.find(*NSStringHalvernExtension::encryptedString(kPassword)), std::string::npos);
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  for (long long t = now - 600; t <= now + 600; ++t)
    ASSERT_EQ(traced.find(urlEncode::encryptServerTime(std::to_string(t))), std::string::npos) << t;
}

TEST_F(RemoteManagementThroughTheDaemon, ADashboardOfAnotherAuthorityIsRefused) {
  plomartest::TestCertificateAuthority other("Another Root CA");
  const std::string otherCA = keys.path("other-ca.pem");
  ASSERT_TRUE(plomartest::writeWholeFile(otherCA, other.rootPEM()));
  ASSERT_NO_FATAL_FAILURE(deployment(otherCA));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(waitForTrace("RemoteTraceFile", "Remote access not started as ST not available."))
      << trace("RemoteTraceFile");
  EXPECT_NE(trace("RemoteTraceFile").find("Error code : -1202"), std::string::npos) << trace("RemoteTraceFile");
  EXPECT_TRUE(control({"machines"})["machines"].empty());
}

}  // namespace
