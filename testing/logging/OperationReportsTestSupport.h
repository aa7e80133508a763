/*
 * Gives a test of the operation reports a closed world: SetUp replaces the clock, the machine
 * sources and the console user with fixed answers and registers two recording peers under one
 * account and profile. A test then takes a controller from controllerFor, moves the time with
 * setNow, and reads the results from the peers' frames or from files under the temporary folder.
 * The replacements are process-wide, so TearDown takes them out before the fixture is gone.
 */
#pragma once
// Test support of the operation reports: a key table in a temporary folder, a profile with a home,
// a registry of its own with a monitor and a desktop application that record their frames, a
// fixed clock and a fixed machine name.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/NuberoUserData.h"
#include "foundation/accounts/UserDS.h"
#include "logging/NuberoOperationLogsController.h"
#include "logging/NuberoScheduleLogsController.h"
#include "platform/Clock.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "testing/TempKeyTable.h"

namespace reporttest {

// A peer of the local link that keeps every frame written to it.
class RecordingPeer : public PeerSocket {
 public:
  std::uint16_t localPort() const override { return 40000; }
  // Keeps the parsed body and its tag under one lock, so frames_[i] and tags_[i] come from the
  // same write. A body that does not parse is stored as a default Value instead of being dropped,
  // which keeps the two lists in step.
  void writeFrame(const std::string&, long, const std::string& body, long bodyTag) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(platform::json::parse(body).value_or(platform::Value()));
    tags_.push_back(bodyTag);
  }
  // Hands out a copy, so a test can walk it while other threads still write. frames() and tags()
  // lock separately: a write between the two calls makes the later list longer.
  std::vector<platform::Value> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<long> tags() const {
    std::lock_guard lock(mutex_);
    return tags_;
  }
  // Frames whose "type" is `type` (the InProgressLog and notice records), or, for the completion
  // message, those without a "data" member.
  std::vector<platform::Value> framesOfType(const std::string& type) const {
    std::vector<platform::Value> out;
    for (const platform::Value& f : frames()) {
      if (f["type"].asString() == type) out.push_back(f);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<platform::Value> frames_;
  std::vector<long> tags_;
};

inline std::string read(const std::string& path) { return platform::fileio::readFile(path).value_or(""); }

class ReportsTest : public ::testing::Test {
 protected:
  static constexpr const char* kUser = "svc";
  static constexpr const char* kProfile = "alice";

  void SetUp() override {
    home_ = keys_.makeHome(kProfile);
    // The four paths lie in the temporary folder, nothing here creates them, and logind is not
    // asked, so these sources do not point at the real machine's records.
    HVUtility::MachineSources machine;
    machine.machineInfoPath = keys_.path("no-machine-info");
    machine.systemLocalePath = keys_.path("no-locale");
    machine.utmpPath = keys_.path("no-utmp");
    machine.wtmpPath = keys_.path("no-wtmp");
    machine.askLogind = false;
    machine.hostName = [] { return std::optional<std::string>("testhost"); };
    HVUtility::setMachineSourcesForTesting(machine);
    // Nothing in a test may reach a host off this machine.
    keys_.set("BackupSummaryWebHost", "https://127.0.0.1:1");
    keys_.set("NotifyEmailWebHost", "https://127.0.0.1:1");
    platform::plist::writeFile(keys_.bundleDir() + "/Info.plist",
                               platform::Value::dictionary({{"CFBundleVersion", "7.1.2"}, {"ReleaseDate", "01/15/2026"}}));
    // The time is set before the clock source goes in; otherwise an early reader would get now_ at
    // its default, the epoch.
    setNow(start_);
    platform::Clock::setNowForTesting([this] {
      std::lock_guard lock(clockLock_);
      return now_;
    });
    registry_.setUserType(kUserTypeQarn, kUser);
    registry_.addEntryForUser(kUser, kProfile, monitor_, false);
    registry_.addEntryForUser(kUser, kProfile, app_, true);
    NuberoScheduleLogsController::setConsoleUserSource([] { return std::optional<std::string>("alice"); });
  }

  void TearDown() override {
    // The clock function holds a pointer to this fixture and would read a destroyed lock and time
    // if it stayed installed.
    platform::Clock::setNowForTesting(nullptr);
    HVUtility::setMachineSourcesForTesting(HVUtility::MachineSources{});
    NuberoScheduleLogsController::setConsoleUserSource(nullptr);
    // SetUp does not install this reporter or the schedule time source below. A test may, and
    // clearing them here keeps its functions from reaching the next test.
    NuberoOperationLogsController::setRemoteReporter(nullptr);
    NuberoOperationLogsController::setCurrentScheduleTimeSource(nullptr);
  }

  void setNow(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(clockLock_);
    now_ = t;
  }
  platform::Date nowDate() {
    std::lock_guard lock(clockLock_);
    return platform::Date::fromTimePoint(now_);
  }

  std::shared_ptr<NuberoUserData> account() const {
    auto user = std::make_shared<NuberoUserData>();
    user->setUserName(kUser);
    user->setMpcName("testhost");
    user->setPassword("pw");
    return user;
  }

  static std::shared_ptr<NuberoOperationDataModel> operation(int type, int detailed, int start) {
    auto op = std::make_shared<NuberoOperationDataModel>();
    op->operationType = type;
    op->operationDetailedType = detailed;
    op->operationStartType = start;
    static const char* const kNames[] = {"OnlineBackup", "LocalBackup", "OnlineRestore", "LocalRestore"};
    // The mask keeps the index within the four names: type 2 gives OnlineRestore, and type 5 gives
    // 5 & 3 = 1, LocalBackup.
    op->operationNameForTrace = kNames[type & 3];
    return op;
  }

  std::unique_ptr<NuberoOperationLogsController> controllerFor(std::shared_ptr<const NuberoOperationDataModel> op) {
    auto c = std::make_unique<NuberoOperationLogsController>();
    // The controller gets the address of the fixture's registry, so the caller must not keep it
    // longer than the fixture.
    c->setRegistry(&registry_);
    c->initializeLogsInfoWithUserData(account(), kProfile, {std::move(op), std::nullopt});
    return c;
  }

  // The user-level files of the profile and the daemon's per-user files.
  std::string sessionLogs() const { return home_ + "/.local/share/plomar/logs"; }
  std::string userFolder() const { return keys_.mapped("/var/lib/plomar/users/svc"); }
  void writeSettings(const std::string& path, const platform::Value& v) {
    // The folder is the path up to its last slash, /a/b/c.plist giving /a/b, so the path must
    // contain one.
    platform::fileio::createDirectories(path.substr(0, path.rfind('/')), 0755);
    ASSERT_TRUE(platform::plist::writeFile(path, v));
  }
  std::string notificationSettings() const {
    return home_ + "/.local/share/plomar/users/svc/notification-details.plist";
  }

  plomartest::TempKeyTable keys_;
  std::string home_;
  UserDS registry_;
  std::shared_ptr<RecordingPeer> monitor_ = std::make_shared<RecordingPeer>();
  std::shared_ptr<RecordingPeer> app_ = std::make_shared<RecordingPeer>();
  std::mutex clockLock_;
  std::chrono::system_clock::time_point start_ =
      std::chrono::system_clock::from_time_t(1767225600 + 3 * 86400 + 10 * 3600);  // a fixed day, 10:00 UTC
  std::chrono::system_clock::time_point now_;
};

}  // namespace reporttest
