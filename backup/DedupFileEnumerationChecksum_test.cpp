#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/text/NSStringHalvernExtension.h"

#include "testing/backup/EnumerationTestSupport.h"

namespace enumtest {
namespace {

TEST(ChecksumOutputLine, FieldsArePlacedAndOtherFormsSkipped) {
  auto r = DedupFileEnumeration::parseChecksumOutputLine(
      "/a/b:c/d.txt:NA$00000000001600000000$00000000000000000042$1$2$3");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[ChecksumFileRecord::kFileName].asString(), "/a/b:c/d.txt");
  EXPECT_EQ((*r)[ChecksumFileRecord::kValue].asString(), "NA");
  EXPECT_EQ((*r)[ChecksumFileRecord::kWriteFileSize].asString(), "42");
  EXPECT_EQ((*r)[ChecksumFileRecord::kFileLMD].asString(), DedupFileEnumeration::convertDateFormatToGMT(1600000000));
  EXPECT_EQ((*r)[ChecksumFileRecord::kFullPathSeekId].asString(), "3");
  auto zero = DedupFileEnumeration::parseChecksumOutputLine("/z:x$1$0000$1$2$3");
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)[ChecksumFileRecord::kWriteFileSize].asString(), "0");
  EXPECT_FALSE(DedupFileEnumeration::parseChecksumOutputLine("/z:x$1$2$3$4"));
  EXPECT_FALSE(DedupFileEnumeration::parseChecksumOutputLine("no colon here"));
  EXPECT_EQ(DedupFileEnumeration::convertDateFormatToUnix(DedupFileEnumeration::convertDateFormatToGMT(1600000000)),
            "1600000000");
}

class ChecksumRunTest : public EnumerationTest {
 public:
  std::vector<std::string> makeRows(int n) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
      paths.push_back(home_ + "/C/d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".txt");
      touch(paths.back(), 3);
    }
    addFiles(paths, 3);
    return paths;
  }
  long long emptyChecksums() {
    return std::stoll(scalar(db_->dbPath(), "SELECT COUNT(*) FROM hvfile WHERE HASH_VALUE IS NULL OR HASH_VALUE = ''"));
  }
  std::vector<std::string> argsLog() {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  void SetUp() override {
    EnumerationTest::SetUp();
    log_ = keys_->path("engine-args.log");
    ::setenv("ENGINE_SIM_ARGS_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ENGINE_SIM_ARGS_LOG");
    EnumerationTest::TearDown();
  }
  std::string log_;
};

TEST_F(ChecksumRunTest, FortyFiveHundredPathsTakeRunsOf3999And501AndFillEveryRow) {
  open(0);
  std::vector<std::string> paths = makeRows(4500);
  ASSERT_EQ(emptyChecksums(), 4500);
  DedupFileEnumeration& e = enumeration(0);
  e.invokeCheckSumCalculationCommand(paths);
  EXPECT_EQ(emptyChecksums(), 0);
  EXPECT_EQ(argsLog().size(), 2u);
  // The listing run over the same rows pages them by 4,000.
  ASSERT_TRUE(exec(db_->dbPath(), "UPDATE hvfile SET HASH_VALUE = ''"));
  e.startCheckSumCalculation();
  EXPECT_EQ(emptyChecksums(), 0);
  EXPECT_EQ(e.checksumCreationStatus(), 2);
  EXPECT_TRUE(traced("Processign 4k records for checksum"));
  EXPECT_TRUE(traced("Create checksum for pending files 501"));
  EXPECT_TRUE(traced("CHECKSUM UPDATED in hvfile for user: svcuser profile : alice count : 4500"));
  EXPECT_EQ(argsLog().size(), 4u);
  // Each run's folder is gone afterwards; the work folder is root-only.
  struct stat st{};
  ASSERT_EQ(::stat(e.checksumWorkFolder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(e.checksumWorkFolder()));
}

TEST_F(ChecksumRunTest, ANothingToDoRunEndsAtOnceWithoutAnEngine) {
  open(0);
  DedupFileEnumeration& e = enumeration(0);
  e.startCheckSumCalculation();
  EXPECT_EQ(e.checksumCreationStatus(), 2);
  EXPECT_TRUE(argsLog().empty());
  EXPECT_FALSE(traced("CHECKSUM UPDATED"));
}

TEST_F(ChecksumRunTest, EngineErrorTextKeepsWhatTheEngineWroteAndTheRestOfTheList) {
  open(0);
  makeRows(10);
  ::setenv("ENGINE_SIM_ERROR_TEXT", "something odd", 1);
  ::setenv("ENGINE_SIM_FAULT_STREAM", "stderr", 1);
  DedupFileEnumeration& e = enumeration(0);
  e.startCheckSumCalculation();
  ::unsetenv("ENGINE_SIM_ERROR_TEXT");
  ::unsetenv("ENGINE_SIM_FAULT_STREAM");
  EXPECT_TRUE(traced("CheckSum Calculation Error From NBCommandExecutor = something odd"));
  EXPECT_EQ(emptyChecksums(), 0);
}

TEST_F(ChecksumRunTest, AListingRunThatCannotListItsRowsEndsFailedWithTheReason) {
  struct Case {
    const char* name;
    bool blockWorkFolder;
    bool unstartableEngine;
    const char* why;
  } cases[] = {
      {"no work folder", true, false, "work folder could not be made"},
      {"an engine that does not start", false, true, "engine could not be started"},
  };
  for (const Case& c : cases) {
    open(2);
    makeRows(3);
    runnerMaker_ = nullptr;
    if (c.unstartableEngine) runnerMaker_ = [] { return std::make_unique<UnstartableRunner>(); };
    DedupFileEnumeration& e = enumeration(2);
    const std::string folder = e.checksumWorkFolder();
    std::filesystem::remove_all(folder);
    if (c.blockWorkFolder) {
      platform::fileio::createDirectories(text::deletingLastPathComponent(folder), 0755);
      std::ofstream(folder) << "not a folder";
    }
    e.startCheckSumCalculation();
    EXPECT_EQ(e.checksumCreationStatus(), ChecksumCreationStatus::kFailed) << c.name;
    EXPECT_NE(e.checksumFailure().find(c.why), std::string::npos) << c.name << ": " << e.checksumFailure();
    EXPECT_EQ(emptyChecksums(), 3) << c.name;
    std::filesystem::remove_all(folder);
  }
}

TEST_F(ChecksumRunTest, TheProxyPasswordNeverStandsOnTheEngineCommandLine) {
  open(0);
  makeRows(3);
  platform::plist::writeFile(keys_->value("ProxySetting"),
                             Value::dictionary({{"ProxyEnable", 1},
                                                {"ProxyAddress", "127.0.0.1"},
                                                {"ProxyPort", "3128"},
                                                {"ProxyAuthEnable", 1},
                                                {"ProxyUserName", "pu"},
                                                {"ProxyPassword", NSStringHalvernExtension::encryptedString("s3cret").value_or("")}}));
  DedupFileEnumeration& e = enumeration(0);
  e.startCheckSumCalculation();
  EXPECT_EQ(emptyChecksums(), 0);
  std::vector<std::string> log = argsLog();
  ASSERT_EQ(log.size(), 1u);
  auto entry = nlohmann::json::parse(log[0]);
  ASSERT_EQ(entry["argv"].size(), 1u);
  EXPECT_EQ(entry["argv"][0].get<std::string>().rfind("--utf8-cmd=", 0), 0u);
  EXPECT_EQ(log[0].find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace enumtest
