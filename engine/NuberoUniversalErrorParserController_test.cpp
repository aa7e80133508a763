#include "engine/NuberoUniversalErrorParserController.h"

#include <gtest/gtest.h>

namespace {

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
    NuberoUniversalErrorParserController parser;
    const NuberoOperationErrorDataModel r = parser.parseErrorWithOutput(c.text);
    EXPECT_EQ(r.FailureType, c.type) << c.text;
    EXPECT_EQ(r.errorCode, c.code) << c.text;
    EXPECT_EQ(r.errorDescription, c.description) << c.text;
  }
}

TEST(AuxiliaryErrorParser, MissingFilesFollowTheDelegatesSpecialFailureState) {
  for (const std::optional<bool> notify : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    Delegate d;
    d.notify = notify;
    NuberoUniversalErrorParserController parser(&d);
    const NuberoOperationErrorDataModel r =
        parser.parseErrorWithOutput("ioerror [/users/a/x.txt], : no such file or directory");
    ASSERT_EQ(d.got.size(), 1u);
    EXPECT_EQ(d.got[0].errorCode, 3001);
    EXPECT_EQ(d.got[0].errorFileName, "[/users/a/x.txt]");
    EXPECT_EQ(d.got[0].FailureType, notify == false ? 3 : 4);
    EXPECT_EQ(r.FailureType, 0);  // the per-line record went to the delegate
  }
  EXPECT_EQ(NuberoUniversalErrorParserController::getFileNameFromSkippingError("skipping non-regular file \"a b\""), "a b");
  EXPECT_FALSE(NuberoUniversalErrorParserController::getFileNameFromSkippingError("skipping non-regular file x"));
}

TEST(UniversalErrorParser, ASkippedFilesNameIsItsOwnWithoutTheLinesPadding) {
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
