/*
 * Checks with GoogleTest that a path table keeps one state byte per path while it grows, is
 * reserved ahead or is cleared. Each test builds its own table, writes nonzero states through the
 * reference tryEmplace returns, and reads them back with find. Since a new path starts at 0, a
 * lost entry that was silently made again would show up as a wrong state.
 */
#include "qarn/manager/QarnPathStates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(QarnPathStates, EveryPathKeepsItsOwnStateThroughGrowthAndAnEmptyTableFindsNothing) {
  QarnPathStates states;
  EXPECT_EQ(states.find("/a"), nullptr);
  // Names as bytes: an empty one, a NUL inside, non-UTF-8, prefixes of each other, one longer
  // than a storage block.
  std::vector<std::string> paths = {"", std::string("/a\0b", 4), "/a", "/a/", "/\xff\xfe", std::string(3 << 20, 'x')};
  for (int i = 0; i < 20000; ++i) paths.push_back("/Users/alice/Documents/file " + std::to_string(i));
  // States run from 1 to 7, never 0. The 20006 paths take the table from 1024 slots to 32768 and
  // the entries into a third chunk.
  for (std::size_t i = 0; i < paths.size(); ++i) states.tryEmplace(paths[i]) = static_cast<std::uint8_t>(i % 7 + 1);
  EXPECT_EQ(states.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::uint8_t* s = states.find(paths[i]);
    ASSERT_NE(s, nullptr) << i;
    EXPECT_EQ(*s, i % 7 + 1) << i;
    EXPECT_EQ(states.tryEmplace(paths[i]), i % 7 + 1) << "a known path is not made anew";
  }
  EXPECT_EQ(states.size(), paths.size());
  EXPECT_EQ(states.find("/Users/alice/Documents/file 20000"), nullptr);
  // Differs from a stored path only after the NUL, so a comparison that stopped there would
  // wrongly match.
  EXPECT_EQ(states.find(std::string("/a\0c", 4)), nullptr);

  states.clear();
  EXPECT_EQ(states.find("/a"), nullptr);
  EXPECT_EQ(states.tryEmplace("/a"), 0);
}

// A path handed over as its first byte and the rest is the same path as when whole: the same
// entry, found either way, and never one that only shares the rest.
TEST(QarnPathStates, APathSplitAfterItsFirstByteIsThePathWhole) {
  QarnPathStates states;
  const std::string engineLine = "[FULL][Users/a/b.txt]";
  // The view skips "[FULL][", 7 bytes, and takes the 13 of the name, which has no leading slash.
  const std::string_view name = std::string_view(engineLine).substr(7, 13);
  states.tryEmplace(QarnPathStates::Split{'/', name}, QarnPathStates::hashOf(QarnPathStates::Split{'/', name})) = 1;
  ASSERT_NE(states.find("/Users/a/b.txt"), nullptr);
  EXPECT_EQ(*states.find("/Users/a/b.txt"), 1);
  EXPECT_EQ(states.find("Users/a/b.txt"), nullptr);
  EXPECT_EQ(states.find("xUsers/a/b.txt"), nullptr);
  EXPECT_EQ(states.tryEmplace("/Users/a/b.txt"), 1) << "the whole path names the same entry";

  struct Case {
    std::string path;
  };
  // The rests of 0, 2, 7, 8, 15, 16, 17 and 40 bytes sit around the branch limits in hashOf; 17 is
  // the shortest that enters its sixteen-byte loop.
  const Case cases[] = {{"/"}, {"a"}, {std::string("\0", 1)}, {std::string("/\0x", 3)}, {"/1234567"}, {"/12345678"},
                        {"/123456789012345"}, {"/1234567890123456"}, {"/12345678901234567"}, {"\xff" + std::string(40, 'z')}};
  std::uint8_t state = 2;
  for (const Case& c : cases) {
    const QarnPathStates::Split split{c.path[0], std::string_view(c.path).substr(1)};
    EXPECT_EQ(QarnPathStates::hashOf(split), QarnPathStates::hashOf(c.path)) << c.path;
    EXPECT_EQ(states.tryEmplace(split, QarnPathStates::hashOf(split)), 0) << c.path;
    states.tryEmplace(c.path) = state;
    EXPECT_EQ(states.tryEmplace(split, QarnPathStates::hashOf(split)), state) << c.path;
    ++state;
  }
  EXPECT_EQ(states.size(), 1 + std::size(cases));
  EXPECT_EQ(states.find(""), nullptr) << "the empty path is not \"/\" nor \"\\0\"";
}

TEST(QarnPathStates, ARoomMadeAheadHoldsThatManyWithoutLosingAny) {
  QarnPathStates states;
  states.reserve(5000);
  states.tryEmplace("/first") = 3;
  // Goes from 8192 slots to 262144, since three quarters of 131072 is only 98304, so "/first" must
  // survive the refiling.
  states.reserve(100000);  // grows with what it holds
  for (int i = 0; i < 100000; ++i) states.tryEmplace("/f" + std::to_string(i)) = 1;
  ASSERT_NE(states.find("/first"), nullptr);
  EXPECT_EQ(*states.find("/first"), 3);
  EXPECT_EQ(states.size(), 100001u);
}

}  // namespace
