// The finder against a scripted server: the request on the wire, deadlines, the reading of the
// streamed answer and the errors of every stage.
#include <gtest/gtest.h>

#include "client/clientfinder.h"
#include "tests/fakeserver.h"
#include "util/base64.h"
#include <quarndb/client/client.h>
#include <quarndb/errors.h>

namespace quarndb {
namespace {

using testing::FakeServer;
using testing::StreamScript;
using namespace std::chrono_literals;

// The result text of `docs`: a JSON array of their base64 envelopes.
std::string FoundText(const std::vector<std::string>& docs) {
  std::vector<std::string> envelopes;
  // Each document is wrapped on its own, so the order of `docs` is the order of the array that the
  // finder reads.
  for (const std::string& d : docs) envelopes.push_back(testing::Envelope(d));
  return testing::ResultText(envelopes);
}

class FinderTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: `cli` needs the URL of a running
  // `srv`, `coll` needs `cli`, and the server outlives both.
  FakeServer srv;
  std::shared_ptr<client::Client> cli =
      *client::NewClient({client::ClientOptionsFromURL(srv.url()), client::WithTimeout(10s)});
  std::shared_ptr<Collection> coll = *cli->DB("db")->Collection("users");

  void Answer(std::vector<std::string> chunks, grpc::Status end = grpc::Status::OK) {
    // Each chunk becomes one streamed reply, sent without a pause, and `end` is the status that
    // closes the stream. Calling Answer again replaces the script for later runs, which the loops
    // below rely on.
    srv.SetStream("Find", "db/users", StreamScript{std::move(chunks), 0ms, std::move(end)});
  }
  std::vector<std::string> IDs(const std::shared_ptr<Cursor>& c) { return c->AllIDs(); }
};

TEST_F(FinderTest, FreshFinderRequest) {
  Answer({FoundText({R"({"_id":"a"})"})});
  ASSERT_TRUE(coll->Find()->Run().ok());
  const auto reqs = srv.RequestsOf<FindReq>("Find");
  ASSERT_EQ(reqs.size(), 1u);
  const FindReq& r = reqs[0];
  EXPECT_EQ(r.cliid(), cli->ID());
  EXPECT_EQ(r.db(), "db");
  EXPECT_EQ(r.coll(), "users");
  EXPECT_EQ(r.o(), 0);
  EXPECT_EQ(r.l(), 0);
  EXPECT_TRUE(r.all());
  // With no condition added the field holds the JSON text null, not an empty array.
  EXPECT_EQ(r.conds(), "null");
  EXPECT_FALSE(r.scan());
  // The time-out does not travel in the message: this field stays 0 while the client's 10 s goes
  // out as the deadline of the call, checked below.
  EXPECT_EQ(r.timeout(), 0);
  EXPECT_EQ(r.sortby(), "");
  EXPECT_EQ(r.sortdir(), 0);
  ASSERT_TRUE(srv.Requests("Find")[0].deadline);
  // A lower bound rather than equality, since part of the 10 s has gone by when the server reads
  // what is left.
  EXPECT_GT(*srv.Requests("Find")[0].deadline, 9s);
  EXPECT_EQ(coll->Name(), "users");
}

TEST_F(FinderTest, SettersReachTheWireAndRunTwiceSendsTwice) {
  Answer({FoundText({R"({"_id":"a"})"})});
  std::unique_ptr<Finder> f = coll->Find();
  // Two of these setters leave no trace in the request: the checks below expect the scan flag to
  // stay false and the sort field to stay empty, because sorting is done on the client.
  f->Skip(3).Limit(-1).MatchAny().Scan().Timeout(0ns).SortBy("name", SortDescending);
  ASSERT_TRUE(f->Run().ok());
  // The same finder is changed between two runs, so the second request must differ in this flag
  // while the first keeps the value it was sent with.
  f->MatchAll();
  ASSERT_TRUE(f->Run().ok());
  const auto reqs = srv.RequestsOf<FindReq>("Find");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].o(), 3);
  EXPECT_EQ(reqs[0].l(), -1);
  EXPECT_FALSE(reqs[0].all());
  EXPECT_TRUE(reqs[1].all());
  EXPECT_FALSE(reqs[0].scan());
  EXPECT_EQ(reqs[0].sortby(), "");
  // Timeout(0ns) lifts the client's 10 s default instead of expiring at once, and it still holds
  // for the second run.
  for (const auto& r : srv.Requests("Find")) EXPECT_FALSE(r.deadline);
}

TEST_F(FinderTest, WithConditionEncodesZeroOneOrTwoValues) {
  Answer({FoundText({R"({"_id":"a"})"})});
  ASSERT_TRUE(coll->Find()
                  ->WithCondition("a", cond::kOpEq)
                  .WithCondition("b", cond::kOpEq, std::string("x"))
                  .WithCondition("c", "$between", 1, 2, 3)
                  .Run()
                  .ok());
  // No value gives "val":null, one gives "val" alone and two give "val" and "val2". Of the values
  // 1, 2, 3 the third is dropped without an error.
  EXPECT_EQ(srv.RequestsOf<FindReq>("Find").at(0).conds(),
            R"([{"fld":"a","op":"$eq","val":null},{"fld":"b","op":"$eq","val":"x"},)"
            R"({"fld":"c","op":"$between","val":1,"val2":2}])");
}

// A condition of another kind cannot be encoded: nothing is sent.
struct ForeignCondition final : cond::Condition {
  // The returned values are only there to satisfy the interface. What matters is the type: the
  // encoder turns it down by kind, as the error text in the next test shows.
  util::Result<cond::CompareAs> DetermineCompareAs() const override { return cond::CompareAs{}; }
  std::string GetField() const override { return "f"; }
  cond::Operator GetOp() const override { return "$eq"; }
  bool Match(std::string_view) const override { return true; }
  util::Time SubValAsDate() const override { return {}; }
  util::Value SubValAsInterface() const override { return {}; }
  double SubValAsNumber() const override { return 0; }
  std::string SubValAsString() const override { return ""; }
  util::Result<bool> ValAsBool() const override { return false; }
  util::Time ValAsDate() const override { return {}; }
  util::Value ValAsInterface() const override { return {}; }
  double ValAsNumber() const override { return 0; }
  std::string ValAsString() const override { return ""; }
};

TEST_F(FinderTest, ForeignConditionFailsBeforeSending) {
  util::Result<std::shared_ptr<Cursor>> r =
      coll->Find()->AddConditions({std::make_shared<ForeignCondition>()}).Run();
  // AddConditions returns the finder for chaining and has no way to report a failure, so the error
  // surfaces from Run.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("not a ConditionObj"), std::string::npos);
  EXPECT_TRUE(srv.Requests("Find").empty());
}

TEST_F(FinderTest, ChunkBoundariesMeanNothing) {
  // The ids are out of alphabetical order on purpose: b, a, c coming back proves that arrival
  // order is kept.
  const std::string text =
      FoundText({R"({"_id":"b","n":1})", R"({"_id":"a","n":2})", R"({"_id":"c"})"});
  // The bound is inclusive, so the first and last rounds pair an empty chunk with the whole text.
  // The cuts between them also fall inside base64 text and next to quotes and commas.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    Answer({text.substr(0, cut), text.substr(cut)});
    util::Result<std::shared_ptr<Cursor>> r = coll->Find()->Run();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(IDs(*r), (std::vector<std::string>{"b", "a", "c"}));
  }
  // Also one byte per reply.
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  Answer(bytes);
  EXPECT_EQ(IDs(*coll->Find()->Run()), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(FinderTest, SortsOnTheClient) {
  Answer({FoundText(
      {R"({"_id":"1","name":"b"})", R"({"_id":"2","name":"a"})", R"({"_id":"3","name":"c"})"})});
  // One scripted answer serves all three runs. Without SortBy the ids keep the server's order;
  // sorted by name, a, b, c gives 2, 1, 3.
  EXPECT_EQ(IDs(*coll->Find()->Run()), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(IDs(*coll->Find()->SortBy("name", SortAscending).Run()),
            (std::vector<std::string>{"2", "1", "3"}));
  EXPECT_EQ(IDs(*coll->Find()->SortBy("name", SortDescending).Run()),
            (std::vector<std::string>{"3", "1", "2"}));
}

TEST_F(FinderTest, ElementsThatAreNoEnvelopeAreSkipped) {
  const std::string bad = util::Base64Encode("not json");
  // substr(1) drops the opening bracket of the good array, so the bad element and the good one end
  // up in a single array: ["bad","good"].
  Answer({"[\"" + bad + "\"," + FoundText({R"({"_id":"a"})"}).substr(1)});
  EXPECT_EQ(IDs(*coll->Find()->Run()), (std::vector<std::string>{"a"}));
  Answer({"[\"" + bad + "\"]"});
  // When every element has been skipped the result counts as empty, just like "[]".
  EXPECT_TRUE(util::Is(coll->Find()->Run().error(), ErrNotFound));
}

TEST_F(FinderTest, ErrorsOfEveryStage) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    grpc::Status end;
    bool notFound;
    int code;  // status code expected when not ErrNotFound; -1: a JSON reader error
  };
  // Rows that end with OK test the reading of the text. Rows that end with an error cut the text
  // short, and there the stream's status must win over the complaint that the JSON is incomplete.
  const Case cases[] = {
      {"empty array", {"[]"}, grpc::Status::OK, true, 0},
      {"null", {"nu", "ll"}, grpc::Status::OK, true, 0},
      {"no reply", {}, grpc::Status::OK, false, -1},
      {"trailing text", {"[] x"}, grpc::Status::OK, false, -1},
      {"not base64", {"[\"@@@\"]"}, grpc::Status::OK, false, -1},
      {"not found at open", {}, grpc::Status(grpc::StatusCode::NOT_FOUND, "nf"), true, 0},
      {"not found mid-stream",
       {"[\"", "abc"},
       grpc::Status(grpc::StatusCode::NOT_FOUND, ""),
       true,
       0},
      {"unavailable",
       {"["},
       grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
       false,
       util::kUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.chunks, c.end);
    util::Result<std::shared_ptr<Cursor>> r = coll->Find()->Run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(util::Is(r.error(), ErrNotFound), c.notFound) << r.error().message();
    // Rows with code 0 expect ErrNotFound, which is already checked above, so they skip both of
    // the checks that follow.
    if (c.code > 0) {
      EXPECT_EQ(util::StatusCode(r.error()), c.code);
    }
    if (c.code == -1) {
      // The call itself ended with OK here, so the error has to come from reading the text and
      // must not pose as a status of the server.
      EXPECT_NE(r.error().kind(), util::ErrorKind::kStatus);
    }
  }
}

TEST_F(FinderTest, DeadlinePassingDuringTheStream) {
  // The pause comes before each chunk: "[" leaves after about 400 ms and "]" after about 800 ms.
  // The 500 ms run out between them, so without a stall bound the time-out covers the whole stream
  // and not just its first message.
  srv.SetStream("Find", "db/users", StreamScript{{"[", "]"}, 400ms});
  util::Result<std::shared_ptr<Cursor>> r = coll->Find()->Timeout(500ms).Run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(util::StatusCode(r.error()), util::kDeadlineExceeded);
}

// With a stall bound the reply may take as long as it needs while it keeps moving; a pause longer
// than the bound fails it, and the time-out still bounds the wait for the first message.
TEST(FinderStallBound, ReplyBoundedByItsProgress) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::chrono::milliseconds gap;  // before each chunk
    std::chrono::milliseconds timeout, idle;
    const char* error;  // in the error text; null: the run succeeds
  };
  const std::string found = FoundText({R"({"_id":"a"})"});
  std::vector<std::string> slow;
  for (size_t i = 0; i < found.size(); i += 8) slow.push_back(found.substr(i, 8));
  // Guards the first case: the pauses must add up to more than its 500 ms time-out. Eight pieces
  // give 640 ms and pass, seven give 560 ms and would not.
  ASSERT_GT(slow.size() * 80ms, 600ms);
  // In each failing case just one bound can be the cause. The second waits 800 ms for its first
  // message, far below the idle bound of 2000 ms. The third ends after about 800 ms, within its
  // time-out of 1000 ms, but pauses 400 ms between messages against an idle bound of 300 ms.
  const Case cases[] = {
      {"steady, longer than the time-out", slow, 80ms, 500ms, 500ms, nullptr},
      {"no first message within the time-out",
       {"[", "]"},
       800ms,
       500ms,
       2000ms,
       "within 500ms of its start"},
      {"a pause longer than the idle bound",
       {"[", "]"},
       400ms,
       1000ms,
       300ms,
       "for 300ms (stream idle time-out)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both bounds are options of the client, so each case needs a client of its own; the server is
    // declared first to outlive it.
    FakeServer srv;
    auto cli =
        *client::NewClient({client::ClientOptionsFromURL(srv.url()), client::WithTimeout(c.timeout),
                            client::WithStreamIdleTimeout(c.idle)});
    srv.SetStream("Find", "db/users", StreamScript{c.chunks, c.gap});
    auto r = (*cli->DB("db")->Collection("users"))->Find()->Run();
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ((*r)->AllIDs(), std::vector<std::string>{"a"});
    } else {
      ASSERT_FALSE(r.ok());
      // Both bounds fail with the same status code, so only the message tells which of them ran
      // out.
      EXPECT_EQ(util::StatusCode(r.error()), util::kDeadlineExceeded);
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
}  // namespace quarndb
