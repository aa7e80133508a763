// The restore-view notice through the real daemon: the runner's local job leaves its journal on the
// drive, the desktop application of the job's profile asks for a delete in the drive's index, the
// daemon merges the journal first and tells that application to refresh its restore view. The
// notice names one account's backups: the account at the console, signed in with no service
// account here, must not hear it. Both accounts are real accounts of this machine (each with its
// own run folder, as a login gives it), and each listener runs as its account.

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"
#include "testing/AccountFiles.h"
#include "testing/FakePeer.h"
#include "testing/ProgramCopy.h"
#include "testing/TestAccount.h"
#include "testing/legacy/RunnerDaemonTestSupport.h"

#ifndef FAKE_PEER_TOOL
#error "FAKE_PEER_TOOL must name the fake peer program"
#endif

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr auto kWait = 180s;

// A system account made for the test (group "plomar", no login shell, home below the key table's
// home root), with the run folder /run/user/<uid> its login would have. Removed with the object.
class TestAccount {
 public:
  TestAccount(const std::string& name, const std::string& homeRoot) : name_(name) {
    if (!::getgrnam("plomar")) plomartest::runAccountTool("/usr/sbin/groupadd", {"-f", "-r", "plomar"});
    if (!plomartest::runAccountTool("/usr/sbin/useradd",
                 {"-r", "-M", "-N", "-g", "plomar", "-d", homeRoot + "/" + name, "-s", "/usr/sbin/nologin", name}))
      return;
    made_ = true;
    const passwd* entry = ::getpwnam(name.c_str());
    if (!entry) return;
    uid_ = entry->pw_uid;
    runtime_ = "/run/user/" + std::to_string(uid_);
    std::error_code ec;
    fs::create_directories(runtime_, ec);
    if (ec || ::chown(runtime_.c_str(), uid_, entry->pw_gid) != 0 || ::chmod(runtime_.c_str(), 0700) != 0) {
      runtime_.clear();
      return;
    }
    ready_ = true;
  }
  ~TestAccount() {
    std::error_code ec;
    if (!runtime_.empty()) fs::remove_all(runtime_, ec);
    if (made_) plomartest::runAccountTool("/usr/sbin/userdel", {"-f", name_});
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool ready() const { return ready_; }
  uid_t uid() const { return uid_; }

 private:
  std::string name_, runtime_;
  uid_t uid_ = 0;
  bool made_ = false, ready_ = false;
};

std::string accountName(const char* role) { return std::string("prv") + role + std::to_string(::getpid()); }

class RestoreViewNoticeThroughTheDaemon : public runnerdaemontest::RunnerThroughTheDaemonTest {
 protected:
  RestoreViewNoticeThroughTheDaemon() : RunnerThroughTheDaemonTest(accountName("p"), kWait) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root only";
    owner = std::make_unique<TestAccount>(profile, keys.homeRoot());
    other = std::make_unique<TestAccount>(accountName("c"), keys.homeRoot());
    if (!owner->ready() || !other->ready()) GTEST_SKIP() << "no test accounts can be made here";
    RunnerThroughTheDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    otherHome = keys.makeHome(accountName("c"));
    writeFile(userPath("UserInfoPath"), Value::dictionary({{"dedup", "off"}}));
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(plomartest::writeAccountFile(home, tree + "/file " + std::to_string(i), "content " + std::to_string(i)));
    drive = keys.mediaRoot() + "/Backup1";
    fs::create_directories(drive);
    ASSERT_EQ(::mount("tmpfs", drive.c_str(), "tmpfs", 0, accountDrive("32m").c_str()), 0) << std::strerror(errno);
    mounted = true;
    // The drive the desktop application chose for backups and for its restore view.
    ASSERT_TRUE(plomartest::writeAccountFile(home, userPath("DestinationDrivePath"), drive, 0644));
    ASSERT_TRUE(plomartest::writeAccountFile(home, userPath("DestinationDrivePermissionCheck"), "", 0644));
    ASSERT_TRUE(plomartest::writeAccountFile(home, userPath("LocalRestoreDestinationDrivePath"), drive, 0644));
    ASSERT_TRUE(platform::plist::writeFile(keys.value("DeploymentSettingsFile"),
                                           Value::dictionary({{"DatabasePassphrase", "drive index passphrase"}}),
                                           platform::plist::Format::Xml, 0600));
  }

  void TearDown() override {
    RunnerThroughTheDaemonTest::TearDown();
    if (mounted) ::umount2(drive.c_str(), MNT_DETACH);
    other.reset();
    owner.reset();
  }

  std::string indexFolder() const { return platform::text::format(keys.value("LDBLocalFolder"), {drive, user}); }

  bool journalWaits() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(indexFolder(), ec))
      if (e.path().extension() == ".hvt") return true;
    return false;
  }

  std::unique_ptr<TestAccount> owner, other;
  std::string otherHome, drive;
  bool mounted = false;
};

TEST_F(RestoreViewNoticeThroughTheDaemon, AMergedJournalIsToldToTheDesktopApplicationOfItsAccountAndToNoOtherAccount) {
  plomartest::ProgramCopy tool(FAKE_PEER_TOOL);
  ASSERT_FALSE(tool.path().empty()) << tool.error();
  // The other account sits at the console; the job's profile runs a local job due now.
  NuberoScheduleItem item;
  item.username = user + ": " + profile;
  item.nuberoUserName = user;
  item.profileName = profile;
  item.frequency = NuberoScheduleItem::kDaily;
  item.backupType = NuberoScheduleItem::kLocalBackup;
  item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
  ASSERT_TRUE(SchedulesArchive(keys.value("SchedulerSettingsFile")).write({item}));
  std::map<std::string, std::string> console = plomartest::accountAtTheConsole(keys, accountName("c"));
  ASSERT_FALSE(console.empty());
  ASSERT_NO_FATAL_FAILURE(launch(console));
  ASSERT_TRUE(waitFor([&] { return trace("ScheduleTraceFilePath").find(" ended: ") != std::string::npos; }))
      << trace("ScheduleTraceFilePath");
  // The job's records wait in a journal: nobody at the console is signed in with the account.
  ASSERT_TRUE(waitFor([&] { return journalWaits(); })) << trace("DaemonTraceFilePath");
  const std::optional<std::uint16_t> port = plomartest::FakePeer::readPortFile(keys.value("TCPPortFile"));
  ASSERT_TRUE(port);
  const std::string notice = "NOTICE " + keys.value("updateRestoreView");

  // The console account's listener.
  platform::ProcessOptions listen;
  listen.executable = tool.path();
  listen.arguments = {std::to_string(*port), "observe", "notices", "60000"};
  listen.uid = other->uid();
  std::string error;
  std::unique_ptr<platform::Process> bystander = platform::Process::spawn(listen, &error);
  ASSERT_TRUE(bystander) << error;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       bystander->standardOutput().find("OBSERVING") == std::string::npos && std::chrono::steady_clock::now() < deadline;)
    bystander->wait(100ms);
  ASSERT_NE(bystander->standardOutput().find("OBSERVING"), std::string::npos) << bystander->standardOutput();

  // The profile's desktop application: listens, signs in and asks for a delete in the drive's index.
  platform::ProcessOptions app;
  app.executable = tool.path();
  app.arguments = {std::to_string(*port), "observe", "ping-app", user, profile, "send",
                   platform::json::serialize(Value::dictionary(
                       {{"type", "DeleteFilesFromDB"},
                        {"data", Value::dictionary({{"Location", "Local"},
                                                    {"UserName", user},
                                                    {"Profile", profile},
                                                    {"deleteArray", Value::array({Value(tree + "/no such file")})}})}})),
                   "notices", "15000"};
  app.uid = owner->uid();
  const platform::RunResult heard = platform::runProcess(app, 60s);
  ASSERT_TRUE(heard.started) << heard.error;
  EXPECT_NE(heard.standardOutput.find("OBSERVING"), std::string::npos) << heard.standardOutput;
  EXPECT_NE(heard.standardOutput.find(notice), std::string::npos) << heard.standardOutput << trace("DaemonTraceFilePath");
  EXPECT_FALSE(journalWaits()) << "the journal was merged";

  bystander->kill(15);
  bystander->wait(5000ms);
  EXPECT_EQ(bystander->standardOutput().find("NOTICE"), std::string::npos) << bystander->standardOutput();
}

}  // namespace
