#include <gtest/gtest.h>
#include <systemd/sd-id128.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>

#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/User.h"
#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Trace.h"
#include "testing/TempKeyTable.h"

namespace {

namespace fs = std::filesystem;
using platform::fileio::atomicWrite;

struct Login {
  std::string user;
  std::string line;
  pid_t pid;
  long seconds;
  short type = USER_PROCESS;
};

void writeLogins(const std::string& path, const std::vector<Login>& logins) {
  std::string bytes;
  for (const Login& l : logins) {
    struct utmp u;
    std::memset(&u, 0, sizeof u);
    u.ut_type = l.type;
    u.ut_pid = l.pid;
    std::strncpy(u.ut_user, l.user.c_str(), sizeof u.ut_user);
    std::strncpy(u.ut_line, l.line.c_str(), sizeof u.ut_line);
    u.ut_tv.tv_sec = static_cast<int32_t>(l.seconds);
    bytes.append(reinterpret_cast<const char*>(&u), sizeof u);
  }
  ASSERT_TRUE(atomicWrite(path, bytes));
}

// A pid that no process has (above the kernel's pid limit).
constexpr pid_t kGonePid = 0x7ffffff0;

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures_ = keys_.path("fixtures");
    platform::fileio::createDirectories(fixtures_ + "/dmi");
    sources_.machineIdPath = fixtures_ + "/machine-id";
    sources_.dmiFolder = fixtures_ + "/dmi";
    sources_.osReleasePath = fixtures_ + "/os-release";
    sources_.machineInfoPath = fixtures_ + "/machine-info";
    sources_.systemLocalePath = fixtures_ + "/locale";
    sources_.utmpPath = fixtures_ + "/utmp";
    sources_.wtmpPath = fixtures_ + "/wtmp";
    sources_.askLogind = false;
    sources_.hostName = [this] { return hostName_; };
    apply();
    platform::setTraceSink([this](platform::TraceKind kind, const std::string& message, bool) {
      if (kind == platform::TraceKind::Remote) remoteTrace_.push_back(message);
    });
  }
  void TearDown() override {
    platform::setTraceSink(nullptr);
    HVUtility::setMachineSourcesForTesting(HVUtility::MachineSources{});
  }
  void apply() { HVUtility::setMachineSourcesForTesting(sources_); }
  void write(const std::string& relative, const std::string& content) {
    const std::string path = fixtures_ + "/" + relative;
    ASSERT_TRUE(platform::fileio::createDirectories(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(atomicWrite(path, content));
  }

  plomartest::TempKeyTable keys_;
  std::string fixtures_;
  HVUtility::MachineSources sources_;
  std::optional<std::string> hostName_ = std::string("test-box");
  std::vector<std::string> remoteTrace_;
};

TEST_F(MachineTest, ConsoleUserIsTheNewestLiveLocalLogin) {
  writeLogins(sources_.utmpPath, {
                                     {"alice", "tty1", getpid(), 100},
                                     {"bob", "pts/0", getpid(), 300},   // a remote login
                                     {"carol", ":0", kGonePid, 400},    // its session has gone
                                     {"dave", "tty2", getpid(), 50},
                                     {"erin", "tty3", getpid(), 500, DEAD_PROCESS},
                                 });
  EXPECT_EQ(HVUtility::currentConsoleUserName(), "alice");

  writeLogins(sources_.utmpPath, {{"bob", "pts/0", getpid(), 300}});
  EXPECT_EQ(HVUtility::currentConsoleUserName(), std::nullopt);
  std::remove(sources_.utmpPath.c_str());
  EXPECT_EQ(HVUtility::currentConsoleUserName(), std::nullopt);
}

TEST_F(MachineTest, ConsoleUserWithoutHomeFallsBackToTheLoginHistory) {
  writeLogins(sources_.utmpPath, {{"alice", "tty1", getpid(), 100}});
  EXPECT_EQ(HVUtility::lastConsoleUserName(), "");  // no history yet
  std::vector<Login> history = {{"dave", "tty1", 1, 10}, {"erin", ":0", 1, 20}, {"frank", "pts/1", 1, 30}};
  for (int i = 0; i < 600; ++i) history.push_back({"", "~", 0, 40, BOOT_TIME});  // more than one block
  writeLogins(sources_.wtmpPath, history);
  EXPECT_EQ(HVUtility::lastConsoleUserName(), "erin");
  EXPECT_EQ(HVUtility::getConsoleUserName(), "erin");  // alice has no home folder

  keys_.makeHome("alice");
  EXPECT_EQ(HVUtility::getConsoleUserName(), "alice");
}

TEST_F(MachineTest, MachineIdentifierRules) {
  struct Case {
    const char* stored;     // "machineId" of the machine settings file
    const char* machineId;  // /etc/machine-id
    const char* serial;     // DMI product serial
    std::optional<std::string> id;
    std::optional<std::string> remote;
    std::string nullCheck;
  };
  // The machine id never goes out as it is: the application's id derived from it does.
  const std::string hexId = "a43214ac2bd14a4a866c4608cd4ede40";
  const std::vector<Case> cases = {
      {nullptr, nullptr, "C02X/Y1\n", "C02X/Y1", "C02XY1", "C02X/Y1"},
      {"MID/7", nullptr, "C02X/Y1", "MID/7", "MID/7", "C02X/Y1"},
      {nullptr, "0123456789abcdef0123456789abcdef\n", "C02X/Y1", hexId, hexId, hexId},
      {nullptr, "uninitialized\n", "To Be Filled By O.E.M.", std::nullopt, std::nullopt, "null"},
      {"ABC", nullptr, nullptr, "ABC", "ABC", "null"},
      {nullptr, nullptr, nullptr, std::nullopt, std::nullopt, "null"},
  };
  const std::string settings = keys_.value("RootMachineInfoPath");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored ? c.stored : "-") + " " + (c.serial ? c.serial : "-"));
    platform::fileio::removeFile(settings);
    platform::fileio::removeFile(sources_.machineIdPath);
    platform::fileio::removeFile(sources_.dmiFolder + "/product_serial");
    if (c.stored) {
      ASSERT_TRUE(platform::plist::writeFile(settings, platform::Value::dictionary({{"machineId", c.stored}})));
    }
    if (c.machineId) write("machine-id", c.machineId);
    if (c.serial) write("dmi/product_serial", c.serial);
    EXPECT_EQ(HVUtility::machineID(), c.id);
    EXPECT_EQ(HVUtility::machineIDForRemoteMange(), c.remote);
    EXPECT_EQ(HVUtility::machineIDForNullCheck(), c.nullCheck);
  }
}

TEST_F(MachineTest, TheMachineIdSentIsDerivedForThisApplicationAndStable) {
  const std::string machineId = "0123456789abcdef0123456789abcdef";
  write("machine-id", machineId + "\n");
  const auto first = HVUtility::hardwareSerialNumber();
  ASSERT_TRUE(first);
  EXPECT_NE(*first, machineId);
  EXPECT_EQ(*first, "a43214ac2bd14a4a866c4608cd4ede40");  // HMAC-SHA256 keyed by the id over the app id
  EXPECT_EQ(HVUtility::hardwareSerialNumber(), first);   // the same on every start
  EXPECT_NE(HVUtility::appSpecificMachineId("fedcba9876543210fedcba9876543210"), first);
  EXPECT_FALSE(HVUtility::appSpecificMachineId("not an id"));

  // The same derivation as systemd's for this machine's own id, where it has one.
  sd_id128_t app{}, derived{};
  ASSERT_EQ(sd_id128_from_string(HVUtility::kMachineAppId, &app), 0);
  sd_id128_t own{};
  if (sd_id128_get_machine(&own) != 0 || sd_id128_get_machine_app_specific(app, &derived) != 0) {
    GTEST_SKIP() << "this machine has no machine id";
  }
  char ownText[SD_ID128_STRING_MAX], derivedText[SD_ID128_STRING_MAX];
  EXPECT_EQ(HVUtility::appSpecificMachineId(sd_id128_to_string(own, ownText)),
            std::string(sd_id128_to_string(derived, derivedText)));
}

TEST_F(MachineTest, RandomValues) {
  const std::string s = HVUtility::randomStringOfLength(3600);
  ASSERT_EQ(s.size(), 3600u);
  EXPECT_TRUE(std::regex_match(s, std::regex("[A-Z0-9]+")));
  EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), 36u);
  EXPECT_EQ(HVUtility::randomStringOfLength(0), "");
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(HVUtility::randomNumberBetween(7, 7), 7);
    const long n = HVUtility::randomNumberBetween(-2, 2);
    EXPECT_GE(n, -2);
    EXPECT_LE(n, 2);
  }
}

TEST_F(MachineTest, MachineNames) {
  write("machine-info", "PRETTY_HOSTNAME=\"Anna's Zoë-PC\"\n");
  EXPECT_EQ(HVUtility::machineName(), "AnnasZoëPC");
  EXPECT_EQ(HVUtility::currentMachineName(), "Anna's Zoë-PC");
  EXPECT_TRUE(remoteTrace_.empty());

  write("machine-info", "PRETTY_HOSTNAME=---\n");
  EXPECT_EQ(HVUtility::machineName(), "testbox");
  EXPECT_EQ(HVUtility::currentMachineName(), "test-box");
  EXPECT_EQ(remoteTrace_, (std::vector<std::string>{
                              "Computer name is empty hence using local Hostname:test-box nName:testbox",
                              "Computer name is empty hence using local host name: test-box"}));

  // Without any name the text form of the missing value stands in.
  platform::fileio::removeFile(sources_.machineInfoPath);
  hostName_ = std::nullopt;
  EXPECT_EQ(HVUtility::machineName(), "null");
  EXPECT_EQ(HVUtility::currentMachineName(), "(null)");
}

TEST_F(MachineTest, AddressAndAccountName) {
  // Every machine has at least its loopback interface.
  EXPECT_TRUE(std::regex_match(HVUtility::getIPAddress(), std::regex("[0-9]{1,3}(\\.[0-9]{1,3}){3}")));
  EXPECT_EQ(HVUtility::modifyHalvernUserName("Svc.User@Example.COM"), "svc.user@example.com");
}

TEST_F(MachineTest, ProcessTimeFormat) {
  const char* saved = std::getenv("LC_ALL");
  const std::string restore = saved ? saved : "";
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  EXPECT_TRUE(HVUtility::is24HourTimeFormatEnabled());
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  EXPECT_FALSE(HVUtility::is24HourTimeFormatEnabled());
  ::setenv("LC_ALL", "C", 1);
  EXPECT_FALSE(HVUtility::is24HourTimeFormatEnabled());
  if (saved) {
    ::setenv("LC_ALL", restore.c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
}

TEST_F(MachineTest, MultipleMachineFolderName) {
  write("machine-info", "PRETTY_HOSTNAME='Lab Mac 2'\n");
  User::sharedUser().setUserName("svc@example.com");
  EXPECT_EQ(HVUtility::mpcName(), "/LabMac2");
  platform::Value state = platform::Value::dictionary(
      {{"other@example.com", platform::Value::dictionary({{"MultipleMacFolderName", "Elsewhere"}})},
       {"svc@example.com", platform::Value::dictionary({{"MultipleMacFolderName", "Studio"}})}});
  ASSERT_TRUE(platform::plist::writeFile(keys_.value("MultiplePCStateFilePath"), state));
  EXPECT_EQ(HVUtility::mpcName(), "/Studio");
  User::sharedUser().setUserName("");
}

TEST_F(MachineTest, SystemVersionAndArchitecture) {
  write("os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  EXPECT_EQ(HVUtility::MacOSVersion(), "12.0");
  write("os-release", "VERSION_ID=22.04\n");
  EXPECT_EQ(HVUtility::MacOSVersion(), "22.4");
  platform::fileio::removeFile(sources_.osReleasePath);
  EXPECT_TRUE(std::regex_match(HVUtility::MacOSVersion(), std::regex("[0-9]+\\.[0-9]+")));
  EXPECT_TRUE(HVUtility::isMojaveOrLaterOS());
  EXPECT_FALSE(HVUtility::systemArchitecture().empty());
  EXPECT_EQ(HVUtility::optimizeCpuDefaultValue(), HVUtility::systemArchitecture() == "x86_64");
}

TEST_F(MachineTest, MachineDetailsAreBuiltOnceAndCached) {
  const std::string cache = keys_.value("MachineDetails");
  sources_.procRoot = fixtures_ + "/proc";
  apply();
  // Nothing to describe: the fallback, never cached.
  const std::string fallback = HVUtility::machineDetails();
  EXPECT_TRUE(std::regex_match(fallback, std::regex("Active cpus:    [0-9]+\n"))) << fallback;
  EXPECT_FALSE(platform::fileio::exists(cache));

  write("dmi/product_name", "ThinkCentre M70q\n");
  write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i5-10400T\nprocessor\t: 1\n");
  write("proc/meminfo", "MemTotal:       16084244 kB\nMemFree: 1 kB\n");
  const std::string expected = "Model Name: ThinkCentre M70q\nProcessor Name: Intel(R) Core(TM) i5-10400T\nMemory: 16 GB";
  EXPECT_EQ(HVUtility::machineDetails(), expected);
  EXPECT_EQ(platform::fileio::readFile(cache), expected);

  // The cache wins over what the machine says now.
  ASSERT_TRUE(atomicWrite(cache, "cached summary"));
  EXPECT_EQ(HVUtility::machineDetails(), "cached summary");
}

TEST_F(MachineTest, ConsoleUserTimeFormat) {
  EXPECT_FALSE(HVUtility::is24HourFormatEnabledRoot());  // nobody at the console
  writeLogins(sources_.utmpPath, {{"alice", "tty1", getpid(), 100}});
  EXPECT_FALSE(HVUtility::is24HourFormatEnabledRoot());  // no home folder
  const std::string home = keys_.makeHome("alice");

  write("locale", "LANG=de_DE.UTF-8\n");
  EXPECT_TRUE(HVUtility::is24HourFormatEnabledRoot());  // the system's locale
  ASSERT_TRUE(platform::fileio::createDirectories(home + "/.config"));
  ASSERT_TRUE(atomicWrite(home + "/.config/locale.conf", "LANG=de_DE.UTF-8\nLC_TIME=en_US.UTF-8\n"));
  EXPECT_FALSE(HVUtility::is24HourFormatEnabledRoot());
  ASSERT_TRUE(atomicWrite(home + "/.config/locale.conf", "LC_TIME=\"en_GB.UTF-8\"\n"));
  EXPECT_TRUE(HVUtility::is24HourFormatEnabledRoot());
}

// Copies of one program under a name no other process has.
class ProcessTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    name_ = "hvp" + HVUtility::randomStringOfLength(8);
    program_ = keys_.path(name_);
    fs::copy_file("/bin/sleep", program_);
    ::chmod(program_.c_str(), 0755);
  }
  void TearDown() override {
    for (auto& c : children_) c->kill(SIGKILL), c->wait();
    MachineTest::TearDown();
  }
  pid_t start() {
    platform::ProcessOptions o;
    o.executable = program_;
    o.arguments = {"300"};
    o.standardOutput = platform::ProcessOutput::null();
    o.standardError = platform::ProcessOutput::null();
    children_.push_back(platform::Process::spawn(o));
    EXPECT_TRUE(children_.back());
    return children_.back()->pid();
  }

  std::string name_;
  std::string program_;
  std::vector<std::unique_ptr<platform::Process>> children_;
};

TEST_F(ProcessTest, SearchByCommandName) {
  pid_t pids[4];
  unsigned int count = 99;
  int error = 99;
  EXPECT_EQ(GetAllPIDsForProcessName(name_.c_str(), pids, 4, &count, &error), -1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(GetPIDForProcessName(name_.c_str()), -1);

  const pid_t first = start();
  const pid_t second = start();
  EXPECT_EQ(GetAllPIDsForProcessName(name_.c_str(), pids, 4, &count, &error), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::set<pid_t>(pids, pids + count), (std::set<pid_t>{first, second}));
  EXPECT_EQ(GetAllPIDsForProcessName(name_.c_str(), pids, 1, &count, nullptr), -5);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(GetPIDForProcessName(name_.c_str()), -1);  // two of them
  EXPECT_EQ(GetAllPIDsForProcessName(name_.substr(0, 5).c_str(), pids, 4, &count, nullptr), -1);

  children_.front()->kill(SIGKILL);
  children_.front()->wait();
  EXPECT_EQ(GetPIDForProcessName(name_.c_str()), second);

  EXPECT_EQ(GetAllPIDsForProcessName(nullptr, pids, 4, &count, nullptr), -2);
  EXPECT_EQ(GetAllPIDsForProcessName(name_.c_str(), pids, 0, &count, nullptr), -2);
  EXPECT_EQ(GetAllPIDsForProcessName(name_.c_str(), pids, 4, nullptr, nullptr), -2);
  sources_.procRoot = fixtures_ + "/no-proc";
  apply();
  EXPECT_EQ(GetAllPIDsForProcessName(name_.c_str(), pids, 4, &count, &error), -3);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(GetPIDForProcessName(name_.c_str()), -1);
}

TEST_F(ProcessTest, SearchByExecutableAndOwner) {
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  const std::string owner = pw->pw_name;
  EXPECT_EQ(processIDsForUserName(name_, owner), 0);
  const pid_t child = start();
  start();
  EXPECT_EQ(processIDsForUserName(name_, owner), 2);
  EXPECT_EQ(processIDsForUserName(name_, owner + "x"), 0);
  EXPECT_EQ(processIDsForUserName(name_ + "x", owner), 0);
  EXPECT_EQ(processIDsForUid(name_, geteuid()), 2);
  EXPECT_EQ(processIDsForUid(name_, geteuid() + 1), 0);
  EXPECT_EQ(processIDsForUid(name_ + "x", geteuid()), 0);

  const std::vector<std::string> names = HVUtility::getBSDProcessList();
  EXPECT_EQ(std::count(names.begin(), names.end(), name_), 2);
  std::optional<platform::Value> info = HVUtility::infoForPID(child);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["CFBundleName"].asString(), name_);
  EXPECT_EQ((*info)["CFBundleExecutable"].asString(), fs::canonical(program_).string());
  EXPECT_EQ((*info)["ppid"].asInt(), getpid());
  EXPECT_EQ((*info)["uid"].asInt(), static_cast<std::int64_t>(geteuid()));
  EXPECT_FALSE(HVUtility::infoForPID(kGonePid));
}

}  // namespace
