/*
 * Pins the exact text EncodeJSON writes and what DecodeJSON accepts, for hand-written records,
 * dynamic Values and embedded RawJSON. Most tests compare whole strings, so member order and
 * number form count. Encoding returns a Result, whereas decoding returns an Error that is true on
 * failure, so ASSERT_FALSE around DecodeJSON means that it succeeded. The nesting limit is tried
 * in both directions, with depths at the limit, one past it and far beyond.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <quarndb/util/encdec.h>
#include <quarndb/util/value.h>

namespace quarndb::util {
namespace {

// A record with one member left out when empty, written by hand as the library's records are.
struct Item {
  std::string name;
  Value val;
  Time when;
  std::optional<Time> until;
};
void to_json(nlohmann::ordered_json& j, const Item& it) {
  // An ordered_json keeps members in the order given here, which the tests compare as text; a
  // plain json would sort them by name.
  j = nlohmann::ordered_json{{"name", it.name}, {"val", it.val}, {"when", it.when}};
  if (it.until) j["until"] = *it.until;
}
void from_json(const nlohmann::ordered_json& j, Item& it) {
  // at() throws when the member is absent, so name, val and when are required, unlike until.
  j.at("name").get_to(it.name);
  j.at("val").get_to(it.val);
  j.at("when").get_to(it.when);
  // The contains() test must come first: operator[] on a const object may not be used with a
  // missing key. When the member is absent or null, it.until keeps whatever it held before the
  // call.
  if (j.contains("until") && !j["until"].is_null()) it.until = j["until"].get<Time>();
}

TEST(EncodeJSON, RecordMembersInDeclarationOrder) {
  Item it{"n", Value::List({Value(1), Value("a"), Value(), Value(0.5f)}),
          *Time::ParseRFC3339("2023-12-18T14:06:05.5+01:00"), std::nullopt};
  Result<std::string> text = EncodeJSON(it);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, R"({"name":"n","val":[1,"a",null,0.5],"when":"2023-12-18T14:06:05.5+01:00"})");

  // A zero Time is still a value in the optional, so the member is written; only nullopt leaves it
  // out.
  it.until = Time();
  text = EncodeJSON(it);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"name":"n","val":[1,"a",null,0.5],"when":"2023-12-18T14:06:05.5+01:00",)"
                   R"("until":"0001-01-01T00:00:00Z"})");

  Item back;
  ASSERT_FALSE(DecodeJSON(*text, back));
  EXPECT_EQ(back.name, "n");
  EXPECT_TRUE(back.when.Equal(it.when));
  // The offset is in seconds: +01:00 is 3600. Equal() above is checked separately from the offset.
  EXPECT_EQ(back.when.Offset(), 3600);
  ASSERT_TRUE(back.until.has_value());
  EXPECT_TRUE(back.until->IsZero());
  // Numbers come back as float64.
  EXPECT_EQ(back.val, Value::List({Value(1.0), Value("a"), Value(), Value(0.5)}));
}

TEST(EncodeJSON, ValueForms) {
  const struct {
    std::string name;
    Value v;
    std::string want;
  } kCases[] = {
      {"absent", Value(), "null"},
      {"int8", Value(int8_t{-5}), "-5"},
      {"uint64 max", Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"float32 shortest", Value(0.1f), "0.1"},
      {"integral float", Value(5.0), "5"},
      {"duration as nanoseconds", Value::Duration(3600000000000), "3600000000000"},
      {"reference followed", Value::Ref(Value("x")), R"("x")"},
      {"reference to nothing", Value::Ref(nullptr), "null"},
      {"bytes as base64", Value::Bytes("\x01\x02\xff"), R"("AQL/")"},
      {"raw JSON embedded compactly", Value::RawJSON("{ \"a\" : [1, 2] }"), R"({"a":[1,2]})"},
      {"map keys in order", Value::Map({{"b", Value(1)}, {"a", Value(2)}}), R"({"a":2,"b":1})"},
      {"escapes", Value("q\"\n"), R"("q\"\n")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> text = EncodeJSON(c.v);
    ASSERT_TRUE(text.ok()) << text.error().message();
    EXPECT_EQ(*text, c.want);
  }
}

TEST(EncodeJSON, UnsupportedValuesAreErrors) {
  // The years 10000 and -1 do not fit the four digits of an RFC 3339 year. The last case sits
  // inside a list, so an error found below the top level must also reach the caller.
  for (const Value& v :
       {Value(std::complex<double>(1, 1)), Value(std::numeric_limits<double>::quiet_NaN()),
        Value(std::numeric_limits<double>::infinity()), Value::RawJSON("{bad"),
        Value(Time::FromCivil(10000, 1, 1, 0, 0, 0)),
        Value::List({Value(Time::FromCivil(-1, 1, 1, 0, 0, 0))})}) {
    SCOPED_TRACE(v.ToString());
    Result<std::string> text = EncodeJSON(v);
    EXPECT_FALSE(text.ok());
  }
}

TEST(DecodeJSON, DynamicValuesAndErrors) {
  Value v;
  ASSERT_FALSE(DecodeJSON(R"( {"s":"x","n":42,"b":true,"z":null,"l":[1,{"k":2}]} )", v));
  EXPECT_EQ(v, Value::Map({{"s", Value("x")},
                           {"n", Value(42.0)},
                           {"b", Value(true)},
                           {"z", Value()},
                           {"l", Value::List({Value(1.0), Value::Map({{"k", Value(2.0)}})})}}));

  EXPECT_TRUE(DecodeJSON("1 2", v));      // text after the value
  EXPECT_TRUE(DecodeJSON("", v));         // no value at all
  EXPECT_TRUE(DecodeJSON("{\"a\":", v));  // truncated
  std::vector<std::string> list{"keep"};
  EXPECT_TRUE(DecodeJSON("[1]", list));  // wrong type
  Time t;
  // A date alone lacks the time and offset that RFC 3339 text needs.
  EXPECT_TRUE(DecodeJSON(R"("2023-12-18")", t));

  // A top-level null empties a list and leaves a scalar alone.
  list = {"a"};
  ASSERT_FALSE(DecodeJSON("null", list));
  EXPECT_TRUE(list.empty());
  int n = 7;
  ASSERT_FALSE(DecodeJSON("null", n));
  EXPECT_EQ(n, 7);
}

TEST(DecodeJSON, AcceptsWhatTheTextToolkitAccepts) {
  const auto nested = [](int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
  };
  std::string deepObjects;
  // Every level is closed again below, so the text is well formed and its depth is the only ground
  // for refusing it.
  for (int i = 0; i < 1000000; ++i) deepObjects += "{\"a\":";
  deepObjects += "1" + std::string(1000000, '}');
  struct Case {
    std::string name;
    std::string json;
    bool ok;
  };
  const Case kCases[] = {
      {"nesting at the limit", nested(kMaxJSONDepth), true},
      {"one level more", nested(kMaxJSONDepth + 1), false},
      {"a million levels", nested(1000000), false},
      {"objects a million levels deep", deepObjects, false},
      {"duplicate member", R"({"_id":"a","_id":"b"})", false},
      {"duplicate member deep inside", R"({"l":[{"k":1,"k":2}]})", false},
      {"invalid UTF-8", "\"\xC3\"", false},
      {"lone surrogate escape", R"(["\ud800"])", false},
      {"number beyond a double", "[2e400]", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Value v;
    Error err = DecodeJSON(c.json, v);
    EXPECT_EQ(!err, c.ok) << (err ? err.message() : "");
    // The standalone checks must give the same verdict as the decoder: text is accepted when it is
    // valid and also passes the strict check.
    EXPECT_EQ(JSONValid(c.json) && !JSONValidate(c.json, JSONCheck::Strict()), c.ok);
    std::map<std::string, Value> m;
    // Only refused texts are tried here, because the one accepted case is an array, which a map
    // could not take.
    if (!c.ok) {
      EXPECT_TRUE(DecodeJSON(c.json, m));
    }
  }
  Value v;
  // Offset 7 is the opening quote of the second "a": the first member fills offsets 1 to 5 and the
  // comma is at 6.
  EXPECT_EQ(DecodeJSON(R"({"a":1,"a":2})", v).message(),
            "invalid JSON: duplicate member name at offset 7");
}

TEST(EncodeJSON, NestingBeyondTheLimitIsAnError) {
  Value deep = Value::List({});
  // Each pass wraps the value in one more list, ending with 100001 levels around nothing.
  for (int i = 0; i < 100000; ++i) deep = Value::List({deep});
  Result<std::string> text = EncodeJSON(deep);
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().message().find("nested deeper than"), std::string::npos);

  // Raw JSON counts the levels around it.
  Value raw = Value::RawJSON(std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'));
  EXPECT_TRUE(EncodeJSON(raw).ok());
  // The raw text alone is exactly at the limit, so the single list around it makes it one level
  // too deep.
  EXPECT_FALSE(EncodeJSON(Value::List({raw})).ok());
  // RawJSON's to_json reports bad text by throwing; EncodeJSON has to turn that into an error
  // result.
  EXPECT_FALSE(EncodeJSON(RawJSON{std::string(100000, '[') + std::string(100000, ']')}).ok());
}

TEST(RawJSON, EmbedsAndCaptures) {
  std::vector<RawJSON> docs{{R"({"_id": "a"})"}, {"[1, 2]"}};
  Result<std::string> text = EncodeJSON(docs);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"([{"_id":"a"},[1,2]])");
  std::vector<RawJSON> back;
  ASSERT_FALSE(DecodeJSON(*text, back));
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].text, R"({"_id":"a"})");
  // Each half is valid alone, but raw text must hold exactly one value.
  EXPECT_FALSE(EncodeJSON(RawJSON{"1 2"}).ok());
}

}  // namespace
}  // namespace quarndb::util
