/*
 * Checks the substring, wildcard and address tests of HVUtility against literal inputs; the
 * wildcard and address cases sit in tables whose loops name the failing text, so one bad row does
 * not hide the rest.
 */
#include <gtest/gtest.h>

#include "foundation/utility/HVUtility.h"

namespace {

TEST(HVUtilityTextTests, Containment) {
  EXPECT_TRUE(HVUtility::isStringContainsKeyString("/Users/a/.Trash/x", "/."));
  EXPECT_FALSE(HVUtility::isStringContainsKeyString("/Users/a/Trash", "/."));
  EXPECT_FALSE(HVUtility::isStringContainsKeyString("abc", "ABC"));
  EXPECT_FALSE(HVUtility::isStringContainsKeyString("abc", ""));  // an empty key is found nowhere

  EXPECT_TRUE(HVUtility::isStringContainsKeyStringCaseInsesitive("My Documents", "docu"));
  // These are the UTF-8 bytes of "ÉTÉ" and "ét". Lowering "A" to "Z" alone would leave the first
  // letters different.
  EXPECT_TRUE(HVUtility::isStringContainsKeyStringCaseInsesitive("\xC3\x89T\xC3\x89", "\xC3\xA9t"));
  EXPECT_FALSE(HVUtility::isStringContainsKeyStringCaseInsesitive("abc", "abd"));
  EXPECT_FALSE(HVUtility::isStringContainsKeyStringCaseInsesitive("", "a"));
  EXPECT_FALSE(HVUtility::isStringContainsKeyStringCaseInsesitive("a", ""));
}

// "?" takes exactly one character, so "file12" fails against "file?". "[a-c]" takes "B" because
// case is ignored.
TEST(HVUtilityTextTests, ShellWildcards) {
  struct Case {
    const char* text;
    const char* pattern;
    bool expected;
  } cases[] = {
      {"/Users/a/Pictures/Photo.JPG", "*.jpg", true},  // "*" crosses "/", case ignored
      {"/Users/a/.hidden", "*hidden", true},
      {".profile", "*profile", true},                  // a leading "." needs no explicit match
      {"/tmp/file1", "/tmp/file?", true},
      {"/tmp/file12", "/tmp/file?", false},
      {"/tmp/fileB", "/tmp/file[a-c]", true},
      {"/tmp/fileD", "/tmp/file[a-c]", false},
      {"abc", "abd", false},
      {"\xC3\x89t\xC3\xA9.TXT", "\xC3\xA9t\xC3\xA9.txt", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HVUtility::isStringMatchesPattern(c.text, c.pattern), c.expected) << c.text << " ~ " << c.pattern;
  }
}

TEST(HVUtilityTextTests, EmailAddresses) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"name@example.com", true},  {"name@localhost", false}, {"a@b@c.com", false},
      {"name@.example.com", false}, {"@example.com", true},    {"plain", false},
      {"name@sub.example.org", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HVUtility::isEmailID(c.text), c.expected) << c.text;
}

}  // namespace
