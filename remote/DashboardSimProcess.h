#pragma once
// Test support: tools/dashboard-sim as a child process on loopback, with its control command.
// The state folder outlives a stop, so restart() brings the same server back on the same port
// with its channels, registrations and issued tokens. While it lives, the request classes trust
// its CA.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/URLTransfer.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "testing/TestSupport.h"

namespace remotetest {

class DashboardSimProcess {
 public:
  DashboardSimProcess(std::string stateDir, std::vector<std::string> arguments)
      : dir_(std::move(stateDir)), arguments_(std::move(arguments)) {
    start();
  }
  ~DashboardSimProcess() {
    stop();
    URLTransfer::setExtraCABundleFile(std::nullopt);
  }
  DashboardSimProcess(const DashboardSimProcess&) = delete;
  DashboardSimProcess& operator=(const DashboardSimProcess&) = delete;

  bool running() const { return server_ != nullptr && !port_.empty(); }
  const std::string& port() const { return port_; }
  const std::string& dir() const { return dir_; }

  void stop() {
    if (!server_) return;
    server_->kill(9);
    server_->wait();
    server_.reset();
  }
  void restart() {
    stop();
    start();
  }

  // The control command's JSON answer (null when it printed none).
  platform::Value control(const std::vector<std::string>& arguments) const {
    std::vector<std::string> args = {arguments.front(), "--dir", dir_};
    args.insert(args.end(), arguments.begin() + 1, arguments.end());
    auto result = platform::runProcess(DASHBOARD_SIM_PATH, args, std::chrono::seconds(60));
    return platform::json::parse(result.standardOutput).value_or(platform::Value());
  }
  std::string token() const { return control({"token"})["token"].asString(); }

 private:
  void start() {
    platform::ProcessOptions options;
    options.executable = DASHBOARD_SIM_PATH;
    options.arguments = {"serve", "--dir", dir_};
    options.arguments.insert(options.arguments.end(), arguments_.begin(), arguments_.end());
    if (!port_.empty()) options.arguments.insert(options.arguments.end(), {"--port", port_});
    options.standardOutput = platform::ProcessOutput::null();
    options.standardError = platform::ProcessOutput::file(dir_ + ".err");
    options.endWithParent = true;
    std::error_code ec;
    std::filesystem::remove(dir_ + "/port", ec);
    server_ = platform::Process::spawn(options);
    if (!server_) return;
    std::string port;
    for (int i = 0; i < 3000 && port.empty(); ++i) {
      const std::string text = plomartest::readWholeFile(dir_ + "/port");
      if (!text.empty() && text.back() == '\n') port = text.substr(0, text.size() - 1);
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = port;
    URLTransfer::setExtraCABundleFile(dir_ + "/ca.pem");
  }

  std::string dir_;
  std::vector<std::string> arguments_;
  std::unique_ptr<platform::Process> server_;
  std::string port_;
};

// Waits for `done` in 10 ms steps, at most `limit`; the last answer.
template <typename F>
bool waitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace remotetest
