/*
 * Checks the envelope codec directly, then that AsDocOwning agrees with AsDoc. The reading tests
 * are tables: a text goes through ReadEnvelope, and either its times and the spans cut from that
 * same text or the exact error message is compared. The writing test appends to strings, reads a
 * result back, and looks at the capacity and at what a refusal leaves behind.
 */
#include "quarndb/documentenvelope.h"

#include <gtest/gtest.h>

#include <string>

#include <quarndb/document.h>

namespace quarndb {
namespace {

std::string Span(std::string_view text, const std::optional<util::JSONSpan>& span) {
  return span ? std::string(text.substr(span->begin, span->end - span->begin)) : "<none>";
}

TEST(ReadEnvelope, FindsEachMemberByOneRule) {
  struct Case {
    std::string_view name, text;
    std::string_view ts, exp, ext, doc;  // "" for the zero time / no expiration
  };
  const Case kCases[] = {
      {"all members, in another order",
       R"( {"doc" : {"a":1}, "meta":{"ext":[1], )"
       R"("exp":"2024-01-01T00:00:00Z","ts":"2023-12-18T14:06:05.5Z"}} )",
       "2023-12-18T14:06:05.5Z", "2024-01-01T00:00:00Z", "[1]", R"({"a":1})"},
      {"no meta", R"({"doc":{}})", "", "", "<none>", "{}"},
      {"meta null, doc null", R"({"meta":null,"doc":null})", "", "", "<none>", "null"},
      {"ts and exp null, ext null kept", R"({"meta":{"ts":null,"exp":null,"ext":null}})", "", "",
       "null", "<none>"},
      {"names written with escapes",
       R"({"\u006deta":{"t\u0073":"2024-01-01T00:00:00Z"},"d\u006fc":1})", "2024-01-01T00:00:00Z",
       "", "<none>", "1"},
      {"a time written with escapes", R"({"meta":{"ts":"2024-01-01T00:00:00\u005a"}})",
       "2024-01-01T00:00:00Z", "", "<none>", "<none>"},
      // Members of the same names elsewhere are not the envelope's.
      {"ts inside doc and deeper in meta",
       R"({"doc":{"ts":"2020-01-01T00:00:00Z","meta":{"ts":1}},"meta":{"x":{"ts":5},"y":[{"exp":1}]}})",
       "", "", "<none>", R"({"ts":"2020-01-01T00:00:00Z","meta":{"ts":1}})"},
      {"ts at the top", R"({"ts":"2020-01-01T00:00:00Z","exp":3,"ext":4})", "", "", "<none>",
       "<none>"},
      // Without the duplicate check the first of two names counts, as for the path reader.
      {"names given twice",
       R"({"meta":{"ts":"2021-01-01T00:00:00Z","ts":"x"},"doc":1,"meta":{"ts":5},"doc":2})",
       "2021-01-01T00:00:00Z", "", "<none>", "1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // No check is given, so repeated names pass. In the last case the first "ts" and the first
    // "doc" win, and the number 5 in the second "meta" raises no error because that span is
    // dropped before times are read.
    util::Result<EnvelopeParts> p = ReadEnvelope(c.text);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->ts.IsZero() ? "" : p->ts.FormatRFC3339(), c.ts);
    EXPECT_EQ(p->exp ? p->exp->FormatRFC3339() : "", c.exp);
    EXPECT_EQ(Span(c.text, p->ext), c.ext);
    EXPECT_EQ(Span(c.text, p->doc), c.doc);
  }
}

TEST(ReadEnvelope, Errors) {
  struct Case {
    std::string_view text;
    util::JSONCheck check;
    std::string_view want;
  };
  // Offsets count bytes from 0, and a repeated name is reported at its second opening quote: in
  // {"doc":{"k":1,"k":2},"meta":5} that is byte 14. The wrong kind of "meta" there goes
  // unmentioned, since kinds are judged after the check.
  const Case kCases[] = {
      {"[1,2]", {}, "cannot decode array into a document envelope"},
      {"", {}, "invalid JSON: unexpected end of input at offset 0"},
      {R"({"meta":[1],"doc":{}})", {}, "cannot decode array into document metadata"},
      {R"({"meta":{"ts":17}})", {}, R"(cannot decode number into a point in time ("ts"))"},
      {R"({"meta":{"exp":true}})", {}, R"(cannot decode boolean into a point in time ("exp"))"},
      // The text is checked whole before any member is judged: a later fault wins.
      {R"({"meta":[1],"doc":{"a":1,}})", {}, "invalid JSON: unexpected character '}' at offset 25"},
      {R"({"meta":{"ts":17},"doc":{}} x)", {}, "invalid JSON: text after the value at offset 28"},
      // A bad ts is named before a bad exp, wherever each stands.
      {R"({"meta":{"exp":1,"ts":2}})", {}, R"(cannot decode number into a point in time ("ts"))"},
      {R"({"meta":{"ts":"2024-01-01T00:00:00Z","ts":3}})",
       {.unique_members = true},
       "invalid JSON: duplicate member name at offset 37"},
      {R"({"doc":{"k":1,"k":2},"meta":5})",
       {.unique_members = true},
       "invalid JSON: duplicate member name at offset 14"},
      {R"({"doc":["\ud800"]})", util::JSONCheck::Strict(),
       "invalid JSON: lone surrogate escape in string at offset 9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    util::Result<EnvelopeParts> p = ReadEnvelope(c.text, c.check);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.want);
  }
  // A time text that is no RFC 3339 time gives the time reader's error.
  EXPECT_FALSE(ReadEnvelope(R"({"meta":{"ts":"yesterday"}})").ok());
}

TEST(ReadEnvelopeMeta, ReadsTheMetadataObjectAlone) {
  // "doc" is not a metadata member and the "ts" inside "x" lies too deep, so both are passed over
  // and the timestamp stays zero.
  util::Result<EnvelopeParts> p =
      ReadEnvelopeMeta(R"({"exp":"2024-01-01T00:00:00Z","ext":{"k":1},"doc":1,"x":{"ts":1}})");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->ts.IsZero());
  EXPECT_EQ(p->exp->FormatRFC3339(), "2024-01-01T00:00:00Z");
  EXPECT_TRUE(p->ext.has_value());
  EXPECT_FALSE(p->doc.has_value());
  // Null stands for no metadata here, whereas a null envelope would be an error.
  EXPECT_TRUE(ReadEnvelopeMeta("null").ok());
  EXPECT_EQ(ReadEnvelopeMeta("[]").error().message(), "cannot decode array into document metadata");
}

TEST(AppendEnvelope, WritesMembersInOrderAndReadsBack) {
  const util::Time ts = util::Time::FromCivil(2023, 12, 18, 14, 6, 5, 500000000);
  const util::Time exp = util::Time::FromCivil(2024, 1, 1, 0, 0, 0);
  std::string out = "prefix";
  ASSERT_TRUE(AppendEnvelope(out, ts, exp, R"({"k":1})", R"({"_id":"a"})"));
  // Skips the six bytes of "prefix", which must still be there because the codec appends. env
  // views out, so out must not change while env is in use.
  const std::string_view env = std::string_view(out).substr(6);
  EXPECT_EQ(env, R"({"meta":{"ts":"2023-12-18T14:06:05.5Z","exp":"2024-01-01T00:00:00Z",)"
                 R"("ext":{"k":1}},"doc":{"_id":"a"}})");
  util::Result<EnvelopeParts> back = ReadEnvelope(env);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ts.FormatRFC3339(), ts.FormatRFC3339());
  EXPECT_EQ(Span(env, back->doc), R"({"_id":"a"})");

  std::string bare;
  // Empty ext drops the member, while empty doc is written as null, so "doc" is present either
  // way.
  ASSERT_TRUE(AppendEnvelope(bare, util::Time(), std::nullopt, "", ""));
  EXPECT_EQ(bare, R"({"meta":{"ts":"0001-01-01T00:00:00Z"},"doc":null})");
  // Stored envelopes keep no spare room, whatever members they have: with both times and
  // extended metadata too.
  const std::string doc = R"({"_id":"a","text":")" + std::string(2000, 'x') + R"("})";
  // Runs the four mixes of expiration and extended metadata, since each optional part adds its own
  // term to the reserved size.
  for (const std::optional<util::Time>& expires :
       {std::optional<util::Time>(), std::optional(exp)}) {
    for (const std::string_view ext : {"", R"({"k":1})"}) {
      std::string sized;
      ASSERT_TRUE(AppendEnvelope(sized, ts, expires, ext, doc));
      // The 16 bytes allow for a library that rounds capacity up. With over 2000 bytes of text,
      // growth by doubling would go far beyond them.
      EXPECT_LE(sized.capacity(), sized.size() + 16) << sized.size();
    }
  }
  // A time that cannot be written leaves the text as it was.
  std::string kept = "x";
  // The timestamp is fine and only the expiration is out of range, so both must be checked before
  // the first byte is appended.
  EXPECT_FALSE(AppendEnvelope(kept, ts, util::Time::FromCivil(10000, 1, 1, 0, 0, 0), "", "{}"));
  EXPECT_EQ(kept, "x");
}

TEST(AsDocOwning, ReadsLikeAsDocAndKeepsTheTextOnError) {
  // Moving a short string gives its bytes a new address, so a view taken before the move would
  // dangle. DocumentImpl therefore takes its view from its own text_, after the move.
  const std::string_view kEnvelopes[] = {
      R"({"doc":{}})",  // short enough to live inside the string object itself
      R"({"meta":{"ts":"2024-01-01T00:00:00Z","ext":{"k":[1]}},"doc":{"_id":7,"v":"x"}})",
      R"({"meta":null})",
  };
  for (std::string_view text : kEnvelopes) {
    SCOPED_TRACE(std::string(text));
    util::Result<std::shared_ptr<Document>> copied = AsDoc(text);
    util::Result<std::shared_ptr<Document>> owned = AsDocOwning(std::string(text));
    ASSERT_TRUE(copied.ok());
    ASSERT_TRUE(owned.ok());
    EXPECT_EQ((*owned)->JSON(), (*copied)->JSON());
    EXPECT_EQ((*owned)->ID(), (*copied)->ID());
    EXPECT_EQ((*owned)->Extended(), (*copied)->Extended());
    EXPECT_EQ((*owned)->Export(), (*copied)->Export());
  }
  std::string bad = R"({"meta":{"ts":1},"doc":{}})";
  // std::move is only a cast: the string is moved from in Make, which runs after a successful
  // read, so a failed read leaves bad intact and it can still be compared.
  EXPECT_FALSE(AsDocOwning(std::move(bad)).ok());
  EXPECT_EQ(bad, R"({"meta":{"ts":1},"doc":{}})");
}

}  // namespace
}  // namespace quarndb
