/*
 * Checks the JSON text functions from outside, comparing results with exact bytes, error messages
 * and offsets. Most tests walk a table of cases and trace the current row, so a failure names its
 * input. The path reader is tested first, then the validator with its optional checks and member
 * visitor, then the functions that rewrite text. The functions also check one another: what
 * JSONSet writes must pass JSONValid and read back through JSONGet at the same path. A seeded
 * generator ends the JSONSet tests by applying that rule to random documents, where values away
 * from the written path must also keep their raw text.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <quarndb/util/json.h>

namespace quarndb::util {
namespace {

constexpr std::string_view kDoc = R"( {
  "_id": 42, "name": "Zo\u00e9 \"Z\"", "price": 4.50, "big": 1e2, "neg": -17,
  "ok": true, "no": false, "nil": null,
  "address": {"city": "Oslo", "zip": [1, 2, {"x": "deep"}]},
  "tags": ["a", "b"], "a.b": 1, "empty": {}, "esc\"key": 7
} )";

TEST(JSONGet, KindsRawAndValues) {
  struct Case {
    std::string_view path;
    JSONKind kind;
    // raw is the value as it stands in the document, quotes and escapes included. str is the
    // decoded text and stays empty for anything but a string, just as num stays 0 for anything but
    // a number, true included.
    std::string_view raw, str;
    double num;
  };
  const Case kCases[] = {
      {"_id", JSONKind::kNumber, "42", "", 42},
      {"name", JSONKind::kString, R"("Zo\u00e9 \"Z\"")", "Zo\xC3\xA9 \"Z\"", 0},
      {"price", JSONKind::kNumber, "4.50", "", 4.5},
      {"ok", JSONKind::kTrue, "true", "", 0},
      {"no", JSONKind::kFalse, "false", "", 0},
      {"nil", JSONKind::kNull, "null", "", 0},
      {"address", JSONKind::kJSON, R"({"city": "Oslo", "zip": [1, 2, {"x": "deep"}]})", "", 0},
      {"address.city", JSONKind::kString, R"("Oslo")", "Oslo", 0},
      {"address.zip.1", JSONKind::kNumber, "2", "", 2},
      {"address.zip.2.x", JSONKind::kString, R"("deep")", "deep", 0},
      {"tags.0", JSONKind::kString, R"("a")", "a", 0},
      {"a\\.b", JSONKind::kNumber, "1", "", 1},
      {"esc\"key", JSONKind::kNumber, "7", "", 7},
      {"empty", JSONKind::kJSON, "{}", "", 0},
      // Missing: absent member, index past the end, index that is no number, into a scalar.
      {"nope", JSONKind::kNull, "", "", 0},
      {"tags.2", JSONKind::kNull, "", "", 0},
      {"tags.x", JSONKind::kNull, "", "", 0},
      {"tags.-1", JSONKind::kNull, "", "", 0},
      {"name.first", JSONKind::kNull, "", "", 0},
      {"a.b", JSONKind::kNull, "", "", 0},
      {"", JSONKind::kNull, "", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path));
    const PathResult r = JSONGet(kDoc, c.path);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.raw, c.raw);
    EXPECT_EQ(r.str, c.str);
    EXPECT_EQ(r.num, c.num);
    // A stored null and a missing path share kNull, so the kind alone cannot tell them apart.
    // "nil" has the raw text null and exists; "nope" has an empty raw text and does not.
    EXPECT_EQ(r.Exists(), !c.raw.empty());
  }
}

// String() gives numbers without an exponent, strings decoded, containers as their raw text, and
// an empty string for both null and a missing member. The 30-digit integer must come back digit
// for digit, which a trip through a double would not do, since a double holds about 17 significant
// digits.
TEST(JSONGet, TextForm) {
  struct Case {
    std::string_view json;
    std::string want;
  };
  const Case kCases[] = {
      {R"({"_id":42})", "42"},
      {R"({"_id":-7})", "-7"},
      {R"({"_id":4.50})", "4.5"},
      {R"({"_id":1e2})", "100"},
      {R"({"_id":1.5e-7})", "0.00000015"},
      {R"({"_id":123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"_id":1e23})",
       "100000000000000000000000"},  // shortest digits, not 99999999999999991611392
      {R"({"_id":-5e-324})", "-0." + std::string(323, '0') + "5"},
      {R"({"_id":true})", "true"},
      {R"({"_id":false})", "false"},
      {R"({"_id":"x\ty"})", "x\ty"},
      {R"({"_id": {"a" : 1}})", R"({"a" : 1})"},
      {R"({"_id":[1]})", "[1]"},
      {R"({"_id":null})", ""},
      {R"({"id":1})", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.json));
    EXPECT_EQ(JSONGet(c.json, "_id").String(), c.want);
  }
}

TEST(JSONGet, MalformedTextIsMissingNeverACrash) {
  // The rows mix literal kinds on purpose: "\xff\xfe" holds two real bytes that are not UTF-8,
  // while the raw literal in the last row holds a backslash and an x, which is an unknown JSON
  // escape. In the row with tru the wanted member is well formed but lies behind the fault, so it
  // counts as missing.
  const std::string_view kBad[] = {
      "",
      "{",
      R"({"a")",
      R"({"a":)",
      R"({"a":[1,2)",
      R"({"x":tru,"a":1})",
      R"({"a":01})",
      R"({"a":"unterminated)",
      "\xff\xfe",
      R"({"a":"\x01"})",
  };
  for (std::string_view json : kBad) {
    SCOPED_TRACE(std::string(json));
    EXPECT_FALSE(JSONGet(json, "a").Exists());
  }
  // Text after the value found is not the reader's concern.
  EXPECT_EQ(JSONGet(R"({"a":1,"b":)", "a").raw, "1");
}

TEST(JSONGet, EscapedSurrogatesAndKeys) {
  // A pair of surrogate escapes is one code point; a lone one is U+FFFD.
  EXPECT_EQ(JSONGet(R"({"s":"\ud83d\ude00"})", "s").str, "\xF0\x9F\x98\x80");
  // Only the lone escape is replaced; the x after it is kept and not swallowed as part of a pair.
  EXPECT_EQ(JSONGet(R"({"s":"\ud83dx"})", "s").str, "\xEF\xBF\xBDx");
  // Every escape, between and next to plain runs, and at both ends.
  EXPECT_EQ(JSONGet(R"({"s":"\"a\\b\/c\bd\fe\nf\rg\th\u00e9i\u20ac\ud83d\ude00\ud800"})", "s").str,
            "\"a\\b/c\bd\fe\nf\rg\th\xC3\xA9i\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
  // A key written with escapes matches its unescaped name.
  EXPECT_EQ(JSONGet(R"({"\u0061b":5})", "ab").raw, "5");
}

TEST(JSONGet, DeepNestingIsBounded) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Element 0 is there by its brackets, but it is nested past the limit, so the reader reports it
  // missing. The size would also show up a reader that recursed without a bound.
  EXPECT_FALSE(JSONGet(deep, "0").Exists());
  EXPECT_FALSE(JSONValid(deep));
  const std::string ok = std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']');
  EXPECT_TRUE(JSONValid(ok));
  // One more pair of brackets around a text exactly at the limit must tip it over, which pins the
  // limit as inclusive.
  EXPECT_FALSE(JSONValid("[" + ok + "]"));
}

TEST(JSONValidate, StricterChecks) {
  const std::string deep999 = std::string(999, '[') + std::string(999, ']');
  struct Case {
    std::string name;
    std::string json;
    // Designated initializers set one option and leave the others at their defaults, so {} is the
    // plain check.
    JSONCheck check;
    std::string want;  // error message, empty when valid
  };
  // Offsets count bytes from 0 and point at the token at fault. With a limit of 998, the bracket
  // at offset 998 is the 999th and the first refused. In {"a":1,"b":2,"a":3} the second "a" opens
  // at offset 13, and that is the place reported. A lone surrogate is reported at its backslash,
  // not at the quote that opens the string.
  const Case kCases[] = {
      {"depth at the limit", deep999, {.max_depth = 999}, ""},
      {"depth over a lower limit", deep999, {.max_depth = 998}, "nesting too deep at offset 998"},
      {"a limit above the shared one is the shared one",
       "[[" + deep999 + "]]",
       {.max_depth = 5000},
       "nesting too deep at offset 1000"},
      {"duplicates allowed by default", R"({"a":1,"a":2})", {}, ""},
      {"duplicate name",
       R"({"a":1,"b":2,"a":3})",
       {.unique_members = true},
       "duplicate member name at offset 13"},
      {"duplicate written with an escape",
       R"({"ab":1,"ab":2})",
       {.unique_members = true},
       "duplicate member name at offset 8"},
      {"duplicate in a nested object",
       R"([{"x":{"k":1,"k":1}}])",
       {.unique_members = true},
       "duplicate member name at offset 13"},
      {"same names in sibling objects",
       R"([{"k":1},{"k":2,"j":{"k":3}}])",
       {.unique_members = true},
       ""},
      {"names that differ by case", R"({"K":1,"k":2})", {.unique_members = true}, ""},
      // Of several names given twice, the smallest is named, at its second place; the same
      // answer for few names and for many.
      {"two names given twice",
       R"({"b":1,"a":2,"b":3,"a":4})",
       {.unique_members = true},
       "duplicate member name at offset 19"},
      {"a name given three times",
       R"({"z":0,"a":1,"a":2,"a":3})",
       {.unique_members = true},
       "duplicate member name at offset 13"},
      {"two names given twice among many",
       R"({"b":1,"a":2,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"b":3,"a":4})",
       {.unique_members = true},
       "duplicate member name at offset 55"},
      {"an escaped name equal to a later plain one",
       R"({"\u0061":1,"x":{},"a":2})",
       {.unique_members = true},
       "duplicate member name at offset 19"},
      {"lone surrogates allowed by default", R"(["\ud800","\udc00x"])", {}, ""},
      {"surrogate pair", R"(["\ud83d\ude00"])", JSONCheck::Strict(), ""},
      {"lone high surrogate", R"(["\ud83dx"])", JSONCheck::Strict(),
       "lone surrogate escape in string at offset 2"},
      {"high surrogate then a plain escape", R"({"\ud83d\u0041":1})", JSONCheck::Strict(),
       "lone surrogate escape in string at offset 2"},
      {"lone low surrogate", R"(["a\udc00"])", JSONCheck::Strict(),
       "lone surrogate escape in string at offset 3"},
      {"huge number allowed by default", "[1e400]", {}, ""},
      {"numbers a double holds", "[1e308,-1e-400,0.5E+3,-0]", JSONCheck::Strict(), ""},
      {"number beyond a double", "[1,-1e400]", JSONCheck::Strict(),
       "number out of range at offset 3"},
      {"400 digits", "[" + std::string(400, '9') + "]", JSONCheck::Strict(),
       "number out of range at offset 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Error err = JSONValidate(c.json, c.check);
    // An Error converts to true when there is a fault. The common prefix is added here, so the
    // rows hold just the part that varies and an empty want stands for valid.
    EXPECT_EQ(err ? err.message() : "", c.want.empty() ? "" : "invalid JSON: " + c.want);
    // Compacting under the same options must accept and refuse the same texts as validating does.
    EXPECT_EQ(JSONCompact(c.json, c.check).ok(), c.want.empty());
  }
}

// Records what a check reports, as "depth name value" lines.
class RecordingVisitor final : public JSONMemberVisitor {
 public:
  // The visitor keeps a view, so the text must outlive it. It must also be the very text passed to
  // JSONValidate, because member values arrive as offsets into that text.
  RecordingVisitor(std::string_view json, int depth) : json_(json), depth_(depth) {}
  // Sets how deep members are reported: with 1 the test below gets just the three top-level
  // members.
  int Depth() const override { return depth_; }
  void Member(const JSONMember& m) override {
    // The name is recorded as written, with its quotes and escapes, and a star marks one that
    // contains an escape. The value is a half-open range, so its length is end minus begin.
    seen.push_back(std::to_string(m.depth) + " " + std::string(m.name) + (m.escaped ? "*" : "") +
                   " " + std::string(json_.substr(m.value.begin, m.value.end - m.value.begin)));
  }
  std::vector<std::string> seen;

 private:
  std::string_view json_;
  int depth_;
};

TEST(JSONValidate, ReportsMembersAsTheirValuesEnd) {
  const std::string json = R"( {"a": [ {"x":1} ], "b" : {"c":{"d":2}, "e\u0041" :"s"}, "f":{}} )";
  // At depth 2, "d" is left out because it sits in the third nested container. Arrays count as
  // levels too, which is why "x" is also left out.
  RecordingVisitor two(json, 2);
  ASSERT_FALSE(JSONValidate(json, {}, two));
  // Members inside a value come before the member holding it; "x" lies in an array, at depth 3.
  EXPECT_EQ(two.seen, (std::vector<std::string>{
                          R"(1 "a" [ {"x":1} ])", R"(2 "c" {"d":2})", R"(2 "e\u0041"* "s")",
                          R"(1 "b" {"c":{"d":2}, "e\u0041" :"s"})", R"(1 "f" {})"}));
  RecordingVisitor one(json, 1);
  ASSERT_FALSE(JSONValidate(json, {}, one));
  EXPECT_EQ(one.seen.size(), 3u);
  // A failing check gives the same error as without a visitor.
  const std::string bad = R"({"a":1,"b":[1,}])";
  RecordingVisitor v(bad, 2);
  Error err = JSONValidate(bad, {}, v);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), JSONValidate(bad).message());
}

TEST(JSONAnyElement, VisitsEachElementOnceAsThePathReaderSeesIt) {
  const std::string array = R"( [ 1 , "a\u0062" , [2, {"x": 3}] , null, -0.5e1 ] )";
  std::vector<std::string> raws, strs;
  // Returning false from the callback asks for the next element. The call as a whole returns false
  // here because no element was accepted.
  EXPECT_FALSE(JSONAnyElement(array, [&](const PathResult& e) {
    raws.push_back(e.raw);
    strs.push_back(e.String());
    // The element was pushed just above, so size() - 1 is its index; pushing after this check
    // would make the first index wrap around.
    EXPECT_EQ(e.raw, JSONGet(array, std::to_string(raws.size() - 1)).raw);
    return false;
  }));
  EXPECT_EQ(raws,
            (std::vector<std::string>{"1", R"("a\u0062")", R"([2, {"x": 3}])", "null", "-0.5e1"}));
  EXPECT_EQ(strs[1], "ab");
  // The raw text keeps the spelling -0.5e1, while String() gives the plain decimal -5.
  EXPECT_EQ(strs[4], "-5");

  int seen = 0;
  EXPECT_TRUE(JSONAnyElement("[1,2,3,4]", [&](const PathResult& e) {
    ++seen;
    return e.num == 2;
  }));
  EXPECT_EQ(seen, 2);  // stops at the first accepted element

  // Not an array, empty, or malformed part-way: elements before the fault only.
  for (std::string_view text : {"{}", "[]", "7", "", "[1,2 3]"}) {
    SCOPED_TRACE(std::string(text));
    std::vector<std::string> got;
    JSONAnyElement(text, [&](const PathResult& e) {
      got.push_back(e.raw);
      return false;
    });
    // In [1,2 3] the 2 is a complete number, yet it is not delivered, because what follows it is
    // neither a comma nor a closing bracket. An element therefore counts only once the text after
    // it has been checked.
    EXPECT_EQ(got, text == "[1,2 3]" ? std::vector<std::string>{"1"} : std::vector<std::string>{});
  }
}

// A valid text is exactly one value, a bare scalar included, with nothing but white space around
// it. Hence "1 2" and "{} x" fail although each begins with a valid value.
TEST(JSONValidate, Table) {
  struct Case {
    std::string_view json;
    bool valid;
  };
  const Case kCases[] = {
      {"1", true},
      {" \t\r\n{\"a\" : [1, -0.5e+3, \"x\", true, false, null, {}]}\n ", true},
      {"\"\\u00e9\\/\\b\\f\\n\\r\\t\"", true},
      {"\"caf\xC3\xA9\"", true},
      {"", false},
      {"   ", false},
      {"1 2", false},
      {"{} x", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{'a':1}", false},
      {"{\"a\" 1}", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"-", false},
      {"tru", false},
      {"nul", false},
      {"\"\\x\"", false},
      {"\"\\u12g4\"", false},
      {"\"a\nb\"", false},
      {"\"\xff\"", false},
      {"\"\xC0\xAF\"", false},      // overlong
      {"\"\xED\xA0\x80\"", false},  // surrogate in UTF-8
      {"[", false},
      {"]", false},
      {"{\"a\":1]", false},
      {"[true,false,null]", true},
      {"[trux]", false},
      {"[fals", false},
      {"[nulll]", false},
      {"\"\x7f\x1f\"", false},  // DEL is plain, unit separator is not
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.json));
    EXPECT_EQ(JSONValid(c.json), c.valid);
  }
  // Brackets matched and mismatched on both sides of the depth up to which open containers
  // are held inline.
  for (size_t depth : {63, 64, 65, 130}) {
    SCOPED_TRACE(depth);
    // depth - 1 arrays around one object give exactly depth open containers, so the depth of 65
    // has 64 arrays and the object.
    const std::string open = std::string(depth - 1, '[') + "{\"k\":";
    EXPECT_TRUE(JSONValid(open + "1}" + std::string(depth - 1, ']')));
    // Here the innermost container, the object, is closed by the wrong bracket; the next line does
    // the same to the outermost array. Together they show that the kind of bracket is remembered
    // at both ends of the nesting.
    EXPECT_FALSE(JSONValid(open + "1]" + std::string(depth - 1, ']')));
    EXPECT_FALSE(JSONValid(open + "1}" + std::string(depth - 2, ']') + "}"));
  }
}

TEST(JSONValidate, MessagesNameTheOffset) {
  EXPECT_EQ(JSONValidate("[1,x]").message(), "invalid JSON: unexpected character 'x' at offset 3");
  // When the input ends too early, the offset is the length of the text, one past the last byte: 2
  // for "[1".
  EXPECT_EQ(JSONValidate("[1").message(), "invalid JSON: unexpected end of input at offset 2");
  EXPECT_EQ(JSONValidate("1 2").message(), "invalid JSON: text after the value at offset 2");
  EXPECT_FALSE(JSONValidate(" {} "));
}

TEST(JSONCompact, RemovesOnlySpaceBetweenTokens) {
  // The spaces inside "a b" and "x y" are data and must survive; those around brackets, commas and
  // colons go, as does the newline.
  Result<std::string> r = JSONCompact(" { \"a b\" : [ 1 , \"x y\" ] ,\n\"c\":{ } } ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({"a b":[1,"x y"],"c":{}})");
  EXPECT_FALSE(JSONCompact("{").ok());
}

// Strings are read a byte at a time at first and in blocks past that: each byte that ends a
// plain run stands at every offset across the first blocks, in a string checked strictly (by
// the byte scanner) and in one compacted.
TEST(JSONValidate, StringStopsAtEveryOffset) {
  struct Stop {
    std::string_view bytes;
    size_t fault;  // where in `bytes` the check fails, or npos
  };
  constexpr size_t kValid = std::string_view::npos;
  // A bad escape is reported at the letter after the backslash, hence 1 for \x. A lead byte
  // without its continuation is reported at the lead byte itself, hence 0 for \xC3 followed by a
  // parenthesis.
  const Stop kStops[] = {
      {"\\n", kValid},  {"\\u00e9", kValid}, {"\xC3\xA9", kValid}, {"\x7f", kValid},
      {"\\\\", kValid}, {"\\\"", kValid},    {"\\x", 1},           {"\x01", 0},
      {"\xff", 0},      {"\xC3(", 0},
  };
  for (const Stop& stop : kStops) {
    for (size_t at = 0; at < 50; ++at) {
      // The tail has a single and a double space, so a compactor that lost track of being inside a
      // string would change it.
      const std::string text = std::string(at, 'a') + std::string(stop.bytes) + " b  c";
      // The string appears twice, so reading must also pick up correctly after the first one
      // closes.
      const std::string json = "[ \"" + text + "\" , \"" + text + "\" ]";
      SCOPED_TRACE(json);
      Error err = JSONValidate(json, JSONCheck::Strict());
      if (stop.fault == kValid) {
        EXPECT_FALSE(err) << err.message();
        Result<std::string> c = JSONCompact(json, JSONCheck::Strict());
        ASSERT_TRUE(c.ok());
        EXPECT_EQ(*c, "[\"" + text + "\",\"" + text + "\"]");
      } else {
        // The text starts at offset 3, after a bracket, a space and a quote. With 10 leading
        // letters and the stop \x, the fault is expected at 3 + 10 + 1 = 14.
        EXPECT_NE(err.message().find("at offset " + std::to_string(3 + at + stop.fault)),
                  std::string::npos)
            << err.message();
      }
    }
  }
}

TEST(JSONIndent, TwoSpacesAndEmptyContainers) {
  // The braces, colon and comma inside "x, y: {z}" must not cause line breaks, and containers
  // holding only a space must print closed up as {} and [].
  Result<std::string> r = JSONIndent(R"({"a":[1,{"b":"x, y: {z}"}],"e":{ },"f":[ ],"g":null})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, R"({
  "a": [
    1,
    {
      "b": "x, y: {z}"
    }
  ],
  "e": {},
  "f": [],
  "g": null
})");
  // A lone scalar loses the space around it and gains no trailing newline.
  EXPECT_EQ(*JSONIndent(" 7 "), "7");
  EXPECT_FALSE(JSONIndent("[1,]").ok());
}

TEST(JSONSet, ReplaceAndAdd) {
  struct Case {
    std::string_view json, path, value, want;
  };
  // JSONSet edits the text in place and leaves the spacing around the edit alone. A new member
  // goes directly after the last value, so {"a": 1 } becomes {"a": 1,"c":true } with the space
  // still before the brace. An index equal to the array's length appends. Missing segments along
  // the path create objects even when they look like indexes: x.y.0 on {} makes a member named
  // "0".
  const Case kCases[] = {
      {R"({"a": 1, "b": 2})", "a", R"("x")", R"({"a": "x", "b": 2})"},
      {R"({"a": {"b": [1, 2]}})", "a.b.1", "{}", R"({"a": {"b": [1, {}]}})"},
      {R"({"a": 1 })", "c", "true", R"({"a": 1,"c":true })"},
      {R"({ })", "c", "1", R"({"c":1 })"},
      {R"({"a": [1]})", "a.1", "2", R"({"a": [1,2]})"},
      {R"({"a": []})", "a.0", "2", R"({"a": [2]})"},
      {R"({})", "x.y.0", "3", R"({"x":{"y":{"0":3}}})"},
      {R"({})", "d\\.ot", "3", R"({"d.ot":3})"},
      {R"([0, 1])", "0", "null", R"([null, 1])"},
  };
  for (const Case& c : kCases) {
    // Long texts are read from token to token, short ones byte by byte.
    for (const std::string& pad : {std::string(), "\n" + std::string(200, ' ')}) {
      const std::string json = pad + std::string(c.json);
      SCOPED_TRACE(json + " @ " + std::string(c.path));
      Result<std::string> r = JSONSet(json, c.path, c.value);
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, pad + std::string(c.want));
      // The value must read back byte for byte at the path it was written to, for replaced, added
      // and newly nested places alike.
      EXPECT_EQ(JSONGet(*r, c.path).raw, c.value);
    }
  }
}

TEST(JSONSet, Errors) {
  struct Case {
    std::string_view json, path, value, want;
  };
  // Index 1 in an empty array is refused because only index 0 would append there. The whole
  // document is validated even when the place was found before the fault. In the last row the path
  // is out of range and the document is malformed, and the document's fault is the one reported.
  const Case kCases[] = {
      {R"({"a":1})", "a.b", "1",
       R"(JSONSet: segment "b" of path "a.b" meets a value that is neither an object nor an array)"},
      {R"({"a":[]})", "a.1", "1",
       R"(JSONSet: index 1 of path "a.1" lies past the end of an array of 0 elements)"},
      {R"({"a":[5]})", "a.x", "1", R"(JSONSet: segment "x" of path "a.x" is not an array index)"},
      {R"({"a":1})", "a", "{", "JSONSet: the new value is invalid JSON: unexpected end of input"},
      {"5", "a", "1",
       R"(JSONSet: segment "a" of path "a" meets a value that is neither an object nor an array)"},
      // Invalid documents, wherever the fault lies from the place.
      {R"({"a":1)", "a", "1", "JSONSet: the document is invalid JSON: unexpected end of input"},
      {R"({"a":1,"b":[1,]})", "a", "1", "JSONSet: the document is invalid JSON: unexpected"},
      {R"({"b":{"c":01},"a":1})", "a", "1", "JSONSet: the document is invalid JSON: unexpected"},
      {R"({"a":{"b":1}} x)", "a.b", "1", "JSONSet: the document is invalid JSON: text after"},
      {R"({"a":[1,2] "c":3})", "a.5", "1", "JSONSet: the document is invalid JSON: unexpected"},
  };
  for (const Case& c : kCases) {
    for (const std::string& pad : {std::string(), std::string(200, ' ')}) {
      const std::string json = pad + std::string(c.json);
      SCOPED_TRACE(json + " @ " + std::string(c.path));
      Result<std::string> r = JSONSet(json, c.path, c.value);
      ASSERT_FALSE(r.ok());
      // Only the start is compared, because several messages go on with an offset that moves by
      // 200 when the padding is added.
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    }
  }
}

TEST(JSONSet, KeepsNestingWithinTheLimit) {
  // A scalar inside kMaxJSONDepth - 1 arrays: the deepest place that may still take [..].
  const size_t d = kMaxJSONDepth - 1;
  const std::string deep = std::string(d, '[') + "0" + std::string(d, ']');
  // The path ends up with d segments, one for each array, and so lands on the scalar itself.
  // Writing [1] there brings the nesting to kMaxJSONDepth, and [[1]] goes one past it.
  std::string path = "0";
  for (size_t k = 1; k < d; ++k) path += ".0";
  EXPECT_TRUE(JSONSet(deep, path, "[1]").ok());
  EXPECT_FALSE(JSONSet(deep, path, "[[1]]").ok());
  EXPECT_FALSE(JSONSet(deep, path + ".0", "1").ok());  // into a scalar

  // Created members count too: {} plus one object per segment after the first.
  std::string members = "m";
  // This builds kMaxJSONDepth segments. The first lives in the existing {}, and each of the rest
  // needs an object of its own, so the result is nested exactly kMaxJSONDepth deep. One more
  // segment must fail.
  for (int k = 1; k < kMaxJSONDepth; ++k) members += ".m";
  Result<std::string> ok = JSONSet("{}", members, "1");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(JSONValid(*ok));
  Result<std::string> deeper = JSONSet("{}", members + ".m", "1");
  ASSERT_FALSE(deeper.ok());
  EXPECT_NE(deeper.error().message().find("deeper than"), std::string::npos);
}

TEST(JSONSet, RejectsMemberNamesThatAreNotUTF8) {
  // The byte ff cannot occur in UTF-8, and c3 is a lead byte with nothing after it. The second
  // path shows that later segments are checked as well as the first.
  EXPECT_FALSE(JSONSet("{}", "a\xff", "1").ok());
  EXPECT_FALSE(JSONSet("{}", "a.\xc3", "1").ok());
  // Control characters are escaped in the name and still found at the same path.
  Result<std::string> r = JSONSet("{}", "tab\there", "1");
  ASSERT_TRUE(r.ok());
  // The raw literal expects a backslash and a t, so the tab was escaped in the document, while the
  // path used to read it back still holds the real tab character.
  EXPECT_EQ(*r, R"({"tab\there":1})");
  EXPECT_EQ(JSONGet(*r, "tab\there").raw, "1");
}

// Random documents, paths and values: the written value reads back at its path, the text stays
// valid, and every value elsewhere keeps its raw text.
class RandomDoc {
 public:
  explicit RandomDoc(uint32_t seed) : rng_(seed) {}

  // A JSON text, and every path in it (escaped for the path syntax) with what it names.
  std::string Make(std::vector<std::string>* objects, std::vector<std::string>* arrays,
                   std::vector<std::string>* all) {
    // The lists are kept in members so that the recursive writers can append to them. They are
    // appended to and not cleared, so the caller passes empty vectors for every document.
    objects_ = objects;
    arrays_ = arrays;
    all_ = all;
    std::string out;
    // The root is written by Object and not by Any, so its empty path lands in the objects list
    // but not in the list of all values.
    Object(out, "", 0);
    return out;
  }

  std::string Scalar() {
    static const char* kScalars[] = {"0",     "-1.5e3",         "true",
                                     "false", "null",           "\"\"",
                                     "\"x\"", "\"\\u00e9\\n\"", "123456789012345678901"};
    return kScalars[Pick(std::size(kScalars))];
  }
  std::string Value(int depth) {
    std::string out;
    // Draws 1 and 2 give containers, while 0 and 3 both fall to the default, so about half the
    // values are scalars. From depth 3 on, nothing but scalars is made.
    switch (depth < 3 ? Pick(4) : 0) {
      case 1:
        out = "[]";
        break;
      case 2:
        out = "{\"k\": [1, {\"z\": null}]}";
        break;
      default:
        out = Scalar();
    }
    return out;
  }
  // n must be at least 1, since n - 1 would wrap for 0 and the result would index out of range.
  // The draws share one engine, so adding or removing a call changes every later document of the
  // run.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string Space() { return Pick(3) == 0 ? " \n" : ""; }

  // Member names, with the path segment that names each.
  static constexpr std::pair<const char*, const char*> kKeys[] = {
      {"a", "a"}, {"b", "b"}, {"d.e", "d\\.e"}, {"q\\\"uote", "q\"uote"}, {"\\u00e9", "\xc3\xa9"},
      {"", ""}};

 private:
  // The flag is needed because an empty path does not imply the root: the member with the empty
  // name also has the path "". Its child "a" must become ".a", whereas a top-level "a" stays "a".
  static std::string Join(const std::string& path, std::string_view seg, bool top) {
    return top ? std::string(seg) : path + "." + std::string(seg);
  }
  void Any(std::string& out, const std::string& path, int depth) {
    // Recorded before the value is written, so parents precede their children in the list. From
    // depth 4 on only scalars are drawn, which ends the recursion with at most four nested
    // containers.
    all_->push_back(path);
    switch (depth < 4 ? Pick(3) : 2) {
      case 0:
        Object(out, path, depth);
        break;
      case 1:
        Array(out, path, depth);
        break;
      default:
        out += Scalar();
    }
  }
  void Object(std::string& out, const std::string& path, int depth) {
    objects_->push_back(path);
    out += "{" + Space();
    bool first = true;
    for (const auto& [key, seg] : kKeys) {
      // A key is taken or skipped once per object, so no name repeats within an object and each
      // path names one value.
      if (Pick(2) == 0) continue;
      if (!first) out += "," + Space();
      first = false;
      // key is in JSON spelling and goes into the text; seg is the same name in path spelling and
      // goes into the recorded path. The two differ for the dot, the quote and the accented
      // letter.
      out += std::string("\"") + key + "\"" + Space() + ":" + Space();
      Any(out, Join(path, seg, depth == 0), depth + 1);
    }
    out += Space() + "}";
  }
  void Array(std::string& out, const std::string& path, int depth) {
    arrays_->push_back(path);
    out += "[" + Space();
    const size_t n = Pick(4);
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) out += "," + Space();
      Any(out, path + "." + std::to_string(k), depth + 1);
    }
    out += Space() + "]";
  }

  std::mt19937 rng_;
  std::vector<std::string>* objects_ = nullptr;
  std::vector<std::string>* arrays_ = nullptr;
  std::vector<std::string>* all_ = nullptr;
};

TEST(JSONSet, WrittenValueReadsBackAndNothingElseChanges) {
  RandomDoc gen(20240101);
  for (int round = 0; round < 1500; ++round) {
    std::vector<std::string> objects, arrays, all;
    const std::string doc = gen.Make(&objects, &arrays, &all);
    ASSERT_TRUE(JSONValid(doc)) << doc;

    // An existing value, a new member of an object, or a new last element of an array.
    std::string path;
    const size_t pick = gen.Pick(3);
    // A document may have no members at all. Its arrays list is then empty too, so the next branch
    // takes over, and that one can always draw because the objects list holds at least the root.
    if (pick == 0 && !all.empty()) {
      path = all[gen.Pick(all.size())];
    } else if (pick == 1 || arrays.empty()) {
      const std::string& obj = objects[gen.Pick(objects.size())];
      // An empty path here may come from the root or from the member with the empty name. Both
      // become a new member of the root, which is always an object. No generated key is called
      // new.key, so this is always an addition.
      path = (obj.empty() ? "" : obj + ".") + "new\\.key";
    } else {
      const std::string& arr = arrays[gen.Pick(arrays.size())];
      // Probing indexes until one is missing leaves n equal to the array's length, the one new
      // index JSONSet accepts.
      size_t n = 0;
      while (JSONGet(doc, arr + "." + std::to_string(n)).Exists()) ++n;
      path = arr + "." + std::to_string(n);
    }
    const std::string value = gen.Value(0);
    SCOPED_TRACE(doc + " @ " + path + " = " + value);
    Result<std::string> out = JSONSet(doc, path, value);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE(JSONValid(*out)) << *out;
    EXPECT_EQ(JSONGet(*out, path).raw, value);
    for (const std::string& other : all) {
      // Paths below the written one may have vanished with the old value, and containers above it
      // have the new value in their raw text, so neither kind can be compared. After writing a.b,
      // both a and a.b.0 are skipped, while b is checked.
      const bool related =
          other.compare(0, path.size(), path) == 0 || path.compare(0, other.size(), other) == 0;
      if (related) continue;
      EXPECT_EQ(JSONGet(*out, other).raw, JSONGet(doc, other).raw) << other;
    }
  }
}

TEST(JSONQuote, EscapesAndReadsBack) {
  // The space after \xff is needed: without it the e of "end" would be read as another hex digit
  // of the escape.
  const std::string raw = "q\"b\\n\n\t\x01 \xC3\xA9 \xff end";
  const std::string quoted = JSONQuote(raw);
  EXPECT_EQ(quoted, "\"q\\\"b\\\\n\\n\\t\\u0001 \xC3\xA9 \\ufffd end\"");
  ASSERT_TRUE(JSONValid(quoted));
  EXPECT_EQ(JSONGet("{\"k\":" + quoted + "}", "k").str,
            "q\"b\\n\n\t\x01 \xC3\xA9 \xEF\xBF\xBD end");
}

}  // namespace
}  // namespace quarndb::util
