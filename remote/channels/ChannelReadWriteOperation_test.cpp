#include "remote/channels/ChannelReadWriteOperation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <filesystem>

#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "logging/ViewLogsXml.h"
#include "platform/DateFormat.h"
#include "platform/Json.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "testing/TestSupport.h"
#include "testing/TempKeyTable.h"

namespace remote {
namespace {

using platform::Value;

// The daemon's side as the handlers use it: what reached the stores and the applications.
class RecordingServices : public DashboardCommandServices {
 public:
  bool applySchedulerRecord(const std::string&, const std::string&, const Value& record) override {
    schedules.push_back(record);
    return true;
  }
  bool applySettingsRecord(const std::string&, const std::string&, const Value& record) override {
    settings.push_back(record);
    return true;
  }
  void sendToApplication(const Value& data, const std::string&, const std::string&) override { told.push_back(data); }
  bool applicationRunning(const std::string&) override { return appRunning; }
  void uploadLocalBackupQuota(const std::string& user, const std::string& profile) override {
    quotaUploads.push_back(user + ":" + profile);
  }
  std::vector<Value> schedules, settings, told;
  bool appRunning = true;
  std::vector<std::string> quotaUploads;
};

// The session side a channel asks: its flow, the operation entry and the account kind.
class FakeSession : public ChannelSession {
 public:
  std::string userName() const override { return "svc"; }
  std::string profileName() const override { return "alice"; }
  std::string macID() const override { return "M1"; }
  std::string machineName() const override { return "Host"; }
  std::string serverIP() const override { return "127.0.0.1"; }
  std::string portNo() const override { return "1"; }
  std::string parentName() const override { return ""; }
  std::string serverTime() const override { return "ST"; }
  void resetServerTime() override {}
  bool stopOperation() const override { return false; }
  bool disableState() const override { return false; }
  bool shouldFollowPollingFlow() const override { return polling; }
  bool isNetworkReachability() const override { return true; }
  bool waitUnlessStopped(std::chrono::milliseconds) const override { return false; }
  ChannelTransport& transport() override { return *transportPtr; }
  void receivedCoreOperationMessage(const Value& request) override { requests.push_back(request); }
  int typeOfUser() const override { return kind; }
  std::optional<std::string> httpsServerDomainName() const override { return std::nullopt; }
  ChannelOperationQueue& channelsOperationQueue() override { return queue; }
  void startMachineChannels() override {}
  void stoptMachineChannels() override {}
  bool timeMacActive() const override { return false; }
  void stopProgressWeb(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void registerMac() override {}
  DashboardCommandServices* commandServices() override { return &services; }

  RecordingServices services;
  bool polling = true;
  int kind = 0;
  std::vector<Value> requests;
  ChannelTransport* transportPtr = nullptr;
  ChannelOperationQueue queue;
};

// A channel whose handlers record what reached them.
class RecordingChannel : public ChannelReadWriteOperation {
 public:
  using ChannelReadWriteOperation::ChannelReadWriteOperation;
  void main() override {}
  std::vector<std::string> calls;
  bool lockAccepts = true;

 protected:
  bool shouldAcceptDataForLockForOptype(const std::string& optype, const std::string& set) override {
    calls.push_back("lock:" + optype + ":" + set);
    return lockAccepts;
  }
  void backupsetParseData(const Value&, const std::string& name) override { calls.push_back("backupset:" + name); }
  void settingsParseData(const Value&) override { calls.push_back("settings"); }
  void schedulerParseData(const Value& command) override {
    calls.push_back("scheduler:" + std::to_string(command.isArray() ? command.size() : 0));
  }
  void processMachineInfoForInstall(const Value& item) override { calls.push_back("install:" + item["machines"].toString()); }
  void StartStopParseData(const Value&, const Value& item) override { calls.push_back("startstop:" + item["block"].toString()); }
  void updatePeriodicCleanupDetails(const Value&) override { calls.push_back("archivecleanup"); }
  std::optional<Value> websockHandler(const Value& item, const Value& command) override {
    calls.push_back("websock:" + item["channel"].toString() + ":" + item["name"].toString());
    return ChannelReadWriteOperation::websockHandler(item, command);
  }
  void updateBackupsetPersistence(const std::string& type) override { calls.push_back("push:Backupset:" + type); }
  void updateSettingsPersistence(const std::string& type) override { calls.push_back("push:Settings:" + type); }
  void updateSchedulerPersistence(const Value& r) override { calls.push_back("push:Scheduler:" + r["BackupType"].toString()); }
  void updatePeriodicCleanupPersistence(const Value&) override { calls.push_back("push:archivecleanup"); }
};

class ChannelDispatch : public ::testing::Test {
 protected:
  ChannelParams params() const {
    ChannelParams p;
    p.userName = "svc";
    p.profileName = "alice";
    p.machineID = "M1";
    p.browserID = "B1";
    return p;
  }
  plomartest::TempKeyTable keys;
  FakeSession session;
};

TEST_F(ChannelDispatch, PollingCommandsReachTheirHandlerAndCommandsForAnotherAccountOrProfileReachNone) {
  struct Case {
    std::string command;
    std::vector<std::string> calls;
  } cases[] = {
      {R"(<item channel="backupset" name="Default BackupSet_alice"/>)",
       {"lock:Default BackupSet:Default BackupSet_alice", "backupset:Default BackupSet_alice"}},
      {R"(<item channel="settings" chk_cdp="1"/>)", {"settings"}},
      {R"(<item channel="scheduler"/>)", {"scheduler:0"}},
      {R"(<item channel="startstop" block="1"/>)", {"startstop:1"}},
      {R"(<item channel="archivecleanup" freq_days="3"/>)", {"archivecleanup"}},
      {R"(<item channel="unknown"/>)", {}},
      {"", {}},
      {"not xml", {}},
      {R"(<item channel="startstop" block="1" username="other"/>)", {}},
      {R"(<item channel="startstop" block="1" profile="bob"/>)", {}},
      {R"(<item channel="startstop" block="1" pname="bob"/>)", {}},
      {R"(<item channel="startstop" block="1" username="SVC" profile="alice"/>)", {"startstop:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RecordingChannel channel(params());
    channel.setConnectedChannelDelegates(&session);
    channel.parseData(Value(c.command), std::nullopt);
    EXPECT_EQ(channel.calls, c.calls);
  }
}

TEST_F(ChannelDispatch, ABackupSetChangeRefusedByTheLockReachesNoHandler) {
  RecordingChannel channel(params());
  channel.setConnectedChannelDelegates(&session);
  channel.lockAccepts = false;
  channel.parseData(Value(R"(<item channel="backupset" name="LocalBackupSet_alice"/>)"), std::nullopt);
  EXPECT_EQ(channel.calls, std::vector<std::string>{"lock:LocalBackupSet:LocalBackupSet_alice"});
}

TEST_F(ChannelDispatch, ANewLocalDriveIsMeasuredByTheDaemonOnlyWhenTheApplicationDoesNotRun) {
  keys.makeHome("alice");
  RecordingChannel channel(params());
  session.polling = false;
  channel.setConnectedChannelDelegates(&session);
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "application running" : "no application");
    session.services.appRunning = running;
    session.services.quotaUploads.clear();
    EXPECT_FALSE(channel.parseWebSockData(Value::dictionary({{"cmd", "setdrive"}, {"drive", "Backup Disk"}}), "info"));
    ASSERT_FALSE(session.services.told.empty());
    EXPECT_EQ(session.services.told.back()["ChannelType"].toString(), "LogChannel");
    EXPECT_EQ(session.services.quotaUploads, running ? std::vector<std::string>{} : std::vector<std::string>{"svc:alice"});
  }
}

TEST_F(ChannelDispatch, TheVolumesListingLeavesOutNetworkDrives) {
  const std::string media = keys.mediaRoot();
  ::setenv("PLOMAR_MEDIA_ROOTS", media.c_str(), 1);
  for (const char* v : {"Share", "Local"}) ASSERT_TRUE(std::filesystem::create_directories(media + "/" + v));
  const std::string mountInfo = keys.path("mountinfo");
  ASSERT_TRUE(plomartest::writeWholeFile(mountInfo, "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
                                                    "2 1 0:50 / " + media + "/Share rw - cifs //nas/share rw\n"));
  HVUtility::VolumeSources sources;
  sources.mountInfoPath = mountInfo;
  sources.diskAttachment = [](unsigned, unsigned) { return std::optional<HVUtility::DiskAttachment>(); };
  HVUtility::setVolumeSourcesForTesting(sources);

  // Root may read the volumes folder; its listing is what the dashboard is offered.
  keys.makeHome("root");
  ChannelParams p = params();
  p.profileName = "root";
  RecordingChannel channel(p);
  session.polling = false;
  channel.setConnectedChannelDelegates(&session);
  const std::optional<Value> listed = channel.parseWebSockData(Value::dictionary({{"name", "root"}}), "treeview");
  HVUtility::setVolumeSourcesForTesting(HVUtility::VolumeSources{});
  HVUtility::updateListOfNetworkDevices();
  ::unsetenv("PLOMAR_MEDIA_ROOTS");
  ASSERT_TRUE(listed && listed->isArray()) << (listed ? platform::json::serialize(*listed) : "none");
  std::vector<std::string> drives;
  for (const Value& e : listed->asArray())
    if (e["type"].toString() == "drive") drives.push_back(e["displayname"].toString());
  EXPECT_EQ(drives, std::vector<std::string>{"Local"});
}

TEST_F(ChannelDispatch, TheLockFollowsTheAdministratorsLocksOfTheAccount) {
  class Plain : public ChannelReadWriteOperation {
   public:
    using ChannelReadWriteOperation::ChannelReadWriteOperation;
    void main() override {}
    bool ask(const char* optype, const char* set) { return shouldAcceptDataForLockForOptype(optype, set); }
  } channel(params());
  EXPECT_TRUE(channel.ask("Default BackupSet", "Default BackupSet_alice"));  // nothing locked yet
  auto& store = remote::persistentStorageReadWrite::persistenceInstance();
  ASSERT_TRUE(store.writeLockDetails(remote::persistentStorageReadWrite::fetchLockSettings("22,17", true), "svc"));
  EXPECT_FALSE(channel.ask("Default BackupSet", "Default BackupSet_alice"));
  EXPECT_TRUE(channel.ask("LocalBackupSet", "LocalBackupSet_alice"));
  EXPECT_FALSE(channel.ask("freq", "LocalBackupSet_alice"));
  EXPECT_TRUE(channel.ask("freq", "Default BackupSet_alice"));
}

TEST_F(ChannelDispatch, TheAdministratorLockRefusesOnlyTheFieldsItLocks) {
  class Plain : public ChannelReadWriteOperation {
   public:
    using ChannelReadWriteOperation::ChannelReadWriteOperation;
    void main() override {}
    bool ask(const std::string& field, const std::string& set) { return shouldAcceptDataForLockForOptype(field, set); }
  } channel(params());
  const std::string locks = platform::text::format(keys.value("lockDetailsPath"), {"svc"});
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no lock file
    std::string field, set;
    bool accepted;
  } cases[] = {
      {"no lock file", std::nullopt, "Default BackupSet", "Default BackupSet_alice", true},
      {"a locked backup set", R"({"Default BackupSet": 1})", "Default BackupSet", "Default BackupSet_alice", false},
      {"the other backup set", R"({"Default BackupSet": 1})", "LocalBackupSet", "LocalBackupSet_alice", true},
      {"a setting under its lock field", R"({"chk_cdp": true})", "cmb_cdp", "", false},
      {"a schedule field of the online set", R"({"freqDB": 1})", "freq", "Default BackupSet", false},
      {"the same field of the local set", R"({"freqDB": 1})", "freq", "LocalBackupSet", true},
      {"an unlocked field", R"({"chk_cdp": 0})", "cmb_cdp", "", true},
      {"a lock file that cannot be read", "", "cmb_cdp", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove(locks, ec);
    if (c.file) {
      std::filesystem::create_directories(std::filesystem::path(locks).parent_path());
      if (c.file->empty()) {
        ASSERT_TRUE(plomartest::writeWholeFile(locks, "not a property list"));
      } else {
        ASSERT_TRUE(platform::plist::writeFile(locks, *platform::json::parse(*c.file)));
      }
    }
    EXPECT_EQ(channel.ask(c.field, c.set), c.accepted);
  }
}

TEST_F(ChannelDispatch, WebsocketCommandsAreObjectsWithTheirChannelType) {
  session.polling = false;
  struct Case {
    Value command;
    std::string type;
    std::vector<std::string> calls;
  } cases[] = {
      {Value::dictionary({{"chk_cdp", "1"}}), "settings", {"settings"}},
      {Value::array({Value::dictionary({{"a", 1}}), Value::dictionary({{"a", 2}})}), "scheduler", {"scheduler:2"}},
      {Value::array({Value::dictionary({{"install", Value::dictionary({{"machines", "M1_Host,M2_x"}, {"value", 1}})}})}),
       "startstop",
       {"install:M1_Host,M2_x"}},
      {Value::array({Value::dictionary({{"install", Value::dictionary({{"machines", ",M1_Host"}})}})}), "startstop", {}},
      {Value::array({Value::dictionary({{"install", Value::dictionary({{"machines", ""}})}})}), "startstop", {}},
      {Value("text"), "settings", {}},
      {Value::dictionary({{"blc", 1}, {"profileName", "bob"}}), "startstop", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::json::serialize(c.command));
    RecordingChannel channel(params());
    channel.setConnectedChannelDelegates(&session);
    channel.parseData(c.command, c.type);
    EXPECT_EQ(channel.calls, c.calls);
  }
}

TEST_F(ChannelDispatch, TreeViewNamesWithMarkupCharactersAreReadWhole) {
  struct Case {
    std::string command;
    std::string name;
  } cases[] = {
      {R"(<item channel="treeview" name="/home/a & "b" <c>"/>)", R"(/home/a & "b" <c>)"},
      {R"(<item channel="treeview" name="/home/plain"/>)", "/home/plain"},
      {R"(<item channel="treeview" name="/home/a &amp; b"/>)", "/home/a & b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RecordingChannel channel(params());
    channel.setConnectedChannelDelegates(&session);
    channel.parseWebSockData(Value(c.command), std::nullopt);
    EXPECT_EQ(channel.calls, std::vector<std::string>{"websock:treeview:" + c.name});
  }
}

TEST_F(ChannelDispatch, ALogDeleteIsAnsweredInTheFormOfItsFlowWithWhatHappened) {
  const std::string home = keys.makeHome("alice");
  const std::string logs = platform::text::format(keys.value("SessionLogsNewFolderPath"), {home});
  std::filesystem::create_directories(logs + "/Backup");
  ASSERT_TRUE(plomartest::writeWholeFile(logs + "/Backup/f.log", "a log"));
  RecordingChannel polling(params());
  polling.setConnectedChannelDelegates(&session);
  EXPECT_EQ(polling.parseWebSockData(
                Value(R"(<item channel="log" cmd="logdelete" filename="f.log" optype="Scheduled Backup"/>)"), std::nullopt),
            Value("<item cmd=\"ok\"/>"));
  EXPECT_EQ(polling.parseWebSockData(Value(R"(<item channel="log" cmd="logdelete" filename="gone.log" optype="Backup"/>)"),
                                     std::nullopt),
            Value("<item cmd=\"failed\"/>"));
  session.polling = false;
  RecordingChannel websocket(params());
  websocket.setConnectedChannelDelegates(&session);
  EXPECT_EQ(websocket.parseWebSockData(Value::dictionary({{"cmd", "logdelete"}, {"filename", "f.log"}, {"optype", "Backup"}}),
                                       std::string("log")),
            Value::dictionary({{"cmd", "ok"}}));
  EXPECT_EQ(websocket.parseWebSockData(
                Value::dictionary({{"cmd", "logdelete"}, {"filename", "../Backup/f.log"}, {"optype", "Backup"}}),
                std::string("log")),
            Value::dictionary({{"cmd", "failed"}}));
  EXPECT_FALSE(websocket.parseWebSockData(Value::array({Value::dictionary({{"cmd", "logdelete"}})}), std::string("log")));
}

// The log list of N days: the service user's records (any letter case) not older than N days,
// seven fields each, values escaped whole in the polling form.
TEST_F(ChannelDispatch, ALogListForSomeDaysHoldsTheUsersRecordsOfThoseDaysInTheFormOfItsFlow) {
  const std::string home = keys.makeHome("alice");
  const std::string folder = platform::text::format(keys.value("SessionLogsNewFolderPath"), {home}) + "/LOGXML";
  std::filesystem::create_directories(folder);
  const platform::DateFormatter format(ViewLogsXml::kDateTimePattern);
  const auto record = [&](const char* user, double daysAgo, const char* optype, const std::string& logfile) {
    LogNode r;
    r.setUname(user);
    r.setOptype(optype);
    r.setStatus("Success");
    r.setFiles("3");
    r.setDuration("00:01:00");
    r.setLogfile(logfile);
    r.setDatetime(format.format(platform::Date{platform::Date::now().secondsSince1970 - daysAgo * 86400}));
    return r;
  };
  const std::vector<LogNode> records = {record("svc", 2, "1", "/logs/Backup/R&D \"one\".log"),
                                        record("SVC", 10, "3", "/logs/Restore/two.log"),
                                        record("bob", 0, "1", "/logs/Backup/bob.log")};
  std::string text = std::string(ViewLogsXml::kDeclaration) + "\n<records>\n";
  const std::string day = folder + "/12-28-2026.xml";
  for (const LogNode& r : records) {
    std::string one = ViewLogsXml::recordText(r, day);
    const std::size_t from = one.find("<datetime>") + 10, to = one.find("</datetime>");
    text += one.replace(from, to - from, r.datetime());
  }
  ASSERT_TRUE(plomartest::writeWholeFile(day, text + "</records>\n"));

  RecordingChannel polling(params());
  polling.setConnectedChannelDelegates(&session);
  const auto listed = [&](int days) {
    const std::optional<Value> answer = polling.parseWebSockData(
        Value("<item channel=\"log\" noofdays=\"" + std::to_string(days) + "\"/>"), std::nullopt);
    std::vector<Value> items;
    for (const std::string& line : platform::text::split(answer ? answer->toString() : std::string(), "\r\n")) {
      if (line.empty()) continue;
      HVXMLParserController parser(line);
      parser.parseXML();
      if (parser.iTemArray().size() == 1) items.push_back(parser.iTemArray().front());
    }
    return items;
  };
  const auto week = listed(7);
  ASSERT_EQ(week.size(), 1u);
  EXPECT_EQ(week[0]["optype"].toString(), "Backup");
  EXPECT_EQ(week[0]["type"].toString(), "1");
  EXPECT_EQ(week[0]["filename"].toString(), "R&D \"one\".log");
  EXPECT_EQ(week[0]["duration"].toString(), "00:01:00");
  EXPECT_EQ(listed(30).size(), 2u);
  EXPECT_EQ(polling.parseWebSockData(Value(R"(<item channel="log" noofdays="0"/>)"), std::nullopt), Value("\r\n"));

  session.polling = false;
  RecordingChannel websocket(params());
  websocket.setConnectedChannelDelegates(&session);
  const std::optional<Value> list = websocket.parseWebSockData(Value::dictionary({{"noofdays", 30}}), std::string("info"));
  ASSERT_TRUE(list && list->isArray());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(1)["optype"].toString(), "Restore");
  EXPECT_EQ(list->at(1)["filename"].toString(), "two.log");
}

TEST_F(ChannelDispatch, EveryScheduleRecordOfACommandIsAppliedWithoutTheFieldsTheAdministratorLocked) {
  const std::string locks = platform::text::format(keys.value("lockDetailsPath"), {"svc"});
  std::filesystem::create_directories(std::filesystem::path(locks).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(locks, Value::dictionary({{"freqDB", 1}})));
  struct Case {
    bool polling;
    Value command;
  } cases[] = {
      {true, Value(R"(<item channel="scheduler" bksetname="Default BackupSet_alice" freq="Daily" nxttrftime="10:00:00"/>)"
                   "\r\n"
                   R"(<item channel="scheduler" bksetname="LocalBackupSet_alice" freq="Daily" nxttrftime="11:00:00"/>)")},
      {false, Value::array({Value::dictionary({{"bksetname", "Default BackupSet_alice"}, {"freq", "Daily"}, {"nxttrftime", "10:00:00"}}),
                            Value::dictionary({{"bksetname", "LocalBackupSet_alice"}, {"freq", "Daily"}, {"nxttrftime", "11:00:00"}})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.polling ? "polling" : "websocket");
    session.polling = c.polling;
    session.services = RecordingServices();
    ChannelParams p = params();
    class Plain : public ChannelReadWriteOperation {
     public:
      using ChannelReadWriteOperation::ChannelReadWriteOperation;
      void main() override {}
    } channel(p);
    channel.setConnectedChannelDelegates(&session);
    channel.parseData(c.command, c.polling ? std::nullopt : std::optional<std::string>("scheduler"));
    ASSERT_EQ(session.services.schedules.size(), 2u);
    // The online set's frequency is locked; the local set's is not.
    EXPECT_FALSE(session.services.schedules[0].contains("freq"));
    EXPECT_EQ(session.services.schedules[0]["nxttrftime"].asString(), "10:00:00");
    EXPECT_EQ(session.services.schedules[1]["freq"].asString(), "Daily");
    ASSERT_EQ(session.services.told.size(), 1u);
    EXPECT_EQ(session.services.told[0]["ChannelType"].asString(), "Scheduler");
  }
}

TEST_F(ChannelDispatch, PollingExclusionListsReachTheSettingsStoreAsTheDashboardWroteThem) {
  class Plain : public ChannelReadWriteOperation {
   public:
    using ChannelReadWriteOperation::ChannelReadWriteOperation;
    void main() override {}
  } channel(params());
  channel.setConnectedChannelDelegates(&session);
  channel.parseData(Value(R"(<item channel="settings" chk_cdp="1" lst_partexclude="a &amp; b.tmp" lst_fullexclude=""/>)"),
                    std::nullopt);
  ASSERT_EQ(session.services.settings.size(), 1u);
  EXPECT_EQ(session.services.settings[0]["lst_partexclude"].asString(), "a &amp; b.tmp");
  EXPECT_EQ(session.services.settings[0]["lst_fullexclude"].asString(), "");
  EXPECT_EQ(session.services.settings[0]["chk_cdp"].asString(), "1");
}

TEST_F(ChannelDispatch, AStopRequestStopsTheOperationOfItsProgressTypeOnly) {
  struct Case {
    long prgtype;
    std::optional<std::pair<int, int>> stops;  // operationType, operationStartType
  } cases[] = {{1, {{0, 0}}}, {2, {{0, 1}}}, {3, {{2, 0}}}, {4, {{0, 1}}}, {5, std::nullopt}, {0, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prgtype);
    session.requests.clear();
    class Plain : public ChannelReadWriteOperation {
     public:
      using ChannelReadWriteOperation::ChannelReadWriteOperation;
      void main() override {}
    } channel(params());
    channel.setConnectedChannelDelegates(&session);
    channel.parseWebSockData(Value("<item channel=\"restore\" cmd=\"stop\" prgtype=\"" + std::to_string(c.prgtype) + "\"/>"),
                             std::nullopt);
    if (!c.stops) {
      EXPECT_TRUE(session.requests.empty());
      continue;
    }
    ASSERT_EQ(session.requests.size(), 1u);
    EXPECT_EQ(session.requests[0]["actionType"].asInt(), 3);
    EXPECT_EQ(session.requests[0]["operationType"].asInt(), c.stops->first);
    EXPECT_EQ(session.requests[0]["operationStartType"].asInt(), c.stops->second);
    EXPECT_TRUE(session.requests[0]["operationData"]["isRemoteAction"].toBool());
  }
}

TEST_F(ChannelDispatch, AnOperationRequestCarriesTheSessionsAccountAndTheRemoteMark) {
  for (int kind : {0, 3}) {
    SCOPED_TRACE(kind);
    session.kind = kind;
    session.requests.clear();
    RecordingChannel channel(params());
    channel.setConnectedChannelDelegates(&session);
    channel.performAction(3, Value::dictionary({{"operationType", 2},
                                                {"userName", "intruder"},
                                                {"operationData", Value::dictionary({{"keep", "me"}})}}));
    ASSERT_EQ(session.requests.size(), 1u);
    const Value& r = session.requests.front();
    EXPECT_EQ(r["actionType"].asInt(), 3);
    EXPECT_EQ(r["operationType"].asInt(), 2);
    EXPECT_EQ(r["userName"].asString(), "svc");
    EXPECT_EQ(r["profileName"].asString(), "alice");
    EXPECT_EQ(r["serverType"].asInt(), kind == 0 ? 0 : 1);
    EXPECT_TRUE(r["operationData"]["isRemoteAction"].asBool());
    EXPECT_EQ(r["operationData"]["keep"].asString(), "me");
  }
}

TEST_F(ChannelDispatch, PushRequestsQueuedWhileUnreachableGoOutInOrderOnceReachable) {
  RecordingChannel channel(params());
  channel.setConnectedChannelDelegates(&session);
  channel.networkReachability(Value::dictionary({{"Rechability", 0}}));
  channel.queueRequest(Value::dictionary({{"channelName", "Settings"}, {"type", "Settings"}}));
  channel.sendRequestQueueData("Settings");
  channel.queueRequest(Value::dictionary({{"channelName", "Backupset"}, {"type", "LocalBackupSet"}}));
  channel.queueRequest(Value::dictionary({{"channelName", "Nothing"}}));
  channel.queueRequest(Value::dictionary({{"channelName", "Scheduler"}, {"BackupType", "online"}}));
  channel.sendRequestQueueData("Scheduler");
  EXPECT_TRUE(channel.calls.empty());
  channel.networkReachability(Value::dictionary({{"Rechability", 1}}));
  channel.sendRequestQueueData("Settings");
  EXPECT_EQ(channel.calls,
            (std::vector<std::string>{"push:Settings:Settings", "push:Backupset:LocalBackupSet", "push:Scheduler:online"}));
}

}  // namespace
}  // namespace remote
