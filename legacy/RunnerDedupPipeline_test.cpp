// The database-fed upload's line and error rules: which records an engine list can carry and in
// what form, which index-check errors end the job and with what text, and which files an error
// text of a content check names.

#include <gtest/gtest.h>

#include "legacy/RunnerDedupPipeline.h"

namespace {

using legacy::RunnerDedupPipeline;
using platform::Value;

Value record(const std::string& path, const std::string& checksum) {
  return Value::dictionary({{"FILE_PATH", path},
                            {"FILE_SIZE", 1048576},
                            {"CHECKSUM_VALUE", checksum},
                            {"CHECKSUM_FILELMD", "01-02-2026 03:04:05"},
                            {"CHECKSUM_FILESEEKID", "11"},
                            {"CHECKSUM_FOLDERSEEKID", "22"},
                            {"CHECKSUM_FULLPATHSEEKID", "33"}});
}

TEST(RunnerDedupPipelineLines, EveryRecordIsListedInOneUnambiguousFormOrRefused) {
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string path, checksum;
    bool dedupForm;
    bool listed;
    std::string startsWith;  // of the line
  } cases[] = {
      {"/home/a/plain.txt", md5, true, true, "/home/a/plain.txt:" + md5 + "$"},
      // A path holding ":" and "$" keeps its dedup form: the reader splits at the last ":".
      {"/home/a/odd:name$x", md5, true, true, "/home/a/odd:name$x:" + md5 + "$"},
      // The walk's placeholder is no content: the bare path goes up.
      {"/home/a/small.txt", "NA", true, true, "/home/a/small.txt"},
      {"/home/a/small.txt", "", true, true, "/home/a/small.txt"},
      // A bare path that would read as a dedup line is refused, never sent ambiguous.
      {"/home/a/odd:name$x", "NA", true, false, ""},
      {"/home/a/odd:name$x", md5, false, false, ""},
      {"/home/a/line\nbreak", md5, true, false, ""},
      {"/home/a/carriage\rreturn", "NA", true, false, ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> line = RunnerDedupPipeline::uploadLine(record(c.path, c.checksum), c.dedupForm);
    ASSERT_EQ(line.has_value(), c.listed) << c.path << " " << c.checksum;
    if (!line) continue;
    EXPECT_EQ(line->rfind(c.startsWith, 0), 0u) << *line;
    if (c.startsWith == c.path) {
      EXPECT_EQ(*line, c.path);
    }
    EXPECT_EQ(line->find('\n'), std::string::npos);
  }
  // The dedup line: zero-padded time and size, then the three seek ids.
  const std::string line = *RunnerDedupPipeline::uploadLine(record("/p", md5), true);
  EXPECT_TRUE(line.ends_with("$00000000000001048576$11$22$33")) << line;
}

TEST(RunnerDedupPipelineErrors, CriticalAccountErrorsEndTheJobWithTheirTexts) {
  struct Case {
    const char* error;
    const char* message;  // "" for an error that is not critical
  } cases[] = {
      {"@ERROR: account has been cancelled", "Unable to connect to the server.\nReason: Account 'jane' has been canceled."},
      {"@ERROR: account has been expired", "Unable to connect to the server.\nReason: Account has been expired."},
      {"@ERROR: account is under maintenance", "Unable to perform backup operation.\nReason: Account is under maintenance."},
      {"@ERROR: account has been blocked",
       "The scheduled backup has failed. Reason: Your account has been blocked. Contact your Administrator."},
      {"@ERROR: password mismatch", "Unable to login to account 'jane'.\nReason: Password mismatch."},
      {"@ERROR: protocol version mismatch", "Unable to perform backup operation.\nReason: Protocol version mismatch."},
      // The device and key texts replace the first message.
      {"password mismatch; Invalid device id",
       "Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information"},
      {"failed to get the device information",
       "Unable to perform backup operation.Please Re-Login.\nReason: Failed to get the device information"},
      {"encryption verification failed", "Unable to perform backup operation.\nReason: encryption verification failed"},
      {"device is deleted/removed.", "Unable to perform backup operation.Please Re-Login.\nReason: Device is deleted/removed"},
      {"nbqarn error: Operation timed out", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> m = RunnerDedupPipeline::criticalErrorMessage(c.error, "jane");
    if (*c.message) {
      EXPECT_EQ(m.value_or("(none)"), c.message) << c.error;
    } else {
      EXPECT_FALSE(m) << c.error;
    }
  }
}

TEST(RunnerDedupPipelineErrors, AnErrorTextNamesOnlyTheAskedFilesAtItsLineEnds) {
  const std::set<std::string> asked = {"/home/a/one.txt", "/home/a/with space.txt", "/home/a/two.txt"};
  const std::string text =
      "IOERROR [x], : failed to open /home/a/one.txt\n"
      "rsync: link_stat \"/home/a/with space.txt\"\n"
      "IOERROR: /home/a/one.txt\n"  // named twice, once in the result
      "nbqarn error: Operation timed out\n"
      "failed: /home/b/unasked.txt\n";
  EXPECT_EQ(RunnerDedupPipeline::failedPathsOfErrorText(text, asked),
            (std::set<std::string>{"/home/a/one.txt", "/home/a/with space.txt"}));
  EXPECT_TRUE(RunnerDedupPipeline::failedPathsOfErrorText("nbqarn error: Operation timed out", asked).empty());
}

}  // namespace
