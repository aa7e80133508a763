/*
 * Checks the record's mapping between keys and fields, its round trip through a dictionary, and
 * its reuse after clear(). Both tests compare whole dictionaries, so a stray key fails them just
 * as a wrong value does.
 */
#include "qarn/QarnProgressRecord.h"

#include <gtest/gtest.h>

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
  // The 0xff byte is not valid UTF-8, so this name comes back equal only if texts are kept byte
  // for byte.
  r.set(F::filename, "/Users/a/\"q\" ]] $x:y \xff");
  r.set(F::totalsize, std::int64_t{1053741824});
  r.set(F::totalFileCount, "12abc");
  const platform::Dictionary d = r.dictionary();
  EXPECT_EQ(Value(d), Value::dictionary({{"filename", "/Users/a/\"q\" ]] $x:y \xff"},
                                         {"totalsize", std::int64_t{1053741824}},
                                         {"totalFileCount", "12abc"}}));
  // toInt reads the leading digits, so "12abc" gives 12, while text() does not convert: a field
  // that holds a number gives an empty string.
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

}  // namespace
