/*
 * Feeds literal engine output lines to the parser through a fake engine run and checks what each
 * one leaves in the progress model. The model and its text field are also exercised on their own.
 * A parser test sets the operation type and account kind on a FakeRun, hands its address to a
 * parser, parses whole lines and then reads back what the callbacks recorded. The parser rewrites
 * one shared model line after line, so field values are checked on the copies taken inside the
 * callback, while the pointer in a report is good only for identity. The parser keeps state
 * between lines and calls, so tests of that reuse one parser where others build a fresh one for
 * each case.
 */
#include "engine/NuberoCoreOperationOutputParserController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <thread>

#include "foundation/utility/HVUtility.h"

namespace {

// Records whatever the parser tells its owner. The parser holds only a raw pointer to it, so it is
// declared before the parser and outlives it. containsFileInSyncList keeps its base answer of
// false, so a path counts as already reported only through backupList.
struct FakeRun : NuberoCoreOperationOutputParserDelegate {
  int type = 0;
  long kind = 0;
  std::vector<std::string> skipped;
  std::set<std::string> backupList;
  std::vector<NuberoCoreOperationProgressReport> reports;
  std::vector<NuberoCoreOperationProgressModel::Fields> seen;  // the model as each report left it
  std::vector<NuberoOperationErrorDataModel> errors;
  // Mutable because interactiveTrace is const in the delegate interface, yet has to record here.
  mutable std::vector<std::string> traces;

  int engineOperationType() const override { return type; }
  std::string userName() const override { return "u"; }
  long accountKind() const override { return kind; }
  std::vector<std::string>& skippingNonRegularFileList() override { return skipped; }
  bool containsFileInBackupList(const std::string& p) const override { return backupList.count(p) > 0; }
  // The copy has to be taken here, during the call: the reports of a run share one model, and the
  // next line overwrites it. Both vectors grow together, so reports[i] and seen[i] describe the
  // same reported line. Lines that give no report leave no gap, so i is not a line number of the
  // input.
  void parserDidReceiveProgressForFileData(const NuberoCoreOperationProgressReport& r) override {
    reports.push_back(r);
    seen.push_back(r.progressData->snapshot());
  }
  void errorParserDidReceiveErrorForFileData(const NuberoOperationErrorDataModel& e) override { errors.push_back(e); }
  void interactiveTrace(const std::string& line) const override { traces.push_back(line); }
};

// Builds the ten-column form. The first column feeds the quota, the second the file size, and the
// fixed 8192 comes out as the bytes transferred. The percentage stands sixth, and the name comes
// last, which lets it hold brackets of its own.
std::string transferLine(const std::string& per, const std::string& type, const std::string& name,
                         const std::string& offset = "2048", const std::string& size = "4096") {
  return "[" + offset + "][" + size + "][8192][65536][0][" + per + "][1.20kB/s][00:00:03][" + type + "][" + name + "]";
}

}  // namespace

// Each row changes the operation type, percentage, transfer type or offset and pins what follows
// from it. The same finished FULL line gives a quota of 2048 in an online backup (type 0) but 0 in
// a restore (type 2), and only the online backup puts "/" before the name.
TEST(CoreOutputParser, TransferModesSyncFlagAndQuotaFollowTheLine) {
  struct Case {
    const char* what;
    int type;
    std::string line;
    std::string mode;
    std::optional<bool> sync;
    std::string status;
    double quota;
    std::string filename;
  };
  const std::string name = "Users/a/Documents/quarterly report final version.txt";
  // An empty sync flag means the line reports neither a finished nor an in-sync file, as at 40
  // percent. Being in sync outranks the percentage: that row stands at 0 percent and still expects
  // "Done" with the flag true.
  const std::vector<Case> cases = {
      {"finished full backup", 0, transferLine("100", "FULL", name), "[Full Backup]", false, "Done", 2048, "/" + name},
      {"same line in a restore", 2, transferLine("100", "FULL", name), "[Full Restore]", false, "Done", 0, name},
      {"incremental still going", 1, transferLine("40", "INCREMENTAL", name), "[Incremental Backup]", std::nullopt,
       "Inprogress", 0, name},
      {"in sync below 100", 0, transferLine("0", "FILE IN SYNC", name), "[Sync File]", true, "Done", 0, "/" + name},
      {"negative quota reads as 0", 0, transferLine("100", "Full Backup", name, "-5"), "[Full Backup]", false, "Done", 0,
       "/" + name},
  };
  for (const Case& c : cases) {
    // A new run and parser for each row, so nothing the parser remembers from the row before can
    // make this one pass.
    FakeRun run;
    run.type = c.type;
    NuberoCoreOperationOutputParserController parser(&run);
    parser.parseOutputForEngine(c.line + "\n");
    ASSERT_EQ(run.reports.size(), 1u) << c.what;
    EXPECT_EQ(run.reports[0].syncFile, c.sync) << c.what;
    // Compares pointers, not contents: the report must carry the parser's own model, so whoever
    // keeps it sees later lines too.
    EXPECT_EQ(run.reports[0].progressData, parser.progressModel()) << c.what;
    const auto& f = run.seen[0];
    EXPECT_EQ(f.tansferMode, c.mode) << c.what;
    EXPECT_EQ(f.fileTransferedStatus, c.status) << c.what;
    EXPECT_EQ(f.totalQuotaSize, c.quota) << c.what;
    EXPECT_EQ(f.filename, c.filename) << c.what;
    EXPECT_EQ(f.totalBytesTransferred, 8192) << c.what;
    // Sizes are shown in steps of 1000, not 1024: 4096 bytes are 4.096 thousand and read "4.1 KB",
    // where 1024 would give 4.0.
    EXPECT_EQ(f.fileSizeString, "4.1 KB") << c.what;
    // The line form used here has no version column, so these are the defaults: "1" for a local
    // backup, "-1" for the other types in the table.
    EXPECT_EQ(f.fileVersionNumber, c.type == 1 ? "1" : "-1") << c.what;
    EXPECT_TRUE(f.gotParseOutPut) << c.what;
  }
}

// One parser takes all the sizes in one call, because it keeps the last size and its text to spare
// work on repeats. The order of the list therefore matters: equal neighbours try the reuse,
// "01000" before "1000" is one number in two spellings, and "0" beside "-0" are equal numbers that
// differ in sign.
TEST(CoreOutputParser, EveryLineShowsTheThousandBasedTextOfItsSize) {
  // Lines of one size in a row, then sizes at every step boundary and beyond 64-bit arithmetic.
  const std::vector<std::string> sizes = {"0", "0", "1", "999", "1000", "1000", "1001", "1009", "1010", "1234",
                                          "999999", "1000000", "1000001", "1500000", "999999999", "1000000000",
                                          "1000000001", "1500000000", "1000000000000", "184467440737095516",
                                          "184467440737095517", "18446744073709551615", "1e30", "-3", "12.5kB", "",
                                          "0", "-0", "-0", "0", "01000", "1000", "1000", "9", "10", "99", "100",
                                          "9999", "10000", "99999", "100100", "999990", "12345678", "99999999999",
                                          "10050000000000", "123456789012345"};
  FakeRun run;
  NuberoCoreOperationOutputParserController parser(&run);
  std::string text;
  for (const std::string& size : sizes) text += transferLine("40", "FULL", "Users/a/f.txt", "0", size) + "\n";
  parser.parseOutputForEngine(text);
  ASSERT_EQ(run.seen.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const double bytes = engineValueAsNumber(sizes[i]);
    // Mirrors the conversion from double to a 64-bit count. 18446744073709549568 is 2^64 - 2048,
    // the largest double below 2^64; from there up the count is pinned to UINT64_MAX, because
    // casting a double of 2^64 or more is undefined. "18446744073709551615" needs this, since it
    // rounds to 2^64 as a double. Negative sizes count as 0, and 12.5 is cut to 12.
    const std::uint64_t whole = bytes >= 18446744073709549568.0 ? UINT64_MAX : bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0;
    EXPECT_EQ(run.seen[i].fileSizeString, HVUtility::formatedFileSizeAsString(whole)) << sizes[i];
    EXPECT_EQ(run.seen[i].filesize, bytes) << sizes[i];
    ASSERT_TRUE(run.seen[i].filesize.has_value());
    // The comparison above takes 0 and -0 as equal, so the sign is checked apart. It would be lost
    // if a line with "-0" simply kept the 0 of the line before.
    EXPECT_EQ(std::signbit(*run.seen[i].filesize), std::signbit(bytes)) << "line " << i << ": " << sizes[i];
  }
}

// The limit for tracing a failed line is counted in UTF-16 units, not bytes or characters. The
// pairs of rows sit on both sides of it: 37 emoji and a "z" make 37 * 2 + 1 = 75 units and stay
// silent despite their 149 bytes, while 38 emoji make 76 and are traced.
TEST(CoreOutputParser, FailedLinesAreTracedFromSeventySixUtf16Units) {
  auto times = [](const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string e = "\xC3\xA9", cjk = "\xE6\x97\xA5", emoji = "\xF0\x9F\x98\x80";  // 1, 1 and 2 units
  struct Case {
    std::string line;
    bool traced;
  };
  const std::vector<Case> cases = {
      {times("z", 75), false},
      {times("z", 76), true},
      {times(e, 75), false},  // 150 bytes
      {times(e, 76), true},
      {times(cjk, 75), false},  // 225 bytes
      {"z" + times(cjk, 75), true},
      {times(emoji, 37) + "z", false},  // 75 units in 149 bytes
      {times(emoji, 38), true},
      {times("z", 70) + times(e, 5), false},
      {times("z", 70) + times(e, 6), true},
  };
  for (const Case& c : cases) {
    FakeRun run;
    NuberoCoreOperationOutputParserController parser(&run);
    parser.parseOutputForEngine(c.line + "\n");
    EXPECT_EQ(run.traces.size(), c.traced ? 1u : 0u) << c.line;
    if (c.traced && !run.traces.empty()) {
      EXPECT_EQ(run.traces[0], "[OnlineBackup] parsing failed FOR = " + c.line);
    }
  }
  // One parser whose run changes its operation type between calls names the type of each call.
  FakeRun run;
  // The parser builds traces in one kept buffer and reuses the words before the line. The change
  // of type must replace those words, and the 80-character line after the one of 90 must leave no
  // tail of the longer one behind.
  NuberoCoreOperationOutputParserController parser(&run);
  const std::string failed = times("z", 90);
  parser.parseOutputForEngine(failed + "\n");
  run.type = 3;
  parser.parseOutputForEngine(failed + "\n" + failed.substr(0, 80) + "\n");
  EXPECT_EQ(run.traces, (std::vector<std::string>{"[OnlineBackup] parsing failed FOR = " + failed,
                                                  "[LocalRestore] parsing failed FOR = " + failed,
                                                  "[LocalRestore] parsing failed FOR = " + failed.substr(0, 80)}));
}

// Length decides only about tracing, never about whether a record counts: the 35-character record
// is reported. The carriage return after it must not disturb the name, and neither a line with too
// few columns nor one whose name is "(null)" gives a report. The skipping line is stored whole,
// brackets and quotes included.
TEST(CoreOutputParser, ShortRecordsCountAndSkipLinesAreKeptWhateverTheirName) {
  FakeRun run;
  run.type = 1;
  NuberoCoreOperationOutputParserController parser(&run);
  const std::string shortLine = "[0][1][1][1][0][100][0][0][FULL][a]";  // far below 76 characters
  ASSERT_LT(shortLine.size(), 76u);
  parser.parseOutputForEngine(shortLine + "\r\nconnection established\n" +
                              "skipping non-regular file \"odd <name> [x].lnk\"\n[1][2]\n" +
                              "[0][1][1][1][0][100][0][0][FULL][(null)]\n" + std::string(80, 'z') + "\n");
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.seen[0].filename, "a");
  EXPECT_EQ(run.skipped, std::vector<std::string>{"skipping non-regular file \"odd <name> [x].lnk\""});
  // Failed lines of 76 or more characters are traced; short ones are not.
  ASSERT_EQ(run.traces.size(), 2u);
  EXPECT_EQ(run.traces[1], "[LocalBackup] parsing failed FOR = " + std::string(80, 'z'));
}

TEST(CoreOutputParser, ARetriedRunReportsNoFileTwiceAndStopEndsTheParse) {
  FakeRun run;
  NuberoCoreOperationOutputParserController parser(&run);
  // Holding the old model keeps it alive across the reset, so the new one cannot be given the same
  // address and the comparison of pointers means something.
  const auto first = parser.progressModel();
  parser.resetParserController();
  EXPECT_NE(parser.progressModel(), first);
  parser.setShouldSkipAlreadyProcessedPath(true);
  // The list holds the path as it is reported, with the leading "/", while the engine line names
  // the file without it. The lookup thus has to use the finished path; with the raw name done.txt
  // would be reported again.
  run.backupList.insert("/Users/a/done.txt");
  parser.parseOutputForEngine(transferLine("100", "FULL", "Users/a/done.txt") + "\n" +
                              transferLine("100", "FULL", "Users/a/new.txt") + "\n");
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.seen[0].filename, "/Users/a/new.txt");
  parser.setShouldStopParsing(true);
  parser.parseOutputForEngine(transferLine("100", "FULL", "Users/a/late.txt") + "\n");
  EXPECT_EQ(run.reports.size(), 1u);
}

// Both switches are needed: type 1 makes it a local backup, which brings in the encoded name, MPC
// value, folder id and checksum, and kind 1 makes it a dedup account. An attribute the line does
// not carry, such as checksum_changed, stays absent instead of becoming an empty text, whereas
// soft_link is set to "0" without being in the line.
TEST(CoreOutputParser, DedupAndLocalDetailsFillTheModel) {
  FakeRun run;
  run.type = 1;
  run.kind = 1;
  NuberoCoreOperationOutputParserController parser(&run);
  parser.parseOutputForEngine(
      R"(<f offset="0" size="10" tottrf_sz="10" per="100" trf_type="FULL" fname="/x" enc_name="E" mpc="M" folder_id="7" chk="C" complete_seekid="S" version="3" />)"
      "\n");
  ASSERT_EQ(run.seen.size(), 1u);
  const auto& f = run.seen[0];
  EXPECT_EQ(f.encFilename, "E");
  EXPECT_EQ(f.mpcName, "M");
  EXPECT_EQ(f.folderID, "7");
  EXPECT_EQ(f.checkSum, "C");
  EXPECT_EQ(f.complete_seekid, "S");
  EXPECT_EQ(f.version, "3");
  EXPECT_EQ(f.soft_link, "0");
  EXPECT_FALSE(f.checksum_changed.has_value());
}

// Three lines give two reports and one error: a failed link goes to the error callback alone. The
// linked file is marked soft_link "1" and carries its 1500 bytes as transferred but a quota of 1,
// while the file in sync gets soft_link "0" and the sync flag.
TEST(CoreOutputParser, LinkOutputReportsLinksSyncsAndFailures) {
  FakeRun run;
  run.kind = 1;
  NuberoCoreOperationOutputParserController parser(&run);
  parser.parseLinkOutputForEngine(
      "<l fname=\"/a\" status=\"SUCCESS\" checksum=\"c\" fileSize=\"1500\" fullPathSeekID=\"9\" />\n"
      "<l fname=\"/b\" status=\"FILE IN SYNC\" fileSize=\"5\" />\n"
      "<l fname=\"/c\" status=\"FAILURE\" />\n");
  ASSERT_EQ(run.reports.size(), 2u);
  EXPECT_EQ(run.reports[0].syncFile, false);
  EXPECT_EQ(run.seen[0].tansferMode, "[Full Backup]");
  EXPECT_EQ(run.seen[0].totalQuotaSize, 1);
  EXPECT_EQ(run.seen[0].complete_seekid, "9");
  EXPECT_EQ(run.seen[0].soft_link, "1");
  EXPECT_EQ(run.seen[0].totalBytesTransferred, 1500);
  EXPECT_EQ(run.reports[1].syncFile, true);
  EXPECT_EQ(run.seen[1].tansferMode, "[Sync File]");
  EXPECT_EQ(run.seen[1].soft_link, "0");
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].FailureType, 4);
  EXPECT_EQ(run.errors[0].errorFileName, "[/c]");
  EXPECT_EQ(run.errors[0].errorDescription, "Error Info: [FAILURE] [/c]");
}

// Copying a model is deliberately not a full copy: quota and output flag start over in the copy,
// the texts come along, and the source keeps its own 1048576. Code that needs those two values
// must read them from the original or from a snapshot.
TEST(ProgressModel, ACopyDropsQuotaAndTheOutputFlag) {
  NuberoCoreOperationProgressModel m;
  m.setTotalQuotaSize(1048576);
  m.setGotParseOutPut(true);
  m.setFilename("/a");
  m.setTransferSpeed("2kB/s");
  const NuberoCoreOperationProgressModel copy(m);
  EXPECT_EQ(copy.totalQuotaSize(), 0);
  EXPECT_FALSE(copy.gotParseOutPut());
  EXPECT_EQ(copy.filename(), "/a");
  EXPECT_EQ(copy.transferSpeed(), "2kB/s");
  EXPECT_EQ(m.totalQuotaSize(), 1048576);
  const NuberoCoreOperationStatsModel fresh;
  EXPECT_EQ(fresh.fileCountSuccessForEngine + fresh.totalSyncFileSizeForEngine + fresh.permissionDeniedErrorForFiles, 0u);
  EXPECT_FALSE(fresh.didFailureCountMismatchOccur);
}

// A second thread takes snapshots while this one parses 2000 lines. Name and path are written for
// each line, so a snapshot that fell between the two writes would pair the name of one file with
// the path of another.
TEST(ProgressModel, ReadersSeeWholeValuesWhileTheParserWrites) {
  FakeRun run;
  NuberoCoreOperationOutputParserController parser(&run);
  const auto model = parser.progressModel();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      const auto f = model->snapshot();
      // Until the first line is parsed the model has no name, and the reader may well get there
      // first.
      if (f.filename) {
        // The name and the path of one line always belong together.
        ASSERT_EQ(*f.filename, *f.transferedFilePath);
      }
    }
  });
  std::string text;
  for (int i = 0; i < 2000; ++i) text += transferLine("100", "FULL", "Users/a/file" + std::to_string(i) + ".txt") + "\n";
  parser.parseOutputForEngine(text);
  // Has to come before the join: the reader leaves its loop on this flag, and joining first would
  // wait forever.
  done = true;
  reader.join();
  EXPECT_EQ(run.reports.size(), 2000u);
}

// The parser writes only the fields that differ from its last line, which is right only as long as
// nobody else wrote to the model. Each kind of foreign write is put between two lines, for all
// nine pairings of the line forms, and the second line must still leave every field right. The
// "nothing" row covers the plain reuse.
TEST(CoreOutputParser, EachLineLeavesItsWholeFileInTheModelWhateverWroteInBetween) {
  // Lines of one file repeat most of its fields; whatever another writer changed in between is
  // written again by the next line.
  struct Intervention {
    const char* what;
    std::function<void(NuberoCoreOperationProgressModel&)> write;
  };
  const std::vector<Intervention> writes = {
      {"nothing", [](NuberoCoreOperationProgressModel&) {}},
      {"a setter", [](NuberoCoreOperationProgressModel& m) { m.setFilename("/elsewhere"); }},
      {"a block",
       [](NuberoCoreOperationProgressModel& m) {
         m.update([](NuberoCoreOperationProgressModel::Fields& f) {
           f.transferedFilePath = "/elsewhere";
           f.tansferMode = "[Sync File]";
           f.fileTransferedStatus = "Done";
           f.fileSizeString = "1 bytes";
           f.fileVersionNumber = "7";
         });
       }},
      {"a copy", [](NuberoCoreOperationProgressModel& m) { m = NuberoCoreOperationProgressModel(); }},
  };
  // The same file in the usual form and in the attribute form (a name that holds "]]" and ends
  // in "]"), and one in the nine-column form (whose name cannot hold "]").
  const std::string odd = "Users/a/Music/Live ]] Sessions [2019]/take 1.flac]";
  const std::string plain = "Users/a/Music/take 2.flac";
  // The last form lacks the 0 column before the percentage, so its percentage stands fifth instead
  // of sixth. The first two forms name the same file, so pairing them also tries a repeated path
  // that arrives in another form.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {transferLine("40", "FULL", odd), odd},
      {"<file offset=\"2048\" size=\"4096\" tottrf_sz=\"8192\" per=\"40\" rate_trf=\"1.20kB/s\" trf_type=\"FULL\" "
       "fname=\"" + odd + "\" />",
       odd},
      {"[2048][4096][8192][65536][40][1.20kB/s][00:00:03][FULL][" + plain + "]", plain},
  };
  struct DelegateWrites : FakeRun {
    std::function<void(NuberoCoreOperationProgressModel&)> write;
    void parserDidReceiveProgressForFileData(const NuberoCoreOperationProgressReport& r) override {
      // The base call comes first so that the snapshot shows what the parser left. Writing before
      // it would record the foreign values and fail the first line.
      FakeRun::parserDidReceiveProgressForFileData(r);
      write(*r.progressData);  // as the progress aggregation may, before the next line
    }
  };
  for (const Intervention& w : writes) {
    for (std::size_t a = 0; a < forms.size(); ++a) {
      for (std::size_t b = 0; b < forms.size(); ++b) {
        DelegateWrites run;
        run.write = w.write;
        NuberoCoreOperationOutputParserController parser(&run);
        parser.parseOutputForEngine(forms[a].first + "\n" + forms[b].first + "\n");
        ASSERT_EQ(run.seen.size(), 2u) << w.what << " " << a << b;
        for (std::size_t k = 0; k < 2; ++k) {
          const auto& f = run.seen[k];
          const std::string path = "/" + (k == 0 ? forms[a] : forms[b]).second;
          EXPECT_EQ(f.filename, path) << w.what << " " << a << b;
          EXPECT_EQ(f.transferedFilePath, path) << w.what << " " << a << b;
          EXPECT_EQ(f.tansferMode, "[Full Backup]") << w.what << " " << a << b;
          EXPECT_EQ(f.fileTransferedStatus, "Inprogress") << w.what << " " << a << b;
          EXPECT_EQ(f.fileSizeString, "4.1 KB") << w.what << " " << a << b;
          EXPECT_EQ(f.fileVersionNumber, "-1") << w.what << " " << a << b;
          EXPECT_EQ(f.filesize, 4096) << w.what << " " << a << b;
          EXPECT_EQ(f.percentageStr, "40") << w.what << " " << a << b;
          EXPECT_EQ(f.transferSpeed, "1.20kB/s") << w.what << " " << a << b;
          EXPECT_EQ(f.totalBytesTransferred, 8192) << w.what << " " << a << b;
        }
      }
    }
  }
}

// One text object takes all the values in turn, so each assignment starts from what the last one
// left: 23 bytes fill the inline room, 24 go beyond it, and a short value follows a long one. The
// value with a zero byte inside has length 3 and would be cut to "a" by code that stops at the
// zero.
TEST(ProgressModel, ATextFieldHoldsExactlyItsLastValueThroughGrowingShrinkingCopiesAndMoves) {
  // Values across the inline room (23 bytes) in both directions, the empty text and absence.
  const std::vector<std::optional<std::string>> values = {
      "Done", "Inprogress", std::string(23, 'a'), std::string(24, 'b'), "x", std::nullopt, "", std::string(200, 'c'),
      "[Incremental Restore]", std::string("a\0b", 3), std::nullopt, std::string(1000, 'd'), "100"};
  NuberoCoreOperationProgressModel::Text t;
  EXPECT_FALSE(t.has_value());
  EXPECT_EQ(t, std::nullopt);
  for (const auto& v : values) {
    const std::string what = v ? "\"" + v->substr(0, 30) + "\" (" + std::to_string(v->size()) + ")" : "absent";
    t = v;
    EXPECT_EQ(t.has_value(), v.has_value()) << what;
    EXPECT_EQ(static_cast<std::optional<std::string>>(t), v) << what;
    EXPECT_EQ(t.value_or("none"), v.value_or("none")) << what;
    EXPECT_EQ(t.view(), v.value_or("")) << what;
    EXPECT_TRUE(t == v) << what;
    if (v) {
      EXPECT_TRUE(t == *v) << what;
      EXPECT_TRUE(t == std::string_view(*v)) << what;
      EXPECT_EQ(*t, *v) << what;
      EXPECT_FALSE(t == *v + "!") << what;
    } else {
      // view() gives an empty text for both an absent and an empty value, so only has_value and
      // the comparisons tell them apart.
      EXPECT_FALSE(t == "") << "absent is not the empty text";
    }
    NuberoCoreOperationProgressModel::Text copy(t);
    EXPECT_TRUE(copy == t) << what;
    // Starts out longer than the inline room, so even a short or absent value is assigned over a
    // long one.
    NuberoCoreOperationProgressModel::Text assigned("something else entirely, longer than the inline room");
    assigned = t;
    EXPECT_TRUE(assigned == t) << what;
    NuberoCoreOperationProgressModel::Text moved(std::move(copy));
    EXPECT_TRUE(moved == t) << what;
    // Reading a moved-from text is part of its contract here: it is absent, not merely
    // unspecified, and can be assigned again.
    EXPECT_FALSE(copy.has_value()) << what;
    copy = std::move(moved);
    EXPECT_TRUE(copy == t) << what;
    copy = "y";  // a moved-from or reused text takes a new value like any other
    EXPECT_EQ(copy, "y") << what;
    // The source is a view into the text's own bytes, so the assignment must not free or overwrite
    // them before they are read; "Done" has to become "one". Empty values are left out because
    // substr(1) throws on an empty view.
    if (v && !v->empty()) {  // set to a part of itself
      NuberoCoreOperationProgressModel::Text part(*v);
      part = part.view().substr(1);
      EXPECT_EQ(part, v->substr(1)) << what;
    }
  }
  // The prefix and name are joined and compared without the caller building the whole string. The
  // last name is empty, so the text is just "/", which must not pass for an empty prefix with an
  // empty name.
  NuberoCoreOperationProgressModel::Text joined;
  for (const std::string& name : std::vector<std::string>{"a", std::string(40, 'n'), "bb", ""}) {
    joined.assignJoined("/", name);
    EXPECT_EQ(joined, "/" + name);
    EXPECT_TRUE(joined.holdsJoined("/", name));
    EXPECT_FALSE(joined.holdsJoined("", name));
    joined.assignJoined("", name);
    EXPECT_EQ(joined, name);
  }
}

// Reuse across lines must not leave remains of a longer value: the speed goes from 5 characters to
// 40 and back, later to none, and the percentages change length too. Status has to flip both ways,
// as 100 is followed by 5 and then 100 again. Types 0 and 2 repeat this with and without the "/"
// and with the backup and restore words.
TEST(CoreOutputParser, FieldsThatGrowAndShrinkFromLineToLineShowEachLinesValues) {
  // Speeds, percentages and names longer and shorter than the last line's, past the texts' inline
  // room and back.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"1kB/s", "a"},
      {"a speed text much longer than usual kB/s", "Users/a/Documents/a name longer than the inline room.txt"},
      {"9kB/s", "b"},
      {"", "Users/a/Documents/a name longer than the inline room.txt"},
      {"12345678901234567890123kB/s", "c"},
  };
  for (int type : {0, 2}) {
    FakeRun run;
    run.type = type;
    NuberoCoreOperationOutputParserController parser(&run);
    std::string text;
    const std::vector<std::string> pers = {"7", "40", "100", "5", "100"};
    for (std::size_t i = 0; i < lines.size(); ++i)
      text += "[0][4096][8192][65536][0][" + pers[i] + "][" + lines[i].first + "][00:00:03][" +
              (i % 2 ? "INCREMENTAL" : "FULL") + "][" + lines[i].second + "]\n";
    parser.parseOutputForEngine(text);
    ASSERT_EQ(run.seen.size(), lines.size()) << type;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& f = run.seen[i];
      const std::string path = (type == 0 ? "/" : "") + lines[i].second;
      EXPECT_EQ(f.transferSpeed, lines[i].first) << type << " line " << i;
      EXPECT_EQ(f.percentageStr, pers[i]) << type << " line " << i;
      EXPECT_EQ(f.filename, path) << type << " line " << i;
      EXPECT_EQ(f.transferedFilePath, path) << type << " line " << i;
      EXPECT_EQ(f.fileTransferedStatus, pers[i] == "100" ? "Done" : "Inprogress") << type << " line " << i;
      const bool restore = type == 2;
      EXPECT_EQ(f.tansferMode, i % 2 ? (restore ? "[Incremental Restore]" : "[Incremental Backup]")
                                     : (restore ? "[Full Restore]" : "[Full Backup]"))
          << type << " line " << i;
    }
  }
}

// The comparison is exact, so the reader must round as std::stod does. That matters from 16 digits
// on, where these values pass 2^53 and not every whole number fits a double, and the 20 digits no
// longer fit 64 bits either.
TEST(CoreOutputParser, AnEngineValueIsItsLeadingDigitsWhateverItsLengthAndWhereverAStrayByteStands) {
  // Digits of every length the fast readers take and beyond, whole and with a stray byte at each
  // place: the value is that of the digits before it.
  const std::string digits = "98765432109876543210";
  for (std::size_t n = 1; n <= digits.size(); ++n) {
    const std::string whole = digits.substr(0, n);
    EXPECT_EQ(engineValueAsNumber(whole), std::stod(whole)) << whole;
    for (std::size_t at = 0; at < n; ++at) {
      // "/" and ":" are the characters right below "0" and right above "9", where a range check
      // off by one would show; the last has its high bit set and is negative where char is signed.
      // With "98a5" the value is 98.
      for (const char stray : {'a', '/', ':', '\0', '\xC3'}) {  // not a space: leading spaces are skipped
        std::string t = whole;
        t[at] = stray;
        // A stray byte in front leaves no digits and the value is 0. It is given apart because
        // std::stod throws on an empty string.
        const double expected = at == 0 ? 0 : std::stod(whole.substr(0, at));
        EXPECT_EQ(engineValueAsNumber(t), expected) << "length " << n << ", stray byte " << int(stray) << " at " << at;
      }
    }
  }
}
