#pragma once
// A program of the desktop application's name run by one account, for the daemon's "is the
// account's application running" checks: a copy of a long sleep under that name, in a folder
// every account may enter, started as the account. Ready once the process table shows it under
// that name for that owner; killed (signal 9) with the object. Root only.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "foundation/utility/HVUtility.h"
#include "platform/Process.h"
#include "testing/FixtureSupport.h"
#include "testing/ProgramCopy.h"

namespace runnerdaemontest {

class ApplicationStandIn {
 public:
  ApplicationStandIn(const std::string& name, uid_t uid, gid_t gid) : name_(name), uid_(uid) {
    const std::string folder = plomartest::makeFixtureFolder("plomar-application");
    folder_ = folder;
    const std::string named = folder + "/" + name;
    std::error_code ec;
    std::filesystem::copy_file("/bin/sleep", named, ec);
    if (ec) return;
    copy_ = std::make_unique<plomartest::ProgramCopy>(named);
    if (copy_->path().empty()) return;
    platform::ProcessOptions o;
    o.executable = copy_->path();
    o.arguments = {"3600"};
    o.uid = uid;
    o.gid = gid;
    o.endWithParent = true;
    process_ = platform::Process::spawn(o, &error_);
  }
  ~ApplicationStandIn() {
    end();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  ApplicationStandIn(const ApplicationStandIn&) = delete;
  ApplicationStandIn& operator=(const ApplicationStandIn&) = delete;

  // Waits until the program runs under its name as its account (the start has gone past exec).
  bool running(std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (!process_) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (processIDsForUid(name_, uid_) < 1) {
      if (!process_->isRunning() || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void end() {
    if (!process_) return;
    process_->kill(9);
    process_->wait(std::chrono::seconds(10));
    process_.reset();
  }
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  uid_t uid_;
  std::string folder_, error_;
  std::unique_ptr<plomartest::ProgramCopy> copy_;
  std::unique_ptr<platform::Process> process_;
};

}  // namespace runnerdaemontest
