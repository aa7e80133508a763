#include "engine/NuberoCoreOperationErrorParserController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/NuberoOperationErrorTables.h"

namespace {

struct FakeOwner : NuberoCoreOperationErrorParserDelegate {
  int type = 0;
  int detailed = 0;
  long kind = 0;
  bool notify = true;
  std::string root;
  long permission = 0;
  std::vector<std::string> backupSet;
  std::vector<NuberoOperationErrorDataModel> records;
  std::vector<std::vector<platform::Value>> batches;
  mutable std::vector<std::string> traces;

  int engineOperationType() const override { return type; }
  int engineOperationDetailedType() const override { return detailed; }
  std::string userName() const override { return "u"; }
  long accountKind() const override { return kind; }
  std::string serverRoot() const override { return root; }
  long filePermissionError() const override { return permission; }
  void setFilePermissionError(long n) override { permission = n; }
  bool notifySpecialFailureState() const override { return notify; }
  void errorParserDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& r) override { records.push_back(r); }
  void willSendToCollectLinkFailedDetails(const std::vector<platform::Value>& b) override { batches.push_back(b); }
  std::vector<std::string> backupSetEntriesForDedupCheck() const override { return backupSet; }
  void interactiveTrace(const std::string& line) const override { traces.push_back(line); }
};

std::string linkLine(int i, const std::string& status) {
  return "<l fname=\"/Users/a/f" + std::to_string(i) + ".txt:ck" + std::to_string(i) +
         "$1600000000$00000000000000001234$11$22$33\" status=\"" + status + "\" />";
}

}  // namespace

TEST(CoreErrorParser, PiecesAreClassifiedInTheFixedOrder) {
  struct Case {
    const char* what;
    std::string text;
    int status;
    int type;          // of the one whole-piece report; -1 for none
    std::int64_t code;
    std::string description;
    std::string trace;
  };
  const std::vector<Case> cases = {
      {"critical wins over network", "account has been blocked\nNetwork is down", 0, 1, 1006,
       "Reason: Account has been blocked.", "[OnlineBackup] Found critical error , exit"},
      {"network", "io timeout after 900 seconds", 0, 2, 0, "", "[OnlineBackup] Found network error , retry"},
      {"a retry phrase while running", "connection refused", 0, 2, 0, "",
       "[OnlineBackup] Found  error: connection refused , retry"},
      {"unknown text while running", "something odd", 0, 4, 0, "something odd",
       "[OnlineBackup] Failure Case error: something odd "},
      {"unknown text after a failed exit", "something odd", 23, 2, 0, "",
       "[OnlineBackup] Found  error: something odd , retry"},
      {"line feeds only", "\n\r\n", 0, -1, 0, "", ""},
  };
  for (const Case& c : cases) {
    FakeOwner owner;
    NuberoCoreOperationErrorParserController parser(&owner);
    parser.parseErrorString(c.text, c.status);
    if (c.type < 0) {
      EXPECT_TRUE(owner.records.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(owner.records.size(), 1u) << c.what;
    EXPECT_EQ(owner.records[0].FailureType, c.type) << c.what;
    EXPECT_EQ(owner.records[0].errorCode, c.code) << c.what;
    EXPECT_EQ(owner.records[0].errorDescription, c.description) << c.what;
    ASSERT_FALSE(owner.traces.empty()) << c.what;
    EXPECT_EQ(owner.traces.back(), c.trace) << c.what;
    EXPECT_EQ(owner.permission, 0) << c.what;
  }
}

TEST(CoreErrorParser, AFileNameIsNeverAVerdict) {
  // Files in the backup set whose names are engine phrases fail alone, as the files they are.
  for (const std::string name : {"account has been blocked", "Invalid device id", "Network is down",
                                 "Unable to proceed as device is deleted", "operation not permitted"}) {
    FakeOwner owner;
    NuberoCoreOperationErrorParserController parser(&owner);
    parser.parseErrorString("IOERROR [/Users/a/" + name + "], : Read error", 0);
    ASSERT_EQ(owner.records.size(), 1u) << name;
    EXPECT_EQ(owner.records[0].FailureType, 4) << name;
    EXPECT_EQ(owner.records[0].errorCode, 0) << name;
    EXPECT_EQ(owner.records[0].errorFileName, "/Users/a/" + name) << name;
    EXPECT_EQ(owner.permission, 0) << name;
  }
  FakeOwner owner;
  NuberoCoreOperationErrorParserController parser(&owner);
  parser.parseErrorString("skipping non-regular file \"account has been blocked\"", 0);
  ASSERT_EQ(owner.records.size(), 1u);
  EXPECT_EQ(owner.records[0].FailureType, 4);
}

TEST(CoreErrorParser, KnownLinesGiveOneRecordEachWithNothingCarriedOver) {
  FakeOwner owner;
  NuberoCoreOperationErrorParserController parser(&owner);
  parser.parseErrorString("account has been cancelled", 0);
  parser.parseErrorString(
      "IOERROR [/Users/a/x.txt], : Input/output error\n"
      "SFERROR [/Users/a/gone.txt] No such file or directory\n"
      "something unrecognised\n"
      "nbqarn error: some files could not be transferred (code 23)",
      0);
  ASSERT_EQ(owner.records.size(), 3u);  // no whole-text failure for the unrecognised line
  const auto& io = owner.records[1];
  EXPECT_EQ(io.FailureType, 4);
  EXPECT_EQ(io.errorFileName, "/Users/a/x.txt");
  EXPECT_NE(io.errorDescription.find("/Users/a/x.txt Reason: Input/output error"), std::string::npos);
  EXPECT_EQ(io.errorCode, 0);  // nothing left from the critical record before
  const auto& gone = owner.records[2];
  EXPECT_EQ(gone.errorCode, 3001);
  EXPECT_EQ(gone.FailureType, 3);
  EXPECT_EQ(gone.errorFileName, "/Users/a/gone.txt");
}

TEST(CoreErrorParser, PerLineNamesAndReasons) {
  struct Case {
    const char* what;
    std::string line;
    std::string name;
    int type;
    std::int64_t code;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"reason after , :", "IOERROR [/Users/a/x.txt], : Read error", "/Users/a/x.txt", 4, 0, true},
      {"a name holding , : and for", "error in file write for [/Users/a/in, :formation for you.txt]",
       "/Users/a/in, :formation for you.txt", 4, 0, true},
      {"only Permission denied", "open [/Users/a/p.txt]: Permission denied", "", 0, 0, false},
      {"too long without a name", "file name too long", "", 4, 0, true},
      {"update retained, kind 0", "WARNING: /srv/Users/a/u.txt failed verification -- update retained (will try again)",
       "/Users/a/u.txt", 4, 1012, true},
      {"update retained, the root twice and formed again", "WARNING: /srv/srv/Users/a/u/s/srvrv.txt failed verification -- update retained.",
       "/Users/a/u/srv.txt", 4, 1012, true},
      {"update retained, a 2 MB line of roots",
       "WARNING: " + [] { std::string r; for (int i = 0; i < 500000; ++i) r += "/srv"; return r; }() +
           "/Users/a/u.txt failed verification -- update retained.",
       "/Users/a/u.txt", 4, 1012, true},
  };
  for (const Case& c : cases) {
    FakeOwner owner;
    owner.root = "srv";
    NuberoCoreOperationErrorParserController parser(&owner);
    EXPECT_EQ(parser.parseFailureSkipErrorsAndUpdateErrorLogs(EngineMessageText(c.line)), c.answer) << c.what;
    ASSERT_EQ(owner.records.size(), 1u) << c.what;
    EXPECT_EQ(owner.records[0].errorFileName, c.name) << c.what;
    EXPECT_EQ(owner.records[0].FailureType, c.type) << c.what;
    EXPECT_EQ(owner.records[0].errorCode, c.code) << c.what;
  }
  FakeOwner owner;
  NuberoCoreOperationErrorParserController parser(&owner);
  parser.parseFailureSkipErrorsAndUpdateErrorLogs(EngineMessageText("file name too long"));
  EXPECT_EQ(owner.traces, std::vector<std::string>{"File parsing failure for: file name too long  so trying special parsing"});
  const EngineErrorGroups six = parser.errorDictionary(
      EngineMessageText("[/a] file name too long, Directory not empty, No such file or directory"));
  EXPECT_EQ(six.size(), 3u);
  EXPECT_FALSE(NuberoCoreOperationErrorParserController::updateErrorFileData(six));
}

TEST(CoreErrorParser, DedupLinesCarrySeekIdAndChecksumAndMissingItemsBelowTheSetAreSkips) {
  struct Case {
    std::vector<std::string> set;
    bool notify;
    int type;
  };
  for (const Case& c : std::vector<Case>{{{"/Users/a"}, true, 3},
                                        {{"/Users/a/x.txt"}, true, 4},
                                        {{"/Users/a/x.txt"}, false, 3},
                                        {{"/Users/ab"}, true, 4}}) {
    FakeOwner owner;
    owner.kind = 1;
    owner.backupSet = c.set;
    owner.notify = c.notify;
    NuberoCoreOperationErrorParserController parser(&owner);
    parser.parseErrorString("IOERROR [/Users/a/x.txt$$$S1$$$C1] No such file or directory", 0);
    ASSERT_EQ(owner.records.size(), 1u);
    const auto& r = owner.records[0];
    EXPECT_EQ(r.errorFileName, "/Users/a/x.txt");
    EXPECT_EQ(r.errorCompleteSeekID, "S1");
    EXPECT_EQ(r.errorChecksum, "C1");
    EXPECT_EQ(r.errorCode, 3001);
    EXPECT_EQ(r.FailureType, c.type) << c.set[0] << " " << c.notify;
  }
}

TEST(CoreErrorParser, LinkFailuresAreHandedOverInBatchesOf4000) {
  FakeOwner owner;
  NuberoCoreOperationErrorParserController parser(&owner);
  std::string text;
  for (int i = 0; i < 4001; ++i) text += linkLine(i, "FAILURE") + "\n";
  text += linkLine(5000, "FILE IN SYNC") + "\n" + linkLine(5001, "SUCCESS") + "\n";
  text += "<l fname=\"/Users/a/odd:name.txt:ck$1$notanumber$1$2$3\" status=\"FAILURE\" />\n";
  text += "invalid entry found in --files-from file [/Users/a/bad:ck$1$2$3$4$5]\n";
  parser.parseLinkErrorString(text, 0);
  ASSERT_EQ(owner.batches.size(), 2u);
  EXPECT_EQ(owner.batches[0].size(), 4000u);
  EXPECT_EQ(owner.batches[1].size(), 1u);
  const platform::Value& d = owner.batches[0][7];
  EXPECT_EQ(d["FILE_PATH"].asString(), "/Users/a/f7.txt");
  EXPECT_EQ(d["CHECKSUM_VALUE"].asString(), "ck7");
  EXPECT_EQ(d["FILE_SIZE"].asInt(), 1234);
  EXPECT_EQ(d["CHECKSUM_FULLPATHSEEKID"].asString(), "33");
  EXPECT_EQ(d["BACKUP_STATUS"].asString(), "1");
  ASSERT_EQ(owner.records.size(), 1u);  // the invalid entry
  EXPECT_EQ(owner.records[0].errorFileName, "/Users/a/bad");
  EXPECT_EQ(owner.records[0].FailureType, 4);
}

TEST(CoreErrorParser, AfterAStopNothingMoreIsReported) {
  FakeOwner owner;
  NuberoCoreOperationErrorParserController parser(&owner);
  parser.setShouldStopParsing(true);
  parser.parseErrorString("account has been blocked", 0);
  parser.parseLinkErrorString(linkLine(1, "FAILURE"), 0);
  EXPECT_TRUE(owner.records.empty());
  EXPECT_TRUE(owner.batches.empty());
  EXPECT_TRUE(owner.traces.empty());
}

TEST(CoreErrorParser, PermissionPiecesAreCounted) {
  FakeOwner owner;
  NuberoCoreOperationErrorParserController parser(&owner);
  parser.parseErrorString("open: operation not permitted", 0);
  parser.parseErrorString("open: Operation Not Permitted", 0);
  EXPECT_EQ(owner.permission, 2);
}

TEST(CoreErrorParser, WriteFailuresOnFat32AndUpdateRetainedLinesOfDedupAccounts) {
  const std::string dir = ::testing::TempDir() + "/fat32-case";
  std::filesystem::create_directories(dir);
  const std::string big = dir + "/big.iso";
  std::ofstream(big) << std::string(2500, 'x');
  FakeOwner owner;
  NuberoCoreOperationErrorParserController parser(&owner);
  parser.parseFailureSkipErrorsAndUpdateErrorLogs(EngineMessageText("error in file write for [" + big + "]"));
  ASSERT_EQ(owner.records.size(), 1u);
  const std::string& d = owner.records[0].errorDescription;
  EXPECT_EQ(d.rfind("[Error] [", 0), 0u);
  EXPECT_NE(d.find("] File: " + big + ", Reason:error in file write   File size: 2.5 KB Description: The destination "
                   "drive format is of FAT32, so it can backup files only up to 4 GB in size."),
            std::string::npos)
      << d;
  EXPECT_EQ(owner.records[0].errorFileName, big);

  FakeOwner dedup;
  dedup.kind = 2;
  dedup.root = "srv";
  NuberoCoreOperationErrorParserController p2(&dedup);
  EXPECT_TRUE(p2.parseFailureSkipErrorsAndUpdateErrorLogs(
      EngineMessageText("WARNING: x ERROR: /srv/Users/a/v.txt failed verification -- update retained.")));
  ASSERT_EQ(dedup.records.size(), 1u);
  EXPECT_EQ(dedup.records[0].errorFileName, "/Users/a/v.txt");
  EXPECT_EQ(dedup.records[0].errorCode, 1012);
  std::filesystem::remove_all(dir);
}
