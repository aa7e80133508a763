/*
 * Drives a real NuberoQuota and status item through property lists, plan files, a simulated engine
 * and a local HTTPS server, and compares what reaches the tooltip, the icon and the callbacks.
 * Three fixtures build on each other: the first supplies the account files and callbacks that
 * record into members, the second adds an engine store and login details, the third a web server.
 * Record tests write a file, run one check and read the status item. Measurement tests start a
 * query and must then run the event loop until it ends, because the result arrives through
 * callbacks.
 */
#include "monitor/tray/NuberoQuota.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFileInfo>
#include <QSystemTrayIcon>

#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "foundation/http/URLTransfer.h"
#include "testing/FixtureHttpsServer.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/tray/NuberoStatusItem.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
using monitortest::drainEvents;

namespace {

// The scrambled text of a number or password, for records and login details that hold their values
// that way. The result is dereferenced unchecked, so it suits only input that encryptedString
// accepts.
Value scrambled(const char* number) { return Value(*NSStringHalvernExtension::encryptedString(number)); }

// Callbacks capture this and read or write the members below, so a test steers the quota object by
// setting a member and sees its effects in the counters and lists, without replacing any callback.
class QuotaTest : public ::testing::Test {
 public:
  // The Context is filled by position, so a new field in the struct shifts the entries after it
  // unless it is added here too. The two empty entries leave readPrivatePlist and serviceRunning
  // unset, which means a plain property-list read and a monitor taken as linked.
  QuotaTest()
      : item(&tray, NuberoStatusItem::Context{[] { return std::string("alice"); }, [] { return std::string(); }, {}, {}}),
        quota(item, NuberoQuota::Context{
                        [] { return std::string("alice"); },
                        [this] { return scheduleRunning; },
                        [this](bool) { ++subMenuRefreshes; },
                        [this] { return next; },
                        [this] { ++afterChecks; },
                        [this](const Value& output) { finished.push_back(output); },
                        [this](const std::string& error) { failures.push_back(error); },
                        [] { return std::string("443"); },
                        [] { return std::string(); },
                        {},
                        [this](const std::string& text) { popovers.push_back(text); },
                        [this] { return paused; },
                        {},
                    }) {}

  // Replaces alice's record. Both figures are megabytes and may be a number, plain text or
  // scrambled text, since Value carries any of them into the file unchanged.
  void record(const Value& total, const Value& used) {
    const std::string path = QuotaDetailsFile::pathForUser("alice");
    files.write(path, "");
    platform::plist::writeFile(path, Value::dictionary({{"TOTALQUOTASIZE", total}, {"USEDQUOTASIZE", used}}));
  }
  // Runs one round of the check directly instead of waiting for the 10-second timer, then lets
  // pending events run before the test looks at the tooltip and icon.
  void check() {
    quota.checkForTotalQuota();
    drainEvents();
  }

  // Declared first, so the account files are set up before the quota object is built and outlive
  // it.
  monitortest::MonitorFiles files;
  bool scheduleRunning = false;
  bool paused = false;
  std::optional<std::string> next;
  int subMenuRefreshes = 0, afterChecks = 0;
  // A measurement ends in one of these two lists, so tests look at their sizes to tell success
  // from failure and to catch a double report.
  std::vector<Value> finished;
  std::vector<std::string> failures;
  std::vector<std::string> popovers;
  // The order of these three matters: item keeps the address of tray and quota a reference to
  // item. Members are built in this order and destroyed in reverse, so neither is left pointing at
  // a dead object.
  QSystemTrayIcon tray;
  NuberoStatusItem item;
  NuberoQuota quota;
};

const std::string kQuotaWarning =
    "You have exceeded the allocated quota limit. For further backups you have to upgrade your account. Click the 'Upgrade "
    "Storage' menu item to upgrade your Plomar account.";

TEST_F(QuotaTest, TheRecordsNumbersDecideTheWarningWithTenMegabytesToSpare) {
  // The difference is rounded before it is compared: 500 - 490.4 = 9.6 gives 10, which is exactly
  // kWarningMegabytes, while 500 - 489.4 = 10.6 gives 11, just above it.
  struct Case {
    const char* name;
    Value total, used;
    // Empty for a total of 0 in any of its three forms, which is different from a remainder of 0:
    // the first means not measured, the second means full.
    std::optional<long long> remaining;
  } cases[] = {
      {"490.4 of 500 leaves 10", 500, 490.4, 10},
      {"489.4 of 500 leaves 11", 500, 489.4, 11},
      {"scrambled numbers", scrambled("500.000000"), scrambled("490.400000"), 10},
      {"scrambled, room left", scrambled("2048.000000"), scrambled("100.000000"), 1948},
      {"total 0", 0, 12.5, std::nullopt},
      {"total text 0", "0", 12.5, std::nullopt},
      {"scrambled total 0", scrambled("0.000000"), scrambled("12.500000"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(c.total, c.used);
    EXPECT_EQ(NuberoQuota::remainingQuota("alice"), c.remaining);
  }
}

TEST_F(QuotaTest, AnExceededQuotaBlinksUntilTheMenuOpensAndThenStaysSteady) {
  scheduleRunning = true;  // keeps the warning as the tooltip
  // Leaves 9.6 MB, rounded to 10, so the limit itself already counts as exceeded.
  record(500, 490.4);
  check();
  EXPECT_TRUE(quota.isBlinking());
  EXPECT_EQ(item.toolTip().toStdString(), kQuotaWarning);
  // Calls one blink step by hand, so the icon can be checked without waiting for the 500 ms timer.
  quota.blinkStatusImageOnQuotaExceed();
  drainEvents();
  EXPECT_EQ(item.image().imageName(), "plomar-upgrade");

  quota.menuOpened();
  EXPECT_FALSE(quota.isBlinking());
  EXPECT_TRUE(quota.isMonitorClickedAfterQuotaExceed);
  // Cleared so that the next check has to set it again. With the menu already opened, the check
  // still marks the quota as exceeded and shows the upgrade icon, but starts no new blink.
  item.mIsQuotaExceeded = false;
  check();
  EXPECT_FALSE(quota.isBlinking());
  EXPECT_TRUE(item.mIsQuotaExceeded);
  EXPECT_EQ(item.image().imageName(), "plomar-upgrade");

  // The quota recovers: the normal icon and the scheduled-backup tooltip come back.
  record(500, 100);
  // Forgets the opened menu, so a missing blink would no longer be its doing; the 400 MB left must
  // be what brings the normal icon back.
  quota.isMonitorClickedAfterQuotaExceed = false;
  check();
  quota.menuOpened();
  EXPECT_EQ(item.image().imageName(), "plomar-app");
  EXPECT_EQ(item.toolTip(), "Scheduled Backup is in progress.");
  // One call per check, whether the quota was exceeded or not: the steps after the quota must run
  // on every path.
  EXPECT_EQ(afterChecks, 3);
  EXPECT_EQ(subMenuRefreshes, 3);
}

TEST_F(QuotaTest, ABusinessPlanGetsNoWarningAndKeepsTheScheduleTooltip) {
  files.write(files.path("AccountPlanFilePath", {"alice"}), "Business");
  quota.getPlanForUser("alice");
  // Only 1 MB is left, which would warn on a plan without the business flag. The flag is loaded by
  // getPlanForUser before the check runs.
  record(500, 499);
  next = "Mon Dec 28 2026 09:00";
  check();
  EXPECT_FALSE(quota.isBlinking());
  EXPECT_FALSE(item.mIsQuotaExceeded);
  EXPECT_EQ(item.toolTip(), "Your next scheduled job will start on Mon Dec 28 2026 09:00");
}

TEST_F(QuotaTest, ARecordWithoutAMeasurementDecidesNothingAndTheRestOfTheCheckRuns) {
  // Zero as a number, as text and scrambled must all be recognised as no measurement.
  for (const Value& total : {Value(0), Value("0"), scrambled("0.000000")}) {
    // With 40 used of 0, a plain subtraction would give -40 and raise the warning.
    record(total, 40);
    // A text the check never writes, so the expectation below proves that this round set the
    // tooltip.
    item.setToolTip("Plomar");
    check();
    EXPECT_FALSE(quota.isBlinking());
    EXPECT_FALSE(item.mIsQuotaExceeded);
    // The tooltip still follows the schedule.
    EXPECT_EQ(item.toolTip(), "You have no scheduled jobs");
  }
  platform::fileio::removeFile(QuotaDetailsFile::pathForUser("alice"));
  check();
  // Three rounds with a zero total and one without a file: neither case may end the check early.
  EXPECT_EQ(afterChecks, 4);
}

TEST_F(QuotaTest, APausedScheduledJobKeepsThePausedTooltipThroughTheCheck) {
  scheduleRunning = true;
  // The tooltip is needed both with and without a quota record, so the paused state has to win in
  // both cases.
  for (bool withRecord : {true, false}) {
    SCOPED_TRACE(withRecord ? "a record with room left" : "no record");
    if (withRecord) record(500, 100);
    else platform::fileio::removeFile(QuotaDetailsFile::pathForUser("alice"));
    paused = true;
    check();
    EXPECT_EQ(item.toolTip(), "Your scheduled job is paused.");
    paused = false;
    check();
    EXPECT_EQ(item.toolTip(), "Scheduled Backup is in progress.");
  }
}

TEST_F(QuotaTest, WithoutAQuotaRecordTheTooltipFollowsAScheduledRunAndItsEnd) {
  platform::fileio::removeFile(QuotaDetailsFile::pathForUser("alice"));
  item.setToolTip("Plomar");
  next = "Mon Dec 28 2026 09:00";
  check();
  EXPECT_EQ(item.toolTip(), "Your next scheduled job will start on Mon Dec 28 2026 09:00");
  // The next job's time is still set here, so this also shows that a running job takes precedence
  // over the coming one.
  scheduleRunning = true;
  check();
  EXPECT_EQ(item.toolTip(), "Scheduled Backup is in progress.");
  scheduleRunning = false;
  next.reset();
  check();
  EXPECT_EQ(item.toolTip(), "You have no scheduled jobs");
  EXPECT_FALSE(quota.isBlinking());
}

TEST_F(QuotaTest, TheAccountDetailsShowTheSizesAndAnUnknownShareForATotalOfZero) {
  // The share is rounded to a whole number: 490.4 x 100 / 500 = 98.08 reads 98, and 512 x 100 /
  // 2048 reads 25. A total of 2048 MB is shown as 2 GB. With a total of 0 the used size is still
  // shown, and only the total and the share read unknown.
  struct Case {
    const char* name;
    Value total, used;
    const char* plan;
    const char* usedText;
    const char* totalText;
    const char* percent;
    // Null means that the key must be absent from the details, not present with an empty text.
    const char* accountType;
  } cases[] = {
      {"plain", 500, 490.4, "", "490.4 MB", "500 MB", "98", nullptr},
      {"scrambled", scrambled("2048.000000"), scrambled("512.000000"), "Personal", "512 MB", "2 GB", "25", "Personal"},
      {"total 0", 0, 12, "PAID", "12 MB", "unknown", "unknown", "Business"},
      {"scrambled total 0", scrambled("0.000000"), scrambled("3.000000"), "", "3 MB", "unknown", "unknown", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record(c.total, c.used);
    files.write(files.path("AccountPlanFilePath", {"alice"}), c.plan);
    const Value d = quota.constructDetailsforDesktopNotificationWindowForUser("alice");
    EXPECT_EQ(d["Username"].toString(), "alice");
    EXPECT_EQ(d["UsedQuota"].toString(), c.usedText);
    EXPECT_EQ(d["TotalQuota"].toString(), c.totalText);
    EXPECT_EQ(d["PercentageQuota"].toString(), c.percent);
    EXPECT_EQ(d.contains("AccountType"), c.accountType != nullptr);
    if (c.accountType) {
      EXPECT_EQ(d["AccountType"].toString(), c.accountType);
    }
  }
}

TEST_F(QuotaTest, ThePlanFlagsComeFromThePlanTypeAndUserInfoFiles) {
  // Business comes from the plan text Business or PAID, or from the type file holding true;
  // unlimited comes from plan_type in the user info. One quota object serves all rounds, so
  // getPlanForUser must also clear flags: the Personal round follows three business ones and
  // expects business to be false.
  struct Case {
    const char* plan;
    const char* type;
    const char* planType;
    bool business, personal, unlimited;
  } cases[] = {
      {"Business", "", "", true, false, false}, {"PAID", "", "", true, false, false},   {"", "true", "", true, false, false},
      {"Personal", "", "", false, true, false}, {"Free", "", "Unlimited", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plan) + "/" + c.type + "/" + c.planType);
    files.write(files.path("AccountPlanFilePath", {"alice"}), c.plan);
    files.write(files.path("AccountTypeFilePath", {"alice"}), c.type);
    const std::string info = files.path("UserInfoPath", {"alice"});
    files.write(info, "");
    platform::plist::writeFile(info, Value::dictionary({{"plan_type", c.planType}}));
    quota.getPlanForUser("alice");
    EXPECT_EQ(quota.mIsBusinessUser, c.business);
    EXPECT_EQ(quota.mIsPersonalUser, c.personal);
    EXPECT_EQ(quota.mIsUnlimitedUser, c.unlimited);
  }
}

// The engine's quota query against the engine stand-in, whose store plays the server.
class QuotaQueryTest : public QuotaTest {
 public:
  // The store holds the password and key that a query has to match, and one file of 2000 bytes,
  // which is where the expected used size of 2000 and file count of 1 come from.
  QuotaQueryTest() {
    store = files.table().path("engine-store");
    ::setenv("ENGINE_SIM_STORE", store.c_str(), 1);
    ::setenv("ENGINE_SIM_QUOTA", "1048576000", 1);
    files.write(store + "/alice/password", "enc-pass\n");
    files.write(store + "/alice/pvtkey", "key-1\n");
    files.write(store + "/alice/home/MyMac/docs/report.txt", std::string(2000, 'x'));
  }
  ~QuotaQueryTest() override {
    ::unsetenv("ENGINE_SIM_STORE");
    ::unsetenv("ENGINE_SIM_QUOTA");
  }
  // Adds the fields every query needs to the secrets a test passes in. It overwrites isQarn with
  // true, so a test that wants another value has to change the file afterwards.
  void loginDetails(Value details) {
    details.set("NuberoUsername", "alice");
    details.set("Username", "alice");
    details.set("serverName", "storage.invalid");
    details.set("isQarn", true);
    const std::string path =
        platform::text::standardizePath(platform::text::format(files.table().value("LoginDetailsFilePath"), {files.home(), "alice"}));
    files.write(path, "");
    platform::plist::writeFile(path, details);
  }
  // Waits for the measurement's end (bounded).
  void waitForEnd() {
    QElapsedTimer waited;
    waited.start();
    // Runs the event loop in 20 ms slices, since a plain sleep would keep the end of the run from
    // being delivered. After 60 seconds the loop gives up.
    while (quota.isQuotaCalculationRunning() && waited.elapsed() < 60000) {
      QEventLoop loop;
      QTimer::singleShot(20, &loop, &QEventLoop::quit);
      loop.exec();
    }
    // A failed ASSERT leaves only this helper, not the calling test, so callers still check the
    // results themselves.
    ASSERT_FALSE(quota.isQuotaCalculationRunning());
  }

  std::string store;
};

TEST_F(QuotaQueryTest, TheEnginesAnswerGivesTheFiguresAndNoSecretStandsOnItsCommandLine) {
  loginDetails(Value::dictionary({{"EPassword", scrambled("enc-pass")}, {"encpvtkey", scrambled("key-1")}}));
  ASSERT_TRUE(quota.calculateQuotaForNormalUserWithUserName("alice"));
  EXPECT_FALSE(quota.calculateQuotaForNormalUserWithUserName("alice")) << "one measurement at a time";
  // Read while the query runs, because the arguments are empty once it has ended.
  const QStringList arguments = quota.runArguments();
  ASSERT_EQ(arguments.size(), 1);
  EXPECT_TRUE(arguments[0].startsWith("--utf8-cmd="));
  waitForEnd();
  ASSERT_EQ(finished.size(), 1u) << (failures.empty() ? "" : failures[0]);
  EXPECT_EQ(finished[0]["totalquota"].toString(), "1048576000");
  EXPECT_EQ(finished[0]["usedquota"].toString(), "2000");
  EXPECT_EQ(finished[0]["filecount"].toString(), "1");
  // The prefix --utf8-cmd= is 11 characters long, so mid(11) leaves the path of the command file.
  EXPECT_FALSE(QFileInfo::exists(arguments[0].mid(11))) << "the run's secret files go with it";
}

// A query that meets a network error is run again, and its answer is the second run's.
TEST_F(QuotaQueryTest, AQueryEndingOnANetworkErrorIsRunAgain) {
  ::setenv("ENGINE_SIM_FAIL_FIRST", "1", 1);
  ::setenv("ENGINE_SIM_FAULT_STREAM", "stderr", 1);
  ::setenv("ENGINE_SIM_FAIL_KEY", "quota-rerun", 1);
  loginDetails(Value::dictionary({{"EPassword", scrambled("enc-pass")}, {"encpvtkey", scrambled("key-1")}}));
  ASSERT_TRUE(quota.calculateQuotaForNormalUserWithUserName("alice"));
  // The rerun starts inside this wait, so the simulation variables may be removed only after it.
  waitForEnd();
  ::unsetenv("ENGINE_SIM_FAIL_FIRST");
  ::unsetenv("ENGINE_SIM_FAULT_STREAM");
  ::unsetenv("ENGINE_SIM_FAIL_KEY");
  // Exactly one result: the failed first run must not be reported as a measurement of its own.
  ASSERT_EQ(finished.size(), 1u) << (failures.empty() ? "" : failures[0]);
  EXPECT_EQ(finished[0]["totalquota"].toString(), "1048576000");
  EXPECT_EQ(finished[0]["usedquota"].toString(), "2000");
}

// A measurement a sign-in started shows the full-storage popover when the storage is used up.
TEST_F(QuotaQueryTest, AFullStorageFoundAfterASignInShowsThePopover) {
  const std::string popover = "You have utilized the allocated storage space. For further backups, upgrade your account.";
  quota.isQuotaCaculationInitiatedFromLogin = true;
  // Hands over the answer text directly, so no engine process is involved.
  quota.qarnTaskFinished("<quota totalquota=\"100\" usedquota=\"100\" filecount=\"3\"/>\n", "");
  EXPECT_EQ(popovers, std::vector<std::string>{popover});
  // Not after a sign-in, or with room left: none.
  quota.qarnTaskFinished("<quota totalquota=\"100\" usedquota=\"100\" filecount=\"3\"/>\n", "");
  // Set again because one measurement uses the flag up: the call above had the same full figures
  // but showed nothing. This time 40 of 100 leaves room, so the flag alone is not enough either.
  quota.isQuotaCaculationInitiatedFromLogin = true;
  quota.qarnTaskFinished("<quota totalquota=\"100\" usedquota=\"40\" filecount=\"3\"/>\n", "");
  EXPECT_EQ(popovers.size(), 1u);
  // The stored record stands in when the engine errs, and says the same.
  record(500, 505);
  quota.isQuotaCaculationInitiatedFromLogin = true;
  quota.qarnTaskFinished("", "ERROR: no answer");
  EXPECT_EQ(popovers, (std::vector<std::string>{popover, popover}));
}

TEST_F(QuotaQueryTest, APasswordWithoutItsEncodedFormIsEncodedByTheEngineFirst) {
  files.write(store + "/alice/password", "70ca19c11ea23fc7\n");  // the engine's encoding of "plain-pw"
  // There is no EPassword here, so the query has to obtain the encoded form from the engine.
  // Figures come back only if that form equals the password in the store.
  loginDetails(Value::dictionary({{"Password", scrambled("plain-pw")}, {"encpvtkey", scrambled("key-1")}}));
  ASSERT_TRUE(quota.calculateQuotaForNormalUserWithUserName("alice"));
  waitForEnd();
  ASSERT_EQ(finished.size(), 1u) << (failures.empty() ? "" : failures[0]);
  EXPECT_EQ(finished[0]["usedquota"].toString(), "2000");
}

TEST_F(QuotaQueryTest, AnEngineErrorFallsBackToTheStoredRecordWithoutDividingByAZeroTotal) {
  // The password does not match the store, so each run ends in an engine error and the figures
  // must come from the record.
  loginDetails(Value::dictionary({{"EPassword", scrambled("wrong")}, {"encpvtkey", scrambled("key-1")}}));
  struct Case {
    Value total, used;
    // The record's megabytes turned into bytes, as text with six decimals: 500 x 1048576 =
    // 524288000 and 505 x 1048576 = 529530880.
    const char* totalBytes;
    const char* usedBytes;
    bool warning;
  } cases[] = {
      {500, 505, "524288000.000000", "529530880.000000", true},
      {500, 100, "524288000.000000", "104857600.000000", false},
      {0, 100, "0.000000", "104857600.000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.totalBytes);
    record(c.total, c.used);
    finished.clear();
    // Clears the warning the first case leaves behind; without this the later cases would see its
    // flag and icon instead of their own.
    item.mIsQuotaExceeded = false;
    item.applyIconState(0);
    ASSERT_TRUE(quota.calculateQuotaForNormalUserWithUserName("alice"));
    waitForEnd();
    drainEvents();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["totalquota"].toString(), c.totalBytes);
    EXPECT_EQ(finished[0]["usedquota"].toString(), c.usedBytes);
    EXPECT_EQ(item.mIsQuotaExceeded, c.warning);
  }
}

TEST_F(QuotaQueryTest, AnAnswerLineCutInsideItsElementIsReadWithTheNextLine) {
  quota.qarnTaskFinished("<quota totalquota=\"100\"\n usedquota=\"40\" filecount=\"3\"/>\n", "");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["totalquota"].toString(), "100");
  EXPECT_EQ(finished[0]["usedquota"].toString(), "40");
  EXPECT_EQ(finished[0]["filecount"].toString(), "3");
  // Neither output nor error still has to end the measurement, here as a failure with an empty
  // text.
  quota.qarnTaskFinished("", "");
  EXPECT_EQ(failures, std::vector<std::string>{""});
}

TEST_F(QuotaQueryTest, AnAccountThatIsNotAQarnAccountIsNotMeasured) {
  loginDetails(Value::dictionary({{"EPassword", scrambled("enc-pass")}}));
  const std::string path =
      platform::text::standardizePath(platform::text::format(files.table().value("LoginDetailsFilePath"), {files.home(), "alice"}));
  // Changes the file after loginDetails has written it, since that helper forces isQarn to true.
  Value details = *platform::plist::readFile(path);
  details.set("isQarn", false);
  platform::plist::writeFile(path, details);
  // True although no run starts: the outcome is delivered through the failure callback, so the
  // return value does not tell a caller that a measurement is under way.
  EXPECT_TRUE(quota.calculateQuotaForNormalUserWithUserName("alice"));
  EXPECT_FALSE(quota.isQuotaCalculationRunning());
  EXPECT_EQ(failures.size(), 1u);
}

class PrivateCloudQuotaTest : public QuotaQueryTest {
 public:
  PrivateCloudQuotaTest() {
    URLTransfer::setExtraCABundleFile(server.caFile());
    URLTransfer::setTimeoutOverrideForTesting(std::chrono::seconds(10));
  }
  // Both settings are static and would otherwise carry over into later tests in the same process.
  ~PrivateCloudQuotaTest() override {
    URLTransfer::setExtraCABundleFile(std::nullopt);
    URLTransfer::setTimeoutOverrideForTesting(std::nullopt);
  }
  // The lookup takes two steps: webServerName gives cloud.invalid, and that name is itself a key
  // whose value is the address to contact.
  void privateCloudDetails(const std::string& password) {
    // The server name resolves through the login details to this machine's fixture.
    loginDetails(Value::dictionary({{"Password", scrambled(password.c_str())},
                                    {"webServerName", "cloud.invalid"},
                                    {"cloud.invalid", "127.0.0.1"},
                                    {"qarnwebsrvrport", std::to_string(server.port())}}));
  }

  // Destroyed before the quota object of the base class, so a test should wait for its request to
  // end before it returns.
  plomartest::FixtureHttpsServer server;
};

TEST_F(PrivateCloudQuotaTest, TheWebAnswerGivesTheFiguresAndTheFormCarriesTheNameAndPasswordEscaped) {
  // Holds the characters that separate form fields. Sent unescaped, the text after the & would
  // become a third field, which the size check of 2 below would catch.
  privateCloudDetails("p&w=d x");
  server.script("/qarn/getAccountQuota",
                {plomartest::FixtureReply::withStatus(200, R"(<root><quota totalquota="5000" usedquota="1234"/></root>)")});
  quota.calculateQuotaForPrivateCloudForUserName("alice");
  // Holds right after the call, because the answer is handed to the main thread and cannot be
  // handled before the event loop runs.
  EXPECT_TRUE(quota.isQuotaCalculationRunning());
  waitForEnd();
  ASSERT_EQ(finished.size(), 1u) << (failures.empty() ? "" : failures[0]);
  EXPECT_EQ(finished[0]["totalquota"].toString(), "5000");
  EXPECT_EQ(finished[0]["usedquota"].toString(), "1234");
  const std::vector<plomartest::CapturedRequest> sent = server.requests("/qarn/getAccountQuota");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].form.size(), 2u) << sent[0].body;
  EXPECT_EQ(sent[0].form.at("uid"), "alice");
  EXPECT_EQ(sent[0].form.at("pwd"), "p&w=d x");
}

TEST_F(PrivateCloudQuotaTest, AnAnswerWithoutFiguresOrNoAnswerIsAValidationFailure) {
  privateCloudDetails("pw");
  // The replies are used in order, one per round: first an answer whose elements carry no
  // attributes, then a connection closed without an answer.
  server.script("/qarn/getAccountQuota", {plomartest::FixtureReply::withStatus(200, "<root/>"),
                                          plomartest::FixtureReply::failing(plomartest::FixtureReply::Failure::CloseWithoutAnswer)});
  // The second round also shows that a failed measurement releases its connection, so that a new
  // request can go out.
  for (int round = 0; round < 2; ++round) {
    quota.calculateQuotaForPrivateCloudForUserName("alice");
    waitForEnd();
  }
  EXPECT_TRUE(finished.empty());
  EXPECT_EQ(failures, (std::vector<std::string>{"EmailValidationFailure", "EmailValidationFailure"}));
}

}  // namespace
