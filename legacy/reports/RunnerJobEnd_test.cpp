// Every way a scheduled job of the in-daemon runner ends, in this process against a key table in a
// temporary folder, the engine stand-in and the fixture HTTPS server as the service's e-mail
// script: each end leaves its session log and summary, a record in the day's view-logs file, the
// account's failed-days record, the e-mail report, the desktop notice and the item's next time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backupset_db/DataBaseController.h"
#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/SQLConnection.h"
#include "foundation/http/URLTransfer.h"
#include "foundation/http/urlEncode.h"
#include "legacy/core/NuberoJobRunner.h"
#include "logging/ViewLogsXml.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"
#include "schedule/SchedulesArchive.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/TempKeyTable.h"

namespace {

using namespace std::chrono_literals;
using platform::Value;
namespace fs = std::filesystem;

constexpr const char* kEmailPath = "/cgi-bin/Notify_email_nubero";

struct Sent {
  Value message;
  long tag;
  std::optional<std::string> profile;
};

class RunnerJobEnd : public ::testing::Test {
 public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the runner's folders are root's";
    home = keys.makeHome(profile);
    URLTransfer::setExtraCABundleFile(server.caFile());
    keys.set("NotifyEmailWebHost", server.url(""));
    keys.set("BackupSummaryWebHost", server.url(""));
    tree = home + "/Documents";
    fs::create_directories(tree);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/f" + std::to_string(i), "x", 0644));
    writeFile(userPath("BackupsetPath", user), Value::array({tree}));
    writeFile(userPath("QarnUserDetails", user), Value::dictionary({{"UserName", user}}));
    writeFile(userPath("NotificationDetailsFilePath", user),
              Value::dictionary({{"emailEnableState", 1}, {"notifyMe", 0}, {"emailIDs", "ann@example.com; bo@example.com"}}));
    ::setenv("ENGINE_SIM_STORE", keys.path("store").c_str(), 1);
  }

  void TearDown() override {
    runner.reset();
    QarnOperationManager::setStatusChannelLookup(nullptr);
    URLTransfer::setExtraCABundleFile(std::nullopt);
    for (const char* v : {"ENGINE_SIM_STORE", "ENGINE_SIM_SLOW_MS", "ENGINE_SIM_QUOTA", "ENGINE_SIM_FAIL_FIRST",
                          "ENGINE_SIM_FAIL_KEY", "ENGINE_SIM_NETWORK_ERROR", "ENGINE_SIM_FAIL_FIRST_AFTER",
                          "ENGINE_SIM_ERROR_TEXT", "ENGINE_SIM_HOLD_WHILE", "ENGINE_SIM_HOLD_LIST",
                          "ENGINE_SIM_FAULT_AFTER"}) {
      ::unsetenv(v);
    }
  }

  std::string userPath(const std::string& key, const std::string& name) const {
    const std::string v = keys.value(key);
    if (platform::text::startsWith(v, "%@/")) return platform::text::format(v, {home, name});
    return platform::text::format(v, {name});
  }

  static void writeFile(const std::string& path, const Value& v) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(path, v)) << path;
  }

  void make(std::function<std::shared_ptr<DataBaseController>(const std::string&, const std::string&)> database = nullptr,
            long kind = 2) {
    URLTransfer::setExtraCABundleFile(server.caFile());
    // The profile's remote session: the fixture server is its channel server.
    QarnOperationManager::setStatusChannelLookup([this](const std::string& u, const std::string& p) {
      return u == user && p == profile ? std::optional<QarnStatusChannel>(QarnStatusChannel{"127.0.0.1", server.port(), "st", "MAC1", {}})
                                       : std::nullopt;
    });
    legacy::NuberoJobRunner::Environment env;
    env.sendToMonitors = [this](const Value& m, long tag, const std::optional<std::string>& p) {
      std::lock_guard lock(sentLock);
      sent.push_back({m, tag, p});
    };
    env.consoleUser = [this] { return std::optional<std::string>(profile); };
    env.typeOfUser = [kind](const std::string&) { return kind; };
    env.backupSetDatabase = std::move(database);
    env.powerSources = [] { return std::vector<platform::power::PowerSource>{}; };
    env.isApplicationRunning = [](const std::string&, const std::string&) { return false; };
    env.retryDelay = 10ms;
    env.retryDelayLong = 10ms;
    env.postNotification = [this](const std::string& name, const Value& info) {
      std::lock_guard lock(sentLock);
      notifications.emplace_back(name, info);
    };
    runner = std::make_unique<legacy::NuberoJobRunner>(std::move(env));
  }

  NuberoScheduleItem dueItem() const {
    NuberoScheduleItem item;
    item.username = user + ": " + profile;
    item.nuberoUserName = account;
    item.profileName = profile;
    item.frequency = NuberoScheduleItem::kDaily;
    item.scheduleTime = platform::Date{std::floor(platform::Date::now().secondsSince1970)};
    return item;
  }

  SchedulesArchive store() const { return SchedulesArchive(keys.value("SchedulerSettingsFile")); }

  bool passUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      runner->readReferenceFile();
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // The job's files, found by what the job folder names them.
  std::string joined(const char* suffix) const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(userPath("SessionLogsNewFolderPath", user) + "/Backup", ec)) {
      const std::string p = e.path().string();
      const bool summary = platform::text::endsWith(p, ".summary");
      if ((*suffix && summary) || (!*suffix && !summary && !platform::text::endsWith(p, "_error")))
        all += platform::fileio::readFile(p).value_or("");
    }
    return all;
  }

  std::vector<Value> notices() {
    std::lock_guard lock(sentLock);
    std::vector<Value> out;
    for (const Sent& s : sent) {
      if (s.message["type"].asString() == "ShowDesktopNotification" && s.tag == 1) {
        EXPECT_EQ(s.profile, std::optional<std::string>(profile));  // the job profile's monitor only
        out.push_back(s.message["data"]);
      }
    }
    return out;
  }

  std::string dayFile() const {
    return ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(userPath("SessionLogsNewFolderPath", user)), false);
  }

  plomartest::TempKeyTable keys;
  plomartest::FixtureHttpsServer server;
  const std::string user = "svc";
  // The account's name holds what XML must escape.
  const std::string account = "a<b&c]]>d";
  const std::string profile = "alice";
  std::string home, tree;
  std::unique_ptr<legacy::NuberoJobRunner> runner;
  std::mutex sentLock;
  std::vector<Sent> sent;
  std::vector<std::pair<std::string, Value>> notifications;  // in-process, to the remote sessions
};

TEST_F(RunnerJobEnd, EachWayAJobEndsLeavesItsLogsDayRecordFailedDaysEmailNoticeAndNextTime) {
  struct Case {
    const char* name;
    std::function<void(RunnerJobEnd&)> prepare;
    std::function<void(RunnerJobEnd&)> whileRunning;  // none: the job runs to its end
    const char* summaryLine;    // a line of the summary file
    const char* dayStatus;      // the day record's status
    const char* failureMessage;  // the failed-days record's last failure, or none for a success
    const char* subject;        // in the e-mail's subject
    const char* contentLine;    // in the e-mail's content
    const char* notice;         // the notice's error text, or none for the counts alone
    const char* pushed;         // the dashboard's end of the in-progress display
    const char* summaryStatus;  // the backup summary's status letter, or none when no file was considered
    const char* operationStatus;  // "logOperationStatus" to the remote sessions
  } cases[] = {
      {"success", [](RunnerJobEnd&) {}, nullptr, "Files backed up now: 40, Size: ", "Success", nullptr,
       "[Backed up file(s): 40 of 40] [Successful Backup]", "Files backed up now: 40 Size: ", nullptr, "status=\"0\"", "S",
       "0_0"},
      {"a file fails",
       [](RunnerJobEnd&) { ::setenv("ENGINE_SIM_SLOW_MS", "100", 1); },
       [](RunnerJobEnd& t) {
         // The last file of the engine's list goes before the engine reaches it.
         const std::string input = t.userPath("SchedulerSourceAFilePath", t.user);
         const auto deadline = std::chrono::steady_clock::now() + 30s;
         while (!fs::exists(input) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
         const auto lines = platform::text::split(platform::fileio::readFile(input).value_or(""), "\n");
         ASSERT_GE(lines.size(), 2u);
         fs::remove(lines[lines.size() - 2]);
       },
       "Files failed to backup: 1 ", "Success*", nullptr, "[Successful Backup*]", "Files failed to backup: 1 \n",
       "Backup completed, one or more files could not be backed up. Please check the log file", "status=\"0\"", "S",
       "0_0"},
      {"login failure",
       [](RunnerJobEnd& t) {
         writeFile(t.userPath("LoginDetailsFilePath", t.user), Value::dictionary({{"NuberoUsername", "other"}}));
       },
       nullptr, "Failed to login to 'a<b&c]]>d' account.", "--", nullptr, "Backup Status Report [a<b&c]]>d]",
       "Failed to login to 'a<b&c]]>d' account.",
       "Failed to login to 'a<b&c]]>d' account. Possible reason: Ensure that you do not have an intermittent internet "
       "connection.",
       "status=\"1\"", nullptr, "1_0"},
      {"cancelled",
       [](RunnerJobEnd&) { ::setenv("ENGINE_SIM_SLOW_MS", "200", 1); },
       [](RunnerJobEnd& t) {
         const auto deadline = std::chrono::steady_clock::now() + 30s;
         while (!t.runner->jobState().mIsBackupRunning && std::chrono::steady_clock::now() < deadline)
           std::this_thread::sleep_for(10ms);
         t.runner->cancelBackupProcess();
       },
       "Status: Cancelled", "Cancelled", nullptr, "Backup Status Report [a<b&c]]>d]", "The scheduled backup has been cancelled.",
       "Unable to perform the backup operation. Reason: Operation has been cancelled.", "status=\"2\"", "C", "2_0"},
      {"the quota is reached", [](RunnerJobEnd&) { ::setenv("ENGINE_SIM_QUOTA", "0", 1); }, nullptr,
       "One or more files could not be transferred. Reason: You have exceeded the allocated quota limit.", "Failure",
       "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.",
       "Backup Status Report [a<b&c]]>d]", "You have exceeded the allocated quota limit.",
       "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.",
       "status=\"1\"", "F", "1_0"},
      // An account the server has ended: the job's reports all leave after its verdict, and all say
      // it failed, whatever its figures were when it stopped.
      {"the account has expired",
       [](RunnerJobEnd&) {
         ::setenv("ENGINE_SIM_FAULT_AFTER", "3", 1);
         ::setenv("ENGINE_SIM_NETWORK_ERROR", "@ERROR: account has been expired", 1);
       },
       nullptr, "Reason: Account 'a<b&c]]>d' has been expired.", "Failure", "Backup failed", "[Failed Backup]",
       "has been expired.", "Unable to connect to the server.\nReason: Account 'a<b&c]]>d' has been expired.",
       "status=\"1\"", "F", "1_0"},
      {"the user is not authorised",
       [](RunnerJobEnd&) {
         ::setenv("ENGINE_SIM_FAULT_AFTER", "3", 1);
         ::setenv("ENGINE_SIM_NETWORK_ERROR", "@ERROR: unauthorized user", 1);
       },
       nullptr, "Status: Failure", "Failure", "Backup failed", "[Failed Backup]", "Unexpected error.",
       "Unable to continue the backup operation. Reason : Unexpected error.", "status=\"1\"", "F", "1_0"},
  };
  const std::string record = platform::text::format(keys.value("BackupFailCountFilePath"), {account});
  std::size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    sent.clear();
    notifications.clear();
    server.clearRequests();
    fs::remove_all(userPath("SessionLogsNewFolderPath", user) + "/Backup");
    fs::remove(record);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/f" + std::to_string(i), "x", 0644));
    ::setenv("ENGINE_SIM_STORE", keys.path("store").c_str(), 1);
    fs::remove_all(keys.path("store"));
    writeFile(userPath("LoginDetailsFilePath", user), Value::dictionary({{"NuberoUsername", account}, {"serverName", "127.0.0.1"}}));
    c.prepare(*this);
    const NuberoScheduleItem item = dueItem();
    ASSERT_TRUE(store().write({item}));
    make();
    runner->readReferenceFile();
    if (c.whileRunning) c.whileRunning(*this);
    ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));

    // The item waits for its next time.
    const auto list = store().read().value_or(SchedulesArchive::Items{});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status, NuberoScheduleItem::kWaiting);
    EXPECT_GT(list[0].scheduleTime.secondsSince1970, item.scheduleTime.secondsSince1970);

    // Session log and summary.
    const std::string summary = joined(".summary");
    EXPECT_NE(summary.find(c.summaryLine), std::string::npos) << summary;
    if (std::string(c.name) != "login failure") {
      // A file gone before the engine reached it is taken back out of the files considered.
      const std::string considered = std::string(c.name) == "a file fails" ? "39" : "40";
      EXPECT_NE(summary.find("Files considered for backup: " + considered + " "), std::string::npos) << summary;
      EXPECT_NE(joined("").find("End Time: "), std::string::npos);
    }

    // The day's record, with the name as it is, in a file that still parses.
    const std::optional<std::vector<LogNode>> day = ViewLogsXml::readDayFile(dayFile());
    ASSERT_TRUE(day) << platform::fileio::readFile(dayFile()).value_or("");
    ASSERT_EQ(day->size(), ++records);
    EXPECT_EQ(day->back().uname(), account);
    EXPECT_EQ(day->back().status(), c.dayStatus);
    EXPECT_EQ(day->back().optype(), "2");

    // The session upload's record, escaped, beside its time.
    bool uploaded = false, uploadedRecords = false;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(platform::text::format(keys.value("RootUserFolder"), {account}) + "/SessionUpload", ec)) {
      uploaded = uploaded || fs::exists(e.path() / "BackupTime.txt");
      for (const auto& f : fs::directory_iterator(e.path(), ec)) {
        if (f.path().extension() != ".xml") continue;
        uploadedRecords = true;
        const std::string text = platform::fileio::readFile(f.path().string()).value_or("");
        EXPECT_NE(text.find("<uname>a&lt;b&amp;c]]&gt;d</uname>"), std::string::npos) << text;
      }
    }
    EXPECT_TRUE(uploaded);
    EXPECT_TRUE(uploadedRecords);

    // The failed-days record of the account.
    const Value days = platform::plist::readFile(record).value_or(Value());
    // A cancel is neither a failed nor a successful day; a profile signed in to another account
    // leaves this account's record alone.
    const bool noRecord = std::string(c.name) == "cancelled" || std::string(c.name) == "login failure";
    if (noRecord) {
      EXPECT_FALSE(fs::exists(record));
    } else {
      EXPECT_EQ(days["BackupFailUser"].asString(), account);
    }
    if (c.failureMessage) {
      EXPECT_EQ(days["BackuoFailCount"].toInt(), 1);
      EXPECT_EQ(days["BackupFailureMsg"].asString(), c.failureMessage);
    } else if (!noRecord) {
      EXPECT_EQ(days["BackuoFailCount"].toInt(), 0);
      EXPECT_TRUE(days["BackupSuccessTime"].isDate());
    }

    // The e-mail report, field by field.
    const auto mails = server.requests(kEmailPath);
    ASSERT_EQ(mails.size(), 1u) << platform::fileio::readFile(keys.value("DaemonTraceFilePath")).value_or("");
    EXPECT_EQ(mails[0].method, "POST");
    EXPECT_EQ(mails[0].form.at("EMAIL"), "ann@example.com,,bo@example.com");
    EXPECT_NE(mails[0].form.at("SUBJECT").find(c.subject), std::string::npos) << mails[0].form.at("SUBJECT");
    EXPECT_NE(mails[0].form.at("SUBJECT").find("[a<b&c]]>d]"), std::string::npos) << mails[0].form.at("SUBJECT");
    const std::string& content = mails[0].form.at("CONTENT");
    EXPECT_NE(content.find("User (a<b&c]]>d),\n"), std::string::npos) << content;
    EXPECT_NE(content.find(c.contentLine), std::string::npos) << content;
    EXPECT_NE(content.find("Backup set : OnlineBackupSet\n"), std::string::npos) << content;
    EXPECT_EQ(mails[0].form.size(), 3u);

    // One desktop notice to the job profile's monitor.
    const auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    if (c.notice) {
      EXPECT_EQ(n[0]["ErrorMessage"].asString(), c.notice);
    } else {
      EXPECT_EQ(n[0]["SuccessCount"].asString(), "40");
      EXPECT_EQ(n[0]["TotalCount"].asString(), "40");
      // The item that runs next: this one, at its next time.
      EXPECT_EQ(n[0]["NextScheduledItem"].asString(), list[0].scheduleTimeString());
      EXPECT_FALSE(n[0].contains("ErrorMessage"));
    }
    EXPECT_FALSE(fs::exists(userPath("ScheduleBackupFolderPath", user)));

    // The dashboard heard of the end over HTTPS, the session's token in the body.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server.requestCount("/push") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const auto pushes = server.requests("/push");
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].form.at("st"), "st");
    EXPECT_EQ(pushes[0].target.find("st="), std::string::npos);
    const std::string pushed = std::string("<item inprogress=\"0\" ") + c.pushed + " time=\"" +
                             urlEncode::decrtyptServerTime("st") + "\"/>";
    EXPECT_EQ(pushes[0].form.at("content"), urlEncode::encodePerRequirement(pushed)) << c.pushed;

    // The backup summary to the service's dashboard, for a job that considered files.
    const char* const summaryPath = "/cgi-bin/nubero_backup_summary.cgi";
    if (c.summaryStatus) {
      while (server.requestCount(summaryPath) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
      const auto posts = server.requests(summaryPath);
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].form.at("username"), user);
      EXPECT_EQ(posts[0].form.at("device_type"), "2");
      EXPECT_EQ(posts[0].form.at("backup_status"), c.summaryStatus);
      EXPECT_EQ(posts[0].form.at("backup_file_count"), std::string(c.name) == "a file fails" ? "39" : "40");
    } else {
      EXPECT_EQ(server.requestCount(summaryPath), 0u);
    }
    // The job's end to the remote sessions, once.
    std::lock_guard lock(sentLock);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].first, "logOperationStatus");
    const Value& info = notifications[0].second;
    EXPECT_EQ(info["UserName"].asString(), account);
    EXPECT_EQ(info["ProfileName"].asString(), profile);
    EXPECT_EQ(info["Type"].asString(), "BackupStatus");
    EXPECT_EQ(info["Data"]["Status"].asString(), c.operationStatus);
    EXPECT_EQ(info["Data"].contains("AlertString"), std::string(c.operationStatus) != "0_0");
  }
}

}  // namespace

namespace {

TEST_F(RunnerJobEnd, ConnectionErrorsAreRetriedToOneCleanEnd) {
  struct Case {
    const char* name;
    const char* failFirst;  // engine runs that end on a network error
    const char* summaryLine;
    const char* dayStatus;
    bool exhausted;
    const char* errorText = nullptr;  // error lines of every run
    const char* threshold = nullptr;  // the account's share of failed files a success may have
  } cases[] = {
      {"the server comes back", "6", "Files backed up now: 40, Size: ", "Success", false},
      {"the server never answers", "100000", "Unable to continue backup operation. Reason: Connection to the server failed. Try later.",
       "Failure", true},
      // Failed files within the account's share (all of them here) do not make a job that lost its
      // server a success.
      {"the server goes with a few files failed", "100000",
       "Unable to continue backup operation. Reason: Connection to the server failed. Try later.", "Failure", true,
       "IOERROR /gone/file, : No such file or directory", "100"},
  };
  const std::string record = platform::text::format(keys.value("BackupFailCountFilePath"), {account});
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    sent.clear();
    notifications.clear();
    server.clearRequests();
    fs::remove_all(userPath("SessionLogsNewFolderPath", user) + "/Backup");
    fs::remove(record);
    ::setenv("ENGINE_SIM_STORE", keys.path("store").c_str(), 1);
    ::setenv("ENGINE_SIM_FAIL_FIRST", c.failFirst, 1);
    ::setenv("ENGINE_SIM_FAIL_KEY", ("retry" + std::to_string(run++)).c_str(), 1);
    // Every case sends the whole set: nothing of an earlier case is on the server.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(keys.path("store"), ec))
      if (e.path().filename() != ".faults") fs::remove_all(e.path());
    if (c.errorText) ::setenv("ENGINE_SIM_ERROR_TEXT", c.errorText, 1);
    writeFile(platform::text::format(keys.value("ApplicationUserDefault"), {home}),
              c.threshold ? Value::dictionary({{account, Value::dictionary({{"NotifyFaiulreValue", c.threshold}})}})
                          : Value::dictionary());
    writeFile(userPath("LoginDetailsFilePath", user), Value::dictionary({{"NuberoUsername", account}, {"serverName", "127.0.0.1"}}));
    const NuberoScheduleItem item = dueItem();
    ASSERT_TRUE(store().write({item}));
    make();
    runner->readReferenceFile();
    ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));

    std::size_t retries = 0;
    {
      std::lock_guard lock(sentLock);
      for (const Sent& s : sent) retries += s.tag == 100 && s.message["State"].asString() == "Retry";
    }
    if (c.exhausted) {
      // Each engine that holds a piece retries up to 21 times; the first to run out ends the job.
      EXPECT_GE(retries, 21u);
      EXPECT_LE(retries, 42u);
    } else {
      EXPECT_GE(retries, 1u);
      EXPECT_LT(retries, 21u);
    }
    EXPECT_NE(joined("").find("Retrying..."), std::string::npos);
    const std::string summary = joined(".summary");
    EXPECT_NE(summary.find(c.summaryLine), std::string::npos) << summary;
    const auto day = ViewLogsXml::readDayFile(dayFile());
    ASSERT_TRUE(day && !day->empty());
    EXPECT_EQ(day->back().status(), c.dayStatus);
    const auto n = notices();
    ASSERT_EQ(n.size(), 1u);
    if (c.exhausted) {
      EXPECT_EQ(n[0]["ErrorMessage"].asString(), c.summaryLine);
      const Value days = platform::plist::readFile(record).value_or(Value());
      EXPECT_EQ(days["BackupFailureMsg"].asString(), "Unable to establish connection with the server.");
    }
    // Every channel of the job gives the one verdict.
    EXPECT_NE(summary.find(std::string("Status: ") + c.dayStatus + "\n"), std::string::npos) << summary;
    const auto mails = server.requests(kEmailPath);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].form.at("SUBJECT").find("[Successful Backup") != std::string::npos, !c.exhausted)
        << mails[0].form.at("SUBJECT");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server.requestCount("/push") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    const auto pushes = server.requests("/push");
    ASSERT_EQ(pushes.size(), 1u);
    const std::string pushed = std::string("<item inprogress=\"0\" status=\"") + (c.exhausted ? "1" : "0") + "\" time=\"" +
                               urlEncode::decrtyptServerTime("st") + "\"/>";
    EXPECT_EQ(pushes[0].form.at("content"), urlEncode::encodePerRequirement(pushed));
    const auto list = store().read().value_or(SchedulesArchive::Items{});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].status, NuberoScheduleItem::kWaiting);
    EXPECT_FALSE(fs::exists(userPath("ScheduleBackupFolderPath", user)));
  }
}

}  // namespace

namespace {

TEST_F(RunnerJobEnd, ThePiecesOfALargeSetAreSharedByBothEnginesAndARetryOfOneLosesNoFile) {
  // 2,500 files make three pieces; the first engine run of the job fails on the network.
  for (int i = 40; i < 2500; ++i) ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/f" + std::to_string(i), "y", 0644));
  ::setenv("ENGINE_SIM_FAIL_FIRST", "4", 1);
  ::setenv("ENGINE_SIM_FAIL_KEY", "sharing", 1);
  writeFile(userPath("LoginDetailsFilePath", user), Value::dictionary({{"NuberoUsername", account}, {"serverName", "127.0.0.1"}}));
  ASSERT_TRUE(store().write({dueItem()}));
  make();
  runner->readReferenceFile();
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  const std::string summary = joined(".summary");
  EXPECT_NE(summary.find("Files considered for backup: 2500 "), std::string::npos) << summary;
  EXPECT_NE(summary.find("Status: Success"), std::string::npos) << summary;
  for (int i = 0; i < 2500; i += 97) {
    const std::string f = tree + "/f" + std::to_string(i);
    EXPECT_EQ(platform::fileio::readFile(keys.path("store") + "/" + user + "/home" + f), platform::fileio::readFile(f)) << f;
  }
  // Both engines ran pieces of the set.
  const std::string trace = platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or("");
  EXPECT_NE(trace.find("FireBackupProcessForEngine : 1"), std::string::npos);
  EXPECT_NE(trace.find("FireBackupProcessForEngine : 2"), std::string::npos);
  EXPECT_NE(trace.find("Retrying Engine"), std::string::npos);
}

}  // namespace

namespace {

// A deduplicating account whose contents are checked on the server: a file an engine run reports
// failed has its content's mark taken back in the checksum table while the job still runs, so that
// content is checked again; the other contents keep theirs.
TEST_F(RunnerJobEnd, AFileAnEngineFailedHasItsContentCheckedAgain) {
  constexpr int kFiles = 2000;  // three pieces: the job runs on after the first run ends
  for (int i = 40; i < kFiles; ++i) ASSERT_TRUE(platform::fileio::atomicWrite(tree + "/f" + std::to_string(i), "y", 0644));
  ::setenv("ENGINE_SIM_SLOW_MS", "5", 1);
  // The second engine's runs stay open until the marks are looked at, so the job cannot end first.
  const std::string hold = keys.path("hold");
  ASSERT_TRUE(platform::fileio::atomicWrite(hold, "", 0600));
  ::setenv("ENGINE_SIM_HOLD_WHILE", hold.c_str(), 1);
  ::setenv("ENGINE_SIM_HOLD_LIST", "source-b", 1);
  writeFile(userPath("LoginDetailsFilePath", user), Value::dictionary({{"NuberoUsername", account}, {"serverName", "127.0.0.1"}}));
  // The walk's rows of the set, each file of a content of its own, all to be backed up.
  auto db = std::make_shared<DataBaseController>(user, profile);
  ASSERT_TRUE(db->initializeMainDataBase(true));
  platform::Array records;
  for (int i = 0; i < kFiles; ++i) {
    records.push_back(Value::dictionary({{EnumeratedFileRecord::kFilePath, tree + "/f" + std::to_string(i)},
                                         {EnumeratedFileRecord::kLMD, "01-02-2024 10:00:00"},
                                         {EnumeratedFileRecord::kFileSize, 1},
                                         {EnumeratedFileRecord::kIsExcluded, false}}));
  }
  ASSERT_TRUE(db->addFilestoDBWithFilePathDetails(records, profile, "Online"));
  db->waitUntilQueuedWorkFinished();
  {
    SQLConnection c(db->dbPath());
    ASSERT_TRUE(c.openWithOutKey() && c.executeUpdate("UPDATE hvfile SET HASH_VALUE = 'h' || NAME, BACKUP_STATUS = 1", {}));
  }
  const auto considered = [&](const std::string& name) -> std::string {
    SQLConnection c(db->dbPath());
    if (!c.openWithOutKey()) return "?";
    SQLResultSet rs = c.executeQuery("SELECT CONSIDERED FROM hvchecksum WHERE HASH_VALUE = ?", {"h'" + name + "'"});
    return rs.next() ? rs.stringForColumnIndex(0) : "none";
  };

  ASSERT_TRUE(store().write({dueItem()}));
  make([db](const std::string&, const std::string&) { return db; }, 1);
  runner->readReferenceFile();
  // A file in the middle of the first engine's list goes before the engine reaches it.
  const std::string input = userPath("SchedulerSourceAFilePath", user);
  ASSERT_TRUE(passUntil([&] { return fs::exists(input) || runner->isIdle(); }));
  const auto lines = platform::text::split(platform::fileio::readFile(input).value_or(""), "\n");
  ASSERT_GE(lines.size(), 900u);
  // A line is the file's path and, after a colon, its content's details.
  const std::string line = lines[lines.size() / 2];
  const std::string gone = line.substr(0, line.find(":h'"));
  ASSERT_TRUE(fs::remove(gone)) << gone;
  const std::string name = platform::text::lastPathComponent(gone);
  const std::string other = name == "f7" ? "f8" : "f7";
  // Checked (the server lacks it), then taken back once the engine reported the file failed.
  ASSERT_TRUE(passUntil([&] { return considered(name) == "1" || runner->isIdle(); }));
  ASSERT_FALSE(runner->isIdle());
  ASSERT_TRUE(passUntil([&] { return considered(name) == "0" || runner->isIdle(); }));
  const std::string failed = considered(name), kept = considered(other);
  EXPECT_EQ(failed, "0") << "the failed file's content kept its mark: " << name;
  EXPECT_EQ(kept, "1");
  fs::remove(hold);
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
}

TEST_F(RunnerJobEnd, TheStartUpCleanUpRemovesLeftJobFoldersAndFollowsNoLink) {
  const std::string root = keys.value("ApplicationRootFolderPath");
  const std::string outside = keys.path("outside");
  fs::create_directories(root + "/acct1/schedule/sub");
  ASSERT_TRUE(platform::fileio::atomicWrite(root + "/acct1/schedule/sub/piece", "/a\n", 0600));
  fs::create_directories(outside + "/schedule");
  ASSERT_TRUE(platform::fileio::atomicWrite(outside + "/schedule/keep", "k", 0600));
  ASSERT_TRUE(platform::fileio::atomicWrite(outside + "/keep2", "k", 0600));
  // An account entry that is a link, and a job folder that is a link.
  fs::create_symlink(outside, root + "/linked");
  fs::create_directories(root + "/acct2");
  fs::create_directory_symlink(outside, root + "/acct2/schedule");
  make();
  runner->deleteProcessFilesForAllAccounts();
  EXPECT_FALSE(fs::exists(root + "/acct1/schedule"));
  EXPECT_TRUE(fs::exists(outside + "/schedule/keep"));
  EXPECT_TRUE(fs::exists(outside + "/keep2"));
  EXPECT_TRUE(fs::is_symlink(root + "/linked"));
}

}  // namespace

namespace {

// Between jobs, an account whose backups have failed for its days hears of it through an item
// still ahead, once; an item naming an account its profile is not signed in to tells nothing.
TEST_F(RunnerJobEnd, AnItemStillAheadTellsItsOwnAccountOfItsFailedDaysOnce) {
  const std::string record = platform::text::format(keys.value("BackupFailCountFilePath"), {account});
  const platform::Date twoDaysAgo{platform::Date::now().secondsSince1970 - 2 * 86400 - 600};
  writeFile(record, Value::dictionary({{"ScheduleTime", twoDaysAgo},
                                       {"BackuoFailCount", 2},
                                       {"BackupFailUser", account},
                                       {"BackupFailTime", twoDaysAgo},
                                       {"PoupNotifyTime", twoDaysAgo},
                                       {"IsPopShown", false},
                                       {"BackupFailureMsg", "Backup failed"}}));
  writeFile(platform::text::format(keys.value("ApplicationUserDefault"), {home}),
            Value::dictionary({{account, Value::dictionary({{"BackupFailTextFieldValue", 2}})}}));
  NuberoScheduleItem ahead = dueItem();
  ahead.scheduleTime = platform::Date{ahead.scheduleTime.secondsSince1970 + 3600};
  const auto failedDayNotices = [&] {
    std::lock_guard lock(sentLock);
    std::size_t n = 0;
    for (const Sent& s : sent) n += s.tag == 2012 && s.profile == std::optional<std::string>(profile) ? 1 : 0;
    return n;
  };
  struct Case {
    const char* name;
    const char* signedInTo;
    std::size_t notices;
  } cases[] = {{"signed in to another account", "other", 0}, {"signed in to the item's account", nullptr, 1}};
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(userPath("LoginDetailsFilePath", user),
              Value::dictionary({{"NuberoUsername", c.signedInTo ? std::string(c.signedInTo) : account}}));
    ASSERT_TRUE(store().write({ahead}));
    for (int pass = 0; pass < 3; ++pass) runner->readReferenceFile();
    EXPECT_EQ(failedDayNotices(), c.notices);
  }
}

TEST_F(RunnerJobEnd, AnAccountThatNeverSucceededIsToldOfItsFailedDaysOnceAndEveryFailureCounts) {
  const std::string record = platform::text::format(keys.value("BackupFailCountFilePath"), {account});
  const platform::Date twoDaysAgo{platform::Date::now().secondsSince1970 - 2 * 86400 - 600};
  writeFile(record, Value::dictionary({{"ScheduleTime", twoDaysAgo},
                                       {"BackuoFailCount", 1},
                                       {"BackupFailUser", account},
                                       {"BackupFailTime", twoDaysAgo},
                                       {"PoupNotifyTime", twoDaysAgo},
                                       {"IsPopShown", false},
                                       {"BackupFailureMsg", "Login Failure"}}));
  writeFile(platform::text::format(keys.value("ApplicationUserDefault"), {home}),
            Value::dictionary({{account, Value::dictionary({{"BackupFailTextFieldValue", 2}})}}));
  // Every job fails: the account is cancelled at the server.
  writeFile(userPath("LoginDetailsFilePath", user), Value::dictionary({{"NuberoUsername", account}, {"serverName", "127.0.0.1"}}));
  fs::create_directories(keys.path("store") + "/" + user);
  ASSERT_TRUE(platform::fileio::atomicWrite(keys.path("store") + "/" + user + "/account-error",
                                            "@ERROR: account has been cancelled", 0600));
  const auto failedDayNotices = [&] {
    std::lock_guard lock(sentLock);
    std::vector<std::string> texts;
    for (const Sent& s : sent) {
      if (s.tag != 2012) continue;
      EXPECT_EQ(s.profile, std::optional<std::string>(profile));
      texts.push_back(s.message["data"]["ErrorMessage"].asString());
    }
    return texts;
  };
  make();
  for (int job = 0; job < 2; ++job) {
    SCOPED_TRACE(job);
    ASSERT_TRUE(store().write({dueItem()}));
    runner->readReferenceFile();
    ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
    const Value r = platform::plist::readFile(record).value_or(Value());
    EXPECT_EQ(r["BackuoFailCount"].toInt(), 2 + job);  // the second failure of a day counts too
  }
  const auto texts = failedDayNotices();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "The scheduled backup has been unsuccessful for the past 2 day(s) for the account '" + account +
                          "'.\n\nBackup failed");
}

}  // namespace

#include "legacy/reports/RunnerErrorReport.h"
#include "testing/AccountFiles.h"
#include "foundation/text/NSStringHalvernExtension.h"

namespace {

TEST_F(RunnerJobEnd, TheErrorReportCarriesTheLogTailsWithoutASecretOverHttps) {
  // A long log contributes its last characters only; a missing one an empty section.
  const std::string trace = keys.value("ScheduleTraceFilePath");
  fs::create_directories(fs::path(trace).parent_path());
  // Far longer than the tail: only its end is read, and only that end is sent.
  std::string big(std::size_t(3) << 20, 'a');
  big += "\xc3\xa9" "TAIL";  // a two-byte character near the end
  ASSERT_TRUE(platform::fileio::atomicWrite(trace, big, 0644));
  const std::string tail = legacy::getUTT8StringFromFile(trace);
  EXPECT_EQ(tail.size(), legacy::kLogTailCharacters + 1);  // one character of two bytes
  EXPECT_TRUE(platform::text::endsWith(tail, "\xc3\xa9TAIL"));
  EXPECT_EQ(legacy::getUTT8StringFromFile(keys.path("no-such.log")), "");

  struct Alert {
    legacy::ErrorReportFields fields;
    const char* alert;
  } alerts[] = {
      {{"svc", "", "", "", "s", "help", ""}, "Enter an email address "},
      {{"svc", "not an address", "", "", "s", "help", ""}, "Provide a valid email address"},
      {{"svc", "ann@example.com", "", "", "s", " \n\t", ""}, "Enter your feedback/query."},
  };
  for (const Alert& a : alerts) EXPECT_EQ(legacy::errorReportAlert(a.fields), a.alert);

  const std::string secret = "pw-Secret-4711";
  // The account's own password, as the desktop application keeps it in the home: the caller never
  // names it, the one report builder knows where it lies.
  const std::string stored = "pw-Stored-0815";
  std::string error;
  ASSERT_TRUE(plomartest::runAsAccount(
      plomartest::ownerOfHome(home),
      {{plomartest::AccountStep::Kind::File, platform::text::format(keys.value("LastUserLoginDetailsFilePath"), {home}),
        *platform::plist::serialize(Value::dictionary(
            {{"NuberoUsername", "svc"}, {"EPassword", NSStringHalvernExtension::encryptedString(stored).value_or("")}}))}},
      &error))
      << error;
  const std::string daemonTrace = keys.value("DaemonTraceFilePath");
  fs::create_directories(fs::path(daemonTrace).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(daemonTrace, "a line that should never have held " + secret + " nor " + stored + "\n", 0644));
  std::string alert;
  legacy::ErrorReportFields fields{"svc", " ann@example.com", "555", "T-1", "Nubero user feedback", "It fails.", home};
  ASSERT_TRUE(legacy::sendError(fields, {secret}, &alert)) << alert;
  const auto posts = server.requests("/cgi-bin/Notify_unicode");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_NE(posts[0].target.find("user_email=ann%40example.com"), std::string::npos) << posts[0].target;
  const std::string& body = posts[0].body;
  EXPECT_EQ(body.find(secret), std::string::npos);
  EXPECT_EQ(body.find(stored), std::string::npos);
  EXPECT_NE(body.find("a line that should never have held (secret) nor (secret)\n"), std::string::npos);
  EXPECT_LT(body.size(), std::size_t(3) << 20);
  // The one builder's lines: the machine, the proxy and the account's kind beside its name.
  EXPECT_NE(body.find("<<< USER FEEDBACK FROM NUBERO version "), std::string::npos);
  EXPECT_NE(body.find("System Architecture: "), std::string::npos);
  EXPECT_NE(body.find("Does the user connect through a proxy server? Direct (No Proxy Server)\n"), std::string::npos);
  EXPECT_NE(body.find("Nubero Username: svc"), std::string::npos);
  EXPECT_EQ(body.find("Gateway IP"), std::string::npos);
  EXPECT_NE(body.find("User's e-mail address: (ann%40example.com) \n"), std::string::npos);
  EXPECT_NE(body.find("-------------- Backup  Log ----------\n"), std::string::npos);
  EXPECT_NE(body.find("TroubleTicketNumber(if any) : (T-1) \n"), std::string::npos);
  EXPECT_NE(body.find("-------------- Schedule Trace Log ----------\n\n"), std::string::npos);
  EXPECT_NE(body.find("\xc3\xa9TAIL"), std::string::npos);
  EXPECT_NE(body.find("-------------- Interactive Session Log ----------\n\n\n\n"), std::string::npos);
}

}  // namespace

#include "platform/Power.h"

namespace {

// One account's setting never powers off a machine that other accounts share: the trace says so.
TEST_F(RunnerJobEnd, AnAccountsPowerOffSettingIsNotActedOnAndTheTraceSaysWhy) {
  std::atomic<int> powerOffs{0};
  platform::power::Backend backend;
  backend.powerOff = [&] {
    ++powerOffs;
    return platform::power::Result::Done;
  };
  platform::power::setBackendForTesting(backend);
  struct Restore {
    ~Restore() { platform::power::setBackendForTesting({}); }
  } restore;
  writeFile(userPath("LoginDetailsFilePath", user), Value::dictionary({{"NuberoUsername", account}, {"serverName", "127.0.0.1"}}));
  make();
  for (bool wanted : {false, true}) {
    SCOPED_TRACE(wanted);
    writeFile(platform::text::format(keys.value("ApplicationUserDefault"), {home}),
              Value::dictionary({{account, Value::dictionary({{"PowerAfterScheduledJob ", wanted}})}}));
    ASSERT_TRUE(store().write({dueItem()}));
    runner->readReferenceFile();
    ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
    EXPECT_EQ(powerOffs.load(), 0);
    const std::string trace = platform::fileio::readFile(keys.value("ScheduleTraceFilePath")).value_or("");
    EXPECT_EQ(trace.find("The power-off after the scheduled job of " + account + " is not done") != std::string::npos,
              wanted);
    // The job's own session log says so too, where the account reads of the job.
    EXPECT_EQ(joined("").find("The power-off after the scheduled job of " + account + " is not done") != std::string::npos,
              wanted);
  }
  EXPECT_EQ(joined("").find("You have selected full power shutdown option"), std::string::npos);
}

}  // namespace

namespace {

// A set whose folders hold no file backs up nothing: the account is told, and the day is a
// failed one, as every failed job's is.
TEST_F(RunnerJobEnd, ABackupSetWithNoFileEndsWithTheNoFilesTextAndAFailedDay) {
  for (const auto& e : fs::directory_iterator(tree)) fs::remove(e.path());
  writeFile(userPath("LoginDetailsFilePath", user), Value::dictionary({{"NuberoUsername", account}, {"serverName", "127.0.0.1"}}));
  ASSERT_TRUE(store().write({dueItem()}));
  make();
  runner->readReferenceFile();
  ASSERT_TRUE(passUntil([&] { return runner->isIdle(); }));
  EXPECT_NE(joined("").find("Reason : There are no files to backup"), std::string::npos) << joined("");
  EXPECT_NE(joined(".summary").find("Files considered for backup: 0 "), std::string::npos) << joined(".summary");
  const auto day = ViewLogsXml::readDayFile(dayFile());
  ASSERT_TRUE(day && day->size() == 1u);
  EXPECT_EQ(day->back().status(), "--");
  EXPECT_EQ(day->back().duration(), "--:--:--");
  const auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["ErrorMessage"].asString(), "Unable to perform the Backup operation. \nReason : There are no files to backup");
  const Value days =
      platform::plist::readFile(platform::text::format(keys.value("BackupFailCountFilePath"), {account})).value_or(Value());
  EXPECT_EQ(days["BackuoFailCount"].toInt(), 1) << joined(".summary");
  EXPECT_EQ(days["BackupFailUser"].asString(), account);
}

}  // namespace
