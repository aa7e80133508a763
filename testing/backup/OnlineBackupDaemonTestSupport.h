#pragma once
// What the online-backup tests through the real daemon share: a plain account "svc" signed in on
// the profile "alice" with one backup-set folder in the profile's home, the daemon program started
// against a temporary key table with the engine stand-in storing below <root>/store, and the
// desktop application connected to it on the local link. The including test target defines
// PLOMAR_DAEMON_PROGRAM and depends on the daemon and engine-sim targets.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/AccountFiles.h"
#include "testing/DaemonProcess.h"
#include "testing/FakePeer.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

#ifndef PLOMAR_DAEMON_PROGRAM
#error "PLOMAR_DAEMON_PROGRAM must name the daemon program"
#endif

namespace onlinebackuptest {

using namespace std::chrono_literals;

// Deadlines for what must happen; never reached when all is well.
constexpr auto kWait = 60s;

class OnlineBackupThroughTheDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    ASSERT_TRUE(plomartest::recordRecentDaemonStart(keys));
    home = keys.makeHome(profile);
    tree = home + "/Documents";
    store = keys.engineStore();
    writeUserFile("LoginDetailsFilePath",
                  platform::Value::dictionary({{"NuberoUsername", user}, {"serverName", "127.0.0.1"}}));
    writeUserFile("BackupsetPath", platform::Value::array({tree}));
    writeUserFile("UserInfoPath", platform::Value::dictionary({{"dedup", "off"}}));
  }

  void TearDown() override {
    if (daemon && daemon->isRunning()) {
      daemon->kill(9);
      daemon->wait(5000ms);
    }
  }

  // The file of a per-account key: in the profile's home for "%@/..." keys, else the account's.
  std::string userFilePath(const std::string& key) const {
    if (platform::text::startsWith(keys.value(key), "%@/")) return platform::text::format(keys.value(key), {home, user});
    return platform::text::format(keys.value(key), {user});
  }

  // A file in the home is the desktop application's, written as the account; the others are root's.
  void writeUserFile(const std::string& key, const platform::Value& v) {
    const std::string path = userFilePath(key);
    if (platform::text::startsWith(keys.value(key), "%@/")) {
      ASSERT_TRUE(plomartest::writeAccountPlist(home, path, v)) << path;
      return;
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
  }

  // Starts the daemon and connects the desktop application; `extra` goes into its environment.
  void launch(std::map<std::string, std::string> extra = {}) {
    extra.emplace("ENGINE_SIM_STORE", store);
    std::string error;
    daemon = plomartest::spawnDaemon(PLOMAR_DAEMON_PROGRAM, keys, extra, &error);
    ASSERT_TRUE(daemon) << error;
    ASSERT_TRUE(app.connectWhenListening(keys.value("TCPPortFile"), kWait)) << "the daemon did not open its port";
    ASSERT_TRUE(app.ping(user, profile, false));
  }

  // An online backup request (action 0 start, 3 stop) from the desktop application.
  bool request(int action, int serverType) {
    return app.sendMessage("clientCoreOperation", platform::Value::dictionary({{"userName", user},
                                                                               {"profileName", profile},
                                                                               {"operationType", 0},
                                                                               {"operationDetailedType", 0},
                                                                               {"operationStartType", 0},
                                                                               {"serverType", serverType},
                                                                               {"actionType", action}}));
  }

  // One online backup; its completion message.
  platform::Value backup(int serverType = 0) {
    EXPECT_TRUE(request(0, serverType));
    return completion();
  }

  platform::Value completion() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<platform::Value> m = app.readFrameOfType("operationProgress", 5s);
      if (m && (*m)["progressType"].asInt() == 6) return *m;
    }
    ADD_FAILURE() << "no completion; trace:\n" << traces();
    return platform::Value();
  }

  std::string trace(const std::string& key) const { return platform::fileio::readFile(keys.value(key)).value_or(""); }

  // Times `needle` occurs in the trace of `key`.
  std::size_t occurrences(const std::string& key, const std::string& needle) const {
    const std::string t = trace(key);
    std::size_t n = 0;
    for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }

  // The record of today's continuous-protection view-logs file, once written.
  std::optional<std::string> waitForProtectionRecord() const {
    const std::string folder = userFilePath("SessionLogsNewFolderPath") + "/LOGXML";
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (!platform::text::endsWith(e.path().filename().string(), "_cdp.xml")) continue;
        const std::string xml = plomartest::readWholeFile(e.path());
        const std::size_t from = xml.find("<record>"), to = xml.find("</record>");
        if (from != std::string::npos && to != std::string::npos) return xml.substr(from, to - from);
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // Waits until `needle` occurs more than `seen` times in the trace of `key`.
  bool waitForTrace(const std::string& key, const std::string& needle, std::size_t seen = 0,
                    std::chrono::seconds wait = kWait) const {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (occurrences(key, needle) <= seen) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }

  std::string traces() const {
    std::string out;
    for (const char* key : {"InteractiveTraceFilePath", "DeduplicationTraceFilePath", "DaemonTraceFilePath"})
      out += std::string("\n---- ") + key + "\n" + trace(key);
    return out;
  }

  plomartest::TempKeyTable keys;
  const std::string user = "svc";
  const std::string profile = "alice";
  std::string home, tree, store;
  std::unique_ptr<platform::Process> daemon;
  plomartest::FakePeer app;
};

}  // namespace onlinebackuptest
