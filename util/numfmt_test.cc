/*
 * Checks FormatFloatPlain from both sides: the text must match exactly, and parsing it back must
 * give the same bits. Values without a decimal form are checked by name only.
 */
#include "util/numfmt.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace quarndb::util {
namespace {

TEST(FormatFloatPlain, ShortestDigitsWithoutExponentReadBackExactly) {
  struct Case {
    double v;
    std::string want;
  };
  const Case kCases[] = {
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // not the binary expansion 99999999999999991611392
      {1e300, "1" + std::string(300, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {-0.0, "-0"},
      {0.0, "0"},
      {9007199254740994.0, "9007199254740994"},  // 2^53 + 2
      {-2.5e-3, "-0.0025"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0')},
  };
  for (const Case& c : kCases) {
    // Trace labels are cut to 40 characters because some expected texts run past 300.
    SCOPED_TRACE(c.want.substr(0, 40));
    const std::string got = FormatFloatPlain(c.v);
    EXPECT_EQ(got, c.want);
    double back = 1;
    const auto res = std::from_chars(got.data(), got.data() + got.size(), back);
    ASSERT_EQ(res.ec, std::errc());
    // The parse must reach the end of the text; stopping early would mean trailing characters that
    // are not part of the number.
    EXPECT_EQ(res.ptr, got.data() + got.size());
    // Comparing bits tells -0.0 from 0.0, which compare equal as doubles.
    EXPECT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(c.v));
  }
}

TEST(FormatFloatPlain, NoDecimalFormForNaNAndInfinities) {
  EXPECT_EQ(FormatFloatPlain(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatPlain(HUGE_VAL), "+Inf");
  EXPECT_EQ(FormatFloatPlain(-HUGE_VAL), "-Inf");
}

}  // namespace
}  // namespace quarndb::util
