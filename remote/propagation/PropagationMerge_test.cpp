// The propagation merge of the websocket flow on real files of a temporary home: which items
// reach this machine, which fields pass the time and lock tests, and how propagated exclusions
// and backup sets merge with what the machine has.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/channels/WebSocketChannel.h"
#include "testing/TempKeyTable.h"

namespace remote {
namespace {

namespace fs = std::filesystem;
using platform::Value;
using Strings = std::vector<std::string>;

class RecordingServices : public DashboardCommandServices {
 public:
  bool applyBackupSet(const Strings& p, const std::string& kind, const std::string& profile,
                      const std::string& user) override {
    paths = p;
    applied = kind + ":" + profile + ":" + user;
    return true;
  }
  Strings paths;
  std::string applied;
};

class Session : public ChannelSession {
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
  bool shouldFollowPollingFlow() const override { return false; }
  bool isNetworkReachability() const override { return true; }
  bool waitUnlessStopped(std::chrono::milliseconds) const override { return false; }
  ChannelTransport& transport() override { std::abort(); }
  void receivedCoreOperationMessage(const Value&) override {}
  int typeOfUser() const override { return 0; }
  std::optional<std::string> httpsServerDomainName() const override { return std::nullopt; }
  ChannelOperationQueue& channelsOperationQueue() override { return queue; }
  void startMachineChannels() override {}
  void stoptMachineChannels() override {}
  bool timeMacActive() const override { return false; }
  void stopProgressWeb(const std::string&, const std::string&, const std::string&, const std::string&) override {}
  void registerMac() override {}
  DashboardCommandServices* commandServices() override { return &services; }
  void stopAllOperationOnMachineAdopt(const std::string& deviceId) override { adopted.push_back(deviceId); }

  RecordingServices services;
  Strings adopted;
  ChannelOperationQueue queue;
};

class PropagationMerge : public ::testing::Test {
 protected:
  void SetUp() override {
    home = keys.makeHome("alice");
    params.userName = "svc";
    params.profileName = "alice";
    channel = std::make_unique<WebSocketChannel>(params);
    channel->setConnectedChannelDelegates(&session);
  }

  // The field {"time", "value"} as the dashboard writes it: JSON text.
  static std::string field(long long time, const std::string& value) {
    return platform::json::serialize(Value::dictionary({{"time", std::to_string(time)}, {"value", value}}));
  }
  static Value item(const std::string& type, const Value& element, const Value& extra = Value::dictionary()) {
    Value m = Value::dictionary({{"channeltype", type}, {"content", Value::array({element})}});
    for (const auto& [k, v] : extra.asDictionary()) m[k] = v;
    return m;
  }
  void writeDefaults(const Value& userEntry) {
    const std::string path = platform::text::format(keys.value("ApplicationUserDefault"), {home});
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, Value::dictionary({{"svc", userEntry}})));
  }
  std::string json(const Value& v) { return platform::json::serialize(v); }

  plomartest::TempKeyTable keys;
  std::string home;
  ChannelParams params;
  Session session;
  std::unique_ptr<WebSocketChannel> channel;
};

TEST_F(PropagationMerge, AnItemReachesOnlyTheMachinesItsGroupsOrUsersName) {
  channel->setGroupNames({"sales"});
  struct Case {
    const char* name;
    Value extra;
    const char* type;
    bool passes;
  } cases[] = {
      {"one of two groups is ours", Value::dictionary({{"grp", "hr,sales"}}), "settings", true},
      {"every machine", Value::dictionary({{"grp", "all"}}), "settings", true},
      {"our user among others", Value::dictionary({{"cname", "bob,svc"}}), "settings", true},
      {"other groups and users", Value::dictionary({{"grp", "hr"}, {"cname", "bob"}}), "settings", false},
      {"an empty group name is no group for settings", Value::dictionary({{"grp", ""}}), "settings", false},
      {"a request to delete a computer always goes on", Value::dictionary({{"grp", "hr"}}), "deletecomputer", true},
  };
  long long time = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value element = Value::dictionary({{"chk_cdp", field(++time, "1")}, {"hname", "Host"}});
    const std::optional<Value> passed = channel->parsePropagationdata(item(c.type, element, c.extra));
    EXPECT_EQ(passed.has_value(), c.passes);
    if (passed && std::string(c.type) == "deletecomputer") {
      // Exactly the request: no group or user names, the first element as it came.
      EXPECT_EQ(json(*passed), json(Value::dictionary({{"channeltype", "deletecomputer"}, {"content", element}})));
    } else if (passed) {
      EXPECT_EQ((*passed)["content"]["chk_cdp"].toString(), "1");
      EXPECT_EQ((*passed)["channeltype"].toString(), "settings");
    }
  }

  // A lock change with an empty group name is for every machine.
  EXPECT_FALSE(channel->parsePropagationdata(
      item("lockinfo", Value::dictionary({{"lock", field(5, "5,26")}}), Value::dictionary({{"grp", ""}}))));
  const Value locks = platform::plist::readFile(platform::text::format(keys.value("lockDetailsPath"), {"svc"})).value_or(Value());
  EXPECT_GT(locks.size(), 0u) << json(locks);
}

TEST_F(PropagationMerge, OnlyNewerUnlockedFieldsReachTheHandlerAsPlainValues) {
  const Value all = Value::dictionary({{"grp", "all"}});
  ASSERT_TRUE(channel->parsePropagationdata(item("settings", Value::dictionary({{"slide_throttle", field(100, "20")}}), all)));
  // One key older than the one applied, one new: only the new one goes on.
  std::optional<Value> passed = channel->parsePropagationdata(
      item("settings", Value::dictionary({{"slide_throttle", field(50, "90")}, {"chk_cdp", field(60, "1")}}), all));
  ASSERT_TRUE(passed);
  EXPECT_EQ(json((*passed)["content"]), json(Value::dictionary({{"chk_cdp", "1"}})));
  EXPECT_EQ((*passed)["grp"].toString(), "all");

  // Nothing newer: nothing to hand on.
  EXPECT_FALSE(channel->parsePropagationdata(item("settings", Value::dictionary({{"chk_cdp", field(60, "0")}}), all)));

  // Who passes a lock follows from the channel, whatever the item says of its sender: an account
  // that is its own administrator does, a sub-account's plain item never. The administrator's lock
  // items and policies change the locks on every account's websocket, a sub-account's too (no
  // administrator console serves it in this flow).
  const std::string locks = platform::text::format(keys.value("lockDetailsPath"), {"svc"});
  fs::create_directories(fs::path(locks).parent_path());
  struct Case {
    const char* parent;
    bool administrator;
  } cases[] = {{"", true}, {"SVC", true}, {"boss", false}};
  long long time = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("parent ") + c.parent);
    ChannelParams p = params;
    p.parentName = c.parent;
    WebSocketChannel account(p);
    account.setConnectedChannelDelegates(&session);
    EXPECT_EQ(account.channelIsAdministrators(), c.administrator);
    const Value locked = Value::dictionary({{"chk_autopause", 1}});
    ASSERT_TRUE(platform::plist::writeFile(locks, locked));
    for (const bool says : {false, true}) {
      Value extra = all;
      if (says) extra["isAdmin"] = true;
      EXPECT_EQ(account.parsePropagationdata(item("settings", Value::dictionary({{"slide_throttle", field(++time, "35")}}), extra))
                    .has_value(),
                c.administrator)
          << says;
    }
    EXPECT_FALSE(account.parsePropagationdata(item("lockinfo", Value::dictionary({{"lock", field(++time, "")}}), all)));
    const Value afterLockItem = platform::plist::readFile(locks).value_or(Value());
    EXPECT_NE(json(afterLockItem), json(locked));
    ASSERT_TRUE(platform::plist::writeFile(locks, locked));
    const Value policy = Value::dictionary(
        {{"channeltype", "policy"},
         {"grp", "all"},
         {"content", Value::dictionary({{"config", Value::array({Value::dictionary({{"lock", field(++time, "")}})})}})}});
    EXPECT_FALSE(account.parsePropagationdata(policy));
    const Value afterPolicy = platform::plist::readFile(locks).value_or(Value());
    EXPECT_NE(json(afterPolicy), json(locked));
  }
  ASSERT_TRUE(platform::plist::writeFile(locks, Value::dictionary()));

  // An hourly schedule changes nothing; another one is this profile's set.
  EXPECT_FALSE(channel->parsePropagationdata(
      item("scheduler", Value::dictionary({{"bksetname", "Default BackupSet"}, {"freq", field(300, "Hourly")}}), all)));
  passed = channel->parsePropagationdata(item(
      "scheduler",
      Value::dictionary({{"bksetname", "Default BackupSet"}, {"freq", field(300, "135")}, {"desknoti_mac", "1"}}), all));
  ASSERT_TRUE(passed);
  EXPECT_EQ(json((*passed)["content"]),
            json(Value::array({Value::dictionary(
                {{"bksetname", "Default BackupSet_alice"}, {"desknoti_mac", "1"}, {"freq", "135"}})})));
}

TEST_F(PropagationMerge, ExclusionListsKeepTheLocalEntriesThePropagatedOnesDoNotName) {
  writeDefaults(Value::dictionary(
      {{"Partial File Exclusion", Value::dictionary({{"*.tmp", true}, {"*.bak", false}})},
       {"User specified Exclusion", Value::dictionary({{home + "/Old", 1}, {home + "/Keep", 1}})}}));
  EXPECT_EQ(channel->mergeCurrentPartialExcludePathsWithPropagatedPaths(Value("*.tmp0")), "*.tmp0\r\n*.bak0");
  EXPECT_EQ(channel->mergeCurrentPartialExcludePathsWithPropagatedPaths(Value("a\\\\b1\nc0")), "ab1\r\nc0\r\n*.bak0\r\n*.tmp1");
  EXPECT_EQ(channel->mergeCurrentPartialExcludePathsWithPropagatedPaths(Value(7)), "*.bak0\r\n*.tmp1");

  const Strings merged = channel->mergeFullExcludePaths({home + "/Projects/1", home + "/Library/Caches1", home + "/Old0", ""});
  EXPECT_EQ(merged, (Strings{home + "/Projects1", home + "/Old0", home + "/Keep1"}));
}

// The home belongs to a second uid: a propagated folder it may read enters the set wherever it
// lies; a root-only folder above set entries is refused and does not take their place.
TEST_F(PropagationMerge, APropagatedSetMergesIntoTheCurrentOneAndRefusesWhatTheAccountMayNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another uid";
  ::chmod(keys.path("").c_str(), 0755);
  ::chmod(keys.homeRoot().c_str(), 0755);
  for (const char* folder : {"Documents", "Music", "Pictures", "Work/a"}) fs::create_directories(home + "/" + folder);
  for (const char* p : {"", "/Documents", "/Music", "/Pictures", "/Work/a"})
    ASSERT_EQ(::lchown((home + p).c_str(), 65534, 65534), 0) << p;
  persistentStorageReadWrite& store = persistentStorageReadWrite::persistenceInstance();
  ASSERT_TRUE(store.updateBackupset({home + "/Documents", home + "/Music", home + "/Work/a"}, "OnlineBackupSet", "alice", "svc"));
  // Root's from now on; the set's entry below it stays until the dashboard takes it out.
  ::chmod((home + "/Work").c_str(), 0700);
  const Value propagated = Value::array({
      Value::dictionary({{"path", home + "/Music"}, {"chk", "0"}}),
      Value::dictionary({{"path", "Pictures"}, {"chk", "1"}}),
      Value::dictionary({{"path", "/etc"}, {"chk", "1"}}),
      Value::dictionary({{"path", home + "/Work"}, {"chk", "1"}}),
      Value::dictionary({{"path", home + "/../bob"}, {"chk", "1"}}),
  });
  const Value entries =
      channel->appendToExistingBackupset(Value(json(propagated)), "OnlineBackupSet", "defaultbackupset");
  Strings paths;
  for (const Value& e : entries.asArray()) paths.push_back(e["path"].toString());
  // The refused ones follow, for the store to refuse and name once the set is saved.
  EXPECT_EQ(paths, (Strings{home + "/Documents", home + "/Work/a", "/etc", home + "/Pictures", home + "/Work",
                            home + "/../bob"}));
  EXPECT_EQ(entries.at(3)["size"].toString(), "Scanning...");

  // The entries replace the set.
  channel->parseBackupSetData(entries, "defaultbackupset");
  paths.back() = platform::text::standardizePath(paths.back());
  EXPECT_EQ(session.services.paths, paths);
  EXPECT_EQ(session.services.applied, "OnlineBackupSet:alice:svc");
}

TEST_F(PropagationMerge, ADashboardSetLosesItsVolumeLabelAndTildeIsTheProfilesHome) {
  channel->parseBackupSetData(Value::array({Value::dictionary({{"path", "Disk" + home + "/Docs/"}}),
                                            Value::dictionary({{"path", "~/Music"}}),
                                            Value::dictionary({{"path", "Disk/~/Films"}}),
                                            Value::dictionary({{"path", ""}}),
                                            Value::dictionary({{"size", "1"}}),
                                            Value::dictionary({{"path", "NoSlash"}})}),
                              "localbackupset");
  EXPECT_EQ(session.services.paths, (Strings{home + "/Docs", home + "/Music", home + "/Films", "NoSlash"}));
  EXPECT_EQ(session.services.applied, "LocalBackupSet:alice:svc");
}

TEST_F(PropagationMerge, AnAdoptionOfThisMachinesDeviceStopsItsOperations) {
  const std::string info = platform::text::format(keys.value("DeviceInfoPath"), {"svc"});
  fs::create_directories(fs::path(info).parent_path());
  ASSERT_TRUE(platform::plist::writeFile(info, Value::dictionary({{"device_id", "DEV1"}})));
  for (const Value& content : {Value(), Value::array(), Value(""), Value::dictionary({{"did", "OTHER"}})}) {
    channel->parseAdoptdata(content);
    EXPECT_TRUE(session.adopted.empty()) << json(content);
  }
  channel->parseAdoptdata(Value::array({Value::dictionary({{"did", "7g3xDEV13y6p"}})}));
  channel->parseAdoptdata(Value::dictionary({{"did", "DEV1"}}));
  EXPECT_EQ(session.adopted, (Strings{"DEV1", "DEV1"}));
}

}  // namespace
}  // namespace remote
