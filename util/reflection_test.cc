/*
 * Pins down how a Value converts to double and int64_t, and how its kind is tested, mostly through
 * tables of named cases. Each value in the failure table goes through both AsFloat64 and AsInt64,
 * so the two must refuse the same inputs, and CanBeFloat must agree with the outcome in both float
 * tables. ReflectValidType has its own test because, unlike the conversions, it does not look
 * through a reference.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include <quarndb/util/reflection.h>

namespace quarndb::util {
namespace {

using Kind = Value::Kind;

// `want` is compared for equality, without tolerance, so it must be the very double the conversion
// yields.
struct FloatCase {
  std::string name;
  Value in;
  double want;
};

// The float32 case widens 0.1f for its expectation because the double literal 0.1 is a different
// number. A duration converts as its raw count, so 1.5 s becomes 1500000000.
TEST(AsFloat64, NumericKindsAcrossWidths) {
  const FloatCase kCases[] = {
      {"int8 -5", Value(int8_t{-5}), -5},
      {"int16", Value(int16_t{-300}), -300},
      {"int32", Value(int32_t{70000}), 70000},
      {"int64", Value(int64_t{1} << 40), 1099511627776.0},
      {"word int", Value::Int(-7), -7},
      {"uint8", Value(uint8_t{255}), 255},
      {"uint64 max rounds to 2^64", Value(std::numeric_limits<uint64_t>::max()),
       18446744073709551616.0},
      {"uint", Value::Uint(3), 3},
      {"uintptr", Value::Uintptr(9), 9},
      {"duration 1.5s", Value::Duration(1500000000), 1500000000},
      {"float32 exact", Value(0.1f), static_cast<double>(0.1f)},
      {"float64", Value(-2.75), -2.75},
      {"reference to float32", Value::Ref(Value(0.25f)), 0.25},
  };
  for (const FloatCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<double> r = AsFloat64(c.in);
    // Stops here on failure, since the next line reads the value and a failed result has none.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
    EXPECT_TRUE(CanBeFloat(c.in));
  }
}

// Both messages are spelled out per case; they share the source type and differ in the target
// type.
struct ErrCase {
  std::string name;
  Value in;
  std::string float_err, int_err;
};

// A reference to a reference fails under the type name *float64: after one step the conversion
// holds another reference, which is not numeric. Absent values and references to nothing both
// report nil.
TEST(AsFloat64, NonNumericValuesFailNamingTheirType) {
  const ErrCase kCases[] = {
      {"text is never parsed", Value("12"), "cannot convert string to float64",
       "cannot convert string to int64"},
      {"bool", Value(true), "cannot convert bool to float64", "cannot convert bool to int64"},
      {"named text", Value::Named("cond.Operator", Value("$eq")),
       "cannot convert cond.Operator to float64", "cannot convert cond.Operator to int64"},
      {"complex", Value(std::complex<double>(1, 2)), "cannot convert complex128 to float64",
       "cannot convert complex128 to int64"},
      {"time", Value(Time()), "cannot convert time to float64", "cannot convert time to int64"},
      {"absent", Value(), "cannot convert nil to float64", "cannot convert nil to int64"},
      {"reference to nothing", Value::Ref(nullptr), "cannot convert nil to float64",
       "cannot convert nil to int64"},
      // Only one reference is followed.
      {"reference to reference", Value::Ref(Value::Ref(Value(1.0))),
       "cannot convert *float64 to float64", "cannot convert *float64 to int64"},
      {"list", Value::List({Value(1.0)}), "cannot convert list to float64",
       "cannot convert list to int64"},
      {"map", Value::Map({}), "cannot convert map to float64", "cannot convert map to int64"},
  };
  for (const ErrCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<double> f = AsFloat64(c.in);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), c.float_err);
    Result<int64_t> i = AsInt64(c.in);
    ASSERT_FALSE(i.ok());
    EXPECT_EQ(i.error().message(), c.int_err);
    EXPECT_FALSE(CanBeFloat(c.in));
  }
}

// Integers and floats treat overflow differently: 2^63 as uint64 wraps to the int64_t minimum,
// while 1e300 is held at the maximum. The -3.99 case gives -3, which separates truncation from
// rounding down (-4).
TEST(AsInt64, TruncatesWrapsAndFollowsOneReference) {
  const struct {
    std::string name;
    Value in;
    int64_t want;
  } kCases[] = {
      {"3.99", Value(3.99), 3},
      {"-3.99", Value(-3.99), -3},
      {"float32 -0.5", Value(-0.5f), 0},
      {"uint64 max wraps to -1", Value(std::numeric_limits<uint64_t>::max()), -1},
      {"2^63 as uint64", Value(uint64_t{1} << 63), std::numeric_limits<int64_t>::min()},
      {"int8", Value(int8_t{-128}), -128},
      {"duration", Value::Duration(3600000000000), 3600000000000},
      {"reference to uint16", Value::Ref(Value(uint16_t{65535})), 65535},
      {"huge float saturates", Value(1e300), std::numeric_limits<int64_t>::max()},
      {"NaN gives 0", Value(std::nan("")), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<int64_t> r = AsInt64(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(ReflectValidType, LooksAtTheValueItself) {
  // With no kinds listed, nothing is accepted.
  EXPECT_FALSE(ReflectValidType(Value(1.0), {}));
  // A null value is refused even though kNull is in the list.
  EXPECT_FALSE(ReflectValidType(Value(), {Kind::kNull, Kind::kString}));
  EXPECT_TRUE(ReflectValidType(Value("a"), {Kind::kBool, Kind::kString}));
  // Kinds must match exactly: an int32 is neither kInt nor kInt64, although both are integer
  // kinds.
  EXPECT_FALSE(ReflectValidType(Value(int32_t{1}), {Kind::kInt, Kind::kInt64}));
  // A duration has the kind of its base type.
  EXPECT_TRUE(ReflectValidType(Value::Duration(1), {Kind::kInt64}));
  // References are not followed.
  EXPECT_FALSE(ReflectValidType(Value::Ref(Value("a")), {Kind::kString}));
  // The reference itself has a kind, and that is the one to list.
  EXPECT_TRUE(ReflectValidType(Value::Ref(Value("a")), {Kind::kReference}));
}

}  // namespace
}  // namespace quarndb::util
