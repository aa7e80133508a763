// The runner's job-end rules as tables: the job class, the session record's status, the failed-days
// record and its notice, the e-mail report's form and subject, and the notice rows.

#include "legacy/reports/RunnerReports.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/Text.h"

namespace {

using namespace legacy::reports;
using platform::Date;
using platform::Value;

// Seconds, the unit Date holds, so a Date can be moved by fractions of a day.
constexpr double kDay = 86400;

// A fixed base keeps the tables independent of the clock. 1.8e9 is 08:00 UTC, so at(0.1) and
// at(0.2) are 10:24 and 12:48 of that same UTC day.
Date at(double days) { return Date{1.8e9 + days * kDay}; }

// The failed share must exceed the threshold to make a failure. 1 of 40 is 2.5 %, over a threshold
// of 0, so class 2; with a threshold of -1 even a share of 0 % is over it, so a job without a
// failed file is class 2 too.
TEST(RunnerReports, TheJobClassFollowsTheFailedShareAndAConnectionError) {
  struct Case {
    // Rows fill this by position: total, success, failure, inSync, bytes. The first four share one
    // type, so reordering the fields of Counts would change the rows' meaning without an error.
    Counts counts;
    bool connection;
    long long threshold;
    int expected;
  } cases[] = {
      {{100, 97, 3, 0, 0}, false, 5, 1},  // 3 %
      {{10, 7, 3, 0, 0}, false, 5, 2},    // 30 %
      {{10, 10, 0, 0, 0}, true, 5, 2},    // a connection error with no failed file
      {{10, 10, 0, 0, 0}, false, 5, 0},
      {{10, 10, 0, 0, 0}, false, -1, 2},
      {{40, 39, 1, 0, 0}, false, 0, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(findOperationStatus(c.counts, c.connection, c.threshold), c.expected);
}

// A telling message wins over good numbers: the quota row has class 0 and 40 files, yet it must
// read "Failure". Only a message that names no trouble leaves the choice to the class and the
// total, where a total of 0 gives "--" and an empty text.
TEST(RunnerReports, TheSessionRecordsStatusComesFromTheMessageBeforeTheCounts) {
  struct Case {
    std::string message;
    int jobClass;
    std::int32_t total;
    const char* element;
    const char* text;
  } cases[] = {
      {workingMessage("network Error"), 0, 10, "Failure", "Failure"},
      {"Backup has been skipped due to low battery", 0, 10, "Cancelled", "Cancelled"},
      {"Completed Successfully", 0, 0, "--", ""},
      {"Completed Successfully", 1, 10, "Success*", "Success*"},
      {" Backup stopped due to cut-off time (10:00:00 AM) set by you.", 0, 10, "Cancelled", "Cancelled"},
      {"You have exceeded the allocated quota limit. For further backups you have to upgrade your account.", 0, 40,
       "Failure", "Failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The three flags of StatusInputs stay false, so these rows cover the message, the class and
    // the total alone.
    StatusInputs in;
    in.message = c.message;
    in.jobClass = c.jobClass;
    in.total = c.total;
    const SessionStatus s = sessionStatus(in);
    EXPECT_EQ(s.element, c.element);
    EXPECT_EQ(s.text, c.text);
  }
}

TEST(RunnerReports, TheFailedDaysRecordCountsEveryFailureOfItsOwnAccount) {
  const Date scheduled = at(0);
  // A first failure starts the record.
  Value r = failedDaysAfterJob(Value(), "ann", "Backup failed", scheduled, at(0.1));
  // The record's keys are spelled exactly like this, as is "PoupNotifyTime" below; another
  // spelling would look up a different entry.
  EXPECT_EQ(r["BackuoFailCount"].toInt(), 1);
  EXPECT_EQ(r["BackupFailUser"].asString(), "ann");
  EXPECT_EQ(r["BackupFailTime"].asDate(), std::optional<Date>(at(0.1)));
  EXPECT_EQ(r["PoupNotifyTime"].asDate(), std::optional<Date>(at(0.1)));
  // A second failure on the same day counts too; the first failure's time stays.
  r = failedDaysAfterJob(r, "ann", "Login Failure", scheduled, at(0.2));
  EXPECT_EQ(r["BackuoFailCount"].toInt(), 2);
  EXPECT_EQ(r["BackupFailureMsg"].asString(), "Login Failure");
  EXPECT_EQ(r["BackupFailTime"].asDate(), std::optional<Date>(at(0.1)));
  // Another account's job leaves the record alone.
  EXPECT_EQ(failedDaysAfterJob(r, "bob", "Backup failed", scheduled, at(1)), r);
  // A success stamps its time and keeps the count.
  const Value s = failedDaysAfterJob(r, "ann", kScheduleBackupSuccess, scheduled, at(2));
  EXPECT_EQ(s["BackuoFailCount"].toInt(), 2);
  EXPECT_EQ(s["BackupSuccessTime"].asDate(), std::optional<Date>(at(2)));
  // A success with no record starts one at count 0.
  const Value fresh = failedDaysAfterJob(Value(), "ann", kScheduleBackupSuccess, scheduled, at(3));
  EXPECT_EQ(fresh["BackuoFailCount"].toInt(), 0);
  EXPECT_FALSE(fresh.contains("BackupFailTime"));
  // The item's own time is stored, day 0, and not the job's end on day 3.
  EXPECT_EQ(fresh["ScheduleTime"].asDate(), std::optional<Date>(scheduled));
}

TEST(RunnerReports, AFailureNoticeComesEveryIntervalOfDaysAlsoForAnAccountThatNeverSucceeded) {
  // Failure and notice times both lie on day 0. Without a success day the key is left out
  // altogether, which is how an account that never succeeded looks.
  const auto record = [](std::optional<double> successDay, bool shown) {
    Value r = Value::dictionary({{"BackupFailUser", "ann"}, {"BackupFailTime", at(0)}, {"PoupNotifyTime", at(0)},
                                 {"IsPopShown", shown}, {"ScheduleTime", at(0)}});
    if (successDay) r.set("BackupSuccessTime", at(*successDay));
    return r;
  };
  // An empty `days` means no notice is due. With interval 3, day 3 and day 6 are due and day 4 is
  // not. In the row with a success on day 2 the notice is still due on day 3, but it names 1 day,
  // since the days named run from the success.
  struct Case {
    const char* name;
    Value record;
    long long interval;
    double now;
    std::optional<long long> days;
  } cases[] = {
      {"never succeeded, 3 of 3 days", record(std::nullopt, false), 3, 3.1, 3},
      {"never succeeded, 4 of 3 days", record(std::nullopt, false), 3, 4.1, std::nullopt},
      {"never succeeded, 6 of 3 days", record(std::nullopt, false), 3, 6.1, 6},
      {"interval 0 counts as 2", record(std::nullopt, false), 0, 2.1, 2},
      {"already shown", record(std::nullopt, true), 3, 3.1, std::nullopt},
      {"a success a day ago", record(2.0, false), 3, 3.1, 1},
      {"another account's record", record(std::nullopt, false), 3, 3.1, std::nullopt},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name picks the account, so this string and the name in the table must change
    // together.
    const std::string account = std::string(c.name) == "another account's record" ? "bob" : "ann";
    EXPECT_EQ(failureNoticeDays(c.record, account, c.interval, at(c.now)), c.days);
  }
  const std::string base = "The scheduled backup has been unsuccessful for the past 3 day(s) for the account 'ann'.";
  // "Login Failure" puts three line breaks in front and is not quoted, an empty message adds
  // nothing, and another message follows after a blank line. A cancelled account replaces the
  // whole text.
  EXPECT_EQ(failureNoticeText(3, "ann", "Login Failure", false), "\n\n\n" + base);
  EXPECT_EQ(failureNoticeText(3, "ann", "", false), base);
  EXPECT_EQ(failureNoticeText(3, "ann", "Backup failed", false), base + "\n\nBackup failed");
  EXPECT_EQ(failureNoticeText(3, "ann", "Backup failed", true), "Your account has been cancelled");
}

// The form's fields as the service's script reads them.
std::map<std::string, std::string> decodeForm(const std::string& body) {
  std::map<std::string, std::string> fields;
  // Splitting comes before unescaping, so an escaped "&" stays inside its value while a bare one
  // starts a new field.
  for (const std::string& pair : platform::text::split(body, "&")) {
    const auto eq = pair.find('=');
    std::string value;
    const std::string raw = pair.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Both digits must be there: "%41" at the very end still decodes, while a cut "%4" or a lone
      // "%" is copied as it stands.
      if (raw[i] == '%' && i + 2 < raw.size()) {
        value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        // Only a raw "+" is a blank; an escaped one has been decoded above and stays a plus sign.
        value += raw[i] == '+' ? ' ' : raw[i];
      }
    }
    // A repeated name overwrites the earlier value, so a field smuggled in by a bare "&" shows up
    // as a wrong value.
    fields[pair.substr(0, eq)] = value;
  }
  return fields;
}

TEST(RunnerReports, TheEmailFormCarriesEveryFieldWholeWhateverItsText) {
  // The ";" and the blank each become a comma, hence the two in a row. "&SUBJECT=x" passes through
  // unchanged, which leaves it to emailForm to escape it.
  const std::string recipients = emailRecipients("ann@example.com; bo@example.com&SUBJECT=x");
  EXPECT_EQ(recipients, "ann@example.com,,bo@example.com&SUBJECT=x");
  const std::string subject = "Backup Status Report [a&b=c]";
  // "%26" must come back as these three characters; a form that left "%" unescaped would return
  // "&" instead.
  const std::string content = "line one\n&CONTENT=forged %26 + 100%";
  const std::map<std::string, std::string> fields = decodeForm(emailForm(recipients, subject, content));
  // The size alone would not reveal a leaked "&SUBJECT=x", because the map keeps one entry per
  // name; the comparisons below do.
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields.at("EMAIL"), recipients);
  EXPECT_EQ(fields.at("SUBJECT"), subject);
  EXPECT_EQ(fields.at("CONTENT"), content);
}

TEST(RunnerReports, TheEmailIsWantedByItsSettingsAndItsSubjectCountsWhatWasBackedUp) {
  struct Wanted {
    EmailSettings settings;
    int jobClass;
    std::int32_t total;
    bool wanted;
  } wanted[] = {
      {{1, 1, ""}, 0, 10, false},  // failures only, a success with files
      {{1, 1, ""}, 0, 0, true},    // failures only, nothing considered
      {{0, 0, ""}, 2, 10, false},  // e-mail off
      {{0, 1, ""}, 0, 10, true},
      {{1, 1, ""}, 2, 10, true},
  };
  for (const Wanted& w : wanted) EXPECT_EQ(emailWanted(w.settings, w.jobClass, false, w.total), w.wanted);

  EmailInputs in;
  in.account = "ann";
  in.backupStatus = "Success";
  // Of 10 files 6 were sent and 4 were in sync already; the subject counts just the 6.
  in.counts = {10, 6, 0, 4, 0};
  EXPECT_EQ(emailSubject(in), "Backup Status Report [ann] [Backed up file(s): 6 of 10] [Successful Backup]");
  // With no file sent, the count and the status both drop out of the subject, although
  // backupStatus still says "Success".
  in.counts = {10, 0, 0, 4, 0};
  EXPECT_EQ(emailSubject(in), "Backup Status Report [ann]");
  in.message = "network Error";
  EXPECT_NE(emailContent(in).find(" Unable to establish connection with the server."), std::string::npos);
}

TEST(RunnerReports, TheNextScheduledItemIsTheNearestInWholeMinutesAndTheFirstInTheStoreOfThatMinute) {
  const Date now = at(0);
  // Fractions of a minute matter here: 30.2 and 30.5 both count as 30, so the store's order
  // decides between them.
  const auto item = [&](int frequency, double minutes) {
    NuberoScheduleItem i;
    i.frequency = frequency;
    i.scheduleTime = Date{now.secondsSince1970 + minutes * 60};
    return i;
  };
  struct Case {
    const char* name;
    std::vector<NuberoScheduleItem> items;
    // An index into `items`. In the row with the unscheduled item, the scheduled one at 30.1 sets
    // the minute to 30, and the search for that minute then stops at index 0, whose frequency is
    // 0.
    std::optional<std::size_t> next;
  } cases[] = {
      {"two in the same minute", {item(2, 30.2), item(2, 30.5)}, 0},
      {"a later one strictly nearer", {item(2, 90), item(1, 30)}, 1},
      {"an overdue one first", {item(2, 5), item(4, -3)}, 1},
      {"an unscheduled one of that minute, earlier in the store", {item(0, 30.4), item(2, 30.1)}, 0},
      {"only unscheduled ones", {item(0, 5)}, std::nullopt},
      {"no items", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(nextScheduledItem(c.items, now), c.next) << c.name;
}

TEST(RunnerReports, TheNoticeRowsNameTheirTextsAndAPasswordMismatchGoesToEveryMonitor) {
  struct Case {
    const char* name;
    NoticeInputs in;
    // Points into a literal or into `blocked.message`, so `blocked` has to outlive the table and
    // keep its message unchanged.
    const char* error;  // none: the counts alone
    bool everyMonitor;
  };
  NoticeInputs cancelled;
  cancelled.cancelled = true;
  NoticeInputs mismatch;
  mismatch.message = "Login failed: Password mismatch.";
  NoticeInputs blocked;
  blocked.message = "The scheduled backup has failed. Reason: Your account has been blocked. Contact your Administrator.";
  // Set together with a message of its own, to show that the message is reported and not the
  // cancelled text.
  blocked.cancelled = true;
  NoticeInputs done;
  done.message = "Completed Successfully";
  done.counts = {40, 40, 0, 0, 0};
  // Same message as `mismatch`, so the quota flag alone makes the difference. It is kept out of
  // the table because the loop insists on a dictionary.
  NoticeInputs quotaCut;
  quotaCut.quotaLimit = true;
  quotaCut.message = "Login failed: Password mismatch.";
  const Case cases[] = {
      {"cancelled", cancelled, "Unable to perform the backup operation. Reason: Operation has been cancelled.", false},
      {"password mismatch", mismatch, "Unable to perform the backup operation. Reason: Password mismatch", true},
      {"blocked account", blocked, blocked.message.c_str(), false},
      {"success", done, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty base means that a key found in the result was put there by jobEndNotice.
    const Notice n = jobEndNotice(c.in, Value::dictionary());
    ASSERT_TRUE(n.data.isDictionary());
    EXPECT_EQ(n.everyMonitor, c.everyMonitor);
    if (c.error) {
      EXPECT_EQ(n.data["ErrorMessage"].asString(), c.error);
    } else {
      EXPECT_FALSE(n.data.contains("ErrorMessage"));
      EXPECT_EQ(n.data["SuccessCount"].asString(), "40");
    }
  }
  // At the quota limit a password mismatch sends no notice.
  EXPECT_TRUE(jobEndNotice(quotaCut, Value::dictionary()).data.isNull());
}

}  // namespace

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "legacy/jobs/RestoreOwnership.h"
#include "platform/FileIO.h"

namespace {

TEST(RestoreOwnership, OnlyWhatTheRestoreCreatedChangesHandsNeverALinkOrASecondName) {
  // Without root the files could not be given to another user, nor would they start out owned by
  // uid 0 as the checks below expect.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners is root's";
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("restore-owner-" + std::to_string(::getpid()));
  // Process numbers come round again, and creating the links would throw if an earlier run had
  // left its tree behind.
  fs::remove_all(base);
  const fs::path location = base / "location", outside = base / "outside";
  fs::create_directories(location / "a");
  fs::create_directories(outside);
  ASSERT_TRUE(platform::fileio::atomicWrite((location / "a/b.txt").string(), "b", 0644));
  ASSERT_TRUE(platform::fileio::atomicWrite((location / "mine.txt").string(), "m", 0644));
  // The one file that must keep its owner. The list below reaches for it in four ways: a symbolic
  // link, a hard link, a linked folder and "..".
  ASSERT_TRUE(platform::fileio::atomicWrite((outside / "system").string(), "s", 0600));
  fs::create_symlink(outside / "system", location / "a/link");
  fs::create_directory_symlink(outside, location / "via");
  // A hard link is the same inode, so changing the owner of "a/hard" would change that of
  // "outside/system" as well.
  fs::create_hard_link(outside / "system", location / "a/hard");
  const std::size_t n = legacy::changeRestoreLocationPermission(
      location.string(), {"a", "a/b.txt", "a/link", "a/hard", "via/system", "../outside/system"}, 65534, 65534);
  // Just "a" and "a/b.txt" count, out of six names given.
  EXPECT_EQ(n, 2u);
  const auto owner = [](const fs::path& p) {
    struct stat st{};
    // lstat looks at a link itself, where stat would report the owner of its target. A missing
    // path gives -1, which matches no expected owner.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };
  EXPECT_EQ(owner(location / "a"), 65534u);
  EXPECT_EQ(owner(location / "a/b.txt"), 65534u);
  // It lies inside the location but is not in the list, so being in the folder is not enough.
  EXPECT_EQ(owner(location / "mine.txt"), 0u);   // not the restore's
  EXPECT_EQ(owner(location / "a/link"), 0u);
  EXPECT_EQ(owner(outside / "system"), 0u);      // through no link and no second name
  // Links are removed, not followed, so "via" does not lead the removal elsewhere.
  fs::remove_all(base);
}

}  // namespace
