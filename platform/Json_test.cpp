/*
 * Checks the JSON reader and writer from two sides. Some tests state the expected types, text and
 * refusals outright, while the comparison tests run the same inputs through the quick functions
 * and through the library's own in detail, and require equal results. sample() supplies the value
 * shared by the round-trip, comparison and file tests. Every refusal is expected as an empty
 * optional or false, so the tests check has_value() before they look inside a result.
 */
#include "platform/Json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/FileIO.h"
#include "testing/TestSupport.h"

using platform::Data;
using platform::Date;
using platform::Value;
namespace json = platform::json;

namespace {

// Holds only what JSON can give back unchanged, so tests can compare with EXPECT_EQ after a round
// trip. Data and dates are left out because they return as text and numbers, and have a test of
// their own.
Value sample() {
  return Value::dictionary({
      {"int", 42},
      {"negative", -7},
      {"max", std::numeric_limits<std::int64_t>::max()},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"real", 2.5},
      {"wholeReal", 3.0},
      {"yes", true},
      {"no", false},
      {"nothing", Value()},
      {"text", "caf\xc3\xa9 \"quoted\" \\ / \n tab\t \xe2\x9c\x93"},
      {"empty", ""},
      {"list", Value::array({1, "two", Value::array({}), Value::dictionary()})},
      {"nested", Value::dictionary({{"a", Value::dictionary({{"b", Value::array({Value(), 1.25})}})}})},
  });
}

TEST(Json, RoundTripKeepsTypes) {
  for (bool pretty : {false, true}) {
    const std::string text = json::serialize(sample(), pretty);
    auto back = json::parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, sample()) << text;
    EXPECT_TRUE((*back)["int"].isInteger());
    // 3.0 must keep a mark of being real in the written text. Written as a bare 3 it would come
    // back as an integer.
    EXPECT_TRUE((*back)["wholeReal"].isReal());
    EXPECT_TRUE((*back)["nothing"].isNull());
  }
}

TEST(Json, NumbersFromText) {
  auto v = json::parse(R"([1, -1, 1.0, 1e2, 18446744073709551615, 9223372036854775807])");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->at(0).isInteger());
  EXPECT_EQ(v->at(1).asInt(), -1);
  // A fraction or an exponent makes a number real even when its value is whole: 1.0 and 1e2 are
  // both real, while 1 is an integer.
  EXPECT_TRUE(v->at(2).isReal());
  EXPECT_TRUE(v->at(3).isReal());
  EXPECT_TRUE(v->at(4).isReal());  // beyond int64: kept as a number, not wrapped
  EXPECT_DOUBLE_EQ(v->at(4).asReal(), 18446744073709551615.0);
  // The largest int64 still fits, so it has to arrive exact. Going through a double would round it
  // to 9223372036854775808.
  EXPECT_EQ(v->at(5).asInt(), std::numeric_limits<std::int64_t>::max());
  // A bare scalar is a whole document too, and blanks around it are allowed.
  auto scalar = json::parse(" \"only\" ");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(scalar->asString(), "only");
}

TEST(Json, DataAndDatesAreWrittenAsTextAndNumbers) {
  const Value v = Value::dictionary({
      {"d0", Data{}},
      {"d1", Data{'f'}},
      {"d2", Data{'f', 'o'}},
      {"d3", Data{'f', 'o', 'o'}},
      {"bin", Data{0xff, 0x00, 0xfe, 0x10}},
      {"when", Date{1700000000.5}},
  });
  // One, two and three bytes cover the padding cases of base64: two "=" signs, one, and none. The
  // "bin" bytes are chosen so that both "/" and "+" of the standard alphabet appear in the result.
  auto back = json::parse(json::serialize(v));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["d0"].asString(), "");
  EXPECT_EQ((*back)["d1"].asString(), "Zg==");
  EXPECT_EQ((*back)["d2"].asString(), "Zm8=");
  EXPECT_EQ((*back)["d3"].asString(), "Zm9v");
  EXPECT_EQ((*back)["bin"].asString(), "/wD+EA==");
  EXPECT_DOUBLE_EQ((*back)["when"].asReal(), 1700000000.5);
}

TEST(Json, MalformedTextGivesNothing) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{'a':1}",
      "{\"a\" 1}",
      "nul",
      "[1] trailing",
      "\"unterminated",
      "\"bad \xff utf8\"",
      "{\"a\":1,\"a\"}",
      "01",
      std::string("[1\0]", 4),
      std::string(100000, '['),
      std::string(600, '[') + std::string(600, ']'),
  };
  // The message is cut to 40 characters because one of the texts is 100000 brackets long. The text
  // with a NUL is built with an explicit length, as a plain literal would end at that character.
  for (const auto& text : cases) EXPECT_FALSE(json::parse(text)) << text.substr(0, 40);
  // Depth 500 is read and depth 600, in the cases above, is refused, so the nesting limit must lie
  // between them.
  EXPECT_TRUE(json::parse(std::string(500, '[') + std::string(500, ']')));
}

TEST(Json, InvalidUtf8IsReplacedOnWrite) {
  // The byte 0xff becomes U+FFFD, which is ef bf bd in UTF-8. Copied as it is, it would produce
  // text that parse() itself refuses.
  const std::string text = json::serialize(Value::array({"ok\xff"}));
  auto back = json::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0).asString(), "ok\xef\xbf\xbd");
}

// The quick reading and writing must give exactly what the library gives, on the shapes it takes
// itself and on those it leaves to the library.
TEST(Json, ReadsEveryTextAsTheLibraryDoes) {
  const std::string texts[] = {
      R"({"type":"PingFromMonitor","data":{"nuberoUserName":"user@example.com","profileName":"alice"}})",
      " { \"a\" : [ 1 , -2 , 0 , -0 , true , false , null ] ,\t\"b\":{}\r\n,\"c\":[] } ",
      R"({"a":1,"a":2})",
      R"({"esc":"\" \\ \/ \b \f \n \r \t"})",
      R"({"u":"\u00e9\ud83d\ude00"})",
      "{\"utf8\":\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \x7f\"}",
      "\"\xed\xa0\x80\"",      // an encoded surrogate
      "\"\xc0\xaf\"",          // an overlong form
      "\"\xf4\x90\x80\x80\"",  // past U+10FFFF
      "\"\xe2\x9c\"",          // cut short
      "\"tab\there\"",
      "[123456789012345678, -123456789012345678, 1234567890123456789, -9223372036854775808]",
      "[18446744073709551615, 18446744073709551616, -9223372036854775809]",
      "[1.5, -0.0, 1e3, 1E-3, 2.0]",
      "[01]", "[-]", "[-a]", "[1-2]", "[1.]", "[.5]", "[+1]", "[1,]", "[,1]", "{,}", "{\"a\"}", "{\"a\":}",
      "{\"a\":1,}", "{\"a\":1 \"b\":2}", "[tru]", "[nulll]", "[True]", "\xef\xbb\xbf{}", "{}\xef\xbb\xbf",
      "\"\\x\"", "\"\\", "\"", "", " ", "\x0c{}", "[1]\n", "[1] x", std::string("{\"a\":\"b\0c\"}", 12),
      std::string(70, '[') + std::string(70, ']'), std::string(513, '[') + std::string(513, ']'),
      std::string(514, '[') + std::string(514, ']'),
  };
  for (const std::string& text : texts) {
    const std::optional<Value> quick = json::parse(text);
    const std::optional<Value> library = json::detail::parseFully(text);
    // Agreement on refusal counts as a pass, so the values are compared only once both sides are
    // known to have one.
    ASSERT_EQ(quick.has_value(), library.has_value()) << text.substr(0, 60);
    if (quick) {
      EXPECT_EQ(*quick, *library) << text.substr(0, 60);
    }
  }
}

TEST(Json, WritesEveryValueAsTheLibraryDoes) {
  std::string controls;
  // Covers all 32 control characters, NUL included; a std::string keeps the NUL where a C string
  // would stop.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const Value values[] = {
      sample(),
      Value::dictionary({{"type", "PingMessage"}, {"data", ""}}),
      Value(controls + "\x7f\"\\/"),
      Value("bad \xff and cut \xe2\x9c"),
      Value("\xed\xa0\x80 surrogate, \xc0\xaf overlong"),
      Value("tab\there \"q\" then \xc3\xa9 and \n"),  // escapes written before a multi-byte letter
      Value("a\\b then bad \xff"),
      Value::array({"plain", "\xe2\x9c\x93 first", "last \xf0\x9f\x98\x80"}),
      Value::array({0.1, -0.0, 1e300, 5e-324, 3.0, std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::quiet_NaN()}),
      Value::array({std::numeric_limits<std::int64_t>::min(), -1, 0}),
      Value::dictionary({{"", 1}, {"\xc3\xa9", 2}, {"Z", 3}, {"a", 4}, {"\x01", 5}}),
      Value::array({Data{1, 2, 3, 4}, Date{1700000000.25}, Value(), Value::array({Value::dictionary()})}),
      Value(7),
      Value(),
  };
  for (const Value& v : values) {
    // The written texts are compared, not the values, so the infinity and NaN entries can be
    // checked although a NaN never equals itself.
    EXPECT_EQ(json::serialize(v), json::detail::serializeFully(v, false));
    // Starting from a string that is not empty shows that appendCompact() keeps what is already
    // there.
    std::string appended = "x";
    json::appendCompact(appended, v);
    EXPECT_EQ(appended, "x" + json::serialize(v));
  }
}

TEST(Json, Files) {
  plomartest::TempDir dir("json_test");
  const std::string path = dir.path() + "/settings.json";
  ASSERT_TRUE(json::writeFile(path, sample()));
  auto back = json::readFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample());
  EXPECT_FALSE(json::readFile(dir.path() + "/absent.json"));
  // Folders on the way are not created; the write just reports false.
  EXPECT_FALSE(json::writeFile(dir.path() + "/no/such/folder/x.json", sample()));
  // Goes around json::writeFile(), which takes a Value, to put malformed text on disk. The reader
  // answers it the same way as a file that is absent.
  ASSERT_TRUE(platform::fileio::atomicWrite(path, "{broken"));
  EXPECT_FALSE(json::readFile(path));
}

}  // namespace
