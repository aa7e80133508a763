// What the dashboard is told of this machine's operations: live progress items and their
// throttle, the status records, the alert codes and alert-status file, and the log listing.

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include "foundation/xml/HVXMLParserController.h"
#include "foundation/http/urlEncode.h"
#include "testing/logging/OperationReportsTestSupport.h"
#include "testing/TestSupport.h"
#include "logging/ViewLogsXml.h"
#include "platform/DateFormat.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/dashboard/DashboardAlerts.h"
#include "remote/dashboard/DashboardLogListing.h"
#include "remote/channels/ProgressChannel.h"
#include "remote/dashboard/RemoteDashboardLogs.h"

namespace {

namespace fs = std::filesystem;
using platform::Value;
using namespace std::chrono_literals;

std::optional<Value> itemOf(const std::string& text) {
  HVXMLParserController parser(text);
  parser.parseXML();
  if (parser.iTemArray().size() != 1) return std::nullopt;
  return parser.iTemArray().front();
}

TEST(DashboardProgressItems, EveryValueOfAnItemComesBackWholeFromItsXml) {
  const std::string names[] = {"R&D <1> \"q\".txt", "a'b&amp;c", "plain.txt", "<>&\"'"};
  for (const std::string& name : names) {
    const remote::progressitems::Operation op{"svc & co", "alice", 0};
    const Value data = Value::dictionary({{"filename", "/home/alice/" + name},
                                          {"tansferMode", "[Full Backup]"},
                                          {"RemotePercentage", "42"},
                                          {"Remotefilesize", "4 KB"},
                                          {"estimatedTime", "<1 min"}});
    const std::string text = remote::progressitems::progressText(op, data);
    const std::optional<Value> item = itemOf(text);
    ASSERT_TRUE(item) << text;
    EXPECT_EQ((*item)["fname"].toString(), "/home/alice/" + name);
    EXPECT_EQ((*item)["username"].toString(), "svc & co");
    EXPECT_EQ((*item)["tleft"].toString(), "<1 min");
    EXPECT_EQ((*item)["type"].toString(), "1");
    EXPECT_EQ((*item)["totpers"].toString(), "42");
    EXPECT_EQ((*item)["bkpSetName"].toString(), "Default BackupSet_alice");
  }
}

TEST(DashboardProgressItems, TheOperationNamesItsKindAndSet) {
  struct Case {
    int operationType;
    const char* opType;
    const char* prgtype;
    const char* set;
  };
  const Case cases[] = {{0, "Backup", "1", "Default BackupSet_alice"},
                        {1, "Backup", "1", "LocalBackupSet_alice"},
                        {2, "Restore", "3", "LocalBackupSet_alice"},
                        {3, "Restore", "3", "LocalBackupSet_alice"}};
  for (const Case& c : cases) {
    const remote::progressitems::Operation op{"svc", "alice", c.operationType};
    for (const std::string& text : {remote::progressitems::preparingText(op), remote::progressitems::endText(op)}) {
      const std::optional<Value> item = itemOf(text);
      ASSERT_TRUE(item) << text;
      EXPECT_EQ((*item)["opType"].toString(), c.opType) << text;
      EXPECT_EQ((*item)["prgtype"].toString(), c.prgtype) << text;
      EXPECT_EQ((*item)["bkpSetName"].toString(), c.set) << text;
      EXPECT_EQ((*item)["bckstart"].toString(), "0");
    }
  }
  const std::pair<const char*, const char*> kinds[] = {
      {"[Full Restore]", "1"}, {"Full", "1"},        {"[Incremental Backup]", "2"}, {"INCREMENTAL", "2"},
      {"[Sync File]", "4"},    {"[Skipped]", ""},    {"", ""}};
  for (const auto& [mode, kind] : kinds) EXPECT_EQ(remote::progressitems::transferKind(mode), kind) << mode;

  // Websocket flow: the size in bytes, and no percentage before the enumeration completed.
  const Value data = Value::dictionary({{"fileSizeInBytes", "4096"}, {"Remotefilesize", "4 KB"}, {"RemotePercentage", "30"}});
  const remote::progressitems::Operation op{"svc", "alice", 0};
  EXPECT_EQ(remote::progressitems::progressDictionary(op, data, false)["totpers"].toString(), "0");
  EXPECT_EQ(remote::progressitems::progressDictionary(op, data, true)["totpers"].toString(), "30");
  EXPECT_EQ(remote::progressitems::progressDictionary(op, data, true)["fsize"].toString(), "4096");
}

TEST(DashboardProgressItems, StatusRecordsCarryTheStateAndThePlainServerTime) {
  EXPECT_EQ(remote::progressitems::backupStatusRecord(true, 0, "1700000000"),
            "<item inprogress=\"1\" status=\"0\" time=\"1700000000\"/>");
  EXPECT_EQ(remote::progressitems::backupStatusRecord(false, 1, "1700000010"),
            "<item inprogress=\"0\" status=\"1\" time=\"1700000010\"/>");
  struct Case {
    bool inProgress;
    std::int64_t status;
    int type;
    const char* text;
  };
  const Case cases[] = {{true, 0, 0, "1700000000_3_0"},
                        {false, 2, 1, "1700000000_2_1"},
                        {false, 1, 0, "1700000000_1_0"},
                        {false, 0, 5, "1700000000_0"}};
  for (const Case& c : cases)
    EXPECT_EQ(remote::progressitems::lastBackupStatusText(c.inProgress, c.status, c.type, "1700000000"), c.text);
}

// A session with two browsers' progress channels that never reach a server: the reporter's items
// stay in their queues.
class DashboardProgressReporter : public reporttest::ReportsTest {
 protected:
  void SetUp() override {
    ReportsTest::SetUp();
    remote::ConnectedChannels::Environment env;
    session_ = std::make_shared<remote::ConnectedChannels>(std::move(env));
    session_->setParams(Value::dictionary(
        {{"userName", kUser}, {"profileName", kProfile}, {"remote_manage_server_https", "127.0.0.1"}}));
    for (const char* browser : {"B1", "B2"}) {
      remote::ChannelParams params;
      params.userName = kUser;
      params.profileName = kProfile;
      params.browserID = browser;
      auto channel = std::make_shared<remote::ProgressChannel>(params);
      channel->setConnectedChannelDelegates(session_.get());
      channel->networkReachability(Value::dictionary({{"Rechability", 0}}));
      channels_.push_back(channel);
      session_->channelsOperationQueue().addOperation(channel);
    }
    remote::RemoteDashboardLogs::Environment logs;
    logs.sessionOf = [this](const std::string& profile) {
      return profile == kProfile ? session_ : std::shared_ptr<remote::ConnectedChannels>();
    };
    logs.now = [this] { return clock_; };
    logs.preparingInterval = 10s;
    reporter_ = std::make_shared<remote::RemoteDashboardLogs>(std::move(logs));
  }
  void TearDown() override {
    session_->stop();
    ReportsTest::TearDown();
  }

  std::vector<std::string> descs(const remote::ProgressChannel& channel) const {
    std::vector<std::string> out;
    for (const std::string& text : channel.queuedProgressItems()) {
      const std::optional<Value> item = itemOf(text);
      out.push_back(!item ? "(broken)" : (*item)["desc"].toString() == "" ? (*item)["totpers"].toString()
                                                                          : (*item)["desc"].toString());
    }
    return out;
  }

  platform::Date clock_{1700000000};
  std::shared_ptr<remote::ConnectedChannels> session_;
  std::vector<std::shared_ptr<remote::ProgressChannel>> channels_;
  std::shared_ptr<remote::RemoteDashboardLogs> reporter_;
};

TEST_F(DashboardProgressReporter, ProgressLeavesAtMostEveryFiveSecondsNeverGoingBackAndTheEndTakesEveryQueue) {
  auto controller = controllerFor(operation(0, 0, 0));
  // The preparing phase runs on its own thread until the first progress item.
  std::thread preparing([&] { reporter_->startUpdatingRemoteWithPreparingFileList(*controller); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (channels_[1]->queuedProgressItems().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(descs(*channels_[1]), std::vector<std::string>{"MSG_PREP_FILE_LIST"});

  struct Step {
    double secondsAfterStart;
    const char* percent;
  };
  // Sent: 6 s (10), 18 s (30); dropped: too soon (3 s, 9 s), lower percentage (12 s).
  const Step steps[] = {{3, "10"}, {6, "10"}, {9, "20"}, {12, "5"}, {18, "30"}};
  for (const Step& s : steps) {
    clock_ = platform::Date{1700000000 + s.secondsAfterStart};
    reporter_->sendRemoteOperationProgressWithData(
        *controller, Value::dictionary({{"filename", "/f"}, {"RemotePercentage", s.percent}}), true);
  }
  preparing.join();
  // The first channel's preparing item gave way to the first progress item; the other kept it.
  EXPECT_EQ(descs(*channels_[0]), (std::vector<std::string>{"10", "30"}));
  EXPECT_EQ(descs(*channels_[1]), (std::vector<std::string>{"MSG_PREP_FILE_LIST", "10", "30"}));

  reporter_->completeUpdatingRemoteProgressChannel(*controller);
  for (const auto& channel : channels_) EXPECT_EQ(descs(*channel), std::vector<std::string>{"?stop"});
}

TEST_F(DashboardProgressReporter, AnEndWithoutProgressStopsThePreparingPhase) {
  auto controller = controllerFor(operation(1, 8, 0));
  std::thread preparing([&] { reporter_->startUpdatingRemoteWithPreparingFileList(*controller); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (channels_[0]->queuedProgressItems().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  reporter_->completeUpdatingRemoteProgressChannel(*controller);
  preparing.join();  // returns once the end is in, not after the 10-second tick
  const std::optional<Value> end = itemOf(channels_[0]->queuedProgressItems().at(0));
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["desc"].toString(), "?stop");
  EXPECT_EQ((*end)["bkpSetName"].toString(), "LocalBackupSet_alice");
}

TEST_F(DashboardProgressReporter, TheEndPostsTheStatusNoticeAndASkippedScheduleYieldsToARunningBackup) {
  std::vector<Value> notices;
  bool running = false;
  remote::RemoteDashboardLogs::Environment env;
  env.postNotification = [&](const std::string& name, const Value& info) {
    EXPECT_EQ(name, "logOperationStatus");
    notices.push_back(info);
  };
  env.runningOnlineBackup = [&](const std::string& user, const std::string& profile) {
    return running && user == kUser && profile == kProfile;
  };
  remote::RemoteDashboardLogs reporter(std::move(env));

  struct Case {
    int operationType;
    std::int64_t status;
    const char* error;
    const char* expectedStatus;
    bool alert;
  };
  const Case cases[] = {{0, 1, "Reason: Password mismatch.", "1_0", true},
                        {1, 0, "ignored on success", "0_1", false},
                        {1, 2, "", "2_1", false}};
  for (const Case& c : cases) {
    auto controller = controllerFor(operation(c.operationType, 0, 0));
    controller->logsDataModel()->setStatusCode(c.status);
    NuberoOperationErrorDataModel error;
    error.errorDescription = c.error;
    controller->setErrorDataModel(std::make_shared<const NuberoOperationErrorDataModel>(error));
    notices.clear();
    reporter.updateLastStatusInAdminConsoleLogs(*controller);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["Type"].toString(), "BackupStatus");
    EXPECT_EQ(notices[0]["UserName"].toString(), kUser);
    EXPECT_EQ(notices[0]["ProfileName"].toString(), kProfile);
    EXPECT_EQ(notices[0]["Data"]["Status"].toString(), c.expectedStatus);
    EXPECT_EQ(notices[0]["Data"].contains("AlertString"), c.alert) << c.expectedStatus;
  }
  // A restore of a plain account reports no last activity.
  notices.clear();
  reporter.sendLastActivityStatusAdminNotification(*controllerFor(operation(2, 0, 0)));
  EXPECT_TRUE(notices.empty());

  auto skipped = controllerFor(operation(0, 0, 1));
  skipped->logsDataModel()->setLogsUpdateType(NuberoLogsDataModel::kUpdateSkippedForInteractive);
  EXPECT_TRUE(reporter.shouldUpdateAccountDashboardLogs(*skipped));
  running = true;
  EXPECT_FALSE(reporter.shouldUpdateAccountDashboardLogs(*skipped));
  skipped->logsDataModel()->setLogsUpdateType(NuberoLogsDataModel::kUpdateOperationRan);
  EXPECT_TRUE(reporter.shouldUpdateAccountDashboardLogs(*skipped));
}

TEST(DashboardAlertCodes, ThePhraseTableMatchesInOrderIgnoringCase) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"Account has been cancelled", 104},
      {"KINDLY LOAD THE DISK AGAIN", 108},
      {"kindly Load the disk again", 108},
      {"Reason: PASSWORD MISMATCH.", 113},
      {"Reason: Password mismatch.", 113},
      {"Destination drive is not connected", 109},
      {"There are no scheduled jobs", 203},
      {"account is under maintenance; password mismatch", 105},
      {"something else entirely", 100},
      {"", 100},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(remote::alerts::getAlertCodeForAlert(text), code) << text;
}

class DashboardAlertFile : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = keys_.makeHome("alice");
    // A home of another account: what root writes in it is that account's.
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(home_.c_str(), 65534, 65534), 0);
    }
  }
  Value file() const {
    return platform::plist::readFile(remote::alerts::alertStatusPath(home_)).value_or(Value());
  }
  static Value status(const std::string& s, const char* alert = nullptr) {
    Value data = Value::dictionary({{"Status", s}});
    if (alert) data["AlertString"] = alert;
    return Value::dictionary({{"UserName", "svc"}, {"ProfileName", "alice"}, {"Type", "BackupStatus"}, {"Data", data}});
  }
  static Value registerAlert(const char* alert, bool add) {
    return Value::dictionary(
        {{"UserName", "svc"},
         {"ProfileName", "alice"},
         {"Type", "RegisterAlerts"},
         {"Data", Value::array({Value::dictionary({{"AlertString", alert}, {"AlertOperation", add}})})}});
  }
  plomartest::TempKeyTable keys_;
  std::string home_;
};

TEST_F(DashboardAlertFile, AFailureSetsItsCodeASuccessOrCancelClearsItAndStandingAlertsStay) {
  using remote::alerts::logOperationStatus;
  EXPECT_TRUE(logOperationStatus(status("1_0", "Destination drive is not connected"), home_, "1700000000"));
  EXPECT_EQ(file()["BackupAlerts"].asArray(), Value::array({109}).asArray());
  EXPECT_EQ(file()["LastBackupStatus"].toString(), "1700000000_1_0");
  struct stat st {};
  ASSERT_EQ(::lstat(remote::alerts::alertStatusPath(home_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
  }

  EXPECT_FALSE(logOperationStatus(registerAlert("There are no scheduled jobs", true), home_, "1700000010"));
  EXPECT_FALSE(logOperationStatus(registerAlert("There are no scheduled jobs", true), home_, "1700000010"));
  EXPECT_EQ(file()["AlertsArray"].asArray(), Value::array({203}).asArray());
  // Both members, each code once, in the session's form.
  const std::optional<std::string> json = urlEncode::base64DecodeString(remote::alerts::sessionAlertText(home_));
  ASSERT_TRUE(json);
  const std::optional<Value> list = platform::json::parse(*json);
  ASSERT_TRUE(list && list->isArray());
  EXPECT_EQ(list->asArray().size(), 2u);
  for (const Value& e : list->asArray()) EXPECT_EQ(e["type"].asInt(), e["errcode"].asInt() / 100);
  EXPECT_EQ(remote::alerts::adminAlertText(home_), "<item type=\"1\" errcode=\"109\"/><item type=\"2\" errcode=\"203\"/>");

  for (const char* ending : {"0_0", "2_1"}) {
    logOperationStatus(status("1_0", "password mismatch"), home_, "1700000020");
    EXPECT_EQ(file()["BackupAlerts"].asArray(), Value::array({113}).asArray());
    logOperationStatus(status(ending), home_, "1700000030");
    EXPECT_FALSE(file().contains("BackupAlerts")) << ending;
    EXPECT_EQ(file()["AlertsArray"].asArray(), Value::array({203}).asArray()) << ending;
  }
  logOperationStatus(registerAlert("There are no scheduled jobs", false), home_, "1700000040");
  EXPECT_EQ(remote::alerts::sessionAlertText(home_), "");
  EXPECT_TRUE(logOperationStatus(Value::dictionary({{"Type", "LastActivity"}}), home_, "1700000050"));
}

TEST(DashboardAlertNotices, TheSessionIgnoresOnlyNoticesForAnotherUserAndProfileOrWithoutParent) {
  struct Case {
    const char* user;
    const char* profile;
    const char* parent;
    bool reachable;
    bool taken;
  };
  const Case cases[] = {{"svc", "alice", "svc", true, true},     {"other", "alice", "svc", true, true},
                        {"svc", "bob", "svc", true, true},       {"other", "bob", "svc", true, false},
                        {"svc", "alice", "", true, false},       {"svc", "alice", "svc", false, false}};
  for (const Case& c : cases) {
    const Value info = Value::dictionary({{"UserName", c.user}, {"ProfileName", c.profile}});
    EXPECT_EQ(remote::alerts::sessionTakesNotice(info, c.parent, "svc", "alice", c.reachable), c.taken)
        << c.user << " " << c.profile << " " << c.parent;
  }
}

// Day files of view-logs records in a profile's "LOGXML" folder.
class DashboardLogListing : public ::testing::Test {
 protected:
  static constexpr double kNow = 1798400000;  // Dec 2026

  std::string folder(const std::string& profile) {
    const std::string f = (root_ / profile / "LOGXML").string();
    fs::create_directories(f);
    return f;
  }
  static LogNode record(double secondsAgo, const std::string& optype, const std::string& user = "svc") {
    LogNode r;
    r.setDatetime(platform::DateFormatter(ViewLogsXml::kDateTimePattern).format(platform::Date{kNow - secondsAgo}));
    r.setUname(user);
    r.setOptype(optype);
    r.setStatus("Success");
    r.setFiles("3");
    r.setSize("100");
    r.setBackedupfiles("3");
    r.setLogfile("/home/alice/.local/share/plomar/logs/Backup 12-28-2026.log");
    return r;
  }
  void writeDay(const std::string& folder, const std::string& name, const std::vector<LogNode>& records) {
    const std::string path = folder + "/" + name;
    std::string text = std::string(ViewLogsXml::kDeclaration) + "\n<records>\n";
    for (const LogNode& r : records) {
      // The writer stamps the time of writing; these records keep their own.
      std::string one = ViewLogsXml::recordText(r, path);
      const std::size_t from = one.find("<datetime>") + 10, to = one.find("</datetime>");
      text += one.replace(from, to - from, r.datetime());
    }
    ASSERT_TRUE(plomartest::writeWholeFile(path, text + "</records>\n"));
  }

  plomartest::TempDir tmp_;
  fs::path root_ = tmp_.path();
};

TEST_F(DashboardLogListing, EachRecordBecomesTheItemOfItsKind) {
  const double day = 86400;
  std::vector<LogNode> records;
  struct Case {
    LogNode node;
    std::vector<std::pair<std::string, std::string>> expected;  // "" value: attribute absent
  };
  LogNode failed = record(day, "1");
  failed.setAlert("Reason: Password mismatch.");
  LogNode noFile = record(day, "2");
  noFile.setLpath("No File");
  LogNode withPath = record(day, "13");
  withPath.setLpath("Backup <1> & \"x\".log");
  withPath.setMpc("desk & co");
  LogNode cdp = record(day, "7");
  LogNode capitals = record(29 * day, "3", "SVC");
  std::vector<Case> cases = {
      {record(day, "1"), {{"optype", "Backup"}, {"alert", ""}, {"size", "100"}, {"mpc", "my mac"}, {"prof", "alice"}}},
      {failed, {{"alert", "113"}, {"bkpfiles", "3"}}},
      {noFile, {{"lpath", ""}, {"type", "2"}}},
      {withPath, {{"lpath", "Backup <1> & \"x\".log"}, {"mpc", "desk & co"}}},
      {cdp, {{"optype", "Continuous Data Protection"}, {"type", "7"}, {"size", ""}, {"bkpfiles", ""}}},
      {capitals, {{"optype", "Restore"}, {"filename", "Backup 12-28-2026.log"}, {"size", ""}}},
  };
  for (const Case& c : cases) records.push_back(c.node);
  records.push_back(record(31 * day, "1"));            // outside the 30 days
  records.push_back(record(day, "1", "someone-else"));  // another service user
  const std::string f = folder("alice");
  writeDay(f, "12-27-2026.xml", records);
  ASSERT_TRUE(plomartest::writeWholeFile(f + "/12-26-2026.xml", "<records><record>"));  // unreadable: no items

  const std::vector<Value> items =
      remote::loglisting::fetchLogsForProfile({"alice", f}, "svc", true, "my mac", platform::Date{kNow});
  ASSERT_EQ(items.size(), cases.size()) << [&] {
    std::string all;
    for (const Value& v : items) all += v.asString();
    return all;
  }();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string line = items[i].asString();
    ASSERT_TRUE(line.ends_with("/>\r\n")) << line;
    const std::optional<Value> item = itemOf(line);
    ASSERT_TRUE(item) << line;
    for (const auto& [key, value] : cases[i].expected) {
      if (value.empty()) EXPECT_FALSE(item->contains(key)) << key << " in " << line;
      else EXPECT_EQ((*item)[key].toString(), value) << key << " in " << line;
    }
  }
  // The websocket flow lists the same records as dictionaries.
  const std::vector<Value> dicts =
      remote::loglisting::fetchLogsForProfile({"alice", f}, "svc", false, "my mac", platform::Date{kNow});
  ASSERT_EQ(dicts.size(), cases.size());
  EXPECT_EQ(dicts[1]["alert"].toString(), "113");
}

TEST_F(DashboardLogListing, ProfilesShareFiveHundredItemsFairly) {
  struct Case {
    std::vector<std::size_t> counts;
    std::vector<std::size_t> listed;
  };
  const Case cases[] = {{{10, 300, 400}, {10, 244, 244}}, {{600, 600}, {250, 250}}, {{700}, {500}}, {{3, 4}, {3, 4}}};
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::vector<Value>>> bundles;
    for (std::size_t p = 0; p < c.counts.size(); ++p) {
      std::vector<Value> items;
      for (std::size_t i = 0; i < c.counts[p]; ++i) items.push_back(Value("p" + std::to_string(p) + "#" + std::to_string(i)));
      bundles.emplace_back("p" + std::to_string(p), items);
    }
    const std::vector<Value> result = remote::loglisting::adjustLogs(bundles, 500);
    for (std::size_t p = 0; p < c.counts.size(); ++p) {
      std::size_t n = 0, next = 0;
      for (const Value& v : result) {
        if (!v.asString().starts_with("p" + std::to_string(p) + "#")) continue;
        EXPECT_EQ(v.asString(), "p" + std::to_string(p) + "#" + std::to_string(next++)) << "in listing order";
        ++n;
      }
      EXPECT_EQ(n, c.listed[p]) << "profile " << p << " of " << c.counts.size();
    }
  }

  // The same through the day files of three profiles.
  std::vector<remote::loglisting::ProfileLogs> profiles;
  const std::pair<const char*, std::size_t> sizes[] = {{"alice", 10}, {"bob", 300}, {"carol", 400}};
  for (const auto& [name, count] : sizes) {
    std::vector<LogNode> records(count, record(3600, "1"));
    const std::string f = folder(name);
    writeDay(f, "12-28-2026.xml", records);
    profiles.push_back({name, f});
  }
  const Value joined = remote::loglisting::fetchLogsAndSend(profiles, "svc", true, "", platform::Date{kNow});
  std::size_t lines = 0;
  for (std::size_t at = joined.asString().find("\r\n"); at != std::string::npos; at = joined.asString().find("\r\n", at + 2))
    ++lines;
  EXPECT_EQ(lines, 498u);
  EXPECT_TRUE(remote::loglisting::fetchLogsAndSend({}, "svc", true, "", platform::Date{kNow}).isNull());
  EXPECT_TRUE(remote::loglisting::fetchLogsAndSend({}, "svc", false, "", platform::Date{kNow}).isArray());
}

}  // namespace
