// The path reader and validator that jump from token to token must answer exactly as the
// scanner that steps over every byte, with every block classifier, on valid and broken text. Most
// faults of a block reader sit where something crosses a 64-byte boundary, so the cases are also
// tried shifted across one.
#include "util/internal/jsontokens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "util/internal/jsonscan.h"
#include <quarndb/util/json.h>

namespace quarndb::util::internal {
namespace {

std::vector<BlockKernel> Kernels() {
  std::vector<BlockKernel> out;
  for (BlockKernel k : kBlockKernels) {
    if (HasBlockKernel(k)) out.push_back(k);
  }
  return out;
}

std::string Show(const std::optional<JSONSpan>& span) {
  if (!span) return "missing";
  return std::to_string(span->begin) + ".." + std::to_string(span->end);
}

// What a writer needs of a place: the fields that its outcome gives.
std::string Show(const std::optional<JSONPlace>& p) {
  if (!p) return "invalid";
  std::string out = "outcome " + std::to_string(p->outcome) + " depth " + std::to_string(p->depth);
  if (p->outcome == JSONPlace::kFound) {
    out += " at " + std::to_string(p->begin) + ".." + std::to_string(p->end);
  } else if (p->outcome == JSONPlace::kMissingMember || p->outcome == JSONPlace::kMissingElement) {
    out += " insert at " + std::to_string(p->insert_at) + (p->empty ? " empty" : "") + " length " +
           std::to_string(p->length);
  }
  return out;
}

// Records what a check tells its visitor, as text.
class Recorder final : public JSONMemberVisitor {
 public:
  explicit Recorder(int depth) : depth_(depth) {}
  int Depth() const override { return depth_; }
  void Member(const JSONMember& m) override {
    seen += std::to_string(m.depth) + (m.escaped ? " e " : " - ") + std::string(m.name) + " " +
            std::to_string(m.value.begin) + ".." + std::to_string(m.value.end) + "\n";
  }
  std::string seen;

 private:
  int depth_;
};

// The answer of the check for duplicate names with a visitor at `depth` (0: none), as text:
// what the visitor was told counts only when the text is valid.
std::string Members(std::string_view json, std::optional<BlockKernel> kernel, bool unique,
                    int depth) {
  Recorder rec(depth);
  const bool valid = JSONValidMembersWith(json, kernel, unique, depth > 0 ? &rec : nullptr);
  return valid ? "valid\n" + rec.seen : "invalid";
}

// The check for duplicate names, with and without a visitor, answers as the scanner does with
// every kernel.
void MembersAgree(std::string_view json) {
  const struct {
    bool unique;
    int depth;
  } kChecks[] = {{true, 0}, {false, 2}, {true, 1}, {true, 8}};
  for (const auto& check : kChecks) {
    const std::string want = Members(json, std::nullopt, check.unique, check.depth);
    for (BlockKernel k : Kernels()) {
      ASSERT_EQ(Members(json, k, check.unique, check.depth), want)
          << "kernel " << static_cast<int>(k) << ", unique " << check.unique << ", depth "
          << check.depth << ", text " << json;
    }
  }
}

// Every kernel answers as the byte reader does: where `path` is, whether the whole text is
// valid, and where a writer would write `path`. Returns the byte reader's answer for `path`.
std::optional<JSONSpan> Agreed(std::string_view json, std::string_view path) {
  const std::optional<JSONSpan> want = JSONLocateWith(json, path, std::nullopt);
  const bool valid = JSONValidWith(json, std::nullopt);
  const std::optional<JSONPlace> place = JSONFindPlaceWith(json, path, std::nullopt);
  EXPECT_EQ(place.has_value(), valid);
  for (BlockKernel k : Kernels()) {
    EXPECT_EQ(Show(JSONLocateWith(json, path, k)), Show(want))
        << "kernel " << static_cast<int>(k) << ", path " << path << ", text " << json;
    // The reader of texts known to be valid answers alike on those; on the others it must stay
    // inside the text (the sanitizers' runs watch that) and give only a valid value.
    const std::optional<JSONSpan> known = JSONLocateKnownValidWith(json, path, k);
    if (valid) {
      EXPECT_EQ(Show(known), Show(want)) << "known valid, kernel " << static_cast<int>(k)
                                         << ", path " << path << ", text " << json;
    } else if (known) {
      EXPECT_TRUE(known->begin < known->end && known->end <= json.size() &&
                  JSONValid(json.substr(known->begin, known->end - known->begin)))
          << Show(known) << ", kernel " << static_cast<int>(k) << ", text " << json;
    }
    EXPECT_EQ(JSONValidWith(json, k), valid)
        << "kernel " << static_cast<int>(k) << ", text " << json;
    EXPECT_EQ(Show(JSONFindPlaceWith(json, path, k)), Show(place))
        << "kernel " << static_cast<int>(k) << ", path " << path << ", text " << json;
    const std::optional<JSONPlace> known_place = JSONFindPlaceKnownValidWith(json, path, k);
    if (valid) {
      EXPECT_EQ(Show(known_place), Show(place)) << "known valid, kernel " << static_cast<int>(k)
                                                << ", path " << path << ", text " << json;
    } else if (known_place) {
      EXPECT_LE(std::max(known_place->end, known_place->insert_at), json.size());
      if (known_place->outcome == JSONPlace::kFound) {
        EXPECT_TRUE(
            known_place->begin < known_place->end &&
            JSONValid(json.substr(known_place->begin, known_place->end - known_place->begin)))
            << Show(known_place) << ", kernel " << static_cast<int>(k) << ", text " << json;
      }
    }
  }
  MembersAgree(json);
  return want;
}

// The value the byte reader finds, as text, or "missing".
std::string Found(std::string_view json, std::string_view path) {
  const std::optional<JSONSpan> span = Agreed(json, path);
  return span ? std::string(json.substr(span->begin, span->end - span->begin)) : "missing";
}

TEST(JSONTokens, TrickyTextsAnswerAsTheByteReader) {
  struct Case {
    std::string_view json;
    std::string_view path;
    std::string_view want;
  };
  const Case kCases[] = {
      // Escapes: quotes and backslashes inside strings, in names and in values.
      {R"({"a\"b":1,"c":2})", "c", "2"},
      {R"({"a\\":1,"c":2})", "c", "2"},
      {R"({"x":"\\\"","c":[1]})", "c", "[1]"},
      {R"({"x":"\\\\","c":3})", "c", "3"},
      {R"({"\u0063":4})", "c", "4"},
      {R"({"c\"":5})", "c\"", "5"},
      {R"({"x":"\"}{][,:","c":6})", "c", "6"},
      // Text beyond ASCII, valid and not.
      {"{\"\xC3\xA9\":7,\"c\":8}", "\xC3\xA9", "7"},
      {"{\"x\":\"\xE2\x82\xAC\",\"c\":9}", "c", "9"},
      {"{\"x\":\"\xC3\",\"c\":9}", "c", "missing"},
      {"{\"x\":\"a\x01\",\"c\":9}", "c", "missing"},
      {"{\"x\":\"a\tb\",\"c\":9}", "c", "missing"},
      {"{\"x\":1\xC3\xA9,\"c\":9}", "c", "missing"},
      // Scalars, checked whole when passed and ended where their container lets them.
      {R"({"x":-0.5e+3,"y":[true,false,null],"c":10})", "c", "10"},
      {R"({"x":01,"c":11})", "c", "missing"},
      {R"({"x":1.,"c":11})", "c", "missing"},
      {R"({"x":tru,"c":11})", "c", "missing"},
      {R"({"x":truex,"c":11})", "c", "missing"},
      {R"({"x":1 2,"c":11})", "c", "missing"},
      {R"({"x":"s"t,"c":11})", "c", "missing"},
      {R"({"c":01})", "c", "missing"},
      {R"({"c":1x})", "c", "missing"},
      // Grammar of the values passed over.
      {R"({"x":[1,],"c":12})", "c", "missing"},
      {R"({"x":{"a":1,},"c":12})", "c", "missing"},
      {R"({"x":{"a" 1},"c":12})", "c", "missing"},
      {R"({"x":{1:1},"c":12})", "c", "missing"},
      {R"({"x":[}],"c":12})", "c", "missing"},
      {R"({"x":{]},"c":12})", "c", "missing"},
      {R"({"x":[[]],"c":12})", "c", "12"},
      {R"({"x":{},"y":[],"c":13})", "c", "13"},
      {R"({"x":"unterminated,"c":14})", "c", "missing"},
      {R"({"x":1,,"c":14})", "c", "missing"},
      {R"({"x":1 "c":14})", "c", "missing"},
      {"{\"x\":1,\"c\": \t\t", "c", "missing"},  // the text ends where the value would start
      {std::string_view("{\"x\":1,\0\"c\":14}", 15), "c", "missing"},
      // White space everywhere it may stand.
      {" \t\r\n{ \"x\" : [ 1 , { } ] , \"c\" \n: \"v\" } ", "c", "\"v\""},
      // Arrays by index, and paths that do not fit.
      {R"([10,[20,21],{"a":22}])", "1.1", "21"},
      {R"([10,[20,21],{"a":22}])", "2.a", "22"},
      {R"([10,[20,21],{"a":22}])", "3", "missing"},
      {R"([10,[20,21],{"a":22}])", "x", "missing"},
      {R"([10,[20,21],{"a":22}])", "0.0", "missing"},
      {R"({"c":[]})", "c.0", "missing"},
      {R"({})", "c", "missing"},
      {R"({"c":1)", "c", "missing"},
      {R"({"c":1,)", "c", "1"},
      {R"({"c":1})", "", "missing"},
      {R"({"":15})", "", "15"},
      {R"("c")", "c", "missing"},
      {"", "c", "missing"},
  };
  for (const Case& c : kCases) {
    // Shifted so that each part of the text meets a block boundary once.
    for (size_t pad = 0; pad <= 64; pad += c.json.size() < 64 ? 1 : 64) {
      const std::string json = std::string(pad, ' ') + std::string(c.json);
      SCOPED_TRACE(json);
      EXPECT_EQ(Found(json, c.path), c.want) << "path " << c.path;
    }
  }
}

TEST(JSONTokens, WholeTextsValidAsTheScannerSays) {
  const std::string big = "[" + std::string(300, ' ') + "1]";
  struct Case {
    std::string json;
    bool valid;
  };
  const Case kCases[] = {
      {"", false},
      {"  ", false},
      {"1", true},
      {" \"s\" ", true},
      {"\"s", false},
      {"1 2", false},
      {"{} x", false},
      {"{}}", false},
      {"[1]  \n", true},
      {"\"\\u00e9\"", true},
      {"\"\\u00g9\"", false},
      {big, true},
      {big + ",", false},
      {std::string(kMaxJSONDepth, '[') + std::string(kMaxJSONDepth, ']'), true},
      {std::string(kMaxJSONDepth + 1, '[') + std::string(kMaxJSONDepth + 1, ']'), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json.substr(0, 80));
    EXPECT_EQ(JSONValidWith(c.json, std::nullopt), c.valid);
    for (BlockKernel k : Kernels()) EXPECT_EQ(JSONValidWith(c.json, k), c.valid);
    // The public check, which takes the token reader for long texts, keeps the scanner's
    // message for invalid ones.
    const Error err = JSONValidate(c.json);
    EXPECT_EQ(!err, c.valid);
    EXPECT_EQ(err.message(), ValidateByBytes(c.json).message());
  }
}

TEST(JSONTokens, NestingLimitOfThePassedValue) {
  const auto nested = [](int levels) {
    return R"({"x":)" + std::string(levels, '[') + std::string(levels, ']') + R"(,"c":1})";
  };
  EXPECT_EQ(Found(nested(kMaxJSONDepth), "c"), "1");
  EXPECT_EQ(Found(nested(kMaxJSONDepth + 1), "c"), "missing");
  // Objects and arrays mixed across the levels where the reader spills its record of them.
  std::string mixed = R"({"x":)";
  std::string closers;
  for (int k = 0; k < 200; ++k) {
    mixed += k % 3 == 0 ? "[" : "{\"k\":";
    closers.insert(closers.begin(), k % 3 == 0 ? ']' : '}');
  }
  EXPECT_EQ(Found(mixed + "0" + closers + R"(,"c":2})", "c"), "2");
  std::string swapped = closers;
  std::swap(swapped[0], swapped[130]);  // a '}' where a ']' belongs, deep inside
  ASSERT_NE(swapped, closers);
  EXPECT_EQ(Found(mixed + "0" + swapped + R"(,"c":2})", "c"), "missing");
}

// Escapes are passed inside the blocks: runs of backslashes counted across the edges of the
// 16-, 32- and 64-byte pieces a kernel reads, each escape checked where it stands. Each text
// has a run of `run` backslashes and then `after`, placed so the run crosses each edge.
TEST(JSONTokens, EscapesAcrossBlockEdges) {
  struct Case {
    std::string_view after;  // what follows the run, up to the end of the string
    bool odd_valid;          // whether the string is valid after a run of odd length
    bool even_valid;         // ... and after one of even length
  };
  const Case kCases[] = {
      {R"(")", true, false},   // \" stays in the string, \\" ends it
      {R"("x)", true, false},  // \"x stays in the string, \\"x is a stray byte after it
      {"n", true, true},
      {"/", true, true},
      {"u00e9", true, true},
      {"uD83D\\uDE00", true, true},
      {"bfrt", true, true},
      {"uAbCf", true, true},
      // Bytes next to those an escape allows, as the vector kernels classify them by halves.
      {"x", false, true},
      {"c", false, true},
      {"s", false, true},
      {"'", false, true},
      {"U00e9", false, true},
      {"u0:00", false, true},
      {"u00@0", false, true},
      {"u0G00", false, true},
      {"u`000", false, true},
      {"u00g9", false, true},
      {"u00", false, true},
      {"\x01", false, false},  // a control character after the run, escaped or not
      {"\xC3\xA9", false, true},
  };
  for (const Case& c : kCases) {
    for (size_t run = 1; run <= 4; ++run) {
      for (size_t pad = 0; pad < 72; ++pad) {
        const std::string json = R"({"x":")" + std::string(pad, 'a') + std::string(run, '\\') +
                                 std::string(c.after) + R"(","c":1})";
        SCOPED_TRACE(json);
        const bool valid = run % 2 == 1 ? c.odd_valid : c.even_valid;
        EXPECT_EQ(Found(json, "c"), valid ? "1" : "missing");
        EXPECT_EQ(JSONValidWith(json, std::nullopt), valid);
        // The same string as a member name, before the member read.
        const std::string named = R"({")" + std::string(pad, 'a') + std::string(run, '\\') +
                                  std::string(c.after) + R"(":0,"c":2})";
        EXPECT_EQ(Found(named, "c"), valid ? "2" : "missing") << named;
      }
    }
  }
}

// Member names with escapes are found by the text they stand for, and only by that.
TEST(JSONTokens, EscapedNamesFoundByTheirText) {
  struct Case {
    std::string_view json, path, want;
  };
  const Case kCases[] = {
      {R"({"\u0063":1,"c":2})", "c", "1"},
      {R"({"a\"":1,"a\\\"":2})", R"(a\")", "1"},   // the name a" (a path escapes with \)
      {R"({"a\"":1,"a\\\"":2})", R"(a\\")", "2"},  // the name a\"
      {R"({"a\\n":1,"a\n":2})", "a\n", "2"},       // the name a, newline is not a\n
      {R"({"a\\n":1,"a\n":2})", "a\\\\n", "1"},
      {R"({"a\"b":1,"ab":2})", "ab", "2"},
      {R"({"a\"":3,"a\"b":4})", "a\"b", "4"},
  };
  for (const Case& c : kCases) {
    for (size_t pad = 0; pad <= 64; pad += 8) {
      const std::string json = std::string(pad, ' ') + std::string(c.json);
      SCOPED_TRACE(json);
      EXPECT_EQ(Found(json, c.path), c.want) << "path " << c.path;
    }
  }
  // A long name checked byte by byte (it holds a byte beyond ASCII) whose escape lies past
  // the blocks classified when the reader meets it.
  const std::string long_name = "\xC3\xA9" + std::string(100, 'a');
  const std::string json = R"({")" + long_name + R"(\"x":1})";
  EXPECT_EQ(Found(json, long_name + R"(\\)"), "missing");  // the name's bytes up to \ match
  EXPECT_EQ(Found(json, long_name + R"("x)"), "1");
}

// The readers of texts known to be valid, given texts that are not, read nothing past them,
// though they check no escape: each text is copied into memory of exactly its size.
TEST(JSONTokens, KnownValidReadersStayInsideTextsThatAreNot) {
  const std::string_view kTexts[] = {
      R"({"b&xx\uQ":)", R"({"b&xx\u12":1})", R"({"ab\u)", R"({"a\)", R"(["\u00")",
  };
  for (std::string_view text : kTexts) {
    for (size_t pad = 0; pad < 140; pad += 139) {  // read with one block, and past the threshold
      const std::string padded = std::string(pad, ' ') + std::string(text);
      const auto exact = std::make_unique<char[]>(padded.size());
      std::memcpy(exact.get(), padded.data(), padded.size());
      const std::string_view json(exact.get(), padded.size());
      for (BlockKernel k : Kernels()) {
        for (std::string_view path : {"a", "b&xx", "0"}) {
          const std::optional<JSONSpan> found = JSONLocateKnownValidWith(json, path, k);
          EXPECT_TRUE(!found || JSONValid(json.substr(found->begin, found->end - found->begin)));
          (void)JSONFindPlaceKnownValidWith(json, path, k);
        }
      }
    }
  }
}

// Strings dense with backslashes, quotes and escape letters, at every offset of a block: every
// kernel answers as the byte reader.
TEST(JSONTokens, RandomEscapesAnswerAsTheByteReader) {
  const char kBytes[] = "\\\\\\\"nux0e9aD";
  std::mt19937 rng(11);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string inner;
    for (size_t n = rng() % 24; n > 0; --n) inner += kBytes[rng() % (sizeof(kBytes) - 1)];
    const std::string json = R"({"x":)" + std::string(rng() % 70, ' ') + "\"" + inner +
                             R"(","y":")" + inner + R"(","c":[1]})";
    SCOPED_TRACE(json);
    Agreed(json, "c");
    if (HasFatalFailure() || testing::Test::HasFailure()) return;
  }
}

// Large values passed by the readers of valid texts, whose brackets the vector kernels count
// block by block: random nested values whose strings hold brackets, escaped quotes and runs of
// backslashes, shifted so that every byte of them falls at every offset of a block, with the
// member read after them, inside them and at their last element.
TEST(JSONTokens, LargeValuesPassedByTheirBrackets) {
  std::mt19937 rng(5);
  const std::string_view kPieces[] = {"[", "]", "{", "}", R"(\\)", R"(\")", "a", " ", ",", ":"};
  const std::function<std::string(int)> value = [&](int depth) -> std::string {
    switch (depth > 4 ? rng() % 2 : rng() % 4) {
      case 0: {
        std::string str = "\"";
        for (size_t n = rng() % 12; n > 0; --n) str += kPieces[rng() % std::size(kPieces)];
        return str + "\"";
      }
      case 1:
        return std::to_string(rng() % 1000);
      case 2: {
        std::string arr = "[";
        for (size_t n = rng() % 6; n > 0; --n) arr += value(depth + 1) + (n > 1 ? "," : "");
        return arr + "]";
      }
      default: {
        std::string obj = "{";
        for (size_t n = rng() % 6; n > 0; --n) {
          obj += "\"k" + std::to_string(n) + "\":" + value(depth + 1) + (n > 1 ? "," : "");
        }
        return obj + "}";
      }
    }
  };
  for (int iter = 0; iter < 8; ++iter) {
    std::string big = "[";
    size_t elements = 0;
    for (; big.size() < 3000; ++elements) big += value(0) + ",";
    big += "{\"last\":[1]}]";
    const std::string last = "big." + std::to_string(elements) + ".last.0";
    const std::string body = R"("big":)" + big + R"(,"x":{"name":"v"}})";
    for (size_t pad = 0; pad < 64; pad += 1 + iter % 5) {
      const std::string json = "{" + std::string(pad, ' ') + body;
      SCOPED_TRACE(json);
      EXPECT_EQ(Found(json, "x.name"), "\"v\"");
      EXPECT_EQ(Found(json, last), "1");
      Agreed(json, "big." + std::to_string(elements / 2));
      if (testing::Test::HasFailure()) return;
    }
  }
  // A name with an escape after a large value whose only backslash lies in the blocks whose
  // brackets were counted is still found by the text it stands for.
  const std::string plain =
      "[" + std::string(2000, ' ') + R"("a\b",)" + std::string(500, ' ') + "1]";
  EXPECT_EQ(Found(R"({"big":)" + plain + R"(,"\u0078":2})", "x"), "2");
}

// Small random edits of documents that cross several blocks: every kernel must answer as the
// byte reader on each, found or not, valid or not.
TEST(JSONTokens, RandomEditsAnswerAsTheByteReader) {
  const std::string record =
      R"({"name":"m\u00e9mber \"q\"","n":-7.25e1,"tags":["a","b\\"],"ok":true,"z":null})";
  std::string doc = "{";
  for (int k = 0; k < 12; ++k) {
    if (k > 0) doc += k % 2 ? "," : " ,\n ";
    doc += "\"m" + std::to_string(k) + "\":" + record;
  }
  doc += "}";
  const std::string paths[] = {"m0.name", "m5.tags.1", "m11.z",   "m7.n",
                               "m11.ok",  "m3",        "q",       "m5.tags.2",
                               "m4.x",    "m6.tags.y", "m2.ok.v", "m9.tags.0.q"};
  const char kBytes[] = "{}[]:,\"\\ \t0123456789.eE-+tfnrul\x01\xC3\xA9\xFF";
  std::mt19937 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string json = doc;
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      const size_t at = rng() % json.size();
      const char b = kBytes[rng() % (sizeof(kBytes) - 1)];
      switch (rng() % 3) {
        case 0:
          json.erase(at, 1);
          break;
        case 1:
          json.insert(json.begin() + static_cast<long>(at), b);
          break;
        default:
          json[at] = b;
      }
    }
    const std::string& path = paths[rng() % std::size(paths)];
    const std::optional<JSONSpan> want = JSONLocateWith(json, path, std::nullopt);
    const bool valid = JSONValidWith(json, std::nullopt);
    const std::string place = Show(JSONFindPlaceWith(json, path, std::nullopt));
    for (BlockKernel k : Kernels()) {
      ASSERT_EQ(Show(JSONFindPlaceWith(json, path, k)), place)
          << "kernel " << static_cast<int>(k) << ", path " << path << ", text " << json;
      const std::optional<JSONSpan> got = JSONLocateWith(json, path, k);
      ASSERT_EQ(Show(got), Show(want))
          << "kernel " << static_cast<int>(k) << ", path " << path << ", text " << json;
      ASSERT_EQ(JSONValidWith(json, k), valid)
          << "kernel " << static_cast<int>(k) << ", text " << json;
    }
    if (iter % 8 == 0) MembersAgree(json);
  }
}

// Names given twice, found in objects at every level as the scanner finds them, equal names
// told apart from names equal only once unescaped, and the members a visitor is told of.
TEST(JSONTokens, DuplicateNamesAndVisitorsAsTheScanner) {
  const std::string pad = R"("pad":")" + std::string(90, 'p') + R"(")";
  struct Case {
    std::string json;
    bool unique;  // whether no object holds a name twice
  };
  const std::string many = [] {
    std::string o = "{";
    for (int k = 0; k < 20; ++k)
      o += (k ? ",\"k" : "\"k") + std::to_string(k) + "\":" + std::to_string(k);
    return o;
  }();
  const Case kCases[] = {
      {R"({"a":1,"b":2,)" + pad + "}", true},
      {R"({"a":1,"a":2,)" + pad + "}", false},
      {R"({"a":1,"\u0061":2,)" + pad + "}", false},
      {R"({"a\"":1,"a\u0022":2,)" + pad + "}", false},
      {R"({"a\\":1,"a\\\\":2,)" + pad + "}", true},
      {R"({"x":{"a":1,"b":{"a":2}},"y":[{"a":1},{"a":2,"a":3}],)" + pad + "}", false},
      {R"({"x":{"a":1,"b":{"a":2}},"y":[{"a":1},{"a":2,"b":3}],)" + pad + "}", true},
      {R"([{},{"a":[]},{"a":{},"b":{}},)" + pad.substr(6) + "]", true},
      {many + "," + pad + "}", true},
      {many + R"(,"k7":0,)" + pad + "}", false},
      {many + R"(,"k\u0037":0,)" + pad + "}", false},
      {R"({"meta":{"ts":"2024-01-01T00:00:00Z","ext":{"k":[1]}},"doc":{"_id":7,"v":"x"},)" + pad +
           "}",
       true},
      {R"({"meta":{"ts":1,"ts":2},"doc":{},)" + pad + "}", false},
      {R"({"a":1,"a":2,)" + pad + ",}", false},  // invalid as well
  };
  for (const Case& c : kCases) {
    for (size_t shift : {0, 1, 37, 63}) {
      const std::string json = std::string(shift, ' ') + c.json;
      SCOPED_TRACE(json);
      MembersAgree(json);
      EXPECT_EQ(Members(json, std::nullopt, true, 0) == "valid\n", c.unique);
      // The public check takes the token reader for these and keeps the scanner's message.
      const Error err = JSONValidate(json, JSONCheck{.unique_members = true});
      EXPECT_EQ(err.message(), ValidateByBytes(json, JSONCheck{.unique_members = true}).message());
    }
  }
}

}  // namespace
}  // namespace quarndb::util::internal
