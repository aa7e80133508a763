/*
 * Pins down how the auxiliary parser classifies whole texts, what it hands its delegate for single
 * lines, and where its phrase rules agree with the core parser's. The expected types are 0 for
 * nothing to classify, 1 for the critical cases, 2 for a retry, 3 for a skipped file and 4 for a
 * per-file failure. Most checks are tables of input and expected result, with the input printed
 * when one fails.
 */
#include "engine/NuberoUniversalErrorParserController.h"

#include <gtest/gtest.h>

namespace {

// Keeps the reported records in order and answers the special-state question with whatever the
// test put into notify; left unset, it acts like a delegate that does not answer.
struct Delegate : NuberoUniversalErrorParserProtocol {
  std::optional<bool> notify;
  std::vector<NuberoOperationErrorDataModel> got;
  void errorReceivedWithErrorData(const NuberoOperationErrorDataModel& r) override { got.push_back(r); }
  std::optional<bool> notifySpecialFailureState() const override { return notify; }
};

}  // namespace

TEST(AuxiliaryErrorParser, LowerCasedTextIsClassifiedAsTheEngineMeantIt) {
  struct Case {
    std::string text;
    int type;
    std::int64_t code;
    std::string description;
  };
  // A type 2 with a description was found in an error table, whereas one without came from the
  // retry phrases at the end, which set the type alone. "strange text" matches nothing, so it
  // becomes its own description under type 4.
  const std::vector<Case> cases = {
      {"nbqarn error: timeout in data send/receive", 2, 0, ""},
      {"nbqarn error: network is down", 2, 0, "Reason: Network is down"},
      {"@error: account has been blocked", 1, 1006, "Reason: Account has been blocked."},
      {"nbqarn error: operation timed out", 2, 0, "Reason: Operation timed out"},
      {"nbqarn error: connection refused", 2, 0, ""},
      {"invalid device id", 1, 1007, "Reason: Failed to get the device information."},
      {"nbqarn error: something else", 2, 0, ""},
      {"strange text", 4, 0, "strange text"},
      {"\n\n", 0, 0, ""},
  };
  for (const Case& c : cases) {
    // Runs without a delegate, so these expectations rest on the returned record alone.
    NuberoUniversalErrorParserController parser;
    const NuberoOperationErrorDataModel r = parser.parseErrorWithOutput(c.text);
    EXPECT_EQ(r.FailureType, c.type) << c.text;
    EXPECT_EQ(r.errorCode, c.code) << c.text;
    EXPECT_EQ(r.errorDescription, c.description) << c.text;
  }
}

TEST(AuxiliaryErrorParser, MissingFilesFollowTheDelegatesSpecialFailureState) {
  // The three states are no answer, true and false; only the last may change the outcome.
  for (const std::optional<bool> notify : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    Delegate d;
    d.notify = notify;
    NuberoUniversalErrorParserController parser(&d);
    const NuberoOperationErrorDataModel r =
        parser.parseErrorWithOutput("ioerror [/users/a/x.txt], : no such file or directory");
    // Has to be an ASSERT: the lines below read got[0], which does not exist if nothing was
    // reported.
    ASSERT_EQ(d.got.size(), 1u);
    EXPECT_EQ(d.got[0].errorCode, 3001);
    // The brackets around the path stay in this name, unlike those removed by
    // getFileNameFromSkippingError.
    EXPECT_EQ(d.got[0].errorFileName, "[/users/a/x.txt]");
    // An empty optional does not equal false, so the unanswered case expects 4 just as true does.
    EXPECT_EQ(d.got[0].FailureType, notify == false ? 3 : 4);
    EXPECT_EQ(r.FailureType, 0);  // the per-line record went to the delegate
  }
  EXPECT_EQ(NuberoUniversalErrorParserController::getFileNameFromSkippingError("skipping non-regular file \"a b\""), "a b");
  // After the prefix only x is left, too short to hold an opening and a closing mark, so there is
  // no name.
  EXPECT_FALSE(NuberoUniversalErrorParserController::getFileNameFromSkippingError("skipping non-regular file x"));
}

TEST(UniversalErrorParser, ASkippedFilesNameIsItsOwnWithoutTheLinesPadding) {
  // The rows put this padding after the closing mark. In the second one the name itself ends in a
  // blank that must survive, and in the third it ends in a quote: trimming stops at the last quote
  // and only that one is removed.
  const std::string pad(50, ' ');
  const struct {
    std::string line;
    std::string name;
  } cases[] = {
      {"skipping non-regular file \"/d/pipe\"" + pad, "/d/pipe"},
      {"skipping non-regular file \"/d/ends in blank \"" + pad + "\r\n", "/d/ends in blank "},
      {"skipping non-regular file \"/d/quote\"\"" + pad, "/d/quote\""},
      {"skipping non-regular file [/d/sock]" + pad, "/d/sock"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NuberoUniversalErrorParserController::getFileNameFromSkippingError(c.line).value_or("<none>"), c.name)
        << c.line;
}

// Both parsers of engine output read the skip and retry phrases alike: with the engine's own
// letters, but "file name too long" in any case; the auxiliary parser retries on one more phrase.
TEST(UniversalErrorParser, SkipAndRetryPhrasesFollowOneRuleInBothParsers) {
  using Core = NuberoCoreOperationErrorParserController;
  using Aux = NuberoUniversalErrorParserController;
  // Rows that differ only in letter case show which phrases are matched exactly: "SFERROR" skips,
  // "sferror" does not. The last row holds a skip and a retry phrase at once, and both checks
  // report it independently.
  const struct {
    const char* text;
    bool skip;
    bool coreRetry;
    bool auxRetry;
  } cases[] = {
      {"rsync: open \"/a\": No such file or directory (2)", true, false, false},
      {"rsync: open \"/a\": no such file or directory (2)", false, false, false},
      {"rsync: open \"/a\": File Name Too Long (36)", true, false, false},
      {"rsync: open \"/a\": file name too long (36)", true, false, false},
      {"SFERROR on /a", true, false, false},
      {"sferror on /a", false, false, false},
      {"IOERROR: io error", true, false, false},
      {"mkstemp \"/a\" failed", true, false, false},
      {"MKSTEMP \"/a\" failed", false, false, false},
      {"rmdir /a: Directory not empty", true, false, false},
      {"rmdir /a: directory not empty", false, false, false},
      {"A file name with the same directory name already exists", true, false, false},
      {"nbqarn error: failed to connect", false, true, true},
      {"Nbqarn Error: Failed To Connect", false, false, false},
      {"read: Operation timed out", false, true, true},
      {"read: operation timed out", false, false, false},
      {"timeout in data send/receive", false, false, true},
      {"Timeout in data send/receive", false, false, false},
      {"nbqarn error: No such file or directory", true, true, true},
  };
  for (const auto& c : cases) {
    const EngineMessageText t(c.text);
    // Both parsers are held to the same skip column, while retry has a column for each, because
    // "timeout in data send/receive" is a retry for the auxiliary parser alone.
    EXPECT_EQ(Core::containFailureSkipErrors(t), c.skip) << c.text;
    EXPECT_EQ(Aux::containFailureSkipErrors(t), c.skip) << c.text;
    EXPECT_EQ(Core::containRetryErrors(t), c.coreRetry) << c.text;
    EXPECT_EQ(Aux::containRetryErrors(t), c.auxRetry) << c.text;
  }
  // Text the auxiliary parser does not retry on fails as a whole.
  for (const auto& [text, type] : {std::pair<const char*, int>{"nbqarn error: failed to connect", 2},
                                   {"Nbqarn Error: Failed To Connect", 4},
                                   {"timeout in data send/receive", 2},
                                   {"Timeout in data send/receive", 4}}) {
    // The capitalised variants match no retry phrase, so they end as type 4 where the engine's own
    // spelling gives 2.
    NuberoUniversalErrorParserController parser;
    EXPECT_EQ(parser.parseErrorWithOutput(text).FailureType, type) << text;
  }
}
