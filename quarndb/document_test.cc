/*
 * Follows a document from envelope text to exported text. MustDoc reads an envelope through AsDoc,
 * Env wraps bare JSON in one with a fixed timestamp, and NewDocument makes documents whose JSON is
 * not checked at that point. The two origins matter: AsDoc refuses invalid JSON, while NewDocument
 * accepts it and it shows up later as empty results. Texts are compared byte for byte, which also
 * pins down where the original spacing is kept and where it is compacted.
 */
#include <gtest/gtest.h>

#include <string>

#include <quarndb/document.h>
#include <quarndb/util/json.h>

namespace quarndb {
namespace {

// A failed read is recorded as a test failure and gives null instead of ending the test, which is
// why the ID cases assert the pointer before using it.
std::shared_ptr<Document> MustDoc(std::string_view env) {
  util::Result<std::shared_ptr<Document>> d = AsDoc(env);
  EXPECT_TRUE(d.ok()) << env << ": " << d.error().message();
  return d.ok() ? *d : nullptr;
}

// The document is spliced in without escaping or trimming, so tests can look for its exact bytes
// afterwards.
std::string Env(std::string_view doc) {
  return R"({"meta":{"ts":"2023-12-18T14:06:05.5Z"},"doc":)" + std::string(doc) + "}";
}

TEST(Document, ID) {
  struct Case {
    std::string_view doc, want;
  };
  // A string loses its quotes and a number is reformatted, 4.50 to 4.5, while an object comes back
  // as raw text with its inner space. Null, a missing name and an array all give the empty ID, so
  // an empty result does not tell them apart.
  const Case kCases[] = {
      {R"({"_id":42})", "42"},
      {R"({"_id":4.50})", "4.5"},
      {R"({"_id":true})", "true"},
      {R"({"_id":"abc"})", "abc"},
      {R"({"_id": {"k": 1}})", R"({"k": 1})"},
      {R"({"_id":null})", ""},
      {R"({"name":"x"})", ""},
      {"[1,2]", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.doc));
    std::shared_ptr<Document> d = MustDoc(Env(c.doc));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ID(), c.want);
  }
  // No "doc" at all: an empty document, an empty ID.
  EXPECT_EQ(MustDoc(R"({"meta":{}})")->ID(), "");
}

TEST(Document, KeepsTheRawBytesAndReadsFields) {
  const std::string doc = R"({ "_id" : "a",  "n": 1.50, "addr": {"city": "Oslo"}, "t": [1, 2] })";
  std::shared_ptr<Document> d = MustDoc(Env(doc));
  EXPECT_EQ(d->JSON(), doc);
  EXPECT_EQ(d->JSONString(), doc);
  EXPECT_EQ(d->Field("addr.city").str, "Oslo");
  EXPECT_EQ(d->Field("t.1").num, 2);
  EXPECT_EQ(d->Field("n").raw, "1.50");
  EXPECT_FALSE(d->Field("missing.x").Exists());
}

// A document read from an envelope was checked then, and its fields are read without checking
// again; one made from any text reads as JSONGet does. Both give JSONGet's answers on valid text.
TEST(Document, FieldsOfLongDocumentsAsJSONGet) {
  // The "}]" inside a string must not be taken for closing brackets, nor the escaped quotes for
  // the end of theirs. In the list, index 1 is the escaped letter, 2 the number, and 3 is past the
  // end.
  std::string doc = R"({"_id":"a","pad":")" + std::string(300, 'x') + R"(","s":"caf\u00e9 \"q\"",)";
  doc += R"("list":[{"k":[1,{"z":"}]"}]},"\u00e9",-0.5e3],"last":{"a":[]}})";
  const std::shared_ptr<Document> read = MustDoc(Env(doc));
  const std::shared_ptr<Document> made = NewDocument(doc);
  for (std::string_view path : {"s", "list.0.k.1.z", "list.1", "list.2", "list.3", "last.a",
                                "last.a.0", "last", "_id", "pad", "missing", "s.x"}) {
    SCOPED_TRACE(path);
    const util::PathResult want = util::JSONGet(doc, path);
    EXPECT_EQ(read->Field(path).raw, want.raw);
    EXPECT_EQ(read->Field(path).str, want.str);
    EXPECT_EQ(made->Field(path).raw, want.raw);
  }
  EXPECT_EQ(read->ID(), "a");
  // Text that is not JSON, made locally: the fault before the field is seen, as JSONGet sees it.
  std::string broken = doc;
  // Cutting the 3 leaves an exponent without digits. It stands before "last", so a reader that
  // checks on its way meets it first; NewDocument leaves checked_ false, which selects that
  // reader.
  broken.replace(broken.find("-0.5e3"), 6, "-0.5e");
  EXPECT_FALSE(NewDocument(broken)->Field("last").Exists());
}

TEST(Document, AsDocDecodesMetadata) {
  // The offset +02:00 and all nine fraction digits must survive, since the time is not converted
  // to UTC. "ext" keeps its inner spaces because its span is copied as it stands.
  std::shared_ptr<Document> d = MustDoc(
      R"({"other":1,"meta":{"ts":"2024-01-01T02:00:00.123456789+02:00","exp":"2024-02-01T00:00:00Z",)"
      R"("ext": { "k" : [1, 2] }},"doc":{}})");
  const DocMeta& m = d->Metadata();
  EXPECT_EQ(m.TimeStamp.FormatRFC3339(), "2024-01-01T02:00:00.123456789+02:00");
  ASSERT_TRUE(m.Expiration.has_value());
  EXPECT_EQ(m.Expiration->FormatRFC3339(), "2024-02-01T00:00:00Z");
  EXPECT_EQ(d->Extended(), R"({ "k" : [1, 2] })");

  // No "meta": the zero timestamp; "exp" null: no expiration.
  EXPECT_TRUE(MustDoc(R"({"doc":{"_id":1}})")->Metadata().TimeStamp.IsZero());
  EXPECT_FALSE(MustDoc(R"({"meta":{"ts":"2024-01-01T00:00:00Z","exp":null},"doc":{}})")
                   ->Metadata()
                   .Expiration.has_value());
}

TEST(Document, AsDocFailures) {
  // The repeated names fail because AsDoc reads with unique_members set; under ReadEnvelope's
  // default check the first one would count instead.
  const std::string_view kBad[] = {
      "[1,2]",
      "",
      "{",
      R"({"doc":{}} x)",
      R"("text")",
      R"({"meta":[1],"doc":{}})",
      R"({"meta":{"ts":"yesterday"},"doc":{}})",
      R"({"meta":{"ts":17},"doc":{}})",
      R"({"meta":{"exp":"2024-13-01T00:00:00Z"},"doc":{}})",
      // A name given twice, where it decides the identifier or anywhere else.
      R"({"doc":{"_id":"a","_id":"b"}})",
      R"({"doc":{"_id":"a"},"doc":{"_id":"b"}})",
      R"({"meta":{"ext":{"k":1,"k":2}},"doc":{}})",
  };
  for (std::string_view env : kBad) {
    SCOPED_TRACE(std::string(env));
    util::Result<std::shared_ptr<Document>> d = AsDoc(env);
    ASSERT_FALSE(d.ok());
    EXPECT_FALSE(d.error().message().empty());
  }
}

TEST(Document, ExportWritesMembersInOrder) {
  // Only a timestamp: "meta" has the single member "ts".
  EXPECT_EQ(MustDoc(Env(R"({ "_id" : 1 })"))->Export(),
            R"({"meta":{"ts":"2023-12-18T14:06:05.5Z"},"doc":{"_id":1}})");
  // Expiration and extended metadata: "ts", "exp", "ext", with "ext" embedded as an object.
  std::shared_ptr<Document> d = MustDoc(
      R"({"doc":{"a": [1, 2]},"meta":{"ext":{"k": 1},"exp":"2024-01-01T00:00:00Z","ts":"2023-12-18T14:06:05Z"}})");
  EXPECT_EQ(d->Export(),
            R"({"meta":{"ts":"2023-12-18T14:06:05Z","exp":"2024-01-01T00:00:00Z","ext":{"k":1}},)"
            R"("doc":{"a":[1,2]}})");
  // The zero time, and a document that was never given JSON.
  EXPECT_EQ(MustDoc("{}")->Export(), R"({"meta":{"ts":"0001-01-01T00:00:00Z"},"doc":null})");
  // What cannot be written gives nothing.
  EXPECT_EQ(NewDocument("{oops")->Export(), "");
  // Year 10000 does not fit the four year digits of RFC 3339, so AppendEnvelope returns false and
  // Export gives the empty string, which ExportPretty passes on without trying to indent it.
  DocMeta far;
  far.TimeStamp = util::Time::FromCivil(10000, 1, 1, 0, 0, 0);
  EXPECT_EQ(NewDocument("{}", far)->Export(), "");
  EXPECT_EQ(NewDocument("{}", far)->ExportPretty(), "");
}

TEST(Document, ExportReadsBack) {
  std::shared_ptr<Document> d = MustDoc(
      R"({"meta":{"ts":"2024-01-01T02:00:00.5+02:00","ext":[true]},"doc":{"_id":"x","v":[1,{}]}})");
  std::shared_ptr<Document> back = MustDoc(d->Export());
  EXPECT_EQ(back->Export(), d->Export());
  EXPECT_EQ(back->ID(), "x");
  EXPECT_EQ(back->Extended(), "[true]");
}

TEST(Document, Pretty) {
  std::shared_ptr<Document> d = MustDoc(Env(R"({"a":[1,{}],"b":{}})"));
  EXPECT_EQ(d->JSONPretty(), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(d->ExportPretty(),
            "{\n  \"meta\": {\n    \"ts\": \"2023-12-18T14:06:05.5Z\"\n  },\n  \"doc\": {\n"
            "    \"a\": [\n      1,\n      {}\n    ],\n    \"b\": {}\n  }\n}");
  EXPECT_EQ(NewDocument("[1,")->JSONPretty(), "");
}

TEST(Document, JSONStringOrEllipsis) {
  std::shared_ptr<Document> d = MustDoc(Env(R"({"_id":1,"n":"abcd"})"));  // 20 bytes
  ASSERT_EQ(d->JSON().size(), 20u);
  EXPECT_EQ(d->JSONStringOrEllipsis(100), R"({"_id":1,"n":"abcd"})");
  // A limit equal to the length already cuts: 20 bytes with limit 20 become the first 12 bytes and
  // three dots, 15 in all.
  EXPECT_EQ(d->JSONStringOrEllipsis(20), R"({"_id":1,"n"...)");
}

TEST(Document, Map) {
  util::Value::MapType m = MustDoc(Env(R"({"a":1,"b":{"c":"x"},"l":[true]})"))->Map();
  ASSERT_EQ(m.size(), 3u);
  // A JSON number decodes to a double even when written as a whole number.
  EXPECT_EQ(m.at("a").kind(), util::Value::Kind::kFloat64);
  EXPECT_EQ(m.at("b").kind(), util::Value::Kind::kMap);
  EXPECT_EQ(m.at("l").kind(), util::Value::Kind::kList);
  // An array or invalid JSON gives a new empty map.
  EXPECT_TRUE(MustDoc(Env("[1,2]"))->Map().empty());
  EXPECT_TRUE(NewDocument("{bad")->Map().empty());
}

// The from_json and to_json below are found by argument-dependent lookup, so they must stay in the
// same namespace as this type.
struct Site {
  std::string id;
  int n = 0;
};
void from_json(const nlohmann::ordered_json& j, Site& s) {
  j.at("_id").get_to(s.id);
  j.at("n").get_to(s.n);
}
void to_json(nlohmann::ordered_json& j, const Site& s) { j = {{"_id", s.id}, {"n", s.n}}; }

TEST(Document, DecodeAndExtended) {
  std::shared_ptr<Document> d = MustDoc(Env(R"({"_id":"s1","n":3})"));
  Site s;
  // An Error tests true when it carries a failure, so EXPECT_FALSE here means that the call
  // succeeded.
  EXPECT_FALSE(d->Decode(s));
  EXPECT_EQ(s.id, "s1");
  EXPECT_EQ(s.n, 3);
  // Empty extended metadata is not JSON.
  EXPECT_TRUE(d->DecodeExtended(s));

  EXPECT_FALSE(d->SetExtended(Site{"e", 7}));
  EXPECT_EQ(d->Extended(), R"({"_id":"e","n":7})");
  Site e;
  EXPECT_FALSE(d->DecodeExtended(e));
  EXPECT_EQ(e.n, 7);
  // The encoder's error leaves the extended metadata as it was.
  EXPECT_TRUE(d->SetExtended(util::Value(std::complex<double>(1, 2))));
  EXPECT_EQ(d->Extended(), R"({"_id":"e","n":7})");
}

TEST(Document, SetExtendedJSON) {
  std::shared_ptr<Document> d = MustDoc(Env("{}"));
  // The surrounding spaces are valid JSON whitespace and are stored as given; Export compacts them
  // away at the end of the test.
  EXPECT_FALSE(d->SetExtendedJSON(" {\"k\": 1} "));
  EXPECT_EQ(d->Extended(), " {\"k\": 1} ");
  // A refused text leaves the last good value in place, because the check comes before the
  // assignment. Empty text is refused too, so this call cannot reset the metadata to empty.
  for (std::string_view bad : {"", "  ", "{", "1 2", "{\"k\":}"}) {
    SCOPED_TRACE(std::string(bad));
    util::Error err = d->SetExtendedJSON(std::string(bad));
    EXPECT_EQ(err.message(), "invalid JSON");
    EXPECT_EQ(d->Extended(), " {\"k\": 1} ");
  }
  EXPECT_EQ(d->Export(), R"({"meta":{"ts":"2023-12-18T14:06:05.5Z","ext":{"k":1}},"doc":{}})");
}

TEST(DocMeta, JSONForm) {
  DocMeta m;
  EXPECT_EQ(*util::EncodeJSON(m), R"({"ts":"0001-01-01T00:00:00Z"})");
  m.TimeStamp = util::Time::FromCivil(2023, 12, 18, 14, 6, 5, 500000000);
  // The last two arguments are nanoseconds and the offset in seconds: 7200 gives +02:00, as
  // 500000000 above gives .5.
  m.Expiration = util::Time::FromCivil(2024, 1, 1, 2, 0, 0, 0, 7200);
  m.Extended = R"({ "k": 1 })";
  util::Result<std::string> text = util::EncodeJSON(m);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"ts":"2023-12-18T14:06:05.5Z","exp":"2024-01-01T02:00:00+02:00","ext":{"k":1}})");
  DocMeta back;
  ASSERT_FALSE(util::DecodeJSON(*text, back));
  EXPECT_EQ(back.TimeStamp, m.TimeStamp);
  EXPECT_EQ(back.Expiration, m.Expiration);
  // Encoding compacted the extended JSON, so it comes back without the spaces it had in m.
  EXPECT_EQ(back.Extended, R"({"k":1})");
}

}  // namespace
}  // namespace quarndb
