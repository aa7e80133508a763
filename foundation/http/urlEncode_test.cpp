#include "foundation/http/urlEncode.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/Utf16.h"

namespace {

namespace utf16 = platform::utf16;

// Undoes the two outer layers by hand: the header-and-body text H of a scramble.
std::string innerText(const std::string& scrambled) {
  const auto outer = urlEncode::base64DecodeString(scrambled);
  if (!outer) return "<bad outer>";
  const std::u16string firstPass = urlEncode::swapCharsToDec(utf16::fromUtf8(*outer));
  const auto inner = urlEncode::base64DecodeString(utf16::toUtf8(firstPass));
  return inner ? *inner : "<bad inner>";
}

// Builds a scramble around an arbitrary header-and-body text.
std::string wrap(const std::string& h) {
  const std::string firstPass = urlEncode::base64EncodeData(h);
  return urlEncode::base64EncodeData(utf16::toUtf8(urlEncode::swapCharsToEnc(utf16::fromUtf8(firstPass))));
}

TEST(urlEncodeRequest, HeaderAndBodyLayout) {
  // Four characters: pad count 4, body of eight rotated units ("abcd" -> "dabc", "####" stays).
  EXPECT_EQ(innerText(urlEncode::encodePerRequirement("abcd")), "40000000004dabc####");
  // The web-socket variant pads nothing when the length is a multiple of 4.
  EXPECT_EQ(innerText(urlEncode::encodePerRequirementForWebSock("abcd")), "00000000004dabc");
  EXPECT_EQ(innerText(urlEncode::encodePerRequirement("abcde")), "30000000005dabc#e##");
  EXPECT_EQ(innerText(urlEncode::encodePerRequirementForWebSock("abcde")), "30000000005dabc#e##");
  // The result is plain Base64 text.
  const std::string s = urlEncode::encodePerRequirement("user@example.com");
  EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
}

TEST(urlEncodeRequest, BothVariantsRoundTrip) {
  const std::string texts[] = {
      "a", "ab", "abc", "abcd", "abcde", "p#ss##", "####", "h\xC3\xA9llo w\xC3\xB6rld", "\xE6\xB0\xB4",
      "\xF0\x9F\x98\x80" /* a pair inside one group */, std::string(1000, 'x') + "end",
      "{\"user\":\"a\",\"list\":[1,2,3]}",
  };
  for (const std::string& t : texts) {
    EXPECT_EQ(urlEncode::decodePerRequirement(urlEncode::encodePerRequirement(t)), t) << t;
    EXPECT_EQ(urlEncode::decodePerRequirement(urlEncode::encodePerRequirementForWebSock(t)), t) << t;
  }
}

TEST(urlEncodeRequest, EmptyAndUnencodableInput) {
  EXPECT_EQ(urlEncode::encodePerRequirement(""), "");
  EXPECT_EQ(urlEncode::encodePerRequirementForWebSock(""), "");
  EXPECT_EQ(urlEncode::encodePerRequirement("bad\xFF"), "");
  // A character outside the BMP that straddles a group boundary would be split by the rotation.
  EXPECT_EQ(urlEncode::encodePerRequirement("abc\xF0\x9F\x98\x80"), "");
}

TEST(urlEncodeRequest, BadScramblesDecodeToEmpty) {
  const std::string bad[] = {
      "",
      "!!!!",
      "QQ",                          // one byte: no whole group to unrotate
      urlEncode::base64EncodeData("\xFF\xFE"),
      wrap("4000000000"),            // header shorter than eleven units
      wrap("10000000099abcd"),       // says 99 characters, holds 4
      wrap("1-000000005abcdefgh"),   // negative length
      wrap("9000000000" "1abcd"),    // pad count larger than what follows
      wrap("10000000002\xFF\xFE"),   // inner bytes not UTF-8
  };
  for (const std::string& s : bad) EXPECT_EQ(urlEncode::decodePerRequirement(s), "") << s;
}

TEST(urlEncodeRequest, OnlyTheCountedCharactersComeBack) {
  // Units after the counted body are ignored.
  EXPECT_EQ(urlEncode::decodePerRequirement(wrap("20000000002" + utf16::toUtf8(urlEncode::swapCharsToEnc(u"ab##")) + "zzzz")),
            "ab");
}

TEST(urlEncodeSwap, GroupsOfFour) {
  EXPECT_EQ(urlEncode::swapCharsToEnc(u"abcdef"), u"dabc");
  EXPECT_EQ(urlEncode::swapCharsToEnc(u"abcdefgh"), u"dabchefg");
  EXPECT_EQ(urlEncode::swapCharsToDec(u"dabchefg"), u"abcdefgh");
  EXPECT_EQ(urlEncode::swapCharsToEnc(u"abc"), u"");
}

TEST(urlEncodeBase64, StandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(urlEncode::base64EncodeData(plain), coded);
    EXPECT_EQ(urlEncode::base64DecodeString(coded).value_or("<none>"), plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(urlEncode::base64DecodeString(urlEncode::base64EncodeData(all)).value_or(""), all);
}

TEST(urlEncodeBase64, LenientAndStrictDecoding) {
  EXPECT_EQ(urlEncode::base64DecodeString("Zm9v\nYmFy").value_or("<none>"), "foobar");
  EXPECT_EQ(urlEncode::base64DecodeString(" Zm9v\r\n\tYmE ").value_or("<none>"), "fooba");
  EXPECT_EQ(urlEncode::base64DecodeString("Zm8").value_or("<none>"), "fo");  // padding may be missing
  EXPECT_FALSE(urlEncode::base64DecodeString("Zm9v*"));
  EXPECT_FALSE(urlEncode::base64DecodeString("Zm9vY"));  // a single leftover character
  EXPECT_FALSE(urlEncode::base64DecodeString("Zm9v\xC3\xA9"));
  ASSERT_TRUE(urlEncode::base64DecodeString(""));
  EXPECT_EQ(*urlEncode::base64DecodeString(""), "");
}

TEST(urlEncodeServerTime, ScrambleAndBack) {
  EXPECT_EQ(urlEncode::encryptServerTime("1577836800"), "7715688300000000");
  EXPECT_EQ(urlEncode::decrtyptServerTime("7715688300000000"), "1577836800");
  EXPECT_EQ(urlEncode::encryptServerTime("1577836800.75"), "7715688300000000");  // integer part
  EXPECT_EQ(urlEncode::decrtyptServerTime(urlEncode::encryptServerTime("1700000000")), "1700000000");
  // Lengths that do not occur in practice still behave: a short tail stays in place.
  EXPECT_EQ(urlEncode::encryptServerTime("12"), "00120000");
  EXPECT_EQ(urlEncode::decrtyptServerTime("00120000"), "12");
  EXPECT_EQ(urlEncode::encryptServerTime("123"), "301200000");
  EXPECT_EQ(urlEncode::decrtyptServerTime("301200000"), "123");
  EXPECT_EQ(urlEncode::decrtyptServerTime("12345"), "");
  EXPECT_EQ(urlEncode::decrtyptServerTime(""), "");
}

}  // namespace
