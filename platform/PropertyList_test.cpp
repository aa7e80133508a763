/*
 * Exercises the property-list reader and writer with values, hand-built bytes and real files.
 * Ordinary cases go through serialize and parse and are compared with the starting Value. For
 * shapes the writer does not produce, such as cycles, heavy sharing and broken text, small
 * builders assemble binary files byte by byte. TraceLines captures trace output, so a test can
 * tell why an input was refused and not just that it was.
 */
#include "platform/PropertyList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>

#include "platform/FileIO.h"
#include "platform/Trace.h"
#include "testing/TestSupport.h"

using platform::Data;
using platform::Date;
using platform::Value;
namespace plist = platform::plist;

namespace {

// Both dates are whole seconds, because XML drops fractions and the same sample must survive both
// formats. The text mixes characters XML has to escape with two- and three-byte UTF-8.
Value sample() {
  return Value::dictionary({
      {"int", 42},
      {"negative", -7},
      {"max", std::numeric_limits<std::int64_t>::max()},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"real", -2.5},
      {"yes", true},
      {"no", false},
      {"text", "caf\xc3\xa9 <&> \xe2\x9c\x93"},
      {"empty", ""},
      {"data", Data{0, 1, 2, 0xff}},
      {"when", Date::fromReferenceDate(700000000)},
      {"before2001", Date::fromReferenceDate(-86400)},
      {"list", Value::array({1, "two", Value::array({}), Value::dictionary()})},
      {"nested", Value::dictionary({{"a", Value::dictionary({{"b", Value::array({Data{}, 1.25})}})}})},
  });
}

// A binary plist whose objects are all arrays; objects[i] lists the indexes object i refers to.
std::string binaryOfArrays(const std::vector<std::vector<std::uint32_t>>& objects) {
  // Nothing is validated, so cycles and references past the end can be expressed. {{1}, {}} gives
  // A1 00 00 00 01 at offset 8, A0 at offset 13 and the offset table at 14.
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  auto be = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (const auto& refs : objects) {
    offsets.push_back(out.size());
    // Four bits hold counts up to 14. From 15 on, the marker is AF, followed by 12 and a four-byte
    // count.
    if (refs.size() < 15) {
      out += static_cast<char>(0xA0 | refs.size());
    } else {
      out += static_cast<char>(0xAF);
      out += static_cast<char>(0x12);
      be(refs.size(), 4);
    }
    for (auto r : refs) be(r, 4);
  }
  const std::uint64_t table = out.size();
  for (auto o : offsets) be(o, 8);
  // Six filler bytes, two widths and three 8-byte numbers add up to the 32-byte trailer the reader
  // expects.
  out += std::string(6, '\0');
  out += static_cast<char>(8);  // offset size
  out += static_cast<char>(4);  // reference size
  be(objects.size(), 8);
  be(0, 8);  // top object
  be(table, 8);
  return out;
}

// A binary plist from raw objects (marker and payload, references two bytes wide); object 0 is the top.
std::string binaryOf(const std::vector<std::string>& objects) {
  // The objects are copied as given, so a wrong marker or count reaches the reader unchanged.
  // Containers must use two-byte references, as refs() writes them, to match the width in the
  // trailer.
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  auto be = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const std::uint64_t table = out.size();
  for (auto o : offsets) be(o, 8);
  out += std::string(6, '\0');
  out += static_cast<char>(8);  // offset size
  out += static_cast<char>(2);  // reference size
  be(objects.size(), 8);
  be(0, 8);
  be(table, 8);
  return out;
}

// Marker and count of a binary object of `kind` with `count` elements.
std::string marker(unsigned kind, std::size_t count) {
  std::string m;
  // Example for the longer form: kind 5 with 60000 elements becomes 5F 12 00 00 EA 60.
  if (count < 15) return std::string(1, static_cast<char>((kind << 4) | count));
  m += static_cast<char>((kind << 4) | 0x0F);
  m += static_cast<char>(0x12);
  for (int i = 3; i >= 0; --i) m += static_cast<char>((count >> (8 * i)) & 0xff);
  return m;
}

// For a dictionary, pass all key indexes first and then all value indexes.
std::string refs(const std::vector<std::uint16_t>& r) {
  std::string out;
  for (auto x : r) {
    out += static_cast<char>(x >> 8);
    out += static_cast<char>(x & 0xff);
  }
  return out;
}

// The size is in bytes and the content is not checked, which lets a test put non-ASCII bytes into
// an object marked as ASCII.
std::string asciiObject(const std::string& text) { return marker(0x5, text.size()) + text; }

// Collects the trace lines written while it lives.
struct TraceLines {
  std::vector<std::string> lines;
  TraceLines() {
    // The sink holds a pointer to this object, so it must stay in place while installed, and the
    // destructor must remove the sink before `lines` goes away.
    platform::setTraceSink([this](platform::TraceKind, const std::string& m, bool) { lines.push_back(m); });
  }
  ~TraceLines() { platform::setTraceSink(nullptr); }
  bool has(const std::string& part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(PropertyList, RoundTripsBothFormats) {
  for (auto format : {plist::Format::Xml, plist::Format::Binary}) {
    auto bytes = plist::serialize(sample(), format);
    ASSERT_TRUE(bytes);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(bytes->rfind(format == plist::Format::Binary ? "bplist00" : "<?xml", 0), 0u);
    auto back = plist::parse(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());
    EXPECT_TRUE((*back)["int"].isInteger());
  }
  auto top = plist::serialize(Value::array({"a"}), plist::Format::Binary);
  ASSERT_TRUE(top);
  EXPECT_EQ(plist::parse(*top), Value::array({"a"}));
}

TEST(PropertyList, DatesKeepMicrosecondsInBinaryAndSecondsInXml) {
  const Value v = Value::array({Date::fromReferenceDate(123456.25), Date::fromReferenceDate(-10.5)});
  auto bin = plist::parse(*plist::serialize(v, plist::Format::Binary));
  ASSERT_TRUE(bin);
  EXPECT_NEAR(bin->at(0).asDate()->secondsSinceReferenceDate(), 123456.25, 1e-6);
  EXPECT_NEAR(bin->at(1).asDate()->secondsSinceReferenceDate(), -10.5, 1e-6);
  auto xml = plist::serialize(v, plist::Format::Xml);
  ASSERT_TRUE(xml);
  // 123456 seconds are one day and 37056 seconds, that is 10:17:36 on the second day; the quarter
  // second is gone.
  EXPECT_NE(xml->find("<date>2001-01-02T10:17:36Z</date>"), std::string::npos) << *xml;
}

TEST(PropertyList, ValuesAPropertyListCannotHold) {
  EXPECT_FALSE(plist::serialize(Value()));
  EXPECT_FALSE(plist::serialize(Value::dictionary({{"a", Value()}})));
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // after "a".
  EXPECT_FALSE(plist::serialize(Value(std::string("a\0b", 3))));
  EXPECT_FALSE(plist::serialize(Value::dictionary({{std::string("k\0", 2), 1}})));
}

TEST(PropertyList, MalformedInputGivesNothing) {
  const std::string valid = *plist::serialize(sample(), plist::Format::Binary);
  // The cases reach different checks: 40 zero bytes after the magic form a full trailer with zero
  // widths, while cutting one byte off a valid file shifts the place where the trailer is read.
  const std::string cases[] = {
      "",
      "not a plist",
      "bplist00",
      "bplist00" + std::string(40, '\0'),
      valid.substr(0, valid.size() - 1),
      valid.substr(0, valid.size() / 2),
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</array></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>",
      std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a\0b</key><true/></dict></plist>", 84),
      binaryOfArrays({{0}}),            // refers to itself
      binaryOfArrays({{1}, {0}}),       // a longer cycle
      binaryOfArrays({{5}}),            // reference past the end
  };
  for (const auto& bytes : cases) EXPECT_FALSE(plist::parse(bytes)) << bytes.substr(0, 60);

  // A dictionary key with a NUL character in binary form.
  std::string nulKey = *plist::serialize(Value::dictionary({{"kq", true}}), plist::Format::Binary);
  // 52 marks ASCII text of length 2. Overwriting the second letter keeps the length and the
  // offsets intact, so the NUL is the only defect.
  const auto at = nulKey.find("\x52kq");
  ASSERT_NE(at, std::string::npos);
  nulKey[at + 2] = '\0';
  EXPECT_FALSE(plist::parse(nulKey));
  // The counterpart to the cycles above: two references to one object are sharing, which is
  // allowed.
  EXPECT_TRUE(plist::parse(binaryOfArrays({{1, 1}, {}})));
}

TEST(PropertyList, HostileNestingIsRefusedWithoutCrashing) {
  // Deep nesting in both formats.
  std::vector<std::vector<std::uint32_t>> chain;
  // Object i refers to i + 1 and the last one is empty, giving 200001 levels. The walk must give
  // up at the depth limit and not follow the chain down.
  for (std::uint32_t i = 0; i < 200000; ++i) chain.push_back({i + 1});
  chain.push_back({});
  EXPECT_FALSE(plist::parse(binaryOfArrays(chain)));
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (int i = 0; i < 300000; ++i) xml += "<array>";
  for (int i = 0; i < 300000; ++i) xml += "</array>";
  EXPECT_FALSE(plist::parse(xml + "</plist>"));
  // Closing tags hidden from the nesting count (inside a quoted processing instruction, which the
  // reader skips) are caught by measuring the parsed tree.
  std::string hidden = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  // The estimate does not skip processing instructions, so it sees each round open and close 300
  // arrays and never gets past 300. The reader skips the closing tags, and the rounds pile up to
  // 900 levels.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; ++i) hidden += "<array>";
    hidden += "<?p \"?>";
    for (int i = 0; i < 300; ++i) hidden += "</array>";
    hidden += "<?p \"?>";
  }
  for (int i = 0; i < 900; ++i) hidden += "</array>";
  EXPECT_FALSE(plist::parse(hidden + "</plist>"));

  // Sharing: each level refers twice to the next, 2^60 nodes once expanded.
  std::vector<std::vector<std::uint32_t>> dag;
  // From the bottom up the expanded sizes are 1, 3, 7 and so on, so a limit is passed after a few
  // levels even though the file has only 61 objects.
  for (std::uint32_t i = 0; i < 60; ++i) dag.push_back({i + 1, i + 1});
  dag.push_back({});
  EXPECT_FALSE(plist::parse(binaryOfArrays(dag)));

  // Moderate nesting and a wide array still read.
  std::vector<std::vector<std::uint32_t>> ok;
  // Objects 0 to 400 form a chain ending at the empty object 402, which makes 402 levels. Object
  // 401 is the wide array, with 5000 references to 402, and hangs off the top, so the top has two
  // elements.
  for (std::uint32_t i = 0; i < 400; ++i) ok.push_back({i + 1});
  std::vector<std::uint32_t> wide(5000, 402);
  ok.push_back({402});
  ok.push_back({});
  ok[0].push_back(401);
  ok.push_back({});
  ok[401] = wide;
  auto v = plist::parse(binaryOfArrays(ok));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->size(), 2u);
}

TEST(PropertyList, RandomDamageNeverCrashes) {
  // The fixed seed repeats the same damage on every run, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  for (auto format : {plist::Format::Binary, plist::Format::Xml}) {
    const std::string valid = *plist::serialize(sample(), format);
    for (int round = 0; round < 4000; ++round) {
      std::string bytes = valid;
      const int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<char>(rng());
      // About a third of the rounds also cut the input, possibly down to nothing.
      if (rng() % 3 == 0) bytes.resize(rng() % bytes.size());
      auto v = plist::parse(bytes);
      // Whatever still reads must also go through the writer. An empty result is fine there, so it
      // is ignored.
      if (v) (void)plist::serialize(*v, format);
    }
  }
  SUCCEED();
}

TEST(PropertyList, OneLargeTextReferencedManyTimesIsRefusedByItsSizeInBytes) {
  // 2,000 references to one 60 KB text: about 64 KB of input that would build 120 MB.
  const std::string big(60000, 'x');
  auto file = [&](std::size_t uses) {
    // Object 0 is an array whose references all point to object 1, the single large text.
    return binaryOf({marker(0xA, uses) + refs(std::vector<std::uint16_t>(uses, 1)), asciiObject(big)});
  };
  {
    TraceLines traces;
    EXPECT_FALSE(plist::parse(file(2000)));
    EXPECT_TRUE(traces.has("Property list refused: its shared objects would build more than"));
  }
  // A few uses of a shared text still read, each with its own copy.
  auto v = plist::parse(file(50));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 50u);
  EXPECT_EQ(v->asArray().back().asString(), big);
}

TEST(PropertyList, TextThatIsNotUtf8IsRefusedOnReadAndOnWrite) {
  const std::string xmlHead = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Overlong C0 AF fails on its first byte, the lone surrogate D800 has no unit after it, and ED
  // A0 80 decodes to that same D800 in UTF-8.
  const Case cases[] = {
      {"binary key", binaryOf({marker(0xD, 1) + refs({1, 2}), asciiObject("caf\xE9"), asciiObject("v")})},
      {"binary root text", binaryOf({asciiObject("\xE9")})},
      {"binary overlong", binaryOf({asciiObject("\xC0\xAF")})},
      {"binary lone surrogate", binaryOf({marker(0x6, 2) + std::string("\x00\x61\xD8\x00", 4)})},
      {"xml key", xmlHead + "<dict><key>caf\xE9</key><true/></dict></plist>"},
      {"xml text", xmlHead + "<string>\xE9</string></plist>"},
      {"xml surrogate", xmlHead + "<string>\xED\xA0\x80</string></plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new collector for each case, so that a line from an earlier case cannot satisfy the check.
    TraceLines traces;
    EXPECT_FALSE(plist::parse(c.bytes));
    // This wording is common to the binary and XML messages, and it shows the input was refused
    // for its text and not for a mistake in its structure.
    EXPECT_TRUE(traces.has("text that is not valid UTF-8"));
  }
  for (auto format : {plist::Format::Xml, plist::Format::Binary}) {
    EXPECT_FALSE(plist::serialize(Value::dictionary({{"caf\xE9", 1}}), format));
    EXPECT_FALSE(plist::serialize(Value("\xE9"), format));
    EXPECT_FALSE(plist::serialize(Value::array({"ok", "\xF4\x90\x80\x80"}), format));  // past U+10FFFF
  }
}

TEST(PropertyList, AReadModifyWriteKeepsEveryTextItDidNotChange) {
  // Text beyond Latin-1 and outside the BMP (a surrogate pair in binary form) in keys and values.
  const Value original = Value::dictionary({{"caf\xC3\xA9", "\xF0\x9F\x98\x80 smile"},
                                            {"\xE6\x97\xA5\xE6\x9C\xAC", Value::array({"\xC3\xA9", ""})},
                                            {"n", 1}});
  // All four pairings of read and write format run, since each format has its own text encoding
  // and checks.
  for (auto first : {plist::Format::Xml, plist::Format::Binary}) {
    for (auto second : {plist::Format::Xml, plist::Format::Binary}) {
      auto read = plist::parse(*plist::serialize(original, first));
      ASSERT_TRUE(read);
      read->set("n", 2);
      auto again = plist::parse(*plist::serialize(*read, second));
      ASSERT_TRUE(again);
      Value expected = original;
      expected.set("n", 2);
      EXPECT_EQ(*again, expected);
    }
  }
}

TEST(PropertyList, FilesAreWrittenAsideWithTheirMode) {
  plomartest::TempDir dir("plist_test");
  const std::string path = dir.path() + "/prefs.plist";
  ASSERT_TRUE(plist::writeFile(path, sample(), plist::Format::Binary, 0600));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = plist::readFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());

  ASSERT_TRUE(plist::writeFile(path, Value::array({1}), plist::Format::Xml));
  EXPECT_EQ(plist::readFile(path), Value::array({1}));
  // A single directory entry shows that the temporary file was renamed and not left beside the
  // target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A null value already fails in serialize, before anything is written.
  EXPECT_FALSE(plist::writeFile(path, Value()));
  EXPECT_EQ(plist::readFile(path), Value::array({1}));  // a failed write leaves the old file
  EXPECT_FALSE(plist::writeFile(dir.path() + "/missing/prefs.plist", sample()));
  EXPECT_FALSE(plist::readFile(dir.path() + "/absent.plist"));
  // A directory exists but is not a readable file, and must give an empty result like a missing
  // path.
  EXPECT_FALSE(plist::readFile(dir.path()));
}

}  // namespace
