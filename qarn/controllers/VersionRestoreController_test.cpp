// The pure pieces of the version restore: the source path, the engine arguments of each form and
// the progress records.

#include <gtest/gtest.h>

#include <algorithm>

#include "qarn/controllers/VersionRestoreController.h"

namespace {

using qarn::VersionRestoreController;
using Form = VersionRestoreController::Form;

TEST(VersionRestoreSourcePath, TheVersionNumberAlwaysShowsAtLeastThreeDigits) {
  const struct {
    std::int64_t version;
    const char* path;
  } cases[] = {{3, "/Users/a/f.txt_HVVER003"}, {12, "/Users/a/f.txt_HVVER012"}, {123, "/Users/a/f.txt_HVVER123"},
               {1000, "/Users/a/f.txt_HVVER1000"}};
  for (const auto& c : cases) EXPECT_EQ(VersionRestoreController::versionSourcePath("/Users/a/f.txt", c.version), c.path);
}

VersionRestoreController::ArgumentInputs inputs() {
  VersionRestoreController::ArgumentInputs in;
  in.executable = "/x/engine";
  in.errorPath = "/op/ErrorA";
  in.tempFolder = "/op";
  in.port = "--port=443";
  in.proxy = "--proxy=";
  in.passwordOption = "--password-file=/s/1";
  in.keyOption = "--pvt-key=/s/2";
  in.outFile = "/op/OutData.txt";
  in.errorFile = "/op/ErrorData.txt";
  in.cancelFile = "/op/C";
  in.list = "/op/SourceA";
  in.user = "SvC";
  in.server = "srv";
  in.restoreLocation = "/home/a/R";
  in.destinationFolder = "/media/D/PlomarLocal/svc/Mac";
  in.deviceId = "dev7";
  in.nickName = "Nick";
  return in;
}

TEST(VersionRestoreArguments, EachFormHasItsOwnOptionsInOrderAndNoSecret) {
  using V = std::vector<std::string>;
  const V common = {"--errlog-from=/op/ErrorA", "--temp=/op", "--port=443", "--timeout=900", "--password-file=/s/1",
                    "--pvt-key=/s/2", "--o=/op/OutData.txt", "--e=/op/ErrorData.txt"};
  auto with = [&](V head, V tail) {
    head.insert(head.end(), common.begin(), common.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string dest = "/media/D/PlomarLocal/svc/Mac";
  const struct {
    Form form;
    V args;
  } cases[] = {
      {Form::Online,
       with({"/x/engine", "--no-relative", "--add-progress", "--xml-output", "--encode"},
            {"--chk-cancel=/op/C", "--files-from=/op/SourceA", "svc@srv::home/", "/home/a/R"})},
      {Form::OnlineDedup,
       with({"/x/engine", "--no-relative", "--add-progress", "--xml-output", "--encode"},
            {"--device-id=dev7", "--chk-cancel=/op/C", "--files-from=/op/SourceA", "svc@srv::home/", "/home/a/R/Nick/"})},
      {Form::OnlineDedupTrash,
       with({"/x/engine", "--no-relative", "--trash", "--add-progress", "--xml-output", "--encode"},
            {"--device-id=dev7", "--chk-cancel=/op/C", "--files-from=/op/SourceA", "svc@srv::home/", "/home/a/R/Nick/"})},
      {Form::LocalDisk,
       with({"/x/engine", "--no-relative", "--add-progress", "--xml-output", "--encode", "--enc-opt", "--mask-name"},
            {"--portable", "--portable-dest=" + dest, "--chk-cancel=/op/C", "--files-from=/op/SourceA",
             "svc@srv::home/" + dest + "/", "/home/a/R"})},
      {Form::LocalDiskDedup,
       with({"/x/engine", "--no-relative", "--add-progress", "--xml-output", "--encode", "--enc-opt", "--mask-name"},
            {"--portable", "--device-id=dev7", "--portable-dest=" + dest, "--chk-cancel=/op/C",
             "--files-from=/op/SourceA", "svc@srv::home/" + dest + "/", "/home/a/R/Nick/"})},
  };
  VersionRestoreController::ArgumentInputs in = inputs();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.form));
    EXPECT_EQ(VersionRestoreController::argumentsFor(c.form, in), c.args);
  }
  // A proxy option stands after the time-out; the secrets are only ever file options.
  in.proxy = "--proxy=proxy.test:8080";
  const std::vector<std::string> v = VersionRestoreController::argumentsFor(Form::Online, in);
  auto at = std::find(v.begin(), v.end(), "--timeout=900");
  ASSERT_NE(at, v.end());
  EXPECT_EQ(*(at + 1), "--proxy=proxy.test:8080");
}

TEST(VersionRestoreArguments, TheFormFollowsLocalDiskThenDedupThenTrash) {
  EXPECT_EQ(VersionRestoreController::formFor(true, true, true), Form::LocalDiskDedup);
  EXPECT_EQ(VersionRestoreController::formFor(true, false, true), Form::LocalDisk);
  EXPECT_EQ(VersionRestoreController::formFor(false, true, true), Form::OnlineDedupTrash);
  EXPECT_EQ(VersionRestoreController::formFor(false, true, false), Form::OnlineDedup);
  EXPECT_EQ(VersionRestoreController::formFor(false, false, true), Form::Online);
}

TEST(VersionRestoreProgress, PercentSizesSpeedAndEstimateFollowTheEngineLine) {
  VersionRestoreController::ProgressInputs base;
  base.fname = "/m/7/abc";
  base.versionFilepath = "/Mac/a.txt";
  base.sizeText = "2 KB";
  base.versionSize = 2000;
  base.secondsRunning = 10;
  base.elapsed = "00:00:10";
  struct Case {
    const char* what;
    std::string trf, per, rate, total;
    std::uint64_t size;
    bool local;
    const char *status, *mode, *percent, *cumulative, *speed, *estimate, *filename;
  } cases[] = {
      {"half way", "FULL", "50", "1.00kB/s", "1000", 2000, false, "Inprogress", "[Full Restore]", "50", "1 KB",
       "1.00kB/s", "00:00:10", "/Mac/a.txt"},
      {"done, more than the size", "INCREMENTAL", "100", "2.00kB/s", "2500", 2000, true, "Done",
       "[Incremental Restore]", "100", "2 KB", "2.00kB/s", "00:00:05", "/m/7/abc"},
      {"zero rate is measured here", "Full Restore", "10", "0.00kB/s", "200", 2000, false, "Inprogress",
       "[Full Restore]", "10", "200 bytes", "0.02kB/s", "00:01:30", "/Mac/a.txt"},
      {"size zero", "FILE IN SYNC", "0", "1.00kB/s", "0", 0, false, "Inprogress", "[Sync File]", "0", "", nullptr,
       "00:00:05", "/Mac/a.txt"},
      {"long estimates are capped", "FULL", "0", "1.00kB/s", "1", 2000000, false, "Inprogress", "[Full Restore]", "0",
       "1 bytes", "1.00kB/s", "12:00:00", "/Mac/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VersionRestoreController::ProgressInputs in = base;
    in.trfType = c.trf;
    in.per = c.per;
    in.rate = c.rate;
    in.totalTransferred = c.total;
    in.versionSize = c.size;
    in.localDisk = c.local;
    platform::Value d = VersionRestoreController::progressFor(in);
    EXPECT_EQ(d["fileTransferedStatus"].asString(), c.status);
    EXPECT_EQ(d["tansferMode"].asString(), c.mode);
    EXPECT_EQ(d["percentage"].asString(), c.percent);
    if (*c.cumulative) {
      EXPECT_EQ(d["cumulativetransfersize"].asString(), c.cumulative);
    }
    if (c.speed) {
      EXPECT_EQ(d["speed"].asString(), c.speed);
    } else {
      EXPECT_FALSE(d.contains("speed") || d.contains("transferSpeed"));
    }
    EXPECT_EQ(d["estimatedTime"].asString(), c.estimate);
    EXPECT_EQ(d["filename"].asString(), c.filename);
    EXPECT_TRUE(d["FileVersionRestore"].asBool());
  }
}

}  // namespace
