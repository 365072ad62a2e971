/*
 * Checks how one atomic rule rewrites JSON text, and how a run of rules does the same on one
 * working copy. A table drives single applications against fixed results; rows whose input is
 * valid JSON also go through ApplyAtomicRulesToValid, which must agree with Apply. The sequence
 * tests take Apply, run rule by rule, as the reference that ApplyAtomicRules has to match, so they
 * show agreement only, and the table's fixed results are what pin down Apply itself. Time
 * detection and the JSON form of rules have tests of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "quarndb/atomicapply.h"
#include <quarndb/atomicrule.h>
#include <quarndb/util/json.h>
#include <quarndb/util/time.h>

namespace quarndb {
namespace {

using atom::ModAdd;
using atom::ModSet;
using util::Value;

struct ApplyCase {
  const char* name;
  std::string json;
  std::string field;
  atom::Modifier op;
  Value val;
  // A failing row has its message compared only if this is non-empty and does not begin with '{'.
  // A passing row on kDoc gives just the field's new raw text, such as 7, unless it equals kDoc,
  // which means the document must come back unchanged.
  std::string want;  // the resulting JSON, or the error message when `fails`
  bool fails = false;
};

// Folds success and failure into one string, so a single comparison covers the text and the error
// message alike.
std::string Show(const util::Result<std::string>& r) {
  return r.ok() ? *r : "error: " + r.error().message();
}

// Asks the parser for its own message, so the table need not repeat its wording. Success is not
// checked, so the text must be one the parser refuses.
std::string TimeError(std::string_view text) {
  return util::Time::ParseRFC3339(text).error().message();
}

TEST(AtomicRuleApply, Table) {
  const std::string kDoc = R"({"n": 2, "f": 2.7, "t": "2024-01-01T00:00:00Z", "ok": true})";
  // An Int operand works in int64: the field 2.7 is read as 2 and becomes 3. Reading saturates, so
  // 1e300 plus 0 gives 9223372036854775807, but the sum wraps, so that number plus 1 gives the
  // lowest int64. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the sum ending in
  // 994 shows that the digits are read directly. On a time field the operand counts nanoseconds:
  // 3600000000000 is one hour.
  const ApplyCase kCases[] = {
      // ModSet writes every kind of value, replacing or adding.
      {"set text adds member", R"({"a":1})", "b", ModSet, Value("x"), R"({"a":1,"b":"x"})"},
      {"set absent writes null", R"({"a":1})", "a", ModSet, Value(), R"({"a":null})"},
      {"set 1e21 plain", R"({"a":1})", "a", ModSet, Value(1e21), R"({"a":1000000000000000000000})"},
      {"set 1e23 shortest", R"({"a":1})", "a", ModSet, Value(1e23),
       R"({"a":100000000000000000000000})"},
      {"set bool", R"({"a":1})", "a", ModSet, Value(false), R"({"a":false})"},
      {"set uint64", R"({"a":1})", "a", ModSet, Value(std::numeric_limits<uint64_t>::max()),
       R"({"a":18446744073709551615})"},
      {"set bytes as string", R"({"a":1})", "a", ModSet, Value::Bytes("q\""), R"({"a":"q\""})"},
      {"set time keeps zone", R"({"a":1})", "a", ModSet,
       Value(util::Time::FromCivil(2024, 1, 1, 2, 0, 0, 500000000, 7200)),
       R"({"a":"2024-01-01T02:00:00.5+02:00"})"},
      {"set map as JSON", R"({"a":1})", "a.b", ModSet, Value::Map({{"k", Value(true)}}),
       R"({"a":1})", true},  // the path meets a scalar: the writer's error
      {"set map nested", R"({"a":{}})", "a.b", ModSet, Value::Map({{"k", Value(true)}}),
       R"({"a":{"b":{"k":true}}})"},
      {"set NaN rejected", R"({"a":1})", "a", ModSet, Value(std::nan("")), "", true},

      // ModAdd on numbers, by the exact type of the value.
      {"add int to int", kDoc, "n", ModAdd, Value::Int(5), "7"},
      {"add float64", kDoc, "n", ModAdd, Value(0.5), "2.5"},
      {"add int to 2.7 drops the fraction", kDoc, "f", ModAdd, Value::Int(1), "3"},
      {"add int8", kDoc, "n", ModAdd, Value(int8_t{-3}), "-1"},
      {"add float32", kDoc, "n", ModAdd, Value(0.25f), "2.25"},
      {"unsigned ignored", kDoc, "n", ModAdd, Value::Uint(5), kDoc},
      {"duration ignored on a number", kDoc, "n", ModAdd, Value::Duration(5), kDoc},
      {"text ignored on a number", kDoc, "n", ModAdd, Value("5"), kDoc},
      {"absent ignored on a number", kDoc, "n", ModAdd, Value(), kDoc},
      {"int64 wraps", R"({"n":9223372036854775807})", "n", ModAdd, Value::Int(1),
       R"({"n":-9223372036854775808})"},
      {"beyond 2^53 read from the text", R"({"n":9007199254740993})", "n", ModAdd, Value::Int(1),
       R"({"n":9007199254740994})"},
      {"1e300 saturates", R"({"n":1e300})", "n", ModAdd, Value::Int(0),
       R"({"n":9223372036854775807})"},
      {"-1e300 saturates", R"({"n":-1e300})", "n", ModAdd, Value::Int(0),
       R"({"n":-9223372036854775808})"},
      {"long decimal saturates", R"({"n":99999999999999999999})", "n", ModAdd, Value::Int(0),
       R"({"n":9223372036854775807})"},
      {"float overflow rejected", R"({"n":1e308})", "n", ModAdd, Value(1e308), "", true},

      // ModAdd on points in time: the value is a duration in nanoseconds.
      {"add an hour", kDoc, "t", ModAdd, Value::Int(3600000000000), "\"2024-01-01T01:00:00Z\""},
      {"add an hour from JSON", kDoc, "t", ModAdd, Value(3.6e12), "\"2024-01-01T01:00:00Z\""},
      {"add keeps the zone", R"({"t":"2024-01-01T00:00:00+02:00"})", "t", ModAdd,
       Value::Duration(3600000000000), R"({"t":"2024-01-01T01:00:00+02:00"})"},

      // Errors.
      {"missing field", kDoc, "count", ModAdd, Value::Int(1), "field [count] not found in JSON",
       true},
      {"duration not numeric", kDoc, "t", ModAdd, Value("1h"),
       "value [1h] could not be converted to time.Duration: [cannot convert string to int64]",
       true},
      {"field not a time", kDoc, "ok", ModAdd, Value::Int(5),
       "field's original value [] could not be converted to time.Time: [" + TimeError("") + "]",
       true},
      {"text field not a time", R"({"t":"soon"})", "t", ModAdd, Value::Int(5),
       "field's original value [soon] could not be converted to time.Time: [" + TimeError("soon") +
           "]",
       true},

      {"unknown modifier", kDoc, "n", static_cast<atom::Modifier>(7), Value::Int(1), kDoc},
  };
  for (const ApplyCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const atomicRule rule(c.field, c.op, c.val);
    util::Result<std::string> got = rule.Apply(c.json);
    // As the server applies it to a document it holds, known to be valid: the same answer, also
    // on a text long enough for the block reader.
    if (util::JSONValid(c.json)) {
      // ApplyAtomicRulesToValid takes a span of shared pointers, so the rule is copied into a list
      // of one.
      const std::shared_ptr<atomicRule> one[] = {std::make_shared<atomicRule>(rule)};
      // White space before a JSON value is legal, so the padded text stays valid and has the same
      // members, while every offset in it moves by 160.
      for (const std::string& text : {c.json, std::string(160, ' ') + c.json}) {
        // The expected side is computed again from the same text, because got was made from the
        // unpadded one. Rows that fail are compared here too, by message.
        EXPECT_EQ(Show(ApplyAtomicRulesToValid(text, one)), Show(rule.Apply(text))) << text;
      }
    }
    if (c.fails) {
      // The value is streamed only when the assertion fails, which is exactly when got holds one.
      // A failed ASSERT also leaves the whole test, so the remaining rows do not run.
      ASSERT_FALSE(got.ok()) << *got;
      // An empty text, as for NaN, or one that begins with '{', as for the path that meets a
      // scalar, asks only that the rule fail.
      if (!c.want.empty() && c.want[0] != '{') {
        EXPECT_EQ(got.error().message(), c.want);
      }
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // This compares contents, so it picks the rows on kDoc that expect a change. The raw text of a
    // string includes its quotes, which is why the time rows spell them out.
    if (c.json == kDoc && c.want != kDoc) {
      // Only the field changed: compare its new raw text.
      EXPECT_EQ(util::JSONGet(*got, c.field).raw, c.want);
      // The comparison above sees one field only, so this makes sure that the text around it is
      // still well formed.
      EXPECT_TRUE(util::JSONValid(*got));
    } else {
      // Operands that ModAdd ignores land here with kDoc as the wanted text, so even its spaces
      // have to survive.
      EXPECT_EQ(*got, c.want);
    }
  }
}

// One rule is applied to its own output three times and must add 1 each time, from 0 to 3, so
// Apply may not carry a sum over from one call to the next.
TEST(AtomicRuleApply, RuleIsReusable) {
  const auto rule = NewAtomicRule("n", ModAdd, Value::Int(1));
  std::string doc = R"({"n":0})";
  for (int i = 0; i < 3; ++i) doc = *rule->Apply(doc);
  EXPECT_EQ(doc, R"({"n":3})");
}

TEST(AtomicRule, AutoTimeDetection) {
  atomicRule rule("t", ModSet, Value("2024-01-01T00:00:00.000+02:00"));
  rule.WithAutoTimeDetection();
  ASSERT_TRUE(rule.Val.IsTime());
  // The zone survives but the fraction .000 is gone, because the member is now written from a time
  // and not copied from the original text.
  EXPECT_EQ(*rule.Apply("{}"), R"({"t":"2024-01-01T00:00:00+02:00"})");

  // A bare date is not a full timestamp, a named string is not a plain one, and a number is not
  // text, so the call must leave all three as they were.
  for (const Value& v :
       {Value("2024-01-01"), Value::Named("label", Value("2024-01-01T00:00:00Z")), Value::Int(3)}) {
    atomicRule other("t", ModSet, v);
    other.WithAutoTimeDetection();
    EXPECT_EQ(other.Val, v);
  }
}

TEST(AtomicRule, JSONForm) {
  const std::vector<std::shared_ptr<AtomicRule>> rules = {
      NewAtomicRule("a.b", ModAdd, Value::Int(5)),
      NewAtomicRule("t", ModSet, Value()),
      NewAtomicRule("x", static_cast<atom::Modifier>(-2), Value("2024-01-01T00:00:00Z")),
  };
  util::Result<std::string> text = AtomicRulesToJSON(rules);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // The modifier is written as its number, an absent value becomes null, and the unknown modifier
  // -2 goes out and comes back unchanged.
  EXPECT_EQ(*text, R"([{"fld":"a.b","op":1,"val":5},{"fld":"t","op":0,"val":null},)"
                   R"({"fld":"x","op":-2,"val":"2024-01-01T00:00:00Z"}])");
  EXPECT_EQ(*AtomicRulesToJSON({}), "[]");
  // A complex number has no JSON form, and one such value makes the whole call fail.
  EXPECT_FALSE(AtomicRulesToJSON(std::vector<std::shared_ptr<AtomicRule>>{
                                     NewAtomicRule("a", ModSet, Value(std::complex<double>(1, 2)))})
                   .ok());

  // The second argument turns on time detection while reading. With true the last rule's text
  // becomes a time; the call further down that omits it gets a plain string from the same text.
  util::Result<std::vector<std::shared_ptr<atomicRule>>> back = AtomicRulesFromJSON(*text, true);
  ASSERT_TRUE(back.ok()) << back.error().message();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0]->Field, "a.b");
  EXPECT_EQ((*back)[0]->Op, ModAdd);
  EXPECT_EQ((*back)[0]->Val, Value(5.0));  // numbers come back as float64
  EXPECT_TRUE((*back)[1]->Val.is_null());
  EXPECT_EQ((*back)[2]->Op, -2);
  EXPECT_TRUE((*back)[2]->Val.IsTime());
  EXPECT_TRUE(AtomicRulesFromJSON(*text)->at(2)->Val.IsPlainString());

  EXPECT_TRUE(AtomicRulesFromJSON("null")->empty());
  // A modifier may be spelled 1.0 because its value is whole, and the absent fld and val are no
  // error.
  EXPECT_EQ(AtomicRulesFromJSON(R"([{"op":1.0}])")->at(0)->Op, ModAdd);
  // A null element, a top level that is not an array, a modifier with a fraction and one given as
  // text are all refused. So is 1e10, although it is a whole number.
  for (const char* bad : {"[null]", "{}", R"([{"op":1.5}])", R"([{"op":"1"}])", R"([{"op":1e10}])",
                          R"([{"fld":3}])", "[1]", "[", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(AtomicRulesFromJSON(bad).ok());
  }
}

// The outcome of applying `rules` one Apply after another: the text, or the first error.
std::string OneByOne(std::string doc, std::span<const std::shared_ptr<atomicRule>> rules) {
  for (const std::shared_ptr<atomicRule>& r : rules) {
    util::Result<std::string> next = r->Apply(doc);
    // The first failure ends the run and drops the text built so far. Together uses the same
    // prefix, so outcomes compare as plain strings.
    if (!next.ok()) return "error: " + next.error().message();
    doc = std::move(*next);
  }
  return doc;
}

std::string Together(std::string_view doc, std::span<const std::shared_ptr<atomicRule>> rules) {
  util::Result<std::string> got = ApplyAtomicRules(doc, rules);
  return got.ok() ? *got : "error: " + got.error().message();
}

// Every sequence of three rules from a pool, on documents with white space, duplicate and
// escaped names, nested arrays and empty containers: applying them on one working copy gives
// what applying them one by one gives, byte for byte, errors included.
TEST(ApplyAtomicRules, SameAsOneByOne) {
  const std::string kDocs[] = {
      R"( { "a" : { "b" : [ 1 , {"c": "2024-01-01T00:00:00Z"} ] , "a.b":2 }, "n": 7, "n": 8 } )",
      R"({"a\u0062":{},"e":[],"s":"x","t":"2024-01-01T00:00:00+02:00","q":{"r":[[0]]}})",
      R"({})",
      R"([1,2])",
      R"("just text")",
      R"({"a": 1,)",  // not JSON
  };
  // Some paths reach into what other rules write: "ab.z.y" sets a map whose k is the list [1], and
  // the next two rules address k.0 and k.1, so the order within a sequence matters. Others are
  // there to fail or to change nothing, such as the NaN value and the modifier 9.
  const std::vector<std::shared_ptr<atomicRule>> kPool = {
      NewAtomicRule("a.b.0", ModAdd, Value::Int(5)),
      NewAtomicRule("a.b.2", ModSet, Value("new")),
      NewAtomicRule("a.b.5", ModSet, Value(1.5)),
      NewAtomicRule("a.b.1.c", ModAdd, Value::Int(3600000000000)),
      NewAtomicRule("a.b.x", ModSet, Value(true)),
      NewAtomicRule("a\\.b", ModAdd, Value(0.25)),
      NewAtomicRule("n", ModAdd, Value::Int(-1)),
      NewAtomicRule("ab.z.y", ModSet, Value::Map({{"k", Value::List({Value::Int(1)})}})),
      NewAtomicRule("ab.z.y.k.0", ModAdd, Value::Int(2)),
      NewAtomicRule("ab.z.y.k.1", ModSet, Value()),
      NewAtomicRule("e.0", ModSet, Value::Int(4)),
      NewAtomicRule("e", ModAdd, Value::Int(1)),
      NewAtomicRule("s.t", ModSet, Value::Int(1)),
      NewAtomicRule("t", ModAdd, Value::Int(60000000000)),
      NewAtomicRule("q.r.0.1", ModSet, Value("\xff")),
      NewAtomicRule("new.\xff", ModSet, Value::Int(1)),
      NewAtomicRule("", ModSet, Value(std::nan(""))),
      NewAtomicRule("0", ModAdd, Value::Int(1)),
      NewAtomicRule("n", static_cast<atom::Modifier>(9), Value::Int(1)),
  };
  // 19 rules give 19 * 19 * 19 = 6859 sequences, repeats of one rule included, and six documents
  // make 41154 comparisons. Each new pool entry therefore adds noticeably to the running time.
  for (const std::string& doc : kDocs) {
    for (const auto& r1 : kPool) {
      for (const auto& r2 : kPool) {
        for (const auto& r3 : kPool) {
          const std::vector<std::shared_ptr<atomicRule>> rules = {r1, r2, r3};
          const std::string want = OneByOne(doc, rules);
          const std::string got = Together(doc, rules);
          if (got != want) {
            // The test ends at the first mismatch, so the report names one failing sequence and
            // not thousands.
            ADD_FAILURE() << doc << " with " << r1->Field << ", " << r2->Field << ", " << r3->Field
                          << "\n got: " << got << "\nwant: " << want;
            return;
          }
        }
      }
    }
  }
}

TEST(ApplyAtomicRules, NestingLimitAsOneByOne) {
  // Each rule nests the document one level deeper at "a"; the writer's limit stops them.
  std::string path = "a";
  std::vector<std::shared_ptr<atomicRule>> rules;
  // Rule 0 makes {"a":{"a":0}}, and rule 1 replaces that 0 at "a.a" with {"a":1}. Two rules more
  // than the limit are enough to run into it.
  for (int i = 0; i < util::kMaxJSONDepth + 2; ++i) {
    rules.push_back(NewAtomicRule(path, ModSet, Value::Map({{"a", Value::Int(i)}})));
    path += ".a";
  }
  const std::string want = OneByOne("{}", rules);
  // Without this check the comparison below could pass on a run that never reached the limit.
  EXPECT_NE(want.find("would nest deeper"), std::string::npos);
  EXPECT_EQ(Together("{}", rules), want);
}

TEST(ApplyAtomicRules, CheckStopsBetweenRules) {
  // All five entries share one rule object.
  const std::vector<std::shared_ptr<atomicRule>> rules(5,
                                                       NewAtomicRule("n", ModAdd, Value::Int(1)));
  int calls = 0;
  util::Result<std::string> got = ApplyAtomicRules(R"({"n":0})", rules, [&]() -> util::Error {
    // The third call reports an error. The count still being 3 afterwards shows that the run ended
    // there, and the status code shows that the callback's own error is handed back.
    return ++calls == 3 ? util::Error::Status(util::kDeadlineExceeded, "late") : util::Error();
  });
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(util::StatusCode(got.error()), util::kDeadlineExceeded);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(*ApplyAtomicRules(R"({"n":0})", rules, [] { return util::Error(); }), R"({"n":5})");
}

}  // namespace
}  // namespace quarndb
