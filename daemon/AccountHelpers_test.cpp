#include "daemon/AccountHelpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <map>

#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/utility/HVUtility.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/DaemonProcess.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace text = platform::text;

class AccountHelpersTest : public ::testing::Test {
 protected:
  AccountHelpersTest() : home(keys.makeHome("alice")) {}

  AccountHelpers make() {
    AccountHelpers::Environment env;
    env.homeDirProfile = [this] { return std::map<std::string, std::string>{{"alice", home}}; };
    env.sendToApplication = [this](const Value& m, long, const std::string& profile, const std::string&) {
      sent.push_back({profile, m});
    };
    env.checkForBackup = [this](const Value& request) { requests.push_back(request); };
    env.currentOnlineBackup = [this](const std::string&, const std::string&) { return current; };
    env.cdpChangesWaiting = [this](const std::string&, const std::string&, const std::string&) { return waiting; };
    env.startCDPBackup = [this] {
      ++cdpStarts;
      return true;
    };
    env.profilesForUser = [](const std::string&) { return std::vector<std::string>{"alice", "bob"}; };
    env.dedupTrace = [this](const std::string& line) { dedup += line + "\n"; };
    env.onlineRestartDelay = 10ms;
    return AccountHelpers(registry, env);
  }

  void writePlist(const std::string& path, const Value& v) {
    ASSERT_TRUE(platform::fileio::createDirectories(text::deletingLastPathComponent(path)));
    ASSERT_TRUE(platform::plist::writeFile(path, v));
  }
  std::string keyFor(const char* key, std::vector<std::string> args) {
    return text::standardizePath(text::format(keys.value(key), args));
  }

  plomartest::TempKeyTable keys;
  UserDS registry;
  std::string home;
  std::vector<std::pair<std::string, Value>> sent;
  std::vector<Value> requests;
  std::optional<Value> current;
  bool waiting = false;
  int cdpStarts = 0;
  std::string dedup;
};

TEST(AccountHelpersNames, ComputerNamesBecomeRemoteFolderNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Alice's MacBook (2)", "AlicesMacBook"},
      {"Bob's Mac", "BobsMac"},
      {"****", ""},
      {"-Office PC-", "OfficePC"},
      {"Caf\u00e9 Mac", "Caf\u00e9Mac"},
      {"Lab (main) 3", "Labmain3"},
      {"", ""},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(AccountHelpers::getRemoteFolderName(name), folder) << name;
}

TEST_F(AccountHelpersTest, RemoteManagementIsForBusinessAndPaidPlans) {
  AccountHelpers h = make();
  const std::vector<std::pair<Value, bool>> cases = {
      {Value::dictionary({{"Plan", "Personal"}, {"ParentAccount", "corp"}}), true},
      {Value::dictionary({{"Plan", "Personal"}}), false},
      {Value::dictionary({{"Plan", "Unpaid"}}), false},
      {Value::dictionary({{"Plan", "Unpaid"}, {"planspecial", ""}}), false},
      {Value::dictionary({{"Plan", "Unpaid"}, {"planspecial", "trial"}}), true},
      {Value::dictionary({{"Plan", "Business"}}), true},
  };
  for (const auto& [details, allowed] : cases) EXPECT_EQ(h.validateUser(details), allowed);
}

TEST_F(AccountHelpersTest, RunningBackupsAreFoundInBothFormsOfTheCurrentJobsFileForTheirProfileOnly) {
  const std::string jobs = text::standardizePath(keys.value("CurrentJobs"));
  writePlist(jobs, Value::dictionary(
                       {{"svc", Value::array({Value::dictionary({{"profileName", "alice"},
                                                                 {"operationDetailedType", 0}})})},
                        {"old", Value::dictionary({{"IntBackup", "alice"}, {"IntRestore", "bob"}})},
                        {"local", Value::array({Value::dictionary({{"profileName", "alice"},
                                                                   {"operationDetailedType", 8}})})},
                        {"restore", Value::dictionary({{"IntRestore", "alice"}})}}));
  EXPECT_TRUE(AccountHelpers::isAnyBackupRinning("svc", "alice"));
  EXPECT_FALSE(AccountHelpers::isAnyBackupRinning("svc", "bob"));
  EXPECT_TRUE(AccountHelpers::isAnyBackupRinning("old", "alice"));
  EXPECT_FALSE(AccountHelpers::isAnyBackupRinning("old", "bob"));
  EXPECT_TRUE(AccountHelpers::isAnyBackupRinning("old", ""));
  EXPECT_FALSE(AccountHelpers::isAnyBackupRinning("local", "alice"));
  EXPECT_FALSE(AccountHelpers::isAnyBackupRinning("restore", "alice"));
  EXPECT_FALSE(AccountHelpers::isAnyBackupRinning("nobody", "alice"));
}

TEST_F(AccountHelpersTest, AZeroQuotaTotalStaysZeroAndNegativeUsedSizesBecomeZero) {
  const std::string file = keys.path("quota.plist");
  writePlist(file, Value::dictionary({{"TOTALQUOTASIZE", "x"}, {"USEDQUOTASIZE", "y"}}));
  ASSERT_TRUE(AccountHelpers::updateQuotaDetails(file, Value::dictionary({{"TOTALQUOTASIZE", "0"},
                                                                         {"USEDQUOTASIZE", -5.0}})));
  Value stored = *platform::plist::readFile(file);
  EXPECT_EQ(stored["TOTALQUOTASIZE"].asString(), "0");
  EXPECT_EQ(NSStringHalvernExtension::decryptedString(stored["USEDQUOTASIZE"].asString()), "0.000000");
  Value read = AccountHelpers::getQuotaDetails(file);
  EXPECT_EQ(read["TOTALQUOTASIZE"].asReal(), 0);
  EXPECT_EQ(read["USEDQUOTASIZE"].asReal(), 0);

  ASSERT_TRUE(AccountHelpers::updateQuotaDetails(file, Value::dictionary({{"TOTALQUOTASIZE", 2048.0},
                                                                         {"USEDQUOTASIZE", 10.5}})));
  read = AccountHelpers::getQuotaDetails(file);
  EXPECT_EQ(read["TOTALQUOTASIZE"].asReal(), 2048);
  EXPECT_EQ(read["USEDQUOTASIZE"].asReal(), 10.5);
  EXPECT_EQ(AccountHelpers::getQuotaDetails(keys.path("missing.plist"))["TOTALQUOTASIZE"].asReal(), 0);
  // Written as every quota writer writes it: root's alone (an account reads the copy root hands it).
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AccountHelpersTest, TheCDPTriggerFollowsItsFrequencyAndIgnoresLocalAndWifiBackups) {
  AccountHelpers h = make();
  const std::string settings = keyFor("CDPFilePath", {"svc"});
  writePlist(settings, Value::dictionary({{"Enabled", "1"}, {"Username", "svc"}, {"Frequency", "1"}}));
  h.initiateCDPBackup("svc", "alice", true);  // real time: the timer does nothing
  EXPECT_EQ(cdpStarts, 0);
  h.initiateCDPBackup("svc", "alice", false);
  EXPECT_EQ(cdpStarts, 1);

  writePlist(settings, Value::dictionary({{"Enabled", "1"}, {"Username", "svc"}, {"Frequency", 5}}));
  h.initiateCDPBackup("svc", "alice", false);  // interval: the enumeration's call does nothing
  h.initiateCDPBackup("svc", "alice", true);   // nothing waiting
  EXPECT_EQ(cdpStarts, 1);
  waiting = true;
  current = Value::dictionary({{"operationDetailedType", 9}});
  h.initiateCDPBackup("svc", "alice", true);  // a Wi-Fi device backup holds nothing back
  EXPECT_EQ(cdpStarts, 2);
  current = Value::dictionary({{"operationDetailedType", 0}});
  h.initiateCDPBackup("svc", "alice", true);
  EXPECT_EQ(cdpStarts, 2);
  EXPECT_NE(dedup.find("isBackupRunning = [1]"), std::string::npos);

  writePlist(settings, Value::dictionary({{"Enabled", "1"}, {"Username", "other"}, {"Frequency", "1"}}));
  current.reset();
  h.initiateCDPBackup("svc", "alice", false);
  EXPECT_EQ(cdpStarts, 2);
}

TEST_F(AccountHelpersTest, RemoteManageAddressesChangeOnlyForTheProfilesOwnAccount) {
  AccountHelpers h = make();
  const std::string lastLogin = keyFor("LastUserLoginDetailsFilePath", {home});
  const std::string login = keyFor("LoginDetailsFilePath", {home, "svc"});
  const std::string info = keyFor("UserInfoPath", {"svc"});
  writePlist(lastLogin, Value::dictionary({{"NuberoUsername", "svc"}, {"remote_manage_server_https", "old"}}));
  writePlist(login, Value::dictionary({{"remote_manage_server_https", "old"}}));

  h.updateLoginDetailsForUser("other", "alice", "new");
  EXPECT_EQ((*platform::plist::readFile(lastLogin))["remote_manage_server_https"].asString(), "old");

  // The details hold the password: as the account made them, so they stay.
  const bool root = ::geteuid() == 0;
  for (const std::string& path : {lastLogin, login}) {
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
  }
  h.updateLoginDetailsForUser("svc", "alice", "new");
  EXPECT_EQ((*platform::plist::readFile(lastLogin))["remote_manage_server_https"].asString(), "new");
  EXPECT_EQ((*platform::plist::readFile(login))["remote_manage_server_https"].asString(), "new");
  EXPECT_FALSE(platform::fileio::exists(info));  // a missing file is not made
  for (const std::string& path : {lastLogin, login}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    if (root) {
      EXPECT_EQ(st.st_uid, 65534u) << path;
    }
  }
}

TEST_F(AccountHelpersTest, StoppingALocalBackupAsksForTheOnlineBackupLaterWithoutWaitingOnTheMainLoop) {
  AccountHelpers h = make();
  const std::string jobs = text::standardizePath(keys.value("CurrentJobs"));
  writePlist(jobs, Value::dictionary({{"svc", Value::dictionary({{"IntLocalBackup", "alice"}})}}));
  h.stopLocalBackupAndStartOnlineBackup("svc", "alice");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["State"].asString(), "Stop");
  EXPECT_EQ(requests[0]["JobType"].asString(), "IntLocalBackup");
  for (int i = 0; i < 200 && requests.size() < 2; ++i) platform::runMainLoopFor(10ms);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], Value::dictionary({{"JobType", "IntBackup"}, {"Profile", "alice"}, {"State", "Start"},
                                            {"RestartBackUp", "IntBackup"}, {"UserName", "svc"}}));

  // Without a recorded local backup the online backup is still asked for.
  h.stopLocalBackupAndStartOnlineBackup("svc", "bob");
  for (int i = 0; i < 200 && requests.size() < 3; ++i) platform::runMainLoopFor(10ms);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2]["Profile"].asString(), "bob");
}

TEST_F(AccountHelpersTest, ArchiveCleanupStartTellsTheApplicationAndStopSyncReachesTheOtherProfiles) {
  AccountHelpers h = make();
  h.performArchiveCleanup(Value::dictionary({{"Profile", "alice"}, {"UserName", "svc"}, {"state", "start"}}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second["data"]["state"].asString(), "FetchStart");
  sent.clear();
  h.stopSyncForUser("svc", "alice");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "bob");
  EXPECT_EQ(sent[0].second["type"].asString(), "StopSyncOnLogout");
}

TEST_F(AccountHelpersTest, TheRootDeviceInformationIsMergedAndTheDefaultKeyIsRead) {
  AccountHelpers::Environment env;
  const std::string device = keys.path("root-device.plist");
  env.rootDeviceInfoPath = [device] { return device; };
  AccountHelpers h(registry, env);
  writePlist(device, Value::dictionary({{"device_id", "1"}, {"server_root", "r"}}));
  h.saveDeviceInfoWithDict(Value::dictionary({{"device_id", "2"}}));
  EXPECT_EQ(*platform::plist::readFile(device), Value::dictionary({{"device_id", "2"}, {"server_root", "r"}}));

  EXPECT_FALSE(h.isDefaultKeySetForUser("svc"));
  writePlist(keyFor("DefaultKeyPath", {"svc"}), Value::dictionary({{"svc", "DEFAULT"}}));
  EXPECT_TRUE(h.isDefaultKeySetForUser("svc"));
}

TEST_F(AccountHelpersTest, TheScriptHelpersAnswerWithTheBodyAndFallBackToTheRetryURL) {
  plomartest::FixtureHttpsServer server;
  URLTransfer::setExtraCABundleFile(server.caFile());
  server.script("/script", {plomartest::FixtureReply::withStatus(200, "answer")});
  server.script("/broken", {plomartest::FixtureReply::failing(plomartest::FixtureReply::Failure::CloseWithoutAnswer)});
  server.script("/retry", {plomartest::FixtureReply::withStatus(200, "from retry")});
  AccountHelpers h = make();
  std::optional<URLError> error;
  EXPECT_EQ(h.executeAsynchronousScript(server.url("/script"), &error).value_or(""), "answer");
  EXPECT_FALSE(error);
  EXPECT_FALSE(h.executeAsynchronousScript("", &error));
  EXPECT_EQ(h.executeAsynchronousScriptWithUrlConnection(server.url("/broken"), &error, server.url("/retry")).value_or(""),
            "from retry");
  EXPECT_FALSE(h.executeAsynchronousScript(server.url("/broken"), &error));
  EXPECT_TRUE(error);
  URLTransfer::setExtraCABundleFile(std::nullopt);
}

}  // namespace

namespace {

// A schedule time reads as the console user's clock shows times: 24-hour where its locale says so.
TEST_F(AccountHelpersTest, AScheduleTimeFollowsTheClockOfTheAccountAtTheConsole) {
  std::map<std::string, std::string> console = plomartest::accountAtTheConsole(keys, "alice");
  ASSERT_FALSE(console.empty());
  HVUtility::MachineSources sources;
  sources.utmpPath = console["PLOMAR_LOGIN_RECORDS"] + "/utmp";
  sources.wtmpPath = console["PLOMAR_LOGIN_RECORDS"] + "/wtmp";
  sources.askLogind = false;
  sources.systemLocalePath = keys.path("locale");
  std::tm local{};
  local.tm_year = 2026 - 1900, local.tm_mon = 2, local.tm_mday = 5, local.tm_hour = 14, local.tm_min = 7;
  local.tm_isdst = -1;
  const platform::Date when{static_cast<double>(std::mktime(&local))};
  const struct {
    const char* locale;
    const char* text;
  } cases[] = {{"LANG=en_US.UTF-8\n", "03/05/2026 02:07 PM"}, {"LANG=de_DE.UTF-8\n", "03/05/2026 14:07"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::fileio::atomicWrite(sources.systemLocalePath, c.locale));
    HVUtility::setMachineSourcesForTesting(sources);
    EXPECT_EQ(AccountHelpers::scheduleTimeString(when), c.text) << c.locale;
  }
  HVUtility::setMachineSourcesForTesting({});
}

}  // namespace
