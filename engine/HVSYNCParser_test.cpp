/*
 * Feeds engine lines through the parser and checks both what the grammar hands on and what the
 * concrete records keep of it. The first three tests use a recorder that stores every key and
 * value it receives, so order, repeats and missing attributes are visible exactly. The later tests
 * parse into real record types and read them back through their getters, often reusing one record
 * for several lines, because ParseLineStr must empty it before each parse. The last test joins the
 * two: the recorder's result for a line is the yardstick for the records.
 */
#include "engine/HVSYNCParser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/DedupRecords.h"
#include "engine/FileTransferData.h"
#include "engine/SearchData.h"

namespace {

// Keeps every key and value in the order handed on.
struct Recorder : DataHandler {
  // Stored key first, although Data receives the value first. Repeated keys stay as separate
  // entries, so a comparison with this vector checks order and duplicates as well as content.
  std::vector<std::pair<std::string, std::string>> got;
  int clears = 0;
  // Copies both texts, since the views may point into the caller's line or into the per-thread
  // decode buffer, which the next decoded value overwrites.
  void Data(std::string_view value, std::string_view key) override { got.emplace_back(key, value); }
  // Counts the call as well as emptying the list, so a test can tell one clear per line from none
  // or several.
  void ClearData() override {
    got.clear();
    ++clears;
  }
  // Building a std::map from a range keeps the first entry of equal keys. Where the last value of
  // a repeated key must win, the tests below fill a map by assignment instead.
  std::map<std::string, std::string> map() const { return {got.begin(), got.end()}; }
};

// One row of the table: a line, the column option it is parsed with, and everything that must come
// out. The option matters only for lines that begin with "[".
struct LineCase {
  const char* what;
  std::string line;
  int option;
  int result;
  // Compared as a whole, in order; empty when the line must hand nothing on, whether it is refused
  // or parses with no complete attribute.
  std::vector<std::pair<std::string, std::string>> expected;
};

}  // namespace

TEST(HVSYNCParser, ColumnAndAttributeLinesGiveTheirKeysAndValues) {
  // Some rows turn on a count. Nine "]" trigger the cum_size insertion before the fifth piece;
  // with the five columns of option 1 that slot is the last column, so the remaining pieces are
  // joined onto it with "]". In "[a]][b]" the empty piece between the two "]" is skipped, leaving
  // two values. The single non-ASCII character is two bytes long but only one UTF-16 unit, hence
  // too short.
  const std::vector<LineCase> cases = {
      {"ten transfer columns", "[0][1234][1234][1234][0][100][1.20kB/s][00:00:00][FULL][Users/a/report.txt]", 0, 0,
       {{"offset", "0"}, {"size", "1234"}, {"tottrf_sz", "1234"}, {"tot_sz", "1234"}, {"cum_size", "0"},
        {"per", "100"}, {"rate_trf", "1.20kB/s"}, {"remain_time", "00:00:00"}, {"trf_type", "FULL"},
        {"fname", "Users/a/report.txt"}}},
      {"nine columns get the missing cum_size", "[5][10][10][10][50][0.00kB/s][00:00:01][INCREMENTAL][x/y.txt]", 0, 0,
       {{"offset", "5"}, {"size", "10"}, {"tottrf_sz", "10"}, {"tot_sz", "10"}, {"cum_size", "              0"},
        {"per", "50"}, {"rate_trf", "0.00kB/s"}, {"remain_time", "00:00:01"}, {"trf_type", "INCREMENTAL"},
        {"fname", "x/y.txt"}}},
      {"a doubled ] between columns is dropped", "[a]][b]", 4, 0, {{"op", "a"}, {"fname", "b"}}},
      {"a name with ]] and a closing ] stays whole", "[deleted][/d/x]]y]]", 4, 0, {{"op", "deleted"}, {"fname", "/d/x]]y]"}}},
      {"a name with a single ] arrives whole", "[deleted][/d/a]b.txt]", 4, 0, {{"op", "deleted"}, {"fname", "/d/a]b.txt"}}},
      {"text after the last ] joins the last column", "[deleted][/d/a]tail", 4, 0, {{"op", "deleted"}, {"fname", "/d/a]tail"}}},
      {"quota rest of the line stays as written", "[100][7] [9]", 5, 0, {{"quota_used", "100"}, {"files_count", "7] [9"}}},
      {"values are neither trimmed nor decoded", "[ 1 ][&amp;]", 5, 0, {{"quota_used", " 1 "}, {"files_count", "&amp;"}}},
      {"the inserted column can be the last one", "[m][s][v][t][a][b][c][d][e]", 1, 0,
       {{"mod_time", "m"}, {"size", "s"}, {"file_ver", "v"}, {"in_trash", "t"}, {"fname", "              0][a][b][c][d][e"}}},
      {"too few columns", "[a][b]", 0, -1, {}},
      {"option outside the sets", "[a][b]", 9, -1, {}},
      {"empty line", "", 0, -1, {}},
      {"one character", "<", 0, -1, {}},
      {"one non-ASCII character", "\xC3\xA9", 0, -1, {}},
      {"neither form", "connection established", 0, -2, {}},
      {"attributes with blanks, = and /> in quotes", R"(<f a="x y" b="k=v" c="p/>q" />)", 0, 0,
       {{"a", "x y"}, {"b", "k=v"}, {"c", "p/>q"}}},
      {"entities decode", R"(<f fname="&lt;b&gt; &amp; &quot;q&quot; &apos;" />)", 0, 0, {{"fname", "<b> & \"q\" '"}}},
      {"character references decode to whole characters",
       R"(<f a="&#65;&#x42;&#x1F600;&#xD83D;&#xDE00;" />)", 0, 0, {{"a", "AB\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}}},
      {"references to no character come out as written", R"(<f a="&#;&#x;&#0;&#xD800;&foo; R&D" />)", 0, 0,
       {{"a", "&#;&#x;&#0;&#xD800;&foo; R&D"}}},
      {"an attribute before > is delivered", R"(<f a="1" b="2">)", 0, 0, {{"a", "1"}, {"b", "2"}}},
      {"an attribute before /> is delivered", R"(<f a="1"/>)", 0, 0, {{"a", "1"}}},
      {"an attribute cut off by the line end is not", R"(<f a="1" b="2)", 0, 0, {{"a", "1"}}},
      {"text before the first < is skipped", R"(note: <f a="1" />)", 0, 0, {{"a", "1"}}},
      {"a tab ends the element's name", "<file\toffset=\"1\" size=\"2\" />", 0, 0, {{"offset", "1"}, {"size", "2"}}},
      {"a long element name", R"(<averyveryverylongelementname fname="x" size="3" />)", 0, 0, {{"fname", "x"}, {"size", "3"}}},
      {"a non-ASCII element name", "<\xC3\xA9l\xC3\xA9ment fname=\"a\" size=\"5\" />", 0, 0, {{"fname", "a"}, {"size", "5"}}},
      {"an element name with = and no quotes gives nothing", R"(<f=x fname="a" size="6" />)", 0, 0,
       {{"fname", "a"}, {"size", "6"}}},
      {"a quote in the element name quotes on to the line end", R"(<f"q fname="a" size="6" />)", 0, 0, {}},
      {"non-ASCII names pass unchanged", "<f fname=\"/h/\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt\" />", 0, 0,
       {{"fname", "/h/\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt"}}},
  };
  for (const LineCase& c : cases) {
    Recorder r;
    // A leftover from an imagined earlier line: it must vanish even when the new line is refused,
    // because ParseLineStr clears before it looks at the length.
    r.got.emplace_back("stale", "value");
    EXPECT_EQ(HVSYNCParser::ParseLineStr(c.line, r, c.option), c.result) << c.what;
    EXPECT_EQ(r.clears, 1) << c.what;
    EXPECT_EQ(r.got, c.expected) << c.what;
  }
}

TEST(HVSYNCParser, BadInputNeverCrashesOrHangs) {
  Recorder r;
  const std::string million(1000000, ']');
  // Only "[" lies before the first "]", so one piece is found where ten are needed.
  EXPECT_EQ(HVSYNCParser::ParseLineStr("[" + million, r, 0), -1);  // every piece after the first is empty
  std::string columns;
  for (int i = 0; i < 1000000; ++i) columns += "[x]";
  EXPECT_EQ(HVSYNCParser::ParseLineStr(columns, r, 0), 0);
  // The line is 3,000,000 bytes. Nine columns of three bytes come first, and the tenth loses its
  // opening "[" and the final "]", which leaves 2,999,971 for the name.
  EXPECT_EQ(r.map()["fname"].size(), columns.size() - 9 * 3 - 2);
  // The quote never closes, so the ten megabytes belong to an attribute cut off by the line end:
  // the line counts as parsed but nothing is handed on.
  EXPECT_EQ(HVSYNCParser::ParseLineStr("<f a=\"" + std::string(10 * 1024 * 1024, 'q'), r, 0), 0);
  EXPECT_TRUE(r.got.empty());
  // The length is passed explicitly because the first byte is a NUL, at which a plain C string
  // would end. The text holds both "<" and ">", so it goes to the attribute parse from its "<" on
  // and gives 0.
  const std::string binary("\0\xff\xfe<\x80>\0\"", 9);
  EXPECT_EQ(HVSYNCParser::ParseLineStr(binary, r, 0), 0);
  EXPECT_EQ(HVSYNCParser::ParseLineStr("<a=\"", r, 0), 0);
  EXPECT_TRUE(r.got.empty());
}

TEST(HVSYNCParser, LinesGiveTheSameValuesWhereverTheirMarksFallInTheLine) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Attribute lines shifted by a longer element name, so every mark falls on every byte of a block.
  const std::vector<std::pair<std::string, Pairs>> attributes = {
      {R"(a="1" bb="22" ccc="333" fname="/a/longer/path/than/one/block/x.txt" />)",
       {{"a", "1"}, {"bb", "22"}, {"ccc", "333"}, {"fname", "/a/longer/path/than/one/block/x.txt"}}},
      {R"(a="x&amp;y" b="2" />)", {{"a", "x&y"}, {"b", "2"}}},
      {R"(k9-x.y="v" b="2" />)", {{"k9-x.y", "v"}, {"b", "2"}}},
      {R"(a="1"b="2" c="3" />)", {{"a", "1\"b=\"2"}, {"c", "3"}}},
      {"a=\"1\"\tb=\"2\"\t/>", {{"a", "1"}, {"b", "2"}}},
      {R"(a="1"  ="2" b="3">)", {{"a", "1"}, {"", "2"}, {"b", "3"}}},
      {R"(a="1"/> b="2" />)", {{"a", "1"}}},
      {R"(a="1" b="cut off)", {{"a", "1"}}},
      {R"(a="1" b="q/>x" c="" />)", {{"a", "1"}, {"b", "q/>x"}, {"c", ""}}},
  };
  for (const auto& [attrs, expected] : attributes) {
    // Forty-one shifts exceed the widest step of the column scan, 32 bytes, so a mark meets each
    // position within a block, including both sides of a block's edge.
    for (std::size_t pad = 0; pad <= 40; ++pad) {
      const std::string line = "<f" + std::string(pad, 'x') + " " + attrs;
      Recorder r;
      EXPECT_EQ(HVSYNCParser::ParseLineStr(line, r, 0), 0) << line;
      EXPECT_EQ(r.got, expected) << line;
    }
  }
  // Transfer lines shifted by a longer first column, so every "]" falls on every byte of a step.
  struct Columns {
    // Starts with the "]" that closes the first column, since the loop below supplies only "[" and
    // the padding.
    std::string rest;  // after the first column
    // What TransferColumnSpans must return. The row with "x" after a "]" is false: that line still
    // parses, but by the general path, which drops the text before the next "[".
    bool adjacent;     // the usual form, read in place
    Pairs expected;    // from the second column on
  };
  const Pairs usual = {{"size", "1"}, {"tottrf_sz", "2"}, {"tot_sz", "3"}, {"cum_size", "4"}, {"per", "5"},
                       {"rate_trf", "6"}, {"remain_time", "7"}, {"trf_type", "8"}};
  auto with = [&](const std::string& fname) {
    Pairs p = usual;
    p.emplace_back("fname", fname);
    return p;
  };
  // In the row without a closing "]", the one inside the name is the tenth. Without it the line
  // would hold nine and count as the form that lacks cum_size.
  const std::vector<Columns> transfers = {
      {"][1][2][3][4][5][6][7][8][/a/b]c.txt]", true, with("/a/b]c.txt")},
      {"][1][2][3][4][5][6][7][8][/a/[x][y]]]", true, with("/a/[x][y]]")},
      {"][1][2][3][4][5][6][7][8][/a/x]y with no closing", true, with("/a/x]y with no closing")},
      {"][1][2][3][4]x[5][6][7][8][/n]", false, with("/n")},
  };
  for (const Columns& c : transfers) {
    for (std::size_t pad = 1; pad <= 40; ++pad) {
      const std::string first(pad, '0');
      const std::string line = "[" + first + c.rest;
      Pairs expected = {{"offset", first}};
      expected.insert(expected.end(), c.expected.begin(), c.expected.end());
      Recorder r;
      EXPECT_EQ(HVSYNCParser::ParseLineStr(line, r, 0), 0) << line;
      EXPECT_EQ(r.got, expected) << line;
      std::uint32_t begins[10];
      std::uint32_t ends[10];
      // Asserted rather than expected, because the spans are read next and are complete only when
      // the call returned true.
      ASSERT_EQ(HVSYNCParser::TransferColumnSpans(line, begins, ends), c.adjacent) << line;
      // The spans must cut out the same text that the full parse handed on, with neither bracket
      // included.
      for (std::size_t i = 0; c.adjacent && i < 10; ++i)
        EXPECT_EQ(line.substr(begins[i], ends[i] - begins[i]), expected[i].second) << line;
    }
  }
}

TEST(EngineOutputRecords, LongAttributeLinesReachEveryRecordInLineOrderWithTheLastValueOfAKeyKept) {
  // Forty attributes: known and unknown keys, repeated keys and decoded values on both sides of
  // every sixteenth attribute.
  const std::vector<std::string> keys = {"fname", "size", "unknown", "per", "trf_type", "offset", "status", "chk"};
  std::string line = "<file";
  std::vector<std::pair<std::string, std::string>> expected;
  for (int i = 0; i < 40; ++i) {
    // Steps of three through eight keys reach each key once before any repeats, so each appears
    // five times. "fname" falls on 0, 8, 16, 24 and 32, and a record must end up with "v32".
    const std::string& key = keys[static_cast<std::size_t>(i * 3) % keys.size()];
    // Attributes 15, 16 and 17 are all decoded (17 % 7 is 3), giving a run of decoded values with
    // plain ones around it. Plain values are gathered in a batch while decoded ones go out alone,
    // so the order holds only if the batch is flushed first.
    const bool entity = i % 7 == 3 || i == 15 || i == 16;
    line += " " + key + "=\"v" + std::to_string(i) + (entity ? "&amp;&#x1F600;" : "") + "\"";
    expected.emplace_back(key, "v" + std::to_string(i) + (entity ? "&\xF0\x9F\x98\x80" : ""));
  }
  line += " />";
  Recorder recorder;
  ASSERT_EQ(HVSYNCParser::ParseLineStr(line, recorder, 0), 0);
  EXPECT_EQ(recorder.got, expected);

  // Assignment by key lets later values replace earlier ones, which is the rule the records are
  // held to.
  std::map<std::string, std::string> last;
  for (const auto& [key, value] : recorder.got) last[key] = value;
  auto lastOf = [&](const std::string& key) { return last.at(key); };
  FileTransferData transfer;
  LinkFileTransferData link;
  // Fills tot_sz, among others, from a column line. The attribute line that follows has no tot_sz,
  // so the check for its absence below fails if anything survives the clearing.
  ASSERT_EQ(HVSYNCParser::ParseLineStr("[0][1][2][3][4][5][6][7][FULL][/a/one]", transfer, 0), 0);
  for (int round = 0; round < 2; ++round) {  // a record reused after a column line and after itself
    ASSERT_EQ(HVSYNCParser::ParseLineStr(line, transfer, 0), 0);
    ASSERT_EQ(HVSYNCParser::ParseLineStr(line, link, 0), 0);
    for (const FileTransferData* r : {static_cast<const FileTransferData*>(&transfer),
                                      static_cast<const FileTransferData*>(&link)}) {
      EXPECT_EQ(r->fname().value(), lastOf("fname"));
      EXPECT_EQ(r->size().value(), lastOf("size"));
      EXPECT_EQ(r->per().value(), lastOf("per"));
      EXPECT_EQ(r->trf_type().value(), lastOf("trf_type"));
      EXPECT_EQ(r->offset().value(), lastOf("offset"));
      EXPECT_EQ(r->chk().value(), lastOf("chk"));
      EXPECT_FALSE(r->tot_sz().has_value());
    }
    EXPECT_EQ(link.status().value(), lastOf("status"));
  }
}

TEST(EngineOutputRecords, ACopiedRecordKeepsItsValuesAndTakesColumnsIntoItsOwnFields) {
  FileTransferData first;
  ASSERT_EQ(HVSYNCParser::ParseLineStr("[0][1][2][3][4][5][6][7][FULL][/a/one]", first, 0), 0);
  // The copy is then parsed into while the source is still read: neither may write to, or read
  // from, the other's storage.
  FileTransferData copy = first;
  // Nine columns, so the copy also receives the inserted cum_size.
  ASSERT_EQ(HVSYNCParser::ParseLineStr("[9][8][7][6][50][0.1kB/s][00:00:01][INCREMENTAL][/b/two]", copy, 0), 0);
  EXPECT_EQ(first.fname().value(), "/a/one");
  EXPECT_EQ(first.size().value(), "1");
  EXPECT_EQ(copy.fname().value(), "/b/two");
  EXPECT_EQ(copy.cum_size().value(), "              0");
  // Filled before it is assigned to, so the assignment has to replace values already held, and the
  // parse after it must leave the source of the assignment alone.
  FileTransferData assigned;
  ASSERT_EQ(HVSYNCParser::ParseLineStr("[5][5][5][5][5][5][5][5][5][/c]", assigned, 0), 0);
  assigned = copy;
  ASSERT_EQ(HVSYNCParser::ParseLineStr("[1][2][3][4][5][6][7][8][FULL][/d/three]", assigned, 0), 0);
  EXPECT_EQ(assigned.fname().value(), "/d/three");
  EXPECT_EQ(copy.fname().value(), "/b/two");

  // A link record takes the same columns as a transfer record; the column lines of other sets
  // reach each field they name in whichever set came first.
  LinkFileTransferData link;
  ASSERT_EQ(HVSYNCParser::ParseLineStr("[m][s][v][t][/e/x]", link, 1), 0);
  EXPECT_EQ(link.mod_time().value(), "m");
  EXPECT_EQ(link.file_ver().value(), "v");
  ASSERT_EQ(HVSYNCParser::ParseLineStr("[0][1][2][3][4][5][6][7][FULL][/a/one]", link, 0), 0);
  EXPECT_EQ(link.fname().value(), "/a/one");
  EXPECT_EQ(link.tottrf_sz().value(), "2");
  // The transfer set has no mod_time column, so the value from the search line before it must be
  // gone.
  EXPECT_FALSE(link.mod_time().has_value());
  EXPECT_FALSE(link.status().has_value());
}

TEST(EngineOutputRecords, RecordsKeepTheirOwnKeysAndStartEmptyOnEveryLine) {
  LinkFileTransferData link;
  // "description" and "ClearData" are also names of record methods; as attribute names they must
  // not disturb the fields around them. "chk" and "checksum" are two separate fields.
  ASSERT_EQ(HVSYNCParser::ParseLineStr(
                R"(<l fname="/a" status="SUCCESS" fileSize="12" chk="c1" checksum="c2" description="x" ClearData="y" />)",
                link, 0),
            0);
  EXPECT_EQ(link.fname().value(), "/a");
  EXPECT_EQ(link.fileSize().value(), "12");
  EXPECT_EQ(link.chk().value(), "c1");
  EXPECT_EQ(link.checksum().value(), "c2");
  ASSERT_EQ(HVSYNCParser::ParseLineStr(R"(<l fname="/b" status="SUCCESS" />)", link, 0), 0);
  EXPECT_FALSE(link.fileSize().has_value());
  EXPECT_FALSE(link.chk().has_value());

  FileTransferData transfer;
  ASSERT_EQ(HVSYNCParser::ParseLineStr(R"(<l fname="/a" checksum="c2" mod_time="5" />)", transfer, 0), 0);
  EXPECT_EQ(transfer.fname().value(), "/a");
  // Fields the line did not set are printed as "(null)".
  EXPECT_EQ(transfer.description(), "mModTime 5 \nmEncFile (null) \nmMPCName (null) \nmFolderID (null)");
  ASSERT_EQ(HVSYNCParser::ParseLineStr("[0][1][2][3][4][5][6][7][8][9]", transfer, 0), 0);
  EXPECT_FALSE(transfer.mod_time().has_value());  // only the ten keys of the set
  EXPECT_EQ(transfer.fname().value(), "9");

  SearchData search;
  // Option 8 has four columns, perm, size, mod_time and fname; this record exposes the first and
  // last as Permissions and FilePath.
  ASSERT_EQ(HVSYNCParser::ParseLineStr("[drwx][0][2020][/Docs/]", search, 8), 0);
  EXPECT_EQ(search.Permissions().value(), "drwx");
  EXPECT_EQ(search.FilePath().value(), "/Docs/");

  DedupChecksumData checksum;
  ASSERT_EQ(HVSYNCParser::ParseLineStr(R"(<c fname="/a" checksum="ab" status="SUCCESS" mdt="1" />)", checksum, 0), 0);
  // Compared byte for byte, including the two blanks after the checksum.
  EXPECT_EQ(checksum.description(),
            "fileName /a \nfileChecksum ab  \nfileSeekID (null) \nfolderSeekID (null) \nmdt 1 \nfileSize (null) "
            "\nstatus SUCCESS");
  DedupSearchData dedup;
  ASSERT_EQ(HVSYNCParser::ParseLineStr(R"(<d fname="/a" ref_id="9" fullpath_seekid="3" />)", dedup, 0), 0);
  EXPECT_EQ(dedup.ref_id().value(), "9");
  DedupFileIndexData index;
  ASSERT_EQ(HVSYNCParser::ParseLineStr(R"(<i index="12" restype="F" last_recreate_time="7" />)", index, 0), 0);
  EXPECT_EQ(index.index().value(), "12");
  EXPECT_EQ(index.last_recreate_time().value(), "7");
}

TEST(EngineOutputRecords, TransferRecordsTakeAttributeLinesAsTheParserHandsThemOnKeyByKey) {
  // Each line as the generic path hands it on, key by key, beside what the records keep of it.
  const std::vector<std::string> lines = {
      R"(<file offset="0" size="12" tottrf_sz="77" per="100" rate_trf="0.00kB/s" trf_type="FILE IN SYNC" fname="/a b" />)",
      "<file\toffset=\"1\" size=\"2\" />",
      "<file  offset=\"1\"\tsize=\"2\"/>",
      R"(<averyveryverylongelementname fname="x" size="3" />)",
      R"(<f fname="a"/>)",
      R"(<f/>)",
      "<\xC3\xA9l\xC3\xA9ment fname=\"a\" size=\"5\" />",
      std::string("<f\0g fname=\"a\" size=\"5\" />", 26),
      R"(<f=x fname="a" size="6" />)",
      R"(<f"q fname="a" size="6" />)",
      R"(<fname="a" size="7" />)",
      R"(<f fname="q&amp;r" size="8" per="&#x31;00" mpc="m" fname="last" />)",
      R"(note: <file fname="/n" chk="c" checksum="k" status="S" fileSize="9" />)",
      R"(<file fname="/cut" size="1)",
      R"(<f a="1" b="2" c="3" d="4" e="5" g="6" h="7" i="8" j="9" k="10" l="11" m="12" n="13" o="14" p="15" q="16" size="17" fname="/many" />)",
  };
  using Getter = RecordValue (FileTransferData::*)() const;
  // Getters of the base record, called below on the link record too, so both are checked by the
  // same table.
  const std::vector<std::pair<std::string, Getter>> fields = {
      {"offset", &FileTransferData::offset}, {"size", &FileTransferData::size},
      {"tottrf_sz", &FileTransferData::tottrf_sz}, {"per", &FileTransferData::per},
      {"rate_trf", &FileTransferData::rate_trf}, {"trf_type", &FileTransferData::trf_type},
      {"fname", &FileTransferData::fname}, {"mpc", &FileTransferData::mpc}, {"chk", &FileTransferData::chk}};
  FileTransferData transfer;
  LinkFileTransferData link;
  for (const std::string& line : lines) {
    Recorder r;
    ASSERT_EQ(HVSYNCParser::ParseLineStr(line, r, 0), HVSYNCParser::ParseLineStr(line, transfer, 0)) << line;
    // The recorder parses the line a second time here; its list still holds one copy, since each
    // parse starts by clearing it.
    ASSERT_EQ(HVSYNCParser::ParseLineStr(line, link, 0), HVSYNCParser::ParseLineStr(line, r, 0)) << line;
    const std::map<std::string, std::string> last = [&] {
      std::map<std::string, std::string> m;
      for (const auto& [k, v] : r.got) m[k] = v;
      return m;
    }();
    for (const auto& [key, get] : fields) {
      const auto at = last.find(key);
      for (const FileTransferData* record : {static_cast<const FileTransferData*>(&transfer),
                                             static_cast<const FileTransferData*>(&link)}) {
        const RecordValue got = (record->*get)();
        // Presence is checked apart from the text, because an absent field also reads as an empty
        // value.
        EXPECT_EQ(got.has_value(), at != last.end()) << key << " in " << line;
        EXPECT_EQ(got.value(), at != last.end() ? at->second : "") << key << " in " << line;
      }
    }
    // Checked outside the table, which holds only getters of FileTransferData, whereas status is
    // read from the link record.
    const auto status = last.find("status");
    EXPECT_EQ(link.status().has_value(), status != last.end()) << line;
    EXPECT_EQ(link.status().value(), status != last.end() ? status->second : "") << line;
  }
}
