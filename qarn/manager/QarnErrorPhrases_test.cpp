#include "qarn/manager/QarnErrorPhrases.h"

#include <gtest/gtest.h>

using namespace qarnerrors;

TEST(QarnErrorPhrases, DescriptionsMatchInAnyCaseAndNeverInAFileName) {
  struct Case {
    const char* text;
    const char* description;
    bool network;
  } cases[] = {
      {"rsync: NETWORK IS UNREACHABLE (101)", "Error: Network is unreachable", true},
      {"@ERROR: password mismatch", "Error: Password Mismatch", false},
      {"account has been expired", "Error: Account has been expired", false},
      {"IOERROR [/a/b.txt], : No such file or directory", "Reason : No such file or directory", false},
      {"IOERROR [/x/permission denied], : No space left on device", "Reason: Not enough free space on device", false},
      {"nbqarn error: some files could not be transferred", "Error: some files could not be transferred", false},
      {"Unable to perform the restore operation.\nReason: Device is deleted/removed.",
       "\nUnable to perform restore operation.\nReason: Device is deleted/removed", false},
      {"WARNING: a failed verification -- update retained (will try again).", "Reason: update retained", false},
      // A name is no phrase: the text is shown as it is.
      {"IOERROR [/Users/a/account has been blocked.txt], : weird", "IOERROR [/Users/a/account has been blocked.txt], : weird",
       false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    bool network = !c.network;
    EXPECT_EQ(errorDescription(c.text, &network), c.description) << c.text;
    EXPECT_EQ(network, c.network) << c.text;
  }
}

TEST(QarnErrorPhrases, CriticalTextsAreExactLettersAndGiveTheirCodes) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> code;
  } cases[] = {
      {"@ERROR: account has been cancelled", 1001},
      {"@ERROR: account has been expired", 1001},
      {"account has been expired", std::nullopt},  // without "@ERROR: " only described
      {"@ERROR: password mismatch", 1005},
      {"@ERROR: PASSWORD MISMATCH", std::nullopt},
      {"Invalid device id", 1007},
      {"@ERROR: failed to get the device information", 1007},
      {"@ERROR: device is deleted/removed.", 1009},
      {"@ERROR: encryption verification failed", 1008},
      {"IOERROR [/home/u/password mismatch], : Permission denied", std::nullopt},
      {"@ERROR: account has been blocked", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(criticalErrorCode(c.text), c.code) << c.text;
}

TEST(QarnErrorPhrases, RecogniserCountsPerFileLinesAndStopsAtAccountPhrases) {
  struct Case {
    const char* text;
    std::int32_t current;
    bool countsMissing;
    bool recognised;
    std::int32_t failures;
    std::int32_t code;
  } cases[] = {
      {"IOERROR [/a], : Input/output error", 0, false, true, 1, 0},
      // Missing and over-long paths of an online backup are counted by the count correction.
      {"IOERROR [/a], : Path not Found failed: No such file or directory", 0, false, true, 0, 0},
      {"IOERROR [/a], : Path not Found failed: No such file or directory", 0, true, true, 1, 0},
      {"SFERROR [/a], : File name too long", 0, false, true, 0, 0},
      {"IOERROR [/a], : x\nIOERROR [/b], : y\nSFERROR [/c], : z", 0, false, true, 3, 0},
      {"@ERROR: account is under maintenance", 0, false, true, 0, 1004},
      {"@ERROR: protocol version mismatch", 0, false, true, 0, 1003},
      // The first account line ends the call; later lines are not read.
      {"@ERROR: account has been blocked\nIOERROR [/a], : x", 0, false, true, 0, 1006},
      {"IOERROR [/a], : x\n@ERROR: account has been blocked\nIOERROR [/b], : x", 0, false, true, 1, 1006},
      {"rsync: Permission denied", 0, false, true, 0, 0},
      {"ERROR: out of memory", 0, false, true, 0, 0},
      {"something unknown", 0, false, false, 0, 0},
      {"", 0, false, false, 0, 0},
      {"anything at all", 1004, false, true, 0, 0},
      {"anything at all", 1007, false, false, 0, 0},
      // A file named like an account phrase is a file that failed, not a blocked account.
      {"IOERROR [/u/@ERROR: account has been blocked], : Input/output error", 0, false, true, 1, 0},
  };
  for (const Case& c : cases) {
    const Recognition r = recogniseErrors(c.text, c.current, c.countsMissing);
    EXPECT_EQ(r.recognised, c.recognised) << c.text;
    EXPECT_EQ(r.failures, c.failures) << c.text;
    EXPECT_EQ(r.code, c.code) << c.text;
    EXPECT_EQ(r.maintenance, c.code == 1004) << c.text;
  }
  EXPECT_TRUE(recogniseErrors("ERROR: out of memory", 0, false).outOfMemory);
}

TEST(QarnErrorPhrases, AnAccountCodeIsNeverHiddenByALaterOne) {
  struct Case {
    std::int32_t current, next, kept;
  } cases[] = {
      {0, 1003, 1003}, {1001, 1003, 1001}, {1006, 1003, 1006}, {1003, 1001, 1003},
      {1002, 1001, 1001}, {1001, 1002, 1001}, {1007, 0, 1007}, {0, 1002, 1002},
  };
  for (const Case& c : cases) EXPECT_EQ(mergedErrorCode(c.current, c.next), c.kept) << c.current << " " << c.next;
}

TEST(QarnErrorPhrases, JudgedTextIsWhatPrecedesTheSomeFilesMarker) {
  EXPECT_EQ(judgedText("IOERROR [/a], : x\nnbqarn error: some files could not be transferred (code 23)"),
            "IOERROR [/a], : x\n");
  EXPECT_EQ(judgedText("nbqarn error: some files could not be transferred"), "");
  EXPECT_EQ(judgedText("rsync: some files could not be transferred"), "rsync: some files could not be transferred");
  // A file named like the marker does not cut the text.
  EXPECT_EQ(judgedText("IOERROR [/nbqarn error: some files could not be transferred], : x"),
            "IOERROR [/nbqarn error: some files could not be transferred], : x");
}

TEST(QarnErrorPhrases, LiveFileErrorsNameEachFileOnceWithItsReason) {
  const std::string text =
      "IOERROR [/Users/a/it's \"q\".txt], : Reason: Permission denied\n"
      "SFERROR [/Users/a/b]]], : Input/output error\n"
      "IOERROR [/Users/a/c, : d$:x], : No such file or directory\n"
      "IOERROR [/Users/a/e] (in halvern), Reason: Path not Found\n"
      "rsync: [/Users/a/f.txt] failed: File name too long (36)\n"
      "delete_file: rmdir [/Users/a/g] failed: Directory not empty\n"
      "error in file write [/Volumes/Drive/big.iso], : File too large\n"
      "IOERROR [], : empty name\n"
      "IOERROR [/Users/a/b]]], : Reason: later reason\n"
      "an engine line naming nothing\n"
      "IOERROR [/Users/a/\xff\xfe bytes], : Input/output error\n";
  const std::vector<FileError> got = liveFileErrors(text);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/Users/a/it's \"q\".txt", "Reason: Permission denied"},
      {"/Users/a/b]]", "Reason: later reason"},
      {"/Users/a/c, : d$:x", "Reason: No such file or directory"},
      {"/Users/a/e", "Reason: Path not Found"},
      {"/Users/a/f.txt", "Reason: file name too long"},
      {"/Users/a/g", "Reason: Directory not empty"},
      {"/Volumes/Drive/big.iso", "Reason: File too large"},
      {"/Users/a/\xff\xfe bytes", "Reason: Input/output error"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].first) << i;
    EXPECT_EQ(got[i].reason, want[i].second) << i;
  }
}

TEST(QarnErrorPhrases, FinalLinesAreClassifiedInTableOrder) {
  struct Case {
    const char* line;
    FinalLine kind;
    std::int32_t code;
    bool retained;
  } cases[] = {
      {"@ERROR: unauthorized user", FinalLine::Unauthorized, 0, false},
      {"@ERROR: account is under maintenance", FinalLine::AccountCode, 1004, false},
      {"@ERROR: account has been cancelled", FinalLine::AccountCode, 1001, false},
      {"@ERROR: failed to get the device information", FinalLine::AccountCode, 1007, false},
      {"device is deleted/removed.", FinalLine::AccountCode, 1009, false},
      {"encryption verification failed", FinalLine::AccountCode, 1008, false},
      {"@ERROR: account has been blocked", FinalLine::AccountCode, 1006, false},
      {"@ERROR: protocol version mismatch", FinalLine::AccountCode, 1003, false},
      {"WARNING: a.txt failed verification -- update retained (will try again).", FinalLine::VerificationFailed,
       1002, true},
      {"WARNING: a.txt failed verification -- update discarded.", FinalLine::VerificationFailed, 1002, false},
      {"IOERROR [/a], : x", FinalLine::PerFile, 0, false},
      {"rsync error: something", FinalLine::PerFile, 0, false},
      {"FILE NAME TOO LONG", FinalLine::PerFile, 0, false},
      {"all fine", FinalLine::None, 0, false},
      {"IOERROR [/u/@ERROR: account has been cancelled], : x", FinalLine::PerFile, 0, false},
  };
  for (const Case& c : cases) {
    const FinalLineKind k = finalLineKind(c.line);
    EXPECT_EQ(k.kind, c.kind) << c.line;
    EXPECT_EQ(k.code, c.code) << c.line;
    EXPECT_EQ(k.retained, c.retained) << c.line;
  }
}

TEST(QarnErrorPhrases, FinalFileErrorsSwapNameAndReasonAfterAWriteError) {
  struct Case {
    const char* line;
    bool mark;
    std::optional<std::pair<std::string, std::string>> entry;
  } cases[] = {
      {"IOERROR [/a/b c], : Input/output error", false, std::pair<std::string, std::string>{"/a/b c", "Reason: Input/output error"}},
      {"SFERROR [/a/x] (in halvern), Reason: Path not Found", false,
       std::pair<std::string, std::string>{"/a/x", "Reason: Path not Found"}},
      {"rsync error: [/a/b] something", false, std::nullopt},
      {"IOERROR no name here, : x", false, std::nullopt},
      {"error in file write: File too large for [/Volumes/D/for sale.iso]", true,
       std::pair<std::string, std::string>{"/Volumes/D/for sale.iso", "Reason: error in file write: File too large"}},
      // With the mark the parts swap, so a name must stand in the second part.
      {"IOERROR [/a], : Reason: already", true, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<FileError> e = finalFileError(c.line, c.mark);
    ASSERT_EQ(e.has_value(), c.entry.has_value()) << c.line;
    if (!e) continue;
    EXPECT_EQ(e->name, c.entry->first) << c.line;
    EXPECT_EQ(e->reason, c.entry->second) << c.line;
  }
}

TEST(QarnErrorPhrases, VerificationFailureKeepsTheWholeFileName) {
  struct Case {
    const char* line;
    std::optional<std::string> name;
  } cases[] = {
      {"WARNING: file.txt failed verification -- update retained (will try again).", "file.txt"},
      {"WARNING: Documents/WARNING: notes.txt failed verification -- update retained (will try again).\n",
       "Documents/WARNING: notes.txt"},
      {"failed verification -- update retained (will try again).", ""},
      {"WARNING: retained.d failed verification -- update retained (will try again).", "retained.d"},
      {"WARNING: file.txt failed verification -- update discarded.", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(updateVerificationFailed(c.line), c.name) << c.line;
}

TEST(QarnErrorPhrases, PathInBackAndMissingReasons) {
  EXPECT_EQ(pathInBack("IOERROR [/a/[b]] c], : x"), "/a/[b]] c");
  EXPECT_EQ(pathInBack("no brackets"), std::nullopt);
  EXPECT_EQ(pathInBack("] before ["), std::nullopt);
  EXPECT_EQ(pathInBack("[]"), "");
  EXPECT_TRUE(isMissingFileReason("Reason: No such file or directory", false));
  EXPECT_TRUE(isMissingFileReason("Reason: Path not Found", false));
  EXPECT_FALSE(isMissingFileReason("Reason: File Name Too Long", false));
  EXPECT_TRUE(isMissingFileReason("Reason: File Name Too Long", true));
  EXPECT_FALSE(isMissingFileReason("Reason: Permission denied", true));
  EXPECT_EQ(trimLineEnds("\r\n\nabc\r\n"), "abc");
  EXPECT_EQ(trimLineEnds("\r\n"), "");
}
