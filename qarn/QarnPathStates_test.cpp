/*
 * Checks that the path table returns the state stored for each path after it grows, is cleared or
 * gets room ahead of time. States are written through the reference tryEmplace returns and read
 * back with find.
 */
#include "qarn/QarnPathStates.h"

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
  // States run from 1 to 7, never 0, so an entry lost and made anew would show.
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
  // Differs from a stored path only after the NUL, so a comparison stopping there would wrongly
  // match.
  EXPECT_EQ(states.find(std::string("/a\0c", 4)), nullptr);

  states.clear();
  EXPECT_EQ(states.find("/a"), nullptr);
  // "/a" held 3 before the clear.
  EXPECT_EQ(states.tryEmplace("/a"), 0);
}

TEST(QarnPathStates, ARoomMadeAheadHoldsThatManyWithoutLosingAny) {
  QarnPathStates states;
  states.reserve(5000);
  states.tryEmplace("/first") = 3;
  // 100000 paths need 262144 slots, since three quarters of 131072 is only 98304.
  states.reserve(100000);  // grows with what it holds
  for (int i = 0; i < 100000; ++i) states.tryEmplace("/f" + std::to_string(i)) = 1;
  ASSERT_NE(states.find("/first"), nullptr);
  EXPECT_EQ(*states.find("/first"), 3);
  EXPECT_EQ(states.size(), 100001u);
}

}  // namespace
