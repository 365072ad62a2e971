/*
 * Pins down by example how a condition, made of a field path, an operator and up to two values,
 * answers on the text of a JSON document. The first test drives Match through a table of rows; the
 * next ones check how values are classified, read back and turned into times. The JSON tests then
 * send lists of conditions out to text and back and compare the answers of both sides, since the
 * values themselves may change type on the way. Every test builds its own conditions, so the tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <quarndb/cond/conditions.h>
#include <quarndb/util/encdec.h>

namespace quarndb::cond {
namespace {

using util::Time;
using util::Value;

// The parse result is dereferenced without a check, so the text must be a valid RFC 3339 time with
// a zone.
Time T(std::string_view text) { return *Time::ParseRFC3339(text); }

// One row of the table: cond is evaluated on the raw text doc and must answer want, while name
// serves only to label a failure.
struct MatchCase {
  std::string name;
  std::shared_ptr<ConditionObj> cond;
  std::string doc;
  bool want;
};

// Fields that do not fit the value still get an answer, and the rows fix which one. A text field
// counts as 0 for a numeric value, so "9" passes "$lt" 1. An array counts as empty text for
// "$neq", so ["a","b"] passes "$neq" "b" although it contains it. A document that does not parse
// behaves like one without the field.
TEST(Match, Table) {
  // The two times are a day apart and serve as excluded bounds. The row with 12:00 at +05:00 is
  // 07:00 UTC on the first day, so it lies inside.
  const Time t1 = T("2024-01-01T00:00:00Z");
  const Time t2 = T("2024-01-02T00:00:00Z");
  // An absent upper bound of "$between" is not open: it acts as the zero of its kind. For numbers,
  // -1 passes from -5 because it lies below 0. For times the zero is the start of year 1, so a
  // lower bound in 2024 lets nothing through, while one in June of year 0 still accepts December
  // of that year.
  const MatchCase kCases[] = {
      // A missing field passes only "$eq" with an absent value.
      {"missing, $eq absent", Cond("f", kOpEq), R"({})", true},
      {"missing, $eq value", Cond("f", kOpEq, "x"), R"({})", false},
      {"missing, $neq absent", Cond("f", kOpNeq), R"({})", false},
      {"missing, $neq value", Cond("f", kOpNeq, "x"), R"({})", false},
      {"missing, $eq false", Cond("f", kOpEq, false), R"({})", false},
      // JSON null with an absent value.
      {"null, $eq absent", Cond("f", kOpEq), R"({"f":null})", true},
      {"null, $neq absent", Cond("f", kOpNeq), R"({"f":null})", true},
      {"5, $neq absent", Cond("f", kOpNeq), R"({"f":5})", true},
      {"5, $eq absent", Cond("f", kOpEq), R"({"f":5})", false},
      // Integers compare exactly beyond 2^53, where neighbours share one double.
      {"2^53+1, $eq itself", Cond("f", kOpEq, int64_t{9007199254740993}),
       R"({"f":9007199254740993})", true},
      {"2^53, $eq 2^53+1", Cond("f", kOpEq, int64_t{9007199254740993}), R"({"f":9007199254740992})",
       false},
      {"[2^53], $eq 2^53+1", Cond("f", kOpEq, int64_t{9007199254740993}),
       R"({"f":[9007199254740992]})", false},
      {"2^53+1, $gt 2^53", Cond("f", kOpGt, int64_t{9007199254740992}), R"({"f":9007199254740993})",
       true},
      {"max, $between max-1 and max", Cond("f", kOpBetween, INT64_MAX - 1, INT64_MAX),
       R"({"f":9223372036854775807})", true},
      {"min, $lt min+1", Cond("f", kOpLt, INT64_MIN + 1), R"({"f":-9223372036854775808})", true},
      {"null, $gt absent", Cond("f", kOpGt), R"({"f":null})", false},
      // Array rule of "$eq".
      {"text b", Cond("f", kOpEq, "b"), R"({"f":"b"})", true},
      {"text in array", Cond("f", kOpEq, "b"), R"({"f":["a","b"]})", true},
      {"text not in array", Cond("f", kOpEq, "c"), R"({"f":["a","b"]})", false},
      {"text form of element", Cond("f", kOpEq, "42"), R"({"f":[42]})", true},
      {"number in array", Cond("f", kOpEq, 2.0), R"({"f":[1,2,3]})", true},
      {"number vs string", Cond("f", kOpEq, 2.0), R"({"f":"2"})", false},
      {"array $neq compares empty text", Cond("f", kOpNeq, "b"), R"({"f":["a","b"]})", true},
      {"nested path", Cond("a.tags.1", kOpEq, "y"), R"({"a":{"tags":["x","y"]}})", true},
      // "$between": bounds included for numbers and texts, excluded for times.
      {"between lower bound", Cond("f", kOpBetween, 5, 10), R"({"f":5})", true},
      {"between upper bound", Cond("f", kOpBetween, 5, 10), R"({"f":10})", true},
      {"between above", Cond("f", kOpBetween, 5, 10), R"({"f":10.5})", false},
      {"between texts", Cond("f", kOpBetween, "b", "d"), R"({"f":"d"})", true},
      {"between texts above", Cond("f", kOpBetween, "b", "d"), R"({"f":"da"})", false},
      {"between times lower", Cond("f", kOpBetween, t1, t2), R"({"f":"2024-01-01T00:00:00Z"})",
       false},
      {"between times upper", Cond("f", kOpBetween, t1, t2), R"({"f":"2024-01-02T00:00:00Z"})",
       false},
      {"between times inside", Cond("f", kOpBetween, t1, t2),
       R"({"f":"2024-01-01T12:00:00+05:00"})", true},
      {"between times no upper", Cond("f", kOpBetween, t1), R"({"f":"2024-01-01T12:00:00Z"})",
       false},
      {"between times no upper, before year 1", Cond("f", kOpBetween, T("0000-06-01T00:00:00Z")),
       R"({"f":"0000-12-31T00:00:00Z"})", true},
      {"between numbers no upper", Cond("f", kOpBetween, -5), R"({"f":-1})", true},
      // Byte order of texts.
      {"B < a", Cond("f", kOpGt, "B"), R"({"f":"a"})", true},
      {"a not < B", Cond("f", kOpLt, "B"), R"({"f":"a"})", false},
      {"prefix is less", Cond("f", kOpLt, "abc"), R"({"f":"ab"})", true},
      {"gte equal", Cond("f", kOpGte, "abc"), R"({"f":"abc"})", true},
      {"UTF-8 bytes above ASCII", Cond("f", kOpGt, "z"), R"({"f":"\u00e9"})", true},
      // "$regex" and "$wcard".
      {"regex anchored", Cond("f", kOpRegex, "^ab"), R"({"f":"abc"})", true},
      {"regex unanchored", Cond("f", kOpRegex, "c$"), R"({"f":"abc"})", true},
      {"regex no match", Cond("f", kOpRegex, "^b"), R"({"f":"abc"})", false},
      {"regex does not compile", Cond("f", kOpRegex, "(ab"), R"({"f":"(ab"})", false},
      {"wildcard", Cond("f", kOpWcard, "*.txt"), R"({"f":"a.txt"})", true},
      {"wildcard is case-sensitive", Cond("f", kOpWcard, "*.txt"), R"({"f":"a.TXT"})", false},
      {"empty wildcard, empty text", Cond("f", kOpWcard, ""), R"({"f":""})", true},
      {"empty wildcard, text", Cond("f", kOpWcard, ""), R"({"f":"a"})", false},
      {"regex on a number value", Cond("f", kOpRegex, 1.0), R"({"f":"1"})", false},
      // Truthiness of the field for boolean values.
      {"true vs true", Cond("f", kOpEq, true), R"({"f":true})", true},
      {"true vs 1", Cond("f", kOpEq, true), R"({"f":1})", true},
      {"true vs TRUE", Cond("f", kOpEq, true), R"({"f":"TRUE"})", true},
      {"true vs t", Cond("f", kOpEq, true), R"({"f":"t"})", true},
      {"true vs yes", Cond("f", kOpEq, true), R"({"f":"yes"})", false},
      {"false vs false", Cond("f", kOpEq, false), R"({"f":false})", true},
      {"false vs 0", Cond("f", kOpEq, false), R"({"f":0})", true},
      {"false vs null", Cond("f", kOpEq, false), R"({"f":null})", true},
      {"false vs no", Cond("f", kOpEq, false), R"({"f":"no"})", true},
      {"false vs object", Cond("f", kOpEq, false), R"({"f":{"a":1}})", true},
      {"$neq true vs 0", Cond("f", kOpNeq, true), R"({"f":0})", true},
      {"$gt on booleans", Cond("f", kOpGt, false), R"({"f":true})", false},
      {"named boolean", Cond("f", kOpEq, Value::Named("flag", Value(true))), R"({"f":true})",
       false},
      // Numbers of every width; one reference is followed.
      {"int32", Cond("f", kOpEq, int32_t{5}), R"({"f":5})", true},
      {"int8 $gt", Cond("f", kOpGt, int8_t{4}), R"({"f":5})", true},
      {"uint64 $lte", Cond("f", kOpLte, uint64_t{5}), R"({"f":5.0})", true},
      {"float32", Cond("f", kOpEq, 0.5f), R"({"f":0.5})", true},
      {"reference to number", Cond("f", kOpEq, Value::Ref(Value(7))), R"({"f":7})", true},
      {"duration", Cond("f", kOpGte, Value::Duration(10)), R"({"f":10})", true},
      {"number vs text field is 0", Cond("f", kOpLt, 1), R"({"f":"9"})", true},
      {"NaN orders nothing", Cond("f", kOpGte, std::nan("")), R"({"f":1})", false},
      // Points in time compare as instants; a field that is not a time fails.
      {"same instant", Cond("f", kOpEq, t1), R"({"f":"2024-01-01T02:00:00+02:00"})", true},
      {"after", Cond("f", kOpGt, t1), R"({"f":"2024-01-01T00:00:00.000000001Z"})", true},
      {"lte", Cond("f", kOpLte, t1), R"({"f":"2023-12-31T23:59:59Z"})", true},
      {"not a time, $neq", Cond("f", kOpNeq, t1), R"({"f":"2024-01-01"})", false},
      {"time field is a number", Cond("f", kOpEq, t1), R"({"f":1})", false},
      // Values and operators that never match.
      {"list value", Cond("f", kOpEq, Value::List({Value("a")})), R"({"f":["a"]})", false},
      {"list value $neq", Cond("f", kOpNeq, Value::List({})), R"({"f":1})", false},
      {"map value", Cond("f", kOpEq, Value::Map({})), R"({"f":{}})", false},
      {"reference to text", Cond("f", kOpEq, Value::Ref(Value("a"))), R"({"f":"a"})", false},
      {"operator as value",
       Cond("f", kOpEq, Value::Named(std::string(kOperatorTypeName), Value("a"))), R"({"f":"a"})",
       false},
      {"text with number upper bound", Cond("f", kOpEq, "a", 5), R"({"f":"a"})", false},
      {"number with text upper bound", Cond("f", kOpEq, 1, "x"), R"({"f":1})", false},
      {"time with text upper bound", Cond("f", kOpEq, t1, "x"), R"({"f":"2024-01-01T00:00:00Z"})",
       false},
      {"unknown operator", Cond("f", "$in", "a"), R"({"f":"a"})", false},
      {"regex on time value", Cond("f", kOpRegex, t1), R"({"f":"2024-01-01T00:00:00Z"})", false},
      {"document is not JSON", Cond("f", kOpEq), "{\"f\":", true},
  };
  for (const MatchCase& c : kCases) {
    // Adds the row's name to a failure message, which would otherwise show only two booleans.
    // EXPECT_EQ does not stop the loop, so one run reports every row that fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.cond->Match(c.doc), c.want);
  }
}

// Classification looks through one reference to a number but not through one to a text, and a
// named text still counts as text. The second half covers the accessors, which read the same
// stored values as different types.
TEST(Condition, CompareAsAndAccessors) {
  const struct {
    Value val;
    CompareAs want;
  } kKinds[] = {{Value(), AsNil},
                {Value(false), AsBool},
                {Value(Time()), AsTime},
                {Value("a"), AsString},
                {Value::Named("cond.Operator", Value("$eq")), AsString},
                {Value(uint8_t{1}), AsNumber},
                {Value::Ref(Value(1.5)), AsNumber}};
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.val.type_name());
    util::Result<CompareAs> as = ConditionObj("f", "$eq", k.val).DetermineCompareAs();
    // ASSERT leaves the test here on an error, so the dereference below is reached only with a
    // value present.
    ASSERT_TRUE(as.ok());
    EXPECT_EQ(*as, k.want);
  }
  // These kinds have no comparison at all and must give an error, including a reference to
  // nothing, which must not be followed. The message is the same for all of them.
  for (const Value& v : {Value::List({}), Value::Map({}), Value::Ref(Value("a")),
                         Value(std::complex<double>(1, 0)), Value::Ref(nullptr)}) {
    SCOPED_TRACE(v.type_name());
    util::Result<CompareAs> as = ConditionObj("f", "$eq", v).DetermineCompareAs();
    ASSERT_FALSE(as.ok());
    EXPECT_EQ(as.error().message(), "cannot determine compareAs type/kind");
  }

  const Time t = T("2024-01-01T00:00:00Z");
  // Only the first two values are kept: the text becomes the lower value, the time the upper one,
  // and the third is dropped.
  auto c = Cond("a.b", kOpBetween, "x", t, "ignored");
  EXPECT_EQ(c->GetField(), "a.b");
  EXPECT_EQ(c->GetOp(), "$between");
  EXPECT_EQ(c->ValAsString(), "x");
  // Reading a value as the wrong type gives that type's zero and no error: 0 for a number, the
  // zero time for a date, empty text for a string. A caller cannot tell this from a real zero
  // without checking the kind first.
  EXPECT_EQ(c->ValAsNumber(), 0);
  EXPECT_TRUE(c->ValAsDate().IsZero());
  EXPECT_EQ(c->SubValAsDate(), t);
  EXPECT_EQ(c->SubValAsString(), "");
  EXPECT_EQ(c->SubValAsInterface(), Value(t));
  // The boolean accessor differs from the others: it reports a mismatch as an error, so false
  // always means a stored false.
  util::Result<bool> b = c->ValAsBool();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "cannot convert condition value to bool");

  // Both numbers are exact in binary, -3 as an integer and 2.5 as a float, so they can be compared
  // for equality after widening.
  auto n = Cond("f", kOpEq, int16_t{-3}, 2.5f);
  EXPECT_EQ(n->ValAsNumber(), -3);
  EXPECT_EQ(n->SubValAsNumber(), 2.5);
  EXPECT_EQ(n->ValAsInterface(), Value(int16_t{-3}));
  EXPECT_TRUE(Cond("f", kOpEq, true)->ValAsBool().value());
  EXPECT_TRUE(Cond("f", kOpEq)->ValAsInterface().is_null());
  EXPECT_TRUE(Cond("f", kOpEq)->SubValAsInterface().is_null());
}

// Detection changes the condition in place and treats both values alike. It takes a plain text
// that is a full RFC 3339 time and leaves everything else untouched.
TEST(Condition, WithAutoTimeDetection) {
  ConditionObj c("f", "$between", Value("2023-12-18T14:06:05Z"),
                 Value("2023-12-19T00:00:00.5+01:00"));
  c.WithAutoTimeDetection();
  EXPECT_EQ(c.Val, Value(T("2023-12-18T14:06:05Z")));
  // The offset and the fraction survive: formatting gives back +01:00 and ".5", not the UTC form
  // of the instant or nine padded digits.
  EXPECT_EQ(c.Val2.time_value().FormatRFC3339(), "2023-12-19T00:00:00.5+01:00");

  // None of these may become a time: a date without a clock part, a number, an absent value, and a
  // named text even though its content would parse. Each one is used as both values so that both
  // paths are checked.
  for (const Value& v : {Value("2023-12-18"), Value(1.0), Value(),
                         Value::Named("label", Value("2023-12-18T14:06:05Z"))}) {
    ConditionObj other("f", "$eq", v, v);
    other.WithAutoTimeDetection();
    EXPECT_EQ(other.Val, v);
    EXPECT_EQ(other.Val2, v);
  }
}

// MaxTime has the largest seconds and the largest nanoseconds, so one nanosecond more would
// overflow. MinTime mirrors its Unix seconds but has zero nanoseconds, so the two are not exact
// opposites.
TEST(Condition, MinAndMaxTime) {
  EXPECT_EQ(MaxTime.InternalSeconds(), INT64_MAX);
  EXPECT_EQ(MaxTime.Nanosecond(), 999999999);
  EXPECT_EQ(MinTime.Unix(), -MaxTime.Unix());
  EXPECT_EQ(MinTime.Nanosecond(), 0);
  // The offset depends on the machine's time zone, so it is compared with the local offset and not
  // with a constant.
  EXPECT_EQ(MaxTime.Offset(), Time::LocalOffset());
}

// Equality of the stored values would be too strict here, because an int32 5 comes back as the
// double 5.0. What must hold is that both lists give the same answer on each document.
TEST(ConditionsJSON, RoundTripKeepsAnswers) {
  // Positions matter: the checks below use indexes 1, 2, 3 and 10, and the null entry must stay
  // last because the comparison loop leaves out the final element.
  const std::vector<std::shared_ptr<Condition>> conds = {
      Cond("name", kOpEq, "b"),
      Cond("n", kOpBetween, int32_t{5}, uint8_t{10}),
      Cond("when", kOpBetween, T("2024-01-01T00:00:00Z"), T("2024-01-02T00:00:00+02:00")),
      Cond("when", kOpGt, T("2024-01-01T00:00:00.25Z")),
      Cond("flag", kOpEq, true),
      Cond("gone", kOpEq),
      Cond("n", kOpNeq, 0, 0),  // a present zero upper bound is written
      Cond("name", kOpRegex, "^a"),
      Cond("name", kOpWcard, "a*"),
      Cond("n", kOpLt, Value::Duration(7)),
      nullptr,
  };
  util::Result<std::string> text = ConditionsToJSON(conds);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Fixes the order of the members and shows that "val2" is left out when the condition has no
  // second value, as in the first entry.
  const std::string prefix =
      R"([{"fld":"name","op":"$eq","val":"b"},{"fld":"n","op":"$between","val":5,"val2":10},)";
  EXPECT_EQ(text->substr(0, prefix.size()), prefix);
  // An absent first value is still written, as null, unlike an absent second one.
  EXPECT_NE(text->find(R"({"fld":"gone","op":"$eq","val":null})"), std::string::npos);
  EXPECT_NE(text->find(R"({"fld":"n","op":"$neq","val":0,"val2":0})"), std::string::npos);
  EXPECT_NE(text->find(R"("val":"2024-01-01T00:00:00.25Z")"), std::string::npos);
  // The null pointer becomes a JSON null that keeps its place in the list; the comma, the word and
  // the bracket make six characters.
  EXPECT_EQ(text->substr(text->size() - 6), ",null]");

  util::Result<std::vector<std::shared_ptr<Condition>>> back = ConditionsFromJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), conds.size());
  EXPECT_EQ((*back)[10], nullptr);
  EXPECT_EQ((*back)[2]->ValAsDate(), T("2024-01-01T00:00:00Z"));
  // The upper bound was given at +02:00, which is 7200 seconds, so the zone survives the trip and
  // not just the instant.
  EXPECT_EQ((*back)[2]->SubValAsDate().Offset(), 7200);
  EXPECT_EQ((*back)[1]->ValAsInterface(), Value(5.0));

  // The values sit on and around the bounds. For "n", 5 and 10 are the included ends and 11 is
  // outside. For "when", 22:00 at -02:00 is midnight UTC, exactly the excluded lower bound, and
  // .25 equals the "$gt" value while .5 exceeds it.
  const std::string docs[] = {
      R"({"name":"b","n":5,"when":"2024-01-01T12:00:00Z","flag":1})",
      R"({"name":"abc","n":10,"when":"2024-01-01T00:00:00.25Z","flag":"no","gone":null})",
      R"({"name":["a","b"],"n":0,"when":"2024-01-01T00:00:00.5Z","flag":true})",
      R"({"name":"x","n":11,"when":"2023-12-31T22:00:00-02:00"})",
  };
  // The bound i + 1 skips the last entry, a null pointer on both sides that cannot be called.
  for (size_t i = 0; i + 1 < conds.size(); ++i) {
    for (const std::string& doc : docs) {
      SCOPED_TRACE(std::to_string(i) + " on " + doc);
      EXPECT_EQ((*back)[i]->Match(doc), conds[i]->Match(doc));
    }
  }

  // Without time detection the times stay texts and compare as texts.
  back = ConditionsFromJSON(*text, /*detectTimes=*/false);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)[3]->ValAsString(), "2024-01-01T00:00:00.25Z");
}

TEST(ConditionsJSON, MalformedInput) {
  // In turn: no input, a cut-off object, an object where the list belongs, an element that is not
  // an object, a field and an operator of the wrong type, and a second JSON value after the first.
  for (std::string_view bad :
       {"", "{", R"({"fld":"a"})", R"([1])", R"([{"fld":5}])", R"([{"op":["$eq"]}])", R"([] [])"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_FALSE(ConditionsFromJSON(bad).ok());
  }
  // A bare null is accepted as an empty list, while a null inside a list becomes a null pointer.
  util::Result<std::vector<std::shared_ptr<Condition>>> none = ConditionsFromJSON("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Members that are missing leave the defaults; unknown members are ignored.
  auto one = ConditionsFromJSON(R"([{"op":"$eq","extra":1}])");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ((*one)[0]->GetField(), "");
  EXPECT_TRUE((*one)[0]->ValAsInterface().is_null());
  // A complex number has no JSON form, so the whole call fails and no shortened list is returned.
  EXPECT_FALSE(ConditionsToJSON(std::vector<std::shared_ptr<Condition>>{
                                    Cond("f", kOpEq, std::complex<double>(1, 1))})
                   .ok());
}

TEST(ConditionsJSON, DeepOrDuplicateInputIsRefused) {
  // The text is spliced in raw, so it must be JSON itself; a string value would need its own
  // quotes.
  const auto withVal = [](const std::string& val) {
    return R"([{"fld":"a","op":"$eq","val":)" + val + "}]";
  };
  // Depth 3 gives [[[]]], so the number of open levels equals the argument.
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  // Field ok tells whether the text must be accepted. With a limit of 10, for example, a value 8
  // deep makes 10 levels and passes, while 9 makes 11 and is refused. The case of a million levels
  // must return an error too, where unbounded recursion could exhaust the stack.
  struct Case {
    std::string name;
    std::string json;
    bool ok;
  };
  // The list and the condition object are two of the levels.
  const Case kCases[] = {
      {"value at the limit", withVal(nested(util::kMaxJSONDepth - 2)), true},
      {"value one level deeper", withVal(nested(util::kMaxJSONDepth - 1)), false},
      {"value a million levels deep", withVal(nested(1000000)), false},
      {"field given twice", R"([{"fld":"a","fld":"b","op":"$eq","val":1}])", false},
      {"value given twice", R"([{"fld":"a","op":"$eq","val":1,"val":2}])", false},
      {"duplicate inside the value", withVal(R"({"k":1,"k":2})"), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ConditionsFromJSON(c.json);
    // The error is read only when there is one, since a successful result holds none.
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().message());
  }
}

TEST(Match, LongArraysAndRepeatedRegex) {
  std::string doc = R"({"n":[)";
  // Each number brings its own comma, which stays valid because "last" follows. The array holds 0
  // to 99999 and then the text, so the matches lie at its far end and 100000 forces a full scan
  // without a hit.
  for (int i = 0; i < 100000; ++i) doc += std::to_string(i) + ",";
  doc += R"("last"],"s":"abc"})";
  EXPECT_TRUE(Cond("n", kOpEq, 99999)->Match(doc));
  EXPECT_TRUE(Cond("n", kOpEq, "last")->Match(doc));
  EXPECT_FALSE(Cond("n", kOpEq, 100000)->Match(doc));

  // One condition over many documents, then with another expression: the compiled form
  // follows Val, and copies answer alike.
  auto re = Cond("s", kOpRegex, "^a.c$");
  // Alternating a match and a miss on one object shows that an earlier answer leaves nothing
  // behind that affects the next.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(re->Match(R"({"s":"abc"})"));
    EXPECT_FALSE(re->Match(R"({"s":"abd"})"));
  }
  // The copy is taken after the expression has been used and must not follow the change to the
  // source: "d$" accepts "abd", while the copy still accepts "abc".
  ConditionObj copy = *re;
  re->Val = Value("d$");
  EXPECT_TRUE(re->Match(R"({"s":"abd"})"));
  EXPECT_FALSE(re->Match(R"({"s":"abc"})"));
  EXPECT_TRUE(copy.Match(R"({"s":"abc"})"));
  // Assignment goes to an object that has already matched with the old expression, so the new one
  // must replace whatever it kept.
  copy = *re;
  EXPECT_TRUE(copy.Match(R"({"s":"abd"})"));
}

}  // namespace
}  // namespace quarndb::cond
