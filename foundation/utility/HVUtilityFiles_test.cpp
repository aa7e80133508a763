#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "foundation/utility/HVUtility.h"
#include "platform/Clock.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A temporary folder that can also fill itself with files of a given size.
class TempDir : public plomartest::TempDir {
 public:
  TempDir() : plomartest::TempDir("hvutil") {}
  void write(const std::string& name, std::size_t bytes) const {
    fs::create_directories(fs::path(*this / name).parent_path());
    std::ofstream(*this / name, std::ios::binary) << std::string(bytes, 'x');
  }
};

TEST(HVUtilityFileTests, ExistenceAndKinds) {
  TempDir t;
  t.write("f", 3);
  fs::create_directories(t / "d");
  fs::create_symlink(t / "d", t / "dirlink");
  fs::create_symlink(t / "gone", t / "dangling");

  EXPECT_TRUE(HVUtility::isFileExists(t / "f"));
  EXPECT_TRUE(HVUtility::isFileExists(t / "d"));
  EXPECT_FALSE(HVUtility::isFileExists(t / "dangling"));
  EXPECT_FALSE(HVUtility::isFileExists(""));

  EXPECT_TRUE(HVUtility::isDirectory(t / "d"));
  EXPECT_TRUE(HVUtility::isDirectory(t / "dirlink"));
  EXPECT_FALSE(HVUtility::isDirectory(t / "f"));

  EXPECT_TRUE(HVUtility::isWritableFileAtPath(t / "f"));
  EXPECT_FALSE(HVUtility::isWritableFileAtPath(t / "missing"));

  EXPECT_TRUE(HVUtility::isFileExistsForAutoSync(t / "f"));
  EXPECT_FALSE(HVUtility::isFileExistsForAutoSync(t / "missing"));
  EXPECT_FALSE(HVUtility::isFileExistsForAutoSync(t / "f/below"));  // not a folder: not found
  EXPECT_FALSE(HVUtility::isFileExistsForAutoSync(""));
  // Any other failure (here a name too long to look up) counts as present.
  EXPECT_TRUE(HVUtility::isFileExistsForAutoSync(t / std::string(300, 'n')));
}

TEST(HVUtilityFileTests, ImageAndVideoExtensions) {
  EXPECT_TRUE(HVUtility::isSupportedImage("/a/b.PSD"));
  EXPECT_TRUE(HVUtility::isSupportedImage("x.tga"));
  EXPECT_FALSE(HVUtility::isSupportedImage("x.mp4"));
  EXPECT_FALSE(HVUtility::isSupportedImage("jpg"));

  EXPECT_TRUE(HVUtility::isSupportedImageFile("/a/b.JPEG", false));
  EXPECT_FALSE(HVUtility::isSupportedImageFile("/a/b.psd", false));  // only the shorter list
  EXPECT_TRUE(HVUtility::isSupportedImageFile("/a/b.M4V", true));
  EXPECT_FALSE(HVUtility::isSupportedImageFile("/a/b.jpg", true));

  const std::vector<std::string> exts{"raw", "heic"};
  EXPECT_TRUE(HVUtility::isSupportedImageFile("/a/b.HEIC", &exts));
  EXPECT_FALSE(HVUtility::isSupportedImageFile("/a/b.jpg", &exts));
  EXPECT_FALSE(HVUtility::isSupportedImageFile("/a/b.raw", static_cast<const std::vector<std::string>*>(nullptr)));
}

TEST(HVUtilityFileTests, RemoveAndCreate) {
  TempDir t;
  t.write("tree/a/b/c.txt", 4);
  t.write("single", 1);
  HVUtility::removeFile(t / "single");
  HVUtility::removeFolder(t / "tree");
  HVUtility::removeFile(t / "missing");  // nothing to do, no error
  EXPECT_FALSE(fs::exists(t / "single"));
  EXPECT_FALSE(fs::exists(t / "tree"));

  HVUtility::createDirectoryHierarchyAtPath(t / "x/y/z");
  EXPECT_TRUE(fs::is_directory(t / "x/y/z"));
  HVUtility::createDirectoryHierarchyAtPath(t / "x/y/z");  // already there: fine
}

TEST(HVUtilityFileTests, RemovingAFileNeverFollowsALinkSwappedInForAFolderOnItsPath) {
  TempDir t;
  t.write("outside/run/ArgData_1.txt", 1);
  t.write("outside/OutData_1.txt", 1);
  // A folder another account may write, where its run folder became a link.
  ASSERT_TRUE(fs::create_directory(t / "home"));
  ASSERT_TRUE(plomartest::makeWritableByAnotherAccount(t / "home"));
  fs::create_symlink(t / "outside", t / "home/run");
  HVUtility::removeFile(t / "home/run/OutData_1.txt");
  HVUtility::removeFile(t / "home/run/run");
  EXPECT_TRUE(fs::exists(t / "outside/OutData_1.txt"));
  EXPECT_TRUE(fs::exists(t / "outside/run/ArgData_1.txt"));
  // The link itself may go: nothing it names does.
  HVUtility::removeFile(t / "home/run");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "home/run")));
  EXPECT_TRUE(fs::exists(t / "outside/run/ArgData_1.txt"));
}

TEST(HVUtilityFileTests, RemoveFolderRefusesDotNames) {
  TempDir t;
  t.write("keep/inner/file", 1);
  const fs::path old = fs::current_path();
  fs::current_path(t / "keep/inner");
  HVUtility::removeFolder("..");
  HVUtility::removeFolder(".");
  HVUtility::removeFolder("../inner/..");
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(t / "keep/inner/file"));
}

TEST(HVUtilityFileTests, FilterUndeletableFiles) {
  std::vector<std::string> paths{"/a/b", "/a;b", "/x=y", "/a/../etc", "./rel", "/ok/.hidden", "/a;b", "/fine"};
  HVUtility::filterUndeletableFiles(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a/b", "/ok/.hidden", "/fine"}));
}

TEST(HVUtilityFileTests, PartialReads) {
  TempDir t;
  std::ofstream(t / "digits") << "0123456789";
  EXPECT_EQ(HVUtility::dataWithContentsOfFile(t / "digits", 4).value_or("<none>"), "0123");
  EXPECT_EQ(HVUtility::dataWithContentsOfFile(t / "digits", 3, 4).value_or("<none>"), "3456");
  EXPECT_EQ(HVUtility::dataWithContentsOfFile(t / "digits", 8, 10).value_or("<none>"), "89");
  EXPECT_EQ(HVUtility::dataWithContentsOfFile(t / "digits", 100, 4).value_or("<none>"), "");
  // A huge request on a small file reads what is there without allocating the request.
  EXPECT_EQ(HVUtility::dataWithContentsOfFile(t / "digits", std::size_t{1} << 40).value_or("<none>"), "0123456789");
  EXPECT_FALSE(HVUtility::dataWithContentsOfFile(t / "missing", 4));
}

TEST(HVUtilitySizes, FilesFoldersAndLinks) {
  TempDir t;
  t.write("tree/a.bin", 10);
  t.write("tree/sub/b.bin", 20);
  t.write("tree/sub/deeper/c.bin", 5);
  fs::create_symlink("a.bin", t / "tree/link");  // counts as the link itself (5 bytes of target name)
  t.write("outside.bin", 1000);
  fs::create_symlink(t / "outside.bin", t / "tree/sub/outlink");
  const std::uint64_t linkSizes = 5 + (t / "outside.bin").size();

  EXPECT_EQ(HVUtility::calculateSizeOfFile(t / "tree"), 35 + linkSizes);
  EXPECT_EQ(HVUtility::calculateSizeOfFile(t / "tree/sub/b.bin"), 20u);
  EXPECT_EQ(HVUtility::calculateSizeOfFile(t / "tree/sub/outlink"), 1000u);  // a file link is resolved
  EXPECT_EQ(HVUtility::calculateSizeOfFile(t / "missing"), 0u);

  EXPECT_EQ(HVUtility::getFolderSize(t / "tree").value_or(0), 35 + linkSizes);
  EXPECT_FALSE(HVUtility::getFolderSize(t / "missing"));
  EXPECT_EQ(HVUtility::getFolderSize(t / "outside.bin").value_or(99), 0u);  // not a folder
  EXPECT_EQ(HVUtility::fastFolderSizeAtFSRef(t / "missing"), 0u);
}

TEST(HVUtilitySizes, LargeFolderIsReadInBatches) {
  TempDir t;
  for (int i = 0; i < 600; ++i) t.write("many/f" + std::to_string(i), static_cast<std::size_t>(i % 7));
  std::uint64_t expected = 0;
  for (int i = 0; i < 600; ++i) expected += static_cast<std::uint64_t>(i % 7);
  EXPECT_EQ(HVUtility::fastFolderSizeAtFSRef(t / "many"), expected);
}

TEST(HVUtilitySizes, RootIsMeasuredAsAVolume) {
  // Both read the volume's used space rather than walking it; other processes may write between
  // the two readings, so they agree within a small margin.
  const double used = static_cast<double>(HVUtility::calculateSizeOfFile("/"));
  EXPECT_GT(used, 0.0);
  const auto folder = HVUtility::getFolderSize("/");
  ASSERT_TRUE(folder);
  EXPECT_NEAR(static_cast<double>(*folder), used, used * 0.01);
}

TEST(HVUtilitySizes, MountsBelowMediaRootsAreMeasuredAsVolumes) {
  // With "/" as the media root, /proc is a mounted volume: its used space (none) is taken, not a
  // walk of its entries.
  const char* old = std::getenv("PLOMAR_MEDIA_ROOTS");
  const std::string saved = old ? old : "";
  ::setenv("PLOMAR_MEDIA_ROOTS", "/", 1);
  EXPECT_EQ(HVUtility::getFolderSize("/proc").value_or(1), 0u);
  EXPECT_EQ(HVUtility::calculateSizeOfFile("/proc"), 0u);
  if (old) ::setenv("PLOMAR_MEDIA_ROOTS", saved.c_str(), 1); else ::unsetenv("PLOMAR_MEDIA_ROOTS");
}

TEST(HVUtilitySizes, MountedVolumesOfTheMountTableAreMeasuredAsVolumes) {
  // A disk listed in the mount table is a volume even where this process sees only a folder:
  // its used space is taken, not the 10 bytes below it.
  TempDir t;
  t.write("media/Disk/f", 10);
  std::ofstream(t / "mountinfo") << "1 0 254:0 / / rw - ext4 /dev/vda rw\n"
                                 << "2 1 8:17 / " << (t / "media/Disk") << " rw - ext4 /dev/sdb1 rw\n";
  ::setenv("PLOMAR_MEDIA_ROOTS", (t / "media").c_str(), 1);
  HVUtility::VolumeSources sources;
  sources.mountInfoPath = t / "mountinfo";
  HVUtility::setVolumeSourcesForTesting(sources);
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs((t / "media/Disk").c_str(), &vfs), 0);
  const double used = static_cast<double>(vfs.f_blocks - vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
  const double size = static_cast<double>(HVUtility::calculateSizeOfFile(t / "media/Disk"));
  const auto folder = HVUtility::getFolderSize(t / "media/Disk");
  HVUtility::setVolumeSourcesForTesting(HVUtility::VolumeSources{});
  ::unsetenv("PLOMAR_MEDIA_ROOTS");
  EXPECT_NEAR(size, used, used * 0.01 + 1048576);
  EXPECT_GT(size, 10.0);
  ASSERT_TRUE(folder);
  EXPECT_NEAR(static_cast<double>(*folder), used, used * 0.01 + 1048576);
}

TEST(HVUtilitySizes, DefaultExclusionTotal) {
  TempDir t;
  t.write("cache/x", 100);
  t.write("cache/y/z", 50);
  t.write("big.log", 7);
  t.write("skipped.log", 1000);
  platform::Value dict = platform::Value::dictionary();
  dict["alice"]["Default Exclusion"][t / "cache"] = true;
  dict["alice"]["Default Exclusion"][t / "big.log"] = true;
  dict["alice"]["Default Exclusion"][t / "skipped.log"] = false;
  dict["alice"]["Default Exclusion"][t / "missing"] = true;
  EXPECT_EQ(HVUtility::totalSizeOfDefaultExclusionForUser("alice", dict), 157u);
  EXPECT_EQ(HVUtility::totalSizeOfDefaultExclusionForUser("bob", dict), 0u);
  EXPECT_EQ(HVUtility::totalSizeOfDefaultExclusionForUser("alice", platform::Value()), 0u);
  EXPECT_EQ(HVUtility::totalSizeOfDefaultExclusionForUser("", dict), 0u);
}

using SizeCase = std::pair<std::optional<std::uint64_t>, const char*>;

TEST(HVUtilitySizeTexts, ThousandBasedRoundedUp) {
  const SizeCase cases[] = {
      {std::nullopt, "0.0 bytes"}, {0, "0 bytes"},       {999, "999 bytes"},        {1000, "1 KB"},
      {1001, "1.01 KB"},           {1234, "1.24 KB"},    {999999, "1000 KB"},       {2000000, "2 MB"},
      {1500000000, "1.5 GB"},      {1000000000000ULL, "1000 GB"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HVUtility::formatedFileSizeAsString(in), out);
}

TEST(HVUtilitySizeTexts, QuotaBinaryPlainRounding) {
  const SizeCase cases[] = {
      {std::nullopt, "0.0 bytes"}, {1023, "1023 bytes"}, {1024, "1 KB"},      {1025, "1 KB"},
      {1030, "1.01 KB"},           {1536, "1.5 KB"},     {1048576, "1 MB"},   {1073741824, "1 GB"},
      {5368709120ULL, "5 GB"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HVUtility::quotaUsedFormatedSizeAsString(in), out);
}

TEST(HVUtilitySizeTexts, OneDecimalWithThousandMebibyteSteps) {
  const SizeCase cases[] = {
      {std::nullopt, "0.0 bytes"},       {0, "0 B"},               {1023, "1023 B"},
      {1024, "1 KB"},                    {1536, "1.5 KB"},         {1048576, "1 MB"},
      {1048576000ULL, "1024 MB"},        {1073741824ULL, "1 GB"},  {2147483648ULL, "2 GB"},
      {2097152000ULL, "2 GB"},           {1073741824000ULL, "1 TB"}, {1649267441664ULL, "1.5 TB"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HVUtility::formatedFileSizeAsStringWithDecimalTruncated(in), out);
}

TEST(HVUtilitySizeTexts, Bits) {
  const SizeCase cases[] = {
      {std::nullopt, "1 bytes"}, {0, "50 Kb"},   {100, "800 bytes"},     {127, "1016 bytes"},
      {128, "1 Kb"},             {131072, "1 Mb"}, {134217728, "1 Gb"}, {~std::uint64_t{0}, "137438953472 Gb"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(HVUtility::formatedFileSizeInBits(in), out);
}

class HVUtilityDates : public ::testing::Test {
 protected:
  void TearDown() override { platform::Clock::setNowForTesting({}); }
  static void setNow(double seconds) {
    const auto tp = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds)));
    platform::Clock::setNowForTesting([tp] { return tp; });
  }
};

TEST_F(HVUtilityDates, NowTexts) {
  setNow(1700000000.123);
  const std::string session = HVUtility::getSessionLogTime();
  EXPECT_TRUE(std::regex_match(session, std::regex(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d)"))) << session;
  EXPECT_EQ(HVUtility::convertDateFormatToUnix(session), "1700000000");
  EXPECT_TRUE(std::regex_match(HVUtility::getLogTime(), std::regex(R"(\d\d-\d\d-\d{4}-\d\d-\d\d-\d\d)")));
  const std::string ms = HVUtility::getLogTimeWithMiliSeconds();
  EXPECT_TRUE(std::regex_match(ms, std::regex(R"(\d\d-\d\d-\d{4}-\d\d-\d\d-\d\d\.123)"))) << ms;
  // Asked again, within the second and after it, the text follows the clock.
  setNow(1700000000.9);
  EXPECT_EQ(HVUtility::getSessionLogTime(), session);
  setNow(1700000001.0);
  EXPECT_EQ(HVUtility::convertDateFormatToUnix(HVUtility::getSessionLogTime()), "1700000001");
}

TEST_F(HVUtilityDates, Durations) {
  EXPECT_EQ(HVUtility::getSessionDurationWithStartDate("01-10-2020 10:00:00", "01-10-2020 10:00:00"), "--:--:--");
  EXPECT_EQ(HVUtility::getSessionDurationWithStartDate("01-10-2020 00:00:00", "01-11-2020 01:01:01"), "25:01:01");
  EXPECT_EQ(HVUtility::getSessionDurationWithStartDate("01-10-2020 10:00:00", "01-10-2020 10:00:59"), "00:00:59");
  EXPECT_EQ(HVUtility::getSessionDurationWithStartDate("01-10-2020 10:00:01", "01-10-2020 10:00:00"), "--:--:--");
  EXPECT_EQ(HVUtility::getSessionDurationWithStartDate("01-10-2020 10:00:00", "garbage"), "--:--:--");
  EXPECT_EQ(HVUtility::timeDisplayFormatHour(1, 2, 3), "01:02:03");
  EXPECT_EQ(HVUtility::timeDisplayFormatHour(125, 0, 0), "125:00:00");
}

TEST_F(HVUtilityDates, UnixAndLocalTexts) {
  EXPECT_FALSE(HVUtility::convertDateFormatToUnix(std::nullopt));
  EXPECT_EQ(HVUtility::convertDateFormatToUnix("not a date"), "0");
  // Past January 2038 the seconds stay correct (no 32-bit wrap).
  const std::optional<std::string> later = HVUtility::convertDateFormatToUnix("03-15-2041 12:34:56");
  ASSERT_TRUE(later);
  EXPECT_GT(std::stoll(*later), 2147483647LL);
  EXPECT_EQ(HVUtility::convertDateFormatToGMT(later), "03-15-2041 12:34:56");

  EXPECT_FALSE(HVUtility::convertDateFormatToGMT(std::nullopt));
  EXPECT_EQ(HVUtility::convertDateFormatToGMT("1700000000.9"), HVUtility::convertDateFormatToGMT("1700000000"));
  EXPECT_EQ(HVUtility::convertDateFormatToGMT("abc"), HVUtility::convertDateFormatToGMT("0"));
}

TEST_F(HVUtilityDates, NanosecondComparison) {
  EXPECT_TRUE(HVUtility::compareDates("1700000000000000000", "1700000000000000000"));
  EXPECT_TRUE(HVUtility::compareDates("1700000000000000000", " 1700000000000000000"));
  EXPECT_FALSE(HVUtility::compareDates("1700000000000000000", "1700000001000000000"));
  EXPECT_FALSE(HVUtility::compareDates(std::nullopt, "1"));
  EXPECT_FALSE(HVUtility::compareDates("1", std::nullopt));
}

TEST(HVUtilityTexts, ZeroPadding) {
  EXPECT_EQ(HVUtility::appendZeroesToString("123"), std::string(17, '0') + "123");
  EXPECT_EQ(HVUtility::appendZeroesToString(""), std::string(20, '0'));
  EXPECT_EQ(HVUtility::appendZeroesToString(std::string(19, '9')), "0" + std::string(19, '9'));
  EXPECT_FALSE(HVUtility::appendZeroesToString(std::string(20, '9')));
  EXPECT_FALSE(HVUtility::appendZeroesToString(std::nullopt));

  EXPECT_EQ(HVUtility::removePrefixedZeroesFromString("000"), "0");
  EXPECT_EQ(HVUtility::removePrefixedZeroesFromString("0012"), "12");
  EXPECT_EQ(HVUtility::removePrefixedZeroesFromString("120"), "120");
  EXPECT_EQ(HVUtility::removePrefixedZeroesFromString(""), "0");
  EXPECT_FALSE(HVUtility::removePrefixedZeroesFromString(std::nullopt));
}

TEST(HVUtilityTexts, SnapshotPaths) {
  EXPECT_EQ(HVUtility::snapshotVersion("BackUp_nightly.2023-01-05_0300/Users/a"), "2023-01-05");
  EXPECT_EQ(HVUtility::snapshotVersion("/Users/a"), "");
  EXPECT_EQ(HVUtility::snapshotVersion("x_BackUp_nightly.1"), "");  // malformed: empty, no crash
  EXPECT_EQ(HVUtility::snapshotVersion("BackUp_nightly."), "");

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(HVUtility::parentFolderAndFilePath("/BackUp_nightly.2023-01-05_0300/Users/a"), (P{"2023-01-05", "/Users/a"}));
  EXPECT_EQ(HVUtility::parentFolderAndFilePath("BackUp_nightly.2023-01-05_0300/Users/a"), (P{"2023-01-05", "/Users/a"}));
  EXPECT_EQ(HVUtility::parentFolderAndFilePath("Users/a"), (P{"", "/Users/a"}));
  EXPECT_EQ(HVUtility::parentFolderAndFilePath("/Users/a"), (P{"", "/Users/a"}));
  EXPECT_EQ(HVUtility::parentFolderAndFilePath("/BackUp_nightly.2023-01-05_0300"), (P{"2023-01-05", "/"}));
}

}  // namespace
