// Decoding a Find reply: the joined result text (a JSON array of base64 envelopes) of 100 000
// envelopes of about 1 KiB, to a cursor, the way the finder does it. The anchor parses the
// array with simdjson, decodes each element with a plain base64 table and builds a simdjson
// DOM of each envelope.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/sidebyside.h"
#include "util/base64.h"
#include "util/jsonstream.h"
#include <quarndb/cursor.h>
#include <quarndb/document.h>

namespace {

using namespace quarndb;

// Reply builds one reply text, and BM_FindDecode gives SideBySide two ways of decoding it. The
// library side goes from ReadResultStream through AsDocOwning to a cursor; the anchor goes from a
// simdjson array through PlainBase64 to a DOM per envelope and keeps no documents. Either side
// skips an envelope it cannot decode and then compares its count with kEnvelopes, so a loss shows
// as a benchmark error and not as a better rate.
constexpr int kEnvelopes = 100000;

// The joined reply text; each element an envelope of about 1 KiB.
const std::string& Reply() {
  static const std::string* const reply = [] {
    auto* out = new std::string("[");
    DocMeta meta;
    meta.TimeStamp = util::Time::FromCivil(2024, 5, 17, 8, 30, 0, 0);
    meta.Extended = R"({"owner":"site-7","rev":12})";
    for (int i = 0; i < kEnvelopes; ++i) {
      const std::string n = std::to_string(i);
      std::string json = R"({"_id":"doc-)" + n + R"(","name":"user )" + n + R"(","age":)" +
                         std::to_string(i % 90) + R"(,"score":)" + std::to_string(i % 1000) +
                         R"(.25,"active":true,"tags":["a","b","c"])";
      json += R"(,"address":{"street":"Long Road )" + n +
              R"(","city":"Northvale","zip":"10001","geo":[12.5,-7.25]})";
      json += R"(,"history":[)";
      // The size is tested before each entry is added, so the text stops growing with the first
      // entry that takes it to 820 bytes or more.
      for (int k = 0; json.size() < 820; ++k) {
        if (k > 0) json += ",";
        json += R"({"at":"2024-01-)" + std::to_string(10 + k) +
                R"(T12:00:00Z","what":"login from \"console\" \u00e9t\u00e9","n":)" +
                std::to_string(k) + "}";
      }
      json += "]}";
      // Base64 text holds no quote or backslash, so it can stand between JSON quotes without
      // escaping.
      const std::string envelope = NewDocument(json, meta)->Export();
      if (i > 0) *out += ",";
      *out += "\"" + util::Base64Encode(envelope) + "\"";
    }
    *out += "]";
    return out;
  }();
  return *reply;
}

// A plain base64 table decoder (whole groups, = padding), the anchor's own.
constexpr std::array<int16_t, 256> kTable = [] {
  std::array<int16_t, 256> t{};
  // -1 marks a character outside the alphabet; it has all bits set, so it stays visible after any
  // OR.
  for (auto& v : t) v = -1;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int k = 0; k < 64; ++k)
    t[static_cast<unsigned char>(kAlphabet[k])] = static_cast<int16_t>(k);
  // Padding counts as zero bits, so it passes the check for bad characters; PlainBase64 removes
  // the bytes it produced.
  t['='] = 0;
  return t;
}();

// Decodes four characters to three bytes and then trims the padding: "TWE=" gives 19, 22, 4 and 0,
// which make the bytes 'M', 'a' and 0, and one pop leaves "Ma". Empty input succeeds with empty
// output. On false, out may hold a partial or meaningless result.
bool PlainBase64(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  out.resize(in.size() / 4 * 3);
  int bad = 0;
  for (size_t i = 0, o = 0; i < in.size(); i += 4, o += 3) {
    const auto c = [&](size_t k) { return kTable[static_cast<unsigned char>(in[i + k])]; };
    // Collects the sign bit over the whole text, so one test at the end replaces a branch per
    // character.
    bad |= c(0) | c(1) | c(2) | c(3);
    const unsigned v = (c(0) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
    out[o] = static_cast<char>(v >> 16);
    out[o + 1] = static_cast<char>(v >> 8);
    out[o + 2] = static_cast<char>(v);
  }
  if (!in.empty() && in.back() == '=') out.pop_back();
  if (in.size() > 1 && in[in.size() - 2] == '=') out.pop_back();
  return bad >= 0;
}

void BM_FindDecode(benchmark::State& state) {
  const std::string& reply = Reply();
  // The simdjson parser reads past the end of its input, so the anchor needs a padded copy; it is
  // made here, outside both timed functions.
  const simdjson::padded_string padded(reply);
  simdjson::dom::parser array_parser;
  // A second parser is needed because the array's elements point into array_parser's own document,
  // which another parse on it would overwrite while the loop still walks it.
  simdjson::dom::parser envelope_parser;
  std::string envelope;
  bench::SideBySide(
      state, kEnvelopes, "docs", [] {},
      [&] {
        util::Result<std::vector<std::string>> envelopes = util::ReadResultStream(reply);
        if (!envelopes.ok()) {
          state.SkipWithError(envelopes.error().message().c_str());
          return;
        }
        std::vector<std::shared_ptr<Document>> docs;
        docs.reserve(envelopes->size());
        // A non-const reference, so that each envelope's string can be moved into its document.
        for (std::string& env : *envelopes) {
          util::Result<std::shared_ptr<Document>> doc = AsDocOwning(std::move(env));
          if (doc.ok()) docs.push_back(std::move(*doc));
        }
        std::shared_ptr<Cursor> cursor = NewCursorFromDocsUnsafe(std::move(docs));
        if (cursor->Count() != kEnvelopes) state.SkipWithError("library lost documents");
      },
      [&] {
        simdjson::dom::array array;
        if (array_parser.parse(padded).get_array().get(array) != simdjson::SUCCESS) {
          state.SkipWithError("anchor: bad array");
          return;
        }
        int64_t count = 0;
        for (simdjson::dom::element element : array) {
          std::string_view text;
          simdjson::dom::element dom;
          // The order matters: PlainBase64 fills envelope, which the parse after it reads. A
          // failure at any step leaves the element out of count.
          if (element.get_string().get(text) != simdjson::SUCCESS || !PlainBase64(text, envelope) ||
              envelope_parser.parse(envelope).get(dom) != simdjson::SUCCESS) {
            continue;
          }
          ++count;
        }
        if (count != kEnvelopes) state.SkipWithError("anchor lost documents");
      });
}
BENCHMARK(BM_FindDecode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
