/*
 * Pins down what Value and Date do through their public interface, one behaviour per test. The
 * lenient readers (toInt, toReal, toBool, toString) convert between types, while the strict as...
 * readers answer with their fallback or an empty result when the type differs. The other tests
 * cover the switch from null to dictionary or array on writing, deep and typed equality, and date
 * conversion. Tests share no values; the one global they touch is the replaceable time source of
 * platform::Clock.
 */
#include "platform/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "platform/Clock.h"

using platform::Array;
using platform::Data;
using platform::Date;
using platform::Dictionary;
using platform::Value;

namespace {

// A number is read from the front of the text: leading blanks and one sign are accepted, and
// reading stops at the first character that does not fit. "12.9" therefore gives 12, and "- 3"
// gives 0 because a blank follows the sign. Values beyond 64 bits stop at the nearest limit
// instead of wrapping.
TEST(Value, LenientIntFromText) {
  const struct {
    Value in;
    std::int64_t out;
  } cases[] = {
      {"12abc", 12},
      {"  -7 apples", -7},
      {"+42", 42},
      {"12.9", 12},
      {"abc", 0},
      {"", 0},
      {"- 3", 0},
      {"99999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"-99999999999999999999", std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {3.9, 3},
      {-3.9, -3},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {true, 1},
      {Value(), 0},
      {Value::array({1}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.toInt(), c.out) << c.in.toString();
}

TEST(Value, LenientRealAndBoolFromText) {
  EXPECT_DOUBLE_EQ(Value("3.5kg").toReal(), 3.5);
  // The exponent counts as part of the number: -2 times 10 to the power 3 is -2000.
  EXPECT_DOUBLE_EQ(Value(" -2e3").toReal(), -2000);
  EXPECT_DOUBLE_EQ(Value("x1").toReal(), 0);
  EXPECT_DOUBLE_EQ(Value("--1").toReal(), 0);
  EXPECT_DOUBLE_EQ(Value(7).toReal(), 7);

  // For text, a leading Y or T in either case is enough, as is a number that is not zero: "007"
  // passes because of its 7.
  for (const char* s : {"yes", "YES", "true", "T", "1", "007", " +5", "y"}) EXPECT_TRUE(Value(s).toBool()) << s;
  for (const char* s : {"no", "false", "0", "000", "", " ", "-0", "x1"}) EXPECT_FALSE(Value(s).toBool()) << s;
  EXPECT_TRUE(Value(2).toBool());
  EXPECT_TRUE(Value(0.5).toBool());
  EXPECT_FALSE(Value(0).toBool());
  EXPECT_FALSE(Value().toBool());
}

TEST(Value, ToString) {
  EXPECT_EQ(Value(12).toString(), "12");
  EXPECT_EQ(Value(-5LL).toString(), "-5");
  EXPECT_EQ(Value(1.5).toString(), "1.5");
  // A whole real prints without a fraction, so the text "1" does not tell Integer, Real and true
  // apart.
  EXPECT_EQ(Value(1.0).toString(), "1");
  EXPECT_EQ(Value(0.1).toString(), "0.1");
  EXPECT_EQ(Value(true).toString(), "1");
  EXPECT_EQ(Value(false).toString(), "0");
  EXPECT_EQ(Value().toString(), "");
  EXPECT_EQ(Value("text").toString(), "text");
  EXPECT_EQ(Value(Date::fromReferenceDate(0)).toString(), "2001-01-01 00:00:00 +0000");
  // Bytes are grouped in fours, so the fifth starts a new group.
  EXPECT_EQ(Value(Data{0x0a, 0x0b, 0x0c, 0x0d, 0x0e}).toString(), "<0a0b0c0d 0e>");
  EXPECT_EQ(Value::array({1}).toString(), "");
}

TEST(Value, StrictReadersKeepToTheirType) {
  EXPECT_EQ(Value("12").asInt(-1), -1);
  EXPECT_EQ(Value(12.7).asInt(), 12);
  // NaN has the type Real but no integer value, so the fallback is returned.
  EXPECT_EQ(Value(std::nan("")).asInt(-1), -1);
  EXPECT_EQ(Value(true).asInt(-1), -1);
  EXPECT_DOUBLE_EQ(Value(3).asReal(), 3.0);
  EXPECT_DOUBLE_EQ(Value("3").asReal(-1), -1);
  EXPECT_TRUE(Value(false).asBool(true) == false);
  EXPECT_TRUE(Value(1).asBool(true));  // fallback: not a bool
  EXPECT_EQ(Value(5).asString(), "");
  EXPECT_TRUE(Value("x").asData().empty());
  EXPECT_FALSE(Value(5).asDate().has_value());
  EXPECT_TRUE(Value(5).asArray().empty());
  EXPECT_TRUE(Value(5).asDictionary().empty());
  EXPECT_EQ(Value(5).arrayPtr(), nullptr);
  EXPECT_EQ(Value(5).dictionaryPtr(), nullptr);
}

TEST(Value, DictionaryAndArrayAccess) {
  Value v;
  // as_const selects the reading operator[]. The writing one would turn v into a dictionary, and
  // the isNull check after it would fail.
  EXPECT_TRUE(std::as_const(v)["missing"].isNull());
  EXPECT_TRUE(v.isNull());
  v["a"] = 1;
  v.set("b", "two");
  ASSERT_TRUE(v.isDictionary());
  EXPECT_EQ(v.size(), 2u);
  EXPECT_TRUE(v.contains("a"));
  EXPECT_FALSE(v.contains("z"));
  const Value& cv = v;
  EXPECT_EQ(cv["b"].asString(), "two");
  EXPECT_TRUE(cv["z"].isNull());
  EXPECT_FALSE(v.contains("z"));  // const reads never insert
  EXPECT_TRUE(v.erase("a"));
  EXPECT_FALSE(v.erase("a"));
  EXPECT_TRUE(Value(3)["x"].isNull());

  Value s("not a dictionary");
  s["k"] = true;
  EXPECT_EQ(s, Value::dictionary({{"k", true}}));

  Value list;
  list.push_back(1);
  list.push_back("x");
  ASSERT_TRUE(list.isArray());
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(1).asString(), "x");
  EXPECT_TRUE(list.at(2).isNull());
  EXPECT_TRUE(Value("s").at(0).isNull());
  EXPECT_EQ(Value("s").size(), 0u);
  // arrayPtr points at the stored array itself, so the push changes list.
  list.arrayPtr()->push_back(2.5);
  EXPECT_EQ(list.size(), 3u);
}

TEST(Value, EqualityIsDeepAndTyped) {
  const Value a = Value::dictionary({{"list", Value::array({1, "x", Value::dictionary({{"d", Data{1, 2}}})})}});
  Value b = a;
  EXPECT_EQ(a, b);
  (*b.dictionaryPtr())["list"].arrayPtr()->push_back(Value());
  EXPECT_NE(a, b);
  // The type is compared along with the content, so equal numbers of different types differ.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value(), Value(0));
  EXPECT_EQ(Value(), Value::null());
}

TEST(Value, DatesConvert) {
  const auto tp = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456LL));
  const Date d = Date::fromTimePoint(tp);
  EXPECT_DOUBLE_EQ(d.secondsSince1970, 1700000000.123456);
  // Doubles near 1.7e9 lie about 0.24 microseconds apart, so the fraction is not held exactly;
  // equality needs the way back to round to the microsecond.
  EXPECT_EQ(d.toTimePoint(), tp);
  EXPECT_DOUBLE_EQ(Date::fromReferenceDate(10).secondsSince1970, 978307210.0);
  EXPECT_DOUBLE_EQ(Date{978307210.0}.secondsSinceReferenceDate(), 10.0);
  // Out of the clock's range: clamped, no overflow.
  EXPECT_GT(Date{1e30}.toTimePoint(), tp);
  EXPECT_LT(Date{-1e30}.toTimePoint(), std::chrono::system_clock::time_point{});
}

TEST(Value, DateNowFollowsTheClock) {
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000'000));
  platform::Clock::setNowForTesting([fixed] { return fixed; });
  const Date now = Date::now();
  platform::Clock::setNowForTesting({});
  EXPECT_DOUBLE_EQ(now.secondsSince1970, 1e9);
}

}  // namespace
