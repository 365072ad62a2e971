/*
 * Exercises parsing, formatting, comparison, addition, the ends of the 64-bit range and the
 * current time. Many checks compare formatted text, so they cover the arithmetic and the formatter
 * together.
 */
#include <gtest/gtest.h>

#include <string>

#include <quarndb/util/time.h>

namespace quarndb::util {
namespace {

// Input and output differ where several texts name one time: trailing zeros of the fraction go,
// digits past the ninth are cut without rounding, and +00:00 becomes Z.
TEST(Time, RFC3339RoundTrips) {
  const struct {
    std::string in, out;
  } kCases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2023-12-18T14:06:05.5Z", "2023-12-18T14:06:05.5Z"},
      {"2023-12-18T14:06:05.500000000Z", "2023-12-18T14:06:05.5Z"},
      {"2023-12-18T14:06:05.000Z", "2023-12-18T14:06:05Z"},
      {"2023-12-18T14:06:05.123456789Z", "2023-12-18T14:06:05.123456789Z"},
      {"2023-12-18T14:06:05.1234567891234Z", "2023-12-18T14:06:05.123456789Z"},
      {"2024-01-01T02:00:00+02:00", "2024-01-01T02:00:00+02:00"},
      {"2024-02-29T23:59:59.000001-05:30", "2024-02-29T23:59:59.000001-05:30"},
      {"2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"0000-03-01T00:00:00Z", "0000-03-01T00:00:00Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<Time> t = Time::ParseRFC3339(c.in);
    // Stops the test here on failure, before the result is dereferenced below.
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->FormatRFC3339(), c.out);
  }
  EXPECT_EQ(Time().FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time::ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // 01:00 at +01:00 is midnight UTC, so the offset must be subtracted, not added.
  EXPECT_EQ(Time::ParseRFC3339("1970-01-01T01:00:00+01:00")->Unix(), 0);
}

// Lower-case t and z, second 60 and an offset without a colon are all refused. 2023-02-29 fails
// because 2023 is not a leap year.
TEST(Time, RejectsMalformedText) {
  for (std::string_view bad :
       {"", "2023-12-18", "2023-12-18T14:06:05", "2023-12-18 14:06:05Z", "2023-12-18t14:06:05Z",
        "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-12-18T24:00:00Z",
        "2023-12-18T14:60:00Z", "2023-12-18T14:06:60Z", "2023-12-18T14:06:05.Z",
        "2023-12-18T14:06:05+0200", "2023-12-18T14:06:05+24:00", "2023-12-18T14:06:05Zx",
        "2023-12-18T14:06:05z", "+2023-12-18T14:06:05Z"}) {
    SCOPED_TRACE(std::string(bad));
    Result<Time> t = Time::ParseRFC3339(bad);
    ASSERT_FALSE(t.ok());
    // The message must quote the rejected text so that a caller can tell which input failed.
    EXPECT_NE(t.error().message().find(std::string(bad)), std::string::npos);
  }
}

TEST(Time, ComparesInstantsAndAddsKeepingZone) {
  Time utc = *Time::ParseRFC3339("2024-01-01T10:00:00Z");
  Time plus2 = *Time::ParseRFC3339("2024-01-01T12:00:00+02:00");
  EXPECT_TRUE(utc.Equal(plus2));
  EXPECT_FALSE(utc.Before(plus2));
  // Both name the same instant, so a single nanosecond either way must decide the order.
  EXPECT_TRUE(utc.Before(plus2.Add(1)));
  EXPECT_TRUE(plus2.Add(-1).Before(utc));

  EXPECT_EQ(plus2.Add(kHour).FormatRFC3339(), "2024-01-01T13:00:00+02:00");
  // Adding a negative half second to a whole second makes the nanoseconds negative and forces a
  // borrow from the seconds.
  EXPECT_EQ(utc.Add(-kSecond / 2).FormatRFC3339(), "2024-01-01T09:59:59.5Z");
  EXPECT_EQ((*Time::ParseRFC3339("2024-12-31T23:59:59.75Z")).Add(kSecond / 4).FormatRFC3339(),
            "2025-01-01T00:00:00Z");
  // Year 0 comes directly before year 1, and it prints without a sign.
  EXPECT_EQ(Time().Add(-kSecond).FormatRFC3339(), "0000-12-31T23:59:59Z");
  EXPECT_EQ(utc.In(-3600).FormatRFC3339(), "2024-01-01T09:00:00-01:00");
}

TEST(Time, ExtremesAreRepresentable) {
  // The last nanosecond of the range: one more carries into the seconds, which wrap from INT64_MAX
  // to INT64_MIN and so sort first.
  Time max = Time::FromInternal(INT64_MAX, 999999999);
  Time beyond = max.Add(1);  // wraps
  EXPECT_TRUE(beyond.Before(max));
  EXPECT_FALSE(max.YearInJSONRange());
  EXPECT_TRUE(Time().YearInJSONRange());
  EXPECT_FALSE(Time::FromCivil(10000, 1, 1, 0, 0, 0).YearInJSONRange());
  EXPECT_EQ(Time::FromCivil(-1, 12, 31, 0, 0, 0).FormatRFC3339(), "-0001-12-31T00:00:00Z");
  // The earliest second: civil fields without overflow (the sanitizer build checks this).
  const Time min = Time::FromInternal(INT64_MIN, 0, -3600);
  EXPECT_FALSE(min.YearInJSONRange());
  // The offset of -3600 is whole minutes and leaves the second alone.
  EXPECT_EQ(min.ToCivil().second, 52);  // INT64_MIN is ...808 s, 52 s past a minute
}

TEST(Time, NowIsInTheLocalZone) {
  Time now = Time::Now();
  EXPECT_EQ(now.Offset(), Time::LocalOffset());
  EXPECT_TRUE(Time::ParseRFC3339("2020-01-01T00:00:00Z")->Before(now));
  // The text keeps all nine fraction digits, so the trip is exact as long as the local offset is
  // whole minutes.
  Result<Time> back = Time::ParseRFC3339(now.FormatRFC3339());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Equal(now));
}

TEST(Time, NowUTCIsTheSameInstantInUTC) {
  Time before = Time::Now();
  Time utc = Time::NowUTC();
  Time after = Time::Now();
  EXPECT_EQ(utc.Offset(), 0);
  // Equal readings are allowed, as the clock may not advance between two calls.
  EXPECT_FALSE(utc.Before(before));
  EXPECT_FALSE(utc.After(after));
}

}  // namespace
}  // namespace quarndb::util
