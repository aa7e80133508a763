// Contract tests of tools/engine-sim: the real binary as a child process, against a store and
// source trees in temporary folders. By hand: `ctest -R EngineSim` in the build folder, or run
// build/tools/engine-sim/engine_sim_tests.

#include <gtest/gtest.h>
#include <algorithm>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <random>
#include <set>
#include <regex>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Record = std::map<std::string, std::string>;
using Env = std::map<std::string, std::string>;

// Turns attribute text back into the bytes it stands for, the reverse of what appendXmlEscaped()
// writes, so that records compare with real file names.
std::string decode(std::string v) {
  // The order counts: "&amp;" comes last. Decoded first, "&amp;lt;" would turn into "&lt;" and
  // then into "<", although the name held the four characters "&lt;".
  static const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&#10;", "\n"}, {"&#13;", "\r"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    // The search resumes behind the replaced text, so a "&" just produced is not read again as the
    // start of another entity: "&amp;amp;" ends as "&amp;" and not as "&".
    for (std::size_t at = v.find(from); at != std::string::npos; at = v.find(from, at + std::strlen(to)))
      v.replace(at, std::strlen(from), to);
  }
  return v;
}

// Complete attribute lines of an output text, as records.
std::vector<Record> records(const std::string& text) {
  std::vector<Record> out;
  // A value runs to the next quote, which works because quotes inside values arrive as "&quot;".
  // The pattern itself contains )" and so needs the re delimiter of the raw string. It is built
  // once, as waitFor() conditions parse the same output over and over.
  static const std::regex attr(R"re(([A-Za-z_]+)="([^"]*)")re");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line without its line end is not a record yet
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Column lines, which begin with "[", and plain messages such as "connection established" are
    // passed over, so a count of records is a count of XML lines.
    if (line.empty() || line[0] != '<') continue;
    Record r;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), attr); it != std::sregex_iterator(); ++it)
      r[(*it)[1]] = decode((*it)[2]);
    // The raw line goes in under a key the pattern cannot produce, since "#" is not among its name
    // characters; tests read it to check the length of a line.
    r["#line"] = line;
    out.push_back(r);
  }
  return out;
}

// What the run log's "process" lines give: each run's argument vector and environment.
struct ProcLine {
  std::vector<std::string> cmdline, environ;
};
std::vector<ProcLine> processLines(const std::string& log) {
  std::vector<ProcLine> out;
  for (const std::string& line : platform::text::split(plomartest::readWholeFile(log), "\n")) {
    std::optional<platform::Value> j = platform::json::parse(line);
    // The log may hold other events; a line that is not JSON or not a "process" event is passed
    // over, so the result counts runs and not lines.
    if (!j || (*j)["event"].asString() != "process") continue;
    ProcLine p;
    for (const platform::Value& v : (*j)["cmdline"].asArray()) p.cmdline.push_back(v.asString());
    for (const platform::Value& v : (*j)["environ"].asArray()) p.environ.push_back(v.asString());
    out.push_back(std::move(p));
  }
  return out;
}

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The same seed gives the same bytes in each run, as the standard fixes the output of mt19937, so
// a failure can be repeated. Any byte value can occur, zeros and line ends included.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Polls up to 600 times with 50 ms between, about 30 seconds in all, and returns at the first
// success. A timeout is only reported as false, so callers wrap the call in ASSERT_TRUE to end the
// test there.
bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// GoogleTest builds a fresh object for each test, so each has its own temporary folder, store,
// source tree and secret files. engine() runs the binary to its end, start() leaves it running for
// tests that steer or kill it; both go through options(). list() writes the item lists,
// backupArgs() builds the usual backup command line, and out(), err() and stored() lead to what a
// run has left.
class EngineSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    env["ENGINE_SIM_STORE"] = dir / "store";
    ASSERT_TRUE(plomartest::writeWholeFile(dir / "pw", "secret-password\n"));
    ASSERT_TRUE(plomartest::writeWholeFile(dir / "key", "private-key\n"));
    src = dir / "src";
    // The names carry what lists and XML output find hard: spaces and markup, accented UTF-8,
    // bytes that are not UTF-8, a final carriage return, and the ":" and "$" that separate the
    // fields of dedup items. The long one has 246 + 4 = 250 bytes, near the 255 that common file
    // systems allow, so a temporary name made by lengthening it would hardly fit.
    files = {{"docs/report.txt", "quarterly report\n"},
             {"docs/deep/nested/data.bin", randomBytes(300 * 1024, 7)},
             {"name with spaces & <xml>.txt", "odd name\n"},
             {"empty.txt", ""},
             {"r\xc3\xa9sum\xc3\xa9.txt", "accented\n"},
             {"r\xe9sum\xe9 \xff.txt", "not UTF-8\n"},
             {"carriage return\r", "a byte of the name\n"},
             {"price:1$2$3$4$5$6", "a plain name that reads like a dedup item\n"},
             {std::string(246, 'n') + ".txt", "a name of 250 characters\n"}};
    for (const auto& [rel, bytes] : files) ASSERT_TRUE(plomartest::writeWholeFile(src + "/" + rel, bytes));
  }

  platform::ProcessOptions options(const std::vector<std::string>& args, const Env& extra) const {
    platform::ProcessOptions o;
    o.executable = ENGINE_SIM_PATH;
    o.arguments = args;
    o.extraEnvironment = env;
    // Applied after the shared settings, so a test's own value wins when both name the same
    // variable.
    for (const auto& [k, v] : extra) o.extraEnvironment[k] = v;
    return o;
  }
  // Blocks until the run ends, with a limit of 60 seconds; tests that expect a hang or a long copy
  // use start() instead.
  platform::RunResult engine(const std::vector<std::string>& args, const Env& extra = {}) const {
    return platform::runProcess(options(args, extra), std::chrono::seconds(60));
  }
  // A run a test that ends early leaves hanging is ended with the test, and with the test program
  // at the latest.
  std::unique_ptr<platform::Process> start(const std::vector<std::string>& args, const Env& extra = {}) {
    platform::ProcessOptions o = options(args, extra);
    o.endWithParent = true;
    std::unique_ptr<platform::Process> p = platform::Process::spawn(o);
    if (p) {
      // A pidfd keeps naming this one process even after it has ended and its number has been
      // reused, which a stored pid would not. Where the call fails nothing is recorded, and
      // endWithParent is what remains.
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, p->pid(), 0));
      if (pidfd >= 0) started_.push_back(pidfd);
    }
    return p;
  }
  // Runs after a failed ASSERT too, so a hung or held engine does not outlive its test. For a run
  // that has already ended the signal fails without effect.
  void TearDown() override {
    for (int pidfd : started_) {
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      ::close(pidfd);
    }
  }

  // Writes the lines with a line end between them but none after the last, and returns the full
  // path, so a call can stand inside an option such as "--files-from=".
  std::string list(const std::string& name, const std::vector<std::string>& lines) const {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    EXPECT_TRUE(plomartest::writeWholeFile(dir / name, text));
    return dir / name;
  }
  std::vector<std::string> sourceItems() const {
    std::vector<std::string> items;
    for (const auto& [rel, bytes] : files) items.push_back(src + "/" + rel);
    return items;
  }

  // A core online backup's command line: the file options, the option set, port, destination.
  std::vector<std::string> backupArgs(const std::string& listFile, const std::string& tag) const {
    // The throttle and cancel files are named whether or not the test has written them; a test
    // that needs a pause, a rate or a cancel writes them itself. The account is spelled with a
    // capital letter here, while stored() looks in a lower-case folder, so backups also show that
    // the case is folded.
    return {"--files-from=" + listFile, "--o=" + dir / (tag + ".out"), "--e=" + dir / (tag + ".err"),
            "--relative", "--add-progress", "--xml-output", "--encode", "--timeout=900",
            "--bw-file=" + dir / "HVThrottle", "--pvt-key=" + dir / "key", "--password-file=" + dir / "pw",
            "--temp=" + dir.path(), "/", "--chk-cancel=" + dir / "intCancel", "--port=443",
            "Alice@storage.test::home/MyMac"};
  }
  std::string out(const std::string& tag) const { return plomartest::readWholeFile(dir / (tag + ".out")); }
  std::string err(const std::string& tag) const { return plomartest::readWholeFile(dir / (tag + ".err")); }
  std::string stored(const std::string& absolute) const { return dir / ("store/alice/home/MyMac" + absolute); }

  plomartest::TempDir dir{"engine-sim"};
  Env env;
  std::string src;
  std::vector<int> started_;  // pidfds of the runs start() began
  // Name below src and content of each source file, the reference for what backups and restores
  // must give back. The map's sorted order also fixes the order of sourceItems().
  std::map<std::string, std::string> files;
};

TEST_F(EngineSimTest, TheKeyTableNamesTheBuiltEngineForAllThreeKeys) {
  plomartest::TempKeyTable keys;
  for (const char* key : {"ExecuterPathQarn", "ExecuterPathDedupQarn", "ExecuterPath"})
    EXPECT_EQ(keys.value(key), ENGINE_SIM_PATH) << key;
  EXPECT_TRUE(fs::exists(keys.value("ExecuterPathQarn")));
}

// The whole round trip on one store: back up, compare the stored bytes, list, restore through an
// argument file and compare again. The later steps depend on what the first one stored.
TEST_F(EngineSimTest, BacksUpATreeListsItAndRestoresItByteForByte) {
  // Full rate and no cancel. Other tests write "-1" here to pause a run, and "3" into the cancel
  // file to stop it.
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "HVThrottle", "100"));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "intCancel", "1"));
  platform::RunResult backup = engine(backupArgs(list("File_0", sourceItems()), "b0"));
  ASSERT_TRUE(backup.started) << backup.error;
  EXPECT_EQ(backup.exitCode, 0) << err("b0");
  EXPECT_EQ(err("b0"), "");
  std::string text = out("b0");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<Record> done = records(text);
  ASSERT_EQ(done.size(), files.size()) << text;
  for (const Record& r : done) {
    EXPECT_GE(r.at("#line").size(), 76u);
    EXPECT_EQ(r.at("per"), "100");
    EXPECT_EQ(r.at("trf_type"), "FULL");
    EXPECT_EQ(r.at("offset"), r.at("size"));
    EXPECT_EQ(r.at("file_ver"), "1");
    std::string path = "/" + r.at("fname");  // online backups name files without their leading "/"
    // rfind() with position 0 tests for a prefix. It has to hold before the next line cuts off src
    // and its slash to get the key into files.
    ASSERT_TRUE(path.rfind(src, 0) == 0) << path;
    EXPECT_EQ(plomartest::readWholeFile(stored(path)), files.at(path.substr(src.size() + 1)));
  }
  std::size_t total = 0;
  for (const auto& [rel, bytes] : files) total += bytes.size();
  EXPECT_EQ(done.back().at("tottrf_sz"), std::to_string(total));

  // The listing: every stored file with its size and version; folders end with "/".
  platform::RunResult listing = engine({"--timeout=900", "--case", "--xml-output", "--encode", "--search",
                                        "--password-file=" + dir / "pw", "--port=443",
                                        "alice@storage.test::home/MyMac" + src});
  ASSERT_EQ(listing.exitCode, 0) << listing.standardError;
  std::map<std::string, Record> hits;
  for (const Record& r : records(listing.standardOutput)) hits[r.at("fname")] = r;
  for (const auto& [rel, bytes] : files) {
    // The listing names a file from the top of the account's area, so the computer's folder comes
    // first: "/MyMac", then the absolute source path. The backup output above gives the same file
    // without "MyMac" and without the leading "/".
    const std::string name = "/MyMac" + src + "/" + rel;
    // Checked first, and fatally, because operator[] on the next lines would add an empty record
    // for a missing name.
    ASSERT_TRUE(hits.count(name)) << name << "\n" << listing.standardOutput;
    EXPECT_EQ(hits[name].at("size"), std::to_string(bytes.size()));
    EXPECT_EQ(hits[name].at("file_ver"), "1");
    EXPECT_EQ(hits[name].at("restype"), "F");
  }
  EXPECT_EQ(hits.at("/MyMac" + src + "/docs/deep/").at("restype"), "D");

  // A restore passes its options in an argument file, as core restores do.
  std::vector<std::string> items;
  // Items are relative to the remote address, which already ends in src: "docs/report.txt" is
  // asked for as "/docs/report.txt".
  for (const auto& [rel, bytes] : files) items.push_back("/" + rel);
  std::string argFile = list("ArgData_0.txt", {"--files-from=" + list("Restore_0", items),
                                               "--o=" + dir / "r0.out", "--e=" + dir / "r0.err", "--relative",
                                               "--xml-output", "--password-file=" + dir / "pw",
                                               "--chk-cancel=" + dir / "intCancel", "--port=443",
                                               "alice@storage.test::home/MyMac/" + src + "/", dir / "restored"});
  platform::RunResult restore = engine({"--utf8-cmd=" + argFile});
  ASSERT_EQ(restore.exitCode, 0) << err("r0");
  EXPECT_EQ(err("r0"), "");
  EXPECT_EQ(records(out("r0")).size(), files.size());
  for (const auto& [rel, bytes] : files) {
    // Existence is checked apart from content because empty.txt is expected to be empty, so its
    // bytes alone would say little about whether it was restored.
    EXPECT_TRUE(fs::is_regular_file(dir / ("restored/" + rel))) << rel;
    EXPECT_EQ(plomartest::readWholeFile(dir / ("restored/" + rel)), bytes) << rel;
  }
}

// An image's renditions go up with "--thumbnail" under the image's own path, and the service keeps
// them apart: the listing names the image alone, with its thumbnail flag set while a rendition is
// kept, a restore of the folder brings back the account's files only, and the cleanup's
// companion paths delete the renditions.
TEST_F(EngineSimTest, RenditionsOfAnImageAreKeptApartFromTheFilesListedAndRestored) {
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "HVThrottle", "100"));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "intCancel", "1"));
  const std::string image = src + "/pics/photo.png";
  ASSERT_TRUE(plomartest::writeWholeFile(image, "the picture"));
  ASSERT_EQ(engine(backupArgs(list("File_0", {src + "/pics", image}), "b0")).exitCode, 0) << err("b0");
  const std::string thumbs = dir / "Thumbs_1";
  std::vector<std::string> renditions;
  // The renditions lie below the thumbs folder under the image's full path. With thumbs as the
  // source argument, they therefore go up under the image's own path plus a suffix.
  for (const char* suffix : {"_THINT", "_THSML", "_THTIN"}) {
    ASSERT_TRUE(plomartest::writeWholeFile(thumbs + image + suffix, std::string("rendition") + suffix));
    renditions.push_back(image + suffix);
  }
  platform::RunResult upload = engine({"--relative", "--timeout=90", "--password-file=" + dir / "pw",
                                       "--errlog-from=" + dir / "t.err", "--thumbnail", "--temp=" + dir.path(),
                                       "--files-from=" + list("Thumbs_list", renditions), thumbs, "--port=443",
                                       "alice@storage.test::home/MyMac"});
  ASSERT_EQ(upload.exitCode, 0) << upload.standardError << err("t");
  // This run has no "--xml-output", so its lines are columns and records() would find none; the
  // finished transfers are counted by their "[FULL]" column.
  std::size_t sent = 0;
  for (std::size_t at = upload.standardOutput.find("[FULL]"); at != std::string::npos;
       at = upload.standardOutput.find("[FULL]", at + 1))
    ++sent;
  EXPECT_EQ(sent, 3u) << upload.standardOutput;

  // Maps each listed name to its thumb flag. Comparing the whole map makes an extra entry, such as
  // a rendition listed as a file, fail the test as surely as a wrong flag.
  const auto listing = [&] {
    platform::RunResult found = engine({"--timeout=900", "--case", "--xml-output", "--encode", "--search",
                                        "--password-file=" + dir / "pw", "--port=443",
                                        "alice@storage.test::home/MyMac" + src + "/pics"});
    EXPECT_EQ(found.exitCode, 0) << found.standardError;
    std::map<std::string, std::string> thumbOf;
    for (const Record& r : records(found.standardOutput)) thumbOf[r.at("fname")] = r.at("thumb");
    return thumbOf;
  };
  const std::string listed = "/MyMac" + image;
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{listed, "1"}}));

  // A folder's restore takes what the listing names in it.
  std::vector<std::string> items;
  // Cuts "/MyMac" and src off the front, which leaves "/pics/photo.png", relative to the restore's
  // remote address.
  for (const auto& [fname, thumb] : listing()) items.push_back(fname.substr(("/MyMac" + src).size()));
  std::string argFile = list("ArgData_0.txt", {"--files-from=" + list("Restore_0", items), "--o=" + dir / "r0.out",
                                               "--e=" + dir / "r0.err", "--relative", "--xml-output",
                                               "--password-file=" + dir / "pw", "--chk-cancel=" + dir / "intCancel",
                                               "--port=443", "alice@storage.test::home/MyMac/" + src + "/",
                                               dir / "restored"});
  ASSERT_EQ(engine({"--utf8-cmd=" + argFile}).exitCode, 0) << err("r0");
  std::set<std::string> restored;
  for (const auto& e : fs::recursive_directory_iterator(dir / "restored"))
    if (e.is_regular_file()) restored.insert(fs::relative(e.path(), dir / "restored").string());
  EXPECT_EQ(restored, std::set<std::string>{"pics/photo.png"});

  // The cleanup names the image's companions beside it; each goes, the image stays.
  const std::string serverImage = "/MyMac" + image;
  platform::RunResult removed =
      engine({"--delete-items", "--xml-output", "--password-file=" + dir / "pw",
              "--files-from=" + list("Delete_0", {serverImage + "_THINT", serverImage + "_THSML", serverImage + "_THTIN"}),
              "--port=443", "alice@storage.test::home"});
  ASSERT_EQ(removed.exitCode, 0) << removed.standardError;
  EXPECT_EQ(removed.standardError, "");
  std::size_t deleted = 0;
  // Adds 1 for a record whose op is "deleted". The count() test comes first since at() throws on a
  // record without that attribute, which a closing summary need not have.
  for (const Record& r : records(removed.standardOutput)) deleted += r.count("op") && r.at("op") == "deleted";
  EXPECT_EQ(deleted, 3u) << removed.standardOutput;
  EXPECT_EQ(listing(), (std::map<std::string, std::string>{{listed, "0"}}));
  EXPECT_EQ(plomartest::readWholeFile(stored(image)), "the picture");
}

// Files with holes where the data starts, in the middle and at the end, beside one whose blocks
// cover it: each comes back with the same bytes and the same length, holes left as holes.
TEST_F(EngineSimTest, FilesWithHolesComeBackWithTheirBytesAndLength) {
  struct Piece {
    off_t at;
    std::string bytes;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    off_t length;
  };
  const off_t mb = 1 << 20;
  // The lengths follow from the pieces: "after the hole" has 14 characters, so hole-first.bin ends
  // at 4 MiB + 14 = 4194318. For hole-last.bin the 11 bytes of data end long before the length,
  // and ftruncate() below adds the hole up to 6 MiB.
  const std::vector<Case> cases = {
      {"solid.bin", {{0, randomBytes(5000, 3)}}, 5000},
      {"hole-first.bin", {{4 * mb, "after the hole"}}, 4 * mb + 14},
      {"hole-between.bin", {{0, "head"}, {3 * mb, "tail"}}, 3 * mb + 4},
      {"hole-last.bin", {{0, "only a head"}}, 6 * mb},
  };
  std::vector<std::string> items;
  for (const Case& c : cases) {
    const std::string path = src + "/holes/" + c.name;
    fs::create_directories(src + "/holes");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << c.name;
    // pwrite() beyond the current end leaves the range between unwritten, which file systems with
    // sparse files store as a hole.
    for (const Piece& p : c.pieces)
      ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), p.at), static_cast<ssize_t>(p.bytes.size())) << c.name;
    ASSERT_EQ(::ftruncate(fd, c.length), 0) << c.name;
    ::close(fd);
    items.push_back(path);
  }
  ASSERT_EQ(engine(backupArgs(list("File_0", items), "b0")).exitCode, 0) << err("b0");
  std::vector<std::string> restoreItems;
  for (const Case& c : cases) restoreItems.push_back(std::string("/holes/") + c.name);
  const std::string argFile = list("ArgData_0.txt", {"--files-from=" + list("Restore_0", restoreItems),
                                                     "--o=" + dir / "r0.out", "--e=" + dir / "r0.err", "--relative",
                                                     "--xml-output", "--password-file=" + dir / "pw",
                                                     "--chk-cancel=" + dir / "intCancel", "--port=443",
                                                     "alice@storage.test::home/MyMac/" + src + "/", dir / "restored"});
  ASSERT_EQ(engine({"--utf8-cmd=" + argFile}).exitCode, 0) << err("r0");
  for (const Case& c : cases) {
    const std::string original = src + "/holes/" + c.name;
    for (const std::string& copy : {stored(original), dir / (std::string("restored/holes/") + c.name)}) {
      struct stat st {};
      ASSERT_EQ(::stat(copy.c_str(), &st), 0) << copy;
      EXPECT_EQ(st.st_size, c.length) << copy;
      EXPECT_TRUE(plomartest::readWholeFile(copy) == plomartest::readWholeFile(original)) << copy;
      // st_blocks counts 512-byte units. solid.bin is left out because whole blocks can take more
      // room than the length: 5000 bytes in 4 KiB blocks occupy 8192. The other three have holes
      // of about 3 MiB or more.
      if (c.length > mb) {
        EXPECT_LT(st.st_blocks * 512, c.length) << copy << ": the holes were written out";
      }
    }
  }
}

// Three backups on one store: the first fills it, the second finds nothing to send, the third
// meets a changed file. The restore at the end asks for the version the third one replaced.
TEST_F(EngineSimTest, UnchangedFilesAreInSyncAndChangedOnesKeepTheirOldVersion) {
  const std::string report = src + "/docs/report.txt";
  std::string listFile = list("File_0", {report, src + "/empty.txt"});
  ASSERT_EQ(engine(backupArgs(listFile, "b0")).exitCode, 0);
  ASSERT_EQ(engine(backupArgs(listFile, "b1")).exitCode, 0);
  for (const Record& r : records(out("b1"))) EXPECT_EQ(r.at("trf_type"), "FILE IN SYNC") << r.at("#line");

  // The new text differs in length as well, 15 bytes against 17, so the change does not hang on
  // the modification time.
  ASSERT_TRUE(plomartest::writeWholeFile(report, "revised report\n"));
  ASSERT_EQ(engine(backupArgs(list("File_1", {report}), "b2")).exitCode, 0);
  std::vector<Record> changed = records(out("b2"));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].at("trf_type"), "INCREMENTAL");
  EXPECT_EQ(changed[0].at("file_ver"), "2");

  // "_HVVER001" names the first version; "--no-relative" restores it by its own name.
  std::string versionList = list("version", {report + "_HVVER001"});
  platform::RunResult restore =
      engine({"--files-from=" + versionList, "--no-relative", "--xml-output", "--password-file=" + dir / "pw",
              "--port=443", "alice@storage.test::home/MyMac/", dir / "old"});
  ASSERT_EQ(restore.exitCode, 0) << restore.standardError;
  EXPECT_EQ(plomartest::readWholeFile(dir / "old/report.txt"), "quarterly report\n");
  // Restoring an old version must leave the current one in the store alone.
  EXPECT_EQ(plomartest::readWholeFile(stored(report)), "revised report\n");
}

TEST_F(EngineSimTest, ASnapshotSearchGivesEachFileItsLatestVersionModifiedUpToTheEndDate) {
  const std::string report = src + "/docs/report.txt";
  // Sets access and modification time to a whole second after writing, since the write itself
  // would leave the current time. The ASSERTs in the lambda end only the lambda and not the test.
  const auto modifiedAt = [&](const std::string& text, std::int64_t when) {
    ASSERT_TRUE(plomartest::writeWholeFile(report, text));
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, report.c_str(), times, 0), 0);
  };
  modifiedAt("first\n", 1700000000);   // 2023/11/14 22:13:20 UTC
  ASSERT_EQ(engine(backupArgs(list("File_0", {report}), "s0")).exitCode, 0);
  modifiedAt("second\n", 1710000000);  // 2024/03/09 16:00:00 UTC
  ASSERT_EQ(engine(backupArgs(list("File_1", {report}), "s1")).exitCode, 0);
  const std::string name = "/MyMac" + report;
  // The two versions date from 1700000000 and 1710000000. 1705000000 lies between them and gives
  // version 1, and so does one second before 16:00:00 on the later day. The day alone counts to
  // its last second, and the exact second is included, so both give version 2. 1690000000 is
  // before the first version and gives no hit; a text that is no date ends the run with status 2.
  struct Case {
    const char* end;
    int exitCode;
    const char* version;  // of the one hit; "" for none
  } cases[] = {
      {"1705000000", 0, "1"},           {"2024/03/09 15:59:59", 0, "1"}, {"2024/03/09", 0, "2"},
      {"2024-03-09 16:00:00", 0, "2"},  {"1690000000", 0, ""},           {"last tuesday", 2, ""},
  };
  for (const Case& c : cases) {
    platform::RunResult r = engine({"--timeout=900", "--all", "--xml-output", "--encode", "--snap-shot2",
                                    "--snapshot-sdate=0", std::string("--snapshot-edate=") + c.end, "--case",
                                    "--password-file=" + dir / "pw", "--port=443",
                                    "alice@storage.test::home/MyMac" + src + "/docs/"});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.end << ": " << r.standardError;
    std::vector<std::string> versions;
    for (const Record& hit : records(r.standardOutput))
      if (hit.at("fname") == name) versions.push_back(hit.at("file_ver"));
    EXPECT_EQ(versions, *c.version ? std::vector<std::string>{c.version} : std::vector<std::string>{}) << c.end;
  }
}

TEST_F(EngineSimTest, ALocalDriveUploadToStandardOutputStartsWithTheLineItsReaderPassesOver) {
  // The one-shot upload of a local drive: its output on standard output, every line after the
  // first recorded.
  const std::string dest = dir / "disk/Backups/alice/MyMac";
  std::vector<std::string> items = sourceItems();
  platform::RunResult upload =
      engine({"--encode", "--no-versions", "--def-local=1", "--password-file=" + dir / "pw",
              "--portable-dest=" + dir / "disk/Backups/alice", "--portable", "--no-relative", "--xml-output",
              "--enc-opt", "--add-progress", "--timeout=120", "--temp=" + dir.path(),
              "--files-from=" + list("upload", items), "/", "--port=443", "alice@storage.test::home" + dest});
  ASSERT_EQ(upload.exitCode, 0) << upload.standardError;
  const std::vector<std::string> lines = platform::text::split(upload.standardOutput, "\n");
  ASSERT_GT(lines.size(), 1u);
  EXPECT_EQ(lines[0], "connection established");
  std::set<std::string> recorded;
  for (const Record& r : records(upload.standardOutput.substr(lines[0].size() + 1)))
    if (r.at("per") == "100") recorded.insert(r.at("fname"));
  // Here the names keep their leading "/", unlike those of an online backup, so they equal the
  // list's lines as they stand.
  EXPECT_EQ(recorded, std::set<std::string>(items.begin(), items.end()));
}

TEST_F(EngineSimTest, APausedRunTransfersNothingUntilTheThrottleFileChanges) {
  // Has to be there before the start, or the run could move files before it is paused.
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "HVThrottle", "-1"));
  auto engineProcess = start(backupArgs(list("File_0", sourceItems()), "p"));
  ASSERT_TRUE(engineProcess);
  // The output file shows that the run is up; checks made earlier would pass just because the
  // process had not begun.
  ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "p.out"); }));
  // Still running, still nothing moved.
  EXPECT_FALSE(engineProcess->wait(std::chrono::milliseconds(800)));
  EXPECT_TRUE(records(out("p")).empty());
  // Not even the computer's folder exists in the store, so the pause takes hold before the first
  // write there.
  EXPECT_FALSE(fs::exists(dir / "store/alice/home/MyMac"));

  // An atomic replacement, so the running engine cannot read a half-written value.
  ASSERT_TRUE(platform::fileio::atomicWrite(dir / "HVThrottle", "100"));
  ASSERT_TRUE(engineProcess->wait(std::chrono::seconds(60)));
  EXPECT_EQ(engineProcess->exitCode(), 0);
  std::size_t finished = 0;
  for (const Record& r : records(out("p"))) finished += r.at("per") == "100";
  EXPECT_EQ(finished, files.size());
}

TEST_F(EngineSimTest, ACancelledRunStopsWithoutLeavingAPartialFile) {
  const std::string big = src + "/big.bin";
  // A small first version goes in first, so that the cancelled run has something it could damage.
  ASSERT_TRUE(plomartest::writeWholeFile(big, "first\n"));
  ASSERT_EQ(engine(backupArgs(list("File_first", {big}), "first")).exitCode, 0);
  ASSERT_TRUE(plomartest::writeWholeFile(big, randomBytes(2 << 20, 3)));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "HVThrottle", "50"));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "intCancel", "1"));
  // 50 % of 200,000 bytes/s: the copy would take about 20 s.
  auto engineProcess =
      start(backupArgs(list("File_0", {src + "/docs/report.txt", big}), "c"), {{"ENGINE_SIM_FULL_RATE", "200000"}});
  ASSERT_TRUE(engineProcess);
  // The first file is done and the big one is on its way.
  ASSERT_TRUE(waitFor([&] {
    // The name loses its leading "/" because online backups print it that way. A record below 100
    // percent means that the copy has begun and not ended.
    for (const Record& r : records(out("c")))
      if (r.at("fname") == big.substr(1) && r.at("per") != "100") return true;
    return false;
  })) << out("c");
  ASSERT_TRUE(platform::fileio::atomicWrite(dir / "intCancel", "3"));
  ASSERT_TRUE(engineProcess->wait(std::chrono::seconds(30)));
  // A cancel is an orderly end, with status 0; the kills in other tests show up as a signal
  // instead.
  EXPECT_EQ(engineProcess->exitCode(), 0);
  for (const Record& r : records(out("c"))) {
    if (r.at("fname") == big.substr(1)) {
      EXPECT_NE(r.at("per"), "100");
    }
  }
  EXPECT_TRUE(fs::exists(stored(src + "/docs/report.txt")));
  // The interrupted change left the stored file and its versions as they were.
  EXPECT_EQ(plomartest::readWholeFile(stored(big)), "first\n");
  // No entry in the versions folder: the stored file must not be set aside before its replacement
  // is complete.
  EXPECT_FALSE(fs::exists(dir / ("store/alice/versions/home/MyMac" + big)));
  // Walks the whole store for the prefix that temporaryName() gives; a hit would be a partial copy
  // left behind.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "store"))
    EXPECT_EQ(entry.path().filename().string().find(".engine-sim-"), std::string::npos) << entry.path();
}

TEST_F(EngineSimTest, InjectedFaultsShowInTheOutputErrorAndExitStatus) {
  // One fault, switched on by environment variables, and what it must leave behind. The records
  // field counts the complete XML lines in the output file.
  struct Case {
    const char* name;
    Env env;
    int exitCode;
    std::size_t records;
    std::function<void(const std::string& out, const std::string& err)> check;
  };
  // Each run gets two files, so an undisturbed one gives two records. A fault after the first file
  // leaves one, and so does a cut last line, which records() does not count.
  const std::vector<Case> cases = {
      {"network error at the start", {{"ENGINE_SIM_NETWORK_ERROR", "1"}}, 1, 0,
       [](const std::string&, const std::string& e) { EXPECT_NE(e.find("Network is unreachable"), std::string::npos); }},
      {"name lookup error after one file",
       {{"ENGINE_SIM_NETWORK_ERROR", "nbqarn: getaddrinfo storage.test: Name or service not known"},
        {"ENGINE_SIM_FAULT_AFTER", "1"}},
       1, 1,
       [](const std::string&, const std::string& e) { EXPECT_EQ(e, "nbqarn: getaddrinfo storage.test: Name or service not known\n"); }},
      {"a given exit status", {{"ENGINE_SIM_EXIT_STATUS", "7"}}, 7, 2, nullptr},
      {"error text while the run goes on", {{"ENGINE_SIM_ERROR_TEXT", "@ERROR: account has been blocked"}}, 0, 2,
       [](const std::string&, const std::string& e) { EXPECT_EQ(e, "@ERROR: account has been blocked\n"); }},
      {"output cut mid-line", {{"ENGINE_SIM_CUT_LAST_LINE", "1"}}, 0, 1,
       [](const std::string& o, const std::string&) {
         ASSERT_FALSE(o.empty());
         EXPECT_NE(o.back(), '\n');
         EXPECT_EQ(std::count(o.begin(), o.end(), '\n'), 1);
       }},
      {"a whole last line without its line end", {{"ENGINE_SIM_CUT_LAST_LINE", "end"}}, 0, 1,
       [](const std::string& o, const std::string&) {
         ASSERT_FALSE(o.empty());
         // The record is whole up to its closing " />" and lacks just the line end.
         EXPECT_EQ(o.substr(o.size() - 3), " />");
       }},
      {"bytes that are not UTF-8", {{"ENGINE_SIM_INVALID_UTF8", "1"}}, 0, 2,
       [](const std::string& o, const std::string&) { EXPECT_NE(o.find('\x8e'), std::string::npos); }},
      {"slow split lines", {{"ENGINE_SIM_SPLIT_LINES", "1"}, {"ENGINE_SIM_SPLIT_MS", "20"}}, 0, 2, nullptr},
      {"a late output file", {{"ENGINE_SIM_LATE_OUTPUT_MS", "50"}, {"ENGINE_SIM_SLOW_MS", "10"}}, 0, 2, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own tag and so its own output and error files. The store is shared, so
    // later cases find both files stored already; that changes the transfer type but not the
    // number of records.
    std::string tag = "f" + std::to_string(n++);
    platform::RunResult r = engine(backupArgs(list("F_" + tag, {src + "/docs/report.txt", src + "/empty.txt"}), tag), c.env);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(records(out(tag)).size(), c.records) << out(tag);
    if (c.check) c.check(out(tag), err(tag));
  }
}

TEST_F(EngineSimTest, FailTheFirstRunsCountsAcrossProcessesAndAHangEndsOnlyByAKill) {
  std::string listFile = list("File_0", {src + "/docs/report.txt"});
  // Three separate processes get this setting: the first two must fail and the third succeed, so
  // the count has to outlive a process.
  Env failTwice = {{"ENGINE_SIM_FAIL_FIRST", "2"}, {"ENGINE_SIM_FAIL_KEY", "backup"}};
  EXPECT_EQ(engine(backupArgs(listFile, "a"), failTwice).exitCode, 1);
  EXPECT_EQ(engine(backupArgs(listFile, "b"), failTwice).exitCode, 1);
  EXPECT_NE(err("b").find("Network is unreachable"), std::string::npos);
  EXPECT_EQ(engine(backupArgs(listFile, "c"), failTwice).exitCode, 0);
  EXPECT_EQ(records(out("c")).size(), 1u);

  auto hung = start(backupArgs(listFile, "h"), {{"ENGINE_SIM_HANG", "1"}});
  ASSERT_TRUE(hung);
  EXPECT_FALSE(hung->wait(std::chrono::milliseconds(300)));
  ASSERT_TRUE(hung->kill(9));
  ASSERT_TRUE(hung->wait(std::chrono::seconds(10)));
  // The signal number proves that the kill ended it and that it did not exit by itself a moment
  // before.
  EXPECT_EQ(hung->termSignal(), 9);
  EXPECT_TRUE(records(out("h")).empty());

  // Hanging after the work: every line is out, the process never exits by itself.
  auto late = start(backupArgs(listFile, "e"), {{"ENGINE_SIM_HANG", "end"}});
  ASSERT_TRUE(late);
  // Waits for the finished line before testing the hang, which is what tells this mode from a hang
  // at the start.
  ASSERT_TRUE(waitFor([&] { return records(out("e")).size() == 1; }));
  EXPECT_FALSE(late->wait(std::chrono::milliseconds(300)));
  ASSERT_TRUE(late->kill(9));
  ASSERT_TRUE(late->wait(std::chrono::seconds(10)));
}

// A held run has written all its output and stays until the hold file goes or a cancel comes; a
// run whose list does not name the text is not held.
TEST_F(EngineSimTest, AHeldRunEndsWhenItsHoldFileGoesOrOnACancel) {
  const std::string hold = dir / "hold", steering = dir / "steering.log";
  const std::string listFile = list("File_held", {src + "/docs/report.txt"});
  ASSERT_TRUE(plomartest::writeWholeFile(hold, ""));
  // Hides the fixture's env inside this test. options() still adds the fixture's settings, so the
  // store stays in place.
  const Env env = {{"ENGINE_SIM_HOLD_WHILE", hold}, {"ENGINE_SIM_HOLD_LIST", "File_held"}, {"ENGINE_SIM_STEERING_LOG", steering}};
  // The hold file exists, but this list is called File_free and does not contain File_held, so the
  // run goes through and leaves no steering log.
  EXPECT_EQ(engine(backupArgs(list("File_free", {src + "/docs/report.txt"}), "free"), env).exitCode, 0);
  EXPECT_FALSE(fs::exists(steering));

  auto held = start(backupArgs(listFile, "h"), env);
  ASSERT_TRUE(held);
  // The log line says that the run has reached the hold. Until the file exists readFile() gives
  // nothing, and value_or() turns that into a text that does not match.
  ASSERT_TRUE(waitFor([&] { return platform::fileio::readFile(steering).value_or("") == "held\n"; }));
  EXPECT_EQ(records(out("h")).size(), 1u);
  EXPECT_TRUE(held->isRunning());
  fs::remove(hold);
  ASSERT_TRUE(held->wait(std::chrono::seconds(30)));
  EXPECT_EQ(held->exitCode(), 0);

  ASSERT_TRUE(plomartest::writeWholeFile(hold, ""));
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "intCancel", "1"));
  auto cancelled = start(backupArgs(listFile, "c"), env);
  ASSERT_TRUE(cancelled);
  // The log is appended to, so the second hold shows as a second line.
  ASSERT_TRUE(waitFor([&] { return platform::fileio::readFile(steering).value_or("") == "held\nheld\n"; }));
  ASSERT_TRUE(platform::fileio::atomicWrite(dir / "intCancel", "3"));
  ASSERT_TRUE(cancelled->wait(std::chrono::seconds(30)));
  EXPECT_EQ(cancelled->exitCode(), 0);
  // The hold file is still there, which leaves the cancel as what ended the run.
  EXPECT_TRUE(fs::exists(hold));
}

TEST_F(EngineSimTest, EachRunLogsItsExpandedArgumentsWithSecretsMasked) {
  const std::string log = dir / "args.log";
  // The text to encode is passed in a command file, so the log must show the expanded arguments,
  // with this one masked, and not just the "--utf8-cmd=" that was given.
  std::string cmd = list("TempFile", {"--string-encode=hunter2", "--out-file=" + dir / "encoded"});
  platform::RunResult encode = engine({"--utf8-cmd=" + cmd}, {{"ENGINE_SIM_ARGS_LOG", log}});
  EXPECT_EQ(encode.exitCode, 0) << encode.standardError;
  // Lowercase hex with two digits to a byte: seven characters become 14 digits, with no line end
  // after them.
  EXPECT_EQ(plomartest::readWholeFile(dir / "encoded"), "68756e74657232");
  platform::RunResult net = engine(backupArgs(list("File_0", {src + "/empty.txt"}), "n"),
                                   {{"ENGINE_SIM_ARGS_LOG", log},
                                    {"ENGINE_SIM_NETWORK_ERROR", "nbqarn: getaddrinfo storage.test"},
                                    {"ENGINE_SIM_FAULT_STREAM", "stderr"}});
  EXPECT_EQ(net.exitCode, 1);
  // With the fault stream set to stderr the message leaves on the process's own standard error,
  // and the file named by "--e=" stays empty.
  EXPECT_EQ(net.standardError, "nbqarn: getaddrinfo storage.test\n");
  EXPECT_EQ(err("n"), "");
  std::string text = plomartest::readWholeFile(log);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("\"--string-encode=****\""), std::string::npos);
  EXPECT_NE(text.find("\"Alice@storage.test::home/MyMac\""), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(EngineSimTest, EveryRunLogsItsArgumentVectorAndEnvironmentAsProcShowsThem) {
  const std::string log = dir / "runs.log";
  // Names a command file that does not exist, so this run ends with status 2; it must be logged
  // all the same.
  const std::vector<std::string> refused = {"--utf8-cmd=" + dir / "no-such-file"};
  const std::vector<std::string> backup = backupArgs(list("File_0", {src + "/empty.txt"}), "p");
  EXPECT_EQ(engine(refused, {{"ENGINE_SIM_RUN_LOG", log}, {"PROC_MARK", "first"}}).exitCode, 2);
  EXPECT_EQ(engine(backup, {{"ENGINE_SIM_RUN_LOG", log}, {"PROC_MARK", "second"}}).exitCode, 0) << err("p");
  const std::vector<ProcLine> seen = processLines(log);
  ASSERT_EQ(seen.size(), 2u) << plomartest::readWholeFile(log);
  int n = 0;
  for (const auto& [args, mark] : {std::pair{refused, "first"}, std::pair{backup, "second"}}) {
    // The logged vector starts with the program's path and then holds the arguments as passed:
    // "--utf8-cmd=" stays unexpanded here, unlike in the arguments log.
    std::vector<std::string> argv = {ENGINE_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_EQ(seen[n].cmdline, argv);
    EXPECT_TRUE(holds(seen[n].environ, std::string("PROC_MARK=") + mark));
    EXPECT_TRUE(holds(seen[n].environ, "ENGINE_SIM_RUN_LOG=" + log));
    ++n;
  }
}

TEST_F(EngineSimTest, SecretsMustArriveAsFilesAndMatchTheAccount) {
  std::string listFile = list("File_0", {src + "/docs/report.txt"});
  std::vector<std::string> args = backupArgs(listFile, "s0");
  // Replaces the file's path with the password itself. The run must fail with status 5, as for a
  // mismatch, although the text is the one the file holds.
  for (std::string& a : args)
    if (a.rfind("--password-file=", 0) == 0) a = "--password-file=secret-password";
  platform::RunResult inline_ = engine(args);
  EXPECT_EQ(inline_.exitCode, 5);
  EXPECT_NE(err("s0").find("password mismatch"), std::string::npos);
  EXPECT_TRUE(records(out("s0")).empty());

  // From here the account has a recorded password. First it differs from the one in the file and
  // the run is refused; once it is the same, the run goes through.
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "store/alice/password", "another-password\n"));
  EXPECT_EQ(engine(backupArgs(listFile, "s1")).exitCode, 5);
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "store/alice/password", "secret-password\n"));
  EXPECT_EQ(engine(backupArgs(listFile, "s2")).exitCode, 0);

  // An account of its own key: a run without "--pvt-key=" is refused, one with the key file runs.
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "store/alice/pvtkey", "own-key\n"));
  // The stored key ends with a line end and this one does not, so the match must not depend on a
  // trailing line end.
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "key", "own-key"));
  std::vector<std::string> keyless = backupArgs(listFile, "s3");
  std::erase_if(keyless, [](const std::string& a) { return a.rfind("--pvt-key=", 0) == 0; });
  EXPECT_EQ(engine(keyless).exitCode, 5);
  EXPECT_NE(err("s3").find("encryption verification failed"), std::string::npos);
  EXPECT_TRUE(records(out("s3")).empty());
  EXPECT_EQ(engine(backupArgs(listFile, "s4")).exitCode, 0) << err("s4");
}

TEST_F(EngineSimTest, MissingAndUnreadableItemsBecomePerFileErrorLines) {
  const std::string missing = src + "/gone.txt";
  // A FIFO stands for items that exist but are not regular files. It has no writer, so an engine
  // that opened it for a plain blocking read would hang, and the run would hit its time limit.
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0600), 0);
  platform::RunResult r = engine(backupArgs(list("File_0", {missing, src + "/pipe", src + "/empty.txt"}), "m"));
  EXPECT_EQ(r.exitCode, 0);
  // An exact match: the missing file is an error, the FIFO is not. That one is noted in the output
  // file instead, where the note does not count as a record.
  EXPECT_EQ(err("m"), "IOERROR [" + missing + "], : No such file or directory\n");
  std::string o = out("m");
  EXPECT_NE(o.find("skipping non-regular file \"" + src + "/pipe\""), std::string::npos);
  EXPECT_EQ(records(o).size(), 1u);
}

TEST_F(EngineSimTest, DeletionsMoveFilesToTheTrashAndShowInTheIndex) {
  const std::string report = src + "/docs/report.txt";
  ASSERT_EQ(engine(backupArgs(list("File_0", {report}), "b")).exitCode, 0);
  // Taken before the deletion, as the baseline: the last index in it is where the query at the end
  // starts.
  platform::RunResult before = engine({"--xml-output", "--search", "--file-index64=0", "--app-index64",
                                       "--password-file=" + dir / "pw", "--port=443", "alice@storage.test::home/MyMac"});
  std::vector<Record> index = records(before.standardOutput);
  ASSERT_GE(index.size(), 2u);
  EXPECT_EQ(index.back().at("index"), std::to_string(index.size() - 1));

  // One stored file and one never sent. The run ends with status 0 all the same, gives one
  // "deleted" record and a closing count of 1, and names the other file on standard error.
  std::string deleteList = list("DeleteFiles.txt", {"/MyMac" + report, "/MyMac" + src + "/never.txt"});
  platform::RunResult del = engine({"--delete-items", "--no-relative", "--password-file=" + dir / "pw",
                                    "--files-from=" + deleteList, "--xml-output", "--port=443",
                                    "alice@storage.test::home/"});
  EXPECT_EQ(del.exitCode, 0);
  std::vector<Record> lines = records(del.standardOutput);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("op"), "deleted");
  EXPECT_EQ(lines[0].at("fname"), "/MyMac" + report);
  EXPECT_EQ(lines[1].at("tot_items_deleted"), "1");
  EXPECT_NE(del.standardError.find("IOERROR [/MyMac" + src + "/never.txt]"), std::string::npos);
  EXPECT_NE(del.standardError.find("No such file or directory"), std::string::npos);
  // Gone from its place, yet the search in the trash below still finds it.
  EXPECT_FALSE(fs::exists(stored(report)));

  platform::RunResult trash = engine({"--xml-output", "--search", "--trash", "--password-file=" + dir / "pw",
                                      "--port=443", "alice@storage.test::home/MyMac" + report});
  std::vector<Record> hits = records(trash.standardOutput);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].at("in_trash"), "1");

  platform::RunResult after = engine({"--xml-output", "--search", "--file-index64=" + index.back().at("index"),
                                      "--app-index64", "--password-file=" + dir / "pw", "--port=443",
                                      "alice@storage.test::home/"});
  std::vector<Record> changes = records(after.standardOutput);
  // Starting from the old last index leaves out the older entries. The deleted file comes first,
  // and last_recreate_time is still the one seen before, so a deletion must not alter it.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].at("fname"), "/MyMac" + report);
  EXPECT_EQ(changes[0].at("last_recreate_time"), index.back().at("last_recreate_time"));
}

// A dedup server keeps a device's files under its nick name: a run to the module's top puts them
// there, a run that names a folder puts them in that folder inside the device's.
TEST_F(EngineSimTest, ADedupRunThatNamesAFolderStoresInsideTheDevicesFolder) {
  const std::string report = src + "/docs/report.txt";
  struct Case {
    const char* destination;
    std::string where;
  } cases[] = {
      {"alice@storage.test::home/", "MyMac" + report},
      {"alice@storage.test::home/MyMac/", "MyMac/MyMac" + report},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    // Each case starts from an empty store, so the one report.txt found below comes from this
    // case's run.
    fs::remove_all(dir / "store");
    const std::string name = "k" + std::to_string(n++);
    std::vector<std::string> dedup = {"--files-from=" + list("File_" + name, {report}), "--o=" + dir / (name + ".out"),
                                      "--e=" + dir / (name + ".err"), "--relative", "--xml-output",
                                      "--nick-name=MyMac", "--device-id=D1", "--password-file=" + dir / "pw",
                                      "/", "--port=443", c.destination};
    ASSERT_EQ(engine(dedup).exitCode, 0) << err(name);
    std::vector<std::string> found;
    std::error_code ec;
    // Takes an error code so that a missing store does not throw; the list then stays empty and
    // the size check reports it.
    for (const auto& e : fs::recursive_directory_iterator(dir / "store", ec))
      if (e.is_regular_file() && e.path().filename() == "report.txt") found.push_back(e.path().string());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(platform::text::endsWith(found[0], "/" + c.where)) << found[0];
  }
}

TEST_F(EngineSimTest, LinkRunsPlaceStoredContentUnderANewPath) {
  const std::string report = src + "/docs/report.txt";
  // Puts the content into the store first. Its checksum, taken from the record, is what the link
  // request refers to later.
  std::vector<std::string> dedup = {"--files-from=" + list("File_0", {report}), "--o=" + dir / "d.out",
                                    "--e=" + dir / "d.err", "--relative", "--xml-output", "--seekid",
                                    "--nick-name=MyMac", "--device-id=D1", "--password-file=" + dir / "pw",
                                    "/", "--port=443", "alice@storage.test::home"};
  ASSERT_EQ(engine(dedup).exitCode, 0) << err("d");
  std::vector<Record> backedUp = records(out("d"));
  ASSERT_EQ(backedUp.size(), 1u);
  const std::string checksum = backedUp[0].at("chk");
  EXPECT_EQ(checksum, "6c88f0a21babcdba2ed8c37b1afe7707");  // MD5 of "quarterly report\n"
  // Seek ids are stable: the checksum listing of the same file under the same computer folder
  // names the same full-path seek id.
  platform::RunResult chk = engine({"--create-chk", "--server-root=MyMac",
                                    "--files-from=" + list("input_0.txt", {report}), "--xml-output"});
  ASSERT_EQ(chk.exitCode, 0);
  // The checksum line ends with the full-path id, so what follows the last "$" is that id and the
  // line end.
  EXPECT_EQ(chk.standardOutput.substr(chk.standardOutput.rfind('$') + 1), backedUp[0].at("complete_seekid") + "\n");

  const std::string sep = "\x32\x37\xCE\xB1\x2F\xC3\x9F\x32\x30";
  // A request line: path, checksum, then modification time and size padded to 20 digits, then
  // three ids, the separator and four more fields. The last of the three ids, 33, comes back as
  // fullPathSeekID.
  auto linkLine = [&](const std::string& path, const std::string& sum) {
    return path + ":" + sum + "$00000000001600000000$00000000000000000017$11$22$33" + sep + "NA$1$NA$0";
  };
  const std::string copy = src + "/copy/report-copy.txt";
  // The second request carries a checksum that nothing in the store has, so one run shows a link
  // that works and one that cannot.
  std::vector<std::string> link = {"--encode", "--password-file=" + dir / "pw", "--pvt-key=" + dir / "key",
                                   "--xml-output", "--device-id=D1",
                                   "--files-from=" + list("Link_0", {linkLine(copy, checksum),
                                                                    linkLine(src + "/x.txt", std::string(32, 'f'))}),
                                   "--create-link", "--o=" + dir / "l.out", "--e=" + dir / "l.err", "--timeout=900",
                                   "--port=443", "alice@storage.test::home"};
  ASSERT_EQ(engine(link).exitCode, 0) << err("l");
  std::vector<Record> linked = records(out("l"));
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0].at("status"), "SUCCESS");
  EXPECT_EQ(linked[0].at("fname"), copy);
  EXPECT_EQ(linked[0].at("checksum"), checksum);
  EXPECT_EQ(linked[0].at("fileSize"), "17");
  EXPECT_EQ(linked[0].at("fullPathSeekID"), "33");
  EXPECT_GE(linked[0].at("#line").size(), 76u);
  EXPECT_NE(linked[1].at("status"), "SUCCESS");
  std::vector<Record> failed = records(err("l"));
  ASSERT_EQ(failed.size(), 1u) << err("l");
  EXPECT_EQ(failed[0].at("fname"), src + "/x.txt:" + std::string(32, 'f') + "$00000000001600000000$00000000000000000017$11$22$33");
  // This test never wrote the copy into src; its bytes can only come from the content stored by
  // the dedup run.
  EXPECT_EQ(plomartest::readWholeFile(dir / ("store/alice/device-D1/home/MyMac" + copy)), "quarterly report\n");

  fs::remove(dir / "l.out");
  ASSERT_EQ(engine(link).exitCode, 0);
  EXPECT_EQ(records(out("l"))[0].at("status"), "FILE IN SYNC");
}

TEST_F(EngineSimTest, QuotaChecksumsAndColumnLinesReportRealFigures) {
  const std::string report = src + "/docs/report.txt";
  // The limit of 10 bytes is below the report's 17, so the upload must be refused with status 1.
  platform::RunResult full = engine(backupArgs(list("File_0", {report}), "q"), {{"ENGINE_SIM_QUOTA", "10"}});
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_NE(err("q").find("some files could not be transferred due to quota over limit"), std::string::npos);

  ASSERT_EQ(engine(backupArgs(list("File_1", {report, src + "/empty.txt"}), "b")).exitCode, 0);
  platform::RunResult quota = engine({"--get-quota", "--timeout=30", "--password-file=" + dir / "pw",
                                      "--xml-output", "--encode", "--port=443", "alice@storage.test::home/"});
  std::vector<Record> q = records(quota.standardOutput);
  ASSERT_EQ(q.size(), 1u);
  // 17 bytes for the report and 0 for empty.txt; the refused run before has added nothing.
  EXPECT_EQ(q[0].at("usedquota"), "17");
  EXPECT_EQ(q[0].at("files_count"), "2");

  platform::RunResult chk = engine({"--create-chk", "--server-root=MyMac", "--files-from=" + list("input_0.txt", {report}),
                                    "--o=" + dir / "k.out", "--e=" + dir / "k.err", "--xml-output"});
  EXPECT_EQ(chk.exitCode, 0);
  EXPECT_EQ(chk.standardError, "");
  std::string line = out("k");
  // One line holds the path and checksum, the time as 20 digits, the size as 18 zeros and 17, and
  // three ids of one digit or more. regex_match() needs the whole text to fit, so a second line or
  // a missing line end fails.
  std::regex form(report + R"(:6c88f0a21babcdba2ed8c37b1afe7707\$\d{20}\$0{18}17\$\d+\$\d+\$\d+\n)");
  EXPECT_TRUE(std::regex_match(line, form)) << line;

  // Without "--xml-output" the same transfer is a column line of the ten transfer columns.
  std::vector<std::string> args = backupArgs(list("File_2", {report}), "col");
  args.erase(std::find(args.begin(), args.end(), "--xml-output"));
  ASSERT_EQ(engine(args).exitCode, 0);
  std::string column = out("col");
  ASSERT_FALSE(column.empty());
  EXPECT_EQ(column[0], '[');
  EXPECT_GE(column.find('\n'), 76u);
  // Ten columns in brackets give ten "]", which relies on a path without brackets.
  EXPECT_EQ(std::count(column.begin(), column.end(), ']'), 10);
  EXPECT_NE(column.find("[FILE IN SYNC][" + report.substr(1) + "]"), std::string::npos) << column;
}

TEST_F(EngineSimTest, ALocalDestinationKeepsEncodedNamesThatALocalRestoreGivesBack) {
  const std::string dest = dir / "disk/Backups";
  std::vector<std::string> items = sourceItems();
  std::vector<std::string> backup = {"--files-from=" + list("File_0", items), "--o=" + dir / "lb.out",
                                     "--e=" + dir / "lb.err", "--relative", "--add-progress", "--xml-output",
                                     "--encode", "--bw-file=" + dir / "HVThrottle", "--pvt-key=" + dir / "key",
                                     "--password-file=" + dir / "pw", "--def-local=0", "--no-versions", "--enc-opt",
                                     "--portable", "--portable-dest=" + dest + "/", "/", "--port=443",
                                     "alice@storage.test::home" + dest};
  ASSERT_EQ(engine(backup).exitCode, 0) << err("lb");
  std::vector<std::string> restoreItems;
  std::vector<Record> done = records(out("lb"));
  ASSERT_EQ(done.size(), files.size());
  for (const Record& r : done) {
    EXPECT_EQ(r.at("fname").rfind(src, 0), 0u) << "local backups keep the leading /";
    // The stored file is found through the record alone, by folder id and encoded name; beside it
    // "_.chk" holds the checksum that the record also gives.
    const std::string staged = dest + "/" + r.at("folder_id") + "/" + r.at("enc_name");
    EXPECT_TRUE(fs::is_regular_file(staged)) << staged;
    EXPECT_EQ(plomartest::readWholeFile(staged + "_.chk"), r.at("chk"));
    EXPECT_EQ(r.at("mpc"), "alice");
    // The restore asks for the encoded place: account, folder id, encoded name. The original names
    // appear nowhere in this list, so the restore has to recover them itself.
    restoreItems.push_back("/" + r.at("mpc") + "/" + r.at("folder_id") + "/" + r.at("enc_name"));
  }
  std::string argFile = list("ArgData_1.txt", {"--files-from=" + list("Restore_1", restoreItems),
                                               "--o=" + dir / "lr.out", "--e=" + dir / "lr.err", "--relative",
                                               "--xml-output", "--no-versions", "--enc-opt", "--portable",
                                               "--mask-name", "--portable-dest=" + dest + "/",
                                               "--password-file=" + dir / "pw", "--port=443",
                                               "alice@storage.test::home" + dest + "////", dir / "back"});
  ASSERT_EQ(engine({"--utf8-cmd=" + argFile}).exitCode, 0) << err("lr");
  EXPECT_EQ(err("lr"), "");
  for (const auto& [rel, bytes] : files) EXPECT_EQ(plomartest::readWholeFile(dir / "back" + src + "/" + rel), bytes) << rel;
}

TEST_F(EngineSimTest, RestoresReportMissingItemsAndNeverFollowALinkInTheRestoreFolder) {
  const std::string report = src + "/docs/report.txt";
  ASSERT_EQ(engine(backupArgs(list("File_0", {report}), "b")).exitCode, 0);
  // A folder of the restore location that is a link to somewhere else.
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "target");
  fs::create_symlink(dir / "elsewhere", dir / "target/docs");
  // The first item would have to pass through the linked docs folder; the second was never stored.
  // Both must fail with a line of their own while the run still ends with status 0.
  platform::RunResult r = engine({"--files-from=" + list("Restore_0", {"/docs/report.txt", "/docs/absent.txt"}),
                                  "--xml-output", "--relative", "--password-file=" + dir / "pw", "--port=443",
                                  "alice@storage.test::home/MyMac" + src, dir / "target"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(records(r.standardOutput).empty());
  EXPECT_NE(r.standardError.find("IOERROR [/docs/report.txt]"), std::string::npos) << r.standardError;
  EXPECT_NE(r.standardError.find("IOERROR [/docs/absent.txt], : No such file or directory"), std::string::npos);
  // The point of the link: a restore that followed it would have left report.txt here.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // An item that climbs out of the folder with ".." is turned away as an invalid entry, and
  // nothing is reported as restored.
  platform::RunResult escape = engine({"--files-from=" + list("Restore_1", {"/../../etc/passwd"}), "--xml-output",
                                       "--password-file=" + dir / "pw", "--port=443",
                                       "alice@storage.test::home/MyMac" + src, dir / "target2"});
  EXPECT_NE(escape.standardError.find("invalid entry found in --files-from file"), std::string::npos);
  EXPECT_TRUE(records(escape.standardOutput).empty());
}

// Every entry below `root`, relative, hidden ones included.
std::set<std::string> entriesBelow(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

TEST_F(EngineSimTest, RestoredFilesKeepTimesAndChecksumsAndReplaceOnlyTargetsThatDiffer) {
  // Known modification times (nanoseconds included) on the source, carried through the store.
  const struct timespec when[2] = {{1600000000, 0}, {1600000000, 123456789}};
  // The second time is the modification time, and its nanoseconds show whether fractions survive
  // both ways. It has to be set before the backup, which carries it into the store.
  for (const auto& [rel, bytes] : files) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/" + rel).c_str(), when, 0), 0) << rel;
  }
  ASSERT_EQ(engine(backupArgs(list("File_0", sourceItems()), "b")).exitCode, 0) << err("b");
  // Backup records lack the leading "/", so it is added here and the later lookup can use the
  // absolute source path.
  std::map<std::string, std::string> backedUpChecksum;
  for (const Record& r : records(out("b"))) backedUpChecksum["/" + r.at("fname")] = r.at("chk");

  const std::string target = dir / "target";
  // What already stands in the target decides the type: the same bytes are left alone, other bytes
  // are replaced, and nothing there means a full transfer. "ACCENTED" with its line end has the
  // same 9 bytes of length as the original, so a comparison of sizes alone would miss it.
  struct Case {
    std::string rel;
    std::optional<std::string> before;  // what stands in the restore folder already
    std::string type;
  } cases[] = {
      {"docs/report.txt", "quarterly report\n", "FILE IN SYNC"},
      {"r\xc3\xa9sum\xc3\xa9.txt", "ACCENTED\n", "INCREMENTAL"},  // same size, other bytes
      {"empty.txt", "not empty", "INCREMENTAL"},
      {"docs/deep/nested/data.bin", std::nullopt, "FULL"},  // larger than one read
      {"name with spaces & <xml>.txt", std::nullopt, "FULL"},
  };
  std::vector<std::string> items;
  for (const Case& c : cases) {
    items.push_back("/" + c.rel);
    if (c.before) {
      ASSERT_TRUE(plomartest::writeWholeFile(target + "/" + c.rel, *c.before));
    }
  }
  platform::RunResult r = engine({"--files-from=" + list("Restore_0", items), "--o=" + dir / "r.out",
                                  "--e=" + dir / "r.err", "--relative", "--xml-output", "--password-file=" + dir / "pw",
                                  "--port=443", "alice@storage.test::home/MyMac/" + src + "/", target});
  ASSERT_EQ(r.exitCode, 0) << err("r");
  EXPECT_EQ(err("r"), "");
  std::map<std::string, Record> byName;
  for (const Record& rec : records(out("r"))) byName[rec.at("fname")] = rec;
  ASSERT_EQ(byName.size(), std::size(cases)) << out("r");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const Record& rec = byName.at("/" + c.rel);
    EXPECT_EQ(rec.at("trf_type"), c.type);
    EXPECT_EQ(rec.at("per"), "100");
    EXPECT_EQ(rec.at("chk"), backedUpChecksum.at(src + "/" + c.rel));
    const std::string restored = target + "/" + c.rel;
    EXPECT_EQ(plomartest::readWholeFile(restored), files.at(c.rel));
    struct stat st{};
    ASSERT_EQ(::stat(restored.c_str(), &st), 0);
    // A file in sync is not checked for its time, since it was written by this test just before
    // and not by the restore.
    if (c.type != "FILE IN SYNC") {
      EXPECT_EQ(st.st_mtim.tv_sec, when[1].tv_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, when[1].tv_nsec);
    }
  }
  for (const std::string& e : entriesBelow(target)) EXPECT_EQ(e.find(".engine-sim-"), std::string::npos) << e;
}

TEST_F(EngineSimTest, AKilledRestoreLeavesNoPartialFileAndAHungOneHasWrittenTheLinesBeforeIt) {
  const std::string big = src + "/big.bin";
  ASSERT_TRUE(plomartest::writeWholeFile(big, randomBytes(2 << 20, 5)));
  ASSERT_EQ(engine(backupArgs(list("File_0", {src + "/docs/report.txt", big}), "b")).exitCode, 0) << err("b");
  // The tag keeps the output files of the two runs apart, and the order of the list matters: the
  // small file is finished before the slow one begins.
  auto restoreArgs = [&](const std::string& tag, const std::string& target) {
    return std::vector<std::string>{"--files-from=" + list("Restore_" + tag, {"/docs/report.txt", "/big.bin"}),
                                    "--o=" + dir / (tag + ".out"), "--e=" + dir / (tag + ".err"), "--relative",
                                    "--xml-output", "--password-file=" + dir / "pw", "--port=443",
                                    "alice@storage.test::home/MyMac/" + src + "/", target};
  };

  // 200,000 bytes/s: the big file would take about 10 s; the run is killed once it is on its way.
  auto killed = start(restoreArgs("k", dir / "killed"), {{"ENGINE_SIM_FULL_RATE", "200000"}});
  ASSERT_TRUE(killed);
  ASSERT_TRUE(waitFor([&] {
    // Restore records keep the leading "/" that the item list has, so the name is compared whole
    // here, unlike in the cancel test.
    for (const Record& r : records(out("k")))
      if (r.at("fname") == "/big.bin" && r.at("per") != "100") return true;
    return false;
  })) << out("k");
  ASSERT_TRUE(killed->kill(9));
  ASSERT_TRUE(killed->wait(std::chrono::seconds(10)));
  // SIGKILL leaves the process no chance to clean up. That no entry for the big file remains, not
  // even a hidden one, means that the partial copy had no name in the folder while it was being
  // written.
  EXPECT_EQ(entriesBelow(dir / "killed"), (std::set<std::string>{"docs", "docs/report.txt"}));

  // A run that hangs after its first item has written that item's line.
  auto hung = start(restoreArgs("h", dir / "hung"), {{"ENGINE_SIM_FAULT_AFTER", "1"}, {"ENGINE_SIM_HANG", "1"}});
  ASSERT_TRUE(hung);
  // The fault comes after one item, so exactly one record can appear; it must be in the file while
  // the process still hangs and not wait for its exit.
  ASSERT_TRUE(waitFor([&] { return records(out("h")).size() == 1; })) << out("h");
  EXPECT_FALSE(hung->wait(std::chrono::milliseconds(200)));
  EXPECT_EQ(records(out("h"))[0].at("fname"), "/docs/report.txt");
  ASSERT_TRUE(hung->kill(9));
  ASSERT_TRUE(hung->wait(std::chrono::seconds(10)));
}

TEST_F(EngineSimTest, TheModificationTimeCheckHoldsAFileTheServerHasWithItsTimeSizeAndContent) {
  const std::string report = src + "/docs/report.txt";
  ASSERT_EQ(engine(backupArgs(list("File_0", {report}), "b0")).exitCode, 0);
  struct stat st{};
  ASSERT_EQ(::stat(report.c_str(), &st), 0);
  const auto pad = [](long long n) {
    std::string t = std::to_string(n);
    return std::string(20 - t.size(), '0') + t;
  };
  const std::string md5 = "6c88f0a21babcdba2ed8c37b1afe7707";  // of "quarterly report\n"
  const auto item = [&](const std::string& path, const std::string& checksum, long long mtime, long long size) {
    return path + ":" + checksum + "$" + pad(mtime) + "$" + pad(size) + "$1$2$3";
  };
  // The first two lines match: "NA" asks for time and size alone, and the right checksum also
  // passes. The others change one thing each and give FAILURE: a wrong checksum, a time one second
  // later, a size of 18 instead of 17, a path never sent.
  const struct {
    std::string line;
    const char* status;
  } cases[] = {
      {item(report, "NA", st.st_mtim.tv_sec, st.st_size), "SUCCESS"},
      {item(report, md5, st.st_mtim.tv_sec, st.st_size), "SUCCESS"},
      {item(report, std::string(32, 'a'), st.st_mtim.tv_sec, st.st_size), "FAILURE"},
      {item(report, "NA", st.st_mtim.tv_sec + 1, st.st_size), "FAILURE"},
      {item(report, "NA", st.st_mtim.tv_sec, st.st_size + 1), "FAILURE"},
      {item(src + "/never/sent.txt", "NA", st.st_mtim.tv_sec, st.st_size), "FAILURE"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  platform::RunResult r = engine({"--encode", "--xml-output", "--mdt-check", "--files-from=" + list("mdtCheck-0.txt", lines),
                                  "--password-file=" + dir / "pw", "--port=443", "alice@storage.test::home/MyMac"});
  ASSERT_EQ(r.exitCode, 0) << r.standardError;
  const std::vector<Record> answers = records(r.standardOutput);
  ASSERT_EQ(answers.size(), std::size(cases));
  // Answers are matched to requests by position, so they must come in the order of the list; the
  // size check above keeps both arrays in step.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].at("status"), cases[i].status) << cases[i].line;
    EXPECT_GT(answers[i].at("#line").size(), 75u);
  }
}

TEST_F(EngineSimTest, DedupChecksLinkKnownChecksumsAndEchoTheRequestFields) {
  const std::string report = src + "/docs/report.txt";
  std::vector<std::string> dedup = {"--files-from=" + list("File_0", {report}), "--relative", "--xml-output",
                                    "--seekid", "--nick-name=MyMac", "--device-id=D1",
                                    "--password-file=" + dir / "pw", "/", "--port=443", "alice@storage.test::home"};
  ASSERT_EQ(engine(dedup).exitCode, 0);
  // A path the server has not seen, with the checksum of the report stored just before; the other
  // request has a checksum nothing stored has.
  const std::string known = src + "/other/same.txt:6c88f0a21babcdba2ed8c37b1afe7707$00000000001600000000"
                                  "$00000000000000000017$11$22$33";
  const std::string unknown = src + "/other/new.txt:" + std::string(32, 'a') + "$00000000001600000000"
                                    "$00000000000000000005$44$55$66";
  platform::RunResult r = engine({"--encode", "--xml-output", "--dedup-check", "--device-id=D1",
                                  "--files-from=" + list("dedupLink-0.txt", {known, unknown}),
                                  "--password-file=" + dir / "pw", "--port=443", "alice@storage.test::home"});
  ASSERT_EQ(r.exitCode, 0) << r.standardError;
  std::vector<Record> answers = records(r.standardOutput);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].at("status"), "SUCCESS");
  // Fields come back with their zeros, as they were sent; the link run in the other test gives a
  // plain 17.
  EXPECT_EQ(answers[0].at("fileSize"), "00000000000000000017");
  EXPECT_EQ(answers[0].at("mdt"), "00000000001600000000");
  EXPECT_EQ(answers[0].at("fullPathSeekID"), "33");
  EXPECT_GT(answers[0].at("#line").size(), 75u);
  EXPECT_EQ(answers[1].at("status"), "FAILURE");
  // SUCCESS is more than an answer: the run has put the known content under the new path.
  const std::string linked = dir / ("store/alice/device-D1/home/MyMac" + src + "/other/same.txt");
  EXPECT_EQ(plomartest::readWholeFile(linked), "quarterly report\n");
  struct stat st{};
  ASSERT_EQ(::stat(linked.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);  // the request's modification time
}

// ---- the rsync-protocol personality against a real rsync daemon on loopback ---------------

int freeLoopbackPort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // A zero port lets the kernel choose one, and getsockname() then tells which. The result is in
  // host byte order, ready for a command line.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

TEST_F(EngineSimTest, RsyncRunsGoThroughRsyncAndComeBackInTheGrammar) {
  if (!fs::exists("/usr/bin/rsync")) GTEST_SKIP() << "rsync is not installed";
  const std::string module = dir / "store/alice/halvern";
  fs::create_directories(module);
  ASSERT_TRUE(plomartest::writeWholeFile(dir / "rsyncd.secrets", "alice:rsync-pass\n"));
  // rsync's daemon refuses a secrets file that others can read, and the logins below would then
  // fail.
  fs::permissions(dir / "rsyncd.secrets", fs::perms::owner_read | fs::perms::owner_write);
  const int port = freeLoopbackPort();
  // The daemon runs as the user of the test: chroot, which needs root, is off, and uid and gid are
  // the test's own.
  ASSERT_TRUE(plomartest::writeWholeFile(
      dir / "rsyncd.conf", "use chroot = no\npid file = " + dir / "rsyncd.pid" + "\n[halvern]\npath = " + module +
                               "\nread only = no\nuid = " + std::to_string(::getuid()) + "\ngid = " +
                               std::to_string(::getgid()) + "\nauth users = alice\nsecrets file = " +
                               dir / "rsyncd.secrets" + "\n"));
  platform::ProcessOptions daemon;
  daemon.executable = "/usr/bin/rsync";
  // Without detaching, the daemon stays the child that was spawned, so the kill below reaches it.
  daemon.arguments = {"--daemon", "--no-detach", "--address=127.0.0.1", "--port=" + std::to_string(port),
                      "--config=" + dir / "rsyncd.conf"};
  daemon.standardOutput = platform::ProcessOutput::null();
  daemon.standardError = platform::ProcessOutput::null();
  auto server = platform::Process::spawn(daemon);
  ASSERT_TRUE(server);
  // Ends the daemon on each way out of the test, a failed ASSERT included. Declared after server,
  // it is destroyed first, while the process object still exists.
  struct Stop {
    platform::Process* p;
    ~Stop() {
      p->kill(9);
      p->wait(std::chrono::seconds(10));
    }
  } stop{server.get()};
  ASSERT_TRUE(waitFor([&] {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }));

  Env rsyncEnv = {{"RSYNC_PASSWORD", "rsync-pass"}, {"SHELL", "/bin/sh"}, {"ENGINE_SIM_RUN_LOG", dir / "runs.log"}};
  const std::string report = src + "/docs/report.txt";
  // The rsync-protocol backup set: rsync's own flags plus the engine's files and cancel flag.
  platform::RunResult backup =
      engine({"--files-from=" + list("File_0", {report, src + "/empty.txt"}), "--o=" + dir / "rs.out",
              "--e=" + dir / "rs.err", "--relative", "--xml-output", "--timeout=900", "/",
              "--chk-cancel=" + dir / "intCancel", "--nick-name=MyMac", "--device-id=D1", "--progress", "-v", "-t",
              "--compress", "--inplace", "--bwlimit=32765", "--port=" + std::to_string(port),
              "alice@127.0.0.1::halvern/"},
             rsyncEnv);
  ASSERT_EQ(backup.exitCode, 0) << err("rs");
  EXPECT_EQ(plomartest::readWholeFile(module + report), "quarterly report\n");
  std::map<std::string, Record> sent;
  for (const Record& r : records(out("rs"))) sent[r.at("fname")] = r;
  ASSERT_TRUE(sent.count(report.substr(1))) << out("rs");
  EXPECT_EQ(sent[report.substr(1)].at("trf_type"), "FULL");
  EXPECT_EQ(sent[report.substr(1)].at("per"), "100");
  EXPECT_EQ(sent[report.substr(1)].at("size"), "17");
  // The run log shows the rsync child as /proc does: its own argument vector and environment.
  const std::vector<ProcLine> seen = processLines(dir / "runs.log");
  // Two processes, in order of start: the engine, then the rsync it runs.
  ASSERT_EQ(seen.size(), 2u) << plomartest::readWholeFile(dir / "runs.log");
  ASSERT_FALSE(seen[1].cmdline.empty()) << plomartest::readWholeFile(dir / "runs.log");
  EXPECT_EQ(seen[0].cmdline.at(0), ENGINE_SIM_PATH);
  EXPECT_EQ(seen[1].cmdline.at(0), "/usr/bin/rsync");
  EXPECT_TRUE(holds(seen[1].cmdline, "alice@127.0.0.1::halvern/"));
  // An option of the engine that rsync does not know must not be handed on.
  EXPECT_FALSE(holds(seen[1].cmdline, "--nick-name=MyMac"));
  EXPECT_TRUE(holds(seen[1].environ, "RSYNC_PASSWORD=rsync-pass"));

  // A restore-search listing: "-n -r" with only the remote address.
  platform::RunResult listing = engine({"-n", "-r", "-v", "-t", "--timeout=900", "--progress", "--block-size=30720",
                                        "--xml-output", "--o=" + dir / "ls.out", "--e=" + dir / "ls.err",
                                        "--port=" + std::to_string(port), "alice@127.0.0.1::halvern" + src + "/docs/"},
                                       rsyncEnv);
  ASSERT_EQ(listing.exitCode, 0) << err("ls");
  std::map<std::string, Record> listed;
  for (const Record& r : records(out("ls"))) listed[r.at("fname")] = r;
  ASSERT_TRUE(listed.count("report.txt")) << out("ls");
  EXPECT_EQ(listed["report.txt"].at("size"), "17");
  // The first character of the permissions is the file type in the manner of ls, "-" for a regular
  // file.
  EXPECT_EQ(listed["report.txt"].at("perm")[0], '-');

  // The size pass before a launch: what the transfer would send, into the request files of the
  // engine ("-j" one, "-J" two) for the account, with nothing sent.
  plomartest::TempKeyTable keys;
  // The size pass needs the login settings of the runs above as well as the key table's
  // environment, since the request files are looked up by key.
  Env sizeEnv = rsyncEnv;
  for (const auto& [k, v] : keys.environment()) sizeEnv[k] = v;
  const std::string fresh = src + "/docs/deep/nested/data.bin";
  ASSERT_TRUE(plomartest::writeWholeFile(report, "a longer quarterly report\n"));
  for (const auto& [flag, engineLetter] : {std::pair{"-j", "A"}, std::pair{"-J", "B"}}) {
    const auto request = [&](const std::string& kind) {
      return platform::text::format(keys.value("InteractiveBackupRequest" + kind + engineLetter), {"alice"});
    };
    fs::create_directories(fs::path(request("Size")).parent_path());
    platform::RunResult sizing =
        engine({"-v", "-t", flag, "--compress", "--inplace", "--port=" + std::to_string(port), "--timeout=90",
                "--block-size=30720", "--progress", "--relative",
                "--files-from=" + list("Source", {report, fresh, src + "/empty.txt"}), "/",
                "alice@127.0.0.1::halvern/"},
               sizeEnv);
    ASSERT_EQ(sizing.exitCode, 0) << sizing.standardError;
    // The new file goes into the list of full transfers, the changed report into the increment
    // list, and empty.txt, stored and unchanged, into neither. The size adds both: 300 * 1024 + 26
    // = 307226 bytes.
    EXPECT_EQ(plomartest::readWholeFile(request("List")), fresh.substr(1)) << flag;
    EXPECT_EQ(plomartest::readWholeFile(request("IncrementList")), report.substr(1)) << flag;
    EXPECT_EQ(plomartest::readWholeFile(request("Size")),
              std::to_string(files.at("docs/deep/nested/data.bin").size() + 26)) << flag;
  }
  // A scheduled job's pass reads the schedule's engine list and fills the schedule's request files.
  const std::string scheduledList = platform::text::format(keys.value("SchedulerSourceAFilePath"), {"alice"});
  fs::create_directories(fs::path(scheduledList).parent_path());
  // Same flag as before, but the list lies at the schedule's own path, and that decides which
  // request files are filled. One new file gives a size of 307200 and an empty increment list.
  ASSERT_TRUE(plomartest::writeWholeFile(scheduledList, fresh));
  platform::RunResult scheduled =
      engine({"-v", "-t", "-j", "--compress", "--inplace", "--port=" + std::to_string(port), "--timeout=90",
              "--block-size=30720", "--progress", "--relative", "--files-from=" + scheduledList, "/",
              "alice@127.0.0.1::halvern/"},
             sizeEnv);
  ASSERT_EQ(scheduled.exitCode, 0) << scheduled.standardError;
  const auto scheduleRequest = [&](const std::string& kind) {
    return plomartest::readWholeFile(platform::text::format(keys.value("ScheduleBackupRequest" + kind + "A"), {"alice"}));
  };
  EXPECT_EQ(scheduleRequest("List"), fresh.substr(1));
  EXPECT_EQ(scheduleRequest("Size"), std::to_string(files.at("docs/deep/nested/data.bin").size()));
  EXPECT_EQ(scheduleRequest("IncrementList"), "");
  EXPECT_EQ(plomartest::readWholeFile(module + report), "quarterly report\n") << "a size pass sends nothing";
  EXPECT_FALSE(fs::exists(module + fresh));

  // The login dry run of older jobs: its reader looks for the line that begins with the exit call.
  for (const auto& [password, code] : {std::pair{"rsync-pass", "0"}, std::pair{"wrong", "5"}}) {
    platform::RunResult login = engine({"-n", "-vvv", "-t", "-z", "--timeout=60", "--port=" + std::to_string(port),
                                        "alice@127.0.0.1::halvern"},
                                       {{"RSYNC_PASSWORD", password}});
    // Looks for a line with the given start; the exit code in it has to be 0 with the right
    // password and 5 with the wrong one.
    bool found = false;
    for (const std::string& line : platform::text::split(login.standardOutput, "\n"))
      found = found || line.rfind(std::string("_exit_cleanup(code=") + code + ",", 0) == 0;
    EXPECT_TRUE(found) << password << ":\n" << login.standardOutput;
  }

  // A wrong password is rsync's own error, on the engine's error channel.
  platform::RunResult denied = engine({"-n", "-r", "--xml-output", "--e=" + dir / "bad.err",
                                       "--port=" + std::to_string(port), "alice@127.0.0.1::halvern/"},
                                      {{"RSYNC_PASSWORD", "wrong"}});
  // The exact status is left open, as it is rsync's own; the text has to reach the file named by
  // "--e=".
  EXPECT_NE(denied.exitCode, 0);
  EXPECT_NE(err("bad").find("@ERROR"), std::string::npos) << err("bad");
}

}  // namespace
