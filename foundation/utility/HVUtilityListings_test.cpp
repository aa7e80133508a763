#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/utility/HVUtility.h"

namespace {

using platform::Value;

std::vector<std::string> names(const platform::Array& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f["filePath"].asString());
  return out;
}

class ServerListing : public ::testing::Test {
 protected:
  void TearDown() override { HVUtility::setStandardUserDefaultsReader(nullptr); }
};

TEST_F(ServerListing, RecordsFieldsAndSizeTable) {
  const auto files = HVUtility::collectServerFiles(
      "x//a.txt|10|2020-01-01|1||x//three|fields|only||nofields||x//b c.doc|2048|2021-02-03 04:05|0||"
      "||x//five|1|2|3|4||x//my file//x|7|d|t||x//u\xc3\xa9.txt|5|d|0",
      "anyone");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], Value::dictionary({{"filePath", "a.txt"}, {"fileSize", "10"}, {"fileModificationDate", "2020-01-01"}}));
  EXPECT_EQ(files[1], Value::dictionary({{"filePath", "b c.doc"}, {"fileSize", "2048"},
                                         {"fileModificationDate", "2021-02-03 04:05"}}));
  EXPECT_EQ(names(files)[2], "u\xc3\xa9.txt");
  EXPECT_EQ(HVUtility::remoteFileSize("/a.txt"), "10");
  EXPECT_EQ(HVUtility::remoteFileSize("/b c.doc"), "2048");
  EXPECT_EQ(HVUtility::remoteFileSize("/three"), std::nullopt);
  EXPECT_EQ(HVUtility::remoteFileSize("a.txt"), std::nullopt);

  // The user name does not change the result; a later listing replaces the list but the size
  // table keeps growing.
  EXPECT_EQ(HVUtility::collectServerFiles("x//a.txt|10|2020-01-01|1", "other"),
            (platform::Array{files[0]}));
  const auto next = HVUtility::collectServerFiles("x//z.bin|99|d|1", "anyone");
  EXPECT_EQ(names(next), (std::vector<std::string>{"z.bin"}));
  EXPECT_EQ(HVUtility::remoteFileSize("/a.txt"), "10");
  EXPECT_EQ(HVUtility::remoteFileSize("/z.bin"), "99");

  for (const std::string& bad : {std::string(), std::string("||||"), std::string("garbage"), std::string("//|||"),
                                 std::string("x//|||")}) {
    SCOPED_TRACE(bad);
    const auto r = HVUtility::collectServerFiles(bad, "u");
    EXPECT_LE(r.size(), 1u);  // "x//|||" is an entry with an empty name
  }
}

TEST_F(ServerListing, HiddenAndServiceFilesAreLeftOut) {
  const std::string listing =
      "x//.hidden|1|d|0||x//filelist_final.ldb|1|d|0||x//filelist.ldb|1|d|0||x//Encrypted_Data|1|d|1||"
      "x//backup_restore_logs_do_not_delete|1|d|1||x//set.idxlist|1|d|0||x//keep.idxlist.txt|1|d|0||x//Filelist.ldb|1|d|0";
  EXPECT_EQ(names(HVUtility::collectServerFiles(listing, "u")),
            (std::vector<std::string>{"keep.idxlist.txt", "Filelist.ldb"}));

  for (const Value& setting : {Value(true), Value("YES"), Value(1)}) {
    HVUtility::setStandardUserDefaultsReader(
        [&](const std::string& key) { return key == "ShowHiddenFilesKey " ? setting : Value(); });
    EXPECT_EQ(names(HVUtility::collectServerFiles(listing, "u")),
              (std::vector<std::string>{".hidden", "keep.idxlist.txt", "Filelist.ldb"}));
  }
  // The key is read with its trailing blank only.
  HVUtility::setStandardUserDefaultsReader(
      [](const std::string& key) { return key == "ShowHiddenFilesKey" ? Value(true) : Value(false); });
  EXPECT_EQ(names(HVUtility::collectServerFiles(listing, "u")).size(), 2u);
}

TEST_F(ServerListing, ParsesAndLooksUpFromSeveralThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        HVUtility::collectServerFiles("x//" + name + "|" + std::to_string(i) + "|d|0", "u");
        EXPECT_EQ(HVUtility::remoteFileSize("/" + name), std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
}

TEST(EngineOutputNames, SearchLineFields) {
  struct Case {
    std::string line;
    std::string date, size, version, path;
  };
  for (const Case& c : {
           Case{"[2023-01-05 10:00][2048][3][rw][/Users/a/x]y].txt]", "2023-01-05 10:00", "2048", "3", "/Users/a/x]y].txt"},
           Case{"[d][1][2][x][/plain/path]", "d", "1", "2", "/plain/path"},
           Case{"[d][1][2][x][/no/closing", "d", "1", "2", "/no/closing"},  // exactly five pieces
           Case{"d][1][2][x][p]", "d", "1", "2", "p"},                       // a piece without "["
           Case{"[d][1][2][x][]", "d", "1", "2", ""},
       }) {
    SCOPED_TRACE(c.line);
    std::string date = "-", size = "-", version = "-", path = "-";
    HVUtility::parsedEntriesForOutputInfoSearch1(c.line, &size, &path, &date, &version);
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(path, c.path);
  }
  // Too few pieces: nothing is set; missing out-parameters are fine.
  std::string size = "unchanged";
  HVUtility::parsedEntriesForOutputInfoSearch1("[a][b][c]", &size, nullptr, nullptr, nullptr);
  EXPECT_EQ(size, "unchanged");
  HVUtility::parsedEntriesForOutputInfoSearch1("[a][b][c][d][e]", &size, nullptr, nullptr, nullptr);
  EXPECT_EQ(size, "b");
}

TEST(EngineOutputNames, FileNamesOfEngineLines) {
  struct Case {
    std::string line, name, special;
  };
  for (const Case& c : {
           Case{"IOERROR: cannot open [/Users/a/b.txt] (13)", "[/Users/a/b.txt]", "[/Users/a/b.txt] (13)"},
           Case{"x [a] y [b] z", "[a] y [b]", "[a] y [b] z"},
           Case{"file name too long \"/q/uoted.txt\" here", "\"/q/uoted.txt\"", ""},
           Case{"both \"q\" and [b]", "[b]", "[b]"},
           Case{"open [only", "", "[only"},
           Case{"one \"quote", "", ""},
           Case{"", "", ""},
           Case{"first [line\nsecond] [x]", "[x]", "[line"},  // "." stops at a line end
           Case{"[a]\r\n[b]", "[a]", "[a]"},
           Case{"x [a\vb] [c]", "[c]", "[a"},  // vertical tab and form feed end a line too
           Case{"x \"a\fb\" \"c\"", "\" \"c\"", ""},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(HVUtility::getQarnOutFileName(c.line), c.name);
    EXPECT_EQ(HVUtility::getQarnOutSpecialFileName(c.line), c.special);
    // The same as the regular expressions "\[(.*)\]", "\"(.*)\"" and "\[(.*)".
    const std::string bracketed = HVUtility::trimPath(c.line, "\\[(.*)\\]");
    EXPECT_EQ(HVUtility::getQarnOutFileName(c.line),
              bracketed.empty() ? HVUtility::trimPath(c.line, "\"(.*)\"") : bracketed);
    EXPECT_EQ(HVUtility::getQarnOutSpecialFileName(c.line), HVUtility::trimPath(c.line, "\\[(.*)"));
  }
}

TEST(EngineOutputNames, LocateAndTrims) {
  EXPECT_EQ(HVUtility::LocateCharecter("", U'['), -1);
  EXPECT_EQ(HVUtility::LocateCharecter("abc", U'['), -1);
  EXPECT_EQ(HVUtility::LocateCharecter("ab[c[", U'['), 2);
  EXPECT_EQ(HVUtility::LocateCharecter("\xc3\xa9[", U'['), 2);  // a byte offset into the UTF-8 text
  EXPECT_EQ(HVUtility::LocateCharecter("a\xc3\xa9", U'\u00e9'), 1);

  struct Case {
    std::string text, pattern, trim, special;
  };
  for (const Case& c : {
           Case{"Error at /Users/A/File.TXT now", "/users/[^ ]*", "/Users/A/File.TXT", "/Users/A/File.TXT now"},
           Case{"no match here", "xyz", "", ""},
           Case{"abc", "q*", "", ""},  // an empty first match counts as none
           Case{"abc", "(", "", ""},   // invalid pattern
           Case{"caf\xc3\xa9 CAF\xc3\x89", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9 CAF\xc3\x89"},
       }) {
    SCOPED_TRACE(c.text + " / " + c.pattern);
    EXPECT_EQ(HVUtility::trimPath(c.text, c.pattern), c.trim);
    EXPECT_EQ(HVUtility::trimSpecialPath(c.text, c.pattern), c.special);
  }
}

}  // namespace
