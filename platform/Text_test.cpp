#include "platform/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace t = platform::text;

namespace {

TEST(Text, Format) {
  struct Case {
    std::string fmt;
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {"%@/Library/%@/login.plist", {"/home/u", "%@"}, "/home/u/Library/%@/login.plist"},
      {"%@ and %@", {"%@", "b"}, "%@ and b"},  // a value is never expanded again
      {"%d%% done", {"42"}, "42% done"},
      {"%%@", {"x"}, "%@"},
      {"%@ and %@", {"a"}, "a and %@"},  // missing argument keeps the placeholder
      {"%d %i %u %ld %lu %lld %llu %s", {"1", "2", "3", "4", "5", "6", "7", "8"}, "1 2 3 4 5 6 7 8"},
      {"%2$@ before %1$@", {"a", "b"}, "b before a"},
      {"%3$@|%1$d", {"a"}, "%3$@|a"},
      {"100% %x %l trailing %", {"a"}, "100% %x %l trailing %"},
      {"", {"a"}, ""},
      {"no placeholder at all", {"a"}, "no placeholder at all"},
      {"%@", {"only"}, "only"},
      {"%@%@%@", {"a", "", "c"}, "ac"},
      {"a long literal run before %@ and a long one after it", {"x"}, "a long literal run before x and a long one after it"},
      {"%12x%5$ %@", {"v"}, "%12x%5$ v"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::format(c.fmt, c.args), c.expected) << c.fmt;
}

class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", value, 1);
  }
  ~ScopedHome() {
    if (old_) setenv("HOME", old_->c_str(), 1);
    else unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(Text, StandardizePath) {
  ScopedHome home("/tmp/plomar-home");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {"~", "/tmp/plomar-home"},
      {"~/", "/tmp/plomar-home"},
      {"~/a/../b", "/tmp/plomar-home/b"},
      {"~bob/x", "~bob/x"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/./b/", "a/b"},
      {"a/../../b", "../b"},
      {"../../x", "../../x"},
      {"./a", "a"},
      {"a/~/b", "a/~/b"},
      {"/a/b", "/a/b"},
      {"a", "a"},
      {"/a.b/..c/.d", "/a.b/..c/.d"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"//a", "/a"},
      {"a//", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::standardizePath(c.in), c.out) << c.in;
}

TEST(Text, PathComponents) {
  struct Case {
    const char* path;
    const char* last;
    const char* parent;
    const char* ext;
  } cases[] = {
      {"", "", "", ""},
      {"/", "/", "/", ""},
      {"/a", "a", "/", ""},
      {"a", "a", "", ""},
      {"/a/b/", "b", "/a", ""},
      {"a//b", "b", "a", ""},
      {"/x/a.tar.gz", "a.tar.gz", "/x", "gz"},
      {"/home/u/.bashrc", ".bashrc", "/home/u", ""},
      {"/x.d/file", "file", "/x.d", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t::lastPathComponent(c.path), c.last) << c.path;
    EXPECT_EQ(t::deletingLastPathComponent(c.path), c.parent) << c.path;
    EXPECT_EQ(t::pathExtension(c.path), c.ext) << c.path;
  }
  struct Join {
    const char* base;
    const char* comp;
    const char* out;
  } joins[] = {
      {"/tmp", "x", "/tmp/x"}, {"/tmp/", "x", "/tmp/x"}, {"/tmp", "/x", "/tmp/x"}, {"/", "x", "/x"},
      {"", "x", "x"},          {"/tmp", "", "/tmp"},     {"a", "b/c/", "a/b/c"},
  };
  for (const auto& j : joins) EXPECT_EQ(t::appendingPathComponent(j.base, j.comp), j.out) << j.base << "+" << j.comp;
}

TEST(Text, SafePathComponent) {
  const std::string longest(255, 'n');
  const std::string tooLong(256, 'n');
  for (std::string_view ok : {std::string_view("alice"), std::string_view(".hidden"), std::string_view("a b"),
                              std::string_view("..."), std::string_view(longest)}) {
    EXPECT_TRUE(t::isSafePathComponent(ok)) << ok;
  }
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("/"), std::string_view("a\0b", 3),
                               std::string_view("../../x"), std::string_view(tooLong)}) {
    EXPECT_FALSE(t::isSafePathComponent(bad)) << bad;
  }
}

TEST(Text, SplitJoinTrim) {
  using V = std::vector<std::string>;
  EXPECT_EQ(t::split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(t::split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(t::split("", ","), (V{""}));
  EXPECT_EQ(t::split("a,b", ""), (V{"a,b"}));
  EXPECT_EQ(t::join({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(t::join({}, ","), "");
  EXPECT_EQ(t::trim(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(t::trim(" \n "), "");
  EXPECT_TRUE(t::startsWith("/home/u", "/home"));
  EXPECT_FALSE(t::startsWith("/Home/u", "/home"));  // exact, never case-folded
  EXPECT_TRUE(t::endsWith("a.plist", ".plist"));
  EXPECT_FALSE(t::endsWith("plist", "a.plist"));
}

TEST(Text, PercentEscapedSegmentKeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Az09-._~", "Az09-._~"},
      {"a b/c?d#e", "a%20b%2Fc%3Fd%23e"},
      {"..", ".."},
      {"%25", "%2525"},
      {std::string("\xC3\xA9\x00\xFF", 4), "%C3%A9%00%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::text::percentEscapedSegment(in), out) << in;
}

}  // namespace

TEST(TextPaths, IsPathAtOrBelowComparesWholeComponents) {
  using platform::text::isPathAtOrBelow;
  EXPECT_TRUE(isPathAtOrBelow("/media/STICK", "/media/STICK"));
  EXPECT_TRUE(isPathAtOrBelow("/media/STICK/a", "/media/STICK/"));
  EXPECT_FALSE(isPathAtOrBelow("/media/STICK2", "/media/STICK"));
  EXPECT_TRUE(isPathAtOrBelow("/anything", "/"));
  EXPECT_FALSE(isPathAtOrBelow("/anything", ""));
}

TEST(Text, XmlAttributeEscapedLeavesNoWayOutOfTheValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\"b'c", "a&quot;b&apos;c"},
      {"<x>&y", "&lt;x&gt;&amp;y"},
      {std::string("l\nf\tt\r\x01"), "l&#10;f&#9;t&#13;&#1;"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::text::xmlAttributeEscaped(in), out) << in;
}
