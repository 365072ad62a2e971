// Atomic rule sets against a scripted server: the request on the wire, deadlines, replies and
// errors.
#include <gtest/gtest.h>

#include <complex>
#include <functional>
#include <map>

#include "tests/fakeserver.h"
#include <quarndb/client/client.h>
#include <quarndb/errors.h>
#include <quarndb/util/encdec.h>

namespace quarndb {
namespace {

using testing::FakeServer;
using util::Value;
using namespace std::chrono_literals;

// Initialization follows declaration order: the client needs the server's URL and the collection
// needs the client. GoogleTest builds a new fixture for each test, so each one starts with its own
// server and its own record of requests.
class AtomicTest : public ::testing::Test {
 protected:
  FakeServer srv;
  std::shared_ptr<client::Client> cli =
      *client::NewClient({client::ClientOptionsFromURL(srv.url()), client::WithTimeout(10s)});
  std::shared_ptr<Collection> coll = *cli->DB("db")->Collection("users");

  // The size check does not stop the test, so an empty message is returned when nothing was
  // recorded, rather than indexing into an empty vector.
  AtomicReq OnlyRequest(const std::string& method = "Atomic") {
    const auto reqs = srv.RequestsOf<AtomicReq>(method);
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? AtomicReq() : reqs[0];
  }
};

// An empty rule set is still sent, with its rules as the JSON array "[]" and not as an empty
// string. Both replace flags stay false, which tells "keep the metadata" apart from replacing it
// with nothing.
TEST_F(AtomicTest, EmptySetSendsNoRulesAndNoReplacements) {
  ASSERT_FALSE(coll->Atomic("k1")->Run());
  const AtomicReq r = OnlyRequest();
  EXPECT_EQ(r.cliid(), cli->ID());
  EXPECT_EQ(r.db(), "db");
  EXPECT_EQ(r.coll(), "users");
  EXPECT_EQ(r.docid(), "k1");
  EXPECT_EQ(r.rules(), "[]");
  EXPECT_FALSE(r.replacemeta());
  EXPECT_EQ(r.newmeta(), "");
  EXPECT_FALSE(r.replaceext());
  EXPECT_EQ(r.newext(), "");
  const auto deadline = srv.Requests("Atomic")[0].deadline;
  ASSERT_TRUE(deadline.has_value());
  // The deadline comes from the client's 10 s time-out; the lower bound leaves a second for time
  // spent before the server looks at it.
  EXPECT_GT(*deadline, 9s);
  EXPECT_LE(*deadline, 10200ms);  // the wire encoding rounds the time-out up
}

// Rules must appear in the order of the calls, whether added by WithRule or AddRules, since the
// server applies them in that order. The second WithMeta replaces the first, and a null Value is
// sent as null.
TEST_F(AtomicTest, RulesAndMetadataInCallOrder) {
  DocMeta meta;
  meta.TimeStamp = util::Time::FromCivil(2024, 1, 2, 3, 4, 5);
  meta.Extended = R"({"k":1})";
  auto added = NewAtomicRule("t", atom::ModSet, Value("2024-01-01T00:00:00Z"));
  added->WithAutoTimeDetection();
  auto set = coll->Atomic("k1");
  set->WithRule("n", atom::ModAdd, Value::Int(5))
      .WithRule("a.b", atom::ModSet, Value())
      .AddRules({added})
      .WithMeta(DocMeta())
      .WithMeta(meta);
  ASSERT_FALSE(set->Run());
  ASSERT_FALSE(set->Run());  // sending leaves the set as it was
  const auto reqs = srv.RequestsOf<AtomicReq>("Atomic");
  ASSERT_EQ(reqs.size(), 2u);
  for (const AtomicReq& r : reqs) {
    EXPECT_EQ(r.rules(), R"([{"fld":"n","op":1,"val":5},{"fld":"a.b","op":0,"val":null},)"
                         R"({"fld":"t","op":0,"val":"2024-01-01T00:00:00Z"}])");
    EXPECT_TRUE(r.replacemeta());
    EXPECT_EQ(r.newmeta(), R"({"ts":"2024-01-02T03:04:05Z","ext":{"k":1}})");
    // Extended metadata inside a DocMeta travels within newmeta as "ext"; only the WithExtMeta
    // calls set replaceext.
    EXPECT_FALSE(r.replaceext());
  }
}

// WithExtMeta and WithExtMetaJSON fill the same request field, so the later call wins in either
// order. The JSON form is sent byte for byte without a check, while a Value is encoded first: 7
// becomes "7".
TEST_F(AtomicTest, ExtendedMetadataLastReplacementWins) {
  struct Case {
    const char* name;
    std::function<void(AtomicRuleSet&)> build;
    std::string want;
  };
  const Case kCases[] = {
      {"bytes then value",
       [](AtomicRuleSet& s) { s.WithExtMetaJSON("{ \"raw\" }").WithExtMeta(Value::Int(7)); }, "7"},
      {"value then bytes",
       [](AtomicRuleSet& s) {
         s.WithExtMeta(Value::Map({{"a", Value(true)}})).WithExtMetaJSON("not json, unexamined");
       },
       "not json, unexamined"},
      {"record value",
       [](AtomicRuleSet& s) {
         s.WithExtMeta(std::map<std::string, int>{{"x", 1}});
       },
       R"({"x":1})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto set = coll->Atomic("k");
    c.build(*set);
    ASSERT_FALSE(set->Run());
    // Requests of earlier cases stay recorded, so the last one belongs to this case.
    const AtomicReq r = srv.RequestsOf<AtomicReq>("Atomic").back();
    EXPECT_TRUE(r.replaceext());
    EXPECT_EQ(r.newext(), c.want);
  }
}

TEST_F(AtomicTest, UnencodableValuesFailBeforeSending) {
  // A complex number has no JSON form, which makes it a value that reliably fails to encode.
  const Value bad(std::complex<double>(1, 2));

  // Extended metadata that cannot be encoded is not silently dropped: both sends report it.
  auto set = coll->Atomic("k");
  // Valid metadata comes first, so the test would notice if the failed replacement fell back to
  // the older one. The error is kept in the set and reported when it is sent.
  set->WithExtMetaJSON(R"({"old":1})").WithExtMeta(bad);
  util::Error err = set->Run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), util::EncodeJSON(bad).error().message());
  EXPECT_FALSE(set->RunAndReturn().ok());
  // A later replacement that can be made supersedes the failed one.
  set->WithExtMeta(Value("fine"));
  ASSERT_FALSE(set->Run());
  EXPECT_EQ(srv.RequestsOf<AtomicReq>("Atomic").at(0).newext(), R"("fine")");

  // A rule value, or replacement metadata, that cannot be encoded.
  EXPECT_TRUE(coll->Atomic("k")->WithRule("a", atom::ModSet, bad).Run());
  DocMeta meta;
  meta.Extended = "{not json";
  EXPECT_TRUE(coll->Atomic("k")->WithMeta(meta).Run());
  EXPECT_FALSE(coll->Atomic("k")->WithMeta(meta).RunAndReturn().ok());
  // The single request is the one carrying "fine"; each failing set was stopped before reaching
  // the server.
  EXPECT_EQ(srv.Requests("Atomic").size(), 1u);
  EXPECT_TRUE(srv.Requests("AtomicWithReturn").empty());
}

// The client does not parse the returned object: a reply with no object gives an empty string and
// success, and text that is not JSON passes through as it came.
TEST_F(AtomicTest, RunAndReturnHandsBackTheBytesAsReceived) {
  util::Result<std::string> none = coll->Atomic("k")->RunAndReturn();
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");

  AtomicResWithReturn reply;
  reply.set_obj("not even JSON");
  srv.SetReply("AtomicWithReturn", reply);
  util::Result<std::string> got =
      coll->Atomic("k")->WithRule("n", atom::ModAdd, Value::Int(1)).RunAndReturn();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "not even JSON");
  EXPECT_EQ(srv.RequestsOf<AtomicReq>("AtomicWithReturn").back().rules(),
            R"([{"fld":"n","op":1,"val":1}])");
}

TEST_F(AtomicTest, ServerErrorsPassUnchanged) {
  srv.SetStatus("Atomic", grpc::Status(grpc::StatusCode::NOT_FOUND, "no such document"));
  srv.SetStatus("AtomicWithReturn", grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad rule"));
  util::Error err = coll->Atomic("k")->Run();
  ASSERT_TRUE(err);
  // The status code identifies this error, but it is not the library's ErrNotFound, so a caller of
  // Run has to test the code.
  EXPECT_FALSE(util::Is(err, ErrNotFound));
  EXPECT_EQ(util::StatusCode(err), util::kNotFound);
  EXPECT_EQ(err.message(), "rpc error: code = NotFound desc = no such document");
  util::Result<std::string> r = coll->Atomic("k")->RunAndReturn();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(util::StatusCode(r.error()), util::kInvalidArgument);
}

// A time-out of zero means that no deadline is sent at all, not one that has already expired. The
// fixture's client has a 10 s time-out, so this test builds its own.
TEST(AtomicDeadline, NoTimeoutNoDeadline) {
  FakeServer srv;
  auto cli = *client::NewClient({client::ClientOptionsFromURL(srv.url()), client::WithTimeout(0s)});
  ASSERT_FALSE((*cli->DB("db")->Collection("c"))->Atomic("k")->Run());
  ASSERT_EQ(srv.Requests("Atomic").size(), 1u);
  EXPECT_FALSE(srv.Requests("Atomic")[0].deadline.has_value());
}

}  // namespace
}  // namespace quarndb
