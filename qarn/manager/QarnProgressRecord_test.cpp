#include "qarn/manager/QarnProgressRecord.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/utility/HVUtility.h"

namespace {

using F = QarnProgressRecord;
using platform::Value;

TEST(QarnProgressRecordTest, EveryKeyNamesItsOwnFieldAndTheDictionaryFormKeepsTextsAndNumbers) {
  for (int i = 0; i < F::kFieldCount; ++i) {
    const auto f = static_cast<F::Field>(i);
    EXPECT_EQ(F::fieldOf(F::keyOf(f)), f) << F::keyOf(f);
  }
  EXPECT_FALSE(F::fieldOf("showPercentage"));

  QarnProgressRecord r;
  r.set(F::filename, "/Users/a/\"q\" ]] $x:y \xff");
  r.set(F::totalsize, std::int64_t{1053741824});
  r.set(F::totalFileCount, "12abc");
  const platform::Dictionary d = r.dictionary();
  EXPECT_EQ(Value(d), Value::dictionary({{"filename", "/Users/a/\"q\" ]] $x:y \xff"},
                                         {"totalsize", std::int64_t{1053741824}},
                                         {"totalFileCount", "12abc"}}));
  EXPECT_EQ(r.toInt(F::totalFileCount), 12);
  EXPECT_EQ(r.toString(F::totalsize), "1053741824");
  EXPECT_EQ(r.text(F::totalsize), "");
  EXPECT_EQ(QarnProgressRecord::fromDictionary(d), r);
}

TEST(QarnProgressRecordTest, AReusedRecordHoldsOnlyWhatItsLastFillSet) {
  QarnProgressRecord r;
  r.set(F::speed, "1.2MB/s");
  r.set(F::filename, "a long first name that needs a buffer of its own");
  r.clear();
  r.set(F::filename, "b");
  r.set(F::percentage, "5");
  r.erase(F::percentage);
  EXPECT_FALSE(r.has(F::speed));
  EXPECT_FALSE(r.has(F::percentage));
  EXPECT_EQ(Value(r.dictionary()), Value::dictionary({{"filename", "b"}}));
  EXPECT_TRUE(r.value(F::speed).isNull());
}

TEST(QarnProgressRecordTest, FieldsKeptAsNumbersReadAsTheTextsTheyStandFor) {
  struct Case {
    std::uint64_t done, total;
  } cases[] = {{0, 1}, {999, 1000}, {1001, 1500000}, {999999999, 1000000001}, {184467440737095517, UINT64_MAX}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.done);
    QarnProgressRecord r;
    r.set(F::filesize, "an earlier text of another length");
    r.setSizeText(F::filesize, c.done);
    r.setDecimalText(F::RemoteCumulativeSize, c.done);
    r.setSizeOutOfText(F::transferSpeed, c.done, c.total);
    const std::string size = HVUtility::formatedFileSizeAsString(c.done);
    const std::string outOf = size + " out of " + HVUtility::formatedFileSizeAsString(c.total);
    // A copy made before any read reads the same.
    const QarnProgressRecord copy = r;
    EXPECT_TRUE(r.has(F::filesize));
    EXPECT_EQ(r.toString(F::RemoteCumulativeSize), std::to_string(c.done));
    EXPECT_EQ(r.toInt(F::RemoteCumulativeSize), static_cast<std::int64_t>(c.done));
    EXPECT_EQ(r.text(F::filesize), size);
    EXPECT_EQ(r.value(F::transferSpeed), Value(outOf));
    EXPECT_EQ(Value(copy.dictionary()), Value::dictionary({{"RemoteCumulativeSize", std::to_string(c.done)},
                                                            {"filesize", size},
                                                            {"transferSpeed", outOf}}));
    EXPECT_EQ(copy, r);
    // Read again, and after a text or an erase, each field holds only what was set last.
    EXPECT_EQ(r.text(F::filesize), size);
    r.set(F::filesize, "1 bytes");
    r.erase(F::transferSpeed);
    r.setSizeText(F::cumulativetransfersize, 1);
    EXPECT_EQ(Value(r.dictionary()), Value::dictionary({{"RemoteCumulativeSize", std::to_string(c.done)},
                                                         {"cumulativetransfersize", "1 bytes"},
                                                         {"filesize", "1 bytes"}}));
  }
}

}  // namespace
