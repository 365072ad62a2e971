/*
 * Checks how a dynamically typed value reports its type, prints itself, compares and frees nested
 * contents. The first two tests walk tables of constructed values and compare each with its
 * expected kind, name or text. The equality test works on pairs, and the last test builds deep
 * chains and drops them one owner at a time. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <quarndb/util/value.h>

namespace quarndb::util {
namespace {

using Kind = Value::Kind;

TEST(Value, ConstructionKeepsWidthAndNames) {
  const struct {
    Value v;
    Kind kind;
    std::string name;
  } kCases[] = {
      {Value(), Kind::kNull, "nil"},
      {Value(true), Kind::kBool, "bool"},
      {Value(5), Kind::kInt32, "int32"},
      {Value(int8_t{5}), Kind::kInt8, "int8"},
      {Value(int64_t{5}), Kind::kInt64, "int64"},
      {Value(5LL), Kind::kInt64, "int64"},
      {Value::Int(5), Kind::kInt, "int"},
      {Value(uint16_t{5}), Kind::kUint16, "uint16"},
      {Value(5UL), Kind::kUint64, "uint64"},
      {Value::Uintptr(5), Kind::kUintptr, "uintptr"},
      {Value(1.5f), Kind::kFloat32, "float32"},
      {Value(1.5), Kind::kFloat64, "float64"},
      {Value(std::complex<float>(1, 2)), Kind::kComplex64, "complex64"},
      {Value("x"), Kind::kString, "string"},
      {Value(Time()), Kind::kRecord, "time"},
      {Value::Duration(5), Kind::kInt64, "duration"},
      {Value::Named("cond.Operator", Value("$eq")), Kind::kString, "cond.Operator"},
      {Value::Ref(Value(int16_t{1})), Kind::kReference, "*int16"},
      {Value::Ref(nullptr), Kind::kReference, "*nil"},
      {Value::List({}), Kind::kList, "list"},
      {Value::Map({}), Kind::kMap, "map"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.kind(), c.kind);
    EXPECT_EQ(c.v.type_name(), c.name);
  }
  // The plain checks look at the name as well as the kind: a named string still has kind kString
  // but is not plain.
  EXPECT_TRUE(Value("x").IsPlainString());
  EXPECT_FALSE(Value::Named("cond.Operator", Value("x")).IsPlainString());
  EXPECT_TRUE(Value(false).IsPlainBool());
  EXPECT_FALSE(Value::Named("flag", Value(false)).IsPlainBool());
}

TEST(Value, TextForm) {
  const struct {
    Value v;
    std::string want;
  } kCases[] = {
      {Value(), "<nil>"},
      {Value("1h"), "1h"},
      {Value(-3), "-3"},
      {Value(UINT64_MAX), "18446744073709551615"},
      {Value(3.6e12), "3.6e+12"},
      {Value(100000.0), "100000"},
      {Value(0.25), "0.25"},
      {Value(1e-5), "1e-05"},
      {Value(0.1f), "0.1"},
      {Value(true), "true"},
      {Value::List({Value(1.0), Value("a")}), "[1 a]"},
      {Value::Map({{"b", Value(2.0)}, {"a", Value(true)}}), "map[a:true b:2]"},
      {Value(*Time::ParseRFC3339("2024-01-01T00:00:00+02:00")), "2024-01-01T00:00:00+02:00"},
  };
  // Map entries print in key order, so {b, a} gives "map[a:true b:2]", and 0.1f prints as a float,
  // without the extra digits that widening to double would show.
  for (const auto& c : kCases) {
    EXPECT_EQ(c.v.ToString(), c.want);
  }
}

TEST(Value, DeepEquality) {
  EXPECT_EQ(Value::List({Value(1.0), Value::Map({{"k", Value("v")}})}),
            Value::List({Value(1.0), Value::Map({{"k", Value("v")}})}));
  // Type takes part in equality, so equal numbers of different width or name differ.
  EXPECT_NE(Value(1.0), Value(1.0f));
  EXPECT_NE(Value(int64_t{1}), Value::Int(1));
  EXPECT_NE(Value::Duration(1), Value(int64_t{1}));
  EXPECT_EQ(Value::Ref(Value("a")), Value::Ref(Value("a")));
  // A null reference is distinct from a reference to a nil value.
  EXPECT_NE(Value::Ref(nullptr), Value::Ref(Value()));
  // Times compare by instant, not offset: 02:00 at +02:00 is 00:00 UTC.
  EXPECT_EQ(Value(*Time::ParseRFC3339("2024-01-01T02:00:00+02:00")),
            Value(*Time::ParseRFC3339("2024-01-01T00:00:00Z")));
}

TEST(Value, DeeplyNestedValuesAreReleasedWithoutRecursion) {
  // Far deeper than any stack could hold one frame per level for.
  constexpr int kDepth = 100000;
  Value list;
  Value map;
  Value ref;
  for (int i = 0; i < kDepth; ++i) {
    list = Value::List({list, Value(i)});
    map = Value::Map({{"k", map}});
    ref = Value::Ref(ref);
  }
  Value shared = list;  // a second owner keeps the contents alive
  list = Value();
  EXPECT_EQ(shared.list().size(), 2u);
  // The last pass wraps outermost, so element 1 holds 99999.
  EXPECT_EQ(shared.list()[1], Value(kDepth - 1));
  // This drops the last owner, so the whole list chain is released here.
  shared = Value();
  map = Value();
  ref = Value();
}

}  // namespace
}  // namespace quarndb::util
