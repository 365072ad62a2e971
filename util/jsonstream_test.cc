/*
 * Checks ReadResultStream from two sides. The first tests pin exact results and exact error
 * messages for chosen texts, so a changed offset or wording fails them. The last test instead
 * compares it with ReferenceRead, a plain validate-then-decode loop over the same scanner and
 * base64 functions, on every damaged form it builds of one good text. Answer turns both results
 * into strings so that values and errors are compared alike. A fault in the shared scanner or
 * decoder would show only in the pinned tests, as both readers would repeat it.
 */
#include "util/jsonstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/base64.h"
#include "util/internal/jsonscan.h"

namespace quarndb::util {
namespace {

TEST(ReadResultStream, DecodesEveryElementInOrder) {
  // The last element holds a zero byte, so its length, 3, is given explicitly; built from the
  // literal alone the string would end after \xff.
  const std::string text = " [\"" + Base64Encode(R"({"doc":1})") + "\" , \"" + Base64Encode("") +
                           "\",\"" + Base64Encode(std::string("\xff\x00x", 3)) + "\"] ";
  Result<std::vector<std::string>> r = ReadResultStream(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{R"({"doc":1})", "", std::string("\xff\x00x", 3)}));
}

TEST(ReadResultStream, NullAndEmptyArrayGiveNoDocuments) {
  // The null texts are turned down by the one-pass reader, which accepts only arrays, and are
  // answered by ReadCarefully; the two empty arrays are answered in the one pass.
  for (std::string_view text : {"null", " null\n", "[]", "[ ]"}) {
    Result<std::vector<std::string>> r = ReadResultStream(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(r->empty());
  }
}

TEST(ReadResultStream, EscapedSlashesAreUnescapedBeforeDecoding) {
  // In the raw literal each \/ reaches the reader as two characters, so decoding up to the next
  // quote fails and the unescaping path runs. The unescaped //4APw== gives ff fe 00 from its first
  // four characters and 3f, a question mark, from Pw==.
  Result<std::vector<std::string>> r = ReadResultStream(R"(["\/\/4APw=="])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0], std::string("\xff\xfe\x00?", 4));
}

TEST(ReadResultStream, Errors) {
  struct Case {
    std::string_view text, message;
  };
  const Case kCases[] = {
      {"", "invalid JSON: unexpected end of input at offset 0"},
      {R"(["Zg==")", "invalid JSON: unexpected end of input at offset 7"},
      {R"(["Zg=="] x)", "invalid JSON: text after the value at offset 9"},
      {R"({"a":"Zg=="})", "invalid result stream: the value is neither an array nor null"},
      {R"("Zg==")", "invalid result stream: the value is neither an array nor null"},
      {R"(["Zg==",1])", "invalid result stream: element 1 is not a string"},
      {R"(["Zg==","Zg"])", "invalid result stream: element 1: illegal base64 data at input byte 2"},
      {R"(["Zg==",)", "invalid JSON: unexpected end of input at offset 8"},
      {R"(["Zg==" "Zg=="])", "invalid JSON: unexpected character '\"' at offset 8"},
      // The whole text is checked before any element is: a JSON fault anywhere wins over a
      // bad element before it.
      {R"(["Zg", "Zg==" x])", "invalid JSON: unexpected character 'x' at offset 14"},
      {R"([1, "Zg==",])", "invalid JSON: unexpected character ']' at offset 11"},
      {R"(["Zg==", 1] ])", "invalid JSON: text after the value at offset 12"},
      {R"(["Zg", 1])", "invalid result stream: element 0: illegal base64 data at input byte 2"},
      {R"(["Zg==", "Z\u002d=="])",
       "invalid result stream: element 1: illegal base64 data at input byte 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    Result<std::vector<std::string>> r = ReadResultStream(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The reader as it was before elements were decoded during the scan: validate the whole text,
// then decode each element. The reference for every answer, errors included.
Result<std::vector<std::string>> ReferenceRead(std::string_view text) {
  using namespace internal;
  const auto stream_error = [](const std::string& what) {
    return Error::New("invalid result stream: " + what);
  };
  ScanFail fail;
  size_t i = SkipJSONSpace(text, 0);
  // Once this scan and the check for trailing text pass, the loop below may read text[i] without
  // bounds checks and leave the result of ScanJSONString unchecked.
  const size_t end = ScanJSONValue(text, i, &fail);
  if (end == kScanFailed) return Error::New(ScanFailMessage(text, fail));
  if (SkipJSONSpace(text, end) != text.size()) {
    return Error::New("invalid JSON: text after the value at offset " +
                      std::to_string(SkipJSONSpace(text, end)));
  }
  std::vector<std::string> out;
  if (text[i] == 'n') return out;
  if (text[i] != '[') return stream_error("the value is neither an array nor null");
  i = SkipJSONSpace(text, i + 1);
  for (size_t index = 0; text[i] != ']'; ++index) {
    if (index > 0) i = SkipJSONSpace(text, i + 1);
    if (text[i] != '"')
      return stream_error("element " + std::to_string(index) + " is not a string");
    bool escaped = false;
    const size_t str_end = ScanJSONString(text, i, &fail, &escaped);
    std::string unescaped;
    if (escaped) UnescapeJSONString(text.substr(i, str_end - i), unescaped);
    // str_end is just past the closing quote, so 2 comes off for the quotes: in ["Zg=="] i is 1,
    // str_end is 7 and the length is 4.
    Result<std::string> bytes =
        Base64Decode(escaped ? std::string_view(unescaped) : text.substr(i + 1, str_end - i - 2));
    if (!bytes.ok()) {
      return stream_error("element " + std::to_string(index) + ": " + bytes.error().message());
    }
    out.push_back(std::move(*bytes));
    i = SkipJSONSpace(text, str_end);
  }
  return out;
}

// An empty list gives "ok:" and a single empty element "ok: []", so the two stay distinct.
std::string Answer(const Result<std::vector<std::string>>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  std::string all = "ok:";
  for (const std::string& s : *r) all += " [" + s + "]";
  return all;
}

TEST(ReadResultStream, EveryDamagedTextAnswersAsBefore) {
  // Plain and escaped elements, padding forms, white space of every kind, an empty element.
  const std::string kGood = "\t[ \"" + Base64Encode("first") + "\",\r\n\"" + Base64Encode("2nd") +
                            "\" ,\"\",\"Z\\u006d9v\",\"\\/\\/4APw==\"]\n";
  // Pins the undamaged text first, since the comparison below shows only that the readers agree,
  // not that they are right.
  ASSERT_EQ(Answer(ReadResultStream(kGood)),
            "ok: [first] [2nd] [] [foo] [" + std::string("\xff\xfe\x00?", 4) + "]");
  const std::string kChars[] = {"\"", ",", "]", "[",    "\\",   " ", "A",    "=",
                                "1",  "n", "}", "\x01", "\xff", "{", "null", "\"Zg==\""};
  // Each position gives the text cut there, plus an insertion and a replacement for each of the 16
  // entries, 33 texts in all. At the end nothing is left to replace, so there are 17.
  for (size_t at = 0; at <= kGood.size(); ++at) {
    std::vector<std::string> texts = {kGood.substr(0, at)};
    for (const std::string& c : kChars) {
      texts.push_back(kGood.substr(0, at) + c + kGood.substr(at));
      if (at < kGood.size()) texts.push_back(kGood.substr(0, at) + c + kGood.substr(at + 1));
    }
    for (const std::string& text : texts) {
      const std::string want = Answer(ReferenceRead(text));
      const std::string got = Answer(ReadResultStream(text));
      if (got != want) {
        ADD_FAILURE() << "text " << text << "\ngot  " << got << "\nwant " << want;
        // ADD_FAILURE does not end the test, so this return limits the report to the first
        // mismatch.
        return;
      }
    }
  }
}

}  // namespace
}  // namespace quarndb::util
