/*
 * Checks that the server and the client library read a stored document alike. Accepted envelopes
 * are compared as exact text, and those from ParseEnvelope are read once more with AsDoc; refused
 * input is pinned by its full message, so rewording an error fails these tests.
 */
#include "server/storage/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include <quarndb/document.h>

namespace quarndb::server {
namespace {

TEST(ParseEnvelope, ReadsByTheDocumentRulesWithTheServersDemands) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the stored envelope, or the error message
    bool ok;
  };
  // For faults in the JSON itself the prefix tells which path found them: compact text goes
  // straight to ReadEnvelope ("invalid envelope"), text with white space through JSONCompact first
  // ("envelope is not valid JSON"). Offsets count the input's bytes from 0, so 1e999 starts at 20
  // and the second "doc" at 19.
  const Case kCases[] = {
      // Kept as given when compact; compacted otherwise.
      {R"({"meta":{"ts":"2024-01-01T00:00:00Z"},"doc":{"_id":"a"}})",
       R"({"meta":{"ts":"2024-01-01T00:00:00Z"},"doc":{"_id":"a"}})", true},
      {R"( { "meta" : {"ts":"2024-01-01T00:00:00Z"}, "doc" : {"_id" : "a b"} } )",
       R"({"meta":{"ts":"2024-01-01T00:00:00Z"},"doc":{"_id":"a b"}})", true},
      // A missing or null timestamp is the zero time, as every reader of envelopes takes it.
      {R"({"doc":{"_id":1}})", R"({"doc":{"_id":1}})", true},
      {R"({"meta":{"ts":null},"doc":{"_id":1}})", R"({"meta":{"ts":null},"doc":{"_id":1}})", true},
      {R"({"meta":{"ts":5},"doc":{"_id":1}})",
       R"(invalid envelope: cannot decode number into a point in time ("ts"))", false},
      {R"({"meta":{},"doc":[1]})", "envelope member doc must be an object", false},
      {R"({"meta":{}})", "envelope member doc must be an object", false},
      {R"({"doc":{"_id":""}})", "document _id must not be empty", false},
      {R"({"doc":{"_id":1,"x":1e999}})",
       "invalid envelope: invalid JSON: number out of range at offset 20", false},
      {R"({"doc":{"_id":1} , "doc":{"_id":2}})",
       "envelope is not valid JSON: invalid JSON: duplicate member name at offset 19", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    util::Result<DocPtr> d = ParseEnvelope(c.text);
    // A mismatch leaves the test here, so the lines below may use the error or the document
    // without asking again.
    ASSERT_EQ(d.ok(), c.ok) << (d.ok() ? (*d)->envelope : d.error().message());
    if (!c.ok) {
      EXPECT_EQ(d.error().message(), c.want);
      continue;
    }
    EXPECT_EQ((*d)->envelope, c.want);
    // The library reads the stored bytes to the same document and identifier.
    util::Result<std::shared_ptr<Document>> doc = AsDoc((*d)->envelope);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ((*doc)->JSON(), (*d)->doc());
    EXPECT_EQ((*doc)->ID(), (*d)->id);
  }
}

TEST(MakeDoc, WritesAnEnvelopeTheLibraryReads) {
  // The ttl is 1 s in nanoseconds, so exp is one second after ts. The white space of both inputs
  // is gone in the stored text.
  util::Result<DocPtr> d =
      MakeDoc(R"({ "_id" : "k", "v" : [1, 2] })", {.ts = util::Time::FromCivil(2024, 5, 1, 0, 0, 0),
                                                   .ttl_ns = 1000000000,
                                                   .ext = R"({ "o" : 1 })"});
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ((*d)->envelope,
            R"({"meta":{"ts":"2024-05-01T00:00:00Z","exp":"2024-05-01T00:00:01Z","ext":{"o":1}},)"
            R"("doc":{"_id":"k","v":[1,2]}})");
  EXPECT_EQ((*d)->doc(), R"({"_id":"k","v":[1,2]})");

  // New metadata of an update is read by the same rules; a bad time is named.
  util::Result<DocPtr> r =
      ReplaceDoc(**d, R"({"_id":"k"})", R"({"ts":"2024-06-01T00:00:00Z"})", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // New metadata replaces the old as a whole: it has no exp or ext here, so those of `d` are gone.
  EXPECT_EQ((*r)->envelope, R"({"meta":{"ts":"2024-06-01T00:00:00Z"},"doc":{"_id":"k"}})");
  EXPECT_EQ(ReplaceDoc(**d, R"({"_id":"k"})", R"({"exp":[]})", std::nullopt).error().message(),
            R"(invalid envelope: cannot decode array into a point in time ("exp"))");
  EXPECT_EQ(ReplaceDoc(**d, R"({"_id":"k"})", "[]", std::nullopt).error().message(),
            "newMeta must be a JSON object");
}

}  // namespace
}  // namespace quarndb::server
