// The archive road to a Wi-Fi device that is not the product's own, driven with engine lines on
// a real manager: staged files in temp folders, real archives, a temp folder as the device.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "backup/VuroZedazaUnarchiverOperation.h"
#include "foundation/zip/HVZipFile.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"
#include "testing/qarn/QarnSourceFilesTestSupport.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;
using plomartest::readWholeFile;
using plomartest::writeWholeFile;

class QarnWifiArchiveProbe : public QarnOperationManager {
 public:
  // Staging "<support>/TempVuroZedazaLocation/pc1", device folder "<device>/pc1".
  void setUp(const std::string& support, const std::string& device) {
    onQueueSync([&] {
      mIsWifiDevice = true;
      isNuberoWifiDevice = false;
      mIsLocalBackup = true;
      mBackupQarnTempPath = support + "/Operation/Backup";
      tempDestinationPath = support + "/TempVuroZedazaLocation/pc1";
      mDestinationPath = device + "/pc1";
    });
    platform::fileio::createDirectories(support + "/Operation/Backup", 0700);
    platform::fileio::createDirectories(support + "/TempVuroZedazaLocation/pc1", 0700);
    platform::fileio::createDirectories(device + "/pc1", 0755);
  }
  std::string staging() const { return tempDestinationPath; }
  void engineLine(const std::string& line) {
    onQueueSync([&] { writeFileDetailsInfileWithOutPutString(line); });
  }
  void closeLastArchive() {
    onQueueSync([&] { archiveFileWithName("", "", true); });
  }
  // Closes the open archive (its copy and unpack begin) and then holds the manager's queue until
  // `released`, so the unpack's first report waits there.
  void closeAndHold(std::mutex& m, std::condition_variable& cv, bool& released) {
    onQueue([&] {
      archiveFileWithName("", "", true);
      std::unique_lock l(m);
      cv.wait(l, [&] { return released; });
    });
  }
  void stopUnpacking() { stopUnarchivingForVuroZedaza(); }
  bool waitSettled() {
    for (int i = 0; i < 3000 && didFinishUnarchiver.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return didFinishUnarchiver.load() == 0;
  }
  std::int32_t successes() {
    std::int32_t v = 0;
    onQueueSync([&] { v = mSuccessCount; });
    return v;
  }
  std::int32_t failures() {
    std::int32_t v = 0;
    onQueueSync([&] { v = mFailureCount; });
    return v;
  }
};

namespace {

std::string lineFor(const std::string& name, const std::string& folder, const std::string& enc, std::size_t size) {
  const std::string n = std::to_string(size);
  return "<f offset=\"0\" size=\"" + n + "\" tottrf_sz=\"" + n + "\" per=\"100\" trf_type=\"FULL\" fname=\"" + name +
         "\" enc_name=\"" + enc + "\" mpc=\"pc1\" folder_id=\"" + folder + "\" chk=\"C\" />";
}

class QarnWifiArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.setDelegate(&d_);
    m_.setUp(dir_ / "support", dir_ / "device");
  }
  // Stages a file as the engine does and reports it done.
  void stage(const std::string& folder, const std::string& enc, const std::string& bytes) {
    ASSERT_TRUE(writeWholeFile(m_.staging() + "/" + folder + "/" + enc, bytes));
    m_.engineLine(lineFor("/src/" + folder + "_" + std::to_string(n_++), folder, enc, bytes.size()));
  }
  std::size_t filesIn(const std::string& root) const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      n += it->is_regular_file() && !platform::text::endsWith(it->path().filename().string(), "_.chk");
    return n;
  }

  plomartest::TempKeyTable keys_;
  plomartest::TempDir dir_{"qarn-wifi-archive"};
  QarnRecorder d_;
  QarnWifiArchiveProbe m_;
  int n_ = 0;
};

// Names that are one plain component arrive byte for byte at "<device>/<folderID>/<encFilename>";
// any other is refused before it becomes an entry or a path, and counted as failed.
TEST_F(QarnWifiArchiveTest, PlainComponentsArriveInTheLayoutAndOthersNeverBecomeEntries) {
  struct Case {
    std::string folder, enc;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"17", "with space", true}, {"17", "bad\xff\xfe", true}, {"f 2", "..a", true}, {"18", "x_.chk.not", true},
      {"..", "e1", false},        {"17", "..", false},        {".", "e2", false},   {"", "e3", false},
      {"17", "a/b", false},       {"a/..", "e4", false},
  };
  for (const Case& c : cases) {
    if (c.plain) {
      stage(c.folder, c.enc, "bytes of " + c.folder + "/" + c.enc + std::string(300, '\x01'));
    } else {
      m_.engineLine(lineFor("/src/refused_" + std::to_string(n_++), c.folder, c.enc, 7));
    }
  }
  m_.closeLastArchive();
  ASSERT_TRUE(m_.waitSettled());
  int plain = 0;
  for (const Case& c : cases) {
    if (!c.plain) continue;
    ++plain;
    EXPECT_EQ(readWholeFile(dir_ / ("device/pc1/" + c.folder + "/" + c.enc)),
              "bytes of " + c.folder + "/" + c.enc + std::string(300, '\x01'))
        << c.enc;
  }
  EXPECT_EQ(m_.successes(), plain);
  EXPECT_EQ(m_.failures(), static_cast<std::int32_t>(cases.size()) - plain);
  // Nothing but the device folder's own files: no archive, nothing beside or above it.
  EXPECT_EQ(filesIn(dir_ / "device"), static_cast<std::size_t>(plain));
  EXPECT_FALSE(fs::exists(dir_ / "device/pc1/zipFile_0.zip"));
  EXPECT_FALSE(fs::exists(dir_ / "support/Operation/Backup/wifiOutput_0"));
}

// 1,000 files fill an archive; the files of the one archive whose unpack fails (a file planted
// where its folder must be) are failed and counted, the others arrive.
TEST_F(QarnWifiArchiveTest, AnArchiveThatDoesNotUnpackFailsExactlyItsOwnFiles) {
  ASSERT_TRUE(writeWholeFile(dir_ / "device/pc1/b", "not a folder"));
  for (int i = 0; i < 1000; ++i) stage("a", "e" + std::to_string(i), "a" + std::to_string(i));
  for (int i = 0; i < 1000; ++i) stage("b", "e" + std::to_string(i), "b" + std::to_string(i));
  for (int i = 0; i < 500; ++i) stage("c", "e" + std::to_string(i), "c" + std::to_string(i));
  m_.closeLastArchive();
  ASSERT_TRUE(m_.waitSettled());
  EXPECT_EQ(m_.wifiArchivesMade(), 3);
  EXPECT_EQ(m_.successes(), 1500);
  EXPECT_EQ(m_.failures(), 1000);
  EXPECT_EQ(readWholeFile(dir_ / "device/pc1/a/e999"), "a999");
  EXPECT_EQ(readWholeFile(dir_ / "device/pc1/c/e499"), "c499");
  EXPECT_EQ(readWholeFile(dir_ / "device/pc1/b"), "not a folder");
  m_.drainDelegateCalls();
  std::lock_guard l(d_.lock_);
  ASSERT_EQ(d_.errors.size(), 1000u);
  EXPECT_EQ(d_.errors.front().message, "[Error Info] error in transfer to device : /src/b_1000");
}

// A stop while an archive unpacks lets the entry under way finish and unpacks no further entry;
// what was not unpacked is neither arrived nor failed.
TEST_F(QarnWifiArchiveTest, AStopMidUnpackStopsBeforeTheNextEntry) {
  for (int i = 0; i < 50; ++i) stage("a", "e" + std::to_string(i), "a" + std::to_string(i));
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  m_.closeAndHold(mu, cv, released);
  bool first = false;
  for (int i = 0; i < 3000 && !first; ++i) {
    first = fs::exists(dir_ / "device/pc1/a/e0");
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  m_.stopUnpacking();
  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(first);
  ASSERT_TRUE(m_.waitSettled());
  EXPECT_EQ(filesIn(dir_ / "device/pc1/a"), 1u);
  EXPECT_EQ(m_.failures(), 0);
}

// A device folder replaced by a link is never copied or unpacked into: its files fail.
TEST_F(QarnWifiArchiveTest, ADeviceFolderThatIsALinkTakesNoArchive) {
  fs::remove_all(dir_ / "device/pc1");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "device/pc1");
  for (int i = 0; i < 3; ++i) stage("a", "e" + std::to_string(i), "a" + std::to_string(i));
  m_.closeLastArchive();
  ASSERT_TRUE(m_.waitSettled());
  EXPECT_EQ(m_.successes(), 0);
  EXPECT_EQ(m_.failures(), 3);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// Damaged archives on the device: a cut-off one fails to open and reports no file.
TEST(VuroZedazaUnarchiverArchive, ATruncatedArchiveFailsWithoutReportingAnyFile) {
  plomartest::TempDir dir{"qarn-wifi-truncated"};
  HVZipFile zip;
  ASSERT_TRUE(zip.CreateZipFile2(dir / "zipFile_4.zip"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(writeWholeFile(dir / "f", std::string(1000, static_cast<char>('a' + i))));
    ASSERT_TRUE(zip.addFileToZip(dir / "f", "pc1/a/e" + std::to_string(i)));
  }
  ASSERT_TRUE(zip.CloseZipFile2());
  const std::string whole = readWholeFile(dir / "zipFile_4.zip");
  ASSERT_TRUE(writeWholeFile(dir / "zipFile_4.zip", whole.substr(0, whole.size() / 2)));
  struct Report : QarnVuroZedazaArchiverProtocol {
    void didCompleteArchivingOfFile(const std::string& f) override { files.push_back(f); }
    void didFinishUnArchiverForFiles(const std::string& i) override { ends.push_back("finished " + i); }
    void didFailToUnArchiverForFiles(const std::string& i) override { ends.push_back("failed " + i); }
    std::vector<std::string> files, ends;
  } report;
  VuroZedazaUnarchiverOperation op(dir / "zipFile_4.zip", dir / "device");
  op.setDelegate(&report);
  op.main();
  EXPECT_TRUE(report.files.empty());
  EXPECT_EQ(report.ends, std::vector<std::string>{"failed 4"});
  EXPECT_FALSE(fs::exists(dir / "device/pc1/a/e0"));
}

}  // namespace
