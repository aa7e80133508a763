/*
 * Runs the operation against zip files built in temporary folders, calling main() directly so that
 * no queue or second thread is involved. A recorder turns delegate calls into lines of text in the
 * order they came. The tests compare those lines and then look at the disk, since a good report
 * alone would not show where the bytes went.
 */
#include "backup/VuroZedazaUnarchiverOperation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "foundation/zip/HVZipFile.h"
#include "platform/FileIO.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using plomartest::TempDir;

// Must outlive the operation's run, because the operation keeps just a raw pointer to it. The
// error text of a failed copy is left out, as it differs between systems.
class Recorder : public QarnVuroZedazaArchiverProtocol {
 public:
  void didFinishTransferForFile(const std::string& t) override { calls.push_back("transferred " + t); }
  void didFailToTransferForFile(const std::string& t, const std::string&) override { calls.push_back("transfer failed " + t); }
  void didStartUnarchivingOfZipFileIndex(std::int64_t i) override { calls.push_back("start " + std::to_string(i)); }
  void didCompleteArchivingOfFile(const std::string& f) override { calls.push_back("file " + f); }
  void didFinishUnArchiverForFiles(const std::string& i) override { calls.push_back("finished " + i); }
  void didFailToUnArchiverForFiles(const std::string& i) override { calls.push_back("failed " + i); }
  std::vector<std::string> calls;
};

// The same source.bin is rewritten for every entry, so an entry has to be added before the next
// one's bytes are written. The file stays in the folder beside the finished zip.
std::string makeZip(const TempDir& dir, const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
  HVZipFile zip;
  const std::string path = dir / name;
  EXPECT_TRUE(zip.CreateZipFile2(path));
  for (const auto& [entry, bytes] : entries) {
    const std::string source = dir / "source.bin";
    EXPECT_TRUE(platform::fileio::atomicWrite(source, bytes, 0644));
    EXPECT_TRUE(zip.addFileToZip(source, entry));
  }
  EXPECT_TRUE(zip.CloseZipFile2());
  return path;
}

TEST(VuroZedazaUnarchiver, TheReportedZipIndexIsTheWholeNumberOfTheZipFile) {
  // Numbers of one, two and three digits show that the whole number is taken, not just its last
  // digit. "archive.zip" has no number and gives the "e" before the dot.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/x/zipFile_3.zip", "3"}, {"/tmp/x/zipFile_12.zip", "12"}, {"/tmp/x/zipFile_105.zip", "105"},
      {"/tmp/x/archive.zip", "e"}};
  for (const auto& [path, index] : cases) EXPECT_EQ(VuroZedazaUnarchiverOperation::zipIndexOfPath(path), index) << path;
  EXPECT_EQ(VuroZedazaUnarchiverOperation::reportedNameOfExtractedFile("/out/17/a1b2"), "/17/a1b2");
  EXPECT_EQ(VuroZedazaUnarchiverOperation::reportedNameOfExtractedFile("a1b2"), "/a1b2");
}

TEST(VuroZedazaUnarchiver, UnpackingReportsEachFileAndKeepsEveryEntryInsideTheFolder) {
  TempDir dir;
  // One ordinary entry, one whose folder will be a link, one that climbs out with "..", and one
  // with an absolute name.
  const std::string zip = makeZip(dir, "zipFile_12.zip",
                                  {{"17/a1b2", "first"}, {"18/c3d4", "second"}, {"../escaped", "evil"}, {"/abs/evil", "evil"}});
  const std::string out = dir / "out";
  ASSERT_TRUE(platform::fileio::createDirectories(out, 0755));
  // A link planted in the target folder: nothing is written through it.
  ASSERT_TRUE(platform::fileio::createDirectories(dir / "elsewhere", 0755));
  // If the link were followed, entry "18/c3d4" would land in elsewhere/c3d4, which is checked at
  // the end.
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (out + "/18").c_str()), 0);

  Recorder r;
  VuroZedazaUnarchiverOperation op(zip, out);
  op.setUnArchiverCount(7);
  op.setDelegate(&r);
  op.main();
  ASSERT_FALSE(r.calls.empty());
  // The start call carries the count set above, 7, while the closing call carries the number from
  // the file name, 12.
  EXPECT_EQ(r.calls.front(), "start 7");
  EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "file /17/a1b2"), r.calls.end());
  // Either ending is accepted, so the test does not settle whether refused entries make the whole
  // unpack fail. It does require that the closing call comes last.
  EXPECT_TRUE(r.calls.back() == "finished 12" || r.calls.back() == "failed 12") << r.calls.back();
  EXPECT_EQ(platform::fileio::readFile(out + "/17/a1b2"), "first");
  EXPECT_FALSE(fs::exists(dir / "escaped"));
  EXPECT_FALSE(fs::exists("/abs/evil"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere/c3d4"));
}

TEST(VuroZedazaUnarchiver, AZipThatCannotBeOpenedFailsWithoutAStart) {
  TempDir dir;
  // The name is well formed but the content is not, so opening fails while the index "3" can still
  // be read from the name.
  ASSERT_TRUE(platform::fileio::atomicWrite(dir / "zipFile_3.zip", "not a zip", 0644));
  Recorder r;
  VuroZedazaUnarchiverOperation op(dir / "zipFile_3.zip", dir / "out");
  op.setDelegate(&r);
  op.main();
  // Comparing the whole list also proves that no start line came before the failure.
  EXPECT_EQ(r.calls, std::vector<std::string>{"failed 3"});
}

TEST(VuroZedazaUnarchiver, ACopyMakesItsFolderAndReplacesALinkAtTheTargetWithoutWritingThroughIt) {
  TempDir dir;
  const std::string zip = makeZip(dir, "zipFile_1.zip", {{"a", "payload"}});
  {
    Recorder r;
    VuroZedazaUnarchiverOperation op(zip, dir / "new/folder/zipFile_1.zip");
    op.setIsTransfer(true);
    op.setDelegate(&r);
    op.main();
    // The first copy fails for want of new/folder and the second succeeds, yet the delegate hears
    // a single line: failed tries in between are not reported.
    EXPECT_EQ(r.calls, std::vector<std::string>{"transferred " + (dir / "new/folder/zipFile_1.zip")});
    EXPECT_EQ(platform::fileio::readFile(dir / "new/folder/zipFile_1.zip"), platform::fileio::readFile(zip));
  }
  ASSERT_TRUE(platform::fileio::atomicWrite(dir / "victim", "keep me", 0644));
  // The link occupies the target name, so the copy gets through after the link itself is removed.
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "linked.zip").c_str()), 0);
  Recorder r;
  VuroZedazaUnarchiverOperation op(zip, dir / "linked.zip");
  op.setIsTransfer(true);
  op.setDelegate(&r);
  op.main();
  EXPECT_EQ(r.calls, std::vector<std::string>{"transferred " + (dir / "linked.zip")});
  // Unchanged text here shows that the removal and the copy touched the link's name and not the
  // file it pointed to.
  EXPECT_EQ(platform::fileio::readFile(dir / "victim"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir / "linked.zip"));

  // Cancelled before it ran: nothing happens and nothing is reported.
  Recorder quiet;
  VuroZedazaUnarchiverOperation cancelled(zip, dir / "never.zip");
  cancelled.setIsTransfer(true);
  cancelled.setDelegate(&quiet);
  // The flag is set before main(), which tests it ahead of choosing between copy and unpack.
  cancelled.cancel();
  cancelled.main();
  EXPECT_TRUE(quiet.calls.empty());
  EXPECT_FALSE(fs::exists(dir / "never.zip"));
}

}  // namespace
