/*
 * Drives a DisplayController through its public methods and its own widgets, then checks label
 * texts, visibility, heights, files on disk and the calls that reach the delegate. The fixture
 * answers the delegate with lambdas that record into vectors, so nothing here opens a browser or
 * reaches a daemon. Most tests build a dictionary from a common baseline, hand it to fill and read
 * the widgets straight afterwards. Several fill the same controller more than once on purpose,
 * because a later fill has to undo what an earlier one showed. The last test exercises two small
 * views without a controller.
 */
#include "monitor/notices/DisplayController.h"

#include <gtest/gtest.h>

#include <QTest>

#include <QBuffer>
#include <QPainter>
#include <QPixmap>
#include <QUrl>
#include <QUrlQuery>
#include <QtTest/QTest>

#include <filesystem>

#include "foundation/text/NSStringHalvernExtension.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/notices/NotificationViews.h"
#include "monitor/ui/NBLevelIndicator.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "schedule/ScheduleSettingsFile.h"

#include <sys/wait.h>
#include <unistd.h>

using platform::Value;

namespace {

class StatusWindowTest : public ::testing::Test {
 protected:
  // The Delegate is initialised by position, so these lambdas must stay in the order of its
  // fields; several share a signature, and a swap among those would still build. openFile answers
  // false, which sends the session-log test to the built-in viewer. The recording lambdas capture
  // this, so they write into the fixture's members at the time of the call.
  StatusWindowTest()
      : controller(DisplayController::Delegate{
            [this](const std::string&) { return qarnUser; },
            [this](const std::string& user) { upgrades.push_back(user); },
            [this](const std::string& user, bool privateCloud) { quotaAsks.push_back(user + (privateCloud ? ":pc" : "")); },
            [this](const Value& message) { sent.push_back(message); },
            [] { return std::string("alice"); },
            [this](const std::string& url) { opened.push_back(url); },
            [](const std::string&) { return false; },
            [] {},
        }) {}

  // Baseline of a healthy account: 30 percent used, a next job, 12 files of which none failed.
  // Tests pass only the keys they are about.
  static Value notification(std::initializer_list<std::pair<const std::string, Value>> extra) {
    Value data = Value::dictionary({{"Username", "alice"}, {"UsedQuota", "1.5 GB"}, {"TotalQuota", "5 GB"},
                                    {"PercentageQuota", "30"}, {"AccountType", "Business"},
                                    {"NextScheduledItem", "2026-12-29 10:00"}, {"TotalCount", "12"},
                                    {"SuccessCount", "10"}, {"SyncFileCount", "2"}, {"FailureCount", "0"}});
    // Extras go in after the baseline, so a key given twice takes the caller's value:
    // {"FailureCount", "3"} replaces the "0" above. A baseline key can be blanked this way but not
    // removed; a test that needs a key absent builds its own dictionary.
    for (const auto& [key, value] : extra) data.set(key, value);
    return data;
  }

  // Declared ahead of the controller, so the test file locations exist before it is constructed
  // and outlast its destruction. The same order keeps the recording vectors alive for as long as
  // the delegate's lambdas can be called.
  monitortest::MonitorFiles files;
  bool qarnUser = true;
  // An entry of quotaAsks is the user name, with ":pc" appended for a private-cloud request, so a
  // plain "alice" also proves that the flag was false.
  std::vector<std::string> upgrades, quotaAsks, opened;
  std::vector<Value> sent;
  DisplayController controller;
};

TEST_F(StatusWindowTest, ANotificationShowsTheCountsAndHidesTheFailedRowWhenNoneFailed) {
  // The sync status has two lines on purpose: the strip has room for one, and the check below
  // expects only the text before the line break.
  controller.fill(false, false, notification({{"SyncStatus", "Sync is up to date\nsecond line"}}));
  EXPECT_TRUE(controller.desktopNotificationWin->isVisible());
  EXPECT_FALSE(controller.backupStatusView->isHidden());
  // The next-job section is hidden while the counts are shown in the notification form, yet its
  // label is still filled, as the check of mNextJobLabel below shows. Visibility and text are
  // therefore separate matters here.
  EXPECT_TRUE(controller.mNextJobDetailsAndAccountCancelView->isHidden());
  EXPECT_TRUE(controller.FailureFileCountLabel->isHidden());
  EXPECT_EQ(controller.statusTitleTextField->text(), "Backup status");
  EXPECT_EQ(controller.SyncFileCountLabel->text(), "Files already present in your account:");
  EXPECT_EQ(controller.totalFileCountNumberLabel->text(), "12");
  EXPECT_EQ(controller.mSyncStatusLabel->text(), "Sync is up to date");
  EXPECT_EQ(controller.mNextJobLabel->text(), "Your next scheduled job will start on 2026-12-29 10:00");
  EXPECT_EQ(controller.mQuotaLabel->text(), "1.5 GB of 5 GB used");
  EXPECT_FALSE(controller.upgradeView->isHidden());
  monitortest::saveScreenshot(*controller.desktopNotificationWin, "status-window-notification");

  // Shown sections plus 85 with the upgrade section.
  const int expected = controller.upgradeView->height() + controller.backupStatusView->height() +
                       controller.mSyncStatusView->height() + 85;
  // The window is sized from its visible sections, so a section that is hidden or shown without a
  // new layout would break this sum.
  EXPECT_EQ(controller.desktopNotificationWin->height(), expected);

  // Refilling the same window must reverse the earlier state: the failed row comes back, the
  // titles switch to the restore wording, and the strip shown before goes away for this local
  // backup, whose data has no sync status either.
  controller.fill(false, false, notification({{"FailureCount", "3"}, {"ScheduledType", "Restore"}, {"isLocalBackup", true}}));
  EXPECT_FALSE(controller.FailureFileCountLabel->isHidden());
  EXPECT_EQ(controller.statusTitleTextField->text(), "Restore Status");
  EXPECT_EQ(controller.FailureFileCountLabel->text(), "Files failed to restore:");
  EXPECT_TRUE(controller.mSyncStatusView->isHidden());
  monitortest::saveScreenshot(*controller.desktopNotificationWin, "status-window-restore-failed");
}

// Covers the line estimate and the layout that depends on it. A line holds 70 characters, so 70
// gives one line, 71 gives two and 140 still gives two. In the last case the two short sentences
// take one line each and the blank line between them counts as the third.
TEST_F(StatusWindowTest, AnErrorMessageHidesTheCountsAndSizesTheMessageByItsLines) {
  const struct {
    std::string error;
    int lines;
  } cases[] = {{std::string(70, 'x'), 1},
               {std::string(71, 'x'), 2},
               {std::string(140, 'x'), 2},
               {"The scheduled backup could not reach the server.\n\nCheck your connection and try again.", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(DisplayController::lineCount(c.error), c.lines);
    controller.fill(false, false, notification({{"ErrorMessage", c.error}}));
    // The baseline counts are still in the data; the error message alone takes their section away.
    EXPECT_TRUE(controller.backupStatusView->isHidden());
    EXPECT_EQ(controller.mNextJobLabel->text().toStdString(), c.error);
    // Each line is 18 pixels high and the section adds 15 around the label, so the three-line
    // message gives a label of 54 and a section of 69.
    EXPECT_EQ(controller.mNextJobLabel->height(), c.lines * 18);
    EXPECT_EQ(controller.mNextJobDetailsAndAccountCancelView->height(), c.lines * 18 + 15);
  }
  monitortest::saveScreenshot(*controller.desktopNotificationWin, "status-window-error");
}

// Each row is one step in the order of precedence. For the message, an error or status message
// wins over disabled schedules, which win over the next job. For the upgrade line, the storage
// text starts at 90 percent (89 keeps the normal one), but a Personal account at 95 keeps the
// normal text, while an error about the quota limit brings the storage text even for a Personal
// account at 30 percent.
TEST_F(StatusWindowTest, TheMessageAndUpgradeTextsFollowTheirOrderOfPrecedence) {
  const std::string statusFile = files.path("SchedulerStatusInfoPath");
  const struct {
    const char* name;
    Value data;
    bool schedulesDisabled;
    std::string message, percentLine;
  } cases[] = {
      {"next job", notification({}), false, "Your next scheduled job will start on 2026-12-29 10:00",
       "Your Mac data is only protected up to 5 GB"},
      {"no next job", notification({{"NextScheduledItem", ""}, {"PercentageQuota", "89"}}), false,
       "You have no scheduled jobs", "Your Mac data is only protected up to 5 GB"},
      {"90 percent", notification({{"PercentageQuota", "90"}}), true, "You have disabled all scheduled jobs.",
       "You have utilized the allocated storage space."},
      {"personal at 95", notification({{"PercentageQuota", "95"}, {"AccountType", "Personal"}}), false,
       "Your next scheduled job will start on 2026-12-29 10:00", "Your Mac data is only protected up to 5 GB"},
      {"quota limit error", notification({{"AccountType", "Personal"}, {"ErrorMessage", "Backup stopped: quota limit"}}),
       true, "Backup stopped: quota limit", "You have utilized the allocated storage space."},
      {"status message", notification({{"StatusMessage", "All done"}}), true, "All done",
       "Your Mac data is only protected up to 5 GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A "0" in the status file means that schedules are disabled, and no file means that they are
    // not. The file outlives a loop pass, so it must be removed for the rows that expect enabled
    // schedules.
    if (c.schedulesDisabled) files.write(statusFile, "0");
    else std::filesystem::remove(statusFile);
    controller.fill(true, false, c.data);
    EXPECT_EQ(controller.mNextJobLabel->text().toStdString(), c.message);
    EXPECT_EQ(controller.mQuotaPercentLabel->text().toStdString(), c.percentLine);
  }
}

TEST_F(StatusWindowTest, AnExpiredAccountIsNeverMarkedCancelledAndAMarkedOneShowsTheEscapedReactivationLink) {
  // The cancelled state is read from a marker file per user. Filling the window may read that file
  // but must not create it, which the check after the first fill holds to.
  const std::string marker = files.path("CancelledAccountInfoPath", {"alice"});
  controller.fill(true, false, notification({{"shouldDisplayUpgrade", 1}}));
  EXPECT_TRUE(controller.upgradeView->isHidden());
  EXPECT_FALSE(platform::fileio::exists(marker));
  // The same account without the flag gets its upgrade section and next-job text back, so the
  // earlier fill left nothing behind, neither in the widgets nor on disk.
  controller.fill(true, false, notification({}));
  EXPECT_EQ(controller.mNextJobLabel->text(), "Your next scheduled job will start on 2026-12-29 10:00");
  EXPECT_FALSE(controller.upgradeView->isHidden());

  // A name with query and fragment characters stays one escaped value of "user".
  const std::string name = "a&b=c#d e";
  // The marker is empty: its presence is what counts, not its content.
  files.write(files.path("CancelledAccountInfoPath", {name}), "");
  controller.fill(true, false, notification({{"Username", name}, {"IsExpiredAccount", 1}}));
  EXPECT_EQ(controller.mNextJobLabel->text(), "Your account has been canceled.");
  EXPECT_TRUE(controller.upgradeView->isHidden());
  ASSERT_FALSE(controller.accountCancelLabel->isHidden());
  const QUrl url(QString::fromStdString(DisplayController::reactivationUrl(name)));
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.path(), "/nubero/static/reactivationRequest");
  const QUrlQuery query(url);
  // Unescaped, the "&" would split the name into a second query item and the "#" would cut the
  // rest off as a fragment. Exactly one item that decodes back to the full name shows that neither
  // happened.
  ASSERT_EQ(query.queryItems().size(), 1);
  EXPECT_EQ(query.queryItemValue("user", QUrl::FullyDecoded).toStdString(), name);
  // The address sits in the label's rich text, so it is escaped twice: percent-encoded as a URL,
  // then escaped as HTML.
  EXPECT_TRUE(controller.accountCancelLabel->text().contains(url.toString(QUrl::FullyEncoded).toHtmlEscaped()));
  monitortest::saveScreenshot(*controller.desktopNotificationWin, "status-window-cancelled");

  // The signal is emitted directly, which stands for a click on the link. The handler has to judge
  // the address it receives, since the second emit carries a foreign one and only the first may
  // reach openUrl.
  emit controller.accountCancelLabel->linkActivated(url.toString(QUrl::FullyEncoded));
  emit controller.accountCancelLabel->linkActivated("https://evil.example/");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], url.toString(QUrl::FullyEncoded).toStdString());
}

TEST_F(StatusWindowTest, DataWithoutAUserOrForcedHiddenUpdatesOnlyTheSyncStrip) {
  controller.fill(false, false, notification({{"SyncStatus", "Syncing"}}));
  const int withStrip = controller.desktopNotificationWin->height();
  // With ShouldForceHide the fill stops at the sync strip. The blank next job would otherwise
  // change the label to the "no scheduled jobs" text, so the unchanged label proves that the rest
  // of the data was ignored.
  controller.fill(false, false, notification({{"ShouldForceHide", "YES"}, {"SyncStatus", "Synced 4 files"},
                                              {"NextScheduledItem", ""}}));
  EXPECT_EQ(controller.mSyncStatusLabel->text(), "Synced 4 files");
  EXPECT_EQ(controller.mNextJobLabel->text(), "Your next scheduled job will start on 2026-12-29 10:00");
  // This dictionary has no user name, which limits the fill to the strip in the same way; the
  // value "DisableSync" hides the strip instead of being shown as text.
  controller.fill(false, false, Value::dictionary({{"SyncStatus", "DisableSync"}}));
  EXPECT_TRUE(controller.mSyncStatusView->isHidden());
  // A hidden widget keeps its size, so height() still gives the amount by which the window must
  // have shrunk.
  EXPECT_EQ(controller.desktopNotificationWin->height(), withStrip - controller.mSyncStatusView->height());
}

TEST_F(StatusWindowTest, AnUnknownQuotaOffersTheCalculateLinkAndAResultIsShownButNeverRecorded) {
  // A used quota of "0 bytes" is treated as not yet known, not as an empty account, so the link to
  // calculate replaces the figure.
  controller.fill(true, false, notification({{"UsedQuota", "0 bytes"}}));
  EXPECT_TRUE(controller.mQuotaLabel->isHidden());
  EXPECT_FALSE(controller.fetchQuotaButton->isHidden());
  EXPECT_EQ(controller.fetchQuotaButton->text(), "Click here to calculate quota");
  controller.fetchQuotaButton->click();
  // The click catcher laid over the quota label asks for the same calculation as the button, hence
  // two equal entries.
  emit controller.quotaLabelEventCatchView->clicked();
  EXPECT_EQ(quotaAsks, (std::vector<std::string>{"alice", "alice"}));

  // No record yet: a measurement makes none (the daemon is its one writer).
  const std::string record = files.path("UserDetailsPath", {"alice"});
  // A measured use of zero also counts as unknown: the link stays even though the total is given.
  controller.QarnQuotaCalculationDidFinishSuccessfully(
      Value::dictionary({{"usedquota", 0}, {"totalquota", 2LL * 1048576}}));
  EXPECT_FALSE(controller.fetchQuotaButton->isHidden());
  EXPECT_FALSE(std::filesystem::exists(record));

  // The daemon's record stays as the daemon wrote it, byte for byte.
  const std::string daemons = *platform::plist::serialize(
      Value::dictionary({{"TOTALQUOTASIZE", *NSStringHalvernExtension::encryptedString("8.000000")},
                         {"USEDQUOTASIZE", *NSStringHalvernExtension::encryptedString("1.000000")}}));
  files.write(record, daemons);
  // The figures are bytes: 1048576 of 4194304 is 25 percent. The record written above says 1 of 8,
  // or 12.5 percent, so the bar can only have taken its value from this result.
  controller.QarnQuotaCalculationDidFinishSuccessfully(
      Value::dictionary({{"usedquota", 1048576}, {"totalquota", 4LL * 1048576}}));
  EXPECT_TRUE(controller.fetchQuotaButton->isHidden());
  EXPECT_EQ(controller.quotaInd->percentString(), "25 %");
  EXPECT_EQ(files.read(record), daemons);
}

// A picture as the notice's server sends it (PNG bytes): the offer's artwork, or its button, with
// its caption on the colour of the offer.
Value picture(QSize size, const QColor& colour, const QString& caption) {
  QPixmap pixmap(size);
  pixmap.fill(colour);
  QPainter painter(&pixmap);
  const QRect captionArea(QPoint(0, 0), size);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(20);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(captionArea, Qt::AlignCenter | Qt::TextWordWrap, caption);
  // The painter must let go of the pixmap before it is saved; painting has to be finished when its
  // content is read.
  painter.end();
  QByteArray bytes;
  // The buffer writes into bytes without owning it, so bytes is declared first and outlives it.
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  pixmap.save(&buffer, "PNG");
  return Value(platform::Data(bytes.begin(), bytes.end()));
}

// The rows refused cover the ways an address can look right: plain http, a host that merely begins
// with the service's name, the service's name placed before an "@" where it is user info and not
// the host, and schemes that are not web addresses.
TEST_F(StatusWindowTest, ANoticeLinkOpensOnlyWhenItIsAnHttpsAddressOfTheService) {
  const struct {
    const char* link;
    bool opens;
  } cases[] = {
      {"https://www.plomar-service.example/offer?id=1", true},
      {"https://plomar-service.example/", true},
      {"http://www.plomar-service.example/", false},
      {"https://www.plomar-service.example.evil.example/", false},
      {"https://www.plomar-service.example@evil.example/", false},
      {"file:///usr/bin/xterm", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    // The controller and this list are shared by all rows, so the list is emptied to count only
    // the clicks of the current one.
    opened.clear();
    controller.displayDesktopNotificationWithData(Value::dictionary(
        {{"Username", "alice"}, {"TITLE", "Get more space"},
         {"desc", "Upgrade to 100 GB and keep every computer of your family backed up."}, {"Button_LINK", c.link},
         {"UsedQuota", "1 GB"}, {"TotalQuota", "5 GB"}, {"PercentageQuota", "20"}, {"LHS_IMG", picture(QSize(120, 182), QColor(0, 113, 188), "100 GB for the whole family")},
         {"Button_IMG", picture(QSize(298, 70), QColor(46, 160, 67), "Upgrade Now")}}));
    EXPECT_TRUE(controller.promotionWindow->isVisible());
    EXPECT_FALSE(controller.desktopNotificationWin->isVisible());
    controller.upgradeButtonPromoWindow->click();
    // The status window's upgrade button follows the notice's link too. Its window is hidden at
    // this point, but click() works on a hidden button, so an accepted link opens twice and a
    // refused one not at all.
    controller.upgradeButton->click();
    EXPECT_EQ(opened.size(), c.opens ? 2u : 0u);
  }
  // The last row's link was refused, yet its picture and text are shown: a bad link disables the
  // opening, not the notice.
  EXPECT_FALSE(controller.leftImageView->pixmap().isNull());
  EXPECT_EQ(controller.descMessage->text(), "Upgrade to 100 GB and keep every computer of your family backed up.");
  monitortest::saveScreenshot(*controller.promotionWindow, "promotion-window");
  // The promotion window has its own way out.
  ASSERT_TRUE(controller.promotionCloseButton->isVisible());
  controller.promotionCloseButton->click();
  EXPECT_FALSE(controller.promotionWindow->isVisible());
}

// Checks the save against a second process that edits the same settings file at the same moment.
// Both edits must survive, and the daemon must be told once for each backup type.
TEST_F(StatusWindowTest, ClosingWithStopNotificationsCheckedSavesTheSettingAndTellsTheDaemon) {
  const std::string settings = files.path("NotificationDetailsFilePath", {files.home(), "alice"});
  files.write(settings, "");
  platform::plist::writeFile(settings, Value::dictionary({{"desktopNotfnState", 1}, {"other", "kept"}}));
  controller.fill(false, false, notification({{"ShowDisableOption", 1}}));
  ASSERT_FALSE(controller.dontshowNotificationBtn->isHidden());
  monitortest::saveScreenshot(*controller.desktopNotificationWin, "status-window-disable-option");
  controller.dontshowNotificationBtn->setChecked(true);
  // Another writer (the daemon's remote settings) holds the file's lock and adds a key meanwhile:
  // the window's save waits for it and keeps its key.
  int ready[2];
  // The pipe lets the child report that it is inside its edit. Without it the click could come
  // before the child holds the lock, and the test would pass without any overlap.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The byte is written from within the edit callback, so the lock is already held, and the
    // sleep of 400 ms keeps it held while the parent clicks. The child leaves through _exit so
    // that it runs neither the fixture's destructors nor the test framework's exit code.
    const bool ok = schedule::ScheduleSettingsFile::edit(settings, [&](Value& d) {
      (void)!::write(ready[1], "x", 1);
      ::usleep(400 * 1000);
      d.set("emailEnableState", 1);
      return true;
    });
    ::_exit(ok ? 0 : 1);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child is inside its edit. The parent has closed its own write end, so if the
  // child dies early the read returns 0 and the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The window's own close control closes it and saves the choice.
  ASSERT_TRUE(controller.closeButton->isVisible());
  controller.closeButton->click();
  EXPECT_FALSE(controller.desktopNotificationWin->isVisible());
  int status = 0;
  // Reaps the child and confirms that its own edit succeeded; otherwise a missing key below could
  // be blamed on the window.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::optional<Value> saved = platform::plist::readFile(settings);
  ASSERT_TRUE(saved);
  // One key from each source: 0 from the window, "kept" from the original file, 1 from the child.
  // A save from a copy read before the lock was free would lose the child's key. The default of -1
  // makes an absent key fail.
  EXPECT_EQ((*saved)["desktopNotfnState"].asInt(-1), 0);
  EXPECT_EQ((*saved)["other"].asString(), "kept");
  EXPECT_EQ((*saved)["emailEnableState"].asInt(-1), 1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["data"]["BackupType"].asString(), "online");
  EXPECT_EQ(sent[1]["data"]["BackupType"].asString(), "local");
  EXPECT_EQ(sent[1]["data"]["ChannelType"].asString(), "Scheduler");

  // Unchecked: nothing is saved or sent.
  sent.clear();
  // The box was checked earlier on this same controller, so the empty list also shows that the old
  // choice does not carry over into a new notification.
  controller.fill(false, false, notification({{"ShowDisableOption", 1}}));
  controller.desktopNotificationWin->close();
  EXPECT_TRUE(sent.empty());
}

// A notice nobody asked for closes by itself, and a checked stop box then takes effect as on the
// close control; the status window the user opened stays.
TEST_F(StatusWindowTest, NoticesCloseByThemselvesAndAStopBoxCheckedMeanwhileIsSaved) {
  const std::string settings = files.path("NotificationDetailsFilePath", {files.home(), "alice"});
  files.write(settings, "");
  platform::plist::writeFile(settings, Value::dictionary({{"desktopNotfnState", 1}}));
  // Ends the notice without the real wait of 120 seconds. The interval is checked first because
  // start(0) overwrites it; the next notice must therefore set it again, which the second use of
  // this lambda verifies. The loop gives the timer at most 100 times 20 ms, about two seconds, to
  // fire.
  const auto expire = [this] {
    EXPECT_TRUE(controller.noticeTimer().isActive());
    EXPECT_EQ(controller.noticeTimer().interval(), DisplayController::kNoticeSeconds * 1000);
    controller.noticeTimer().start(0);
    for (int i = 0; i < 100 && controller.noticeTimer().isActive(); ++i) QTest::qWait(20);
    monitortest::drainEvents();
  };
  controller.fill(false, false, notification({{"ShowDisableOption", 1}}));
  ASSERT_TRUE(controller.desktopNotificationWin->isVisible());
  controller.dontshowNotificationBtn->setChecked(true);
  expire();
  EXPECT_FALSE(controller.desktopNotificationWin->isVisible());
  EXPECT_EQ(platform::plist::readFile(settings).value_or(Value())["desktopNotfnState"].asInt(-1), 0);
  // Expiry goes the same way as the close control: the setting is saved and both messages, online
  // and local, are sent.
  EXPECT_EQ(sent.size(), 2u);

  controller.displayDesktopNotificationWithData(Value::dictionary({{"Username", "alice"}, {"TITLE", "Get more space"}}));
  ASSERT_TRUE(controller.promotionWindow->isVisible());
  expire();
  EXPECT_FALSE(controller.promotionWindow->isVisible());

  // The same call with showWindow true starts no timer, and the one used by the notices before
  // must not be left running.
  controller.fill(true, false, notification({}));
  EXPECT_TRUE(controller.desktopNotificationWin->isVisible());
  EXPECT_FALSE(controller.noticeTimer().isActive());
  controller.desktopNotificationWin->close();
}

TEST_F(StatusWindowTest, TheMessageWindowShowsOneMessageAtATimeAndOffersUpgradeOnlyWhenOverQuota) {
  controller.displayMessage(Value::dictionary({{"Title", "Backup"}, {"Message", "Your backup completed successfully."},
                                               {"Subtitle1", "Files backed up: 128"}, {"Subtitle2", "Duration: 00:04:12"},
                                               {"UsedQuota", "45"}}));
  DisplayWindow* first = controller.displayWindow();
  ASSERT_TRUE(first);
  // The dictionary has no Subtitle3, and the missing key must give an empty field.
  EXPECT_TRUE(first->subField3Title->text().isEmpty());
  EXPECT_TRUE(first->upgradeButton->isHidden());
  EXPECT_EQ(first->progressView->text(), "45 %");
  // The logo is a picture, never a word in its place.
  EXPECT_FALSE(first->appIcon->pixmap().isNull());
  EXPECT_TRUE(first->appIcon->text().isEmpty());
  EXPECT_TRUE(controller.displayWindowTimer().isActive());
  EXPECT_EQ(controller.displayWindowTimer().interval(), 120 * 1000);
  monitortest::saveScreenshot(*first, "message-window");

  controller.displayMessage(Value::dictionary({{"Message", "You have exceeded your quota."}, {"Subtitle3", "Files not backed up: 12"}}));
  DisplayWindow* second = controller.displayWindow();
  // The new message gets a window of its own. From here on the first pointer is only compared, not
  // used, since its window has been replaced.
  ASSERT_NE(second, first);
  EXPECT_EQ(second->subField3Title->text(), "Files not backed up: 12");
  // This message carries no UsedQuota, so the offer comes from the message itself and not from a
  // percentage.
  EXPECT_FALSE(second->upgradeButton->isHidden());
  EXPECT_TRUE(second->messageField->alignment() & Qt::AlignHCenter);
  monitortest::saveScreenshot(*second, "message-window-over-quota");
  second->upgradeButton->click();
  // The click passes on an empty user name, because the message names none; the account user that
  // the delegate could supply is not filled in.
  EXPECT_EQ(upgrades, (std::vector<std::string>{""}));
  controller.close();
  EXPECT_FALSE(controller.displayWindow());
  EXPECT_FALSE(controller.displayWindowTimer().isActive());
}

// A log's name is a description followed by its start time, which gives both the text of the row
// and the sort order. Files without a date that parses go last, and hidden files are left out.
TEST_F(StatusWindowTest, TheSessionLogListSortsNewestFirstAndDeletesExactlyTheSelectedRows) {
  const std::string folder = files.home() + "/.local/share/plomar/logs";
  const std::string outside = files.table().root() + "/elsewhere.txt";
  files.write(outside, "keep me");
  // Each file contains its own name, so the text in the viewer tells which file was opened. The
  // Restore name has no seconds and must still parse; the hidden one has the newest date and would
  // head the list if it were not skipped.
  for (const char* name : {"Backup 12-27-2026-10-00-00", "Restore 12-28-2026-09-30", "Undated", ".hidden 12-29-2026-10-00-00"})
    files.write(folder + "/" + name, name);
  // A link in the folder is listed like a log, which sets up the check that deleting it leaves its
  // target alone.
  std::filesystem::create_symlink(outside, folder + "/Link 12-26-2026-10-00-00");
  opened.clear();
  controller.didClickViewLogs();
  std::vector<std::string> order;
  for (const auto& entry : controller.sessionLogArray()) order.push_back(entry.description);
  EXPECT_EQ(order, (std::vector<std::string>{"Restore", "Backup", "Link", "Undated"}));
  monitortest::saveScreenshot(*controller.sessionLogWindow, "status-window-session-log-list");

  // No default application: the built-in viewer shows the file.
  controller.sessionLogTableView->selectRow(1);
  controller.openSelectedSessionLogs();
  EXPECT_EQ(controller.logViewer->toPlainText(), "Backup 12-27-2026-10-00-00");
  EXPECT_EQ(controller.logViewerWindow->windowTitle(), "Backup 12-27-2026-10-00-00");

  // In this mode selectRow adds to the selection instead of replacing it. Row 1 is still selected
  // from the step above, so the selection is cleared before the three rows are chosen.
  controller.sessionLogTableView->setSelectionMode(QAbstractItemView::MultiSelection);
  controller.sessionLogTableView->clearSelection();
  for (int row : {0, 1, 2}) controller.sessionLogTableView->selectRow(row);
  // Rows 0 to 2 are Restore, Backup and Link. Removing one shifts the rows after it, so a deletion
  // that looked up positions again as it went would take Undated too.
  controller.deleteSelectedSessionLogs();
  ASSERT_EQ(controller.sessionLogArray().size(), 1u);
  EXPECT_EQ(controller.sessionLogArray()[0].description, "Undated");
  EXPECT_TRUE(platform::fileio::exists(folder + "/Undated"));
  EXPECT_TRUE(platform::fileio::exists(folder + "/.hidden 12-29-2026-10-00-00"));
  EXPECT_FALSE(platform::fileio::exists(folder + "/Backup 12-27-2026-10-00-00"));
  EXPECT_EQ(files.read(outside), "keep me");  // the link went, not its target
}

TEST(NotificationViews, TheClickCatcherReportsEachPressOnceAndTheBarGreysWhatIsLeft) {
  EventCatcherView catcher;
  catcher.resize(50, 20);
  int clicks = 0;
  QObject::connect(&catcher, &EventCatcherView::clicked, [&] { ++clicks; });
  // Sends a press and a release; only one of them may be reported, or a click on the quota label
  // would ask for two calculations.
  QTest::mouseClick(&catcher, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(catcher.cursor().shape(), Qt::PointingHandCursor);

  ProgressView bar;
  // At a width of 100 pixels one percent is one pixel, so 45 percent leaves 55 grey.
  bar.resize(100, 12);
  bar.setProgressValue(45);
  EXPECT_EQ(bar.text(), "45 %");
  EXPECT_EQ(bar.greyWidth(), 55);
  monitortest::saveScreenshot(bar, "quota-progress-view");
}

}  // namespace
