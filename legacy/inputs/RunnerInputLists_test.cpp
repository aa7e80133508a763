// The runner's engine input lists over real folders: hostile names, duplicate and missing roots,
// pieces of 950 dealt to both engines, files of 4 GiB on a real FAT drive (a vfat loop mount),
// a piece that cannot be written, and the restore writers' lists and refusals.

#include "legacy/inputs/RunnerInputLists.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/FileIO.h"
#include "platform/Text.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using legacy::BackupListRequest;
using legacy::BackupListResult;
using legacy::RestoreListWriter;

std::string readAll(const std::string& path) { return platform::fileio::readFile(path).value_or("<missing>"); }

// A file of `size` bytes (sparse), made in place: no temporary name, so 255-byte names fit.
void makeFile(const std::string& path, std::uint64_t size = 1) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  // The result is kept until the descriptor is closed, since a failing ASSERT returns at once and
  // would leave it open.
  const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  ASSERT_TRUE(sized) << path;
}

// Every entry of every piece, in piece order.
std::vector<std::string> listed(const BackupListResult& r) {
  // Splitting at line feeds exposes a broken name: "two\nlines.txt", if it were written, would
  // come back as two entries and raise the count.
  std::vector<std::string> out;
  for (const legacy::ListPiece& p : r.pieces)
    for (const std::string& line : platform::text::split(readAll(p.path), "\n")) out.push_back(line);
  return out;
}

// The pieces go to "job" inside the temporary folder, apart from the folders the tests hand over
// as roots, so a walk does not meet the lists it is writing.
class RunnerInputLists : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    pieces = dir / "job";
    fs::create_directories(pieces);
    ::chmod(pieces.c_str(), 0700);
  }
  BackupListRequest request(std::vector<std::string> roots) {
    BackupListRequest r;
    r.roots = std::move(roots);
    r.piecePath = [this](std::int64_t n) { return pieces + "/piece_" + std::to_string(n) + ".txt"; };
    return r;
  }
  plomartest::TempDir dir{"runner-lists"};
  std::string pieces;
};

// Of the twelve names, nine fit on a list line and three hold a line break. The roots add a
// duplicate and a folder that does not exist, and a symbolic link lies beside the files; none of
// these may add a line.
TEST_F(RunnerInputLists, HostileNamesAreListedOnceOrRefusedByNameNeverSplitIntoTwoEntries) {
  const std::string src = dir / "src";
  const std::string longName(255, 'L');
  struct Case {
    std::string name;
    bool listed;
  } cases[] = {
      {"plain.txt", true},
      {"two\nlines.txt", false},
      {"carriage\rreturn.txt", false},
      {"trailing-feed\n", false},
      {"..dots", true},
      {"a..b", true},
      {"...", true},
      {longName, true},
      {"deep/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + longName, true},
      {"spaces and \"quotes\" and 'ticks'", true},
      {"\xff\xfe not utf-8", true},
      {"$$$$$$$$$$$$$$###############", true},
  };
  for (const Case& c : cases) makeFile(src + "/" + c.name);
  // The link names an existing file outside the root, so a walk that followed links would list it
  // like an ordinary file.
  ASSERT_EQ(::symlink("/etc/passwd", (src + "/link-out").c_str()), 0);

  const BackupListResult r = legacy::writeBackupSetLists(request({src, src, dir / "missing"}));
  ASSERT_TRUE(r.complete);
  const std::vector<std::string> lines = listed(r);
  const std::set<std::string> set(lines.begin(), lines.end());
  // Had the second `src` been walked too, the nine names would give 18 lines but still a set of 9.
  EXPECT_EQ(set.size(), lines.size()) << "no name is listed twice";
  for (const Case& c : cases) {
    const std::string path = src + "/" + c.name;
    // A name with a line feed cannot be found in the set even if it was wrongly written, because
    // `listed` has cut it in two. For such names the proof is their place in `skipped` and the
    // line count below.
    EXPECT_EQ(set.count(path), c.listed ? 1u : 0u) << platform::text::trim(c.name);
    EXPECT_EQ(std::count(r.skipped.begin(), r.skipped.end(), path), c.listed ? 0 : 1);
  }
  std::size_t expected = 0;
  for (const Case& c : cases) expected += c.listed;
  EXPECT_EQ(lines.size(), expected) << "a line break never adds an entry";
  EXPECT_EQ(r.fileCount, expected);
  EXPECT_EQ(set.count(src + "/link-out"), 0u);
  EXPECT_EQ(std::count(r.excluded.begin(), r.excluded.end(), src), 1) << "the root given twice is kept once";
  EXPECT_EQ(r.missingRoots, std::vector<std::string>{dir / "missing"});
  for (const legacy::ListPiece& p : r.pieces) {
    const std::string text = readAll(p.path);
    EXPECT_NE(text.back(), '\n') << "no line feed after the last entry";
    struct stat st{};
    ASSERT_EQ(::stat(p.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Offsets 0, 2, 4 and so on go to engine one, 1, 3, 5 and so on to engine two. Engine one has 950
// names at offset 1898 and engine two at 1899, which gives pieces 0 and 1; offset 1900 is left
// over and starts engine one's next list.
TEST_F(RunnerInputLists, FilesAlternateBetweenTheEnginesInPiecesOf950AndAnEmptyFolderListsItself) {
  const std::string src = dir / "many";
  // Starting at 10000 keeps the numbers five digits wide, so order by name and order by number
  // agree from f10000 to f11900.
  for (int i = 0; i < 1901; ++i) makeFile(src + "/f" + std::to_string(10000 + i));
  fs::create_directories(dir / "empty");
  const BackupListResult r = legacy::writeBackupSetLists(request({src, dir / "empty"}));
  ASSERT_TRUE(r.complete);
  // Three and not four: engine two has nothing left over, and an empty list makes no piece.
  ASSERT_EQ(r.pieces.size(), 3u);
  EXPECT_EQ(r.pieces[0].engine, 0);
  EXPECT_EQ(r.pieces[0].entries, 950u);
  EXPECT_EQ(r.pieces[1].engine, 1);
  EXPECT_EQ(r.pieces[1].entries, 950u);
  EXPECT_EQ(r.pieces[0].path, pieces + "/piece_0.txt");
  EXPECT_EQ(r.pieces[1].path, pieces + "/piece_1.txt");
  const std::vector<std::string> first = platform::text::split(readAll(r.pieces[0].path), "\n");
  EXPECT_EQ(first[0], src + "/f10000");
  EXPECT_EQ(first[1], src + "/f10002");
  // The remainders: engine one's 1901st file and the empty folder itself, then engine two's none.
  EXPECT_EQ(readAll(r.pieces[2].path), src + "/f11900\n" + (dir / "empty"));
  // The empty folder takes a line but is no file: 1902 entries, 1901 files.
  EXPECT_EQ(r.fileCount, 1901u);
}

// Each piece is told while the walk goes on: whole on disk when told, with the next piece not
// yet written, so an engine can start on it before the walk ends.
TEST_F(RunnerInputLists, EachPieceIsToldOnceWrittenWhileTheWalkGoesOn) {
  const std::string src = dir / "many";
  // Each engine gets 2000 files: two full pieces of 950 and a rest of 100, so six pieces in all.
  // The first is full at the 1899th file.
  for (int i = 0; i < 4000; ++i) makeFile(src + "/f" + std::to_string(10000 + i));
  BackupListRequest r = request({src});
  struct Told {
    std::string path;
    std::size_t lines;
    bool nextThere;
    bool small;
  };
  std::vector<Told> told;
  r.pieceWritten = [&](const legacy::ListPiece& piece, bool small) {
    // Before the push, told.size() equals the number of the piece being told, so adding one names
    // its successor: piece_1.txt in the first call.
    const std::string next = pieces + "/piece_" + std::to_string(told.size() + 1) + ".txt";
    // The file is read inside the callback, because a look after the walk could not show that the
    // piece was whole when it was announced.
    told.push_back({piece.path, platform::text::split(readAll(piece.path), "\n").size(), fs::exists(next), small});
  };
  const BackupListResult result = legacy::writeBackupSetLists(r);
  ASSERT_TRUE(result.complete);
  ASSERT_EQ(told.size(), result.pieces.size());
  for (std::size_t i = 0; i < told.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(told[i].path, result.pieces[i].path);
    EXPECT_EQ(told[i].lines, result.pieces[i].entries);
    EXPECT_FALSE(told[i].nextThere);
    EXPECT_FALSE(told[i].small);
  }
  // The first piece was told when not even half of the set had been walked.
  EXPECT_EQ(told[0].lines, 950u);
  EXPECT_EQ(result.fileCount, 4000u);
}

TEST_F(RunnerInputLists, APieceThatCannotBeWrittenEndsTheListsAndNamesIt) {
  makeFile(dir / "src/a");
  makeFile(dir / "src/b");
  makeFile(dir / "blocker");
  BackupListRequest r = request({dir / "src"});
  // `blocker` is a regular file, so no path below it can be created. That holds for root too, whom
  // a folder without write permission would not stop.
  r.piecePath = [this](std::int64_t n) { return dir / ("blocker/piece_" + std::to_string(n)); };
  const BackupListResult result = legacy::writeBackupSetLists(r);
  EXPECT_FALSE(result.complete);
  // Two files do not fill a list, so the failure comes with the remainders at the end of the walk.
  // Piece 0 is the first one tried, and nothing is recorded as written.
  EXPECT_EQ(result.failedPiece, dir / "blocker/piece_0");
  EXPECT_TRUE(result.pieces.empty());
}

// 4 GiB and more cannot sit on a FAT drive: skipped with the FAT text there, listed elsewhere.
// The FAT drive is a real vfat loop mount where the kernel has vfat; elsewhere the file-system
// test is the seam, and the writer is given its answer for a FAT drive.
TEST_F(RunnerInputLists, FilesOf4GiBAreSkippedForAFatDestinationOnly) {
  std::string drive;
  // A failing ASSERT returns early, so the unmount sits in a destructor. This local is destroyed
  // before the fixture's temporary folder, which is therefore not removed with the drive still
  // mounted in it. `at` stays empty until the mount has succeeded.
  struct Unmount {
    std::string at;
    ~Unmount() {
      if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount;
  const bool realFat = ::geteuid() == 0 && std::system("command -v mkfs.vfat >/dev/null 2>&1") == 0 &&
                       readAll("/proc/filesystems").find("\tvfat\n") != std::string::npos;
  if (realFat) {
    const std::string image = dir / "fat.img";
    makeFile(image, 32 << 20);
    ASSERT_EQ(std::system(("mkfs.vfat -F 32 '" + image + "' >/dev/null 2>&1").c_str()), 0);
    drive = dir / "FATDRIVE";
    fs::create_directories(drive);
    ASSERT_EQ(std::system(("mount -o loop '" + image + "' '" + drive + "'").c_str()), 0);
    unmount.at = drive;
    EXPECT_TRUE(legacy::isFatFileSystem(drive));
  }
  EXPECT_FALSE(legacy::isFatFileSystem(dir.path()));

  const std::string src = dir / "src";
  // The sizes stand around the limit of 4294967296 bytes: equal to it, one below and one above.
  // The file given directly as a root must meet the same check as those found in a folder.
  makeFile(src + "/exactly-4GiB", legacy::kFatFileLimit);
  makeFile(src + "/one-byte-less", legacy::kFatFileLimit - 1);
  makeFile(src + "/over \"4GiB\"", legacy::kFatFileLimit + 1);
  makeFile(dir / "root-file-4GiB", legacy::kFatFileLimit);
  struct Case {
    bool fat;
    std::vector<std::string> listed;
  } cases[] = {
      {true, {src + "/one-byte-less"}},
      {false, {src + "/exactly-4GiB", src + "/one-byte-less", src + "/over \"4GiB\"", dir / "root-file-4GiB"}},
  };
  for (const Case& c : cases) {
    BackupListRequest r = request({src, dir / "root-file-4GiB"});
    r.isLocalBackup = true;
    // With a mounted drive the FAT row uses what isFatFileSystem finds there; in all other cases
    // the row's own flag is used.
    r.isFatFS = c.fat && realFat ? legacy::isFatFileSystem(drive) : c.fat;
    const BackupListResult result = legacy::writeBackupSetLists(r);
    std::vector<std::string> lines = listed(result);
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want = c.listed;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want) << c.fat;
    // Each of the four files is either listed or reported: 4 - 1 = 3 session lines for FAT, 4 - 4
    // = 0 otherwise.
    EXPECT_EQ(result.sessionLines.size(), 4 - want.size()) << c.fat;
    for (const std::string& line : result.sessionLines) {
      EXPECT_TRUE(platform::text::startsWith(line, "[Skipped]: File")) << line;
      EXPECT_NE(line.find("FAT32 format and it can store files only less than 4 GB"), std::string::npos) << line;
    }
  }
}

// Entry 0 goes to engine two and entry 1 to engine one, but engine one's piece is written first,
// so the texts stand in the reverse of the names' order. In the rsync row of chosen files the
// index runs on across folders: x is 0, y 1, z 2 and top 3, which gives the engines 0, 1, 1, 0.
TEST_F(RunnerInputLists, RestoreListsCarryTheirFilesOnceAndRefuseUnsafeServerNames) {
  struct Case {
    const char* what;
    bool qarn;
    std::vector<RestoreListWriter::Item> chosen;
    std::string folder;
    // Refused names take no index: "ok.txt" is 0 and "sub/fine" is 1 in spite of the three refused
    // between them, so it goes to engine one. "Docs/sub/", a folder, is neither listed nor
    // refused. "Docsx/near" begins with the same text as the folder but does not lie below it.
    std::vector<std::string> found;
    std::vector<std::string> pieces;  // texts, in order written
    std::vector<int> engines;
    std::vector<std::string> refused;
  } cases[] = {
      {"one Qarn file: one piece, never one with the marker alone",
       true,
       {{"File", "/Users/a/report.txt", 10}},
       "",
       {},
       {"$$$$$$$$$$$$$$###############\n/Users/a/report.txt"},
       {1},
       {}},
      {"rsync files of two folders: one list per folder under its line",
       false,
       {{"File", "/d1/x", 1}, {"File", "/d1/y", 1}, {"File", "/d2/z", 1}, {"File", "top", 1}},
       "",
       {},
       {"/d1\ny", "/d1\nx", "/d2\nz", "/\ntop"},
       {0, 1, 1, 0},
       {}},
      {"Qarn search names below the folder, relative to its parent",
       true,
       {},
       "/Users/a/Docs",
       {"/Users/a/Docs/one.txt", "/Users/a/Docs/sub/", "/Users/a/Docs/sub/two.txt", "/Users/a/Docs/../../../etc/shadow",
        "/etc/passwd", "/Users/a/Docs/evil\n/etc/passwd", "/Users/a/Docsx/near"},
       {"/Users/a/\nDocs/sub/two.txt", "/Users/a/\nDocs/one.txt"},
       {0, 1},
       {"/Users/a/Docs/../../../etc/shadow", "/etc/passwd", "/Users/a/Docs/evil\n/etc/passwd", "/Users/a/Docsx/near"}},
      {"rsync search names relative to the folder",
       false,
       {},
       "/d1",
       {"ok.txt", "/abs", "../up", "sub/./x", "sub/fine", "cr\rname"},
       {"/d1\nsub/fine", "/d1\nok.txt"},
       {0, 1},
       {"/abs", "../up", "sub/./x", "cr\rname"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Numbering starts at 0 in each writer, so rows sharing one folder would overwrite each
    // other's pieces.
    const std::string folder = dir / ("restore" + std::to_string(n++));
    fs::create_directories(folder);
    RestoreListWriter w(c.qarn, [&](std::int64_t i) { return folder + "/piece_" + std::to_string(i); });
    std::vector<std::string> folders;
    ASSERT_TRUE(w.writeChosen(c.chosen, &folders)) << c.what;
    if (!c.folder.empty()) {
      ASSERT_TRUE(w.writeFound(c.folder, c.found)) << c.what;
    }
    std::vector<std::string> texts;
    std::vector<int> engines;
    for (const legacy::ListPiece& p : w.pieces()) {
      texts.push_back(readAll(p.path));
      engines.push_back(p.engine);
    }
    EXPECT_EQ(texts, c.pieces) << c.what;
    EXPECT_EQ(engines, c.engines) << c.what;
    EXPECT_EQ(w.refused(), c.refused) << c.what;
  }
}

// 1900 names fill both lists exactly, and no empty third piece may follow.
TEST_F(RunnerInputLists, NineteenHundredSearchResultsMakeOnePieceForEachEngine) {
  std::vector<std::string> names;
  for (int i = 0; i < 1900; ++i) names.push_back("f" + std::to_string(i));
  RestoreListWriter w(false, [&](std::int64_t i) { return pieces + "/r" + std::to_string(i); });
  ASSERT_TRUE(w.writeFound("/srv/folder", names));
  ASSERT_EQ(w.pieces().size(), 2u);
  for (const legacy::ListPiece& p : w.pieces()) {
    // The folder line is not an entry: the file holds 951 lines and reports 950.
    EXPECT_EQ(p.entries, 950u);
    EXPECT_TRUE(platform::text::startsWith(readAll(p.path), "/srv/folder\n"));
  }
  EXPECT_EQ(w.totalFileCount(), 1900);
}

}  // namespace
