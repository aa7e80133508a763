/*
 * Covers the rate limit and the shape of progress frames, the finished-file line and the errors
 * about gone files. The limit is checked with fixed times, so no case depends on the clock.
 */
#include "qarn/controllers/QarnJobFrames.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using platform::Date;
using platform::Value;

TEST(QarnJobFrames, AnInProgressFrameGoesOutAtMostEveryQuarterSecond) {
  const QarnProgressRecord progress =
      QarnProgressRecord::fromDictionary({{"filename", Value("/h/a.txt")}, {"percentage", Value("40")}});
  struct Case {
    double sinceLast;
    bool showPercentage;
    bool sent;
  } cases[] = {{0.0, false, false}, {0.25, false, false}, {0.26, false, true}, {5.0, true, true}};
  for (const Case& c : cases) {
    // 1000.0 and 0.25 are exact in binary, so the 0.25 case falls precisely on the limit and has
    // to stay unsent.
    Date last{1000.0};
    const Date now{1000.0 + c.sinceLast};
    const std::optional<Value> frame = qarn::dueProgressFrame("IntBackup", "svc", progress, c.showPercentage, last, now);
    ASSERT_EQ(frame.has_value(), c.sent) << c.sinceLast;
    // A refused frame must leave `last` alone; otherwise frequent calls would keep moving it and
    // no later frame would come due.
    EXPECT_EQ(last, c.sent ? now : Date{1000.0}) << c.sinceLast;
    if (!frame) continue;
    Value data = progress.value();
    if (c.showPercentage) data.set("showPercentage", "Yes");
    EXPECT_EQ(*frame, qarn::progressFrame("IntBackup", "InProgress", "svc", data));
  }
  EXPECT_EQ(qarn::progressFrame("IntLocalBackup", "Resume", "svc", Value("")),
            Value::dictionary({{"type", "Progress"},
                               {"operation", "IntLocalBackup"},
                               {"State", "Resume"},
                               {"UserName", "svc"},
                               {"data", ""}}));
}

TEST(QarnJobFrames, FileLinesAndGoneFileErrors) {
  const std::string line = qarn::fileDoneLine("[Add File]", "/h/a b.txt", "12 KB");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"( \[Add File\] \[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\] File: /h/a b\.txt File size: 12 KB)")))
      << line;
  for (const char* gone : {"Error: /h/x Reason: No such file or directory", "/h/y, Reason: Path not Found"})
    EXPECT_TRUE(qarn::isGoneFileError(gone)) << gone;
  // The second text has the right words but lacks "Reason: " before them, so it must not count as
  // a gone file.
  for (const char* other : {"Error: /h/x Reason: Permission denied", "No such file or directory", ""})
    EXPECT_FALSE(qarn::isGoneFileError(other)) << other;
}

}  // namespace
