// Items 310 (remote management) and 320 (continuous protection) against real files in a temporary
// key table: what the files say becomes the items and the flag files, and the user's toggles change
// the files and tell the daemon. Offscreen widgets; the windows are saved as screenshots.

#include <gtest/gtest.h>

#include <QAction>
#include <QAbstractButton>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "monitor/controller/ContinuousProtectionToggle.h"
#include "monitor/ui/AlertPaneWindowController.h"
#include "monitor/ui/MonitorChoice.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/controller/RemoteManagementToggle.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
namespace fileio = platform::fileio;

namespace {

using R = RemoteManagementToggle;
using P = ContinuousProtectionToggle;

// Holds the two menu items, the account data and the recorded effects that the toggles reach
// through their contexts. The callbacks capture the fixture, so a toggle must not outlive it; the
// tests create theirs as locals.
class SwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote.setData(310);
    cdp.setData(320);
    remote.setText(R::kRemoteManageTitle);
  }
  QAction* item(int tag) { return tag == 310 ? &remote : tag == 320 ? &cdp : nullptr; }

  // The callbacks read the fixture's members when they are called, not when the context is built.
  // A test can therefore change user, plan or qarn and the toggle it already has will see the new
  // value.
  R::Context remoteContext() {
    R::Context c;
    c.previousUser = [this] { return user; };
    c.signedInUser = [this]() -> std::optional<std::string> {
      if (user.empty()) return std::nullopt;
      return user;
    };
    c.isQarnUser = [this](const std::string&) { return qarn; };
    c.planType = [this](const std::string&) { return plan; };
    c.item = [this](int tag) { return item(tag); };
    c.sendEnableDisable = [this](bool on) { sent.push_back(on ? "EnableDisable:on" : "EnableDisable:off"); };
    c.displayAlert = [this](const std::string& m) { alerts.push_back(m); };
    // The question is recorded and left open until the test calls answer. True stands for the
    // first title in the brackets and false for the second, so for "[No/Yes]" answer(true) means
    // No.
    c.ask = [this](const std::string& m, const std::string& d, const std::string& a, std::function<void(bool)> done) {
      questions.push_back(m + " [" + d + "/" + a + "]");
      answer = std::move(done);
    };
    c.openUpgradePage = [this] { sent.push_back("upgrade"); };
    return c;
  }
  P::Context protectionContext() {
    P::Context c;
    c.previousUser = [this] { return user; };
    c.planType = [this](const std::string&) { return plan; };
    // Differs from the account name on purpose, so that a message with the profile and the user
    // swapped would fail the comparison.
    c.consoleUser = [] { return std::string("desk"); };
    c.item = [this](int tag) { return item(tag); };
    c.send = [this](const Value& m) { sent.push_back(platform::json::serialize(m)); };
    c.displayAlert = [this](const std::string& m) { alerts.push_back(m); };
    // Copied out of a temporary context, which is fine because the lambda captures the fixture and
    // nothing of that context.
    c.ask = remoteContext().ask;
    c.usernameOfJobInProgress = [this]() -> std::optional<std::string> { return jobUser; };
    c.now = [this] { return now; };
    return c;
  }

  void writeState(const Value& v) {
    files.write(R::statePath(), "");
    // A failed ASSERT_TRUE ends this helper only: the test is marked as failed, but its body goes
    // on.
    ASSERT_TRUE(platform::plist::writeFile(R::statePath(), v));
  }
  std::string stateEntry() const {
    std::optional<Value> v = platform::plist::readFile(R::statePath());
    // The text for a missing file matches no state that the tests expect, so a file that was never
    // written fails the comparison.
    return v ? (*v)[user].toString() : std::string("(no file)");
  }
  void writePlist(const std::string& path, const Value& v) {
    files.write(path, "");
    ASSERT_TRUE(platform::plist::writeFile(path, v));
  }

  monitortest::MonitorFiles files;
  QAction remote, cdp;
  std::string user = "alice", plan;
  bool qarn = false;
  std::vector<std::string> sent, alerts, questions;
  std::function<void(bool)> answer;
  std::optional<std::string> jobUser;
  std::time_t now = 0;
};

// Covers how the account kind, the plan and the files combine. Each case sets up all the files it
// depends on, because the previous one has left its own behind.
TEST_F(SwitchTest, TheRefreshDerivesTheItemAndTheFlagFileFromTheStateFile) {
  struct Case {
    const char* name;
    bool qarn;
    const char* plan;
    const char* state;  // nullptr: no entry for the user
    const char* userState;  // the desktop application's temporary state, nullptr: none
    bool magic, disconnected, flagBefore;
    bool flagAfter, checked;
    const char* title;
    const char* stateAfter;
  };
  // Two rows end with the flag gone for different reasons. "mobile only" leaves the stored "1" as
  // it is, while "not allowed", with a User_State of "3", also rewrites the state from "1" to "0".
  const Case cases[] = {
      {"on", false, "", "1", nullptr, false, false, false, true, true, R::kRemoteManageTitle, "1"},
      {"off removes the flag", false, "", "0", nullptr, false, false, true, false, false, R::kRemoteManageTitle, "0"},
      {"no entry", false, "", nullptr, nullptr, false, false, true, false, false, R::kRemoteManageTitle, ""},
      {"internal support never writes the flag", false, "", "1", nullptr, true, false, false, false, false,
       R::kRemoteManageTitle, "1"},
      {"disconnected keeps the check without the flag", false, "", "1", nullptr, false, true, false, false, true,
       R::kRemoteManageTitle, "1"},
      {"mobile only always ends off", false, "MobileOnly", "1", nullptr, false, false, true, false, false,
       R::kRemoteManageTitle, "1"},
      {"not allowed turns the state off", false, "", "1", "3", false, false, true, false, false, R::kRemoteManageTitle,
       "0"},
      {"qarn on", true, "", "1", nullptr, false, false, false, true, false, R::kDisableTitle, "1"},
      {"qarn off", true, "", "0", nullptr, false, false, true, false, false, R::kEnableTitle, "0"},
      {"qarn mobile only", true, "MobileOnly", "1", nullptr, false, false, true, false, false, R::kEnableTitle, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qarn = c.qarn;
    plan = c.plan;
    // The qarn cases change the title and others set the check mark, so both are put back; what is
    // read afterwards is then the toggle's work.
    remote.setText(R::kRemoteManageTitle);
    remote.setCheckable(true);
    remote.setChecked(false);
    // Which of the two flag files counts depends on the account kind. Both are removed first, so a
    // flag from an earlier case cannot satisfy this one.
    const std::string flag = c.qarn ? R::keepAlivePath() : R::rsyncKeepAlivePath();
    fileio::removeFile(R::keepAlivePath());
    fileio::removeFile(R::rsyncKeepAlivePath());
    fileio::removeFile(R::tempStatePath());
    if (c.flagBefore) files.write(flag, "");
    // Without a state for the user the file still exists and holds bob's "1", which must not be
    // taken for alice's.
    writeState(c.state ? Value::dictionary({{user, c.state}}) : Value::dictionary({{"bob", "1"}}));
    if (c.userState) writePlist(R::tempStatePath(), Value::dictionary({{user, Value::dictionary({{"User_State", c.userState}})}}));
    const std::string magic = files.path("MagicFile");
    if (c.magic) files.write(magic, "");
    else fileio::removeFile(magic);
    const std::string marker = R::disconnectedMarkerPath(user);
    if (c.disconnected) files.write(marker, "");
    else fileio::removeFile(marker);

    // A new toggle for each case, so the result can come only from the files and the context.
    R toggle(remoteContext());
    toggle.checkWebmanagementState();
    EXPECT_EQ(fileio::exists(flag), c.flagAfter);
    EXPECT_EQ(remote.isChecked(), c.checked);
    EXPECT_EQ(remote.text().toStdString(), c.title);
    EXPECT_EQ(c.state ? stateEntry() : std::string(), c.stateAfter);
    // The list is never cleared in this test, so a message sent in one case would also show in all
    // later ones.
    EXPECT_TRUE(sent.empty()) << "a refresh tells the daemon nothing";
  }
}

// At the start no state file exists, and the call creates one with "1". A stored "0" must survive
// the second call, or every sign-in would undo the user's choice.
TEST_F(SwitchTest, AFirstSignInTurnsRemoteManagementOnWithoutAskingAndKeepsAnEarlierChoice) {
  R toggle(remoteContext());
  EXPECT_EQ(toggle.setWebManagementState(), user);
  EXPECT_EQ(stateEntry(), "1");
  EXPECT_TRUE(remote.isEnabled());
  writeState(Value::dictionary({{user, "0"}}));
  toggle.setWebManagementState();
  EXPECT_EQ(stateEntry(), "0");
  EXPECT_TRUE(questions.empty());
  // Signed out: the item is disabled and both flag files go.
  files.write(R::rsyncKeepAlivePath(), "");
  files.write(R::keepAlivePath(), "");
  // The same toggle is used on: it learns of the sign-out because its callbacks return the emptied
  // name.
  user.clear();
  EXPECT_EQ(toggle.setWebManagementState(), std::nullopt);
  EXPECT_FALSE(remote.isEnabled());
  EXPECT_FALSE(fileio::exists(R::rsyncKeepAlivePath()));
  EXPECT_FALSE(fileio::exists(R::keepAlivePath()));
}

TEST_F(SwitchTest, TheUsersToggleWritesTheStateAndTheFlagAndTellsTheDaemon) {
  writeState(Value::dictionary({{user, "0"}}));
  R toggle(remoteContext());
  toggle.checkWebmanagementState();
  toggle.webManagement();  // off -> on, no question
  EXPECT_TRUE(questions.empty());
  EXPECT_EQ(stateEntry(), "1");
  EXPECT_TRUE(fileio::exists(R::rsyncKeepAlivePath()));
  EXPECT_TRUE(remote.isChecked());
  EXPECT_EQ(sent, std::vector<std::string>{"EnableDisable:on"});

  // On -> off asks first; "No" (the default) changes nothing.
  toggle.webManagement();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("Do you want to disable this feature? [No/Yes]"), std::string::npos) << questions[0];
  // The first title is "No", so true declines here and the state stays "1".
  answer(true);
  EXPECT_EQ(stateEntry(), "1");
  EXPECT_TRUE(fileio::exists(R::rsyncKeepAlivePath()));
  toggle.webManagement();
  answer(false);
  EXPECT_EQ(stateEntry(), "0");
  EXPECT_FALSE(fileio::exists(R::rsyncKeepAlivePath()));
  EXPECT_FALSE(remote.isChecked());
  // The list covers the whole test. Two entries for three toggles show that the declined question
  // sent nothing.
  EXPECT_EQ(sent, (std::vector<std::string>{"EnableDisable:on", "EnableDisable:off"}));
}

TEST_F(SwitchTest, InternalSupportAsksBeforeTurningOnAndCancelStoresOff) {
  files.write(files.path("MagicFile"), "");
  writeState(Value::dictionary({{user, "0"}}));
  R toggle(remoteContext());
  // Cancel has to be tried first. It leaves the state at "0", so the second pass also starts from
  // off; the other way round, the second pass would begin with the feature on.
  for (bool ok : {false, true}) {
    SCOPED_TRACE(ok);
    questions.clear();
    sent.clear();
    toggle.webManagement();
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_NE(questions[0].find("INTERNAL SUPPORT USE.\nWould you like to enable Remote Manage in this machine? [OK/Cancel]"),
              std::string::npos);
    answer(ok);
    EXPECT_EQ(stateEntry(), ok ? "1" : "0");
    EXPECT_EQ(fileio::exists(R::rsyncKeepAlivePath()), ok);
    // Cancel is not silent: it stores "0" and the daemon is told "off" as well.
    EXPECT_EQ(sent, std::vector<std::string>{ok ? "EnableDisable:on" : "EnableDisable:off"});
  }
}

// Both refusals are tried on one toggle: a mobile plan gets a question that can lead to the
// upgrade page, a missing account gets a plain alert.
TEST_F(SwitchTest, TheToggleWithoutAnAccountOrOnAMobilePlanTurnsNothingOn) {
  plan = "MobileOnly";
  files.write(R::rsyncKeepAlivePath(), "");
  R toggle(remoteContext());
  toggle.webManagement();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_NE(questions[0].find("[Upgrade/Close]"), std::string::npos);
  answer(true);
  EXPECT_EQ(sent, std::vector<std::string>{"upgrade"});
  // The flag was there before the toggle was used, so this shows that it is removed and not merely
  // left unwritten.
  EXPECT_FALSE(fileio::exists(R::rsyncKeepAlivePath()));
  user.clear();
  // The plan is still MobileOnly, yet the alert about the account appears, so a missing account is
  // judged before the plan.
  toggle.webManagement();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_NE(alerts[0].find("enable the Remote Manage feature."), std::string::npos);
}

TEST_F(SwitchTest, TheDaemonsStartStopSwitchesTheQarnFlagAndTheState) {
  qarn = true;
  R toggle(remoteContext());
  // The argument reads as "stop": false writes the flag and stores "1", true removes the flag and
  // stores "0". The state file does not exist before the first call.
  toggle.startStopFromDaemon(false);
  EXPECT_TRUE(fileio::exists(R::keepAlivePath()));
  EXPECT_EQ(remote.text().toStdString(), R::kDisableTitle);
  EXPECT_EQ(stateEntry(), "1");
  toggle.startStopFromDaemon(true);
  EXPECT_FALSE(fileio::exists(R::keepAlivePath()));
  EXPECT_EQ(remote.text().toStdString(), R::kEnableTitle);
  EXPECT_EQ(stateEntry(), "0");
}

// The direction comes from the item's check mark, while the timer message depends on whether the
// file's value really changes. In the last case the item is unchecked but the file already says 1:
// confirming keeps "1", sends no CDPTimer and still sends the settings message.
TEST_F(SwitchTest, ConfirmingProtectionFlipsTheFileAndSendsTimerOnlyWhenTheStateChanged) {
  const std::string path = P::cdpStatePath(user);
  struct Case {
    const char* name;
    int fileBefore;
    bool checkedBefore;
    const char* enabledAfter;
    bool timer;
    bool asText;
  };
  const Case cases[] = {
      {"turning on", 0, false, "1", true, false},
      {"turning on a text entry", 0, false, "1", true, true},
      {"turning off", 1, true, "0", true, false},
      {"the file changed meanwhile", 1, false, "1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent.clear();
    // The entry may be stored as a number or as text, and the check on isString() below demands
    // that its type is kept.
    const Value before = c.asText ? Value(std::to_string(c.fileBefore)) : Value(c.fileBefore);
    // "old" must be replaced by the account's name, while Frequency stands for the entries that
    // must come through unchanged.
    writePlist(path, Value::dictionary({{"Enabled", before}, {"Username", "old"}, {"Frequency", 5}}));
    cdp.setCheckable(true);
    cdp.setChecked(c.checkedBefore);
    P toggle(protectionContext());
    toggle.ContinuousDataProtectionSelected();
    // There is one window for each direction: cdpAlertMsgWindow1() confirms turning off,
    // cdpAlertMsgWindow() turning on.
    ContinuousProtectionWindow* window = c.checkedBefore ? toggle.cdpAlertMsgWindow1() : toggle.cdpAlertMsgWindow();
    ASSERT_TRUE(window->isVisible());
    window->yesButton->click();
    EXPECT_FALSE(window->isVisible());
    const std::optional<Value> after = platform::plist::readFile(path);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["Enabled"].toString(), c.enabledAfter);
    EXPECT_EQ((*after)["Enabled"].isString(), c.asText);
    EXPECT_EQ((*after)["Username"].toString(), user);
    EXPECT_EQ((*after)["Frequency"].toInt(), 5);
    EXPECT_EQ(cdp.isChecked(), std::string(c.enabledAfter) == "1");
    std::vector<std::string> expected;
    // Messages are compared as whole strings, so the expected text has to list its keys in the
    // serializer's order, here alphabetical. The timer message must also come before the settings
    // message.
    if (c.timer) expected.push_back(R"({"data":{"profileName":"desk","userName":"alice"},"type":"CDPTimer"})");
    expected.push_back(R"({"data":{"ChannelType":"Settings","Profile":"desk"},"type":"RemoteManage"})");
    EXPECT_EQ(sent, expected);
  }
}

// No account file is written in this test. "No" must send nothing, while "Yes" checks the item and
// sends both messages without creating the file.
TEST_F(SwitchTest, NoClosesTheConfirmationAndAMissingFileIsNotCreated) {
  P toggle(protectionContext());
  toggle.ContinuousDataProtectionSelected();
  toggle.cdpAlertMsgWindow()->noButton->click();
  EXPECT_FALSE(toggle.cdpAlertMsgWindow()->isVisible());
  EXPECT_TRUE(sent.empty());
  toggle.ContinuousDataProtectionSelected();
  toggle.onCDPYesButton();
  EXPECT_FALSE(fileio::exists(P::cdpStatePath(user)));
  EXPECT_TRUE(cdp.isChecked());
  ASSERT_EQ(sent.size(), 2u) << "the timer and the settings still go";
}

TEST_F(SwitchTest, TheLockDisablesTheItemAndTheCheckFollowsTheFile) {
  P toggle(protectionContext());
  writePlist(P::cdpStatePath(user), Value::dictionary({{"Enabled", "1"}, {"Username", user}}));
  // The state file says "1" in both passes, so the lock may change only whether the item is
  // enabled, not its mark. Running locked first shows that lifting the lock enables the item
  // again.
  for (bool locked : {true, false}) {
    writePlist(P::lockDetailsPath(user), Value::dictionary({{"chk_cdp", locked}}));
    toggle.checkAndUpdateCDPState();
    EXPECT_EQ(cdp.isEnabled(), !locked);
    EXPECT_TRUE(cdp.isChecked());
  }
}

// The cut-off is stored as a full date, but only its hour and minute count, and the mark is
// written only while a job of the signed-in account runs.
TEST_F(SwitchTest, TheCutOffMinuteMarksTheSchedulerStateForTheRunningJobsAccount) {
  const std::string state = files.path("AccountSchedulerStatePath");
  // tm_year counts from 1900 and tm_mon from 0, so 11 is December. With tm_isdst at -1, mktime
  // works out itself whether summer time applies.
  std::tm cut{};
  cut.tm_year = 126;
  cut.tm_mon = 11;
  cut.tm_mday = 1;
  cut.tm_hour = 22;
  cut.tm_min = 30;
  cut.tm_isdst = -1;
  const std::time_t cutoff = std::mktime(&cut);
  writePlist(P::preferencePath(), Value::dictionary({{user, Value::dictionary({{"EnableCutoffTimeKey", true},
                                                                               {"CutoffTimeKey", platform::Date{static_cast<double>(cutoff)}}})}}));
  P toggle(protectionContext());
  struct Case {
    const char* name;
    std::optional<std::string> job;
    std::time_t at;
    bool marked;
  };
  // The cut-off is 22:30:00. Three days and 40 seconds later the clock shows 22:30:40, the same
  // minute, so the mark is written; 60 seconds later it shows 22:31 and nothing is. Adding
  // multiples of 86400 keeps the time of day only while the zone's offset stays the same.
  const Case cases[] = {
      {"a later day, same minute", user, cutoff + 3 * 86400 + 40, true},
      {"a minute later", user, cutoff + 60, false},
      {"no job", std::nullopt, cutoff, false},
      {"another account's job", std::string("bob"), cutoff, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case writes the mark, so the file is removed before each one; otherwise the "5"
    // would still be there for the cases that expect nothing.
    fileio::removeFile(state);
    jobUser = c.job;
    now = c.at;
    toggle.triggerCutOffBackup();
    EXPECT_EQ(files.read(state), c.marked ? "5" : "");
  }
}

// The answers collect in one list, so each comparison shows both the newest answer and that no
// earlier question was answered twice.
TEST_F(SwitchTest, TheChoicePaneAnswersOnceWithTheButtonPressed) {
  std::vector<bool> answers;
  AlertPaneWindowController* box = askChoice("Remote Manage helps you manage your backup set. Do you want to disable this feature?", "No", "Yes",
                               [&](bool d) { answers.push_back(d); });
  monitortest::drainEvents();
  monitortest::saveScreenshot(*box, "choice-disable-remote-manage");
  box->findChild<QAbstractButton*>("alternateButton")->click();
  monitortest::drainEvents();
  EXPECT_EQ(answers, std::vector<bool>{false});
  // The monitor's one alert pane: a newer alert answers the open question, never with its default.
  askChoice("First?", "No", "Yes", [&](bool d) { answers.push_back(d); });
  // Opening this question closes "First?", which adds the second false to the list. "Second?"
  // itself is unanswered until its default button is clicked.
  askChoice("Second?", "No", "Yes", [&](bool d) { answers.push_back(d); });
  monitortest::drainEvents();
  EXPECT_EQ(answers, (std::vector<bool>{false, false}));
  ASSERT_TRUE(AlertPaneWindowController::shownAlert());
  EXPECT_EQ(AlertPaneWindowController::shownAlert()->mMessageString->text().toStdString(), "Second?");
  AlertPaneWindowController::shownAlert()->findChild<QAbstractButton*>("defaultButton")->click();
  monitortest::drainEvents();
  EXPECT_EQ(answers, (std::vector<bool>{false, false, true}));
  // Closed without a button (Escape): not chosen.
  askChoice("Third?", "No", "Yes", [&](bool d) { answers.push_back(d); })->reject();
  monitortest::drainEvents();
  EXPECT_EQ(answers, (std::vector<bool>{false, false, true, false}));
  EXPECT_FALSE(AlertPaneWindowController::shownAlert());
}

}  // namespace
