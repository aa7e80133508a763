#include "foundation/text/NSStringHalvernExtension.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/Utf16.h"
#include "testing/TestSupport.h"

namespace {

using S = NSStringHalvernExtension;
namespace fs = std::filesystem;

struct VersionCase {
  const char* a;
  const char* b;
  int expected;
};

TEST(NSStringHalvernExtensionVersion, CompareToVersion) {
  const VersionCase cases[] = {
      {"2.0", "10.0", -1}, {"10.0", "2.0", 1},  {"1.2.3", "1.2", 1},  {"1.2", "1.2.3", -1},
      {"1.2", "1.2.0", -1}, {"1.2.0", "1.2", 0}, {"1.10", "1.9", 1},  {"3.1.4", "3.1.4", 0},
      {"1.x", "1.0", 0},    {"1.2b", "1.2", 0},  {"", "", 0},         {"abc", "0", 0},
      {"99999999999999999999999", "1", 1},  // saturates instead of overflowing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S::compareToVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(NSStringHalvernExtensionVersion, CompareToNuberoVersionIgnoresLastComponent) {
  const VersionCase cases[] = {
      {"10.4.1.120", "10.4.1.200", 0}, {"10.4.1.9", "10.4.2.1", -1}, {"10.5.0.1", "10.4.9.9", 1},
      {"7", "8", 0},                   {"7", "7.1", -1},             {"7.1", "7", 1},
      {"1.2.3", "1.2", 1} /* "1.2" leaves only "1" */, {"1.2.3", "1.2.9", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S::compareToNuberoVersion(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(NSStringHalvernExtensionVersion, Predicates) {
  EXPECT_TRUE(S::isOlderThanVersion("1.9", "1.10"));
  EXPECT_FALSE(S::isOlderThanVersion("1.10", "1.10"));
  EXPECT_TRUE(S::isNewerThanVersion("2", "1.99"));
  EXPECT_TRUE(S::isEqualToVersion("1.2.0", "1.2"));
  EXPECT_TRUE(S::isEqualOrOlderThanVersion("1.2", "1.2"));
  EXPECT_FALSE(S::isEqualOrOlderThanVersion("1.3", "1.2"));
  EXPECT_TRUE(S::isEqualOrNewerThanVersion("1.2", "1.2"));
  EXPECT_FALSE(S::isEqualOrNewerThanVersion("1.2", "1.2.0"));
  EXPECT_TRUE(S::isOlderThanNuberoVersion("10.4.1.9", "10.4.2.1"));
  EXPECT_FALSE(S::isOlderThanNuberoVersion("10.4.1.9", "10.4.1.10"));
}

TEST(NSStringHalvernExtensionShift, ShiftsEveryUnitByOneBit) {
  const std::string enc = S::encryptedString("abc").value();
  EXPECT_EQ(platform::utf16::fromUtf8(enc), (std::u16string{0x00C2, 0x00C4, 0x00C6}));
  EXPECT_EQ(S::decryptedString(enc), "abc");
}

TEST(NSStringHalvernExtensionShift, RoundTripsWhatFits) {
  for (const char* text : {"", "P@ssw0rd!", "W9U5T8W6D3X3T9E2", "h\xC3\xA9llo w\xC3\xB6rld", "\xE7\xBF\xBF" /* U+7FFF */,
                           "\xE6\xAF\xBF" /* U+6BFF */, "\xE7\x80\x80" /* U+7000 */}) {
    const std::string enc = S::encryptedString(text).value();
    EXPECT_EQ(S::decryptedString(enc), text) << text;
    EXPECT_EQ(platform::utf16::length(enc), platform::utf16::length(text));
  }
}

TEST(NSStringHalvernExtensionShift, RefusesUnitsThatCannotComeBack) {
  // U+8000 loses its top bit; U+6C34 would shift into the surrogate range; a character outside
  // the BMP is a surrogate pair (both units at or above 0x8000); the last one is not UTF-8.
  // The refusal is no text at all, so it cannot be taken for the shift of an empty secret.
  for (const char* text : {"a\xE8\x80\x80", "\xE6\xB0\xB4", "x\xF0\x9F\x98\x80", "bad\xFF"}) {
    EXPECT_EQ(S::encryptedString(text), std::nullopt) << text;
  }
  EXPECT_EQ(S::encryptedString(""), std::optional<std::string>(""));
  EXPECT_EQ(S::decryptedString("bad\xFF"), "");
  // Decrypting any well-formed text is defined and never yields a surrogate.
  EXPECT_EQ(platform::utf16::fromUtf8(S::decryptedString("\xF0\x9F\x98\x80")), (std::u16string{0x6C1E, 0x6F00}));
}

TEST(NSStringHalvernExtensionEscape, QuotesPatternsAndShellWords) {
  EXPECT_EQ(S::escapeDoubleQuotes("say \"hi\" now"), "say \"\"hi\"\" now");
  EXPECT_EQ(S::escapeDoubleQuotes("plain"), "plain");

  EXPECT_EQ(S::escapedPattern("a?b"), "*a*b*");
  EXPECT_EQ(S::escapedPattern("_tmp"), "*\\_tmp*");
  EXPECT_EQ(S::escapedPattern("a**b"), "*a*b*");
  EXPECT_EQ(S::escapedPattern("*.log"), "*.log*");
  EXPECT_EQ(S::escapedPattern("a|b\\c"), "*a\\|b\\\\c*");
  EXPECT_EQ(S::escapedPattern(""), "*");

  EXPECT_EQ(S::posixPathForString("/a b/`~!#&*()[]?';<>"), "/a b/\\`\\~\\!\\#\\&\\*\\(\\)\\[\\]\\?\\'\\;\\<\\>");
  EXPECT_EQ(S::posixPathForString("$x|\"y\""), "$x|\"y\"");  // not a full quoting, by design
}

TEST(NSStringHalvernExtensionEscape, PercentEscapeSets) {
  const std::string all = "a b&c=d+e/f~g!h'i,j*k-l.m_n;o?p:q@r$s{t}u<v>w#x[y]z%";
  EXPECT_EQ(S::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(all),
            "a%20b%26c%3Dd%2Be%2Ff%7Eg%21h%27i%2Cj*k-l.m_n%3Bo%3Fp%3Aq%40r%24s%7Bt%7Du%3Cv%3Ew%23x%5By%5Dz%25");
  EXPECT_EQ(S::stringByAddingRFC3875PercentEscapesUsingEncoding(all),
            "a%20b%26c%3Dd%2Be/f~g!h'i%2Cj*k-l.m_n%3Bo%3Fp%3Aq%40r%24s%7Bt%7Du%3Cv%3Ew#x[y]z%25");
  EXPECT_EQ(S::stringByAddingRFC3875PercentEscapesUsingEncodingForShare("my_share/x"), "my%5Fshare/x");
  EXPECT_EQ(S::stringByAddingRFC3875PercentEscapesUsingEncodingForKey("\xC3\xA9\n\"\\"), "%C3%A9%0A%22%5C");
}

TEST(NSStringHalvernExtensionEscape, PercentDecoding) {
  const std::string original = "p&ss=w+rd/\xC3\xA9 ~!'";
  EXPECT_EQ(S::stringByReplacingRFC3875PercentEscapesUsingEncoding(
                S::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(original)),
            original);
  EXPECT_EQ(S::stringByReplacingRFC3875PercentEscapesUsingEncoding("a%20b+c%2f"), "a b+c/");
  for (const char* bad : {"%zz", "abc%4", "%", "%FF", "%C3"}) {
    EXPECT_EQ(S::stringByReplacingRFC3875PercentEscapesUsingEncoding(bad), "") << bad;
  }
}

struct MatchCase {
  const char* text;
  std::optional<std::string> pattern;
  bool expected;
};

TEST(NSStringHalvernExtensionMatch, WildcardExpressions) {
  const MatchCase cases[] = {
      {"my report.txt", "Report", true},
      {"my rep.txt", "Report", false},
      {"a", "?", true},
      {"ab", "?", false},
      {"", "?", false},
      {"Photo.JPG", "*.jpg", true},
      {"Photo.jpgx", "*.jpg", false},
      {"/x/Users/a", "/Users/*", true},  // a leading "*" is added
      {"a1c", "a?c", true},
      {"a\\b", "a\\b", true},  // backslashes are literal
      {"ab", "a\\b", false},
      {"anything", std::string(), true},
      {"anything", std::nullopt, false},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},  // case folding beyond ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(S::isStringMatchesExpression(c.text, c.pattern), c.expected)
        << c.text << " ~ " << c.pattern.value_or("<none>");
  }
}

TEST(NSStringHalvernExtensionPaths, TextualRelations) {
  EXPECT_TRUE(S::isChildOfFolder("/a", "/a/b"));
  EXPECT_FALSE(S::isChildOfFolder("/a", "/ab"));
  EXPECT_FALSE(S::isChildOfFolder("/a", "/a"));
  EXPECT_FALSE(S::isChildOfFolder("/a/b", "/a"));

  EXPECT_FALSE(S::isSubFolderOfFolder("/a/bc", "/a/b"));
  EXPECT_TRUE(S::isSubFolderOfFolder("/a/b", "/a/b"));
  EXPECT_TRUE(S::isSubFolderOfFolder("/a/b/c", "/a/b"));
  EXPECT_FALSE(S::isSubFolderOfFolder("/a", "/a/b"));

  EXPECT_TRUE(S::isSuperStringOf("/a/b/c", "/a"));
  EXPECT_TRUE(S::isSuperStringOf("/a//b/./c/", "/a/b"));
  EXPECT_TRUE(S::isSuperStringOf("/a/b", "/a/b/"));
  EXPECT_FALSE(S::isSuperStringOf("/a", "/a/b"));
  EXPECT_FALSE(S::isSuperStringOf("/ab/c", "/a"));
  EXPECT_TRUE(S::isSuperStringOf("/a/b", "/"));

  EXPECT_TRUE(S::isChildOfHiddenFolder("/Users/a/.git/config"));
  EXPECT_FALSE(S::isChildOfHiddenFolder("/Users/a/b.c"));

  EXPECT_FALSE(S::fileVisible("/a/."));
  EXPECT_FALSE(S::fileVisible(".."));
  EXPECT_TRUE(S::fileVisible("/a/.hidden"));
}

TEST(NSStringHalvernExtensionPaths, NonExistentDirectoryAboveBase) {
  plomartest::TempDir t("strext");
  fs::create_directories(t / "a");
  std::string missing;
  EXPECT_TRUE(S::isAnyNonExistentDirectoryInPath(t / "a/x/y/z", t.path(), &missing));
  EXPECT_EQ(missing, t / "a/x");
  missing = "untouched";
  EXPECT_FALSE(S::isAnyNonExistentDirectoryInPath(t / "a", t.path(), &missing));
  EXPECT_EQ(missing, "untouched");
  EXPECT_TRUE(S::isAnyNonExistentDirectoryInPath(t / "a/./x", t.path()));
}

TEST(NSStringHalvernExtensionPaths, IsDir) {
  plomartest::TempDir t("strext");
  fs::create_directories(t / "d");
  std::ofstream(t / "f") << "x";
  fs::create_symlink(t / "d", t / "link");
  EXPECT_TRUE(S::isDir(t / "d"));
  EXPECT_TRUE(S::isDir(t / "link"));
  EXPECT_FALSE(S::isDir(t / "f"));
  EXPECT_FALSE(S::isDir(t / "missing"));
  EXPECT_FALSE(S::isDir(""));
}

TEST(NSStringHalvernExtensionPaths, OSFiles) {
  EXPECT_TRUE(S::isOSFile("/System"));
  EXPECT_TRUE(S::isOSFile("/etc"));
  EXPECT_TRUE(S::isOSFile("/proc"));
  EXPECT_FALSE(S::isOSFile("/System/Library"));
  EXPECT_TRUE(S::isOSFile("/Volumes/Backup/System"));
  EXPECT_TRUE(S::isOSFile("/Volumes/Backup/Trash/x"));
  EXPECT_FALSE(S::isOSFile("/Volumes/Backup/Documents"));
  EXPECT_FALSE(S::isOSFile("/Volumes/Backup"));
  EXPECT_FALSE(S::isOSFile("/Users/a/etc"));
}

TEST(NSStringHalvernExtensionPaths, OSFilesOnMountsBelowMediaRoots) {
  // With "/" as the media root, /proc is a mounted volume whose first items are looked at.
  const char* old = std::getenv("PLOMAR_MEDIA_ROOTS");
  const std::string saved = old ? old : "";
  ::setenv("PLOMAR_MEDIA_ROOTS", "/", 1);
  EXPECT_TRUE(S::isOSFile("/proc/sys"));
  EXPECT_FALSE(S::isOSFile("/proc/self"));
  if (old) ::setenv("PLOMAR_MEDIA_ROOTS", saved.c_str(), 1); else ::unsetenv("PLOMAR_MEDIA_ROOTS");
}

TEST(NSStringHalvernExtensionSmall, CharacterCuts) {
  EXPECT_EQ(S::trimFirstLastCharacters("\"quoted\""), "quoted");
  EXPECT_EQ(S::trimFirstLastCharacters("ab"), "");
  EXPECT_EQ(S::trimFirstLastCharacters("a"), "");
  EXPECT_EQ(S::trimFirstLastCharacters("\xF0\x9F\x98\x80"), "");  // one character, two units
  EXPECT_EQ(S::removeLeadingCharacter("/path"), "path");
  EXPECT_EQ(S::removeLeadingCharacter(""), "");
  EXPECT_EQ(S::removeLeadingCharacter("\xC3\xA9x"), "x");
  EXPECT_EQ(S::removeTrailingCharacter("path/"), "path");
  EXPECT_EQ(S::removeTrailingCharacter("x\xF0\x9F\x98\x80"), "x");
  EXPECT_EQ(S::removeTrailingCharacter(""), "");
  EXPECT_EQ(S::trimCharactersAtFirstandLast(" \n\t a b \r\n", "ignored"), "a b");
  EXPECT_EQ(S::reverseString("abc"), "cba");
  EXPECT_EQ(S::reverseString("a\xF0\x9F\x98\x80" "b"), "b\xF0\x9F\x98\x80" "a");
}

TEST(NSStringHalvernExtensionSmall, SubStringBetweenMarks) {
  EXPECT_EQ(S::subStringFromString("key=[value] tail", "[", "]"), "value");
  EXPECT_EQ(S::subStringFromString("<<a>>", "<<", ">>"), "<a");  // only one character of the start mark is skipped
  EXPECT_EQ(S::subStringFromString("no marks", "[", "]"), "");
  EXPECT_EQ(S::subStringFromString("]x[", "[", "]"), "");
  EXPECT_EQ(S::subStringFromString("[]", "[", "]"), "");
  EXPECT_EQ(S::subStringFromString("a[1] b[2]", "[", "]", true), "2");
  EXPECT_EQ(S::subStringFromString("a[1] b[2]", "[", "]", false), "1");
  EXPECT_EQ(S::subStringFromString("x", "", "x"), "");
}

TEST(NSStringHalvernExtensionSmall, NumberFormat) {
  const std::pair<const char*, const char*> cases[] = {
      {"1234567", "12,34,567"}, {"100000", "1,00,000"}, {"1000", "1,000"}, {"999", "999"},
      {"0", "0"},               {"-5", "0"},            {"abc", "0"},      {"12.5", "12"},
      {"13.5", "14"},           {" 42abc", "42"},       {"0.4", "0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(S::numberFormat(in), out) << in;
}

TEST(NSStringHalvernExtensionFiles, SaveAndLoad) {
  plomartest::TempDir t("strext");
  std::string error;
  ASSERT_TRUE(S::saveToFile("h\xC3\xA9llo\n", t / "a.txt", &error));
  EXPECT_EQ(S::loadStringFromFile(t / "a.txt").value_or("<none>"), "h\xC3\xA9llo\n");

  ASSERT_TRUE(S::saveToFile("bad\xFF", t / "lossy.txt"));
  EXPECT_EQ(S::loadStringFromFile(t / "lossy.txt").value_or("<none>"), "bad\xEF\xBF\xBD");

  EXPECT_FALSE(S::saveToFile("x", t / "no/such/folder/a.txt", &error));
  EXPECT_FALSE(error.empty());

  error.clear();
  EXPECT_FALSE(S::loadStringFromFile(t / "missing.txt", &error));
  EXPECT_FALSE(error.empty());
  std::ofstream(t / "binary") << "ok\xFE\xFF";
  EXPECT_FALSE(S::loadStringFromFile(t / "binary"));
}

}  // namespace
