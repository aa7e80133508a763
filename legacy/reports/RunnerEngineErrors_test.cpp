// The runner's reading of engine error text: the phrase order for Qarn and rsync-protocol
// accounts, names cut from the engine's own text, and the end-of-job summary entries.

#include "legacy/reports/RunnerEngineErrors.h"

#include <gtest/gtest.h>

namespace {

using legacy::ErrorReaction;

// The expected column shows whose order counts. The row with both a cancelled account and a
// deleted device wants the device's reason, though the cancelled phrase comes first in its text,
// so the order is the classifier's own. The two timeout rows share one text and differ in the
// quota flag alone: with the quota exceeded, a Retry becomes a FileFailure.
TEST(RunnerEngineErrors, TheFirstMatchingPhraseDecidesWhatAnErrorMeansToTheJob) {
  struct Case {
    const char* text;
    bool qarn;
    // Goes in as terminationStatus. It need not equal the code quoted in the text: the timeout
    // rows pair status 1 with code 30.
    int status;
    bool quota;
    ErrorReaction reaction;
    std::string message;  // of an account-state end
  } cases[] = {
      {"nbqarn error: Operation timed out (code 30)", true, 1, false, ErrorReaction::Retry, ""},
      {"nbqarn error: Operation timed out (code 30)", true, 1, true, ErrorReaction::FileFailure, ""},
      {"@ERROR: password mismatch\nnbqarn error: error starting client-server protocol", true, 5, false,
       ErrorReaction::AccountEnd, "Unable to login to account 'acct'.\nReason: Password mismatch."},
      {"@ERROR: account has been cancelled\nERROR: device is deleted/removed.", true, 5, false, ErrorReaction::AccountEnd,
       "Unable to perform backup operation.Please Re-Login.\nReason: Device is deleted/removed."},
      {"@ERROR: account is under maintenance", true, 5, false, ErrorReaction::Maintenance, ""},
      {"@ERROR: unauthorized user", true, 5, false, ErrorReaction::Unauthorized, ""},
      {"IOERROR [/Users/a/x.txt] , : Input/output error", true, 23, false, ErrorReaction::FileFailure, ""},
      {"error in file write for [/Volumes/F/big.iso]", true, 11, false, ErrorReaction::FileFailure, ""},
      {"some files could not be transferred\nnbqarn error: some files could not be transferred (code 23)", true, 23,
       false, ErrorReaction::FileFailure, ""},
      // A name that reads like a phrase decides nothing.
      {"IOERROR [/Users/a/account has been blocked] , : Input/output error", true, 23, false,
       ErrorReaction::FileFailure, ""},
      {"rsync: connection unexpectedly closed\nrsync error: error in rsync protocol data stream (code 12)", false, 12,
       false, ErrorReaction::Retry, ""},
      {"rsync: link_stat \"/a/b\" failed: No such file or directory (2)\nrsync error: some files could not be "
       "transferred (code 23)",
       false, 23, false, ErrorReaction::FileFailure, ""},
      {"warning: something odd", false, 0, false, ErrorReaction::FileFailure, ""},
  };
  for (const auto& c : cases) {
    // A new context for each row, so that a flag set for one row cannot carry over into the next.
    legacy::ErrorContext context;
    context.qarn = c.qarn;
    context.terminationStatus = c.status;
    context.quotaExceeded = c.quota;
    // This name must come back inside the message of the password row, "Unable to login to account
    // 'acct'."
    context.account = "acct";
    const legacy::ErrorVerdict v = legacy::classifyEngineError(c.text, context);
    EXPECT_EQ(v.reaction, c.reaction) << c.text;
    // The flag has no column: it is expected exactly where the text holds "unauthorized user". A
    // row for a server name that does not resolve also raises it and would fail here, so such
    // texts have their own test below.
    EXPECT_EQ(v.specialErrorOnAccountMove, std::string(c.text).find("unauthorized user") != std::string::npos) << c.text;
    if (!c.message.empty()) {
      // An ASSERT, since the next line reads through accountEnd; an empty optional has to end the
      // test before that.
      ASSERT_TRUE(v.accountEnd) << c.text;
      EXPECT_EQ(v.accountEnd->message, c.message) << c.text;
    }
  }
}

// A server whose name no longer resolves is retried as the account's move, for either kind of account.
TEST(RunnerEngineErrors, AServerNameThatNoLongerResolvesIsRetriedAsAMovedAccount) {
  const struct {
    const char* text;
    bool qarn;
  } cases[] = {{"nbqarn: getaddrinfo: s1: nodename nor servname provided, or not known", true},
               {"rsync: getaddrinfo: s1 873: nodename nor servname provided, or not known\nrsync error: error in socket IO "
                "(code 10)",
                false}};
  for (const auto& c : cases) {
    legacy::ErrorContext context;
    context.qarn = c.qarn;
    context.terminationStatus = 10;
    const legacy::ErrorVerdict v = legacy::classifyEngineError(c.text, context);
    EXPECT_EQ(v.reaction, ErrorReaction::Retry) << c.text;
    // Retry alone does not tell this case from a plain timeout, which is also retried but leaves
    // this flag down. Both checks together pin the moved account.
    EXPECT_TRUE(v.specialErrorOnAccountMove) << c.text;
  }
}

TEST(RunnerEngineErrors, FailedNamesComeFromTheEnginesOwnTextAndTheirOwnBrackets) {
  EXPECT_EQ(legacy::pathInBack("[a] and later [b]"), "a");
  // Neither the first nor the last closing bracket can be the rule by itself. The first would cut
  // this name to "/x/my", and the last would turn the text above into "a] and later [b".
  EXPECT_EQ(legacy::pathInBack("IOERROR [/x/my]file].txt] , : Input/output error"), "/x/my]file].txt");
  // No opening bracket gives no value, while an empty pair, as in the next check, gives an empty
  // name. Callers can tell the two apart.
  EXPECT_EQ(legacy::pathInBack("no bracket]"), std::nullopt);
  EXPECT_EQ(legacy::pathInBack("[]"), "");
  // The second argument replaces the brackets with another delimiter, here the quotes rsync puts
  // around names. The space inside the name stays.
  EXPECT_EQ(legacy::pathInBack("link_stat \"/a/b c\" failed", '"'), "/a/b c");

  legacy::ErrorContext context;
  context.qarn = true;
  context.terminationStatus = 23;
  // The engine's name inside a path stays as it is: nothing was replaced before the cut.
  const legacy::ErrorVerdict v = legacy::classifyEngineError(
      "IOERROR [/Users/a/nbqarn and rsync notes.txt] , : Input/output error\n"
      "IOERROR [/Users/a/second] , : Input/output error\nIOERROR [/Users/a/second] , : again",
      context);
  // Names keep the order of the text, and a name reported twice is listed once: three lines give
  // two files.
  EXPECT_EQ(v.failedFiles, (std::vector<std::string>{"/Users/a/nbqarn and rsync notes.txt", "/Users/a/second"}));
  // A deduplicating run names the file with its seek id and checksum: the file is the path alone.
  EXPECT_EQ(legacy::classifyEngineError("IOERROR [/Users/a/x.txt$$$S1$$$C1], : No such file or directory", context).failedFiles,
            std::vector<std::string>{"/Users/a/x.txt"});

  context.restore = true;
  const legacy::ErrorVerdict r = legacy::classifyEngineError(
      "mkdir \"/restore/here\" failed: No such file or directory (2)", legacy::ErrorContext{.qarn = false,
                                                                                          .restore = true,
                                                                                          .cdp = false,
                                                                                          .quotaExceeded = false,
                                                                                          .underMaintenance = false,
                                                                                          .terminationStatus = 23,
                                                                                          .account = "acct"});
  // A mkdir that fails on a restore is about the destination itself, so the flag goes up and the
  // entry, with the path cut from the quotes, gives the restore location's reason instead of a
  // missing file's.
  EXPECT_TRUE(r.destinationNotFound);
  EXPECT_EQ(r.restoreEntries, std::vector<std::string>{"Error: /restore/here Reason: Restore location does not exist"});
}

TEST(RunnerEngineErrors, ReasonTextsFollowTheirPhrasesInOrderWithoutCase) {
  // The first two rows share "No such file or directory", so the mkdir phrase has to be tried
  // before the general one, or a lost restore location would read as a missing file. Known reasons
  // start with a space, ready to follow a path; an unknown line comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"mkdir x failed: No such file or directory", " Reason: Restore location does not exist"},
      {"open failed: No such file or directory", " Reason: No such file or directory"},
      {"DEVICE IS NOT CONNECTED", " Reason: Device is not connected"},
      {"write failed: No space left on device", " Reason: Not enough free space on device"},
      {"[skipped-over limit]", " Reason: Quota exceeded. For further backups, upgrade your account"},
      {"something new", "something new"},
  };
  for (const auto& [line, reason] : cases) EXPECT_EQ(legacy::getErrorDescription(line), reason) << line;
}

TEST(RunnerEngineErrors, TheSummaryGivesOneEntryPerErrorLineAndTheRealLimitOfAWriteError) {
  const std::string text =
      "IOERROR [/Users/a/one] , : Input/output error\n"
      "IOERROR [/Users/a/two] , : Permission denied\n"
      "rsync: link_stat \"/gone\" failed: No such file or directory (2)\n"
      "IOERROR [/Users/a/missing1] , : No such file or directory\n"
      "IOERROR [/Users/a/missing2] , : No such file or directory\n"
      "IOERROR [/Users/a/missing3] , : No such file or directory\n"
      "error in file write for [/src/big.iso]\n"
      "WARNING: /Users/a/v.txt failed verification -- update retained (will try again).";
  // Both passes use the same text and sizes; just the kind of destination differs, so any
  // difference in the write error's entry comes from that flag.
  for (bool fat : {true, false}) {
    legacy::SummaryContext c;
    c.qarn = true;
    c.online = false;
    c.shouldDecreaseCount = true;
    c.destinationIsFat = fat;
    c.destinationFree = 1000;
    // Every file is said to be 5,000,000,000 bytes, above the 4,294,967,295 that FAT32 allows in
    // one file, so the FAT pass has a real limit to report.
    c.sizeOf = [](const std::string&) { return std::optional<std::uint64_t>(5000000000ULL); };
    const legacy::ErrorSummary s = legacy::summarizeErrors(text, c);
    // Eight lines give four entries: the two IOERROR lines with other reasons, the write error and
    // the failed verification. The missing files and the link_stat line add none. It is an ASSERT
    // because the checks below index up to entry 3.
    ASSERT_EQ(s.sessionEntries.size(), 4u) << fat;
    EXPECT_NE(s.sessionEntries[0].find("] /Users/a/one  Input/output error"), std::string::npos)
        << s.sessionEntries[0];
    EXPECT_TRUE(s.sessionEntries[0].rfind("Error Info: [", 0) == 0);
    EXPECT_NE(s.sessionEntries[1].find("/Users/a/two  Reason: permission denied"), std::string::npos);
    EXPECT_EQ(s.errorLogEntries.size(), 3u);
    // The entries of files that did not go missing are lines of the online operation log; every
    // file of an entry is a failed file.
    ASSERT_EQ(s.onlineLogEntries.size(), 2u);
    EXPECT_EQ(s.onlineLogEntries[0], s.sessionEntries[0]);
    EXPECT_EQ(s.onlineLogEntries[1], s.sessionEntries[1]);
    EXPECT_EQ(s.failedFiles, (std::vector<std::string>{"/Users/a/one", "/Users/a/two", "/Users/a/missing1", "/Users/a/missing2",
                                                       "/Users/a/missing3"}));
    // Matches the three IOERROR lines that end in "No such file or directory". The link_stat line
    // carries the same words and does not raise the count.
    EXPECT_EQ(s.skippedCount, 3);
    EXPECT_EQ(s.failures, 6) << "the link_stat line counts nothing";
    EXPECT_EQ(s.verificationFailed, 1);
    // The engine's "WARNING: " and its "(will try again)" tail are gone from the entry; the path
    // and the reason between them remain.
    EXPECT_EQ(s.sessionEntries[3], "Error:/Users/a/v.txt Reason: failed verification -- update retained");
    const std::string& write = s.sessionEntries[2];
    EXPECT_TRUE(write.rfind("[Error] File: /src/big.iso, ", 0) == 0) << write;
    EXPECT_EQ(write.find("FAT32") != std::string::npos, fat) << write;
    if (!fat) {
      // The 1000 free bytes set above are shown as 1 KB, so the unit is decimal.
      EXPECT_NE(write.find("could not write the file (1 KB free on it)"), std::string::npos) << write;
    }
  }
}

}  // namespace
