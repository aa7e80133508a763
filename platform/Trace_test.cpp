#include "platform/Trace.h"

#include <gtest/gtest.h>

#include <vector>

using platform::TraceKind;

namespace {

TEST(Trace, NoSinkThenSinkThenRecursion) {
  platform::setTraceSink({});
  platform::trace(TraceKind::Daemon, "dropped");  // nowhere to go, no crash

  struct Line {
    TraceKind kind;
    std::string message;
    bool flush;
  };
  std::vector<Line> lines;
  platform::setTraceSink([&](TraceKind k, const std::string& m, bool f) {
    lines.push_back({k, m, f});
    if (m == "outer") platform::trace(TraceKind::Dedup, "inner", false);  // must not deadlock
  });
  platform::trace(TraceKind::Schedule, "outer");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, TraceKind::Schedule);
  EXPECT_TRUE(lines[0].flush);
  EXPECT_EQ(lines[1].message, "inner");
  EXPECT_EQ(lines[1].kind, TraceKind::Dedup);
  EXPECT_FALSE(lines[1].flush);

  // A sink may replace itself while it runs.
  platform::setTraceSink([&](TraceKind, const std::string& m, bool) {
    lines.push_back({TraceKind::Remote, m, true});
    platform::setTraceSink({});
  });
  platform::trace(TraceKind::Remote, "last");
  platform::trace(TraceKind::Remote, "gone");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].message, "last");
}

}  // namespace
