// The stand-in transfer engine's output read by the core output parser: both line forms, with
// names that test the grammar, give one finished report per file, named as the engine was given it.
#include <gtest/gtest.h>

#include <set>

#include "engine/NuberoCoreOperationOutputParserController.h"
#include "platform/Process.h"
#include "testing/TestSupport.h"

namespace {

struct BackupRun : NuberoCoreOperationOutputParserDelegate {
  std::vector<std::string> skipped;
  std::set<std::string> finished;
  int engineOperationType() const override { return 0; }
  std::string userName() const override { return "alice"; }
  long accountKind() const override { return 0; }
  std::vector<std::string>& skippingNonRegularFileList() override { return skipped; }
  bool containsFileInBackupList(const std::string&) const override { return false; }
  void parserDidReceiveProgressForFileData(const NuberoCoreOperationProgressReport& r) override {
    if (r.syncFile == false) finished.insert(r.progressData->filename().value_or(""));
  }
  void interactiveTrace(const std::string&) const override {}
};

}  // namespace

TEST(EngineSimOutput, EveryBackedUpFileIsReportedOnceUnderItsOwnName) {
  plomartest::TempDir dir("engine-sim-output");
  const std::vector<std::string> names = {"docs/plain.txt", "docs/a b & <c> \"q\".txt", "docs/tail]]x].txt",
                                          "docs/ends in bracket]", "docs/r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80.txt"};
  std::string list;
  std::set<std::string> expected;
  for (const std::string& n : names) {
    const std::string path = dir / ("src/" + n);
    ASSERT_TRUE(plomartest::writeWholeFile(path, "content of " + n));
    list += (list.empty() ? "" : "\n") + path;
    expected.insert(path);
  }
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "File_0", list));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "pw", "secret\n"));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "key", "key\n"));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "HVThrottle", "100"));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "intCancel", "1"));
  for (const bool xml : {true, false}) {
    const std::string out = dir / (xml ? "xml.out" : "columns.out");
    platform::ProcessOptions o;
    o.executable = ENGINE_SIM_PATH;
    o.arguments = {"--files-from=" + dir / "File_0", "--o=" + out, "--e=" + dir / "err", "--relative", "--add-progress",
                   "--encode", "--timeout=900", "--bw-file=" + dir / "HVThrottle", "--pvt-key=" + dir / "key",
                   "--password-file=" + dir / "pw", "--temp=" + dir.path(), "/", "--chk-cancel=" + dir / "intCancel",
                   "--port=443", std::string("Alice@storage.test::home/") + (xml ? "MacA" : "MacB")};
    if (xml) o.arguments.insert(o.arguments.begin() + 5, "--xml-output");
    o.extraEnvironment["ENGINE_SIM_STORE"] = dir / "store";
    const platform::RunResult r = platform::runProcess(o, std::chrono::seconds(60));
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.exitCode, 0) << plomartest::readWholeFile(dir / "err");
    BackupRun run;
    NuberoCoreOperationOutputParserController parser(&run);
    parser.parseOutputForEngine(plomartest::readWholeFile(out));
    EXPECT_EQ(run.finished, expected) << (xml ? "attribute lines" : "column lines");
  }
}
