#pragma once
// Tests: dashboard-sim as a child process on loopback, in its own state folder; stopped and
// started again on the same port and state; driven through its control command.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Process.h"
#include "testing/TestSupport.h"

#ifndef DASHBOARD_SIM_PATH
#error "DASHBOARD_SIM_PATH must name dashboard-sim"
#endif

namespace remotetest {

class DashboardSimChild {
 public:
  DashboardSimChild(std::string dir, std::vector<std::string> extra) : dir_(std::move(dir)), extra_(std::move(extra)) {}
  ~DashboardSimChild() { stop(); }

  // Starts it (on the port of the previous run, if any); false with `error` when it did not listen.
  bool start(std::string* error) {
    platform::ProcessOptions options;
    options.executable = DASHBOARD_SIM_PATH;
    options.arguments = {"serve", "--dir", dir_};
    options.arguments.insert(options.arguments.end(), extra_.begin(), extra_.end());
    if (!port_.empty()) options.arguments.insert(options.arguments.end(), {"--port", port_});
    options.standardOutput = platform::ProcessOutput::null();
    options.standardError = platform::ProcessOutput::file(dir_ + ".err");
    options.endWithParent = true;
    std::error_code ec;
    std::filesystem::remove(dir_ + "/port", ec);
    process_ = platform::Process::spawn(options, error);
    if (!process_) return false;
    for (int i = 0; i < 3000; ++i) {
      const std::string text = plomartest::readWholeFile(dir_ + "/port");
      if (!text.empty() && text.back() == '\n') {
        port_ = text.substr(0, text.size() - 1);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (error) *error = plomartest::readWholeFile(dir_ + ".err");
    return false;
  }
  void stop() {
    if (!process_) return;
    process_->kill(9);
    process_->wait();
    process_.reset();
  }

  nlohmann::json control(const std::vector<std::string>& arguments) const {
    std::vector<std::string> args = {arguments.front(), "--dir", dir_};
    args.insert(args.end(), arguments.begin() + 1, arguments.end());
    auto result = platform::runProcess(DASHBOARD_SIM_PATH, args, std::chrono::seconds(60));
    return nlohmann::json::parse(result.standardOutput, nullptr, false);
  }

  const std::string& port() const { return port_; }
  std::string caFile() const { return dir_ + "/ca.pem"; }
  std::string url() const { return "https://127.0.0.1:" + port_; }

 private:
  std::string dir_;
  std::vector<std::string> extra_;
  std::string port_;
  std::unique_ptr<platform::Process> process_;
};

// Waits for `done` in 10 ms steps, at most `limit`; its last answer.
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
