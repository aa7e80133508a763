#include "engine/NuberoOperationErrorTables.h"

#include "engine/EngineRerunRules.h"

#include <gtest/gtest.h>

using T = NuberoOperationErrorTables;

TEST(ErrorTables, CriticalRowsMatchInOrderIgnoringCase) {
  struct Case {
    std::string text;
    bool thin;
    std::int64_t code;
    std::string description;
  };
  const std::vector<Case> cases = {
      {"@ERROR: ACCOUNT HAS BEEN BLOCKED", false, 1006, "Reason: Account has been blocked."},
      {"account has been expired; password mismatch", false, 1001, "Reason: Account has been expired."},
      {"Invalid device id", true, 1007, "Reason: Failed to get the device information. Please re-login."},
      {"Invalid device id", false, 1007, "Reason: Failed to get the device information."},
      {"unauthorized user", false, 1011, "Reason: Unexpected error."},
      {"Unable to perform the restore operation.\nReason: Device is deleted/removed.", false, 1014,
       "Reason: Device deleted from account."},
      {"skipped-over limit", false, 1009, "Reason: Quota exceeded. For further backups, upgrade your account."},
      {"", false, 0, ""},
      {"IOERROR [/Users/a/account has been blocked], : Permission denied", false, 0, ""},
  };
  for (const Case& c : cases) {
    NuberoOperationErrorDataModel r;
    T::erroCodeAndDescriptionForCriticalError(r, EngineMessageText(c.text), c.thin);
    EXPECT_EQ(r.errorCode, c.code) << c.text;
    EXPECT_EQ(r.errorDescription, c.description) << c.text;
    EXPECT_EQ(r.FailureType, 0) << c.text;
  }
}

TEST(ErrorTables, NamesQuotedInRecordsAndMessagesMatchNoPhrase) {
  struct Case {
    std::string text;
    bool critical, network, nameLookup;
  };
  const std::vector<Case> cases = {
      // Record lines in attribute form: every quoted value is a name or a field, even one with brackets.
      {"<file fname=\"/Docs/Invalid device id\" size=\"3\" restype=\"F\" />", false, false, false},
      {"<file fname=\"/Docs/[a] account has been blocked\" size=\"3\" />", false, false, false},
      {"  <file fname=\"/Docs/x] Network is down [y\" size=\"3\" />", false, false, false},
      // Messages quote the name in brackets.
      {"IOERROR [/Docs/Network is unreachable], : No such file or directory", false, false, false},
      {"IOERROR [/Docs/nbqarn: getaddrinfo], : Permission denied", false, false, false},
      // The engine's own words still count.
      {"Invalid device id", true, false, false},
      {"rsync: Network is unreachable (101)", false, true, false},
      {"nbqarn: getaddrinfo 127.0.0.1 failed", false, false, true},
  };
  for (const Case& c : cases) {
    NuberoOperationErrorDataModel r;
    T::erroCodeAndDescriptionForCriticalError(r, EngineMessageText(c.text), false);
    EXPECT_EQ(r.errorCode != 0, c.critical) << c.text;
    EXPECT_EQ(enginererun::handleNetworkErrors(c.text), c.network) << c.text;
    EXPECT_EQ(enginererun::isNameResolutionError(c.text), c.nameLookup) << c.text;
  }
}

TEST(ErrorTables, EveryLineEndedByLineFeedOrCarriageReturnMasksItsOwnName) {
  const std::string m(1, '\x01');
  const std::string manyLines(200000, '\n');
  struct Case {
    std::string text, masked;
  };
  const std::vector<Case> cases = {
      {"a [xy]\rb [z]\nc \"q\"", "a [" + m + m + "]\rb [" + m + "]\nc \"" + m + "\""},
      {"[a\r]b] [c]", "[a\r]b] [" + m + "]"},
      {"\r\r[ab]\r\n[c]", "\r\r[" + m + m + "]\r\n[" + m + "]"},
      // Many short lines before a carriage return each still end where they did.
      {manyLines + "[ab]\r[c]", manyLines + "[" + m + m + "]\r[" + m + "]"},
      {"[a]" + manyLines + "\r[bc]", "[" + m + "]" + manyLines + "\r[" + m + m + "]"},
  };
  for (const Case& c : cases) EXPECT_EQ(EngineMessageText(c.text).masked(), c.masked) << c.text.substr(0, 40);
}

TEST(ErrorTables, KnownNetworkAndLoginRows) {
  struct Case {
    std::string text;
    std::int64_t code;
    int type;
    std::string description;
  };
  for (const Case& c : std::vector<Case>{
           {"failed verification -- update", 0, 0, "Reason: update retained"},
           {"WARNING: x failed verification -- update retained (will try again)", 1012, 4, "Reason: update retained"},
           {"FAILED VERIFICATION -- UPDATE RETAINED (WILL TRY AGAIN)", 0, 0, "Reason: update retained"},
           {"rsync: Path not Found", 3002, 0, "Reason: Path not Found"},
           {"open: No such file or directory", 3001, 0, "Reason : File / Folder does not exist"},
           {"read: Permission denied", 0, 0, "Reason: permission denied"},
       }) {
    NuberoOperationErrorDataModel r;
    T::errorDescriptionForKnownErrors(r, EngineMessageText(c.text));
    EXPECT_EQ(r.errorCode, c.code) << c.text;
    EXPECT_EQ(r.FailureType, c.type) << c.text;
    EXPECT_EQ(r.errorDescription, c.description) << c.text;
  }
  NuberoOperationErrorDataModel n;
  T::errorDescriptionForNetworkErros(n, EngineMessageText("nbqarn: getaddrinfo failed"));
  EXPECT_EQ(n.errorDescription, "Reason: nodename nor servname provided, or not known");
  NuberoOperationErrorDataModel l;
  T::errorDescriptionAndCodeForLoginErrors(l, EngineMessageText("Invalid Username"));
  EXPECT_EQ(l.errorCode, 2004);
}

TEST(ErrorTables, SyncCheckAndSearchFailureClassification) {
  NuberoOperationErrorDataModel sync;
  T::errorDescriptionForSyncCheckErrors(sync, "No space left on device");
  EXPECT_EQ(sync.FailureType, 0);
  EXPECT_EQ(sync.errorCode, 0);
  T::errorDescriptionForSyncCheckErrors(sync, "nbqarn: getaddrinfo: nodename");
  EXPECT_EQ(sync.FailureType, 2);
  NuberoOperationErrorDataModel blocked;
  T::errorDescriptionForSyncCheckErrors(blocked, "account has been blocked");
  EXPECT_EQ(blocked.FailureType, 1);
  EXPECT_EQ(blocked.errorCode, 1006);

  for (const char* t : {"Operation timed out", "operation timed out"}) {
    NuberoOperationErrorDataModel s;
    T::errorDescriptionForSearchFailureErrors(s, t);
    EXPECT_EQ(s.errorDescription, "Reason: Operation timed out");
  }
  NuberoOperationErrorDataModel c;
  T::errorDescriptionForSearchFailureErrors(c, "Connection timed out");
  EXPECT_EQ(c.errorDescription, "Reason: Network is unreachable");
  EXPECT_EQ(c.FailureType, 0);
}
