/*
 * Drives a tray status item through its icon states, pause files, sync animation and tooltips, and
 * checks the image name and texts that come out. A test first sets its inputs (settings files, the
 * fixture fields behind the context callbacks, or fields of the item), then applies a state or a
 * message, then reads the result. Icon changes are queued, so they are visible only after the
 * event loop has been drained. Tooltips are checked directly after the call that sets them,
 * including how secrets are masked and long texts are cut.
 */
#include "monitor/tray/NuberoStatusItem.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>

#include <QSystemTrayIcon>

#include "monitor/ui/MonitorIcons.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "schedule/SchedulesSwitch.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

using platform::Value;
using monitortest::drainEvents;

namespace {

// The callbacks capture the fixture and read its fields when they are called, so a test can assign
// account, scheduleUser or next at any time and the item sees the new value. The item is declared
// last: it is built after the files and the tray whose address it gets, and destroyed before them.
class StatusItemTest : public ::testing::Test {
 protected:
  StatusItemTest()
      : item(&tray, NuberoStatusItem::Context{
                        [this] { return account; },
                        [this] { return scheduleUser; },
                        [this] { return next; },
                        [this](const std::string& s) { syncStatuses.push_back(s); },
                    }) {}

  void writePlist(const std::string& key, const Value& v) {
    const std::string p = files.path(key);
    files.write(p, "");
    platform::plist::writeFile(p, v);
  }
  // The settings are nested under the account name, spelled exactly as the account callback
  // returns it.
  void setMonochrome(bool on) { writePlist("AppDefaultSettings", Value::dictionary({{account, Value::dictionary({{"MonochromeMenuIcon", on}})}})); }
  // The key is lower case while the fixture's account is "Alice", so the sync test passes only if
  // the item matches the account without regard to case.
  void setSyncForAccount(bool on) { writePlist("SyncStateFilePath", Value::dictionary({{"alice", on}})); }
  // The pause file has no path key of its own here: it is pause.txt in the folder that holds the
  // user's bandwidth file, so the path is derived from that one.
  void writePauseFile(const std::string& user, const std::string& bytes) {
    const std::string bw = files.path("BandwidthThrottleFilePathForQarn", {user});
    files.write(platform::text::deletingLastPathComponent(bw) + "/pause.txt", bytes);
  }
  // Setting a state only queues the change. Without draining the events the following check would
  // still see the old image.
  void state(int s) {
    item.setStatusMenuIconForState(s);
    drainEvents();
  }
  QString shown() const { return item.image().imageName(); }

  monitortest::MonitorFiles files;
  std::string account = "Alice";
  std::string scheduleUser;
  std::optional<NuberoStatusItem::Context::NextSchedule> next;
  std::vector<std::string> syncStatuses;
  QSystemTrayIcon tray;
  NuberoStatusItem item;
};

// The dark flag picks the "_alt" image in the monochrome rows: state 2 gives "plomar-paused-bw" on
// a light panel and "plomar-paused-bw_alt" on a dark one. State 3 must also raise the quota flag,
// and the other states must leave it down.
TEST_F(StatusItemTest, EachIconStateShowsItsImageInColourAndInTheMonochromeVariantOfThePanel) {
  struct Case {
    int state;
    bool monochrome;
    bool dark;
    const char* image;
  } cases[] = {
      {0, false, false, "plomar-app"},          {0, true, false, "plomar-app-bw"},
      {0, true, true, "plomar-app-bw_alt"},     {2, false, false, "plomar-paused"},
      {2, true, false, "plomar-paused-bw"},     {2, true, true, "plomar-paused-bw_alt"},
      {3, false, false, "plomar-upgrade"},      {3, true, true, "plomar-upgrade-bw_alt"},
      {42, false, false, "plomar-app"},  // any unlisted state is the normal one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    setMonochrome(c.monochrome);
    item.setDarkModeEnabled(c.dark);
    // A state 3 row leaves the flag raised, and the row for state 42 expects it to be down, so
    // each row starts from a cleared flag.
    item.mIsQuotaExceeded = false;
    state(c.state);
    EXPECT_EQ(shown().toStdString(), c.image);
    EXPECT_FALSE(tray.icon().isNull());
    EXPECT_EQ(item.mIsQuotaExceeded, c.state == 3);
  }
}

TEST_F(StatusItemTest, TheStateChangeIsQueuedAndStateOneChangesNothingEvenWhileSyncAnimates) {
  state(0);
  item.setStatusMenuIconForState(3);
  EXPECT_EQ(shown(), "plomar-app") << "the change happens after the caller returns";
  drainEvents();
  EXPECT_EQ(shown(), "plomar-upgrade");

  // The quota flag raised by state 3 would keep the animation from starting, so it is cleared
  // before sync is made busy.
  item.mIsQuotaExceeded = false;
  item.mIsSyncEnabled = true;
  item.syncDaemonTooltip = "Syncing 3 files";
  state(0);
  state(4);
  ASSERT_TRUE(item.syncMenuAnimator().isAnimating());
  const QString frame = shown();
  // State 1 must neither stop the animator nor replace the frame that was showing just before it.
  state(1);
  EXPECT_TRUE(item.syncMenuAnimator().isAnimating());
  EXPECT_EQ(shown(), frame);
}

TEST_F(StatusItemTest, ThePauseFileCountsOnlyWhileAScheduledJobsUserIsRecorded) {
  writePauseFile("alice", "1");
  state(0);
  EXPECT_EQ(shown(), "plomar-app") << "no scheduled job user: the pause file is ignored";

  // The same file with the same "1" now counts, because the only thing that changed is the
  // recorded user.
  scheduleUser = "alice";
  state(0);
  EXPECT_EQ(shown(), "plomar-paused");
  EXPECT_EQ(item.toolTip(), "Your Scheduled job is paused.");

  // The daemon's resume answer stands for its file until the file is written again; the
  // monitor writes nothing into the daemon's folder.
  ASSERT_TRUE(item.setPauseState(false));
  // The file still says "1", so the normal icon expected next can come only from the confirmed
  // answer the item remembers, not from the file.
  EXPECT_EQ(files.read(item.pauseFilePath()), "1");
  state(0);
  EXPECT_EQ(shown(), "plomar-app");
}

// Each row writes one file, makes it a minute old, then writes the other. In the second row the
// runner's file says "1" but is older, the operation's file says "0" and is newer, so the icon is
// the normal one.
TEST_F(StatusItemTest, WithoutAConfirmedStateTheNewerOfTheDaemonsTwoPauseFilesCounts) {
  scheduleUser = "bob";
  const std::string runner = item.pauseFilePath(), operation = item.operationPauseFilePath();
  ASSERT_FALSE(runner.empty());
  ASSERT_FALSE(operation.empty());
  ASSERT_NE(runner, operation);
  struct Case {
    const char* name;
    const char* older;
    const char* newer;
    bool operationNewer;
    const char* image;
  } cases[] = {
      {"the core operation paused last", "0", "1", true, "plomar-paused"},
      {"the core operation resumed last", "1", "0", true, "plomar-app"},
      {"the job runner paused last", "0", "1", false, "plomar-paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file written first plays the older one; which of the two paths that is depends on the
    // row.
    const std::string& first = c.operationNewer ? runner : operation;
    const std::string& second = c.operationNewer ? operation : runner;
    files.write(first, c.older);
    // Two writes in quick succession could carry the same modification time. Setting the first one
    // back 60 seconds makes the order certain.
    const std::time_t past = std::time(nullptr) - 60;
    struct utimbuf times {past, past};
    ASSERT_EQ(::utime(first.c_str(), &times), 0);
    files.write(second, c.newer);
    state(0);
    EXPECT_EQ(shown(), c.image);
  }
}

// State 2 alone shows the paused icon, as the icon table above expects. With sync enabled for the
// account the same request leaves the normal icon in place.
TEST_F(StatusItemTest, SyncKeepsTheIconWhileItIsEnabledForTheAccount) {
  setSyncForAccount(true);
  state(0);
  state(2);
  EXPECT_EQ(shown(), "plomar-app");
}

TEST_F(StatusItemTest, SyncActivityAnimatesOnlyFromTheNormalIconAndOnlyWhileSyncIsBusy) {
  item.mIsSyncEnabled = true;

  // Sync is enabled here but its text reports no activity, so state 4 must not start the
  // animation.
  item.syncDaemonTooltip = "No network connectivity";
  state(0);
  state(4);
  EXPECT_FALSE(item.syncMenuAnimator().isAnimating());
  EXPECT_EQ(shown(), "plomar-app");

  scheduleUser = "alice";
  writePauseFile("alice", "1");
  state(2);
  item.syncDaemonTooltip = "Syncing 3 files";
  state(4);
  EXPECT_FALSE(item.syncMenuAnimator().isAnimating()) << "the paused icon is up";

  // A "0" in the pause file lets state 0 bring back the normal icon, from which the animation may
  // start.
  writePauseFile("alice", "0");
  state(0);
  state(4);
  EXPECT_TRUE(item.syncMenuAnimator().isAnimating());
  EXPECT_TRUE(item.isMenuIconForSyncAnimating);
  EXPECT_TRUE(shown().startsWith("sync_menucol"));

  // State 5 stops it and ends in state 4, which starts it again while sync is still busy.
  state(5);
  EXPECT_TRUE(item.syncMenuAnimator().isAnimating());

  // State 4 also ends the animation: once the sync text is no longer a busy one, it stops the
  // animator and restores the normal icon.
  item.syncDaemonTooltip = "All files are up to date";
  state(4);
  EXPECT_FALSE(item.syncMenuAnimator().isAnimating());
  EXPECT_EQ(shown(), "plomar-app");
}

TEST_F(StatusItemTest, QuotaExceededStopsTheSyncAnimationAndKeepsItFromStarting) {
  item.mIsSyncEnabled = true;
  item.syncDaemonTooltip = "Syncing";
  state(0);
  state(4);
  ASSERT_TRUE(item.syncMenuAnimator().isAnimating());
  state(3);
  EXPECT_FALSE(item.syncMenuAnimator().isAnimating());
  EXPECT_EQ(shown(), "plomar-upgrade");
  // The sync text still says "Syncing", so it is the exceeded quota that holds the animation back.
  state(4);
  EXPECT_FALSE(item.syncMenuAnimator().isAnimating());
}

TEST_F(StatusItemTest, TheTooltipCombinesTheBackupAndSyncTexts) {
  // A backup text equal to this name carries no news of its own. In the rows that use it, with
  // sync enabled, the schedule's state takes its place, while "Backup completed" is kept as it is.
  const std::string full = "Plomar";
  struct Case {
    const char* name;
    bool syncEnabled;
    std::optional<std::string> backup;
    std::optional<std::string> sync;
    std::optional<NuberoStatusItem::Context::NextSchedule> next;
    const char* schedulerStatus;
    std::string expected;
  } cases[] = {
      {"backup only", false, "Backup completed", std::nullopt, std::nullopt, "1", "Backup completed"},
      {"sync ignored while disabled", false, "Backup completed", "Syncing", std::nullopt, "1", "Backup completed"},
      {"both", true, "Backup completed", "Syncing", std::nullopt, "1", "Backup: Backup completed\nSync: Syncing"},
      {"scheduled job running", true, full, "Syncing", NuberoStatusItem::Context::NextSchedule{true, ""}, "1",
       "Backup: Scheduled Backup is in progress.\nSync: Syncing"},
      {"next job", true, full, "Syncing", NuberoStatusItem::Context::NextSchedule{false, "Mon 9:00"}, "1",
       "Backup: Your next scheduled job will start on Mon 9:00\nSync: Syncing"},
      {"no jobs", true, full, "Syncing", std::nullopt, "1", "Backup: You have no scheduled jobs\nSync: Syncing"},
      {"all disabled", true, full, "Syncing", std::nullopt, "0", "Backup: You have disabled all your scheduled job(s)\nSync: Syncing"},
      {"cancelled", true, "Backup completed", "The account has been cancelled", std::nullopt, "1", "Plomar \nYour account has been cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The item remembers both texts, so they are cleared to keep one row's text out of the next
    // row's result.
    item.nuberoDaemonTooltip.reset();
    item.syncDaemonTooltip.reset();
    item.mIsSyncEnabled = c.syncEnabled;
    next = c.next;
    files.write(files.path("SchedulerStatusInfoPath"), c.schedulerStatus);
    item.setStatusMenuToolTipWithMessage(c.backup, c.sync);
    EXPECT_EQ(item.toolTip().toStdString(), c.expected);
    EXPECT_EQ(tray.toolTip().toStdString(), c.expected);
  }
  // The cancelled row is the last of the table, so its effects can be checked after the loop: a
  // file for the account, and the sync text passed on through the callback.
  EXPECT_TRUE(platform::fileio::exists(files.path("CancelledAccountInfoPath", {account})));
  EXPECT_EQ(syncStatuses.back(), "The account has been cancelled");
  // The daemon's switch of this account, turned off by another client of it, says so too.
  const passwd* self = ::getpwuid(::getuid());
  ASSERT_TRUE(self);
  ASSERT_TRUE(schedulesswitch::setAccountSchedulesEnabled(self->pw_name, false));
  // The status file says the schedules are on, so the "disabled" text below can come only from the
  // account's switch.
  files.write(files.path("SchedulerStatusInfoPath"), "1");
  item.nuberoDaemonTooltip.reset();
  item.syncDaemonTooltip.reset();
  item.mIsSyncEnabled = true;
  next.reset();
  item.setStatusMenuToolTipWithMessage(full, std::string("Syncing"));
  EXPECT_EQ(item.toolTip().toStdString(), "Backup: You have disabled all your scheduled job(s)\nSync: Syncing");
}

TEST_F(StatusItemTest, ATooltipNeverShowsAPasswordOrToken) {
  // Only these two values are known to the item. The other secrets in the messages have to be
  // recognised by the marker in front of them, such as "--pvt-key=" or "Password:".
  item.setSecrets({"s3cr3t-Pass", "tok-123456"});
  const char* messages[] = {
      "Login failed for alice with s3cr3t-Pass",
      "Engine: --password-file=hunter2 --pvt-key=abcd failed",
      "Reply token=zz9plural&next=1",
      "Password: letmein",
      "Session tok-123456 expired",
  };
  for (const char* m : messages) {
    item.setStatusMenuToolTipWithMessage(std::string(m), std::nullopt);
    const std::string shownText = tray.toolTip().toStdString();
    SCOPED_TRACE(shownText);
    for (const char* secret : {"s3cr3t-Pass", "hunter2", "abcd", "zz9plural", "letmein", "tok-123456"})
      EXPECT_EQ(shownText.find(secret), std::string::npos);
    // The mask must be visible, so a tooltip that merely dropped the whole message would not pass.
    EXPECT_NE(shownText.find("****"), std::string::npos);
  }
  item.setStatusMenuToolTipWithMessage(std::string("Scheduled Backup is in progress."), std::nullopt);
  EXPECT_EQ(item.toolTip(), "Scheduled Backup is in progress.") << "plain texts stay as they are";
}

// A value follows a marker and "=" or ":", and ends at white space or "&": "token=zz9&next=1"
// keeps "&next=1". A marker without a separator, as in "password is fine", or without a value, as
// in "token= ", is left alone.
TEST(StatusItemToolTip, MarkedValuesAreMaskedInOnePassAndALongTextIsCut) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"--password-file=hunter2 --pvt-key=abcd failed", "--password-file=**** --pvt-key=**** failed"},
      {"Reply token=zz9&next=1", "Reply token=****&next=1"},
      {"PASSWD : x y", "PASSWD : **** y"},
      {"pvtkey file=k", "pvtkey file=****"},
      {"secret_file: s\tnext", "secret_file: ****\tnext"},
      {"password is fine", "password is fine"},
      {"token= ", "token= "},
      {"passwordpassword=v", "passwordpassword=****"},
      {"no marker here", "no marker here"},
  };
  for (const Case& c : cases) EXPECT_EQ(NuberoStatusItem::maskedText(c.in), c.out) << c.in;

  // A value of a megabyte after a marker (what once ran out of stack) and a long text of markers
  // without values both come back masked and cut to a tooltip's size.
  for (const std::string& raw : {"password=" + std::string(1 << 20, 'x'), std::string("x ") + std::string(1 << 20, ' ') + "token=",
                                 [] {
                                   // Nine characters are added at a time until the text reaches
                                   // 1,048,576, which gives more than 116,000 markers and not one
                                   // value.
                                   std::string s;
                                   while (s.size() < (1u << 20)) s += "password ";
                                   return s;
                                 }()}) {
    const std::string shown = NuberoStatusItem::shownText(raw, {"hunter2"});
    // The three extra bytes are the ellipsis, which takes three bytes in UTF-8.
    EXPECT_LE(shown.size(), NuberoStatusItem::kMaxToolTipLength + 3);
    EXPECT_EQ(shown.find("xx"), std::string::npos);
  }
  // The cut never splits a character.
  const std::string shown = NuberoStatusItem::shownText(std::string(NuberoStatusItem::kMaxToolTipLength - 1, 'a') + "\u00e9\u00e9", {});
  // The first two-byte character would start at the last allowed byte and end one past it, so it
  // is dropped whole and the ellipsis follows the run of "a".
  EXPECT_EQ(shown, std::string(NuberoStatusItem::kMaxToolTipLength - 1, 'a') + "\u2026");
}

TEST_F(StatusItemTest, TheMonochromeTrayItemOfADarkPanelInEachStateIsSavedForReview) {
  // The program's own screenshots show the colour item; these show the monochrome one on a dark panel.
  setMonochrome(true);
  item.setDarkModeEnabled(true);
  struct Case {
    const char* name;
    int state;
    const char* tooltip;
    bool paused;
    const char* image;
  } cases[] = {
      {"idle", 0, "Plomar", false, "plomar-app-bw_alt"},
      {"running", 0, "Scheduled Backup is in progress.", false, "plomar-app-bw_alt"},
      {"paused", 2, "Your scheduled job is paused.", true, "plomar-paused-bw_alt"},
      {"failed", 0, "Scheduled backup failed", false, "plomar-app-bw_alt"},
      {"over-quota", 3,
       "You have exceeded the allocated quota limit. For further backups you have to upgrade your account. Click the "
       "'Upgrade Storage' menu item to upgrade your Plomar account.",
       false, "plomar-upgrade-bw_alt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the user and the confirmed pause state are set for each row. Otherwise the pause of the
    // third row would still hold for "failed", which expects the normal icon.
    scheduleUser = c.paused ? "alice" : "";
    item.setPauseState(c.paused);
    state(c.state);
    item.setStatusMenuToolTipWithMessage(std::string(c.tooltip), std::nullopt);
    EXPECT_EQ(tray.toolTip().toStdString(), c.tooltip);
    EXPECT_EQ(shown().toStdString(), c.image);
    // The row's name becomes part of the picture's name, so the five pictures do not overwrite one
    // another.
    const std::string png = monitortest::saveTray(tray, std::string("tray-monochrome-dark-") + c.name);
    EXPECT_TRUE(platform::fileio::exists(png));
  }
}

}  // namespace
