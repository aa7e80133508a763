#include "platform/Utf16.h"

#include <gtest/gtest.h>

namespace u = platform::utf16;

namespace {

const std::string kFace = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf16, RoundTripAndLength) {
  struct Case {
    std::string text;
    std::size_t units;
  } cases[] = {
      {"", 0}, {"abc", 3}, {"caf\xC3\xA9", 4}, {"\xE6\x97\xA5\xE6\x9C\xAC", 2}, {kFace, 2}, {"a" + kFace + "b", 4},
      {std::string("a\0b", 3), 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::length(c.text), c.units) << c.text;
    EXPECT_EQ(u::fromUtf8(c.text).size(), c.units) << c.text;
    EXPECT_EQ(u::toUtf8(u::fromUtf8(c.text)), c.text) << c.text;
    EXPECT_TRUE(u::isValidUtf8(c.text)) << c.text;
  }
  EXPECT_EQ(u::fromUtf8(kFace), std::u16string(u"\U0001F600"));
}

TEST(Utf16, InvalidInputBecomesReplacementCharacter) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"\xFF", kFffd},
      {"a\xC3", "a" + kFffd},                    // truncated sequence at the end
      {"\xC3(", kFffd + "("},                    // lead byte without continuation
      {"\xC0\xAF", kFffd + kFffd},               // overlong "/"
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},   // an encoded surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(u::isValidUtf8(c.text));
    EXPECT_EQ(u::toUtf8(u::fromUtf8(c.text)), c.expected);
  }
  EXPECT_EQ(u::toUtf8(std::u16string(1, char16_t(0xD83D))), kFffd);
  EXPECT_EQ(u::toUtf8(u"x" + std::u16string(1, char16_t(0xDE00))), "x" + kFffd);
}

TEST(Utf16, PrefixAndSuffixAtPairBoundaries) {
  const std::string s = "a" + kFace + "b";  // units: a, lead, trail, b
  struct Case {
    std::size_t n;
    bool keepPairs;
    std::string prefix;
    std::string suffix;
  } cases[] = {
      {0, true, "", ""},
      {1, true, "a", "b"},
      {2, true, "a", "b"},  // would split the pair
      {2, false, "a" + kFffd, kFffd + "b"},
      {3, true, "a" + kFace, kFace + "b"},
      {4, true, s, s},
      {99, true, s, s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::prefix(s, c.n, c.keepPairs), c.prefix) << c.n << c.keepPairs;
    EXPECT_EQ(u::suffix(s, c.n, c.keepPairs), c.suffix) << c.n << c.keepPairs;
  }
  EXPECT_EQ(u::prefix(kFace + kFace, 3), kFace);
  EXPECT_EQ(u::suffix(kFace + kFace, 3), kFace);
}

TEST(Utf16, ReplaceAllCaseInsensitive) {
  struct Case {
    std::string hay, needle, rep, expected;
  } cases[] = {
      {"Hello WORLD and world", "world", "X", "Hello X and X"},
      {"aAa", "a", "aa", "aaaaaa"},  // the replacement is not searched again
      {"\xC3\x89" "cole \xC3\xA9" "cole", "\xC3\xA9" "COLE", "E", "E E"},
      {"\xF0\x90\x90\x80!", "\xF0\x90\x90\xA8", "d", "d!"},  // Deseret capital and small letter
      {kFace + "Ab" + kFace, "aB", "-", kFace + "-" + kFace},
      {"abc", "", "x", "abc"},
      {"abc", "abcd", "x", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u::replaceAllCaseInsensitive(c.hay, c.needle, c.rep), c.expected) << c.hay;
  }
}

TEST(Utf16, CaseMapping) {
  EXPECT_EQ(u::toLower("\xC3\x84" "BC I"), "\xC3\xA4" "bc i");  // root locale: no Turkish dotless i
  EXPECT_EQ(u::toUpper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(u::toUpper(""), "");
}

}  // namespace
