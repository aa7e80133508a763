/*
 * Exercises HVZipFile end to end on real files in a temporary folder that belongs to the test's
 * fixture. Sources are written below src/, makeArchive packs them, extract unpacks them with a
 * Recorder as delegate, and the checks compare the files on disk with the calls the Recorder
 * noted. The command line tools zip and unzip act as an independent second opinion on the format.
 * Other cases damage, cut short or misname archives and put links and pipes in the way, then check
 * both the returned result and that files already there kept their content.
 */
#include "foundation/zip/HVZipFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/FileIO.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "testing/TestSupport.h"

namespace {

using platform::fileio::exists;
using platform::fileio::readFile;

// The generator is seeded and its output sequence is fixed by the C++ standard, so the same size
// and seed give the same bytes again. Tests use this to recompute the expected content instead of
// keeping a copy.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// ASSERT needs a function returning void and leaves just this helper, so a failed write is
// recorded while the calling test carries on. No test creates src/ beforehand; writing there
// counts on missing parent folders being made.
void writeFile(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(plomartest::writeWholeFile(path, bytes)) << path;
}

// Whole seconds only, and -1 when the file is missing, so a comparison with a real time fails
// instead of stopping the test.
std::time_t mtimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// Sets the access time along with the modification time; nanoseconds are zero so that nothing
// finer than a second can be lost on the way through the archive.
void setMtime(const std::string& path, std::time_t t) {
  const struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A local time with an even second count: zip dates keep two-second steps.
std::time_t fixedLocalTime() {
  std::tm tm{};
  tm.tm_year = 2021 - 1900;
  // Months count from zero, so 5 is June.
  tm.tm_mon = 5;
  tm.tm_mday = 15;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 30;
  // Zip dates carry local time without a zone. With -1 mktime works out itself whether summer time
  // applies; a fixed 0 could shift the expected time by an hour in some zones.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Runs a tool such as unzip with a limit of 60 seconds. Arguments are handed over as a list, so a
// password with a blank in it remains one argument.
platform::RunResult run(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd = {}) {
  platform::ProcessOptions o;
  o.executable = exe;
  o.arguments = args;
  o.workingDirectory = cwd;
  return platform::runProcess(o, std::chrono::seconds(60));
}

// Keeps the delegate calls in the order they came, so a test can compare whole lists, including
// that nothing extra was reported.
struct Recorder : HVZipFileDelegate {
  bool OverWriteOperation(const std::string& path) override {
    asked.push_back(path);
    return allowOverwrite;
  }
  void ErrorMessage(const std::string& message) override { errors.push_back(message); }
  void unarchivingCompleteForFile(const std::string& path) override {
    completed.push_back(path);
    // Raised from inside the completion call, so the flag is already set when extraction looks at
    // it ahead of the following entry.
    if (stopAfterFirst) stopAfterFirst->setShouldStopUnarching(true);
  }
  bool allowOverwrite = true;
  // Doubles as a switch: null means run to the end, anything else asks for a stop after the first
  // completed file. extract() points it at its own object, which is gone once that call returns.
  HVZipFile* stopAfterFirst = nullptr;
  std::vector<std::string> asked, errors, completed;
};

class HVZipFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running. With an empty root, path("src/x")
    // would become "/src/x" and the tests would write at the top of the file system.
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes `entries` (entry name -> source file below src/) into an archive.
  std::string makeArchive(const std::vector<std::pair<std::string, std::string>>& entries,
                          const std::string& password = {}, const std::string& name = "a.zip") {
    // The helper returns a value, so its checks are EXPECT and not ASSERT. Entries go in by list
    // order, which the tests rely on when they compare the order of completions.
    const std::string zip = path(name);
    HVZipFile z;
    // An empty password picks the overload without one, so "no password" and "empty password" are
    // not told apart by this helper.
    EXPECT_TRUE(password.empty() ? z.CreateZipFile2(zip) : z.CreateZipFile2(zip, password));
    for (const auto& [entry, source] : entries) EXPECT_TRUE(z.addFileToZip(path("src/" + source), entry)) << entry;
    EXPECT_TRUE(z.CloseZipFile2());
    return zip;
  }

  bool extract(const std::string& zip, const std::string& dest, bool overWrite,
               const std::shared_ptr<Recorder>& rec, const std::string& password = {}) {
    // A new object per call means that no stop flag, password or delegate carries over from an
    // earlier extraction.
    HVZipFile z;
    z.setDelegate(rec);
    // The extracting object exists only here, so the caller's placeholder is swapped for it before
    // the first callback can come.
    if (rec && rec->stopAfterFirst) rec->stopAfterFirst = &z;
    // Opening is expected to succeed even with a wrong password: traditional zip encryption covers
    // entry data, not the directory of names. The mismatch shows up later, in UnzipFileTo.
    EXPECT_TRUE(password.empty() ? z.UnzipOpenFile(zip) : z.UnzipOpenFile(zip, password));
    const bool ok = z.UnzipFileTo(dest, overWrite);
    EXPECT_TRUE(z.UnzipCloseFile());
    return ok;
  }

  plomartest::TempDir tmp_{"hvzip-test"};
  std::string root_;
};

TEST_F(HVZipFileTest, PasswordRoundTripKeepsContentAndTimeAndUnzipReadsIt) {
  const std::time_t when = fixedLocalTime();
  // The set covers a short file, one of zero bytes, data that deflate cannot shrink, data it
  // shrinks greatly, and a name with two-byte UTF-8 characters.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"small.txt", "hello zip\n"},
      {"empty.txt", ""},
      {"big.bin", randomBytes(300 * 1024, 7)},  // crosses every chunk size
      {"text.log", std::string(200 * 1024, 'x')},
      {"r\xc3\xa9sum\xc3\xa9.txt", "utf-8 name"},
  };
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [name, content] : files) {
    writeFile(path("src/" + name), content);
    setMtime(path("src/" + name), when);
    entries.push_back({"dir/" + name, name});
  }
  const std::string zip = makeArchive(entries, "s3cret pass");

  auto rec = std::make_shared<Recorder>();
  // Overwriting is off, but the destination is new, so no file can raise the question.
  EXPECT_TRUE(extract(zip, path("out"), false, rec, "s3cret pass"));
  EXPECT_TRUE(rec->errors.empty());
  // Fatal on purpose: the loop below indexes completed by the position in files.
  ASSERT_EQ(rec->completed.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string dest = path("out/dir/" + files[i].first);
    EXPECT_EQ(rec->completed[i], dest);
    EXPECT_EQ(readFile(dest).value_or("<missing>"), files[i].second) << dest;
    EXPECT_EQ(mtimeOf(dest), when) << dest;
  }

  // Debian's unzip accepts the archive and the password.
  const auto r = run("unzip", {"-q", "-P", "s3cret pass", zip, "-d", path("unzip-out")});
  EXPECT_EQ(r.exitCode, 0) << r.standardOutput << r.standardError;
  for (const auto& [name, content] : files)
    EXPECT_EQ(readFile(path("unzip-out/dir/" + name)).value_or("<missing>"), content) << name;
  // The date must also be right for another reader, not just survive a round trip through the same
  // class.
  EXPECT_EQ(mtimeOf(path("unzip-out/dir/big.bin")), when);
}

TEST_F(HVZipFileTest, WrongOrMissingPasswordWritesNothingAndFails) {
  writeFile(path("src/secret.txt"), std::string(10000, 's') + "end");
  // One compressible and one random source, so that a wrong key meets both kinds of entry data.
  writeFile(path("src/raw.bin"), randomBytes(20000, 3));
  const std::string zip = makeArchive({{"secret.txt", "secret.txt"}, {"raw.bin", "raw.bin"}}, "right");

  for (const std::string& password : {std::string("wrong"), std::string()}) {
    SCOPED_TRACE("password '" + password + "'");
    // The two rounds use "out-wrong" and "out-", so files from the first could not hide or fake a
    // result in the second.
    const std::string out = path("out-" + password);
    auto rec = std::make_shared<Recorder>();
    EXPECT_FALSE(extract(zip, out, true, rec, password));
    EXPECT_TRUE(rec->completed.empty());
    EXPECT_FALSE(exists(out + "/secret.txt"));
    EXPECT_FALSE(exists(out + "/raw.bin"));
    // Two equal messages for two entries: the first failure does not end the run, and the second
    // entry is still tried.
    EXPECT_EQ(rec->errors, (std::vector<std::string>{"Failed to reading zip file", "Failed to reading zip file"}));
  }
}

TEST_F(HVZipFileTest, PlainArchiveIsReadByUnzipAndArchivesOfZipAreReadBack) {
  writeFile(path("tree/a.txt"), "alpha");
  writeFile(path("tree/sub/b.txt"), "beta");
  writeFile(path("tree/sub/deeper/c.bin"), randomBytes(5000, 1));
  writeFile(path("src/a.txt"), "alpha");
  const std::string ours = makeArchive({{"a.txt", "a.txt"}});
  const auto test = run("unzip", {"-t", ours});
  EXPECT_EQ(test.exitCode, 0) << test.standardOutput;

  // zip writes folder entries ("sub/") as well as files.
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "zip -P" : "zip");
    // The archive sits beside tree/, not in it, because zip packs "." from inside tree/ and would
    // otherwise meet its own output.
    const std::string theirs = path(encrypted ? "theirs-enc.zip" : "theirs.zip");
    std::vector<std::string> args = {"-q", "-r", "-X"};
    if (encrypted) args.insert(args.end(), {"-P", "pw"});
    args.insert(args.end(), {theirs, "."});
    const auto made = run("zip", args, path("tree"));
    ASSERT_EQ(made.exitCode, 0) << made.standardOutput << made.standardError;

    const std::string out = path(encrypted ? "out-enc" : "out");
    auto rec = std::make_shared<Recorder>();
    EXPECT_TRUE(extract(theirs, out, false, rec, encrypted ? "pw" : ""));
    EXPECT_TRUE(rec->errors.empty());
    // The tree gives five entries: three files plus the folders sub/ and sub/deeper/.
    EXPECT_EQ(rec->completed.size(), 3u);  // files only, not the folder entries
    EXPECT_EQ(readFile(out + "/a.txt").value_or(""), "alpha");
    EXPECT_EQ(readFile(out + "/sub/b.txt").value_or(""), "beta");
    EXPECT_EQ(readFile(out + "/sub/deeper/c.bin").value_or(""), randomBytes(5000, 1));
  }
}

TEST_F(HVZipFileTest, BackslashNamesBecomeSubfolders) {
  writeFile(path("src/b.txt"), "inside a");
  // In C++ source "\\" is one backslash, so the second entry is stored as x\y\z.txt and has to
  // come out as x/y/z.txt, two folders deep.
  const std::string zip = makeArchive({{"a\\b.txt", "b.txt"}, {"x\\y\\z.txt", "b.txt"}});
  auto rec = std::make_shared<Recorder>();
  EXPECT_TRUE(extract(zip, path("out"), false, rec));
  EXPECT_EQ(readFile(path("out/a/b.txt")).value_or(""), "inside a");
  EXPECT_EQ(readFile(path("out/x/y/z.txt")).value_or(""), "inside a");
  EXPECT_EQ(rec->completed, (std::vector<std::string>{path("out/a/b.txt"), path("out/x/y/z.txt")}));
}

TEST_F(HVZipFileTest, EscapingNamesAreSkippedAndNothingLandsOutsideTheFolder) {
  writeFile(path("src/evil.txt"), "evil");
  writeFile(path("src/ok.txt"), "ok");
  // Outside the destination: <root>/outside (through a link already in the destination) and
  // <root>/escaped*.txt.
  ASSERT_TRUE(platform::fileio::createDirectories(path("outside")));
  // out/deep really exists, so "deep/../../escaped2.txt" would resolve to a place above out/ if
  // the system were left to follow it.
  ASSERT_TRUE(platform::fileio::createDirectories(path("out/deep")));
  ASSERT_EQ(::symlink(path("outside").c_str(), path("out/link").c_str()), 0);
  // The third name climbs out only once its backslash counts as a separator. The sixth would need
  // a new folder behind the link, so it also catches folders being made before the location is
  // checked. The last is nothing but "..".
  const std::vector<std::string> escaping = {
      "../escaped1.txt",
      "deep/../../escaped2.txt",
      "..\\escaped3.txt",
      path("escaped4.txt"),  // absolute
      "link/escaped5.txt",
      "link/sub/escaped6.txt",
      "..",
  };
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& name : escaping) entries.push_back({name, "evil.txt"});
  // The harmless entry comes last, which shows that the skipped ones do not end the extraction.
  entries.push_back({"ok.txt", "ok.txt"});
  const std::string zip = makeArchive(entries);

  auto rec = std::make_shared<Recorder>();
  // Skipped entries are not failures, so the result is still true.
  EXPECT_TRUE(extract(zip, path("out"), true, rec));
  EXPECT_EQ(rec->completed, (std::vector<std::string>{path("out/ok.txt")}));
  // Names 1 to 4 would land directly in the root folder; 5 and 6 would land behind the link and
  // are checked separately.
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(exists(path("escaped" + std::to_string(i) + ".txt"))) << i;
  EXPECT_FALSE(exists(path("outside/escaped5.txt")));
  EXPECT_FALSE(exists(path("outside/sub")));
  EXPECT_EQ(readFile(path("out/ok.txt")).value_or(""), "ok");
}

TEST_F(HVZipFileTest, OverwriteQuestion) {
  writeFile(path("src/f.txt"), "new");
  const std::string zip = makeArchive({{"f.txt", "f.txt"}});
  // One row per combination that matters. In the third row the delegate would refuse, but
  // overwriting was requested, so its answer must not count and it must not be asked.
  struct Case {
    bool overWrite;
    bool delegateAnswer;
    bool expectAsked;
    std::string expected;
  };
  for (const Case& c : {Case{false, false, true, "old"}, Case{false, true, true, "new"},
                        Case{true, false, false, "new"}}) {
    SCOPED_TRACE(std::to_string(c.overWrite) + std::to_string(c.delegateAnswer));
    // Put back for each case, since an earlier case may have left "new" there.
    writeFile(path("out/f.txt"), "old");
    auto rec = std::make_shared<Recorder>();
    rec->allowOverwrite = c.delegateAnswer;
    // A refused file is a skip and not an error, so the result stays true even when "old" is kept.
    EXPECT_TRUE(extract(zip, path("out"), c.overWrite, rec));
    EXPECT_EQ(readFile(path("out/f.txt")).value_or(""), c.expected);
    EXPECT_EQ(rec->asked.size(), c.expectAsked ? 1u : 0u);
    if (c.expectAsked) {
      EXPECT_EQ(rec->asked[0], path("out/f.txt"));
    }
    // A file that was kept is not reported complete.
    EXPECT_EQ(rec->completed.size(), c.expected == "new" ? 1u : 0u);
  }
  // Without a delegate the answer is yes.
  writeFile(path("out/f.txt"), "old");
  EXPECT_TRUE(extract(zip, path("out"), false, nullptr));
  EXPECT_EQ(readFile(path("out/f.txt")).value_or(""), "new");
}

TEST_F(HVZipFileTest, StopFlagEndsBeforeTheNextEntry) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 5; ++i) {
    writeFile(path("src/f" + std::to_string(i)), std::to_string(i));
    entries.push_back({"f" + std::to_string(i), "f" + std::to_string(i)});
  }
  const std::string zip = makeArchive(entries);

  auto rec = std::make_shared<Recorder>();
  HVZipFile dummy;
  // Any non-null pointer will do here, because extract() redirects it only when it is set.
  rec->stopAfterFirst = &dummy;  // replaced by the extracting object
  EXPECT_FALSE(extract(zip, path("out"), false, rec));
  EXPECT_EQ(rec->completed, (std::vector<std::string>{path("out/f0")}));
  EXPECT_FALSE(exists(path("out/f1")));

  // Second half: the flag is raised before extraction starts. UnzipFileTo must honour it rather
  // than clear it on entry, so not even f0 appears.
  HVZipFile z;
  ASSERT_TRUE(z.UnzipOpenFile(zip));
  z.setShouldStopUnarching(true);
  EXPECT_FALSE(z.UnzipFileTo(path("out2"), false));
  EXPECT_FALSE(exists(path("out2/f0")));
}

TEST_F(HVZipFileTest, DamagedEntryDataIsReportedAndLeavesTheOldFile) {
  // Random data is stored as-is by deflate (a damaged byte fails the CRC check); text is
  // compressed (a damaged byte usually breaks inflate).
  for (const bool random : {true, false}) {
    SCOPED_TRACE(random ? "stored" : "deflated");
    std::string content;
    if (random) {
      content = randomBytes(200000, 11);
    } else {
      // Spreads the numbers out, for example 7919 for i = 1 and 15838 - 10007 = 5831 for i = 2.
      // The text still compresses, but not down to a few bytes, so the middle of the archive stays
      // inside this entry. The largest product is about 158 million and fits an int.
      for (int i = 0; i < 20000; ++i) content += "line " + std::to_string(i * 7919 % 10007) + "\n";
    }
    writeFile(path("src/first.txt"), "first");
    writeFile(path("src/big"), content);
    writeFile(path("src/last.txt"), "last");
    const std::string zip = makeArchive({{"first.txt", "first.txt"}, {"big", "big"}, {"last.txt", "last.txt"}});
    std::string bytes = readFile(zip).value();
    // "big" dwarfs its two neighbours, so the middle of the archive lies in its data and the
    // headers stay intact. XOR with a nonzero value changes each of the 64 bytes for certain.
    for (std::size_t i = 0; i < 64; ++i) bytes[bytes.size() / 2 + i] ^= 0x5a;
    ASSERT_TRUE(platform::fileio::atomicWrite(zip, bytes));

    writeFile(path("out/big"), "previous");
    auto rec = std::make_shared<Recorder>();
    // Overwriting is allowed, so the old file survives because the new data failed, not because a
    // question was refused.
    EXPECT_FALSE(extract(zip, path("out"), true, rec));
    EXPECT_EQ(rec->errors, (std::vector<std::string>{"Failed to reading zip file"}));
    // The entry after the damaged one is still extracted.
    EXPECT_EQ(rec->completed, (std::vector<std::string>{path("out/first.txt"), path("out/last.txt")}));
    EXPECT_EQ(readFile(path("out/big")).value_or(""), "previous");
    // No scratch file is left beside it.
    const auto listing = run("ls", {"-A", path("out")});
    // With -A hidden names are listed too, so a leftover starting with a dot would show up here.
    EXPECT_EQ(listing.standardOutput, "big\nfirst.txt\nlast.txt\n");
    // The second round starts from an empty destination, so its listing shows just its own files.
    platform::fileio::removeAll(path("out"));
  }
}

TEST_F(HVZipFileTest, TruncatedArchiveFailsToOpenAndRepairRecoversWholeEntries) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 4; ++i) {
    // A different seed per file makes a mix-up of entries visible when the contents are compared.
    writeFile(path("src/f" + std::to_string(i)), randomBytes(3000, static_cast<unsigned>(i)));
    entries.push_back({"f" + std::to_string(i), "f" + std::to_string(i)});
  }
  const std::string zip = makeArchive(entries);
  std::string bytes = readFile(zip).value();
  // Cut inside the last entry's data: the central directory is gone.
  bytes.resize(bytes.size() - 700);
  ASSERT_TRUE(platform::fileio::atomicWrite(zip, bytes));

  HVZipFile z;
  EXPECT_FALSE(z.UnzipOpenFile(zip));
  // Runs before the real repair, which reads the same file again and would fail if this refused
  // call had emptied it.
  EXPECT_FALSE(HVZipFile::RepairZipFile(zip, zip));  // never onto itself

  std::uint64_t recovered = 0;
  ASSERT_TRUE(HVZipFile::RepairZipFile(zip, path("fixed.zip"), &recovered));
  // Three of four: the entry whose data was cut is not counted, and it is not written either, as
  // the missing f3 shows below.
  EXPECT_EQ(recovered, 3u);
  auto rec = std::make_shared<Recorder>();
  EXPECT_TRUE(extract(path("fixed.zip"), path("out"), false, rec));
  EXPECT_EQ(rec->completed.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(readFile(path("out/f" + std::to_string(i))).value_or(""), randomBytes(3000, static_cast<unsigned>(i)));
  EXPECT_FALSE(exists(path("out/f3")));
  EXPECT_EQ(run("unzip", {"-t", path("fixed.zip")}).exitCode, 0);

  EXPECT_FALSE(HVZipFile::RepairZipFile(path("missing.zip"), path("fixed2.zip")));
  // A failed repair leaves no output file, whether the source is missing or holds no entry.
  EXPECT_FALSE(exists(path("fixed2.zip")));
  writeFile(path("junk.zip"), "not a zip at all, not even close");
  EXPECT_FALSE(HVZipFile::RepairZipFile(path("junk.zip"), path("fixed3.zip")));
  EXPECT_FALSE(exists(path("fixed3.zip")));
}

TEST_F(HVZipFileTest, BadInputsGiveFailedResults) {
  HVZipFile z;
  // Closing without an open archive differs by side: false for writing here, true for reading two
  // lines below.
  EXPECT_FALSE(z.CloseZipFile2());  // never opened
  EXPECT_FALSE(z.addFileToZip(path("src/none"), "none"));
  EXPECT_TRUE(z.UnzipCloseFile());
  EXPECT_FALSE(z.UnzipFileTo(path("out"), true));
  EXPECT_FALSE(z.UnzipOpenFile(path("missing.zip")));
  // Starts with the letters of a zip signature but has no directory, so a check of the first two
  // bytes would not be enough.
  writeFile(path("text.zip"), "PK but not really");
  EXPECT_FALSE(z.UnzipOpenFile(path("text.zip")));
  // Missing parent folders of the archive are not created.
  EXPECT_FALSE(z.CreateZipFile2(path("no/such/folder/a.zip")));

  // Missing or unreadable sources add no entry; the archive stays good.
  writeFile(path("src/good.txt"), "good");
  writeFile(path("b.zip"), "an older file that is replaced");
  ASSERT_TRUE(z.CreateZipFile2(path("b.zip")));
  // Three refusals in a row: a missing source, a folder as source, and an empty entry name for a
  // good file. The same archive must then still take good.txt.
  EXPECT_FALSE(z.addFileToZip(path("src/missing.txt"), "missing.txt"));
  EXPECT_FALSE(z.addFileToZip(path("src"), "folder"));
  EXPECT_FALSE(z.addFileToZip(path("src/good.txt"), ""));
  EXPECT_TRUE(z.addFileToZip(path("src/good.txt"), "good.txt"));
  EXPECT_TRUE(z.CloseZipFile2());
  // -Z1 prints bare entry names, one per line, so the comparison proves that the refused sources
  // left no entry behind.
  const auto list = run("unzip", {"-Z1", path("b.zip")});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.standardOutput, "good.txt\n");
  {  // An object let go of while writing closes its archive.
    HVZipFile w;
    ASSERT_TRUE(w.CreateZipFile2(path("unclosed.zip")));
    ASSERT_TRUE(w.addFileToZip(path("src/good.txt"), "good.txt"));
  }
  EXPECT_EQ(run("unzip", {"-tq", path("unclosed.zip")}).exitCode, 0);

  // An archive without entries does not open; a destination that cannot be made fails.
  ASSERT_TRUE(z.CreateZipFile2(path("empty.zip")));
  EXPECT_TRUE(z.CloseZipFile2());
  auto rec = std::make_shared<Recorder>();
  HVZipFile e;
  e.setDelegate(rec);
  EXPECT_FALSE(e.UnzipOpenFile(path("empty.zip")));
  EXPECT_FALSE(e.UnzipFileTo(path("out-empty"), true));
  // "Failed" comes from the refused open, "Error occurs" from extracting with nothing open.
  EXPECT_EQ(rec->errors, (std::vector<std::string>{"Failed", "Error occurs"}));

  HVZipFile g;
  ASSERT_TRUE(g.UnzipOpenFile(path("b.zip")));
  // A folder cannot be made below a regular file. The call after it uses the same object and
  // succeeds, so a failed extraction must leave the archive open and usable from its first entry.
  EXPECT_FALSE(g.UnzipFileTo(path("src/good.txt/under-a-file"), true));
  EXPECT_TRUE(g.UnzipFileTo(path("out-good"), true));
  EXPECT_EQ(readFile(path("out-good/good.txt")).value_or(""), "good");
}

TEST_F(HVZipFileTest, LinksAndSpecialFilesAreNeitherFollowedNorWaitedOn) {
  struct Watchdog {  // a blocked open would otherwise hang the run
    // SIGALRM ends the process by default, so a blocked open costs at most two minutes. The
    // destructor cancels the alarm, which would otherwise strike a later test.
    Watchdog() { ::alarm(120); }
    ~Watchdog() { ::alarm(0); }
  } watchdog;
  writeFile(path("victim"), "keep");
  writeFile(path("src/good.txt"), "good");
  ASSERT_EQ(::symlink(path("victim").c_str(), path("link.zip").c_str()), 0);
  // Opening a pipe normally waits for the other end, and nobody opens it here, so a plain open
  // would hang for writing as well as for reading.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);

  HVZipFile z;
  EXPECT_FALSE(z.CreateZipFile2(path("link.zip")));  // a link in the archive's place
  // Had the link been followed, the replaced archive would have wiped this content.
  EXPECT_EQ(readFile(path("victim")).value_or(""), "keep");
  EXPECT_FALSE(z.CreateZipFile2(path("pipe")));
  ASSERT_TRUE(z.CreateZipFile2(path("c.zip")));
  EXPECT_FALSE(z.addFileToZip(path("pipe"), "pipe"));  // no writer will ever come
  EXPECT_TRUE(z.addFileToZip(path("src/good.txt"), "good.txt"));
  EXPECT_TRUE(z.CloseZipFile2());
  // The refused pipe left no entry, and the object was still usable after two refused archives.
  EXPECT_EQ(run("unzip", {"-Z1", path("c.zip")}).standardOutput, "good.txt\n");
}

}  // namespace
